// The encryption engine: frames for peers to ESP in UDP for the underlay,
// and engine messages to the protocol thread. It learns each peer's
// next-hop MAC, answers frames too big for a tunnel, clamps the TCP MSS of
// SYNs to the tunnel, and worker 0's engine sweeps the outbound SAs once a
// second (expiry, idle reports, ICMPv6 keep-alives).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "dp/dp_ops.h"

struct ratelimit;
struct tmrow;
struct hip_tmdecl;

// "encrypt_engine": one row per worker.
struct encrypt_engine_row {
  uint32_t pid;
  uint32_t id;
  uint32_t rx_pkts;
  uint32_t drop_pkts;
  uint32_t pmtu_pkts;
  uint32_t tcp_mss_clamped_pkts;
  uint32_t sadb_cache_hit;
  uint32_t sadb_cache_miss;
  uint64_t last_complete_sweep;
  uint32_t entries_swept;
  uint32_t partial_sweeps;
  uint32_t backpressure;
  uint32_t rx_hist[16];  // batches of 0 .. 14, and 15 or more frames
};
static_assert(sizeof(encrypt_engine_row) == 120);
static_assert(offsetof(encrypt_engine_row, last_complete_sweep) == 32);
static_assert(offsetof(encrypt_engine_row, entries_swept) == 40);

extern hip_tmdecl encrypt_engine_decl;

struct encrypt_engine {
  dp_alloc_op allocate;
  dp_release_op release;
  dp_ring_op send_underlay;
  dp_ring_op to_protocol;
  dp_ring_op to_policy;
  uint32_t worker_index;
  int64_t next_sweep;  // 0: this engine does not sweep
  uint32_t sweep_resume;
  tmrow* row_id;
  encrypt_engine_row* row;
  ratelimit* too_big_limit;
  pktbuf_ring free_pkts;
  pktbuf_ring underlay_tx_pkts;
  pktbuf_ring policy_engine_pkts;
  pktbuf_ring protocol_engine_pkts;
};

encrypt_engine* init_encrypt_engine(dp_alloc_op allocate, dp_release_op release, dp_copy_op copy,
                                    dp_ring_op send_underlay, dp_ring_op to_protocol, dp_ring_op to_policy,
                                    int worker_index, int worker_value);
int encrypt_engine_rx_pkts(encrypt_engine* engine, const dp_context* context, pktbuf_ring* ring);
// Offers again what a full neighbour left on the output rings.
void encrypt_engine_hand_on(encrypt_engine* engine, const dp_context* context);
// 1 when the sweep ran short of free buffers for a keep-alive.
int encrypt_engine_tick(encrypt_engine* engine, const dp_context* context);
void encrypt_engine_externalize(const encrypt_engine* engine, FILE* file);
void shutdown_encrypt_engine(encrypt_engine* engine, const dp_context* context);

// What the MSS clamp did to a frame.
enum tcp_mss_clamp_result : int {
  TCP_MSS_UNCHANGED = 0,  // no SYN, MSS within the limit, or options it cannot read
  TCP_MSS_LOWERED = 1,
  TCP_MSS_INSERTED = 2,  // the frame grew by 4 bytes into its headroom
  TCP_MSS_NO_ROOM = 3,   // a SYN without MSS option it could not extend
};
// Clamps the MSS of a TCP SYN so that segments fit a tunnel of `mtu`.
tcp_mss_clamp_result tcp_mss_clamp(pkt_buf* pkt, uint16_t mtu);
