// The message handler's worker: order, ownership, start and stop, its own
// queue from inside handle, failures, idle timing on the test clock, and a
// stress run of producers against start and stop cycles.
#include "map2/client/MessageHandler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Background.h"
#include "ManualClock.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"
#include "vantor-common/qvl-basic/rpc/JsonMessage.h"

namespace {

using namespace std::chrono_literals;
using velomar::test::ManualClock;
using velomar::test::ScopedClock;
using velomar::test::waitFor;

constexpr auto kBoundMessageHandler = 30s;  // real-time bound of a wait on the worker

struct TestMessage {
  static std::atomic<int> live;
  explicit TestMessage(int id, int producer = 0) : id(id), producer(producer) { ++live; }
  virtual ~TestMessage() { --live; }
  const int id;
  const int producer;
};
std::atomic<int> TestMessage::live{0};

// Records what the worker did, in order: "idle" or the message's id.
class RecordingHandlerMessageHandler : public MessageHandler<TestMessage> {
 public:
  explicit RecordingHandlerMessageHandler(const std::string& name = "mh-test") : MessageHandler(name) {}
  ~RecordingHandlerMessageHandler() override { stop(); }

  void handle(TestMessage* message) override {
    std::string threadName;
    thread_getname(threadName);
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::to_string(message->id));
      threads_.push_back(std::this_thread::get_id());
      threadNames_.push_back(threadName);
      liveAtHandle_.push_back(TestMessage::live.load());
    }
    handled++;  // counted first: onHandle may throw
    if (onHandle) onHandle(message);
  }
  void idle() override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back("idle");
      idleTimes_.push_back(qvl::currentClock().monotonicTicks());
    }
    if (onIdle) onIdle();
    idles++;
  }

  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }
  std::vector<std::string> threadNames() {
    std::lock_guard lock(mutex_);
    return threadNames_;
  }
  std::vector<int> liveAtHandle() {
    std::lock_guard lock(mutex_);
    return liveAtHandle_;
  }
  std::vector<int64_t> idleTimes() {
    std::lock_guard lock(mutex_);
    return idleTimes_;
  }
  using MessageHandler::isStopRequested;

  std::function<void(TestMessage*)> onHandle;  // set before start
  std::function<void()> onIdle;
  std::atomic<int> handled{0};
  std::atomic<int> idles{0};

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<std::thread::id> threads_;
  std::vector<std::string> threadNames_;
  std::vector<int> liveAtHandle_;
  std::vector<int64_t> idleTimes_;
};

std::vector<std::string> handledOnly(const std::vector<std::string>& events) {
  std::vector<std::string> out;
  for (const auto& e : events)
    if (e != "idle") out.push_back(e);
  return out;
}

// A latch the test opens for a handle it holds.
struct Gate {
  std::atomic<bool> entered{false};
  std::atomic<bool> open{false};
  void pass() {
    entered = true;
    waitFor([this] { return open.load(); }, kBoundMessageHandler);
  }
};

class MessageHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(TestMessage::live.load(), 0); }
  void TearDown() override { EXPECT_EQ(TestMessage::live.load(), 0) << "a message leaked"; }
};

TEST_F(MessageHandlerTest, HandlesInOrderOnItsNamedWorkerAndDeletesEachAfterHandle) {
  RecordingHandlerMessageHandler handler("mh-order");
  handler.stop();  // never started: nothing to do
  for (int i = 1; i <= 5; ++i) handler.addMessage(new TestMessage(i));
  handler.addMessage(nullptr);  // nothing to handle
  handler.start();
  handler.start();  // already running: still one worker
  for (int i = 6; i <= 8; ++i) handler.addMessage(new TestMessage(i));
  ASSERT_TRUE(waitFor([&] { return handler.handled.load() == 8; }, kBoundMessageHandler));
  handler.stop();

  EXPECT_EQ(handledOnly(handler.events()),
            (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8"}));
  const auto threads = handler.threads();
  for (const auto& id : threads) {
    EXPECT_EQ(id, threads.front()) << "one worker";
    EXPECT_NE(id, std::this_thread::get_id());
  }
  for (const auto& name : handler.threadNames()) EXPECT_EQ(name, "mh-order");
  // Messages 1-5 waited before start: each handle sees itself and the later
  // ones alive, every earlier one already deleted.
  const auto live = handler.liveAtHandle();
  for (int i = 0; i < 5; ++i) EXPECT_LE(live[i], 8 - i) << "message " << i + 1;
  EXPECT_EQ(TestMessage::live.load(), 0);
}

TEST_F(MessageHandlerTest, StopDuringHandleReturnsAfterItAndKeepsTheQueueForTheNextStart) {
  RecordingHandlerMessageHandler handler;
  std::atomic<bool> stopReturned{false};
  std::atomic<bool> stopReturnedDuringHandle{true};
  handler.onHandle = [&](TestMessage* m) {
    if (m->id != 1) return;
    // Finish only once stop is under way, and see that it has not returned.
    EXPECT_TRUE(waitFor([&] { return handler.isStopRequested(); }, kBoundMessageHandler));
    stopReturnedDuringHandle = stopReturned.load();
  };
  for (int i = 1; i <= 3; ++i) handler.addMessage(new TestMessage(i));
  handler.start();
  std::thread stopper([&] {
    ASSERT_TRUE(waitFor([&] { return handledOnly(handler.events()).size() == 1; }, kBoundMessageHandler));
    handler.stop();
    stopReturned = true;
  });
  stopper.join();
  EXPECT_FALSE(stopReturnedDuringHandle.load());
  EXPECT_EQ(handledOnly(handler.events()), std::vector<std::string>{"1"});
  EXPECT_EQ(TestMessage::live.load(), 2) << "1 deleted, 2 and 3 kept";

  handler.addMessage(new TestMessage(4));  // after stop: waits too
  handler.start();
  ASSERT_TRUE(waitFor([&] { return handler.handled.load() == 4; }, kBoundMessageHandler));
  handler.stop();
  EXPECT_EQ(handledOnly(handler.events()), (std::vector<std::string>{"1", "2", "3", "4"}));

  // A stopped handler's queue goes with clear, unhandled.
  handler.addMessage(new TestMessage(5));
  handler.addMessage(new TestMessage(6));
  handler.clear();
  EXPECT_EQ(TestMessage::live.load(), 0);
  handler.start();
  handler.stop();
  EXPECT_EQ(handler.handled.load(), 4);
}

TEST_F(MessageHandlerTest, HandleMayClearAndAddToItsOwnQueue) {
  RecordingHandlerMessageHandler handler;
  std::atomic<int> liveAfterClear{-1};
  std::atomic<int> idReadAfterClear{0};
  handler.onHandle = [&](TestMessage* m) {
    if (m->id != 1) return;
    handler.clear();
    liveAfterClear = TestMessage::live.load();
    idReadAfterClear = m->id;  // still ours: ASan would object otherwise
    handler.addMessage(new TestMessage(9));
  };
  for (int i = 1; i <= 3; ++i) handler.addMessage(new TestMessage(i));
  handler.start();
  ASSERT_TRUE(waitFor([&] { return handler.handled.load() == 2; }, kBoundMessageHandler));
  handler.stop();
  EXPECT_EQ(liveAfterClear.load(), 1) << "2 and 3 deleted, the message in hand spared";
  EXPECT_EQ(idReadAfterClear.load(), 1);
  EXPECT_EQ(handledOnly(handler.events()), (std::vector<std::string>{"1", "9"}));
}

TEST_F(MessageHandlerTest, ClearFromAnotherThreadSparesTheMessageInHand) {
  RecordingHandlerMessageHandler handler;
  Gate gate;
  handler.onHandle = [&](TestMessage* m) {
    if (m->id == 1) gate.pass();
  };
  for (int i = 1; i <= 3; ++i) handler.addMessage(new TestMessage(i));
  handler.start();
  ASSERT_TRUE(waitFor([&] { return gate.entered.load(); }, kBoundMessageHandler));
  handler.clear();
  EXPECT_EQ(TestMessage::live.load(), 1);
  gate.open = true;
  ASSERT_TRUE(waitFor([&] { return TestMessage::live.load() == 0; }, kBoundMessageHandler))
      << "deleted after its handle";
  handler.stop();
  EXPECT_EQ(handledOnly(handler.events()), std::vector<std::string>{"1"});
}

TEST_F(MessageHandlerTest, AThrowFromHandleOrIdleIsLoggedAndTheWorkerGoesOn) {
  GlobalCapture capture;
  RecordingHandlerMessageHandler handler("mh-throws");
  std::atomic<bool> idleThrew{false};
  handler.onIdle = [&] {
    if (!idleThrew.exchange(true)) throw std::runtime_error("idle broke");
  };
  handler.onHandle = [](TestMessage* m) {
    if (m->id == 2) throw std::runtime_error("handle broke");
    if (m->id == 3) throw 42;
  };
  for (int i = 1; i <= 4; ++i) handler.addMessage(new TestMessage(i));
  handler.start();
  ASSERT_TRUE(waitFor([&] { return handler.handled.load() == 4 && TestMessage::live.load() == 0; },
                      kBoundMessageHandler));
  handler.stop();
  EXPECT_EQ(handledOnly(handler.events()), (std::vector<std::string>{"1", "2", "3", "4"}));

  std::vector<std::string> failures;
  for (const auto& l : capture.snapshot())
    if (l.content.find("MessageHandler: exception caught") != std::string::npos) {
      EXPECT_EQ(l.level, QVL_LOGLEVEL_ERROR);
      EXPECT_NE(l.content.find("handler=mh-throws"), std::string::npos) << l.content;
      failures.push_back(l.content);
    }
  ASSERT_EQ(failures.size(), 3u);
  EXPECT_NE(failures[0].find("idle broke"), std::string::npos) << failures[0];
  EXPECT_NE(failures[1].find("handle broke"), std::string::npos) << failures[1];
  EXPECT_NE(failures[2].find("unknown exception"), std::string::npos) << failures[2];
}

// The agent's own message type: names read on the worker, a piece of work
// run there, a line that did not parse handled (and deleted) all the same.
class JsonRecorder : public MessageHandler<JsonMessage> {
 public:
  JsonRecorder() : MessageHandler("mh-json") {}
  ~JsonRecorder() override { stop(); }
  void handle(JsonMessage* message) override {
    {
      std::lock_guard lock(mutex);
      names.push_back(message->getMessageName());
    }
    message->run();
    handled++;
  }
  std::mutex mutex;
  std::vector<std::string> names;
  std::atomic<int> handled{0};
};

TEST(MessageHandlerJson, HandlesJsonMessagesInOrder) {
  JsonRecorder handler;
  std::atomic<bool> ranOnWorker{false};
  const auto testThread = std::this_thread::get_id();
  handler.addMessage(new JsonMessage(R"({"msg":"posix_signal","signum":10})"));
  handler.addMessage(new JsonMessage(
      "{}", [&](const JsonHash*) { ranOnWorker = std::this_thread::get_id() != testThread; }));
  handler.addMessage(new JsonMessage("not json"));
  handler.addMessage(new JsonMessage(R"({"msg":"bridge_up"})"));
  handler.start();
  ASSERT_TRUE(waitFor([&] { return handler.handled.load() == 4; }, kBoundMessageHandler));
  handler.stop();
  EXPECT_EQ(handler.names, (std::vector<std::string>{"posix_signal", "run_async", "", "bridge_up"}));
  EXPECT_TRUE(ranOnWorker.load());
}

// Idle timing, on the test clock: the worker's waits end when the test moves
// the clock to their deadline, and a message is how the test learns that a
// pass has decided about idle.
class MessageHandlerIdle : public ::testing::Test {
 protected:
  // The worker has begun a wait after `before` waits had been counted.
  void awaitWaiting(int64_t before) {
    ASSERT_TRUE(waitFor([&] { return clock.waits() > before; }, kBoundMessageHandler));
  }
  // Adds message id and returns once it is handled and the worker waits again.
  void deliver(RecordingHandlerMessageHandler& handler, int id) {
    const int handled = handler.handled.load();
    const int64_t waits = clock.waits();
    handler.addMessage(new TestMessage(id));
    ASSERT_TRUE(waitFor([&] { return handler.handled.load() > handled; }, kBoundMessageHandler));
    awaitWaiting(waits);
  }

  ManualClock clock;
  ScopedClock installed{clock};
};

TEST_F(MessageHandlerIdle, RunsRightAfterStartThenEveryPeriodWhileQuiet) {
  const int64_t t0 = clock.monotonicTicks();
  RecordingHandlerMessageHandler handler;
  int64_t waits = clock.waits();
  handler.start();
  awaitWaiting(waits);
  EXPECT_EQ(handler.idles.load(), 1) << "no clock movement needed";
  for (int round = 1; round <= 3; ++round) {
    waits = clock.waits();
    clock.advance(RecordingHandlerMessageHandler::kIdlePeriod);
    awaitWaiting(waits);
  }
  handler.stop();
  const int64_t p = RecordingHandlerMessageHandler::kIdlePeriod;
  EXPECT_EQ(handler.idleTimes(), (std::vector<int64_t>{t0, t0 + p, t0 + 2 * p, t0 + 3 * p}));
}

TEST_F(MessageHandlerIdle, RunsBetweenMessagesUnderSteadyTrafficOncePastThePeriodWhateverTheWallClockDoes) {
  RecordingHandlerMessageHandler handler;
  const int64_t waits = clock.waits();
  handler.start();
  awaitWaiting(waits);
  // A message every second; the wall clock steps back an hour on the way.
  for (int id = 1; id <= 7; ++id) {
    if (id == 2) clock.stepWall(-3'600'000'000);
    clock.advance(1'000'000);
    deliver(handler, id);
  }
  handler.stop();
  // Idle at 0 s, then before the message at 4 s (more than 3 s after the
  // last one), and not again by 7 s.
  EXPECT_EQ(handler.events(), (std::vector<std::string>{"idle", "1", "2", "3", "idle", "4", "5", "6", "7"}));
}

TEST_F(MessageHandlerIdle, AQuietWaitThatEndsEmptyRunsIdleAtOnce) {
  RecordingHandlerMessageHandler handler;
  int64_t waits = clock.waits();
  handler.start();
  awaitWaiting(waits);
  clock.advance(2'000'000);
  deliver(handler, 1);  // 2 s after idle: no idle yet
  waits = clock.waits();
  clock.advance(RecordingHandlerMessageHandler::kIdlePeriod);  // the wait after message 1 ends empty
  awaitWaiting(waits);
  handler.stop();
  EXPECT_EQ(handler.events(), (std::vector<std::string>{"idle", "1", "idle"}));
}

// Producers on several threads while another starts and stops the worker:
// every message handled once, in each producer's order, none leaked.
TEST(MessageHandlerStress, ProducersAgainstStartStopCyclesLoseNothing) {
#ifdef VELOMAR_TSAN_BUILD
  constexpr int kPerProducer = 500;
  constexpr int kCycles = 50;
#else
  constexpr int kPerProducer = 2500;
  constexpr int kCycles = 200;
#endif
  constexpr int kProducers = 4;
  ASSERT_EQ(TestMessage::live.load(), 0);
  std::mutex seenMutex;
  std::vector<std::vector<int>> seen(kProducers);
  RecordingHandlerMessageHandler handler("mh-stress");
  handler.onHandle = [&](TestMessage* m) {
    std::lock_guard lock(seenMutex);
    seen[m->producer].push_back(m->id);
  };
  handler.start();
  std::atomic<bool> producing{true};
  std::thread cycler([&] {
    for (int i = 0; i < kCycles && producing; ++i) {
      handler.stop();
      std::this_thread::yield();
      handler.start();
    }
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&handler, p] {
      for (int i = 0; i < kPerProducer; ++i) handler.addMessage(new TestMessage(i, p));
    });
  for (auto& t : producers) t.join();
  producing = false;
  cycler.join();
  handler.start();  // the cycler may have ended on a stop
  ASSERT_TRUE(waitFor([&] { return handler.handled.load() == kProducers * kPerProducer; }, 120s))
      << handler.handled.load();
  handler.stop();
  EXPECT_EQ(TestMessage::live.load(), 0);
  for (int p = 0; p < kProducers; ++p) {
    ASSERT_EQ(seen[p].size(), static_cast<size_t>(kPerProducer)) << "producer " << p;
    for (int i = 0; i < kPerProducer; ++i) ASSERT_EQ(seen[p][i], i) << "producer " << p;
  }
}

}  // namespace
