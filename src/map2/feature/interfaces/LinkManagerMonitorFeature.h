// Operations of the LinkManagerMonitor feature and the defaults of its pluggable class.
// Nothing implements it: every call through a wrapper yields the default.
#pragma once

#include "map2/feature/FeatureTypes.h"
#include "map2/feature/PluggableFeature.h"
#include "map2/feature/SystemChangesNotifierInterface.h"
#include "map2/feature/TimedFeatureInterface.h"

class LinkManagerMonitorFeatureInterface {
 public:
  static const char* getName() { return "LinkManagerMonitor"; }
};

class LinkManagerMonitorFeaturePluggable : public LinkManagerMonitorFeatureInterface,
                                           public SystemChangesNotifierInterface,
                                           public TimedFeatureInterface,
                                           public PluggableFeature<LinkManagerMonitorFeaturePluggable> {
 public:
 protected:
  LinkManagerMonitorFeaturePluggable() = default;
};
