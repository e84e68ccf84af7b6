/*
 * Tests neighbour probing over ARP and IPv6 neighbour solicitation at two levels. The first two
 * tests feed hand-built packets to the parsers and need no network. The live tests need root: they
 * join two network namespaces with a veth pair, enter one of them and run ARPing there, while the
 * other end answers, records frames or forges replies. Targets are added before run, and the
 * successful and failed sets are read after it. Sockets belong to the namespace in which they are
 * opened, so the order of entering namespaces and opening sockets matters throughout.
 */
#include "vantor-common/qvl-basic/linux/ARPing.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "support/Netns.h"
#include "support/Root.h"
#include "vantor-common/qvl-basic/linux/LinuxNamespaces.h"

using arping_detail::ArpKind;
using velomar::test::TestNetns;
using velomar::test::VethPair;

namespace {

// Builds the 28-byte ARP body for Ethernet and IPv4, without a frame header. After the 8 fixed
// bytes come the sender MAC at offset 8, sender IP at 14, target MAC at 18 and target IP at 24;
// the capture checks below rely on these offsets.
std::vector<uint8_t> arp(uint16_t op, const MACAddress& sha, const char* spa, const MACAddress& tha,
                         const char* tpa) {
  std::vector<uint8_t> p{0, 1, 8, 0, 6, 4, static_cast<uint8_t>(op >> 8), static_cast<uint8_t>(op)};
  p.insert(p.end(), sha.bytes(), sha.bytes() + 6);
  in_addr a;
  // inet_pton stores the address in network byte order, so its bytes can be copied as they stand.
  inet_pton(AF_INET, spa, &a);
  p.insert(p.end(), reinterpret_cast<uint8_t*>(&a), reinterpret_cast<uint8_t*>(&a) + 4);
  p.insert(p.end(), tha.bytes(), tha.bytes() + 6);
  inet_pton(AF_INET, tpa, &a);
  p.insert(p.end(), reinterpret_cast<uint8_t*>(&a), reinterpret_cast<uint8_t*>(&a) + 4);
  return p;
}

TEST(ARPing, ParsesArpPackets) {
  const MACAddress peer("02:00:00:00:00:02");
  // frame is the source MAC of the enclosing frame, which must equal the sender MAC inside the
  // packet. The short case has 27 bytes, one less than a whole ARP body.
  struct Case {
    const char* what;
    std::vector<uint8_t> pkt;
    MACAddress frame;
    ArpKind kind;
  } cases[] = {
      {"reply", arp(2, peer, "10.0.0.2", MACAddress::ZERO, "10.0.0.1"), peer, ArpKind::Reply},
      {"request", arp(1, peer, "10.0.0.2", MACAddress::ZERO, "10.0.0.1"), peer, ArpKind::Ignored},
      {"sender not the frame's source", arp(2, peer, "10.0.0.2", MACAddress::ZERO, "10.0.0.1"),
       MACAddress("02:00:00:00:00:03"), ArpKind::Malformed},
      {"short", std::vector<uint8_t>(27, 0), peer, ArpKind::Malformed},
      {"empty", {}, peer, ArpKind::Malformed},
  };
  for (const auto& c : cases) {
    IPAddress sender;
    MACAddress mac;
    EXPECT_EQ(arping_detail::parseArp(c.pkt.data(), c.pkt.size(), c.frame, sender, mac), c.kind) << c.what;
    // The outputs are checked for replies alone; the other kinds promise nothing about them.
    if (c.kind == ArpKind::Reply) {
      EXPECT_EQ(sender, IPAddress("10.0.0.2"));
      EXPECT_EQ(mac, peer);
    }
  }
  // Flips the lowest bit of one header byte at a time: hardware type 1 becomes 0, protocol 0x0800
  // becomes 0x0801, and the address lengths 6 and 4 become 7 and 5. Each change alone must make
  // the packet malformed.
  for (size_t field : {1u, 3u, 4u, 5u}) {
    auto p = arp(2, peer, "10.0.0.2", MACAddress::ZERO, "10.0.0.1");
    p[field] ^= 1;
    IPAddress sender;
    MACAddress mac;
    EXPECT_EQ(arping_detail::parseArp(p.data(), p.size(), peer, sender, mac), ArpKind::Malformed) << field;
  }
}

TEST(ARPing, ParsesNeighbourAdvertisements) {
  // The fixed part of a neighbour advertisement: 8 bytes of ICMPv6 header with type 136 and code
  // 0, then the 16-byte target address. Options start at offset 24.
  std::vector<uint8_t> head(24, 0);
  head[0] = 136;
  // An option is a type byte, a length byte in units of 8 bytes, and data. Length 1 thus means 8
  // bytes in total, which leaves 6 for a MAC.
  const std::vector<uint8_t> nonce{14, 1, 1, 2, 3, 4, 5, 6};
  const std::vector<uint8_t> tlla{2, 1, 2, 0, 0, 0, 0, 9};
  // The source option ends in 8 and the target option in 9, so taking the MAC from the wrong
  // option would show.
  const std::vector<uint8_t> slla{1, 1, 2, 0, 0, 0, 0, 8};
  auto join = [&](std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out(head);
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  std::vector<uint8_t> wrongCode = join({tlla});
  wrongCode[1] = 1;
  // The option still claims 8 bytes but 7 are left, so reading the whole MAC would run past the
  // end.
  std::vector<uint8_t> truncated = join({tlla});
  truncated.pop_back();
  // Length 2 claims 16 bytes where 8 follow.
  std::vector<uint8_t> longOpt = join({std::vector<uint8_t>{2, 2, 2, 0, 0, 0, 0, 9}});
  struct Case {
    const char* what;
    std::vector<uint8_t> pkt;
    bool ok;
  } cases[] = {
      {"target option", join({tlla}), true},
      {"after other options", join({slla, nonce, tlla}), true},
      {"no target option", join({slla}), false},
      {"no options", head, false},
      {"zero-length option ends the scan", join({std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0}, tlla}), false},
      {"option length past the end", join({std::vector<uint8_t>{1, 200, 0, 0, 0, 0, 0, 0}, tlla}), false},
      {"target option of other length", longOpt, false},
      {"truncated option", truncated, false},
      {"code 1", wrongCode, false},
      {"short", std::vector<uint8_t>(23, 0), false},
  };
  // In the zero-length case a good target option follows, but it must not be found: a length of 0
  // gives no way to step on to the next option.
  for (const auto& c : cases) {
    MACAddress mac;
    EXPECT_EQ(arping_detail::parseAdvert(c.pkt.data(), c.pkt.size(), mac), c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(mac, MACAddress("02:00:00:00:00:09")) << c.what;
    }
  }
}

// Namespace "a" holds ava (10.8.0.1, fe80::8:1), its peer avb in "b"
// holds 10.8.0.2 and fd00:8::2.
struct ArpNet {
  ArpNet() : a("aa"), b("ab"), veth(&a, "ava", &b, "avb") {
    a.ip({"addr", "add", "10.8.0.1/24", "dev", "ava"});
    b.ip({"addr", "add", "10.8.0.2/24", "dev", "avb"});
    // The kernel's own link-local address is tentative for a while: use one
    // that is ready at once.
    a.ip({"-6", "addr", "flush", "dev", "ava", "scope", "link"});
    a.ip({"-6", "addr", "add", "fe80::8:1/64", "dev", "ava", "nodad"});
    // nodad skips duplicate address detection, so the global addresses can be used at once too.
    // Without it the first solicitations could go out before the addresses are ready.
    a.ip({"-6", "addr", "add", "fd00:8::1/64", "dev", "ava", "nodad"});
    b.ip({"-6", "addr", "add", "fd00:8::2/64", "dev", "avb", "nodad"});
  }
  MACAddress mac(const TestNetns& ns, const std::string& dev) const {
    auto r = ns.exec({"cat", "/sys/class/net/" + dev + "/address"});
    // A MAC in text form has 17 characters; the cut drops the newline that ends the sysfs file.
    return MACAddress(r.out.substr(0, 17));
  }
  // The namespaces must be declared before veth: members are built in this order and destroyed in
  // reverse, so the pair gets finished namespaces and goes away before them.
  TestNetns a, b;
  VethPair veth;
};

TEST(ARPingLive, NeighboursAnswerOverArpAndSolicitation) {
  VELOMAR_REQUIRE_ROOT();
  ArpNet net;
  const MACAddress peer = net.mac(net.b, "avb");
  // ARPing must be created after this line, so that it looks up ava and opens its sockets in
  // namespace a.
  LXNS::ScopedNamespace in(net.a.name(), "test");
  ARPing arping("ava", true);
  arping.setSource(IPAddress("10.8.0.1")).setSource(IPAddress("fd00::1"));
  EXPECT_TRUE(arping.addTarget(IPAddress("10.8.0.2"), MACAddress::ZERO));
  EXPECT_TRUE(arping.addTarget(IPAddress("fd00:8::2"), MACAddress::ZERO));
  EXPECT_TRUE(arping.addTarget(IPAddress("10.8.0.99"), MACAddress::ZERO));
  // A target is known by its IP alone, so a repeat is refused even with another MAC. The unset
  // address below is refused as well, and the count stays at 3.
  EXPECT_FALSE(arping.addTarget(IPAddress("10.8.0.2"), peer));
  EXPECT_FALSE(arping.addTarget(IPAddress(), peer));
  EXPECT_EQ(arping.numTargets(), 3u);
  arping.run();
  auto ok = arping.getSuccessful();
  ASSERT_EQ(ok.size(), 2u);
  EXPECT_EQ(ok[IPAddress("10.8.0.2")].first, peer);
  EXPECT_EQ(ok[IPAddress("fd00:8::2")].first, peer);
  EXPECT_GE(ok[IPAddress("10.8.0.2")].second, 0.0);
  EXPECT_EQ(arping.getFailed(), std::set<IPAddress>{IPAddress("10.8.0.99")});
  // The time of -1.0 cannot come from a real measurement, so it shows whether the call overwrote
  // the entry. The IPv6 target is new to the map and brings it to two entries.
  std::map<IPAddress, std::pair<MACAddress, double>> into{{IPAddress("10.8.0.2"), {MACAddress::ZERO, -1.0}}};
  arping.getSuccessful(into);
  EXPECT_EQ(into[IPAddress("10.8.0.2")].second, -1.0) << "a present key keeps its value";
  EXPECT_EQ(into.size(), 2u);
}

// Runs once with an interface that is down and once with a name that does not exist. The IPv6
// target is refused when added, while the IPv4 one is accepted and reported as failed after run.
TEST(ARPingLive, DownInterfaceOpensNothing) {
  VELOMAR_REQUIRE_ROOT();
  ArpNet net;
  net.a.ip({"link", "set", "ava", "down"});
  LXNS::ScopedNamespace in(net.a.name(), "test");
  for (const char* name : {"ava", "nosuchif0"}) {
    ARPing arping(name, true);
    EXPECT_FALSE(arping.addTarget(IPAddress("fd00:8::2"), MACAddress::ZERO)) << name;
    EXPECT_TRUE(arping.addTarget(IPAddress("10.8.0.2"), MACAddress::ZERO)) << name;
    arping.garp(IPAddress("10.8.0.1"), false);
    arping.run();
    EXPECT_EQ(arping.getFailed().size(), 1u) << name;
  }
}

// Frames that arrive on a packet socket in namespace b.
struct Capture {
  explicit Capture(const TestNetns& ns, const char* dev) {
    // The socket stays in this namespace after the constructor returns, so next can be called
    // while the thread is in namespace a.
    LXNS::ScopedNamespace in(ns.name(), "test");
    // SOCK_DGRAM makes the kernel strip the Ethernet header, so received data starts at the ARP
    // body.
    fd = socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_ARP));
    sockaddr_ll ll{};
    ll.sll_family = AF_PACKET;
    ll.sll_protocol = htons(ETH_P_ARP);
    ll.sll_ifindex = static_cast<int>(if_nametoindex(dev));
    bind(fd, reinterpret_cast<sockaddr*>(&ll), sizeof ll);
  }
  ~Capture() { close(fd); }
  // The next ARP packet whose target IP is tpa, with its packet type.
  bool next(const std::vector<uint8_t>& tpa, std::vector<uint8_t>& pkt, int& pkttype) {
    // The deadline covers the whole search: other ARP traffic is skipped without extending it, and
    // the short polls let the loop notice when the 2 seconds are over.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      uint8_t buf[1500];
      sockaddr_ll from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // The length is tested first, because the target IP fills bytes 24 to 27 and a shorter
      // packet would leave them unset. Callers may then index up to byte 27.
      if (n < 28 || !std::equal(tpa.begin(), tpa.end(), buf + 24)) continue;
      pkt.assign(buf, buf + n);
      pkttype = from.sll_pkttype;
      return true;
    }
    return false;
  }
  int fd = -1;
};

TEST(ARPingLive, GratuitousArpInBothForms) {
  VELOMAR_REQUIRE_ROOT();
  ArpNet net;
  const MACAddress own = net.mac(net.a, "ava");
  // The capture must be open before anything is sent, as a packet socket does not see earlier
  // frames.
  Capture cap(net.b, "avb");
  LXNS::ScopedNamespace in(net.a.name(), "test");
  ARPing arping("ava", false);
  arping.garp(IPAddress("fd00:8::1"), false);  // not IPv4: nothing goes out
  const std::vector<uint8_t> ip{10, 0, 0, 5};
  for (bool reply : {false, true}) {
    arping.garp(IPAddress("10.0.0.5"), reply);
    std::vector<uint8_t> pkt;
    int type = -1;
    ASSERT_TRUE(cap.next(ip, pkt, type)) << reply;
    EXPECT_EQ(type, PACKET_BROADCAST);
    // Byte 7 is the low byte of the operation: 1 for a request, 2 for a reply. The sender and
    // target IP are the announced address in both forms.
    EXPECT_EQ(pkt[7], reply ? 2 : 1);
    EXPECT_EQ(MACAddress(&pkt[8]), own);
    EXPECT_TRUE(std::equal(ip.begin(), ip.end(), &pkt[14]));
    // The reply form repeats the sender's own MAC as target MAC, while the request form leaves it
    // zero.
    EXPECT_EQ(MACAddress(&pkt[18]), reply ? own : MACAddress::ZERO);
  }
}

TEST(ARPingLive, RequestGoesToTheExpectedMacFromZeroSource) {
  VELOMAR_REQUIRE_ROOT();
  ArpNet net;
  const MACAddress peer = net.mac(net.b, "avb");
  Capture cap(net.b, "avb");
  LXNS::ScopedNamespace in(net.a.name(), "test");
  // No setSource call follows, which is why the request carries sender address 0.0.0.0.
  ARPing arping("ava", false);
  ASSERT_TRUE(arping.addTarget(IPAddress("10.8.0.2"), peer));
  arping.run();
  std::vector<uint8_t> pkt;
  int type = -1;
  ASSERT_TRUE(cap.next({10, 8, 0, 2}, pkt, type));
  // The kernel marks a frame PACKET_HOST when its destination is the receiving interface's own
  // MAC; a broadcast request would arrive as PACKET_BROADCAST.
  EXPECT_EQ(type, PACKET_HOST) << "unicast to the expected MAC";
  EXPECT_EQ(pkt[7], 1);
  EXPECT_TRUE(std::all_of(&pkt[14], &pkt[18], [](uint8_t b) { return b == 0; })) << "sender 0.0.0.0";
}

// Replies for 10.8.0.77 that a packet socket in b forges whole, frame
// source included: only the one from a unicast MAC counts.
TEST(ARPingLive, RepliesFromMulticastOrZeroMacAreRefused) {
  VELOMAR_REQUIRE_ROOT();
  ArpNet net;
  int fd;
  int ifindex;
  {
    // The inner scope leaves namespace b before the test enters a, yet the socket goes on sending
    // from b. The interface index is also looked up here because it has meaning within its
    // namespace.
    LXNS::ScopedNamespace in(net.b.name(), "test");
    fd = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ARP));
    ifindex = static_cast<int>(if_nametoindex("avb"));
  }
  ASSERT_GE(fd, 0);
  // The forged MAC is used both as frame source and as ARP sender, so the reply passes the check
  // that the two agree and just the kind of MAC can get it refused. SOCK_RAW lets the test write
  // this frame header itself.
  auto forge = [&](const MACAddress& sha) {
    std::vector<uint8_t> frame(6, 0xff);
    frame.insert(frame.end(), sha.bytes(), sha.bytes() + 6);
    frame.insert(frame.end(), {0x08, 0x06});
    auto p = arp(2, sha, "10.8.0.77", MACAddress::ZERO, "10.8.0.1");
    frame.insert(frame.end(), p.begin(), p.end());
    sockaddr_ll ll{};
    ll.sll_family = AF_PACKET;
    ll.sll_ifindex = ifindex;
    ASSERT_EQ(sendto(fd, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&ll), sizeof ll),
              static_cast<ssize_t>(frame.size()));
  };
  LXNS::ScopedNamespace in(net.a.name(), "test");
  ARPing arping("ava", false);
  // The target is added before any reply is forged, because the replies are sent ahead of run and
  // must wait on a socket that is already open.
  ASSERT_TRUE(arping.addTarget(IPAddress("10.8.0.77"), MACAddress::ZERO));
  for (const MACAddress& bad : {MACAddress("01:00:5e:00:00:01"), MACAddress::BROADCAST, MACAddress::ZERO})
    forge(bad);
  arping.run();
  EXPECT_EQ(arping.getFailed().size(), 1u);
  const MACAddress good("02:00:00:00:00:77");
  forge(good);
  // A second run on the same object tries the failed target again, and the waiting good reply
  // moves it to the successful set.
  arping.run();
  auto ok = arping.getSuccessful();
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok.begin()->second.first, good);
  close(fd);
}

}  // namespace
