// Route::summarize over 100k routes: scattered routes that rarely merge,
// adjacent routes that collapse level by level (the walk restarts after
// each round of merges), and host routes widened into common prefixes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "vantor-common/qvl-basic/net/Route.h"

namespace {

constexpr uint32_t kRoutes = 100000;

IPAddress v4(uint32_t host) {
  const uint8_t b[4] = {static_cast<uint8_t>(host >> 24), static_cast<uint8_t>(host >> 16),
                        static_cast<uint8_t>(host >> 8), static_cast<uint8_t>(host)};
  return IPAddress(AF_INET, b);
}

IPAddress gateway(unsigned n) {
  return v4(0xC0000200u + n);  // 192.0.2.n
}

// Distinct random /28 prefixes in 10.0.0.0/8 through 16 gateways.
std::vector<Route> scattered() {
  std::mt19937 rng(7);
  std::set<uint32_t> nets;
  while (nets.size() < kRoutes) nets.insert(0x0A000000u | ((rng() & 0xFFFFFu) << 4));
  std::vector<Route> routes;
  for (uint32_t net : nets)
    routes.emplace_back(IPCidr(v4(net), 28), gateway(1 + rng() % 16), IPAddress(), "");
  return routes;
}

// Consecutive /26 prefixes through one gateway, in shuffled order.
std::vector<Route> adjacent() {
  std::vector<Route> routes;
  for (uint32_t i = 0; i < kRoutes; ++i)
    routes.emplace_back(IPCidr(v4(0x0A000000u + (i << 6)), 26), gateway(1), IPAddress(), "");
  std::shuffle(routes.begin(), routes.end(), std::mt19937(7));
  return routes;
}

// Random host routes in 172.16.0.0/12 through one gateway.
std::vector<Route> hosts() {
  std::mt19937 rng(7);
  std::set<uint32_t> addrs;
  while (addrs.size() < kRoutes) addrs.insert(0xAC100000u | (rng() & 0x000FFFFFu));
  std::vector<Route> routes;
  for (uint32_t a : addrs) routes.emplace_back(IPCidr(v4(a), 32), gateway(1), IPAddress(), "");
  return routes;
}

void run(benchmark::State& state, const std::vector<Route>& input, bool combineSupersets) {
  size_t out = 0;
  for (auto _ : state) {
    std::vector<Route> routes = input;
    Route::summarize(routes, {}, combineSupersets, [] {});
    out = routes.size();
    benchmark::DoNotOptimize(routes.data());
  }
  state.counters["routes_out"] = static_cast<double>(out);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRoutes);
}

void BM_SummarizeScattered(benchmark::State& state) {
  static const std::vector<Route> input = scattered();
  run(state, input, false);
}

void BM_SummarizeAdjacent(benchmark::State& state) {
  static const std::vector<Route> input = adjacent();
  run(state, input, false);
}

void BM_SummarizeHostsCombined(benchmark::State& state) {
  static const std::vector<Route> input = hosts();
  run(state, input, true);
}

BENCHMARK(BM_SummarizeScattered)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SummarizeAdjacent)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SummarizeHostsCombined)->Unit(benchmark::kMillisecond);

}  // namespace
