// A relay taking packets from its clients: byte 0 picks the packet type,
// the PROBE control bit, whether the pair may be relayed and whether the
// packet is addressed to the relay itself; byte 1 the source address (its
// family and last octet) and byte 2 the arrival interface; the rest are the
// parameters behind a header that passes. Whatever comes in, a client keeps
// at most one learned address of each kind.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "HipBexFuzzSupport.h"
#include "PktFuzzSupport.h"
#include "pktbuf.h"
#include "protocol/hip_main_engine.h"
#include "usermode/hip_relay.h"

namespace {

struct RelayFuzz {
  in6_addr other_hit{};
  EVP_PKEY* other_key = bex_fuzz_rsa_key();
  bool allowed = true;

  RelayFuzz() {
    BexFuzz& f = bex_fuzz();
    if (hi_to_hit(other_key, &other_hit) != 1) std::abort();
    hip_plugin_calls& o = hip_plugin_for_tests();
    o.hipcfg_isRelay = [] { return 1; };
    o.hipcfg_relay_allowed = [](const in6_addr*, const in6_addr*) { return relay_fuzz().allowed ? 1 : 0; };
    o.hipcfg_relay_client_allowed = [](const in6_addr*) { return 1; };
    o.get_peer_node = [](_hi_node* node, const in6_addr* hit) {
      if (std::memcmp(hit, &bex_fuzz().peer_hit, 16) != 0 &&
          std::memcmp(hit, &relay_fuzz().other_hit, 16) != 0)
        return -1;
      node->hit = *hit;
      return 0;
    };
    o.hipcfg_peerHitToPubKey = [](const in6_addr* hit) -> EVP_PKEY* {
      EVP_PKEY* k =
          std::memcmp(hit, &bex_fuzz().peer_hit, 16) == 0 ? bex_fuzz().peer_key : relay_fuzz().other_key;
      return EVP_PKEY_up_ref(k) == 1 ? k : nullptr;
    };
    (void)f;
  }
  static RelayFuzz& relay_fuzz() {
    static RelayFuzz* r = new RelayFuzz;
    return *r;
  }
};

sockaddr_in6 source_of(uint8_t b) {
  sockaddr_in6 out{};
  if (b & 0x80) {
    out.sin6_family = AF_INET6;
    out.sin6_port = htons(10500);
    if (b & 0x40)
      out.sin6_addr = in6addr_loopback;
    else
      inet_pton(AF_INET6, "fd00::1", &out.sin6_addr);
    out.sin6_addr.s6_addr[15] = static_cast<uint8_t>(b & 0x3f);
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(10500 + (b & 3)));
    v4->sin_addr.s_addr = htonl(0x0a000000u | (b & 0x7f));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  BexFuzz& f = bex_fuzz();
  RelayFuzz& r = RelayFuzz::relay_fuzz();
  const uint8_t types[] = {HIP_I1, HIP_R1, HIP_I2, HIP_R2, HIP_UPDATE, HIP_NOTIFY, HIP_CLOSE, HIP_CLOSE_ACK};
  const uint8_t type = types[data[0] & 7];
  r.allowed = (data[0] & 16) != 0;
  const in6_addr& receiver = (data[0] & 32) ? f.local->hit : r.other_hit;
  const FuzzHipPacket packet(data + 3, size - 3, type, f.peer_hit, receiver);
  const int length = HIP_HDR_SIZE + static_cast<int>(packet.params());
  pkt_buf* p = pkt_alloc();
  fuzzRequire(p != nullptr);
  // The HIP header 8-aligned where it lands, so the dispatcher leaves the
  // packet in place; every byte of the buffer around it is poisoned.
  const auto header_at = reinterpret_cast<uintptr_t>(p->data + 64 + HIP_UDP_ZERO_BYTES);
  p->offset = 64 + static_cast<int>((8 - header_at % 8) % 8);
  p->len = HIP_UDP_ZERO_BYTES + length;
  std::memset(p->data + p->offset, 0, HIP_UDP_ZERO_BYTES);
  std::memcpy(p->data + p->offset + HIP_UDP_ZERO_BYTES, packet.bytes(), static_cast<size_t>(length));
#ifdef PKT_FUZZ_POISON
  const size_t end = static_cast<size_t>(p->offset + p->len);
  ASAN_POISON_MEMORY_REGION(p->data, static_cast<size_t>(p->offset));
  ASAN_POISON_MEMORY_REGION(p->data + end, PKTBUF_DATA_SIZE - end);
#endif
  auto* hdr = reinterpret_cast<hiphdr*>(p->data + p->offset + HIP_UDP_ZERO_BYTES);
  if (data[0] & 8) hdr->control = htons(HIP_CONTROL_PROBE);
  p->src_addr = source_of(data[1]);
  p->dst_addr = source_of(data[1] & 0xc0);
  p->in.ifindex = data[2];
  p->in.port_group_id = -1;
  // The dispatcher takes it as from a reader, relay first.
  hip_handle_engine_pkt(f.pt(), p);

  const _hi_node* node = find_host_identity(peer_hi_head, &f.peer_hit);
  int kinds[4] = {};
  for (const hip_addr_entry* e = node ? &node->addrs : nullptr; e; e = e->next)
    if (e->addr.sin6_family != 0)
      fuzzRequire(++kinds[relay_address_kind(reinterpret_cast<const sockaddr*>(&e->addr))] == 1);
  return 0;
}
