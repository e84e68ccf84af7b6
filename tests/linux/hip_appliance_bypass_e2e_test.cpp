// Bypass gateways with the appliance build of the real executable: device A
// (an appliance whose Bypass feature picks the gateway) and two gateways, B
// and C, each with a bypass link to a destination namespace of its own
// that holds the same address. Which destination sees A's host shows which
// gateway the traffic left through.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ManagedHost.h"
#include "Netns.h"
#include "Paths.h"
#include "Root.h"
#include "TwoDevices.h"
#include "proto/m2_message_pb.pb.h"
#include "testmgr/ManagedDevice.h"
#include "testmgr/TestManager.h"
#include "testmgr/TestPki.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"

namespace {

using namespace std::chrono_literals;
using velomar::test::has;
using velomar::test::TestNetns;
using velomar::test::waitFor;
using namespace velomar::test::e2e;

const std::string kDestination = "198.51.100.10";
const std::string kGatewaySide = "198.51.100.1";
const std::string kHostA = "10.99.0.1";
// A failed gateway is noticed by a monitor run (every 30 s) that finds no
// recent data from it; the switch may take two runs and their probes.
constexpr auto kFailover = 180s;

// A gateway's bypass side: its link "by0" to a destination namespace of its
// own, which routes the hosts' addresses back through the gateway and
// counts the echo requests of A's host that reach it.
class Destination {
 public:
  Destination(const std::string& tag, const Device& gateway)
      : ns_(tag), link_(&ns_, "eth0", &gateway.netns(), "by0") {
    ns_.ip({"addr", "add", kDestination + "/24", "dev", "eth0"});
    ns_.ip({"route", "add", "10.99.0.0/24", "via", kGatewaySide});
    gateway.netns().ip({"addr", "add", kGatewaySide + "/24", "dev", "by0"});
    // The host's forwarding, as a gateway's firewall set-up gives it.
    gateway.inNetns({"sysctl", "-qw", "net.ipv4.ip_forward=1"});
    ns_.exec({"iptables", "-A", "INPUT", "-s", kHostA, "-p", "icmp", "-j", "ACCEPT"});
  }
  // Echo requests from A's host that arrived here, with A's host as their source.
  long seen() const {
    const velomar::test::RunResult r = ns_.exec({"iptables", "-nvxL", "INPUT"});
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      if (!has(line, kHostA)) continue;
      long packets = 0;
      std::istringstream(line) >> packets;
      return packets;
    }
    return -1;
  }

 private:
  TestNetns ns_;
  velomar::test::VethPair link_;
};

const std::string kHostGateway = "10.99.0.254";

// The underlay link "wan" on "ul0", a link for devices ("lan") with
// `lanAddress` (none when empty), and on a gateway its bypass link
// ("bypass", routed only) on "by0".
void writePlatform(const Device& d, const std::string& lanAddress, bool gateway) {
  const auto ip = [](const std::string& address) {
    return R"(,"ip_configs":[{"addrfam":"ipv4","proto":"static","ipaddr":")" + address + R"(/24","dns":[]}])";
  };
  std::string ports = R"({"label":"p1","type":"wired","num":1,"interfaces":[{"ifname":"ul0"}]})";
  std::string links = R"({"id":1,"name":"wan","role":"shared","prio":1,"interfaces":["ul0"])" +
                      ip(d.address) + R"(},{"id":2,"name":"lan","role":"device","interfaces":[])" +
                      (lanAddress.empty() ? "" : ip(lanAddress)) + "}";
  if (gateway) {
    ports += R"(,{"label":"p2","type":"wired","num":2,"interfaces":[{"ifname":"by0"}]})";
    links += R"(,{"id":3,"name":"bypass","role":"shared","bypass":true,"l3_only":true,"prio":2,)"
             R"("interfaces":["by0"])" +
             ip(kGatewaySide) + "}";
  }
  velomar::test::writeTextFile(d.profile() + "platform.json",
                               R"({"ports":[)" + ports + R"(],"links":[)" + links + "]}");
}

// The "bypass_gateways" rows of a device as "peer_id preferred active",
// sorted, from its "tmstat_query" method.
std::vector<std::string> gatewayRows(const Device& d) {
  std::unique_ptr<JsonNode> node(JsonUtil::parse(d.ask("tmstat_query", R"({"table":"bypass_gateways"})")));
  const JsonHash* result = node ? node->asObject() : nullptr;
  const JsonArray* cols = result != nullptr ? result->getArrayValue("cols") : nullptr;
  const JsonArray* rows = result != nullptr ? result->getArrayValue("rows") : nullptr;
  std::vector<std::string> out;
  if (cols == nullptr || rows == nullptr) return out;
  std::map<std::string, size_t> at;
  for (size_t i = 0; i < cols->size(); ++i) at[(*cols)[i]->getStringValue("name")] = i;
  for (const JsonNode* row : *rows) {
    const JsonArray* cells = row->asArray();
    if (cells == nullptr) continue;
    std::string textHipApplianceBypassE2e;
    for (const char* name : {"peer_id", "preferred", "active"}) {
      const auto it = at.find(name);
      const JsonNode* cell = it != at.end() && it->second < cells->size() ? (*cells)[it->second] : nullptr;
      textHipApplianceBypassE2e += (textHipApplianceBypassE2e.empty() ? "" : " ") +
                                   (cell != nullptr ? cell->getValue() : std::string("?"));
    }
    out.push_back(textHipApplianceBypassE2e);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The "bypass_gw_selected" events the manager received, as
// "dst_peer misc", in the order they came.
std::vector<std::string> gatewayEvents(const TestManager& mgr) {
  std::vector<std::string> out;
  for (const Record& r : mgr.records()) {
    if (!r.fromAgent || r.msg.verb != "publish" || !r.msg.proto || !r.msg.proto->has_velomar_events())
      continue;
    for (const VelomarEvent& e : r.msg.proto->velomar_events().events())
      if (e.subtype() == "bypass_gw_selected") out.push_back(std::to_string(e.dst_peer()) + " " + e.misc());
  }
  return out;
}

std::string textHipApplianceBypassE2e(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  return all;
}

TEST(HipApplianceBypass,
     TrafficToABypassPrefixLeavesThroughTheChosenGatewayAndFailsOverWhenItStopsAnswering) {
  VELOMAR_REQUIRE_ROOT();
  inSite([](Site& site) {
    TestManager& mgr = site.mgr;
    velomar::testmgr::SessionPolicy open;
    open.capabilities = Json{{"public_keys", true}, {"yrd_publish", {{"m2pb", {{"velomar_events", true}}}}}};
    mgr.setSessionPolicy(open);

    // The third device, C (peer 19), on the same hub.
    Device& a = site.a;
    Device& b = site.b;
    const Credential deviceC = velomar::testmgr::TestPki::shared().intermediate().issue("e2e-dev-c");
    Device c("devc", "10.77.0.3", site.dir.path() + "/c/", site.hub, "pc");
    site.hub.ip({"link", "set", "pc", "master", "br0"});
    velomar::test::writeManagedProfile(
        c.profile(), {.deviceId = "e2e-dev-c", .managerUri = site.uri, .identity = &deviceC});
    c.managed = ManagedDevice{.uid = uidOf("e2e-dev-c"), .peerId = 19, .secondPeerId = 17};
    c.managed.secondUid = a.managed.uid;
    c.managed.self = &deviceC;
    c.managed.second = &site.deviceA;
    c.managed.install(mgr);

    // Every device is the appliance; A's host reaches the others' hosts
    // (group 2) and the bypass prefix (group 3), which B and C serve.
    const std::map<Device*, std::string> hosts = site.configureOverlay();
    Json peerC = c.managed.peerAttributes(false);
    peerC["underlay_ips"] = Json::array({Json{{"ip", c.address}, {"priority", 1}}});
    peerC["enabled"] = true;
    mgr.setChannel(c.managed.peer(), peerC);
    mgr.setChannel(ManagedDevice::group(2), {{"m1", {{"peer_id", 17}, {"ip", kHostA + "/32"}}},
                                             {"m2", {{"peer_id", 18}, {"ip", hosts.at(&b) + "/32"}}},
                                             {"m3", {{"peer_id", 19}, {"ip", "10.99.0.3/32"}}}});
    mgr.setChannel(ManagedDevice::group(3),
                   {{"b1", {{"peer_id", 0}, {"ip", "198.51.100.0/24"}, {"name", "outside"}}}});
    mgr.setChannel(a.managed.own("policy"),
                   {{"p1", {{"device_groups", Json::array({1, 2})}, {"overlay", 1}}},
                    {"p2", {{"device_groups", Json::array({1, 3})}, {"overlay", 1}}}});
    mgr.setChannel(c.managed.own("devices"), {{"d1", {{"ip", "10.99.0.3/32"}, {"dg", Json::array({1})}}}});
    for (Device* g : {&b, &c}) {
      Json own = g->managed.ownAttributes();
      own["is_bypass_gateway"] = true;
      own["bypass_peers"] = Json::array({17});
      mgr.setChannel(g->managed.own("attributes"), own);
      mgr.setChannel(g->managed.own("policy"),
                     {{"p1", {{"device_groups", Json::array({3, 2})}, {"overlay", 1}}}});
    }
    mgr.setChannel(
        "system::attributes",
        {{"cert_digest", velomar::testmgr::TestPki::shared().manager().fingerprint()},
         {"version", "9.9.9"},
         {"regions",
          Json::array({Json{{"id", 7}, {"name", "west"}, {"bypass_gateway_ids", Json::array({18, 19})}}})}});

    Destination behindB("dstb", b);
    Destination behindC("dstc", c);
    // A's hosts have the port group's address on their network as their gateway.
    writePlatform(a, kHostGateway, false);
    for (Device* g : {&b, &c}) writePlatform(*g, "", true);
    for (Device* d : {&a, &b, &c}) {
      d->binary = velomar::test::firmwareHipBinary();
      d->start();
    }

    std::optional<PortGroupNames> group;
    std::string answer;
    ASSERT_NO_FATAL_FAILURE(waitForPortGroup(a, group, answer));
    Host hostA("hosta", a, *group, kHostA);
    hostA.ns().ip({"route", "add", "198.51.100.0/24", "via", kHostGateway});
    const auto all = [&] { return "A:\n" + a.out() + "\nB:\n" + b.out() + "\nC:\n" + c.out(); };
    // A knows both gateways before it is told its region.
    ASSERT_TRUE(
        waitFor([&] { return a.peersFound(b.managed.uid) == 1 && a.peersFound(c.managed.uid) == 1; }, kLong))
        << a.out();

    // A ranks its region's gateways by its own HIT; the first is chosen.
    const std::string hitA = IPAddress(site.deviceA.hitText()).toString();
    const bool bFirst = rankKey(site.deviceB.hitText(), hitA) < rankKey(deviceC.hitText(), hitA);
    Device& first = bFirst ? b : c;
    Device& second = bFirst ? c : b;
    const Destination& firstSide = bFirst ? behindB : behindC;
    const Destination& secondSide = bFirst ? behindC : behindB;
    const std::string firstId = std::to_string(first.managed.peerId);
    const std::string secondId = std::to_string(second.managed.peerId);
    Json own = a.managed.ownAttributes();
    own["bypass_mode"] = "bypass_region";
    own["regions"] = Json::array({7});
    mgr.pushUpdate(a.managed.own("attributes"), own);

    int conn = 0;
    ASSERT_TRUE(waitFor(
        [&] {
          conn = connectionOf(mgr, a.managed.uid);
          return receivedOn(mgr, conn, "publish", {"bypass_status", "\"gateway_id\":" + firstId});
        },
        kLong))
        << a.out();
    // Both candidates in the table, the first preferred and active.
    std::vector<std::string> rows{firstId + " 1 1", secondId + " 0 0"};
    std::sort(rows.begin(), rows.end());
    EXPECT_TRUE(waitFor([&] { return gatewayRows(a) == rows; }, kStep))
        << textHipApplianceBypassE2e(gatewayRows(a));

    // A's host reaches the bypass address: through the first gateway only.
    ASSERT_TRUE(waitFor([&] { return hostA.pings(kDestination); }, kLong)) << all();
    EXPECT_GT(firstSide.seen(), 0);
    EXPECT_EQ(secondSide.seen(), 0);

    // The first gateway stops answering: nothing of its underlay passes.
    for (const char* chain : {"INPUT", "OUTPUT"}) {
      const velomar::test::RunResult r =
          first.inNetns({"iptables", "-A", chain, chain[0] == 'I' ? "-i" : "-o", "ul0", "-j", "DROP"});
      ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    }
    EXPECT_TRUE(waitFor([&] { return has(a.out(), "Changing bypass gateway (fail-over)"); }, kFailover))
        << a.out();
    EXPECT_TRUE(waitFor(
        [&] {
          return receivedOn(mgr, connectionOf(mgr, a.managed.uid), "publish",
                            {"bypass_status", "\"gateway_id\":" + secondId});
        },
        kStep));

    std::vector<std::string> after{firstId + " 1 0", secondId + " 0 1"};
    std::sort(after.begin(), after.end());
    EXPECT_TRUE(waitFor([&] { return gatewayRows(a) == after; }, kStep))
        << textHipApplianceBypassE2e(gatewayRows(a));

    // The traffic now leaves through the second gateway.
    const long before = firstSide.seen();
    ASSERT_TRUE(waitFor([&] { return hostA.pings(kDestination); }, kStep)) << all();
    EXPECT_GT(secondSide.seen(), 0);
    EXPECT_EQ(firstSide.seen(), before);

    // The manager hears of both choices, the first from the configuration,
    // the second from the monitor with its reason, when the events are
    // flushed: every 5 minutes, and at once on a new session. Other choices
    // may come between the two: one run saw the second chosen once more,
    // without a reason, before the fail-over's event.
    a.ask("map_control", R"({"command":"reconnect"})");
    const auto bothInOrder = [&] {
      const std::vector<std::string> seen = gatewayEvents(mgr);
      const auto firstAt = std::find(seen.begin(), seen.end(), firstId + " ");
      return firstAt != seen.end() &&
             std::find(firstAt, seen.end(), secondId + " reason=failover") != seen.end();
    };
    EXPECT_TRUE(waitFor(bothInOrder, kLong)) << textHipApplianceBypassE2e(gatewayEvents(mgr));

    expectCleanEnd(mgr, a);
    expectCleanEnd(mgr, second);
  });
}

}  // namespace
