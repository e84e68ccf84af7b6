// Non-blocking datagram sockets of the address family of the address they
// are made for (IPv4, IPv6 or AF_UNIX).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "vantor-common/qvl-basic/net/SockAddr.h"

class UdpBase {
 public:
  explicit UdpBase(const SockAddr& address);
  virtual ~UdpBase();
  UdpBase(const UdpBase&) = delete;
  UdpBase& operator=(const UdpBase&) = delete;

  // A non-blocking datagram socket of the address's family, or -1.
  static int createSocket(const SockAddr& address);
  // The length on success, -1 on a failed or partial send; failures are
  // logged at most once per 300 seconds per object.
  int send(const void* data, size_t length, const SockAddr& to);
  bool shouldLog();

  int getSocket() const { return fd; }
  const SockAddr& getAddr() const { return addr; }

 protected:
  int fd;
  // For a server the local address, for a client the destination.
  SockAddr addr;
  // Monotonic time before which send errors are not logged.
  int64_t nextErrorLog = 0;
};

class UdpClient : public UdpBase {
 public:
  explicit UdpClient(const SockAddr& destination) : UdpBase(destination) {}

  using UdpBase::send;
  // The text and its terminating NUL byte.
  int send(const std::string& text) { return send(text.c_str(), text.size() + 1); }
  int send(const void* data, size_t length) { return UdpBase::send(data, length, addr); }
  // The socket and its family stay.
  void setAddr(const SockAddr& destination) { addr = destination; }
};
