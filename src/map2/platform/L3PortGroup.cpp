/*
 * Builds and removes a routed group inside its namespace. The member list decides the shape: one
 * member is itself the local side, while none or several put a bridge there, and overlay_device
 * and use_bridge carry that choice through every step. inNsConfigure splits the stored addresses
 * and routes between the TAP and the local side and syncs each device in turn. The TAP may be
 * absent, but a missing local side is an error. Setters and address queries share the group's
 * mutex.
 */
#include "map2/platform/L3PortGroup.h"

#include <algorithm>

#include "map2/platform/PortGroupLog.h"
#include "vantor-common/qvl-basic/core/Mutex.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/linux/NetlinkLinux.h"

namespace {

// Appends only entries not yet in the list, keeping the order in which they were first met.
void addL3Once(std::vector<IPCidr>& list, const IPCidr& c) {
  if (std::find(list.begin(), list.end(), c) == list.end()) list.push_back(c);
}

}  // namespace

std::string L3PortGroup::overlay_device() const {
  // With index 3, the single member "eth1" gives "eth1", while no members or two give "hipbr3".
  // The name follows the member list, so tear-down has to see the same list as the set-up to reach
  // the same device.
  return interfaces.size() == 1 ? interfaces.front() : "hipbr" + std::to_string(index);
}

void L3PortGroup::addInterface(const std::string& ifname) {
  qvl::ScopedLock lock(mutex);
  // The size is read after the append, so this is true from the second member on. A refused name
  // leaves spanning tree as it was.
  if (appendInterface(ifname) && interfaces.size() > 1) stp = true;
}

bool L3PortGroup::hasInterface(const std::string& ifname) const {
  if (ifname == tapName) return true;
  // The bridge name counts only while a bridge is in use; with a single member that name belongs
  // to no device of this group.
  if (use_bridge() && ifname == getBridgeInterfaceName()) return true;
  return std::find(interfaces.begin(), interfaces.end(), ifname) != interfaces.end();
}

void L3PortGroup::setSNAT(bool on) {
  qvl::ScopedLock lock(mutex);
  snat = on;
}

// Asked from other threads while the network manager sets the addresses.
InterfaceInfo L3PortGroup::getPrimaryInterface() const {
  qvl::ScopedLock lock(mutex);
  InterfaceInfo info(overlay_device(), overlayMac);
  auto overlay = ipSets.find("overlay");
  if (overlay == ipSets.end()) return info;
  for (const IPCidr& e : overlay->second) {
    if (e.addressFamily() == AF_INET && !info.addr4.isValid()) info.addr4 = e;
    if (e.addressFamily() == AF_INET6 && !info.addr6.isValid()) info.addr6 = e;
  }
  return info;
}

void L3PortGroup::setArpIgnore(const std::string& ifname, int value) {
  // The name goes into the path unchecked here, so it must already have passed the interface name
  // check.
  setSysctl("/proc/sys/net/ipv4/conf/" + ifname + "/arp_ignore", value);
}

void L3PortGroup::inNsConfigure(Netlink& netlink) {
  const std::string o = overlay_device();
  const std::string& t = tapName;
  QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_TRACE, "Begin L3PortGroup::inNsConfigure").add("pgid", id);
  setForwarding(AF_INET, true);
  setForwarding(AF_INET6, true);

  Netlink::LinkInfo overlay;
  // A single member is not looked up here; it must already be in the namespace, and the lookup
  // further down throws if it is not.
  if (use_bridge() && !netlink.getLinkInfo(o, overlay)) {
    QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_INFO, "L3PortGroup::inNsConfigure adding bridge");
    if (!netlink.addBridge(o, stp, false)) throw std::runtime_error("Failed to create bridge " + o);
    if (!netlink.getLinkInfo(o, overlay)) throw std::runtime_error("Interface " + o + " not found");
  }
  // A standby member answers no ARP; a bridge is fenced by ebtables instead.
  setArpIgnore(o, haMode == HA_STANDBY && !use_bridge() ? 8 : 1);

  std::vector<IPCidr> tapAddrs, overlayAddrs;
  for (const auto& [tag, set] : ipSets) {
    // Addresses tagged "_lsi" or "tap" go to the TAP, those of every other tag to the local side.
    // Routes are split differently below: only "overlay" goes to the local side and all other tags
    // go to the TAP.
    std::vector<IPCidr>& list = tag == "_lsi" || tag == "tap" ? tapAddrs : overlayAddrs;
    for (const IPCidr& c : set) addL3Once(list, c);
  }

  effectiveRoutes.clear();
  for (const auto& [tag, set] : routeSets) {
    for (const Route& r : set) {
      Route placed = r;
      placed.setInterface(tag == "overlay" ? o : t, 0);
      if (tag == "overlay") placed.setFlag(Route::NO_EXPAND_SCOPE);
      effectiveRoutes.push_back(placed);
    }
  }
  logRouteList("PG routes before summarization (L3)", effectiveRoutes);
  Route::summarize(effectiveRoutes, {}, true, [] {});
  logRouteList("PG routes after summarization (L3)", effectiveRoutes);

  Netlink::LinkInfo tap;
  // A TAP that does not exist yet is no error: its addresses and routes wait for a later run,
  // while the local side is still set up.
  if (netlink.getLinkInfo(t, tap)) {
    // A teardown or a move between namespaces leaves the TAP down; the
    // daemon brings it up only when it opens it.
    if (!tap.up && !netlink.setLinkUpDown(t, true))
      throw std::runtime_error("Failed to bring interface " + t + " up");
    syncInterfaceIPs(t, tapAddrs, netlink);
    ensureLsiNeighbor(netlink, t, "");
    syncInterfaceRoutes(t, effectiveRoutes, netlink, 0);
  } else {
    QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_DEBUG,
            "L3PortGroup::inNsConfigure tap interface not yet available, skipping")
        .add("ns", nsName)
        .add("tap", t);
  }
  tapMac = tap.mac;

  // For a single member this is the first lookup, and it fills in the MAC and up state used below.
  // For a bridge it refreshes what was read before.
  if (!netlink.getLinkInfo(o, overlay)) throw std::runtime_error("Interface " + o + " not found");
  deduplicateIPs(overlayAddrs);
  syncInterfaceIPs(o, overlayAddrs, netlink);
  configureIPtablesRules(o);

  // Locked devices get permanent entries on the local side, so their addresses are never resolved
  // by ARP. The first mapping for an address wins.
  std::map<IPAddress, MACAddress> neighbors;
  for (const auto& [tag, mappings] : localDeviceFeatures)
    for (const DeviceMappingInfo& m : mappings)
      if (m.mac_lockdown && m.mac.isValid()) neighbors.emplace(m.private_ip.address(), m.mac);
  syncPermanentNeighbors(netlink, o, neighbors);

  if (use_bridge()) {
    const bool attached = attachMembers(netlink, o, "L3PortGroup::inNsConfigure");
    // Taken before the bridge is read again, so the comparison shows whether the new ports changed
    // its MAC.
    const Netlink::LinkInfo old = overlay;
    if (attached) {
      if (!netlink.getLinkInfo(o, overlay)) throw std::runtime_error("Interface " + o + " not found");
      if (overlay.mac != old.mac || getAddressAssignType(o) == 2) {
        QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_TRACE,
                "L3PortGroup::inNsConfigure making the bridge's MAC sticky")
            .add("bridge", o)
            .add("mac", overlay.mac);
        if (!netlink.setLinkMAC(o, overlay.mac))
          throw std::runtime_error("Failed to set MAC address of " + o);
      }
      // A change of the bridge's MAC flushes its permanent neighbour entries.
      syncPermanentNeighbors(netlink, o, neighbors);
    }
    applyRuleFile("ebtables-restore", pgrules::l3Ebtables(ruleContext()),
                  "L3PortGroup::configureBridgeRules failed");
  }
  // The settled MAC of the bridge, or the member's own; getPrimaryInterface hands it out.
  overlayMac = overlay.mac;
  if (!overlay.up && !netlink.setLinkUpDown(o, true))
    throw std::runtime_error("Failed to bring interface " + o + " up");
  // The local side must be up by now, because the kernel refuses routes through an interface that
  // is down.
  syncInterfaceRoutes(o, effectiveRoutes, netlink, 0);
  QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_TRACE, "End L3PortGroup::inNsConfigure").add("pgid", id);
}

void L3PortGroup::inNsTeardown(Netlink& netlink) {
  const std::string o = overlay_device();
  if (!netlink.setLinkUpDown(o, false)) throw std::runtime_error("Failed to bring interface " + o + " down");
  // A single member is a host interface, so it is handed back to the default namespace rather than
  // deleted. Only a bridge made here is deleted, after its members have been detached.
  if (!use_bridge()) {
    if (!netlink.setLinkNS(o, "default"))
      throw std::runtime_error("Failed to move " + o + " to default namespace");
    return;
  }
  detachMembers(netlink);
  if (!netlink.delLink(o)) throw std::runtime_error("Failed to delete interface " + o + " down");
}

void L3PortGroup::configureIPtablesRules(const std::string& overlayDevice) {
  const pgrules::RuleContext c = ruleContext();
  const bool bridged = use_bridge();
  // The IPv4 rules are built from the context the callback is given, which need not be `c`; the
  // IPv6 rules use `c` directly.
  applyFilterRules(
      c,
      [&](const pgrules::RuleContext& rc) {
        return pgrules::l3Iptables(rc, overlayDevice, bridged, AF_INET);
      },
      "L3PortGroup::configureIPtablesRules failed");
  applyRuleFile("ip6tables-restore", pgrules::l3Iptables(c, overlayDevice, bridged, AF_INET6),
                "L3PortGroup::configureIPtablesRules failed");
}

// Leaves the object open for serializeMembers, which has to write the rest.
void L3PortGroup::serializeJson(int ovlId, std::ostream& out) const {
  out << "{\"ovl_id\":" << ovlId << ",\"index\":" << index << ",\"ovl_ns\":";
  JsonUtil::encodeString(nsName, out, true);
  out << ",\"tap_device\":";
  JsonUtil::encodeString(tapName, out, true);
  out << ",\"l3_only\":true";
  serializeMembers(out);
}
