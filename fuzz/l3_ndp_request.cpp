// The L3 domain's neighbour solicitation answering, directly and through
// the dispatch, on any frame: nothing read or written outside it (the
// 86-byte advertisement only where there is room), a frame left unanswered
// left as it was, an answer an advertisement whose checksum holds.
#include <cstddef>
#include <cstdint>

#include "L3FuzzSupport.h"

namespace {

bool checksum_holds(const uint8_t* ip6) {
  uint32_t sum = 32 + 58;
  for (int i = 8; i < 40; i += 2) sum += static_cast<uint32_t>(ip6[i] << 8 | ip6[i + 1]);
  for (int i = 40; i < 72; i += 2) sum += static_cast<uint32_t>(ip6[i] << 8 | ip6[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return sum == 0xffff;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (int dispatch = 0; dispatch < 2; ++dispatch) {
    L3FuzzPkt pkt(data, size);
    const int len = pkt.get()->len;
    const int r = dispatch ? l3_domain_handle_neigh_request(l3FuzzDomain(), pkt.get())
                           : l3_domain_handle_ndp_request(l3FuzzDomain(), pkt.get());
    if (r == 0) {
      l3FuzzRequire(pkt.unchanged(len));
      continue;
    }
    const uint8_t* f = pkt.get()->data + pkt.get()->offset;
    // The dispatch may hand an ARP request to the ARP side.
    if (f[12] == 0x08) continue;
    l3FuzzRequire(pkt.get()->len == 86 && f[54] == 136 && checksum_holds(f + 14));
  }
  return 0;
}
