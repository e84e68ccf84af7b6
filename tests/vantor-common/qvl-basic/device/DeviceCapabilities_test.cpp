/*
 * Tests the capability set and the hotfix list that DeviceUtils builds from text files or, for
 * some product types, from a built-in list. The set is loaded on first use and then changed only
 * in memory, so tests write their files and choose the product type before the first query. Hotfix
 * names are read afresh at every call.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "vantor-common/qvl-basic/device/DeviceFixture.h"
#include "vantor-common/qvl-basic/device/DeviceTestSupport.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"

namespace {

using device_test::DeviceFolderTest;
using device_test::DeviceProbe;
using device_test::findLine;

// Copies the cached set in its own order, so comparisons also check sorting and the absence of
// duplicates.
std::vector<std::string> names() {
  const auto& set = DeviceProbe::capabilitySet();
  return {set.begin(), set.end()};
}

using CapabilitiesTest = DeviceFolderTest;

TEST_F(CapabilitiesTest, AppTypesUseTheBuiltInList) {
  // This entry must have no effect: with the fixture's product type the file is not consulted.
  write("capabilities", "from-file\n");
  std::unique_ptr<JsonArray> list(DeviceUtils::getCapabilities());
  ASSERT_EQ(list->size(), 42u);
  // Searching backwards from position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(list->toString().rfind("[\"agent_tunnel\",\"backhaul_bypass\",", 0), 0u) << list->toString();
  EXPECT_NE(list->toString().find(",\"support_bundle\",\"zerocert\"]"), std::string::npos);
  const std::vector<std::string> all = names();
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  EXPECT_TRUE(DeviceUtils::haveCapability("dns_per_vl"));
  EXPECT_TRUE(DeviceUtils::haveCapability("hipopt.port"));
  EXPECT_FALSE(DeviceUtils::haveCapability("from-file"));
  // Names match as a whole: dns_per_vl is in the list, but dns alone is not.
  EXPECT_FALSE(DeviceUtils::haveCapability("dns"));
}

TEST_F(CapabilitiesTest, OtherTypesReadBothFiles) {
  DeviceProbe::setProductType("vantor");
  write("capabilities-common", "a\nb\n");
  // The name b stands in both files and must appear once; blank lines are dropped and the spaces
  // around c trimmed.
  write("capabilities", "b\n\n c \n\t\n");
  EXPECT_TRUE(DeviceUtils::haveCapability("c"));
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(CapabilitiesTest, NoFilesWarnAtEveryCall) {
  DeviceProbe::setProductType("vantor");
  // An empty common file counts like a missing one. The set stays empty, so both queries try to
  // load again and both warn.
  write("capabilities-common", "");
  GlobalCapture capture;
  EXPECT_FALSE(DeviceUtils::haveCapability("a"));
  EXPECT_FALSE(DeviceUtils::haveCapabilityPartial("a"));
  int count = 0;
  for (const auto& l : capture.lines) {
    if (l.content.rfind("no Velomar capabilities file found", 0) == 0) {
      ++count;
      EXPECT_NE(l.content.find(path("capabilities")), std::string::npos);
    }
  }
  EXPECT_EQ(count, 2);
}

// An entry with no value, with or without the equals sign, becomes true; a whole number becomes a
// number, even beyond 32 bits; anything else stays text, so 12x is not cut down to 12.
TEST_F(CapabilitiesTest, HashTypesEachValue) {
  DeviceProbe::setProductType("vantor");
  write("capabilities", "cell-count=2\nflag=\nmode=ap\nwifi\nbig=-9000000000\nmixed=12x\n");
  std::unique_ptr<JsonHash> hash(DeviceUtils::getCapabilitiesHash());
  EXPECT_EQ(
      hash->toString(),
      "{\"big\":-9000000000,\"cell-count\":2,\"flag\":true,\"mixed\":\"12x\",\"mode\":\"ap\",\"wifi\":true}");
}

TEST_F(CapabilitiesTest, AddAndRemove) {
  DeviceProbe::setProductType("vantor");
  write("capabilities", "cell-modem\nhas-cell\ncellular\n");
  // Partial means from the start of the name: cell covers cell-modem and cellular but not
  // has-cell, which therefore survives the removal.
  EXPECT_TRUE(DeviceUtils::haveCapabilityPartial("cell"));
  EXPECT_FALSE(DeviceUtils::haveCapabilityPartial("wifi"));
  EXPECT_TRUE(DeviceUtils::removeCapabilityPartial("cell"));
  EXPECT_EQ(names(), (std::vector<std::string>{"has-cell"}));
  EXPECT_FALSE(DeviceUtils::removeCapabilityPartial("cell"));

  EXPECT_TRUE(DeviceUtils::addCapability("wifi", true));
  // The result tells whether the set changed: the name is already there, so this is false.
  EXPECT_FALSE(DeviceUtils::addCapability("wifi", false));
  EXPECT_FALSE(DeviceUtils::removeCapability("absent"));
  EXPECT_EQ(names(), (std::vector<std::string>{"has-cell", "wifi"}));
  EXPECT_EQ(velomar::test::readFile(path("capabilities")), "cell-modem\nhas-cell\ncellular\n")
      << "never written";

  // Removing the last names empties the set, which then looks the same as one not yet loaded. The
  // next query reads the files and brings cell-modem back.
  EXPECT_TRUE(DeviceUtils::removeCapability("wifi"));
  EXPECT_TRUE(DeviceUtils::removeCapability("has-cell"));
  EXPECT_TRUE(DeviceUtils::haveCapability("cell-modem")) << "an empty set loads again";
}

using HotfixTest = DeviceFolderTest;

// A missing file gives an empty array, not a null pointer. Names are trimmed, and the repeated
// hf-2 appears once.
TEST_F(HotfixTest, SortedUniqueNames) {
  std::unique_ptr<JsonArray> none(DeviceUtils::getHotfixList());
  EXPECT_EQ(none->toString(), "[]");
  write("qvl_hotfix_list", "hf-2\n hf-1\n\nhf-2\n");
  std::unique_ptr<JsonArray> list(DeviceUtils::getHotfixList());
  EXPECT_EQ(list->toString(), "[\"hf-1\",\"hf-2\"]");
  write("qvl_hotfix_list", "hf-3\n");
  EXPECT_EQ(DeviceUtils::loadHotfixList(), (std::set<std::string>{"hf-3"})) << "read at every call";
}

}  // namespace
