// The one-line description of any frame: inside the packet, always ended
// with a zero within the given size.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "PktFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzPkt pkt(data, size);
  char text[200];
  pkt_decode_buf(pkt.get(), text, sizeof text);
  fuzzRequire(std::memchr(text, '\0', sizeof text) != nullptr);
  char small[24];
  pkt_decode_buf(pkt.get(), small, sizeof small);
  fuzzRequire(std::memchr(small, '\0', sizeof small) != nullptr);
  return 0;
}
