// The encryption engine: SAs found by destination, base exchange requests,
// next hops learnt and probed, too-big answers, the MSS clamp, keep-alives
// and worker 0's sweep of the outbound SAs.
#include "dp/encrypt_engine.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "CaseName.h"
#include "EngineFixture.h"
#include "usermode/hip_esp.h"
#include "usermode/hip_icmp.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"

namespace velomar::test {
namespace {

using namespace velomar::test::dp;

// The locally administered MAC that stands for the peer's next hop; the tests write it into an SA,
// or have the engine learn it from a reply, and then look for it in frames.
const uint8_t kPeerMac[6] = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};

// Adds big-endian 16-bit words without folding, so a header, a pseudo header and a payload can be
// chained through `sum`. An odd last byte counts as the high half of a word padded with zero. The
// 32-bit total cannot overflow for one IP packet: 32768 words of 0xffff stay below 2^31.
uint32_t sum16(const uint8_t* p, size_t n, uint32_t sum = 0) {
  for (; n > 1; n -= 2, p += 2) sum += static_cast<uint32_t>(p[0] << 8 | p[1]);
  if (n) sum += static_cast<uint32_t>(p[0]) << 8;
  return sum;
}

// Brings the carries back in until 16 bits are left, and does not invert the result. Data that
// includes its own correct checksum therefore folds to 0xffff, while a checksum to be written is
// the complement of the fold.
uint16_t fold(uint32_t s) {
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(s);
}

// True when the IPv4 or IPv6 TCP segment of an untagged frame sums right.
bool tcpChecksumValid(const Bytes& f) {
  // The first EtherType byte is enough to tell 0x0800 from 0x86dd, the two types tcpFrame makes.
  const bool v4 = f[12] == 0x08;
  const size_t l3 = 14;
  // IPv4 takes its header length from the IHL nibble in 32-bit words. For IPv6 the TCP header is
  // expected right behind the fixed 40 bytes, so a frame with extension headers would be read at
  // the wrong place.
  const size_t l4 = v4 ? l3 + (f[l3] & 0xf) * 4u : l3 + 40;
  // The IPv4 total length includes the IP header and the IPv6 payload length does not, hence the
  // subtraction on one side. A total of 44 with a 20-byte header leaves 24 bytes of TCP: the
  // header and one 4-byte option.
  const size_t tcpLen = v4 ? static_cast<size_t>((f[l3 + 2] << 8 | f[l3 + 3])) - (l4 - l3)
                           : static_cast<size_t>(f[l3 + 4] << 8 | f[l3 + 5]);
  // The pseudo header starts with both addresses: 8 bytes at offset 12 of the IPv4 header, or 32
  // bytes at offset 8 of the IPv6 header. The protocol number 6 and the TCP length follow, and
  // they add up alike for both versions.
  uint32_t s = v4 ? sum16(&f[l3 + 12], 8) : sum16(&f[l3 + 8], 32);
  s += 6 + static_cast<uint32_t>(tcpLen);
  s = sum16(&f[l4], tcpLen, s);
  return fold(s) == 0xffff;
}

// Sums the header with its checksum field in place, so a correct one folds to 0xffff. The IHL
// nibble sets the length, which takes in any IP options.
bool ipv4HeaderValid(const Bytes& f) {
  return fold(sum16(&f[14], (f[14] & 0xf) * 4u)) == 0xffff;
}

// A TCP segment (flags, options) in an IPv4 or IPv6 frame with a right
// checksum.
Bytes tcpFrame(bool v4, uint8_t flags, const Bytes& options, size_t payload = 0) {
  // Source port 12345, destination port 80, sequence number 1 and acknowledgement number 0.
  Bytes tcp{0x30, 0x39, 0x00, 0x50, 0, 0, 0, 1, 0, 0, 0, 0};
  // The data offset counts 32-bit words in the upper nibble: 20 bytes and a 4-byte option give 24
  // / 4 = 6, stored as 0x60. The options must come as a multiple of 4 bytes and at most 40, since
  // 60 / 4 = 15 is the largest value the nibble holds.
  tcp.push_back(static_cast<uint8_t>((20 + options.size()) / 4 << 4));
  tcp.push_back(flags);
  // Window, checksum and urgent pointer. The checksum has to be zero until the sum over the whole
  // segment has been taken below.
  tcp.insert(tcp.end(), {0xff, 0xff, 0, 0, 0, 0});
  tcp.insert(tcp.end(), options.begin(), options.end());
  tcp.resize(tcp.size() + payload, 0x5a);
  const auto len = static_cast<uint16_t>(tcp.size());
  Bytes ip = v4 ? ipv4(6, 0x4000, 5, len) : ipv6(6, len);
  if (v4) {
    // The complement goes into bytes 10 and 11, so that summing the finished header again gives
    // 0xffff, as ipv4HeaderValid expects.
    const uint16_t c = static_cast<uint16_t>(~fold(sum16(ip.data(), 20)));
    ip[10] = static_cast<uint8_t>(c >> 8);
    ip[11] = static_cast<uint8_t>(c);
  }
  // The same pseudo header as in tcpChecksumValid, but here `len` is known from the segment built
  // above and need not be read back from the IP header.
  uint32_t s = v4 ? sum16(&ip[12], 8) : sum16(&ip[8], 32);
  s += 6 + len;
  const uint16_t c = static_cast<uint16_t>(~fold(sum16(tcp.data(), tcp.size(), s)));
  tcp[16] = static_cast<uint8_t>(c >> 8);
  tcp[17] = static_cast<uint8_t>(c);
  return cat({ethernet(v4 ? 0x0800 : 0x86dd), ip, tcp});
}

// A TCP MSS option: kind 2, length 4, value 0x05b4 = 1460.
const Bytes kMss1460 = {0x02, 0x04, 0x05, 0xb4};

// One segment put through the clamp, with the state it must be left in. Cases that change nothing
// list the original options again, so an accidental rewrite shows up.
struct ClampCase {
  std::string what;
  Bytes frame;
  // The offset at which the frame is loaded into its buffer, which is the space an inserted option
  // can grow into.
  int headroom;
  tcp_mss_clamp_result result;
  Bytes options_after;  // the TCP options the frame leaves with
  const char* log;      // an info line expected, or null
};

class MssClamp : public ::testing::TestWithParam<ClampCase> {};

// Each case is clamped for a tunnel MTU of 1400 and then compared in options, length, start offset
// and checksums. The checksums are also verified for the results that leave the segment alone,
// because tcpFrame makes them right to begin with.
TEST_P(MssClamp, LowersOrInsertsTheMssAndKeepsTheChecksumsRight) {
  const ClampCase& c = GetParam();
  PktPtr pkt = newPkt();
  load(pkt.get(), c.frame, c.headroom);
  GlobalCapture capture;
  EXPECT_EQ(tcp_mss_clamp(pkt.get(), 1400), c.result);
  const Bytes out = contents(pkt.get());
  const bool v4 = c.frame[12] == 0x08;
  // The Ethernet header takes 14 bytes and the IP header 20 or 40, as none of the cases has IP
  // options or extension headers.
  const size_t l4 = v4 ? 34 : 54;
  const size_t doff = (out[l4 + 12] >> 4) * 4u;
  // The range starts behind the fixed 20 bytes and ends at the data offset read from the output. A
  // wrongly updated data offset therefore fails here too, and payload bytes are not taken for
  // options.
  EXPECT_EQ(Bytes(out.begin() + static_cast<long>(l4) + 20, out.begin() + static_cast<long>(l4 + doff)),
            c.options_after);
  // An inserted MSS option takes 4 bytes from the headroom: the headers move towards the front and
  // the payload stays put, so the frame grows by 4 and its offset falls by 4.
  const size_t grown = c.result == TCP_MSS_INSERTED ? 4 : 0;
  EXPECT_EQ(out.size(), c.frame.size() + grown);
  EXPECT_EQ(pkt->offset, c.headroom - static_cast<int>(grown));
  EXPECT_TRUE(tcpChecksumValid(out));
  if (v4) {
    EXPECT_TRUE(ipv4HeaderValid(out));
    // The IPv4 total length, at bytes 16 and 17 of the frame, must have grown along with an
    // inserted option.
    EXPECT_EQ(static_cast<size_t>(out[16] << 8 | out[17]), out.size() - 14);
  }
  bool logged = false;
  for (const auto& l : capture.lines)
    if (c.log && l.content.find(c.log) != std::string::npos) logged = true;
  EXPECT_EQ(logged, c.log != nullptr);
}

// With an MTU of 1400 the limit is 1400 - 20 - 20 = 1360 (0x0550) for IPv4 and 1400 - 40 - 20 =
// 1340 (0x053c) for IPv6. An MSS of 0x04b0 = 1200 is below the limit and stays. A SYN without the
// option gets 536 (0x0218) over IPv4 if 4 bytes of headroom are free, which a headroom of 4 just
// meets and 2 does not. Forty bytes of options already fill the largest TCP header of 60 bytes.
INSTANTIATE_TEST_SUITE_P(
    Segments, MssClamp,
    ::testing::Values(
        ClampCase{"v4 mss 1460 lowered to 1360", tcpFrame(true, 0x02, kMss1460), 64, TCP_MSS_LOWERED,
                  Bytes{0x02, 0x04, 0x05, 0x50}, nullptr},
        ClampCase{"v4 syn ack behind nops lowered", tcpFrame(true, 0x12, cat({Bytes{1, 1, 1, 1}, kMss1460})),
                  64, TCP_MSS_LOWERED, Bytes{1, 1, 1, 1, 0x02, 0x04, 0x05, 0x50}, nullptr},
        ClampCase{"v6 mss 1460 lowered to 1340", tcpFrame(false, 0x02, kMss1460, 10), 64, TCP_MSS_LOWERED,
                  Bytes{0x02, 0x04, 0x05, 0x3c}, nullptr},
        ClampCase{"small mss left", tcpFrame(true, 0x02, Bytes{0x02, 0x04, 0x04, 0xb0}), 64,
                  TCP_MSS_UNCHANGED, Bytes{0x02, 0x04, 0x04, 0xb0}, nullptr},
        ClampCase{"not a syn", tcpFrame(true, 0x10, kMss1460), 64, TCP_MSS_UNCHANGED, kMss1460, nullptr},
        ClampCase{"v4 syn without options gains mss 536", tcpFrame(true, 0x02, {}, 6), 4, TCP_MSS_INSERTED,
                  Bytes{0x02, 0x04, 0x02, 0x18}, nullptr},
        ClampCase{"other options stay behind the new one", tcpFrame(true, 0x02, Bytes{4, 2, 1, 1}), 64,
                  TCP_MSS_INSERTED, Bytes{0x02, 0x04, 0x02, 0x18, 4, 2, 1, 1}, nullptr},
        ClampCase{"two bytes of headroom", tcpFrame(true, 0x02, {}), 2, TCP_MSS_NO_ROOM, Bytes{},
                  "unable to clamp TCP MSS pkt_headroom=2, tcp_data_offset=20"},
        ClampCase{"full tcp header", tcpFrame(true, 0x02, Bytes(40, 1)), 64, TCP_MSS_NO_ROOM, Bytes(40, 1),
                  "unable to clamp TCP MSS pkt_headroom=64, tcp_data_offset=60"},
        ClampCase{"v6 without mss", tcpFrame(false, 0x02, {}), 64, TCP_MSS_NO_ROOM, Bytes{},
                  "clamping TCP without MSS option over IPv6 is not implemented."},
        // Lengths that would never move the option walk on.
        ClampCase{"option length 0 before the mss", tcpFrame(true, 0x02, cat({Bytes{8, 0, 0, 0}, kMss1460})),
                  64, TCP_MSS_UNCHANGED, cat({Bytes{8, 0, 0, 0}, kMss1460}), nullptr},
        ClampCase{"option length 1", tcpFrame(true, 0x02, Bytes{8, 1, 0, 0}), 64, TCP_MSS_UNCHANGED,
                  Bytes{8, 1, 0, 0}, nullptr},
        ClampCase{"option running past the header", tcpFrame(true, 0x02, Bytes{8, 10, 0, 0}), 64,
                  TCP_MSS_UNCHANGED, Bytes{8, 10, 0, 0}, nullptr}),
    caseName<ClampCase>);

// ---- the engine ------------------------------------------------------------

class EncryptEngineTest : public EngineTest {
 protected:
  // The base fixture has to come first, since the engine is then built on its harness and sinks.
  // The 0 makes this engine worker 0, the one that sweeps.
  void SetUp() override {
    EngineTest::SetUp();
    engine =
        init_encrypt_engine(DpHarness::alloc, DpHarness::release, DpHarness::copy, EngineSinks::toUnderlay,
                            EngineSinks::toProtocol, EngineSinks::toPolicy, 0, 1);
    ASSERT_NE(engine, nullptr);
  }
  // The engine is shut down while the fixture's context still exists, because the shutdown takes
  // that context; the base class follows.
  void TearDown() override {
    shutdown_encrypt_engine(engine, &h.ctx);
    EngineTest::TearDown();
  }

  // An outbound SA from our HIT to `peer` (SPI by bucket), an hour long.
  sadb_entry* addSa(const in6_addr& peer = kPeerHit, uint8_t bucket = 8, uint16_t mtu = 0) {
    // The bucket picks the SPI, so a test that adds several SAs must give each its own bucket as
    // well as its own peer.
    SaBuilder b(SADB_DIRECTION_OUT, sadbSpi(bucket));
    b.src_hit = kLocalHit;
    b.dst_hit = peer;
    // Long enough that no SA expires by itself while a test moves the clock by seconds or minutes.
    // Tests of expiry set `expire` themselves.
    b.args.lifetime = 3600 * kSec;
    b.args.mtu = mtu;
    EXPECT_EQ(b.add(), SADB_ADD_OK);
    sadb_entry* sa = hip_sadb_lookup_addr(&peer);
    EXPECT_NE(sa, nullptr);
    // A given MTU is also written straight into the entry, so the tests work with exactly that
    // value. Zero leaves the entry as the add made it.
    if (sa && mtu) sadbWrite(&sadb_entry::mtu, sa, mtu);
    return sa;
  }

  // The next hop, written and read under the SA's lock as the engine does.
  static void setNextHop(sadb_entry* sa, const uint8_t* mac) {
    qvl::ScopedLock lock(sa->lock);
    std::memcpy(sa->next_hop, mac, 6);
  }
  // Any next hop at all: no probes go out.
  static void knowNextHop(sadb_entry* sa) {
    qvl::ScopedLock lock(sa->lock);
    sa->next_hop[0] = 2;
  }
  // Copies the address out under the shared lock, so the caller compares a value that cannot
  // change meanwhile.
  static Bytes nextHop(sadb_entry* sa) {
    qvl::SharedLock lock(sa->lock);
    return Bytes(sa->next_hop, sa->next_hop + 6);
  }

  // Builds a frame as it reaches the engine: received on port group 1, with no output port yet,
  // and the peer it is meant for in `peer_hit`. The too-big test relies on these port values, as
  // the answer must go back with the two exchanged. The buffer is to be handed to run().
  pkt_buf* frameTo(const Bytes& frame, const in6_addr& peer = kPeerHit, uint32_t flags = 0) {
    pkt_buf* p = pkt_alloc();
    load(p, frame);
    p->in.port_group_id = 1;
    p->out.port_group_id = -1;
    p->peer_hit = peer;
    p->flags = flags;
    return p;
  }

  // Passes all the frames to the engine as one batch, which matters wherever a test counts per
  // batch, such as SA lookups or probes. Use separate calls for separate batches.
  void run(std::initializer_list<pkt_buf*> frames) {
    pktbuf_ring in{};
    ring(&in, frames);
    encrypt_engine_rx_pkts(engine, &h.ctx, &in);
    freeRing(&in);
  }

  // One periodic pass of the engine. Worker 0 does its sweep from here, at most once per second of
  // the test clock.
  int tick() { return encrypt_engine_tick(engine, &h.ctx); }

  encrypt_engine* engine = nullptr;
};

// The second frame is marked as a keep-alive. It is dropped and counted like the first but adds no
// request, so one message stands against two drops.
TEST_F(EncryptEngineTest, FrameToAPeerWithoutSaAsksForABaseExchangeAndIsDropped) {
  run({frameTo(udp4Frame(1, 2)), frameTo(udp4Frame(1, 2), kPeerHit, PKT_FLAG_KEEPALIVE)});
  ASSERT_EQ(sinks.protocol.size(), 1u);
  const EngineMsg m = engineMsg(sinks.protocol[0]);
  EXPECT_EQ(sinks.protocol[0]->flags, PKT_FLAG_ENGINE_MSG);
  EXPECT_EQ(m.type, ENGINE_MSG_START_BEX);
  EXPECT_TRUE(sameHit(m.peer, kPeerHit));
  EXPECT_TRUE(sameHit(m.local, kLocalHit));
  EXPECT_TRUE(sinks.underlay.empty());
  EXPECT_EQ(engine->row->drop_pkts, 2u);
  EXPECT_EQ(engine->row->rx_pkts, 2u);
  // One batch of two frames adds one to slot 2 of the histogram.
  EXPECT_EQ(engine->row->rx_hist[2], 1u);
}

// One request per peer until its exchange ends (or the request is old
// enough to have been lost), however many frames wait for it.
TEST_F(EncryptEngineTest, FramesToAPeerWithoutSaAskOnceUntilTheExchangeEnds) {
  in6_addr other = kPeerHit;
  // Flipping the lowest bit gives a HIT that is certain to differ from the first, so requests for
  // the two peers can be counted apart.
  other.s6_addr[15] ^= 1;
  const auto askedFor = [&](const in6_addr& peer) {
    int n = 0;
    for (pkt_buf* p : sinks.protocol)
      if (engineMsg(p).type == ENGINE_MSG_START_BEX && sameHit(engineMsg(p).peer, peer)) ++n;
    return n;
  };
  const Bytes frame = udp4Frame(1, 2);
  // Repeats come both within a batch and across batches, with the other peer in between, so a
  // memory of just the last peer asked for would not pass. All six frames of the two runs are
  // dropped, whether or not they caused a request.
  run({frameTo(frame), frameTo(frame), frameTo(frame, other), frameTo(frame)});
  run({frameTo(frame), frameTo(frame, other)});
  EXPECT_EQ(askedFor(kPeerHit), 1);
  EXPECT_EQ(askedFor(other), 1);
  EXPECT_EQ(engine->row->drop_pkts, 6u);

  // The exchange with the first peer ended: its next frame asks again.
  bex_request_done(kPeerHit);
  // Ending the first peer's exchange must not release the other peer, whose request is still
  // pending and stays at one.
  run({frameTo(frame), frameTo(frame), frameTo(frame, other)});
  EXPECT_EQ(askedFor(kPeerHit), 2);
  EXPECT_EQ(askedFor(other), 1);

  // A request never answered is repeated after a while, once.
  clock.advance(BEX_REQUEST_REPOST_USEC - 1);
  // One microsecond before the repeat time the request still counts as pending. The next step
  // reaches the limit exactly, which is enough to ask again, and the second frame of that batch
  // already finds the renewed request.
  run({frameTo(frame, other)});
  EXPECT_EQ(askedFor(other), 1);
  clock.advance(1);
  run({frameTo(frame, other), frameTo(frame, other)});
  EXPECT_EQ(askedFor(other), 2);
}

TEST_F(EncryptEngineTest, FrameWithoutHitIsLoggedCountedAndDropped) {
  // An SA exists here, so the frame is refused for its address and not for want of an SA. No base
  // exchange request may result either, as an IPv4-mapped address is not a HIT.
  addSa();
  in6_addr mapped{};
  inet_pton(AF_INET6, "::ffff:10.0.0.2", &mapped);
  GlobalCapture capture;
  run({frameTo(udp4Frame(1, 2), mapped)});
  EXPECT_TRUE(sinks.underlay.empty());
  EXPECT_TRUE(sinks.protocol.empty());
  EXPECT_EQ(engine->row->drop_pkts, 1u);
  bool logged = false;
  for (const auto& l : capture.lines)
    if (l.content.find("received packet without HIT") != std::string::npos) logged = true;
  EXPECT_TRUE(logged);
}

// A message that arrives among the frames goes on to the protocol thread in the same buffer, which
// the pointer comparison shows; it is neither copied nor encrypted.
TEST_F(EncryptEngineTest, EngineMessagesPassToTheProtocolThread) {
  pkt_buf* msg = pkt_alloc();
  build_engine_msg(msg, ENGINE_MSG_START_BEX, 0, &kLocalHit, &kPeerHit, -1);
  run({msg});
  ASSERT_EQ(sinks.protocol.size(), 1u);
  EXPECT_EQ(sinks.protocol[0], msg);
}

// The first frame of the batch looks the SA up and the other two reuse it, which gives one cache
// miss and two hits. The SA's own packet count still rises for each of the three.
TEST_F(EncryptEngineTest, FramesLeaveAsEspToTheSaPeerWithOneLookupPerBatch) {
  sadb_entry* sa = addSa();
  knowNextHop(sa);
  const Bytes frame = udp4Frame(1, 2, {1, 2, 3});
  run({frameTo(frame), frameTo(frame), frameTo(frame)});
  ASSERT_EQ(sinks.underlay.size(), 3u);
  const pkt_buf* esp = sinks.underlay[0];
  // The SPI is the first field of an ESP packet. It is compared byte for byte, so the entry must
  // hold it in wire order.
  EXPECT_EQ(std::memcmp(pkt_cdata(esp, 0), &sa->spi, 4), 0);
  const sadb_sockaddr dst = sadbRead(&sadb_entry::dst, sa);
  EXPECT_EQ(std::memcmp(&esp->dst_addr, &dst, sizeof(sockaddr_in)), 0);
  EXPECT_EQ(esp->out.ifindex, 7);
  EXPECT_EQ(engine->row->sadb_cache_miss, 1u);
  EXPECT_EQ(engine->row->sadb_cache_hit, 2u);
  EXPECT_EQ(sa->packets, 3u);
}

TEST_F(EncryptEngineTest, DscpIsCarriedOnlyWhenPassThroughIsOn) {
  knowNextHop(addSa());
  Bytes frame = udp4Frame(1, 2);
  // Byte 15 is the second byte of the IPv4 header. DSCP 46 shifted left by two is 0xb8, and the
  // ECN bit makes it 0xb9; the outer header is to carry 0xb8, without the ECN bit.
  frame[15] = 0xb9;  // DSCP 46, ECN 1
  run({frameTo(frame)});
  HCNF.dscp_passthrough = 1;
  run({frameTo(frame)});
  ASSERT_EQ(sinks.underlay.size(), 2u);
  EXPECT_EQ(sinks.underlay[0]->tos, 0u);
  EXPECT_EQ(sinks.underlay[1]->tos, 0xb8u);
}

TEST_F(EncryptEngineTest, RoutedFramesTakeTheNextHopOrAreDropped) {
  sadb_entry* sa = addSa();
  Bytes routed = udp4Frame(1, 2);
  // An all-zero destination MAC marks a frame that was routed to the tunnel, so the engine has to
  // fill in the next hop itself.
  std::fill(routed.begin(), routed.begin() + 6, 0);
  GlobalCapture capture;
  // A probe time of now holds back the next probe, so an empty underlay sink proves that the frame
  // itself was dropped.
  sadbWrite(&sadb_entry::last_probe, sa, clock.monotonicTicks());  // no probe now
  run({frameTo(routed)});
  EXPECT_TRUE(sinks.underlay.empty());
  EXPECT_EQ(engine->row->drop_pkts, 1u);
  bool logged = false;
  for (const auto& l : capture.lines)
    if (l.content.find("next hop unknown, dropping packet") != std::string::npos) logged = true;
  EXPECT_TRUE(logged);

  setNextHop(sa, kPeerMac);
  // The pointer is kept because the Ethernet header is rewritten in this cleartext buffer before
  // encryption, and the ESP packet in the sink no longer shows it.
  pkt_buf* p = frameTo(routed);
  run({p});
  ASSERT_EQ(sinks.underlay.size(), 1u);
  // The cleartext buffer, back in the free ring, shows what was encrypted.
  EXPECT_EQ(std::memcmp(p->data + p->offset, kPeerMac, 6), 0);
  EXPECT_EQ(std::memcmp(p->data + p->offset + 6, g_lsi.tap_mac, 6), 0);
}

// An ARP reply or Neighbor Advertisement from the peer, hairpinned to us.
Bytes arpReply(const uint8_t* mac, const in6_addr& peer) {
  Bytes f(g_lsi.tap_mac, g_lsi.tap_mac + 6);
  f.insert(f.end(), mac, mac + 6);
  // EtherType ARP, then Ethernet and IPv4 with address lengths 6 and 4, and operation 2, a reply.
  f.insert(f.end(), {0x08, 0x06, 0, 1, 0x08, 0x00, 6, 4, 0, 2});
  f.insert(f.end(), mac, mac + 6);
  // The sender's IPv4 address is 1 followed by the last three bytes of the peer's HIT. That is
  // what ties the reply to an SA, so a different HIT makes it another host's reply.
  f.insert(f.end(), {1, peer.s6_addr[13], peer.s6_addr[14], peer.s6_addr[15]});
  f.insert(f.end(), g_lsi.tap_mac, g_lsi.tap_mac + 6);
  f.insert(f.end(), {1, 2, 3, 4});
  return f;
}

Bytes advert(const uint8_t* mac, const in6_addr& peer) {
  Bytes f(g_lsi.tap_mac, g_lsi.tap_mac + 6);
  f.insert(f.end(), mac, mac + 6);
  // EtherType IPv6, payload length 24, next header 58 (ICMPv6) and hop limit 255, which Neighbor
  // Discovery requires. The 24 bytes are the 8-byte advertisement header and the 16-byte target
  // address.
  f.insert(f.end(), {0x86, 0xdd, 0x60, 0, 0, 0, 0, 24, 58, 255});
  f.insert(f.end(), peer.s6_addr, peer.s6_addr + 16);
  f.insert(f.end(), kLocalHit.s6_addr, kLocalHit.s6_addr + 16);
  // Type 136 with the solicited and override flags set. No link-layer address option follows, so
  // the MAC to be learnt is found only in the Ethernet source.
  f.insert(f.end(), {136, 0, 0, 0, 0x60, 0, 0, 0});
  f.insert(f.end(), peer.s6_addr, peer.s6_addr + 16);
  return f;
}

// Both kinds of reply update the next hop, but an advertisement also sets `ipv6`, which the
// keep-alives depend on; an ARP reply leaves it at 0. The second address differs from the first so
// that a real update can be told from a value left in place.
TEST_F(EncryptEngineTest, HairpinnedRepliesTeachTheNextHopAndAreNeverSent) {
  sadb_entry* sa = addSa();
  run({frameTo(arpReply(kPeerMac, kPeerHit))});
  EXPECT_EQ(nextHop(sa), Bytes(kPeerMac, kPeerMac + 6));
  EXPECT_EQ(sadbRead(&sadb_entry::ipv6, sa), 0u);
  const uint8_t moved[6] = {0x02, 1, 1, 1, 1, 1};
  run({frameTo(advert(moved, kPeerHit))});
  EXPECT_EQ(nextHop(sa), Bytes(moved, moved + 6));
  EXPECT_EQ(sadbRead(&sadb_entry::ipv6, sa), 1u);
  // Another host's ARP reply teaches nothing.
  GlobalCapture capture;
  run({frameTo(arpReply(kPeerMac, hitOf(0x99)))});
  EXPECT_EQ(nextHop(sa), Bytes(moved, moved + 6));
  bool logged = false;
  for (const auto& l : capture.lines)
    if (l.content.find("discarding unknown hairpinned packet") != std::string::npos) logged = true;
  EXPECT_TRUE(logged);
  EXPECT_TRUE(sinks.underlay.empty());
}

TEST_F(EncryptEngineTest, UnknownNextHopIsProbedOncePerMslAlternatingNdpAndArp) {
  sadb_entry* sa = addSa();
  const Bytes frame = udp4Frame(1, 2);
  // The frames carry a destination MAC of their own, so they leave even though the next hop is
  // unknown. The probe belongs to the SA and not to each frame: one for the batch of two.
  run({frameTo(frame), frameTo(frame)});
  // One Neighbor Solicitation, then the two frames.
  EXPECT_EQ(sinks.underlay.size(), 3u);
  EXPECT_EQ(sadbRead(&sadb_entry::ndp_probes, sa), 1u);
  EXPECT_EQ(sadbRead(&sadb_entry::arp_probes, sa), 0u);
  // After one MSL the next probe is due, this time by ARP. The count goes from 3 to 5: the probe
  // and the frame.
  clock.advance(HCNF.msl * kSec);
  run({frameTo(frame)});
  EXPECT_EQ(sinks.underlay.size(), 5u);
  EXPECT_EQ(sadbRead(&sadb_entry::arp_probes, sa), 1u);
  EXPECT_EQ(sadbRead(&sadb_entry::last_probe, sa), clock.monotonicTicks());
}

Bytes bigV4(bool df) {
  // The payload is 1500 less 20 bytes of IPv4 header and 8 of UDP, which makes an IP packet of
  // exactly 1500 bytes.
  Bytes f = udp4Frame(1, 2, Bytes(1500 - 28, 0x11));
  // Byte 20 is byte 6 of the IPv4 header, whose 0x40 bit is Don't Fragment.
  if (df) f[20] = 0x40;
  return f;
}

TEST_F(EncryptEngineTest, TooBigFramesAreAnsweredAtARateLimit) {
  sadb_entry* sa = addSa(kPeerHit, 8, 1400);
  knowNextHop(sa);
  run({frameTo(bigV4(true))});
  ASSERT_EQ(sinks.policy.size(), 1u);
  const Bytes answer = contents(sinks.policy[0]);
  ASSERT_EQ(answer.size(), 14u + ICMP_ERROR_LEN);
  // Behind the 14-byte Ethernet and 20-byte IPv4 headers come ICMP type 3, code 4 (fragmentation
  // needed), and in bytes 6 and 7 of the ICMP header the MTU to use.
  EXPECT_EQ(answer[14 + 20], 3);
  EXPECT_EQ(answer[14 + 21], 4);
  EXPECT_EQ(answer[14 + 26] << 8 | answer[14 + 27], 1400);
  // The answer travels back the way the frame came, so the input port 1 becomes the output port.
  EXPECT_EQ(sinks.policy[0]->in.port_group_id, -1);
  EXPECT_EQ(sinks.policy[0]->out.port_group_id, 1);
  EXPECT_TRUE(sinks.underlay.empty());

  // A burst between the same two hosts: three answers at most.
  for (int i = 0; i < 9; ++i) run({frameTo(bigV4(true))});
  EXPECT_LE(sinks.policy.size(), 3u);
  EXPECT_GE(sinks.policy.size(), 2u);
  EXPECT_EQ(engine->row->pmtu_pkts, 10u);
  EXPECT_EQ(static_cast<sadb_encrypt_row*>(sa->row)->pmtu_pkts, 10u);
  const size_t before = sinks.policy.size();
  // Half a minute allows one further answer, not a new burst: of the two frames that follow, the
  // second stays unanswered.
  clock.advance(30 * kSec);
  run({frameTo(bigV4(true)), frameTo(bigV4(true))});
  EXPECT_EQ(sinks.policy.size(), before + 1);

  // Without Don't Fragment it goes through the tunnel.
  run({frameTo(bigV4(false))});
  EXPECT_EQ(sinks.underlay.size(), 1u);
}

// With a tunnel MTU the writer's socket sets Don't Fragment; the ESP
// datagram of an IPv4 frame without it is marked to leave without it too,
// whatever its size. Nothing else is marked.
TEST_F(EncryptEngineTest, FramesWithoutDontFragmentAreMarkedMayFragment) {
  struct Case {
    const char* name;
    Bytes frame;
    bool marked;
  };
  // The third case uses tcpFrame because it sets Don't Fragment (0x4000) in its IPv4 header. Its
  // flags are a plain ACK, so the MSS clamp leaves the segment alone.
  const Case cases[] = {
      {"small, no DF", udp4Frame(1, 2), true},
      {"larger than the tunnel, no DF", bigV4(false), true},
      {"small, DF", tcpFrame(true, 0x10, {}), false},
      {"IPv6", udp6Frame(1, 2), false},
  };
  // The index serves three ends: it makes the peer's HIT distinct, selects the SPI bucket, and
  // finds the case's packet in the sink. Each case must therefore send exactly one packet, which
  // the size check asserts before the packet is read.
  uint8_t i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    in6_addr peer = kPeerHit;  // an SA of its own per case
    peer.s6_addr[15] = static_cast<uint8_t>(peer.s6_addr[15] + 1 + i);
    sadb_entry* sa = addSa(peer, static_cast<uint8_t>(8 + i), 1400);
    ASSERT_NE(sa, nullptr);
    knowNextHop(sa);
    run({frameTo(c.frame, peer)});
    ASSERT_EQ(sinks.underlay.size(), i + 1u);
    EXPECT_EQ((sinks.underlay[i]->flags & PKT_FLAG_MAY_FRAGMENT) != 0, c.marked);
    ++i;
  }
}

TEST_F(EncryptEngineTest, TooBigIpv6IsAnsweredWithPacketTooBig) {
  knowNextHop(addSa(kPeerHit, 8, 1400));
  // 1400 bytes of payload with 8 of UDP and 40 of IPv6 header make 1448, more than the tunnel's
  // 1400. IPv6 routers do not fragment, so no Don't Fragment bit is needed for an answer.
  run({frameTo(udp6Frame(1, 2, Bytes(1400, 0)))});
  ASSERT_EQ(sinks.policy.size(), 1u);
  const Bytes answer = contents(sinks.policy[0]);
  // ICMPv6 type 2 is Packet Too Big. Its MTU is a 32-bit field at bytes 4 to 7, of which the lower
  // half is compared.
  EXPECT_EQ(answer[14 + 40], 2);
  EXPECT_EQ(answer[14 + 46] << 8 | answer[14 + 47], 1400);
}

// MssClamp covers the rewriting itself. This test shows that the engine applies the clamp to a SYN
// on its way into the tunnel and counts it both for itself and for the SA.
TEST_F(EncryptEngineTest, SynsAreClampedToTheTunnel) {
  sadb_entry* sa = addSa(kPeerHit, 8, 1400);
  knowNextHop(sa);
  pkt_buf* p = frameTo(tcpFrame(true, 0x02, kMss1460));
  run({p});
  ASSERT_EQ(sinks.underlay.size(), 1u);
  EXPECT_EQ(engine->row->tcp_mss_clamped_pkts, 1u);
  EXPECT_EQ(static_cast<sadb_encrypt_row*>(sa->row)->tcp_mss_clamped_pkts, 1u);
}

TEST_F(EncryptEngineTest, AnSaNearTheEndOfItsCounterIsReportedExpired) {
  sadb_entry* sa = addSa();
  knowNextHop(sa);
  {
    // The upper half is at its maximum, so the lower half decides how much of the 64-bit counter
    // is left. At 0xFFFFFFD0 there are 48 numbers to the end and nothing is reported; at
    // 0xFFFFFFF0 there are 16 and the expiry is sent. The frame itself still leaves in both cases,
    // so traffic goes on while the SA is replaced.
    qvl::ScopedLock lock(sa->lock);
    sa->seq_hi = 0xFFFFFFFF;
    sa->sequence = 0xFFFFFFD0;
  }
  run({frameTo(udp4Frame(1, 2))});
  EXPECT_EQ(sinks.underlay.size(), 1u);
  EXPECT_TRUE(sinks.protocol.empty());
  sadbWrite(&sadb_entry::sequence, sa, 0xFFFFFFF0);
  run({frameTo(udp4Frame(1, 2))});
  EXPECT_EQ(sinks.underlay.size(), 2u);
  ASSERT_EQ(sinks.protocol.size(), 1u);
  const EngineMsg m = engineMsg(sinks.protocol[0]);
  EXPECT_EQ(m.type, ENGINE_MSG_SA_EXPIRED);
  EXPECT_EQ(m.spi, sa->spi);
  EXPECT_TRUE(sameHit(m.peer, kPeerHit));
}

// A keep-alive request as the decryption side builds it.
pkt_buf* keepaliveRequest() {
  pkt_buf* p = pkt_alloc();
  // No destination MAC is given, as the engine fills in the SA's next hop, and the sequence number
  // is also left to it. PKT_FLAG_KEEPALIVE_SEQ below marks the frame as one still to be numbered.
  const icmp6_echo_request_args args{1, 7, 0, ICMP6_KEEPALIVE_MARKER, sizeof ICMP6_KEEPALIVE_MARKER};
  EXPECT_EQ(construct_icmp6(p, g_lsi.tap_mac, nullptr, &kLocalHit, &kPeerHit, construct_icmp6_echo_request_cb,
                            &args),
            1);
  p->flags = PKT_FLAG_DECRYPTED | PKT_FLAG_KEEPALIVE | PKT_FLAG_KEEPALIVE_SEQ;
  p->peer_hit = kPeerHit;
  return p;
}

// The peer's reply to keep-alive `seq`, hairpinned by the policy engine.
pkt_buf* keepaliveReply(uint16_t seq) {
  // Starts from a request, gives it its number and turns it into the reply. The Ethernet addresses
  // are then set as if the peer had sent it to our tap, and the flags leave out
  // PKT_FLAG_KEEPALIVE_SEQ, so the engine takes it for a reply and not for a request to number.
  pkt_buf* p = keepaliveRequest();
  finish_icmp6_echo_request(p, seq);
  construct_icmp6_echo_reply(p);
  uint8_t* f = pkt_data(p, 0);
  std::memcpy(f, g_lsi.tap_mac, 6);
  std::memcpy(f + 6, kPeerMac, 6);
  p->flags = PKT_FLAG_DECRYPTED | PKT_FLAG_KEEPALIVE;
  return p;
}

TEST_F(EncryptEngineTest, KeepAlivesAreNumberedOneAtATimeAndEndedByTheReply) {
  sadb_entry* sa = addSa();
  setNextHop(sa, kPeerMac);
  // Without a Neighbor Solicitation answered, ICMPv6 is not used.
  run({keepaliveRequest()});
  ASSERT_EQ(sinks.protocol.size(), 1u);
  EngineMsg m = engineMsg(sinks.protocol[0]);
  EXPECT_EQ(m.type, ENGINE_MSG_IDLE_SA);
  EXPECT_EQ(m.reason, ENGINE_IDLE_NO_ICMP6);
  EXPECT_TRUE(sinks.underlay.empty());

  sadbWrite(&sadb_entry::ipv6, sa, 1);
  // Kept so that the number and the destination MAC written by the engine can be read from the
  // cleartext buffer after the run.
  pkt_buf* first = keepaliveRequest();
  run({first, keepaliveRequest()});
  ASSERT_EQ(sinks.underlay.size(), 1u);  // the second waits for the first
  EXPECT_EQ(sadbRead(&sadb_entry::icmp6_seqno, sa), 1u);
  EXPECT_EQ(get_icmp6_echo_req_seqno(first), 1);
  EXPECT_EQ(std::memcmp(pkt_cdata(first, 0), kPeerMac, 6), 0);
  EXPECT_EQ(sadbRead(&sadb_entry::keepalive_sent, sa), clock.monotonicTicks());

  clock.advance(5000);
  // Number 7 was not the one sent, so the keep-alive remains outstanding. Number 1 matches and
  // sets `keepalive_sent` back to 0, the value for none outstanding. Neither reply is passed on to
  // the underlay.
  run({keepaliveReply(7)});
  EXPECT_NE(sadbRead(&sadb_entry::keepalive_sent, sa), 0);
  run({keepaliveReply(1)});
  EXPECT_EQ(sadbRead(&sadb_entry::keepalive_sent, sa), 0);
  EXPECT_EQ(sinks.underlay.size(), 1u);
}

// ---- the sweep -------------------------------------------------------------

TEST_F(EncryptEngineTest, OnlyWorkerZeroSweepsAndOnlyOnceASecond) {
  sadb_entry* sa = addSa();
  // The SA is due by the time the clock has moved one second, so whichever engine sweeps has
  // something to report. Worker 1 is ticked first, since a sweep by worker 0 would already have
  // dealt with it.
  sa->expire = clock.monotonicTicks();
  encrypt_engine* other =
      init_encrypt_engine(DpHarness::alloc, DpHarness::release, nullptr, EngineSinks::toUnderlay,
                          EngineSinks::toProtocol, EngineSinks::toPolicy, 1, 1);
  clock.advance(kSec);
  EXPECT_EQ(encrypt_engine_tick(other, &h.ctx), 0);
  EXPECT_TRUE(sinks.protocol.empty());
  shutdown_encrypt_engine(other, &h.ctx);
  tick();
  EXPECT_EQ(sinks.protocol.size(), 1u);
  EXPECT_EQ(engine->row->entries_swept, 1u);
  EXPECT_EQ(engine->row->last_complete_sweep, static_cast<uint64_t>(clock.monotonicTicks()));
  // Made due once more, so that a sweep after half a second would send a second message. The
  // unchanged count shows that none took place.
  sa->expire = clock.monotonicTicks();
  clock.advance(kSec / 2);
  tick();
  EXPECT_EQ(sinks.protocol.size(), 1u);
}

// One visit of the sweep to an SA: `prepare` puts the SA into the state under test, and the rest
// is what the visit must send and leave behind.
struct SweepCaseEncryptEngine {
  std::string what;
  // A plain function pointer, so the lambdas below cannot capture; they get the current time as an
  // argument.
  void (*prepare)(sadb_entry* sa, int64_t now);
  std::vector<int> reasons;  // messages sent, -1 for an SA-expired one
  uint32_t state_after;
  // True when the visit takes the SA out of the table, after which its pointer must not be read.
  bool removed;
};

class EncryptSweep : public EncryptEngineTest,
                     public ::testing::WithParamInterface<SweepCaseEncryptEngine> {};

TEST_P(EncryptSweep, ReportsAndRetiresOutboundSas) {
  const SweepCaseEncryptEngine& c = GetParam();
  sadb_entry* sa = addSa();
  // A known quiet start: not idle and with recent data. Whatever the sweep then reports comes from
  // the case's own `prepare`.
  sadbWrite(&sadb_entry::idle, sa, 0);
  sa->last_data = clock.monotonicTicks();
  // Makes a sweep due. It comes before `prepare`, so the times a case sets are relative to the
  // moment of the sweep.
  clock.advance(kSec);
  c.prepare(sa, clock.monotonicTicks());
  EXPECT_EQ(tick(), 0);
  std::vector<int> got;
  for (const pkt_buf* p : sinks.protocol) {
    const EngineMsg m = engineMsg(p);
    got.push_back(m.type == ENGINE_MSG_SA_EXPIRED ? -1 : m.reason);
    EXPECT_TRUE(sameHit(m.local, kLocalHit));
    EXPECT_TRUE(sameHit(m.peer, kPeerHit));
    EXPECT_EQ(m.spi, sadbSpi(8));
  }
  EXPECT_EQ(got, c.reasons);
  if (c.removed) {
    // The entry is gone, so its state cannot be checked. Instead a second sweep, one second later,
    // has to find no entries at all.
    clock.advance(kSec);
    tick();
    EXPECT_EQ(engine->row->entries_swept, 0u);
  } else {
    EXPECT_EQ(sadbRead(&sadb_entry::state, sa), c.state_after);
  }
}

constexpr int64_t SEncryptEngine = kSec;

// Retiring takes two visits: an expired SA in state REPLACED becomes DELETED, and an expired
// DELETED one is removed. Neither sends a message, while an expired ACTIVE SA is reported and
// stays ACTIVE.
INSTANTIATE_TEST_SUITE_P(
    Visits, EncryptSweep,
    ::testing::Values(SweepCaseEncryptEngine{"fresh sa", [](sadb_entry*, int64_t) {}, {}, ACTIVE, false},
                      SweepCaseEncryptEngine{"expired active sa",
                                             [](sadb_entry* sa, int64_t now) { sa->expire = now - 1; },
                                             {-1},
                                             ACTIVE,
                                             false},
                      SweepCaseEncryptEngine{"expired replaced sa",
                                             [](sadb_entry* sa, int64_t now) {
                                               sa->expire = now - 1;
                                               sadbWrite(&sadb_entry::state, sa, REPLACED);
                                             },
                                             {},
                                             DELETED,
                                             false},
                      SweepCaseEncryptEngine{"expired deleted sa",
                                             [](sadb_entry* sa, int64_t now) {
                                               sa->expire = now - 1;
                                               sadbWrite(&sadb_entry::state, sa, DELETED);
                                             },
                                             {},
                                             DELETED,
                                             true},
                      SweepCaseEncryptEngine{
                          "idle past ual",
                          [](sadb_entry* sa, int64_t now) { sa->last_data = now - 601 * SEncryptEngine; },
                          {ENGINE_IDLE_UAL_EXCEEDED},
                          ACTIVE,
                          false},
                      SweepCaseEncryptEngine{
                          "data resumed",
                          [](sadb_entry* sa, int64_t) { sadbWrite(&sadb_entry::idle, sa, 1); },
                          {ENGINE_IDLE_UAL_RESUMED},
                          ACTIVE,
                          false},
                      SweepCaseEncryptEngine{"keep-alive lost",
                                             [](sadb_entry* sa, int64_t now) {
                                               sa->keepalive_interval = 75 * SEncryptEngine;
                                               sadbWrite(&sadb_entry::ipv6, sa, 1);
                                               // A recent use keeps the next keep-alive from
                                               // falling due, so the unanswered one of three
                                               // seconds ago is the sole thing to report.
                                               sa->last_used = now;
                                               sadbWrite(&sadb_entry::keepalive_sent, sa,
                                                         now - 3 * SEncryptEngine);
                                             },
                                             {ENGINE_IDLE_LOST_ICMP6},
                                             ACTIVE,
                                             false},
                      SweepCaseEncryptEngine{"keep-alive due without icmp6",
                                             [](sadb_entry* sa, int64_t now) {
                                               sa->keepalive_interval = 75 * SEncryptEngine;
                                               // One second past the 75-second interval. `ipv6` is
                                               // not set here, so the sweep reports the missing
                                               // ICMPv6 where it would otherwise send a keep-alive.
                                               sa->last_used = now - 76 * SEncryptEngine;
                                             },
                                             {ENGINE_IDLE_NO_ICMP6},
                                             ACTIVE,
                                             false}),
    caseName<SweepCaseEncryptEngine>);

TEST_F(EncryptEngineTest, SweepSendsKeepAlivesAndNoticesTheirLoss) {
  sadb_entry* sa = addSa();
  sadbWrite(&sadb_entry::idle, sa, 0);
  sadbWrite(&sadb_entry::ipv6, sa, 1);
  setNextHop(sa, kPeerMac);
  sa->keepalive_interval = 75 * kSec;
  // Both times start at now: `last_used` is what the keep-alive interval runs from, and
  // `last_data` is what the idle check looks at.
  sa->last_data = sa->last_used = clock.monotonicTicks();
  clock.advance(kSec);
  tick();
  EXPECT_TRUE(sinks.underlay.empty());
  // Our HIT sorts below the peer's: no extra wait.
  clock.advance(75 * kSec);
  // Fresh data time keeps the idle check quiet after the long jump, while `last_used`, now 76
  // seconds old, makes the keep-alive due. The later steps renew it for the same reason.
  sa->last_data = clock.monotonicTicks();
  tick();
  ASSERT_EQ(sinks.underlay.size(), 1u);
  EXPECT_EQ(sadbRead(&sadb_entry::icmp6_seqno, sa), 1u);
  EXPECT_EQ(sadbRead(&sadb_entry::keepalive_sent, sa), clock.monotonicTicks());
  EXPECT_TRUE(sinks.protocol.empty());

  // No reply within packet_timeout: lost, ICMPv6 is off until the peer
  // answers a solicitation again.
  clock.advance(3 * kSec);
  sa->last_data = clock.monotonicTicks();
  tick();
  ASSERT_EQ(sinks.protocol.size(), 1u);
  EXPECT_EQ(engineMsg(sinks.protocol[0]).reason, ENGINE_IDLE_LOST_ICMP6);
  EXPECT_EQ(sadbRead(&sadb_entry::ipv6, sa), 0u);
  EXPECT_EQ(sadbRead(&sadb_entry::keepalive_sent, sa), 0);
  // The interval has passed again, but with ICMPv6 off the sweep sends a report in place of a
  // keep-alive, and the underlay count stays at one.
  clock.advance(75 * kSec);
  sa->last_data = clock.monotonicTicks();
  tick();
  ASSERT_EQ(sinks.protocol.size(), 2u);
  EXPECT_EQ(engineMsg(sinks.protocol[1]).reason, ENGINE_IDLE_NO_ICMP6);
  EXPECT_EQ(sinks.underlay.size(), 1u);
}

// Worker 0 sweeps while another worker counts on the same SA: the idle and
// keep-alive checks, a keep-alive sent and lost, and an expiry, none racing
// the count (ThreadSanitizer), and no packet lost from it.
TEST_F(EncryptEngineTest, SweepsBesideAWorkerCountingOnTheSa) {
  sadb_entry* sa = addSa();
  sadbWrite(&sadb_entry::idle, sa, 0);
  sadbWrite(&sadb_entry::ipv6, sa, 1);
  setNextHop(sa, kPeerMac);
  sa->keepalive_interval = 75 * kSec;
  // The worker starts after the SA is set up, because the plain writes above would race with it.
  // From here until finish() the shared fields need atomic access.
  CountingWorker worker(sa, clock.monotonicTicks());
  // Eighty sweeps a second apart reach past the keep-alive due at 75 seconds and its loss three
  // seconds later.
  for (int second = 0; second < 80; ++second) {
    clock.advance(kSec);
    tick();
  }
  // The worker is still counting, so the expiry is moved with a relaxed atomic store and not with
  // a plain assignment as in the other tests.
  sadb_store_relaxed(sa->expire, clock.monotonicTicks() - 1);
  clock.advance(kSec);
  tick();
  const uint64_t counted = worker.finish();

  ASSERT_EQ(sinks.underlay.size(), 1u);  // the keep-alive
  std::vector<int> reasons;
  for (const pkt_buf* p : sinks.protocol) {
    const EngineMsg m = engineMsg(p);
    reasons.push_back(m.type == ENGINE_MSG_SA_EXPIRED ? -1 : m.reason);
  }
  // Sent at 75 s, lost at 78 s, then the expiry. Between them a sweep says
  // ICMPv6 is off when the keep-alive's own count was overwritten by the
  // worker's older time, which is then due again.
  ASSERT_GE(reasons.size(), 2u);
  EXPECT_EQ(reasons.front(), ENGINE_IDLE_LOST_ICMP6);
  EXPECT_EQ(reasons.back(), -1);
  // Skips the first and last messages, which were checked above. With just two messages the loop
  // does not run, which is allowed, as the reports in between depend on how the threads
  // interleave.
  for (size_t i = 1; i + 1 < reasons.size(); ++i) EXPECT_EQ(reasons[i], ENGINE_IDLE_NO_ICMP6) << i;
  EXPECT_EQ(sadbRead(&sadb_entry::ipv6, sa), 0u);
  // Reporting the expiry moved `expire` into the future, so later sweeps do not repeat the message
  // at once.
  EXPECT_GT(sa->expire, clock.monotonicTicks());
  // The worker's own count plus the one keep-alive sent by the sweep. A lost update between the
  // two threads would make the sum too small, and the per-SA row must agree with it.
  EXPECT_EQ(sa->packets, counted + 1);
  EXPECT_EQ(static_cast<const sadb_encrypt_row*>(sa->row)->pkts_tx, sa->packets);
}

TEST_F(EncryptEngineTest, StateTextShowsTheRings) {
  const std::string s = written_text([&](FILE* f) { encrypt_engine_externalize(engine, f); });
  // Searching backwards from position 0 can match only at the very start, so this checks the
  // prefix; the address after 0x differs from run to run.
  EXPECT_EQ(s.rfind("Encrypt engine 0x", 0), 0u);
  for (const char* line : {"  free_pkts 0/64\n", "  underlay_tx_pkts 0/64\n", "  policy_engine_pkts 0/64\n",
                           "  protocol_engine_pkts 0/64\n", "End Encrypt engine\n"})
    EXPECT_NE(s.find(line), std::string::npos) << line;
}

}  // namespace
}  // namespace velomar::test
