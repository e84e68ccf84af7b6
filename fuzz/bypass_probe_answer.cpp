// The bypass gateway monitor's reading of a daemon "tunnel" notification,
// over arbitrary message text: an answer names a HIT only when the params
// are an object with "command" "probe", a numeric "peer_hit" and no
// "state" other than "AVAILABLE" or "ESTABLISHED".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "map2/features/BypassProbes.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quietLogging();
  JsonRpcMessage message(std::string(reinterpret_cast<const char*>(data), size), -1);
  if (!message.parse()) return 0;
  const IPAddress hit = bypass::probeAnswer(message);
  if (!hit.isValid()) return 0;
  const JsonHash* params = message.getObjectValue("params");
  if (params == nullptr || params->getStringValue("command") != "probe") std::abort();
  if (IPAddress(params->getStringValue("peer_hit")) != hit) std::abort();
  if (const JsonNode* state = params->get("state"))
    if (state->getValue() != "AVAILABLE" && state->getValue() != "ESTABLISHED") std::abort();
  return 0;
}
