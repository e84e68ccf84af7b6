/*
 * Runs the Netlink class against the real kernel, as root, and cross-checks it: what the class
 * writes is read back with the ip and bridge tools, and partly with the class's own readers. Each
 * test passes its body to inTestNamespace, which prepares two namespaces joined by a veth pair and
 * puts the thread in the first. State builds up within a test, so later checks often depend on the
 * addresses, routes or links that earlier lines left, but each test starts from a fresh set-up.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <set>

#include "support/Netns.h"
#include "support/PrivateMounts.h"
#include "support/Root.h"
#include "vantor-common/qvl-basic/linux/LinuxNamespaces.h"
#include "vantor-common/qvl-basic/linux/LinuxTestSupport.h"
#include "vantor-common/qvl-basic/linux/NetlinkLinux.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"

using velomar::test::TestNetns;
using velomar::test::VethPair;

namespace {

// A plain substring search, so the expected parts depend on the key order and spacing of the JSON
// the tools print.
bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Runs body inside a fresh namespace "a" holding "va", whose peer "vb" is
// in namespace "b", with table names from a test rt_tables; the calling
// thread is in "a" throughout.
void inTestNamespace(const std::function<void(TestNetns& a, TestNetns& b)>& body) {
  velomar::test::runInPrivateMounts([&] {
    // Table 1000 does not fit the one-byte table field of a route message, so "big" exercises ids
    // that need the separate table attribute; "blue", 100, fits.
    std::ofstream("/etc/iproute2/rt_tables") << "255\tlocal\n254\tmain\n253\tdefault\n0\tunspec\n100\tblue\n"
                                             << "1000\tbig\n";
    TestNetns a("nla");
    TestNetns b("nlb");
    VethPair veth(&a, "va", &b, "vb");
    a.ip({"addr", "add", "10.9.0.1/24", "dev", "va"});
    b.ip({"addr", "add", "10.9.0.2/24", "dev", "vb"});
    // Declared last and so destroyed first: the thread leaves the namespace before the veth pair
    // and the namespaces are torn down.
    LXNS::ScopedNamespace in(a.name(), "test");
    body(a, b);
  });
}

TEST(Netlink, Addresses) {
  VELOMAR_REQUIRE_ROOT();
  inTestNamespace([](TestNetns& a, TestNetns&) {
    // A netlink socket belongs to the namespace it was opened in, so the object is made here,
    // inside the body, where the thread is already in the test namespace.
    Netlink nl;
    ASSERT_TRUE(nl.addAddr("va", IPCidr("10.9.1.7/16")));
    ASSERT_TRUE(nl.addAddr("va", IPCidr("fd00:9::7/64")));
    std::string kernel = a.ip({"-j", "addr", "show", "dev", "va"});
    EXPECT_TRUE(contains(kernel, "\"local\":\"10.9.1.7\",\"prefixlen\":16"));
    EXPECT_TRUE(contains(kernel, "\"local\":\"fd00:9::7\",\"prefixlen\":64"));

    std::vector<IPCidr> addrs{IPCidr("1.1.1.1/32")};
    ASSERT_TRUE(nl.readAddrs("va", addrs, AF_INET));
    std::set<std::string> texts;
    for (const auto& c : addrs) texts.insert(c.toString());
    EXPECT_EQ(texts, (std::set<std::string>{"10.9.0.1/24", "10.9.1.7/16"})) << "host bits stay";
    EXPECT_FALSE(nl.readAddrs("absent9", addrs, 0));
    EXPECT_TRUE(addrs.empty()) << "not the addresses of every interface";
    // An empty name, unlike an unknown one, does mean every interface, so the loopback address is
    // found.
    ASSERT_TRUE(nl.readAddrs("", addrs, 0));
    EXPECT_TRUE(std::any_of(addrs.begin(), addrs.end(),
                            [](const IPCidr& c) { return c.toString() == "127.0.0.1/8"; }));

    EXPECT_FALSE(nl.addAddr("va", IPCidr("10.9.1.7/16"))) << "the kernel refuses a duplicate";
    // errno has to be checked directly after the failing call, before another call can change it.
    EXPECT_EQ(errno, EEXIST);
    ASSERT_TRUE(nl.delAddr("va", IPCidr("10.9.1.7/16")));
    ASSERT_TRUE(nl.delAddr("va", IPCidr("fd00:9::7/64")));
    kernel = a.ip({"-j", "addr", "show", "dev", "va"});
    EXPECT_FALSE(contains(kernel, "10.9.1.7"));
    EXPECT_FALSE(contains(kernel, "fd00:9::7"));

    GlobalCapture capture;
    EXPECT_FALSE(nl.addAddr("nosuch0", IPCidr("10.9.2.1/24")));
    EXPECT_TRUE(hasLine(capture.lines, "Netlink::addAddr unknown interface"));
    EXPECT_FALSE(nl.delAddr("nosuch0", IPCidr("10.9.2.1/24")));
    EXPECT_TRUE(hasLine(capture.lines, "Netlink::delAddr unknown interface"));
  });
}

TEST(Netlink, RoutesInNamedAndNumberedTables) {
  VELOMAR_REQUIRE_ROOT();
  inTestNamespace([](TestNetns& a, TestNetns&) {
    Netlink nl;
    // The arguments are destination, gateway, preferred source and table name. An empty table name
    // puts the route in main, and a route without a gateway gets link scope, as the checks on
    // table 100 show.
    Netlink::Route viaGw("10.77.0.0/16", "10.9.0.2", "", "");
    Netlink::Route onLink("10.78.0.0/16", "", "10.9.0.1", "blue");
    Netlink::Route big("fd00:78::/48", "", "", "big");
    ASSERT_TRUE(nl.addRoute(viaGw, "va", false));
    ASSERT_TRUE(nl.addRoute(onLink, "va", false));
    ASSERT_TRUE(nl.addRoute(big, "va", false));
    // The last argument decides what happens when the route exists: false makes the kernel refuse
    // it with EEXIST, true replaces it.
    EXPECT_FALSE(nl.addRoute(viaGw, "va", false));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_TRUE(nl.addRoute(viaGw, "va", true)) << "replace";

    std::string mainTable = a.ip({"-j", "route", "show", "proto", "139"});
    EXPECT_TRUE(contains(mainTable, "\"dst\":\"10.77.0.0/16\",\"gateway\":\"10.9.0.2\""));
    std::string blue = a.ip({"-j", "route", "show", "table", "100"});
    EXPECT_TRUE(contains(blue, "\"dst\":\"10.78.0.0/16\""));
    EXPECT_TRUE(contains(blue, "\"scope\":\"link\""));
    EXPECT_TRUE(contains(blue, "\"prefsrc\":\"10.9.0.1\""));
    std::string bigTable = a.ip({"-j", "-6", "route", "show", "table", "1000"});
    EXPECT_TRUE(contains(bigTable, "\"dst\":\"fd00:78::/48\""));

    std::map<std::string, Netlink::Route> routes;
    // After the output come family, interface, table and protocol, where 0 or an empty interface
    // name means no filter. The map is keyed by the destination text.
    ASSERT_TRUE(nl.readRoutes(routes, 0, "", "", 0));
    ASSERT_EQ(routes.count("10.77.0.0/16"), 1u);
    const auto& r = routes.at("10.77.0.0/16");
    EXPECT_EQ(r.getProto(), 139);
    EXPECT_EQ(r.getInterface(), "va");
    EXPECT_EQ(r.getTable(), "main");
    EXPECT_EQ(routes.count("10.78.0.0/16"), 0u) << "an empty table name reads main only";

    // Cleared so that the size below counts blue's single route and nothing from the read of main.
    routes.clear();
    ASSERT_TRUE(nl.readRoutes(routes, AF_INET, "", "blue", 0));
    EXPECT_EQ(routes.size(), 1u);
    EXPECT_EQ(routes.begin()->second.getTableID(), 100);

    IPTrie<Netlink::Route> trie;
    ASSERT_TRUE(nl.readRoutes(trie, 0, "", "big", 0));
    auto found = trie.find_exact(IPCidr("fd00:78::/48"));
    ASSERT_NE(found, trie.end());
    EXPECT_EQ(found->second.getTable(), "big");
    EXPECT_EQ(found->second.getTableID(), 1000);

    std::vector<Netlink::Route> all;
    // "unspec" is table 0 and selects all tables. Protocol 139 then leaves just the three routes
    // added above, one each from main, blue and big.
    ASSERT_TRUE(nl.readRoutes([&](const Netlink::Route& x) { all.push_back(x); }, 0, "", "unspec", 139));
    std::set<std::string> targets;
    for (const auto& x : all) targets.insert(x.getTargetStr());
    EXPECT_EQ(targets, (std::set<std::string>{"10.77.0.0/16", "10.78.0.0/16", "fd00:78::/48"}));

    all.clear();
    ASSERT_TRUE(nl.readRoutes([&](const Netlink::Route& x) { all.push_back(x); }, 0, "nosuch0", "", 0));
    EXPECT_GE(all.size(), 2u) << "an unknown interface leaves the filter off";

    std::string ifname, target, gateway;
    ASSERT_TRUE(nl.getRoute(0, "10.77.3.4", ifname, target, gateway, ""));
    EXPECT_EQ(ifname, "va");
    EXPECT_EQ(gateway, "10.9.0.2");
    // The kernel answers a look-up with the destination it looked up.
    EXPECT_EQ(target, "10.77.3.4/32");
    EXPECT_FALSE(nl.getRoute(0, "", ifname, target, gateway, ""));
    EXPECT_FALSE(nl.readDefaultRoutes(ifname, target, gateway, AF_INET)) << "no default route yet";
    // Two default routes can coexist because their metrics differ. Only the one of metric 10 has a
    // gateway, so the gateway returned tells which of them was chosen.
    a.ip({"route", "add", "default", "via", "10.9.0.2", "dev", "va", "metric", "10"});
    a.ip({"route", "add", "default", "dev", "va", "metric", "20"});
    ifname = gateway = "";
    ASSERT_TRUE(nl.readDefaultRoutes(ifname, target, gateway, AF_INET));
    EXPECT_EQ(ifname, "va");
    EXPECT_EQ(gateway, "10.9.0.2") << "the route of the lowest metric";
    EXPECT_EQ(target, "0.0.0.0/0");
    ASSERT_TRUE(nl.getRoute(0, "10.78.0.9", ifname, target, gateway, ""));
    EXPECT_EQ(gateway, "10.9.0.2") << "table blue is not consulted for a main look-up";

    ASSERT_TRUE(nl.delRoute(onLink, "va"));
    ASSERT_TRUE(nl.delRoute(big, "va"));
    EXPECT_FALSE(contains(a.ip({"-j", "route", "show", "table", "100"}), "10.78.0.0"));
    GlobalCapture capture;
    // The route was deleted just above, so this second attempt fails and is logged.
    EXPECT_FALSE(nl.delRoute(onLink, "va"));
    EXPECT_TRUE(hasLine(capture.lines, "Neighbor::delRoute failed"));
  });
}

TEST(Netlink, DestroyRemovesOnlyTheSystemsOwnRoutes) {
  VELOMAR_REQUIRE_ROOT();
  inTestNamespace([](TestNetns& a, TestNetns&) {
    a.ip({"route", "add", "10.80.0.0/16", "dev", "va", "proto", "static"});
    a.ip({"route", "add", "10.82.0.0/16", "dev", "va", "table", "100", "proto", "139"});
    {
      Netlink nl;
      ASSERT_TRUE(nl.addRoute(Netlink::Route("10.81.0.0/16", "", "", ""), "va", false));
    }
    // Called after the Netlink object is gone but with the thread still in the test namespace,
    // whose routes are inspected next.
    rtnl_routes_finalize();
    std::string kernel = a.ip({"-j", "route", "show", "table", "all"});
    EXPECT_FALSE(contains(kernel, "10.81.0.0/16"));
    EXPECT_TRUE(contains(kernel, "10.80.0.0/16"));
    EXPECT_TRUE(contains(kernel, "10.82.0.0/16")) << "only the main table is cleaned";
  });
}

TEST(Netlink, Neighbours) {
  VELOMAR_REQUIRE_ROOT();
  inTestNamespace([](TestNetns& a, TestNetns&) {
    Netlink nl;
    Neighbor n(MACAddress("02:00:00:00:09:05"), IPAddress("10.9.0.5"), Neighbor::STATE_PERMANENT, "va");
    ASSERT_TRUE(nl.addNeighbor(n, "va", false));
    // The entry already exists, so this succeeds only because the last argument allows replacing
    // it.
    EXPECT_TRUE(nl.addNeighbor(n, "va", true));
    std::string kernel = a.ip({"-j", "neigh", "show", "dev", "va"});
    EXPECT_TRUE(
        contains(kernel, "\"dst\":\"10.9.0.5\",\"lladdr\":\"02:00:00:00:09:05\",\"state\":[\"PERMANENT\"]"));

    std::vector<Neighbor> got;
    // STATE_NONE does not filter by state: the permanent entry is returned.
    ASSERT_TRUE(nl.readNeighbors(got, Neighbor::FAMILY_IPV4, Neighbor::STATE_NONE, "va", false));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].getDestinationIP().toString(), "10.9.0.5");
    EXPECT_EQ(got[0].getIfname(), "va");

    // A bridge port that does not exist skips the layer-2 entry only.
    GlobalCapture capture;
    Neighbor l2(MACAddress("02:00:00:00:09:06"), IPAddress("10.9.0.6"), Neighbor::STATE_PERMANENT, "va");
    l2.setBridgeIfname("noport0");
    ASSERT_TRUE(nl.addNeighbor(l2, "va", false));
    EXPECT_TRUE(hasLine(capture.lines, "Neighbor::addNeighbor skipping adding L2 neighbor"));

    ASSERT_TRUE(nl.delNeighbor(n, "va"));
    // Deleting also succeeds for the neighbour whose bridge port is missing and which therefore
    // has no layer-2 entry.
    ASSERT_TRUE(nl.delNeighbor(l2, "va"));
    EXPECT_FALSE(contains(a.ip({"-j", "neigh", "show", "dev", "va"}), "10.9.0.5"));
    EXPECT_FALSE(nl.addNeighbor(n, "", false));
  });
}

TEST(Netlink, BridgeForwardingEntries) {
  VELOMAR_REQUIRE_ROOT();
  inTestNamespace([](TestNetns& a, TestNetns&) {
    velomar::test::makeBridge(a, "br0", {"va"});
    Netlink nl;
    // The neighbour belongs to the bridge br0, and the bridge interface name set next is the port,
    // va. The forwarding entry must therefore be listed under va.
    Neighbor n(MACAddress("02:00:00:00:0a:01"), IPAddress("10.9.0.8"), Neighbor::STATE_PERMANENT, "br0");
    n.setBridgeIfname("va");
    ASSERT_TRUE(nl.addNeighbor(n, "br0", false));
    std::string fdb = a.exec({"bridge", "-j", "fdb", "show", "br", "br0"}).out;
    EXPECT_TRUE(contains(fdb, "\"mac\":\"02:00:00:00:0a:01\",\"ifname\":\"va\""));

    std::vector<Neighbor> entries;
    ASSERT_TRUE(nl.readNeighbors(entries, Neighbor::FAMILY_BRIDGE, Neighbor::STATE_NONE, "br0", false));
    // The bridge can hold forwarding entries of its own, such as those for its ports' addresses,
    // so the entry is looked up by its MAC and not by position or count.
    auto it = std::find_if(entries.begin(), entries.end(),
                           [](const Neighbor& e) { return e.getLLaddr() == "02:00:00:00:0a:01"; });
    ASSERT_NE(it, entries.end());
    // Reading turns the kernel's view back into the form that was added: the bridge as the
    // interface, the port as the bridge interface.
    EXPECT_EQ(it->getIfname(), "br0");
    EXPECT_EQ(it->getBridgeIfname(), "va");
  });
}

TEST(Netlink, Links) {
  VELOMAR_REQUIRE_ROOT();
  inTestNamespace([](TestNetns& a, TestNetns& b) {
    Netlink nl;
    ASSERT_TRUE(nl.addBridge("brx", true, false));
    EXPECT_FALSE(nl.addBridge("brx", true, false)) << "exclusive creation";
    std::string details = a.ip({"-j", "-d", "link", "show", "brx"});
    EXPECT_TRUE(contains(details, "\"stp_state\":1"));
    // 61440 is 15 * 4096, the highest step of the bridge priority, which makes this bridge the
    // least likely to be elected root.
    EXPECT_TRUE(contains(details, "\"priority\":61440"));
    // The quotes are part of the search, so a flag such as LOWER_UP does not match.
    EXPECT_FALSE(contains(details, "\"UP\"")) << "created down";

    ASSERT_TRUE(nl.setLinkUpDown("brx", true));
    ASSERT_TRUE(nl.setLinkMaster("va", "brx"));
    ASSERT_TRUE(nl.setLinkMTU("va", 1400));
    ASSERT_TRUE(nl.setLinkMAC("va", MACAddress("02:00:00:00:0b:01")));
    std::string va = a.ip({"-j", "link", "show", "va"});
    EXPECT_TRUE(contains(va, "\"master\":\"brx\""));
    EXPECT_TRUE(contains(va, "\"mtu\":1400"));
    EXPECT_TRUE(contains(va, "\"address\":\"02:00:00:00:0b:01\""));

    Netlink::LinkInfo info;
    ASSERT_TRUE(nl.getLinkInfo("va", info));
    EXPECT_EQ(info.ifname, "va");
    EXPECT_EQ(info.mtu, 1400u);
    EXPECT_EQ(info.master_ifname, "brx");
    EXPECT_EQ(info.mac.toString(), "02:00:00:00:0b:01");
    EXPECT_TRUE(info.up);
    EXPECT_FALSE(nl.getLinkInfo("nosuch0", info));
    EXPECT_EQ(info.ifname, "") << "reset before the request";

    std::vector<Netlink::LinkInfo> links;
    ASSERT_TRUE(nl.readLinks(links));
    std::set<std::string> names;
    for (const auto& l : links) names.insert(l.ifname);
    // vb is absent because it lives in the other namespace.
    EXPECT_EQ(names, (std::set<std::string>{"lo", "va", "brx"}));

    // An empty master name detaches the link from its bridge.
    ASSERT_TRUE(nl.setLinkMaster("va", ""));
    EXPECT_FALSE(contains(a.ip({"-j", "link", "show", "va"}), "\"master\""));
    EXPECT_FALSE(nl.setLinkMTU("va", 0));
    ASSERT_TRUE(nl.setLinkUpDown("brx", false));
    EXPECT_FALSE(contains(a.ip({"-j", "link", "show", "brx"}), "\"UP\""));
    ASSERT_TRUE(nl.delLink("brx"));
    EXPECT_FALSE(velomar::test::run({"ip", "-n", a.name(), "link", "show", "brx"}).ok());
    // The bridge is already gone, so a second delete has to report failure.
    EXPECT_FALSE(nl.delLink("brx"));

    // Moved into namespace b by name, the link leaves a.
    ASSERT_TRUE(nl.setLinkNS("va", b.name()));
    EXPECT_TRUE(contains(b.ip({"-j", "link", "show"}), "\"ifname\":\"va\""));
    EXPECT_FALSE(nl.setLinkNS("vb", "no-such-namespace"));
    EXPECT_FALSE(nl.setLinkNS("", b.name()));
  });
}

TEST(Netlink, LinkKindsThisKernelLacks) {
  VELOMAR_REQUIRE_ROOT();
  inTestNamespace([](TestNetns& a, TestNetns&) {
    Netlink nl;
    bool vlan = nl.addVlan("va.7", "va", 7);
    // Saved at once, since addDummy below may overwrite errno. The value means something only if
    // the call failed.
    int vlanErr = errno;
    bool dummy = nl.addDummy("dum0");
    int dummyErr = errno;
    // Where the kernel has the kinds the links appear; here it refuses them.
    if (vlan) {
      EXPECT_TRUE(contains(a.ip({"-j", "-d", "link", "show", "va.7"}), "\"id\":7"));
    } else {
      EXPECT_EQ(vlanErr, EOPNOTSUPP);
    }
    if (dummy) {
      EXPECT_TRUE(contains(a.ip({"-j", "-d", "link", "show", "dum0"}), "\"kind\":\"dummy\""));
    } else {
      EXPECT_EQ(dummyErr, EOPNOTSUPP);
    }
    // Empty names must be refused whether or not the kernel knows the link kind.
    EXPECT_FALSE(nl.addVlan("", "va", 7));
    EXPECT_FALSE(nl.addDummy(""));
  });
}

}  // namespace
