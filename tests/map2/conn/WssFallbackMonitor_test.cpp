// The "wss_fallback" hooks: the type's factories reach the monitor feature,
// and on/off jobs run on the dispatch thread.
#include "map2/monitor/WssFallbackMonitor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "map2/client/M2MsgHandler.h"
#include "map2/conn/ConnTestSupport.h"
#include "support/HttpsTestServer.h"
#include "vantor-common/conn/MapServerInfo.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"

namespace {

using conntest::feature;
using conntest::TestMonitor;

// Waits (bounded) until every job queued so far on the dispatcher ran.
void drainWssFallbackMonitor(M2MsgHandler* dispatcher) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  // Jobs run in the order they were queued, so when this one runs the earlier ones are finished.
  dispatcher->runAsync("drain", [&](const JsonHash*) {
    // The flag changes under the lock, so the waiter cannot miss it between testing the flag and
    // going to sleep.
    std::lock_guard<std::mutex> lock(m);
    done = true;
    // Notified with the lock still held, so the waiter cannot return and destroy the condition
    // variable during the call.
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(m);
  // The predicate covers a job that ran before the wait began, as well as wakeups without a
  // notification.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return done; }));
}

class WssFallbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The monitor feature is shared by the tests, so its records are emptied before the dispatcher
    // can run a job.
    feature<TestMonitor>().reset();
    dispatcher = M2MsgHandler::getInstance();
    dispatcher->start();
  }
  // Stopping the dispatcher keeps its thread from running jobs between tests.
  void TearDown() override { dispatcher->stop(); }
  M2MsgHandler* dispatcher = nullptr;
};

TEST_F(WssFallbackTest, OnRunsTheMonitorFromItsDefinitionAndOffRemovesIt) {
  TestMonitor& monitors = feature<TestMonitor>();
  // Registering takes effect at once, without a job, so the factory can be checked before any
  // drain.
  registerWssFallbackMonitor();
  {
    // The dispatch thread works on the same records, hence the lock. The block ends before the
    // next drain so that the mutex is free while the jobs run.
    std::lock_guard<std::mutex> lock(monitors.mutex);
    ASSERT_EQ(monitors.factories.count("wss_fallback"), 1u);
  }
  // This only queues a job, so the records may be read only after the drain.
  setWssFallbackMonitor(true);
  drainWssFallbackMonitor(dispatcher);
  {
    std::lock_guard<std::mutex> lock(monitors.mutex);
    ASSERT_EQ(monitors.monitors.count("wss_fallback"), 1u);
    // A reference into the map, good only inside this block: switching the monitor off below
    // removes the entry.
    const Monitor& m = *monitors.monitors["wss_fallback"];
    EXPECT_EQ(m.getType(), "wss_fallback");
    EXPECT_EQ(m.getId(), "wss_fallback");
    EXPECT_TRUE(m.isInternal());
    EXPECT_TRUE(m.isEnabled());
    // The 180 seconds come from "freq_s" in the definition's params, compared as text below.
    EXPECT_EQ(m.getRepeatSecs(), 180u);
    EXPECT_EQ(m.getConfig().toString(),
              R"({"ident":"wss_fallback","internal":true,"params":{"freq_s":180}})");
    EXPECT_EQ(monitors.runs, std::vector<std::string>{"wss_fallback"});
  }
  setWssFallbackMonitor(false);
  drainWssFallbackMonitor(dispatcher);
  std::lock_guard<std::mutex> lock(monitors.mutex);
  // Calls are recorded in order, so this also shows that switching off clears the monitor and does
  // not run it again.
  EXPECT_EQ(monitors.calls, (std::vector<std::string>{"run wss_fallback", "clear wss_fallback"}));
  EXPECT_TRUE(monitors.monitors.empty());
}

TEST_F(WssFallbackTest, OffRemovesEveryMonitorUnderThePrefixOnly) {
  TestMonitor& monitors = feature<TestMonitor>();
  {
    std::lock_guard<std::mutex> lock(monitors.mutex);
    // Put straight into the map under a key that only begins with "wss_fallback", so an exact
    // match on the name would leave it behind. The second key shares no prefix and has to survive.
    monitors.monitors["wss_fallback_2"] = std::make_unique<Monitor>("wss_fallback", nullptr);
    monitors.monitors["lm_linkstat"] = std::make_unique<Monitor>("lm_linkstat", nullptr);
  }
  // Nothing was switched on first: off removes what it finds under the prefix, whoever put it
  // there.
  setWssFallbackMonitor(false);
  drainWssFallbackMonitor(dispatcher);
  std::lock_guard<std::mutex> lock(monitors.mutex);
  ASSERT_EQ(monitors.monitors.size(), 1u);
  EXPECT_EQ(monitors.monitors.begin()->first, "lm_linkstat");
}

TEST_F(WssFallbackTest, TheDefinitionIsBuiltWhenTheJobRuns) {
  // Queued while the dispatcher is stopped, nothing reaches the feature
  // until the job runs.
  dispatcher->stop();
  // SetUp had started the dispatcher, so it was stopped first to hold the job back.
  registerWssFallbackMonitor();
  setWssFallbackMonitor(true);
  {
    std::lock_guard<std::mutex> lock(feature<TestMonitor>().mutex);
    // An empty record shows that the calling thread only queued the work and did not run the
    // monitor itself.
    EXPECT_TRUE(feature<TestMonitor>().calls.empty());
  }
  // The queue outlives the stop: the job waiting in it runs now, ahead of the drain job queued
  // behind it.
  dispatcher->start();
  drainWssFallbackMonitor(dispatcher);
  std::lock_guard<std::mutex> lock(feature<TestMonitor>().mutex);
  EXPECT_EQ(feature<TestMonitor>().calls, std::vector<std::string>{"run wss_fallback"});
}

// Probes against loopback servers named "localhost" (the name 127.0.0.1 is
// the local relay's and never probed).
class WssFallbackProbe : public ::testing::Test {
 protected:
  // With peer verification off, the probes accept the test servers' certificates.
  void SetUp() override { request.add("ssl_verifypeer", false); }

  MapServerInfo server(const std::string& scheme, const std::string& host, int port) {
    MapServerInfo info;
    info.setUri(scheme + host + ":" + std::to_string(port));
    return info;
  }

  static size_t asked(const velomar::test::HttpsTestServer& s) { return s.requests().size(); }

  JsonHash request;
  int reconnects = 0;
  // Counts calls instead of reconnecting, so a test can tell one reconnect from several.
  std::function<void()> reconnect = [this] { ++reconnects; };
};

TEST_F(WssFallbackProbe, FirstAnsweringServerReconnectsOnceAndEndsTheRun) {
  velomar::test::HttpsTestServer first;
  velomar::test::HttpsTestServer second;
  first.setReply("/version.txt", 200, "1.0");
  second.setReply("/version.txt", 200, "1.0");
  // Servers are probed in list order. Both would answer with 200, so the second one's empty
  // request list shows that the run ended at the first.
  const std::list<MapServerInfo> servers{server("https://", "localhost", first.port()),
                                         server("https://", "localhost", second.port())};
  EXPECT_TRUE(probeDirectServers(request, servers, {""}, reconnect));
  EXPECT_EQ(reconnects, 1);
  EXPECT_EQ(asked(first), 1u);
  EXPECT_EQ(first.requests()[0].path, "/version.txt");
  EXPECT_EQ(asked(second), 0u);
}

TEST_F(WssFallbackProbe, NoAnswerNoReconnect) {
  velomar::test::HttpsTestServer tls;
  velomar::test::HttpsTestServer::Options plainOptions;
  plainOptions.tls = false;
  velomar::test::HttpsTestServer plain(plainOptions);
  velomar::test::HttpsTestServer relay;
  relay.setReply("/version.txt", 200, "1.0");
  // 404 from the TLS server, 503 from the HIP one (probed over plain HTTP),
  // and the local relay and a websocket server skipped even though they answer.
  plain.setStatus("/version.txt", 503);
  // The last two entries share the relay's port, so a single count of zero requests covers both
  // skipped servers.
  const std::list<MapServerInfo> servers{
      server("https://", "localhost", tls.port()), server("hip://", "localhost", plain.port()),
      server("https://", "127.0.0.1", relay.port()), server("wss://", "localhost", relay.port())};
  EXPECT_FALSE(probeDirectServers(request, servers, {""}, reconnect));
  EXPECT_EQ(reconnects, 0);
  EXPECT_EQ(asked(tls), 1u);
  // This has to stop the test on failure, because the next line reads the first request.
  ASSERT_EQ(asked(plain), 1u);
  EXPECT_EQ(plain.requests()[0].path, "/version.txt");
  EXPECT_EQ(asked(relay), 0u);
}

TEST(MonitorDefinitionTest, MembersAndDefaults) {
  struct Case {
    const char* json;
    std::string type;
    bool internal, enabled;
    uint32_t freq, event;
  };
  // Absent members fall back to not internal, enabled, and 0 for both intervals. A definition that
  // is no object, such as the array, gives the same defaults and an empty type.
  const Case cases[] = {
      {R"({"ident":"a","internal":true,"enabled":false,"params":{"freq_s":30,"event_s":90}})", "a", true,
       false, 30, 90},
      {R"({"ident":"b"})", "b", false, true, 0, 0},
      {R"([1,2])", "", false, true, 0, 0},
  };
  for (const Case& c : cases) {
    // Declared before the monitor and so destroyed after it: the node outlives the monitor built
    // from it.
    std::unique_ptr<JsonNode> node(JsonUtil::parse(c.json));
    Monitor m("t", node.get());
    // The id comes from the constructor's first argument, while the type comes from "ident" in the
    // definition.
    EXPECT_EQ(m.getId(), "t") << c.json;
    EXPECT_EQ(m.getType(), c.type) << c.json;
    EXPECT_EQ(m.isInternal(), c.internal) << c.json;
    EXPECT_EQ(m.isEnabled(), c.enabled) << c.json;
    EXPECT_EQ(m.getRepeatSecs(), c.freq) << c.json;
    EXPECT_EQ(m.getEventSecs(), c.event) << c.json;
  }
}

}  // namespace
