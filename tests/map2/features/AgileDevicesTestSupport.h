// The AgileDevices feature's tests: the registered feature object, a
// platform stand-in that records what the feature asks of it, and a body
// run in private mounts with a device folder and its platform.json.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "map2/conn/ConnTestSupport.h"
#include "map2/feature/interfaces/PlatformFeature.h"
#include "map2/features/AgileDevicesFeature.h"
#include "map2/platform/DHCPClient.h"
#include "map2/platform/StubPortGroup.h"
#include "support/PrivateMounts.h"
#include "support/RegisteredFeature.h"
#include "vantor-common/platform/PlatformConfig.h"

namespace agiletest {

inline AgileDevicesFeaturePluggableImpl& feature() {
  return AgileDevicesFeaturePluggableImpl_ementation;
}

// A port group whose only member is `member`.
class MemberGroup : public StubPortGroup {
 public:
  MemberGroup(const std::string& ns, std::string member)
      : StubPortGroup(2, ns, "hiptap2"), member_(std::move(member)) {}
  bool hasInterface(const std::string& name) const override { return name == member_; }

 private:
  std::string member_;
};

class TestPlatform : public PlatformFeaturePluggable {
 public:
  explicit TestPlatform(const std::string& platformJson = "{}") {
    setRegistred();
    auto made = std::make_shared<PlatformConfig>();
    made->load(platformJson);
    config = made;
  }
  std::shared_ptr<const PlatformConfig> getPlatformConfig() override {
    ++lookups;
    return config;
  }
  bool getDHCPBinding(int group, DHCPClient::Binding& binding) override {
    if (group != leaseGroup || lease.empty()) return false;
    binding.address = IPCidr(lease);
    return true;
  }
  std::shared_ptr<PortGroup> getPortGroupByNetNS(const std::string& ns) override {
    if (onLookup) onLookup();
    return ns == groupNs ? std::make_shared<MemberGroup>(ns, member) : nullptr;
  }
  bool getLanProcNetNS(std::string& ns) override {
    ns = lanProcNs;
    return !ns.empty();
  }
  void reconfigurePortGroups(bool force, const std::string& reason) override {
    reasons.push_back(reason + (force ? " (forced)" : ""));
    if (onReconfigure) onReconfigure();
  }

  std::shared_ptr<const PlatformConfig> config;
  int lookups = 0;
  int leaseGroup = 0;
  std::string lease;
  std::string groupNs;
  std::string member;
  std::string lanProcNs;
  std::function<void()> onLookup;
  std::function<void()> onReconfigure;
  std::vector<std::string> reasons;
};

// The body with the platform registered and the feature's port-group
// prefixes loaded from it, in private mounts.
inline void withDevice(const std::string& platformJson, const std::function<void(TestPlatform&)>& body) {
  velomar::test::runInPrivateMounts([&] {
    conntest::DeviceFolder folder;
    folder.dir.write("platform.json", platformJson);
    TestPlatform platform(platformJson);
    velomar::test::RegisteredFeature registered("Platform", &platform);
    feature().loadPortGroupMap();
    body(platform);
  });
}

}  // namespace agiletest
