/*
 * Turns each change to routes, addresses, links and neighbours into one netlink request, or two
 * for a neighbour behind a bridge. The methods share one path: take the object's mutex, build the
 * request, resolve interface names to indexes through the cache, and let run send it and wait for
 * the acknowledgement. The mutex covers both the lookup and the exchange, since cache and socket
 * are shared by all calls on the object. The flag sets below decide whether a request may create,
 * overwrite or only alter an object.
 */
#include <linux/if_link.h>
#include <sys/socket.h>

#include <cstdio>

#include "vantor-common/qvl-basic/linux/LinuxLog.h"
#include "vantor-common/qvl-basic/linux/NetlinkImpl.h"

namespace {

// For objects that must already exist: without NLM_F_CREATE the kernel makes nothing new.
constexpr uint16_t kChange = NLM_F_REQUEST | NLM_F_ACK;
constexpr uint16_t kCreate = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE;
// Overwrites a matching object, or creates it if there is none.
constexpr uint16_t kReplace = NLM_F_REQUEST | NLM_F_ACK | NLM_F_REPLACE | NLM_F_CREATE;
// NLM_F_EXCL makes the request fail with EEXIST when the name is taken, instead of altering the
// link that has it.
constexpr uint16_t kNewLink = NLM_F_REQUEST | NLM_F_ACK | NLM_F_EXCL | NLM_F_CREATE;

// Handler for requests whose only answer is an acknowledgement. It is built on first use and
// shared, so the returned reference stays valid.
const nl_handler& ackOnly() {
  static const nl_handler h = cb_ok;
  return h;
}

// Passing the size of Hdr lets libmnl skip the family header and decode the attributes behind it.
template <class Hdr>
void dumpRequest(const nl_req<Hdr>& req) {
  mnl_nlmsg_fprintf(stderr, req.nlh(), req.nlh()->nlmsg_len, sizeof(Hdr));
}

}  // namespace

// A non-empty ifname overrides the interface named in the route. Table names are resolved through
// the process-wide rtcache, interface names through this object's own cache.
bool Netlink::addRoute(const Route& route, const std::string& ifname, bool replace) {
  qvl::ScopedLock lock(impl->mutex);
  rtm_req req(RTM_NEWROUTE, replace ? kReplace : kCreate);
  req.route(route);
  req.table(Implementation::rtcache.getTableId(route.getTable(), "addRoute"));
  req.interface(impl->cache.getIfindex(ifname.empty() ? route.getInterface() : ifname, "addRoute"));
  return impl->run(req, ackOnly());
}

bool Netlink::delRoute(const Route& route, const std::string& ifname) {
  qvl::ScopedLock lock(impl->mutex);
  rtm_req req(RTM_DELROUTE, kChange);
  req.route(route);
  req.table(Implementation::rtcache.getTableId(route.getTable(), "delRoute"));
  req.interface(impl->cache.getIfindex(ifname.empty() ? route.getInterface() : ifname, "delRoute"));
  if (impl->run(req, ackOnly())) return true;
  // Logging and dumping may overwrite errno, so the kernel's answer is saved here and put back for
  // the caller.
  int err = errno;
  QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_ERROR, "Neighbor::delRoute failed")
      .add("route", route)
      .add("iface", ifname)
      .addErrno();
  dumpRequest(req);
  errno = err;
  return false;
}

namespace {

// Common body of addAddr and delAddr, which differ only in message type and log texts.
bool changeAddr(Netlink::Implementation& impl, uint16_t type, const std::string& ifname, const IPCidr& addr,
                const char* whence, const char* unknown) {
  qvl::ScopedLock lock(impl.mutex);
  uint32_t ifindex = impl.cache.getIfindex(ifname, whence);
  // Index 0 means the name is unknown. The call ends here with ENODEV, without asking the kernel.
  if (ifindex == 0) {
    QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_ERROR, unknown).add("iface", ifname);
    errno = ENODEV;
    return false;
  }
  ifa_req req(type, kCreate);
  req.interface(ifindex).address(addr);
  return impl.run(req, ackOnly());
}

}  // namespace

bool Netlink::addAddr(const std::string& ifname, const IPCidr& addr) {
  return changeAddr(*impl, RTM_NEWADDR, ifname, addr, "addAddr", "Netlink::addAddr unknown interface");
}

bool Netlink::delAddr(const std::string& ifname, const IPCidr& addr) {
  return changeAddr(*impl, RTM_DELADDR, ifname, addr, "delAddr", "Netlink::delAddr unknown interface");
}

bool Netlink::addBridge(const std::string& name, bool stp, bool nf) {
  if (name.empty()) return false;
  qvl::ScopedLock lock(impl->mutex);
  ifi_req req(RTM_NEWLINK, kNewLink);
  buildBridge(req, name, stp, nf);
  return impl->run(req, ackOnly());
}

bool Netlink::addVlan(const std::string& name, const std::string& parent, uint16_t vlanId) {
  if (name.empty() || parent.empty()) return false;
  qvl::ScopedLock lock(impl->mutex);
  ifi_req req(RTM_NEWLINK, kNewLink);
  // The kernel knows the parent by index, so the name is resolved under the same lock that covers
  // the request.
  buildVlan(req, impl->cache.getIfindex(parent, "addVlan"), name, vlanId);
  return impl->run(req, ackOnly());
}

bool Netlink::addDummy(const std::string& name) {
  if (name.empty()) return false;
  qvl::ScopedLock lock(impl->mutex);
  ifi_req req(RTM_NEWLINK, kNewLink);
  buildDummy(req, name);
  return impl->run(req, ackOnly());
}

// Alters the up state of a link and leaves its other flags alone.
bool Netlink::setLinkUpDown(const std::string& name, bool up) {
  if (name.empty()) return false;
  qvl::ScopedLock lock(impl->mutex);
  ifi_req req(RTM_SETLINK, kChange);
  req.interface(impl->cache.getIfindex(name, "setLinkUpDown"));
  // ifi_change is the mask of flags to alter. With up false the mask is IFF_UP and the value 0, so
  // the kernel clears that one bit and keeps the rest, such as IFF_PROMISC.
  req.hdr()->ifi_change = IFF_UP;
  req.hdr()->ifi_flags = up ? IFF_UP : 0;
  return impl->run(req, ackOnly());
}

bool Netlink::setLinkNS(const std::string& name, const std::string& ns) {
  if (name.empty() || ns.empty()) return false;
  qvl::ScopedLock lock(impl->mutex);
  // RTM_NEWLINK without NLM_F_CREATE changes an existing link, here its namespace.
  ifi_req req(RTM_NEWLINK, kChange);
  req.interface(impl->cache.getIfindex(name, "setLinkNS"));
  req.netns(ns);
  return impl->run(req, ackOnly());
}

bool Netlink::setLinkMAC(const std::string& name, const MACAddress& mac) {
  if (name.empty()) return false;
  qvl::ScopedLock lock(impl->mutex);
  ifi_req req(RTM_SETLINK, kChange);
  req.interface(impl->cache.getIfindex(name, "setLinkMAC")).address(mac);
  return impl->run(req, ackOnly());
}

bool Netlink::setLinkMaster(const std::string& name, const std::string& master) {
  if (name.empty()) return false;
  qvl::ScopedLock lock(impl->mutex);
  ifi_req req(RTM_SETLINK, kChange);
  req.interface(impl->cache.getIfindex(name, "setLinkMaster"));
  // Unlike name, master may be empty: index 0 in the request is what makes the kernel release the
  // link.
  req.master(impl->cache.getIfindex(master, "setLinkMaster"));
  return impl->run(req, ackOnly());
}

bool Netlink::setLinkMTU(const std::string& name, uint32_t mtu) {
  // An MTU of 0 is turned down here and never reaches the kernel.
  if (name.empty() || mtu == 0) return false;
  qvl::ScopedLock lock(impl->mutex);
  ifi_req req(RTM_SETLINK, kChange);
  req.interface(impl->cache.getIfindex(name, "setLinkMTU")).mtu(mtu);
  return impl->run(req, ackOnly());
}

bool Netlink::delLink(const std::string& name) {
  if (name.empty()) return false;
  qvl::ScopedLock lock(impl->mutex);
  uint32_t ifindex = impl->cache.getIfindex(name, "delLink");
  ifi_req req(RTM_DELLINK, kChange);
  req.interface(ifindex);
  if (!impl->run(req, ackOnly())) return false;
  // Forgotten only after the kernel has confirmed the deletion. A failed deletion keeps the entry,
  // and a later link of the same name does not inherit the dead index.
  impl->cache.delIfindex(ifindex);
  return true;
}

// Writes up to two entries: if the neighbour names a bridge port, first the port's forwarding
// entry for the MAC address, then the address entry on ifname. If the first is refused, the second
// is not attempted.
bool Netlink::addNeighbor(const Neighbor& neighbor, const std::string& ifname, bool replace) {
  if (ifname.empty()) return false;
  qvl::ScopedLock lock(impl->mutex);
  const std::string& bridgePort = neighbor.getBridgeIfname();
  if (!bridgePort.empty()) {
    uint32_t port = impl->cache.getIfindex(bridgePort, "addNeighbor");
    // An unknown port skips only the forwarding entry; the address entry is still added.
    if (port == 0) {
      QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_INFO, "Neighbor::addNeighbor skipping adding L2 neighbor")
          .add("lladdr", neighbor.getLLaddr())
          .add("iface", bridgePort);
    } else {
      // Replaces an existing forwarding entry whatever the caller's replace says; that flag
      // governs only the second request.
      ndm_req l2(RTM_NEWNEIGH, kReplace);
      l2.lladdr(neighbor.getLLaddrMAC()).interface(port);
      // AF_BRIDGE directs the request to the bridge's forwarding database instead of the ARP or
      // NDP table.
      l2.hdr()->ndm_family = AF_BRIDGE;
      // In a forwarding database a permanent entry marks an address of the bridge itself, while
      // NOARP marks a static one, so STATE_PERMANENT is translated.
      l2.hdr()->ndm_state = neighbor.getState() == Neighbor::STATE_PERMANENT ? Neighbor::STATE_NOARP : 0;
      if (!impl->run(l2, ackOnly())) {
        int err = errno;
        QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_ERROR, "Neighbor::addNeighbor L2 neigh failed")
            .addErrno();
        dumpRequest(l2);
        errno = err;
        return false;
      }
    }
  }
  ndm_req l3(RTM_NEWNEIGH, replace ? kReplace : kCreate);
  l3.neighbor(neighbor).interface(impl->cache.getIfindex(ifname, "addNeighbor"));
  if (impl->run(l3, ackOnly())) return true;
  int err = errno;
  QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_ERROR, "Neighbor::addNeighbor L3 neigh failed").addErrno();
  dumpRequest(l3);
  errno = err;
  return false;
}

bool Netlink::delNeighbor(const Neighbor& neighbor, const std::string& ifname) {
  if (ifname.empty()) return false;
  qvl::ScopedLock lock(impl->mutex);
  ndm_req req(RTM_DELNEIGH, kChange);
  req.neighbor(neighbor).interface(impl->cache.getIfindex(ifname, "delNeighbor"));
  return impl->run(req, ackOnly());
}

// Uses a Netlink object of its own, so it works on the namespace the calling thread is in.
void Netlink::destroy() {
  Netlink nl;
  std::vector<Route> own;
  // Routes are collected first and deleted once the dump has ended, because delRoute needs the
  // same object's lock and socket.
  nl.readRoutes([&](const Route& r) { own.push_back(r); }, 0, std::string(), std::string(),
                kVelomarRouteProto);
  // Results are not checked, so one refused deletion does not stop the rest; delRoute logs it.
  for (const auto& r : own) nl.delRoute(r, r.getInterface());
}

extern "C" void rtnl_routes_finalize() {
  Netlink::destroy();
}
