// The system's one gateway to the crypto library: signatures with SHA-256,
// strict single-line base64, random strings, keys and certificates in PEM,
// the device key's signatures and the HIT and LSI of a key. Every member is
// static and keeps no state (bar the LSI prefix, fixed at its first use).
#pragma once

#include <netinet/in.h>
#include <openssl/types.h>

#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

class IPAddress;

class CryptoUtils {
 public:
  // Carries EVP_PKEY_free; empty means failure.
  using PkeyPtr = std::shared_ptr<EVP_PKEY>;

  // Signatures (SHA-256). With base64 set the signature is its base64 text.
  static bool qvl_validateSignature(const std::string& certPath, const unsigned char* msg, size_t msgLen,
                                    const unsigned char* sig, size_t sigLen, bool base64);
  static bool qvl_validateSignature(const PkeyPtr& key, const unsigned char* msg, size_t msgLen,
                                    const unsigned char* sig, size_t sigLen, bool base64);

  // Base64 on one line with padding. Decoding reads at most length bytes
  // and stops at a zero byte; any text that does not decode to exactly its
  // expected length gives 0. The pointer forms hand out malloc blocks with a
  // zero byte behind the data, which the caller frees.
  static size_t qvl_base64Decode(const char* text, size_t length, unsigned char*& out, size_t& outLen);
  static size_t qvl_base64Decode(const char* text, size_t length, std::vector<unsigned char>& out);
  static unsigned long qvl_base64Encode(const unsigned char* bytes, size_t length, char*& out,
                                        unsigned long& outLen);
  static unsigned long qvl_base64Encode(const unsigned char* bytes, size_t length, std::ostream& out);

  // Random text: random_hex gives 2*ceil(n/2) lowercase digits.
  static std::string random_hex(unsigned n);
  static std::string random_base64(unsigned n);

  static bool validateKeyPair(EVP_PKEY* publicKey, EVP_PKEY* privateKey);
  // Appends the SHA-1 of the certificate's DER form as 40 lowercase digits.
  static int getFingerprint(const std::string& pem, std::string& out);
  static EVP_PKEY* newRSAKey(unsigned bits);
  static PkeyPtr getPublicKeyFromFile(const std::string& path);
  static PkeyPtr getPublicKeyFromPEM(const std::string& pem);
  static PkeyPtr getPublicKeyFromPrivateKey(EVP_PKEY* key);
  static bool writePEMFromPublicKey(const PkeyPtr& key, const std::string& path);
  static PkeyPtr getPublicKeyFromCertPEM(const std::string& pem);
  // The caller frees the certificate with X509_free.
  static X509* getCertFromFile(const std::string& path);
  static X509* getCertFromPEM(const std::string& pem);
  static std::string getDN(const X509* cert);

  // Private keys and signing. An empty key path means the device key of the
  // active keystore. qvl_sign's signature is a malloc block the caller frees.
  static bool qvl_sign(const unsigned char* msg, size_t msgLen, unsigned char*& sig, size_t& sigLen,
                       const std::string& keyPath, const std::string& passPhrase);
  static EVP_PKEY* getPrivateKey(const std::string& keyPath, const std::string& passPhrase);
  static PkeyPtr getPrivateKeySP(const std::string& keyPath, const std::string& passPhrase);
  static bool signAuthChallenge(std::string challenge, std::string& out);

  // HITs (0, or -1 on failure) and the LSI of a HIT.
  static int qvl_getHITFromPkey(EVP_PKEY* key, in6_addr& hit);
  static int qvl_getHITFromCert(const std::string& pem, in6_addr& hit);
  static int qvl_getHITFromCert(const X509* cert, in6_addr& hit);
  static int qvl_getHITFromPubkey(const std::string& pem, in6_addr& hit);
  static int qvl_getHITFromPrivkey(in6_addr& hit);
  // Leaves hit unchanged on failure.
  static int qvl_getHITFromPrivkey(IPAddress& hit);
  static int qvl_hit2lsi(in_addr& lsi, const in6_addr& hit);

  // Encryption for the holder of the private key. The direct forms use RSA
  // PKCS#1 v1.5 (at most K - 11 bytes of data for a K-byte key). An envelope
  // is [8-byte encrypted-key length, host order][encrypted AES-256 key, K
  // bytes][IV][AES-256-CBC data]; its block may be longer than outLen. Empty
  // results mean failure; the out-lengths are then left unchanged.
  static int aes_256_cbc_iv_size;
  static std::vector<unsigned char> encryptWithPublicKey(EVP_PKEY* key, const unsigned char* data,
                                                         size_t len);
  static std::vector<unsigned char> decryptWithPrivateKey(EVP_PKEY* key, const unsigned char* data,
                                                          size_t len);
  static std::shared_ptr<unsigned char[]> encryptAESWithPublicKey(EVP_PKEY* key, const unsigned char* data,
                                                                  size_t len, unsigned long* outLen);
  static std::shared_ptr<unsigned char[]> decryptAESWithPrivateKey(EVP_PKEY* key, unsigned long* outLen,
                                                                   std::shared_ptr<unsigned char[]> envelope,
                                                                   unsigned long envelopeLen);
};

extern "C" {
// Length of the key's Host Identity encoding (RSA or DSA), written to out
// when out is not null; 0 for a null key or a key without encoding.
int khi_hi_input(EVP_PKEY* key, unsigned char* out);
// 1 when the key's HIT was written to hit, 0 otherwise.
int hi_to_hit(EVP_PKEY* key, in6_addr* hit);
}
