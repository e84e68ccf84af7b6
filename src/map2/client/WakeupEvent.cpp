#include "map2/client/WakeupEvent.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "vantor-common/qvl-basic/time/Clock.h"

WakeupEvent::WakeupEvent() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  // Without it no worker could ever be woken or stopped.
  if (fd_ < 0) throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
}

WakeupEvent::~WakeupEvent() {
  ::close(fd_);
}

void WakeupEvent::notify() {
  const uint64_t one = 1;
  // Only a counter at its maximum refuses: it is readable then anyway.
  (void)!::write(fd_, &one, sizeof one);
}

void WakeupEvent::drain() {
  uint64_t count = 0;
  (void)!::read(fd_, &count, sizeof count);
}

void WakeupEvent::waitUntil(int64_t deadline) {
  pollfd wake{fd_, POLLIN, 0};
  // A signal cutting the wait short only costs the caller one more pass.
  qvl::waitReadable({&wake, 1}, deadline);
}
