#include "vantor-common/qvl-basic/threads/WakeupEvent.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "vantor-common/qvl-basic/time/Clock.h"

WakeupEvent::WakeupEvent() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

WakeupEvent::~WakeupEvent() {
  if (fd_ >= 0) ::close(fd_);
}

bool WakeupEvent::notify() {
  if (fd_ < 0) return false;
  const uint64_t one = 1;
  // Only a counter at its maximum refuses: it is readable then anyway.
  (void)!::write(fd_, &one, sizeof one);
  return true;
}

void WakeupEvent::drain() {
  if (fd_ < 0) return;
  uint64_t count = 0;
  (void)!::read(fd_, &count, sizeof count);
}

void WakeupEvent::waitUntil(int64_t deadline) {
  pollfd wake{fd_, POLLIN, 0};
  // A signal cutting the wait short only costs the caller one more pass.
  qvl::waitReadable({&wake, 1}, deadline);
}
