// The platform feature's comparison of two platform configurations, and its
// agent-tunnel address over arbitrary address and mask texts.
//
// Input: a mode byte, then two texts split at the first NUL. Mode even: the
// texts are two configurations to compare. Mode odd: an address and a
// netmask for the agent tunnel, written into a temporary configuration
// folder, whose settings file must never get a key but the two.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "map2/features/PlatformFeatureLinuxAgent.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"

namespace {

const char kPlatform[] = R"({"ports":[{"label":"p1","type":"wired","num":1,"interfaces":[{"ifname":"eth0"}]}],
"links":[{"id":1,"role":"shared","interfaces":["eth0"]},
{"id":7,"role":"device","agent_tunnel":true,"interfaces":[],"ip_configs":[]}]})";

const std::string& folder() {
  static const std::string dir = [] {
    const std::string made = fuzzWorkFolder("platform_feature");
    ::setenv("QVL_CONFIG_DIR", made.c_str(), 1);
    ::setenv("QVL_STATE_DIR", made.c_str(), 1);
    ::setenv("QVL_LOCK_DIR", made.c_str(), 1);
    DeviceUtils::resetPaths();
    return made;
  }();
  return dir;
}

void write(const std::string& name, const std::string& text) {
  std::ofstream(folder() + "/" + name, std::ios::trunc) << text;
}

// Every line of the settings file sets one of the two keys.
void checkSettings() {
  std::ifstream in(DeviceUtils::getDefaultConfigFullName());
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line.rfind("device_ip=", 0) != 0 && line.rfind("device_mask=", 0) != 0) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quietLogging();
  folder();
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t split = rest.find('\0');
  const std::string first = rest.substr(0, split);
  const std::string second = split == std::string::npos ? std::string() : rest.substr(split + 1);
  PlatformFeaturePluggableImpl& feature = PlatformFeaturePluggableImpl_ementation;

  if ((data[0] & 1) == 0) {
    PlatformConfig a;
    PlatformConfig b;
    a.load(first);
    b.load(second);
    std::vector<std::string> removed;
    const int flags = feature.diffConfigs(a, b, removed);
    if ((flags & ~7) != 0) std::abort();
    // A configuration never differs from itself.
    removed.clear();
    if (feature.diffConfigs(a, a, removed) != 0 || !removed.empty()) std::abort();
    return 0;
  }

  write("vantor.conf", "");
  write("platform.json", kPlatform);
  // No port group exists here: the address is stored, never applied.
  if (feature.setAgentTunnelOverlayIP(first, second)) std::abort();
  checkSettings();
  return 0;
}
