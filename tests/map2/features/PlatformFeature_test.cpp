// The platform feature without port groups of its own: the change flags,
// the configuration cache, the look-ups, the refused platform changes, the
// debounced requests, the activity timer from the cache's attributes and the
// agent tunnel's overlay address in the settings file and "platform.json".
// The dispatch thread does not run: the test runs its jobs and idle passes.
#include "map2/features/PlatformFeatureLinuxAgent.h"
#include "map2/features/PlatformSessionSupport.h"
#include "map2/features/QueuedJobs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "map2/cache/M2Cache.h"
#include "map2/cache/QueuedMessages.h"
#include "map2/client/ClientTestSupport.h"
#include "map2/client/M2Client.h"
#include "map2/client/M2MsgHandler.h"
#include "map2/conn/ConnTestSupport.h"
#include "map2/feature/JobQueue.h"
#include "map2/feature/PluggablePeriodical.h"
#include "map2/features/EventLoggingFeature.h"
#include "map2/service/AppMgrEvents.h"
#include "support/ManualClock.h"
#include "support/TempDir.h"
#include "testmgr/ManagedDevice.h"
#include "testmgr/TestManager.h"
#include "vantor-common/conn/M2Utils.h"
#include "vantor-common/qvl-basic/files/ConfigUtils.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/rpc/JsonMessage.h"
#include "vantor-common/qvl-basic/time/timeutils.h"

namespace {

using cacheupdatetest::QueuedMessages;
using velomar::test::ManualClock;
using velomar::test::readFile;
using velomar::test::ScopedClock;

constexpr int64_t kSecondPlatformFeature = 1'000'000;

// The feature is one process-wide object, so whatever a test leaves in it or its queues is still
// there for the next one. The fixture's SetUp and TearDown drain the queues around each test for
// that reason.
PlatformFeaturePluggableImpl& implPlatformFeature() {
  return PlatformFeaturePluggableImpl_ementation;
}

// Text that does not parse fails the test, but the caller still gets an empty object and can go
// on. Text that parses to something other than an object gives an empty object without a failure.
// The cast follows the asObject() check, and release() hands the parsed node to the returned
// pointer, so it is freed once.
std::unique_ptr<JsonHash> objectPlatformFeature(const std::string& text) {
  std::unique_ptr<JsonNode> node(JsonUtil::parse(text));
  EXPECT_NE(node, nullptr) << text;
  if (node == nullptr || node->asObject() == nullptr) return std::make_unique<JsonHash>();
  return std::unique_ptr<JsonHash>(static_cast<JsonHash*>(node.release()));
}

// A failed load is recorded as a test failure, yet the configuration is returned in whatever state
// load() left it, so later failures of the same test may only follow from this one.
PlatformConfig configPlatformFeature(const std::string& text) {
  PlatformConfig cfg;
  EXPECT_TRUE(cfg.load(text)) << text;
  return cfg;
}

// A device with one wired port, a shared link on it and the links given.
std::string platformWith(const std::string& links, const std::string& ports = "") {
  // Both arguments are spliced in directly behind an existing array element, so each non-empty
  // fragment must begin with a comma: ",{"id":3,...}" makes a second link behind link 1. An empty
  // fragment leaves just port p1 and link 1.
  return R"({"ports":[{"label":"p1","type":"wired","num":1,"interfaces":[{"ifname":"eth0"}]})" + ports +
         R"(],"links":[{"id":1,"name":"wan","role":"shared","prio":1,"interfaces":["eth0"]})" + links + "]}";
}

// Counts the notifications of the host application's sink.
class SinkPlatformFeature : public AppMgrEventsInterface {
 public:
  bool onUserRequest(int, const std::map<std::string, std::string>&, bool) override { return false; }
  void onStatus(int, int, const std::string&) override {}
  void AgentOverlayIPChanged() override { ++told; }
  int told = 0;
};

// Stands in for the running agent: a temporary device folder, a clock moved by hand, a client
// built from an empty connection factory and a counting sink. Nothing queued runs by itself; a
// test advances the clock, calls handler().idle() to release debounced requests that are due, then
// runJobs() to execute them.
class PlatformFeatureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    implPlatformFeature().setRegistred();
    M2Client::setInstance(&client);
    // Messages an earlier test left in the shared handler are thrown away, so counts and tags
    // start from nothing.
    QueuedMessages::take(handler());
    AppMgrEventsInterface::registerSink(&sink);
  }
  void TearDown() override {
    // The sink is a member of the fixture, so it is unregistered before the leftover jobs run and
    // before it is destroyed.
    AppMgrEventsInterface::registerSink(nullptr);
    PluggablePeriodical::remove(&implPlatformFeature());
    QueuedMessages::runJobs(handler());
    // Ten seconds is well past the 2 s settling time, so a debounced request still pending comes
    // due in the idle pass below instead of leaking into the next test. What that pass queues is
    // then taken and dropped unrun.
    clock.advance(10 * kSecondPlatformFeature);
    handler().idle();
    QueuedMessages::take(handler());
    // Comes last because the leftover jobs run above may still reach the client's cache, as the
    // forced reconfiguration does.
    M2Client::setInstance(nullptr);
  }

  static M2MsgHandler& handler() { return *M2MsgHandler::getInstance(); }
  std::string settings(const char* key) {
    return ConfigUtils::getConfigValue(DeviceUtils::getDefaultConfigFullName(), key);
  }
  // Runs what waits for the dispatch thread; returns the tags of its jobs.
  std::vector<std::string> runJobs() {
    std::vector<std::string> tags;
    // The queue is emptied once before the loop, so a job queued by one of these jobs waits for
    // the next call. Messages other than "run_async" are taken as well but dropped unhandled.
    for (auto& m : QueuedMessages::take(handler())) {
      if (m->getMessageName() != "run_async") continue;
      tags.push_back(m->getStringValue("tag"));
      handler().handle(m.get());
    }
    return tags;
  }
  // Writes straight into the client's cache under the attributes channel, so no session with a
  // manager is needed.
  void setAttributes(const std::string& json) {
    client.getCache()->update(M2Utils::makeVantorChannel("attributes"), *objectPlatformFeature(json), "m1",
                              false);
  }
  // Looks the feature up under the default name derived from the object, so a timer registered
  // under another name would not be found.
  bool hasTimer() {
    return PluggablePeriodical::registered().count(
               PluggablePeriodical::defaultName(&implPlatformFeature())) != 0;
  }

  // Members are destroyed in reverse order: the client goes while the manual clock is still
  // installed, and the folder goes last. The clock has to stand before the scope that refers to
  // it.
  conntest::DeviceFolder folder;
  ManualClock clock;
  ScopedClock scoped{clock};
  conntest::LogLines log;
  M2Client client{M2Client::ConnectionFactory()};
  SinkPlatformFeature sink;
};

// The four change bits by what differs between the old and the new file.
TEST_F(PlatformFeatureTest, ChangeFlagsFollowWhatDiffers) {
  const std::string device = R"(,{"id":3,"name":"lan","role":"device","interfaces":[]})";
  struct Case {
    const char* name;
    std::string old, fresh;
    int flags;
  };
  // The expected value is a sum of bits: 1 for the ports, 2 for a shared link, 4 for a device
  // link. A changed bypass on a shared link, or going from two shared links to three, sets 2 and 4
  // together, hence 6, while another member of a shared link sets 2 alone.
  const Case cases[] = {
      {"same file", platformWith(device), platformWith(device), 0},
      {"device link only", platformWith(device),
       platformWith(R"(,{"id":3,"name":"lan","role":"device","snat":true,"interfaces":[]})"), 4},
      {"bypass on a shared link", platformWith(device),
       R"({"ports":[{"label":"p1","type":"wired","num":1,"interfaces":[{"ifname":"eth0"}]}],
           "links":[{"id":1,"name":"wan","role":"shared","bypass":true,"interfaces":["eth0"]},
                    {"id":3,"name":"lan","role":"device","interfaces":[]}]})",
       6},
      {"other member of a shared link", platformWith(device),
       R"({"ports":[{"label":"p1","type":"wired","num":1,"interfaces":[{"ifname":"eth0"}]}],
           "links":[{"id":1,"name":"wan","role":"shared","priority":3,"interfaces":["eth0"]},
                    {"id":3,"name":"lan","role":"device","interfaces":[]}]})",
       2},
      {"a third shared link", platformWith(device + R"(,{"id":2,"role":"shared","interfaces":[]})"),
       platformWith(device +
                    R"(,{"id":2,"role":"shared","interfaces":[]},{"id":5,"role":"shared","interfaces":[]})"),
       6},
      {"ports", platformWith(device),
       platformWith(device, R"(,{"label":"p2","type":"wired","num":2,"interfaces":[{"ifname":"eth1"}]})"), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh list for each case, so names reported for one case cannot carry over into the next.
    std::vector<std::string> removed;
    EXPECT_EQ(implPlatformFeature().diffConfigs(configPlatformFeature(c.old), configPlatformFeature(c.fresh),
                                                removed),
              c.flags);
  }
}

TEST_F(PlatformFeatureTest, APortChangeListsTheVlansThatGo) {
  // The old file has VLANs 10 and 20 on eth0 and the new one only 20, so the out list must hold
  // just "eth0.10". The links are empty in both files, which keeps the result at the port bit, 1.
  const std::string vlans = R"({"ports":[{"label":"p1","type":"wired","num":1,"interfaces":[
      {"ifname":"eth0"},{"ifname":"eth0.10","vlan":true,"vlan_parent":"eth0","vlan_tag":10},
      {"ifname":"eth0.20","vlan":true,"vlan_parent":"eth0","vlan_tag":20}]}],"links":[]})";
  const std::string fewer = R"({"ports":[{"label":"p1","type":"wired","num":1,"interfaces":[
      {"ifname":"eth0"},{"ifname":"eth0.20","vlan":true,"vlan_parent":"eth0","vlan_tag":20}]}],"links":[]})";
  std::vector<std::string> removed;
  EXPECT_EQ(
      implPlatformFeature().diffConfigs(configPlatformFeature(vlans), configPlatformFeature(fewer), removed),
      1);
  EXPECT_EQ(removed, std::vector<std::string>{"eth0.10"});
}

TEST_F(PlatformFeatureTest, TheCachedConfigurationFollowsTheFilesModificationTime) {
  // A missing file still yields an object, one that says it is invalid, so callers test isValid()
  // and not the pointer.
  EXPECT_FALSE(implPlatformFeature().getPlatformConfig()->isValid()) << "no file yet";
  const std::string path = folder.dir.write("platform.json", platformWith(""));
  const auto first = implPlatformFeature().getPlatformConfig();
  EXPECT_TRUE(first->isValid());
  EXPECT_EQ(implPlatformFeature().getPlatformConfig(), first) << "same time, same object";

  // A rewrite that keeps the time is not seen; a new time is.
  struct stat st {};
  // The times are read before the rewrite, since writing the file changes them and they are put
  // back afterwards.
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  folder.dir.write("platform.json", "not json");
  // utimes() takes microseconds while stat() gives nanoseconds, so up to 999 ns can be lost:
  // 123456789 ns becomes 123456 µs. The "same time" check below therefore relies on a comparison
  // no finer than microseconds.
  const timeval kept[2] = {{st.st_atim.tv_sec, st.st_atim.tv_nsec / 1000},
                           {st.st_mtim.tv_sec, st.st_mtim.tv_nsec / 1000}};
  ASSERT_EQ(::utimes(path.c_str(), kept), 0);
  // The content is now "not json", so getting the first object back shows that the file was not
  // read again.
  EXPECT_EQ(implPlatformFeature().getPlatformConfig(), first);
  // Only the modification time moves, by five seconds, so the change shows even when times are
  // compared in whole seconds. The access time stays as it was.
  const timeval later[2] = {kept[0], {st.st_mtim.tv_sec + 5, 0}};
  ASSERT_EQ(::utimes(path.c_str(), later), 0);
  const auto second = implPlatformFeature().getPlatformConfig();
  EXPECT_NE(second, first);
  EXPECT_FALSE(second->isValid()) << "a file that does not parse";
  EXPECT_TRUE(first->isValid()) << "holders keep the older object";

  ::unlink(path.c_str());
  // With the file gone the cached object must not be served any longer. The JSON form then falls
  // back to an empty object, and its caller owns the returned node, which is why it is wrapped in
  // a unique_ptr.
  EXPECT_FALSE(implPlatformFeature().getPlatformConfig()->isValid());
  EXPECT_EQ(std::unique_ptr<RawJson>(implPlatformFeature().getPlatformConfigJson())->toString(), "{}");
}

// Reaches the feature's configuration-pass lock, which only its own code
// takes.
struct PassLock : PlatformFeaturePluggableImpl {
  // A protected member may be named through a derived class, and the resulting member pointer
  // belongs to the base that declares the mutex, so it can be applied to the real feature. No
  // PassLock object is ever created.
  static qvl::RecursiveMutex& of(PlatformFeatureLinuxBase& feature) { return feature.*(&PassLock::mutex); }
};

// A configuration pass holds the feature's lock while it reads the agent's
// cache; the cache's update asks for the configuration while holding the
// cache's lock. Reading the configuration must not wait for a pass, or the
// two wait for each other for good.
TEST_F(PlatformFeatureTest, TheConfigurationIsReadWhileAPassHoldsTheFeatureLock) {
  folder.dir.write("platform.json", platformWith(""));
  qvl::ScopedLock pass(PassLock::of(implPlatformFeature()));
  // The read needs a thread of its own: the mutex is recursive, so this thread could take it again
  // and the test would pass even if the read did lock. launch::async rules out a deferred call
  // that would run here in get().
  auto reading = std::async(std::launch::async, [] {
    const bool valid = implPlatformFeature().getPlatformConfig()->isValid();
    const std::string json =
        std::unique_ptr<RawJson>(implPlatformFeature().getPlatformConfigJson())->toString();
    return valid && json.find("\"links\"") != std::string::npos;
  });
  // Generous: a read that waits for the lock never ends while it is held.
  const std::future_status status = reading.wait_for(std::chrono::seconds(60));
  pass.unlock();  // lets a waiting read end, so the test ends either way
  ASSERT_EQ(status, std::future_status::ready) << "the configuration waited for the pass";
  EXPECT_TRUE(reading.get());
}

TEST_F(PlatformFeatureTest, DefaultOverlayPortGroupPrefersTheAgentTunnel) {
  struct Case {
    const char* name;
    std::string links;
    int id;
  };
  // A link marked as agent tunnel wins even when it is disabled and stands behind an enabled
  // device link: 8 is chosen over 5. Without one, the disabled link 3 is skipped and 5 is taken.
  // The shared link 1 does not count, so a platform with no device link answers -1.
  const Case cases[] = {
      {"first enabled device link",
       R"(,{"id":3,"name":"d3","role":"device","disabled":true,"interfaces":[]},{"id":5,"name":"d5","role":"device","interfaces":[]})",
       5},
      {"agent tunnel",
       R"(,{"id":3,"name":"d3","role":"device","agent_tunnel":true,"interfaces":[]},{"id":5,"name":"d5","role":"device","interfaces":[]})",
       3},
      {"disabled agent tunnel",
       R"(,{"id":5,"name":"d5","role":"device","interfaces":[]},{"id":8,"name":"d8","role":"device","agent_tunnel":true,"disabled":true,"interfaces":[]})",
       8},
      {"no device link", "", -1},
  };
  // Files written in quick succession can get the same modification time, and the cache would then
  // answer with the previous case's configuration. Each case is stamped 1, 2, 3 and so on, in
  // seconds since the epoch, to force a new read.
  int64_t mtime = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = folder.dir.write("platform.json", platformWith(c.links));
    const timeval t[2] = {{mtime, 0}, {mtime, 0}};
    ++mtime;
    ASSERT_EQ(::utimes(path.c_str(), t), 0);
    EXPECT_EQ(implPlatformFeature().getDefaultOverlayPortGroup(), c.id);
  }
}

TEST_F(PlatformFeatureTest, FirstInterfaceNameWithoutPortGroupsComesFromTheLink) {
  folder.dir.write("platform.json",
                   platformWith(R"(,{"id":3,"name":"lan","role":"device","interfaces":["eth3","eth4"]})",
                                R"(,{"label":"p2","type":"wired","num":2,"interfaces":[{"ifname":"eth3"}]},)"
                                R"({"label":"p3","type":"wired","num":3,"interfaces":[{"ifname":"eth4"}]})"));
  // Link 3 lists eth3 before eth4, so the first is the answer. No link has the id 9, which gives
  // an empty name and not an error.
  EXPECT_EQ(implPlatformFeature().getFirstInterfaceName(3), "eth3");
  EXPECT_EQ(implPlatformFeature().getFirstInterfaceName(9), "");
  folder.dir.write("platform.json", "{");
  const std::string path = DeviceUtils::getConfigPath("platform.json");
  // The stamp of 42 s differs from the time of the first write, so the valid configuration read
  // above is dropped and the broken text is really loaded.
  const timeval t[2] = {{42, 0}, {42, 0}};
  ASSERT_EQ(::utimes(path.c_str(), t), 0);
  EXPECT_EQ(implPlatformFeature().getFirstInterfaceName(3), "");
  EXPECT_TRUE(log.has("getFirstInterfaceName: invalid platform.json"));
}

// A configuration that does not parse or validate is refused with its
// reason, and the file on the device stays as it was.
TEST_F(PlatformFeatureTest, APlatformChangeThatIsRefusedLeavesTheFileAlone) {
  const std::string before = platformWith("");
  folder.dir.write("platform.json", before);
  struct Case {
    const char* name;
    std::unique_ptr<JsonHash> message;
    std::string error;
  };
  // "config" carries the platform as a string of JSON, not as a nested object. Text cut off in the
  // middle and a missing member give the same error. The third parses but has a number as label
  // and a string as links, so it fails validation; its empty expected text selects the looser
  // check of the report below.
  Case cases[] = {
      {"not json", objectPlatformFeature(R"({"config":"{\"ports\":["})"), R"({"base":"invalid_json"})"},
      {"no config", objectPlatformFeature("{}"), R"({"base":"invalid_json"})"},
      {"invalid", objectPlatformFeature(R"({"config":"{\"ports\":[{\"label\":7}],\"links\":\"x\"}"})"), ""},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new change object per case, so the error compared is the one this call set.
    PlatformFeaturePluggableImpl::PlatformChange change;
    EXPECT_FALSE(implPlatformFeature().applyPlatformChange(*c.message, change));
    if (!c.error.empty()) {
      EXPECT_EQ(change.error, c.error);
    } else {
      // The validation report, as JSON.
      std::unique_ptr<JsonNode> report(JsonUtil::parse(change.error));
      ASSERT_NE(report, nullptr) << change.error;
      EXPECT_NE(change.error, "{}");
    }
    // Compared as text, so even a rewrite with equal content but other formatting would fail.
    EXPECT_EQ(readFile(DeviceUtils::getConfigPath("platform.json")), before);
    EXPECT_TRUE(runJobs().empty()) << "nothing told to the features";
  }
}

// The request only queues the change, a job of its own holding its own copy
// of the message. Without a manager to take its "started" report, the job
// changes nothing.
TEST_F(PlatformFeatureTest, APlatformChangeIsAJobOnTheQueueWithItsOwnMessage) {
  const std::string before = platformWith("");
  folder.dir.write("platform.json", before);
  // Jobs that earlier tests left on the shared queue are taken off, so the count of one below
  // belongs to this request.
  QueuedJobs::take(*JobQueue::getInstance());
  {
    // The message dies at the end of this block, before the job runs. A job that kept only the
    // pointer would read freed memory, so this checks that the request copies what it needs.
    auto message = std::make_unique<JsonHash>();
    message->add("config", platformWith(R"(,{"id":3,"name":"lan","role":"device","interfaces":[]})"));
    implPlatformFeature().configurePlatform("req-1", message.get());
  }
  EXPECT_TRUE(runJobs().empty());
  auto jobs = QueuedJobs::take(*JobQueue::getInstance());
  ASSERT_EQ(jobs.size(), 1u);
  // The job's name is built from the request id, so each request can be told apart on the queue.
  EXPECT_EQ(jobs[0]->name, "reversible-req-1");
  // Run here on the test's own thread. The job gives up when its first status report is not taken,
  // before it writes the file or tells the features.
  jobs[0]->run();
  EXPECT_TRUE(log.has("ReversiblePlatformJob: status not taken by the manager"));
  EXPECT_EQ(readFile(DeviceUtils::getConfigPath("platform.json")), before);
  EXPECT_TRUE(runJobs().empty());
}

// One run per tag however many requests came within 2 s; the forced one
// rebuilds the overlay model before asking for the update.
TEST_F(PlatformFeatureTest, ReconfigureRequestsSettleIntoOneRunPerTag) {
  // Ten requests 100,000 µs apart spread over one second, inside the 2 s window, so they must fold
  // into a single pending entry.
  for (int i = 0; i < 10; ++i) {
    implPlatformFeature().reconfigurePortGroups(true, "burst");
    clock.advance(100'000);
  }
  EXPECT_EQ(handler().pendingCount(), 1u);
  // The flag is part of what is folded together, the text argument is not: one entry for the ten
  // calls with true, one for this call with false and one for the two re-apply calls make three.
  implPlatformFeature().reconfigurePortGroups(false, "other");
  implPlatformFeature().reApplyPortGroupSettings();
  implPlatformFeature().reApplyPortGroupSettings();
  EXPECT_EQ(handler().pendingCount(), 3u);

  handler().idle();
  EXPECT_TRUE(runJobs().empty()) << "not before 2 s";
  EXPECT_EQ(client.getCache()->getM2OverlayConfig(), nullptr);
  // One microsecond over two seconds, so the outcome does not hang on whether the limit itself
  // already counts as due. The idle pass moves the due requests to the queue and runJobs() then
  // executes them.
  clock.advance(2 * kSecondPlatformFeature + 1);
  handler().idle();
  std::vector<std::string> tags = runJobs();
  // Sorted so that the comparison does not depend on the order in which the requests fire.
  std::sort(tags.begin(), tags.end());
  EXPECT_EQ(tags,
            (std::vector<std::string>{"debounce::applyPortGroupSettings", "debounce::reconfigure_policy",
                                      "debounce::reconfigure_policy+"}));
  EXPECT_NE(client.getCache()->getM2OverlayConfig(), nullptr) << "the forced run rebuilt the model";
  EXPECT_EQ(client.getCache()->pendingUpdateTypes(), 8) << "the overlay configuration is sent again";
}

TEST_F(PlatformFeatureTest, WithoutPortGroupsAnInvalidPlatformAbortsThePolicy) {
  // No file: the port groups cannot be built.
  implPlatformFeature().configurePortGroups(objectPlatformFeature(R"({"x":1})").get());
  EXPECT_TRUE(log.has("Aborting policy configuration (port group setup failed)"));
  EXPECT_FALSE(implPlatformFeature().isConfigured());
}

TEST_F(PlatformFeatureTest, NetworkEventsForOtherLinksOrBitsDoNothing) {
  struct Case {
    const char* ifname;
    unsigned events;
  };
  // Three cases carry bit 1 on names that are not "hip" directly followed by a number; the other
  // two carry a name of that form with bits 2, 16 and 32 only. Neither the name nor the bit is
  // enough alone.
  const Case cases[] = {{"hipbr1", 1}, {"eth0", 1}, {"hip1", 2}, {"hip1", 16 | 32}, {"hipnone0", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ifname + std::string(" ") + std::to_string(c.events));
    implPlatformFeature().networkChanged(c.ifname, 1, c.events, "");
    EXPECT_EQ(handler().pendingCount(), 0u);
  }
  EXPECT_FALSE(log.has("re-applying overlay M2 config because of network event"));
}

// The interval rule: 300 s without the attribute, "seconds" while enabled,
// and no timer for 0.
TEST_F(PlatformFeatureTest, TheActivityTimerFollowsDeviceActivity) {
  struct Case {
    const char* name;
    const char* attributes;
    int interval;
  };
  // A missing attribute and one that is not an object both count as not configured and give the
  // default of 300 s. Once the attribute is an object its own values decide, and both "disabled"
  // and zero seconds come out as 0.
  const Case cases[] = {
      {"none", R"({"other":1})", 300},
      {"not an object", R"({"device_activity":"yes"})", 300},
      {"enabled", R"({"device_activity":{"enabled":true,"seconds":60}})", 60},
      {"disabled", R"({"device_activity":{"enabled":false,"seconds":60}})", 0},
      {"enabled, 0 s", R"({"device_activity":{"enabled":true,"seconds":0}})", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A timer is set up first, so the cases with interval 0 have to remove an existing one and
    // cannot pass just because none was there.
    PluggablePeriodical::add(&implPlatformFeature(), 7);
    runJobs();
    setAttributes(c.attributes);
    // Cleared so that the log checks below see the lines of this case alone.
    log.clear();
    EXPECT_EQ(implPlatformFeature().getActivityReportingInterval(), c.interval);
    // The message must appear exactly when the default was used, so the comparison also fails if
    // it is logged for a configured device.
    EXPECT_EQ(
        log.has("PlatformFeaturePluggableImpl::getActivityReportingInterval:: No device_activity found"),
        c.interval == 300);

    // Each tick re-arms the timer from the attributes as they are now.
    implPlatformFeature().doPeriodic("");
    runJobs();
    EXPECT_EQ(hasTimer(), c.interval > 0);
    EXPECT_EQ(log.line("PlatformFeaturePluggableImpl::getActivityReportingInterval :"),
              "PlatformFeaturePluggableImpl::getActivityReportingInterval : activity_reporting_interval=" +
                  std::to_string(c.interval));
  }
}

TEST_F(PlatformFeatureTest, TheManagersActivitySettingSetsOrRemovesTheTimer) {
  setAttributes(R"({"device_activity":{"enabled":true,"seconds":30}})");
  implPlatformFeature().configureActivityReporting(
      objectPlatformFeature(R"({"enabled":true,"seconds":30})").get());
  runJobs();
  EXPECT_TRUE(hasTimer());
  // A message without "enabled" counts as disabled. The cached attributes still say enabled with
  // 30 s, so the removal follows from the message passed in and not from the cache.
  for (const char* off : {R"({"enabled":false,"seconds":30})", R"({"seconds":30})"}) {
    SCOPED_TRACE(off);
    implPlatformFeature().configureActivityReporting(objectPlatformFeature(off).get());
    runJobs();
    EXPECT_FALSE(hasTimer());
  }
}

class AgentTunnelTest : public PlatformFeatureTest {
 protected:
  // Loads the platform from the device's file instead of asking the feature, so it shows what was
  // really written. The answers keep three states apart: "absent" for a link without "ip_configs",
  // "[]" for an emptied list and "no link" for an unknown id.
  std::string linkIPs(int id) {
    PlatformConfig cfg;
    EXPECT_TRUE(cfg.load());
    for (const JsonNode* node : *cfg.getLinks())
      if (node->getIntValue("id") == id) {
        const JsonNode* ips = node->get("ip_configs");
        return ips == nullptr ? "absent" : ips->toString();
      }
    return "no link";
  }
  const std::string tunnel = R"(,{"id":7,"role":"device","agent_tunnel":true,"interfaces":[]})";
};

// No port group here: the address reaches the settings file and the link,
// and the answer is false.
TEST_F(AgentTunnelTest, TheAddressReachesTheSettingsAndTheLink) {
  folder.dir.write("platform.json", platformWith(tunnel));
  EXPECT_FALSE(implPlatformFeature().setAgentTunnelOverlayIP("10.1.2.3", "255.255.255.0"));
  EXPECT_EQ(settings("device_ip"), "10.1.2.3");
  EXPECT_EQ(settings("device_mask"), "255.255.255.0");
  EXPECT_EQ(linkIPs(7), R"([{"addrfam":"ipv4","dns":[],"ipaddr":"10.1.2.3/24","proto":"static"}])");
  EXPECT_EQ(sink.told, 1);

  // An empty address clears instead of being refused. The link keeps its "ip_configs" member as an
  // empty list, which differs from a link that never had one.
  EXPECT_FALSE(implPlatformFeature().setAgentTunnelOverlayIP("", ""));
  EXPECT_EQ(settings("device_ip"), "");
  EXPECT_EQ(settings("device_mask"), "");
  EXPECT_EQ(linkIPs(7), "[]");
  EXPECT_EQ(linkIPs(1), "absent") << "other links untouched";
}

// What cannot be an IPv4 address with a dotted netmask is refused before
// anything is written; an empty address clears the mask with it, so no text
// of the manager's reaches the settings file unchecked.
TEST_F(AgentTunnelTest, OnlyACheckedAddressAndMaskAreWritten) {
  folder.dir.write("platform.json", platformWith(tunnel));
  // The starting values differ from every address and mask tried below, so a refused call can be
  // told from one that wrote or cleared the settings.
  folder.dir.write("vantor.conf", "device_ip=10.9.9.9\ndevice_mask=255.255.0.0\n");
  struct Case {
    const char* address;
    const char* mask;
  };
  // The first mask has a gap in its one bits, so no prefix length fits it; "24" is a prefix and
  // not a dotted mask. The entries with a line break would add a line "x=1" of their own to the
  // settings file, which holds one key=value per line.
  const Case refused[] = {{"10.1.2.3", "255.0.255.0"},
                          {"10.1.2.3", "garbage"},
                          {"10.1.2.3", ""},
                          {"10.1.2.3", "24"},
                          {"fd00::1", "255.255.255.0"},
                          {"10.1.2.3\nx=1", "255.0.0.0"},
                          {"10.1.2.3", "255.0.0.0\nx=1"}};
  for (const Case& c : refused) {
    SCOPED_TRACE(std::string(c.address) + " " + c.mask);
    log.clear();
    EXPECT_FALSE(implPlatformFeature().setAgentTunnelOverlayIP(c.address, c.mask));
    EXPECT_TRUE(log.has("setAgentTunnelOverlayIP:Invalid overlay IP and mask. "));
    EXPECT_EQ(settings("device_ip"), "10.9.9.9");
    EXPECT_EQ(settings("device_mask"), "255.255.0.0");
    EXPECT_EQ(linkIPs(7), "absent");
  }

  // With an empty address the mask is not checked but discarded, so its second line must not turn
  // up either as a setting or anywhere in the file's raw text, and both are looked at.
  EXPECT_FALSE(implPlatformFeature().setAgentTunnelOverlayIP("", "255.0.0.0\nextra_key=1"));
  EXPECT_EQ(settings("device_ip"), "");
  EXPECT_EQ(settings("device_mask"), "");
  EXPECT_EQ(settings("extra_key"), "");
  EXPECT_EQ(readFile(DeviceUtils::getDefaultConfigFullName()).find("extra_key"), std::string::npos);
}

TEST_F(AgentTunnelTest, WithoutAUsableTunnelLinkOnlyTheSettingsChange) {
  struct Case {
    const char* name;
    std::string platform;
    std::string tunnelIPs;  // what the link's "ip_configs" become
  };
  // The link with id 0 does get the address, so 0 counts as a real id and not as "none found". "no
  // file" marks the case whose platform cannot be loaded; there the raw text is compared instead
  // of a link.
  const Case cases[] = {
      {"no tunnel link", platformWith(R"(,{"id":7,"role":"device","interfaces":[]})"), "absent"},
      {"tunnel link id 0", platformWith(R"(,{"id":0,"role":"device","agent_tunnel":true,"interfaces":[]})"),
       R"([{"addrfam":"ipv4","dns":[],"ipaddr":"10.1.2.3/24","proto":"static"}])"},
      {"platform.json not json", "{", "no file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The settings are emptied for each case; otherwise the address written by the case before
    // would satisfy the check.
    folder.dir.write("vantor.conf", "");
    folder.dir.write("platform.json", c.platform);
    EXPECT_FALSE(implPlatformFeature().setAgentTunnelOverlayIP("10.1.2.3", "255.255.255.0"));
    EXPECT_EQ(settings("device_ip"), "10.1.2.3");
    if (c.tunnelIPs == "no file") {
      EXPECT_EQ(readFile(DeviceUtils::getConfigPath("platform.json")), "{");
    } else {
      EXPECT_EQ(linkIPs(c.platform.find("\"id\":0") != std::string::npos ? 0 : 7), c.tunnelIPs);
    }
  }
}

// What reaches the manager, over a session with the test manager.
class PlatformPublishTest : public PlatformSessionTest {
 protected:
  PlatformPublishTest() : PlatformSessionTest("platform publish pass phrase") {}
};

TEST_F(PlatformPublishTest, TheConfigurationIsPublishedOnlyWhenValid) {
  // Without a file nothing valid exists to publish, and the attempt ends in the log message.
  implPlatformFeature().publishConfig();
  EXPECT_TRUE(log.has("Invalid or non-existent PlatformConfig"));
  const std::string text = platformWith(R"(,{"id":3,"name":"lan","role":"device","interfaces":[]})");
  folder.dir.write("platform.json", text);
  implPlatformFeature().publishConfig();
  // Compared as parsed JSON, so differences in spacing between the file and the published record
  // do not matter.
  EXPECT_EQ(published("platform_config"), velomar::testmgr::Json::parse(text));
}

TEST_F(PlatformPublishTest, TheLastBootIsPublishedAndRaisedAsAnEvent) {
  EventLoggingFeaturePluggableImpl_ementation.setRegistred();
  // The result is ignored on purpose: the call takes out what was dispatched so far, so the single
  // event counted at the end comes from this publish.
  clienttest::dispatched();
  struct sysinfo before {};
  // The kernel gives the uptime in whole seconds and it may tick over during the call, so it is
  // read before and after. The value the feature used must lie between the two.
  ASSERT_EQ(::sysinfo(&before), 0);
  implPlatformFeature().publishLastboot(JsonMessage(R"({"msg":"lastboot","reason":"watchdog"})"));
  struct sysinfo after {};
  ASSERT_EQ(::sysinfo(&after), 0);

  const velomar::testmgr::Json record = published("vantor_lastboot");
  // Fatal, because the members read below exist only in an object.
  ASSERT_TRUE(record.is_object()) << record.dump();
  EXPECT_EQ(record["reason"], "watchdog");
  // The boot time: the clock's wall time less the uptime, in UTC with microseconds.
  std::vector<std::string> boots;
  // One candidate per possible uptime: readings of 100 and 101 give two boot times a second apart,
  // and the published one must equal either. The wall time is in microseconds, so the uptime is
  // multiplied by 1,000,000 before it is subtracted.
  for (long uptime = before.uptime; uptime <= after.uptime; ++uptime) {
    std::string t;
    standard_timestamp(t, static_cast<long>(clock.wallTicks()) - uptime * 1'000'000L, true, ' ');
    boots.push_back(t);
  }
  EXPECT_NE(std::find(boots.begin(), boots.end(), record["initial_time"].get<std::string>()), boots.end())
      << record.dump();
  // Guards the format the candidates were built with: date, space, time and six digits of fraction
  // make 26 characters.
  EXPECT_EQ(boots.front().size(), std::string("2023-11-14 22:13:20.000000").size());

  // The "boot" event went to the event-logging feature, whose record waits
  // for the dispatch thread.
  const auto queued = clienttest::dispatched();
  EXPECT_EQ(std::count(queued.begin(), queued.end(), "job velomar_event"), 1);
}

}  // namespace
