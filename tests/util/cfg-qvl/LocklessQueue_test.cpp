// The hipd request queue: 255 waiting requests at most, oldest first, and
// nothing lost or reordered when several threads add at once.
#include "util/cfg-qvl/LocklessQueue.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "util/cfg-qvl/HipConfigPlugin.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"

namespace {

using Queue = LocklessQueue<std::unique_ptr<int>, 8>;

TEST(LocklessQueue, HoldsOneLessThanItsSlotsAndGivesTheOldestFirst) {
  Queue q;
  for (int i = 0; i < 7; ++i) {
    auto item = std::make_unique<int>(i);
    ASSERT_TRUE(q.enqueue(item));
    EXPECT_EQ(item, nullptr);
  }
  auto extra = std::make_unique<int>(99);
  EXPECT_FALSE(q.enqueue(extra));
  ASSERT_NE(extra, nullptr);  // a refused item stays with the caller
  std::unique_ptr<int> out[3];
  ASSERT_EQ(q.dequeue(out, 3), 3u);
  EXPECT_EQ(*out[0], 0);
  EXPECT_EQ(*out[2], 2);
  // Room again, across the wrap of the slot index.
  std::unique_ptr<int> batch[5];
  for (int i = 0; i < 5; ++i) batch[i] = std::make_unique<int>(10 + i);
  EXPECT_EQ(q.enqueue(batch, 5), 3u);
  EXPECT_EQ(batch[0], nullptr);
  ASSERT_NE(batch[3], nullptr);  // those past the room stay
  EXPECT_EQ(*batch[3], 13);
  std::unique_ptr<int> rest[10];
  ASSERT_EQ(q.dequeue(rest, 10), 7u);
  const int expected[] = {3, 4, 5, 6, 10, 11, 12};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(*rest[i], expected[i]);
  EXPECT_EQ(q.dequeue(rest, 10), 0u);
}

TEST(LocklessQueueConcurrency, ProducersLoseNothingAndKeepTheirOrder) {
  LocklessQueue<std::unique_ptr<int>, 64> q;
  constexpr int kProducers = 4;
  constexpr int kEach = 5000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&q, p] {
      for (int i = 0; i < kEach; ++i) {
        auto item = std::make_unique<int>(p * kEach + i);
        while (!q.enqueue(item)) std::this_thread::yield();
      }
    });
  }
  std::vector<int> next(kProducers, 0);
  int received = 0;
  std::unique_ptr<int> out[10];
  while (received < kProducers * kEach) {
    const unsigned n = q.dequeue(out, 10);
    if (n == 0) std::this_thread::yield();
    for (unsigned i = 0; i < n; ++i) {
      ASSERT_NE(out[i], nullptr);
      const int producer = *out[i] / kEach;
      EXPECT_EQ(*out[i] % kEach, next[producer]++);
      out[i].reset();
    }
    received += static_cast<int>(n);
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(q.dequeue(out, 10), 0u);
}

// The plug-in's own queue: a request is queued whole, and one the full
// queue refuses stays with the caller.
TEST(HipdRequestQueue, PluginQueuesUntilFull) {
  HipdRequestQueue* q = hipcfg_getHipdRequestQueue();
  ASSERT_NE(q, nullptr);
  int queued = 0;
  for (;;) {
    auto r = std::make_unique<JsonHash>();
    r->add("cmd", "rekey");
    if (!HipConfigPlugin::getInstance()->enqueueHipdRequest(r)) {
      EXPECT_NE(r, nullptr);
      break;
    }
    EXPECT_EQ(r, nullptr);
    ++queued;
    ASSERT_LE(queued, 255);
  }
  EXPECT_EQ(queued, 255);
  std::unique_ptr<JsonHash> taken[255];
  ASSERT_EQ(q->dequeue(taken, 255), 255u);
  EXPECT_EQ(taken[254]->getStringValue("cmd"), "rekey");
}

}  // namespace
