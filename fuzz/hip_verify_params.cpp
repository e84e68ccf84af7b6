// The verification of received parameters on any parameters behind an
// accepted header: signatures, HMACs, ENCRYPTED (and the HOST_ID inside
// it), HOST_ID, DIFFIE_HELLMAN and the transform lists. None may read
// outside its parameter or the decrypted data, and their verdicts keep
// their promises (a chosen transform is an acceptable one).
// Input: byte 0 picks the packet type and the association's HIP transform,
// the rest are the parameters; the header in front of them is made to pass.
#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FuzzSupport.h"
#include "PktFuzzSupport.h"
#include "hip/hip_assoc.h"
#include "hip/hip_cache.h"
#include "hip/hip_funcs.h"
#include "hip/hip_keymat.h"
#include "util/hip_conf.h"

namespace {

EVP_PKEY* rsa_key() {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 1024) != 1 ||
      EVP_PKEY_keygen(ctx, &key) != 1)
    std::abort();
  EVP_PKEY_CTX_free(ctx);
  return key;
}

// One association with its HIP keys drawn from a fixed KEYMAT and a peer
// whose identity (key and name) is known.
struct Fixture {
  _hip_assoc a;
  EVP_PKEY* peer_key = rsa_key();

  Fixture() {
    hip_conf_set_defaults();
    const uint16_t hip[] = {7, 9, 1, 5, 0};
    const uint16_t esp[] = {7, 9, 11, 0};
    std::memcpy(HCNF.hip_transforms, hip, sizeof hip);
    std::memcpy(HCNF.esp_transforms, esp, sizeof esp);
    a.hi = create_new_hi_node();
    a.peer_hi = create_new_hi_node();
    a.hi->hit.s6_addr[0] = 0x20;
    a.hi->hit.s6_addr[1] = 0x01;
    a.hi->hit.s6_addr[3] = 0x10;
    a.peer_hi->hit = a.hi->hit;
    a.peer_hi->hit.s6_addr[15] = 1;
    a.peer_hi->key = peer_key;
    a.peer_hi->algorithm = HI_ALG_RSA;
    std::memcpy(a.peer_hi->name, "peer.example", 12);
    a.peer_hi->name_len = 12;
    for (int i = 0; i < HIP_KEYMAT_SIZE; ++i) a.keymat[i] = static_cast<uint8_t>(i * 7 + 3);
    a.available_transforms = conf_transforms_to_mask();
  }
};

Fixture& fixture() {
  static Fixture* f = new Fixture;
  return *f;
}

const uint16_t kSuites[] = {1, 5, 7, 8, 9, 10, 11, 12};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quietLogging();
  if (size < 1) return 0;
  Fixture& f = fixture();
  _hip_assoc& a = f.a;
  const uint8_t types[] = {HIP_R1, HIP_I2, HIP_R2, HIP_UPDATE, HIP_NOTIFY, HIP_CLOSE};
  const uint8_t type = types[data[0] % sizeof types];
  a.hip_transform = kSuites[(data[0] / sizeof types) % (sizeof kSuites / sizeof kSuites[0])];
  a.esp_transform = 7;
  if (draw_keys(&a, true, 0) < 0) std::abort();

  const FuzzHipPacket packet(data + 1, size - 1, type, a.peer_hi->hit, a.hi->hit);
  const hiphdr* hdr = packet.hdr();

  const tlv_head* tlv = nullptr;
  while (hip_next_tlv(hdr, &tlv, "fuzz")) {
    const int len = tlv_len(tlv);
    switch (tlv_type(tlv)) {
      case PARAM_HIP_SIGNATURE:
      case PARAM_HIP_SIGNATURE_2:
        validate_signature(a.hip_transform, hdr, reinterpret_cast<const tlv_hip_sig*>(tlv), f.peer_key);
        break;
      case PARAM_HMAC:
      case PARAM_HMAC_2:
        validate_hmac(hdr, reinterpret_cast<const tlv_hmac*>(tlv), &a);
        break;
      case PARAM_ENCRYPTED: {
        int n = 0;
        uint8_t* plain = decrypt_encrypted_tlv(&a, reinterpret_cast<const tlv_encrypted*>(tlv), &n);
        if ((plain == nullptr) != (n == 0) || n > len) std::abort();
        // Only a HOST_ID that lies whole in the plaintext is decoded, as
        // the I2 handler does.
        if (plain && n >= static_cast<int>(sizeof(tlv_host_id))) {
          const auto* inner = reinterpret_cast<const tlv_host_id*>(plain);
          if (tlv_type(&inner->head) == PARAM_HOST_ID && 4 + tlv_len(&inner->head) <= n) {
            _hi_node* node = nullptr;
            handle_hi(&node, inner);
            free_hi_node(node);
          }
        }
        free(plain);
        break;
      }
      case PARAM_HOST_ID: {
        _hi_node* node = nullptr;
        handle_hi(&node, reinterpret_cast<const tlv_host_id*>(tlv));
        free_hi_node(node);
        break;
      }
      case PARAM_DIFFIE_HELLMAN: {
        EVP_PKEY* key = nullptr;
        uint8_t group = 0;
        const int rc = handle_dh(reinterpret_cast<const tlv_diffie_hellman*>(tlv), &group, &key);
        if ((rc == 0) != (key != nullptr) || (rc == 0 && (group < 3 || group > 6))) std::abort();
        EVP_PKEY_free(key);
        break;
      }
      case PARAM_HIP_TRANSFORM:
      case PARAM_ESP_TRANSFORM: {
        const bool esp = tlv_type(tlv) == PARAM_ESP_TRANSFORM;
        const uint8_t* list = tlv_value(tlv) + (esp ? 2 : 0);
        const int list_len = esp ? len - 2 : len;
        const uint16_t before = a.hip_transform;
        if (handle_transforms(&a, reinterpret_cast<const uint16_t*>(list), list_len < 0 ? 0 : list_len,
                              esp) == 0) {
          const uint16_t chosen = esp ? a.esp_transform : a.hip_transform;
          const unsigned bit = esp ? ESP_TRANSFORM_BIT + chosen : chosen;
          if (chosen == 0 || chosen >= ESP_TRANSFORM_BIT || !(a.available_transforms & (1u << bit)))
            std::abort();
        }
        a.hip_transform = before;
        a.esp_transform = 7;
        break;
      }
      default:
        break;
    }
  }
  return 0;
}
