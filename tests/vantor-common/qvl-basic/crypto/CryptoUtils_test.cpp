#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "CryptoFixture.h"
#include "vantor-common/qvl-basic/crypto/CryptoUtils.h"

namespace {

using crypto_test::certPem;
using crypto_test::countLines;
using crypto_test::CryptoDeviceTest;
using crypto_test::makeCert;
using crypto_test::openssl;
using crypto_test::sharedKey;

struct DecodeCase {
  const char* text;
  size_t result;
  const char* bytes;  // expected data when result > 0
  bool logged;        // "Base64 length mismatch:"
};

TEST(Base64, DecodeIsStrict) {
  const DecodeCase cases[] = {
      {"QUJD", 3, "ABC", false}, {"QUI=", 2, "AB", false},
      {"QQ==", 1, "A", false},   {"QUJDREVG", 6, "ABCDEF", false},
      {"", 0, "", false},        {"QUJD\nQUJD", 0, "", true},
      {"QU*D", 0, "", true},     {"QUJ", 0, "", true},
      {"QUJD=", 0, "", true},    {"Q===", 0, "", true},
      {"QQ==QUJD", 0, "", true}, {"QUJ=QUJD", 0, "", true},
  };
  for (const DecodeCase& c : cases) {
    GlobalCapture capture;
    device_test::traceVncommon();
    unsigned char* buf = nullptr;
    size_t len = 99;
    const size_t n = CryptoUtils::qvl_base64Decode(c.text, std::strlen(c.text), buf, len);
    EXPECT_EQ(n, c.result) << c.text;
    ASSERT_NE(buf, nullptr);
    if (c.result > 0) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), len), c.bytes);
      EXPECT_EQ(buf[len], 0) << "zero byte behind the data";
    }
    std::free(buf);
    std::vector<unsigned char> vec;
    EXPECT_EQ(CryptoUtils::qvl_base64Decode(c.text, std::strlen(c.text), vec), c.result) << c.text;
    if (c.result > 0) {
      EXPECT_EQ(std::string(vec.begin(), vec.end()), c.bytes);
    }
    const CapturedLine* line = device_test::findLine(capture.lines, "Base64 length mismatch:");
    EXPECT_EQ(line != nullptr, c.logged) << c.text;
    if (line != nullptr) {
      EXPECT_NE(line->content.find("decodeLen="), std::string::npos) << line->content;
    }
  }
}

TEST(Base64, DecodeStaysInsideTheGivenLength) {
  // No terminating zero: the length is the only bound.
  const std::vector<char> text{'Q', 'U', 'J', 'D'};
  std::vector<unsigned char> out;
  EXPECT_EQ(CryptoUtils::qvl_base64Decode(text.data(), text.size(), out), 3u);
  EXPECT_EQ(CryptoUtils::qvl_base64Decode(text.data(), 2, out), 0u);
  EXPECT_EQ(CryptoUtils::qvl_base64Decode(nullptr, 4, out), 0u);
}

TEST(Base64, EncodeOneLineAndRoundTrip) {
  std::ostringstream os;
  EXPECT_EQ(CryptoUtils::qvl_base64Encode(reinterpret_cast<const unsigned char*>("ABC"), 3, os), 4u);
  EXPECT_EQ(os.str(), "QUJD");
  for (size_t n : {0, 1, 2, 3, 100, 1000}) {
    std::vector<unsigned char> data(n);
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<unsigned char>(i * 37 + 11);
    char* text = nullptr;
    unsigned long len = 0;
    EXPECT_EQ(CryptoUtils::qvl_base64Encode(data.data(), n, text, len), 4 * ((n + 2) / 3));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::strlen(text), len);
    EXPECT_EQ(std::strchr(text, '\n'), nullptr);
    const std::string independent = openssl({"base64", "-A"}, std::string(data.begin(), data.end()));
    EXPECT_EQ(std::string(text), independent) << n;
    std::vector<unsigned char> back;
    EXPECT_EQ(CryptoUtils::qvl_base64Decode(text, len, back), n);
    EXPECT_EQ(back, data);
    std::free(text);
  }
}

TEST(RandomText, LengthsAndAlphabets) {
  struct Case {
    unsigned n;
    size_t hexLen;
  };
  for (const Case& c : {Case{16, 16}, Case{5, 6}, Case{8, 8}, Case{0, 0}}) {
    const std::string hex = CryptoUtils::random_hex(c.n);
    EXPECT_EQ(hex.size(), c.hexLen);
    EXPECT_TRUE(std::all_of(hex.begin(), hex.end(), [](char ch) {
      return std::isxdigit(ch) && !std::isupper(ch);
    })) << hex;
  }
  for (unsigned n : {1u, 10u, 11u, 64u}) {
    const std::string b = CryptoUtils::random_base64(n);
    EXPECT_EQ(b.size(), n);
    EXPECT_EQ(b.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
  }
  EXPECT_NE(CryptoUtils::random_hex(32), CryptoUtils::random_hex(32));
}

using SignatureTest = CryptoDeviceTest;

TEST_F(SignatureTest, SignAndVerifyRawBase64AndThroughACertificate) {
  const std::string keyPath = write("signer.key", crypto_test::privatePem(sharedKey(), "secret"));
  const std::string certPath = write("signer.pem", certPem(makeCert(sharedKey(), "signer").get()));
  const std::string msg = "message to sign";
  const auto* m = reinterpret_cast<const unsigned char*>(msg.data());
  unsigned char* sig = nullptr;
  size_t sigLen = 0;
  ASSERT_TRUE(CryptoUtils::qvl_sign(m, msg.size(), sig, sigLen, keyPath, "secret"));
  EXPECT_EQ(sigLen, 256u);
  std::ostringstream b64;
  CryptoUtils::qvl_base64Encode(sig, sigLen, b64);
  const std::string text = b64.str();
  const auto* t = reinterpret_cast<const unsigned char*>(text.data());
  CryptoUtils::PkeyPtr pub = CryptoUtils::getPublicKeyFromCertPEM(certPem(makeCert(sharedKey(), "x").get()));
  ASSERT_TRUE(pub);
  EXPECT_TRUE(CryptoUtils::qvl_validateSignature(pub, m, msg.size(), sig, sigLen, false));
  EXPECT_TRUE(CryptoUtils::qvl_validateSignature(pub, m, msg.size(), t, text.size(), true));
  EXPECT_TRUE(CryptoUtils::qvl_validateSignature(certPath, m, msg.size(), sig, sigLen, false));
  EXPECT_FALSE(CryptoUtils::qvl_validateSignature(pub, m, msg.size() - 1, sig, sigLen, false));
  EXPECT_FALSE(CryptoUtils::qvl_validateSignature(pub, m, msg.size(), sig, 0, false));
  EXPECT_FALSE(CryptoUtils::qvl_validateSignature(pub, m, msg.size(), t, 0, true));
  EXPECT_FALSE(CryptoUtils::qvl_validateSignature(path("missing.pem"), m, msg.size(), sig, sigLen, false));
  CryptoUtils::PkeyPtr other = CryptoUtils::getPublicKeyFromPrivateKey(sharedKey(1));
  EXPECT_FALSE(CryptoUtils::qvl_validateSignature(other, m, msg.size(), sig, sigLen, false));
  // The openssl command line accepts the signature too.
  const std::string sigPath = write("sig.bin", std::string(reinterpret_cast<char*>(sig), sigLen));
  const std::string pubPath = write("signer.pub", crypto_test::publicPem(sharedKey()));
  EXPECT_NE(openssl({"dgst", "-sha256", "-verify", pubPath, "-signature", sigPath}, msg).find("Verified OK"),
            std::string::npos);
  std::free(sig);
  EXPECT_FALSE(CryptoUtils::qvl_sign(m, msg.size(), sig, sigLen, keyPath, "wrong"));
}

TEST_F(SignatureTest, ValidateKeyPairNamesTheFailingStep) {
  CryptoUtils::PkeyPtr pub0 = CryptoUtils::getPublicKeyFromPrivateKey(sharedKey(0));
  CryptoUtils::PkeyPtr pub1 = CryptoUtils::getPublicKeyFromPrivateKey(sharedKey(1));
  ASSERT_TRUE(pub0 && pub1);
  EXPECT_TRUE(CryptoUtils::validateKeyPair(pub0.get(), sharedKey(0)));
  GlobalCapture capture;
  EXPECT_FALSE(CryptoUtils::validateKeyPair(pub1.get(), sharedKey(0)));
  EXPECT_EQ(countLines(capture.lines, "validateKeyPair failed to verify test signature using public key"), 1);
  EXPECT_FALSE(CryptoUtils::validateKeyPair(pub0.get(), pub0.get()));
  EXPECT_EQ(countLines(capture.lines, "validateKeyPair failed to sign test message using private key"), 1);
  // The public-only copy has no private part.
  BIGNUM* d = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(pub0.get(), OSSL_PKEY_PARAM_RSA_D, &d), 0);
  BN_free(d);
}

TEST_F(SignatureTest, FingerprintMatchesTheCommandLine) {
  const std::string pem = certPem(makeCert(sharedKey(), "fp").get());
  std::string expected = openssl({"x509", "-noout", "-fingerprint", "-sha1"}, pem);
  expected = expected.substr(expected.find('=') + 1);
  expected.erase(
      std::remove_if(expected.begin(), expected.end(), [](char c) { return c == ':' || c == '\n'; }),
      expected.end());
  std::transform(expected.begin(), expected.end(), expected.begin(), [](char c) { return std::tolower(c); });
  std::string out = "prefix:";
  EXPECT_EQ(CryptoUtils::getFingerprint(pem, out), 0);
  EXPECT_EQ(out, "prefix:" + expected);
  EXPECT_EQ(expected.size(), 40u);
  std::string none;
  EXPECT_EQ(CryptoUtils::getFingerprint("not a certificate", none), -1);
  EXPECT_EQ(none, "");
}

TEST_F(SignatureTest, PublicKeyFilesAndCertificates) {
  CryptoUtils::PkeyPtr pub = CryptoUtils::getPublicKeyFromPrivateKey(sharedKey());
  const std::string file = path("out.pub");
  ASSERT_TRUE(CryptoUtils::writePEMFromPublicKey(pub, file));
  CryptoUtils::PkeyPtr back = CryptoUtils::getPublicKeyFromFile(file);
  ASSERT_TRUE(back);
  EXPECT_EQ(EVP_PKEY_eq(back.get(), sharedKey()), 1);
  EXPECT_EQ(
      EVP_PKEY_eq(CryptoUtils::getPublicKeyFromPEM(crypto_test::publicPem(sharedKey())).get(), sharedKey()),
      1);
  GlobalCapture capture;
  EXPECT_FALSE(CryptoUtils::getPublicKeyFromFile(path("none.pub")));
  EXPECT_EQ(countLines(capture.lines, "getPublicKeyFromFile - Unable to open public key file"), 1);
  EXPECT_FALSE(CryptoUtils::getPublicKeyFromFile(write("junk.pub", "-----BEGIN PUBLIC KEY-----\nAAAA\n")));
  EXPECT_EQ(countLines(capture.lines, "getPublicKeyFromFile - Invalid public key"), 1);
  EXPECT_FALSE(CryptoUtils::writePEMFromPublicKey(pub, path("no/such/dir.pub")));
  EXPECT_EQ(countLines(capture.lines, "CryptoUtils::writePEMFromPublicKey failed to to open file to write"),
            1);
  EXPECT_FALSE(CryptoUtils::getPublicKeyFromPEM(""));
  EXPECT_FALSE(
      CryptoUtils::getPublicKeyFromCertPEM("-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n"));
  EXPECT_EQ(countLines(capture.lines, "getCertFromPEM() - Error loading cert into memory!"), 1);
  // A private key given as a certificate stays out of the log.
  const std::string keyPem = crypto_test::privatePem(sharedKey(), "pw");
  EXPECT_EQ(CryptoUtils::getCertFromPEM(keyPem), nullptr);
  EXPECT_EQ(countLines(capture.lines, "getCertFromPEM() - Error loading cert into memory!"), 2);
  for (const auto& l : capture.lines)
    EXPECT_EQ(l.content.find("PRIVATE KEY"), std::string::npos) << l.content;

  auto cert = makeCert(sharedKey(), "name");
  EXPECT_EQ(CryptoUtils::getDN(cert.get()), "/C=US/CN=name");
  EXPECT_EQ(CryptoUtils::getDN(nullptr), "");
  X509* loaded = CryptoUtils::getCertFromFile(write("c.pem", certPem(cert.get())));
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(X509_cmp(loaded, cert.get()), 0);
  X509_free(loaded);
  EXPECT_EQ(CryptoUtils::getCertFromFile(write("bad.pem", "garbage")), nullptr);
  EXPECT_EQ(countLines(capture.lines, "getCertFromFile() - Error loading cert into memory!"), 1);
}

TEST_F(SignatureTest, MissingCertificateFileIsLoggedOnlyOnceProvisioned) {
  GlobalCapture capture;
  EXPECT_EQ(CryptoUtils::getCertFromFile(path("absent.pem")), nullptr);
  EXPECT_EQ(countLines(capture.lines, "getCertFromFile() - Error reading file!"), 0);
  write("device.pem", certPem(makeCert(sharedKey(), "A1B2C3").get()));
  EXPECT_EQ(CryptoUtils::getCertFromFile(path("absent.pem")), nullptr);
  const CapturedLine* line = device_test::findLine(capture.lines, "getCertFromFile() - Error reading file!");
  ASSERT_NE(line, nullptr);
  EXPECT_NE(line->content.find("errno=2"), std::string::npos) << line->content;
}

TEST_F(SignatureTest, PrivateKeyFromAFile) {
  const std::string keyPath = write("p.key", crypto_test::privatePem(sharedKey(), "pw"));
  CryptoUtils::PkeyPtr key = CryptoUtils::getPrivateKeySP(keyPath, "pw");
  ASSERT_TRUE(key);
  EXPECT_EQ(EVP_PKEY_eq(key.get(), sharedKey()), 1);
  EXPECT_FALSE(CryptoUtils::getPrivateKeySP(keyPath, "other"));
  EXPECT_FALSE(CryptoUtils::getPrivateKeySP(keyPath, ""));
  GlobalCapture capture;
  EXPECT_EQ(CryptoUtils::getPrivateKey(path("none.key"), "pw"), nullptr);
  EXPECT_EQ(countLines(capture.lines, "getPrivateKey - Unable to open private key file"), 1);
}

}  // namespace
