/*
 * Exercises how DeviceUtils finds its config, state and run folders, what it reports as the
 * product, and its small file, number, hex and text helpers. The folder tests run as root and
 * plant a profile, environment variables or a product type inside a runInPrivateMounts body, then
 * ask for paths. A resolved folder is cached in static state, so the order of setenv, lookup and
 * reset decides what each expectation sees. The product test uses a forked child for the same
 * reason, while the helper tests run in the test process on literals and temporary files.
 */
#include "vantor-common/qvl-basic/device/DeviceUtils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "support/PrivateMounts.h"
#include "support/Root.h"
#include "support/TempDir.h"
#include "vantor-common/qvl-basic/device/DeviceTestSupport.h"

namespace {

using device_test::findLine;
using velomar::test::runInPrivateMounts;
using velomar::test::TempDir;

// Reaches the cached product fields.
struct ProductProbe : DeviceUtils {
  // Writes a static of the base class, so the planted type holds for later DeviceUtils calls in
  // the process until resetCachedVars() drops it.
  static void setProductType(const std::string& type) { product_type = type; }
  static void setArchitecture(const std::string& arch) { architecture = arch; }
};

// Removes inherited values, which would otherwise win over the profile that a test sets up.
void clearEnv() {
  for (const char* name : {"QVL_CONFIG_DIR", "QVL_STATE_DIR", "QVL_RUN_DIR"}) ::unsetenv(name);
}

// Creates profile dir and names it in .current, the state the folder lookup is tested against. The
// first mkdir goes unchecked because the parent may already exist. A failed ASSERT leaves only
// this helper, so the caller's body carries on.
void makeCurrentProfile(const std::string& dir) {
  ::mkdir("/opt/qvl/profiles", 0755);
  // Demands a new directory: a leftover profile of the same name fails here with EEXIST.
  ASSERT_EQ(::mkdir(("/opt/qvl//profiles/" + dir).c_str(), 0755), 0);
  FILE* f = std::fopen("/opt/qvl//profiles/.current", "w");
  ASSERT_NE(f, nullptr);
  std::fprintf(f, "%s\n", dir.c_str());
  std::fclose(f);
}

// The tests of this fixture write below /opt/qvl, so SetUp checks for root before each of them.
class DeviceFoldersTest : public ::testing::Test {
 protected:
  void SetUp() override { VELOMAR_REQUIRE_ROOT(); }
};

TEST_F(DeviceFoldersTest, EnvironmentVariableComesFirst) {
  struct Case {
    const char* value;
    const char* expected;
  };
  // A trailing slash is not doubled, a relative value stays relative, and a variable set to the
  // empty string still counts as set: it yields "/device_id", not the profile folder.
  const Case cases[] = {{"/data/cfg", "/data/cfg/device_id"},
                        {"/data/cfg/", "/data/cfg/device_id"},
                        {"", "/device_id"},
                        {"rel", "rel/device_id"}};
  for (const Case& c : cases) {
    runInPrivateMounts([&] {
      clearEnv();
      makeCurrentProfile("p");
      ::setenv("QVL_CONFIG_DIR", c.value, 1);
      EXPECT_EQ(DeviceUtils::getConfigPath("device_id"), c.expected) << c.value;
      // The state variable is unset, so this folder comes from the profile although the config
      // folder does not.
      EXPECT_EQ(DeviceUtils::getStatePath("x"), "/opt/qvl//profiles/p/x");
    });
  }
}

TEST_F(DeviceFoldersTest, EachFolderResolvesOnItsOwn) {
  runInPrivateMounts([] {
    clearEnv();
    makeCurrentProfile("p");
    ::setenv("QVL_STATE_DIR", "/state", 1);
    // Nothing has been resolved yet; initialize() below fixes all three folders with the
    // environment as it stands now.
    EXPECT_FALSE(DeviceUtils::staticallyInitialized());
    DeviceUtils::initialize();
    EXPECT_TRUE(DeviceUtils::staticallyInitialized());
    EXPECT_EQ(DeviceUtils::getConfigPath(""), "/opt/qvl//profiles/p/");
    EXPECT_EQ(DeviceUtils::getStatePath("hipvars.txt"), "/state/hipvars.txt");
    EXPECT_EQ(DeviceUtils::getRunPath("velomar.sock"), "/opt/qvl//profiles/p/velomar.sock");
    // A null name gives the bare folder, just as the empty name does above.
    EXPECT_EQ(DeviceUtils::getPath(DeviceUtils::RUN_PATH, nullptr), "/opt/qvl//profiles/p/");

    // Fixed until a reset; the variable names survive both resets.
    ::setenv("QVL_RUN_DIR", "/run1", 1);
    EXPECT_EQ(DeviceUtils::getRunPath("s"), "/opt/qvl//profiles/p/s");
    DeviceUtils::resetPaths();
    EXPECT_FALSE(DeviceUtils::staticallyInitialized());
    EXPECT_EQ(DeviceUtils::getRunPath("s"), "/run1/s");
    ::setenv("QVL_RUN_DIR", "/run2", 1);
    // This reset discards the resolved folders as well, so the next call reads /run2 instead of
    // the cached /run1.
    DeviceUtils::resetCachedVars();
    EXPECT_EQ(DeviceUtils::getRunPath("s"), "/run2/s");
  });
}

TEST_F(DeviceFoldersTest, WithoutProfileTheWorkingFolderIsUsed) {
  for (bool withConf : {false, true}) {
    runInPrivateMounts([&] {
      clearEnv();
      TempDir work;
      // An empty vantor.conf is enough, since its presence alone changes what is logged; the
      // resolved folder is the same either way.
      if (withConf) work.write("vantor.conf", "");
      ASSERT_EQ(::chdir(work.path().c_str()), 0);
      GlobalCapture capture;
      device_test::traceVncommon();
      const std::string dir = work.path() + "/";
      EXPECT_EQ(DeviceUtils::getConfigPath("a"), dir + "a");
      EXPECT_EQ(DeviceUtils::determineWorkingDir(), dir);
      const CapturedLine* line = findLine(capture.lines, "found working dir");
      // The log line is expected only when the folder holds no vantor.conf.
      EXPECT_EQ(line != nullptr, !withConf);
      if (line) {
        EXPECT_NE(line->content.find(dir), std::string::npos) << line->content;
      }
    });
  }
}

TEST_F(DeviceFoldersTest, OtherProductTypesUseTheBuiltInDefault) {
  runInPrivateMounts([] {
    clearEnv();
    // With a valid profile in place, the empty folder below can only result from the product type.
    makeCurrentProfile("p");
    ProductProbe::setProductType("vantor");
    GlobalCapture capture;
    device_test::traceVncommon();
    EXPECT_EQ(DeviceUtils::getConfigPath("name"), "name");
    EXPECT_EQ(DeviceUtils::determineWorkingDir(), "");
    const CapturedLine* line = findLine(capture.lines, "path type info");
    ASSERT_NE(line, nullptr);
    EXPECT_NE(line->content.find("type=0"), std::string::npos) << line->content;
    // A reset forgets the product type too: the built-in one comes back.
    DeviceUtils::resetCachedVars();
    EXPECT_EQ(DeviceUtils::getConfigPath("name"), "/opt/qvl//profiles/p/name");
  });
}

// Runs in a child so that the reset and the planted architecture do not reach other tests.
TEST(DeviceProduct, BuiltInDefinition) {
  device_test::inChild([] {
    DeviceUtils::resetCachedVars();
    // The planted "x" must not come back: getArchitecture() has to report the machine name from
    // uname.
    ProductProbe::setArchitecture("x");
    struct utsname names;
    ASSERT_EQ(::uname(&names), 0);
    EXPECT_EQ(DeviceUtils::getArchitecture(), names.machine);
    EXPECT_EQ(DeviceUtils::getProduct(), "vantor_app_linux");
    EXPECT_EQ(DeviceUtils::getProductType(), "vantor_app_corvane");
    EXPECT_EQ(DeviceUtils::getModel(), "ZVKns");
    EXPECT_EQ(DeviceUtils::getDisplayModel(), "Velomar-Linux server");
    EXPECT_EQ(DeviceUtils::getPlatform(), "ZVKns-001");
    EXPECT_TRUE(DeviceUtils::readProductDefinition());
    EXPECT_EQ(DeviceUtils::getProductDefinitionFromInclude(), 0);
  });
}

TEST(DeviceHelpers, ReadFile1KeepsAllButTheFinalNewline) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {{"a\n", "a"}, {"a\n\n", "a\n"},     {"a\nb", "a\nb"},
                        {"", ""},     {" x \r\n", " x \r"}, {"\n", ""}};
  TempDir tmp;
  for (const Case& c : cases) {
    // The old content must be replaced even when the file is empty.
    std::string out = "stale";
    ASSERT_TRUE(DeviceUtils::readFile1(tmp.write("f", c.text), out));
    EXPECT_EQ(out, c.expected) << c.text;
  }
  // A file that can't be opened returns false and leaves the output string untouched.
  std::string out = "kept";
  EXPECT_FALSE(DeviceUtils::readFile1(tmp.file("missing"), out));
  EXPECT_EQ(out, "kept");
}

TEST(DeviceHelpers, CountLinesAndReadLines) {
  TempDir tmp;
  // Newlines are counted, not pieces of text: "a\nb\nc" has two, and the unterminated "c" adds
  // nothing. A missing file gives 0 rather than an error.
  EXPECT_EQ(DeviceUtils::countLines(tmp.write("f", "a\nb\nc")), 2);
  EXPECT_EQ(DeviceUtils::countLines(tmp.file("missing")), 0);
  std::istringstream in("x\ny\n");
  std::vector<std::string> lines = {"old"};
  EXPECT_TRUE(DeviceUtils::readLines(in, lines));
  EXPECT_EQ(lines, (std::vector<std::string>{"x", "y"}));
  // The stream is used up, so the call reports false, yet it still empties the vector.
  EXPECT_FALSE(DeviceUtils::readLines(in, lines));
  EXPECT_TRUE(lines.empty());
}

TEST(DeviceHelpers, NumberConversions) {
  struct Case {
    const char* text;
    uint32_t u32;
    uint64_t u64;
  };
  // Leading blanks and trailing letters are ignored. The 32-bit form keeps the low half of the
  // 64-bit result: 4294967297 is 2^32 + 1 and becomes 1. Text without digits and values above
  // UINT64_MAX both give the maximum, so callers can't tell these from a real maximum.
  const Case cases[] = {{" 42abc", 42, 42},
                        {"4294967297", 1, 4294967297ULL},
                        {"18446744073709551615", UINT32_MAX, UINT64_MAX},
                        {"18446744073709551616", UINT32_MAX, UINT64_MAX},
                        {"abc", UINT32_MAX, UINT64_MAX},
                        {"", UINT32_MAX, UINT64_MAX}};
  for (const Case& c : cases) {
    EXPECT_EQ(DeviceUtils::s_to_uint32(c.text), c.u32) << c.text;
    EXPECT_EQ(DeviceUtils::s_to_uint64(c.text), c.u64) << c.text;
  }
}

TEST(DeviceHelpers, HexToBin) {
  struct Case {
    const char* hex;
    int max;
    int result;
    std::vector<unsigned char> bytes;
  };
  // The result is the number of bytes stored, at most max. A 0x prefix is skipped, and the pair
  // "zz" stores nothing, so "zz10" gives one byte. "abc" for two bytes and "ab" for three are too
  // short and give -1, while surplus digits in "a1b2c3" are left unread.
  const std::vector<Case> cases = {{"0a0B", 2, 2, {0x0a, 0x0b}},
                                   {"0xff01", 2, 2, {0xff, 0x01}},
                                   {"zz10", 2, 1, {0x10}},
                                   {"abc", 2, -1, {}},
                                   {"ab", 3, -1, {}},
                                   {"a1b2c3", 2, 2, {0xa1, 0xb2}},
                                   {"0X12", 1, 1, {0x12}}};
  for (const Case& c : cases) {
    unsigned char out[8] = {};
    ASSERT_EQ(DeviceUtils::hex_to_bin(c.hex, out, c.max), c.result) << c.hex;
    for (size_t i = 0; i < c.bytes.size(); ++i) EXPECT_EQ(out[i], c.bytes[i]) << c.hex;
  }
  unsigned char out[2];
  EXPECT_EQ(DeviceUtils::hex_to_bin(nullptr, out, 1), -1);
  EXPECT_EQ(DeviceUtils::hex_to_bin("00", nullptr, 1), -1);
}

TEST(DeviceHelpers, TextHelpers) {
  const unsigned char bytes[] = {0x0a, 0xff, 0x00};
  EXPECT_EQ(DeviceUtils::bytes_to_hex_string(bytes, 3), "0A-FF-00");
  EXPECT_EQ(DeviceUtils::bytes_to_hex_string(bytes, 1), "0A");
  std::string text = "MiXeD";
  EXPECT_EQ(DeviceUtils::toLower(text), "mixed");
  EXPECT_EQ(DeviceUtils::join(std::vector<std::string>{"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(DeviceUtils::join(std::vector<std::string>{}, ","), "");
  EXPECT_TRUE(DeviceUtils::isIpAddress("10.0.0.1"));
  EXPECT_TRUE(DeviceUtils::isIpAddress("fe80::1"));
  EXPECT_FALSE(DeviceUtils::isIpAddress("host.example"));
  std::string out = "kept";
  // The root directory is reported as a failure even though it exists, and the output keeps its
  // value.
  EXPECT_FALSE(DeviceUtils::realPath("/", out));
  EXPECT_EQ(out, "kept");
}

}  // namespace
