// Policy questions on the large overlay model (2,000 peers, 20,000 devices):
// findPolicyMatch from a local device to a device of a peer, lookupDevice of
// local and remote addresses, beside a bare IPTrie longest-prefix look-up of
// the same addresses over the same prefixes in the same run.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <memory>
#include <random>
#include <vector>

#include "OverlayBenchModel.h"
#include "vantor-common/overlay/M2OverlayConfig.h"
#include "vantor-common/overlay/PolicyChecker.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"

namespace {

using overlay_bench::kDevicesPerPeer;
using overlay_bench::kLocalDevices;
using overlay_bench::kPeers;
using overlay_bench::v4;

struct Question {
  std::shared_ptr<M2Peer> peer;
  IPAddress local;
  IPAddress remote;
};

struct Model {
  std::shared_ptr<M2OverlayConfig> cfg;
  std::vector<Question> questions;
  IPTrie<int> bare;  // the address map's prefixes alone
};

const Model& model() {
  static const Model m = [] {
    overlay_bench::quiet();
    Model out;
    JsonHash channels;
    if (!JsonUtil::parse(overlay_bench::channelText(), channels)) std::abort();
    out.cfg = std::make_shared<M2OverlayConfig>(overlay_bench::kUid);
    out.cfg->load(channels);
    if (!out.cfg->isValid()) std::abort();
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> peer(2, kPeers);
    std::uniform_int_distribution<int> device(0, kDevicesPerPeer - 1);
    std::uniform_int_distribution<int> local(1, kLocalDevices);
    for (int i = 0; i < 4096; ++i) {
      const int p = peer(rng);
      const int l = local(rng);
      out.questions.push_back({out.cfg->lookupPeer(static_cast<int64_t>(p)),
                               IPAddress(v4(1, l / 250, l % 250 + 1)),
                               IPAddress(v4(100 + p / 250, p % 250, device(rng)))});
    }
    int n = 0;
    for (const auto& entry : out.cfg->deviceMap) out.bare.insert({entry.first, n++});
    return out;
  }();
  return m;
}

void BM_FindPolicyMatch(benchmark::State& state) {
  const Model& m = model();
  const PolicyChecker checker(nullptr, m.cfg, false);
  const unsigned short ipv4 = htons(0x0800);
  size_t i = 0;
  int64_t matched = 0;
  for (auto _ : state) {
    const Question& q = m.questions[i++ & 4095];
    const int r = checker.findPolicyMatch(m.cfg->localPeer, q.peer, ipv4, q.local, q.remote, nullptr, 0x08);
    matched += r != 0;
    benchmark::DoNotOptimize(r);
  }
  if (matched != static_cast<int64_t>(state.iterations())) state.SkipWithError("a question found no policy");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_FindPolicyMatch);

void BM_LookupDevice(benchmark::State& state) {
  const Model& m = model();
  const PolicyChecker checker(nullptr, m.cfg, false);
  size_t i = 0;
  for (auto _ : state) {
    const Question& q = m.questions[i++ & 4095];
    // One remote and one local address per question, as the checker's users ask.
    auto remote = checker.lookupDevice(q.remote, PolicyChecker::kOtherPeerDevices);
    auto local = checker.lookupDevice(q.local, PolicyChecker::kLocalPeerDevices);
    if (remote == nullptr || local == nullptr) state.SkipWithError("an address found no device");
    benchmark::DoNotOptimize(remote);
    benchmark::DoNotOptimize(local);
  }
  state.SetItemsProcessed(static_cast<int64_t>(2 * state.iterations()));
}
BENCHMARK(BM_LookupDevice);

// Baseline: the longest-prefix look-up alone, same addresses, same prefixes.
void BM_IPTrieLongestPrefix(benchmark::State& state) {
  const Model& m = model();
  size_t i = 0;
  for (auto _ : state) {
    const Question& q = m.questions[i++ & 4095];
    auto remote = m.bare.find(q.remote);
    auto local = m.bare.find(q.local);
    if (remote == m.bare.end() || local == m.bare.end()) state.SkipWithError("an address found no prefix");
    benchmark::DoNotOptimize(remote);
    benchmark::DoNotOptimize(local);
  }
  state.SetItemsProcessed(static_cast<int64_t>(2 * state.iterations()));
}
BENCHMARK(BM_IPTrieLongestPrefix);

}  // namespace
