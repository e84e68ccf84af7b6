// A TAP device inside a namespace of its own, opened by the test: frames the
// namespace's stack sends out of it are read from the descriptor.
#pragma once

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Netns.h"
#include "vantor-common/qvl-basic/linux/LinuxNamespaces.h"

namespace velomar::test {

class TestTap {
 public:
  // Addresses 10.77.0.1/24 and fd77::1/64 on the device; the peers
  // 10.77.0.2 and fd77::2 have static neighbour entries, so frames to them
  // go out without address resolution.
  explicit TestTap(int mtu = 1500) : ns_("tap"), name_(uniqueIfName("tp")) {
    {
      LXNS::ScopedNamespace in(ns_.name(), "test");
      fd_ = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
      if (fd_ < 0) throw std::runtime_error("open /dev/net/tun");
      ifreq ifr{};
      ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
      std::strncpy(ifr.ifr_name, name_.c_str(), IFNAMSIZ - 1);
      if (ioctl(fd_, TUNSETIFF, &ifr) < 0) {
        close(fd_);
        throw std::runtime_error("TUNSETIFF");
      }
    }
    ns_.ip({"link", "set", name_, "address", "02:00:00:00:00:01", "mtu", std::to_string(mtu), "up"});
    ns_.ip({"addr", "add", "10.77.0.1/24", "dev", name_});
    ns_.ip({"addr", "add", "fd77::1/64", "dev", name_, "nodad"});
    ns_.ip({"neigh", "add", "10.77.0.2", "lladdr", "02:00:00:00:00:02", "dev", name_});
    ns_.ip({"neigh", "add", "fd77::2", "lladdr", "02:00:00:00:00:02", "dev", name_});
  }
  ~TestTap() {
    if (fd_ >= 0) close(fd_);
  }
  TestTap(const TestTap&) = delete;
  TestTap& operator=(const TestTap&) = delete;

  int fd() const { return fd_; }
  const TestNetns& ns() const { return ns_; }
  const std::string& name() const { return name_; }

  // A socket made inside the namespace.
  int socketIn(int family, int type, int proto = 0) const {
    LXNS::ScopedNamespace in(ns_.name(), "test");
    return ::socket(family, type | SOCK_CLOEXEC, proto);
  }

  // Waits for the descriptor to become readable, at most `ms`.
  bool waitReadable(int ms) const {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
  }

 private:
  TestNetns ns_;
  std::string name_;
  int fd_ = -1;
};

}  // namespace velomar::test
