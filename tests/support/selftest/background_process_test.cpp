// A program left running: how its end, or no end in time, is reported.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "Background.h"
#include "TempDir.h"

using velomar::test::BackgroundProcess;
using velomar::test::RunResult;
using velomar::test::TempDir;

namespace {
using namespace std::chrono_literals;

// Each way of ending; the wait's limit is far longer than any of them takes.
TEST(BackgroundProcessWait, ReportsTheEndItWokeFor) {
  struct Case {
    const char* script;
    int exitCode;
    int signal;
    const char* out;
  };
  const Case cases[] = {
      {"echo out; echo err >&2; exit 3", 3, 0, "out\n"},
      {"exit 0", 0, 0, ""},
      {"kill -TERM $$", -1, SIGTERM, ""},
  };
  for (const Case& c : cases) {
    TempDir dir("bgwait");
    BackgroundProcess p({"sh", "-c", c.script}, dir.file("out"), dir.file("err"));
    const RunResult r = p.wait(120s);
    EXPECT_FALSE(r.timedOut) << c.script;
    EXPECT_EQ(r.exitCode, c.exitCode) << c.script;
    EXPECT_EQ(r.signal, c.signal) << c.script;
    EXPECT_EQ(r.out, c.out) << c.script;
    EXPECT_FALSE(p.running()) << c.script;
    // A second wait reports the same end.
    EXPECT_EQ(p.wait(0ms).exitCode, c.exitCode) << c.script;
  }
}

// A program that does not end within the limit is reported as such and
// still runs; it ends on a signal and the next wait sees that.
TEST(BackgroundProcessWait, NoEndWithinTheLimitIsATimeout) {
  TempDir dir("bgwait");
  BackgroundProcess p({"sleep", "600"}, dir.file("out"), dir.file("err"));
  const RunResult r = p.wait(20ms);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_TRUE(p.running());
  ASSERT_TRUE(p.signal(SIGKILL));
  const RunResult killed = p.wait(120s);
  EXPECT_FALSE(killed.timedOut);
  EXPECT_EQ(killed.signal, SIGKILL);
}

// The condition is looked at until it holds, however late in the wait.
TEST(WaitForCondition, HoldsOnceAnotherThreadMakesItTrue) {
  std::atomic<int> looks{0};
  std::atomic<bool> done{false};
  std::thread setter([&] {
    while (looks.load() < 20) std::this_thread::yield();
    done = true;
  });
  EXPECT_TRUE(velomar::test::waitFor(
      [&] {
        ++looks;
        return done.load();
      },
      120s));
  setter.join();
  EXPECT_FALSE(velomar::test::waitFor([] { return false; }, 0ms));
}

}  // namespace
