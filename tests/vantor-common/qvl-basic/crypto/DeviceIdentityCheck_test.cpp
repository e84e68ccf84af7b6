/*
 * Checks how a device establishes its identity: the certificate's common name against the device
 * ID, the identities loaded from ha.conf, a certificate or a device key, and the manager's
 * identity read from rvmp.pem. The tests write small files into the fixture's folder, have
 * DeviceUtils read them, and compare results and captured log lines. Cached state outlives a
 * rewritten file, so tests that change the ID or certificate reload or reset before asking again.
 * Expected addresses are derived from the same key that went into the file, never hard-coded.
 */
#include <gtest/gtest.h>
#include <sys/time.h>

#include <memory>
#include <string>
#include <vector>

#include "vantor-common/qvl-basic/crypto/CryptoFixture.h"
#include "vantor-common/qvl-basic/crypto/Keystore.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"

namespace {

using crypto_test::certPem;
using crypto_test::countLines;
using crypto_test::CryptoDeviceTest;
using crypto_test::makeCert;
using crypto_test::sharedKey;

// Derives the expected address straight from a key, to compare with what DeviceUtils finds by way
// of a file. The key is only borrowed: a caller that owns it still has to free it.
IPAddress hitOf(EVP_PKEY* key) {
  in6_addr h{};
  EXPECT_EQ(CryptoUtils::qvl_getHITFromPkey(key, h), 0);
  return IPAddress(h);
}

using VerifyTest = CryptoDeviceTest;

// The limit is exact to the second: a certificate valid from 18 July 2016 23:59:59 passes with a
// foreign name, while one valid from 19 July 00:00:00 must name the device.
TEST_F(VerifyTest, CertificateMustNameTheDeviceUnlessIssuedBeforeJuly2016) {
  struct Case {
    const char* cn;
    const char* notBefore;
    const char* id;
    bool ok;
  };
  // The dates come in both X.509 forms, with a two-digit and a four-digit year, because a
  // comparison of the raw text would rank them wrongly. The year 2050 can only be written with
  // four digits. The name may carry a prefix, as in xyz-A1B2C3 for the ID A1B2C3, or be the bare
  // ID as in the last row.
  const Case cases[] = {
      {"xyz-A1B2C3", "200101000000Z", "A1B2C3", true}, {"xyz-A1B2C3", "200101000000Z", "A1B2C4", false},
      {"other", "160718235959Z", "A1B2C4", true},      {"other", "160719000000Z", "A1B2C4", false},
      {"other", "20160718000000Z", "A1B2C4", true},    {"other", "20160719000000Z", "A1B2C4", false},
      {"other", "20500101000000Z", "A1B2C4", false},   {"A1B2C3", "20160719000000Z", "A1B2C3", true},
  };
  for (const Case& c : cases) {
    write("device.pem", certPem(makeCert(sharedKey(), c.cn, c.notBefore).get()));
    write("device_id", std::string(c.id) + "\n");
    // Both files have just changed, so the identity is read again before the check; otherwise an
    // earlier row could decide this one.
    DeviceUtils::reloadIdentity();
    GlobalCapture capture;
    EXPECT_EQ(DeviceUtils::verifyDeviceId(false), c.ok) << c.cn << " " << c.notBefore << " " << c.id;
    EXPECT_EQ(
        countLines(capture.lines, "Device ID does not match the X509 certificate subject common name (CN)."),
        c.ok ? 0 : 1);
  }
}

// Having no certificate is not a failure: the check passes with or without the zerocert marker,
// and only the notice differs. A missing device ID does fail it.
TEST_F(VerifyTest, WithoutCertificateOrId) {
  struct Case {
    bool marker;
    bool quiet;
    const char* notice;  // null: nothing logged
  };
  for (const Case& c : {Case{true, false, "Velomar is running in zerocert mode"}, Case{true, true, nullptr},
                        Case{false, false, "Velomar is unprovisioned"}, Case{false, true, nullptr}}) {
    ::unlink(path("zerocert").c_str());
    // An empty file is enough, since the presence of the marker selects the mode, not its content.
    if (c.marker) write("zerocert", "");
    GlobalCapture capture;
    EXPECT_TRUE(DeviceUtils::verifyDeviceId(c.quiet));
    if (c.notice != nullptr) {
      EXPECT_EQ(countLines(capture.lines, c.notice), 1);
    } else {
      // Both notices begin with these words, so a zero count rules out either of them.
      EXPECT_EQ(countLines(capture.lines, "Velomar is"), 0);
    }
  }
  ::unlink(path("device_id").c_str());
  // The ID was already known from the loop above, so the cached value has to go before the missing
  // file is noticed.
  DeviceUtils::resetCachedVars();
  GlobalCapture capture;
  EXPECT_FALSE(DeviceUtils::verifyDeviceId(true));
  const CapturedLine* line = device_test::findLine(capture.lines, "Device ID not populated");
  ASSERT_NE(line, nullptr);
  // The call was quiet, yet the line appears at fatal level: quiet silences the notices about a
  // missing certificate, not this one.
  EXPECT_EQ(line->level, QVL_LOGLEVEL_FATAL);
  EXPECT_NE(line->content.find(path("device_id")), std::string::npos) << line->content;
  // Start-up asks every second: the line is not repeated, and comes back
  // only once an ID was seen and lost again.
  EXPECT_FALSE(DeviceUtils::verifyDeviceId(true));
  EXPECT_EQ(countLines(capture.lines, "Device ID not populated"), 1);
  // Seeing an ID once arms the message again, which is why the count goes from 1 to 2 after the
  // next loss.
  write("device_id", "A1B2C3\n");
  DeviceUtils::resetCachedVars();
  EXPECT_TRUE(DeviceUtils::verifyDeviceId(true));
  ::unlink(path("device_id").c_str());
  DeviceUtils::reloadIdentity();
  EXPECT_FALSE(DeviceUtils::verifyDeviceId(true));
  EXPECT_EQ(countLines(capture.lines, "Device ID not populated"), 2);
}

using LoadIdentityTest = CryptoDeviceTest;

// The sources are added from the lowest rank to the highest and the earlier ones stay in place, so
// each step shows that the new source wins over those already there.
TEST_F(LoadIdentityTest, HaConfThenCertificateThenDeviceKey) {
  {
    GlobalCapture capture;
    EXPECT_TRUE(DeviceUtils::loadIdentity().empty());
    EXPECT_EQ(countLines(capture.lines, "Failed to load device identity - Velomar is unprovisioned"), 1);
  }
  std::unique_ptr<Keystore> ks(KeystoreFactory::getActiveKeystore());
  ASSERT_TRUE(ks->generateKey("device.key"));
  EVP_PKEY* deviceKey = ks->getOpensslEvpPkey("device.key");
  // The address is taken before the key is freed, because getOpensslEvpPkey hands over a key that
  // the caller must release.
  const IPAddress keyHit = hitOf(deviceKey);
  EVP_PKEY_free(deviceKey);
  std::vector<IPCidr> ids = DeviceUtils::loadIdentity();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0], IPCidr(keyHit, 28));

  write("device.pem", certPem(makeCert(sharedKey(0), "A1B2C3").get()));
  ids = DeviceUtils::loadIdentity();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0], IPCidr(hitOf(sharedKey(0)), 28));

  std::string pem = crypto_test::publicPem(sharedKey(1));
  std::string escaped;
  // A line break may not stand raw inside a JSON string, so each one in the PEM text becomes a
  // backslash and an n.
  for (char c : pem) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
  write("ha.conf", "{\"pubkey\":\"" + escaped + "\"}");
  ids = DeviceUtils::loadIdentity();
  ASSERT_EQ(ids.size(), 2u);
  const IPAddress hit = hitOf(sharedKey(1));
  EXPECT_EQ(ids[0], IPCidr(hit, 28));
  // Default prefix 1.0.0.0: first byte 1, then the HIT's last three bytes.
  const uint8_t* b = hit.bytes();
  EXPECT_EQ(ids[1].toString(),
            "1." + std::to_string(b[13]) + "." + std::to_string(b[14]) + "." + std::to_string(b[15]) + "/8");

  // A member that is no key falls back to the certificate.
  write("ha.conf", "{\"pubkey\":\"\"}");
  EXPECT_EQ(DeviceUtils::loadIdentity()[0], IPCidr(hitOf(sharedKey(0)), 28));
}

// With a certificate that cannot be parsed and a keystore file present, the empty result comes
// with an error that names the file, not with the notice for an unprovisioned device.
TEST_F(LoadIdentityTest, ProvisionedWithoutAnyHitIsAnError) {
  write("device.pem", "broken");
  write("keystore", "keystore=file\n");
  GlobalCapture capture;
  EXPECT_TRUE(DeviceUtils::loadIdentity().empty());
  const CapturedLine* line = device_test::findLine(capture.lines, "Failed to obtain HIT from cert");
  ASSERT_NE(line, nullptr);
  EXPECT_NE(line->content.find("file_path="), std::string::npos);
}

using ManagerIdentityTest = CryptoDeviceTest;

// Runs in a child process, so the manager identity cached here does not reach other tests.
TEST_F(ManagerIdentityTest, CachedUntilTheCertificateChanges) {
  device_test::inChild([this] {
    IPAddress hit;
    IPAddress lsi;
    EXPECT_FALSE(DeviceUtils::loadDirigonIdentity(hit, &lsi));
    EXPECT_FALSE(hit.isValid());

    const std::string file = write("rvmp.pem", certPem(makeCert(sharedKey(0), "manager").get()));
    ASSERT_TRUE(DeviceUtils::loadDirigonIdentity(hit, &lsi));
    EXPECT_EQ(hit, hitOf(sharedKey(0)));
    EXPECT_EQ(lsi.addressFamily(), AF_INET);
    // The IPv4 address is tied to the HIT: their last bytes agree.
    EXPECT_EQ(lsi.bytes()[3], hit.bytes()[15]);

    // Same modification time: the file is not read again.
    struct timeval times[2] = {{1600000000, 0}, {1600000000, 0}};
    ASSERT_EQ(::utimes(file.c_str(), times), 0);
    IPAddress again;
    // This call ties the cached identity to the fixed modification time. The garbage written next
    // gets the same time, so only the cache can still give the right address.
    ASSERT_TRUE(DeviceUtils::loadDirigonIdentity(again, nullptr));
    write("rvmp.pem", "garbage");
    ASSERT_EQ(::utimes(file.c_str(), times), 0);
    IPAddress cached;
    ASSERT_TRUE(DeviceUtils::loadDirigonIdentity(cached, nullptr));
    EXPECT_EQ(cached, hitOf(sharedKey(0)));

    // A new certificate is picked up; a broken one leaves what was passed in.
    write("rvmp.pem", certPem(makeCert(sharedKey(1), "manager").get()));
    IPAddress fresh;
    ASSERT_TRUE(DeviceUtils::loadDirigonIdentity(fresh, nullptr));
    EXPECT_EQ(fresh, hitOf(sharedKey(1)));
    write("rvmp.pem", "garbage");
    // The broken file needs a time that differs from the one last loaded, or the cache would
    // answer and the parse failure would never be reached.
    struct timeval later[2] = {{1700000000, 0}, {1700000000, 0}};
    ASSERT_EQ(::utimes(file.c_str(), later), 0);
    IPAddress passed(std::string("2001:db8::5"));
    // After a failed read the result tells whether the caller still holds a valid address: true
    // for the one passed in, false for the empty one below.
    EXPECT_TRUE(DeviceUtils::loadDirigonIdentity(passed, nullptr));
    EXPECT_EQ(passed.toString(), "2001:db8::5");
    IPAddress none;
    EXPECT_FALSE(DeviceUtils::loadDirigonIdentity(none, nullptr));
  });
}

}  // namespace
