// Operations of the M2OverHip feature and the defaults of its pluggable class.
#pragma once

#include "map2/feature/FeatureTypes.h"
#include "map2/feature/PluggableFeature.h"

class M2OverHipFeatureInterface {
 public:
  static const char* getName() { return "M2OverHip"; }

  virtual bool getDirigonInfo(std::list<SockAddr>& servers) = 0;
};

class M2OverHipFeaturePluggable : public M2OverHipFeatureInterface,
                                  public PluggableFeature<M2OverHipFeaturePluggable> {
 public:
  bool getDirigonInfo(std::list<SockAddr>&) override { return {}; }

 protected:
  M2OverHipFeaturePluggable() = default;
};
