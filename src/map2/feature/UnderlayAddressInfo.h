// One selected underlay address of the link manager: the link group's
// traffic classes, the link's name and its first address (empty when the
// link has none).
#pragma once

#include <string>
#include <utility>

#include "map2/feature/FeatureTypes.h"

class UnderlayAddressInfo {
 public:
  UnderlayAddressInfo() = default;
  UnderlayAddressInfo(LMTrafficClass classes, std::string name, const IPCidr& addr)
      : trafficClass(classes), linkName(std::move(name)), address(addr) {}
  UnderlayAddressInfo(const UnderlayAddressInfo&) = default;
  UnderlayAddressInfo(UnderlayAddressInfo&&) = default;
  UnderlayAddressInfo& operator=(const UnderlayAddressInfo&) = default;
  UnderlayAddressInfo& operator=(UnderlayAddressInfo&&) = default;
  ~UnderlayAddressInfo() = default;

  // With classes 0: true when this record carries no class; otherwise true
  // when it shares a class with them.
  bool hasTrafficClass(uint32_t classes) const {
    const auto own = static_cast<uint32_t>(trafficClass);
    return classes == 0 ? own == 0 : (own & classes) != 0;
  }
  // "hip" 1, "map" 2, "relay" 4, "bypass" 8, "any" 255; any other text
  // (names are compared exactly) 0.
  static LMTrafficClass stringToTrafficType(const std::string& text) {
    uint32_t bits = 0;
    if (text == "hip")
      bits = 1;
    else if (text == "map")
      bits = 2;
    else if (text == "relay")
      bits = 4;
    else if (text == "bypass")
      bits = 8;
    else if (text == "any")
      bits = 255;
    return static_cast<LMTrafficClass>(bits);
  }

  LMTrafficClass trafficClass{};
  std::string linkName;
  IPCidr address;
};
