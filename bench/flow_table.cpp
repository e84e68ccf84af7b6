// A batch of 10,000 overlay flows from the daemon through the flow table and
// a full report, beside decoding the same batch alone in the same run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "FlowBatchSupport.h"
#include "M2BenchSupport.h"
#include "TelemetryAgent.h"
#include "map2/features/Map2ProtoBufFeatureCommon.h"
#include "proto/M2ReportNotification.h"
#include "vantor-common/qvl-basic/crypto/CryptoUtils.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"

namespace {

using bench_support::kBatchFlows;

class Flows final : public Map2ProtoBufFeatureCommon {
 public:
  Flows() { velomar::test::reportEveryPass(*this); }
  void publishOrBufferProtobuf(M2MessagePB* message) override {
    std::unique_ptr<M2MessagePB> owned(message);
    reported += owned->overlay_flows().flows_size();
  }
  int reported = 0;
};

// The notification's params: the batch in base64 under "data".
const JsonHash& params() {
  static const std::unique_ptr<JsonHash> made =
      bench_support::object(M2ReportNotification::params(bench_support::flowBatch()));
  return *made;
}

void setUpAgent() {
  static const bool done = [] {
    velomar::test::telemetryAgent(bench_support::quietDeviceFolder("flows"), 17);
    return true;
  }();
  (void)done;
}

// The baseline: what the handler's decoding alone costs.
void BM_DecodeBatch(benchmark::State& state) {
  const std::string& text = params().getStringValue("data");
  for (auto _ : state) {
    std::vector<unsigned char> raw;
    CryptoUtils::qvl_base64Decode(text.data(), text.size(), raw);
    OverlayFlows batch;
    if (!batch.ParseFromArray(raw.data(), static_cast<int>(raw.size()))) std::abort();
    benchmark::DoNotOptimize(batch);
  }
  state.SetItemsProcessed(state.iterations() * kBatchFlows);
}
BENCHMARK(BM_DecodeBatch)->Unit(benchmark::kMillisecond);

// Decoding, the table and one full report of every flow, into an empty table.
void BM_HandleBatchAndFullReport(benchmark::State& state) {
  setUpAgent();
  for (auto _ : state) {
    state.PauseTiming();
    auto flows = std::make_unique<Flows>();
    state.ResumeTiming();
    flows->handleOverlayFlows(params());
    state.PauseTiming();
    if (flows->reported != kBatchFlows) std::abort();
    flows.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kBatchFlows);
}
BENCHMARK(BM_HandleBatchAndFullReport)->Unit(benchmark::kMillisecond);

}  // namespace
