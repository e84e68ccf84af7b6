/*
 * Checks that a keyed HMAC object gives the right SHA-1 and SHA-256 tags, first against fixed
 * answers, then against OpenSSL's one-shot call. Both sides are turned into hex strings, so a
 * mismatch in length or content shows up readably. Each test sets a key before it expects a tag,
 * and one also covers the state before any key and after clearing.
 */
#include "usermode/hip_hmac.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// High nibble first, so 0xaf gives "af"; a length of zero gives an empty string.
std::string hex(const uint8_t* p, size_t n) {
  static const char* const digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// The terminating null is left out, so "Jefe" becomes a 4-byte key.
Bytes textHipHmac(const char* s) {
  return Bytes(s, s + std::char_traits<char>::length(s));
}

// Values wrap modulo 256: seed 0x11 at index 8 gives 17 + 56 + 1 = 74. The shifted term stops the
// sequence from repeating every 256 bytes.
Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + 7 * i + (i >> 3));
  return b;
}

std::string signHex(hmac_keyed& h, const Bytes& data) {
  uint8_t out[hmac_keyed::kMaxLen];
  const size_t n = h.sign(data.data(), data.size(), out);
  return hex(out, n);
}

std::string referenceHex(hmac_keyed::digest kind, const Bytes& key, const Bytes& data) {
  uint8_t out[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  // data() on an empty vector may be null, so an empty key is passed as a real address with length
  // 0.
  const uint8_t dummy = 0;
  HMAC(kind == hmac_keyed::kSha1 ? EVP_sha1() : EVP_sha256(), key.empty() ? &dummy : key.data(),
       static_cast<int>(key.size()), data.data(), data.size(), out, &n);
  return hex(out, n);
}

// RFC 2202 and RFC 4231: a short key, and keys longer than the block that
// are hashed first.
TEST(HmacKeyed, PublishedAnswers) {
  struct Case {
    hmac_keyed::digest kind;
    Bytes key;
    Bytes data;
    const char* mac;
  } cases[] = {
      {hmac_keyed::kSha1, textHipHmac("Jefe"), textHipHmac("what do ya want for nothing?"),
       "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {hmac_keyed::kSha1, Bytes(80, 0xaa),
       textHipHmac("Test Using Larger Than Block-Size Key - Hash Key First"),
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {hmac_keyed::kSha256, textHipHmac("Jefe"), textHipHmac("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {hmac_keyed::kSha256, Bytes(131, 0xaa),
       textHipHmac("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mac);
    hmac_keyed h;
    ASSERT_TRUE(h.set_key(c.kind, c.key.data(), c.key.size()));
    EXPECT_EQ(signHex(h, c.data), c.mac);
    // The kept states are not used up by a message.
    EXPECT_EQ(signHex(h, c.data), c.mac);
  }
}

// Key and message lengths around the 64-byte block, against the library's
// one-shot HMAC.
TEST(HmacKeyed, MatchesTheLibraryAcrossLengths) {
  for (hmac_keyed::digest kind : {hmac_keyed::kSha1, hmac_keyed::kSha256}) {
    for (size_t key_len : {0u, 1u, 20u, 32u, 63u, 64u, 65u, 100u}) {
      const Bytes key = pattern(key_len, 0x11);
      hmac_keyed h;
      ASSERT_TRUE(h.set_key(kind, key.data(), key.size()));
      // SHA padding needs at least 9 bytes: 55 just fits in one 64-byte block, while 56 spills
      // into another. 119 is 64 + 55, and 1400 leaves 56 after 21 blocks.
      for (size_t data_len : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 119u, 1400u}) {
        SCOPED_TRACE(testing::Message() << "digest " << kind << " key " << key_len << " data " << data_len);
        const Bytes data = pattern(data_len, 0x5a);
        EXPECT_EQ(signHex(h, data), referenceHex(kind, key, data));
      }
    }
  }
}

TEST(HmacKeyed, NewKeyReplacesTheOldAndClearUnkeys) {
  const Bytes first = pattern(20, 1), second = pattern(32, 2), data = pattern(100, 3);
  hmac_keyed h;
  uint8_t out[hmac_keyed::kMaxLen];
  EXPECT_FALSE(h.keyed());
  EXPECT_EQ(h.sign(data.data(), data.size(), out), 0u);

  ASSERT_TRUE(h.set_key(hmac_keyed::kSha1, first.data(), first.size()));
  EXPECT_EQ(signHex(h, data), referenceHex(hmac_keyed::kSha1, first, data));
  // Rekeying without clear() also switches the digest, so the tag must grow from 20 to 32 bytes.
  ASSERT_TRUE(h.set_key(hmac_keyed::kSha256, second.data(), second.size()));
  EXPECT_EQ(signHex(h, data), referenceHex(hmac_keyed::kSha256, second, data));

  h.clear();
  EXPECT_FALSE(h.keyed());
  EXPECT_EQ(h.sign(data.data(), data.size(), out), 0u);
}

}  // namespace
