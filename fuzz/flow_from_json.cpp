// Reads any JSON object as an overlay flow. The reader never fails; the flow
// it gives must render, and its rendering must read back to the same flow.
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
  std::unique_ptr<OverlayFlow> again = M2ProtoMessage::OverlayFlowFromJson(*rendered);
  if (M2ProtoMessage::jsonNodeFromProto(*again)->toString() != rendered->toString()) std::abort();
  return 0;
}
