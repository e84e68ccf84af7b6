/*
 * Decides who this device is and who its manager is. verifyDeviceId compares the device ID with
 * the common name of the device certificate, while loadIdentity and loadDirigonIdentity obtain a
 * HIT from key material and derive the matching LSI through lsiOf. The device's own HIT is worked
 * out anew on each call from the first source that yields one. The manager's HIT is cached in two
 * variables guarded by managerMutex and read again when the certificate file's modification time
 * changes.
 */
#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "vantor-common/qvl-basic/core/Mutex.h"
#include "vantor-common/qvl-basic/crypto/CryptoUtils.h"
#include "vantor-common/qvl-basic/device/DeviceLog.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonScalar.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"

namespace {

// Certificates issued before 19 July 2016 carry no device ID in their name.
bool issuedBeforeNames(const X509* cert) {
  const ASN1_TIME* t = X509_get0_notBefore(cert);
  if (t == nullptr) return false;
  const int type = ASN1_STRING_type(t);
  // Both ASN.1 time forms start with the date, as YYMMDD or YYYYMMDD, so comparing the leading
  // digits as one number orders the dates. A UTCTime starting 160718 gives 160718 < 160719 and is
  // exempt; one starting 160719 is not.
  size_t digits = 0;
  long limit = 0;
  if (type == V_ASN1_UTCTIME) {
    digits = 6;
    limit = 160719;
  } else if (type == V_ASN1_GENERALIZEDTIME) {
    digits = 8;
    limit = 20160719;
  } else {
    return false;
  }
  const unsigned char* data = ASN1_STRING_get0_data(t);
  // The length is checked before the loop indexes the data. A missing, short or non-numeric date
  // yields false, which leaves the certificate subject to the name check.
  if (data == nullptr || static_cast<size_t>(ASN1_STRING_length(t)) < digits) return false;
  long value = 0;
  for (size_t i = 0; i < digits; ++i) {
    if (!std::isdigit(data[i])) return false;
    value = value * 10 + (data[i] - '0');
  }
  return value < limit;
}

// The ID may stand anywhere in the common name: "AB12" is found in "unit-AB12". An empty ID would
// be found in every name, so verifyDeviceId turns it away before calling this. A subject without a
// common name makes the lookup return a negative value and counts as no match.
bool namesDevice(const X509* cert, const std::string& id) {
  char cn[511];
  X509_NAME* subject = X509_get_subject_name(cert);
  if (subject == nullptr || X509_NAME_get_text_by_NID(subject, NID_commonName, cn, sizeof cn) < 0)
    return false;
  return std::string(cn).find(id) != std::string::npos;
}

// Each step that fails returns false, which sends loadIdentity on to the device certificate.
bool hitFromHaConf(in6_addr& hit) {
  std::string text;
  if (!DeviceUtils::readFile1(DeviceUtils::getConfigPath("ha.conf"), text)) return false;
  JsonHash conf;
  if (!JsonUtil::parse(text, conf)) return false;
  const JsonNode* pubkey = conf.get("pubkey");
  if (pubkey == nullptr || pubkey->getType() != 1) return false;
  const std::string pem = pubkey->getValue();
  return !pem.empty() && CryptoUtils::qvl_getHITFromPubkey(pem, hit) == 0;
}

IPAddress lsiOf(const IPAddress& hit) {
  in6_addr h{};
  hit.copyTo(h);
  in_addr l{};
  CryptoUtils::qvl_hit2lsi(l, h);
  return IPAddress(l);
}

// The manager's HIT as last read, and when "rvmp.pem" was last changed then.
qvl::Mutex managerMutex;
IPAddress managerHit GUARDED_BY(managerMutex);
int64_t managerCertTime GUARDED_BY(managerMutex) = 0;

}  // namespace

// An empty ID or a certificate that does not match it gives false. Having no certificate at all
// gives true, since there is nothing to compare; quiet silences only the notice about that case,
// and zerocert only chooses its wording.
bool DeviceUtils::verifyDeviceId(bool quiet) {
  const bool zerocert = FileUtils::pathExists(getConfigPath("zerocert"));
  std::unique_ptr<X509, void (*)(X509*)> cert(CryptoUtils::getCertFromFile(getQVLDeviceCertPath()),
                                              X509_free);
  const std::string id = getDeviceID();
  // Start-up asks again every second until provisioning writes the file:
  // said once, and again only after an ID was seen.
  if (id.empty()) {
    // exchange returns the previous value, so only the first call in a run of failures logs, even
    // if several threads arrive together. The store(false) below arms the message again.
    if (!deviceutils_detail::missingIdSaid.exchange(true))
      QVL_LOG(deviceutils_detail::logsrc(), QVL_LOGLEVEL_FATAL, "Device ID not populated")
          .add("file", getConfigPath("device_id"))
          .add("expected", "the device's ID on a line of its own, ending in a line end");
    return false;
  }
  deviceutils_detail::missingIdSaid.store(false);
  if (cert) {
    if (issuedBeforeNames(cert.get()) || namesDevice(cert.get(), id)) return true;
    QVL_LOG(deviceutils_detail::logsrc(), QVL_LOGLEVEL_FATAL,
            "Device ID does not match the X509 certificate subject common name (CN).");
    return false;
  }
  if (!quiet) {
    if (zerocert) {
      QVL_LOG(deviceutils_detail::logsrc(), QVL_LOGLEVEL_NOTICE, "Velomar is running in zerocert mode");
    } else {
      QVL_LOG(deviceutils_detail::logsrc(), QVL_LOGLEVEL_NOTICE, "Velomar is unprovisioned");
    }
  }
  return true;
}

// Sources are tried in a fixed order: the public key in ha.conf, the device certificate, then the
// private key. lastFile follows along so that the error names the last source tried. An empty
// vector means that none of them worked.
std::vector<IPCidr> DeviceUtils::loadIdentity() {
  in6_addr h{};
  bool found = hitFromHaConf(h);
  std::string lastFile = getConfigPath("ha.conf");
  if (!found) {
    lastFile = getQVLDeviceCertPath();
    std::string pem;
    found = readFile1(lastFile, pem) && CryptoUtils::qvl_getHITFromCert(pem, h) == 0;
  }
  if (!found) {
    lastFile = getQVLPrivateKeyPath();
    found = CryptoUtils::qvl_getHITFromPrivkey(h) == 0;
  }
  if (!found) {
    if (!isProvisioned()) {
      QVL_LOG(deviceutils_detail::logsrc(), QVL_LOGLEVEL_NOTICE,
              "Failed to load device identity - Velomar is unprovisioned");
    } else {
      QVL_LOG(deviceutils_detail::logsrc(), QVL_LOGLEVEL_ERROR, "Failed to obtain HIT from cert")
          .add("file_path", lastFile);
    }
    return {};
  }
  const IPAddress hit(h);
  // The HIT comes first and the LSI second, each with its prefix length: 28 of the 128 IPv6 bits
  // and 8 of the 32 IPv4 bits.
  return {IPCidr(hit, 28), IPCidr(lsiOf(hit), 8)};
}

bool DeviceUtils::loadDirigonIdentity(IPAddress& hit, IPAddress* lsi) {
  const std::string path = getConfigPath("rvmp.pem");
  // The time is taken before the file is read. If the file is replaced in between, the cache holds
  // the new HIT with the old time, and the next call simply reads it again.
  const int64_t changed = FileUtils::getFileModifiedDate(path);
  {
    qvl::ScopedLock lock(managerMutex);
    if (managerHit.isValid() && changed == managerCertTime) {
      hit = managerHit;
    } else if (FileUtils::pathExists(path)) {
      std::string pem;
      in6_addr h{};
      // The cache changes only after a successful conversion, so a file caught half-written is
      // tried again on the next call.
      if (readFile1(path, pem) && CryptoUtils::qvl_getHITFromCert(pem, h) == 0) {
        hit = IPAddress(h);
        managerHit = hit;
        managerCertTime = changed;
      }
    }
  }
  // Callers that need no LSI pass null. Only the caller's own copy of the HIT is used here, so the
  // lock is no longer needed.
  if (hit.isValid() && lsi != nullptr) *lsi = lsiOf(hit);
  return hit.isValid();
}
