// Small helpers shared by the control packet handlers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>

#include "hip/hip_identity.h"
#include "pkt_wire.h"
#include "protocol/hip_engine_seams.h"
#include "util/hip_conf.h"

inline void record_event(hip_proto_threadinfo* pt, _hip_assoc* a, int event, int reason) {
  hip_engine().record_hip_assoc_event(pt, a, event, reason);
}

inline bool hit_is_zero(const in6_addr& hit) {
  static const in6_addr zero{};
  return memcmp(&hit, &zero, sizeof hit) == 0;
}

// Big-endian values read from unaligned packet bytes.
inline uint64_t be64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}
inline uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// The check of a peer's HMAC and signature parameters, with how the handler
// answers a failure: the association a NOTIFY goes to (none for a sender
// without one), the line an invalid HMAC logs, and whether a missing peer
// key is logged and dropped without a NOTIFY or counts as a bad signature.
struct peer_auth {
  hip_proto_threadinfo* pt;
  _hip_assoc* notify_to;
  bool log_missing_key;
  const char* hmac_failed_line;

  explicit peer_auth(hip_proto_threadinfo* thread, _hip_assoc* notify, bool log_missing = true,
                     const char* hmac_line = "Invalid HMAC.")
      : pt(thread), notify_to(notify), log_missing_key(log_missing), hmac_failed_line(hmac_line) {}

  // `keyed` false: no integrity key exists yet, so any HMAC is invalid.
  bool hmac_ok(const hiphdr* hdr, const tlv_head* hmac, _hip_assoc* keys, bool keyed = true) const;
  bool signature_ok(const hiphdr* hdr, const tlv_head* sig, uint16_t transform, const _hi_node* peer) const;
};
