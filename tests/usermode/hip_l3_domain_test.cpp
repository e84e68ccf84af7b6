// The L3 domain: addresses, routes, lookups, its text form, and the ARP
// and neighbour discovery it answers and sends.
#include "usermode/hip_l3_domain.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "IcmpTestFrames.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"

namespace {

using namespace velomar::test;

// Domains from init_l3_domain are released through shutdown_l3_domain, so the smart pointer needs
// this deleter instead of plain delete.
struct DomainFree {
  void operator()(l3_domain* d) const { shutdown_l3_domain(d); }
};
using Domain = std::unique_ptr<l3_domain, DomainFree>;

// The LSI domain of a TAP device: our MAC, the LSI/8 and the HIT/28.
Domain lsiDomain() {
  Domain d(init_l3_domain("4a:06:6a:02:03:04"));
  EXPECT_EQ(l3_domain_add_local_ip(d.get(), "1.2.3.4/8"), 1);
  // The HIT keeps all its 128 bits; the /28 only says which network it belongs to. Lookups for
  // neighbours use the full address, the text form prints both.
  EXPECT_EQ(l3_domain_add_local_ip(d.get(), "2001:1a:b0c1:d2e3:f405:1627:3849:5a6b/28"), 1);
  return d;
}

IPAddress ipHipL3Domain(const char* text) {
  return IPAddress(std::string(text));
}

IPCidr cidr(const char* text) {
  return IPCidr(std::string(text));
}

// Keeps only the lines of one log source, so that a test can demand silence from it without being
// disturbed by other sources.
std::vector<CapturedLine> linesOf(GlobalCapture& capture, const char* source) {
  std::vector<CapturedLine> out;
  for (const CapturedLine& l : capture.lines)
    if (l.source == source) out.push_back(l);
  return out;
}

bool hasLineHipL3Domain(const std::vector<CapturedLine>& lines, qvl_loglevel level, const std::string& text) {
  for (const CapturedLine& l : lines)
    if (l.level == level && l.content == text) return true;
  return false;
}

bool hasPrefix(const std::vector<CapturedLine>& lines, qvl_loglevel level, const std::string& text) {
  // rfind with position 0 can match only at the very start, so this tests for a prefix. It suits
  // lines whose tail lists the fields of the frame.
  for (const CapturedLine& l : lines)
    if (l.level == level && l.content.rfind(text, 0) == 0) return true;
  return false;
}

TEST(L3Domain, LocalAddresses) {
  l3_domain d(MACAddress(std::string("4a:06:6a:02:03:04")));
  EXPECT_TRUE(d.add_local_ip(cidr("1.2.3.4/8")));
  EXPECT_FALSE(d.add_local_ip(cidr("1.2.3.4/16")));
  EXPECT_FALSE(d.remove_local_ip(cidr("1.2.3.4/16")));
  // An address without a family serves as requester here, since the lookup depends on the target
  // alone.
  EXPECT_NE(d.neighbor_lookup(IPAddress(), ipHipL3Domain("1.2.3.4")), nullptr);
  EXPECT_TRUE(d.remove_local_ip(cidr("1.2.3.4/8")));
  EXPECT_EQ(d.neighbor_lookup(IPAddress(), ipHipL3Domain("1.2.3.4")), nullptr);
  EXPECT_FALSE(d.remove_local_ip(cidr("1.2.3.4/8")));

  // Texts that give no valid prefix are refused by the flat form.
  Domain flat(init_l3_domain("4a:06:6a:02:03:04"));
  // The lengths are not a number, above 32 for IPv4 and above 128 for IPv6; each must give 0
  // rather than a clipped prefix.
  for (const char* text : {"1.2.3.4/x", "1.2.3.4/33", "2001:db8::1/129", "nonsense", ""}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(l3_domain_add_local_ip(flat.get(), text), 0);
  }
  EXPECT_EQ(l3_domain_add_local_ip(flat.get(), "2001:db8::1/64"), 1);
  // A valid text can still return 0: the address is already there.
  EXPECT_EQ(l3_domain_add_local_ip(flat.get(), "2001:db8::1/64"), 0);
}

TEST(L3Domain, NeighborLookupIsExactAndIgnoresTheRequester) {
  Domain d = lsiDomain();
  struct Case {
    const char* requester;
    const char* target;
    bool ours;
  };
  const Case cases[] = {
      {"1.9.9.9", "1.2.3.4", true},
      {"10.0.0.1", "1.2.3.4", true},
      {"1.9.9.9", "1.2.3.5", false},
      {"2001:10::1", "2001:1a:b0c1:d2e3:f405:1627:3849:5a6b", true},
      {"2001:10::1", "2001:1a:b0c1:d2e3:f405:1627:3849:5a6c", false},
      {"1.9.9.9", "::ffff:1.2.3.4", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const MACAddress* mac = d->neighbor_lookup(ipHipL3Domain(c.requester), ipHipL3Domain(c.target));
    EXPECT_EQ(mac != nullptr, c.ours);
    // Only dereferenced when there is a result; a wrong null is already reported by the check
    // above.
    if (mac) {
      EXPECT_EQ(*mac, MACAddress(std::string("4a:06:6a:02:03:04")));
    }
  }
}

// A route is accepted only if its next hop lies directly on a local network and its prefix is not
// routed yet. The additions run in order and share one domain, so each later row and the lookups
// depend on the routes accepted before.
TEST(L3Domain, RoutesAndNextHops) {
  Domain d(init_l3_domain("4a:06:6a:02:03:04"));
  ASSERT_EQ(l3_domain_add_local_ip(d.get(), "192.168.1.5/24"), 1);
  ASSERT_EQ(l3_domain_add_local_ip(d.get(), "2001:db8:1::5/64"), 1);
  struct Add {
    const char* prefix;
    const char* nextHop;
    int added;
  };
  // clang-format off
  const Add adds[] = {
      {"10.0.0.0/8", "192.168.1.1", 1},
      {"10.0.0.0/8", "192.168.1.2", 0},       // already routed
      {"172.16.0.0/12", "192.168.2.1", 0},    // next hop on no local network
      {"10.1.0.0/16", "10.0.0.1", 0},         // next hop only through a route
      {"10.0.0.0/x", "192.168.1.1", 0},
      {"10.2.0.0/16", "not an address", 0},
      {"10.3.0.0/16", "2001:db8:1::1", 1},    // families may differ
      {"2001:db8:2::/48", "2001:db8:1::1", 1},
      {"0.0.0.0/0", "192.168.1.254", 1},
  };
  // clang-format on
  for (const Add& a : adds) {
    SCOPED_TRACE(std::string(a.prefix) + " via " + a.nextHop);
    EXPECT_EQ(l3_domain_add_route(d.get(), a.prefix, a.nextHop), a.added);
  }
  struct Lookup {
    const char* destination;
    const char* nextHop;  // null: none
    const char* source;
  };
  // clang-format off
  const Lookup lookups[] = {
      {"192.168.1.77", "192.168.1.77", "192.168.1.5"},
      {"10.1.2.3", "192.168.1.1", "192.168.1.5"},
      {"10.3.0.9", "2001:db8:1::1", "2001:db8:1::5"},
      {"8.8.8.8", "192.168.1.254", "192.168.1.5"},
      {"2001:db8:2:1::9", "2001:db8:1::1", "2001:db8:1::5"},
      {"2001:db8:3::9", nullptr, nullptr},
  };
  // clang-format on
  for (const Lookup& l : lookups) {
    SCOPED_TRACE(l.destination);
    const std::optional<IPAddress> hop = d->next_hop_lookup(ipHipL3Domain(l.destination));
    const IPAddress* source = d->source_ip_lookup(ipHipL3Domain(l.destination));
    if (!l.nextHop) {
      EXPECT_FALSE(hop.has_value());
      EXPECT_EQ(source, nullptr);
      continue;
    }
    ASSERT_TRUE(hop.has_value());
    EXPECT_EQ(*hop, ipHipL3Domain(l.nextHop));
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(*source, ipHipL3Domain(l.source));
  }
}

TEST(L3Domain, RoutesThatLeadInACircleResolveToNothing) {
  l3_domain d(MACAddress(std::string("4a:06:6a:02:03:04")));
  ASSERT_TRUE(d.add_local_ip(cidr("192.168.1.5/24")));
  ASSERT_TRUE(d.add_local_ip(cidr("10.0.0.5/8")));
  // Both routes are accepted because each next hop is on a local network at the time of adding.
  ASSERT_TRUE(d.add_route(cidr("10.0.0.0/8"), ipHipL3Domain("192.168.1.1")));
  ASSERT_TRUE(d.add_route(cidr("192.168.1.0/24"), ipHipL3Domain("10.0.0.1")));
  EXPECT_EQ(d.next_hop_lookup(ipHipL3Domain("10.1.2.3")), ipHipL3Domain("10.1.2.3"));
  // With both networks gone each route's next hop leads to the other.
  ASSERT_TRUE(d.remove_local_ip(cidr("192.168.1.5/24")));
  ASSERT_TRUE(d.remove_local_ip(cidr("10.0.0.5/8")));
  EXPECT_FALSE(d.next_hop_lookup(ipHipL3Domain("10.1.2.3")).has_value());
  EXPECT_EQ(d.source_ip_lookup(ipHipL3Domain("192.168.1.9")), nullptr);
}

TEST(L3Domain, RemoveRouteNeedsPrefixAndNextHop) {
  l3_domain d(MACAddress(std::string("4a:06:6a:02:03:04")));
  ASSERT_TRUE(d.add_local_ip(cidr("192.168.1.5/24")));
  ASSERT_TRUE(d.add_route(cidr("10.0.0.0/8"), ipHipL3Domain("192.168.1.1")));
  ASSERT_TRUE(d.add_route(cidr("10.1.0.0/16"), ipHipL3Domain("192.168.1.2")));
  EXPECT_FALSE(d.remove_route(cidr("10.1.2.0/24"), ipHipL3Domain("192.168.1.2")));
  EXPECT_FALSE(d.remove_route(cidr("10.1.0.0/16"), ipHipL3Domain("192.168.1.1")));
  EXPECT_EQ(d.next_hop_lookup(ipHipL3Domain("10.1.2.3")), ipHipL3Domain("192.168.1.2"));
  EXPECT_TRUE(d.remove_route(cidr("10.1.0.0/16"), ipHipL3Domain("192.168.1.2")));
  // With the /16 gone the shorter /8 takes over for the same destination.
  EXPECT_EQ(d.next_hop_lookup(ipHipL3Domain("10.1.2.3")), ipHipL3Domain("192.168.1.1"));
}

TEST(L3Domain, TextForm) {
  Domain empty(init_l3_domain("4A:06:6A:02:03:04"));
  // The MAC is printed in lower case although it was given in upper case, and empty sections keep
  // their headings.
  EXPECT_EQ(empty->externalize(), "MAC Address:\n    4a:06:6a:02:03:04\n\nIP Addresses:\n\nRoutes:\n");
  Domain bad(init_l3_domain("not a mac"));
  // An unreadable MAC does not make the creation fail; the domain exists with the zero address, so
  // callers cannot detect the mistake by a null result.
  EXPECT_EQ(bad->mac(), MACAddress::ZERO);

  Domain d(init_l3_domain("4a:06:6a:02:03:04"));
  ASSERT_EQ(l3_domain_add_local_ip(d.get(), "192.168.1.5/24"), 1);
  // The routes are added out of order on purpose. The text lists IPv4 before IPv6 and then goes by
  // address, not by length: /8, /16, /9 for 10.0, 10.1 and 10.128.
  ASSERT_EQ(l3_domain_add_route(d.get(), "2001:db8::/32", "192.168.1.3"), 1);
  ASSERT_EQ(l3_domain_add_route(d.get(), "10.1.0.0/16", "192.168.1.2"), 1);
  ASSERT_EQ(l3_domain_add_route(d.get(), "10.0.0.0/8", "192.168.1.1"), 1);
  ASSERT_EQ(l3_domain_add_route(d.get(), "10.128.0.0/9", "192.168.1.4"), 1);
  const std::string expected =
      "MAC Address:\n    4a:06:6a:02:03:04\n\nIP Addresses:\n    192.168.1.5/24\n\nRoutes:\n"
      "    10.0.0.0/8 via 192.168.1.1\n"
      "    10.1.0.0/16 via 192.168.1.2\n"
      "    10.128.0.0/9 via 192.168.1.4\n"
      "    2001:db8::/32 via 192.168.1.3\n";
  EXPECT_EQ(d->externalize(), expected);

  char* text = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&text, &size);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(l3_domain_externalize(d.get(), f), 1);
  // A memory stream sets `text` and `size` only on flush or close, so this has to come before they
  // are read. The buffer then belongs to the caller and is freed below.
  std::fclose(f);
  EXPECT_EQ(std::string(text, size), expected);
  std::free(text);

  // The LSI domain: both addresses at their lengths, no routes.
  const std::string lsi = lsiDomain()->externalize();
  EXPECT_NE(lsi.find("\n    1.2.3.4/8\n"), std::string::npos);
  EXPECT_NE(lsi.find("\n    2001:1a:b0c1:d2e3:f405:1627:3849:5a6b/28\n"), std::string::npos);
  // The heading with both line breaks is 9 characters, so this proves that the text ends there and
  // no route follows.
  EXPECT_EQ(lsi.substr(lsi.size() - 9), "\nRoutes:\n");
}

// Each flat function takes a null domain and returns 0, and the shutdown accepts null as well, so
// callers need no check of their own.
TEST(L3Domain, NullDomainDoesNothing) {
  Pkt p = makePkt(Bytes(86, 0));
  EXPECT_EQ(l3_domain_add_local_ip(nullptr, "1.2.3.4/8"), 0);
  EXPECT_EQ(l3_domain_add_route(nullptr, "10.0.0.0/8", "1.2.3.5"), 0);
  EXPECT_EQ(l3_domain_externalize(nullptr, stdout), 0);
  EXPECT_EQ(l3_domain_handle_arp_request(nullptr, p.get()), 0);
  EXPECT_EQ(l3_domain_handle_ndp_request(nullptr, p.get()), 0);
  EXPECT_EQ(l3_domain_handle_neigh_request(nullptr, p.get()), 0);
  shutdown_l3_domain(nullptr);
}

// An ARP request from the host 1.9.9.9 for `target`, sent to `to`.
Bytes arpRequest(const Bytes& to, const Bytes& target) {
  // 42 bytes: the operation is at 20, the sender MAC at 22, the target address at 38. The host's
  // MAC appears both as Ethernet source and as sender, and requests in which the two differ are
  // not answered.
  return cat({to,
              kHostMac,
              {0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x01},
              kHostMac,
              {1, 9, 9, 9},
              Bytes(6, 0),
              target});
}

const Bytes kBroadcastHipL3Domain(6, 0xff);

TEST(ArpAnswer, ReplyByteExact) {
  Domain d = lsiDomain();
  const Bytes expected = cat({
      kHostMac,
      kTapMac,
      // ARP over Ethernet, IPv4, reply
      {0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x02},
      kTapMac,
      {1, 2, 3, 4},
      kHostMac,
      {1, 9, 9, 9},
  });
  struct Case {
    const char* name;
    Bytes frame;
    Bytes reply;
  };
  // The reply is written over the request, so padding behind the 42 ARP bytes stays as it was and
  // the frame keeps its 60 bytes.
  const Case cases[] = {
      {"broadcast", arpRequest(kBroadcastHipL3Domain, kLsi), expected},
      {"to our MAC", arpRequest(kTapMac, kLsi), expected},
      {"padded to 60 bytes", cat({arpRequest(kBroadcastHipL3Domain, kLsi), Bytes(18, 0xab)}),
       cat({expected, Bytes(18, 0xab)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each frame goes through the dispatching entry point and straight to the ARP handler; for a
    // valid request both must give the same result.
    for (bool direct : {false, true}) {
      // A new packet for each round, because the handler turns the request into the reply in
      // place.
      Pkt p = makePkt(c.frame);
      p->in.port_group_id = 3;
      const int r = direct ? l3_domain_handle_arp_request(d.get(), p.get())
                           : l3_domain_handle_neigh_request(d.get(), p.get());
      ASSERT_EQ(r, 1);
      EXPECT_EQ(frameOf(p.get()), c.reply);
      // An answered packet has its group cleared to 0; one that is not answered keeps its 3, as
      // the next test shows.
      EXPECT_EQ(p->in.port_group_id, 0);
    }
  }
}

// There are two layers of checks. The dispatch drops some frames without reaching the handler, and
// the handler logs the malformed ones. A well-formed request for someone else is neither answered
// nor logged.
TEST(ArpAnswer, NotAnswered) {
  Domain d = lsiDomain();
  const Bytes thirdMac = {0x02, 0x99, 0x99, 0x99, 0x99, 0x99};
  using Edit = void (*)(Bytes&);
  struct Case {
    const char* name;
    Bytes frame;
    Edit edit;
    bool dispatched;  // the dispatch hands it to the handler
    bool logged;      // as invalid, by the handler
  };
  const Case cases[] = {
      {"sent to a third MAC", arpRequest(thirdMac, kLsi), [](Bytes&) {}, true, false},
      {"for an address not ours", arpRequest(kBroadcastHipL3Domain, {1, 2, 3, 5}), [](Bytes&) {}, true,
       false},
      {"Ethernet source is not the sender", arpRequest(kBroadcastHipL3Domain, kLsi),
       [](Bytes& f) { f[11] ^= 2; }, false, true},
      {"all-zero sender MAC", arpRequest(kBroadcastHipL3Domain, kLsi),
       [](Bytes& f) {
         // The Ethernet source and the ARP sender are changed together. If only one were, the
         // dispatch would drop the frame for the mismatch and the zero address would not be
         // tested. The multicast case does the same.
         std::fill(f.begin() + 6, f.begin() + 12, 0);
         std::fill(f.begin() + 22, f.begin() + 28, 0);
       },
       true, true},
      {"multicast sender MAC", arpRequest(kBroadcastHipL3Domain, kLsi),
       [](Bytes& f) {
         f[6] |= 1;
         f[22] |= 1;
       },
       true, true},
      {"a reply", arpRequest(kBroadcastHipL3Domain, kLsi), [](Bytes& f) { f[21] = 2; }, false, true},
      {"hardware length 8", arpRequest(kBroadcastHipL3Domain, kLsi), [](Bytes& f) { f[18] = 8; }, false,
       true},
      {"cut to 41 bytes", arpRequest(kBroadcastHipL3Domain, kLsi), [](Bytes& f) { f.pop_back(); }, false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes frame = c.frame;
    c.edit(frame);
    for (bool direct : {false, true}) {
      GlobalCapture capture;
      Pkt p = makePkt(frame);
      p->in.port_group_id = 3;
      const int r = direct ? l3_domain_handle_arp_request(d.get(), p.get())
                           : l3_domain_handle_neigh_request(d.get(), p.get());
      EXPECT_EQ(r, 0);
      // The checks must all come before the first write, since a frame that is not answered can
      // still be used by the caller.
      EXPECT_EQ(frameOf(p.get()), frame);
      EXPECT_EQ(p->in.port_group_id, 3);
      const bool logged = hasPrefix(linesOf(capture, "vncommon"), QVL_LOGLEVEL_WARN,
                                    "l3_domain::handle_arp_request received invalid ARP");
      // The warning comes from the handler, so through the dispatch it is expected only for frames
      // that get that far.
      EXPECT_EQ(logged, c.logged && (direct || c.dispatched)) << (direct ? "direct" : "dispatch");
    }
  }
  // The whole line of one of them.
  GlobalCapture capture;
  Bytes zero = arpRequest(kBroadcastHipL3Domain, kLsi);
  std::fill(zero.begin() + 6, zero.begin() + 12, 0);
  std::fill(zero.begin() + 22, zero.begin() + 28, 0);
  Pkt p = makePkt(zero);
  EXPECT_EQ(l3_domain_handle_arp_request(d.get(), p.get()), 0);
  EXPECT_TRUE(hasLineHipL3Domain(
      capture.lines, QVL_LOGLEVEL_WARN,
      "l3_domain::handle_arp_request received invalid ARP: frame.len=42 eh.dhost=ff:ff:ff:ff:ff:ff "
      "eh.shost=00:00:00:00:00:00 eh.type=0x0806 arp.htype=0x0001 arp.ptype=0x0800 arp.hlen=6 "
      "arp.plen=4 arp.op=0x0001 arp.sha=00:00:00:00:00:00"));
}

// A Neighbor Solicitation from the host's link-local address for our HIT,
// to its solicited-node address, with the source link-layer option.
Bytes neighborSolicitation() {
  // The group address is ff02::1:ff00:0 with the last three bytes of the HIT, 49:5a:6b. The
  // Ethernet destination is 33:33 and the last four bytes of that group, ff:49:5a:6b. Payload: 8 +
  // 16 (target) + 8 (option) = 32 bytes.
  return cat({
      {0x33, 0x33, 0xff, 0x49, 0x5a, 0x6b},
      kHostMac,
      {0x86, 0xdd},
      {0x60, 0x00, 0x00, 0x00, 0x00, 0x20, 0x3a, 0xff},
      kHostLinkLocal,
      {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xff, 0x49, 0x5a, 0x6b},
      {0x87, 0x00, 0x12, 0x34, 0, 0, 0, 0},
      kIcmpLocalHit,
      {0x01, 0x01},
      kHostMac,
  });
}

// The answer is always the same 86 bytes, whatever the options of the request: a shorter frame has
// to grow and a longer one has to shrink. The host's MAC is taken from the frame even when the
// option is left out.
TEST(NdpAnswer, AdvertisementByteExact) {
  Domain d = lsiDomain();
  const Bytes advertisement = cat({
      kHostMac,
      kTapMac,
      {0x86, 0xdd},
      // payload length 32, ICMPv6, hop limit 255
      {0x60, 0x00, 0x00, 0x00, 0x00, 0x20, 0x3a, 0xff},
      kIcmpLocalHit,
      kHostLinkLocal,
      // advertisement, checksum, solicited and override
      {0x88, 0x00, 0x77, 0x38, 0x60, 0x00, 0x00, 0x00},
      kIcmpLocalHit,
      // target link-layer address
      {0x02, 0x01},
      kTapMac,
  });
  ASSERT_EQ(advertisement.size(), 86u);
  const Bytes ns = neighborSolicitation();
  // 86 - 8 = 78 bytes, with the payload length lowered to match: 8 + 16 = 24. The checksum field
  // keeps its 0x1234 in every variant, so the answer does not depend on it.
  Bytes withoutOption(ns.begin(), ns.begin() + 78);
  withoutOption[19] = 24;
  Bytes longer = ns;
  longer[19] = 40;
  // The option's length field counts units of 8 bytes, so 1 means these 8 bytes and the payload
  // grows from 32 to 40.
  longer.insert(longer.end(), {14, 1, 1, 2, 3, 4, 5, 6});  // a nonce option
  struct Case {
    const char* name;
    Bytes frame;
  };
  const Case cases[] = {{"with its option", ns}, {"without option", withoutOption}, {"longer", longer}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool direct : {false, true}) {
      Pkt p = makePkt(c.frame);
      p->in.port_group_id = 2;
      const int r = direct ? l3_domain_handle_ndp_request(d.get(), p.get())
                           : l3_domain_handle_neigh_request(d.get(), p.get());
      ASSERT_EQ(r, 1);
      EXPECT_EQ(frameOf(p.get()), advertisement);
      EXPECT_EQ(p->in.port_group_id, 0);
    }
  }

  // Duplicate address detection: from the unspecified address, answered to it.
  Bytes dad = withoutOption;
  std::fill(dad.begin() + 22, dad.begin() + 38, 0);
  Pkt p = makePkt(dad);
  ASSERT_EQ(l3_domain_handle_neigh_request(d.get(), p.get()), 1);
  const Bytes f = frameOf(p.get());
  EXPECT_EQ(Bytes(f.begin() + 38, f.begin() + 54), Bytes(16, 0));
  // The destination is part of the pseudo-header. With the unspecified address its words drop out
  // of the sum, and the checksum changes from 0x7738 to 0xdd52.
  EXPECT_EQ(Bytes(f.begin() + 56, f.begin() + 58), Bytes({0xdd, 0x52}));
}

TEST(NdpAnswer, NotAnswered) {
  Domain d = lsiDomain();
  using Edit = void (*)(Bytes&);
  struct Case {
    const char* name;
    Edit edit;
    bool dispatched;
    const char* line;  // logged at INFO by the handler, or null
  };
  // Both texts are matched as prefixes and have to be spelled exactly as the handler logs them.
  const char* invalid = "Received invalid NDP soliciation";
  const char* wrongDestination = "Received NDP solicitiation with invalid destination";
  // A frame must pass the format checks, then the target must be ours, and only then is the group
  // compared with the target. So changing the target at 77 stays silent although the group no
  // longer fits, while changing the group at 53 and the Ethernet address at 5 together passes the
  // format checks and gives the other line.
  const Case cases[] = {
      {"hop limit 64", [](Bytes& f) { f[21] = 64; }, true, invalid},
      {"code 1", [](Bytes& f) { f[55] = 1; }, true, invalid},
      {"Ethernet destination of another group", [](Bytes& f) { f[5] ^= 1; }, true, invalid},
      {"multicast Ethernet source", [](Bytes& f) { f[6] |= 1; }, true, invalid},
      {"payload length beyond the frame", [](Bytes& f) { f[19] = 33; }, true, invalid},
      {"not from Ethernet 33:33", [](Bytes& f) { f[1] = 0x34; }, false, invalid},
      {"an advertisement", [](Bytes& f) { f[54] = 136; }, false, invalid},
      {"cut to 77 bytes", [](Bytes& f) { f.resize(77); }, false, invalid},
      {"for an address not ours", [](Bytes& f) { f[77] ^= 1; }, true, nullptr},
      {"to the solicited-node group of another address",
       [](Bytes& f) {
         f[53] ^= 1;
         f[5] ^= 1;
       },
       true, wrongDestination},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes frame = neighborSolicitation();
    c.edit(frame);
    for (bool direct : {false, true}) {
      GlobalCapture capture;
      Pkt p = makePkt(frame);
      const int r = direct ? l3_domain_handle_ndp_request(d.get(), p.get())
                           : l3_domain_handle_neigh_request(d.get(), p.get());
      EXPECT_EQ(r, 0);
      EXPECT_EQ(frameOf(p.get()), frame);
      const std::vector<CapturedLine> lines = linesOf(capture, "vncommon");
      const bool ran = direct || c.dispatched;
      if (c.line && ran) {
        EXPECT_TRUE(hasPrefix(lines, QVL_LOGLEVEL_INFO, c.line)) << (direct ? "direct" : "dispatch");
      } else {
        // Silence is demanded both when the dispatch dropped the frame and when the handler ran
        // but the target is not ours.
        EXPECT_TRUE(lines.empty()) << (direct ? "direct" : "dispatch");
      }
    }
  }
  GlobalCapture capture;
  Bytes other = neighborSolicitation();
  // Turns 6b into 6a, which gives the group ending in 5a6a in the expected line while the target
  // still ends in 5a6b.
  other[53] ^= 1;
  other[5] ^= 1;
  Pkt p = makePkt(other);
  EXPECT_EQ(l3_domain_handle_ndp_request(d.get(), p.get()), 0);
  EXPECT_TRUE(
      hasLineHipL3Domain(capture.lines, QVL_LOGLEVEL_INFO,
                         "Received NDP solicitiation with invalid destination: eh.shost=02:11:22:33:44:55 "
                         "ip6_dst=ff02::1:ff49:5a6a target=2001:1a:b0c1:d2e3:f405:1627:3849:5a6b"));
}

TEST(NdpAnswer, NoRoomBehindTheSolicitation) {
  Domain d = lsiDomain();
  Bytes ns = neighborSolicitation();
  ns.resize(78);
  ns[19] = 24;
  // The frame ends where the buffer does: the 86-byte answer cannot be
  // written, and nothing behind the buffer is touched.
  Pkt p = makePkt(ns, PKTBUF_DATA_SIZE - 78);
  EXPECT_EQ(l3_domain_handle_neigh_request(d.get(), p.get()), 0);
  EXPECT_EQ(frameOf(p.get()), ns);
  // The length must not be raised to 86 before the room has been checked.
  EXPECT_EQ(p->len, 78);
}

TEST(NeighborRequest, ArpRequestByteExact) {
  Pkt p = makePkt({}, 32);
  uint32_t target, source;
  // inet_pton stores network byte order, the form in which the addresses are handed over and
  // appear in the frame.
  inet_pton(AF_INET, "1.9.9.9", &target);
  inet_pton(AF_INET, "1.2.3.4", &source);
  ASSERT_EQ(l3_domain_make_arp_request(p.get(), target, kTapMac.data(), source), 1);
  // The request is built where the empty packet starts; the offset given by the caller is kept.
  EXPECT_EQ(p->offset, 32);
  // The target MAC is what is being asked for, so its field is zero and the frame goes to the
  // broadcast address.
  const Bytes expected = cat({
      kBroadcastHipL3Domain,
      kTapMac,
      {0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x01},
      kTapMac,
      {1, 2, 3, 4},
      Bytes(6, 0),
      {1, 9, 9, 9},
  });
  EXPECT_EQ(frameOf(p.get()), expected);
}

TEST(NeighborRequest, NdpRequestByteExactAndAnsweredByItsTarget) {
  Pkt p = makePkt({});
  const in6_addr target = in6(kIcmpPeerHit), source = in6(kIcmpLocalHit);
  ASSERT_EQ(l3_domain_make_ndp_request(p.get(), &target, kTapMac.data(), &source), 1);
  // The peer's HIT ends in 05:00:06, which gives the group ff02::1:ff05:6 and the Ethernet address
  // 33:33:ff:05:00:06.
  const Bytes expected = cat({
      {0x33, 0x33, 0xff, 0x05, 0x00, 0x06},
      kTapMac,
      {0x86, 0xdd},
      {0x60, 0x00, 0x00, 0x00, 0x00, 0x20, 0x3a, 0xff},
      kIcmpLocalHit,
      {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xff, 0x05, 0x00, 0x06},
      // solicitation, checksum, reserved
      {0x87, 0x00, 0x61, 0xb0, 0x00, 0x00, 0x00, 0x00},
      kIcmpPeerHit,
      // source link-layer address
      {0x01, 0x01},
      kTapMac,
  });
  EXPECT_EQ(frameOf(p.get()), expected);
  EXPECT_EQ(p->offset, 66);

  // The peer's domain, holding that HIT, answers it.
  Domain peer(init_l3_domain("4a:06:6a:09:09:09"));
  ASSERT_EQ(l3_domain_add_local_ip(peer.get(), "2001:1f:1:2:3:4:5:6/28"), 1);
  // Feeds the built request into a second domain, which shows that the builder and the handler
  // agree on the format. The packet is overwritten with the answer, so the request had to be
  // compared before this.
  ASSERT_EQ(l3_domain_handle_neigh_request(peer.get(), p.get()), 1);
  const Bytes f = frameOf(p.get());
  EXPECT_EQ(Bytes(f.begin(), f.begin() + 6), kTapMac);
  EXPECT_EQ(Bytes(f.begin() + 22, f.begin() + 38), kIcmpPeerHit);
  EXPECT_EQ(Bytes(f.begin() + 38, f.begin() + 54), kIcmpLocalHit);
  EXPECT_EQ(icmp6Sum(f.data() + 14, 32), 0xffffu);
}

// The target's family selects ARP or NDP. A zero source MAC or a source address of the other
// family is refused with a warning; a target without a family gives 0 with no expected line.
TEST(NeighborRequest, InvalidArgumentsLeaveTheBuffer) {
  const IPAddress v4 = ipHipL3Domain("1.2.3.4"), v6 = ipHipL3Domain("2001:10::1");
  const MACAddress mac(kTapMac.data());
  struct Case {
    const char* name;
    IPAddress target;
    MACAddress srcMac;
    IPAddress srcIp;
    const char* line;  // null: builds
  };
  const Case cases[] = {
      {"ARP with a zero MAC", v4, MACAddress(), v4, "make_arp_request invalid arguments"},
      {"ARP from an IPv6 address", v4, mac, v6, "make_arp_request invalid arguments"},
      {"NDP with a zero MAC", v6, MACAddress(), v6, "make_ndp_request invalid arguments"},
      {"NDP from an IPv4 address", v6, mac, v4, "make_ndp_request invalid arguments"},
      {"no family", IPAddress(), mac, v4, nullptr},
      {"ARP", v4, mac, v4, nullptr},
      {"NDP", v6, mac, v6, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GlobalCapture capture;
    // Ten filler bytes stand for earlier contents, so that a refused call can be told from one
    // that had already reset the packet.
    Pkt p = makePkt(Bytes(10, 0x5a));
    const int r = l3_domain::make_neigh_request(p.get(), c.target, c.srcMac, c.srcIp);
    // A null line alone does not mean success: the case without a family has none either, so the
    // target must also be valid.
    const bool builds = !c.line && c.target.isValid();
    EXPECT_EQ(r, builds ? 1 : 0);
    if (!builds) {
      EXPECT_EQ(p->len, 10);
      EXPECT_EQ(p->offset, PKTBUF_DEFAULT_HEADROOM);
    } else {
      // 42 = 14 + 28 for ARP, 86 = 14 + 40 + 32 for a solicitation with its link-layer option.
      EXPECT_EQ(p->len, c.target.addressFamily() == AF_INET ? 42 : 86);
    }
    if (c.line) {
      EXPECT_TRUE(hasPrefix(capture.lines, QVL_LOGLEVEL_WARN, c.line));
    }
  }
}

}  // namespace
