// Key material of an association: the suites (transforms) that HIP and ESP
// negotiate, the KEYMAT block derived from the Diffie-Hellman secret, the
// keys drawn from it and the codes the data plane's SAs carry.
//
// Everything runs on the protocol thread and allocates nothing.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>

struct _hip_assoc;

// Suite IDs, shared by HIP_TRANSFORM and ESP_TRANSFORM.
enum : uint16_t {
  SUITE_AES128_CBC_SHA1 = 1,
  SUITE_NULL_SHA1 = 5,
  SUITE_AES256_CBC_SHA1 = 7,
  SUITE_AES256_CBC_SHA1_DEFLATE = 8,
  SUITE_AES256_CBC_SHA256 = 9,
  SUITE_AES256_CBC_SHA256_DEFLATE = 10,
  SUITE_AES256_GCM = 11,
  SUITE_AES256_GCM_DEFLATE = 12,
  SUITE_MAX = 12,
};

// Kinds of key for get_key and peek_esp_key.
enum : int {
  HIP_KEY_ENCRYPTION = 0,
  HIP_KEY_INTEGRITY = 1,
  ESP_KEY_ENCRYPTION = 4,
  ESP_KEY_AUTHENTICATION = 5,
};

// The data plane's cipher and authentication codes of an SA.
enum : int {
  ESP_EALG_NULL = 11,
  ESP_EALG_AES256_CBC = 12,
  ESP_EALG_AES256_CBC_DEFLATE = 13,
  ESP_EALG_AES256_GCM = 20,
  ESP_EALG_AES256_GCM_DEFLATE = 21,
  ESP_AALG_HMAC_SHA1 = 3,
  ESP_AALG_HMAC_SHA256 = 5,
  ESP_AALG_GCM = 251,
};

// Bytes of KEYMAT the derivation fills (57 SHA-1 blocks); the rest of the
// 1,152-byte field stays zero.
constexpr int HIP_KEYMAT_DERIVED = 57 * 20;
// The GCM suites' authentication key: the 4-byte nonce salt.
constexpr int GCM_SALT_LEN = 4;

// Derives KEYMAT from the association's DH secret, HITs, puzzle I and J.
// 0, or -1 (no association, no secret, a failed hash step).
int compute_keymat(_hip_assoc* association);
// compute_keymat, then the HIP keys from offset 0; the KEYMAT index follows
// them. 0, or -1 when the derivation or the draw fails (no keys are drawn
// from a failed derivation).
int compute_keys(_hip_assoc* association);
// Draws the HIP keys (slots 0 to 3) or the ESP keys (slots 4 to 7) from
// KEYMAT at `start`. The offset after the last key (also the new KEYMAT
// index), or -1 when KEYMAT runs out (the index is then unchanged).
int draw_keys(_hip_assoc* association, bool hip_keys, int start);
// The key bytes of `kind` in one direction: inbound is what the peer sends
// with, outbound what this host sends with. Null for a bad kind.
const uint8_t* get_key(const _hip_assoc* association, int kind, bool inbound);
// Where an ESP key (kind 4 or 5) would lie in KEYMAT if the ESP keys were
// drawn from `start`, without drawing them; null when it would not fit.
const uint8_t* peek_esp_key(const _hip_assoc* association, int start, int kind, bool inbound);

// The suite's cipher; an invalid ID logs and falls back to AES-256-CBC.
const EVP_CIPHER* get_transform_cipher(int suite);
// The suite's hash; null for the GCM suites (no hash) and for an invalid ID
// (which logs).
const EVP_MD* get_transform_md(int suite);
// The hash an HMAC of HIP packets uses under the suite, or null (logged)
// when the suite has none: such a suite must never authenticate a packet.
const EVP_MD* get_hmac_md(int suite);
// The cipher of ENCRYPTED parameters under the association's HIP transform,
// or null for a transform that has none.
const EVP_CIPHER* get_hip_cipher_type(const _hip_assoc* association);
int enc_key_len(int suite);
int enc_iv_len(int suite);
int auth_key_len(int suite);
// Data-plane codes; 0 for a suite the data plane cannot carry.
int transform_to_ealg(int suite);
int transform_to_aalg(int suite);
// Whether the suite may be offered and accepted as a HIP transform (it has
// a hash for HMACs) or as an ESP transform (the data plane carries it).
bool hip_suite_usable(int suite);
bool esp_suite_usable(int suite);

// Constant-time comparison of secret bytes (HMACs, keys); false for an empty
// comparison, so a zero-length check never passes.
bool hip_secret_equal(const void* a, const void* b, size_t length);
