// Operations of the DevicesBasic feature and the defaults of its pluggable class.
// Nothing implements it: every call through a wrapper yields the default.
#pragma once

#include "map2/feature/FeatureTypes.h"
#include "map2/feature/PluggableFeature.h"
#include "map2/feature/TimedFeatureInterface.h"

class DevicesBasicFeatureInterface {
 public:
  static const char* getName() { return "DevicesBasic"; }

  virtual void handleConfig(const JsonNode* config) = 0;
  virtual void routesUp() = 0;
};

class DevicesBasicFeaturePluggable : public DevicesBasicFeatureInterface,
                                     public TimedFeatureInterface,
                                     public PluggableFeature<DevicesBasicFeaturePluggable> {
 public:
  void handleConfig(const JsonNode*) override {}
  void routesUp() override {}

 protected:
  DevicesBasicFeaturePluggable() = default;
};
