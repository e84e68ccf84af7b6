// Operations of the M2Cache feature and the defaults of its pluggable class.
#pragma once

#include "map2/feature/FeatureTypes.h"
#include "map2/feature/PluggableFeature.h"
#include "map2/feature/TimedFeatureInterface.h"

class M2CacheFeatureInterface {
 public:
  static const char* getName() { return "M2Cache"; }
};

class M2CacheFeaturePluggable : public M2CacheFeatureInterface,
                                public TimedFeatureInterface,
                                public PluggableFeature<M2CacheFeaturePluggable> {
 public:
 protected:
  M2CacheFeaturePluggable() = default;
};
