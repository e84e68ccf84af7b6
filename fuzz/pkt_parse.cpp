// pkt_parse on any frame: never reads outside the packet, and whatever it
// reports lies inside the packet.
#include <cstddef>
#include <cstdint>

#include "PktFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzPkt pkt(data, size);
  uint16_t ethertype = 0;
  int l3 = -1, l4 = -1;
  bool fragment = false;
  uint8_t proto = 0;
  if (pkt_parse(pkt.get(), &ethertype, &l3, &fragment, &proto, &l4)) {
    fuzzRequire(l3 >= 14 && l3 <= pkt.get()->len);
    fuzzRequire(l4 == -1 || (l4 >= l3 && l4 <= pkt.get()->len));
  }
  pkt_parse(pkt.get(), nullptr, nullptr, nullptr, nullptr, nullptr);
  return 0;
}
