// Named timers and delayed functions: registration as jobs on the dispatch
// thread, default names, the first and later firings on the test clock,
// failures, and the service tick on "m2mh".
#include "map2/feature/PluggablePeriodical.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "Background.h"
#include "ManualClock.h"
#include "map2/client/M2MsgHandler.h"
#include "map2/feature/DelayedFunction.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"
#include "vantor-common/qvl-basic/threads/ThreadUtils.h"

namespace {

using namespace std::chrono_literals;
using velomar::test::ManualClock;
using velomar::test::ScopedClock;
using velomar::test::waitFor;

// Timer intervals and delays are given in seconds while ManualClock::advance takes ticks, so an
// interval of 10 falls due after an advance of 10 * 1'000'000.
constexpr int64_t kSecondPluggablePeriodical = 1'000'000;

class RecorderPluggablePeriodical : public TimedFeatureInterface {
 public:
  // The name is noted before the callback runs, so a callback that throws still leaves its firing
  // in the record.
  void doPeriodic(const std::string& name) override {
    fired.push_back(name);
    if (onFire) onFire(name);
  }
  std::vector<std::string> fired;
  std::function<void(const std::string&)> onFire;
};
// Adds no behaviour, only a second dynamic type, which is what a timer added without a name is
// registered under.
class OtherRecorder : public RecorderPluggablePeriodical {};

class TimersTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Removal only posts a job, so the table does not change while this loop walks it; the flush
    // below carries the removals out. The name alone picks the timer, and null is passed because
    // the features were locals of the test body and are gone by now.
    for (const auto& [name, feature] : PluggablePeriodical::registered())
      PluggablePeriodical::remove(nullptr, name);
    runDispatchJobs();
  }
  // Runs what was posted to the process dispatcher, then stops it, so the
  // test ticks alone.
  static void runDispatchJobs() {
    M2MsgHandler* dispatcher = M2MsgHandler::getInstance();
    dispatcher->start();
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    // Jobs run in posting order, so once this last one has run, each add and remove posted before
    // it has taken effect. The promise is shared with the job, so it stays alive even if the wait
    // below gives up first.
    dispatcher->runAsync("flush", [done](const JsonHash*) { done->set_value(); });
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
    dispatcher->stop();
  }
  // Declared before the ScopedClock that refers to it: members are destroyed in reverse order, so
  // the clock outlives its use.
  ManualClock clock;
  ScopedClock scoped{clock};
};

TEST_F(TimersTest, AddAndRemoveTakeEffectAsJobsInPostingOrder) {
  RecorderPluggablePeriodical feature;
  struct Case {
    const char* name;
    std::vector<char> steps;  // 'a' add, 'r' remove
    bool registered;
  };
  const Case cases[] = {
      {"add", {'a'}, true},
      {"add then remove", {'a', 'r'}, false},
      {"remove then add", {'r', 'a'}, true},
      {"remove twice", {'a', 'r', 'r'}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (char step : c.steps) {
      if (step == 'a') PluggablePeriodical::add(&feature, 5, "timer");
      if (step == 'r') PluggablePeriodical::remove(&feature, "timer");
    }
    EXPECT_EQ(PluggablePeriodical::registered().count("timer"), 0u) << "not before the job ran";
    runDispatchJobs();
    EXPECT_EQ(PluggablePeriodical::registered().count("timer"), c.registered ? 1u : 0u);
    // Each case must start without the timer, or the "not before the job ran" check of the next
    // one would fail. Where the steps already removed it, this is one more harmless removal.
    PluggablePeriodical::remove(&feature, "timer");
    runDispatchJobs();
  }
}

TEST_F(TimersTest, DefaultNamesAreTheRuntimeTypesAndALaterAddReplaces) {
  RecorderPluggablePeriodical first;
  OtherRecorder second;
  RecorderPluggablePeriodical& secondAsBase = second;
  PluggablePeriodical::add(&first, 5);
  PluggablePeriodical::add(&secondAsBase, 5);
  PluggablePeriodical::add(&first, 5, "shared");
  PluggablePeriodical::add(&second, 7, "shared");
  runDispatchJobs();
  const std::string firstName = typeid(RecorderPluggablePeriodical).name();
  const std::string secondName = typeid(OtherRecorder).name();
  auto timers = PluggablePeriodical::registered();
  // Four adds leave three entries, because the two under "shared" fall on one name and the later
  // feature takes it over.
  ASSERT_EQ(timers.size(), 3u);
  EXPECT_EQ(timers[firstName], &first);
  EXPECT_EQ(timers[secondName], &second) << "named after the object's type, not the pointer's";
  EXPECT_EQ(timers["shared"], &second);

  // Without a name, removal looks up the object's runtime type just as the add did, so the
  // OtherRecorder entry is untouched.
  PluggablePeriodical::remove(&first);
  runDispatchJobs();
  timers = PluggablePeriodical::registered();
  EXPECT_EQ(timers.count(firstName), 0u);
  EXPECT_EQ(timers.count(secondName), 1u);
}

TEST_F(TimersTest, FirstFiringWithinTheIntervalThenCountedFromTheEndWithoutCatchUp) {
  constexpr unsigned kInterval = 10;
  constexpr int kTimers = 20;
  RecorderPluggablePeriodical feature;
  for (int i = 0; i < kTimers; ++i) PluggablePeriodical::add(&feature, kInterval, "t" + std::to_string(i));
  runDispatchJobs();
  // The clock has not moved since the adds, so a first delay of zero for even one of the twenty
  // timers would show here.
  PluggablePeriodical::periodic();
  EXPECT_TRUE(feature.fired.empty()) << "a timer fired at its registration";
  clock.advance(kInterval * kSecondPluggablePeriodical);
  PluggablePeriodical::periodic();
  // The clock jumped the whole interval at once, so a timer due early in it is also served by this
  // single pass, and only once.
  EXPECT_EQ(feature.fired.size(), size_t{kTimers}) << "each fires once within its first interval";
  for (int i = 0; i < kTimers; ++i)
    if (i > 0) PluggablePeriodical::remove(&feature, "t" + std::to_string(i));
  runDispatchJobs();

  // t0 fires once more with 4 s of work; its next period starts after it.
  feature.fired.clear();
  // The callback moves the clock while the timer is firing. t0 last fired at 10 s, so it fires
  // again at 20 s, its work ends at 24 s and the next firing is due at 34 s.
  feature.onFire = [&](const std::string&) { clock.advance(4 * kSecondPluggablePeriodical); };
  clock.advance(kInterval * kSecondPluggablePeriodical);
  PluggablePeriodical::periodic();
  ASSERT_EQ(feature.fired.size(), 1u);
  feature.onFire = nullptr;
  // This brings the clock to 33 s. A period counted from the start of the firing would have ended
  // at 30 s and fired here.
  clock.advance((kInterval - 1) * kSecondPluggablePeriodical);  // 13 s after the start, 9 after the end
  PluggablePeriodical::periodic();
  EXPECT_EQ(feature.fired.size(), 1u) << "counted from the start of the firing";
  clock.advance(kSecondPluggablePeriodical);
  PluggablePeriodical::periodic();
  EXPECT_EQ(feature.fired.size(), 2u);

  // From 34 s to 134 s ten periods pass, but the first pass fires once and sets the next firing to
  // 144 s, so the second pass finds nothing due.
  clock.advance(10 * kInterval * kSecondPluggablePeriodical);
  PluggablePeriodical::periodic();
  PluggablePeriodical::periodic();
  EXPECT_EQ(feature.fired.size(), 3u) << "missed periods are not caught up";
}

TEST_F(TimersTest, IntervalZeroIsRefused) {
  GlobalCapture capture;
  RecorderPluggablePeriodical feature;
  PluggablePeriodical::add(&feature, 0, "zero");
  runDispatchJobs();
  EXPECT_EQ(PluggablePeriodical::registered().count("zero"), 0u);
  bool logged = false;
  for (const auto& line : capture.snapshot())
    logged |= line.content.find("interval 0 refused") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(TimersTest, AThrowingTimerIsLoggedByNameAndTheOthersStillFire) {
  GlobalCapture capture;
  RecorderPluggablePeriodical failing;
  failing.onFire = [](const std::string&) { throw std::runtime_error("timer broke"); };
  RecorderPluggablePeriodical working;
  PluggablePeriodical::add(&failing, 1, "a-failing");
  PluggablePeriodical::add(&working, 1, "b-working");
  runDispatchJobs();
  clock.advance(kSecondPluggablePeriodical);
  // The exception has to be caught for each timer inside this call; if it escaped, the test would
  // fail here.
  PluggablePeriodical::periodic();
  EXPECT_EQ(working.fired, std::vector<std::string>{"b-working"});
  bool logged = false;
  for (const auto& line : capture.snapshot())
    logged |= line.content.find("a-failing") != std::string::npos &&
              line.content.find("timer broke") != std::string::npos;
  EXPECT_TRUE(logged);
  // Retried a period later, not on every tick.
  PluggablePeriodical::periodic();
  // The clock still stands at 1 s and the next firing is due at 2 s, so the second pass adds
  // nothing.
  EXPECT_EQ(working.fired.size(), 1u);
}

TEST_F(TimersTest, ATimerMayRemoveItselfFromDoPeriodic) {
  RecorderPluggablePeriodical feature;
  // The removal is posted as a job, so the entry stays in place while periodic is still working on
  // it and goes at the next flush.
  feature.onFire = [&](const std::string& name) { PluggablePeriodical::remove(&feature, name); };
  PluggablePeriodical::add(&feature, 1, "once");
  runDispatchJobs();
  clock.advance(kSecondPluggablePeriodical);
  PluggablePeriodical::periodic();
  runDispatchJobs();
  EXPECT_EQ(PluggablePeriodical::registered().count("once"), 0u);
  EXPECT_EQ(feature.fired, std::vector<std::string>{"once"});
}

TEST_F(TimersTest, DelayedFunctionsRunOnceAtTheFirstTickAtOrAfterTheirTimeInOrder) {
  std::vector<std::string> ran;
  DelayedFunction::schedule([&] { ran.push_back("five-a"); }, 5);
  DelayedFunction::schedule([&] { ran.push_back("zero"); }, 0);
  DelayedFunction::schedule([&] { ran.push_back("five-b"); }, 5);
  DelayedFunction::run();
  EXPECT_EQ(ran, std::vector<std::string>{"zero"});
  // One tick short of five seconds, at 4'999'999, nothing more may run; the single tick added
  // below makes both five-second functions due, and they run in the order they were scheduled.
  clock.advance(5 * kSecondPluggablePeriodical - 1);
  DelayedFunction::run();
  EXPECT_EQ(ran.size(), 1u);
  clock.advance(1);
  DelayedFunction::run();
  DelayedFunction::run();
  EXPECT_EQ(ran, (std::vector<std::string>{"zero", "five-a", "five-b"}));
  EXPECT_EQ(DelayedFunction::pendingCount(), 0u);
}

// A delayed function that waits for another thread which schedules (the
// client's delayed disconnected mode waits for the connection thread) must
// not deadlock on the list.
TEST_F(TimersTest, ADelayedFunctionMayScheduleAndWaitForAThreadThatSchedules) {
  std::vector<std::string> ran;
  DelayedFunction::schedule(
      [&] {
        ran.push_back("outer");
        DelayedFunction::schedule([&] { ran.push_back("same-thread"); }, 0);
        std::thread other([&] { DelayedFunction::schedule([&] { ran.push_back("other-thread"); }, 0); });
        // Joining inside the function means the other thread's schedule call must finish while run
        // is still in progress, which it could not do if run held the list's lock during the call.
        // It also fixes the order of the two new entries.
        other.join();
      },
      0);
  DelayedFunction::run();
  EXPECT_EQ(ran, std::vector<std::string>{"outer"}) << "scheduled during a tick runs at the next";
  DelayedFunction::run();
  EXPECT_EQ(ran, (std::vector<std::string>{"outer", "same-thread", "other-thread"}));
}

TEST_F(TimersTest, AThrowingDelayedFunctionIsLoggedAndTheNextStillRuns) {
  GlobalCapture capture;
  bool after = false;
  DelayedFunction::schedule([] { throw std::runtime_error("delayed broke"); }, 0);
  DelayedFunction::schedule([&] { after = true; }, 0);
  DelayedFunction::run();
  EXPECT_TRUE(after);
  EXPECT_EQ(DelayedFunction::pendingCount(), 0u) << "a failed function is not retried";
  bool logged = false;
  for (const auto& line : capture.snapshot())
    logged |= line.content.find("delayed broke") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(TimersTest, TheDispatchThreadsIdlePassTicksTimersThenDelayedFunctions) {
  std::mutex mutex;
  std::vector<std::string> order;
  // Called on the dispatch thread while the test thread polls the same vector, hence the mutex.
  // The thread's name is recorded with each entry to show where it ran.
  auto note = [&](const std::string& what) {
    std::string thread;
    thread_getname(thread);
    std::lock_guard lock(mutex);
    order.push_back(what + "@" + thread);
  };
  RecorderPluggablePeriodical feature;
  feature.onFire = [&](const std::string&) { note("timer"); };
  PluggablePeriodical::add(&feature, 1, "idle-timer");
  runDispatchJobs();
  clock.advance(kSecondPluggablePeriodical);
  // Scheduled only after the flush, whose own idle pass could otherwise have run it ahead of the
  // timer. Timer and function are both due before the dispatcher starts again.
  DelayedFunction::schedule([&] { note("delayed"); }, 0);
  M2MsgHandler* dispatcher = M2MsgHandler::getInstance();
  dispatcher->start();  // its first idle pass comes at once
  EXPECT_TRUE(waitFor(
      [&] {
        std::lock_guard lock(mutex);
        return order.size() >= 2;
      },
      30s));
  dispatcher->stop();
  // Further idle passes add nothing, since the clock stands still and the delayed function is used
  // up. The vector is read without the mutex, which relies on the dispatcher having been stopped
  // first.
  EXPECT_EQ(order, (std::vector<std::string>{"timer@m2mh", "delayed@m2mh"}));
}

}  // namespace
