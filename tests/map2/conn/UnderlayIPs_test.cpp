/*
 * Checks a list of underlay addresses as it is filled through addIP or from a JSON array, written
 * back as JSON, and asked for its single legacy IPv4 address. The two ways of filling differ:
 * addIP sorts by priority, while parsing keeps the order given. The cases go through array(),
 * which parses their text, and order(), which prints a list as strings so that one comparison
 * covers both content and sequence.
 */
#include "map2/conn/UnderlayIPs.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"

namespace {

// The caller owns the result. The cast relies on the type check before it, which records a failure
// but does not stop the test.
std::unique_ptr<JsonArray> array(const std::string& text) {
  std::unique_ptr<JsonNode> node(JsonUtil::parse(text));
  EXPECT_TRUE(node && node->getType() == 2) << text;
  return std::unique_ptr<JsonArray>(static_cast<JsonArray*>(node.release()));
}

std::vector<std::string> order(const UnderlayIPs& list) {
  std::vector<std::string> out;
  for (const auto& u : list.list()) {
    std::ostringstream s;
    s << u;
    out.push_back(s.str());
  }
  return out;
}

TEST(UnderlayIPs, AddIPKeepsDescendingPriority) {
  UnderlayIPs list;
  list.addIP("10.0.0.1", "a", 5);
  list.addIP("10.0.0.2", "b", 10);
  // Equal priorities keep the order of insertion: "c" with 5 goes behind "a" with 5, not in front
  // of it.
  list.addIP("10.0.0.3", "c", 5);
  list.addIP("10.0.0.4", "d", 1);
  EXPECT_EQ(order(list),
            (std::vector<std::string>{"10.0.0.2:b[10]", "10.0.0.1:a[5]", "10.0.0.3:c[5]", "10.0.0.4:d[1]"}));
  EXPECT_EQ(list.getLegacyIpv4Addr(), "10.0.0.2");
  // Entries with the same address are equal even though the other three arguments differ.
  EXPECT_TRUE(UnderlayIP("10.0.0.1", "x", 1, 0) == UnderlayIP("10.0.0.1", "y", 2, 3));
}

TEST(UnderlayIPs, ParseKeepsOrderAndMarksInvalid) {
  // `entries` counts what is kept up to the first bad element. In "second without ip" the third
  // element is well formed, yet only one entry remains. An address that is present but does not
  // parse still leaves the list valid.
  struct Case {
    const char* name;
    const char* json;
    bool valid;
    size_t entries;
  } cases[] = {
      {"ordered as given", R"([{"ip":"10.0.0.1","priority":1},{"ip":"10.0.0.2","priority":10}])", true, 2},
      {"second without ip", R"([{"ip":"10.0.0.1"},{"priority":3},{"ip":"10.0.0.3"}])", false, 1},
      {"empty ip", R"([{"ip":""}])", false, 0},
      {"not an object", R"([{"ip":"10.0.0.1"},5])", false, 1},
      {"address that does not parse", R"([{"ip":"nonsense"}])", true, 1},
  };
  for (const auto& c : cases) {
    auto a = array(c.json);
    UnderlayIPs list(a.get());
    EXPECT_EQ(list.valid(), c.valid) << c.name;
    EXPECT_EQ(list.list().size(), c.entries) << c.name;
    if (!c.valid) {
      // An invalid list is written as empty even when it holds an entry.
      EXPECT_EQ(list.asJson(), "[]") << c.name;
    }
  }
  auto a = array(R"([{"ip":"10.0.0.1","priority":1},{"ip":"10.0.0.2","priority":10}])");
  UnderlayIPs list(a.get());
  // Parsing does not sort, so priority 1 stays ahead of 10. A missing port name leaves nothing
  // after the colon.
  EXPECT_EQ(order(list), (std::vector<std::string>{"10.0.0.1:[1]", "10.0.0.2:[10]"}));
  UnderlayIPs none(nullptr);
  EXPECT_FALSE(none.valid());
  EXPECT_EQ(none.asJson(), "[]");
  EXPECT_EQ(none.getLegacyIpv4Addr(), "");
}

TEST(UnderlayIPs, JsonWrittenBack) {
  // The elements cover what is dropped or filled in on writing: an empty port_number, a false
  // "map" and the port_type "dsl" vanish, a missing priority becomes -1, and "publish":"no" comes
  // back as false.
  auto a = array(R"([{"ip":"10.0.0.1","port_number":"wan1","priority":4,"port_type":"cell","publish":false},
                     {"ip":"fd00::1","port_number":"","port_type":"wifi","map":true,"bypass":true,"ha":true},
                     {"ip":"10.0.0.3","port_type":"dsl","publish":"no","map":false}])");
  UnderlayIPs list(a.get());
  ASSERT_TRUE(list.valid());
  EXPECT_EQ(
      list.asJson(),
      R"([{"active":true,"ip":"10.0.0.1","port_number":"wan1","port_type":"cell","priority":4,"publish":false},)"
      R"({"active":true,"bypass":true,"ha":true,"ip":"fd00::1","ipv6":true,"map":true,"port_type":"wifi","priority":-1},)"
      R"({"active":true,"ip":"10.0.0.3","priority":-1,"publish":false}])");
}

TEST(UnderlayIPs, LegacyIpv4Address) {
  struct Case {
    const char* json;
    const char* expect;
  } cases[] = {
      {R"([{"ip":"10.0.0.1"},{"ip":"10.0.0.2"}])", ""},
      {R"([{"ip":"fd00::1","priority":9},{"ip":"10.0.0.2","priority":0},{"ip":"10.0.0.3","priority":0}])",
       "10.0.0.2"},
      {R"([{"ip":"10.0.0.1","priority":1},{"ip":"10.0.0.2","priority":3},{"ip":"10.0.0.3","priority":3}])",
       "10.0.0.2"},
  };
  for (const auto& c : cases) {
    auto a = array(c.json);
    EXPECT_EQ(UnderlayIPs(a.get()).getLegacyIpv4Addr(), c.expect) << c.json;
  }
}

}  // namespace
