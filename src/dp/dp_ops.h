// What the data-plane engines are handed: the two words of context that
// every call carries (the packet path and its owning thread), and the
// operations through which they reach the thread and their neighbours.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "pktbuf.h"
#include "pktbuf_ring.h"

struct pkt_path;

struct dp_context {
  pkt_path* path;
  void* thread;  // null: the operations do nothing
};

// Top a ring up to n free buffers (0: 64); the number added.
using dp_alloc_op = int (*)(const dp_context* context, pktbuf_ring* ring, uint32_t n);
// Give a ring's buffers back; the number taken.
using dp_release_op = int (*)(const dp_context* context, pktbuf_ring* ring);
// A copy of a frame in a fresh buffer, n copies still expected; or null.
using dp_copy_op = pkt_buf* (*)(const dp_context* context, const pkt_buf* pkt, uint32_t n);
// Hand a ring on (to a writer, an engine or the protocol thread).
using dp_ring_op = int (*)(const dp_context* context, pktbuf_ring* ring);

// The owning thread's own operations; the first argument is its record.
using thread_alloc_op = int (*)(void* thread, pktbuf_ring* ring, uint32_t n);
using thread_release_op = int (*)(void* thread, pktbuf_ring* ring);
using thread_replicate_op = pkt_buf* (*)(void* thread, const pkt_buf* pkt, uint32_t n);
using thread_tx_op = int (*)(void* thread, pktbuf_ring* ring);

// A packet an engine is done with goes to its free ring, handed back first
// when full; without room even then it is freed.
inline void dp_discard(const dp_context* context, dp_release_op release, pktbuf_ring* free_pkts,
                       pkt_buf* pkt) {
  if (PKTBUF_RING_ROOM(free_pkts) == 0 && release) release(context, free_pkts);
  if (PKTBUF_RING_ROOM(free_pkts) > 0)
    pktbuf_ring_put(free_pkts, pkt);
  else
    std::free(pkt);
}
