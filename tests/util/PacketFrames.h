// Frames built byte by byte for the packet buffer tests.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

#include "pktbuf.h"

namespace velomar::test {

using Bytes = std::vector<uint8_t>;

inline void put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// dst 02:..:02, src 02:..:01, then the tags' types and ids, then ethertype.
inline Bytes ethernet(uint16_t ethertype, std::initializer_list<uint16_t> tags = {},
                      uint16_t tagType = 0x8100) {
  Bytes b{2, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 1};
  for (uint16_t vid : tags) {
    put16(b, tagType);
    put16(b, vid);
  }
  put16(b, ethertype);
  return b;
}

// A 20-byte (or longer, by ihl) IPv4 header: 10.0.0.1 -> 10.0.0.2.
inline Bytes ipv4(uint8_t proto, uint16_t fragWord = 0, uint8_t ihl = 5, uint16_t payload = 0) {
  Bytes b{static_cast<uint8_t>(0x40 | ihl), 0};
  put16(b, static_cast<uint16_t>(ihl * 4 + payload));
  put16(b, 0);
  put16(b, fragWord);
  b.insert(b.end(), {64, proto, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2});
  b.resize(b.size() + (ihl > 5 ? (ihl - 5) * 4 : 0), 0);
  return b;
}

// A 40-byte IPv6 header: fd00::1 -> fd00::2, hop limit 64.
inline Bytes ipv6(uint8_t next, uint16_t payload = 0) {
  Bytes b{0x60, 0, 0, 0};
  put16(b, payload);
  b.push_back(next);
  b.push_back(64);
  Bytes a(16, 0);
  a[0] = 0xfd;
  a[15] = 1;
  b.insert(b.end(), a.begin(), a.end());
  a[15] = 2;
  b.insert(b.end(), a.begin(), a.end());
  return b;
}

// An IPv6 extension header of 8 bytes (fragment: offset in 8-byte units).
inline Bytes ext6(uint8_t next, uint16_t fragOffset = 0) {
  Bytes b{next, 0};
  put16(b, static_cast<uint16_t>(fragOffset << 3));
  b.insert(b.end(), {0, 0, 0, 1});
  return b;
}

inline Bytes udp(uint16_t sport, uint16_t dport) {
  Bytes b;
  put16(b, sport);
  put16(b, dport);
  put16(b, 8);
  put16(b, 0);
  return b;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const auto& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

inline Bytes zeros(size_t n) {
  return Bytes(n, 0);
}

// The frame at `offset` in a reset buffer.
inline void load(pkt_buf* pkt, const Bytes& frame, int offset = PKTBUF_DEFAULT_HEADROOM) {
  pkt_reset(pkt);
  pkt->offset = offset;
  pkt->len = static_cast<int>(frame.size());
  if (!frame.empty()) std::memcpy(pkt->data + offset, frame.data(), frame.size());
}

inline Bytes contents(const pkt_buf* pkt) {
  return Bytes(pkt->data + pkt->offset, pkt->data + pkt->offset + pkt->len);
}

struct PktDeleter {
  void operator()(pkt_buf* p) const { std::free(p); }
};
using PktPtr = std::unique_ptr<pkt_buf, PktDeleter>;

inline PktPtr newPkt() {
  return PktPtr(pkt_alloc());
}

}  // namespace velomar::test
