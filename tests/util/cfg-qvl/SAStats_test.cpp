// SA statistics reports: peer ids from the overlay model as it was when the
// report began, the daemon's states as the manager knows them, unknown HITs
// left out, and the report as the agent receives it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Background.h"
#include "PluginPeersFixture.h"
#include "PrivateMounts.h"
#include "Root.h"
#include "usermode/hip_bw.h"
#include "util/cfg-qvl/SAStats.h"
#include "util/cfg-qvl/hip_cfg.h"
#include "vantor-common/qvl-basic/crypto/CryptoUtils.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcDispatcher.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcMessage.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcServer.h"

namespace {

using namespace plugintest;
using namespace std::chrono_literals;

// Drives SAStatsReport first on its own and then through the daemon's hipcfg_saStats calls. A
// report resolves both HITs of an association through a HIT-to-peer-id map and turns each resolved
// pair into one SAStat of a protobuf message. Finalizing sends that message, base64-encoded, as
// the "data" of an "sa_stats" notification, which the socket test receives through a JsonRpcServer
// and decodes again. The order is new report, appends, finalize.
in6_addr hitOfSAStats(const char* text) {
  in6_addr a{};
  IPAddress(text).copyTo(a);
  return a;
}

TEST(SAStatsState, MappedAsTheManagerKnowsIt) {
  struct Case {
    int32_t hip;
    SAStat_State reported;
  };
  // 0xffff lies far outside the row 0 to 7 and still has a state of its own. Numbers without one,
  // here 9 and -1, fall back to UNASSOCIATED instead of failing.
  const Case cases[] = {
      {0, SAStat_State_UNASSOCIATED}, {1, SAStat_State_I1_SENT},       {2, SAStat_State_I2_SENT},
      {3, SAStat_State_R2_SENT},      {4, SAStat_State_ESTABLISHED},   {5, SAStat_State_CLOSING},
      {6, SAStat_State_CLOSED},       {7, SAStat_State_E_FAILED},      {0xffff, SAStat_State_RELAYED},
      {9, SAStat_State_UNASSOCIATED}, {-1, SAStat_State_UNASSOCIATED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hip);
    EXPECT_EQ(SAStatsReport::mapState(c.hip), c.reported);
  }
}

class SAStatsTest : public PeersTest {
 protected:
  // Peers 5 (local) and 9; 7 and 8 share one HA HIT; 6 has an HA HIT in
  // front of its own.
  void model() {
    const std::string shared = R"(, "ha": {"hit": "2001:10::78", "lsi": "1.0.0.120", "pubkey": ""})";
    // 8 is named before 7, so the lower id expected for their shared HIT is not simply the first
    // one in this list.
    std::string text =
        peerChannels({{9, "2001:10::9"},
                      {6, "2001:10::6", R"(, "ha": {"hit": "2001:10::6a", "lsi": "1.0.0.106"})"},
                      {8, "2001:10::8", shared},
                      {7, "2001:10::7", shared}});
    // The local peer is 5 here.
    for (auto [from, to] : {std::pair<std::string, std::string>{"\"peer_id\": 12", "\"peer_id\": 5"},
                            {"peer:12:attributes", "peer:5:attributes"},
                            {"2001:10::12", "2001:10::5"}})
      text.replace(text.find(from), from.size(), to);
    // Each replacement changed the first match alone. Had a pattern been missing, find would have
    // returned npos and replace would have thrown std::out_of_range, so a half-renamed model never
    // gets this far.
    full(text);
  }
};

TEST_F(SAStatsTest, OneAssociationPerAppendUnknownHitsLeftOut) {
  model();
  // Taken before any append: the ids in this map are the ones the report uses, even after the
  // model is replaced further down.
  HitToPeerIdMap map = plugin().getHITtoPeerIdMap();
  SAStatsReport report(1'700'000'000, map);
  const _hip_bw_stats in{1000, 20, 30};
  const _hip_bw_stats out{4000, 50, 60};
  // appendSA returns 1 when it added an association and 0 when either HIT is unknown.
  EXPECT_EQ(report.appendSA(hitOfSAStats("2001:10::5"), hitOfSAStats("2001:10::9"), 4, 120, in, out), 1);
  // Emptied so that the counts below see the lines of the next call alone.
  capture.lines.clear();
  EXPECT_EQ(report.appendSA(hitOfSAStats("2001:10::5"), hitOfSAStats("2001:10::6"), 4, 1, in, out), 0)
      << "a peer's own HIT while its HA HIT is the active one";
  EXPECT_EQ(countLogged(capture.lines, "SAStatsReport::append unknown HIT"), 1);
  EXPECT_EQ(countLogged(capture.lines, "addr=2001:10::6"), 1);
  EXPECT_EQ(report.appendSA(hitOfSAStats("2001:10::99"), hitOfSAStats("2001:10::9"), 4, 1, in, out), 0);
  EXPECT_EQ(report.appendSA(hitOfSAStats("2001:10::5"), hitOfSAStats("2001:10::78"), 5, 7, out, in), 1);

  // The model changes; the report keeps the ids it began with.
  full(peerChannels({}));
  EXPECT_EQ(report.appendSA(hitOfSAStats("2001:10::5"), hitOfSAStats("2001:10::9"), 7, 3, in, out), 1);

  const SAStats& m = report.message();
  EXPECT_EQ(m.timestamp(), 1'700'000'000u);
  // Five calls, three entries: the own HIT of peer 6 and the unknown local HIT ::99 left nothing
  // behind, not even an empty entry.
  ASSERT_EQ(m.stats_size(), 3);
  const SAStat& s = m.stats(0);
  EXPECT_EQ(s.state(), SAStat_State_ESTABLISHED);
  EXPECT_EQ(s.time_in_state(), 120u);
  EXPECT_EQ(s.peer1_id(), 5u);
  EXPECT_EQ(s.peer2_id(), 9u);
  EXPECT_EQ(
      std::vector<uint64_t>({s.bytes_in_total(), s.bytes_in_avg_per_sec(), s.bytes_in_95th_per_sec(),
                             s.bytes_out_total(), s.bytes_out_avg_per_sec(), s.bytes_out_95th_per_sec()}),
      (std::vector<uint64_t>{1000, 20, 30, 4000, 50, 60}));
  EXPECT_EQ(m.stats(1).state(), SAStat_State_CLOSING);
  EXPECT_EQ(m.stats(1).peer2_id(), 7u) << "two peers sharing a HIT: the lower id";
  EXPECT_EQ(m.stats(2).state(), SAStat_State_E_FAILED);
}

const char kSocketSAStats[] = "/opt/qvl/profiles/p1/velomar.sock";

// The agent's end: a listener of "sa_stats" on the profile's socket that
// decodes each report.
TEST_F(SAStatsTest, TheAgentReceivesAndDecodesTheReport) {
  VELOMAR_REQUIRE_ROOT();
  model();
  // The hipcfg_ calls take no plug-in argument, so the model has to be in the process-wide
  // instance, which is a different object from the fixture's plugin().
  HipConfigPlugin* process = HipConfigPlugin::getInstance();
  {
    // One plug-in's model is read and the other's written, so both locks are held over the
    // assignment.
    qvl::ScopedLock own(plugin().hipcfgmap_rwlock);
    qvl::ScopedLock guard(process->hipcfgmap_rwlock);
    process->overlay_config = plugin().overlay_config;
  }
  velomar::test::runInPrivateMounts([] {
    velomar::test::useProfile();
    std::mutex mutex;
    std::vector<std::string> received;
    // Bound to "sa_stats" only, so the "t.ready" probes sent below do not add to the count.
    JsonRpcDispatcher::Binding binding("sa_stats", [&](JsonRpcMessage* m) {
      std::lock_guard lock(mutex);
      const JsonHash* params = m->getObjectValue("params");
      // A message without params still adds an entry, an empty text, so the count stays equal to
      // the number of reports received.
      received.push_back(params != nullptr ? params->getStringValue("data") : "");
    });
    JsonRpcServer server(kSocketSAStats);
    ASSERT_TRUE(server.listen());
    // Takes the mutex itself, and std::mutex is not recursive: it must not be called while this
    // thread holds the lock, as it does from the decoding step on.
    auto count = [&] {
      std::lock_guard lock(mutex);
      return received.size();
    };

    // Through the daemon's three calls: one known association, one whose
    // peer left the model, and then an empty report.
    const _hip_bw_stats in{1, 2, 3};
    const _hip_bw_stats out{4, 5, 6};
    const in6_addr local = hitOfSAStats("2001:10::5");
    const in6_addr peer = hitOfSAStats("2001:10::9");
    const in6_addr gone = hitOfSAStats("2001:10::77");
    // The server takes connections once its thread runs.
    ASSERT_TRUE(
        velomar::test::waitFor([] { return HipConfigPlugin::sendVnm2Notification("t.ready", "{}"); }, 30s));
    SAStatsReport* report = hipcfg_saStatsNewReport();
    EXPECT_GT(report->message().timestamp(), 0u);
    // Unlike appendSA, this call returns 0 for the known and the unknown association alike. Only
    // the decoded report shows which of them was added.
    EXPECT_EQ(hipcfg_saStatsAppend(report, &local, &peer, 0xffff, 9, &in, &out), 0);
    EXPECT_EQ(hipcfg_saStatsAppend(report, &local, &gone, 4, 9, &in, &out), 0);
    hipcfg_saStatsFinalize(report);
    // Waiting here before the second report starts makes received[0] surely the first one.
    ASSERT_TRUE(velomar::test::waitFor([&] { return count() == 1; }, 30s));
    // The old pointer is not used again after finalizing; the second report comes from a new call.
    report = hipcfg_saStatsNewReport();
    hipcfg_saStatsFinalize(report);
    ASSERT_TRUE(velomar::test::waitFor([&] { return count() == 2; }, 30s));

    std::lock_guard lock(mutex);
    SAStats decoded[2];
    for (int i = 0; i < 2; ++i) {
      // Entries stand in order of arrival: 0 is the report with one association, 1 the empty one.
      const std::string& text = received[size_t(i)];
      std::vector<unsigned char> bytes;
      CryptoUtils::qvl_base64Decode(text.c_str(), text.size(), bytes);
      ASSERT_TRUE(decoded[i].ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) << text;
    }
    ASSERT_EQ(decoded[0].stats_size(), 1);
    EXPECT_EQ(decoded[0].stats(0).state(), SAStat_State_RELAYED);
    EXPECT_EQ(decoded[0].stats(0).peer1_id(), 5u);
    EXPECT_EQ(decoded[0].stats(0).peer2_id(), 9u);
    EXPECT_EQ(decoded[0].stats(0).bytes_out_95th_per_sec(), 6u);
    EXPECT_GT(decoded[1].timestamp(), 0u) << "an empty report still carries its time";
    EXPECT_EQ(decoded[1].stats_size(), 0);
    server.shutdownAndWait();
  });
  // The process-wide plug-in outlives this test, so the borrowed model is taken out again, under
  // its lock.
  qvl::ScopedLock guard(process->hipcfgmap_rwlock);
  process->overlay_config.reset();
}

TEST(SAStatsText, TheNotificationsParams) {
  // Bytes 08 01 are the bits 000010 000000 0001, padded to 000100: C, A, E and one "=" for the
  // missing third byte.
  EXPECT_EQ(SAStatsReport::notificationText(std::string("\x08\x01", 2)), R"({"data": "CAE="})");
  EXPECT_EQ(SAStatsReport::notificationText(""), R"({"data": ""})");
}

}  // namespace
