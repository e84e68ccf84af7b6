// Shared by the platform configuration tests: a configuration folder of the
// test's own, a product type of the test's choosing, and small JSON helpers.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "vantor-common/platform/PlatformConfig.h"
#include "vantor-common/platform/ProductProbe.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"

namespace platform_test {

// A configuration with two wired ports (one carrying a VLAN), a cellular
// port, two underlay groups and one overlay group; it passes validation.
inline const char* const kSample = R"({
 "ports": [
  {"label": "port1", "type": "wired", "slot": 0, "num": 1, "interfaces": [{"ifname": "eth0", "mtu": 1500}]},
  {"label": "port2", "type": "wired", "slot": 0, "num": 2,
   "interfaces": [{"ifname": "eth1"}, {"ifname": "eth1.10", "vlan": true, "vlan_tag": 10, "vlan_parent": "eth1"}]},
  {"label": "cell1", "type": "cell", "slot": 1, "num": 1, "apn": "internet", "interfaces": [{"ifname": "wwan0"}]}
 ],
 "links": [
  {"id": 1, "name": "wan", "role": "shared", "prio": 1, "interfaces": ["eth0"], "ip_configs": [{"proto": "dhcp"}]},
  {"id": 2, "name": "lan", "role": "device", "interfaces": ["eth1"],
   "ip_configs": [{"proto": "static", "addrfam": "ipv4", "ipaddr": "192.168.1.1/24", "dns": ["8.8.8.8"]}],
   "routes": [{"target": "10.1.0.0/16", "next_hop": "192.168.1.254"}]},
  {"id": 3, "name": "lte", "role": "shared", "prio": 2, "interfaces": ["wwan0"], "ip_configs": [{"proto": "dhcp"}]}
 ]
})";

inline std::unique_ptr<JsonHash> object(const std::string& text) {
  auto h = std::make_unique<JsonHash>();
  EXPECT_TRUE(JsonUtil::parse(text, *h)) << text;
  return h;
}

inline PlatformConfig loaded(const std::string& text) {
  PlatformConfig cfg;
  EXPECT_TRUE(cfg.load(text)) << text;
  return cfg;
}

// JSON texts compared as values, so member order and spacing do not matter.
inline ::testing::AssertionResult sameJson(const std::string& expected, const std::string& actual) {
  std::unique_ptr<JsonNode> a(JsonUtil::parse(expected));
  std::unique_ptr<JsonNode> b(JsonUtil::parse(actual));
  if (a == nullptr) return ::testing::AssertionFailure() << "expected text is no JSON: " << expected;
  if (b != nullptr && *a == *b) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "\n  expected: " << a->toString() << "\n  actual:   " << actual;
}

inline const CapturedLine* findLine(const std::vector<CapturedLine>& lines, const std::string& start) {
  for (const CapturedLine& l : lines) {
    if (l.content.rfind(start, 0) == 0) return &l;
  }
  return nullptr;
}

// The configuration folder is a fresh folder of the test's own; the product
// type is the built-in one unless a test sets another.
class ConfigFolderTest : public ::testing::Test {
 protected:
  ConfigFolderTest() : dir_("pcfg"), config_("QVL_CONFIG_DIR", dir_.path().c_str()) {
    DeviceUtils::resetCachedVars();
  }
  ~ConfigFolderTest() override { DeviceUtils::resetCachedVars(); }

  std::string path(const std::string& name) const { return dir_.file(name); }
  // Names in the configuration folder, sorted.
  std::vector<std::string> folderEntries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
      names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  velomar::test::TempDir dir_;
  velomar::test::ScopedEnv config_;
};

}  // namespace platform_test
