// AsyncTask, DetachedThread, SignalManager and Runnable.
#include <gtest/gtest.h>
#include <functional>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <thread>
#include <vector>

#include "Background.h"
#include "vantor-common/qvl-basic/threads/AsyncTask.h"
#include "vantor-common/qvl-basic/threads/DetachedThread.h"
#include "vantor-common/qvl-basic/threads/Runnable.h"
#include "vantor-common/qvl-basic/threads/SignalManager.h"
#include "vantor-common/qvl-basic/threads/ThreadUtils.h"

namespace {

// Waits in real time, bounded with room for a loaded machine, for `done`.
bool eventuallyTasks(const std::function<bool()>& done,
                     std::chrono::seconds bound = std::chrono::seconds(30)) {
  return velomar::test::waitFor(done, bound);
}

// Runs `call` on another thread; whether it returned within the bound. A
// call that hangs is left behind and fails the test.
template <class Call>
bool returnsWithin(Call call, std::chrono::seconds bound = std::chrono::seconds(30)) {
  // Shared ownership, because the detached thread may still set the flag after this function has
  // timed out and returned.
  auto done = std::make_shared<std::atomic<bool>>(false);
  // Detached, since joining a call that hangs would hang the test as well.
  std::thread([call, done]() mutable {
    call();
    *done = true;
  }).detach();
  return eventuallyTasks([&] { return done->load(); }, bound);
}

// A task whose hooks are steered by fields. Shutdown is only counted and changes no state, so the
// task stays incomplete until `finished` lets the completion hook set STOPPED.
struct Task : AsyncTask {
  bool startOk = true;
  int shutdowns = 0;
  bool finished = false;
  explicit Task(int initial = READY) : AsyncTask("demo", initial) {}
  bool asyncDoStartup(Held&) override { return startOk; }
  void asyncDoShutdown(Held&) override { ++shutdowns; }
  void asyncCheckComplete(Held&) override {
    if (finished) setState(STOPPED);
  }
};

TEST(AsyncTaskTest, Lifecycle) {
  Task t;
  EXPECT_TRUE(t.asyncStartup());
  EXPECT_EQ(t.asyncState(), AsyncTask::RUNNING);
  // A second start is not just refused: it moves the running task to FAILED, which counts as
  // complete.
  EXPECT_FALSE(t.asyncStartup());  // already running: failed
  EXPECT_EQ(t.asyncState(), AsyncTask::FAILED);
  EXPECT_TRUE(t.asyncIsComplete());

  Task stopping;
  stopping.asyncStartup();
  stopping.asyncShutdown();
  EXPECT_EQ(stopping.shutdowns, 1);
  EXPECT_FALSE(stopping.asyncIsComplete());
  // Nothing but the flag changes here; the next completion query calls the hook, which then stops
  // the task.
  stopping.finished = true;
  EXPECT_TRUE(stopping.asyncIsComplete());
  EXPECT_EQ(stopping.asyncState(), AsyncTask::STOPPED);

  Task ready;
  ready.asyncShutdown();  // never started: stopped without the hook
  EXPECT_EQ(ready.asyncState(), AsyncTask::STOPPED);
  EXPECT_EQ(ready.shutdowns, 0);

  Task refused;
  refused.startOk = false;
  EXPECT_FALSE(refused.asyncStartup());
  EXPECT_EQ(refused.asyncState(), AsyncTask::FAILED);
  EXPECT_EQ(refused.asyncName(), "demo");
}

// Returns true while more passes are wanted. With 5, the first four calls return true and the
// fifth returns false, leaving `passes` at 5. The counter is atomic because the test reads it
// while the worker runs.
struct CountingServer : DetachedServer {
  std::atomic<int> passes{0};
  int stopAfter;
  explicit CountingServer(int n) : stopAfter(n) {}
  bool work() override {
    std::this_thread::yield();
    return ++passes < stopAfter;
  }
};

TEST(DetachedThreadTest, RunsUntilItsServerStopsOrShutdown) {
  CountingServer finite(5);
  DetachedThread a(&finite);
  ASSERT_TRUE(a.startup());
  EXPECT_TRUE(a.waitDone(10));
  EXPECT_EQ(finite.passes, 5);

  // The limit is too high to be reached here, so only shutdown can end this thread. The server is
  // declared before the threads using it and so outlives them.
  CountingServer endless(1 << 30);
  DetachedThread b(&endless);
  ASSERT_TRUE(b.startup());
  // At least one pass must have run, so that the shutdown meets a thread at work and not one still
  // starting.
  ASSERT_TRUE(eventuallyTasks([&] { return endless.passes > 0; }));
  b.shutdown();
  EXPECT_TRUE(b.waitDone(10));

  DetachedThread never(&endless);
  never.shutdown();  // not started: stopped at once
  EXPECT_EQ(never.getState(), THREADSTATE_STOPPED);
}

// Records signals in the order of delivery, which shows both when and how often the handler ran.
struct RecorderTasks : SignalManager {
  std::vector<int> seen;
  void handleSignal(int s) override { seen.push_back(s); }
};

TEST(SignalManagerTest, DeliversOnTheCallersThread) {
  RecorderTasks r;
  r.catchSignal(32);  // out of range: nothing
  r.catchSignal(-1);
  // SIGUSR2 ends the process by default, so it has to be caught before it is raised below.
  r.catchSignal(SIGUSR2);
  r.catchSignal(SIGUSR2);  // second time: nothing new installed
  r.checkSignals();
  EXPECT_TRUE(r.seen.empty());
  raise(SIGUSR2);
  raise(SIGUSR2);  // one pending bit: delivered once
  // raise() returns only after the signal handler has run, so an empty list proves that the
  // handler merely marks the signal. Delivery waits for checkSignals().
  EXPECT_TRUE(r.seen.empty());
  r.checkSignals();
  EXPECT_EQ(r.seen, std::vector<int>{SIGUSR2});
  r.checkSignals();
  EXPECT_EQ(r.seen.size(), 1u);
  EXPECT_TRUE(SignalManager::is_signum(0));
  EXPECT_FALSE(SignalManager::is_signum(32));
  // Signal dispositions belong to the whole process, so the default is put back for later tests.
  std::signal(SIGUSR2, SIG_DFL);
}

TEST(RunnableTest, StopsOnRequestAndNamesItsThread) {
  std::atomic<bool> named{false};
  Runnable r("rn-worker", [&](Runnable*, std::atomic<int>* stop, void* data) {
    std::string name;
    thread_getname(name);
    // Checked on the worker itself, since the name belongs to the thread that asks. The data
    // pointer is null because none was given.
    named = name == "rn-worker" && data == nullptr;
    while (!stop->load()) std::this_thread::yield();
  });
  r.run();
  r.run();  // already running: nothing
  ASSERT_TRUE(eventuallyTasks([&] { return named.load(); }));
  EXPECT_TRUE(r.isRunning());
  // The state checks follow with no further waiting, so stop() must return only once the thread
  // has ended.
  ASSERT_TRUE(returnsWithin([&] { r.stop(); }));
  EXPECT_FALSE(r.isRunning());
  EXPECT_TRUE(r.isShutdown());
}

TEST(RunnableTest, StopBeforeTheBodyStartsIsNotLost) {
  // Whether stop() overtakes the start of the body depends on scheduling, so the race is tried
  // fifty times.
  for (int i = 0; i < 50; ++i) {
    // Shared, so that the copy held by the stopping thread keeps the object alive if the wait is
    // given up.
    auto r = std::make_shared<Runnable>("rn-early", [](Runnable*, std::atomic<int>* stop, void*) {
      while (!stop->load()) std::this_thread::yield();
    });
    r->run();
    // Returns even if the thread had not reached the body yet.
    ASSERT_TRUE(returnsWithin([r] { r->stop(); })) << "pass " << i;
    EXPECT_TRUE(r->isShutdown());
    EXPECT_FALSE(r->isRunning());
  }
}

TEST(RunnableTest, SelfDestructingRunnableDeletesItself) {
  // Static, because a local class cannot use automatic variables of the function around it.
  static std::atomic<int> destroyed{0};
  struct Counted : Runnable {
    using Runnable::Runnable;
    ~Counted() override { ++destroyed; }
  };
  std::atomic<bool> ran{false};
  (new Counted("rn-self", [&](Runnable* self, std::atomic<int>*, void*) { ran = self->isSelfDestruct(); }))
      ->setSelfDestruct()
      ->run();
  // Waiting for the destructor also keeps `ran` in scope until the body, which writes it by
  // reference, is over.
  EXPECT_TRUE(eventuallyTasks([] { return destroyed.load() > 0; }));
  EXPECT_TRUE(ran);
  EXPECT_EQ(destroyed, 1);
}

}  // namespace
