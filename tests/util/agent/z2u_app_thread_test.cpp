// The agent's main thread run for real in a forked child with private
// mounts: its own profile folder, a pipe of the test's own as the daemon's
// signal pipe, a management client whose connection finds no manager, and
// the plug-in's queue and one feature of the agent service played by the
// test.
#include "util/agent/z2u_app_thread.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "map2/cache/QueuedMessages.h"
#include "map2/client/M2Client.h"
#include "map2/conn/M2Connection.h"
#include "map2/feature/interfaces/M2CacheFeature.h"
#include "map2/service/HipService.h"
#include "support/Background.h"
#include "support/PrivateMounts.h"
#include "support/Root.h"
#include "support/TempDir.h"
#include "util/hip_signals.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/log/Emitter.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"
#include "vantor-common/qvl-basic/log/Logger.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcServer.h"

extern std::atomic<bool> g_fRestarting;
extern std::atomic<int> g_z2uPassMillis;

namespace {

using namespace std::chrono_literals;
using velomar::test::eventually;

const std::string kProfileZ2uAppThread = "/opt/qvl/profiles/p1/";
const std::string kKeys = kProfileZ2uAppThread + "peer_public_keys";

std::set<std::string> threadNames() {
  std::set<std::string> names;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return names;
  while (dirent* e = ::readdir(tasks)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name)) names.insert(name);
  }
  ::closedir(tasks);
  return names;
}

bool dirExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Stands in for a feature of the agent service: what it was told, and
// which threads ran when the service initialised it.
class RecordingFeature : public M2CacheFeaturePluggable {
 public:
  void doPeriodic(const std::string&) override {}
  void initialize(const Settings&, const PlatformConfig*) override { threadsAtInitialize = threadNames(); }
  void handleSignal(int signum) override {
    std::lock_guard lock(mutex);
    signals.push_back(signum);
  }
  std::vector<int> received() {
    std::lock_guard lock(mutex);
    return signals;
  }
  std::set<std::string> threadsAtInitialize;

 private:
  std::mutex mutex;
  std::vector<int> signals;
};
RecordingFeature featureZ2u;

// What had happened when the connection thread first looked for a manager;
// it finds none, so it backs off and never connects.
struct StartView {
  std::set<std::string> threads;
  bool keysFolder = false;
  size_t toPlugin = 0;
  bool socket = false;
};

class Agent;
Agent* runningZ2uAppThread = nullptr;

class NoManagerConnection : public M2Connection {
 public:
  using M2Connection::M2Connection;
  void lookupMapServers(std::list<MapServerInfo>&, bool, bool) override;
};

// One agent per process, as the daemon runs it.
class Agent {
 public:
  Agent() {
    runningZ2uAppThread = this;
    ::mkdir("/opt/qvl/profiles", 0755);
    velomar::test::useProfile("p1");
    std::ofstream(kProfileZ2uAppThread + "vantor.conf") << "log_level=INFO\n";
    DeviceUtils::resetPaths();
    // The process's logger first, so the agent's call leaves the capture alone.
    logger_initialize("z2utest");
    capture = std::make_unique<GlobalCapture>();
    M2Client::setInstance(&client);
  }
  ~Agent() {
    M2Client::setInstance(nullptr);
    runningZ2uAppThread = nullptr;
  }

  // A pipe in the daemon's place; with `onStdin` its read end is descriptor 0.
  void makePipe(bool onStdin) {
    if (onStdin) ::close(0);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    if (onStdin) ASSERT_EQ(fds[0], 0);
    pipe_fds[0] = fds[0];
    writeEnd = fds[1];
  }
  void send(int32_t signum) { ASSERT_EQ(::write(writeEnd, &signum, sizeof signum), 4); }

  void start() {
    ASSERT_EQ(::pthread_create(
                  &thread, nullptr,
                  [](void*) -> void* {
                    z2u_app_thread(nullptr);
                    runningZ2uAppThread->ended = true;
                    return nullptr;
                  },
                  nullptr),
              0);
    ASSERT_TRUE(eventually([&] { return seen.load(); })) << "the connection thread never started";
  }
  bool endsWithin(std::chrono::milliseconds limit) {
    if (!velomar::test::waitFor([&] { return ended.load(); }, limit)) return false;
    ::pthread_join(thread, nullptr);
    return true;
  }
  M2Connection& connection() { return *client.getConnection(); }

  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const auto& l : capture->snapshot()) out.push_back(l.content);
    return out;
  }
  // Index of the first captured line holding `text`, or -1.
  int lineOf(const std::string& text) {
    const auto all = lines();
    for (size_t i = 0; i < all.size(); ++i)
      if (all[i].find(text) != std::string::npos) return static_cast<int>(i);
    return -1;
  }

  cacheupdatetest::PluginQueue plugin;
  std::unique_ptr<GlobalCapture> capture;
  M2Client client{[](M2Client* self) { return new NoManagerConnection(self); }};
  std::mutex viewMutex;
  StartView view;
  std::atomic<bool> seen{false};
  std::atomic<bool> ended{false};
  pthread_t thread{};
  int writeEnd = -1;
};

void NoManagerConnection::lookupMapServers(std::list<MapServerInfo>&, bool, bool) {
  if (runningZ2uAppThread == nullptr || runningZ2uAppThread->seen.load()) return;
  std::lock_guard lock(runningZ2uAppThread->viewMutex);
  runningZ2uAppThread->view.threads = threadNames();
  runningZ2uAppThread->view.keysFolder = dirExists(kKeys);
  runningZ2uAppThread->view.toPlugin = cacheupdatetest::QueuedMessages::count(runningZ2uAppThread->plugin);
  runningZ2uAppThread->view.socket = JsonRpcServer::get_instance() != nullptr;
  runningZ2uAppThread->seen = true;
}

struct EndCase {
  const char* name;
  int signum;
  bool pipeOnStdin;
};

class Z2uEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(Z2uEnd, StartsInOrderAndEndsOnTheSignalInShutdownOrder) {
  VELOMAR_REQUIRE_ROOT();
  const EndCase c = GetParam();
  velomar::test::runInPrivateMounts([&c] {
    Agent agent;
    agent.makePipe(c.pipeOnStdin);
    agent.start();

    // The service came before the dispatch thread and the job queue; all
    // else before the connection.
    EXPECT_EQ(featureZ2u.threadsAtInitialize.count("m2mh"), 0u);
    EXPECT_EQ(featureZ2u.threadsAtInitialize.count("jobq"), 0u);
    ASSERT_NE(HipService::getInstance(), nullptr);
    {
      std::lock_guard lock(agent.viewMutex);
      for (const char* t : {"mapclient", "m2mh", "jobq", "jrpcsvr"})
        EXPECT_EQ(agent.view.threads.count(t), 1u) << t;
      EXPECT_TRUE(agent.view.keysFolder);
      EXPECT_EQ(agent.view.toPlugin, 1u);
      EXPECT_TRUE(agent.view.socket);
    }
    auto toPlugin = cacheupdatetest::QueuedMessages::take(agent.plugin);
    ASSERT_EQ(toPlugin.size(), 1u);
    EXPECT_EQ(toPlugin[0]->getStringValue("msg"), "hello");
    EXPECT_EQ(toPlugin[0]->getStringValue("source"), "vnm2");
    struct stat st {};
    ASSERT_EQ(::stat(kKeys.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_TRUE(
        eventually([] { return ::access((kProfileZ2uAppThread + "velomar.sock").c_str(), F_OK) == 0; }));
    EXPECT_EQ(agent.lineOf("z2u thread is running..."), 0);

    agent.send(c.signum);
    ASSERT_TRUE(agent.endsWithin(20s));
    const std::set<std::string> left = threadNames();
    for (const char* t : {"mapclient", "m2mh", "jobq", "m2conn"}) EXPECT_EQ(left.count(t), 0u) << t;
    ASSERT_NE(JsonRpcServer::get_instance(), nullptr);
    EXPECT_TRUE(JsonRpcServer::get_instance()->isShutdown());
    const int disconnected = agent.lineOf("M2Connection::disconnect complete");
    const int terminating = agent.lineOf("MapClient thread terminating");
    EXPECT_GE(disconnected, 0);
    EXPECT_GT(terminating, disconnected);
    EXPECT_TRUE(featureZ2u.received().empty()) << "an ending signal is not the features'";
  });
}

INSTANTIATE_TEST_SUITE_P(Agent, Z2uEnd,
                         ::testing::Values(EndCase{"sigterm", SIGTERM, false},
                                           EndCase{"sighup", SIGHUP, false},
                                           // Standard input closed: the daemon's pipe gets descriptor 0.
                                           EndCase{"sigterm_pipe_on_descriptor_0", SIGTERM, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Z2uSignals, OtherSignalsReachTheServiceAndExitEndsThePassInProgress) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::runInPrivateMounts([] {
    // A pass far longer than the test: only a wake-up ends it.
    g_z2uPassMillis = 3'600'000;
    Agent agent;
    agent.makePipe(false);
    agent.start();

    agent.send(SIGUSR1);
    agent.send(SIGINT);
    EXPECT_TRUE(eventually([] { return featureZ2u.received().size() == 2; }));
    EXPECT_EQ(featureZ2u.received(), (std::vector<int>{10, 2}));
    EXPECT_FALSE(agent.ended.load());

    // No signal comes: the pass in progress ends at once (a failed start-up
    // waits for this before it exits), not on its time-out; the bound only
    // gives up.
    exit_z2u_app();
    ASSERT_TRUE(agent.endsWithin(60s));
    EXPECT_GE(agent.lineOf("MapClient thread terminating"), 0);
  });
}

TEST(Z2uSignals, RestartFlagsTheConnectionOnceAtTheEndOfThePass) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::runInPrivateMounts([] {
    // A folder from before is kept as it is.
    ::mkdir("/opt/qvl/profiles", 0755);
    ::mkdir(kProfileZ2uAppThread.c_str(), 0755);
    ::mkdir(kKeys.c_str(), 0700);
    Agent agent;
    agent.makePipe(false);
    agent.start();
    // The connection's first cycle ends by clearing the flag: restart only
    // once it waits before the next one.
    ASSERT_TRUE(eventually([&] { return agent.connection().getBackoffTime() != 0; }));
    EXPECT_FALSE(agent.connection().getErrorFlag());

    restart_z2u_app();
    // SIGCHLD only ends the pass.
    agent.send(SIGCHLD);
    EXPECT_TRUE(eventually([&] { return agent.connection().getErrorFlag(); }));
    EXPECT_TRUE(eventually([] { return !g_fRestarting.load(); }));
    EXPECT_TRUE(eventually([] { return featureZ2u.received() == std::vector<int>{17}; }));

    agent.send(SIGTERM);
    ASSERT_TRUE(agent.endsWithin(20s));
    struct stat st {};
    ASSERT_EQ(::stat(kKeys.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  });
}

// Keeps every line in a file, which outlives a child that ends at once.
class FileEmitter : public BasicLog::Emitter {
 public:
  explicit FileEmitter(const std::string& path) : out(path) {}
  void send_one_line(qvl_loglevel, const std::string&, const std::string& content) override {
    out << content << std::endl;
  }
  std::ofstream out;
};

TEST(Z2uStart, AKeyFolderThatCannotBeMadeEndsTheProcessWith101) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::TempDir dir{"z2u"};
  const std::string logFile = dir.file("log");
  const int status = velomar::test::runInPrivateMountsStatus([&] {
    ::mkdir("/opt/qvl/profiles", 0755);
    velomar::test::useProfile("p1");
    // The configuration folder's parent does not exist.
    ::setenv("QVL_CONFIG_DIR", "/opt/qvl/missing/config/", 1);
    DeviceUtils::resetPaths();
    logger_initialize("z2utest");
    BasicLog::set_emitter(new FileEmitter(logFile));
    M2Client client{[](M2Client* self) { return new NoManagerConnection(self); }};
    M2Client::setInstance(&client);
    z2u_app_thread(nullptr);
  });
  EXPECT_EQ(status, 101);
  std::ifstream in(logFile);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Could not create dir"), std::string::npos) << text;
  EXPECT_NE(text.find("peer_pubkey_dir=/opt/qvl/missing/config/peer_public_keys"), std::string::npos) << text;
}

}  // namespace
