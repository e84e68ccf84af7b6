#include "vantor-common/qvl-basic/dns/DNSSnoopSender.h"

#include <sys/socket.h>

#include <atomic>
#include <cstdint>

namespace {

// Address (host order) in bits 16-47, port in bits 0-15, bit 48 set when
// published: one word, so the snooper reads it without a lock.
constexpr uint64_t kValid = uint64_t{1} << 48;
std::atomic<uint64_t> sender{0};

uint64_t pack(const sockaddr_in& a) {
  return kValid | (uint64_t{ntohl(a.sin_addr.s_addr)} << 16) | ntohs(a.sin_port);
}

}  // namespace

namespace DNSSnoopSender {

bool publish(int fd) {
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0 ||
      bound.sin_family != AF_INET)
    return false;
  publish(bound);
  return true;
}

void publish(const sockaddr_in& address) {
  sender.store(pack(address));
}

void clear() {
  sender.store(0);
}

bool get(sockaddr_in& out) {
  const uint64_t v = sender.load();
  if ((v & kValid) == 0) return false;
  out = sockaddr_in{};
  out.sin_family = AF_INET;
  out.sin_addr.s_addr = htonl(static_cast<uint32_t>(v >> 16));
  out.sin_port = htons(static_cast<uint16_t>(v & 0xffff));
  return true;
}

bool matches(const sockaddr_in& from) {
  const uint64_t v = sender.load();
  return (v & kValid) != 0 && from.sin_family == AF_INET && pack(from) == v;
}

}  // namespace DNSSnoopSender
