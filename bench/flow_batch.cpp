// A batch of 10,000 overlay flows: serialised, parsed and rendered as JSON,
// beside the bare serialise and parse of the same batch in the same run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "FlowBatchSupport.h"
#include "proto/M2ProtoMessage.h"

namespace {

using bench_support::flowBatch;
using bench_support::kBatchFlows;

void BM_SerialiseParse(benchmark::State& state) {
  const OverlayFlows& flows = flowBatch();
  for (auto _ : state) {
    std::string wire = flows.SerializeAsString();
    OverlayFlows back;
    if (!back.ParseFromString(wire)) std::abort();
    benchmark::DoNotOptimize(back);
  }
  state.SetItemsProcessed(state.iterations() * kBatchFlows);
}
BENCHMARK(BM_SerialiseParse)->Unit(benchmark::kMillisecond);

void BM_SerialiseParseRenderJson(benchmark::State& state) {
  const OverlayFlows& flows = flowBatch();
  for (auto _ : state) {
    std::string wire = flows.SerializeAsString();
    OverlayFlows back;
    if (!back.ParseFromString(wire)) std::abort();
    std::string text = M2ProtoMessage::jsonNodeFromProto(back)->toString();
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations() * kBatchFlows);
}
BENCHMARK(BM_SerialiseParseRenderJson)->Unit(benchmark::kMillisecond);

}  // namespace
