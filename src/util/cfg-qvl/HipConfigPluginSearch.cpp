// What the local JSON-RPC methods ask of the overlay model: the peers that
// match a search text, and whether any outbound association leads to a peer
// this device may reach.
#include <exception>
#include <map>
#include <ostream>
#include <set>
#include <string>

#include "usermode/hip_sadb.h"
#include "util/cfg-qvl/HipConfigPlugin.h"
#include "util/cfg-qvl/PluginLog.h"
#include "vantor-common/overlay/M1OverlayPolicy.h"
#include "vantor-common/overlay/M2OverlayConfig.h"
#include "vantor-common/overlay/M2Peer.h"
#include "vantor-common/qvl-basic/tmstat/tmstat_singleton.h"

namespace {

bool holds(const std::string& haystack, const std::string& text) {
  return haystack.find(text) != std::string::npos;
}

bool addressHolds(const IPAddress& address, const std::string& text) {
  return address.isValid() && holds(address.toString(), text);
}

}  // namespace

int HipConfigPlugin::searchPeers(const std::string& text, std::ostream& out) {
  if (text.empty()) return 0;
  // A colon can only be part of a HIT or an address, a dot (without a
  // colon) only of an IPv4 address; anything else may be part of a uid.
  const bool colon = text.find(':') != std::string::npos;
  const bool dot = !colon && text.find('.') != std::string::npos;
  qvl::ScopedLock guard(hipcfgmap_rwlock);
  if (!overlay_config) return 0;
  std::map<long, std::set<M1OverlayPolicy>> policies;
  overlay_config->getOverlayPolicies(policies);
  const std::set<M1OverlayPolicy> none;
  int count = 0;
  for (const auto& [id, peer] : overlay_config->peersById) {
    if (!peer) continue;
    const bool match = (!colon && !dot && holds(peer->uid, text)) ||
                       (!dot && addressHolds(peer->getActiveHit(), text)) ||
                       addressHolds(peer->getActiveLsi(), text) || holds(peer->underlayIPStr(), text);
    if (!match) continue;
    if (count > 0) out << ',';
    const auto found = policies.find(static_cast<long>(peer->id));
    peer->basicToJson(out, found == policies.end() ? none : found->second);
    ++count;
  }
  return count;
}

bool HipConfigPlugin::hasTunnels(bool ignore_uauth) {
  qvl::ScopedLock guard(hipcfgmap_rwlock);
  if (!overlay_config) return false;
  const std::shared_ptr<M2Peer>& local = overlay_config->localPeer;
  if (local && local->isUAuthEnabled() && !ignore_uauth && !isUAuthOkayForPeer(local->uid)) return false;
  // A plug-in made before any thread published statistics found no scope
  // to subscribe to: it subscribes now, or the answer would stay false.
  if (!public_segment) {
    try {
      public_segment.emplace(tmstat::Singleton::getSubscriptionSegment("public"));
    } catch (const std::exception& e) {
      QVL_LOG(plugin_detail::logsrc(), QVL_LOGLEVEL_WARN, "cannot subscribe to the public statistics")
          .add("error", e.what());
      return false;
    }
  }
  // The store keeps folder times in whole seconds: a data-plane segment
  // published in the second of the view's last refresh would stay unseen.
  tmsegment_refresh(public_segment->getSegment(), 1);
  bool found = false;
  // The rows are read here, under the lock; the analysis does not follow it
  // into the callback.
  M2OverlayConfig& model = *overlay_config;
  const bool read =
      public_segment->for_each_row<sadb_encrypt_row>("encrypt_sadb", [&](const sadb_encrypt_row& row) {
        if (found) return;
        const std::shared_ptr<M2Peer> peer = model.lookupPeer(IPCidr(IPAddress(row.hit), 128));
        found = peer && peer->hasOverlayPolicy() &&
                (!peer->isUAuthEnabled() || ignore_uauth || isUAuthOkayForPeer(peer->uid));
      });
  return read && found;
}
