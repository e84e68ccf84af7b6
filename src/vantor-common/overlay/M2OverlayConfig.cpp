/*
 * Loads the overlay configuration from the manager's channels and answers lookups on it. load runs
 * its loaders in a fixed order, from the local attributes over the peers to the policies, since
 * later steps use what earlier ones stored; a failed required step sets invalid and stops. Peers
 * are indexed by id and uid, while deviceMap leads from an address prefix to the devices holding
 * it, whose peer id leads on to the peer. The Dirigon peer is one already known or is made from
 * the device's stored identity, and gains the map servers' addresses.
 */
#include "vantor-common/overlay/M2OverlayConfig.h"

#include <exception>
#include <list>
#include <utility>

#include "vantor-common/conn/M2Utils.h"
#include "vantor-common/conn/MapServerInfo.h"
#include "vantor-common/overlay/OverlayLog.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"

using overlay_detail::logsrc;
using overlay_detail::readCidr;

namespace {

bool onManagementAppliance() {
  return DeviceUtils::getProductType() == "yrd";
}

}  // namespace

// Sets just the uid; there is no local peer until load finds its channel.
M2OverlayConfig::M2OverlayConfig(const std::string& uid) {
  attrs.uid = uid.empty() ? DeviceUtils::getQTF_UID() : uid;
}

M2OverlayConfig::M2OverlayConfig(const std::string& uid, const std::string& hit, const std::string& lsi) {
  const bool appliance = onManagementAppliance();
  attrs.uid = uid.empty() ? DeviceUtils::getQTF_UID() : uid;
  // Neither value passes the check in loadLocalAttributes, so load needs a positive id from the
  // channels.
  attrs.peerId = appliance ? 0 : -1;
  localPeer = keep(std::make_shared<M2Peer>(attrs.uid, hit, lsi));
  peersById[0] = localPeer;
  peersByUid[attrs.uid] = localPeer;
  if (localPeer->getActiveHit().isValid()) mapOwnAddresses(localPeer);
  if (appliance) {
    // On the appliance the local peer is the Dirigon itself, so no separate peer is made for it.
    localPeer->flags = M2Peer::kDirigon;
    attrs.relay = true;
  } else {
    loadDirigonPeerInfo(false);
  }
}

M2OverlayConfig::~M2OverlayConfig() {
  peersByUid.clear();
  peersById.clear();
}

void M2OverlayConfig::add_warning(const std::string& text) {
  QVL_LOG(logsrc(), QVL_LOGLEVEL_WARN, text.c_str());
  warnings.push_back(text);
}

void M2OverlayConfig::addDeviceMapping(const IPCidr& prefix, const std::shared_ptr<M2Device>& device) {
  // An address that does not read as one cannot key the map: that entry is
  // left out and the rest goes on.
  if (!prefix.isValid()) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "Invalid address, device not mapped")
        .addInt("peer_id", device->peerId())
        .add("device", device->toString());
    return;
  }
  auto it = deviceMap.find_exact(prefix);
  if (it == deviceMap.end()) {
    deviceMap.insert(prefix, DeviceSet{device});
    return;
  }
  DeviceSet& set = it->second;
  set.insert(device);
  // A prefix shared between peers is reported but kept for both: if peer 5 adds a prefix that peer
  // 3 holds, the log shows peer1 5 and peer2 3. Devices of one peer may share a prefix without a
  // message.
  for (const std::shared_ptr<M2Device>& other : set) {
    if (other->peerId() == device->peerId()) continue;
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "*** IP device mapping conflict detected")
        .add("ip", prefix)
        .addInt("peer1", device->peerId())
        .addInt("peer2", other->peerId());
  }
}

void M2OverlayConfig::mapOwnAddresses(const std::shared_ptr<M2Peer>& peer) {
  // Each address gets its own device; an LSI that is not valid is logged and left out by
  // addDeviceMapping while the HIT stays mapped.
  for (const IPAddress& address : {peer->getActiveHit(), peer->getActiveLsi()})
    addDeviceMapping(IPCidr(address), std::make_shared<M2LocalDevice>(address, peer));
}

void M2OverlayConfig::load(const JsonHash& channels) {
  M2JsonDataSource source(&channels);
  load(&source);
}

void M2OverlayConfig::load(const M2DataSource* source) {
  if (source == nullptr) {
    invalid = true;
    warnings.push_back("null data source");
    return;
  }
  // The chain stops at the first loader that returns false, and what the earlier ones stored stays
  // in place, so invalid tells whether the result is usable. Local attributes come first because
  // loadPeerAttributes compares peers with attrs.peerId and attrs.bypassGatewayIds.
  if (!loadLocalAttributes(source) || !loadPeerAttributes(source) || !loadOverlayAttributes(source) ||
      !loadLocalDevices(source) || !loadDeviceGroups(source) || !loadL4Policies(source) ||
      !loadOverlayPolicies(source)) {
    invalid = true;
    return;
  }
  const JsonHash* system = source->getChannel("system::attributes");
  if (system == nullptr) {
    add_warning("No system::attributes channel found");
    invalid = true;
    return;
  }
  // Runs after the peers are loaded so that a Dirigon among them is found instead of made anew.
  // Its result is not checked: a device without a Dirigon identity still loads.
  loadDirigonPeerInfo(system->getBoolValue("m2_over_hip"));
  if (!loadRelayPolicies(source)) {
    invalid = true;
    return;
  }
  // Needs the filled deviceMap to find peers by HIT. The encap map is optional, so a false result
  // does not make the configuration invalid.
  loadPeerEncapIds(source);
  if (attrs.isBypassGateway) injectBackhaulBypassPolicy();
}

bool M2OverlayConfig::loadLocalAttributes(const M2DataSource* source) {
  const JsonHash* own = source->getChannel(M2Utils::makeChannel("vantor", attrs.uid, "attributes"));
  if (own == nullptr) {
    add_warning("No local attributes channel found in M2OverlayConfig");
    return false;
  }
  const JsonHash* system = source->getChannel("system::attributes");
  if (system == nullptr) {
    add_warning("No system::attributes channel found in M2OverlayConfig");
    return false;
  }
  attrs.load(*source, *own, *system);
  if (attrs.peerId > 0) return true;
  add_warning("No peer_id found in vantor::attributes");
  return false;
}

bool M2OverlayConfig::loadPeerAttributes(const M2DataSource* source) {
  for (const auto& [channel, json] : source->matchChannels("peer", "attributes")) {
    // An id of 0 marks a channel name that gives no usable id; that channel is skipped and the
    // load goes on.
    const long id = M2Utils::parseChannelID(channel);
    if (id == 0) {
      QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "Invalid channel name").add("channel", channel);
      continue;
    }
    auto peer = std::make_shared<M2Peer>(id, json);
    // A peer lacking either address is dropped whole, before it enters an index.
    if (!peer->getActiveHit().isValid() || !peer->getActiveLsi().isValid()) {
      QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "Invalid peer")
          .add("channel", channel)
          .add("json", json->toString());
      continue;
    }
    keep(peer);
    peersById.emplace(id, peer);
    peersByUid.emplace(peer->uid, peer);
    auto& trie = remoteDeviceTries[id];
    for (const IPAddress& address : {peer->getActiveHit(), peer->getActiveLsi()}) {
      auto device = std::make_shared<M2RemoteDevice>(address, peer);
      // The same device object goes into the peer's own trie and into the shared deviceMap.
      trie.insert(IPCidr(address), device);
      addDeviceMapping(IPCidr(address), device);
    }
    if (attrs.bypassGatewayIds.count(id) != 0) peer->flags |= M2Peer::kBypassGateway;
    if (id == attrs.peerId) localPeer = peer;
  }
  loadInstanceClients(source);
  if (localPeer != nullptr) return true;
  add_warning("No local peer::attributes channel found in M2OverlayConfig");
  return false;
}

void M2OverlayConfig::loadInstanceClients(const M2DataSource* source) {
  const JsonHash* clients = source->getChannel("instance:clients");
  if (clients == nullptr) return;
  for (const auto& [hit, node] : clients->getMap()) {
    const JsonHash* client = node->asObject();
    if (client == nullptr || client->getStringValue("state") != "managed") continue;
    const std::optional<long> id = client->getLongValue("peer_id");
    if (!id) {
      QVL_LOG(logsrc(), QVL_LOGLEVEL_DEBUG, "No valid peer_id found for instance client")
          .add("vantor_uid", client->getStringValue("vnuid"));
      continue;
    }
    // Peer channels were read first and win: a client with peer_id 12 adds nothing when peer 12 is
    // already indexed.
    if (peersById.count(*id) != 0) continue;
    auto peer =
        keep(std::make_shared<M2Peer>(client->getStringValue("vnuid"), hit, client->getStringValue("lsi")));
    // The id must be set before the mappings, because addDeviceMapping compares devices by their
    // peer's id.
    peer->id = *id;
    peer->certDigest = client->getStringValue("fingerprint");
    peersById.emplace(peer->id, peer);
    peersByUid.emplace(peer->uid, peer);
    for (const IPAddress& address : {peer->getActiveHit(), peer->getActiveLsi()})
      addDeviceMapping(IPCidr(address), std::make_shared<M2RemoteDevice>(address, peer));
  }
}

bool M2OverlayConfig::loadOverlayAttributes(const M2DataSource* source) {
  for (const auto& [channel, json] : source->matchChannels("overlay", "attributes")) {
    const long id = M2Utils::parseChannelID(channel);
    overlays[id] = keep(std::make_shared<M2Overlay>(id, json));
  }
  // Having no overlay channels is a valid state, so this loader does not fail the load.
  return true;
}

bool M2OverlayConfig::loadPeerEncapIds(const M2DataSource* source) {
  const JsonHash* local = source->getChannel("local::attributes");
  const JsonHash* map = local == nullptr ? nullptr : local->getObjectValue("peer_encap_map");
  if (map == nullptr) return false;
  for (const auto& [hit, value] : map->getMap()) {
    const IPCidr prefix = readCidr(hit);
    const JsonNum* number = value->asNumValue();
    // The first bad entry ends the loop; ids given to peers before it stay.
    if (number == nullptr) {
      QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "expected numeric peer_encap_mapping").add("peer_hit", prefix);
      return false;
    }
    auto it = prefix.isValid() ? deviceMap.find_exact(prefix) : deviceMap.end();
    if (it == deviceMap.end()) {
      QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "missing peer for encap mapping").add("peer_hit", prefix);
      return false;
    }
    const uint32_t encapId = static_cast<uint32_t>(number->intValue());
    for (const std::shared_ptr<M2Device>& device : it->second) {
      if (device->peer != nullptr) device->peer->encapId = encapId;
    }
  }
  return true;
}

void M2OverlayConfig::resetConfig() {
  attrs.reset();
  if (localPeer != nullptr) localPeer->reset();
  peersById.clear();
  peersByUid.clear();
  deviceMap.clear();
  // Without a local peer (a load that failed before the peers) the rest is
  // still reset.
  if (localPeer != nullptr) {
    peersById[attrs.peerId] = localPeer;
    peersByUid[attrs.uid] = localPeer;
    // deviceMap was emptied above, so the own addresses have to be entered again.
    if (localPeer->getActiveHit().isValid()) mapOwnAddresses(localPeer);
  }
  localDeviceTrie.clear();
  policies.clear();
  bypassIPs.clear();
  bypassHosts.clear();
  deviceGroups.clear();
  overlays.clear();
  relayPolicies.clear();
}

std::shared_ptr<M2Peer> M2OverlayConfig::lookupPeer(int64_t id) const {
  auto it = peersById.find(id);
  return it == peersById.end() ? nullptr : it->second;
}

std::shared_ptr<M2Peer> M2OverlayConfig::lookupPeer(const std::string& uid) const {
  auto it = peersByUid.find(uid);
  return it == peersByUid.end() ? nullptr : it->second;
}

std::shared_ptr<M2Peer> M2OverlayConfig::lookupPeer(const IPAddress& address) const {
  return lookupPeer(IPCidr(address));
}

std::shared_ptr<M2Peer> M2OverlayConfig::lookupPeer(const IPCidr& prefix) const {
  if (!prefix.isValid()) return nullptr;
  auto it = deviceMap.find_exact(prefix);
  if (it == deviceMap.end()) return nullptr;
  int64_t id = 0;
  // A peer id of 0 means no peer. When several peers hold the prefix, the bypass gateway wins
  // wherever it stands in the set: with peers 4 and 9 and attrs.bypassGateway 9, the result is 9.
  // Otherwise the first id found stays.
  for (const std::shared_ptr<M2Device>& device : it->second) {
    if (id == 0) {
      id = device->peerId();
    } else if (device->peerId() == attrs.bypassGateway) {
      id = device->peerId();
      break;
    }
  }
  return id == 0 ? nullptr : lookupPeer(id);
}

std::shared_ptr<M2Peer> M2OverlayConfig::lookupDirigon() const {
  for (const auto& [id, peer] : peersById) {
    if (peer->isDirigon()) return peer;
  }
  return nullptr;
}

bool M2OverlayConfig::loadDirigonPeerInfo(bool overHip) {
  if (onManagementAppliance()) return true;
  std::shared_ptr<M2Peer> dirigon = lookupDirigon();
  if (dirigon == nullptr) {
    IPAddress hit;
    IPAddress lsi;
    if (!DeviceUtils::loadDirigonIdentity(hit, &lsi)) {
      QVL_LOG(logsrc(), QVL_LOGLEVEL_NOTICE, "No dirigon identity available");
      return false;
    }
    const std::string hitText = hit.toString();
    dirigon = keep(std::make_shared<M2Peer>(hitText, hitText, lsi.toString()));
    // -1 keeps the generated peer apart from 0, which peerId() and the prefix lookup take as no
    // peer.
    dirigon->id = -1;
    peersById[-1] = dirigon;
    peersByUid[hitText] = dirigon;
    mapOwnAddresses(dirigon);
    QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "Generating Dirigon peer config")
        .add("uid", dirigon->uid)
        .add("hit", hit)
        .add("lsi", lsi);
  }
  dirigon->flags |= M2Peer::kDirigon;
  if (overHip) dirigon->flags |= M2Peer::kOverlayPolicy;

  std::set<std::string> addresses;
  std::set<std::string> relays;
  // The known underlay addresses go in first so that the new list keeps them; the sets drop
  // repeats among the servers.
  for (const M2UnderlayIP& u : dirigon->underlayIPs) addresses.insert(u.toString());
  std::list<MapServerInfo> servers;
  M2Utils::lookupMapServers(servers, false);
  for (const MapServerInfo& server : servers) {
    // Servers of other protocols add their name as an address. A HIP server is named by its HIT
    // and counts only when that is the Dirigon's, so another one's underlay and relay addresses
    // stay out.
    if (server.getProto() != M2PROTO_HIP) {
      addresses.insert(server.getName());
      continue;
    }
    if (IPAddress(server.getName()) != dirigon->getActiveHit()) continue;
    addresses.insert(server.getUnderlayIPs().begin(), server.getUnderlayIPs().end());
    relays.insert(server.getRelayIPs().begin(), server.getRelayIPs().end());
  }
  dirigon->setUnderlayIPs(addresses.begin(), addresses.end());
  for (const std::string& relay : relays) attrs.dirigonRelayIPs.insert(IPAddress(relay));
  return true;
}

bool M2OverlayConfig::hasRelayPolicy(const IPAddress& a, const IPAddress& b) const {
  // One matching policy is enough; with none loaded the answer is no.
  for (const M2RelayPolicy& policy : relayPolicies) {
    if (policy.hasPolicy(a, b)) return true;
  }
  return false;
}

bool M2OverlayConfig::hasRelayClient(const IPAddress& a) const {
  for (const M2RelayPolicy& policy : relayPolicies) {
    if (policy.isClient(a)) return true;
  }
  return false;
}
