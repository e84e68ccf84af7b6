// The cloud auto-configuration over arbitrary attributes documents and the
// address texts they carry, on a platform file in a folder of the target's
// own.
//
// Input: a mode byte, then the text. Mode 0: the text is the attributes
// document. Modes 1 to 4: the text, split at the first NUL, gives the
// address texts of one edit (overlay on the Google model or not, IPv6
// underlay, NAT address). Whatever the input, "platform.json" stays a file
// that validates: an edit that would break it is not saved.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "FuzzSupport.h"
#include "map2/features/PlatformFeatureLinuxAgent.h"
#include "vantor-common/platform/PlatformConfig.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"

namespace {

const char kPlatform[] = R"({"ports":[{"label":"p1","type":"wired","num":1,"interfaces":[{"ifname":"eth0"}]},
{"label":"p2","type":"wired","num":2,"interfaces":[{"ifname":"eth1"}]}],
"links":[{"id":1,"name":"wan","role":"shared","prio":1,"interfaces":["eth0"]},
{"id":2,"name":"lan","role":"device","interfaces":["eth1"]}]})";

const std::string& folder() {
  static const std::string dir = [] {
    const std::string made = fuzzWorkFolder("cloud_attributes");
    ::setenv("QVL_CONFIG_DIR", made.c_str(), 1);
    ::setenv("QVL_STATE_DIR", made.c_str(), 1);
    ::setenv("QVL_LOCK_DIR", made.c_str(), 1);
    DeviceUtils::resetPaths();
    std::ofstream(made + "/vantor.conf") << "cloud_auto_config_static_underlay_ipv6=on\n";
    return made;
  }();
  return dir;
}

void checkPlatform() {
  PlatformConfig cfg;
  if (!cfg.load() || !cfg.validate()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quietLogging();
  std::ofstream(folder() + "/platform.json", std::ios::trunc) << kPlatform;
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t split = text.find('\0');
  const std::string first = text.substr(0, split);
  const std::string second = split == std::string::npos ? std::string() : text.substr(split + 1);
  PlatformFeaturePluggableImpl& feature = PlatformFeaturePluggableImpl_ementation;
  switch (data[0] % 5) {
    case 0:
      feature.setPlatformFromCloudAttributes(text);
      break;
    case 1:
    case 2:
      feature.setCloudPlatform(data[0] % 5 == 1 ? "820v-108" : "");
      feature.setOverlayIpFromCloudAttributes("eth1", first, second);
      feature.setCloudPlatform("");
      break;
    case 3:
      feature.setUnderlay6FromCloudAttributes("eth0", first);
      break;
    default:
      feature.setNatIpFromCloudAttributes("eth0", first);
      break;
  }
  checkPlatform();
  return 0;
}
