// A clock that moves only when the test moves it, or when code sleeps on it:
// a sleep advances both clocks by its length at once, so long time-outs and
// periodic loops run through in microseconds of real time.
#pragma once

#include <atomic>
#include <cstdint>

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
