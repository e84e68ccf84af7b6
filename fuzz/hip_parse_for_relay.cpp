// What a relay reads of a forwarded packet, and the check of a probe's R1:
// byte 0 picks the packet type, whether the PROBE control bit is set and
// whether the sender's key is known; the rest are the parameters behind a
// header that passes. The SPI is written only after a signature verified.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "HipBexFuzzSupport.h"
#include "PktFuzzSupport.h"

namespace {
_hi_node* sender() {
  static _hi_node* node = [] {
    BexFuzz& f = bex_fuzz();
    _hi_node* n = create_new_hi_node();
    if (!n || EVP_PKEY_up_ref(f.peer_key) != 1) std::abort();
    n->key = f.peer_key;
    n->hit = f.peer_hit;
    n->algorithm = HI_ALG_RSA;
    return n;
  }();
  return node;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  BexFuzz& f = bex_fuzz();
  const uint8_t types[] = {HIP_I1, HIP_R1, HIP_I2, HIP_R2, HIP_UPDATE, HIP_NOTIFY, HIP_CLOSE, HIP_CLOSE_ACK};
  const uint8_t type = types[data[0] & 7];
  const FuzzHipPacket packet(data + 1, size - 1, type, f.peer_hit, f.local->hit);
  auto* hdr = const_cast<hiphdr*>(packet.hdr());
  if (data[0] & 8) hdr->control = htons(HIP_CONTROL_PROBE);
  constexpr uint32_t kUntouched = 0xa5a5a5a5;
  uint32_t spi = kUntouched;
  const int rc = hip_parse_for_relay(hdr, (data[0] & 16) ? sender() : nullptr, &spi);
  fuzzRequire(rc == 0 || rc == -1 || rc == 1);
  if (rc != 0 || type == HIP_R1) fuzzRequire(spi == kUntouched);
  in6_addr hit{};
  const int probe = hip_parse_R1_probe(hdr, &hit);
  fuzzRequire(probe == 0 || probe == -1);
  return 0;
}
