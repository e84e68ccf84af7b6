/*
 * Loads pairs of JSON configurations and checks what PlatformConfig reports as changed between
 * them for ports, links of one role and cellular ports, along with the VLAN map, the HA interface
 * and the rewriting of an overlay address. Most tests are tables: each row is parsed afresh
 * through loaded(), one operation runs, and both its result and its output argument or log are
 * checked. The last fixture joins the steps up in a real folder, where the old file has to be read
 * before the new one is saved over it, and the comparison then runs between the old content and
 * the content read back.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vantor-common/platform/PlatformConfig.h"
#include "vantor-common/platform/PlatformConfigTest.h"

namespace {

using namespace platform_test;

// The argument goes in unquoted, so it must be a complete JSON value, brackets included.
std::string withPorts(const std::string& ports) {
  return "{\"ports\": " + ports + "}";
}

// The label has to stay first: the "port relabelled" row overwrites the two characters at offset
// 11, which are the p1 after {"label": ". Text added before them would make that row corrupt the
// JSON.
const char* const kP1 = R"({"label": "p1", "interfaces": [{"ifname": "eth0"},
  {"ifname": "eth0.10", "vlan": true, "vlan_tag": 10, "vlan_parent": "eth0"},
  {"ifname": "eth0.20", "vlan": true, "vlan_tag": 20, "vlan_parent": "eth0"}]})";

// A port is matched with its counterpart by label, and its VLANs are then matched by name. That is
// why relabelling p1 to p9 reports both VLANs as removed although the same interfaces still exist
// under the new label.
TEST(PlatformCompare, PortsChangedAndVlansRemoved) {
  struct Case {
    const char* what;
    std::string first;
    std::string second;
    bool changed;
    // The whole vector after the call, including the entry that was in it before.
    std::vector<std::string> removed;
  };
  // In "one VLAN gone" eth0.20 loses its tag and parent but is still there by name, so only
  // eth0.10 is expected as removed. In "shared label" the first p1 has no interfaces, so both
  // VLANs count as gone even though the second p1 still has them. A missing "ports" equals another
  // missing one, but differs from a list.
  const std::vector<Case> cases = {
      {"identical",
       withPorts(std::string("[") + kP1 + "]"),
       withPorts(std::string("[") + kP1 + "]"),
       false,
       {"kept"}},
      {"only an MTU",
       withPorts(R"([{"label": "p1", "interfaces": [{"ifname": "eth0", "mtu": 1500}]}])"),
       withPorts(R"([{"label": "p1", "interfaces": [{"ifname": "eth0", "mtu": 9000}]}])"),
       true,
       {"kept"}},
      {"one VLAN gone",
       withPorts(std::string("[") + kP1 + "]"),
       withPorts(
           R"([{"label": "p1", "interfaces": [{"ifname": "eth0"}, {"ifname": "eth0.20", "vlan": true}]}])"),
       true,
       {"kept", "eth0.10"}},
      {"port relabelled",
       withPorts(std::string("[") + kP1 + "]"),
       withPorts(std::string("[") + std::string(kP1).replace(11, 2, "p9") + "]"),
       true,
       {"kept", "eth0.10", "eth0.20"}},
      {"VLAN listed before its parent",
       withPorts(R"([{"label": "p", "interfaces": [
          {"ifname": "eth1.5", "vlan": true, "vlan_parent": "eth1"}, {"ifname": "eth1"}]}])"),
       withPorts(R"([{"label": "q"}])"),
       true,
       {"kept", "eth1.5"}},
      // The first port of a label counts.
      {"shared label",
       withPorts(std::string("[") + kP1 + "]"),
       withPorts(std::string(R"([{"label": "p1", "interfaces": []}, )") + kP1 + "]"),
       true,
       {"kept", "eth0.10", "eth0.20"}},
      {"new VLANs only",
       withPorts(R"([{"label": "p1", "interfaces": [{"ifname": "eth0"}]}])"),
       withPorts(std::string("[") + kP1 + "]"),
       true,
       {"kept"}},
      {"ports missing on one side",
       withPorts(std::string("[") + kP1 + "]"),
       "{}",
       true,
       {"kept", "eth0.10", "eth0.20"}},
      {"ports missing on both sides", "{\"links\": []}", "{}", false, {"kept"}},
  };
  for (const Case& c : cases) {
    // Starts with an entry so that the check shows removed names being appended, not replacing
    // what the caller had collected.
    std::vector<std::string> removed{"kept"};
    EXPECT_EQ(PlatformConfig::portConfigChanged(loaded(c.first), loaded(c.second), removed), c.changed)
        << c.what;
    EXPECT_EQ(removed, c.removed) << c.what;
  }
}

// Links are compared as a set picked out by role and keyed by id, so list order is irrelevant and
// a change in one role must not show up in another.
TEST(PlatformCompare, LinksOfARole) {
  const std::string a = R"({"links": [
    {"id": 1, "role": "device", "name": "one"}, {"id": 2, "role": "device", "name": "two"},
    {"id": 5, "role": "shared", "prio": 1}]})";
  const std::string swapped = R"({"links": [
    {"id": 5, "role": "shared", "prio": 1}, {"id": 2, "role": "device", "name": "two"},
    {"id": 1, "role": "device", "name": "one"}]})";
  // Link 5 moves from "shared" to "disabled": the shared set loses its one member while the device
  // set stays equal.
  const std::string disabled = R"({"links": [
    {"id": 1, "role": "device", "name": "one"}, {"id": 2, "role": "device", "name": "two"},
    {"id": 5, "role": "disabled", "prio": 1}]})";
  // Carries two separate changes: device link 2 becomes 3, and the priority of shared link 5 goes
  // from 1 to 2. The second is used further down with the caller's own comparison.
  const std::string renumbered = R"({"links": [
    {"id": 1, "role": "device", "name": "one"}, {"id": 3, "role": "device", "name": "two"},
    {"id": 5, "role": "shared", "prio": 2}]})";
  // Id 1 occurs twice. The later entry, named "one", equals the one in the base text, so the
  // earlier "old" must not count as a change.
  const std::string later = R"({"links": [
    {"id": 1, "role": "device", "name": "old"}, {"id": 1, "role": "device", "name": "one"},
    {"id": 2, "role": "device", "name": "two"}, {"id": 5, "role": "shared", "prio": 1}]})";
  struct Case {
    const char* what;
    // A reference, so the texts above must outlive the table. The string made from "{}" lives as
    // long as the table because it is bound inside the braces of an aggregate.
    const std::string& second;
    const char* role;
    bool changed;
  };
  const Case cases[] = {
      {"same links in another order", swapped, "device", false},
      {"same underlay in another order", swapped, "shared", false},
      {"underlay disabled", disabled, "shared", true},
      {"overlays untouched by that", disabled, "device", false},
      {"an id changed", renumbered, "device", true},
      {"a later link of the same id wins", later, "device", false},
      {"no links of the role", swapped, "ha", false},
      {"no links at all", "{}", "device", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PlatformConfig::linkConfigChanged(loaded(a), loaded(c.second), c.role), c.changed) << c.what;

  // A comparison of the caller's own: only the priority counts.
  auto samePrio = [](const JsonNode* x, const JsonNode* y) {
    return x->getIntValue("prio") == y->getIntValue("prio");
  };
  // Same id and priority as link 5 in the base text, but with a name added. The default comparison
  // sees a change and samePrio does not.
  const std::string named = R"({"links": [{"id": 5, "role": "shared", "prio": 1, "name": "new"}]})";
  EXPECT_TRUE(PlatformConfig::linkConfigChanged(loaded(a), loaded(named), "shared"));
  EXPECT_FALSE(PlatformConfig::linkConfigChanged(loaded(a), loaded(named), "shared", samePrio));
  // The custom comparison still finds a real difference: priority 1 against 2 under the same id 5.
  EXPECT_TRUE(PlatformConfig::linkConfigChanged(loaded(a), loaded(renumbered), "shared", samePrio));
}

// The two getters place their results by slot. Slots 1 and 2 go to the end in turn; the second
// port on slot 2 and the port without a slot do not rise above the slot before them and end up at
// the front. Wired ports are left out.
TEST(PlatformCompare, CellularLists) {
  PlatformConfig cfg = loaded(R"({"ports": [
    {"type": "cell", "slot": 1, "apn": "first", "interfaces": [{"ifname": "wwan0.4", "vlan_parent": "wwan0"},
                                                               {"ifname": "wwan0"}]},
    {"type": "wired", "slot": 0, "apn": "ignored", "interfaces": [{"ifname": "eth0"}]},
    {"type": "cell", "slot": 2, "apn": "second", "interfaces": [{"ifname": "wwan1"}]},
    {"type": "cell", "slot": 2, "apn": "third", "interfaces": [{"ifname": "wwan2"}]},
    {"type": "cell", "apn": "no interface"}]})");
  // The prior entry shows that the list is extended around it: "third" and then "no interface"
  // land before "kept", while "first" and "second" land after it.
  std::vector<std::string> apns{"kept"};
  cfg.getCellularAPNs(apns);
  EXPECT_EQ(apns, (std::vector<std::string>{"no interface", "third", "kept", "first", "second"}));
  std::vector<std::string> names;
  cfg.getCellularInterfaceNames(names);
  // The first port yields wwan0 although its VLAN wwan0.4 is listed first, and the port without
  // interfaces yields no name at all.
  EXPECT_EQ(names, (std::vector<std::string>{"wwan2", "wwan0", "wwan1"}));

  // A round trip through text must compare as unchanged, otherwise a configuration saved and read
  // back would look like a new one.
  PlatformConfig same = loaded(cfg.toString());
  EXPECT_FALSE(PlatformConfig::cellularConfigChanged(cfg, same));
  PlatformConfig other = loaded(R"({"ports": [{"type": "cell", "slot": 1, "apn": "first"}]})");
  EXPECT_TRUE(PlatformConfig::cellularConfigChanged(cfg, other));
  // No ports at all and only a wired port are the same thing here: neither side has a cellular
  // port.
  EXPECT_FALSE(
      PlatformConfig::cellularConfigChanged(loaded("{}"), loaded(R"({"ports": [{"type": "wired"}]})")));
}

TEST(PlatformCompare, VlanMapAndHaInterface) {
  PlatformConfig cfg = loaded(R"({
    "ports": [{"interfaces": [{"ifname": "eth0"}, {"ifname": "eth0.7", "vlan": true, "vlan_tag": 7, "vlan_parent": "eth0"},
                              {"ifname": "eth0.x", "vlan": true, "vlan_parent": "eth0"}]},
              {"interfaces": [{"ifname": "eth0.7", "vlan": true, "vlan_tag": 9, "vlan_parent": "eth9"}]}],
    "links": [{"role": "ha", "disabled": true, "interfaces": ["eth5"]},
              {"role": "ha", "interfaces": ["eth6", "eth7"]}]})");
  // The first port's eth0.7 is kept over the later one with tag 9 and parent eth9. A VLAN without
  // a tag stays in the map: its tag reads as -1, which becomes 4294967295 as an unsigned 32-bit
  // value.
  PlatformConfig::VlanMap expected{{"eth0.7", {"eth0", 7u}}, {"eth0.x", {"eth0", 4294967295u}}};
  EXPECT_EQ(cfg.getVlanInterfaceMap(), expected);
  // The disabled HA link with eth5 is passed over, and of the next one only the first interface
  // counts.
  EXPECT_EQ(cfg.haInterface(), "eth6");
  EXPECT_EQ(loaded("{\"links\": []}").haInterface(), "");
}

// Each row checks three things together: the return value, the whole resulting document and the
// log. A refused or needless change must leave the document as it was.
TEST(PlatformCompare, SetOverlayIP) {
  // Id 4 is used twice, and only the first of the two lists tap0. The address of tap1 is spelled
  // fd00:0::5, so the row passing fd00::5 shows that addresses are compared by value and not as
  // text.
  const std::string text = R"({"links": [
    {"id": 4, "interfaces": ["tap0"], "ip_configs": [{"proto": "static", "ipaddr": "10.1.0.1/16"}, {"proto": "dhcp"}]},
    {"id": 4, "name": "same id, later", "interfaces": []},
    {"id": 6, "interfaces": ["tap1"], "ip_configs": [{"ipaddr": "fd00:0::5/64"}]}]})";
  struct Case {
    const char* what;
    const char* ifname;
    const char* address;
    bool changed;
    const char* log;  // null: none
    const char* after;
  };
  // For tap0 the interface leads to the first link with id 4, and that id then leads to the last
  // link carrying it, which receives the new "ip_configs". A written entry replaces the list and
  // gets "static" and the address family derived from the address. For IPv4 a length of 33 is past
  // the limit of 32 and is refused like unreadable text.
  const Case cases[] = {
      {"an address the link has", "tap1", "fd00::5/64", false, nullptr, text.c_str()},
      {"another address goes to the last link of the id", "tap0", "10.2.0.1/24", true, nullptr,
       R"({"links": [
    {"id": 4, "interfaces": ["tap0"], "ip_configs": [{"proto": "static", "ipaddr": "10.1.0.1/16"}, {"proto": "dhcp"}]},
    {"id": 4, "name": "same id, later", "interfaces": [],
     "ip_configs": [{"proto": "static", "addrfam": "ipv4", "ipaddr": "10.2.0.1/24"}]},
    {"id": 6, "interfaces": ["tap1"], "ip_configs": [{"ipaddr": "fd00:0::5/64"}]}]})"},
      {"IPv6", "tap1", "fd00::6/64", true, nullptr,
       R"({"links": [
    {"id": 4, "interfaces": ["tap0"], "ip_configs": [{"proto": "static", "ipaddr": "10.1.0.1/16"}, {"proto": "dhcp"}]},
    {"id": 4, "name": "same id, later", "interfaces": []},
    {"id": 6, "interfaces": ["tap1"], "ip_configs": [{"proto": "static", "addrfam": "ipv6", "ipaddr": "fd00::6/64"}]}]})"},
      {"no link", "tap9", "10.2.0.1/24", false, "Could not find link for interface: ifname=tap9",
       text.c_str()},
      {"not an address", "tap0", "ten/8", false, "Invalid overlay IP address CIDR: ipaddr=ten/8",
       text.c_str()},
      {"length no number", "tap0", "10.0.0.1/x", false, "Invalid overlay IP address CIDR: ipaddr=10.0.0.1/x",
       text.c_str()},
      {"length too long", "tap0", "10.0.0.1/33", false, "Invalid overlay IP address CIDR", text.c_str()},
  };
  for (const Case& c : cases) {
    // Parsed again for each row, since a successful call changes the object.
    PlatformConfig cfg = loaded(text);
    GlobalCapture capture;
    EXPECT_EQ(cfg.setOverlayIP(c.ifname, c.address), c.changed) << c.what;
    EXPECT_TRUE(sameJson(c.after, cfg.toString())) << c.what;
    if (c.log == nullptr) {
      EXPECT_TRUE(capture.lines.empty()) << c.what;
    } else {
      // Stops the test here on a wrong count, because the next line reads the first element.
      ASSERT_EQ(capture.lines.size(), 1u) << c.what;
      // Finding the text at position 0 means "starts with", so a row may give just the beginning
      // of the message.
      EXPECT_EQ(capture.lines[0].content.rfind(c.log, 0), 0u) << c.what << ": " << capture.lines[0].content;
    }
  }
  // A link with an "ip_configs" that is no list gets one.
  PlatformConfig odd = loaded(R"({"links": [{"id": 1, "interfaces": ["t"], "ip_configs": "x"}]})");
  // An address without a prefix length is accepted too.
  EXPECT_TRUE(odd.setOverlayIP("t", "10.0.0.1"));
  EXPECT_EQ(odd.getLinks()->operator[](0)->getArrayValue("ip_configs")->size(), 1u);
  EXPECT_FALSE(loaded("{}").setOverlayIP("t", "10.0.0.1/8"));
}

// A configuration from the manager: loaded from text and validated; refused
// with the error report, or completed, sorted, saved, read back and compared
// with the configuration it replaces.
class ManagerConfiguration : public ConfigFolderTest {
 protected:
  // The answer for the manager: empty when taken, else the error report.
  std::string take(const std::string& text, std::vector<std::string>& removedVlans, bool& overlaysChanged,
                   bool& underlaysChanged) {
    PlatformConfig incoming;
    if (!incoming.load(text)) return "not JSON";
    if (!incoming.validate()) return incoming.getErrors();
    // Defaults are filled in only after validation has passed, so the error report speaks of the
    // text as it was sent.
    incoming.normalize();
    incoming.sortPorts();
    PlatformConfig current;
    // Has to happen before the save below, which replaces the file this reads.
    const bool hadOne = current.load();
    if (!incoming.save()) return "not saved";
    PlatformConfig saved;
    EXPECT_TRUE(saved.load());
    EXPECT_EQ(saved.toString(), incoming.toString());
    // With no earlier configuration there is nothing to compare, and the caller's three outputs
    // keep their values.
    if (hadOne) {
      // Called for the list of removed VLANs; the result itself is not needed here.
      PlatformConfig::portConfigChanged(current, saved, removedVlans);
      overlaysChanged = PlatformConfig::linkConfigChanged(current, saved, "device");
      underlaysChanged = PlatformConfig::linkConfigChanged(current, saved, "shared");
    }
    return std::string();
  }
};

TEST_F(ManagerConfiguration, RefusedTakenAndCompared) {
  std::vector<std::string> removed;
  bool overlays = false;
  bool underlays = false;

  const std::string refused =
      take(R"({"links": [{"id": 0, "interfaces": []}]})", removed, overlays, underlays);
  EXPECT_TRUE(sameJson(R"({"config": {"links": {"0": {"id": ["ID must be greater than zero"]}}}})", refused));
  // A refusal returns before the save, so not even a temporary file may appear.
  EXPECT_TRUE(folderEntries().empty());

  ASSERT_EQ(take(kSample, removed, overlays, underlays), "");
  PlatformConfig first;
  ASSERT_TRUE(first.load());
  EXPECT_EQ(first.getPorts()->operator[](0)->getBoolValue("enabled"), true);  // completed with defaults

  // The VLAN goes, the overlay gets another address, the ports come in
  // another order (and are sorted back).
  PlatformConfig next = loaded(kSample);
  JsonArray* ports = next.getPorts();
  // Taking out the third port and appending it again leaves the order as it was. The swap then
  // exchanges first and third, giving cell1, port2, port1.
  JsonNode* cell = ports->takeAt(2);
  ports->push_back(cell);
  std::swap(*ports->begin(), *(ports->begin() + 2));
  ASSERT_TRUE(next.setOverlayIP("eth1", "192.168.2.1/24"));
  JsonArray* ifs = next.findPortByIfName("eth1")->getArrayValue("interfaces");
  // Removes the second interface of port2, eth1.10, which is the VLAN expected in the removed
  // list.
  ifs->erase(ifs->begin() + 1, true);

  ASSERT_EQ(take(next.toString(), removed, overlays, underlays), "");
  EXPECT_EQ(removed, std::vector<std::string>{"eth1.10"});
  EXPECT_TRUE(overlays);
  // The new address belongs to link 2 of role "device", so the two shared links have to compare as
  // equal.
  EXPECT_FALSE(underlays);
  PlatformConfig second;
  ASSERT_TRUE(second.load());
  std::vector<PortConfig> sorted;
  second.getPorts(sorted);
  ASSERT_EQ(sorted.size(), 3u);
  // Slot 0 comes before slot 1, so the reversed ports are back in order in the saved file.
  EXPECT_EQ(sorted[0].getLabel(), "port1");
  EXPECT_EQ(sorted[2].getLabel(), "cell1");
  EXPECT_EQ(folderEntries(), std::vector<std::string>{"platform.json"});
}

}  // namespace
