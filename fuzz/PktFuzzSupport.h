// A packet buffer holding the fuzzer's bytes, with every byte outside the
// packet poisoned: a read past `len` or before `offset` is an ASan report,
// not a silent read of stale buffer bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "pktbuf.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#define PKT_FUZZ_POISON 1
#endif
#endif

class FuzzPkt {
 public:
  // The first input byte picks the offset (0 to 127), the rest is the packet.
  FuzzPkt(const uint8_t* data, size_t size) : pkt_(pkt_alloc()) {
    const int offset = size ? data[0] % 128 : PKTBUF_DEFAULT_HEADROOM;
    size_t len = size ? size - 1 : 0;
    if (len > static_cast<size_t>(PKTBUF_DATA_SIZE - offset)) len = PKTBUF_DATA_SIZE - offset;
    pkt_->offset = offset;
    pkt_->len = static_cast<int>(len);
    if (len) std::memcpy(pkt_->data + offset, data + 1, len);
    poison(true);
  }
  ~FuzzPkt() {
    poison(false);
    std::free(pkt_);
  }
  FuzzPkt(const FuzzPkt&) = delete;
  FuzzPkt& operator=(const FuzzPkt&) = delete;

  pkt_buf* get() { return pkt_; }
  // Around operations that move the packet inside its buffer.
  void poison(bool on) {
#ifdef PKT_FUZZ_POISON
    uint8_t* d = pkt_->data;
    const size_t front = static_cast<size_t>(pkt_->offset);
    const size_t end = front + static_cast<size_t>(pkt_->len);
    if (on) {
      ASAN_POISON_MEMORY_REGION(d, front);
      ASAN_POISON_MEMORY_REGION(d + end, PKTBUF_DATA_SIZE - end);
    } else {
      ASAN_UNPOISON_MEMORY_REGION(d, PKTBUF_DATA_SIZE);
    }
#else
    (void)on;
#endif
  }

 private:
  pkt_buf* pkt_;
};

inline void fuzzRequire(bool ok) {
  if (!ok) std::abort();
}
