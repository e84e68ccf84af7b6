// Records read from DNS replies per second: our wire reader side by side
// with c-ares' own reply parsers on the same messages.
#include <ares.h>
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "vantor-common/qvl-basic/dns/DNSRR.h"

namespace {

using Bytes = std::vector<uint8_t>;

// High byte first, the network order DNS uses for its 16-bit fields: 8443 (0x20FB) goes out as
// 0x20, 0xFB.
void put16(Bytes& m, uint16_t v) {
  m.push_back(static_cast<uint8_t>(v >> 8));
  m.push_back(static_cast<uint8_t>(v));
}

// Writes each label behind its length byte and ends with a zero byte: "a.bc" becomes 1 'a' 2 'b'
// 'c' 0, and an empty name is the zero byte alone. Labels must stay under 64 bytes, as the top two
// bits of a length byte mark a compression pointer.
void putName(Bytes& m, const std::string& name) {
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    m.push_back(static_cast<uint8_t>(dot - start));
    m.insert(m.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  m.push_back(0);
}

// A reply to `qname` with `count` answers of `type`, owners compressed to the question.
Bytes reply(const std::string& qname, uint16_t type, int count) {
  Bytes m = {0x12, 0x34, 0x81, 0x80};
  // One question, `count` answers, no authority or additional records; these complete the 12-byte
  // header.
  for (uint16_t c : {uint16_t{1}, static_cast<uint16_t>(count), uint16_t{0}, uint16_t{0}}) put16(m, c);
  putName(m, qname);
  put16(m, type);
  put16(m, 1);
  for (int i = 0; i < count; ++i) {
    // A compression pointer to offset 12 (0xC000 | 12), where the question's name starts right
    // after the header.
    put16(m, 0xC00C);
    put16(m, type);
    put16(m, 1);
    // The TTL is 32 bits wide, so it takes two halves: 0 and 300 make 300 seconds.
    put16(m, 0);
    put16(m, 300);
    Bytes rdata;
    if (type == 1) {
      rdata = {10, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
    } else {
      // Any type but A gets SRV data: priority, weight, port, then the target, written
      // uncompressed.
      put16(rdata, static_cast<uint16_t>(i));
      put16(rdata, 5);
      put16(rdata, 8443);
      putName(rdata, "mgr" + std::to_string(i) + ".corp.example.com");
    }
    // The length precedes the data, hence the separate buffer: 4 for an A record, 29 for the SRV
    // target "mgr0.corp.example.com" (6 + 23).
    put16(m, static_cast<uint16_t>(rdata.size()));
    m.insert(m.end(), rdata.begin(), rdata.end());
  }
  return m;
}

constexpr int kAnswers = 8;

void ours(benchmark::State& state, uint16_t type, const std::string& qname) {
  // Built once outside the loop, so only the reading is timed.
  const Bytes m = reply(qname, type, kAnswers);
  const uint8_t* end = m.data() + m.size();
  for (auto _ : state) {
    int count = 0;
    const uint8_t* p = DNSRR::find_rr(m.data(), end, count, 0);
    for (int i = 0; i < count; ++i) benchmark::DoNotOptimize(DNSRR::parse_rr(m.data(), end, p, 0));
  }
  state.SetItemsProcessed(state.iterations() * kAnswers);
}

void BM_Ours_A(benchmark::State& state) {
  ours(state, 1, "host.example.com");
}
void BM_Ours_SRV(benchmark::State& state) {
  ours(state, 33, "_ifmap._tcp.corp.example.com");
}

void BM_Ares_A(benchmark::State& state) {
  const Bytes m = reply("host.example.com", 1, kAnswers);
  for (auto _ : state) {
    ares_addrttl ttls[kAnswers];
    // In: the room in `ttls`; out: the number filled in. It must be set anew for each call.
    int n = kAnswers;
    hostent* host = nullptr;
    if (ares_parse_a_reply(m.data(), static_cast<int>(m.size()), &host, ttls, &n) == ARES_SUCCESS)
      ares_free_hostent(host);
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * kAnswers);
}

void BM_Ares_SRV(benchmark::State& state) {
  const Bytes m = reply("_ifmap._tcp.corp.example.com", 33, kAnswers);
  for (auto _ : state) {
    ares_srv_reply* srv = nullptr;
    if (ares_parse_srv_reply(m.data(), static_cast<int>(m.size()), &srv) == ARES_SUCCESS) ares_free_data(srv);
    benchmark::DoNotOptimize(srv);
  }
  state.SetItemsProcessed(state.iterations() * kAnswers);
}

BENCHMARK(BM_Ours_A);
BENCHMARK(BM_Ares_A);
BENCHMARK(BM_Ours_SRV);
BENCHMARK(BM_Ares_SRV);

}  // namespace
