// Builds the HA pair's settings from arbitrary "ha.conf" text and writes them
// back in every form. Every form must read back as one JSON object, and the
// full form must survive a second pass unchanged.
#include <cstdint>
#include <sstream>
#include <string>

#include "DeviceFuzzSupport.h"
#include "FuzzSupport.h"
#include "vantor-common/overlay/HAConfig.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"

namespace {

std::string written(const HAConfig& ha, bool withKey, bool shortKey) {
  std::ostringstream out;
  ha.toJson(out, withKey, shortKey);
  return out.str();
}

JsonHash readBack(const std::string& text) {
  JsonHash back;
  device_fuzz::require(JsonUtil::parse(text, back));
  return back;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quietLogging();
  // This device's UID, so that member UIDs in the input can name it.
  static const bool device = [] {
    device_fuzz::writeFile("device_id", "A1B2C3\n");
    return true;
  }();
  (void)device;

  JsonHash file;
  if (!JsonUtil::parse(std::string_view(reinterpret_cast<const char*>(data), size), file)) return 0;
  const HAConfig ha(file);
  for (bool withKey : {false, true})
    for (bool shortKey : {false, true}) readBack(written(ha, withKey, shortKey));
  readBack(ha.toString());
  (void)ha.isComplete();
  (void)ha.getHeartbeatIP(HA_ROLE_SECONDARY);

  const std::string full = written(ha, true, false);
  const HAConfig again(readBack(full));
  device_fuzz::require(written(again, true, false) == full);

  HAConfig copy(again);
  copy.copyHeartbeatSettings(ha);
  device_fuzz::require(written(copy, true, false) == full);
  copy = HAConfig("other");
  copy.copyHeartbeatSettings(ha);
  (void)copy.toString();
  return 0;
}
