// The user-space half of the TAP offloads: a 64 KiB TCP super-frame cut into
// frames of a 1400-byte MTU with their checksums, and the same frames joined
// back into one (each checked on the way), beside a plain copy of the same
// bytes into frame buffers. Items are frames; per core, as one thread runs.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "io/sockets-select/tap_offload.h"

namespace {

constexpr uint32_t kMtu = 1400;
constexpr uint32_t kHeaders = 14 + 20 + 32;  // Ethernet, IPv4, TCP with timestamps
constexpr uint32_t kSegment = kMtu - 20 - 32;
constexpr uint32_t kRoom = 9064;

void wr16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

struct Super {
  std::vector<uint8_t> hdr = std::vector<uint8_t>(VNET_HDR_LEN);
  std::vector<uint8_t> frame;
  uint32_t segments = 0;
  Super() {
    const uint32_t payload = kSegment * 48;
    frame.assign(kHeaders + payload, 0);
    wr16(&frame[12], 0x0800);
    uint8_t* ip = &frame[14];
    ip[0] = 0x45;
    wr16(ip + 2, 20 + 32 + payload);
    ip[6] = 0x40;
    ip[8] = 64;
    ip[9] = 6;
    ip[12] = 10, ip[15] = 1, ip[16] = 10, ip[19] = 2;
    uint8_t* tcp = ip + 20;
    wr16(tcp, 40000);
    wr16(tcp + 2, 5201);
    tcp[12] = 8 << 4;
    tcp[13] = 0x10;
    wr16(tcp + 14, 500);
    tcp[20] = 1, tcp[21] = 1, tcp[22] = 8, tcp[23] = 10;
    for (uint32_t i = 0; i < payload; ++i) frame[kHeaders + i] = static_cast<uint8_t>(i * 13);
    vnet_hdr h{};
    h.flags = VNET_F_NEEDS_CSUM;
    h.gso_type = VNET_GSO_TCPV4;
    h.hdr_len = kHeaders;
    h.gso_size = kSegment;
    h.csum_start = 34;
    h.csum_offset = 16;
    vnet_hdr_write(h, hdr.data());
    segments = 48;
  }
};

std::vector<std::vector<uint8_t>> buffers(uint32_t n) {
  return std::vector<std::vector<uint8_t>>(n, std::vector<uint8_t>(kRoom));
}

// The super-frame cut into `out`; the frames' lengths.
std::vector<uint32_t> cut(const Super& s, std::vector<std::vector<uint8_t>>& out) {
  offload_frame f;
  if (!offload_frame_parse(s.hdr.data(), s.frame.data(), static_cast<uint32_t>(s.frame.size()), kRoom, &f))
    std::abort();
  std::vector<uint32_t> lens(f.segments);
  for (uint32_t i = 0; i < f.segments; ++i) lens[i] = offload_frame_segment(f, i, out[i].data());
  return lens;
}

void BM_PlainCopy(benchmark::State& state) {
  const Super s;
  auto out = buffers(s.segments);
  for (auto _ : state) {
    for (uint32_t i = 0; i < s.segments; ++i) {
      std::memcpy(out[i].data(), s.frame.data(), kHeaders);
      std::memcpy(out[i].data() + kHeaders, s.frame.data() + kHeaders + i * kSegment, kSegment);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * s.segments);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.frame.size()));
}
BENCHMARK(BM_PlainCopy);

void BM_CutSuperFrame(benchmark::State& state) {
  const Super s;
  auto out = buffers(s.segments);
  for (auto _ : state) {
    benchmark::DoNotOptimize(cut(s, out).data());
  }
  state.SetItemsProcessed(state.iterations() * s.segments);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.frame.size()));
}
BENCHMARK(BM_CutSuperFrame);

// Joining checks every frame's checksum and builds the headers; the
// payloads go to the kernel in place (one gathered write).
void BM_JoinSegments(benchmark::State& state) {
  const Super s;
  auto frames = buffers(s.segments);
  const std::vector<uint32_t> lens = cut(s, frames);
  std::vector<tcp_segment> segs(s.segments);
  uint8_t vhdr[VNET_HDR_LEN];
  uint8_t headers[128];
  for (auto _ : state) {
    uint32_t total = 0;
    for (uint32_t i = 0; i < s.segments; ++i) {
      if (!tcp_segment_parse(frames[i].data(), lens[i], &segs[i])) std::abort();
      if (i > 0 && !tcp_segment_follows(frames[0].data(), segs[0], segs[i - 1], frames[i].data(), segs[i]))
        std::abort();
      total += segs[i].payload;
    }
    tcp_super_frame_headers(frames[0].data(), segs[0], total, false, vhdr, headers);
    benchmark::DoNotOptimize(headers);
  }
  state.SetItemsProcessed(state.iterations() * s.segments);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.frame.size()));
}
BENCHMARK(BM_JoinSegments);

}  // namespace
