// A wake-up a worker waits for together with a deadline on the process
// clock: a condition variable would wait on the real steady clock, which a
// test clock cannot move. Loops that also wait for a socket put `fd()` in
// their own descriptor set.
#pragma once

#include <cstdint>

class WakeupEvent {
 public:
  WakeupEvent();
  ~WakeupEvent();
  WakeupEvent(const WakeupEvent&) = delete;
  WakeupEvent& operator=(const WakeupEvent&) = delete;

  // Wakes the waiter, or the next wait when nobody waits yet. False only
  // when there is no descriptor (a full counter is readable anyway).
  bool notify();
  // Forgets wake-ups given so far.
  void drain();
  // Returns when notified or when the process clock reaches `deadline`.
  void waitUntil(int64_t deadline);
  // The descriptor to poll for reading; -1 when it could not be made, which
  // poll ignores, so a loop then only keeps time.
  int fd() const { return fd_; }

 private:
  int fd_;
};
