// The decryption engine: sorting of UDP payloads, ESP decrypted or relayed,
// parameter problems answered and received, worker 0's sweep of the
// inbound SAs, and batches opened with a crew of other workers.
#include "dp/decrypt_engine.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "CaseName.h"
#include "EngineFixture.h"
#include "dp/encrypt_engine.h"
#include "dp/open_crew.h"
#include "usermode/hip_esp.h"
#include "usermode/hip_icmp.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"

namespace velomar::test {
namespace {

using namespace velomar::test::dp;

// Ends up in the first byte of an SPI on the wire: sadbSpi(kBucket, 5) is the 08 00 00 05 that the
// relay test writes out by hand.
constexpr uint8_t kBucket = 8;

// Runs a real engine between hand-made input rings and the collecting sinks. What the engine hands
// on is owned by `sinks`, which frees it, so a test may look at those packets but must not free
// them unless it also takes them out of the vector.
class DecryptEngineTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    engine = init_decrypt_engine(DpHarness::alloc, DpHarness::release, EngineSinks::toPolicy,
                                 EngineSinks::toProtocol, EngineSinks::toUnderlay, 0, 1);
    ASSERT_NE(engine, nullptr);
  }
  // The reverse of SetUp: the engine needs h.ctx and its pool to shut down, so it goes before the
  // base fixture is taken apart.
  void TearDown() override {
    shutdown_decrypt_engine(engine, &h.ctx);
    EngineTest::TearDown();
  }

  // An SA of the peer (inbound) or to it (outbound), an hour long; both
  // directions share keys, so what one encrypts the other decrypts.
  sadb_entry* addSa(uint32_t direction, uint32_t spi = sadbSpi(kBucket), uint32_t mode = SADB_MODE_HIP) {
    SaBuilder b(direction, spi);
    b.src_hit = direction == SADB_DIRECTION_IN ? kPeerHit : kLocalHit;
    b.dst_hit = direction == SADB_DIRECTION_IN ? kLocalHit : kPeerHit;
    if (direction == SADB_DIRECTION_IN) std::swap(b.src, b.dst);  // the peer is 192.0.2.2
    b.args.mode = mode;
    b.args.lifetime = 3600 * kSec;
    EXPECT_EQ(b.add(), SADB_ADD_OK);
    sadb_entry* sa = nullptr;
    // An inbound SA is found by its SPI, an outbound one by the peer's HIT alone. The second
    // lookup does not see `spi`, so it cannot tell two outbound SAs to the same peer apart; the
    // tests add one at most.
    if (direction == SADB_DIRECTION_IN) {
      sa = hip_sadb_lookup_spi(spi);
    } else {
      sa = hip_sadb_lookup_addr(&kPeerHit);
    }
    EXPECT_NE(sa, nullptr);
    return sa;
  }

  // A UDP payload as a reader hands it over, from `from`.
  template <class Addr>
  pkt_buf* datagram(const Bytes& payload, const Addr& from, int offset = PKTBUF_DEFAULT_HEADROOM) {
    pkt_buf* p = pkt_alloc();
    load(p, payload, offset);
    std::memcpy(&p->src_addr, &from, sizeof from);
    const auto local = v4("192.0.2.1");
    std::memcpy(&p->dst_addr, &local, sizeof local);
    // The size of the address type picks the family at compile time. The IPv6 local address is the
    // longer one and overwrites the IPv4 one written just before.
    if constexpr (sizeof(Addr) == sizeof(sockaddr_in6)) {
      const auto local6 = v6("2001:db8::1");
      std::memcpy(&p->dst_addr, &local6, sizeof local6);
    }
    // The interface is what an answer must leave by (UnknownSpi checks for 5); port group -1 marks
    // a packet that came from a peer and not from a local port.
    p->in.ifindex = 5;
    p->in.port_group_id = -1;
    return p;
  }

  // `frame` encrypted under the outbound SA with that SPI, from the peer.
  pkt_buf* espFrom(sadb_entry* out, const Bytes& frame) {
    // Each call uses up the next sequence number of `out`, so the order of the calls is the order
    // the replay window sees. The clear packet stays the caller's and is freed here; the returned
    // buffer passes to whoever runs it through the engine.
    pkt_buf* clear = pkt_alloc();
    load(clear, frame);
    pkt_buf* esp = pkt_alloc();
    {
      // Encrypting changes the SA, its sequence number for one, so the SA's lock is held for just
      // this call.
      qvl::ScopedLock lock(out->lock);
      EXPECT_EQ(encrypt_cleartext_packet(clear, esp, out, clock.monotonicTicks(), nullptr), 0);
    }
    std::free(clear);
    const auto from = v4("192.0.2.2");
    std::memcpy(&esp->src_addr, &from, sizeof from);
    esp->in.ifindex = 5;
    esp->in.port_group_id = -1;
    return esp;
  }

  // Gives the engine one batch. The engine takes over the packets it removes from the ring; those
  // it leaves there still belong to this function, which frees them. Tests that look at the
  // leftovers therefore call the engine themselves.
  void run(std::initializer_list<pkt_buf*> pkts) {
    pktbuf_ring in{};
    ring(&in, pkts);
    decrypt_engine_rx_pkts(engine, &h.ctx, &in);
    freeRing(&in);
  }
  // The same for a batch built at run time. A ring of this type holds 64 packets; the largest
  // batch here is the crew test's 32.
  void runMany(const std::vector<pkt_buf*>& pkts) {
    pktbuf_ring in{};
    for (pkt_buf* p : pkts) pktbuf_ring_put(&in, p);
    decrypt_engine_rx_pkts(engine, &h.ctx, &in);
    freeRing(&in);
  }

  // Returns 0 when the sweep got through the table and 1 when it had to stop part of the way, as
  // it does without buffers.
  int tick() { return decrypt_engine_tick(engine, &h.ctx); }

  static bool logged(GlobalCapture& capture, const std::string& text) {
    for (const auto& l : capture.lines)
      if (l.content.find(text) != std::string::npos) return true;
    return false;
  }

  decrypt_engine* engine = nullptr;
};

// ---- sorting ---------------------------------------------------------------

struct SortCase {
  std::string what;
  Bytes payload;
  bool from_v4;
  // Wipes the source family after the packet is built, as if the reader had delivered no address.
  bool family_zero;
  uint32_t flags;
  bool to_protocol;
  // The one counter expected to reach 1, as a pointer to member so that the table can name it;
  // null when the case is told by its log line only.
  uint32_t decrypt_engine_row::*counter;
  // Part of the expected log line, or null when the case does not look at the log.
  const char* log;
};

// An encapsulated ICMP message: four 0xff bytes where ESP would have its SPI, then the ICMP
// header, whose first byte is the type. All the rest is zero, and `len` must be at least 5.
Bytes icmpErr(size_t len, uint8_t type) {
  Bytes b(len, 0);
  std::fill(b.begin(), b.begin() + 4, 0xff);
  b[4] = type;
  return b;
}

class DecryptSort : public DecryptEngineTest, public ::testing::WithParamInterface<SortCase> {};

// A single packet goes in, so each count is exactly 1. The first word decides: zero is HIP, all
// ones is ICMP, anything else is an SPI. The three-byte error queue packet shows that its flag is
// looked at before the length, which would have made it a runt.
TEST_P(DecryptSort, SortsEachPayloadByItsFirstWord) {
  const SortCase& c = GetParam();
  pkt_buf* p = c.from_v4 ? datagram(c.payload, v4("192.0.2.2")) : datagram(c.payload, v6("2001:db8::2"));
  // The payload in this case would pass as HIP, so the missing address is the only reason left to
  // refuse it.
  if (c.family_zero) p->src_addr.sin6_family = 0;
  p->flags = c.flags;
  GlobalCapture capture;
  run({p});
  ASSERT_EQ(sinks.protocol.size(), c.to_protocol ? 1u : 0u);
  // The buffer that came in is itself handed on, not a copy of it.
  if (c.to_protocol) {
    EXPECT_EQ(sinks.protocol[0], p);
  }
  EXPECT_TRUE(sinks.underlay.empty());
  EXPECT_TRUE(sinks.policy.empty());
  EXPECT_EQ(engine->row->rx_pkts, 1u);
  if (c.counter) {
    EXPECT_EQ(engine->row->*c.counter, 1u);
  }
  // Every encapsulated ICMP message here is refused, and counted as such.
  if (c.counter == &decrypt_engine_row::icmp_rx_pkts) {
    EXPECT_EQ(engine->row->drop_pkts, 1u);
  }
  if (c.log) {
    EXPECT_TRUE(logged(capture, c.log)) << c.log;
  }
}

// The shortest useful report is 4 marker bytes, 8 of ICMP, the quoted IP header and a 4-byte SPI:
// 4 + 8 + 20 + 4 = 36 over IPv4 and 4 + 8 + 40 + 4 = 56 over IPv6. The short cases are one byte
// below that with the right type (12 and 4); the others are long enough but of another type.
INSTANTIATE_TEST_SUITE_P(
    Payloads, DecryptSort,
    ::testing::Values(
        SortCase{"seven bytes are a runt", Bytes(7, 0), true, false, 0, false, &decrypt_engine_row::runt_pkts,
                 nullptr},
        SortCase{"eight zero bytes are hip", Bytes(8, 0), true, false, 0, true,
                 &decrypt_engine_row::hip_proto_rx_pkts, nullptr},
        SortCase{"error queue packets go to the protocol thread", Bytes(3, 1), true, false, PKT_FLAG_UDP_ERR,
                 true, &decrypt_engine_row::rx_err_pkts, nullptr},
        SortCase{"no source address", Bytes(8, 0), true, true, 0, false, nullptr,
                 "bad packet source address len=8"},
        SortCase{"short icmp over ipv4", icmpErr(35, 12), true, false, 0, false,
                 &decrypt_engine_row::icmp_rx_pkts, "malformed UDP ICMP message (len=35, min len=36)"},
        SortCase{"short icmp over ipv6", icmpErr(55, 4), false, false, 0, false,
                 &decrypt_engine_row::icmp_rx_pkts, "malformed UDP ICMP6 message (len=55, min len=56)"},
        SortCase{"icmp of another type", icmpErr(36, 3), true, false, 0, false,
                 &decrypt_engine_row::icmp_rx_pkts, "received ICMP type that is not param problem"},
        SortCase{"icmp6 of another type", icmpErr(56, 1), false, false, 0, false,
                 &decrypt_engine_row::icmp_rx_pkts, "received ICMP6 type that is not param problem"}),
    caseName<SortCase>);

// ---- parameter problems received ------------------------------------------------

struct ParamCase {
  std::string what;
  bool v4;
  bool from_peer;
  // False puts sadbSpi(kBucket, 99) into the report, an SPI of the same bucket that no SA has.
  bool live_spi;
  // Whether the protocol thread is told that the SA has expired; if not, the report must count as
  // dropped.
  bool expired_msg;
};

class ParamProblemIn : public DecryptEngineTest, public ::testing::WithParamInterface<ParamCase> {};

// A peer that does not know our outbound SPI says so with a parameter problem, and the engine
// answers by asking the protocol thread for a new SA. The report counts only when it names a live
// SPI and comes from that SA's own destination; otherwise any host could set off rekeys.
TEST_P(ParamProblemIn, OnlyTheSaPeerCanReportItsSpiUnknown) {
  const ParamCase& c = GetParam();
  SaBuilder b(SADB_DIRECTION_OUT, sadbSpi(kBucket));
  b.src_hit = kLocalHit;
  b.dst_hit = kPeerHit;
  b.args.lifetime = 3600 * kSec;
  const sockaddr_in6 local6 = v6("2001:db8::1");
  const sockaddr_in6 peer6 = v6("2001:db8::2");
  if (!c.v4) {
    // SaBuilder's own addresses are IPv4. The IPv6 ones are put in after point(), and the entry is
    // added straight from args and not through b.add(), so that they are the ones in force. args
    // only points at local6 and peer6, which must live until the add is done.
    b.point();
    b.args.src = reinterpret_cast<const sockaddr*>(&local6);
    b.args.dst = reinterpret_cast<const sockaddr*>(&peer6);
    ASSERT_EQ(hip_sadb_add("test", b.args), SADB_ADD_OK);
  } else {
    ASSERT_EQ(b.add(), SADB_ADD_OK);
  }
  const uint32_t spi = c.live_spi ? sadbSpi(kBucket) : sadbSpi(kBucket, 99);
  Bytes msg = icmpErr(c.v4 ? 36 : 56, c.v4 ? 12 : 4);
  // The SPI is the first word behind the quoted IP header: 4 + 8 + 20 = 32 for IPv4, 4 + 8 + 40 =
  // 52 for IPv6.
  std::memcpy(&msg[c.v4 ? 32 : 52], &spi, 4);
  // Builds a new buffer each time, since run() gives the previous one away.
  auto make = [&] {
    if (c.v4) return datagram(msg, v4(c.from_peer ? "192.0.2.2" : "198.51.100.7"));
    return datagram(msg, v6(c.from_peer ? "2001:db8::2" : "2001:db8::66"));
  };
  run({make()});
  ASSERT_EQ(sinks.protocol.size(), c.expired_msg ? 1u : 0u);
  EXPECT_EQ(engine->row->drop_pkts, c.expired_msg ? 0u : 1u);
  if (!c.expired_msg) return;
  const EngineMsg m = engineMsg(sinks.protocol[0]);
  EXPECT_EQ(sinks.protocol[0]->flags, PKT_FLAG_ENGINE_MSG);
  EXPECT_EQ(m.type, ENGINE_MSG_SA_EXPIRED);
  EXPECT_EQ(m.spi, spi);
  // Unlike the sweep's messages, this one has no HITs: the SPI alone tells the protocol thread
  // which SA is meant.
  EXPECT_TRUE(sameHit(m.local, in6_addr{}));
  EXPECT_TRUE(sameHit(m.peer, in6_addr{}));

  // Repeats within the limiter's period cause no further rekeys.
  run({make(), make()});
  EXPECT_EQ(sinks.protocol.size(), 1u);
  EXPECT_EQ(engine->row->drop_pkts, 2u);
  // After 30 seconds the limiter lets one more report through, so the total goes from one message
  // to two.
  clock.advance(30 * kSec);
  run({make()});
  EXPECT_EQ(sinks.protocol.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Senders, ParamProblemIn,
                         ::testing::Values(ParamCase{"v4 from the peer", true, true, true, true},
                                           ParamCase{"v6 from the peer", false, true, true, true},
                                           ParamCase{"v4 from another host", true, false, true, false},
                                           ParamCase{"v6 from another host", false, false, true, false},
                                           ParamCase{"v4 unknown spi", true, true, false, false}),
                         caseName<ParamCase>);

// ---- parameter problems sent ----------------------------------------------------

struct AnswerCase {
  std::string what;
  bool v4;
  // Where the payload starts in its buffer. At 0 there is no room in front of it for the headers
  // of an answer, and the answer must come out the same.
  int headroom;
};

class UnknownSpi : public DecryptEngineTest, public ::testing::WithParamInterface<AnswerCase> {};

// A packet with an SPI that no SA has is refused, and its sender is told with an ICMP parameter
// problem that quotes it. Twenty equal packets in one batch may bring only a few answers, or a
// stream of them would be matched one for one.
TEST_P(UnknownSpi, SendersAreAnsweredWithARateLimitedParameterProblem) {
  const AnswerCase& c = GetParam();
  // SPI 0x0a0b0c0d, sequence number 9, then eight bytes that stand for the ciphertext.
  const Bytes esp = {0x0a, 0x0b, 0x0c, 0x0d, 0, 0, 0, 9, 1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<pkt_buf*> burst;
  for (int i = 0; i < 20; ++i)
    burst.push_back(c.v4 ? datagram(esp, v4("192.0.2.2", 4500), c.headroom)
                         : datagram(esp, v6("2001:db8::2", 4500), c.headroom));
  GlobalCapture capture;
  runMany(burst);
  // At least one answer and at most three: the test fixes the limit, not the exact number.
  ASSERT_GE(sinks.underlay.size(), 1u);
  EXPECT_LE(sinks.underlay.size(), 3u);
  EXPECT_TRUE(logged(capture, "Tracking *INVALID* SPI 0x0a0b0c0d"));
  // An unknown SPI is not remembered within the batch, so all 20 packets count as a miss.
  EXPECT_EQ(engine->row->sadb_cache_miss, 20u);
  // Answered or not, each is a refusal.
  EXPECT_EQ(engine->row->drop_pkts, 20u);

  const pkt_buf* a = sinks.underlay[0];
  const Bytes got = contents(a);
  const size_t ip = c.v4 ? 20 : 40;
  // 12 bytes of marker and ICMP header, the IP header and 8 quoted bytes: 40 in all for IPv4, 60
  // for IPv6.
  ASSERT_EQ(got.size(), 12 + ip + 8);
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 4), Bytes(4, 0xff));
  if (c.v4) {
    // Type 12, code 0, checksum 0 and the pointer in the next byte: 20, the offset of the SPI
    // right behind the IPv4 header. ICMPv6 below uses type 4 and a pointer of four bytes, 40 for
    // its longer header.
    EXPECT_EQ(Bytes(got.begin() + 4, got.begin() + 12), (Bytes{12, 0, 0, 0, 20, 0, 0, 0}));
    EXPECT_EQ(got[12], 0x45);
  } else {
    EXPECT_EQ(Bytes(got.begin() + 4, got.begin() + 12), (Bytes{4, 0, 0, 0, 0, 0, 0, 40}));
    EXPECT_EQ(got[12], 0x60);
  }
  // The quote ends with the SPI and the sequence number, which is as much as the sender needs to
  // find its SA.
  EXPECT_EQ(Bytes(got.end() - 8, got.end()), Bytes(esp.begin(), esp.begin() + 8));
  // Back to the sender, from the address it sent to, out of its interface.
  EXPECT_EQ(a->dst_addr.sin6_family, c.v4 ? AF_INET : AF_INET6);
  EXPECT_EQ(a->dst_addr.sin6_port, htons(4500));
  EXPECT_EQ(a->src_addr.sin6_port, htons(10500));
  EXPECT_EQ(a->out.ifindex, 5);
}

INSTANTIATE_TEST_SUITE_P(Senders, UnknownSpi,
                         ::testing::Values(AnswerCase{"v4", true, 64}, AnswerCase{"v6", false, 64},
                                           AnswerCase{"v4 without headroom", true, 0},
                                           AnswerCase{"v6 without headroom", false, 0}),
                         caseName<AnswerCase>);

TEST_F(DecryptEngineTest, UnknownSpisAreNotAnsweredWithoutIcmpTimeout) {
  // A timeout of zero turns off the answers, not the refusal: all five packets still count as
  // dropped.
  HCNF.icmp_timeout = 0;
  std::vector<pkt_buf*> burst;
  for (int i = 0; i < 5; ++i) burst.push_back(datagram(Bytes{1, 2, 3, 4, 0, 0, 0, 1}, v4("192.0.2.2")));
  runMany(burst);
  EXPECT_TRUE(sinks.underlay.empty());
  EXPECT_EQ(engine->row->drop_pkts, 5u);
}

// ---- ESP -------------------------------------------------------------------

TEST_F(DecryptEngineTest, EspIsDecryptedOnceAndReplaysAreDropped) {
  sadb_entry* out = addSa(SADB_DIRECTION_OUT);
  addSa(SADB_DIRECTION_IN);
  const Bytes frame = udp4Frame(1, 2, {7, 7, 7});
  pkt_buf* first = espFrom(out, frame);
  // The copy has the same sequence number, so the replay window must refuse the second packet
  // although it would decrypt well.
  pkt_buf* again = pkt_alloc();
  pkt_copy(first, again);
  run({first, again});
  ASSERT_EQ(sinks.policy.size(), 1u);
  EXPECT_EQ(contents(sinks.policy[0]), frame);
  EXPECT_TRUE(sameHit(sinks.policy[0]->peer_hit, kPeerHit));
  EXPECT_TRUE(sinks.policy[0]->flags & PKT_FLAG_DECRYPTED);
  EXPECT_EQ(engine->row->decrypted_pkts, 1u);
  // The two drop counters differ: dropped_pkts has the ESP refused under an SA, such as this
  // replay, and drop_pkts has what is refused without one, such as an unknown SPI or a malformed
  // ICMP message.
  EXPECT_EQ(engine->row->dropped_pkts, 1u);
  // The first packet looks the SA up and the second finds it still at hand.
  EXPECT_EQ(engine->row->sadb_cache_miss, 1u);
  EXPECT_EQ(engine->row->sadb_cache_hit, 1u);
}

TEST_F(DecryptEngineTest, APeersKeepAliveArrivesFlaggedAndIsNoData) {
  sadb_entry* out = addSa(SADB_DIRECTION_OUT);
  sadb_entry* in = addSa(SADB_DIRECTION_IN);
  pkt_buf* ka = pkt_alloc();
  const uint8_t peerMac[6] = {0x02, 9, 9, 9, 9, 9};
  const icmp6_echo_request_args args{1, 3, 4, ICMP6_KEEPALIVE_MARKER, sizeof ICMP6_KEEPALIVE_MARKER};
  ASSERT_EQ(construct_icmp6(ka, peerMac, g_lsi.tap_mac, &kPeerHit, &kLocalHit,
                            construct_icmp6_echo_request_cb, &args),
            1);
  const Bytes frame = contents(ka);
  std::free(ka);
  const int64_t before = in->last_data;
  // Without this step the old and the new time would be equal, and the checks could not show that
  // a keep-alive moves last_used but leaves last_data alone.
  clock.advance(kSec);
  run({espFrom(out, frame)});
  ASSERT_EQ(sinks.policy.size(), 1u);
  EXPECT_EQ(sinks.policy[0]->flags, PKT_FLAG_DECRYPTED | PKT_FLAG_KEEPALIVE);
  EXPECT_EQ(in->last_data, before);
  EXPECT_EQ(in->last_used, clock.monotonicTicks());
  // An ordinary frame, for contrast: it has no keep-alive flag and does move last_data.
  run({espFrom(out, udp4Frame(1, 2))});
  ASSERT_EQ(sinks.policy.size(), 2u);
  EXPECT_EQ(sinks.policy[1]->flags, PKT_FLAG_DECRYPTED);
  EXPECT_EQ(in->last_data, clock.monotonicTicks());
}

TEST_F(DecryptEngineTest, FramesTheEncryptionEngineSendsComeBackWhole) {
  // Our own traffic looped: the outbound SA's SPI is also inbound.
  sadb_entry* looped = addSa(SADB_DIRECTION_OUT);
  {
    qvl::ScopedLock lock(looped->lock);
    looped->next_hop[0] = 2;
  }
  addSa(SADB_DIRECTION_IN);
  encrypt_engine* enc =
      init_encrypt_engine(DpHarness::alloc, DpHarness::release, nullptr, EngineSinks::toUnderlay,
                          EngineSinks::toProtocol, EngineSinks::toPolicy, 1, 1);
  std::vector<Bytes> frames = {udp4Frame(1, 2, Bytes(100, 1)), udp6Frame(3, 4, Bytes(1000, 2))};
  pktbuf_ring in{};
  for (const Bytes& f : frames) {
    pkt_buf* p = pkt_alloc();
    load(p, f);
    // The encryption engine picks the outbound SA by this HIT.
    p->peer_hit = kPeerHit;
    p->in.port_group_id = 1;
    pktbuf_ring_put(&in, p);
  }
  encrypt_engine_rx_pkts(enc, &h.ctx, &in);
  // Shut down before the first ASSERT, which on failure would return from the test and leave the
  // engine behind.
  shutdown_encrypt_engine(enc, &h.ctx);
  ASSERT_EQ(sinks.underlay.size(), 2u);
  std::vector<pkt_buf*> esp = sinks.underlay;
  // The packets now belong to the batch given to runMany(); left in the sink as well, they would
  // be freed twice.
  sinks.underlay.clear();
  for (pkt_buf* p : esp) {
    // The engine addressed the packets to the peer, so using that address as the source makes them
    // look as if the peer had sent them.
    p->src_addr = p->dst_addr;
    p->in.port_group_id = -1;
  }
  runMany(esp);
  ASSERT_EQ(sinks.policy.size(), 2u);
  EXPECT_EQ(contents(sinks.policy[0]), frames[0]);
  EXPECT_EQ(contents(sinks.policy[1]), frames[1]);
}

TEST_F(DecryptEngineTest, RelayedEspLeavesUnchangedTowardsTheRelayDestination) {
  sadb_entry* relay = addSa(SADB_DIRECTION_IN, sadbSpi(kBucket, 5), SADB_MODE_RELAY);
  // The first word is the relay entry's SPI; the rest is no real ESP, which is enough because a
  // relay never opens the packet.
  const Bytes esp = {0x08, 0, 0, 5, 0, 0, 0, 1, 0xde, 0xad, 0xbe, 0xef};
  run({datagram(esp, v4("192.0.2.2"))});
  ASSERT_EQ(sinks.underlay.size(), 1u);
  EXPECT_EQ(contents(sinks.underlay[0]), esp);
  const sadb_sockaddr dst = sadbRead(&sadb_entry::dst, relay);
  // The destination is IPv4, so only the bytes of a sockaddr_in are compared, not the whole
  // storage.
  EXPECT_EQ(std::memcmp(&sinks.underlay[0]->dst_addr, &dst, sizeof(sockaddr_in)), 0);
  EXPECT_EQ(engine->row->relayed_pkts, 1u);
  EXPECT_TRUE(sinks.policy.empty());
}

TEST_F(DecryptEngineTest, FullOutputRingsStopTheBatchAndKeepTheRest) {
  sadb_entry* out = addSa(SADB_DIRECTION_OUT);
  addSa(SADB_DIRECTION_IN);
  // Takes 62 of the ring's 64 places, so two of the four frames below fit and the other two must
  // stay in the input ring.
  for (int i = 0; i < 62; ++i) pktbuf_ring_put(&engine->policy_engine_pkts, pkt_alloc());
  pktbuf_ring in{};
  for (int i = 0; i < 4; ++i) pktbuf_ring_put(&in, espFrom(out, udp4Frame(1, 2)));
  // The policy engine takes nothing: its ring stays as full as it was.
  engine->to_policy = [](const dp_context*, pktbuf_ring*) { return 0; };
  decrypt_engine_rx_pkts(engine, &h.ctx, &in);
  EXPECT_EQ(PKTBUF_RING_LEN(&in), 2u);
  EXPECT_EQ(PKTBUF_RING_LEN(&engine->policy_engine_pkts), 64u);
  EXPECT_EQ(engine->row->backpressure, 1u);
  engine->to_policy = EngineSinks::toPolicy;
  // Once the policy engine takes again, the next call hands on what the
  // ring held and then has room for the rest.
  decrypt_engine_rx_pkts(engine, &h.ctx, &in);
  EXPECT_EQ(PKTBUF_RING_LEN(&in), 0u);
  // The 62 fillers, the two frames that fitted and the two that waited: nothing was lost.
  EXPECT_EQ(sinks.policy.size(), 66u);
}

// A protocol thread that takes nothing (a flood of I1s keeps it busy): the
// control packets beyond its full ring are dropped, and the tunnel's ESP
// behind them in the batch is opened all the same.
TEST_F(DecryptEngineTest, AFullProtocolRingDropsControlPacketsAndOpensTheEspBehindThem) {
  sadb_entry* out = addSa(SADB_DIRECTION_OUT);
  addSa(SADB_DIRECTION_IN);
  // All 64 places are taken, so not one control packet fits. Where a full policy ring holds the
  // batch back, a full protocol ring must not, or control traffic could stall the tunnels.
  for (int i = 0; i < 64; ++i) pktbuf_ring_put(&engine->protocol_engine_pkts, pkt_alloc());
  engine->to_protocol = [](const dp_context*, pktbuf_ring*) { return 0; };
  pktbuf_ring in{};
  // A HIP packet's first word is zero.
  for (int i = 0; i < 6; ++i) pktbuf_ring_put(&in, datagram(Bytes(40, 0), v4("192.0.2.9")));
  for (int i = 0; i < 3; ++i) pktbuf_ring_put(&in, espFrom(out, udp4Frame(1, 2)));
  decrypt_engine_rx_pkts(engine, &h.ctx, &in);
  EXPECT_EQ(PKTBUF_RING_LEN(&in), 0u) << "nothing of the batch waits";
  EXPECT_EQ(sinks.policy.size(), 3u);
  // The six HIP packets, and no backpressure: they were dropped, not left for later.
  EXPECT_EQ(engine->row->drop_pkts, 6u);
  EXPECT_EQ(engine->row->backpressure, 0u);
  EXPECT_EQ(PKTBUF_RING_LEN(&engine->protocol_engine_pkts), 64u);
  engine->to_protocol = EngineSinks::toProtocol;
}

// ---- the sweep -------------------------------------------------------------

struct SweepCase {
  std::string what;
  uint32_t mode;
  // Brings the SA into the state under test. A plain function pointer cannot capture, so the
  // current time comes in as an argument.
  void (*prepare)(sadb_entry* sa, int64_t now);
  std::vector<int> reasons;  // messages sent, -1 for an SA-expired one
  // Not looked at when `removed` is set, as there is no entry left to read.
  uint32_t state_after;
  // The sweep took the entry out of the table and did not just mark it.
  bool removed;
};

class DecryptSweep : public DecryptEngineTest, public ::testing::WithParamInterface<SweepCase> {};

TEST_P(DecryptSweep, ReportsAndRetiresInboundSas) {
  const SweepCase& c = GetParam();
  sadb_entry* sa = addSa(SADB_DIRECTION_IN, sadbSpi(kBucket), c.mode);
  // With idle at 0 and data just seen, a sweep has nothing to say about the SA; prepare() then
  // changes what its case is about.
  sadbWrite(&sadb_entry::idle, sa, 0);
  sa->last_data = clock.monotonicTicks();
  // Sweeps are a second apart, so the clock must move before the tick.
  clock.advance(kSec);
  c.prepare(sa, clock.monotonicTicks());
  GlobalCapture capture;
  EXPECT_EQ(tick(), 0);
  std::vector<int> got;
  for (const pkt_buf* p : sinks.protocol) {
    const EngineMsg m = engineMsg(p);
    got.push_back(m.type == ENGINE_MSG_SA_EXPIRED ? -1 : m.reason);
    EXPECT_EQ(m.spi, sadbSpi(kBucket));
    // Ours, then the peer's; for a relay entry in ascending order, which
    // with ::1 and ::22 is the same.
    EXPECT_TRUE(sameHit(m.local, kLocalHit));
    EXPECT_TRUE(sameHit(m.peer, kPeerHit));
  }
  EXPECT_EQ(got, c.reasons);
  // A removed entry may be gone from memory, so `sa` is not touched again; that the next sweep
  // finds no entries is the proof.
  if (c.removed) {
    clock.advance(kSec);
    tick();
    EXPECT_EQ(engine->row->entries_swept, 0u);
  } else {
    EXPECT_EQ(sadbRead(&sadb_entry::state, sa), c.state_after);
    EXPECT_EQ(engine->row->entries_swept, 1u);
  }
}

constexpr int64_t S = kSec;

// Retiring takes several visits. An expired SA is first reported, 301 seconds past its expiry it
// is marked DELETED, and an expired entry already DELETED is removed. A REPLACED one goes to
// DELETED without a message. Idleness is reported once 601 seconds pass without data, and its end
// when data is fresh while idle is still 1.
INSTANTIATE_TEST_SUITE_P(
    Visits, DecryptSweep,
    ::testing::Values(SweepCase{"fresh sa", SADB_MODE_HIP, [](sadb_entry*, int64_t) {}, {}, ACTIVE, false},
                      SweepCase{"expired sa",
                                SADB_MODE_HIP,
                                [](sadb_entry* sa, int64_t now) { sa->expire = now - 1; },
                                {-1},
                                ACTIVE,
                                false},
                      SweepCase{"long expired sa is marked deleted",
                                SADB_MODE_HIP,
                                [](sadb_entry* sa, int64_t now) { sa->expire = now - 301 * S; },
                                {-1},
                                DELETED,
                                false},
                      SweepCase{"expired replaced sa",
                                SADB_MODE_HIP,
                                [](sadb_entry* sa, int64_t now) {
                                  sa->expire = now - 1;
                                  sadbWrite(&sadb_entry::state, sa, REPLACED);
                                },
                                {},
                                DELETED,
                                false},
                      SweepCase{"expired deleted sa",
                                SADB_MODE_HIP,
                                [](sadb_entry* sa, int64_t now) {
                                  sa->expire = now - 1;
                                  sadbWrite(&sadb_entry::state, sa, DELETED);
                                },
                                {},
                                DELETED,
                                true},
                      SweepCase{"idle past ual",
                                SADB_MODE_HIP,
                                [](sadb_entry* sa, int64_t now) { sa->last_data = now - 601 * S; },
                                {ENGINE_IDLE_UAL_EXCEEDED},
                                ACTIVE,
                                false},
                      SweepCase{"data resumed",
                                SADB_MODE_HIP,
                                [](sadb_entry* sa, int64_t) { sadbWrite(&sadb_entry::idle, sa, 1); },
                                {ENGINE_IDLE_UAL_RESUMED},
                                ACTIVE,
                                false},
                      SweepCase{"expired relay still in use",
                                SADB_MODE_RELAY,
                                [](sadb_entry* sa, int64_t now) {
                                  // A relay entry past its expiry lives on while it is in use:
                                  // last used 5 seconds ago, within its lifetime of 10.
                                  sa->expire = now - 1;
                                  sa->lifetime = 10 * S;
                                  sa->last_used = now - 5 * S;
                                },
                                {},
                                ACTIVE,
                                false},
                      SweepCase{"expired relay unused",
                                SADB_MODE_RELAY,
                                [](sadb_entry* sa, int64_t now) {
                                  // Last used 11 seconds ago, beyond the lifetime of 10, so it is
                                  // marked deleted, and the message gives idleness as the reason
                                  // and not expiry.
                                  sa->expire = now - 1;
                                  sa->lifetime = 10 * S;
                                  sa->last_used = now - 11 * S;
                                },
                                {ENGINE_IDLE_UAL_EXCEEDED},
                                DELETED,
                                false}),
    caseName<SweepCase>);

TEST_F(DecryptEngineTest, QuietTunnelsGetAKeepAliveForThePolicyEngine) {
  sadb_entry* sa = addSa(SADB_DIRECTION_IN);
  sadbWrite(&sadb_entry::idle, sa, 0);
  sa->keepalive_interval = 75 * kSec;
  sa->last_data = sa->last_used = clock.monotonicTicks();
  clock.advance(kSec);
  tick();
  EXPECT_TRUE(sinks.policy.empty());
  clock.advance(75 * kSec);
  // Only last_data is made fresh; last_used is now 76 seconds old against an interval of 75. The
  // keep-alive that follows shows that it is last_used that counts.
  sa->last_data = clock.monotonicTicks();
  tick();
  ASSERT_EQ(sinks.policy.size(), 1u);
  const pkt_buf* ka = sinks.policy[0];
  EXPECT_EQ(ka->flags, PKT_FLAG_DECRYPTED | PKT_FLAG_KEEPALIVE | PKT_FLAG_KEEPALIVE_SEQ);
  EXPECT_TRUE(sameHit(ka->peer_hit, kPeerHit));
  EXPECT_TRUE(is_icmp6_keepalive(ka, g_lsi.tap_mac, &g_lsi.hit));
  // 128 is the ICMPv6 echo request.
  EXPECT_EQ(get_icmp6_type(ka), 128);
  const Bytes f = contents(ka);
  EXPECT_EQ(Bytes(f.begin(), f.begin() + 6), Bytes(6, 0));  // the encryption side routes it
  EXPECT_EQ(f[14 + 7], 1);                                  // hop limit
}

TEST_F(DecryptEngineTest, SweepShortOfBuffersRetriesAtTheNextTick) {
  sadb_entry* sa = addSa(SADB_DIRECTION_IN);
  sadbWrite(&sadb_entry::idle, sa, 0);
  sa->keepalive_interval = kSec;
  sa->last_data = sa->last_used = clock.monotonicTicks();
  clock.advance(3 * kSec);
  sa->last_data = clock.monotonicTicks();
  // DpHarness::alloc returns no packets without a thread, so the keep-alive that is due finds no
  // buffer and the sweep stops there.
  h.ctx.thread = nullptr;  // no pool: no buffers
  EXPECT_EQ(tick(), 1);
  EXPECT_EQ(engine->row->partial_sweeps, 1u);
  h.ctx.thread = &h.worker;
  // At once, not a second later: the rest of the table first, then from
  // its start again.
  EXPECT_EQ(tick(), 0);
  EXPECT_EQ(engine->row->last_complete_sweep, static_cast<uint64_t>(clock.monotonicTicks()));
  clock.advance(kSec);
  EXPECT_EQ(tick(), 0);
  EXPECT_EQ(sinks.policy.size(), 1u);
}

// Worker 0 sweeps while other workers count on the SAs: an SA's idle and
// keep-alive checks and its expiry, and an expired relay entry's use, none
// racing the counts (ThreadSanitizer), and no packet lost from them.
TEST_F(DecryptEngineTest, SweepsBesideWorkersCountingOnTheSas) {
  sadb_entry* sa = addSa(SADB_DIRECTION_IN);
  sadbWrite(&sadb_entry::idle, sa, 0);
  sa->keepalive_interval = 75 * kSec;
  sadb_entry* relay = addSa(SADB_DIRECTION_IN, sadbSpi(kBucket + 1), SADB_MODE_RELAY);
  relay->expire = clock.monotonicTicks() - 1;  // kept while it is used
  // Both workers pass this fixed time with every packet, so last_used and last_data stay at the
  // start however much they count. That is why the SA becomes due for keep-alives although packets
  // keep coming.
  CountingWorker onSa(sa, clock.monotonicTicks());
  CountingWorker onRelay(relay, clock.monotonicTicks());
  for (int second = 0; second < 80; ++second) {
    clock.advance(kSec);
    tick();
  }
  // The worker is still running, so this store must be atomic; the plain one to the relay entry
  // above was made before its thread started.
  sadb_store_relaxed(sa->expire, clock.monotonicTicks() - 1);
  clock.advance(kSec);
  tick();
  // Both threads are joined here, and only then may the entries' fields be read plainly, as the
  // checks below do.
  const uint64_t countedOnSa = onSa.finish();
  const uint64_t countedOnRelay = onRelay.finish();

  // Seconds 75 to 80 make six. The tick at second 81 finds the SA expired and sends the message
  // instead of a seventh.
  EXPECT_EQ(sinks.policy.size(), 6u);  // a keep-alive each second from the 75th on
  ASSERT_EQ(sinks.protocol.size(), 1u);
  EXPECT_EQ(engineMsg(sinks.protocol[0]).type, static_cast<uint32_t>(ENGINE_MSG_SA_EXPIRED));
  EXPECT_EQ(engineMsg(sinks.protocol[0]).spi, sadbSpi(kBucket));
  // It was set one tick into the past above; after the sweep that reported the expiry it lies
  // ahead of the clock again.
  EXPECT_GT(sa->expire, clock.monotonicTicks());
  EXPECT_EQ(sadbRead(&sadb_entry::state, relay), static_cast<uint32_t>(ACTIVE));
  EXPECT_EQ(sa->packets, countedOnSa);
  EXPECT_EQ(relay->packets, countedOnRelay);
  EXPECT_EQ(static_cast<const sadb_decrypt_row*>(sa->row)->pkts_rx, countedOnSa);
}

// ---- a crew opens batches ----------------------------------------------------

// The crew's members running jobs in a loop until stopped, as idle I/O
// workers do.
class CrewHelpers {
 public:
  CrewHelpers(open_crew* crew, std::initializer_list<int> members) {
    for (int m : members)
      threads_.emplace_back([this, crew, m] {
        while (!stop_.load()) ran_ += open_crew_linger(crew, m, 1000);
      });
  }
  // Returns how many jobs the helpers ran. Clearing the vector makes a second call harmless, which
  // the destructor relies on.
  uint64_t finish() {
    stop_.store(true);
    for (std::thread& t : threads_) t.join();
    threads_.clear();
    return ran_.load();
  }
  // Joins the threads also when an ASSERT leaves the test early; destroying a thread that still
  // runs would end the program. The crew must outlive this object.
  ~CrewHelpers() { finish(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> ran_{0};
  std::vector<std::thread> threads_;
};

// A member runs what another posted; the poster's join then finds every
// job done. An idle member is woken for a batch worth it, not for a small
// one, and one that is not idle is not woken.
TEST_F(DecryptEngineTest, CrewMembersRunPostedJobsAndThePosterGetsThemBack) {
  sadb_entry* out = addSa(SADB_DIRECTION_OUT);
  sadb_entry* in = addSa(SADB_DIRECTION_IN);
  open_crew* crew = open_crew_create(3);
  ASSERT_NE(crew, nullptr);
  // A crew of one has nobody to help, so none is made.
  EXPECT_EQ(open_crew_create(1), nullptr);
  std::vector<Bytes> frames;
  std::vector<pkt_buf*> pkts;
  // Does the poster's part as member 0: checks each packet and takes its ticket under the SA's
  // lock, fills the job slots and posts them. The crew does not own the buffers, so `pkts`
  // remembers both of each job for the end of the test.
  const auto post = [&](uint32_t n) {
    open_job* jobs = open_crew_jobs(crew, 0);
    for (uint32_t i = 0; i < n; ++i) {
      frames.push_back(udp4Frame(static_cast<uint16_t>(100 + frames.size()), 2, {1, 2, 3}));
      pkt_buf* esp = espFrom(out, frames.back());
      pkt_buf* plain = pkt_alloc();
      pkt_reset(plain);
      pkts.push_back(esp);
      pkts.push_back(plain);
      esp_open_ticket ticket{};
      {
        qvl::ScopedLock lock(in->lock);
        ASSERT_EQ(decrypt_check_esp_udp_packet(esp, in, &ticket), 0);
      }
      jobs[i] = open_job{esp, plain, in, ticket, 0, -1};
    }
    open_crew_post(crew, 0, n);
  };
  // A poll without waiting looks at the wake-up but does not take it; open_crew_awake() does that.
  const auto woken = [&](int member) {
    pollfd p{open_crew_wake_fd(crew, member), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  };

  open_crew_idle(crew, 2);
  post(kOpenCrewMinBatch);
  EXPECT_TRUE(woken(2)) << "an idle member is woken";
  EXPECT_FALSE(woken(1)) << "a busy member is not";
  // Member 1 was not woken but may help all the same, and takes the whole batch.
  EXPECT_EQ(open_crew_help(crew, 1), kOpenCrewMinBatch);
  EXPECT_EQ(open_crew_help(crew, 2), 0u) << "each job runs once";
  // The join returns the number of jobs that others ran: the full batch here, and 0 below where
  // the poster ran them all.
  EXPECT_EQ(open_crew_join(crew, 0), kOpenCrewMinBatch);
  open_crew_awake(crew, 2, true);
  EXPECT_FALSE(woken(2)) << "the wake-up is taken";
  const open_job* jobs = open_crew_jobs(crew, 0);
  for (uint32_t i = 0; i < kOpenCrewMinBatch; ++i) {
    ASSERT_EQ(jobs[i].rc, 0) << "job " << i;
    EXPECT_EQ(contents(jobs[i].out), frames[i]) << "job " << i;
  }
  EXPECT_EQ(sadbRead(&sadb_entry::highest_seq, in), 0u) << "opening moves no window: the poster accepts";

  // A small batch wakes nobody; the poster runs it alone.
  open_crew_idle(crew, 2);
  post(kOpenCrewMinBatch - 1);
  EXPECT_FALSE(woken(2));
  EXPECT_EQ(open_crew_join(crew, 0), 0u);
  EXPECT_EQ(open_crew_help(crew, 1), 0u) << "nothing left once joined";
  // The slots are used again for each batch, so slot 0 now has the second batch's first frame,
  // which follows the first batch's frames 0 to kOpenCrewMinBatch - 1.
  EXPECT_EQ(contents(open_crew_jobs(crew, 0)[0].out), frames[kOpenCrewMinBatch]);
  open_crew_awake(crew, 2, false);
  for (pkt_buf* p : pkts) std::free(p);
  open_crew_destroy(crew);
}

// The engine with a crew: a batch comes out whole and in the order its
// packets came, whoever opened them; a copy in the same batch and a forged
// packet are refused, the window moving once per number.
TEST_F(DecryptEngineTest, ACrewOpensABatchAndItsFramesKeepTheirOrder) {
  sadb_entry* out = addSa(SADB_DIRECTION_OUT);
  sadb_entry* in = addSa(SADB_DIRECTION_IN);
  open_crew* crew = open_crew_create(3);
  ASSERT_NE(crew, nullptr);
  // The engine posts as member 0, so the helpers must be the other two, 1 and 2.
  decrypt_engine_join_crew(engine, crew, 0);
  CrewHelpers helpers(crew, {1, 2});
  std::vector<Bytes> frames;
  uint32_t expectedDropped = 0;
  for (int batch = 0; batch < 20; ++batch) {
    std::vector<pkt_buf*> pkts;
    for (int i = 0; i < 30; ++i) {
      // The source port is the frame's number, so two frames in the wrong order would differ from
      // what is expected.
      frames.push_back(udp4Frame(static_cast<uint16_t>(frames.size()), 9, {static_cast<uint8_t>(i)}));
      pkts.push_back(espFrom(out, frames.back()));
    }
    // A copy of the fourth packet, placed behind it in the same batch: both are checked before
    // either is accepted, so the repeat must still be caught when the results are taken in order.
    pkt_buf* copy = pkt_alloc();
    pkt_copy(pkts[3], copy);
    pkts.insert(pkts.begin() + 20, copy);
    pkt_buf* forged = espFrom(out, udp4Frame(1, 1));
    // One flipped bit in the last byte makes the integrity check fail. The packet has used up a
    // sequence number of the sender, but the receiver's window must not move for it.
    pkt_data(forged, 0)[forged->len - 1] ^= 0x01;
    pkts.push_back(forged);
    expectedDropped += 2;
    runMany(pkts);
  }
  helpers.finish();
  // 20 batches of 30 make 600 frames, without the 20 copies and the 20 forged packets.
  ASSERT_EQ(sinks.policy.size(), frames.size());
  for (size_t i = 0; i < frames.size(); ++i) ASSERT_EQ(contents(sinks.policy[i]), frames[i]) << "frame " << i;
  EXPECT_EQ(engine->row->decrypted_pkts, frames.size());
  EXPECT_EQ(engine->row->dropped_pkts, expectedDropped);
  EXPECT_EQ(in->pkts_dropped, expectedDropped);
  EXPECT_EQ(in->packets, frames.size());
  // 31 numbers a batch; the last batch's forged packet, its last, took none.
  EXPECT_EQ(sadbRead(&sadb_entry::highest_seq, in), 20u * 31 - 1);
  // The engine lets go of the crew before it is destroyed, since TearDown shuts the engine down
  // only afterwards.
  decrypt_engine_join_crew(engine, nullptr, 0);
  open_crew_destroy(crew);
}

TEST_F(DecryptEngineTest, StateTextShowsTheRings) {
  const std::string s = written_text([&](FILE* f) { decrypt_engine_externalize(engine, f); });
  // Only the start is compared, as the address that follows changes from run to run.
  EXPECT_EQ(s.rfind("Decrypt engine 0x", 0), 0u);
  for (const char* line : {"  free_pkts 0/64\n", "  underlay_pkts 0/64\n", "  policy_engine_pkts 0/64\n",
                           "  protocol_engine_pkts 0/64\n", "End Decrypt engine\n"})
    EXPECT_NE(s.find(line), std::string::npos) << line;
}

}  // namespace
}  // namespace velomar::test
