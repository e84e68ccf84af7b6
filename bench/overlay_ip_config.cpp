// One overlay IP configuration pass (addresses, the four route sets, the
// device map and the address map of two device links) for 10,000 local
// devices and 500 policies, each toward a peer with four devices, beside
// the bare insertion of the same prefixes into an IPTrie in the same run.
#include <benchmark/benchmark.h>

#include <sstream>
#include <string>
#include <vector>

#include "OverlayBenchModel.h"
#include "map2/platform/OverlayIPConfig.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"

namespace {

using overlay_bench::kUid;
using overlay_bench::quiet;
using overlay_bench::v4;

// Measures configuration passes over a model that is already loaded. Inputs builds the channel
// text, parses and loads it together with a platform of two device links, then collects the
// prefixes found in the loaded tries. inputs() makes it once and both benchmarks read the same
// instance, so parsing and loading stay out of the timings and the baseline inserts prefixes taken
// from the very model the pass works on.
constexpr int kLocal = 10000;
constexpr int kPolicies = 500;
constexpr int kRemotePerPeer = 4;

std::string channels() {
  std::ostringstream o;
  o << "{\"vantor:" << kUid << ":attributes\":{\"peer_id\":1},";
  o << "\"system::attributes\":{\"m2_over_hip\":false},";
  // Peer 1 is this gateway and carries kUid; peers 2 to 501 are the remote ends, one per policy.
  // The peer number is spread over two octets of the lsi: peer 300 gets 1.0.1.44.
  for (int p = 1; p <= kPolicies + 1; ++p) {
    o << "\"peer:" << p << ":attributes\":{\"name\":\"gw-" << p << "\",\"vantor_uid\":\""
      << (p == 1 ? std::string(kUid) : "QTF@61937#P" + std::to_string(p))
      << "\",\"enabled\":true,\"hit\":\"2001:10::" << std::hex << p << std::dec << "\",\"lsi\":\"1.0."
      << p / 256 << "." << p % 256 << "\"},";
  }
  o << "\"overlay:1:attributes\":{\"name\":\"corp\",\"enabled\":true},";
  o << "\"vantor:" << kUid << ":devices\":{";
  // Half the devices name their group, the others are placed by the links'
  // routes; one in ten has a private address.
  for (int d = 1; d <= kLocal; ++d) {
    // Odd devices go to the first range and even ones to the second. Device 10000 gives v4(3, 40,
    // 1); the last argument stays within 1 to 250.
    const std::string ip = d % 2 ? v4(2, d / 250, d % 250 + 1) : v4(3, d / 250, d % 250 + 1);
    o << (d > 1 ? "," : "") << "\"" << d << "\":{\"ip\":\"" << ip << "\"";
    if (d % 4 == 1) o << ",\"port_group\":2";
    // Multiples of ten are even, so the 1,000 private addresses all belong to devices of the
    // second range.
    if (d % 10 == 0) o << ",\"ip_priv\":\"" << v4(200, d / 250, d % 250 + 1) << "\"";
    o << ",\"dg\":[" << 1 + d % 2 << "]}";
  }
  o << "},";
  // Group numbers start at 12, clear of the local groups 1 and 2.
  for (int p = 2; p <= kPolicies + 1; ++p) {
    o << "\"device_group:" << p + 10 << ":attributes\":{";
    // Steps of 16 match the /28 length, so a peer's four blocks, at 0, 16, 32 and 48, lie side by
    // side without overlapping.
    for (int d = 0; d < kRemotePerPeer; ++d)
      o << (d > 0 ? "," : "") << "\"" << p * 100 + d << "\":{\"peer_id\":" << p << ",\"ip\":\""
        << v4(100 + p / 250, p % 250, d * 16) << "/28\"}";
    o << "},";
  }
  o << "\"vantor:" << kUid << ":policy\":{";
  // Policies alternate between the local groups: pol-2 joins groups 1 and 12, pol-3 joins 2 and
  // 13.
  for (int p = 2; p <= kPolicies + 1; ++p)
    o << (p > 2 ? "," : "") << "\"pol-" << p << "\":{\"device_groups\":[" << 1 + p % 2 << "," << p + 10
      << "],\"overlay\":1}";
  o << "}}";
  return o.str();
}

const char* kPlatform = R"({"ports":[],"links":[
  {"id":2,"role":"device","ip_configs":[{"proto":"static","addrfam":"ipv4","ipaddr":"10.2.0.1/16","gateway":"10.2.0.254"}]},
  {"id":3,"role":"device","ip_configs":[{"proto":"static","addrfam":"ipv4","ipaddr":"10.3.0.1/16"}],
   "routes":[{"target":"10.200.0.0/16","next_hop":"10.3.0.254"}]}]})";

struct Inputs {
  Inputs() {
    quiet();
    JsonHash parsed;
    JsonUtil::parse(channels(), parsed);
    model.load(parsed);
    platform.load(kPlatform);
    // Has to follow the load, which fills these tries. With everything loaded this comes to 10,000
    // local, 1,000 private and 2,000 remote prefixes.
    for (const auto& entry : model.localDeviceTrie) {
      prefixes.push_back(entry.first);
      if (entry.second->ipPriv.isValid()) prefixes.push_back(entry.second->ipPriv);
    }
    for (const auto& [peer, trie] : model.remoteDeviceTries)
      for (const auto& entry : trie) prefixes.push_back(entry.first);
  }
  M2OverlayConfig model{kUid};
  PlatformConfig platform;
  std::vector<IPCidr> prefixes;
};

Inputs& inputs() {
  static Inputs in;
  return in;
}

void BM_ConfigurationPass(benchmark::State& state) {
  Inputs& in = inputs();
  // A failed parse or load in Inputs goes unreported there and shows up here. After the skip the
  // range-for below runs no iterations.
  if (!in.model.isValid() || in.model.localDeviceTrie.size() != kLocal ||
      in.model.policies.size() < kPolicies)
    state.SkipWithError("the model did not load");
  size_t routes = 0;
  for (auto _ : state) {
    // The maps and the configuration start empty in each iteration, so their building and
    // destruction are part of the time.
    IPTrie<DeviceMappingInfo> deviceMap;
    std::map<int, IPTrie<IPCidr>> index;
    OverlayIPConfig ip;
    ip.createConfig(in.platform, nullptr, in.model, deviceMap, index);
    // Reset in each pass, so the counter shows the routes of one pass and not a running total.
    routes = 0;
    for (const auto& [pg, trie] : ip.remote_routes) routes += trie.size();
    for (const auto& [pg, trie] : ip.local_routes) routes += trie.size();
    benchmark::DoNotOptimize(deviceMap.size());
  }
  state.counters["routes"] = static_cast<double>(routes);
  state.counters["prefixes"] = static_cast<double>(in.prefixes.size());
}
BENCHMARK(BM_ConfigurationPass)->Unit(benchmark::kMillisecond);

// Baseline: the same prefixes into a bare prefix tree.
void BM_TrieInsertOnly(benchmark::State& state) {
  Inputs& in = inputs();
  for (auto _ : state) {
    IPTrie<IPCidr> trie;
    for (const IPCidr& p : in.prefixes) trie.insert({p, p});
    benchmark::DoNotOptimize(trie.size());
  }
}
BENCHMARK(BM_TrieInsertOnly)->Unit(benchmark::kMillisecond);

}  // namespace
