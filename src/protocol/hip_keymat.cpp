// KEYMAT derivation, the drawing of keys from it and the suite tables.
#include "hip/hip_keymat.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

#include "hip/hip_assoc.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"

namespace {
// Turns a Diffie-Hellman secret into KEYMAT, cuts that into per-direction keys, and maps suite IDs
// to key lengths, ciphers and hashes. compute_keymat fills a->keymat; draw_keys then copies
// consecutive pieces into slots 0 to 3 for HIP or 4 to 7 for ESP and moves keymat_index past them.
// get_key reads a filled slot, while peek_esp_key finds the same bytes in KEYMAT before they are
// drawn. Both ends agree on the layout because it depends on the order of the two HITs.
constexpr const char* kKeymatSrc = "protocol/hip_keymat";
constexpr int kSha1Len = 20;
// Only whole blocks are derived. The block number is hashed as a single byte, so this must stay at
// or below 255.
constexpr int kKeymatBlocks = HIP_KEYMAT_DERIVED / kSha1Len;

// Lengths are in bytes. For the GCM suites auth_key is the salt length, and ealg 0 means that ESP
// cannot use the suite.
struct suite_info {
  int enc_key;
  int iv;
  int auth_key;
  int ealg;
  int aalg;
};

// Indexed by suite ID; a zero row is an invalid ID. Suite 1 has no ESP
// form: the data plane only has AES-256, and a 16-byte key must never be
// read as a 32-byte one.
constexpr suite_info kSuites[SUITE_MAX + 1] = {
    {},
    {16, 16, 20, 0, 0},  // 1 AES-128-CBC, SHA-1
    {},
    {},
    {},
    {0, 0, 20, ESP_EALG_NULL, ESP_AALG_HMAC_SHA1},  // 5 null, SHA-1
    {},
    {32, 16, 20, ESP_EALG_AES256_CBC, ESP_AALG_HMAC_SHA1},              // 7
    {32, 16, 20, ESP_EALG_AES256_CBC_DEFLATE, ESP_AALG_HMAC_SHA1},      // 8
    {32, 16, 32, ESP_EALG_AES256_CBC, ESP_AALG_HMAC_SHA256},            // 9
    {32, 16, 32, ESP_EALG_AES256_CBC_DEFLATE, ESP_AALG_HMAC_SHA256},    // 10
    {32, 12, GCM_SALT_LEN, ESP_EALG_AES256_GCM, ESP_AALG_GCM},          // 11
    {32, 12, GCM_SALT_LEN, ESP_EALG_AES256_GCM_DEFLATE, ESP_AALG_GCM},  // 12
};

// The test uses auth_key because enc_key is legitimately 0 for the null cipher. The range check
// must come first, as the ID indexes the table.
bool valid_suite(int suite) {
  return suite > 0 && suite <= SUITE_MAX && kSuites[suite].auth_key != 0;
}

// What a key slot of this suite holds: the encryption key for even slots,
// the HMAC key (or the GCM salt) for odd ones.
int slot_key_len(int suite, int slot) {
  return (slot % 2 == 0) ? enc_key_len(suite) : auth_key_len(suite);
}

// The slot offset for a key kind in one direction: the greater HIT's keys
// come first.
int key_slot(const _hip_assoc* a, int kind, bool inbound) {
  // The sender's HIT decides the pair. If the local HIT is lesser, inbound traffic comes from the
  // greater one and uses offset 0, and outbound uses offset 2; if it is greater, the two swap. One
  // end's inbound slot is therefore the other end's outbound slot.
  const bool local_lesser = std::memcmp(&a->hi->hit, &a->peer_hi->hit, sizeof(in6_addr)) < 0;
  return kind + 2 * ((inbound != local_lesser) ? 1 : 0);
}

// Hashes the two buffers as if they were joined, without building a joined copy. The && chain
// stops at the first failure, and EVP_MD_CTX_free accepts the null of a failed allocation.
bool sha1_parts(const uint8_t* a, size_t a_len, const uint8_t* b, size_t b_len, uint8_t out[kSha1Len]) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned int n = 0;
  const bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, a, a_len) == 1 && EVP_DigestUpdate(ctx, b, b_len) == 1 &&
                  EVP_DigestFinal_ex(ctx, out, &n) == 1 && n == kSha1Len;
  EVP_MD_CTX_free(ctx);
  return ok;
}
}  // namespace

// An invalid suite yields 32, not 0, so the result cannot be used to test an ID. That length
// matches the AES-256-CBC fallback of get_transform_cipher.
int enc_key_len(int suite) {
  return valid_suite(suite) ? kSuites[suite].enc_key : 32;
}

int enc_iv_len(int suite) {
  return valid_suite(suite) ? kSuites[suite].iv : 16;
}

int auth_key_len(int suite) {
  return valid_suite(suite) ? kSuites[suite].auth_key : 0;
}

// 0 covers both an invalid suite and suite 1; esp_suite_usable relies on this to refuse both.
int transform_to_ealg(int suite) {
  return valid_suite(suite) ? kSuites[suite].ealg : 0;
}

int transform_to_aalg(int suite) {
  return valid_suite(suite) ? kSuites[suite].aalg : 0;
}

// Never returns null: an unknown suite falls back to AES-256-CBC. Callers that must refuse such a
// suite have to check it first, as get_hip_cipher_type does. The DEFLATE variants use the same
// cipher as their plain forms.
const EVP_CIPHER* get_transform_cipher(int suite) {
  switch (suite) {
    case SUITE_AES128_CBC_SHA1:
      return EVP_aes_128_cbc();
    case SUITE_NULL_SHA1:
      return EVP_enc_null();
    case SUITE_AES256_CBC_SHA1:
    case SUITE_AES256_CBC_SHA1_DEFLATE:
    case SUITE_AES256_CBC_SHA256:
    case SUITE_AES256_CBC_SHA256_DEFLATE:
      return EVP_aes_256_cbc();
    case SUITE_AES256_GCM:
    case SUITE_AES256_GCM_DEFLATE:
      return EVP_aes_256_gcm();
    default:
      // None configured (0) was said once at start, not at every exchange.
      if (suite != 0)
        QVL_LOGF(QVL_LOGLEVEL_FATAL, kKeymatSrc, "Invalid transform %u", static_cast<unsigned>(suite));
      return EVP_aes_256_cbc();
  }
}

// Null for GCM, which authenticates by itself and needs no separate hash, and also for an unknown
// suite. Callers needing an HMAC go through get_hmac_md, which logs the refusal.
const EVP_MD* get_transform_md(int suite) {
  switch (suite) {
    case SUITE_AES128_CBC_SHA1:
    case SUITE_NULL_SHA1:
    case SUITE_AES256_CBC_SHA1:
    case SUITE_AES256_CBC_SHA1_DEFLATE:
      return EVP_sha1();
    case SUITE_AES256_CBC_SHA256:
    case SUITE_AES256_CBC_SHA256_DEFLATE:
      return EVP_sha256();
    case SUITE_AES256_GCM:
    case SUITE_AES256_GCM_DEFLATE:
      return nullptr;
    default:
      // None configured (0) was said once at start, not at every exchange.
      if (suite != 0)
        QVL_LOGF(QVL_LOGLEVEL_FATAL, kKeymatSrc, "Invalid transform %u", static_cast<unsigned>(suite));
      return nullptr;
  }
}

const EVP_MD* get_hmac_md(int suite) {
  const EVP_MD* md = get_transform_md(suite);
  if (!md)
    QVL_LOGF(QVL_LOGLEVEL_WARN, kKeymatSrc, "HIP transform %d has no hash for an HMAC, refused.", suite);
  return md;
}

// Control packets need an HMAC, and the GCM suites have no hash for one. The null cipher, suite 5,
// still passes because it has SHA-1.
bool hip_suite_usable(int suite) {
  return valid_suite(suite) && (suite != SUITE_AES256_GCM && suite != SUITE_AES256_GCM_DEFLATE);
}

bool esp_suite_usable(int suite) {
  return transform_to_ealg(suite) != 0;
}

// A null association counts as suite 0, which is not usable, so it ends in the warning and null.
const EVP_CIPHER* get_hip_cipher_type(const _hip_assoc* association) {
  const int suite = association ? association->hip_transform : 0;
  if (hip_suite_usable(suite)) return get_transform_cipher(suite);
  QVL_LOGF(QVL_LOGLEVEL_WARN, kKeymatSrc, "Unsupported transform for decryption");
  return nullptr;
}

bool hip_secret_equal(const void* a, const void* b, size_t length) {
  // Without this test a zero length would compare as equal, since CRYPTO_memcmp over no bytes
  // returns 0.
  if (length == 0 || !a || !b) return false;
  return CRYPTO_memcmp(a, b, length) == 0;
}

int compute_keymat(_hip_assoc* a) {
  if (!a || !a->hi || !a->peer_hi) {
    QVL_LOGF(QVL_LOGLEVEL_ERROR, kKeymatSrc, "no hip_a in compute_keymat()");
    return -1;
  }
  if (!a->dh_secret || a->dh_secret_len == 0) {
    QVL_LOGF(QVL_LOGLEVEL_ERROR, kKeymatSrc, "compute_keymat(): no Diffie-Hellman secret");
    return -1;
  }
  // Kij is as long as the prime. A secret derived shorter (its leading zero
  // bytes dropped) is the same number: pad it on the left, never read past it.
  size_t kij_len = a->dh_secret_len;
  if (a->dh) {
    const int size = EVP_PKEY_get_size(a->dh);
    if (size > 0 && static_cast<size_t>(size) > kij_len) kij_len = static_cast<size_t>(size);
  }
  // The largest group's prime is 1,024 bytes; HITs, I, J and the counter
  // byte add at most 49.
  uint8_t input[1024 + 64];
  if (kij_len > 1024) {
    QVL_LOGF(QVL_LOGLEVEL_ERROR, kKeymatSrc, "compute_keymat(): Diffie-Hellman secret of %zu bytes too long",
             kij_len);
    return -1;
  }
  // With a 256-byte prime and a 255-byte secret, one zero byte is written and the secret starts at
  // offset 1. Equal lengths clear nothing.
  std::memset(input, 0, kij_len - a->dh_secret_len);
  std::memcpy(input + (kij_len - a->dh_secret_len), a->dh_secret, a->dh_secret_len);

  const in6_addr& local = a->hi->hit;
  const in6_addr& peer = a->peer_hi->hit;
  // The lesser HIT goes in first on both hosts. Ordering by local and peer instead would give each
  // end different key material.
  const bool local_lesser = std::memcmp(&local, &peer, sizeof(in6_addr)) < 0;
  size_t n = kij_len;
  std::memcpy(input + n, local_lesser ? &local : &peer, 16);
  n += 16;
  std::memcpy(input + n, local_lesser ? &peer : &local, 16);
  n += 16;
  std::memcpy(input + n, a->puzzle.i, 8);
  n += 8;
  std::memcpy(input + n, &a->solution_j, 8);  // as carried in the SOLUTION
  n += 8;
  input[n++] = 1;
  unsigned int md_len = 0;
  if (EVP_Digest(input, n, a->keymat, &md_len, EVP_sha1(), nullptr) != 1 || md_len != kSha1Len) {
    QVL_LOGF(QVL_LOGLEVEL_ERROR, kKeymatSrc, "compute_keymat(): SHA-1 failed");
    return -1;
  }
  for (int k = 2; k <= kKeymatBlocks; ++k) {
    // Kn = SHA-1(Kij | K(n-1) | n)
    uint8_t tail[kSha1Len + 1];
    // Block k sits at (k - 1) * 20, so for k = 2 this reads bytes 0 to 19 and the hash goes to
    // bytes 20 to 39.
    std::memcpy(tail, a->keymat + (k - 2) * kSha1Len, kSha1Len);
    tail[kSha1Len] = static_cast<uint8_t>(k);
    if (!sha1_parts(input, kij_len, tail, sizeof tail, a->keymat + (k - 1) * kSha1Len)) {
      QVL_LOGF(QVL_LOGLEVEL_ERROR, kKeymatSrc, "compute_keymat(): SHA-1 failed");
      return -1;
    }
  }
  OPENSSL_cleanse(input, sizeof input);
  // Raised only after every block is derived. create_inbound_sa compares this number with the one
  // in the rekey record to tell whether the keys of that rekey can be read yet.
  ++a->keymat_gen;
  return 0;
}

// Returns the offset just after the last key, or -1. Suite 7 takes 32 + 20 + 32 + 20 = 104 bytes,
// so HIP keys drawn from 0 end at 104, and ESP keys of the same suite drawn from there end at 208.
int draw_keys(_hip_assoc* a, bool hip_keys, int start) {
  if (!a || !a->hi || !a->peer_hi) {
    QVL_LOGF(QVL_LOGLEVEL_WARN, kKeymatSrc, "no hip_a in draw_keys()");
    return -1;
  }
  const int first = hip_keys ? 0 : 4;
  // Cleared before any check that can fail on `start`, so a refused draw does not leave the
  // previous keys in these slots.
  for (int s = first; s < first + 4; ++s) a->keys[s] = {};
  QVL_LOGF_SCOPE(line, QVL_LOGLEVEL_INFO, kKeymatSrc) {
    line("HIP transform: %d.", a->hip_transform);
    if (hip_keys)
      line("Drawing new HIP encryption/integrity keys.");
    else
      line(" ESP transform: %d. Drawing new ESP keys from keymat index %d.", a->esp_transform, start);
  }
  if (start < 0 || start > HIP_KEYMAT_SIZE) {
    QVL_LOGF(QVL_LOGLEVEL_WARN, kKeymatSrc, "No more keymat material for key %d!", first);
    return -1;
  }
  const int suite = hip_keys ? a->hip_transform : a->esp_transform;
  int offset = start;
  for (int s = first; s < first + 4; ++s) {
    const int len = slot_key_len(suite, s);
    hip_key_slot& slot = a->keys[s];
    slot.transform = static_cast<uint32_t>(suite);
    slot.length = static_cast<uint32_t>(len);
    // Running out partway returns before keymat_index is updated; the slots already handled in
    // this call stay filled.
    if (offset + len > HIP_KEYMAT_SIZE) {
      QVL_LOGF(QVL_LOGLEVEL_WARN, kKeymatSrc, "No more keymat material for key %d!", s);
      return -1;
    }
    static_assert(sizeof slot.key >= 32);
    std::memcpy(slot.key, a->keymat + offset, static_cast<size_t>(len));
    offset += len;
  }
  a->keymat_index = static_cast<uint16_t>(offset);
  return offset;
}

// HIP keys always start at offset 0. ESP keys are drawn separately, from a position after them.
int compute_keys(_hip_assoc* a) {
  if (compute_keymat(a) != 0) return -1;
  return draw_keys(a, true, 0) < 0 ? -1 : 0;
}

// The result points into the association's own slot, so the next draw_keys for that group changes
// the bytes behind it. The kind is checked because key_slot uses it directly as an array index.
const uint8_t* get_key(const _hip_assoc* a, int kind, bool inbound) {
  if (!a || !a->hi || !a->peer_hi) return nullptr;
  if (kind != HIP_KEY_ENCRYPTION && kind != HIP_KEY_INTEGRITY && kind != ESP_KEY_ENCRYPTION &&
      kind != ESP_KEY_AUTHENTICATION)
    return nullptr;
  return a->keys[key_slot(a, kind, inbound)].key;
}

// Repeats the layout of draw_keys by arithmetic and must be kept in step with it. With suite 7 and
// start 104, slots 4 to 7 begin at 104, 136, 156 and 188.
const uint8_t* peek_esp_key(const _hip_assoc* a, int start, int kind, bool inbound) {
  if (!a || !a->hi || !a->peer_hi || start < 0) return nullptr;
  if (kind != ESP_KEY_ENCRYPTION && kind != ESP_KEY_AUTHENTICATION) return nullptr;
  const int k = enc_key_len(a->esp_transform);
  const int auth = auth_key_len(a->esp_transform);
  int pos = start;
  switch (key_slot(a, kind, inbound)) {
    case 4:
      break;
    case 5:
      pos += k;
      break;
    case 6:
      pos += k + auth;
      break;
    default:
      pos += 2 * k + auth;
      break;
  }
  const int len = kind == ESP_KEY_ENCRYPTION ? k : auth;
  // Only the requested key has to fit, not the whole set of four.
  if (pos + len > HIP_KEYMAT_SIZE) return nullptr;
  return a->keymat + pos;
}
