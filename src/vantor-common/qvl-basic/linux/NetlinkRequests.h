// Routing-netlink requests: fixed-layout request records built with libmnl,
// and the exchange that sends one and feeds the replies to a handler.
#pragma once

#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "vantor-common/qvl-basic/net/Neighbor.h"
#include "vantor-common/qvl-basic/net/Route.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"

// Routes the system installs carry this routing protocol.
constexpr uint8_t kVelomarRouteProto = 139;

using nl_handler = std::function<int(const nlmsghdr*)>;

// One message buffer: netlink header, family header Hdr and an attribute
// area. A put that would not fit is dropped and marks the record, so a
// request that outgrew its buffer is never sent.
template <class Hdr>
class nl_req {
 public:
  static constexpr size_t kAttrSpace = 8192;

  nl_req(uint16_t type, uint16_t flags) {
    std::memset(buf_, 0, sizeof buf_);
    nlmsghdr* n = mnl_nlmsg_put_header(buf_);
    n->nlmsg_type = type;
    n->nlmsg_flags = flags;
    mnl_nlmsg_put_extra_header(n, sizeof(Hdr));
  }
  nl_req(const nl_req&) = delete;
  nl_req& operator=(const nl_req&) = delete;

  nlmsghdr* nlh() { return reinterpret_cast<nlmsghdr*>(buf_); }
  const nlmsghdr* nlh() const { return reinterpret_cast<const nlmsghdr*>(buf_); }
  Hdr* hdr() { return static_cast<Hdr*>(mnl_nlmsg_get_payload(nlh())); }
  bool fits() const { return !overflow_; }

  void put(uint16_t type, size_t len, const void* data) {
    if (!overflow_ && !mnl_attr_put_check(nlh(), sizeof buf_, type, len, data)) overflow_ = true;
  }
  void putU8(uint16_t type, uint8_t v) { put(type, sizeof v, &v); }
  void putU16(uint16_t type, uint16_t v) { put(type, sizeof v, &v); }
  void putU32(uint16_t type, uint32_t v) { put(type, sizeof v, &v); }
  void putStr(uint16_t type, const std::string& s) { put(type, s.size() + 1, s.c_str()); }
  // Null when the nest does not fit.
  nlattr* nestStart(uint16_t type) {
    nlattr* a = overflow_ ? nullptr : mnl_attr_nest_start_check(nlh(), sizeof buf_, type);
    if (!a) overflow_ = true;
    return a;
  }
  void nestEnd(nlattr* a) {
    if (a) mnl_attr_nest_end(nlh(), a);
  }

 private:
  alignas(nlmsghdr) char buf_[MNL_ALIGN(sizeof(nlmsghdr)) + MNL_ALIGN(sizeof(Hdr)) + kAttrSpace];
  bool overflow_ = false;
};

struct ifi_req : nl_req<ifinfomsg> {
  using nl_req::nl_req;
  ~ifi_req();
  ifi_req& interface(uint32_t ifindex);
  ifi_req& ifname(const std::string& name);
  ifi_req& address(const MACAddress& mac);
  ifi_req& mtu(uint32_t mtu);
  ifi_req& link(uint32_t ifindex);
  ifi_req& master(uint32_t ifindex);
  // A plain name means "/var/run/netns/" + name, a name beginning with "/"
  // a namespace file; a file that cannot be opened sends -1.
  ifi_req& netns(const std::string& ns);
  int netns_fd = -1;
};

struct ifa_req : nl_req<ifaddrmsg> {
  using nl_req::nl_req;
  ifa_req& interface(uint32_t ifindex);
  ifa_req& address(const IPCidr& cidr);
};

struct ndm_req : nl_req<ndmsg> {
  using nl_req::nl_req;
  ndm_req& dest(const IPAddress& address);
  ndm_req& interface(uint32_t ifindex);
  ndm_req& lladdr(const MACAddress& mac);
  ndm_req& neighbor(const Neighbor& neighbor);
};

struct rtm_req : nl_req<rtmsg> {
  using nl_req::nl_req;
  rtm_req& route(const Route& route);
  // Numbers above 255 go into RTA_TABLE, the header then says unspec.
  rtm_req& table(uint32_t id);
  rtm_req& interface(uint32_t ifindex);
  rtm_req& dest(const IPCidr& cidr);
};

// Bodies of new links, created down: the name, every change bit with no
// flag set, and the link kind with its data.
void buildBridge(ifi_req& req, const std::string& name, bool stp, bool nf);
void buildVlan(ifi_req& req, uint32_t parent, const std::string& name, uint16_t vlanId);
void buildDummy(ifi_req& req, const std::string& name);

// A message that lies wholly within the len bytes at n, its padding to the
// next 4-byte boundary included (libmnl reads attributes up to there).
// Unlike mnl_nlmsg_ok, lengths of 2^31 and more are refused.
bool nl_msg_ok(const nlmsghdr* n, size_t len);
// Every message of a datagram lies within it.
bool nl_datagram_ok(const void* buf, size_t len);

// Sends one request and runs handler on every data message of the reply,
// until an acknowledgement, NLMSG_DONE, a kernel error or the handler ends it.
bool do_request_response(mnl_socket* socket, const nlmsghdr* request, const nl_handler& handler);

int cb_error(const nlmsghdr* message, void* data);
int cb_data(const nlmsghdr* message, void* data);
int cb_ok(const nlmsghdr* message);
// data is a std::vector<const nlattr*>; one slot per type of interest.
int cb_attr_table(const nlattr* attr, void* data);

// Opens, configures and binds a routing-netlink socket; null when it cannot be opened.
mnl_socket* open_rtnl_socket();
