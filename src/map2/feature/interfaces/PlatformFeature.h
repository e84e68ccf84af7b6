// Operations of the Platform feature and the defaults of its pluggable class.
#pragma once

#include "map2/feature/FeatureDispatch.h"
#include "map2/feature/FeatureTypes.h"
#include "map2/feature/PluggableFeature.h"

// What changed between two platform configurations, as bits passed to the
// features' platformUpdated.
constexpr int QVL_PLATFORM_PORTS_CHANGED = 1;
// Each flag is a separate power of two, so several changes travel in one int: underlay and overlay
// together are 2 | 4 = 6. A further flag needs an unused bit, the next being 16.
constexpr int QVL_PLATFORM_UNDERLAY_PG_CHANGED = 2;
constexpr int QVL_PLATFORM_OVERLAY_PG_CHANGED = 4;
constexpr int QVL_PLATFORM_HA_PG_CHANGED = 8;

class PlatformFeatureInterface {
 public:
  static const char* getName() { return "Platform"; }

  virtual std::shared_ptr<const PlatformConfig> getPlatformConfig() = 0;
  virtual void configurePlatform(const std::string& key, const JsonHash* config) = 0;
  virtual bool isConfigured() const = 0;
  virtual void configurePortGroups(const JsonNode* config) = 0;
  // Container code passes force as true when the scanned containers or pods changed, and as false
  // after it has moved a namespace. The reason is free text, such as "containers changed".
  virtual void reconfigurePortGroups(bool force, const std::string& reason) = 0;
  virtual bool applyPortGroupSettings() = 0;
  // Settles a burst of requests into one application of the settings.
  virtual void reApplyPortGroupSettings() {
    // The lambda captures nothing, so it holds no pointer to this object and asks for the wrapper
    // when it runs, not when the request is made. The bool from applyPortGroupSettings is dropped;
    // a caller that needs the result has to call that method directly.
    FeatureDispatch::debounce("debounce::applyPortGroupSettings", 2, [] {
      PluggableFeature<PlatformFeatureInterface>::getWrapper (
          &PlatformFeatureInterface::applyPortGroupSettings)();
    });
  }
  virtual void tearDownPortGroups() = 0;
  virtual void publishConfig() = 0;
  virtual void publishPlatformStatus(bool force) = 0;
  virtual void notify(const std::string& what) = 0;
  virtual void publishLastboot(const JsonMessage& message) = 0;
  virtual void reloadOverlayFirewall() = 0;
  virtual void addMiscIP(const std::string& key, IPCidr address, int portGroup) = 0;
  virtual void removeMiscIP(const std::string& key, int portGroup) = 0;
  virtual void updateUnderlayIP(const JsonHash* addresses) = 0;
  virtual RawJson* getPlatformConfigJson() = 0;
  virtual std::string getFirstInterfaceName(int portGroup) = 0;
  virtual std::string getNamespace(const std::string& interfaceName) = 0;
  virtual std::vector<int> getAllOverlayPortGroups(bool all) = 0;
  virtual std::vector<int> getOverlayPortGroupsForDevice(IPCidr device) = 0;
  virtual std::vector<int> getOverlayPortGroupsForCIDR(IPCidr cidr) = 0;
  virtual int getPortGroupByInterface(const std::string& interfaceName, std::string& role) = 0;
  // Null means that no port group owns the namespace. The agile devices feature gives up its
  // namespace migration on null, before it has touched a link.
  virtual std::shared_ptr<PortGroup> getPortGroupByNetNS(const std::string& netns) = 0;
  virtual bool getLanProcNetNS(std::string& netns) = 0;
  virtual bool getPortGroupRole(int portGroup, std::string& role) = 0;
  virtual bool getPortGroup(int portGroup, std::shared_ptr<PortGroup>& out) = 0;
  virtual bool getPortGroups(std::vector<std::shared_ptr<PortGroup>>& out) = 0;
  virtual int getDefaultOverlayPortGroup() = 0;
  virtual bool haveLocalBypass() = 0;
  // The binding may be read only after a true result, which is how getPortGroupIP of the agile
  // devices feature uses it.
  virtual bool getDHCPBinding(int portGroup, DHCPClient::Binding& binding) = 0;
  virtual void resolvedIP(const std::set<IPAddress>& addresses, const std::string& name, bool added) = 0;
  virtual bool setPlatformFromCloudAttributes(const std::string& attributes) = 0;
  virtual bool setAgentTunnelOverlayIP(const std::string& address, const std::string& mask) = 0;
  virtual void configureActivityReporting(const JsonHash* config) = 0;
};

// Here `return {}` gives false, 0, an empty string, an empty vector or a null shared pointer,
// depending on the return type. Methods with an output reference leave the caller's variable as it
// was, so callers must go by the return value.
class PlatformFeaturePluggable : public PlatformFeatureInterface,
                                 public PluggableFeature<PlatformFeaturePluggable> {
 public:
  // A null pointer, not an empty configuration: callers have to test it before they read links
  // from it.
  std::shared_ptr<const PlatformConfig> getPlatformConfig() override { return {}; }
  void configurePlatform(const std::string&, const JsonHash*) override {}
  bool isConfigured() const override { return {}; }
  void configurePortGroups(const JsonNode*) override {}
  void reconfigurePortGroups(bool, const std::string&) override {}
  bool applyPortGroupSettings() override { return {}; }
  void tearDownPortGroups() override {}
  void publishConfig() override {}
  void publishPlatformStatus(bool) override {}
  void notify(const std::string&) override {}
  void publishLastboot(const JsonMessage&) override {}
  void reloadOverlayFirewall() override {}
  void addMiscIP(const std::string&, IPCidr, int) override {}
  void removeMiscIP(const std::string&, int) override {}
  void updateUnderlayIP(const JsonHash*) override {}
  // The caller owns the result.
  RawJson* getPlatformConfigJson() override;
  std::string getFirstInterfaceName(int) override { return {}; }
  std::string getNamespace(const std::string&) override { return {}; }
  std::vector<int> getAllOverlayPortGroups(bool) override { return {}; }
  std::vector<int> getOverlayPortGroupsForDevice(IPCidr) override { return {}; }
  std::vector<int> getOverlayPortGroupsForCIDR(IPCidr) override { return {}; }
  // Yields 0 rather than -1 and leaves the role alone, so code looking for "no port group" has to
  // treat 0 as none. The agile devices code does so by accepting ids above 0 only.
  int getPortGroupByInterface(const std::string&, std::string&) override { return {}; }
  std::shared_ptr<PortGroup> getPortGroupByNetNS(const std::string&) override { return {}; }
  // The string keeps its old content here, so a caller that goes on after false must clear it
  // first.
  bool getLanProcNetNS(std::string&) override { return {}; }
  bool getPortGroupRole(int, std::string&) override { return {}; }
  bool getPortGroup(int, std::shared_ptr<PortGroup>&) override { return {}; }
  bool getPortGroups(std::vector<std::shared_ptr<PortGroup>>&) override { return {}; }
  int getDefaultOverlayPortGroup() override { return {}; }
  bool haveLocalBypass() override { return {}; }
  // With false, a port group that relies on DHCP has no address from this source, and the search
  // in getPortGroupIP moves on to the group's next IP configuration.
  bool getDHCPBinding(int, DHCPClient::Binding&) override { return {}; }
  void resolvedIP(const std::set<IPAddress>&, const std::string&, bool) override {}
  bool setPlatformFromCloudAttributes(const std::string&) override { return {}; }
  bool setAgentTunnelOverlayIP(const std::string&, const std::string&) override { return {}; }
  void configureActivityReporting(const JsonHash*) override {}

 protected:
  // Protected, so an object of this class exists only as part of a derived implementation.
  PlatformFeaturePluggable() = default;
};
