// ICMP errors for local senders, keep-alive echoes and their checksums.
#include "usermode/hip_icmp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "IcmpTestFrames.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"

namespace {

using namespace velomar::test;

// The content must match in full, not as a substring, and at the given level. The scan passes over
// unrelated lines, so extra logging does not break a test; an empty capture gives false.
bool hasLineHipIcmp(const std::vector<CapturedLine>& lines, qvl_loglevel level, const std::string& text) {
  for (const CapturedLine& l : lines)
    if (l.level == level && l.content == text) return true;
  return false;
}

// A UDP datagram from the host 10.0.0.2 to 10.9.9.9, VLAN 7: 60 bytes.
const Bytes kUdp4Packet = cat({
    {0x45, 0x00, 0x00, 0x2a, 0x12, 0x34, 0x40, 0x00, 0x40, 0x11, 0x00, 0x00, 10, 0, 0, 2, 10, 9, 9, 9},
    {0x30, 0x39, 0x00, 0x35, 0x00, 0x16, 0xbe, 0xef},
    Bytes(14, 'A'),
});
// 6 + 6 + 6 + 42 bytes: the VLAN tag moves the IPv4 header from offset 14 to 18. Tests that need
// the plain offsets rebuild the frame from kUdp4Packet without the tag.
const Bytes kUdp4Frame = cat({kTapMac, kHostMac, {0x81, 0x00, 0x00, 0x07, 0x08, 0x00}, kUdp4Packet});

// 2001:db8::2 (the host) to 2001:db8:9::9, next header UDP, `present`
// payload bytes and a payload-length field of `stated`.
Bytes udp6FrameHipIcmp(int present, int stated) {
  // `present` and `stated` are independent, so a test can make the header disagree with the frame.
  // The stated length is split big-endian: 8960 is 0x2300 and gives the bytes 0x23, 0x00.
  Bytes f =
      cat({kTapMac,
           kHostMac,
           {0x86, 0xdd},
           {0x60, 0x00, 0x00, 0x00, static_cast<uint8_t>(stated >> 8), static_cast<uint8_t>(stated), 17, 64},
           {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2},
           {0x20, 0x01, 0x0d, 0xb8, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}});
  // The multiplier 7 makes neighbouring bytes differ, and the cast wraps (i = 37 gives 259, stored
  // as 3). A quoted payload that is shifted by a few bytes therefore fails the comparison.
  for (int i = 0; i < present; ++i) f.push_back(static_cast<uint8_t>(i * 7));
  return f;
}

TEST(IcmpErrorAnswer, Ipv4FragmentationNeededByteExact) {
  Pkt p = makePkt(kUdp4Frame);
  ASSERT_EQ(kUdp4Frame.size(), 60u);
  // A value other than 0 and -1, so that the checks at the end can tell a group moved from `in` to
  // `out` from a default.
  p->in.port_group_id = 3;
  // The last two bytes are the MTU in network order: 0x0578 is 1400.
  const icmp_template t{3, 4, 0, {0, 0, 0x05, 0x78}};
  // With a null source the answer is sent from the offending packet's own destination, here
  // 10.9.9.9.
  ASSERT_EQ(construct_icmp_response(p.get(), &t, nullptr), 1);
  const Bytes expected = cat({
      kHostMac,
      kTapMac,
      {0x81, 0x00, 0x00, 0x07, 0x08, 0x00},
      // IPv4: total length 56, TTL 64, ICMP, checksum, 10.9.9.9 to 10.0.0.2
      {0x45, 0x00, 0x00, 0x38, 0x00, 0x00, 0x00, 0x00, 0x40, 0x01, 0x5d, 0xb2, 10, 9, 9, 9, 10, 0, 0, 2},
      // type 3 code 4, checksum, next-hop MTU 1400
      {0x03, 0x04, 0x13, 0x8c, 0x00, 0x00, 0x05, 0x78},
      // the offending header and 8 bytes of its payload
      {0x45, 0x00, 0x00, 0x2a, 0x12, 0x34, 0x40, 0x00, 0x40, 0x11, 0x00, 0x00, 10, 0, 0, 2, 10, 9, 9, 9},
      {0x30, 0x39, 0x00, 0x35, 0x00, 0x16, 0xbe, 0xef},
  });
  EXPECT_EQ(frameOf(p.get()), expected);
  // 18 bytes of Ethernet and VLAN header, then 20 (IPv4) + 8 (ICMP) + 20 (quoted header) + 8
  // (quoted payload) = 56. The 14 'A' bytes of the datagram are not quoted.
  EXPECT_EQ(p->len, 18 + 56);
  EXPECT_EQ(p->out.port_group_id, 3);
  EXPECT_EQ(p->in.port_group_id, -1);
}

// Which of the template's four data bytes reach the wire depends on type and code. The 9s are
// filler that must not appear: type 3 code 4 keeps the last two bytes, type 5 all four, type 12
// the first, and the other two cases none.
TEST(IcmpErrorAnswer, Ipv4TemplateFieldsPerType) {
  struct Case {
    const char* name;
    icmp_template t;
    Bytes word;  // ICMP bytes 4-7 of the answer
  };
  const Case cases[] = {
      {"fragmentation needed: MTU", {3, 4, 0, {9, 9, 0x05, 0x78}}, {0, 0, 0x05, 0x78}},
      {"host unreachable: zero", {3, 1, 0, {9, 9, 9, 9}}, {0, 0, 0, 0}},
      {"redirect: gateway", {5, 1, 0, {192, 0, 2, 1}}, {192, 0, 2, 1}},
      {"time exceeded: zero", {11, 0, 0, {9, 9, 9, 9}}, {0, 0, 0, 0}},
      {"parameter problem: pointer", {12, 0, 0, {20, 9, 9, 9}}, {20, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a VLAN tag the IPv4 header starts at offset 14 and the ICMP message at 34, which the
    // offsets below rely on.
    Pkt p = makePkt(cat({kTapMac, kHostMac, {0x08, 0x00}, kUdp4Packet}));
    ASSERT_EQ(construct_icmp_response(p.get(), &c.t, nullptr), 1);
    ASSERT_EQ(p->len, 14 + 56);
    const Bytes f = frameOf(p.get());
    EXPECT_EQ(f[34], c.t.type);
    EXPECT_EQ(f[35], c.t.code);
    // Bytes 36 and 37, between the code and this word, are the checksum; the sum over the message
    // below covers them.
    EXPECT_EQ(Bytes(f.begin() + 38, f.begin() + 42), c.word);
    // A sum that includes a correct checksum field comes to 0xffff. In the byte-exact test above
    // the header words add up to 0xa24d, and 0xa24d + 0x5db2 = 0xffff.
    EXPECT_EQ(onesSum(f.data() + 14, 20), 0xffffu);
    EXPECT_EQ(onesSum(f.data() + 34, 36), 0xffffu);
  }
}

TEST(IcmpErrorAnswer, Ipv4ShortPacketIsZeroFilledAndSourceGiven) {
  // 20-byte header and 4 payload bytes; the buffer behind them holds 0xEE.
  const Bytes packet = {0x45, 0, 0, 24, 0, 1, 0, 0, 64, 17, 0, 0, 10, 0, 0, 2, 10, 9, 9, 9, 1, 2, 3, 4};
  // The second argument is the start offset in the buffer; 0 leaves no headroom in front of the
  // frame.
  Pkt p = makePkt(cat({kTapMac, kHostMac, {0x08, 0x00}, packet}), 0);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  inet_pton(AF_INET, "192.0.2.77", &source.sin_addr);
  const icmp_template t{3, 4, 0, {0, 0, 0x05, 0x00}};
  ASSERT_EQ(construct_icmp_response(p.get(), &t, reinterpret_cast<const sockaddr*>(&source)), 1);
  const Bytes f = frameOf(p.get());
  // The answer keeps its full 14 + 56 bytes although the offending packet has only 4 of the 8
  // payload bytes to quote.
  ASSERT_EQ(f.size(), 70u);
  EXPECT_EQ(Bytes(f.begin() + 26, f.begin() + 34), Bytes({192, 0, 2, 77, 10, 0, 0, 2}));
  EXPECT_EQ(Bytes(f.begin() + 42, f.begin() + 66), packet);
  // The quote starts at 42 and the 24 packet bytes end at 66. The last 4 bytes must be zero; 0xEE
  // here would mean that stale buffer contents were sent.
  EXPECT_EQ(Bytes(f.begin() + 66, f.end()), Bytes(4, 0));
  EXPECT_EQ(onesSum(f.data() + 14, 20), 0xffffu);
  EXPECT_EQ(onesSum(f.data() + 34, 36), 0xffffu);
}

// A refusal returns 0, logs one specific line and leaves the packet's port group alone. Packets of
// the wrong family are logged at INFO, wrong arguments from the caller at ERROR and a truncated
// packet at NOTICE.
TEST(IcmpErrorAnswer, RefusedWithTheirLogLines) {
  // Only the address family matters in these two sockets addresses, since each is passed together
  // with a packet of the other family.
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  const Bytes ipv6 = udp6FrameHipIcmp(8, 8);
  // The ethertype has to be read behind the VLAN tag: the expected line names 0x0806, not 0x8100.
  const Bytes arpTagged = cat({kTapMac, kHostMac, {0x81, 0x00, 0x00, 0x07, 0x08, 0x06}, Bytes(28, 0)});
  struct Case {
    bool six;
    Bytes frame;
    icmp_template t;
    const sockaddr* source;
    qvl_loglevel level;
    std::string line;
  };
  // Types 8 and 128 are echo requests, not errors, so the builders reject them. The 30-byte frame
  // holds the Ethernet header and only 16 of the 40 IPv6 header bytes. The sa_family numbers 10
  // and 2 are the Linux values of AF_INET6 and AF_INET.
  const Case cases[] = {
      {false,
       ipv6,
       {3, 4, 0, {}},
       nullptr,
       QVL_LOGLEVEL_INFO,
       "construct_icmp_response non-IPv4 packet (ethertype 0x86dd)"},
      {false,
       arpTagged,
       {3, 4, 0, {}},
       nullptr,
       QVL_LOGLEVEL_INFO,
       "construct_icmp_response non-IPv4 packet (ethertype 0x0806)"},
      {false,
       kUdp4Frame,
       {3, 4, 0, {}},
       reinterpret_cast<const sockaddr*>(&v6),
       QVL_LOGLEVEL_ERROR,
       "construct_icmp_response called with non-IPv4 source address (sa_family=10) and IPv4 packet"},
      {false,
       kUdp4Frame,
       {8, 0, 0, {}},
       nullptr,
       QVL_LOGLEVEL_ERROR,
       "construct_icmp_response called with non-response ICMP message type 8"},
      {true,
       kUdp4Frame,
       {2, 0, 0, {}},
       nullptr,
       QVL_LOGLEVEL_INFO,
       "construct_icmp6_response non-IPv6 packet (ethertype 0x0800)"},
      {true,
       ipv6,
       {2, 0, 0, {}},
       reinterpret_cast<const sockaddr*>(&v4),
       QVL_LOGLEVEL_ERROR,
       "construct_icmp6_response called with non-IPv6 source address (sa_family=2) and IPv6 packet"},
      {true,
       ipv6,
       {128, 0, 0, {}},
       nullptr,
       QVL_LOGLEVEL_ERROR,
       "construct_icmp6_response called with non-response ICMP6 message type 128"},
      {true,
       Bytes(ipv6.begin(), ipv6.begin() + 30),
       {2, 0, 0, {}},
       nullptr,
       QVL_LOGLEVEL_NOTICE,
       "construct_icmp6_response: truncated IPv6 packet (len=30)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Created anew for each case, so a line logged by an earlier case cannot satisfy a later one.
    GlobalCapture capture;
    Pkt p = makePkt(c.frame);
    p->in.port_group_id = 2;
    const int r = c.six ? construct_icmp6_response(p.get(), &c.t, c.source)
                        : construct_icmp_response(p.get(), &c.t, c.source);
    EXPECT_EQ(r, 0);
    EXPECT_TRUE(hasLineHipIcmp(capture.lines, c.level, c.line));
    // A successful answer would have set this to -1, so the unchanged 2 shows that the refusal
    // came before the packet was turned round.
    EXPECT_EQ(p->in.port_group_id, 2);
  }
}

// An ICMPv6 error may not exceed the minimum IPv6 MTU of 1280 bytes. That leaves 1280 - 40 = 1240
// for the ICMPv6 message, and 1240 - 8 = 1232 for the quoted packet.
TEST(IcmpErrorAnswer, Ipv6JumboIsCutTo1280AndHeadroomDoesNotMatter) {
  const Bytes offending = udp6FrameHipIcmp(8960, 8960);
  ASSERT_EQ(offending.size(), 14u + 9000u);
  const icmp_template t{2, 0, 0, {0, 0, 0x05, 0x78}};
  Bytes answers[2];
  // The answer puts 48 new bytes (IPv6 and ICMPv6 headers) in front of the quoted packet. A start
  // at 64 has room for them ahead of the frame, a start at 0 has none, and both must give
  // identical bytes.
  const int offsets[2] = {64, 0};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(offsets[i]);
    Pkt p = makePkt(offending, offsets[i]);
    p->in.port_group_id = 5;
    ASSERT_EQ(construct_icmp6_response(p.get(), &t, nullptr), 1);
    ASSERT_EQ(p->len, 14 + 40 + 1240);
    answers[i] = frameOf(p.get());
    EXPECT_EQ(p->out.port_group_id, 5);
    EXPECT_EQ(p->in.port_group_id, -1);
  }
  EXPECT_EQ(answers[0], answers[1]);
  const Bytes& f = answers[0];
  EXPECT_EQ(Bytes(f.begin(), f.begin() + 14), cat({kHostMac, kTapMac, {0x86, 0xdd}}));
  // Payload length 1240, next header 58, hop limit 255, the addresses swapped.
  EXPECT_EQ(Bytes(f.begin() + 14, f.begin() + 22), Bytes({0x60, 0, 0, 0, 0x04, 0xd8, 58, 255}));
  // The source field at 22 to 37 holds the offending destination, and the destination field at 38
  // to 53 the offending source.
  EXPECT_EQ(Bytes(f.begin() + 22, f.begin() + 38), Bytes(offending.begin() + 38, offending.begin() + 54));
  EXPECT_EQ(Bytes(f.begin() + 38, f.begin() + 54), Bytes(offending.begin() + 22, offending.begin() + 38));
  EXPECT_EQ(f[54], 2);
  EXPECT_EQ(f[55], 0);
  EXPECT_EQ(Bytes(f.begin() + 58, f.begin() + 62), Bytes({0, 0, 0x05, 0x78}));
  // The quote begins with the offending IPv6 header at its offset 14; the Ethernet header is not
  // quoted.
  EXPECT_EQ(Bytes(f.begin() + 62, f.end()), Bytes(offending.begin() + 14, offending.begin() + 14 + 1232));
  EXPECT_EQ(icmp6Sum(f.data() + 14, 1240), 0xffffu);
}

// The quote covers the shorter of the stated and the present payload. With 30 present and 10
// stated the message is 8 + 40 + 10 = 58 bytes; with 20 present and 500 stated it is 8 + 40 + 20 =
// 68.
TEST(IcmpErrorAnswer, Ipv6LengthFromTheHeaderOrTheFrame) {
  struct Case {
    const char* name;
    int present, stated;
    icmp_template t;
    int icmp6Len;
    Bytes word;
  };
  const Case cases[] = {
      {"trailing bytes beyond the stated length", 30, 10, {2, 0, 0, {0, 0, 5, 0}}, 58, {0, 0, 5, 0}},
      {"stated length beyond the frame", 20, 500, {4, 0, 0, {0, 0, 0, 6}}, 68, {0, 0, 0, 6}},
      {"no payload", 0, 0, {1, 4, 0, {9, 9, 9, 9}}, 48, {0, 0, 0, 0}},
      {"time exceeded carries zero", 16, 16, {3, 0, 0, {9, 9, 9, 9}}, 64, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pkt p = makePkt(udp6FrameHipIcmp(c.present, c.stated), 64);
    ASSERT_EQ(construct_icmp6_response(p.get(), &c.t, nullptr), 1);
    ASSERT_EQ(p->len, 14 + 40 + c.icmp6Len);
    const Bytes f = frameOf(p.get());
    // The payload length must describe the answer, never the stated length of the offending
    // packet.
    EXPECT_EQ(f[18] << 8 | f[19], c.icmp6Len);
    EXPECT_EQ(Bytes(f.begin() + 58, f.begin() + 62), c.word);
    EXPECT_EQ(icmp6Sum(f.data() + 14, static_cast<uint32_t>(c.icmp6Len)), 0xffffu);
  }
}

TEST(IcmpErrorAnswer, Ipv6VlanTagKeptWithOrWithoutHeadroom) {
  Bytes tagged = udp6FrameHipIcmp(100, 100);
  // Inserted after the two MAC addresses, the tag moves the ethertype to offset 16 and the IPv6
  // header to 18.
  tagged.insert(tagged.begin() + 12, {0x81, 0x00, 0x00, 0x2a});
  const icmp_template t{2, 0, 0, {0, 0, 0x05, 0x00}};
  Bytes answers[2];
  const int offsets[2] = {64, 0};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(offsets[i]);
    Pkt p = makePkt(tagged, offsets[i]);
    ASSERT_EQ(construct_icmp6_response(p.get(), &t, nullptr), 1);
    answers[i] = frameOf(p.get());
  }
  EXPECT_EQ(answers[0], answers[1]);
  const Bytes& f = answers[0];
  // The ICMPv6 message is 8 + 40 + 100 = 148 bytes. The quoted packet therefore starts at 18 + 40
  // + 8 = 66, without the tag.
  ASSERT_EQ(f.size(), 18u + 40 + 148);
  EXPECT_EQ(Bytes(f.begin(), f.begin() + 18), cat({kHostMac, kTapMac, {0x81, 0x00, 0x00, 0x2a, 0x86, 0xdd}}));
  EXPECT_EQ(Bytes(f.begin() + 66, f.end()), Bytes(tagged.begin() + 18, tagged.end()));
  EXPECT_EQ(icmp6Sum(f.data() + 18, 148), 0xffffu);
}

TEST(IcmpErrorAnswer, Ipv6GivenSourceAddress) {
  sockaddr_in6 source{};
  source.sin6_family = AF_INET6;
  source.sin6_addr = in6(kIcmpPeerHit);
  Pkt p = makePkt(udp6FrameHipIcmp(8, 8));
  const icmp_template t{1, 0, 0, {}};
  ASSERT_EQ(construct_icmp6_response(p.get(), &t, reinterpret_cast<const sockaddr*>(&source)), 1);
  const Bytes f = frameOf(p.get());
  // The given address takes the place of 2001:db8:9::9 as the sender. It is also part of the
  // checksum's pseudo-header, so the sum below fails if the address is put in after summing.
  EXPECT_EQ(Bytes(f.begin() + 22, f.begin() + 38), kIcmpPeerHit);
  EXPECT_EQ(icmp6Sum(f.data() + 14, 56), 0xffffu);
}

// A keep-alive from `srcMac`/`src` to `dstMac`/`dst` as the engines build it.
Pkt keepAlive(const Bytes& srcMac, const Bytes& dstMac, const Bytes& src, const Bytes& dst, uint16_t seq) {
  Pkt p = makePkt({});
  const in6_addr s = in6(src), d = in6(dst);
  // The 1 is the hop limit and the 4 the number of marker bytes. The SPI goes in with network byte
  // order, the sequence number as a plain host value.
  const icmp6_echo_request_args a{1, icmp6_keepalive_identifier(htonl(0x04000001)), seq,
                                  ICMP6_KEEPALIVE_MARKER, 4};
  // EXPECT_EQ because a fatal ASSERT_EQ can only be used in a function that returns void.
  EXPECT_EQ(
      construct_icmp6(p.get(), srcMac.data(), dstMac.data(), &s, &d, construct_icmp6_echo_request_cb, &a), 1);
  return p;
}

TEST(IcmpKeepAlive, RequestByteExact) {
  Pkt p = makePkt({});
  // These fields imitate a reused buffer. Building a request must clear them, or the new packet
  // would carry the flags, interface and peer of an earlier one.
  p->flags = PKT_FLAG_DECRYPTED;
  p->in.port_group_id = 4;
  p->out.ifindex = 9;
  p->peer_hit = in6(kIcmpPeerHit);
  p->src_addr.sin6_family = AF_INET6;
  const in6_addr s = in6(kIcmpLocalHit), d = in6(kIcmpPeerHit);
  // SPI 0x04000001: identifier bytes 00 04.
  const icmp6_echo_request_args a{1, icmp6_keepalive_identifier(htonl(0x04000001)), 7, ICMP6_KEEPALIVE_MARKER,
                                  4};
  ASSERT_EQ(
      construct_icmp6(p.get(), kTapMac.data(), kHostMac.data(), &s, &d, construct_icmp6_echo_request_cb, &a),
      1);
  const Bytes expected = cat({
      kHostMac,
      kTapMac,
      {0x86, 0xdd},
      // payload length 12, next header 58, hop limit 1
      {0x60, 0x00, 0x00, 0x00, 0x00, 0x0c, 0x3a, 0x01},
      kIcmpLocalHit,
      kIcmpPeerHit,
      // echo request, checksum, identifier 4, sequence 7, the marker
      {0x80, 0x00, 0x06, 0x81, 0x00, 0x04, 0x00, 0x07},
      {0x42, 0x0b, 0xd6, 0x4a},
  });
  EXPECT_EQ(frameOf(p.get()), expected);
  // The start of the frame in the buffer, not its length, although the frame is 66 bytes long too
  // (14 + 40 + 8 + 4).
  EXPECT_EQ(p->offset, 66);
  EXPECT_EQ(p->flags, 0u);
  // A freshly built packet gets 0 here, while one turned into an ICMP error gets -1.
  EXPECT_EQ(p->in.port_group_id, 0);
  EXPECT_EQ(p->out.ifindex, 0);
  EXPECT_EQ(p->src_addr.sin6_family, 0);
  EXPECT_TRUE(p->peer_hit == in6_addr{});
  EXPECT_EQ(get_icmp6_type(p.get()), 128);
  EXPECT_EQ(get_icmp6_echo_req_seqno(p.get()), 7);
}

TEST(IcmpKeepAlive, FinishNumbersAndSumsAgain) {
  Pkt p = keepAlive(kTapMac, kHostMac, kIcmpLocalHit, kIcmpPeerHit, 0);
  // The request is built with sequence 0 and numbered afterwards. The number is covered by the
  // checksum, so finishing has to sum the message again; the identifier before it must survive.
  ASSERT_EQ(finish_icmp6_echo_request(p.get(), 0xbeef), 1);
  EXPECT_EQ(get_icmp6_echo_req_seqno(p.get()), 0xbeef);
  const Bytes f = frameOf(p.get());
  EXPECT_EQ(Bytes(f.begin() + 58, f.begin() + 62), Bytes({0x00, 0x04, 0xbe, 0xef}));
  EXPECT_EQ(icmp6Sum(f.data() + 14, 12), 0xffffu);
  // Too short to be a keep-alive: nothing written, nothing read.
  Pkt shortFrame = makePkt(Bytes(f.begin(), f.begin() + 54));
  EXPECT_EQ(finish_icmp6_echo_request(shortFrame.get(), 1), 0);
  EXPECT_EQ(get_icmp6_echo_req_seqno(shortFrame.get()), -1);
  EXPECT_EQ(get_icmp6_type(shortFrame.get()), -1);
}

// An arriving keep-alive needs our MAC and HIT as destination and a source inside the HIT prefix;
// a leaving one needs our MAC as source and a destination inside the prefix. Each failing case
// breaks one condition of an otherwise accepted frame. The edits do not sum again, so recognition
// does not depend on the checksum.
TEST(IcmpKeepAlive, Recognised) {
  using Edit = void (*)(Bytes&);
  struct Case {
    const char* name;
    bool arriving;  // else ours, leaving
    Edit edit;
    bool keepAlive;
  };
  // Offsets are those of an untagged frame: 20 next header, 21 hop limit, 22 source, 38
  // destination, 54 type, 55 code, 62 to 65 marker. Bytes 25 and 41 are the fourth of an address;
  // 0x20 changes their upper half, the last 4 bits of the 28-bit prefix.
  const Case cases[] = {
      {"a peer's arriving", true, [](Bytes&) {}, true},
      {"ours leaving", false, [](Bytes&) {}, true},
      {"an echo reply (type not tested)", true, [](Bytes& f) { f[54] = 129; }, true},
      {"hop limit 2", true, [](Bytes& f) { f[21] = 2; }, false},
      {"5 payload bytes", true,
       [](Bytes& f) {
         // 8 header bytes and 5 of data. The stated length grows along with the frame, so the two
         // still agree and only the size is wrong.
         f[19] = 13;
         f.push_back(0);
       },
       false},
      {"another marker", true, [](Bytes& f) { f[65] ^= 1; }, false},
      {"code 1", true, [](Bytes& f) { f[55] = 1; }, false},
      {"next header 17", true, [](Bytes& f) { f[20] = 17; }, false},
      {"VLAN tagged", true,
       [](Bytes& f) {
         f.insert(f.begin() + 12, {0x81, 0x00, 0x00, 0x07});
       },
       false},
      {"cut to 65 bytes", true, [](Bytes& f) { f.pop_back(); }, false},
      {"arriving for another MAC", true, [](Bytes& f) { f[5] ^= 1; }, false},
      {"arriving from outside the HIT prefix", true, [](Bytes& f) { f[25] = 0x20; }, false},
      {"arriving for another HIT", true, [](Bytes& f) { f[53] ^= 1; }, false},
      {"leaving from another MAC", false, [](Bytes& f) { f[11] ^= 1; }, false},
      {"leaving to outside the HIT prefix", false, [](Bytes& f) { f[41] = 0x20; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pkt built = c.arriving ? keepAlive(kHostMac, kTapMac, kIcmpPeerHit, kIcmpLocalHit, 3)
                           : keepAlive(kTapMac, kHostMac, kIcmpLocalHit, kIcmpPeerHit, 3);
    Bytes f = frameOf(built.get());
    c.edit(f);
    Pkt p = makePkt(f);
    const in6_addr hit = in6(kIcmpLocalHit);
    EXPECT_EQ(is_icmp6_keepalive(p.get(), kTapMac.data(), &hit), c.keepAlive);
  }
}

TEST(IcmpKeepAlive, EchoReplyGoesBack) {
  Pkt p = keepAlive(kHostMac, kTapMac, kIcmpPeerHit, kIcmpLocalHit, 9);
  const Bytes request = frameOf(p.get());
  p->in.ifindex = 12;
  // Differs from the 0 that `in` ends with, so the check can see that the old value was moved to
  // `out`.
  p->in.port_group_id = -1;
  ASSERT_EQ(construct_icmp6_echo_reply(p.get()), 1);
  const Bytes f = frameOf(p.get());
  ASSERT_EQ(f.size(), 66u);
  EXPECT_EQ(Bytes(f.begin(), f.begin() + 12), cat({kHostMac, kTapMac}));
  // Version, payload length, next header and hop limit stay as received; only the addresses are
  // exchanged.
  EXPECT_EQ(Bytes(f.begin() + 14, f.begin() + 22), Bytes(request.begin() + 14, request.begin() + 22));
  EXPECT_EQ(Bytes(f.begin() + 22, f.begin() + 38), kIcmpLocalHit);
  EXPECT_EQ(Bytes(f.begin() + 38, f.begin() + 54), kIcmpPeerHit);
  EXPECT_EQ(f[54], 129);
  // Identifier, sequence number and marker are returned unchanged. The checksum at 56 and 57 is
  // left out of the comparison because the type changed from 128 to 129.
  EXPECT_EQ(Bytes(f.begin() + 58, f.end()), Bytes(request.begin() + 58, request.end()));
  EXPECT_EQ(icmp6Sum(f.data() + 14, 12), 0xffffu);
  EXPECT_EQ(p->out.ifindex, 12);
  EXPECT_EQ(p->out.port_group_id, -1);
  EXPECT_EQ(p->in.port_group_id, 0);
}

TEST(IcmpKeepAlive, EchoReplyOfOddLengths) {
  // 20 bytes of echo data: warned about, answered.
  {
    GlobalCapture capture;
    Pkt p = makePkt({});
    const in6_addr s = in6(kIcmpPeerHit), d = in6(kIcmpLocalHit);
    // 8 header bytes + 12 data bytes make the length of 20 in the warning; a keep-alive has 12.
    // The unusual size is only logged, not refused.
    const uint8_t data[12] = {1, 2, 3};
    const icmp6_echo_request_args a{64, 1, 2, data, sizeof data};
    ASSERT_EQ(construct_icmp6(p.get(), kHostMac.data(), kTapMac.data(), &s, &d,
                              construct_icmp6_echo_request_cb, &a),
              1);
    ASSERT_EQ(construct_icmp6_echo_reply(p.get()), 1);
    EXPECT_TRUE(hasLineHipIcmp(capture.lines, QVL_LOGLEVEL_WARN,
                               "construct_icmp6_echo_reply: unexpected ICMP6 echo req length=20"));
    EXPECT_EQ(icmp6Sum(frameOf(p.get()).data() + 14, 20), 0xffffu);
  }
  // A stated length beyond the frame would sum bytes that are not there.
  Pkt built = keepAlive(kHostMac, kTapMac, kIcmpPeerHit, kIcmpLocalHit, 9);
  Bytes f = frameOf(built.get());
  // Changes the payload length from 0x000c to 0x010c, 268 bytes, while only 12 are there.
  f[18] = 0x01;
  Pkt p = makePkt(f);
  EXPECT_EQ(construct_icmp6_echo_reply(p.get()), 0);
  // The refusal must come before the first write, so the frame is compared whole.
  EXPECT_EQ(frameOf(p.get()), f);
  // Not IPv6.
  Pkt v4 = makePkt(kUdp4Frame);
  EXPECT_EQ(construct_icmp6_echo_reply(v4.get()), 0);
}

TEST(IcmpChecksum, ZeroIsSentAsAllOnes) {
  // No words sum to 0, whose complement is 0xffff; the pointer is not read when the count is 0.
  EXPECT_EQ(ip_fast_csum(nullptr, 0), 0xffff);
  // Words summing to 0xFFFF: their checksum is 0, written as 0xFFFF.
  const uint8_t header[8] = {0xff, 0x00, 0x00, 0xff, 0, 0, 0, 0};
  // The second argument counts 32-bit words, so 2 covers the 8 bytes. 0xff00 + 0x00ff = 0xffff,
  // the complement is 0, and 0xffff is returned in its place.
  EXPECT_EQ(ip_fast_csum(header, 2), 0xffff);
  const uint8_t other[4] = {0x12, 0x34, 0x00, 0x01};
  // 0x1234 + 0x0001 = 0x1235. The result comes in network order, hence ntohs; the 0xffff above
  // reads the same either way.
  EXPECT_EQ(ntohs(ip_fast_csum(other, 1)), 0xffff - 0x1235);

  // An echo whose sequence number brings the message's sum to 0xFFFF: the
  // checksum of the same echo with sequence 0 is exactly that number.
  Pkt probe = keepAlive(kTapMac, kHostMac, kIcmpLocalHit, kIcmpPeerHit, 0);
  const Bytes f0 = frameOf(probe.get());
  ASSERT_EQ(icmp6Sum(f0.data() + 14, 12), 0xffffu);
  // With sequence 0 the message sums to some S and carries the checksum 0xffff - S. Using that
  // checksum as the sequence number adds it to S and gives exactly 0xffff.
  const uint16_t sequence = static_cast<uint16_t>(f0[56] << 8 | f0[57]);
  Pkt p = keepAlive(kTapMac, kHostMac, kIcmpLocalHit, kIcmpPeerHit, sequence);
  const Bytes f = frameOf(p.get());
  EXPECT_EQ(Bytes(f.begin() + 56, f.begin() + 58), Bytes({0xff, 0xff}));
  // Sending 0xffff for 0 does not disturb the receiver: 0xffff + 0xffff folds back to 0xffff.
  EXPECT_EQ(icmp6Sum(f.data() + 14, 12), 0xffffu);

  // A redirect whose gateway does the same for the ICMP message.
  const icmp_template zeroGateway{5, 0, 0, {0, 0, 0, 0}};
  Pkt a = makePkt(kUdp4Frame);
  ASSERT_EQ(construct_icmp_response(a.get(), &zeroGateway, nullptr), 1);
  const Bytes fa = frameOf(a.get());
  // The tagged frame has its ICMP checksum at 18 + 20 + 2 = 40. A redirect copies all four
  // template bytes, so the checksum of the zero-gateway answer can be fed back as the first half
  // of the gateway.
  const icmp_template gateway{5, 0, 0, {fa[40], fa[41], 0, 0}};
  Pkt b = makePkt(kUdp4Frame);
  ASSERT_EQ(construct_icmp_response(b.get(), &gateway, nullptr), 1);
  const Bytes fb = frameOf(b.get());
  EXPECT_EQ(Bytes(fb.begin() + 40, fb.begin() + 42), Bytes({0xff, 0xff}));
  EXPECT_EQ(onesSum(fb.data() + 38, 36), 0xffffu);
}

}  // namespace
