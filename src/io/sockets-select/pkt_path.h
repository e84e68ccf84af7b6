// A worker's packet path: the fixed chain of stages its packets run
// through, with rings of 64 between them. Inbound: underlay receive,
// decryption, policy, TAP writer; outbound: overlay receive, policy,
// encryption, underlay writer. It also sends the HIP packets the protocol
// thread hands it, passes engine packets to the protocol thread and runs
// the engines' periodic work.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <cstdio>

#include "dp/dp_ops.h"
#include "engine_msg.h"
#include "pktbuf.h"
#include "pktbuf_ring.h"
#include "usermode/hip_lsi.h"

struct pkt_queue;
struct tmrow;
struct hip_tmdecl;
struct decrypt_engine;
struct encrypt_engine;
struct policy_engine;
class l3_domain;

// Fills the LSI globals (usermode/hip_lsi.h) from the preferred local
// identity (waits for it).
void init_lsi_globals();
// An L3 domain answering for the LSI (/8) and the HIT (/28) with the TAP
// MAC; null, logged, when it cannot be made.
l3_domain* setup_lsi_l3_domain();

// Writes an engine message into a buffer: flags, offset 64, no addresses.
// `reason` < 0 leaves the reason byte out. HITs may be null (zero).
void build_engine_msg(pkt_buf* pkt, uint32_t type, uint32_t spi, const in6_addr* local_hit,
                      const in6_addr* peer_hit, int reason);

// "pkt_path": one row per worker.
struct pkt_path_row {
  uint32_t pid;
  uint32_t id;
  uint32_t underlay_rx_pkts;
  uint32_t overlay_rx_pkts;
  uint32_t hip_proto_tx_pkts;
  uint32_t hip_proto_enqueue_failures;
  uint32_t underlay_rx_hist[16];  // batches of 0 .. 14, and 15 or more
  uint32_t overlay_rx_hist[16];
};
static_assert(sizeof(pkt_path_row) == 152);
extern hip_tmdecl pkt_path_decl;

struct pkt_path {
  thread_alloc_op allocate;
  thread_release_op release;
  thread_replicate_op replicate;
  thread_tx_op tx_underlay;
  thread_tx_op tx_overlay;
  uint32_t worker_index;
  decrypt_engine* decrypt;
  encrypt_engine* encrypt;
  policy_engine* policy;
  pkt_queue* protocol_queue;
  pkt_queue* hip_tx_queue;  // null: this path sends no HIP packets
  tmrow* row_id;
  pkt_path_row* row;
  pktbuf_ring free_pkts;
  pktbuf_ring underlay_rx_pkts;
  pktbuf_ring underlay_tx_pkts;
  pktbuf_ring overlay_rx_pkts;
  pktbuf_ring overlay_tx_pkts;
};

pkt_path* init_pkt_path(thread_alloc_op allocate, thread_release_op release, thread_replicate_op replicate,
                        thread_tx_op tx_underlay, thread_tx_op tx_overlay, int worker_index, int worker_value,
                        pkt_queue* protocol_queue, pkt_queue* hip_tx_queue);
void shutdown_pkt_path(pkt_path* path, void* thread);

int underlay_rx_pkts(pkt_path* path, void* thread, pktbuf_ring* ring);
int overlay_rx_pkts(pkt_path* path, void* thread, pktbuf_ring* ring);
// One buffer onto a ring of the path: 1, or 0 when that ring is full (the
// buffer stays with the caller).
int pkt_path_underlay_rx_pkt(pkt_path* path, pkt_buf* pkt);
int pkt_path_overlay_rx_pkt(pkt_path* path, pkt_buf* pkt);
int pkt_path_discard_pkt(pkt_path* path, pkt_buf* pkt);

// One round of work; 1 while work remains.
int pkt_path_process(pkt_path* path, void* thread);
// Periodic work; 1 when a sweep ran short of buffers for a keep-alive.
int pkt_path_tick(pkt_path* path, void* thread);
// A round, then the free ring back to the thread once all else is empty;
// 1 when all five rings are empty.
int flush_pkt_path(pkt_path* path, void* thread);
void pkt_path_externalize(const pkt_path* path, FILE* file);

// The adapters the engines call: each does nothing and returns 0 when the
// context names no thread.
int pkt_path_alloc(const dp_context* context, pktbuf_ring* ring, uint32_t n);
int pkt_path_release(const dp_context* context, pktbuf_ring* ring);
pkt_buf* pkt_path_replicate(const dp_context* context, const pkt_buf* pkt, uint32_t n);
int pkt_path_tx_underlay(const dp_context* context, pktbuf_ring* ring);
int pkt_path_tx_overlay(const dp_context* context, pktbuf_ring* ring);
int pkt_path_to_encrypt(const dp_context* context, pktbuf_ring* ring);
int pkt_path_to_policy(const dp_context* context, pktbuf_ring* ring);
// Into the protocol thread's queue, then a wake-up.
int pkt_path_to_protocol(const dp_context* context, pktbuf_ring* ring);
