/*
 * Tests the thread watchdog, first by calling verifythreads() by hand and then through its own
 * running thread. A monitored thread reports with singlemon_heartbeat(); a check adds a miss to a
 * thread that was silent since the last one, and fails once the misses pass twelve. Misses count
 * only in some run states, so the fixture sets a state in which they do.
 */
#include "vantor-common/qvl-basic/threads/threadmon.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "ManualClock.h"
#include "vantor-common/qvl-basic/log/Emitter.h"
#include "vantor-common/qvl-basic/os/run_state.h"

namespace {

class ThreadmonTest : public ::testing::Test {
 protected:
  // The run state is shared by the whole process, so TearDown puts it back to 0. Without state 2,
  // silent threads would gather no misses.
  void SetUp() override { vn_set_g_state(2); }
  void TearDown() override { vn_set_g_state(0); }
};

TEST_F(ThreadmonTest, SilentThreadIsStuckAtTheThirteenthCheck) {
  threadmon tm;
  singlemon* quiet = tm.addthread("quiet");
  for (int check = 1; check <= 12; ++check) {
    EXPECT_TRUE(tm.verifythreads()) << check;
    EXPECT_EQ(quiet->misses, static_cast<uint32_t>(check));
  }
  EXPECT_FALSE(tm.verifythreads());
}

TEST_F(ThreadmonTest, BeatingThreadsDeactivatedOnesAndIdleStatesAreNeverFlagged) {
  threadmon tm;
  singlemon* beating = tm.addthread("beating");
  singlemon* off = threadmon_addthread(&tm, nullptr);
  EXPECT_EQ(off->name, "<anon>");
  singlemon_deactivate(off);
  // 100 rounds go far beyond the 13 checks that a silent active thread survives at most.
  for (int i = 0; i < 100; ++i) {
    singlemon_heartbeat(beating);
    ASSERT_TRUE(tm.verifythreads());
  }
  EXPECT_EQ(beating->misses, 0u);
  EXPECT_EQ(off->misses, 0u);

  singlemon* silent = tm.addthread("silent");
  // In these states silence is not counted at all, so 200 checks leave misses at 0, although the
  // thread never beat.
  for (int state : {0, 1, 5, 6}) {
    vn_set_g_state(state);
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(tm.verifythreads());
  }
  EXPECT_EQ(silent->misses, 0u);
  EXPECT_EQ(silent->beats, 0u);

  threadmon empty;
  vn_set_g_state(3);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(empty.verifythreads());
}

TEST_F(ThreadmonTest, MissesResetOnABeat) {
  threadmon tm;
  singlemon* t = tm.addthread("flaky");
  for (int i = 0; i < 12; ++i) tm.verifythreads();
  EXPECT_EQ(t->misses, 12u);
  // After 12 misses the next silent check would fail. A single beat sets the count back to 0
  // instead of lowering it by one.
  singlemon_heartbeat(t);
  EXPECT_TRUE(tm.verifythreads());
  EXPECT_EQ(t->misses, 0u);
}

// The whole schedule on a clock that jumps through each sleep: started at
// 00:00:00, a thread that never beats is declared stuck at the 13th check,
// 20 s + 12 x 10 s later, and the process ends with status 0.
TEST_F(ThreadmonTest, WatchdogRestartsTheProcessAfterTheSchedule) {
  // The statement runs in a child process, so the time zone, clock, emitter and run state it sets
  // do not reach other tests. 20 + 12 x 10 is 140 s, the 00:02:20 in the expected line.
  EXPECT_EXIT(
      {
        setenv("TZ", "UTC0", 1);
        tzset();
        static velomar::test::ManualClock clock(1'000'000'000'000, 1'767'225'600'000'000);  // 2026-01-01
        qvl::setClock(&clock);
        BasicLog::set_emitter(BasicLog::Emitter::make_emitter("stderr", nullptr));
        vn_set_g_state(2);
        threadmon* tm = threadmon_create();
        threadmon_addthread(tm, "stuck");
        threadmon_startup(tm);
        for (;;) pause();
      },
      ::testing::ExitedWithCode(0),
      "2026-01-01 00:02:20.000000\\] threadmon reporting \\(for restart\\) stuck thread: : name=stuck\n"
      ".*apparent stuck thread, restarting the process\n.*Restarting HIP daemon\n"
      ".*OSUtils::restartDaemon: simply terminating now");
}

// On the real clock: the watchdog sees the stop request within its 2 s nap.
TEST_F(ThreadmonTest, StartupOnceShutdownStops) {
  threadmon* tm = threadmon_create();
  threadmon_startup(tm);
  // A second startup changes nothing: one shutdown is still enough to stop.
  threadmon_startup(tm);
  EXPECT_EQ(tm->state(), THREADMON_RUNNING);
  threadmon_shutdown(tm);
  EXPECT_EQ(tm->state(), THREADMON_STOPPED);
  threadmon_destroy(tm);

  threadmon* idle = threadmon_create();
  threadmon_shutdown(idle);  // never started
  EXPECT_EQ(idle->state(), THREADMON_STOPPED);
  // Stopped is final, even for a monitor that never ran.
  threadmon_startup(idle);
  EXPECT_EQ(idle->state(), THREADMON_STOPPED);
  threadmon_destroy(idle);
  // The flat functions accept null and do nothing visible.
  threadmon_startup(nullptr);
  singlemon_heartbeat(nullptr);
}

}  // namespace
