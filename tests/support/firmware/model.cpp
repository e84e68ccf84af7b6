// Linked into `hip-firmware`: the product built for a gateway appliance, so
// the end-to-end tests can run the appliance's edition and its features.
#include "vantor-common/qvl-basic/device/DeviceUtils.h"

const char* velomarBuiltInModel() {
  return "WKM-test";
}
