// Decodes any JSON object as the params of each report notification; what
// is accepted must wrap into an envelope that round-trips and renders.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "proto/M2ProtoMessage.h"
#include "proto/M2ReportNotification.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quietLogging();
  JsonHash params;
  if (!JsonUtil::parse(std::string_view(reinterpret_cast<const char*>(data), size), params)) return 0;
  for (const char* method : {"sa_stats", "overlay_flows", "velomar_event"}) {
    auto envelope = M2ReportNotification::receive(method, &params, 1);
    if (envelope == nullptr) continue;
    const std::string wire = envelope->SerializeAsString();
    M2MessagePB back;
    if (!back.ParseFromString(wire) || back.SerializeAsString().size() != wire.size()) std::abort();
    (void)M2ProtoMessage::jsonNodeFromProto(back)->toString();
  }
  return 0;
}
