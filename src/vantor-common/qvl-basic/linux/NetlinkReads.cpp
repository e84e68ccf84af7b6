/*
 * Reads routes, addresses, links and neighbours from the kernel by rtnetlink requests. A read
 * takes the object's mutex, builds a request, sets filters and a handler on a parser from
 * impl->parser(), and lets impl->run exchange the messages and supply the result. Handlers
 * therefore run while the mutex is held. The overloads that fill a container only wrap the handler
 * overloads and leave the locking to them. Interface names are cached per object, whereas the
 * routing-table names are shared by all objects and have a lock of their own.
 */
#include <linux/if_link.h>
#include <sys/socket.h>

#include "vantor-common/qvl-basic/linux/NetlinkImpl.h"

// The object is never deleted, so it remains usable while other static objects are being destroyed
// at exit.
RTCache& Netlink::Implementation::rtcache = *new RTCache;

Netlink::Implementation::Implementation() : nl(open_rtnl_socket(), mnl_socket_close) {}

Netlink::Netlink() : impl(std::make_unique<Implementation>()) {}

// Defined here, where Implementation is a complete type, as the unique_ptr needs for deleting it.
Netlink::~Netlink() = default;

bool Netlink::readRoutes(const std::function<void(const Route&)>& handler, int family,
                         const std::string& ifname, const std::string& table, uint16_t proto) {
  qvl::ScopedLock lock(impl->mutex);
  uint32_t ifindex = impl->cache.getIfindex(ifname, "readRoutes");
  // An empty table name becomes main, so only that table is read; the text "0" gives 0, which
  // turns the table filter off.
  uint32_t tableId = Implementation::rtcache.getTableId(table, "readRoutes");
  rtm_req req(RTM_GETROUTE, NLM_F_REQUEST | NLM_F_ACK | NLM_F_DUMP);
  req.hdr()->rtm_family = static_cast<uint8_t>(family);
  // The header field has eight bits: table 1000 would be cut to 232. Such a table is requested as
  // unspecified and picked out by filterRTTable from the RTA_TABLE attribute.
  req.hdr()->rtm_table =
      tableId < 256 ? static_cast<uint8_t>(tableId) : static_cast<uint8_t>(RT_TABLE_UNSPEC);
  req.hdr()->rtm_protocol = static_cast<uint8_t>(proto);
  req.hdr()->rtm_type = RTN_UNICAST;
  RTParse parse = impl->parser();
  // The filters repeat what the request says because a kernel may ignore those header fields in a
  // dump.
  parse.filterIfindex(ifindex).filterRTTable(tableId).filterRTProto(proto).routeHandler(handler);
  return impl->run(req, parse);
}

bool Netlink::readRoutes(std::map<std::string, Route>& routes, int family, const std::string& ifname,
                         const std::string& table, uint16_t proto) {
  // emplace keeps the first route for a target, so later ones that differ only in metric, say, are
  // dropped. The map is not cleared, so entries already in it win too.
  return readRoutes([&](const Route& r) { routes.emplace(r.getTargetStr(), r); }, family, ifname, table,
                    proto);
}

bool Netlink::readRoutes(IPTrie<Route>& routes, int family, const std::string& ifname,
                         const std::string& table, uint16_t proto) {
  return readRoutes(
      [&](const Route& r) {
        if (r.getTarget().isValid()) routes.insert(r.getTarget(), r);
      },
      family, ifname, table, proto);
}

namespace {

// Records the routes of a look-up as texts; the last one wins.
struct LookupTexts {
  // Being references, these still reach the caller's strings after the struct has been copied into
  // a std::function, and a const call operator may assign through them.
  std::string& ifname;
  std::string& target;
  std::string& gateway;
  void operator()(const Netlink::Route& r) const {
    target = r.getTargetStr();
    gateway = r.getNextHop().toString();
    ifname = r.getInterface();
  }
};

}  // namespace

// The kernel answers a look-up of the unspecified address with the loopback
// device, so the default route is read from the main table instead: the
// first /0 route of the dump is the one the kernel uses.
bool Netlink::readDefaultRoutes(std::string& ifname, std::string& target, std::string& gateway, int family) {
  qvl::ScopedLock lock(impl->mutex);
  rtm_req req(RTM_GETROUTE, NLM_F_REQUEST | NLM_F_ACK | NLM_F_DUMP);
  req.hdr()->rtm_family = static_cast<uint8_t>(family);
  req.hdr()->rtm_table = RT_TABLE_MAIN;
  bool found = false;
  LookupTexts texts{ifname, target, gateway};
  RTParse parse = impl->parser();
  parse.filterRTTable(RT_TABLE_MAIN).routeHandler(std::function<void(const Route&)>([&](const Route& r) {
    // Later /0 routes, for instance those with a higher metric, must not overwrite the first.
    if (found || r.getTarget().prefix_length() != 0) return;
    found = true;
    texts(r);
  }));
  if (!impl->run(req, parse)) return false;
  // The dump itself succeeded here, so errno is set to tell a missing default route from a failed
  // read. The three output strings are left untouched.
  if (!found) errno = ENETUNREACH;
  return found;
}

bool Netlink::getRoute(int, const std::string& dest, std::string& ifname, std::string& target,
                       std::string& gateway, const std::string& table) {
  if (dest.empty()) return false;
  IPCidr cidr;
  try {
    cidr = IPCidr(dest);
  } catch (const std::exception&) {
    errno = EINVAL;
    return false;
  }
  qvl::ScopedLock lock(impl->mutex);
  // Without NLM_F_DUMP the kernel resolves this one destination instead of listing its routes.
  rtm_req req(RTM_GETROUTE, NLM_F_REQUEST | NLM_F_ACK);
  // Asks the kernel to report the table in which the route was found.
  req.hdr()->rtm_flags = RTM_F_LOOKUP_TABLE;
  req.dest(cidr);
  // An empty name is left out of the request, since getTableId would turn it into main.
  if (!table.empty()) req.table(Implementation::rtcache.getTableId(table, "getRoute"));
  RTParse parse = impl->parser();
  parse.routeHandler(std::function<void(const Route&)>(LookupTexts{ifname, target, gateway}));
  return impl->run(req, parse);
}

bool Netlink::readAddrs(const std::string& ifname, const std::function<void(const IPCidr&)>& handler,
                        uint16_t family) {
  qvl::ScopedLock lock(impl->mutex);
  ifa_req req(RTM_GETADDR, NLM_F_REQUEST | NLM_F_ACK | NLM_F_DUMP);
  req.hdr()->ifa_family = static_cast<uint8_t>(family);
  RTParse parse = impl->parser();
  if (!ifname.empty()) {
    // Index 0 filters nothing: a missing interface would have every address.
    const uint32_t ifindex = impl->cache.getIfindex(ifname, "readAddrs");
    if (ifindex == 0) return false;
    parse.filterIfindex(ifindex);
  }
  parse.addressHandler(handler);
  return impl->run(req, parse);
}

bool Netlink::readAddrs(const std::string& ifname, std::vector<IPCidr>& addrs, uint16_t family) {
  // Old contents go first, but a read that fails midway can leave the addresses gathered so far.
  addrs.clear();
  return readAddrs(
      ifname, [&](const IPCidr& a) { addrs.push_back(a); }, family);
}

bool Netlink::readLinks(const std::function<void(const LinkInfo&)>& handler) {
  qvl::ScopedLock lock(impl->mutex);
  ifi_req req(RTM_GETLINK, NLM_F_REQUEST | NLM_F_ACK | NLM_F_DUMP);
  req.hdr()->ifi_family = AF_PACKET;
  // The dump fills the cache again link by link, which drops the names of interfaces that are
  // gone. A master not yet listed is looked up by getIfname.
  impl->cache.clear();
  RTParse parse = impl->parser();
  parse.linkHandler(handler);
  return impl->run(req, parse);
}

bool Netlink::readLinks(std::vector<LinkInfo>& links) {
  links.clear();
  return readLinks([&](const LinkInfo& l) { links.push_back(l); });
}

bool Netlink::getLinkInfo(const std::string& name, LinkInfo& info) {
  if (name.empty()) return false;
  // Reset before the request, so after a failed one info holds defaults and not an earlier
  // interface's data.
  info = LinkInfo();
  qvl::ScopedLock lock(impl->mutex);
  ifi_req req(RTM_GETLINK, NLM_F_REQUEST | NLM_F_ACK);
  req.ifname(name);
  RTParse parse = impl->parser();
  parse.linkHandler([&](const LinkInfo& l) { info = l; });
  return impl->run(req, parse);
}

bool Netlink::readNeighbors(const std::function<void(const Neighbor&)>& handler,
                            Neighbor::NeighborFamily family, Neighbor::NeighborState,
                            const std::string& ifname, bool) {
  qvl::ScopedLock lock(impl->mutex);
  ndm_req req(RTM_GETNEIGH, NLM_F_REQUEST | NLM_F_ACK | NLM_F_DUMP);
  req.hdr()->ndm_family = family;
  RTParse parse = impl->parser();
  if (!ifname.empty()) {
    uint32_t ifindex = impl->cache.getIfindex(ifname, "readNeighbors");
    req.interface(ifindex);
    // For bridge entries the parser compares this index with the master, so ifname has to name the
    // bridge, not one of its ports.
    parse.filterIfindex(ifindex);
  }
  parse.neighborHandler(handler);
  return impl->run(req, parse);
}

bool Netlink::readNeighbors(std::vector<Neighbor>& neighbors, Neighbor::NeighborFamily family,
                            Neighbor::NeighborState state, const std::string& ifname, bool flag) {
  neighbors.clear();
  return readNeighbors([&](const Neighbor& n) { neighbors.push_back(n); }, family, state, ifname, flag);
}
