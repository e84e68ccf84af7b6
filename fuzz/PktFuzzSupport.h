// A packet buffer holding the fuzzer's bytes, with every byte outside the
// packet poisoned: a read past `len` or before `offset` is an ASan report,
// not a silent read of stale buffer bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

#include "hip/hip_funcs.h"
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

// The fuzzer's bytes as the parameters of a HIP packet whose header is made
// to pass: whole 8-byte units only, at most what a header length can state.
class FuzzHipPacket {
 public:
  FuzzHipPacket(const uint8_t* params, size_t size, uint8_t type, const in6_addr& sender,
                const in6_addr& receiver) {
    params_ = size / 8 * 8;
    if (params_ > 255 * 8 + 8 - HIP_HDR_SIZE) params_ = 255 * 8 + 8 - HIP_HDR_SIZE;
    const size_t total = HIP_HDR_SIZE + params_;
    aligned_.resize(total / 8);
    auto* bytes = reinterpret_cast<uint8_t*>(aligned_.data());
    std::memcpy(bytes + HIP_HDR_SIZE, params, params_);
    auto* h = reinterpret_cast<hiphdr*>(bytes);
    h->nxt_hdr = HIP_NXT_HDR_NONE;
    h->hdr_len = static_cast<uint8_t>(total / 8 - 1);
    h->packet_type = type;
    h->ver_res = HIP_VER_RES;
    h->hit_sndr = sender;
    h->hit_rcvr = receiver;
    sockaddr_storage src{};
    src.ss_family = AF_INET6;
    fuzzRequire(hip_parse_hdr(bytes, static_cast<int>(total), reinterpret_cast<sockaddr*>(&src),
                              reinterpret_cast<sockaddr*>(&src), &hdr_) == 0);
  }

  const hiphdr* hdr() const { return hdr_; }
  const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(aligned_.data()); }
  // The parameter bytes taken.
  size_t params() const { return params_; }

 private:
  std::vector<uint64_t> aligned_;
  size_t params_ = 0;
  const hiphdr* hdr_ = nullptr;
};
