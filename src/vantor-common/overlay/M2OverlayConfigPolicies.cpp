// Overlay and L4 policies of the overlay configuration, the policies the
// model adds itself on a bypass gateway, and the per-peer policy queries.
#include <memory>

#include "vantor-common/conn/M2Utils.h"
#include "vantor-common/overlay/M2OverlayConfig.h"
#include "vantor-common/overlay/OverlayLog.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"

using overlay_detail::logsrc;

namespace {

// The entry a device of a policy's far side gives in its peer's list.
M1OverlayPolicy policyEntry(int64_t overlayId, const M2Device& device) {
  // The type tag alone picks the static_cast, with nothing checked at run time. The default branch
  // treats whatever is left as an M2LocalDevice, so a new device kind needs its own case here or
  // its memory is read as the wrong class. A bypass host is the one kind entered by host name
  // instead of address.
  switch (device.getType()) {
    case M2RemoteDevice::kType:
      return M1OverlayPolicy(overlayId, device.name, static_cast<const M2RemoteDevice&>(device).ip);
    case M2BypassIP::kType:
      return M1OverlayPolicy(overlayId, device.name, static_cast<const M2BypassIP&>(device).ip);
    case M2BypassHost::kType:
      return M1OverlayPolicy(overlayId, device.name, static_cast<const M2BypassHost&>(device).hostname);
    default:
      return M1OverlayPolicy(overlayId, device.name, static_cast<const M2LocalDevice&>(device).ip);
  }
}

// Shared filter of the three per-peer queries below: a blocking policy or one on a disabled
// overlay stays in policies but gives a peer neither entries nor addresses.
bool counts(const M2Policy& policy) {
  return !policy.block && policy.overlay->enabled;
}

}  // namespace

std::shared_ptr<M2Policy> M2OverlayConfig::addPolicy(const std::string& name, M2DeviceGroup* local,
                                                     const M2DeviceGroup* remote, const M2Overlay* overlay,
                                                     bool block) {
  // The policies list shares ownership, while the local group gets a bare pointer that is good
  // only as long as the policy lives. The remote group gets no link back. Peer flags are not
  // touched here; loadOverlayPolicies sets them itself after the call.
  auto policy = keep(std::make_shared<M2Policy>(name, local, remote, overlay, block));
  policies.push_back(policy);
  local->policies.push_back(policy.get());
  return policy;
}

bool M2OverlayConfig::loadOverlayPolicies(const M2DataSource* source) {
  const JsonHash* channel = source->getChannel(M2Utils::makeChannel("vantor", attrs.uid, "policy"));
  // No policy channel means no policies, which counts as a successful load.
  if (channel == nullptr) return true;
  for (const auto& [key, node] : channel->getMap()) {
    const JsonHash* object = overlay_detail::asObject(node);
    // An entry that is no object is read as an empty one. It has no device groups, so it ends in
    // one of the two error logs below and makes no policy.
    if (object == nullptr) object = &JsonHash::EMPTY_HASH;
    // The first two groups, read without making the nodes of a long list
    // of numbers.
    std::unique_ptr<JsonNum> sides[2];
    if (const JsonArray* groups = object->getArrayValue("device_groups")) {
      size_t read = 0;
      groups->forEachElement([&](const JsonNode& element) {
        // Slots go by position: for ["a", 5, 7] the first stays null and the 7 is not moved up, so
        // the entry is rejected as bad JSON. The clone keeps the number usable after the callback,
        // and stopping after two elements keeps the index inside the array.
        if (const JsonNum* number = element.asNumValue()) sides[read].reset(number->clone());
        return ++read < 2;
      });
    }
    const bool block = object->getBoolValue("block");
    const int64_t overlayId = object->getLongValue("overlay").value_or(0);

    auto overlay = overlays.find(overlayId);
    if (overlay == overlays.end()) {
      QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "Missing overlay channel")
          .addInt("ovl_id", overlayId)
          .add("pol_id", key);
      continue;
    }
    const JsonNum* firstNum = sides[0].get();
    const JsonNum* secondNum = sides[1].get();
    if (firstNum == nullptr || secondNum == nullptr) {
      QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "Bad JSON for policy").add("json", object->toString());
      continue;
    }
    const int64_t ids[2] = {firstNum->longValue(), secondNum->longValue()};
    bool made = false;
    // Each group is tried as the local side with the other as the far side. With ids 10 and 20
    // where only 10 is local, one policy 10 to 20 results; when both are local, two policies with
    // the same name are added, one for each direction.
    for (int local = 0; local < 2; ++local) {
      const int64_t localId = ids[local];
      const int64_t farId = ids[1 - local];
      auto localGroup = deviceGroups.find(localId);
      if (localGroup == deviceGroups.end() || !isLocalDeviceGroup(localGroup->second.get())) continue;
      auto farGroup = deviceGroups.find(farId);
      if (farGroup == deviceGroups.end()) {
        QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "Missing DG channel").addInt("dg_id", farId).add("pol_id", key);
        continue;
      }
      addPolicy(key, localGroup->second.get(), farGroup->second.get(), overlay->second.get(), block);
      for (int64_t peerId : farGroup->second->peerIds) {
        // These bits must be set before the relay rules are read, because loadRelayRule picks its
        // peers by kOverlayPolicy. Ids without a known peer are passed over.
        if (std::shared_ptr<M2Peer> peer = lookupPeer(peerId))
          peer->flags |= block ? M2Peer::kBlockingPolicy : M2Peer::kOverlayPolicy;
      }
      made = true;
    }
    if (!made) QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "Policy has no local DG").add("pol_id", key);
  }
  return true;
}

bool M2OverlayConfig::loadL4Policies(const M2DataSource* source) {
  for (const auto& [channel, node] : source->matchChannels("l4_rules", "attributes")) {
    const long id = M2Utils::parseChannelID(channel);
    // Zero is the parser's answer for a name without a usable id, so no rule set can be kept under
    // id 0.
    if (id == 0) {
      QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "Invalid channel name").add("channel", channel);
      continue;
    }
    auto group = deviceGroups.find(id);
    if (group == deviceGroups.end()) {
      QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "Device group not found for L4 policy").addInt("id", id);
      continue;
    }
    const JsonHash* object = overlay_detail::asObject(node);
    if (object == nullptr) object = &JsonHash::EMPTY_HASH;
    // A missing "enabled" leaves the rules on, but one that is present and not a boolean turns
    // them off.
    bool enabled = true;
    if (const JsonNode* flag = object->get("enabled")) {
      const JsonBool* b = flag->asBoolValue();
      enabled = b != nullptr && b->value();
    }
    auto set = std::make_shared<M2L4PolicySet>(id, group->second.get(), enabled);
    if (const JsonArray* rules = object->getArrayValue("rules")) {
      for (const JsonNode* element : *rules) {
        const JsonHash* rule = element->asObject();
        if (rule == nullptr) continue;
        // The reference stays good while the fields are filled, since the vector grows only at the
        // next rule. An empty rule object still gives a rule, one without fields.
        L4PolicyRule& added = set->rules.emplace_back();
        for (const auto& [name, value] : rule->getMap()) added.fields[name] = value->getValue();
      }
    }
    // Stored even without a "rules" array, as an empty set. A later channel with the same id
    // replaces the earlier set.
    l4PolicySets[id] = set;
  }
  return true;
}

void M2OverlayConfig::getOverlayPolicies(std::map<long, std::set<M1OverlayPolicy>>& out) const {
  for (const std::shared_ptr<M2Policy>& policy : policies) {
    // Results are added to what the caller passed in, and the set merges a device reached through
    // several policies of one overlay.
    if (!counts(*policy)) continue;
    for (const M2Device* device : policy->remoteGroup->devices)
      out[device->peerId()].insert(policyEntry(policy->overlay->id, *device));
  }
}

void M2OverlayConfig::getOverlayPolicies(long peerId, std::set<M1OverlayPolicy>& out) const {
  for (const std::shared_ptr<M2Policy>& policy : policies) {
    if (!counts(*policy)) continue;
    for (const M2Device* device : policy->remoteGroup->devices) {
      if (device->peerId() == peerId) out.insert(policyEntry(policy->overlay->id, *device));
    }
  }
}

bool M2OverlayConfig::getIPsWithPolicy(long peerId, std::set<IPCidr>& out) const {
  std::shared_ptr<M2Peer> peer = lookupPeer(static_cast<int64_t>(peerId));
  // False means that one of the two ends is unknown or disabled, and out is then untouched. True
  // says only that both ends are usable: it is also returned when no policy added an address.
  if (peer == nullptr || !peer->enabled || localPeer == nullptr || !localPeer->enabled) return false;
  for (const std::shared_ptr<M2Policy>& policy : policies) {
    if (!counts(*policy)) continue;
    for (const M2Device* device : policy->remoteGroup->devices) {
      if (device->peerId() == peerId) device->collectIPs(out);
    }
  }
  return true;
}

void M2OverlayConfig::injectBackhaulBypassPolicy() {
  // Without any device group nothing is added, so an empty configuration does not gain an allow
  // policy from here.
  if (deviceGroups.empty()) return;
  std::shared_ptr<M2DeviceGroup> everywhere = newGroup(nextSyntheticId(deviceGroups));
  everywhere->flags |= M2DeviceGroup::kBypassIP;
  // Each new group goes into deviceGroups before the next id is requested, because nextSyntheticId
  // works from that map and could otherwise give the same id twice.
  deviceGroups[everywhere->id] = everywhere;
  // One prefix for each address family, so that the local side covers both IPv4 and IPv6. Both
  // belong to the local peer.
  for (const IPCidr& prefix : {IPCidr::zero4, IPCidr::zero6}) {
    auto device = bypassIPFor(prefix, localPeer, 0, std::string());
    everywhere->add(device.get());
    device->groups.insert(everywhere.get());
  }

  std::shared_ptr<M2DeviceGroup> remotes = newGroup(nextSyntheticId(deviceGroups));
  remotes->flags |= M2DeviceGroup::kRemote;
  deviceGroups[remotes->id] = remotes;
  for (const auto& [peerId, trie] : remoteDeviceTries) {
    // The tries are kept per peer, so this gathers the devices of all peers into one far side.
    for (const auto& entry : trie) remotes->add(entry.second.get());
  }

  auto overlay = keep(std::make_shared<M2Overlay>(nextSyntheticId(overlays), "auto-bypass-allow"));
  overlays[overlay->id] = overlay;
  addPolicy("bh_bypass", everywhere.get(), remotes.get(), overlay.get(), false);
}

void M2OverlayConfig::injectDNSServerPolicy() {
  std::shared_ptr<M2Peer> bypassPeer = lookupBypassPeer();
  if (attrs.bypassDnsServers.empty() || bypassPeer == nullptr) return;
  // True when this device sends bypass traffic out itself. It then needs the serving policy toward
  // its clients, besides the asking policy its own local devices may need.
  const bool bypassesHere = isBypassGateway() || haveLocalBypass();

  auto overlay = keep(std::make_shared<M2Overlay>(nextSyntheticId(overlays), "auto-bypass-dns-servers"));
  overlays[overlay->id] = overlay;

  std::shared_ptr<M2DeviceGroup> servers = newGroup(nextSyntheticId(deviceGroups));
  deviceGroups[servers->id] = servers;
  for (const IPAddress& address : attrs.bypassDnsServers) {
    auto device = bypassIPFor(IPCidr(address), bypassPeer, 0, std::string());
    // The devices go straight into the set here, and the owning peer's id is added once after the
    // loop.
    servers->devices.insert(device.get());
    // The link back from device to group is made only where the servers act as a local side, which
    // is the case in the branch below.
    if (bypassesHere) device->groups.insert(servers.get());
  }
  servers->peerIds.insert(bypassPeer->id);
  servers->flags |= M2DeviceGroup::kBypassIP;

  if (bypassesHere) {
    std::shared_ptr<M2DeviceGroup> clients = newGroup(nextSyntheticId(deviceGroups));
    deviceGroups[clients->id] = clients;
    // Clients are the far devices of policies whose local side holds bypass hosts. The policy is
    // added only after the loop, as addPolicy appends to the very list being walked.
    for (const std::shared_ptr<M2Policy>& policy : policies) {
      if ((policy->localGroup->flags & M2DeviceGroup::kBypassHost) == 0) continue;
      for (M2Device* device : policy->remoteGroup->devices) {
        const int type = device->getType();
        // Local devices count in either mode, remote devices only on a bypass gateway; other
        // kinds, such as bypass addresses, are no clients.
        if (type != M2LocalDevice::kType && !(type == M2RemoteDevice::kType && isBypassGateway())) continue;
        clients->add(device);
        clients->peerIds.insert(device->peerId());
      }
    }
    clients->flags |= M2DeviceGroup::kLocal | M2DeviceGroup::kRemote;
    addPolicy("bypass_dns", servers.get(), clients.get(), overlay.get(), false);
  }

  std::shared_ptr<M2DeviceGroup> askers = newGroup(nextSyntheticId(deviceGroups));
  deviceGroups[askers->id] = askers;
  // The mirror case: local devices that reach bypass hosts through a policy must also reach the
  // DNS servers. The policy added above is not picked up, since its far group lacks kBypassHost.
  for (const std::shared_ptr<M2Policy>& policy : policies) {
    if ((policy->remoteGroup->flags & M2DeviceGroup::kBypassHost) == 0) continue;
    for (M2Device* device : policy->localGroup->devices) {
      if (device->getType() != M2LocalDevice::kType) continue;
      askers->add(device);
      device->groups.insert(askers.get());
    }
  }
  // With no local device to ask, the second policy is left out; what was added before stays.
  if (askers->devices.empty()) return;
  askers->flags |= M2DeviceGroup::kLocal;
  if (localPeer != nullptr) askers->peerIds.insert(localPeer->id);
  addPolicy("dns_srv", askers.get(), servers.get(), overlay.get(), false);
}

bool M2OverlayConfig::replaceBypassGateway(long peerId) {
  std::shared_ptr<M2Peer> peer = lookupPeer(static_cast<int64_t>(peerId));
  if (peer == nullptr) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "replaceBypassGateway() peer not found").addInt("peer_id", peerId);
    return false;
  }
  // The peer is looked up first, so an unknown id changes nothing. After that, the existing bypass
  // devices are moved to the new peer in place, and policies that point to them need no
  // rebuilding.
  for (const auto& entry : bypassIPs) entry.second->peer = peer.get();
  for (const auto& [name, host] : bypassHosts) host->peer = peer.get();
  attrs.bypassGateway = peerId;
  return true;
}
