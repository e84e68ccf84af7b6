// Operations of the FactoryReset feature and the defaults of its pluggable class.
#pragma once

#include "map2/feature/FeatureTypes.h"
#include "map2/feature/PluggableFeature.h"
#include "map2/feature/TimedFeatureInterface.h"

// Declares the ways to reset a device or flush its configuration, with no fallback behaviour for
// them.
class FactoryResetFeatureInterface {
 public:
  static const char* getName() { return "FactoryReset"; }

  virtual void resetDevice() = 0;
  virtual bool flushDirigonSourcedConfig() = 0;
  virtual void doFactoryReset(bool keepIdentity, const std::string& reason, bool reboot) = 0;
};

// Stays abstract, because none of the three reset operations is overridden; a derived class must
// define them all before it can be instantiated.
class FactoryResetFeaturePluggable : public FactoryResetFeatureInterface,
                                     public TimedFeatureInterface,
                                     public PluggableFeature<FactoryResetFeaturePluggable> {
 public:
 protected:
  FactoryResetFeaturePluggable() = default;
};
