/*
 * Checks JsonValidator against rule lists and data written as JSON text. Most cases are rows of
 * one table: the two helpers parse a row's rules and data, validate() fills an error object, and
 * both its verdict and the printed object are compared with the row. The separate tests below
 * cover what a row can't express: generated string lengths, error objects that already hold
 * entries, null arguments, direct calls of single checks, unparsed values, and one object serving
 * as both data and errors. Expected errors are exact text, so a change in message wording, order
 * or spacing shows up here.
 */
#include "vantor-common/qvl-basic/validation/JsonValidator.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/json/RawJson.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"

namespace {

// Parses an object for a test and hands it over to the caller. Text that doesn't parse is recorded
// as a failure naming that text, but the test carries on with whatever the hash holds.
std::unique_ptr<JsonHash> object(const std::string& text) {
  std::unique_ptr<JsonHash> h(new JsonHash());
  // EXPECT and not ASSERT: the fatal form returns without a value, so it doesn't compile in a
  // function that returns a pointer.
  EXPECT_TRUE(JsonUtil::parse(text, *h)) << text;
  return h;
}

std::unique_ptr<JsonArray> array(const std::string& text) {
  // Takes ownership of the parser's result. The cast is unchecked and relies on parseArray
  // yielding a JsonArray. If it yields null, the next line records the failure and the caller
  // receives a null pointer, so validate() would then take its null argument path.
  std::unique_ptr<JsonArray> a(static_cast<JsonArray*>(JsonUtil::parseArray(text)));
  EXPECT_NE(a, nullptr) << text;
  return a;
}

struct ValidateCase {
  // Becomes the last part of the test's name through the lambda at the end of the table, so
  // googletest needs it to be unique there and made of letters, digits and underscores only.
  const char* name;
  // JSON text of an array of rules. Several rules may name the same key, and their findings then
  // gather under it in rule order, as in TwoRulesOneKey.
  const char* rules;
  const char* data;
  // Compared as a string with toString(), so "{}" stands for no findings. Findings about a key sit
  // under its name, while an unknown rule type is reported under "base".
  const char* errors;  // the error object afterwards
  // Stated apart from the errors so that a verdict which disagrees with the error object is caught
  // too.
  bool valid;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ValidateCase. Without it a failing case would be described by the raw bytes of the struct, which
// are mostly pointers.
void PrintTo(const ValidateCase& c, std::ostream* os) {
  *os << c.name;
}

// Carries only the parameter type. Its name is part of the full test name, for example
// Rules/Validate.Messages/IntAbsent.
class Validate : public ::testing::TestWithParam<ValidateCase> {};

TEST_P(Validate, Messages) {
  const ValidateCase& c = GetParam();
  std::unique_ptr<JsonArray> rules = array(c.rules);
  std::unique_ptr<JsonHash> data = object(c.data);
  JsonHash errors;
  // The validator gets plain pointers while the test keeps ownership, so rules and data outlive
  // the call and are freed when the test ends.
  EXPECT_EQ(JsonValidator::validate(data.get(), rules.get(), &errors), c.valid);
  EXPECT_EQ(errors.toString(), c.errors);
}

#define NUM_RULE R"([{"key":"num","type":"int","required":true}])"
#define RANGE_RULE R"([{"key":"mtu","type":"int","min":1280,"max":9001}])"
#define MODE_RULE R"([{"key":"mode","type":"string","one_of":["static","dhcp"]}])"
// Builds the rule by joining adjacent string literals, so the argument must itself be made of
// literals. The first part already ends in a comma: pass the first member without one, and start a
// further member with its own, as in ELEMENTS R"(,"min":2)".
#define NAMES_RULE(extra) R"([{"key":"arr","type":"array",)" extra R"(}])"
// Gives elements both a subtype and a rule of their own. Rows that leave it out show what happens
// without a subtype, or with a subtype alone.
#define ELEMENTS R"("subtype":"string","element_validation":{"type":"string"})"

// Integers are judged by spelling as well as value: 5.0, 1e3 and -0 are refused. 4294967301 is
// 2^32 + 5, so cutting it to 32 bits would wrongly give an acceptable 5, while -2147483648 is the
// lowest 32-bit value and passes. Element findings are keyed by index from zero and nest: for
// [[true],[],[1]] with bool elements and min 1, index 0 passes, "1" reports too few elements, and
// "2" holds an object whose "0" must be a boolean. In ArrayNoSubtypeReplacesCount the element
// findings take the place of the count message.
INSTANTIATE_TEST_SUITE_P(
    Rules, Validate,
    ::testing::Values(
        ValidateCase{"IntAbsent", NUM_RULE, "{}", R"({"num":["can't be blank"]})", false},
        ValidateCase{"IntNull", NUM_RULE, R"({"num":null})", R"({"num":["can't be blank"]})", false},
        ValidateCase{"IntAsString", NUM_RULE, R"({"num":"5"})", R"({"num":["must be an integer"]})", false},
        ValidateCase{"IntFraction", NUM_RULE, R"({"num":5.5})", R"({"num":["must be an integer"]})", false},
        ValidateCase{"IntTrailingZero", NUM_RULE, R"({"num":5.0})", R"({"num":["must be an integer"]})",
                     false},
        ValidateCase{"IntExponent", NUM_RULE, R"({"num":1e3})", R"({"num":["must be an integer"]})", false},
        ValidateCase{"IntBeyond32Bits", NUM_RULE, R"({"num":4294967301})",
                     R"({"num":["must be an integer"]})", false},
        ValidateCase{"IntNegativeZero", NUM_RULE, R"({"num":-0})", R"({"num":["must be an integer"]})",
                     false},
        ValidateCase{"Int", NUM_RULE, R"({"num":5})", "{}", true},
        ValidateCase{"IntNegative", NUM_RULE, R"({"num":-2147483648})", "{}", true},
        ValidateCase{"IntOptionalAbsent", R"([{"key":"num","type":"int"}])", "{}", "{}", true},
        ValidateCase{"IntBelowMin", RANGE_RULE, R"({"mtu":1000})", R"({"mtu":["can't be less than 1280"]})",
                     false},
        ValidateCase{"IntAboveMax", RANGE_RULE, R"({"mtu":9100})",
                     R"({"mtu":["can't be greater than 9001"]})", false},
        ValidateCase{"IntAtBounds", RANGE_RULE, R"({"mtu":1280})", "{}", true},
        ValidateCase{"IntBoundsNotNumbers", R"([{"key":"mtu","type":"int","min":"1280","max":true}])",
                     R"({"mtu":1})", "{}", true},
        ValidateCase{"StringOption", MODE_RULE, R"({"mode":"dhcp"})", "{}", true},
        ValidateCase{"StringBadOption", MODE_RULE, R"({"mode":"x"})", R"({"mode":["invalid option x"]})",
                     false},
        ValidateCase{"StringEmptyOptional", MODE_RULE, R"({"mode":""})", R"({"mode":["invalid option "]})",
                     false},
        ValidateCase{"StringEmptyRequired",
                     R"([{"key":"mode","type":"string","required":true,"one_of":["static"]}])",
                     R"({"mode":""})", R"({"mode":["can't be blank"]})", false},
        ValidateCase{"StringEmptyNoLimits", R"([{"key":"s","type":"string","max":4}])", R"({"s":""})", "{}",
                     true},
        ValidateCase{"StringEmptyBelowMin", R"([{"key":"s","type":"string","min":1}])", R"({"s":""})",
                     R"({"s":["cannot be less than 1 characters"]})", false},
        ValidateCase{"StringNotString", MODE_RULE, R"({"mode":1})", R"({"mode":["must be a string"]})",
                     false},
        ValidateCase{"StringOptionsNotStrings", R"([{"key":"s","type":"string","one_of":[1,null,"a"]}])",
                     R"({"s":"1"})", R"({"s":["invalid option 1"]})", false},
        ValidateCase{"StringNegativeLimitsIgnored", R"([{"key":"s","type":"string","min":-1,"max":-1}])",
                     R"({"s":"abc"})", "{}", true},
        ValidateCase{"ArrayTooShort", NAMES_RULE(ELEMENTS R"(,"min":2)"), R"({"arr":["a"]})",
                     R"({"arr":["must have at least 2 elements"]})", false},
        ValidateCase{"ArrayTooLong", NAMES_RULE(ELEMENTS R"(,"max":2)"), R"({"arr":["a","b","c"]})",
                     R"({"arr":["must have less than 2 elements"]})", false},
        ValidateCase{"ArrayNoSubtype", NAMES_RULE(R"("min":2)"), R"({"arr":["a"]})",
                     R"({"arr":{"base":["Found invalid type: "]}})", false},
        ValidateCase{
            "ArrayNoSubtypeReplacesCount", NAMES_RULE(R"("max":2)"), R"({"arr":["a","b","c"]})",
            R"({"arr":{"base":["Found invalid type: ","Found invalid type: ","Found invalid type: "]}})",
            false},
        ValidateCase{"ArrayElementErrors", NAMES_RULE(ELEMENTS), R"({"arr":["eth0",5]})",
                     R"({"arr":{"1":["must be a string"]}})", false},
        ValidateCase{"ArrayElementsWithoutRule", NAMES_RULE(R"("subtype":"ip")"),
                     R"({"arr":["10.0.0.1","x",null]})", R"({"arr":{"1":["must be a valid IP address"]}})",
                     false},
        ValidateCase{"ArrayElementRequired",
                     NAMES_RULE(R"("subtype":"int","element_validation":{"required":true,"max":3})"),
                     R"({"arr":[1,null,7]})",
                     R"({"arr":{"1":["can't be blank"],"2":["can't be greater than 3"]}})", false},
        ValidateCase{"ArrayOfArrays",
                     NAMES_RULE(R"("subtype":"array","element_validation":{"subtype":"bool","min":1})"),
                     R"({"arr":[[true],[],[1]]})",
                     R"({"arr":{"1":["must have at least 1 elements"],"2":{"0":["must be a boolean"]}}})",
                     false},
        ValidateCase{"ArrayNotArray", NAMES_RULE(ELEMENTS), R"({"arr":"eth0"})",
                     R"({"arr":["must be an array"]})", false},
        ValidateCase{"Bool", R"([{"key":"b","type":"bool"}])", R"({"b":false})", "{}", true},
        ValidateCase{"BoolNotBool", R"([{"key":"b","type":"bool"}])", R"({"b":"true"})",
                     R"({"b":["must be a boolean"]})", false},
        ValidateCase{"Ip6", R"([{"key":"a","type":"ip"}])", R"({"a":"fe80::1"})", "{}", true},
        ValidateCase{"IpBad", R"([{"key":"a","type":"ip"}])", R"({"a":"300.1.1.1"})",
                     R"({"a":["must be a valid IP address"]})", false},
        ValidateCase{"IpNotString", R"([{"key":"a","type":"ip"}])", R"({"a":[1]})",
                     R"({"a":["must be a string"]})", false},
        ValidateCase{"IpEmptyRequired", R"([{"key":"a","type":"ip","required":true}])", R"({"a":""})",
                     R"({"a":["can't be blank"]})", false},
        ValidateCase{"IpEmptyOptional", R"([{"key":"a","type":"ip"}])", R"({"a":""})", "{}", true},
        ValidateCase{"Cidr", R"([{"key":"c","type":"cidr"}])", R"({"c":"10.0.0.0/8"})", "{}", true},
        ValidateCase{"Cidr6", R"([{"key":"c","type":"cidr"}])", R"({"c":"2001:DB8::/32"})", "{}", true},
        ValidateCase{"CidrBareAddress", R"([{"key":"c","type":"cidr"}])", R"({"c":"10.0.0.1"})",
                     R"({"c":["must be a valid CIDR"]})", false},
        // Spelled otherwise than the address prints, still without a length.
        ValidateCase{"CidrBareAddressUpperCase", R"([{"key":"c","type":"cidr"}])", R"({"c":"2001:DB8::1"})",
                     R"({"c":["must be a valid CIDR"]})", false},
        ValidateCase{"CidrGarbage", R"([{"key":"c","type":"cidr"}])", R"({"c":"bad"})",
                     R"({"c":["must be a valid CIDR"]})", false},
        ValidateCase{"CidrLengthTooLong", R"([{"key":"c","type":"cidr"}])", R"({"c":"10.0.0.0/33"})",
                     R"({"c":["must be a valid CIDR"]})", false},
        ValidateCase{"CidrLengthNotNumber", R"([{"key":"c","type":"cidr"}])", R"({"c":"10.0.0.0/x"})",
                     R"({"c":["must be a valid CIDR"]})", false},
        ValidateCase{"CidrLengthEmpty", R"([{"key":"c","type":"cidr"}])", R"({"c":"/"})",
                     R"({"c":["must be a valid CIDR"]})", false},
        ValidateCase{"CidrLengthHuge", R"([{"key":"c","type":"cidr"}])",
                     R"({"c":"10.0.0.0/99999999999999999999999"})", R"({"c":["must be a valid CIDR"]})",
                     false},
        ValidateCase{"RequiredWhenFlagTrue", R"([{"key":"id","type":"int","required":{"vlan":true}}])",
                     R"({"vlan":true})", R"({"id":["can't be blank"]})", false},
        ValidateCase{"NotRequiredWhenFlagFalse", R"([{"key":"id","type":"int","required":{"vlan":true}}])",
                     R"({"vlan":false})", "{}", true},
        ValidateCase{"NotRequiredWhenFlagAbsent", R"([{"key":"id","type":"int","required":{"vlan":true}}])",
                     "{}", "{}", true},
        ValidateCase{"RequiredWhenTextMatches",
                     R"([{"key":"address","type":"cidr","required":{"proto":"static"}}])",
                     R"({"proto":"static"})", R"({"address":["can't be blank"]})", false},
        ValidateCase{"NotRequiredWhenTextDiffers",
                     R"([{"key":"address","type":"cidr","required":{"proto":"static"}}])",
                     R"({"proto":"dhcp"})", "{}", true},
        ValidateCase{"RequiredEmptyCondition", R"([{"key":"x","type":"bool","required":{}}])", "{}",
                     R"({"x":["can't be blank"]})", false},
        ValidateCase{"RequiredOtherType", R"([{"key":"x","type":"bool","required":"yes"}])", "{}", "{}",
                     true},
        ValidateCase{"UnknownType", R"([{"key":"x","type":"float"}])", R"({"x":1})",
                     R"({"base":["Found invalid type: float"]})", false},
        ValidateCase{"TypeCaseMatters", R"([{"key":"x","type":"Int"}])", R"({"x":1})",
                     R"({"base":["Found invalid type: Int"]})", false},
        ValidateCase{
            "TwoRulesOneKey",
            R"([{"key":"n","type":"int","min":5},{"key":"n","type":"string"},{"key":"n","type":"int","max":1}])",
            R"({"n":3})", R"({"n":["can't be less than 5","must be a string","can't be greater than 1"]})",
            false},
        ValidateCase{"SkippedRules", R"([{"type":"int","required":true},{"key":"","type":"int"},5,"x",null])",
                     "{}", "{}", true},
        ValidateCase{"RuleWithoutType", R"([{"key":"x"}])", "{}", R"({"base":["Found invalid type: "]})",
                     false}),
    [](const ::testing::TestParamInfo<ValidateCase>& info) { return std::string(info.param.name); });

TEST(JsonValidator, StringLengthLimits) {
  // Both limits are inclusive, so the lengths tried are the limits themselves and their neighbours
  // outside: 129 fails against 128, and 1 fails against 2.
  std::unique_ptr<JsonArray> rules = array(R"([{"key":"s","type":"string","min":2,"max":128}])");
  struct {
    size_t length;
    const char* errors;
  } cases[] = {
      {128, "{}"},
      {129, R"({"s":["cannot be more than 128 characters"]})"},
      {2, "{}"},
      {1, R"({"s":["cannot be less than 2 characters"]})"},
  };
  for (const auto& c : cases) {
    JsonHash data;
    // The text is built from the length, which keeps a 128 character value out of the table.
    data.add("s", std::string(c.length, 'x'));
    JsonHash errors;
    // Only the two lengths that sit on a limit are valid. A new case with another valid length has
    // to be added to this condition as well.
    EXPECT_EQ(JsonValidator::validate(&data, rules.get(), &errors), c.length == 128 || c.length == 2);
    EXPECT_EQ(errors.toString(), c.errors) << c.length;
  }
}

// A name the caller's error object already holds must not hide a new finding.
TEST(JsonValidator, FindingsUnderExistingNamesMakeTheInputInvalid) {
  std::unique_ptr<JsonArray> rules = array(NUM_RULE);
  std::unique_ptr<JsonHash> data = object("{}");
  // The object has two names before the call and still two after it, because the finding joins the
  // list under "num". A verdict taken from the number of names would therefore call this input
  // valid.
  std::unique_ptr<JsonHash> errors = object(R"({"num":["from the caller"],"port":["x"]})");
  EXPECT_FALSE(JsonValidator::validate(data.get(), rules.get(), errors.get()));
  EXPECT_EQ(errors->toString(), R"({"num":["from the caller","can't be blank"],"port":["x"]})");

  std::unique_ptr<JsonHash> base = object(R"({"base":["earlier"]})");
  // The same for "base". The data has no "x" at all, yet the rule's unknown type is still
  // reported, so the type is looked at even when the value is absent.
  std::unique_ptr<JsonArray> unknown = array(R"([{"key":"x","type":"float"}])");
  EXPECT_FALSE(JsonValidator::validate(data.get(), unknown.get(), base.get()));
  EXPECT_EQ(base->toString(), R"({"base":["earlier","Found invalid type: float"]})");

  // Array elements behave differently: the earlier message under "0" is replaced by the new
  // finding, not kept beside it. The verdict must be false all the same.
  std::unique_ptr<JsonHash> element = object(R"({"arr":{"0":["earlier"]}})");
  std::unique_ptr<JsonHash> arrayData = object(R"({"arr":[5]})");
  std::unique_ptr<JsonArray> arrayRule = array(NAMES_RULE(ELEMENTS));
  EXPECT_FALSE(JsonValidator::validate(arrayData.get(), arrayRule.get(), element.get()));
  EXPECT_EQ(element->toString(), R"({"arr":{"0":["must be a string"]}})");

  // The opposite direction: messages the caller put there beforehand must not make good data
  // invalid, and they stay as they were.
  std::unique_ptr<JsonHash> kept = object(R"({"num":["from the caller"]})");
  std::unique_ptr<JsonHash> good = object(R"({"num":1})");
  EXPECT_TRUE(JsonValidator::validate(good.get(), rules.get(), kept.get()));
  EXPECT_EQ(kept->toString(), R"({"num":["from the caller"]})");
}

TEST(JsonValidator, NullArgumentsAreLoggedAndFail) {
  std::unique_ptr<JsonArray> rules = array(NUM_RULE);
  JsonHash data;
  JsonHash errors;
  // Set up before the calls so that their log lines are caught.
  GlobalCapture capture;
  EXPECT_FALSE(JsonValidator::validate(nullptr, rules.get(), &errors));
  EXPECT_FALSE(JsonValidator::validate(&data, nullptr, &errors));
  // With no error object there is nowhere to put a finding, so the return value and the log line
  // are all the caller gets.
  EXPECT_FALSE(JsonValidator::validate(&data, rules.get(), nullptr));
  // A null argument is a mistake of the calling code, reported in the log only and not as a
  // finding about the data.
  EXPECT_TRUE(errors.isEmpty());
  // One line per failed call. The count has to be checked on its own, since the loop below would
  // pass over an empty list without comparing anything.
  ASSERT_EQ(capture.lines.size(), 3u);
  for (const CapturedLine& l : capture.lines) {
    EXPECT_EQ(l.level, QVL_LOGLEVEL_ERROR);
    EXPECT_EQ(l.source, "basiclib");
    EXPECT_EQ(l.content, "JsonValidator received null argument and will abort.");
  }
}

TEST(JsonValidator, SingleChecksToleratePartsMissing) {
  JsonHash errors;
  std::unique_ptr<JsonHash> data = object(R"({"a":"x","n":"1"})");
  // With no data to look in, this call adds nothing: the expected text below begins with the CIDR
  // message.
  JsonValidator::validateString("a", nullptr, nullptr, &errors);
  JsonValidator::validateCidr("a", data.get(), nullptr, &errors);
  // "1" is a string and so no integer, but without an error object the finding is dropped. That is
  // why "n" doesn't appear in the result.
  JsonValidator::validateInt("n", data.get(), nullptr, nullptr);
  JsonValidator::validateArray("a", data.get(), nullptr, &errors);
  // Chooses the check by type name, here the boolean one, and works without a rule.
  JsonValidator::validateItem("bool", "a", data.get(), nullptr, &errors);
  JsonValidator::addError(nullptr, "a", "x");
  EXPECT_FALSE(JsonValidator::isRequired(nullptr, nullptr));
  // Three checks failed on the same key, and their messages stand in the order of the calls: the
  // first creates the list and the later ones append to it.
  EXPECT_EQ(errors.toString(), R"({"a":["must be a valid CIDR","must be an array","must be a boolean"]})");
}

TEST(JsonValidator, AddErrorReplacesWhatIsNoArray) {
  std::unique_ptr<JsonHash> errors = object(R"({"a":"text","b":["one"],"c":{"0":["x"]}})");
  // Unparsed text counts as no array here even though it spells one, so "raw" is lost and only the
  // new message remains.
  errors->add("d", new RawJson(R"(["raw"])"));
  // Goes through a string, a list, an object, unparsed text and a missing name. Only the list
  // under "b" keeps its old content; the others end up as a fresh list with one message.
  for (const char* key : {"a", "b", "c", "d", "e"}) JsonValidator::addError(errors.get(), key, "m");
  EXPECT_EQ(errors->toString(), R"({"a":["m"],"b":["one","m"],"c":["m"],"d":["m"],"e":["m"]})");
}

// Rules and data may arrive as unparsed text.
TEST(JsonValidator, ReadsThroughUnparsedText) {
  JsonArray rules;
  // The rule itself is unparsed, so its key, type, limit and condition can only be found if the
  // validator parses it on the way.
  rules.push_back(new RawJson(R"({"key":"mtu","type":"int","min":1280,"required":{"kind":"eth"}})"));
  std::unique_ptr<JsonHash> data = object(R"({"kind":"eth"})");
  // The number is unparsed too. It must be read as the integer 1000, which is below 1280; treated
  // as a missing value or as text it would give a different message.
  data->add("mtu", new RawJson("1000"));
  JsonHash errors;
  EXPECT_FALSE(JsonValidator::validate(data.get(), &rules, &errors));
  EXPECT_EQ(errors.toString(), R"({"mtu":["can't be less than 1280"]})");
}

// Writing a finding replaces the very value under check, so the validator must not depend on the
// entry after its first message. "xy" fails one_of, which turns "s" into a list, and the length
// check must still see two characters to report fewer than 5.
TEST(JsonValidator, ErrorsObjectMayBeTheDataItself) {
  std::unique_ptr<JsonArray> rules =
      array(R"([{"key":"s","type":"string","one_of":["a"],"min":5},{"key":"arr","type":"array","min":3}])");
  std::unique_ptr<JsonHash> both = object(R"({"s":"xy","arr":[1]})");
  // For "arr" the single element breaks min 3 and also lacks a subtype. The element finding is
  // what remains, so the element has to be examined even though the entry it came from may already
  // be overwritten.
  EXPECT_FALSE(JsonValidator::validate(both.get(), rules.get(), both.get()));
  EXPECT_EQ(
      both->toString(),
      R"({"arr":{"base":["Found invalid type: "]},"s":["invalid option xy","cannot be less than 5 characters"]})");
}

}  // namespace
