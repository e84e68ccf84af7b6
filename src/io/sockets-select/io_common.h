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
// A copy of the packet in a buffer of the pool, topped up to n first; null
// when no buffer can be had.
pkt_buf* dp_pool_replicate(dp_pool* pool, const pkt_buf* pkt, uint32_t n);

// New buffers come from here (pkt_alloc); a test makes it fail.
using dp_pkt_allocator = pkt_buf* (*)();
void set_dp_pkt_allocator(dp_pkt_allocator allocator);

// The worker thread's record, as far as its pool and packet path go.
struct worker_rec {
  uint32_t id;
  dp_pool pool;
};

// The I/O worker's record, likewise.
struct io_worker_rec {
  uint32_t id;
  dp_pool pool;
};

// Worker operations; the first argument is the thread's record.
int worker_alloc_pkts(void* worker, pktbuf_ring* ring, uint32_t n);
int worker_release_pkts(void* worker, pktbuf_ring* ring);
pkt_buf* worker_replicate_pkt(void* worker, const pkt_buf* pkt, uint32_t n);
int io_worker_alloc_pkts(void* io_worker, pktbuf_ring* ring, uint32_t n);
int io_worker_release_pkts(void* io_worker, pktbuf_ring* ring);
pkt_buf* io_worker_replicate_pkt(void* io_worker, const pkt_buf* pkt, uint32_t n);
