// The ICMP answers on any frame from a host or a peer. The frame ends where
// the packet buffer (one allocation) ends and everything in front of it is
// poisoned but the 48 bytes an IPv6 answer may move into, so nothing is
// read or written outside. The first byte picks the operation, the second
// and third the error's type and code; the rest is the frame.
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "pktbuf.h"
#include "usermode/hip_icmp.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#define ICMP_FUZZ_POISON 1
#endif
#endif

namespace {

const uint8_t kMac[6] = {0x4a, 0x06, 0x6a, 0x02, 0x03, 0x04};
const in6_addr kHit = {
    {{0x20, 0x01, 0x00, 0x1a, 0xb0, 0xc1, 0xd2, 0xe3, 0xf4, 0x05, 0x16, 0x27, 0x38, 0x49, 0x5a, 0x6b}}};

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint8_t op = data[0] % 3;
  const icmp_template t{data[1], data[2], 0, {0, 0, 0x05, 0x00}};
  data += 3;
  size -= 3;
  pkt_buf* pkt = pkt_alloc();
  if (size > PKTBUF_DATA_SIZE - 64) size = PKTBUF_DATA_SIZE - 64;
  pkt->offset = static_cast<int>(PKTBUF_DATA_SIZE - size);
  pkt->len = static_cast<int>(size);
  if (size) std::memcpy(pkt->data + pkt->offset, data, size);
#ifdef ICMP_FUZZ_POISON
  ASAN_POISON_MEMORY_REGION(pkt->data, static_cast<size_t>(pkt->offset - 48));
#endif
  const int len = pkt->len;
  if (op == 0) {
    is_icmp6_keepalive(pkt, kMac, &kHit);
    get_icmp6_type(pkt);
    get_icmp6_echo_req_seqno(pkt);
    if (construct_icmp6_echo_reply(pkt)) require(pkt->len == len);
    finish_icmp6_echo_request(pkt, 7);
  } else if (op == 1) {
    if (construct_icmp_response(pkt, &t, nullptr)) require(pkt->len == 70 || pkt->len == 74);
  } else if (construct_icmp6_response(pkt, &t, nullptr)) {
    require(pkt->len >= 14 + 40 + 48 && pkt->offset + pkt->len <= PKTBUF_DATA_SIZE);
  }
#ifdef ICMP_FUZZ_POISON
  ASAN_UNPOISON_MEMORY_REGION(pkt->data, PKTBUF_DATA_SIZE);
#endif
  std::free(pkt);
  return 0;
}
