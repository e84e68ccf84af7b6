// A feature's own worker thread: its period, its name, stop with and
// without waiting, a fresh start after a stop, and run/stop in quick
// succession.
#include "map2/feature/ThreadedFeature.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "Background.h"
#include "ManualClock.h"
#include "vantor-common/qvl-basic/threads/ThreadUtils.h"

namespace {

using namespace std::chrono_literals;
using velomar::test::ManualClock;
using velomar::test::ScopedClock;
using velomar::test::waitFor;

// Limit on waits for the worker thread. A worker that never gets going fails the test at this
// point instead of hanging it.
constexpr auto kBoundThreadedFeature = 30s;

class Worker : public ThreadedFeature {
 public:
  Worker(unsigned periodMs, const std::string& name) : ThreadedFeature(periodMs, name) {}
  // The thread calls the virtual work() and uses the members below, so it has to be joined here.
  // By the time the base destructor runs, those members are gone.
  ~Worker() override { stop(true); }

  // Records the thread's name on the first round, runs the hook, then counts. The mutex is
  // released before onWork, so name() stays usable while a hook blocks, and calls counts completed
  // rounds.
  void work() override {
    {
      std::lock_guard lock(mutex);
      if (threadName.empty()) thread_getname(threadName);
    }
    if (onWork) onWork();
    ++calls;
  }
  std::string name() {
    std::lock_guard lock(mutex);
    return threadName;
  }

  std::atomic<long> calls{0};
  // Read by the worker without the mutex, so it must be set before run().
  std::function<void()> onWork;
  std::mutex mutex;
  std::string threadName;
};

TEST(ThreadedFeatureTest, ThePeriodIsSleptBeforeEachWorkAndZeroSleepsNot) {
  for (unsigned period : {0u, 5u}) {
    SCOPED_TRACE(period);
    ManualClock clock;
    ScopedClock scoped(clock);
    Worker worker(period, "periodic");
    worker.run();
    ASSERT_TRUE(waitFor([&] { return worker.calls.load() >= 50; }, kBoundThreadedFeature));
    worker.stop(true);
    const long calls = worker.calls.load();
    if (period == 0) {
      EXPECT_EQ(clock.sleeps(), 0);
    } else {
      // One sleep before each call, and one before the check that ended the loop.
      EXPECT_GE(clock.sleeps(), calls);
      // The calls are counted after stop(true), when the number can no longer change. With 50
      // calls, 50 or 51 sleeps are accepted.
      EXPECT_LE(clock.sleeps(), calls + 1);
    }
  }
}

TEST(ThreadedFeatureTest, TheThreadIsNamedOrUnnamed) {
  struct Case {
    const char* given;
    const char* expected;
  } const cases[] = {
      {"remote_velsh", "remote_velsh"},
      // The kernel keeps 15 bytes of a name.
      {"", "UnnamedThreaded"},
      {"remote_velsh_session", "remote_velsh_se"},
  };
  // The last name has 20 characters and is cut to its first 15, "remote_velsh_se"; the default
  // name is exactly 15 long.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    Worker worker(1, c.given);
    worker.run();
    ASSERT_TRUE(waitFor([&] { return worker.calls.load() > 0; }, kBoundThreadedFeature));
    worker.stop(true);
    EXPECT_EQ(worker.name(), c.expected);
  }
}

TEST(ThreadedFeatureTest, StopTrueReturnsAfterTheCurrentWorkAndStopFalseAtOnce) {
  Worker worker(0, "blocking");
  std::promise<void> entered;
  std::atomic<bool> enteredOnce{false};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> sequence{0};
  std::atomic<int> workEnded{0};
  worker.onWork = [&] {
    // Later rounds must return here, because a second set_value() on the promise would throw.
    if (enteredOnce.exchange(true)) return;
    entered.set_value();
    released.wait();
    workEnded = ++sequence;
  };
  worker.run();
  ASSERT_EQ(entered.get_future().wait_for(kBoundThreadedFeature), std::future_status::ready);

  worker.stop(false);  // returns while work() is blocked
  EXPECT_TRUE(worker.isShutdown());
  EXPECT_TRUE(worker.isRunning());

  std::atomic<int> stopReturned{0};
  std::thread stopper([&] {
    worker.stop(true);
    stopReturned = ++sequence;
  });
  // Gives the stopper time to enter stop(true). A stop that did not wait would have set
  // stopReturned by then.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(stopReturned.load(), 0) << "stop(true) returned while work() ran";
  release.set_value();
  stopper.join();
  // Both sides draw from one counter: work() ends with 1, and the stop that waited for it returns
  // with 2.
  EXPECT_GT(stopReturned.load(), workEnded.load());
  EXPECT_FALSE(worker.isRunning());
  // The earlier stop(false) already ended the loop, so no second round follows the release.
  EXPECT_EQ(worker.calls.load(), 1);
}

TEST(ThreadedFeatureTest, RunAfterACompletedStopStartsAFreshWorker) {
  Worker worker(1, "restartable");
  worker.run();
  ASSERT_TRUE(waitFor([&] { return worker.calls.load() > 0; }, kBoundThreadedFeature));
  worker.stop(true);
  EXPECT_FALSE(worker.isRunning());
  // The count carries over from the first run, so a fresh worker shows only as growth beyond it.
  const long before = worker.calls.load();
  worker.run();
  EXPECT_TRUE(worker.isRunning());
  ASSERT_TRUE(waitFor([&] { return worker.calls.load() > before; }, kBoundThreadedFeature));
  worker.stop(true);
  EXPECT_FALSE(worker.isRunning());
}

// Two runs before the worker reaches its loop start one thread, and a stop
// right after run is not lost.
TEST(ThreadedFeatureTest, RunRunStopInQuickSuccessionLeavesNoWorker) {
  Worker worker(1, "quick");
  for (int i = 0; i < 200; ++i) {
    worker.run();
    worker.run();
    worker.stop(true);
    ASSERT_FALSE(worker.isRunning()) << "round " << i;
  }
  const long calls = worker.calls.load();
  // Fifty periods of 1 ms: a leftover thread would raise the count in that time.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(worker.calls.load(), calls) << "a worker still runs after its stop";
}

}  // namespace
