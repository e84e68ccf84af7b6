/*
 * Exercises the choice of a keystore type and the file keystore itself. The factory picks a type
 * from the "keystore" file or, without a usable entry, by priority and availability; stub types
 * registered by the tests make that choice visible. The key tests then generate keys in the
 * fixture's folder and look at file mode, encryption, pass phrase and umask, partly through the
 * openssl command line as an independent reader. Registrations last as long as the process, so the
 * test that adds working types runs in a child.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "CryptoFixture.h"
#include "support/TempDir.h"
#include "vantor-common/qvl-basic/crypto/Keystore.h"
#include "vantor-common/qvl-basic/crypto/KeystoreFile.h"
#include "vantor-common/qvl-basic/files/ConfigUtils.h"

namespace {

using crypto_test::countLines;
using crypto_test::CryptoDeviceTest;
using device_test::inChild;

// A keystore type of the tests; isAvailable answers what it was built with.
class StubKeystore : public Keystore {
 public:
  explicit StubKeystore(bool available) : available_(available) {}
  // The stub never yields a key, so a caller that ends up with this type has to cope with getting
  // nothing.
  bool generateKey(const std::string&) override { return false; }
  EVP_PKEY* getOpensslEvpPkey(const std::string&) override { return nullptr; }
  bool isAvailable() override { return available_; }

 private:
  bool available_;
};

// The mask can only be read by setting it, so it is 0 for a moment before the old value goes back.
// Do not call this while another thread creates files.
mode_t currentUmask() {
  const mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

using KeystoreTest = CryptoDeviceTest;

// A name that is not registered, here tpm, falls back to file with a warning that names the value
// and the configuration path. A file without a keystore entry counts as not configured and gives
// no warning.
TEST_F(KeystoreTest, ActiveTypeFromTheConfigurationFile) {
  struct Case {
    const char* file;  // null: no "keystore" file
    bool fallback;
  };
  for (const Case& c : {Case{nullptr, false}, Case{"keystore=file\n", false}, Case{"keystore=tpm\n", true},
                        Case{"other=1\n", false}}) {
    ::unlink(path("keystore").c_str());
    if (c.file != nullptr) write("keystore", c.file);
    GlobalCapture capture;
    EXPECT_EQ(KeystoreFactory::getActiveKeystoreType(), "file") << (c.file ? c.file : "none");
    const CapturedLine* line = device_test::findLine(
        capture.lines, "KeystoreFactory invalid keystore configuration, using fallback");
    EXPECT_EQ(line != nullptr, c.fallback);
    if (line != nullptr) {
      EXPECT_NE(line->content.find("configured=tpm"), std::string::npos) << line->content;
      EXPECT_NE(line->content.find(path("keystore")), std::string::npos) << line->content;
    }
    std::unique_ptr<Keystore> ks(KeystoreFactory::getActiveKeystore());
    EXPECT_NE(dynamic_cast<KeystoreFile*>(ks.get()), nullptr);
  }
  // Setting the type is persistent: it is written to the same file that the lookup reads.
  KeystoreFactory::setActiveKeystoreType("file");
  EXPECT_EQ(ConfigUtils::getConfigValue(path("keystore"), "keystore"), "file");
}

TEST_F(KeystoreTest, SecondRegistrationOfANameChangesNothing) {
  GlobalCapture capture;
  // The duplicate asks for priority 1, ahead of the real 1000, and would build a stub. Had it
  // replaced the first registration, both the type and the priority checked below would show it.
  static KeystoreFactory::Registration duplicate("file", 1, [] { return new StubKeystore(true); });
  EXPECT_EQ(countLines(capture.lines, "KeystoreFactory: implementation already registered"), 1);
  std::unique_ptr<Keystore> ks(KeystoreFactory::getSpecificKeystore("file"));
  EXPECT_NE(dynamic_cast<KeystoreFile*>(ks.get()), nullptr);
  EXPECT_EQ(KeystoreFactory::getActiveRegistration()->priority, 1000u);
  EXPECT_EQ(KeystoreFactory::getSpecificKeystore("tpm"), nullptr);
}

// A lower number is preferred. Among down at 100, fast at 500 and file at 1000, the first is
// skipped as unavailable, which leaves fast.
TEST_F(KeystoreTest, LowestAvailablePriorityWinsUnlessConfigured) {
  inChild([this] {
    static KeystoreFactory::Registration down("down", 100, [] { return new StubKeystore(false); });
    static KeystoreFactory::Registration fast("fast", 500, [] { return new StubKeystore(true); });
    GlobalCapture capture;
    EXPECT_EQ(KeystoreFactory::getActiveKeystoreType(), "fast");
    EXPECT_EQ(countLines(capture.lines, "KeystoreFactory keystore unavailable"), 1);
    write("keystore", "keystore=file\n");
    EXPECT_EQ(KeystoreFactory::getActiveKeystoreType(), "file");
    // A configured type is taken even when it is unavailable.
    write("keystore", "keystore=down\n");
    EXPECT_EQ(KeystoreFactory::getActiveKeystoreType(), "down");
    // The chosen stub hands out no key, so the null result must come with a logged reason.
    EXPECT_EQ(CryptoUtils::getPrivateKey("", ""), nullptr);
    EXPECT_EQ(countLines(capture.lines, "getPrivateKey - Could not initialize keystore"), 1);
  });
}

TEST_F(KeystoreTest, GeneratedKeyIsOwnerOnlyAndOpensWithTheDeviceIdentity) {
  // A known, fairly open mask is set first: the key must still come out as 0600, and generateKey
  // must put 022 back.
  const mode_t before = ::umask(022);
  KeystoreFile ks;
  ASSERT_TRUE(ks.generateKey("device.key"));
  EXPECT_EQ(currentUmask(), 022u);
  struct stat st {};
  ASSERT_EQ(::stat(path("device.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(ks.isKeyAvailable("device.key"));
  const std::string text = velomar::test::readFile(path("device.key"));
  EXPECT_NE(text.find("ENCRYPTED"), std::string::npos);
  // The command line opens it with the device ID as pass phrase, and only so.
  crypto_test::openssl({"pkey", "-in", path("device.key"), "-passin", "pass:A1B2C3", "-noout"});
  EXPECT_FALSE(
      velomar::test::run({"openssl", "pkey", "-in", path("device.key"), "-passin", "pass:x", "-noout"}).ok());

  EVP_PKEY* key = ks.getOpensslEvpPkey("device.key");
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
  EVP_PKEY_free(key);

  // The key was encrypted under the former ID, so it no longer opens once the ID changes. Deleting
  // it needs no pass phrase and still works.
  write("device_id", "OTHER\n");
  DeviceUtils::reloadIdentity();
  EXPECT_EQ(ks.getOpensslEvpPkey("device.key"), nullptr);
  EXPECT_TRUE(ks.deleteKey("device.key"));
  EXPECT_FALSE(ks.isKeyAvailable("device.key"));
  ::umask(before);
}

// The pass phrase is looked up at each use, with no reload in between. A key opens only under the
// phrase it was written with: old.key fails while the operator's phrase is in place and opens
// again once that file is gone.
TEST_F(KeystoreTest, OperatorPassPhraseReplacesTheDeviceId) {
  KeystoreFile ks;
  ASSERT_TRUE(ks.generateKey("old.key"));
  write("keystore_passphrase", "a real secret\n");
  EXPECT_EQ(DeviceUtils::getKeystorePassword(), "a real secret");
  EXPECT_EQ(ks.getOpensslEvpPkey("old.key"), nullptr);
  ASSERT_TRUE(ks.generateKey("new.key"));
  crypto_test::openssl({"pkey", "-in", path("new.key"), "-passin", "pass:a real secret", "-noout"});
  EVP_PKEY* key = ks.getOpensslEvpPkey("new.key");
  EXPECT_NE(key, nullptr);
  EVP_PKEY_free(key);
  ::unlink(path("keystore_passphrase").c_str());
  key = ks.getOpensslEvpPkey("old.key");
  EXPECT_NE(key, nullptr);
  EVP_PKEY_free(key);
}

TEST_F(KeystoreTest, FailuresLeaveTheUmaskAndGiveNothing) {
  const mode_t before = currentUmask();
  KeystoreFile ks;
  GlobalCapture capture;
  // The folder is missing, so opening the file fails after the mask may already have been changed;
  // the next check makes sure the error path restores it.
  EXPECT_FALSE(ks.generateKey("no-such-folder/device.key"));
  EXPECT_EQ(currentUmask(), before);
  EXPECT_EQ(countLines(capture.lines, "Unable to open private key file"), 1);
  EXPECT_EQ(ks.getOpensslEvpPkey("absent.key"), nullptr);
  // Writing and reading log the same text, so the count rises from 1 to 2.
  EXPECT_EQ(countLines(capture.lines, "Unable to open private key file"), 2);
  ASSERT_EQ(::mkdir(path("adir").c_str(), 0700), 0);
  // A key must be a file: a directory of that name does not count as one.
  EXPECT_FALSE(ks.isKeyAvailable("adir"));
  EXPECT_TRUE(ks.isAvailable());
  EXPECT_FALSE(ks.isFIPSCompliant());
  EXPECT_EQ(ks.getOpensslEngineName(), "");
  // Without any pass phrase no key is written in the clear.
  ::unlink(path("device_id").c_str());
  // Without the reset the cached device ID would still serve as pass phrase and the key would be
  // written.
  DeviceUtils::resetCachedVars();
  EXPECT_FALSE(ks.generateKey("device.key"));
  EXPECT_EQ(countLines(capture.lines, "Failed to write private key file."), 1);
  EXPECT_EQ(currentUmask(), before);
}

// The mode given when opening a file applies only if the file is created, so one that already
// exists as 0644 would keep its rights unless generateKey narrows them itself.
TEST_F(KeystoreTest, ExistingWideFileBecomesOwnerOnly) {
  const std::string p = write("device.key", "old");
  ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
  KeystoreFile ks;
  ASSERT_TRUE(ks.generateKey("device.key"));
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
