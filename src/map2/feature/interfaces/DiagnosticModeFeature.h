// Operations of the DiagnosticMode feature and the defaults of its pluggable class.
#pragma once

#include "map2/feature/FeatureTypes.h"
#include "map2/feature/PluggableFeature.h"

class DiagnosticModeFeatureInterface {
 public:
  static const char* getName() { return "DiagnosticMode"; }

  virtual void diagnosticMode() = 0;
  virtual void clearCaches() = 0;
};

class DiagnosticModeFeaturePluggable : public DiagnosticModeFeatureInterface,
                                       public PluggableFeature<DiagnosticModeFeaturePluggable> {
 public:
  void diagnosticMode() override {}
  void clearCaches() override {}

 protected:
  DiagnosticModeFeaturePluggable() = default;
};
