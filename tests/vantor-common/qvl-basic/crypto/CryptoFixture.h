// Keys and certificates made by the tests themselves, a device folder with
// an identity, and the openssl command line for answers the code under test
// must not compute itself.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "support/Subprocess.h"
#include "vantor-common/qvl-basic/crypto/CryptoUtils.h"
#include "vantor-common/qvl-basic/device/DeviceFixture.h"
#include "vantor-common/qvl-basic/device/DeviceTestSupport.h"

namespace crypto_test {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

inline KeyPtr rsaKey(unsigned bits = 2048) {
  return KeyPtr(EVP_RSA_gen(bits), EVP_PKEY_free);
}

// One shared RSA-2048 key per test program, and a second one: generating
// them is the slow part.
inline EVP_PKEY* sharedKey(int which = 0) {
  static EVP_PKEY* keys[2] = {EVP_RSA_gen(2048), EVP_RSA_gen(2048)};
  return keys[which];
}

// A self-signed certificate for key with the common name cn; notBefore is
// an ASN.1 time text (13 characters UTC time, 15 generalised time).
inline CertPtr makeCert(EVP_PKEY* key, const std::string& cn, const char* notBefore = "200101000000Z") {
  CertPtr cert(X509_new(), X509_free);
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("US"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(cert.get(), name);
  EXPECT_EQ(ASN1_TIME_set_string(X509_getm_notBefore(cert.get()), notBefore), 1) << notBefore;
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  EXPECT_GT(X509_sign(cert.get(), key, EVP_sha256()), 0);
  return cert;
}

template <typename Write>
std::string pemOf(Write write) {
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

inline std::string certPem(X509* cert) {
  return pemOf([&](BIO* b) { PEM_write_bio_X509(b, cert); });
}
inline std::string publicPem(EVP_PKEY* key) {
  return pemOf([&](BIO* b) { PEM_write_bio_PUBKEY(b, key); });
}
inline std::string privatePem(EVP_PKEY* key, const std::string& pass) {
  return pemOf([&](BIO* b) {
    PEM_write_bio_PrivateKey(b, key, EVP_aes_256_cbc(), reinterpret_cast<const unsigned char*>(pass.data()),
                             static_cast<int>(pass.size()), nullptr, nullptr);
  });
}

// Runs the openssl command line; fails the test when it fails.
inline std::string openssl(const std::vector<std::string>& args, const std::string& input = {}) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  velomar::test::RunOptions opts;
  opts.input = input;
  const velomar::test::RunResult r = velomar::test::run(argv, opts);
  EXPECT_TRUE(r.ok()) << args[0] << ": " << r.err;
  return r.out;
}

inline int countLines(const std::vector<CapturedLine>& lines, const std::string& text) {
  int n = 0;
  for (const auto& l : lines) n += l.content.compare(0, text.size(), text) == 0 ? 1 : 0;
  return n;
}

// A device folder holding the device ID A1B2C3.
class CryptoDeviceTest : public device_test::DeviceFolderTest {
 protected:
  CryptoDeviceTest() {
    write("device_id", "A1B2C3\n");
    device_test::traceVncommon();
  }
};

}  // namespace crypto_test
