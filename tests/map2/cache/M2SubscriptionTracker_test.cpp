/*
 * Drives the subscription tracker through its public calls and checks what it reports: a state per
 * channel, a failure count per channel, the collected update types and the state file. Most tests
 * build a tracker, set states by hand in place of the manager's answers, then call one operation
 * and compare the results. Where the tracker needs the client, a fake registers itself as the
 * client link and records what it is asked. That link is shared by the whole program, so each fake
 * lives only as long as the test or case that made it. Two tests use a second thread to exercise
 * the tracker's locking.
 */
#include "map2/cache/M2SubscriptionTracker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "map2/cache/M2ClientLink.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"

namespace {

using namespace M2;
using velomar::test::readFile;
using velomar::test::ScopedEnv;
using velomar::test::TempDir;

// Plays the client: its managed flag, its cache's dynamic channels, and a
// connection that queues subscribes only while it has a session.
class FakeClient : public ClientLink {
 public:
  // Construction puts this object in the global client link and destruction sets the link back to
  // null, so two fakes must not overlap: the second would replace the first, and whichever ended
  // first would unwire both.
  FakeClient() { setClientLink(this); }
  ~FakeClient() override { setClientLink(nullptr); }

  bool isDeviceManaged() const override { return managed; }
  bool isDynamicChannel(const std::string& channel, bool isManaged) const override {
    askedManaged = isManaged;
    return dynamic.count(channel) != 0;
  }
  // The attempt is recorded before the session is looked at, so a subscribe that returns false is
  // still in the list. Expected lists therefore also name sends that did not go out.
  bool subscribe(const std::string& channel, const std::string& marker) override {
    std::lock_guard<std::mutex> lock(mutex);
    attempts.push_back(channel + "@" + marker);
    return session;
  }
  bool hasSession() const override { return session; }
  void setConnectionError() override { errorFlag = true; }

  std::atomic<bool> managed{true};
  std::set<std::string> dynamic;
  std::atomic<bool> session{true};
  bool errorFlag = false;
  // Mutable because the const query above writes it. It starts false while managed starts true, so
  // finding it true proves that the query was made and was given the flag.
  mutable bool askedManaged = false;
  std::mutex mutex;
  std::vector<std::string> attempts;
};

TEST(SubscriptionTrackerTest, StatesAndFailureCounts) {
  M2SubscriptionTracker t;
  EXPECT_EQ(t.getSubscriptionStatus("nobody"), Unsubscribed);
  EXPECT_FALSE(t.haveSubscription("nobody"));
  EXPECT_FALSE(t.havePendingSubscriptions());
  EXPECT_EQ(t.pendingSubscriptionCount(), 0u);

  // One channel through the client's transitions: state, its count, and the
  // tracker's totals after each step.
  const struct {
    // NotAllowed and Resend add one to the count, SubscribeSent and Unsubscribed leave it as it
    // is, and Subscribed clears it. The counts over the ten steps are therefore 0, 1, 1, 2, 2, 3,
    // 0, 1, 1, 0. Every state but Subscribed is pending.
    SubscriptionStatus set;
    int count;  // 0: no count
    bool pending;
  } steps[] = {
      {SubscribeSent, 0, true}, {NotAllowed, 1, true},  {SubscribeSent, 1, true}, {Resend, 2, true},
      {SubscribeSent, 2, true}, {NotAllowed, 3, true},  {Subscribed, 0, false},   {Resend, 1, true},
      {Unsubscribed, 1, true},  {Subscribed, 0, false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(subscriptionStatusWord(s.set));
    t.setSubscriptionStatus("peer:1:attributes", s.set);
    EXPECT_EQ(t.getSubscriptionStatus("peer:1:attributes"), s.set);
    std::map<std::string, int> errors;
    t.getErrors(errors);
    std::map<std::string, int> expected;
    // getErrors leaves out channels without failures, so for a count of 0 the expected map must
    // stay empty instead of holding a zero.
    if (s.count) expected["peer:1:attributes"] = s.count;
    EXPECT_EQ(errors, expected);
    EXPECT_EQ(t.errorCount(), s.count ? 1 : 0);
    EXPECT_EQ(t.havePendingSubscriptions(), s.pending);
    // Each step updates the same entry, and even Unsubscribed keeps it; only remove or reset takes
    // a channel out.
    EXPECT_EQ(t.subscriptionCount(), 1u);
  }

  t.setSubscriptionStatus("b", NotAllowed);
  t.setSubscriptionStatus("b", NotAllowed);
  t.setSubscriptionStatus("c", Resend);
  t.setSubscriptionStatus("d", Subscribed);
  EXPECT_EQ(t.errorCount(), 2) << "channels with a count, not the sum";
  // Pending are b and c. Subscribed are d and the channel from the loop, whose last step left it
  // Subscribed.
  EXPECT_EQ(t.pendingSubscriptionCount(), 2u);
  EXPECT_EQ(t.getNumSubscribed(), 2);
  // A name put in beforehand shows that getSubscribed adds to the caller's set and does not clear
  // it.
  std::set<std::string> subscribed{"earlier"};
  t.getSubscribed(subscribed);
  EXPECT_EQ(subscribed, (std::set<std::string>{"earlier", "d", "peer:1:attributes"}));

  t.remove("b");
  // Removing a name that was never tracked is harmless and leaves the other entries alone.
  t.remove("nobody");
  EXPECT_FALSE(t.haveSubscription("b"));
  EXPECT_EQ(t.errorCount(), 1) << "the count goes with the channel";
  t.setSubscriptionStatus("b", SubscribeSent);
  EXPECT_EQ(t.errorCount(), 1) << "a channel tracked again starts without a count";

  t.addUpdate(0x4, true);
  t.reset();
  EXPECT_EQ(t.subscriptionCount(), 0u);
  EXPECT_EQ(t.errorCount(), 0);
  EXPECT_EQ(t.getUpdateTypes(), 0);
  EXPECT_FALSE(t.cacheChanged());
}

// Channels by name: their state and failure count before resendFailed.
struct ResendCase {
  const char* what;
  bool session;
  // Name, state and failure count, listed in name order, which is also the order of the expected
  // sends.
  std::vector<std::tuple<std::string, SubscriptionStatus, int>> channels;
  bool result;
  // Each entry is the channel, an @ and the marker, so "a@" means an empty marker.
  std::vector<std::string> sent;
  std::vector<std::pair<std::string, SubscriptionStatus>> after;
  // The channel the give-up warning must name, or null when no warning may be logged.
  const char* warnedChannel;
};

TEST(SubscriptionTrackerTest, ResendFailed) {
  // In the second case the walk goes by name: a is sent, m has reached four failures and ends the
  // walk with false, and z is never tried although its own count is 1.
  const ResendCase cases[] = {
      {"refused channels are sent again with an empty marker",
       true,
       {{"a", NotAllowed, 1}, {"b", Resend, 3}, {"c", SubscribeSent, 2}, {"d", Subscribed, 0}},
       true,
       {"a@", "b@"},
       {{"a", SubscribeSent}, {"b", SubscribeSent}, {"c", SubscribeSent}, {"d", Subscribed}},
       nullptr},
      {"a fourth failure stops the walk",
       true,
       {{"a", NotAllowed, 1}, {"m", Resend, 4}, {"z", Resend, 1}},
       false,
       {"a@"},
       {{"a", SubscribeSent}, {"m", Resend}, {"z", Resend}},
       "m"},
      {"waiting answers are left alone",
       true,
       {{"a", SubscribeSent, 3}, {"b", SubscribeSent, 1}},
       true,
       {},
       {{"a", SubscribeSent}, {"b", SubscribeSent}},
       nullptr},
      {"without a session nothing changes",
       false,
       {{"a", NotAllowed, 2}, {"b", Resend, 3}},
       true,
       {"a@", "b@"},
       {{"a", NotAllowed}, {"b", Resend}},
       nullptr},
  };
  for (const ResendCase& tc : cases) {
    SCOPED_TRACE(tc.what);
    FakeClient client;
    client.session = tc.session;
    M2SubscriptionTracker t;
    std::map<std::string, int> counts;
    for (const auto& [name, state, count] : tc.channels) {
      // The final state, when it is a failure, is the last counted one.
      const int before = state == NotAllowed || state == Resend ? count - 1 : count;
      // Builds the count through the public call, one Resend per failure. For NotAllowed with
      // count 1 the loop runs zero times and the final state adds the one; for SubscribeSent with
      // count 2 it runs twice and the final state adds nothing.
      for (int i = 0; i < before; ++i) t.setSubscriptionStatus(name, Resend);
      t.setSubscriptionStatus(name, state);
      if (count) counts[name] = count;
    }
    GlobalCapture log;
    EXPECT_EQ(t.resendFailed(), tc.result);
    EXPECT_EQ(client.attempts, tc.sent);
    for (const auto& [name, state] : tc.after) EXPECT_EQ(t.getSubscriptionStatus(name), state) << name;
    std::map<std::string, int> after;
    t.getErrors(after);
    EXPECT_EQ(after, counts) << "only the next answer changes a count";
    std::string warning;
    for (const auto& l : log.lines) {
      if (l.content.find("subscription failed - reconnecting to server") != std::string::npos)
        warning = l.content;
    }
    if (tc.warnedChannel) {
      EXPECT_NE(warning.find(std::string("name=") + tc.warnedChannel), std::string::npos) << warning;
      EXPECT_NE(warning.find("retries=4"), std::string::npos) << warning;
    } else {
      EXPECT_EQ(warning, "");
    }
  }
}

// A channel gets its first subscribe and three re-sends before the tracker
// gives up.
TEST(SubscriptionTrackerTest, FourAttemptsThenGiveUp) {
  FakeClient client;
  M2SubscriptionTracker t;
  t.setSubscriptionStatus("a", SubscribeSent);
  int resends = 0;
  for (;;) {
    // Refusals one to three bring the count to 1, 2 and 3, and each is followed by a re-send. The
    // fourth makes it 4, resendFailed returns false and the loop ends with three re-sends.
    t.setSubscriptionStatus("a", NotAllowed);  // the manager refuses
    if (!t.resendFailed()) break;
    ASSERT_EQ(t.getSubscriptionStatus("a"), SubscribeSent);
    ++resends;
    // Keeps the test from looping forever if the tracker never gave up.
    ASSERT_LT(resends, 10);
  }
  EXPECT_EQ(resends, 3);
}

TEST(SubscriptionTrackerTest, RemoveUnusedDropsOnlyDynamicChannels) {
  for (const bool cDynamic : {true, false}) {
    SCOPED_TRACE(cDynamic ? "c is dynamic" : "c is not dynamic");
    FakeClient client;
    if (cDynamic) client.dynamic = {"c"};
    M2SubscriptionTracker t;
    t.setSubscriptionStatus("a", Subscribed);
    // c is refused, not subscribed, so the check on errorCount can show that dropping the channel
    // drops its count too.
    t.setSubscriptionStatus("c", NotAllowed);
    std::set<std::string> wanted{"a", "b"};
    t.removeUnused(wanted);
    // The set is both input and output: names already tracked are erased from it, leaving those
    // still to be subscribed. Here a is tracked, so only b remains.
    EXPECT_EQ(wanted, std::set<std::string>{"b"});
    EXPECT_TRUE(t.haveSubscription("a"));
    EXPECT_EQ(t.haveSubscription("c"), !cDynamic);
    EXPECT_EQ(t.errorCount(), cDynamic ? 0 : 1);
    EXPECT_TRUE(client.askedManaged) << "the managed flag is passed on";
  }
}

// A reset forgets the subscriptions but not a fetch under way: it stays
// pending until it is removed, once; the name then counts as a plain entry
// again.
TEST(SubscriptionTrackerTest, AResetKeepsFetchesUntilTheyEnd) {
  M2SubscriptionTracker t;
  t.setSubscriptionStatus("a", Subscribed);
  t.setSubscriptionStatus("b", NotAllowed);
  t.startFetch("certificates::attributes/d1");
  // The refused b and the fetch are pending; a is Subscribed and does not count.
  EXPECT_EQ(t.pendingSubscriptionCount(), 2u);

  t.reset();
  EXPECT_FALSE(t.haveSubscription("a"));
  EXPECT_FALSE(t.haveSubscription("b"));
  EXPECT_EQ(t.errorCount(), 0);
  EXPECT_EQ(t.getSubscriptionStatus("certificates::attributes/d1"), SubscribeSent);
  EXPECT_EQ(t.pendingSubscriptionCount(), 1u);

  t.remove("certificates::attributes/d1");
  EXPECT_FALSE(t.havePendingSubscriptions());
  // The same name is now set as an ordinary channel, so the next reset must drop it, unlike the
  // reset during the fetch.
  t.setSubscriptionStatus("certificates::attributes/d1", SubscribeSent);
  t.reset();
  EXPECT_EQ(t.subscriptionCount(), 0u) << "an ended fetch is not kept by a later reset";
  EXPECT_EQ(t.pendingSubscriptionCount(), 0u);
}

TEST(SubscriptionTrackerTest, StateFileLines) {
  TempDir state("state");
  ScopedEnv env("QVL_STATE_DIR", state.path().c_str());
  DeviceUtils::resetPaths();
  M2SubscriptionTracker t;
  t.externalizeState();
  EXPECT_EQ(readFile(state.file("m2_subscriptions")), "");
  // Checks that the file exists, which the comparison of its content does not settle.
  EXPECT_EQ(::access(state.file("m2_subscriptions").c_str(), F_OK), 0)
      << "an empty tracker leaves an empty file";

  t.setSubscriptionStatus("vantor:7:publish", Resend);
  t.setSubscriptionStatus("peer:2:attributes", Subscribed);
  t.setSubscriptionStatus("Peer:9:x", NotAllowed);
  t.setSubscriptionStatus("peer:10:attributes", SubscribeSent);
  t.setSubscriptionStatus("odd", Unsubscribed);
  // A value outside the enumeration, to show that such a state is written as a placeholder word
  // and the line is kept.
  t.setSubscriptionStatus("zz", static_cast<SubscriptionStatus>(9));
  t.externalizeState();
  // Lines are sorted by the bytes of the name: "Peer" comes before "odd" because capitals sort
  // first, and peer:10 before peer:2 because '1' is less than '2'.
  EXPECT_EQ(readFile(state.file("m2_subscriptions")),
            "Peer:9:x NotAllowed\n"
            "odd Unsubscribed\n"
            "peer:10:attributes SubscribeSent\n"
            "peer:2:attributes Subscribed\n"
            "vantor:7:publish Resend\n"
            "zz (Invalid State)\n");

  // An unwritable state folder loses the file silently.
  ScopedEnv gone("QVL_STATE_DIR", state.file("missing").c_str());
  DeviceUtils::resetPaths();
  t.externalizeState();
  DeviceUtils::resetPaths();
}

TEST(SubscriptionTrackerTest, CollectedUpdateTypes) {
  M2SubscriptionTracker t;
  t.addUpdate(0x4, false);
  t.addUpdate(0x8, true);
  t.addUpdate(0x2, false);
  // The types are combined bit by bit: 0x4, 0x8 and 0x2 give 0xE. One true flag is enough for
  // cacheChanged, and the later false does not take it back.
  EXPECT_EQ(t.getUpdateTypes(), 0xE);
  EXPECT_TRUE(t.cacheChanged());
  t.clearUpdates();
  EXPECT_EQ(t.getUpdateTypes(), 0);
  EXPECT_FALSE(t.cacheChanged());
}

// The connection thread records answers while the dispatch thread reads
// counts, re-sends and writes the state file.
TEST(SubscriptionTrackerTest, ReadersAndWritersOnTwoThreads) {
  TempDir state("state");
  ScopedEnv env("QVL_STATE_DIR", state.path().c_str());
  DeviceUtils::resetPaths();
  FakeClient client;
  M2SubscriptionTracker t;
  constexpr int kChannels = 50;
  constexpr int kRounds = 200;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int round = 0; round < kRounds; ++round) {
      for (int i = 0; i < kChannels; ++i) {
        const std::string name = "peer:" + std::to_string(i) + ":attributes";
        t.setSubscriptionStatus(name, round % 3 == 0 ? NotAllowed : Subscribed);
        // Removes a different seventh of the channels each round, so entries vanish and return
        // while the other thread walks them. Round 0 removes 0, 7, 14 and so on up to 49.
        if (i % 7 == round % 7) t.remove(name);
      }
    }
    // The last round, 199, removed channels 3, 10, 17 and so on. This pass puts them back, so that
    // all 50 are present for the checks after the join.
    for (int i = 0; i < kChannels; ++i)
      t.setSubscriptionStatus("peer:" + std::to_string(i) + ":attributes", Subscribed);
    done = true;
  });
  int reads = 0;
  // The second condition guarantees at least one pass of reads even if the writer finishes first.
  while (!done || reads == 0) {
    EXPECT_LE(t.pendingSubscriptionCount(), static_cast<size_t>(kChannels));
    EXPECT_LE(t.errorCount(), kChannels);
    std::map<std::string, int> errors;
    t.getErrors(errors);
    for (const auto& [name, count] : errors) EXPECT_GE(count, 1) << name;
    t.resendFailed();
    t.externalizeState();
    ++reads;
  }
  writer.join();
  EXPECT_EQ(t.subscriptionCount(), static_cast<size_t>(kChannels));
  EXPECT_FALSE(t.havePendingSubscriptions());
  EXPECT_EQ(t.errorCount(), 0);
  DeviceUtils::resetPaths();
}

// The client answers from its cache, under the cache's mutex, which comes
// before the tracker's: while it answers, the tracker's lock is free, so a
// thread holding the cache's mutex and reading the tracker cannot stall it.
class AskingClient : public FakeClient {
 public:
  explicit AskingClient(M2SubscriptionTracker& t) : tracker(t) {}
  bool isDynamicChannel(const std::string& channel, bool isManaged) const override {
    // The launch policy forces a real second thread. A deferred call would run on this thread only
    // when waited for, and wait_for would not report it ready.
    auto reader = std::async(std::launch::async, [this] { return tracker.getNumSubscribed(); });
    if (reader.wait_for(std::chrono::seconds(30)) != std::future_status::ready) readerStalled = true;
    reader.wait();
    return FakeClient::isDynamicChannel(channel, isManaged);
  }
  M2SubscriptionTracker& tracker;
  mutable std::atomic<bool> readerStalled{false};
};

TEST(SubscriptionTrackerTest, RemoveUnusedAsksTheClientWithoutItsLock) {
  M2SubscriptionTracker t;
  // The client keeps a reference to the tracker, so the tracker is declared first and outlives it.
  AskingClient client(t);
  client.dynamic = {"c"};
  t.setSubscriptionStatus("a", Subscribed);
  t.setSubscriptionStatus("c", Subscribed);
  std::set<std::string> wanted{"a", "b"};
  t.removeUnused(wanted);
  EXPECT_FALSE(client.readerStalled);
  EXPECT_EQ(wanted, std::set<std::string>{"b"});
  EXPECT_TRUE(t.haveSubscription("a"));
  EXPECT_FALSE(t.haveSubscription("c"));
}

TEST(SubscriptionTrackerTest, UnwiredClientSendsNothing) {
  M2SubscriptionTracker t;
  t.setSubscriptionStatus("a", NotAllowed);
  // No fake exists here, so the client link is unset. True means only that the tracker has not
  // given up, not that anything was sent: a keeps its state.
  EXPECT_TRUE(t.resendFailed());
  EXPECT_EQ(t.getSubscriptionStatus("a"), NotAllowed);
  std::set<std::string> wanted;
  t.removeUnused(wanted);
  EXPECT_TRUE(t.haveSubscription("a")) << "nothing counts as dynamic";
}

}  // namespace
