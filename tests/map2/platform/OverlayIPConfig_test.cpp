// The overlay IP configuration pass over models and platform configurations
// built in the test, without a kernel: the addresses and route sets of every
// route-bearing link, the device map and address map, policy reachability,
// conflict removal and the errors of bad input.
#include "map2/platform/OverlayIPConfig.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "NetManagerTestSupport.h"
#include "NsGroupTestSupport.h"
#include "OverlayModelSupport.h"
#include "support/ManualClock.h"
#include "vantor-common/qvl-basic/time/timeutils.h"

using nmtest::loaded;
using ovltest::cidr;
using ovltest::Model;
using ovltest::show;
using pgtest::contains;
using pgtest::TraceCapture;
using Strings = std::vector<std::string>;

namespace {

// Takes link objects joined by commas, without the surrounding array, so a test can put a fixed
// link ahead of the one it checks. The port list stays empty, so the results come from the links
// and the model.
PlatformConfig withLinks(const std::string& links) {
  return loaded(R"({"ports":[],"links":[)" + links + "]}");
}

Strings addrs(const OverlayIPConfig& ip, int pg) {
  Strings out;
  auto it = ip.ovl_addrs.find(pg);
  if (it == ip.ovl_addrs.end()) return out;
  for (const auto& [key, prefix] : it->second) out.push_back(key + " " + prefix.toString());
  return out;
}

// A missing prefix fails the test and yields {-1}. That avoids dereferencing the end iterator and
// still differs from an empty group list, which is a valid result when there is no device link.
std::vector<int> groupsOf(const IPTrie<DeviceMappingInfo>& map, const std::string& prefix) {
  auto it = map.find_exact(cidr(prefix));
  EXPECT_NE(it, map.end()) << prefix;
  return it == map.end() ? std::vector<int>{-1} : it->second.port_groups;
}

// Keeps the results of one createConfig call together. The two maps are filled in place, so a test
// can seed them beforehand or hand them to a second call to see what is cleared and what is left
// alone.
struct Pass {
  void run(const PlatformConfig& cfg, Model& model, DHCPClient* dhcp = nullptr) {
    ip.createConfig(cfg, dhcp, model.cfg, deviceMap, index);
  }
  OverlayIPConfig ip;
  IPTrie<DeviceMappingInfo> deviceMap;
  std::map<int, IPTrie<IPCidr>> index;
};

// Expected for enabled device links and for the shared bypass link alike. The wider 2001:10::/28
// route is written out in each case because the bypass link does not get it.
const char* kLsiRoutes[] = {"127.1.1.1/32", "::ffff:127.1.1.1/128"};

// What one link's "ip_configs" and "routes" give its group.
TEST(OverlayIPConfig, LinkAddressesAndRoutes) {
  // Each expected list is the complete set for link 2, so a surplus route fails as well as a
  // missing one. An empty list means the group must have nothing of that kind.
  const struct {
    const char* name;
    const char* link;  // gets id 2
    Strings addrs;
    Strings custom;
    Strings lsi;
    Strings remote;
  } cases[] = {
      {"static address with gateway",
       R"("role":"device","ip_configs":[{"proto":"static","addrfam":"ipv4","ipaddr":"10.1.2.3/24","gateway":"10.1.2.1"}])",
       {"_lsi 1.0.0.1/32", "_lsi6 2001:10::1/128", "ovl_ip 10.1.2.3/24"},
       {"0.0.0.0/0 via 10.1.2.1 src 10.1.2.3", "10.1.2.0/24 src 10.1.2.3"},
       {kLsiRoutes[0], kLsiRoutes[1], "2001:10::/28 via ::ffff:127.1.1.1"},
       {"::/0 via ::ffff:127.1.1.1"}},
      // Link routes take the first address in "ip_configs" order, remote
      // routes the first in the set's order.
      {"two addresses",
       R"("role":"device","ip_configs":[{"proto":"static","addrfam":"ipv4","ipaddr":"10.9.0.5/24"},
          {"proto":"static","addrfam":"ipv4","ipaddr":"10.1.0.5/24"},
          {"proto":"static","addrfam":"ipv6","ipaddr":"fd00:1::5/64"}],
          "routes":[{"target":"192.168.0.0/16","next_hop":"10.9.0.254"},{"target":"fd00:7::/48","src":"fd00::99"}])",
       {"_lsi 1.0.0.1/32", "_lsi6 2001:10::1/128", "ovl_ip 10.1.0.5/24", "ovl_ip 10.9.0.5/24",
        "ovl_ip6 fd00:1::5/64"},
       {"10.1.0.0/24 src 10.1.0.5", "10.9.0.0/24 src 10.9.0.5", "192.168.0.0/16 via 10.9.0.254 src 10.9.0.5",
        "fd00:1::/64 src fd00:1::5", "fd00:7::/48 src fd00:1::5"},
       {kLsiRoutes[0], kLsiRoutes[1], "2001:10::/28 via ::ffff:127.1.1.1"},
       {"0.0.0.0/0 via 127.1.1.1 src 10.1.0.5", "::/0 via ::ffff:127.1.1.1 src fd00:1::5"}},
      {"route without an address of its family loses its source",
       R"("role":"device","ip_configs":[{"proto":"static","addrfam":"ipv4","ipaddr":"10.1.2.3/24"}],
          "routes":[{"target":"fd00:7::/48","src":"fd00::99"}])",
       {"_lsi 1.0.0.1/32", "_lsi6 2001:10::1/128", "ovl_ip 10.1.2.3/24"},
       {"10.1.2.0/24 src 10.1.2.3", "fd00:7::/48"},
       {kLsiRoutes[0], kLsiRoutes[1], "2001:10::/28 via ::ffff:127.1.1.1"},
       {"0.0.0.0/0 via 127.1.1.1 src 10.1.2.3", "::/0 via ::ffff:127.1.1.1"}},
      // Bad entries are left out one by one; the rest of the link stands.
      {"bad entries",
       R"("role":"device","ip_configs":[{"proto":"static","addrfam":"ipv4","ipaddr":"10.1.2.300/24"},
          {"proto":"static","addrfam":"ipv4","ipaddr":"10.1.2.3/24","gateway":"fd00::1"},
          {"proto":"static","addrfam":"ipv4","ipaddr":"10.1.3.3/abc","gateway":"10.1.3.1"}],
          "routes":[{"target":"bogus"},{"target":"10.50.0.0/16","next_hop":"fd00::1"},{"target":"10.60.0.0/16"}])",
       {"_lsi 1.0.0.1/32", "_lsi6 2001:10::1/128", "ovl_ip 10.1.2.3/24"},
       {"10.1.2.0/24 src 10.1.2.3", "10.60.0.0/16 src 10.1.2.3"},
       {kLsiRoutes[0], kLsiRoutes[1], "2001:10::/28 via ::ffff:127.1.1.1"},
       {"0.0.0.0/0 via 127.1.1.1 src 10.1.2.3", "::/0 via ::ffff:127.1.1.1"}},
      // A bypass link that is no bypass gateway gets no remote routes.
      {"shared bypass link",
       R"("role":"shared","bypass":true,"ip_configs":[{"proto":"static","addrfam":"ipv4","ipaddr":"10.1.2.3/24"}])",
       {"_lsi 1.0.0.1/32", "_lsi6 2001:10::1/128"},
       {},
       {kLsiRoutes[0], kLsiRoutes[1]},
       {}},
      {"span link",
       R"("role":"span","ip_configs":[{"proto":"static","addrfam":"ipv4","ipaddr":"10.1.2.3/24"}])",
       {},
       {},
       {},
       {}},
      {"disabled device link", R"("role":"device","disabled":true)", {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TraceCapture log;
    Model model;
    // Link 1 keeps a device link enabled whatever the case's link is.
    PlatformConfig cfg = withLinks(R"({"id":1,"role":"device"},{"id":2,)" + std::string(c.link) + "}");
    Pass pass;
    pass.run(cfg, model);
    // Bad link entries do not make the pass invalid; they cost just the entry concerned.
    EXPECT_TRUE(pass.ip.valid);
    EXPECT_EQ(addrs(pass.ip, 2), c.addrs);
    EXPECT_EQ(show(pass.ip.custom_routes, 2), c.custom);
    EXPECT_EQ(show(pass.ip.lsi_routes, 2), c.lsi);
    EXPECT_EQ(show(pass.ip.remote_routes, 2), c.remote);
    if (std::string(c.name) == "bad entries") {
      EXPECT_EQ(log.count("OverlayIPConfig::generateCustomRoutes invalid link entry skipped"), 5);
      const std::string line = log.line("OverlayIPConfig::generateCustomRoutes invalid link entry skipped");
      // Checks the report for the first bad entry, which must name both the link and the offending
      // text.
      EXPECT_TRUE(contains(line, "link_id=2") && contains(line, "10.1.2.300/24")) << line;
    } else {
      EXPECT_FALSE(log.has("OverlayIPConfig::generateCustomRoutes invalid link entry skipped"));
    }
  }
}

// Which port groups carry a local device.
TEST(OverlayIPConfig, DeviceAssignment) {
  // Links 2 and 5 are the enabled device links and 7 is a disabled one. With no valid assignment
  // and no matching custom route the device goes to all three, since a single enabled device link
  // is needed to narrow the choice.
  const char* twoDevices =
      R"({"id":2,"role":"device"},{"id":5,"role":"device"},{"id":7,"role":"device","disabled":true},
                              {"id":8,"role":"shared"},{"id":9,"role":"shared","bypass":true},{"id":4,"role":"span"})";
  const struct {
    const char* name;
    const char* links;
    std::vector<std::pair<int, const char*>> custom;  // port group, route target
    const char* priv;
    // Zero means the device names no port group. Any other value is tried first, and if it is
    // refused the choice goes on to the custom routes and then to the device links.
    int portGroup;
    // In ascending order whatever the order of the input: equal routes listed for 5 and then 2
    // give {2, 5}.
    std::vector<int> expected;
    // Whether the warning about a refused port group is expected. A disabled link or a span link
    // is accepted when named explicitly; a shared link without bypass or an unknown id is refused.
    bool invalidAssignment;
  } cases[] = {
      {"explicit device link", twoDevices, {}, "10.1.2.3/32", 5, {5}, false},
      {"explicit disabled device link", twoDevices, {}, "10.1.2.3/32", 7, {7}, false},
      {"explicit span link", twoDevices, {}, "10.1.2.3/32", 4, {4}, false},
      {"explicit shared bypass link", twoDevices, {}, "10.1.2.3/32", 9, {9}, false},
      {"explicit shared link without bypass", twoDevices, {}, "10.1.2.3/32", 8, {2, 5, 7}, true},
      {"explicit unknown link", twoDevices, {{5, "10.0.0.0/8"}}, "10.1.2.3/32", 42, {5}, true},
      {"longest custom route",
       twoDevices,
       {{2, "10.0.0.0/8"}, {5, "10.1.0.0/16"}},
       "10.1.2.3/32",
       0,
       {5},
       false},
      {"equal custom routes",
       twoDevices,
       {{5, "10.1.0.0/16"}, {2, "10.1.0.0/16"}},
       "10.1.2.3/32",
       0,
       {2, 5},
       false},
      {"default custom route counts", twoDevices, {{5, "0.0.0.0/0"}}, "10.1.2.3/32", 0, {5}, false},
      {"IPv6 device and IPv4 routes", twoDevices, {{5, "0.0.0.0/0"}}, "fd00::3/128", 0, {2, 5, 7}, false},
      {"IPv4 device and IPv6 routes", twoDevices, {{5, "::/0"}}, "10.1.2.3/32", 0, {2, 5, 7}, false},
      {"sole enabled device link",
       R"({"id":3,"role":"device"},{"id":6,"role":"device","disabled":true})",
       {},
       "10.1.2.3/32",
       0,
       {3},
       false},
      {"no enabled device link",
       R"({"id":3,"role":"device","disabled":true},{"id":6,"role":"device","disabled":true})",
       {},
       "10.1.2.3/32",
       0,
       {3, 6},
       false},
      {"no device link", R"({"id":9,"role":"shared","bypass":true})", {}, "10.1.2.3/32", 0, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TraceCapture log;
    Model model;
    model.device(11, "100.64.0.3/32", c.priv, c.portGroup);
    PlatformConfig cfg = withLinks(c.links);
    // The custom routes are set by hand and the assignment step is called alone, so the cases do
    // not depend on how link entries are turned into routes.
    OverlayIPConfig ip;
    for (const auto& [pg, target] : c.custom)
      ip.custom_routes[pg].insert(cidr(target), Route(cidr(target), IPAddress(), IPAddress(), ""));
    IPTrie<DeviceMappingInfo> map;
    std::map<int, IPTrie<IPCidr>> index;
    ip.generatePortGroupAssignment(cfg, model.cfg, map, index);
    EXPECT_EQ(groupsOf(map, "100.64.0.3/32"), c.expected);
    // Every chosen group needs its own reverse entry, so a device on three groups is looked up in
    // three tries.
    for (int pg : c.expected) {
      auto hit = index[pg].find_exact(cidr(c.priv));
      // Must stop the test here: the next line dereferences the hit, and the lookup above has
      // already created an empty trie for a group that had none.
      ASSERT_NE(hit, index[pg].end()) << pg;
      EXPECT_EQ(hit->second, cidr("100.64.0.3/32"));
    }
    // Catches reverse entries in groups that were not chosen. With no device link at all the index
    // has to stay empty.
    EXPECT_EQ(index.size(), c.expected.size());
    const std::string line = log.line("Invalid port group assignment for device (ignored)");
    // An empty line stands for no such message, so this one comparison covers both the cases that
    // must warn and those that must not.
    EXPECT_EQ(!line.empty(), c.invalidAssignment) << line;
    if (c.invalidAssignment) {
      EXPECT_TRUE(contains(line, "link_id=" + std::to_string(c.portGroup))) << line;
    }
  }
}

// What the device map holds besides plain devices, and which step wins a prefix.
TEST(OverlayIPConfig, DeviceMapEntries) {
  TraceCapture log;
  // With a default group set, the local LSI addresses enter the device map under that group, which
  // is where the 2001:10::1/128 entry with group 2 comes from. This is state shared between tests
  // and is put back after the pass.
  nmtest::platform().defaultOverlayPortGroup = 2;
  Model model;
  M2LocalDevice& nat = model.device(11, "100.64.0.3/32", "192.168.1.3/32");
  // The model holds the same object that was returned, so changes made after the insertion are
  // still seen by the pass.
  nat.macLockdown = true;
  nat.mac = MACAddress(std::string("02:00:00:00:00:03"));
  nat.natBcast = true;
  model.device(12, "100.64.0.4/32");  // no private prefix: seen under its own
  M2AgileDevice& roaming = model.agile(13, "laptop", "100.64.0.5/32", "192.168.1.5/32", 3);
  roaming.portForwards.emplace(PortForward::Source(IPAddress(std::string("10.0.0.1")), "tcp", 8080), 80);
  // Unlike the plain device above, an agile device with no private prefix gets no map entry, just
  // a log line. The size check below depends on its absence.
  model.agile(14, "phone", "100.64.0.6/32", "");
  model.device(15, "203.0.113.0/24", "", 2);  // beats the bypass address below
  model.bypassIP(21, "203.0.113.0/24");
  model.bypassIP(22, "198.51.100.0/24");
  // A host name has no prefix, so it adds nothing to the map.
  model.bypassHost(23, "updates.example");
  model.device(16, "1.0.0.1/32", "", 3);  // beats the local LSI
  // Link 9 is disabled yet still appears in the groups of the bypass entries: a disabled link
  // bears no routes, but prefixes are still mapped to it.
  PlatformConfig cfg = withLinks(
      R"({"id":2,"role":"device"},{"id":3,"role":"device"},{"id":8,"role":"shared","bypass":true},
         {"id":9,"role":"shared","bypass":true,"disabled":true})");
  Pass pass;
  pass.run(cfg, model);
  // Restored before the checks, because a failing ASSERT leaves the function and would carry the
  // setting into later tests.
  nmtest::platform().defaultOverlayPortGroup = 0;

  // Entries with id 0 belong to no device: the two bypass defaults and the local IPv6 LSI. Where
  // no private prefix is given, the public one is repeated.
  const struct {
    const char* key;
    int64_t id;
    const char* priv;
    std::vector<int> groups;
    bool bypass;
    const char* ident;
  } expected[] = {
      {"100.64.0.3/32", 11, "192.168.1.3/32", {2, 3}, false, ""},
      {"100.64.0.4/32", 12, "100.64.0.4/32", {2, 3}, false, ""},
      {"100.64.0.5/32", 13, "192.168.1.5/32", {3}, false, "laptop"},
      {"203.0.113.0/24", 15, "203.0.113.0/24", {2}, false, ""},
      {"198.51.100.0/24", 22, "198.51.100.0/24", {8, 9}, true, ""},
      {"0.0.0.0/0", 0, "0.0.0.0/0", {8, 9}, true, ""},
      {"::/0", 0, "::/0", {8, 9}, true, ""},
      {"1.0.0.1/32", 16, "1.0.0.1/32", {3}, false, ""},
      {"2001:10::1/128", 0, "2001:10::1/128", {2}, false, ""},
  };
  // Nine entries. The count shows that the phone, the host name and the bypass address that lost
  // its prefix to device 15 left no extra ones.
  EXPECT_EQ(pass.deviceMap.size(), std::size(expected));
  for (const auto& e : expected) {
    SCOPED_TRACE(e.key);
    auto it = pass.deviceMap.find_exact(cidr(e.key));
    ASSERT_NE(it, pass.deviceMap.end());
    const DeviceMappingInfo& d = it->second;
    EXPECT_EQ(d.id, e.id);
    EXPECT_EQ(d.public_ip, cidr(e.key));
    EXPECT_EQ(d.private_ip, cidr(e.priv));
    EXPECT_EQ(d.port_groups, e.groups);
    EXPECT_EQ(d.bypass, e.bypass);
    EXPECT_EQ(d.ident, e.ident);
  }
  const DeviceMappingInfo& n = pass.deviceMap.find_exact(cidr("100.64.0.3/32"))->second;
  EXPECT_TRUE(n.mac_lockdown && n.nat_bcast);
  EXPECT_EQ(n.mac, MACAddress(std::string("02:00:00:00:00:03")));
  EXPECT_EQ(pass.deviceMap.find_exact(cidr("100.64.0.5/32"))->second.port_forwards, roaming.portForwards);
  EXPECT_TRUE(pass.deviceMap.find_exact(cidr("100.64.0.3/32"))->second.port_forwards.empty());
  EXPECT_TRUE(contains(log.line("No private IP set for agile device"), "ident=phone"));

  // Private to public, per group.
  EXPECT_EQ(pass.index[3].find_exact(cidr("192.168.1.5/32"))->second, cidr("100.64.0.5/32"));
  EXPECT_EQ(pass.index[2].find_exact(cidr("192.168.1.3/32"))->second, cidr("100.64.0.3/32"));
  EXPECT_EQ(pass.index[2].find_exact(cidr("2001:10::1/128"))->second, cidr("2001:10::1/128"));
  EXPECT_EQ(pass.index[3].find_exact(cidr("1.0.0.1/32"))->second, cidr("1.0.0.1/32"));
  EXPECT_EQ(pass.index[9].find_exact(cidr("::/0"))->second, cidr("::/0"));

  // A second pass starts from nothing: no default group, no bypass link.
  Model plain;
  plain.device(31, "100.64.1.1/32");
  OverlayIPConfig again;
  // The maps still hold the first pass's entries when they are handed in, so a result of one entry
  // proves they are emptied and not merged.
  again.createConfig(withLinks(R"({"id":2,"role":"device"})"), nullptr, plain.cfg, pass.deviceMap,
                     pass.index);
  EXPECT_EQ(pass.deviceMap.size(), 1u);
  EXPECT_EQ(groupsOf(pass.deviceMap, "100.64.1.1/32"), std::vector<int>{2});
  // Groups 3, 8 and 9 of the first pass must be gone as well; group 2 is the sole device link
  // left.
  EXPECT_EQ(pass.index.size(), 1u);
}

// Policies decide which remote and local prefixes a group routes to.
TEST(OverlayIPConfig, PolicyRoutes) {
  TraceCapture log;
  Model model;
  M2Device* a = &model.device(11, "10.2.0.10/32", "", 2);
  M2Device* b = &model.device(12, "10.3.0.10/32", "", 3);
  M2Device* shared = &model.device(13, "10.5.0.9/32");  // on both groups
  model.peer(7, "1.0.0.7");
  model.peer(8, "1.0.0.8");
  M2Device* r70 = model.remote(7, 70, "10.70.0.0/24");
  M2Device* r71 = model.remote(7, 71, "10.71.0.5/32");
  M2Device* r72 = model.remote(7, 72, "10.72.0.0/24");
  M2Device* r80 = model.remote(8, 80, "10.80.0.0/24");
  M2Device* r81 = model.remote(8, 81, "1.0.0.8/32");  // the peer's own LSI
  // Peer 99 is not in the model, so this device gives no route, just the log line checked at the
  // end.
  M2Device* r99 = model.remote(99, 99, "10.99.0.0/24");
  M2DeviceGroup* ga = model.group(1, {a});
  M2DeviceGroup* gb = model.group(2, {b});
  model.policy(ga, model.group(3, {r70, r71}));
  model.policy(ga, model.group(4, {r72}), true);          // blocking
  model.policy(ga, model.group(5, {r80}), false, false);  // overlay disabled
  model.policy(gb, ga);                                   // b reaches a
  model.policy(gb, model.group(6, {r81, r99}));
  model.policy(model.group(7, {shared}), model.group(8, {r80}));
  PlatformConfig cfg = withLinks(
      R"({"id":2,"role":"device","ip_configs":[{"proto":"static","addrfam":"ipv4","ipaddr":"10.2.0.1/24"}],
          "routes":[{"target":"10.71.0.5/32","next_hop":"10.2.0.254"},{"target":"10.70.0.0/24","next_hop":"127.1.1.1"}]},
         {"id":3,"role":"device","ip_configs":[{"proto":"static","addrfam":"ipv4","ipaddr":"10.3.0.1/24"}],
          "routes":[{"target":"10.2.0.10/32","next_hop":"127.1.1.1"}]})");
  Pass pass;
  pass.run(cfg, model);

  // The LSI of peer 7 stays although both of its device routes gave way to custom ones.
  EXPECT_EQ(show(pass.ip.remote_routes, 2),
            (Strings{"0.0.0.0/0 via 127.1.1.1 src 10.2.0.1", "1.0.0.7/32 via 127.1.1.1 src 1.0.0.1",
                     "10.80.0.0/24 via 127.1.1.1 src 10.2.0.1", "::/0 via ::ffff:127.1.1.1"}));
  EXPECT_EQ(show(pass.ip.remote_routes, 3),
            (Strings{"0.0.0.0/0 via 127.1.1.1 src 10.3.0.1", "1.0.0.8/32 via 127.1.1.1 src 10.3.0.1",
                     "10.80.0.0/24 via 127.1.1.1 src 10.3.0.1", "::/0 via ::ffff:127.1.1.1"}));
  // The shared device leaves each group by a route of its own; group 3's
  // route to a (reachable by policy) is its custom route's, identical.
  EXPECT_EQ(show(pass.ip.local_routes, 2), Strings{"10.5.0.9/32"});
  EXPECT_EQ(show(pass.ip.local_routes, 3), Strings{"10.5.0.9/32"});
  EXPECT_EQ(show(pass.ip.custom_routes, 3),
            (Strings{"10.2.0.10/32 via 127.1.1.1 src 10.3.0.1", "10.3.0.0/24 src 10.3.0.1"}));

  // Custom routes win: a different one with a warning, an identical one without.
  EXPECT_EQ(log.count("Conflicting route (removed)"), 1);
  const std::string conflict = log.line("Conflicting route (removed)");
  EXPECT_TRUE(contains(conflict, "remote=") && contains(conflict, "custom=") &&
              contains(conflict, "10.71.0.5"))
      << conflict;
  EXPECT_TRUE(contains(log.line("generateRemoteDeviceRoutes unknown peer"), "peer_id=99"));
  // Both groups hold a device that some policy covers, so neither may be reported as unreached.
  EXPECT_FALSE(log.has("No device with policy found in portgroup"));
}

// A group no policy reaches gets the default routes alone; bypass addresses
// need a known gateway.
TEST(OverlayIPConfig, BypassAndUnreachableGroups) {
  const struct {
    const char* name;
    // A value of -1 means that no bypass gateway is known; 40 is the id of the peer added below.
    int64_t gateway;
    bool bypassGateway;
    Strings remote2;
    // Link 8 bears remote routes just when this device is itself the gateway. They show no source
    // because the link has no address.
    Strings remote8;
    bool warned;
  } cases[] = {
      {"gateway unknown",
       -1,
       false,
       {"0.0.0.0/0 via 127.1.1.1 src 10.2.0.1", "::/0 via ::ffff:127.1.1.1"},
       {},
       true},
      {"gateway known",
       40,
       false,
       {"0.0.0.0/0 via 127.1.1.1 src 10.2.0.1", "1.0.0.40/32 via 127.1.1.1 src 1.0.0.1",
        "203.0.113.0/24 via 127.1.1.1 src 10.2.0.1", "::/0 via ::ffff:127.1.1.1"},
       {},
       false},
      {"this device is the bypass gateway",
       40,
       true,
       {"0.0.0.0/0 via 127.1.1.1 src 10.2.0.1", "1.0.0.40/32 via 127.1.1.1 src 1.0.0.1",
        "203.0.113.0/24 via 127.1.1.1 src 10.2.0.1", "::/0 via ::ffff:127.1.1.1"},
       {"0.0.0.0/0 via 127.1.1.1", "::/0 via ::ffff:127.1.1.1"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TraceCapture log;
    Model model;
    model.peer(40, "1.0.0.40");
    model.cfg.attrs.bypassGateway = c.gateway;
    model.cfg.attrs.isBypassGateway = c.bypassGateway;
    M2Device* a = &model.device(11, "10.2.0.10/32", "", 2);
    model.policy(model.group(1, {a}), model.group(2, {model.bypassIP(21, "203.0.113.0/24")}));
    // Link 3 is enabled but no device is assigned to it, so it gets sourceless default routes and
    // the log line about a missing policy in all three cases.
    PlatformConfig cfg = withLinks(
        R"({"id":2,"role":"device","ip_configs":[{"proto":"static","addrfam":"ipv4","ipaddr":"10.2.0.1/24"}]},
           {"id":3,"role":"device"},{"id":8,"role":"shared","bypass":true})");
    Pass pass;
    pass.run(cfg, model);
    EXPECT_EQ(show(pass.ip.remote_routes, 2), c.remote2);
    EXPECT_EQ(show(pass.ip.remote_routes, 3),
              (Strings{"0.0.0.0/0 via 127.1.1.1", "::/0 via ::ffff:127.1.1.1"}));
    EXPECT_EQ(show(pass.ip.remote_routes, 8), c.remote8);
    EXPECT_TRUE(contains(log.line("No device with policy found in portgroup"), "link_id=3"));
    EXPECT_EQ(log.count("No bypass gateway set - ignoring bypass IPs"), c.warned ? 1 : 0);
    if (c.warned) {
      EXPECT_TRUE(contains(log.line("No bypass gateway set"), "bypass_gateway_id=-1"));
    }
    // The bypass address belongs to the bypass link, whose local routes only
    // ever point at devices of other groups.
    EXPECT_EQ(groupsOf(pass.deviceMap, "203.0.113.0/24"), std::vector<int>{8});
    EXPECT_TRUE(show(pass.ip.local_routes, 8).empty());
  }
}

// With a local bypass, devices of the bypass peers become reachable through
// the bypass links too.
TEST(OverlayIPConfig, LocalBypassPrefixes) {
  Model model;
  model.cfg.attrs.localBypass = true;
  model.cfg.attrs.isBypassGateway = true;
  model.cfg.attrs.bypassPeers = {7};
  model.peer(7, "1.0.0.7");
  model.peer(8, "1.0.0.8");
  M2Device* a = &model.device(11, "10.2.0.10/32", "", 2);
  M2Device* host = model.bypassHost(30, "updates.example");
  M2Device* r7 = model.remote(7, 70, "10.70.0.0/24");
  M2Device* r8 = model.remote(8, 80, "10.80.0.0/24");
  // The bypass host stands on the local side of the policy beside a, which makes this a policy for
  // traffic that enters through the bypass links.
  model.policy(model.group(1, {a, host}), model.group(2, {r7, r8}));
  PlatformConfig cfg = withLinks(R"({"id":2,"role":"device"},{"id":8,"role":"shared","bypass":true},
                                    {"id":9,"role":"shared","bypass":true,"disabled":true})");
  Pass pass;
  pass.run(cfg, model);
  EXPECT_EQ(show(pass.ip.remote_routes, 8),
            (Strings{"0.0.0.0/0 via 127.1.1.1", "1.0.0.7/32 via 127.1.1.1 src 1.0.0.1",
                     "10.70.0.0/24 via 127.1.1.1", "::/0 via ::ffff:127.1.1.1"}));
  EXPECT_TRUE(show(pass.ip.remote_routes, 9).empty()) << "disabled links bear no routes";
}

TEST(OverlayIPConfig, InvalidModelBuildsNothing) {
  TraceCapture log;
  Model model;
  model.device(11, "10.2.0.10/32");
  model.cfg.invalid = true;
  // One warning more than the log line quotes: the third must be in it and the fourth must not,
  // while items=4 still gives the full count.
  for (const char* w : {"one", "two", "three", "four"}) model.cfg.warnings.push_back(w);
  Pass pass;
  // Seeded so that a pass that cleared the map before checking the model would be noticed.
  pass.deviceMap.insert({cidr("10.9.9.9/32"), DeviceMappingInfo()});
  pass.run(withLinks(R"({"id":2,"role":"device"})"), model);
  // Extra addresses are accepted even after a failed pass, for groups that have no entry yet.
  // Group 2 then lists the vip alone, without the LSI addresses a good pass would add.
  pass.ip.addMiscAddrs({{2, {{"vip", cidr("10.2.0.99/32")}}}, {5, {{"agent", cidr("fd00::5/128")}}}});
  EXPECT_FALSE(pass.ip.valid);
  const std::string line = log.line("OverlayIPConfig::createConfig: M2 configuration invalid or incomplete");
  EXPECT_TRUE(contains(line, "three") && !contains(line, "four") && contains(line, "items=4")) << line;
  EXPECT_TRUE(pass.ip.lsi_routes.empty() && pass.ip.custom_routes.empty() && pass.ip.remote_routes.empty());
  EXPECT_EQ(pass.deviceMap.size(), 1u) << "the previous map is left alone";
  EXPECT_EQ(addrs(pass.ip, 2), Strings{"vip 10.2.0.99/32"});
  EXPECT_EQ(addrs(pass.ip, 5), Strings{"agent fd00::5/128"});
}

// A lease counts until its expiry; its routes replace the link's own.
TEST(OverlayIPConfig, DhcpLease) {
  velomar::test::ManualClock clock;
  velomar::test::ScopedClock installed(clock);
  // Read after the manual clock is installed, so it is the same time the pass will see and the
  // case that expires exactly now is not a race.
  const int64_t now = get_monotonic_time();
  const struct {
    const char* name;
    // The expiry must lie strictly after the current time: now + 1 is usable, now is not.
    int64_t expires;
    const char* lease;
    bool usable;
  } cases[] = {
      {"expires later", now + 1, "10.8.0.20/24", true},
      {"expires now", now, "10.8.0.20/24", false},
      {"no prefix", now + 1000, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TraceCapture log;
    nmtest::TestDhcp dhcp;
    dhcp.expires = c.expires;
    // An empty string becomes a default prefix, which makes the lease unusable however late it
    // expires.
    dhcp.lease = *c.lease ? cidr(c.lease) : IPCidr();
    // The lease's own route to its prefix replaces the one made for it.
    dhcp.leaseRoutes = {Route(cidr("172.16.0.0/12"), IPAddress(std::string("10.8.0.1")), IPAddress(), ""),
                        Route(cidr("10.8.0.0/24"), IPAddress(std::string("10.8.0.1")), IPAddress(), "")};
    Model model;
    PlatformConfig cfg =
        withLinks(R"({"id":2,"role":"device","ip_configs":[{"proto":"dhcp","addrfam":"ipv4"}],
                                       "routes":[{"target":"172.16.0.0/12","next_hop":"10.8.0.254"}]})");
    Pass pass;
    pass.run(cfg, model, &dhcp);
    if (c.usable) {
      EXPECT_EQ(addrs(pass.ip, 2),
                (Strings{"_lsi 1.0.0.1/32", "_lsi6 2001:10::1/128", "ovl_ip 10.8.0.20/24"}));
      EXPECT_EQ(show(pass.ip.custom_routes, 2), (Strings{"10.8.0.0/24 via 10.8.0.1 src 10.8.0.20",
                                                         "172.16.0.0/12 via 10.8.0.1 src 10.8.0.20"}));
      EXPECT_TRUE(log.has("OverlayIPConfig::generateCustomRoutes including DHCP binding"));
    } else {
      // Without a usable lease the link's own route stays. It has no source, since the link has no
      // other address.
      EXPECT_EQ(show(pass.ip.custom_routes, 2), Strings{"172.16.0.0/12 via 10.8.0.254"});
      EXPECT_TRUE(log.has("OverlayIPConfig::generateCustomRoutes DHCP configured but no valid binding"));
    }
  }
}

TEST(OverlayIPConfig, RemovingConflicts) {
  TraceCapture log;
  IPTrie<Route> custom, target;
  const Route same(cidr("10.1.0.0/16"), IPAddress(std::string("10.0.0.1")), IPAddress(), "");
  custom.insert({same.getTarget(), same});
  custom.insert(
      {cidr("10.2.0.0/16"), Route(cidr("10.2.0.0/16"), IPAddress(std::string("10.0.0.1")), IPAddress(), "")});
  custom.insert({cidr("fd00::/64"), Route(cidr("fd00::/64"), IPAddress(), IPAddress(), "")});
  for (const char* t : {"10.0.0.0/8", "10.1.0.0/16", "10.2.0.0/16", "10.2.0.0/24", "fd00::/64"}) {
    const Route r = std::string(t) == "10.1.0.0/16"
                        ? same
                        : Route(cidr(t), IPAddress(std::string("127.1.1.1")), IPAddress(), "");
    target.insert({r.getTarget(), r});
  }
  OverlayIPConfig::removeConflictingRoutes(custom, target, "custom", "local");
  Strings left;
  for (const auto& e : target) left.push_back(show(e.second));
  EXPECT_EQ(left, (Strings{"10.0.0.0/8 via 127.1.1.1", "10.2.0.0/24 via 127.1.1.1"}));
  EXPECT_EQ(log.count("Conflicting route (removed)"), 2);
  // Removal works on the target set alone; the custom set keeps its three routes.
  EXPECT_EQ(custom.size(), 3u);
}

}  // namespace
