// The bridged group in namespaces the test makes: bridge, addresses,
// neighbours, rule files read back from the kernel, and real traffic.
#include "map2/platform/HybridPortGroup.h"

#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <net/if.h>
#include <netinet/if_ether.h>
#include <netpacket/packet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "NsGroupTestSupport.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/json/JsonNode.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/linux/LinuxNetCapabilities.h"

using pgtest::build;
using pgtest::cidrs;
using pgtest::contains;
using pgtest::inWorld;
using pgtest::NsWorld;
using pgtest::TraceCapture;
using velomar::test::TestNetns;
using velomar::test::VethPair;

namespace {

// The LSI neighbour tests below expect 4a:06:6a:33:44:55; its last three bytes are the last three
// of this address (...33:4455), so a change here must be carried into those MACs.
const char* kHitHybridPortGroup = "2001:17::11:2233:4455";

// A null `mac` leaves the lockdown fields as the constructor set them. Any other string turns
// `mac_lockdown` on, even 00:00:00:00:00:00, which lets a test pass a lockdown request that has no
// usable address.
DeviceMappingInfo mapping(int64_t id, const char* pub, const char* priv, bool bcast,
                          const char* mac = nullptr) {
  DeviceMappingInfo m(id, IPCidr(std::string(pub)), IPCidr(std::string(priv)), "dev", bcast);
  if (mac) {
    m.mac_lockdown = true;
    m.mac = MACAddress(std::string(mac));
  }
  return m;
}

// Reads the whole file into a string. A file that cannot be opened gives an empty string and no
// error, so callers compare with text that is not empty.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(HybridPortGroup, StpFollowsTheNumberOfMembers) {
  VELOMAR_REQUIRE_ROOT();
  inWorld([](NsWorld&) {
    // configure() is not called in this test, so the answers come from what the group has stored
    // and not from a kernel bridge.
    auto g = build<HybridPortGroup>(PortGroup::HYBRID);
    g->addInterface("a0");
    g->setStp(true);
    EXPECT_FALSE(g->getStp()) << "one member never runs spanning tree";
    g->addInterface("b0");
    // The second addInterface() is enough to make this true; setStp(true) is not called again
    // after it.
    EXPECT_TRUE(g->getStp());
    g->setStp(false);
    EXPECT_FALSE(g->getStp());
    // The group counts its own bridge and TAP names as interfaces of its own, though neither was
    // passed to addInterface().
    EXPECT_TRUE(g->hasInterface(g->getBridgeInterfaceName()));
    EXPECT_TRUE(g->hasInterface(g->getTapInterfaceName()));
    EXPECT_EQ(g->getBridgeInterfaceName(), "hipbr" + std::to_string(g->getPortGroupIndex()));
  });
}

TEST(HybridPortGroup, ConfigureBuildsTheBridgeAndAppliesEveryRuleFile) {
  VELOMAR_REQUIRE_ROOT();
  inWorld([](NsWorld& w) {
    TestNetns host("pghost");
    VethPair link(nullptr, "m0", &host, "h0");
    // Read while m0 is still in the test's namespace. configure() moves the link into the group's
    // namespace, where a lookup from here would no longer find it.
    const MACAddress memberMac = [] {
      Netlink nl;
      Netlink::LinkInfo info;
      nl.getLinkInfo("m0", info);
      return info.mac;
    }();
    auto g = build<HybridPortGroup>(PortGroup::HYBRID);
    const std::string ns = g->getNamespace(), br = g->getBridgeInterfaceName();
    g->addInterface("m0");
    // The second argument names the set. Both sets end up on the bridge, but getPrimaryInterface()
    // reports the "overlay" addresses, as the end of this test checks.
    g->setIpSet(cidrs({"1.2.3.4/8", std::string(kHitHybridPortGroup) + "/128"}), "_lsi");
    g->setIpSet(cidrs({"10.9.0.1/24", "fd00:9::1/64"}), "overlay");
    // Each mapping covers one case: 5 translates a whole /24 and carries broadcast, 7 has equal
    // public and private addresses with a real MAC to lock, and 8 asks for lockdown with an
    // all-zero MAC.
    g->setLocalDeviceFeaturesSet({mapping(5, "10.50.0.0/24", "10.9.0.0/24", true),
                                  mapping(7, "10.9.0.7/32", "10.9.0.7/32", false, "02:00:00:00:00:07"),
                                  mapping(8, "10.9.0.8/32", "10.9.0.8/32", false, "00:00:00:00:00:00")},
                                 "device");
    g->setPortForwards({{PortForwardSource(IPAddress(std::string("0.0.0.0")), "tcp", 8080),
                         SockAddr(IPAddress(std::string("10.9.0.2")), 80)},
                        {PortForwardSource(IPAddress(std::string("fd00:9::1")), "tcp", 8443),
                         SockAddr(IPAddress(std::string("fd00:9::2")), 443)}});
    // Family 0 puts the rule in both the IPv4 and the IPv6 file; the next test passes AF_INET to
    // reach the IPv4 file alone.
    g->setIptablesRuleSet({"-p tcp --dport 5000 -j ACCEPT"}, "svc", 0);
    g->setSNAT(true);
    TraceCapture log;
    // There is no namespace to change yet, so this call logs that and keeps the mode. The
    // ha_fencing DROP rules found after configure() come from the stored value.
    g->setHaMode(PortGroup::HA_STANDBY);
    EXPECT_TRUE(log.has("setHaMode() namespace file doesn't exist"));
    g->configure();
    EXPECT_FALSE(log.has("HybridPortGroup::configureIPtablesRules failed")) << log.line("HybridPortGroup::");
    EXPECT_FALSE(log.has("HybridPortGroup::configureBridgeRules failed"));

    // Bridge, its addresses, sticky MAC taken from the member, neighbours, routes.
    const std::string addrs = w.out(ns, {"ip", "addr", "show", "dev", br});
    EXPECT_TRUE(contains(addrs, "1.2.3.4/8") && contains(addrs, "10.9.0.1/24") &&
                contains(addrs, "fd00:9::1/64"));
    EXPECT_TRUE(contains(w.out(ns, {"ip", "link", "show", "dev", "m0"}), "master " + br));
    EXPECT_EQ(g->getBridgeMac(), memberMac);
    EXPECT_TRUE(
        log.has("HybridPortGroup::inNsConfigure stolen MAC from attached interface, making it sticky"));
    const std::string neigh = w.out(ns, {"ip", "neigh", "show", "dev", br});
    EXPECT_TRUE(contains(neigh, "10.50.0.255 lladdr ff:ff:ff:ff:ff:ff PERMANENT")) << neigh;
    EXPECT_TRUE(contains(neigh, "10.9.0.7 lladdr 02:00:00:00:00:07 PERMANENT")) << neigh;
    EXPECT_FALSE(contains(neigh, "127.1.1.1")) << "no TAP yet: no LSI neighbour";
    EXPECT_TRUE(contains(w.out(ns, {"ip", "route", "show"}), "10.50.0.0/24 dev " + br));

    const std::string v4 = w.out(ns, {"iptables-save"});
    // The expected text is in the form iptables-save prints, not the form the rules were given in.
    // "-p tcp --dport 5000" comes back as "-p tcp -m tcp --dport 5000", and a single address gains
    // its /32.
    for (const std::string& line : {
             std::string("-A ha_fencing -j DROP"),
             "-A INPUT -i " + br + " -m physdev ! --physdev-in " + g->getTapInterfaceName() +
                 " -j mac_lockdown",
             std::string("-A mac_lockdown -s 10.9.0.7/32 -m mac ! --mac-source 02:00:00:00:00:07 -j DROP"),
             std::string("-A overlay_snat -s 10.9.0.0/24 -j NETMAP --to 10.50.0.0/24"),
             std::string("-A overlay_dnat -d 10.50.0.0/24 -j NETMAP --to 10.9.0.0/24"),
             std::string("-A bcast_dnat -d 10.9.0.255/32 -j NETMAP --to 10.50.0.255"),
             std::string("-A port_forwards -p tcp -m tcp --dport 8080 -j DNAT --to-destination 10.9.0.2:80"),
             "-A PREROUTING -d 10.9.0.1/32 -i " + br + " -m physdev ! --physdev-in " +
                 g->getTapInterfaceName() + " -m comment --comment \"Port forward Chain\" -j port_forwards",
             std::string("-A source_nat -j MASQUERADE"),
             std::string("-A overlay_services -p tcp -m tcp --dport 5000 -j ACCEPT"),
         })
      EXPECT_TRUE(contains(v4, line)) << line << "\n" << v4;
    // Compared with the detected capability and not with true, so the test holds on kernels with
    // and without transparent sockets: the DIVERT rule must be there exactly when the kernel
    // supports it.
    EXPECT_EQ(contains(v4, "-A PREROUTING -p tcp -m socket --transparent -j DIVERT"),
              detect_linux_net_capabilities().ipv4_transparent);
    EXPECT_FALSE(contains(v4, "10.9.0.8")) << "an all-zero MAC locks nothing down";
    EXPECT_FALSE(contains(v4, "-A overlay_snat -s 10.9.0.7")) << "equal addresses need no NETMAP";

    const std::string v6 = w.out(ns, {"ip6tables-save"});
    EXPECT_TRUE(contains(v6, "-A overlay_inbound -j ACCEPT")) << v6;
    EXPECT_TRUE(contains(v6, "-A overlay_services -p tcp -m tcp --dport 5000 -j ACCEPT"));
    // IPv6 port forwards and source NAT depend on the kernel's IPv6 masquerading. Where that is
    // lacking, the group must not open the nat table at all.
    if (detect_linux_net_capabilities().ipv6_nat_masqurade) {
      EXPECT_TRUE(contains(v6,
                           "-A port_forwards -d fd00:9::1/128 -p tcp -m tcp --dport 8443 -j DNAT "
                           "--to-destination [fd00:9::2]:443"))
          << v6;
      EXPECT_TRUE(contains(v6, "-A source_nat -j MASQUERADE"));
    } else {
      EXPECT_FALSE(contains(v6, "*nat"));
    }

    const std::string eb = w.out(ns, {"ebtables-save"});
    EXPECT_TRUE(contains(eb, "-A ha_fencing -j DROP")) << eb;
    EXPECT_TRUE(contains(eb, "--arp-ip-src 10.9.0.7 --arp-mac-src ! 02:00:00:00:00:07")) << eb;
    EXPECT_TRUE(contains(eb, "-A lsi_arp_filter -p ARP --arp-op Request --arp-ip-dst 1.0.0.0/8 -j DROP"))
        << eb;
    EXPECT_TRUE(contains(eb, "--ip-dst 10.50.0.255 -j ACCEPT")) << "broadcast of a broadcast-flagged mapping";
    EXPECT_TRUE(contains(eb, "--pkttype-type broadcast -j DROP"));

    // Out of standby: the fencing DROP goes from all three tables.
    g->setHaMode(PortGroup::HA_ACTIVE);
    EXPECT_FALSE(contains(w.out(ns, {"iptables-save"}), "-A ha_fencing -j DROP"));
    EXPECT_FALSE(contains(w.out(ns, {"ebtables-save"}), "-A ha_fencing -j DROP"));

    const InterfaceInfo primary = g->getPrimaryInterface();
    EXPECT_EQ(primary.ifname, br);
    EXPECT_EQ(primary.hwaddr, memberMac);
    EXPECT_EQ(primary.addr4.toString(), "10.9.0.1/24");
    EXPECT_EQ(primary.addr6.toString(), "fd00:9::1/64");
  });
}

TEST(HybridPortGroup, AFailedRestoreIsLoggedAndTheOtherFamilyStillApplied) {
  VELOMAR_REQUIRE_ROOT();
  inWorld([](NsWorld& w) {
    auto g = build<HybridPortGroup>(PortGroup::HYBRID);
    // The protocol name is one iptables-restore cannot resolve, so the IPv4 load fails. AF_INET
    // keeps the line out of the IPv6 file, which has to load.
    g->setIptablesRuleSet({"-p no-such-protocol -j ACCEPT"}, "bad", AF_INET);
    TraceCapture log;
    g->configure();
    const std::string warn = log.line("HybridPortGroup::configureIPtablesRules failed");
    EXPECT_TRUE(contains(warn, "cmd=iptables-restore")) << warn;
    // A count of one shows that only one of the two families failed.
    EXPECT_EQ(log.count("HybridPortGroup::configureIPtablesRules failed"), 1);
    // The chain's declaration in the kernel's IPv6 table proves that the second file was loaded
    // after the first had failed.
    EXPECT_TRUE(contains(w.out(g->getNamespace(), {"ip6tables-save"}), ":overlay_services"));
  });
}

// The overlay firewall file is read as rules of one chain; anything that
// would open another table or chain, or end the table, is skipped.
TEST(HybridPortGroup, OverlayFirewallLinesAreRulesOfTheInboundChainOnly) {
  VELOMAR_REQUIRE_ROOT();
  pgtest::isolated([] {
    // /etc has to be writable before the rule file is created, and the file has to exist before
    // configure() reads it. That is why this test uses isolated() and makes its own NsWorld
    // afterwards.
    velomar::test::writableOverlay("/etc");
    NsWorld w;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the group reads the file. The last line, with overlay_inboundx, makes sure the chain name is
    // compared whole and not as a prefix.
    std::ofstream("/etc/firewall.overlay") << "# site rules\n"
                                              "iptables -A overlay_inbound -s 10.9.0.2 -j ACCEPT\n"
                                              "iptables -I overlay_inbound -s 10.9.0.3 -j ACCEPT\n"
                                              "iptables COMMIT\n"
                                              "iptables *nat\n"
                                              "iptables :INPUT ACCEPT [0:0]\n"
                                              "iptables -A INPUT -j ACCEPT\n"
                                              "iptables -A overlay_inboundx -j ACCEPT\n";
    auto g = build<HybridPortGroup>(PortGroup::HYBRID);
    TraceCapture log;
    g->configure();
    // The skipped lines are COMMIT, *nat, :INPUT, -A INPUT and -A overlay_inboundx: five lines in
    // two files make 10. The "# site rules" line is not counted as skipped, or there would be 12.
    EXPECT_EQ(log.count("NamespacePortGroup skipping line of /etc/firewall.overlay"), 10)
        << "five bad lines, once per family's file";
    EXPECT_FALSE(log.has("HybridPortGroup::configureIPtablesRules failed"));
    const std::string v4 = w.out(g->getNamespace(), {"iptables-save"});
    EXPECT_TRUE(contains(v4, "-A overlay_inbound -s 10.9.0.2/32 -j ACCEPT")) << v4;
    // This rule was written with -I. iptables-save lists rules as -A however they were inserted.
    EXPECT_TRUE(contains(v4, "-A overlay_inbound -s 10.9.0.3/32 -j ACCEPT"));
    EXPECT_TRUE(contains(v4, "-A overlay_inbound -j DROP"));
    EXPECT_TRUE(contains(v4, "-A INPUT -i " + g->getBridgeInterfaceName() + " -j overlay_inbound"));
    EXPECT_FALSE(contains(v4, "-A INPUT -j ACCEPT"));
    // If the ":INPUT ACCEPT [0:0]" line had been let through, it would have changed this policy.
    EXPECT_TRUE(contains(v4, ":INPUT DROP"));
    EXPECT_TRUE(contains(v4, "-j overlay_snat")) << "the NAT table after the filter table is whole";
  });
}

// With DEBUG the last texts stay in the run folder, made new each time: a
// link planted under that name is replaced, not followed.
TEST(HybridPortGroup, DebugCopiesAreMadeNewWithoutFollowingLinks) {
  VELOMAR_REQUIRE_ROOT();
  inWorld([](NsWorld&) {
    auto g = build<HybridPortGroup>(PortGroup::HYBRID);
    const std::string ns = g->getNamespace();
    const std::string copy = DeviceUtils::getRunPath(("iptables-" + ns + ".rules").c_str());
    const std::string victim = DeviceUtils::getRunPath("victim");
    std::ofstream(victim) << "keep\n";
    // symlink() fails when the name already exists, so a copy left by an earlier run has to go
    // first.
    unlink(copy.c_str());
    ASSERT_EQ(symlink(victim.c_str(), copy.c_str()), 0) << copy;
    {
      // The capture lives only for this configure() and nothing is read from it. The second run
      // further down has no capture and sets the log level itself.
      TraceCapture log;
      g->configure();
    }
    // Had the copy been written through the link, the rules would have replaced this text.
    EXPECT_EQ(slurp(victim), "keep\n");
    struct stat st {};
    // lstat() looks at the name itself. stat() would follow a link that was still there and report
    // the regular file behind it, and the next check would pass wrongly.
    ASSERT_EQ(lstat(copy.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // rfind() with position 0 can match only at the start, so this tests that the copy begins with
    // the filter table.
    EXPECT_EQ(slurp(copy).rfind("*filter\n", 0), 0u);
    EXPECT_TRUE(
        contains(slurp(DeviceUtils::getRunPath(("ebtables-" + ns + ".rules").c_str())), ":lsi_arp_filter"));
    EXPECT_TRUE(contains(slurp(DeviceUtils::getRunPath(("ip6tables-" + ns + ".rules").c_str())), "icmpv6"));

    // Without DEBUG nothing is written. The level is set outright: the
    // default level is process-wide and not this test's to rely on.
    auto source = BasicLog::make_logsource_instance("map2");
    source->set_log_level(QVL_LOGLEVEL_INFO);
    // The first run left its copy here. It is removed so that a file found after the second
    // configure() could only come from that run.
    unlink(copy.c_str());
    g->configure();
    source->set_log_level(QVL_LOGLEVEL_DEFAULT);
    EXPECT_NE(access(copy.c_str(), F_OK), 0);
  });
}

TEST(HybridPortGroup, SerializeJsonIsValidJsonWhateverTheNames) {
  VELOMAR_REQUIRE_ROOT();
  inWorld([](NsWorld&) {
    auto g = build<HybridPortGroup>(PortGroup::HYBRID);
    // With no members and no configure(), the bridge MAC prints as zeros, "stp" is false and the
    // list is empty. There is no "snat" key either; it appears in the second text, once SNAT is
    // on.
    std::ostringstream plain;
    g->serializeJson(3, plain);
    const std::string idx = std::to_string(g->getPortGroupIndex());
    EXPECT_EQ(plain.str(), "{\"ovl_id\":3,\"index\":" + idx + ",\"ovl_ns\":\"ovl" + idx +
                               "\",\"bridge_device\":\"hipbr" + idx +
                               "\",\"bridge_device_mac\":\"00:00:00:00:00:00\",\"tap_device\":\"hip" + idx +
                               "\",\"stp\":false,\"device_ifs\":[]}");
    // Quotes and backslashes are allowed in interface names.
    g->addInterface("a\"b");
    g->addInterface("c\\d");
    g->setSNAT(true);
    std::ostringstream out;
    g->serializeJson(3, out);
    // Parsing shows the text is well-formed; the comparison after it pins the escapes. The name
    // a"b must be written as a\"b and c\d as c\\d. "stp" is true there because the group now has
    // two members.
    std::unique_ptr<JsonNode> parsed(JsonUtil::parse(out.str()));
    ASSERT_NE(parsed, nullptr) << out.str();
    EXPECT_TRUE(contains(out.str(), "\"stp\":true,\"snat\":true,\"device_ifs\":[\"a\\\"b\",\"c\\\\d\"]}"))
        << out.str();
  });
}

// A host behind the member reaches the bridge's address through the rules.
TEST(HybridPortGroup, AHostBehindAMemberReachesTheBridge) {
  VELOMAR_REQUIRE_ROOT();
  inWorld([](NsWorld&) {
    TestNetns host("pghost");
    VethPair link(nullptr, "m0", &host, "h0");
    host.ip({"addr", "add", "10.9.0.2/24", "dev", "h0"});
    auto g = build<HybridPortGroup>(PortGroup::HYBRID);
    g->addInterface("m0");
    g->setIpSet(cidrs({"10.9.0.1/24"}), "overlay");
    g->configure();
    auto ping = host.exec({"ping", "-c", "1", "-W", "20", "10.9.0.1"});
    EXPECT_TRUE(ping.ok()) << ping.out << ping.err;
    // A TCP port not opened by the rules stays shut.
    auto tcp = host.exec({"timeout", "3", "bash", "-c", "exec 3<>/dev/tcp/10.9.0.1/5000"});
    // A dropped SYN gets no answer and the connect would go on retrying, so `timeout` ends it
    // after 3 seconds. Being cut off and being refused both give a failing exit status.
    EXPECT_FALSE(tcp.ok());
  });
}

TEST(HybridPortGroup, TheTapDeviceBringsTheLsiNeighbourAndRoutesAreSummarizedOnTheBridge) {
  VELOMAR_REQUIRE_ROOT();
  inWorld([](NsWorld& w) {
    // Set before the first configure(), which still adds no LSI neighbour. The TAP device has to
    // exist as well, and only the second configure() finds it.
    pgtest::provisioning().onboarded = true;
    auto g = build<HybridPortGroup>(PortGroup::HYBRID);
    const std::string ns = g->getNamespace(), br = g->getBridgeInterfaceName(),
                      tap = g->getTapInterfaceName();
    g->setIpSet(cidrs({"1.2.3.4/8", std::string(kHitHybridPortGroup) + "/128"}), "_lsi");
    g->setIpSet(cidrs({"10.9.0.1/24"}), "overlay");
    g->setRouteSet(
        {pgtest::route("10.20.0.0/16"), pgtest::route("10.20.1.0/24"), pgtest::route("10.21.0.0/16")},
        "remote");
    g->setRouteSet({pgtest::route("10.70.0.0/16", "10.9.0.9")}, "overlay");
    g->configure();
    EXPECT_FALSE(contains(w.out(ns, {"ip", "neigh", "show", "dev", br}), "127.1.1.1"));

    // A veth with the TAP's name stands in for the device. Its peer stays in the test's namespace,
    // and deleting the peer at the end removes both ends.
    velomar::test::run({"ip", "link", "add", tap, "type", "veth", "peer", "name", "t0peer"});
    velomar::test::run({"ip", "link", "set", tap, "netns", ns});
    g->configure();
    const std::string neigh = w.out(ns, {"ip", "neigh", "show", "dev", br});
    EXPECT_TRUE(contains(neigh, "127.1.1.1 lladdr 4a:06:6a:33:44:55 PERMANENT")) << neigh;
    const std::string routes = w.out(ns, {"ip", "route", "show"});
    EXPECT_TRUE(contains(routes, "10.20.0.0/15 dev " + br)) << "two halves combined: " << routes;
    EXPECT_FALSE(contains(routes, "10.20.1.0/24")) << "inside its covering route";
    EXPECT_FALSE(contains(routes, "10.21.0.0/16"));
    EXPECT_TRUE(contains(routes, "10.70.0.0/16 via 10.9.0.9 dev " + br));
    velomar::test::run({"ip", "link", "del", "t0peer"});
  });
}

// The daemon joins its TAP device to the bridge once. When the bridge is
// made again (the namespace replaced under the group, or the group rebuilt),
// the TAP is a port of the new one, with the LSI neighbour's forwarding
// entry, and the bridge keeps the MAC the daemon read.
TEST(HybridPortGroup, ARebuiltBridgeTakesTheTapDeviceBack) {
  VELOMAR_REQUIRE_ROOT();
  inWorld([](NsWorld& w) {
    pgtest::provisioning().onboarded = true;
    TestNetns host("pghost");
    VethPair link(nullptr, "m0", &host, "h0");
    auto g = build<HybridPortGroup>(PortGroup::HYBRID);
    const std::string ns = g->getNamespace(), br = g->getBridgeInterfaceName(),
                      tap = g->getTapInterfaceName();
    g->addInterface("m0");
    g->setIpSet(cidrs({"1.2.3.4/8", std::string(kHitHybridPortGroup) + "/128"}), "_lsi");
    g->configure();
    velomar::test::run({"ip", "link", "add", tap, "type", "veth", "peer", "name", "t0peer"});
    velomar::test::run({"ip", "link", "set", tap, "netns", ns});
    // This plays the daemon's single join. The test does not set the master again, so the later
    // check on the TAP passes only if configure() puts it back.
    ASSERT_TRUE(w.exec(ns, {"ip", "link", "set", tap, "master", br, "up"}).ok());
    const MACAddress daemonsMac = g->getBridgeMac();

    // Deleting a bridge leaves its ports in place without a master, and the group is not told. The
    // next configure() has to notice by itself.
    ASSERT_TRUE(w.exec(ns, {"ip", "link", "del", br}).ok());
    g->configure();
    EXPECT_TRUE(contains(w.out(ns, {"ip", "link", "show", "dev", tap}), "master " + br));
    EXPECT_TRUE(contains(w.out(ns, {"ip", "link", "show", "dev", "m0"}), "master " + br));
    // A bridge without a fixed address takes one from its ports, so a new one could come up with
    // another MAC. The daemon goes on using the value it read, hence the comparison with the one
    // saved before the delete.
    EXPECT_EQ(g->getBridgeMac(), daemonsMac);
    const std::string fdb = w.out(ns, {"bridge", "fdb", "show", "dev", tap});
    EXPECT_TRUE(contains(fdb, "4a:06:6a:33:44:55")) << fdb;
    const std::string neigh = w.out(ns, {"ip", "neigh", "show", "dev", br});
    EXPECT_TRUE(contains(neigh, "127.1.1.1 lladdr 4a:06:6a:33:44:55 PERMANENT")) << neigh;
    velomar::test::run({"ip", "link", "del", "t0peer"});
  });
}

// An ARP request from `sender` for itself, seen on a packet socket within 20 s.
// The kernel reports a moved veth's carrier a moment later; until then the
// bridge port is disabled and drops what the bridge sends.
bool waitForCarrier(const NsWorld& w, const std::string& ns, const std::string& ifname) {
  for (int i = 0; i < 200; ++i) {
    if (w.exec(ns, {"cat", "/sys/class/net/" + ifname + "/carrier"}).out.rfind("1", 0) == 0) return true;
    usleep(50 * 1000);
  }
  return false;
}

// Reads at most 50 packets, so a stream of other ARP traffic cannot keep it going for ever. The
// caller must set a receive timeout on `fd`; it applies to each recv(), and when it expires recv()
// returns a negative value and the answer is false.
bool sawGratuitousArp(int fd, const std::string& sender) {
  in_addr want{};
  // inet_pton() leaves the address in network byte order, as it is in the packet, so memcmp() can
  // compare the bytes directly.
  inet_pton(AF_INET, sender.c_str(), &want);
  for (int i = 0; i < 50; ++i) {
    unsigned char buf[128];
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n < 0) return false;
    // Anything shorter than a full ether_arp is passed over, so the cast below does not read
    // beyond the bytes received.
    if (n < static_cast<ssize_t>(sizeof(ether_arp))) continue;
    const auto* arp = reinterpret_cast<const ether_arp*>(buf);
    if (ntohs(arp->ea_hdr.ar_op) == ARPOP_REQUEST && memcmp(arp->arp_spa, &want, 4) == 0 &&
        memcmp(arp->arp_tpa, &want, 4) == 0)
      return true;
  }
  return false;
}

TEST(HybridPortGroup, LeavingStandbyLiftsTheFencingAndAnnouncesTheAddresses) {
  VELOMAR_REQUIRE_ROOT();
  inWorld([](NsWorld& w) {
    TestNetns host("pghost");
    VethPair link(nullptr, "m0", &host, "h0");
    auto g = build<HybridPortGroup>(PortGroup::HYBRID);
    const std::string ns = g->getNamespace();
    g->addInterface("m0");
    g->setIpSet(cidrs({"1.2.3.4/8"}), "_lsi");
    g->setIpSet(cidrs({"10.9.0.1/24"}), "overlay");
    g->configure();
    // Here the namespace exists already, so going to standby fences the live tables without
    // another configure().
    g->setHaMode(PortGroup::HA_STANDBY);
    EXPECT_TRUE(contains(w.out(ns, {"iptables-save"}), "-A ha_fencing -j DROP"));
    EXPECT_TRUE(contains(w.out(ns, {"ebtables-save"}), "-A ha_fencing -j DROP"));

    int fd;
    {
      // A socket stays in the namespace it was created in. The scope can therefore end after
      // bind(), and `fd` still listens on the host's side.
      LXNS::ScopedNamespace in(host.name(), "test");
      // SOCK_DGRAM strips the Ethernet header, so a received buffer starts with the ARP header, as
      // sawGratuitousArp() expects.
      fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ARP));
      sockaddr_ll addr{};
      addr.sll_family = AF_PACKET;
      addr.sll_protocol = htons(ETH_P_ARP);
      addr.sll_ifindex = static_cast<int>(if_nametoindex("h0"));
      ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    }
    // Without this limit a lost announcement would block recv() and hang the test instead of
    // failing it.
    timeval tv{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ASSERT_TRUE(waitForCarrier(w, ns, "m0"));
    // The socket is bound and the carrier is up before this call. A packet socket sees only frames
    // that arrive after it was opened, and an announcement sent into a disabled port is lost.
    g->setHaMode(PortGroup::HA_ACTIVE);
    EXPECT_TRUE(sawGratuitousArp(fd, "10.9.0.1"));
    close(fd);
    EXPECT_FALSE(contains(w.out(ns, {"iptables-save"}), "-A ha_fencing -j DROP"));
    EXPECT_FALSE(contains(w.out(ns, {"ip6tables-save"}), "-A ha_fencing -j DROP"));
    EXPECT_FALSE(contains(w.out(ns, {"ebtables-save"}), "-A ha_fencing -j DROP"));

    // Active to active stores the mode and does nothing else.
    TraceCapture log;
    g->setHaMode(PortGroup::HA_ACTIVE);
    // The capture starts after the real change of mode, so a trace of entering the namespace could
    // only come from the second call.
    EXPECT_FALSE(log.has("Begin NamespacePortGroup::inNamespace"));
  });
}

}  // namespace
