/*
 * Checks the value types for network interfaces and ports: how words become port types, how lists
 * sort, what JSON comes out, and what equality and copying take into account. The tests build
 * their objects through the setters and compare getters or toString() with literal text, so the
 * expected strings fix member order and formatting exactly. They share no state and can run in any
 * order. PortProbe opens further port fields to the copy test, and the last test covers a string
 * helper of DeviceUtils.
 */
#include "vantor-common/platform/NetInterface.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "vantor-common/qvl-basic/device/DeviceUtils.h"

namespace {

// Reaches the port fields that have no getter.
struct PortProbe : Port {
  // The probe holds its own copy of the port, so what it reports has passed through Port's copy
  // constructor once more.
  explicit PortProbe(const Port& p) : Port(p) {}
  ProtoTypes proto() const { return proto_; }
  AddressFamily family() const { return addressFamily_; }
  const std::string& gateway() const { return gateway_; }
  const std::vector<std::string>& resolvers() const { return resolvers_; }
};

// Matching is exact and case-sensitive. A word that fits no entry, such as "WIFI", falls back to
// wired instead of failing.
TEST(PortTypeWords, ReadAndWritten) {
  struct Case {
    const char* word;
    PortType type;
  };
  const Case read[] = {{"wired", PORT_TYPE_WIRED},   {"vlan", PORT_TYPE_VLAN},     {"cell", PORT_TYPE_CELL},
                       {"wifi", PORT_TYPE_WIFI},     {"bridge", PORT_TYPE_BRIDGE}, {"bond", PORT_TYPE_BOND},
                       {"taptun", PORT_TYPE_TAPTUN}, {"tap", PORT_TYPE_TAPTUN},    {"tun", PORT_TYPE_TAPTUN},
                       {"team", PORT_TYPE_TEAM},     {"veth", PORT_TYPE_VETH},     {"", PORT_TYPE_WIRED},
                       {"WIFI", PORT_TYPE_WIRED},    {"ethernet", PORT_TYPE_WIRED}};
  for (const Case& c : read) EXPECT_EQ(Port::str2Type(c.word), c.type) << c.word;

  // Indexed by the numeric type. Writing is not the inverse of reading: "tap" reads as
  // PORT_TYPE_TAPTUN, which is 7, and written[7] is "wired", so a round trip through text loses
  // that kind.
  const char* written[] = {"wired", "wired", "vlan",  "cell",  "wifi",
                           "wired", "wired", "wired", "wired", "wired"};
  for (int t = 0; t <= 9; ++t) EXPECT_STREQ(Port::portTypeStr(static_cast<PortType>(t)), written[t]) << t;
  EXPECT_EQ(PORT_TYPE_TAPTUN, 7);
  EXPECT_EQ(PORT_TYPE_VETH, 9);
}

// The name spells slot, port and VLAN, as in "p1.1.20", so a sorted list can be checked by its
// names alone.
Port placed(int slot, int port, int vlan) {
  Port p("p" + std::to_string(slot) + "." + std::to_string(port) + "." + std::to_string(vlan));
  p.setSlotNum(slot);
  p.setPortNum(port, vlan);
  return p;
}

TEST(PortOrder, SlotThenPortThenVlan) {
  // Negative numbers sort behind the positive ones, as they would when compared as unsigned: slot
  // -1 ends up after slot 2, and within slot 1 port -4 comes after port 2.
  std::vector<Port> ports{placed(2, 3, 0),  placed(1, 2, 0),  placed(-1, 1, 0),
                          placed(1, 1, 20), placed(1, 1, 10), placed(1, -4, 0)};
  std::sort(ports.begin(), ports.end(), Port::sortByPort);
  std::vector<std::string> names;
  for (const auto& p : ports) names.push_back(p.getName());
  EXPECT_EQ(names,
            (std::vector<std::string>{"p1.1.10", "p1.1.20", "p1.2.0", "p1.-4.0", "p2.3.0", "p-1.1.0"}));
}

TEST(InterfaceOrder, ByMacAndName) {
  std::vector<NetInterface> list;
  // The list starts in descending order, so sortByMac has to move entries. Earlier bytes weigh
  // more, and of the two addresses that differ only in the last byte, 02 comes before 10.
  for (const char* mac : {"0a:00:00:00:00:00", "00:0d:b9:00:00:10", "00:0d:b9:00:00:02"}) {
    NetInterface i(std::string("if-") + mac);
    i.setMacAddress(std::string(mac));
    list.push_back(i);
  }
  std::sort(list.begin(), list.end(), NetInterface::sortByMac);
  EXPECT_EQ(list[0].getMacAddress().toString(), "00:0d:b9:00:00:02");
  EXPECT_EQ(list[1].getMacAddress().toString(), "00:0d:b9:00:00:10");
  EXPECT_EQ(list[2].getMacAddress().toString(), "0a:00:00:00:00:00");
  std::sort(list.begin(), list.end(), NetInterface::rSortByMac);
  EXPECT_EQ(list[0].getMacAddress().toString(), "0a:00:00:00:00:00");
  EXPECT_EQ(list[2].getMacAddress().toString(), "00:0d:b9:00:00:02");

  // Names compare by character code, not by number: 'E' comes before 'e', and "eth10" before
  // "eth2" because '1' is less than '2'.
  std::vector<NetInterface> named{NetInterface("eth10"), NetInterface("Eth0"), NetInterface("eth2")};
  std::sort(named.begin(), named.end(), NetInterface::sortByName);
  EXPECT_EQ(named[0].getName(), "Eth0");
  EXPECT_EQ(named[1].getName(), "eth10");
  EXPECT_EQ(named[2].getName(), "eth2");
}

TEST(PortJson, MembersInOrder) {
  Port p("eth1");
  p.setType(PORT_TYPE_WIRED);
  p.setMode("shared");
  p.setIpAddress("10.1.2.3/24");
  p.setIndex(3);
  // The ids are written in decimal: 0x1533 comes out as 5427 and 0x8086 as 32902.
  p.setDeviceId(0x1533);
  p.setVendorId(0x8086);
  p.setBusType("pci");
  p.setSlotNum(1);
  p.setPortNum(2, 0);
  // The port form drops the /24 from the address, and a port without a MAC gets no "mac" member.
  EXPECT_EQ(p.toString(),
            "{\"name\":\"eth1\",\"type\":\"wired\",\"mode\":\"shared\",\"ip\":\"10.1.2.3\",\"ifi\":3,\"dev_"
            "id\":5427,"
            "\"vendor_id\":32902,\"bus_type\":\"pci\",\"slot\":1,\"port\":2}");

  Port bare("wlan0");
  bare.setType(PORT_TYPE_WIFI);
  // An all-zero MAC counts as unset and is left out like the missing address, whereas an empty
  // mode or bus type is still written.
  bare.setMacAddress(std::string("00:00:00:00:00:00"));
  // Negative numbers are printed as unsigned 32-bit values: -1 becomes 4294967295 and -2 becomes
  // 4294967294.
  bare.setSlotNum(-1);
  bare.setPortNum(-2, 0);
  EXPECT_EQ(bare.toString(),
            "{\"name\":\"wlan0\",\"type\":\"wifi\",\"mode\":\"\",\"ifi\":0,\"dev_id\":0,\"vendor_id\":0,"
            "\"bus_type\":\"\",\"slot\":4294967295,\"port\":4294967294}");

  bare.setMacAddress(std::string("02:00:00:00:00:0a"));
  bare.setMode("dis\"abled\\");
  EXPECT_NE(bare.toString().find(",\"mode\":\"dis\\\"abled\\\\\",\"mac\":\"02:00:00:00:00:0a\","),
            std::string::npos)
      << bare.toString();

  // Written through the base class, a port still writes its own form.
  const NetInterface& base = p;
  EXPECT_EQ(base.toString(), p.toString());
}

// Unlike the port form, the interface form keeps the prefix length in "ip".
TEST(InterfaceJson, NameAddressAndMac) {
  NetInterface only("eth0");
  EXPECT_EQ(only.toString(), "{\"name\":\"eth0\"}");
  NetInterface full("eth0");
  full.setIpAddress("2001:db8::1/64");
  full.setMacAddress(std::string("aa:bb:cc:dd:ee:ff"));
  EXPECT_EQ(full.toString(), "{\"name\":\"eth0\",\"ip\":\"2001:db8::1/64\",\"mac\":\"aa:bb:cc:dd:ee:ff\"}");
}

TEST(InterfaceAddress, SetFromTextAndNetmask) {
  struct Case {
    const char* text;
    const char* ip;
    const char* netmask;
  };
  // A bare address gets a mask of full length, 32 or 128 bits. A prefix that is no number, or too
  // large for one, makes the whole address "invalid" rather than throwing; a null netmask skips
  // the mask check for those.
  const Case cases[] = {{"10.1.2.3", "10.1.2.3", "255.255.255.255"},
                        {"10.1.2.3/24", "10.1.2.3", "255.255.255.0"},
                        {"2001:db8::1", "2001:db8::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
                        {"10.0.0.0/x", "invalid", nullptr},
                        {"10.0.0.0/99999999999999999999999", "invalid", nullptr},
                        {"bogus", "invalid", nullptr}};
  for (const Case& c : cases) {
    NetInterface i("eth0");
    i.setIpAddress(c.text);
    EXPECT_EQ(i.getIpAddress(), c.ip) << c.text;
    if (c.netmask != nullptr) EXPECT_EQ(i.getNetmask().toString(), c.netmask) << c.text;
  }
  NetInterface i("eth0");
  i.setIpAddress("192.168.7.9");
  i.setNetmask(IPAddress(std::string("255.255.240.0")));
  EXPECT_EQ(i.getAddress().toString(), "192.168.7.9/20");
}

TEST(InterfaceValues, EqualityAndMacNumber) {
  NetInterface a("eth0");
  a.setIpAddress("10.0.0.1/24");
  a.setIndex(4);
  a.setMacAddress(std::string("00:00:00:00:01:02"));
  // The MAC is read as one big-endian number: 01:02 at the end gives 1 * 256 + 2 = 258.
  EXPECT_EQ(a.getMacAddressVal(), 258);
  NetInterface b = a;
  // MTU, flags, namespace and VLAN id take no part in equality, so b still equals a after all four
  // have changed.
  b.setMtu(9000);
  b.setFlags(0x41);
  b.setNS("blue");
  b.setVlanId(7);
  EXPECT_TRUE(a == b);
  EXPECT_TRUE(b.hasLink());
  EXPECT_FALSE(a.hasLink());

  NetInterface c = a;
  c.setIpAddress("10.0.0.1/25");
  EXPECT_FALSE(a == c);
  // c goes back to a before each change, so each inequality comes from one field alone: prefix
  // length, index, then MAC.
  c = a;
  c.setIndex(5);
  EXPECT_FALSE(a == c);
  c = a;
  c.setMacAddress(std::string("00:00:00:00:01:03"));
  EXPECT_FALSE(a == c);

  NetInterface broad("x");
  broad.setMacAddress(std::string("ff:ff:ff:ff:ff:ff"));
  // All 48 bits are set, which a 32-bit result could not hold.
  EXPECT_EQ(broad.getMacAddressVal(), 0xffffffffffffL);
  EXPECT_EQ(NetInterface("y").getMacAddressVal(), 0);
}

TEST(PortValues, CopiesKeepEveryField) {
  NetInterface iface("eth3");
  iface.setIndex(9);
  iface.setMtu(1400);
  iface.setVlanId(12);
  iface.setNS("ns1");
  Port p(iface);
  EXPECT_EQ(p.getName(), "eth3");
  EXPECT_EQ(p.getMtu(), 1400);
  EXPECT_EQ(p.getVlanId(), 12);
  // getVlanId() and getVlanID() are two separate values: the first comes from the interface, the
  // second is the tag given to setPortNum().
  EXPECT_EQ(p.getVlanID(), 0);
  EXPECT_EQ(p.getType(), PORT_TYPE_NONE);
  EXPECT_EQ(PortProbe(p).proto(), PROTO_DHCP);

  p.setProto(PROTO_STATIC);
  p.setAddressFamily(ADDRESS_FAMILY_IPV6);
  p.setType(PORT_TYPE_VLAN);
  p.setPortNum(4, 100);
  p.setSlotNum(2);
  p.setDeviceId(1);
  p.setVendorId(2);
  p.setBusType("usb");
  p.setHwID("aa:bb:cc:dd:ee:ff");
  p.setLabel("LAN");
  p.setMode("device");
  p.setPriority(10);
  p.setZone("trusted");
  p.setMedia("auto");
  p.setGateway("10.0.0.1");
  p.setResolvers({"10.0.0.2", "10.0.0.3"});

  Port q;
  q = p;
  const Port r(p);
  // The cast gives both list elements the type const Port*; with mixed pointer types the list
  // would not compile. q covers assignment, r copy construction.
  for (const Port* x : {static_cast<const Port*>(&q), &r}) {
    PortProbe probe(*x);
    EXPECT_EQ(x->getName(), "eth3");
    EXPECT_EQ(x->getIndex(), 9);
    EXPECT_TRUE(x->isVlan());
    EXPECT_EQ(x->getPortNum(), 4);
    EXPECT_EQ(x->getVlanID(), 100);
    EXPECT_EQ(x->getSlotNum(), 2);
    EXPECT_EQ(x->getDeviceId(), 1u);
    EXPECT_EQ(x->getVendorId(), 2u);
    EXPECT_EQ(x->getBusType(), "usb");
    EXPECT_EQ(x->getHwID(), "aa-bb-cc-dd-ee-ff");
    EXPECT_EQ(x->getLabel(), "LAN");
    EXPECT_EQ(x->getMode(), "device");
    EXPECT_EQ(x->getPriority(), 10);
    EXPECT_EQ(x->getZone(), "trusted");
    EXPECT_EQ(x->getMedia(), "auto");
    EXPECT_EQ(probe.proto(), PROTO_STATIC);
    EXPECT_EQ(probe.family(), ADDRESS_FAMILY_IPV6);
    EXPECT_EQ(probe.gateway(), "10.0.0.1");
    EXPECT_EQ(probe.resolvers(), (std::vector<std::string>{"10.0.0.2", "10.0.0.3"}));
  }
  // Only colons turn into dashes; dots and existing dashes stay.
  p.setHwID("pci-0000:03:00.0");
  EXPECT_EQ(p.getHwID(), "pci-0000-03-00.0");
  p.setHwID("usb-1.2");
  EXPECT_EQ(p.getHwID(), "usb-1.2");
}

TEST(RemoveChars, EachCharacterEverywhere) {
  struct Case {
    const char* text;
    const char* chars;
    const char* expected;
  };
  const Case cases[] = {
      {"a-b:c-d", "-:", "abcd"}, {"aa:bb:cc", ":", "aabbcc"}, {"abc", "", "abc"}, {"", "x", ""}};
  for (const Case& c : cases) {
    // removeChars() changes its argument and also returns the result, so each case works on a
    // fresh string and checks both.
    std::string text = c.text;
    EXPECT_EQ(DeviceUtils::removeChars(text, c.chars), c.expected);
    EXPECT_EQ(text, c.expected);
  }
}

}  // namespace
