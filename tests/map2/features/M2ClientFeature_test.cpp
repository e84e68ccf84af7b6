// The M2Client feature against the test manager over TLS, on the test
// clock: the renewal interval and its timer, reload, the timers' callbacks,
// the offline timer after connection changes, the disconnected-mode cycle
// with its blocker, and the local methods over a real socket. The dispatch
// thread does not run: the test runs its jobs and its tick itself.
#include "map2/features/M2ClientFeature.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "map2/cache/M2Cache.h"
#include "map2/cache/QueuedMessages.h"
#include "map2/client/ClientTestSupport.h"
#include "map2/feature/DelayedFunction.h"
#include "map2/feature/PluggablePeriodical.h"
#include "map2/service/AppMgrEvents.h"
#include "support/Listening.h"
#include "support/ManualClock.h"
#include "support/TempDir.h"
#include "testmgr/ManagedDevice.h"
#include "testmgr/TestManager.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcClient.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcMessage.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcServer.h"

namespace {

using cacheupdatetest::QueuedMessages;
using velomar::test::ManualClock;
using velomar::test::ScopedClock;
using velomar::testmgr::ManagedDevice;
using velomar::testmgr::TestManager;
using velomar::testmgr::TestPki;
using velomar::testmgr::WireMessage;
using namespace std::chrono_literals;

constexpr int64_t kSecondM2ClientFeature = 1'000'000;
const char kPassPhraseM2ClientFeature[] = "feature test pass phrase";

M2ClientFeaturePluggableImpl& impl() {
  return M2ClientFeaturePluggableImpl_ementation;
}

// What the host application's event sink was told.
class Sink : public AppMgrEventsInterface {
 public:
  bool onUserRequest(int, const std::map<std::string, std::string>&, bool) override { return false; }
  void onStatus(int, int, const std::string&) override {}
  void DisconnectedModeChanged(bool active, int64_t lastSyncMs, int64_t timeoutMinutes) override {
    std::lock_guard lock(mutex);
    told.emplace_back(active, lastSyncMs, timeoutMinutes);
  }
  std::vector<std::tuple<bool, int64_t, int64_t>> taken() {
    std::lock_guard lock(mutex);
    return std::exchange(told, {});
  }
  std::mutex mutex;
  std::vector<std::tuple<bool, int64_t, int64_t>> told;
};

// The real client over a connection the test can inspect; counts the
// "no session" notices it gets.
class ClientM2ClientFeature : public clienttest::Client {
 public:
  void disconnected() override {
    clienttest::Client::disconnected();
    ++noSession;
  }
  std::atomic<int> noSession{0};
};

class M2ClientFeatureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestPki::shared().installDevice(folder.dir.path(), kPassPhraseM2ClientFeature);
    device.uid = DeviceUtils::getQTF_UID();
    device.install(mgr);
    const auto& listener = mgr.listen({});
    folder.dir.write("mapconfig.static",
                     "map_uri=https://127.0.0.1:" + std::to_string(listener.port()) + "\n");
    client = std::make_unique<ClientM2ClientFeature>();
    M2Client::setInstance(client.get());
    client->conn().configure({{"m2_message_timeout", "3600"}, {"m2_connect_timeout", "10"}});
    impl().setRegistred();
    AppMgrEventsInterface::registerSink(&sink);
  }
  void TearDown() override {
    AppMgrEventsInterface::registerSink(nullptr);
    client->conn().disconnect(2);
    for (const auto& [name, feature] : PluggablePeriodical::registered())
      PluggablePeriodical::remove(nullptr, name);
    jobs();
    M2Client::setInstance(nullptr);
    client.reset();
  }

  // Runs the jobs posted to the dispatch thread as it would; the tags of
  // the jobs run, in order. Configuration messages are dropped.
  std::vector<std::string> jobs() {
    std::vector<std::string> tags;
    M2MsgHandler& handler = *M2MsgHandler::getInstance();
    for (auto& m : QueuedMessages::take(handler)) {
      if (m->getMessageName() != "run_async") continue;
      tags.push_back(m->getStringValue("tag"));
      handler.handle(m.get());
    }
    return tags;
  }
  // One second of the dispatch thread's idle work.
  void tick() {
    clock.advance(kSecondM2ClientFeature);
    jobs();
    PluggablePeriodical::periodic();
    DelayedFunction::run();
    jobs();
  }
  // Ticks until pred holds; false after `maxSeconds`.
  bool tickUntil(const std::function<bool()>& pred, int maxSeconds) {
    for (int i = 0; i < maxSeconds; ++i) {
      if (clienttest::eventually(pred, 20ms)) return true;
      tick();
    }
    return clienttest::eventually(pred);
  }
  bool hasTimer(const std::string& name) { return PluggablePeriodical::registered().count(name) != 0; }

  M2::M2Cache& cache() { return *client->getCache(); }
  bool complete() { return cache().getState() == M2::Complete; }
  bool withSession() { return client->conn().isConnectedWithSession(); }
  // Connects through the feature and waits for a session with a complete cache.
  void session() {
    const int before = client->sessions;
    impl().connect();
    ASSERT_TRUE(client->waitSessions(before + 1));
    ASSERT_TRUE(clienttest::eventually([&] { return complete(); })) << cache().logCacheState();
  }
  size_t endSessions() { return mgr.count({.verb = "end_session"}); }
  int64_t wallMillis() const { return clock.wallTicks() / 1000; }

  conntest::DeviceFolder folder;
  ManualClock clock;
  ScopedClock scopedClock{clock};
  cacheupdatetest::PluginQueue plugin;
  conntest::LogLines log;
  ManagedDevice device;
  TestManager mgr;
  std::unique_ptr<ClientM2ClientFeature> client;
  Sink sink;
};

// An interval that is absent, 0, negative or no number means 120 seconds,
// and the timer is there in every case: without it the session would lapse.
TEST_F(M2ClientFeatureTest, InitializeSetsTheRenewalIntervalTimerAndTellsThereIsNoSession) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> settings;
    int interval;
  };
  const Case cases[] = {
      {"absent", {}, 120},
      {"given", {{"map_renew_interval", "300"}}, 300},
      {"zero", {{"map_renew_interval", "0"}}, 120},
      {"negative", {{"map_renew_interval", "-30"}}, 120},
      {"no number", {{"map_renew_interval", "soon"}}, 120},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PluggablePeriodical::remove(nullptr, "renew_session");
    jobs();
    client->renewInterval(1);
    const int told = client->noSession.load();

    impl().initialize(c.settings, nullptr);

    EXPECT_EQ(client->renewInterval(), c.interval);
    EXPECT_EQ(client->noSession.load(), told + 1);
    const auto tags = jobs();
    EXPECT_EQ(std::count(tags.begin(), tags.end(), "PluggablePeriodical::add: renew_session"), 1);
    EXPECT_TRUE(hasTimer("renew_session"));
    EXPECT_FALSE(log.has("PluggablePeriodical::add: interval 0 refused"));
  }
}

TEST_F(M2ClientFeatureTest, ReloadReconnectsAndRenewsTheTimerOnlyOnAChange) {
  // A manager that accepts the longer interval, so the session keeps it.
  velomar::testmgr::SessionPolicy longer;
  longer.sessionTimeout = 600;
  mgr.setSessionPolicy(longer);
  impl().initialize({}, nullptr);
  jobs();
  session();
  struct Case {
    const char* name;
    std::map<std::string, std::string> settings;
    int interval;
    bool timerAgain;
  };
  const Case cases[] = {
      {"unchanged, absent", {}, 120, false},
      {"unchanged, given", {{"map_renew_interval", "120"}}, 120, false},
      {"changed", {{"map_renew_interval", "600"}}, 600, true},
      {"back to the default by an invalid value", {{"map_renew_interval", "0"}}, 120, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t sessions = mgr.sessions().size();

    impl().reload(c.settings, nullptr);

    EXPECT_EQ(client->renewInterval(), c.interval);
    const auto tags = jobs();
    EXPECT_EQ(std::count(tags.begin(), tags.end(), "PluggablePeriodical::add: renew_session"),
              c.timerAgain ? 1 : 0);
    // Always a new connection: the old one ended without a session end.
    EXPECT_TRUE(tickUntil([&] { return mgr.sessions().size() > sessions && withSession(); }, 60));
    EXPECT_EQ(endSessions(), 0u);
  }
}

TEST_F(M2ClientFeatureTest, TimersRenewOnlyWithASessionAndReconnectOnlyWhenDown) {
  const std::string expired = "Reconnect timeout expired. Trying to connect to get config updates";
  client->conn().setDisconnectedModeTimeout(7);

  // Down: no renewal is even tried; the offline timer connects.
  impl().doPeriodic("renew_session");
  EXPECT_FALSE(log.has("sendM2 failed"));
  impl().doPeriodic("offline_mode");
  EXPECT_EQ(log.count(expired), 1);
  EXPECT_NE(log.line(expired).find("timeout=7"), std::string::npos) << log.line(expired);
  ASSERT_TRUE(client->waitSessions(1));

  // Up: a renewal goes out; the offline timer and other names do nothing.
  ASSERT_TRUE(clienttest::eventually([&] { return complete(); }));
  impl().doPeriodic("offline_mode");
  impl().doPeriodic("something_else");
  impl().doPeriodic("renew_session");
  EXPECT_TRUE(mgr.waitFor({.verb = "renew_session"}).has_value());
  EXPECT_EQ(log.count(expired), 1);
  EXPECT_EQ(mgr.sessions().size(), 1u);
  EXPECT_EQ(mgr.count({.verb = "renew_session"}), 1u);
}

// After connect, disconnect and reConnect the offline timer is registered
// while the mode is on; with the mode off an existing timer stays.
TEST_F(M2ClientFeatureTest, TheOfflineTimerFollowsConnectionChangesWhileTheModeIsOn) {
  struct Case {
    const char* op;
    int minutes;
    bool timerBefore;
    bool timerAfter;
  };
  const Case cases[] = {
      {"connect", 0, false, false},    {"connect", 3, false, true},    {"connect", 0, true, true},
      {"disconnect", 0, false, false}, {"disconnect", 3, false, true}, {"disconnect", 0, true, true},
      {"reConnect", 0, false, false},  {"reConnect", 3, false, true},  {"reConnect", 0, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " with " + std::to_string(c.minutes) + " minutes" +
                 (c.timerBefore ? ", timer set" : ""));
    PluggablePeriodical::remove(nullptr, "offline_mode");
    if (c.timerBefore) PluggablePeriodical::add(&impl(), 60, "offline_mode");
    jobs();
    client->conn().setDisconnectedModeTimeout(c.minutes);

    if (std::string(c.op) == "connect") impl().connect();
    if (std::string(c.op) == "disconnect") impl().disconnect(0);
    if (std::string(c.op) == "reConnect") impl().reConnect(0);

    const auto tags = jobs();
    EXPECT_EQ(std::count(tags.begin(), tags.end(), "PluggablePeriodical::add: offline_mode"),
              c.minutes > 0 ? 1 : 0);
    EXPECT_EQ(hasTimer("offline_mode"), c.timerAfter);
    client->conn().disconnect(0);
  }
}

// The whole cycle with a time-out of 5 minutes: set before the first
// session (nothing to leave yet), 10 seconds after the cache completes the
// session ends with "offline"; the offline timer brings the device back,
// it catches up with what changed meanwhile and leaves again, and it stays
// away for exactly the time-out before the timer connects it again.
TEST_F(M2ClientFeatureTest, DisconnectedModeLeavesComesBackCatchesUpAndLeavesAgain) {
  const std::string expired = "Reconnect timeout expired. Trying to connect to get config updates";
  impl().initialize({}, nullptr);
  jobs();

  impl().setDisconnectedMode(5);
  EXPECT_TRUE(log.has("Not entering disconnected mode (cache is inconsistent)"));
  EXPECT_TRUE(sink.taken().empty());
  EXPECT_EQ(client->conn().getDisconnectedModeTimeout(), 5);

  session();
  const int64_t completedAt = clock.monotonicTicks();
  ASSERT_TRUE(tickUntil([&] { return endSessions() == 1; }, 30));
  EXPECT_GE(clock.monotonicTicks() - completedAt, 10 * kSecondM2ClientFeature);
  EXPECT_LE(clock.monotonicTicks() - completedAt, 11 * kSecondM2ClientFeature);
  auto ended = mgr.received({.verb = "end_session"});
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].json["offline"], 5);
  EXPECT_TRUE(clienttest::eventually([&] { return !client->conn().isConnected(); }));
  const auto told = sink.taken();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], std::make_tuple(true, client->conn().getDisconnectedModeLastSyncTime(), int64_t{5}));
  EXPECT_EQ(std::get<1>(told[0]), wallMillis());

  // Away: the manager's data changes; the timer's first firing falls
  // anywhere within its period.
  const std::string own = device.own("attributes");
  mgr.pushUpdate(own, {{"note", "changed while away"}});
  const size_t sessionsBefore = mgr.sessions().size();
  ASSERT_TRUE(tickUntil([&] { return log.count(expired) == 1; }, 5 * 60 + 2));
  const int64_t firedAt = clock.monotonicTicks();
  ASSERT_TRUE(tickUntil(
      [&] {
        return mgr.sessions().size() == sessionsBefore + 1 && cache().getStringValue(own, "note") != "";
      },
      60));
  EXPECT_EQ(cache().getStringValue(own, "note"), "changed while away");

  // Caught up: it leaves again.
  ASSERT_TRUE(tickUntil([&] { return endSessions() == 2; }, 30));
  EXPECT_TRUE(clienttest::eventually([&] { return !client->conn().isConnected(); }));

  // Away for the whole time-out, counted from the timer's last firing.
  const size_t sessionsAway = mgr.sessions().size();
  while (clock.monotonicTicks() < firedAt + 5 * 60 * kSecondM2ClientFeature - kSecondM2ClientFeature) {
    tick();
    ASSERT_EQ(log.count(expired), 1) << (clock.monotonicTicks() - firedAt) / kSecondM2ClientFeature
                                     << " s after the firing";
    ASSERT_EQ(mgr.sessions().size(), sessionsAway);
  }
  ASSERT_TRUE(tickUntil([&] { return log.count(expired) == 2; }, 3));
  EXPECT_GE(clock.monotonicTicks(), firedAt + 5 * 60 * kSecondM2ClientFeature);
  EXPECT_TRUE(tickUntil([&] { return mgr.sessions().size() == sessionsAway + 1; }, 60));
}

// Entering waits for a complete cache and a session; ending the mode while
// away removes the timer, tells the host and connects; the same value twice
// changes nothing.
TEST_F(M2ClientFeatureTest, EnteringWaitsForACompleteCacheAndEndingTheModeConnects) {
  session();
  client->conn().setDisconnectedModeTimeout(4);
  cache().setState(M2::Updating);
  impl().enterDisconnectedMode();
  EXPECT_TRUE(log.has("Not entering disconnected mode (cache is inconsistent)"));
  EXPECT_TRUE(withSession());
  EXPECT_EQ(endSessions(), 0u);
  EXPECT_TRUE(sink.taken().empty());

  cache().setState(M2::Complete);
  impl().enterDisconnectedMode();
  EXPECT_EQ(endSessions(), 1u);
  EXPECT_FALSE(client->conn().isConnected());
  sink.taken();
  PluggablePeriodical::add(&impl(), 240, "offline_mode");
  jobs();

  // The same value: no timer change, no connection.
  impl().setDisconnectedMode(4);
  EXPECT_TRUE(jobs().empty());
  EXPECT_TRUE(sink.taken().empty());
  EXPECT_FALSE(client->conn().isConnected());

  const size_t sessions = mgr.sessions().size();
  impl().setDisconnectedMode(0);
  EXPECT_TRUE(log.has("Canceling disconnected mode"));
  jobs();
  EXPECT_FALSE(hasTimer("offline_mode"));
  EXPECT_EQ(sink.taken(), (std::vector<std::tuple<bool, int64_t, int64_t>>{{false, 0, 0}}));
  EXPECT_TRUE(tickUntil([&] { return mgr.sessions().size() > sessions && withSession(); }, 60));
}

// A job holding a blocker keeps the device connected; releasing the last
// blocker enters the mode that was refused.
TEST_F(M2ClientFeatureTest, AHeldBlockerDefersLeavingUntilItIsReleased) {
  session();
  client->conn().blockDisconnect("upgrade");
  client->conn().blockDisconnect("report");
  impl().setDisconnectedMode(6);
  EXPECT_TRUE(log.has("Attempt to disconnect due to disconnectMode blocked by job"));
  EXPECT_TRUE(withSession());
  EXPECT_EQ(endSessions(), 0u);

  client->conn().unblockDisconnect("upgrade");
  EXPECT_TRUE(withSession());
  EXPECT_EQ(endSessions(), 0u);

  client->conn().unblockDisconnect("report");
  EXPECT_EQ(endSessions(), 1u);
  EXPECT_FALSE(client->conn().isConnected());
  auto ended = mgr.received({.verb = "end_session"});
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].json["offline"], 6);
}

// The local methods as the shell calls them, over a socket of the test's own.
class M2ClientRpcTest : public M2ClientFeatureTest {
 protected:
  void SetUp() override {
    M2ClientFeatureTest::SetUp();
    path = sockets.file("velomar.sock");
    server = std::make_unique<JsonRpcServer>(path);
    ASSERT_TRUE(server->listen());
    rpc = std::make_unique<JsonRpcClient>(path);
    ASSERT_TRUE(velomar::test::connectOnceListening(*rpc));
  }
  void TearDown() override {
    rpc.reset();
    if (server) server->shutdown();
    server.reset();
    M2ClientFeatureTest::TearDown();
  }
  // The reply's "result" or "error" as text; "" without a reply.
  std::string call(const std::string& method, const std::string& params) {
    const int id = rpc->sendRequest(method, params);
    if (id <= 0) return "not sent";
    std::unique_ptr<JsonRpcMessage> reply(rpc->receiveResult(id, 30L * 1000 * 1000));
    if (!reply) return "";
    const JsonNode* result = reply->get("result");
    const JsonNode* error = reply->get("error");
    return result != nullptr ? result->toString() : error != nullptr ? "error " + error->toString() : "empty";
  }

  velomar::test::TempDir sockets{"m2rpc"};
  std::string path;
  std::unique_ptr<JsonRpcServer> server;
  std::unique_ptr<JsonRpcClient> rpc;
};

TEST_F(M2ClientRpcTest, MapControlCarriesOutTheCommandAndAnswersTheState) {
  session();
  const std::string up = R"({"connected":true})";
  const std::string down = R"({"connected":false})";
  const std::string missing = R"(error {"code":-32602,"message":"missing params"})";
  struct Case {
    const char* name;
    std::string params;
    std::string reply;
    bool upAfter;  // eventually, with a session
    size_t newSessions;
  };
  // Each case starts from the state the one before left.
  const Case cases[] = {
      {"status while up", R"({"command":"status"})", up, true, 0},
      {"connect while up", R"({"command":"connect"})", up, true, 0},
      {"no params", "", missing, true, 0},
      {"params not an object", R"(["connect"])", missing, true, 0},
      {"disconnect", R"({"command":"disconnect"})", down, false, 0},
      {"any other word while down", R"({"command":"shout"})", down, false, 0},
      {"no command", R"({})", down, false, 0},
      {"connect while down", R"({"command":"connect"})", down, true, 1},
      {"reconnect", R"({"command":"reconnect"})", down, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t sessions = mgr.sessions().size();
    EXPECT_EQ(call("map_control", c.params), c.reply);
    if (c.upAfter) EXPECT_TRUE(tickUntil([&] { return withSession(); }, 60));
    EXPECT_EQ(mgr.sessions().size(), sessions + c.newSessions);
    EXPECT_EQ(withSession(), c.upAfter);
    EXPECT_EQ(call("map_connection_status", ""), c.upAfter ? up : down);
  }
  // A plain disconnect ends no session: the manager just loses the socket.
  EXPECT_EQ(endSessions(), 0u);
}

TEST_F(M2ClientRpcTest, DisconnectedModeStatusReportsToTheHostAndAnswersNothing) {
  client->conn().setDisconnectedModeTimeout(9);
  client->conn().setDisconnectedModeLastSyncTime(1'700'000'123'456);
  const int id = rpc->sendRequest("disconnected_mode_status", "");
  ASSERT_GT(id, 0);
  ASSERT_TRUE(clienttest::eventually([&] {
    std::lock_guard lock(sink.mutex);
    return !sink.told.empty();
  }));
  EXPECT_EQ(sink.taken(), (std::vector<std::tuple<bool, int64_t, int64_t>>{{true, 1'700'000'123'456, 9}}));
  // No reply: the next answer on the socket is the next request's.
  EXPECT_EQ(call("map_connection_status", ""), R"({"connected":false})");

  // Without a sink nothing happens at all.
  AppMgrEventsInterface::registerSink(nullptr);
  client->conn().setDisconnectedModeTimeout(0);
  ASSERT_GT(rpc->sendRequest("disconnected_mode_status", ""), 0);
  EXPECT_EQ(call("map_connection_status", ""), R"({"connected":false})");
  EXPECT_TRUE(sink.taken().empty());
}

}  // namespace
