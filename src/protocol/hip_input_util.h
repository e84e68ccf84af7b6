// Small helpers shared by the control packet handlers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>

#include "util/hip_conf.h"

// A HIT as text, on the stack, for one log line.
struct hit_str {
  char text[INET6_ADDRSTRLEN];
  explicit hit_str(const in6_addr& hit) { inet_ntop(AF_INET6, &hit, text, sizeof text); }
};

inline bool hit_is_zero(const in6_addr& hit) {
  static const in6_addr zero{};
  return memcmp(&hit, &zero, sizeof hit) == 0;
}

inline uint64_t be64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

// 0 and 65535 both mean no overlay MTU was set.
inline bool overlay_mtu_configured() {
  return HCNF.overlay_mtu != 0 && HCNF.overlay_mtu != 65535;
}
