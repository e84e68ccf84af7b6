/*
 * Implements signature checks, base64, random text, and the reading, writing and matching of keys
 * and certificates on top of OpenSSL. The PEM readers for strings go through an in-memory BIO,
 * those for files through a FILE or file BIO, and raw library pointers are put under an owner or
 * freed on each path. The base64 forms share one decoder and one encoder: the expected length is
 * computed first, sizes the buffer, and is then compared with what was really decoded. The helpers
 * in crypto_detail also serve the other crypto units.
 */
#include "vantor-common/qvl-basic/crypto/CryptoUtils.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "vantor-common/qvl-basic/core/TextConversions.h"
#include "vantor-common/qvl-basic/crypto/CryptoInternal.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"

namespace crypto_detail {

BasicLog::Source* logsrc() {
  static auto src = BasicLog::make_logsource_instance("vncommon");
  return src.get();
}

namespace {
// Called by the PEM reader to fetch the pass phrase. The bytes are copied without a terminator,
// since the returned length counts. A pass phrase longer than the buffer is not cut but gives 0,
// as a null one does.
int passCallback(char* buf, int size, int, void* u) {
  const auto* pass = static_cast<const std::string*>(u);
  if (pass == nullptr || pass->size() > static_cast<size_t>(size)) return 0;
  std::memcpy(buf, pass->data(), pass->size());
  return static_cast<int>(pass->size());
}
}  // namespace

// Peeks, so the error stays queued for later readers. ERR_error_string_n cuts the text to the
// buffer and terminates it.
std::string latestError() {
  char buf[256];
  ERR_error_string_n(ERR_peek_last_error(), buf, sizeof buf);
  return buf;
}

EVP_PKEY* readPrivateKey(FILE* f, const std::string& passPhrase) {
  // Old entries would otherwise be taken for the outcome of this load.
  ERR_clear_error();
  // The cast only satisfies the void* parameter; passCallback reads the string as const.
  return PEM_read_PrivateKey(f, nullptr, passCallback, const_cast<std::string*>(&passPhrase));
}

}  // namespace crypto_detail

namespace {

using crypto_detail::latestError;

struct BioFree {
  void operator()(BIO* b) const { BIO_free_all(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Takes over the caller's reference, so the raw pointer must not be freed afterwards.
CryptoUtils::PkeyPtr wrap(EVP_PKEY* key) {
  if (key == nullptr) return {};
  return CryptoUtils::PkeyPtr(key, EVP_PKEY_free);
}

// A read-only stream over the text; null when it is too long for the library.
BioPtr textBio(const std::string& text) {
  if (text.size() > static_cast<size_t>(INT_MAX)) return nullptr;
  // The BIO reads the string's own memory without copying it, so text must outlive the BIO.
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Padding gives -1 like any character outside the alphabet, so strictDecode has to test for '='
// itself.
int b64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Decodes whole groups of four; stops at the first character that cannot
// stand where it is (outside the alphabet, a line break, padding before the
// end of a group's data, anything behind a padded group). Gives the number of
// bytes decoded, writing at most cap of them.
size_t strictDecode(const char* text, size_t t, unsigned char* out, size_t cap) {
  size_t n = 0;
  auto put = [&](unsigned v) {
    // Bytes beyond cap are counted but not stored, so the caller can see the excess. "TWFu=" is
    // expected to give 2 bytes yet decodes to 3: the third is dropped here and the lengths then
    // differ.
    if (n < cap) out[n] = static_cast<unsigned char>(v);
    ++n;
  };
  for (size_t i = 0; i + 4 <= t; i += 4) {
    int v[4];
    for (int k = 0; k < 4; ++k) v[k] = b64Value(static_cast<unsigned char>(text[i + k]));
    if (v[0] < 0 || v[1] < 0) break;
    const bool pad2 = text[i + 2] == '=' && text[i + 3] == '=';
    const bool pad1 = !pad2 && v[2] >= 0 && text[i + 3] == '=';
    if (!pad1 && !pad2 && (v[2] < 0 || v[3] < 0)) break;
    // For "TQ==" the values are 19 and 16, giving 19 * 4 + 1 = 77, the letter M. For "TWE=" the
    // next step adds (22 & 15) * 16 + 1 = 97, the letter a.
    put((v[0] << 2) | (v[1] >> 4));
    if (pad2) break;
    put(((v[1] & 0xf) << 4) | (v[2] >> 2));
    if (pad1) break;
    put(((v[2] & 0x3) << 6) | v[3]);
  }
  return n;
}

// Length the text should decode to: floor(3t/4) minus its padding.
size_t expectedLength(const char* text, size_t t) {
  if (t == 0) return 0;
  size_t pad = 0;
  if (text[t - 1] == '=') pad = (t >= 2 && text[t - 2] == '=') ? 2 : 1;
  const size_t full = 3 * t / 4;
  // Text made only of padding would go below zero: "==" has 3 * 2 / 4 = 1 byte but a padding of 2,
  // and gives 0.
  return full >= pad ? full - pad : 0;
}

// Succeeds only when the decoded count equals the expected one. "TWFuTQ" without its padding
// expects 4 bytes but holds one whole group, 3 bytes, and so gives 0. Empty or null text also
// gives 0, but without a log entry, so callers cannot tell it from an error by the result alone.
size_t decodeInto(const char* text, size_t length, unsigned char* out, size_t expected, size_t& decoded) {
  const size_t t = text == nullptr ? 0 : strnlen(text, length);
  decoded = t == 0 ? 0 : strictDecode(text, t, out, expected);
  if (decoded != expected) {
    QVL_LOG(crypto_detail::logsrc(), QVL_LOGLEVEL_ERROR, "Base64 length mismatch:")
        .add("message", std::string(text, t))
        .addInt("length", static_cast<long>(decoded))
        .addInt("decodeLen", static_cast<long>(expected));
    return 0;
  }
  return expected;
}

size_t expectedFor(const char* text, size_t length) {
  // Measures the text with the same strnlen as decodeInto; the buffer size and the later
  // comparison depend on both seeing the same length.
  return text == nullptr ? 0 : expectedLength(text, strnlen(text, length));
}

std::string encode(const unsigned char* bytes, size_t length) {
  if (length == 0) return {};
  // The library takes and returns int lengths, and the text is a third longer than the data, so
  // the limit keeps the text's length within int as well.
  if (bytes == nullptr || length > static_cast<size_t>(INT_MAX / 4 * 3 - 3)) return {};
  // One byte more than the text, because EVP_EncodeBlock ends it with a zero. Four bytes of data
  // need 4 * 2 + 1 = 9, and the resize below cuts that to 8.
  std::string out(4 * ((length + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, static_cast<int>(length));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

}  // namespace

bool CryptoUtils::qvl_validateSignature(const std::string& certPath, const unsigned char* msg, size_t msgLen,
                                        const unsigned char* sig, size_t sigLen, bool base64) {
  X509* cert = getCertFromFile(certPath);
  if (cert == nullptr) return false;
  // X509_get_pubkey hands out its own reference, so the key stays valid after the certificate is
  // freed.
  PkeyPtr key = wrap(X509_get_pubkey(cert));
  X509_free(cert);
  if (!key) {
    QVL_LOG(crypto_detail::logsrc(), QVL_LOGLEVEL_ERROR, "Error getting public key from certificate");
    return false;
  }
  return qvl_validateSignature(key, msg, msgLen, sig, sigLen, base64);
}

bool CryptoUtils::qvl_validateSignature(const PkeyPtr& key, const unsigned char* msg, size_t msgLen,
                                        const unsigned char* sig, size_t sigLen, bool base64) {
  if (!key) return false;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) return false;
  if (msgLen > 0 && (msg == nullptr || EVP_DigestVerifyUpdate(ctx.get(), msg, msgLen) != 1)) return false;
  // Declared outside the branch because sig may point into it until the final verification.
  std::vector<unsigned char> decoded;
  if (base64) {
    if (sig == nullptr || qvl_base64Decode(reinterpret_cast<const char*>(sig), sigLen, decoded) == 0)
      return false;
    sig = decoded.data();
    sigLen = decoded.size();
  }
  if (sig == nullptr || sigLen == 0) return false;
  // A mismatch gives 0 and other failures may give a negative value, so only 1 counts as verified.
  return EVP_DigestVerifyFinal(ctx.get(), sig, sigLen) == 1;
}

size_t CryptoUtils::qvl_base64Decode(const char* text, size_t length, unsigned char*& out, size_t& outLen) {
  const size_t expected = expectedFor(text, length);
  // The extra byte keeps a zero behind the data and makes the block non-empty for empty text. The
  // block is handed out even when decoding fails, so the caller frees it whatever the result.
  out = static_cast<unsigned char*>(std::calloc(expected + 1, 1));
  outLen = 0;
  if (out == nullptr) return 0;
  size_t decoded = 0;
  const size_t result = decodeInto(text, length, out, expected, decoded);
  // After a mismatch this is the number of bytes actually stored, while the result is 0.
  outLen = decoded < expected ? decoded : expected;
  return result;
}

size_t CryptoUtils::qvl_base64Decode(const char* text, size_t length, std::vector<unsigned char>& out) {
  const size_t expected = expectedFor(text, length);
  // On failure the vector keeps this size and whatever was decoded, so callers must go by the
  // result and not by the vector's contents.
  out.resize(expected);
  size_t decoded = 0;
  return decodeInto(text, length, out.data(), expected, decoded);
}

unsigned long CryptoUtils::qvl_base64Encode(const unsigned char* bytes, size_t length, char*& out,
                                            unsigned long& outLen) {
  // Data that is empty or cannot be encoded becomes an empty string: the caller still gets a block
  // to free, with a length of 0. If malloc fails, outLen is not touched.
  const std::string text = encode(bytes, length);
  out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) return 0;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  outLen = text.size();
  return outLen;
}

unsigned long CryptoUtils::qvl_base64Encode(const unsigned char* bytes, size_t length, std::ostream& out) {
  const std::string text = encode(bytes, length);
  out << text;
  return text.size();
}

std::string CryptoUtils::random_hex(unsigned n) {
  // Rounds up to whole bytes, so n = 5 draws 3 bytes and gives 6 digits. An empty result for n
  // above 0 means that the random generator failed.
  std::vector<unsigned char> bytes((n + 1) / 2);
  if (!bytes.empty() && RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return {};
  std::string out;
  render_bytes(out, reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()), true, '\0');
  return out;
}

std::string CryptoUtils::random_base64(unsigned n) {
  // Draws just enough bytes for n characters of data, so that cutting to n also removes any
  // padding. For n = 10 it draws (30 + 2) / 4 = 8 bytes, encoded as 12 characters with one '=',
  // and cut to 10.
  std::vector<unsigned char> bytes((3 * static_cast<size_t>(n) + 2) / 4);
  if (!bytes.empty() && RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return {};
  std::string text = encode(bytes.data(), bytes.size());
  if (text.size() > n) text.resize(n);
  return text;
}

// Proves that the keys belong together by signing 64 random bytes with the private key and
// verifying the result with the public one. A null key on either side counts as a failure and is
// logged.
bool CryptoUtils::validateKeyPair(EVP_PKEY* publicKey, EVP_PKEY* privateKey) {
  unsigned char msg[64];
  std::vector<unsigned char> sig;
  size_t sigLen = 0;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  bool signedOk = ctx && privateKey != nullptr && RAND_bytes(msg, sizeof msg) == 1 &&
                  EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, privateKey) == 1 &&
                  EVP_DigestSignUpdate(ctx.get(), msg, sizeof msg) == 1 &&
                  EVP_DigestSignFinal(ctx.get(), nullptr, &sigLen) == 1;
  if (signedOk) {
    sig.resize(sigLen);
    // sigLen now holds the real length, which may be below sig.size(); the verification must use
    // sigLen.
    signedOk = EVP_DigestSignFinal(ctx.get(), sig.data(), &sigLen) == 1;
  }
  if (!signedOk) {
    QVL_LOG(crypto_detail::logsrc(), QVL_LOGLEVEL_ERROR,
            "validateKeyPair failed to sign test message using private key")
        .add("err", latestError());
    return false;
  }
  // The context still carries the signing operation and is reset before it is used to verify.
  const bool verified = publicKey != nullptr && EVP_MD_CTX_reset(ctx.get()) == 1 &&
                        EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, publicKey) == 1 &&
                        EVP_DigestVerifyUpdate(ctx.get(), msg, sizeof msg) == 1 &&
                        EVP_DigestVerifyFinal(ctx.get(), sig.data(), sigLen) == 1;
  if (!verified) {
    QVL_LOG(crypto_detail::logsrc(), QVL_LOGLEVEL_ERROR,
            "validateKeyPair failed to verify test signature using public key")
        .add("err", latestError());
  }
  return verified;
}

int CryptoUtils::getFingerprint(const std::string& pem, std::string& out) {
  X509* cert = getCertFromPEM(pem);
  if (cert == nullptr) {
    QVL_LOG(crypto_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "Error reading certificate");
    ERR_clear_error();
    return -1;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  const int ok = X509_digest(cert, EVP_sha1(), md, &n);
  // The result is kept in ok so that the certificate is freed on both paths. On failure nothing
  // has been added to out.
  X509_free(cert);
  if (ok != 1) return -1;
  render_bytes(out, reinterpret_cast<const char*>(md), static_cast<int>(n), true, '\0');
  return 0;
}

// The caller owns the key; null means that generation failed.
EVP_PKEY* CryptoUtils::newRSAKey(unsigned bits) {
  return EVP_RSA_gen(bits);
}

CryptoUtils::PkeyPtr CryptoUtils::getPublicKeyFromFile(const std::string& path) {
  crypto_detail::FilePtr f(std::fopen(path.c_str(), "r"));
  if (!f) {
    QVL_LOG(crypto_detail::logsrc(), QVL_LOGLEVEL_ERROR,
            "getPublicKeyFromFile - Unable to open public key file")
        .add("file", path)
        .addErrno();
    return {};
  }
  ERR_clear_error();
  // Expects a "PUBLIC KEY" PEM block; a certificate file is not accepted here.
  PkeyPtr key = wrap(PEM_read_PUBKEY(f.get(), nullptr, nullptr, nullptr));
  if (!key) {
    QVL_LOG(crypto_detail::logsrc(), QVL_LOGLEVEL_ERROR, "getPublicKeyFromFile - Invalid public key")
        .add("file", path)
        .addErrno();
  }
  return key;
}

CryptoUtils::PkeyPtr CryptoUtils::getPublicKeyFromPEM(const std::string& pem) {
  BioPtr bio = textBio(pem);
  if (!bio) return {};
  return wrap(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
}

// Writes only the public half to memory as PEM and reads it back, so the result is a separate key
// object without the private part.
CryptoUtils::PkeyPtr CryptoUtils::getPublicKeyFromPrivateKey(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || key == nullptr || PEM_write_bio_PUBKEY(bio.get(), key) != 1) return {};
  return wrap(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
}

bool CryptoUtils::writePEMFromPublicKey(const PkeyPtr& key, const std::string& path) {
  crypto_detail::FilePtr f(std::fopen(path.c_str(), "w"));
  if (!f) {
    QVL_LOG(crypto_detail::logsrc(), QVL_LOGLEVEL_ERROR,
            "CryptoUtils::writePEMFromPublicKey failed to to open file to write")
        .add("path", path);
    return false;
  }
  if (!key || PEM_write_PUBKEY(f.get(), key.get()) != 1) {
    QVL_LOG(crypto_detail::logsrc(), QVL_LOGLEVEL_ERROR,
            "CryptoUtils::writePEMFromPublicKey failed to extract PEM data from public key")
        .add("path", path);
    return false;
  }
  // Written data may still sit in the stream's buffer, and FilePtr ignores what fclose returns, so
  // a full disk must be noticed at this flush.
  return std::fflush(f.get()) == 0;
}

CryptoUtils::PkeyPtr CryptoUtils::getPublicKeyFromCertPEM(const std::string& pem) {
  X509* cert = getCertFromPEM(pem);
  if (cert == nullptr) return {};
  PkeyPtr key = wrap(X509_get_pubkey(cert));
  X509_free(cert);
  return key;
}

X509* CryptoUtils::getCertFromFile(const std::string& path) {
  BioPtr bio(BIO_new(BIO_s_file()));
  if (!bio) {
    QVL_LOG(crypto_detail::logsrc(), QVL_LOGLEVEL_ERROR, "getCertFromFile() - OpenSSL BIO init error!");
    return nullptr;
  }
  if (BIO_read_filename(bio.get(), path.c_str()) != 1) {
    // isProvisioned may change errno, so the value is saved and put back for addErrno. Before
    // provisioning, an unreadable file is not logged.
    const int err = errno;
    if (DeviceUtils::isProvisioned()) {
      errno = err;
      QVL_LOG(crypto_detail::logsrc(), QVL_LOGLEVEL_ERROR, "getCertFromFile() - Error reading file!")
          .add("path", path)
          .addErrno();
    }
    return nullptr;
  }
  // Reads the first certificate in the file; later ones are ignored.
  X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  if (cert == nullptr) {
    QVL_LOG(crypto_detail::logsrc(), QVL_LOGLEVEL_ERROR,
            "getCertFromFile() - Error loading cert into memory!")
        .add("path", path);
  }
  return cert;
}

X509* CryptoUtils::getCertFromPEM(const std::string& pem) {
  BioPtr bio = textBio(pem);
  // Text too long for textBio takes the same path as an unreadable certificate: logged, with a
  // null result.
  X509* cert = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (cert == nullptr) {
    // A key handed in by mistake must not reach the log.
    const bool secret = pem.find("PRIVATE KEY") != std::string::npos;
    QVL_LOG(crypto_detail::logsrc(), QVL_LOGLEVEL_ERROR, "getCertFromPEM() - Error loading cert into memory!")
        .add("pem", secret ? std::string("<private key withheld>") : pem);
  }
  return cert;
}

std::string CryptoUtils::getDN(const X509* cert) {
  if (cert == nullptr) return {};
  char buf[1024];
  // With a buffer given, the library allocates nothing to free and cuts the name to at most 1023
  // characters.
  if (X509_NAME_oneline(X509_get_subject_name(cert), buf, sizeof buf) == nullptr) return {};
  return buf;
}
