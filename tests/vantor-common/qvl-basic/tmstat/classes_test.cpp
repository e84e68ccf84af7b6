// The writer's class layer: thread segments, typed tables and rows.
#include "vantor-common/qvl-basic/tmstat/tmstat_classes.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "StoreFixture.h"

namespace {

// The layout must agree with the column list below, which gives `id` at offset 0 and `hits` at
// offset 4, four bytes each.
struct Counter {
  uint32_t id;
  uint32_t hits;
};

// Each entry holds name, size, offset, type and rule. The list carries no length, so the entry
// with the END rule must stay last.
const tmcol kCounterCols[] = {{"id", 4, 0, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY},
                              {"hits", 4, 4, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM},
                              {nullptr, 0, 0, 0, TMCOL_RULE_END}};

using tmtest::onThread;

// Catches std::logic_error and what derives from it; an exception of another type escapes and
// fails the test.
std::string errorOfClasses(const std::function<void()>& fn) {
  return tmtest::errorOf<std::logic_error>(fn);
}

class ClassesTest : public tmtest::StoreTest {
 protected:
  // The handle leaves its record to its owner.
  void release(std::unique_ptr<tmstat::LazySegment>& seg) {
    // Fetched before the reset, because the record can no longer be reached through the handle
    // afterwards, yet still has to be freed.
    tmsegment* record = seg->getSegment();
    seg.reset();
    tmsegment_free(record);
  }

  size_t publicFiles() {
    tmsegment* view = nullptr;
    // A failed subscription counts as no files, so the tests can compare with zero when nothing is
    // published.
    if (tmstore_subscribe(store(), &view, "public") < 0) return 0;
    const size_t n = tmidx_count(&view->members);
    tmsegment_free(view);
    return n;
  }
};

TEST_F(ClassesTest, LongNamesAreRefused) {
  auto seg = std::make_unique<tmstat::LazySegment>(store(), "linux_named");
  EXPECT_EQ(
      errorOfClasses([&] { tmstat::table<Counter>(seg.get(), std::string(49, 'a').c_str(), kCounterCols); }),
      "Table name too long");
  // The limits differ by one: the constructor accepts 48 characters, but making the table fails.
  // Since the table is made only on the first getTable(), the error appears there, and 47 is the
  // longest name that works.
  tmstat::table<Counter> t48(seg.get(), std::string(48, 'a').c_str(), kCounterCols);
  EXPECT_EQ(errorOfClasses([&] { t48.getTable(); }), "tmsegment_newtable failure");
  tmstat::table<Counter> t47(seg.get(), std::string(47, 'a').c_str(), kCounterCols);
  EXPECT_NE(t47.getTable(), nullptr);
  EXPECT_EQ(errorOfClasses([&] { tmstat::LazySegment(store(), std::string(49, 'a').c_str()); }),
            "Segment name too long");
  // A missing store is accepted at construction and reported when the segment is first needed.
  tmstat::LazySegment unset(nullptr, "x");
  EXPECT_EQ(errorOfClasses([&] { unset.getSegment(); }), "store not set in time");
  release(seg);
}

TEST_F(ClassesTest, ThreadNamesOutsideTheLabelAlphabetCannotWrite) {
  onThread("has space", [&] {
    // With an empty name the label comes from the thread, whose name contains a space. Both the
    // row and the later table request must fail, and no file may be left behind.
    tmstat::LazySegment seg(store(), "");
    tmstat::table<Counter> t(&seg, "counters", kCounterCols);
    EXPECT_EQ(errorOfClasses([&] { tmstat::row<Counter> r(t); }), "tmstore_segment failure");
    EXPECT_EQ(errorOfClasses([&] { t.getTable(); }), "tmstore_segment failure");
  });
  EXPECT_EQ(publicFiles(), 0u);
}

TEST_F(ClassesTest, RowsLiveAsLongAsTheirLastReference) {
  auto seg = std::make_unique<tmstat::LazySegment>(store(), "");
  tmstat::table<Counter> t(seg.get(), "counters", kCounterCols);
  const Counter init{7, 1};
  // Kept outside the block so the counts can be read after the last row object is gone; the
  // segment still owns the table then.
  tmtable* table;
  {
    tmstat::row<Counter> a(t, &init);
    table = t.getTable();
    EXPECT_EQ(a->id, 7u);
    {
      // A copy refers to the same row, so the row count stays at 1 and the new `hits` is seen
      // through `a`.
      tmstat::row<Counter> b(a);
      b->hits = 5;
      EXPECT_EQ(table->row->rows, 1u);
    }
    EXPECT_EQ(table->row->rows, 1u) << "one copy destroyed, the row stays";
    EXPECT_EQ(a->hits, 5u);
    // Without an initial value the new row starts zeroed.
    tmstat::row<Counter> c(t);
    EXPECT_EQ(c->id, 0u);
    EXPECT_EQ(table->row->rows, 2u);
    // `c` held the only reference to its row, so the assignment removes that row and the count
    // falls from 2 to 1.
    c = a;  // c's own row goes
    EXPECT_EQ(table->row->rows, 1u);
    tmstat::row<Counter> d;
    EXPECT_FALSE(d);
    // A move hands over the reference and leaves `c` empty, with no data pointer.
    d = std::move(c);
    EXPECT_FALSE(c);
    EXPECT_TRUE(d);
    EXPECT_EQ(c.getData(), nullptr);
  }
  EXPECT_EQ(table->row->rows, 0u);
  EXPECT_EQ(table->handles, nullptr);
  EXPECT_EQ(publicFiles(), 1u);
  tmsegment* record = seg->getSegment();
  seg.reset();
  EXPECT_EQ(publicFiles(), 0u) << "the handle removes its published file";
  tmsegment_free(record);
}

// Two threads of one name keep two files: neither hides the other's rows.
TEST_F(ClassesTest, ThreadsOfOneNameKeepTheirOwnFiles) {
  // The handles outlive their threads, so each label is still taken when the next thread asks for
  // one.
  std::unique_ptr<tmstat::LazySegment> segs[3];
  std::string labels[3];
  for (int i = 0; i < 3; ++i) {
    onThread("worker", [&] {
      segs[i] = std::make_unique<tmstat::LazySegment>(store(), "");
      tmstat::table<Counter> t(segs[i].get(), "counters", kCounterCols);
      const Counter c{uint32_t(i), 1};
      tmstat_row_new(t.getTable(), nullptr, &c);
      labels[i] = segs[i]->getSegment()->label;
    });
  }
  const std::string plain = labels[0];
  EXPECT_EQ(plain.rfind("linux_qvlbasic_tests_worker", 0), 0u);
  EXPECT_EQ(plain.substr(plain.size() - 7), ".tmstat");
  // The number goes in front of the extension, so the seven characters of ".tmstat" are cut off
  // before the expected labels are built. The first file has no number and the second gets -2.
  const std::string stem = plain.substr(0, plain.size() - 7);
  EXPECT_EQ(labels[1], stem + "-2.tmstat");
  EXPECT_EQ(labels[2], stem + "-3.tmstat");
  tmsegment* view = nullptr;
  ASSERT_EQ(tmstore_subscribe(store(), &view, "public"), 0);
  ASSERT_EQ(tmidx_count(&view->members), 3u);
  tmsegment_free(view);
  for (auto& s : segs) release(s);
}

}  // namespace
