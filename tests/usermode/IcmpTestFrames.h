// Frames and addresses shared by the ICMP and L3 domain tests: one host
// behind the TAP device, our LSI, HIT and TAP MAC, one peer HIT, and an
// Internet checksum of the tests' own to check what the code wrote.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "pktbuf.h"
#include "util/PacketFrames.h"

namespace velomar::test {

using Bytes = std::vector<uint8_t>;

// 4a:06:6a and the last three bytes of the LSI 1.2.3.4.
inline const Bytes kTapMac = {0x4a, 0x06, 0x6a, 0x02, 0x03, 0x04};
inline const Bytes kHostMac = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
inline const Bytes kLsi = {1, 2, 3, 4};
// 2001:1a:b0c1:d2e3:f405:1627:3849:5a6b
inline const Bytes kIcmpLocalHit = {0x20, 0x01, 0x00, 0x1a, 0xb0, 0xc1, 0xd2, 0xe3,
                                    0xf4, 0x05, 0x16, 0x27, 0x38, 0x49, 0x5a, 0x6b};
// 2001:1f:1:2:3:4:5:6
inline const Bytes kIcmpPeerHit = {0x20, 0x01, 0x00, 0x1f, 0x00, 0x01, 0x00, 0x02,
                                   0x00, 0x03, 0x00, 0x04, 0x00, 0x05, 0x00, 0x06};
// fe80::211:22ff:fe33:4455, the host's link-local address.
inline const Bytes kHostLinkLocal = {0xfe, 0x80, 0,    0,    0,    0,    0,    0,
                                     0x02, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x55};

inline in6_addr in6(const Bytes& b) {
  in6_addr a{};
  std::memcpy(&a, b.data(), 16);
  return a;
}

struct PktFree {
  void operator()(pkt_buf* p) const { std::free(p); }
};
using Pkt = std::unique_ptr<pkt_buf, PktFree>;

// A buffer whose every data byte is 0xEE, holding `frame` at `offset`.
inline Pkt makePkt(const Bytes& frame, int offset = PKTBUF_DEFAULT_HEADROOM) {
  Pkt p(pkt_alloc());
  std::memset(p->data, 0xee, sizeof p->data);
  p->offset = offset;
  p->len = static_cast<int>(frame.size());
  if (!frame.empty()) std::memcpy(p->data + offset, frame.data(), frame.size());
  return p;
}

inline Bytes frameOf(const pkt_buf* p) {
  return Bytes(p->data + p->offset, p->data + p->offset + p->len);
}

// Ones' complement sum of big-endian 16-bit words, folded; a message with a
// correct checksum in it sums to 0xFFFF.
inline uint32_t onesSum(const uint8_t* p, size_t n, uint32_t sum = 0) {
  for (; n > 1; n -= 2, p += 2) sum += static_cast<uint32_t>(p[0] << 8 | p[1]);
  if (n) sum += static_cast<uint32_t>(p[0] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return sum;
}

// Sum of an ICMPv6 message of `len` bytes with its pseudo-header, the IPv6
// header at `ip6`.
inline uint32_t icmp6Sum(const uint8_t* ip6, uint32_t len) {
  uint32_t sum = onesSum(ip6 + 8, 32);
  const uint8_t tail[8] = {static_cast<uint8_t>(len >> 24),
                           static_cast<uint8_t>(len >> 16),
                           static_cast<uint8_t>(len >> 8),
                           static_cast<uint8_t>(len),
                           0,
                           0,
                           0,
                           58};
  sum = onesSum(tail, 8, sum);
  return onesSum(ip6 + 40, len, sum);
}

}  // namespace velomar::test
