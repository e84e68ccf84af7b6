// The link repair monitor: repairs of failed wireless links after their
// thresholds, the reboot record when every managed link has failed, and the
// edge-triggered notices to the HA feature. The clock is the test's.
#include "map2/monitor/LinkRepairMonitorConfig.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "map2/features/LinkManagerFeatureLinux.h"
#include "map2/monitor/Monitor.h"
#include "map2/monitor/Monitorable.h"
#include "support/ManualClock.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "vantor-common/platform/PlatformConfig.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"

namespace {

// The manual clock counts in microseconds, so one second is a million ticks and an offset of 1 is
// the smallest step a threshold can be tested with.
constexpr int64_t kSecondLinkRepairMonitor = 1'000'000;

// Takes ownership of the raw node the parser returns. Callers that need an object cast it
// themselves, so the text they pass has to be a JSON object.
std::unique_ptr<JsonNode> parseLinkRepairMonitor(const std::string& text) {
  return std::unique_ptr<JsonNode>(JsonUtil::parse(text));
}

// A file that does not exist reads as an empty string, so a caller who compares two files should
// also know that one of them has content.
std::string readFileLinkRepairMonitor(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Links of every kind: a Wi-Fi and a wired link in managed group 5, a
// cellular and a Wi-Fi link in no managed group.
class Links : public LinkManagerFeaturePluggableImpl {
 public:
  // The port list is fixed and only the links vary, so the argument has to be a JSON array that
  // names these four interfaces. The config is stored before loadPorts runs, because
  // currentPlatformConfig would hand out a null pointer until then.
  explicit Links(const std::string& links) {
    auto made = std::make_shared<PlatformConfig>();
    made->load(R"({"ports":[{"type":"wifi","slot":0,"num":1,"interfaces":[{"ifname":"wlan0"}]},)"
               R"({"type":"wired","slot":1,"num":1,"interfaces":[{"ifname":"eth1"}]},)"
               R"({"type":"cell","slot":1,"num":1,"interfaces":[{"ifname":"wwan0"}]},)"
               R"({"type":"wifi","slot":0,"num":2,"interfaces":[{"ifname":"wlan1"}]}],"links":)" +
               links + "}");
    config = made;
    loadPorts();
  }
  std::shared_ptr<const PlatformConfig> currentPlatformConfig() override { return config; }
  // The lock covers the lookup alone, and the reference is used after it is released. The result
  // is dereferenced unchecked, so the name must belong to a link in the config.
  Monitorable& link(const std::string& name) {
    qvl::ScopedLock lock(mutex);
    return *lookupLink(name);
  }
  // The link is up (not failed) or down, failed since now.
  void setUp(const std::string& name, bool up) {
    qvl::ScopedLock lock(mutex);
    Monitorable* l = lookupLink(name);
    if (up)
      l->setState(Monitorable::UP | Monitorable::HAS_IPV4);
    else
      l->unsetState(Monitorable::UP);
    // The address is set in both cases, so an up and a down link differ in their state flags and
    // not in whether they have an address. updateFailed comes last because it has to judge the
    // state just set.
    l->getAddrs(AF_INET) = {IPCidr(IPAddress("10.0.0.1"), 24)};
    l->updateFailed();
  }
  std::shared_ptr<const PlatformConfig> config;
};

const char kAllKinds[] = R"([{"id":1,"role":"shared","interfaces":["wlan0"],"lm_config_id":5},
  {"id":2,"role":"shared","interfaces":["eth1"],"lm_config_id":5},
  {"id":3,"role":"shared","interfaces":["wwan0"]},
  {"id":4,"role":"shared","interfaces":["wlan1"]}])";

// The environment's callbacks read diag, managed and uptime at the moment they are called, so a
// test can change these members between two runs and the next run sees the new value.
class LinkRepair : public ::testing::Test {
 protected:
  void SetUp() override {
    DeviceUtils::resetPaths();
    DeviceUtils::addCapability("lm_reboot", false);
    // A posted job runs at once on the calling thread, after its tag is noted. Its effects are
    // therefore complete when exec returns, and posted keeps the order of the notices.
    LinkRepairMonitorConfig::setEnvironment({[this](const std::string& tag, std::function<void()> job) {
                                               posted.push_back(tag);
                                               job();
                                             },
                                             [this] { return diag; }, [this] { return managed; },
                                             [this](uint64_t& seconds) {
                                               seconds = uptime;
                                               return true;
                                             }});
  }
  void TearDown() override {
    // The callbacks capture this fixture, so they have to be replaced before it is destroyed.
    LinkRepairMonitorConfig::setEnvironment({});
    DeviceUtils::removeCapability("lm_reboot");
    DeviceUtils::resetPaths();
  }

  // Starts from the defaults that createConfig gives without groups or settings, then lays the
  // test's own params over them. With {"reboot":false} the default true is replaced and the
  // thresholds stay as they were.
  std::unique_ptr<Monitor> monitor(const std::string& params = "") {
    std::unique_ptr<JsonHash> cfg(LinkRepairMonitorConfig::createConfig({}, nullptr, {}));
    if (!params.empty()) {
      std::unique_ptr<JsonNode> extra = parseLinkRepairMonitor(params);
      // Each value is cloned because the parsed tree still owns the original and is freed at the
      // end of this block.
      for (const auto& [key, value] : static_cast<JsonHash*>(extra.get())->getMap())
        cfg->getObjectValue("params")->add(key, value->clone());
    }
    return std::make_unique<Monitor>("lm_linkrepair", cfg.get());
  }
  // One run, delivered to every link as the link manager does; the log.
  std::string run(Links& lm, Monitor& m) {
    GlobalCapture log;
    // The level is lowered to debug so that the tests can also look for, or rule out, messages
    // below the usual level.
    BasicLog::make_logsource_instance("map2")->set_log_level(QVL_LOGLEVEL_DEBUG);
    LinkRepairMonitorConfig config(&m, &lm);
    config.exec();
    for (const char* name : {"wlan0", "eth1", "wwan0", "wlan1"})
      config.updateMonitorResults(&lm.link(name), &m);
    std::string text;
    for (const CapturedLine& line : log.snapshot()) text += line.content + "\n";
    return text;
  }
  std::string state(const char* name) { return readFileLinkRepairMonitor(DeviceUtils::getStatePath(name)); }
  bool configExists(const char* name) { return std::filesystem::exists(DeviceUtils::getConfigPath(name)); }

  // The order of these members matters: both variables take their value from the directory, so it
  // is built before them and removed after they are restored. In the same way the clock outlives
  // the scope that installs it.
  velomar::test::TempDir dir{"lmrepair"};
  velomar::test::ScopedEnv stateDir{"QVL_STATE_DIR", (dir.path() + "/").c_str()};
  velomar::test::ScopedEnv configDir{"QVL_CONFIG_DIR", (dir.path() + "/").c_str()};
  velomar::test::ManualClock clock;
  velomar::test::ScopedClock scopedClock{clock};
  std::vector<std::string> posted;
  bool diag = false;
  bool managed = true;
  // In seconds, and far above the default recurring reboot threshold of 1800, so uptime holds back
  // no reboot unless a test lowers it.
  uint64_t uptime = 100'000;
};

// The default thresholds apply: 10 seconds from the failure to the first repair, then 300 seconds
// from one repair to the next. The other three links are up, so wlan0 is the one candidate.
TEST_F(LinkRepair, AFailedWifiLinkIsRepairedAtItsInitialThenItsRecurringThreshold) {
  Links lm(kAllKinds);
  lm.setUp("eth1", true);
  lm.setUp("wlan0", false);
  lm.setUp("wwan0", true);
  lm.setUp("wlan1", true);
  std::unique_ptr<Monitor> m = monitor();
  const char initial[] = "lm_linkrepair: initial repair threshold reached: port=wifi1";
  const char recurring[] = "lm_linkrepair: recurring repair threshold reached: port=wifi1";
  // Threshold messages name the port, wifi1, while the order names the interface, wlan0. This link
  // manager does not carry the order out, so the log line is the evidence that it was given.
  const char order[] = "lm_linkrepair: ignoring order to repair interface: port=wlan0";

  clock.advance(9 * kSecondLinkRepairMonitor);
  std::string log = run(lm, *m);
  EXPECT_EQ(log.find(initial), std::string::npos) << log;
  // Now 10 seconds have passed since the failure. Reaching the threshold exactly is enough here,
  // unlike the reboot threshold, which must be exceeded.
  clock.advance(1 * kSecondLinkRepairMonitor);
  log = run(lm, *m);
  EXPECT_NE(log.find(initial), std::string::npos) << log;
  EXPECT_NE(log.find(order), std::string::npos) << log;
  // The manual clock stands still during a run, so the time read afterwards is the time the repair
  // was stamped with.
  const int64_t repaired = clock.wallTicks();
  EXPECT_EQ(lm.link("wlan0").getLastRepairTime(), repaired) << "the time reaches the link manager's own link";

  clock.advance(30 * kSecondLinkRepairMonitor);
  log = run(lm, *m);
  EXPECT_EQ(log.find("threshold reached"), std::string::npos) << log;
  // The recurring threshold counts from the repair and not from the failure: 30 + 270 seconds is
  // 300, less one tick. The single tick added next makes it exactly 300 and brings the second
  // repair.
  clock.advance(270 * kSecondLinkRepairMonitor - 1);
  EXPECT_EQ(run(lm, *m).find(recurring), std::string::npos);
  clock.advance(1);
  log = run(lm, *m);
  EXPECT_NE(log.find(recurring), std::string::npos) << log;
  EXPECT_EQ(lm.link("wlan0").getLastRepairTime(), clock.wallTicks());
}

TEST_F(LinkRepair, WhichFailedLinksAreRepaired) {
  struct Case {
    const char* name;
    const char* params;
    std::vector<std::string> repaired;  // device names
  };
  // All four links are down in each case, so the expected list shows the selection alone. With
  // auto_repair true the Wi-Fi link outside a managed group, wlan1, is still left out.
  const Case cases[] = {
      // A wired link is never repaired; a cellular one also outside a
      // managed group, a Wi-Fi one only inside.
      {"no groups excluded", R"({"no_repair_groups":[]})", {"wlan0", "wwan0"}},
      {"group 5 excluded", R"({"no_repair_groups":[5,"x"]})", {"wwan0"}},
      // Ids no group can have are passed over; the others still count.
      {"group 5 excluded among ids out of range",
       R"({"no_repair_groups":[99999999999,5,-99999999999]})",
       {"wwan0"}},
      {"auto repair on", R"({"auto_repair":true})", {"wlan0", "wwan0"}},
      {"auto repair off", R"({"auto_repair":false,"no_repair_groups":[]})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New links for each case mean that the failure time starts again, and the 10 seconds below
    // bring each case exactly to the initial threshold.
    Links lm(kAllKinds);
    for (const char* name : {"wlan0", "eth1", "wwan0", "wlan1"}) lm.setUp(name, false);
    std::unique_ptr<Monitor> m = monitor(c.params);
    clock.advance(10 * kSecondLinkRepairMonitor);
    const std::string log = run(lm, *m);
    std::vector<std::string> repaired;
    // The names are tried in alphabetical order because the vectors are compared element by
    // element, and the expected lists are written in that order.
    for (const char* name : {"eth1", "wlan0", "wlan1", "wwan0"})
      if (log.find(std::string("ignoring order to repair interface: port=") + name) != std::string::npos)
        repaired.push_back(name);
    EXPECT_EQ(repaired, c.repaired) << log;
  }
}

TEST_F(LinkRepair, NoRepairGroupsExcludeEveryLinkInOneOfThem) {
  Links lm(R"([{"id":1,"role":"shared","interfaces":["wlan0"],"lm_config_id":1},
               {"id":4,"role":"shared","interfaces":["wlan1"],"lm_config_id":1}])");
  // wlan0 is now in groups 1 and 2 while wlan1 stays in group 1 alone. Excluding group 2 must
  // reach wlan0 through its added group, although its first group is not excluded.
  lm.link("wlan0").addLMGroup(2);
  std::unique_ptr<Monitor> m = monitor(R"({"no_repair_groups":[2]})");
  // The config is queried directly instead of through run, which would look up links that this
  // setup lacks.
  LinkRepairMonitorConfig config(m.get(), &lm);
  // The params hold no auto_repair key, which reads as -1, so the list of groups decides.
  EXPECT_EQ(config.autoRepairMode(), -1);
  EXPECT_TRUE(config.isAutoRepairDisabled(&lm.link("wlan0")));
  EXPECT_FALSE(config.isAutoRepairDisabled(&lm.link("wlan1")));
}

TEST_F(LinkRepair, AllLinksFailedPastTheThresholdDecideTheRebootOnceForTheSameCause) {
  Links lm(kAllKinds);
  for (const char* name : {"wlan0", "eth1", "wwan0", "wlan1"}) lm.setUp(name, false);
  const int64_t failedAt = clock.wallTicks();
  std::unique_ptr<Monitor> m = monitor();
  // Exactly 600 seconds is not yet past the threshold: the record is written, but it has no
  // do_reboot line.
  clock.advance(600 * kSecondLinkRepairMonitor);
  std::string log = run(lm, *m);
  // The whole file is compared, so the order of its lines counts too. The clock started at
  // 22:13:20, and 600 seconds later gives the 22:23:20 of last_run. The failure time is in clock
  // ticks, not in seconds.
  EXPECT_EQ(state("lm_reboot"),
            "last_run=2023-11-14T22:23:20\nreboot=true\nreboot_th_s=600\n"
            "reboot_recurring_th_s=1800\nall_failed_ts=" +
                std::to_string(failedAt) + "\n");

  // At 601 seconds the threshold is exceeded and the decision follows. The log still gives 600,
  // the configured threshold, as the delay.
  clock.advance(1 * kSecondLinkRepairMonitor);
  log = run(lm, *m);
  EXPECT_NE(state("lm_reboot").find("all_failed_ts=" + std::to_string(failedAt) + "\ndo_reboot=true\n"),
            std::string::npos)
      << state("lm_reboot");
  EXPECT_NE(log.find("restarting - no active link found: delay_seconds=600"), std::string::npos) << log;
  // Both .last files must equal the state files they are copied from. The checks around these
  // lines show that the state files have content, so two missing files cannot pass as equal.
  EXPECT_EQ(readFileLinkRepairMonitor(DeviceUtils::getConfigPath("lm_reboot.last")), state("lm_reboot"));
  EXPECT_EQ(readFileLinkRepairMonitor(DeviceUtils::getConfigPath("lm.last")), state("lm"));
  EXPECT_NE(state("lm").find("all_failed_since="), std::string::npos);

  // The previous boot was this monitor's: not again within the recurring
  // threshold of uptime.
  std::filesystem::remove(DeviceUtils::getConfigPath("lm_reboot.last"));
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the next run reads it. The second line checks that text after the reason does no harm.
  std::ofstream(DeviceUtils::getConfigPath("lastboot.save")) << "reboot=link_unavailable\nmore\n";
  // Up to the threshold itself.
  for (uint64_t up : {1'200, 1'800}) {
    SCOPED_TRACE(up);
    uptime = up;
    log = run(lm, *m);
    EXPECT_NE(state("lm_reboot").find("do_reboot=false\n"), std::string::npos) << state("lm_reboot");
    EXPECT_FALSE(configExists("lm_reboot.last"));
    EXPECT_EQ(log.find("restarting"), std::string::npos) << log;
  }
  // One second above the recurring threshold of 1800, the same cause may reboot the device again.
  uptime = 1'801;
  run(lm, *m);
  EXPECT_NE(state("lm_reboot").find("do_reboot=true\n"), std::string::npos) << state("lm_reboot");
  EXPECT_TRUE(configExists("lm_reboot.last"));
}

TEST_F(LinkRepair, NoRebootDecision) {
  struct Case {
    const char* name;
    bool managed;
    const char* params;
    bool capability;
    int64_t failedFor;  // seconds before the run; negative: in the future
  };
  // Each case spoils one condition of a setup that would otherwise reboot. 601 seconds is just
  // past the threshold of 600, so a case that keeps it fails to reboot for its own reason.
  const Case cases[] = {
      {"a device that is not managed", false, "", true, 601},
      {"reboot false", true, R"({"reboot":false})", true, 601},
      {"no capability lm_reboot", true, "", false, 601},
      {"not long enough", true, "", true, 600},
      // The clock was set back: the failure lies ahead, no time has passed.
      {"a failure time in the future", true, "", true, -3600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    managed = c.managed;
    if (!c.capability) DeviceUtils::removeCapability("lm_reboot");
    Links lm(kAllKinds);
    for (const char* name : {"wlan0", "eth1", "wwan0", "wlan1"}) lm.setUp(name, false);
    std::unique_ptr<Monitor> m = monitor(c.params);
    // The links were stamped as failed before this step, so a positive value ages the failure,
    // while -3600 puts the present an hour before it.
    clock.stepWall(c.failedFor * kSecondLinkRepairMonitor);
    const std::string log = run(lm, *m);
    // The failure time is in the record, so the missing do_reboot line means that no decision was
    // made, not that the record is empty.
    EXPECT_NE(state("lm_reboot").find("all_failed_ts="), std::string::npos) << state("lm_reboot");
    EXPECT_EQ(state("lm_reboot").find("do_reboot="), std::string::npos) << state("lm_reboot");
    EXPECT_EQ(log.find("restarting"), std::string::npos) << log;
    // Undoes what this case changed: the capability is back for the next one, and without the
    // all_failed_ts file the next failure counts as new.
    DeviceUtils::addCapability("lm_reboot", false);
    std::filesystem::remove(DeviceUtils::getStatePath("all_failed_ts"));
  }
}

TEST_F(LinkRepair, InDiagnosticModeNothingIsWrittenOrRepaired) {
  diag = true;
  Links lm(kAllKinds);
  lm.setUp("wlan0", false);
  std::unique_ptr<Monitor> m = monitor();
  // 60 seconds is well past the initial threshold of 10, so outside diagnostic mode a repair would
  // be due.
  clock.advance(60 * kSecondLinkRepairMonitor);
  const std::string log = run(lm, *m);
  EXPECT_FALSE(std::filesystem::exists(DeviceUtils::getStatePath("lm_reboot")));
  // The search also matches the lm_linkrepair prefix of the monitor's own messages, so it rules
  // out more than a repair order.
  EXPECT_EQ(log.find("repair"), std::string::npos) << log;
}

TEST_F(LinkRepair, TheHaFeatureHearsOfTheFailureAndTheReturnOnce) {
  Links lm(kAllKinds);
  for (const char* name : {"wlan0", "eth1", "wwan0", "wlan1"}) lm.setUp(name, false);
  std::unique_ptr<Monitor> m = monitor();
  // This file is the memory between runs: its presence says that the failure was already reported,
  // and it goes away when a link returns.
  const std::string file = DeviceUtils::getStatePath("all_failed_ts");
  // No time has passed since the failure, so the notice does not wait for the reboot threshold.
  run(lm, *m);
  EXPECT_EQ(posted, (std::vector<std::string>{"HA::underlayFailed"}));
  // All four links went down at the same tick, so the failure time of any one of them serves for
  // the comparison.
  EXPECT_EQ(readFileLinkRepairMonitor(file), std::to_string(lm.link("wlan0").getFailedTime()) + "\n");
  run(lm, *m);
  EXPECT_EQ(posted.size(), 1u) << "the file is there: nothing new";

  // One link coming back is enough to end the state, even a wired one that the monitor would not
  // repair.
  lm.setUp("eth1", true);
  run(lm, *m);
  EXPECT_EQ(posted, (std::vector<std::string>{"HA::underlayFailed", "HA::underlayRestored"}));
  EXPECT_FALSE(std::filesystem::exists(file));
  run(lm, *m);
  EXPECT_EQ(posted.size(), 2u);
}

TEST(LinkRepairDefinition, BuiltFromGlobalAndLocalSettings) {
  // The map holds plain pointers into the trees that held owns, so held has to keep them until
  // both configs are built.
  std::map<int, JsonHash*> groups;
  std::vector<std::unique_ptr<JsonNode>> held;
  // Group 3 comes before group 1 on purpose: the list still comes out as [1,3]. Both true and 1
  // count as disabled, while false and a group without the section leave the group out.
  for (const char* text :
       {R"({"id":3,"lm_linkrepair":{"disabled":true}})", R"({"id":1,"lm_linkrepair":{"disabled":1}})",
        R"({"id":2,"lm_linkrepair":{"disabled":false}})", R"({"id":4})"}) {
    held.push_back(parseLinkRepairMonitor(text));
    auto* hash = static_cast<JsonHash*>(held.back().get());
    groups[hash->getIntValue("id")] = hash;
  }
  // Without global settings the disabled groups become no_repair_groups. The local setting "900"
  // is text and arrives as the number 900 in place of the default 600.
  std::unique_ptr<JsonHash> legacy(
      LinkRepairMonitorConfig::createConfig(groups, nullptr, {{"lm_linkrepair.reboot_th_s", "900"}}));
  EXPECT_EQ(legacy->toString(),
            R"({"ident":"lm_linkrepair","internal":true,"params":{"freq_s":30,"initial_th_s":10,)"
            R"("no_repair_groups":[1,3],"reboot":true,"reboot_recurring_th_s":1800,"reboot_th_s":900,)"
            R"("recurring_th_s":300}})");
  // With lm_multi set, the groups' own switches are not used and no no_repair_groups appears. The
  // global value 20 replaces the default 10, the local "1" becomes true, and debug lands beside
  // params instead of inside it.
  std::unique_ptr<JsonNode> global = parseLinkRepairMonitor(R"({"lm_multi":true,"initial_th_s":20})");
  std::unique_ptr<JsonHash> multi(LinkRepairMonitorConfig::createConfig(
      groups, static_cast<JsonHash*>(global.get()), {{"lm_linkrepair.auto_repair", "1"}, {"debug", "true"}}));
  EXPECT_EQ(
      multi->toString(),
      R"({"debug":true,"ident":"lm_linkrepair","internal":true,"params":{"auto_repair":true,"freq_s":30,)"
      R"("initial_th_s":20,"reboot":true,"reboot_recurring_th_s":1800,"reboot_th_s":600,"recurring_th_s":300}})");
}

}  // namespace
