// Segments, tables and rows as the writer makes them, checked byte by byte
// in the segment file where it matters.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "StoreFixture.h"
#include "vantor-common/qvl-basic/tmstat/tmstat.h"

namespace {

using tmtest::at;
using tmtest::textAt;

// Makes a labelled segment in the fixture's store for each test and checks call results, in-memory
// objects and raw file bytes against each other. Space comes in 4096-byte slabs: one 64-byte
// header unit, then row slots of whole units, so one-unit rows fit 63 to a slab. A row id is the
// slab index times 256 plus the slot, and 255 in the slot's place names the slab itself. Each
// table reaches its slabs from a head reference, which several tests follow to see what a table
// holds after rows come and go.
class SegmentTest : public tmtest::StoreTest {
 protected:
  void SetUp() override { ASSERT_EQ(tmstore_segment(store(), &seg_, "linux_test"), 0); }
  // GoogleTest runs TearDown even when SetUp failed fatally, so seg_ can still be null here.
  void TearDown() override {
    if (seg_) tmsegment_destroy(seg_);
  }

  // Rows are 64 bytes although the columns end at byte 16, so each row fills exactly one unit and
  // the 64th row needs a second slab. The check inside is EXPECT because ASSERT cannot be used in
  // a function that returns a value.
  tmtable* table64(const char* name = "t") {
    static const tmcol cols[] = {{"id", 4, 0, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY},
                                 {"n", 8, 8, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM}};
    tmtable* t;
    EXPECT_EQ(tmsegment_newtable(seg_, &t, name, cols, 2, 64), 0);
    return t;
  }

  // Follows the head to the slabs in chain order. The pointers are copied out before the index
  // array is freed; the slabs themselves stay with the segment.
  std::vector<tmslab*> chain(tmtable* t) {
    tmidx out;
    tmidx_init(&out, &env_);
    EXPECT_EQ(tmstat_table_slabs(seg_, *t->head, &out), 0);
    std::vector<tmslab*> v;
    for (uint32_t i = 0; i < tmidx_count(&out); ++i) v.push_back(static_cast<tmslab*>(tmidx_get(&out, i)));
    tmidx_free(&out);
    return v;
  }

  // idbase is the slab index times 256 plus 255, and the division drops the 255: 767 / 256 is 2.
  uint32_t slabIndex(const tmslab* s) { return s->idbase / 256; }

  tmsegment* seg_ = nullptr;
};

TEST_F(SegmentTest, FreshSegmentHasTheFixedLayout) {
  EXPECT_EQ(tmidx_count(&seg_->tables), 4u);
  const std::vector<uint8_t> b = fileBytes("/private/linux_test");
  ASSERT_EQ(b.size(), 3u * 4096);
  // Slabs 0, 1 and 2 hold .table, .column and .label. The bitmap has one bit per used slot: 0xf
  // for four tables, 0x7f for seven columns. Table id 2, .inode, is absent because it has no slab
  // until a table needs a chain.
  struct SlabHead {
    uint16_t tableid, units;
    uint64_t bitmap;
    uint32_t idbase;
  } heads[] = {{0, 1, 0xf, 255}, {1, 1, 0x7f, 511}, {3, 2, 0x1, 767}};
  for (size_t k = 0; k < 3; ++k) {
    const size_t s = k * 4096;
    EXPECT_EQ(textAt(b, s, 4), "TMSS");
    EXPECT_EQ(at<uint16_t>(b, s + 4), heads[k].tableid);
    EXPECT_EQ(at<uint16_t>(b, s + 6), heads[k].units);
    EXPECT_EQ(at<uint64_t>(b, s + 8), heads[k].bitmap);
    EXPECT_EQ(at<uint32_t>(b, s + 16), heads[k].idbase);
    EXPECT_EQ(at<uint32_t>(b, s + 20), 0u);
    for (size_t i = 32; i < 64; ++i) EXPECT_EQ(b[s + i], 0) << "reserved byte " << i;
  }
  // A .label row takes 48 + 26 = 74 bytes, more than one unit, which is why its slab has two units
  // per slot. The zero head of .inode means that it has no slab.
  struct TableRow {
    const char* name;
    uint32_t head, rows;
    uint16_t rowsz, cols;
  } rows[] = {{".table", 255, 4, 64, 5},
              {".column", 511, 7, 64, 0},
              {".inode", 0, 0, 64, 0},
              {".label", 767, 1, 74, 2}};
  for (size_t i = 0; i < 4; ++i) {
    // Slot 0 starts after the header unit, so table i sits at (i + 1) * 64.
    const size_t r = (i + 1) * 64;
    EXPECT_EQ(at<uint32_t>(b, r), rows[i].head) << rows[i].name;
    EXPECT_EQ(at<uint32_t>(b, r + 4), rows[i].rows) << rows[i].name;
    EXPECT_EQ(at<uint16_t>(b, r + 8), rows[i].rowsz) << rows[i].name;
    EXPECT_EQ(at<uint16_t>(b, r + 10), rows[i].cols) << rows[i].name;
    EXPECT_EQ(at<int16_t>(b, r + 12), int16_t(i));
    EXPECT_EQ(b[r + 14], 0);
    EXPECT_EQ(textAt(b, r + 15, 48), rows[i].name);
    EXPECT_EQ(b[r + 63], 0);
  }
  // Five rows describe table 0 and two describe table 3, in agreement with the cols values 5 and 2
  // above. Tables 1 and 2 have cols 0 and so no rows here.
  struct ColumnRow {
    const char* name;
    int16_t table;
    uint16_t offset, size;
    uint8_t type, rule;
  } cols[] = {{"name", 0, 15, 48, 36, 0}, {"rows", 0, 4, 4, 67, 2},       {"rowsz", 0, 8, 2, 67, 4},
              {"cols", 0, 10, 2, 67, 4},  {"is_sorted", 0, 14, 1, 67, 3}, {"name", 3, 0, 48, 36, 0},
              {"ctime", 3, 48, 26, 36, 0}};
  for (size_t i = 0; i < 7; ++i) {
    const size_t r = 4096 + (i + 1) * 64;
    EXPECT_EQ(textAt(b, r, 48), cols[i].name);
    EXPECT_EQ(at<int16_t>(b, r + 48), cols[i].table);
    EXPECT_EQ(at<uint16_t>(b, r + 50), cols[i].offset);
    EXPECT_EQ(at<uint16_t>(b, r + 52), cols[i].size);
    EXPECT_EQ(b[r + 54], cols[i].type);
    EXPECT_EQ(b[r + 55], cols[i].rule);
  }
  // The expected text is computed, not written out, because ctime_r follows the local time zone.
  // The number must equal the fixture clock's time.
  time_t now = 1797064866;
  char ct[32];
  ctime_r(&now, ct);
  EXPECT_EQ(textAt(b, 2 * 4096 + 64, 48), "linux_test");
  // ctime_r writes 24 characters, a newline and a zero; the stored text must lack the newline.
  EXPECT_EQ(textAt(b, 2 * 4096 + 64 + 48, 26), std::string(ct, 24));
}

TEST_F(SegmentTest, LabelsAreCheckedBeforeAnythingIsMade) {
  // Labels become file names under /private and are stored in a 48-byte column, so 47 characters
  // pass and 48 do not, as no byte would be left for the closing zero.
  struct {
    std::string label;
    bool ok;
  } cases[] = {{"a.b-c_1", true},
               {"Linux", false},
               {std::string(48, 'a'), false},
               {std::string(47, 'a'), true},
               {"1abc", false},
               {"a b", false},
               {"a/b", false}};
  for (const auto& c : cases) {
    tmsegment* s = nullptr;
    EXPECT_EQ(tmstore_segment(store(), &s, c.label.c_str()), c.ok ? 0 : -1) << c.label;
    if (c.ok) {
      tmsegment_destroy(s);
    } else {
      EXPECT_EQ(err(), TMERR_INVAL) << c.label;
      // The status call shows that a refused label left no file in the store.
      tmfstat st;
      EXPECT_NE(tmstore_status(store(), &st, ("/private/" + c.label).c_str()), 0);
    }
  }
}

TEST_F(SegmentTest, TableAndColumnNamesAndLayoutsAreValidated) {
  // Table and column names follow different rules: a table may start with a dot but not contain
  // one later, while a column may contain a dot or start with a digit. For layouts, offset 4 plus
  // size 4 just fits a row of 8 and offset 5 does not. Offset 0xffffffff plus 2 would wrap to 1 in
  // 32 bits, so c8 catches a bounds check that overflows.
  struct {
    const char* table;
    tmcol col;
    uint32_t rowsz;
    bool ok;
  } cases[] = {
      {".x", {"a", 4, 0, TMCOL_TYPE_UNSIGNED, 0}, 8, true},
      {"a/b_1", {"a", 4, 0, TMCOL_TYPE_UNSIGNED, 0}, 8, true},
      {"A", {"a", 4, 0, TMCOL_TYPE_UNSIGNED, 0}, 8, false},
      {"a-b", {"a", 4, 0, TMCOL_TYPE_UNSIGNED, 0}, 8, false},
      {"a.b", {"a", 4, 0, TMCOL_TYPE_UNSIGNED, 0}, 8, false},
      {"c1", {"1x", 4, 0, TMCOL_TYPE_UNSIGNED, 0}, 8, true},
      {"c2", {"a.b", 4, 0, TMCOL_TYPE_UNSIGNED, 0}, 8, true},
      {"c3", {"_x", 4, 0, TMCOL_TYPE_UNSIGNED, 0}, 8, false},
      {"c4", {"a-b", 4, 0, TMCOL_TYPE_UNSIGNED, 0}, 8, false},
      {"c5", {"a", 0, 0, TMCOL_TYPE_UNSIGNED, 0}, 8, false},
      {"c6", {"a", 4, 4, TMCOL_TYPE_UNSIGNED, 0}, 8, true},
      {"c7", {"a", 4, 5, TMCOL_TYPE_UNSIGNED, 0}, 8, false},
      {"c8", {"a", 2, 0xffffffff, TMCOL_TYPE_UNSIGNED, 0}, 8, false},
      {"c9", {nullptr, 4, 0, TMCOL_TYPE_UNSIGNED, 0}, 8, false},
      {"c10", {"a", 4, 0, TMCOL_TYPE_UNSIGNED, 0}, 0x10000, false},
  };
  for (const auto& c : cases) {
    // Starting from a non-null address proves that a failing call sets the result to null and does
    // not just leave it alone.
    tmtable* t = reinterpret_cast<tmtable*>(1);
    EXPECT_EQ(tmsegment_newtable(seg_, &t, c.table, &c.col, 1, c.rowsz), c.ok ? 0 : -1) << c.table;
    EXPECT_EQ(t == nullptr, !c.ok) << c.table;
    if (!c.ok) {
      EXPECT_EQ(err(), TMERR_INVAL) << c.table;
    }
  }
  const std::string long47(47, 'a'), long48(48, 'a');
  // The result pointer may be null when the caller has no use for the table.
  EXPECT_EQ(tmsegment_newtable(seg_, nullptr, long47.c_str(), nullptr, 0, 8), 0);
  EXPECT_EQ(tmsegment_newtable(seg_, nullptr, long48.c_str(), nullptr, 0, 8), -1);
  EXPECT_EQ(tmsegment_newtable(seg_, nullptr, ".x", nullptr, 0, 8), -1) << "a second table of one name";
  // Column a covers bytes 0 to 3 and b bytes 3 to 6, so they share byte 3 though both fit the row.
  const tmcol overlap[] = {{"a", 4, 0, TMCOL_TYPE_UNSIGNED, 0}, {"b", 4, 3, TMCOL_TYPE_UNSIGNED, 2}};
  EXPECT_EQ(tmsegment_newtable(seg_, nullptr, "ov", overlap, 2, 8), -1);
  // A refused table leaves no row behind.
  EXPECT_EQ(tmstat_table(seg_, "ov"), nullptr);
  // The row count in the file must match the tables held in memory, even after all the refusals.
  EXPECT_EQ(tmstat_table(seg_, ".table")->row->rows, tmidx_count(&seg_->tables));
}

TEST_F(SegmentTest, SentinelListsAndHiddenColumns) {
  const tmcol cols[] = {{"k", 4, 0, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY},
                        {"secret", 4, 4, TMCOL_TYPE_HIDDEN, TMCOL_RULE_SUM},
                        {nullptr, 0, 0, 0, TMCOL_RULE_END}};
  tmtable* t;
  // A count of -1 makes the call find the end of the list itself; the closing entry is not counted
  // as a column.
  ASSERT_EQ(tmsegment_newtable(seg_, &t, "h", cols, -1, 8), 0);
  EXPECT_EQ(t->ncols, 2u);
  EXPECT_EQ(t->nkeys, 1u);
  EXPECT_EQ(t->flags & TMTABLE_ROLLUP, 0u) << "only a hidden column is not key";
  EXPECT_EQ(t->row->cols, 2);
  // The fixed layout has seven .column rows and "k" adds the eighth. The table's own counts still
  // include the hidden column, so readers of the file see fewer descriptions than cols says.
  EXPECT_EQ(tmstat_table(seg_, ".column")->row->rows, 8u) << "one more .column row, none for the hidden one";
  const tmcol* info;
  unsigned n;
  tmstat_table_info(seg_, "h", &info, &n);
  EXPECT_EQ(n, 2u);
  EXPECT_STREQ(info[1].name, "secret");
  // An unknown table is reported through the outputs: a null column list here, a size of 0 below.
  tmstat_table_info(seg_, "none", &info, &n);
  EXPECT_EQ(info, nullptr);
  uint32_t size;
  tmstat_table_row_size(seg_, "h", &size);
  EXPECT_EQ(size, 8u);
  tmstat_table_row_size(seg_, "none", &size);
  EXPECT_EQ(size, 0u);
  EXPECT_STREQ(tmstat_table_name(t), "h");
}

TEST_F(SegmentTest, SixtyFourthRowOpensASlabAndAnInodeRow) {
  tmtable* t = table64();
  std::vector<tmrow*> rows(64);
  // 63 rows fill the first slab exactly: 4096 / 64 is 64 units, less one for the header.
  for (int i = 0; i < 63; ++i) ASSERT_EQ(tmtable_newrow(t, &rows[size_t(i)], nullptr), 0);
  const uint32_t first = *t->head;
  EXPECT_EQ(first & 255, 255u) << "one slab, named by its reference";
  ASSERT_EQ(tmtable_newrow(t, &rows[63], nullptr), 0);
  // The index is taken from the row's id, as the new .inode row needs a slab of its own and the
  // two need not be neighbours.
  const uint32_t second = uint32_t(rows[63]->id) / 256;
  EXPECT_EQ(rows[63]->id, int64_t(second) * 256);
  EXPECT_NE(*t->head & 255, 255u) << "the head names an .inode row now";
  const tminode_row* inode = static_cast<const tminode_row*>(tmstat_row_at(seg_, *t->head, 64));
  ASSERT_NE(inode, nullptr);
  // The .inode row lists slabs by their references, which end in 255, and each listed slab points
  // back to that row through its inode field.
  EXPECT_EQ(inode->slab[0], first);
  EXPECT_EQ(inode->slab[1], second * 256 + 255);
  EXPECT_EQ(tmstat_table(seg_, ".inode")->row->rows, 1u);
  EXPECT_EQ(t->row->rows, 64u);
  EXPECT_EQ(tmstat_slab(seg_, first)->inode, *t->head);

  // Emptying the second slab takes it out of the chain; it is reused next.
  tmrow_drop(rows[63]);
  EXPECT_EQ(chain(t).size(), 1u);
  // The entry is cleared in place and the .inode row stays, which is why the pointer taken earlier
  // can still be read.
  EXPECT_EQ(inode->slab[1], 0u);
  EXPECT_EQ(tmstat_slab(seg_, second * 256)->inode, 0u);
  tmrow* again;
  ASSERT_EQ(tmtable_newrow(t, &again, nullptr), 0);
  EXPECT_EQ(uint32_t(again->id) / 256, second);
  EXPECT_EQ(chain(t).size(), 2u);
  tmrow_drop(again);
  for (int i = 0; i < 63; ++i) tmrow_drop(rows[size_t(i)]);
  EXPECT_EQ(t->row->rows, 0u);
}

TEST_F(SegmentTest, LongChainsListEverySlabWithRowsInOrder) {
  tmtable* t = table64();
  std::vector<tmrow*> rows;
  // 63 * 20 = 1260 rows fill twenty slabs with no slot to spare, and row i lies in the slab number
  // i / 63 of the chain.
  for (int i = 0; i < 63 * 20; ++i) {
    tmrow* r;
    ASSERT_EQ(tmtable_newrow(t, &r, nullptr), 0);
    rows.push_back(r);
  }
  std::vector<tmslab*> slabs = chain(t);
  ASSERT_EQ(slabs.size(), 20u);
  for (size_t i = 1; i < slabs.size(); ++i) EXPECT_LT(slabIndex(slabs[i - 1]), slabIndex(slabs[i]));
  // Empty every other slab, from the first chain row and the second.
  for (size_t i = 0; i < rows.size(); ++i)
    if ((i / 63) % 2) tmrow_drop(rows[i]), rows[i] = nullptr;
  // Sets are compared because only membership matters after the removals. Rows 63 to 125 were
  // dropped, for example, so the second slab must be gone while the first and third stay.
  std::set<uint32_t> expected, listed;
  for (const tmrow* r : rows)
    if (r) expected.insert(uint32_t(r->id) / 256);
  for (const tmslab* s : chain(t)) listed.insert(slabIndex(s));
  EXPECT_EQ(listed, expected);
  for (tmrow* r : rows)
    if (r) tmrow_drop(r);
  EXPECT_EQ(t->row->rows, 0u);
  for (const tmslab* s : chain(t)) EXPECT_NE(s->bitmap, 0u) << "an empty slab stayed in the chain";
}

TEST_F(SegmentTest, RowsAreFilledAndFreedInPlace) {
  tmtable* t = table64();
  uint8_t init[64] = {};
  // Byte 0 belongs to "id" and byte 8 to "n", so reading 9 back shows that the field lookup
  // applied the column's offset.
  init[0] = 7;
  init[8] = 9;
  tmrow* r;
  ASSERT_EQ(tmtable_newrow(t, &r, init), 0);
  void* field;
  ASSERT_EQ(tmstat_row_field(r, "n", &field), 0);
  EXPECT_EQ(*static_cast<uint8_t*>(field), 9);
  // A null column name gives the start of the row.
  ASSERT_EQ(tmstat_row_field(r, nullptr, &field), 0);
  EXPECT_EQ(field, tmrow_data(r));
  EXPECT_EQ(tmstat_row_field(r, "none", &field), -1);
  EXPECT_EQ(err(), TMERR_NOENT);
  EXPECT_EQ(tmrow_col(r, "id")->offset, 0u);
  EXPECT_EQ(tmrow_col(r, "none"), nullptr);
  EXPECT_STREQ(tmstat_row_table(r), "t");
  const tmcol* cols;
  unsigned n;
  tmstat_row_description(r, &cols, &n);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(t->row->is_sorted, 0);

  // The slab and the data address are taken while the handle is live, since r must not be used
  // after its last drop.
  tmslab* slab = tmstat_slab(seg_, uint32_t(r->id));
  uint8_t* data = static_cast<uint8_t*>(tmrow_data(r));
  // Two references now exist, so the first drop must leave the slot's bit set and the second must
  // clear it.
  tmrow_ref(r);
  tmrow_drop(r);
  EXPECT_EQ(slab->bitmap & 1, 1u) << "a reference remains";
  tmrow_drop(r);
  EXPECT_EQ(slab->bitmap & 1, 0u);
  EXPECT_EQ(data[0], 0) << "a freed slot is zeroed";
  EXPECT_EQ(t->handles, nullptr);
}

TEST_F(SegmentTest, PreservedRowKeepsItsSlot) {
  tmtable* t = table64();
  tmrow* r;
  ASSERT_EQ(tmtable_newrow(t, &r, nullptr), 0);
  tmslab* slab = tmstat_slab(seg_, uint32_t(r->id));
  // Preserving returns the row, so it can be dropped at once: the handle goes but the slot stays
  // taken.
  tmrow_drop(tmstat_row_preserve(r));
  EXPECT_EQ(slab->bitmap & 1, 1u);
  EXPECT_TRUE(t->flags & TMTABLE_PRESERVED);
  t->flags &= ~TMTABLE_PRESERVED;  // lets the fixture release the segment
}

TEST_F(SegmentTest, RowsTooLargeForASlabFailAsDamage) {
  tmtable* t;
  // A slab has 4096 - 64 = 4032 bytes for rows. A table with rows of 4033 can still be declared;
  // the failure comes with its first row.
  ASSERT_EQ(tmsegment_newtable(seg_, &t, "big", nullptr, 0, 4033), 0);
  const uint32_t slabs = tmidx_count(&seg_->slabs);
  tmrow* r = reinterpret_cast<tmrow*>(1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(tmtable_newrow(t, &r, nullptr), -1);
  // Position 0 means that the report is the first thing written to stderr.
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("tmstat: tmstat_row_alloc("), 0u);
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(err(), TMERR_INVAL);
  EXPECT_EQ(tmidx_count(&seg_->slabs), slabs) << "a failing row must not grow the file";
  tmtable* fits;
  // 4032 bytes are 63 units, so one row fills the whole slab.
  ASSERT_EQ(tmsegment_newtable(seg_, &fits, "fits", nullptr, 0, 4032), 0);
  ASSERT_EQ(tmtable_newrow(fits, &r, nullptr), 0);
  tmrow_drop(r);
}

TEST_F(SegmentTest, LabelSlabHasTwoUnitSlots) {
  tmtable* label = tmstat_table(seg_, ".label");
  tmrow* r;
  ASSERT_EQ(tmtable_newrow(label, &r, nullptr), 0);
  // Slot 0 of slab 2 holds the segment's own label, so the next row gets slot 1 and the id 513.
  EXPECT_EQ(r->id, 2 * 256 + 1);
  // One header unit and one two-unit slot come first, which puts slot 1 three units, or 192 bytes,
  // into the slab.
  EXPECT_EQ(static_cast<char*>(tmrow_data(r)) - reinterpret_cast<char*>(tmstat_slab(seg_, 512)),
            (2 * 1 + 1) * 64);
  // 63 units left after the header make 31 pairs, and the last unit is unused.
  EXPECT_EQ(tm_slots(4096, 2), 31u);
  tmrow_drop(r);
}

TEST_F(SegmentTest, MemoryOnlySegmentIsAnonymous) {
  // The object belongs to the caller, so it is paired with init and uninit in place of the calls
  // that create and destroy a segment.
  tmsegment mem{};
  ASSERT_EQ(tmsegment_init(&mem, store(), TMSEG_LOCAL, nullptr), 0);
  EXPECT_STREQ(mem.label, "(anonymous)");
  EXPECT_STREQ(mem.scope, "private");
  EXPECT_EQ(mem.file, nullptr);
  tmtable* t;
  ASSERT_EQ(tmsegment_newtable(&mem, &t, "m", nullptr, 0, 16), 0);
  EXPECT_NE(tmstat_row_new(t, nullptr, nullptr), nullptr);
  tmsegment_uninit(&mem);
}

TEST_F(SegmentTest, ContractViolationsEndTheProcess) {
  // The dying statement runs in a child process, so the test goes on with its segment intact.
  EXPECT_DEATH(tmrow_drop(nullptr), "tmstat: tmrow_drop: attempt to drop a NULL row");
  tmtable* big;
  ASSERT_EQ(tmsegment_newtable(seg_, &big, "big", nullptr, 0, 4033), 0);
  // tmtable_newrow returns -1 for the same oversized row, while tmstat_row_new treats any failure
  // as fatal.
  EXPECT_DEATH(tmstat_row_new(big, nullptr, nullptr), "assertion 'ret == 0' failed");
}

}  // namespace
