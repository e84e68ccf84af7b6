// Operations of the Bypass feature and the defaults of its pluggable class.
#pragma once

#include "map2/feature/FeatureTypes.h"
#include "map2/feature/PluggableFeature.h"

class BypassFeatureInterface {
 public:
  static const char* getName() { return "Bypass"; }

  virtual void configure(bool) {}
  virtual bool haveLocalBypass() { return {}; }
  virtual long getActiveGateway() { return {}; }
  virtual void publishBypassGateway() {}
};

class BypassFeaturePluggable : public BypassFeatureInterface,
                               public PluggableFeature<BypassFeaturePluggable> {
 public:
 protected:
  BypassFeaturePluggable() = default;
};
