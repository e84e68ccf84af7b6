// The Wi-Fi feature's "config" messages from the manager, with a stub
// "wireless-config.sh" on PATH in a folder of the target's own.
//
// Input: the message's "config" member as JSON text. Whatever it holds, the
// script runs at most once, with the SSID, the authentication value and at
// most one more value as its arguments, never split or joined by a shell.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "FuzzSupport.h"
#include "map2/features/WifiFeature.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"

namespace {

const std::string& folder() {
  static const std::string dir = [] {
    const std::string made = fuzzWorkFolder("wifi_config");
    const std::string script = made + "/wireless-config.sh";
    std::ofstream(script) << "#!/bin/sh\necho \"$#\" >> '" << made << "/calls'\n";
    ::chmod(script.c_str(), 0755);
    ::setenv("PATH", (made + ":/usr/bin:/bin").c_str(), 1);
    WifiFeaturePluggableImpl_ementation.setRegistred();
    return made;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quietLogging();
  const std::string calls = folder() + "/calls";
  ::unlink(calls.c_str());
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::unique_ptr<JsonNode> config(JsonUtil::parse(text));
  WifiFeaturePluggableImpl_ementation.handleConfig(config.get());
  std::ifstream in(calls);
  std::stringstream seen;
  seen << in.rdbuf();
  const std::string runs = seen.str();
  if (!runs.empty() && runs != "2\n" && runs != "3\n") std::abort();
  return 0;
}
