// Flow keys as the policy check builds them, once per frame, against the
// packet parse that key building starts with, on the same frames: an IPv4
// UDP frame, the same with a VLAN tag, and an IPv6 neighbour solicitation.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "pktbuf.h"
#include "util/cfg-qvl/PolicyKey.h"

namespace {

std::vector<uint8_t> frame(int kind) {
  const std::vector<uint8_t> mac{2, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 1};
  std::vector<uint8_t> f(mac);
  if (kind == 2) {
    const uint8_t ns[] = {0x86, 0xdd, 0x60, 0, 0,    0, 0, 24, 58,  255,  0xfd, 0, 0, 0, 0, 0, 0,
                          0,    0,    0,    0, 0,    0, 0, 0,  1,   0xff, 2,    0, 0, 0, 0, 0, 0,
                          0,    0,    0,    1, 0xff, 0, 0, 9,  135, 0,    0,    0, 0, 0, 0, 0, 0xfd,
                          0,    0,    0,    0, 0,    0, 0, 0,  0,   0,    0,    0, 0, 0, 9};
    f.insert(f.end(), std::begin(ns), std::end(ns));
    return f;
  }
  if (kind == 1) f.insert(f.end(), {0x81, 0x00, 0x00, 0x64});
  const uint8_t udp[] = {0x08, 0x00, 0x45, 0,  0, 28, 0, 0,    0,    0,    64,   17, 0, 0, 10,
                         0,    0,    1,    10, 0, 0,  2, 0x13, 0x88, 0x13, 0x89, 0,  8, 0, 0};
  f.insert(f.end(), std::begin(udp), std::end(udp));
  return f;
}

struct Loaded {
  pkt_buf* pkt;
  explicit Loaded(int kind) : pkt(pkt_alloc()) {
    const std::vector<uint8_t> f = frame(kind);
    pkt->len = static_cast<int>(f.size());
    std::memcpy(pkt->data + pkt->offset, f.data(), f.size());
    pkt->in.port_group_id = 3;
  }
  ~Loaded() { std::free(pkt); }
};

void BM_BuildPolicyKey(benchmark::State& state) {
  Loaded l(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(PolicyKey::build_policy_key(l.pkt));
  state.SetItemsProcessed(state.iterations());
}

void BM_PktParseAlone(benchmark::State& state) {
  Loaded l(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    uint16_t ethertype = 0;
    int l3 = 0, l4 = 0;
    uint8_t proto = 0;
    benchmark::DoNotOptimize(pkt_parse(l.pkt, &ethertype, &l3, nullptr, &proto, &l4));
    benchmark::DoNotOptimize(ethertype);
    benchmark::DoNotOptimize(l4);
  }
  state.SetItemsProcessed(state.iterations());
}

// 0: IPv4 UDP, 1: the same with one VLAN tag, 2: a neighbour solicitation.
BENCHMARK(BM_BuildPolicyKey)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_PktParseAlone)->Arg(0)->Arg(1)->Arg(2);

}  // namespace
