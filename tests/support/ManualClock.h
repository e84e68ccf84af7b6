// A clock that moves only when the test moves it.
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

  // Moves both clocks forward by `micros`.
  void advance(int64_t micros) {
    mono_ += micros;
    wall_ += micros;
  }
  // Steps only the wall clock (as an operator or NTP would), either way.
  void stepWall(int64_t micros) { wall_ += micros; }

 private:
  std::atomic<int64_t> mono_;
  std::atomic<int64_t> wall_;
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
