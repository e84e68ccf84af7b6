// Devices, device groups and the address map, case by case on the
// three-site channels.
#include <gtest/gtest.h>

#include <functional>

#include "vantor-common/overlay/M2OverlayConfig.h"
#include "vantor-common/overlay/OverlayFixture.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"

namespace {

using overlay_test::cidr;
using overlay_test::ip;

using overlay_test::fixture;
using overlay_test::kLocalUid;
using overlay_test::OverlayTest;
using overlay_test::setChannel;

// Key of the channel with the local site's devices. Cases erase it or put their own text under it,
// so ids and addresses in a case do not depend on the shared channels.
const char* kDevices = "vantor:QTF@61937#A1B2C3:devices";
const char* kLocalAttrs = "local::attributes";

// Makes logged() public here, because the check lambdas reach the captured log through a reference
// to this class and not through their own test object.
class OverlayDevicesTest : public OverlayTest {
 public:
  using OverlayTest::logged;
  // Counts captured lines that begin with the text; a line that holds it further on does not
  // count. This tells one summary line from one line per bad entry, which logged() alone cannot
  // do.
  int count(const std::string& text) const {
    int n = 0;
    for (const CapturedLine& l : capture.lines) n += l.content.compare(0, text.size(), text) == 0;
    return n;
  }
};

// Works on the address map directly after a normal load. The load is needed because the hand-made
// devices belong to peers 20 and 30 of the channels.
TEST_F(OverlayDevicesTest, AddressMapConflictsAndRemoval) {
  auto channels = fixture("three-sites.json");
  M2OverlayConfig cfg(kLocalUid);
  cfg.load(*channels);
  // The int64_t braces choose the lookup by peer id; other overloads take an address or a prefix.
  auto p20 = cfg.lookupPeer(int64_t{20});
  auto p30 = cfg.lookupPeer(int64_t{30});
  const IPCidr net = cidr("192.0.2.0/24");
  const IPCidr inner = cidr("192.0.2.128/25");
  auto a = std::make_shared<M2RemoteDevice>(1, p20, net, "a");
  auto b = std::make_shared<M2RemoteDevice>(2, p20, net, "b");
  auto c = std::make_shared<M2RemoteDevice>(3, p30, net, "c");
  auto d = std::make_shared<M2RemoteDevice>(4, p30, inner, "d");

  // Two devices of peer 20 may share a prefix without a conflict. Adding a again must not store it
  // twice: once c has joined, the entry holds 3 devices, not 4.
  cfg.addDeviceMapping(net, a);
  cfg.addDeviceMapping(net, b);
  cfg.addDeviceMapping(net, a);
  EXPECT_FALSE(logged("*** IP device mapping conflict detected"));
  // One line per device of the other peer; every device stays.
  cfg.addDeviceMapping(net, c);
  int conflicts = 0;
  // rfind with position 0 can match at the very start only, so this is a prefix test.
  for (const CapturedLine& l : capture.lines)
    conflicts += l.content.rfind("*** IP device mapping conflict detected", 0) == 0;
  // c of peer 30 meets a and b of peer 20 under the same prefix, which gives two lines.
  EXPECT_EQ(conflicts, 2);
  // peer1 is the peer of the device being added, peer2 the peer of the one already mapped.
  EXPECT_TRUE(logged("*** IP device mapping conflict detected", {"ip=192.0.2.0/24", "peer1=30", "peer2=20"}));
  EXPECT_EQ(cfg.deviceMap.find_exact(net)->second.size(), 3u);
  // The /25 lies inside the /24 but has an entry of its own, so the three devices under net are
  // not touched by it.
  cfg.addDeviceMapping(inner, d);

  // The steps share one map and each starts from what the one before left, so their order is part
  // of the test.
  struct Step {
    IPCidr prefix;
    long id;
    size_t left;  // devices left under `net`; 0: the entry is gone
  };
  // Id -1 stands for every device under exactly that prefix. The count under net runs 3, 3, 2, 2,
  // 1, 0: the unknown id, the /23 and the inner prefix leave it alone.
  const std::vector<Step> steps = {
      {net, 99, 3},                   // no such id
      {cidr("192.0.2.0/23"), -1, 3},  // no entry of exactly that prefix
      {net, 2, 2},                    // one device only
      {inner, -1, 2},                 // the inner entry goes, the covering one stays
      {net, 1, 1},
      {net, 3, 0},  // the entry goes with its last device
  };
  for (const Step& s : steps) {
    cfg.removeDeviceMapping(s.prefix, s.id);
    auto it = cfg.deviceMap.find_exact(net);
    EXPECT_EQ(it == cfg.deviceMap.end() ? 0u : it->second.size(), s.left);
  }
  // The inner entry went in the fourth step, and the removals under the covering prefix did not
  // bring it back.
  EXPECT_EQ(cfg.deviceMap.find_exact(inner), cfg.deviceMap.end());

  // Filled again with devices of two peers, to show that id -1 clears an entry whichever peer its
  // devices belong to.
  cfg.addDeviceMapping(net, a);
  cfg.addDeviceMapping(net, c);
  cfg.removeDeviceMapping(net, -1);
  EXPECT_EQ(cfg.deviceMap.find_exact(net), cfg.deviceMap.end());
  // Removal of an unreadable prefix is a no-op.
  cfg.removeDeviceMapping(IPCidr(), 1);
}

TEST_F(OverlayDevicesTest, LocalDeviceChannel) {
  // change edits the channels before the load; check then sees the loaded model, and the test
  // object for its captured log.
  struct Case {
    const char* what;
    std::function<void(JsonHash&)> change;
    std::function<void(M2OverlayConfig&, OverlayDevicesTest&)> check;
  };
  const std::vector<Case> cases = {
      {"no device channel", [](JsonHash& c) { c.erase(kDevices); },
       [](M2OverlayConfig& cfg, OverlayDevicesTest&) {
         EXPECT_TRUE(cfg.localDevicesByKey.empty());
         // Group 100's members name no device now.
         EXPECT_TRUE(cfg.deviceGroups.at(100)->devices.empty());
       }},
      {"device channel that is no object",
       [](JsonHash& c) {
         // The old object is taken out first, so that a plain string stands where an object of
         // devices is expected.
         c.erase(kDevices);
         c.add(kDevices, "10.0.0.1");
       },
       [](M2OverlayConfig& cfg, OverlayDevicesTest& t) {
         EXPECT_TRUE(cfg.localDevicesByKey.empty());
         // Group 100 still names device 11 by id and address. As the string gave no devices, the
         // reference finds nothing and is reported.
         EXPECT_TRUE(t.logged("Missing local device referenced in DG",
                              {"dg_id=100", "device_id=11", "ip=10.12.1.10/32"}));
       }},
      {"key order and ids",
       [](JsonHash& c) {
         // The keys are chosen so that text order and number order differ: as text they sort "07",
         // "10", "7", "9", "abc".
         setChannel(c, kDevices,
                    R"({"9": {"ip": "10.0.0.9"}, "10": {"ip": "10.0.0.10"}, "abc": {"ip": "10.0.0.1"},
                                     "7": {"name": "first", "ip": "10.0.0.7"}, "07": {"name": "second", "ip": "10.0.0.8"}})");
       },
       [](M2OverlayConfig& cfg, OverlayDevicesTest&) {
         // Five keys give the ids 7, 10, 7, 9 and 0, so two of them share one entry.
         EXPECT_EQ(cfg.localDevicesByKey.size(), 4u);
         // A key that does not start with a number reads as id 0.
         EXPECT_EQ(cfg.localDevicesByKey.at(0)->ip, cidr("10.0.0.1/32"));
         // "07" sorts before "7": the later key stays under id 7.
         EXPECT_EQ(cfg.localDevicesByKey.at(7)->name, "first");
         // The trie goes by address, not by id. The device of key "07" lost its place under id 7
         // but is still found at 10.0.0.8.
         EXPECT_EQ(cfg.localDeviceTrie.size(), 5u);
       }},
      {"two devices with one ip",
       [](JsonHash& c) {
         setChannel(c, kDevices, R"({"1": {"name": "a", "ip": "10.0.0.5", "ip_priv": "192.168.0.5"},
                                     "2": {"name": "b", "ip": "10.0.0.5"}})");
       },
       [](M2OverlayConfig& cfg, OverlayDevicesTest& t) {
         // Each device is shown as overlay address, slash, private address. The second has no
         // "ip_priv", which prints as "invalid".
         EXPECT_EQ(cfg.warnings,
                   std::list<std::string>{"Local device overlay IP conflict: , device1 = "
                                          "10.0.0.5/32/192.168.0.5/32, device2 = 10.0.0.5/32/invalid"});
         // The clash is a warning, so the configuration still counts as valid.
         EXPECT_TRUE(cfg.isValid());
         // The trie has one place per address and the later device takes it, while the address map
         // below keeps both.
         EXPECT_EQ(cfg.localDeviceTrie.find_exact(cidr("10.0.0.5/32"))->second->name, "b");
         EXPECT_EQ(cfg.deviceMap.find_exact(cidr("10.0.0.5/32"))->second.size(), 2u);
         // Both devices belong to the local peer, and the conflict line is for devices of
         // different peers.
         EXPECT_FALSE(t.logged("*** IP device mapping conflict detected"));
       }},
      {"agile device without an address",
       [](JsonHash& c) {
         // An ident without an "ip" has to find its address in the local attributes, and these
         // have no entry for laptop-8.
         setChannel(c, kDevices, R"({"3": {"name": "laptop", "ident": "laptop-8", "dg": [100]}})");
       },
       [](M2OverlayConfig& cfg, OverlayDevicesTest& t) {
         EXPECT_TRUE(cfg.localDevicesByKey.empty());
         EXPECT_TRUE(t.logged("M2OverlayConfig::loadLocalDevices: No address found for agile device",
                              {"ident=laptop-8"}));
       }},
      {"agile ident is one member name, not a path",
       [](JsonHash& c) {
         // Some names hold path characters. "a/b" and "e[0]" exist as literal members, while "c/d"
         // and "f[0]" would lead to an address only if the ident were followed as a path.
         setChannel(c, kLocalAttrs, R"({"bypass_gateway": 40,
             "agile_ips": {"a/b": {"ip_priv": "10.0.0.1"}, "c": {"d": {"ip_priv": "10.0.0.2"}},
                           "e[0]": {"ip_priv": "10.0.0.3"}, "f": [{"ip_priv": "10.0.0.4"}]},
             "pg_ips": {"pg_net:x/y": {"ip_priv": "10.0.0.5"}}})");
         setChannel(c, kDevices, R"({"1": {"ident": "a/b"}, "2": {"ident": "c/d"}, "3": {"ident": "e[0]"},
                                     "4": {"ident": "f[0]"}, "5": {"ident": "pg_net:x/y"}})");
       },
       [](M2OverlayConfig& cfg, OverlayDevicesTest& t) {
         // Devices 1, 3 and 5 get an address. Devices 2 and 4 get none and are left out, with a
         // log line for each.
         EXPECT_EQ(cfg.localDevicesByKey.size(), 3u);
         EXPECT_EQ(cfg.localDevicesByKey.at(1)->ip, cidr("10.0.0.1/32"));
         EXPECT_EQ(cfg.localDevicesByKey.at(3)->ip, cidr("10.0.0.3/32"));
         // This address comes from "pg_ips", where the member name includes the "pg_net:" part of
         // the ident.
         EXPECT_EQ(cfg.localDevicesByKey.at(5)->ip, cidr("10.0.0.5/32"));
         EXPECT_TRUE(
             t.logged("M2OverlayConfig::loadLocalDevices: No address found for agile device", {"ident=c/d"}));
         EXPECT_TRUE(t.logged("M2OverlayConfig::loadLocalDevices: No address found for agile device",
                              {"ident=f[0]"}));
       }},
      {"port groups and port forwards of agile devices",
       [](JsonHash& c) {
         // Each ident has its address under "agile_ips" and its port group in a member of its own
         // name beside it. The "ports" list of z mixes an object with a bare number.
         setChannel(c, kLocalAttrs, R"({"bypass_gateway": 40,
             "agile_ips": {"z": {"ip_priv": "10.0.0.1", "ports": [{"ip": "10.0.0.1", "proto": "tcp"}, 5]},
                           "k": {"ip_priv": "10.0.0.2"}, "s": {"ip_priv": "10.0.0.3"}},
             "z": {"pg": 6}, "k": {"pg": 6}, "s": {"pg": "6"}})");
         setChannel(c, kDevices,
                    R"({"1": {"ident": "z", "port_group": 0}, "2": {"ident": "k", "port_group": 1},
                                     "3": {"ident": "s"}})");
       },
       [](M2OverlayConfig& cfg, OverlayDevicesTest&) {
         // The device's own "port_group" counts unless it is 0: z has 0 and takes 6 from "pg", k
         // keeps its 1. For s the "pg" is a string, not a number, so the value stays -1.
         EXPECT_EQ(cfg.localDevicesByKey.at(1)->portGroup, 6);
         EXPECT_EQ(cfg.localDevicesByKey.at(2)->portGroup, 1);
         EXPECT_EQ(cfg.localDevicesByKey.at(3)->portGroup, -1);
         // The cast is unchecked. It holds because device 1 was given by ident, which makes it an
         // agile device.
         const auto& z = static_cast<const M2AgileDevice&>(*cfg.localDevicesByKey.at(1));
         // Missing "src" and "dst" read as -1, port 65535; an element that is
         // no object is an empty entry.
         const std::map<PortForward::Source, uint16_t> forwards = {
             {PortForward::Source(ip("10.0.0.1"), "tcp", 65535), 65535},
             {PortForward::Source(IPAddress(), "", 65535), 65535},
         };
         EXPECT_EQ(z.portForwards, forwards);
       }},
      {"devices whose ip does not parse are skipped",
       [](JsonHash& c) {
         // Four ways to have no usable address: none at all, a host name, a prefix length that is
         // no number, and a number in place of text. Device 5 is the control.
         setChannel(c, kDevices,
                    R"({"1": {"name": "none", "dg": [100]}, "2": {"name": "text", "ip": "cam.local"},
                                     "3": {"name": "length", "ip": "10.0.0.3/x"}, "4": {"name": "number", "ip": 5},
                                     "5": {"name": "good", "ip": "10.0.0.5", "dg": [100]}})");
       },
       [](M2OverlayConfig& cfg, OverlayDevicesTest& t) {
         EXPECT_TRUE(cfg.isValid());
         // Asserted, not just expected, because at(5) below would throw if the good device were
         // missing.
         ASSERT_EQ(cfg.localDevicesByKey.size(), 1u);
         EXPECT_EQ(cfg.localDevicesByKey.at(5)->name, "good");
         // Device 1 also asked for group 100. A skipped device must not leave itself in a group.
         EXPECT_EQ(cfg.deviceGroups.at(100)->devices.size(), 1u);
         // One line for all of them, however many the message holds.
         EXPECT_EQ(t.count("M2OverlayConfig::loadLocalDevices: Local device"), 1);
         // count covers the four skipped devices; device_id names the first of them in key order.
         EXPECT_TRUE(t.logged("M2OverlayConfig::loadLocalDevices: Local devices without a valid ip",
                              {"count=4", "device_id=1"}));
       }},
      {"group ids that are no numbers are skipped",
       [](JsonHash& c) {
         // Two of the five entries are numbers, 800 and -900. The string, the null and the object
         // are skipped, which makes the count of 3 below.
         setChannel(c, kDevices, R"({"1": {"ip": "10.0.0.1", "dg": ["100", 800, null, {"id": 1}, -900]}})");
       },
       [](M2OverlayConfig& cfg, OverlayDevicesTest& t) {
         const auto& groups = cfg.localDevicesByKey.at(1)->groups;
         // Naming a group in "dg" is enough for it to exist in the model, and a negative number is
         // an id like another.
         EXPECT_EQ(groups, (std::set<M2DeviceGroup*>{cfg.deviceGroups.at(800).get(),
                                                     cfg.deviceGroups.at(-900).get()}));
         // The flag comes from the local device that joined.
         EXPECT_EQ(cfg.deviceGroups.at(800)->flags, M2DeviceGroup::kLocal);
         EXPECT_EQ(t.count("M2OverlayConfig::loadLocalDevices: Device group id"), 1);
         // dg shows the first skipped entry as JSON text, so its quotes tell the string "100" from
         // the number 100.
         EXPECT_TRUE(t.logged("M2OverlayConfig::loadLocalDevices: Device group ids that are no number",
                              {"count=3", "device_id=1", "dg=\"100\""}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this, a line logged by an earlier case could satisfy a check or spoil a count in
    // this one.
    capture.lines.clear();
    // Read anew for each case, since change edits the tree in place.
    auto channels = fixture("three-sites.json");
    c.change(*channels);
    M2OverlayConfig cfg(kLocalUid);
    cfg.load(*channels);
    c.check(cfg, *this);
  }
}

TEST_F(OverlayDevicesTest, GroupMembers) {
  struct Case {
    const char* what;
    std::function<void(JsonHash&)> change;
    std::function<void(M2OverlayConfig&, OverlayDevicesTest&)> check;
  };
  // The cases that test single members write this whole channel themselves, so the counts on group
  // 700 follow from the text shown in the case.
  const char* group = "device_group:700:attributes";
  const std::vector<Case> cases = {
      {"peer_id 0, a string or none: bypass members",
       [group](JsonHash& c) {
         // Members 3 and 4 give the same host in different letter case, so only one of the two may
         // make a device.
         setChannel(
             c, group,
             R"({"1": {"peer_id": 0, "ip": "198.51.100.1"}, "2": {"peer_id": "20", "ip": "198.51.100.2"},
                                  "3": {"hostname": "A.example"}, "4": {"hostname": "a.EXAMPLE", "name": "dup"}})");
       },
       [](M2OverlayConfig& cfg, OverlayDevicesTest&) {
         const M2DeviceGroup& g = *cfg.deviceGroups.at(700);
         EXPECT_EQ(g.flags, M2DeviceGroup::kBypassIP | M2DeviceGroup::kBypassHost);
         // Members 1, 2 and 3. Member 4 repeats the host of member 3 and adds none.
         EXPECT_EQ(g.devices.size(), 3u);
         // a.example joins updates.example.com, which the channels already bring.
         EXPECT_EQ(cfg.bypassHosts.size(), 2u);
         // Host names are keyed in lower case, and the first member with a name keeps it: the id
         // is 3, not 4.
         EXPECT_EQ(cfg.bypassHosts.at("a.example")->id, 3);
         // The peer id "20" is a string and does not count, so the address leads to bypass gateway
         // 40 and not to peer 20.
         EXPECT_EQ(cfg.lookupPeer(ip("198.51.100.2"))->id, 40);
       }},
      {"members of unknown peers, local devices and bad members",
       [group](JsonHash& c) {
         // Members 3 and 8 are good; the other six each fail in their own way. Peer 12 is the
         // local peer, so its members must match a local device by address or ident.
         setChannel(c, group,
                    R"({"1": {"peer_id": 77, "ip": "10.77.0.0/16"}, "2": {"peer_id": 12, "ip": "10.99.0.1"},
                                  "3": {"peer_id": 12, "ident": "laptop-7"}, "4": {"peer_id": 12},
                                  "5": {"name": "nothing"}, "6": {"peer_id": 20, "ip": "10.20.0.0/x"},
                                  "7": {"ip": "saas.example"}, "8": {"peer_id": 20, "ip": "10.20.0.0/24"}})");
       },
       [](M2OverlayConfig& cfg, OverlayDevicesTest& t) {
         const M2DeviceGroup& g = *cfg.deviceGroups.at(700);
         EXPECT_TRUE(t.logged("Remote device in DG is missing peer", {"peer_id=77", "dg_id=700"}));
         // at() would throw without an entry, so this also shows that the unknown peer has a trie,
         // though an empty one.
         EXPECT_EQ(cfg.remoteDeviceTries.at(77).size(), 0u);
         EXPECT_TRUE(t.logged("Missing local device referenced in DG", {"device_id=2", "ip=10.99.0.1/32"}));
         EXPECT_TRUE(t.logged("Missing local device referenced in DG", {"device_id=4"}));
         EXPECT_TRUE(t.logged("Bypass device has neither ip nor hostname", {"dg_id=700"}));
         EXPECT_TRUE(t.logged("Remote device in DG without a valid ip", {"device_id=6", "peer_id=20"}));
         EXPECT_TRUE(t.logged("Bypass device without a valid ip", {"dg_id=700"}));
         // Found by ident; the HQ prefix of group 200 is the same device.
         EXPECT_EQ(g.devices.size(), 2u);
         EXPECT_EQ(g.flags, M2DeviceGroup::kLocal | M2DeviceGroup::kRemote);
         // 40 can only come from members 5 and 7, which name no peer and so fall to the bypass
         // peer, though neither gave a device. The unknown peer 77 is not recorded.
         EXPECT_EQ(g.peerIds, (std::set<int64_t>{12, 20, 40}));
         // One of the two devices must also be in group 200. Both ends of the set are tried, since
         // the test does not rely on which comes first.
         EXPECT_EQ(cfg.deviceGroups.at(200)->devices.count(*g.devices.rbegin()) +
                       cfg.deviceGroups.at(200)->devices.count(*g.devices.begin()),
                   1u);
       }},
      {"no bypass peer", [](JsonHash& c) { setChannel(c, kLocalAttrs, R"({"local_bypass": false})"); },
       [](M2OverlayConfig& cfg, OverlayDevicesTest& t) {
         // With local bypass off and no gateway named, there is no peer that could own the members
         // of group 300.
         EXPECT_TRUE(t.logged("No bypass peer configured. Dropping bypass device", {"dg_id=300"}));
         EXPECT_TRUE(cfg.deviceGroups.at(300)->devices.empty());
         EXPECT_TRUE(cfg.bypassIPs.empty());
         // Addresses resolved later for a bypass host need the same peer, so they are refused and
         // logged as well.
         EXPECT_FALSE(cfg.addRemoveResolvedIP("updates.example.com", ip("192.0.2.1"), true));
         EXPECT_TRUE(t.logged("Dropping resolved hostname (no bypass gateway configured)",
                              {"name=updates.example.com", "addr=192.0.2.1"}));
       }},
      {"local bypass: the local peer takes the bypass members",
       [](JsonHash& c) { setChannel(c, kLocalAttrs, R"({"local_bypass": true, "bypass_gateway": 40})"); },
       [](M2OverlayConfig& cfg, OverlayDevicesTest&) {
         // Local bypass wins over the gateway 40 that is configured beside it.
         EXPECT_EQ(cfg.lookupBypassPeer(), cfg.localPeer);
         EXPECT_EQ(cfg.deviceGroups.at(300)->peerIds, std::set<int64_t>{12});
         // The group's members now belong to the local peer 12, which makes it a local group
         // although it holds bypass destinations.
         EXPECT_TRUE(cfg.isLocalDeviceGroup(cfg.deviceGroups.at(300).get()));
         // So the "internet" policy holds in both directions.
         int internet = 0;
         for (const auto& p : cfg.policies) internet += p->name == "internet";
         // Groups 100 and 300 are both local here, so either can be the local side and the one
         // policy is made twice.
         EXPECT_EQ(internet, 2);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    capture.lines.clear();
    auto channels = fixture("three-sites.json");
    c.change(*channels);
    M2OverlayConfig cfg(kLocalUid);
    cfg.load(*channels);
    // Asserted for every case: bad members and a missing bypass peer are logged or dropped but do
    // not make the configuration invalid.
    ASSERT_TRUE(cfg.isValid());
    c.check(cfg, *this);
  }
}

TEST_F(OverlayDevicesTest, BypassGatewayTakesOnlyItsBypassPeers) {
  // Seen from the bypass gateway 40, which bypasses for peer 12 only.
  auto channels = fixture("three-sites.json");
  // Peer id 40 turns the viewpoint round: the local peer is now the gateway, and peer 12 is a
  // remote one.
  setChannel(*channels, "vantor:QTF@61937#A1B2C3:attributes",
             R"({"peer_id": 40, "is_bypass_gateway": true, "bypass_peers": [12]})");
  channels->erase(kDevices);
  // Both passes use the same channels, and the device added in the second stays in them, so false
  // has to come first.
  for (bool withLocalDevice : {false, true}) {
    SCOPED_TRACE(withLocalDevice);
    if (withLocalDevice) setChannel(*channels, kDevices, R"({"1": {"ip": "10.40.0.1"}})");
    capture.lines.clear();
    M2OverlayConfig cfg(kLocalUid);
    cfg.load(*channels);
    ASSERT_TRUE(cfg.isValid());
    // Peer 12's members are remote here; the one named by ident alone has no prefix.
    EXPECT_EQ(cfg.deviceGroups.at(100)->devices.size(), 2u);
    // The member at peer 20's own address reuses the peer's device before any test.
    EXPECT_EQ(cfg.deviceGroups.at(200)->devices.size(), withLocalDevice ? 3u : 1u);
    // Without local devices the gateway ignores members of peer 20, which is not in its bypass
    // list, and group 200 keeps one device. With a local device that test does not apply: all
    // three stay and nothing is logged.
    EXPECT_EQ(logged("Remote peer in DG not one of my bypass peers (ignored)", {"peer_id=20", "dg_id=200"}),
              !withLocalDevice);
  }
}

// What a manager's large update holds is read from the tree in place: a
// long list of numbers makes no node per number, a long name is one text
// shared by the tree and the model.
TEST_F(OverlayDevicesTest, LongListsAndNamesAreReadInPlace) {
  auto channels = fixture("three-sites.json");
  // Well above the size from which a text is shared, so the sameAs() checks below can hold.
  const std::string name(JsonString::kSharedBytes * 4, 'n');
  std::string extra;
  // Gives ",10,11,...,99,10,...": 2000 numbers but only 90 different ones. The leading comma lets
  // the text follow an existing first element.
  for (int i = 0; i < 2000; ++i) extra += "," + std::to_string(10 + i % 90);
  setChannel(*channels, kDevices,
             R"({"1": {"name": ")" + name + R"(", "ip": "10.12.1.10", "dg": [100)" + extra + "]}}");
  setChannel(*channels, "vantor:QTF@61937#A1B2C3:policy",
             R"({"cams-to-hq": {"device_groups": [100, 200)" + extra + R"(], "overlay": 6}})");
  // substr(1) drops the leading comma, as here the numbers are the whole list.
  setChannel(*channels, "peer:20:attributes",
             R"({"name": ")" + name +
                 R"(", "vantor_uid": "QTF@61937#HQ20", "enabled": true, "hit": "2001:10::20",)"
                 R"( "lsi": "1.0.0.20", "underlay_ips": [)" +
                 extra.substr(1) + "]}");
  setChannel(*channels, "device_group:200:attributes",
             R"({"21": {"peer_id": 20, "ip": "10.20.0.0/24", "name": ")" + name + R"("}})");
  M2OverlayConfig cfg(kLocalUid);
  cfg.load(*channels);
  ASSERT_TRUE(cfg.isValid());

  const std::shared_ptr<M2LocalDevice>& device = cfg.localDevicesByKey.at(1);
  // Group 100 and the 90 groups 10 to 99; repeated numbers add nothing.
  EXPECT_EQ(device->groups.size(), 91u);
  // Membership is kept on both sides: the device lists its groups, and group 42 lists the device.
  EXPECT_TRUE(cfg.deviceGroups.at(42)->devices.count(device.get()));
  ASSERT_EQ(cfg.policies.size(), 1u);
  // The first two numbers of the list are the two sides of the policy; the 2000 after them have no
  // effect.
  EXPECT_EQ(cfg.policies[0]->localGroup, cfg.deviceGroups.at(100).get());
  EXPECT_EQ(cfg.policies[0]->remoteGroup, cfg.deviceGroups.at(200).get());
  const std::shared_ptr<M2Peer> peer = cfg.lookupPeer(int64_t{20});
  ASSERT_NE(peer, nullptr);
  EXPECT_TRUE(peer->underlayIPs.empty()) << "numbers are no underlay entries";
  const std::shared_ptr<M2RemoteDevice> remote =
      cfg.remoteDeviceTries.at(20).find_exact(cidr("10.20.0.0/24"))->second;

  // Finds a node below a channel by its path. The pointer leads into the tree, so it is good only
  // while channels lives and is not changed.
  const auto member = [&](const std::string& channel, const std::string& path) {
    return channels->getObjectValue(channel)->dig(path);
  };
  // sameAs() asks whether both are the one shared text. Equal content would not show that no copy
  // was made, so the content is compared separately below.
  EXPECT_TRUE(device->name.sameAs(member(kDevices, "1")->asObject()->getSharedText("name")));
  EXPECT_TRUE(peer->name.sameAs(channels->getObjectValue("peer:20:attributes")->getSharedText("name")));
  EXPECT_TRUE(
      remote->name.sameAs(member("device_group:200:attributes", "21")->asObject()->getSharedText("name")));
  EXPECT_EQ(device->name, name);
  // The lists are asked as a whole, and no element is fetched here before the check, so the answer
  // is about what the load did.
  for (const JsonNode* list :
       {member(kDevices, "1/dg"), member("vantor:QTF@61937#A1B2C3:policy", "cams-to-hq/device_groups"),
        member("peer:20:attributes", "underlay_ips")}) {
    ASSERT_NE(list, nullptr);
    ASSERT_TRUE(list->asArray()->isPacked());
    EXPECT_FALSE(list->asArray()->nodesMade());
  }
}

}  // namespace
