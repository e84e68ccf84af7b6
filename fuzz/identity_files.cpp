// Reads one text as the identity files: "device_id", and "hip.conf" for the
// LSI prefix; the same text as a firmware install record and capability list.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "DeviceFuzzSupport.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace device_fuzz;
  const std::string text(reinterpret_cast<const char*>(data), size);
  writeFile("hip.conf", text);
  writeFile("firmware_install_record", text);
  writeFile("capabilities", text);
  writeFile("device_id", text);

  const std::string id = DeviceUtils::getDeviceID();
  require(id.find('\n') == std::string::npos);
  const std::string uid = DeviceUtils::getQTF_UID();
  require(id.empty() ? uid.empty() : uid == "QTF@61937#" + id);

  const std::string prefix = DeviceUtils::getLSIPrefix();
  require(!prefix.empty());
  DeviceUtils::isLsi("1.2.3.4");
  DeviceUtils::getLSIPrefix(text);

  const std::string date = DeviceUtils::getFirmwareInstallDate();
  require(date.find('=') == std::string::npos);

  JsonHash options;
  DeviceUtils::getHipOptions(options);
  require(options.getObjectValue("hip_options") != nullptr);

  // A product type that reads the capability files.
  std::unique_ptr<JsonHash> caps(DeviceUtils::getCapabilitiesHash());
  std::unique_ptr<JsonArray> list(DeviceUtils::getCapabilities());
  return 0;
}
