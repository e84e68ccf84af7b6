/*
 * Watches registered threads and restarts the daemon when one stops beating. A thread raises the
 * beat count of its record from addthread, and a detached watchdog thread takes the counts back to
 * zero at every check and counts silent checks in a row. state_ carries the handshake: startup
 * moves it from created to running, shutdown to stop, and run() answers with stopped.
 */
#include "vantor-common/qvl-basic/threads/threadmon.h"

#include <algorithm>

#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/os/OSUtils.h"
#include "vantor-common/qvl-basic/os/run_state.h"
#include "vantor-common/qvl-basic/threads/ThreadUtils.h"
#include "vantor-common/qvl-basic/time/timeutils.h"

namespace {

BasicLog::Source& threadmonLog() {
  static auto source = BasicLog::make_logsource_instance("vncommon");
  return *source;
}

}  // namespace

threadmon::~threadmon() {
  clear_vector(records_);
}

singlemon* threadmon::addthread(const char* name) {
  QVL_LOG(&threadmonLog(), QVL_LOGLEVEL_INFO, "adding to threadmon").add("name", name);
  auto* record = new singlemon;
  record->name = name && *name ? name : "<anon>";
  qvl::ScopedLock lock(mutex_);
  // The monitor owns the record and keeps it until the destructor; a thread that ends is switched
  // off with singlemon_deactivate instead.
  records_.push_back(record);
  return record;
}

void threadmon::startup() {
  THREADMON_STATE expected = THREADMON_CREATED;
  // The exchange lets one caller through, so a second startup, or one after a shutdown, creates no
  // thread.
  if (!state_.compare_exchange_strong(expected, THREADMON_RUNNING)) return;
  if (pthread_create(&thread_, nullptr, threadproc, this) != 0) {
    state_ = THREADMON_STOPPED;
    return;
  }
  pthread_detach(thread_);
}

void threadmon::shutdown() {
  THREADMON_STATE expected = THREADMON_RUNNING;
  if (!state_.compare_exchange_strong(expected, THREADMON_STOP)) {
    state_ = THREADMON_STOPPED;
    return;
  }
  const long start = current_time_usec1970();
  // A detached thread cannot be joined, so its end is polled every half second, for about ten
  // seconds.
  while (state_ != THREADMON_STOPPED) {
    if (current_time_usec1970() - start > 10'000'000) {
      QVL_LOG(&threadmonLog(), QVL_LOGLEVEL_WARN, "abandoning threadmon shutdown after timeout");
      return;
    }
    thread_nap(500'000);
  }
}

void* threadmon::threadproc(void* self) {
  thread_setname("watchdog");
  static_cast<threadmon*>(self)->run();
  return nullptr;
}

void threadmon::run() {
  QVL_LOG(&threadmonLog(), QVL_LOGLEVEL_INFO, "entering threadmon::run");
  // Lies one period ahead, so the first check falls two periods after the start.
  long last = get_monotonic_time() + kPeriod;
  while (state_ <= THREADMON_RUNNING) {
    const long now = get_monotonic_time();
    if (now - last >= kPeriod) {
      last = now;
      if (!verifythreads()) {
        QVL_LOG(&threadmonLog(), QVL_LOGLEVEL_ERROR, "apparent stuck thread, restarting the process");
        OSUtils::emergencyRestartDaemon();
      }
    }
    // The cap bounds how long a stop request goes unnoticed. The nap is cut to whole milliseconds:
    // 2,345,678 becomes 2,345,000.
    const long wait = std::min(last + kPeriod - now, kLongestSleep);
    if (wait > 0) thread_nap(wait / 1000 * 1000);
  }
  QVL_LOG(&threadmonLog(), QVL_LOGLEVEL_INFO, "exiting from threadmon::run");
  state_ = THREADMON_STOPPED;
}

bool threadmon::verifythreads() {
  if (!vn_is_solvix_running()) return true;
  std::vector<singlemon*> copy;
  {
    // Copies just the pointers, so that addthread is not held up during the walk; the records
    // themselves outlive it.
    qvl::ScopedLock lock(mutex_);
    copy = records_;
  }
  for (singlemon* r : copy) {
    if (!r || !r->active) continue;
    // Reads and resets in one step, so no beat is lost in between. With kMaxMisses at 3, four
    // silent checks raise misses from 0 to 4 and the fifth in a row reports the thread; one beat
    // starts the count over.
    if (r->beats.exchange(0) != 0) {
      r->misses = 0;
    } else if (r->misses <= kMaxMisses) {
      ++r->misses;
    } else {
      QVL_LOG(&threadmonLog(), QVL_LOGLEVEL_ERROR, "threadmon reporting (for restart) stuck thread: ")
          .add("name", r->name);
      return false;
    }
  }
  return true;
}

threadmon* threadmon_create() {
  return new threadmon;
}

void threadmon_destroy(threadmon* tm) {
  delete tm;
}

singlemon* threadmon_addthread(threadmon* tm, const char* name) {
  return tm ? tm->addthread(name) : nullptr;
}

void threadmon_startup(threadmon* tm) {
  if (tm) tm->startup();
}

void threadmon_shutdown(threadmon* tm) {
  if (tm) tm->shutdown();
}

void singlemon_heartbeat(singlemon* sm) {
  if (sm) sm->beats.fetch_add(1, std::memory_order_relaxed);
}

void singlemon_setpthread(singlemon* sm, pthread_t thread) {
  if (sm) sm->thread = thread;
}

void singlemon_deactivate(singlemon* sm) {
  if (sm) sm->active = false;
}
