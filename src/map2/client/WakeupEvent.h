// A wake-up a worker waits for together with a deadline on the process
// clock: a condition variable would wait on the real steady clock, which a
// test clock cannot move.
#pragma once

#include <cstdint>

class WakeupEvent {
 public:
  WakeupEvent();
  ~WakeupEvent();
  WakeupEvent(const WakeupEvent&) = delete;
  WakeupEvent& operator=(const WakeupEvent&) = delete;

  // Wakes the waiter, or the next wait when nobody waits yet.
  void notify();
  // Forgets wake-ups given so far.
  void drain();
  // Returns when notified or when the monotonic clock reaches `deadline`.
  void waitUntil(int64_t deadline);

 private:
  int fd_;
};
