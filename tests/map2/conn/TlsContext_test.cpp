// The shared TLS context: what it is built from, when it is not built, and
// that it is built once however many threads connect first.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "map2/conn/ConnTestSupport.h"
#include "map2/conn/DirigonConnection.h"

namespace {

using conntest::DeviceFolder;
using conntest::feature;
using conntest::LogLines;
using conntest::TestProvisioning;

// A self-signed certificate of the keystore's "device.key" with the
// common name given, written as PEM to `path`.
void writeDeviceCert(const std::string& path, const std::string& cn) {
  // The keystore object belongs to the caller, so it is held in a unique_ptr. An ASSERT that fails
  // in this helper returns from the helper only, and the calling test runs on.
  std::unique_ptr<Keystore> ks(KeystoreFactory::getActiveKeystore());
  ASSERT_NE(ks, nullptr);
  // Signing with the keystore's own key makes the certificate match the private key that the
  // context loads later.
  EVP_PKEY* key = ks->getOpensslEvpPkey("device.key");
  ASSERT_NE(key, nullptr);
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from now for 3600 seconds, one hour, which is longer than a test needs.
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  // The length -1 lets OpenSSL measure the string itself. The name is a pointer into the
  // certificate, so the entry lands there directly and the name is not freed here.
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                             -1, 0);
  // Issuer equal to subject makes it self-signed. The name is copied, so this has to follow the
  // adding of the common name.
  X509_set_issuer_name(cert, name);
  // Signing comes last because the signature covers every field set above. X509_sign returns the
  // signature's size, or 0 on failure.
  ASSERT_GT(X509_sign(cert, key, EVP_sha256()), 0);
  FILE* out = std::fopen(path.c_str(), "w");
  ASSERT_NE(out, nullptr);
  PEM_write_X509(out, cert);
  std::fclose(out);
  X509_free(cert);
  // The certificate holds its own reference to the key, so freeing the certificate does not
  // release this one.
  EVP_PKEY_free(key);
}

// A null certificate gives an empty string, so a context without one fails the comparison instead
// of crashing.
std::string commonName(const X509* cert) {
  if (cert == nullptr) return std::string();
  char text[256] = {};
  // Without a common name the zeroed buffer stays as it is and the result is empty. Names are cut
  // at 255 characters to leave room for the terminator.
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, text, sizeof(text));
  return text;
}

class TlsContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The provisioning feature is shared between tests, so the flag is put back both before and
    // after each one.
    feature<TestProvisioning>().zeroCert = false;
    // Only the key is made here. Each test writes its own "device.pem", or leaves it out on
    // purpose.
    folder.makeDeviceKey();
  }
  void TearDown() override {
    // The context is kept outside any one connection, so a test that left it behind would hand its
    // certificate to the next test.
    DirigonConnection(nullptr).resetSSL();
    feature<TestProvisioning>().zeroCert = false;
  }

  DeviceFolder folder;
  LogLines log;
};

TEST_F(TlsContextTest, BuiltFromTheDeviceCertificateAndKeystoreKey) {
  writeDeviceCert(folder.dir.file("device.pem"), "device-one");
  SSL_CTX* ctx = DirigonConnection::initSSL();
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(commonName(SSL_CTX_get0_certificate(ctx)), "device-one");
  EXPECT_NE(SSL_CTX_get0_privatekey(ctx), nullptr);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx), 0);  // TLS 1.3 allowed
  EXPECT_EQ(SSL_CTX_get_verify_mode(ctx), SSL_VERIFY_PEER);
  EXPECT_EQ(SSL_CTX_get_verify_depth(ctx), 3);
  EXPECT_EQ(SSL_CTX_get_security_level(ctx), 0);
  EXPECT_TRUE(log.has("M2Connection using certificate"));
  // Kept until reset: a second call builds nothing.
  EXPECT_EQ(DirigonConnection::initSSL(), ctx);
  EXPECT_EQ(log.count("M2Connection using certificate"), 1);

  // After a reset the certificate is read again.
  writeDeviceCert(folder.dir.file("device.pem"), "device-two");
  // The reset has to come between writing the new file and initSSL, which would otherwise return
  // the kept context with "device-one". The old pointer is not used after this.
  DirigonConnection(nullptr).resetSSL();
  SSL_CTX* again = DirigonConnection::initSSL();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(commonName(SSL_CTX_get0_certificate(again)), "device-two");
  EXPECT_EQ(log.count("M2Connection using certificate"), 2);
}

TEST_F(TlsContextTest, ZeroCertModeCarriesTheKeyWithoutACertificate) {
  // No "device.pem" is written in this test, so a null certificate together with a present key can
  // only come from this mode.
  feature<TestProvisioning>().zeroCert = true;
  SSL_CTX* ctx = DirigonConnection::initSSL();
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(SSL_CTX_get0_certificate(ctx), nullptr);
  EXPECT_NE(SSL_CTX_get0_privatekey(ctx), nullptr);
  EXPECT_TRUE(log.has("Setting up SSL Context without TLS client auth (zerocert mode)"));
}

// Each refusal, and what a TLS connection to the manager then logs: a
// provisioned device (one with "device.pem") says its context failed.
TEST_F(TlsContextTest, ContextRefusals) {
  // `message` and `level` are what initSSL logs when it refuses. `connecting` is what the
  // connection attempt logs afterwards.
  struct Case {
    const char* name;
    std::function<void(DeviceFolder&)> prepare;
    const char* message;
    qvl_loglevel level;
    const char* connecting;
  };
  const char* const kNoContext = "failed to initialize SSL context";
  const Case cases[] = {
      {"no device certificate", [](DeviceFolder& f) { f.makeDeviceKey(); },
       "device identity not configured - will retry M2 connection", QVL_LOGLEVEL_TRACE,
       "Velomar is unprovisioned"},
      {"cipher list OpenSSL refuses",
       [](DeviceFolder& f) {
         f.makeDeviceKey();
         // The certificate and key are good here, which leaves the cipher list as the only reason
         // to fail.
         writeDeviceCert(f.dir.file("device.pem"), "d");
         f.dir.write("vantor.conf", "ssl_ciphers=NO-SUCH-CIPHER\n");
       },
       "failed to configure acceptable ciphers", QVL_LOGLEVEL_ERROR, kNoContext},
      {"unreadable certificate",
       [](DeviceFolder& f) {
         f.makeDeviceKey();
         f.dir.write("device.pem", "not a certificate\n");
       },
       "failed to load certificate key", QVL_LOGLEVEL_FATAL, kNoContext},
      {"no private key",
       [](DeviceFolder& f) {
         f.makeDeviceKey();
         writeDeviceCert(f.dir.file("device.pem"), "d");
         std::unique_ptr<Keystore> ks(KeystoreFactory::getActiveKeystore());
         // The key is deleted only after the certificate is signed, because writeDeviceCert needs
         // it.
         ASSERT_TRUE(ks->deleteKey("device.key"));
       },
       // The key store says why; no fatal line with an empty error.
       "failed to load private key!", QVL_LOGLEVEL_DEBUG, kNoContext},
      {"wrong pass phrase",
       [](DeviceFolder& f) {
         f.makeDeviceKey();
         writeDeviceCert(f.dir.file("device.pem"), "d");
         // The phrase is replaced after the key was written and used for signing, so the key is
         // present but can no longer be decrypted.
         f.dir.write("keystore_passphrase", "not the phrase the key was written with\n");
       },
       "failed to load private key!: error=error:1C800064:Provider routines::bad decrypt", QVL_LOGLEVEL_FATAL,
       kNoContext},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceFolder own;
    // Several cases share the same messages, so a line left by an earlier case would satisfy the
    // checks of a later one.
    log.clear();
    c.prepare(own);
    // A refused build keeps nothing, so the next case starts anew without a resetSSL.
    EXPECT_EQ(DirigonConnection::initSSL(), nullptr);
    EXPECT_TRUE(log.has(c.message));
    EXPECT_EQ(log.level(c.message), c.level);
    DirigonConnection conn(nullptr);
    // The connection stops at the missing context and returns kNoSocket, so nothing has to listen
    // on port 9.
    EXPECT_EQ(conn.createSocketConnection(SockAddr(IPAddress(std::string("127.0.0.1")), 9), true, false),
              DirigonConnection::kNoSocket);
    EXPECT_TRUE(log.has(c.connecting));
  }
}

TEST_F(TlsContextTest, ThreadsConnectingFirstTogetherBuildOneContext) {
  writeDeviceCert(folder.dir.file("device.pem"), "device-one");
  constexpr int kThreads = 8;
  // One slot for each thread, allocated up front: the threads write to different elements and the
  // vector never grows, so no lock is needed.
  std::vector<SSL_CTX*> seen(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&seen, i] { seen[i] = DirigonConnection::initSSL(); });
  // The slots may be read only after the joins, which make the threads' writes visible here.
  for (std::thread& t : threads) t.join();
  ASSERT_NE(seen[0], nullptr);
  for (SSL_CTX* ctx : seen) EXPECT_EQ(ctx, seen[0]);
  // Equal pointers would not reveal a second context that was built and thrown away. The single
  // log line does.
  EXPECT_EQ(log.count("M2Connection using certificate"), 1);
}

}  // namespace
