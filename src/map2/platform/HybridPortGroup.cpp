/*
 * Builds and removes a bridged group inside its namespace. Setters change the member list,
 * spanning tree and SNAT under the mutex; inNsConfigure then brings the kernel into line with that
 * state and can run again over a bridge that already exists. It works in a fixed order: bridge and
 * addresses, neighbours, iptables, members, MAC, TAP, ebtables, link up, routes. Later steps rely
 * on earlier ones, as neighbour entries are lost when the MAC changes and routes need the bridge
 * up. A step that fails throws and leaves the earlier ones in place.
 */
#include "map2/platform/HybridPortGroup.h"

#include <algorithm>

#include "map2/platform/PortGroupLog.h"
#include "vantor-common/qvl-basic/core/Mutex.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/linux/NetlinkLinux.h"

namespace {

// Appends only when no equal entry is present, so the first occurrence fixes an address's place in
// the list. The search is linear.
void addHybridOnce(std::vector<IPCidr>& list, const IPCidr& c) {
  if (std::find(list.begin(), list.end(), c) == list.end()) list.push_back(c);
}

}  // namespace

// The base class is constructed first, so `index` is already set when the bridge name is made from
// it: index 3 gives "hipbr3".
HybridPortGroup::HybridPortGroup(const std::string& groupName, int groupId)
    : NamespacePortGroup(groupName, groupId), bridgeName("hipbr" + std::to_string(index)) {}

void HybridPortGroup::addInterface(const std::string& ifname) {
  qvl::ScopedLock lock(mutex);
  // Read before the append, so it is true when a member was already there. The first member leaves
  // spanning tree off, the second turns it on, and a refused name changes nothing.
  const bool second = !interfaces.empty();
  if (appendInterface(ifname) && second) stp = true;
}

bool HybridPortGroup::hasInterface(const std::string& ifname) const {
  return ifname == bridgeName || NamespacePortGroup::hasInterface(ifname);
}

void HybridPortGroup::setStp(bool on) {
  qvl::ScopedLock lock(mutex);
  // A request to turn it on is dropped, not remembered, while there are fewer than two members.
  stp = on && interfaces.size() > 1;
}

void HybridPortGroup::setSNAT(bool on) {
  qvl::ScopedLock lock(mutex);
  snat = on;
}

// Asked from other threads while the network manager sets the addresses.
InterfaceInfo HybridPortGroup::getPrimaryInterface() const {
  qvl::ScopedLock lock(mutex);
  InterfaceInfo info(bridgeName, bridgeMac);
  auto overlay = ipSets.find("overlay");
  if (overlay == ipSets.end()) return info;
  // The first valid prefix of each family wins; further ones are ignored. Without an "overlay" set
  // the caller still gets the name and MAC, with both addresses invalid.
  for (const IPCidr& e : overlay->second) {
    if (e.addressFamily() == AF_INET && !info.addr4.isValid()) info.addr4 = e;
    if (e.addressFamily() == AF_INET6 && !info.addr6.isValid()) info.addr6 = e;
  }
  return info;
}

void HybridPortGroup::inNsConfigure(Netlink& netlink) {
  QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_TRACE, "Begin HybridPortGroup::inNsConfigure")
      .add("pgid", id);
  setForwarding(AF_INET, true);
  setForwarding(AF_INET6, true);
  // The kernel sends redirects when either "all" or the interface's own setting allows it, so both
  // must be 0. A new interface copies "default", which is why this comes before the bridge is
  // made.
  setSysctl("/proc/sys/net/ipv4/conf/default/send_redirects", 0);
  setSysctl("/proc/sys/net/ipv4/conf/all/send_redirects", 0);

  Netlink::LinkInfo bridge;
  if (!netlink.getLinkInfo(bridgeName, bridge)) {
    QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_INFO, "HybridPortGroup::inNsConfigure adding bridge");
    // Bridged traffic passes through iptables: the physdev matches need it.
    if (!netlink.addBridge(bridgeName, stp, true))
      throw std::runtime_error("Failed to create bridge " + bridgeName);
    if (!netlink.getLinkInfo(bridgeName, bridge))
      throw std::runtime_error("Interface " + bridgeName + " not found");
  }

  std::vector<IPCidr> addrs;
  // The LSI prefixes lead the list whatever the order of the tags; the loop after this one skips
  // their tag so that they are not handled twice.
  if (auto lsi = ipSets.find("_lsi"); lsi != ipSets.end())
    for (const IPCidr& c : lsi->second) addHybridOnce(addrs, c);
  for (const auto& [tag, set] : ipSets) {
    if (tag == "_lsi") continue;
    for (const IPCidr& c : set) addHybridOnce(addrs, c);
  }
  deduplicateIPs(addrs);
  syncInterfaceIPs(bridgeName, addrs, netlink);

  // The daemon joins its TAP device to the bridge when it opens it. A bridge
  // made again (the group rebuilt, or its namespace replaced by a
  // container's) takes the TAP back below, once its MAC is fixed; the LSI
  // neighbour's forwarding entry needs the TAP as a port.
  std::map<IPAddress, MACAddress> neighbors;
  Netlink::LinkInfo tap;
  const bool haveTap = netlink.getLinkInfo(tapName, tap);
  const bool tapJoined = haveTap && tap.master_ifindex == bridge.ifindex;
  // Only a TAP that is already a port of this bridge can take the LSI forwarding entry now.
  // Otherwise `neighbors` starts without the LSI entries, and they are merged in after the TAP is
  // attached.
  if (tapJoined) {
    ensureLsiNeighbor(netlink, bridgeName, tapName);
    neighbors = getLsiNeighbors();
  }

  // Rebuilt from the route sets on each run, so routes withdrawn since the last run do not linger
  // in the member list.
  effectiveRoutes.clear();
  for (const auto& [tag, set] : routeSets) {
    for (const Route& r : set) {
      Route onBridge = r;
      onBridge.setInterface(bridgeName, 0);
      if (tag == "overlay") onBridge.setFlag(Route::NO_EXPAND_SCOPE);
      effectiveRoutes.push_back(onBridge);
    }
  }
  for (const auto& [tag, mappings] : localDeviceFeatures) {
    for (const DeviceMappingInfo& m : mappings) {
      if (m.nat_bcast) {
        Route r(m.public_ip, IPAddress::INVALID_ADDRESS, IPAddress::INVALID_ADDRESS, std::string());
        r.setInterface(bridgeName, 0);
        effectiveRoutes.push_back(r);
        neighbors.emplace(m.public_ip.broadcastAddress(), MACAddress::BROADCAST);
      }
      // emplace keeps an entry that is already there, so the LSI neighbours and earlier mappings
      // win over a later one for the same address.
      if (m.mac_lockdown && m.mac.isValid()) neighbors.emplace(m.private_ip.address(), m.mac);
    }
  }
  syncPermanentNeighbors(netlink, bridgeName, neighbors);
  configureIPtablesRules();

  // Kept to see whether attaching members changed the MAC. When nothing was attached the bridge is
  // not read again, so only the assign type can lead to the MAC being set.
  const Netlink::LinkInfo old = bridge;
  const bool attached = attachMembers(netlink, bridgeName, "HybridPortGroup::inNsConfigure");
  if (attached && !netlink.getLinkInfo(bridgeName, bridge))
    throw std::runtime_error("Interface " + bridgeName + " not found");
  // A bridge takes a port's MAC and changes it when ports come and go;
  // setting it explicitly keeps it.
  if (bridge.mac != old.mac || getAddressAssignType(bridgeName) == 2) {
    QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_TRACE,
            "HybridPortGroup::inNsConfigure stolen MAC from attached interface, making it sticky")
        .add("bridge", bridgeName)
        .add("mac", bridge.mac);
    if (!netlink.setLinkMAC(bridgeName, bridge.mac))
      throw std::runtime_error("Failed to set MAC address of " + bridgeName);
  }
  // A change of the bridge's MAC flushes its neighbour entries, permanent
  // ones included: put back those just made.
  if (attached) syncPermanentNeighbors(netlink, bridgeName, neighbors);
  // Stored only after the MAC has been settled, as getPrimaryInterface and the JSON report this
  // value.
  bridgeMac = bridge.mac;
  if (haveTap && !tapJoined) {
    QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_INFO,
            "HybridPortGroup::inNsConfigure attaching TAP device")
        .add("tap", tapName)
        .add("bridge", bridgeName);
    if (!netlink.setLinkMaster(tapName, bridgeName))
      throw std::runtime_error("Failed to attach " + tapName + " to " + bridgeName);
    ensureLsiNeighbor(netlink, bridgeName, tapName);
    // merge adds the LSI entries that are missing and leaves addresses already in the map alone.
    // The whole map is synced again, not just the new entries.
    neighbors.merge(getLsiNeighbors());
    syncPermanentNeighbors(netlink, bridgeName, neighbors);
  }
  // A teardown or a move between namespaces leaves the TAP down; the daemon
  // brings it up only when it opens it, so a rebuilt group does it here.
  if (haveTap && !tap.up && !netlink.setLinkUpDown(tapName, true))
    throw std::runtime_error("Failed to bring interface " + tapName + " up");
  configureBridgeRules();
  if (!bridge.up && !netlink.setLinkUpDown(bridgeName, true))
    throw std::runtime_error("Failed to bring interface " + bridgeName + " up");

  logRouteList("PG routes before summarization (hybrid)", effectiveRoutes);
  Route::summarize(effectiveRoutes, {}, true, [] {});
  logRouteList("PG routes after summarization (hybrid)", effectiveRoutes);
  // Comes after the bridge is up, since the kernel refuses routes through an interface that is
  // down. Summarizing first means that only the reduced list is installed.
  syncInterfaceRoutes(bridgeName, effectiveRoutes, netlink, 0);
  QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_TRACE, "End HybridPortGroup::inNsConfigure")
      .add("pgid", id);
}

// Members are detached before the bridge is deleted. A step that throws skips those after it, so
// the ebtables rules are reset only once the bridge is gone.
void HybridPortGroup::inNsTeardown(Netlink& netlink) {
  if (!netlink.setLinkUpDown(bridgeName, false))
    throw std::runtime_error("Failed to bring interface " + bridgeName + " down");
  detachMembers(netlink);
  if (!netlink.delLink(bridgeName))
    throw std::runtime_error("Failed to delete interface " + bridgeName + " down");
  applyRuleFile("ebtables-restore", pgrules::kResetEbtables,
                "HybridPortGroup::inNsTeardown failed to clear ebtables");
}

// The IPv4 text is built by a callback from the context that applyFilterRules passes in, so it
// must use `rc` and not `c`. The IPv6 text is built once, directly from the group's own context.
void HybridPortGroup::configureIPtablesRules() {
  const pgrules::RuleContext c = ruleContext();
  applyFilterRules(
      c, [&](const pgrules::RuleContext& rc) { return pgrules::hybridIptables(rc, bridgeName, AF_INET); },
      "HybridPortGroup::configureIPtablesRules failed");
  applyRuleFile("ip6tables-restore", pgrules::hybridIptables(c, bridgeName, AF_INET6),
                "HybridPortGroup::configureIPtablesRules failed");
}

void HybridPortGroup::configureBridgeRules() const {
  applyRuleFile("ebtables-restore", pgrules::hybridEbtables(ruleContext()),
                "HybridPortGroup::configureBridgeRules failed");
}

// The object opened here is not closed here: serializeMembers has to write the rest of it, so
// nothing may be added after that call.
void HybridPortGroup::serializeJson(int ovlId, std::ostream& out) const {
  out << "{\"ovl_id\":" << ovlId << ",\"index\":" << index << ",\"ovl_ns\":";
  JsonUtil::encodeString(nsName, out, true);
  out << ",\"bridge_device\":";
  JsonUtil::encodeString(bridgeName, out, true);
  out << ",\"bridge_device_mac\":";
  JsonUtil::encodeString(bridgeMac.toString(), out, true);
  out << ",\"tap_device\":";
  JsonUtil::encodeString(tapName, out, true);
  out << ",\"stp\":" << (stp ? "true" : "false");
  serializeMembers(out);
}
