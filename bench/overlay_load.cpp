// Loading the overlay model from a manager's channels for 2,000 peers and
// 20,000 devices (nine in each peer's device group, 2,009 local devices of
// this gateway, a policy from the local group to each peer's group, relay
// rules), beside parsing the same channel text alone in the same run.
#include <benchmark/benchmark.h>

#include <sstream>
#include <string>

#include "OverlayBenchModel.h"
#include "vantor-common/overlay/M2OverlayConfig.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"

namespace {

using overlay_bench::channelText;
using overlay_bench::kUid;
using overlay_bench::quiet;

void BM_ParseAndLoad(benchmark::State& state) {
  quiet();
  const std::string& text = channelText();
  size_t devices = 0;
  for (auto _ : state) {
    JsonHash channels;
    if (!JsonUtil::parse(text, channels)) state.SkipWithError("the channel text does not parse");
    M2OverlayConfig cfg(kUid);
    cfg.load(channels);
    if (!cfg.isValid()) state.SkipWithError("the load failed");
    devices = cfg.localDevicesByKey.size();
    for (const auto& [id, trie] : cfg.remoteDeviceTries) devices += trie.size();
    benchmark::DoNotOptimize(devices);
  }
  state.counters["devices"] = static_cast<double>(devices);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseAndLoad)->Unit(benchmark::kMillisecond);

void BM_LoadOnly(benchmark::State& state) {
  quiet();
  JsonHash channels;
  if (!JsonUtil::parse(channelText(), channels)) state.SkipWithError("the channel text does not parse");
  for (auto _ : state) {
    M2OverlayConfig cfg(kUid);
    cfg.load(channels);
    benchmark::DoNotOptimize(cfg.policies.size());
  }
}
BENCHMARK(BM_LoadOnly)->Unit(benchmark::kMillisecond);

// Baseline: the JSON parser alone over the same text.
void BM_ParseOnly(benchmark::State& state) {
  const std::string& text = channelText();
  for (auto _ : state) {
    JsonHash channels;
    benchmark::DoNotOptimize(JsonUtil::parse(text, channels));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMillisecond);

}  // namespace
