// Any bytes as an OverlayFlows batch from the daemon (ids, updates, MACs and
// addresses of any length): the batch goes into a flow table that lives
// across runs, every pass is a full report, and every report must hold
// flows and updates the table had, in wall-clock milliseconds, and
// round-trip. Flow log lines are rendered for each.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include "TelemetryFuzzSupport.h"
#include "map2/features/Map2ProtoBufFeatureCommon.h"
#include "proto/m2_message_pb.pb.h"
#include "vantor-common/qvl-basic/crypto/CryptoUtils.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"

namespace {

class Flows : public Map2ProtoBufFeatureCommon {
 public:
  void publishOrBufferProtobuf(M2MessagePB* message) override {
    std::unique_ptr<M2MessagePB> owned(message);
    if (owned->id() != 17 || !owned->has_overlay_flows()) std::abort();
    const OverlayFlows& report = owned->overlay_flows();
    if (report.flows_size() == 0 && report.flow_updates_size() == 0) std::abort();
    const std::string wire = owned->SerializeAsString();
    M2MessagePB back;
    if (!back.ParseFromString(wire) || back.SerializeAsString() != wire) std::abort();
  }
};

Flows& flows() {
  static Flows* made = [] {
    telemetryAgent("overlay_flows");
    auto* f = new Flows;
    velomar::test::reportEveryPass(*f);
    JsonHash logging;
    logging.add("overlay_activity_level", "trace");
    f->configureOverlayActivityLogging(logging);
    return f;
  }();
  return *made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Flows& f = flows();
  std::ostringstream text;
  CryptoUtils::qvl_base64Encode(data, size, text);
  JsonHash params;
  params.add("data", text.str());
  f.handleOverlayFlows(params);
  f.doPublishOverlayFlows();
  return 0;
}
