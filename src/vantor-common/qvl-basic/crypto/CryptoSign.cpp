/*
 * Loads private keys and signs with them, using SHA-256. A key comes from a PEM file or, for an
 * empty path, from the active keystore; qvl_sign borrows it for one signature. signAuthChallenge
 * wraps that for base64 input and output and always uses the keystore's key.
 */
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <memory>
#include <sstream>

#include "vantor-common/qvl-basic/crypto/CryptoInternal.h"
#include "vantor-common/qvl-basic/crypto/CryptoUtils.h"
#include "vantor-common/qvl-basic/crypto/Keystore.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"

// The caller owns the returned key and frees it with EVP_PKEY_free. The pass phrase is used for a
// key file only.
EVP_PKEY* CryptoUtils::getPrivateKey(const std::string& keyPath, const std::string& passPhrase) {
  if (keyPath.empty()) {
    std::unique_ptr<Keystore> ks(KeystoreFactory::getActiveKeystore());
    if (!ks || !ks->isAvailable()) {
      QVL_LOG(crypto_detail::logsrc(), QVL_LOGLEVEL_ERROR, "getPrivateKey - Could not initialize keystore");
      return nullptr;
    }
    return ks->getOpensslEvpPkey(DeviceUtils::getQVLPrivateKeyFilename());
  }
  crypto_detail::FilePtr f(std::fopen(keyPath.c_str(), "r"));
  if (!f) {
    QVL_LOG(crypto_detail::logsrc(), QVL_LOGLEVEL_ERROR, "getPrivateKey - Unable to open private key file")
        .add("file", keyPath)
        .addErrno();
    return nullptr;
  }
  return crypto_detail::readPrivateKey(f.get(), passPhrase);
}

CryptoUtils::PkeyPtr CryptoUtils::getPrivateKeySP(const std::string& keyPath, const std::string& passPhrase) {
  EVP_PKEY* key = getPrivateKey(keyPath, passPhrase);
  if (key == nullptr) return {};
  return PkeyPtr(key, EVP_PKEY_free);
}

bool CryptoUtils::qvl_sign(const unsigned char* msg, size_t msgLen, unsigned char*& sig, size_t& sigLen,
                           const std::string& keyPath, const std::string& passPhrase) {
  PkeyPtr key = getPrivateKeySP(keyPath, passPhrase);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t len = 0;
  // The final call without a buffer only asks for the largest signature size.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      (msgLen > 0 && (msg == nullptr || EVP_DigestSignUpdate(ctx.get(), msg, msgLen) != 1)) ||
      EVP_DigestSignFinal(ctx.get(), nullptr, &len) != 1) {
    return false;
  }
  auto* out = static_cast<unsigned char*>(std::malloc(len));
  if (out == nullptr) return false;
  // Sets len to the true length, which can be below the size asked for, as with DSA's DER
  // signatures. The outputs are assigned only after this succeeds.
  if (EVP_DigestSignFinal(ctx.get(), out, &len) != 1) {
    std::free(out);
    return false;
  }
  sig = out;
  sigLen = len;
  return true;
}

bool CryptoUtils::signAuthChallenge(std::string challenge, std::string& out) {
  std::vector<unsigned char> bytes;
  // The signature covers the decoded bytes, not the base64 text. An empty challenge decodes to 0
  // bytes and is refused like a malformed one.
  if (qvl_base64Decode(challenge.c_str(), challenge.size(), bytes) == 0) return false;
  unsigned char* sig = nullptr;
  size_t sigLen = 0;
  if (!qvl_sign(bytes.data(), bytes.size(), sig, sigLen, "", "")) return false;
  std::ostringstream text;
  qvl_base64Encode(sig, sigLen, text);
  std::free(sig);
  out = text.str();
  return true;
}
