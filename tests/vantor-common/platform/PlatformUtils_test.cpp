/*
 * Checks the lookups that PlatformUtils builds on platform codes: product name to code, code to
 * model name, family tests on a code, and the paths that depend on a code or a network namespace.
 * Nearly all the work is done by tables of inputs and expected answers run through one loop, with
 * misses and near misses beside the hits. The product type and the state directory are held by
 * DeviceUtils outside the tests, so a test that changes them has to set them before the lookup and
 * reset the cache around it.
 */
#include "vantor-common/platform/PlatformUtils.h"

#include <gtest/gtest.h>

#include <set>

#include "support/CaseName.h"
#include "support/ScopedEnv.h"
#include "vantor-common/platform/FakeRoot.h"

namespace {

using platform_test::ProductProbe;

TEST(PlatformTables, PlatformsMapHoldsEveryNameOnce) {
  // Loaded by hand because the test reads the static map itself and does not go through a lookup.
  PlatformUtils::loadPlatformsMap();
  EXPECT_EQ(PlatformUtils::platforms.size(), 48u);
  // The set folds names that share a code: 48 names give 40 codes, since for example "QEMU" and
  // "Standard PC (i440FX + PIIX, 1996)" both stand for 820v-105.
  std::set<std::string> codes;
  for (const auto& [name, code] : PlatformUtils::platforms) codes.insert(code);
  EXPECT_EQ(codes.size(), 40u);
  // Loading again leaves the table as it was.
  auto before = PlatformUtils::platforms;
  // Constructing an object is the second load, so the comparison below would catch a constructor
  // that adds to the shared map or alters it.
  PlatformUtils p;
  EXPECT_EQ(PlatformUtils::platforms, before);
}

TEST(PlatformTables, ProductToPlatform) {
  // Several names may lead to one code, and "920-r-201" leads to itself. A miss gives an empty
  // string, and so does the empty name.
  const std::pair<const char*, const char*> cases[] = {
      {"VMware Virtual Platform", "820v-101"},
      {"Standard PC (i440FX + PIIX, 1996)", "820v-105"},
      {"QEMU", "820v-105"},
      {"HVM domU", "820v-103"},
      {"Xen", "820v-103"},
      {"PVOPS domU", "820v-104"},
      {"azure", "820v-107"},
      {"OpenStack Nova", "820v-110"},
      {"Docker", "820v-112"},
      {"Service", "820s-401"},
      {"To be filled by O.E.M.", "920-202"},
      {"920-r-201", "920-r-201"},
      {"OLD:CM-iTC", "831-102"},
      {"Globalscale Marvell ESPRESSOBin Ultra Board Cell+WiFi", "670u-105"},
      {"tervan480", "720-401"},
      {"PowerEdge R240", "941-302"},
      {"FWA-3033", "952-301"},
      // Exact names only.
      {"vmware virtual platform", ""},
      {"VMware Virtual Platform ", ""},
      {"", ""},
  };
  for (const auto& [name, code] : cases) EXPECT_EQ(PlatformUtils::productToPlatform(name), code) << name;
}

TEST(PlatformTables, KnownManufacturer) {
  int listed = 0;
  // The list ends with an empty string and not with a null pointer, so the loop looks at the first
  // character of each entry. An entry added without keeping that terminator last would cut the
  // walk short or let it run on.
  for (const char* const* m = PlatformUtils::manufacturers; **m != '\0'; ++m) {
    EXPECT_TRUE(PlatformUtils::knownManufacturer(*m)) << *m;
    ++listed;
  }
  EXPECT_EQ(listed, 22);
  EXPECT_STREQ(PlatformUtils::manufacturers[22], "");
  // The terminator must not count as a manufacturer, hence the empty name. The others differ from
  // a plausible entry by case, a trailing blank or an added word.
  for (const char* name : {"", "vmware, inc.", "Amazon EC2 ", "Lenovo", "QEMU KVM x"})
    EXPECT_FALSE(PlatformUtils::knownManufacturer(name)) << name;
}

TEST(PlatformTables, ProductModelNames) {
  struct Case {
    const char* productType;
    const char* platform;
    const char* prefix;
    const char* model;
  };
  // With a prefix of its own the model is that prefix plus the code up to the dash: "WKM" and
  // "632e-101" give "WKM-632e". Without a dash the whole code is used, and with nothing before the
  // dash the result is empty, not "WKM-".
  const Case cases[] = {
      {"vantor", "632e-101", "DEFAULT_PREFIX", "Velomar-MX4810e"},
      {"vantor", "720-401", "DEFAULT_PREFIX", "Velomar-QXG-200"},
      {"vantor", "730-401", "DEFAULT_PREFIX", "Velomar-XJQ"},
      {"vantor", "631-102", "DEFAULT_PREFIX", "Velomar-620rc"},
      {"vantor", "952-301", "DEFAULT_PREFIX", "Velomar-MX4850"},
      {"vantor", "921v-101", "DEFAULT_PREFIX", "Velomar-2v"},
      {"vantor", "820v-101", "WKM", "WKM-820v"},
      {"vantor", "921-205", "WKM", "WKM-2p"},
      // Display names belong to the default prefix only.
      {"vantor", "632e-101", "WKM", "WKM-632e"},
      {"vantor", "x", "WKM", "WKM-x"},
      {"vantor", "", "WKM", ""},
      {"vantor", "-101", "WKM", ""},
      {"yrd", "941-201", "DEFAULT_PREFIX", "Dirigon-940"},
      {"yrd", "952-301", "DEFAULT_PREFIX", "Dirigon-940"},
      {"yrd", "921-205", "DEFAULT_PREFIX", "Dirigon"},
      {"yrd", "820v-101", "WKM", "WKM-820v"},
  };
  for (const Case& c : cases) {
    // The product type has to be in place before the call because it picks the names for the
    // default prefix: 952-301 is Velomar-MX4850 for "vantor" but Dirigon-940 for "yrd".
    ProductProbe::set(c.productType, "x");
    EXPECT_EQ(PlatformUtils::platformToProductModel(c.platform, c.prefix), c.model)
        << c.productType << " " << c.platform << " " << c.prefix;
  }
  // Drops the product type of the last row so that later tests do not inherit it.
  DeviceUtils::resetCachedVars();
}

// Runs each code through all the family tests, so a test that matches too much shows up in the row
// of another family. Close neighbours matter here: 621e-201 counts as 620 while 620e-201 does not,
// "x" is unknown while the empty code is not, and "75" is too short to be a 750.
TEST(PlatformTests, CodeTests) {
  struct Case {
    const char* code;
    bool virt, unknown, espresso, espressoUltra, espressoOrUltra, p620, p650, qxg, xjq, p750, p630, p632,
        azure;
  };
  // clang-format off
  const Case cases[] = {
      //                 virt   unkn   espr   ultra  e+u    620    650    qxg    xjq    750    630    632    azure
      {"820v-101",       true,  false, false, false, false, false, false, false, false, false, false, false, false},
      {"820v-107",       true,  false, false, false, false, false, false, false, false, false, false, false, true},
      {"921v-107",       true,  false, false, false, false, false, false, false, false, false, false, false, true},
      {"820s-401",       false, false, false, false, false, false, false, false, false, false, false, false, false},
      {"x",              false, true,  false, false, false, false, false, false, false, false, false, false, false},
      {"",               false, false, false, false, false, false, false, false, false, false, false, false, false},
      {"64w-103",        false, false, true,  false, true,  false, false, false, false, false, false, false, false},
      {"670-102",        false, false, false, true,  true,  false, false, false, false, false, false, false, false},
      {"620e-201",       false, false, false, false, false, false, false, false, false, false, false, false, false},
      {"621e-201",       false, false, false, false, false, true,  false, false, false, false, false, false, false},
      {"650-202",        false, false, false, false, false, false, true,  false, false, false, false, false, false},
      {"720-401",        false, false, false, false, false, false, false, true,  false, false, false, false, false},
      {"730-401",        false, false, false, false, false, false, false, false, true,  false, false, false, false},
      {"750gd-202",      false, false, false, false, false, false, false, false, false, true,  false, false, false},
      {"630g-101",       false, false, false, false, false, false, false, false, false, false, true,  false, false},
      {"632u-101",       false, false, false, false, false, false, false, false, false, false, false, true,  false},
      {"75",             false, false, false, false, false, false, false, false, false, false, false, false, false},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(PlatformUtils::isPlatformVirtual(c.code), c.virt);
    EXPECT_EQ(PlatformUtils::isPlatformUnknown(c.code), c.unknown);
    // The flag widens the test to the Ultra: 670-102 is false here and true in the call with true
    // below.
    EXPECT_EQ(PlatformUtils::isPlatformEspressobin(c.code, false), c.espresso);
    EXPECT_EQ(PlatformUtils::isPlatformEspressobinUltra(c.code), c.espressoUltra);
    EXPECT_EQ(PlatformUtils::isPlatformEspressobin(c.code, true), c.espressoOrUltra);
    EXPECT_EQ(PlatformUtils::isPlatform620(c.code), c.p620);
    EXPECT_EQ(PlatformUtils::isPlatform650(c.code), c.p650);
    EXPECT_EQ(PlatformUtils::isPlatformExpandableUSBPCIe(c.code), c.p650);
    EXPECT_EQ(PlatformUtils::isPlatformQXG200(c.code), c.qxg);
    EXPECT_EQ(PlatformUtils::isPlatformXJQ(c.code), c.xjq);
    EXPECT_EQ(PlatformUtils::isPlatform750(c.code), c.p750);
    EXPECT_EQ(PlatformUtils::isPlatform630(c.code), c.p630);
    EXPECT_EQ(PlatformUtils::isPlatform632(c.code), c.p632);
    EXPECT_EQ(PlatformUtils::isPlatformCloudAzure(c.code), c.azure);
  }
}

TEST(PlatformTests, SysClassNet) {
  velomar::test::ScopedEnv state("QVL_STATE_DIR", "/var/lib/velomar-test/");
  // The variable must be set before this call, which makes DeviceUtils work out its paths anew
  // from it. The trailing slash in the value must not show up doubled in the result.
  DeviceUtils::resetPaths();
  EXPECT_EQ(PlatformUtils::sysClassNet("eth0", ""), "/sys/class/net/eth0");
  // An empty namespace and "default" both mean the machine's own /sys; other names get a tree
  // below the state directory.
  EXPECT_EQ(PlatformUtils::sysClassNet("eth0", "default"), "/sys/class/net/eth0");
  EXPECT_EQ(PlatformUtils::sysClassNet("veth1", "blue"), "/var/lib/velomar-test/ns/blue/sys/class/net/veth1");
  DeviceUtils::resetPaths();
}

TEST(PlatformTests, StoragePaths) {
  const std::pair<const char*, const char*> cases[] = {{"820s-401", "/persist"},
                                                       {"720-401", "/zqksecure/qvl"},
                                                       {"730-401", "/var/data/qvl"},
                                                       {"820v-101", ""},
                                                       {"", ""}};
  for (const auto& [code, folder] : cases) {
    // Starts with a wrong value to show that the path is overwritten even when the call returns
    // false, as for 820v-101, where it ends up empty.
    std::string path = "stale";
    EXPECT_EQ(PlatformUtils::getPersistentStoragePath(code, path), *folder != '\0') << code;
    EXPECT_EQ(path, folder);
  }
}

}  // namespace
