// The shell's status views against the real executable's agent, through the
// agent's own local socket: "status dnscache" (the DNS cache it loaded from
// its file at start, dumped and flushed) and "status threads".
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Background.h"
#include "ManagedHost.h"
#include "Paths.h"
#include "PrivateMounts.h"
#include "Root.h"
#include "ShellHarness.h"
#include "Subprocess.h"
#include "TempDir.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/profiles/ProfileUtils.h"

namespace {

using namespace std::chrono_literals;
using velomar::test::has;

const std::string kProfileAgentShell = "/opt/qvl/profiles/default/";

std::string velsh(const std::vector<std::string>& command) {
  std::vector<std::string> args{"-c"};
  args.insert(args.end(), command.begin(), command.end());
  return velomar::test::run(velomar::test::velshArgv(args)).out;
}

// A managed device in a network namespace of its own (the agent's ports
// are free there) whose manager never answers: the agent runs on without a
// session.
void managedDeviceWithoutManager(const std::string& deviceId) {
  ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
  velomar::test::ip({"link", "set", "lo", "up"});
  std::filesystem::create_directories(kProfileAgentShell + "state");
  ASSERT_TRUE(ProfileUtils::write_dot_current("default"));
  ::setenv("QVL_STATE_DIR", (kProfileAgentShell + "state/").c_str(), 1);
  DeviceUtils::resetPaths();
  velomar::test::writeManagedProfile(kProfileAgentShell,
                                     {.deviceId = deviceId, .managerUri = "https://127.0.0.1:9"});
}

void stopCleanly(velomar::test::BackgroundProcess& daemon) {
  ASSERT_TRUE(daemon.signal(SIGTERM));
  const velomar::test::RunResult r = daemon.wait(60s);
  EXPECT_EQ(r.exitCode, 0) << "signal " << r.signal << "\n" << r.err;
}

TEST(HipAgentDnsCache, StatusDnscacheDumpsAndFlushesTheAgentsCache) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::runInPrivateMounts([] {
    managedDeviceWithoutManager("dns-device");
    velomar::test::writeTextFile(
        DeviceUtils::getConfigPath("dns_cache.json"),
        "{\"name\":\"elpmaxe.rgm\",\"type\":1,\"cls\":1,\"ttl\":600,\"rdata\":\"CgAAAQ==\"}\n"
        "{\"name\":\"tset.rehto\",\"type\":1,\"cls\":1,\"ttl\":600,\"rdata\":\"CgAAAg==\"}\n");

    velomar::test::TempDir dir{"hipdns"};
    velomar::test::BackgroundProcess daemon({velomar::test::hipBinary()}, dir.file("out"), dir.file("err"));
    std::string dump;
    ASSERT_TRUE(velomar::test::waitFor(
        [&] {
          dump = velsh({"status", "dnscache"});
          return has(dump, "mgr.example");
        },
        60s))
        << dump << daemon.wait(1ms).out;
    EXPECT_TRUE(has(dump, " IN A 10.0.0.1")) << dump;
    EXPECT_TRUE(has(dump, "other.test ")) << dump;

    EXPECT_TRUE(
        has(velsh({"status", "dnscache", "flush", "*.example"}), "Flushed 1 records from DNS cache."));
    dump = velsh({"status", "dnscache"});
    EXPECT_FALSE(has(dump, "mgr.example")) << dump;
    EXPECT_TRUE(has(dump, "other.test ")) << dump;

    stopCleanly(daemon);
  });
}

// The table of the daemon's threads: the one answering the shell among
// them, each by the name it gave itself, with its CPU times.
TEST(HipAgentThreads, StatusThreadsListsTheDaemonsThreads) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::runInPrivateMounts([] {
    managedDeviceWithoutManager("threads-device");
    velomar::test::TempDir dir{"hipthreads"};
    velomar::test::BackgroundProcess daemon({velomar::test::hipBinary()}, dir.file("out"), dir.file("err"));
    velomar::test::RunResult shown;
    ASSERT_TRUE(velomar::test::waitFor(
        [&] {
          shown = velomar::test::run(velomar::test::velshArgv({"-c", "status", "threads"}));
          return has(shown.out, "jrpcsvr");
        },
        60s))
        << shown.out << shown.err << daemon.wait(1ms).out;
    EXPECT_EQ(shown.exitCode, 0) << shown.err;
    EXPECT_FALSE(has(shown.out + shown.err, "no table named")) << shown.out << shown.err;
    for (const char* expected : {"tid", "name", "state", "user_usec", "system_usec", "m2conn"})
      EXPECT_TRUE(has(shown.out, expected)) << expected << "\n" << shown.out;
    stopCleanly(daemon);
  });
}

}  // namespace
