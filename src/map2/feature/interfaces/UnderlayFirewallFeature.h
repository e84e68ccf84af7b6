// Operations of the UnderlayFirewall feature and the defaults of its pluggable class.
// Nothing implements it: every call through a wrapper yields the default.
#pragma once

#include "map2/feature/FeatureTypes.h"
#include "map2/feature/PluggableFeature.h"

class UnderlayFirewallFeatureInterface {
 public:
  static const char* getName() { return "UnderlayFirewall"; }

  virtual void updateFirewallConfig(const JsonHash* config) = 0;
};

class UnderlayFirewallFeaturePluggable : public UnderlayFirewallFeatureInterface,
                                         public PluggableFeature<UnderlayFirewallFeaturePluggable> {
 public:
  void updateFirewallConfig(const JsonHash*) override {}

 protected:
  UnderlayFirewallFeaturePluggable() = default;
};
