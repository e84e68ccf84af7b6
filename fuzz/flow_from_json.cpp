// Reads any JSON object as an overlay flow. The reader never fails; the flow
// it gives must render, and reading renderings back must settle: the first
// pass may still lose what the form cannot carry back (an unsigned counter
// above the signed 64-bit range reads back clamped), the second nothing.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "proto/M2ProtoMessage.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quietLogging();
  JsonHash json;
  if (!JsonUtil::parse(std::string_view(reinterpret_cast<const char*>(data), size), json)) return 0;
  std::unique_ptr<OverlayFlow> flow = M2ProtoMessage::OverlayFlowFromJson(json);
  if (flow == nullptr) std::abort();
  std::unique_ptr<JsonHash> rendered = M2ProtoMessage::jsonNodeFromProto(*flow);
  std::unique_ptr<JsonHash> second =
      M2ProtoMessage::jsonNodeFromProto(*M2ProtoMessage::OverlayFlowFromJson(*rendered));
  std::unique_ptr<JsonHash> third =
      M2ProtoMessage::jsonNodeFromProto(*M2ProtoMessage::OverlayFlowFromJson(*second));
  if (third->toString() != second->toString()) std::abort();
  return 0;
}
