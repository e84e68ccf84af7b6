// The routed group: member or bridge as the local side, the TAP device
// apart, and connections through its port forward and 1:1 NAT. A veth named
// like the TAP device stands for it, with the overlay in a second namespace.
#include "map2/platform/L3PortGroup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "NsGroupTestSupport.h"
#include "support/Subprocess.h"
#include "vantor-common/qvl-basic/linux/LinuxNetCapabilities.h"

using pgtest::build;
using pgtest::cidrs;
using pgtest::contains;
using pgtest::inWorld;
using pgtest::NsWorld;
using pgtest::route;
using pgtest::TraceCapture;
using velomar::test::TestNetns;
using velomar::test::VethPair;

namespace {

// Given as a /128 in the "_lsi" set. It is also the source expected in the IPv6 masquerade rule
// when SNAT is off.
const char* kHitL3PortGroup = "2001:17::11:2233:4455";

// Returns the value as sysctl prints it, without the trailing newline, so that it can be compared
// with plain strings such as "8".
std::string readSysctl(NsWorld& w, const std::string& ns, const std::string& key) {
  std::string v = w.out(ns, {"sysctl", "-n", key});
  while (!v.empty() && v.back() == '\n') v.pop_back();
  return v;
}

TEST(L3PortGroup, OverlayDeviceIsTheOneMemberOrABridge) {
  VELOMAR_REQUIRE_ROOT();
  inWorld([](NsWorld&) {
    auto g = build<L3PortGroup>(PortGroup::L3);
    const std::string bridge = "hipbr" + std::to_string(g->getPortGroupIndex());
    struct Case {
      std::vector<std::string> members;
      bool bridged;
      std::string device;
    };
    // One group goes through all three cases, from bridge to single member and back to bridge.
    // This shows that the device follows the present members and is not fixed when the group is
    // built.
    for (const Case& c :
         {Case{{}, true, bridge}, Case{{"eth1"}, false, "eth1"}, Case{{"eth1", "eth2"}, true, bridge}}) {
      for (const auto& m : g->getInterfaces()) g->delInterface(m);
      for (const auto& m : c.members) g->addInterface(m);
      EXPECT_EQ(g->use_bridge(), c.bridged) << c.members.size();
      EXPECT_EQ(g->overlay_device(), c.device);
      EXPECT_EQ(g->getBridgeInterfaceName(), c.bridged ? bridge : "");
      EXPECT_EQ(g->hasInterface(bridge), c.bridged);
      EXPECT_EQ(g->getStp(), c.members.size() > 1) << "a second member turns spanning tree on";
      // Clears the setting between cases, so that spanning tree in the next one can only come from
      // its own members.
      g->setStp(false);
    }
  });
}

TEST(L3PortGroup, OneMemberSplitsAddressesAndRoutesAndFencesWithIptables) {
  VELOMAR_REQUIRE_ROOT();
  inWorld([](NsWorld& w) {
    TestNetns host("pghost");
    VethPair link(nullptr, "m0", &host, "h0");
    auto g = build<L3PortGroup>(PortGroup::L3);
    const std::string ns = g->getNamespace(), tap = g->getTapInterfaceName();
    g->addInterface("m0");
    g->setIpSet(cidrs({"1.2.3.4/8", std::string(kHitL3PortGroup) + "/128"}), "_lsi");
    // The set's name decides the device: "_lsi" and "tap" addresses go to the TAP device,
    // "overlay" addresses to the member. Routes split the same way, with "overlay" on the member
    // and "remote" on the TAP.
    g->setIpSet(cidrs({"5.0.0.1/24"}), "tap");
    g->setIpSet(cidrs({"10.9.0.1/24"}), "overlay");
    g->setRouteSet({route("10.70.0.0/16", "10.9.0.9")}, "overlay");
    g->setRouteSet({route("10.80.0.0/16")}, "remote");
    g->setHaMode(PortGroup::HA_STANDBY);
    TraceCapture log;
    g->configure();
    EXPECT_TRUE(log.has("L3PortGroup::inNsConfigure tap interface not yet available, skipping"));
    EXPECT_FALSE(log.has("L3PortGroup::inNsConfigure adding bridge"));
    EXPECT_FALSE(w.hasLink(ns, "hipbr" + std::to_string(g->getPortGroupIndex())));
    // With arp_ignore at 8 Linux answers ARP for none of its local addresses. The bridged group
    // further down expects 1 instead, which answers only for addresses of the receiving interface,
    // and is fenced by ebtables.
    EXPECT_EQ(readSysctl(w, ns, "net.ipv4.conf.m0.arp_ignore"), "8") << "a standby member answers no ARP";
    const std::string addrs = w.out(ns, {"ip", "addr", "show", "dev", "m0"});
    EXPECT_TRUE(contains(addrs, "10.9.0.1/24"));
    EXPECT_FALSE(contains(addrs, "1.2.3.4")) << "LSI and tap addresses belong to the TAP device";
    EXPECT_FALSE(contains(addrs, "5.0.0.1"));
    std::string routes = w.out(ns, {"ip", "route", "show"});
    EXPECT_TRUE(contains(routes, "10.70.0.0/16 via 10.9.0.9 dev m0")) << routes;
    EXPECT_FALSE(contains(routes, "10.80.0.0/16")) << "TAP routes wait for the TAP device";
    const std::string v4 = w.out(ns, {"iptables-save"});
    // With no bridge there are no bridge ports to filter, so fencing hangs on the member in
    // iptables: what comes in through INPUT and what is forwarded out of m0.
    for (const char* line :
         {"-A INPUT -i m0 -j ha_fencing", "-A FORWARD -o m0 -j ha_fencing", "-A ha_fencing -j DROP",
          "-A POSTROUTING -o m0 -m comment --comment \"Source NAT Chain\" -j source_nat"})
      EXPECT_TRUE(contains(v4, line)) << line << "\n" << v4;
    EXPECT_TRUE(contains(w.out(ns, {"ip6tables-save"}), "-A ha_fencing -j DROP"));
    EXPECT_FALSE(contains(w.out(ns, {"ebtables-save"}), "-A ")) << "no bridge, no ebtables file";

    // The data plane's device appears: its addresses and routes follow.
    pgtest::provisioning().onboarded = true;
    velomar::test::run({"ip", "link", "add", tap, "type", "veth", "peer", "name", "t0peer"});
    velomar::test::run({"ip", "link", "set", tap, "netns", ns});
    w.out(ns, {"ip", "link", "set", tap, "up"});
    g->configure();
    const std::string tapAddrs = w.out(ns, {"ip", "addr", "show", "dev", tap});
    EXPECT_TRUE(contains(tapAddrs, "1.2.3.4/8") && contains(tapAddrs, "5.0.0.1/24")) << tapAddrs;
    routes = w.out(ns, {"ip", "route", "show"});
    EXPECT_TRUE(contains(routes, "10.80.0.0/16 dev " + tap)) << routes;
    EXPECT_TRUE(g->getTapMac().isValid());
    EXPECT_TRUE(g->getOverlayMac().isValid());

    g->teardown();
    // A veth left in a namespace is destroyed along with it. Finding m0 here shows that teardown()
    // moved it out.
    EXPECT_TRUE(w.hereHasLink("m0")) << "the member goes back whole";
    velomar::test::run({"ip", "link", "del", "t0peer"});
  });
}

TEST(L3PortGroup, SeveralMembersShareABridgeFencedByEbtables) {
  VELOMAR_REQUIRE_ROOT();
  inWorld([](NsWorld& w) {
    TestNetns host("pghost");
    VethPair a(nullptr, "m0", &host, "h0");
    VethPair b(nullptr, "m1", &host, "h1");
    auto g = build<L3PortGroup>(PortGroup::L3);
    // Asked before any member is added. With no members the device is already the bridge, and with
    // two it still is, so the name stays valid throughout; with exactly one member it would be
    // that member's name.
    const std::string ns = g->getNamespace(), br = g->overlay_device();
    g->addInterface("m0");
    g->addInterface("m1");
    g->setIpSet(cidrs({"10.9.0.1/24"}), "overlay");
    g->setHaMode(PortGroup::HA_STANDBY);
    TraceCapture log;
    g->configure();
    EXPECT_TRUE(log.has("L3PortGroup::inNsConfigure adding bridge"));
    EXPECT_TRUE(contains(w.out(ns, {"ip", "link", "show", "dev", "m1"}), "master " + br));
    EXPECT_EQ(readSysctl(w, ns, "net.ipv4.conf." + br + ".arp_ignore"), "1");
    const std::string eb = w.out(ns, {"ebtables-save"});
    // The match is on ports other than the TAP, so one rule covers both m0 and m1.
    EXPECT_TRUE(contains(eb, "-A FORWARD -o ! " + g->getTapInterfaceName() + " -j ha_fencing")) << eb;
    EXPECT_TRUE(contains(eb, "-A ha_fencing -j DROP"));
    EXPECT_FALSE(contains(w.out(ns, {"iptables-save"}), "-j ha_fencing"))
        << "the bridge is fenced by ebtables";

    g->teardown();
    EXPECT_TRUE(w.hereHasLink("m0") && w.hereHasLink("m1"));
    EXPECT_FALSE(w.hasLink(ns, br));
  });
}

TEST(L3PortGroup, PortForwardAndOneToOneNatCarryConnections) {
  VELOMAR_REQUIRE_ROOT();
  inWorld([](NsWorld& w) {
    TestNetns host("pghost");   // behind the member
    TestNetns remote("pgovl");  // the overlay, behind the TAP device
    VethPair link(nullptr, "m0", &host, "h0");
    host.ip({"addr", "add", "10.9.0.2/24", "dev", "h0"});
    host.ip({"route", "add", "default", "via", "10.9.0.1"});

    pgtest::provisioning().onboarded = true;
    auto g = build<L3PortGroup>(PortGroup::L3);
    const std::string ns = g->getNamespace(), tap = g->getTapInterfaceName();
    g->addInterface("m0");
    g->setIpSet(cidrs({"1.2.3.4/8", std::string(kHitL3PortGroup) + "/128"}), "_lsi");
    g->setIpSet(cidrs({"5.0.0.1/24"}), "tap");
    g->setIpSet(cidrs({"10.9.0.1/24"}), "overlay");
    g->setLocalDeviceFeaturesSet({DeviceMappingInfo(9, IPCidr(std::string("10.50.0.0/24")),
                                                    IPCidr(std::string("10.9.0.0/24")), "dev", false)},
                                 "device");
    g->setPortForwards({{PortForwardSource(IPAddress(std::string("0.0.0.0")), "tcp", 8080),
                         SockAddr(IPAddress(std::string("5.0.0.2")), 80)}});
    g->configure();
    velomar::test::run(
        {"ip", "link", "add", tap, "type", "veth", "peer", "name", "r0", "netns", remote.name()});
    velomar::test::run({"ip", "link", "set", tap, "netns", ns});
    remote.ip({"addr", "add", "5.0.0.2/24", "dev", "r0"});
    remote.ip({"link", "set", "r0", "up"});
    remote.ip({"route", "add", "10.50.0.0/24", "via", "5.0.0.1"});
    g->configure();
    w.out(ns, {"ip", "link", "set", tap, "up"});

    // The overlay reaches the host under its public address.
    int hostListener = pgtest::listenIn(host.name(), 80);
    ASSERT_GE(hostListener, 0);
    std::string seen;
    EXPECT_TRUE(pgtest::connectFrom(remote.name(), "10.50.0.2", 80, hostListener, seen));
    EXPECT_EQ(seen, "5.0.0.2");
    close(hostListener);

    // The host's connection to the group's port reaches the overlay, its
    // source mapped to the public prefix.
    int remoteListener = pgtest::listenIn(remote.name(), 80);
    ASSERT_GE(remoteListener, 0);
    EXPECT_TRUE(pgtest::connectFrom(host.name(), "10.9.0.1", 8080, remoteListener, seen));
    EXPECT_EQ(seen, "10.50.0.2");
    close(remoteListener);
  });
}

// Without SNAT the source NAT chain masquerades the remote LSIs of the
// group's own /8 that are not its own, and its HIT.
TEST(L3PortGroup, SnatSourcesComeFromTheRemoteLsiRoutes) {
  VELOMAR_REQUIRE_ROOT();
  inWorld([](NsWorld& w) {
    TestNetns host("pghost");
    VethPair link(nullptr, "m0", &host, "h0");
    auto g = build<L3PortGroup>(PortGroup::L3);
    g->addInterface("m0");
    g->setIpSet(cidrs({"1.2.3.4/8", std::string(kHitL3PortGroup) + "/128"}), "_lsi");
    g->setIpSet(cidrs({"10.9.0.1/24"}), "overlay");
    g->setRouteSet(
        {route("1.5.6.7/32"), Route("1.5.6.8/32", "", "1.2.3.4"), route("2.0.0.1/32"), route("1.6.0.0/16")},
        "remote");
    g->configure();
    const std::string v4 = w.out(g->getNamespace(), {"iptables-save", "-t", "nat"});
    EXPECT_TRUE(contains(v4, "-A source_nat -s 1.5.6.7/32 -j MASQUERADE")) << v4;
    // The first and the last match are at the same position, so the word occurs once.
    EXPECT_EQ(v4.find("MASQUERADE"), v4.rfind("MASQUERADE")) << "one MASQUERADE line";
    if (detect_linux_net_capabilities().ipv6_nat_masqurade) {
      EXPECT_TRUE(contains(w.out(g->getNamespace(), {"ip6tables-save", "-t", "nat"}),
                           "-A source_nat -s " + std::string(kHitL3PortGroup) + "/128 -j MASQUERADE"));
    }

    // With SNAT on, the rule has no source match and masquerades whatever reaches the chain.
    g->setSNAT(true);
    g->configure();
    EXPECT_TRUE(
        contains(w.out(g->getNamespace(), {"iptables-save", "-t", "nat"}), "-A source_nat -j MASQUERADE"));
  });
}

TEST(L3PortGroup, SerializeJson) {
  VELOMAR_REQUIRE_ROOT();
  inWorld([](NsWorld&) {
    auto g = build<L3PortGroup>(PortGroup::L3);
    g->addInterface("eth1");
    // Spanning tree is asked for, yet neither "stp" nor the bridge's name and MAC are in the text:
    // with one member the group has no bridge to describe.
    g->setStp(true);
    std::ostringstream out;
    g->serializeJson(4, out);
    const std::string idx = std::to_string(g->getPortGroupIndex());
    EXPECT_EQ(out.str(), "{\"ovl_id\":4,\"index\":" + idx + ",\"ovl_ns\":\"ovl" + idx +
                             "\",\"tap_device\":\"hip" + idx +
                             "\",\"l3_only\":true,\"device_ifs\":[\"eth1\"]}");
    g->setSNAT(true);
    std::ostringstream snat;
    g->serializeJson(4, snat);
    EXPECT_TRUE(contains(snat.str(), "\"l3_only\":true,\"snat\":true,"));
  });
}

}  // namespace
