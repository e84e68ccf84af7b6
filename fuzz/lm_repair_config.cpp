// Outside JSON for the link repair monitor: the manager's "lm_configs"
// entries and "lm_global" build its definition, and any JSON as the
// definition itself is read back. Thresholds and modes take only what the
// definition's types allow.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "FuzzSupport.h"
#include "map2/monitor/LinkRepairMonitorConfig.h"
#include "map2/monitor/Monitor.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"

// Splits the input at its first newline: the text before it gives the group entries, the text
// after it serves both as the global settings, when it is an object, and as a definition in its
// own right. The built definition and the raw one then pass through the same reader and the same
// checks, and a broken rule aborts.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    quietLogging();
    ::setenv("QVL_STATE_DIR", (fuzzWorkFolder("lm_repair_config") + "/").c_str(), 1);
    return true;
  }();
  (void)ready;
  const std::string text(reinterpret_cast<const char*>(data), size);
  // Without a newline find() gives npos, which min() turns into the text's size, so the first part
  // is the whole text and the second is empty.
  const size_t cut = std::min(text.find('\n'), text.size());
  std::unique_ptr<JsonNode> configs(JsonUtil::parse(text.substr(0, cut)));
  std::unique_ptr<JsonNode> other(JsonUtil::parse(cut < text.size() ? text.substr(cut + 1) : std::string()));

  std::map<int, JsonHash*> groups;
  if (configs && configs->asArray() != nullptr) {
    // Ids count only the object entries: [7,{},null,{}] fills groups 0 and 1. The map borrows its
    // pointers from configs, which must outlive it.
    int id = 0;
    for (JsonNode* entry : *configs->asArray())
      if (entry != nullptr && entry->asObject() != nullptr) groups[id++] = entry->asObject();
  }
  const JsonHash* global = other ? other->asObject() : nullptr;
  std::unique_ptr<JsonHash> made(LinkRepairMonitorConfig::createConfig(groups, global, {{"debug", "true"}}));
  if (made->getStringValue("ident") != "lm_linkrepair" || made->getObjectValue("params") == nullptr)
    std::abort();

  // The second definition is null when the other text did not parse.
  for (const JsonNode* definition :
       {static_cast<const JsonNode*>(made.get()), static_cast<const JsonNode*>(other.get())}) {
    Monitor monitor("lm_linkrepair", definition);
    LinkRepairMonitorConfig config(&monitor, nullptr);
    const int mode = config.autoRepairMode();
    if (mode < -1 || mode > 1) std::abort();
    // Exempted groups may be listed only while the mode is -1.
    if (mode != -1 && !config.noRepairGroups().empty()) std::abort();
  }
  return 0;
}
