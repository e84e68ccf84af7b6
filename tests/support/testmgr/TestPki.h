// Certificates and keys made by the tests for the test manager and the device.
//
//   TestPki pki;                                  // or TestPki::shared() for one set per process
//   pki.installDevice(configDir, "pass phrase");  // device.pem, device.key, keystore_passphrase, ca-certs/
//   std::string fp = pki.installCustomer(configDir, "pass phrase");  // customer-certs/<fp>.pem and .key
//   ListenerOptions o; o.server = &pki.manager(); o.trusted = pki.trustedClientCas();
//
// The chain is root -> intermediate -> leaf. The manager and device keys are
// RSA, so each side can derive the other's HIT. A second root ("other") signs
// certificates that a verifying peer must refuse; "manager2" is a valid
// manager certificate of another key (same chain, different HIT).
#pragma once

#include <netinet/in.h>

#include <memory>
#include <string>
#include <vector>

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace velomar::testmgr {

using X509Ptr = std::shared_ptr<X509>;
using PkeyPtr = std::shared_ptr<EVP_PKEY>;

// A certificate with its private key and the certificates between it and
// its root (nearest issuer first, the root itself left out).
struct Credential {
  X509Ptr cert;
  PkeyPtr key;
  std::vector<X509Ptr> chain;

  std::string certPem() const;
  // Unencrypted without a pass phrase; AES-256-CBC under it otherwise.
  std::string keyPem(const std::string& passPhrase = "") const;
  std::string publicKeyPem() const;
  // The HIT of the key; only RSA and DSA keys have one (throws otherwise).
  in6_addr hit() const;
  std::string hitText() const;
  // The LSI the device derives from that HIT under the default LSI prefix
  // 1.0.0.0: the prefix's first byte, then the HIT's last three bytes.
  std::string lsiText() const;
  // SHA-1 of the certificate's DER form, 40 lowercase hex digits.
  std::string fingerprint() const;
};

enum class KeyKind { Rsa2048, EcP256 };

class TestCa {
 public:
  // A self-signed root.
  explicit TestCa(const std::string& commonName);
  // An intermediate signed by issuer.
  TestCa(const TestCa& issuer, const std::string& commonName);
  // One made before: its certificate, key and chain as they were.
  explicit TestCa(Credential self);

  enum class Use { Server, Client, Both };
  Credential issue(const std::string& commonName, KeyKind kind = KeyKind::Rsa2048, Use use = Use::Both,
                   long validFromSeconds = -3600, long validForSeconds = 86400 * 30) const;
  // A certificate for a key that exists, otherwise as `issue` makes it.
  Credential issueFor(PkeyPtr key, const std::string& commonName, Use use, long validFromSeconds = -3600,
                      long validForSeconds = 86400 * 30) const;

  const Credential& credential() const { return self_; }
  X509* cert() const { return self_.cert.get(); }

 private:
  Credential self_;
};

class TestPki {
 public:
  TestPki();
  // One set made on first use and kept for the process (key generation is slow under the sanitizers).
  static const TestPki& shared();
  // A manager's set that outlives its process, kept in `file` (PEM, mode
  // 0600): the root and the intermediate with their keys, and the manager's
  // key. Read from the file when it exists, otherwise made and written
  // there. The manager's certificate is issued anew each time for the same
  // key, so its HIT stays and it never expires while kept. Throws when the
  // file does not hold such a set, or cannot be written.
  static TestPki keptIn(const std::string& file);

  const TestCa& root() const { return root_; }
  const TestCa& intermediate() const { return intermediate_; }
  const TestCa& otherRoot() const { return otherRoot_; }

  const Credential& manager() const { return manager_; }
  const Credential& manager2() const { return manager2_; }
  const Credential& foreignManager() const { return foreignManager_; }
  const Credential& device() const { return device_; }
  const Credential& customer() const { return customer_; }
  const Credential& foreignDevice() const { return foreignDevice_; }

  // What a listener trusts for client certificates: root and intermediate.
  std::vector<X509Ptr> trustedClientCas() const;

  // Writes the device's TLS files into a configuration folder: "device.pem",
  // "device.key" encrypted under passPhrase (the keystore's form),
  // "keystore_passphrase" (mode 0600) and the hashed folder "ca-certs" with
  // the root (and the intermediate when withIntermediate). Another device's
  // credential (from intermediate().issue) may stand in for device(). Throws on failure.
  void installDevice(const std::string& configDir, const std::string& passPhrase,
                     bool withIntermediate = false, const Credential* device = nullptr) const;
  // Writes the customer certificate and its encrypted key as
  // "customer-certs/<fingerprint>.pem" and ".key"; returns the fingerprint.
  std::string installCustomer(const std::string& configDir, const std::string& passPhrase) const;

 private:
  TestPki(TestCa root, TestCa intermediate, PkeyPtr managerKey);

  TestCa root_;
  TestCa intermediate_;
  TestCa otherRoot_;
  Credential manager_, manager2_, foreignManager_, device_, customer_, foreignDevice_;
};

// A device's public key (PEM, as `openssl pkey -pubout` writes it) as a
// credential without a certificate; throws when the text holds no key.
Credential publicKeyCredential(const std::string& pem);

// A folder in OpenSSL's hashed form: "<subject hash>.<n>" per certificate.
void writeHashedCaDir(const std::string& dir, const std::vector<X509Ptr>& cas);
// Writes a file (folders made as needed) with the given mode; throws on failure.
void writeFileOrThrow(const std::string& path, const std::string& content, unsigned mode = 0644);

}  // namespace velomar::testmgr
