// The dispatch thread: one job at a time in posting order from many
// threads, the texts of its posting operations, debouncing on the test
// clock, the idle cadence, and failures that must not end the thread.
#include "map2/client/M2MsgHandler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Background.h"
#include "ManualClock.h"
#include "map2/feature/FeatureDispatch.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"
#include "vantor-common/qvl-basic/threads/ThreadUtils.h"

namespace {

using namespace std::chrono_literals;
using velomar::test::ManualClock;
using velomar::test::ScopedClock;
using velomar::test::waitFor;

// Drives M2MsgHandler in two ways. With its worker thread started, tests post jobs and then call
// flush, whose job can only run after what was queued before it. Without a thread,
// RecordingHandler drains the queue on the test's own thread, so names, texts and order can be
// compared exactly. Debounced jobs take two steps: idle() moves due ones to the queue, and the
// queue then has to be dispatched. Deadlines follow the installed ManualClock, while kBound limits
// how long a test waits for another thread.
constexpr auto kBound = 30s;

// Waits until everything posted before it has run.
void flush(M2MsgHandler& handler) {
  // The job shares ownership of the promise, so if the wait gives up and flush returns, a late run
  // still sets a live object.
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  handler.runAsync("flush", [done](const JsonHash*) { done->set_value(); });
  ASSERT_EQ(future.wait_for(kBound), std::future_status::ready)
      << "the dispatch thread did not get to the job";
}

// Records each message's name and text as the thread dispatches it, and
// shows what is queued without a thread.
class RecordingHandler : public M2MsgHandler {
 public:
  void handle(JsonMessage* message) override {
    {
      // The lock ends before the base class dispatches, so a job may call names() without blocking
      // on mutex_, which is not recursive.
      std::lock_guard lock(mutex_);
      names_.push_back(message->getMessageName());
      texts_.push_back(message->toString());
    }
    M2MsgHandler::handle(message);
  }
  std::vector<std::string> names() {
    std::lock_guard lock(mutex_);
    return names_;
  }
  std::vector<std::string> queuedTexts() {
    // Reads the base class's queue under its own mutex and leaves the messages there, so a later
    // runQueued() would still dispatch them.
    qvl::ScopedLock lock(queueMutex);
    std::vector<std::string> out;
    for (JsonMessage* m : queue) out.push_back(m->toString());
    return out;
  }
  // Runs the queued messages on the calling thread, as the worker would.
  void runQueued() {
    std::list<JsonMessage*> taken;
    {
      qvl::ScopedLock lock(queueMutex);
      // Taking the whole list under the lock and handling it afterwards keeps queueMutex free
      // while jobs run. Whatever joins the queue meanwhile stays for the next call.
      taken.swap(queue);
    }
    for (JsonMessage* m : taken) {
      handle(m);
      // The queue holds raw owning pointers; after the swap this loop is the owner and deletes
      // each message once it is handled.
      delete m;
    }
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> names_;
  std::vector<std::string> texts_;
};

TEST(M2MsgHandlerTest, JobsFromManyThreadsRunOneAtATimeInPostingOrder) {
  M2MsgHandler handler;
  handler.start();
  constexpr int kThreads = 4;
  constexpr int kJobs = 300;
  std::mutex mutex;
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<int> inFlight{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> offThread{0};
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kJobs; ++i) {
        handler.runAsync("job", [&, t, i](const JsonHash* m) {
          // The increment returns the new value, so a job running alone sees 1 and a second one
          // running at the same time would see 2.
          if (++inFlight != 1) ++overlaps;
          std::string name;
          thread_getname(name);
          if (name != "m2mh" || m->getStringValue("tag") != "job") ++offThread;
          {
            // Needed even though jobs should run singly: if they ever overlapped, the unguarded
            // push_back would be a data race, and the test could crash before reporting the
            // overlap count.
            std::lock_guard lock(mutex);
            seen[t].push_back(i);
          }
          --inFlight;
        });
      }
    });
  }
  for (auto& p : producers) p.join();
  // Comes after the joins, so all 4 x 300 = 1200 jobs are already posted and the flush job is
  // behind them. Only then is it fair to stop the thread and count.
  flush(handler);
  handler.stop();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(offThread.load(), 0);
  // Order is only defined within one producer. The four may interleave in any way, so each one's
  // numbers are checked for 0 to 299 on their own.
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), size_t{kJobs}) << "producer " << t;
    for (int i = 0; i < kJobs; ++i) ASSERT_EQ(seen[t][i], i) << "producer " << t << " out of order";
  }
}

TEST(M2MsgHandlerTest, ATextWithItsOwnNameIsDispatchedUnderItAndOnlyRunAsyncCallsTheCallable) {
  struct Case {
    const char* text;
    const char* name;
    bool called;
  };
  // A text without "msg" gets the name run_async and reaches the callable. A text that names
  // another message keeps its name, and the callable is then not called.
  const Case cases[] = {
      {"{}", "run_async", true},
      {R"({"a":2})", "run_async", true},
      {R"({"msg":"run_async","a":2})", "run_async", true},
      {R"({"msg":"config","type":"delta","config":{}})", "config", false},
      {R"({"msg":"reload_config"})", "reload_config", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    RecordingHandler handler;
    std::string seenTag;
    bool called = false;
    handler.runAsync(
        "my-tag",
        [&](const JsonHash* m) {
          called = true;
          seenTag = m->getStringValue("tag");
        },
        c.text);
    handler.runQueued();
    EXPECT_EQ(handler.names(), std::vector<std::string>{c.name});
    EXPECT_EQ(called, c.called);
    if (c.called) {
      EXPECT_EQ(seenTag, "my-tag");
    }
  }
}

TEST(M2MsgHandlerTest, PostedTexts) {
  RecordingHandler handler;
  std::unique_ptr<JsonNode> config(JsonUtil::parse(R"({"hip":{"mtu":1400}})"));
  handler.sendConfig(nullptr, "initial");
  handler.sendConfig(config.get(), "delta");
  handler.sendConfig(nullptr, R"(x","msg":"reload_config)");
  handler.reload("");
  handler.reload("Wifi");
  handler.handleSignal(10);
  // The expected texts have their keys in alphabetical order, whatever order they were set in. A
  // null config appears as an empty object, and an empty feature name leaves the "feature" key out
  // altogether.
  const std::vector<std::string> expected = {
      R"({"config":{},"msg":"config","type":"initial"})",
      R"({"config":{"hip":{"mtu":1400}},"msg":"config","type":"delta"})",
      // A quote in the type stays inside the type.
      R"({"config":{},"msg":"config","type":"x\",\"msg\":\"reload_config"})",
      R"({"msg":"reload_config"})",
      R"({"feature":"Wifi","msg":"reload_config"})",
      R"({"msg":"posix_signal","signum":10})",
  };
  EXPECT_EQ(handler.queuedTexts(), expected);
}

// Debouncing on the test clock, with the idle pass called as the thread
// would call it.
class DebounceTest : public ::testing::Test {
 protected:
  // The job notes its label and the tag it was dispatched with, so "first" posted under "t" shows
  // up as "first@t".
  M2MsgHandler::Job record(const std::string& what) {
    return [this, what](const JsonHash* m) { ran.push_back(what + "@" + m->getStringValue("tag")); };
  }
  ManualClock clock;
  // Member order matters: the clock exists before it is installed, and the handler is built after
  // that and destroyed before the clock is taken out again.
  ScopedClock scoped{clock};
  RecordingHandler handler;
  std::vector<std::string> ran;
};

TEST_F(DebounceTest, FirstCallableStaysAndTheDeadlineOnlyMovesLater) {
  struct Case {
    uint32_t firstDelay;
    uint32_t secondDelay;
    int64_t dueAfter;  // microseconds after the first call
  };
  // The second call comes 1 s after the first.
  const Case cases[] = {{10, 5, 10'000'000}, {5, 10, 11'000'000}, {3, 2, 3'000'000}};
  // Deadlines traced from the first call: 10 then 5 gives 10 s against 1 + 5 = 6 s, so 10 s stays;
  // 5 then 10 gives 1 + 10 = 11 s, which is later and wins; 3 then 2 gives 3 s both times.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.firstDelay) + "," + std::to_string(c.secondDelay));
    ran.clear();
    const int64_t t0 = clock.monotonicTicks();
    handler.debounce("t", record("first"), c.firstDelay);
    clock.advance(1'000'000);
    handler.debounce("t", record("second"), c.secondDelay);
    EXPECT_EQ(handler.pendingCount(), 1u);
    // One second has already passed, so this advances only the rest, for example 10 s when the
    // deadline is 11 s after t0.
    clock.advance(t0 + c.dueAfter - clock.monotonicTicks());
    handler.idle();  // at the deadline: not yet, the comparison is strict
    handler.runQueued();
    EXPECT_TRUE(ran.empty());
    clock.advance(1);
    handler.idle();
    handler.runQueued();
    EXPECT_EQ(ran, std::vector<std::string>{"first@t"});
    EXPECT_EQ(handler.pendingCount(), 0u);
  }
}

TEST_F(DebounceTest, DelayZeroQueuesAtOnceAndLeavesThePendingJob) {
  handler.debounce("t", record("pending"), 10);
  // Same tag as the pending job, yet neither replaces the other: this one runs without an idle
  // pass, and the first keeps its 10 s deadline.
  handler.debounce("t", record("now"), 0);
  handler.runQueued();
  EXPECT_EQ(ran, std::vector<std::string>{"now@t"});
  EXPECT_EQ(handler.pendingCount(), 1u);
  clock.advance(11'000'000);
  handler.idle();
  handler.runQueued();
  EXPECT_EQ(ran, (std::vector<std::string>{"now@t", "pending@t"}));
}

TEST_F(DebounceTest, DueJobsJoinTheQueueAfterWhatIsQueuedInTagOrder) {
  // "b" is due at 1 s and "a" at 2 s, but both are due when the idle pass comes at 3 s, and then
  // the tag decides: "a" runs first.
  handler.debounce("b", record("job"), 1);
  handler.debounce("a", record("job"), 2);
  handler.debounce("c", record("job"), 60);
  handler.runAsync("queued", record("job"));
  clock.advance(3'000'000);
  handler.idle();
  handler.runQueued();
  EXPECT_EQ(ran, (std::vector<std::string>{"job@queued", "job@a", "job@b"}));
  EXPECT_EQ(handler.pendingCount(), 1u) << "c is not due";
}

TEST(M2MsgHandlerTest, IdlePassesComeEveryThreeSecondsOnTheTestClock) {
  ManualClock clock;
  ScopedClock scoped(clock);
  M2MsgHandler handler;
  std::atomic<int> ran{0};
  std::atomic<bool> onDispatch{false};
  handler.debounce(
      "d",
      [&](const JsonHash*) {
        std::string name;
        thread_getname(name);
        onDispatch = name == "m2mh";
        ++ran;
      },
      3);
  handler.start();  // first idle pass at once: not due
  // Time may only move once the thread is waiting on the clock; otherwise its first idle pass
  // could already see the advanced time.
  ASSERT_TRUE(waitFor([&] { return clock.waits() > 0; }, kBound));
  // The count is read before the advance. Read afterwards, it might already include the wait that
  // the next check looks for.
  int64_t waits = clock.waits();
  clock.advance(3'000'000);  // the pass at the deadline: still not due
  ASSERT_TRUE(waitFor([&] { return clock.waits() > waits; }, kBound));
  EXPECT_EQ(ran.load(), 0);
  waits = clock.waits();
  // The third pass comes at 6 s, past the 3 s deadline. The thread waits again only after
  // dispatching the job, so a higher count means ran can be checked.
  clock.advance(3'000'000);
  ASSERT_TRUE(waitFor([&] { return clock.waits() > waits; }, kBound));
  EXPECT_EQ(ran.load(), 1);
  EXPECT_TRUE(onDispatch.load());
  handler.stop();
}

TEST(M2MsgHandlerTest, AThrowingJobIsLoggedWithItsTagAndTheThreadGoesOn) {
  GlobalCapture capture;
  M2MsgHandler handler;
  handler.start();
  handler.runAsync("exploding-job", [](const JsonHash*) { throw std::runtime_error("job broke"); });
  std::atomic<bool> after{false};
  handler.runAsync("after", [&](const JsonHash*) { after = true; });
  flush(handler);
  handler.stop();
  EXPECT_TRUE(after.load());
  bool logged = false;
  // One single line has to hold the fixed text, the job's tag and the exception's message;
  // fragments spread over several lines do not count.
  for (const auto& line : capture.snapshot())
    if (line.content.find("M2MsgHandler: message failed") != std::string::npos &&
        line.content.find("exploding-job") != std::string::npos &&
        line.content.find("job broke") != std::string::npos)
      logged = true;
  EXPECT_TRUE(logged);
}

TEST(M2MsgHandlerTest, TheProcessDispatcherRunsFeatureDebounces) {
  M2MsgHandler* dispatcher = M2MsgHandler::getInstance();
  EXPECT_EQ(dispatcher, M2MsgHandler::getInstance());
  std::atomic<bool> ran{false};
  // Posted before the thread starts, so the job waits in the queue. It can only run if
  // FeatureDispatch posts to this same process-wide handler, since no other one is started here.
  FeatureDispatch::debounce("feature-key", 0, [&] { ran = true; });
  dispatcher->start();
  flush(*dispatcher);
  dispatcher->stop();
  EXPECT_TRUE(ran.load());
}

}  // namespace
