/*
 * Checks a route value filled in four ways: by constructors, by setters, from JSON and from lines
 * in the style of the ip tool. Most tests run a table of inputs and compare toString(), which
 * shows target, gateway, source, device, table and protocol in one string; metric, numeric ids and
 * validity are not in that text and get checks of their own. Writers are tested by feeding their
 * output back to the matching reader. The captured-output test reads text files from the test
 * source tree and pairs lines with expected rows by position.
 */
#include "vantor-common/qvl-basic/net/Route.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Paths.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/json/RawJson.h"

namespace {

IPCidr PRoute(const char* text) {
  return IPCidr(std::string(text));
}

IPAddress ARoute(const char* text) {
  return IPAddress(std::string(text));
}

TEST(Route, EmptyRoute) {
  Route r;
  EXPECT_FALSE(r.getTarget().isValid());
  EXPECT_FALSE(r.getNextHop().isValid());
  EXPECT_FALSE(r.getSrcIP().isValid());
  EXPECT_EQ(r.getTable(), "");
  EXPECT_EQ(r.getInterface(), "");
  EXPECT_EQ(r.getTableID(), 0);
  EXPECT_EQ(r.getIfindex(), 0u);
  EXPECT_EQ(r.getProto(), 0);
  EXPECT_EQ(r.getMetric(), 0);
  // Scope expansion is allowed until NO_EXPAND_SCOPE is set, so the flag is an opt-out.
  EXPECT_TRUE(r.allowExpandScope());
  EXPECT_FALSE(r.isValid());
  EXPECT_EQ(r.toString(), "invalid");
}

TEST(Route, ConstructorsNormalizeTheTarget) {
  Route s("10.1.2.3/16", "192.168.1.1");
  EXPECT_EQ(s.getTargetStr(), "10.1.0.0/16");
  EXPECT_FALSE(s.getSrcIP().isValid());
  EXPECT_EQ(s.getSrcIPStr(), "");
  EXPECT_EQ(s.getTable(), "");
  EXPECT_EQ(s.toString(), "10.1.0.0/16 via 192.168.1.1");

  Route m(ARoute("10.1.2.3"), ARoute("255.255.0.0"), ARoute("192.168.1.1"), IPAddress(), "main");
  EXPECT_EQ(m.getTarget(), PRoute("10.1.0.0/16"));
  EXPECT_EQ(m.getTable(), "main");

  // The same masking for IPv6: /32 keeps the groups 2001 and db8 and clears the trailing 1. The
  // invalid next hop reads back as an empty string, not as the word "invalid".
  Route c(PRoute("2001:db8::1/32"), IPAddress(), ARoute("2001:db8::5"), "");
  EXPECT_EQ(c.getTargetStr(), "2001:db8::/32");
  EXPECT_EQ(c.getTargetIPStr(), "2001:db8::");
  EXPECT_EQ(c.getTargetIP(), ARoute("2001:db8::"));
  EXPECT_EQ(c.addressFamily(), AF_INET6);
  EXPECT_EQ(c.getNextHopStr(), "");

  // Text that is no address gives invalid fields without an exception; a bad prefix length, below,
  // does throw.
  Route invalid("not-an-address", "also-not");
  EXPECT_FALSE(invalid.getTarget().isValid());
  EXPECT_FALSE(invalid.getNextHop().isValid());

  // The two exceptions tell the causes apart: no digits after the slash, or a number too large for
  // the integer type. A length such as /33 does not throw, it makes the route invalid (see
  // Validity).
  EXPECT_THROW(Route("10.0.0.0/x", ""), std::invalid_argument);
  EXPECT_THROW(Route("10.0.0.0/99999999999999999999", ""), std::out_of_range);
}

TEST(Route, Setters) {
  Route r;
  r.setTarget(PRoute("10.9.8.7/8"));
  EXPECT_EQ(r.getTargetStr(), "10.0.0.0/8");
  r.setSrcIP("10.0.0.5");
  EXPECT_EQ(r.getSrcIPStr(), "10.0.0.5");
  r.setSrcIP("bogus");
  EXPECT_FALSE(r.getSrcIP().isValid());
  r.setSrcIP(ARoute("10.0.0.6"));
  EXPECT_EQ(r.getSrcIP(), ARoute("10.0.0.6"));
  r.setTable("vpn", 100);
  EXPECT_EQ(r.getTable(), "vpn");
  EXPECT_EQ(r.getTableID(), 100);
  r.setInterface("eth1", 7);
  EXPECT_EQ(r.getInterface(), "eth1");
  EXPECT_EQ(r.getIfindex(), 7u);
  r.setProto(139);
  EXPECT_EQ(r.getProto(), 139);
  r.setFlag(Route::NO_EXPAND_SCOPE);
  EXPECT_FALSE(r.allowExpandScope());
  // The text uses the names "vpn" and "eth1"; table id 100 and interface index 7 do not appear.
  // Protocol 139 is written as "hip".
  EXPECT_EQ(r.toString(), "10.0.0.0/8 src 10.0.0.6 dev eth1 table vpn proto hip");
}

struct ValidityCase {
  const char* target;
  const char* next_hop;
  const char* src;
  bool valid;
  bool linkLocal6;
};

TEST(Route, Validity) {
  const ValidityCase cases[] = {
      {"10.0.0.0/8", "2001:db8::1", "", false, false},
      {"10.0.0.0/8", "", "", true, false},
      {"10.0.0.0/8", "10.0.0.1", "10.0.0.2", true, false},
      {"10.0.0.0/8", "10.0.0.1", "fe80::1", false, false},
      {"10.0.0.0/33", "", "", false, false},
      {"fe80::/64", "", "", true, true},
      {"fe80::/10", "fe80::1", "", true, true},
      {"2001:db8::/32", "", "", true, false},
  };
  for (const ValidityCase& c : cases) {
    Route r(c.target, c.next_hop, c.src);
    EXPECT_EQ(r.isValid(), c.valid) << c.target << " " << c.next_hop << " " << c.src;
    EXPECT_EQ(r.isLinkLocal6(), c.linkLocal6) << c.target;
  }
}

TEST(Route, EqualityIgnoresDeviceProtocolAndMetric) {
  Route a("10.0.0.0/8", "10.0.0.1", "", "main");
  Route b = a;
  b.setInterface("eth9", 9);
  b.setProto(139);
  // The table name stays "main" and the id alone changes to 254, which shows that equality
  // compares the name and not the number.
  b.setTable("main", 254);
  b.setFlag(Route::NO_EXPAND_SCOPE);
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a != b);

  Route otherTable("10.0.0.0/8", "10.0.0.1", "", "vpn");
  EXPECT_FALSE(a == otherTable);
  // These three differ from a in one field at a time: gateway, source, then prefix length.
  EXPECT_FALSE(a == Route("10.0.0.0/8", "10.0.0.2", "", "main"));
  EXPECT_FALSE(a == Route("10.0.0.0/8", "10.0.0.1", "10.0.0.3", "main"));
  EXPECT_FALSE(a == Route("10.0.0.0/9", "10.0.0.1", "", "main"));

  // Metric 5 comes in through JSON here. The cast relies on the text being a JSON object, and the
  // unique_ptr owns the parsed tree while the route is built from it.
  std::unique_ptr<JsonHash> withMetric(static_cast<JsonHash*>(
      JsonUtil::parse(R"({"target":"10.0.0.0/8","next_hop":"10.0.0.1","rt_table":"main","metric":5})")));
  EXPECT_TRUE(a == Route(withMetric.get()));
}

// Ordering is coarser than ==: two routes with the same target but different gateways are unequal,
// yet a std::set treats them as one key.
TEST(Route, SetOrdersByTargetOnly) {
  std::set<Route> routes;
  routes.insert(Route("10.0.0.0/8", "192.0.2.1"));
  routes.insert(Route("10.0.0.0/8", "192.0.2.2"));
  routes.insert(Route("192.168.0.0/16", "192.0.2.1"));
  routes.insert(Route("::/0", "2001:db8::1"));
  ASSERT_EQ(routes.size(), 3u);
  auto it = routes.begin();
  EXPECT_EQ(it->getTargetStr(), "::/0");
  EXPECT_EQ((++it)->getTargetStr(), "10.0.0.0/8");
  EXPECT_EQ(it->getNextHopStr(), "192.0.2.1");
  EXPECT_EQ((++it)->getTargetStr(), "192.168.0.0/16");
}

struct MatchCase {
  const char* target;
  const char* probe;
  bool match;
};

TEST(Route, MatchAndIncludes) {
  const MatchCase cases[] = {
      {"10.0.0.0/8", "10.1.0.0/16", true},
      {"10.0.0.0/8", "10.0.0.0/8", true},
      {"10.0.0.0/8", "0.0.0.0/0", false},
      {"10.0.0.0/8", "2001:db8::/32", false},
      {"10.0.0.0/8", "11.0.0.0/16", false},
      {"10.0.0.0/8", "10.200.1.1", true},
      {"2001:db8::/32", "2001:db8:1::/48", true},
      {"2001:db8::/32", "2001:db9::/48", false},
      {"::/0", "10.0.0.0/8", false},
  };
  for (const MatchCase& c : cases) {
    Route r(c.target, "");
    EXPECT_EQ(r.match(std::string(c.probe)), c.match) << c.target << " " << c.probe;
    // With no gateway, source or table on either side, includes() comes down to the target test
    // and must agree with match().
    EXPECT_EQ(r.includes(Route(c.probe, "")), c.match) << c.target << " " << c.probe;
  }
  EXPECT_THROW(Route("10.0.0.0/8", "").match(std::string("10.0.0.0/x")), std::invalid_argument);

  Route wide("10.0.0.0/8", "192.0.2.1");
  EXPECT_TRUE(wide.includes(Route("10.1.0.0/16", "192.0.2.1")));
  EXPECT_FALSE(wide.includes(Route("10.1.0.0/16", "192.0.2.2")));
  EXPECT_FALSE(wide.includes(Route("10.1.0.0/16", "192.0.2.1", "", "vpn")));
  EXPECT_FALSE(wide.includes(Route("10.1.0.0/16", "192.0.2.1", "10.0.0.1")));
}

TEST(Route, TextForm) {
  Route r("10.1.0.0/16", "192.168.1.1", "192.168.1.5", "100");
  r.setInterface("eth1", 3);
  r.setProto(139);
  EXPECT_EQ(r.toString(), "10.1.0.0/16 via 192.168.1.1 src 192.168.1.5 dev eth1 table 100 proto hip");
  // Protocol 4 has no name in the text form and is left out, so the text alone cannot restore that
  // number.
  r.setProto(4);
  EXPECT_EQ(r.toString(), "10.1.0.0/16 via 192.168.1.1 src 192.168.1.5 dev eth1 table 100");
  std::ostringstream os;
  os << Route("2001:db8::/32", "fe80::1");
  EXPECT_EQ(os.str(), "2001:db8::/32 via fe80::1");
}

struct JsonReadCase {
  const char* json;
  const char* text;  // the route's text form
  int metric;
  int proto;
};

TEST(Route, ReadsJson) {
  // The metric is -1 when an object lacks the key, but stays 0 when the input is no object at all,
  // as in the last row. Protocol 65675 is 65536 + 139, so reading it into 16 bits leaves 139. A
  // target of the wrong type, such as 5, counts as invalid, and a gateway is still read when the
  // target is absent.
  const JsonReadCase cases[] = {
      {R"({"target":"10.1.2.3/16","next_hop":"192.168.1.1"})", "10.1.0.0/16 via 192.168.1.1", -1, 0},
      {R"({"target":"10.1.2.3/16","next_hop":"192.168.1.1","proto":139})",
       "10.1.0.0/16 via 192.168.1.1 proto hip", -1, 139},
      {R"({"target":"10.0.0.0/8","proto":65675,"metric":20})", "10.0.0.0/8 proto hip", 20, 139},
      {R"({"target":"2001:db8::/32","src":"2001:db8::5","rt_table":"vpn","iface":"eth0"})",
       "2001:db8::/32 src 2001:db8::5 table vpn", -1, 0},
      {R"({"next_hop":"192.168.1.1"})", "invalid via 192.168.1.1", -1, 0},
      {R"({"target":5,"next_hop":"nope"})", "invalid", -1, 0},
      // A malformed prefix length leaves the target invalid instead of throwing.
      {R"({"target":"10.0.0.0/x"})", "invalid", -1, 0},
      {R"({"target":"10.0.0.0/123456789012345678901234567890"})", "invalid", -1, 0},
      {R"({"target":"/"})", "invalid", -1, 0},
      {"[1,2]", "invalid", 0, 0},
  };
  for (const JsonReadCase& c : cases) {
    std::unique_ptr<JsonNode> node(JsonUtil::parse(c.json));
    // A null result would be dereferenced below, so this must stop the test and not just record a
    // failure.
    ASSERT_NE(node, nullptr) << c.json;
    Route r(node.get());
    EXPECT_EQ(r.toString(), c.text) << c.json;
    EXPECT_EQ(r.getMetric(), c.metric) << c.json;
    EXPECT_EQ(r.getProto(), c.proto) << c.json;
    EXPECT_EQ(r.getInterface(), "") << "iface is not read";

    // The same text is given once more as RawJson, so parsed and unparsed input have to yield the
    // same route.
    RawJson raw(c.json);
    EXPECT_EQ(Route(&raw).toString(), c.text) << "through unparsed text: " << c.json;
  }
  // The cast gives the null pointer a type, which selects the JSON constructor among the
  // overloads.
  EXPECT_EQ(Route(static_cast<const JsonNode*>(nullptr)).toString(), "invalid");
}

TEST(Route, WritesJson) {
  Route full("10.1.0.0/16", "192.168.1.1", "192.168.1.5", "100");
  full.setInterface("eth1", 3);
  // toJson() includes the interface, while asJson() below leaves it out. The two also differ in
  // key order, so their texts cannot be compared with each other.
  EXPECT_EQ(
      full.toJson(),
      R"({"target":"10.1.0.0/16","next_hop":"192.168.1.1","src":"192.168.1.5","iface":"eth1","rt_table":"100"})");
  std::unique_ptr<JsonHash> h(full.asJson());
  EXPECT_EQ(h->toString(),
            R"({"next_hop":"192.168.1.1","rt_table":"100","src":"192.168.1.5","target":"10.1.0.0/16"})");
  // This holds although the interface was lost on the way, because == ignores the device.
  EXPECT_EQ(Route(h.get()), full) << "the JSON form reads back";

  Route dev("10.0.0.0/8", "");
  dev.setInterface("eth0", 0);
  // Empty fields are omitted rather than written as empty strings, so next_hop, src and rt_table
  // are missing here.
  EXPECT_EQ(dev.toJson(), R"({"target":"10.0.0.0/8","iface":"eth0"})");
  std::unique_ptr<JsonHash> devJson(dev.asJson());
  EXPECT_EQ(devJson->toString(), R"({"target":"10.0.0.0/8"})");

  EXPECT_EQ(Route().toJson(), R"({"target":"invalid"})");
}

TEST(Route, JsonTextStaysWellFormedForAnyName) {
  // Once decoded, the table name holds a quote, a backslash and a newline. toJson() has to escape
  // them again, or the parse below would fail or return another name.
  std::unique_ptr<JsonNode> node(JsonUtil::parse(R"({"target":"10.0.0.0/8","rt_table":"a\"b\\c\n"})"));
  Route r(node.get());
  // The interface is set by hand because the JSON reader does not take "iface".
  r.setInterface("e\"th", 0);
  std::unique_ptr<JsonNode> back(JsonUtil::parse(r.toJson()));
  ASSERT_NE(back, nullptr) << r.toJson();
  EXPECT_EQ(back->getStringValue("rt_table"), "a\"b\\c\n");
  EXPECT_EQ(back->getStringValue("iface"), "e\"th");
}

struct IprouteCase {
  const char* line;
  unsigned short family;
  const char* text;  // the route's text form
  int proto;
};

TEST(Route, ParsesIproute2Lines) {
  const IprouteCase cases[] = {
      {"default via 10.0.0.1 dev eth0 proto dhcp metric 100", AF_INET, "0.0.0.0/0 via 10.0.0.1 dev eth0", 0},
      {"default via 10.0.0.1 dev eth0 proto dhcp metric 100", AF_INET6, "::/0 via 10.0.0.1 dev eth0", 0},
      {"10.0.0.0/24 dev eth1 proto hip scope link", AF_INET, "10.0.0.0/24 dev eth1 proto hip", 139},
      {"10.0.0.0/24 dev eth1 proto 139 scope link", AF_INET, "10.0.0.0/24 dev eth1 proto hip", 139},
      {"10.0.0.0/24 dev eth1 proto 4", AF_INET, "10.0.0.0/24 dev eth1", 4},
      {"10.0.0.0/24 dev eth1 proto 70000 metric 5", AF_INET, "10.0.0.0/24 dev eth1", 0},
      {"10.0.0.0/24 dev eth1 proto -1", AF_INET, "10.0.0.0/24 dev eth1", 0},
      {"10.0.0.0/24 dev", AF_INET, "10.0.0.0/24", 0},
      {"10.0.0.0/24 proto", AF_INET, "10.0.0.0/24", 0},
      {"", AF_INET, "invalid", 0},
      {"   \t ", AF_INET, "invalid", 0},
      {"garbage via 1.2.3.4", AF_INET, "invalid", 0},
      // Not normalized here.
      {"10.1.2.3/16 via 10.0.0.1", AF_INET, "10.1.2.3/16 via 10.0.0.1", 0},
      {"10.0.0.5 dev lo", AF_INET, "10.0.0.5/32 dev lo", 0},
      {"10.5.0.0/24 via inet6 fe80::1 dev d1 proto 139", AF_INET, "10.5.0.0/24 via fe80::1 dev d1 proto hip",
       139},
      {"2001:db8::/32 via inet 10.0.0.1 dev d1", AF_INET6, "2001:db8::/32 via 10.0.0.1 dev d1", 0},
      {"10.0.0.0/24 via inet6", AF_INET, "10.0.0.0/24", 0},
      // A keyword's value is taken as it stands, even another keyword.
      {"10.0.0.0/24 dev via 10.0.0.1", AF_INET, "10.0.0.0/24 dev via", 0},
      {"10.0.0.0/24 table table dev eth0", AF_INET, "10.0.0.0/24 dev eth0 table table", 0},
      {"10.0.0.0/24 metric dev eth0 onlink", AF_INET, "10.0.0.0/24 dev eth0", 0},
      {"10.0.0.0/24 via 999.0.0.1 src bad", AF_INET, "10.0.0.0/24", 0},
  };
  for (const IprouteCase& c : cases) {
    Route r = Route::fromIproute2(c.line, c.family);
    EXPECT_EQ(r.toString(), c.text) << c.line;
    EXPECT_EQ(r.getProto(), c.proto) << c.line;
    // The parser fills in names and looks up no numbers, so the interface index and table id keep
    // their defaults.
    EXPECT_EQ(r.getIfindex(), 0u);
    EXPECT_EQ(r.getTableID(), 0);
  }
  // Unlike the JSON reader, this one lets the exception for a malformed prefix length through.
  EXPECT_THROW(Route::fromIproute2("10.0.0.0/x dev eth0", AF_INET), std::invalid_argument);
}

std::vector<std::string> fixtureLines(const char* name) {
  std::filesystem::path path =
      std::filesystem::path(velomar::test::testsSourceDir()) / "vantor-common/qvl-basic/net/fixtures" / name;
  std::ifstream in(path);
  // ASSERT macros need a function returning void, so a file that cannot be opened is recorded here
  // and yields no lines; the size check in checkFixture then stops.
  EXPECT_TRUE(in.good()) << path;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct FixtureCase {
  const char* text;  // the route's text form, "invalid" for lines that name no target first
  int proto;
  bool valid;
};

// Returns void so that ASSERT_EQ can be used. That assertion leaves this helper alone, so a caller
// goes on to its next fixture.
void checkFixture(const char* name, unsigned short family, const std::vector<FixtureCase>& expected) {
  std::vector<std::string> lines = fixtureLines(name);
  // Guards the loop, which indexes expected by line number.
  ASSERT_EQ(lines.size(), expected.size()) << name;
  for (size_t i = 0; i < lines.size(); ++i) {
    Route r = Route::fromIproute2(lines[i], family);
    EXPECT_EQ(r.toString(), expected[i].text) << lines[i];
    EXPECT_EQ(r.getProto(), expected[i].proto) << lines[i];
    EXPECT_EQ(r.isValid(), expected[i].valid) << lines[i];
  }
}

// Lines captured from the kernel's own tables: protocol 139 has no name
// there and reads back as the system's protocol; a gateway of the other
// family keeps its address (which then does not make a valid route).
TEST(Route, ReadsCapturedIpRouteOutput) {
  // Rows follow the order of lines in the file. A line added to the fixture needs a row at the
  // same position, even if it only yields "invalid".
  checkFixture("ip_route_show.txt", AF_INET,
               {
                   {"10.3.0.0/24 via 192.168.10.1 dev d0 table 100 proto hip", 139, true},
                   {"0.0.0.0/0 via 192.168.10.1 src 192.168.10.5 dev d0", 0, true},
                   {"10.1.0.0/16 via 192.168.10.1 dev d0 proto hip", 139, true},
                   {"10.2.0.0/24 dev d1 proto hip", 139, true},
                   {"10.4.0.0/24 via 10.20.0.9 dev d1", 0, true},
                   {"10.5.0.0/24 via fe80::1 dev d1 proto hip", 139, false},
                   {"invalid", 0, false},
                   {"invalid", 0, false},
                   {"10.8.0.0/24 proto hip", 139, true},
                   {"invalid", 0, false},
                   {"invalid", 0, false},
                   {"10.20.0.0/16 src 10.20.0.1 dev d1", 0, true},
                   {"192.168.10.0/24 src 192.168.10.5 dev d0", 0, true},
                   {"invalid", 0, false},
                   {"invalid", 0, false},
                   {"invalid", 0, false},
                   {"invalid", 0, false},
                   {"invalid", 0, false},
                   {"invalid", 0, false},
                   {"invalid", 0, false},
               });
  // The two fe80::/64 rows differ just in the device, which == would not notice; comparing text
  // does.
  checkFixture("ip6_route_show.txt", AF_INET6,
               {
                   {"2001:db8:200::/48 dev d1 table 100 proto hip", 139, true},
                   {"2001:db8:10::/64 dev d0", 0, true},
                   {"2001:db8:100::/48 via 2001:db8:10::1 dev d0 proto hip", 139, true},
                   {"2001:db8:300::/48 via fe80::2 src 2001:db8:10::5 dev d1 proto hip", 139, true},
                   {"fe80::/64 dev p0", 0, true},
                   {"fe80::/64 dev d0", 0, true},
                   {"::/0 via fe80::1 dev d1", 0, true},
                   {"invalid", 0, false},
                   {"invalid", 0, false},
                   {"invalid", 0, false},
                   {"invalid", 0, false},
               });
}

// What the system writes as text and JSON reads back as the same route.
TEST(Route, SystemRoutesRoundTrip) {
  // The words must stand in the order toString() writes them (via, src, dev, table, proto), since
  // the output is compared with the line itself.
  const char* lines[] = {
      "10.1.0.0/16 via 192.168.10.1 dev d0 table 100 proto hip",
      "2001:db8:300::/48 via fe80::2 src 2001:db8:10::5 dev d1 proto hip",
      "0.0.0.0/0 via 192.168.10.1 src 192.168.10.5 dev d0",
  };
  for (const char* line : lines) {
    // AF_INET is passed for the IPv6 line too: a target with an explicit prefix carries its own
    // family, and the argument matters for "default".
    Route r = Route::fromIproute2(line, AF_INET);
    EXPECT_EQ(r.toString(), line);
    // The protocol is compared by itself because route equality ignores it.
    EXPECT_EQ(Route::fromIproute2(r.toString(), AF_INET).getProto(), r.getProto());
    std::unique_ptr<JsonNode> json(JsonUtil::parse(r.toJson()));
    ASSERT_NE(json, nullptr);
    EXPECT_EQ(Route(json.get()), r) << line;
  }
}

}  // namespace
