/*
 * Probes hosts on one network interface, by ARP for IPv4 and by neighbour discovery for IPv6, and
 * records who answered, with which MAC address and how fast. The constructor opens the sockets,
 * addTarget gathers addresses, run sends the probes and collects answers, and getSuccessful and
 * getFailed then split the targets by outcome. Both receive paths end in accept, which updates the
 * shared targets map. A negative descriptor means that protocol is unavailable, and its senders do
 * nothing. setSource must come before run, which puts that address in its ARP requests; garp only
 * announces and uses no targets.
 */
#include "vantor-common/qvl-basic/linux/ARPing.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <netinet/icmp6.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "vantor-common/qvl-basic/linux/NetlinkLinux.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/time/Clock.h"
#include "vantor-common/qvl-basic/time/timeutils.h"

namespace {

BasicLog::Source* arpingLog() {
  static auto source = BasicLog::make_logsource_instance("map2");
  return source.get();
}

// 8 bytes of fixed fields plus two pairs of MAC and IPv4 address: 8 + 2 * (6 + 4) = 28.
constexpr size_t kArpLen = 28;
// 8 bytes of ICMPv6 header plus the 16-byte target address; options start here.
constexpr size_t kNdHeader = 24;
// In microseconds, as the 1e-6 factor in getSuccessful shows, so run waits up to one second.
constexpr int64_t kAllowance = 1000000;

// The wire layout for Ethernet and IPv4. The 16-bit fields are in network byte order and need
// htons or ntohs.
struct ArpPacket {
  uint16_t htype;
  uint16_t ptype;
  uint8_t hlen;
  uint8_t plen;
  uint16_t op;
  uint8_t sha[6];
  uint8_t spa[4];
  uint8_t tha[6];
  uint8_t tpa[4];
} __attribute__((packed));
// parseArp checks the length against kArpLen but copies sizeof(ArpPacket), so the two must agree.
static_assert(sizeof(ArpPacket) == kArpLen);

// A null dest gives an address for bind, where the interface and protocol suffice; sending also
// needs the hardware address.
sockaddr_ll linkAddr(int ifindex, const MACAddress* dest) {
  sockaddr_ll ll{};
  ll.sll_family = AF_PACKET;
  ll.sll_protocol = htons(ETH_P_ARP);
  ll.sll_ifindex = ifindex;
  if (dest) {
    ll.sll_halen = 6;
    std::memcpy(ll.sll_addr, dest->bytes(), 6);
  }
  return ll;
}

}  // namespace

namespace arping_detail {

// sender and mac are written only for a Reply. The sender MAC inside the packet must match the one
// the frame came from, or the packet counts as malformed.
ArpKind parseArp(const uint8_t* pkt, size_t len, const MACAddress& frameSrc, IPAddress& sender,
                 MACAddress& mac) {
  if (len < kArpLen) return ArpKind::Malformed;
  ArpPacket a;
  std::memcpy(&a, pkt, sizeof a);
  if (ntohs(a.htype) != 1 || ntohs(a.ptype) != ETH_P_IP || a.hlen != 6 || a.plen != 4 ||
      MACAddress(a.sha) != frameSrc)
    return ArpKind::Malformed;
  // Operation 2 is a reply; a well-formed request (1) is normal traffic and is ignored without a
  // log entry.
  if (ntohs(a.op) != 2) return ArpKind::Ignored;
  sender = IPAddress(AF_INET, a.spa);
  mac = MACAddress(a.sha);
  return ArpKind::Reply;
}

bool parseAdvert(const uint8_t* pkt, size_t len, MACAddress& mac) {
  if (len < kNdHeader || pkt[0] != ND_NEIGHBOR_ADVERT || pkt[1] != 0) return false;
  // off never passes len, so the unsigned subtraction cannot wrap. For a 32-byte advert, off is 24
  // and 8 bytes remain: one option, with its MAC at bytes 26 to 31.
  for (size_t off = kNdHeader; len - off >= 8;) {
    const uint8_t type = pkt[off], optlen = pkt[off + 1];
    // Lengths count units of 8 bytes; a zero would keep off in place and loop forever.
    if (optlen == 0) return false;
    if (type == ND_OPT_TARGET_LINKADDR && optlen == 1) {
      mac = MACAddress(pkt + off + 2);
      return true;
    }
    // An option of length 2 needs 16 bytes; with 8 left the packet is rejected before off can pass
    // the end.
    if (static_cast<size_t>(optlen) * 8 > len - off) return false;
    off += static_cast<size_t>(optlen) * 8;
  }
  return false;
}

}  // namespace arping_detail

ARPing::ARPing(const std::string& ifname, bool ipv6) {
  Netlink::LinkInfo info;
  {
    Netlink nl;
    if (!nl.getLinkInfo(ifname, info) || !info.up) return;
  }
  ifindex = static_cast<int>(info.ifindex);
  own_mac = info.mac;

  // With SOCK_DGRAM the kernel strips and builds the link header, so buffers start at the ARP
  // packet itself.
  arp_fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_ARP));
  if (arp_fd < 0) {
    QVL_LOG(arpingLog(), QVL_LOGLEVEL_ERROR, "ARPing failed to open ARP socket")
        .add("iface", ifname)
        .addSocketErrno();
  } else {
    sockaddr_ll ll = linkAddr(ifindex, nullptr);
    // Without the bind, ARP packets from other interfaces would arrive too.
    if (bind(arp_fd, reinterpret_cast<sockaddr*>(&ll), sizeof ll) < 0) {
      QVL_LOG(arpingLog(), QVL_LOGLEVEL_ERROR, "ARPing failed to bind raw socket")
          .add("iface", ifname)
          .addSocketErrno();
      close(arp_fd);
      // Stops the destructor from closing the descriptor twice and turns sendArp into a no-op.
      // IPv6 setup still goes ahead.
      arp_fd = -1;
    }
  }
  if (!ipv6) return;

  icmp6_fd = socket(AF_INET6, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMPV6);
  if (icmp6_fd < 0) {
    QVL_LOG(arpingLog(), QVL_LOGLEVEL_ERROR, "ARPing failed to open ICMPv6 socket")
        .add("iface", ifname)
        .addSocketErrno();
    return;
  }
  bool haveLL = false;
  {
    Netlink nl;
    nl.readAddrs(
        ifname,
        [&](const IPCidr& c) {
          if (c.address().isLinkLocal6()) {
            // With several link-local addresses, the last one reported wins.
            c.address().copyTo(ll_source);
            haveLL = true;
          }
        },
        AF_INET6);
  }
  // With no link-local address to bind to, the socket is tied to the interface by name instead.
  if (!haveLL) {
    if (setsockopt(icmp6_fd, SOL_SOCKET, SO_BINDTODEVICE, ifname.data(),
                   static_cast<socklen_t>(ifname.size())) < 0) {
      QVL_LOG(arpingLog(), QVL_LOGLEVEL_ERROR, "ARPing failed to bind ICMPv6 socket to interface")
          .add("iface", ifname)
          .addSocketErrno();
      close(icmp6_fd);
      icmp6_fd = -1;
      return;
    }
  } else {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = ll_source;
    // Link-local addresses repeat across interfaces, so bind needs the scope to know which one is
    // meant.
    sa.sin6_scope_id = static_cast<uint32_t>(ifindex);
    if (bind(icmp6_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
      QVL_LOG(arpingLog(), QVL_LOGLEVEL_ERROR, "ARPing unable to bind ICMPv6 socket")
          .add("iface", ifname)
          .add("address", SockAddr(sa).toString())
          .addSocketErrno();
      close(icmp6_fd);
      icmp6_fd = -1;
      return;
    }
  }
  // Only neighbour adverts pass. A failure is just a warning, since parseAdvert checks the type
  // again.
  icmp6_filter filter;
  ICMP6_FILTER_SETBLOCKALL(&filter);
  ICMP6_FILTER_SETPASS(ND_NEIGHBOR_ADVERT, &filter);
  if (setsockopt(icmp6_fd, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter) < 0)
    QVL_LOG(arpingLog(), QVL_LOGLEVEL_WARN, "ARPing failed configure ICMPv6 filter")
        .add("iface", ifname)
        .addSocketErrno();
}

ARPing::~ARPing() {
  if (arp_fd >= 0) close(arp_fd);
  if (icmp6_fd >= 0) close(icmp6_fd);
}

// targetMac goes into the packet while dest addresses the frame; a request carries zero in the
// first and may broadcast with the second. A failed send is not reported: the target simply stays
// unanswered.
void ARPing::sendArp(uint16_t op, const in_addr& senderIp, const MACAddress& targetMac,
                     const in_addr& targetIp, const MACAddress& dest) {
  if (arp_fd < 0) return;
  ArpPacket a{};
  a.htype = htons(1);
  a.ptype = htons(ETH_P_IP);
  a.hlen = 6;
  a.plen = 4;
  a.op = htons(op);
  std::memcpy(a.sha, own_mac.bytes(), 6);
  std::memcpy(a.spa, &senderIp, 4);
  std::memcpy(a.tha, targetMac.bytes(), 6);
  std::memcpy(a.tpa, &targetIp, 4);
  sockaddr_ll ll = linkAddr(ifindex, &dest);
  (void)!sendto(arp_fd, &a, sizeof a, 0, reinterpret_cast<sockaddr*>(&ll), sizeof ll);
}

void ARPing::garp(const IPAddress& address, bool reply) {
  in_addr a;
  if (address.addressFamily() != AF_INET || !address.copyTo(a)) return;
  // Sender and target IP are both the announced address, which is what makes the ARP gratuitous.
  sendArp(reply ? 2 : 1, a, reply ? own_mac : MACAddress::ZERO, a, MACAddress::BROADCAST);
}

ARPing& ARPing::setSource(const IPAddress& src) {
  if (src.addressFamily() == AF_INET) src.copyTo(source);
  return *this;
}

// False for a duplicate, whose first expected MAC is kept. IPv6 targets are refused when there is
// no ICMPv6 socket.
bool ARPing::addTarget(const IPAddress& address, const MACAddress& expected) {
  if (!address.isValid()) return false;
  if (address.addressFamily() == AF_INET6 && icmp6_fd < 0) return false;
  auto [it, added] = targets.emplace(address, Target());
  if (added) it->second.mac = expected;
  return added;
}

void ARPing::sendSolicit(const IPAddress& target) {
  if (icmp6_fd < 0) return;
  // 24 bytes of header and target plus one 8-byte option. The checksum stays zero because the
  // kernel fills it in for ICMPv6 raw sockets.
  uint8_t ns[32] = {};
  ns[0] = ND_NEIGHBOR_SOLICIT;
  std::memcpy(ns + 8, target.addr6(), 16);
  size_t len = kNdHeader;
  // Neighbour discovery forbids the source option when the source address is unspecified, so the
  // message then ends at 24 bytes.
  if (!IPAddress(ll_source).isAddrUnspecified()) {
    ns[24] = ND_OPT_SOURCE_LINKADDR;
    ns[25] = 1;
    std::memcpy(ns + 26, own_mac.bytes(), 6);
    len = 32;
  }
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  target.v6SolicitedNodeMcastAddress().copyTo(to.sin6_addr);
  iovec iov{ns, len};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_name = &to;
  msg.msg_namelen = sizeof to;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = IPPROTO_IPV6;
  c->cmsg_type = IPV6_HOPLIMIT;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  // Receivers drop neighbour discovery packets with any other hop limit, since 255 shows that no
  // router forwarded them.
  const int hops = 255;
  std::memcpy(CMSG_DATA(c), &hops, sizeof hops);
  (void)!sendmsg(icmp6_fd, &msg, 0);
}

// Answers from addresses that are not targets are dropped, as are MACs that cannot belong to a
// single host. A repeated answer overwrites the earlier time and MAC.
void ARPing::accept(const IPAddress& from, const MACAddress& mac) {
  auto it = targets.find(from);
  if (it == targets.end() || !mac.isUnicast() || mac == MACAddress::ZERO) return;
  it->second.replied = get_monotonic_time();
  it->second.mac = mac;
}

void ARPing::receiveArp() {
  uint8_t buf[1500];
  sockaddr_ll from{};
  socklen_t flen = sizeof from;
  ssize_t n = recvfrom(arp_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
  if (n < 0) {
    QVL_LOG(arpingLog(), QVL_LOGLEVEL_NOTICE, "ARPing recv error").addSocketErrno();
    return;
  }
  // Taken from the link layer's address rather than the packet, so parseArp can compare the two.
  const MACAddress frameSrc(from.sll_addr);
  IPAddress sender;
  MACAddress mac;
  switch (arping_detail::parseArp(buf, static_cast<size_t>(n), frameSrc, sender, mac)) {
    case arping_detail::ArpKind::Malformed:
      QVL_LOG(arpingLog(), QVL_LOGLEVEL_NOTICE, "ARPing received malformed ARP packet")
          .add("src", frameSrc.toString());
      break;
    case arping_detail::ArpKind::Ignored:
      break;
    case arping_detail::ArpKind::Reply:
      accept(sender, mac);
      break;
  }
}

void ARPing::receiveIcmp6() {
  uint8_t buf[1500];
  sockaddr_in6 from{};
  socklen_t flen = sizeof from;
  ssize_t n = recvfrom(icmp6_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
  if (n < 0) {
    QVL_LOG(arpingLog(), QVL_LOGLEVEL_NOTICE, "ARPing ICMPv6 recv error").addSocketErrno();
    return;
  }
  if (static_cast<size_t>(n) < kNdHeader) {
    QVL_LOG(arpingLog(), QVL_LOGLEVEL_NOTICE, "ARPing received malformed ICMPv6 packet")
        .add("src", SockAddr(from).toString());
    return;
  }
  MACAddress mac;
  // An ICMPv6 raw socket delivers no IPv6 header, so buf starts at the message type and the sender
  // comes from recvfrom.
  if (arping_detail::parseAdvert(buf, static_cast<size_t>(n), mac)) accept(IPAddress(from.sin6_addr), mac);
}

bool ARPing::allAnswered() const {
  // An empty set counts as not answered, so run tests for it separately.
  if (targets.empty()) return false;
  for (const auto& [a, t] : targets)
    if (!t.replied) return false;
  return true;
}

void ARPing::run() {
  for (auto& [addr, t] : targets) {
    if (addr.addressFamily() == AF_INET) {
      in_addr tip;
      addr.copyTo(tip);
      // A known MAC is probed directly; otherwise the request is broadcast.
      sendArp(1, source, MACAddress::ZERO, tip, t.mac.isValid() ? t.mac : MACAddress::BROADCAST);
    } else {
      sendSolicit(addr);
    }
    t.sent = get_monotonic_time();
  }
  // Set after the last probe, so even that target gets the full allowance.
  const int64_t deadline = get_monotonic_time() + kAllowance;
  for (;;) {
    // poll, not select: a descriptor above FD_SETSIZE must not overrun a set.
    pollfd fds[2] = {{arp_fd, POLLIN, 0}, {icmp6_fd, POLLIN, 0}};
    const int64_t left = deadline - get_monotonic_time();
    // poll skips negative descriptors, so a missing socket needs no special case here.
    int rc = left <= 0 ? 0 : qvl::waitReadable(fds, deadline);
    if (rc < 0) {
      // The deadline is absolute, so interrupted waits do not lengthen the run.
      if (errno == EINTR) continue;
      QVL_LOG(arpingLog(), QVL_LOGLEVEL_ERROR, "ARPing select error").addErrno();
      return;
    }
    if (rc == 0) return;
    // One packet is read per turn. If both sockets are ready, ARP goes first and the next poll
    // reports the other again.
    if (fds[0].revents & POLLIN)
      receiveArp();
    else if (fds[1].revents & POLLIN)
      receiveIcmp6();
    if (targets.empty() || allAnswered()) return;
  }
}

std::map<IPAddress, std::pair<MACAddress, double>> ARPing::getSuccessful() const {
  std::map<IPAddress, std::pair<MACAddress, double>> out;
  getSuccessful(out);
  return out;
}

void ARPing::getSuccessful(std::map<IPAddress, std::pair<MACAddress, double>>& out) const {
  // A zero replied means no answer. Times become seconds: a difference of 2500 gives 0.0025.
  // emplace keeps entries already in out.
  for (const auto& [a, t] : targets)
    if (t.replied) out.emplace(a, std::make_pair(t.mac, static_cast<double>(t.replied - t.sent) * 1e-6));
}

std::set<IPAddress> ARPing::getFailed() const {
  std::set<IPAddress> out;
  for (const auto& [a, t] : targets)
    if (!t.replied) out.insert(a);
  return out;
}
