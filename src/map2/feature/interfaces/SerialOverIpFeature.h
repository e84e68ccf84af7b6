// Operations of the SerialOverIp feature and the defaults of its pluggable class.
// Nothing implements it: every call through a wrapper yields the default.
#pragma once

#include "map2/feature/FeatureTypes.h"
#include "map2/feature/PluggableFeature.h"

class SerialOverIpFeatureInterface {
 public:
  static const char* getName() { return "SerialOverIp"; }

  virtual void configureSerialOverIp(const JsonArray* config) = 0;
};

class SerialOverIpFeaturePluggable : public SerialOverIpFeatureInterface,
                                     public PluggableFeature<SerialOverIpFeaturePluggable> {
 public:
  void configureSerialOverIp(const JsonArray*) override {}

 protected:
  SerialOverIpFeaturePluggable() = default;
};
