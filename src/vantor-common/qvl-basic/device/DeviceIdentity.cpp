/*
 * Supplies the device's ID and UID, the paths of its keys and certificates, and the LSI address
 * tests. The ID and UID are cached on first use under a shared recursive mutex, which also guards
 * the LSI text, and reloadIdentity empties both caches. A stored map certificate fingerprint moves
 * the map key and certificate paths from the device's own files into the customer-certs folder.
 * hasCcert in turn decides which CA folder getCACertsPath names.
 */
#include <fstream>
#include <map>

#include "vantor-common/qvl-basic/device/DeviceLog.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/ConfigUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"

namespace {
const char* const kDeviceKey = "device.key";
const char* const kCustomerCerts = "customer-certs";
}  // namespace

std::string DeviceUtils::getDeviceID() {
  qvl::ScopedLock lock(deviceutils_detail::identityMutex());
  if (!device_id.empty()) return device_id;
  const std::string path = getConfigPath("device_id");
  std::ifstream in(path);
  std::string line;
  std::string candidate;
  // Only lines that end with a newline count: provisioning may be writing the last one.
  while (in.is_open() && std::getline(in, line) && !in.eof()) {
    // The last complete, non-empty line wins: "A\nB\n" gives B, while "A\nB" gives A because B has
    // no newline yet.
    if (!line.empty()) candidate = line;
  }
  // Asked every second while the device waits for its ID: noticed once.
  if (candidate.empty()) {
    // exchange returns the earlier value, so the first miss is logged as a notice and repeats as
    // debug. A successful read below sets the flag back, so a later loss is noticed again.
    const bool said = deviceutils_detail::missingIdFileSaid.exchange(true);
    QVL_LOG(deviceutils_detail::logsrc(), said ? QVL_LOGLEVEL_DEBUG : QVL_LOGLEVEL_NOTICE,
            "failed to read device ID")
        .add("path", path);
    return {};
  }
  deviceutils_detail::missingIdFileSaid.store(false);
  device_id = candidate;
  return device_id;
}

std::string DeviceUtils::getQTF_UID() {
  qvl::ScopedLock lock(deviceutils_detail::identityMutex());
  if (!qtf_uid.empty()) return qtf_uid;
  const std::string id = getDeviceID();
  // Nothing is cached while the ID is missing, so a later call tries again.
  if (id.empty()) return {};
  // For ID "abc" the product type "yrd" gives "YRD@61937#abc", and other types give
  // "QTF@61937#abc".
  qtf_uid = std::string(getProductType() == "yrd" ? "YRD@" : "QTF@") + "61937#" + id;
  return qtf_uid;
}

std::atomic<bool> deviceutils_detail::missingIdSaid{false};
std::atomic<bool> deviceutils_detail::missingIdFileSaid{false};

// The mutex has to be recursive: getQTF_UID holds it while calling getDeviceID, which locks it
// again. As a function-local static it is built on first use, so callers don't depend on the
// initialisation order of other units.
qvl::RecursiveMutex& deviceutils_detail::identityMutex() {
  static qvl::RecursiveMutex mutex;
  return mutex;
}

void DeviceUtils::reloadIdentity() {
  {
    qvl::ScopedLock lock(deviceutils_detail::identityMutex());
    // Both caches must go together, since getQTF_UID returns a cached UID without looking at the
    // ID and would keep naming the old one.
    device_id.clear();
    qtf_uid.clear();
  }
  QVL_LOG(deviceutils_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "DeviceUtils reloading device identity")
      .add("qtf", getQTF_UID());
}

// The device ID is public (certificate, UID); an operator can set a real
// pass phrase in "keystore_passphrase". Without it the ID stays the phrase,
// so key files written before keep opening.
std::string DeviceUtils::getKeystorePassword() {
  std::string phrase;
  FileUtils::readOneLine(phrase, getConfigPath("keystore_passphrase"));
  // The fallback can itself be empty as long as no device ID has been read.
  return phrase.empty() ? getDeviceID() : phrase;
}

// Set by the configuration load on the main thread while the manager's
// connection thread may read it.
std::string DeviceUtils::getLSI() {
  qvl::ScopedLock lock(deviceutils_detail::identityMutex());
  return lsi;
}

void DeviceUtils::setLSI(const std::string& text) {
  qvl::ScopedLock lock(deviceutils_detail::identityMutex());
  lsi = text;
}

std::string DeviceUtils::getLSIPrefix() {
  // The prefix is kept after the first call, so an edit to "hip.conf" shows here after
  // reloadLSIPrefix has cleared it. A missing or empty setting gives the default.
  if (lsi_prefix.empty()) {
    std::map<std::string, std::string> values;
    ConfigUtils::getConfig(getConfigPath("hip.conf"), values, '=');
    auto it = values.find("lsi_prefix");
    lsi_prefix = (it == values.end() || it->second.empty()) ? "1.0.0.0" : it->second;
  }
  return lsi_prefix;
}

void DeviceUtils::reloadLSIPrefix() {
  lsi_prefix.clear();
}

std::string DeviceUtils::getLSIPrefix(const std::string& address) {
  IPAddress a(address);
  if (!a.isValid() || a.addressFamily() != 2) {
    QVL_LOG(deviceutils_detail::logsrc(), QVL_LOGLEVEL_ERROR,
            "DeviceUtils::addressMatches(): invalid IP address")
        .add("lsi", address);
    return {};
  }
  return IPCidr(a, 8).networkAddress().toString();
}

bool DeviceUtils::isLsi(const std::string& address) {
  IPAddress prefix(getLSIPrefix());
  IPAddress a(address);
  if (!prefix.isValid() || !a.isValid()) return false;
  return IPCidr(prefix, 8).includes(a);
}

std::string DeviceUtils::getQVLPrivateKeyFilename() {
  return kDeviceKey;
}

std::string DeviceUtils::getQVLPrivateKeyPath() {
  return getConfigPath(kDeviceKey);
}

std::string DeviceUtils::getQVLDeviceCertPath() {
  return getConfigPath("device.pem");
}

bool DeviceUtils::isProvisioned() {
  return FileUtils::fileExists(getQVLDeviceCertPath());
}

std::string DeviceUtils::getMapCertFingerprint() {
  return map_cert_fingerprint;
}

void DeviceUtils::setMapCertFingerprint(const std::string& fingerprint) {
  map_cert_fingerprint = fingerprint;
}

// The name is relative to the configuration folder. Fingerprint "ab12" gives
// "customer-certs/ab12.key", and getMapDeviceCertPath uses the same stem with ".pem", so key and
// certificate stay a pair.
std::string DeviceUtils::getMapPrivateKeyFilename() {
  if (map_cert_fingerprint.empty()) return kDeviceKey;
  return std::string(kCustomerCerts) + "/" + map_cert_fingerprint + ".key";
}

std::string DeviceUtils::getMapPrivateKeyPath() {
  return getConfigPath(getMapPrivateKeyFilename().c_str());
}

std::string DeviceUtils::getMapDeviceCertPath() {
  if (map_cert_fingerprint.empty()) return getQVLDeviceCertPath();
  return getConfigPath((std::string(kCustomerCerts) + "/" + map_cert_fingerprint + ".pem").c_str());
}

// The customer-certs folder is required in either case. With a fingerprint set, that is enough and
// the files themselves are not looked at; without one, both "customer.pem" and "customer.key" must
// exist.
bool DeviceUtils::hasCcert() {
  if (!FileUtils::dirExists(getConfigPath(kCustomerCerts))) return false;
  if (!map_cert_fingerprint.empty()) return true;
  return FileUtils::fileExists(getConfigPath("customer.pem")) &&
         FileUtils::fileExists(getConfigPath("customer.key"));
}

std::string DeviceUtils::getCACertsPath() {
  return getConfigPath(hasCcert() ? "customer-cas" : "ca-certs");
}

std::string DeviceUtils::getQVLCACertsPath() {
  return getConfigPath("ca-certs");
}

std::string DeviceUtils::getCN(const std::string& subject) {
  const size_t at = subject.find("/CN=");
  // Skips the four characters of "/CN=" and takes the rest of the subject, so "/O=x/CN=dev1" gives
  // "dev1".
  return at == std::string::npos ? std::string() : subject.substr(at + 4);
}

bool shouldEncryptKey() {
  std::map<std::string, std::string> values;
  if (!DeviceUtils::getVantorConfig(values, '=')) return false;
  auto it = values.find("key_treatment");
  // The match is exact; a missing file, key or other value means no encryption.
  return it != values.end() && it->second == "password";
}
