// Frames from a TAP device with offloads: the first two bytes pick the room
// of an output frame, the next ten are the virtio-net header, the rest the
// frame. Every frame it becomes must fit that room; then the frames are
// taken as segments to join, and a joined run must cut back into the same
// frames.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "io/sockets-select/tap_offload.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 + VNET_HDR_LEN) return 0;
  const uint32_t room = 60 + (static_cast<uint32_t>(data[0] << 8 | data[1]) % 9100);
  const std::vector<uint8_t> hdr(data + 2, data + 2 + VNET_HDR_LEN);
  // Exactly the frame's bytes on the heap: a read past it is caught.
  const std::vector<uint8_t> frame(data + 2 + VNET_HDR_LEN, data + size);
  offload_frame f;
  if (!offload_frame_parse(hdr.data(), frame.data(), static_cast<uint32_t>(frame.size()), room, &f)) return 0;
  require(f.segments >= 1);
  std::vector<std::vector<uint8_t>> segs;
  for (uint32_t i = 0; i < f.segments && i < 200; ++i) {
    std::vector<uint8_t> out(room);
    const uint32_t n = offload_frame_segment(f, i, out.data());
    require(n <= room);
    out.resize(n);
    segs.push_back(std::move(out));
  }
  // Segments that qualify for joining, joined as the writer would.
  std::vector<tcp_segment> parsed(segs.size());
  for (size_t i = 0; i < segs.size(); ++i)
    if (!tcp_segment_parse(segs[i].data(), static_cast<uint32_t>(segs[i].size()), &parsed[i])) return 0;
  size_t run = 1;
  uint32_t total = parsed[0].payload;
  while (run < segs.size() &&
         tcp_segment_follows(segs[0].data(), parsed[0], parsed[run - 1], segs[run].data(), parsed[run])) {
    total += parsed[run].payload;
    run++;
  }
  if (run < 2 || parsed[0].headers - parsed[0].l3 + total > 0xFFFF) return 0;
  std::vector<uint8_t> vhdr(VNET_HDR_LEN);
  std::vector<uint8_t> super(parsed[0].headers);
  tcp_super_frame_headers(segs[0].data(), parsed[0], total, parsed[run - 1].psh, vhdr.data(), super.data());
  for (size_t i = 0; i < run; ++i)
    super.insert(super.end(), segs[i].begin() + parsed[0].headers, segs[i].end());
  offload_frame again;
  require(offload_frame_parse(vhdr.data(), super.data(), static_cast<uint32_t>(super.size()), room, &again));
  require(again.segments == run);
  return 0;
}
