/*
 * Checks where a JSON configuration is found, how it is saved back and how Linux interface names
 * lead to its elements. The folder tests need root and private mounts, because load() and save("")
 * work on absolute paths: the file comes from the first of two folders that has it, and goes back
 * there. The remaining tests parse text in memory and need neither. Nodes are compared by their
 * JSON text, and a successful load replaces what an earlier one left.
 */
#include "vantor-common/platform/PelorinConfig.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/PrivateMounts.h"
#include "support/Root.h"
#include "support/TempDir.h"
#include "vantor-common/platform/FakeRoot.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"

namespace {

namespace fs = std::filesystem;
using platform_test::FakeRoot;
using velomar::test::runInPrivateMounts;

const std::string kFirst = "/zqk/pelorin/netconfig.d";
const std::string kSecond = "/opt/pelorin/qxg-data/netconfig.d";

TEST(PelorinConfig, SearchFoldersInOrder) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    FakeRoot root("Ubuntu");
    PelorinConfig config;
    EXPECT_EQ(config.locatePelorinConfigPath(), "");
    EXPECT_FALSE(config.load());
    EXPECT_FALSE(config.isValid());

    // A folder without the file, or with a folder of its name, counts as absent.
    fs::create_directories(kFirst + "/default");
    FakeRoot::write(kSecond + "/default", "{\"from\": \"second\"}");
    EXPECT_EQ(config.locatePelorinConfigPath(), kSecond + "/default");
    ASSERT_TRUE(config.load());
    EXPECT_TRUE(config.isValid());

    // The empty folder made above has to go before a file can take its name.
    fs::remove(kFirst + "/default");
    FakeRoot::write(kFirst + "/default", "{\"from\": \"first\"}");
    ASSERT_TRUE(config.load());
    JsonHash from;
    from.add("from", "again");
    config.add("from", from.get("from"));
    ASSERT_TRUE(config.save(""));
    // An empty path saves to the file the search finds, now the one in the first folder; the
    // second keeps its text. The output has no blanks and ends in a newline.
    EXPECT_EQ(FakeRoot::read(kFirst + "/default"), "{\"from\":\"again\"}\n");
    EXPECT_EQ(FakeRoot::read(kSecond + "/default"), "{\"from\": \"second\"}");

    // Text that is not JSON: refused and not loaded.
    FakeRoot::write(kFirst + "/default", "{\"from\": ");
    EXPECT_FALSE(config.load());
  });
}

TEST(PelorinConfig, SavingNeedsATargetAndContent) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    FakeRoot root("Ubuntu");
    PelorinConfig config;
    EXPECT_FALSE(config.save("/tmp/out.json"));  // empty
    EXPECT_FALSE(fs::exists("/tmp/out.json"));
    ASSERT_TRUE(config.load("{\"a\": 1}"));
    EXPECT_FALSE(config.save(""));  // nowhere to go
    EXPECT_FALSE(fs::exists(kFirst) || fs::exists(kSecond));
    ASSERT_TRUE(config.save("/tmp/out.json"));
    EXPECT_EQ(FakeRoot::read("/tmp/out.json"), "{\"a\":1}\n");
  });
}

TEST(PelorinConfig, ParsedTextAndValidity) {
  PelorinConfig config;
  EXPECT_TRUE(config.load("{}"));
  EXPECT_TRUE(config.isValid());
  EXPECT_FALSE(config.load("[1, 2]"));
  EXPECT_FALSE(config.load("not json"));
  config.add("x", nullptr);
  EXPECT_FALSE(config.load("{"));
}

TEST(PelorinConfig, InterfaceByLinuxName) {
  PelorinConfig config;
  ASSERT_TRUE(
      config.load("{\"interfaces\": {\"eth\": [\"e0\", \"e1\", \"e2\"], \"wifi\": [\"w0\"], \"cell\": "
                  "[\"c0\"]}, \"other\": 1}"));
  // The digit after eth is the index into the eth list. For VLANs of eth0 the numbers 2, 3 and 4
  // give elements 0, 1 and 2, while eth0.1 gives element 1. An empty element means that null is
  // expected: "eth/" lies just below '0', and eth3 is past the end of three elements.
  const std::pair<const char*, const char*> cases[] = {
      {"eth0", "e0"},   {"eth1", "e1"},  {"eth2", "e2"}, {"eth0.2", "e0"}, {"eth0.3", "e1"}, {"eth0.4", "e2"},
      {"eth0.1", "e1"}, {"wlan0", "w0"}, {"ppp0", "c0"}, {"wlan1", ""},    {"lo", ""},       {"br0", ""},
      {"ethA", ""},     {"eth/", ""},    {"", ""},       {"eth3", ""},
  };
  for (const auto& [name, element] : cases) {
    SCOPED_TRACE(name);
    JsonNode* found = config.getInterfaceJson(name);
    if (*element == '\0') {
      EXPECT_EQ(found, nullptr);
    } else {
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found->toString(), std::string("\"") + element + "\"");
    }
  }
  // "A" is 17 past "0": element 17.
  std::string many = "{\"interfaces\": {\"eth\": [";
  // Builds 18 elements, "e0" to "e17", so index 17 is the last valid one. With the three elements
  // above, the same name was out of range.
  for (int i = 0; i < 18; ++i) many += (i ? ",\"e" : "\"e") + std::to_string(i) + "\"";
  ASSERT_TRUE(config.load(many + "]}}"));
  ASSERT_NE(config.getInterfaceJson("ethA"), nullptr);
  EXPECT_EQ(config.getInterfaceJson("ethA")->toString(), "\"e17\"");

  ASSERT_TRUE(config.load("{\"other\": {}}"));
  EXPECT_EQ(config.getInterfaceJson("eth0"), nullptr);
}

TEST(PelorinConfig, InterfaceArrays) {
  PelorinConfig config;
  std::unique_ptr<JsonNode> parent(JsonUtil::parse("{\"list\": [1], \"text\": \"x\"}"));
  ASSERT_NE(parent, nullptr);
  JsonArray* existing = config.getInterfaceArray(parent.get(), "list");
  ASSERT_NE(existing, nullptr);
  EXPECT_EQ(existing->size(), 1U);
  JsonArray* made = config.getInterfaceArray(parent.get(), "new");
  ASSERT_NE(made, nullptr);
  // The second call finds the array made by the first, which hangs in the parent and shows in its
  // text; the test therefore frees just the parent.
  EXPECT_EQ(config.getInterfaceArray(parent.get(), "new"), made);
  EXPECT_EQ(parent->toString(), "{\"list\":[1],\"new\":[],\"text\":\"x\"}");

  // Not an object: nothing added, null.
  std::unique_ptr<JsonNode> array(JsonUtil::parse("[1]"));
  ASSERT_NE(array, nullptr);
  EXPECT_EQ(config.getInterfaceArray(array.get(), "k"), nullptr);
  EXPECT_EQ(array->toString(), "[1]");
  EXPECT_EQ(config.getInterfaceArray(parent->get("text"), "k"), nullptr);
  EXPECT_EQ(config.getInterfaceArray(nullptr, "k"), nullptr);
}

}  // namespace
