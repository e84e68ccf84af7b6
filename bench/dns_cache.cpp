// The DNS cache's store at its capacity of 65,536 records: lookups of
// stored names and batch inserts per second, beside the same lookups in a
// plain ordered set of the names in the same run. The store holds one
// record less than its capacity, so batches are taken (a store at capacity
// drops them whole) and refresh the records they hold again.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "map2/features/DNSCache.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/time/timeutils.h"

namespace {

constexpr int kRecords = 65536;
constexpr int kStored = kRecords - 1;

std::string nameOf(int i) {
  return "host" + std::to_string(i) + ".zone" + std::to_string(i % 97) + ".example";
}

DNSRR aRecord(const std::string& name, uint32_t i) {
  const DNSRR::Bytes data{10, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8),
                          static_cast<uint8_t>(i)};
  return DNSRR(name, DNSRR::RR_A, DNSRR::RR_IN, 3600, data, get_monotonic_time());
}

struct Full {
  Full() {
    BasicLog::set_emitter(new bench_support::Quiet);
    for (int i = 0; i < kRecords; ++i) names.push_back(nameOf(i));
    std::vector<DNSRR> batch;
    for (int i = 0; i < kStored; ++i)
      batch.push_back(aRecord(names[static_cast<size_t>(i)], static_cast<uint32_t>(i)));
    cache->insert(batch, names[0]);
    if (cache->size() != static_cast<size_t>(kStored)) std::abort();
    plain.insert(names.begin(), names.begin() + kStored);
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> pick(0, kStored - 1);
    for (int i = 0; i < 4096; ++i) order.push_back(pick(rng));
  }
  std::unique_ptr<DNSCacheFeaturePluggableImpl> cache = std::make_unique<DNSCacheFeaturePluggableImpl>();
  std::vector<std::string> names;
  std::set<std::string> plain;
  std::vector<int> order;
};

Full& full() {
  static Full f;
  return f;
}

void BM_StoreLookup(benchmark::State& state) {
  Full& f = full();
  size_t i = 0;
  std::vector<IPAddress> out;
  for (auto _ : state) {
    const std::string& name = f.names[static_cast<size_t>(f.order[i++ & 4095])];
    benchmark::DoNotOptimize(f.cache->query(name, out, false, AF_INET, nullptr, "", nullptr));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreLookup);

// The baseline: finding the same names in an ordered set of strings.
void BM_PlainSetLookup(benchmark::State& state) {
  Full& f = full();
  size_t i = 0;
  for (auto _ : state) {
    const std::string& name = f.names[static_cast<size_t>(f.order[i++ & 4095])];
    benchmark::DoNotOptimize(f.plain.find(name));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainSetLookup);

// Batches of 16 records seen again: the full store refreshes them.
void BM_BatchInsert(benchmark::State& state) {
  Full& f = full();
  std::vector<std::vector<DNSRR>> batches;
  for (int b = 0; b < 256; ++b) {
    std::vector<DNSRR> batch;
    for (int k = 0; k < 16; ++k) {
      const int i = f.order[static_cast<size_t>((b * 16 + k) & 4095)];
      batch.push_back(aRecord(f.names[static_cast<size_t>(i)], static_cast<uint32_t>(i)));
    }
    batches.push_back(std::move(batch));
  }
  size_t b = 0;
  for (auto _ : state) {
    const std::vector<DNSRR>& batch = batches[b++ & 255];
    f.cache->insert(batch, batch.front().getName());
  }
  state.SetItemsProcessed(state.iterations() * 16);
}
BENCHMARK(BM_BatchInsert);

}  // namespace
