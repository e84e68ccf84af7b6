// Relay rules of the overlay configuration: which peers may relay for which,
// and, on a relay, between which addresses it relays.
#include "vantor-common/overlay/M2OverlayConfig.h"
#include "vantor-common/overlay/OverlayLog.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"

using overlay_detail::logsrc;

namespace {

// The elements of an array that are numbers, in order; others name no peer.
std::vector<int64_t> numbers(const JsonArray& array) {
  std::vector<int64_t> out;
  for (const JsonNode* element : array) {
    if (const JsonNum* n = element->asNumValue()) out.push_back(n->longValue());
  }
  return out;
}

}  // namespace

bool M2OverlayConfig::loadRelayPolicies(const M2DataSource* source) {
  // Relay rules are applied before the system channel is checked, so they stay in effect even when
  // this step returns false.
  for (const auto& [channel, rule] : source->matchChannels("relay", "attributes")) loadRelayRule(rule);
  const JsonHash* system = source->getChannel("system::attributes");
  if (system == nullptr) {
    add_warning("No system::attributes channel found");
    return false;
  }
  const JsonArray* relays = system->getArrayValue("m2_relays");
  if (system->getBoolValue("m2_over_hip") && relays != nullptr) loadM2Relays(relays);
  return true;
}

void M2OverlayConfig::loadRelayRule(const JsonNode* rule) {
  const JsonHash* object = overlay_detail::asObject(rule);
  const JsonArray* groups[2] = {nullptr, nullptr};
  if (object != nullptr) {
    groups[0] = object->getArrayValue("group1");
    groups[1] = object->getArrayValue("group2");
  }
  // Both groups are required. This also catches a rule that is no object, so object is not null
  // from here on.
  if (groups[0] == nullptr || groups[1] == nullptr) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "missing group data in relay rule")
        .add("value", rule == nullptr ? std::string() : rule->toString());
    return;
  }

  bool localSide[2] = {false, false};
  std::set<int64_t> qualifying[2];
  std::set<IPAddress> addresses[2];
  for (int side = 0; side < 2; ++side) {
    for (int64_t id : numbers(*groups[side])) {
      // The own id only marks which side this device is on; it goes into neither the qualifying
      // peers nor the addresses.
      if (id == attrs.peerId) {
        localSide[side] = true;
        continue;
      }
      std::shared_ptr<M2Peer> peer = lookupPeer(id);
      if (peer == nullptr) continue;
      // Only a peer with a non-blocking overlay policy or the bypass gateway qualifies. A peer
      // with just kBlockingPolicy gets no relays from this rule.
      if ((peer->flags & (M2Peer::kOverlayPolicy | M2Peer::kBypassGateway)) != 0) qualifying[side].insert(id);
      // On a relay every known peer of the rule is a client, qualifying or not, because the relay
      // serves traffic between others. The address is the active one, so an HA partner's stands in
      // where it is valid.
      if (attrs.relay) {
        peer->flags |= M2Peer::kRelayClient;
        addresses[side].insert(peer->getActiveHit());
      }
    }
  }

  const JsonArray* relayIds = object->getArrayValue("relays");
  if (relayIds == nullptr) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "missing relay IDs in relay channel")
        .add("channel", rule->toString());
    return;
  }
  std::set<int64_t> relays;
  for (int64_t id : numbers(*relayIds)) {
    std::shared_ptr<M2Peer> peer = lookupPeer(id);
    // Only known peers enter the relay set, so no id is allowed that cannot be looked up.
    if (peer == nullptr) continue;
    relays.insert(id);
    peer->flags |= M2Peer::kRelay;
  }
  if (object->getBoolValue("dirigon_relay")) {
    if (std::shared_ptr<M2Peer> dirigon = lookupDirigon()) {
      relays.insert(dirigon->id);
      dirigon->flags |= M2Peer::kRelay;
    } else {
      QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR,
              "Relay rule with Dirigon relay found but no Dirigon peer info available");
    }
  }

  // Rules add up: insert merges with the relays that earlier rules allowed.
  if (localPeer != nullptr) localPeer->allowedRelayIds.insert(relays.begin(), relays.end());
  for (int side = 0; side < 2; ++side) {
    // Peers across from this device get the relays. With own id 1, group1 [1, 2], group2 [3] and
    // relays [9], peer 3 gets 9 if it qualifies, while peer 2, on the same side, gets nothing.
    if (!localSide[side]) continue;
    for (int64_t id : qualifying[1 - side]) {
      if (std::shared_ptr<M2Peer> peer = lookupPeer(id))
        peer->allowedRelayIds.insert(relays.begin(), relays.end());
    }
  }
  // Reached only by rules with a relay list. A side without known peers gives an empty set, which
  // matches no address.
  if (attrs.relay) relayPolicies.insert(M2RelayPolicy(addresses[0], addresses[1]));
}

void M2OverlayConfig::loadM2Relays(const JsonNode* list) {
  const JsonArray* array = list == nullptr ? nullptr : list->asArray();
  if (array == nullptr || array->size() == 0) return;
  std::shared_ptr<M2Peer> dirigon = lookupDirigon();
  if (dirigon == nullptr) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_WARN, "loadM2Relays() - No Dirigon peer info available");
    return;
  }
  const std::vector<int64_t> listed = numbers(*array);
  const std::set<int64_t> ids(listed.begin(), listed.end());
  // A listed relay needs no relay of its own, so it stops here. The wildcard side lets it relay
  // between any address and the Dirigon's active one.
  if (ids.count(attrs.peerId) != 0 && attrs.relay) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "Adding wildcard relay policy for Dirigon");
    relayPolicies.insert(M2RelayPolicy({IPAddress::zero6}, {dirigon->getActiveHit()}));
    return;
  }
  for (int64_t id : ids) {
    std::shared_ptr<M2Peer> peer = lookupPeer(id);
    if (peer == nullptr) {
      QVL_LOG(logsrc(), QVL_LOGLEVEL_WARN, "M2 relay peer not found").addInt("relay_id", id);
      continue;
    }
    peer->flags |= M2Peer::kRelay;
    // Both ends of the path to the Dirigon are told of the relay: the local peer and the Dirigon's
    // own entry.
    if (localPeer != nullptr) localPeer->allowedRelayIds.insert(id);
    dirigon->allowedRelayIds.insert(id);
  }
}
