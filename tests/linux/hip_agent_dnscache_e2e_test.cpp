// The shell's "status dnscache" against the real executable's agent: the
// DNS cache it loaded from its file at start, dumped and flushed through the
// agent's own local socket.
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
#include "vantor-common/qvl-basic/linux/LinuxNamespaces.h"
#include "vantor-common/qvl-basic/profiles/ProfileUtils.h"

namespace {

using namespace std::chrono_literals;
using velomar::test::has;

// Ends in a slash because file and directory names are appended to it directly, as with "state"
// below.
const std::string kProfileDnscache = "/opt/qvl/profiles/default/";

// Passes each word as its own argument after "-c" and returns only the output. The exit code is
// dropped, so a failed command shows up as text missing from the result.
std::string velsh(const std::vector<std::string>& command) {
  std::vector<std::string> args{"-c"};
  args.insert(args.end(), command.begin(), command.end());
  return velomar::test::run(velomar::test::velshArgv(args)).out;
}

TEST(HipAgentDnsCache, StatusDnscacheDumpsAndFlushesTheAgentsCache) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::runInPrivateMounts([] {
    // A network namespace of its own: the agent's snooper port is free.
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
    velomar::test::ip({"link", "set", "lo", "up"});
    EXPECT_EQ(lxns_create_default_namespace(), 0);
    std::filesystem::create_directories(kProfileDnscache + "state");
    ASSERT_TRUE(ProfileUtils::write_dot_current("default"));
    ::setenv("QVL_STATE_DIR", (kProfileDnscache + "state/").c_str(), 1);
    // Comes after the current profile and QVL_STATE_DIR are set, and before getConfigPath() is
    // asked where the cache file goes.
    DeviceUtils::resetPaths();
    // No manager answers: the agent runs on without a session.
    velomar::test::writeManagedProfile(kProfileDnscache,
                                       {.deviceId = "dns-device", .managerUri = "https://127.0.0.1:9"});
    // One JSON object per line, with the name spelled backwards: "elpmaxe.rgm" is dumped as
    // "mgr.example". The file must exist before the daemon starts, as the cache is loaded then.
    velomar::test::writeTextFile(
        DeviceUtils::getConfigPath("dns_cache.json"),
        "{\"name\":\"elpmaxe.rgm\",\"type\":1,\"cls\":1,\"ttl\":600,\"rdata\":\"CgAAAQ==\"}\n"
        "{\"name\":\"tset.rehto\",\"type\":1,\"cls\":1,\"ttl\":600,\"rdata\":\"CgAAAg==\"}\n");

    // Declared before the daemon, so it is destroyed after it: the daemon's output files are in
    // here.
    velomar::test::TempDir dir{"hipdns"};
    velomar::test::BackgroundProcess daemon({velomar::test::hipBinary()}, dir.file("out"), dir.file("err"));
    std::string dump;
    // Polls, since the agent needs time before it answers. The last dump is kept for the checks
    // below and for the failure message.
    ASSERT_TRUE(velomar::test::waitFor(
        [&] {
          dump = velsh({"status", "dnscache"});
          return has(dump, "mgr.example");
        },
        60s))
        << dump << daemon.wait(1ms).out;
    EXPECT_TRUE(has(dump, " IN A 10.0.0.1")) << dump;
    EXPECT_TRUE(has(dump, "other.test ")) << dump;

    // Of the two records only "mgr.example" matches the pattern, hence the count of 1.
    EXPECT_TRUE(
        has(velsh({"status", "dnscache", "flush", "*.example"}), "Flushed 1 records from DNS cache."));
    dump = velsh({"status", "dnscache"});
    EXPECT_FALSE(has(dump, "mgr.example")) << dump;
    // The other record must survive, which tells a flush by pattern from a flush of everything.
    EXPECT_TRUE(has(dump, "other.test ")) << dump;

    ASSERT_TRUE(daemon.signal(SIGTERM));
    const velomar::test::RunResult r = daemon.wait(60s);
    EXPECT_EQ(r.exitCode, 0) << "signal " << r.signal << "\n" << r.err;
  });
}

}  // namespace
