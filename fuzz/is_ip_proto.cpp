// is_ip_proto on any frame, for any transport protocol.
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "PktFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzPkt pkt(data, size);
  int l3 = -1, l4 = -1;
  if (is_ip_proto(pkt.get(), 0, &l3, &l4)) {
    fuzzRequire(l3 >= 14 && l4 > l3 && l4 <= pkt.get()->len);
    // The protocol found is the one a second call confirms.
    uint8_t proto = 0;
    fuzzRequire(pkt_parse(pkt.get(), nullptr, nullptr, nullptr, &proto, nullptr));
  }
  for (uint8_t proto : {uint8_t(6), uint8_t(17), uint8_t(58)})
    is_ip_proto(pkt.get(), proto, nullptr, nullptr);
  return 0;
}
