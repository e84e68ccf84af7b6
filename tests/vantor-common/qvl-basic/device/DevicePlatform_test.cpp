/*
 * Checks what DeviceUtils concludes about the host: distribution name and codename, gateway role
 * and container orchestrator, marker files, cloud attributes, versions and usable processors.
 * Where a method accepts a path or follows the configuration folder, the test writes a file in its
 * own folder; where the path is fixed, it needs root and works inside private mounts. The
 * distribution name is kept once found and feeds the gateway and orchestrator answers, so tests
 * that change it reset the cached facts first.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "support/PrivateMounts.h"
#include "support/Root.h"
#include "vantor-common/qvl-basic/device/DeviceFixture.h"
#include "vantor-common/qvl-basic/device/DeviceTestSupport.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"

namespace {

using device_test::DeviceFolderTest;
using device_test::DeviceProbe;
using device_test::findLine;

using OsReleaseTest = DeviceFolderTest;

// The first complete NAME line wins, blanks around it are ignored, and the comparison disregards
// case. PRETTY_NAME does not count, and neither does a last line without its newline.
TEST_F(OsReleaseTest, NameLineRules) {
  struct Case {
    const char* content;
    const char* name;
    bool expected;
  };
  const Case cases[] = {
      {"ID=ubuntu\nNAME=\"Ubuntu\"\nVERSION_ID=\"22.04\"\n", "Ubuntu", true},
      {"ID=ubuntu\nNAME=\"Ubuntu\"\nVERSION_ID=\"22.04\"\n", "Debian GNU/Linux", false},
      {"NAME=ubuntu\n", "Ubuntu", true},
      {"  NAME='OpenWrt'  \n", "OpenWrt", true},
      {"NAME=\"Debian GNU/Linux\"\nNAME=Ubuntu\n", "Debian GNU/Linux", true},
      {"PRETTY_NAME=\"Ubuntu\"\n", "Ubuntu", false},
      {"ID=x\nNAME=\"Ubuntu\"", "Ubuntu", false},  // last line without newline
      {"NAME=\"a\n", "\"a", true},                 // two characters keep their quote
      {"NAME=\"abc\n", "ab", true},                // first and last character go
      {"", "Ubuntu", false},
  };
  for (const Case& c : cases) {
    // The name found by one row would otherwise answer for all later rows.
    DeviceUtils::resetCachedVars();
    const std::string file = write("os-release", c.content);
    EXPECT_EQ(DeviceUtils::isLinuxPlatform(c.name, file.c_str()), c.expected) << c.content;
  }
}

// A file without a name leaves nothing behind, so the next call reads again. Once a name is found
// the file is no longer needed, which the path that does not exist shows.
TEST_F(OsReleaseTest, NameIsKeptOnceFoundAndReadAgainUntilThen) {
  const std::string file = write("os-release", "ID=debian\n");
  EXPECT_FALSE(DeviceUtils::isLinuxPlatform("Ubuntu", file.c_str()));
  write("os-release", "NAME=Ubuntu\n");
  EXPECT_TRUE(DeviceUtils::isLinuxPlatform("Ubuntu", file.c_str()));
  write("os-release", "NAME=\"Debian GNU/Linux\"\n");
  EXPECT_TRUE(DeviceUtils::isLinuxPlatform("Ubuntu", "/no/such/file"));
  DeviceUtils::resetCachedVars();
  EXPECT_TRUE(DeviceUtils::isLinuxPlatform("debian gnu/linux", file.c_str()));
}

// The message names /etc/os-release whatever path was passed, and it is not held back on
// repetition.
TEST_F(OsReleaseTest, MissingFileIsReportedAtEveryCall) {
  GlobalCapture capture;
  EXPECT_FALSE(DeviceUtils::isLinuxPlatform("Ubuntu", path("none").c_str()));
  EXPECT_FALSE(DeviceUtils::isLinuxPlatform("Ubuntu", path("none").c_str()));
  int count = 0;
  for (const auto& l : capture.lines) {
    if (l.content.rfind("cannot read /etc/os-release, assuming non-linux machine", 0) == 0) ++count;
  }
  EXPECT_EQ(count, 2);
}

// The output is written only on success, hence the "old" that must survive the failing rows.
// Unlike the name, the codename is not kept: the rows follow each other without a reset.
TEST_F(OsReleaseTest, Codename) {
  struct Case {
    const char* content;
    bool found;
    const char* expected;
  };
  const Case cases[] = {
      {"NAME=Debian\nVERSION_CODENAME=bookworm\n", true, "bookworm"},
      {"VERSION_CODENAME=\"jammy\"\n", true, "jammy"},
      {"VERSION_CODENAME=jammy", false, "old"},
      {"NAME=Debian\n", false, "old"},
  };
  for (const Case& c : cases) {
    std::string out = "old";
    const std::string file = write("os-release", c.content);
    EXPECT_EQ(DeviceUtils::getLinuxCodename(out, file.c_str()), c.found) << c.content;
    EXPECT_EQ(out, c.expected) << c.content;
  }
  GlobalCapture capture;
  std::string out;
  EXPECT_FALSE(DeviceUtils::getLinuxCodename(out, path("none").c_str()));
  ASSERT_NE(findLine(capture.lines, "cannot read /etc/os-release"), nullptr);
}

// The name alone makes a gateway. The k3s file, even an empty one, then decides between k3s and
// docker; on a host that is no gateway it changes nothing, as the OpenWrt row shows.
TEST(DeviceHostTest, DistributionGatewayAndOrchestrator) {
  VELOMAR_REQUIRE_ROOT();
  struct Case {
    const char* osRelease;  // null: no file
    bool k3s;
    bool gateway;
    const char* orchestrator;
  };
  const Case cases[] = {
      {"NAME=\"Ubuntu\"\n", true, true, "k3s"},
      {"NAME=\"Debian GNU/Linux\"\n", false, true, "docker"},
      {"NAME=\"ZQK-Linux (ZQK Embedded Linux Distro)\"\n", false, true, "docker"},
      {"NAME=\"Red Hat Enterprise Linux\"\n", true, true, "k3s"},
      {"NAME=\"OpenWrt\"\n", true, false, "none"},
      {nullptr, true, false, "none"},
  };
  for (const Case& c : cases) {
    velomar::test::runInPrivateMounts(
        [&] {
          DeviceUtils::resetCachedVars();
          if (c.osRelease != nullptr) std::ofstream("/etc/os-release") << c.osRelease;
          if (c.k3s) std::ofstream("/usr/local/bin/k3s") << "";
          EXPECT_EQ(DeviceUtils::isGatewayService(), c.gateway) << c.osRelease;
          EXPECT_EQ(DeviceUtils::getContainerOrchestrator(), c.orchestrator) << c.osRelease;
          EXPECT_FALSE(DeviceUtils::havePelorinNetconfig());
        },
        {{"/etc", "/usr/local/bin"}});
  }
}

// The same questions are asked before and after the files exist, with no reset between them, so a
// negative answer must not be kept.
TEST(DeviceHostTest, MarkerFilesAndCloudAttributes) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::runInPrivateMounts(
      [] {
        DeviceUtils::resetCachedVars();
        EXPECT_FALSE(DeviceUtils::runningOnTarget());
        EXPECT_FALSE(DeviceUtils::isHipMapEnabled());
        std::string out = "old";
        EXPECT_FALSE(DeviceUtils::checkCloudAttributes(out));
        EXPECT_EQ(out, "old");

        std::ofstream("/etc/openwrt_release") << "DISTRIB_ID='OpenWrt'\n";
        ::mkdir("/etc/kavrid", 0755);
        std::ofstream("/etc/kavrid/enable_hipmap") << "";
        std::ofstream("/opt/qvl/cloud_attributes") << "{\"cloud\":\"aws\"}\n";
        EXPECT_TRUE(DeviceUtils::runningOnTarget());
        EXPECT_TRUE(DeviceUtils::isHipMapEnabled());
        EXPECT_TRUE(DeviceUtils::checkCloudAttributes(out));
        // The line break at the end of the file is not part of the result.
        EXPECT_EQ(out, "{\"cloud\":\"aws\"}");
      },
      {{"/etc"}});
}

// For the model WKM-820v the attributes come from the configuration folder. For WKM-750 the same
// file is passed over and the output stays untouched.
TEST_F(OsReleaseTest, CloudAttributesFollowTheModel) {
  write("cloud_attributes", "region=x\n");
  std::string out;
  DeviceProbe::setModel("WKM-820v");
  EXPECT_TRUE(DeviceUtils::checkCloudAttributes(out));
  EXPECT_EQ(out, "region=x");
  out = "old";
  DeviceProbe::setModel("WKM-750");
  EXPECT_FALSE(DeviceUtils::checkCloudAttributes(out));
  EXPECT_EQ(out, "old");
}

TEST(DeviceVersionTest, MinimumVersion) {
  struct Case {
    const char* version;
    const char* minimum;
    bool expected;
  };
  const Case cases[] = {
      {"4.0.2", "4.0.1", true},  {"4.1.0", "4.0.9", true},
      {"4.0.1", "4.0.1", true},  {"3.9.9", "4.0.0", false},
      {"4.0", "4.0.0", false},   {"4.0.0", "4.0", false},
      {"", "4.0.0", false},      {"5.0.0.1", "4.0.0", false},
      {"4.0.10", "4.0.9", true}, {"99999999999.0.0", "4.0.0", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DeviceUtils::isMinimumVersion(c.version, c.minimum), c.expected)
        << c.version << " " << c.minimum;
  }
}

// Looser than the minimum check: missing parts count as zero, so "2" equals "2.0.0", and each part
// is read up to its first non-digit, so "2a" is 2 and "x" is 0.
TEST(DeviceVersionTest, VersionOrder) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  const Case cases[] = {
      {"1.10", "1.9", 1},   {"1.9", "1.10", -1}, {"2", "2.0.0", 0}, {"1.2a", "1.2", 0},
      {"1.2", "1.2.1", -1}, {"", "0", 0},        {"x.1", "0.1", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DeviceUtils::versionCompare(c.a, c.b), c.expected) << c.a << " " << c.b;
  }
  EXPECT_EQ(DeviceUtils::toIntVector({"12", "3b", "b", "-4"}), (std::vector<int>{12, 3, 0, -4}));
}

using DeviceVersionFileTest = DeviceFolderTest;

// Without a version file even the minimum 0.0.0 is not met. That empty answer is not kept, so the
// file written next is seen at once.
TEST_F(DeviceVersionFileTest, InstalledVersion) {
  EXPECT_EQ(DeviceUtils::getVersion(), "");
  EXPECT_FALSE(DeviceUtils::hasRequiredVersion("0.0.0"));
  write("version", "4.0.2\n");
  EXPECT_EQ(DeviceUtils::getVersion(), "4.0.2");
  EXPECT_TRUE(DeviceUtils::hasRequiredVersion("4.0.1"));
  EXPECT_FALSE(DeviceUtils::hasRequiredVersion("4.1.0"));
}

// The count is that of the processors this process may run on, not of those installed. Narrowing
// the mask would last beyond the test, so it is done in a child.
TEST(DeviceHostTest, ProcessorsFollowTheAffinityMask) {
  device_test::inChild([] {
    cpu_set_t one;
    CPU_ZERO(&one);
    cpu_set_t all;
    ASSERT_EQ(::sched_getaffinity(0, sizeof(all), &all), 0);
    EXPECT_EQ(DeviceUtils::getNumberOfProcessors(), CPU_COUNT(&all));
    // Takes the first processor of the present mask rather than number 0, which may not be allowed
    // here and would make sched_setaffinity fail.
    for (int i = 0; i < CPU_SETSIZE; ++i) {
      if (CPU_ISSET(i, &all)) {
        CPU_SET(i, &one);
        break;
      }
    }
    ASSERT_EQ(::sched_setaffinity(0, sizeof(one), &one), 0);
    EXPECT_EQ(DeviceUtils::getNumberOfProcessors(), 1);
    EXPECT_FALSE(DeviceUtils::getHostName().empty());
  });
}

}  // namespace
