// One configuration pass's overlay addressing of every port group: its
// overlay addresses and its four route sets, derived from "platform.json"
// (static addresses, gateways, link routes), DHCP leases and the overlay
// model (devices, policies, bypass addresses, the local LSI and HIT). The
// same pass rebuilds the network manager's device map and port-group address
// map. Made fresh for each pass and thrown away after it; no locking of its
// own (the network manager's lock covers the pass).
//
// Route sets are keyed by target prefix and keep the entry already present
// for a prefix, so the earliest step of the pass wins it; DHCP lease routes
// are the one exception and replace what is there.
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "map2/platform/DHCPClient.h"
#include "map2/platform/DeviceMappingInfo.h"
#include "vantor-common/overlay/M2OverlayConfig.h"
#include "vantor-common/platform/PlatformConfig.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/net/IPTrie.h"
#include "vantor-common/qvl-basic/net/Route.h"

class OverlayIPConfig {
 public:
  // (key, prefix), ordered by key, then by prefix.
  using AddrSet = std::set<std::pair<std::string, IPCidr>>;
  using RouteSets = std::map<int, IPTrie<Route>>;

  OverlayIPConfig() = default;
  OverlayIPConfig(const OverlayIPConfig&) = delete;
  OverlayIPConfig& operator=(const OverlayIPConfig&) = delete;

  // The whole pass. `dhcp` may be null. An invalid overlay model builds
  // nothing and leaves `valid` false.
  void createConfig(const PlatformConfig& config, DHCPClient* dhcp, const M2OverlayConfig& overlay,
                    IPTrie<DeviceMappingInfo>& deviceMap, std::map<int, IPTrie<IPCidr>>& deviceAddrIndex);
  // Named extra addresses per port group, whether or not the pass was valid.
  void addMiscAddrs(const std::map<int, std::map<std::string, IPCidr>>& misc);

  // The steps of the pass, in pass order.
  void generateCustomRoutes(const PlatformConfig& config, DHCPClient* dhcp, const M2OverlayConfig& overlay);
  // Needs the custom routes of this pass.
  void generatePortGroupAssignment(const PlatformConfig& config, const M2OverlayConfig& overlay,
                                   IPTrie<DeviceMappingInfo>& deviceMap,
                                   std::map<int, IPTrie<IPCidr>>& deviceAddrIndex);
  // Per port group, the remote prefixes its devices may reach by policy.
  std::map<int, std::set<IPCidr>> collectPolicyPrefixes(const PlatformConfig& config,
                                                        const M2OverlayConfig& overlay,
                                                        const IPTrie<DeviceMappingInfo>& deviceMap);
  void generateLocalDeviceRoutes(const IPTrie<DeviceMappingInfo>& deviceMap, int pg, bool bypass,
                                 const std::set<IPCidr>& reachable);
  void generateRemoteDeviceRoutes(const M2OverlayConfig& overlay, int pg, const std::set<IPCidr>& reachable);
  // Drops every target entry whose exact prefix the reference holds; the
  // names are the log keys of the two sets.
  static void removeConflictingRoutes(const IPTrie<Route>& reference, IPTrie<Route>& target,
                                      const std::string& referenceName, const std::string& targetName);
  bool validateConfig() const { return true; }

  bool valid = false;
  IPCidr local_lsi;
  IPCidr local_hit;
  std::map<int, AddrSet> ovl_addrs;
  RouteSets lsi_routes;
  RouteSets custom_routes;
  RouteSets local_routes;
  RouteSets remote_routes;

 private:
  // The links that bear routes: enabled, and "device" or flagged "bypass".
  const std::vector<LinkConfig>& routeLinks(const PlatformConfig& config);
  // The address of the first entry under `key` of the group, or none.
  IPAddress firstAddress(int pg, const char* key) const;
  void traceResult() const;

  // The effective links of the configuration last asked about, with the
  // placeholder device link they may point into.
  const PlatformConfig* linksOf = nullptr;
  JsonHash placeholder;
  std::vector<LinkConfig> effectiveLinks;
  std::vector<LinkConfig> bearing;
};
