// Declared statistics tables and the function profiler.
#include "util/tmstat.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>

#include "ManualClock.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"
#include "vantor-common/qvl-basic/log/LogCount.h"
#include "vantor-common/qvl-basic/tmstat/tmstat_singleton.h"

using velomar::test::ManualClock;
using velomar::test::ScopedClock;

namespace {

struct Row {
  uint32_t id;
  uint32_t packets;
};

const tmcol kRowCols[] = {{"id", 4, 0, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY},
                          {"packets", 4, 4, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM}};

// Table names unique within the process: every context of these tests
// creates its tables in the same segment.
std::string uniqueName(const char* tag) {
  static std::atomic<int> n{0};
  return std::string("t_") + tag + std::to_string(n++);
}

struct Decl {
  hip_tmdecl decl{};
  explicit Decl(const std::string& name) {
    std::snprintf(decl.name, sizeof decl.name, "%s", name.c_str());
    decl.cols = kRowCols;
    decl.ncols = 2;
    decl.rowsize = sizeof(Row);
  }
};

TEST(HipTmctx, CreatesEveryDeclaredTable) {
  hip_tmctx ctx{};
  Decl a(uniqueName("a")), b(uniqueName("b")), c(uniqueName("c"));
  hip_tmdecl_register(&ctx, &a.decl);
  hip_tmdecl_register(&ctx, &b.decl);
  hip_tmdecl_register(&ctx, &c.decl);
  // Declarations gather in reverse order of registration.
  EXPECT_EQ(ctx.head, &c.decl);
  EXPECT_EQ(c.decl.next, &b.decl);
  ASSERT_EQ(hip_tmctx_init(&ctx), 0);
  for (Decl* d : {&a, &b, &c}) {
    EXPECT_EQ(d->decl.ctx, &ctx);
    ASSERT_NE(d->decl.table, nullptr);
    EXPECT_EQ(tmstat_table(ctx.segment, d->decl.name), d->decl.table);
  }
  EXPECT_EQ(ctx.segment, tmstat_singleton_getsegment());

  tmrow* handle = nullptr;
  const Row initial{7, 3};
  auto* row = static_cast<Row*>(hip_tmdecl_new(&b.decl, &handle, &initial));
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(row->id, 7u);
  EXPECT_EQ(row->packets, 3u);
  tmrow* zero = nullptr;
  EXPECT_EQ(static_cast<Row*>(hip_tmdecl_new(&b.decl, &zero, nullptr))->id, 0u);
  EXPECT_EQ(hip_tmdecl_drop(&b.decl, handle), nullptr);
  EXPECT_EQ(hip_tmdecl_drop(&b.decl, zero), nullptr);
  hip_tmctx_uninit(&ctx);
  EXPECT_EQ(ctx.lock, nullptr);
}

TEST(HipTmctx, FailsOnADuplicateName) {
  GlobalCapture capture;
  hip_tmctx ctx{};
  const std::string name = uniqueName("dup");
  Decl first(name), second(name);
  hip_tmdecl_register(&ctx, &first.decl);
  hip_tmdecl_register(&ctx, &second.decl);
  EXPECT_EQ(hip_tmctx_init(&ctx), -1);
  EXPECT_EQ(second.decl.ctx, &ctx);  // made first: the list runs backwards
  EXPECT_EQ(first.decl.ctx, nullptr);
  const std::string line = "hip_tmctx_init: register table '" + name + "': Invalid argument (2)";
  EXPECT_EQ(countPrefix(capture.lines, line), 1);
  hip_tmctx_uninit(&ctx);
}

TEST(HipTmctx, TheDaemonDeclaresFnprofile) {
  bool found = false;
  for (hip_tmdecl* d = hip_tmctx_singleton.head; d; d = d->next) {
    if (std::string(d->name) == "fnprofile") {
      found = true;
      EXPECT_EQ(d->ncols, 33);
      EXPECT_EQ(d->rowsize, 288u);
    }
  }
  EXPECT_TRUE(found);
}

// The process's own context, made once for the profiler tests.
class Fnprofile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!fnprofile_decl.ctx) {
      ASSERT_EQ(hip_tmctx_init(&hip_tmctx_singleton), 0);
    }
  }
  // Long after boot: a first occurrence in a run weighs the old average by
  // e^-(now/900 s), which is then nothing.
  ManualClock clock{100'000'000'000};
  ScopedClock scoped{clock};
};

TEST_F(Fnprofile, StepsAreTimedFromTheOneBefore) {
  static tmrow* holder = nullptr;
  fnprofile_state st;
  fnprofile_begin(&st, "hip_handle_timers_with_a_very_long_name", &holder);
  ASSERT_NE(holder, nullptr);
  auto* row = static_cast<fnprofile_row*>(tmrow_data(holder));
  EXPECT_EQ(std::string(row->name, 32), std::string("hip_handle_timers_with_a_very_lo"));
  EXPECT_EQ(row->cnt, 1u);
  EXPECT_EQ(row->last_ts, 100'000'000'000);
  clock.advance(100);
  fnprofile_event(&st, "a");
  clock.advance(30);
  fnprofile_event(&st, "b");
  clock.advance(7);
  fnprofile_event(&st, "c");
  EXPECT_EQ(row->events[0].tot, 100u);
  EXPECT_EQ(row->events[1].tot, 30u);
  EXPECT_EQ(row->events[2].tot, 7u);
  EXPECT_EQ(row->events[1].min, 30u);
  EXPECT_DOUBLE_EQ(row->events[1].avg, 30.0);

  // A second run: counts add up, min and max follow.
  fnprofile_begin(&st, "ignored: the row exists", &holder);
  EXPECT_EQ(row->cnt, 2u);
  clock.advance(50);
  fnprofile_event(&st, "a");
  EXPECT_EQ(row->events[0].cnt, 2u);
  EXPECT_EQ(row->events[0].tot, 150u);
  EXPECT_EQ(row->events[0].min, 50u);
  EXPECT_EQ(row->events[0].max, 100u);
}

TEST_F(Fnprofile, SixthEventIsIgnoredAndNamesCountTwelveCharacters) {
  static tmrow* holder = nullptr;
  fnprofile_state st;
  fnprofile_begin(&st, "six_events", &holder);
  auto* row = static_cast<fnprofile_row*>(tmrow_data(holder));
  for (const char* e : {"one", "two", "three", "four", "five", "six"}) {
    clock.advance(10);
    fnprofile_event(&st, e);
  }
  EXPECT_EQ(std::string(row->events[4].event, 4), std::string("five"));
  for (const auto& e : row->events) EXPECT_EQ(e.cnt, 1u);

  static tmrow* other = nullptr;
  fnprofile_begin(&st, "long_event_names", &other);
  row = static_cast<fnprofile_row*>(tmrow_data(other));
  fnprofile_event(&st, "fifteen_chars_x");
  fnprofile_event(&st, "fifteen_chars_y");  // the same first 12 characters
  EXPECT_EQ(std::string(row->events[0].event, 12), "fifteen_char");
  EXPECT_EQ(row->events[0].cnt, 2u);
  EXPECT_EQ(row->events[1].cnt, 0u);
}

TEST_F(Fnprofile, RepeatedEventSmoothsOverTheTimeSinceItsLastOccurrence) {
  static tmrow* holder = nullptr;
  fnprofile_state st;
  fnprofile_begin(&st, "twice", &holder);
  auto* row = static_cast<fnprofile_row*>(tmrow_data(holder));
  clock.advance(1000);
  fnprofile_event(&st, "step");
  EXPECT_DOUBLE_EQ(row->events[0].avg, 1000.0);
  // Measured from the start again (slot 1), weighted by the 450 s since
  // the first occurrence.
  clock.advance(450'000'000);
  fnprofile_event(&st, "step");
  const double x = std::exp(-0.5);
  EXPECT_EQ(row->events[0].max, 450'001'000u);
  EXPECT_NEAR(row->events[0].avg, x * 1000.0 + (1 - x) * 450'001'000.0, 1.0);
}

// A query copies a row while the profiled function runs, as the daemon's
// statistics queries do: what it copies never goes back, and every run and
// step lands (under ThreadSanitizer a plain store fails the test).
TEST_F(Fnprofile, AQueryCopiesTheRowWhileTheFunctionRuns) {
  static tmrow* holder = nullptr;
  fnprofile_state st;
  fnprofile_begin(&st, "queried", &holder);
  ASSERT_NE(holder, nullptr);
  const auto* row = static_cast<const fnprofile_row*>(tmrow_data(holder));
  std::atomic<bool> done{false};
  std::atomic<int> copies{0};
  std::atomic<bool> wentBack{false};
  std::thread query([&] {
    fnprofile_row last{};
    while (!done.load()) {
      fnprofile_row copy;
      tm_row_read(&copy, row, sizeof copy);
      if (copy.cnt < last.cnt || copy.events[0].cnt < last.events[0].cnt ||
          copy.events[0].tot < last.events[0].tot)
        wentBack = true;
      last = copy;
      copies.fetch_add(1);
    }
  });
  // It copies before the first run and again after the last.
  const auto copiedPast = [&copies](int n) {
    while (copies.load() <= n) std::this_thread::yield();
  };
  copiedPast(0);
  constexpr uint32_t kRuns = 200;
  for (uint32_t i = 0; i < kRuns; ++i) {
    if (i > 0) fnprofile_begin(&st, "queried", &holder);
    clock.advance(10);
    fnprofile_event(&st, "step");
  }
  copiedPast(copies.load());
  done = true;
  query.join();

  EXPECT_FALSE(wentBack.load());
  EXPECT_EQ(row->cnt, kRuns);
  EXPECT_EQ(std::string(row->events[0].event, 4), "step");
  EXPECT_EQ(row->events[0].cnt, kRuns);
  EXPECT_EQ(row->events[0].tot, 10u * kRuns);
}

}  // namespace
