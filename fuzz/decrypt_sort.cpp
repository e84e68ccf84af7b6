// The decryption engine's sorting of UDP payloads from the network: HIP,
// ICMP errors (the parameter-problem check), ESP for unknown SPIs (the
// answer built in place) and runts. The first byte picks the headroom, the
// second the sender's family and the error-queue flag; the rest is the
// payload. Bytes past the payload are poisoned, but for the room an answer
// moves it into.
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "dp/decrypt_engine.h"
#include "pktbuf.h"
#include "usermode/hip_esp.h"
#include "usermode/hip_sadb.h"
#include "util/hip_conf.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#define DECRYPT_FUZZ_POISON 1
#endif
#endif

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

int allocate(const dp_context*, pktbuf_ring* ring, uint32_t n) {
  int added = 0;
  while (PKTBUF_RING_LEN(ring) < (n ? n : PKTBUF_RING_SIZE)) {
    pktbuf_ring_put(ring, pkt_alloc());
    ++added;
  }
  return added;
}

// Every ring handed on is checked and emptied.
int take(const dp_context*, pktbuf_ring* ring) {
  int n = 0;
  for (; PKTBUF_RING_LEN(ring) > 0; ++n) {
    pkt_buf* p = pktbuf_ring_get(ring);
#ifdef DECRYPT_FUZZ_POISON
    ASAN_UNPOISON_MEMORY_REGION(p->data, PKTBUF_DATA_SIZE);
#endif
    require(p->offset >= 0 && p->len >= 0 && p->offset + p->len <= PKTBUF_DATA_SIZE);
    std::free(p);
  }
  return n;
}

decrypt_engine* engine() {
  static decrypt_engine* e = [] {
    hip_conf_set_defaults();
    hip_sadb_init();
    return init_decrypt_engine(allocate, take, take, take, take, 1, 1);
  }();
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int offset = data[0] % 128;
  const uint8_t mode = data[1];
  data += 2;
  size -= 2;
  if (size > static_cast<size_t>(PKTBUF_DATA_SIZE - offset)) size = PKTBUF_DATA_SIZE - offset;
  pkt_buf* pkt = pkt_alloc();
  pkt->offset = offset;
  pkt->len = static_cast<int>(size);
  if (size) std::memcpy(pkt->data + offset, data, size);
  switch (mode % 3) {
    case 0:
      pkt->src_addr.sin6_family = AF_INET;
      break;
    case 1:
      pkt->src_addr.sin6_family = AF_INET6;
      break;
    default:
      break;
  }
  pkt->dst_addr.sin6_family = pkt->src_addr.sin6_family;
  pkt->src_addr.sin6_port = htons(10500);
  pkt->in.port_group_id = -1;
  if (mode & 0x80) pkt->flags = PKT_FLAG_UDP_ERR;
#ifdef DECRYPT_FUZZ_POISON
  // The headroom is the engine's to build answers in; past the datagram
  // nothing is open, so a read beyond it is caught. The one exception: an
  // ESP datagram of an unknown SPI is answered in place, and with less
  // headroom than the IP and UDP headers put in front of it (28 bytes from
  // IPv4, 48 from IPv6) it first moves to 14 bytes past them. Only that
  // datagram gets the room it moves into.
  const int fake = pkt->src_addr.sin6_family == AF_INET ? 28 : pkt->src_addr.sin6_family == AF_INET6 ? 48 : 0;
  const bool moves = offset < fake && !(pkt->flags & PKT_FLAG_UDP_ERR) && size >= 8 &&
                     esp_udp_payload_kind(pkt->data + offset, static_cast<int>(size)) == ESP_UDP_ESP;
  const size_t open = static_cast<size_t>(moves ? fake + 14 : offset) + size;
  if (open < PKTBUF_DATA_SIZE) ASAN_POISON_MEMORY_REGION(pkt->data + open, PKTBUF_DATA_SIZE - open);
#endif
  uint32_t spi = 0;
  check_udp_icmp_parameter_problem(pkt, &spi);
  pktbuf_ring in{};
  pktbuf_ring_put(&in, pkt);
  const dp_context ctx{nullptr, nullptr};
  decrypt_engine_rx_pkts(engine(), &ctx, &in);
  require(PKTBUF_RING_LEN(&in) == 0);
  decrypt_engine* e = engine();
  take(&ctx, &e->free_pkts);
  return 0;
}
