/*
 * Allocates an event record on construction and, on destruction, hands it to the plug-in's
 * logEvent and then frees it.
 */
#include "util/cfg-qvl/HipEventBuilder.h"

#include <exception>

#include "util/cfg-qvl/HipConfigPlugin.h"
#include "util/cfg-qvl/PluginLog.h"

HipEventBuilder::HipEventBuilder(VelomarEvent_Type type, const std::string& subtype,
                                 VelomarEvent_Severity severity, long timestamp)
    : event(new VLEvent::Event(type, subtype, severity, timestamp)) {}

HipEventBuilder::~HipEventBuilder() {
  // A destructor must not throw: an event that cannot be sent is dropped.
  try {
    HipConfigPlugin::getInstance()->logEvent(*event);
  } catch (const std::exception& e) {
    QVL_LOG(plugin_detail::logsrc(), QVL_LOGLEVEL_WARN, "Failed to send velomar_event JSON-RPC message")
        .add("error", e.what());
  }
  // Reached after a caught send failure too, so the record is freed whether or not it went out.
  delete event;
}
