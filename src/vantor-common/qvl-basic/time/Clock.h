// The process's source of the current time.
//
// Time-dependent code asks currentClock() instead of the system directly, so
// tests can install a clock they step by hand and never sleep through a long
// time-out.
#pragma once

#include <poll.h>

#include <cstdint>
#include <span>

namespace qvl {

class Clock {
 public:
  virtual ~Clock() = default;
  // Microseconds on the monotonic clock (an arbitrary origin).
  virtual int64_t monotonicTicks() const = 0;
  // Microseconds since 1970-01-01 00:00:00 UTC.
  virtual int64_t wallTicks() const = 0;
  // One sleep of `micros` (nothing for 0 or less); a signal may cut it short.
  virtual void sleepMicros(int64_t micros) const = 0;
  // Waits until one of fds is ready or the monotonic clock reaches
  // `deadline`: poll's result (0 at the deadline; -1 with errno, EINTR
  // included). A deadline already passed still reports what is ready.
  virtual int waitReadable(std::span<pollfd> fds, int64_t deadline) const;
};

// The real clocks of the system.
const Clock& systemClock();

// The clock in force: the system's unless a test installed another.
const Clock& currentClock();

// Installs `clock` for the whole process; nullptr restores the system clock.
// The caller keeps `clock` alive while it is installed.
void setClock(const Clock* clock);

// currentClock().waitReadable: every blocking wait for descriptors goes
// through it, so a test clock decides when a time-out has come.
int waitReadable(std::span<pollfd> fds, int64_t deadline);

}  // namespace qvl
