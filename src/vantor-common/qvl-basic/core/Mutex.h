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
//
// RwLock is a pthread read-write lock for the data plane and the caches
// whose callers want its return codes or its writer preference.
#pragma once

#include <pthread.h>

#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <system_error>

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
#define TRY_ACQUIRE_SHARED(...) QVL_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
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

// A pthread read-write lock. lock() and lock_shared() behave as
// std::shared_mutex's (std::system_error when the lock cannot be taken; a
// reader retries while the lock answers EAGAIN), so ScopedLock and
// SharedLock hold it. wrlock() and rdlock() hand back pthread's code
// instead: 0 when held, else EDEADLK or EAGAIN and nothing is held. Every
// call is inline: the data plane pays what the bare lock cost.
class CAPABILITY("rwlock") RwLock {
 public:
  enum class Prefer {
    readers,  // pthread's default: readers may overtake a waiting writer
    writers,  // a stream of readers cannot hold a writer off for ever
  };

  RwLock() { pthread_rwlock_init(&rw_, nullptr); }
  explicit RwLock(Prefer prefer) {
    if (prefer == Prefer::readers) {
      pthread_rwlock_init(&rw_, nullptr);
      return;
    }
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&rw_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  ~RwLock() { pthread_rwlock_destroy(&rw_); }
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  void lock() ACQUIRE() {
    if (const int rc = pthread_rwlock_wrlock(&rw_)) throwError(rc);
  }
  void unlock() RELEASE() { pthread_rwlock_unlock(&rw_); }
  void lock_shared() ACQUIRE_SHARED() {
    int rc;
    while ((rc = pthread_rwlock_rdlock(&rw_)) == EAGAIN) {
    }
    if (rc) throwError(rc);
  }
  void unlock_shared() RELEASE_SHARED() { pthread_rwlock_unlock(&rw_); }

  int wrlock() TRY_ACQUIRE(0) { return pthread_rwlock_wrlock(&rw_); }
  int rdlock() TRY_ACQUIRE_SHARED(0) { return pthread_rwlock_rdlock(&rw_); }
  // pthread's code; the lock counts as released whatever it is.
  int wrunlock() RELEASE() { return pthread_rwlock_unlock(&rw_); }
  int rdunlock() RELEASE_SHARED() { return pthread_rwlock_unlock(&rw_); }

 private:
  [[noreturn]] static void throwError(int rc) { throw std::system_error(rc, std::generic_category()); }

  pthread_rwlock_t rw_;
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
