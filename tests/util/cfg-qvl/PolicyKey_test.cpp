// Flow keys read from frames built byte by byte and from frames the kernel
// sent out of a TAP device; their order, hash, inversion and text forms.
#include "util/cfg-qvl/PolicyKey.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Root.h"
#include "util/PacketFrames.h"
#include "util/TapDevice.h"
#include "util/TapFrames.h"

using namespace velomar::test;

namespace {

// Checks how a flow key is derived from a frame and how it then behaves as a lookup key.
// Hand-built and stored kernel frames go through keyOfPolicyKey, which loads them into a poisoned
// packet buffer and calls build_policy_key; the live TAP test reads its packets itself and calls
// the same builder. A port group of -1 marks a packet from a peer, whose HIT then identifies the
// source instead. The tests for inversion, equality, hashing, order and printing need no frame:
// they start from one sample key and change single fields.
in6_addr hitOfPolicyKey(const char* text) {
  in6_addr a{};
  inet_pton(AF_INET6, text, &a);
  return a;
}

// INET6_ADDRSTRLEN has room for the longest IPv6 text and its terminator. An all-zero address
// comes out as "::", which is how the tests recognise a key without a HIT.
std::string hitTextPolicyKey(const in6_addr& a) {
  char t[INET6_ADDRSTRLEN];
  return inet_ntop(AF_INET6, &a, t, sizeof t);
}

const in6_addr kPeer = hitOfPolicyKey("2001:10::1");

// An ARP request from 10.0.0.1 for 10.0.0.9, to the broadcast MAC.
Bytes arpRequestPolicyKey() {
  // Destination MAC first, then source MAC, as on the wire; the EtherType follows at offset 12.
  Bytes b{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 2, 0, 0, 0, 0, 1};
  put16(b, 0x0806);
  // The 28-byte ARP body starts at offset 14: type and length fields with operation 1 (request),
  // sender MAC at 22, sender address at 28, an empty target MAC at 32 and the target address at
  // 38. The whole frame is 42 bytes, which is what the truncated cases count against.
  b.insert(b.end(), {0, 1, 8, 0, 6, 4, 0, 1, 2, 0, 0, 0, 0, 1, 10, 0, 0, 1, 0, 0, 0, 0, 0, 0, 10, 0, 0, 9});
  return b;
}

// A neighbour solicitation from fd00::1 for fd00::9, sent to its
// solicited-node group with the hop limit given.
Bytes neighbourSolicitation(uint8_t hopLimit) {
  // An IPv6 group maps to a MAC of 33:33 followed by the last four bytes of the group address,
  // here ff:00:00:09.
  Bytes b{0x33, 0x33, 0xff, 0, 0, 9, 2, 0, 0, 0, 0, 1};
  put16(b, 0x86dd);
  // Payload length 24 is the 8-byte ICMPv6 header plus the 16-byte target address; next header 58
  // is ICMPv6.
  b.insert(b.end(), {0x60, 0, 0, 0, 0, 24, 58, hopLimit});
  Bytes src(16, 0), dst{0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0, 0, 9}, target(16, 0);
  src[0] = target[0] = 0xfd;
  src[15] = 1;
  target[15] = 9;
  b.insert(b.end(), src.begin(), src.end());
  b.insert(b.end(), dst.begin(), dst.end());
  // Type 135 is a neighbour solicitation. The checksum stays zero, and the cases still expect the
  // target to be read, so the key does not depend on a valid one. The target address occupies
  // offsets 62 to 77.
  b.insert(b.end(), {135, 0, 0, 0, 0, 0, 0, 0});
  b.insert(b.end(), target.begin(), target.end());
  return b;
}

// The tags listed go in front of the IPv4 EtherType, so a case chooses its VLAN stack just by
// naming the tag values.
Bytes udp4(std::initializer_list<uint16_t> tags = {}) {
  return cat({ethernet(0x0800, tags), ipv4(17, 0, 5, 8), udp(1000, 2000)});
}

// Takes its own copy, so the caller's frame keeps its length. An n beyond the current size would
// pad with zeros instead of cutting.
Bytes truncated(Bytes b, size_t n) {
  b.resize(n);
  return b;
}

// The port group put into the packet is also the one expected in the key, so each case states it
// once.
struct Source {
  int pg;  // -1: from kPeer
};

// The frame at the usual offset; every buffer byte behind it is 0xab, so a
// read past the frame's end shows as 171.171.171.171.
PolicyKey keyOfPolicyKey(const Bytes& frame, Source from) {
  PktPtr pkt = newPkt();
  // The fill has to come before load(), which writes the frame over it; the other way round the
  // frame itself would be lost.
  std::memset(pkt->data, 0xab, sizeof pkt->data);
  load(pkt.get(), frame);
  pkt->in.port_group_id = from.pg;
  // The peer's HIT is filled in for a negative port group alone. For the other sources the test
  // expects the key's HIT to be all zero.
  if (from.pg < 0) pkt->peer_hit = kPeer;
  return PolicyKey::build_policy_key(pkt.get());
}

struct FrameCase {
  const char* name;
  Bytes frame;
  Source from;
  uint16_t ethertype;  // host order
  uint16_t vlan;
  // Addresses are compared as text, where "invalid" is the form of an address that was never set.
  const char* ip_src;
  const char* ip_dst;
  // 1 when the frame is taken as an ARP packet or a neighbour solicitation, even if it is too
  // short to yield addresses; otherwise 0.
  uint16_t resolution;
};

class BuildKey : public testing::TestWithParam<FrameCase> {};

TEST_P(BuildKey, ReadsTheFrame) {
  const FrameCase& c = GetParam();
  const PolicyKey key = keyOfPolicyKey(c.frame, c.from);
  EXPECT_EQ(key.pg_id, c.from.pg);
  EXPECT_EQ(hitTextPolicyKey(key.hit), c.from.pg < 0 ? "2001:10::1" : "::");
  // The key keeps the EtherType in network byte order, while vlan_id below is compared as a plain
  // host number.
  EXPECT_EQ(ntohs(key.ethertype), c.ethertype);
  EXPECT_EQ(key.vlan_id, c.vlan);
  EXPECT_EQ(key.ip_src.toString(), c.ip_src);
  EXPECT_EQ(key.ip_dst.toString(), c.ip_dst);
  EXPECT_EQ(key.addr_resolution, c.resolution);
  // The two MACs fill the first 12 bytes. Even the 20-byte frame, whose EtherType is reported as
  // 0, must still give both.
  if (c.frame.size() >= 12) {
    EXPECT_EQ(key.mac_dst, MACAddress(c.frame.data()));
    EXPECT_EQ(key.mac_src, MACAddress(c.frame.data() + 6));
  }
}

Bytes tagRun() {
  // Tags all the way to the end: the parser never finds an EtherType.
  Bytes b = ethernet(0x8100, {1, 2, 3, 4, 5});
  // Twelve MAC bytes and five 4-byte tags reach offset 32, and the last two bytes hold 0x8100
  // again. The frame therefore ends just where another tag would have to continue, and the key's
  // EtherType and VLAN both stay 0.
  return truncated(b, 34);
}

Bytes badIPv4() {
  Bytes b = udp4();
  // Offset 14 is the first IPv4 byte, with the version in the high half and the header length in
  // the low half. The length stays 5 words, so the version alone makes the header unacceptable;
  // the EtherType is still reported.
  b[14] = 0x55;  // version 5
  return b;
}

// One tag gives its VLAN, two tags give 0. Only the low 12 bits of a tag count: 0xefff becomes
// 0x0fff, or 4095. A solicitation is recognised only at hop limit 255, and then ip_dst is the
// target rather than the group. A cut ARP or solicitation leaves both addresses unset: at 34 bytes
// the ARP sender is complete, yet it is not reported because the target is missing. Cut at 54
// bytes, the solicitation ends before its ICMPv6 type, so it counts as ordinary IPv6.
INSTANTIATE_TEST_SUITE_P(
    Frames, BuildKey,
    testing::Values(
        FrameCase{"udp4_port_group", udp4(), {3}, 0x0800, 0, "10.0.0.1", "10.0.0.2", 0},
        FrameCase{"udp4_port_group_0", udp4(), {0}, 0x0800, 0, "10.0.0.1", "10.0.0.2", 0},
        FrameCase{"udp4_from_peer", udp4(), {-1}, 0x0800, 0, "10.0.0.1", "10.0.0.2", 0},
        FrameCase{
            "udp6", cat({ethernet(0x86dd), ipv6(17, 8), udp(1, 2)}), {2}, 0x86dd, 0, "fd00::1", "fd00::2", 0},
        FrameCase{"one_tag", udp4({100}), {1}, 0x0800, 100, "10.0.0.1", "10.0.0.2", 0},
        FrameCase{"two_tags", udp4({100, 200}), {1}, 0x0800, 0, "10.0.0.1", "10.0.0.2", 0},
        FrameCase{"qinq_tag",
                  cat({ethernet(0x0800, {100}, 0x88a8), ipv4(17, 0, 5, 8), udp(1, 2)}),
                  {1},
                  0x0800,
                  100,
                  "10.0.0.1",
                  "10.0.0.2",
                  0},
        FrameCase{"vlan_4095", udp4({0xefff}), {1}, 0x0800, 4095, "10.0.0.1", "10.0.0.2", 0},
        FrameCase{"arp_broadcast", arpRequestPolicyKey(), {4}, 0x0806, 0, "10.0.0.1", "10.0.0.9", 1},
        FrameCase{"ns_hop_255", neighbourSolicitation(255), {-1}, 0x86dd, 0, "fd00::1", "fd00::9", 1},
        FrameCase{"ns_hop_64", neighbourSolicitation(64), {-1}, 0x86dd, 0, "fd00::1", "ff02::1:ff00:9", 0},
        FrameCase{"frame_of_20", truncated(udp4(), 20), {1}, 0, 0, "invalid", "invalid", 0},
        FrameCase{"lldp", cat({ethernet(0x88cc), zeros(46)}), {1}, 0x88cc, 0, "invalid", "invalid", 0},
        FrameCase{"tags_past_end", tagRun(), {1}, 0, 0, "invalid", "invalid", 0},
        FrameCase{"ipv4_bad_version", badIPv4(), {1}, 0x0800, 0, "invalid", "invalid", 0},
        // Cut short: the fields that would lie behind the end are not read.
        FrameCase{
            "arp_cut_short", truncated(arpRequestPolicyKey(), 34), {1}, 0x0806, 0, "invalid", "invalid", 1},
        FrameCase{"arp_cut_in_target",
                  truncated(arpRequestPolicyKey(), 40),
                  {1},
                  0x0806,
                  0,
                  "invalid",
                  "invalid",
                  1},
        FrameCase{"ns_cut_in_target",
                  truncated(neighbourSolicitation(255), 70),
                  {1},
                  0x86dd,
                  0,
                  "invalid",
                  "invalid",
                  1},
        FrameCase{"ns_without_icmp_type",
                  truncated(neighbourSolicitation(255), 54),
                  {1},
                  0x86dd,
                  0,
                  "fd00::1",
                  "ff02::1:ff00:9",
                  0}),
    [](const testing::TestParamInfo<FrameCase>& info) { return std::string(info.param.name); });

// Frames the kernel sent out of a TAP device, kept as fixtures.
TEST(PolicyKeyTapFixtures, KernelFramesGiveTheirAddresses) {
  struct Want {
    const char* what;
    uint16_t ethertype;
    const char* src;
    const char* dst;
  };
  const Want wants[] = {{"udp4_0", 0x0800, "10.77.0.1", "10.77.0.2"},
                        {"tcp4_0", 0x0800, "10.77.0.1", "10.77.0.2"},
                        {"frag4_1", 0x0800, "10.77.0.1", "10.77.0.2"},
                        {"udp6_0", 0x86dd, "fd77::1", "fd77::2"},
                        {"frag6_0", 0x86dd, "fd77::1", "fd77::2"}};
  for (const Want& w : wants) {
    SCOPED_TRACE(w.what);
    // A fixture is looked up by its label. If none matches, the fatal assertion below ends the
    // whole test rather than just this round, since the key cannot be built from a null frame.
    const TapFrame* found = nullptr;
    for (const TapFrame& f : tapFrames())
      if (std::string(f.what) == w.what) found = &f;
    ASSERT_NE(found, nullptr);
    const PolicyKey key = keyOfPolicyKey(found->bytes(), {7});
    EXPECT_EQ(ntohs(key.ethertype), w.ethertype);
    EXPECT_EQ(key.ip_src.toString(), w.src);
    EXPECT_EQ(key.ip_dst.toString(), w.dst);
    EXPECT_EQ(key.mac_src.toString(), "02:00:00:00:00:01");
    EXPECT_EQ(key.mac_dst.toString(), "02:00:00:00:00:02");
    EXPECT_TRUE(key.isUnicast());
  }
}

// Address resolution as the kernel sends it: an ARP request to the
// broadcast MAC and a neighbour solicitation to the solicited-node group.
TEST(PolicyKeyTap, KernelAddressResolution) {
  VELOMAR_REQUIRE_ROOT();
  TestTap tap;
  const int s4 = tap.socketIn(AF_INET, SOCK_DGRAM);
  const int s6 = tap.socketIn(AF_INET6, SOCK_DGRAM);
  ASSERT_GE(s4, 0);
  ASSERT_GE(s6, 0);
  // No neighbour entries for .3 and ::3: the stack must resolve them.
  sockaddr_in to4{};
  to4.sin_family = AF_INET;
  to4.sin_port = htons(9);
  inet_pton(AF_INET, "10.77.0.3", &to4.sin_addr);
  sockaddr_in6 to6{};
  to6.sin6_family = AF_INET6;
  to6.sin6_port = htons(9);
  inet_pton(AF_INET6, "fd77::3", &to6.sin6_addr);
  const char byte = 0;
  // The datagrams only provoke the kernel: it has to resolve the neighbour before it can send
  // them, so what appears on the TAP device is the request. Nothing has to listen on port 9.
  sendto(s4, &byte, 1, 0, reinterpret_cast<sockaddr*>(&to4), sizeof to4);
  sendto(s6, &byte, 1, 0, reinterpret_cast<sockaddr*>(&to6), sizeof to6);

  // Each stays empty until its request has been seen, so the loop can stop early and the
  // assertions can tell which one never came.
  std::optional<PolicyKey> arp, ns;
  PktPtr pkt = newPkt();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The loop ends when both keys are found, when the deadline has passed, or when
  // waitReadable(1000) reports nothing to read. A missing request thus becomes a failed assertion
  // and not a hang.
  while ((!arp || !ns) && std::chrono::steady_clock::now() < deadline && tap.waitReadable(1000)) {
    // One packet is reused for every frame, so it is reset before each read and its port group is
    // set again after it.
    pkt_reset(pkt.get());
    if (pkt_read_frame(tap.fd(), pkt.get()) <= 0) continue;
    pkt->in.port_group_id = 2;
    const PolicyKey key = PolicyKey::build_policy_key(pkt.get());
    // An interface sends other traffic too. Frames that are not address resolution are skipped
    // here, and requests for other addresses fail the comparison of the target below.
    if (key.addr_resolution == 0) continue;
    if (ntohs(key.ethertype) == 0x0806 && key.ip_dst.toString() == "10.77.0.3") arp = key;
    if (ntohs(key.ethertype) == 0x86dd && key.ip_dst.toString() == "fd77::3") ns = key;
  }
  // Closed before the fatal assertions, which return from the test at once and would otherwise
  // leave the sockets open.
  close(s4);
  close(s6);
  ASSERT_TRUE(arp.has_value());
  EXPECT_EQ(arp->ip_src.toString(), "10.77.0.1");
  EXPECT_EQ(arp->mac_dst.toString(), "ff:ff:ff:ff:ff:ff");
  EXPECT_EQ(arp->mac_src.toString(), "02:00:00:00:00:01");
  // Unicast although the MAC is broadcast, because a recognised resolution request counts by its
  // target.
  EXPECT_TRUE(arp->isUnicast());
  ASSERT_TRUE(ns.has_value());
  EXPECT_EQ(ns->mac_dst.toString(), "33:33:ff:00:00:03");
  EXPECT_TRUE(ns->isUnicast());
}

TEST(PolicyKey, IsUnicast) {
  struct Case {
    const char* ip_dst;
    const char* mac_dst;
    uint16_t resolution;
    bool unicast;
  };
  // A resolution of 1 settles it as unicast. Otherwise neither the IP nor the MAC destination may
  // be a group or broadcast address, and for an invalid IP address the MAC decides alone.
  const Case cases[] = {
      {"10.0.0.2", "02:00:00:00:00:02", 0, true},
      {"fd00::2", "02:00:00:00:00:02", 0, true},
      {"224.0.0.5", "01:00:5e:00:00:05", 0, false},
      {"ff02::1", "33:33:00:00:00:01", 0, false},
      {"255.255.255.255", "ff:ff:ff:ff:ff:ff", 0, false},
      {"10.0.0.2", "ff:ff:ff:ff:ff:ff", 0, false},  // unicast address, group MAC
      {"224.0.0.5", "02:00:00:00:00:02", 0, false},
      {"10.0.0.9", "ff:ff:ff:ff:ff:ff", 1, true},  // ARP request
      {"fd00::9", "33:33:ff:00:00:09", 1, true},   // neighbour solicitation
      {"invalid", "02:00:00:00:00:02", 0, true},   // non-IP to a station
      {"invalid", "01:80:c2:00:00:0e", 0, false},
  };
  for (const Case& c : cases) {
    PolicyKey k;
    k.ip_dst = IPAddress(std::string(c.ip_dst));
    k.mac_dst = MACAddress(std::string(c.mac_dst));
    k.addr_resolution = c.resolution;
    EXPECT_EQ(k.isUnicast(), c.unicast) << c.ip_dst << " " << c.mac_dst << " " << c.resolution;
  }
}

// The common starting key. VLAN, HIT and addr_resolution are left at their defaults, which print
// as 0 and "::" and compare as no resolution.
PolicyKey sample() {
  PolicyKey k;
  k.pg_id = 3;
  k.mac_src = MACAddress(std::string("00:1a:2b:3c:4d:5e"));
  k.mac_dst = MACAddress(std::string("00:1a:2b:3c:4d:5f"));
  k.ethertype = htons(0x0800);
  k.ip_src = IPAddress(std::string("10.1.0.5"));
  k.ip_dst = IPAddress(std::string("10.2.0.9"));
  return k;
}

TEST(PolicyKey, InvertTowardsPeerAndPortGroup) {
  PolicyKey k = sample();
  k.vlan_id = 12;
  // Set to 1 so that the check below can show inversion clearing it; a reply is not itself treated
  // as a resolution request.
  k.addr_resolution = 1;
  // Inverting towards a peer sets pg_id to -1 and stores the HIT, swaps the MACs and the
  // addresses, and keeps the EtherType and VLAN.
  const PolicyKey back = k.invert(kPeer);
  EXPECT_EQ(back.pg_id, -1);
  EXPECT_EQ(hitTextPolicyKey(back.hit), "2001:10::1");
  EXPECT_EQ(back.mac_src, k.mac_dst);
  EXPECT_EQ(back.mac_dst, k.mac_src);
  EXPECT_EQ(back.ip_src, k.ip_dst);
  EXPECT_EQ(back.ip_dst, k.ip_src);
  EXPECT_EQ(back.ethertype, k.ethertype);
  EXPECT_EQ(back.vlan_id, 12);
  EXPECT_EQ(back.addr_resolution, 0);

  // The overload for a port group does the reverse and clears the HIT. Two inversions bring back
  // the original addresses, but not the addr_resolution that the first one cleared.
  const PolicyKey local = back.invert(5);
  EXPECT_EQ(local.pg_id, 5);
  EXPECT_EQ(hitTextPolicyKey(local.hit), "::");
  EXPECT_EQ(local.mac_src, k.mac_src);
  EXPECT_EQ(local.ip_dst, k.ip_dst);
}

// Keys that differ from the sample in one field each.
std::vector<PolicyKey> variants() {
  // Entry 0 stays the plain sample, and entries 1 to 9 follow the order in which the fields are
  // compared. A new key field needs an entry of its own here, or the tests below will not notice
  // it.
  std::vector<PolicyKey> v(10, sample());
  v[1].pg_id = -1;
  v[2].hit = kPeer;
  v[3].mac_src = MACAddress(std::string("00:1a:2b:3c:4d:60"));
  v[4].mac_dst = MACAddress(std::string("00:1a:2b:3c:4d:60"));
  v[5].ethertype = htons(0x86dd);
  v[6].vlan_id = 7;
  v[7].ip_src = IPAddress(std::string("fd00::5"));
  v[8].ip_dst = IPAddress();
  v[9].addr_resolution = 1;
  return v;
}

TEST(PolicyKey, EqualityHashAndOrder) {
  const std::vector<PolicyKey> v = variants();
  std::set<size_t> hashes;
  for (size_t i = 0; i < v.size(); ++i) {
    for (size_t j = 0; j < v.size(); ++j) {
      EXPECT_EQ(v[i] == v[j], i == j) << i << " " << j;
      // A strict order that tells every two different keys apart.
      EXPECT_EQ((v[i] < v[j]) + (v[j] < v[i]) + (v[i] == v[j]), 1) << i << " " << j;
    }
    PolicyKey copy = v[i];
    EXPECT_EQ(copy.hash(), v[i].hash());
    // std::hash has to agree with hash(), since the unordered containers use std::hash by default.
    EXPECT_EQ(std::hash<PolicyKey>()(copy), v[i].hash());
    hashes.insert(v[i].hash());
  }
  // addr_resolution takes no part in the hash; every other field does.
  EXPECT_EQ(v[9].hash(), v[0].hash());
  // Ten keys give nine hashes, because entries 0 and 9 share one. The values are fixed, so a
  // collision between other entries would show on every run.
  EXPECT_EQ(hashes.size(), v.size() - 1);

  // Field by field in declaration order, pg_id signed.
  EXPECT_LT(v[1], v[0]);
  // This key has the larger HIT but port group 2 against 3. It must still order first, which shows
  // that pg_id is compared before the HIT.
  PolicyKey earlierHitLaterPg = v[2];
  earlierHitLaterPg.pg_id = 2;
  EXPECT_LT(earlierHitLaterPg, v[0]);
  EXPECT_LT(v[0], v[3]);
  // Holds for either byte order of the stored EtherType: 0x0800 is below 0x86dd, and byte-swapped
  // 0x0008 is below 0xdd86.
  EXPECT_LT(v[0], v[5]);
  EXPECT_LT(v[8], v[0]);  // the invalid address orders first
  EXPECT_LT(v[0], v[9]);
}

TEST(PolicyKey, TextAndJsonForms) {
  std::ostringstream text;
  text << sample();
  // The EtherType is printed in hex without leading zeros, so 0x0800 reads 0x800, while the VLAN
  // before it is decimal.
  EXPECT_EQ(text.str(), "[3, ::, 00:1a:2b:3c:4d:5e, 00:1a:2b:3c:4d:5f, 0, 0x800, 10.1.0.5, 10.2.0.9]");

  std::ostringstream json;
  sample().log(json, true);
  EXPECT_EQ(
      json.str(),
      "3, \"::\", \"00:1a:2b:3c:4d:5e\", \"00:1a:2b:3c:4d:5f\", 0, \"0x800\", \"10.1.0.5\", \"10.2.0.9\"");

  PolicyKey peer = sample().invert(kPeer);
  peer.vlan_id = 100;
  std::ostringstream peerText;
  // The stream is already in hex here, yet -1 and VLAN 100 must come out in decimal, so the
  // operator cannot rely on the caller's flags.
  peerText << std::hex << peer << ' ' << 255;  // the stream's own flags survive
  EXPECT_EQ(peerText.str(),
            "[-1, 2001:10::1, 00:1a:2b:3c:4d:5f, 00:1a:2b:3c:4d:5e, 100, 0x800, 10.2.0.9, 10.1.0.5] ff");

  PolicyKey lldp = sample();
  lldp.ethertype = htons(0x88cc);
  lldp.ip_src = lldp.ip_dst = IPAddress();
  std::ostringstream lldpText;
  lldpText << lldp;
  EXPECT_EQ(lldpText.str(), "[3, ::, 00:1a:2b:3c:4d:5e, 00:1a:2b:3c:4d:5f, 0, 0x88cc, invalid, invalid]");
}

}  // namespace
