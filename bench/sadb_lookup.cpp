// SA lookups as the workers make them, by SPI (inbound) and by the peer's
// HIT (outbound), from one and from four threads at once, against a
// reader-writer-locked hash map in the same run. 1,000 SAs each way; every
// 64 lookups a thread announces a quiescent point, as a worker does between
// batches. items_per_second counts the lookups of all threads together.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <shared_mutex>
#include <unordered_map>

#include "usermode/hip_sadb.h"

namespace {

constexpr uint32_t kSas = 1000;

in6_addr peerHit(uint32_t i) {
  in6_addr h{};
  h.s6_addr[0] = 0x20;
  h.s6_addr[1] = 0x01;
  h.s6_addr[3] = 0x10;
  std::memcpy(h.s6_addr + 12, &i, 4);
  return h;
}

uint32_t spiOf(uint32_t i) {
  return htonl(0x1000 + i * 2654435761u % 0x7fffffff);
}

bool fill() {
  hip_sadb_init();
  std::atexit(hip_sadb_deinit);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  const uint8_t key[32] = {1};
  for (uint32_t i = 0; i < kSas; ++i) {
    for (uint32_t dir : {SADB_DIRECTION_IN, SADB_DIRECTION_OUT}) {
      const in6_addr peer = peerHit(i), local = peerHit(0xffffffff);
      hip_sadb_add_args args{};
      args.state = ACTIVE;
      args.mode = SADB_MODE_HIP;
      args.direction = dir;
      args.src_hit = dir == SADB_DIRECTION_IN ? &peer : &local;
      args.dst_hit = dir == SADB_DIRECTION_IN ? &local : &peer;
      args.src = reinterpret_cast<const sockaddr*>(&a);
      args.dst = reinterpret_cast<const sockaddr*>(&a);
      args.spi = spiOf(i) + (dir == SADB_DIRECTION_OUT ? htonl(1) : 0);
      args.e_key = key;
      args.e_type = 12;
      args.e_len = 32;
      args.a_key = key;
      args.a_type = 3;
      args.a_len = 20;
      args.lifetime = 3600'000'000;
      hip_sadb_add("bench", args);
    }
  }
  return true;
}

// Once for the whole program: both lookups read the same tables.
void filled() {
  static const bool ready = fill();
  benchmark::DoNotOptimize(ready);
}

struct PlainEntry {
  uint32_t spi;
  uint64_t packets;
};

struct PlainMap {
  std::shared_mutex lock;
  std::unordered_map<uint32_t, PlainEntry> bySpi;
  PlainMap() {
    for (uint32_t i = 0; i < kSas; ++i) bySpi[spiOf(i)] = PlainEntry{spiOf(i), 0};
  }
  PlainEntry* find(uint32_t spi) {
    std::shared_lock<std::shared_mutex> guard(lock);
    auto it = bySpi.find(spi);
    return it == bySpi.end() ? nullptr : &it->second;
  }
};

void BM_SadbLookupSpi(benchmark::State& state) {
  filled();
  hip_sadb_reader_online();
  uint32_t i = static_cast<uint32_t>(state.thread_index()) * 97;
  int n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(hip_sadb_lookup_spi(spiOf(i++ % kSas)));
    if (++n % 64 == 0) hip_sadb_reader_quiescent();
  }
  hip_sadb_reader_offline();
  state.SetItemsProcessed(state.iterations());
}

void BM_SadbLookupDestination(benchmark::State& state) {
  filled();
  hip_sadb_reader_online();
  uint32_t i = static_cast<uint32_t>(state.thread_index()) * 97;
  int n = 0;
  for (auto _ : state) {
    const in6_addr peer = peerHit(i++ % kSas);
    benchmark::DoNotOptimize(hip_sadb_lookup_addr(&peer));
    if (++n % 64 == 0) hip_sadb_reader_quiescent();
  }
  hip_sadb_reader_offline();
  state.SetItemsProcessed(state.iterations());
}

void BM_SharedMutexMapLookup(benchmark::State& state) {
  static PlainMap map;
  uint32_t i = static_cast<uint32_t>(state.thread_index()) * 97;
  for (auto _ : state) benchmark::DoNotOptimize(map.find(spiOf(i++ % kSas)));
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_SadbLookupSpi)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_SadbLookupDestination)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_SharedMutexMapLookup)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
