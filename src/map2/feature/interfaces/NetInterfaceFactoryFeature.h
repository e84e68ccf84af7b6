// Operations of the NetInterfaceFactory feature and the defaults of its pluggable class.
// Nothing implements it: every call through a wrapper yields the default.
#pragma once

#include "map2/feature/FeatureTypes.h"
#include "map2/feature/PluggableFeature.h"

class NetInterfaceFactoryFeatureInterface {
 public:
  static const char* getName() { return "NetInterfaceFactory"; }

  virtual bool tapUp() = 0;
};

class NetInterfaceFactoryFeaturePluggable : public NetInterfaceFactoryFeatureInterface,
                                            public PluggableFeature<NetInterfaceFactoryFeaturePluggable> {
 public:
  bool tapUp() override { return {}; }

 protected:
  NetInterfaceFactoryFeaturePluggable() = default;
};
