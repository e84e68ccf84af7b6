// The "m2conn" thread against the test manager over TLS: server cycles, the
// back-off wait and what ends it, sessions, sending with replies, expiry and
// resend across connections, I/O failures, the websocket proxy entry and the
// "map_connection" row. Waits run on a manual clock; the tests move it only
// where a wait must run out.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "map2/conn/ConnTestSupport.h"
#include "map2/conn/ManagerTestSupport.h"
#include "map2/feature/interfaces/WebsocketMapProxyFeature.h"
#include "support/Background.h"
#include "support/ManualClock.h"
#include "testmgr/TestManager.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/state/GlobalState.h"
#include "vantor-common/qvl-basic/tmstat/tmstat_singleton.h"

namespace {

using conntest::DeviceFolder;
using conntest::DispatcherQueueCleared;
using conntest::feature;
using conntest::LogLines;
using conntest::ScopedClient;
using conntest::TestClient;
using conntest::TestConnection;
using conntest::TestWsProxy;
using velomar::test::ManualClock;
using velomar::test::ScopedClock;
using velomar::testmgr::Fault;
using velomar::testmgr::Listener;
using velomar::testmgr::ListenerOptions;
using velomar::testmgr::Match;
using velomar::testmgr::Millis;
using velomar::testmgr::SessionPolicy;
using velomar::testmgr::TestManager;
using velomar::testmgr::TestPki;
using velomar::testmgr::WireMessage;
using namespace std::chrono_literals;

const char kPassPhraseM2ConnectionThread[] = "m2conn test pass phrase";

// The manual clock, whose descriptor waits on "m2conn" can be made to fail once.
class FlakyClock final : public qvl::Clock {
 public:
  int64_t monotonicTicks() const override { return inner.monotonicTicks(); }
  int64_t wallTicks() const override { return inner.wallTicks(); }
  void sleepMicros(int64_t micros) const override { inner.sleepMicros(micros); }
  // Fails with errno EBADF, as poll() does not on its own, when three things hold in this order:
  // the caller is the thread named "m2conn", it waits on exactly two descriptors, and the flag was
  // set. Because && stops early, exchange() runs last, so waits by other threads or on another
  // number of descriptors leave the flag armed for the wait it is meant for.
  int waitReadable(std::span<pollfd> fds, int64_t deadline) const override {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    if (std::string(name) == "m2conn" && fds.size() == 2 && failNext.exchange(false)) {
      errno = EBADF;
      return -1;
    }
    return inner.waitReadable(fds, deadline);
  }
  ManualClock inner;
  // Mutable because waitReadable() is const, atomic because a test sets it on its own thread while
  // the connection thread takes it.
  mutable std::atomic<bool> failNext{false};
};

// A port nobody listens on.
int closedPort() {
  // sin_port stays 0, so bind() lets the kernel choose a free port; getsockname() reads the choice
  // back before the socket is closed. There is no listen(), so a connect finds nobody to accept
  // it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string uriOfM2ConnectionThread(const Listener& l) {
  return "https://127.0.0.1:" + std::to_string(l.port());
}

using velomar::test::eventually;

// Each test gets its own device folder, clock and client. Servers are described through
// writeServers() before connect(), and time stands still unless a test advances it, directly or
// through driveUntil().
class ManagerConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestPki::shared().installDevice(folder.dir.path(), kPassPhraseM2ConnectionThread);
    // Replies are never waited for by accident while a test moves the clock.
    conn().configure({{"m2_message_timeout", "3600"}, {"m2_connect_timeout", "10"}});
  }
  // Runs after the locals of the test body are gone. The callback is dropped because it may refer
  // to them, and the connection is stopped while the client, clock and folder it uses still exist.
  void TearDown() override {
    client.onPoll = nullptr;
    conn().disconnect(2);
  }

  TestConnection& conn() { return *client.conn(); }

  // Writes one key per address, the first without a number: three addresses become map_uri,
  // map_uri2 and map_uri3, in the order the tests expect them to be tried. The previous file
  // content is replaced.
  void writeServers(const std::vector<std::string>& uris) {
    std::string text;
    for (size_t i = 0; i < uris.size(); ++i)
      text += "map_uri" + (i ? std::to_string(i + 1) : std::string()) + "=" + uris[i] + "\n";
    folder.dir.write("mapconfig.static", text);
  }
  std::string staticPath() { return folder.dir.path() + "/mapconfig.static"; }

  // Moves the clock a second at a time until pred holds (back-off waits).
  bool driveUntil(const std::function<bool()>& pred, int maxSeconds = 400) {
    // Each round gives pred 30 ms of real time before the clock moves, so a pred that already
    // holds costs no simulated time, and the other threads get a chance to react to each second.
    // After maxSeconds rounds, one last ordinary wait decides the result.
    for (int i = 0; i < maxSeconds; ++i) {
      if (eventually(pred, 30ms)) return true;
      clock.inner.advance(1'000'000);
    }
    return eventually(pred);
  }
  // Leaves the clock alone, so where this succeeds straight after connect(), the session came up
  // without a back-off wait having to run out.
  bool sessions(int n) {
    return client.waitFor([&] { return client.connects >= n; });
  }
  // The session id is the one current when the message is built. A message that outlives its
  // connection therefore starts with an old id; the resend test checks which id goes out later.
  M2Message* publishMessage(const std::string& channel) {
    auto* body = new JsonHash;
    body->add("channel", channel);
    body->add("data", new JsonHash);
    return new M2Message(M2_PUBLISH, conn().getSessionId(), body, M2_SUCCESS);
  }
  // Takes the last entry of the manager's list as the current session, and gives an empty string
  // if there is none yet.
  std::string connectedSession(TestManager& mgr) {
    const auto s = mgr.sessions();
    return s.empty() ? std::string() : s.back();
  }

  // The order of these members matters: scopedClock refers to clock and installed refers to
  // client, so each is built after, and destroyed before, the object it refers to.
  DeviceFolder folder;
  FlakyClock clock;
  ScopedClock scopedClock{clock};
  DispatcherQueueCleared dispatcherQueue;
  TestClient client;
  ScopedClient installed{client};
  LogLines log;
};

// The three entries fail or succeed at different stages: the first has no listener, the second
// accepts TCP but presents a foreign manager's certificate, the third is good. One walk must get
// past both failures.
TEST_F(ManagerConnectionTest, OneCycleWalksRefusedForeignAndGoodServers) {
  TestManager good;
  Listener& goodListener = good.listen({});
  TestManager foreign;
  ListenerOptions foreignOptions;
  foreignOptions.server = &TestPki::shared().foreignManager();
  Listener& foreignListener = foreign.listen(foreignOptions);
  writeServers({"https://127.0.0.1:" + std::to_string(closedPort()), uriOfM2ConnectionThread(foreignListener),
                uriOfM2ConnectionThread(goodListener)});

  conn().connect();
  ASSERT_TRUE(sessions(1));
  EXPECT_EQ(conn().currentConnectionURI(), uriOfM2ConnectionThread(goodListener));
  EXPECT_TRUE(conn().isConnectedWithSession());
  EXPECT_EQ(conn().getSessionId(), connectedSession(good));
  EXPECT_GE(foreignListener.failedHandshakes(), 1);
  // Three attempts, one per entry, together with a back-off of 0 show that the good server was
  // reached within the first cycle and not after a retry.
  EXPECT_EQ(log.count("M2Connection trying to connect"), 3);
  EXPECT_EQ(conn().getBackoffTime(), 0);
  std::string started;
  EXPECT_TRUE(GlobalState::getInstance()->fetch("map.started", started));
  // The stored value is wall time in whole seconds, while the clock ticks in microseconds. The
  // exact comparison works because this test never moves the clock.
  EXPECT_EQ(started, std::to_string(clock.inner.wallTicks() / 1'000'000));
  // The server that worked is remembered for the next start.
  EXPECT_TRUE(FileUtils::fileExists(folder.dir.path() + "/mapconfig.cached"));
}

// A wrong static address is noticed although the cached one still reaches
// the manager: one warning naming both, not one per session.
TEST_F(ManagerConnectionTest, AFallbackToTheCachedAddressIsWarnedOnce) {
  TestManager good;
  Listener& listener = good.listen({});
  const std::string wrong = "https://127.0.0.1:" + std::to_string(closedPort());
  writeServers({wrong});
  // Two sources now disagree: the static file names a port without a listener, the cached file the
  // live manager. The session can only come from the cached entry.
  folder.dir.write("mapconfig.cached", "map_uri=" + uriOfM2ConnectionThread(listener) + "\n");

  conn().connect();
  ASSERT_TRUE(sessions(1));
  EXPECT_EQ(conn().currentConnectionURI(), uriOfM2ConnectionThread(listener));
  ASSERT_EQ(log.count("Manager not reached at its configured address"), 1);
  EXPECT_EQ(log.level("Manager not reached at its configured address"), QVL_LOGLEVEL_WARN);
  const std::string line = log.line("Manager not reached at its configured address");
  EXPECT_NE(line.find("failed=" + wrong), std::string::npos) << line;
  EXPECT_NE(line.find("used=" + uriOfM2ConnectionThread(listener)), std::string::npos) << line;

  // Forces a second session over the same pair of addresses. The clock has to be driven because a
  // lost connection may be followed by a back-off wait; the warning count must still be 1
  // afterwards.
  good.latestConnection()->close(true);
  ASSERT_TRUE(driveUntil([&] { return client.connectCount() == 2; }));
  EXPECT_EQ(log.count("Manager not reached at its configured address"), 1);
}

// A URL without a scheme reads as scheme "127.0.0.1" and no host: it is
// refused with the form expected, and never looked up as an empty name.
TEST_F(ManagerConnectionTest, AUrlWithoutSchemeIsRefusedWithTheExpectedForm) {
  TestManager good;
  Listener& listener = good.listen({});
  // The first entry carries the right host and port and lacks just the scheme, so a parser that
  // guessed one would connect through it and the URI check below would fail.
  writeServers({"127.0.0.1:" + std::to_string(listener.port()), uriOfM2ConnectionThread(listener)});

  conn().connect();
  ASSERT_TRUE(sessions(1));
  EXPECT_EQ(conn().currentConnectionURI(), uriOfM2ConnectionThread(listener));
  const std::string line = log.line("Error parsing MAP URI");
  EXPECT_NE(line.find("expected=https://<host>[:<port>]"), std::string::npos) << line;
  // One attempt for two entries: the malformed one is dropped at parsing, before it counts as an
  // attempt to connect.
  EXPECT_EQ(log.count("M2Connection trying to connect"), 1);
  EXPECT_FALSE(log.has("M2 connect: no such host"));
}

// Distinguishes a server that cannot be reached from one that can but refuses the session. The
// first is passed over within a cycle; the second ends the cycle, and the position in the list is
// kept for the next one.
TEST_F(ManagerConnectionTest, TheNextCycleStartsAfterTheServerTriedLast) {
  TestManager refusing;
  SessionPolicy refuse;
  refuse.mode = SessionPolicy::Refuse;
  refusing.setSessionPolicy(refuse);
  Listener& a = refusing.listen({});
  TestManager good;
  Listener& b = good.listen({});
  writeServers({uriOfM2ConnectionThread(a), uriOfM2ConnectionThread(b)});

  conn().connect();
  // A takes the connection and refuses the session; the next cycle goes on with B.
  ASSERT_TRUE(driveUntil([&] { return client.connectCount() == 1; }));
  EXPECT_EQ(conn().currentConnectionURI(), uriOfM2ConnectionThread(b));
  // A single accept at A means the second cycle did not begin with A again.
  EXPECT_EQ(a.accepted(), 1);
  EXPECT_TRUE(log.has("new_session returned error"));
  // No session has been lost so far, so this one disconnect belongs to the refused session: the
  // client is told of it although it never saw a connect.
  EXPECT_EQ(client.disconnectCount(), 1);

  // A session forgets the server in progress: the next walk starts from the top.
  good.latestConnection()->close(true);
  // A second accept at A proves the restart from the top. A still refuses, so the walk moves on to
  // B as before, which gives the second session.
  ASSERT_TRUE(driveUntil([&] { return a.accepted() == 2; }));
  ASSERT_TRUE(driveUntil([&] { return client.connectCount() == 2; }));
  EXPECT_EQ(conn().currentConnectionURI(), uriOfM2ConnectionThread(b));
}

TEST_F(ManagerConnectionTest, ACycleReachingNoServerFailsAndTheWaitEndsOnAChangeOrAReconnect) {
  TestManager foreign;
  ListenerOptions foreignOptions;
  foreignOptions.server = &TestPki::shared().foreignManager();
  Listener& foreignListener = foreign.listen(foreignOptions);
  writeServers(
      {"https://127.0.0.1:" + std::to_string(closedPort()), uriOfM2ConnectionThread(foreignListener)});
  conn().connect();
  ASSERT_TRUE(eventually([&] { return conn().getConnectionState() == M2Connection::FAILED; }));
  // The wait after a first failed cycle is checked as a range, 5 to 9 seconds, and not as one
  // fixed value.
  EXPECT_GE(conn().getBackoffTime(), 5);
  EXPECT_LE(conn().getBackoffTime(), 9);

  // reConnect from another thread: the next cycle starts without the clock moving.
  const int cycles = log.count("lookupMapServers");
  std::async(std::launch::async, [&] { conn().reConnect(0); }).wait();
  ASSERT_TRUE(eventually([&] { return log.count("lookupMapServers") == cycles + 1; }));
  ASSERT_TRUE(eventually([&] { return conn().getConnectionState() == M2Connection::FAILED; }));

  // A changed server file: the wait ends at its next second.
  TestManager good;
  Listener& goodListener = good.listen({});
  writeServers({uriOfM2ConnectionThread(goodListener)});
  // The modification time is set explicitly, so that noticing the change does not depend on how
  // much time passed between the two writes of the file.
  conntest::setModified(staticPath(), 30);
  // One second is less than the shortest back-off of 5, so a session after this step cannot come
  // from the wait running out.
  clock.inner.advance(1'000'000);
  ASSERT_TRUE(sessions(1));
  EXPECT_EQ(conn().currentConnectionURI(), uriOfM2ConnectionThread(goodListener));
}

// Stops the thread from outside in two states, waiting and connected, and starts it again in
// between, so it also covers connect() after a disconnect(). The 20 s limits are real time; the
// manual clock does not move here.
TEST_F(ManagerConnectionTest, DisconnectFromAnotherThreadEndsEveryWait) {
  // In the back-off wait: returns without the clock moving.
  writeServers({"https://127.0.0.1:" + std::to_string(closedPort())});
  conn().connect();
  ASSERT_TRUE(eventually([&] { return conn().getConnectionState() == M2Connection::FAILED; }));
  auto stopped = std::async(std::launch::async, [&] { return conn().disconnect(0); });
  ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready);
  // The return value tells whether the thread had already been stopped: false for the call that
  // stops it, true for the repeated one.
  EXPECT_FALSE(stopped.get());
  EXPECT_EQ(conn().getConnectionState(), M2Connection::DISCONNECTED);
  EXPECT_TRUE(conn().disconnect(0)) << "already stopped";

  // Connected: the session is ended first, then the I/O loop.
  TestManager good;
  Listener& goodListener = good.listen({});
  writeServers({uriOfM2ConnectionThread(goodListener)});
  conn().connect();
  ASSERT_TRUE(sessions(1));
  std::string started;
  ASSERT_TRUE(GlobalState::getInstance()->fetch("map.started", started));
  stopped = std::async(std::launch::async, [&] { return conn().disconnect(1); });
  ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(stopped.get());
  // Seeing end_session at the manager shows that the message was still delivered before the
  // connection went down.
  EXPECT_TRUE(good.waitFor({.verb = "end_session"}).has_value());
  EXPECT_EQ(conn().getConnectionState(), M2Connection::DISCONNECTED);
  // The start time is present only while a session exists: it was fetched successfully above and
  // has to be gone now.
  EXPECT_FALSE(GlobalState::getInstance()->fetch("map.started", started));
  // Counts for both halves of the test. The back-off part never reached a server and adds nothing,
  // so the one disconnect is that of the live session.
  EXPECT_EQ(client.disconnectCount(), 1);
  EXPECT_EQ(conn().currentConnectionURI(), "");
}

TEST_F(ManagerConnectionTest, WebsocketEntriesGoThroughTheLocalProxy) {
  TestWsProxy& proxy = feature<TestWsProxy>();
  {
    // The proxy object is obtained from outside the fixture and may hold entries from earlier use.
    // The lock is needed because the connection thread can touch the same list.
    std::lock_guard lock(proxy.mutex);
    proxy.added.clear();
  }
  TestManager local;
  ListenerOptions at8096;
  // A fixed port instead of a free one: it is where the connection goes for an entry handed to the
  // proxy, so the manager has to be listening exactly there.
  at8096.port = 8096;
  local.listen(at8096);
  writeServers({"wss://relay.example:443", "wss://127.0.0.1:7000"});

  conn().connect();
  ASSERT_TRUE(sessions(1));
  {
    std::lock_guard lock(proxy.mutex);
    EXPECT_EQ(proxy.added, std::vector<std::string>{"wss://relay.example:443"});
  }
  // The reported address is neither the configured relay.example entry nor the local port that was
  // really connected to, and the status table must show the same one.
  EXPECT_EQ(conn().currentConnectionURI(), "wss://proxy.example:9443");
  EXPECT_EQ(conn().currentConnectionIP(), "proxy.example");

  std::unique_ptr<JsonNode> params(
      JsonUtil::parse(R"({"table":"map_connection","select":["map_url","connected"]})"));
  // The quotes are part of the text searched for below, so the whole JSON string has to match, not
  // a longer address that contains it.
  const tmstat::QueryReply reply = tmstat::Singleton::getInstance()->handleQuery(params.get());
  ASSERT_EQ(reply.code, 0) << reply.text;
  EXPECT_NE(reply.text.find("\"wss://proxy.example:9443\""), std::string::npos) << reply.text;
}

TEST_F(ManagerConnectionTest, TheConnectionRowReadsBackThroughAQuery) {
  TestManager good;
  Listener& goodListener = good.listen({});
  writeServers({uriOfM2ConnectionThread(goodListener)});
  conn().connect();
  ASSERT_TRUE(sessions(1));
  ASSERT_TRUE(conn().publish("c", new JsonHash, 0));
  // Waiting for the message at the manager makes sure the connection has carried data before its
  // row is read.
  ASSERT_TRUE(good.waitFor({.verb = "publish"}).has_value());

  // Every row of the table, by column name.
  auto rows = [&]() {
    std::unique_ptr<JsonNode> params(JsonUtil::parse(
        R"({"table":"map_connection","select":["connected","map_url","remote_addr","tcp_mss","local_addr"]})"));
    const tmstat::QueryReply reply = tmstat::Singleton::getInstance()->handleQuery(params.get());
    EXPECT_EQ(reply.code, 0) << reply.text;
    std::vector<std::map<std::string, std::string>> out;
    std::unique_ptr<JsonNode> parsed(JsonUtil::parse(reply.text));
    // A reply that cannot be parsed, or lacks either array, yields no rows; the caller then fails
    // on found instead of crashing here.
    if (!parsed || !parsed->getArrayValue("rows") || !parsed->getArrayValue("cols")) return out;
    std::vector<std::string> names;
    for (const JsonNode* col : *parsed->getArrayValue("cols")) names.push_back(col->getStringValue("name"));
    for (const JsonNode* row : *parsed->getArrayValue("rows")) {
      std::map<std::string, std::string> cells;
      size_t i = 0;
      // Cells carry no names of their own and are matched to the columns by position. at() throws
      // if a row has more cells than there are columns.
      for (const JsonNode* cell : *row->asArray()) cells[names.at(i++)] = cell->getValue();
      out.push_back(cells);
    }
    return out;
  };
  const std::string port = std::to_string(goodListener.port());
  bool found = false;
  // The reference is not const because operator[] may insert: a missing column reads as an empty
  // string and fails the comparison.
  for (auto& row : rows()) {
    if (row["map_url"] != uriOfM2ConnectionThread(goodListener)) continue;
    found = true;
    EXPECT_EQ(row["connected"], "1");
    EXPECT_EQ(row["remote_addr"], "127.0.0.1:" + port);
    // rfind() with position 0 is a prefix test. The local port is picked by the system, so just
    // the address part can be checked.
    EXPECT_EQ(row["local_addr"].rfind("127.0.0.1:", 0), 0u) << row["local_addr"];
    EXPECT_GT(std::stol(row["tcp_mss"]), 0);
  }
  EXPECT_TRUE(found);

  ASSERT_FALSE(conn().disconnect(0));
  // After the stop a row may remain, but it must be blanked: not connected and without the old
  // address. Having no rows at all passes too.
  for (auto& row : rows()) {
    EXPECT_NE(row["map_url"], uriOfM2ConnectionThread(goodListener));
    EXPECT_EQ(row["connected"], "0");
    EXPECT_NE(row["remote_addr"], "127.0.0.1:" + port);
  }
}

TEST_F(ManagerConnectionTest, BlockingSendsWakeOnEveryOutcome) {
  TestManager mgr;
  Listener& l = mgr.listen({});
  writeServers({uriOfM2ConnectionThread(l)});
  // Replaces the fixture's 3600 s, so that the 31 s step of the expiry case goes just past the
  // limit.
  conn().configure({{"m2_message_timeout", "30"}});
  conn().connect();
  ASSERT_TRUE(sessions(1));

  struct Case {
    const char* name;
    int flags;
    std::function<void()> before;  // sets the manager up
    std::function<void()> during;  // after the request reached the manager
    // What sendM2() must return, and whether the outcome also costs the connection. An error reply
    // fails the send and keeps the connection; an expiry or a loss fails the send and leads to a
    // new session.
    bool result;
    bool reconnects;
  };
  const Case cases[] = {
      {"success", 5, [&] { mgr.setPublishStatus("success"); }, nullptr, true, false},
      {"error reply", 5, [&] { mgr.setPublishStatus("not_allowed"); }, nullptr, false, false},
      {"blocking with resend is blocking", 7, [&] { mgr.setPublishStatus("success"); }, nullptr, true, false},
      {"expiry", 5, [&] { mgr.setFault("publish", {Fault::Withhold}); },
       [&] { clock.inner.advance(31'000'000); }, false, true},
      {"connection lost", 5, [&] { mgr.setFault("publish", {Fault::Withhold}); },
       [&] { mgr.latestConnection()->close(true); }, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mgr.clearFaults();
    c.before();
    // The cases share one connection and one log. Clearing the log and noting the counts first
    // ties the checks below to this case alone.
    log.clear();
    const int sessionsBefore = client.connectCount();
    const size_t published = mgr.count({.verb = "publish"});
    M2Message* request = publishMessage("blocking");
    // sendM2() blocks until there is an outcome, so it runs on a thread of its own while this one
    // plays the manager and the clock.
    auto result = std::async(std::launch::async, [&] { return conn().sendM2(request, c.flags, 0); });
    // Waits for one publish beyond those already counted. Without this, the clock could jump or
    // the connection close before the request was sent, and another path would be tested.
    ASSERT_TRUE(mgr.waitFor({.verb = "publish"}, velomar::testmgr::kDefaultWait, published).has_value());
    if (c.during) c.during();
    // An expiry needs the clock past it; nothing else minds the clock moving.
    ASSERT_TRUE(driveUntil([&] { return result.wait_for(0s) == std::future_status::ready; }, 120));
    EXPECT_EQ(result.get(), c.result);
    // The warning is expected for flags 7 and must be absent for 5; the result in both cases is
    // that of a plain blocking send.
    EXPECT_EQ(log.has("sendM2: combining QVL_M2_SEND_BLOCKING and QVL_M2_RESEND is not supported"),
              c.flags == 7);
    if (c.reconnects) {
      // The fault is lifted and the new session awaited so that the next case starts connected and
      // with a manager that answers.
      mgr.clearFaults();
      ASSERT_TRUE(driveUntil([&] { return client.connectCount() == sessionsBefore + 1; }));
    }
  }
}

TEST_F(ManagerConnectionTest, RepliesAfterAResendAndResendableRequestsAcrossConnections) {
  TestManager mgr;
  Listener& l = mgr.listen({});
  writeServers({uriOfM2ConnectionThread(l)});
  conn().configure({{"m2_message_timeout", "20"}});
  conn().connect();
  ASSERT_TRUE(sessions(1));

  // Both sendings withheld; the late reply to the first completes the request.
  mgr.setFault("publish", {Fault::Withhold, Millis(0), "bad_request", 2});
  std::atomic<int> answered{0};
  auto* late = new M2StatusHandler(
      publishMessage("late"), [&](const M2Message*, const M2Message*) { ++answered; }, 20, true);
  ASSERT_TRUE(conn().sendM2(late, QVL_M2_TRACK_REPLY | QVL_M2_RESEND));
  ASSERT_TRUE(mgr.waitFor({.verb = "publish"}).has_value());
  // With a 20 s limit the second sending is due well within the 60 s driven here, and before a
  // second limit could end the connection.
  ASSERT_TRUE(driveUntil([&] { return mgr.count({.verb = "publish"}) == 2; }, 60));
  const auto both = mgr.received({.verb = "publish"});
  ASSERT_EQ(both.size(), 2u);
  // The resend keeps its id, which is why a late reply to the first sending can still be matched
  // to the request.
  EXPECT_EQ(both[0].id, both[1].id);
  mgr.releaseWithheld();
  ASSERT_TRUE(eventually([&] { return answered.load() == 1; }));
  // The handler must be gone after the reply; one left behind would expire later and bring down a
  // healthy connection.
  EXPECT_TRUE(eventually([&] { return conn().handlerCount() == 0; }));
  EXPECT_FALSE(conn().getErrorFlag());
  EXPECT_EQ(client.connectCount(), 1);

  // A lost connection: the resendable request goes out in the next session; the other is cancelled.
  mgr.setFault("publish", {Fault::Withhold});
  // Records the call to cancelled(), the way a tracked request learns that its connection went
  // away without a reply.
  struct Cancelled : M2StatusHandler {
    using M2StatusHandler::M2StatusHandler;
    void cancelled() override { *flag = true; }
    bool* flag = nullptr;
  };
  bool wasCancelled = false;
  auto* plain = new Cancelled(publishMessage("plain"), nullptr, 0, true);
  plain->flag = &wasCancelled;
  M2Message* kept = publishMessage("kept");
  // The id is copied before the message is handed to sendM2(), since the pointer is not to be
  // relied on afterwards.
  const std::string keptId = kept->getId();
  ASSERT_TRUE(conn().sendM2(plain, QVL_M2_TRACK_REPLY));
  ASSERT_TRUE(conn().sendM2(kept, QVL_M2_TRACK_REPLY | QVL_M2_RESEND, 0));
  ASSERT_TRUE(mgr.waitFor({.channel = "kept"}).has_value());
  mgr.clearFaults();
  mgr.latestConnection()->close(true);
  ASSERT_TRUE(driveUntil([&] { return client.connectCount() == 2; }));
  // Checked without waiting: the cancellation has to be finished by the time the next session is
  // reported.
  EXPECT_TRUE(wasCancelled);
  // The last argument skips one match, so this waits for the second arrival of the id, the one in
  // the new session.
  const auto again = mgr.waitFor({.id = keptId}, velomar::testmgr::kDefaultWait, 1);
  ASSERT_TRUE(again.has_value());
  // The message was built under the old session, so its session id must have been replaced before
  // it went out again.
  EXPECT_EQ(again->sessionId, connectedSession(mgr));
  EXPECT_EQ(mgr.count({.channel = "plain"}), 1u);
}

// The timeline with a 20 s limit: the request is sent, sent again after the first limit, and after
// the second limit the connection is given up. The same connection serves both sendings.
TEST_F(ManagerConnectionTest, AWithheldReplyIsResentOnceThenTheConnectionIsBuiltAgain) {
  TestManager mgr;
  Listener& l = mgr.listen({});
  writeServers({uriOfM2ConnectionThread(l)});
  conn().configure({{"m2_message_timeout", "20"}});
  conn().connect();
  ASSERT_TRUE(sessions(1));
  mgr.setFault("publish", {Fault::Withhold});
  M2Message* request = publishMessage("withheld");
  const std::string id = request->getId();
  ASSERT_TRUE(conn().sendM2(request, QVL_M2_TRACK_REPLY | QVL_M2_RESEND, 0));
  ASSERT_TRUE(mgr.waitFor({.id = id}).has_value());
  ASSERT_TRUE(driveUntil([&] { return mgr.count({.id = id}) == 2; }, 60));
  EXPECT_EQ(client.connectCount(), 1);
  EXPECT_EQ(client.disconnectCount(), 0);
  // Lets the next session work normally. The replies already held back are not released, so the
  // pending request still runs into its second limit.
  mgr.clearFaults();
  ASSERT_TRUE(driveUntil([&] { return client.disconnectCount() == 1; }, 60));
  EXPECT_TRUE(log.has("missing status response for message"));
  ASSERT_TRUE(driveUntil([&] { return client.connectCount() == 2; }));
  // Re-sent once already: not kept for the new session.
  EXPECT_EQ(mgr.count({.id = id}), 2u);
}

// Breaks the I/O loop at each of its three steps in turn and expects the same result: one exit,
// one disconnect reported, one new session.
TEST_F(ManagerConnectionTest, ReadWriteAndWaitFailuresEachEndTheLoopOnce) {
  TestManager mgr;
  Listener& l = mgr.listen({});
  writeServers({uriOfM2ConnectionThread(l)});
  conn().connect();
  ASSERT_TRUE(sessions(1));

  // Queued bytes leave while the loop is idle, the clock standing still.
  ASSERT_TRUE(conn().publish("idle", new JsonHash, 0));
  ASSERT_TRUE(mgr.waitFor({.channel = "idle"}).has_value());

  struct Case {
    const char* name;
    std::function<void()> fault;
  };
  const Case cases[] = {
      {"read", [&] { mgr.latestConnection()->close(true); }},
      {"write",
       [&] {
         ::shutdown(conn().socket(), SHUT_WR);
         // With the sending side shut down, the next write on the socket fails; this message gives
         // the loop something to write.
         conn().publish("after", new JsonHash, 0);
       }},
      {"wait", [&] { clock.failNext = true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counts grow across the cases, so each case compares with its own starting values. They are
    // compared once the new session is up, when a doubled exit or disconnect would show.
    const int loops = log.count("[poll] exiting");
    const int sessionsBefore = client.connectCount();
    const int lost = client.disconnectCount();
    c.fault();
    ASSERT_TRUE(driveUntil([&] { return client.connectCount() == sessionsBefore + 1; }));
    EXPECT_EQ(log.count("[poll] exiting"), loops + 1);
    EXPECT_EQ(client.disconnectCount(), lost + 1);
  }
}

TEST_F(ManagerConnectionTest, CallsThatWaitForTheThreadAreRefusedOnIt) {
  TestManager mgr;
  Listener& l = mgr.listen({});
  writeServers({uriOfM2ConnectionThread(l)});
  conn().connect();
  ASSERT_TRUE(sessions(1));
  std::promise<std::pair<bool, bool>> seen;
  // Runs on the connection thread when the manager's message arrives, the one place where both
  // calls below would wait for the very thread they are on. They have to return false at once
  // instead of blocking forever.
  client.onPoll = [&](M2Message*) {
    client.onPoll = nullptr;
    const bool stopped = conn().disconnect(0);
    const bool sent = conn().sendM2(publishMessage("blocked"), QVL_M2_TRACK_REPLY | QVL_M2_SEND_BLOCKING, 0);
    // The promise carries both results to the test thread, which checks them there.
    seen.set_value({stopped, sent});
  };
  // Any message for the current session would do; it serves to get the callback called on the
  // connection thread.
  mgr.send("update", "77", connectedSession(mgr),
           {{"channel", "x"}, {"data", velomar::testmgr::Json::object()}});
  auto outcome = seen.get_future();
  ASSERT_EQ(outcome.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(outcome.get(), std::make_pair(false, false));
  EXPECT_TRUE(log.has("M2Connection::disconnect() called on the connection thread"));
  EXPECT_TRUE(log.has("sendM2 (blocking) refused on the connection thread"));
  // The connection carries on.
  EXPECT_TRUE(conn().isConnectedWithSession());
  // A refused disconnect() must leave nothing half stopped, so a message still has to reach the
  // manager.
  ASSERT_TRUE(conn().publish("still", new JsonHash, 0));
  EXPECT_TRUE(mgr.waitFor({.channel = "still"}).has_value());
}

}  // namespace
