// Shared by the network manager tests: stand-ins for the platform and
// network monitor features, the configuration cache, the DHCP client, and a
// manager whose containers the tests can reach.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "PortGroupTestSupport.h"
#include "map2/feature/interfaces/NetworkMonitorFeature.h"
#include "map2/feature/interfaces/PlatformFeature.h"
#include "map2/platform/LinuxNetManager.h"
#include "map2/platform/NetManagerCache.h"

namespace nmtest {

// The platform feature as the manager's naming functions reach it.
class TestPlatform : public PlatformFeaturePluggable {
 public:
  // Answers false and leaves group untouched while no manager is registered.
  bool getPortGroup(int id, std::shared_ptr<PortGroup>& group) override {
    return manager != nullptr && manager->getPortGroup(id, group);
  }
  // Only counts: nothing is applied again, so tests compare the counter before and after a call.
  void reApplyPortGroupSettings() override { ++reapplied; }
  void reconfigurePortGroups(bool force, const std::string& reason) override {
    reconfigured.push_back(std::string(force ? "force " : "") + reason);
  }
  int getDefaultOverlayPortGroup() override { return defaultOverlayPortGroup; }

  // Set by the TestManager constructors and not owned.
  LinuxNetManager* manager = nullptr;
  int reapplied = 0;
  std::vector<std::string> reconfigured;
  int defaultOverlayPortGroup = 0;
};

class TestNetworkMonitor : public NetworkMonitorFeaturePluggable {
 public:
  void reloadMonitors() override { note("reloadMonitors"); }
  void clearMonitors() override { note("clearMonitors"); }
  void subscribe(const std::string& key,
                 const std::function<void(const std::string&, int, unsigned, const std::string&)>&,
                 unsigned) override {
    note("subscribe:" + key);
  }
  void unsubscribe(const std::string& key) override { note("unsubscribe:" + key); }
  void publishStatus() override { note("publishStatus"); }
  void doPeriodic(const std::string&) override {}

  // Hands out a copy made under the lock, so a test can look through it while further calls are
  // noted.
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return seen;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex);
    seen.clear();
  }

 private:
  void note(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back(call);
  }
  std::mutex mutex;
  std::vector<std::string> seen;
};

// Registered and enabled on first use, inside the test's own process.
inline TestPlatform& platform() {
  // The initializer runs once per process, so the counters and the default port group carry over
  // between tests that share a process.
  static TestPlatform* feature = [] {
    auto* f = new TestPlatform;  // features live to exit
    f->setRegistred();
    return f;
  }();
  return *feature;
}

inline TestNetworkMonitor& networkMonitor() {
  static TestNetworkMonitor* feature = [] {
    auto* f = new TestNetworkMonitor;
    f->setRegistred();
    return f;
  }();
  return *feature;
}

// Installed for one scope.
class TestCache : public NetManagerCacheReader {
 public:
  // The destructor sets the reader to null and does not bring back an earlier one, so the scopes
  // of two caches should not overlap.
  TestCache(const std::string& lsi, const std::string& hit) : lsi(lsi), hit(hit) { setNetManagerCache(this); }
  ~TestCache() override { setNetManagerCache(nullptr); }
  std::string getLocalLSI(uint16_t family) override { return family == AF_INET6 ? hit : lsi; }
  // True only for is_bypass_gateway, with the flag set and a channel given; other keys read as
  // false.
  bool getBoolValue(const std::string& channel, const std::string& key) override {
    return bypassGateway && key == "is_bypass_gateway" && !channel.empty();
  }

  std::string lsi, hit;
  bool bypassGateway = false;
};

class TestDhcp : public DHCPClient {
 public:
  void start(int id, const std::string& ns, const InterfaceInfo& primary) override {
    calls.push_back("start " + std::to_string(id) + " " + ns + " " + primary.ifname);
  }
  void stop(int id) override { calls.push_back("stop " + std::to_string(id)); }
  // Each port group gets the same lease and expiry; only the id differs.
  void getBinding(int id, Binding& out) override {
    out.portGroupId = id;
    out.address = lease;
    out.routes = leaseRoutes;
    out.expires = expires;
  }

  std::vector<std::string> calls;
  IPCidr lease;
  std::vector<Route> leaseRoutes;
  int64_t expires = 0;  // monotonic microseconds
};

// Opens the containers and picks the DHCP client.
class TestManager : public LinuxNetManager {
 public:
  // Makes the new manager the one that TestPlatform asks for port groups; one made later takes its
  // place.
  explicit TestManager(DHCPClient* client = nullptr) : LinuxNetManager(client) { platform().manager = this; }
  explicit TestManager(const DHCPClientFactory& makeClient) : LinuxNetManager(makeClient) {
    platform().manager = this;
  }
  ~TestManager() override {
    // The check keeps an older manager from unregistering a newer one. It runs before the base
    // destructor, so during that one the platform no longer reaches this manager.
    if (platform().manager == this) platform().manager = nullptr;
  }

  void publish() {
    qvl::ScopedLock lock(mutex);
    publishDeviceMap();
  }
  void writeState(const PlatformConfig& config) {
    qvl::ScopedLock lock(mutex);
    externalize(config);
  }

  // A row of the test's own making in ".overlay".
  void addOverlayRow(const ovl_stat& row) {
    qvl::ScopedLock lock(mutex);
    // ovlTable has to be set by now, as it is dereferenced; the new entry stays in ovlRows after
    // the call.
    ovlRows.emplace_back(*ovlTable, &row);
  }

  using LinuxNetManager::bypassHostIds;
  using LinuxNetManager::configured;
  using LinuxNetManager::deviceAddrIndex;
  using LinuxNetManager::deviceMap;
  using LinuxNetManager::miscAddrs;
  using LinuxNetManager::mutex;
  using LinuxNetManager::portGroups;
};

// A group with a namespace, members and type of the test's choosing, and a
// configure that throws what the test asks for.
class FakeGroup : public pgtest::ProbeGroup {
 public:
  // type belongs to a base class, so it is assigned in the body and not in the initializer list.
  FakeGroup(int id, PortGroupType t, const std::string& ns) : ProbeGroup("fake", id), ns(ns) { type = t; }
  std::string getNamespace() const override { return ns; }
  void addInterface(const std::string& name) override { members.push_back(name); }
  bool hasInterface(const std::string& name) const override {
    return std::find(members.begin(), members.end(), name) != members.end();
  }
  void configure() override {
    // Counted before the throw, so failed attempts show up in the totals as well.
    ++configured;
    if (fail) fail();
  }
  using PortGroupImpl::inNamespace;
  // Runs fn in the namespace the caller is already in and only counts the entry. The using line
  // above keeps the base overloads visible, which this override would otherwise hide.
  void inNamespace(const std::function<void()>& fn) override {
    ++enteredNamespace;
    fn();
  }
  void teardown() override {
    // Counted first here too, so a teardown that throws is still seen as tried.
    ++tornDown;
    if (failTeardown) failTeardown();
  }

  using PortGroupImpl::isBypassGateway;

  std::string ns;
  std::vector<std::string> members;
  std::function<void()> fail;
  std::function<void()> failTeardown;
  int configured = 0;
  int tornDown = 0;
  int enteredNamespace = 0;
};

inline PlatformConfig loaded(const std::string& text) {
  PlatformConfig cfg;
  EXPECT_TRUE(cfg.load(text)) << text;
  return cfg;
}

}  // namespace nmtest
