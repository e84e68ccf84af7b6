// A row of the daemon's "hip_assoc_events" table: one association event.
// Written by the protocol thread, read by the agent's tunnel monitor.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "vantor-common/qvl-basic/tmstat/tmcol.h"

// Fixes the byte layout of one row and describes it to tmstat. The asserts pin the size and three
// offsets at compile time, while the column list takes its offsets from the struct, so a moved
// field carries its column along; the literal widths must be kept in step by hand. The two pads
// have no column, and the entry with a null name ends the list.
struct hip_assoc_event {
  uint32_t pid;
  uint32_t id;
  uint32_t seq;
  uint32_t pad0;
  uint64_t timestamp;
  in6_addr local_hit;
  in6_addr peer_hit;
  sockaddr_in6 local_addr;
  sockaddr_in6 peer_addr;
  uint32_t event;
  uint32_t reason;
  sockaddr_in6 icmp_origin;
  uint32_t pad1;
};
// icmp_origin ends at 120 + 28 = 148; pad1 fills the row up to 152, a multiple of the 8 bytes that
// timestamp is aligned to.
static_assert(sizeof(hip_assoc_event) == 152);
static_assert(offsetof(hip_assoc_event, local_hit) == 24);
// The two HITs take 2 x 16 bytes from 24 and the two socket addresses 2 x 28 from 56, which ends
// at 112.
static_assert(offsetof(hip_assoc_event, event) == 112);
static_assert(offsetof(hip_assoc_event, icmp_origin) == 120);

// Every column is a key: rows of several writers are never rolled up.
inline const tmcol hip_assoc_event_cols[] = {
    {"pid", 4, offsetof(hip_assoc_event, pid), TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY},
    {"id", 4, offsetof(hip_assoc_event, id), TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY},
    {"seq", 4, offsetof(hip_assoc_event, seq), TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY},
    {"timestamp", 8, offsetof(hip_assoc_event, timestamp), TMCOL_TYPE_USEC, TMCOL_RULE_KEY},
    {"local_hit", 16, offsetof(hip_assoc_event, local_hit), TMCOL_TYPE_ADDR, TMCOL_RULE_KEY},
    {"peer_hit", 16, offsetof(hip_assoc_event, peer_hit), TMCOL_TYPE_ADDR, TMCOL_RULE_KEY},
    {"local_addr", sizeof(sockaddr_in6), offsetof(hip_assoc_event, local_addr), TMCOL_TYPE_SOCKADDR,
     TMCOL_RULE_KEY},
    {"peer_addr", sizeof(sockaddr_in6), offsetof(hip_assoc_event, peer_addr), TMCOL_TYPE_SOCKADDR,
     TMCOL_RULE_KEY},
    {"event", 4, offsetof(hip_assoc_event, event), TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY},
    {"reason", 4, offsetof(hip_assoc_event, reason), TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY},
    {"icmp_origin", sizeof(sockaddr_in6), offsetof(hip_assoc_event, icmp_origin), TMCOL_TYPE_SOCKADDR,
     TMCOL_RULE_KEY},
    {nullptr, 0, 0, 0, TMCOL_RULE_END},
};
