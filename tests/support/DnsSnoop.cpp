/*
 * Supplies a loopback socket that collects datagrams and a function that builds them byte by byte.
 * The listener's constructor reports failures through EXPECT, so the object exists even when its
 * socket does not.
 */
#include "DnsSnoop.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "vantor-common/qvl-basic/dns/DNSSnoopHeader.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"

namespace velomar::test {

SnoopListener::SnoopListener() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd_, 0) << std::strerror(errno);
  address_.sin_family = AF_INET;
  address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address_), sizeof address_), 0)
      << std::strerror(errno);
  // The bind left the port at zero, so the kernel picked one; reading the address back gives
  // address() the real port.
  socklen_t length = sizeof address_;
  EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&address_), &length), 0) << std::strerror(errno);
}

SnoopListener::~SnoopListener() {
  if (fd_ >= 0) ::close(fd_);
}

std::vector<std::vector<uint8_t>> SnoopListener::received() const {
  std::vector<std::vector<uint8_t>> out;
  uint8_t buffer[4096];
  for (;;) {
    // Ends at the first error, normally an empty queue. An empty datagram returns 0 and is kept as
    // an empty entry.
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0) break;
    out.emplace_back(buffer, buffer + n);
  }
  return out;
}

// Header numbers are big-endian: device port 5353 is stored as 14 e9. The source's family decides
// how many address bytes are copied for both ends, 4 or 16, and the rest stay zero.
std::vector<uint8_t> snoopDatagram(const std::string& source, const std::string& destination,
                                   const std::vector<uint8_t>& message, uint16_t devicePort,
                                   int32_t portGroup) {
  const IPAddress from(source);
  const IPAddress to(destination);
  const size_t length = from.addressFamily() == AF_INET ? 4 : 16;
  DNSSnoop::Header header{};
  header.family[1] = static_cast<uint8_t>(from.addressFamily());
  header.devicePort[0] = static_cast<uint8_t>(devicePort >> 8);
  header.devicePort[1] = static_cast<uint8_t>(devicePort);
  std::copy(from.bytes(), from.bytes() + length, header.source);
  std::copy(to.bytes(), to.bytes() + length, header.destination);
  const uint32_t group = htonl(static_cast<uint32_t>(portGroup));
  std::memcpy(header.portGroup, &group, sizeof group);
  std::vector<uint8_t> out(reinterpret_cast<const uint8_t*>(&header),
                           reinterpret_cast<const uint8_t*>(&header) + sizeof header);
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

}  // namespace velomar::test
