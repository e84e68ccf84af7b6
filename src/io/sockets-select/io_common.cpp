#include "io/sockets-select/io_common.h"

#include <cstdlib>

#include "vantor-common/qvl-basic/tmstat/tmformat.h"

namespace {

dp_pkt_allocator g_allocator = pkt_alloc;

// Statistics rows are read in place by other threads.
void count(dp_pool* pool, uint32_t dp_pool_counters::*field, uint32_t n = 1) {
  if (pool->counters == nullptr) return;
  uint32_t* p = &(pool->counters->*field);
  tm_store(p, tm_load(p) + n);
}

}  // namespace

void set_dp_pkt_allocator(dp_pkt_allocator allocator) {
  g_allocator = allocator != nullptr ? allocator : pkt_alloc;
}

uint32_t dp_pool_alloc(dp_pool* pool, pktbuf_ring* ring, uint32_t n) {
  if (n == 0 || n > PKTBUF_RING_SIZE) n = PKTBUF_RING_SIZE;
  uint32_t added = 0;
  if (ring != &pool->free_pkts && PKTBUF_RING_LEN(&pool->free_pkts) > 0)
    added = pktbuf_ring_move(&pool->free_pkts, ring, n);
  while (PKTBUF_RING_LEN(ring) < n && PKTBUF_RING_ROOM(ring) > 0) {
    pkt_buf* pkt = g_allocator();
    if (pkt == nullptr) {
      count(pool, &dp_pool_counters::alloc_failures);
      break;
    }
    pkt_reset(pkt);
    pktbuf_ring_put(ring, pkt);
    count(pool, &dp_pool_counters::pkts_allocated);
    added++;
  }
  return added;
}

uint32_t dp_pool_release(dp_pool* pool, pktbuf_ring* ring) {
  uint32_t taken = 0;
  if (ring != &pool->free_pkts) taken = pktbuf_ring_move(ring, &pool->free_pkts, 0);
  const uint32_t freed = pktbuf_ring_free_all(ring);
  if (freed != 0) count(pool, &dp_pool_counters::pkts_released, freed);
  return taken + freed;
}

pkt_buf* dp_pool_replicate(dp_pool* pool, const pkt_buf* pkt, uint32_t n) {
  if (PKTBUF_RING_LEN(&pool->free_pkts) < n) dp_pool_alloc(pool, &pool->free_pkts, n);
  if (PKTBUF_RING_LEN(&pool->free_pkts) == 0) return nullptr;
  pkt_buf* copy = pktbuf_ring_get(&pool->free_pkts);
  pkt_copy(pkt, copy);
  count(pool, &dp_pool_counters::pkts_replicated);
  return copy;
}

int worker_alloc_pkts(void* worker, pktbuf_ring* ring, uint32_t n) {
  return static_cast<int>(dp_pool_alloc(&static_cast<worker_rec*>(worker)->pool, ring, n));
}
int worker_release_pkts(void* worker, pktbuf_ring* ring) {
  return static_cast<int>(dp_pool_release(&static_cast<worker_rec*>(worker)->pool, ring));
}
pkt_buf* worker_replicate_pkt(void* worker, const pkt_buf* pkt, uint32_t n) {
  return dp_pool_replicate(&static_cast<worker_rec*>(worker)->pool, pkt, n);
}
int io_worker_alloc_pkts(void* io_worker, pktbuf_ring* ring, uint32_t n) {
  return static_cast<int>(dp_pool_alloc(&static_cast<io_worker_rec*>(io_worker)->pool, ring, n));
}
int io_worker_release_pkts(void* io_worker, pktbuf_ring* ring) {
  return static_cast<int>(dp_pool_release(&static_cast<io_worker_rec*>(io_worker)->pool, ring));
}
pkt_buf* io_worker_replicate_pkt(void* io_worker, const pkt_buf* pkt, uint32_t n) {
  return dp_pool_replicate(&static_cast<io_worker_rec*>(io_worker)->pool, pkt, n);
}
