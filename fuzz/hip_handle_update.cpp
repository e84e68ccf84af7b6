// The UPDATE handler on a fixed ESTABLISHED association, locators included:
// byte 0 picks the HIP transform and whether an HMAC goes in; the rest are
// the parameters, which the harness signs with the peer's key so that the
// handler acts on them. Whatever it does, the association stays whole.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "HipBexFuzzSupport.h"
#include "PktFuzzSupport.h"
#include "hip/hip_keymat.h"
#include "util/hip_util_log.h"

namespace {

struct UpdateFuzz {
  _hi_node* signer = create_new_hi_node();

  UpdateFuzz() {
    BexFuzz& f = bex_fuzz();
    if (EVP_PKEY_up_ref(f.peer_key) != 1) std::abort();
    signer->key = f.peer_key;
    signer->algorithm = HI_ALG_RSA;
    signer->hit = f.peer_hit;
  }
};

UpdateFuzz& update_fuzz() {
  static UpdateFuzz* u = new UpdateFuzz;
  return *u;
}

sockaddr_in6 v4(const char* text, uint16_t port) {
  sockaddr_in6 out{};
  auto* s = reinterpret_cast<sockaddr_in*>(&out);
  s->sin_family = AF_INET;
  s->sin_port = htons(port);
  inet_pton(AF_INET, text, &s->sin_addr);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  BexFuzz& f = bex_fuzz();
  UpdateFuzz& u = update_fuzz();
  _hip_assoc* a = f.association(ESTABLISHED, true);
  const uint16_t suites[] = {1, 7, 9};
  a->hip_transform = suites[data[0] % 3];
  a->esp_transform = 7;
  a->dh_group_id = 3;
  for (int i = 0; i < HIP_KEYMAT_SIZE; ++i) a->keymat[i] = static_cast<uint8_t>(i * 7 + 3);
  fuzzRequire(draw_keys(a, true, 0) > 0);
  fuzzRequire(draw_keys(a, false, a->keymat_index) > 0);
  a->spi_in = htonl(0x1000);
  a->spi_out = htonl(0x2000);
  a->path_mtu = 1500;
  const sockaddr_in6 local = v4("10.7.0.1", 10500), peer = v4("10.7.0.2", 10500);
  a->hi->addrs.addr = local;
  a->peer_hi->addrs.addr = peer;
  make_address_active(&a->peer_hi->addrs);

  // Header, the fuzzed parameters, [HMAC,] HIP_SIGNATURE.
  const FuzzHipPacket params(data + 1, size - 1, HIP_UPDATE, f.peer_hit, f.local->hit);
  std::vector<uint64_t> aligned(1200 / 8);
  auto* buf = reinterpret_cast<uint8_t*>(aligned.data());
  int len = HIP_HDR_SIZE + static_cast<int>(params.params());
  if (len > 1200 - 600) len = (1200 - 600) / 8 * 8;
  std::memcpy(buf, params.bytes(), static_cast<size_t>(len));
  auto* h = reinterpret_cast<hiphdr*>(buf);
  auto fit = [&] { h->hdr_len = static_cast<uint8_t>(len / 8 - 1); };
  fit();
  if (data[0] & 4) {
    // The peer's outbound integrity key is this side's inbound one.
    uint8_t mac[EVP_MAX_MD_SIZE];
    unsigned n = sizeof mac;
    if (build_hmac(a->hip_transform, nullptr, buf, buf + len, get_key(a, HIP_KEY_INTEGRITY, true),
                   auth_key_len(a->hip_transform), mac, &n)) {
      buf[len] = static_cast<uint8_t>(PARAM_HMAC >> 8);
      buf[len + 1] = static_cast<uint8_t>(PARAM_HMAC & 0xff);
      buf[len + 2] = 0;
      buf[len + 3] = static_cast<uint8_t>(n);
      std::memcpy(buf + len + 4, mac, n);
      const int total = tlv_length_to_parameter_length(static_cast<int>(n));
      std::memset(buf + len + 4 + n, 0, static_cast<size_t>(total - 4 - static_cast<int>(n)));
      len += total;
      fit();
    }
  }
  const int sig = build_tlv_signature(buf + len, u.signer, a->hip_transform, buf);
  if (sig > 0) {
    len += sig;
    fit();
  }
  // The packet as received: exactly its bytes on the heap, so a read past
  // them is caught.
  const std::unique_ptr<uint8_t[]> packet(new uint8_t[len]);
  std::memcpy(packet.get(), buf, static_cast<size_t>(len));
  const hiphdr* hdr = nullptr;
  fuzzRequire(hip_parse_hdr(packet.get(), len, reinterpret_cast<const sockaddr*>(&peer),
                            reinterpret_cast<const sockaddr*>(&local), &hdr) == 0);
  char reason[HIP_REASON_MAX];
  int reason_len = -1;
  const int rc = hip_handle_update(f.pt(), hdr, a, reinterpret_cast<const sockaddr*>(&peer),
                                   reinterpret_cast<const sockaddr*>(&local), reason, &reason_len);
  fuzzRequire(rc == 0 || rc == -1);
  fuzzRequire(reason_len >= 0 && reason_len < HIP_REASON_MAX);
  fuzzRequire(rc == 0 || reason_len > 0);
  fuzzRequire(a->state == ESTABLISHED && address_list_size(&a->peer_hi->addrs) >= 1);
  free_hip_assoc(f.pt(), a);
  // Rekeys install SAs: each input starts from an empty database.
  hip_sadb_deinit();
  hip_sadb_init();
  return 0;
}
