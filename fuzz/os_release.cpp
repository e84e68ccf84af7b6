// Reads one text as an os-release file: the distribution name and codename.
#include <cstddef>
#include <cstdint>
#include <string>

#include "DeviceFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace device_fuzz;
  const std::string file = writeFile("os-release", std::string(reinterpret_cast<const char*>(data), size));
  const bool ubuntu = DeviceUtils::isLinuxPlatform("Ubuntu", file.c_str());
  // Once a name is found it is kept: the same answer without the file.
  require(DeviceUtils::isLinuxPlatform("Ubuntu", "/nonexistent") == ubuntu);
  std::string codename;
  if (DeviceUtils::getLinuxCodename(codename, file.c_str())) {
    require(codename.find('\n') == std::string::npos);
  }
  DeviceUtils::versionCompare(codename, std::string(reinterpret_cast<const char*>(data), size));
  DeviceUtils::isMinimumVersion(codename, "4.0.2");
  return 0;
}
