// Four writer threads change their segments while a reader subscribes,
// refreshes and reads their rows in place, for a couple of seconds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "StoreFixture.h"

namespace {

// Runs writers and a reader against one store at the same time to show that rows can be read
// without stopping the writers. Each writer publishes a segment, then adds, updates and drops rows
// and declares more tables until told to stop. The main thread subscribes, checks every row it
// reads, refreshes, and now and then starts over with a new view. After the join, the resting
// segments are compared with a last refreshed view and then destroyed.
constexpr uint32_t kTag = 0x53545253;
// Ties two fields of a row together: seq 1 must come with check 0xabcdef00. A reader that mixed
// two rows would break the pair.
constexpr uint32_t kCheck = 0xabcdef01;
constexpr int kWriters = 4;
constexpr int kExtraTables = 20;

// The layout must match the offsets in kEntryCols. hits falls on byte 16, aligned for the atomic
// add.
struct Entry {
  uint32_t tag;
  uint32_t writer;  // 1 to kWriters
  uint32_t seq;
  uint32_t check;  // seq ^ kCheck
  uint64_t hits;
};

const tmcol kEntryCols[] = {{"tag", 4, 0, TMCOL_TYPE_HEX, TMCOL_RULE_KEY},
                            {"writer", 4, 4, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY},
                            {"seq", 4, 8, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY},
                            {"check", 4, 12, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_MAX},
                            {"hits", 8, 16, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM}};

// A row being freed is zeroed while a reader looks: every field is then its
// value or zero, never anything else.
bool consistent(const Entry& e) {
  // Zero passes for every field because of rows being freed. hits is left out, as it changes while
  // the row lives.
  return (e.tag == 0 || e.tag == kTag) && e.writer <= kWriters &&
         (e.seq == 0 || e.check == 0 || e.check == (e.seq ^ kCheck));
}

class StressTest : public tmtest::StoreTest {
 protected:
  void writer(int w, const std::atomic<bool>& stop, std::atomic<int>& tables) {
    tmsegment* seg = nullptr;
    ASSERT_EQ(tmstore_segment(store(), &seg, ("w" + std::to_string(w)).c_str()), 0);
    tmtable* table;
    ASSERT_EQ(tmsegment_newtable(seg, &table, "stress", kEntryCols, 5, sizeof(Entry)), 0);
    ASSERT_EQ(tmsegment_publish(seg, "public", nullptr), 0);
    std::deque<tmrow*> live;
    int extra = 0;
    for (uint32_t seq = 1; !stop.load(std::memory_order_relaxed); ++seq) {
      const Entry init{kTag, uint32_t(w + 1), seq, seq ^ kCheck, 0};
      tmrow* r;
      ASSERT_EQ(tmtable_newrow(table, &r, &init), 0);
      live.push_back(r);
      // The row was just pushed, so the modulo never divides by zero. The add is atomic because
      // the reader may be loading the same field.
      __atomic_fetch_add(&static_cast<Entry*>(tmrow_data(live[seq % live.size()]))->hits, 1,
                         __ATOMIC_RELAXED);
      // A turn adds one row and drops at most one, so the queue never shrinks here. It stays at 1
      // up to seq 299, grows from seq 300 to 300 rows at seq 598, then holds there while the
      // oldest rows keep leaving, which empties slabs and lets them be reused.
      if (live.size() > 300 || (seq % 1000 < 300 && live.size() > 1)) {
        tmrow_drop(live.front());
        live.pop_front();
      }
      // Tables appear one by one at seq 500, 1000 and so on, so the reader meets segments whose
      // set of tables is still growing.
      if (seq % 500 == 0 && extra < kExtraTables) {
        const std::string name = "extra_" + std::to_string(extra++);
        ASSERT_EQ(tmsegment_newtable(seg, nullptr, name.c_str(), kEntryCols, 5, sizeof(Entry)), 0);
        tables.fetch_add(1);
      }
    }
    while (!live.empty()) {
      tmrow_drop(live.front());
      live.pop_front();
    }
    // The segment stays published and is handed over for the final checks; the main thread reads
    // this only after the join.
    done_[w] = seg;
  }

  // Reads every row of "stress" in every member; false on an inconsistent row.
  bool readAll(tmsegment* view, uint64_t& seen) {
    return forEachRow(view, "stress", [&](const char* row) {
      Entry e;
      // Works on a local copy, so the values checked are the same ones that a failure prints.
      tm_row_read(&e, row, sizeof e);
      if (!consistent(e)) {
        ADD_FAILURE() << "tag " << e.tag << " writer " << e.writer << " seq " << e.seq << " check "
                      << e.check;
        return false;
      }
      ++seen;
      return true;
    });
  }

  tmsegment* done_[kWriters] = {};
};

TEST_F(StressTest, ReaderSeesConsistentRowsWhileFourWritersRun) {
  std::atomic<bool> stop{false};
  std::atomic<int> tables{0};
  std::vector<std::thread> writers;
  // w is captured by value, as each thread needs its own number; the rest is shared by reference.
  for (int w = 0; w < kWriters; ++w) writers.emplace_back([&, w] { writer(w, stop, tables); });

  uint64_t seen = 0, views = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  tmsegment* view = nullptr;
  testing::internal::CaptureStderr();
  while (std::chrono::steady_clock::now() < until) {
    // Until the first writer publishes there may be no "public" to subscribe to, so a failure just
    // means trying again.
    if (!view && tmstore_subscribe(store(), &view, "public") < 0) continue;
    if (!readAll(view, seen)) break;
    // The last argument alternates between 1 and 0, so both ways of refreshing run against live
    // writers.
    tmsegment_refresh(view, int(++views % 2));
    // A new view every 50 rounds also exercises subscribing while segments change.
    if (views % 50 == 0) {
      tmsegment_free(view);
      view = nullptr;
    }
  }
  // The flag has to be set before the joins, or the writers would never leave their loops.
  stop = true;
  for (auto& t : writers) t.join();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "") << "no member was refused or reported damaged";
  EXPECT_GT(seen, 0u);

  // Once the writers rest, a refreshed view holds every table they declared.
  if (!view) {
    ASSERT_EQ(tmstore_subscribe(store(), &view, "public"), 0);
  }
  tmsegment_refresh(view, 1);
  EXPECT_EQ(tmidx_count(&view->members), uint32_t(kWriters));
  EXPECT_FALSE(view->incomplete);
  int registered = 0;
  for (int i = 0; i < kExtraTables; ++i)
    registered += tmstat_table(view, ("extra_" + std::to_string(i)).c_str()) != nullptr;
  // Five tables are not extras: the four built-in ones and "stress". Every writer numbers its
  // extras from 0, so the names overlap and the view holds as many as the busiest writer made:
  // with 3, 5, 4 and 5 extras it would be 5.
  int most = 0;
  for (uint32_t m = 0; m < tmidx_count(&view->members); ++m)
    most = std::max<int>(
        most, int(tmidx_count(&static_cast<tmsegment*>(tmidx_get(&view->members, m))->tables)) - 5);
  EXPECT_EQ(registered, most);
  tmsegment_free(view);
  for (tmsegment* s : done_) tmsegment_destroy(s);
}

}  // namespace
