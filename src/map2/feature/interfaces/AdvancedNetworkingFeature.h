// Operations of the AdvancedNetworking feature and the defaults of its pluggable class.
// Nothing implements it: every call through a wrapper yields the default.
#pragma once

#include "map2/feature/FeatureTypes.h"
#include "map2/feature/PluggableFeature.h"

class AdvancedNetworkingFeatureInterface {
 public:
  static const char* getName() { return "AdvancedNetworking"; }

  virtual void configureSpanningTree(bool enabled) = 0;
  virtual void configurePathMtu(bool enabled) = 0;
};

class AdvancedNetworkingFeaturePluggable : public AdvancedNetworkingFeatureInterface,
                                           public PluggableFeature<AdvancedNetworkingFeaturePluggable> {
 public:
  void configureSpanningTree(bool) override {}
  void configurePathMtu(bool) override {}

 protected:
  AdvancedNetworkingFeaturePluggable() = default;
};
