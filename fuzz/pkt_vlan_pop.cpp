// Popping every VLAN tag off any frame, and pushing one back: the packet
// stays inside its buffer and a pop undoes a push.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "PktFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzPkt pkt(data, size);
  pkt_buf* p = pkt.get();
  for (int i = 0; i < 64; ++i) {
    const int len = p->len;
    pkt.poison(false);
    const uint16_t vid = pkt_pop_vlan(p);
    pkt.poison(true);
    fuzzRequire(vid <= 0x0fff);
    if (p->len == len) break;
    fuzzRequire(p->len == len - 4 && p->offset + p->len <= PKTBUF_DATA_SIZE);
  }
  const std::vector<uint8_t> before(p->data + p->offset, p->data + p->offset + p->len);
  pkt.poison(false);
  if (pkt_push_vlan(p, 0x0abc) == 0) {
    fuzzRequire(p->offset >= 0 && p->offset + p->len <= PKTBUF_DATA_SIZE);
    fuzzRequire(pkt_pop_vlan(p) == 0x0abc);
    fuzzRequire(std::vector<uint8_t>(p->data + p->offset, p->data + p->offset + p->len) == before);
  }
  pkt.poison(true);
  return 0;
}
