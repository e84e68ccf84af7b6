// The cache feature: the configuration cache's start-up job (the hooks, the
// first overlay model and the "initial" overlay configuration) and its
// 3-second tick, which runs the delayed configuration update. It also makes
// the cache the network manager reads the device's own LSI and HIT from.
#pragma once

#include <map>
#include <string>

#include "map2/feature/interfaces/M2CacheFeature.h"

class M2CacheFeaturePluggableImpl : public M2CacheFeaturePluggable {
 public:
  void initialize(const std::map<std::string, std::string>& config, const PlatformConfig* platform) override;
  void doPeriodic(const std::string& name) override;
};

// The feature object, registered under "M2Cache" before main.
extern M2CacheFeaturePluggableImpl M2CacheFeaturePluggableImpl_ementation;
