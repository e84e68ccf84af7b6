/*
 * Exercises thread sleeping, naming and waiting, together with a lock-guarded value, owning
 * pointers and process exit. Most timing tests install a manual clock, so sleeps advance simulated
 * time and can be counted and compared exactly. The guarded value is tested with a real second
 * thread and real time instead. Waiting is driven by predicates that count their calls, and
 * ownership by a type that counts its live objects.
 */
#include "vantor-common/qvl-basic/threads/ThreadUtils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ManualClock.h"

using velomar::test::ManualClock;
using velomar::test::ScopedClock;

namespace {

// Below five seconds the nap is exact to the tick; from there on only whole seconds are slept, so
// 5'500'000 becomes 5'000'000. Negative requests do not sleep.
TEST(ThreadNap, SleepLengths) {
  ManualClock clock(1'000'000, 1'000'000);
  ScopedClock installed(clock);
  const struct {
    long asked;
    long slept;
  } cases[] = {
      {0, 0}, {-5, 0}, {1, 1}, {4'999'999, 4'999'999}, {5'500'000, 5'000'000}, {12'900'000, 12'000'000}};
  for (const auto& c : cases) {
    const long before = clock.monotonicTicks();
    thread_nap(c.asked);
    EXPECT_EQ(clock.monotonicTicks() - before, c.slept) << c.asked;
  }
}

TEST(ThreadSleep, ResumesUntilTheTargetAndStopsShortOfFive) {
  ManualClock clock(1'000'000, 1'000'000);
  ScopedClock installed(clock);
  long before = clock.wallTicks();
  // Zero still sleeps, for a single tick, unlike the request for 3 below.
  thread_sleep(0);
  EXPECT_EQ(clock.wallTicks() - before, 1);
  before = clock.wallTicks();
  thread_sleep(3);
  EXPECT_EQ(clock.wallTicks() - before, 0);  // less than 5 remain: no sleep
  before = clock.wallTicks();
  thread_sleep(7'300'000);  // 7 s (whole seconds), then 0.3 s
  EXPECT_EQ(clock.wallTicks() - before, 7'300'000);
  // One sleep for the request of 0, none for 3, and two for 7.3 seconds.
  EXPECT_EQ(clock.sleeps(), 3);
}

TEST(ThreadNames, SetAndGet) {
  // A thread of its own, so that the test runner's thread keeps its name.
  std::thread([] {
    EXPECT_EQ(thread_setname("watchdog"), 0);
    std::string name;
    thread_getname(name);
    EXPECT_EQ(name, "watchdog");
    EXPECT_NE(thread_setname(nullptr), 0);  // "<anonymous thread>" is too long
    // Linux allows 15 characters plus the terminator. A refused name must leave the earlier one in
    // place, as the read below confirms.
    EXPECT_NE(thread_setname("a-name-longer-than-15"), 0);
    thread_getname(name);
    EXPECT_EQ(name, "watchdog");
  }).join();
}

// Becomes true at a chosen call and stays true. The count is raised before the callback runs, so
// the callback sees 1 on the first test; it is mutable because the predicate method is const.
struct CountingPredicate : Predicate0 {
  mutable int calls = 0;
  int trueFrom;  // the call from which it holds
  std::function<void(int)> onCall;
  explicit CountingPredicate(int from) : trueFrom(from) {}
  bool predicate0() const override {
    ++calls;
    if (onCall) onCall(calls);
    return calls >= trueFrom;
  }
};

TEST(WaitUntil, TrueAtOnceReadsNoClock) {
  ManualClock clock(5, 5);
  ScopedClock installed(clock);
  CountingPredicate p(1);
  EXPECT_TRUE(waitUntil(p, 1'000'000));
  EXPECT_EQ(p.calls, 1);
  EXPECT_EQ(clock.sleeps(), 0);
}

TEST(WaitUntil, TimesOutTestingEveryTenMilliseconds) {
  ManualClock clock(5, 1'000'000);
  ScopedClock installed(clock);
  // A threshold of 1 << 30 is never reached within the timeout, so the predicate stays false.
  CountingPredicate never(1 << 30);
  EXPECT_FALSE(waitUntil(never, 1'000'000));
  // After 100 sleeps exactly 1'000'000 ticks have passed, which is not yet beyond the deadline, so
  // one more sleep follows.
  EXPECT_EQ(clock.sleeps(), 101);  // 0 .. 1.01 s in 10 ms steps, then past the deadline
  CountingPredicate later(5);
  EXPECT_TRUE(waitUntil(later, 1'000'000));
}

TEST(WaitUntil, BackwardWallStepRestartsTheTimeout) {
  ManualClock clock(5, 1'000'000'000);
  ScopedClock installed(clock);
  CountingPredicate never(1 << 30);
  // Half-way through, the wall clock jumps back an hour: the wait starts over.
  never.onCall = [&](int call) {
    // Fires inside the predicate, so the step falls between two sleeps of the wait.
    if (call == 51) clock.stepWall(-3'600'000'000);
  };
  // Measured on the monotonic clock, because the wall clock is moved. The sum is 490'000 ticks up
  // to the step and then a whole new timeout of 1'010'000, one 10 ms step beyond the limit.
  const long monoBefore = clock.monotonicTicks();
  EXPECT_FALSE(waitUntil(never, 1'000'000));
  EXPECT_EQ(clock.monotonicTicks() - monoBefore, 490'000 + 1'010'000);
}

TEST(AtomicValueTest, GuardedReadsWritesAndWaits) {
  AtomicValue<int> v(3);
  EXPECT_EQ(v.get(), 3);
  EXPECT_TRUE(v.equals(3));
  {
    // While this lock lives, the value is used through the overloads that take it; the plain ones
    // lock for themselves and are used outside the block.
    AtomicValue<int>::held_lock held(v);
    v.set(4, held);
    EXPECT_EQ(v.get(held), 4);
    EXPECT_TRUE(v.equals(4, held));
  }
  // Holds as long as the value is 4, so the wait below ends when the other thread stores 5.
  AtomicEqualityTestPredicate<int> isFour(v, 4);
  EXPECT_TRUE(isFour.predicate0());
  std::thread changer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    AtomicValue<int>::held_lock held(v);
    v.set(5, held);
  });
  // The time-out only gives up on a change that never comes.
  EXPECT_TRUE(waitWhile(isFour, 60'000'000));
  changer.join();
  EXPECT_EQ(v.get(), 5);
}

// Counts live objects, so a leak leaves the count above zero and a double delete takes it below.
struct TrackedThreadUtils {
  static int alive;
  TrackedThreadUtils() { ++alive; }
  ~TrackedThreadUtils() { --alive; }
};
int TrackedThreadUtils::alive = 0;

TEST(ScopedOwners, ClearAssignAndVectors) {
  {
    ScopedPtr<TrackedThreadUtils> p(new TrackedThreadUtils);
    EXPECT_TRUE(p.is_valid());
    TrackedThreadUtils* second = new TrackedThreadUtils;
    // Taking the second object must delete the first, which leaves one alive.
    p.assign(second);
    EXPECT_EQ(TrackedThreadUtils::alive, 1);
    // Deleting the old pointer here without comparing would destroy the very object being
    // assigned.
    p.assign(second);  // the same pointer: kept
    EXPECT_EQ(TrackedThreadUtils::alive, 1);
  }
  EXPECT_EQ(TrackedThreadUtils::alive, 0);

  std::vector<TrackedThreadUtils*> items{new TrackedThreadUtils, nullptr, new TrackedThreadUtils};
  clear_vector(items);
  EXPECT_TRUE(items.empty());
  EXPECT_EQ(TrackedThreadUtils::alive, 0);

  // Static, so the lambda reaches it without a capture. It is reset by assignment because a static
  // keeps its value if the test runs again in the same process.
  static int disposed;
  disposed = 0;
  std::vector<TrackedThreadUtils*> more{new TrackedThreadUtils, nullptr};
  clear_vector<TrackedThreadUtils>(more, [](TrackedThreadUtils* t) {
    ++disposed;
    delete t;
  });
  EXPECT_EQ(disposed, 2);  // null slots are handed over too
}

// Each exit happens in a child process, so the runner survives. The last case expects empty error
// output, which shows that the registered handler did not print.
TEST(ExitProcess, StatusByReason) {
  EXPECT_EXIT(exit_process(EXIT_PROCESS_NORMAL), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(exit_process(EXIT_PROCESS_SHUTDOWN), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(exit_process(EXIT_PROCESS_USAGE), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(exit_process(EXIT_PROCESS_INIT), ::testing::ExitedWithCode(101), "");
  EXPECT_EXIT(exit_process(EXIT_PROCESS_ERROR), ::testing::ExitedWithCode(101), "");
  EXPECT_EXIT(exit_process(EXIT_PROCESS_EXCEPTION), ::testing::ExitedWithCode(101), "");
  EXPECT_EXIT(exit_process(EXIT_PROCESS_CONFIG), ::testing::ExitedWithCode(1), "");
  // At once: exit handlers do not run.
  EXPECT_EXIT(
      {
        std::atexit([] { std::fprintf(stderr, "handler ran\n"); });
        exit_process(EXIT_PROCESS_NORMAL);
      },
      ::testing::ExitedWithCode(0), "^$");
}

}  // namespace
