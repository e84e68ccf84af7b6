// Operations of the PortMirroring feature and the defaults of its pluggable class.
// Nothing implements it: every call through a wrapper yields the default.
#pragma once

#include "map2/feature/FeatureTypes.h"
#include "map2/feature/PluggableFeature.h"

class PortMirroringFeatureInterface {
 public:
  static const char* getName() { return "PortMirroring"; }

  virtual void configurePortMirroring(const JsonArray* config) = 0;
};

class PortMirroringFeaturePluggable : public PortMirroringFeatureInterface,
                                      public PluggableFeature<PortMirroringFeaturePluggable> {
 public:
  void configurePortMirroring(const JsonArray*) override {}

 protected:
  PortMirroringFeaturePluggable() = default;
};
