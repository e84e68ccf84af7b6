// What the protocol code needs of the thread that runs it
// (io/ovs/protocol_thread.cpp): its handle and counters, sending a control
// packet, recording an association event and beating the watchdog.
#pragma once

#include <cstdint>

#include "hip/hip_assoc.h"
#include "vantor-common/hipstats/hip_assoc_event.h"

class protocol_thread;
struct pkt_buf;

// A row of "hip_proto". The protocol thread alone counts on it, with
// tm_store: queries copy the row while it counts.
struct hip_proto_stats {
  uint32_t pid;
  uint32_t pkts_allocated;
  uint32_t pkts_released;
  uint32_t alloc_failures;
  uint32_t enqueue_failures;
  uint32_t hip_a_by_hit;
  uint32_t hip_a_by_spi;
  uint32_t hip_a_for_each;
  // Control packets from the network refused: a header that fails its
  // check (or too short for one), no association for a packet that needs
  // one, and those their handler refused.
  uint32_t rx_hdr_errors;
  uint32_t rx_no_assoc;
  uint32_t rx_refused;
};
static_assert(sizeof(hip_proto_stats) == 44);

struct ratelimit;

// The handle the flat protocol code gets; its first member is the thread.
struct hip_proto_threadinfo {
  protocol_thread* thread;
  qvl_uauth_token uauth;
  hip_proto_stats* stats;
  ratelimit* relay_limit;
};

// Flat entries for the protocol code.
void protocol_thread_add_hip_event(hip_proto_threadinfo* pt, const hip_assoc_event& event, uint64_t now);
void protocol_thread_send_pkt(hip_proto_threadinfo* pt, pkt_buf* packet);
// Beats the thread's watchdog entry; nothing without a thread. The protocol
// code calls it through hip_engine().heartbeat, which a test replaces.
void protocol_thread_heartbeat(hip_proto_threadinfo* pt);
// The running thread's index; 0 without a thread.
uint32_t protocol_thread_index(const hip_proto_threadinfo* pt);
