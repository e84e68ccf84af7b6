/*
 * Checks how Neighbor entries are written to JSON, read back and compared. The expected text is
 * spelled out in full, so key order and left-out fields are part of what the tests pin down. Text
 * goes through JsonUtil::parse into a node and from there into the JSON constructor of Neighbor.
 * Equality covers fewer fields than the JSON does, so several tests compare the rendered text as
 * well as the objects.
 */
#include "vantor-common/qvl-basic/net/Neighbor.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "vantor-common/qvl-basic/json/JsonUtil.h"

namespace {

// EXPECT_NE does not stop the test: text that fails to parse is reported here, and a null node
// then goes to the constructor, which reads it like an empty object. The node is freed on return,
// so the result has to stand without it.
Neighbor fromText(const std::string& json) {
  std::unique_ptr<JsonNode> node(JsonUtil::parse(json));
  EXPECT_NE(node, nullptr) << json;
  return Neighbor(node.get());
}

TEST(Neighbor, JsonRoundTrip) {
  Neighbor permanent("4a:06:6a:00:00:01", "10.0.0.1", Neighbor::STATE_PERMANENT, "tap0");
  Neighbor v6(MACAddress(std::string("12:34:56:78:9a:bc")), IPAddress(std::string("fe80::1")),
              Neighbor::STATE_REACHABLE, "eth0");
  v6.setFlags(Neighbor::FLAG_ROUTER);
  Neighbor quoted("02:00:00:00:00:02", "192.0.2.1", Neighbor::STATE_STALE, "we\"ird\\if");
  struct {
    // The last case binds a temporary to this reference. Brace initialization of the aggregate
    // extends its life to that of `cases`, so the loop can still read it.
    const Neighbor& entry;
    std::string json;
  } cases[] = {
      {permanent,
       R"({"family":2,"state":128,"flags":1,"type":0,"destination":"10.0.0.1","lladdr":"4a:06:6a:00:00:01","ifname":"tap0"})"},
      {v6,
       R"({"family":10,"state":2,"flags":128,"type":0,"destination":"fe80::1","lladdr":"12:34:56:78:9a:bc","ifname":"eth0"})"},
      {quoted,
       R"({"family":2,"state":4,"flags":1,"type":0,"destination":"192.0.2.1","lladdr":"02:00:00:00:00:02","ifname":"we\"ird\\if"})"},
      {Neighbor(MACAddress(), IPAddress(), Neighbor::STATE_NONE, ""),
       R"({"family":0,"state":0,"flags":1,"type":0})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.entry.toJson(), c.json);
    std::ostringstream os;
    c.entry.serializeJson(os);
    EXPECT_EQ(os.str(), c.json);
    Neighbor back = fromText(c.json);
    EXPECT_EQ(back, c.entry) << c.json;
    // Equality ignores flags, so only this second rendering shows that FLAG_ROUTER (128) survived
    // the trip.
    EXPECT_EQ(back.toJson(), c.json);
  }
  EXPECT_EQ(quoted.getIfname(), "we\"ird\\if");
}

TEST(Neighbor, BridgeEntryLosesItsBridgeNameInJson) {
  // A forwarding entry: no IP destination, the bridge port kept apart.
  Neighbor fdb(MACAddress(std::string("02:00:00:00:00:09")), IPAddress::INVALID_ADDRESS,
               Neighbor::STATE_NOARP, "br0");
  // The state given to the constructor is replaced here, hence 128 in the JSON. The index 7 has no
  // key in the text.
  fdb.setIfindex(7).setBridgeIfname("veth1").setState(Neighbor::STATE_PERMANENT);
  const std::string json =
      R"({"family":0,"state":128,"flags":1,"type":0,"lladdr":"02:00:00:00:00:09","ifname":"br0","bridge_ifname":"veth1"})";
  EXPECT_EQ(fdb.toJson(), json);
  EXPECT_EQ(fdb.getBridgeIfname(), "veth1");
  EXPECT_EQ(fdb.getDestination(), IPAddress().toString());
  Neighbor back = fromText(json);
  // The bridge name is written but not read back. The two still compare equal because equality
  // leaves that name out.
  EXPECT_EQ(back, fdb);
  EXPECT_EQ(back.getBridgeIfname(), "");
}

// Numbers are cut to the width of their field: state 65664 is 65536 + 128 and keeps 128, flags 258
// is 256 + 2 and keeps 2. Text in place of a number sets all bits, 65535 for state and 255 for
// flags, while a missing key gives state 0 and flags 1.
TEST(Neighbor, ReadingFillsDefaultsAndKeepsLowBits) {
  struct {
    const char* json;
    const char* written;
  } cases[] = {
      {"{}", R"({"family":0,"state":0,"flags":1,"type":0})"},
      {R"({"state":"x"})", R"({"family":0,"state":65535,"flags":1,"type":0})"},
      {R"({"state":65664,"flags":258,"type":3})", R"({"family":0,"state":128,"flags":2,"type":3})"},
      {R"({"destination":7,"lladdr":"zz","ifname":["a"]})", R"({"family":0,"state":0,"flags":1,"type":0})"},
      {R"({"destination":"::1","flags":"no"})",
       R"({"family":10,"state":0,"flags":255,"type":0,"destination":"::1"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(fromText(c.json).toJson(), c.written) << c.json;
  // A null node reads like "{}". The cast selects the constructor that takes a node.
  EXPECT_EQ(Neighbor(static_cast<const JsonNode*>(nullptr)).toJson(),
            R"({"family":0,"state":0,"flags":1,"type":0})");
}

TEST(Neighbor, EqualityIgnoresFlagsTypeIndexAndBridge) {
  Neighbor a("4a:06:6a:00:00:01", "10.0.0.1", Neighbor::STATE_PERMANENT, "tap0");
  Neighbor b = a;
  b.setFlags(Neighbor::FLAG_NONE).setIfindex(9).setBridgeIfname("br0");
  EXPECT_EQ(a, b);
  EXPECT_EQ(
      fromText(
          R"({"type":5,"state":128,"destination":"10.0.0.1","lladdr":"4a:06:6a:00:00:01","ifname":"tap0"})"),
      a);

  // Each entry differs from `a` in one constructor argument. The last holds the IPv4-mapped form
  // of the same address, which does not count as equal to plain 10.0.0.1.
  const Neighbor differing[] = {
      Neighbor("4a:06:6a:00:00:02", "10.0.0.1", Neighbor::STATE_PERMANENT, "tap0"),
      Neighbor("4a:06:6a:00:00:01", "10.0.0.2", Neighbor::STATE_PERMANENT, "tap0"),
      Neighbor("4a:06:6a:00:00:01", "10.0.0.1", Neighbor::STATE_STALE, "tap0"),
      Neighbor("4a:06:6a:00:00:01", "10.0.0.1", Neighbor::STATE_PERMANENT, "tap1"),
      Neighbor("4a:06:6a:00:00:01", "::ffff:10.0.0.1", Neighbor::STATE_PERMANENT, "tap0"),
  };
  for (const Neighbor& d : differing) EXPECT_NE(a, d) << d.toJson();
}

TEST(Neighbor, AccessorsAndFamilies) {
  // A mapped address keeps its IPv6 text and family and is not folded into 127.1.1.1.
  Neighbor n("12:34:56:78:9a:bc", "::ffff:127.1.1.1", Neighbor::STATE_PERMANENT, "");
  EXPECT_EQ(n.getDestination(), "::ffff:127.1.1.1");
  EXPECT_EQ(n.getDestinationIP().addressFamily(), Neighbor::FAMILY_IPV6);
  EXPECT_EQ(n.getLLaddr(), "12:34:56:78:9a:bc");
  EXPECT_EQ(n.getLLaddrMAC(), MACAddress(std::string("12:34:56:78:9a:bc")));
  EXPECT_EQ(n.getState(), Neighbor::STATE_PERMANENT);
  EXPECT_EQ(n.getIfname(), "");
  EXPECT_EQ(static_cast<int>(Neighbor::FAMILY_BRIDGE), AF_BRIDGE);
  EXPECT_EQ(static_cast<int>(Neighbor::FAMILY_IPV4), AF_INET);
}

}  // namespace
