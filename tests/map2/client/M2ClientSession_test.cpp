// The management client against the test manager over TLS, with its real
// configuration cache in the test's folder: what a new session does, the
// managed state and the factory-reset marker, the answers to subscriptions,
// update messages, and the renewal interval.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "map2/cache/M2Cache.h"
#include "map2/client/ClientTestSupport.h"
#include "map2/feature/M2Listener.h"
#include "support/ManualClock.h"
#include "testmgr/ManagedDevice.h"
#include "testmgr/TestManager.h"
#include "vantor-common/conn/M2Utils.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"

namespace {

using clienttest::Client;
using clienttest::dispatched;
using clienttest::eventually;
using clienttest::feature;
using clienttest::TestEvents;
using clienttest::TestNetworkMonitor;
using clienttest::TestPlatform;
using clienttest::toDaemon;
using velomar::test::ManualClock;
using velomar::test::readFile;
using velomar::test::ScopedClock;
using velomar::testmgr::Json;
using velomar::testmgr::ManagedDevice;
using velomar::testmgr::Match;
using velomar::testmgr::Record;
using velomar::testmgr::SessionPolicy;
using velomar::testmgr::TestManager;
using velomar::testmgr::TestPki;
using velomar::testmgr::WireMessage;
using namespace std::chrono_literals;

const char kPassPhraseM2ClientSession[] = "client test pass phrase";

// Sets the product type the way the product definition would.
struct ProductOverride : DeviceUtils {
  static void set(const std::string& value) { product_type = value; }
};

// Records the channel updates a listener gets.
class RecordingListener : public M2ListenerInterface {
 public:
  void m2Updated(const std::string& channel, const JsonHash* data) override {
    std::lock_guard lock(mutex);
    seen.push_back(channel + " " + (data != nullptr ? data->toString() : "null"));
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return std::exchange(seen, {});
  }
  std::mutex mutex;
  std::vector<std::string> seen;
};

class ClientSessionTest : public clienttest::ClientFixture {
 protected:
  void SetUp() override {
    startClient(kPassPhraseM2ClientSession);
    dispatched();
    toDaemon(plugin);
    feature<TestEvents>().taken();
  }
  void TearDown() override { dropClient(); }

  M2::M2Cache& cache() { return *client->getCache(); }
  M2::M2SubscriptionTracker& tracker() { return *client->getSubscriptionTracker(); }
  bool complete() { return cache().getState() == M2::Complete; }

  // Connects and waits for the session and a complete cache.
  void session() {
    const int before = client->sessions;
    client->conn().connect();
    ASSERT_TRUE(client->waitSessions(before + 1));
    ASSERT_TRUE(eventually([&] { return complete(); })) << cache().logCacheState();
  }
  // Ends the session and starts the next one.
  void nextSession() {
    client->conn().disconnect(1);
    session();
  }
  // The agent's subscribe requests on connection `conn`, in order, as
  // "channel" or "channel@marker".
  std::vector<std::string> subscribes(int conn) {
    std::vector<std::string> out;
    for (const Record& r : mgr->records()) {
      if (!r.fromAgent || r.conn != conn || r.msg.verb != "subscribe") continue;
      const std::string marker = r.msg.str("marker");
      out.push_back(r.msg.str("channel") + (marker.empty() ? "" : "@" + marker));
    }
    return out;
  }
};

TEST_F(ClientSessionTest, ANewSessionKeepsCapabilitiesSubscribesAndCompletesTheCache) {
  const int told = feature<TestNetworkMonitor>().connects.load();
  session();

  EXPECT_TRUE(client->hasDirigonCapability("public_keys"));
  EXPECT_FALSE(client->hasDirigonCapability("wireguard"));
  std::unique_ptr<JsonHash> kept(cache().get("dirigon::capabilities"));
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->toString(), R"({"public_keys":true})");
  EXPECT_TRUE(FileUtils::fileExists(folder.dir.file("dirigon_identity")));

  // The own channels first, without markers on a fresh cache.
  const std::vector<std::string> subs = subscribes(1);
  ASSERT_GE(subs.size(), 3u);
  EXPECT_EQ(
      std::vector<std::string>(subs.begin(), subs.begin() + 3),
      (std::vector<std::string>{device.own("attributes"), device.own("notify"), device.own("publish")}));
  for (const std::string& wanted :
       {device.peer(), device.own("devices"), device.own("policy"), std::string("system::attributes"),
        ManagedDevice::group(2), device.secondPeer()}) {
    EXPECT_EQ(std::count(subs.begin(), subs.end(), wanted), 1) << wanted;
    EXPECT_EQ(tracker().getSubscriptionStatus(wanted), M2::Subscribed) << wanted;
  }

  // The second peer is asked for only once the group naming it was answered.
  const std::vector<Record> records = mgr->records();
  std::string groupRequest;
  size_t groupAnswered = records.size();
  size_t secondAsked = records.size();
  for (size_t i = 0; i < records.size(); ++i) {
    const WireMessage& m = records[i].msg;
    if (records[i].fromAgent && m.verb == "subscribe" && m.str("channel") == ManagedDevice::group(2))
      groupRequest = m.id;
    if (!records[i].fromAgent && m.verb == "status" && !groupRequest.empty() && m.id == groupRequest)
      groupAnswered = std::min(groupAnswered, i);
    if (records[i].fromAgent && m.verb == "subscribe" && m.str("channel") == device.secondPeer())
      secondAsked = i;
  }
  EXPECT_LT(groupAnswered, secondAsked);
  EXPECT_EQ(cache().getStringValue(device.secondPeer(), "hit"), TestPki::shared().customer().hitText());

  // Completion asks for the whole configuration.
  EXPECT_NE(cache().pendingUpdateTypes() & (M2::UPDATE_POLICY | M2::UPDATE_OVERLAY), 0);
  EXPECT_EQ(feature<TestNetworkMonitor>().connects.load(), told + 1);
  const auto events = feature<TestEvents>().taken();
  EXPECT_NE(std::find(events.begin(), events.end(), "connected url=" + client->conn().currentConnectionURI()),
            events.end());

  // The capabilities answer before the next session, from the saved cache.
  cache().save(true);
  const int untold = feature<TestNetworkMonitor>().disconnects.load();
  dropClient();
  EXPECT_EQ(feature<TestNetworkMonitor>().disconnects.load(), untold + 1);
  const auto later = feature<TestEvents>().taken();
  EXPECT_NE(std::find(later.begin(), later.end(), "disconnected "), later.end());
  makeClient();
  EXPECT_TRUE(client->hasDirigonCapability("public_keys"));
}

// Later sessions of the same manager instance ask for the changes since the
// stored markers, and merge what comes; a forced reload asks for whole
// channels and replaces them.
TEST_F(ClientSessionTest, LaterSessionsSendStoredMarkersUnlessAReloadIsForced) {
  session();
  const std::string own = device.own("attributes");
  const std::string marker = mgr->marker(own);
  for (bool forced : {false, true}) {
    SCOPED_TRACE(forced ? "forced reload" : "stored markers");
    // A key the manager no longer has; the marker stays the manager's.
    const std::string gone = forced ? R"({"gone":2})" : R"({"gone":1})";
    ASSERT_TRUE(
        cache().update(own, *std::unique_ptr<JsonHash>(JsonUtil::parse(gone)->asObject()), marker, true));
    cache().setForceReload(forced);
    const size_t conns = mgr->records().back().conn;
    nextSession();
    const std::vector<std::string> subs = subscribes(static_cast<int>(conns) + 1);
    ASSERT_FALSE(subs.empty());
    EXPECT_EQ(subs[0], forced ? own : own + "@" + marker);
    EXPECT_EQ(cache().keyExists(own, "gone"), !forced);
    EXPECT_EQ(cache().getStringValue(own, "name"), "dev-" + device.uid);
  }
}

TEST_F(ClientSessionTest, TheYrdProductPublishesAndSubscribesNothing) {
  DeviceUtils::getModel();  // reads the product definition, which would replace the type
  ProductOverride::set("yrd");
  const int told = feature<TestNetworkMonitor>().connects.load();
  client->conn().connect();
  ASSERT_TRUE(client->waitSessions(1));
  EXPECT_EQ(feature<TestNetworkMonitor>().connects.load(), told + 1);
  const auto events = feature<TestEvents>().taken();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].rfind("connected url=", 0), 0u);
  // A later request on the connection went out after anything the session
  // start could have sent: still no subscription.
  ASSERT_TRUE(client->conn().publish("probe", new JsonHash, QVL_M2_TRACK_REPLY));
  ASSERT_TRUE(mgr->waitFor({.channel = "probe"}).has_value());
  EXPECT_EQ(mgr->count({.verb = "subscribe"}), 0u);
  EXPECT_TRUE(tracker().subscriptionCount() == 0);
}

// The factory-reset marker decides what the manager's "managed" means; the
// manager identity file follows the state applied.
TEST_F(ClientSessionTest, HandleManagedFollowsTheFactoryResetMarker) {
  session();
  const std::string markerPath = folder.dir.file("factory_reset");
  const std::string identityPath = folder.dir.file("dirigon_identity");
  const std::string stamped = "reset 2026-12-01T10:00:00Z\n";
  struct Case {
    const char* name;
    std::optional<std::string> marker;
    bool managed;
    bool refuseReport;
    bool applied;
    // The marker afterwards: nullopt deleted, "stamp" rewritten with a time.
    std::optional<std::string> after;
    int reports;
    int platformTold;
  };
  const Case cases[] = {
      {"no marker", std::nullopt, true, false, true, std::nullopt, 0, 0},
      {"no marker, unmanaged", std::nullopt, false, false, false, std::nullopt, 0, 0},
      {"reset is reported", "reset", true, false, false, "stamp", 1, 0},
      {"reset, report refused", "reset", true, true, false, "reset", 1, 0},
      {"reset while unmanaged", "reset", false, false, false, "stamp", 1, 0},
      {"empty marker is left alone", "\n", true, false, true, "\n", 0, 0},
      {"reported reset, now managed", stamped, true, false, true, std::nullopt, 0, 1},
      {"reported reset, still unmanaged", stamped, false, false, false, stamped, 0, 0},
      {"other text, now managed", "junk", true, false, true, std::nullopt, 0, 1},
  };
  const std::string yrdPublish = device.own("yrd_publish");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileUtils::removeFile(markerPath);
    if (c.marker) folder.dir.write("factory_reset", *c.marker);
    mgr->setPublishStatus(c.refuseReport ? "not_allowed" : "success", yrdPublish);
    const size_t reportsBefore =
        mgr->count({.channel = yrdPublish, .pred = [](const WireMessage& m) {
                      return m.json.contains("data") && m.json["data"].contains("factory_reset");
                    }});
    const int platformBefore = feature<TestPlatform>().configPublished.load();
    dispatched();

    EXPECT_EQ(client->handleManaged(c.managed, false, true), c.applied);

    EXPECT_EQ(client->isDeviceManaged(), c.applied);
    EXPECT_EQ(FileUtils::fileExists(identityPath), c.applied);
    EXPECT_EQ(mgr->count({.channel = yrdPublish,
                          .pred =
                              [](const WireMessage& m) {
                                return m.json.contains("data") && m.json["data"].contains("factory_reset");
                              }}),
              reportsBefore + c.reports);
    if (!c.after) {
      EXPECT_FALSE(FileUtils::fileExists(markerPath));
    } else if (*c.after == "stamp") {
      const std::string text = readFile(markerPath);
      EXPECT_EQ(text.size(), std::string("reset 2026-12-01T10:00:00Z\n").size()) << text;
      EXPECT_EQ(text.rfind("reset 20", 0), 0u) << text;
      EXPECT_EQ(text.substr(text.size() - 2), "Z\n");
    } else {
      EXPECT_EQ(readFile(markerPath), *c.after);
    }
    EXPECT_EQ(feature<TestPlatform>().configPublished.load(), platformBefore + c.platformTold);
    const auto jobs = dispatched();
    EXPECT_EQ(std::count(jobs.begin(), jobs.end(), "job NetworkMonitor::publishStatus"), c.platformTold);
    // Back to managed for the next case.
    FileUtils::removeFile(markerPath);
    client->handleManaged(true, false, true);
  }
}

// A new session that finds the device no longer managed: the daemon drops
// its configuration, the cache starts from nothing and the own channels are
// subscribed again (by the reset and once more by the session start).
TEST_F(ClientSessionTest, ManagedToUnmanagedResetsTheDaemonClearsAndSubscribesAgain) {
  session();
  ASSERT_TRUE(FileUtils::fileExists(folder.dir.file("dirigon_identity")));
  toDaemon(plugin);
  const int conns = mgr->records().back().conn;
  SessionPolicy unmanaged;
  unmanaged.managed = false;
  mgr->setSessionPolicy(unmanaged);
  nextSession();

  EXPECT_FALSE(client->isDeviceManaged());
  EXPECT_FALSE(FileUtils::fileExists(folder.dir.file("dirigon_identity")));
  const auto daemon = toDaemon(plugin);
  EXPECT_NE(std::find(daemon.begin(), daemon.end(), "reset config"), daemon.end());
  // No markers: the cache was cleared before either subscription.
  const std::vector<std::string> subs = subscribes(conns + 1);
  EXPECT_EQ(std::count(subs.begin(), subs.end(), device.own("attributes")), 2);
}

// Error answers to subscriptions: refused channels are dropped, unknown
// subscriptions asked again later, anything else rebuilds the connection.
TEST_F(ClientSessionTest, SubscribeErrorsMarkTheChannelOrRebuildTheConnection) {
  struct Case {
    const char* code;
    M2::SubscriptionStatus state;
    bool dataKept;  // when not rebuilt: a rebuilt connection reloads the cache
    bool rebuilt;
  };
  const Case cases[] = {
      {"not_allowed", M2::NotAllowed, false, false},
      {"not_subscribed", M2::Resend, true, false},
      {"bad_request", M2::SubscribeSent, true, true},
  };
  const std::string own = device.own("attributes");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    dropClient();
    newManager({});
    mgr->refuseChannel(own, c.code);
    makeClient();
    ASSERT_TRUE(cache().update(
        own, *std::unique_ptr<JsonHash>(JsonUtil::parse(R"({"name":"old"})")->asObject()), "", false));
    log.clear();
    client->conn().connect();
    ASSERT_TRUE(client->waitSessions(1));
    ASSERT_TRUE(eventually([&] { return mgr->count({.verb = "status", .fromAgent = false}) >= 4; }));
    if (c.rebuilt) {
      EXPECT_TRUE(driveUntil([&] { return mgr->sessions().size() >= 2; }));
      EXPECT_TRUE(log.has("got M2 subscription error status"));
    } else {
      // The client marks the channel before it drops a refused channel's
      // data: wait for both.
      EXPECT_TRUE(eventually([&] {
        return tracker().getSubscriptionStatus(own) == c.state &&
               cache().keyExists(own, "name") == c.dataKept;
      }));
      EXPECT_EQ(tracker().getSubscriptionStatus(own), c.state);
      EXPECT_EQ(mgr->sessions().size(), 1u);
      EXPECT_EQ(cache().keyExists(own, "name"), c.dataKept);
    }
    EXPECT_FALSE(complete());
  }
}

// Answers and updates: stored, acknowledged when the mask asks, handed to
// the features or the daemon by the mask, and to the channel listeners.
TEST_F(ClientSessionTest, UpdatesAreStoredDeliveredAndAcknowledged) {
  RecordingListener listener;
  M2Listener::subscribe(&listener, "peer", "", "attributes", "");
  M2Listener::subscribe(&listener, device.own("publish"), "");
  session();
  // The answer that completes the cache is handed on after the cache says so.
  const std::string secondPeer = device.secondPeer() + " " + Json(device.peerAttributes(true)).dump();
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(listener.mutex);
    return std::find(listener.seen.begin(), listener.seen.end(), secondPeer) != listener.seen.end();
  }));
  listener.taken();
  dispatched();
  toDaemon(plugin);

  // Never subscribed: dropped.
  mgr->pushUpdate("peer:99:attributes", {{"hit", "2001:10::99"}}, true);
  // The peer's underlay addresses go to the daemon only, its overlay address
  // to the features only.
  mgr->pushUpdate(device.peer(), {{"underlay_ips", Json::array({Json{{"ip", "198.51.100.1"}}})}});
  mgr->pushUpdate(device.peer(), {{"overlay_ip", "100.64.0.17"}});
  // The own publish channel is never stored, yet delivered and acknowledged.
  const std::string publishMarker = mgr->pushUpdate(device.own("publish"), {{"say", "hi"}});
  ASSERT_TRUE(eventually([&] {
    const auto cleared = mgr->clearedMarkers();
    return std::find(cleared.begin(), cleared.end(), device.own("publish") + " " + publishMarker) !=
           cleared.end();
  }));
  // Listeners are told last: then the deltas have been posted.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(listener.mutex);
    return listener.seen.size() >= 3;
  }));

  EXPECT_TRUE(log.has("dropping data for unsubscribed channel"));
  EXPECT_FALSE(cache().keyExists("peer:99:attributes", "hit"));
  EXPECT_EQ(cache().getStringValue(device.peer(), "overlay_ip"), "100.64.0.17");
  EXPECT_FALSE(cache().keyExists(device.own("publish"), "say"));
  const Json underlay{{device.peer(), {{"underlay_ips", Json::array({Json{{"ip", "198.51.100.1"}}})}}}};
  EXPECT_EQ(toDaemon(plugin), std::vector<std::string>{"config delta " + underlay.dump()});
  EXPECT_EQ(dispatched(), (std::vector<std::string>{
                              "config delta " + Json{{device.peer(), {{"overlay_ip", "100.64.0.17"}}}}.dump(),
                              "config delta " + Json{{device.own("publish"), {{"say", "hi"}}}}.dump(),
                          }));
  EXPECT_EQ(listener.taken(), (std::vector<std::string>{
                                  device.peer() + R"( {"underlay_ips":[{"ip":"198.51.100.1"}]})",
                                  device.peer() + R"( {"overlay_ip":"100.64.0.17"})",
                                  device.own("publish") + R"( {"say":"hi"})",
                              }));
  M2Listener::unsubscribe(&listener, "peer", "", "attributes", "");
  M2Listener::unsubscribe(&listener, device.own("publish"), "");
}

// A new interval is written into the main configuration file with its other
// lines kept, and a new session negotiates it; the same interval changes
// nothing.
TEST_F(ClientSessionTest, SaveRenewIntervalRewritesTheSettingAndReconnects) {
  SessionPolicy longer;
  longer.sessionTimeout = 300;
  mgr->setSessionPolicy(longer);
  const std::string path = DeviceUtils::getDefaultConfigFullName();
  const std::string original = "# device settings\nlog_level=info\n# renewal\nmap_renew_interval=120\n";
  FileUtils::writeFile(path, original, false);
  session();

  client->saveRenewInterval(120);
  EXPECT_EQ(readFile(path), original);
  EXPECT_EQ(mgr->sessions().size(), 1u);

  client->saveRenewInterval(300);
  EXPECT_EQ(readFile(path), "# device settings\nlog_level=info\n# renewal\nmap_renew_interval=300\n");
  EXPECT_EQ(client->renewInterval(), 300);
  ASSERT_TRUE(driveUntil([&] { return mgr->sessions().size() >= 2; }));
  const auto requests = mgr->received({.verb = "new_session"});
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[0].json.contains("session_timeout"));
  EXPECT_EQ(requests[1].json["session_timeout"], 300);
}

}  // namespace

namespace {

// An interval of 0, below 0 or no number at all, asked or found in the file,
// means the default: no renewal interval of 0 is ever written or used.
TEST_F(ClientSessionTest, SaveRenewIntervalTakesInvalidIntervalsAsTheDefault) {
  const std::string path = DeviceUtils::getDefaultConfigFullName();
  struct Case {
    const char* name;
    std::string file;
    int seconds;
    std::string after;
    int interval;  // 77: left as it was
  };
  const Case cases[] = {
      {"zero asked, none set", "log_level=info\n", 0, "log_level=info\n", 77},
      {"default asked, zero set", "map_renew_interval=0\n", 120, "map_renew_interval=0\n", 77},
      {"negative asked, no number set", "map_renew_interval=soon\n", -5, "map_renew_interval=soon\n", 77},
      {"zero asked, another set", "map_renew_interval=300\n", 0, "map_renew_interval=120\n", 120},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileUtils::writeFile(path, c.file, false);
    client->renewInterval(77);
    client->saveRenewInterval(c.seconds);
    EXPECT_EQ(readFile(path), c.after);
    EXPECT_EQ(client->renewInterval(), c.interval);
  }
}

}  // namespace
