// Loads any text as a PEM certificate and public key, and takes the HIT and
// fingerprint of whatever loads.
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "vantor-common/qvl-basic/crypto/CryptoUtils.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    BasicLog::make_logsource_instance("vncommon")->set_log_level(QVL_LOGLEVEL_FATAL);
    return true;
  }();
  (void)quiet;
  const std::string pem(reinterpret_cast<const char*>(data), size);
  if (X509* cert = CryptoUtils::getCertFromPEM(pem)) {
    CryptoUtils::getDN(cert);
    in6_addr hit{};
    CryptoUtils::qvl_getHITFromCert(cert, hit);
    X509_free(cert);
  }
  std::string fp;
  CryptoUtils::getFingerprint(pem, fp);
  in6_addr hit{};
  CryptoUtils::qvl_getHITFromPubkey(pem, hit);
  CryptoUtils::getPublicKeyFromCertPEM(pem);
  return 0;
}
