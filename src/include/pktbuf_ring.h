// A thread's ring of 64 packet buffer pointers: no lock, one owner.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "pktbuf.h"

enum : uint32_t { PKTBUF_RING_SIZE = 64, PKTBUF_RING_MASK = PKTBUF_RING_SIZE - 1 };

struct pktbuf_ring {
  uint32_t head;
  uint32_t count;
  pkt_buf* pkts[PKTBUF_RING_SIZE];
};

#define PKTBUF_RING_LEN(ring) ((ring)->count)
#define PKTBUF_RING_ROOM(ring) (PKTBUF_RING_SIZE - (ring)->count)

// Stores the buffer after the last packet; a full ring takes nothing (the
// caller tests PKTBUF_RING_ROOM first).
inline void pktbuf_ring_put(pktbuf_ring* ring, pkt_buf* pkt) {
  PKTBUF_ASSERT("../src/include/pktbuf_ring", pkt != NULL);
  if (ring->count >= PKTBUF_RING_SIZE) return;
  const uint32_t i = (ring->head + ring->count) & PKTBUF_RING_MASK;
  PKTBUF_ASSERT("../src/include/pktbuf_ring", ring->pkts[i] == NULL);
  ring->pkts[i] = pkt;
  ring->count++;
}

// Takes the packet at the head; the caller tests PKTBUF_RING_LEN first.
inline pkt_buf* pktbuf_ring_get(pktbuf_ring* ring) {
  pkt_buf* pkt = ring->pkts[ring->head & PKTBUF_RING_MASK];
  PKTBUF_ASSERT("../src/include/pktbuf_ring", pkt != NULL);
  ring->pkts[ring->head & PKTBUF_RING_MASK] = nullptr;
  ring->head = (ring->head + 1) & PKTBUF_RING_MASK;
  ring->count--;
  return pkt;
}

// Moves up to n packets (0: as many as fit), in order, from the head of
// src to the tail of dst; returns how many moved.
inline uint32_t pktbuf_ring_move(pktbuf_ring* src, pktbuf_ring* dst, uint32_t n) {
  PKTBUF_ASSERT("../src/include/pktbuf_ring", src != dst);
  uint32_t moved = PKTBUF_RING_LEN(src);
  if (moved > PKTBUF_RING_ROOM(dst)) moved = PKTBUF_RING_ROOM(dst);
  if (n != 0 && moved > n) moved = n;
  for (uint32_t k = 0; k < moved; ++k) pktbuf_ring_put(dst, pktbuf_ring_get(src));
  return moved;
}

// Frees every buffer left in the ring (nobody took them back); the number freed.
inline uint32_t pktbuf_ring_free_all(pktbuf_ring* ring) {
  uint32_t freed = 0;
  for (; ring->count > 0; ++freed) std::free(pktbuf_ring_get(ring));
  return freed;
}

// For a ring held by a class: it must be empty when its owner goes.
inline void pktbuf_ring_assert_empty(const pktbuf_ring* ring) {
  const uint32_t len = ring->count;
  PKTBUF_ASSERT("../src/include/pktbuf_ring", len == 0);
  for (uint32_t i = 0; i < PKTBUF_RING_SIZE; ++i) {
    const pkt_buf* const* pkts = ring->pkts;
    PKTBUF_ASSERT("../src/include/pktbuf_ring", pkts[i] == nullptr);
  }
}
