// Thread toolkit: sleeping in microseconds, thread names, waiting for a
// condition with a time-out, values guarded by their own mutex, scoped
// owners, and the process's immediate exit.
#pragma once

#include <pthread.h>

#include <string>
#include <vector>

#include "vantor-common/qvl-basic/core/Mutex.h"

// Nothing for usec <= 0; from 5 s on whole seconds only; one sleep that a
// signal may cut short.
void thread_nap(long usec);
// Sleeps until the wall clock has moved usec on, resuming cut-short sleeps.
void thread_sleep(long usec);
// Names the calling thread ("<anonymous thread>" for null or empty); the
// system's error number, 0 on success (names over 15 characters are refused).
int thread_setname(const char* name);
// The same for another thread: its starter names it at once, so the name is
// there before the thread itself runs (whoever lists threads sees it).
int thread_setname(pthread_t thread, const char* name);
void thread_getname(std::string& out);

class Predicate0 {
 public:
  virtual ~Predicate0() = default;
  virtual bool predicate0() const = 0;
};

class InversePredicate0 : public Predicate0 {
 public:
  explicit InversePredicate0(const Predicate0& other) : other_(other) {}
  bool predicate0() const override { return !other_.predicate0(); }

 private:
  const Predicate0& other_;
};

// True as soon as the condition holds, false after timeout_usec of wall
// clock without it. Tests about every 10 ms; a backward step of the wall
// clock restarts the time-out.
bool waitUntil(const Predicate0& condition, long timeout_usec);
// True when the condition stopped holding within the time-out.
bool waitWhile(const Predicate0& condition, long timeout_usec);

// A value guarded by its own mutex, and itself the capability the analysis
// sees: a held_lock over the AtomicValue holds that mutex, and the members
// taking such a held lock do not lock again.
template <typename T>
class CAPABILITY("mutex") AtomicValue {
 public:
  using held_lock = qvl::ScopedLock<AtomicValue<T>>;

  explicit AtomicValue(const T& initial) : value_(initial) {}

  // The inner mutex is how this capability is held: the analysis checks the
  // AtomicValue, not the mutex inside it.
  void lock() const ACQUIRE() NO_THREAD_SAFETY_ANALYSIS { mutex_.lock(); }
  void unlock() const RELEASE() NO_THREAD_SAFETY_ANALYSIS { mutex_.unlock(); }
  bool try_lock() const TRY_ACQUIRE(true) NO_THREAD_SAFETY_ANALYSIS { return mutex_.try_lock(); }

  T get() const {
    qvl::ScopedLock guard(*this);
    return value_;
  }
  T get(const held_lock&) const REQUIRES(this) { return value_; }
  void set(const T& v, const held_lock&) REQUIRES(this) { value_ = v; }
  bool equals(const T& v) const {
    qvl::ScopedLock guard(*this);
    return value_ == v;
  }
  bool equals(const T& v, const held_lock&) const REQUIRES(this) { return value_ == v; }

 private:
  mutable qvl::Mutex mutex_;
  T value_ GUARDED_BY(this);
};

// True while the guarded value equals the expected one.
template <typename T>
class AtomicEqualityTestPredicate : public Predicate0 {
 public:
  AtomicEqualityTestPredicate(const AtomicValue<T>& value, const T& expected)
      : value_(value), expected_(expected) {}
  bool predicate0() const override { return value_.equals(expected_); }

 private:
  const AtomicValue<T>& value_;
  T expected_;
};

// Owner of one object; derived classes say how it is disposed of.
template <typename T>
class ScopedRelease {
 public:
  explicit ScopedRelease(T* p) : held_(p) {}
  virtual void release(T* p) = 0;
  virtual ~ScopedRelease() = default;  // does not release: the derived class does

  bool is_valid() const { return held_ != nullptr; }
  T* operator->() const { return held_; }
  void clear() {
    if (!held_) return;
    T* p = held_;
    held_ = nullptr;
    release(p);
  }
  void assign(T* p) {
    if (p == held_) return;
    clear();
    held_ = p;
  }

 private:
  T* held_;
};

template <typename T>
class ScopedPtr : public ScopedRelease<T> {
 public:
  explicit ScopedPtr(T* p) : ScopedRelease<T>(p) {}
  ~ScopedPtr() override { this->clear(); }
  void release(T* p) override { delete p; }
};

template <typename T>
void deleting_disposal(T* p) {
  delete p;
}

template <typename T>
void clear_vector(std::vector<T*>& items, void (*dispose)(T*)) {
  for (auto& slot : items) {
    T* p = slot;
    slot = nullptr;
    dispose(p);
  }
  items.clear();
}

template <typename T>
void clear_vector(std::vector<T*>& items) {
  clear_vector(items, &deleting_disposal<T>);
}

// Clears (deleting every element) a vector of owned pointers when the scope ends.
template <typename T>
class ClearVectorPolicy {
 public:
  explicit ClearVectorPolicy(std::vector<T*>& items) : items_(items) {}
  ~ClearVectorPolicy() { clear_vector(items_); }
  ClearVectorPolicy(const ClearVectorPolicy&) = delete;
  ClearVectorPolicy& operator=(const ClearVectorPolicy&) = delete;

 private:
  std::vector<T*>& items_;
};

// Reasons to end the process, compared by identity.
struct exit_process_reason {
  const char* name;
};
extern const exit_process_reason* const EXIT_PROCESS_NORMAL;
extern const exit_process_reason* const EXIT_PROCESS_SHUTDOWN;
extern const exit_process_reason* const EXIT_PROCESS_USAGE;
extern const exit_process_reason* const EXIT_PROCESS_INIT;
extern const exit_process_reason* const EXIT_PROCESS_ERROR;
extern const exit_process_reason* const EXIT_PROCESS_EXCEPTION;
// A start that cannot succeed with the files as they are: the service
// manager is not to try again until the operator mends them.
extern const exit_process_reason* const EXIT_PROCESS_CONFIG;

// Ends the process at once, without exit handlers or flushing: status 0 for
// a normal, shutdown or usage end, 1 for a configuration end (the status of
// the daemon's other final start-up failures), 101 otherwise.
[[noreturn]] void exit_process(const exit_process_reason* reason);
// The same with a status of the caller's.
[[noreturn]] void exit_process_status(int status);
// One function exit_process calls first (it must only remove files): the
// daemon's pid file, which nothing else would remove after such an end.
void set_exit_process_cleanup(void (*cleanup)());
