// One selected underlay address of the link manager: the link group's
// traffic classes, the link's name and its first address (empty when the
// link has none).
#pragma once

#include <string>

#include "map2/feature/FeatureTypes.h"

class UnderlayAddressInfo {
 public:
  LMTrafficClass trafficClass{};
  std::string linkName;
  IPAddress address;
};
