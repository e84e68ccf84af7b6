// Publishing writers' segments and reading them back as unions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "StoreFixture.h"

namespace {

using Row = std::vector<uint8_t>;

// Mirrors the bytes of a test row: id at 0, count at 8, 16 bytes in all. The explicit pad fills
// the gap before count, so copying a whole Sample moves no unset padding.
struct Sample {
  uint32_t id;
  uint32_t pad;
  uint64_t count;
};

// Each entry gives name, size, offset, type and rule. Sizes and offsets must match Sample, so a
// change to one needs the same change in the other; pad has no column.
const tmcol kSampleCols[] = {{"id", 4, 0, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY},
                             {"count", 8, 8, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM}};

class SubscribeTest : public tmtest::StoreTest {
 protected:
  // This body runs before the StoreTest destructor, so the writers go while the base fixture still
  // stands. A test must not destroy a segment that it has put into writers_.
  ~SubscribeTest() override {
    for (tmsegment* s : writers_) tmsegment_destroy(s);
  }

  // A writer segment published into "public" with a table "t" of samples.
  tmsegment* writer(const char* label, const char* table = "t", uint32_t rowsz = sizeof(Sample)) {
    tmsegment* s = nullptr;
    EXPECT_EQ(tmstore_segment(store(), &s, label), 0);
    // rowsz may be larger than a Sample but not smaller, because the count column ends at byte 16.
    EXPECT_EQ(tmsegment_newtable(s, nullptr, table, kSampleCols, 2, rowsz), 0);
    EXPECT_EQ(tmsegment_publish(s, "public", nullptr), 0);
    writers_.push_back(s);
    return s;
  }

  tmrow* add(tmsegment* s, uint32_t id, uint64_t count, const char* table = "t") {
    uint8_t init[64] = {};  // room for the widest row of these tests
    const Sample v{id, 0, count};
    // Bytes after the Sample stay zero, so the initial data of a 32-byte row is 16 bytes of sample
    // and 16 zeros.
    memcpy(init, &v, sizeof v);
    tmrow* r;
    EXPECT_EQ(tmtable_newrow(tmstat_table(s, table), &r, init), 0);
    return r;
  }

  // Every row of a table in the members of a view, as the writers left them.
  std::vector<Sample> rows(tmsegment* view, const char* name = "t") {
    std::vector<Sample> out;
    forEachRow(view, name, [&](const char* row) {
      Sample v;
      // Takes the first 16 bytes whatever the table's row size is, which also serves the 32-byte
      // rows. Copying avoids any demand on the row's alignment.
      memcpy(&v, row, sizeof v);
      out.push_back(v);
      return true;
    });
    return out;
  }

  // The caller owns the returned view and releases it with tmsegment_free.
  tmsegment* subscribe(const char* scope = "public") {
    tmsegment* view = nullptr;
    EXPECT_EQ(tmstore_subscribe(store(), &view, scope), 0);
    return view;
  }

  // The ".table" slab of a published writer's file, as a reader maps it.
  tmslab* slabOf(tmsegment* s, uint32_t index) { return static_cast<tmslab*>(tmidx_get(&s->slabs, index)); }

  // Segments destroyed at the end of the test, in the order they were added.
  std::vector<tmsegment*> writers_;
};

// Row 1 is made while the segment is still private and rows 2 to 100 after the view exists, so one
// read has to cover both sides of the move.
TEST_F(SubscribeTest, PublishedRowsBeforeAndAfterTheMoveAreSeen) {
  tmsegment* w = nullptr;
  // The writer() helper publishes at once; here a row must exist before publishing, so the steps
  // are spelled out.
  ASSERT_EQ(tmstore_segment(store(), &w, "linux_a"), 0);
  writers_.push_back(w);
  ASSERT_EQ(tmsegment_newtable(w, nullptr, "t", kSampleCols, 2, sizeof(Sample)), 0);
  add(w, 1, 10);
  ASSERT_EQ(tmsegment_publish(w, "public", nullptr), 0);
  EXPECT_STREQ(w->scope, "public");
  tmfstat st;
  // Publishing moves the file: it is found under the new scope and no longer under the old one.
  EXPECT_EQ(tmstore_status(store(), &st, "/public/linux_a"), 0);
  EXPECT_NE(tmstore_status(store(), &st, "/private/linux_a"), 0);
  // A segment can be published once; the second call is refused even with the same scope.
  EXPECT_EQ(tmsegment_publish(w, "public", nullptr), -1);
  EXPECT_EQ(err(), TMERR_INVAL);

  tmsegment* view = subscribe();
  ASSERT_EQ(tmidx_count(&view->members), 1u);
  EXPECT_EQ(view->mode, TMSEG_FOLDER);
  // Rows made after the view was taken, in slabs the reader has not mapped yet.
  for (uint32_t i = 2; i <= 100; ++i) add(w, i, i * 10);
  const std::vector<Sample> seen = rows(view);
  ASSERT_EQ(seen.size(), 100u);
  uint64_t sum = 0;
  for (const Sample& s : seen) sum += s.count;
  // The counts are 10, 20 and so on to 1000: 10 * (1 + ... + 100) = 10 * 5050 = 50500.
  EXPECT_EQ(sum, 50500u);
  const tmcol* cols;
  unsigned n;
  tmstat_table_info(view, "t", &cols, &n);
  ASSERT_EQ(n, 2u);
  EXPECT_STREQ(cols[1].name, "count");
  EXPECT_TRUE(tmstat_table(view, "t")->flags & TMTABLE_ROLLUP);
  tmsegment_free(view);
}

TEST_F(SubscribeTest, PublishUnderAnotherLabelAndFailedRenames) {
  tmsegment* w = nullptr;
  ASSERT_EQ(tmstore_segment(store(), &w, "linux_b"), 0);
  writers_.push_back(w);
  // A label given to publish replaces the segment's own, in the file's name as well as in the
  // handle.
  ASSERT_EQ(tmsegment_publish(w, "public", "other"), 0);
  EXPECT_STREQ(w->label, "other");
  tmfstat st;
  EXPECT_EQ(tmstore_status(store(), &st, "/public/other"), 0);

  tmsegment* v = nullptr;
  ASSERT_EQ(tmstore_segment(store(), &v, "linux_c"), 0);
  writers_.push_back(v);
  // Unlinking clears the label but leaves the handle alive, so the fixture still destroys it.
  ASSERT_EQ(tmstat_unlink(v), 0);
  EXPECT_STREQ(v->label, "");
  // A local segment has no file in the store, so the rename inside publish has nothing to move and
  // fails.
  tmsegment mem{};
  ASSERT_EQ(tmsegment_init(&mem, store(), TMSEG_LOCAL, nullptr), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(tmsegment_publish(&mem, "public", "anon"), -1);
  // rfind with position 0 yields 0 only when the output starts with this text; what follows is
  // left open.
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind(
                "tmstat: tmstore_rename: /private/(anonymous) -> /public/anon", 0),
            0u);
  // A failed publish must leave the handle as it was: not published, with its old label and scope.
  EXPECT_EQ(mem.published, 0u);
  EXPECT_STREQ(mem.label, "(anonymous)");
  EXPECT_STREQ(mem.scope, "private");
  // The segment lives on the stack, so it is uninitialised here and not freed.
  tmsegment_uninit(&mem);
}

TEST_F(SubscribeTest, OnlyNonEmptyRegularFilesBecomeMembers) {
  writer("linux_a");
  tmfile* f;
  ASSERT_EQ(tmstore_openfile(store(), &f, "/public/empty", 15), 0);
  // Closed without a write, the file stays at length zero. The folder now gets three entries, of
  // which one qualifies as a member.
  tmfile_close(f);
  ASSERT_EQ(tmstore_mkdir(store(), "/public/sub", 0), 0);
  tmsegment* view = subscribe();
  EXPECT_EQ(tmidx_count(&view->members), 1u);
  tmsegment_free(view);

  // The scope may also be written as a path with a leading slash.
  tmsegment* same = subscribe("/public");
  EXPECT_EQ(tmidx_count(&same->members), 1u);
  tmsegment_free(same);
}

TEST_F(SubscribeTest, SubscribingAMissingFolderFails) {
  // The non-null start value shows that a failing subscribe sets the result to null itself.
  tmsegment* view = reinterpret_cast<tmsegment*>(1);
  EXPECT_EQ(tmstore_subscribe(store(), &view, "public"), -1);
  EXPECT_EQ(view, nullptr);
}

TEST_F(SubscribeTest, AtMost257Members) {
  // 300 writers against a limit of 257 leave 43 out. Reaching the limit is a warning: subscribe
  // still returns 0 with a usable view.
  for (int i = 0; i < 300; ++i) writer(("w" + std::to_string(i)).c_str());
  testing::internal::CaptureStderr();
  tmsegment* view = subscribe();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "tmstat: tmstore_subscribe: maximum segments reached\n");
  EXPECT_EQ(tmidx_count(&view->members), 257u);
  tmsegment_free(view);
}

TEST_F(SubscribeTest, TheFirstMemberDecidesATablesLayout) {
  add(writer("first", "peers", 16), 1, 1, "peers");
  add(writer("second", "peers", 32), 2, 2, "peers");
  tmsegment* view = subscribe();
  ASSERT_EQ(tmidx_count(&view->members), 2u);
  uint32_t size;
  tmstat_table_row_size(view, "peers", &size);
  // The members disagree, 16 against 32 bytes; the view reports the first one's size and still
  // yields the rows of both.
  EXPECT_EQ(size, 16u);
  EXPECT_EQ(rows(view, "peers").size(), 2u);
  tmsegment_free(view);
}

TEST_F(SubscribeTest, UnionsRegisterSortedTablesOnlyFromOneMember) {
  tmsegment* a = writer("a");
  tmsegment* b = writer("b");
  // The flag is set in the writer's own table row, from where the readers below pick it up.
  tmstat_table(a, "t")->row->is_sorted = 1;
  tmstat_table(b, "t")->row->is_sorted = 1;
  tmsegment* one = nullptr;
  tmsegment* two = nullptr;
  tmsegment* members[2];
  ASSERT_EQ(tmstore_read(store(), &members[0], "/public/a"), 0);
  EXPECT_EQ(members[0]->mode, TMSEG_SINGLE);
  EXPECT_EQ(tmstat_is_table_sorted(members[0], "t"), 1);
  tmsegment_free(members[0]);

  tmsegment* view = subscribe();
  // Re-home the subscribed members into unions of our own.
  ASSERT_EQ(tmidx_count(&view->members), 2u);
  members[0] = static_cast<tmsegment*>(tmidx_get(&view->members, 0));
  members[1] = static_cast<tmsegment*>(tmidx_get(&view->members, 1));
  // Emptying the count makes the view forget its members, so freeing it does not release the two
  // segments that the unions take over next.
  view->members.c = 0;
  tmsegment_free(view);
  ASSERT_EQ(tmstat_union(&one, store(), members, 1), 0);
  ASSERT_EQ(tmstat_union(&two, store(), &members[1], 1), 0);
  EXPECT_EQ(one->mode, TMSEG_UNION);
  EXPECT_EQ(tmstat_is_table_sorted(one, "t"), 1);
  tmsegment_free(one);
  tmsegment_free(two);

  tmsegment* both = subscribe();
  // Each member is sorted by itself, but rows of two members read one after the other need not be,
  // so the joint table does not claim it.
  EXPECT_EQ(tmstat_is_table_sorted(both, "t"), 0);
  tmsegment_free(both);
}

TEST_F(SubscribeTest, TruncatedAndEmptyFilesAreRefused) {
  // 12289 is one byte past three units of 4096, and 0 is an empty file; both get the same message
  // and error.
  for (uint64_t length : {uint64_t(4096 * 3 + 1), uint64_t(0)}) {
    tmfile* f;
    ASSERT_EQ(tmstore_openfile(store(), &f, "/x", 15), 0);
    tmsegment* s = reinterpret_cast<tmsegment*>(1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(tmfile_subscribe(f, &s, length, "", "x"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "tmstat: tmfile_subscribe: file appears truncated\n");
    EXPECT_EQ(err(), TMERR_INVAL);
    // Unlike tmstore_subscribe, this call leaves the result pointer untouched on failure, and the
    // file remains the caller's to close.
    EXPECT_EQ(s, reinterpret_cast<tmsegment*>(1));
    tmfile_close(f);
  }
}

TEST_F(SubscribeTest, RefreshRebuildsOnlyWhenIdleAndChanged) {
  writer("a");
  tmsegment* view = subscribe();
  EXPECT_EQ(tmidx_count(&view->members), 1u);
  // The manual clock has not advanced, so this new entry leaves the folder's time equal to the one
  // the view remembers.
  tmsegment* b = writer("b", "only_b");
  tmsegment_refresh(view, 0);
  EXPECT_EQ(tmstat_table(view, "only_b"), nullptr) << "the folder's time has not moved";

  clock_.advance(2'000'000);
  tmstore_unlink(store(), "/public/none");  // nothing there: the time stays
  tmfile* f;
  ASSERT_EQ(tmstore_openfile(store(), &f, "/public/touch", 15), 0);  // an entry below: the time moves
  tmfile_close(f);
  tmsegment* member = static_cast<tmsegment*>(tmidx_get(&view->members, 0));
  tmtable* t = tmstat_table(member, "t");
  // One outstanding row, even on a member's table, makes the view busy. A rebuild now would pull
  // the table from under its holder.
  tmrow* held = tmrow_weak(t, 0, nullptr);
  tmsegment_refresh(view, 0);
  EXPECT_EQ(tmstat_table(view, "only_b"), nullptr) << "a held row keeps the view";
  EXPECT_FALSE(tmsegment_idle(view));
  tmrow_drop(held);
  tmsegment_refresh(view, 0);
  ASSERT_NE(tmstat_table(view, "only_b"), nullptr);
  EXPECT_EQ(tmstat_table(view, "only_b")->segment, view);
  // The members are a and b; the empty touch file only served to move the folder's time.
  EXPECT_EQ(tmidx_count(&view->members), 2u);

  // A new table inside an existing file does not touch the folder, so only a forced refresh finds
  // it.
  ASSERT_EQ(tmsegment_newtable(b, nullptr, "later", nullptr, 0, 8), 0);
  tmsegment_refresh(view, 1);
  EXPECT_NE(tmstat_table(view, "later"), nullptr) << "forced";
  tmsegment_refresh(view, 0);
  tmsegment_free(view);
}

TEST_F(SubscribeTest, ReadAndExtractSingleFiles) {
  add(writer("a"), 4, 40);
  tmsegment* one = nullptr;
  ASSERT_EQ(tmstore_read(store(), &one, "/public/a"), 0);
  ASSERT_EQ(tmidx_count(&one->members), 1u);
  EXPECT_EQ(rows(one).size(), 1u);
  tmsegment_refresh(one, 1);  // only folder views are refreshed
  EXPECT_EQ(tmidx_count(&one->members), 1u);
  tmsegment_free(one);
  testing::internal::CaptureStderr();
  // A folder cannot be read as a single file.
  EXPECT_EQ(tmstore_read(store(), &one, "/public"), -1);
  EXPECT_EQ(
      testing::internal::GetCapturedStderr().rfind("tmstat: tmstore_read: tmstore_openfile: /public: ", 0),
      0u);
  EXPECT_EQ(tmstore_extract(store(), "/public/a", nullptr), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(tmstore_extract(store(), "/public/none", nullptr), -1);
  testing::internal::GetCapturedStderr();
  // A folder view cannot be unlinked. The assignment inside the call keeps the handle so that it
  // can be freed.
  EXPECT_EQ(tmstat_unlink(one = subscribe()), -1);
  EXPECT_EQ(err(), TMERR_INVAL);
  tmsegment_free(one);
}

// A reader meets a ".table" row whose bit is set before its bytes are
// written: it registers the tables before it and reads the rest next time.
TEST_F(SubscribeTest, HalfWrittenTableRowIsSkippedAndRetried) {
  tmsegment* w = writer("a");
  add(w, 1, 1);
  tmslab* slab0 = slabOf(w, 0);
  const uint32_t slot = 5;  // after the four meta tables and "t"
  // Five low bits stand for slots 0 to 4, the four meta tables and "t", so slot 5 is the first
  // free one.
  ASSERT_EQ(slab0->bitmap, 0x1fu);
  slab0->bitmap |= 1u << slot;
  tmsegment* view = subscribe();
  tmsegment* member = static_cast<tmsegment*>(tmidx_get(&view->members, 0));
  EXPECT_EQ(tmidx_count(&member->tables), 5u);
  EXPECT_NE(tmstat_table(view, "t"), nullptr);
  EXPECT_TRUE(view->incomplete);

  // The writer finishes the row; the folder's time has not changed.
  tmtable_row* row = reinterpret_cast<tmtable_row*>(reinterpret_cast<char*>(slab0) + (slot + 1) * 64);
  strcpy(row->name, "late");
  row->rowsz = 8;
  row->tableid = 5;
  // The incomplete mark makes an unforced refresh rebuild even though the folder's time is the
  // same.
  tmsegment_refresh(view, 0);
  EXPECT_NE(tmstat_table(view, "late"), nullptr);
  EXPECT_FALSE(view->incomplete);
  tmsegment_free(view);
  // Frees the slot again before the fixture destroys a writer that never allocated it.
  slab0->bitmap &= ~(1ull << slot);
  memset(row, 0, 64);
}

TEST_F(SubscribeTest, SlabWithoutMagicIsSkippedUntilItsHeaderIsWritten) {
  tmsegment* w = writer("a");
  add(w, 1, 1);
  tmslab* slab0 = slabOf(w, 0);
  slab0->magic = 0;
  testing::internal::CaptureStderr();
  tmsegment* view = subscribe();
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("tmstat: tmstore_subscribe: /public/a: ", 0), 0u);
  EXPECT_EQ(tmidx_count(&view->members), 0u);
  EXPECT_TRUE(view->incomplete);
  slab0->magic = TM_SLAB_MAGIC;
  tmsegment_refresh(view, 0);
  ASSERT_EQ(tmidx_count(&view->members), 1u);
  EXPECT_EQ(rows(view).size(), 1u);

  // A grown slab whose header is not written yet stays out of the reader's view.
  for (uint32_t i = 2; i < 64; ++i) add(w, i, 1);
  // A row's id divided by 256 gives its slab's index. The 64th row is alone in a new slab, so
  // hiding that slab leaves 63.
  tmslab* fresh = slabOf(w, uint32_t(add(w, 64, 1)->id) / 256);
  fresh->magic = 0;
  EXPECT_EQ(rows(view).size(), 63u);
  fresh->magic = TM_SLAB_MAGIC;
  EXPECT_EQ(rows(view).size(), 64u);
  tmsegment_free(view);
}

TEST_F(SubscribeTest, DamagedColumnRowsFailTheMemberNotTheReader) {
  tmsegment* w = writer("a");
  tmslab* columns = slabOf(w, 1);
  // Eight steps of 64 bytes, one of them the header, lead to slot 7; the name check below guards
  // against a changed layout.
  tmcolumn_row* first = reinterpret_cast<tmcolumn_row*>(reinterpret_cast<char*>(columns) + 8 * 64);
  ASSERT_STREQ(first->name, "id");
  first->offset = 60000;  // outside the row
  testing::internal::CaptureStderr();
  tmsegment* view = subscribe();
  EXPECT_NE(testing::internal::GetCapturedStderr().find("tmstore_subscribe: /public/a"), std::string::npos);
  // Subscribe itself still succeeds; the damaged member is reported and dropped.
  EXPECT_EQ(tmidx_count(&view->members), 0u);
  tmsegment_free(view);
  first->offset = 0;
}

// A view released while a caller still holds one of its rows: the holder's
// handle stays safe to drop.
TEST_F(SubscribeTest, ReleasingAViewWithHeldRowsWarnsAndLeavesTheHandleInert) {
  writer("a");
  tmsegment* view = subscribe();
  tmtable* registered = tmstat_table(view, "t");
  tmrow* held = tmrow_private(registered);
  testing::internal::CaptureStderr();
  tmsegment_free(view);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "tmstat: BUG: tmsegment_free invoked on a handle with rows outstanding; release all rows before "
            "calling "
            "tmsegment_free\n");
  // Freeing the view cuts the row off from its data, so the holder reads null and not released
  // memory.
  EXPECT_EQ(tmrow_data(held), nullptr);
  tmrow_drop(held);
}

}  // namespace
