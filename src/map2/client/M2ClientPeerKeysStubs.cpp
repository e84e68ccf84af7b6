// Placeholders for the peer-key operations until their unit lands; this
// file goes away with it.
#include "map2/client/M2Client.h"

// Answers the peer-key calls without doing the work: fetches and replies are dropped, and the
// checks and the certificate load report failure. removeVerifiedPublicKey alone changes client
// state.
void M2Client::getPeerPublicKey(const std::string&, const std::string&) {}
void M2Client::getPeerPublicKeys(const std::set<std::string>&) {}
bool M2Client::verifyPublicKeyPath(const std::string&, const std::string&, bool) {
  return false;
}
bool M2Client::verifyCertPath(const std::string&, const std::string&, bool) {
  return false;
}
void M2Client::removeVerifiedPublicKey(const std::string& hit) {
  // clientMutex is held for the erase; a hit that is not stored changes nothing.
  std::lock_guard lock(clientMutex);
  verifiedPublicKeys.erase(hit);
}
// The callback is neither kept nor called.
bool M2Client::loadCertificate(const std::string&, const std::string&, bool, const std::function<void()>&) {
  return false;
}
void M2Client::handleGetPubkeyOrCert(const M2Message*, const M2Message*, bool, const std::string&,
                                     const std::function<void()>&) {}
void M2Client::cleanupPeerPublicKeys() {}
