// The L3 domain fuzzers' packet: the input copied so that it ends exactly
// where the packet buffer (one allocation) ends, with the bytes in front of
// it poisoned, so any read or write outside the frame is an ASan report.
// The first input byte's low bit leaves 8 bytes of room behind the frame
// instead, for answers longer than their request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "pktbuf.h"
#include "usermode/hip_l3_domain.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#define L3_FUZZ_POISON 1
#endif
#endif

class L3FuzzPkt {
 public:
  L3FuzzPkt(const uint8_t* data, size_t size) : pkt_(pkt_alloc()) {
    const size_t room = size && (data[0] & 1) ? 8 : 0;
    size_t len = size ? size - 1 : 0;
    if (len > PKTBUF_DATA_SIZE - room) len = PKTBUF_DATA_SIZE - room;
    pkt_->offset = static_cast<int>(PKTBUF_DATA_SIZE - room - len);
    pkt_->len = static_cast<int>(len);
    if (len) std::memcpy(pkt_->data + pkt_->offset, data + 1, len);
    std::memcpy(copy_, pkt_->data + pkt_->offset, len < sizeof copy_ ? len : sizeof copy_);
#ifdef L3_FUZZ_POISON
    ASAN_POISON_MEMORY_REGION(pkt_->data, static_cast<size_t>(pkt_->offset));
#endif
  }
  ~L3FuzzPkt() {
#ifdef L3_FUZZ_POISON
    ASAN_UNPOISON_MEMORY_REGION(pkt_->data, PKTBUF_DATA_SIZE);
#endif
    std::free(pkt_);
  }
  L3FuzzPkt(const L3FuzzPkt&) = delete;
  L3FuzzPkt& operator=(const L3FuzzPkt&) = delete;

  pkt_buf* get() {
    return pkt_;
  }
  // A frame left unanswered is left as it was (its first 128 bytes checked).
  bool unchanged(int len_before) const {
    const size_t n =
        static_cast<size_t>(len_before) < sizeof copy_ ? static_cast<size_t>(len_before) : sizeof copy_;
    return pkt_->len == len_before && std::memcmp(copy_, pkt_->data + pkt_->offset, n) == 0;
  }

 private:
  pkt_buf* pkt_;
  uint8_t copy_[128] = {};
};

// The LSI domain of a TAP device, made once.
inline const l3_domain* l3FuzzDomain() {
  static l3_domain* d = [] {
    l3_domain* x = init_l3_domain("4a:06:6a:02:03:04");
    l3_domain_add_local_ip(x, "1.2.3.4/8");
    l3_domain_add_local_ip(x, "2001:1a:b0c1:d2e3:f405:1627:3849:5a6b/28");
    return x;
  }();
  return d;
}

inline void l3FuzzRequire(bool ok) {
  if (!ok) std::abort();
}
