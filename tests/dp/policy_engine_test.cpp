// The policy engine: every verdict, local answers, floods that pause and
// resume, drop records, fragment counters and DNS responses to the snooper.
#include "dp/policy_engine.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "CaseName.h"
#include "DnsSnoop.h"
#include "DpHarness.h"
#include "ManualClock.h"
#include "dp/bex_requests.h"
#include "usermode/hip_dns.h"
#include "usermode/hip_icmp.h"
#include "usermode/hip_l3_domain.h"
#include "vantor-common/qvl-basic/dns/DNSSnoopHeader.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"

namespace velomar::test {
namespace {

using namespace velomar::test::dp;

// Gives a test an engine wired to a DpHarness, whose callbacks supply buffers and verdicts and
// record what is sent. Frames go in through run(), come out in h.encrypted (towards peers) or
// h.overlay (towards local port groups), and are counted in engine->row. Set h.verdict before
// calling run(), because the engine asks for the verdict while it handles the batch.
class PolicyEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ensureDaemonTables(); }

  // Configuration and identity come before init_policy_engine because the engine takes settings
  // from them when it is built. PolicyDrops, for example, must set its hash bits before that call.
  void SetUp() override {
    hip_conf_set_defaults();
    useLocalIdentity();
    // Requests for a base exchange are remembered outside the engine, so they would outlive it.
    // Two tests use the same peer, hitOf(0x77), and one left over from the first would keep the
    // second from asking again.
    bex_requests_clear();
    engine = init_policy_engine(DpHarness::alloc, DpHarness::release, DpHarness::copy, DpHarness::toOverlay,
                                DpHarness::toEncrypt, DpHarness::check, &h, 0);
    ASSERT_NE(engine, nullptr);
    // The list of peers to flood to is not an argument of init_policy_engine, so it is hooked in
    // afterwards. It serves h.active, which a flood test fills before its frame arrives.
    engine->active_hits = DpHarness::activeHits;
  }
  void TearDown() override {
    // FullOutputRingStopsTheBatch ends with the encryption side still stuck and frames waiting in
    // the engine's ring. The harness has to accept frames again before shutdown.
    h.encryptStuck = false;
    shutdown_policy_engine(engine, &h.ctx);
    hip_conf_set_defaults();
    bex_requests_clear();
  }

  // Hands the frames over as one receive batch. The engine owns what it takes from the ring, and
  // whatever it leaves there is freed here, so a test that wants to look at the leftovers must
  // build its own ring, as FullOutputRingStopsTheBatch does.
  void run(std::initializer_list<pkt_buf*> frames) {
    pktbuf_ring in{};
    for (pkt_buf* p : frames) pktbuf_ring_put(&in, p);
    policy_engine_rx_pkts(engine, &h.ctx, &in);
    while (PKTBUF_RING_LEN(&in) > 0) std::free(pktbuf_ring_get(&in));
  }

  // Returns the engine's state as the text it writes for people. A flood that has paused can be
  // seen there, with its progress as copies made out of peers.
  std::string dump() {
    return written_text([&](FILE* f) { policy_engine_externalize(engine, f); });
  }

  // Passed to the callbacks as their context, so it has to live as long as the engine does.
  // TearDown shuts the engine down before the members are destroyed.
  DpHarness h;
  policy_engine* engine = nullptr;
};

// Compares the raw 16 bytes, since in6_addr has no operator== of its own.
bool sameHitPolicyEngine(const in6_addr& a, const in6_addr& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// One verdict and all that must follow from it: which side gets the frame, how its MAC addresses
// change and which counter moves.
struct VerdictCase {
  std::string what;
  policy_check_result_action action;
  // A value of 0 or more is the local port group the frame came in on.
  int from_pg;      // -1: from a peer
  bool to_encrypt;  // else to the TAP writer, or nowhere
  bool to_overlay;
  // What the engine must write into the outgoing buffer: -1 towards a peer, the verdict's own
  // group for TX_PG, and 0 for a local flood.
  int32_t out_pg;
  Bytes dst_mac_after;  // empty: unchanged
  Bytes src_mac_after;
  // A pointer to member, so that a row of the table can name the counter it expects to go up.
  uint32_t policy_engine_row::*counter;
  size_t probes = 0;  // neighbour probes sent ahead of the frame
};

// The fixture already derives from testing::Test, so the parameter comes in through
// WithParamInterface. TestWithParam would bring in a second Test base.
class PolicyVerdict : public PolicyEngineTest, public ::testing::WithParamInterface<VerdictCase> {};

TEST_P(PolicyVerdict, SendsTheFrameWhereTheVerdictSays) {
  const VerdictCase& c = GetParam();
  h.verdict.action = c.action;
  // The verdict holds a port group for the TX_PG actions and a peer's HIT for the others, so just
  // the field that belongs to the action is filled.
  if (c.action == TX_PG || c.action == TX_PG_ROUTED)
    h.verdict.pg_id = 7;
  else
    h.verdict.hit = hitOf(0x55);
  // A peer is there to flood to: frames from a tunnel must not reach it.
  h.active = {hitOf(0x55)};
  const Bytes frame = udp4Frame(1000, 2000, {1, 2, 3});
  run({framePkt(frame, c.from_pg)});

  EXPECT_EQ(h.checks, 1);
  // Both sides are checked, so a frame that also leaked to the wrong one fails here. A routed case
  // expects two buffers, the probe and the frame.
  ASSERT_EQ(h.encrypted.size(), c.to_encrypt ? 1u + c.probes : 0u);
  ASSERT_EQ(h.overlay.size(), c.to_overlay ? 1u + c.probes : 0u);
  // The probe is sent ahead of the frame, so the last buffer is the frame itself whether or not
  // there was a probe.
  const pkt_buf* out = c.to_encrypt ? h.encrypted.back() : h.overlay.back();
  EXPECT_EQ(out->out.port_group_id, c.out_pg);
  if (c.to_encrypt) {
    EXPECT_TRUE(sameHitPolicyEngine(out->peer_hit, hitOf(0x55)));
  }
  // The frame is compared in three pieces: bytes 0 to 5 (destination MAC), 6 to 11 (source MAC)
  // and the rest. Routing may rewrite the first two, but everything from the Ethernet type on must
  // arrive unchanged.
  const Bytes got = contents(out);
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 6),
            c.dst_mac_after.empty() ? Bytes(frame.begin(), frame.begin() + 6) : c.dst_mac_after);
  EXPECT_EQ(Bytes(got.begin() + 6, got.begin() + 12),
            c.src_mac_after.empty() ? Bytes(frame.begin() + 6, frame.begin() + 12) : c.src_mac_after);
  EXPECT_EQ(Bytes(got.begin() + 12, got.end()), Bytes(frame.begin() + 12, frame.end()));
  // The counter stays at 1 in the routed cases too, although two buffers went out: probes are not
  // counted as forwarded frames.
  EXPECT_EQ(engine->row->*c.counter, 1u);
  EXPECT_EQ(engine->row->drop_pkts, 0u);
}

// The MAC the engine writes into frames it routes to a port group and gives as its own in
// neighbour answers. A frame already addressed to it gets no probe.
const Bytes kTapMacPolicyEngine = {0x4a, 0x06, 0x6a, 0x02, 0x03, 0x04};

// The two routed rows end in 1 for their probe. The last row is a flood to local and remote that
// came from a peer: it must reach the local ports alone, although the test has an active peer, or
// tunnels would flood each other's frames in circles.
INSTANTIATE_TEST_SUITE_P(
    Verdicts, PolicyVerdict,
    ::testing::Values(
        VerdictCase{"tx hit", TX_HIT, 1, true, false, -1, {}, {}, &policy_engine_row::encrypt_engine_pkts},
        VerdictCase{"tx hit routed zeroes the destination mac",
                    TX_HIT_ROUTED,
                    1,
                    true,
                    false,
                    -1,
                    Bytes(6, 0),
                    {},
                    &policy_engine_row::encrypt_engine_pkts,
                    1},
        VerdictCase{"tx pg", TX_PG, -1, false, true, 7, {}, {}, &policy_engine_row::overlay_pkts},
        VerdictCase{"tx pg routed uses the tap mac", TX_PG_ROUTED, -1, false, true, 7, kTapMacPolicyEngine,
                    kTapMacPolicyEngine, &policy_engine_row::overlay_pkts, 1},
        VerdictCase{
            "flood local", TX_FLOOD_LOCAL, 2, false, true, 0, {}, {}, &policy_engine_row::overlay_flood_pkts},
        VerdictCase{"flood from a tunnel stays local",
                    TX_FLOOD_LOCAL_AND_REMOTE,
                    -1,
                    false,
                    true,
                    0,
                    {},
                    {},
                    &policy_engine_row::overlay_flood_pkts}),
    caseName<VerdictCase>);

// A dropped frame goes to neither side, yet its buffer is not handed back at once.
TEST_F(PolicyEngineTest, DropIsCountedAndTheBufferKept) {
  h.verdict.action = DROP;
  run({framePkt(udp4Frame(1, 2), 1)});
  EXPECT_TRUE(h.encrypted.empty());
  EXPECT_TRUE(h.overlay.empty());
  EXPECT_EQ(engine->row->drop_pkts, 1u);
  // The buffer waits in the engine's free ring for reuse.
  EXPECT_EQ(PKTBUF_RING_LEN(&engine->free_pkts), 1u);
}

// Once per peer: the frames behind the first wait for the same exchange.
TEST_F(PolicyEngineTest, AuthRequiredAsksForABaseExchange) {
  h.verdict.action = DROP_AUTH_REQUIRED_HIT;
  h.verdict.hit = hitOf(0x77);
  // Two frames share a batch and a third comes in a later one, so the single message expected
  // below shows that the request is remembered both within a batch and between batches.
  run({framePkt(udp4Frame(1, 2), 1), framePkt(udp4Frame(1, 2), 1)});
  run({framePkt(udp4Frame(1, 2), 1)});
  ASSERT_EQ(h.encrypted.size(), 1u);
  const pkt_buf* msg = h.encrypted[0];
  // The request travels the same way as frames for encryption, and this flag is what tells the two
  // apart.
  EXPECT_EQ(msg->flags, PKT_FLAG_ENGINE_MSG);
  EXPECT_EQ(msg->len, ENGINE_MSG_LEN);
  EXPECT_EQ(msg->offset, PKTBUF_DEFAULT_HEADROOM);
  // The fields checked lie back to back: our HIT in bytes 12 to 27, the peer's in 28 to 43 and the
  // type in 44 to 47. The type is copied out because the buffer promises no alignment.
  uint32_t type;
  std::memcpy(&type, pkt_cdata(msg, 44), 4);
  EXPECT_EQ(type, ENGINE_MSG_START_BEX);
  EXPECT_EQ(std::memcmp(pkt_cdata(msg, 28), &h.verdict.hit, 16), 0);
  EXPECT_EQ(std::memcmp(pkt_cdata(msg, 12), &kLocalHit, 16), 0);
  // All three frames count as needing authentication and as dropped, though one message was sent:
  // the counters follow frames, not requests.
  EXPECT_EQ(engine->row->auth_req_pkts, 3u);
  EXPECT_EQ(engine->row->drop_pkts, 3u);
}

TEST_F(PolicyEngineTest, AuthRequiredWithoutBuffersWarns) {
  h.verdict.action = DROP_AUTH_REQUIRED_HIT;
  h.verdict.hit = hitOf(0x77);
  h.ctx.thread = nullptr;  // no pool to take a message buffer from
  GlobalCapture capture;
  run({framePkt(udp4Frame(1, 2), 1)});
  // Put back before the checks and before TearDown, which passes the same context to the shutdown.
  h.ctx.thread = &h.worker;
  EXPECT_TRUE(h.encrypted.empty());
  bool warned = false;
  for (const auto& l : capture.snapshot())
    if (l.content.find("auth required - failed to start base exchange") != std::string::npos) warned = true;
  EXPECT_TRUE(warned);
  // Failing to ask for the exchange does not change what happens to the frame: it is still dropped
  // and counted.
  EXPECT_EQ(engine->row->drop_pkts, 1u);
}

TEST_F(PolicyEngineTest, UnknownVerdictForwardsNothing) {
  // A number that is none of the verdicts used here. The engine must treat it as a drop and not
  // let the frame through.
  h.verdict.action = static_cast<policy_check_result_action>(42);
  run({framePkt(udp4Frame(1, 2), 1)});
  EXPECT_TRUE(h.encrypted.empty());
  EXPECT_TRUE(h.overlay.empty());
  EXPECT_EQ(engine->row->drop_pkts, 1u);
}

TEST_F(PolicyEngineTest, CacheHitsAndMissesCounted) {
  h.verdict.action = DROP;
  h.verdict.cached = true;
  // Two frames in one batch, then one in another: this gives the two cache hits and one miss
  // below, and also fills two places of the batch histogram.
  run({framePkt(udp4Frame(1, 2), 1), framePkt(udp4Frame(1, 2), 1)});
  h.verdict.cached = false;
  run({framePkt(udp4Frame(1, 2), 1)});
  EXPECT_EQ(engine->row->policy_cache_hit, 2u);
  EXPECT_EQ(engine->row->policy_cache_miss, 1u);
  EXPECT_EQ(engine->row->overlay_rx_pkts, 3u);
  // The histogram counts batches by their size: the batch of two is found at index 2 and the batch
  // of one at index 1. The receive counter above counts frames, hence 3.
  EXPECT_EQ(engine->row->rx_hist[2], 1u);
  EXPECT_EQ(engine->row->rx_hist[1], 1u);
}

// ---- neighbour probes beside routed frames ----------------------------------

// A frame from host 02:..:01 (10.0.0.1 or fd00::1) to host 02:..:02 (10.0.0.2
// or fd00::2), with the VLAN tags given.
Bytes probeHostFrame(bool v6, std::initializer_list<uint16_t> tags = {}) {
  return v6 ? cat({ethernet(0x86dd, tags), ipv6(17, 8), udp(1000, 2000)})
            : cat({ethernet(0x0800, tags), ipv4(17, 0, 5, 8), udp(1000, 2000)});
}

// The same to another IPv4 destination, 10.0.0.<last>.
Bytes probeHostFrameTo(uint8_t last) {
  Bytes f = probeHostFrame(false);
  // The IPv4 destination takes bytes 30 to 33, after 14 bytes of Ethernet header and 16 of IP
  // header, so this is its last byte. It holds only for untagged frames.
  f[33] = last;
  return f;
}

// The source MAC of the frames above. Probes must carry it, since they are sent in the host's
// name.
const Bytes kProbeHostMac = {2, 0, 0, 0, 0, 1};

// Routes frames to a peer under a clock that moves only when a test moves it, so the limit on
// probes can be checked to the microsecond.
class PolicyProbe : public PolicyEngineTest {
 protected:
  void SetUp() override {
    PolicyEngineTest::SetUp();
    h.verdict.action = TX_HIT_ROUTED;
    h.verdict.hit = kPeerHit;
  }
  // The probes among what reached the encryption side: whatever is not
  // the routed frame itself (whose destination MAC the engine zeroed).
  std::vector<Bytes> probes() const {
    // Telling the two apart this way works for TX_HIT_ROUTED, where the routed frame has a zero
    // destination MAC. A probe goes to a broadcast or multicast MAC, so it cannot be mistaken for
    // one.
    std::vector<Bytes> out;
    for (const pkt_buf* p : h.encrypted) {
      const Bytes b = contents(p);
      if (Bytes(b.begin(), b.begin() + 6) != Bytes(6, 0)) out.push_back(b);
    }
    return out;
  }
  ManualClock clock;
  // Must stay below the clock: members are built in the order declared, and this one refers to it.
  // Both exist before SetUp runs, so the engine is already created under the manual clock.
  ScopedClock useClock{clock};
};

TEST_F(PolicyProbe, RoutedIpv4FrameIsPrecededByTheHostsArpRequest) {
  run({framePkt(probeHostFrame(false), 1)});
  ASSERT_EQ(h.encrypted.size(), 2u);
  const Bytes want = cat({Bytes(6, 0xff), kProbeHostMac, Bytes{0x08, 0x06, 0, 1, 8, 0, 6, 4, 0, 1},
                          kProbeHostMac, Bytes{10, 0, 0, 1}, Bytes(6, 0), Bytes{10, 0, 0, 2}});
  EXPECT_EQ(contents(h.encrypted[0]), want);
  // Probe and frame must take the same path, or the question would not reach the network where the
  // destination lives.
  for (const pkt_buf* p : h.encrypted) {
    EXPECT_EQ(p->out.port_group_id, -1);
    EXPECT_TRUE(sameHitPolicyEngine(p->peer_hit, kPeerHit));
  }
  // The frame goes on as before.
  const Bytes frame = contents(h.encrypted[1]);
  EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 6), Bytes(6, 0));
  EXPECT_EQ(engine->row->encrypt_engine_pkts, 1u);
}

// From a peer that knew the MAC: the probe goes into the verdict's port
// group, where the host answers.
TEST_F(PolicyProbe, FrameFromAPeerToAnUnknownLocalMacIsPrecededByTheArpRequest) {
  // The mirror image of the previous test: the frame comes out of a tunnel, so both buffers must
  // leave on the overlay side and none may go back to a peer.
  h.verdict.action = TX_PG_ROUTED;
  h.verdict.pg_id = 7;
  run({framePkt(probeHostFrame(false), -1)});
  EXPECT_TRUE(h.encrypted.empty());
  ASSERT_EQ(h.overlay.size(), 2u);
  const Bytes want = cat({Bytes(6, 0xff), kProbeHostMac, Bytes{0x08, 0x06, 0, 1, 8, 0, 6, 4, 0, 1},
                          kProbeHostMac, Bytes{10, 0, 0, 1}, Bytes(6, 0), Bytes{10, 0, 0, 2}});
  EXPECT_EQ(contents(h.overlay[0]), want);
  for (const pkt_buf* p : h.overlay) EXPECT_EQ(p->out.port_group_id, 7);
  // The probe is first and the frame second. The frame now carries the MAC that TX_PG_ROUTED
  // writes as its destination.
  const Bytes frame = contents(h.overlay[1]);
  EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 6), kTapMacPolicyEngine);
}

TEST_F(PolicyProbe, RoutedIpv6FrameIsPrecededByTheHostsSolicitation) {
  run({framePkt(probeHostFrame(true), 1)});
  const std::vector<Bytes> sent = probes();
  ASSERT_EQ(sent.size(), 1u);
  const Bytes& ns = sent[0];
  // 14 bytes of Ethernet, 40 of IPv6, 24 of Neighbor Solicitation and 8 for the option with the
  // sender's MAC.
  ASSERT_EQ(ns.size(), 86u);
  // The solicited-node multicast MAC: 33:33 and then the last four bytes of the IPv6 destination
  // ff02::1:ff00:2, which in turn ends in the last three bytes of fd00::2.
  EXPECT_EQ(Bytes(ns.begin(), ns.begin() + 12), cat({Bytes{0x33, 0x33, 0xff, 0, 0, 2}, kProbeHostMac}));
  const Bytes fd1 = cat({Bytes{0xfd}, zeros(14), Bytes{1}});
  const Bytes fd2 = cat({Bytes{0xfd}, zeros(14), Bytes{2}});
  EXPECT_EQ(Bytes(ns.begin() + 22, ns.begin() + 38), fd1);
  EXPECT_EQ(Bytes(ns.begin() + 38, ns.begin() + 54),
            cat({Bytes{0xff, 2}, zeros(9), Bytes{1, 0xff, 0, 0, 2}}));
  // Next header 58 is ICMPv6. The hop limit must be 255, as receivers discard neighbour discovery
  // messages with any other value. Type 135 at byte 54 is the solicitation, and its target address
  // starts eight bytes later.
  EXPECT_EQ(ns[20], 58);
  EXPECT_EQ(ns[21], 255);
  EXPECT_EQ(ns[54], 135);
  EXPECT_EQ(Bytes(ns.begin() + 62, ns.begin() + 78), fd2);
  EXPECT_EQ(Bytes(ns.begin() + 78, ns.begin() + 86), cat({Bytes{1, 1}, kProbeHostMac}));
  // The checksum is worked out again over the 32 bytes of the message with its own field, bytes 2
  // and 3, set to zero. The helper's result is in host order, so it is swapped before it is
  // compared with the bytes as stored.
  Bytes message(ns.begin() + 54, ns.end());
  message[2] = message[3] = 0;
  uint16_t stored;
  std::memcpy(&stored, &ns[56], 2);
  EXPECT_EQ(htons(icmp6_checksum(ns.data() + 22, ns.data() + 38, message.data(), 32)), stored);
}

TEST_F(PolicyProbe, TaggedFrameIsProbedOnItsVlan) {
  run({framePkt(probeHostFrame(false, {42}), 1)});
  const std::vector<Bytes> sent = probes();
  ASSERT_EQ(sent.size(), 1u);
  // The 42 bytes of an ARP request and 4 for the tag. The tag sits between the source MAC and the
  // type, so the target address moves to bytes 42 to 45.
  ASSERT_EQ(sent[0].size(), 46u);
  EXPECT_EQ(Bytes(sent[0].begin() + 6, sent[0].begin() + 18),
            cat({kProbeHostMac, Bytes{0x81, 0, 0, 42, 8, 6}}));
  EXPECT_EQ(Bytes(sent[0].begin() + 42, sent[0].end()), (Bytes{10, 0, 0, 2}));
}

TEST_F(PolicyProbe, OncePerDestinationPerSecond) {
  run({framePkt(probeHostFrame(false), 1), framePkt(probeHostFrame(false), 1)});
  run({framePkt(probeHostFrameTo(3), 1)});
  clock.advance(POLICY_PROBE_INTERVAL_USEC - 1);
  run({framePkt(probeHostFrame(false), 1)});
  EXPECT_EQ(probes().size(), 2u);
  clock.advance(1);
  run({framePkt(probeHostFrame(false), 1)});
  const std::vector<Bytes> sent = probes();
  ASSERT_EQ(sent.size(), 3u);
  // Byte 41 is the last of an untagged ARP request, so it holds the final byte of the address
  // asked for.
  EXPECT_EQ(sent[0][41], 2);
  EXPECT_EQ(sent[1][41], 3);
  EXPECT_EQ(sent[2][41], 2);
  // The limit applies to probes alone: all five frames were forwarded, with three probes beside
  // them.
  EXPECT_EQ(h.encrypted.size(), 5u + 3u);
}

// The table is bounded: more destinations in one second than it holds get
// no probe, none gets two, and a second later each may have one again.
TEST_F(PolicyProbe, TableOfDestinationsIsBounded) {
  // The clock stands still, so both rounds fall in the same interval. The second round would catch
  // a destination that was pushed out of the table by others and then probed again.
  for (int round = 0; round < 2; ++round)
    for (int last = 1; last <= 200; ++last) run({framePkt(probeHostFrameTo(static_cast<uint8_t>(last)), 1)});
  std::vector<int> probed(256, 0);
  for (const Bytes& p : probes()) probed[p[41]]++;
  int total = 0;
  for (int n : probed) {
    EXPECT_LE(n, 1);
    total += n;
  }
  // The lower bound is loose, as the table need not fill completely. With 200 destinations probed
  // at most once, the total cannot pass 200, so a table of more than 400 slots would need more
  // destinations here.
  EXPECT_GE(total, POLICY_PROBE_SLOTS / 2);
  EXPECT_LE(total, POLICY_PROBE_SLOTS);
  clock.advance(POLICY_PROBE_INTERVAL_USEC);
  const size_t before = probes().size();
  run({framePkt(probeHostFrameTo(1), 1)});
  EXPECT_EQ(probes().size(), before + 1);
}

// A frame and verdict that must produce no probe, so exactly one buffer leaves the engine.
struct PolicyNoProbeCase {
  std::string what;
  Bytes frame;
  int from_pg;
  policy_check_result_action action;
};

class PolicyNoProbe : public PolicyProbe, public ::testing::WithParamInterface<PolicyNoProbeCase> {};

TEST_P(PolicyNoProbe, FrameGoesAlone) {
  const PolicyNoProbeCase& c = GetParam();
  // Replaces the routed verdict the fixture has set. The port group is filled in for all cases but
  // matters just for the TX_PG ones, while the peer's HIT is still there from SetUp.
  h.verdict.action = c.action;
  h.verdict.pg_id = 7;
  run({framePkt(c.frame, c.from_pg)});
  // The two sides are added up because the cases differ in direction; a probe sent to either side
  // would make the sum 2.
  ASSERT_EQ(h.encrypted.size() + h.overlay.size(), 1u);
  const Bytes got = contents(h.encrypted.empty() ? h.overlay[0] : h.encrypted[0]);
  // Compared from byte 12 on, since a routed verdict may have rewritten the MAC addresses before
  // it.
  EXPECT_EQ(Bytes(got.begin() + 12, got.end()), Bytes(c.frame.begin() + 12, c.frame.end()));
}

// Works on its own copy of the frame and overwrites the first bytes with the MAC, which must be 6
// bytes long.
Bytes probeWithDstMac(Bytes f, const Bytes& mac) {
  std::copy(mac.begin(), mac.end(), f.begin());
  return f;
}

// An ARP request sent to a single host's MAC, so the broadcast and multicast rules do not apply
// and it is the Ethernet type that has to rule out a probe.
Bytes probeUnicastArp() {
  Bytes f = cat({ethernet(0x0806), Bytes{0, 1, 8, 0, 6, 4, 0, 1, 2, 0, 0, 0, 0, 1, 10, 0, 0, 1},
                 Bytes{0, 0, 0, 0, 0, 0, 10, 0, 0, 2}});
  f.resize(60, 0);
  return f;
}

// The rows vary what a probe depends on: the verdict, the direction, the destination MAC and the
// protocol. A destination of all zeros is what TX_HIT_ROUTED writes, so such a frame from a tunnel
// was routed by the peer that sent it, and so was one that carries the tap MAC.
INSTANTIATE_TEST_SUITE_P(
    Frames, PolicyNoProbe,
    ::testing::Values(
        PolicyNoProbeCase{"to the tap mac", probeWithDstMac(probeHostFrame(false), kTapMacPolicyEngine), 1,
                          TX_HIT_ROUTED},
        PolicyNoProbeCase{"from a tunnel", probeHostFrame(false), -1, TX_HIT_ROUTED},
        PolicyNoProbeCase{"broadcast", probeWithDstMac(probeHostFrame(false), Bytes(6, 0xff)), 1,
                          TX_HIT_ROUTED},
        PolicyNoProbeCase{"multicast", probeWithDstMac(probeHostFrame(true), Bytes{0x33, 0x33, 0, 0, 0, 1}),
                          1, TX_HIT_ROUTED},
        PolicyNoProbeCase{"ipv4 multicast destination",
                          [] {
                            Bytes f = probeHostFrame(false);
                            f[30] = 239;
                            return f;
                          }(),
                          1, TX_HIT_ROUTED},
        PolicyNoProbeCase{"not ip", probeUnicastArp(), 1, TX_HIT_ROUTED},
        PolicyNoProbeCase{"known mac", probeHostFrame(false), 1, TX_HIT},
        PolicyNoProbeCase{"routed by the peer", probeWithDstMac(probeHostFrame(false), kTapMacPolicyEngine),
                          -1, TX_PG_ROUTED},
        PolicyNoProbeCase{"cleared by the routing peer", probeWithDstMac(probeHostFrame(false), Bytes(6, 0)),
                          -1, TX_PG_ROUTED},
        PolicyNoProbeCase{"between local port groups", probeHostFrame(false), 1, TX_PG_ROUTED},
        PolicyNoProbeCase{"known local mac", probeHostFrame(false), -1, TX_PG}),
    caseName<PolicyNoProbeCase>);

// A broadcast ARP request, flooded from a port group to three peers.
Bytes broadcastArp() {
  Bytes f{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 2, 0,  0, 0, 0, 1, 0x08, 0x06, 0, 1, 8, 0,  6, 4, 0,
          1,    2,    0,    0,    0,    0,    1, 10, 0, 0, 1, 0, 0,    0,    0, 0, 0, 10, 0, 0, 9};
  // Pads the 42 bytes to 60, the shortest Ethernet frame without its check sequence.
  f.resize(60, 0);
  return f;
}

TEST_F(PolicyEngineTest, FloodReachesEveryPeerAndTheLocalPorts) {
  h.verdict.action = TX_FLOOD_LOCAL_AND_REMOTE;
  h.active = {hitOf(0x31), hitOf(0x32), hitOf(0x33)};
  run({framePkt(broadcastArp(), 2)});
  ASSERT_EQ(h.encrypted.size(), 3u);
  // The copies come out in the order of the active list, with the frame unchanged in each of them.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(sameHitPolicyEngine(h.encrypted[i]->peer_hit, h.active[i]));
    EXPECT_EQ(h.encrypted[i]->out.port_group_id, -1);
    EXPECT_EQ(contents(h.encrypted[i]), broadcastArp());
  }
  ASSERT_EQ(h.overlay.size(), 1u);
  EXPECT_EQ(h.overlay[0]->out.port_group_id, 0);
  // The flood counts once however many peers it reaches, while pkts_replicated counts the copies,
  // here three.
  EXPECT_EQ(engine->row->underlay_flood_pkts, 1u);
  EXPECT_EQ(h.counters.pkts_replicated, 3u);
}

TEST_F(PolicyEngineTest, FloodPausesOnAFullRingAndResumesOnTheTick) {
  h.verdict.action = TX_FLOOD_LOCAL_AND_REMOTE;
  h.active = {hitOf(0x31), hitOf(0x32), hitOf(0x33)};
  // The encryption side is busy: one slot is left in the engine's ring.
  h.encryptStuck = true;
  // Empty buffers that only take up room. With 63 of them waiting, one copy of the flood fits and
  // the second finds the ring full.
  for (int i = 0; i < 63; ++i) pktbuf_ring_put(&engine->encrypt_engine_pkts, pkt_alloc());
  run({framePkt(broadcastArp(), 2)});
  // The local ports get their frame after the peers have theirs, so nothing is delivered there
  // while the flood is paused.
  EXPECT_TRUE(h.overlay.empty());
  EXPECT_NE(dump().find("  flood in progress to 1/3 tunnels\n"), std::string::npos) << dump();

  h.encryptStuck = false;
  // The tick first gets the 63 waiting buffers out, then carries on from the second peer. The
  // copies are therefore found at 63, 64 and 65, one for each peer, which shows that the first
  // peer was not served twice.
  policy_engine_tick(engine, &h.ctx);
  ASSERT_EQ(h.encrypted.size(), 63u + 3u);
  EXPECT_TRUE(sameHitPolicyEngine(h.encrypted[63]->peer_hit, hitOf(0x31)));
  EXPECT_TRUE(sameHitPolicyEngine(h.encrypted[64]->peer_hit, hitOf(0x32)));
  EXPECT_TRUE(sameHitPolicyEngine(h.encrypted[65]->peer_hit, hitOf(0x33)));
  EXPECT_EQ(h.overlay.size(), 1u);
  EXPECT_EQ(dump().find("flood in progress"), std::string::npos);
}

TEST_F(PolicyEngineTest, FloodWithoutBuffersWaitsForTheNextTick) {
  h.verdict.action = TX_FLOOD_LOCAL_AND_REMOTE;
  h.active = {hitOf(0x31), hitOf(0x32)};
  h.ctx.thread = nullptr;  // no copies can be had
  run({framePkt(broadcastArp(), 2)});
  EXPECT_TRUE(h.encrypted.empty());
  // Running out of buffers pauses a flood just as a full ring does: it stands at 0 of 2, and the
  // frame is kept until copies can be made.
  EXPECT_NE(dump().find("  flood in progress to 0/2 tunnels\n"), std::string::npos);
  h.ctx.thread = &h.worker;
  policy_engine_tick(engine, &h.ctx);
  EXPECT_EQ(h.encrypted.size(), 2u);
  EXPECT_EQ(h.overlay.size(), 1u);
}

TEST_F(PolicyEngineTest, FullOutputRingStopsTheBatch) {
  h.verdict.action = TX_HIT;
  h.verdict.hit = kPeerHit;
  h.encryptStuck = true;
  for (int i = 0; i < 63; ++i) pktbuf_ring_put(&engine->encrypt_engine_pkts, pkt_alloc());
  // The ring is built here and not in run(), which would free the waiting frames before they could
  // be counted.
  pktbuf_ring in{};
  for (int i = 0; i < 3; ++i) pktbuf_ring_put(&in, framePkt(udp4Frame(1, 2), 1));
  policy_engine_rx_pkts(engine, &h.ctx, &in);
  // One frame fitted; the other two wait in the input ring.
  EXPECT_EQ(PKTBUF_RING_LEN(&in), 2u);
  EXPECT_EQ(engine->row->backpressure, 1u);
  // The engine checks for room before it asks for a verdict, so the two frames left behind have
  // not been checked yet and will not be checked twice when they are taken up again.
  EXPECT_EQ(h.checks, 1);
  while (PKTBUF_RING_LEN(&in) > 0) std::free(pktbuf_ring_get(&in));
}

// Frames a peer sends to our LSI domain.
Bytes arpRequestFromPeer() {
  Bytes f{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0x33, 0, 0, 0, 9, 0x08, 0x06, 0, 1, 8, 0, 6, 4, 0,
          1,    0x02, 0x33, 0,    0,    0,    9,    1,    9, 9, 9, 0, 0,    0,    0, 0, 0, 1, 2, 3, 4};
  f.resize(60, 0);
  return f;
}

pkt_buf* solicitationFromPeer() {
  pkt_buf* p = pkt_alloc();
  const uint8_t mac[6] = {0x02, 0x33, 0, 0, 0, 9};
  EXPECT_EQ(l3_domain_make_ndp_request(p, &kLocalHit, mac, &kPeerHit), 1);
  // The packet is built directly and not through framePkt, so the marks of a tunnel, port group -1
  // and the peer's HIT, have to be set by hand.
  p->in.port_group_id = -1;
  p->peer_hit = kPeerHit;
  return p;
}

TEST_F(PolicyEngineTest, NeighbourRequestsOfTheLsiDomainAreAnswered) {
  run({framePkt(arpRequestFromPeer(), -1), solicitationFromPeer()});
  // The engine answers these by itself, before any policy is asked, so the harness must have seen
  // no check.
  EXPECT_EQ(h.checks, 0);
  ASSERT_EQ(h.encrypted.size(), 2u);
  const Bytes arp = contents(h.encrypted[0]);
  EXPECT_EQ(arp[21], 2);  // ARP reply
  EXPECT_EQ(Bytes(arp.begin() + 22, arp.begin() + 28), kTapMacPolicyEngine);
  const Bytes na = contents(h.encrypted[1]);
  EXPECT_EQ(na[54], 136);  // Neighbor Advertisement
  // The answers go back through the tunnel the questions came from.
  for (const pkt_buf* p : h.encrypted) {
    EXPECT_EQ(p->out.port_group_id, -1);
    EXPECT_TRUE(sameHitPolicyEngine(p->peer_hit, kPeerHit));
  }
  EXPECT_EQ(engine->row->lsi_neigh_pkts, 2u);
  EXPECT_EQ(engine->row->underlay_rx_pkts, 2u);
}

TEST_F(PolicyEngineTest, NeighbourRequestFromAPortGroupGoesToThePolicy) {
  h.verdict.action = DROP;
  // The same request as in the test above, now from port group 3. Answering is for frames from a
  // tunnel; this one must be checked like any other.
  run({framePkt(arpRequestFromPeer(), 3)});
  EXPECT_EQ(h.checks, 1);
  EXPECT_EQ(engine->row->lsi_neigh_pkts, 0u);
}

// A peer's keep-alive echo (request 128 or reply 129) to us, as decrypted.
pkt_buf* keepAliveFromPeer(uint8_t type) {
  // Builds an echo request and turns it into another type when asked. UnknownKeepAliveIsDropped
  // uses this to get a type that is neither 128 nor 129.
  pkt_buf* p = pkt_alloc();
  icmp6_echo_request_args args{};
  args.hop_limit = 1;
  args.identifier = 0x1234;
  args.sequence = 7;
  args.payload = ICMP6_KEEPALIVE_MARKER;
  args.payload_len = 4;
  const uint8_t peerMac[6] = {0x02, 0x33, 0, 0, 0, 9};
  EXPECT_EQ(construct_icmp6(p, peerMac, g_lsi.tap_mac, &kPeerHit, &kLocalHit, construct_icmp6_echo_request_cb,
                            &args),
            1);
  uint8_t* f = pkt_data(p, 0);
  if (type != 128) {
    // The ICMPv6 header starts at 54, after 14 bytes of Ethernet and 40 of IPv6. A new type makes
    // the checksum at 56 and 57 stale, so it is zeroed and worked out again over the message and
    // the addresses at 22 and 38.
    f[54] = type;
    f[56] = f[57] = 0;
    const uint16_t sum = htons(icmp6_checksum(f + 22, f + 38, f + 54, static_cast<uint32_t>(p->len - 54)));
    std::memcpy(f + 56, &sum, 2);
  }
  p->in.port_group_id = -1;
  p->peer_hit = kPeerHit;
  // The marks the engine expects on a keep-alive that has already been through decryption.
  p->flags = PKT_FLAG_DECRYPTED | PKT_FLAG_KEEPALIVE;
  return p;
}

TEST_F(PolicyEngineTest, KeepAliveRequestAnsweredWithoutAPolicyCheck) {
  run({keepAliveFromPeer(128)});
  EXPECT_EQ(h.checks, 0);
  ASSERT_EQ(h.encrypted.size(), 1u);
  // 129 is the echo reply, made in answer to the request of type 128.
  EXPECT_EQ(get_icmp6_type(h.encrypted[0]), 129);
  EXPECT_EQ(h.encrypted[0]->out.port_group_id, -1);
  // The reply goes from our HIT back to the peer.
  EXPECT_EQ(std::memcmp(pkt_cdata(h.encrypted[0], 38), &kPeerHit, 16), 0);
}

TEST_F(PolicyEngineTest, KeepAliveReplyIsCopiedToEncryptionAndGoesOn) {
  h.verdict.action = DROP;
  run({keepAliveFromPeer(129)});
  ASSERT_EQ(h.encrypted.size(), 1u);
  // Still the reply of type 129: what went to the encryption side is a copy of the frame, not an
  // answer to it. The original went on to the policy, which is the one check counted below.
  EXPECT_EQ(get_icmp6_type(h.encrypted[0]), 129);
  EXPECT_TRUE(h.encrypted[0]->flags & PKT_FLAG_KEEPALIVE);
  EXPECT_EQ(h.checks, 1);
}

TEST_F(PolicyEngineTest, UnknownKeepAliveIsDropped) {
  GlobalCapture capture;
  // A keep-alive that is neither request nor reply stops here: no verdict is asked for, nothing is
  // sent, and the log names the peer and the type.
  run({keepAliveFromPeer(1)});
  EXPECT_EQ(h.checks, 0);
  EXPECT_TRUE(h.encrypted.empty());
  bool logged = false;
  for (const auto& l : capture.snapshot())
    if (l.content.find("dropped unknown ICMP6 keep-alive from <2001:1a::22> icmp_type=1") !=
        std::string::npos)
      logged = true;
  EXPECT_TRUE(logged);
}

TEST_F(PolicyEngineTest, LocalKeepAliveFromAPortGroupIsFlagged) {
  // Our own keep-alive leaving: from our MAC and HIT to a peer's HIT.
  pkt_buf* p = pkt_alloc();
  icmp6_echo_request_args args{1, 1, 1, ICMP6_KEEPALIVE_MARKER, 4};
  ASSERT_EQ(construct_icmp6(p, g_lsi.tap_mac, nullptr, &kLocalHit, &kPeerHit, construct_icmp6_echo_request_cb,
                            &args),
            1);
  // Coming from a port group makes it a frame on its way out. The test sets no keep-alive flag, so
  // the one found at the end was added on the way through the engine.
  p->in.port_group_id = 1;
  h.verdict.action = TX_HIT;
  h.verdict.hit = kPeerHit;
  run({p});
  ASSERT_EQ(h.encrypted.size(), 1u);
  EXPECT_TRUE(h.encrypted[0]->flags & PKT_FLAG_KEEPALIVE);
}

TEST_F(PolicyEngineTest, TestReflectorSendsTheFrameBack) {
  // Belongs to the shared configuration, not to the engine; TearDown restores the defaults, so
  // later tests are not affected.
  HCNF.enable_test_reflector = 1;
  const Bytes frame = udp4Frame(1000, 2000, {9});
  run({framePkt(frame, -1)});
  EXPECT_EQ(h.checks, 0);
  ASSERT_EQ(h.encrypted.size(), 1u);
  const Bytes got = contents(h.encrypted[0]);
  // The frame comes back with both pairs of addresses swapped: the old source MAC (6 to 11) is now
  // the destination, and the IPv4 source (26 to 29) and destination (30 to 33) have changed
  // places.
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 6), Bytes(frame.begin() + 6, frame.begin() + 12));
  EXPECT_EQ(Bytes(got.begin() + 26, got.begin() + 30), Bytes(frame.begin() + 30, frame.begin() + 34));
  EXPECT_EQ(Bytes(got.begin() + 30, got.begin() + 34), Bytes(frame.begin() + 26, frame.begin() + 30));
}

TEST_F(PolicyEngineTest, NextHopAnswersAreCopiedForLearning) {
  // A peer's ARP reply from its LSI to ours, addressed to our MAC.
  Bytes arp = cat({kTapMacPolicyEngine, Bytes{0x02, 0x33, 0, 0,    0,    9, 0x08, 0x06, 0, 1, 8, 0, 6,
                                              4,    0,    2, 0x02, 0x33, 0, 0,    0,    9, 1, 7, 7, 7},
                   kTapMacPolicyEngine, Bytes{1, 2, 3, 4}});
  arp.resize(60, 0);
  h.verdict.action = TX_PG;
  h.verdict.pg_id = 1;
  // The reply goes two ways: the verdict sends the frame on to the port group, and an unchanged
  // copy reaches the encryption side.
  run({framePkt(arp, -1)});
  ASSERT_EQ(h.encrypted.size(), 1u);
  EXPECT_EQ(contents(h.encrypted[0]), arp);
  EXPECT_EQ(h.overlay.size(), 1u);
}

// A frame and the one fragment counter it must raise.
struct FragCase {
  std::string what;
  Bytes frame;
  uint32_t policy_engine_row::*counter;
};

class PolicyFragments : public PolicyEngineTest, public ::testing::WithParamInterface<FragCase> {};

TEST_P(PolicyFragments, AreCounted) {
  h.verdict.action = DROP;
  run({framePkt(GetParam().frame, 1)});
  // A total of 1 together with 1 in the expected counter means that the other two stayed at zero.
  // The verdict is DROP, so frames are counted whatever becomes of them.
  uint32_t total =
      engine->row->unfragmented_pkts + engine->row->fragmented_pkts + engine->row->more_fragments;
  EXPECT_EQ(total, 1u);
  EXPECT_EQ(engine->row->*GetParam().counter, 1u);
}

// In the IPv4 field 0x4000 is "don't fragment", 0x2000 "more fragments", and the low 13 bits are
// the offset in units of 8 bytes. So 0x2000 is a first fragment, and 0x2010 and 0x0010 both start
// at byte 128. The counters go by position: fragmented_pkts takes the first fragment, and
// more_fragments takes those with an offset, even the last. A fragment header with no offset and
// no further fragments counts as a whole packet.
INSTANTIATE_TEST_SUITE_P(
    Kinds, PolicyFragments,
    ::testing::Values(
        FragCase{"ipv4 whole", cat({ethernet(0x0800), ipv4(17), zeros(8)}),
                 &policy_engine_row::unfragmented_pkts},
        FragCase{"ipv4 don't fragment is whole", cat({ethernet(0x0800), ipv4(17, 0x4000), zeros(8)}),
                 &policy_engine_row::unfragmented_pkts},
        FragCase{"ipv4 first", cat({ethernet(0x0800), ipv4(17, 0x2000), zeros(8)}),
                 &policy_engine_row::fragmented_pkts},
        FragCase{"ipv4 later", cat({ethernet(0x0800), ipv4(17, 0x2010), zeros(8)}),
                 &policy_engine_row::more_fragments},
        FragCase{"ipv4 last", cat({ethernet(0x0800), ipv4(17, 0x0010), zeros(8)}),
                 &policy_engine_row::more_fragments},
        FragCase{"ipv6 whole", cat({ethernet(0x86dd), ipv6(17), zeros(8)}),
                 &policy_engine_row::unfragmented_pkts},
        FragCase{"ipv6 first", cat({ethernet(0x86dd), ipv6(44), Bytes{17, 0, 0, 1, 0, 0, 0, 1}, zeros(8)}),
                 &policy_engine_row::fragmented_pkts},
        FragCase{"ipv6 later", cat({ethernet(0x86dd), ipv6(44), ext6(17, 5), zeros(8)}),
                 &policy_engine_row::more_fragments},
        FragCase{"ipv6 atomic fragment is whole",
                 cat({ethernet(0x86dd), ipv6(44), Bytes{17, 0, 0, 0, 0, 0, 0, 1}, zeros(8)}),
                 &policy_engine_row::unfragmented_pkts},
        FragCase{"vlan tagged ipv4 first", cat({ethernet(0x0800, {5}), ipv4(6, 0x2000), zeros(20)}),
                 &policy_engine_row::fragmented_pkts}),
    caseName<FragCase>);

TEST_F(PolicyEngineTest, NonIpFramesCountNoFragments) {
  h.verdict.action = DROP;
  // ARP has no IP header to read, so none of the three counters may move.
  run({framePkt(broadcastArp(), 1)});
  EXPECT_EQ(engine->row->unfragmented_pkts + engine->row->fragmented_pkts + engine->row->more_fragments, 0u);
}

// A TCP SYN between two hosts on given ports.
Bytes tcpSyn(uint16_t sport, uint16_t dport) {
  // A bare 20-byte TCP header: the ports, sequence number 1, a header length of five words (0x50)
  // and the SYN flag (0x02).
  Bytes t;
  put16(t, sport);
  put16(t, dport);
  t.insert(t.end(), {0, 0, 0, 1, 0, 0, 0, 0, 0x50, 0x02, 0xff, 0xff, 0, 0, 0, 0});
  return cat({ethernet(0x0800), ipv4(6, 0, 5, 20), t});
}

// Builds its own engine in place of calling the base SetUp, which would restore the default
// settings and create the engine before the table size could be chosen.
class PolicyDrops : public PolicyEngineTest {
 protected:
  void SetUp() override {
    hip_conf_set_defaults();
    HCNF.policy_drops_hashsz = 2;  // four rows: collisions are easy to find
    useLocalIdentity();
    // The final argument, 5, is a number for this engine that its drop rows must repeat as their
    // id.
    engine = init_policy_engine(DpHarness::alloc, DpHarness::release, DpHarness::copy, DpHarness::toOverlay,
                                DpHarness::toEncrypt, DpHarness::check, &h, 5);
    ASSERT_NE(engine, nullptr);
    h.verdict.action = DROP;
  }
  // Finds the row a frame would be recorded in, by making the same key from it and hashing that
  // with the engine's own number of bits. The port group is part of the key, so it must be the one
  // the frame is sent with.
  uint32_t slotOf(const Bytes& frame, int pg) {
    pkt_buf* p = framePkt(frame, pg);
    policy_drop_row key;
    EXPECT_TRUE(policy_drop_key(p, &key));
    std::free(p);
    return policy_drop_slot(reinterpret_cast<const uint8_t*>(&key), engine->drop_bits);
  }
};

TEST_F(PolicyDrops, SameFlowSharesARowAnotherTakesItOver) {
  ASSERT_EQ(engine->drop_bits, 2u);
  const Bytes syn = tcpSyn(40000, 80);
  run({framePkt(syn, 3)});
  run({framePkt(syn, 3)});
  // Points at the row itself. It stays valid to the end of the test, as a new flow reuses the row
  // in place.
  const policy_drop_row* row = engine->drops[slotOf(syn, 3)];
  EXPECT_EQ(row->pkt_count, 2u);
  EXPECT_EQ(row->pkt_bytes, 2u * syn.size());
  // Taking a row for a flow counts as clearing it, so the first frame gives 1 and the second, of
  // the same flow, does not add to it.
  EXPECT_EQ(row->cleared, 1u);
  EXPECT_EQ(row->pg_id, 3);
  EXPECT_EQ(row->ip_proto, 6);
  EXPECT_EQ(row->id, 5u);
  EXPECT_EQ(row->pid, static_cast<uint32_t>(getpid()));
  sockaddr_in src;
  // Copied out because the row keeps the address as plain bytes, which need not be aligned for a
  // sockaddr.
  std::memcpy(&src, row->src_addr, sizeof src);
  EXPECT_EQ(src.sin_family, AF_INET);
  EXPECT_EQ(ntohs(src.sin_port), 40000);
  EXPECT_EQ(src.sin_addr.s_addr, htonl(0x0a000001));
  EXPECT_GT(row->last, 0u);

  // Another flow that lands on the same row.
  uint16_t port = 40001;
  while (slotOf(tcpSyn(port, 80), 3) != slotOf(syn, 3)) ++port;
  run({framePkt(tcpSyn(port, 80), 3)});
  // There is no chaining: the newcomer takes the row over and its count starts again at 1, so the
  // figures of the earlier flow are gone from it.
  EXPECT_EQ(row->cleared, 2u);
  EXPECT_EQ(row->pkt_count, 1u);
}

TEST_F(PolicyDrops, KeyCarriesTheTunnelAndTheVlan) {
  const Bytes tagged = cat({ethernet(0x86dd, {42}), ipv6(17, 8), udp(53, 9999)});
  pkt_buf* p = framePkt(tagged, -1);
  policy_drop_row key;
  ASSERT_TRUE(policy_drop_key(p, &key));
  // The key must look past the tag: the VLAN is kept on its own, and the type is the 0x86dd that
  // follows the tag, in the order it has on the wire.
  EXPECT_EQ(key.vlan, 42);
  EXPECT_EQ(key.ethtype[0], 0x86);
  EXPECT_EQ(key.ethtype[1], 0xdd);
  // A frame from a tunnel has no port group, so the peer's HIT is what identifies where it came
  // from.
  EXPECT_EQ(key.pg_id, -1);
  EXPECT_TRUE(sameHitPolicyEngine(key.peer_hit, kPeerHit));
  EXPECT_EQ(key.ip_proto, 17);
  sockaddr_in6 dst;
  std::memcpy(&dst, key.dst_addr, sizeof dst);
  EXPECT_EQ(dst.sin6_family, AF_INET6);
  EXPECT_EQ(ntohs(dst.sin6_port), 9999);
  std::free(p);
}

TEST_F(PolicyDrops, OnlyIpFramesAreRecorded) {
  run({framePkt(broadcastArp(), 1)});
  // Two hash bits make four rows, so this looks at the whole table. The drop itself is still
  // counted below.
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(engine->drops[i]->pkt_count, 0u);
  EXPECT_EQ(engine->row->drop_pkts, 1u);
}

TEST(PolicyDropsOff, NoRowsWithoutHashBits) {
  ensureDaemonTables();
  hip_conf_set_defaults();
  // Zero bits turn the table off, so there is no array at all and a drop must be handled without
  // touching it.
  HCNF.policy_drops_hashsz = 0;
  useLocalIdentity();
  DpHarness h;
  h.verdict.action = DROP;
  policy_engine* e = init_policy_engine(DpHarness::alloc, DpHarness::release, DpHarness::copy,
                                        DpHarness::toOverlay, DpHarness::toEncrypt, DpHarness::check, &h, 0);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->drops, nullptr);
  pktbuf_ring in{};
  pktbuf_ring_put(&in, framePkt(tcpSyn(1, 2), 1));
  policy_engine_rx_pkts(e, &h.ctx, &in);
  EXPECT_EQ(e->row->drop_pkts, 1u);
  shutdown_policy_engine(e, &h.ctx);
  // This test has no fixture to clean up after it, so it restores the shared settings itself.
  hip_conf_set_defaults();
}

// ---- DNS responses to the snooper -------------------------------------------

class PolicySnooping : public PolicyEngineTest {
 protected:
  void SetUp() override {
    PolicyEngineTest::SetUp();
    // Connected to a listener inside the test, so what the engine sends to the snooper can be read
    // back.
    ASSERT_EQ(connect_dnssnooper(&listener.address(), 1, 0), 0);
  }
  void TearDown() override {
    // Closed before the engine is shut down and while the listener still exists, since the
    // connection is shared by the process and would carry over into the next test.
    close_dnssnooper();
    PolicyEngineTest::TearDown();
  }
  std::vector<Bytes> received() { return listener.received(); }
  SnoopListener listener;
};

struct SnoopCase {
  std::string what;
  policy_check_result_action action;
  Bytes frame;
  bool copied;
};

class PolicySnoopVerdicts : public PolicySnooping, public ::testing::WithParamInterface<SnoopCase> {};

// Goes further than its name: queries sent to port 53 and multicast DNS queries are copied as well
// as answers. What is not forwarded is never copied.
TEST_P(PolicySnoopVerdicts, CopiesForwardedAnswersOnly) {
  const SnoopCase& c = GetParam();
  h.verdict.action = c.action;
  h.verdict.pg_id = 2;
  run({framePkt(c.frame, 4)});
  const auto got = received();
  ASSERT_EQ(got.size(), c.copied ? 1u : 0u);
  if (!c.copied) return;
  // The DNS message is the tail of the frame, so its length gives the place where it starts, for
  // IPv4 and IPv6 alike. This relies on dnsMessage() giving the same length whatever the flags.
  const size_t dns = c.frame.size() - dnsMessage(0x8180).size();
  EXPECT_EQ(Bytes(got[0].begin() + DNSSnoop::kHeaderLength, got[0].end()),
            Bytes(c.frame.begin() + dns, c.frame.end()));
  // The header carries the port group the frame came in on, 4, in network byte order, and not
  // group 2, which the verdict sends it to.
  EXPECT_EQ(Bytes(got[0].begin() + 36, got[0].begin() + 40), (Bytes{0, 0, 0, 4}));
}

// In the flags 0x8000 marks a response, 0x7800 is the opcode and the low four bits are the result.
// So 0x8180 is a good answer, 0x8182 and 0x8183 are errors, and 0x9000 has opcode 2. 0x8780 sets
// all four flags between opcode and result and is still copied. The ports count too: 0x0100 is a
// query, copied on its way to port 53 but not when it comes from there.
INSTANTIATE_TEST_SUITE_P(
    Verdicts, PolicySnoopVerdicts,
    ::testing::Values(
        SnoopCase{"forwarded answer", TX_PG, udp4Frame(53, 3333, dnsMessage(0x8180)), true},
        SnoopCase{"mdns answer", TX_FLOOD_LOCAL, udp6Frame(5353, 5353, dnsMessage(0x8400)), true},
        SnoopCase{"flags bits do not matter", TX_HIT, udp4Frame(53, 1, dnsMessage(0x8780)), true},
        SnoopCase{"flooded to peers", TX_FLOOD_LOCAL_AND_REMOTE, udp4Frame(53, 1, dnsMessage(0x8000)), true},
        SnoopCase{"server failure not copied", TX_PG, udp4Frame(53, 3333, dnsMessage(0x8182)), false},
        SnoopCase{"name error not copied", TX_PG, udp4Frame(53, 3333, dnsMessage(0x8183)), false},
        SnoopCase{"query to a server", TX_PG, udp4Frame(3333, 53, dnsMessage(0x0100)), true},
        SnoopCase{"mdns query", TX_FLOOD_LOCAL, udp6Frame(5353, 5353, dnsMessage(0x0000)), true},
        SnoopCase{"query not copied", TX_PG, udp4Frame(53, 3333, dnsMessage(0x0100)), false},
        SnoopCase{"other opcode not copied", TX_PG, udp4Frame(53, 3333, dnsMessage(0x9000)), false},
        SnoopCase{"other port not copied", TX_PG, udp4Frame(54, 3333, dnsMessage(0x8180)), false},
        SnoopCase{"dropped not copied", DROP, udp4Frame(53, 3333, dnsMessage(0x8180)), false},
        SnoopCase{"auth required not copied", DROP_AUTH_REQUIRED_HIT, udp4Frame(53, 3333, dnsMessage(0x8180)),
                  false}),
    caseName<SnoopCase>);

}  // namespace
}  // namespace velomar::test
