// Operations of the HealthReporting feature and the defaults of its pluggable class.
#pragma once

#include "map2/feature/FeatureTypes.h"
#include "map2/feature/PluggableFeature.h"

// Takes a reporting configuration and health data, and tells callers the current reporting rate.
// By default data is discarded, whatever the value of the now flag.
class HealthReportingFeatureInterface {
 public:
  static const char* getName() { return "HealthReporting"; }

  virtual void configureHealthReporting(const JsonHash* config) = 0;
  virtual void reportHealthData(const JsonNode* data, bool now) = 0;
  virtual int64_t getReportingRate() = 0;
};

class HealthReportingFeaturePluggable : public HealthReportingFeatureInterface,
                                        public PluggableFeature<HealthReportingFeaturePluggable> {
 public:
  void configureHealthReporting(const JsonHash*) override {}
  void reportHealthData(const JsonNode*, bool) override {}
  // Empty braces give 0 here, so a caller must be ready for a zero rate, for instance before
  // dividing by it.
  int64_t getReportingRate() override { return {}; }

 protected:
  HealthReportingFeaturePluggable() = default;
};
