// The relay probe history: scores and their penalties, the "relays" file,
// the "relay_probes" rows as the statistics query shows them, when a
// relay's UDP paths count as failing, ranking, reset, the "tunnel"
// notification, the re-probe request and the probe interval setting.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Background.h"
#include "PluginPeersFixture.h"
#include "PrivateMounts.h"
#include "Root.h"
#include "util/cfg-qvl/hip_cfg.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcClient.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcMessage.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcServer.h"
#include "vantor-common/qvl-basic/tmstat/tmstat_singleton.h"

namespace {

using namespace plugintest;
using namespace std::chrono_literals;

// Follows relay probes from sending and answering through to what is derived from them: scores,
// the "relays" file, statistics rows, ranking and the verdict on UDP paths. Most tests drive the
// fixture's plug-in, whose probeSent and probeReceived update its history, while the failing and
// ranking tests use a RelayProbes of their own. Times are passed in as microseconds, so scores are
// exact without waiting. The last tests cover the neighbouring controls: the request queue, the
// interval setting and the notification sent to local clients.
const IPAddress kRelay("2001:10::40");
const SockAddr kUdp(std::string("192.0.2.1:10500"));

class Probes : public PeersTest {
 protected:
  // The interval is in seconds. With 30, a gap of 10 s between probes costs nothing and one of 31
  // s brings a penalty.
  Probes() { conf.relay_probe_interval = 30; }
  std::string relaysFile() const { return state("relays"); }
  // Tells a file that was not written from one that is merely empty, which matters where a step
  // must leave the file alone.
  bool relaysFileExists() const {
    struct stat st {};
    return ::stat((dir_.path() + "/state/relays").c_str(), &st) == 0;
  }
  // Call it only once a path exists: the size check records a failure but does not stop, and
  // begin() is dereferenced either way. The reference points into the live history and sees later
  // changes.
  const RelayProbes::relay_data& only() {
    EXPECT_EQ(plugin().relay_probes.paths().size(), 1u);
    return plugin().relay_probes.paths().begin()->second;
  }
  std::string table() {
    std::ostringstream out;
    tmstat::Singleton::query(out, "relay_probes");
    return out.str();
  }
};

TEST_F(Probes, ScoresResponsesAndPenalties) {
  // Each step on the path kRelay from nowhere to kUdp, in order.
  struct Step {
    const char* name;
    bool sent;   // a probe sent, else a response
    int64_t at;  // microseconds
    // -1 for a path's first probe and for an answer that matches no outstanding probe, 0 for a
    // normal step, 1 when a penalty was applied.
    int result;
    float score;      // microseconds after the step
    const char* log;  // a line the step writes, or null
    bool rewritten;   // "relays" written by the step
  };
  // A new sample weighs 0.4 and the old score 0.6. The first probe starts at 0.4 * 30 s =
  // 12,000,000. An answer after 20 ms gives 0.4 * 20,000 + 0.6 * 12,000,000 = 7,208,000. A probe
  // still unanswered after more than the interval counts as a 30 s sample: 12,000,000 + 4,324,800
  // = 16,324,800.
  const Step steps[] = {
      {"first probe", true, 1'000'000, -1, 12'000'000.0f, nullptr, false},
      {"answer after 20 ms", false, 1'020'000, 0, 7'208'000.0f, "rxProbe", true},
      {"the same answer again", false, 1'030'000, -1, 7'208'000.0f, "rxProbe duplicate probe received", true},
      {"probe", true, 2'000'000, 0, 7'208'000.0f, nullptr, false},
      {"next probe 10 s later: no penalty", true, 12'000'000, 0, 7'208'000.0f, nullptr, false},
      {"next probe 31 s later: penalty", true, 43'000'000, 1, 0.4f * 30e6f + 0.6f * 7'208'000.0f, nullptr,
       true},
  };
  uint32_t sent = 0;
  for (const Step& s : steps) {
    // The file is deleted and the captured log emptied before each step, so whatever is found
    // afterwards was written by this step and not by an earlier one.
    SCOPED_TRACE(s.name);
    ::unlink((dir_.path() + "/state/relays").c_str());
    capture.lines.clear();
    const int rc = s.sent ? plugin().probeSent(kRelay, SockAddr(), kUdp, s.at)
                          : plugin().probeReceived(kRelay, SockAddr(), kUdp, s.at);
    EXPECT_EQ(rc, s.result);
    // Only sent probes count towards tx_count; an answer does not reset it.
    if (s.sent) ++sent;
    EXPECT_FLOAT_EQ(only().score, s.score);
    EXPECT_EQ(only().tx_count, sent);
    // An answer sets last_tx to 0, meaning that no probe is outstanding. That is why the same
    // answer a second time is a duplicate and leaves the score unchanged.
    EXPECT_EQ(only().last_tx, s.sent ? s.at : 0);
    if (s.log != nullptr) EXPECT_EQ(countLogged(capture.lines, s.log), 1);
    EXPECT_EQ(relaysFileExists(), s.rewritten);
  }
  // After the answer the file shows milliseconds.
  plugin().relay_probes.rxProbe(43'020'000, kRelay, SockAddr(), kUdp);
  // rxProbe was called on the history itself, not through probeReceived, so the file is written
  // explicitly here.
  plugin().relay_probes.externalize();
  const float score = only().score;
  std::ostringstream avg;
  // The score is now 0.4 * 20,000 + 0.6 * 16,324,800 = 9,802,880, which the file shows in
  // milliseconds with five significant digits: 9802.9.
  avg.precision(5);
  avg << score / 1000.0f;
  EXPECT_EQ(relaysFile(), "[{\"hit\":\"2001:10::40\",\"laddr\":\"\",\"addr\":\"192.0.2.1:10500\",\"avg\":" +
                              avg.str() + "}\n]\n");

  capture.lines.clear();
  // No probe ever went to this address, so there is no path to match. That is logged differently
  // from a duplicate, although both return -1.
  EXPECT_EQ(plugin().probeReceived(kRelay, SockAddr(), SockAddr(std::string("192.0.2.9:10500")), 50'000'000),
            -1);
  EXPECT_EQ(countLogged(capture.lines, "received unexpected probe response"), 1);
}

TEST_F(Probes, FileAndStatisticsRowsShowMilliseconds) {
  ASSERT_EQ(plugin().probeSent(kRelay, SockAddr(), kUdp, 1'000'000), -1);
  ASSERT_EQ(plugin().probeReceived(kRelay, SockAddr(), kUdp, 1'020'000), 0);
  const SockAddr local(std::string("[2001:db8::1]:0"));
  const SockAddr udp6(std::string("[2001:db8::40]:10500"));
  // Same relay but another local and remote address, so it becomes a second path with its own
  // score. It is never answered and keeps the starting 12,000,000, shown as 12000.
  ASSERT_EQ(plugin().probeSent(kRelay, local, udp6, 1'000'000), -1);
  plugin().relay_probes.externalize();
  EXPECT_EQ(relaysFile(),
            "[{\"hit\":\"2001:10::40\",\"laddr\":\"\",\"addr\":\"192.0.2.1:10500\",\"avg\":7208}\n"
            ",{\"hit\":\"2001:10::40\",\"laddr\":\"[2001:db8::1]:0\",\"addr\":\"[2001:db8::40]:10500\","
            "\"avg\":12000}\n]\n");

  const std::string rows = table();
  EXPECT_NE(rows.find("192.0.2.1:10500"), std::string::npos) << rows;
  EXPECT_NE(rows.find("7208"), std::string::npos) << rows;
  EXPECT_NE(rows.find("[2001:db8::40]:10500"), std::string::npos) << rows;
  EXPECT_NE(rows.find("12000"), std::string::npos) << rows;

  // The C function acts on the process-wide plug-in, which is a different object from the
  // fixture's, so the fixture's own history is reset separately on the next line.
  EXPECT_EQ(hipcfg_probeHistoryReset(), 0);  // the process's plug-in: its history is empty anyway
  plugin().probeHistoryReset();
  EXPECT_EQ(relaysFile(), "[]\n");
  EXPECT_TRUE(plugin().relay_probes.paths().empty());
  // The reset has to reach all three places: the file, the paths in memory and the statistics
  // rows.
  const std::string after = table();
  EXPECT_EQ(after.find("192.0.2.1:10500"), std::string::npos) << after;
  EXPECT_EQ(after.find("7208"), std::string::npos) << after;
}

TEST_F(Probes, UdpFailingOnlyWhenEveryMatureUdpPathGoesUnanswered) {
  const SockAddr udp2(std::string("192.0.2.2:10500"));
  // A WebSocket path is recorded with the relay's HIT as its address and port 0, which is how it
  // differs from a UDP path.
  const SockAddr ws(IPAddress("2001:10::40"), 0);
  struct Path {
    SockAddr relay;
    int probes;
    bool answered;
  };
  struct Case {
    const char* name;
    std::vector<Path> paths;
    bool failing;
  };
  // A path needs four probes before it is judged. In the case of the young path, the first UDP
  // address has had only two, so the answer is false although the second has four unanswered ones.
  // One healthy path is likewise enough for false.
  const Case cases[] = {
      {"no paths", {}, false},
      {"three probes unanswered: too young", {{kUdp, 3, false}}, false},
      {"four probes answered in 20 ms", {{kUdp, 4, true}}, false},
      {"four probes unanswered", {{kUdp, 4, false}}, true},
      {"every UDP path unanswered", {{kUdp, 5, false}, {udp2, 4, false}}, true},
      {"one healthy UDP path", {{kUdp, 5, false}, {udp2, 4, true}}, false},
      {"a young path ends the walk", {{kUdp, 2, false}, {udp2, 4, false}}, false},
      {"WebSocket paths never count", {{ws, 6, false}}, false},
      {"a WebSocket path beside a failing UDP one", {{kUdp, 4, false}, {ws, 6, false}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh history for each case, since paths left over from the one before would change the
    // verdict.
    RelayProbes probes;
    for (const Path& p : c.paths) {
      for (int i = 0; i < p.probes; ++i) {
        // Probes 31 s apart exceed the 30 s interval, so each one after the first penalises an
        // unanswered path: 12, 19.2, 23.52 and then 26.112 million. The added 1 keeps the first
        // time from being 0, the value that means nothing is outstanding.
        const int64_t at = int64_t{i} * 31'000'000 + 1;
        probes.txProbe(at, kRelay, SockAddr(), p.relay, 30);
        // Answered after 20 ms, the same four rounds fall to about 1.57 million instead.
        if (p.answered) probes.rxProbe(at + 20'000, kRelay, SockAddr(), p.relay);
      }
    }
    // Another relay's failing path changes nothing.
    for (int i = 0; i < 4; ++i)
      probes.txProbe(int64_t{i} * 31'000'000 + 1, IPAddress("2001:10::41"), SockAddr(), kUdp, 30);
    EXPECT_EQ(probes.isUdpRelayFailing(kRelay, 30), c.failing);
  }
}

TEST_F(Probes, EqualScoresRankInKeyOrder) {
  RelayProbes probes;
  probes.txProbe(1, IPAddress("2001:10::50"), SockAddr(), kUdp, 30);
  probes.txProbe(1, IPAddress("2001:10::40"), SockAddr(), kUdp, 30);
  // An interval of 6 s starts at 0.4 * 6 s = 2,400,000 and ranks ahead of the two at 12,000,000,
  // since the lowest score comes first. Those two tie, and the smaller HIT wins although it was
  // added second.
  probes.txProbe(1, IPAddress("2001:10::60"), SockAddr(), kUdp, 6);
  std::vector<std::string> order;
  for (const auto& [score, key] : probes.getRankedRelays()) order.push_back(key.hit.toString());
  EXPECT_EQ(order, (std::vector<std::string>{"2001:10::60", "2001:10::40", "2001:10::50"}));
}

// A segment that cannot hold a table.
class NoSegment : public tmstat::Segment {
 public:
  // Without a segment the table cannot be created, which produces the "tmsegment_newtable failure"
  // expected below.
  tmsegment* getSegment() override { return nullptr; }
};

TEST_F(Probes, AStatisticsFailureIsReportedNotThrown) {
  NoSegment segment;
  tmstat::table<RelayProbes::relay_stat> broken(&segment, "relay_probes", RelayProbes::relay_stat::cols());
  // Replaces the plug-in's history with one that is tied to the broken table, so the next probe
  // has to fail when it adds its row.
  plugin().relay_probes = RelayProbes(&broken);
  capture.lines.clear();
  int rc = 0;
  EXPECT_NO_THROW(rc = plugin().probeSent(kRelay, SockAddr(), kUdp, 1'000'000));
  // A first probe also returns -1 when all goes well, so the log line and the empty path list are
  // what prove the failure was handled.
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(countLogged(capture.lines, "tmsegment_newtable failure"), 1);
  EXPECT_TRUE(plugin().relay_probes.paths().empty()) << "no path without its row";
}

TEST_F(Probes, ReProbeRequestGoesToTheProtocolThreadsQueue) {
  // The hipcfg_ functions work on the process-wide instance, so its queue is the one to look at,
  // not that of plugin().
  HipConfigPlugin* process = HipConfigPlugin::getInstance();
  // Takes up to 16 requests at a time until the queue reports none, and returns their text in
  // queue order.
  auto drain = [&] {
    std::vector<std::string> out;
    std::unique_ptr<JsonHash> taken[16];
    for (unsigned n; (n = process->hipd_queue->dequeue(taken, 16)) > 0;)
      for (unsigned i = 0; i < n; ++i) out.push_back(taken[i]->toString());
    return out;
  };
  // Clears whatever earlier tests left behind, so that the comparison below sees this request
  // alone.
  drain();
  hipcfg_resendProbes();
  EXPECT_EQ(drain(), (std::vector<std::string>{R"({"cmd":"relay_re_probe"})"}));

  // A full queue drops it quietly.
  for (int i = 0; i < 255; ++i) {
    auto r = std::make_unique<JsonHash>();
    r->add("cmd", "probe");
    process->enqueueHipdRequest(r);
  }
  hipcfg_resendProbes();
  const std::vector<std::string> queued = drain();
  EXPECT_EQ(queued.size(), 255u);
  // The queue holds 255 requests. All of them are still there and the new one is not, so a full
  // queue drops the newcomer and displaces nothing.
  EXPECT_EQ(std::count(queued.begin(), queued.end(), R"({"cmd":"relay_re_probe"})"), 0);
}

TEST_F(Probes, ProbeIntervalSetting) {
  // The second setting is there to show that rewriting the interval leaves other lines in place.
  write("hip.conf", "# settings\nrelay_probe_interval=30\nhip_port=10500\n");
  capture.lines.clear();
  // An interval that is out of range and one that equals the current value both return false; only
  // the log line tells them apart. Neither may touch the setting in use.
  EXPECT_FALSE(plugin().setRelayProbeInterval(5));
  EXPECT_EQ(countLogged(capture.lines, "HipConfigPlugin::setRelayProbeInterval() incorrect interval passed"),
            1);
  EXPECT_FALSE(plugin().setRelayProbeInterval(30));
  EXPECT_EQ(countLogged(capture.lines, "Relay probe interval not updated"), 1);
  EXPECT_EQ(conf.relay_probe_interval, 30u);

  // A real change goes both to hip.conf and to the running configuration, with no reload in
  // between.
  EXPECT_TRUE(plugin().setRelayProbeInterval(45));
  EXPECT_NE(hipConf().find("relay_probe_interval=45"), std::string::npos) << hipConf();
  EXPECT_NE(hipConf().find("hip_port=10500"), std::string::npos);
  EXPECT_EQ(conf.relay_probe_interval, 45u) << "taken at once";
  EXPECT_EQ(plugin().relayProbeInterval(), 45);
}

const char kSocket[] = "/opt/qvl/profiles/p1/velomar.sock";

TEST_F(Probes, TunnelNotificationReachesTheLocalClients) {
  VELOMAR_REQUIRE_ROOT();
  full(peerChannels({{20, "2001:10::20"},
                     {40, "2001:10::40", R"(, "underlay_ips": [{"ip": "192.0.2.40", "priority": 1}])"},
                     {41, "2001:10::41", R"(, "underlay_ips": [{"ip": "192.0.2.41", "priority": 1}])"}}));
  // Peers 40 and 41 are allowed as relays for peer 20 and have underlay addresses, so a probe's
  // destination address can be matched to one of them.
  peer(20)->allowedRelayIds = {20, 40, 41};
  DevicePlugin& p = plugin();
  velomar::test::runInPrivateMounts([&] {
    ::mkdir("/opt/qvl/profiles", 0755);
    ::mkdir("/opt/qvl/profiles/p1", 0755);
    // With no server running the call returns 0, and it has to cope with empty addresses and a
    // null state as well.
    EXPECT_EQ(p.notifyProbeReceived(IPAddress("2001:10::20"), SockAddr(), SockAddr(), nullptr, -1), 0)
        << "no server: nothing sent";
    JsonRpcServer::initialize(kSocket, true);
    JsonRpcClient client(kSocket);
    ASSERT_TRUE(velomar::test::waitFor([&] { return client.connect(); }, 30s));

    struct Case {
      const char* name;
      const char* dst;
      const char* state;
      std::string expect;
    };
    const Case cases[] = {
        {"no state, through relay 41", "192.0.2.41:10500", nullptr,
         R"({"command":"probe","dst_addr":"192.0.2.41:10500","peer_hit":"2001:10::20","relay_hit":"2001:10::41",)"
         R"("src_addr":"10.0.0.1:10500","state":"NONE"})"},
        {"directly", "192.0.2.20:10500", "AVAILABLE",
         R"({"command":"probe","dst_addr":"192.0.2.20:10500","peer_hit":"2001:10::20",)"
         R"("src_addr":"10.0.0.1:10500","state":"AVAILABLE"})"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // The server takes the connection in its own time.
      ASSERT_TRUE(velomar::test::waitFor(
          [&] {
            // The call is repeated until it returns 1, which shows that the client has been
            // reached. The wait stops at that first success, so one notification is left to read
            // for each case.
            return p.notifyProbeReceived(IPAddress("2001:10::20"), SockAddr(std::string("10.0.0.1:10500")),
                                         SockAddr(std::string(c.dst)), c.state, -1) == 1;
          },
          30s));
      std::unique_ptr<JsonRpcMessage> m(client.receiveNotification("tunnel", 5'000'000));
      // Checked before use, because a null message here means that no notification was received.
      ASSERT_TRUE(m);
      const JsonHash* params = m->getObjectValue("params");
      ASSERT_NE(params, nullptr);
      EXPECT_EQ(canonical(params->toString()), canonical(c.expect));
    }
    // The server is stopped inside the callback, while the mounts that hold its socket are still
    // in place.
    JsonRpcServer::get_instance()->shutdownAndWait();
  });
}

}  // namespace
