// The L3 domain's ARP answering, directly and through the dispatch, on any
// frame: nothing read or written outside it, a frame left unanswered left
// as it was, an answer a reply of the same length.
#include <cstddef>
#include <cstdint>

#include "L3FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (int dispatch = 0; dispatch < 2; ++dispatch) {
    L3FuzzPkt pkt(data, size);
    const int len = pkt.get()->len;
    const int r = dispatch ? l3_domain_handle_neigh_request(l3FuzzDomain(), pkt.get())
                           : l3_domain_handle_arp_request(l3FuzzDomain(), pkt.get());
    if (r == 0) {
      l3FuzzRequire(pkt.unchanged(len));
      continue;
    }
    const uint8_t* f = pkt.get()->data + pkt.get()->offset;
    // The dispatch may hand a solicitation to the NDP side.
    if (f[12] == 0x86) continue;
    l3FuzzRequire(pkt.get()->len == len && len >= 42 && f[20] == 0 && f[21] == 2);
  }
  return 0;
}
