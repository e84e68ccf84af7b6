// Packet buffers, rings and the frame operations on them.
#include "pktbuf.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>

#include "CaseName.h"
#include "PacketFrames.h"
#include "TapFrames.h"
#include "pktbuf_ring.h"

using namespace velomar::test;

namespace {

// The test first pins the sizes and the state of a fresh buffer, then dirties the fields and
// expects pkt_reset to bring that state back. A size change here also moves PKTBUF_MAX_PKT_LEN, on
// which the full-size tests below depend.
TEST(PktBuf, IsOneFlatAllocationWithHeadroom) {
  // The bookkeeping beside the data array takes 9228 - 9128 = 100 bytes, so a new field in pkt_buf
  // changes the first size but not the second.
  EXPECT_EQ(sizeof(pkt_buf), 9228u);
  EXPECT_EQ(sizeof(pkt_buf::data), 9128u);
  PktPtr pkt = newPkt();
  ASSERT_TRUE(pkt);
  EXPECT_EQ(pkt->offset, 64);
  EXPECT_EQ(pkt->len, 0);
  EXPECT_EQ(pkt->flags, 0u);
  EXPECT_EQ(pkt->src_addr.sin6_family, 0);
  // Room is counted from the offset to the end of the data: 9128 - 64 = 9064.
  EXPECT_EQ(pkt_room(pkt.get()), PKTBUF_MAX_PKT_LEN);
  EXPECT_EQ(PKTBUF_MAX_PKT_LEN, 9064);

  // Each field checked after the reset gets a value here that a fresh buffer would not hold, so
  // one that pkt_reset missed would show.
  pkt->flags = 0xffffff;
  pkt->tos = 0xb8;
  pkt->offset = 10;
  pkt->len = 5;
  pkt->in = {3, 4};
  pkt->out = {5, -1};
  pkt->peer_hit.s6_addr[0] = 0x20;
  pkt->dst_addr.sin6_family = AF_INET6;
  pkt_reset(pkt.get());
  EXPECT_EQ(pkt->offset, 64);
  EXPECT_EQ(pkt->len, 0);
  EXPECT_EQ(pkt->flags, 0u);
  EXPECT_EQ(pkt->tos, 0u);
  EXPECT_EQ(pkt->out.port_group_id, 0);
  EXPECT_EQ(pkt->in.ifindex, 0);
  EXPECT_EQ(pkt->peer_hit.s6_addr[0], 0);
  EXPECT_EQ(pkt->dst_addr.sin6_family, 0);
}

// The largest packet a reader accepts (all the room behind the default
// headroom) must copy, not trip the buffer's invariant.
TEST(PktBuf, FullSizePacketCopies) {
  PktPtr src = newPkt(), dst = newPkt();
  // Multiplying by 7 gives 256 different byte values before the pattern repeats, so a copy shifted
  // by a few bytes would not compare equal. The last index, 9063, lands on byte 64 + 9063 = 9127,
  // the final one of the data array.
  for (int i = 0; i < PKTBUF_MAX_PKT_LEN; ++i) pkt_data(src.get(), i)[0] = static_cast<uint8_t>(i * 7);
  // Offset plus length is now 64 + 9064 = 9128, exactly the size of the data array; one byte more
  // is the case that asserts in the death test below.
  src->len = PKTBUF_MAX_PKT_LEN;
  src->flags = PKT_FLAG_DECRYPTED | PKT_FLAG_KEEPALIVE_SEQ;
  src->tos = 0x2e;
  src->in = {7, 3};
  src->out = {9, -1};
  src->src_addr.sin6_family = AF_INET6;
  src->src_addr.sin6_port = htons(10500);
  src->peer_hit.s6_addr[15] = 0x42;
  pkt_copy(src.get(), dst.get());
  EXPECT_EQ(dst->offset, 64);
  EXPECT_EQ(dst->len, 9064);
  EXPECT_EQ(dst->flags, src->flags);
  EXPECT_EQ(dst->tos, 0x2eu);
  EXPECT_EQ(dst->in.port_group_id, 3);
  EXPECT_EQ(dst->out.port_group_id, -1);
  EXPECT_EQ(dst->src_addr.sin6_port, htons(10500));
  EXPECT_EQ(dst->peer_hit.s6_addr[15], 0x42);
  EXPECT_EQ(contents(dst.get()), contents(src.get()));
}

// EXPECT_DEATH runs its statement in a child process, so the parent's buffers stay as they were
// and one packet can serve all three checks. The patterns are matched against what the child
// writes to stderr.
TEST(PktBufDeath, BrokenInvariantsAreAssertions) {
  PktPtr pkt = newPkt(), other = newPkt();
  // 64 + 9065 = 9129 is one byte past the data array, which pkt_copy must refuse before it copies
  // anything.
  pkt->len = PKTBUF_MAX_PKT_LEN + 1;
  EXPECT_DEATH(pkt_copy(pkt.get(), other.get()), "assert error, util/pktbuf line [0-9]+");
  pkt->len = 0;
  // The index counts from the packet's start: 64 + 9064 = 9128 is the first byte behind the array.
  EXPECT_DEATH(pkt_data(pkt.get(), PKTBUF_MAX_PKT_LEN), "assert error, ../src/include/pktbuf line");
  // Negative offsets reach into the headroom, and -64 would be its first byte; 64 - 65 = -1 lies
  // in front of the array.
  EXPECT_DEATH(pkt_cdata(pkt.get(), -65), "pkt->offset \\+ offset >= 0");
}

// Starting at head 60, five puts use slots 60, 61, 62, 63 and 0. Five gets return them in the same
// order and leave the head at 65 mod 64 = 1. The ring holds bare pointers, so the array p keeps
// owning the packets throughout.
TEST(PktBufRing, PutGetAndWrap) {
  pktbuf_ring ring{};
  ring.head = 60;
  PktPtr p[6];
  for (auto& x : p) x = newPkt();
  for (int i = 0; i < 5; ++i) pktbuf_ring_put(&ring, p[i].get());
  // The fifth packet after head 60 wraps into slot 0.
  EXPECT_EQ(ring.pkts[0], p[4].get());
  EXPECT_EQ(PKTBUF_RING_LEN(&ring), 5u);
  EXPECT_EQ(PKTBUF_RING_ROOM(&ring), 59u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(pktbuf_ring_get(&ring), p[i].get());
  EXPECT_EQ(ring.head, 1u);
  EXPECT_EQ(PKTBUF_RING_LEN(&ring), 0u);
  pktbuf_ring_assert_empty(&ring);

  // A full ring takes nothing.
  for (int i = 0; i < 64; ++i) pktbuf_ring_put(&ring, p[0].get());
  // A put into a full ring is dropped without an assertion or a result, so a caller that must not
  // lose the packet has to check PKTBUF_RING_ROOM first. The 64 gets below show that p[1] was not
  // stored.
  pktbuf_ring_put(&ring, p[1].get());
  EXPECT_EQ(PKTBUF_RING_LEN(&ring), 64u);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(pktbuf_ring_get(&ring), p[0].get());
}

// pktbuf_ring_move takes packets from the front of the source and returns how many it moved. The
// count is bounded by what the source holds, by the room in the destination and by the third
// argument, where 0 means no limit.
TEST(PktBufRing, MoveTakesWhatFits) {
  PktPtr p[8];
  for (auto& x : p) x = newPkt();
  pktbuf_ring src{}, dst{};
  for (auto& x : p) pktbuf_ring_put(&src, x.get());
  // With 61 of 64 slots taken, three packets fit; they land in slots 61 to 63 and five stay behind
  // in the source.
  for (int i = 0; i < 61; ++i) pktbuf_ring_put(&dst, p[0].get());
  EXPECT_EQ(pktbuf_ring_move(&src, &dst, 0), 3u);  // room 3
  EXPECT_EQ(PKTBUF_RING_LEN(&src), 5u);
  EXPECT_EQ(dst.pkts[61], p[0].get());
  EXPECT_EQ(dst.pkts[63], p[2].get());
  pktbuf_ring empty{};
  // Here the limit decides: of the five packets left, p[3] and p[4] move although the destination
  // is empty. The call with 0 further down then takes the remaining three.
  EXPECT_EQ(pktbuf_ring_move(&src, &empty, 2), 2u);
  EXPECT_EQ(pktbuf_ring_get(&empty), p[3].get());
  EXPECT_EQ(pktbuf_ring_move(&src, &empty, 0), 3u);
  EXPECT_EQ(PKTBUF_RING_LEN(&src), 0u);
  EXPECT_EQ(src.pkts[src.head], nullptr);
}

// These are caller errors that end the process, unlike a put into a full ring, which is ignored.
// Each statement dies in its own child process, so the ring is still empty when the next one
// starts.
TEST(PktBufRingDeath, MisuseIsAnAssertion) {
  PktPtr pkt = newPkt();
  pktbuf_ring ring{};
  EXPECT_DEATH(pktbuf_ring_put(&ring, nullptr), "pkt != NULL");
  // An empty ring has a null pointer in its head slot, and get asserts on it instead of returning
  // null. Callers must look at PKTBUF_RING_LEN first.
  EXPECT_DEATH(pktbuf_ring_get(&ring), "pkt != NULL");
  EXPECT_DEATH(pktbuf_ring_move(&ring, &ring, 0), "src != dst");
  // The count still says empty while slot 0 is occupied. Put asserts because its target slot must
  // be null, and the emptiness check looks at the slots too, not just at the count.
  ring.pkts[0] = pkt.get();  // a stray pointer outside the ring's packets
  EXPECT_DEATH(pktbuf_ring_put(&ring, pkt.get()), "ring->pkts\\[i\\] == NULL");
  EXPECT_DEATH(pktbuf_ring_assert_empty(&ring), "pkts\\[i\\] == nullptr");
}

// One row gives a frame and what both pkt_parse and is_ip_proto must report for it. Offsets count
// from the start of the frame, so l3 is 14 plus 4 for each VLAN tag. The expected outputs are
// compared only where the matching call is to succeed.
struct ParseCase {
  std::string what;
  Bytes frame;
  bool parses;
  uint16_t ethertype;  // host order
  int l3;
  bool fragment;
  uint8_t proto;
  int l4;
  // is_ip_proto(any): its result and transport offset
  bool ip;
  // This differs from proto where a later IPv6 fragment is involved: pkt_parse stops at the
  // fragment header and reports 44, while is_ip_proto steps over it and reports the protocol
  // behind it.
  uint8_t ipProto;
  int ipL4;
};

// GoogleTest finds this overload by argument type and prints the row's name in a failure message
// instead of a dump of the struct's bytes.
void PrintTo(const ParseCase& c, std::ostream* os) {
  *os << c.what;
}

// A fragment header whose reserved second byte is set: it is still 8 bytes.
Bytes firstFragmentWithReservedByte() {
  // Other extension headers carry a length in the second byte, and 0xff read that way would mean
  // (255 + 1) * 8 = 2048 bytes. A parser that did so would run off the frame instead of finding
  // UDP at 14 + 40 + 8 = 62.
  Bytes frag = ext6(17, 0);
  frag[1] = 0xff;
  return cat({ethernet(0x86dd), ipv6(44), frag, udp(1, 2)});
}

// The hop-by-hop header starts at 54, the fragment header at 62 and the data at 70. The non-zero
// fragment offset makes it a later fragment, so pkt_parse is expected to stop at 62 and
// is_ip_proto to go on to 70.
Bytes hopByHopThenLaterFragment() {
  return cat({ethernet(0x86dd), ipv6(0), ext6(44), ext6(17, 100), udp(1, 2)});
}

// Several rows sit on a limit: an IPv4 frame needs 14 + 20 = 34 bytes, so 33 fails and 34 parses.
// A header length of 7 words puts the transport at 14 + 28 = 42. With 15 words the result is 74,
// past the end of the frame, and parsing still succeeds; callers must therefore compare l4 with
// the packet length before they read there.
std::vector<ParseCase> parseCases() {
  // IPv6 extension headers are held to the frame's length, unlike IPv4 options: a length byte of 4
  // claims (4 + 1) * 8 = 40 bytes where 8 exist, and the parse fails. In IPv4, 0x2000 is the
  // more-fragments bit with offset 0, hence a first fragment, while 0x00b9 is offset 185 * 8 =
  // 1480, a later one.
  return {
      {"33-byte frame", cat({ethernet(0x0800), zeros(19)}), false, 0, 0, false, 0, 0, false, 0, 0},
      {"IPv4 UDP", cat({ethernet(0x0800), ipv4(17), udp(5, 6)}), true, 0x0800, 14, false, 17, 34, true, 17,
       34},
      {"IPv4 header only, 34 bytes", cat({ethernet(0x0800), ipv4(6)}), true, 0x0800, 14, false, 6, 34, true,
       6, 34},
      {"IPv4 with options", cat({ethernet(0x0800), ipv4(6, 0, 7), zeros(20)}), true, 0x0800, 14, false, 6, 42,
       true, 6, 42},
      {"IPv4 options past the end", cat({ethernet(0x0800), ipv4(6, 0, 15)}), true, 0x0800, 14, false, 6, 74,
       true, 6, 74},
      {"IPv4 header length 4", cat({ethernet(0x0800), ipv4(6, 0, 4), zeros(8)}), false, 0, 0, false, 0, 0,
       false, 0, 0},
      {"IPv4 ethertype, version 6", cat({ethernet(0x0800), ipv6(17)}), false, 0, 0, false, 0, 0, false, 0, 0},
      {"two VLAN tags", cat({ethernet(0x0800, {10, 20}), ipv4(6), zeros(20)}), true, 0x0800, 22, false, 6, 42,
       true, 6, 42},
      {"QinQ outer tag", cat({ethernet(0x86dd, {7}, 0x88a8), ipv6(58), zeros(8)}), true, 0x86dd, 18, false,
       58, 58, true, 58, 58},
      {"tags run past the end", cat({ethernet(0x8100, {1, 0x8100, 0x8100, 0x8100, 0x8100}), zeros(2)}), false,
       0, 0, false, 0, 0, false, 0, 0},
      {"IPv4 first fragment (MF, offset 0)", cat({ethernet(0x0800), ipv4(17, 0x2000), udp(1, 2)}), true,
       0x0800, 14, false, 17, 34, true, 17, 34},
      {"IPv4 later fragment", cat({ethernet(0x0800), ipv4(17, 0x00b9), zeros(8)}), true, 0x0800, 14, true, 17,
       34, true, 17, 34},
      {"IPv6 UDP", cat({ethernet(0x86dd), ipv6(17), udp(1, 2)}), true, 0x86dd, 14, false, 17, 54, true, 17,
       54},
      {"IPv6 header only", cat({ethernet(0x86dd), ipv6(59)}), true, 0x86dd, 14, false, 59, 54, true, 59, 54},
      {"IPv6 cut short", cat({ethernet(0x86dd), zeros(39)}), false, 0, 0, false, 0, 0, false, 0, 0},
      {"IPv6 hop-by-hop then a later fragment", hopByHopThenLaterFragment(), true, 0x86dd, 14, true, 44, 62,
       true, 17, 70},
      {"IPv6 first fragment", cat({ethernet(0x86dd), ipv6(44), ext6(6, 0), zeros(20)}), true, 0x86dd, 14,
       false, 6, 62, true, 6, 62},
      {"IPv6 fragment header with its reserved byte set", firstFragmentWithReservedByte(), true, 0x86dd, 14,
       false, 17, 62, true, 17, 62},
      {"IPv6 routing and destination options",
       cat({ethernet(0x86dd), ipv6(43), ext6(60), ext6(17), udp(1, 2)}), true, 0x86dd, 14, false, 17, 70,
       true, 17, 70},
      {"IPv6 extension past the end", cat({ethernet(0x86dd), ipv6(60), Bytes{17, 4}, zeros(6)}), false, 0, 0,
       false, 0, 0, false, 0, 0},
      {"IPv6 extension head past the end", cat({ethernet(0x86dd), ipv6(0), Bytes{17}}), false, 0, 0, false, 0,
       0, false, 0, 0},
      {"ARP", cat({ethernet(0x0806), zeros(28)}), true, 0x0806, 14, false, 0, 0, false, 0, 0},
      {"tagged ARP", cat({ethernet(0x0806, {100}), zeros(28)}), true, 0x0806, 18, false, 0, 0, false, 0, 0},
  };
}

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, PktParseAndIsIpProto) {
  const ParseCase& c = GetParam();
  PktPtr pkt = newPkt();
  load(pkt.get(), c.frame);
  // The outputs start at values the rows do not expect, apart from fragment, so a success that
  // left one unwritten would show. For fragment, true exposes a missed write wherever false is
  // expected.
  uint16_t ethertype = 0xffff;
  int l3 = -1, l4 = -1;
  bool fragment = true;
  uint8_t proto = 0xff;
  ASSERT_EQ(pkt_parse(pkt.get(), &ethertype, &l3, &fragment, &proto, &l4), c.parses);
  if (c.parses) {
    EXPECT_EQ(ntohs(ethertype), c.ethertype);
    EXPECT_EQ(l3, c.l3);
    // For other ethertypes, such as ARP, just the ethertype and l3 are checked; the transport
    // outputs have no meaning there.
    if (c.ethertype == 0x0800 || c.ethertype == 0x86dd) {
      EXPECT_EQ(fragment, c.fragment);
      EXPECT_EQ(proto, c.proto);
      EXPECT_EQ(l4, c.l4);
    }
  }
  // Every output may be null.
  EXPECT_EQ(pkt_parse(pkt.get(), nullptr, nullptr, nullptr, nullptr, nullptr), c.parses);

  int ipL3 = -1, ipL4 = -1;
  // Protocol 0 stands for any IP protocol, so the result tells whether the frame is IP at all; ARP
  // parses but must give false here.
  EXPECT_EQ(is_ip_proto(pkt.get(), 0, &ipL3, &ipL4), c.ip);
  if (c.ip) {
    EXPECT_EQ(ipL3, c.l3);
    EXPECT_EQ(ipL4, c.ipL4);
    EXPECT_TRUE(is_ip_proto(pkt.get(), c.ipProto, nullptr, nullptr));
    // The next higher number must not match. A row with protocol 255 would wrap to 0 here, which
    // matches anything, so it could not use this check.
    EXPECT_FALSE(is_ip_proto(pkt.get(), static_cast<uint8_t>(c.ipProto + 1), nullptr, nullptr));
  }
}

INSTANTIATE_TEST_SUITE_P(Frames, ParseTest, ::testing::ValuesIn(parseCases()), caseName<ParseCase>);

// Frames the kernel sent out of a TAP device.
TEST(PktBufFixtures, CapturedFramesParse) {
  // The rows must stay in the order of tapFrames(), since the loop pairs them by index and
  // compares the names.
  const struct {
    const char* what;
    bool fragment;
    uint8_t proto;
    int l4;
    int ipL4;  // is_ip_proto steps over every fragment header
    // A null pointer skips the text check. The decoder prints ports for a later IPv4 fragment as
    // well: frag4_1 has payload bytes 0x5a5a = 23130 in that place. For IPv6 it names the fixed
    // header's next protocol, so even the first fragment reads as protocol 44.
    const char* decoded;
  } expect[] = {
      {"frag4_0", false, 17, 34, 34, "IPv4 10.77.0.1->10.77.0.2 UDP 52899->5001"},
      {"frag4_1", true, 17, 34, 34, "IPv4 10.77.0.1->10.77.0.2 UDP 23130->23130"},
      {"frag4_2", true, 17, 34, 34, nullptr},
      {"frag6_0", false, 17, 62, 62, "IPv6 fd77::1->fd77::2 hl=64 Unhandled IP protocol 44"},
      {"frag6_1", true, 44, 54, 62, nullptr},
      {"frag6_2", true, 44, 54, 62, nullptr},
      {"tcp4_0", false, 6, 34, 34, nullptr},
      {"udp4_0", false, 17, 34, 34, nullptr},
      {"udp6_0", false, 17, 54, 54, "IPv6 fd77::1->fd77::2 hl=64 UDP 38595->5002"},
  };
  // This has to be an ASSERT: with a different number of frames, the loop would index past the
  // shorter list.
  ASSERT_EQ(tapFrames().size(), std::size(expect));
  for (size_t i = 0; i < std::size(expect); ++i) {
    const auto& e = expect[i];
    const TapFrame& f = tapFrames()[i];
    SCOPED_TRACE(f.what);
    ASSERT_STREQ(f.what, e.what);
    PktPtr pkt = newPkt();
    load(pkt.get(), f.bytes());
    uint16_t ethertype = 0;
    int l3 = 0, l4 = 0;
    // Starting from the opposite of the expected value proves that pkt_parse wrote it.
    bool fragment = !e.fragment;
    uint8_t proto = 0;
    ASSERT_TRUE(pkt_parse(pkt.get(), &ethertype, &l3, &fragment, &proto, &l4));
    EXPECT_EQ(l3, 14);
    EXPECT_EQ(fragment, e.fragment);
    EXPECT_EQ(proto, e.proto);
    EXPECT_EQ(l4, e.l4);
    EXPECT_TRUE(is_ip_proto(pkt.get(), 0, nullptr, &l4));
    EXPECT_EQ(l4, e.ipL4);
    if (e.decoded) {
      EXPECT_EQ(std::string(pkt_decode(pkt.get())),
                std::string("02:00:00:00:00:01->02:00:00:00:00:02 ") + e.decoded);
    }
  }
}

// A push takes 4 bytes of headroom, so the offset goes from 64 to 60 and then 56, and pops undo
// this from the outermost tag inwards. After all of it the frame must be byte for byte what it
// was.
TEST(PktVlan, PushAndPop) {
  PktPtr pkt = newPkt();
  const Bytes plain = cat({ethernet(0x0800), ipv4(17), udp(1, 2)});
  load(pkt.get(), plain);
  ASSERT_EQ(pkt_push_vlan(pkt.get(), 42), 0);
  EXPECT_EQ(pkt->offset, 60);
  EXPECT_EQ(contents(pkt.get()), cat({ethernet(0x0800, {42}), ipv4(17), udp(1, 2)}));
  // On a tagged frame the new outer tag is a service tag.
  ASSERT_EQ(pkt_push_vlan(pkt.get(), 7), 0);
  // The outer tag has type 0x88a8 and id 7; the first tag follows as 0x8100 with id 42, and then
  // the IPv4 ethertype 8, 0.
  EXPECT_EQ(contents(pkt.get()),
            cat({ethernet(0x8100, {7}, 0x88a8), Bytes{0, 42, 8, 0}, ipv4(17), udp(1, 2)}));
  int l3 = 0;
  EXPECT_TRUE(is_ip_proto(pkt.get(), 17, &l3, nullptr));
  EXPECT_EQ(l3, 22);
  EXPECT_EQ(pkt_pop_vlan(pkt.get()), 7);
  EXPECT_EQ(pkt_pop_vlan(pkt.get()), 42);
  EXPECT_EQ(pkt->offset, 64);
  EXPECT_EQ(contents(pkt.get()), plain);
  // Untagged: 0 and nothing changes.
  EXPECT_EQ(pkt_pop_vlan(pkt.get()), 0);
  EXPECT_EQ(pkt->offset, 64);
  EXPECT_EQ(contents(pkt.get()), plain);
}

TEST(PktVlan, PushWithoutHeadroomMovesThePacketFirst) {
  PktPtr pkt = newPkt();
  const Bytes plain = cat({ethernet(0x86dd), ipv6(59)});
  load(pkt.get(), plain, 2);
  ASSERT_EQ(pkt_push_vlan(pkt.get(), 0x0123), 0);
  // Two bytes of headroom cannot hold a 4-byte tag. The offset ends where it began while the
  // length grows by 4, so everything behind the MAC addresses now lies 4 bytes further back in the
  // buffer.
  EXPECT_EQ(pkt->offset, 2);
  EXPECT_EQ(pkt->len, static_cast<int>(plain.size()) + 4);
  EXPECT_EQ(contents(pkt.get()), cat({ethernet(0x86dd, {0x0123}), ipv6(59)}));
}

// In 0xe00a the top four bits hold the priority and the drop flag; masking with 0xfff leaves 0x00a
// = 10.
TEST(PktVlan, OnlyTheLowTwelveBitsAreTheId) {
  PktPtr pkt = newPkt();
  load(pkt.get(), cat({ethernet(0x0800, {0xe00a}), ipv4(1)}));
  EXPECT_EQ(pkt_pop_vlan(pkt.get()), 10);
}

TEST(PktVlan, NoRoomOrNoFrameChangesNothing) {
  PktPtr pkt = newPkt();
  // A full buffer without headroom cannot take a tag.
  load(pkt.get(), cat({ethernet(0x0800), zeros(PKTBUF_DATA_SIZE - 14)}), 0);
  // The packet fills all 9128 bytes from offset 0, so there is no space in front and none behind
  // to move into.
  EXPECT_EQ(pkt_push_vlan(pkt.get(), 1), -1);
  EXPECT_EQ(pkt->offset, 0);
  EXPECT_EQ(pkt->len, PKTBUF_DATA_SIZE);
  // Frames too short to hold the addresses or a whole tag.
  load(pkt.get(), Bytes(11, 0));
  // The tag goes behind the two MAC addresses, and 11 bytes do not hold those 12.
  EXPECT_EQ(pkt_push_vlan(pkt.get(), 1), -1);
  // The tag type is present, but with 15 bytes the 4-byte tag that starts at byte 12 lacks its
  // last one. Pop treats this like an untagged frame.
  load(pkt.get(), Bytes{2, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 1, 0x81, 0, 0});
  EXPECT_EQ(pkt_pop_vlan(pkt.get()), 0);
  EXPECT_EQ(pkt->len, 15);
}

// The address fields are declared as sockaddr_in6 and reused here as sockaddr_in. The family at
// the front tells pkt_insert_fake_l34_headers which layout applies, so it must be set along with
// the rest.
void setAddrs4(pkt_buf* pkt) {
  auto* s = reinterpret_cast<sockaddr_in*>(&pkt->src_addr);
  auto* d = reinterpret_cast<sockaddr_in*>(&pkt->dst_addr);
  s->sin_family = AF_INET;
  s->sin_port = htons(10500);
  inet_pton(AF_INET, "192.0.2.1", &s->sin_addr);
  d->sin_family = AF_INET;
  d->sin_port = htons(4500);
  inet_pton(AF_INET, "198.51.100.7", &d->sin_addr);
}

TEST(PktFakeHeaders, IPv4InTheHeadroom) {
  PktPtr pkt = newPkt();
  const Bytes payload(100, 0xab);
  load(pkt.get(), payload);
  setAddrs4(pkt.get());
  // The result is the number of bytes put in front: 20 for IPv4 plus 8 for UDP. The offset drops
  // to 64 - 28 = 36 and the length rises to 128.
  ASSERT_EQ(pkt_insert_fake_l34_headers(pkt.get()), 28);
  EXPECT_EQ(pkt->offset, 36);
  EXPECT_EQ(pkt->len, 128);
  // The IPv4 total length is 20 + 8 + 100 = 128 and the UDP length 8 + 100 = 108. Ports are in
  // network order: 10500 is 0x2904 and 4500 is 0x1194. Both checksums are left at zero.
  const Bytes want = cat({Bytes{0x45, 0, 0, 128, 0, 0, 0, 0, 64, 17, 0, 0, 192, 0, 2, 1, 198, 51, 100, 7},
                          Bytes{0x29, 0x04, 0x11, 0x94, 0, 108, 0, 0}, payload});
  EXPECT_EQ(contents(pkt.get()), want);
}

TEST(PktFakeHeaders, IPv6AndShortHeadroom) {
  PktPtr pkt = newPkt();
  const Bytes payload(40, 0x5a);
  load(pkt.get(), payload, 10);
  pkt->src_addr.sin6_family = AF_INET6;
  pkt->src_addr.sin6_port = htons(1);
  inet_pton(AF_INET6, "2001:db8::1", &pkt->src_addr.sin6_addr);
  pkt->dst_addr.sin6_family = AF_INET6;
  pkt->dst_addr.sin6_port = htons(2);
  inet_pton(AF_INET6, "2001:db8::2", &pkt->dst_addr.sin6_addr);
  // The headers need 40 + 8 = 48 bytes and 14 more must stay free in front, but the headroom is
  // 10. The payload therefore moves from offset 10 to 62.
  ASSERT_EQ(pkt_insert_fake_l34_headers(pkt.get()), 48);
  // Moved so that 14 bytes of headroom stay in front of the headers.
  EXPECT_EQ(pkt->offset, 14);
  EXPECT_EQ(pkt->len, 88);
  const Bytes got = contents(pkt.get());
  // The IPv6 length field leaves out its own header: 8 + 40 = 48. Next come protocol 17 and hop
  // limit 64.
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 8), (Bytes{0x60, 0, 0, 0, 0, 48, 17, 64}));
  EXPECT_EQ(got[8], 0x20);
  EXPECT_EQ(got[39], 2);
  EXPECT_EQ(Bytes(got.begin() + 40, got.begin() + 48), (Bytes{0, 1, 0, 2, 0, 48, 0, 0}));
  EXPECT_EQ(Bytes(got.begin() + 48, got.end()), payload);
}

TEST(PktFakeHeaders, RefusedWithoutFamilyOrRoom) {
  PktPtr pkt = newPkt();
  load(pkt.get(), Bytes(100, 1));
  // Neither address has a family yet, so no header can be chosen; 0 means that nothing was
  // inserted.
  EXPECT_EQ(pkt_insert_fake_l34_headers(pkt.get()), 0);
  EXPECT_EQ(pkt->offset, 64);
  // The payload is 9128 - 28 - 14 + 1 = 9087 bytes, one too many once headers and reserved
  // headroom are added. The 9086 bytes tried afterwards fit exactly and end on the last byte of
  // the array.
  load(pkt.get(), Bytes(PKTBUF_DATA_SIZE - 28 - 14 + 1, 1), 0);
  setAddrs4(pkt.get());
  EXPECT_EQ(pkt_insert_fake_l34_headers(pkt.get()), 0);
  EXPECT_EQ(pkt->offset, 0);
  load(pkt.get(), Bytes(PKTBUF_DATA_SIZE - 28 - 14, 1), 0);
  setAddrs4(pkt.get());
  EXPECT_EQ(pkt_insert_fake_l34_headers(pkt.get()), 28);
  EXPECT_EQ(pkt->offset + pkt->len, PKTBUF_DATA_SIZE);
}

struct DecodeCase {
  std::string what;
  Bytes frame;
  // Where the frame is placed in the buffer. One row uses an odd offset, for which the decoder
  // reports the misalignment and nothing else.
  int offset;
  std::string text;
};

void PrintTo(const DecodeCase& c, std::ostream* os) {
  *os << c.what;
}

// The 8 fixed bytes including the operation and the 20 address bytes make 28, so the truncated row
// with 27 bytes is one short.
Bytes arp(uint16_t op) {
  Bytes b{0, 1, 8, 0, 6, 4};
  put16(b, op);
  b.insert(b.end(), {2, 0, 0, 0, 0, 1, 10, 77, 0, 1, 0, 0, 0, 0, 0, 0, 10, 77, 0, 2});
  return b;
}

// A sequence number of 513 is 0x0201; read in the wrong byte order it would print as 258.
Bytes icmp6Echo(uint8_t type, uint16_t seq) {
  Bytes b{type, 0, 0, 0, 0, 9};
  put16(b, seq);
  return b;
}

std::vector<DecodeCase> decodeCases() {
  const std::string macs = "02:00:00:00:00:01->02:00:00:00:00:02 ";
  // TCP and UDP headers both begin with the two ports, so a UDP header plus 12 zero bytes passes
  // for the 20-byte TCP minimum.
  Bytes tcp = cat({udp(443, 51000), zeros(12)});
  // The truncated rows are mostly one byte below what the decoder asks for, and the length they
  // print is that of the whole frame: 14 + 20 + 19 = 53 for TCP. Three VLAN tags are listed at
  // most; a fourth appears as an unhandled ether_type.
  return {
      {"odd offset", cat({ethernet(0x0800), ipv4(17), udp(1, 2)}), 65, "Packet not aligned"},
      {"short ethernet", Bytes(13, 0), 64, "Ethernet header truncated, pkt->len=13"},
      {"ARP request", cat({ethernet(0x0806), arp(1)}), 64,
       macs + "ARP REQ 02:00:00:00:00:01 10.77.0.1 00:00:00:00:00:00 10.77.0.2"},
      {"ARP reply", cat({ethernet(0x0806), arp(2)}), 64,
       macs + "ARP REPLY 02:00:00:00:00:01 10.77.0.1 00:00:00:00:00:00 10.77.0.2"},
      {"ARP other", cat({ethernet(0x0806), arp(9)}), 64,
       macs + "ARP op9 02:00:00:00:00:01 10.77.0.1 00:00:00:00:00:00 10.77.0.2"},
      {"ARP short", cat({ethernet(0x0806), zeros(27)}), 64, macs + "ARP header truncated, pkt->len=41"},
      {"tagged UDP", cat({ethernet(0x0800, {5, 4095}), ipv4(17), udp(53, 1024)}), 64,
       macs + ".5 .4095 IPv4 10.0.0.1->10.0.0.2 UDP 53->1024"},
      {"four tags", cat({ethernet(0x8100, {1, 2, 3}), Bytes{0, 4, 8, 0}, zeros(20)}), 64,
       macs + ".1 .2 .3 Unhandled ether_type 0x8100"},
      {"tag cut short", Bytes{2, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 1, 0x81, 0, 0, 5}, 64,
       macs + "VLAN tag truncated, pkt->len=16"},
      {"TCP", cat({ethernet(0x0800), ipv4(6), tcp}), 64, macs + "IPv4 10.0.0.1->10.0.0.2 TCP 443->51000"},
      {"TCP short", cat({ethernet(0x0800), ipv4(6), zeros(19)}), 64,
       macs + "IPv4 10.0.0.1->10.0.0.2 TCP header truncated, pkt->len=53"},
      {"ICMP", cat({ethernet(0x0800), ipv4(1), Bytes{8, 0}, zeros(26)}), 64,
       macs + "IPv4 10.0.0.1->10.0.0.2 ICMP 8, 0"},
      {"ICMP short", cat({ethernet(0x0800), ipv4(1), Bytes{8, 0}, zeros(25)}), 64,
       macs + "IPv4 10.0.0.1->10.0.0.2 ICMP header truncated, pkt->len=61"},
      {"UDP short", cat({ethernet(0x0800), ipv4(17), zeros(7)}), 64,
       macs + "IPv4 10.0.0.1->10.0.0.2 UDP header truncated, pkt->len=41"},
      {"GRE", cat({ethernet(0x0800), ipv4(47)}), 64, macs + "IPv4 10.0.0.1->10.0.0.2 GRE"},
      {"other protocol", cat({ethernet(0x0800), ipv4(132)}), 64,
       macs + "IPv4 10.0.0.1->10.0.0.2 Unhandled IP protocol 132"},
      {"IPv4 short", cat({ethernet(0x0800), zeros(19)}), 64, macs + "IPv4 header truncated, pkt->len=33"},
      {"ICMPv6 echo", cat({ethernet(0x86dd), ipv6(58), icmp6Echo(128, 513)}), 64,
       macs + "IPv6 fd00::1->fd00::2 hl=64 ICMP6 128, 0 seq=513"},
      {"ICMPv6 other", cat({ethernet(0x86dd), ipv6(58), icmp6Echo(135, 513)}), 64,
       macs + "IPv6 fd00::1->fd00::2 hl=64 ICMP6 135, 0"},
      {"ICMPv6 short", cat({ethernet(0x86dd), ipv6(58), zeros(7)}), 64,
       macs + "IPv6 fd00::1->fd00::2 hl=64 ICMP6 header truncated, pkt->len=61"},
      {"IPv6 short", cat({ethernet(0x86dd), zeros(39)}), 64, macs + "IPv6 header truncated, pkt->len=53"},
      {"other ethertype", cat({ethernet(0x88cc), zeros(20)}), 64, macs + "Unhandled ether_type 0x88cc"},
  };
}

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, DescribesTheFrame) {
  const DecodeCase& c = GetParam();
  PktPtr pkt = newPkt();
  load(pkt.get(), c.frame, c.offset);
  char text[200];
  // pkt_decode_buf returns the buffer it was given, so it can be used directly as a string
  // argument. pkt_decode must produce the same text without one.
  EXPECT_EQ(pkt_decode_buf(pkt.get(), text, sizeof text), text);
  EXPECT_EQ(std::string(text), c.text);
  EXPECT_EQ(std::string(pkt_decode(pkt.get())), c.text);
}

INSTANTIATE_TEST_SUITE_P(Frames, DecodeTest, ::testing::ValuesIn(decodeCases()), caseName<DecodeCase>);

TEST(PktDecode, APieceThatDoesNotFitEndsTheText) {
  PktPtr pkt = newPkt();
  load(pkt.get(), cat({ethernet(0x0800), ipv4(17), udp(53, 1024)}));
  // Pieces are written whole or not at all, and the first that does not fit ends the text. The UDP
  // piece, 12 characters, would still fit behind the MAC piece, yet it must not appear without the
  // addresses before it.
  char text[60];
  // Filling the buffer with 'x' makes a missing terminator visible.
  std::memset(text, 'x', sizeof text);
  // The MAC piece fits (37 characters), the IPv4 piece (27) does not.
  pkt_decode_buf(pkt.get(), text, 60);
  EXPECT_EQ(std::string(text), "02:00:00:00:00:01->02:00:00:00:00:02 ");
  // A buffer of one byte has space for the terminator alone.
  char tiny[1] = {'x'};
  pkt_decode_buf(pkt.get(), tiny, 1);
  EXPECT_EQ(tiny[0], '\0');
}

TEST(PktDecode, WiresharkHexDump) {
  PktPtr pkt = newPkt();
  Bytes b;
  // Ten bytes are enough to show the row break: eight go on the first line and two on the second,
  // whose offset is 8 from the packet's start.
  for (int i = 0; i < 10; ++i) b.push_back(static_cast<uint8_t>(0xf0 + i));
  load(pkt.get(), b);
  ::testing::internal::CaptureStderr();
  dump_pkt_wireshark_hex(pkt.get());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "\n000000 f0 f1 f2 f3 f4 f5 f6 f7\n000008 f8 f9\n\n");
}

}  // namespace
