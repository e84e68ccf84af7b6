// Key material of an association: the derivation against a vector the test
// computes itself, the keys drawn per suite and direction, and the suites'
// ciphers, hashes and data-plane codes.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>
#include <string>
#include <vector>

#include "HipTestData.h"
#include "hip/hip_assoc.h"
#include "hip/hip_cache.h"
#include "hip/hip_keymat.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"

namespace {

using Bytes = std::vector<uint8_t>;

bool loggedHipKeymat(const std::vector<CapturedLine>& lines, const std::string& text) {
  for (const auto& l : lines)
    if (l.content.find(text) != std::string::npos) return true;
  return false;
}

Bytes sha1(const Bytes& in) {
  Bytes out(SHA_DIGEST_LENGTH);
  SHA1(in.data(), in.size(), out.data());
  return out;
}

void append(Bytes& b, const void* p, size_t n) {
  const auto* c = static_cast<const uint8_t*>(p);
  b.insert(b.end(), c, c + n);
}

// KEYMAT as the base exchange defines it, written out here with plain SHA-1
// calls: K1 = SHA-1(Kij | lesser HIT | greater HIT | I | J | 1),
// Kn = SHA-1(Kij | K(n-1) | n), 57 blocks.
Bytes reference_keymat(const Bytes& kij, const in6_addr& x, const in6_addr& y, const uint8_t i[8],
                       const uint8_t j[8]) {
  const bool x_lesser = std::memcmp(&x, &y, 16) < 0;
  Bytes in = kij;
  append(in, x_lesser ? &x : &y, 16);
  append(in, x_lesser ? &y : &x, 16);
  append(in, i, 8);
  append(in, j, 8);
  in.push_back(1);
  Bytes km = sha1(in);
  Bytes prev = km;
  for (int n = 2; n <= 57; ++n) {
    Bytes step = kij;
    append(step, prev.data(), prev.size());
    step.push_back(static_cast<uint8_t>(n));
    prev = sha1(step);
    append(km, prev.data(), prev.size());
  }
  return km;
}

// The shared secret of two fresh key pairs of a group, padded to the
// prime's length.
Bytes dh_secret(uint8_t group, EVP_PKEY** mine) {
  *mine = new_dh_parameters(group);
  EVP_PKEY* theirs = new_dh_parameters(group);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(*mine, nullptr);
  EVP_PKEY_derive_init(ctx);
  unsigned int pad = 1;
  OSSL_PARAM p[] = {OSSL_PARAM_construct_uint(OSSL_EXCHANGE_PARAM_PAD, &pad), OSSL_PARAM_construct_end()};
  EVP_PKEY_CTX_set_params(ctx, p);
  EVP_PKEY_derive_set_peer(ctx, theirs);
  size_t len = 0;
  EVP_PKEY_derive(ctx, nullptr, &len);
  Bytes out(len);
  EVP_PKEY_derive(ctx, out.data(), &len);
  out.resize(len);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(theirs);
  return out;
}

// An association between two HITs, its secret set from `kij`.
struct Assoc {
  _hi_node local{}, peer{};
  _hip_assoc a;
  Assoc(const char* local_hit, const char* peer_hit) {
    local.hit = velomar::test::testHit(local_hit);
    peer.hit = velomar::test::testHit(peer_hit);
    a.hi = &local;
    a.peer_hi = &peer;
  }
  ~Assoc() { delete[] a.dh_secret; }
  void set_secret(const Bytes& kij) {
    delete[] a.dh_secret;
    a.dh_secret = new uint8_t[kij.size()];
    std::memcpy(a.dh_secret, kij.data(), kij.size());
    a.dh_secret_len = static_cast<uint32_t>(kij.size());
  }
};

const uint8_t kI[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
const uint8_t kJ[8] = {0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6, 0x07, 0x18};

void set_puzzle(_hip_assoc& a) {
  std::memcpy(a.puzzle.i, kI, 8);
  std::memcpy(&a.solution_j, kJ, 8);
}

TEST(Keymat, MatchesIndependentDerivationFromEitherSide) {
  EVP_PKEY* key = nullptr;
  const Bytes kij = dh_secret(DH_GROUP_MODP_1536, &key);
  ASSERT_EQ(kij.size(), 192u);
  const in6_addr lesser = velomar::test::testHit("2001:10::1:1"),
                 greater = velomar::test::testHit("2001:1f::1");
  const Bytes expected = reference_keymat(kij, lesser, greater, kI, kJ);
  ASSERT_EQ(expected.size(), 1140u);

  // The host with the lesser HIT and the one with the greater derive the
  // same block.
  for (bool local_is_lesser : {true, false}) {
    SCOPED_TRACE(local_is_lesser);
    Assoc x(local_is_lesser ? "2001:10::1:1" : "2001:1f::1", local_is_lesser ? "2001:1f::1" : "2001:10::1:1");
    x.set_secret(kij);
    x.a.dh = key;
    set_puzzle(x.a);
    x.a.keymat_gen = 3;
    ASSERT_EQ(compute_keymat(&x.a), 0);
    EXPECT_EQ(Bytes(x.a.keymat, x.a.keymat + 1140), expected);
    EXPECT_EQ(Bytes(x.a.keymat + 1140, x.a.keymat + HIP_KEYMAT_SIZE), Bytes(12, 0));
    EXPECT_EQ(x.a.keymat_gen, 4);
  }
  EVP_PKEY_free(key);
}

// A secret derived without its leading zero bytes is the same number: it is
// taken as long as the prime, never read past its end.
TEST(Keymat, ShortSecretIsTheSameNumberPadded) {
  EVP_PKEY* key = new_dh_parameters(DH_GROUP_MODP_1536);
  ASSERT_NE(key, nullptr);
  Bytes full(192, 0x5a);
  full[0] = 0;
  full[1] = 0;
  const in6_addr l = velomar::test::testHit("2001:10::1"), p = velomar::test::testHit("2001:10::2");
  const Bytes expected = reference_keymat(full, l, p, kI, kJ);
  Assoc x("2001:10::1", "2001:10::2");
  x.set_secret(Bytes(full.begin() + 2, full.end()));
  x.a.dh = key;
  set_puzzle(x.a);
  ASSERT_EQ(compute_keymat(&x.a), 0);
  EXPECT_EQ(Bytes(x.a.keymat, x.a.keymat + 1140), expected);
  EVP_PKEY_free(key);
}

TEST(Keymat, RefusedWithoutAssociationOrSecret) {
  GlobalCapture capture;
  EXPECT_EQ(compute_keymat(nullptr), -1);
  EXPECT_TRUE(loggedHipKeymat(capture.lines, "no hip_a in compute_keymat()"));
  Assoc x("2001:10::1", "2001:10::2");
  EXPECT_EQ(compute_keymat(&x.a), -1);
  EXPECT_EQ(compute_keys(&x.a), -1);
  // No keys come from a failed derivation.
  EXPECT_EQ(x.a.keymat_gen, 0);
  EXPECT_EQ(x.a.keys[0].length, 0u);
  EXPECT_EQ(draw_keys(nullptr, true, 0), -1);
  EXPECT_TRUE(loggedHipKeymat(capture.lines, "no hip_a in draw_keys()"));
}

// KEYMAT filled with its own offsets, so a key's bytes tell where it came from.
void fill_keymat(_hip_assoc& a) {
  for (int n = 0; n < HIP_KEYMAT_SIZE; ++n) a.keymat[n] = static_cast<uint8_t>(n * 7 + 3);
}

TEST(DrawKeys, LengthsOffsetsAndIndexPerSuite) {
  struct Case {
    bool hip;
    uint16_t suite;
    int start;
    int lengths[4];
    int result;
  } cases[] = {
      {true, 7, 0, {32, 20, 32, 20}, 104},
      {false, 7, 104, {32, 20, 32, 20}, 208},
      // AES-128 draws 16-byte encryption keys.
      {true, 1, 0, {16, 20, 16, 20}, 72},
      // The null suite draws no encryption bytes.
      {true, 5, 0, {0, 20, 0, 20}, 40},
      {false, 9, 1008, {32, 32, 32, 32}, 1136},
      {true, 10, 0, {32, 32, 32, 32}, 128},
      // GCM: the second key of each direction is the 4-byte salt.
      {false, 11, 104, {32, 4, 32, 4}, 176},
      {false, 12, 0, {32, 4, 32, 4}, 72},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.suite) + (c.hip ? " HIP" : " ESP"));
    Assoc x("2001:10::1", "2001:10::2");
    fill_keymat(x.a);
    (c.hip ? x.a.hip_transform : x.a.esp_transform) = c.suite;
    EXPECT_EQ(draw_keys(&x.a, c.hip, c.start), c.result);
    EXPECT_EQ(x.a.keymat_index, c.result);
    int offset = c.start;
    for (int s = 0; s < 4; ++s) {
      const hip_key_slot& slot = x.a.keys[(c.hip ? 0 : 4) + s];
      EXPECT_EQ(slot.transform, c.suite);
      ASSERT_EQ(slot.length, static_cast<uint32_t>(c.lengths[s])) << "slot " << s;
      EXPECT_EQ(std::memcmp(slot.key, x.a.keymat + offset, slot.length), 0) << "slot " << s;
      // Nothing past the key's length is copied.
      EXPECT_EQ(Bytes(slot.key + slot.length, slot.key + sizeof slot.key),
                Bytes(sizeof slot.key - slot.length, 0));
      offset += c.lengths[s];
    }
    // The other half of the slots is untouched.
    EXPECT_EQ(x.a.keys[c.hip ? 4 : 0].length, 0u);
  }
}

TEST(DrawKeys, RunningOutOfKeymatFailsAndKeepsIndex) {
  Assoc x("2001:10::1", "2001:10::2");
  fill_keymat(x.a);
  x.a.esp_transform = 9;
  x.a.keymat_index = 208;
  GlobalCapture capture;
  // 1,100 + 32 + 32 > 1,152: slot 5 does not fit.
  EXPECT_EQ(draw_keys(&x.a, false, 1100), -1);
  EXPECT_TRUE(loggedHipKeymat(capture.lines, "No more keymat material for key 5!"));
  EXPECT_EQ(x.a.keymat_index, 208);
  EXPECT_EQ(x.a.keys[4].length, 32u);
  EXPECT_EQ(std::memcmp(x.a.keys[4].key, x.a.keymat + 1100, 32), 0);
  EXPECT_EQ(draw_keys(&x.a, false, HIP_KEYMAT_SIZE + 1), -1);
  EXPECT_EQ(draw_keys(&x.a, false, -1), -1);
  EXPECT_EQ(x.a.keymat_index, 208);
}

// Two ends of one exchange: what one sends with is what the other receives
// with, and the greater HIT's keys come first.
TEST(GetKey, DirectionsMatchAcrossBothEnds) {
  Assoc lesser("2001:10::1", "2001:10::2"), greater("2001:10::2", "2001:10::1");
  for (Assoc* x : {&lesser, &greater}) {
    fill_keymat(x->a);
    x->a.hip_transform = 7;
    x->a.esp_transform = 9;
    ASSERT_EQ(draw_keys(&x->a, true, 0), 104);
    ASSERT_EQ(draw_keys(&x->a, false, 104), 232);
  }
  // The lesser host sends ESP with slot 6 and receives with slot 4.
  EXPECT_EQ(get_key(&lesser.a, ESP_KEY_ENCRYPTION, false), lesser.a.keys[6].key);
  EXPECT_EQ(get_key(&lesser.a, ESP_KEY_ENCRYPTION, true), lesser.a.keys[4].key);
  EXPECT_EQ(get_key(&greater.a, ESP_KEY_ENCRYPTION, false), greater.a.keys[4].key);
  EXPECT_EQ(get_key(&greater.a, ESP_KEY_ENCRYPTION, true), greater.a.keys[6].key);
  for (int kind : {HIP_KEY_ENCRYPTION, HIP_KEY_INTEGRITY, ESP_KEY_ENCRYPTION, ESP_KEY_AUTHENTICATION}) {
    SCOPED_TRACE(kind);
    const int len = kind % 2 == 0 ? 32 : (kind == HIP_KEY_INTEGRITY ? 20 : 32);
    EXPECT_EQ(std::memcmp(get_key(&lesser.a, kind, false), get_key(&greater.a, kind, true), len), 0);
    EXPECT_EQ(std::memcmp(get_key(&greater.a, kind, false), get_key(&lesser.a, kind, true), len), 0);
    EXPECT_NE(std::memcmp(get_key(&lesser.a, kind, false), get_key(&lesser.a, kind, true), len), 0);
  }
  EXPECT_EQ(get_key(&lesser.a, 2, false), nullptr);
  EXPECT_EQ(get_key(nullptr, 0, false), nullptr);
}

// peek_esp_key points where draw_keys would take each ESP key from.
TEST(PeekEspKey, AgreesWithDrawingForEverySuiteAndDirection) {
  for (uint16_t suite : {5, 7, 9, 11}) {
    for (const char* local : {"2001:10::1", "2001:10::2"}) {
      SCOPED_TRACE(std::to_string(suite) + " " + local);
      Assoc x(local, std::strcmp(local, "2001:10::1") == 0 ? "2001:10::2" : "2001:10::1");
      fill_keymat(x.a);
      x.a.esp_transform = suite;
      const uint8_t* peeked[2][2];
      for (int kind : {ESP_KEY_ENCRYPTION, ESP_KEY_AUTHENTICATION})
        for (bool inbound : {false, true}) peeked[kind - 4][inbound] = peek_esp_key(&x.a, 104, kind, inbound);
      ASSERT_GT(draw_keys(&x.a, false, 104), 0);
      for (int kind : {ESP_KEY_ENCRYPTION, ESP_KEY_AUTHENTICATION})
        for (bool inbound : {false, true}) {
          const uint8_t* p = peeked[kind - 4][inbound];
          ASSERT_NE(p, nullptr);
          const size_t len =
              static_cast<size_t>(kind == ESP_KEY_ENCRYPTION ? enc_key_len(suite) : auth_key_len(suite));
          EXPECT_EQ(std::memcmp(p, get_key(&x.a, kind, inbound), len), 0) << kind << " " << inbound;
        }
    }
  }
  // With suite 11, the lesser host's inbound salt from offset 104 lies at 136.
  Assoc x("2001:10::1", "2001:10::2");
  x.a.esp_transform = 11;
  EXPECT_EQ(peek_esp_key(&x.a, 104, ESP_KEY_AUTHENTICATION, true) - x.a.keymat, 136);
  EXPECT_EQ(peek_esp_key(&x.a, HIP_KEYMAT_SIZE - 10, ESP_KEY_AUTHENTICATION, false), nullptr);
  EXPECT_EQ(peek_esp_key(&x.a, 0, HIP_KEY_ENCRYPTION, false), nullptr);
}

TEST(Suites, CipherHashLengthsAndCodes) {
  struct Case {
    int suite;
    const EVP_CIPHER* cipher;
    const EVP_MD* md;
    int key, iv, auth, ealg, aalg;
  } cases[] = {
      // AES-128 keeps its 16-byte key and cipher; the data plane has no
      // AES-128 code, so it is no ESP suite.
      {1, EVP_aes_128_cbc(), EVP_sha1(), 16, 16, 20, 0, 0},
      {5, EVP_enc_null(), EVP_sha1(), 0, 0, 20, 11, 3},
      {7, EVP_aes_256_cbc(), EVP_sha1(), 32, 16, 20, 12, 3},
      {8, EVP_aes_256_cbc(), EVP_sha1(), 32, 16, 20, 13, 3},
      {9, EVP_aes_256_cbc(), EVP_sha256(), 32, 16, 32, 12, 5},
      {10, EVP_aes_256_cbc(), EVP_sha256(), 32, 16, 32, 13, 5},
      {11, EVP_aes_256_gcm(), nullptr, 32, 12, 4, 20, 251},
      {12, EVP_aes_256_gcm(), nullptr, 32, 12, 4, 21, 251},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suite);
    EXPECT_EQ(get_transform_cipher(c.suite), c.cipher);
    EXPECT_EQ(get_transform_md(c.suite), c.md);
    EXPECT_EQ(enc_key_len(c.suite), c.key);
    EXPECT_EQ(enc_iv_len(c.suite), c.iv);
    EXPECT_EQ(auth_key_len(c.suite), c.auth);
    EXPECT_EQ(transform_to_ealg(c.suite), c.ealg);
    EXPECT_EQ(transform_to_aalg(c.suite), c.aalg);
    // The key drawn is exactly what the cipher reads.
    EXPECT_EQ(EVP_CIPHER_get_key_length(c.cipher), c.key);
    if (c.md) {
      EXPECT_EQ(EVP_MD_get_size(c.md), c.auth);
    }
  }
}

TEST(Suites, InvalidIdsFallBackAndLog) {
  for (int suite : {0, 2, 3, 4, 6, 13, 4095}) {
    SCOPED_TRACE(suite);
    GlobalCapture capture;
    EXPECT_EQ(get_transform_cipher(suite), EVP_aes_256_cbc());
    EXPECT_EQ(get_transform_md(suite), nullptr);
    // No transform at all (0) was said once at start, when hip.conf was read.
    EXPECT_EQ(loggedHipKeymat(capture.lines, "Invalid transform " + std::to_string(suite)), suite != 0);
    EXPECT_EQ(enc_key_len(suite), 32);
    EXPECT_EQ(enc_iv_len(suite), 16);
    EXPECT_EQ(auth_key_len(suite), 0);
    EXPECT_EQ(transform_to_ealg(suite), 0);
    EXPECT_EQ(transform_to_aalg(suite), 0);
    EXPECT_FALSE(hip_suite_usable(suite));
    EXPECT_FALSE(esp_suite_usable(suite));
  }
}

// A suite without a hash never authenticates a HIP packet, and ESP takes
// only what the data plane carries.
TEST(Suites, UsableForHmacAndEsp) {
  struct Case {
    int suite;
    bool hip, esp;
  } cases[] = {{1, true, false}, {5, true, true},  {7, true, true},   {8, true, true},
               {9, true, true},  {10, true, true}, {11, false, true}, {12, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suite);
    GlobalCapture capture;
    EXPECT_EQ(hip_suite_usable(c.suite), c.hip);
    EXPECT_EQ(esp_suite_usable(c.suite), c.esp);
    EXPECT_EQ(get_hmac_md(c.suite) != nullptr, c.hip);
    EXPECT_EQ(loggedHipKeymat(capture.lines, "has no hash for an HMAC, refused."), !c.hip);
  }
}

TEST(Suites, CipherOfEncryptedParameters) {
  struct Case {
    uint16_t suite;
    const EVP_CIPHER* cipher;
  } cases[] = {{1, EVP_aes_128_cbc()}, {5, EVP_enc_null()},    {7, EVP_aes_256_cbc()},
               {8, EVP_aes_256_cbc()}, {9, EVP_aes_256_cbc()}, {10, EVP_aes_256_cbc()},
               {11, nullptr},          {12, nullptr},          {0, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suite);
    _hip_assoc a;
    a.hip_transform = c.suite;
    GlobalCapture capture;
    EXPECT_EQ(get_hip_cipher_type(&a), c.cipher);
    EXPECT_EQ(loggedHipKeymat(capture.lines, "Unsupported transform for decryption"), c.cipher == nullptr);
  }
}

TEST(SecretEqual, ComparesWholeLengthAndRefusesEmpty) {
  const uint8_t a[20] = {1, 2, 3};
  uint8_t b[20] = {1, 2, 3};
  EXPECT_TRUE(hip_secret_equal(a, b, sizeof a));
  b[19] = 1;
  EXPECT_FALSE(hip_secret_equal(a, b, sizeof a));
  EXPECT_TRUE(hip_secret_equal(a, b, 19));
  // Zero bytes compared prove nothing.
  EXPECT_FALSE(hip_secret_equal(a, a, 0));
  EXPECT_FALSE(hip_secret_equal(nullptr, a, 4));
}

}  // namespace
