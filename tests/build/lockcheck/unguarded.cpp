// Three ways to touch a guarded member without its lock; the clang trees
// must refuse each. The locked paths beside them must pass.
#include "vantor-common/qvl-basic/core/Mutex.h"

class Counter {
 public:
  int read() {
    qvl::ScopedLock lock(mutex_);
    return count_;
  }
  void bump() {
    qvl::ScopedLock lock(mutex_);
    bumpLocked();
  }
  void relock() {
    qvl::ScopedLock lock(mutex_);
    lock.unlock();
    lock.lock();
    ++count_;
  }

  int readUnlocked() { return count_; }
  void bumpAfterUnlock() {
    qvl::ScopedLock lock(mutex_);
    lock.unlock();
    ++count_;
  }
  void bumpWithoutLock() { bumpLocked(); }

 private:
  void bumpLocked() REQUIRES(mutex_) { ++count_; }

  qvl::Mutex mutex_;
  int count_ GUARDED_BY(mutex_) = 0;
};

int useCounter() {
  Counter c;
  c.bump();
  c.relock();
  c.bumpAfterUnlock();
  c.bumpWithoutLock();
  return c.read() + c.readUnlocked();
}
