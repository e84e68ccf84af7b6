// A datagram socket the test binds itself, to receive what the code under
// test sends or to send to it.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "vantor-common/qvl-basic/net/SockAddr.h"

namespace udptest {

class TestSocket {
 public:
  // Binds addr; port 0 takes a free port.
  explicit TestSocket(const SockAddr& addr) : fd_(::socket(addr.addressFamily(), SOCK_DGRAM, 0)) {
    if (fd_ < 0 || ::bind(fd_, addr.getSA(), addr.getSAlen()) != 0) return;
    socklen_t len = sizeof(sockaddr_storage);
    ::getsockname(fd_, bound_.getSA(), &len);
    ok_ = true;
  }
  ~TestSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  TestSocket(const TestSocket&) = delete;
  TestSocket& operator=(const TestSocket&) = delete;

  bool ok() const { return ok_; }
  int fd() const { return fd_; }
  const SockAddr& address() const { return bound_; }

  // One datagram, or false after waitMs without one.
  bool receive(std::string& out, int waitMs = 2000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, waitMs) != 1) return false;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return false;
    out.assign(buf, static_cast<size_t>(n));
    return true;
  }
  bool sendTo(const SockAddr& to, const std::string& data) {
    return ::sendto(fd_, data.data(), data.size(), 0, to.getSA(), to.getSAlen()) ==
           static_cast<ssize_t>(data.size());
  }

 private:
  int fd_;
  bool ok_ = false;
  SockAddr bound_;
};

}  // namespace udptest
