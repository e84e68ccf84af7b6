// Shared by the port group tests: a bare group class that opens its fields
// to the tests, a switchable Provisioning feature, log capture at TRACE and
// the isolation every group needs (its construction probes the kernel in
// throw-away namespaces under "/var/run/netns").
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "map2/feature/interfaces/ProvisioningFeature.h"
#include "map2/platform/PortGroup.h"
#include "support/PrivateMounts.h"
#include "support/Root.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"

namespace pgtest {

// A group with nothing of its own: what PortGroupImpl does, reachable.
class ProbeGroup : public PortGroupImpl {
 public:
  ProbeGroup(const std::string& name, int id) : PortGroupImpl(name, id) {}
  PortGroupType getType() const override { return type; }
  void addInterface(const std::string&) override {}
  void delInterface(const std::string&) override {}
  bool hasInterface(const std::string&) const override { return false; }
  InterfaceInfo getPrimaryInterface() const override { return InterfaceInfo(tapName, mac); }
  void setStp(bool) override {}
  void setSNAT(bool) override {}
  void configure() override {}
  void teardown() override {}
  void serializeJson(int, std::ostream&) const override {}
  // "bad" stands for a tag a class refuses.
  bool isValidTag(const std::string& tag) const override { return tag != "bad"; }

  using PortGroupImpl::effectiveRoutes;
  using PortGroupImpl::ipSets;
  using PortGroupImpl::iptablesRules4;
  using PortGroupImpl::iptablesRules6;
  using PortGroupImpl::localDeviceFeatures;
  using PortGroupImpl::mac;
  using PortGroupImpl::mutex;
  using PortGroupImpl::portForwards;
  using PortGroupImpl::prefixFilter;
  using PortGroupImpl::routeSets;
  using PortGroupImpl::routeTable;
  using PortGroupImpl::snatExclude4;
  using PortGroupImpl::snatExclude6;

  PortGroupType type = APP_TAP;
};

// Registered and enabled on first use; answers as the test sets it.
class TestProvisioning : public ProvisioningFeaturePluggable {
 public:
  bool isOnboarded() override { return onboarded.load(); }
  std::atomic<bool> onboarded{false};
};

inline TestProvisioning& provisioning() {
  static TestProvisioning* feature = [] {
    auto* f = new TestProvisioning;  // features live to exit
    f->setRegistred();
    return f;
  }();
  return *feature;
}

// Lines of the "map2" source down to TRACE for one scope.
class TraceCapture {
 public:
  TraceCapture() : source(BasicLog::make_logsource_instance("map2")) {
    source->set_log_level(QVL_LOGLEVEL_TRACE);
  }
  ~TraceCapture() { source->set_log_level(QVL_LOGLEVEL_DEFAULT); }

  int count(const std::string& text) const {
    int n = 0;
    for (const auto& l : capture.lines) n += l.content.rfind(text, 0) == 0;
    return n;
  }
  bool has(const std::string& text) const { return count(text) > 0; }
  // The first line that begins with text, or empty.
  std::string line(const std::string& text) const {
    for (const auto& l : capture.lines)
      if (l.content.rfind(text, 0) == 0) return l.content;
    return std::string();
  }
  void clear() { capture.lines.clear(); }

  std::shared_ptr<BasicLog::Source> source;
  GlobalCapture capture;
};

// The run and state folders default to the working folder, which all the
// test processes of a ctest run share: a group's rule copies and namespace
// folders ("iptables-ovl1.rules", "ns/ovl1") would meet another process's
// of the same name. Inside the private mounts they get folders there, unless
// the test chose its own.
inline void usePrivateFolders() {
  const std::pair<const char*, const char*> folders[] = {{"QVL_RUN_DIR", "/var/run/qvl/"},
                                                         {"QVL_STATE_DIR", "/opt/qvl/state/"}};
  for (const auto& [name, dir] : folders) {
    if (std::getenv(name)) continue;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    ASSERT_FALSE(ec) << dir << ": " << ec.message();
    ::setenv(name, dir, 1);
  }
  DeviceUtils::resetPaths();
}

// Groups probe the kernel when they are made: root, and a private "/var/run".
inline void isolated(const std::function<void()>& body) {
  velomar::test::runInPrivateMounts([&] {
    usePrivateFolders();
    body();
  });
}

inline std::vector<IPCidr> cidrs(const std::vector<std::string>& texts) {
  std::vector<IPCidr> out;
  for (const auto& t : texts) out.emplace_back(t);
  return out;
}

inline Route route(const std::string& target, const std::string& via = "", const std::string& iface = "") {
  Route r(target, via);
  if (!iface.empty()) r.setInterface(iface, 0);
  return r;
}

}  // namespace pgtest
