/*
 * Checks the facts that name a device and its credentials: the ID read from device_id and the UID
 * and keystore password built on it, the LSI network, the certificate paths, the CN of a subject,
 * and the key treatment setting. Each fixture test writes small files into its own folder and asks
 * DeviceUtils about them. Because an ID or prefix that was read is kept in static fields, the
 * order is write, then reset or reload, then ask; a reload left out gives the old answer, and some
 * tests check just that.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "vantor-common/qvl-basic/device/DeviceFixture.h"
#include "vantor-common/qvl-basic/device/DeviceTestSupport.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"

namespace {

using device_test::DeviceFolderTest;
using device_test::DeviceProbe;
using device_test::findLine;

using DeviceIdTest = DeviceFolderTest;

// A line counts only once its newline is there, so "A\nB" gives "A" and "partial" gives nothing.
// Nothing is trimmed: spaces and a carriage return stay part of the ID.
TEST_F(DeviceIdTest, LastCompleteNonEmptyLine) {
  struct Case {
    const char* content;  // null: no file
    const char* id;
  };
  const Case cases[] = {
      {"A\n\nB\n", "B"}, {"A\nB", "A"}, {"A1B2C3\n", "A1B2C3"}, {" x \r\n", " x \r"},
      {"", ""},          {"\n\n", ""},  {"partial", ""},        {nullptr, ""},
  };
  for (const Case& c : cases) {
    // An ID once found is kept, so without this reset each later row would get the ID of an
    // earlier one.
    DeviceUtils::resetCachedVars();
    ::unlink(path("device_id").c_str());
    if (c.content != nullptr) write("device_id", c.content);
    EXPECT_EQ(DeviceUtils::getDeviceID(), c.id) << (c.content ? c.content : "no file");
    // The prefix goes only before an ID that exists: "A1B2C3" becomes "QTF@61937#A1B2C3", while an
    // empty ID gives an empty UID and not a bare prefix.
    EXPECT_EQ(DeviceUtils::getQTF_UID(), *c.id ? std::string("QTF@61937#") + c.id : "");
    EXPECT_EQ(DeviceUtils::getKeystorePassword(), c.id);
  }
}

// An empty ID is not kept, so the file written at the end is picked up without a reset or reload.
TEST_F(DeviceIdTest, MissingIdIsTriedAgainAndLogged) {
  GlobalCapture capture;
  EXPECT_EQ(DeviceUtils::getQTF_UID(), "");
  EXPECT_EQ(DeviceUtils::getQTF_UID(), "");
  // Noticed once with the file it wants; each later try only in debug.
  int notices = 0;
  for (const auto& l : capture.lines) {
    if (l.content.rfind("failed to read device ID", 0) == 0 && l.level == QVL_LOGLEVEL_NOTICE) {
      ++notices;
      EXPECT_NE(l.content.find(path("device_id")), std::string::npos) << l.content;
    }
  }
  EXPECT_EQ(notices, 1);
  write("device_id", "A1B2C3\n");
  EXPECT_EQ(DeviceUtils::getQTF_UID(), "QTF@61937#A1B2C3");
}

// The product type supplies the UID prefix in capitals, "yrd" giving "YRD". reloadIdentity reads
// the ID again but leaves the product type in force, so the prefix survives the reload.
TEST_F(DeviceIdTest, KeptUntilReloaded) {
  write("device_id", "A\n");
  DeviceProbe::setProductType("yrd");
  EXPECT_EQ(DeviceUtils::getQTF_UID(), "YRD@61937#A");
  write("device_id", "B\n");
  EXPECT_EQ(DeviceUtils::getDeviceID(), "A");
  DeviceUtils::reloadIdentity();
  EXPECT_EQ(DeviceUtils::getQTF_UID(), "YRD@61937#B");
}

using LsiTest = DeviceFolderTest;

TEST_F(LsiTest, PrefixFromHipConf) {
  EXPECT_EQ(DeviceUtils::getLSIPrefix(), "1.0.0.0");
  struct Case {
    const char* address;
    bool lsi;
  };
  const Case defaults[] = {
      {"1.2.3.4", true}, {"10.0.0.1", false}, {"1.0.0.0", true}, {"junk", false}, {"::1", false}};
  for (const Case& c : defaults) EXPECT_EQ(DeviceUtils::isLsi(c.address), c.lsi) << c.address;

  write("hip.conf", "lsi_prefix=5.0.0.0\n");
  EXPECT_EQ(DeviceUtils::getLSIPrefix(), "1.0.0.0") << "kept until reloaded";
  DeviceUtils::reloadLSIPrefix();
  EXPECT_EQ(DeviceUtils::getLSIPrefix(), "5.0.0.0");
  EXPECT_TRUE(DeviceUtils::isLsi("5.9.9.9"));
  EXPECT_FALSE(DeviceUtils::isLsi("1.2.3.4"));

  // An empty setting counts as a missing one and brings back the default, not an empty prefix.
  write("hip.conf", "lsi_prefix=\n");
  DeviceUtils::reloadLSIPrefix();
  EXPECT_EQ(DeviceUtils::getLSIPrefix(), "1.0.0.0");

  DeviceUtils::setLSI("1.2.3.4");
  EXPECT_EQ(DeviceUtils::getLSI(), "1.2.3.4");
}

TEST(LsiPrefixOfAddress, SlashEightNetwork) {
  struct Case {
    const char* address;
    const char* prefix;
  };
  const Case cases[] = {{"5.6.7.8", "5.0.0.0"},
                        {"255.255.255.255", "255.0.0.0"},
                        {"300.1.1.1", ""},
                        {"2001:db8::1", ""},
                        {"", ""}};
  for (const Case& c : cases) {
    GlobalCapture capture;
    EXPECT_EQ(DeviceUtils::getLSIPrefix(std::string(c.address)), c.prefix) << c.address;
    // The message must appear exactly when the expected prefix is empty; the capture is new for
    // each row, so an earlier row cannot supply it.
    EXPECT_EQ(findLine(capture.lines, "DeviceUtils::addressMatches(): invalid IP address") != nullptr,
              !*c.prefix)
        << c.address;
  }
}

using CertFilesTest = DeviceFolderTest;

// Without a fingerprint the map pair is the device pair; setting one moves both paths to
// customer-certs. No key file is ever written here, so device.pem alone makes the device
// provisioned.
TEST_F(CertFilesTest, DeviceOrCustomerPair) {
  EXPECT_EQ(DeviceUtils::getQVLPrivateKeyFilename(), "device.key");
  EXPECT_EQ(DeviceUtils::getQVLPrivateKeyPath(), path("device.key"));
  EXPECT_EQ(DeviceUtils::getMapPrivateKeyFilename(), "device.key");
  EXPECT_EQ(DeviceUtils::getMapPrivateKeyPath(), path("device.key"));
  EXPECT_EQ(DeviceUtils::getMapDeviceCertPath(), path("device.pem"));
  EXPECT_FALSE(DeviceUtils::isProvisioned());
  write("device.pem", "pem");
  EXPECT_TRUE(DeviceUtils::isProvisioned());

  DeviceUtils::setMapCertFingerprint("F");
  EXPECT_EQ(DeviceUtils::getMapCertFingerprint(), "F");
  EXPECT_EQ(DeviceUtils::getMapPrivateKeyFilename(), "customer-certs/F.key");
  EXPECT_EQ(DeviceUtils::getMapPrivateKeyPath(), path("customer-certs/F.key"));
  EXPECT_EQ(DeviceUtils::getMapDeviceCertPath(), path("customer-certs/F.pem"));
}

// A customer certificate needs the customer-certs folder and, besides it, either a fingerprint or
// both customer.pem and customer.key. The answer also selects the folder of getCACertsPath, while
// getQVLCACertsPath stays on ca-certs.
TEST_F(CertFilesTest, CustomerCertificates) {
  struct Case {
    bool folder;
    bool pem;
    bool key;
    const char* fingerprint;
    bool expected;
  };
  const Case cases[] = {
      {false, true, true, "", false}, {false, false, false, "F", false}, {true, false, false, "", false},
      {true, true, false, "", false}, {true, true, true, "", true},      {true, false, false, "F", true},
  };
  for (const Case& c : cases) {
    DeviceUtils::resetCachedVars();
    velomar::test::removeTree(path("customer-certs"));
    ::unlink(path("customer.pem").c_str());
    ::unlink(path("customer.key").c_str());
    if (c.folder) ::mkdir(path("customer-certs").c_str(), 0700);
    if (c.pem) write("customer.pem", "x");
    if (c.key) write("customer.key", "x");
    DeviceUtils::setMapCertFingerprint(c.fingerprint);
    EXPECT_EQ(DeviceUtils::hasCcert(), c.expected) << c.folder << c.pem << c.key << c.fingerprint;
    EXPECT_EQ(DeviceUtils::getCACertsPath(), path(c.expected ? "customer-cas" : "ca-certs"));
    EXPECT_EQ(DeviceUtils::getQVLCACertsPath(), path("ca-certs"));
  }
}

// The result runs from the first "CN=" to the end of the subject and does not stop at a slash, so
// parts that follow the CN come along with it.
TEST(CommonName, TextAfterFirstCN) {
  EXPECT_EQ(DeviceUtils::getCN("/C=US/O=Kavrid/CN=xyz-A1B2C3"), "xyz-A1B2C3");
  EXPECT_EQ(DeviceUtils::getCN("/CN=a/OU=b/CN=c"), "a/OU=b/CN=c");
  EXPECT_EQ(DeviceUtils::getCN("/C=US/O=x"), "");
  EXPECT_EQ(DeviceUtils::getCN(""), "");
}

using KeyTreatmentTest = DeviceFolderTest;

TEST_F(KeyTreatmentTest, OnlyExactPassword) {
  struct Case {
    const char* content;
    bool expected;
  };
  const Case cases[] = {{"key_treatment=password\n", true},
                        {"key_treatment=\"password\"\n", true},
                        {"key_treatment=Password\n", false},
                        {"key_treatment=none\n", false},
                        {"other=password\n", false}};
  EXPECT_FALSE(shouldEncryptKey());
  // No reset stands between the rows, so the setting has to be read from vantor.conf at each call.
  // Quotes around the value are dropped, but its case matters.
  for (const Case& c : cases) {
    write("vantor.conf", c.content);
    EXPECT_EQ(shouldEncryptKey(), c.expected) << c.content;
  }
  EXPECT_FALSE(DeviceUtils::shouldCustomlyEncryptDeviceKey());
}

}  // namespace
