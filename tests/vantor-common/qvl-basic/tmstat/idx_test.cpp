// Index arrays and page-list cursors.
#include "vantor-common/qvl-basic/tmstat/tmidx.h"

#include <gtest/gtest.h>

namespace {

// Pins down the growth, removal and lookup rules of the tmidx pointer array, then the walk of a
// tmiov_cur over a list of memory pieces. Each fixture initialises its container with its own
// tmenv and frees it in the destructor, so a test starts from an empty array or from three pieces
// of 4096 bytes. Items are only addresses inside the fixture and are compared as pointers. Broken
// preconditions are checked with death tests, which run the call in a child process and leave the
// fixture's state as it was.
class IdxTest : public ::testing::Test {
 protected:
  IdxTest() { tmidx_init(&idx_, &env_); }
  ~IdxTest() override { tmidx_free(&idx_); }
  void* p(int i) { return &items_[i]; }

  tmenv env_;
  tmidx idx_;
  int items_[8] = {};
};

TEST_F(IdxTest, GrowsByDoubling) {
  const uint32_t caps[] = {1, 2, 4, 4, 8};
  for (int i = 0; i < 5; ++i) {
    tmidx_add(&idx_, p(i));
    EXPECT_EQ(idx_.capacity, caps[i]);
    EXPECT_EQ(tmidx_count(&idx_), uint32_t(i + 1));
  }
  EXPECT_EQ(tmidx_get(&idx_, 5), nullptr);
  // Read past the accessor: slot 5 is allocated, as the capacity is 8, and unused slots must hold
  // null.
  EXPECT_EQ(idx_.items[5], nullptr);
}

TEST_F(IdxTest, SetGrowsToAPowerOfTwo) {
  // Index 5 needs six slots, rounded up to 8; the skipped slots 0 to 4 count as items but read as
  // null.
  tmidx_set(&idx_, 5, p(0));
  EXPECT_EQ(idx_.capacity, 8u);
  EXPECT_EQ(tmidx_count(&idx_), 6u);
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(tmidx_get(&idx_, i), nullptr);
  tmidx other;
  tmidx_init(&other, &env_);
  tmidx_set(&other, 0, p(1));
  EXPECT_EQ(other.capacity, 1u);
  EXPECT_EQ(tmidx_count(&other), 1u);
  tmidx_free(&other);
}

TEST_F(IdxTest, RemoveMovesTheLastItemAndDeleteTakesEveryCopy) {
  tmidx_add(&idx_, p(0));
  tmidx_add(&idx_, p(1));
  tmidx_add(&idx_, p(2));
  // The last item fills the hole, so p(0), p(1), p(2) becomes p(2), p(1); order is not kept.
  tmidx_remove(&idx_, 0);
  ASSERT_EQ(tmidx_count(&idx_), 2u);
  EXPECT_EQ(tmidx_get(&idx_, 0), p(2));
  EXPECT_EQ(tmidx_get(&idx_, 1), p(1));
  tmidx_add(&idx_, p(2));
  // The array is p(2), p(1), p(2) here, so both the first and the last slot must go.
  tmidx_delete(&idx_, p(2));
  EXPECT_EQ(tmidx_count(&idx_), 1u);
  EXPECT_EQ(tmidx_find(&idx_, p(1)), 0);
  EXPECT_EQ(tmidx_find(&idx_, p(2)), -1);
  EXPECT_EQ(tmidx_get(&idx_, 1), nullptr);
}

TEST_F(IdxTest, BrokenPreconditionsEndTheProcess) {
  EXPECT_DEATH(tmidx_add(&idx_, nullptr), "tmstat: tmidx_add:[0-9]+: assertion 'p != NULL' failed.");
  EXPECT_DEATH(tmidx_remove(&idx_, 0), "assertion 'i < idx->c' failed");
}

class IovTest : public ::testing::Test {
 protected:
  IovTest() {
    tmiov_list_init(&list_, &env_);
    for (auto& piece : pieces_) tmiov_list_add(&list_, piece, sizeof piece);
    tmiov_cursor_init(&cur_, &list_);
  }
  ~IovTest() override { tmiov_list_free(&list_); }

  tmenv env_;
  tmiov_list list_;
  tmiov_cur cur_;
  char pieces_[3][4096];
};

TEST_F(IovTest, CursorMovesAcrossPieces) {
  struct {
    uint64_t start;
    int64_t move;
    uint32_t idx;
    uint64_t offset;
  } cases[] = {{0, 4096, 1, 0},     {0, 5000, 1, 904}, {100, 4000, 1, 4},
               {0, 3 * 4096, 3, 0}, {0, 99999, 3, 0},  {10, 0, 0, 10}};
  // The first move sets the start and the second is the one under test. From 100, moving 4000
  // reaches byte 4100, which is offset 4 of piece 1; 99999 stops at the end, index 3 and offset 0.
  for (const auto& c : cases) {
    tmiov_cursor_init(&cur_, &list_);
    tmiov_cursor_move(&cur_, int64_t(c.start));
    tmiov_cursor_move(&cur_, c.move);
    EXPECT_EQ(cur_.idx, c.idx) << c.start << "+" << c.move;
    EXPECT_EQ(cur_.offset, c.offset) << c.start << "+" << c.move;
  }
  tmiov_cursor_init(&cur_, &list_);
  tmiov_cursor_move(&cur_, 5000);
  uint64_t left;
  EXPECT_EQ(tmiov_cursor(&cur_, &left), pieces_[1] + 904);
  EXPECT_EQ(left, 4096u - 904);
  // Goes to the start of the next piece, whatever the offset in the current one.
  tmiov_cursor_next(&cur_);
  EXPECT_EQ(tmiov_cursor(&cur_, &left), pieces_[2]);
  tmiov_cursor_next(&cur_);
  EXPECT_EQ(tmiov_cursor(&cur_, &left), nullptr);
  EXPECT_EQ(left, 0u);
  EXPECT_DEATH(tmiov_cursor_next(&cur_), "assertion 'cursor->idx < list->c' failed");
}

TEST_F(IovTest, EmptyListAndBadPieces) {
  tmiov_list empty;
  tmiov_list_init(&empty, &env_);
  tmiov_cur c;
  tmiov_cursor_init(&c, &empty);
  // A nonzero start proves that the cursor call writes the zero itself.
  uint64_t left = 7;
  EXPECT_EQ(tmiov_cursor(&c, &left), nullptr);
  EXPECT_EQ(left, 0u);
  EXPECT_DEATH(tmiov_list_add(&empty, pieces_[0], 0),
               "tmstat: tmiov_list_add:[0-9]+: assertion 'size != 0' failed.");
  EXPECT_DEATH(tmiov_cursor_move(&cur_, -1), "assertion 'adjust >= 0' failed");
  tmiov_list_free(&empty);
}

}  // namespace
