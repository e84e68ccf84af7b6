// A peer's user token as arbitrary bytes, checked as the plug-in checks
// what arrives in an UPDATE. With a first byte of 'S' the rest is taken as
// the token text and signed here under the key of the target's own manager
// certificate, so the text's parsing and expiry are reached behind a valid
// signature too. Whatever the bytes, the answer is yes or no, never a crash,
// and a token that passes has a user and a HIT and reads back unchanged.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "PluginFuzzSupport.h"
#include "util/cfg-qvl/SerializebleUAuthToken.h"
#include "vantor-common/qvl-basic/crypto/CryptoUtils.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"

namespace {

// A self-signed P-256 certificate as "rvmp.pem"; its key stays for signing.
EVP_PKEY* installManagerCertificate() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* cert = X509_new();
  if (key == nullptr || cert == nullptr) std::abort();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("manager"), -1,
                             -1, 0);
  X509_set_issuer_name(cert, name);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 365L * 24 * 3600);
  X509_set_pubkey(cert, key);
  if (X509_sign(cert, key, EVP_sha256()) <= 0) std::abort();
  FILE* f = std::fopen(DeviceUtils::getConfigPath("rvmp.pem").c_str(), "w");
  if (f == nullptr || PEM_write_X509(f, cert) != 1) std::abort();
  std::fclose(f);
  X509_free(cert);
  return key;
}

std::string sign(EVP_PKEY* key, const std::string& text) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t n = 0;
  std::vector<unsigned char> sig;
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestSign(ctx, nullptr, &n, data, text.size()) == 1) {
    sig.resize(n);
    if (EVP_DigestSign(ctx, sig.data(), &n, data, text.size()) != 1) n = 0;
    sig.resize(n);
  }
  EVP_MD_CTX_free(ctx);
  std::ostringstream out;
  CryptoUtils::qvl_base64Encode(sig.data(), sig.size(), out);
  return out.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FuzzPlugin* plugin = makeFuzzPlugin("uauth_token");
  static EVP_PKEY* key = installManagerCertificate();

  std::string bytes(reinterpret_cast<const char*>(data), size);
  if (size > 0 && data[0] == 'S') {
    const std::string text = bytes.substr(1);
    bytes = "1\n" + text + "\n" + sign(key, text) + "\n" + std::string(1, '\0');
  }
  SerializebleUAuthToken token;
  const bool verified = plugin->verifyPeerUAuthToken(reinterpret_cast<const uint8_t*>(bytes.data()),
                                                     static_cast<int>(bytes.size()), token);
  if (verified) {
    if (token.user.empty() || token.hit.empty() || !token.uath_allowed) std::abort();
    token.updateBuffer();
    SerializebleUAuthToken back;
    if (!back.populateFromBuffer(token.buffer.get(), token.buffer_len) || back.token != token.token ||
        back.signature != token.signature)
      std::abort();
  }
  return 0;
}
