// Packet policy decisions through hipcfg_checkPacketPolicy2 on a gateway
// with 1,000 peers (four devices each), 500 local devices behind port
// group 1 and a policy from the local group to every peer's group: frames
// of known flows (cache hits) from one and from four workers, and frames of
// flows never seen (the whole decision: MAC learning, device look-ups,
// ingress check, overlay policy check, the flow's and its reply's cache
// entries). In the same run, for the same flows: the policy cache's lookup
// alone and PolicyChecker::findPolicyMatch alone.
// items_per_second counts the frames of all threads together.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "BenchPlugin.h"
#include "BenchSupport.h"
#include "OverlayBenchModel.h"
#include "pktbuf.h"
#include "util/cfg-qvl/FlowExporter.h"
#include "util/cfg-qvl/HipConfigPlugin.h"
#include "util/cfg-qvl/hip_cfg.h"
#include "vantor-common/overlay/M2OverlayConfig.h"
#include "vantor-common/overlay/PolicyChecker.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"

namespace {

// Times packet decisions against one shared gateway. On its first call gateway() loads the model
// into a plugin, maps the local subnet to port group 1 and sends 1,024 flows through the policy
// check, which leaves them in the policy cache. The two cached benchmarks replay those flows.
// BM_DecisionNewFlow writes other address pairs and empties the cache when done, known flows
// included, so it has to run after them. BM_FindPolicyMatchAlone needs only the model and the list
// of flows.
constexpr int kPeers = 1000;  // with this gateway, peer 1
constexpr int kDevicesPerPeer = 4;
constexpr int kLocalDevices = 500;
constexpr int kKnownFlows = 1024;
constexpr const char* kUid = "QTF@61937#BENCH1";

std::string localAddr(int d) {
  return "10.1." + std::to_string(d / 250) + "." + std::to_string(d % 250 + 1);
}
std::string remoteAddr(int p, int d) {
  return "10." + std::to_string(100 + p / 250) + "." + std::to_string(p % 250) + "." + std::to_string(d + 1);
}

std::string channelText() {
  std::ostringstream o;
  o << "{\"vantor:" << kUid << ":attributes\":{\"peer_id\":1},";
  o << "\"system::attributes\":{\"m2_over_hip\":false},";
  overlay_bench::writePeerChannels(o, kPeers, kUid);
  o << "\"overlay:1:attributes\":{\"name\":\"corp\",\"enabled\":true},";
  o << "\"vantor:" << kUid << ":devices\":{";
  for (int d = 0; d < kLocalDevices; ++d)
    o << (d ? "," : "") << "\"" << d + 1 << "\":{\"ip\":\"" << localAddr(d)
      << "\",\"port_group\":1,\"dg\":[1]}";
  o << "},\"device_group:1:attributes\":{";
  for (int d = 0; d < kLocalDevices; ++d)
    o << (d ? "," : "") << "\"" << d + 1 << "\":{\"peer_id\":1,\"ip\":\"" << localAddr(d) << "\"}";
  o << "},";
  // Starts at 2 because group 1 holds the local devices. Each remote peer's group bears the peer's
  // own number, which the policies below rely on.
  for (int p = 2; p <= kPeers; ++p) {
    o << "\"device_group:" << p << ":attributes\":{";
    for (int d = 0; d < kDevicesPerPeer; ++d)
      o << (d ? "," : "") << "\"" << p * 100 + d << "\":{\"peer_id\":" << p << ",\"ip\":\""
        << remoteAddr(p, d) << "\"}";
    o << "},";
  }
  o << "\"vantor:" << kUid << ":policy\":{";
  for (int p = 2; p <= kPeers; ++p)
    o << (p > 2 ? "," : "") << "\"pol-" << p << "\":{\"device_groups\":[1," << p << "],\"overlay\":1}";
  o << "}}";
  return o.str();
}

// One address pair: local and device are zero-based indexes for localAddr and remoteAddr, while
// peer is a peer number from 2 to kPeers.
struct Flow {
  int local;
  int peer;
  int device;
};

// An IPv4 frame of 60 bytes from port group 1 to the remote device.
void writeFrame(pkt_buf* pkt, const Flow& f) {
  // The reset comes first so that the port group and length set afterwards stand.
  pkt_reset(pkt);
  pkt->in.port_group_id = 1;
  uint8_t* b = pkt_data(pkt, 0);
  // Bytes not set below stay zero, among them the low byte of the ethertype, the checksum and the
  // ports.
  std::memset(b, 0, 60);
  const uint8_t macs[12] = {2, 0, 0, 0, 0, 0xfe, 2, 0, 0, 0, 0, 0x0a};
  std::memcpy(b, macs, 12);
  b[12] = 0x08;
  // The IP header starts at byte 14: version 4 with 20 header bytes, then total length 46 (14 + 46
  // = 60), TTL 64 and protocol 6, TCP. The addresses follow at 26 and 30.
  b[14] = 0x45;
  b[17] = 46;
  b[22] = 64;
  b[23] = 6;
  inet_pton(AF_INET, localAddr(f.local).c_str(), b + 26);
  inet_pton(AF_INET, remoteAddr(f.peer, f.device).c_str(), b + 30);
  pkt->len = 60;
}

// known, frames and keys run in parallel: the same index gives a flow, its frame and its cache
// key.
struct Gateway {
  BenchPlugin* plugin;
  std::shared_ptr<M2OverlayConfig> model;
  std::vector<Flow> known;
  std::vector<pkt_buf*> frames;  // of the known flows
  std::vector<PolicyKey> keys;
};

// The static is initialised once even when four benchmark threads arrive together; the others wait
// until the gateway is complete.
Gateway& gateway() {
  static Gateway* g = [] {
    const std::string dir = bench_support::scratchFolder("policy");
    if (dir.empty()) std::abort();
    // The folders and platform.json are in place before the plugin is constructed.
    setenv("QVL_CONFIG_DIR", dir.c_str(), 1);
    setenv("QVL_STATE_DIR", dir.c_str(), 1);
    std::ofstream(dir + "/platform.json") << "{}";
    auto* out = new Gateway;
    out->plugin = new BenchPlugin;
    overlay_bench::quiet();
    JsonHash channels;
    if (!JsonUtil::parse(channelText(), channels)) std::abort();
    out->model = std::make_shared<M2OverlayConfig>(kUid);
    out->model->load(channels);
    if (!out->model->isValid()) std::abort();
    BenchPlugin& p = *out->plugin;
    p.policy_cache.initialize(4'000'000);
    {
      // The lock covers just these fields and is released before the port group mapping and the
      // first policy checks.
      qvl::ScopedLock guard(p.hipcfgmap_rwlock);
      p.overlay_config = out->model;
      p.my_hit = IPAddress(std::string("2001:10::1"));
      for (int id : {1, 2}) {
        OverlayPortGroupInfo info;
        info.ovl_id = id;
        p.overlay_port_groups[id] = info;
      }
    }
    JsonHash map;
    if (!JsonUtil::parse(R"({"msg":"port_group_mapping","map":[{"ip":"10.1.0.0/16","groups":[1]}]})", map))
      std::abort();
    p.portGroupMapping(map);

    // The fixed seed gives the same flows on each run of a build.
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> peer(2, kPeers), device(0, kDevicesPerPeer - 1),
        local(0, kLocalDevices - 1);
    for (int i = 0; i < kKnownFlows; ++i) {
      // Braces evaluate left to right, so the draws keep their order. A flow drawn twice does no
      // harm: it merely gets a second frame and key.
      const Flow f{local(rng), peer(rng), device(rng)};
      pkt_buf* pkt = pkt_alloc();
      writeFrame(pkt, f);
      // This call is what puts the flow in the cache. Any action other than the two accepted below
      // means the model or mapping is not as intended, and the run stops.
      const policy_check_result r = hipcfg_checkPacketPolicy2(&p, pkt, 1'000'000);
      if (r.action != TX_HIT && r.action != TX_HIT_ROUTED) std::abort();
      out->known.push_back(f);
      out->frames.push_back(pkt);
      out->keys.push_back(PolicyKey::build_policy_key(pkt));
    }
    return out;
  }();
  return *g;
}

void BM_DecisionCached(benchmark::State& state) {
  Gateway& g = gateway();
  // Threads start 331 frames apart, at 0, 331, 662 and 993, so they do not all ask for the same
  // flow at once.
  size_t i = static_cast<size_t>(state.thread_index()) * 331;
  int64_t wrong = 0;
  for (auto _ : state) {
    const policy_check_result r = hipcfg_checkPacketPolicy2(g.plugin, g.frames[i++ % kKnownFlows], 2'000'000);
    wrong += !r.cached;
    benchmark::DoNotOptimize(r);
  }
  if (wrong != 0) state.SkipWithError("a known flow missed the cache");
  state.SetItemsProcessed(state.iterations());
}

void BM_CacheLookupAlone(benchmark::State& state) {
  Gateway& g = gateway();
  size_t i = static_cast<size_t>(state.thread_index()) * 331;
  for (auto _ : state) {
    policy_check_result r{};
    // The outcome is not checked here; BM_DecisionCached is the one that reports a known flow
    // missing from the cache.
    benchmark::DoNotOptimize(g.plugin->policy_cache.lookup(g.keys[i++ % kKnownFlows], 2'000'000, 60, r));
  }
  state.SetItemsProcessed(state.iterations());
}

// Each frame a flow nobody has seen; the cache is emptied, untimed, before
// it holds 400,000 flows.
void BM_DecisionNewFlow(benchmark::State& state) {
  Gateway& g = gateway();
  pkt_buf* pkt = pkt_alloc();
  uint64_t n = 0;
  int64_t wrong = 0;
  // 500 local devices times 999 peers times 4 devices makes 1,998,000 address pairs.
  const uint64_t pairs = static_cast<uint64_t>(kLocalDevices) * (kPeers - 1) * kDevicesPerPeer;
  for (auto _ : state) {
    state.PauseTiming();
    // Clearing at this size also keeps flows new, as the cache is emptied long before the sequence
    // of pairs comes round again.
    if (g.plugin->policy_cache.size() > 400'000) g.plugin->policy_cache.clear();
    // 7919 shares no factor with the number of pairs, so all of them come up before one repeats.
    // For n = 1, k is 7919: local device 419 and remote 15, which is peer 5, device 3.
    const uint64_t k = (n++ * 7919) % pairs;
    const int remote = static_cast<int>(k / kLocalDevices);
    writeFrame(pkt,
               {static_cast<int>(k % kLocalDevices), 2 + remote / kDevicesPerPeer, remote % kDevicesPerPeer});
    state.ResumeTiming();
    const policy_check_result r = hipcfg_checkPacketPolicy2(g.plugin, pkt, 3'000'000);
    wrong += r.cached || (r.action != TX_HIT && r.action != TX_HIT_ROUTED);
  }
  if (wrong != 0) state.SkipWithError("a new flow was not decided afresh");
  std::free(pkt);
  // The benchmark library may call this function several times with growing iteration counts, and
  // n restarts at 0 each time. Without this clear the next call would find its first flows cached.
  g.plugin->policy_cache.clear();
  state.SetItemsProcessed(state.iterations());
}

void BM_FindPolicyMatchAlone(benchmark::State& state) {
  Gateway& g = gateway();
  const PolicyChecker checker(nullptr, g.model, false);
  std::vector<std::shared_ptr<M2Peer>> peers;
  std::vector<std::pair<IPAddress, IPAddress>> addrs;
  // Peers and addresses are resolved ahead of the loop, so the match alone is timed.
  for (const Flow& f : g.known) {
    peers.push_back(g.model->lookupPeer(static_cast<int64_t>(f.peer)));
    addrs.emplace_back(IPAddress(localAddr(f.local)), IPAddress(remoteAddr(f.peer, f.device)));
  }
  const unsigned short ipv4 = htons(0x0800);
  size_t i = 0;
  int64_t missed = 0;
  for (auto _ : state) {
    const size_t k = i++ % kKnownFlows;
    const int r = checker.findPolicyMatch(g.model->localPeer, peers[k], ipv4, addrs[k].first, addrs[k].second,
                                          nullptr, 0);
    // Only the lowest bit of the result is taken as a match.
    missed += !(r & 1);
    benchmark::DoNotOptimize(r);
  }
  if (missed != 0) state.SkipWithError("a flow found no policy");
  state.SetItemsProcessed(state.iterations());
}

// Benchmarks run in the order registered here by default, which keeps the two that need the known
// flows ahead of the one that clears them.
BENCHMARK(BM_DecisionCached)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_CacheLookupAlone)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_DecisionNewFlow);
BENCHMARK(BM_FindPolicyMatchAlone);

}  // namespace
