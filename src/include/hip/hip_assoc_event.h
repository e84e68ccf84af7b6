// A row of the daemon's "hip_assoc_events" table: one association event.
// Written by the protocol thread, read by the agent's tunnel monitor.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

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
static_assert(sizeof(hip_assoc_event) == 152);
static_assert(offsetof(hip_assoc_event, local_hit) == 24);
static_assert(offsetof(hip_assoc_event, event) == 112);
static_assert(offsetof(hip_assoc_event, icmp_origin) == 120);
