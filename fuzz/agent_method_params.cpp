// The params of the local methods "activate", "set_log_level" and
// "velsh_ping" from a local client, of any shape.
//
// Input: a selector byte (modulo 3: activate, set_log_level, velsh_ping),
// then the "params" value. "activate" runs whole against a temporary
// configuration folder, whose manager file must hold only manager address
// keys afterwards; the other two run their checks (no file written, no ping
// sent), and an accepted log level must be a plain level name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "DeviceFuzzSupport.h"
#include "FuzzSupport.h"
#include "map2/features/ProvisioningFeature.h"
#include "map2/features/SupportFeature.h"
#include "map2/features/SystemFeature.h"
#include "vantor-common/qvl-basic/core/StringUtils.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/log/LogLevel.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcMessage.h"

namespace {

const std::string& folder() {
  static const std::string dir = [] {
    quietLogging();
    const std::string made = device_fuzz::configDir();
    DeviceUtils::resetPaths();
    return made;
  }();
  return dir;
}

void checkManagerFile() {
  std::ifstream in(folder() + "/mapconfig.static");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("map_uri", 0) != 0 || has_control_character(line)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  folder();
  if (size == 0) return 0;
  const int method = data[0] % 3;
  const std::string text = R"({"jsonrpc":"2.0","id":1,"method":"x","params":)" +
                           std::string(reinterpret_cast<const char*>(data) + 1, size - 1) + "}";
  JsonRpcMessage message(text, -1);
  if (!message.parse()) return 0;
  const JsonNode* node = message.get("params");
  const JsonHash* params = node == nullptr ? nullptr : node->asObject();
  if (method == 0) {
    ProvisioningFeaturePluggableImpl_ementation.handleActivate(&message);
    checkManagerFile();
  } else if (method == 1) {
    std::string key, level, error;
    if (SystemFeaturePluggableImpl::checkLogLevelParams(params, key, level, error) &&
        (!loglevel_is_name(level.c_str()) || has_control_character(level)))
      std::abort();
  } else {
    (void)SupportFeaturePluggableImpl::checkPingParams(params);
  }
  return 0;
}
