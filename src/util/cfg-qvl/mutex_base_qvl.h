// A mutex that knows whether the calling thread holds it, for operations
// that may be entered with the lock held or not (they take a bool and, when
// told the caller holds it, check that it really does).
//
//   mutex_base_qvl<qvl::RecursiveMutex> lock;
//   qvl::ScopedLock guard(lock);
//   QVL_ASSERT_LOCKED(lock);   // in a callee told "already locked"
//
// With a recursive mutex an inner unlock clears the flag while the outer
// lock is still held: only the outermost holder's answer means anything.
#pragma once

#include <atomic>
#include <cstdint>
#include <system_error>
#include <thread>

#include "vantor-common/qvl-basic/core/Mutex.h"

template <class M>
class CAPABILITY("mutex") mutex_base_qvl {
 public:
  mutex_base_qvl() = default;
  mutex_base_qvl(const mutex_base_qvl&) = delete;
  mutex_base_qvl& operator=(const mutex_base_qvl&) = delete;

  // std::system_error when the mutex cannot be taken. The wrapped mutex is
  // this capability's own implementation, which the analysis would count
  // as a second lock left held or released unheld: it is not looked into.
  void lock() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS {
    mutex_.lock();
    claim();
  }
  bool try_lock() TRY_ACQUIRE(true) NO_THREAD_SAFETY_ANALYSIS {
    if (!mutex_.try_lock()) return false;
    claim();
    return true;
  }
  void unlock() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
    locked_.exchange(0);
    mutex_.unlock();
  }
  bool isLockedByThisThread() const {
    return locked_.load() != 0 && owner_.load() == std::this_thread::get_id();
  }

 private:
  // Owner first: a thread that held the lock before must never see the flag
  // set while the owner still names it.
  void claim() {
    owner_.exchange(std::this_thread::get_id());
    locked_.exchange(1);
  }

  M mutex_;
  // The thread that locked last; kept after an unlock.
  std::atomic<std::thread::id> owner_{};
  std::atomic<int32_t> locked_{0};
};
