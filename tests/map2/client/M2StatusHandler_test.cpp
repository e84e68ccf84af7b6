// Status handlers and blocking sends. A small driver plays the manager
// connection's side: pending handlers under a send mutex, replies matched
// by message id, expiry checks with one resend, connection loss and the
// resend queue, and blocking sends that wait on an M2Sync.
#include "map2/conn/M2StatusHandler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Background.h"
#include "ManualClock.h"
#include "Subprocess.h"
#include "map2/conn/M2Message.h"
#include "map2/feature/interfaces/SystemFeature.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"

namespace {

using namespace std::chrono_literals;
using velomar::test::ManualClock;
using velomar::test::ScopedClock;
using velomar::test::waitFor;

// Follows status handlers from creation to their end: a reply, an expiry, or a lost connection.
// ConnectionDriver owns the tracked handlers and takes a finished one off its list under
// sendMutex, then calls and deletes it with the lock released; each handler in turn owns its
// request. For a blocking send, the handler signals an M2Sync that the sending thread waits on.
// Expiry follows a ManualClock the tests move by hand, while kBoundM2StatusHandler limits waits
// for another thread. The session renewal cases run in child processes, because they register a
// feature for the whole process.
constexpr auto kBoundM2StatusHandler = 30s;
// The test clock counts in microseconds, so this is one second in its ticks.
constexpr int64_t kSecond = 1'000'000;

// A request that counts its own deletion.
struct CountedMessage : M2Message {
  explicit CountedMessage(std::atomic<int>& deleted)
      : M2Message(M2_PUBLISH, "sess-1", new JsonHash, M2_SUCCESS), deleted(deleted) {}
  ~CountedMessage() override { ++deleted; }
  // A reference, so the counter must outlive every message that holds it; the test declares it
  // outside the block in which the handlers live.
  std::atomic<int>& deleted;
};

// Returns a raw pointer that the caller passes on to a handler, which then owns and deletes it.
M2Message* request() {
  return new M2Message(M2_PUBLISH, "sess-1", new JsonHash, M2_SUCCESS);
}

// The manager's status reply to the message with `id`.
M2Message statusReply(const std::string& id, M2ErrorCode code) {
  // The session id is fixed even for replies sent after a session change, because the driver
  // matches replies by message id alone.
  M2Message reply(M2_STATUS, id, "sess-1", new JsonHash);
  reply.setStatus(code);
  return reply;
}

// Plays the manager connection.
class ConnectionDriver {
 public:
  // Handlers still held here are deleted without being told of any end, so a blocking sender must
  // have been woken before the driver goes away.
  ~ConnectionDriver() {
    for (auto* h : pending) delete h;
    for (auto* h : resendQueue) delete h;
  }

  void track(M2StatusHandler* handler) {
    // Guards both lists, as blocking sends call this from their own thread while the test's thread
    // plays the connection.
    std::lock_guard lock(sendMutex);
    pending.push_back(handler);
    sent.push_back(handler->getRequest()->getId());
  }

  // A send that waits for the outcome; true only for a success reply.
  bool sendBlocking(M2Message* message, int timeoutSecs) {
    // Lives on the sender's stack while the handler keeps a pointer to it. That holds because
    // wait() returns only after the handler has signalled.
    M2Sync sync(syncMutex);
    // From here on another thread may end the send and delete the handler together with its
    // message, so neither is touched again in this method.
    track(new M2BlockingStatusHandler(message, {}, &sync, timeoutSecs, true));
    // An error reply, a time-out and a lost connection all give a result other than 1, so the
    // caller sees false for each of them.
    return sync.wait() == 1;
  }

  // False when no pending handler has the reply's id.
  bool reply(const M2Message& reply) {
    // The handler leaves the list under the lock, so no other path can end it a second time.
    // status() then runs without the lock, and a callback may use the driver again.
    M2StatusHandler* handler = take([&](M2StatusHandler* h) { return h->getMsgId() == reply.getId(); });
    if (handler == nullptr) return false;
    handler->status(&reply);
    delete handler;
    return true;
  }

  // The connection thread's expiry walk.
  void checkExpired() {
    for (;;) {
      // Each round ends at most one handler and then searches from the start, since the list may
      // have changed while the lock was released. It finishes when a walk finds nothing to end.
      std::unique_lock lock(sendMutex);
      M2StatusHandler* expired = nullptr;
      for (auto it = pending.begin(); it != pending.end(); ++it) {
        M2StatusHandler* h = *it;
        if (!h->isExpired()) continue;
        // With a count of 1, the first expiry sends again and lowers it to 0; the next expiry
        // skips this branch and ends the handler.
        if (h->getResendCount() != 0 && h->getRequest() != nullptr) {
          sent.push_back(h->getMsgId());
          h->setResendCount(h->getResendCount() - 1);
          // Without fresh time stamps the next walk would find the handler still expired and use
          // up its resends at once.
          h->resetTimeStamps();
          continue;
        }
        expired = h;
        // The erase invalidates the iterator, so the loop has to be left before its next step.
        pending.erase(it);
        break;
      }
      if (expired == nullptr) return;
      lock.unlock();
      expired->timedOut();
      // Only handlers created to report time-outs raise the flag. It has to be asked before the
      // delete below.
      if (expired->errorWhenTimedOut()) errorFlag = true;
      delete expired;
    }
  }

  // Polling ended: handlers with resends left wait for the next session.
  void connectionLost() {
    std::list<M2StatusHandler*> cancelledOnes;
    {
      std::lock_guard lock(sendMutex);
      // Handlers with resends left stay alive in resendQueue and hear nothing of the loss; the
      // others are cancelled below, outside the lock. Clearing pending drops only pointers, as
      // each now sits in one of the two lists.
      for (auto* h : pending) (h->getResendCount() != 0 ? resendQueue : cancelledOnes).push_back(h);
      pending.clear();
    }
    for (auto* h : cancelledOnes) {
      h->cancelled();
      delete h;
    }
  }

  void newSession(const std::string& sessionId) {
    std::lock_guard lock(sendMutex);
    for (auto* h : resendQueue) {
      // The request was built for the old session, so its id is replaced before it counts as sent.
      // The resend count is not lowered here, so a resend on expiry is still available afterwards.
      h->getRequest()->setSessionId(sessionId);
      sent.push_back(h->getMsgId());
      // Time spent waiting for a session would otherwise count towards the expiry.
      h->resetTimeStamps();
      pending.push_back(h);
    }
    resendQueue.clear();
  }

  size_t pendingCount() {
    std::lock_guard lock(sendMutex);
    return pending.size();
  }
  std::vector<std::string> sentIds() {
    std::lock_guard lock(sendMutex);
    return sent;
  }

  std::atomic<bool> errorFlag{false};
  std::list<M2StatusHandler*> resendQueue;

 private:
  // Returns the first match and passes its ownership to the caller, or null when nothing matches.
  // The match function runs under sendMutex, so it must not call the driver's locking methods.
  M2StatusHandler* take(const std::function<bool(M2StatusHandler*)>& match) {
    std::lock_guard lock(sendMutex);
    for (auto it = pending.begin(); it != pending.end(); ++it)
      if (match(*it)) {
        M2StatusHandler* h = *it;
        pending.erase(it);
        return h;
      }
    return nullptr;
  }

  std::mutex sendMutex;
  // Shared by the syncs of this driver's blocking sends, so the driver must outlive each sender's
  // wait.
  qvl::Mutex syncMutex;
  std::list<M2StatusHandler*> pending;
  std::vector<std::string> sent;
};

// The clock starts on a whole second, so expiry seconds are exact.
class StatusHandlerClock : public ::testing::Test {
 protected:
  ManualClock clock{1'000 * kSecond};
  ScopedClock installed{clock};
};

using M2StatusHandlerTest = StatusHandlerClock;

struct ExpiryCase {
  const char* name;
  int64_t wallStep;  // applied first
  int64_t advance;   // then the monotonic clock
  bool expired;
};

TEST_F(M2StatusHandlerTest, ExpiresOnlyPastItsSecondOnTheMonotonicClock) {
  // Expiry is kept in whole seconds and compared strictly. Starting at second 1000 with a 5 s
  // time-out it is 1005: one tick short of 1006 the clock still reads second 1005, which is not
  // past it, and at 1006 the handler is expired. Wall clock steps change nothing.
  const ExpiryCase cases[] = {
      {"fresh", 0, 0, false},
      {"just_under_the_time_out", 0, 5 * kSecond - 1, false},
      {"at_expiry", 0, 5 * kSecond, false},
      {"just_under_a_second_past", 0, 6 * kSecond - 1, false},
      {"a_second_past", 0, 6 * kSecond, true},
      {"wall_clock_a_day_ahead", 86'400 * kSecond, 0, false},
      {"wall_clock_an_hour_back", -3'600 * kSecond, 6 * kSecond, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t startMono = clock.monotonicTicks();
    M2StatusHandler handler(request(), {}, 5, true);
    EXPECT_EQ(handler.getExpiresAt(), startMono / kSecond + 5);
    clock.stepWall(c.wallStep);
    clock.advance(c.advance);
    EXPECT_EQ(handler.isExpired(), c.expired);
    // Back to a whole second for the next case.
    clock.advance(kSecond - clock.monotonicTicks() % kSecond);
  }
}

TEST_F(M2StatusHandlerTest, SetTimeoutRestartsTheExpiryFromNow) {
  M2StatusHandler handler(request(), {}, 60, true);
  clock.advance(50 * kSecond);
  // Set at 50 s, the new expiry is 50 + 3 = 53 s after creation and not 3 s after creation, which
  // would already have passed.
  handler.setTimeoutSecs(3);
  EXPECT_EQ(handler.getTimeoutSecs(), 3);
  clock.advance(3 * kSecond);
  EXPECT_FALSE(handler.isExpired());
  clock.advance(kSecond);
  EXPECT_TRUE(handler.isExpired()) << "54 s after creation, 4 s after the new time-out";
  handler.resetTimeStamps();
  EXPECT_FALSE(handler.isExpired());
}

TEST_F(M2StatusHandlerTest, OwnsItsRequestAndFollowsItsId) {
  std::atomic<int> deleted{0};
  {
    // A handler without a request is valid and has an empty id.
    M2StatusHandler empty(nullptr, {}, 1, false);
    EXPECT_EQ(empty.getMsgId(), "");
    EXPECT_FALSE(empty.errorWhenTimedOut());
    EXPECT_EQ(empty.getResendCount(), 0);

    auto* first = new CountedMessage(deleted);
    M2StatusHandler handler(first, {}, 1, true);
    EXPECT_EQ(handler.getMsgId(), first->getId());
    auto* second = new CountedMessage(deleted);
    ASSERT_NE(second->getId(), first->getId());
    handler.setRequest(second);
    EXPECT_EQ(deleted.load(), 1) << "the replaced request is deleted";
    EXPECT_EQ(handler.getMsgId(), second->getId());
    EXPECT_EQ(handler.getRequest(), second);
    // Deleting the old request without comparing pointers first would leave the handler holding a
    // freed one.
    handler.setRequest(second);  // the same one again: kept, not deleted
    EXPECT_EQ(deleted.load(), 1);

    empty.setRequest(new CountedMessage(deleted));
    EXPECT_NE(empty.getMsgId(), "");
    // Setting null deletes the held request as well, which makes two deletions: the first message
    // and this one. The second message goes with its handler, making three.
    empty.setRequest(nullptr);
    EXPECT_EQ(deleted.load(), 2);
    EXPECT_EQ(empty.getMsgId(), "");
  }
  EXPECT_EQ(deleted.load(), 3) << "the destructor deletes the request it holds";
}

TEST_F(M2StatusHandlerTest, StatusPassesReplyAndRequestToTheCallback) {
  M2Message* sent = request();
  const M2Message* gotReply = nullptr;
  const M2Message* gotRequest = nullptr;
  int calls = 0;
  M2StatusHandler handler(
      sent,
      [&](const M2Message* reply, const M2Message* req) {
        gotReply = reply;
        gotRequest = req;
        ++calls;
      },
      10, true);
  const M2Message reply = statusReply(sent->getId(), M2_NOT_ALLOWED);
  handler.status(&reply);
  EXPECT_EQ(calls, 1);
  // Compares addresses, so the callback must receive the very reply and request, not copies.
  EXPECT_EQ(gotReply, &reply);
  EXPECT_EQ(gotRequest, sent);
  // The base ends quietly in the other ways.
  handler.timedOut();
  handler.cancelled();
  EXPECT_EQ(calls, 1);

  M2StatusHandler silent(request(), {}, 10, true);
  silent.status(&reply);  // no callback: nothing to call
}

// A get's handler tells its caller of every end: a time-out or a lost
// connection comes as a null reply with the request.
TEST_F(M2StatusHandlerTest, AFetchHearsEveryEndANullReplyWhenNoneCame) {
  for (const bool timedOut : {true, false}) {
    SCOPED_TRACE(timedOut ? "timed out" : "cancelled");
    M2Message* sent = request();
    std::vector<std::pair<const M2Message*, const M2Message*>> calls;
    M2FetchStatusHandler handler(
        sent, [&](const M2Message* reply, const M2Message* req) { calls.emplace_back(reply, req); }, 10,
        true);
    if (timedOut) {
      handler.timedOut();
    } else {
      handler.cancelled();
    }
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, nullptr);
    EXPECT_EQ(calls[0].second, sent);
  }
  M2FetchStatusHandler silent(request(), {}, 10, true);
  silent.cancelled();
}

TEST(M2SyncTest, ASignalBeforeTheWaitIsNotLost) {
  qvl::Mutex mutex;
  for (int result : {1, -1}) {
    M2Sync sync(mutex);
    sync.signal(result);
    // The wait starts after the signal on the same thread, so it can only return if the sync
    // stored the result.
    EXPECT_EQ(sync.wait(), result);
  }
}

TEST(M2SyncTest, WakesASenderOnAnotherThreadWhicheverComesFirst) {
  // Each round races the signal against the wait; a lost wake-up hangs the
  // sender and the bounded wait below fails.
  qvl::Mutex mutex;
  for (int round = 0; round < 200; ++round) {
    auto sync = std::make_unique<M2Sync>(mutex);
    auto sender = std::async(std::launch::async, [&sync] { return sync->wait(); });
    // Yielding on even rounds shifts which side tends to come first. The result changes on a cycle
    // of three, so six rounds pair both results with both timings.
    if (round % 2 == 0) std::this_thread::yield();
    sync->signal(round % 3 == 0 ? 1 : -1);
    ASSERT_EQ(sender.wait_for(kBoundM2StatusHandler), std::future_status::ready) << "round " << round;
    EXPECT_EQ(sender.get(), round % 3 == 0 ? 1 : -1);
  }
}

// How the connection ends a blocking send, and what the sender gets.
struct BlockingCase {
  const char* name;
  // Runs on the test's thread in the connection's role while the sender waits on its own. The two
  // fields after it hold what sendBlocking should return and whether the driver's error flag
  // should be raised.
  std::function<void(ConnectionDriver&, ManualClock&, const std::string& id)> end;
  bool sent;
  bool errorFlag;
};

using M2BlockingStatusHandlerTest = StatusHandlerClock;

TEST_F(M2BlockingStatusHandlerTest, TheSenderWakesWithTheOutcome) {
  const BlockingCase cases[] = {
      {"success_reply",
       [](ConnectionDriver& d, ManualClock&, const std::string& id) {
         ASSERT_TRUE(d.reply(statusReply(id, M2_SUCCESS)));
       },
       true, false},
      {"error_reply",
       [](ConnectionDriver& d, ManualClock&, const std::string& id) {
         ASSERT_TRUE(d.reply(statusReply(id, M2_NOT_ALLOWED)));
       },
       false, false},
      {"timed_out",
       [](ConnectionDriver& d, ManualClock& clock, const std::string&) {
         clock.advance(5 * kSecond);
         d.checkExpired();
         ASSERT_EQ(d.pendingCount(), 1u) << "not yet expired at its second";
         clock.advance(kSecond);
         d.checkExpired();
       },
       false, true},
      {"timed_out_across_a_wall_clock_step_back",
       [](ConnectionDriver& d, ManualClock& clock, const std::string&) {
         clock.stepWall(-3'600 * kSecond);
         clock.advance(6 * kSecond);
         d.checkExpired();
       },
       false, true},
      {"connection_lost", [](ConnectionDriver& d, ManualClock&, const std::string&) { d.connectionLost(); },
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the sender's future, so it is destroyed after it, and the async task never
    // outlives the driver it uses.
    ConnectionDriver driver;
    M2Message* message = request();
    // Copied before the send, because the message is deleted with its handler as soon as the send
    // ends.
    const std::string id = message->getId();
    auto sender = std::async(std::launch::async, [&] { return driver.sendBlocking(message, 5); });
    // Ending the send before its handler is tracked would find nothing to end, and the sender
    // would then wait with nobody to wake it.
    ASSERT_TRUE(waitFor([&] { return driver.pendingCount() == 1; }, kBoundM2StatusHandler));
    EXPECT_FALSE(driver.reply(statusReply("no-such-id", M2_SUCCESS))) << "a reply for another id is dropped";
    c.end(driver, clock, id);
    const bool woke = sender.wait_for(kBoundM2StatusHandler) == std::future_status::ready;
    if (!woke) driver.connectionLost();  // let the sender go before failing
    ASSERT_TRUE(woke);
    EXPECT_EQ(sender.get(), c.sent);
    EXPECT_EQ(driver.errorFlag.load(), c.errorFlag);
    EXPECT_EQ(driver.pendingCount(), 0u);
  }
}

TEST_F(M2BlockingStatusHandlerTest, CallsItsCallbackBeforeWakingTheSender) {
  qvl::Mutex mutex;
  M2Sync sync(mutex);
  M2Message* sent = request();
  std::vector<std::string> order;
  M2BlockingStatusHandler handler(
      sent, [&](const M2Message*, const M2Message* req) { order.push_back(req->getId()); }, &sync, 5, true);
  const M2Message reply = statusReply(sent->getId(), M2_SUCCESS);
  // Runs the callback and signals before returning, so the wait below finds a stored result and
  // does not block this thread.
  handler.status(&reply);
  order.push_back("woken");
  EXPECT_EQ(sync.wait(), 1);
  EXPECT_EQ(order, (std::vector<std::string>{sent->getId(), "woken"}));
}

// The non-blocking side of the contract: one resend on expiry and across a
// new session, then a time-out.
TEST_F(M2StatusHandlerTest, AHandlerWithOneResendGoesOutTwiceBeforeItTimesOut) {
  ConnectionDriver driver;
  int timedOut = 0;
  struct Counting : M2StatusHandler {
    Counting(M2Message* m, int& t) : M2StatusHandler(m, {}, 5, true), timedOutCalls(t) {}
    void timedOut() override { ++timedOutCalls; }
    int& timedOutCalls;
  };
  auto* handler = new Counting(request(), timedOut);
  handler->setResendCount(1);
  // Kept as a copy because the driver deletes the handler when it finally times out.
  const std::string id = handler->getMsgId();
  driver.track(handler);

  // Counting from creation, the expiry is 5 s and this walk at 6 s sends again with a new expiry
  // of 11 s. The walk at 11 s is not yet past it, and the one at 12 s ends the handler.
  clock.advance(6 * kSecond);
  driver.checkExpired();
  EXPECT_EQ(driver.sentIds(), (std::vector<std::string>{id, id})) << "sent once more";
  EXPECT_EQ(timedOut, 0);
  clock.advance(5 * kSecond);
  driver.checkExpired();
  EXPECT_EQ(timedOut, 0) << "the resend got a fresh expiry";
  clock.advance(kSecond);
  driver.checkExpired();
  EXPECT_EQ(timedOut, 1);
  EXPECT_TRUE(driver.errorFlag.load());
  EXPECT_EQ(driver.pendingCount(), 0u);

  // Across a connection loss a resend waits for the next session.
  auto* again = new M2StatusHandler(request(), {}, 5, true);
  again->setResendCount(1);
  driver.track(again);
  driver.connectionLost();
  ASSERT_EQ(driver.resendQueue.size(), 1u);
  driver.newSession("sess-2");
  // The raw pointer is still good here, as the handler only moved between the driver's lists; the
  // reply below deletes it.
  EXPECT_EQ(again->getRequest()->getSessionId(), "sess-2");
  EXPECT_EQ(driver.pendingCount(), 1u);
  EXPECT_TRUE(driver.reply(statusReply(again->getMsgId(), M2_SUCCESS)));
}

// The System feature of these tests: records what the renewal hands it.
class RecordingSystem : public SystemFeaturePluggable {
 public:
  void syncTime(const std::string& server, long sentAt) override { calls.push_back({server, sentAt}); }
  std::vector<std::pair<std::string, long>> calls;
};

// A reply's JSON payload; null for none.
struct RenewalCase {
  const char* name;
  const char* json;
  const char* expectedTime;  // null: syncTime is not called
};

TEST(M2SessionRenewalStatusHandler, HandsTheManagersTimeAndTheSendTimeToTheSystemFeature) {
  // An empty expected time means syncTime is called with an empty string, which differs from null,
  // where no call may come. A reply with an error status still passes its time on.
  const RenewalCase cases[] = {
      {"with_time", R"({"status":"success","time":"2026-12-13T23:00:00Z"})", "2026-12-13T23:00:00Z"},
      {"error_status_with_time", R"({"status":"error","error_code":"bad_request","time":"1700000000"})",
       "1700000000"},
      {"without_time", R"({"status":"success"})", ""},
      {"time_not_a_string", R"({"status":"success","time":17})", ""},
      {"without_json", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The registry is process-wide and a feature stays enabled: a child.
    EXPECT_EQ(velomar::test::inChild([&c] {
                // The returned number tells where a case failed: 10 to 13 for the setup, 20 to 23
                // for what the feature received, and 0 for success.
                static RecordingSystem system;
                if (FeatureBase::get("System") != &system) return 10;
                system.setRegistred();
                ManualClock clock;
                ScopedClock installed(clock);
                // Wall time, unlike the handler's expiry. After the 2 s advance it differs from
                // the time of the reply, so the last check can tell the two apart.
                const int64_t createdAt = clock.wallTicks();
                M2SessionRenewalStatusHandler handler(
                    new M2Message(M2_RENEW_SESSION, "sess-1", new JsonHash, M2_SUCCESS), 30);
                if (handler.getRenewalSentAt() != createdAt) return 11;
                if (!handler.errorWhenTimedOut()) return 12;
                clock.advance(2 * kSecond);  // the reply comes later: the send time counts
                JsonHash* payload = nullptr;
                if (c.json != nullptr) {
                  payload = new JsonHash;
                  if (!JsonUtil::parse(c.json, *payload)) return 13;
                }
                const M2Message reply(M2_STATUS, handler.getMsgId(), "sess-1", payload);
                handler.status(&reply);
                if (c.expectedTime == nullptr) return system.calls.empty() ? 0 : 20;
                if (system.calls.size() != 1) return 21;
                if (system.calls[0].first != c.expectedTime) return 22;
                if (system.calls[0].second != createdAt) return 23;
                return 0;
              }),
              0);
  }
}

}  // namespace
