// The dynamic channels that follow from the device's policies, relays and
// bypass settings: steps of the dynamic-channel calculation, called with the
// cache's lock held. They read the store only.
#include "map2/cache/CacheLog.h"
#include "map2/cache/M2Cache.h"
#include "vantor-common/conn/M2Utils.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonScalar.h"

namespace M2 {
namespace {

// Peer ids are 32-bit: a numeric id is written that way.
std::string peerChannel(long id) {
  return M2Utils::makePeerAttributesChannel(static_cast<int>(id));
}

// Accepts a null object, so a caller can pass a channel that may not be stored.
const JsonArray* arrayAt(const JsonHash* object, const std::string& key) {
  return object == nullptr ? nullptr : object->getArrayValue(key);
}

// The number elements of an array, ascending, each once.
std::set<long> numbersOf(const JsonArray& array) {
  // The set gives the order and drops repeats: [9, 4, "x", 4] becomes 4, 9.
  std::set<long> out;
  for (const JsonNode* element : array) {
    if (const JsonNum* number = element == nullptr ? nullptr : element->asNumValue())
      out.insert(number->longValue());
  }
  return out;
}

}  // namespace

// Works in three steps: find the groups this device's own devices belong to, add the group
// channels its policies name, then add the peers behind the remote groups. needBypassPeers becomes
// true when one of those groups has a member without a peer of its own, which can then be reached
// only by a bypass. With one of the three own channels stale, nothing is added.
void M2Cache::calculatePeerPolicyChannels(std::set<std::string>& subs, bool& needBypassPeers) const {
  needBypassPeers = false;
  const std::string devicesName = M2Utils::makeVantorChannel("devices");
  const std::string policyName = M2Utils::makeVantorChannel("policy");
  const std::string own = M2Utils::makeVantorChannel("attributes");
  if (store_.isStale(devicesName) || store_.isStale(policyName) || store_.isStale(own)) return;
  const bool bypassGateway = store_.getBoolValue(own, "is_bypass_gateway");

  const M2ChannelMetadata* devices = store_.findChannel(devicesName);
  if (devices == nullptr) {
    QVL_LOG(m2cache_detail::cacheLog(), QVL_LOGLEVEL_TRACE,
            "M2Cache::calculateSubscriptions - no local devices channel available");
    return;
  }
  std::set<std::string> ungrouped;
  std::set<std::string> localGroups;
  bool hasGroupList = false;
  for (const auto& [key, record] : *devices) {
    // A bypass gateway ignores the "dg" lists, so all its devices land in ungrouped, hasGroupList
    // stays false and its groups are found by the scan below.
    const JsonArray* groups = bypassGateway ? nullptr : record->getArrayValue("dg");
    // Read element by element: a long list of numbers stays its text.
    if (groups != nullptr) {
      groups->forEachElement([&](const JsonNode& group) {
        localGroups.insert(group.getValue());
        // Set for each element and not for the list, so an empty list does not count as group
        // information.
        hasGroupList = true;
      });
    } else {
      ungrouped.insert(key);
    }
    if (const JsonArray* rules = record->getArrayValue("l4_dg")) {
      rules->forEachElement([&](const JsonNode& rule) {
        subs.insert(M2Utils::makeChannel("l4_rules", rule.getValue(), "attributes"));
      });
    }
  }

  // Without group lists on the devices, a group is local when it holds one
  // of them (or, on a bypass gateway, a bypass device).
  if (bypassGateway || !hasGroupList) {
    for (const auto& [name, channel] : store_) {
      if (!M2Utils::match_channel_name(name, "device_group:", "", ":attributes") || channel->isStale())
        continue;
      for (const auto& [key, member] : *channel) {
        if (ungrouped.count(key) != 0 || (bypassGateway && M2Utils::isBypassDevice(member))) {
          localGroups.insert(M2Utils::getChannelID(name));
          // One matching member already makes the group local, so the others need not be read.
          break;
        }
      }
    }
  }

  const M2ChannelMetadata* policies = store_.findChannel(policyName);
  if (policies == nullptr || policies->isStale()) {
    QVL_LOG(m2cache_detail::cacheLog(), QVL_LOGLEVEL_TRACE,
            "M2Cache::calculateSubscriptions - missing policy channel");
    return;
  }
  // Shared by all policies, so a remote group named in several of them is walked once.
  std::set<std::string> visited;
  for (const auto& [key, node] : *policies) {
    const JsonHash* policy = node->asObject();
    if (policy == nullptr) continue;
    const std::string overlay = policy->getValue("overlay");
    // The overlay is added before the groups are checked, so a policy without a usable pair still
    // brings its overlay channel.
    if (!overlay.empty()) subs.insert(M2Utils::makeChannel("overlay", overlay, "attributes"));

    // Both sides must be numbers; anything less names no pair of groups.
    const JsonArray* sides = policy->getArrayValue("device_groups");
    if (sides == nullptr || sides->size() < 2) continue;
    std::string side[2];
    size_t read = 0;
    bool numbers = true;
    sides->forEachElement([&](const JsonNode& element) {
      if (element.asNumValue() == nullptr)
        numbers = false;
      else
        side[read] = element.getValue();
      // Returning false ends the walk after the second element, which keeps read within side.
      // Further entries in the list are ignored.
      return ++read < 2;
    });
    if (!numbers) continue;
    const std::string& a = side[0];
    const std::string& b = side[1];
    // With group lists, a group known to be local is needed only if it is also the far side. For
    // local group 5, the policy [5, 9] adds 9 alone, while [5, 6] with both local adds both.
    // Without lists both are always added, because membership can only be read from the group
    // channels themselves.
    if (localGroups.count(a) != 0) {
      subs.insert(M2Utils::makeDeviceGroupAttributesChannel(b));
      if (!hasGroupList || localGroups.count(b) != 0)
        subs.insert(M2Utils::makeDeviceGroupAttributesChannel(a));
    } else {
      subs.insert(M2Utils::makeDeviceGroupAttributesChannel(a));
      if (!hasGroupList) subs.insert(M2Utils::makeDeviceGroupAttributesChannel(b));
    }
    // A policy works in both directions, so each side is tried as the local one. Both calls are
    // made before the results are combined, or a true from the first would skip the peers of the
    // second.
    const bool bFromA = collectPeerSubscriptions(subs, localGroups, visited, a, b);
    const bool aFromB = collectPeerSubscriptions(subs, localGroups, visited, b, a);
    if (bFromA || aFromB) needBypassPeers = true;
  }
}

// Adds the peers of remoteGroup if localGroup is one of ours, and returns whether a member without
// a peer was found. A group walked before returns false, which loses nothing because the caller
// only ever raises its flag.
bool M2Cache::collectPeerSubscriptions(std::set<std::string>& subs, const std::set<std::string>& localGroups,
                                       std::set<std::string>& visited, const std::string& localGroup,
                                       const std::string& remoteGroup) const {
  if (localGroups.count(localGroup) == 0 || visited.count(remoteGroup) != 0) return false;
  visited.insert(remoteGroup);
  const std::string name = M2Utils::makeDeviceGroupAttributesChannel(remoteGroup);
  const M2ChannelMetadata* group = store_.findChannel(name);
  // The caller has already added this group's channel to subs, so its peers can be found by a
  // later run once the group is stored.
  if (group == nullptr || group->isStale()) {
    QVL_LOG(m2cache_detail::cacheLog(), QVL_LOGLEVEL_TRACE,
            "M2Cache::calculatePeerPolicyChannels - missing device group")
        .add("channel", name);
    return false;
  }
  bool memberWithoutPeer = false;
  for (const auto& [key, member] : *group) {
    if (member->asObject() == nullptr) continue;
    const JsonNode* peerId = member->get("peer_id");
    // A missing or null peer_id and the id 0 below mean the same: a member with no peer, which
    // asks for the bypass channels.
    if (peerId == nullptr || peerId->isNull()) {
      memberWithoutPeer = true;
      continue;
    }
    const JsonNum* number = peerId->asNumValue();
    if (number == nullptr) {
      // Neither a peer nor a member known to have none: it names nothing.
      QVL_LOG(m2cache_detail::cacheLog(), QVL_LOGLEVEL_WARN,
              "M2Cache::collectPeerSubscriptions - skipping member with bad peer_id")
          .add("channel", name)
          .add("member", key);
      continue;
    }
    const int id = number->intValue();
    if (id == 0) {
      memberWithoutPeer = true;
    } else {
      subs.insert(M2Utils::makePeerAttributesChannel(id));
    }
  }
  return memberWithoutPeer;
}

// Adds the peers this device talks to through relays, then those it needs for the manager
// connection. The relay channels themselves come from calculateRelayChannels, so until one is
// stored its peers are missing here and a later run adds them.
void M2Cache::calculateRelayPolicyChannels(std::set<std::string>& subs) const {
  const std::string own = M2Utils::makeVantorChannel("attributes");
  if (store_.isStale(own)) return;
  const JsonNode* relayFlag = store_.get(own, "relay", "");
  // The flag must be present as a boolean, as it decides how each relay channel is read.
  if (relayFlag == nullptr || relayFlag->asBoolValue() == nullptr) {
    QVL_LOG(m2cache_detail::cacheLog(), QVL_LOGLEVEL_TRACE,
            "M2Cache::calculateRelayPolicyChannels - missing local relay attribute");
    return;
  }
  const bool isRelay = relayFlag->asBoolValue()->value();
  std::set<std::string> usedRelays;
  if (const JsonArray* relays = store_.getArrayValue(own, "relays", "")) {
    for (const JsonNode* relay : *relays) {
      if (relay != nullptr) usedRelays.insert(relay->getValue());
    }
  }
  const std::string peerId = store_.getValue(own, "peer_id");
  if (peerId.empty()) {
    QVL_LOG(m2cache_detail::cacheLog(), QVL_LOGLEVEL_TRACE,
            "M2Cache::calculateRelayPolicyChannels - missing peer_id");
    return;
  }

  for (const auto& [name, channel] : store_) {
    if (!M2Utils::match_channel_name(name, "relay", "", "attributes")) continue;
    // Only relays listed in the own attributes count, since the store may still hold channels of
    // others.
    if (usedRelays.count(M2Utils::getChannelID(name)) == 0 || channel->isStale()) continue;
    const JsonArray* relayList = channel->getArrayValue("relays");
    // A relay may stand on either side. With group1 [7], group2 [9] and relays [3, 4], peer 3 is
    // one of the relays and needs 7 and 9, while a relay device that is peer 7 is a group member
    // and needs 3 and 4. If it is in both places it gets both sets.
    if (isRelay) {
      const JsonArray* groups[] = {channel->getArrayValue("group1"), channel->getArrayValue("group2")};
      if (groups[0] == nullptr || groups[1] == nullptr) {
        QVL_LOG(m2cache_detail::cacheLog(), QVL_LOGLEVEL_ERROR,
                "M2Cache::calculateRelayPolicyChannels - bad relay group data")
            .add("channel", channel->toString());
        return;
      }
      std::set<std::string> groupPeers;
      bool inGroup = false;
      for (const JsonArray* group : groups) {
        for (const JsonNode* element : *group) {
          if (element == nullptr) continue;
          const std::string id = element->getValue();
          // Ids are compared as text, so a number and a string with the same digits match. The own
          // id is left out, as the device needs no subscription to itself here.
          if (id == peerId) {
            inGroup = true;
          } else {
            groupPeers.insert(M2Utils::makePeerAttributesChannel(id));
          }
        }
      }
      std::set<std::string> relayPeers;
      bool isOneOfRelays = false;
      if (relayList != nullptr) {
        for (const JsonNode* element : *relayList) {
          if (element == nullptr) continue;
          const std::string id = element->getValue();
          if (id == peerId) {
            isOneOfRelays = true;
          } else {
            relayPeers.insert(M2Utils::makePeerAttributesChannel(id));
          }
        }
      }
      if (isOneOfRelays) subs.insert(groupPeers.begin(), groupPeers.end());
      if (inGroup) subs.insert(relayPeers.begin(), relayPeers.end());
    } else if (relayList != nullptr) {
      // A device that is no relay is a client of this one, so it needs the relays and not the
      // peers behind them.
      for (const JsonNode* element : *relayList) {
        if (element != nullptr) subs.insert(M2Utils::makePeerAttributesChannel(element->getValue()));
      }
    } else {
      QVL_LOG(m2cache_detail::cacheLog(), QVL_LOGLEVEL_ERROR, "missing relay list in relay ID")
          .add("channel", M2Utils::getChannelID(name))
          .add("json", channel->toString());
    }
  }

  const M2ChannelMetadata* system = store_.findChannel("system::attributes");
  // The rest concerns the manager connection and applies only while this setting is on in a fresh
  // system channel.
  if (system == nullptr || system->isStale() || !system->getBoolValue("dirigon_hip")) return;
  subs.insert("peer:-1:attributes");
  const JsonArray* managerRelays = system->getArrayValue("m2_relays");
  if (managerRelays == nullptr) return;
  std::vector<long> ids;
  bool ownIsRelay = false;
  for (const JsonNode* element : *managerRelays) {
    if (element == nullptr) continue;
    // Only numbers can become peer channels, but the own id is looked for in the text of each
    // element.
    if (const JsonNum* number = element->asNumValue()) ids.push_back(number->longValue());
    if (element->getValue() == peerId) ownIsRelay = true;
  }
  if (ownIsRelay) {
    // This device relays the manager connection: it needs its clients.
    subs.insert("instance:clients");
  } else {
    for (long id : ids) subs.insert(peerChannel(id));
  }
}

// Finds the bypass gateways this device uses or, on a gateway, the regions it serves. If
// bypass_mode is present it alone decides, and a mode not handled here adds nothing. Without it,
// the single bypass_gateway setting applies.
void M2Cache::calculateBypassPeerChannels(std::set<std::string>& subs) const {
  const std::string own = M2Utils::makeVantorChannel("attributes");
  if (store_.isStale("system::attributes") || store_.isStale(own)) return;
  const M2ChannelMetadata* attributes = store_.findChannel(own);
  const M2ChannelMetadata* system = store_.findChannel("system::attributes");
  const bool bypassGateway = attributes != nullptr && attributes->getBoolValue("is_bypass_gateway");

  if (attributes != nullptr && attributes->contains("bypass_mode")) {
    const std::string& mode = attributes->getStringValue("bypass_mode");
    if (mode == "bypass_gw") {
      const JsonArray* regions = attributes->getArrayValue("regions");
      if (regions == nullptr || regions->size() == 0) {
        QVL_LOG(m2cache_detail::cacheLog(), QVL_LOGLEVEL_TRACE,
                "Velomar is configured as bypass_gw but no regions assigned");
        return;
      }
      // A gateway follows its regions and adds no peers here. Elements that are not numbers are
      // passed over.
      for (long id : numbersOf(*regions)) subs.insert(M2Utils::makeChannel("region", id, "attributes"));
    } else if (mode == "bypass_use") {
      // This mode uses one fixed gateway, named in the own attributes. The system-wide setting is
      // not tried when it is missing.
      const std::optional<long> gateway = attributes->getLongValue("bypass_gateway");
      if (gateway) {
        subs.insert(peerChannel(*gateway));
      } else {
        QVL_LOG(m2cache_detail::cacheLog(), QVL_LOGLEVEL_WARN, "Invalid bypass gateway ID")
            .add("bypass_mode", mode);
      }
    } else if (mode == "bypass_region") {
      const JsonArray* regions = attributes->getArrayValue("regions");
      bool allNumbers = regions != nullptr && regions->size() != 0;
      if (allNumbers) {
        // Stricter than the gateway mode: a single element that is not a number makes the whole
        // list unusable, so the device is not matched on part of its regions.
        for (const JsonNode* element : *regions) {
          if (element == nullptr || element->asNumValue() == nullptr) allNumbers = false;
        }
      }
      if (!allNumbers) {
        QVL_LOG(m2cache_detail::cacheLog(), QVL_LOGLEVEL_TRACE,
                "bypass_mode is region_match but no regions assgned to local Velomar");
        return;
      }
      const std::set<long> ownRegions = numbersOf(*regions);
      const JsonArray* systemRegions = arrayAt(system, "regions");
      if (systemRegions == nullptr) {
        QVL_LOG(m2cache_detail::cacheLog(), QVL_LOGLEVEL_TRACE,
                "bypass_mode is region_match but no regions found in system::attributes");
        return;
      }
      // Gathers the gateways of each system region the device is in. With own regions [1, 2], a
      // region 2 listing [40, 41] and a region 3 listing [50], the peers 40 and 41 are added. A
      // gateway that serves several regions is added once.
      std::set<long> gateways;
      for (const JsonNode* element : *systemRegions) {
        const JsonHash* region = element == nullptr ? nullptr : element->asObject();
        if (region == nullptr) continue;
        const JsonNode* idNode = region->get("id");
        const JsonNum* id = idNode == nullptr ? nullptr : idNode->asNumValue();
        if (id == nullptr || ownRegions.count(id->longValue()) == 0) continue;
        if (const JsonArray* ids = region->getArrayValue("bypass_gateway_ids")) {
          const std::set<long> more = numbersOf(*ids);
          gateways.insert(more.begin(), more.end());
        } else {
          QVL_LOG(m2cache_detail::cacheLog(), QVL_LOGLEVEL_TRACE, "No bypass_gateways found for region")
              .add("*region_id", id->getValue())
              .add("name", region->getStringValue("name"));
        }
      }
      for (long gateway : gateways) subs.insert(peerChannel(gateway));
    }
    // Ends here for each mode, so the plain bypass_gateway setting below is not consulted as well.
    return;
  }

  // A gateway without a mode needs no gateway for itself.
  if (bypassGateway) return;
  const JsonNode* gateway = attributes != nullptr ? attributes->get("bypass_gateway") : nullptr;
  // The own setting wins, and the system-wide one steps in only when it is missing or null. An own
  // value of another kind that is not a number does not fall back and adds nothing.
  if (gateway == nullptr || gateway->isNull())
    gateway = system != nullptr ? system->get("bypass_gateway") : nullptr;
  if (const JsonNum* number = gateway == nullptr ? nullptr : gateway->asNumValue())
    subs.insert(peerChannel(number->longValue()));
}

}  // namespace M2
