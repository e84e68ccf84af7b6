/*
 * Builds netlink requests with the record classes and reads them back with libmnl, then checks how
 * kernel answers are judged. Table views index attributes by type, and inOrder lists them as
 * written, which is needed where a type repeats or the order counts. Their pointers lead into the
 * request, so the request has to outlive them. Later tests give cb_error, nl_msg_ok and
 * nl_datagram_ok hand-made messages whose lengths do not fit, and the last one exchanges requests
 * with the kernel over a real socket.
 */
#include "vantor-common/qvl-basic/linux/NetlinkRequests.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "support/Root.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"

namespace {

using Table = std::vector<const nlattr*>;

// header is the size of the family header that stands between nlmsghdr and the first attribute; a
// wrong one would shift the parsing. A type that is absent leaves its slot null.
Table attrsOf(const nlmsghdr* n, size_t header, size_t slots = 64) {
  Table tb(slots, nullptr);
  mnl_attr_parse(n, static_cast<unsigned>(header), cb_attr_table, &tb);
  return tb;
}

Table nestedNetlinkRequests(const nlattr* a, size_t slots = 64) {
  Table tb(slots, nullptr);
  mnl_attr_parse_nested(a, cb_attr_table, &tb);
  return tb;
}

// Every attribute in order, repeated types included.
int pushAll(const nlattr* a, void* data) {
  static_cast<std::vector<const nlattr*>*>(data)->push_back(a);
  return MNL_CB_OK;
}

// Used for RTA_OIF, which can stand in one request twice; a table has a single slot per type.
std::vector<const nlattr*> inOrder(const nlmsghdr* n, size_t header) {
  std::vector<const nlattr*> all;
  mnl_attr_parse(n, static_cast<unsigned>(header), pushAll, &all);
  return all;
}

std::vector<const nlattr*> inOrder(const nlattr* nest) {
  std::vector<const nlattr*> all;
  mnl_attr_parse_nested(nest, pushAll, &all);
  return all;
}

// Built with an explicit length, so that zero bytes inside the payload, as in a MAC address, are
// kept.
std::string bytesOf(const nlattr* a) {
  return std::string(static_cast<const char*>(mnl_attr_get_payload(a)), mnl_attr_get_payload_len(a));
}

TEST(NetlinkRequests, RecordsStartWithTheirHeaders) {
  // nlmsghdr takes 16 bytes; ifinfomsg adds 16, ifaddrmsg 8, ndmsg and rtmsg 12, which gives 32,
  // 24 and 28 for a request without attributes.
  EXPECT_EQ(ifi_req(RTM_GETLINK, 1).nlh()->nlmsg_len, 32u);
  EXPECT_EQ(ifa_req(RTM_GETADDR, 1).nlh()->nlmsg_len, 24u);
  EXPECT_EQ(ndm_req(RTM_GETNEIGH, 1).nlh()->nlmsg_len, 28u);
  rtm_req r(RTM_NEWROUTE, 0x405);
  EXPECT_EQ(r.nlh()->nlmsg_len, 28u);
  EXPECT_EQ(r.nlh()->nlmsg_type, RTM_NEWROUTE);
  EXPECT_EQ(r.nlh()->nlmsg_flags, 0x405);
  EXPECT_EQ(r.nlh()->nlmsg_seq, 0u);
  EXPECT_EQ(r.nlh()->nlmsg_pid, 0u);
}

// proto goes into the Route and wantProto is what must reach the header: 0 turns into 139, the
// other values used stay. An empty gateway stands for a directly reached target and asks for link
// scope, a gateway for universe scope.
struct RouteCase {
  const char* target;
  const char* gateway;
  uint16_t proto;
  uint8_t wantProto;
  uint8_t wantScope;
};

class RouteRequest : public ::testing::TestWithParam<RouteCase> {};

TEST_P(RouteRequest, ProtocolAndScope) {
  const RouteCase& c = GetParam();
  Route route(c.target, c.gateway, "", "");
  route.setProto(c.proto);
  rtm_req req(RTM_NEWROUTE, 0x405);
  req.route(route);
  const rtmsg* r = req.hdr();
  EXPECT_EQ(r->rtm_protocol, c.wantProto);
  EXPECT_EQ(r->rtm_scope, c.wantScope);
  EXPECT_EQ(r->rtm_table, RT_TABLE_MAIN);
  EXPECT_EQ(r->rtm_type, RTN_UNICAST);
  IPCidr target(c.target);
  EXPECT_EQ(r->rtm_family, target.addressFamily());
  EXPECT_EQ(r->rtm_dst_len, target.prefix_length());
  Table tb = attrsOf(req.nlh(), sizeof(rtmsg));
  ASSERT_NE(tb[RTA_DST], nullptr);
  EXPECT_EQ(IPAddress(r->rtm_family, mnl_attr_get_payload(tb[RTA_DST])), target.networkAddress());
  EXPECT_EQ(tb[RTA_GATEWAY] != nullptr, *c.gateway != '\0');
  EXPECT_EQ(tb[RTA_OIF], nullptr);
}

INSTANTIATE_TEST_SUITE_P(Cases, RouteRequest,
                         ::testing::Values(RouteCase{"10.1.0.0/16", "", 0, 139, RT_SCOPE_LINK},
                                           RouteCase{"10.1.0.0/16", "10.0.0.1", 0, 139, RT_SCOPE_UNIVERSE},
                                           RouteCase{"0.0.0.0/0", "10.0.0.1", 4, 4, RT_SCOPE_UNIVERSE},
                                           RouteCase{"fd00::/64", "", 0, 139, RT_SCOPE_LINK},
                                           RouteCase{"fd00::/64", "fe80::1", 139, 139, RT_SCOPE_UNIVERSE}));

TEST(NetlinkRequests, RouteCarriesSourceAndInterface) {
  Route route("192.168.7.0/24", "", "192.168.7.1", "");
  route.setInterface("eth9", 42);
  rtm_req req(RTM_NEWROUTE, 0x405);
  req.route(route).table(100).interface(7);
  Table tb = attrsOf(req.nlh(), sizeof(rtmsg));
  ASSERT_NE(tb[RTA_PREFSRC], nullptr);
  EXPECT_EQ(IPAddress(AF_INET, mnl_attr_get_payload(tb[RTA_PREFSRC])), IPAddress("192.168.7.1"));
  // 100 fits the 8-bit header field, so no RTA_TABLE attribute is written.
  EXPECT_EQ(req.hdr()->rtm_table, 100);
  EXPECT_EQ(tb[RTA_TABLE], nullptr);
  // The route's own interface comes first, the operation's second.
  std::vector<uint32_t> oifs;
  for (const nlattr* a : inOrder(req.nlh(), sizeof(rtmsg)))
    if (mnl_attr_get_type(a) == RTA_OIF) oifs.push_back(mnl_attr_get_u32(a));
  EXPECT_EQ(oifs, (std::vector<uint32_t>{42, 7}));
}

TEST(NetlinkRequests, TablesAboveEightBitsGoIntoTheTableAttribute) {
  rtm_req req(RTM_NEWROUTE, 0x405);
  req.table(1000);
  // The header field ends at 255, so it says unspecified and the 32-bit attribute has the number.
  EXPECT_EQ(req.hdr()->rtm_table, RT_TABLE_UNSPEC);
  Table tb = attrsOf(req.nlh(), sizeof(rtmsg));
  ASSERT_NE(tb[RTA_TABLE], nullptr);
  EXPECT_EQ(mnl_attr_get_u32(tb[RTA_TABLE]), 1000u);
}

TEST(NetlinkRequests, AddressesAndNeighbours) {
  for (const char* text : {"10.2.3.4/24", "fd00::5/64"}) {
    IPCidr cidr(text);
    ifa_req req(RTM_NEWADDR, 0x405);
    req.interface(3).address(cidr);
    EXPECT_EQ(req.hdr()->ifa_index, 3u);
    EXPECT_EQ(req.hdr()->ifa_prefixlen, cidr.prefix_length());
    EXPECT_EQ((req.hdr()->ifa_flags & IFA_F_NODAD) != 0, cidr.addressFamily() == AF_INET6) << text;
    Table tb = attrsOf(req.nlh(), sizeof(ifaddrmsg));
    ASSERT_NE(tb[IFA_LOCAL], nullptr);
    EXPECT_EQ(IPAddress(cidr.addressFamily(), mnl_attr_get_payload(tb[IFA_LOCAL])).toString(), cidr.plain());
  }

  // The default IPAddress is not valid, so the request has no NDA_DST and its family stays 0.
  Neighbor noDest(MACAddress("02:00:00:00:00:01"), IPAddress(), Neighbor::STATE_PERMANENT, "br0");
  ndm_req n(RTM_NEWNEIGH, 0x405);
  n.neighbor(noDest).interface(9);
  EXPECT_EQ(n.hdr()->ndm_family, 0);
  EXPECT_EQ(n.hdr()->ndm_state, Neighbor::STATE_PERMANENT);
  EXPECT_EQ(n.hdr()->ndm_ifindex, 9);
  Table tb = attrsOf(n.nlh(), sizeof(ndmsg));
  EXPECT_EQ(tb[NDA_DST], nullptr);
  ASSERT_NE(tb[NDA_LLADDR], nullptr);
  EXPECT_EQ(bytesOf(tb[NDA_LLADDR]), std::string("\x02\0\0\0\0\x01", 6));
}

TEST(NetlinkRequests, BridgeBody) {
  for (bool stp : {false, true}) {
    ifi_req req(RTM_NEWLINK, 0x605);
    buildBridge(req, "br-test", stp, true);
    // With every change bit set and the flags at 0, the request asks for all link flags to be
    // clear, so it creates the bridge without bringing it up.
    EXPECT_EQ(req.hdr()->ifi_change, 0xFFFFFFFFu);
    EXPECT_EQ(req.hdr()->ifi_flags, 0u);
    Table tb = attrsOf(req.nlh(), sizeof(ifinfomsg));
    ASSERT_NE(tb[IFLA_IFNAME], nullptr);
    EXPECT_STREQ(mnl_attr_get_str(tb[IFLA_IFNAME]), "br-test");
    Table info = nestedNetlinkRequests(tb[IFLA_LINKINFO]);
    EXPECT_STREQ(mnl_attr_get_str(info[IFLA_INFO_KIND]), "bridge");
    std::vector<uint16_t> order;
    for (const nlattr* a : inOrder(info[IFLA_INFO_DATA])) order.push_back(mnl_attr_get_type(a));
    std::vector<uint16_t> want{IFLA_BR_FORWARD_DELAY, IFLA_BR_STP_STATE};
    // The priority is written only with spanning tree on, and it stands between the state and the
    // netfilter settings.
    if (stp) want.push_back(IFLA_BR_PRIORITY);
    want.insert(want.end(), {IFLA_BR_NF_CALL_IPTABLES, IFLA_BR_NF_CALL_IP6TABLES, IFLA_BR_VLAN_DEFAULT_PVID});
    EXPECT_EQ(order, want);
    Table data = nestedNetlinkRequests(info[IFLA_INFO_DATA]);
    EXPECT_EQ(mnl_attr_get_u32(data[IFLA_BR_STP_STATE]), stp ? 1u : 0u);
    if (stp) {
      EXPECT_EQ(mnl_attr_get_u16(data[IFLA_BR_PRIORITY]), 61440);
    }
    EXPECT_EQ(mnl_attr_get_u8(data[IFLA_BR_NF_CALL_IPTABLES]), 1);
  }
}

TEST(NetlinkRequests, VlanAndDummyBodies) {
  ifi_req vlan(RTM_NEWLINK, 0x605);
  buildVlan(vlan, 4, "eth0.100", 100);
  Table tb = attrsOf(vlan.nlh(), sizeof(ifinfomsg));
  // The parent interface goes into IFLA_LINK by index, while the VLAN number sits two levels down,
  // in the data nest inside the link info.
  EXPECT_EQ(mnl_attr_get_u32(tb[IFLA_LINK]), 4u);
  EXPECT_STREQ(mnl_attr_get_str(tb[IFLA_IFNAME]), "eth0.100");
  EXPECT_EQ(vlan.hdr()->ifi_change, 0xFFFFFFFFu);
  Table info = nestedNetlinkRequests(tb[IFLA_LINKINFO]);
  EXPECT_STREQ(mnl_attr_get_str(info[IFLA_INFO_KIND]), "vlan");
  Table data = nestedNetlinkRequests(info[IFLA_INFO_DATA]);
  ASSERT_NE(data[IFLA_VLAN_ID], nullptr);
  EXPECT_EQ(mnl_attr_get_payload_len(data[IFLA_VLAN_ID]), 2u);
  EXPECT_EQ(mnl_attr_get_u16(data[IFLA_VLAN_ID]), 100);

  ifi_req dummy(RTM_NEWLINK, 0x605);
  buildDummy(dummy, "dum0");
  tb = attrsOf(dummy.nlh(), sizeof(ifinfomsg));
  EXPECT_STREQ(mnl_attr_get_str(tb[IFLA_IFNAME]), "dum0");
  info = nestedNetlinkRequests(tb[IFLA_LINKINFO]);
  EXPECT_STREQ(mnl_attr_get_str(info[IFLA_INFO_KIND]), "dummy");
  EXPECT_EQ(info[IFLA_INFO_DATA], nullptr);
}

TEST(NetlinkRequests, AnAttributeThatDoesNotFitSpoilsTheRecord) {
  ifi_req req(RTM_NEWLINK, 0x605);
  // The text alone is as long as kAttrSpace, so with the attribute header it cannot fit.
  req.ifname(std::string(ifi_req::kAttrSpace, 'x'));
  EXPECT_FALSE(req.fits());
  EXPECT_EQ(req.nlh()->nlmsg_len, 32u) << "nothing was written past the record";
}

TEST(NetlinkRequests, NamespaceAttribute) {
  struct stat self;
  ASSERT_EQ(::stat("/proc/self/ns/net", &self), 0);
  {
    ifi_req req(RTM_NEWLINK, 5);
    req.netns("/proc/self/ns/net");
    ASSERT_GE(req.netns_fd, 0);
    struct stat st;
    ASSERT_EQ(::fstat(req.netns_fd, &st), 0);
    // Equal inode numbers mean that the descriptor leads to the namespace this process is in.
    EXPECT_EQ(st.st_ino, self.st_ino);
    Table tb = attrsOf(req.nlh(), sizeof(ifinfomsg));
    // The attribute holds just the descriptor's number, so the record must keep it open until the
    // request has been sent.
    EXPECT_EQ(mnl_attr_get_u32(tb[IFLA_NET_NS_FD]), static_cast<uint32_t>(req.netns_fd));
  }
  // A name that does not exist and one that climbs out with .. both leave netns_fd at -1, which as
  // an unsigned attribute value is 0xFFFFFFFF.
  for (const char* name : {"no-such-namespace-here", "../../proc/self/ns/net"}) {
    ifi_req req(RTM_NEWLINK, 5);
    req.netns(name);
    EXPECT_EQ(req.netns_fd, -1) << name;
    Table tb = attrsOf(req.nlh(), sizeof(ifinfomsg));
    EXPECT_EQ(mnl_attr_get_u32(tb[IFLA_NET_NS_FD]), 0xFFFFFFFFu);
  }
}

TEST(NetlinkRequestsDeathTest, OneNamespacePerRecord) {
  // A record holds a single descriptor, so the second call stops at the check that netns_fd is
  // still -1.
  EXPECT_DEATH(
      {
        ifi_req req(RTM_NEWLINK, 5);
        req.netns("/proc/self/ns/net");
        req.netns("/proc/self/ns/net");
      },
      "netns_fd == -1");
}

// An NLMSG_ERROR message as the kernel sends it, optionally with the
// extended-ACK text after the echoed request.
std::vector<char> errorMessage(int error, const char* text, bool capped, uint32_t echoedLen = 28) {
  std::vector<char> buf(512, 0);
  nlmsghdr* n = mnl_nlmsg_put_header(buf.data());
  n->nlmsg_type = NLMSG_ERROR;
  auto* err = static_cast<nlmsgerr*>(mnl_nlmsg_put_extra_header(n, sizeof(nlmsgerr)));
  err->error = error;
  err->msg.nlmsg_len = echoedLen;
  err->msg.nlmsg_type = RTM_NEWROUTE;
  if (capped) {
    n->nlmsg_flags |= NLM_F_CAPPED;
  } else {
    // nlmsgerr already contains the echoed header, so an uncapped message adds the rest: for 28
    // bytes that is 28 - 16 = 12. A capped one stops after the header and its text follows
    // directly.
    mnl_nlmsg_put_extra_header(n, MNL_ALIGN(echoedLen) - sizeof(nlmsghdr));
  }
  if (text) {
    n->nlmsg_flags |= NLM_F_ACK_TLVS;
    mnl_attr_put_strz(n, NLMSGERR_ATTR_MSG, text);
  }
  // Cut to the message's real length, so the buffer ends where the message ends.
  buf.resize(n->nlmsg_len);
  return buf;
}

TEST(NetlinkRequests, ErrorCallback) {
  GlobalCapture capture;
  capture.lines.clear();  // lines kept from before the capture began
  auto ack = errorMessage(0, nullptr, true);
  // A value other than 0 beforehand makes it visible that the acknowledgement resets errno.
  errno = EIO;
  EXPECT_EQ(cb_error(reinterpret_cast<nlmsghdr*>(ack.data()), nullptr), MNL_CB_STOP);
  EXPECT_EQ(errno, 0);

  // The text begins at byte 36 of a capped message, 16 + 20, and at byte 48 when the 12 remaining
  // echoed bytes come first, so both flag settings are tried.
  for (bool capped : {true, false}) {
    capture.lines.clear();
    auto withText = errorMessage(-EEXIST, "File exists here", capped);
    EXPECT_EQ(cb_error(reinterpret_cast<nlmsghdr*>(withText.data()), nullptr), MNL_CB_ERROR);
    EXPECT_EQ(errno, EEXIST);
    ASSERT_EQ(capture.lines.size(), 1u);
    EXPECT_NE(capture.lines[0].content.find("Netlink returned error"), std::string::npos);
    EXPECT_NE(capture.lines[0].content.find("File exists here"), std::string::npos);
  }

  capture.lines.clear();
  auto silent = errorMessage(-ENODEV, nullptr, false);
  EXPECT_EQ(cb_error(reinterpret_cast<nlmsghdr*>(silent.data()), nullptr), MNL_CB_ERROR);
  EXPECT_EQ(errno, ENODEV);
  EXPECT_TRUE(capture.lines.empty());
}

TEST(NetlinkRequests, MalformedErrorMessagesAreRefused) {
  // The echoed length points far past the message: nothing beyond it is read.
  auto beyond = errorMessage(-EINVAL, nullptr, true, 0xFFFFFFF0u);
  auto* n = reinterpret_cast<nlmsghdr*>(beyond.data());
  // Built as capped, since padding for this length would run far out of the buffer; clearing the
  // flag then makes the message claim a full echo that is not there.
  n->nlmsg_flags &= ~NLM_F_CAPPED;
  EXPECT_EQ(cb_error(n, nullptr), MNL_CB_ERROR);
  EXPECT_EQ(errno, EINVAL);

  // Too short to hold the error record.
  std::vector<char> shortMsg(sizeof(nlmsghdr) + 4, 0);
  n = reinterpret_cast<nlmsghdr*>(shortMsg.data());
  // 20 bytes in all, where the header and nlmsgerr need 36.
  n->nlmsg_len = static_cast<uint32_t>(shortMsg.size());
  n->nlmsg_type = NLMSG_ERROR;
  EXPECT_EQ(cb_error(n, nullptr), MNL_CB_ERROR);
  EXPECT_EQ(errno, EBADMSG);

  // A message text without its terminating zero is not printed.
  auto unterminated = errorMessage(-EPERM, "abcd", true);
  n = reinterpret_cast<nlmsghdr*>(unterminated.data());
  auto* text = reinterpret_cast<nlattr*>(unterminated.data() + sizeof(nlmsghdr) + sizeof(nlmsgerr));
  // Four bytes of attribute header and the four letters, which leaves out the zero that the
  // builder wrote.
  text->nla_len = 4 + 4;
  std::memcpy(reinterpret_cast<char*>(text) + 4, "abcd", 4);
  n->nlmsg_len = sizeof(nlmsghdr) + sizeof(nlmsgerr) + 8;
  GlobalCapture capture;
  capture.lines.clear();
  EXPECT_EQ(cb_error(n, nullptr), MNL_CB_ERROR);
  // The error number still gets through; only the text is withheld.
  EXPECT_EQ(errno, EPERM);
  EXPECT_TRUE(capture.lines.empty());
}

TEST(NetlinkRequests, DatagramsWhoseMessagesOverrunAreRefused) {
  // Elements of nlmsghdr keep the buffer aligned. The first message claims 32 bytes, elements 0
  // and 1, and the second starts at element 2.
  std::vector<nlmsghdr> buf(8);
  std::memset(buf.data(), 0, sizeof(nlmsghdr) * buf.size());
  buf[0].nlmsg_len = sizeof(nlmsghdr) * 2;
  buf[2].nlmsg_len = sizeof(nlmsghdr);
  const size_t size = sizeof(nlmsghdr) * 3;
  EXPECT_TRUE(nl_datagram_ok(buf.data(), size));
  // 0 and 8 are shorter than a header, 48 runs past the 16 bytes left, and the last two would turn
  // negative in a signed length.
  for (uint32_t bad : {0u, 8u, static_cast<uint32_t>(size), 0x80000000u, 0xFFFFFFFFu}) {
    buf[2].nlmsg_len = bad;
    EXPECT_FALSE(nl_datagram_ok(buf.data(), size)) << bad;
  }
  EXPECT_FALSE(nl_msg_ok(buf.data(), sizeof(nlmsghdr) - 1));
}

// The last message's length is not a multiple of 4 and its padding was not
// received: libmnl would read its attributes up to 3 bytes past the data.
TEST(NetlinkRequests, UnpaddedLastMessageIsRefused) {
  // 21 bytes round up to 24: with 21 or 23 received the padding is short and the message is
  // refused, with 24 it passes.
  struct Case {
    uint32_t len;
    size_t received;
    bool ok;
  } cases[] = {
      {sizeof(nlmsghdr) + 5, sizeof(nlmsghdr) + 5, false},
      {sizeof(nlmsghdr) + 5, sizeof(nlmsghdr) + 7, false},
      {sizeof(nlmsghdr) + 5, sizeof(nlmsghdr) + 8, true},
      {sizeof(nlmsghdr) + 8, sizeof(nlmsghdr) + 8, true},
  };
  for (const Case& c : cases) {
    std::vector<char> bytes(c.received, 0);
    auto* n = reinterpret_cast<nlmsghdr*>(bytes.data());
    n->nlmsg_len = c.len;
    EXPECT_EQ(nl_msg_ok(n, c.received), c.ok) << c.len << " in " << c.received;
    EXPECT_EQ(nl_datagram_ok(bytes.data(), c.received), c.ok) << c.len << " in " << c.received;
  }
  // The same after a first, well-formed message.
  std::vector<char> two(sizeof(nlmsghdr) * 2 + 5, 0);
  reinterpret_cast<nlmsghdr*>(two.data())->nlmsg_len = sizeof(nlmsghdr);
  // The second message starts at byte 16 and ends at 37, the end of the data, where its padding
  // would need byte 40.
  reinterpret_cast<nlmsghdr*>(two.data() + sizeof(nlmsghdr))->nlmsg_len = sizeof(nlmsghdr) + 5;
  EXPECT_FALSE(nl_datagram_ok(two.data(), two.size()));
}

TEST(NetlinkRequests, ExchangeWithTheKernel) {
  mnl_socket* nl = open_rtnl_socket();
  ASSERT_NE(nl, nullptr);
  // A dump delivers every link and ends at NLMSG_DONE.
  ifi_req dump(RTM_GETLINK, NLM_F_REQUEST | NLM_F_ACK | NLM_F_DUMP);
  dump.hdr()->ifi_family = AF_PACKET;
  int links = 0;
  EXPECT_TRUE(do_request_response(nl, dump.nlh(), [&](const nlmsghdr* m) {
    if (m->nlmsg_type == RTM_NEWLINK) ++links;
    return MNL_CB_OK;
  }));
  // The loopback interface is present in a network namespace from the start, so at least one link
  // is reported.
  EXPECT_GE(links, 1);
  // A kernel error gives false with its errno.
  ifi_req missing(RTM_GETLINK, NLM_F_REQUEST | NLM_F_ACK);
  missing.ifname("nosuchlink0");
  EXPECT_FALSE(do_request_response(nl, missing.nlh(), cb_ok));
  EXPECT_EQ(errno, ENODEV);
  // A handler's error ends the exchange with failure.
  EXPECT_FALSE(do_request_response(nl, dump.nlh(), [](const nlmsghdr*) { return MNL_CB_ERROR; }));
  mnl_socket_close(nl);
  EXPECT_FALSE(do_request_response(nullptr, dump.nlh(), cb_ok));
}

}  // namespace
