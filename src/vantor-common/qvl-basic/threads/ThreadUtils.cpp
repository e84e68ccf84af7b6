/*
 * Implements sleeping, thread naming, condition polling and process exit on top of the installed
 * clock and pthreads. Sleeps go through qvl::currentClock(), so a substituted clock governs them
 * and the polling loops alike. waitWhile reduces to waitUntil with an inverted condition, and
 * exit_process reduces to exit_process_status, so the registered cleanup runs for both kinds of
 * exit.
 */
#include "vantor-common/qvl-basic/threads/ThreadUtils.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

#include "vantor-common/qvl-basic/time/Clock.h"
#include "vantor-common/qvl-basic/time/timeutils.h"

namespace {
const exit_process_reason kNormal{"normal"}, kShutdown{"shutdown"}, kUsage{"usage"}, kInit{"init"},
    kError{"error"}, kException{"exception"}, kConfig{"config"};
}  // namespace

// The extern declarations in the header give these const pointers external linkage; without them
// const would keep them private to this unit.
const exit_process_reason* const EXIT_PROCESS_NORMAL = &kNormal;
const exit_process_reason* const EXIT_PROCESS_SHUTDOWN = &kShutdown;
const exit_process_reason* const EXIT_PROCESS_USAGE = &kUsage;
const exit_process_reason* const EXIT_PROCESS_INIT = &kInit;
const exit_process_reason* const EXIT_PROCESS_ERROR = &kError;
const exit_process_reason* const EXIT_PROCESS_EXCEPTION = &kException;
const exit_process_reason* const EXIT_PROCESS_CONFIG = &kConfig;

void thread_nap(long usec) {
  if (usec <= 0) return;
  // 7'300'000 becomes 7'000'000 here; thread_sleep makes up the lost 0.3 s on its next pass.
  if (usec >= 5'000'000) usec = usec / 1'000'000 * 1'000'000;
  qvl::currentClock().sleepMicros(usec);
}

void thread_sleep(long usec) {
  // Zero and negative values still give up the processor for a moment, where thread_nap would
  // return at once.
  if (usec <= 1) {
    qvl::currentClock().sleepMicros(1);
    return;
  }
  // The target is fixed once, so naps that end early or were rounded down do not add up to an
  // error.
  const long target = current_time_usec1970() + usec;
  for (;;) {
    const long remaining = target - current_time_usec1970();
    if (remaining < 5) return;
    thread_nap(remaining);
  }
}

int thread_setname(const char* name) {
  return thread_setname(pthread_self(), name);
}

int thread_setname(pthread_t thread, const char* name) {
  if (!name || !*name) name = "<anonymous thread>";
  return pthread_setname_np(thread, name);
}

void thread_getname(std::string& out) {
  char buf[300];
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) {
    out = "<error in pthread_getname>";
    return;
  }
  out = buf;
}

// The condition is tested before the clock is read, so one that already holds succeeds even with a
// zero or negative time-out. It is tested again after each nap and before the deadline, so a
// change during the last nap still counts as success.
bool waitUntil(const Predicate0& condition, long timeout) {
  if (condition.predicate0()) return true;
  long start = current_time_usec1970();
  long deadline = start + timeout;
  while (!condition.predicate0()) {
    const long now = current_time_usec1970();
    // With start at 100 s and a 5 s time-out, a clock set back to 40 s moves the deadline from 105
    // s to 45 s; otherwise the wait would last over a minute.
    if (now < start) {
      start = now;
      deadline = now + timeout;
      continue;
    }
    if (now > deadline) return false;
    thread_nap(10'000);
  }
  return true;
}

bool waitWhile(const Predicate0& condition, long timeout) {
  // The inverse holds only a reference to the condition; the temporary lives until waitUntil
  // returns, which is long enough.
  return waitUntil(InversePredicate0(condition), timeout);
}

namespace {
std::atomic<void (*)()> exitCleanup{nullptr};
}  // namespace

// A later call replaces the earlier function, and null removes it.
void set_exit_process_cleanup(void (*cleanup)()) {
  exitCleanup.store(cleanup);
}

void exit_process(const exit_process_reason* reason) {
  // Compares addresses, not names: a reason object defined elsewhere, or null, ends with 101 like
  // the init, error and exception reasons.
  const bool clean =
      reason == EXIT_PROCESS_NORMAL || reason == EXIT_PROCESS_SHUTDOWN || reason == EXIT_PROCESS_USAGE;
  exit_process_status(clean ? 0 : reason == EXIT_PROCESS_CONFIG ? 1 : 101);
}

void exit_process_status(int status) {
  if (void (*cleanup)() = exitCleanup.load()) cleanup();
  _exit(status);
}
