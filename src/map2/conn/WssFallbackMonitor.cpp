/*
 * Ties the monitor type to the monitor feature and switches it on and off through jobs on the
 * message handler's dispatch thread. Registration hands over two factories, one for the monitor
 * and one for its runs, so it has to come before the first switch-on. Both run methods have empty
 * bodies, so a run does no work of its own.
 */
#include "map2/conn/WssFallbackMonitor.h"

#include <memory>
#include <string>

#include "map2/client/M2MsgHandler.h"
#include "map2/feature/interfaces/MonitorFeature.h"
#include "map2/monitor/Monitor.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonScalar.h"

namespace {

// Serves both as the registered type and as the id of the one monitor, so registering, starting
// and clearing must all use it.
const char kMonitorId[] = "wss_fallback";

// {"ident":"wss_fallback","internal":true,"params":{"freq_s":180}}
std::unique_ptr<JsonHash> monitorDefinition() {
  auto definition = std::make_unique<JsonHash>();
  definition->add("ident", kMonitorId);
  definition->add("internal", true);
  auto* params = new JsonHash;
  params->add("freq_s", new JsonNum(180));
  definition->add("params", params);
  return definition;
}

}  // namespace

// A null monitor gives a run with an empty id.
WSSFallbackRunConfiguration::WSSFallbackRunConfiguration(Monitor* monitor)
    : RunConfiguration(monitor != nullptr ? monitor->getId() : std::string()) {}

void WSSFallbackRunConfiguration::exec() {}

void WSSFallbackRunConfiguration::update(Monitor*) {}

void registerWssFallbackMonitor() {
  PluggableFeature<MonitorFeatureInterface>::getWrapper (&MonitorFeatureInterface::registerMonitor)(
      kMonitorId,
      [](Monitor* const& monitor) -> RunConfiguration* { return new WSSFallbackRunConfiguration(monitor); },
      [](const std::string& id, const JsonNode* definition) -> Monitor* {
        return new Monitor(id, definition);
      });
}

void setWssFallbackMonitor(bool on) {
  // The definition is built when the job runs, on the dispatch thread.
  if (on) {
    M2MsgHandler::getInstance()->runAsync("Monitor::updateAndRunMonitor(wss_fallback)", [](const JsonHash*) {
      // Owned by the job and freed when it ends, after the feature's call has returned; the
      // feature gets only a plain pointer.
      std::unique_ptr<JsonHash> definition = monitorDefinition();
      PluggableFeature<MonitorFeatureInterface>::getWrapper (&MonitorFeatureInterface::updateAndRunMonitor)(
          kMonitorId, definition.get());
    });
  } else {
    // The switch-off is queued as well, so the monitor may still be present when this function
    // returns.
    M2MsgHandler::getInstance()->runAsync("Monitor::clearAll(wss_fallback)", [](const JsonHash*) {
      PluggableFeature<MonitorFeatureInterface>::getWrapper (&MonitorFeatureInterface::clearAll)(kMonitorId);
    });
  }
}
