/*
 * Holds this device's user authentication token and those received from peers, and answers whether
 * a peer has an authenticated user. The own token comes from a JSON reply, is serialized, and is
 * staged for new or already connected peers. A received token is parsed and verified on its own
 * object, and a separate call stores it under the peer's uid. The static maps and the own token
 * share one recursive mutex, while two atomic flags carry change notices to the front end.
 * Replacing a token also drops cached policy decisions that relied on it.
 */
#include "util/cfg-qvl/SerializebleUAuthToken.h"

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <utility>

#include "hip/hip_assoc.h"
#include "map2/feature/interfaces/UAuthFeature.h"
#include "map2/service/AppMgrEvents.h"
#include "util/cfg-qvl/HipConfigPlugin.h"
#include "util/cfg-qvl/PluginLog.h"
#include "vantor-common/overlay/M2Overlay.h"
#include "vantor-common/overlay/M2OverlayConfig.h"
#include "vantor-common/overlay/M2Peer.h"
#include "vantor-common/qvl-basic/crypto/CryptoUtils.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/SecretFiles.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/time/Clock.h"

// Guards the own token, the peer map and the tunnel map. It must be recursive, because
// getUpdatedUauthToken holds it while calling getCurrentUauthToken, which takes it again.
qvl::RecursiveMutex SerializebleUAuthToken::s_mtx;
std::unique_ptr<SerializebleUAuthToken> SerializebleUAuthToken::own_uauth_token;
// An entry may hold a null pointer: the peer's token was cleared but houseKeeping has not yet
// removed the entry. Lookups must test the pointer as well as the key.
std::map<std::string, std::shared_ptr<SerializebleUAuthToken>> SerializebleUAuthToken::peer_tokens;
std::map<std::string, int> SerializebleUAuthToken::updatedTunnels;
std::atomic<bool> SerializebleUAuthToken::inform_frontend_about_self{false};
std::atomic<bool> SerializebleUAuthToken::inform_frontend_about_peers{false};

namespace {

using plugin_detail::logsrc;

// Wall-clock microseconds cut down to whole seconds, the unit in which `ts` and `timeout` are
// compared.
int64_t nowSeconds() {
  return qvl::currentClock().wallTicks() / 1'000'000;
}

// The cached decisions of a token's HIT; a text that is no address names none.
void clearHit(HipConfigPlugin& plugin, const std::string& hit) {
  const IPAddress address(hit);
  if (address.isValid()) plugin.clearPolicyCache(address);
}

// "key": "value" with the value escaped, so a quote in a user name cannot
// break the object.
void stringPair(std::ostream& out, const char* key, const std::string& value) {
  out << '"' << key << "\": ";
  JsonUtil::encodeString(value, out, true);
}

// A user who is not authorized gets an empty array, so the JSON key is present either way.
std::string authorizedOverlays(HipConfigPlugin& plugin, bool authorized) {
  JsonArray ids;
  if (authorized)
    plugin.applyForEachOvlNetwork(
        [&](const std::shared_ptr<M2Overlay>& overlay) { ids.push_back(std::to_string(overlay->id)); },
        false);
  return ids.toString();
}

}  // namespace

// The wire form is a line with 1 or 0, then the token, the signature and a closing NUL. A refused
// token writes just the 0 line and returns false, which callers take to mean there is nothing to
// send.
bool SerializebleUAuthToken::serializeToStream(std::ostream& out) const {
  out << (uath_allowed ? '1' : '0') << '\n';
  if (!uath_allowed) return false;
  out << token << '\n' << signature << '\n' << '\0';
  return true;
}

// Anything but a leading 1, including an unreadable number, leaves the token refused and its text
// fields untouched. The newline written after the signature ends that read before the NUL.
bool SerializebleUAuthToken::deserializeFromStream(std::istream& in) {
  long allowed = 0;
  uath_allowed = static_cast<bool>(in >> allowed) && allowed == 1;
  if (uath_allowed) in >> token >> signature;
  return uath_allowed;
}

// True means only that there were bytes to read. Whether they grant access is in `uath_allowed`,
// which the caller has to test separately.
bool SerializebleUAuthToken::populateFromBuffer(const uint8_t* data, uint64_t length) {
  if (data == nullptr || length == 0) return false;
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), length));
  deserializeFromStream(in);
  return true;
}

// A zero or empty field counts as missing. Fields are assigned as they are read, so after a
// failure the earlier ones may already hold new values: a token without `user` still sets `ts` and
// `timeout`.
bool SerializebleUAuthToken::parseJsonToken() {
  JsonHash parsed;
  if (!JsonUtil::parse(token, parsed)) return false;
  ts = parsed.getIntValue("ts");
  if (ts == 0) return false;
  timeout = parsed.getIntValue("timeout");
  if (timeout == 0) return false;
  user = parsed.getStringValue("user");
  if (user.empty()) return false;
  hit = parsed.getStringValue("hit");
  return !hit.empty();
}

bool SerializebleUAuthToken::validateDirigonSignature(const uint8_t* data, uint64_t dataLength,
                                                      const uint8_t* signature, uint64_t signatureLength) {
  const bool ok = CryptoUtils::qvl_validateSignature(DeviceUtils::getConfigPath("rvmp.pem"), data, dataLength,
                                                     signature, signatureLength, true);
  if (!ok) QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "validateDirigonSignature: signature check failed");
  return ok;
}

// Runs the cheap checks first and the signature check last. The fields are filled from the peer's
// bytes before the signature is known to be good, so nothing in this object may be used unless the
// result is true.
bool SerializebleUAuthToken::verifyPeerUAuthToken(const uint8_t* data, int length) {
  if (length <= 0 || !populateFromBuffer(data, static_cast<uint64_t>(length))) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "Couldn't parse UAuth HIP_UPDATE");
    return false;
  }
  if (!uath_allowed) return false;
  if (signature.empty()) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "No signature in UAuth HIP_UPDATE");
    return false;
  }
  if (token.empty()) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "No token in UAuth HIP_UPDATE");
    return false;
  }
  if (!parseJsonToken()) return false;
  // Both values are in seconds: a token with `ts` 1000 and `timeout` 600 is expired at 1601.
  if (ts + timeout < nowSeconds()) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "Expired token").add("token", token);
    return false;
  }
  // The signature covers the token text exactly as received, so the text must not be reformatted
  // or re-encoded before this check.
  if (!validateDirigonSignature(reinterpret_cast<const uint8_t*>(token.data()), token.size(),
                                reinterpret_cast<const uint8_t*>(signature.data()), signature.size())) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "Signature validation failed")
        .add("token", token)
        .add("signature", signature);
    return false;
  }
  return true;
}

void SerializebleUAuthToken::updateFromJson(const JsonHash& data) {
  uath_allowed = data.getBoolValue("success");
  username = data.getStringValue("fullname");
  // `username` is the name for display, taken from the reply and preferring the full name. `user`
  // is a separate field that comes out of the token itself.
  if (username.empty()) username = data.getStringValue("username");
  QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "Preparing uauth data").add("json", data.toString());
  if (uath_allowed) {
    signature = data.getStringValue("signature");
    token = data.getStringValue("token");
  } else {
    signature.clear();
    token.clear();
  }
  // The result is not needed here: a refused reply has just emptied the token, and the buffer is
  // rebuilt either way.
  parseJsonToken();
  updateBuffer();
  inform_frontend_about_self.exchange(true);
}

bool SerializebleUAuthToken::updateBuffer() {
  std::ostringstream out;
  // The form of a refused token is thrown away, so the buffer becomes empty instead of holding the
  // 0 line.
  const std::string form = serializeToStream(out) ? out.str() : std::string();
  buffer.reset();
  buffer_len = form.size();
  if (!form.empty()) {
    // One extra zero byte follows the data and is not counted in `buffer_len`; the form's own NUL
    // is counted.
    buffer = std::make_unique<uint8_t[]>(form.size() + 1);
    std::memcpy(buffer.get(), form.data(), form.size());
    buffer[form.size()] = 0;
    QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "Serialized uauth data").add("bytes", form);
  } else {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "Serialized uauth data").addInt("buffer_size", 0);
  }
  // Marks the token as not yet sent to connected peers; getUpdatedUauthToken consumes the mark.
  updated = true;
  return true;
}

// Zero means either that nothing is held or that the data does not fit. In both cases `out` is
// left unwritten, and just the second is logged.
uint64_t SerializebleUAuthToken::getBuffer(uint8_t* out, uint64_t capacity) const {
  if (capacity < buffer_len) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "UAuth buffer is larger than protocol maximum")
        .addInt("size", static_cast<long>(buffer_len))
        .addInt("limit", static_cast<long>(capacity));
    return 0;
  }
  if (buffer_len > 0) std::memcpy(out, buffer.get(), buffer_len);
  return buffer_len;
}

// A successful reply replaces the whole token object, so no field of the previous one survives;
// any other reply removes it. The mutex is released at the end of either branch, before the policy
// cache is cleared.
void SerializebleUAuthToken::updateCurrentUAuthToken(HipConfigPlugin& plugin, const JsonHash& data, bool) {
  if (data.getBoolValue("success")) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "UAUTH New uauth token is ready to be sent to peers");
    qvl::ScopedLock guard(s_mtx);
    own_uauth_token = std::make_unique<SerializebleUAuthToken>();
    own_uauth_token->updateFromJson(data);
  } else {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "UAUTH Own uauth token cleared");
    qvl::ScopedLock guard(s_mtx);
    own_uauth_token.reset();
  }
  plugin.clearPolicyCache("updateCurrentUAuthToken");
}

// On success the caller owns `out->data`, which comes from malloc. On entry it must be null or a
// malloc pointer, because the old buffer is freed here. When there is no own token the function
// returns before touching `out`.
bool SerializebleUAuthToken::getCurrentUauthToken(qvl_uauth_token* out) {
  qvl::ScopedLock guard(s_mtx);
  if (!own_uauth_token || out == nullptr) return false;
  QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "Uauth token has been staged for sending to new peers");
  std::ostringstream form;
  const bool allowed = own_uauth_token->serializeToStream(form);
  std::free(out->data);
  out->data = nullptr;
  out->length = 0;
  // The old data is already gone at this point, so a refused token leaves `out` empty and not
  // stale.
  if (!allowed) return false;
  const std::string text = form.str();
  auto* copy = static_cast<uint8_t*>(std::malloc(text.size()));
  if (copy == nullptr) return false;
  std::memcpy(copy, text.data(), text.size());
  out->data = copy;
  out->length = static_cast<uint32_t>(text.size());
  return true;
}

bool SerializebleUAuthToken::getUpdatedUauthToken(qvl_uauth_token* out) {
  qvl::ScopedLock guard(s_mtx);
  if (!own_uauth_token || !own_uauth_token->updated || out == nullptr) return false;
  QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "Uauth token has been staged for sending to connected peers");
  // Cleared under the same lock that guards replacing the token, so an update is staged here at
  // most once and a later token sets the mark again.
  own_uauth_token->updated = false;
  return getCurrentUauthToken(out);
}

// A null token clears the peer's token. With no entry present that is a no-op and raises no
// notice; otherwise the entry stays with a null pointer until houseKeeping removes it.
void SerializebleUAuthToken::setPeerToken(HipConfigPlugin& plugin, const std::string& uid,
                                          std::shared_ptr<SerializebleUAuthToken> token) {
  QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "UAUTH Associating uauth token with peer")
      .add("token", token ? token->user : std::string("[empty]"))
      .add("peer", uid);
  qvl::ScopedLock guard(s_mtx);
  auto it = peer_tokens.find(uid);
  if (!token && it == peer_tokens.end()) return;
  const std::shared_ptr<SerializebleUAuthToken> old = it == peer_tokens.end() ? nullptr : it->second;
  // Compares the objects and not their contents. Passing the stored object again keeps the cached
  // decisions, though the front end is still told.
  if (old != token) {
    // Both HITs: a replacing token may name another HIT than the old one
    // (an HA pair), and either side's cached decisions are stale.
    if (old) clearHit(plugin, old->hit);
    if (token && (!old || token->hit != old->hit)) clearHit(plugin, token->hit);
  }
  peer_tokens[uid] = std::move(token);
  inform_frontend_about_peers.exchange(true);
}

bool SerializebleUAuthToken::hasTokenForPeer(const std::string& uid) {
  qvl::ScopedLock guard(s_mtx);
  auto it = peer_tokens.find(uid);
  return it != peer_tokens.end() && it->second != nullptr;
}

// `user` is written on both paths, so a caller never keeps a name from an earlier lookup. Expiry
// is not tested here; houseKeeping removes expired tokens from the map.
bool SerializebleUAuthToken::hasValidUserForPeer(const std::string& uid, std::string& user) {
  qvl::ScopedLock guard(s_mtx);
  auto it = peer_tokens.find(uid);
  if (it != peer_tokens.end() && it->second && it->second->uath_allowed) {
    user = it->second->user;
    return true;
  }
  user.clear();
  return false;
}

// The own uid is answered from the own token, because this device is not looked up in the peer
// map; other uids need a stored token that grants access.
bool SerializebleUAuthToken::isUAuthOkayForPeer(const std::string& uid) {
  if (uid == DeviceUtils::getQTF_UID()) {
    qvl::ScopedLock guard(s_mtx);
    return own_uauth_token && own_uauth_token->uath_allowed;
  }
  std::string user;
  return hasValidUserForPeer(uid, user);
}

// The result is inserted into a larger JSON text without quoting, so an empty object stands in
// when there is no token.
std::string SerializebleUAuthToken::basicUauthTokenInfo() {
  qvl::ScopedLock guard(s_mtx);
  return own_uauth_token && own_uauth_token->uath_allowed ? own_uauth_token->token : std::string("{}");
}

std::string SerializebleUAuthToken::basicTokenInfo(const std::string& uid) {
  qvl::ScopedLock guard(s_mtx);
  auto it = peer_tokens.find(uid);
  return it != peer_tokens.end() && it->second ? it->second->token : std::string("{}");
}

// Walks the peer tokens once, writing the state file and removing entries that are no longer
// wanted. `uid` and `t` refer into the current entry and must not be used after its erase.
void SerializebleUAuthToken::houseKeeping(HipConfigPlugin& plugin,
                                          const std::shared_ptr<M2OverlayConfig>& config) {
  qvl::ScopedLock guard(s_mtx);
  // The tokens and their signatures are for this device alone.
  std::ostringstream file;
  const int64_t now = nowSeconds();
  for (auto it = peer_tokens.begin(); it != peer_tokens.end();) {
    const std::string& uid = it->first;
    QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "Doing uauth house keeping for")
        .add("vantor", uid)
        .add("token", true);
    const std::shared_ptr<M2Peer> peer = config ? config->lookupPeer(uid) : nullptr;
    // A peer the configuration does not know, or any peer when there is no configuration, keeps
    // its token and is left out of the file.
    if (!peer) {
      ++it;
      continue;
    }
    const std::shared_ptr<SerializebleUAuthToken>& t = it->second;
    if (!t) {
      file << "{\n" << uid << "\nempty\n}\n";
      it = peer_tokens.erase(it);
      continue;
    }
    // Written before the removal tests below, so the file still shows a token that this same pass
    // removes.
    file << "{\n" << uid << "\n  uath_allowed: " << (t->uath_allowed ? 1 : 0) << "\n";
    if (t->uath_allowed) file << "  token: " << t->token << "\n  signature: " << t->signature << "\n";
    file << "}\n";
    if (!peer->isUAuthEnabled()) {
      it = peer_tokens.erase(it);
    } else if (now >= t->ts + t->timeout) {
      // Has to precede the erase, which may destroy the token `t` refers to. A token with `ts`
      // 1000 and `timeout` 600 is removed from second 1600 on.
      clearHit(plugin, t->hit);
      it = peer_tokens.erase(it);
    } else {
      ++it;
    }
  }
  if (!writeSecretFile(DeviceUtils::getStatePath("uauth_peer_tokens"), file.str()))
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "Can not save uauth peer tokens");
}

// Each flag is taken down before its callback runs, so a change made during the callback raises it
// again for the next call. Several changes between two calls lead to one notice. The token mutex
// is not taken here.
void SerializebleUAuthToken::frontEndHouseKeeping() {
  if (inform_frontend_about_peers.exchange(false))
    if (AppMgrEventsInterface* sink = AppMgrEventsInterface::get()) sink->onPeersAuthChanged();
  if (inform_frontend_about_self.exchange(false))
    if (AppMgrEventsInterface* sink = AppMgrEventsInterface::get()) sink->onOwnAuthChanged();
}

// The mutex is held just long enough to copy the name, not across the calls into the feature and
// the plug-in. The last three keys are written by the callback and are missing if it is not run.
std::string SerializebleUAuthToken::getOwnUAuthStatusJson(HipConfigPlugin& plugin) {
  std::string uauthName;
  {
    qvl::ScopedLock guard(s_mtx);
    if (own_uauth_token) uauthName = own_uauth_token->username;
  }
  std::string localName;
  if (UAuthFeatureInterface* feature = PluggableFeature<UAuthFeatureInterface>::getFeatureIfEnabled())
    feature->getLocalUserName(localName);
  QVL_LOG(logsrc(), QVL_LOGLEVEL_DEBUG, "UAUTH getOwnUAuthStatusJson");

  std::ostringstream out;
  out << '{';
  stringPair(out, "uauth_username", uauthName);
  out << ", ";
  stringPair(out, "local_username", localName);
  plugin.getOwnVantorConfig(
      true, [&](const std::shared_ptr<M2OverlayConfig>&, const std::shared_ptr<M2Peer>& local) {
        out << ", ";
        stringPair(out, "uauth_enabled", local && local->isUAuthEnabled() ? "1" : "0");
        // Inserted raw, since the token is itself a JSON object; quoting it would turn it into a
        // string.
        out << ", \"uauth_info\": " << basicUauthTokenInfo();
        const bool authorized = local && isUAuthOkayForPeer(local->uid);
        out << ", \"authorized_ovls\": " << authorizedOverlays(plugin, authorized);
      });
  out << '}';
  return out.str();
}

// Builds one object text per peer with the same keys as the own status, except that `qtf_uid`
// takes the place of the two names.
std::unique_ptr<JsonArray> SerializebleUAuthToken::getPeersAuthStatusListJson(HipConfigPlugin& plugin) {
  auto list = std::make_unique<JsonArray>();
  plugin.applyForEachPeerSafely(
      [&](const std::shared_ptr<M2OverlayConfig>&, const std::shared_ptr<M2Peer>& peer) {
        std::ostringstream out;
        out << "{ ";
        stringPair(out, "qtf_uid", peer->uid);
        out << ", ";
        stringPair(out, "uauth_enabled", peer->isUAuthEnabled() ? "1" : "0");
        out << ", \"uauth_info\": " << basicTokenInfo(peer->uid);
        out << ", \"authorized_ovls\": " << authorizedOverlays(plugin, isUAuthOkayForPeer(peer->uid));
        out << '}';
        list->push_back(out.str());
      },
      true);
  return list;
}

// Hands over the collected entries and leaves the shared map empty in one locked step. An entry is
// therefore returned once, and one added afterwards waits for the next call.
std::map<std::string, int> SerializebleUAuthToken::getUpdatedTunnels() {
  qvl::ScopedLock guard(s_mtx);
  std::map<std::string, int> copy;
  copy.swap(updatedTunnels);
  return copy;
}
