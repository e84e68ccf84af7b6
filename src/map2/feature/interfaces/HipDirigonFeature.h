// Operations of the HipDirigon feature and the defaults of its pluggable class.
// Nothing implements it: every call through a wrapper yields the default.
#pragma once

#include "map2/feature/FeatureTypes.h"
#include "map2/feature/PluggableFeature.h"

class HipDirigonFeatureInterface {
 public:
  static const char* getName() { return "HipDirigon"; }

  virtual void hipStarted() = 0;
};

class HipDirigonFeaturePluggable : public HipDirigonFeatureInterface,
                                   public PluggableFeature<HipDirigonFeaturePluggable> {
 public:
  void hipStarted() override {}

 protected:
  HipDirigonFeaturePluggable() = default;
};
