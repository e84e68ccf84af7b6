/*
 * Builds a small certificate authority tree with OpenSSL for tests and puts its certificates and
 * keys into files. A key from newKey goes through makeCert into a Credential. TestCa signs further
 * credentials with its own, and TestPki holds a root, an intermediate, an unrelated second root
 * and the leaves issued from them. The tree is made fresh, shared across the process, or restored
 * from a file that holds the authority and the manager's key. Issuers must exist before what they
 * sign, and failures in key generation, signing or file writing are thrown as std::runtime_error.
 */
#include "testmgr/TestPki.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "vantor-common/qvl-basic/crypto/CryptoUtils.h"

namespace velomar::testmgr {
namespace {

// Ties the raw pointer to its OpenSSL free function. A null passes through as an empty pointer,
// which keptIn relies on to detect a failed PEM read.
X509Ptr wrap(X509* c) {
  return X509Ptr(c, X509_free);
}
PkeyPtr wrap(EVP_PKEY* k) {
  return PkeyPtr(k, EVP_PKEY_free);
}

// Takes over the BIO and frees it. The text is copied out first, because data points into the
// BIO's own buffer.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

PkeyPtr newKey(KeyKind kind) {
  // The RSA size is a variadic argument that OpenSSL reads as size_t, so a plain int literal would
  // have the wrong type there.
  EVP_PKEY* k = kind == KeyKind::Rsa2048 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048})
                                         : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (k == nullptr) throw std::runtime_error("test pki: key generation failed");
  return wrap(k);
}

// Value is in OpenSSL's configuration syntax. The context supplies both certificates, since "hash"
// reads the subject's key and "keyid" the issuer's identifier. X509_add_ext stores a copy, so the
// extension made here is freed on success and failure alike.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1) {
    X509_EXTENSION_free(ext);
    throw std::runtime_error("test pki: extension refused");
  }
  X509_EXTENSION_free(ext);
}

// Signs a new certificate for key; a null issuer makes it self-signed.
X509Ptr makeCert(const std::string& cn, EVP_PKEY* key, X509* issuerCert, EVP_PKEY* issuerKey, bool ca,
                 TestCa::Use use, long from, long validFor) {
  X509Ptr cert = wrap(X509_new());
  X509* c = cert.get();
  // The field counts from zero, so 2 means X.509 version 3, the version that permits extensions.
  X509_set_version(c, 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the encoded serial within eight bytes: a first byte of 0x9c becomes
  // 0x1c, while 0x9c would need a zero byte in front to stay positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c));
  BN_free(bn);
  // Both arguments are seconds, and validFor counts from the start, not from now: from = -3600
  // with validFor = 86400 ends 82800 seconds, or 23 hours, from now. A negative sum gives a
  // certificate that has already expired.
  X509_gmtime_adj(X509_getm_notBefore(c), from);
  X509_gmtime_adj(X509_getm_notAfter(c), from + validFor);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Velomar Test"),
                             -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                             -1, 0);
  // A self-signed certificate is its own issuer, so the subject name must be complete before it is
  // copied into the issuer name.
  X509* issuer = issuerCert != nullptr ? issuerCert : c;
  X509_set_issuer_name(c, X509_get_subject_name(issuer));
  if (ca) {
    addExt(c, issuer, NID_basic_constraints, "critical,CA:TRUE");
    addExt(c, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(c, issuer, NID_basic_constraints, "critical,CA:FALSE");
    addExt(c, issuer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExt(c, issuer, NID_ext_key_usage,
           use == TestCa::Use::Server   ? "serverAuth"
           : use == TestCa::Use::Client ? "clientAuth"
                                        : "serverAuth,clientAuth");
  }
  // Hashes the public key, which therefore has to be set already. Certificates issued below this
  // one copy the identifier.
  addExt(c, issuer, NID_subject_key_identifier, "hash");
  // With "always", a missing subject key identifier in the issuer is an error, so addExt throws. A
  // self-signed certificate goes without this extension.
  if (issuerCert != nullptr) addExt(c, issuer, NID_authority_key_identifier, "keyid:always");
  // Signing comes last because the signature covers all the fields and extensions set above. The
  // return value is the signature's length, hence the test for zero or less.
  if (X509_sign(c, issuerKey != nullptr ? issuerKey : key, EVP_sha256()) <= 0) {
    throw std::runtime_error("test pki: signing failed");
  }
  return cert;
}

}  // namespace

// Writes this certificate alone; the chain is left out.
std::string Credential::certPem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert.get());
  return bioText(bio);
}

// An empty pass phrase gives an unencrypted key; any other encrypts it with AES-256-CBC.
std::string Credential::keyPem(const std::string& passPhrase) const {
  BIO* bio = BIO_new(BIO_s_mem());
  if (passPhrase.empty()) {
    PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    PEM_write_bio_PrivateKey(bio, key.get(), EVP_aes_256_cbc(),
                             reinterpret_cast<const unsigned char*>(passPhrase.data()),
                             static_cast<int>(passPhrase.size()), nullptr, nullptr);
  }
  return bioText(bio);
}

std::string Credential::publicKeyPem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key.get());
  return bioText(bio);
}

// Depends on the key alone, so certificates issued for the same key share one HIT.
in6_addr Credential::hit() const {
  in6_addr out{};
  if (CryptoUtils::qvl_getHITFromPkey(key.get(), out) != 0)
    throw std::runtime_error("test pki: key has no HIT");
  return out;
}

std::string Credential::hitText() const {
  const in6_addr h = hit();
  char text[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, &h, text, sizeof text);
  return text;
}

std::string Credential::lsiText() const {
  const in6_addr h = hit();
  return "1." + std::to_string(h.s6_addr[13]) + "." + std::to_string(h.s6_addr[14]) + "." +
         std::to_string(h.s6_addr[15]);
}

// SHA-1 over the encoded certificate, as 40 lowercase hex digits without separators. Byte 0xa7
// gives 'a' from its high half (10) and '7' from its low half.
std::string Credential::fingerprint() const {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  X509_digest(cert.get(), EVP_sha1(), md, &len);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

TestCa::TestCa(const std::string& commonName) {
  // CA keys are EC: quick to make, and nothing derives a HIT from them.
  self_.key = newKey(KeyKind::EcP256);
  // Validity starts an hour in the past, so a clock slightly behind still accepts the certificate,
  // and runs 3650 days from there.
  self_.cert = makeCert(commonName, self_.key.get(), nullptr, nullptr, true, Use::Both, -3600, 86400L * 3650);
}

TestCa::TestCa(const TestCa& issuer, const std::string& commonName) {
  self_.key = newKey(KeyKind::EcP256);
  self_.cert = makeCert(commonName, self_.key.get(), issuer.cert(), issuer.self_.key.get(), true, Use::Both,
                        -3600, 86400L * 3650);
  // The issuer's own chain, minus the root, follows the issuer.
  if (X509_check_issued(issuer.cert(), issuer.cert()) != X509_V_OK) {
    // Nearest issuer first. An intermediate directly under the root keeps an empty chain; a CA
    // below that intermediate gets the intermediate alone.
    self_.chain.push_back(issuer.self_.cert);
    self_.chain.insert(self_.chain.end(), issuer.self_.chain.begin(), issuer.self_.chain.end());
  }
}

// Uses the credential as given, chain included. An empty chain is right for a root or for a CA
// directly under one.
TestCa::TestCa(Credential self) : self_(std::move(self)) {}

Credential TestCa::issue(const std::string& commonName, KeyKind kind, Use use, long from,
                         long validFor) const {
  return issueFor(newKey(kind), commonName, use, from, validFor);
}

Credential TestCa::issueFor(PkeyPtr key, const std::string& commonName, Use use, long from,
                            long validFor) const {
  Credential out;
  out.key = std::move(key);
  out.cert = makeCert(commonName, out.key.get(), cert(), self_.key.get(), false, use, from, validFor);
  // A certificate that can have issued itself marks a root, which is left out of the chain. A leaf
  // from the intermediate therefore carries the intermediate, and a leaf from a root carries
  // nothing.
  if (X509_check_issued(cert(), cert()) != X509_V_OK) {
    out.chain.push_back(self_.cert);
    out.chain.insert(out.chain.end(), self_.chain.begin(), self_.chain.end());
  }
  return out;
}

// The intermediate is signed during initialisation, so root_ has to be declared ahead of
// intermediate_ in the class: members are initialised in declaration order, whatever this list
// says.
TestPki::TestPki()
    : root_("Velomar Test Root CA"),
      intermediate_(root_, "Velomar Test Intermediate CA"),
      otherRoot_("Other Test Root CA") {
  manager_ = intermediate_.issue("dirigon.test", KeyKind::Rsa2048, TestCa::Use::Server);
  manager2_ = intermediate_.issue("dirigon2.test", KeyKind::Rsa2048, TestCa::Use::Server);
  // Same common name as manager_ but under the unrelated root, so a check that tells the two apart
  // is judging the issuer, not the name.
  foreignManager_ = otherRoot_.issue("dirigon.test", KeyKind::Rsa2048, TestCa::Use::Server);
  device_ = intermediate_.issue("device.test", KeyKind::Rsa2048, TestCa::Use::Client);
  customer_ = intermediate_.issue("customer.test", KeyKind::Rsa2048, TestCa::Use::Client);
  foreignDevice_ = otherRoot_.issue("device.test", KeyKind::Rsa2048, TestCa::Use::Client);
}

// Only the root, the intermediate and the manager's key carry over. The manager's certificate is
// issued anew for that key, and the other leaves and the second root get new keys each time.
TestPki::TestPki(TestCa root, TestCa intermediate, PkeyPtr managerKey)
    : root_(std::move(root)), intermediate_(std::move(intermediate)), otherRoot_("Other Test Root CA") {
  manager_ = intermediate_.issueFor(std::move(managerKey), "dirigon.test", TestCa::Use::Server);
  manager2_ = intermediate_.issue("dirigon2.test", KeyKind::Rsa2048, TestCa::Use::Server);
  foreignManager_ = otherRoot_.issue("dirigon.test", KeyKind::Rsa2048, TestCa::Use::Server);
  device_ = intermediate_.issue("device.test", KeyKind::Rsa2048, TestCa::Use::Client);
  customer_ = intermediate_.issue("customer.test", KeyKind::Rsa2048, TestCa::Use::Client);
  foreignDevice_ = otherRoot_.issue("device.test", KeyKind::Rsa2048, TestCa::Use::Client);
}

const TestPki& TestPki::shared() {
  // Built on first use and once per process, which spares each caller the generation of six RSA
  // keys. Initialisation of a local static is thread-safe.
  static const TestPki pki;
  return pki;
}

TestPki TestPki::keptIn(const std::string& file) {
  if (!std::filesystem::exists(file)) {
    TestPki made;
    // Written whole under another name first: a start cut short leaves no
    // half file that the next one would refuse.
    const std::string temporary = file + ".new";
    // The order of these blocks is the file format that the reads below depend on. The keys are
    // unencrypted, hence the owner-only mode.
    writeFileOrThrow(temporary,
                     made.root_.credential().certPem() + made.root_.credential().keyPem() +
                         made.intermediate_.credential().certPem() +
                         made.intermediate_.credential().keyPem() + made.manager_.keyPem(),
                     0600);
    if (::rename(temporary.c_str(), file.c_str()) != 0) throw std::runtime_error("cannot write " + file);
    return made;
  }
  std::string text;
  {
    std::FILE* f = std::fopen(file.c_str(), "rb");
    if (f == nullptr) throw std::runtime_error("cannot read " + file);
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
    std::fclose(f);
  }
  // The BIO reads text in place without copying it, so text must stay unchanged until the BIO is
  // freed.
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  const auto cert = [&] { return wrap(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)); };
  const auto key = [&] { return wrap(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr)); };
  // In the order written: each read takes the next block.
  Credential root{cert(), key(), {}};
  // Braces fix the evaluation order from left to right, so the certificate is read before its key.
  // Parentheses around function arguments would not guarantee that.
  Credential intermediate{cert(), key(), {}};
  PkeyPtr managerKey = key();
  BIO_free(bio);
  // The null tests stand first so that && stops before a check receives a missing certificate or
  // key. The rest confirms that each key fits its certificate, that the root issued itself and the
  // intermediate, and that the manager's key is RSA.
  const bool whole = root.cert && root.key && intermediate.cert && intermediate.key && managerKey &&
                     X509_check_private_key(root.cert.get(), root.key.get()) == 1 &&
                     X509_check_private_key(intermediate.cert.get(), intermediate.key.get()) == 1 &&
                     X509_check_issued(root.cert.get(), root.cert.get()) == X509_V_OK &&
                     X509_check_issued(root.cert.get(), intermediate.cert.get()) == X509_V_OK &&
                     EVP_PKEY_get_base_id(managerKey.get()) == EVP_PKEY_RSA;
  // Failed PEM reads leave entries in the thread's OpenSSL error queue, where a later TLS call
  // could mistake them for its own.
  ERR_clear_error();
  if (!whole)
    throw std::runtime_error(file +
                             " holds no kept authority (a root, an intermediate and the manager's RSA key, "
                             "with their certificates, in PEM): remove it for a new authority");
  return TestPki(TestCa(std::move(root)), TestCa(std::move(intermediate)), std::move(managerKey));
}

// With the intermediate included, a client that presents only its leaf can still be linked to the
// root.
std::vector<X509Ptr> TestPki::trustedClientCas() const {
  return {root_.credential().cert, intermediate_.credential().cert};
}

// A null device installs the default one. The pass phrase file ends in a newline that is not part
// of the phrase the key is encrypted with.
void TestPki::installDevice(const std::string& configDir, const std::string& passPhrase,
                            bool withIntermediate, const Credential* device) const {
  const Credential& cred = device != nullptr ? *device : device_;
  writeFileOrThrow(configDir + "/device.pem", cred.certPem());
  writeFileOrThrow(configDir + "/device.key", cred.keyPem(passPhrase), 0600);
  writeFileOrThrow(configDir + "/keystore_passphrase", passPhrase + "\n", 0600);
  // Without the intermediate, the folder receives only the root, and a peer must send the
  // intermediate itself for its chain to be completed.
  std::vector<X509Ptr> cas{root_.credential().cert};
  if (withIntermediate) cas.push_back(intermediate_.credential().cert);
  writeHashedCaDir(configDir + "/ca-certs", cas);
}

std::string TestPki::installCustomer(const std::string& configDir, const std::string& passPhrase) const {
  const std::string fp = customer_.fingerprint();
  writeFileOrThrow(configDir + "/customer-certs/" + fp + ".pem", customer_.certPem());
  writeFileOrThrow(configDir + "/customer-certs/" + fp + ".key", customer_.keyPem(passPhrase), 0600);
  return fp;
}

// The result has a key but no certificate, so it suits publicKeyPem but not certPem or
// fingerprint, which need one.
Credential publicKeyCredential(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = bio ? PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  if (key == nullptr) throw std::runtime_error("no public key in PEM form");
  return Credential{nullptr, PkeyPtr(key, EVP_PKEY_free), {}};
}

// Names files the way OpenSSL looks up a CA folder: eight hex digits of the subject hash, then a
// counter for equal hashes. Hash 0x1a2b3c gives "001a2b3c.0", and a second CA with that subject
// "001a2b3c.1". Files already in the folder under other names stay.
void writeHashedCaDir(const std::string& dir, const std::vector<X509Ptr>& cas) {
  std::filesystem::create_directories(dir);
  std::map<unsigned long, int> used;
  for (const X509Ptr& ca : cas) {
    char name[32];
    const unsigned long h = X509_subject_name_hash(ca.get());
    std::snprintf(name, sizeof name, "%08lx.%d", h, used[h]++);
    Credential c{ca, nullptr, {}};
    writeFileOrThrow(dir + "/" + name, c.certPem());
  }
}

void writeFileOrThrow(const std::string& path, const std::string& content, unsigned mode) {
  // A bare file name has no folder to make: it goes to the working folder.
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (!folder.empty()) std::filesystem::create_directories(folder);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("cannot write " + path);
  // The mode given to open counts only for a new file and is narrowed by the umask. Setting it
  // again before the write keeps a key out of a file that still has wider permissions. A short
  // write counts as failure.
  const bool ok = ::fchmod(fd, mode) == 0 &&
                  ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  ::close(fd);
  if (!ok) throw std::runtime_error("cannot write " + path);
}

}  // namespace velomar::testmgr
