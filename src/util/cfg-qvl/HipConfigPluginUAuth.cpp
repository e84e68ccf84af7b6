// The plug-in's side of the user authentication tokens: what the overlay
// model, the periodic pass and the protocol thread ask of them.
#include <memory>
#include <string>

#include "hip/hip_assoc.h"
#include "hip/hip_identity.h"
#include "util/cfg-qvl/HipConfigPlugin.h"
#include "util/cfg-qvl/PluginLog.h"
#include "util/cfg-qvl/SerializebleUAuthToken.h"
#include "vantor-common/overlay/M2OverlayConfig.h"
#include "vantor-common/overlay/M2Peer.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"

namespace {

using plugin_detail::logsrc;

}  // namespace

// The third argument is true here and false in updateLocalUAuth, the other caller of this update.
void HipConfigPlugin::updateCurrentUAuthToken(const JsonHash& data) {
  SerializebleUAuthToken::updateCurrentUAuthToken(*this, data, true);
}

// Does nothing while userAuth is set. Once it is unset, the update runs with an empty hash in
// place of token data.
void HipConfigPlugin::updateLocalUAuth(const M2Peer& local) {
  if (!local.userAuth) SerializebleUAuthToken::updateCurrentUAuthToken(*this, JsonHash(), false);
}

// A null token stands for "no token", the same call validateReceivedUauthToken makes when
// verification fails.
void HipConfigPlugin::dropPeerToken(const std::string& uid) {
  SerializebleUAuthToken::setPeerToken(*this, uid, nullptr);
}

bool HipConfigPlugin::isUAuthOkayForPeer(const std::string& uid) {
  return SerializebleUAuthToken::isUAuthOkayForPeer(uid);
}

void HipConfigPlugin::uauthHouseKeeping() {
  SerializebleUAuthToken::houseKeeping(*this, overlay_config);
}

bool HipConfigPlugin::verifyPeerUAuthToken(const uint8_t* data, int length, SerializebleUAuthToken& token) {
  return token.verifyPeerUAuthToken(data, length);
}

// True means the peer may go on: either its token verified and names the association's HIT, or it
// did not verify but the peer has no user authentication enabled.
bool HipConfigPlugin::validateReceivedUauthToken(_hip_assoc* assoc, const qvl_uauth_token& received) {
  if (assoc == nullptr || assoc->peer_hi == nullptr) return false;
  // Verified without locks, on an object nobody else sees yet.
  auto token = std::make_shared<SerializebleUAuthToken>();
  const bool verified = token->verifyPeerUAuthToken(received.data, static_cast<int>(received.length));
  const IPAddress peerHit(assoc->peer_hi->hit);

  qvl::ScopedLock guard(hipcfgmap_rwlock);
  // The peer is looked up by the association's HIT, not the token's, so the sender cannot choose
  // whose entry is changed.
  const std::shared_ptr<M2Peer> peer = overlay_config ? overlay_config->lookupPeer(peerHit) : nullptr;
  if (!peer) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "Uauth: Received token from unknown peer").add("HIT", peerHit);
    return false;
  }
  if (verified) {
    // A token that verifies but belongs to another HIT is refused here, before either setPeerToken
    // call, so the peer's stored token stays as it was.
    if (IPAddress(token->hit) != peerHit) {
      QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "Uauth token HIT mismatch: received token")
          .add("HIT", token->hit)
          .add("peer_hit", peerHit);
      return false;
    }
    SerializebleUAuthToken::setPeerToken(*this, peer->uid, token);
    return true;
  }
  // A token that fails verification also clears the one stored for this peer.
  SerializebleUAuthToken::setPeerToken(*this, peer->uid, nullptr);
  if (!peer->isUAuthEnabled()) {
    config_changed = true;
    return true;
  }
  return false;
}
