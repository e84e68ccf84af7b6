// Operations of the Firmware feature and the defaults of its pluggable class.
#pragma once

#include "map2/feature/FeatureTypes.h"
#include "map2/feature/PluggableFeature.h"

class FirmwareFeatureInterface {
 public:
  static const char* getName() { return "Firmware"; }

  virtual void handleFirmwareUpdate(const JsonHash* request, bool force) = 0;
};

class FirmwareFeaturePluggable : public FirmwareFeatureInterface,
                                 public PluggableFeature<FirmwareFeaturePluggable> {
 public:
  void handleFirmwareUpdate(const JsonHash*, bool) override {}

 protected:
  FirmwareFeaturePluggable() = default;
};
