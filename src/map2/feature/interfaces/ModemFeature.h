// Operations of the Modem feature; nothing implements it.
#pragma once

#include "map2/feature/FeatureTypes.h"
#include "map2/feature/PluggableFeature.h"

class ModemFeatureInterface {
 public:
  static const char* getName() { return "Modem"; }

  virtual bool isSimMissing(const std::string& device) = 0;
};
