// The node classes: ownership, getters with their defaults, number text,
// comparison, copying and the compact text they write.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vantor-common/qvl-basic/json/JsonCopy.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"

namespace {

// A node that counts the live instances, to show who deletes what.
class Tracked : public JsonNull {
 public:
  // Every constructor adds one and the destructor takes one away, so a leaked node leaves the
  // count above zero and a node deleted twice pushes it below.
  Tracked() { ++alive; }
  ~Tracked() override { --alive; }
  static int alive;
};
int Tracked::alive = 0;

// Each test starts from a count of zero, and TearDown runs after the test body's locals are gone.
// A body may therefore end with containers or smart pointers still holding nodes, and the check
// still catches whatever nobody deleted.
class JsonOwnershipTest : public ::testing::Test {
 protected:
  void SetUp() override { Tracked::alive = 0; }
  void TearDown() override { EXPECT_EQ(Tracked::alive, 0); }
};

// Follows one name through replacement, re-adding and erasing. After the second add two nodes have
// been made and one is alive, so the hash deleted the first itself; the test must not touch that
// pointer again.
TEST_F(JsonOwnershipTest, AddReplacesAndDeletesTheOldNode) {
  JsonHash hash;
  Tracked* first = new Tracked();
  hash.add("k", first);
  hash.add("k", new Tracked());
  EXPECT_EQ(Tracked::alive, 1);
  EXPECT_EQ(hash.size(), 1u);
  // The node already held under the name stays alive.
  JsonNode* held = hash.get("k");
  // Adding the pointer the hash already holds must not count as a replacement. Deleting the old
  // node first would drop the count to 0 and leave the hash with a dangling pointer.
  hash.add("k", held);
  EXPECT_EQ(Tracked::alive, 1);
  EXPECT_EQ(hash.get("k"), held);
  // The cast selects the node overload, since add also takes texts and smart pointers. A null node
  // creates no entry, so the name stays absent.
  hash.add("z", static_cast<JsonNode*>(nullptr));
  EXPECT_FALSE(hash.contains("z"));
  hash.erase("k");
  hash.erase("absent");
  EXPECT_EQ(Tracked::alive, 0);
}

TEST_F(JsonOwnershipTest, DestroyingAContainerDeletesItsTree) {
  auto root = std::make_unique<JsonHash>();
  auto inner = std::make_unique<JsonHash>();
  inner->add("t", new Tracked());
  root->add("inner", inner);
  // The smart pointer was passed as a plain lvalue, without std::move, and add still took the node
  // out of it. A caller must not use it after the call.
  EXPECT_EQ(inner, nullptr);
  // A null in the list is skipped, not stored, so three entries give a size of 2.
  JsonArray* array = new JsonArray({new Tracked(), nullptr, new Tracked()});
  EXPECT_EQ(array->size(), 2u);
  root->add("list", array);
  root->add("h", std::make_unique<JsonHash>());
  // One node sits under "inner" and two in the list. Resetting the root alone has to reach all
  // three through both kinds of container.
  EXPECT_EQ(Tracked::alive, 3);
  root.reset();
  EXPECT_EQ(Tracked::alive, 0);
}

TEST_F(JsonOwnershipTest, TakeHandsNodesToTheCaller) {
  JsonHash hash;
  hash.add("arr", new JsonArray({new Tracked()}));
  hash.add("obj", std::make_unique<JsonHash>());
  // The typed take checks the kind before it removes anything: an array asked for as a hash gives
  // null and stays where it was, so nothing is lost on a mismatch.
  EXPECT_EQ(hash.takeHash("arr"), nullptr);
  EXPECT_TRUE(hash.contains("arr"));
  std::unique_ptr<JsonNode> taken(hash.take("arr"));
  ASSERT_NE(taken, nullptr);
  EXPECT_FALSE(hash.contains("arr"));
  std::unique_ptr<JsonHash> obj(hash.takeHash("obj"));
  ASSERT_NE(obj, nullptr);
  EXPECT_TRUE(hash.isEmpty());
  EXPECT_EQ(hash.take("absent"), nullptr);
  // A node that is not a container answers take with null.
  EXPECT_EQ(JsonString("x").take("x"), nullptr);
  // The tracked node lives inside the array that was taken out, so it is still alive here and goes
  // when the smart pointer leaves scope.
  EXPECT_EQ(Tracked::alive, 1);
}

// Walks one array through each way a node can leave it, with the owner changing along the way:
// takeAt gives the node to the caller, assign deletes the one it replaces, and erase or clear with
// false only lets go.
TEST_F(JsonOwnershipTest, ArrayTakeAtAssignEraseAndClear) {
  JsonArray array;
  Tracked* a = new Tracked();
  Tracked* b = new Tracked();
  Tracked* c = new Tracked();
  array.push_back(a)->push_back(b)->push_back(c);
  // With three elements the accepted indexes run from -3 to 2, negative ones counting from the
  // end. 3 and -4 are the first ones outside, and they return null and remove nothing.
  EXPECT_EQ(array.takeAt(3), nullptr);
  EXPECT_EQ(array.takeAt(-4), nullptr);
  EXPECT_EQ(array.size(), 3u);
  std::unique_ptr<JsonNode> last(array.takeAt(-1));
  EXPECT_EQ(last.get(), c);
  EXPECT_EQ(array.size(), 2u);

  Tracked* spare = new Tracked();
  array.assign(5, spare);  // out of range: stays with the caller
  EXPECT_EQ(array[5], nullptr);
  array.assign(0, spare);
  EXPECT_EQ(array[0], spare);
  array.assign(0, spare);  // the same node again is not deleted
  // Storing the spare at 0 deleted a, so b, c and the spare remain: c is held by the smart
  // pointer, the other two by the array.
  EXPECT_EQ(Tracked::alive, 3);

  // With false the node is unlinked but not deleted, and the returned iterator points at the
  // element that followed. The spare is the test's own again and has to be deleted by hand, as b
  // is after clear(false).
  auto next = array.erase(array.begin(), false);
  EXPECT_EQ(*next, b);
  delete spare;
  array.clear(false);
  EXPECT_EQ(array.size(), 0u);
  delete b;
}

// Members come out in byte order of their names whatever the order of adding, so capitals sort
// before small letters: B, a, ab, b.
TEST(JsonModelTest, MembersAreWrittenCompactlyInNameOrder) {
  JsonHash hash;
  hash.add(
      "b",
      (new JsonArray())->push_back(new JsonNum(1))->push_back(new JsonBool(true))->push_back(new JsonNull()));
  hash.add("a", "x");
  EXPECT_EQ(hash.toString(), "{\"a\":\"x\",\"b\":[1,true,null]}");

  JsonHash order;
  for (const char* name : {"b", "a", "B", "ab"}) order.add(name, 1);
  std::vector<std::string> names{"x", "y"};
  // getKeys appends to the vector and keeps what was there, so a caller who reuses one has to
  // clear it first.
  order.getKeys(names);
  EXPECT_EQ(names, (std::vector<std::string>{"x", "y", "B", "a", "ab", "b"}));
  EXPECT_EQ(order.toString(), "{\"B\":1,\"a\":1,\"ab\":1,\"b\":1}");
  EXPECT_EQ(JsonHash().toString(), "{}");
  EXPECT_EQ(JsonArray().toString(), "[]");
  EXPECT_EQ(JsonArray(std::set<std::string>{"z", "y"}).toString(), "[\"y\",\"z\"]");
}

// toString gathers large texts in pieces: whatever the size, and wherever a
// write falls across a piece's edge, the text is the stream's.
TEST(JsonModelTest, LargeTextsAreWholeAcrossTheWritersPieces) {
  // The size is a lower bound: elements are added until the expected text reaches it, and one long
  // run can carry it well past.
  for (size_t bytes : {size_t(4095), size_t(4096), size_t(4097), size_t(4096 + 65536 - 3), size_t(300000),
                       size_t(2500000)}) {
    JsonArray array;
    std::string expected = "[";
    for (size_t i = 0; expected.size() < bytes; ++i) {
      // Escaped bytes and long runs, so single writes of 1 to 70000 bytes.
      const std::string text =
          i % 7 == 3 ? std::string(70000, char('a' + i % 26)) : "e\\\n\"" + std::to_string(i);
      array.push_back(new JsonString(text));
      if (i > 0) expected += ',';
      std::ostringstream one;
      // The expected text is joined by hand from elements serialized one at a time, so it does not
      // depend on how the array writes itself.
      JsonString(text).serialize(one);
      expected += one.str();
    }
    expected += ']';
    std::ostringstream stream;
    array.serialize(stream);
    EXPECT_EQ(stream.str(), expected) << bytes;
    const std::string text = array.toString();
    EXPECT_EQ(text.size(), expected.size()) << bytes;
    // A plain truth check, because EXPECT_EQ would print both texts on a mismatch, and these run
    // to millions of bytes.
    EXPECT_TRUE(text == expected) << bytes;
  }
}

// Only false and null are falsy. An empty string, an empty container and the number 0 all count as
// true, unlike in JavaScript. The codes are fixed numbers here, so renumbering the kinds fails
// this test.
TEST(JsonModelTest, TypeCodesAndTruthiness) {
  struct {
    std::unique_ptr<JsonNode> node;
    int type;
    bool truthy;
    std::string value;
  } cases[] = {
      {std::make_unique<JsonHash>(), 0, true, ""},
      {std::make_unique<JsonString>(""), 1, true, ""},
      {std::make_unique<JsonString>(7), 1, true, "7"},
      {std::make_unique<JsonArray>(), 2, true, ""},
      {std::make_unique<JsonBool>(false), 3, false, "false"},
      {std::make_unique<JsonBool>(true), 3, true, "true"},
      {std::make_unique<JsonNum>(0), 4, true, "0"},
      {std::make_unique<JsonNull>(), 5, false, "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.node->getType(), c.type);
    EXPECT_EQ(c.node->isTruthy(), c.truthy) << c.type;
    EXPECT_EQ(c.node->isNull(), c.type == 5);
    EXPECT_FALSE(c.node->isRaw());
    EXPECT_EQ(c.node->getValue(), c.value) << c.type;
  }
}

// Each row assigns to the same node and reads its text at once through the comma operator; braced
// lists are evaluated left to right, so the rows do not disturb each other. Doubles get six
// significant digits, which turns 1234567.0 into 1.23457e+06, while a number built from text keeps
// its spelling, as 1.50 shows.
TEST(JsonModelTest, NumberTextFromValues) {
  JsonNum n(0);
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {(n = static_cast<signed char>(65), n.getValue()), "65"},
      {(n = static_cast<unsigned char>(255), n.getValue()), "255"},
      {(n = -1, n.getValue()), "-1"},
      {(n = ULLONG_MAX, n.getValue()), "18446744073709551615"},
      {(n = 0.5, n.getValue()), "0.5"},
      {(n = 3.0, n.getValue()), "3"},
      {(n = 100000.0, n.getValue()), "100000"},
      {(n = 1000000.0, n.getValue()), "1e+06"},
      {(n = 1234567.0, n.getValue()), "1.23457e+06"},
      {(n = 0.00001, n.getValue()), "1e-05"},
      {(n = -0.0, n.getValue()), "-0"},
      {(n = std::numeric_limits<double>::infinity(), n.getValue()), "inf"},
      {JsonNum(std::string("1.50")).getValue(), "1.50"},
      {JsonNum(40000u).getValue(), "40000"},
      {JsonNum(static_cast<unsigned short>(65535)).getValue(), "65535"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}

// A number's text is held in place up to 15 bytes and on the heap beyond:
// texts on either side of that, and copies and assignments between them.
TEST(JsonModelTest, NumberTextsOfEveryLengthSurviveCopies) {
  // The lengths 14, 15 and 16 straddle the limit for text held in place. The inner loop pairs
  // every length with every other, so assignments go from heap to in place and back as well as
  // staying on one side.
  const std::string texts[] = {"",
                               "7",
                               "12345678901234",
                               "123456789012345",
                               "1234567890123456",
                               "-1.234567890123456789e+300",
                               std::string(70000, '9')};
  for (const std::string& a : texts) {
    // The braces matter: with parentheses this line would declare a function taking a string named
    // a.
    JsonNum num{std::string(a)};
    EXPECT_EQ(num.getValue(), a);
    std::ostringstream out;
    num.serialize(out);
    EXPECT_EQ(out.str(), a);
    std::unique_ptr<JsonNum> copy(num.clone());
    EXPECT_EQ(copy->getValue(), a);
    EXPECT_TRUE(*copy == static_cast<const JsonNode&>(num));
    for (const std::string& b : texts) {
      JsonNum other{std::string(b)};
      EXPECT_EQ(other == static_cast<const JsonNode&>(num), a == b) << a.size() << " against " << b.size();
      other = num;
      EXPECT_EQ(other.getValue(), a) << b.size() << " assigned " << a.size();
      other.set(b);
      EXPECT_EQ(other.getValue(), b);
    }
    const JsonNum& same = num;
    // Assigning a number to itself must keep its text; releasing the old storage before copying
    // would lose the longer ones.
    num = same;
    EXPECT_EQ(num.getValue(), a);
  }
  // The conversions read a text held either way.
  EXPECT_EQ(JsonNum(std::string("123456789012345")).longValue(), 123456789012345L);
  EXPECT_EQ(JsonNum(std::string("1234567890123456")).longValue(), 1234567890123456L);
}

// The three conversions read the same text by different rules. The int takes the leading digits,
// so 1.5 and 1e3 give 1, while the long gives 0 unless the whole text is an integer. 4294967297 is
// 2^32 + 1, so as an int only its low bits remain, which is 1. Past the range of long, the long
// stops at LONG_MAX and the int gives 0. A double too large to hold, 1e400, gives 0 and not
// infinity.
TEST(JsonModelTest, NumberConversionsReadTheText) {
  const struct {
    const char* text;
    int asInt;
    long asLong;
    double asDouble;
  } cases[] = {
      {"5", 5, 5, 5.0},
      {" -7", -7, -7, -7.0},
      {"1.5", 1, 0, 1.5},
      {"1e3", 1, 0, 1000.0},
      {"4294967297", 1, 4294967297L, 4294967297.0},
      {"99999999999999999999", 0, LONG_MAX, 1e20},
      {"0x1F", 0, 0, 31.0},
      {"1.5abc", 1, 0, 1.5},
      {"abc", 0, 0, 0.0},
      {"", 0, 0, 0.0},
      {"1e400", 1, 0, 0.0},
  };
  // Failed conversions write to stderr. The capture keeps those lines out of the test output, and
  // the exact messages are checked separately below.
  testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    JsonNum num{std::string(c.text)};
    EXPECT_EQ(num.intValue(), c.asInt) << c.text;
    EXPECT_EQ(num.longValue(), c.asLong) << c.text;
    EXPECT_EQ(num.doubleValue(), c.asDouble) << c.text;
  }
  testing::internal::GetCapturedStderr();

  testing::internal::CaptureStderr();
  EXPECT_EQ(JsonNum(std::string("7.5")).longValue(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Could not convert 7.5 to long value\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(JsonNum(std::string("abc")).intValue(), 0);
  // Searching backwards from position 0 can only match at the start, so this checks the prefix and
  // leaves the rest of the message open.
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("intValue failed: ", 0), 0u);
}

// Pins which failure gives which answer. For an int, a missing name or another kind gives -1, but
// a number node whose text cannot be read gives 0, so a caller can tell the two apart.
TEST(JsonModelTest, GettersNeverThrowAndGiveTheirDefaults) {
  JsonHash hash;
  hash.add("num", new JsonNum(std::string("5.9")));
  hash.add("bad", new JsonNum(std::string("abc")));
  hash.add("str", "5");
  hash.add("yes", true);
  hash.add("strTrue", "true");
  hash.add("nul", new JsonNull());
  hash.add("arr", new JsonArray());
  hash.add("obj", new JsonHash());

  EXPECT_EQ(hash.getIntValue("num"), 5);
  EXPECT_EQ(hash.getIntValue("absent"), -1);
  EXPECT_EQ(hash.getIntValue("str"), -1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(hash.getIntValue("bad"), 0);
  // The node is a number, so the optional is filled, yet 5.9 is not a whole long and converts to
  // 0. Only a missing name or a wrong kind gives nullopt.
  EXPECT_EQ(hash.getLongValue("num"), std::optional<long>(0));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(hash.getLongValue("absent"), std::nullopt);
  EXPECT_EQ(hash.getDoubleValue("num"), std::optional<double>(5.9));
  EXPECT_EQ(hash.getDoubleValue("yes"), std::nullopt);
  EXPECT_EQ(hash.getStringValue("str"), "5");
  // Compares addresses: the getter returns a reference, and on a wrong kind it must refer to the
  // shared empty string, which outlives the call.
  EXPECT_EQ(&hash.getStringValue("num"), &JsonUtil::EMPTY_STRING);
  EXPECT_TRUE(hash.getBoolValue("yes"));
  EXPECT_FALSE(hash.getBoolValue("strTrue"));
  EXPECT_EQ(hash.getArrayValue("arr"), hash.get("arr"));
  EXPECT_EQ(hash.getArrayValue("obj"), nullptr);
  EXPECT_EQ(hash.getObjectValue("obj"), hash.get("obj"));
  EXPECT_EQ(std::as_const(hash).getObjectValue("absent"), nullptr);
  EXPECT_EQ(hash.getValue("num"), "5.9");
  EXPECT_EQ(hash.getValue("yes"), "true");
  EXPECT_EQ(hash.getValue("nul"), "null");
  EXPECT_EQ(hash.getValue("obj"), "");
  EXPECT_EQ(hash.getValue("absent"), "");

  // Other kinds answer with the base results.
  JsonArray array;
  // Note the different default: a node that is not a hash answers 0 here, where a hash without the
  // name answers -1.
  EXPECT_EQ(array.getIntValue("x"), 0);
  EXPECT_EQ(array.get("x"), nullptr);
  EXPECT_EQ(array.getLongValue("x"), std::nullopt);
  EXPECT_EQ(array.getObjectValue("x"), nullptr);
  EXPECT_EQ(array.asObject(), nullptr);
  EXPECT_EQ(array.asInt(), 0);
  EXPECT_EQ(array.asString(), "");
  EXPECT_FALSE(array.asBool());
  EXPECT_EQ(JsonString("s").asString(), "s");
}

// Quotes, backslashes and control bytes below 0x20 are escaped, the latter with capital hex digits
// unless they have a short form. The slash, 0x7F and bytes of UTF-8 sequences pass through
// unchanged.
TEST(JsonModelTest, EncodeStringEscapesOnlyWhatItMust) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain/text", "plain/text"},
      {"\x01", "\\u0001"},
      {"\x1B", "\\u001B"},
      {std::string(1, '\0'), "\\u0000"},
      {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {"\"q\"\\", "\\\"q\\\"\\\\"},
      {"\x7F\xC3\xA9", "\x7F\xC3\xA9"},
  };
  for (const auto& c : cases) {
    std::ostringstream os;
    JsonUtil::encodeString(c.in, os, false);
    EXPECT_EQ(os.str(), c.out);
    EXPECT_EQ(JsonString(c.in).toString(), "\"" + c.out + "\"");
  }
  std::ostringstream os;
  JsonUtil::encodeString("\x1F", os, true);
  // Writing the hex escape must not leave the stream in hex mode: 26 has to come out as 26 and not
  // as 1A. The true argument before it is what adds the quotes.
  os << 26;
  EXPECT_EQ(os.str(), "\"\\u001F\"26");
}

// Callers compare nodes through the base class, as the containers do.
bool same(const JsonNode& a, const JsonNode& b) {
  return a == b;
}

// Two nodes are equal when kind and text agree, with no numeric comparison. So 1e3 differs from
// 1000, and 1.0 given as text differs from 1, although the double 1.0 is written as 1 and matches.
TEST(JsonModelTest, ComparisonIsByKindAndExactText) {
  JsonHash hash;
  hash.add("n", 1)->add("s", "x")->add("a", (new JsonArray())->push_back("e"));
  JsonHash copy(hash);
  EXPECT_TRUE(same(hash, copy));
  EXPECT_FALSE(static_cast<const JsonNode&>(hash) != copy);
  *copy.get("n")->asNumValue() = 1.0;  // "%g" text: still 1
  EXPECT_TRUE(same(hash, copy));
  copy.add("n", new JsonNum(std::string("1.0")));
  EXPECT_FALSE(same(hash, copy));

  EXPECT_FALSE(same(JsonNum(std::string("1e3")), JsonNum(1000)));
  EXPECT_FALSE(same(JsonString("1"), JsonNum(1)));
  EXPECT_TRUE(same(JsonNull(), JsonNull()));
  EXPECT_FALSE(same(JsonBool(true), JsonBool(false)));
  EXPECT_FALSE(same(JsonArray(), JsonHash()));
  EXPECT_TRUE(JsonString("abc") == std::string("abc"));
  EXPECT_FALSE(JsonNum(1) == std::string("1"));
}

TEST(JsonModelTest, DeepCopiesAreIndependent) {
  JsonHash source;
  source.add("inner", (new JsonHash())->add("v", 1));
  JsonHash target;
  target.add("old", true);
  target = source;
  JsonHash& alias = target;
  // Self-assignment through an alias: emptying the target before copying would destroy the source
  // too.
  target = alias;
  EXPECT_TRUE(same(target, source));
  EXPECT_FALSE(target.contains("old"));
  target.getObjectValue("inner")->add("v", 2);
  // The path is split at the slash and followed into the nested hash. The source still holds 1, so
  // the assignment copied the inner object and did not share it.
  EXPECT_EQ(source.digValue("inner/v"), "1");
  std::unique_ptr<JsonHash> cloned(source.clone());
  EXPECT_NE(cloned->get("inner"), source.get("inner"));
  EXPECT_TRUE(same(*cloned, source));

  JsonArray array({new JsonString("a")});
  JsonArray other;
  other = array;
  EXPECT_TRUE(same(other, array));
  EXPECT_NE(other[0], array[0]);
}

// For a name in both hashes the flag picks one whole value. With overwrite, "shared" ends as y
// alone and the x beneath it is gone; the two inner objects are not combined.
TEST(JsonModelTest, MergeIsOneLevelDeep) {
  JsonHash base;
  base.add("keep", 1)->add("shared", (new JsonHash())->add("x", 1));
  JsonHash other;
  other.add("shared", (new JsonHash())->add("y", 2))->add("added", "new");

  JsonHash noOverwrite(base);
  noOverwrite.merge(other, false);
  EXPECT_EQ(noOverwrite.toString(), "{\"added\":\"new\",\"keep\":1,\"shared\":{\"x\":1}}");
  JsonHash overwrite(base);
  overwrite.merge(other, true);
  EXPECT_EQ(overwrite.toString(), "{\"added\":\"new\",\"keep\":1,\"shared\":{\"y\":2}}");
  // Merged values are copies, so each hash keeps deleting its own nodes.
  EXPECT_NE(overwrite.get("added"), other.get("added"));
}

// Repeated numbers collapse in the set, 3, 1, 3 giving 1 and 3, and a single element that is no
// number makes the call return false. The string list takes each number's text, so 2.0 keeps its
// zero.
TEST(JsonModelTest, ArrayAsSetAndStringCollection) {
  JsonArray numbers({new JsonNum(3), new JsonNum(1), new JsonNum(3)});
  std::set<long> out;
  EXPECT_TRUE(numbers.asSet(out));
  EXPECT_EQ(out, (std::set<long>{1, 3}));
  numbers.push_back("x");
  EXPECT_FALSE(numbers.asSet(out));

  std::vector<JsonNum> values{JsonNum(1), JsonNum(std::string("2.0"))};
  std::unique_ptr<JsonArray> texts(JsonArray::stringArrayfromCollection(values.begin(), values.end()));
  EXPECT_EQ(texts->toString(), "[\"1\",\"2.0\"]");
}

// A long list of numbers is parsed into one text; every operation on it
// must answer as the same list of nodes does.
std::string numberList(size_t n, const std::string& last = "") {
  // Counts up and wraps at 100, so longer lists repeat values. The last argument is appended as
  // raw JSON after n numbers, which makes n + 1 elements and needs n to be at least 1 for the
  // comma to be valid.
  std::string text = "[";
  for (size_t i = 0; i < n; ++i) text += (i > 0 ? "," : "") + std::to_string(i % 100);
  if (!last.empty()) text += "," + last;
  return text + "]";
}

// The same elements as plain nodes: numbers, or the parse of anything else.
std::unique_ptr<JsonArray> asNodes(const JsonArray& array) {
  auto nodes = std::make_unique<JsonArray>();
  for (size_t i = 0; i < array.size(); ++i) {
    const JsonNode* e = array[static_cast<unsigned int>(i)];
    // Numbers are rebuilt from their text and pushed one by one, which gives an ordinary list to
    // compare a packed one against.
    nodes->push_back(e->getType() == 4 ? new JsonNum(e->getValue()) : e->clone());
  }
  return nodes;
}

std::unique_ptr<JsonArray> parsedList(const std::string& text) {
  // Gives null both when the text does not parse and when the result is no array; in the second
  // case the smart pointer still frees the node, as release runs only after the check.
  std::unique_ptr<JsonNode> node(JsonUtil::parseArray(text));
  if (node == nullptr || node->asArray() == nullptr) return nullptr;
  return std::unique_ptr<JsonArray>(node.release()->asArray());
}

// Runs each text through the packed form and a plain twin and expects the same answers. Fifteen
// numbers stay plain and sixteen are packed, while one string, null or nested array among them
// keeps the list plain. The spaced row shows that writing drops the blanks but keeps each number's
// spelling.
TEST(JsonPackedListTest, EveryOperationAnswersAsTheNodesDo) {
  struct Case {
    std::string text;
    std::string written;  // "" when it is the text itself
    bool packed;
  };
  const std::string n16 = numberList(16);
  const Case cases[] = {
      {"[]", "", false},
      {numberList(15), "", false},
      {n16, "", true},
      {"[ -1 , +2,3.5e-7 ,0x1F,inf,-Infinity,1E+400,7,8,9,10,11,12,13,14,15 ]",
       "[-1,+2,3.5e-7,0x1F,inf,-Infinity,1E+400,7,8,9,10,11,12,13,14,15]", true},
      {numberList(16, "\"x\""), "", false},
      {numberList(16, "[1]"), "", false},
      {numberList(16, "null"), "", false},
      {"[\"a\"," + n16.substr(1), "", false},
      {"[" + n16 + "," + numberList(20) + ",[]]", "", false},
      {numberList(200000), "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    std::unique_ptr<JsonArray> array = parsedList(c.text);
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(array->isPacked(), c.packed);
    const std::string written = c.written.empty() ? c.text : c.written;
    EXPECT_EQ(array->toString(), written);

    std::unique_ptr<JsonArray> nodes = asNodes(*array);
    EXPECT_FALSE(nodes->isPacked());
    EXPECT_EQ(nodes->toString(), written);
    EXPECT_EQ(nodes->size(), array->size());
    EXPECT_TRUE(same(*array, *nodes));
    EXPECT_TRUE(same(*nodes, *array));

    std::unique_ptr<JsonArray> copy(array->clone());
    EXPECT_EQ(copy->isPacked(), c.packed);
    EXPECT_TRUE(same(*copy, *array));
    EXPECT_EQ(copy->toString(), written);
    JsonArray assigned;
    assigned = *array;
    EXPECT_TRUE(same(assigned, *nodes));

    // Element by element and by iteration, read through a const view.
    const JsonArray& view = *copy;
    size_t i = 0;
    for (const JsonNode* e : view) {
      ASSERT_LT(i, nodes->size());
      EXPECT_TRUE(same(*e, *(*nodes)[static_cast<unsigned int>(i)]));
      // Iterating and indexing must give the very same node, not two equal ones, so pointers taken
      // either way stay interchangeable.
      EXPECT_EQ(e, view[static_cast<unsigned int>(i)]);
      ++i;
    }
    EXPECT_EQ(i, array->size());
    // The loop left i equal to the size, so this reads one past the end and expects null.
    EXPECT_EQ(view[static_cast<unsigned int>(i)], nullptr);
    EXPECT_TRUE(same(view, *nodes));
    EXPECT_EQ(view.toString(), written);

    // One element changed, or one more: no longer equal either way.
    if (array->size() > 0) {
      std::unique_ptr<JsonArray> changed(array->clone());
      changed->assign(0, new JsonNum(12345));
      EXPECT_FALSE(same(*changed, *array));
      EXPECT_FALSE(same(*nodes, *changed));
      // The change went to a clone, so the list it came from must still write its old text.
      EXPECT_EQ(array->toString(), written);
    }
    std::unique_ptr<JsonArray> longer(array->clone());
    longer->push_back(new JsonNum(1));
    EXPECT_EQ(longer->size(), array->size() + 1);
    EXPECT_FALSE(same(*longer, *array));
    EXPECT_FALSE(same(*array, *longer));
    // An empty list is just the two brackets and gets no comma; otherwise the closing bracket is
    // cut off and the new element follows a comma.
    EXPECT_EQ(longer->toString(),
              written.size() == 2 ? "[1]" : written.substr(0, written.size() - 1) + ",1]");
  }
}

TEST(JsonPackedListTest, ListsOfTheSameTextsAreEqualOthersNot) {
  const std::unique_ptr<JsonArray> a = parsedList(numberList(30));
  const std::unique_ptr<JsonArray> b = parsedList(numberList(30));
  std::string other = numberList(30);
  other[other.size() - 2] = '8';  // the last number 29 becomes 28
  const std::unique_ptr<JsonArray> c = parsedList(other);
  const std::unique_ptr<JsonArray> shorter = parsedList(numberList(29));
  // Cutting three characters removes the opening bracket, the 0 and its comma. This list and the
  // next then differ only in the first element, 1 against 1.0.
  const std::unique_ptr<JsonArray> one = parsedList("[1," + numberList(30).substr(3));
  const std::unique_ptr<JsonArray> text = parsedList("[1.0," + numberList(30).substr(3));
  ASSERT_TRUE(a && b && c && shorter && one && text);
  ASSERT_TRUE(a->isPacked() && b->isPacked() && c->isPacked() && one->isPacked() && text->isPacked());
  EXPECT_TRUE(same(*a, *b));
  EXPECT_FALSE(same(*a, *c));
  EXPECT_FALSE(same(*a, *shorter));
  EXPECT_FALSE(same(*shorter, *a));
  // Numbers compare by their text: 1.0 is not 1.
  EXPECT_EQ(text->size(), one->size());
  EXPECT_FALSE(same(*text, *one));
  EXPECT_FALSE(same(*one, *text));
  const JsonHash object;
  EXPECT_FALSE(same(*a, object));
  const std::unique_ptr<JsonArray> strings = parsedList(
      "[\"0\",\"1\",\"2\",\"3\",\"4\",\"5\",\"6\",\"7\",\"8\",\"9\",\"10\",\"11\",\"12\",\"13\",\"14\","
      "\"15\"]");
  const std::unique_ptr<JsonArray> numbers = parsedList(numberList(16));
  // Both lists hold the same sixteen texts, 0 to 15, so only the kind of the elements tells them
  // apart.
  EXPECT_FALSE(same(*strings, *numbers));
  EXPECT_FALSE(same(*numbers, *strings));
}

TEST(JsonPackedListTest, ChangingACopyLeavesTheOriginal) {
  const std::string text = numberList(40);
  std::unique_ptr<JsonArray> original = parsedList(text);
  ASSERT_TRUE(original && original->isPacked());

  std::unique_ptr<JsonArray> viaIterator(original->clone());
  // Iterating without const hands out nodes the caller may change, so the list has to give up its
  // packed text, or writing it would still show the old numbers.
  for (JsonNode* e : *viaIterator) *e->asNumValue() = 7;
  EXPECT_FALSE(viaIterator->isPacked());
  EXPECT_EQ(viaIterator->toString().substr(0, 6), "[7,7,7");

  std::unique_ptr<JsonArray> taken(original->clone());
  std::unique_ptr<JsonNode> last(taken->takeAt(-1));
  EXPECT_EQ(last->getValue(), "39");
  EXPECT_EQ(taken->size(), 39u);

  std::unique_ptr<JsonArray> assigned(original->clone());
  assigned->assign(0, new JsonString("x"));
  EXPECT_EQ(assigned->toString().substr(0, 6), "[\"x\",1");

  std::unique_ptr<JsonArray> erased(original->clone());
  erased->erase(erased->begin(), true);
  EXPECT_EQ(erased->toString().substr(0, 4), "[1,2");

  std::unique_ptr<JsonArray> cleared(original->clone());
  cleared->clear(true);
  EXPECT_EQ(cleared->size(), 0u);
  EXPECT_EQ(cleared->toString(), "[]");

  EXPECT_EQ(original->toString(), text);
  // None of the five changes reached the original, not even by making it unpack.
  EXPECT_TRUE(original->isPacked());
  std::set<long> values;
  EXPECT_TRUE(original->asSet(values));
  EXPECT_EQ(values.size(), 40u);
}

TEST(JsonPackedListTest, ParseErrorsInALongListStay) {
  // In turn: a trailing comma, nan, a bare word, a lone minus sign, and a text cut off after a
  // comma with no closing bracket. Note that nan is refused although inf is accepted.
  for (const std::string& text : {numberList(20).substr(0, 40) + ",]", numberList(20, "nan"),
                                  numberList(20, "x"), numberList(20, "-"), numberList(20).substr(0, 30)}) {
    SCOPED_TRACE(text.substr(0, 60));
    std::unique_ptr<JsonNode> node(JsonUtil::parseArray(text));
    EXPECT_EQ(node, nullptr);
  }
}

// Walking with forEachElement or asSet reads straight from the packed text. Indexing does not: it
// makes the nodes, and from then on those same nodes must be handed out.
TEST(JsonPackedListTest, ReadingElementByElementMakesNoNodes) {
  std::unique_ptr<JsonArray> list = parsedList(numberList(40));
  ASSERT_TRUE(list && list->isPacked());
  const JsonArray& view = *list;
  std::vector<std::string> seen;
  view.forEachElement([&](const JsonNode& e) {
    EXPECT_NE(e.asNumValue(), nullptr);
    seen.push_back(e.getValue());
  });
  ASSERT_EQ(seen.size(), 40u);
  EXPECT_EQ(seen[0], "0");
  EXPECT_EQ(seen[39], "39");
  size_t read = 0;
  // A callback that returns a bool can stop the walk: the third call returns false, so the count
  // ends at 3. The void callback above sees every element.
  view.forEachElement([&](const JsonNode&) { return ++read < 3; });
  EXPECT_EQ(read, 3u);
  std::set<long> numbers;
  EXPECT_TRUE(view.asSet(numbers));
  EXPECT_EQ(numbers.size(), 40u);
  EXPECT_FALSE(view.nodesMade());

  // Once another read made the nodes, those are the elements; and a list
  // that is not numbers alone gives its own nodes.
  const JsonNode* first = view[0];
  EXPECT_TRUE(view.nodesMade());
  std::unique_ptr<JsonArray> mixed = parsedList(numberList(20, "\"x\""));
  ASSERT_TRUE(mixed && !mixed->isPacked());
  for (const JsonArray* a : {list.get(), mixed.get()}) {
    unsigned int i = 0;
    a->forEachElement([&](const JsonNode& e) { EXPECT_EQ(&e, (*static_cast<const JsonArray*>(a))[i++]); });
    EXPECT_EQ(i, a->size());
  }
  // The walk in between reused the nodes, so the pointer taken earlier is still the element.
  EXPECT_EQ(view[0], first);
}

// The limit itself is already shared, and one byte less is copied. Sharing shows in sameAs, which
// tells whether two handles are one text, whereas equal content alone is not enough: two reads of
// the shorter string give different handles.
TEST(JsonSharedStringTest, ALongStringIsOneTextForEveryCopyAShorterOneIsCopied) {
  const std::string longText(JsonString::kSharedBytes, 'x');
  const std::string shorter(JsonString::kSharedBytes - 1, 'y');
  JsonHash tree;
  ASSERT_TRUE(JsonUtil::parse(
      R"({"long":")" + longText + R"(","shorter":")" + shorter + R"(","list":[")" + longText + R"("],"n":1})",
      tree));
  const qvl::SharedText text = tree.getSharedText("long");
  EXPECT_EQ(text.str(), longText);
  EXPECT_TRUE(text.sameAs(tree.getSharedText("long")));
  EXPECT_FALSE(tree.getSharedText("shorter").sameAs(tree.getSharedText("shorter")));
  // A number or a missing name gives an empty text, so the result alone does not tell these apart
  // from each other.
  EXPECT_TRUE(tree.getSharedText("n").empty());
  EXPECT_TRUE(tree.getSharedText("absent").empty());

  // Every way the cache and its views copy a tree.
  std::unique_ptr<JsonHash> cloned(static_cast<JsonHash*>(tree.clone()));
  const JsonHash copied(tree);
  std::unique_ptr<JsonNode> typed(copyTypedNode(tree));
  for (const JsonHash* copy : {static_cast<const JsonHash*>(cloned.get()), &copied,
                               static_cast<const JsonHash*>(typed->asObject())}) {
    ASSERT_NE(copy, nullptr);
    EXPECT_TRUE(copy->getSharedText("long").sameAs(text));
    EXPECT_FALSE(copy->getSharedText("shorter").sameAs(tree.getSharedText("shorter")));
    EXPECT_EQ(copy->getStringValue("shorter"), shorter);
    const JsonNode* element = (*copy->getArrayValue("list"))[0];
    EXPECT_TRUE(element->asStringValue()->sharedText().sameAs(
        (*tree.getArrayValue("list"))[0]->asStringValue()->sharedText()));
    EXPECT_TRUE(static_cast<const JsonNode&>(*copy) == static_cast<const JsonNode&>(tree));
    EXPECT_EQ(copy->toString(), tree.toString());
  }

  // Assigning gives a copy another text and leaves the others theirs; a
  // short string assigned a long one holds the long text.
  JsonString* inCopy = cloned->get("long")->asStringValue();
  *inCopy = JsonString("z");
  EXPECT_EQ(inCopy->getStr(), "z");
  EXPECT_EQ(tree.getStringValue("long"), longText);
  EXPECT_EQ(copied.getStringValue("long"), longText);
  JsonString plain("p");
  plain = *tree.get("long")->asStringValue();
  EXPECT_EQ(plain.getStr(), longText);
  EXPECT_TRUE(plain == *tree.get("long"));
  *inCopy = plain;
  EXPECT_EQ(inCopy->getStr(), longText);
  std::unique_ptr<JsonString> made(JsonString::make(qvl::SharedText(longText)));
  // This text was made separately from the same characters, so equality has to go by content and
  // not by sharing.
  EXPECT_TRUE(*made == *tree.get("long"));
}

// Both threads start on a list whose nodes do not exist yet, so their first reads may try to make
// them at the same moment. Each thread adds into its own slot, and the sums are read only after
// both have been joined.
TEST(JsonPackedListTest, ReadersOnTwoThreadsSeeTheSameNodes) {
  std::unique_ptr<JsonArray> list = parsedList(numberList(5000));
  ASSERT_TRUE(list && list->isPacked());
  const JsonArray& view = *list;
  long sums[2] = {0, 0};
  std::thread readers[2];
  for (int t = 0; t < 2; ++t)
    readers[t] = std::thread([&, t] {
      for (unsigned int i = 0; i < view.size(); ++i) sums[t] += view[i]->asLong();
    });
  for (std::thread& r : readers) r.join();
  EXPECT_EQ(sums[0], sums[1]);
  // The 5000 values are fifty rounds of 0 to 99, and each round adds up to 4950.
  EXPECT_EQ(sums[0], 50 * 4950);
}

}  // namespace
