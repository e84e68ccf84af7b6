// Keeping the plug-in's copy of the overlay model current: full
// configurations replace it whole (with the VLAN tables and "close"
// requests for peers that went away), deltas change it in place. Also the
// hipd request queue's producers and the model's accessors.
#include <netinet/in.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "map2/service/AppMgrEvents.h"
#include "util/cfg-qvl/FlowExporter.h"
#include "util/cfg-qvl/HipConfigPlugin.h"
#include "util/cfg-qvl/MapClientFifoWriter.h"
#include "util/cfg-qvl/PluginLog.h"
#include "vantor-common/conn/M2Utils.h"
#include "vantor-common/overlay/M2OverlayConfig.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/log/AssertHook.h"

namespace {

using plugin_detail::logsrc;

// Swaps in a freshly loaded overlay model or edits the current one, and tells everything derived
// from it. updateM2Config builds the next model aside, compares it with overlay_config by peer id,
// and hands the HITs that lost their peer to queueClose, which passes them to hipd as one request.
// handleDeltaConfig spreads single channel updates over handlers that each take hipcfgmap_rwlock
// for themselves. That lock guards overlay_config, and the helpers that don't take it, such as
// retryPendingClose and removeHipConfig, rely on their caller holding it. Changes that can alter a
// policy decision end in clearPolicyCache.
bool sameHit(const IPAddress& a, const IPAddress& b) {
  return a.addressFamily() == b.addressFamily() && a == b;
}

std::unique_ptr<JsonHash> request(const char* cmd) {
  auto r = std::make_unique<JsonHash>();
  r->add("cmd", cmd);
  return r;
}

// The number a peer channel's id starts with ("12ab" is 12); 0 without one.
long leadingId(const std::string& text) {
  size_t i = 0;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  // Checked by hand because stol would skip leading blanks and throw on text without digits; here
  // " 12", "-" and "" all give 0.
  if (i == text.size() || text[i] < '0' || text[i] > '9') return 0;
  try {
    return std::stol(text);
  } catch (const std::exception&) {
    // A number too large for long lands here and counts as no id.
    return 0;
  }
}

}  // namespace

// On refusal the request stays with the caller, which is why the log line can still read its
// "cmd". The return value tells the caller whether to keep its own record for another try.
bool HipConfigPlugin::enqueueHipdRequest(std::unique_ptr<JsonHash>& request) {
  if (hipd_queue->enqueue(request)) return true;
  // The caller keeps (and usually drops) it; at least it is seen.
  hipd_requests_refused.fetch_add(1, std::memory_order_relaxed);
  QVL_LOG(logsrc(), QVL_LOGLEVEL_WARN, "hipd request queue full, request refused")
      .add("cmd", request ? request->getStringValue("cmd") : std::string())
      .addInt("refused", static_cast<long>(refusedHipdRequests()));
  return false;
}

void HipConfigPlugin::rekeyTunnels() {
  std::unique_ptr<JsonHash> r = request("rekey");
  enqueueHipdRequest(r);
}

// Adds the HITs to pending_close, skipping those already waiting, and tries at once to send the
// whole list. Texts are compared as strings here, so they should come from IPAddress::toString as
// they do in updateM2Config.
void HipConfigPlugin::queueClose(std::vector<std::string> hits) {
  for (std::string& hit : hits)
    if (std::find(pending_close.begin(), pending_close.end(), hit) == pending_close.end())
      pending_close.push_back(std::move(hit));
  retryPendingClose();
}

// Sends all waiting HITs in one "close" request. The list is emptied only when the queue accepts
// it, so after a refusal the same HITs go out with the next call. Takes no lock, though it reads
// overlay_config.
void HipConfigPlugin::retryPendingClose() {
  if (pending_close.empty()) return;
  // A peer that came back with the same HIT keeps its tunnel.
  if (overlay_config) {
    const auto& peers = overlay_config->peersById;
    std::erase_if(pending_close, [&](const std::string& text) {
      const IPAddress hit(text);
      for (const auto& [id, peer] : peers)
        if (peer && sameHit(peer->getActiveHit(), hit)) return true;
      return false;
    });
  }
  // The filter above may have emptied the list, and a request without HITs would ask for nothing.
  if (pending_close.empty()) return;
  std::unique_ptr<JsonHash> r = request("close");
  auto* hits = new JsonArray();
  for (const std::string& hit : pending_close) hits->push_back(hit);
  r->add("hits", hits);
  if (enqueueHipdRequest(r)) pending_close.clear();
}

// Replaces the model only when the new one loads and is valid; on any failure the current model,
// tables and tunnels stay as they are. Loading happens before the lock is taken, so users of the
// old model aren't held up by parsing.
void HipConfigPlugin::updateM2Config(const JsonNode* config) {
  const JsonHash* channels = config == nullptr ? nullptr : config->asObject();
  auto next = std::make_shared<M2OverlayConfig>(std::string());
  bool valid = channels != nullptr;
  if (valid) {
    try {
      next->load(*channels);
      valid = next->isValid();
    } catch (const std::exception& e) {
      QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "overlay configuration not loadable").add("error", e.what());
      valid = false;
    }
  }
  if (!valid) {
    // Only a configuration marked as managed earns this error; a null or unmanaged one is passed
    // over without it.
    if (config != nullptr && config->digBoolValue(M2Utils::makeVantorChannel("attributes") + "/managed"))
      QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "Invalid M2 policy configuration");
    return;
  }

  // Held to the end, so that nobody taking this lock sees the new model with the old VLAN tables.
  qvl::ScopedLock guard(hipcfgmap_rwlock);
  const std::shared_ptr<M2OverlayConfig> old = overlay_config;
  std::vector<std::shared_ptr<M2Peer>> removed;
  std::vector<std::string> close;
  // Sorts out what the old peers leave behind. With old peers 1:A, 2:B, 3:C and new peers 1:A,
  // 2:D, peer 3 goes to removed and B to close; C joins close further down, when peer 3 is
  // removed.
  if (old) {
    for (const auto& [id, peer] : old->peersById) {
      auto found = next->peersById.find(id);
      if (found == next->peersById.end()) {
        removed.push_back(peer);
      } else if (!sameHit(found->second->getActiveHit(), peer->getActiveHit())) {
        close.push_back(peer->getActiveHit().toString());
      }
    }
  }

  // The own entry passes its user authentication on, even when that is null. Another peer without
  // one loses its stored token, so an earlier login doesn't outlast the configuration.
  for (const auto& [id, peer] : next->peersById) {
    if (id == next->getPeerID()) {
      updateLocalUAuth(*peer);
      MapClientFifoWriter::getInstance()->userAuth(peer->userAuth.get());
    } else if (!peer->userAuth) {
      dropPeerToken(peer->uid);
    }
  }

  for (const std::shared_ptr<M2Peer>& peer : removed) {
    // The own peer may be missing from the new peer list; its key and HIT must not be dropped as
    // if it were a remote one.
    if (peer->id == next->getPeerID()) continue;
    removeHipConfig(peer);
    close.push_back(peer->getActiveHit().toString());
  }

  if (updateRelayConfig(old, next)) probeHistoryReset();

  // Both tables are built anew and swapped in below, so whoever still holds the earlier shared
  // pointers keeps a consistent pair.
  auto vlans = std::make_shared<std::vector<in6_addr>>();
  auto hits = std::make_shared<std::unordered_map<in6_addr, unsigned, In6AddrHash, In6AddrEqual>>();
  for (const auto& [id, peer] : next->peersById) {
    in6_addr hit{};
    // copyTo would map an IPv4 address; only an IPv6 one is a HIT here.
    if (peer->getActiveHit().addressFamily() != AF_INET6 || !peer->getActiveHit().copyTo(hit)) {
      QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "Peer with invalid HIT").add("uid", peer->uid);
      continue;
    }
    const uint32_t n = peer->encapId;
    if (n != 0) {
      // Grows in steps of 64 and always past n: 63 gives 64 slots, 64 and 70 give 128. Slots
      // without a peer stay all zero.
      if (n >= vlans->size()) vlans->resize((static_cast<size_t>(n) + 64) / 64 * 64, in6_addr{});
      (*vlans)[n] = hit;
    }
    // A peer with encapId 0 is listed here with VLAN 0 but has no slot in the vector. If two peers
    // share a HIT, emplace keeps the first; if two share an encapId, the later one holds the slot.
    hits->emplace(hit, n);
  }
  vlan_to_hit = std::move(vlans);
  hit_to_vlan = std::move(hits);
  // These mappings live in the model object, so they have to be carried over before the old one is
  // let go.
  if (old) next->loadBypassNameMappings(*old);
  // Must come before queueClose: retryPendingClose drops each HIT that a peer of overlay_config
  // still uses, and against the old model it would drop the very ones collected above.
  overlay_config = next;

  if (!close.empty()) queueClose(std::move(close));
  config_changed = true;
  clearPolicyCache("updateM2Config");
  if (flow_exporter != nullptr) flow_exporter->updatePeers(overlay_config);
}

// Applies the local attributes in either case, and the per-channel changes only when full is
// false. The lock is not held across the whole run, so other threads may see some of the changes
// before the rest.
void HipConfigPlugin::handleDeltaConfig(const JsonNode* config, bool full) {
  QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "HipConfigPlugin::handleDeltaConfig()");
  if (config == nullptr) return;
  bool restart = false;
  if (const JsonNode* local = config->get(M2Utils::makeVantorChannel("attributes")))
    if (const JsonHash* attributes = local->asObject()) restart = applyLocalAttributes(*attributes);

  if (!full) {
    for (const auto& [name, node] : M2Utils::queryChannels(*config, "overlay:", "", ":attributes")) {
      if (const JsonHash* attributes = node == nullptr ? nullptr : node->asObject())
        handleOverlayNetworkUpdate(M2Utils::parseChannelID(name), attributes);
    }
    for (const auto& [name, node] : M2Utils::queryChannels(*config, "peer:", "", ":attributes")) {
      const JsonHash* attributes = node == nullptr ? nullptr : node->asObject();
      if (attributes == nullptr) continue;
      const long id = leadingId(M2Utils::getChannelID(name));
      // The first test is for the type, not the value: an explicit false is still applied, while a
      // missing or non-boolean attribute leaves the peer alone.
      if (const JsonNode* enabled = attributes->get("enabled"); enabled && enabled->asBoolValue())
        handleEnabled(id, enabled->asBool());
      if (const JsonArray* ips = attributes->getArrayValue("underlay_ips")) handleUnderlayIPsUpdate(id, *ips);
      if (const JsonNode* nat = attributes->get("ip_nat"); nat && nat->asStringValue())
        handleIpNatUpdate(id, nat->asString());
    }
  }
  bool changed;
  {
    // The flag is copied under the lock and the sink called after releasing it, so the sink may
    // use the accessors below that lock.
    qvl::ScopedLock guard(hipcfgmap_rwlock);
    changed = config_changed;
  }
  if (changed)
    if (AppMgrEventsInterface* sink = AppMgrEventsInterface::get()) sink->onPeersChanged();
  // Left to the end so that the other changes are applied and announced before the daemon goes
  // down.
  if (restart) restartDaemon();
}

void HipConfigPlugin::handleOverlayNetworkUpdate(long id, const JsonHash* attributes) {
  if (attributes == nullptr) return;
  qvl::ScopedLock guard(hipcfgmap_rwlock);
  std::shared_ptr<M2Overlay> overlay;
  if (overlay_config) {
    auto found = overlay_config->overlays.find(id);
    if (found != overlay_config->overlays.end()) overlay = found->second;
  }
  if (!overlay) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_DEBUG, "dropping delta update for unknown overlay network")
        .addInt("id", id);
    return;
  }
  // Attributes that change nothing return false and leave both the policy cache and the change
  // flag untouched.
  if (overlay->updateAttributes(*attributes)) {
    config_changed = true;
    clearPolicyCache("handleOverlayNetworkUpdate");
  }
}

// Acts on a real change only: repeating the current state neither clears the cache nor raises a
// second event. Unknown ids are ignored.
void HipConfigPlugin::handleEnabled(long id, bool enabled) {
  qvl::ScopedLock guard(hipcfgmap_rwlock);
  if (!overlay_config) return;
  std::shared_ptr<M2Peer> peer = overlay_config->lookupPeer(int64_t{id});
  if (!peer || peer->enabled == enabled) return;
  QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "Setting enabled of")
      .add("name", peer->name)
      .addInt("id", id)
      .add("enabled", enabled);
  peer->enabled = enabled;
  clearPolicyCache("handleEnabled");
  peerEnabledEvent(*peer, enabled);
}

// Forgets the peer's key and the cached policy. Closing the tunnel is left to the caller, which
// still needs the HIT for that. A peer without a HIT or uid is skipped.
void HipConfigPlugin::removeHipConfig(const std::shared_ptr<M2Peer>& peer) {
  QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "HipConfigPlugin::removeHipConfig()");
  if (!peer || peer->getActiveHit().addressFamily() == 0 || peer->uid.empty()) return;
  peer_keys.erase(peer->getActiveHit());
  clearPolicyCache("removeHipConfig");
}

// Stores nothing from the peer; its one effect is to drop cached decisions, and only for a peer
// with a proper HIT.
void HipConfigPlugin::updateHipConfig(const std::shared_ptr<M2Peer>& peer) {
  if (!peer) return;
  if (!peer->getActiveHit().isHIT()) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "HipConfigPlugin::updateHipConfig invalid HIT")
        .add("uid", peer->uid)
        .add("hit", peer->getActiveHit().toString());
    return;
  }
  // The own primary shares this device's identity: nothing to forget.
  if (localIsHASecondaryOf(peer)) return;
  clearPolicyCache("updateHipConfig");
}

void HipConfigPlugin::resetConfig() {
  QVL_LOG(logsrc(), QVL_LOGLEVEL_DEBUG, "resetting HIP configuration");
  qvl::ScopedLock guard(hipcfgmap_rwlock);
  // The model object is reset in place, not replaced, so holders of the shared pointer see the
  // reset too.
  if (overlay_config) overlay_config->resetConfig();
  clearPolicyCache("resetConfig");
  peer_keys.clear();
}

// Runs fn with the lock held, and not at all before a model exists, so fn never gets a null model
// but has to be brief and must not count on being called.
void HipConfigPlugin::getVantorConfig(
    const std::function<void(const std::shared_ptr<M2OverlayConfig>&)>& fn) {
  qvl::ScopedLock guard(hipcfgmap_rwlock);
  if (overlay_config) fn(overlay_config);
}

// With lock false the caller must already hold hipcfgmap_rwlock. An unknown id still calls fn,
// with a null peer, so fn has to check it.
void HipConfigPlugin::getVantorConfig(
    long peerId, bool lock,
    const std::function<void(const std::shared_ptr<M2OverlayConfig>&, const std::shared_ptr<M2Peer>&)>& fn) {
  LockIf guard(hipcfgmap_rwlock, lock);
  if (overlay_config) fn(overlay_config, overlay_config->lookupPeer(int64_t{peerId}));
}

void HipConfigPlugin::getVantorConfig(
    const std::string& uid, bool lock,
    const std::function<void(const std::shared_ptr<M2OverlayConfig>&, const std::shared_ptr<M2Peer>&)>& fn) {
  LockIf guard(hipcfgmap_rwlock, lock);
  if (overlay_config) fn(overlay_config, overlay_config->lookupPeer(uid));
}

void HipConfigPlugin::getOwnVantorConfig(
    bool lock,
    const std::function<void(const std::shared_ptr<M2OverlayConfig>&, const std::shared_ptr<M2Peer>&)>& fn) {
  LockIf guard(hipcfgmap_rwlock, lock);
  if (overlay_config) fn(overlay_config, overlay_config->localPeer);
}

void HipConfigPlugin::applyPolicy(const std::function<void(const std::shared_ptr<M2OverlayConfig>&)>& fn,
                                  bool lock) {
  LockIf guard(hipcfgmap_rwlock, lock);
  // Unlike in the accessors above, fn is called even without a model and has to cope with null.
  fn(overlay_config);
}

void HipConfigPlugin::applyForEachPeerSafely(
    const std::function<void(const std::shared_ptr<M2OverlayConfig>&, const std::shared_ptr<M2Peer>&)>& fn,
    bool lock) {
  LockIf guard(hipcfgmap_rwlock, lock);
  if (!overlay_config) return;
  const std::string own = DeviceUtils::getQTF_UID();
  // fn gets references into the map being walked, so it must not erase entries from peersByUid.
  for (const auto& [uid, peer] : overlay_config->peersByUid)
    if (uid != own) fn(overlay_config, peer);
}

void HipConfigPlugin::applyForEachOvlNetwork(const std::function<void(const std::shared_ptr<M2Overlay>&)>& fn,
                                             bool lock) {
  LockIf guard(hipcfgmap_rwlock, lock);
  if (!overlay_config) return;
  for (const auto& [id, overlay] : overlay_config->overlays) fn(overlay);
}
