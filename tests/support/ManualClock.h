// A clock that moves only when the test moves it, or when code sleeps on it:
// a sleep advances both clocks by its length at once, so long time-outs and
// periodic loops run through in microseconds of real time. A wait for
// descriptors ends when one is ready or when the test has moved the clock to
// its deadline, whichever comes first.
#pragma once

#include <poll.h>

#include <atomic>
#include <cstdint>
#include <span>

#include "vantor-common/qvl-basic/time/Clock.h"

namespace velomar::test {

class ManualClock final : public qvl::Clock {
 public:
  explicit ManualClock(int64_t monotonic = 1'000'000'000, int64_t wall = 1'700'000'000'000'000)
      : mono_(monotonic), wall_(wall) {}

  int64_t monotonicTicks() const override { return mono_.load(); }
  int64_t wallTicks() const override { return wall_.load(); }
  void sleepMicros(int64_t micros) const override {
    if (micros <= 0) return;
    mono_ += micros;
    wall_ += micros;
    sleeps_++;
  }
  int waitReadable(std::span<pollfd> fds, int64_t deadline) const override {
    waits_++;
    for (;;) {
      // A short real wait per step: ready descriptors end it at once, the
      // test's advance within a step. Whether the deadline has come is read
      // before the look at the descriptors, never after: what was ready by
      // the time the test moved the clock there is seen, however late this
      // thread runs between the two.
      const bool due = mono_.load() >= deadline;
      const int rc = ::poll(fds.data(), fds.size(), due ? 0 : kStepMillis);
      if (rc != 0 || due) return rc;
    }
  }
  // How many descriptor waits code began on this clock.
  int64_t waits() const { return waits_.load(); }
  // How many sleeps code took on this clock.
  int64_t sleeps() const { return sleeps_.load(); }

  // Moves both clocks forward by `micros`.
  void advance(int64_t micros) {
    mono_ += micros;
    wall_ += micros;
  }
  // Steps only the wall clock (as an operator or NTP would), either way.
  void stepWall(int64_t micros) { wall_ += micros; }

 private:
  mutable std::atomic<int64_t> mono_;
  mutable std::atomic<int64_t> wall_;
  mutable std::atomic<int64_t> sleeps_{0};
  mutable std::atomic<int64_t> waits_{0};
  static constexpr int kStepMillis = 2;
};

// Installs a clock for the life of this object.
class ScopedClock {
 public:
  explicit ScopedClock(const qvl::Clock& clock) { qvl::setClock(&clock); }
  ~ScopedClock() { qvl::setClock(nullptr); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;
};

}  // namespace velomar::test
