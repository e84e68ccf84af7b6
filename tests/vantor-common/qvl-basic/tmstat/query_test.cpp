// Queries by key, rollup of equal keys, combining rules and merged files.
#include "vantor-common/qvl-basic/tmstat/tmquery.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "StoreFixture.h"

namespace {

// Tests how rows with equal keys are found, combined and merged into sorted files. Writers publish
// segments under "public"; a view subscribed to that folder has them as members, and a query on it
// combines their rows by each column's rule. MergeTest writes such a view, or a single writer, to
// one file with tmstat_merge and reads it back to check order, contents and key searches. Rows
// returned by a query are held by the caller, who must drop each one and then free the array.
struct Tx {
  uint32_t pid;
  uint32_t pad;
  uint64_t bytes;
};

// With pid as key and bytes summed, rows of equal pid become one row holding their total; the pad
// has no column.
const tmcol kTxCols[] = {{"pid", 4, 0, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY},
                         {"bytes", 8, 8, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM}};

class QueryTest : public tmtest::StoreTest {
 protected:
  ~QueryTest() override {
    for (tmsegment* s : writers_) tmsegment_destroy(s);
  }

  // Makes a segment with one table and publishes it. The fixture keeps the segment and destroys it
  // after the test, so callers must not. A different set of columns may reuse the default row size
  // as long as it fits in 16 bytes.
  tmsegment* writer(const char* label, const char* table = "tx", const tmcol* cols = kTxCols, int ncols = 2,
                    uint32_t rowsz = sizeof(Tx)) {
    tmsegment* s = nullptr;
    EXPECT_EQ(tmstore_segment(store(), &s, label), 0);
    EXPECT_EQ(tmsegment_newtable(s, nullptr, table, cols, ncols, rowsz), 0);
    EXPECT_EQ(tmsegment_publish(s, "public", nullptr), 0);
    writers_.push_back(s);
    return s;
  }

  void put(tmsegment* s, uint32_t pid, uint64_t bytes, const char* table = "tx") {
    const Tx v{pid, 0, bytes};
    tmstat_row_new(tmstat_table(s, table), nullptr, &v);
  }

  // Unlike a writer, the view belongs to the caller, who ends it with tmsegment_free.
  tmsegment* view(const char* scope = "public") {
    tmsegment* v = nullptr;
    EXPECT_EQ(tmstore_subscribe(store(), &v, scope), 0);
    return v;
  }

  // Runs a query and returns the rows' bytes as Tx records.
  std::vector<Tx> query(tmsegment* seg, std::vector<const char*> names = {},
                        std::vector<const void*> values = {}, const char* table = "tx", int* rc = nullptr) {
    tmrow** rows = nullptr;
    unsigned count = 99;
    const int r =
        tmstat_query(seg, table, unsigned(names.size()), names.data(), values.data(), &rows, &count);
    if (rc) *rc = r;
    std::vector<Tx> out;
    // A failed query must leave no array behind, so there is nothing to drop or free on this path.
    if (r < 0) {
      EXPECT_EQ(rows, nullptr);
      return out;
    }
    for (unsigned i = 0; i < count; ++i) {
      Tx v;
      // Copied out first, because the row's data may not be used once the row is dropped.
      memcpy(&v, tmrow_data(rows[i]), sizeof v);
      out.push_back(v);
      tmrow_drop(rows[i]);
    }
    env_.free(&env_, rows);
    return out;
  }

  std::vector<tmsegment*> writers_;
};

TEST_F(QueryTest, RowsOfOneKeyAreCombinedInFirstSeenOrder) {
  put(writer("a"), 7, 100);
  put(writer("b"), 7, 50);
  put(writer("c"), 8, 10);
  tmsegment* v = view();
  ASSERT_EQ(tmidx_count(&v->members), 3u);
  // Keys come out in the order the members first hold them.
  std::vector<uint32_t> order;
  for (uint32_t i = 0; i < 3; ++i) {
    const uint32_t pid = strcmp(static_cast<tmsegment*>(tmidx_get(&v->members, i))->label, "c") == 0 ? 8 : 7;
    if (order.empty() || order[0] != pid) order.push_back(pid);
  }
  const std::vector<Tx> rows = query(v);
  ASSERT_EQ(rows.size(), 2u);
  ASSERT_EQ(order.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(rows[i].pid, order[i]);
    EXPECT_EQ(rows[i].bytes, order[i] == 7 ? 150u : 10u);
  }

  const uint32_t eightKey = 8;
  const std::vector<Tx> one = query(v, {"pid"}, {&eightKey});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].bytes, 10u);
  EXPECT_TRUE(query(v, {"nope"}, {&eightKey}).empty());
  int rc = 0;
  // Three names for a table of two columns are refused as invalid, whereas the missing table below
  // is an empty success.
  EXPECT_TRUE(query(v, {"pid", "bytes", "pid"}, {&eightKey, &eightKey, &eightKey}, "tx", &rc).empty());
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(err(), TMERR_INVAL);
  EXPECT_TRUE(query(v, {}, {}, "missing", &rc).empty());
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(tmsegment_idle(v)) << "every row was dropped";
  tmsegment_free(v);
}

TEST_F(QueryTest, OneSegmentRollsUpInFirstSeenOrderAndCountsWithoutRows) {
  tmsegment* w = writer("a");
  put(w, 9, 1);
  put(w, 3, 2);
  put(w, 9, 4);
  const std::vector<Tx> rows = query(w);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].pid, 9u);
  EXPECT_EQ(rows[0].bytes, 5u);
  EXPECT_EQ(rows[1].pid, 3u);
  unsigned count = 0;
  // A null rows pointer asks for the count alone. It is taken after combining: three records, but
  // 2 for the keys 9 and 3.
  EXPECT_EQ(tmstat_query(w, "tx", 0, nullptr, nullptr, nullptr, &count), 0);
  EXPECT_EQ(count, 2u);
}

TEST_F(QueryTest, TablesOfKeysOnlyAreNeverRolledUp) {
  const tmcol keys[] = {{"pid", 4, 0, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY}};
  put(writer("a", "k", keys, 1), 5, 0, "k");
  put(writer("b", "k", keys, 1), 5, 0, "k");
  tmsegment* v = view();
  // With no column to combine, the two equal rows of pid 5 both come back.
  EXPECT_EQ(query(v, {}, {}, "k").size(), 2u);
  tmsegment_free(v);
}

// Keys differing only in their last byte, and times above one byte.
TEST_F(QueryTest, KeysCompareOverTheirWholeWidthAndByValue) {
  struct Named {
    char name[4];
    int64_t when;
    uint64_t hits;
  };
  const tmcol cols[] = {{"name", 4, 0, TMCOL_TYPE_TEXT, TMCOL_RULE_KEY},
                        {"when", 8, 8, TMCOL_TYPE_TIME, TMCOL_RULE_KEY},
                        {"hits", 8, 16, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM}};
  tmsegment* w = writer("a", "n", cols, 3, sizeof(Named));
  // The first two differ only in the fourth letter, and the first and third only in the time. A
  // comparison that stopped early would combine rows and make the count below less than 3.
  const Named rows[] = {
      {{'a', 'b', 'c', 'd'}, 256, 1}, {{'a', 'b', 'c', 'e'}, 256, 2}, {{'a', 'b', 'c', 'd'}, 1, 4}};
  for (const Named& r : rows) tmstat_row_new(tmstat_table(w, "n"), nullptr, &r);
  tmrow** out;
  unsigned count;
  ASSERT_EQ(tmstat_query(w, "n", 0, nullptr, nullptr, &out, &count), 0);
  EXPECT_EQ(count, 3u);
  const tmtable* t = tmstat_table(w, "n");
  EXPECT_LT(tmstat_key_compare(t, &rows[0], &rows[1]), 0);
  // Stored little-endian, 256 begins with a 0 byte and 1 with a 1 byte, so comparing raw bytes
  // would order these two the other way round.
  EXPECT_GT(tmstat_key_compare(t, &rows[0], &rows[2]), 0) << "256 s is later than 1 s";
  for (unsigned i = 0; i < count; ++i) tmrow_drop(out[i]);
  env_.free(&env_, out);
}

// One column merged once: src goes into dst, which must then equal want with the return code rc.
// Values are raw bytes, so one table serves every type and size.
struct RuleCase {
  const char* what;
  uint32_t type;
  uint32_t size;
  uint32_t rule;
  std::vector<uint8_t> dst;
  std::vector<uint8_t> src;
  std::vector<uint8_t> want;
  int rc;
};

// Gives the value's bytes as they lie in memory, the form in which a row holds them.
template <typename T>
std::vector<uint8_t> bytes(T v) {
  std::vector<uint8_t> b(sizeof v);
  memcpy(b.data(), &v, sizeof v);
  return b;
}

const uint64_t kBig = 1ULL << 60;

// The values are picked so that a wrong comparison shows. Host 0x100 against 0xff would lose if
// little-endian bytes were compared, while hex columns do go by bytes, so 02 00 beats 01 ff. A
// 16-bit sum of 0xffff and 2 wraps to 1. The unknown rule 7 leaves dst alone. Size 3 fails for a
// sum and for a signed minimum, and dst stays unchanged.
const RuleCase kRules[] = {
    {"time min by value", TMCOL_TYPE_TIME, 8, TMCOL_RULE_MIN, bytes<int64_t>(256), bytes<int64_t>(1),
     bytes<int64_t>(1), 0},
    {"time max by value", TMCOL_TYPE_TIME, 8, TMCOL_RULE_MAX, bytes<int64_t>(1), bytes<int64_t>(256),
     bytes<int64_t>(256), 0},
    {"usec min of negatives", TMCOL_TYPE_USEC, 8, TMCOL_RULE_MIN, bytes<int64_t>(3), bytes<int64_t>(-5),
     bytes<int64_t>(-5), 0},
    {"host max by value", TMCOL_TYPE_HOST, 4, TMCOL_RULE_MAX, bytes<uint32_t>(0x100), bytes<uint32_t>(0xff),
     bytes<uint32_t>(0x100), 0},
    {"float sum as numbers", TMCOL_TYPE_FLOAT, 4, TMCOL_RULE_SUM, bytes(1.5f), bytes(2.25f), bytes(3.75f), 0},
    {"double sum as numbers", TMCOL_TYPE_FLOAT, 8, TMCOL_RULE_SUM, bytes(0.5), bytes(-2.0), bytes(-1.5), 0},
    {"double min of a negative", TMCOL_TYPE_FLOAT, 8, TMCOL_RULE_MIN, bytes(1.0), bytes(-1.0), bytes(-1.0),
     0},
    {"large sum kept", TMCOL_TYPE_UNSIGNED, 8, TMCOL_RULE_SUM, bytes(kBig), bytes(kBig), bytes(2 * kBig), 0},
    {"sum wraps at its size", TMCOL_TYPE_UNSIGNED, 2, TMCOL_RULE_SUM, bytes<uint16_t>(0xffff),
     bytes<uint16_t>(2), bytes<uint16_t>(1), 0},
    {"signed min", TMCOL_TYPE_SIGNED, 4, TMCOL_RULE_MIN, bytes<int32_t>(1), bytes<int32_t>(-1),
     bytes<int32_t>(-1), 0},
    {"unsigned max above the sign bit", TMCOL_TYPE_UNSIGNED, 4, TMCOL_RULE_MAX, bytes<uint32_t>(1),
     bytes<uint32_t>(0x80000000u), bytes<uint32_t>(0x80000000u), 0},
    {"or of bytes", TMCOL_TYPE_HEX, 2, TMCOL_RULE_OR, {0x01, 0x10}, {0x02, 0x01}, {0x03, 0x11}, 0},
    {"hex max by bytes", TMCOL_TYPE_HEX, 2, TMCOL_RULE_MAX, {0x01, 0xff}, {0x02, 0x00}, {0x02, 0x00}, 0},
    {"rule above max keeps the first", TMCOL_TYPE_UNSIGNED, 4, 7, bytes<uint32_t>(1), bytes<uint32_t>(2),
     bytes<uint32_t>(1), 0},
    {"sum of size 3 is refused", TMCOL_TYPE_UNSIGNED, 3, TMCOL_RULE_SUM, {1, 0, 0}, {2, 0, 0}, {1, 0, 0}, -1},
    {"min of signed size 3 is refused",
     TMCOL_TYPE_SIGNED,
     3,
     TMCOL_RULE_MIN,
     {5, 0, 0},
     {2, 0, 0},
     {5, 0, 0},
     -1},
};

TEST_F(QueryTest, ColumnsCombineByTheirRules) {
  for (const RuleCase& c : kRules) {
    SCOPED_TRACE(c.what);
    tmsegment seg{};
    ASSERT_EQ(tmsegment_init(&seg, store(), TMSEG_LOCAL, nullptr), 0);
    const tmcol cols[] = {{"v", c.size, 0, c.type, c.rule}};
    tmtable* t;
    // A row of 8 bytes has room for the widest column in the cases.
    ASSERT_EQ(tmsegment_newtable(&seg, &t, "r", cols, 1, 8), 0);
    tmrow* d = tmrow_private(t);
    tmrow* s = tmrow_private(t);
    memcpy(d->data, c.dst.data(), c.size);
    memcpy(s->data, c.src.data(), c.size);
    testing::internal::CaptureStderr();
    EXPECT_EQ(tmstat_merge_row(d, s), c.rc);
    const std::string warned = testing::internal::GetCapturedStderr();
    // Checked for refused merges as well, where want equals dst.
    EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t*>(d->data), static_cast<uint8_t*>(d->data) + c.size),
              c.want);
    if (c.rc < 0) {
      // Both refused cases have size 3 and differ only in their rule, which the warning must name.
      const std::string rule = c.rule == TMCOL_RULE_SUM ? "sum rule" : "min rule";
      EXPECT_NE(warned.find("tmstat_merge_row("), std::string::npos);
      EXPECT_NE(warned.find("): unsupported size 3 for column `v' in table `r' with " + rule),
                std::string::npos)
          << warned;
      EXPECT_EQ(err(), TMERR_INVAL);
    } else {
      EXPECT_EQ(warned, "");
    }
    // Both rows belong to the table and are dropped before its segment is taken down.
    tmrow_drop(d);
    tmrow_drop(s);
    tmsegment_uninit(&seg);
  }
}

TEST_F(QueryTest, RollupQueryCombinesEveryMatchingRow) {
  tmsegment* w = writer("a");
  put(w, 1, 10);
  put(w, 2, 20);
  put(w, 3, 30);
  tmrow* row = nullptr;
  // Without keys every row matches, so the three become one of 10 + 20 + 30 = 60 bytes.
  ASSERT_EQ(tmstat_query_rollup(w, "tx", 0, nullptr, nullptr, &row), 0);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(static_cast<Tx*>(tmrow_data(row))->bytes, 60u);
  EXPECT_EQ(tmstat_table(w, "tx")->row->rows, 4u) << "the combined row lives in the table while held";
  tmrow_drop(row);
  EXPECT_EQ(tmstat_table(w, "tx")->row->rows, 3u);

  const uint32_t two = 2;
  const char* names[] = {"pid"};
  const void* values[] = {&two};
  ASSERT_EQ(tmstat_query_rollup(w, "tx", 1, names, values, &row), 0);
  EXPECT_EQ(static_cast<Tx*>(tmrow_data(row))->bytes, 20u);
  tmrow_drop(row);
  const uint32_t none = 99;
  values[0] = &none;
  // Keys that match nothing are a failure here and reset row to null, so the pointer dropped above
  // does not linger.
  EXPECT_EQ(tmstat_query_rollup(w, "tx", 1, names, values, &row), -1);
  EXPECT_EQ(row, nullptr);
  // A missing table returns 0 on a single segment, but -1 with TMERR_INVAL on the view below.
  EXPECT_EQ(tmstat_query_rollup(w, "missing", 0, nullptr, nullptr, &row), 0);

  tmsegment* v = view();
  EXPECT_EQ(tmstat_query_rollup(v, "missing", 0, nullptr, nullptr, &row), -1);
  EXPECT_EQ(err(), TMERR_INVAL);
  ASSERT_EQ(tmstat_query_rollup(v, "tx", 0, nullptr, nullptr, &row), 0);
  EXPECT_EQ(static_cast<Tx*>(tmrow_data(row))->bytes, 60u);
  tmrow_drop(row);
  tmsegment_free(v);
}

class MergeTest : public QueryTest {
 protected:
  // The merged file read back on its own.
  tmsegment* readMerged(const char* path) {
    tmsegment* m = nullptr;
    EXPECT_EQ(tmstore_read(store(), &m, path), 0);
    return m;
  }
};

TEST_F(MergeTest, MergedFileHoldsSortedTablesOfOneRowPerKey) {
  tmsegment* a = writer("a", "a");
  tmsegment* b = writer("b", "a");
  const tmcol slashCols[] = {{"pid", 4, 0, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY}};
  // Three tables that test what a merge leaves out: a name with a slash, a name with a leading
  // dot, and a table without rows.
  ASSERT_EQ(tmsegment_newtable(a, nullptr, "b/c", slashCols, 1, 4), 0);
  ASSERT_EQ(tmsegment_newtable(a, nullptr, ".x", slashCols, 1, 4), 0);
  ASSERT_EQ(tmsegment_newtable(a, nullptr, "empty", slashCols, 1, 4), 0);
  const uint32_t one = 1;
  tmstat_row_new(tmstat_table(a, "b/c"), nullptr, &one);
  tmstat_row_new(tmstat_table(a, ".x"), nullptr, &one);
  // Enough keys for several slabs, written out of order by two writers.
  for (uint32_t i = 0; i < 600; ++i) put(i % 2 ? a : b, (i * 7919) % 600, 1, "a");
  // Every third pid gets 2 more bytes, so multiples of 3 must end with 1 + 2 = 3 and the others
  // with 1.
  for (uint32_t i = 0; i < 600; i += 3) put(b, i, 2, "a");
  ASSERT_EQ(tmstore_mkdir(store(), "/merged", 0), 0);

  // The flag decides only about "b/c", which is kept when it is 1; ".x" and "empty" are left out
  // both times.
  for (int all = 0; all <= 1; ++all) {
    SCOPED_TRACE(all);
    tmsegment* v = view();
    const std::string path = "/merged/out" + std::to_string(all);
    ASSERT_EQ(tmstat_merge(v, path.c_str(), all), 0);
    tmsegment_free(v);
    tmfstat st;
    // The merge builds its file under /private with the target's last name part and then moves it,
    // so nothing may remain there.
    EXPECT_NE(tmstore_status(store(), &st, ("/private/out" + std::to_string(all)).c_str()), 0);
    tmsegment* m = readMerged(path.c_str());
    EXPECT_EQ(tmstat_is_table_sorted(m, "a"), 1);
    EXPECT_EQ(tmstat_table(m, "b/c") != nullptr, all == 1);
    EXPECT_EQ(tmstat_table(m, ".x"), nullptr);
    EXPECT_EQ(tmstat_table(m, "empty"), nullptr);
    const std::vector<Tx> rows = query(m, {}, {}, "a");
    ASSERT_EQ(rows.size(), 600u);
    for (uint32_t i = 0; i < rows.size(); ++i) {
      // Index and pid agree only if the rows are in key order with no gap or duplicate.
      EXPECT_EQ(rows[i].pid, i);
      EXPECT_EQ(rows[i].bytes, i % 3 ? 1u : 3u);
    }
    // The merged file names its own label and every label it merged.
    tmrow** labels;
    unsigned count;
    ASSERT_EQ(tmstat_query(m, ".label", 0, nullptr, nullptr, &labels, &count), 0);
    EXPECT_EQ(count, 3u);
    for (unsigned i = 0; i < count; ++i) tmrow_drop(labels[i]);
    env_.free(&env_, labels);

    // Full keys find their row by binary search: first, middle and last of
    // a slab, and keys outside every slab.
    for (const uint32_t key : {0u, 1u, 30u, 62u, 63u, 64u, 200u, 599u}) {
      const std::vector<Tx> hit = query(m, {"pid"}, {&key}, "a");
      ASSERT_EQ(hit.size(), 1u) << key;
      EXPECT_EQ(hit[0].pid, key);
    }
    const uint32_t outside = 600;
    EXPECT_TRUE(query(m, {"pid"}, {&outside}, "a").empty());
    tmsegment_free(m);
  }
}

TEST_F(MergeTest, SortedSearchMissesKeysBelowTheFirstRow) {
  tmsegment* w = writer("w");
  for (uint32_t pid = 10; pid < 20; ++pid) put(w, pid, 1);
  // A single writer can be merged directly, without a view.
  ASSERT_EQ(tmstat_merge(w, "/public/sorted", 0), 0);
  tmsegment* m = readMerged("/public/sorted");
  // One key below the stored range of 10 to 19, one inside it and one above.
  for (const uint32_t key : {5u, 15u, 25u}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(query(m, {"pid"}, {&key}).size(), key == 15 ? 1u : 0u);
  }
  tmsegment_free(m);
}

// A sorted table of two keys asked by one of them: every row of that key,
// whichever key it is, not only what a search on the whole key would find.
TEST_F(MergeTest, PartialKeysOnASortedTableOfTwoKeys) {
  // The rows are Tx records read with other columns: a lies in pid, b in pad and n in bytes.
  const tmcol cols[] = {{"a", 4, 0, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY},
                        {"b", 4, 4, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY},
                        {"n", 8, 8, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM}};
  tmsegment* w = writer("w", "kk", cols, 3);
  for (uint32_t a = 1; a <= 3; ++a)
    for (uint32_t b = 1; b <= 3; ++b) {
      // The sum 10 * a + b identifies the row, so a = 2 with b = 3 gives 23.
      const Tx row{a, b, 10 * a + b};
      tmstat_row_new(tmstat_table(w, "kk"), nullptr, &row);
    }
  ASSERT_EQ(tmstat_merge(w, "/public/sorted2", 0), 0);
  tmsegment* m = readMerged("/public/sorted2");
  ASSERT_EQ(tmstat_is_table_sorted(m, "kk"), 1);
  const uint32_t two = 2, three = 3;
  // Rows with a = 2 lie next to each other in the sorted table.
  const std::vector<Tx> byA = query(m, {"a"}, {&two}, "kk");
  ASSERT_EQ(byA.size(), 3u);
  for (const Tx& t : byA) EXPECT_EQ(t.pid, 2u);
  // Rows with b = 3 are the third, sixth and ninth in sorted order, so no single run holds them
  // and a search that assumes one would miss some.
  const std::vector<Tx> byB = query(m, {"b"}, {&three}, "kk");
  ASSERT_EQ(byB.size(), 3u);
  for (const Tx& t : byB) EXPECT_EQ(t.pad, 3u);
  const std::vector<Tx> both = query(m, {"a", "b"}, {&two, &three}, "kk");
  ASSERT_EQ(both.size(), 1u);
  EXPECT_EQ(both[0].bytes, 23u);
  tmsegment_free(m);
}

TEST_F(MergeTest, AFailedMoveIsReportedAndLeavesNothing) {
  put(writer("w"), 1, 1);
  tmsegment* v = view();
  // The in-memory store refuses paths longer than it keeps.
  const std::string far = "/" + std::string(300, 'd') + "/out";
  testing::internal::CaptureStderr();
  EXPECT_EQ(tmstat_merge(v, far.c_str(), 0), -1);
  const std::string warned = testing::internal::GetCapturedStderr();
  EXPECT_NE(warned.find("tmstat_merge: tmstore_rename: /private/out -> /ddd"), std::string::npos) << warned;
  tmfstat st;
  // The file built before the failed move must have been removed again.
  EXPECT_NE(tmstore_status(store(), &st, "/private/out"), 0);
  EXPECT_EQ(tmstat_merge(v, "/public/Bad", 0), -1) << "a label the store refuses";
  tmsegment_free(v);
}

}  // namespace
