// One peer's datagrams opened on several threads and released in arrival
// order, the anti-replay window checked and updated at release: each
// sequence number passes once, every replay is dropped wherever it lands
// (in the same batch as its original, in a later one, opened before its
// original by another thread), and the frames come out in order.
#include "dp/ordered_open.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "../usermode/EspReference.h"
#include "usermode/hip_esp.h"

namespace {

using velomar::test::Bytes;
using velomar::test::EspSa;

pkt_buf* datagramOrdered(const Bytes& bytes) {
  pkt_buf* p = pkt_alloc();
  pkt_reset(p);
  std::memcpy(pkt_data(p, 0), bytes.data(), bytes.size());
  p->len = static_cast<int32_t>(bytes.size());
  return p;
}

// The frame sealed as packet `seq`: its number in its first bytes.
Bytes frameOrdered(uint32_t seq) {
  Bytes f(60 + seq % 50, static_cast<uint8_t>(seq));
  std::memcpy(f.data(), &seq, 4);
  return f;
}

TEST(OrderedOpen, ThreadsOpenBatchesWithReplaysAndReleaseInOrder) {
  constexpr int kThreads = 4;
  constexpr uint32_t kPackets = 300;
  constexpr uint32_t kBatches = 12;
  EspSa tx(12, 5);
  EspSa rx(12, 5);
  rx.e.direction = SADB_DIRECTION_IN;
  pthread_rwlock_init(&rx.e.lock, nullptr);

  std::vector<Bytes> sealed(kPackets + 1);
  for (uint32_t seq = 1; seq <= kPackets; ++seq) {
    const Bytes frame = frameOrdered(seq);
    sealed[seq].resize(PKTBUF_DATA_SIZE);
    int len = PKTBUF_DATA_SIZE;
    ASSERT_EQ(hip_esp_encrypt(frame.data(), static_cast<int>(frame.size()), sealed[seq].data(), &len, &tx.e),
              0);
    sealed[seq].resize(static_cast<size_t>(len));
  }
  // The arrival order: every packet once, in order, and replays of some:
  // at once (same batch), a few packets later, and far later (another
  // batch, likely opened by another thread before or after its original).
  std::vector<uint32_t> arrivals;
  uint32_t replays = 0;
  for (uint32_t seq = 1; seq <= kPackets; ++seq) {
    arrivals.push_back(seq);
    if (seq % 40 == 0) arrivals.push_back(seq), replays++;
    if (seq % 7 == 0) arrivals.push_back(seq - 3), replays++;
    if (seq % 50 == 0) arrivals.push_back(seq - 45), replays++;
  }
  const size_t per = (arrivals.size() + kBatches - 1) / kBatches;
  ASSERT_LE(per, ORDERED_OPEN_BATCH);

  ordered_open q;
  for (size_t first = 0; first < arrivals.size(); first += per) {
    ordered_batch* b = q.reserve();
    ASSERT_NE(b, nullptr);
    b->count = 0;
    for (size_t i = first; i < std::min(arrivals.size(), first + per); ++i)
      b->pkts[b->count++] = datagramOrdered(sealed[arrivals[i]]);
    q.queue();
  }
  EXPECT_EQ(q.in_flight(), kBatches);

  std::vector<uint32_t> passed;  // written by the releasing thread only
  std::atomic<uint32_t> dropped{0};
  std::atomic<uint32_t> wrong{0};
  std::atomic<uint32_t> released{0};
  auto release = [&](ordered_batch* b) {
    for (uint32_t i = 0; i < b->count; ++i) {
      if (pkt_buf* out = b->opened[i]) {
        pthread_rwlock_wrlock(&rx.e.lock);
        const int rc = esp_accept_packet(&rx.e, b->seq[i]);
        pthread_rwlock_unlock(&rx.e.lock);
        if (rc == 0) {
          passed.push_back(b->seq[i]);
          const Bytes frame = frameOrdered(b->seq[i]);
          if (out->len != static_cast<int32_t>(frame.size()) ||
              std::memcmp(pkt_cdata(out, 0), frame.data(), frame.size()) != 0)
            wrong.fetch_add(1);
        } else {
          dropped.fetch_add(1);
        }
        std::free(out);
      }
      std::free(b->pkts[i]);
    }
    released.fetch_add(1);
    return true;
  };
  auto work = [&] {
    while (released.load() < kBatches) {
      uint64_t ticket = 0;
      if (ordered_batch* b = q.claim(&ticket)) {
        for (uint32_t i = 0; i < b->count; ++i) {
          pkt_buf* out = pkt_alloc();
          pkt_reset(out);
          int offset = 0;
          int len = PKTBUF_DATA_SIZE - out->offset;
          const pkt_buf* in = b->pkts[i];
          if (esp_open_packet(pkt_cdata(in, 0), in->len, pkt_data(out, 0), &offset, &len, &rx.e,
                              &b->seq[i]) == 0) {
            out->offset += offset;
            out->len = len;
            b->opened[i] = out;
          } else {
            std::free(out);
            b->opened[i] = nullptr;
          }
        }
        q.opened(ticket);
      }
      q.release(release);
      std::this_thread::yield();
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(work);
  for (std::thread& t : threads) t.join();
  pthread_rwlock_destroy(&rx.e.lock);

  EXPECT_EQ(q.in_flight(), 0u);
  ASSERT_EQ(passed.size(), kPackets);
  for (uint32_t i = 0; i < kPackets; ++i) ASSERT_EQ(passed[i], i + 1) << "released out of arrival order";
  EXPECT_EQ(dropped.load(), replays) << "every replay refused";
  EXPECT_EQ(wrong.load(), 0u);
  EXPECT_EQ(rx.e.highest_seq, kPackets);
}

// A batch opened before an older one waits for it: nothing is released past
// a batch still being opened, and the release that follows takes both.
TEST(OrderedOpen, ReleaseStopsAtABatchStillOpening) {
  ordered_open q;
  for (int i = 0; i < 2; ++i) {
    ordered_batch* b = q.reserve();
    ASSERT_NE(b, nullptr);
    b->count = 0;
    q.queue();
  }
  uint64_t first = 0, second = 0;
  ASSERT_NE(q.claim(&first), nullptr);
  ASSERT_NE(q.claim(&second), nullptr);
  EXPECT_EQ(q.claim(&second), nullptr) << "nothing more queued";
  EXPECT_EQ(second, 1u);
  std::vector<uint64_t> order;
  auto note = [&](ordered_batch*) {
    order.push_back(order.size());
    return true;
  };
  q.opened(1);
  EXPECT_EQ(q.release(note), 0u);
  q.opened(0);
  EXPECT_TRUE(q.releasable());
  // A release that finds no room downstream keeps the batch for later.
  EXPECT_EQ(q.release([](ordered_batch*) { return false; }), 0u);
  EXPECT_EQ(q.in_flight(), 2u);
  EXPECT_EQ(q.release(note), 2u);
  EXPECT_EQ(q.in_flight(), 0u);
  EXPECT_FALSE(q.releasable());

  // Every slot in flight: the receiving worker must wait for a release.
  for (uint32_t i = 0; i < ORDERED_OPEN_SLOTS; ++i) {
    ASSERT_NE(q.reserve(), nullptr);
    q.queue();
  }
  EXPECT_EQ(q.reserve(), nullptr);
  uint64_t t = 0;
  ASSERT_NE(q.claim(&t), nullptr);
  q.opened(t);
  EXPECT_EQ(q.release(note), 1u);
  EXPECT_NE(q.reserve(), nullptr);
}

}  // namespace
