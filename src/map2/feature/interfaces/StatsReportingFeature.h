// Operations of the StatsReporting feature and the defaults of its pluggable class.
#pragma once

#include "map2/feature/FeatureTypes.h"
#include "map2/feature/PluggableFeature.h"
#include "map2/feature/TimedFeatureInterface.h"

class StatsReportingFeatureInterface {
 public:
  static const char* getName() { return "StatsReporting"; }

  virtual void configureStatsReporting(const JsonHash& config) = 0;
  virtual void runNow() = 0;
  virtual void getPortConfiguration(JsonHash& out) = 0;
};

// Does nothing for each of the three operations, and none returns a value, so a caller cannot tell
// from the call that no report was made.
class StatsReportingFeaturePluggable : public StatsReportingFeatureInterface,
                                       public TimedFeatureInterface,
                                       public PluggableFeature<StatsReportingFeaturePluggable> {
 public:
  void configureStatsReporting(const JsonHash&) override {}
  void runNow() override {}
  // Leaves the hash as it was passed, so a caller that wants to recognise "nothing reported" has
  // to hand in an empty one.
  void getPortConfiguration(JsonHash&) override {}

 protected:
  StatsReportingFeaturePluggable() = default;
};
