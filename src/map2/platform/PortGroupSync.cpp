// Bringing one interface's addresses, routes and permanent neighbour entries
// into line with what a port group wants: read what the kernel has, change
// only the difference, log every change and every failure, never stop.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <sstream>

#include "map2/feature/interfaces/ProvisioningFeature.h"
#include "map2/platform/PortGroup.h"
#include "map2/platform/PortGroupLog.h"
#include "vantor-common/qvl-basic/linux/NetlinkLinux.h"

namespace {

// Errno of the failed request, read before anything else can change it.
struct Failure {
  // The initializer runs when the object is made, so a Failure has to be declared right after the
  // failed call, before logging or anything else that may set errno.
  int err = errno;
};

bool sameAddressDifferentLength(const IPCidr& a, const IPCidr& b) {
  return a.address() == b.address() && a.prefix_length() != b.prefix_length();
}

// The wanted neighbours as a short text: at most five pairs.
std::string summarizeNeighbors(const std::map<IPAddress, MACAddress>& wanted) {
  std::ostringstream out;
  out << "neighbors[" << wanted.size() << "]={";
  size_t shown = 0;
  for (const auto& [ip, mac] : wanted) {
    // Tested before printing, so exactly five pairs fit without dots. With seven entries the text
    // starts with "neighbors[7]=", lists five and ends in ", ...}".
    if (shown == 5) {
      out << ", ...";
      break;
    }
    out << (shown ? ", " : "") << ip << ' ' << mac;
    ++shown;
  }
  out << '}';
  return out.str();
}

bool onboarded() {
  return PluggableFeature<ProvisioningFeatureInterface>::getWrapper(
      &ProvisioningFeatureInterface::isOnboarded)();
}

// Where a log statement stands. A source's rate limit counts per file and
// line, and the record names the function: a helper that logs for several
// statements takes each one's own, so each keeps its own limit.
struct LogSite {
  const char* file;
  int line;
  const char* function;
};

// A route of `iface` left out or refused: the group, the route, the route in
// its way when there is one, and the errno of a refused request.
void logRouteFailure(const LogSite& site, qvl_loglevel level, const char* text, const PortGroupImpl& group,
                     const std::string& iface, const Route& route, const Route* existing,
                     const Failure* failure) {
  BasicLog::Source* src = portgroup_detail::logsrc();
  // Asked first, so that a record held back by its level or rate limit costs no formatting.
  if (!src->would_send(level, site.file, site.line)) return;
  BasicLog::LogMessageBuilder record(src, level, text, site.file, site.function);
  record.add("pgid", group.getPortGroupID())
      .add("namespace", group.getNamespace())
      .add("iface", iface)
      .add("route", route);
  if (existing != nullptr) record.add("existing_route", *existing);
  if (failure != nullptr)
    record.addInt("errno", failure->err).add("errmsg", std::string(std::strerror(failure->err)));
}

}  // namespace

// Works on a copy of the kernel's list: each wanted address takes its match out of `current`, so
// what is left after the loop is unwanted and gets removed. A refused change is logged and the
// rest goes on.
void PortGroupImpl::syncInterfaceIPs(const std::string& iface, const std::vector<IPCidr>& wanted,
                                     Netlink& netlink) const {
  // An unknown name would read every interface's addresses.
  Netlink::LinkInfo link;
  if (!netlink.getLinkInfo(iface, link)) {
    QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_WARN,
            "PortGroupImpl::syncInterfaceIPs unknown interface")
        .add("pgid", id)
        .add("namespace", getNamespace())
        .add("iface", iface);
    return;
  }
  std::vector<IPCidr> current;
  netlink.readAddrs(iface, current, 0);
  // A refused change is logged with the errno it was refused with, each
  // kind under its own statement's rate limit, named for this function
  // rather than the lambda.
  const char* const function = __func__;
  auto refused = [&](const LogSite& site, const char* text, const IPCidr& addr) {
    // Must stay the first statement, because the logging calls below could overwrite the errno of
    // the refused change.
    Failure f;
    BasicLog::Source* src = portgroup_detail::logsrc();
    if (!src->would_send(QVL_LOGLEVEL_WARN, site.file, site.line)) return;
    BasicLog::LogMessageBuilder(src, QVL_LOGLEVEL_WARN, text, site.file, site.function)
        .add("pgid", id)
        .add("namespace", getNamespace())
        .add("iface", iface)
        .add("address", addr)
        .addInt("errno", f.err)
        .add("errmsg", std::string(std::strerror(f.err)));
  };
  auto remove = [&](const IPCidr& addr) {
    if (!netlink.delAddr(iface, addr))
      refused({__FILE__, __LINE__, function}, "PortGroupImpl::syncInterfaceIPs unable to remove IP addresses",
              addr);
  };
  auto add = [&](const IPCidr& addr) {
    if (!netlink.addAddr(iface, addr))
      refused({__FILE__, __LINE__, function}, "PortGroupImpl::syncInterfaceIPs unable to add IP addresses",
              addr);
  };
  for (const IPCidr& want : wanted) {
    // std::remove only moves the entries to keep to the front; the erase below cuts off the rest.
    // An address already present needs no change and is not touched.
    auto equal = std::remove(current.begin(), current.end(), want);
    if (equal != current.end()) {
      current.erase(equal, current.end());
      continue;
    }
    QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_TRACE,
            "PortGroupImpl::syncInterfaceIPs adding IP address")
        .add("ip", want)
        .add("iface", iface);
    for (auto it = current.begin(); it != current.end();) {
      if (!sameAddressDifferentLength(*it, want)) {
        ++it;
        continue;
      }
      QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_TRACE,
              "PortGroupImpl::syncInterfaceIPs removing IP address different netmask")
          .add("ip", want)
          .add("iface", iface);
      remove(*it);
      it = current.erase(it);
    }
    add(want);
  }
  bool removedIPv4 = false;
  for (const IPCidr& left : current) {
    // IPv6 link-local addresses stay even when not wanted, as the kernel assigns them to an
    // interface by itself.
    if (left.address().isLinkLocal6()) continue;
    QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_TRACE,
            "PortGroupImpl::syncInterfaceIPs removing IP address")
        .add("ip", left)
        .add("iface", iface);
    remove(left);
    // Set even when the removal was refused; that costs only one more read, since the list read
    // below decides what is missing.
    removedIPv4 |= left.addressFamily() == AF_INET;
  }
  if (!removedIPv4) return;
  // The kernel takes an IPv4 primary address's secondaries with it (unless
  // promote_secondaries is set): a wanted address added beside an unwanted
  // one of the same subnet is gone now and is added again.
  std::vector<IPCidr> after;
  netlink.readAddrs(iface, after, AF_INET);
  for (const IPCidr& want : wanted) {
    if (want.addressFamily() != AF_INET || std::find(after.begin(), after.end(), want) != after.end())
      continue;
    QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_TRACE,
            "PortGroupImpl::syncInterfaceIPs adding IP address")
        .add("ip", want)
        .add("iface", iface);
    add(want);
  }
}

// Splits the routes of the group's table into `own`, which may be changed, and `others`, which may
// not. Wanted routes are matched against both by exact target, and what is left in `own` at the
// end is deleted unless it is connected or link-local. A refused request is logged and does not
// stop the rest.
void PortGroupImpl::syncInterfaceRoutes(const std::string& iface, const std::vector<Route>& wanted,
                                        Netlink& netlink, int proto) const {
  IPTrie<Route> others;
  netlink.readRoutes(others, 0, "", routeTable, 0);
  IPTrie<Route> own;
  for (auto it = others.begin(); it != others.end();) {
    const Route& r = it->second;
    // proto 0 takes in routes of any protocol. Otherwise a route of this interface with another
    // protocol stays in `others`, is not changed, and blocks a wanted route to the same target.
    if (r.getInterface() == iface && (proto == 0 || r.getProto() == proto)) {
      own.insert(r.getTarget(), r);
      it = others.erase(it);
    } else {
      ++it;
    }
  }
  for (const Route& want : wanted) {
    // Routes of other interfaces are passed over, so a caller may hand in a mixed list.
    if (want.getInterface() != iface) continue;
    auto other = others.find_exact(want.getTarget());
    if (other != others.end()) {
      logRouteFailure({__FILE__, __LINE__, __func__}, QVL_LOGLEVEL_INFO,
                      "Route conflicts with existing route on another interface, skipping", *this, iface,
                      want, &other->second, nullptr);
      continue;
    }
    auto mine = own.find_exact(want.getTarget());
    if (mine != own.end()) {
      // Copied because the erase invalidates `mine`, while the comparison and the log still need
      // the route. It is erased even when it differs: it will be replaced, and must not be deleted
      // as a leftover further down.
      const Route existing = mine->second;
      own.erase(mine);
      // Table names differ between what the kernel reports and what is
      // wanted; only target, next hop and source decide.
      bool same = existing.getTarget() == want.getTarget() && existing.getNextHop() == want.getNextHop() &&
                  existing.getSrcIP() == want.getSrcIP();
      if (same) continue;
      // The last argument asks for a replacement, so the old route need not be deleted first; the
      // add for a new target further down passes false.
      if (netlink.addRoute(want, iface, true)) {
        QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_TRACE,
                "PortGroupImpl::syncInterfaceRoutes replacing route")
            .add("iface", iface)
            .add("route", want)
            .add("existing_route", existing);
      } else {
        Failure f;
        logRouteFailure({__FILE__, __LINE__, __func__}, QVL_LOGLEVEL_WARN,
                        "PortGroupImpl::syncInterfaceRoutes unable to replace route", *this, iface, want,
                        &existing, &f);
      }
      continue;
    }
    if (netlink.addRoute(want, iface, false)) {
      QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_TRACE,
              "PortGroupImpl::syncInterfaceRoutes adding route")
          .add("iface", iface)
          .add("route", want);
    } else {
      Failure f;
      logRouteFailure({__FILE__, __LINE__, __func__}, QVL_LOGLEVEL_WARN,
                      "PortGroupImpl::syncInterfaceRoutes unable to add route", *this, iface, want, nullptr,
                      &f);
    }
  }
  if (own.empty()) return;
  std::vector<IPCidr> addrs;
  // Read only when routes are left over, to recognize those that belong to an address. The
  // addresses are the ones present now, so syncing them before the routes keeps a removed address
  // from protecting its old route.
  netlink.readAddrs(iface, addrs, 0);
  for (auto it = own.begin(); it != own.end(); ++it) {
    const Route& r = it->second;
    if (!r.getNextHop().isValid()) {
      bool connected = std::any_of(addrs.begin(), addrs.end(),
                                   [&](const IPCidr& a) { return a.normalized() == r.getTarget(); });
      if (connected) {
        QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_TRACE,
                "PortGroupImpl::syncInterfaceRoutes leaving connected route")
            .add("route", r);
        continue;
      }
    }
    // Link-local routes stay for the same reason as link-local addresses in syncInterfaceIPs.
    if (r.isLinkLocal6()) continue;
    if (netlink.delRoute(r, iface)) {
      QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_TRACE,
              "PortGroupImpl::syncInterfaceRoutes deleting route")
          .add("route", r)
          .add("iface", iface);
    } else {
      Failure f;
      logRouteFailure({__FILE__, __LINE__, __func__}, QVL_LOGLEVEL_WARN,
                      "PortGroupImpl::syncInterfaceRoutes unable to delete route", *this, iface, r, nullptr,
                      &f);
    }
  }
}

// With nothing wanted, the interface's routes of this protocol all count as leftovers, but
// connected and link-local ones still stay.
void PortGroupImpl::clearInterfaceRoutes(const std::string& iface, Netlink& netlink, int proto) const {
  syncInterfaceRoutes(iface, {}, netlink, proto);
}

void PortGroupImpl::collectHostRoutes(Netlink& netlink, std::vector<Route>& out, int proto) {
  netlink.readRoutes(
      [&](const Route& r) {
        // The protocol works the other way round than in syncInterfaceRoutes: routes with `proto`
        // are left out and all others are taken, while 0 takes everything. The routes are
        // appended; `out` is not cleared.
        if (proto == 0 || r.getProto() != proto) out.push_back(r);
      },
      0, "", routeTable, 0);
}

void PortGroupImpl::removeConflictingRoutes(std::vector<Route>& context, std::vector<Route>& routes) {
  // Route order is by target only, so each set holds one route per target.
  const std::set<Route> held(context.begin(), context.end());
  const std::set<Route> candidates(routes.begin(), routes.end());
  routes.clear();
  auto pos = held.begin();
  for (const Route& r : candidates) {
    // Both sets have the same order, so the position only moves forward. Once it reaches the end,
    // no later candidate can conflict and the lookup is skipped.
    if (pos != held.end()) pos = held.lower_bound(r);
    if (pos != held.end() && pos->getTarget() == r.getTarget()) {
      QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "Eliminating conflicting route")
          .add("route", r)
          .add("context_route", *pos);
      continue;
    }
    routes.push_back(r);
  }
}

// Returns the address getLsi points to, not a copy. Without one it throws: unprovisioned_exception
// with no log line while the system is not onboarded, otherwise an error record and a
// runtime_error, both with `whence` as their text.
const IPAddress& PortGroupImpl::requireHit(const char* whence) const {
  const IPAddress* hit = getLsi(AF_INET6);
  if (hit != nullptr) return *hit;
  if (!onboarded()) throw unprovisioned_exception();
  QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_ERROR, whence).add("pgid", id);
  throw std::runtime_error(whence);
}

void PortGroupImpl::ensureLsiNeighbor(Netlink& netlink, const std::string& iface,
                                      const std::string& physdev) const {
  const char* missing = "PortGroupImpl::ensureLsiNeighbor missing HIT";
  // Comes before any request to the kernel, so when requireHit throws no entry has been changed.
  const MACAddress lsiMac = IPUtils::QVLMAC(requireHit(missing));
  // One entry per family, each handled on its own: a refused IPv4 entry is logged and the IPv6 one
  // is still tried.
  for (const IPAddress& dst : {LSI_NEIGHBOR4, LSI_NEIGHBOR6}) {
    std::vector<Neighbor> current;
    auto family = dst.addressFamily() == AF_INET ? Neighbor::FAMILY_IPV4 : Neighbor::FAMILY_IPV6;
    netlink.readNeighbors(current, family, Neighbor::STATE_PERMANENT, iface, false);
    // An unknown name reads every interface's entries: only iface's count.
    bool present = std::any_of(current.begin(), current.end(), [&](const Neighbor& n) {
      return n.getIfname() == iface && n.getLLaddrMAC() == lsiMac && n.getDestinationIP() == dst &&
             n.getState() == Neighbor::STATE_PERMANENT;
    });
    if (present) continue;
    // The entry carries no interface name of its own; `iface` goes to addNeighbor, and `physdev`
    // is set as the bridge interface. Passing true lets it replace an entry that has a different
    // MAC.
    Neighbor entry(lsiMac, dst, Neighbor::STATE_PERMANENT, "");
    entry.setBridgeIfname(physdev);
    if (netlink.addNeighbor(entry, iface, true)) continue;
    Failure f;
    QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_WARN,
            "PortGroupImpl::ensureLsiNeighbor unable to add neighbor cache entry")
        .add("pgid", id)
        .add("namespace", getNamespace())
        .add("iface", iface)
        .add("physdev", physdev)
        .add("neigh", entry.toJson())
        .addInt("errno", f.err)
        .add("errmsg", std::string(std::strerror(f.err)));
  }
}

// The same two pairs that ensureLsiNeighbor installs. The map given to syncPermanentNeighbors for
// that interface has to include them, or they are deleted there as unwanted.
std::map<IPAddress, MACAddress> PortGroupImpl::getLsiNeighbors() const {
  const MACAddress lsiMac = IPUtils::QVLMAC(requireHit("PortGroupImpl::ensureLsiNeighbor missing HIT"));
  return {{LSI_NEIGHBOR4, lsiMac}, {LSI_NEIGHBOR6, lsiMac}};
}

// Same scheme as for the addresses: each wanted pair takes its entry out of `current`, and the
// entries left over are deleted.
void PortGroupImpl::syncPermanentNeighbors(Netlink& netlink, const std::string& iface,
                                           std::map<IPAddress, MACAddress> wanted) const {
  QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_TRACE, "PortGroupImpl::syncPermanentNeighbors")
      .add("iface", iface)
      .add("dsts", summarizeNeighbors(wanted));
  std::vector<Neighbor> current;
  netlink.readNeighbors(current, Neighbor::FAMILY_ALL, Neighbor::STATE_PERMANENT, iface, false);
  // Bridge forwarding entries have no IP destination and are not ours to
  // remove; an unknown name reads every interface's entries.
  current.erase(std::remove_if(current.begin(), current.end(),
                               [&](const Neighbor& n) {
                                 return n.getState() != Neighbor::STATE_PERMANENT ||
                                        !n.getDestinationIP().isValid() || n.getIfname() != iface;
                               }),
                current.end());
  for (const auto& entry : wanted) {
    const IPAddress& ip = entry.first;
    const MACAddress& wantMac = entry.second;
    auto found = std::find_if(current.begin(), current.end(),
                              [&](const Neighbor& n) { return n.getDestinationIP() == ip; });
    // An entry with the right MAC needs no request. A missing one and one with another MAC take
    // the same path, as the request below adds or replaces.
    if (found == current.end() || found->getLLaddrMAC() != wantMac) {
      QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_TRACE,
              "PortGroupImpl::syncPermanentNeighbors adding/replacing neighbor")
          .add("iface", iface)
          .add("ip", ip)
          .add("old_mac", found == current.end() ? std::string("none") : found->getLLaddr())
          .add("mac", wantMac);
      // This `entry` hides the loop variable; `ip` and `wantMac` were bound to the pair before and
      // stay valid.
      Neighbor entry(wantMac, ip, Neighbor::STATE_PERMANENT, "");
      if (!netlink.addNeighbor(entry, iface, true)) {
        Failure f;
        QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_WARN,
                "PortGroupImpl::syncPermanentNeighbors unable to add neighbor cache entry")
            .add("pgid", id)
            .add("namespace", getNamespace())
            .add("iface", iface)
            .add("neigh", entry.toJson())
            .addInt("errno", f.err)
            .add("errmsg", std::string(std::strerror(f.err)));
      }
    }
    // Done even when the replacement was refused, so the old entry stays in the kernel instead of
    // being deleted below.
    if (found != current.end()) current.erase(found);
  }
  // Only permanent entries of this interface with an IP destination are left here, each for an
  // address that is not served by a wanted pair.
  for (const Neighbor& n : current) {
    QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_TRACE,
            "PortGroupImpl::syncPermanentNeighbors deleting neighbor")
        .add("iface", iface)
        .add("neigh", n.toJson());
    if (netlink.delNeighbor(n, iface)) continue;
    // Taken before n.toJson() and the log calls, which could change errno.
    Failure f;
    QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_WARN,
            "PortGroupImpl::syncPermanastNeighbors unable to remove neighbor cache entry")
        .add("pgid", id)
        .add("namespace", getNamespace())
        .add("iface", iface)
        .add("neigh", n.toJson())
        .addInt("errno", f.err)
        .add("errmsg", std::string(std::strerror(f.err)));
  }
}
