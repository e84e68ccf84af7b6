// Feeds outside JSON to the monitor feature as monitor definitions: a
// create, an update of the same id and a definition of an unknown type.
// Whatever the text, a kept monitor has a usable period (0 or above 4
// seconds) and removal by list and by prefix leaves what it should.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "FuzzSupport.h"
#include "map2/monitor/MonitorFeature.h"
#include "map2/monitor/RunConfiguration.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonScalar.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"

namespace {

class NoRun : public RunConfiguration {
 public:
  explicit NoRun(Monitor* m) : RunConfiguration(m->getId()) {}
  void exec() override {}
};

MonitorFeaturePluggableImpl feature;

void check() {
  for (const auto& m : feature.monitors()) {
    if (m.repeatSecs != 0 && m.repeatSecs <= 4) std::abort();
    if (m.running) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quietLogging();
  static const bool registered = [] {
    feature.registerMonitor(
        "fz", [](Monitor* const& m) -> RunConfiguration* { return new NoRun(m); },
        [](const std::string& id, const JsonNode* d) -> Monitor* { return new Monitor(id, d); });
    return true;
  }();
  (void)registered;
  if (size == 0) return 0;
  const bool runNow = (data[0] & 1) != 0;
  std::unique_ptr<JsonNode> node(
      JsonUtil::parse(std::string(reinterpret_cast<const char*>(data) + 1, size - 1)));
  // The input as given, then forced to the registered type.
  feature.configureMonitor("given", node.get(), runNow);
  std::unique_ptr<JsonNode> typed(JsonUtil::parse(R"({"ident":"fz"})"));
  feature.configureMonitor("typed", typed.get(), false);
  feature.configureMonitor("typed", node.get(), runNow);
  check();
  JsonArray keep;
  keep.push_back(std::string("typed"));
  feature.monitorIds(&keep);
  for (const auto& m : feature.monitors()) {
    if (m.id != "typed" && !m.internal) std::abort();
  }
  feature.clearAll("");
  if (!feature.monitors().empty() || feature.nextEvent().has_value()) std::abort();
  return 0;
}
