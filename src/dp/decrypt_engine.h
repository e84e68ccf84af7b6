// The decryption engine: ESP in UDP from the underlay to cleartext frames
// for the policy engine, and HIP control packets to the protocol thread.
// Senders of ESP for SPIs we do not know get a rate-limited parameter
// problem; worker 0's engine also sweeps the inbound SAs once a second.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "dp/dp_ops.h"

struct open_crew;
struct ratelimit;
struct tmrow;
struct hip_tmdecl;

// "decrypt_engine": one row per worker.
struct decrypt_engine_row {
  uint32_t pid;
  uint32_t id;
  uint32_t rx_pkts;
  uint32_t runt_pkts;
  uint32_t drop_pkts;  // unknown SPIs and refused encapsulated ICMP errors
  uint32_t hip_proto_rx_pkts;
  uint32_t icmp_rx_pkts;
  uint32_t rx_err_pkts;
  uint32_t sadb_cache_hit;
  uint32_t sadb_cache_miss;
  uint32_t dropped_pkts;
  uint32_t decrypted_pkts;
  uint32_t relayed_pkts;
  uint32_t pad0;
  uint64_t last_complete_sweep;
  uint32_t entries_swept;
  uint32_t partial_sweeps;
  uint32_t backpressure;
  uint32_t rx_hist[16];  // batches of 0 .. 14, and 15 or more packets
};
static_assert(sizeof(decrypt_engine_row) == 144);
static_assert(offsetof(decrypt_engine_row, last_complete_sweep) == 56);

extern hip_tmdecl decrypt_engine_decl;

struct decrypt_engine {
  dp_alloc_op allocate;
  dp_release_op release;
  dp_ring_op to_policy;
  dp_ring_op to_protocol;
  dp_ring_op send_underlay;
  uint32_t worker_index;
  int worker_value;
  int64_t next_sweep;  // 0: this engine does not sweep
  uint32_t sweep_resume;
  tmrow* row_id;
  decrypt_engine_row* row;
  ratelimit* param_problem_limit;
  // SA-expired reports that parameter problems from peers may cause.
  ratelimit* peer_report_limit;
  open_crew* crew;  // null: this engine opens its packets alone
  int crew_member;
  pktbuf_ring free_pkts;
  pktbuf_ring underlay_pkts;
  pktbuf_ring policy_engine_pkts;
  pktbuf_ring protocol_engine_pkts;
};

decrypt_engine* init_decrypt_engine(dp_alloc_op allocate, dp_release_op release, dp_ring_op to_policy,
                                    dp_ring_op to_protocol, dp_ring_op send_underlay, int worker_index,
                                    int worker_value);
int decrypt_engine_rx_pkts(decrypt_engine* engine, const dp_context* context, pktbuf_ring* ring);
// Batches of the engine's packets are opened with the crew's help from now
// on (open_crew.h); the engine is the crew's member `member`.
void decrypt_engine_join_crew(decrypt_engine* engine, open_crew* crew, int member);
// Offers again what a full neighbour left on the output rings.
void decrypt_engine_hand_on(decrypt_engine* engine, const dp_context* context);
// 1 when the sweep ran short of free buffers for a keep-alive.
int decrypt_engine_tick(decrypt_engine* engine, const dp_context* context);
void decrypt_engine_externalize(const decrypt_engine* engine, FILE* file);
void shutdown_decrypt_engine(decrypt_engine* engine, const dp_context* context);

// A UDP-encapsulated ICMP error (first word 0xFFFFFFFF) that is a parameter
// problem of the sender's family: true with the offending SPI (network
// order). Anything else is logged and refused.
bool check_udp_icmp_parameter_problem(const pkt_buf* pkt, uint32_t* spi);

// Turns an ESP packet for an unknown SPI into the parameter problem that
// goes back to its sender, in place. False when the packet cannot carry it.
bool make_udp_icmp_parameter_problem(pkt_buf* pkt);
