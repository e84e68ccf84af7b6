/*
 * Provides the system clock and the process-wide switch that can replace it. Callers reach time
 * through currentClock(), which reads one atomic pointer and falls back to the system clock when
 * it is null. The base class builds waitReadable on its own virtual monotonicTicks(), so a derived
 * clock gets a working wait by default and may still override it.
 */
#include "vantor-common/qvl-basic/time/Clock.h"

#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <ctime>

namespace qvl {
namespace {

int64_t ticksOf(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

class SystemClock final : public Clock {
 public:
  int64_t monotonicTicks() const override { return ticksOf(CLOCK_MONOTONIC); }
  int64_t wallTicks() const override {
    timeval tv{};
    // Falls back to whole seconds, so the result keeps its unit but loses the fraction.
    if (gettimeofday(&tv, nullptr) != 0) return static_cast<int64_t>(time(nullptr)) * 1000000;
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
  }
  void sleepMicros(int64_t micros) const override {
    if (micros <= 0) return;
    // nanosleep wants the nanosecond part below one second: 2'500'000 becomes 2 s and 500'000'000
    // ns.
    timespec ts{static_cast<time_t>(micros / 1000000), static_cast<long>(micros % 1000000) * 1000};
    nanosleep(&ts, nullptr);
  }
};

const SystemClock kSystemClock;
std::atomic<const Clock*> installed{nullptr};

}  // namespace

int Clock::waitReadable(std::span<pollfd> fds, int64_t deadline) const {
  // Capped before rounding, so a far deadline (INT64_MAX) cannot overflow.
  const int64_t left = std::clamp<int64_t>(deadline - monotonicTicks(), 0, int64_t{INT_MAX} * 1000);
  // Whole milliseconds rounded up: poll never returns before the deadline.
  const int millis = static_cast<int>((left + 999) / 1000);
  // With 1500 microseconds left, millis is 2. A deadline already passed gives 0, so poll looks
  // once without blocking.
  return ::poll(fds.data(), fds.size(), millis);
}

const Clock& systemClock() {
  return kSystemClock;
}

const Clock& currentClock() {
  // Loaded once, so the pointer tested is the one used even if setClock runs meanwhile. The
  // acquire pairs with the release in setClock: a thread that sees a new clock also sees it fully
  // constructed.
  const Clock* c = installed.load(std::memory_order_acquire);
  return c ? *c : kSystemClock;
}

void setClock(const Clock* clock) {
  installed.store(clock, std::memory_order_release);
}

int waitReadable(std::span<pollfd> fds, int64_t deadline) {
  return currentClock().waitReadable(fds, deadline);
}

}  // namespace qvl
