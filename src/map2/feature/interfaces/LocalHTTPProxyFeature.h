// Operations of the LocalHTTPProxy feature and the defaults of its pluggable class.
// Nothing implements it: every call through a wrapper yields the default.
#pragma once

#include "map2/feature/FeatureTypes.h"
#include "map2/feature/PluggableFeature.h"

class LocalHTTPProxyFeatureInterface {
 public:
  static const char* getName() { return "LocalHTTPProxy"; }
};

class LocalHTTPProxyFeaturePluggable : public LocalHTTPProxyFeatureInterface,
                                       public PluggableFeature<LocalHTTPProxyFeaturePluggable> {
 public:
 protected:
  LocalHTTPProxyFeaturePluggable() = default;
};
