// The per-thread buffer pools: reuse before malloc, free only when the pool
// is full, copies topped up from the pool, and their counters.
#include "io/sockets-select/io_common.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// A pool with counters; whatever is left is freed at the end.
struct PoolFixture : ::testing::Test {
  dp_pool_counters counters{};
  worker_rec worker{};
  pktbuf_ring ring{};

  void SetUp() override { worker.pool.counters = &counters; }
  // The order matters: the first release moves buffers from the ring into the pool while it has
  // room, and the second, given the pool's own ring, frees them. The other way round would leave
  // buffers in the pool. The allocator is set outside the fixture, so it would carry over to the
  // next test if not cleared.
  void TearDown() override {
    set_dp_pkt_allocator(nullptr);
    dp_pool_release(&worker.pool, &ring);
    dp_pool_release(&worker.pool, &worker.pool.free_pkts);
  }
  // n fresh buffers straight into the pool, not counted.
  void fillPool(uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) pktbuf_ring_put(&worker.pool.free_pkts, pkt_alloc());
  }
  void fillRing(uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) pktbuf_ring_put(&ring, pkt_alloc());
  }
};

pkt_buf* failingAllocator() {
  return nullptr;
}

// The first three fields set up the call, the rest are its results. In each row ringAfter is ring
// + added, and poolAfter is pool - (added - allocated), since what was not malloced came from the
// pool.
struct AllocCase {
  uint32_t pool;
  uint32_t ring;
  uint32_t n;
  uint32_t added;
  uint32_t allocated;
  uint32_t ringAfter;
  uint32_t poolAfter;
};

class PoolAlloc : public PoolFixture, public ::testing::WithParamInterface<AllocCase> {};

TEST_P(PoolAlloc, TakesThePoolFirstThenMallocs) {
  const AllocCase& c = GetParam();
  fillPool(c.pool);
  fillRing(c.ring);
  EXPECT_EQ(worker_alloc_pkts(&worker, &ring, c.n), static_cast<int>(c.added));
  EXPECT_EQ(counters.pkts_allocated, c.allocated);
  EXPECT_EQ(PKTBUF_RING_LEN(&ring), c.ringAfter);
  EXPECT_EQ(PKTBUF_RING_LEN(&worker.pool.free_pkts), c.poolAfter);
}

// In the last row 0 asks for 64, but the ring has room for only 64 - 60 = 4; the pool covers those
// without a malloc and keeps 40 - 4 = 36.
INSTANTIATE_TEST_SUITE_P(Cases, PoolAlloc,
                         ::testing::Values(
                             // 0 means 64.
                             AllocCase{0, 0, 0, 64, 64, 64, 0}, AllocCase{4, 0, 10, 10, 6, 10, 0},
                             AllocCase{20, 0, 10, 10, 0, 10, 10},
                             // Up to n from the pool, whatever the ring held.
                             AllocCase{20, 5, 10, 10, 0, 15, 10},
                             // A full ring takes nothing.
                             AllocCase{10, 64, 8, 0, 0, 64, 10},
                             // Not past the ring's room.
                             AllocCase{40, 60, 0, 4, 0, 64, 36}));

TEST_F(PoolFixture, PoolBuffersComeAsTheyAreNewOnesReset) {
  pkt_buf* used = pkt_alloc();
  used->flags = PKT_FLAG_DECRYPTED;
  used->offset = 10;
  used->len = 99;
  pktbuf_ring_put(&worker.pool.free_pkts, used);
  ASSERT_EQ(worker_alloc_pkts(&worker, &ring, 2), 2);
  pkt_buf* first = pktbuf_ring_get(&ring);
  pkt_buf* second = pktbuf_ring_get(&ring);
  EXPECT_EQ(first, used);
  // The old length survives, so whoever takes a pooled buffer must set its fields before relying
  // on them.
  EXPECT_EQ(first->len, 99);
  EXPECT_EQ(second->offset, PKTBUF_DEFAULT_HEADROOM);
  EXPECT_EQ(second->len, 0);
  EXPECT_EQ(second->flags, 0u);
  pktbuf_ring_put(&ring, first);
  pktbuf_ring_put(&ring, second);
}

TEST_F(PoolFixture, ReleaseFillsThePoolAndFreesTheRest) {
  fillPool(60);
  fillRing(10);
  std::vector<pkt_buf*> order;
  // Noted before the release, which empties the ring. The mask wraps the index past the end of the
  // array.
  for (uint32_t i = 0; i < 4; ++i) order.push_back(ring.pkts[(ring.head + i) & PKTBUF_RING_MASK]);
  // The pool has room for 64 - 60 = 4, so the other 6 are freed; the return value counts both.
  EXPECT_EQ(worker_release_pkts(&worker, &ring), 10);
  EXPECT_EQ(PKTBUF_RING_LEN(&ring), 0u);
  EXPECT_EQ(PKTBUF_RING_LEN(&worker.pool.free_pkts), 64u);
  EXPECT_EQ(counters.pkts_released, 6u);
  // The first four, in order, behind what the pool held.
  for (uint32_t i = 0; i < 4; ++i)
    EXPECT_EQ(worker.pool.free_pkts.pkts[(worker.pool.free_pkts.head + 60 + i) & PKTBUF_RING_MASK], order[i]);
}

TEST_F(PoolFixture, ReleaseOfThePoolItselfEmptiesIt) {
  fillPool(64);
  // When the source is the pool's own ring, the buffers are freed and counted instead of being put
  // back.
  EXPECT_EQ(io_worker_release_pkts(&worker, &worker.pool.free_pkts), 64);
  EXPECT_EQ(PKTBUF_RING_LEN(&worker.pool.free_pkts), 0u);
  EXPECT_EQ(counters.pkts_released, 64u);
}

TEST_F(PoolFixture, PutKeepsOneBufferOrFreesOnlyIt) {
  struct Case {
    uint32_t held;
    uint32_t after;
    uint32_t released;
  };
  const Case cases[] = {{0, 1, 0}, {63, 64, 0}, {64, 64, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.held);
    dp_pool_release(&worker.pool, &worker.pool.free_pkts);
    // Emptying the pool counts the buffers of the case before, so the counters are cleared after
    // it, not before.
    counters = {};
    fillPool(c.held);
    pkt_buf* pkt = pkt_alloc();
    dp_pool_put(&worker.pool, pkt);
    EXPECT_EQ(PKTBUF_RING_LEN(&worker.pool.free_pkts), c.after);
    EXPECT_EQ(counters.pkts_released, c.released);
    // Only a kept buffer can be looked up, as in the third case it has been freed. The newest one
    // sits at the tail, head + length - 1.
    if (c.released == 0) {
      const pktbuf_ring& f = worker.pool.free_pkts;
      EXPECT_EQ(f.pkts[(f.head + c.after - 1) & PKTBUF_RING_MASK], pkt);
    }
  }
}

TEST_F(PoolFixture, ReplicateTopsThePoolUpAndCopies) {
  pkt_buf* original = pkt_alloc();
  original->len = 5;
  std::memcpy(pkt_data(original, 0), "hello", 5);
  original->in.port_group_id = 3;
  // The pool starts empty and is topped up to 3 by malloc; one buffer becomes the copy and 2 stay.
  pkt_buf* copy = worker_replicate_pkt(&worker, original, 3);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, original);
  EXPECT_EQ(copy->len, 5);
  EXPECT_EQ(copy->in.port_group_id, 3);
  EXPECT_EQ(std::memcmp(pkt_data(copy, 0), "hello", 5), 0);
  EXPECT_EQ(counters.pkts_allocated, 3u);
  EXPECT_EQ(counters.pkts_replicated, 1u);
  EXPECT_EQ(PKTBUF_RING_LEN(&worker.pool.free_pkts), 2u);
  // Neither buffer is in the pool or the ring, so TearDown would not free them.
  std::free(copy);
  std::free(original);
}

TEST_F(PoolFixture, FailedMallocIsCountedAndEndsTheRefill) {
  set_dp_pkt_allocator(failingAllocator);
  pkt_buf* original = pkt_alloc();
  original->len = 1;
  EXPECT_EQ(worker_replicate_pkt(&worker, original, 1), nullptr);
  EXPECT_EQ(counters.alloc_failures, 1u);
  EXPECT_EQ(counters.pkts_replicated, 0u);
  // Alloc stops at the first failure and keeps what the pool gave.
  fillPool(3);
  // Three come from the pool, then the first failed malloc ends the call, so the failure count
  // rises by one to 2, not by the seven still wanted.
  EXPECT_EQ(worker_alloc_pkts(&worker, &ring, 10), 3);
  EXPECT_EQ(counters.alloc_failures, 2u);
  std::free(original);
}

TEST(PoolWithoutRow, CountsNothingAndStillWorks) {
  // The counters pointer stays null here, so every counting step on these paths has to allow for
  // that.
  io_worker_rec rec{};
  pktbuf_ring ring{};
  EXPECT_EQ(io_worker_alloc_pkts(&rec, &ring, 5), 5);
  EXPECT_EQ(io_worker_release_pkts(&rec, &ring), 5);
  EXPECT_EQ(PKTBUF_RING_LEN(&rec.pool.free_pkts), 5u);
  // There is no fixture to clean up here; this release frees the five buffers the pool kept.
  EXPECT_EQ(io_worker_release_pkts(&rec, &rec.pool.free_pkts), 5);
}

}  // namespace
