// Update processing of the configuration cache: storing updates, whole
// configurations sent at once or as one delayed update, the incomplete-cache
// watchdog, the dependent "logging"/"syslog" data and the local attributes.
// A program of its own: it registers event-logging and DNS-cache features
// for the whole process, to see when do_update reaches them.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "map2/cache/CacheTestSupport.h"
#include "map2/cache/M2ClientLink.h"
#include "map2/cache/QueuedMessages.h"
#include "map2/client/M2Client.h"
#include "map2/feature/VLEvent.h"
#include "map2/feature/interfaces/DNSCacheFeature.h"
#include "map2/feature/interfaces/EventLoggingFeature.h"
#include "support/LiveFeature.h"
#include "support/ManualClock.h"
#include "support/PrivateMounts.h"
#include "support/Root.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "vantor-common/overlay/M2OverlayConfig.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"

namespace {

using cachetest::obj;
using cachetest::own;
using cacheupdatetest::PluginQueue;
using cacheupdatetest::QueuedMessages;
using M2::M2Cache;
using velomar::test::ManualClock;
using velomar::test::ScopedClock;

// Drives a configuration cache round by round under a hand-moved clock and checks what leaves it.
// The fixture stands in for everything around the cache: a queue for the plug-in, the process-wide
// dispatcher for the features, a fake client link, and two observers that write to one shared
// journal. A test stores data, schedules an update, moves the clock and runs a delayed round, then
// reads the queues, the pending bits and the saved file. The dispatcher, the journal and the link
// pointer are global, so the fixture resets them before and after each test. The later tests cover
// the watchdog, HA storing, the logging and syslog pairing, and the save of local attributes.
constexpr int64_t kSecond = 1'000'000;

// What the features below saw, in order; each observer adds a note.
std::vector<std::string>& journal() {
  static std::vector<std::string> notes;
  return notes;
}
// What an observer adds to its note about the moment it was called.
std::function<std::string()>& moment() {
  static std::function<std::string()> describe;
  return describe;
}
void note(const std::string& what) {
  // The description is made at the moment of the call, so the note records the queues and the file
  // as they stood then, not as they end up.
  journal().push_back(what + (moment() ? " " + moment()() : std::string()));
}

class TestEventLogging : public EventLoggingFeaturePluggable {
 public:
  void addEvent(VLEvent::Event* event) override {
    // The event is owned here and freed on return; only its subtype is kept.
    std::unique_ptr<VLEvent::Event> owned(event);
    note("event " + owned->subtype());
  }
};

class TestDNSCache : public DNSCacheFeaturePluggable {
 public:
  void clearSubscriptions(const std::string& key) override { note("dns clear " + key); }
};

void registerObservers() {
  velomar::test::feature<TestEventLogging>();
  velomar::test::feature<TestDNSCache>();
}

// The client's connection as the watchdog sees it.
class TestLink : public M2::ClientLink {
 public:
  bool isDeviceManaged() const override { return false; }
  bool isDynamicChannel(const std::string&, bool) const override { return false; }
  // Records the channel and reports success, so a test can tell which subscriptions the watchdog
  // sent again.
  bool subscribe(const std::string& channel, const std::string&) override {
    resubscribed.push_back(channel);
    return true;
  }
  bool hasSession() const override { return session; }
  void setConnectionError() override { ++errors; }

  bool session = false;
  int errors = 0;
  std::vector<std::string> resubscribed;
};

class CacheUpdateTest : public cachetest::CacheFixture {
 protected:
  // The dispatcher is shared by the whole process, so messages left by an earlier test are taken
  // out first. The link is installed before the cache is initialized.
  CacheUpdateTest() {
    registerObservers();
    journal().clear();
    moment() = nullptr;
    QueuedMessages::take(*M2MsgHandler::getInstance());
    M2::setClientLink(&link);
    cache.initialize();
  }
  // The body runs before the members are destroyed, so the global pointer to link is dropped while
  // link still exists.
  ~CacheUpdateTest() override {
    moment() = nullptr;
    M2::setClientLink(nullptr);
    QueuedMessages::take(*M2MsgHandler::getInstance());
  }

  // Reading takes the messages out of the queue: after one call has returned "config full", the
  // next shows only what was sent since. QueuedMessages::count leaves them in place.
  std::vector<std::string> toFeatures() { return QueuedMessages::names(*M2MsgHandler::getInstance()); }
  std::vector<std::string> toPlugin() { return QueuedMessages::names(plugin); }
  std::string cacheFile() const { return config.path() + "/m2_cache"; }
  bool saved() const { return FileUtils::fileExists(cacheFile()); }
  // Time moves first, then one delayed round runs. The clock counts in microseconds, so tick(2)
  // advances it by 2,000,000; tick(0) runs a round at the current time.
  void tick(int64_t seconds) {
    clock.advance(seconds * kSecond);
    cache.doDelayed();
  }
  void complete() { cache.setState(M2::Complete); }
  // A change the store has not written yet.
  void change(const std::string& value = "1") {
    // update() returns false for data equal to what is stored, so a second change in the same test
    // needs another value. A failed ASSERT leaves only this helper, not the calling test.
    ASSERT_TRUE(cache.update("overlay:1:attributes", *obj(R"({"name":")" + value + R"("})"), "m", false));
  }

  ManualClock clock;
  ScopedClock scoped{clock};
  PluginQueue plugin;
  TestLink link;
  // Declared last, so it is destroyed before the link, the queue and the clock declared above it.
  M2Cache cache{&tracker};
};

TEST_F(CacheUpdateTest, RequestsInABurstGiveOneUpdateTwoSecondsAfterTheLast) {
  complete();
  std::vector<int> hooks;
  cache.registerPreUpdateHook([&](int types) { hooks.push_back(types); });
  cachetest::TraceCapture trace;

  cache.scheduleConfigUpdate(M2::UPDATE_POLICY, false);
  clock.advance(1 * kSecond);
  cache.scheduleConfigUpdate(M2::UPDATE_OVERLAY, false);
  // The two requests are merged by OR into one mask, 0xC, instead of being kept as two updates.
  EXPECT_EQ(cache.pendingUpdateTypes(), 0xC);

  tick(1);  // one second after the second request: too early
  EXPECT_TRUE(hooks.empty());
  EXPECT_TRUE(toPlugin().empty());
  tick(1);  // two seconds after it
  // One hook call with both bits shows a single update: the policy part went to the plug-in and
  // the overlay part to the dispatcher, 3 seconds after the first request and 2 after the second.
  EXPECT_EQ(hooks, std::vector<int>{0xC});
  EXPECT_EQ(toPlugin(), std::vector<std::string>{"config full"});
  EXPECT_EQ(toFeatures(), std::vector<std::string>{"config full"});
  EXPECT_EQ(trace.count("performing delayed update"), 1);
  EXPECT_EQ(cache.pendingUpdateTypes(), 0);

  tick(3);
  tick(3);
  EXPECT_EQ(hooks.size(), 1u) << "the update ran once";
  EXPECT_TRUE(toFeatures().empty());
}

TEST_F(CacheUpdateTest, NowOnACompleteCacheSendsAtOnceAndLeavesThePendingUpdate) {
  complete();
  cache.scheduleConfigUpdate(M2::UPDATE_POLICY, false);
  // Only the types named in this call are sent now. The policy bit set before it stays pending
  // with its own delay, so the plug-in gets nothing until the round two seconds later.
  cache.scheduleConfigUpdate(M2::UPDATE_OVERLAY, true);
  EXPECT_EQ(toFeatures(), std::vector<std::string>{"config full"});
  EXPECT_TRUE(toPlugin().empty()) << "the policy waits for its delay";
  EXPECT_EQ(cache.pendingUpdateTypes(), M2::UPDATE_POLICY);

  tick(2);
  EXPECT_EQ(toPlugin(), std::vector<std::string>{"config full"});
  EXPECT_TRUE(toFeatures().empty());
}

// A full disk: the saved file stays whole, the failure is logged once, and
// the save is made again at the delayed rounds until there is room.
TEST_F(CacheUpdateTest, ASaveThatFindsNoRoomIsMadeAgainLater) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::runInPrivateMounts([this] {
    velomar::test::SmallTmpfs small;
    velomar::test::ScopedEnv configEnv("QVL_CONFIG_DIR", small.path().c_str());
    DeviceUtils::resetCachedVars();
    // A second cache is needed because the fixture's own was initialized in another directory. The
    // variable is set and the cached values are dropped before it is built, so its file lands on
    // the small file system.
    M2Cache full{&tracker};
    full.initialize();
    full.setState(M2::Complete);
    ASSERT_TRUE(full.update("overlay:1:attributes", *obj(R"({"name":"1"})"), "m", false));
    // Writes name "1" while there is still room; this is the content that must survive the failed
    // saves.
    full.save(true);
    const std::string path = small.file("m2_cache");
    const std::string before = velomar::test::readFile(path);
    ASSERT_NE(before.find(R"("name":"1")"), std::string::npos);

    small.fill();
    cachetest::TraceCapture trace;
    ASSERT_TRUE(full.update("overlay:1:attributes", *obj(R"({"name":"2"})"), "m", false));
    // The immediate save fails for lack of room, and the save bit stays pending so that the
    // delayed rounds can try again.
    full.save(true);
    EXPECT_EQ(full.pendingUpdateTypes(), M2::UPDATE_SAVE);
    for (int round = 0; round < 3; ++round) {
      // Two seconds is the full delay, so the save is due in each of the three rounds.
      clock.advance(2 * kSecond);
      full.doDelayed();
    }
    EXPECT_EQ(velomar::test::readFile(path), before);
    // Counts error lines that begin with the message; rfind with position 0 is a prefix test. The
    // immediate attempt and the three rounds together may leave just one.
    int errors = 0;
    for (const auto& l : trace.capture.lines)
      errors += l.level == QVL_LOGLEVEL_ERROR && l.content.rfind("cannot save m2_cache", 0) == 0;
    EXPECT_EQ(errors, 1);

    small.makeRoom();
    clock.advance(2 * kSecond);
    full.doDelayed();
    EXPECT_NE(velomar::test::readFile(path).find(R"("name":"2")"), std::string::npos);
    EXPECT_EQ(full.pendingUpdateTypes(), 0);
    // The capture began after the first save, so the one success counted is the retry once there
    // was room.
    EXPECT_EQ(trace.count("m2_cache saved"), 1);
    DeviceUtils::resetCachedVars();
  });
}

TEST_F(CacheUpdateTest, SaveNowOnAnIncompleteCacheWritesAtOnceAndKeepsTheSavePending) {
  cache.setManaged(true);  // and no peer id: incomplete
  change();
  cachetest::TraceCapture trace;
  // The immediate write does not settle the request on an incomplete cache: the file appears, yet
  // the save bit stays for a later round.
  cache.save(true);
  EXPECT_TRUE(saved());
  EXPECT_EQ(cache.pendingUpdateTypes(), M2::UPDATE_SAVE);

  // Retried on every tick while incomplete, never dropped.
  change("2");
  // Both rounds are past the delay, the second because 3 seconds have gone by since the first
  // restamped it. Each logs the refusal once, which gives the 2 below.
  tick(2);
  tick(3);
  EXPECT_EQ(trace.count("can't send delayed config update because cache is incomplete"), 2);
  EXPECT_EQ(cache.pendingUpdateTypes(), M2::UPDATE_SAVE);
  EXPECT_TRUE(cache.isDirty());

  complete();
  tick(2);  // the retry restamped the delay: 2 s from the last tick
  EXPECT_EQ(cache.pendingUpdateTypes(), 0);
  EXPECT_FALSE(cache.isDirty()) << "the second change is written";
}

TEST_F(CacheUpdateTest, AClockSteppedBackRestartsTheDelay) {
  complete();
  cache.scheduleConfigUpdate(M2::UPDATE_OVERLAY, false);
  // The stamp now lies 100 seconds ahead of the clock. Waiting for stamp plus delay would take 102
  // seconds, so the cache has to start the delay anew.
  clock.stepWall(-100 * kSecond);
  // The round that notices the step and restamps; the two seconds count from here.
  tick(0);
  EXPECT_TRUE(toFeatures().empty());
  tick(1);
  EXPECT_TRUE(toFeatures().empty()) << "only one second since the new start";
  tick(1);
  EXPECT_EQ(toFeatures(), std::vector<std::string>{"config full"});
}

TEST_F(CacheUpdateTest, AnIncompleteCacheSendsNothingAndWarnsForEachConfiguration) {
  cache.setManaged(true);
  // Gives the Wi-Fi part settings to send, so that its silence below comes from the incomplete
  // cache and not from missing wifi_configs.
  cache.update(own("attributes"), *obj(R"({"wifi_configs":[1]})"), "m", false);
  cachetest::TraceCapture trace;
  cache.scheduleConfigUpdate(M2::UPDATE_OVERLAY, true);  // incomplete: delayed
  EXPECT_TRUE(toFeatures().empty());
  EXPECT_EQ(cache.pendingUpdateTypes(), M2::UPDATE_OVERLAY);

  // With the state forced back and forth, do_update itself meets an
  // incomplete cache: each configuration is dropped with its warning.
  M2::M2Cache::PreUpdateHook makeIncomplete = [this](int) { cache.setState(M2::Updating); };
  complete();
  cache.registerPreUpdateHook(makeIncomplete);
  // The cache is complete when the request is checked, so the update starts at once; the hook then
  // makes it incomplete before the first configuration is built.
  cache.scheduleConfigUpdate(M2::UPDATE_POLICY | M2::UPDATE_OVERLAY | M2::UPDATE_WIFI, true);
  EXPECT_TRUE(toFeatures().empty());
  EXPECT_TRUE(toPlugin().empty());
  EXPECT_EQ(trace.count("do_update() dropping policy config update (cache incomplete)"), 1);
  // Two, because the overlay and the Wi-Fi configuration are both reported with this text; with
  // the policy warning that makes three for the three requested types.
  EXPECT_EQ(trace.count("do_update() dropping overlay config update (cache incomplete)"), 2);
}

TEST_F(CacheUpdateTest, HighBitsAloneSendNothingButSave) {
  complete();
  change();
  // 0x40001 shares no bit with 28, the mask of policy, overlay and Wi-Fi together, so no
  // configuration is due and no observer is called. The change stored before is still written to
  // the file.
  cache.scheduleConfigUpdate(0x40001, true);
  EXPECT_TRUE(toFeatures().empty());
  EXPECT_TRUE(toPlugin().empty());
  EXPECT_TRUE(journal().empty());
  EXPECT_TRUE(saved());
}

TEST_F(CacheUpdateTest, AFullUpdateRunsHooksModelPolicyOverlayWifiThenSaves) {
  complete();
  cache.update(own("attributes"), *obj(R"({"wifi_configs":[7],"wifi_certs":{"c":1}})"), "m", false);
  cache.update("wifi:7:attributes", *obj(R"({"ssid":"lab"})"), "m", false);
  cache.updateM2OverlayConfig();
  // Holding the old model keeps its address in use, so a rebuilt model cannot get the same address
  // and the pointer comparison below is reliable.
  const std::shared_ptr<M2OverlayConfig> before = cache.getM2OverlayConfig();

  // Describes the state at each note: whether the model was rebuilt, how many messages are queued
  // on each side, and whether the file exists. Together these give the order of the steps.
  moment() = [&] {
    return std::string(cache.getM2OverlayConfig() == before ? "old-model" : "new-model") +
           " plugin=" + std::to_string(QueuedMessages::count(plugin)) +
           " features=" + std::to_string(QueuedMessages::count(*M2MsgHandler::getInstance())) +
           (saved() ? " saved" : " unsaved");
  };
  cache.registerPreUpdateHook([](int types) { note("hook1 " + std::to_string(types)); });
  cache.registerPreUpdateHook([](int types) { note("hook2 " + std::to_string(types)); });

  cache.scheduleConfigUpdate(M2::UPDATE_POLICY | M2::UPDATE_OVERLAY | M2::UPDATE_WIFI, true);
  moment() = nullptr;

  // Both hooks see the old model and empty queues. By the policy event the model is new and the
  // plug-in has its message, but the features have none yet. The file is still missing at the last
  // note, so the save comes later. 28 is 0xC for policy and overlay plus 16 for Wi-Fi.
  EXPECT_EQ(journal(), (std::vector<std::string>{
                           "hook1 28 old-model plugin=0 features=0 unsaved",
                           "hook2 28 old-model plugin=0 features=0 unsaved",
                           "event policy_updated new-model plugin=1 features=0 unsaved",
                           "dns clear dp new-model plugin=1 features=0 unsaved",
                       }));
  EXPECT_TRUE(saved());

  auto plugin0 = QueuedMessages::take(plugin);
  ASSERT_EQ(plugin0.size(), 1u);
  EXPECT_EQ(plugin0[0]->getStringValue("type"), "full");
  auto features = QueuedMessages::take(*M2MsgHandler::getInstance());
  ASSERT_EQ(features.size(), 2u);
  EXPECT_EQ(QueuedMessages::describe(*features[0]), "config full");
  EXPECT_EQ(QueuedMessages::describe(*features[1]), "config wifi");
  const JsonHash* wifi = features[1]->getObjectValue("config");
  ASSERT_NE(wifi, nullptr);
  // The Wi-Fi message carries the wifi channels under their own names, with wifi_configs and
  // wifi_certs lifted out of the device's attributes to the top level.
  EXPECT_EQ(
      wifi->toString(),
      obj(R"({"wifi:7:attributes":{"ssid":"lab"},"wifi_configs":[7],"wifi_certs":{"c":1}})")->toString());
}

TEST_F(CacheUpdateTest, WifiWithoutItsConfigsSendsNothing) {
  complete();
  // A wifi channel alone is not enough: without wifi_configs in the device's own attributes no
  // message is built.
  cache.update("wifi:7:attributes", *obj(R"({"ssid":"lab"})"), "m", false);
  cache.scheduleConfigUpdate(M2::UPDATE_WIFI, true);
  EXPECT_TRUE(toFeatures().empty());
}

// The incomplete-cache watchdog, connected with a session: when it forces a
// reconnect, and when it re-sends failed subscriptions instead.
TEST_F(CacheUpdateTest, IncompleteCacheOnASessionForcesAReconnect) {
  // Each case sets up the subscription states and names the outcome: forced expects one connection
  // error and the reload flag, resent lists the channels subscribed again.
  struct Case {
    const char* name;
    std::function<void(M2::M2SubscriptionTracker&)> subscriptions;
    bool forced;
    std::vector<std::string> resent;
  };
  const std::vector<Case> cases = {
      {"everything answered",
       [](auto& t) { t.setSubscriptionStatus("peer:2:attributes", M2::Subscribed); },
       true,
       {}},
      {"nothing subscribed", [](auto&) {}, false, {}},
      {"one pending",
       [](auto& t) { t.setSubscriptionStatus("peer:2:attributes", M2::SubscribeSent); },
       false,
       {}},
      {"refused, retried",
       [](auto& t) {
         t.setSubscriptionStatus("peer:2:attributes", M2::Subscribed);
         // One refusal is still within the retries, so only this channel is sent again and the
         // connection is kept.
         t.setSubscriptionStatus("peer:3:attributes", M2::NotAllowed);
       },
       false,
       {"peer:3:attributes"}},
      {"refused too often",
       [](auto& t) {
         // Runs kMaxRetries + 1 times, one refusal more than is retried. Nothing is left to wait
         // for, so the reconnect is forced as if everything had been answered.
         for (int i = 0; i <= M2::M2SubscriptionTracker::kMaxRetries; ++i)
           t.setSubscriptionStatus("peer:3:attributes", M2::NotAllowed);
       },
       true,
       {}},
  };
  cache.setManaged(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tracker.reset();
    c.subscriptions(tracker);
    // Assigned in place, so the pointer installed by the fixture stays valid while the counters
    // start from zero. The cache is shared by all cases, hence the resets around this line.
    link = TestLink();
    cache.setForceReload(false);

    tick(0);  // no session: the stamp follows the clock
    link.session = true;
    tick(5);
    tick(5);  // exactly 10 s after the session was seen: not yet
    EXPECT_EQ(link.errors, 0);
    // The eleventh second: the period must be exceeded, not just reached.
    tick(1);
    EXPECT_EQ(link.errors, c.forced ? 1 : 0);
    EXPECT_EQ(cache.isForceReload(), c.forced);
    EXPECT_EQ(link.resubscribed, c.resent);
    tick(1);
    EXPECT_EQ(link.errors, c.forced ? 1 : 0) << "the check waits another period";
    link.session = false;
    tick(20);
  }
}

TEST_F(CacheUpdateTest, WatchdogLeavesACompleteCacheAndAClockSteppedBack) {
  tracker.setSubscriptionStatus("peer:2:attributes", M2::Subscribed);
  tick(0);  // no session yet: stamped
  link.session = true;
  complete();
  tick(30);
  EXPECT_EQ(link.errors, 0) << "complete";

  cache.setState(M2::Updating);
  // The first stamp was taken at 0 and the clock stood at 30 seconds, so it now reads 30 seconds
  // before that stamp. The period restarts in the next round, and the reconnect comes 11 seconds
  // after it.
  clock.stepWall(-60 * kSecond);
  tick(0);
  EXPECT_EQ(link.errors, 0) << "stepped back before the stamp: a new period starts";
  tick(10);
  EXPECT_EQ(link.errors, 0);
  tick(1);
  EXPECT_EQ(link.errors, 1);
}

TEST_F(CacheUpdateTest, UpdateStoresAndSkipsTransientChannels) {
  EXPECT_TRUE(cache.update("peer:2:attributes", *obj(R"({"hit":"h"})"), "m", false));
  EXPECT_FALSE(cache.update("peer:2:attributes", *obj(R"({"hit":"h"})"), "m", false));
  // Makes the next update of this channel count as a change although its data is the same; without
  // it the call above returned false.
  cache.setForceUpdate("peer:2:attributes");
  EXPECT_TRUE(cache.update("peer:2:attributes", *obj(R"({"hit":"h"})"), "m", false));
  // The last argument merges the new keys into the stored ones, so hit is still there beside lsi.
  EXPECT_TRUE(cache.update("peer:2:attributes", *obj(R"({"lsi":"l"})"), "m", true));
  EXPECT_EQ(stored(cache, "peer:2:attributes"), obj(R"({"hit":"h","lsi":"l"})")->toString());

  for (const char* transient : {"notify", "publish"}) {
    EXPECT_FALSE(cache.update(own(transient), *obj(R"({"a":1})"), "m", false));
    EXPECT_EQ(stored(cache, own(transient)), "<none>");
  }

  cache.clearChannel("peer:2:attributes");
  EXPECT_EQ(stored(cache, "peer:2:attributes"), "<none>");
}

TEST_F(CacheUpdateTest, AnHASecondaryStoresThroughTheHARules) {
  M2::CacheInternals::makeHASecondary(cache);
  // The primary's channels are copied onto the secondary's own; the own
  // ones the manager sends are not taken over.
  EXPECT_TRUE(cache.update("vantor:QTF@61937#primary:policy", *obj(R"({"p":1})"), "m", false));
  EXPECT_EQ(stored(cache, own("policy")), obj(R"({"p":1})")->toString());
  // The data differs from what is stored, so it is the HA rule that refuses it and not the check
  // for equal data.
  EXPECT_FALSE(cache.update(own("policy"), *obj(R"({"p":2})"), "m", false));
  EXPECT_EQ(stored(cache, own("policy")), obj(R"({"p":1})")->toString());
}

// The JSON texts may contain the placeholder OWN, since a plain literal in the table cannot call
// own(). An expected text equal to the delta means nothing is added.
struct DependentCase {
  const char* name;
  const char* channel;   // own attributes when "own"
  const char* stored;    // stored channels, JSON {channel: data}
  const char* delta;     // the delta before
  const char* expected;  // and after
};

class DependentDataTest : public CacheUpdateTest, public ::testing::WithParamInterface<DependentCase> {};

// Replaces each OWN with the name of the device's attributes channel, searching from the start
// again after each one; the loop ends only because that name does not itself contain OWN.
std::string expand(std::string text) {
  for (size_t at; (at = text.find("OWN")) != std::string::npos;) text.replace(at, 3, own("attributes"));
  return text;
}

TEST_P(DependentDataTest, LoggingAndSyslogTravelTogether) {
  const DependentCase& c = GetParam();
  const std::unique_ptr<JsonHash> channels = obj(expand(c.stored));
  for (const auto& [channel, data] : channels->getMap()) put(cache, channel, data->toString());
  std::unique_ptr<JsonHash> delta = obj(expand(c.delta));
  cache.addDependentChannelData(expand(c.channel), *delta);
  // Both sides go through the same parser and writer, so the spacing in the table's texts does not
  // matter.
  EXPECT_EQ(delta->toString(), obj(expand(c.expected))->toString());
}

// A delta holding one of the two keys gains the other from the store, or null when none is stored:
// logging "debug" alone brings the stored syslog host "s" along. A delta that already has both
// keeps its own values, here "new" and not the stored host.
INSTANTIATE_TEST_SUITE_P(
    Cases, DependentDataTest,
    ::testing::Values(
        DependentCase{"logging gets the stored syslog", "OWN",
                      R"({"system::attributes":{"syslog":{"host":"s"}}})", R"({"OWN":{"logging":"debug"}})",
                      R"({"OWN":{"logging":"debug"},"system::attributes":{"syslog":{"host":"s"}}})"},
        DependentCase{"logging without a stored syslog gets null", "OWN", R"({})",
                      R"({"OWN":{"logging":"debug"}})",
                      R"({"OWN":{"logging":"debug"},"system::attributes":{"syslog":null}})"},
        DependentCase{"both keys: sent as it is", "OWN", R"({"system::attributes":{"syslog":{"host":"s"}}})",
                      R"({"OWN":{"logging":"debug"},"system::attributes":{"syslog":"new"}})",
                      R"({"OWN":{"logging":"debug"},"system::attributes":{"syslog":"new"}})"},
        DependentCase{"syslog gets the stored logging", "system::attributes", R"({"OWN":{"logging":"info"}})",
                      R"({"system::attributes":{"syslog":{"host":"s"}}})",
                      R"({"system::attributes":{"syslog":{"host":"s"}},"OWN":{"logging":"info"}})"},
        DependentCase{"syslog without a stored logging gets null", "system::attributes", R"({})",
                      R"({"system::attributes":{"syslog":1}})",
                      R"({"system::attributes":{"syslog":1},"OWN":{"logging":null}})"},
        DependentCase{"other keys: nothing added", "OWN", R"({"system::attributes":{"syslog":1}})",
                      R"({"OWN":{"name":"x"}})", R"({"OWN":{"name":"x"}})"},
        DependentCase{"other channels: nothing added", "peer:2:attributes",
                      R"({"system::attributes":{"syslog":1}})", R"({"peer:2:attributes":{"logging":"x"}})",
                      R"({"peer:2:attributes":{"logging":"x"}})"}),
    [](const ::testing::TestParamInfo<DependentCase>& info) {
      std::string name;
      // Test names may hold only letters, digits and underscores: "both keys: sent as it is"
      // becomes "both_keys__sent_as_it_is". The results must stay distinct. The cast keeps isalnum
      // defined for negative char values.
      for (const char* p = info.param.name; *p; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

TEST_F(CacheUpdateTest, LocalAttributesInABurstAreSavedOnce) {
  // The save job reaches the cache through the installed client.
  M2Client client([](M2Client*) -> M2Connection* { return nullptr; });
  M2Client::setInstance(&client);
  M2::setClientLink(&link);
  // Hides the fixture's cache: from here on the test uses the one inside the client.
  M2Cache& cache = *client.getCache();
  cache.setState(M2::Complete);
  M2MsgHandler& dispatcher = *M2MsgHandler::getInstance();
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(cache.updateLocalAttributes(*obj(R"({"agile_ips":[)" + std::to_string(i) + "]}")));
    // The changes fall at 0, 1 and 2 seconds, closer together than the two-second delay, so each
    // puts the save off again. One job is waiting after all three.
    clock.advance(1 * kSecond);
    dispatcher.idle();
  }
  EXPECT_FALSE(cache.updateLocalAttributes(*obj(R"({"agile_ips":[2]})"))) << "unchanged";
  EXPECT_EQ(dispatcher.pendingCount(), 1u);
  EXPECT_TRUE(QueuedMessages::runJobs(dispatcher).empty());
  EXPECT_FALSE(saved());

  clock.advance(2 * kSecond);  // past two seconds after the last change
  // The clock is at 5 seconds and the last change was at 2, so the job is released. Running it
  // only sets the save bit in the cache; the file appears after a further two seconds and a
  // delayed round.
  dispatcher.idle();
  EXPECT_EQ(dispatcher.pendingCount(), 0u);
  EXPECT_TRUE(QueuedMessages::runJobs(dispatcher).empty());
  EXPECT_EQ(cache.pendingUpdateTypes(), M2::UPDATE_SAVE) << "the save is itself a delayed update";
  EXPECT_FALSE(saved());

  clock.advance(2 * kSecond);
  cache.doDelayed();
  EXPECT_TRUE(saved());
  EXPECT_EQ(stored(cache, "local::attributes"), obj(R"({"agile_ips":[2]})")->toString());
  EXPECT_EQ(cache.pendingUpdateTypes(), 0);
  // The client is a local, so the global pointer to it is cleared before it is destroyed.
  M2Client::setInstance(nullptr);
}

}  // namespace
