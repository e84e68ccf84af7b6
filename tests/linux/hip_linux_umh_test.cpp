// Start-up's own steps: the first option pass, the kernel check, the channel
// array's size, and waiting for the agent's port groups on the injected clock.
#include "linux/hip_linux_umh.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <cstdlib>
#include <string>
#include <vector>

#include "Background.h"
#include "ManualClock.h"
#include "PrivateMounts.h"
#include "Root.h"
#include "Subprocess.h"
#include "usermode/hip_umh_main.h"
#include "util/hip_signals.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"
#include "vantor-common/qvl-basic/profiles/ProfileUtils.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcDispatcher.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcMessage.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcServer.h"

namespace {

struct KernelCase {
  const char* release;
  int result;
  const char* line;
};

class KernelRelease : public ::testing::TestWithParam<KernelCase> {};

TEST_P(KernelRelease, ParsesMajorAndMinor) {
  const KernelCase& c = GetParam();
  GlobalCapture capture;
  EXPECT_EQ(get_linux_kernel_version_of(c.release), c.result);
  bool found = false;
  for (const auto& l : capture.lines) found = found || l.content.find(c.line) != std::string::npos;
  EXPECT_TRUE(found) << c.line;
}

INSTANTIATE_TEST_SUITE_P(
    Releases, KernelRelease,
    ::testing::Values(KernelCase{"6.8.0-31-generic", 0,
                                 "get_linux_kernel_version: Linux kernel version detected: 6.8."},
                      KernelCase{"5.10.0", 0, "Linux kernel version detected: 5.10."},
                      KernelCase{"6", -1, "get_linux_kernel_version: failed to parse Linux kernel version."},
                      KernelCase{"6.8", -1, "failed to parse Linux kernel version."},
                      KernelCase{"123456789012345.8.1", -1, "failed to parse Linux kernel version."},
                      KernelCase{"", -1, "failed to parse Linux kernel version."}));

TEST(KernelRelease, TheRunningKernelParses) {
  EXPECT_EQ(get_linux_kernel_version(), 0);
}

TEST(KernelRelease, AnUnparsableReleaseEndsStartUp) {
  EXPECT_EXIT(require_linux_kernel_version(get_linux_kernel_version_of("6")), ::testing::ExitedWithCode(1),
              "");
}

TEST(IoChannels, QueuesTimesPortGroupsPlusTwo) {
  EXPECT_EQ(hip_io_channel_count(2, 0), 6);
  EXPECT_EQ(hip_io_channel_count(1, 2), 4);
  EXPECT_EQ(hip_io_channel_count(1, 0), 3);
  EXPECT_EQ(hip_io_channel_count(4, 3), 20);
}

struct OptionCase {
  const char* name;
  std::vector<std::string> args;
  hip_startup_opts expected;
};

class StartupOptions : public ::testing::TestWithParam<OptionCase> {};

TEST_P(StartupOptions, FirstPass) {
  OptionCase c = GetParam();
  std::vector<char*> argv{const_cast<char*>("hip")};
  for (auto& a : c.args) argv.push_back(a.data());
  argv.push_back(nullptr);
  hip_startup_opts got{};
  hip_startup_parse_options(static_cast<int>(argv.size()) - 1, argv.data(), &got);
  EXPECT_EQ(got.daemon, c.expected.daemon);
  EXPECT_EQ(got.num_workers, c.expected.num_workers);
  EXPECT_EQ(got.mt_count, c.expected.mt_count);
  EXPECT_EQ(got.port, c.expected.port);
}

INSTANTIATE_TEST_SUITE_P(
    Args, StartupOptions,
    ::testing::Values(OptionCase{"defaults", {}, {false, 1, 0, 10500}},
                      OptionCase{"port_0", {"-p", "0"}, {false, 1, 0, 10500}},
                      OptionCase{"port_70000", {"-p", "70000"}, {false, 1, 0, 10500}},
                      OptionCase{"port_20000", {"-p", "20000"}, {false, 1, 0, 20000}},
                      OptionCase{"workers_per_cpu", {"-nc", "-1", "-mt", "3"}, {false, -1, 3, 10500}},
                      OptionCase{"daemon_prefix", {"-dx"}, {true, 1, 0, 10500}},
                      // "-nr" is not "-nc"; "-conf" takes its value here too.
                      OptionCase{"flags_and_conf", {"-nr", "-conf", "-p", "-v"}, {false, 1, 0, 10500}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StartupOptions, AValueOptionLastEndsInTheUsage) {
  std::vector<std::string> words{"hip", "-v", "-nc"};
  std::vector<char*> argv{words[0].data(), words[1].data(), words[2].data(), nullptr};
  hip_startup_opts got{};
  EXPECT_EXIT(hip_startup_parse_options(3, argv.data(), &got), ::testing::ExitedWithCode(0), "");
}

// The plug-in hands over the agent's names as they came (cut to 15
// characters); the daemon makes paths and devices of them.
struct NameCase {
  const char* label;
  const char* netns;
  const char* bridge;
  const char* tap;
  bool usable;
};

class UmhPortGroupNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(UmhPortGroupNames, OnlyPlainNamesAreUsed) {
  const NameCase& c = GetParam();
  overlay_port_info g{};
  g.link_id = 1;
  std::snprintf(g.netns, sizeof g.netns, "%s", c.netns);
  std::snprintf(g.bridge, sizeof g.bridge, "%s", c.bridge);
  std::snprintf(g.tap, sizeof g.tap, "%s", c.tap);
  EXPECT_EQ(hip_port_group_usable(g), c.usable);
}

INSTANTIATE_TEST_SUITE_P(Cases, UmhPortGroupNames,
                         ::testing::Values(NameCase{"plain", "ovl1", "hipbr1", "hip1", true},
                                           NameCase{"no_bridge", "ovl2", "", "hip2", true},
                                           NameCase{"fifteen_characters", "abcdefghijklmno", "", "t", true},
                                           NameCase{"no_namespace", "", "", "hip3", false},
                                           NameCase{"no_tap", "ovl4", "", "", false},
                                           NameCase{"namespace_climbs", "../etc", "", "t", false},
                                           NameCase{"namespace_dot_dot", "..", "", "t", false},
                                           NameCase{"namespace_dot", ".", "", "t", false},
                                           NameCase{"tap_with_slash", "ovl5", "", "a/b", false},
                                           NameCase{"bridge_with_slash", "ovl6", "x/y", "t", false}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(UmhPortGroupNames, AFieldWithoutItsEndIsRefused) {
  overlay_port_info g{};
  std::memset(g.netns, 'n', sizeof g.netns);
  std::snprintf(g.tap, sizeof g.tap, "t");
  EXPECT_FALSE(hip_port_group_usable(g));
}

// Without an agent the wait ends after 60 s of the clock (no real time passes).
TEST(PortGroups, NoneIn60SecondsEndsStartUp) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::runInPrivateMounts([] {
    velomar::test::ManualClock clock;
    velomar::test::ScopedClock use(clock);
    overlay_port_info* groups = nullptr;
    EXPECT_EXIT(fetch_overlay_config(&groups), ::testing::ExitedWithCode(1),
                "VNM2 didn't return overlay namespace info\n");
  });
}

// A SIGTERM or SIGINT during the wait ends it at the next poll, not after
// the 60 s: no time passes on the clock.
TEST(PortGroups, ASignalEndsTheWait) {
  VELOMAR_REQUIRE_ROOT();
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    velomar::test::runInPrivateMounts([sig] {
      velomar::test::ManualClock clock;
      velomar::test::ScopedClock use(clock);
      set_g_state(HIP_STATE_STARTED);
      hip_signals_before_protocol_thread(true);
      hip_exit(sig);
      overlay_port_info* groups = nullptr;
      const int64_t before = clock.monotonicTicks();
      EXPECT_EQ(fetch_overlay_config(&groups), -1);
      EXPECT_EQ(groups, nullptr);
      EXPECT_EQ(clock.monotonicTicks(), before);
      EXPECT_EQ(get_g_state(), static_cast<uint32_t>(HIP_STATE_STOPPING));
    });
  }
}

TEST(PortGroups, TheAgentsAnswerIsTaken) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::runInPrivateMounts([] {
    ::mkdir("/opt/qvl/profiles", 0755);
    ::mkdir("/opt/qvl/profiles/default", 0755);
    ASSERT_TRUE(ProfileUtils::write_dot_current("default"));
    JsonRpcDispatcher::Binding answer("get_port_groups", [](JsonRpcMessage* m) {
      // A port group whose namespace would climb out of the namespace folder
      // is left out.
      m->replyResult(R"({"ready":true,"port_groups":[{"ovl_id":2,"ovl_ns":"../run","tap_device":"tap2"},)"
                     R"({"ovl_id":3,"ovl_ns":"ovl","tap_device":"tap3"}]})");
    });
    // Made before the server: a failed assertion below ends the case while
    // the server's thread may still wait on this clock.
    velomar::test::ManualClock clock;
    JsonRpcServer server("/opt/qvl/profiles/default/velomar.sock");
    ASSERT_TRUE(server.listen());
    ASSERT_TRUE(
        velomar::test::waitFor([] { return ::access("/opt/qvl/profiles/default/velomar.sock", F_OK) == 0; },
                               std::chrono::seconds(30)));
    velomar::test::ScopedClock use(clock);
    overlay_port_info* groups = nullptr;
    ASSERT_EQ(fetch_overlay_config(&groups), 1);
    EXPECT_EQ(groups[0].link_id, 3u);
    EXPECT_STREQ(groups[0].tap, "tap3");
    free(groups);
    server.shutdown();
  });
}

}  // namespace

namespace {

// --- A stop whose agent thread does not end ----------------------------------

int hungPipe[2] = {-1, -1};
pthread_t hungFeature;

void* blockForEver(void*) {
  char byte = 0;
  while (::read(hungPipe[0], &byte, 1) != 0) {
  }
  return nullptr;
}
// As a feature's destroy() or its static destructor does: joins its thread.
void* joinTheFeature(void*) {
  ::pthread_join(hungFeature, nullptr);
  return nullptr;
}
void joinTheFeatureAtExit() {
  ::pthread_join(hungFeature, nullptr);
}

// The agent's end waits for a feature thread that never ends, and so does
// an exit handler: the process still ends once the agent's bound is over.
TEST(AgentEnd, AThreadThatDoesNotEndDoesNotKeepTheProcessAlive) {
  const pid_t child = velomar::test::forkAlone();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::pipe(hungPipe) != 0 || ::pthread_create(&hungFeature, nullptr, blockForEver, nullptr) != 0)
      _exit(3);
    pthread_t agent;
    if (::pthread_create(&agent, nullptr, joinTheFeature, nullptr) != 0) _exit(3);
    std::atexit(joinTheFeatureAtExit);
    if (hip_end_agent(agent, 1)) _exit(4);
    if (!hip_agent_left_running()) _exit(5);
    hip_exit_after_stop(7);
  }
  int status = 0;
  const bool ended = velomar::test::waitFor([&] { return ::waitpid(child, &status, WNOHANG) == child; },
                                            std::chrono::seconds(20));
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  ASSERT_TRUE(ended) << "the process waited for a thread that never ends";
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

}  // namespace
