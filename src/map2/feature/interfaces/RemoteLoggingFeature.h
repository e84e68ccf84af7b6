// Operations of the RemoteLogging feature and the defaults of its pluggable class.
#pragma once

#include "map2/feature/FeatureTypes.h"
#include "map2/feature/PluggableFeature.h"

class RemoteLoggingFeatureInterface {
 public:
  static const char* getName() { return "RemoteLogging"; }

  virtual void configure(const JsonHash* config, const JsonHash* defaults) = 0;
};

class RemoteLoggingFeaturePluggable : public RemoteLoggingFeatureInterface,
                                      public PluggableFeature<RemoteLoggingFeaturePluggable> {
 public:
  void configure(const JsonHash*, const JsonHash*) override {}

 protected:
  RemoteLoggingFeaturePluggable() = default;
};
