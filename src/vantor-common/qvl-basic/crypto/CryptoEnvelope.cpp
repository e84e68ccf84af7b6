// RSA encryption of short messages and AES-256 envelopes sealed for one
// recipient's public key.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "vantor-common/qvl-basic/crypto/CryptoInternal.h"
#include "vantor-common/qvl-basic/crypto/CryptoUtils.h"

// Filled during static initialisation. Code that runs earlier reads 0, which makes both envelope
// functions refuse.
int CryptoUtils::aes_256_cbc_iv_size = EVP_CIPHER_get_iv_length(EVP_aes_256_cbc());

namespace {

using crypto_detail::latestError;

// The header holds the length of the encrypted key as a 64-bit integer in the machine's own byte
// order, so both ends must agree on that order.
constexpr size_t kEnvelopeHeaderSize = sizeof(int64_t);
// One AES block: the spare room padding may take.
constexpr size_t kBlock = 16;
// The cipher calls count bytes in int; keep every length well inside it.
constexpr size_t kMaxData = INT_MAX / 2;

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

void warn(const char* text, const std::string& error) {
  QVL_LOG(crypto_detail::logsrc(), QVL_LOGLEVEL_WARN, text).add("error", error);
}

// The direct operations differ only in their two library calls.
using InitFn = int (*)(EVP_PKEY_CTX*);
using RunFn = int (*)(EVP_PKEY_CTX*, unsigned char*, size_t*, const unsigned char*, size_t);

// Runs one RSA operation in two passes: the first asks for the output size, the second writes.
// Every failure is logged and gives an empty vector, so a caller cannot tell a decrypted empty
// message from a failure.
std::vector<unsigned char> rsaDirect(EVP_PKEY* key, const unsigned char* data, size_t len, InitFn init,
                                     RunFn run, const char* failure) {
  if (data == nullptr && len > 0) {
    warn(failure, "no data");
    return {};
  }
  // Drops errors that earlier calls left in this thread's queue, so they are not mixed with those
  // of this operation.
  ERR_clear_error();
  PkeyCtxPtr ctx(key != nullptr ? EVP_PKEY_CTX_new(key, nullptr) : nullptr);
  if (!ctx || init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0) {
    warn(failure, latestError());
    return {};
  }
  size_t outLen = 0;
  // With a null output buffer the library only reports how much room is needed.
  if (run(ctx.get(), nullptr, &outLen, data, len) <= 0) {
    warn(failure, latestError());
    return {};
  }
  if (outLen == 0) {
    warn(failure, "no data to output");
    return {};
  }
  std::vector<unsigned char> out(outLen);
  if (run(ctx.get(), out.data(), &outLen, data, len) <= 0) {
    warn(failure, latestError());
    return {};
  }
  // The first pass gives an upper bound. A decrypted message is shorter than the key size, and
  // without this the tail would be zero bytes.
  out.resize(outLen);
  return out;
}

// Turns a negative size into 0, so callers have a single value to refuse.
size_t ivSize() {
  return CryptoUtils::aes_256_cbc_iv_size > 0 ? static_cast<size_t>(CryptoUtils::aes_256_cbc_iv_size) : 0;
}

}  // namespace

std::vector<unsigned char> CryptoUtils::encryptWithPublicKey(EVP_PKEY* key, const unsigned char* data,
                                                             size_t len) {
  return rsaDirect(key, data, len, EVP_PKEY_encrypt_init, EVP_PKEY_encrypt,
                   "Error encrypting with public key");
}

std::vector<unsigned char> CryptoUtils::decryptWithPrivateKey(EVP_PKEY* key, const unsigned char* data,
                                                              size_t len) {
  return rsaDirect(key, data, len, EVP_PKEY_decrypt_init, EVP_PKEY_decrypt,
                   "Error decrypting with private key");
}

std::shared_ptr<unsigned char[]> CryptoUtils::encryptAESWithPublicKey(EVP_PKEY* key,
                                                                      const unsigned char* data, size_t len,
                                                                      unsigned long* outLen) {
  const int k = key != nullptr ? EVP_PKEY_get_size(key) : 0;
  const size_t iv = ivSize();
  if (k <= 0 || iv == 0 || (data == nullptr && len > 0) || len > kMaxData) {
    warn("Error encrypting with public key - init", k <= 0 ? "no key" : "bad data");
    return {};
  }
  // Layout: header, key field of k bytes, IV, ciphertext. With a 2048-bit key, k is 256, so the
  // key starts at 8, the IV at 264 and the data at 280.
  const size_t keyOff = kEnvelopeHeaderSize;
  const size_t ivOff = keyOff + static_cast<size_t>(k);
  const size_t dataOff = ivOff + iv;
  // Zeroed, because the encrypted key may be shorter than its field and the unused bytes go out
  // with the envelope. The extra block holds the padding, which is a full 16 bytes when len is a
  // multiple of 16.
  std::shared_ptr<unsigned char[]> block(new unsigned char[dataOff + len + kBlock]());

  ERR_clear_error();
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  unsigned char* ek = block.get() + keyOff;
  int ekLen = 0;
  // Makes a random AES key and IV, writes the IV into the block and the key, encrypted for the
  // recipient, through ek. The last argument is the number of recipients.
  if (!ctx || EVP_SealInit(ctx.get(), EVP_aes_256_cbc(), &ek, &ekLen, block.get() + ivOff, &key, 1) != 1) {
    warn("Error encrypting with public key - init", latestError());
    return {};
  }
  const int64_t header = ekLen;
  std::memcpy(block.get(), &header, kEnvelopeHeaderSize);

  int written = 0;
  // An empty message skips this step, and the final call still writes one block of padding.
  if (len > 0 &&
      EVP_SealUpdate(ctx.get(), block.get() + dataOff, &written, data, static_cast<int>(len)) != 1) {
    warn("Error encrypting with public key - update", latestError());
    return {};
  }
  int tail = 0;
  if (EVP_SealFinal(ctx.get(), block.get() + dataOff + written, &tail) != 1) {
    warn("Error encrypting with public key - finalize", latestError());
    return {};
  }
  // Set on success only. A message of 100 bytes under a 2048-bit key gives 280 + 112 = 392.
  if (outLen != nullptr) *outLen = dataOff + static_cast<size_t>(written) + static_cast<size_t>(tail);
  return block;
}

std::shared_ptr<unsigned char[]> CryptoUtils::decryptAESWithPrivateKey(
    EVP_PKEY* key, unsigned long* outLen, std::shared_ptr<unsigned char[]> envelope,
    unsigned long envelopeLen) {
  const int k = key != nullptr ? EVP_PKEY_get_size(key) : 0;
  const size_t iv = ivSize();
  if (k <= 0 || iv == 0 || !envelope) {
    warn("Error decrypting with private key - init", k <= 0 ? "no key" : "no envelope");
    return {};
  }
  // The offsets come from the size of the private key, so they match only envelopes sealed for a
  // key of the same size.
  const size_t ivOff = kEnvelopeHeaderSize + static_cast<size_t>(k);
  const size_t dataOff = ivOff + iv;
  // Must come before the subtraction below, which is unsigned and would wrap for a short envelope.
  if (envelopeLen < dataOff) {
    warn("Error decrypting with private key - init", "envelope too short");
    return {};
  }
  int64_t ekLen = 0;
  std::memcpy(&ekLen, envelope.get(), kEnvelopeHeaderSize);
  // The header is outside input: a length that does not fit the key field
  // would make the library read elsewhere.
  const size_t c = envelopeLen - dataOff;
  if (ekLen <= 0 || ekLen > k || c > kMaxData) {
    warn("Error decrypting with private key - init", "bad envelope header");
    return {};
  }

  ERR_clear_error();
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_OpenInit(ctx.get(), EVP_aes_256_cbc(), envelope.get() + kEnvelopeHeaderSize,
                           static_cast<int>(ekLen), envelope.get() + ivOff, key) != 1) {
    warn("Error decrypting with private key - init", latestError());
    return {};
  }
  // The library may write up to one block more than its input while decrypting, hence the spare
  // room.
  std::shared_ptr<unsigned char[]> out(new unsigned char[c + kBlock]());
  int written = 0;
  if (c > 0 &&
      EVP_OpenUpdate(ctx.get(), out.get(), &written, envelope.get() + dataOff, static_cast<int>(c)) != 1) {
    warn("Error decrypting with private key - update", latestError());
    return {};
  }
  int tail = 0;
  // Removes the padding and fails if it is malformed. The text decrypted so far is then released
  // with out and not returned.
  if (EVP_OpenFinal(ctx.get(), out.get() + written, &tail) != 1) {
    warn("Error decrypting with private key - final", latestError());
    return {};
  }
  // The update holds back the last block until the padding is checked: 112 bytes of ciphertext for
  // a 100-byte message give 96 here and 4 from the final call.
  if (outLen != nullptr) *outLen = static_cast<unsigned long>(written) + static_cast<unsigned long>(tail);
  return out;
}
