// Small pieces the data-plane engines share.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "dp/engine_support.h"
#include "pktbuf_ring.h"
#include "util/hip_conf.h"

namespace dp {

constexpr int64_t kSecond = 1'000'000;  // the engines' clock counts microseconds

// How long an expired SA is kept so in-flight packets still find it: one
// keep-alive interval (3 s when none is set).
inline int64_t grace_after_expiry() {
  return static_cast<int64_t>(HCNF.keep_alive_interval ? HCNF.keep_alive_interval : 3) * kSecond;
}

// An engine message for the protocol thread, in a buffer taken from
// `free_pkts`; false when no buffer or no room is left.
inline bool report_to_protocol(pktbuf_ring* free_pkts, pktbuf_ring* to_protocol, uint32_t type, uint32_t spi,
                               const in6_addr* local, const in6_addr* peer, int reason) {
  if (PKTBUF_RING_LEN(free_pkts) == 0 || PKTBUF_RING_ROOM(to_protocol) == 0) return false;
  pkt_buf* msg = pktbuf_ring_get(free_pkts);
  build_engine_msg(msg, type, spi, local, peer, reason);
  pktbuf_ring_put(to_protocol, msg);
  return true;
}

}  // namespace dp
