// A platform change from the manager as a reversible job, over a session
// with the test manager: its status reports, the lock, refused
// configurations, keys that are no file names, and the roll-back when the
// session does not come back, with the restart taken by the test. The job
// runs on the test's thread, the dispatch thread not at all: what the job
// posts to it is read back from its queue.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "map2/cache/QueuedMessages.h"
#include "map2/client/ClientTestSupport.h"
#include "map2/client/M2Client.h"
#include "map2/client/M2MsgHandler.h"
#include "map2/conn/ConnTestSupport.h"
#include "map2/feature/JobQueue.h"
#include "map2/features/EventLoggingFeature.h"
#include "map2/features/PlatformFeatureLinuxAgent.h"
#include "map2/features/PlatformSessionSupport.h"
#include "map2/features/QueuedJobs.h"
#include "map2/features/ReversiblePlatformJob.h"
#include "support/ManualClock.h"
#include "support/TempDir.h"
#include "testmgr/ManagedDevice.h"
#include "testmgr/TestManager.h"
#include "vantor-common/conn/M2Utils.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/ConfigUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"

namespace {

using velomar::test::readFile;
using velomar::testmgr::Json;

PlatformFeaturePluggableImpl& implPlatformJob() {
  return PlatformFeaturePluggableImpl_ementation;
}

// Shared links only: the change builds no port group. As the device keeps
// it: checked, with its defaults.
std::string platformWithPlatformJob(const std::string& wan) {
  PlatformConfig cfg;
  EXPECT_TRUE(cfg.load(
      R"({"ports":[{"label":"p1","type":"wired","num":1,"interfaces":[{"ifname":"eth0"}]}],"links":[)" + wan +
      "]}"));
  EXPECT_TRUE(cfg.validate()) << cfg.getErrors();
  cfg.normalize();
  cfg.sortPorts();
  return cfg.toString();
}
const std::string kWan = R"({"id":1,"name":"wan","role":"shared","prio":1,"interfaces":["eth0"]})";
const std::string kWanPrio = R"({"id":1,"name":"wan","role":"shared","prio":3,"interfaces":["eth0"]})";

class PlatformJobTest : public PlatformSessionTest {
 protected:
  PlatformJobTest() : PlatformSessionTest("platform job pass phrase") {}

  void SetUp() override {
    // A change that is kept is applied for real, and the network manager
    // makes its overlay namespace: it must not reach the host's /run/netns.
    // This thread (and the threads it starts) gets mounts of its own, for
    // the rest of the program: threads started since share them, so it
    // cannot go back.
    static const bool ownMounts = [] {
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
      ::mkdir("/run/netns", 0755);
      return ::mount("tmpfs", "/run/netns", "tmpfs", 0, "mode=0755") == 0;
    }();
    ASSERT_TRUE(ownMounts);
    EventLoggingFeaturePluggableImpl_ementation.setRegistred();
    PlatformSessionTest::SetUp();
    if (HasFatalFailure()) return;
    QueuedJobs::take(*JobQueue::getInstance());
    clienttest::dispatched();
    platform = folder.dir.write("platform.json", platformWithPlatformJob(kWan));
    // A time of its own: the feature knows a file again by its time only.
    static long mtime = 5'000;
    ++mtime;
    const timeval t[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimes(platform.c_str(), t), 0);
    before = readFile(platform);
  }
  void TearDown() override {
    PlatformSessionTest::TearDown();
    QueuedJobs::take(*JobQueue::getInstance());
  }

  // The job a request queues, taken off the queue; its restarts are noted.
  std::unique_ptr<ReversiblePlatformJob> request(const std::string& key, const std::string& config) {
    JsonHash options;
    options.add("config", config);
    implPlatformJob().configurePlatform(key, &options);
    auto jobs = QueuedJobs::take(*JobQueue::getInstance());
    EXPECT_EQ(jobs.size(), 1u);
    if (jobs.size() != 1) return nullptr;
    auto* job = dynamic_cast<ReversiblePlatformJob*>(jobs[0].release());
    EXPECT_NE(job, nullptr);
    if (job != nullptr) job->setRestart([this](const std::string& reason) { restarts.push_back(reason); });
    return std::unique_ptr<ReversiblePlatformJob>(job);
  }
  // The status reports of request `key` the manager got, as "status" or
  // "status error-text", once `count` are in.
  std::vector<std::string> reports(const std::string& key, size_t count) {
    const auto isReport = [key](const velomar::testmgr::WireMessage& m) {
      if (!m.json.contains("data") || m.json["data"].value("event", "") != "yrd_request") return false;
      const Json request = Json::parse(m.json["data"].value("json", "{}"));
      return request.value("key", "") == key;
    };
    if (count > 0)
      mgr.waitFor({.verb = "publish", .pred = isReport}, velomar::testmgr::kDefaultWait, count - 1);
    std::vector<std::string> out;
    for (const auto& m : mgr.received({.verb = "publish", .pred = isReport})) {
      EXPECT_EQ(m.json["data"]["type"], "support");
      const Json request = Json::parse(m.json["data"].value("json", "{}"));
      EXPECT_EQ(request["request"], "status");
      const Json& options = request["options"];
      std::string line = options.value("status", "?");
      if (options.contains("error")) line += " " + options["error"].get<std::string>();
      out.push_back(line);
    }
    return out;
  }
  size_t publishedConfigs() {
    return mgr.count(
        {.verb = "publish",
         .channel = M2Utils::makeVantorChannel("yrd_publish"),
         .pred = [](const velomar::testmgr::WireMessage& m) { return publishes(m, "platform_config"); }});
  }

  std::string platform, before;
  std::vector<std::string> restarts;
};

// The manager hears "started" before anything changes, then "done"; the
// change stays, the configuration is published (no reconnection here), the
// network status and the features' notice go to the dispatch thread and the
// "ports" event is raised.
TEST_F(PlatformJobTest, AChangeThatKeepsTheSessionIsKeptAndReported) {
  auto job = request("req-keep", platformWithPlatformJob(kWan));
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(job->name, "reversible-req-keep");
  job->run();
  EXPECT_EQ(reports("req-keep", 2), (std::vector<std::string>{"started", "done"}));
  EXPECT_FALSE(job->isReconnectNeeded());
  EXPECT_FALSE(published("platform_config").is_null());
  EXPECT_TRUE(restarts.empty());
  const auto posted = clienttest::dispatched();
  for (const char* tag :
       {"job HipService::platformUpdated", "job ReversiblePlatformJob::successAction", "job velomar_event"})
    EXPECT_EQ(std::count(posted.begin(), posted.end(), tag), 1) << tag;
  EXPECT_TRUE(client->getConnection()->isConnectedWithSession());
  PlatformConfig saved;
  saved.load();
  EXPECT_TRUE(saved.isValid());
}

// Refused before anything changes: a configuration that is no JSON or does
// not validate ("started" first), a lock held elsewhere, a key that is no
// plain file name (neither reports "started").
TEST_F(PlatformJobTest, RefusedChangesReportErrorAndChangeNothing) {
  auto notJson = request("req-json", "{\"ports\":[");
  notJson->run();
  EXPECT_EQ(reports("req-json", 2),
            (std::vector<std::string>{"started", R"(error {"base":"invalid_json"})"}));

  auto invalid = request("req-invalid", R"({"ports":[{"label":7}],"links":"x"})");
  invalid->run();
  const auto got = reports("req-invalid", 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "started");
  EXPECT_EQ(got[1].rfind("error {", 0), 0u) << got[1] << ": the validation report";

  auto locked = request("req-locked", platformWithPlatformJob(kWanPrio));
  const int fd = fileutils_acquirelock(locked->getLockFile().c_str(), 0);
  ASSERT_GE(fd, 0);
  locked->run();
  fileutils_releaselock(fd, locked->getLockFile().c_str());
  EXPECT_EQ(reports("req-locked", 1), std::vector<std::string>{"error locking_error"});

  auto unsafe = request("..", platformWithPlatformJob(kWanPrio));
  unsafe->run();
  EXPECT_EQ(reports("..", 1), std::vector<std::string>{"error"});

  EXPECT_EQ(readFile(platform), before);
  EXPECT_EQ(publishedConfigs(), 0u);
  EXPECT_TRUE(restarts.empty());
  const auto posted = clienttest::dispatched();
  EXPECT_EQ(std::count(posted.begin(), posted.end(), "job HipService::platformUpdated"), 0);
}

// An underlay change reconnects; with the manager refusing every new
// session the time-out passes, the saved files come back, the features hear
// of the failed change's flags and the process restarts.
TEST_F(PlatformJobTest, AChangeThatLosesTheSessionIsRolledBackAndRestarts) {
  folder.dir.write("vantor.conf", "cloud_auto_config=on\n");
  auto job = request("req-cut", platformWithPlatformJob(kWanPrio));
  ASSERT_NE(job, nullptr);
  mgr.setSessionPolicy({.mode = velomar::testmgr::SessionPolicy::Refuse});
  job->run();

  EXPECT_EQ(job->getChangeFlags(), 2);
  EXPECT_TRUE(job->isReconnectNeeded());
  EXPECT_EQ(restarts, std::vector<std::string>{"platform_rollback"});
  EXPECT_EQ(readFile(platform), before);
  EXPECT_EQ(readFile(DeviceUtils::getConfigPath("vantor.conf")), "cloud_auto_config=on\n");
  EXPECT_TRUE(log.has("timeout, rolling back config"));
  EXPECT_TRUE(log.has("Rebooting Velomar because configuration job failed"));
  EXPECT_EQ(reports("req-cut", 1).front(), "started");
  // Reported with the next session, by whichever process holds it.
  std::string pending;
  EXPECT_TRUE(DeviceUtils::readFile1(ReversiblePlatformJob::pendingReportPath(), pending));
  EXPECT_EQ(pending, "req-cut");
  FileUtils::removeFile(ReversiblePlatformJob::pendingReportPath());
  EXPECT_EQ(publishedConfigs(), 0u);
  const auto posted = clienttest::dispatched();
  EXPECT_EQ(std::count(posted.begin(), posted.end(), "job ReversiblePlatformJob::rollbackAction"), 1);
  EXPECT_EQ(std::count(posted.begin(), posted.end(), "job ReversiblePlatformJob::successAction"), 0);
}

// Roll-backs no session has heard of yet, one key a line (two changes cut
// short, and a line far longer than any key): the next session reports
// each of them, the long one bounded as a logged value is, and the file
// goes.
TEST_F(PlatformJobTest, EveryPendingRollBackIsReportedWithTheNextSession) {
  const std::string longKey(9000, 'k');
  const std::string mark = "...(9000 bytes)";
  const std::string boundedKey = std::string(8192 - mark.size(), 'k') + mark;
  std::filesystem::create_directories(DeviceUtils::getStatePath(""));
  ASSERT_TRUE(
      FileUtils::writeFile(ReversiblePlatformJob::pendingReportPath(), {"req-first", "req-second", longKey})
          .is_success());
  ReversiblePlatformJob::reportRollBack();
  EXPECT_EQ(reports("req-first", 1), std::vector<std::string>{"error rolled_back"});
  EXPECT_EQ(reports("req-second", 1), std::vector<std::string>{"error rolled_back"});
  EXPECT_EQ(reports(boundedKey, 1), std::vector<std::string>{"error rolled_back"});
  EXPECT_EQ(reports(longKey, 0), std::vector<std::string>{});
  EXPECT_EQ(log.count("Platform change rolled back, reported"), 3);
  EXPECT_FALSE(FileUtils::pathExists(ReversiblePlatformJob::pendingReportPath()));
}

}  // namespace
