// Any bytes as the manager's "firewall" settings, applied to a rule file of
// the target's own: afterwards the file holds exactly one line per rule (or
// is unchanged when a rule, or a list holding anything but texts, was
// refused, or gone when the firewall is off), and no temporary file is left
// beside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "FuzzSupport.h"
#include "map2/features/OverlayFirewallFeature.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

std::string contents(const std::string& path) {
  std::string text;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, n);
    std::fclose(f);
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quietLogging();
  static const std::string dir = fuzzWorkFolder("overlay_firewall");
  static const std::string path = dir + "/firewall.overlay";
  // iptables is not asked: a process per input, and its verdict is not what is fuzzed here.
  static OverlayFirewallFeaturePluggableImpl feature(path,
                                                     [](const std::string&, std::string&) { return true; });
  std::unique_ptr<JsonNode> node(JsonUtil::parse(std::string(reinterpret_cast<const char*>(data), size)));
  const JsonHash* settings = node != nullptr ? node->asObject() : nullptr;
  if (settings == nullptr) return 0;

  const bool existed = std::filesystem::exists(path);
  const std::string before = contents(path);
  feature.updateFirewallConfig(settings);

  const JsonArray* rules = settings->getArrayValue("rules");
  if (!settings->getBoolValue("enabled")) {
    require(!std::filesystem::exists(path));
  } else if (rules == nullptr) {
    require(std::filesystem::exists(path) == existed && contents(path) == before);
  } else {
    std::string expected;
    bool refused = false;
    for (size_t i = 0; i < rules->size(); ++i) {
      const JsonNode* r = (*rules)[static_cast<unsigned>(i)];
      // A list with anything but texts is refused whole.
      if (r == nullptr || r->getType() != 1) {
        refused = true;
        continue;
      }
      const std::string text = r->asString();
      if (text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) refused = true;
      expected += text + "\n";
    }
    if (refused)
      require(std::filesystem::exists(path) == existed && contents(path) == before);
    else
      require(contents(path) == expected);
  }
  for (const auto& e : std::filesystem::directory_iterator(dir)) require(e.path() == path);
  return 0;
}
