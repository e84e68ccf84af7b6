/*
 * Checks device kinds, the port-forward source and two policy types by what they give back: type
 * numbers, address matches, collected prefixes, order and exact text. The devices share one peer
 * and run through a common table of checks, after which their single fields are looked at. The
 * remaining tests build plain values and compare their order or their JSON letter by letter.
 * Addresses and JSON come from the fixture header's helpers, and a host's resolved addresses are
 * filled in by hand, so nothing is looked up.
 */
#include "vantor-common/overlay/M2Device.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "vantor-common/overlay/M1OverlayPolicy.h"
#include "vantor-common/overlay/M2Peer.h"
#include "vantor-common/overlay/M2RelayPolicy.h"
#include "vantor-common/overlay/OverlayFixture.h"

namespace {

using overlay_test::cidr;
using overlay_test::ip;

using overlay_test::parseObject;

TEST(M2DeviceTest, KindsMatchCollectAndPrint) {
  auto peer = std::make_shared<M2Peer>("U", "2001:10::1", "1.0.0.1");
  // No device below has the id 7, so a peerId() that returned the device's own id would be
  // noticed.
  peer->id = 7;

  auto localJson = parseObject(R"({"name": "nvr", "ip": "10.1.1.0/24", "ip_priv": "192.168.1.0/24",
      "mac": "02:00:00:00:00:01", "mac_lockdown": true, "nat_bcast": true})");
  M2LocalDevice local(3, peer, localJson.get());
  auto agileJson =
      parseObject(R"({"name": "laptop", "ident": "laptop-7", "ip": "2001:db8::7", "port_group": 4})");
  M2AgileDevice agile(4, peer, agileJson.get());
  M2RemoteDevice remote(5, peer, cidr("10.2.0.0/16"), "hq");
  M2RemoteDevice own(ip("2001:10::1"), peer);
  M2BypassIP bypass(6, peer, cidr("203.0.113.0/24"), "saas");
  M2BypassHost host(8, peer, "updates.example.com", "updates");
  host.resolvedIPs = {ip("198.51.100.7"), ip("2001:db8::53")};
  M2BypassHost unresolved(9, peer, "none.example", "");
  // Built from a bare address and not from JSON: the prefix becomes /32, and the id and port group
  // are 0, where the JSON form defaults the port group to -1.
  M2LocalDevice self(ip("1.0.0.1"), peer);

  // `device` is a reference to the base type, so the devices are neither copied nor sliced and
  // have to outlive the table. A null `inside` means that no address can match.
  struct Case {
    const char* what;
    const M2Device& device;
    int type;
    const char* inside;
    const char* outside;
    std::set<IPCidr> prefixes;
    const char* text;
  };
  // The text column shows how the private prefix is added after a slash: a real one for the local
  // device, "invalid" for the agile one, whose JSON has none.
  const std::vector<Case> cases = {
      {"local", local, 0, "10.1.1.200", "10.1.2.1", {cidr("10.1.1.0/24")}, "10.1.1.0/24/192.168.1.0/24"},
      {"agile",
       agile,
       4,
       "2001:db8::7",
       "2001:db8::8",
       {cidr("2001:db8::7/128")},
       "laptop-7: 2001:db8::7/128/invalid"},
      {"remote", remote, 1, "10.2.200.1", "10.3.0.1", {cidr("10.2.0.0/16")}, "10.2.0.0/16"},
      {"peer's own address", own, 1, "2001:10::1", "2001:10::2", {cidr("2001:10::1/128")}, "2001:10::1/128"},
      {"bypass IP", bypass, 2, "203.0.113.9", "203.0.114.9", {cidr("203.0.113.0/24")}, "203.0.113.0/24"},
      // A host matches its resolved addresses exactly, nothing around them.
      {"bypass host",
       host,
       3,
       "198.51.100.7",
       "198.51.100.8",
       {cidr("198.51.100.7/32"), cidr("2001:db8::53/128")},
       "updates.example.com"},
      {"unresolved host", unresolved, 3, nullptr, "198.51.100.7", {}, "none.example"},
      {"local peer's own address", self, 0, "1.0.0.1", "1.0.0.2", {cidr("1.0.0.1/32")}, "1.0.0.1/32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.device.getType(), c.type);
    if (c.inside != nullptr) {
      EXPECT_TRUE(c.device.matchAddr(ip(c.inside)));
    }
    EXPECT_FALSE(c.device.matchAddr(ip(c.outside)));
    // Adds to what the caller's set holds.
    std::set<IPCidr> collected = {cidr("192.0.2.1/32")};
    // The number returned counts the device's own prefixes, not the size of the set: for the
    // resolved host it is 2, although the set then holds 3.
    EXPECT_EQ(c.device.collectIPs(collected), c.prefixes.size());
    // Erasing the entry put in beforehand proves that it survived, and leaves exactly the device's
    // prefixes for the next comparison.
    EXPECT_EQ(collected.erase(cidr("192.0.2.1/32")), 1u);
    EXPECT_EQ(collected, c.prefixes);
    EXPECT_EQ(c.device.peerId(), 7);
    EXPECT_EQ(c.device.toString(), c.text);
  }

  // The JSON form reads every field; absent ones take their defaults.
  EXPECT_EQ(local.id, 3);
  EXPECT_EQ(local.name, "nvr");
  EXPECT_TRUE(local.macLockdown);
  EXPECT_TRUE(local.natBcast);
  EXPECT_EQ(local.mac, MACAddress(std::string("02:00:00:00:00:01")));
  EXPECT_EQ(local.portGroup, -1);
  EXPECT_EQ(agile.portGroup, 4);
  EXPECT_EQ(agile.ident, "laptop-7");
  EXPECT_FALSE(agile.ipPriv.isValid());
  // With both prefixes equal the text names the address once, so the "/invalid" seen in the table
  // disappears.
  agile.ipPriv = agile.ip;
  EXPECT_EQ(agile.toString(), "laptop-7: 2001:db8::7/128");
  EXPECT_EQ(self.portGroup, 0);
  EXPECT_EQ(self.id, 0);
  EXPECT_TRUE(self.name.empty());
  EXPECT_TRUE(own.name.empty());
  // A device channel member that is not an object gives an empty device.
  M2LocalDevice empty(1, peer, nullptr);
  // A null JSON pointer is accepted, and the fields keep the defaults they have for absent
  // members.
  EXPECT_FALSE(empty.ip.isValid());
  EXPECT_EQ(empty.portGroup, -1);
}

TEST(M2DeviceTest, PortForwardSourceOrderAndText) {
  using PortForward::Source;
  // Address first, then the protocol's text, then the port.
  const std::vector<Source> ordered = {
      Source(ip("10.0.0.1"), "udp", 9000), Source(ip("10.0.0.2"), "tcp", 80),
      Source(ip("10.0.0.2"), "tcp", 443),  Source(ip("10.0.0.2"), "udp", 53),
      Source(ip("2001:db8::1"), "tcp", 1),
  };
  // Neighbours are compared both ways, so a tie would fail as well. tcp/443 comes before udp/53
  // because the protocol decides before the port does.
  for (size_t i = 0; i + 1 < ordered.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(ordered[i] < ordered[i + 1]);
    EXPECT_FALSE(ordered[i + 1] < ordered[i]);
  }
  // Equal sources are not less than each other, which ordered containers need to recognise a key
  // they already hold.
  EXPECT_FALSE(ordered[1] < Source(ip("10.0.0.2"), "tcp", 80));

  std::ostringstream out;
  out << Source(ip("10.1.2.3"), "tcp", 53) << '|' << Source(ip("2001:db8::1"), "udp", 65535);
  EXPECT_EQ(out.str(), "10.1.2.3 tcp/53|2001:db8::1 udp/65535");
}

TEST(M2DeviceTest, OverlayPolicyEntryJson) {
  struct Case {
    M1OverlayPolicy entry;
    const char* json;
  };
  // The id is written as a string, also when it is -1, and an empty device name is left out.
  // Entries made from a host name get a "name" member and an empty "ln_ips"; entries made from a
  // prefix have no "name".
  const std::vector<Case> cases = {
      {M1OverlayPolicy(7, "cam1", cidr("10.0.0.5/32")),
       R"({"ovl_id":"7","device_name":"cam1","ln_ips":["10.0.0.5/32"]})"},
      {M1OverlayPolicy(-1, "", cidr("2001:db8::/64")), R"({"ovl_id":"-1","ln_ips":["2001:db8::/64"]})"},
      {M1OverlayPolicy(6, "updates", std::string("updates.example.com")),
       R"({"ovl_id":"6","name":"updates.example.com","device_name":"updates","ln_ips":[]})"},
      // Texts from the manager go through the encoder.
      {M1OverlayPolicy(6, "a\"b", std::string("x\\y")),
       R"({"ovl_id":"6","name":"x\\y","device_name":"a\"b","ln_ips":[]})"},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    c.entry.toJson(out);
    EXPECT_EQ(out.str(), c.json);
  }
  // The device name takes no part in the order.
  std::set<M1OverlayPolicy> set = {M1OverlayPolicy(5, "first", cidr("10.0.0.1/32")),
                                   M1OverlayPolicy(5, "second", cidr("10.0.0.1/32"))};
  // The second entry counts as equal to the first, so the set drops it and keeps the name inserted
  // first.
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set.begin()->deviceName, "first");
}

TEST(M2DeviceTest, RelayPolicyMatchesAndText) {
  const IPAddress a = ip("2001:10::a");
  const IPAddress b = ip("2001:10::b");
  const IPAddress c = ip("2001:10::c");
  // A policy joins addresses across the two sides, in either order. Two addresses of the same
  // side, such as a and b, have no policy with each other.
  const M2RelayPolicy pair({a, b}, {c});
  EXPECT_TRUE(pair.hasPolicy(a, c));
  EXPECT_TRUE(pair.hasPolicy(c, b));
  EXPECT_FALSE(pair.hasPolicy(a, b));
  EXPECT_TRUE(pair.isClient(b));
  EXPECT_FALSE(pair.isClient(ip("2001:10::d")));

  // :: as the smallest address makes a side a wildcard; an empty side matches nothing.
  const M2RelayPolicy wildcard({IPAddress::zero6}, {c});
  // The wildcard side takes IPv4 addresses too, although :: is an IPv6 address.
  EXPECT_TRUE(wildcard.hasPolicy(ip("192.0.2.1"), c));
  EXPECT_TRUE(wildcard.isClient(ip("192.0.2.1")));
  const M2RelayPolicy halfEmpty({}, {c});
  // hasPolicy needs a match on both sides, while isClient is content with one. That is why c is
  // still a client here although no pair can match.
  EXPECT_FALSE(halfEmpty.hasPolicy(a, c));
  EXPECT_TRUE(halfEmpty.isClient(c));
  EXPECT_FALSE(halfEmpty.isClient(a));

  EXPECT_EQ(pair.toString(), R"({"set1":["2001:10::a","2001:10::b"],"set2":["2001:10::c"]})");
  EXPECT_EQ(halfEmpty.toString(), R"({"set1":[],"set2":["2001:10::c"]})");
  std::ostringstream out;
  wildcard.serialize(out);
  EXPECT_EQ(out.str(), R"({"set1":["::"],"set2":["2001:10::c"]})");

  // Ordered by the first set, then the second; a proper beginning first.
  EXPECT_TRUE(M2RelayPolicy({a}, {c}) < M2RelayPolicy({a, b}, {}));
  // The second sets decide only when the first are equal. In the line above, {a} is smaller than
  // {a, b} although its second set {c} is not empty and the other one is.
  EXPECT_TRUE(M2RelayPolicy({a}, {b}) < M2RelayPolicy({a}, {c}));
  EXPECT_FALSE(M2RelayPolicy({a}, {c}) < M2RelayPolicy({a}, {c}));
}

}  // namespace
