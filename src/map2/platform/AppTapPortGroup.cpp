/*
 * Sets up the TAP device through which the host's own applications reach the overlay. configure()
 * derives the wanted addresses and routes from the group's tagged sets, then brings the device's
 * MAC, link state, addresses, neighbor and routes in line with them, in that order. It is meant to
 * be repeated: without the device it does nothing, and a later run starts again from the untouched
 * sets. teardown() takes routes and addresses off and sets the link down. Both hold the group's
 * mutex throughout.
 */
#include "map2/platform/AppTapPortGroup.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "map2/platform/PortGroupLog.h"
#include "vantor-common/qvl-basic/core/Mutex.h"
#include "vantor-common/qvl-basic/linux/NetlinkLinux.h"
#include "vantor-common/qvl-basic/time/Clock.h"

void AppTapPortGroup::addInterface(const std::string& ifname) {
  QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_ERROR, "AppTapPortGroup::addInterface not supported")
      .add("pgid", id)
      .add("ifname", ifname);
}

void AppTapPortGroup::configure() {
  // Taken before the lock, so the elapsed time at the end includes any wait for the mutex.
  const int64_t start = qvl::currentClock().monotonicTicks();
  QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_TRACE, "Begin AppTapPortGroup::configure").add("pgid", id);
  qvl::ScopedLock lock(mutex);
  Netlink netlink;
  Netlink::LinkInfo link;
  if (!netlink.getLinkInfo(tapName, link)) {
    QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_DEBUG,
            "AppTapPortGroup::inNsConfigure tap interface not yet available, skipping")
        .add("tap", tapName);
    return;
  }

  // The filter holds back the IPv4 LSI only; every other address is the group's own.
  std::vector<IPCidr> addrs;
  for (const auto& [tag, set] : ipSets) {
    for (const IPCidr& c : set) {
      if (tag == "_lsi" && c.addressFamily() == AF_INET && !prefixAllowed(c)) continue;
      // The same address may stand under two tags; only its first occurrence is kept.
      if (std::find(addrs.begin(), addrs.end(), c) == addrs.end()) addrs.push_back(c);
    }
  }

  effectiveRoutes.clear();
  for (const auto& [tag, set] : routeSets) {
    for (const Route& r : set) {
      // Unlike the addresses above, routes of every tag and family have to pass the prefix filter.
      if (!prefixAllowed(r)) continue;
      // A copy is bound to the TAP device, so routeSets stays as it was given and the next run can
      // start from it.
      Route onTap = r;
      onTap.setInterface(tapName, 0);
      effectiveRoutes.push_back(onTap);
    }
  }
  std::vector<Route> hostRoutes;
  // Conflicts with the host's routes are removed before summarizing, so that only the surviving
  // routes are merged.
  collectHostRoutes(netlink, hostRoutes, Route::PROTO_HIP);
  removeConflictingRoutes(hostRoutes, effectiveRoutes);
  logRouteList("Host routes (Agent TAP)", hostRoutes);
  logRouteList("PG routes before summarization (Agent TAP)", effectiveRoutes);
  Route::summarize(effectiveRoutes, hostRoutes, false, [] {});
  logRouteList("PG routes after summarization (Agent TAP)", effectiveRoutes);

  deduplicateIPs(addrs);

  // Without a HIT there is no MAC to give the device yet; ensureLsiNeighbor
  // below ends this run in that case anyway.
  MACAddress current = link.mac;
  if (mac.isValid() && current != mac) {
    QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_NOTICE, "AppTapPortGroup correcting MAC address")
        .add("tap_device", tapName)
        .add("current_mac", current)
        .add("expected_mac", mac);
    // A failure here does not end the run. current then keeps the MAC the device really has, and
    // that is what getPrimaryInterface() reports later.
    if (netlink.setLinkMAC(tapName, mac)) {
      current = mac;
    } else {
      // errno is saved first, since the logging calls could overwrite it.
      const int err = errno;
      QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_ERROR, "AppTapPortGroup failed to set MAC address")
          .add("tap_device", tapName)
          .addInt("errno", err)
          .add("errmsg", std::string(std::strerror(err)));
    }
  }
  // The link has to be up before the routes are synced, because Linux refuses routes on a device
  // that is down. Addresses also go before routes, as a route's preferred source must already be a
  // local address.
  netlink.setLinkUpDown(tapName, true);
  syncInterfaceIPs(tapName, addrs, netlink);
  ensureLsiNeighbor(netlink, tapName, "");
  // Protocol 0: every other route on the TAP device is stale, whoever made it.
  syncInterfaceRoutes(tapName, effectiveRoutes, netlink, 0);
  // Stored last, so a run that ends early leaves the previous value in place.
  tapMac = current;

  const int64_t elapsed = qvl::currentClock().monotonicTicks() - start;
  // The limit is half a second in microseconds: 700,000 is logged as a notice with 0.7, 200,000
  // only as a trace.
  QVL_LOG(portgroup_detail::logsrc(), elapsed > 500000 ? QVL_LOGLEVEL_NOTICE : QVL_LOGLEVEL_TRACE,
          "End AppTapPortGroup::configure")
      .add("pgid", id)
      .add("elapsed_time", static_cast<double>(elapsed) / 1e6);
}

void AppTapPortGroup::teardown() {
  qvl::ScopedLock lock(mutex);
  Netlink netlink;
  Netlink::LinkInfo link;
  if (!netlink.getLinkInfo(tapName, link)) return;
  clearInterfaceRoutes(tapName, netlink, Route::PROTO_HIP);
  // An empty wanted list makes the sync remove the addresses that configure() put on the device.
  syncInterfaceIPs(tapName, {}, netlink);
  netlink.setLinkUpDown(tapName, false);
}

void AppTapPortGroup::serializeJson(int ovlId, std::ostream& out) const {
  // The TAP name is "hip" and digits: nothing in it needs escaping.
  out << "{\"ovl_id\":" << ovlId << ",\"index\":" << index << ",\"ovl_ns\":\"default\",\"tap_device\":\""
      << tapName << "\",\"device_ifs\":[]}";
}
