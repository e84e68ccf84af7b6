// Several threads make and drop rows of their own tables in one segment, as
// the daemon's threads do with the tables of the main thread's segment (each
// under a lock of its own, none shared), most of all while it shuts down.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "StoreFixture.h"

namespace {

constexpr uint32_t kTagWriters = 0x57524954;
constexpr int kThreads = 4;
constexpr int kRounds = 60;
constexpr int kRows = 150;  // several slabs per table, so ".inode" rows come and go
constexpr int kKeep = 70;   // left live by each thread for the checks

struct Item {
  uint32_t tag;
  uint32_t table;
  uint32_t seq;
  uint32_t check;  // seq ^ kTag
};

const tmcol kItemCols[] = {{"tag", 4, 0, TMCOL_TYPE_HEX, TMCOL_RULE_KEY},
                           {"table", 4, 4, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY},
                           {"seq", 4, 8, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY},
                           {"check", 4, 12, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_MAX}};

// Rows of one, two, three and four units: the tables' slabs differ in shape.
uint32_t rowSize(int t) {
  return 16 + 64 * uint32_t(t);
}

bool sound(const Item& item, int t) {
  return item.tag == kTagWriters && item.table == uint32_t(t) && item.check == (item.seq ^ kTagWriters);
}

class SegmentWritersTest : public tmtest::StoreTest {
 protected:
  // Makes and drops rows of table t; returns the rows it leaves live.
  std::vector<tmrow*> work(int t) {
    std::vector<uint8_t> init(rowSize(t));
    std::vector<tmrow*> live;
    uint32_t seq = 0;
    for (int round = 0; round < kRounds; ++round) {
      for (int i = 0; i < kRows; ++i) {
        const Item item{kTagWriters, uint32_t(t), ++seq, seq ^ kTagWriters};
        memcpy(init.data(), &item, sizeof item);
        tmrow* row = nullptr;
        if (tmtable_newrow(tables_[t], &row, init.data()) != 0) {
          ADD_FAILURE() << "table " << t << " round " << round;
          return live;
        }
        live.push_back(row);
      }
      for (tmrow* row : live) {
        if (!sound(*static_cast<const Item*>(tmrow_data(row)), t)) {
          ADD_FAILURE() << "table " << t << " round " << round << ": a row was overwritten";
          return live;
        }
      }
      // Every other row first, so slabs are left half used, then the rest
      // down to the rows kept (all of them before the last round).
      const size_t keep = round + 1 == kRounds ? kKeep : 0;
      std::vector<tmrow*> rest;
      for (size_t i = 0; i < live.size(); ++i) {
        if (i % 2 == 0) {
          tmrow_drop(live[i]);
        } else {
          rest.push_back(live[i]);
        }
      }
      while (rest.size() > keep) {
        tmrow_drop(rest.back());
        rest.pop_back();
      }
      live = rest;
      // Tables are declared late too, while the other threads make rows.
      if (t == 0 && round % 6 == 0) {
        const std::string name = "late_" + std::to_string(round);
        EXPECT_EQ(tmsegment_newtable(segment_, nullptr, name.c_str(), kItemCols, 4, sizeof(Item)), 0);
      }
    }
    return live;
  }

  tmsegment* segment_ = nullptr;
  tmtable* tables_[kThreads] = {};
};

TEST_F(SegmentWritersTest, RowsMadeAndDroppedFromSeveralThreadsKeepEachTableWhole) {
  ASSERT_EQ(tmstore_segment(store(), &segment_, "writers"), 0);
  for (int t = 0; t < kThreads; ++t) {
    const std::string name = "items_" + std::to_string(t);
    ASSERT_EQ(tmsegment_newtable(segment_, &tables_[t], name.c_str(), kItemCols, 4, rowSize(t)), 0);
  }
  ASSERT_EQ(tmsegment_publish(segment_, "public", nullptr), 0);

  std::vector<tmrow*> kept[kThreads];
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back([&, t] { kept[t] = work(t); });
  for (auto& th : threads) th.join();

  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE("table " + std::to_string(t));
    tmtable* table = tables_[t];
    ASSERT_EQ(kept[t].size(), size_t(kKeep));
    EXPECT_EQ(tm_load(&table->row->rows), uint32_t(kKeep));
    // The table's chain lists its own slabs only, holding its live rows.
    tmidx slabs;
    tmidx_init(&slabs, &env_);
    ASSERT_EQ(tmstat_table_slabs(segment_, tm_load(table->head), &slabs), 0);
    uint32_t used = 0;
    for (uint32_t i = 0; i < tmidx_count(&slabs); ++i) {
      const tmslab* slab = static_cast<const tmslab*>(tmidx_get(&slabs, i));
      EXPECT_EQ(slab->tableid, uint16_t(table->tableid));
      used += uint32_t(__builtin_popcountll(tm_load(&slab->bitmap)));
    }
    tmidx_free(&slabs);
    EXPECT_EQ(used, uint32_t(kKeep));
    std::set<const void*> places;
    for (tmrow* row : kept[t]) {
      places.insert(tmrow_data(row));
      EXPECT_TRUE(sound(*static_cast<const Item*>(tmrow_data(row)), t));
    }
    EXPECT_EQ(places.size(), size_t(kKeep)) << "no two handles share a slot";
  }

  // A reader sees the same rows.
  tmsegment* view = nullptr;
  ASSERT_EQ(tmstore_subscribe(store(), &view, "public"), 0);
  for (int t = 0; t < kThreads; ++t) {
    int seen = 0;
    forEachRow(view, ("items_" + std::to_string(t)).c_str(), [&](const char* p) {
      Item item;
      memcpy(&item, p, sizeof item);
      EXPECT_TRUE(sound(item, t));
      ++seen;
      return true;
    });
    EXPECT_EQ(seen, kKeep) << "table " << t;
  }
  EXPECT_NE(tmstat_table(view, "late_54"), nullptr);
  tmsegment_free(view);

  for (int t = 0; t < kThreads; ++t) {
    for (tmrow* row : kept[t]) tmrow_drop(row);
    EXPECT_EQ(tm_load(&tables_[t]->row->rows), 0u);
  }
  tmsegment_destroy(segment_);
}

// Handles of one row are taken and let go on several threads: the row goes
// exactly when the last one is dropped.
TEST_F(SegmentWritersTest, SharedHandlesAreCountedAcrossThreads) {
  ASSERT_EQ(tmstore_segment(store(), &segment_, "handles"), 0);
  ASSERT_EQ(tmsegment_newtable(segment_, &tables_[0], "items_0", kItemCols, 4, sizeof(Item)), 0);
  const Item item{kTagWriters, 0, 1, 1 ^ kTagWriters};
  for (int round = 0; round < 200; ++round) {
    tmrow* row = nullptr;
    ASSERT_EQ(tmtable_newrow(tables_[0], &row, &item), 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([row] {
        for (int i = 0; i < 50; ++i) tmrow_drop(tmrow_ref(row));
        tmrow_ref(row);
      });
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) tmrow_drop(row);
    EXPECT_EQ(tm_load(&tables_[0]->row->rows), 1u);
    tmrow_drop(row);
    ASSERT_EQ(tm_load(&tables_[0]->row->rows), 0u) << "round " << round;
  }
  tmsegment_destroy(segment_);
}

}  // namespace
