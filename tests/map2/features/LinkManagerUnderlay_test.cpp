// The link manager over real veth underlays, run by the real monitor
// feature: "monman" dispatches the link status runs to its workers, each
// result is applied under the feature's lock and reaches the link manager
// there, which re-selects and tells the daemon's plug-in. The scheduler
// moves one pass per tick of a gated clock.
#include <gtest/gtest.h>
#include <net/if.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "map2/cache/QueuedMessages.h"
#include "map2/client/M2MsgHandler.h"
#include "map2/feature/FeatureBase.h"
#include "map2/feature/PluggableFeature.h"
#include "map2/feature/interfaces/NetworkMonitorFeature.h"
#include "map2/features/DNSCache.h"
#include "map2/features/LinkManagerFeatureLinux.h"
#include "map2/monitor/MonitorFeature.h"
#include "map2/monitor/MonitorTestSupport.h"
#include "support/Background.h"
#include "support/ManualClock.h"
#include "support/Netns.h"
#include "support/RegisteredFeature.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "vantor-common/platform/PlatformConfig.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/linux/LinuxNamespaces.h"

namespace {

using namespace std::chrono_literals;
using velomar::test::eventually;
using velomar::test::TestNetns;

using Registered = velomar::test::RegisteredFeature;

// Two veth underlays of one managed group, the first link first.
class VethLinks : public LinkManagerFeaturePluggableImpl {
 public:
  VethLinks(const std::string& first, const std::string& second) {
    auto made = std::make_shared<PlatformConfig>();
    made->load(R"({"ports":[{"type":"wired","slot":1,"num":1,"interfaces":[{"ifname":")" + first +
               R"("}]},{"type":"wired","slot":1,"num":2,"interfaces":[{"ifname":")" + second +
               R"("}]}],"links":[{"id":1,"role":"shared","interfaces":[")" + first +
               R"("],"lm_config_id":5},{"id":2,"role":"shared","interfaces":[")" + second +
               R"("],"lm_config_id":5}]})");
    config = made;
  }
  std::shared_ptr<const PlatformConfig> currentPlatformConfig() override { return config; }
  // The manager's "lm_configs", taken at the next initialisation.
  void setGroupConfigs(const std::string& json) {
    std::unique_ptr<JsonNode> value(JsonUtil::parse(json));
    qvl::ScopedLock lock(mutex);
    setM2Config("lm_configs", value.get());
  }
  std::shared_ptr<const PlatformConfig> config;
};

std::string readFileLinkManagerUnderlay(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class LinkManagerUnderlay : public ::testing::Test {
 protected:
  void SetUp() override {
    DeviceUtils::resetPaths();
    // The scheduler and its workers start from this thread and so live
    // in the namespace that stands for the host.
    in = std::make_unique<LXNS::ScopedNamespace>(host.name(), "test");
    int n = 0;
    for (const std::string& name : {first, second}) {
      host.ip({"link", "add", name, "type", "veth", "peer", "name", name + "p", "netns", peer.name()});
      host.ip({"addr", "add", "10.2" + std::to_string(++n) + ".0.1/24", "dev", name});
      host.ip({"link", "set", name, "up"});
      peer.ip({"link", "set", name + "p", "up"});
    }
    monitor.setRegistred();
    linkManager.setRegistred();
    dns.setRegistred();
    monitor.initialize({}, nullptr);
  }
  void TearDown() override {
    clock.open();
    monitor.destroy();
    // The network monitor outlives this link manager.
    PluggableFeature<NetworkMonitorFeatureInterface>::getWrapper (
        &NetworkMonitorFeatureInterface::unsubscribe)("link_manager");
    cacheupdatetest::QueuedMessages::take(*M2MsgHandler::getInstance());
    in.reset();
    DeviceUtils::resetPaths();
  }

  // The "select_underlay" lists the daemon's plug-in got since the last call.
  std::vector<std::string> daemonLists() {
    std::vector<std::string> out;
    for (const auto& m : cacheupdatetest::QueuedMessages::take(plugin)) {
      if (m->getStringValue("msg") != "select_underlay") continue;
      const JsonNode* selected = m->get("selected");
      out.push_back(selected != nullptr ? selected->toString() : std::string());
    }
    return out;
  }
  // Waits until no run is under way or due to be applied.
  bool idle() {
    return eventually([&] {
      for (const auto& m : monitor.monitors())
        if (m.running) return false;
      return monitor.busyWorkers().empty();
    });
  }
  // One scheduler pass, given time to be applied; then the jobs the link
  // manager posted to "m2mh" (its monitors' enables) run as there.
  bool pass() {
    if (!clock.tick() || !idle()) return false;
    cacheupdatetest::QueuedMessages::runJobs(*M2MsgHandler::getInstance());
    return true;
  }
  // Scheduler passes, each given time to be applied, until the newest list
  // names `iface` alone; false after `passes`.
  bool passesUntilOnly(const std::string& iface, int passes) {
    for (int i = 0; i < passes; i++) {
      if (!pass()) return false;
      for (const std::string& l : daemonLists()) last = l;
      if (namesOnly(last, iface)) return true;
    }
    return false;
  }
  bool namesOnly(const std::string& list, const std::string& iface) {
    const std::string other = iface == first ? second : first;
    return list.find(R"("iface":")" + iface + "\"") != std::string::npos &&
           list.find(R"("iface":")" + other + "\"") == std::string::npos;
  }
  int ifIndex(const std::string& name) { return static_cast<int>(if_nametoindex(name.c_str())); }
  MonitorFeaturePluggableImpl::MonitorView view(const std::string& id) {
    for (const auto& m : monitor.monitors())
      if (m.id == id) return m;
    ADD_FAILURE() << "no monitor " << id;
    return {};
  }
  // Scheduler passes until the "lm" file holds `line`; false after `passes`.
  bool passesUntilStateHas(const std::string& line, int passes) {
    for (int i = 0; i < passes; i++) {
      if (!pass()) return false;
      for (const std::string& l : daemonLists()) last = l;
      if (readFileLinkManagerUnderlay(DeviceUtils::getStatePath("lm")).find(line) != std::string::npos)
        return true;
    }
    return false;
  }

  TestNetns host{"lmh"};
  TestNetns peer{"lmp"};
  // Names of the test's own namespace.
  const std::string first = "lmu0";
  const std::string second = "lmu1";
  velomar::test::TempDir dir{"lmveth"};
  velomar::test::ScopedEnv state{"QVL_STATE_DIR", dir.path().c_str()};
  montest::GatedClock clock;
  velomar::test::ScopedClock scopedClock{clock};
  cacheupdatetest::PluginQueue plugin;
  std::unique_ptr<LXNS::ScopedNamespace> in;
  MonitorFeaturePluggableImpl monitor;
  VethLinks linkManager{first, second};
  Registered monitorEntry{"Monitor", &monitor};
  // The link status run asks the registered feature for its links.
  Registered linkManagerEntry{"LinkManager", &linkManager};
  // The ping monitor resolves its targets through the DNS cache.
  DNSCacheFeaturePluggableImpl dns;
  Registered dnsEntry{"DNSCache", &dns};
  std::string last;
};

TEST_F(LinkManagerUnderlay, VethGoingDownMovesTheSelectionAndTheDaemonsList) {
  // A short period, so the scheduler's own runs bring the link back.
  linkManager.initialize({{"lm.lm_linkstat.freq_s", "5"}}, nullptr);
  // The link status and repair monitors, and a ping monitor per link and
  // family of the managed group.
  std::vector<std::string> ids;
  for (const auto& m : monitor.monitors()) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"lm_linkrepair", "lm_linkstat", "lm_ping-lmu0-5-v4",
                                           "lm_ping-lmu0-5-v6", "lm_ping-lmu1-5-v4", "lm_ping-lmu1-5-v6"}));
  EXPECT_EQ(view("lm_linkstat").repeatSecs, 5u);
  EXPECT_EQ(view("lm_linkrepair").repeatSecs, 30u);

  // Carrier comes a moment after "up" on a veth pair.
  ASSERT_TRUE(passesUntilOnly(first, 200)) << last;
  EXPECT_NE(last.find(R"("ip":"10.21.0.1")"), std::string::npos) << last;
  EXPECT_NE(last.find(R"("traffic":1)"), std::string::npos) << last;

  // Down: the network monitor's burst asks for a run at once, which the
  // next pass gives to a worker; nothing else is due within 5 seconds.
  ASSERT_TRUE(idle());
  ASSERT_GT(view("lm_linkstat").nextRun, clock.monotonicTicks() + 1'000'000) << "no periodic run is due";
  daemonLists();
  host.ip({"link", "set", first, "down"});
  linkManager.netlinkEvent(first, ifIndex(first), 2, "");
  ASSERT_TRUE(passesUntilOnly(second, 1)) << last;
  EXPECT_NE(last.find(R"("ip":"10.22.0.1")"), std::string::npos) << last;
  // The worker wrote the state file too.
  const std::string lm = readFileLinkManagerUnderlay(DeviceUtils::getStatePath("lm"));
  EXPECT_NE(lm.find("selected[4]=wired2\n"), std::string::npos) << lm;

  // Back up, with no burst: a periodic run notices and the first link of
  // the group wins again.
  host.ip({"link", "set", first, "up"});
  EXPECT_TRUE(passesUntilOnly(first, 200)) << last;
  EXPECT_FALSE(monitor.idleWorkers().empty()) << "the runs went to the pool's workers";
}

TEST_F(LinkManagerUnderlay, ThePingMonitorFailsOverALinkThatLostItsTargetAndTheRepairRunsWhenAsked) {
  // Each link reaches one of the two targets; neither link goes down.
  peer.ip({"addr", "add", "10.21.0.2/24", "dev", first + "p"});
  peer.ip({"addr", "add", "10.22.0.2/24", "dev", second + "p"});
  linkManager.setGroupConfigs(
      R"([{"id":5,"traffic_types":["hip","map"],"lm_ping":{"ips":"10.21.0.2, 10.22.0.2","timeout":1,"freq_s":5}}])");
  linkManager.initialize({{"lm.lm_linkstat.freq_s", "5"}}, nullptr);
  EXPECT_EQ(view("lm_ping-lmu0-5-v4").repeatSecs, 5u);

  ASSERT_TRUE(passesUntilOnly(first, 200)) << last;
  ASSERT_TRUE(passesUntilStateHas("wired1.lm_ping-lmu0-5-v4.score[4]=2", 60))
      << readFileLinkManagerUnderlay(DeviceUtils::getStatePath("lm"));
  ASSERT_TRUE(passesUntilStateHas("wired2.lm_ping-lmu1-5-v4.score[4]=2", 60))
      << readFileLinkManagerUnderlay(DeviceUtils::getStatePath("lm"));

  // The first link stays up but its pings no longer leave: after "min_fail"
  // runs without a reply the second link, whose pings pass, is selected.
  const std::string drop[] = {"OUTPUT", "-o", first, "-p", "icmp", "-j", "DROP"};
  host.exec({"iptables", "-A", drop[0], drop[1], drop[2], drop[3], drop[4], drop[5], drop[6]});
  EXPECT_TRUE(passesUntilOnly(second, 60)) << last << "\n"
                                           << readFileLinkManagerUnderlay(DeviceUtils::getStatePath("lm"));
  EXPECT_NE(readFileLinkManagerUnderlay(DeviceUtils::getStatePath("lm"))
                .find("wired1.lm_ping-lmu0-5-v4.score[4]=1 (1,"),
            std::string::npos)
      << readFileLinkManagerUnderlay(DeviceUtils::getStatePath("lm"));

  // Replies again: the group's first link wins back.
  host.exec({"iptables", "-D", drop[0], drop[1], drop[2], drop[3], drop[4], drop[5], drop[6]});
  EXPECT_TRUE(passesUntilOnly(first, 60)) << last;

  // The network monitor's burst asks for the repair monitor 3 seconds
  // later: it becomes due at once when asked, and its run writes the
  // reboot record.
  ASSERT_TRUE(idle());
  ASSERT_GT(view("lm_linkrepair").nextRun, clock.monotonicTicks() + 1'000'000);
  PluggableFeature<MonitorFeatureInterface>::getWrapper (&MonitorFeatureInterface::runNow)("lm_linkrepair");
  EXPECT_EQ(view("lm_linkrepair").nextRun, view("lm_linkrepair").lastRun);
  ASSERT_TRUE(pass());
  const std::string record = readFileLinkManagerUnderlay(DeviceUtils::getStatePath("lm_reboot"));
  EXPECT_NE(record.find("all_failed_ts=0\n"), std::string::npos) << record;
}

}  // namespace
