// The one-shot SHA functions are deprecated in OpenSSL 3 for the EVP ones,
// but only they let a keyed state be copied without an allocation.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "usermode/hip_hmac.h"

#include <openssl/crypto.h>

#include <string.h>

#include <cstring>

namespace {

constexpr size_t kBlock = 64;  // SHA-1 and SHA-256 alike

}  // namespace

bool hmac_keyed::set_key(digest kind, const uint8_t* key, size_t length) {
  clear();
  kind_ = kind;
  uint8_t k[kBlock] = {};
  if (length > kBlock) {
    const bool ok = kind == kSha1 ? SHA1(key, length, k) != nullptr : SHA256(key, length, k) != nullptr;
    if (!ok) return false;
  } else if (length > 0) {
    std::memcpy(k, key, length);
  }
  uint8_t ipad[kBlock], opad[kBlock];
  for (size_t i = 0; i < kBlock; ++i) {
    ipad[i] = static_cast<uint8_t>(k[i] ^ 0x36);
    opad[i] = static_cast<uint8_t>(k[i] ^ 0x5c);
  }
  bool ok;
  if (kind == kSha1)
    ok = SHA1_Init(&inner_.sha1) == 1 && SHA1_Update(&inner_.sha1, ipad, kBlock) == 1 &&
         SHA1_Init(&outer_.sha1) == 1 && SHA1_Update(&outer_.sha1, opad, kBlock) == 1;
  else
    ok = SHA256_Init(&inner_.sha256) == 1 && SHA256_Update(&inner_.sha256, ipad, kBlock) == 1 &&
         SHA256_Init(&outer_.sha256) == 1 && SHA256_Update(&outer_.sha256, opad, kBlock) == 1;
  OPENSSL_cleanse(k, sizeof k);
  OPENSSL_cleanse(ipad, sizeof ipad);
  OPENSSL_cleanse(opad, sizeof opad);
  if (!ok) {
    clear();
    return false;
  }
  keyed_ = true;
  return true;
}

size_t hmac_keyed::sign(const uint8_t* data, size_t length, uint8_t* out) const {
  if (!keyed_) return 0;
  state s;
  uint8_t inner[kMaxLen];
  size_t n;
  bool ok;
  if (kind_ == kSha1) {
    n = SHA_DIGEST_LENGTH;
    s.sha1 = inner_.sha1;
    ok = SHA1_Update(&s.sha1, data, length) == 1 && SHA1_Final(inner, &s.sha1) == 1;
    s.sha1 = outer_.sha1;
    ok = ok && SHA1_Update(&s.sha1, inner, n) == 1 && SHA1_Final(out, &s.sha1) == 1;
  } else {
    n = SHA256_DIGEST_LENGTH;
    s.sha256 = inner_.sha256;
    ok = SHA256_Update(&s.sha256, data, length) == 1 && SHA256_Final(inner, &s.sha256) == 1;
    s.sha256 = outer_.sha256;
    ok = ok && SHA256_Update(&s.sha256, inner, n) == 1 && SHA256_Final(out, &s.sha256) == 1;
  }
  // Per message: glibc's wipe, a plain memset the compiler must keep, where
  // the library's goes byte by byte.
  explicit_bzero(&s, sizeof s);
  explicit_bzero(inner, sizeof inner);
  return ok ? n : 0;
}

void hmac_keyed::clear() {
  OPENSSL_cleanse(&inner_, sizeof inner_);
  OPENSSL_cleanse(&outer_, sizeof outer_);
  keyed_ = false;
}
