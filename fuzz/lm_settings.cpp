// The link manager's settings from the manager: arbitrary "lm_configs" and
// "lm_global" texts (split at the first NUL byte of the input), then the
// lookups the monitors make of every group and section found.
//
// Checked: the lookups always answer; a group's section, when present, is an
// object; the integer lookup answers a node, the boolean one too.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "FuzzSupport.h"
#include "map2/monitor/LinkManagerBase.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonNode.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"

namespace {

class Settings : public LinkManagerBase {
 public:
  void updateMonitors() override {}
  void loadPorts() override {}
  void registerMonitors(const std::map<std::string, std::string>*) override {}
  void runPassiveMonitors() override {}
  qvl::Mutex& lock() RETURN_CAPABILITY(mutex) { return mutex; }
  const std::map<int32_t, JsonHash*>& configs() const REQUIRES(mutex) { return groupConfigs; }
  const std::map<std::string, std::string>& local() const REQUIRES(mutex) { return localSettings; }
  void setLocal(const std::string& key, const std::string& value) REQUIRES(mutex) {
    localSettings[key] = value;
  }
};

const char* const kSections[] = {"lm_ping", "lm_linkrepair", "lm_m2status", "lm_linkstat"};
const char* const kKeys[] = {"count", "freq_s", "disable_pings", "enable", ""};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quietLogging();
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t cut = input.find('\0');
  const std::string configs = input.substr(0, cut);
  const std::string global = cut == std::string::npos ? std::string() : input.substr(cut + 1);

  Settings lm;
  std::unique_ptr<JsonNode> c(JsonUtil::parse(configs));
  std::unique_ptr<JsonNode> g(JsonUtil::parse(global));
  std::map<int32_t, JsonHash*> groups;
  {
    qvl::ScopedLock lock(lm.lock());
    lm.setM2Config("lm_configs", c.get());
    lm.setM2Config("lm_global", g.get());
    lm.setLocal("lm_ping.count", global.substr(0, 8));
    groups = lm.configs();
  }

  for (const auto& [id, cfg] : groups) {
    if (cfg == nullptr) abort();
    for (const char* section : kSections) {
      for (const char* key : kKeys) {
        // getConfig() takes the lock itself.
        (void)lm.getConfig(id, section, key, false);
        qvl::ScopedLock lock(lm.lock());
        const JsonHash* sec = lm.m2Config(id, section);
        if (sec != nullptr && sec->getType() != 0) abort();
        std::unique_ptr<JsonNode> n(LinkManagerBase::getCfg(section, key, 3, sec, lm.local()));
        std::unique_ptr<JsonNode> b(LinkManagerBase::getCfg(section, key, true, sec, lm.local()));
        if (!n || !b) abort();
        (void)n->toString();
      }
    }
  }
  return 0;
}
