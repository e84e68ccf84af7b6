/*
 * Turns rtnetlink messages into link, address, route and neighbour records and passes them to the
 * handlers set on an RTParse. Its operator() picks a parse method by message type; that method
 * checks the fixed header and the attributes it reads, applies the filters, builds the record and
 * calls the handler. Interface indexes become names through InterfaceCache, which falls back on an
 * ioctl, and table numbers become names through RTCache, which falls back on reading rt_tables
 * again. A message with no handler, or one that is filtered out, yields MNL_CB_OK so that the walk
 * goes on, while a malformed one yields MNL_CB_ERROR with errno set to EBADMSG. Filters and
 * handlers have to be set before messages are fed in.
 */
#include "vantor-common/qvl-basic/linux/NetlinkParse.h"

#include <linux/if_link.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "vantor-common/qvl-basic/files/ConfigUtils.h"
#include "vantor-common/qvl-basic/linux/LinuxLog.h"
#include "vantor-common/qvl-basic/linux/LinuxNamespaces.h"
#include "vantor-common/qvl-basic/linux/NetlinkRequests.h"

namespace {

constexpr const char* kRtTables = "/etc/iproute2/rt_tables";
// The leading counters of rtnl_link_stats64 that a link record carries.
// Attribute table sizes: the highest type of interest plus one, and more.
constexpr size_t kLinkSlots = 58;
constexpr size_t kAddrSlots = 11;
constexpr size_t kRouteSlots = 31;
constexpr size_t kNeighSlots = 15;
// The structure starts with eight 64-bit counters, rx_packets up to tx_dropped, so 64 bytes cover
// all six values that parseLink copies.
constexpr size_t kStats64Needed = 8 * sizeof(uint64_t);

int refuse(const nlmsghdr* message, const char* what, unsigned attr) {
  QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_WARN, "Netlink malformed message")
      .add("what", what)
      .addInt("type", message->nlmsg_type)
      .addInt("attr", attr);
  // Set after the logging, which could otherwise overwrite errno before the caller reads it.
  errno = EBADMSG;
  return MNL_CB_ERROR;
}

bool collectAttributes(const nlmsghdr* message, size_t header, std::vector<const nlattr*>& tb) {
  // MNL_CB_ERROR is below MNL_CB_STOP, so a walk that the callback ends early still counts as
  // success. A slot left null in tb means that the attribute was absent.
  return mnl_attr_parse(message, static_cast<unsigned>(header), cb_attr_table, &tb) >= MNL_CB_STOP;
}

size_t familyLength(unsigned family) {
  return family == AF_INET ? 4 : family == AF_INET6 ? 16 : 0;
}

// An address attribute must hold exactly one address of a known family.
bool addressOk(const nlattr* a, unsigned family) {
  size_t want = familyLength(family);
  return !a || want == 0 ||
         (mnl_attr_validate2(a, MNL_TYPE_BINARY, want) == 0 && mnl_attr_get_payload_len(a) == want);
}

// An absent attribute passes, so callers still test for null before reading. A present one must
// hold four bytes, which is what mnl_attr_get_u32 reads.
bool u32Ok(const nlattr* a) {
  return !a || mnl_attr_validate(a, MNL_TYPE_U32) == 0;
}

IPAddress addressOf(unsigned family, const nlattr* a) {
  // A missing attribute is handed on as a null payload. This is the normal case for a default
  // route, which carries no RTA_DST.
  return IPAddress(family, a ? mnl_attr_get_payload(a) : nullptr);
}

MACAddress macOf(const nlattr* a) {
  // Link-layer addresses can be shorter than six bytes or missing, and reading six bytes from such
  // a payload would run past it. Those cases give a default MACAddress.
  if (!a || mnl_attr_get_payload_len(a) < 6) return MACAddress();
  return MACAddress(static_cast<const unsigned char*>(mnl_attr_get_payload(a)));
}

}  // namespace

// The socket carries no traffic; it only serves the interface ioctls. A socket stays tied to the
// network namespace it was created in, so the answers keep coming from there even if the thread
// later enters another one.
InterfaceCache::InterfaceCache() : fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "unix socket");
}

InterfaceCache::~InterfaceCache() {
  if (fd >= 0) ::close(fd);
}

InterfaceCache& InterfaceCache::operator=(InterfaceCache&& other) noexcept {
  // Without this test a self-move would close the socket that is still in use.
  if (this != &other) {
    if (fd >= 0) ::close(fd);
    fd = other.fd;
    // Ownership of the descriptor moves here; the -1 keeps the other object's destructor from
    // closing it a second time.
    other.fd = -1;
    names = std::move(other.names);
  }
  return *this;
}

uint32_t InterfaceCache::getIfindex(const std::string& name, const char* whence) {
  if (name.empty()) return 0;
  // The map is keyed by index, so a name needs a scan, and the lowest index wins if two entries
  // share a name. A hit is returned without asking the kernel, so an entry holds until addIfname,
  // delIfindex or clear changes it.
  for (const auto& [index, n] : names)
    if (n == name) return index;
  ifreq req;
  std::memset(&req, 0, sizeof req);
  // A longer name would be cut by the kernel and find another interface.
  if (name.size() < IFNAMSIZ) {
    // At most 15 bytes are copied into the 16-byte field, so the zeroed remainder always ends the
    // name.
    std::memcpy(req.ifr_name, name.data(), name.size());
    if (::ioctl(fd, SIOCGIFINDEX, &req) == 0 && req.ifr_ifindex > 0) {
      uint32_t index = static_cast<uint32_t>(req.ifr_ifindex);
      names[index] = name;
      return index;
    }
  }
  QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_WARN, "Netlink::InterfaceCache unknown interface")
      .add("whence", whence)
      .add("ns", LXNS::CurrentNamespace())
      .add("ifName", name);
  return 0;
}

std::string InterfaceCache::getIfname(uint32_t ifindex, const char* whence) {
  if (ifindex == 0) return {};
  auto it = names.find(ifindex);
  if (it != names.end()) return it->second;
  ifreq req;
  std::memset(&req, 0, sizeof req);
  req.ifr_ifindex = static_cast<int>(ifindex);
  // ifr_ifindex is a signed int, so an index above INT32_MAX would reach the kernel as a negative
  // number.
  if (ifindex <= INT32_MAX && ::ioctl(fd, SIOCGIFNAME, &req) == 0) {
    // strnlen bounds the read to the field even if no terminating zero is found in it.
    std::string name(req.ifr_name, strnlen(req.ifr_name, IFNAMSIZ));
    names[ifindex] = name;
    return name;
  }
  QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_WARN, "Netlink::InterfaceCache unknown ifindex")
      .add("whence", whence)
      .add("ns", LXNS::CurrentNamespace())
      .addInt("ifindex", static_cast<long>(ifindex));
  return {};
}

// These well-known tables can be resolved without opening the file, and they stay available when
// it cannot be read.
RTCache::RTCache() : tables{{"unspec", 0}, {"default", 253}, {"main", 254}, {"local", 255}} {}

// An unreadable file leaves the map as it was. After a successful read the map holds only what the
// file lists, the initial entries included only if they are in it.
void RTCache::load(const char* whence) {
  ConfigUtils::Values values;
  if (!ConfigUtils::getConfig(kRtTables, values, '\t')) {
    QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_WARN,
            "Netlink::RTCache::getTableId failed to open rt_tables")
        .add("whence", whence);
    return;
  }
  QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_NOTICE,
          "Netlink::RTCache unknown routing table, reloading /etc/iproute2/rt_tables")
      .add("whence", whence);
  tables.clear();
  for (const auto& [number, name] : values) {
    char* end = nullptr;
    errno = 0;
    // Base 0 accepts decimal, hexadecimal and octal numbers, so "0x64" gives table 100.
    unsigned long id = std::strtoul(number.c_str(), &end, 0);
    // An empty text needs its own test, since strtoul returns 0 for it with end on the terminating
    // zero. Trailing characters, as in "100a", and numbers beyond 32 bits skip the entry, not the
    // whole file.
    if (number.empty() || *end != '\0' || errno != 0 || id > UINT32_MAX) continue;
    tables.emplace(name, static_cast<uint32_t>(id));
  }
}

uint32_t RTCache::getTableId(const std::string& name, const char* whence) {
  if (name.empty()) return RT_TABLE_MAIN;
  {
    const char* p = name.c_str();
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(p, &end, 10);
    // A complete decimal number is used directly, without the lock or the file: "100" gives 100. A
    // text such as "100a" stops before its end and is looked up as a name instead.
    if (end != p && *end == '\0' && errno == 0 && v >= 0 && v <= UINT32_MAX) return static_cast<uint32_t>(v);
  }
  {
    qvl::ScopedLock lock(mutex);
    auto it = tables.find(name);
    if (it != tables.end()) return it->second;
    // The lock stays held during the reload, so other threads do not see the map between its
    // clearing and refilling. A name that remains unknown causes a file read on each call.
    load(whence);
    it = tables.find(name);
    if (it != tables.end()) return it->second;
  }
  QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_WARN,
          "Netlink::RTCache unknown routing table, returning RT_TABLE_MAIN")
      .add("whence", whence)
      .add("table", name);
  return RT_TABLE_MAIN;
}

std::string RTCache::getTableName(uint32_t id, const char* whence) {
  {
    qvl::ScopedLock lock(mutex);
    // The first pass searches what is known, the second searches again after a reload. If several
    // names share a number, the alphabetically first is returned, because the map is ordered by
    // name.
    for (int pass = 0; pass < 2; ++pass) {
      for (const auto& [name, number] : tables)
        if (number == id) return name;
      if (pass == 0) load(whence);
    }
  }
  QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_WARN, "Netlink::RTCache unknown routing table")
      .add("whence", whence)
      .addInt("id", id);
  return {};
}

RTParse& RTParse::filterIfindex(uint32_t ifindex) {
  // Zero, the initial value, means no filter, and the same holds for the table and protocol below.
  // parseLink consults none of the three.
  ifindex_ = ifindex;
  return *this;
}

RTParse& RTParse::filterRTTable(uint32_t table) {
  table_ = table;
  return *this;
}

RTParse& RTParse::filterRTProto(uint32_t proto) {
  proto_ = proto;
  return *this;
}

RTParse& RTParse::linkHandler(std::function<void(const LinkInfo&, bool)> h) {
  link_ = std::move(h);
  return *this;
}

RTParse& RTParse::linkHandler(const std::function<void(const LinkInfo&)>& h) {
  // The wrapper drops the bool, so this form cannot tell a deletion from an announcement. The
  // wrapper itself is never empty: an empty h would throw std::bad_function_call at the first link
  // instead of switching link parsing off. The other short forms behave alike.
  link_ = [h](const LinkInfo& l, bool) { h(l); };
  return *this;
}

RTParse& RTParse::addressHandler(std::function<void(const LinkInfo&, const IPCidr&, bool)> h) {
  addr_ = std::move(h);
  return *this;
}

RTParse& RTParse::addressHandler(const std::function<void(const IPCidr&)>& h) {
  addr_ = [h](const LinkInfo&, const IPCidr& a, bool) { h(a); };
  return *this;
}

RTParse& RTParse::routeHandler(std::function<void(const Route&, bool)> h) {
  route_ = std::move(h);
  return *this;
}

RTParse& RTParse::routeHandler(const std::function<void(const Route&)>& h) {
  route_ = [h](const Route& r, bool) { h(r); };
  return *this;
}

RTParse& RTParse::neighborHandler(std::function<void(const Neighbor&, bool)> h) {
  neigh_ = std::move(h);
  return *this;
}

RTParse& RTParse::neighborHandler(const std::function<void(const Neighbor&)>& h) {
  neigh_ = [h](const Neighbor& n, bool) { h(n); };
  return *this;
}

int RTParse::operator()(const nlmsghdr* message) {
  if (!message) return MNL_CB_ERROR;
  // The payload must lie within the message's own length.
  if (message->nlmsg_len < MNL_NLMSG_HDRLEN) return refuse(message, "header", 0);
  switch (message->nlmsg_type) {
    case RTM_NEWLINK:
    case RTM_DELLINK:
      return parseLink(message);
    case RTM_NEWADDR:
    case RTM_DELADDR:
      return parseAddr(message);
    case RTM_NEWROUTE:
    case RTM_DELROUTE:
      return parseRoute(message);
    case RTM_NEWNEIGH:
    case RTM_DELNEIGH:
      return parseNeigh(message);
    default:
      return MNL_CB_OK;
  }
}

int RTParse::parseLink(const nlmsghdr* message) {
  if (!link_) return MNL_CB_OK;
  if (mnl_nlmsg_get_payload_len(message) < sizeof(ifinfomsg)) return refuse(message, "link header", 0);
  const auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(message));
  // The slots point into the message buffer, so whatever outlives this call has to be copied out
  // of them.
  std::vector<const nlattr*> tb(kLinkSlots, nullptr);
  if (!collectAttributes(message, sizeof(ifinfomsg), tb)) return refuse(message, "link attributes", 0);
  const nlattr* name = tb[IFLA_IFNAME];
  if (!name) return MNL_CB_OK;
  // mnl_attr_get_str returns a plain pointer, so the terminating zero must be proved to lie within
  // the attribute first.
  if (mnl_attr_validate(name, MNL_TYPE_NUL_STRING) < 0) return refuse(message, "link", IFLA_IFNAME);
  for (unsigned a : {IFLA_MTU, IFLA_MASTER})
    if (!u32Ok(tb[a])) return refuse(message, "link", a);
  if (tb[IFLA_STATS64] && mnl_attr_get_payload_len(tb[IFLA_STATS64]) < kStats64Needed)
    return refuse(message, "link", IFLA_STATS64);

  uint32_t index = static_cast<uint32_t>(ifi->ifi_index);
  LinkInfo info(index);
  info.ifname = mnl_attr_get_str(name);
  info.up = ifi->ifi_flags & IFF_UP;
  info.running = ifi->ifi_flags & IFF_RUNNING;
  // Later address, route and neighbour messages find this name without an ioctl, and a renamed
  // interface replaces its old entry.
  cache_->addIfname(index, info.ifname);
  if (tb[IFLA_MTU]) info.mtu = mnl_attr_get_u32(tb[IFLA_MTU]);
  info.mac = macOf(tb[IFLA_ADDRESS]);
  if (tb[IFLA_MASTER]) {
    info.master_ifindex = mnl_attr_get_u32(tb[IFLA_MASTER]);
    info.master_ifname = cache_->getIfname(info.master_ifindex, "parse_link");
  }
  if (tb[IFLA_STATS64]) {
    rtnl_link_stats64 stats;
    std::memset(&stats, 0, sizeof stats);
    // Kernel and header may disagree on the size of this structure, so only the common part is
    // copied and the rest stays zero. Copying also avoids reading 64-bit fields through a pointer
    // that netlink aligns to just four bytes.
    std::memcpy(&stats, mnl_attr_get_payload(tb[IFLA_STATS64]),
                std::min<size_t>(sizeof stats, mnl_attr_get_payload_len(tb[IFLA_STATS64])));
    info.rx_bytes = stats.rx_bytes;
    info.tx_bytes = stats.tx_bytes;
    info.rx_packets = stats.rx_packets;
    info.tx_packets = stats.tx_packets;
    info.rx_dropped = stats.rx_dropped;
    info.tx_dropped = stats.tx_dropped;
  }
  link_(info, message->nlmsg_type != RTM_DELLINK);
  return MNL_CB_OK;
}

int RTParse::parseAddr(const nlmsghdr* message) {
  if (!addr_) return MNL_CB_OK;
  if (mnl_nlmsg_get_payload_len(message) < sizeof(ifaddrmsg)) return refuse(message, "address header", 0);
  const auto* ifa = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(message));
  if (ifindex_ != 0 && ifa->ifa_index != ifindex_) return MNL_CB_OK;
  std::vector<const nlattr*> tb(kAddrSlots, nullptr);
  if (!collectAttributes(message, sizeof(ifaddrmsg), tb)) return refuse(message, "address attributes", 0);
  // On a point-to-point IPv4 link IFA_ADDRESS is the peer and IFA_LOCAL the interface's own
  // address, so the local one is preferred. IPv6 messages often carry IFA_ADDRESS alone.
  const nlattr* a = tb[IFA_LOCAL] ? tb[IFA_LOCAL] : tb[IFA_ADDRESS];
  if (!a) return MNL_CB_OK;
  if (!addressOk(a, ifa->ifa_family)) return refuse(message, "address", mnl_attr_get_type(a));
  LinkInfo info(ifa->ifa_index);
  info.ifname = cache_->getIfname(ifa->ifa_index, "parse_addr");
  IPCidr prefix(addressOf(ifa->ifa_family, a), ifa->ifa_prefixlen);
  addr_(info, prefix, message->nlmsg_type != RTM_DELADDR);
  return MNL_CB_OK;
}

int RTParse::parseRoute(const nlmsghdr* message) {
  if (!route_) return MNL_CB_OK;
  if (mnl_nlmsg_get_payload_len(message) < sizeof(rtmsg)) return refuse(message, "route header", 0);
  const auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(message));
  if (proto_ != 0 && rtm->rtm_protocol != proto_) return MNL_CB_OK;
  std::vector<const nlattr*> tb(kRouteSlots, nullptr);
  if (!collectAttributes(message, sizeof(rtmsg), tb)) return refuse(message, "route attributes", 0);
  for (unsigned t : {RTA_DST, RTA_GATEWAY, RTA_PREFSRC})
    if (!addressOk(tb[t], rtm->rtm_family)) return refuse(message, "route", t);
  for (unsigned t : {RTA_OIF, RTA_TABLE})
    if (!u32Ok(tb[t])) return refuse(message, "route", t);
  // rtm_table has only eight bits, so a table such as 1000 can be told only from RTA_TABLE, which
  // takes precedence.
  uint32_t table = tb[RTA_TABLE] ? mnl_attr_get_u32(tb[RTA_TABLE]) : rtm->rtm_table;
  if (table_ != 0 && table != table_) return MNL_CB_OK;
  uint32_t oif = tb[RTA_OIF] ? mnl_attr_get_u32(tb[RTA_OIF]) : 0;
  // A route without an outgoing interface of its own, such as a multipath route, never matches an
  // interface filter.
  if (ifindex_ != 0 && (!tb[RTA_OIF] || oif != ifindex_)) return MNL_CB_OK;

  IPCidr target(addressOf(rtm->rtm_family, tb[RTA_DST]), rtm->rtm_dst_len);
  IPAddress nextHop = tb[RTA_GATEWAY] ? addressOf(rtm->rtm_family, tb[RTA_GATEWAY]) : IPAddress();
  IPAddress source = tb[RTA_PREFSRC] ? addressOf(rtm->rtm_family, tb[RTA_PREFSRC]) : IPAddress();
  Route route(target, nextHop, source, std::string());
  route.setTable(rtcache_->getTableName(table, "parse_route"), static_cast<int>(table));
  route.setProto(rtm->rtm_protocol);
  if (tb[RTA_OIF]) route.setInterface(cache_->getIfname(oif, "parse_route"), oif);
  route_(route, message->nlmsg_type != RTM_DELROUTE);
  return MNL_CB_OK;
}

int RTParse::parseNeigh(const nlmsghdr* message) {
  if (!neigh_) return MNL_CB_OK;
  if (mnl_nlmsg_get_payload_len(message) < sizeof(ndmsg)) return refuse(message, "neighbour header", 0);
  const auto* ndm = static_cast<const ndmsg*>(mnl_nlmsg_get_payload(message));
  uint32_t ifindex = static_cast<uint32_t>(ndm->ndm_ifindex);
  // In a bridge entry ndm_ifindex is the port, so its filter test has to wait until the master is
  // known.
  if (ifindex_ != 0 && ndm->ndm_family != AF_BRIDGE && ifindex != ifindex_) return MNL_CB_OK;
  std::vector<const nlattr*> tb(kNeighSlots, nullptr);
  if (!collectAttributes(message, sizeof(ndmsg), tb)) return refuse(message, "neighbour attributes", 0);
  if (!u32Ok(tb[NDA_MASTER])) return refuse(message, "neighbour", NDA_MASTER);
  // An unresolved neighbour has no link-layer address; it is still reported, with a default
  // MACAddress.
  MACAddress mac = macOf(tb[NDA_LLADDR]);
  auto state = static_cast<Neighbor::NeighborState>(ndm->ndm_state);
  bool announce = message->nlmsg_type != RTM_DELNEIGH;
  if (ndm->ndm_family == AF_BRIDGE) {
    if (!tb[NDA_MASTER]) return MNL_CB_OK;
    uint32_t master = mnl_attr_get_u32(tb[NDA_MASTER]);
    // The filter names the bridge here: for port 5 of bridge 3, a filter of 3 lets the entry
    // through and a filter of 5 drops it.
    if (ifindex_ != 0 && master != ifindex_) return MNL_CB_OK;
    // The bridge is recorded as the neighbour's interface, by name and index, while the port's
    // name goes in through setBridgeIfname. There is no IP address in such an entry.
    Neighbor n(mac, IPAddress(), state, cache_->getIfname(master, "parse_neigh"));
    n.setIfindex(master);
    n.setBridgeIfname(cache_->getIfname(ifindex, "parse_neigh"));
    neigh_(n, announce);
    return MNL_CB_OK;
  }
  if (!tb[NDA_DST]) return MNL_CB_OK;
  if (!addressOk(tb[NDA_DST], ndm->ndm_family)) return refuse(message, "neighbour", NDA_DST);
  Neighbor n(mac, addressOf(ndm->ndm_family, tb[NDA_DST]), state, cache_->getIfname(ifindex, "parse_neigh"));
  n.setIfindex(ifindex);
  neigh_(n, announce);
  return MNL_CB_OK;
}
