// The daemon half's notifications "overlay_flows", "sa_stats" and
// "velomar_event" with params of any shape, through their handlers into the
// telemetry feature (reporting on, no manager session, no ring file).
//
// Input: a selector byte (modulo 3), then the "params" value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "TelemetryFuzzSupport.h"
#include "map2/features/Map2ProtoBufFeature.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcMessage.h"

namespace {

void setUp() {
  static const bool done = [] {
    telemetryAgent("telemetry_notifications");
    Map2ProtoBufFeaturePluggableImpl& feature = Map2ProtoBufFeaturePluggableImpl_ementation;
    feature.setRegistred();
    velomar::test::reportEveryPass(feature);
    return true;
  }();
  (void)done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  setUp();
  if (size == 0) return 0;
  const int method = data[0] % 3;
  const std::string text = R"({"jsonrpc":"2.0","method":"x","params":)" +
                           std::string(reinterpret_cast<const char*>(data) + 1, size - 1) + "}";
  JsonRpcMessage message(text, -1);
  if (!message.parse()) return 0;
  if (method == 0)
    Map2ProtoBufFeatureCommon::handleOverlayFlowsJRPC(&message);
  else if (method == 1)
    Map2ProtoBufFeatureCommon::handleSAStatsReportJRPC(&message);
  else
    Map2ProtoBufFeatureCommon::handleVelomarEventJRPC(&message);
  return 0;
}
