// The overlay IP configuration pass: custom routes from the links, the
// policy-reachable prefixes, local and remote device routes, and the
// removal of routes that a custom route overrides. The device map step is in
// OverlayPortGroupAssignment.cpp.
#include "map2/platform/OverlayIPConfig.h"

#include <sstream>

#include "map2/platform/NetManagerLinks.h"
#include "map2/platform/PortGroupLog.h"
#include "vantor-common/qvl-basic/time/timeutils.h"

namespace {

const IPAddress& lsiNeighbor4() {
  static const IPAddress a(std::string("127.1.1.1"));
  return a;
}

const IPAddress& lsiNeighbor6() {
  static const IPAddress a = [] {
    IPAddress v6 = lsiNeighbor4();
    v6.toIPv6();
    return v6;
  }();
  return a;
}

const IPAddress& neighborFor(const IPCidr& prefix) {
  return prefix.addressFamily() == AF_INET ? lsiNeighbor4() : lsiNeighbor6();
}

// Keeps the entry already present for the prefix.
void add(IPTrie<Route>& set, const Route& route) {
  set.insert({route.getTarget(), route});
}

const IPTrie<Route>& routesOf(const OverlayIPConfig::RouteSets& sets, int pg) {
  static const IPTrie<Route> none;
  auto it = sets.find(pg);
  return it == sets.end() ? none : it->second;
}

// What "platform.json" gives that cannot become a route is that entry's
// problem: it is left out and the pass goes on.
void badLinkEntry(const LinkConfig& link, const char* what, const std::string& value) {
  QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_ERROR,
          "OverlayIPConfig::generateCustomRoutes invalid link entry skipped")
      .add("link_id", link.getID())
      .add("link", link.getName())
      .add("what", what)
      .add("value", value);
}

}  // namespace

const std::vector<LinkConfig>& OverlayIPConfig::routeLinks(const PlatformConfig& config) {
  if (linksOf != &config) {
    linksOf = &config;
    effectiveLinks = getLinkConfigs(config, placeholder);
    bearing.clear();
    for (const LinkConfig& link : effectiveLinks) {
      if (!link.isDisabled() && (link.getRole() == "device" || netmgr::flag(link, "bypass")))
        bearing.push_back(link);
    }
  }
  return bearing;
}

IPAddress OverlayIPConfig::firstAddress(int pg, const char* key) const {
  auto it = ovl_addrs.find(pg);
  if (it == ovl_addrs.end()) return IPAddress::INVALID_ADDRESS;
  for (const auto& [name, prefix] : it->second) {
    if (name == key) return prefix.address();
  }
  return IPAddress::INVALID_ADDRESS;
}

void OverlayIPConfig::createConfig(const PlatformConfig& config, DHCPClient* dhcp,
                                   const M2OverlayConfig& overlay, IPTrie<DeviceMappingInfo>& deviceMap,
                                   std::map<int, IPTrie<IPCidr>>& deviceAddrIndex) {
  if (!overlay.isValid()) {
    std::string shown;
    size_t n = 0;
    for (const std::string& w : overlay.warnings) {
      if (n++ == 3) break;
      if (!shown.empty()) shown += "; ";
      shown += w;
    }
    QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_WARN,
            "OverlayIPConfig::createConfig: M2 configuration invalid or incomplete")
        .add("warnings", shown)
        .addInt("items", static_cast<long>(overlay.warnings.size()));
    return;
  }
  generateCustomRoutes(config, dhcp, overlay);
  generatePortGroupAssignment(config, overlay, deviceMap, deviceAddrIndex);
  std::map<int, std::set<IPCidr>> policyPrefixes = collectPolicyPrefixes(config, overlay, deviceMap);
  for (const LinkConfig& link : routeLinks(config)) {
    const int pg = link.getID();
    const bool bypass = netmgr::flag(link, "bypass");
    const std::set<IPCidr>& reachable = policyPrefixes[pg];
    generateLocalDeviceRoutes(deviceMap, pg, bypass, reachable);
    removeConflictingRoutes(routesOf(custom_routes, pg), local_routes[pg], "custom", "local");
    if (!bypass || overlay.isBypassGateway()) {
      generateRemoteDeviceRoutes(overlay, pg, reachable);
      removeConflictingRoutes(routesOf(custom_routes, pg), remote_routes[pg], "custom", "remote");
    }
  }
  valid = validateConfig();
  if (portgroup_detail::logsrc()->would_send(QVL_LOGLEVEL_TRACE, __FILE__, __LINE__)) traceResult();
}

void OverlayIPConfig::traceResult() const {
  for (const auto& [pg, set] : ovl_addrs) {
    for (const auto& [key, prefix] : set)
      QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_TRACE, "OverlayIPConfig ovl_addrs")
          .add("pg_id", pg)
          .add("key", key)
          .add("value", prefix.toString());
  }
  const std::pair<const char*, const RouteSets*> sets[] = {
      {"OverlayIPConfig lsi_routes", &lsi_routes},
      {"OverlayIPConfig custom_routes", &custom_routes},
      {"OverlayIPConfig local_routes", &local_routes},
      {"OverlayIPConfig remote_routes", &remote_routes},
  };
  for (const auto& [title, routes] : sets) {
    for (const auto& [pg, trie] : *routes) {
      for (const auto& entry : trie)
        QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_TRACE, title)
            .add("pg_id", pg)
            .add("route", entry.second.toString());
    }
  }
}

void OverlayIPConfig::addMiscAddrs(const std::map<int, std::map<std::string, IPCidr>>& misc) {
  for (const auto& [pg, named] : misc) {
    for (const auto& [name, prefix] : named) ovl_addrs[pg].emplace(name, prefix);
  }
}

void OverlayIPConfig::generateCustomRoutes(const PlatformConfig& config, DHCPClient* dhcp,
                                           const M2OverlayConfig& overlay) {
  if (overlay.localPeer) {
    local_lsi = IPCidr(overlay.localPeer->getActiveLsi());
    local_hit = IPCidr(overlay.localPeer->getActiveHit());
  }
  for (const LinkConfig& link : routeLinks(config)) {
    const int pg = link.getID();
    IPTrie<Route>& lsi = lsi_routes[pg];
    add(lsi, Route(IPCidr(lsiNeighbor4()), IPAddress::INVALID_ADDRESS, IPAddress::INVALID_ADDRESS, ""));
    add(lsi, Route(IPCidr(lsiNeighbor6()), IPAddress::INVALID_ADDRESS, IPAddress::INVALID_ADDRESS, ""));
    AddrSet& addrs = ovl_addrs[pg];
    // Before onboarding the local peer may lack either: nothing to address.
    if (local_lsi.isValid()) addrs.emplace("_lsi", local_lsi);
    if (local_hit.isValid()) addrs.emplace("_lsi6", local_hit);
    if (link.getRole() != "device") continue;

    add(lsi, Route(IPCidr::hit_net, lsiNeighbor6(), IPAddress::INVALID_ADDRESS, ""));
    IPTrie<Route>& custom = custom_routes[pg];
    IPAddress src4, src6;
    bool dhcp4 = false;
    std::vector<IPConfig> ipConfigs;
    link.getIPConfigs(ipConfigs);
    for (const IPConfig& ip : ipConfigs) {
      if (ip.getProto() == "dhcp") {
        dhcp4 = dhcp4 || ip.getAddrFam() == "ipv4";
        continue;
      }
      if (ip.getProto() != "static" || ip.getIPAddr().empty()) continue;
      const IPCidr prefix = netmgr::parsePrefix(ip.getIPAddr());
      if (!prefix.isValid()) {
        badLinkEntry(link, "ipaddr", ip.getIPAddr());
        continue;
      }
      const bool v4 = prefix.addressFamily() == AF_INET;
      addrs.emplace(v4 ? "ovl_ip" : "ovl_ip6", prefix);
      IPAddress& src = v4 ? src4 : src6;
      if (!src.isValid()) src = prefix.address();
      add(custom, Route(prefix, IPAddress::INVALID_ADDRESS, prefix.address(), ""));
      const std::string& gateway = ip.getGateway();
      if (gateway.empty()) continue;
      const IPAddress hop(gateway);
      const Route deflt(hop.addressFamily() == AF_INET ? IPCidr::zero4 : IPCidr::zero6, hop, prefix.address(),
                        "");
      // A gateway that is no address, or not of the address's family, makes
      // no usable default route.
      if (!hop.isValid() || !deflt.isValid()) {
        badLinkEntry(link, "gateway", gateway);
        continue;
      }
      add(custom, deflt);
    }

    if (dhcp4 && dhcp != nullptr) {
      DHCPClient::Binding lease;
      dhcp->getBinding(pg, lease);
      if (get_monotonic_time() < lease.expires && lease.address.isValid()) {
        QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_INFO,
                "OverlayIPConfig::generateCustomRoutes including DHCP binding")
            .add("binding", lease);
        addrs.emplace("ovl_ip", lease.address);
        const IPAddress leased = lease.address.address();
        if (!src4.isValid()) src4 = leased;
        add(custom, Route(lease.address, IPAddress::INVALID_ADDRESS, leased, ""));
        for (Route r : lease.routes) {
          r.setSrcIP(leased);
          if (!r.getTarget().isValid()) {
            badLinkEntry(link, "dhcp route", r.toString());
            continue;
          }
          custom.insert(r.getTarget(), r);
        }
      } else {
        QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_INFO,
                "OverlayIPConfig::generateCustomRoutes DHCP configured but no valid binding");
      }
    }

    std::vector<Route> routes;
    link.getRoutes(routes);
    for (Route& r : routes) {
      if (!r.getTarget().isValid()) {
        badLinkEntry(link, "route", r.toJson());
        continue;
      }
      r.setSrcIP(r.addressFamily() == AF_INET ? src4 : src6);
      if (!r.isValid()) {
        badLinkEntry(link, "route", r.toJson());
        continue;
      }
      add(custom, r);
    }
  }
}

std::map<int, std::set<IPCidr>> OverlayIPConfig::collectPolicyPrefixes(
    const PlatformConfig& config, const M2OverlayConfig& overlay,
    const IPTrie<DeviceMappingInfo>& deviceMap) {
  std::map<int, std::set<IPCidr>> out;
  std::vector<int> bypassLinks;
  if (overlay.haveLocalBypass()) {
    routeLinks(config);
    for (const LinkConfig& link : effectiveLinks) {
      if (netmgr::flag(link, "bypass") && !link.isDisabled()) bypassLinks.push_back(link.getID());
    }
  }
  std::map<const M2DeviceGroup*, std::set<int>> groupsOfLocal;
  for (const std::shared_ptr<M2Policy>& policy : overlay.policies) {
    if (!policy || policy->block || policy->overlay == nullptr || !policy->overlay->enabled) continue;
    if (policy->localGroup == nullptr || policy->remoteGroup == nullptr) continue;
    std::set<IPCidr> remote;
    for (const M2Device* device : policy->remoteGroup->devices) device->collectIPs(remote);

    std::set<IPCidr> bypass;
    const uint8_t bypassKinds = M2DeviceGroup::kBypassIP | M2DeviceGroup::kBypassHost;
    if (overlay.haveLocalBypass() && (policy->localGroup->flags & bypassKinds) != 0) {
      for (const M2Device* device : policy->remoteGroup->devices) {
        const int type = device->getType();
        if (type == M2BypassIP::kType || type == M2BypassHost::kType) continue;
        if (overlay.attrs.bypassPeers.count(device->peerId()) != 0) device->collectIPs(bypass);
      }
    }

    // Many policies share one local group: its port groups are looked up once.
    auto [known, fresh] = groupsOfLocal.try_emplace(policy->localGroup);
    std::set<int>& groups = known->second;
    if (fresh) {
      for (const M2Device* device : policy->localGroup->devices) {
        const int type = device->getType();
        if (type != M2LocalDevice::kType && type != M2AgileDevice::kType) continue;
        const auto* local = static_cast<const M2LocalDevice*>(device);
        auto entry = deviceMap.find_exact(local->ip);
        if (entry == deviceMap.end()) continue;
        groups.insert(entry->second.port_groups.begin(), entry->second.port_groups.end());
      }
    }
    for (int pg : groups) out[pg].insert(remote.begin(), remote.end());
    if (!bypass.empty()) {
      for (int pg : bypassLinks) out[pg].insert(bypass.begin(), bypass.end());
    }
  }
  return out;
}

void OverlayIPConfig::generateLocalDeviceRoutes(const IPTrie<DeviceMappingInfo>& deviceMap, int pg,
                                                bool bypass, const std::set<IPCidr>& reachable) {
  const IPTrie<Route>& custom = routesOf(custom_routes, pg);
  IPTrie<Route>& local = local_routes[pg];
  const IPAddress src4 = firstAddress(pg, "ovl_ip");
  const IPAddress src6 = firstAddress(pg, "ovl_ip6");
  for (const auto& [key, entry] : deviceMap) {
    if (entry.matchesLink(pg)) {
      // A device shared by several groups needs a way out of each group
      // that no custom route already gives it.
      if (!bypass && entry.port_groups.size() > 1 && entry.private_ip.isValid() &&
          custom.find(entry.private_ip) == custom.end())
        add(local, Route(entry.private_ip, IPAddress::INVALID_ADDRESS, IPAddress::INVALID_ADDRESS, ""));
    } else if (!entry.port_groups.empty() && reachable.count(key) != 0) {
      add(local, Route(key, neighborFor(key), key.addressFamily() == AF_INET ? src4 : src6, ""));
    }
  }
}

void OverlayIPConfig::generateRemoteDeviceRoutes(const M2OverlayConfig& overlay, int pg,
                                                 const std::set<IPCidr>& reachable) {
  IPTrie<Route>& remote = remote_routes[pg];
  const IPTrie<Route>& custom = routesOf(custom_routes, pg);
  const IPAddress src4 = firstAddress(pg, "ovl_ip");
  const IPAddress src6 = firstAddress(pg, "ovl_ip6");
  auto srcFor = [&](const IPCidr& p) -> const IPAddress& {
    return p.addressFamily() == AF_INET ? src4 : src6;
  };
  for (const IPCidr* zero : {&IPCidr::zero4, &IPCidr::zero6}) {
    if (custom.find_exact(*zero) == custom.end())
      add(remote, Route(*zero, neighborFor(*zero), srcFor(*zero), ""));
  }
  if (reachable.empty()) {
    QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_INFO, "No device with policy found in portgroup")
        .add("link_id", pg);
    return;
  }
  // The route to a peer's LSI, through which its devices are reached.
  auto addPeerLsi = [&](const M2Peer& peer) {
    const IPAddress& lsi = peer.getActiveLsi();
    if (lsi.isValid() && lsi.addressFamily() == AF_INET)
      add(remote, Route(IPCidr(lsi, 32), lsiNeighbor4(), local_lsi.address(), ""));
  };
  for (const auto& [peerId, devices] : overlay.remoteDeviceTries) {
    auto peer = overlay.peersById.find(peerId);
    if (peer == overlay.peersById.end() || !peer->second) {
      QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_ERROR, "generateRemoteDeviceRoutes unknown peer")
          .add("peer_id", peerId);
      continue;
    }
    bool added = false;
    for (const auto& entry : devices) {
      if (reachable.count(entry.first) == 0) continue;
      add(remote, Route(entry.first, neighborFor(entry.first), srcFor(entry.first), ""));
      added = true;
    }
    const IPAddress& lsi = peer->second->getActiveLsi();
    if (added && lsi.isValid() && devices.find_exact(IPCidr(lsi)) == devices.end()) addPeerLsi(*peer->second);
  }
  if (overlay.bypassIPs.empty()) return;
  const int64_t gatewayId = overlay.attrs.bypassGateway;
  auto gateway = overlay.peersById.find(gatewayId);
  if (gateway == overlay.peersById.end() || !gateway->second) {
    QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_WARN, "No bypass gateway set - ignoring bypass IPs")
        .add("bypass_gateway_id", gatewayId);
    return;
  }
  bool added = false;
  for (const auto& entry : overlay.bypassIPs) {
    if (reachable.count(entry.first) == 0) continue;
    add(remote, Route(entry.first, neighborFor(entry.first), srcFor(entry.first), ""));
    added = true;
  }
  if (added) addPeerLsi(*gateway->second);
}

void OverlayIPConfig::removeConflictingRoutes(const IPTrie<Route>& reference, IPTrie<Route>& target,
                                              const std::string& referenceName,
                                              const std::string& targetName) {
  for (auto it = target.begin(); it != target.end();) {
    auto kept = reference.find_exact(it->first);
    if (kept == reference.end()) {
      ++it;
      continue;
    }
    if (it->second != kept->second)
      QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_WARN, "Conflicting route (removed)")
          .add(targetName.c_str(), it->second.toString())
          .add(referenceName.c_str(), kept->second.toString());
    it = target.erase(it);
  }
}
