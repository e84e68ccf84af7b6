// The text parser: its accepted forms, its leniencies, its strictness, the
// nesting bound and truncated texts.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"

namespace {

// What the any-value parse gives, as the compact text of the tree; "FAIL"
// when it gives no node.
std::string parsed(const std::string& text) {
  // An exact-size copy, so a read past the end shows under ASan.
  std::vector<char> bytes(text.begin(), text.end());
  std::unique_ptr<JsonNode> node(JsonUtil::limited_parse(bytes.data(), bytes.size()));
  return node == nullptr ? "FAIL" : node->toString();
}

struct ParseCaseJsonParser {
  std::string text;
  std::string result;
};

// Escaped: a raw newline or trailing backslash in the listing of tests would
// merge names and hide the tests listed after them from ctest.
std::ostream& operator<<(std::ostream& os, const ParseCaseJsonParser& c) {
  JsonUtil::encodeString(c.text, os, true);
  return os;
}

class JsonParseTest : public ::testing::TestWithParam<ParseCaseJsonParser> {};

TEST_P(JsonParseTest, GivesTheTreeOrNothing) {
  EXPECT_EQ(parsed(GetParam().text), GetParam().result);
}

INSTANTIATE_TEST_SUITE_P(
    Values, JsonParseTest,
    ::testing::Values(
        // Literals: lower case only, wholly inside the text.
        ParseCaseJsonParser{"  true  ", "true"}, ParseCaseJsonParser{"false", "false"},
        ParseCaseJsonParser{"null", "null"}, ParseCaseJsonParser{"TRUE", "FAIL"},
        ParseCaseJsonParser{"True", "FAIL"}, ParseCaseJsonParser{"Null", "FAIL"},
        ParseCaseJsonParser{"tru", "FAIL"}, ParseCaseJsonParser{"truex", "FAIL"},
        ParseCaseJsonParser{"[truex]", "FAIL"}, ParseCaseJsonParser{"[true]", "[true]"},
        // Numbers keep their text; the platform's forms are accepted.
        ParseCaseJsonParser{"1.50", "1.50"}, ParseCaseJsonParser{"+5", "+5"},
        ParseCaseJsonParser{"0x1F", "0x1F"}, ParseCaseJsonParser{"NaN", "NaN"},
        ParseCaseJsonParser{"nan", "FAIL"}, ParseCaseJsonParser{"-nan", "-nan"},
        ParseCaseJsonParser{"-Infinity", "-Infinity"}, ParseCaseJsonParser{"inf", "inf"},
        ParseCaseJsonParser{"5.", "5."}, ParseCaseJsonParser{".5", ".5"}, ParseCaseJsonParser{"007", "007"},
        ParseCaseJsonParser{"1E3", "1E3"}, ParseCaseJsonParser{"0x1.8p3", "0x1.8p3"},
        ParseCaseJsonParser{"1e", "FAIL"}, ParseCaseJsonParser{"0x", "FAIL"},
        ParseCaseJsonParser{"-", "FAIL"}, ParseCaseJsonParser{".", "FAIL"},
        ParseCaseJsonParser{"[1 2]", "FAIL"},
        // Nothing but white space around the value.
        ParseCaseJsonParser{"", "FAIL"}, ParseCaseJsonParser{" \t\r\n", "FAIL"},
        ParseCaseJsonParser{"\v[1]\f", "[1]"}, ParseCaseJsonParser{"\"abc\"x", "FAIL"},
        ParseCaseJsonParser{"\"abc\" \n", "\"abc\""}, ParseCaseJsonParser{"{\"a\":1}x", "FAIL"},
        // Objects: a trailing comma and anything before the colon pass.
        ParseCaseJsonParser{"{\"a\":1,}", "{\"a\":1}"}, ParseCaseJsonParser{"{ }", "{}"},
        ParseCaseJsonParser{"{\"a\" x : 1}", "{\"a\":1}"},
        ParseCaseJsonParser{"{\"a\":1,\"a\":2}", "{\"a\":2}"},
        ParseCaseJsonParser{"{\"b\":{},\"a\":[]}", "{\"a\":[],\"b\":{}}"},
        ParseCaseJsonParser{"{\"a\":[1 },\"b\":2}", "FAIL"}, ParseCaseJsonParser{"{\"a\":}", "FAIL"},
        ParseCaseJsonParser{"{\"a\"}", "FAIL"}, ParseCaseJsonParser{"{,}", "FAIL"},
        ParseCaseJsonParser{"{\"a\":1,,}", "FAIL"}, ParseCaseJsonParser{"{\"a\":1 \"b\":2}", "FAIL"},
        ParseCaseJsonParser{"{\"a\":", "FAIL"}, ParseCaseJsonParser{"{a:1}", "FAIL"},
        // Arrays: no trailing comma.
        ParseCaseJsonParser{"[1,]", "FAIL"}, ParseCaseJsonParser{"[ ]", "[]"},
        ParseCaseJsonParser{"[,1]", "FAIL"},
        ParseCaseJsonParser{"[1,[2,{\"x\":null}]]", "[1,[2,{\"x\":null}]]"},
        // Truncated texts: a closer in the last byte is read once only.
        ParseCaseJsonParser{"[[1]", "FAIL"}, ParseCaseJsonParser{"{\"a\":{\"b\":1}", "FAIL"},
        ParseCaseJsonParser{"{\"a\":[1]", "FAIL"}, ParseCaseJsonParser{"[{}", "FAIL"},
        ParseCaseJsonParser{"[1]]", "FAIL"}, ParseCaseJsonParser{"[", "FAIL"},
        // Strings: escapes, raw bytes, \u without pairing.
        ParseCaseJsonParser{"\"\\u00e9\"", "\"\xC3\xA9\""},
        ParseCaseJsonParser{"\"\\uD83D\\uDE00\"", "\"\xED\xA0\xBD\xED\xB8\x80\""},
        ParseCaseJsonParser{"\"\\u12G4\"", "FAIL"}, ParseCaseJsonParser{"\"\\u+041\"", "\"A\""},
        ParseCaseJsonParser{"\"\\u-001\"", "FAIL"}, ParseCaseJsonParser{"\"\\u00\"", "FAIL"},
        ParseCaseJsonParser{"\"\\u0000\"", "\"\\u0000\""}, ParseCaseJsonParser{"\"a\tb\"", "\"a\\tb\""},
        ParseCaseJsonParser{"\"a\x01\xFF\"", "\"a\\u0001\xFF\""}, ParseCaseJsonParser{"\"\\x\"", "FAIL"},
        ParseCaseJsonParser{"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\\"\\\\/\\b\\f\\n\\r\\t\""},
        ParseCaseJsonParser{"\"open", "FAIL"}, ParseCaseJsonParser{"\"open\\", "FAIL"}));

TEST(JsonParserTest, NumberTextConvertsOnDemand) {
  std::unique_ptr<JsonNode> node(JsonUtil::parse("0x1F"));
  ASSERT_NE(node, nullptr);
  ASSERT_EQ(node->getType(), 4);
  testing::internal::CaptureStderr();
  EXPECT_EQ(node->asNumValue()->intValue(), 0);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(node->asNumValue()->doubleValue(), 31.0);
}

TEST(JsonParserTest, ObjectFormSkipsBytesBeforeTheBrace) {
  const struct {
    std::string text;
    bool ok;
    std::string tree;
  } cases[] = {
      {"garbage {\"a\":1}", true, "{\"a\":1}"},
      {"HTTP/1.1 200 \"x\" {\"a\":[1,2]} \n", true, "{\"a\":[1,2]}"},
      {"[1]", false, "{}"},
      {"[{\"a\":1}]", false, "{\"a\":1}"},
      {"{\"a\":{\"b\":1}", false, "{\"a\":{\"b\":1}}"},
      {"{\"a\":1}}", false, "{\"a\":1}"},
      {"", false, "{}"},
  };
  for (const auto& c : cases) {
    JsonHash target;
    EXPECT_EQ(JsonUtil::parse(c.text, target), c.ok) << c.text;
    EXPECT_EQ(target.toString(), c.tree) << c.text;
  }
}

TEST(JsonParserTest, FailedParseIntoATargetKeepsWhatWasAdded) {
  JsonHash target;
  target.add("c", 3);
  EXPECT_FALSE(JsonUtil::parse(std::string_view("{\"a\":1,\"b\":x}"), target));
  EXPECT_EQ(target.toString(), "{\"a\":1,\"c\":3}");
  EXPECT_TRUE(JsonUtil::parse(std::string_view("{\"c\":\"new\"}"), target));
  EXPECT_EQ(target.getStringValue("c"), "new");
}

TEST(JsonParserTest, KindFilteringEntryPoints) {
  std::unique_ptr<JsonNode> obj(JsonUtil::parseObject("{\"a\":1}"));
  ASSERT_NE(obj, nullptr);
  EXPECT_EQ(obj->getType(), 0);
  EXPECT_EQ(JsonUtil::parseObject("[1]"), nullptr);
  std::unique_ptr<JsonNode> arr(JsonUtil::parseArray("[1]"));
  ASSERT_NE(arr, nullptr);
  EXPECT_EQ(JsonUtil::parseArray("{}"), nullptr);
  EXPECT_EQ(JsonUtil::parseArray("1"), nullptr);
}

TEST(JsonParserTest, LengthBoundsTheText) {
  const char text[] = "[1]garbage";
  std::unique_ptr<JsonNode> node(JsonUtil::limited_parse(text, 3));
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->toString(), "[1]");
  EXPECT_EQ(JsonUtil::limited_parse(text, 2), nullptr);
  EXPECT_EQ(JsonUtil::limited_parse(nullptr, 0), nullptr);
  EXPECT_EQ(JsonUtil::limited_parse(nullptr, 5), nullptr);
  // Positions are 32-bit: a longer text is refused, not cut short.
  JsonHash target;
  EXPECT_FALSE(JsonUtil::limited_parse(text, target, 0x100000000UL));
  EXPECT_EQ(JsonUtil::limited_parse(text, 0x100000003UL), nullptr);
}

std::string nested(unsigned int depth, const std::string& open, const std::string& inner,
                   const std::string& close) {
  std::string text;
  for (unsigned int i = 0; i < depth; ++i) text += open;
  text += inner;
  for (unsigned int i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(JsonParserTest, NestingDepthIsBounded) {
  const unsigned int max = JsonUtil::MAX_DEPTH;
  EXPECT_NE(parsed(nested(max, "[", "1", "]")), "FAIL");
  EXPECT_EQ(parsed(nested(max + 1, "[", "1", "]")), "FAIL");
  EXPECT_NE(parsed(nested(max - 1, "{\"k\":", "{}", "}")), "FAIL");
  EXPECT_EQ(parsed(nested(max, "{\"k\":", "{}", "}")), "FAIL");
  EXPECT_EQ(parsed(nested(max / 2 + 1, "[{\"k\":", "1", "}]")), "FAIL");
  // Far deeper than any stack allows without the bound.
  EXPECT_EQ(parsed(std::string(1000000, '[')), "FAIL");
  JsonHash target;
  EXPECT_FALSE(JsonUtil::parse(nested(100000, "{\"k\":", "1", "}"), target));
  JsonHash shallow;
  EXPECT_TRUE(JsonUtil::parse(nested(max - 1, "{\"k\":", "1", "}"), shallow));
}

TEST(JsonParserTest, StepsAdvanceThePosition) {
  const std::string text = "  \"a\\u0041\" 12.5e1x true";
  const auto length = static_cast<unsigned int>(text.size());
  unsigned int pos = 0;
  JsonUtil::skipWhiteSpace(text.data(), pos, length);
  EXPECT_EQ(pos, 2u);
  std::ostringstream out;
  ASSERT_TRUE(JsonUtil::parseStringValue(text.data(), out, pos, length));
  EXPECT_EQ(out.str(), "aA");
  EXPECT_EQ(pos, 11u);
  JsonUtil::skipWhiteSpace(text.data(), pos, length);
  std::unique_ptr<JsonNum> num(JsonUtil::parseNumLiteral(text.data(), pos, length));
  ASSERT_NE(num, nullptr);
  EXPECT_EQ(num->getValue(), "12.5e1");
  EXPECT_EQ(text[pos], 'x');
  unsigned int t = pos;
  EXPECT_TRUE(JsonUtil::findToken('t', t, text.data(), length));
  EXPECT_EQ(t, pos + 2);
  unsigned int none = pos;
  EXPECT_FALSE(JsonUtil::findToken('q', none, text.data(), length));
  EXPECT_EQ(none, pos);
  bool value = false;
  EXPECT_TRUE(JsonUtil::parseBoolLiteral(text.data(), t, value, length));
  EXPECT_TRUE(value);
  EXPECT_EQ(t, length);
  unsigned int n = 0;
  EXPECT_FALSE(JsonUtil::parseNullLiteral("nul", n, 3));

  EXPECT_EQ(JsonUtil::parseUnicode("00e9"), 0xE9);
  EXPECT_EQ(JsonUtil::parseUnicode("0x41"), 0x41);
  EXPECT_EQ(JsonUtil::parseUnicode("12G4"), -1);
}

TEST(JsonParserTest, WriteUtf8) {
  const struct {
    unsigned int cp;
    std::string bytes;
  } cases[] = {{0x41, "A"},
               {0xE9, "\xC3\xA9"},
               {0x20AC, "\xE2\x82\xAC"},
               {0x1F600, "\xF0\x9F\x98\x80"},
               {0x110000, ""}};
  for (const auto& c : cases) {
    std::ostringstream out;
    JsonUtil::writeUtf8(out, c.cp);
    EXPECT_EQ(out.str(), c.bytes) << c.cp;
  }
}

TEST(JsonParserTest, SerializedTreesParseBackEqual) {
  const char* texts[] = {
      "{\"s\":\"\\u0001\\\"\\\\\xC3\xA9\",\"n\":[+1,0x10,1.50,-inf],\"o\":{\"\":null,\"t\":true}}",
      "[\"\\u0000\",{},[],false]",
  };
  for (const char* text : texts) {
    std::unique_ptr<JsonNode> first(JsonUtil::parse(text));
    ASSERT_NE(first, nullptr) << text;
    std::unique_ptr<JsonNode> second(JsonUtil::parse(first->toString()));
    ASSERT_NE(second, nullptr) << text;
    EXPECT_TRUE(*first == *second) << text;
  }
}

// Each byte that needs an escape is found at every position of a string,
// beside plain and multi-byte characters.
TEST(JsonParserTest, EscapesAreFoundAtEveryPosition) {
  // 0x1f is the last byte escaped, 0x20 the first that is not; the C1
  // controls (U+0080 to U+009F) are valid JSON text as they are.
  const std::string specials[] = {"\"", "\\",   std::string(1, '\0'), "\x1f",     " ",
                                  "\n", "\x7f", "\xC3\xA9",           "\xC2\x80", "\xC2\x9F"};
  const std::string expected[] = {"\\\"", "\\\\", "\\u0000",  "\\u001F",  " ",
                                  "\\n",  "\x7f", "\xC3\xA9", "\xC2\x80", "\xC2\x9F"};
  for (size_t k = 0; k < std::size(specials); ++k) {
    for (size_t len = 1; len <= 24; ++len) {
      for (size_t at = 0; at < len; ++at) {
        std::string text(len, 'a'), want;
        text.replace(at, 1, specials[k]);
        for (size_t i = 0; i < len; ++i) want += i == at ? expected[k] : "a";
        std::ostringstream out;
        JsonUtil::encodeString(text, out, false);
        ASSERT_EQ(out.str(), want) << "special " << k << " length " << len << " at " << at;
      }
    }
  }
}

// Long strings with escapes are read sized once from their text: each kind
// of escape, a text far longer than what it stands for, and an escape right
// before the closing quote decode whole.
TEST(JsonParserTest, LongStringsWithEscapesDecodeWhole) {
  for (size_t size : {4095, 4096, 4097, 70000}) {
    std::string plain;
    for (size_t i = 0; plain.size() < size; ++i) plain += i % 61 == 0 ? "\n\"\\\x01\xC3\xA9" : "x";
    JsonArray array;
    array.push_back(plain);
    std::unique_ptr<JsonNode> back(JsonUtil::parse(array.toString()));
    ASSERT_NE(back, nullptr) << size;
    EXPECT_EQ((*back->asArray())[0]->asString(), plain) << size;

    std::string text = "[\"";
    for (size_t i = 0; i < size; ++i) text += "\\u0041";
    text += "\\u00e9\\\"\"]";
    back.reset(JsonUtil::parse(text));
    ASSERT_NE(back, nullptr) << size;
    EXPECT_EQ((*back->asArray())[0]->asString(), std::string(size, 'A') + "\xC3\xA9\"") << size;
  }
}

// The text of a tree, small or large and right at the edge of the first
// buffer, is what a plain stream gets.
TEST(JsonParserTest, TextOfAnySizeMatchesTheStreamForm) {
  for (size_t size : {0, 1, 4000, 4093, 4094, 4095, 4096, 4097, 4200, 70000, 300000}) {
    JsonArray array;
    std::string filler(size, 'x');
    for (size_t i = 0; i < size; i += 997) filler[i] = '"';
    array.push_back(filler);
    std::ostringstream stream;
    array.serialize(stream);
    std::string text = array.toString();
    EXPECT_EQ(text.size(), stream.str().size()) << size;
    EXPECT_TRUE(text == stream.str()) << size;
  }
}

}  // namespace
