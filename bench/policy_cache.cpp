// The policy cache in a table of 100,000 flows. Cached lookups (find, three
// atomic updates, the result filled) from one and from four threads,
// against a bare hash map under a shared lock doing the same work; and the
// periodic sweep of every flow (nothing idle: each is reported alive to
// two listeners) against a plain walk over the same table.
// items_per_second counts the lookups of all threads together, or the flows
// swept.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "util/cfg-qvl/PolicyCache.h"

namespace {

constexpr uint32_t kFlows = 100'000;

PolicyKey flowKey(uint32_t i) {
  PolicyKey k;
  k.pg_id = static_cast<int32_t>(i % 4);
  k.mac_src = MACAddress(std::string("02:00:00:00:00:01"));
  k.mac_dst = MACAddress(std::string("02:00:00:00:00:02"));
  k.ethertype = htons(0x0800);
  const uint32_t src = htonl(0x0a000000 | (i & 0xffff)), dst = htonl(0x0b000000 | i);
  k.ip_src = IPAddress(AF_INET, &src);
  k.ip_dst = IPAddress(AF_INET, &dst);
  return k;
}

PolicyEntry flowEntry(uint32_t i) {
  PolicyEntry e;
  e.action = i % 3 ? TX_PG : DROP;
  e.pg_id = 5;
  e.last_seen = 1'000'000;
  return e;
}

// The keys looked up, in a scattered order, built once.
const std::vector<PolicyKey>& keys() {
  static const std::vector<PolicyKey> k = [] {
    std::vector<PolicyKey> v;
    v.reserve(kFlows);
    for (uint32_t i = 0; i < kFlows; ++i) v.push_back(flowKey(i * 2654435761u % kFlows));
    return v;
  }();
  return k;
}

PolicyCache& cache() {
  static PolicyCache* c = [] {
    auto* made = new PolicyCache({[](PolicyCache::Element&, bool) {}, [](PolicyCache::Element&, bool) {}});
    made->initialize(2 * kFlows);
    qvl::ScopedLock guard(made->lock);
    for (uint32_t i = 0; i < kFlows; ++i) made->_add(flowKey(i), flowEntry(i));
    return made;
  }();
  return *c;
}

struct BareMap {
  std::shared_mutex lock;
  std::unordered_map<PolicyKey, PolicyEntry, PolicyKeyHash> flows;
  BareMap() {
    for (uint32_t i = 0; i < kFlows; ++i) flows.emplace(flowKey(i), flowEntry(i));
  }
  int lookup(const PolicyKey& key, int64_t now, uint32_t len, policy_check_result& result) {
    std::shared_lock guard(lock);
    auto it = flows.find(key);
    if (it == flows.end()) return -1;
    PolicyEntry& e = it->second;
    e.last_seen.exchange(now);
    e.pkts.fetch_add(1);
    e.bytes.fetch_add(len);
    if (e.action == TX_PG) result.pg_id = e.pg_id;
    result.action = e.action;
    result.cached = true;
    return e.action == DROP ? 0 : 1;
  }
};

BareMap& bare() {
  static BareMap* m = new BareMap;
  return *m;
}

void BM_PolicyCacheLookup(benchmark::State& state) {
  PolicyCache& c = cache();
  const auto& k = keys();
  uint32_t i = static_cast<uint32_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    policy_check_result r{};
    benchmark::DoNotOptimize(c.lookup(k[i++ % kFlows], 2'000'000, 100, r));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_BareSharedMapLookup(benchmark::State& state) {
  BareMap& m = bare();
  const auto& k = keys();
  uint32_t i = static_cast<uint32_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    policy_check_result r{};
    benchmark::DoNotOptimize(m.lookup(k[i++ % kFlows], 2'000'000, 100, r));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PolicyCacheSweep(benchmark::State& state) {
  PolicyCache& c = cache();
  for (auto _ : state) c.expire(int64_t{2'000'000});  // nothing is older than 4 hours
  state.SetItemsProcessed(state.iterations() * kFlows);
}

void BM_PlainWalk(benchmark::State& state) {
  BareMap& m = bare();
  for (auto _ : state) {
    std::unique_lock guard(m.lock);
    uint64_t idle = 0;
    for (auto& [key, entry] : m.flows) idle += entry.last_seen.load() < -1;
    benchmark::DoNotOptimize(idle);
  }
  state.SetItemsProcessed(state.iterations() * kFlows);
}

BENCHMARK(BM_PolicyCacheLookup)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_BareSharedMapLookup)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_PolicyCacheSweep)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainWalk)->Unit(benchmark::kMillisecond);

}  // namespace
