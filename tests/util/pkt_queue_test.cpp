// The inter-thread packet queue: capacity, batches, claim order, wrap,
// eventfd wake-ups, and many producers against one consumer.
#include "util/pkt_queue.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "vantor-common/qvl-basic/log/LogCapture.h"
#include "vantor-common/qvl-basic/log/LogCount.h"

namespace {

// Queue entries are only pointers: tests use tagged fake ones.
pkt_buf* fake(uintptr_t n) {
  return reinterpret_cast<pkt_buf*>((n + 1) << 4);
}
uintptr_t id(const pkt_buf* p) {
  return (reinterpret_cast<uintptr_t>(p) >> 4) - 1;
}

struct QueueDeleter {
  void operator()(pkt_queue* q) const { release_pkt_queue(q); }
};
using QueuePtr = std::unique_ptr<pkt_queue, QueueDeleter>;

QueuePtr makeQueue(bool notify = true) {
  return QueuePtr(alloc_pkt_queue("test", 3, notify));
}

TEST(PktQueue, AllocationNamesTheQueue) {
  QueuePtr q = makeQueue();
  ASSERT_TRUE(q);
  EXPECT_STREQ(q->name, "test3");
  EXPECT_GE(pkt_queue_get_wait_fd(q.get()), 0);
  QueuePtr neg(alloc_pkt_queue("worker", -1, false));
  EXPECT_STREQ(neg->name, "worker-1");
  EXPECT_EQ(pkt_queue_get_wait_fd(neg.get()), -1);
  // The slot array and the two index pairs sit on cache lines of their own.
  EXPECT_EQ(offsetof(pkt_queue, read) % 64, 0u);
  EXPECT_EQ(offsetof(pkt_queue, slots) % 64, 0u);
  EXPECT_NE(offsetof(pkt_queue, read) / 64, offsetof(pkt_queue, claim) / 64);
}

TEST(PktQueue, HoldsTwoHundredFiftyFive) {
  QueuePtr q = makeQueue();
  std::vector<pkt_buf*> in(300);
  for (size_t i = 0; i < in.size(); ++i) in[i] = fake(i);
  EXPECT_EQ(pkt_queue_enqueue_batch(q.get(), in.data(), 250), 250u);
  // Room 5: a batch of 10 queues 5; a full queue takes nothing.
  EXPECT_EQ(pkt_queue_enqueue_batch(q.get(), in.data() + 250, 10), 5u);
  EXPECT_EQ(pkt_queue_enqueue_batch(q.get(), in.data() + 255, 1), 0u);
  std::vector<pkt_buf*> out(300);
  EXPECT_EQ(pkt_queue_dequeue_batch(q.get(), out.data(), 300), 255u);
  for (size_t i = 0; i < 255; ++i) ASSERT_EQ(out[i], in[i]);
  EXPECT_EQ(pkt_queue_dequeue_batch(q.get(), out.data(), 300), 0u);
}

TEST(PktQueue, BatchesWrapAroundTheSlots) {
  QueuePtr q = makeQueue();
  std::vector<pkt_buf*> out(64);
  uintptr_t next = 0, expect = 0;
  // Many rounds of uneven batches carry the indices past 256 several times.
  for (int round = 0; round < 40; ++round) {
    std::vector<pkt_buf*> batch;
    for (int k = 0; k < 37; ++k) batch.push_back(fake(next++));
    ASSERT_EQ(pkt_queue_enqueue_batch(q.get(), batch.data(), 37), 37u);
    uint32_t got = pkt_queue_dequeue_batch(q.get(), out.data(), 20);
    got += pkt_queue_dequeue_batch(q.get(), out.data() + got, 64 - got);
    ASSERT_EQ(got, 37u);
    for (uint32_t k = 0; k < got; ++k) ASSERT_EQ(id(out[k]), expect++);
  }
  EXPECT_EQ(q->claim.load(), 40u * 37u);
}

TEST(PktQueue, LaterClaimsPublishAfterEarlierOnes) {
  QueuePtr q = makeQueue();
  pkt_buf* first[3] = {fake(0), fake(1), fake(2)};
  pkt_buf* second[2] = {fake(3), fake(4)};
  uint32_t a, b;
  ASSERT_EQ(pkt_queue_claim(q.get(), 3, &a), 3u);
  ASSERT_EQ(pkt_queue_claim(q.get(), 2, &b), 2u);
  EXPECT_EQ(b, a + 3);
  pkt_queue_fill(q.get(), b, second, 2);
  std::atomic<bool> published{false};
  std::thread later([&] {
    pkt_queue_publish(q.get(), b, 2);
    published = true;
  });
  // The later claim waits for the earlier one; meanwhile the consumer sees
  // nothing, not the second batch before the first.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(published.load());
  pkt_buf* out[8];
  EXPECT_EQ(pkt_queue_dequeue_batch(q.get(), out, 8), 0u);
  pkt_queue_fill(q.get(), a, first, 3);
  pkt_queue_publish(q.get(), a, 3);
  later.join();
  ASSERT_EQ(pkt_queue_dequeue_batch(q.get(), out, 8), 5u);
  for (uintptr_t i = 0; i < 5; ++i) EXPECT_EQ(id(out[i]), i);
}

TEST(PktQueue, RingEnqueueTakesBothEndsOfTheRing) {
  QueuePtr q = makeQueue();
  pktbuf_ring ring{};
  ring.head = 62;
  for (uintptr_t i = 0; i < 5; ++i) pktbuf_ring_put(&ring, fake(i));
  EXPECT_TRUE(pkt_queue_enqueue_ring(q.get(), &ring));
  EXPECT_EQ(PKTBUF_RING_LEN(&ring), 0u);
  EXPECT_EQ(ring.head, 3u);
  for (auto* p : ring.pkts) EXPECT_EQ(p, nullptr);
  pkt_buf* out[8];
  ASSERT_EQ(pkt_queue_dequeue_batch(q.get(), out, 8), 5u);
  for (uintptr_t i = 0; i < 5; ++i) EXPECT_EQ(id(out[i]), i);
}

TEST(PktQueue, RingEnqueueIntoAFullQueueMovesNothing) {
  QueuePtr q = makeQueue();
  std::vector<pkt_buf*> fill(255, fake(99));
  ASSERT_EQ(pkt_queue_enqueue_batch(q.get(), fill.data(), 255), 255u);
  pktbuf_ring ring{};
  for (uintptr_t i = 0; i < 4; ++i) pktbuf_ring_put(&ring, fake(i));
  EXPECT_FALSE(pkt_queue_enqueue_ring(q.get(), &ring));
  EXPECT_EQ(PKTBUF_RING_LEN(&ring), 4u);
  EXPECT_EQ(ring.head, 0u);
  EXPECT_EQ(ring.pkts[0], fake(0));
  // Room for 2: the ring keeps the rest in order.
  pkt_buf* out[2];
  ASSERT_EQ(pkt_queue_dequeue_batch(q.get(), out, 2), 2u);
  EXPECT_TRUE(pkt_queue_enqueue_ring(q.get(), &ring));
  EXPECT_EQ(PKTBUF_RING_LEN(&ring), 2u);
  EXPECT_EQ(pktbuf_ring_get(&ring), fake(2));
  EXPECT_EQ(pktbuf_ring_get(&ring), fake(3));
}

TEST(PktQueue, RingDequeueFillsUpToTheRingsRoom) {
  QueuePtr q = makeQueue();
  std::vector<pkt_buf*> in;
  for (uintptr_t i = 0; i < 100; ++i) in.push_back(fake(i));
  ASSERT_EQ(pkt_queue_enqueue_batch(q.get(), in.data(), 100), 100u);
  pktbuf_ring ring{};
  ring.head = 50;  // an empty ring starts over at slot 0
  pkt_queue_dequeue_ring(q.get(), &ring);
  EXPECT_EQ(ring.head, 0u);
  EXPECT_EQ(PKTBUF_RING_LEN(&ring), 64u);
  for (uintptr_t i = 0; i < 60; ++i) EXPECT_EQ(id(pktbuf_ring_get(&ring)), i);
  // Head 60, 4 left: the tail is at slot 0; 60 more arrive.
  pkt_queue_dequeue_ring(q.get(), &ring);
  EXPECT_EQ(PKTBUF_RING_LEN(&ring), 40u);
  for (uintptr_t i = 60; i < 100; ++i) EXPECT_EQ(id(pktbuf_ring_get(&ring)), i);

  // A tail near the end of the array: a second batch continues from slot 0.
  ASSERT_EQ(pkt_queue_enqueue_batch(q.get(), in.data(), 10), 10u);
  pktbuf_ring part{};
  part.head = 58;
  for (uintptr_t i = 0; i < 2; ++i) pktbuf_ring_put(&part, fake(500 + i));
  pkt_queue_dequeue_ring(q.get(), &part);
  EXPECT_EQ(PKTBUF_RING_LEN(&part), 12u);
  EXPECT_EQ(part.pkts[60], fake(0));
  EXPECT_EQ(part.pkts[63], fake(3));
  EXPECT_EQ(part.pkts[0], fake(4));
  EXPECT_EQ(part.pkts[5], fake(9));
}

TEST(PktQueue, WakeUpsCoalesce) {
  QueuePtr q = makeQueue();
  pkt_queue_notify(q.get());
  pkt_queue_notify(q.get());
  pkt_queue_notify(q.get());
  EXPECT_TRUE(pkt_queue_poll(q.get()));
  EXPECT_FALSE(pkt_queue_poll(q.get()));
  // Without a wait descriptor both are harmless.
  QueuePtr plain = makeQueue(false);
  pkt_queue_notify(plain.get());
  EXPECT_FALSE(pkt_queue_poll(plain.get()));
}

TEST(PktQueue, TimedDequeueWithoutDescriptorWarns) {
  GlobalCapture capture;
  QueuePtr q = makeQueue(false);
  pkt_buf* out[4];
  EXPECT_EQ(pkt_queue_dequeue_batch_timeout(q.get(), out, 4, 10'000'000), 0u);
  ASSERT_EQ(
      countPrefix(capture.lines,
                  "pkt_queue_dequeue_batch_timeout called on pkt_queue allocated without notify enabled"),
      1);
  EXPECT_NE(capture.lines.back().content.find("name=test3"), std::string::npos);
  EXPECT_EQ(capture.lines.back().source, "plugin");
}

TEST(PktQueue, TimedDequeueWakesOnNotify) {
  QueuePtr q = makeQueue();
  pkt_buf* out[4];
  // Nothing comes: the wait ends with 0.
  EXPECT_EQ(pkt_queue_dequeue_batch_timeout(q.get(), out, 4, 1000), 0u);
  // The consumer waits up to two minutes; the test gives up on it after one.
  // Only the wake-up can end it before the give-up; a missed one fails the
  // test, and the wait's own time-out then frees the consumer.
  constexpr auto kWait = std::chrono::minutes(2);
  constexpr auto kGiveUp = std::chrono::minutes(1);
  std::atomic<bool> waiting{false};
  auto consumer = std::async(std::launch::async, [&] {
    waiting = true;
    return pkt_queue_dequeue_batch_timeout(
        q.get(), out, 4, std::chrono::duration_cast<std::chrono::microseconds>(kWait).count());
  });
  // Most likely asleep in the wait by then; if not, it finds the packet at
  // once, which passes too.
  while (!waiting) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  pkt_buf* p = fake(7);
  pkt_queue_enqueue_batch(q.get(), &p, 1);
  pkt_queue_notify(q.get());
  ASSERT_EQ(consumer.wait_for(kGiveUp), std::future_status::ready) << "the wake-up did not end the wait";
  EXPECT_EQ(consumer.get(), 1u);
  EXPECT_EQ(id(out[0]), 7u);
}

// Several producers against one consumer: every packet arrives exactly once
// and each producer's packets in the order it queued them.
TEST(PktQueue, ManyProducersLoseAndDuplicateNothing) {
  constexpr int kProducers = 4;
  constexpr uintptr_t kPerProducer = 100'000;
  QueuePtr q = makeQueue();
  std::atomic<bool> stop{false};
  std::vector<std::thread> producers;
  for (int t = 0; t < kProducers; ++t) {
    producers.emplace_back([&, t] {
      uintptr_t next = 0;
      pkt_buf* batch[16];
      while (next < kPerProducer && !stop.load(std::memory_order_relaxed)) {
        uint32_t n = static_cast<uint32_t>(1 + next % 16);
        if (next + n > kPerProducer) n = static_cast<uint32_t>(kPerProducer - next);
        for (uint32_t k = 0; k < n; ++k) batch[k] = fake((next + k) * kProducers + t);
        const uint32_t queued = pkt_queue_enqueue_batch(q.get(), batch, n);
        if (queued)
          pkt_queue_notify(q.get());
        else
          std::this_thread::yield();
        next += queued;
      }
    });
  }
  std::vector<uintptr_t> nextOf(kProducers, 0);
  std::vector<uint8_t> seen(kProducers * kPerProducer, 0);
  uintptr_t total = 0;
  bool inOrder = true, duplicate = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  pktbuf_ring ring{};
  while (total < kProducers * kPerProducer && std::chrono::steady_clock::now() < deadline) {
    if (total % 2) {
      pkt_queue_dequeue_ring(q.get(), &ring);
    } else {
      pkt_buf* out[40];
      const uint32_t n = pkt_queue_dequeue_batch_timeout(q.get(), out, 40, 100'000);
      for (uint32_t k = 0; k < n; ++k) pktbuf_ring_put(&ring, out[k]);
    }
    while (PKTBUF_RING_LEN(&ring)) {
      const uintptr_t v = id(pktbuf_ring_get(&ring));
      const uintptr_t t = v % kProducers, seq = v / kProducers;
      if (seen[v]) duplicate = true;
      seen[v] = 1;
      if (seq != nextOf[t]) inOrder = false;
      nextOf[t] = seq + 1;
      ++total;
    }
  }
  stop = true;
  for (auto& p : producers) p.join();
  EXPECT_EQ(total, kProducers * kPerProducer) << "timed out";
  EXPECT_FALSE(duplicate);
  EXPECT_TRUE(inOrder);
  pkt_buf* out[4];
  EXPECT_EQ(pkt_queue_dequeue_batch(q.get(), out, 4), 0u);
}

}  // namespace
