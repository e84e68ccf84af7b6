/*
 * Checks address classification for HITs and LSIs, the host reboot and the restart of the control
 * process. The tests that read configuration or touch the host need root and run in private
 * mounts, with environment variables pointing the code at temporary directories. The variables are
 * set first, then the cached values are reset, and only then is the code under test called.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "Subprocess.h"
#include "support/PrivateMounts.h"
#include "support/Root.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/os/OSUtils.h"

using velomar::test::readFile;
using velomar::test::runInPrivateMounts;
using velomar::test::ScopedEnv;
using velomar::test::TempDir;

namespace {

TEST(OSUtilsIdentity, HitsAreWithin2001_10_28) {
  struct Case {
    const char* address;
    bool hit;
  };
  const Case cases[] = {{"2001:10::1", true},  {"2001:1f::1", true}, {"2001:1f:ffff::1", true},
                        {"2001:20::1", false}, {"2001:f::1", false}, {"2002:10::1", false},
                        {"32.1.0.16", false}};
  for (const Case& c : cases) EXPECT_EQ(OSUtils::isHit(IPAddress(c.address)), c.hit) << c.address;
  EXPECT_FALSE(OSUtils::isHit(IPAddress()));
}

TEST(OSUtilsIdentity, LsisAreWithinTheConfiguredPrefix) {
  VELOMAR_REQUIRE_ROOT();
  struct Case {
    const char* hipConf;
    const char* address;
    bool lsi;
  };
  const Case cases[] = {
      {"", "1.2.3.4", true},
      {"", "2.0.0.1", false},
      {"lsi_prefix=\n", "1.0.0.0", true},
      {"lsi_prefix=5.0.0.0\n", "5.6.7.8", true},
      {"lsi_prefix=5.0.0.0\n", "1.2.3.4", false},
      {"lsi_prefix=5.1.0.0\n", "5.1.0.0", false},  // low bytes set: never matches
      {"lsi_prefix=5.0.0.0\n", "::5", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.hipConf) + c.address);
    // The prefix is converted once per process.
    runInPrivateMounts([&] {
      TempDir conf("lsi");
      if (*c.hipConf) conf.write("hip.conf", c.hipConf);
      ScopedEnv configDir("QVL_CONFIG_DIR", conf.path().c_str());
      DeviceUtils::resetCachedVars();
      EXPECT_EQ(OSUtils::isLsi(IPAddress(c.address)), c.lsi);
      EXPECT_EQ(OSUtils::lsiPrefix().ss_family, AF_INET);
    });
  }
}

TEST(OSUtilsHost, RebootRunsTheRebootCommandAfterLeavingItsMark) {
  VELOMAR_REQUIRE_ROOT();
  // /usr/sbin is the test's own here: the host's reboot is out of reach.
  velomar::test::PrivateMountOptions opts;
  opts.extraTmpfs = {"/usr/sbin"};
  runInPrivateMounts(
      [] {
        const std::string fake = "#!/bin/sh\necho \"ran $*\" > /opt/qvl/reboot-ran\n";
        std::ofstream("/usr/sbin/reboot") << fake;
        ::chmod("/usr/sbin/reboot", 0755);
        // If the script does not read back unchanged, ASSERT leaves the lambda here and rebootHost
        // is not reached.
        ASSERT_EQ(readFile("/usr/sbin/reboot"), fake) << "refusing to run anything but the fake";
        TempDir conf("reboot");
        ScopedEnv configDir("QVL_CONFIG_DIR", conf.path().c_str());
        DeviceUtils::resetCachedVars();
        OSUtils::rebootHost();
        EXPECT_EQ(readFile(conf.file("lastboot")), "reboot=reboot_host\n");
        // The script writes its arguments after "ran ", so nothing following it means the command
        // was given none.
        EXPECT_EQ(readFile("/opt/qvl/reboot-ran"), "ran \n");
      },
      opts);
}

TEST(OSUtilsHost, RestartingTheControlProcessMarksTheCacheAndEnds) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    TempDir state("restart");
    ScopedEnv stateDir("QVL_STATE_DIR", state.path().c_str());
    DeviceUtils::resetCachedVars();
    const pid_t pid = velomar::test::forkAlone();
    ASSERT_GE(pid, 0);
    // The call has to end its process, so it runs in a child and the parent checks for exit status
    // 0.
    if (pid == 0) OSUtils::restartControlProcess();
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(readFile(state.file("reload_m2_cache")), "\n");
  });
}

}  // namespace
