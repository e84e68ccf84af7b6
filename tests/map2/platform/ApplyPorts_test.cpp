// The choice of way to apply the ports file: the platform updater, or the
// OpenWrt layout of the product type through the stand-in uci.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/PrivateMounts.h"
#include "support/Root.h"
#include "vantor-common/platform/FakeRoot.h"
#include "vantor-common/platform/FakeUci.h"
#include "vantor-common/platform/PlatformUtils.h"

namespace {

using platform_test::FakeRoot;
using platform_test::ProductProbe;

TEST(ApplyPorts, ChoosesByFlagAndProductType) {
  VELOMAR_REQUIRE_ROOT();
  struct Case {
    const char* product;
    bool useUci;
    bool result;
    const char* import;  // the import command run, or "" for none
  };
  const Case cases[] = {
      {"vantor", false, true, ""},
      {"vantor", true, true, " import network\n"},
      {"yrd", true, true, " import\n"},
      {"other", true, false, ""},
  };
  const std::string program = platform_test::fakeUciProgram();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.product) + (c.useUci ? " with uci" : ""));
    velomar::test::runInPrivateMounts([&] {
      FakeRoot root("OpenWrt");
      ProductProbe::set(c.product, "820v-101");
      platform_test::installFakeUci(program);
      FakeRoot::write("/opt/qvl/etc/ports", "port1=eth0,shared,zone:wan\n");
      EXPECT_EQ(PlatformUtils::applyPorts(false, c.useUci), c.result);
      const std::string calls = FakeRoot::read("/etc/config/.calls");
      if (*c.import == '\0')
        EXPECT_EQ(calls, "");
      else
        EXPECT_NE(calls.find(c.import), std::string::npos) << calls;
      EXPECT_EQ(std::filesystem::exists("/opt/qvl/etc/underlay"),
                std::string(c.product) == "vantor" && c.useUci);
    });
  }
}

}  // namespace
