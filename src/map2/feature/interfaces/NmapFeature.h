// Operations of the Nmap feature and the defaults of its pluggable class.
// Nothing implements it: every call through a wrapper yields the default.
#pragma once

#include "map2/feature/FeatureTypes.h"
#include "map2/feature/PluggableFeature.h"

class NmapFeatureInterface {
 public:
  static const char* getName() { return "Nmap"; }
};

class NmapFeaturePluggable : public NmapFeatureInterface, public PluggableFeature<NmapFeaturePluggable> {
 public:
 protected:
  NmapFeaturePluggable() = default;
};
