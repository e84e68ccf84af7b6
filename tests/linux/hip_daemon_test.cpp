// The daemon run for real, as an operator starts it, inside the harness's
// private mounts (its own "/var/run/" and "/opt/qvl/") and a network
// namespace of its own. The daemon runs its agent, whose port groups are
// played by the test: once the agent has made its local socket, the test's
// server takes the path over and answers "get_port_groups" as the agent
// would. The device key is made in the profile folder, as enrolment leaves
// it, with the marker that lets the device run without a certificate.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Background.h"
#include "Paths.h"
#include "PrivateMounts.h"
#include "Root.h"
#include "Subprocess.h"
#include "TempDir.h"
#include "vantor-common/qvl-basic/crypto/Keystore.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/profiles/ProfileUtils.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcDispatcher.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcMessage.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcServer.h"

using namespace std::chrono_literals;
using velomar::test::BackgroundProcess;
using velomar::test::readFile;
using velomar::test::RunResult;
using velomar::test::waitFor;

namespace {

const std::string kProfileHipDaemon = "/opt/qvl/profiles/default/";
const std::string kTransforms = "hip_sa_transforms=1,3\nesp_sa_transforms=5\n";
// Start-up and shutdown on a loaded two-core machine stay well inside this.
constexpr auto kLongHipDaemon = 60s;

void writeFile(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr) << path;
  std::fputs(text.c_str(), f);
  std::fclose(f);
}

std::string stateOf() {
  const std::string text = readFile(kProfileHipDaemon + "hipvars.txt");
  const auto at = text.find("hipd_state=");
  if (at == std::string::npos) return "";
  const auto end = text.find('\n', at);
  return text.substr(at + 11, end == std::string::npos ? std::string::npos : end - at - 11);
}

// What a deployed device has when the daemon starts: a current profile with
// its settings, a device key, the agent's socket, loopback and one overlay
// namespace. Unprovisioned, it has neither a certificate nor the marker
// "zerocert".
class DaemonDevice {
 public:
  explicit DaemonDevice(const std::string& hipConf, bool provisioned = true) {
    if (::unshare(CLONE_NEWNET) != 0) throw std::runtime_error("unshare");
    // Start-up connects the DNS snooper to the agent's listener on loopback.
    velomar::test::ip({"link", "set", "lo", "up"});
    ::mkdir("/opt/qvl/profiles", 0755);
    ::mkdir(kProfileHipDaemon.c_str(), 0755);
    writeFile(kProfileHipDaemon + "hip.conf", hipConf);
    writeFile(kProfileHipDaemon + "device_id", "hipd-test-device\n");
    if (provisioned) writeFile(kProfileHipDaemon + "zerocert", "");
    writeFile(kProfileHipDaemon + "vantor.conf", "log_dest=stdout\nlog_level=INFO\ntimestamp=false\n");
    EXPECT_TRUE(ProfileUtils::write_dot_current("default"));
    DeviceUtils::resetPaths();
    std::unique_ptr<Keystore> ks(KeystoreFactory::getActiveKeystore());
    EXPECT_TRUE(ks && ks->generateKey(DeviceUtils::getQVLPrivateKeyFilename()));
    netns_ = "hipt" + std::to_string(::getpid());
    velomar::test::ip({"netns", "add", netns_});
    watcher_ = std::thread([this] { takeOverTheAgentsSocket(); });
  }
  ~DaemonDevice() {
    stop_ = true;
    watcher_.join();
    if (server_) server_->shutdown();
    velomar::test::run({"ip", "netns", "del", netns_});
  }

  std::unique_ptr<BackgroundProcess> start(const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv{velomar::test::hipBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string run = std::to_string(++runs_);
    return std::make_unique<BackgroundProcess>(argv, dir_.file("out" + run), dir_.file("err" + run));
  }

 private:
  velomar::test::TempDir dir_{"hipd"};
  int runs_ = 0;
  std::string netns_;
  std::unique_ptr<JsonRpcServer> server_;
  std::atomic<bool> stop_{false};
  std::thread watcher_;

  // The first socket at the path is the agent's; the test's server then
  // replaces it (a listening server removes a socket file in its way).
  void takeOverTheAgentsSocket() {
    const std::string path = kProfileHipDaemon + "velomar.sock";
    while (!stop_ && ::access(path.c_str(), F_OK) != 0) ::usleep(10'000);
    if (stop_) return;
    struct stat agents {};
    if (::stat(path.c_str(), &agents) != 0) return;
    server_ = std::make_unique<JsonRpcServer>(path);
    EXPECT_TRUE(server_->listen());
    EXPECT_TRUE(waitFor(
        [&] {
          struct stat now {};
          return stop_ || (::stat(path.c_str(), &now) == 0 && now.st_ino != agents.st_ino);
        },
        kLongHipDaemon));
  }
  JsonRpcDispatcher::Binding portGroups_{
      "get_port_groups", [this](JsonRpcMessage* m) {
        m->replyResult(R"({"ready":true,"port_groups":[{"ovl_id":1,"ovl_ns":")" + netns_ +
                       R"(","bridge_device":"","tap_device":"pg1"}]})");
      }};
};

bool reachesRunning(BackgroundProcess& p) {
  return waitFor([&] { return stateOf() == "running" || !p.running(); }, kLongHipDaemon) &&
         stateOf() == "running";
}

bool hasHipDaemon(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(HipDaemon, RunsUntilSigtermAndASecondInstanceIsRefused) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::runInPrivateMounts([] {
    DaemonDevice device(kTransforms);
    // At DEBUG: the run state's changes are debug lines (the first, 4,
    // comes before the option sets the level).
    auto first = device.start({"-v"});
    ASSERT_TRUE(reachesRunning(*first)) << first->wait(1ms).out;
    EXPECT_EQ(readFile("/var/run/hip.pid"), std::to_string(first->pid()) + "\n");

    RunResult second = device.start()->wait(kLongHipDaemon);
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_EQ(second.out, "hip_acquirelock: another instance of hip is already running, exiting.\n");
    EXPECT_TRUE(first->running());
    EXPECT_EQ(stateOf(), "running");

    ASSERT_TRUE(first->signal(SIGTERM));
    RunResult r = first->wait(kLongHipDaemon);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(stateOf(), "finished");
    EXPECT_TRUE(hasHipDaemon(r.out, "velomar v4.0.2 daemon\n"));
    EXPECT_TRUE(hasHipDaemon(r.out, "Port isolation enabled, waiting for 1 overlay namespaces..."));
    EXPECT_TRUE(hasHipDaemon(r.out, "Signal handlers installed"));
    EXPECT_TRUE(hasHipDaemon(r.out, "executing handler for SIGTERM, signals=8000"));
    EXPECT_TRUE(hasHipDaemon(r.out, "g_state is set to 5"));
    EXPECT_TRUE(hasHipDaemon(r.out, "init_hip: deinit successful, exiting"));
    EXPECT_FALSE(hasHipDaemon(r.out, "No HIP transform configured"));
  });
}

// The profile lock never lets a start go on without it: a link at its name
// ends the start in one line, and the file it points to stays as it was.
TEST(HipDaemon, AProfileLockThatCannotBeTakenEndsTheStart) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::runInPrivateMounts([] {
    DaemonDevice device(kTransforms);
    velomar::test::TempDir elsewhere{"hipd-lock"};
    const std::string target = elsewhere.write("target", "keep\n");
    const std::string lock = kProfileHipDaemon + "hip.lock";
    ASSERT_EQ(::symlink(target.c_str(), lock.c_str()), 0);
    RunResult r = device.start()->wait(kLongHipDaemon);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "hip: the profile lock " + DeviceUtils::getConfigPath("hip.lock") +
                         " is a symbolic link; remove it, exiting.\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(readFile(target), "keep\n");
    EXPECT_FALSE(std::filesystem::exists("/var/run/hip.pid"));
    EXPECT_FALSE(std::filesystem::exists(kProfileHipDaemon + "velomar.sock"));
  });
}

// Without a ".current" the daemon chooses its profile at the start; the lock
// is taken in that folder, not in the folder it was started from.
TEST(HipDaemon, TheProfileLockIsInTheProfileChosenAtTheStart) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::runInPrivateMounts([] {
    DaemonDevice device(kTransforms);
    std::string dotCurrent;
    ASSERT_TRUE(ProfileUtils::dotcurrent_path(dotCurrent));
    ASSERT_EQ(::unlink(dotCurrent.c_str()), 0);
    auto first = device.start();
    ASSERT_TRUE(reachesRunning(*first)) << first->wait(1ms).out << first->wait(1ms).err;
    // Held by the daemon: a second open of the profile's file cannot take it.
    const int fd = ::open((kProfileHipDaemon + "hip.lock").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ::close(fd);
    ASSERT_TRUE(first->signal(SIGTERM));
    RunResult r = first->wait(kLongHipDaemon);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  });
}

// Without a certificate the plug-in holds start-up until the device is
// provisioned; a SIGTERM meanwhile ends the daemon cleanly.
TEST(HipDaemon, WaitsForProvisioningUntilSigterm) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::runInPrivateMounts([] {
    DaemonDevice device(kTransforms, false);
    auto p = device.start();
    ASSERT_TRUE(waitFor(
        [&] { return hasHipDaemon(p->wait(1ms).out, "Waiting for Velomar provisioning to complete ..."); },
        kLongHipDaemon))
        << p->wait(1ms).out;
    // Still waiting once the state writer's pass (every 2 s) shows it: no
    // identity, no threads of the daemon.
    EXPECT_TRUE(waitFor([] { return stateOf() == "starting"; }, kLongHipDaemon)) << stateOf();
    ASSERT_TRUE(p->running()) << p->wait(1ms).out;
    EXPECT_FALSE(hasHipDaemon(p->wait(1ms).out, "Port isolation enabled"));

    ASSERT_TRUE(p->signal(SIGTERM));
    RunResult r = p->wait(kLongHipDaemon);
    EXPECT_FALSE(r.timedOut) << r.out;
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(hasHipDaemon(r.out, "executing handler for SIGTERM, signals=8000")) << r.out;
    EXPECT_TRUE(hasHipDaemon(r.out, "init_hip: stopped before the host identity was loaded")) << r.out;
    EXPECT_FALSE(hasHipDaemon(r.out, "Error retrieving host identity from cert"));
    // The run state's number is a debug line, not in an INFO log.
    EXPECT_FALSE(hasHipDaemon(r.out, "g_state is set to")) << r.out;
    EXPECT_EQ(stateOf(), "finished");
  });
}

struct SignalCase {
  const char* name;
  std::vector<int> signals;  // sent while the daemon is stopped, so one pass sees them all
  int finalState;
  const char* handled;  // the log line of the pass
};

std::ostream& operator<<(std::ostream& os, const SignalCase& c) {
  return os << c.name;
}

class HipDaemonSignals : public ::testing::TestWithParam<SignalCase> {};

TEST_P(HipDaemonSignals, EndInTheirRunState) {
  VELOMAR_REQUIRE_ROOT();
  const SignalCase c = GetParam();
  velomar::test::runInPrivateMounts([&c] {
    DaemonDevice device(kTransforms);
    auto p = device.start({"-v"});
    ASSERT_TRUE(reachesRunning(*p));
    ASSERT_TRUE(p->signal(SIGSTOP));
    for (int s : c.signals) ASSERT_TRUE(p->signal(s));
    ASSERT_TRUE(p->signal(SIGCONT));
    RunResult r = p->wait(kLongHipDaemon);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(hasHipDaemon(r.out, c.handled)) << r.out;
    EXPECT_TRUE(hasHipDaemon(r.out, "g_state is set to " + std::to_string(c.finalState))) << r.out;
    // 5 and 6 are final: nothing after the first of them.
    EXPECT_FALSE(hasHipDaemon(r.out, "g_state is set to " + std::to_string(c.finalState == 5 ? 6 : 5)))
        << r.out;
    EXPECT_EQ(stateOf(), "finished");
  });
}

INSTANTIATE_TEST_SUITE_P(
    Daemon, HipDaemonSignals,
    ::testing::Values(SignalCase{"hangup", {SIGHUP}, 6, "executing handler for SIGHUP, signals=2"},
                      SignalCase{"interrupt", {SIGINT}, 5, "executing handler for SIGTERM, signals=4"},
                      SignalCase{"hangup_and_term_in_one_pass",
                                 {SIGHUP, SIGTERM},
                                 5,
                                 "executing handler for SIGTERM, signals=8002"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HipDaemon, Sigusr1AndSigchldLeaveItRunning) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::runInPrivateMounts([] {
    DaemonDevice device(kTransforms);
    auto p = device.start();
    ASSERT_TRUE(reachesRunning(*p));
    ASSERT_TRUE(p->signal(SIGUSR1));
    ASSERT_TRUE(p->signal(SIGCHLD));
    // A full pass goes by: still running, then a SIGTERM is still the first change.
    ::usleep(1'200'000);
    if (!p->running()) {
      const RunResult gone = p->wait(1ms);
      FAIL() << "exit " << gone.exitCode << "\n" << gone.out << gone.err;
    }
    EXPECT_EQ(stateOf(), "running");
    ASSERT_TRUE(p->signal(SIGTERM));
    RunResult r = p->wait(kLongHipDaemon);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(hasHipDaemon(r.out, "executing handler for SIGTERM, signals=8000")) << r.out;
  });
}

// The default layout: one I/O worker serves the sockets and the port
// group's TAP queue; SIGUSR1 makes it write its state file, and SIGTERM
// ends it with the daemon.
TEST(HipDaemon, RunsItsIoWorkerWhichDumpsItsStateOnSigusr1) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::PrivateMountOptions mounts;
  mounts.extraTmpfs = {"/var/state"};
  velomar::test::runInPrivateMounts(
      [] {
        const std::string stateFile = "/var/state/io_worker.0.state";
        // Where the host has no "/var/state", the private "/var" lacks the
        // link to "/run" that holds the lock file and the namespaces.
        std::error_code ec;
        if (!std::filesystem::exists("/var/run", ec))
          std::filesystem::create_directory_symlink("/run", "/var/run", ec);
        DaemonDevice device(kTransforms);
        auto p = device.start();
        ASSERT_TRUE(reachesRunning(*p));
        EXPECT_NE(::access(stateFile.c_str(), F_OK), 0);
        ASSERT_TRUE(p->signal(SIGUSR1));
        ASSERT_TRUE(
            waitFor([&] { return hasHipDaemon(readFile(stateFile), "io_channel #2"); }, kLongHipDaemon));
        const std::string state = readFile(stateFile);
        EXPECT_TRUE(hasHipDaemon(state, "  hipd thread queue enabled\n")) << state;
        EXPECT_TRUE(hasHipDaemon(
            state, "  io_channels 3 \n  io_channel #0 IPv4 UDP 0/64\n  io_channel #1 IPv6 UDP 0/64\n"))
            << state;
        ASSERT_TRUE(p->signal(SIGTERM));
        RunResult r = p->wait(kLongHipDaemon);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_TRUE(hasHipDaemon(r.out, "Threads/cores layout:")) << r.out;
        EXPECT_TRUE(hasHipDaemon(r.out, "  io_worker: id=0 cpu_mask=0x0000000000000000"));
        EXPECT_TRUE(hasHipDaemon(r.out, "io_worker thread 0 entering main loop"));
        EXPECT_TRUE(hasHipDaemon(r.out, "io_worker thread 0 shutting down."));
        EXPECT_FALSE(hasHipDaemon(r.out, "reader thread"));
      },
      mounts);
}

TEST(HipDaemon, SaysClearlyWhenNoTransformIsConfigured) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::runInPrivateMounts([] {
    DaemonDevice device("dh_group=7\n");
    auto p = device.start();
    ASSERT_TRUE(reachesRunning(*p));
    ASSERT_TRUE(p->signal(SIGTERM));
    RunResult r = p->wait(kLongHipDaemon);
    EXPECT_TRUE(hasHipDaemon(r.out, "No HIP transform configured (hip_sa_transforms in hip.conf)")) << r.out;
    EXPECT_TRUE(hasHipDaemon(r.out, "No ESP transform configured (esp_sa_transforms in hip.conf)"));
    EXPECT_TRUE(hasHipDaemon(r.out, "util/hip_conf: invalid dh_group \"7\", ignoring"));
  });
}

// Kills a detached daemon that a failed test left behind.
struct DetachedGuard {
  pid_t pid = -1;
  ~DetachedGuard() {
    if (pid > 0 && ::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
  }
};

// "-d" detaches: the launcher returns at once, and the lock file names the
// process that runs on, which SIGTERM then stops.
TEST(HipDaemon, DetachesAndTheLockFileNamesTheDaemon) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::runInPrivateMounts([] {
    DaemonDevice device(kTransforms);
    auto launcher = device.start({"-d"});
    RunResult r = launcher->wait(kLongHipDaemon);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(hasHipDaemon(r.out, "Running in background as daemon.\n")) << r.out;
    DetachedGuard guard;
    ASSERT_TRUE(waitFor([] { return stateOf() == "running"; }, kLongHipDaemon));
    const std::string pidText = readFile("/var/run/hip.pid");
    guard.pid = std::atoi(pidText.c_str());
    ASSERT_GT(guard.pid, 0);
    EXPECT_NE(guard.pid, launcher->pid());
    EXPECT_EQ(pidText, std::to_string(guard.pid) + "\n");
    ASSERT_EQ(::kill(guard.pid, SIGTERM), 0);
    EXPECT_TRUE(waitFor([] { return stateOf() == "finished"; }, kLongHipDaemon));
  });
}

// Options that pass the entry's screening but not the settings pass end in
// the usage, after the lock was taken and start-up began.
TEST(HipDaemon, ScreenedButUnknownOptionsEndInTheUsage) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::runInPrivateMounts([] {
    DaemonDevice device(kTransforms);
    RunResult r = device.start({"-p", "20000", "-t"})->wait(kLongHipDaemon);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(hasHipDaemon(r.out, "hip v4.0.2 daemon [options]\nAvailable options are:\n")) << r.out;
  });
}

}  // namespace
