// The TCP MSS clamp on frames from the local side. The first byte picks the
// headroom, the next two the tunnel MTU; the rest is the frame. Everything
// but the frame and the 4 bytes in front of it (where an inserted option
// moves the headers) is poisoned.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "dp/encrypt_engine.h"
#include "pktbuf.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#define MSS_FUZZ_POISON 1
#endif
#endif

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const int offset = data[0] % 128;
  const auto mtu = static_cast<uint16_t>(data[1] << 8 | data[2]);
  data += 3;
  size -= 3;
  if (size > static_cast<size_t>(PKTBUF_DATA_SIZE - offset)) size = PKTBUF_DATA_SIZE - offset;
  pkt_buf* pkt = pkt_alloc();
  pkt->offset = offset;
  pkt->len = static_cast<int>(size);
  if (size) std::memcpy(pkt->data + offset, data, size);
#ifdef MSS_FUZZ_POISON
  const int open = offset >= 4 ? offset - 4 : 0;
  ASAN_POISON_MEMORY_REGION(pkt->data, static_cast<size_t>(open));
  ASAN_POISON_MEMORY_REGION(pkt->data + offset + size, PKTBUF_DATA_SIZE - offset - size);
#endif
  const int len = pkt->len;
  const tcp_mss_clamp_result r = tcp_mss_clamp(pkt, mtu);
  if (r == TCP_MSS_INSERTED)
    require(pkt->len == len + 4 && pkt->offset == offset - 4);
  else
    require(pkt->len == len && pkt->offset == offset);
#ifdef MSS_FUZZ_POISON
  ASAN_UNPOISON_MEMORY_REGION(pkt->data, PKTBUF_DATA_SIZE);
#endif
  std::free(pkt);
  return 0;
}
