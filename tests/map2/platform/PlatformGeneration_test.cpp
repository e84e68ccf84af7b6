// A device's first start without "platform.json", for real: a child in a
// network namespace and private mounts of its own, with veth pairs, a
// bridge, a TAP device, a macvlan and a veth named like a VLAN (VLAN links
// cannot be made here), discovered, written, applied and announced to the
// platform feature.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "map2/feature/interfaces/PlatformFeature.h"
#include "map2/platform/PlatformUpdater.h"
#include "support/PrivateMounts.h"
#include "support/Root.h"
#include "support/Subprocess.h"
#include "support/TempDir.h"
#include "vantor-common/platform/PlatformConfig.h"
#include "vantor-common/qvl-basic/device/DeviceFixture.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"

namespace {

namespace fs = std::filesystem;

using device_test::DeviceProbe;

class RecordingPlatform : public PlatformFeaturePluggable {
 public:
  void reconfigurePortGroups(bool force, const std::string& reason) override {
    calls.push_back("reconfigurePortGroups:" + std::string(force ? "true:" : "false:") + reason);
  }
  void publishConfig() override { calls.push_back("publishConfig"); }
  std::vector<std::string> calls;
};

// Registered and enabled on first use, inside the test's own process. The
// registry keeps the first object under a name for good, and another test
// of the program registers a platform stand-in of its own: the cases that
// use this one run in a process of their own (rerunAlone).
RecordingPlatform& platformFeature() {
  static RecordingPlatform* feature = [] {
    auto* f = new RecordingPlatform;  // features live to exit
    f->setRegistred();
    return f;
  }();
  return *feature;
}

std::set<std::string> listing(const std::string& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.insert(e.path().filename());
  return names;
}

std::vector<std::string> strings(const JsonArray* array) {
  std::vector<std::string> out;
  if (array != nullptr)
    for (const JsonNode* n : *array) out.push_back(n->asString());
  return out;
}

TEST(PlatformGeneration, FirstStartWritesAppliesAndAnnounces) {
  if (velomar::test::rerunAlone()) return;
  VELOMAR_REQUIRE_ROOT();
  RecordingPlatform& feature = platformFeature();
  ASSERT_EQ(FeatureBase::get("Platform"), &feature)
      << "another platform feature is registered in this process";
  velomar::test::runInPrivateMounts([&feature] {
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
    // sysfs of this namespace, so discovery reads these interfaces and not the host's.
    ASSERT_EQ(::mount("sysfs", "/sys", "sysfs", 0, nullptr), 0);
    using velomar::test::ip;
    ip({"link", "add", "br0", "type", "bridge"});
    ip({"tuntap", "add", "dev", "tap0", "mode", "tap"});
    ip({"link", "add", "eth0", "type", "veth", "peer", "name", "eth1"});
    ip({"link", "add", "link", "eth0", "name", "mv0", "type", "macvlan"});
    // Made last, so it is discovered last.
    ip({"link", "add", "eth0.100", "type", "veth", "peer", "name", "veth9"});

    fs::create_directories("/opt/qvl/etc");
    ::setenv("QVL_CONFIG_DIR", "/opt/qvl/etc/", 1);
    ::setenv("QVL_STATE_DIR", "/opt/qvl/state/", 1);
    DeviceProbe::setProduct("vantor", "820v-101");
    const std::string systemd = "/etc/systemd/network";
    const std::set<std::string> hostFiles = listing(systemd);

    ASSERT_FALSE(DeviceUtils::havePlatformConfig());
    {
      GlobalCapture capture;
      ASSERT_EQ(vn_platform_file("eth0"), 1);
      // What was assumed for each link is said, a static underlay's
      // addressing cannot come back changed unnoticed.
      const CapturedLine* assumed = nullptr;
      for (const CapturedLine& l : capture.lines)
        if (l.content.rfind("platform.json was missing", 0) == 0) assumed = &l;
      ASSERT_NE(assumed, nullptr);
      EXPECT_EQ(assumed->level, QVL_LOGLEVEL_WARN);
      EXPECT_NE(assumed->content.find("eth0 ipv4 "), std::string::npos) << assumed->content;
    }
    ASSERT_TRUE(DeviceUtils::havePlatformConfig());
    EXPECT_EQ(feature.calls,
              (std::vector<std::string>{
                  "reconfigurePortGroups:false:PlatformUpdater: doGeneratePlatformConfig", "publishConfig"}));
    EXPECT_EQ(listing(systemd), hostFiles) << "applying leaves the host's network files alone";

    PlatformConfig cfg;
    ASSERT_TRUE(cfg.load());
    const std::string written = cfg.toString();
    EXPECT_TRUE(cfg.validate()) << cfg.getErrors();

    // Every interface but "lo" is a port, numbered in discovery order; the
    // VLAN-named one sits under its parent's port.
    std::vector<std::string> rootNames;
    for (const JsonNode* p : *cfg.getPorts())
      rootNames.push_back(PortConfig::wrap(p->asObject()).getRootInterfaceName());
    EXPECT_EQ(std::set<std::string>(rootNames.begin(), rootNames.end()),
              (std::set<std::string>{"br0", "tap0", "eth0", "eth1", "mv0", "veth9"}));
    EXPECT_EQ(cfg.findPortByIfName("eth0.100"), cfg.findPortByIfName("eth0"));
    const JsonHash* vlan = cfg.findInterfaceByName("eth0.100");
    ASSERT_NE(vlan, nullptr);
    EXPECT_TRUE(vlan->getBoolValue("vlan"));
    EXPECT_EQ(vlan->getIntValue("vlan_tag"), 100);
    EXPECT_EQ(vlan->getStringValue("vlan_parent"), "eth0");

    // Links: the non-VLAN ports in label order with ids 1, 2, ..., then the
    // VLAN port's own link, then the agent tunnel.
    const JsonArray* links = cfg.getLinks();
    ASSERT_EQ(links->size(), 8u);
    std::vector<std::string> labelsInLinkOrder;
    for (unsigned i = 0; i < links->size(); ++i) {
      const JsonNode* link = (*links)[i];
      EXPECT_EQ(link->getIntValue("id"), static_cast<int>(i) + 1);
      if (i < 6) {
        const std::vector<std::string> names = strings(link->getArrayValue("interfaces"));
        ASSERT_EQ(names.size(), 1u);
        labelsInLinkOrder.push_back(cfg.findPortByIfName(names[0])->getStringValue("label"));
      }
    }
    EXPECT_TRUE(std::is_sorted(labelsInLinkOrder.begin(), labelsInLinkOrder.end()));
    EXPECT_EQ(strings((*links)[6]->getArrayValue("interfaces")), std::vector<std::string>{"eth0.100"});
    EXPECT_TRUE((*links)[7]->getBoolValue("agent_tunnel"));
    EXPECT_EQ((*links)[7]->getStringValue("name"), "Agent Tunnel 8");

    // Kinds decide the roles: bridge, TAP and the "veth"-named end are
    // disabled; the other veth ends and the macvlan are underlay groups.
    auto roleOf = [&cfg](const std::string& ifname) {
      return cfg.findLinkByIfName(ifname) == nullptr ? ""
                                                     : cfg.findLinkByIfName(ifname)->getStringValue("role");
    };
    for (const char* disabled : {"br0", "tap0", "veth9"}) EXPECT_EQ(roleOf(disabled), "disabled") << disabled;
    for (const char* shared : {"eth0", "eth1", "mv0", "eth0.100"})
      EXPECT_EQ(roleOf(shared), "shared") << shared;
    // Priorities run 10, 20, ... with the port numbers; disabled groups have none.
    for (const char* shared : {"eth0", "eth1", "mv0"})
      EXPECT_EQ(cfg.findLinkByIfName(shared)->getIntValue("prio"),
                10 * cfg.findPortByIfName(shared)->getIntValue("num"))
          << shared;
    EXPECT_FALSE(cfg.findLinkByIfName("br0")->contains("prio"));

    // The VLAN-named interface was made last; made earlier it is still
    // numbered last (below), so the port numbers have no gap.
    std::vector<int> numbers;
    for (const JsonNode* p : *cfg.getPorts()) numbers.push_back(p->getIntValue("num"));
    EXPECT_EQ(numbers, (std::vector<int>{1, 2, 3, 4, 5, 6}));

    // A second call finds the file and changes nothing.
    feature.calls.clear();
    ASSERT_EQ(vn_platform_file(nullptr), 1);
    PlatformConfig again;
    ASSERT_TRUE(again.load());
    EXPECT_EQ(again.toString(), written);
    EXPECT_TRUE(feature.calls.empty());
  });
}

TEST(PlatformGeneration, VlanFoundBeforeOtherPortsLeavesNoGap) {
  if (velomar::test::rerunAlone()) return;
  VELOMAR_REQUIRE_ROOT();
  RecordingPlatform& feature = platformFeature();
  ASSERT_EQ(FeatureBase::get("Platform"), &feature)
      << "another platform feature is registered in this process";
  velomar::test::runInPrivateMounts([] {
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
    ASSERT_EQ(::mount("sysfs", "/sys", "sysfs", 0, nullptr), 0);
    using velomar::test::ip;
    ip({"link", "add", "eth0", "type", "veth", "peer", "name", "eth1"});
    ip({"link", "add", "eth0.7", "type", "veth", "peer", "name", "eth2"});
    ip({"link", "add", "link", "eth0", "name", "mv0", "type", "macvlan"});
    fs::create_directories("/opt/qvl/etc");
    ::setenv("QVL_CONFIG_DIR", "/opt/qvl/etc/", 1);
    ::setenv("QVL_STATE_DIR", "/opt/qvl/state/", 1);
    DeviceProbe::setProduct("vantor", "820v-101");

    ASSERT_EQ(vn_platform_file(nullptr), 1);
    PlatformConfig cfg;
    ASSERT_TRUE(cfg.load());
    EXPECT_TRUE(cfg.validate()) << cfg.getErrors();
    EXPECT_EQ(cfg.findPortByIfName("eth0.7"), cfg.findPortByIfName("eth0"));
    std::vector<int> numbers;
    for (const JsonNode* p : *cfg.getPorts()) numbers.push_back(p->getIntValue("num"));
    EXPECT_EQ(numbers, (std::vector<int>{1, 2, 3, 4}));
  });
}

}  // namespace
