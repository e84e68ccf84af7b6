// Manager sessions against the test manager over TLS: what new_session
// carries, what a success opens, challenges the manager checks with the
// device certificate, waits while the manager is not ready, the manager's
// identity kept across sessions, renewal, end and re-authentication.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "map2/conn/ConnTestSupport.h"
#include "map2/conn/ManagerTestSupport.h"
#include "map2/feature/interfaces/SystemFeature.h"
#include "support/Background.h"
#include "support/ManualClock.h"
#include "support/PrivateMounts.h"
#include "support/Root.h"
#include "support/ScopedEnv.h"
#include "support/Unprivileged.h"
#include "testmgr/TestManager.h"
#include "vantor-common/conn/MapServerInfo.h"
#include "vantor-common/qvl-basic/files/ConfigUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"

namespace {

using conntest::DeviceFolder;
using conntest::DispatcherQueueCleared;
using conntest::feature;
using conntest::LogLines;
using conntest::ScopedClient;
using conntest::TestClient;
using conntest::TestConnection;
using conntest::TestProvisioning;
using velomar::test::ManualClock;
using velomar::test::ScopedClock;
using velomar::testmgr::Fault;
using velomar::testmgr::Listener;
using velomar::testmgr::ListenerOptions;
using velomar::testmgr::Millis;
using velomar::testmgr::SessionPolicy;
using velomar::testmgr::TestManager;
using velomar::testmgr::TestPki;
using velomar::testmgr::Transport;
using velomar::testmgr::WireMessage;
using namespace std::chrono_literals;

const char kPassPhrase[] = "session test pass phrase";
// A base64 challenge as the manager sends one.
const char kChallenge[] = "q83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWeJA=";

// The System feature of these tests: records the time syncs it is asked for.
class RecordingSystem : public SystemFeaturePluggable {
 public:
  // Runs on whichever thread handles the manager's reply while the test thread reads through
  // taken(), so the record is guarded by the mutex.
  void syncTime(const std::string& server, long sentAt) override {
    std::lock_guard lock(mutex);
    calls.emplace_back(server, sentAt);
  }
  // Hands each recorded call out once. A moved-from vector is valid but of unspecified content, so
  // clear() makes it surely empty. A caller that polls must therefore collect the results itself,
  // as the renewal test does.
  std::vector<std::pair<std::string, long>> taken() {
    std::lock_guard lock(mutex);
    auto out = std::move(calls);
    calls.clear();
    return out;
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, long>> calls;
};

using velomar::test::eventually;

// The port is known once the listener exists, so this is called after listen(). Each new
// TestManager listens anew, and the address must be built again for it.
std::string uriOf(const Listener& l) {
  return "https://127.0.0.1:" + std::to_string(l.port());
}

// Uses the same '=' separator that the tests pass to writeConfig, so a file written by a test and
// one written by the connection compare as equal maps, whatever the order of their lines.
ConfigUtils::Values readIdentity(const std::string& path) {
  ConfigUtils::Values v;
  ConfigUtils::getConfig(path, v, '=');
  return v;
}

// Runs a real connection against a TestManager while time stands still: back-off and waits end
// when a test advances the ManualClock. The usual order is listen, serve(), connect(), then
// sessions() or driveUntil(). The manager is a local of the test, so disconnect before it goes out
// of scope.
class ManagerSessionTest : public ::testing::Test {
 protected:
  // The client is already constructed here, but nothing connects before the device's credentials
  // are in the folder. The message time-out of 3600 s lies far beyond the 400 s driveUntil() may
  // advance, so moving the clock for a back-off does not expire a request by accident. The last
  // line drops time syncs recorded by an earlier test.
  void SetUp() override {
    TestPki::shared().installDevice(folder.dir.path(), kPassPhrase);
    conn().configure({{"m2_message_timeout", "3600"}, {"m2_connect_timeout", "10"}});
    system().taken();
  }
  // Disconnects while the folder, the clock and the client still exist. The provisioning feature
  // is not a member of the fixture, so its zeroCert flag would carry over into the next test if it
  // were not put back.
  void TearDown() override {
    conn().disconnect(2);
    feature<TestProvisioning>().zeroCert = false;
  }

  TestConnection& conn() { return *client.conn(); }
  RecordingSystem& system() { return feature<RecordingSystem>(); }
  std::string identityPath() { return folder.dir.file("dirigon_identity"); }

  // Overwrites the server file with a single manager. Call it before connect(); a loop that starts
  // a manager per case calls it per case, or the agent would go on looking for the port of the one
  // before.
  void serve(const Listener& l) { folder.dir.write("mapconfig.static", "map_uri=" + uriOf(l) + "\n"); }
  // The count runs on over the whole test and is not reset between cases. Loops therefore note the
  // count before connecting and wait for one more.
  bool sessions(int n) {
    return client.waitFor([&] { return client.connects >= n; });
  }
  // Moves the clock a second at a time until pred holds (back-off waits).
  bool driveUntil(const std::function<bool()>& pred, int maxSeconds = 400) {
    // The condition is tested before the clock moves, so one that already holds costs no clock
    // time. With 400 steps of 30 ms the loop spends about 12 s of real time at most on its short
    // waits, while the agent sees up to 400 s pass. The clock counts in microseconds.
    for (int i = 0; i < maxSeconds; ++i) {
      if (eventually(pred, 30ms)) return true;
      clock.advance(1'000'000);
    }
    return eventually(pred);
  }

  // Members are built in this order and destroyed in reverse: the folder and the clock exist
  // before the client is made and outlive it. Keep them ahead of the client when adding members.
  DeviceFolder folder;
  ManualClock clock;
  ScopedClock scopedClock{clock};
  DispatcherQueueCleared dispatcherQueue;
  TestClient client;
  ScopedClient installed{client};
  LogLines log;
};

TEST_F(ManagerSessionTest, NewSessionCarriesTheSettingsAndTheReplyOpensTheSession) {
  // Checks that the registry hands out the recorder. Otherwise the time syncs would go to another
  // object and the checks on taken() below would fail for a misleading reason.
  ASSERT_EQ(FeatureBase::get("System"), &system());
  struct Case {
    const char* name;
    int interval;
    bool zeroCert;
    int replyTimeout;
    std::optional<bool> managed;
    int intervalAfter;
    bool warned;
    const char* managedSeen;
  };
  // The interval is what the agent wants, replyTimeout what the manager grants. Wanting 300 and
  // getting 300 keeps 300; wanting 300 and getting 120 falls back to 120 with a warning. Wanting
  // 120 while the reply says 300 stays at 120 without a warning, as the standard interval is not
  // negotiated.
  const Case cases[] = {
      {"standard interval", 120, false, 300, true, 120, false, "true"},
      {"longer interval kept, zero-cert", 300, true, 300, false, 300, false, "false"},
      {"longer interval refused", 300, false, 120, std::nullopt, 120, true, "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh manager per case starts with no recorded messages and no sessions, so the exact
    // counts below and sessions()[0] refer to this case alone.
    TestManager mgr;
    SessionPolicy policy;
    policy.sessionTimeout = c.replyTimeout;
    policy.managed = c.managed;
    policy.time = "1765700000000000";
    policy.version = std::string("7.") + std::to_string(c.interval);
    mgr.setSessionPolicy(policy);
    // Zero-certificate devices present no client certificate.
    ListenerOptions options;
    options.clientAuth = velomar::testmgr::ClientAuth::Optional;
    serve(mgr.listen(options));
    // Set again for every case and before connect(), because new_session carries it and a case can
    // change it: the refused one leaves 120 behind.
    client.renewInterval(c.interval);
    feature<TestProvisioning>().zeroCert = c.zeroCert;
    log.clear();
    const int before = client.connectCount();

    conn().connect();
    ASSERT_TRUE(sessions(before + 1));
    const auto request = mgr.received({.verb = "new_session"});
    // Exactly one request: a success without a challenge opens the session at the first try. A
    // second new_session would mean that the agent had been challenged or had reconnected.
    ASSERT_EQ(request.size(), 1u);
    const auto& body = request[0].json;
    EXPECT_TRUE(request[0].sessionId.empty());
    EXPECT_EQ(body["uid"], DeviceUtils::getQTF_UID());
    // The field is left out at the standard 120 s and sent when the wanted interval is longer, so
    // with 120 the key must be absent, not merely equal to 120.
    EXPECT_EQ(body.contains("session_timeout"), c.interval > 120);
    if (c.interval > 120) {
      EXPECT_EQ(body["session_timeout"], c.interval);
    }
    EXPECT_EQ(body.contains("hit"), c.zeroCert);
    if (c.zeroCert) {
      EXPECT_EQ(body["hit"], TestPki::shared().device().hitText());
    }
    EXPECT_FALSE(body.contains("signature"));

    EXPECT_EQ(client.renewInterval(), c.intervalAfter);
    EXPECT_EQ(log.has("Dirigon does not support non-standard session renewals"), c.warned);
    {
      // The client's callbacks append to managedSeen from another thread, hence the lock. The list
      // grows over the cases, so the newest entry is the one of this session.
      std::lock_guard lock(client.mutex);
      EXPECT_EQ(client.managedSeen.back(), c.managedSeen);
    }
    EXPECT_EQ(conn().version(), policy.version);
    EXPECT_EQ(conn().getInstanceId(), "test-instance");
    EXPECT_EQ(conn().getSessionCookie(), "");
    const auto synced = system().taken();
    ASSERT_EQ(synced.size(), 1u);
    // The manager's time is passed on as the text it sent. The second value is 0 for a new
    // session, whereas a renewal passes the time at which its request was sent.
    EXPECT_EQ(synced[0], std::make_pair(std::string("1765700000000000"), 0L));

    // Later messages carry the session the manager opened.
    ASSERT_EQ(mgr.sessions().size(), 1u);
    EXPECT_EQ(conn().getSessionId(), mgr.sessions()[0]);
    ASSERT_TRUE(conn().publish("later", new JsonHash, QVL_M2_TRACK_REPLY));
    const auto later = mgr.waitFor({.channel = "later"});
    ASSERT_TRUE(later.has_value());
    EXPECT_EQ(later->sessionId, mgr.sessions()[0]);
    // Ends the session while this case's manager still exists; it is destroyed at the end of the
    // loop body, and the next case connects to another one.
    conn().disconnect(2);
  }
}

// A challenged agent sends new_session twice on the way in: first without a signature, then with
// the challenge signed by the device key. Checking that signature against a foreign certificate
// shows that the manager really verifies it and that a refusal opens no session.
TEST_F(ManagerSessionTest, AChallengeIsAnsweredWithTheDeviceKeysSignature) {
  struct Case {
    const char* name;
    const velomar::testmgr::Credential* checkedWith;  // null: the connection's client certificate
    bool opens;
  };
  const Case cases[] = {
      {"device certificate", nullptr, true},
      {"another device's certificate", &TestPki::shared().foreignDevice(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestManager mgr;
    SessionPolicy policy;
    policy.mode = SessionPolicy::AuthRequired;
    policy.authCert = c.checkedWith;
    mgr.setSessionPolicy(policy);
    serve(mgr.listen({}));
    log.clear();
    const int before = client.connectCount();

    conn().connect();
    // The last argument is an index from 0, so 1 waits for the second new_session, the one that
    // carries the signature.
    ASSERT_TRUE(mgr.waitFor({.verb = "new_session"}, velomar::testmgr::kDefaultWait, 1).has_value());
    // The request is recorded before the manager has judged its signature, so the verdict needs a
    // wait of its own. Each entry holds the challenge and whether its signature was good.
    ASSERT_TRUE(eventually([&] { return !mgr.challenges().empty(); }));
    const auto challenges = mgr.challenges();
    ASSERT_EQ(challenges.size(), 1u);
    EXPECT_EQ(challenges[0].second, c.opens);
    const auto requests = mgr.received({.verb = "new_session"});
    EXPECT_FALSE(requests[0].json.contains("signature"));
    EXPECT_TRUE(requests[1].json.contains("signature"));
    if (c.opens) {
      ASSERT_TRUE(sessions(before + 1));
      // The challenge answered last is the session's cookie.
      EXPECT_EQ(conn().getSessionCookie(), challenges[0].first);
    } else {
      // The refusal reaches the agent after the manager has recorded its verdict, so the log line
      // is waited for. The unchanged connect count then shows that no session was announced.
      ASSERT_TRUE(eventually([&] { return log.has("new_session returned error"); }));
      EXPECT_EQ(client.connectCount(), before);
    }
    conn().disconnect(2);
  }
}

TEST_F(ManagerSessionTest, AChallengeMissingFromTheReplyDropsTheConnection) {
  TestManager mgr;
  // Answers the first new_session with auth_required but without a challenge. The agent has
  // nothing to sign, so it must give up this connection; the next attempt meets the manager's
  // normal answer and succeeds.
  mgr.setFault("new_session", {Fault::Error, Millis(0), "auth_required", 1});
  serve(mgr.listen({}));
  conn().connect();
  // The retry waits for a back-off on the manual clock, so the clock has to be driven; waiting in
  // real time alone would not bring the second connection.
  ASSERT_TRUE(driveUntil([&] { return client.connectCount() == 1; }));
  EXPECT_TRUE(log.has("challenge expected"));
  // The session that opened ends the back-off the failed one began.
  EXPECT_EQ(conn().getBackoffTime(), 0);
  // Index 1 is the second connection. A wait of 0 ms is enough, because the session just seen was
  // opened on it.
  EXPECT_NE(mgr.waitForConnection(1, 0ms), nullptr);
}

// Replies handled on the caller's thread, without a connection: what each
// failing answer leaves behind.
TEST(ManagerSessionReplies, FailingAnswersSetTheErrorFlagAndOpenNoSession) {
  struct Case {
    const char* name;
    const char* json;
    bool deviceKey;
    const char* logged;
  };
  // The cases cover three ways out: no usable challenge (missing or empty), a challenge that
  // cannot be signed (no key, or text that is not base64), and an error other than auth_required.
  // All must end in the same state, so a new way out belongs in this table.
  const Case cases[] = {
      {"challenge missing", R"({"status":"error","error_code":"auth_required"})", true, "challenge expected"},
      {"challenge empty", R"({"status":"error","error_code":"auth_required","challenge":""})", true,
       "challenge expected"},
      {"no key to sign with", R"({"status":"error","error_code":"auth_required","challenge":"q83vEjRW"})",
       false, "Error signing auth challenge"},
      {"challenge not base64", R"({"status":"error","error_code":"auth_required","challenge":"%%%"})", true,
       "Error signing auth challenge"},
      {"refused", R"({"status":"error","error_code":"not_allowed"})", true, "new_session returned error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceFolder folder;
    // Without this call the folder holds no device key, which is how signing is made to fail. The
    // folder and the client are new for each case, so a key or an error flag from one case cannot
    // reach the next.
    if (c.deviceKey) TestPki::shared().installDevice(folder.dir.path(), kPassPhrase);
    TestClient client;
    LogLines log;
    auto* json = new JsonHash;
    ASSERT_TRUE(JsonUtil::parse(c.json, *json));
    const M2Message reply(M2_STATUS, "1", "", json);
    // Calls the handler directly with no tracked request behind it. All its work is done on this
    // thread before it returns, so the checks below need no waiting.
    client.conn()->onNewSession(&reply, nullptr);
    EXPECT_TRUE(log.has(c.logged));
    EXPECT_TRUE(client.conn()->getErrorFlag());
    EXPECT_EQ(client.conn()->getSessionId(), "");
    EXPECT_EQ(client.connectCount(), 0);
  }
}

TEST_F(ManagerSessionTest, ANotReadyManagerIsAskedAgainAfterGrowingWaitsUntilShutDown) {
  TestManager mgr;
  SessionPolicy policy;
  policy.mode = SessionPolicy::NotInitialized;
  mgr.setSessionPolicy(policy);
  serve(mgr.listen({}));
  conn().connect();

  // Waits until the agent has begun the wait after the n-th request, then
  // checks that the next request comes exactly after `expected` seconds.
  auto waitsFor = [&](size_t n, int expected) {
    SCOPED_TRACE(n);
    // The index counts from 0: the n-th not-ready answer is at n - 1. Waiting for it first ensures
    // that the agent has, or will shortly have, the reply that sets the delay checked next.
    if (!mgr.waitFor({.verb = "status", .fromAgent = false}, velomar::testmgr::kDefaultWait, n - 1))
      return false;
    // The delay takes its new value once the agent has handled the answer. Advancing the clock
    // before that would use up time ahead of the wait and make the exact check below meaningless.
    if (!eventually([&] { return conn().retryDelay() == expected; })) return false;
    clock.advance(int64_t{expected - 1} * 1'000'000);
    // Real time for a request that comes too early to reach the manager. With a delay of 5 the
    // clock has moved 4 s by now, and the count must still be n; the fifth second then releases
    // request n + 1.
    std::this_thread::sleep_for(100ms);
    if (mgr.count({.verb = "new_session"}) != n) return false;
    clock.advance(1'000'000);
    return mgr.waitFor({.verb = "new_session"}, velomar::testmgr::kDefaultWait, n).has_value();
  };
  ASSERT_TRUE(mgr.waitFor({.verb = "status", .fromAgent = false}).has_value());
  // The delay is 0 until the first not-ready answer has been handled, so a value other than 0
  // marks the moment at which the randomly chosen start can be read.
  ASSERT_TRUE(eventually([&] { return conn().retryDelay() != 0; }));
  const int first = conn().retryDelay();
  EXPECT_GE(first, 5);
  EXPECT_LE(first, 9);
  ASSERT_TRUE(waitsFor(1, first));
  // The delay is cut to whole seconds at every step, so the third one must be computed with nested
  // casts. Starting from 6 it goes 6, 7, 9; multiplying 6 by 1.3 twice and cutting once would give
  // 10.
  ASSERT_TRUE(waitsFor(2, static_cast<int>(first * 1.3)));
  ASSERT_TRUE(waitsFor(3, static_cast<int>(static_cast<int>(first * 1.3) * 1.3)));
  // Near the cap: 150 * 1.3 is held to 180.
  ASSERT_TRUE(mgr.waitFor({.verb = "status", .fromAgent = false}, velomar::testmgr::kDefaultWait, 3));
  // Waits until the fourth delay has replaced the third. Setting 150 any earlier would be undone
  // when the agent computes that fourth delay.
  ASSERT_TRUE(eventually(
      [&] { return conn().retryDelay() != static_cast<int>(static_cast<int>(first * 1.3) * 1.3); }));
  conn().setRetryDelay(150);
  // From a start of 9 the delays are 9, 11, 14 and 18, so 60 s surely ends the fourth wait. The
  // fifth request follows, and its answer raises 150 to 195, which is held to 180.
  clock.advance(60'000'000);  // ends the wait begun before the change
  ASSERT_TRUE(waitsFor(5, 180));
  EXPECT_EQ(client.connectCount(), 0);

  // A new connection starts again from 5 to 9.
  mgr.latestConnection()->close(true);
  ASSERT_TRUE(mgr.waitFor({.verb = "status", .fromAgent = false}, velomar::testmgr::kDefaultWait, 5));
  // Ends the capped wait in which the agent sits after the sixth answer. The steps of driveUntil()
  // then carry it through the reconnect back-off to the second connection.
  clock.advance(180'000'000);
  ASSERT_TRUE(driveUntil([&] { return mgr.waitForConnection(1, 0ms) != nullptr; }));
  ASSERT_TRUE(mgr.waitFor({.verb = "status", .fromAgent = false}, velomar::testmgr::kDefaultWait, 6));
  ASSERT_TRUE(eventually([&] { return conn().retryDelay() >= 5 && conn().retryDelay() <= 9; }));

  // A shut-down ends the wait without the clock moving; nothing more is asked.
  const size_t asked = mgr.count({.verb = "new_session"});
  // Runs on its own thread so that the test can put a limit of 20 s real time on it. The clock is
  // left alone: only the shut-down itself can end the agent's wait.
  auto stopped = std::async(std::launch::async, [&] { return conn().disconnect(0); });
  ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(stopped.get());
  EXPECT_EQ(mgr.count({.verb = "new_session"}), asked);
}

TEST_F(ManagerSessionTest, TheManagersIdentityIsTrustedOnFirstUseAndMayChangeOneHalfAtATime) {
  const std::string managerHit = TestPki::shared().manager().hitText();
  const std::string otherHit = TestPki::shared().manager2().hitText();
  // The managers in this test get no policy of their own, so they send the default shared key.
  // Taking it from a default SessionPolicy keeps the table right if that default changes.
  const std::string key = SessionPolicy().sharedKey;
  using Values = ConfigUtils::Values;
  struct Case {
    const char* name;
    std::optional<Values> stored;  // nullopt: no file
    bool unreadable;               // a folder where the file should be
    bool accepted;
    std::optional<Values> after;  // nullopt: no file
    const char* logged;
    const char* distrust = nullptr;  // the reason the operator's warning gives
  };
  // One matching half is enough: the session opens and the file is rewritten with both current
  // values. If neither half matches, the manager is refused and the file is kept. A file that
  // lacks a half is removed and counts as first use. First use leaves the identity in memory and
  // creates no file at this point.
  const Case cases[] = {
      {"no file", std::nullopt, false, true, std::nullopt, nullptr},
      {"both match", Values{{"cert_sha", managerHit}, {"shared_key", key}}, false, true,
       Values{{"cert_sha", managerHit}, {"shared_key", key}}, "Dirigon cert and key match"},
      {"new key", Values{{"cert_sha", managerHit}, {"shared_key", "old-key"}}, false, true,
       Values{{"cert_sha", managerHit}, {"shared_key", key}}, "Dirigon cert matches, key doesn't match"},
      {"new certificate", Values{{"cert_sha", otherHit}, {"shared_key", key}}, false, true,
       Values{{"cert_sha", managerHit}, {"shared_key", key}}, "Dirigon key matches, cert doesn't match"},
      {"neither", Values{{"cert_sha", otherHit}, {"shared_key", "old-key"}}, false, false,
       Values{{"cert_sha", otherHit}, {"shared_key", "old-key"}},
       "Cached Dirigon identity (cert and shared key)", "identity does not match"},
      {"incomplete", Values{{"cert_sha", otherHit}}, false, true, std::nullopt,
       "Removing Dirigon identity file in verify"},
      {"unreadable", std::nullopt, true, false, std::nullopt, "Cannot read Dirigon identity file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before may have left a file or a folder at this path, so both kinds are removed.
    FileUtils::removeFileOrDir(identityPath());
    if (c.stored) {
      ASSERT_TRUE(ConfigUtils::writeConfig(identityPath(), *c.stored, '='));
    }
    if (c.unreadable) {
      // A folder in the file's place cannot be read as a file even by root, whom permission bits
      // would not stop.
      ASSERT_EQ(::mkdir(identityPath().c_str(), 0700), 0);
    }
    TestManager mgr;
    serve(mgr.listen({}));
    log.clear();
    const int before = client.connectCount();

    conn().connect();
    if (c.accepted) {
      ASSERT_TRUE(sessions(before + 1));
      EXPECT_EQ(conn().identity(), (Values{{"cert_sha", managerHit}, {"shared_key", key}}));
    } else {
      // Refused at every new session, and the file stays as it was.
      ASSERT_TRUE(driveUntil([&] { return mgr.count({.verb = "new_session"}) >= 2; }));
      // The manager counts the request before the agent has judged the reply, so the second log
      // line may come a little later.
      ASSERT_TRUE(eventually([&] { return log.count(c.logged) >= 2; }));
      EXPECT_EQ(client.connectCount(), before);
      if (c.unreadable) {
        EXPECT_TRUE(FileUtils::dirExists(identityPath()));
      }
    }
    if (c.logged != nullptr) {
      EXPECT_TRUE(log.has(c.logged));
    }
    if (c.distrust != nullptr) {
      // The line meant for the operator must name the reason as well, so the reason is searched
      // for within that same line.
      ASSERT_TRUE(log.has("Manager not trusted"));
      EXPECT_NE(log.line("Manager not trusted").find(c.distrust), std::string::npos)
          << log.line("Manager not trusted");
    }
    if (c.after) {
      EXPECT_EQ(readIdentity(identityPath()), *c.after);
    } else if (!c.unreadable) {
      // The unreadable case also has no expected file, but its folder must still be there. It was
      // checked above and is left out here.
      EXPECT_FALSE(FileUtils::pathExists(identityPath()));
    }
    conn().disconnect(2);
  }
  FileUtils::removeFileOrDir(identityPath());
}

// A certificate whose key gives no HIT (EC) names no manager: such a manager
// is refused whatever shared key it sends, with or without a pin, and the pin
// never takes the place-holder of "no identity".
TEST_F(ManagerSessionTest, AManagerWithoutAnIdentityIsRefusedAndThePinStays) {
  using velomar::testmgr::KeyKind;
  using velomar::testmgr::TestCa;
  const velomar::testmgr::Credential ecManager =
      TestPki::shared().intermediate().issue("dirigon.test", KeyKind::EcP256, TestCa::Use::Server);
  const std::string managerHit = TestPki::shared().manager().hitText();
  const std::string key = SessionPolicy().sharedKey;
  const ConfigUtils::Values pinned{{"cert_sha", managerHit}, {"shared_key", key}};
  // The run without a pin shows that the refused manager does not become the trusted one by coming
  // first; the run with a pin shows that it does not replace what is stored.
  for (const bool withPin : {false, true}) {
    SCOPED_TRACE(withPin ? "pinned" : "no pin yet");
    FileUtils::removeFileOrDir(identityPath());
    if (withPin) {
      ASSERT_TRUE(ConfigUtils::writeConfig(identityPath(), pinned, '='));
    }
    log.clear();
    const int before = client.connectCount();
    {
      TestManager ec;
      ListenerOptions options;
      // The listener options take a pointer, so the credential is declared outside this block and
      // outlives the manager that uses it.
      options.server = &ecManager;
      const Listener& l = ec.listen(options);
      serve(l);
      conn().connect();
      ASSERT_TRUE(driveUntil([&] { return ec.count({.verb = "new_session"}) >= 2; }));
      EXPECT_EQ(client.connectCount(), before);
      ASSERT_TRUE(eventually([&] { return log.has("Manager not trusted"); }));
      const std::string warning = log.line("Manager not trusted");
      // The warning has to tell the operator which manager was refused and why, so both the host
      // with its port and the reason must be in it.
      EXPECT_NE(warning.find("127.0.0.1:" + std::to_string(l.port())), std::string::npos) << warning;
      EXPECT_NE(warning.find("no identity in certificate"), std::string::npos) << warning;
      conn().disconnect(2);
    }
    // In memory the identity may be empty or the pinned one, depending on what was loaded. What
    // must not appear is a value taken from the refused manager.
    EXPECT_TRUE(conn().identity().empty() || conn().identity() == pinned);
    if (withPin) {
      EXPECT_EQ(readIdentity(identityPath()), pinned);
    } else {
      EXPECT_FALSE(FileUtils::pathExists(identityPath()));
    }

    // The real manager is still the one trusted.
    TestManager real;
    serve(real.listen({}));
    conn().connect();
    ASSERT_TRUE(sessions(before + 1));
    // Holds in both runs: without a pin the real manager is accepted on first use, and with one
    // both halves match.
    EXPECT_EQ(conn().identity(), pinned);
    conn().disconnect(2);
  }
  FileUtils::removeFileOrDir(identityPath());
}

// The same check over a plain connection, where the manager is known by its address.
TEST_F(ManagerSessionTest, APlainConnectionKnowsTheManagerByItsAddress) {
  conntest::UriConnection* plain = nullptr;
  // The factory stores the connection it makes in plain, so the pointer is usable from here on and
  // no longer than plainClient lives. The address is then set on the connection itself instead of
  // going through the server file.
  TestClient plainClient([&plain](M2Client* self) { return plain = new conntest::UriConnection(self); });
  ScopedClient plainInstalled(plainClient);
  TestManager mgr;
  ListenerOptions options;
  options.transport = Transport::Plain;
  Listener& l = mgr.listen(options);
  plain->uri = "hip://127.0.0.1:" + std::to_string(l.port());
  // Without TLS there is no certificate to take an identity from, so the address with its port
  // fills the cert_sha half.
  const std::string address = SockAddr(IPAddress("127.0.0.1"), l.port()).toString();
  // Stores another address with the right shared key. One half matches, so the session must open
  // and the address must be replaced.
  ConfigUtils::writeConfig(identityPath(), {{"cert_sha", "127.0.0.1:1"}, {"shared_key", "test-shared-key"}},
                           '=');

  plain->connect();
  ASSERT_TRUE(plainClient.waitFor([&] { return plainClient.connects == 1; }));
  EXPECT_EQ(readIdentity(identityPath()),
            (ConfigUtils::Values{{"cert_sha", address}, {"shared_key", "test-shared-key"}}));
  // Saving writes what the last session start verified.
  FileUtils::removeFile(identityPath());
  // The file was just removed, so what appears now can come only from the identity held in memory.
  plain->saveDirigonIdentity();
  EXPECT_EQ(readIdentity(identityPath()),
            (ConfigUtils::Values{{"cert_sha", address}, {"shared_key", "test-shared-key"}}));
  plain->disconnect(2);
}

TEST(ManagerIdentityUpdate, ANewSharedKeyIsSavedAndNeverLogged) {
  struct Case {
    const char* name;
    const char* key;
    const char* storedAfter;
    const char* logged;
  };
  const Case cases[] = {
      {"new key", "new-secret-key", "new-secret-key", "Updating Dirigon identity shared key"},
      {"same key", "old-secret-key", "old-secret-key", "Loading Dirigon identity from file"},
      {"empty key", "", "old-secret-key", "Got empty Dirigon identity shared key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceFolder folder;
    const std::string path = folder.dir.file("dirigon_identity");
    ASSERT_TRUE(
        ConfigUtils::writeConfig(path, {{"cert_sha", "2001:10::1"}, {"shared_key", "old-secret-key"}}, '='));
    const auto modifiedBefore = FileUtils::getFileModifiedDate(path);
    // Puts the file's time into the past. A file left alone then stays older than modifiedBefore,
    // while a rewritten one gets a time that is not, even if the write happens within the same
    // tick.
    conntest::setModified(path, -100);
    TestClient client;
    LogLines log;
    // A changed key is stored and cert_sha is kept. The same key causes no write, and an empty one
    // is ignored, so a reply without a key cannot wipe the stored one.
    client.conn()->updateDirigonIdentity(c.key);
    EXPECT_TRUE(log.has(c.logged));
    EXPECT_EQ(readIdentity(path),
              (ConfigUtils::Values{{"cert_sha", "2001:10::1"}, {"shared_key", c.storedAfter}}));
    const bool rewritten = FileUtils::getFileModifiedDate(path) >= modifiedBefore;
    EXPECT_EQ(rewritten, std::string(c.key) == "new-secret-key");
    // Old and new key both contain the word searched for, so the check catches either of them in
    // the log line.
    EXPECT_EQ(log.line("Updating Dirigon identity shared key").find("secret"), std::string::npos);
  }
}

// The identity holds the manager's shared key: written for its owner only,
// and an older file readable by others is narrowed when the client starts.
TEST(ManagerIdentityFile, OnlyItsOwnerCanReadIt) {
  VELOMAR_REQUIRE_ROOT();
  DeviceFolder folder;
  const std::string path = folder.dir.file("dirigon_identity");
  const std::string cache = folder.dir.file("m2_cache");
  // Opens the way to the file for other users. Otherwise a closed parent folder would keep them
  // out and the check would pass whatever mode the file has.
  velomar::test::openPathToOthers(path);
  ASSERT_EQ(::chmod(folder.dir.path().c_str(), 0755), 0);
  {
    TestClient client;
    client.conn()->updateDirigonIdentity("a-shared-key");
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask covers the set-id and sticky bits too, so the mode must be exactly 0600 and not just
  // closed to group and others.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(velomar::test::readableByNobody(path));

  // Files of an older version, readable by everyone.
  folder.dir.write("m2_cache", "{\"instance_id\":\"i\"}\n");
  for (const std::string& p : {path, cache}) ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
  // Proves that the set-up works: with mode 0644 another user really can read the file, so a
  // failed read later is owed to the narrowed mode.
  ASSERT_TRUE(velomar::test::readableByNobody(path));
  LogLines log;
  { TestClient client; }
  for (const std::string& p : {path, cache}) {
    SCOPED_TRACE(p);
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_FALSE(velomar::test::readableByNobody(p));
  }
  // One warning for each of the two files. The start after this adds none, because files already
  // at 0600 need no change.
  EXPECT_EQ(log.count("Narrowed the access of a file holding secrets"), 2);
  EXPECT_EQ(log.level("Narrowed the access of a file holding secrets"), QVL_LOGLEVEL_WARN);
  { TestClient client; }
  EXPECT_EQ(log.count("Narrowed the access of a file holding secrets"), 2);
}

// A full disk: the new key is not lost, the old file is not cut, and the
// write is made again once there is room.
TEST(ManagerIdentityFile, AWriteThatFindsNoRoomIsRetried) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::runInPrivateMounts([] {
    DeviceFolder folder;
    velomar::test::SmallTmpfs small;
    velomar::test::ScopedEnv config("QVL_CONFIG_DIR", small.path().c_str());
    // The configuration folder is cached, so the cache is dropped after the variable is set and
    // before the client is made. It is dropped again at the end so that the small file system's
    // path is not kept.
    DeviceUtils::resetCachedVars();
    const std::string path = small.file("dirigon_identity");
    const ConfigUtils::Values old{{"cert_sha", "2001:10::1"}, {"shared_key", "old-key"}};
    ASSERT_TRUE(ConfigUtils::writeConfig(path, old, '='));
    TestClient client;
    LogLines log;
    // Filled after the old file and the client exist, so that the writes hit by the lack of room
    // are those of the updates below.
    small.fill();

    client.conn()->updateDirigonIdentity("new-key");
    client.conn()->updateDirigonIdentity("newer-key");
    client.conn()->retryDirigonIdentitySave();
    EXPECT_EQ(readIdentity(path), old);
    // Three attempts fail, two updates and one retry, but the error is logged once, so a disk that
    // stays full does not flood the log.
    EXPECT_EQ(log.count("Cannot write Dirigon identity file - will retry"), 1);
    EXPECT_EQ(log.level("Cannot write Dirigon identity file - will retry"), QVL_LOGLEVEL_ERROR);

    small.makeRoom();
    // Only the newest key is written: new-key was replaced in memory by newer-key before there was
    // room. The cert_sha half comes through unchanged.
    client.conn()->retryDirigonIdentitySave();
    EXPECT_EQ(readIdentity(path),
              (ConfigUtils::Values{{"cert_sha", "2001:10::1"}, {"shared_key", "newer-key"}}));
    EXPECT_TRUE(log.has("Dirigon identity file written"));
    DeviceUtils::resetCachedVars();
  });
}

TEST_F(ManagerSessionTest, ARenewalSyncsTheClockAndOneWithoutReplyRebuildsTheConnection) {
  TestManager mgr;
  SessionPolicy policy;
  policy.time = "1765700000123456";
  mgr.setSessionPolicy(policy);
  serve(mgr.listen({}));
  // Shortened so that the withheld renewal further down runs into its time-out within the 400 s
  // driveUntil() may advance.
  conn().configure({{"m2_message_timeout", "30"}});
  conn().connect();
  ASSERT_TRUE(sessions(1));
  // Drops the sync made by new_session, so that the one found below belongs to the renewal.
  system().taken();

  // The manual clock does not move between here and the request, so the send time passed to
  // syncTime can be compared exactly.
  const int64_t sentAt = clock.wallTicks();
  ASSERT_TRUE(conn().renewSession());
  const auto renewal = mgr.waitFor({.verb = "renew_session"});
  ASSERT_TRUE(renewal.has_value());
  EXPECT_EQ(renewal->sessionId, mgr.sessions()[0]);
  EXPECT_EQ(renewal->json, velomar::testmgr::Json::object());
  // The reply's handler leaves the list before it runs: wait for the clock
  // sync it makes.
  std::vector<std::pair<std::string, long>> synced;
  // taken() empties the record at each call, so the polls gather their finds in a list of their
  // own; a result thrown away in one poll would not come back in the next.
  ASSERT_TRUE(eventually([&] {
    for (auto& call : system().taken()) synced.push_back(std::move(call));
    return !synced.empty();
  }));
  EXPECT_EQ(conn().handlerCount(), 0u);
  EXPECT_EQ(synced, (std::vector<std::pair<std::string, long>>{{"1765700000123456", sentAt}}));

  mgr.setFault("renew_session", {Fault::Withhold});
  ASSERT_TRUE(conn().renewSession());
  ASSERT_TRUE(mgr.waitFor({.verb = "renew_session"}, velomar::testmgr::kDefaultWait, 1).has_value());
  // Cleared once the manager has the second renewal: that one stays unanswered, and the connection
  // built after it meets a manager that behaves normally.
  mgr.clearFaults();
  ASSERT_TRUE(driveUntil([&] { return client.connectCount() == 2; }));
  EXPECT_EQ(client.disconnectCount(), 1);
}

TEST_F(ManagerSessionTest, EndingTheSessionWaitsForTheReplyAndAnnouncesOfflineMode) {
  TestManager mgr;
  serve(mgr.listen({}));
  conn().configure({{"m2_message_timeout", "30"}});
  conn().connect();
  ASSERT_TRUE(sessions(1));
  struct Case {
    const char* name;
    unsigned flags;
    int offlineMinutes;
    const char* reply;  // "withhold" holds it until the test has seen the caller wait
    bool result;
    std::optional<int> offline;
  };
  // The offline field needs both flag 4 and a time-out above 0. Flag 1 with 30 minutes sends none,
  // flag 4 with 0 sends none, flag 4 with 30 sends 30. A refusal by the manager turns the result
  // to false.
  const Case cases[] = {
      {"plain end", 1, 30, "success", true, std::nullopt},
      {"offline without a time-out", 4, 0, "success", true, std::nullopt},
      {"offline for 30 minutes", 4, 30, "withhold", true, 30},
      {"refused", 1, 0, "not_allowed", false, std::nullopt},
  };
  // The manager keeps all end_session messages of the loop, so this is the index from 0 of the one
  // the current case sends.
  size_t ends = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mgr.clearFaults();
    if (std::string(c.reply) == "withhold")
      mgr.setFault("end_session", {Fault::Withhold});
    else if (std::string(c.reply) != "success")
      mgr.setFault("end_session", {Fault::Error, Millis(0), c.reply});
    conn().setDisconnectedModeTimeout(c.offlineMinutes);
    const int64_t nextBefore = conn().nextReconnect();

    // endSession() does not return before the reply, so it runs on another thread while this one
    // plays the manager's side.
    auto result = std::async(std::launch::async, [&] { return conn().endSession(c.flags); });
    const auto end = mgr.waitFor({.verb = "end_session"}, velomar::testmgr::kDefaultWait, ends++);
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->sessionId, mgr.sessions()[0]);
    EXPECT_EQ(end->json.contains("offline"), c.offline.has_value());
    if (c.offline) {
      EXPECT_EQ(end->json["offline"], *c.offline);
      // The next reconnect is set in monotonic microseconds: 30 minutes add 1'800'000'000. The
      // comparison is exact because the clock stands still.
      EXPECT_EQ(conn().nextReconnect(), clock.monotonicTicks() + int64_t{*c.offline} * 60'000'000);
      // Still waiting after 200 ms of real time, since the reply is held back. The release that
      // follows is what lets the call finish.
      EXPECT_EQ(result.wait_for(200ms), std::future_status::timeout);
      mgr.releaseWithheld();
    } else {
      EXPECT_EQ(conn().nextReconnect(), nextBefore);
    }
    ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(result.get(), c.result);
  }
}

TEST_F(ManagerSessionTest, AReAuthenticationPublishesTheSignatureSilentlyAndSetsTheCookie) {
  TestManager mgr;
  serve(mgr.listen({}));
  conn().connect();
  ASSERT_TRUE(sessions(1));

  conn().reAuthenticateM2Session(kChallenge);
  const auto answer = mgr.waitFor({.verb = "publish"});
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->json["channel"], "vantor:" + DeviceUtils::getQTF_UID() + ":yrd_notify");
  EXPECT_EQ(answer->json["silent_publish"], true);
  // The manager verifies the signature against the challenge handed in above, so a signature over
  // anything else would fail here.
  EXPECT_TRUE(
      mgr.checkSignature(kChallenge, answer->json["data"]["m2_auth"]["signature"].get<std::string>()));
  EXPECT_EQ(conn().getSessionCookie(), kChallenge);
  // The answer is sent without registering a handler, so a lost reply cannot time out and tear
  // down the session.
  EXPECT_EQ(conn().handlerCount(), 0u);

  // A challenge that cannot be signed drops the connection and keeps the cookie.
  conn().reAuthenticateM2Session("%%%");
  EXPECT_TRUE(log.has("Error signing m2_auth challenge"));
  EXPECT_EQ(conn().getSessionCookie(), kChallenge);
  ASSERT_TRUE(driveUntil([&] { return client.connectCount() == 2; }));

  // Not connected: nothing is sent or kept, but the cookie follows the challenge.
  conn().disconnect(2);
  // Counted after the disconnect, so that a publish from the earlier steps is not mistaken for one
  // caused by the next call.
  const size_t published = mgr.count({.verb = "publish"});
  conn().reAuthenticateM2Session("AAECAw==");
  EXPECT_EQ(conn().getSessionCookie(), "AAECAw==");
  // Nothing waits for the next connection either. An answer sent there would belong to a session
  // that has ended.
  EXPECT_EQ(conn().resendCount(), 0u);
  EXPECT_EQ(mgr.count({.verb = "publish"}), published);
}

}  // namespace
