// Runs of the bypass gateway health monitor against a JSON-RPC server on the
// profile's local socket that plays the daemon's "tunnel" method (a reply,
// then a notification per answering gateway), rows of "decrypt_sadb" in
// this process's statistics segment, and a Support feature whose pings
// answer as each case says.
#include "map2/features/BypassProbes.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "map2/features/BypassTestSupport.h"
#include "map2/monitor/Monitor.h"
#include "support/Listening.h"
#include "support/ManualClock.h"
#include "support/PrivateMounts.h"
#include "support/Root.h"
#include "support/SupportStub.h"
#include "vantor-common/hipstats/sadb_rows.h"
#include "vantor-common/platform/PlatformConfig.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"
#include "vantor-common/qvl-basic/profiles/ProfileUtils.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcClient.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcDispatcher.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcMessage.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcServer.h"

namespace {

using namespace bypasstest;
using gw = bypass::gw_status;

tmstat::table<sadb_decrypt_row>& decryptTable() {
  static const tmcol cols[] = {
      {"pid", 4, offsetof(sadb_decrypt_row, pid), TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY},
      {"id", 4, offsetof(sadb_decrypt_row, id), TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY},
      {"hit", 16, offsetof(sadb_decrypt_row, hit), TMCOL_TYPE_ADDR, TMCOL_RULE_KEY},
      {"last_data", 8, offsetof(sadb_decrypt_row, last_data), TMCOL_TYPE_SIGNED, TMCOL_RULE_KEY},
      {nullptr, 0, 0, 0, TMCOL_RULE_END}};
  static auto* t = new tmstat::table<sadb_decrypt_row>(tmstat::Singleton::getSegment(), "decrypt_sadb", cols);
  return *t;
}

// Pings answered per gateway and call: the n-th character of the gateway's
// answers ('y' or 'n', the last one repeating) answers its n-th ping.
class TestSupport : public velomar::test::SupportStub<> {
 public:
  bool pingLSI(std::vector<std::pair<IPAddress, bool>>& targets, unsigned short, unsigned int) override {
    std::string call;
    for (auto& [hit, up] : targets) {
      call += (call.empty() ? "" : ",") + hit.toString();
      const std::string& a = answers[hit.toString()];
      const size_t n = pings[hit.toString()]++;
      up = !a.empty() && a[std::min(n, a.size() - 1)] == 'y';
    }
    calls.push_back(call);
    if (during) during();
    return true;
  }
  std::map<std::string, std::string> answers;
  std::map<std::string, size_t> pings;
  std::vector<std::string> calls;
  std::function<void()> during;

 private:
  ScopedFeature scoped_{"Support", this};
};

// The daemon's end of "tunnel": a reply (or an error), then a notification
// for each HIT listed in `answering`; `thenWait` moves the clock past the
// answer window afterwards.
class Daemon {
 public:
  explicit Daemon(velomar::test::ManualClock& clock) : clock_(clock) {
    std::string path;
    EXPECT_TRUE(ProfileUtils::file_in_current(path, "velomar.sock"));
    server_ = std::make_unique<JsonRpcServer>(path);
    EXPECT_TRUE(server_->listen());
    // The listener binds the socket on its own thread.
    JsonRpcClient ready(path);
    EXPECT_TRUE(velomar::test::connectOnceListening(ready));
  }
  ~Daemon() {
    binding_.reset();
    server_->shutdownAndWait();
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  std::vector<std::string> answering;
  // The state a HIT's notification reports; none without an entry.
  std::map<std::string, std::string> states;
  bool error = false;
  bool thenWait = false;

 private:
  void handle(JsonRpcMessage* m) {
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(m->get("params")->toString());
    }
    if (error) {
      m->replyError(-32000, "cannot queue");
      return;
    }
    m->replyResult("{}");
    for (const std::string& hit : answering) {
      const auto state = states.find(hit);
      const std::string member = state == states.end() ? "" : R"(,"state":")" + state->second + "\"";
      server_->sendNotification("tunnel",
                                R"({"command":"probe","peer_hit":")" + hit + "\"" + member + R"(,"rtt":3})",
                                m->getReturnFd());
    }
    if (thenWait) clock_.advance(6'000'000);
  }

  velomar::test::ManualClock& clock_;
  std::unique_ptr<JsonRpcServer> server_;
  std::unique_ptr<JsonRpcDispatcher::Binding> binding_ =
      std::make_unique<JsonRpcDispatcher::Binding>("tunnel", [this](JsonRpcMessage* m) { handle(m); });
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

// A device whose region offers gateways 11, 12 and 13 to the monitor.
class Region {
 public:
  Region() {
    feature.initialize({}, nullptr);
    device.attributes(R"("bypass_mode":"bypass_region","regions":[7])");
    feature.configure(false);
    order = feature.getRankedGateways();
    EXPECT_EQ(order.size(), 3u);
    list = feature.getProbes();
  }
  std::string hit(size_t rank) const { return "2001:10::" + std::to_string(order[rank]); }
  void makeActive(int64_t id) { feature.activateGateway(id, list.get(), "use_preferred"); }
  // Inbound data through the gateway's association `age` microseconds ago.
  void data(size_t rank, int64_t age) {
    sadb_decrypt_row r{};
    r.id = static_cast<uint32_t>(rows.size() + 1);
    const IPAddress a(hit(rank));
    std::memcpy(&r.hit, a.addr6(), 16);
    r.last_data = clock.monotonicTicks() - age;
    rows.emplace_back(decryptTable(), &r);
  }
  void run() {
    std::unique_ptr<JsonNode> def(
        JsonUtil::parse(R"({"ident":"bypass","internal":true,"params":{"freq_s":30}})"));
    Monitor monitor("bypass-probes", def.get());
    BypassGatewayRunConfiguration config(&monitor, &feature);
    config.exec();
    config.update(&monitor);
    EXPECT_FALSE(config.needPublish());
  }
  size_t activeRank() {
    const int64_t a = feature.getActiveGateway();
    for (size_t i = 0; i < order.size(); ++i)
      if (order[i] == a) return i;
    return 9;
  }
  bool logged(const std::string& text) {
    for (const auto& l : log.snapshot())
      if (l.content.find(text) != std::string::npos) return true;
    return false;
  }

  velomar::test::ManualClock clock;
  velomar::test::ScopedClock scoped{clock};
  GlobalCapture log;
  Device device;
  BypassFeaturePluggableImpl feature;
  std::vector<int64_t> order;
  std::shared_ptr<BypassFeaturePluggableImpl::ProbeList> list;
  std::vector<tmstat::row<sadb_decrypt_row>> rows;
};

constexpr int64_t kIdle = 20'000'000;

TEST(BypassProbes, RunsByRankDataProbesAndPings) {
  VELOMAR_REQUIRE_ROOT();
  struct Case {
    const char* name;
    size_t active;
    std::vector<int64_t> ages;         // per rank; -1: no inbound data known
    std::vector<std::string> pings;    // per rank
    std::vector<size_t> probeAnswers;  // ranks whose probe the peer answers
    bool rpcError;
    size_t expectActive;
    const char* reason;                  // the switch's event reason, "" for none
    const char* line;                    // a log line of the run
    std::vector<std::string> pingCalls;  // ranks pinged per call, e.g. "01"
  } cases[] = {
      {"recent data on the top-ranked active gateway",
       0,
       {3'000'000, kIdle, kIdle},
       {"n", "n", "n"},
       {},
       false,
       0,
       "",
       "",
       {}},
      {"the first answers its ping",
       1,
       {kIdle, kIdle, kIdle},
       {"y", "n", "y"},
       {},
       false,
       0,
       "use_preferred",
       "Changing bypass gateway (use preferred)",
       {"01"}},
      {"idle exactly the limit counts as recent",
       1,
       {9'999'999, kIdle, kIdle},
       {"n", "n", "n"},
       {},
       false,
       0,
       "use_preferred",
       "Changing bypass gateway (use preferred)",
       {"1"}},
      {"one microsecond more needs a ping",
       1,
       {10'000'000, kIdle, kIdle},
       {"y", "n", "n"},
       {},
       false,
       0,
       "use_preferred",
       "Changing bypass gateway (use preferred)",
       {"01"}},
      {"the first two silent, the third answers",
       1,
       {kIdle, kIdle, kIdle},
       {"n", "n", "y"},
       {},
       false,
       2,
       "failover",
       "Changing bypass gateway (fail-over)",
       {"01", "012"}},
      {"a higher-ranked one answers only later",
       2,
       {kIdle, kIdle, kIdle},
       {"n", "ny", "n"},
       {},
       false,
       1,
       "use_preferred",
       "Changing bypass gateway to higher ranked",
       {"012", "012"}},
      {"a probe answered",
       1,
       {-1, kIdle, kIdle},
       {"n", "n", "n"},
       {0},
       false,
       0,
       "use_preferred",
       "Changing bypass gateway (use preferred)",
       {"1"}},
      {"the daemon refuses the probes",
       1,
       {-1, kIdle, kIdle},
       {"y", "y", "y"},
       {0},
       true,
       1,
       "",
       "Tunnel probe RPC request failed",
       {}},
      {"nobody answers",
       0,
       {kIdle, kIdle, kIdle},
       {"n", "n", "n"},
       {},
       false,
       0,
       "",
       "No viable bypass gateway found - Will keep using active gateway",
       {"0", "012", "012"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    velomar::test::runInPrivateMounts([&] {
      velomar::test::useProfile();
      Region region;
      Daemon daemon(region.clock);
      TestSupport support;
      region.makeActive(region.order[c.active]);
      for (size_t r = 0; r < 3; ++r) {
        if (c.ages[r] >= 0) region.data(r, c.ages[r]);
        support.answers[region.hit(r)] = c.pings[r];
      }
      for (size_t r : c.probeAnswers) daemon.answering.push_back(region.hit(r));
      daemon.error = c.rpcError;
      region.device.events.take();

      region.run();
      EXPECT_EQ(region.activeRank(), c.expectActive);
      const auto events = region.device.events.take();
      if (*c.reason == 0) {
        EXPECT_TRUE(events.empty());
      } else {
        ASSERT_EQ(events.size(), 1u);
        EXPECT_NE(events[0].find(std::string("reason=") + c.reason), std::string::npos) << events[0];
      }
      if (*c.line != 0) EXPECT_TRUE(region.logged(c.line));
      std::vector<std::string> calls;
      for (const std::string& call : support.calls) {
        std::string ranks;
        for (size_t r = 0; r < 3; ++r)
          if (call.find(region.hit(r)) != std::string::npos) ranks += std::to_string(r);
        calls.push_back(ranks);
      }
      EXPECT_EQ(calls, c.pingCalls);
      const auto requests = daemon.requests();
      if (c.ages[0] < 0) {
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests[0], R"({"command":"probe","peer_hits":[")" + region.hit(0) + "\"]}");
      } else {
        EXPECT_TRUE(requests.empty());
      }
    });
  }
}

TEST(BypassProbes, ASingleGatewayIsOnlyConfirmedOrTakenBack) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::runInPrivateMounts([] {
    velomar::test::useProfile();
    velomar::test::ManualClock clock;
    velomar::test::ScopedClock scoped{clock};
    GlobalCapture log;
    Device device;
    Daemon daemon(clock);
    BypassFeaturePluggableImpl feature;
    feature.initialize({}, nullptr);
    device.attributes(R"("bypass_mode":"bypass_region","regions":[8])");
    feature.configure(false);
    ASSERT_EQ(feature.getActiveGateway(), 14);
    std::unique_ptr<JsonNode> def(JsonUtil::parse(R"({"ident":"bypass"})"));
    Monitor monitor("bypass-probes", def.get());
    device.events.take();
    BypassGatewayRunConfiguration(&monitor, &feature).exec();
    EXPECT_EQ(feature.getActiveGateway(), 14);
    EXPECT_TRUE(device.events.take().empty());

    feature.activateGateway(99, feature.getProbes().get(), "use_preferred");
    device.events.take();
    BypassGatewayRunConfiguration(&monitor, &feature).exec();
    EXPECT_EQ(feature.getActiveGateway(), 14);
    const auto events = device.events.take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_NE(events[0].find("reason=use_preferred"), std::string::npos) << events[0];
    EXPECT_TRUE(daemon.requests().empty());
  });
}

TEST(BypassProbes, RunsThatChangeNothing) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::runInPrivateMounts([] {
    velomar::test::useProfile();
    Region region;
    TestSupport support;
    for (size_t r = 0; r < 3; ++r) support.answers[region.hit(r)] = "y";
    region.makeActive(region.order[2]);
    // No daemon socket: the run ends at once.
    region.run();
    EXPECT_TRUE(support.calls.empty());

    Daemon daemon(region.clock);
    for (size_t r = 0; r < 3; ++r) region.data(r, kIdle);
    // Local bypass: nothing to choose.
    PlatformConfig local;
    std::unique_ptr<JsonNode> links(JsonUtil::parse(R"({"links":[{"role":"shared","bypass":true}]})"));
    local.asJson() = *links->asObject();
    region.feature.platformUpdated(0, &local);
    region.run();
    EXPECT_TRUE(support.calls.empty());
    PlatformConfig none;
    region.feature.platformUpdated(0, &none);

    // The list is replaced while the run pings: its switch is ignored.
    support.during = [&] {
      region.device.attributes(R"("bypass_mode":"bypass_region","regions":[7,8])");
      region.feature.configure(false);
    };
    region.run();
    EXPECT_EQ(support.calls.size(), 1u);
    EXPECT_EQ(region.activeRank(), 2u);
  });
}

TEST(BypassProbes, PingsWithoutSupportFailAndAnEmptyListIsReported) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::runInPrivateMounts([] {
    velomar::test::useProfile();
    Region region;
    Daemon daemon(region.clock);
    for (size_t r = 0; r < 3; ++r) region.data(r, kIdle);
    region.makeActive(region.order[1]);
    region.run();
    EXPECT_EQ(region.activeRank(), 1u);
    EXPECT_TRUE(region.logged("No viable bypass gateway found"));
    for (const auto& e : *region.list) EXPECT_EQ(e.status.load(), gw::Failed) << e.peer_id;

    region.device.attributes(R"("bypass_mode":"bypass_use","bypass_gateway":12)");
    region.feature.configure(false);
    region.run();
    EXPECT_TRUE(region.logged("Bypass monitor: Empty probes vector"));
  });
}

TEST(BypassProbes, AnswersAreCountedOncePerGatewayAndSilentOrStillCalledProbesFail) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::runInPrivateMounts([] {
    velomar::test::useProfile();
    Region region;
    Daemon daemon(region.clock);
    TestSupport support;
    region.makeActive(region.order[2]);
    region.data(2, kIdle);
    support.answers[region.hit(2)] = "n";
    // The first gateway answers twice before the second answers at all.
    daemon.answering = {region.hit(0), region.hit(0), region.hit(1)};
    region.run();
    EXPECT_EQ(region.activeRank(), 0u);
    EXPECT_EQ((*region.list)[1].status.load(), gw::Up) << "the second's answer was read";
    EXPECT_EQ(daemon.requests().at(0),
              R"({"command":"probe","peer_hits":[")" + region.hit(0) + R"(",")" + region.hit(1) + "\"]}");

    // A probe nobody answers within the window fails; the active one, up by
    // its ping, stays.
    daemon.answering.clear();
    daemon.thenWait = true;
    region.makeActive(region.order[1]);
    region.list = region.feature.getProbes();
    support.answers[region.hit(1)] = "y";
    region.rows.clear();
    region.data(1, kIdle);
    region.run();
    EXPECT_EQ(region.activeRank(), 1u);
    EXPECT_EQ((*region.list)[0].status.load(), gw::Failed);
    EXPECT_EQ((*region.list)[1].status.load(), gw::Up);

    // A gateway the daemon is still calling (its association in I1_SENT)
    // has not answered: the next one that has takes over. The window
    // closes once the second's answer, sent after the first's, was read.
    region.makeActive(region.order[2]);
    region.rows.clear();
    region.data(2, kIdle);
    for (gw& entry : *region.list) entry.status.store(gw::Unknown);
    daemon.answering = {region.hit(0), region.hit(1)};
    daemon.states = {{region.hit(0), "I1_SENT"}, {region.hit(1), "AVAILABLE"}};
    daemon.thenWait = false;
    std::atomic<bool> ran{false};
    std::thread closer([&] {
      // Gives up after 30 s of real time; the run then fails on its own.
      for (int i = 0; i < 30'000 && (*region.list)[1].status.load() != gw::Up; ++i) ::usleep(1000);
      // Moves the clock on until the run ends: a wait the run begins after
      // one move (a loaded machine) must end too.
      while (!ran.load()) {
        region.clock.advance(6'000'000);
        ::usleep(1000);
      }
    });
    region.run();
    ran = true;
    closer.join();
    EXPECT_EQ((*region.list)[0].status.load(), gw::Failed);
    EXPECT_EQ(region.activeRank(), 1u);
  });
}

// The daemon answers a probe of a peer it already has an association with
// at once, with that association's state: only a peer that answered (or an
// established association) counts.
TEST(BypassProbes, AnAnswerIsAnAvailablePeerOrAnEstablishedAssociation) {
  struct Case {
    const char* params;
    bool answer;
  };
  const Case cases[] = {
      {R"({"command":"probe","peer_hit":"2001:10::11","state":"AVAILABLE"})", true},
      {R"({"command":"probe","peer_hit":"2001:10::11","state":"ESTABLISHED"})", true},
      {R"({"command":"probe","peer_hit":"2001:10::11"})", true},
      {R"({"command":"probe","peer_hit":"2001:10::11","state":"I1_SENT"})", false},
      {R"({"command":"probe","peer_hit":"2001:10::11","state":"FAILED"})", false},
      {R"({"command":"probe","peer_hit":"2001:10::11","state":"CLOSING"})", false},
      {R"({"command":"open","peer_hit":"2001:10::11","state":"AVAILABLE"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    JsonRpcMessage note(std::string(R"({"jsonrpc":"2.0","method":"tunnel","params":)") + c.params + "}", -1);
    ASSERT_TRUE(note.parse());
    EXPECT_EQ(bypass::probeAnswer(note).isValid(), c.answer);
  }
}

}  // namespace
