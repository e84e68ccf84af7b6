/*
 * Fills rtnetlink request records and runs the exchange that sends one and reads its answer. The
 * setters write header fields or append attributes and return the record, so calls can be chained;
 * the link builders add nested kind data on top of them. do_request_response sends the finished
 * message, checks the framing of each received datagram, and lets libmnl pass data messages
 * through cb_data to the caller's handler and kernel errors to cb_error. Results travel as a bool
 * plus errno, which cb_error takes care to leave holding the kernel's code.
 */
#include "vantor-common/qvl-basic/linux/NetlinkRequests.h"

#include <fcntl.h>
#include <linux/if_link.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "vantor-common/qvl-basic/linux/LinuxLog.h"
#include "vantor-common/qvl-basic/linux/LinuxNamespaces.h"
#include "vantor-common/qvl-basic/log/AssertHook.h"

namespace {

// Passed as the socket option when the socket is opened; it makes the kernel attach the error text
// that cb_error looks for.
constexpr int kNetlinkExtAck = 11;
// Enough for any datagram the kernel sends a reader of this size.
constexpr size_t kReceiveBuffer = 8192;
// 61440; bridges elect the lowest priority as spanning tree root, so one with this value is an
// unlikely root.
constexpr uint16_t kBridgePriority = 0xF000;

int cb_noop(const nlmsghdr*, void*) {
  return MNL_CB_OK;
}

// Indexed by control message type: NLMSG_NOOP is 1 and NLMSG_ERROR is 2, so the order is fixed.
// NLMSG_DONE, 3, lies past the end and gets libmnl's default, which stops the run.
mnl_cb_t cb_ctl[] = {nullptr, cb_noop, cb_error};

}  // namespace

// The message carries only the descriptor's number, so the record must outlive the send for the
// kernel to find the namespace.
ifi_req::~ifi_req() {
  if (netns_fd >= 0) ::close(netns_fd);
}

ifi_req& ifi_req::interface(uint32_t ifindex) {
  hdr()->ifi_index = static_cast<int>(ifindex);
  return *this;
}

ifi_req& ifi_req::ifname(const std::string& name) {
  putStr(IFLA_IFNAME, name);
  return *this;
}

ifi_req& ifi_req::address(const MACAddress& mac) {
  put(IFLA_ADDRESS, 6, mac.bytes());
  return *this;
}

ifi_req& ifi_req::mtu(uint32_t mtu) {
  putU32(IFLA_MTU, mtu);
  return *this;
}

ifi_req& ifi_req::link(uint32_t ifindex) {
  putU32(IFLA_LINK, ifindex);
  return *this;
}

ifi_req& ifi_req::master(uint32_t ifindex) {
  putU32(IFLA_MASTER, ifindex);
  return *this;
}

ifi_req& ifi_req::netns(const std::string& ns) {
  // One record holds one descriptor; a second call would overwrite the first, and the destructor
  // could no longer close it.
  if (netns_fd != -1) invokeAssertFailure(__FILE__, __LINE__, "netns_fd == -1");
  std::string path = LXNS::namespacePath(ns);
  netns_fd = path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  putU32(IFLA_NET_NS_FD, static_cast<uint32_t>(netns_fd));
  return *this;
}

ifa_req& ifa_req::interface(uint32_t ifindex) {
  hdr()->ifa_index = ifindex;
  return *this;
}

ifa_req& ifa_req::address(const IPCidr& cidr) {
  hdr()->ifa_family = static_cast<uint8_t>(cidr.addressFamily());
  hdr()->ifa_prefixlen = cidr.prefix_length();
  // Skips duplicate address detection, so a new IPv6 address does not start out tentative.
  if (cidr.addressFamily() == AF_INET6) hdr()->ifa_flags |= IFA_F_NODAD;
  IPAddress a = IPAddress(cidr.plain());
  put(IFA_LOCAL, a.addrLength(), a.bytes());
  return *this;
}

ndm_req& ndm_req::dest(const IPAddress& address) {
  hdr()->ndm_family = static_cast<uint8_t>(address.addressFamily());
  put(NDA_DST, address.addrLength(), address.bytes());
  return *this;
}

ndm_req& ndm_req::interface(uint32_t ifindex) {
  hdr()->ndm_ifindex = static_cast<int>(ifindex);
  return *this;
}

ndm_req& ndm_req::lladdr(const MACAddress& mac) {
  put(NDA_LLADDR, 6, mac.bytes());
  return *this;
}

// Without a valid IP the family and NDA_DST stay unset, and the entry is described by its MAC
// alone.
ndm_req& ndm_req::neighbor(const Neighbor& neighbor) {
  hdr()->ndm_state = neighbor.getState();
  if (neighbor.getDestinationIP().isValid()) dest(neighbor.getDestinationIP());
  return lladdr(neighbor.getLLaddrMAC());
}

// Overwrites the table and scope fields, so table() has to be called after this to take effect. A
// route without a valid target keeps prefix length 0 and no RTA_DST, which is a default route.
rtm_req& rtm_req::route(const Route& route) {
  rtmsg* r = hdr();
  r->rtm_protocol = route.getProto() != 0 ? static_cast<uint8_t>(route.getProto()) : kVelomarRouteProto;
  r->rtm_family = static_cast<uint8_t>(route.addressFamily());
  r->rtm_table = RT_TABLE_MAIN;
  r->rtm_type = RTN_UNICAST;
  r->rtm_scope = RT_SCOPE_LINK;
  if (route.getTarget().isValid()) {
    IPAddress target = route.getTargetIP();
    r->rtm_dst_len = route.getTarget().prefix_length();
    put(RTA_DST, target.addrLength(), target.bytes());
  }
  // A route without a gateway reaches its targets directly and keeps link scope; a gateway makes
  // it a universe route.
  if (route.getNextHop().isValid()) {
    put(RTA_GATEWAY, route.getNextHop().addrLength(), route.getNextHop().bytes());
    r->rtm_scope = RT_SCOPE_UNIVERSE;
  }
  if (route.getSrcIP().isValid()) put(RTA_PREFSRC, route.getSrcIP().addrLength(), route.getSrcIP().bytes());
  if (route.getIfindex() != 0) putU32(RTA_OIF, route.getIfindex());
  return *this;
}

// rtm_table is a single byte: 254 goes in the header, while 1000 needs the 32-bit attribute.
rtm_req& rtm_req::table(uint32_t id) {
  if (id < 256) {
    hdr()->rtm_table = static_cast<uint8_t>(id);
  } else {
    hdr()->rtm_table = RT_TABLE_UNSPEC;
    putU32(RTA_TABLE, id);
  }
  return *this;
}

// Appends rather than replaces: after route() with a nonzero ifindex the message holds two RTA_OIF
// attributes.
rtm_req& rtm_req::interface(uint32_t ifindex) {
  putU32(RTA_OIF, ifindex);
  return *this;
}

rtm_req& rtm_req::dest(const IPCidr& cidr) {
  hdr()->rtm_family = static_cast<uint8_t>(cidr.addressFamily());
  hdr()->rtm_dst_len = cidr.prefix_length();
  IPAddress a(cidr.plain());
  put(RTA_DST, a.addrLength(), a.bytes());
  return *this;
}

void buildBridge(ifi_req& req, const std::string& name, bool stp, bool nf) {
  req.ifname(name);
  req.hdr()->ifi_change = 0xFFFFFFFF;
  nlattr* info = req.nestStart(IFLA_LINKINFO);
  req.putStr(IFLA_INFO_KIND, "bridge");
  nlattr* data = req.nestStart(IFLA_INFO_DATA);
  req.putU32(IFLA_BR_FORWARD_DELAY, 0);
  req.putU32(IFLA_BR_STP_STATE, stp ? 1 : 0);
  // The priority only matters in the root election, so it is left at the kernel's default when STP
  // is off.
  if (stp) req.putU16(IFLA_BR_PRIORITY, kBridgePriority);
  req.putU8(IFLA_BR_NF_CALL_IPTABLES, nf ? 1 : 0);
  req.putU8(IFLA_BR_NF_CALL_IP6TABLES, nf ? 1 : 0);
  // PVID 0 means that ports joining the bridge get no default VLAN.
  req.putU16(IFLA_BR_VLAN_DEFAULT_PVID, 0);
  // Closing a nest writes its length from the current end of the message, so the inner one has to
  // be closed first.
  req.nestEnd(data);
  req.nestEnd(info);
}

void buildVlan(ifi_req& req, uint32_t parent, const std::string& name, uint16_t vlanId) {
  req.link(parent);
  req.ifname(name);
  req.hdr()->ifi_change = 0xFFFFFFFF;
  nlattr* info = req.nestStart(IFLA_LINKINFO);
  req.putStr(IFLA_INFO_KIND, "vlan");
  nlattr* data = req.nestStart(IFLA_INFO_DATA);
  req.putU16(IFLA_VLAN_ID, vlanId);
  req.nestEnd(data);
  req.nestEnd(info);
}

void buildDummy(ifi_req& req, const std::string& name) {
  req.ifname(name);
  req.hdr()->ifi_change = 0xFFFFFFFF;
  nlattr* info = req.nestStart(IFLA_LINKINFO);
  req.putStr(IFLA_INFO_KIND, "dummy");
  req.nestEnd(info);
}

// Slots hold pointers into the receive buffer and are valid only as long as it is. Types past the
// table are ignored, absent ones keep their null, and of a repeated type the last one stays.
int cb_attr_table(const nlattr* attr, void* data) {
  auto* table = static_cast<std::vector<const nlattr*>*>(data);
  uint16_t type = mnl_attr_get_type(attr);
  if (type < table->size()) (*table)[type] = attr;
  return MNL_CB_OK;
}

// Also handles plain acknowledgements, which are error messages with code 0: those stop the run as
// success. Anything else fails it with errno set.
int cb_error(const nlmsghdr* message, void*) {
  size_t len = mnl_nlmsg_get_payload_len(message);
  if (len < sizeof(nlmsgerr)) {
    QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_WARN, "Netlink short error message")
        .addInt("len", static_cast<long>(len));
    errno = EBADMSG;
    return MNL_CB_ERROR;
  }
  const auto* err = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(message));
  long raw = err->error;
  // The kernel sends negative errno values, so -19 becomes 19. INT32_MIN has no positive int
  // counterpart and is mapped to EPROTO.
  int code = static_cast<int>(raw < 0 ? (raw < -INT32_MAX ? EPROTO : -raw) : raw);
  errno = code;
  if (code == 0) return MNL_CB_STOP;

  size_t offset = sizeof(nlmsgerr);
  // Extended attributes follow the echoed request. A capped message echoes just the header, 4 + 16
  // = 20 bytes; otherwise the whole request is there, so one of 45 bytes puts them at 4 + 45 = 49,
  // aligned to 52.
  if (!(message->nlmsg_flags & NLM_F_CAPPED))
    offset = MNL_ALIGN(sizeof(int) + static_cast<size_t>(err->msg.nlmsg_len));
  if (offset >= len) return MNL_CB_ERROR;
  std::vector<const nlattr*> tb(5, nullptr);
  mnl_attr_parse(message, static_cast<unsigned>(offset), cb_attr_table, &tb);
  const nlattr* msg = tb[NLMSGERR_ATTR_MSG];
  if (!msg || mnl_attr_validate(msg, MNL_TYPE_NUL_STRING) < 0) {
    // Parsing, validating and logging may change errno, so the kernel's code is put back before
    // each return below.
    errno = code;
    return MNL_CB_ERROR;
  }
  errno = code;
  QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_WARN, "Netlink returned error")
      .add("err_msg", mnl_attr_get_str(msg))
      .addErrno();
  mnl_nlmsg_fprintf(stderr, message, message->nlmsg_len, sizeof(nlmsgerr));
  errno = code;
  return MNL_CB_ERROR;
}

// The sum is done in size_t before comparing. With 18 bytes left, a message of length 18 is
// refused, because its padded end is at 20.
bool nl_msg_ok(const nlmsghdr* n, size_t len) {
  // libmnl walks attributes up to the aligned end of a message, so the
  // padding must have been received too.
  return len >= sizeof(nlmsghdr) && n->nlmsg_len >= sizeof(nlmsghdr) &&
         MNL_ALIGN(static_cast<size_t>(n->nlmsg_len)) <= len;
}

bool nl_datagram_ok(const void* buf, size_t len) {
  const char* p = static_cast<const char*>(buf);
  while (len >= sizeof(nlmsghdr)) {
    const auto* n = reinterpret_cast<const nlmsghdr*>(p);
    if (!nl_msg_ok(n, len)) return false;
    // Cannot be 0, as nl_msg_ok demands at least a header, so the loop advances. A tail shorter
    // than a header is ignored.
    size_t step = MNL_ALIGN(n->nlmsg_len);
    if (step >= len) break;
    p += step;
    len -= step;
  }
  return true;
}

int cb_data(const nlmsghdr* message, void* data) {
  return (*static_cast<const nl_handler*>(data))(message);
}

int cb_ok(const nlmsghdr*) {
  return MNL_CB_OK;
}

// The caller checks fits() first, as a bare header cannot show a dropped attribute. The request
// needs NLM_F_ACK or NLM_F_DUMP, or nothing may mark the end of the reply and the loop waits on.
bool do_request_response(mnl_socket* socket, const nlmsghdr* request, const nl_handler& handler) {
  if (!socket) {
    errno = ENOTCONN;
    return false;
  }
  if (mnl_socket_sendto(socket, request, request->nlmsg_len) < 0) {
    QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_ERROR, "Failed to send netlink message").addErrno();
    return false;
  }
  unsigned portid = mnl_socket_get_portid(socket);
  for (;;) {
    alignas(nlmsghdr) char buf[kReceiveBuffer];
    ssize_t n = mnl_socket_recvfrom(socket, buf, sizeof buf);
    if (n < 0) {
      QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_ERROR, "Failed to receive netlink message").addErrno();
      return false;
    }
    if (!nl_datagram_ok(buf, static_cast<size_t>(n))) {
      QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_ERROR, "Netlink malformed datagram")
          .addInt("len", static_cast<long>(n));
      errno = EBADMSG;
      return false;
    }
    // libmnl fails the run on a foreign port id or sequence number, but a zero on either side
    // skips that comparison.
    int ret = mnl_cb_run2(buf, static_cast<size_t>(n), request->nlmsg_seq, portid, cb_data,
                          const_cast<nl_handler*>(&handler), cb_ctl, MNL_ARRAY_SIZE(cb_ctl));
    // MNL_CB_OK says that neither an end marker nor the handler stopped the run, so more datagrams
    // are expected.
    if (ret == MNL_CB_OK) continue;
    return ret != MNL_CB_ERROR;
  }
}

// The caller owns the socket and closes it with mnl_socket_close.
mnl_socket* open_rtnl_socket() {
  mnl_socket* nl = mnl_socket_open(NETLINK_ROUTE);
  if (!nl) {
    QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_ERROR, "mnl_socket_open() failed").addErrno();
    return nullptr;
  }
  int on = 1;
  // Failure is only logged: requests still work, but errors then come without the kernel's text.
  if (mnl_socket_setsockopt(nl, kNetlinkExtAck, &on, sizeof on) < 0)
    QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_WARN, "mnl_socket_setsockopt() NETLINK_EXT_ACK failed")
        .addErrno();
  if (mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0)
    QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_ERROR, "mnl_socket_bind() failed").addErrno();
  return nl;
}
