// Operations of the RemoteVelsh feature and the defaults of its pluggable class.
#pragma once

#include "map2/feature/FeatureTypes.h"
#include "map2/feature/PluggableFeature.h"

class RemoteVelshFeatureInterface {
 public:
  static const char* getName() { return "RemoteVelsh"; }

  virtual bool createInstance(const std::string&, const JsonHash*) { return {}; }
};

class RemoteVelshFeaturePluggable : public RemoteVelshFeatureInterface,
                                    public PluggableFeature<RemoteVelshFeaturePluggable> {
 public:
 protected:
  RemoteVelshFeaturePluggable() = default;
};
