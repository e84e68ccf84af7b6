// The plug-in's events towards the agent, and the ones raised when a peer
// is enabled or disabled.
#include <sstream>
#include <string>

#include "map2/feature/VLEvent.h"
#include "util/cfg-qvl/HipConfigPlugin.h"
#include "util/cfg-qvl/HipEventBuilder.h"
#include "util/cfg-qvl/PluginLog.h"
#include "vantor-common/qvl-basic/crypto/CryptoUtils.h"
#include "vantor-common/qvl-basic/time/timeutils.h"

namespace {

using plugin_detail::logsrc;

}  // namespace

// Wraps a serialized event in a small JSON object and sends it to the agent as a notification. The
// bytes are binary, so they travel as base64, whose alphabet needs no escaping inside the quotes.
// False means that serializing or sending failed; the event is not kept for another try.
bool HipConfigPlugin::logEvent(const VLEvent::Event& record) {
  std::string bytes;
  if (!record.event->SerializeToString(&bytes)) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "failed to serialize velomar_event")
        .add("subtype", record.subtype());
    return false;
  }
  std::ostringstream params;
  params << "{\"data\": \"";
  CryptoUtils::qvl_base64Encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), params);
  params << "\"}";
  const bool ok = sendVnm2Notification("velomar_event", params.str());
  if (!ok) QVL_LOG(logsrc(), QVL_LOGLEVEL_WARN, "Failed to send velomar_event JSON-RPC message");
  return ok;
}

// The flag alone picks the subtype; the peer itself is not put into the event.
void HipConfigPlugin::peerEnabledEvent(const M2Peer&, bool enabled) {
  HipEventBuilder(VelomarEvent_Type_policy, enabled ? "velomar_enabled" : "velomar_disabled",
                  VelomarEvent_Severity_info, current_time_usec1970());
}
