// Operations of the FullTunnel feature and the defaults of its pluggable class.
// Nothing implements it: every call through a wrapper yields the default.
#pragma once

#include "map2/feature/FeatureTypes.h"
#include "map2/feature/PluggableFeature.h"

class FullTunnelFeatureInterface {
 public:
  static const char* getName() { return "FullTunnel"; }

  virtual void handleConfig(const JsonNode* config) = 0;
};

class FullTunnelFeaturePluggable : public FullTunnelFeatureInterface,
                                   public PluggableFeature<FullTunnelFeaturePluggable> {
 public:
  void handleConfig(const JsonNode*) override {}

 protected:
  FullTunnelFeaturePluggable() = default;
};
