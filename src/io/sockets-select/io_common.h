// Each data-plane thread's private pool of free packet buffers, and the
// worker operations built on it that the packet path calls: allocate,
// release and replicate. Buffers are taken from the pool before new ones
// are made, and go back into the pool of whichever thread finished with
// them; `free` only when that pool is full.
#pragma once

#include <cstdint>

#include "pktbuf.h"
#include "pktbuf_ring.h"

// The pool counters, laid out as in the threads' statistics rows.
struct dp_pool_counters {
  uint32_t pkts_allocated;   // buffers from malloc
  uint32_t pkts_released;    // buffers given back with free
  uint32_t pkts_replicated;  // copies made
  uint32_t alloc_failures;   // failed mallocs
};

// A thread's pool; `counters` points into its statistics row, or is null
// for a thread that counts nothing.
struct dp_pool {
  pktbuf_ring free_pkts;
  dp_pool_counters* counters;
};

// Adds free buffers to the ring: from the pool first, then new ones, until
// it holds n (0: 64). The number added.
uint32_t dp_pool_alloc(dp_pool* pool, pktbuf_ring* ring, uint32_t n);
// Empties the ring into the pool, freeing what does not fit; with the pool
// itself it frees the whole pool. The number taken from the ring.
uint32_t dp_pool_release(dp_pool* pool, pktbuf_ring* ring);
// One buffer back into the pool, or freed (and counted) when it is full.
void dp_pool_put(dp_pool* pool, pkt_buf* pkt);
// A copy of the packet in a buffer of the pool, topped up to n first; null
// when no buffer can be had.
pkt_buf* dp_pool_replicate(dp_pool* pool, const pkt_buf* pkt, uint32_t n);

// New buffers come from here (pkt_alloc); a test makes it fail.
using dp_pkt_allocator = pkt_buf* (*)();
void set_dp_pkt_allocator(dp_pkt_allocator allocator);

struct pkt_queue;
struct pkt_path;
struct singlemon;
struct tmrow;
struct hip_tmdecl;

// "worker": one row per worker thread.
struct worker_row {
  uint32_t pid;
  uint32_t id;
  uint32_t rx_pkts;           // packets taken from the input queue
  uint32_t ticks;             // 50 ms ticks run
  uint32_t enqueue_failures;  // packets that found a writer or websocket queue full or missing
  dp_pool_counters pool;
  uint32_t rx_hist[16];  // dequeues that returned 0 .. 14, and 15 or more packets
};
static_assert(sizeof(worker_row) == 100);
extern hip_tmdecl worker_decl;

// The most writers a worker spreads over: one bit each in its wake-up mask.
enum : uint32_t { WORKER_MAX_WRITERS = 64 };

// A worker thread: takes packets from its input queue, runs them through
// its packet path and hands the results to the writers' queues, or to the
// websocket transport for peers reached through a relay.
struct worker_rec {
  uint32_t id;
  dp_pool pool;
  pkt_queue* input;
  singlemon* monitor;
  tmrow* row_id;
  worker_row* row;
  pkt_path* path;
  pktbuf_ring underlay_rx;  // datagrams for the decryption side
  pktbuf_ring overlay_rx;   // cleartext frames for the policy and encryption side
  pkt_queue* ws_tx;         // the websocket transport's queue, once started
  bool ws_tried;            // the transport was asked for once already
  uint32_t writer_count;
  uint64_t notify_mask;  // bit i: writer queue i has packets since its last wake-up
  pkt_queue** writers;
};

// Null when the path cannot be made, the input queue or a writer queue is
// missing, or there are more than WORKER_MAX_WRITERS writers.
worker_rec* init_worker(uint32_t id, singlemon* monitor, pkt_queue* protocol_queue, pkt_queue* input_queue,
                        uint32_t writer_count, pkt_queue* const* writer_queues, uint32_t worker_count);
// The thread's entry: runs while the run state is running, then flushes and
// frees everything, the record included. Returns 0.
int worker_thread(worker_rec* worker);
// The path's transmit operations: the number of packets queued. A full
// queue drops that packet and leaves the rest in the ring.
int worker_tx_underlay_pkts(void* worker, pktbuf_ring* ring);
int worker_tx_overlay_pkts(void* worker, pktbuf_ring* ring);

// Both thread layouts send to a peer reached through a relay (a HIT as the
// destination) over the websocket relay transport. Its queue, started on
// the first such packet with `replies` as the queue its packets come back
// on; started once only, so after a failed start it stays null for good.
// Nothing is started without a reply queue.
pkt_queue* relay_transport(pkt_queue** transport, bool* tried, pkt_queue* replies);
// Warns of a packet for the underlay without an IPv4 or IPv6 destination,
// with the SPI from its first bytes, as `function` in `file`; the caller
// drops it.
void warn_no_destination(const char* file, const char* function, const pkt_buf* pkt);

// Queue selection over n queues; with n of 1 or less always 0. A flow (one
// destination MAC, one SPI) always lands on the same queue.
uint32_t queue_range(uint32_t x, uint32_t n);
// Over the destination MAC of an Ethernet frame; broadcast gives 0.
uint32_t frame_hash(const uint8_t* mac);
uint32_t queue_by_frame(const pkt_buf* pkt, uint32_t n);
// Over the first 32-bit word (SPI, or zero for HIP control packets).
uint32_t queue_by_datagram(const pkt_buf* pkt, uint32_t n);
// Over an Ethernet frame's flow: IPv4 or IPv6 (behind at most one VLAN
// tag) by its addresses and protocol, and a TCP, UDP or SCTP one also by
// its ports (a fragment by its addresses alone); any other frame by its
// destination MAC. Both directions of a flow land on one queue.
uint32_t queue_by_flow(const pkt_buf* pkt, uint32_t n);
// The 32-bit hash queue_by_flow spreads.
uint32_t flow_hash(const pkt_buf* pkt);

struct io_chan;
struct io_worker_row;
struct tap_handover;
struct open_crew;

// An I/O worker: receives from the channels of its own I/O queue, runs its
// own packet path and sends on the same channels.
struct io_worker_rec {
  uint32_t id;
  dp_pool pool;
  int chan_count;
  io_chan* chans;         // its own copies, each with an "io_channel" row
  pktbuf_ring* tx_rings;  // tx_rings[i] belongs to chans[i]
  pkt_path* path;
  tmrow* row_id;
  io_worker_row* row;
  uint64_t dump_handled;  // the last state-dump request written out
  singlemon* monitor;
  pkt_queue* hip_queue;  // the protocol thread's packets to send; I/O worker 0 only
  pkt_queue* ws_rx;      // what the websocket transport received, once made
  pkt_queue* ws_tx;      // the transport's queue, once started
  bool ws_tried;         // the transport was asked for once already
  pktbuf_ring underlay_rx;
  pktbuf_ring overlay_rx;
  uint8_t* tap_was_ready;  // tap_was_ready[i]: chans[i] was ready in the last wait
  // With several I/O workers: the TAP-bound frames this worker opens are
  // written by other workers, each flow by one (set before the thread
  // starts; null: each writes its own).
  tap_handover* handover;
  pktbuf_ring handover_in;  // frames handed to this worker, not yet on a transmit ring
  open_crew* crew;          // null: it opens its ESP packets alone
  long crew_helped_at;      // when it last ran another member's job (us)
};

// Worker operations; the first argument is the thread's record.
int worker_alloc_pkts(void* worker, pktbuf_ring* ring, uint32_t n);
int worker_release_pkts(void* worker, pktbuf_ring* ring);
pkt_buf* worker_replicate_pkt(void* worker, const pkt_buf* pkt, uint32_t n);
int io_worker_alloc_pkts(void* io_worker, pktbuf_ring* ring, uint32_t n);
int io_worker_release_pkts(void* io_worker, pktbuf_ring* ring);
pkt_buf* io_worker_replicate_pkt(void* io_worker, const pkt_buf* pkt, uint32_t n);
