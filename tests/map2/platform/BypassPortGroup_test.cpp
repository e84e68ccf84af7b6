// The bypass groups on a real bridge and TAP device in the test's own
// namespace, and their rule files loaded where the host chains exist.
#include "map2/platform/BypassPortGroup.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "PortGroupTestSupport.h"
#include "map2/feature/interfaces/SystemFeature.h"
#include "support/Netns.h"
#include "vantor-common/qvl-basic/linux/LinuxNamespaces.h"

using pgtest::cidrs;
using pgtest::isolated;
using pgtest::route;
using pgtest::TraceCapture;
using velomar::test::TestNetns;

namespace {

// Checks the bypass rules first as plain text from the bypassrules functions, then as files that
// configured groups write to /var/run. The group tests run in a namespace with a TAP device and a
// veth pair; they read routes from table 107 and load the files with the real restore tools. A
// counting system feature shows how often a group asks for a firewall reload, which should happen
// only when a rule file changed or went away. A hybrid group needs its bridge before configure(),
// while an L3 group works on the TAP device alone.
const char* kHitBypassPortGroup = "2001:17::11:2233:4455";
// The same number appears in the pgid marker that withGroup() writes to rt_tables and in the rule
// file name ipt-pg7.bypass, so these have to change together.
const int kIdBypassPortGroup = 7;

bool containsBypassPortGroup(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string readFileBypassPortGroup(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class CountingSystem : public SystemFeaturePluggable {
 public:
  void reloadFirewall(bool force) override {
    // Forced reloads are not counted, so the expected numbers cover only the requests that leave
    // force off.
    if (!force) ++reloads;
  }
  std::atomic<int> reloads{0};
};

CountingSystem& systemFeature() {
  // The static makes one feature for the whole process, registered on first use. Its counter
  // carries over between tests, which is why withGroup() sets it back to 0.
  static CountingSystem* feature = [] {
    auto* f = new CountingSystem;  // features live to exit
    f->setRegistred();
    return f;
  }();
  return *feature;
}

// The chains a host firewall provides, then each file on top: what the host
// does with the files, in a namespace of the test.
void loadLikeTheHost(const TestNetns& ns, const std::vector<std::pair<const char*, std::string>>& files) {
  const std::string base =
      "*nat\n:postrouting_rule - [0:0]\nCOMMIT\n*filter\n:input_rule - [0:0]\n:forwarding_rule - [0:0]\n"
      ":zone_underlay_input - [0:0]\nCOMMIT\n";
  for (const char* tool : {"iptables-restore", "ip6tables-restore"}) {
    // Restoring without --noflush replaces the tables, so the files start from just these chains.
    auto r = ns.exec({tool}, {.input = base});
    ASSERT_TRUE(r.ok()) << tool << ": " << r.err;
  }
  for (const auto& [tool, text] : files) {
    // With --noflush each file adds to what is loaded. The shared files have to come before a
    // group's own file, because that one jumps to chains they declare.
    auto r = ns.exec({tool, "--noflush"}, {.input = text});
    EXPECT_TRUE(r.ok()) << tool << ": " << r.err << "\n" << text;
  }
}

Route via(const std::string& target, const std::string& hop) {
  return Route(target, hop);
}

TEST(BypassRules, SharedFilesFollowTheRoutesAndTheFamily) {
  const std::vector<Route> noHop = {route("10.1.0.0/16"), route("2001:db8::/32")};
  const std::vector<Route> hops = {via("10.1.0.0/16", "10.0.0.1"), via("2001:db8::/32", "fe80::1"),
                                   route("10.2.0.0/16")};
  struct Case {
    const char* name;
    // A reference, so the route vectors above must outlive the table of cases.
    const std::vector<Route>& routes;
    int family;
    bool snatAll, trace;
    std::vector<std::string> present, absent;
  };
  const Case cases[] = {
      {"no next hop: no prefix lines",
       noHop,
       AF_INET,
       false,
       false,
       {":forwarding_bypass_north - [0:0]",
        "-A forwarding_l2_bypass_south -p udp -m udp --sport 68 --dport 67 -j ACCEPT",
        "-A forwarding_l2_bypass_north -j forwarding_bypass_north", "-A forwarding_bypass_south -j DROP"},
       {"MASQUERADE", "-s 10.1", "-d 10.1", "LOG"}},
      {"per prefix of the family",
       hops,
       AF_INET,
       false,
       false,
       {"-A postrouting_bypass_snat -s 10.1.0.0/16 -j MASQUERADE --random\n",
        "-A forwarding_bypass_north -s 10.1.0.0/16 -j ACCEPT\n-A forwarding_bypass_south -d 10.1.0.0/16 -j "
        "ACCEPT\n"},
       {"2001:db8", "10.2.0.0"}},
      {"all, IPv6: no DHCP",
       hops,
       AF_INET6,
       true,
       false,
       {"-A postrouting_bypass_snat -j MASQUERADE --random\n",
        "-A forwarding_bypass_north -s ::/0 -j ACCEPT\n"},
       {"--sport 67", "-s 2001:db8", "10.1.0.0"}},
      {"trace: the LOG lines before each DROP",
       noHop,
       AF_INET6,
       false,
       true,
       {"-A forwarding_bypass_north -m limit --limit 15/min -j LOG --log-prefix \"bypass-FORWARD-dropped: "
        "\"\n"
        "-A forwarding_bypass_north -j DROP\n"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = bypassrules::sharedRules(c.routes, c.family, c.snatAll, c.trace);
    for (const auto& p : c.present) EXPECT_TRUE(containsBypassPortGroup(text, p)) << p << "\n" << text;
    for (const auto& a : c.absent) EXPECT_FALSE(containsBypassPortGroup(text, a)) << a << "\n" << text;
    // rfind() limited to position 0 is a test for the beginning of the text.
    EXPECT_EQ(text.rfind("*nat\n:postrouting_rule - [0:0]\n:postrouting_bypass_snat - [0:0]\n", 0), 0u);
    // iptables-restore applies a table at its COMMIT line, so a file cut off before it would not
    // take effect. The size check keeps the subtraction from wrapping around.
    EXPECT_TRUE(text.size() > 7 && text.substr(text.size() - 7) == "COMMIT\n");
  }
}

TEST(BypassRules, GroupFilesWithoutAMemberNameNoMember) {
  for (const std::string& text :
       {bypassrules::hybridRules("hip3", "bypass", "", 3, true), bypassrules::l3Rules("hip3", "", 3, true)}) {
    // An empty member name put into a rule would leave two spaces in a row, and that is what these
    // checks look for.
    EXPECT_FALSE(containsBypassPortGroup(text, " -o  ")) << text;
    EXPECT_FALSE(containsBypassPortGroup(text, "--physdev-in  ")) << text;
    EXPECT_FALSE(containsBypassPortGroup(text, "ovl3-traffic")) << text;
  }
  // With the last argument false the file has no nat table at all; with true, replies from eth1 to
  // hip3 are accepted by connection state.
  const std::string l3 = bypassrules::l3Rules("hip3", "eth1", 3, false);
  EXPECT_FALSE(containsBypassPortGroup(l3, "*nat"));
  EXPECT_TRUE(containsBypassPortGroup(l3, "-A forwarding_rule -i eth1 -o hip3 -j forwarding_bypass_south\n"));
  EXPECT_TRUE(containsBypassPortGroup(
      bypassrules::l3Rules("hip3", "eth1", 3, true),
      "-A forwarding_rule -i eth1 -o hip3 -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT\n"));
}

// A full file system: the temporary copy cannot be completely written, and
// the target keeps what it held.
TEST(BypassRules, AnIncompleteTemporaryFileNeverReplacesTheTarget) {
  VELOMAR_REQUIRE_ROOT();
  isolated([] {
    const std::string dir = "/var/run/small";
    std::filesystem::create_directories(dir);
    ASSERT_EQ(::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=16k"), 0);
    const std::string target = dir + "/ipt-pg1.bypass";
    std::ofstream(target) << "old\n";
    TraceCapture log;
    // 64 KiB cannot fit into the 16 KiB file system, so the write breaks off partway. The target
    // survives because the new text goes to a temporary file first.
    EXPECT_FALSE(bypassrules::replaceRuleFile(target, std::string(64 * 1024, '#'), "changed"));
    EXPECT_EQ(readFileBypassPortGroup(target), "old\n");
    EXPECT_TRUE(log.has("BypassPortGroup cannot write temporary rule file"));
    size_t files = 0;
    // Each regular file adds 1, so a total of 1 is the target alone.
    for (auto& e : std::filesystem::directory_iterator(dir)) files += e.is_regular_file();
    EXPECT_EQ(files, 1u) << "no temporary file left";

    // Here the directory is missing, so the failure comes at creating the temporary file and not
    // at writing it, and is logged differently.
    EXPECT_FALSE(bypassrules::replaceRuleFile("/var/run/none/ipt-pg1.bypass", "x\n", "changed"));
    EXPECT_TRUE(log.has("BypassPortGroup cannot create temporary rule file"));
    EXPECT_FALSE(std::filesystem::exists("/var/run/none/ipt-pg1.bypass"));
    ::umount(dir.c_str());
  });
}

struct Fixture {
  TestNetns& ns;
  std::unique_ptr<PortGroup> group;
  std::string tap;
  std::string routes(const std::string& table) { return ns.ip({"route", "show", "table", table}); }
};

void withGroup(PortGroup::PortGroupType type, const std::function<void(Fixture&)>& body) {
  isolated([&] {
    TestNetns ns("pgbyp");
    // The thread enters the namespace before sysfs is mounted, because a sysfs mount shows the
    // network devices of the namespace it was made in.
    LXNS::ScopedNamespace in(ns.name(), "test");
    // A sysfs of the test's namespace, for the bridge's settings.
    ASSERT_EQ(::mount("sysfs", "/sys", "sysfs", 0, nullptr), 0);
    // The group's table, named by the marker line above it.
    std::ofstream("/etc/iproute2/rt_tables") << "255\tlocal\n254\tmain\n# pgid=7\n107\tpg7\n";
    // Set explicitly, since configure() needs the provisioned identity for its neighbour step and
    // another test may have turned it off.
    pgtest::provisioning().onboarded = true;
    systemFeature().reloads = 0;
    Fixture f{ns, PortGroup::buildPortGroup("bypass", kIdBypassPortGroup, type), ""};
    ASSERT_NE(f.group, nullptr);
    f.tap = f.group->getTapInterfaceName();
    ns.ip({"tuntap", "add", "dev", f.tap, "mode", "tap"});
    ns.ip({"link", "add", "m0", "type", "veth", "peer", "name", "m1"});
    body(f);
  });
}

TEST(BypassPortGroup, HybridOnARealBridge) {
  VELOMAR_REQUIRE_ROOT();
  withGroup(PortGroup::HYBRID_BYPASS, [](Fixture& f) {
    PortGroup& g = *f.group;
    EXPECT_EQ(g.getType(), PortGroup::HYBRID_BYPASS);
    EXPECT_TRUE(g.isBypass());
    g.setBridgeInterfaceName("bp0");
    g.addInterface("m0");
    g.setIpSet(cidrs({std::string(kHitBypassPortGroup) + "/128"}), "_lsi");
    g.setRouteSet({route("10.8.0.0/16")}, "local");
    g.setRouteSet({route("10.9.0.0/16")}, "remote");
    {
      TraceCapture log;
      // Caught by hand and not with EXPECT_THROW, so that the message can be checked; ADD_FAILURE
      // reports the case where nothing was thrown.
      try {
        g.configure();
        ADD_FAILURE() << "no bridge yet";
      } catch (const std::runtime_error& e) {
        EXPECT_TRUE(containsBypassPortGroup(e.what(), "please run platform --apply-ports")) << e.what();
      }
      EXPECT_FALSE(std::filesystem::exists("/var/run/ipt-pg7.bypass")) << "nothing written";
    }
    f.ns.ip({"link", "add", "bp0", "type", "bridge"});
    f.ns.ip({"link", "set", "bp0", "up"});
    // The test attaches the member itself. Attaching the TAP device is left to configure(), and
    // the check below looks for exactly that.
    f.ns.ip({"link", "set", "m0", "master", "bp0"});
    g.configure();

    EXPECT_TRUE(containsBypassPortGroup(f.ns.ip({"link", "show", f.tap}), "master bp0"));
    const std::string routes = f.routes("107");
    // A hybrid group routes through the bridge, not through the TAP device as the L3 group does.
    EXPECT_TRUE(containsBypassPortGroup(routes, "10.8.0.0/16 dev bp0 proto 139")) << routes;
    EXPECT_FALSE(containsBypassPortGroup(routes, "10.9.0.0")) << "remote routes are the L3 gateway's";
    // Bridged frames pass through iptables only while this setting is 1. Without it the physdev
    // rules would not see the traffic between bridge ports.
    EXPECT_EQ(readFileBypassPortGroup("/sys/devices/virtual/net/bp0/bridge/nf_call_iptables"), "1\n");
    EXPECT_EQ(g.getPrimaryInterface().ifname, "bp0");
    EXPECT_TRUE(g.getPrimaryInterface().hwaddr.isValid());
    // One reload covers the two shared files and the group's own file, and the failed attempt
    // before the bridge existed asked for none.
    EXPECT_EQ(systemFeature().reloads.load(), 1);
    const std::string own = readFileBypassPortGroup("/var/run/ipt-pg7.bypass");
    EXPECT_TRUE(containsBypassPortGroup(
        own, "-A forwarding_rule -i bp0 -o bp0 -m physdev --physdev-in m0 -j forwarding_l2_bypass_south"));
    loadLikeTheHost(f.ns, {{"iptables-restore", readFileBypassPortGroup("/var/run/ipt-shared-ipv4.bypass")},
                           {"ip6tables-restore", readFileBypassPortGroup("/var/run/ipt-shared-ipv6.bypass")},
                           {"iptables-restore", own}});

    // Nothing changed: no file replaced, no reload.
    g.configure();
    EXPECT_EQ(systemFeature().reloads.load(), 1);
    g.setSNAT(true);
    g.configure();
    // Turning SNAT on changes the rule text, so this run replaces a file and asks for the second
    // reload.
    EXPECT_EQ(systemFeature().reloads.load(), 2);
    EXPECT_TRUE(containsBypassPortGroup(readFileBypassPortGroup("/var/run/ipt-pg7.bypass"),
                                        "-j postrouting_bypass_snat"));

    std::ostringstream json;
    g.serializeJson(2, json);
    EXPECT_EQ(json.str(), "{\"ovl_id\":2,\"index\":" + std::to_string(g.getPortGroupIndex()) +
                              ",\"ovl_ns\":\"default\",\"bridge_device\":\"bp0\",\"bridge_device_mac\":\"" +
                              g.getPrimaryInterface().hwaddr.toString() + "\",\"tap_device\":\"" + f.tap +
                              "\",\"stp\":false,\"bypass\":true,\"snat\":true,\"device_ifs\":[\"m0\"]}");

    g.teardown();
    EXPECT_FALSE(containsBypassPortGroup(f.routes("107"), "10.8.0.0/16"));
  });
}

TEST(BypassPortGroup, L3RoutesOnTheTapAndTeardownRemovesItsFile) {
  VELOMAR_REQUIRE_ROOT();
  withGroup(PortGroup::L3_BYPASS, [](Fixture& f) {
    PortGroup& g = *f.group;
    g.addInterface("m0");
    g.setIpSet(cidrs({std::string(kHitBypassPortGroup) + "/128"}), "_lsi");
    g.setRouteSet({route("10.8.0.0/16")}, "local");
    g.setRouteSet({route("10.20.0.0/16")}, "remote");
    // This is what makes the remote route appear in the table; the hybrid group above, without it,
    // leaves its remote route out.
    g.setIsBypassGateway(true);
    // The kernel refuses routes through a device that is down.
    f.ns.ip({"link", "set", f.tap, "up"});
    g.configure();
    const std::string routes = f.routes("107");
    EXPECT_TRUE(containsBypassPortGroup(routes, "10.8.0.0/16 dev " + f.tap + " proto 139")) << routes;
    EXPECT_TRUE(containsBypassPortGroup(routes, "10.20.0.0/16 dev " + f.tap + " proto 139"))
        << "a gateway serves remote routes";
    EXPECT_TRUE(containsBypassPortGroup(f.ns.ip({"neigh", "show", "dev", f.tap}), "PERMANENT"));
    const std::string own = readFileBypassPortGroup("/var/run/ipt-pg7.bypass");
    EXPECT_TRUE(containsBypassPortGroup(own, "-A postrouting_rule -o m0 -j postrouting_bypass_snat"))
        << "snat from the start";
    // None of the routes here has a next hop, so this line stems from the match for every source
    // and not from a prefix.
    EXPECT_TRUE(containsBypassPortGroup(readFileBypassPortGroup("/var/run/ipt-shared-ipv6.bypass"),
                                        "-A forwarding_bypass_north -s ::/0 -j ACCEPT"));
    loadLikeTheHost(f.ns, {{"iptables-restore", readFileBypassPortGroup("/var/run/ipt-shared-ipv4.bypass")},
                           {"ip6tables-restore", readFileBypassPortGroup("/var/run/ipt-shared-ipv6.bypass")},
                           {"iptables-restore", own}});
    EXPECT_EQ(systemFeature().reloads.load(), 1);

    g.teardown();
    EXPECT_FALSE(std::filesystem::exists("/var/run/ipt-pg7.bypass"))
        << "the host firewall must not keep the group's rules";
    // Deleting the file does not touch rules already loaded, so teardown has to ask for a reload
    // of its own, taking the count from 1 to 2.
    EXPECT_EQ(systemFeature().reloads.load(), 2);
    EXPECT_FALSE(containsBypassPortGroup(f.routes("107"), "10.8.0.0/16"));
  });
}

TEST(BypassPortGroup, MembersAndSwitches) {
  VELOMAR_REQUIRE_ROOT();
  isolated([] {
    auto l3 = PortGroup::buildPortGroup("bypass", 9, PortGroup::L3_BYPASS);
    TraceCapture log;
    // The line break would end the rule being written and start another in the restore file, so
    // the name must be refused before it becomes a member.
    l3->addInterface("eth0\n-A x");
    EXPECT_FALSE(l3->hasInterface("eth0\n-A x")) << "a name that would add a rule line";
    EXPECT_TRUE(log.has("Invalid interface name refused by bypass port group"));
    l3->addInterface("eth0");
    // The second member is refused and logged, and the first one stays in place.
    l3->addInterface("eth1");
    EXPECT_TRUE(log.has("Multiple interface are not supported on a bypass port group"));
    EXPECT_TRUE(l3->hasInterface("eth0"));
    EXPECT_FALSE(l3->hasInterface("eth1"));
    l3->delInterface("eth1");
    EXPECT_TRUE(log.has("Attemped to remove unknown interface from bypass port group"));
    // This has to run before setStp(true): the log is not cleared in between, and the check
    // expects no spanning-tree record yet.
    l3->setStp(false);
    EXPECT_FALSE(log.has("Spanning-tree"));
    l3->setStp(true);
    EXPECT_TRUE(log.has("Spanning-tree is not supported on L3 bypass port groups"));
    std::ostringstream json;
    l3->serializeJson(1, json);
    EXPECT_TRUE(containsBypassPortGroup(
        json.str(), "\"l3_only\":true,\"bypass\":true,\"snat\":true,\"device_ifs\":[\"eth0\"]}"));
    l3->setSNAT(false);
    // The stream is emptied first, or the "snat" from the previous text would still be found. A
    // switched-off SNAT is left out of the JSON, not written as false.
    json.str("");
    l3->serializeJson(1, json);
    EXPECT_FALSE(containsBypassPortGroup(json.str(), "snat"));
    l3->delInterface("eth0");
    EXPECT_FALSE(l3->hasInterface("eth0"));

    auto hybrid = PortGroup::buildPortGroup("bypass", 10, PortGroup::HYBRID_BYPASS);
    // Until a bridge is set, the group's own name serves as the bridge name.
    EXPECT_EQ(hybrid->getBridgeInterfaceName(), "bypass");
    hybrid->setBridgeInterfaceName("br/../x");
    // The name becomes part of a path below /sys, where "br/../x" would lead to another directory.
    // The setter does not throw; the refusal comes in configure().
    EXPECT_THROW(hybrid->configure(), std::runtime_error) << "a bridge name that leaves sysfs";
  });
}

}  // namespace
