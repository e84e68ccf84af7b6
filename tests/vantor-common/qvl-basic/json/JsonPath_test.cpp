// Member access, name queries and the path language.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "vantor-common/qvl-basic/json/JsonUtil.h"

namespace {

// Every test reads the same small tree, which SetUp parses afresh. Its odd members are deliberate:
// links mixes objects with the bare number 7, bypass is a boolean in two entries and a string in
// another, and the empty name occurs at two levels.
class JsonPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root.reset(JsonUtil::parseObject(
        R"({"a":{"b":[{"c":1},{"c":2}]},"links":[{"role":"device","bypass":true,"n":1},)"
        R"({"role":"shared","bypass":"true","n":2},{"role":"shared","bypass":false,"n":3},7],)"
        R"("":{"":"empty"},"s":"text","f":7.5})"));
    // A fatal failure here makes gtest skip the test body, so the tests may use root without
    // checking it.
    ASSERT_NE(root, nullptr);
  }

  // The texts of every node that digAll designates, and what dig finds.
  std::vector<std::string> all(const std::string& path) const {
    // The vector already holds a node, which digAll must drop: a path that finds nothing has to
    // leave it empty and return 0.
    std::vector<const JsonNode*> out{root.get()};
    int n = root->digAll(path, out);
    EXPECT_EQ(n, static_cast<int>(out.size()));
    std::vector<std::string> texts;
    for (const JsonNode* node : out) texts.push_back(node->toString());
    const JsonNode* first = root->dig(path);
    // dig must agree with the first digAll result. Null and an empty list both become "", so dig
    // has to give null exactly when digAll finds nothing.
    EXPECT_EQ(first == nullptr ? "" : first->toString(), texts.empty() ? "" : texts.front()) << path;
    return texts;
  }

  std::unique_ptr<JsonNode> root;
};

using Texts = std::vector<std::string>;

// Conditions in one filter must all hold: [0,c=1] finds element 0, while [1,c=1] finds nothing
// because element 1 has c=2. Indexing needs brackets, so a/b/0 fails, and [1x] reads as index 1.
// After the optional leading slash, an empty step names the member "", so // gives the inner
// object and /// its text.
TEST_F(JsonPathTest, PathLanguage) {
  const struct {
    std::string path;
    Texts found;
  } cases[] = {
      {"a/b[1]/c", {"2"}},
      {"/a/b[*]/c", {"1", "2"}},
      {"a/b[]/c", {"1", "2"}},
      {"a/b[c=2]", {R"({"c":2})"}},
      {"a/b[c=3]", {}},
      {"a/b/0", {}},
      {"a/b[0", {}},
      {"a/b[0,c=1]", {R"({"c":1})"}},
      {"a/b[1,c=1]", {}},
      {"a/b[c=1,]", {R"({"c":1})"}},
      {"a/b[1x]", {R"({"c":2})"}},
      {"a/b[-1]", {}},
      {"a/b[99999999999]", {}},
      {"a/b[x]", {}},
      {"a/b[c=*]/c", {"1", "2"}},
      {"a/", {R"({"b":[{"c":1},{"c":2}]})"}},
      {"a/b]0]/c", {"1"}},
      {"links[x=*]/n", {"1", "2", "3"}},
      {"links[role=shared]/n", {"2", "3"}},
      {"links[role=shared,bypass=true]/n", {"2"}},
      {"links[bypass=true]/n", {"1", "2"}},
      {"links[role=device]/role", {"\"device\""}},
      {"//", {R"({"":"empty"})"}},
      {"///", {R"("empty")"}},
      {"s/x", {}},
      {"a[0]", {}},
      {"missing/x", {}},
  };
  // links[x=*] selects elements even without a member x; the number 7 then drops out at /n.
  // bypass=true compares value texts, so it matches both the boolean and the string.
  for (const auto& c : cases) EXPECT_EQ(all(c.path), c.found) << c.path;
}

TEST_F(JsonPathTest, EmptyAndOneCharacterPathsDesignateTheNode) {
  for (const char* path : {"", "/", "["}) {
    EXPECT_EQ(root->dig(path), root.get()) << path;
  }
}

TEST_F(JsonPathTest, FiltersOnArraysThemselves) {
  std::unique_ptr<JsonNode> array(JsonUtil::parse(R"([1,"x",{"k":"v"},null])"));
  ASSERT_NE(array, nullptr);
  std::vector<const JsonNode*> out;
  EXPECT_EQ(array->digAll("[x=*]", out), 4);
  EXPECT_EQ(array->dig("[0]")->toString(), "1");
  EXPECT_EQ(array->dig("[k=v]")->toString(), R"({"k":"v"})");
  // An empty wanted value matches an element that has no x, so the first element, the number 1, is
  // found.
  EXPECT_EQ(array->dig("[x=]")->toString(), "1");
  EXPECT_EQ(array->dig("k"), nullptr);

  std::unique_ptr<JsonNode> empty(JsonUtil::parse("[]"));
  EXPECT_EQ(empty->dig("[0]"), nullptr);
  EXPECT_EQ(root->dig("[0]"), nullptr);  // a filter on an object
}

TEST_F(JsonPathTest, TypedForms) {
  EXPECT_EQ(root->digValue("a/b[0]/c"), "1");
  EXPECT_EQ(root->digValue("links[0]/bypass"), "true");
  EXPECT_EQ(root->digValue("a"), "");
  EXPECT_EQ(root->digValue("nothing"), "");
  EXPECT_EQ(root->digObject("a")->size(), 1u);
  // A failed lookup gives the address of one shared empty hash instead of null, so callers can
  // chain calls on it but must not delete it.
  EXPECT_EQ(root->digObject("nothing"), &JsonHash::EMPTY_HASH);
  EXPECT_EQ(root->digObject("s"), &JsonHash::EMPTY_HASH);
  EXPECT_EQ(JsonHash::EMPTY_HASH.size(), 0u);
  EXPECT_EQ(root->digStringValue("s"), "text");
  // Comparing addresses shows that a non-string node yields the shared empty string, not a
  // converted "7.5".
  EXPECT_EQ(&root->digStringValue("f"), &JsonUtil::EMPTY_STRING);
  EXPECT_TRUE(root->digBoolValue("links[0]/bypass"));
  EXPECT_FALSE(root->digBoolValue("links[1]/bypass"));
  EXPECT_EQ(root->digLongValue("a/b[1]/c"), 2);
  EXPECT_EQ(root->digLongValue("s"), -1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(root->digLongValue("f"), 0);
  // A fraction is not rounded: 7.5 gives 0 and a line on stderr, whereas a node that is no number,
  // as above, gives -1.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Could not convert 7.5 to long value\n");
}

TEST_F(JsonPathTest, QueryByNamePredicate) {
  JsonHash hash;
  hash.add("xa", 1)->add("b", 2)->add("xb", 3);
  auto pred = [](const std::string& name) { return name.rfind("x", 0) == 0; };
  // as_const picks the const overload; the plain call below picks the other. Both maps point to
  // the hash's own nodes, so they must not outlive it.
  auto found = std::as_const(hash).query(pred);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found.begin()->first, "xa");
  EXPECT_EQ(found["xb"], hash.get("xb"));
  auto mutableFound = hash.query(pred);
  EXPECT_EQ(mutableFound["xa"], hash.get("xa"));
  EXPECT_TRUE(JsonArray().query(pred).empty());
}

}  // namespace
