// Operations of the AgileDevices feature and the defaults of its pluggable class.
#pragma once

#include "map2/feature/FeatureTypes.h"
#include "map2/feature/PluggableFeature.h"

// Lets callers ask for discovered device addresses, restart discovery, set up network namespaces
// and pass on DHCP bindings without knowing which class answers. The pluggable class overrides all
// five operations, so a derived class needs to replace just those it supports.
class AgileDevicesFeatureInterface {
 public:
  static const char* getName() { return "AgileDevices"; }

  virtual std::set<IPAddress> discoverAgileDevices() = 0;
  virtual void resetDeviceDiscovery() = 0;
  virtual void registerNetworkNamespace(const std::string& name, const std::string& path) = 0;
  virtual bool createNetworkNamespace(const std::string& name, const std::string& path,
                                      const std::string& address) = 0;
  virtual void overlayDHCPEvent(const DHCPClient::Binding& binding) = 0;
};

class AgileDevicesFeaturePluggable : public AgileDevicesFeatureInterface,
                                     public PluggableFeature<AgileDevicesFeaturePluggable> {
 public:
  // The set is empty, so a caller that loops over the result does no work.
  std::set<IPAddress> discoverAgileDevices() override { return {}; }
  void resetDeviceDiscovery() override {}
  void registerNetworkNamespace(const std::string&, const std::string&) override {}
  bool createNetworkNamespace(const std::string&, const std::string&, const std::string&) override {
    // Empty braces value-initialize the bool to false, so the caller is not told that a namespace
    // exists.
    return {};
  }
  void overlayDHCPEvent(const DHCPClient::Binding&) override {}

 protected:
  AgileDevicesFeaturePluggable() = default;
};
