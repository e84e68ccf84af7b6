// Operations of the NetworkMonitor feature and the defaults of its pluggable class.
#pragma once

#include "map2/feature/FeatureTypes.h"
#include "map2/feature/PluggableFeature.h"
#include "map2/feature/TimedFeatureInterface.h"

// Reloads and clears monitors, publishes their status, and lets callers subscribe under a key with
// a callback and an interval. The same key is what unsubscribe takes, so a subscriber must
// remember it.
class NetworkMonitorFeatureInterface {
 public:
  static const char* getName() { return "NetworkMonitor"; }

  virtual void reloadMonitors() = 0;
  virtual void clearMonitors() = 0;
  virtual void subscribe(
      const std::string& key,
      const std::function<void(const std::string&, int, unsigned int, const std::string&)>& callback,
      unsigned int interval) = 0;
  virtual void unsubscribe(const std::string& key) = 0;
  virtual void publishStatus() = 0;
};

// Overrides none of the five operations and so stays abstract; a derived class must define each
// one.
class NetworkMonitorFeaturePluggable : public NetworkMonitorFeatureInterface,
                                       public TimedFeatureInterface,
                                       public PluggableFeature<NetworkMonitorFeaturePluggable> {
 public:
 protected:
  NetworkMonitorFeaturePluggable() = default;
};
