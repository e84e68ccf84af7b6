// The device map step of the overlay IP configuration: which port groups
// carry each local device, bypass address and the local identity, and the
// private-to-public address map of every port group. Each insertion keeps
// the entry already present, so the earliest step wins a prefix.
#include <stdexcept>

#include "map2/feature/interfaces/PlatformFeature.h"
#include "map2/platform/NetManagerLinks.h"
#include "map2/platform/OverlayIPConfig.h"
#include "map2/platform/PortGroupLog.h"

namespace {

// Keys the entry by private prefix and stores the public one as its value. The subscript creates
// the group's trie on first use, so a group without entries has no key in the index at all.
void addToIndex(std::map<int, IPTrie<IPCidr>>& deviceAddrIndex, int pg, const IPCidr& privateIp,
                const IPCidr& publicIp) {
  deviceAddrIndex[pg].insert({privateIp, publicIp});
}

}  // namespace

// Rebuilds both outputs from empty in three stages: local devices, then bypass prefixes, then the
// node's own addresses. A device gets its groups from its own setting if that names a usable link,
// else from the best custom route, else from the device links.
void OverlayIPConfig::generatePortGroupAssignment(const PlatformConfig& config,
                                                  const M2OverlayConfig& overlay,
                                                  IPTrie<DeviceMappingInfo>& deviceMap,
                                                  std::map<int, IPTrie<IPCidr>>& deviceAddrIndex) {
  deviceMap.clear();
  deviceAddrIndex.clear();

  // Every link, disabled ones too, with no placeholder.
  std::vector<LinkConfig> links;
  config.getLinks(links);
  // Keyed by link id, so later walks run in ascending id order. A second link with the same id is
  // dropped, because emplace keeps the first.
  std::map<int, LinkConfig> assignable;
  for (const LinkConfig& link : links) {
    const std::string& role = link.getRole();
    if (role == "device" || role == "span" || (role == "shared" && netmgr::flag(link, "bypass")))
      assignable.emplace(link.getID(), link);
  }
  int soleDeviceLink = -1;
  int enabledDeviceLinks = 0;
  std::vector<int> deviceLinks;
  for (const auto& [id, link] : assignable) {
    if (link.getRole() != "device") continue;
    // Disabled device links are collected here too, while the count below takes in enabled ones
    // alone.
    deviceLinks.push_back(id);
    if (!link.isDisabled()) {
      ++enabledDeviceLinks;
      soleDeviceLink = id;
    }
  }
  // The loop leaves the last enabled id behind: with links 2 and 5 enabled it holds 5. Unless
  // exactly one is enabled, that id is no clear choice and is reset to -1.
  if (enabledDeviceLinks != 1) soleDeviceLink = -1;

  for (const auto& [publicKey, device] : overlay.localDeviceTrie) {
    if (!device) continue;
    std::string ident;
    if (device->getType() == M2AgileDevice::kType) {
      const auto& agile = static_cast<const M2AgileDevice&>(*device);
      ident = agile.ident;
      // Without a private address there is nothing to match or index, so the device enters neither
      // map.
      if (!agile.ipPriv.isValid()) {
        QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_WARN, "No private IP set for agile device")
            .add("ident", ident);
        continue;
      }
    }
    // A plain device without "ip_priv" is seen under its overlay prefix.
    const IPCidr privateIp = device->ipPriv.isValid() ? device->ipPriv : device->ip;
    DeviceMappingInfo entry(device->id, device->ip, privateIp, ident, device->natBcast);
    entry.mac_lockdown = device->macLockdown;
    entry.mac = device->mac;
    if (device->getType() == M2AgileDevice::kType)
      entry.port_forwards = static_cast<const M2AgileDevice&>(*device).portForwards;

    if (device->portGroup > 0) {
      // A configured group wins outright and skips the route matching. One that is not assignable
      // is logged below and the device falls through to the matching, as if no group were set.
      if (assignable.count(device->portGroup) != 0) {
        entry.port_groups = {device->portGroup};
        try {
          // Runs before the index insertion, so a prefix rejected with invalid_argument leaves no
          // index entry for the device either.
          deviceMap.insert({entry.public_ip, entry});
        } catch (const std::invalid_argument&) {
          QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_ERROR, "Invalid device address")
              .add("local_device->id", device->id)
              .add("prefix", entry.public_ip.toString());
          continue;
        }
        addToIndex(deviceAddrIndex, device->portGroup, entry.private_ip, entry.public_ip);
        continue;
      }
      QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_ERROR,
              "Invalid port group assignment for device (ignored)")
          .add("device", entry.private_ip.toString())
          .add("link_id", device->portGroup);
    }

    // The groups whose custom routes hold the most specific match.
    int best = 0;
    // Needed beside the length because a default route matches with length 0, the same value best
    // starts with.
    bool matched = false;
    std::vector<int> chosen;
    for (const auto& [pg, routes] : custom_routes) {
      auto hit = routes.find(entry.private_ip);
      if (hit == routes.end()) continue;
      const int length = hit->first.prefix_length();
      if (length < best) continue;
      if (length > best) chosen.clear();
      best = length;
      matched = true;
      chosen.push_back(pg);
    }
    if (!matched) {
      // With no single enabled device link, the device goes to every device link. If there are
      // none, it still enters the device map, with an empty group list and no index entry.
      if (soleDeviceLink >= 0)
        chosen = {soleDeviceLink};
      else
        chosen = deviceLinks;
    }
    entry.port_groups = chosen;
    deviceMap.insert({entry.public_ip, entry});
    for (int pg : chosen) addToIndex(deviceAddrIndex, pg, entry.private_ip, entry.public_ip);
  }

  std::vector<int> sharedBypass;
  for (const LinkConfig& link : links) {
    if (link.getRole() == "shared" && netmgr::flag(link, "bypass")) sharedBypass.push_back(link.getID());
  }
  // Bypass entries need a shared link flagged for bypass to carry them; without one, both the
  // prefixes and the hosts are left out.
  if (!sharedBypass.empty()) {
    for (const auto& [prefix, device] : overlay.bypassIPs) {
      QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_TRACE,
              "OverlayIPConfig::generatePortGroupAssignment processing bypass device")
          .add("bypass_cidr", prefix.toString());
      // A bypass prefix is its own private address, so the index maps it to itself. A prefix
      // without a device gets id 0.
      DeviceMappingInfo entry(device ? device->id : 0, prefix, prefix, std::string(), false);
      entry.bypass = true;
      entry.port_groups = sharedBypass;
      deviceMap.insert({prefix, entry});
      for (int pg : sharedBypass) addToIndex(deviceAddrIndex, pg, prefix, prefix);
    }
    // Bypass hosts are not entered one by one: if there are any, the zero prefix of each address
    // family stands for them all.
    if (!overlay.bypassHosts.empty()) {
      for (const IPCidr* zero : {&IPCidr::zero4, &IPCidr::zero6}) {
        DeviceMappingInfo entry(0, *zero, *zero, std::string(), false);
        entry.bypass = true;
        entry.port_groups = sharedBypass;
        deviceMap.insert({*zero, entry});
        for (int pg : sharedBypass) addToIndex(deviceAddrIndex, pg, *zero, *zero);
      }
    }
  }

  const int defaultGroup = PluggableFeature<PlatformFeatureInterface>::getWrapper(
      &PlatformFeatureInterface::getDefaultOverlayPortGroup)();
  // The node's own LSI and HIT go in last, as host prefixes mapped to themselves, and just when
  // the platform feature names a group above 0.
  if (defaultGroup > 0 && overlay.localPeer) {
    for (const IPAddress* own : {&overlay.localPeer->getActiveLsi(), &overlay.localPeer->getActiveHit()}) {
      // Before onboarding there may be no identity to enter.
      if (!own->isValid()) continue;
      const IPCidr host(*own);
      DeviceMappingInfo entry(0, host, host, std::string(), false);
      entry.port_groups = {defaultGroup};
      deviceMap.insert({host, entry});
      addToIndex(deviceAddrIndex, defaultGroup, host, host);
    }
  }
}
