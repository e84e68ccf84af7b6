// Reads one text as "mapconfig.static": the manager's URLs, the address
// check, and rewriting the port, which must leave a file that reads back.
#include <cstddef>
#include <cstdint>
#include <string>

#include "DeviceFuzzSupport.h"
#include "vantor-common/qvl-basic/files/ConfigUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace device_fuzz;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string file = writeFile("mapconfig.static", text);
  const std::string mapUri = ConfigUtils::getConfigValue(file, "map_uri");

  const std::string api = DeviceUtils::getDirigonApiURL(false);
  require(api.empty() == mapUri.empty());
  DeviceUtils::getDirigonApiURL(true);
  const std::string base = DeviceUtils::getDirigonBaseURL(true, 0);
  require(base == mapUri);
  DeviceUtils::getDirigonBaseURL(false, size > 0 ? data[0] : 7u);
  DeviceUtils::hasDirigonAddress();

  if (DeviceUtils::configureMapPort(443)) {
    ConfigUtils::Values values;
    require(ConfigUtils::getConfig(file, values, '='));
    require(!DeviceUtils::configureMapPort(443));
  }
  std::string escaped = text;
  require(DeviceUtils::escapeStringForURI(escaped));
  return 0;
}
