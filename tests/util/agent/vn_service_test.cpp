// The agent's flat entry points as the daemon's flat code calls them: paths
// into caller buffers, heap copies of settings, string maps, and the two
// values the daemon mirrors into the agent.
#include "util/agent/vn_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"

namespace {

using velomar::test::ScopedEnv;
using velomar::test::TempDir;

// The three folders of the device, each a folder of the test's own.
class VnFolders : public ::testing::Test {
 protected:
  void SetUp() override { DeviceUtils::resetPaths(); }
  // The device ID read from the folders stays cached: later suites of the
  // process would take it for theirs (it is the key's pass phrase).
  void TearDown() override { DeviceUtils::resetCachedVars(); }

  TempDir dir{"vn"};
  ScopedEnv config{"QVL_CONFIG_DIR", (dir.path() + "/c/").c_str()};
  ScopedEnv state{"QVL_STATE_DIR", (dir.path() + "/s/").c_str()};
  ScopedEnv run{"QVL_RUN_DIR", (dir.path() + "/r/").c_str()};
};

std::string taken(char* copy) {
  std::string text = copy != nullptr ? copy : "<null>";
  vn_free(copy);
  return text;
}

TEST_F(VnFolders, GetPathFillsTheBufferOnlyWhenThePathAndItsNulFit) {
  struct Case {
    int kind;
    const char* folder;
  };
  for (const Case& c : {Case{0, "/c/"}, Case{1, "/s/"}, Case{2, "/r/"}}) {
    SCOPED_TRACE(c.kind);
    const std::string path = dir.path() + c.folder + "hip.conf";
    const int length = static_cast<int>(path.size());
    char buffer[512];

    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(vn_getPath(c.kind, "hip.conf", buffer, length), nullptr);
    EXPECT_EQ(std::string(buffer, 8), "xxxxxxxx") << "a refused path leaves the buffer alone";

    EXPECT_EQ(vn_getPath(c.kind, "hip.conf", buffer, length + 1), buffer);
    EXPECT_EQ(std::string(buffer), path);

    std::memset(buffer, 'x', sizeof buffer);
    ASSERT_EQ(vn_getPath(c.kind, "hip.conf", buffer, length + 9), buffer);
    EXPECT_EQ(std::string(buffer), path);
    for (int i = length; i < length + 9; ++i) EXPECT_EQ(buffer[i], '\0') << i;
    EXPECT_EQ(buffer[length + 9], 'x') << "nothing written past the size";
  }
  char buffer[64];
  EXPECT_EQ(vn_getPath(3, "hip.conf", buffer, sizeof buffer), nullptr);
  EXPECT_EQ(vn_getPath(-1, "hip.conf", buffer, sizeof buffer), nullptr);
  EXPECT_EQ(vn_getPath(0, "hip.conf", buffer, 0), nullptr);
  char wide[512];
  ASSERT_EQ(vn_make_tap_mac_filename(wide, sizeof wide), wide);
  EXPECT_EQ(std::string(wide), dir.path() + "/c/tapmac");
}

TEST_F(VnFolders, MainSettingsAreReadAndWrittenAsCopies) {
  ::mkdir((dir.path() + "/c").c_str(), 0755);
  dir.write("c/vantor.conf", "device_ip = 10.1.2.3\n");
  EXPECT_EQ(taken(vn_getVantorConfigForKey("device_ip")), "10.1.2.3");
  // Absent: an empty copy the caller still frees, never null.
  EXPECT_EQ(taken(vn_getVantorConfigForKey("device_mask")), "");

  EXPECT_EQ(vn_setVantorConfigForKey("device_mask", "255.255.0.0"), 1);
  EXPECT_EQ(taken(vn_getVantorConfigForKey("device_mask")), "255.255.0.0");
  EXPECT_EQ(taken(vn_getVantorConfigForKey("device_ip")), "10.1.2.3");
}

TEST_F(VnFolders, SettingsThatCannotBeWrittenGiveZero) {
  // The file's place is taken by a folder.
  ::mkdir((dir.path() + "/c").c_str(), 0755);
  ::mkdir((dir.path() + "/c/vantor.conf").c_str(), 0755);
  EXPECT_EQ(vn_setVantorConfigForKey("device_ip", "10.1.2.3"), 0);
  EXPECT_EQ(taken(vn_getVantorConfigForKey("device_ip")), "");
}

TEST_F(VnFolders, DeviceIdIsACopyAndIsReadAgainAfterAReload) {
  ::mkdir((dir.path() + "/c").c_str(), 0755);
  dir.write("c/device_id", "dev-one\n");
  vn_reloadDeviceId();
  EXPECT_EQ(taken(vn_getDeviceId()), "dev-one");
  dir.write("c/device_id", "dev-two\n");
  vn_reloadDeviceId();
  EXPECT_EQ(taken(vn_getDeviceId()), "dev-two");
}

TEST(VnMap, ReadsAKeyValueFileAndAnswersLookups) {
  TempDir dir{"vnmap"};
  const std::string path = dir.write("hip.conf", "max_retries=5\n# a comment\nsa_lifetime = 900\n");
  vn_map* map = vn_mallocMap(path.c_str(), '=');
  ASSERT_NE(map, nullptr);
  EXPECT_STREQ(vn_mapAt(map, "max_retries"), "5");
  EXPECT_STREQ(vn_mapAt(map, "sa_lifetime"), "900");

  EXPECT_EQ(vn_mapInsert(map, "max_retries", "7"), 1);
  EXPECT_EQ(vn_mapInsert(map, "dh_group", "3"), 1);
  EXPECT_STREQ(vn_mapAt(map, "max_retries"), "7");
  EXPECT_STREQ(vn_mapAt(map, "dh_group"), "3");
  EXPECT_EQ(vn_mapInsert(map, nullptr, "1"), 0);
  EXPECT_EQ(vn_mapInsert(map, "k", nullptr), 0);
  EXPECT_EQ(vn_mapInsert(nullptr, "k", "1"), 0);

  // Null map, null key and an absent key all give null.
  EXPECT_EQ(vn_mapAt(map, "absent"), nullptr);
  EXPECT_EQ(vn_mapAt(map, nullptr), nullptr);
  EXPECT_EQ(vn_mapAt(nullptr, "max_retries"), nullptr);
  vn_freeMap(map);
  vn_freeMap(nullptr);
}

TEST(VnMap, MissingOrEmptyPathGivesNoMap) {
  TempDir dir{"vnmap"};
  EXPECT_EQ(vn_mallocMap(dir.file("absent.conf").c_str(), '='), nullptr);
  EXPECT_EQ(vn_mallocMap("", '='), nullptr);
  EXPECT_EQ(vn_mallocMap(nullptr, '='), nullptr);
}

TEST(VnRunState, RunningOnlyInTheStatesTwoToFour) {
  const struct {
    int state;
    int running;
  } cases[] = {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 1}, {5, 0}, {6, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(vn_set_g_state(c.state), c.state);
    EXPECT_EQ(vn_is_solvix_running(), c.running) << "state " << c.state;
  }
  vn_set_g_state(0);
}

TEST(VnSleepMode, FollowsOnAndOff) {
  vn_sleep_mode_on();
  EXPECT_EQ(vn_am_i_sleeping(), 1);
  vn_sleep_mode_off();
  EXPECT_EQ(vn_am_i_sleeping(), 0);
}

TEST(VnService, ServiceCallsBeforeTheServiceExistsDoNothing) {
  // The daemon's flat code may run before vn_start_service; nothing to reach.
  vn_routes_up();
  EXPECT_FALSE(vn_tap_up());
  EXPECT_EQ(vn_hip_installable_get_instance(), nullptr);
}

}  // namespace
