// The LinkManager feature's loading of links and groups: arbitrary
// "lm_configs", "lm_global" and platform.json "links" texts (split at the
// first two NUL bytes of the input), loaded in whichever mode "lm_global"
// asks for.
//
// Checked: every link of a group is in the link table under its device
// name, is a member of that group, and a group's priority read-out of its
// own links is its position.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "FuzzSupport.h"
#include "map2/features/LinkManagerFeatureLinux.h"
#include "map2/monitor/Monitorable.h"
#include "vantor-common/platform/PlatformConfig.h"
#include "vantor-common/qvl-basic/core/Mutex.h"
#include "vantor-common/qvl-basic/json/JsonNode.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"

namespace {

const char* const kPorts = R"({"ports":[{"type":"wired","slot":1,"num":1,"interfaces":[{"ifname":"eth1"}]},)"
                           R"({"type":"cell","slot":3,"num":1,"interfaces":[{"ifname":"wwan0"}]}],"links":)";

class Loader : public LinkManagerFeaturePluggableImpl {
 public:
  std::shared_ptr<const PlatformConfig> currentPlatformConfig() override { return config; }

  void configure(const JsonNode* configs, const JsonNode* global) {
    qvl::ScopedLock lock(mutex);
    setM2Config("lm_configs", configs);
    setM2Config("lm_global", global);
  }

  void check() {
    qvl::ScopedLock lock(mutex);
    for (LinkGroup& group : groups) {
      for (size_t i = 0; i < group.links.size(); i++) {
        Monitorable* link = group.links[i];
        if (link == nullptr || lookupLink(link->getDeviceName()) != link) abort();
        if (!link->isLMGroupMember(group.id)) abort();
        if (group.getPriority(link) > static_cast<int>(i)) abort();
        (void)link->toString();
      }
    }
  }

  std::shared_ptr<const PlatformConfig> config;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quietLogging();
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t first = input.find('\0');
  const std::string configs = input.substr(0, first);
  std::string global;
  std::string links = "[]";
  if (first != std::string::npos) {
    const size_t second = input.find('\0', first + 1);
    global = input.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    if (second != std::string::npos) links = input.substr(second + 1);
  }

  auto platform = std::make_shared<PlatformConfig>();
  platform->load(kPorts + links + "}");
  Loader lm;
  lm.config = platform;
  std::unique_ptr<JsonNode> c(JsonUtil::parse(configs));
  std::unique_ptr<JsonNode> g(JsonUtil::parse(global));
  lm.configure(c.get(), g.get());
  lm.loadPorts();
  lm.check();
  return 0;
}
