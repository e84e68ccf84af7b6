#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "CryptoFixture.h"
#include "vantor-common/qvl-basic/crypto/Keystore.h"

namespace {

using crypto_test::CryptoDeviceTest;

// A device whose key was generated through the active keystore, with a
// certificate for that key.
class DeviceKeyTest : public CryptoDeviceTest {
 protected:
  void SetUp() override {
    std::unique_ptr<Keystore> ks(KeystoreFactory::getActiveKeystore());
    ASSERT_TRUE(ks && ks->generateKey("device.key"));
    EVP_PKEY* key = ks->getOpensslEvpPkey("device.key");
    ASSERT_NE(key, nullptr);
    write("device.pem", crypto_test::certPem(crypto_test::makeCert(key, "dev-A1B2C3").get()));
    EVP_PKEY_free(key);
  }
};

TEST_F(DeviceKeyTest, ChallengeAnswerVerifiesWithTheDeviceCertificate) {
  const std::string challenge = CryptoUtils::random_base64(44);
  std::string answer;
  ASSERT_TRUE(CryptoUtils::signAuthChallenge(challenge, answer));
  EXPECT_EQ(answer.size(), 344u);
  std::vector<unsigned char> msg;
  ASSERT_GT(CryptoUtils::qvl_base64Decode(challenge.c_str(), challenge.size(), msg), 0u);
  const auto* sig = reinterpret_cast<const unsigned char*>(answer.data());
  EXPECT_TRUE(CryptoUtils::qvl_validateSignature(DeviceUtils::getQVLDeviceCertPath(), msg.data(), msg.size(),
                                                 sig, answer.size(), true));
  // Independently: the command line verifies it with the certificate's key.
  const std::string pub = crypto_test::openssl({"x509", "-noout", "-pubkey", "-in", path("device.pem")});
  std::vector<unsigned char> raw;
  CryptoUtils::qvl_base64Decode(answer.c_str(), answer.size(), raw);
  const std::string sigPath = write("answer.bin", std::string(raw.begin(), raw.end()));
  EXPECT_NE(crypto_test::openssl({"dgst", "-sha256", "-verify", write("dev.pub", pub), "-signature", sigPath},
                                 std::string(msg.begin(), msg.end()))
                .find("Verified OK"),
            std::string::npos);
}

TEST_F(DeviceKeyTest, BadChallengeLeavesTheAnswerAlone) {
  for (const char* challenge : {"not base64!", "QUJ", ""}) {
    std::string answer = "unchanged";
    EXPECT_FALSE(CryptoUtils::signAuthChallenge(challenge, answer)) << challenge;
    EXPECT_EQ(answer, "unchanged");
  }
}

TEST_F(DeviceKeyTest, EmptyKeyPathSignsWithTheDeviceKey) {
  const unsigned char msg[] = "hello";
  unsigned char* sig = nullptr;
  size_t len = 0;
  ASSERT_TRUE(CryptoUtils::qvl_sign(msg, sizeof msg, sig, len, "", ""));
  EXPECT_TRUE(CryptoUtils::qvl_validateSignature(path("device.pem"), msg, sizeof msg, sig, len, false));
  std::free(sig);
  // A changed device ID no longer opens the key.
  write("device_id", "OTHER\n");
  DeviceUtils::reloadIdentity();
  std::string answer;
  EXPECT_FALSE(CryptoUtils::signAuthChallenge("QUJD", answer));
}

}  // namespace
