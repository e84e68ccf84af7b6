/*
 * Derives HITs from RSA and DSA keys, and LSIs from HITs. The entry points for a certificate, a
 * public key PEM and the keystore's device key each obtain an EVP_PKEY and pass it to
 * qvl_getHITFromPkey, which calls hi_to_hit. That asks khi_hi_input for the encoded length, has it
 * fill a buffer behind the context bytes, hashes the whole with SHA-1 and packs 100 digest bits
 * behind a fixed prefix. The result codes differ: the extern "C" functions give 0 on failure, the
 * class members -1.
 */
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "vantor-common/qvl-basic/crypto/CryptoInternal.h"
#include "vantor-common/qvl-basic/crypto/CryptoUtils.h"
#include "vantor-common/qvl-basic/crypto/Keystore.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"

namespace {

// The ORCHID context identifier of HIP, hashed in front of the Host Identity.
const unsigned char kHipContext[16] = {0xF0, 0xEF, 0xF0, 0x2F, 0xBF, 0xF4, 0x3D, 0x0F,
                                       0xE7, 0x93, 0x0C, 0x3C, 0x6E, 0x61, 0x74, 0xEA};

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

// The library allocates the number because b starts out null, and the caller owns it through
// BnPtr. A parameter the key lacks gives an empty pointer.
BnPtr param(EVP_PKEY* key, const char* name) {
  BIGNUM* b = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &b) != 1) return nullptr;
  return BnPtr(b);
}

// Writes big-endian with leading zeros and moves the caller's cursor on by width. A number too big
// for width fails and leaves the cursor in place.
bool writePadded(const BIGNUM* b, unsigned char*& out, int width) {
  if (BN_bn2binpad(b, out, width) != width) return false;
  out += width;
  return true;
}

// Lays out one length byte, the exponent, then the modulus at full key width. A 2048-bit key with
// exponent 65537 takes 1 + 3 + 256 = 260 bytes.
int rsaInput(EVP_PKEY* key, unsigned char* out) {
  BnPtr e = param(key, OSSL_PKEY_PARAM_RSA_E);
  BnPtr n = param(key, OSSL_PKEY_PARAM_RSA_N);
  if (!e || !n) return 0;
  const int l = BN_num_bytes(e.get());
  const int k = (EVP_PKEY_get_bits(key) + 7) / 8;
  // The exponent's length has a single byte, so more than 255 cannot be expressed; a zero exponent
  // has no bytes and is refused too.
  if (l > 255 || l == 0 || k <= 0) return 0;
  if (out == nullptr) return 1 + l + k;
  unsigned char* p = out;
  *p++ = static_cast<unsigned char>(l);
  if (!writePadded(e.get(), p, l) || !writePadded(n.get(), p, k)) return 0;
  return static_cast<int>(p - out);
}

// Lays out T, then Q in 20 bytes, then P, G and Y each as wide as P. A 1024-bit P has 128 bytes,
// so T is 8 and the total 21 + 3 * 128 = 405.
int dsaInput(EVP_PKEY* key, unsigned char* out) {
  BnPtr p = param(key, OSSL_PKEY_PARAM_FFC_P);
  BnPtr q = param(key, OSSL_PKEY_PARAM_FFC_Q);
  BnPtr g = param(key, OSSL_PKEY_PARAM_FFC_G);
  BnPtr y = param(key, OSSL_PKEY_PARAM_PUB_KEY);
  if (!p || !q || !g || !y) return 0;
  const int plen = BN_num_bytes(p.get());
  // T is (P - 64) / 8 and must fit its byte: a prime under 64 bytes has no encoding.
  if (BN_num_bytes(q.get()) > 20 || plen < 64) return 0;
  if (out == nullptr) return 21 + 3 * plen;
  unsigned char* w = out;
  *w++ = static_cast<unsigned char>((plen - 64) / 8);
  if (!writePadded(q.get(), w, 20) || !writePadded(p.get(), w, plen) || !writePadded(g.get(), w, plen) ||
      !writePadded(y.get(), w, plen)) {
    return 0;
  }
  return static_cast<int>(w - out);
}

// Bit 0 is the top bit of the first byte, here and in setBit.
bool getBit(const unsigned char* bytes, int i) {
  return (bytes[i / 8] >> (7 - i % 8)) & 1;
}

// Can only turn bits on, so the target must start out zeroed where it is used.
void setBit(unsigned char* bytes, int i, bool v) {
  if (v) bytes[i / 8] |= static_cast<unsigned char>(0x80 >> (i % 8));
}

IPAddress lsiPrefix() {
  static const IPAddress prefix = [] {
    IPAddress a(DeviceUtils::getLSIPrefix());
    // Without an IPv4 prefix the default one keeps LSIs in 1.0.0.0/8.
    return a.addressFamily() == AF_INET ? a : IPAddress(std::string("1.0.0.0"));
  }();
  return prefix;
}

}  // namespace

extern "C" int khi_hi_input(EVP_PKEY* key, unsigned char* out) {
  if (key == nullptr) return 0;
  // Other key types, such as elliptic curve keys, have no encoding here and end as "Unsupported
  // key" in hi_to_hit.
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
      return rsaInput(key, out);
    case EVP_PKEY_DSA:
      return dsaInput(key, out);
    default:
      return 0;
  }
}

extern "C" int hi_to_hit(EVP_PKEY* key, in6_addr* hit) {
  if (hit == nullptr) return 0;
  const int n = khi_hi_input(key, nullptr);
  if (n <= 0) {
    QVL_LOG(crypto_detail::logsrc(), QVL_LOGLEVEL_ERROR, "Unsupported key");
    return 0;
  }
  auto* buf = static_cast<unsigned char*>(std::malloc(sizeof kHipContext + n));
  if (buf == nullptr) {
    QVL_LOG(crypto_detail::logsrc(), QVL_LOGLEVEL_ERROR, "hi_to_hit(): malloc error");
    return 0;
  }
  std::memcpy(buf, kHipContext, sizeof kHipContext);
  // The buffer was sized by the first call, so the filling call must report the same length.
  if (khi_hi_input(key, buf + sizeof kHipContext) != n) {
    std::free(buf);
    QVL_LOG(crypto_detail::logsrc(), QVL_LOGLEVEL_ERROR, "Unsupported key");
    return 0;
  }
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(buf, sizeof kHipContext + n, digest);
  std::free(buf);
  // The unnamed bytes are zero, which setBit relies on. The prefix ends in the upper half of byte
  // 3: digest bit 30 (byte 3, mask 0x02) lands on bit 28 (byte 3, mask 0x08), and digest bit 129
  // on the last bit, 127.
  unsigned char out[16] = {0x20, 0x01, 0x00, 0x10};
  // The middle 100 bits of the digest follow the 28-bit prefix.
  for (int i = 0; i < 100; ++i) setBit(out, 28 + i, getBit(digest, 30 + i));
  std::memcpy(hit->s6_addr, out, sizeof out);
  return 1;
}

int CryptoUtils::qvl_getHITFromPkey(EVP_PKEY* key, in6_addr& hit) {
  if (hi_to_hit(key, &hit) != 1) {
    QVL_LOG(crypto_detail::logsrc(), QVL_LOGLEVEL_ERROR, "Error generating HIT");
    return -1;
  }
  return 0;
}

int CryptoUtils::qvl_getHITFromCert(const std::string& pem, in6_addr& hit) {
  X509* cert = getCertFromPEM(pem);
  if (cert == nullptr) {
    QVL_LOG(crypto_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "Error reading certificate");
    ERR_clear_error();
    return -1;
  }
  const int rc = qvl_getHITFromCert(cert, hit);
  X509_free(cert);
  return rc;
}

int CryptoUtils::qvl_getHITFromCert(const X509* cert, in6_addr& hit) {
  // The key is borrowed from the certificate: it must not be freed and lasts only as long as cert.
  EVP_PKEY* key = cert != nullptr ? X509_get0_pubkey(cert) : nullptr;
  if (key == nullptr) {
    QVL_LOG(crypto_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "Error getting X509 public key from certificate ");
    return -1;
  }
  if (qvl_getHITFromPkey(key, hit) < 0) {
    QVL_LOG(crypto_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "Error getting HIT from public key in certificate ");
    return -1;
  }
  return 0;
}

int CryptoUtils::qvl_getHITFromPubkey(const std::string& pem, in6_addr& hit) {
  PkeyPtr key = getPublicKeyFromPEM(pem);
  if (!key) return -1;
  return qvl_getHITFromPkey(key.get(), hit);
}

int CryptoUtils::qvl_getHITFromPrivkey(in6_addr& hit) {
  std::unique_ptr<Keystore> ks(KeystoreFactory::getActiveKeystore());
  if (!ks || !ks->isAvailable()) {
    std::fprintf(stderr, "Could not initialize keystore\n");
    return -1;
  }
  ERR_clear_error();  // an earlier failure's text is not this load's
  EVP_PKEY* raw = ks->getOpensslEvpPkey(DeviceUtils::getQVLPrivateKeyFilename());
  if (raw == nullptr) {
    // On standard error, not in the log: the daemon's log says why in an
    // operator's words ("Cannot load the device key"), and its start's
    // failure line is written last, at the exit.
    char err[256] = "";
    // The code has to be read before the queue is cleared; with no code queued, err stays empty.
    if (const unsigned long code = ERR_peek_last_error(); code != 0)
      ERR_error_string_n(code, err, sizeof err);
    ERR_clear_error();
    std::fprintf(stderr, "failed to load private key!%s\n", err);
    return -1;
  }
  const int rc = qvl_getHITFromPkey(raw, hit);
  EVP_PKEY_free(raw);
  return rc;
}

int CryptoUtils::qvl_getHITFromPrivkey(IPAddress& hit) {
  in6_addr a{};
  if (qvl_getHITFromPrivkey(a) != 0) return -1;
  hit = IPAddress(a);
  return 0;
}

int CryptoUtils::qvl_hit2lsi(in_addr& lsi, const in6_addr& hit) {
  unsigned char b[4] = {lsiPrefix().bytes()[0], hit.s6_addr[13], hit.s6_addr[14], hit.s6_addr[15]};
  std::memcpy(&lsi.s_addr, b, sizeof b);
  return 0;
}
