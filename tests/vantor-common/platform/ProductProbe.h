// Reaches the cached product facts the platform code branches on; one
// definition for every platform test header that needs it.
#pragma once

#include <string>

#include "vantor-common/qvl-basic/device/DeviceUtils.h"

namespace platform_test {

struct ProductProbe : DeviceUtils {
  // Forgets every cached fact, then sets the product type and platform code.
  static void set(const std::string& productType, const std::string& platformCode) {
    resetCachedVars();
    readProductDefinition();
    product_type = productType;
    platform = platformCode;
  }
  static void setProductType(const std::string& type) { product_type = type; }
};

}  // namespace platform_test
