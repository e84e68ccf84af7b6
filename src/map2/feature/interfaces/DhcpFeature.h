// Operations of the Dhcp feature and the defaults of its pluggable class.
#pragma once

#include "map2/feature/FeatureTypes.h"
#include "map2/feature/PluggableFeature.h"

// Takes DHCP configuration, clears it again and hears when the bridge is up; by default all of
// this is ignored.
class DhcpFeatureInterface {
 public:
  static const char* getName() { return "Dhcp"; }

  virtual ~DhcpFeatureInterface() = default;
  virtual void configureDhcp(const JsonNode* config) = 0;
  virtual void clearDhcpConfig() = 0;
  virtual void bridgeUp() = 0;
};

class DhcpFeaturePluggable : public DhcpFeatureInterface, public PluggableFeature<DhcpFeaturePluggable> {
 public:
  // The DHCP interface has no such method, so this overrides a virtual of PluggableFeature and
  // replaces that behaviour with nothing.
  void platformUpdated(int, const PlatformConfig*) override {}
  void configureDhcp(const JsonNode*) override {}
  void clearDhcpConfig() override {}
  void bridgeUp() override {}

 protected:
  DhcpFeaturePluggable() = default;
};
