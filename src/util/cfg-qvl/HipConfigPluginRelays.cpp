// What the protocol thread asks of the plug-in about peers and relays, the
// relay probe history, HA state and the bypass gateway.
#include <arpa/inet.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "hip/hip_addr.h"
#include "hip/hip_identity.h"
#include "util/cfg-qvl/HipConfigPlugin.h"
#include "util/cfg-qvl/PluginLog.h"
#include "util/hip_conf.h"
#include "vantor-common/conn/M2Utils.h"
#include "vantor-common/overlay/M2OverlayConfig.h"
#include "vantor-common/qvl-basic/crypto/CryptoUtils.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/ConfigUtils.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcClient.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcMessage.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcServer.h"

namespace {

using plugin_detail::logsrc;

// Used by relayProbeInterval() as long as there is no _hcfg to read the interval from.
constexpr int kDefaultProbeInterval = 30;
// This is the wait for one host name; a plan with several unresolved names can take that long for
// each of them.
constexpr long kResolveWait = 1'000'000;  // microseconds

// Looks a peer up by its exact HIT, hence the full 128-bit prefix. A missing model or an invalid
// HIT gives null, so callers need only test the result. Where overlay_config itself is passed in,
// the plug-in lock has to be held, as the reference is read here.
std::shared_ptr<M2Peer> peerByHit(const std::shared_ptr<M2OverlayConfig>& model, const IPAddress& hit) {
  if (!model || !hit.isValid()) return nullptr;
  return model->lookupPeer(IPCidr(hit, 128));
}

// What a peer's locators are made of, copied under the plug-in lock so that
// host names can be resolved after it is released: resolving asks the
// agent and may take seconds, during which every packet decision would
// otherwise wait.
struct LocatorPlan {
  // When set, hit goes out as the first locator and stands for the WebSocket transport; hit is
  // filled in only for a peer that has a relayWss address.
  bool websocket = false;
  IPAddress hit;
  std::vector<M2UnderlayIP> entries;
};

}  // namespace

namespace {

// Copies what is needed and resolves nothing, so it is quick enough to run under the plug-in lock.
// The WebSocket transport is chosen only while the probes report the UDP relay as failing.
LocatorPlan planLocators(const M2Peer& peer, const RelayProbes& probes, int interval) {
  LocatorPlan plan;
  if (!peer.relayWss.empty()) {
    plan.hit = peer.getActiveHit();
    plan.websocket = probes.isUdpRelayFailing(plan.hit, interval);
    QVL_LOG(logsrc(), QVL_LOGLEVEL_DEBUG, "WSS transport for peer")
        .add("hit", plan.hit)
        .add("uri", peer.relayWss)
        .add("enabled", plan.websocket);
  }
  plan.entries = peer.underlayIPs;
  return plan;
}

}  // namespace

// The locators of a plan into `out`, resolving host names; no lock needed.
static int writeLocators(HipConfigPlugin& plugin, const LocatorPlan& plan, sockaddr_in6* out, int n) {
  // Returns the number of locators written, never more than n, and 0 for a missing or empty array.
  if (out == nullptr || n <= 0) return 0;
  int count = 0;
  auto put = [&](const IPAddress& a) {
    if (count >= n || !a.isValid()) return;
    // The slot is reset first and counted only after a successful copy, so an address that cannot
    // be converted leaves no gap: the next one reuses its slot.
    out[count] = sockaddr_in6{};
    if (a.copyTo(out[count])) ++count;
  };
  // The HIT goes first so that it still finds room when the array is small.
  if (plan.websocket) put(plan.hit);
  for (const M2UnderlayIP& entry : plan.entries) {
    // Stops before the next entry is looked at, which saves a request to the agent whose answer
    // would have no room.
    if (count >= n) break;
    // A literal address takes precedence; the host name is resolved only when the entry has no
    // valid address.
    if (entry.address.isValid()) {
      put(entry.address);
    } else if (!entry.host.empty()) {
      std::list<IPAddress> resolved;
      plugin.resolveHostname(entry.host, resolved);
      for (const IPAddress& a : resolved) put(a);
    }
  }
  return count;
}

// A HIT is not a peer of itself, so equal HITs are refused. hit1 is taken as the peer unless it is
// this device's own HIT, in which case hit2 is. Without a configuration nothing is allowed.
bool HipConfigPlugin::hitPeerAllowed(const IPAddress& hit1, const IPAddress& hit2) {
  if (hit1 == hit2) return false;
  qvl::ScopedLock guard(hipcfgmap_rwlock);
  if (!overlay_config) return false;
  const IPAddress& peer = hit1.addressFamily() == AF_INET6 && hit1 == my_hit ? hit2 : hit1;
  return overlay_config->hitAllowed(peer);
}

// Fills a node from the configured peer and returns 0, or -1 when the peer is unknown or node is
// null; in that case nothing is written.
int HipConfigPlugin::getPeerNode(_hi_node* node, const IPAddress& hit) {
  qvl::ScopedLock guard(hipcfgmap_rwlock);
  const std::shared_ptr<M2Peer> peer = peerByHit(overlay_config, hit);
  if (!peer || node == nullptr) return -1;
  // Leaves one byte for the NUL: a uid of HI_NAME_MAX characters or more is cut to HI_NAME_MAX -
  // 1, and name_len holds the shortened length.
  const size_t len = std::min<size_t>(peer->uid.size(), HI_NAME_MAX - 1);
  std::memcpy(node->name, peer->uid.data(), len);
  node->name[len] = '\0';
  node->name_len = static_cast<int32_t>(len);
  hit.copyTo(node->hit);
  // The LSI is derived from node->hit, so the HIT must have been copied in before this call.
  hit2lsi(&node->lsi, &node->hit);
  node->r1_gen_count = 10;
  node->algorithm = 0;
  return 0;
}

// Returns the configured public key of a peer, reading it once and then serving it from peer_keys.
// Failures are not remembered, so a key file that appears later is picked up by the next call. The
// shared pointer keeps the key alive for the caller even if it leaves the cache.
std::shared_ptr<EVP_PKEY> HipConfigPlugin::peerHitToPubKey(const IPAddress& hit) {
  qvl::ScopedLock guard(hipcfgmap_rwlock);
  if (auto it = peer_keys.find(hit); it != peer_keys.end()) return it->second;
  const std::shared_ptr<M2Peer> peer = peerByHit(overlay_config, hit);
  if (!peer) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_WARN, "peerHitToPubKey - peer not found").add("hit", hit);
    return nullptr;
  }
  std::shared_ptr<EVP_PKEY> key;
  // An HA peer's key comes from the configuration, as PEM text; other peers have a key file named
  // after their HIT.
  if (peer->ha) {
    if (peer->ha->pubkey.empty()) {
      QVL_LOG(logsrc(), QVL_LOGLEVEL_WARN, "peerHitToPubKey - HA peer does not have public key")
          .add("hit", hit);
      return nullptr;
    }
    key = CryptoUtils::getPublicKeyFromPEM(peer->ha->pubkey);
  } else {
    key = CryptoUtils::getPublicKeyFromFile(M2Utils::makePeerPublicKeyPath(hit.toString()));
  }
  if (!key) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_WARN, "peerHitToPubKey - Unable to read public key").add("hit", hit);
    return nullptr;
  }
  peer_keys[hit] = key;
  return key;
}

bool HipConfigPlugin::verifyPublicKey(const IPAddress& hit, EVP_PKEY* key) {
  const std::shared_ptr<EVP_PKEY> configured = peerHitToPubKey(hit);
  if (!configured || key == nullptr) return false;
  // EVP_PKEY_eq is not a plain boolean: it returns 1 for equal keys, 0 for different ones and
  // negative values for mismatched types or unsupported operations. Testing for non-zero would
  // accept the negative results, so only 1 counts as a match.
  switch (EVP_PKEY_eq(key, configured.get())) {
    case 1:
      return true;
    case 0:
      QVL_LOG(logsrc(), QVL_LOGLEVEL_WARN, "verifyPublicKey - keys do not match").add("hit", hit);
      break;
    case -1:
      QVL_LOG(logsrc(), QVL_LOGLEVEL_WARN, "verifyPublicKey - key types different").add("hit", hit);
      break;
    default:
      QVL_LOG(logsrc(), QVL_LOGLEVEL_WARN, "verifyPublicKey - unsupported operation").add("hit", hit);
      break;
  }
  return false;
}

// Copies the HITs into a calloc'ed array that the caller owns and has to free(). An empty list is
// a success with a null array and a count of 0, while -1 means a missing argument or no memory.
int HipConfigPlugin::hitsToArray(const std::list<IPAddress>& hits, in6_addr** out, int* count) const {
  if (out == nullptr || count == nullptr) return -1;
  *out = nullptr;
  *count = 0;
  if (hits.empty()) return 0;
  auto* array = static_cast<in6_addr*>(std::calloc(hits.size(), sizeof(in6_addr)));
  if (array == nullptr) return -1;
  int i = 0;
  for (const IPAddress& h : hits) h.copyTo(array[i++]);
  *out = array;
  *count = i;
  return 0;
}

int HipConfigPlugin::getAutoConnectPeers(in6_addr** hits, int* count) {
  // Cleared before the arguments are checked, so a caller that passes only count still finds 0 in
  // it after the -1.
  if (count != nullptr) *count = 0;
  if (hits == nullptr || count == nullptr) return -1;
  *hits = nullptr;
  // Collected under the lock and converted after it is released. Listed are the enabled peers
  // other than this device that have an overlay policy.
  std::list<IPAddress> found;
  {
    qvl::ScopedLock guard(hipcfgmap_rwlock);
    if (overlay_config)
      for (const auto& [id, peer] : overlay_config->peersById)
        if (id != overlay_config->getPeerID() && peer->enabled && peer->hasOverlayPolicy())
          found.push_back(peer->getActiveHit());
  }
  return hitsToArray(found, hits, count);
}

int HipConfigPlugin::getMyRelays(in6_addr** hits, int* count) {
  if (count != nullptr) *count = 0;
  if (hits == nullptr || count == nullptr) return -1;
  *hits = nullptr;
  std::list<IPAddress> found;
  {
    qvl::ScopedLock guard(hipcfgmap_rwlock);
    if (overlay_config && overlay_config->localPeer) {
      const int64_t own = overlay_config->localPeer->id;
      for (int64_t id : overlay_config->localPeer->allowedRelayIds) {
        // A peer may appear in its own list of allowed relays, but it cannot relay for itself.
        if (id == own) continue;
        if (const std::shared_ptr<M2Peer> relay = overlay_config->lookupPeer(id))
          found.push_back(relay->getActiveHit());
      }
    }
  }
  return hitsToArray(found, hits, count);
}

bool HipConfigPlugin::isRelay() {
  qvl::ScopedLock guard(hipcfgmap_rwlock);
  return overlay_config && overlay_config->attrs.relay;
}

bool HipConfigPlugin::relay_allowed(const IPAddress& source, const IPAddress& destination) {
  qvl::ScopedLock guard(hipcfgmap_rwlock);
  return overlay_config && overlay_config->hasRelayPolicy(source, destination);
}

bool HipConfigPlugin::relay_allowed(const IPAddress& client) {
  qvl::ScopedLock guard(hipcfgmap_rwlock);
  return overlay_config && overlay_config->hasRelayClient(client);
}

// Writes up to n relay addresses for a peer in the order of the probe ranking and returns how
// many. -1 means the peer is unknown, which is checked before the capacity, so a call without an
// array still tells the two apart.
int HipConfigPlugin::getBestPeerRelayAddrs(const IPAddress& hit, relay_sockaddr_pair* out, int n) {
  qvl::ScopedLock guard(hipcfgmap_rwlock);
  const std::shared_ptr<M2Peer> target = peerByHit(overlay_config, hit);
  if (!target) return -1;
  // Capacity first: a caller with no room gets nothing written.
  int k = 0;
  if (out == nullptr || n <= 0) return k;
  for (const auto& [score, key] : relay_probes.getRankedRelays()) {
    const std::shared_ptr<M2Peer> relay = peerByHit(overlay_config, key.hit);
    // The ranking covers relays in general; this keeps those that the target peer is allowed to
    // use and that are still in the configuration.
    if (!relay || target->allowedRelayIds.count(relay->id) == 0) continue;
    key.relay_addr.copyTo(out[k].relay);
    // Without a known local address out[k].local stays as the caller passed it, so the caller has
    // to clear the array beforehand if it reads that field.
    if (key.local_addr.addressFamily() != 0) key.local_addr.copyTo(out[k].local);
    if (++k >= n) break;
  }
  return k;
}

// Lists the configured relay addresses of a peer whether or not they have been probed, unlike
// getBestPeerRelayAddrs. The plans are made under the lock and turned into addresses after it is
// released, since host names may have to be resolved.
int HipConfigPlugin::getPeerRelayAddrs(const IPAddress& hit, relay_sockaddr_pair* out, int n) {
  std::vector<LocatorPlan> plans;
  {
    qvl::ScopedLock guard(hipcfgmap_rwlock);
    const std::shared_ptr<M2Peer> target = peerByHit(overlay_config, hit);
    if (!target) return -1;
    for (int64_t id : target->allowedRelayIds) {
      // The peer itself can be among its allowed relays and is left out.
      if (id == target->id) continue;
      if (const std::shared_ptr<M2Peer> relay = overlay_config->lookupPeer(id))
        plans.push_back(planLocators(*relay, relay_probes, relayProbeInterval()));
    }
  }
  int k = 0;
  for (const LocatorPlan& plan : plans) {
    if (out == nullptr || k >= n) break;
    sockaddr_in6 locators[32];
    const int m = writeLocators(*this, plan, locators, 32);
    // Both limits are needed: with n = 4, a first relay with 3 addresses fills three slots and a
    // second with 2 addresses gets only the last one.
    for (int i = 0; i < m && k < n; ++i) {
      // A HIT stands for the relay's WebSocket transport, not a UDP address.
      if (IPAddress(reinterpret_cast<const sockaddr*>(&locators[i])).isHIT()) continue;
      out[k].relay = locators[i];
      ++k;
    }
  }
  return k;
}

// For callers that already have the peer object, so no lookup by HIT is made; otherwise it gives
// the same locators as vantor2Llip.
int HipConfigPlugin::peer2Llip(const std::shared_ptr<M2Peer>& peer, sockaddr_in6* out, int n) {
  if (!peer || out == nullptr || n <= 0) return 0;
  return writeLocators(*this, planLocators(*peer, relay_probes, relayProbeInterval()), out, n);
}

// Returns the number of locators written, and 0 both for an unknown peer and for one without
// usable addresses. With lock set to false the caller must already hold hipcfgmap_rwlock, because
// the configuration is read either way.
int HipConfigPlugin::vantor2Llip(const IPAddress& hit, sockaddr_in6* out, int n, bool lock) {
  if (out == nullptr || n <= 0) return 0;
  LocatorPlan plan;
  {
    // Released before resolving when taken here; held by the caller
    // otherwise: it asked for that.
    LockIf guard(hipcfgmap_rwlock, lock);
    const std::shared_ptr<M2Peer> peer = peerByHit(overlay_config, hit);
    if (!peer) return 0;
    plan = planLocators(*peer, relay_probes, relayProbeInterval());
  }
  return writeLocators(*this, plan, out, n);
}

// Tells whether updateRelayConfig has marked this peer. With consume the mark is removed, so a
// change is reported once; without it the call only looks and the next one sees the same answer.
int HipConfigPlugin::checkPeerRelayChanges(const IPAddress& hit, bool consume) {
  qvl::ScopedLock guard(hipcfgmap_rwlock);
  auto it = relay_changed_peers.find(hit);
  if (it == relay_changed_peers.end()) return 0;
  if (consume) relay_changed_peers.erase(it);
  return 1;
}

HitToPeerIdMap HipConfigPlugin::getHITtoPeerIdMap() {
  HitToPeerIdMap map;
  qvl::ScopedLock guard(hipcfgmap_rwlock);
  if (!overlay_config) return map;
  for (const auto& [id, peer] : overlay_config->peersById) {
    in6_addr hit{};
    // The map is keyed by IPv6 addresses, so peers whose active HIT is unset or of another family
    // are left out. If two peers share a HIT, emplace() keeps the first one met.
    if (peer->getActiveHit().addressFamily() != AF_INET6 || !peer->getActiveHit().copyTo(hit)) continue;
    map.emplace(hit, static_cast<long>(id));
  }
  return map;
}

// Compares two configurations, marks the peers whose relays changed for checkPeerRelayChanges, and
// returns whether anything about relaying differs. previous may be null, which counts as a
// configuration without relay policies that is not a relay itself. It takes no lock of its own,
// although it changes relay_changed_peers.
bool HipConfigPlugin::updateRelayConfig(const std::shared_ptr<M2OverlayConfig>& previous,
                                        const std::shared_ptr<M2OverlayConfig>& next) {
  if (!next) return false;
  bool changed = false;
  if (previous) {
    for (const auto& [id, old] : previous->peersById) {
      const std::shared_ptr<M2Peer> now = next->lookupPeer(id);
      if (now) {
        QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "updateRelayConfig")
            .addInt("count", static_cast<long>(now->allowedRelayIds.size()))
            .add("uid", now->uid);
        if (now->allowedRelayIds != old->allowedRelayIds) {
          relay_changed_peers.insert(now->getActiveHit());
          changed = true;
        }
      } else if (!old->allowedRelayIds.empty()) {
        // A peer that has gone is marked under its old HIT, as the new configuration has none for
        // it; one that had no relays has nothing to report.
        relay_changed_peers.insert(old->getActiveHit());
        changed = true;
      }
    }
  }
  // A static object gives the reference below something lasting to bind to when there is no
  // previous configuration.
  static const std::set<M2RelayPolicy> none;
  const std::set<M2RelayPolicy>& before = previous ? previous->relayPolicies : none;
  // Different sizes settle the matter at once. The loop then runs only over sets of equal size, so
  // b cannot pass its end while a has elements left.
  bool policies = before.size() != next->relayPolicies.size();
  for (auto a = before.begin(), b = next->relayPolicies.begin(); !policies && a != before.end(); ++a, ++b)
    policies = a->set1 != b->set1 || a->set2 != b->set2;
  if (policies) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "Relay policies changed");
    changed = true;
  }
  if ((previous && previous->attrs.relay) != next->attrs.relay) changed = true;
  return changed;
}

// Asks the agent for the addresses of a host name and appends them to out. There is no return
// value: on a failure out is left as it was, and the reason goes to the log. It waits for the
// agent, so it should not be called with hipcfgmap_rwlock held unless packet decisions may wait
// too.
void HipConfigPlugin::resolveHostname(const std::string& name, std::list<IPAddress>& out) {
  QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "resolveHostname()").add("name", name);
  std::unique_ptr<JsonRpcClient> client = connectToAgent();
  if (!client) return;
  JsonHash params;
  params.add("name", name);
  const int id = client->sendRequest("resolve_hostname", params.toString());
  if (id < 0) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_WARN, "Failed to send resolve_hostname JSON-RPC message");
    client->disconnect();
    return;
  }
  std::unique_ptr<JsonRpcMessage> reply(client->receiveResult(id, kResolveWait));
  // One connection serves one request, so it is closed before the reply is judged, and the returns
  // below need no clean-up.
  client->disconnect();
  if (!reply) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_DEBUG, "resolve_hostname: failed to receive result").addInt("req_id", id);
    return;
  }
  if (const JsonHash* error = reply->getObjectValue("error")) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "resolve_hostname received error response")
        .add("err",
             error->getStringValue("message") + " (" + std::to_string(error->getIntValue("code")) + ")");
    return;
  }
  const JsonHash* result = reply->getObjectValue("result");
  const JsonArray* ips = result != nullptr ? result->getArrayValue("ips") : nullptr;
  if (ips == nullptr) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "missing ips result in resolve_hostname response")
        .add("response", reply->toString());
    return;
  }
  QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "resolveHostname() RPC result")
      .add("ips", ips->toString())
      .add("name", name);
  for (unsigned i = 0; i < ips->size(); ++i) {
    const JsonNode* element = (*ips)[i];
    // Elements that are not strings are skipped and do not spoil the rest of the list.
    if (element != nullptr && element->asStringValue() != nullptr) out.emplace_back(element->asString());
  }
}

int HipConfigPlugin::relayProbeInterval() const {
  return _hcfg != nullptr ? static_cast<int>(_hcfg->relay_probe_interval) : kDefaultProbeInterval;
}

// Records a probe that was sent and returns what txProbe reports, or -1 when it could not be
// recorded.
int HipConfigPlugin::probeSent(const IPAddress& hit, const SockAddr& local, const SockAddr& relay,
                               int64_t now) {
  qvl::ScopedLock guard(hipcfgmap_rwlock);
  int rc;
  try {
    rc = relay_probes.txProbe(now, hit, local, relay, relayProbeInterval());
  } catch (const std::logic_error& e) {
    // The protocol thread must not end over a statistics row.
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "relay probe not recorded").add("hit", hit).add("error", e.what());
    return -1;
  }
  // The history is passed on only when txProbe answers 1, whereas probeReceived does so after each
  // reply.
  if (rc == 1) relay_probes.externalize();
  return rc;
}

int HipConfigPlugin::probeReceived(const IPAddress& hit, const SockAddr& local, const SockAddr& relay,
                                   int64_t now) {
  qvl::ScopedLock guard(hipcfgmap_rwlock);
  const int rc = relay_probes.rxProbe(now, hit, local, relay);
  relay_probes.externalize();
  return rc;
}

void HipConfigPlugin::probeHistoryReset() {
  qvl::ScopedLock guard(hipcfgmap_rwlock);
  relay_probes.clear();
  // Runs after clear(), so what is passed on is the emptied history and not the old one.
  relay_probes.externalize();
}

// Sends the server's listeners a "tunnel" notification about a received probe. Returns 1 when it
// was sent, and 0 when there is no server or sending failed. The message is built first and sent
// only after the plug-in lock has been released.
int HipConfigPlugin::notifyProbeReceived(const IPAddress& hit, const SockAddr& src, const SockAddr& dst,
                                         const char* state, int fd) {
  JsonHash params;
  params.add("command", "probe");
  params.add("peer_hit", hit.toString());
  params.add("src_addr", src.toString());
  params.add("dst_addr", dst.toString());
  params.add("state", state != nullptr ? state : "NONE");
  {
    qvl::ScopedLock guard(hipcfgmap_rwlock);
    if (const std::shared_ptr<M2Peer> peer = peerByHit(overlay_config, hit)) {
      // Only the IP is compared, not the port. Relays that are configured by host name are not
      // matched, as that would mean resolving under the lock; the message then goes out without
      // relay_hit.
      const IPAddress to = dst.getIP();
      bool found = false;
      for (int64_t id : peer->allowedRelayIds) {
        // The inner break leaves only the loop over the addresses, so the flag is needed to end
        // the outer one and keep relay_hit from being added twice.
        if (found) break;
        if (id == peer->id) continue;
        const std::shared_ptr<M2Peer> relay = overlay_config->lookupPeer(id);
        if (!relay) continue;
        for (const M2UnderlayIP& entry : relay->underlayIPs) {
          if (entry.address.isValid() && entry.address == to) {
            params.add("relay_hit", relay->getActiveHit().toString());
            found = true;
            break;
          }
        }
      }
    }
  }
  const std::string text = params.toString();
  QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "notifyProbeReceived").add("params", text);
  JsonRpcServer* server = JsonRpcServer::get_instance();
  if (server == nullptr) return 0;
  return server->sendNotification("tunnel", text, fd) ? 1 : 0;
}

// Returns true only when a new value was written; false covers an interval below 6, a failed write
// and a value that was already set.
bool HipConfigPlugin::setRelayProbeInterval(unsigned interval) {
  if (interval < 6) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR,
            "HipConfigPlugin::setRelayProbeInterval() incorrect interval passed");
    return false;
  }
  const std::string path = DeviceUtils::getConfigPath("hip.conf");
  const std::string text = std::to_string(interval);
  ConfigUtils::Values values;
  ConfigUtils::getConfig(path, values, '=');
  // The comparison is made on the text, so a file that holds "030" counts as different from 30 and
  // is rewritten.
  if (auto it = values.find("relay_probe_interval"); it != values.end() && it->second == text) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_WARN, "Relay probe interval not updated");
    return false;
  }
  if (!ConfigUtils::setConfigValue(path, "relay_probe_interval", text)) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "HipConfigPlugin::setRelayProbeInterval() unable to set new value");
    return false;
  }
  // Changed only after the file has been written, so a failed write leaves the running interval
  // and the stored one in agreement.
  if (_hcfg != nullptr) _hcfg->relay_probe_interval = interval;
  return true;
}

// Either pointer may be null if the caller does not need that value. A role of -1 means that HA is
// not configured; the return value is true in every case.
bool HipConfigPlugin::getHAState(int* haOn, int* active) {
  qvl::ScopedLock guard(hipcfgmap_rwlock);
  if (haOn != nullptr) *haOn = ha_role != -1 ? 1 : 0;
  if (active != nullptr) *active = ha_active ? 1 : 0;
  return true;
}

bool HipConfigPlugin::isHAStandby() {
  qvl::ScopedLock guard(hipcfgmap_rwlock);
  return ha_role != -1 && !ha_active;
}

// Hands over the failover request left by deactivateHAConfig and clears it, so each request is
// collected once. False means there is none, and out is then not touched.
bool HipConfigPlugin::getFailoverHIT(in6_addr& out) {
  qvl::ScopedLock guard(hipcfgmap_rwlock);
  if (failover_hit.empty()) return false;
  if (failover_hit == "all") {
    // The all-zero address tells the caller to close every association instead of those of one
    // HIT.
    out = in6_addr{};
  } else {
    out = in6_addr{};
    IPAddress(failover_hit).copyTo(out);
  }
  failover_hit.clear();
  return true;
}

// True when this device has role 1 and the peer shares its HA HIT. The uid comparison is needed
// because this device's own peer entry carries the same HIT and would match as well.
bool HipConfigPlugin::localIsHASecondaryOf(const std::shared_ptr<M2Peer>& peer) const {
  return ha_role == 1 && peer && peer->getHAHit().isValid() && peer->getHAHit() == my_hit &&
         peer->uid != my_uid;
}

void HipConfigPlugin::setHAMode(bool active) {
  qvl::ScopedLock guard(hipcfgmap_rwlock);
  if (ha_role == -1) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_WARN,
            "HipConfigPlugin::setHAMode() - this HIP instance is not configured to run in HA mode (ignored)");
    return;
  }
  // Setting the mode that is already in force must not clear the policy cache, or repeated calls
  // would force fresh policy checks for nothing.
  if (active == ha_active) return;
  QVL_LOG(logsrc(), QVL_LOGLEVEL_DEBUG, "setting HA mode").add("value", active ? "active" : "standby");
  ha_active = active;
  config_changed = true;
  clearPolicyCache("setHAMode");
}

// Requests that existing associations be closed: those of one primary when a uid is given, all of
// them when it is empty. The request is only stored here, until getFailoverHIT collects it. An
// unknown uid, or a peer without an HA HIT, stores none, but the neighbour cache is still flushed.
void HipConfigPlugin::deactivateHAConfig(const std::string& uid) {
  {
    // The lock covers only the request, so the external command below does not hold up other users
    // of the configuration.
    qvl::ScopedLock guard(hipcfgmap_rwlock);
    if (!uid.empty()) {
      const std::shared_ptr<M2Peer> primary = overlay_config ? overlay_config->lookupPeer(uid) : nullptr;
      if (primary && primary->getHAHit().isValid()) {
        QVL_LOG(logsrc(), QVL_LOGLEVEL_INFO, "closing existing HIP associations").add("qtf", uid);
        failover_hit = primary->getHAHit().toString();
      }
    } else {
      QVL_LOG(logsrc(), QVL_LOGLEVEL_INFO, "closing all existing HIP associations");
      failover_hit = "all";
    }
  }
  // The old primary's neighbour entries point at the wrong device now.
  flushNeighbourCache();
}

void HipConfigPlugin::flushNeighbourCache() {
  DeviceUtils::runCmd("ip -s -s neighbor flush all", false, [] {});
}

// Makes the peer with this id the bypass gateway. False means that the peer is unknown or already
// is the gateway, and then neither the cache nor config_changed is touched.
bool HipConfigPlugin::replaceBypassGateway(int64_t id) {
  qvl::ScopedLock guard(hipcfgmap_rwlock);
  if (!overlay_config || !overlay_config->lookupPeer(id)) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "replaceBypassGateway - Peer not found").addInt("peer_id", id);
    return false;
  }
  const std::shared_ptr<M2Peer> current = overlay_config->lookupBypassPeer();
  if (current && current->id == id) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_DEBUG, "replaceBypassGateway - Bypass gateway unchanged");
    return false;
  }
  QVL_LOG(logsrc(), QVL_LOGLEVEL_DEBUG, "replaceBypassGateway - replacing bypass gateway")
      .addInt("new_gw", id)
      .addInt("old_gw", current ? current->id : -1);
  // Cached entries that name the old gateway's HIT would keep sending bypass traffic there. With
  // no previous gateway there is nothing to remove, and the rest of the cache is kept.
  if (overlay_config->replaceBypassGateway(id) && current) policy_cache.remove_hit(current->getActiveHit());
  config_changed = true;
  return true;
}
