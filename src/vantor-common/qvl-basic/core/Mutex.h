// Lock contracts the compiler checks. clang's -Wthread-safety proves that a
// member marked GUARDED_BY(m) is touched only with m held and that a
// function marked REQUIRES(m) is called only with m held; other compilers
// see empty macros. libstdc++'s mutexes and guards carry no such
// attributes, so annotated code locks these wrappers instead:
//
//   qvl::Mutex mutex_;
//   int count_ GUARDED_BY(mutex_) = 0;
//   void bumpLocked() REQUIRES(mutex_) { ++count_; }
//   void bump() {
//     qvl::ScopedLock lock(mutex_);
//     bumpLocked();
//   }
//
// A condition variable waits on the ScopedLock through
// std::condition_variable_any. The analysis knows nothing of recursion: a
// RecursiveMutex is checked as a plain one, so a function that may be
// entered with it held simply takes it and carries no EXCLUDES.
#pragma once

#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define QVL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QVL_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) QVL_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY QVL_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) QVL_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) QVL_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) QVL_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) QVL_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) QVL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) QVL_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) QVL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) QVL_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) QVL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) QVL_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) QVL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) QVL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) QVL_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) QVL_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS QVL_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace qvl {

// std::mutex or std::recursive_mutex as a capability.
template <class M>
class CAPABILITY("mutex") BasicMutex {
 public:
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  M mutex_;
};
using Mutex = BasicMutex<std::mutex>;
using RecursiveMutex = BasicMutex<std::recursive_mutex>;

class CAPABILITY("mutex") SharedMutex {
 public:
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mutex_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mutex_.unlock_shared(); }

 private:
  std::shared_mutex mutex_;
};

// Holds M from construction to destruction; unlock() and lock() drop and
// take it again within the scope (as a condition variable's wait does).
template <class M>
class SCOPED_CAPABILITY ScopedLock {
 public:
  explicit ScopedLock(M& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~ScopedLock() RELEASE() {
    if (held_) mutex_.unlock();
  }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

  void lock() ACQUIRE() {
    mutex_.lock();
    held_ = true;
  }
  void unlock() RELEASE() {
    held_ = false;
    mutex_.unlock();
  }

 private:
  M& mutex_;
  bool held_ = true;
};

// Holds M shared from construction to destruction.
template <class M>
class SCOPED_CAPABILITY SharedLock {
 public:
  explicit SharedLock(M& mutex) ACQUIRE_SHARED(mutex) : mutex_(mutex) { mutex_.lock_shared(); }
  ~SharedLock() RELEASE() { mutex_.unlock_shared(); }
  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;

 private:
  M& mutex_;
};

}  // namespace qvl
