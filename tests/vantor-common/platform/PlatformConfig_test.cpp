/*
 * Checks how a platform configuration is read, searched, ordered, validated, loaded and saved. The
 * view classes wrap a pointer into the parsed JSON and turn missing or mistyped keys into
 * defaults, so a document has to outlive the views taken from it. The lookup tests fix which of
 * several matches wins and when disabled links are skipped. The file tests work on platform.json
 * in a folder of their own and check the content, the error state and the log lines together,
 * since a failed load must empty the object and say why.
 */
#include "vantor-common/platform/PlatformConfig.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "vantor-common/platform/PlatformConfigTest.h"

namespace {

using namespace platform_test;

// Every key of every view, once absent and once holding a value of another
// JSON type.
TEST(PlatformViews, AbsentAndMistypedKeysReadAsDefaults) {
  // Both objects own their JSON for the whole test; the table below hands raw pointers from them
  // to short-lived views.
  auto absent = object("{}");
  // Numbers and booleans are given as strings such as "3" and "true" on purpose: they must not be
  // converted.
  auto mistyped = object(R"({"type": 1, "label": [], "apn": true, "num": "3", "slot": false,
    "ifname": 2, "mtu": "1500", "vlan": "true", "vlan_tag": "10", "vlan_parent": 1, "macaddr": {},
    "id": "4", "name": 5, "role": true, "prio": "3", "lm_config_id": [], "ip_nat": 7,
    "bypass": "true", "snat": 1, "publish_ip": "yes", "stp": 1, "disabled": "true",
    "interfaces": "eth0", "ip_configs": {}, "routes": "r",
    "proto": 1, "addrfam": 4, "ipaddr": 1, "gateway": false, "dns": "8.8.8.8"})");

  struct Case {
    const char* what;
    // Turns whatever the getter returns into text, so that strings, numbers, flags and pointers
    // fit in one table.
    std::function<std::string(JsonHash*)> read;
    const char* whenAbsent;
    const char* whenMistyped;
  };
  auto s = [](const std::string& v) { return v; };
  auto i = [](int v) { return std::to_string(v); };
  auto b = [](bool v) { return std::string(v ? "true" : "false"); };
  auto p = [](const void* v) { return std::string(v == nullptr ? "null" : "set"); };
  // For most getters a mistyped value reads like an absent one. The exceptions are publish_ip and
  // stp, which are true when absent but false when they hold something that is no boolean. A
  // priority falls back to 0, where the other numbers fall back to -1.
  const Case cases[] = {
      {"port type", [&](JsonHash* h) { return s(PortConfig(h).getType()); }, "", ""},
      {"port label", [&](JsonHash* h) { return s(PortConfig(h).getLabel()); }, "", ""},
      {"port apn", [&](JsonHash* h) { return s(PortConfig(h).getAPN()); }, "", ""},
      {"port num", [&](JsonHash* h) { return i(PortConfig(h).getPortNum()); }, "-1", "-1"},
      {"port slot", [&](JsonHash* h) { return i(PortConfig(h).getSlotNum()); }, "-1", "-1"},
      {"port wireless", [&](JsonHash* h) { return b(PortConfig(h).isWireless()); }, "false", "false"},
      {"port root", [&](JsonHash* h) { return PortConfig(h).getRootInterfaceName(); }, "", ""},
      {"port mtu", [&](JsonHash* h) { return i(PortConfig(h).getMTU()); }, "-1", "-1"},
      {"if name", [&](JsonHash* h) { return s(IfConfig(h).getIfName()); }, "", ""},
      {"if mtu", [&](JsonHash* h) { return i(IfConfig(h).getMTU()); }, "-1", "-1"},
      {"if vlan", [&](JsonHash* h) { return b(IfConfig(h).isVlan()); }, "false", "false"},
      {"if vlan_tag", [&](JsonHash* h) { return i(IfConfig(h).getVlanTag()); }, "-1", "-1"},
      {"if vlan_parent", [&](JsonHash* h) { return s(IfConfig(h).getVlanParent()); }, "", ""},
      {"if macaddr", [&](JsonHash* h) { return s(IfConfig(h).getMacAddr()); }, "", ""},
      {"link id", [&](JsonHash* h) { return i(LinkConfig(h).getID()); }, "-1", "-1"},
      {"link name", [&](JsonHash* h) { return s(LinkConfig(h).getName()); }, "", ""},
      {"link role", [&](JsonHash* h) { return s(LinkConfig(h).getRole()); }, "", ""},
      {"link prio", [&](JsonHash* h) { return i(LinkConfig(h).getPriority()); }, "0", "0"},
      {"link lm group", [&](JsonHash* h) { return i(LinkConfig(h).getLMGroupID()); }, "-1", "-1"},
      {"link ip_nat", [&](JsonHash* h) { return s(LinkConfig(h).getPublicIP()); }, "", ""},
      {"link bypass", [&](JsonHash* h) { return b(LinkConfig(h).getBypass()); }, "false", "false"},
      {"link snat", [&](JsonHash* h) { return b(LinkConfig(h).getSNAT()); }, "false", "false"},
      {"link publish_ip", [&](JsonHash* h) { return b(LinkConfig(h).getPublish()); }, "true", "false"},
      {"link stp", [&](JsonHash* h) { return b(LinkConfig(h).getSTP()); }, "true", "false"},
      {"link disabled", [&](JsonHash* h) { return b(LinkConfig(h).isDisabled()); }, "false", "false"},
      {"link interfaces", [&](JsonHash* h) { return p(LinkConfig(h).getIfNames()); }, "null", "null"},
      {"link first name", [&](JsonHash* h) { return LinkConfig(h).getIfName(); }, "", ""},
      {"link routes", [&](JsonHash* h) { return p(LinkConfig(h).getRoutes()); }, "null", "null"},
      {"ip proto", [&](JsonHash* h) { return s(IPConfig(h).getProto()); }, "", ""},
      {"ip addrfam", [&](JsonHash* h) { return s(IPConfig(h).getAddrFam()); }, "", ""},
      {"ip ipaddr", [&](JsonHash* h) { return s(IPConfig(h).getIPAddr()); }, "", ""},
      {"ip gateway", [&](JsonHash* h) { return s(IPConfig(h).getGateway()); }, "", ""},
      {"ip dns", [&](JsonHash* h) { return p(IPConfig(h).getDNS()); }, "null", "null"},
      {"ip dns text", [&](JsonHash* h) { return IPConfig(h).getDNSStr(); }, "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.read(absent.get()), c.whenAbsent) << c.what << " absent";
    EXPECT_EQ(c.read(mistyped.get()), c.whenMistyped) << c.what << " mistyped";
    // A view over nothing reads like an empty object, but not "valid".
    EXPECT_EQ(c.read(nullptr), c.whenAbsent) << c.what << " null view";
  }
  // This tells a view over nothing from a view over an empty object, which the getters cannot do.
  EXPECT_FALSE(PortConfig(nullptr).isValid());
  EXPECT_TRUE(PortConfig(absent.get()).isValid());
}

// The counterpart to the defaults: real values read through the views, including the nested lists
// of a link.
TEST(PlatformViews, PresentValues) {
  PlatformConfig cfg = loaded(kSample);
  std::vector<PortConfig> ports;
  cfg.getPorts(ports);
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(ports[2].getLabel(), "cell1");
  EXPECT_EQ(ports[2].getAPN(), "internet");
  EXPECT_EQ(ports[2].getSlotNum(), 1);
  EXPECT_TRUE(ports[2].isCellular());
  // A cellular port counts as wireless as well.
  EXPECT_TRUE(ports[2].isWireless());
  // The port has no MTU key of its own; the 1500 comes from its interface eth0.
  EXPECT_EQ(ports[0].getMTU(), 1500);
  EXPECT_EQ(ports[1].getRootInterfaceName(), "eth1");

  std::vector<LinkConfig> links;
  cfg.getLinks(links);
  ASSERT_EQ(links.size(), 3u);
  EXPECT_EQ(links[0].getPriority(), 1);
  EXPECT_EQ(links[1].getRole(), "device");
  std::vector<IPConfig> ips;
  links[1].getIPConfigs(ips);
  ASSERT_EQ(ips.size(), 1u);
  EXPECT_EQ(ips[0].getIPAddr(), "192.168.1.1/24");
  std::vector<Route> routes;
  links[1].getRoutes(routes);
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes[0].getTargetStr(), "10.1.0.0/16");
  EXPECT_EQ(routes[0].getNextHopStr(), "192.168.1.254");

  // A negative priority reads as 0, and the role "disabled" disables a link even without a
  // "disabled" key.
  auto link = object(R"({"prio": -5, "publish_ip": false, "stp": true, "role": "disabled"})");
  EXPECT_EQ(LinkConfig(link.get()).getPriority(), 0);
  EXPECT_FALSE(LinkConfig(link.get()).getPublish());
  EXPECT_TRUE(LinkConfig(link.get()).getSTP());
  EXPECT_TRUE(LinkConfig(link.get()).isDisabled());
}

// Each list builder keeps only object entries, in order; a missing array
// gives an empty list (which replaces what the vector held).
TEST(PlatformViews, ListBuildersSkipEntriesThatAreNoObjects) {
  PlatformConfig cfg = loaded(R"({"ports": [1, {"label": "a"}, "x", {"label": "b"}],
    "links": [null, {"id": 1, "ip_configs": [{"proto": "dhcp"}, 3], "routes": [{"target": "10.0.0.0/8"}, "r"]}]})");
  // Starts with one empty view, so a size of 2 after the call shows that the old content was
  // dropped.
  std::vector<PortConfig> ports{PortConfig()};
  cfg.getPorts(ports);
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[1].getLabel(), "b");
  std::vector<LinkConfig> links;
  cfg.getLinks(links);
  ASSERT_EQ(links.size(), 1u);
  std::vector<IPConfig> ips;
  links[0].getIPConfigs(ips);
  EXPECT_EQ(ips.size(), 1u);
  std::vector<Route> routes;
  links[0].getRoutes(routes);
  EXPECT_EQ(routes.size(), 1u);

  // The document has a key but no "ports". The vector still holds two views from before and must
  // come back empty.
  PlatformConfig empty = loaded("{\"x\": 1}");
  empty.getPorts(ports);
  EXPECT_TRUE(ports.empty());
}

// Interfaces are expected in an order in which a parent precedes its VLANs, whatever order the
// document has. Port interfaces name their parent in "vlan_parent", while the plain names of a
// link are related by the part before the dot.
TEST(PlatformViews, VlanParentsComeFirst) {
  struct Case {
    const char* interfaces;
    std::vector<std::string> expected;
  };
  // The parent moves to just before its first VLAN and the others keep their relative order: a,
  // eth0.10, b, eth0 becomes a, eth0, eth0.10, b. In the last row one parent serves two VLANs, and
  // the number between them is dropped.
  const Case cases[] = {
      {R"([{"ifname": "eth0.10", "vlan_parent": "eth0"}, {"ifname": "eth0"}])", {"eth0", "eth0.10"}},
      {R"([{"ifname": "eth0"}, {"ifname": "eth0.10", "vlan_parent": "eth0"}])", {"eth0", "eth0.10"}},
      {R"([{"ifname": "x"}, {"ifname": "eth0.10", "vlan_parent": "eth0"}, {"ifname": "eth0"}])",
       {"x", "eth0", "eth0.10"}},
      // An unrelated interface between the VLAN and its parent.
      {R"([{"ifname": "a"}, {"ifname": "eth0.10", "vlan_parent": "eth0"}, {"ifname": "b"}, {"ifname": "eth0"}])",
       {"a", "eth0", "eth0.10", "b"}},
      {R"([{"ifname": "eth0.10", "vlan_parent": "eth0"}, 7, {"ifname": "eth0.20", "vlan_parent": "eth0"},
          {"ifname": "eth0"}])",
       {"eth0", "eth0.10", "eth0.20"}},
  };
  for (const Case& c : cases) {
    auto port = object(std::string("{\"interfaces\": ") + c.interfaces + "}");
    std::vector<IfConfig> ifs;
    PortConfig(port.get()).getInterfaces(ifs);
    std::vector<std::string> names;
    for (const IfConfig& i : ifs) names.push_back(i.getIfName());
    EXPECT_EQ(names, c.expected) << c.interfaces;
  }

  struct NameCase {
    const char* interfaces;
    std::vector<std::string> expected;
  };
  // In the second row eth1 comes last and moves up in front of eth1.20, past eth3, while eth2
  // stays first.
  const NameCase names[] = {
      {R"(["eth1.20", "eth1", "eth2"])", {"eth1", "eth1.20", "eth2"}},
      {R"(["eth2", "eth1.20", "eth3", "eth1"])", {"eth2", "eth1", "eth1.20", "eth3"}},
      // "eth10" does not begin with "eth1."; numbers are skipped.
      {R"(["eth10", 4, "eth1"])", {"eth10", "eth1"}},
  };
  for (const NameCase& c : names) {
    auto link = object(std::string("{\"interfaces\": ") + c.interfaces + "}");
    // A leftover name that must be gone afterwards, as this overload replaces the content of the
    // vector.
    std::vector<std::string> out{"stale"};
    LinkConfig(link.get()).getIfNames(out);
    EXPECT_EQ(out, c.expected) << c.interfaces;
  }

  // A long list keeps every parent before its VLANs.
  std::string many = "[";
  // Builds the worst order: eth0.5 to eth19.5 first, then the parents from eth19 down to eth0, so
  // each parent has to move. The last name gets no comma, which would break the JSON.
  for (int n = 0; n < 20; ++n) many += "\"eth" + std::to_string(n) + ".5\",";
  for (int n = 19; n >= 0; --n) many += "\"eth" + std::to_string(n) + (n == 0 ? "\"" : "\",");
  auto link = object("{\"interfaces\": " + many + "]}");
  std::vector<std::string> out;
  LinkConfig(link.get()).getIfNames(out);
  // Twenty VLANs and twenty parents: nothing may be lost or doubled by the moves.
  ASSERT_EQ(out.size(), 40u);
  for (int n = 0; n < 20; ++n) {
    auto parent = std::find(out.begin(), out.end(), "eth" + std::to_string(n));
    auto vlan = std::find(out.begin(), out.end(), "eth" + std::to_string(n) + ".5");
    // Compares positions. A parent that was not found would be at the end and fail here.
    EXPECT_LT(parent, vlan) << n;
  }
}

// Questions about one port's interfaces, with a nameless entry in the list and a link whose first
// interface is a number.
TEST(PlatformViews, PortInterfaceQueries) {
  PlatformConfig cfg = loaded(R"({"ports": [
      {"label": "p1", "interfaces": [{"ifname": "eth1"}, {"ifname": "eth0", "mtu": 9000},
                                     {"ifname": "eth1.5", "vlan": true}, {}]},
      {"label": "p2", "interfaces": [{"ifname": "eth2"}]}],
    "links": [{"id": 1, "disabled": true, "interfaces": [3, "eth2"]}]})");
  std::vector<PortConfig> ports;
  cfg.getPorts(ports);
  const PortConfig& p1 = ports[0];
  EXPECT_EQ(p1.getMTU(), -1);  // only the first interface counts
  EXPECT_FALSE(p1.isVLANParent("eth0"));
  // eth1.5 has no "vlan_parent" here, so its parent cannot have been recognised through that key.
  EXPECT_TRUE(p1.isVLANParent("eth1"));
  EXPECT_TRUE(p1.isVLAN("eth1.5"));
  EXPECT_FALSE(p1.isVLAN("eth0"));
  EXPECT_FALSE(p1.isVLAN("nothere"));
  ASSERT_NE(p1.getInterface("eth0"), nullptr);
  // The MTU that getMTU passes over on the second interface can still be reached through the
  // interface itself.
  EXPECT_EQ(p1.getInterface("eth0")->getIntValue("mtu"), 9000);
  std::set<std::string> names{"kept"};
  p1.getInterfaceNames(names);
  // Names are added to the set. The entry without "ifname" contributes an empty string, so callers
  // have to expect one.
  EXPECT_EQ(names, (std::set<std::string>{"", "eth0", "eth1", "eth1.5", "kept"}));
  EXPECT_FALSE(p1.isAssigned(cfg));
  // The number at the front of the link's list does not hide eth2 behind it.
  EXPECT_TRUE(ports[1].isAssigned(cfg));  // a disabled link counts
}

// eth0 is on two ports and on two links, so each lookup has to settle for one of them. The tests
// also fix that the pointers returned lead into the document itself.
TEST(PlatformLookups, FirstMatchAndDisabledLinks) {
  PlatformConfig cfg = loaded(R"({
    "ports": [{"label": "p0", "interfaces": []},
              {"label": "p1", "interfaces": [{"ifname": "eth0"}, {"ifname": "a/b"}, {"ifname": "x[1]"}]},
              {"label": "p2", "interfaces": [{"ifname": "eth0"}, {"ifname": "a,b"}, {"ifname": "*"}]}],
    "links": [{"id": 1, "role": "device", "disabled": true, "interfaces": ["eth0"]},
              {"id": 2, "role": "device", "interfaces": ["eth0"], "name": "n"},
              {"id": 3, "role": "disabled", "interfaces": ["eth9"]},
              {"id": 4, "role": "ha", "interfaces": [5, "eth8"]}]})");
  // Selects the const overloads, which must find the same node as the mutable ones.
  const PlatformConfig& ccfg = cfg;

  struct PortCase {
    const char* name;
    const char* label;  // null: no port
  };
  // Names with a slash, brackets, a comma or a star have to match literally and not act as a path
  // or pattern. An empty name finds no port.
  const PortCase ports[] = {{"eth0", "p1"}, {"a/b", "p1"}, {"x[1]", "p1"},   {"a,b", "p2"},
                            {"*", "p2"},    {"", nullptr}, {"eth7", nullptr}};
  for (const PortCase& c : ports) {
    const JsonHash* viaConst = ccfg.findPortByIfName(c.name);
    JsonHash* viaMutable = cfg.findPortByIfName(c.name);
    EXPECT_EQ(viaConst, viaMutable) << c.name;
    if (c.label == nullptr) {
      EXPECT_EQ(viaConst, nullptr) << c.name;
    } else {
      ASSERT_NE(viaConst, nullptr) << c.name;
      EXPECT_EQ(viaConst->getStringValue("label"), c.label) << c.name;
    }
  }
  const JsonHash* ifc = ccfg.findInterfaceByName("eth0");
  // The same address as the first entry under p1: the first match in document order, and no copy.
  EXPECT_EQ(ifc, (*cfg.getPorts()->operator[](1)->getArrayValue("interfaces"))[0]);
  EXPECT_EQ(cfg.findInterfaceByName("eth0"), ifc);
  EXPECT_EQ(cfg.findInterfaceByName("nope"), nullptr);

  // By interface name disabled links are found; by key they are skipped,
  // unless only their role says so.
  EXPECT_EQ(cfg.findLinkByIfName("eth0")->getIntValue("id"), 1);
  EXPECT_EQ(cfg.findLinkByIfName("eth8")->getIntValue("id"), 4);
  // The number 5 in a link's list does not match the text "5".
  EXPECT_EQ(cfg.findLinkByIfName("5"), nullptr);
  EXPECT_EQ(cfg.findLinkBy("role", "device")->getIntValue("id"), 2);
  EXPECT_EQ(cfg.findLinkBy("role", "disabled")->getIntValue("id"), 3);
  // Links 1, 3 and 4 have no name, which reads as empty text. Link 1 is skipped for its "disabled"
  // flag, so link 3 is the first match.
  EXPECT_EQ(cfg.findLinkBy("name", "")->getIntValue("id"), 3);
  EXPECT_EQ(cfg.findLinkBy("role", "span"), nullptr);
  // The null entry shows that matches are appended. Only link 2 is added, because link 1 has the
  // role but is disabled.
  std::vector<const JsonNode*> all{nullptr};
  cfg.findAllLinksBy("role", "device", all);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1]->getIntValue("id"), 2);
  EXPECT_EQ(cfg.haInterface(), "");  // its first entry is no string

  PlatformConfig none;
  // A configuration that was never loaded answers with null for both kinds of lookup.
  EXPECT_EQ(none.findPortByIfName("eth0"), nullptr);
  EXPECT_EQ(none.findLinkBy("role", ""), nullptr);
}

TEST(PlatformLookups, NextPortGroupID) {
  struct Case {
    const char* links;
    int expected;
  };
  // The result is one above the highest id and at least 1: 3 and 7 give 8, while -2 gives 1.
  // Entries that are no objects and ids held as text are ignored, so "9" does not raise the result
  // to 10. With 2147483647 in use adding one would overflow an int; 1 and 3 are taken too, which
  // leaves 2.
  const Case cases[] = {
      {R"({"links": [{"id": 3}, {"id": 7}]})", 8},
      {R"({})", 1},
      {R"({"links": [{"id": -2}, {}]})", 1},
      {R"({"links": [{"id": 7}, "x", {"id": "9"}]})", 8},
      // The top id has no successor: the first free one instead.
      {R"({"links": [{"id": 1}, {"id": 2147483647}, {"id": 3}]})", 2},
  };
  for (const Case& c : cases) EXPECT_EQ(loaded(c.links).getNextPortGroupID(), c.expected) << c.links;
}

// A link has no type of its own; it takes that of the port holding its interface, so the
// configuration is passed in with each question. The relative index starts at 1 and counts links
// of the same kind.
TEST(PlatformViews, LinkPortTypeAndRelativeIndex) {
  PlatformConfig cfg = loaded(R"({
    "ports": [{"type": "wired", "interfaces": [{"ifname": "eth0"}]},
              {"type": "wired", "interfaces": [{"ifname": "eth1"}]},
              {"type": "cell", "interfaces": [{"ifname": "wwan0"}]},
              {"type": "wifi", "interfaces": [{"ifname": "wlan0"}]}],
    "links": [{"role": "shared", "interfaces": ["eth0"]},
              {"role": "shared", "interfaces": ["wwan0"]},
              {"role": "shared", "interfaces": ["eth1"]},
              {"role": "device", "interfaces": ["wlan0"]},
              {"role": "device", "interfaces": ["nowhere"]}]})");
  std::vector<LinkConfig> links;
  cfg.getLinks(links);
  ASSERT_EQ(links.size(), 5u);
  EXPECT_EQ(links[0].relIndex(cfg), 1);
  EXPECT_EQ(links[1].relIndex(cfg), 1);
  // The cellular link listed in between is not counted, so the second shared link on a wired port
  // gets 2.
  EXPECT_EQ(links[2].relIndex(cfg), 2);
  EXPECT_EQ(links[3].relIndex(cfg), 1);
  EXPECT_EQ(links[1].getType(cfg), "cell");
  EXPECT_TRUE(links[1].isCellular(cfg));
  EXPECT_TRUE(links[3].isWireless(cfg));
  EXPECT_FALSE(links[3].isCellular(cfg));
  // The interface is on no port, which gives an empty type and therefore neither cellular nor
  // wireless.
  EXPECT_EQ(links[4].getType(cfg), "");
  EXPECT_FALSE(links[4].isWireless(cfg));

  // An equal object outside the configuration is not the link itself.
  auto copy = object(R"({"role": "shared", "interfaces": ["eth0"]})");
  // A link is recognised by its address and not by its content. The copy is never met in the list,
  // so the count runs through both wired shared links and ends at 2; with no links it stays 0.
  EXPECT_EQ(LinkConfig(copy.get()).relIndex(cfg), 2);
  EXPECT_EQ(LinkConfig(copy.get()).relIndex(PlatformConfig()), 0);
}

// Small helpers that give text: a placeholder link, and the DNS list joined with commas.
TEST(PlatformViews, DummyLinkAndDnsText) {
  // Compared as exact text, so the order of the members matters here as well as their values.
  EXPECT_EQ(LinkConfig::buildDummyDeviceLink()->toString(),
            R"({"id":1,"interfaces":[],"name":"dummy overlay","role":"device"})");
  auto ip = object(R"({"dns": ["8.8.8.8", 5, "1.1.1.1"]})");
  // Entries that are not strings are left out together with their comma.
  EXPECT_EQ(IPConfig(ip.get()).getDNSStr(), "8.8.8.8,1.1.1.1");
  auto none = object(R"({"dns": [5]})");
  EXPECT_EQ(IPConfig(none.get()).getDNSStr(), "");
  auto link = object(R"({"interfaces": []})");
  EXPECT_EQ(LinkConfig(link.get()).getIfName(), "");
  auto number = object(R"({"interfaces": [1, "eth0"]})");
  // Only the first entry is looked at. It is a number, so the name is empty and eth0 is not used
  // in its place.
  EXPECT_EQ(LinkConfig(number.get()).getIfName(), "");
}

// Order is by slot and then by number within a slot. The port with neither reads as -1 for both
// and therefore comes first.
TEST(PlatformModel, SortPortsBySlotThenNumber) {
  const char* text = R"({"ports": [{"label": "c", "slot": 1, "num": 1}, {"label": "b", "slot": 0, "num": 2},
                                   {"label": "a", "slot": 0, "num": 1}, {"label": "none"}]})";
  PlatformConfig cfg = loaded(text);
  cfg.sortPorts();
  std::vector<PortConfig> ports;
  cfg.getPorts(ports);
  std::vector<std::string> order;
  for (const PortConfig& p : ports) order.push_back(p.getLabel());
  EXPECT_EQ(order, (std::vector<std::string>{"none", "a", "b", "c"}));

  // Not valid: left as it is.
  PlatformConfig invalid = loaded(text);
  // The same text sorts above because it was not validated there. Here validation records errors
  // first, and sorting then does nothing.
  EXPECT_FALSE(invalid.validate());
  const std::string before = invalid.toString();
  invalid.sortPorts();
  EXPECT_EQ(invalid.toString(), before);
}

// Validity combines content with recorded errors, and the two change separately: loading replaces
// the content, while the errors stay until they are dropped.
TEST(PlatformModel, ValidityCopiesAndErrors) {
  PlatformConfig fresh;
  // Nothing loaded means no keys, and an empty document is not valid.
  EXPECT_FALSE(fresh.isValid());
  PlatformConfig cfg = loaded(R"({"ports": []})");
  EXPECT_TRUE(cfg.isValid());  // not validated, no errors, one key

  PlatformConfig bad = loaded(R"({"links": [{"id": 0}]})");
  EXPECT_FALSE(bad.validate());
  EXPECT_FALSE(bad.isValid());
  PlatformConfig copy;
  copy = bad;
  EXPECT_FALSE(copy.isValid());
  // Assignment carries the errors along with the JSON, so a copy of a refused configuration is
  // refused too.
  EXPECT_EQ(copy.getErrors(), bad.getErrors());
  EXPECT_EQ(copy.toString(), bad.toString());
  // Reloading keeps the errors of the last validation.
  EXPECT_TRUE(copy.load(R"({"ports": []})"));
  EXPECT_FALSE(copy.isValid());
  // An object that is reused after a refusal needs this step, otherwise good content still reads
  // as invalid.
  copy.clearErrors();
  EXPECT_TRUE(copy.isValid());
  EXPECT_EQ(copy.getErrors(), "{}");
}

class PlatformFileTest : public ConfigFolderTest {};

TEST_F(PlatformFileTest, LoadLogsWhatFailed) {
  // Begins with good content, so the empty object after the failed load shows that the old
  // configuration does not linger.
  PlatformConfig cfg = loaded(kSample);
  {
    GlobalCapture capture;
    EXPECT_FALSE(cfg.load());
    EXPECT_TRUE(cfg.asJson().isEmpty());
    EXPECT_FALSE(cfg.isValid());
    const CapturedLine* line = findLine(capture.lines, "PlatformConfig::load file not found");
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->level, QVL_LOGLEVEL_ERROR);
    EXPECT_EQ(line->source, "vncommon");
    // The full path is part of the line, so the log tells which folder was looked in.
    EXPECT_NE(line->content.find("path=" + path("platform.json")), std::string::npos);
  }
  dir_.write("platform.json", R"({"ports": [ broken)");
  {
    GlobalCapture capture;
    EXPECT_FALSE(cfg.load());
    EXPECT_TRUE(cfg.asJson().isEmpty());  // nothing of the half-read document stays
    const CapturedLine* line = findLine(capture.lines, "platform.json is not valid JSON (line 1, column ");
    ASSERT_NE(line, nullptr);
    EXPECT_NE(line->content.find("path="), std::string::npos);
    // Where it broke, not the whole document.
    EXPECT_EQ(line->content.find("broken"), std::string::npos) << line->content;
  }
  // A list in place of an object, a text that breaks off, and an empty text. For text passed in
  // directly the log shows the text itself and no path.
  for (const char* text : {"[1, 2]", "{\"a\": ", ""}) {
    GlobalCapture capture;
    EXPECT_FALSE(cfg.load(text)) << text;
    const CapturedLine* line = findLine(capture.lines, "PlatformConfig::load invalid platform config");
    ASSERT_NE(line, nullptr) << text;
    EXPECT_EQ(line->content.find("path="), std::string::npos);
    EXPECT_NE(line->content.find(std::string("json=") + text), std::string::npos);
  }
  dir_.write("platform.json", R"({"ports": []})");
  EXPECT_TRUE(cfg.load());
  // The same object recovers: the failed loads left no recorded errors behind that would keep it
  // invalid.
  EXPECT_TRUE(cfg.isValid());
}

// A file that is not a platform configuration is said once, with the place
// of the fault: a line and column for bad JSON, a JSON path for a bad shape
// or the first violation of the schema. Read with the schema check (as the
// agent reads it), a file that does not parse or whose types cannot be read
// is not used; one without links configures nothing but is read; one that
// breaks the schema is read as it stands, each further violation said once
// in the process's life.
TEST_F(PlatformFileTest, ABadFileIsReportedOnceWithItsPlace) {
  // The pieces here form a document that passes the schema. Each schema row swaps in one faulty
  // piece, so the place reported is known.
  const std::string port = R"({"label":"p1","type":"wired","num":1,"interfaces":[{"ifname":"ul0"}]})";
  // Just the members that follow id and role, without braces, so that a row can put its own id and
  // role in front.
  const std::string wan = R"("name":"wan","prio":1,"interfaces":["ul0"],
      "ip_configs":[{"addrfam":"ipv4","proto":"static","ipaddr":"10.0.0.1/24","dns":[]}])";
  const std::string shared = R"({"id":1,"role":"shared",)" + wan + "}";
  const std::string lan = R"({"id":2,"name":"lan","role":"device","interfaces":[]})";
  // Puts one port and two links together, which fixes the index in the reports: the second link is
  // links[1].
  auto document = [](const std::string& ports, const std::string& firstLink, const std::string& second) {
    return R"({"ports":[)" + ports + R"(],"links":[)" + firstLink + "," + second + "]}";
  };
  struct Case {
    std::string text;
    const char* report;
    // True if the content is kept in spite of the report.
    bool taken;
    // A second violation of the same file, logged as a line of its own. It is null where one line
    // is all that may appear.
    const char* further = nullptr;
  };
  // In the first row the second line reads ' "links": [ 1 2 ]}' and the fault is the 2 where a
  // comma or bracket had to come, at column 15. The row with id 0 also has a bad role, but just
  // the id is expected in the log. A blank name on links[1] is a further violation in one row and
  // the first in a later one, where it has to be reported again.
  const Case cases[] = {
      {"{\"ports\": [],\n \"links\": [ 1 2 ]}", "platform.json is not valid JSON (line 2, column 15)", false},
      {R"({"ports": [], "links": [{"id": "one", "interfaces": []}]})",
       "platform.json: links[0].id: a number expected, found a string", false},
      {R"({"ports": [], "links": [{"id": 1, "interfaces": "eth0"}]})",
       "platform.json: links[0].interfaces: a list expected, found a string", false},
      {R"({"ports": {}, "links": []})", "platform.json: ports: a list expected, found an object", false},
      {R"({"ports": []})", "platform.json: links: missing (no link is configured)", true},
      {R"({"ports": [], "links": []})", "platform.json: links: empty (no link is configured)", true},
      // Right in shape, wrong by the schema.
      {document(port, R"({"id":0,"role":"bogus",)" + wan + "}", lan),
       "platform.json: links[0].id: ID must be greater than zero", true},
      {document(port, R"({"id":1,"role":"bogus",)" + wan + "}",
                R"({"id":2,"role":"device","interfaces":[]})"),
       "platform.json: links[0].role: invalid option bogus", true,
       "platform.json: links[1].name: can't be blank"},
      {document(R"({"label":"p1","type":"wired","num":"1","interfaces":[{"ifname":"ul0"}]})", shared, lan),
       "platform.json: ports[0].num: must be an integer", true},
      {document(R"({"label":"p1","type":"wired","num":1,"interfaces":[{"ifname":"ul0","mtu":100}]})", shared,
                lan),
       "platform.json: ports[0].interfaces[0].mtu: can't be less than 1280", true},
      {document(port, shared, R"({"id":2,"role":"device","interfaces":[]})"),
       "platform.json: links[1].name: can't be blank", true},
      {document(port, shared, R"({"id":2,"name":"lan","role":"device","interfaces":["eth9"]})"),
       "platform.json: links[1].interfaces: Invalid interface: eth9", true},
  };
  // Shared by the rows, so a refused file also has to clear what the row before it left in the
  // object.
  PlatformConfig cfg;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    dir_.write("platform.json", c.text);
    GlobalCapture capture;
    // Reads the unchanged file three times. The answer must be the same each time, but the report
    // may come once.
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(cfg.loadChecked(), c.taken);
      EXPECT_EQ(cfg.asJson().isEmpty(), !c.taken);
      // A file that is read despite its violations counts as valid: loadChecked logs them without
      // recording them as errors of the object.
      EXPECT_EQ(cfg.isValid(), c.taken);
    }
    int reports = 0, further = 0;
    for (const CapturedLine& l : capture.lines) {
      // Lines about other matters are passed over; every line naming the file has to be an error
      // with its path.
      if (l.content.find("platform.json") == std::string::npos) continue;
      EXPECT_EQ(l.level, QVL_LOGLEVEL_ERROR);
      EXPECT_NE(l.content.find("path=" + path("platform.json")), std::string::npos) << l.content;
      // Counted apart, so that the check on the main report below does not meet the second
      // violation.
      if (c.further != nullptr && l.content.rfind(c.further, 0) == 0) {
        ++further;
        continue;
      }
      ++reports;
      EXPECT_EQ(l.content.rfind(c.report, 0), 0u) << l.content;
    }
    // One line for three reads, or two where the row names a further violation.
    EXPECT_EQ(reports, 1);
    EXPECT_EQ(further, c.further != nullptr ? 1 : 0);
    // What a start that cannot use the file ends with: its line, as logged.
    EXPECT_EQ(PlatformConfig::lastRefusal(),
              c.taken ? std::string() : std::string(c.report) + ": path=" + path("platform.json"));
    // A read without the checks keeps a refusal of the same text.
    if (!c.taken) {
      cfg.load();
      EXPECT_NE(PlatformConfig::lastRefusal(), "");
    }
  }
  {
    // A new text of the file says its first violation again; a further one
    // already said in this process is not repeated.
    dir_.write("platform.json", document(port, R"({"id":1,"role":"bogus",)" + wan + "}",
                                         R"({"id":2,"role":"device","interfaces":[]})") +
                                    "\n");
    // The newline added to the text changes no JSON value but makes the file's text a new one.
    GlobalCapture capture;
    EXPECT_TRUE(cfg.loadChecked());
    std::vector<std::string> said;
    for (const CapturedLine& l : capture.lines)
      if (l.content.find("platform.json") != std::string::npos) said.push_back(l.content);
    // The bad role is said again as the first violation, while the blank name on links[1], already
    // said as a further one, stays out.
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].rfind("platform.json: links[0].role: invalid option bogus", 0), 0u) << said[0];
  }
  // Good files must leave no line about platform.json and no refusal, which shows that the pieces
  // used above are themselves valid.
  for (const std::string& good : {std::string(kSample), document(port, shared, lan)}) {
    SCOPED_TRACE(good);
    dir_.write("platform.json", good);
    GlobalCapture capture;
    EXPECT_TRUE(cfg.loadChecked());
    EXPECT_TRUE(cfg.isValid());
    EXPECT_EQ(PlatformConfig::lastRefusal(), "");
    for (const CapturedLine& l : capture.lines)
      EXPECT_EQ(l.content.find("platform.json"), std::string::npos) << l.content;
  }
}

TEST_F(PlatformFileTest, SaveReplacesTheFileThroughATemporaryOne) {
  PlatformConfig cfg = loaded(kSample);
  // An existing file with other content, which the save has to replace completely.
  dir_.write("platform.json", "old");
  ASSERT_TRUE(cfg.save());
  EXPECT_EQ(folderEntries(), std::vector<std::string>{"platform.json"});
  struct stat st;
  ASSERT_EQ(::stat(path("platform.json").c_str(), &st), 0);
  // A renamed file keeps its own permissions, so save has to see to it that the temporary one ends
  // up writable by its owner and readable by everyone.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  PlatformConfig again;
  ASSERT_TRUE(again.load());
  EXPECT_EQ(again.toString(), cfg.toString());
  // Reads the saved file without a PlatformConfig object; the result has to give the same text.
  std::unique_ptr<RawJson> raw = PlatformConfig::getConfig();
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(raw->toString(), cfg.toString());

  // An explicit path.
  ASSERT_TRUE(cfg.save(path("other.json")));
  EXPECT_EQ(velomar::test::readFile(path("other.json")), cfg.toString());
}

// An empty model is not written at all, whereas one that failed validation is written with a
// warning.
TEST_F(PlatformFileTest, EmptyOrInvalidModels) {
  {
    GlobalCapture capture;
    PlatformConfig empty;
    EXPECT_FALSE(empty.save());
    EXPECT_NE(findLine(capture.lines, "Empty platform configuration!"), nullptr);
    // The refusal comes early enough that no file, temporary or not, is created.
    EXPECT_TRUE(folderEntries().empty());
  }
  {
    GlobalCapture capture;
    PlatformConfig bad = loaded(R"({"links": [{"id": 0}]})");
    EXPECT_FALSE(bad.validate());
    // Save does not enforce validity. The warning carries both the errors and the JSON, and a
    // caller that wants only valid files on disk has to check before saving.
    EXPECT_TRUE(bad.save());
    const CapturedLine* line = findLine(capture.lines, "Saving platform.json that failed validation");
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->level, QVL_LOGLEVEL_WARN);
    EXPECT_NE(line->content.find("errors={\"config\""), std::string::npos);
    EXPECT_NE(line->content.find("json={\"links\""), std::string::npos);
    EXPECT_EQ(velomar::test::readFile(path("platform.json")), bad.toString());
  }
  // Cuts the file down to zero bytes. An empty file and a missing one both give null.
  std::ofstream(path("platform.json"), std::ios::trunc).flush();
  EXPECT_EQ(PlatformConfig::getConfig(), nullptr);
  std::filesystem::remove(path("platform.json"));
  EXPECT_EQ(PlatformConfig::getConfig(), nullptr);
}

// Two failures at different steps: the first after the temporary file was written, the second
// before it could be created.
TEST_F(PlatformFileTest, FailedSaveLeavesNoTemporaryFile) {
  PlatformConfig cfg = loaded(kSample);
  // The rename fails: a folder with something in it holds the target's name.
  std::filesystem::create_directory(path("platform.json"));
  // The entry inside matters, because a rename cannot replace a folder that is not empty.
  dir_.write("platform.json/keep", "x");
  {
    GlobalCapture capture;
    EXPECT_FALSE(cfg.save());
    // The temporary file lay beside the target: its name and six characters.
    const CapturedLine* line = findLine(capture.lines, "Error saving platform configuration!");
    ASSERT_NE(line, nullptr);
    const std::string prefix = "tmp_path=" + path("platform.json") + ".";
    const size_t at = line->content.find(prefix);
    ASSERT_NE(at, std::string::npos) << line->content;
    // What follows the target's path and a dot. The first space being at index 6 means the suffix
    // has exactly six characters.
    const std::string rest = line->content.substr(at + prefix.size());
    EXPECT_EQ(rest.find(' '), 6u) << rest;
  }
  // The temporary file was removed again after the failed rename, and the folder in the way is
  // untouched.
  EXPECT_EQ(folderEntries(), std::vector<std::string>{"platform.json"});
  EXPECT_EQ(velomar::test::readFile(path("platform.json/keep")), "x");

  GlobalCapture capture;
  // The temporary file is made beside its target, so a missing parent folder already stops the
  // save at that step.
  EXPECT_FALSE(cfg.save(path("missing/platform.json")));
  EXPECT_NE(findLine(capture.lines, "PlatformConfig::save - Error creating temp file"), nullptr);
}

// platform.json may be a link into persistent storage: saving writes where it
// points and the link stays.
TEST_F(PlatformFileTest, SaveThroughALinkKeepsTheLink) {
  PlatformConfig cfg = loaded(kSample);
  std::filesystem::create_directory(path("persist"));
  dir_.write("persist/platform.json", "{}");
  // Clears the name for the link; removing a name that does not exist is no error.
  std::filesystem::remove(path("platform.json"));
  std::filesystem::create_symlink(path("persist/platform.json"), path("platform.json"));
  ASSERT_TRUE(cfg.save());
  // Renaming onto the link's own name would put a regular file in its place, so the target has to
  // be resolved before the temporary file is moved there.
  EXPECT_TRUE(std::filesystem::is_symlink(path("platform.json")));
  EXPECT_EQ(velomar::test::readFile(path("persist/platform.json")), cfg.toString());
}

}  // namespace
