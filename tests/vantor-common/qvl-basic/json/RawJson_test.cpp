/*
 * Checks a JSON node that keeps its source text and parses it into a tree when a query needs one.
 * Writing gives the text back byte for byte, while typed getters, paths, filters and comparisons
 * answer from the tree. Taking a member out changes the tree, and the text is then written anew
 * from it. Text that does not parse is still written unchanged but answers as if it held nothing.
 * The later tests cover copies, which share no tree, and raw nodes held inside a hash.
 */
#include "vantor-common/qvl-basic/json/RawJson.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonScalar.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"

namespace {

// Comparisons go through the base, as callers holding nodes see them.
bool sameRawJson(const JsonNode& a, const JsonNode& b) {
  return a == b;
}

std::string written(const JsonNode& node) {
  std::ostringstream os;
  node.serialize(os);
  return os.str();
}

// The space after the comma and the order b, a make the source text differ from what a typed hash
// would print, so any rewriting of the text would show.
TEST(RawJson, WritesItsTextUnchangedAndAnswersThroughTheTree) {
  const std::string text = R"({"b":1, "a":2})";
  RawJson raw(text);
  EXPECT_TRUE(raw.isRaw());
  EXPECT_EQ(written(raw), text);
  EXPECT_EQ(raw.toString(), text);
  EXPECT_EQ(raw.getType(), 0);
  EXPECT_TRUE(raw.isValid());
  EXPECT_EQ(raw.getIntValue("a"), 2);
  const JsonNode* b = raw.dig("b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->getType(), 4);
  EXPECT_EQ(b->getValue(), "1");
  // The same pointer from dig and get shows that the text is not parsed again for each query; a
  // second parse would leave earlier answers pointing into another tree.
  EXPECT_EQ(raw.get("b"), b) << "answers point into the one tree";
  EXPECT_EQ(raw.getValue("a"), "2");
  EXPECT_EQ(raw.asObject(), raw.parseNode());
  EXPECT_EQ(written(raw), text) << "a query does not change the text";
}

TEST(RawJson, TakeKeepsTextAndTreeTheSameValue) {
  RawJson raw(R"({"b":1, "a":2})");
  std::unique_ptr<JsonNode> b(raw.take("b"));
  ASSERT_NE(b, nullptr);
  // A successful take rewrites the text from the tree, so the original spacing is lost.
  EXPECT_EQ(raw.toString(), R"({"a":2})");
  EXPECT_EQ(raw.take("missing"), nullptr);
  EXPECT_EQ(raw.toString(), R"({"a":2})");

  RawJson nested(R"({"inner": {"x": true}, "y": [1]})");
  // y is an array, so takeHash refuses it and must leave it in place. The spaces in the next check
  // show that a refused take does not rewrite the text either.
  EXPECT_EQ(nested.takeHash("y"), nullptr);
  EXPECT_EQ(nested.toString(), R"({"inner": {"x": true}, "y": [1]})");
  std::unique_ptr<JsonHash> inner(nested.takeHash("inner"));
  ASSERT_NE(inner, nullptr);
  EXPECT_TRUE(inner->getBoolValue("x"));
  EXPECT_EQ(nested.toString(), R"({"y":[1]})");
}

// One text with the answers expected from it; type is the number that getType gives for that kind
// of value.
struct ScalarCase {
  const char* text;
  int type;
  bool isNull;
  bool truthy;
  const char* value;
};

// The white space around true stays in the written text but does not affect the value. For the
// string, getValue gives the content without quotes, and for the array it gives "".
TEST(RawJson, AnyKindOfValue) {
  const ScalarCase cases[] = {
      {"false", 3, false, false, "false"}, {" true ", 3, false, true, "true"},
      {"null", 5, true, false, "null"},    {"12.5", 4, false, true, "12.5"},
      {"\"hi\"", 1, false, true, "hi"},    {"[1, 2]", 2, false, true, ""},
  };
  for (const ScalarCase& c : cases) {
    RawJson raw(c.text);
    EXPECT_EQ(raw.getType(), c.type) << c.text;
    EXPECT_EQ(raw.isNull(), c.isNull) << c.text;
    EXPECT_EQ(raw.isTruthy(), c.truthy) << c.text;
    EXPECT_EQ(raw.getValue(), c.value) << c.text;
    EXPECT_EQ(written(raw), c.text);
  }
  RawJson text("\"hi\"");
  EXPECT_TRUE(text == std::string("hi"));
  EXPECT_EQ(text.asString(), "hi");
  EXPECT_EQ(RawJson("7").asInt(), 7);
  EXPECT_TRUE(RawJson("true").asBool());
}

// The texts are an open array, an empty text, an object cut after its colon and a cut literal.
// Type -1 sets them apart from a real null, which has type 5 and answers true to isNull.
TEST(RawJson, TextThatDoesNotParse) {
  for (const char* text : {"[1, 2", "", "{\"a\":", "nul"}) {
    RawJson raw(text);
    EXPECT_FALSE(raw.isValid()) << text;
    EXPECT_EQ(raw.asArray(), nullptr);
    EXPECT_EQ(raw.asObject(), nullptr);
    EXPECT_EQ(written(raw), text) << "still written unchanged";
    EXPECT_EQ(raw.getType(), -1);
    EXPECT_FALSE(raw.isNull());
    EXPECT_FALSE(raw.isTruthy());
    EXPECT_EQ(raw.get("a"), nullptr);
    EXPECT_EQ(raw.dig("a/b"), nullptr);
    // The list starts with a node in it, so this also checks that digAll empties the list when
    // there is no tree to search.
    std::vector<const JsonNode*> found{&raw};
    EXPECT_EQ(raw.digAll("a", found), 0);
    EXPECT_TRUE(found.empty());
    EXPECT_EQ(raw.take("a"), nullptr);
    EXPECT_EQ(raw.takeHash("a"), nullptr);
    EXPECT_EQ(raw.toString(), text);
    EXPECT_TRUE(raw.query([](const std::string&) { return true; }).empty());
    EXPECT_EQ(raw.getStringValue("a"), "");
    EXPECT_FALSE(raw.getBoolValue("a"));
    EXPECT_EQ(raw.getIntValue("a"), 0);
    EXPECT_FALSE(raw.getLongValue("a").has_value());
    EXPECT_FALSE(raw.getDoubleValue("a").has_value());
    EXPECT_EQ(raw.getArrayValue("a"), nullptr);
    EXPECT_EQ(raw.getObjectValue("a"), nullptr);
    EXPECT_EQ(raw.getValue(), "");
    EXPECT_TRUE(sameRawJson(raw, raw));
    // With no value to compare, broken text equals just the very same object, not another node
    // with identical text.
    EXPECT_FALSE(sameRawJson(raw, RawJson(text)));
    EXPECT_FALSE(raw == std::string(text));
  }
}

// Spacing and member order differ between the two texts, yet they compare equal because the trees
// are compared. Both operand orders are tried, since the left node's type decides which comparison
// runs.
TEST(RawJson, ComparesAsItsValue) {
  std::unique_ptr<JsonNode> typed(JsonUtil::parse(R"({"a":2,"b":[1,"x"]})"));
  RawJson raw(R"({ "b": [1, "x"], "a": 2 })");
  EXPECT_TRUE(sameRawJson(raw, *typed));
  EXPECT_TRUE(sameRawJson(*typed, raw));
  EXPECT_FALSE(static_cast<const JsonNode&>(raw) != *typed);
  EXPECT_FALSE(sameRawJson(raw, RawJson(R"({"a":3,"b":[1,"x"]})")));
  EXPECT_TRUE(sameRawJson(RawJson("5"), JsonNum(5)));
  EXPECT_TRUE(sameRawJson(JsonString("x"), RawJson("\"x\"")));
  // Equal characters are not enough: the string "5" and the number 5 are different kinds.
  EXPECT_FALSE(sameRawJson(JsonString("5"), RawJson("5")));
}

TEST(RawJson, QueriesThroughPathsAndFilters) {
  RawJson raw(R"({"ports":[{"name":"eth0","mtu":1500},{"name":"eth1","mtu":9000}]})");
  EXPECT_EQ(raw.digValue("ports[name=eth1]/mtu"), "9000");
  std::vector<const JsonNode*> names;
  EXPECT_EQ(raw.digAll("ports[*]/name", names), 2);
  EXPECT_EQ(raw.query([](const std::string& n) { return n == "ports"; }).size(), 1u);
  ASSERT_NE(raw.getArrayValue("ports"), nullptr);
  EXPECT_EQ(raw.getArrayValue("ports")->size(), 2u);
  EXPECT_EQ(raw.getObjectValue("ports"), nullptr);
}

TEST(RawJson, CopiesCarryTheTextOnly) {
  RawJson raw(R"({"a":1})");
  // Parsing before copying matters: it gives raw a tree that a faulty copy could share.
  ASSERT_NE(raw.parseNode(), nullptr);

  std::unique_ptr<RawJson> clone(raw.clone());
  EXPECT_EQ(clone->toString(), raw.toString());
  RawJson copy(raw);
  EXPECT_EQ(copy.toString(), raw.toString());
  // Each parses a tree of its own on first use.
  EXPECT_NE(clone->parseNode(), raw.parseNode());
  EXPECT_NE(copy.parseNode(), raw.parseNode());
  EXPECT_EQ(clone->getIntValue("a"), 1);

  RawJson assigned("[1]");
  // Asking for the type makes assigned parse its old text, so a tree left over from the array
  // would show after the assignment.
  ASSERT_EQ(assigned.getType(), 2);
  assigned = raw;
  EXPECT_EQ(assigned.getType(), 0) << "the old tree is gone";
  EXPECT_EQ(assigned.getIntValue("a"), 1);
  const RawJson& self = assigned;
  // Self-assignment must not lose the text, or the value could not be read again.
  assigned = self;
  EXPECT_EQ(assigned.getIntValue("a"), 1);
}

TEST(RawJson, InsideContainers) {
  JsonHash h;
  h.add("cfg", new RawJson(R"({"z": 1, "y": 2})"));
  h.add("bad", new RawJson("[1, 2"));
  // Members are written in name order, so bad comes before cfg although it was added later. The
  // raw texts go in with their own spacing and member order.
  EXPECT_EQ(h.toString(), R"({"bad":[1, 2,"cfg":{"z": 1, "y": 2}})") << "written as it stands";
  EXPECT_EQ(h.digValue("cfg/y"), "2");
  // A deep copy holds typed nodes; text that does not parse is left out.
  JsonHash copy(h);
  // Here y comes before z and the spaces are gone, because the copied member is an ordinary hash
  // built from the parsed tree.
  EXPECT_EQ(copy.toString(), R"({"cfg":{"y":2,"z":1}})");
  EXPECT_FALSE(copy.get("cfg")->isRaw());
}

}  // namespace
