// Network-order values read straight from frame bytes, which need not be
// aligned, and the Ethernet types the packet paths tell apart.
#pragma once

#include <cstdint>

constexpr uint16_t kEthIPv4 = 0x0800;
constexpr uint16_t kEthIPv6 = 0x86dd;

inline uint16_t pkt_rd16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
