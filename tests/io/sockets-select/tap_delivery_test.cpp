// Delivery of frames to the TAP channels of port groups: unicast, floods
// with their copies, drops, waits on full rings, and the MAC translation
// between the daemon's TAP MAC and each channel's own.
#include "io/sockets-select/tap_delivery.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "../../support/ManualClock.h"
#include "ChannelRecords.h"
#include "io/sockets-select/pkt_path.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"

namespace {

using velomar::test::ManualClock;
using velomar::test::ScopedClock;
using velomar::test::io::frameChannel;
using velomar::test::io::Mac;
using velomar::test::io::socketChannel;

// The first byte 0x02 marks a locally administered unicast address. Only the last byte differs
// between channels, so a wrong translation shows which channel it came from.
const Mac kMacA{0x02, 0, 0, 0, 0, 0x0a};
const Mac kMacB{0x02, 0, 0, 0, 0, 0x0b};
const Mac kMacC{0x02, 0, 0, 0, 0, 0x0c};
const Mac kMacE{0x02, 0, 0, 0, 0, 0x0e};
const Mac kMacF{0x02, 0, 0, 0, 0, 0x0f};
const Mac kMacK{0x02, 0, 0, 0, 0, 0x1b};
// Stands for the host on the far side. It differs from the daemon's TAP MAC, so a frame addressed
// to it must go through untranslated.
const Mac kHostTapDelivery{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
// All zeros stands for a channel that has not been given a MAC.
const Mac kNoMac{};

// Reads the global at the time of the call, so it gives the right address only after
// set_lsi_globals has run.
Mac tapMac() {
  Mac m;
  std::memcpy(m.data(), g_lsi.tap_mac, 6);
  return m;
}

Mac macAt(const pkt_buf* pkt, int at) {
  Mac m;
  std::memcpy(m.data(), pkt_cdata(pkt, at), 6);
  return m;
}

// An Ethernet frame; with `vlans` tags before the ethertype. An ARP frame
// carries its sender and target hardware addresses.
pkt_buf* makeFrame(const Mac& dst, const Mac& src, uint16_t type, int vlans = 0,
                   const Mac* arpSender = nullptr, const Mac* arpTarget = nullptr) {
  pkt_buf* pkt = pkt_alloc();
  uint8_t* f = pkt_data(pkt, 0);
  std::memcpy(f, dst.data(), 6);
  std::memcpy(f + 6, src.data(), 6);
  int at = 12;
  // Each tag is 4 bytes, 0x8100 and then a VLAN number from 10 up, and pushes the ethertype and
  // all that follows back by 4.
  for (int i = 0; i < vlans; ++i, at += 4) {
    f[at] = 0x81;
    f[at + 1] = 0x00;
    f[at + 2] = 0;
    f[at + 3] = static_cast<uint8_t>(10 + i);
  }
  f[at] = static_cast<uint8_t>(type >> 8);
  f[at + 1] = static_cast<uint8_t>(type);
  at += 2;
  // 46 bytes is the smallest Ethernet payload. The pattern also stays in the ARP fields that get
  // no address.
  std::memset(f + at, 0x5a, 46);
  if (type == 0x0806) {
    // An ARP reply for Ethernet and IPv4, with address lengths 6 and 4. The sender's hardware
    // address therefore starts at 8 and the target's at 8 + 6 + 4 = 18.
    const uint8_t head[8] = {0, 1, 8, 0, 6, 4, 0, 2};
    std::memcpy(f + at, head, 8);
    if (arpSender) std::memcpy(f + at + 8, arpSender->data(), 6);
    if (arpTarget) std::memcpy(f + at + 18, arpTarget->data(), 6);
  }
  pkt->len = at + 46;
  return pkt;
}

struct DeliveryTest : ::testing::Test {
  std::vector<io_chan> chans;
  // Ring i belongs to channel i, so the channel list may hold at most eight entries.
  pktbuf_ring rings[8]{};
  dp_pool_counters counters{};
  dp_pool pool{};
  overlay_tx_chans thread{};

  void SetUp() override {
    in_addr lsi{};
    inet_pton(AF_INET, "1.2.3.4", &lsi);
    in6_addr hit{};
    inet_pton(AF_INET6, "2001:1a::1", &hit);
    // The TAP MAC is derived from this LSI, so it has to be set before any frame is built or
    // delivered.
    set_lsi_globals(&lsi, &hit);
    BasicLog::LoggerGlobals::getInstance().input_side().setLogLevel(QVL_LOGLEVEL_TRACE);
    pool.counters = &counters;
    // Kind 1 comes before kind 5 for one port group, wherever it stands;
    // other kinds (2 here) and sockets are never destinations.
    use({frameChannel(IO_CHAN_TAP, 1, kMacA), frameChannel(IO_CHAN_TAP, 2, kMacB), frameChannel(2, 4, kMacK),
         socketChannel(IO_CHAN_UDP4), frameChannel(IO_CHAN_FETH, 3, kMacF),
         frameChannel(IO_CHAN_TAP, 3, kMacC), frameChannel(IO_CHAN_FETH, 5, kMacE)});
  }
  // The allocator is global, so it is put back first; otherwise a test that ends early could leave
  // its failing allocator to the next one.
  void TearDown() override {
    set_dp_pkt_allocator(nullptr);
    for (pktbuf_ring& r : rings) pktbuf_ring_free_all(&r);
    dp_pool_release(&pool, &pool.free_pkts);
  }
  // The thread record points into the vector's storage, so the vector is set first and must not be
  // resized afterwards except through this function.
  void use(std::vector<io_chan> c) {
    chans = std::move(c);
    thread = overlay_tx_chans{chans.data(), rings, static_cast<int>(chans.size()), &pool};
  }
  void fill(int ring) {
    while (PKTBUF_RING_ROOM(&rings[ring]) > 0) pktbuf_ring_put(&rings[ring], pkt_alloc());
  }
  // By default the destination is not the TAP MAC, so tests about placement see the frame's bytes
  // unchanged.
  pkt_buf* frame(int in, int out, const Mac& dst = kHostTapDelivery) {
    pkt_buf* pkt = makeFrame(dst, kHostTapDelivery, 0x0800);
    pkt->in.port_group_id = in;
    pkt->out.port_group_id = out;
    pkt->flags = PKT_FLAG_DECRYPTED;
    return pkt;
  }
  static bool logged(const GlobalCapture& capture, const std::string& text) {
    return std::any_of(capture.lines.begin(), capture.lines.end(),
                       [&](const CapturedLine& l) { return l.content.find(text) != std::string::npos; });
  }
};

// Channel numbers here follow the list in SetUp: 0 is group 1, 1 is group 2, 2 and 3 never
// receive, 4 and 5 are both group 3 (kinds 5 and 1), and 6 is group 5.
struct PlacementCase {
  const char* what;
  // A positive number names one port group; 0 or a negative number floods.
  int out;
  // A positive number is the group the frame came from, which never gets it back; 0 and -1 exclude
  // no group.
  int in;
  int fullRing;  // -1: none
  tx_overlay_result result;
  std::vector<int> rings;  // channels that get the frame; the last gets the frame itself
};

class Placement : public DeliveryTest, public ::testing::WithParamInterface<PlacementCase> {};

TEST_P(Placement, FrameReachesTheRingsOfItsPortGroups) {
  const PlacementCase& c = GetParam();
  if (c.fullRing >= 0) fill(c.fullRing);
  // The lengths are taken after one ring may have been filled, so only growth counts and a full
  // ring reads as untouched.
  uint32_t before[8];
  for (int i = 0; i < 8; ++i) before[i] = PKTBUF_RING_LEN(&rings[i]);
  pkt_buf* pkt = frame(c.in, c.out);
  const Mac original = macAt(pkt, 0);

  ASSERT_EQ(tx_overlay_pkt(&thread, pkt), c.result);

  const std::set<int> expected(c.rings.begin(), c.rings.end());
  for (int i = 0; i < 8; ++i) {
    const uint32_t grew = PKTBUF_RING_LEN(&rings[i]) - before[i];
    EXPECT_EQ(grew, expected.count(i)) << "channel " << i;
    if (grew == 0) continue;
    // A new frame sits at the old tail: head plus the earlier length, wrapped by the mask.
    const pkt_buf* got = rings[i].pkts[(rings[i].head + before[i]) & PKTBUF_RING_MASK];
    // The last destination gets the caller's buffer and each one before it a copy, so a flood to n
    // channels needs only n - 1 new buffers.
    EXPECT_EQ(got == pkt, i == c.rings.back()) << "channel " << i;
    EXPECT_EQ(got->len, pkt->len);
    EXPECT_EQ(std::memcmp(pkt_cdata(got, 0), pkt_cdata(pkt, 0), static_cast<size_t>(pkt->len)), 0);
    EXPECT_EQ(got->in.port_group_id, c.in);
  }
  // A flood to channels 0, 4, 5 and 6 makes three copies, a unicast none. A stopped flood must
  // count none either.
  const uint32_t copies = c.rings.empty() ? 0 : static_cast<uint32_t>(c.rings.size() - 1);
  EXPECT_EQ(counters.pkts_replicated, c.result == TX_OVERLAY_PLACED ? copies : 0u);
  // A dropped frame is kept for reuse; a stopped one stays the caller's.
  const bool pooled =
      PKTBUF_RING_LEN(&pool.free_pkts) > 0 &&
      pool.free_pkts.pkts[(pool.free_pkts.head + PKTBUF_RING_LEN(&pool.free_pkts) - 1) & PKTBUF_RING_MASK] ==
          pkt;
  // The pool is searched only at its newest entry, where a frame dropped just now would be.
  EXPECT_EQ(pooled, c.result == TX_OVERLAY_DROPPED);
  EXPECT_EQ(macAt(pkt, 0), original);  // not addressed to the TAP MAC: never translated
  // A placed frame is freed with its ring and a dropped one with the pool, both in TearDown; only
  // a stopped one is still in the test's hands.
  if (c.result == TX_OVERLAY_STOPPED) std::free(pkt);
}

// Group 3 shows the difference between the two ways: a unicast picks channel 5 alone, as kind 1
// wins over kind 5, while a flood reaches both 4 and 5. A flood from group 2 leaves out channel 1,
// so a full ring there does not hold it up, but a full ring at any real destination stops the
// whole flood.
INSTANTIATE_TEST_SUITE_P(
    Cases, Placement,
    ::testing::Values(PlacementCase{"UnicastToTapChannel", 3, -1, -1, TX_OVERLAY_PLACED, {5}},
                      PlacementCase{"UnicastToFrameChannel", 5, -1, -1, TX_OVERLAY_PLACED, {6}},
                      PlacementCase{"UnicastBetweenGroups", 1, 2, -1, TX_OVERLAY_PLACED, {0}},
                      PlacementCase{"SameGroupDropped", 3, 3, -1, TX_OVERLAY_DROPPED, {}},
                      PlacementCase{"UnknownGroupDropped", 9, -1, -1, TX_OVERLAY_DROPPED, {}},
                      PlacementCase{"NoDeliveryKindDropped", 4, -1, -1, TX_OVERLAY_DROPPED, {}},
                      PlacementCase{"UnicastWaitsOnFullRing", 3, -1, 5, TX_OVERLAY_STOPPED, {}},
                      PlacementCase{"FloodFromGroup", 0, 2, -1, TX_OVERLAY_PLACED, {0, 4, 5, 6}},
                      PlacementCase{"FloodNegativeOut", -1, 1, -1, TX_OVERLAY_PLACED, {1, 4, 5, 6}},
                      PlacementCase{"FloodFromNoGroup", 0, 0, -1, TX_OVERLAY_PLACED, {0, 1, 4, 5, 6}},
                      PlacementCase{"FloodFromUnderlay", 0, -1, -1, TX_OVERLAY_PLACED, {0, 1, 4, 5, 6}},
                      PlacementCase{"FloodWaitsOnFullRing", 0, 2, 0, TX_OVERLAY_STOPPED, {}},
                      PlacementCase{"FloodFromNoGroupWaitsOnFullRing", 0, 0, 1, TX_OVERLAY_STOPPED, {}},
                      PlacementCase{"FloodIgnoresSourceGroupRing", 0, 2, 1, TX_OVERLAY_PLACED, {0, 4, 5, 6}}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(DeliveryTest, UnicastTranslatesTapMacIncludingArpTarget) {
  const Mac tap = tapMac();
  // Both the Ethernet destination and the ARP target hold the TAP MAC. Both must change, or the
  // host would find a reply whose ARP part names an address its interface does not have.
  pkt_buf* reply = makeFrame(tap, kHostTapDelivery, 0x0806, 0, &kHostTapDelivery, &tap);
  reply->in.port_group_id = -1;
  reply->out.port_group_id = 3;
  ASSERT_EQ(tx_overlay_pkt(&thread, reply), TX_OVERLAY_PLACED);
  ASSERT_EQ(PKTBUF_RING_LEN(&rings[5]), 1u);
  EXPECT_EQ(macAt(reply, 0), kMacC);
  // 14 bytes of Ethernet header and 18 into the ARP body: the target's hardware address. The
  // sender's, at 14 + 8, must stay.
  EXPECT_EQ(macAt(reply, 14 + 18), kMacC);
  EXPECT_EQ(macAt(reply, 6), kHostTapDelivery);
  EXPECT_EQ(macAt(reply, 14 + 8), kHostTapDelivery);
}

TEST_F(DeliveryTest, FloodCopiesTakeEachChannelsMac) {
  use({frameChannel(IO_CHAN_TAP, 1, kMacA), frameChannel(IO_CHAN_TAP, 2, kNoMac),
       frameChannel(IO_CHAN_FETH, 3, kMacF)});
  pkt_buf* pkt = frame(-1, 0, tapMac());
  ASSERT_EQ(tx_overlay_pkt(&thread, pkt), TX_OVERLAY_PLACED);
  // A channel that never got a MAC leaves the frame addressed to the TAP MAC.
  const Mac expected[3] = {kMacA, tapMac(), kMacF};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(PKTBUF_RING_LEN(&rings[i]), 1u);
    EXPECT_EQ(macAt(rings[i].pkts[rings[i].head], 0), expected[i]) << "channel " << i;
  }
  // The caller's buffer goes to the last channel and is rewritten too. The copies have to be made
  // from it while it still holds the TAP MAC, or channel 1 would show kMacF.
  EXPECT_EQ(rings[2].pkts[rings[2].head], pkt);
}

TEST_F(DeliveryTest, FloodWithoutBuffersPlacesNothingAndLosesNothing) {
  // With an allocator that yields nothing, the pool's free ring is the only source of buffers.
  set_dp_pkt_allocator([]() -> pkt_buf* { return nullptr; });
  pktbuf_ring_put(&pool.free_pkts, pkt_alloc());  // one of the four copies needed
  pkt_buf* pkt = frame(0, 0);
  // Five channels need four copies and only one can be had. Placing a part would make the retry
  // send duplicates to the channels already served, so nothing is placed.
  EXPECT_EQ(tx_overlay_pkt(&thread, pkt), TX_OVERLAY_STOPPED);
  for (const pktbuf_ring& r : rings) EXPECT_EQ(PKTBUF_RING_LEN(&r), 0u);
  // The one buffer that was available is back in the pool, not lost with the failed attempt.
  EXPECT_EQ(PKTBUF_RING_LEN(&pool.free_pkts), 1u);
  EXPECT_EQ(counters.pkts_replicated, 0u);
  // Once buffers can be had again the whole flood goes out, once to each.
  set_dp_pkt_allocator(nullptr);
  EXPECT_EQ(tx_overlay_pkt(&thread, pkt), TX_OVERLAY_PLACED);
  EXPECT_EQ(counters.pkts_replicated, 4u);
  for (int i : {0, 1, 4, 5, 6}) EXPECT_EQ(PKTBUF_RING_LEN(&rings[i]), 1u) << "channel " << i;
}

TEST_F(DeliveryTest, FloodWithNoOtherGroupIsDropped) {
  use({frameChannel(IO_CHAN_TAP, 2, kMacB), socketChannel(IO_CHAN_UDP6)});
  pkt_buf* pkt = frame(2, 0);
  // The only group is the one the frame came from and a socket is no destination. Waiting would
  // not change that, so the frame is dropped, not stopped.
  EXPECT_EQ(tx_overlay_pkt(&thread, pkt), TX_OVERLAY_DROPPED);
  ASSERT_EQ(PKTBUF_RING_LEN(&pool.free_pkts), 1u);
  EXPECT_EQ(pool.free_pkts.pkts[pool.free_pkts.head], pkt);
}

TEST_F(DeliveryTest, DropIntoFullPoolFreesOnlyThatFrame) {
  while (PKTBUF_RING_ROOM(&pool.free_pkts) > 0) pktbuf_ring_put(&pool.free_pkts, pkt_alloc());
  // Source and destination group are the same, which is the simplest way to cause a drop.
  EXPECT_EQ(tx_overlay_pkt(&thread, frame(3, 3)), TX_OVERLAY_DROPPED);
  // The spare buffers stay for the next frames.
  EXPECT_EQ(PKTBUF_RING_LEN(&pool.free_pkts), PKTBUF_RING_SIZE);
  EXPECT_EQ(counters.pkts_released, 1u);
}

TEST_F(DeliveryTest, UnknownGroupIsLoggedEachTime) {
  GlobalCapture capture;
  // No time limit applies to this message, unlike the one for a stale synthetic MAC: two frames
  // give two lines.
  for (int i = 0; i < 2; ++i) tx_overlay_pkt(&thread, frame(-1, 9));
  EXPECT_EQ(std::count_if(capture.lines.begin(), capture.lines.end(),
                          [](const CapturedLine& l) {
                            return l.content.find("tx_overlay_pkt: TX to unknown port group 9") !=
                                   std::string::npos;
                          }),
            2);
}

TEST_F(DeliveryTest, StaleSyntheticMacIsReportedOncePerFiveMinutes) {
  // Far past any time a test on the real clock may have left behind.
  ManualClock clock(std::numeric_limits<int64_t>::max() / 4);
  ScopedClock scoped(clock);
  // It has the daemon's 4a:06:6a prefix but the last three bytes of another LSI, so it looks
  // synthetic without being the current TAP MAC.
  const Mac stale{0x4a, 0x06, 0x6a, 0x00, 0x00, 0x01};
  ASSERT_NE(stale, tapMac());
  const std::string line = "tx_overlay_pkt: unexepected QVL synthetic destination MAC 4a:06:6a:00:00:01";
  auto send = [&] {
    // A new capture for each frame, so an earlier report cannot be taken for a new one.
    GlobalCapture capture;
    pkt_buf* pkt = frame(-1, 3, stale);
    EXPECT_EQ(tx_overlay_pkt(&thread, pkt), TX_OVERLAY_PLACED);
    EXPECT_EQ(macAt(pkt, 0), stale);  // delivered unchanged
    return logged(capture, line);
  };
  EXPECT_TRUE(send());
  // The clock counts microseconds, so this is 299 seconds, one short of the limit.
  clock.advance(299'000'000);
  EXPECT_FALSE(send());
  // Now 301 seconds after the first report. The frame held back at 299 must not have restarted the
  // interval, or only 2 seconds would have passed and this one would be silent too.
  clock.advance(2'000'000);
  EXPECT_TRUE(send());
}

TEST_F(DeliveryTest, RingDeliveryEndsAtTheFirstFrameThatWaits) {
  fill(0);
  pktbuf_ring in{};
  pkt_buf* first = frame(-1, 3);
  pkt_buf* waits = frame(-1, 1);
  pkt_buf* after = frame(-1, 5);
  for (pkt_buf* p : {first, waits, after}) pktbuf_ring_put(&in, p);
  // Only the first frame goes out. The third could be placed, as ring 6 has room, but it must not
  // overtake the one that waits, so delivery ends there and both stay in order.
  EXPECT_EQ(tap_deliver_overlay_pkts(&thread, &in), 1u);
  ASSERT_EQ(PKTBUF_RING_LEN(&in), 2u);
  EXPECT_EQ(in.pkts[in.head], waits);
  // Room in ring 0 is all that was needed; the next call starts with the frame that waited.
  pktbuf_ring_free_all(&rings[0]);
  EXPECT_EQ(tap_deliver_overlay_pkts(&thread, &in), 2u);
  EXPECT_EQ(PKTBUF_RING_LEN(&in), 0u);
  EXPECT_EQ(rings[6].pkts[rings[6].head], after);
}

// ---- MAC rewriting -------------------------------------------------------

struct RewriteCase {
  const char* what;
  bool destination;  // rewrite_dst_mac, else rewrite_src_mac
  uint16_t type;
  int vlans;
  bool arpMatches;  // the ARP address equals the Ethernet one
  bool arpRewritten;
};

class Rewrite : public ::testing::TestWithParam<RewriteCase> {};

TEST_P(Rewrite, EthernetAndMirroringArpAddress) {
  const RewriteCase& c = GetParam();
  const Mac old = kMacA, other = kMacE, fresh = kMacC;
  const Mac& dst = c.destination ? old : kHostTapDelivery;
  const Mac& src = c.destination ? kHostTapDelivery : old;
  const Mac& arpAddr = c.arpMatches ? old : other;
  // Only the ARP field on the side being rewritten varies; the other always holds the host's
  // address.
  pkt_buf* pkt = makeFrame(dst, src, c.type, c.vlans, c.destination ? &kHostTapDelivery : &arpAddr,
                           c.destination ? &arpAddr : &kHostTapDelivery);
  // With one tag the ARP body starts at 18, so the target address is at 36 and the sender's at 26.
  const int arp = 14 + 4 * c.vlans;
  const int arpField = arp + (c.destination ? 18 : 8);
  const Mac arpBefore = macAt(pkt, arpField);
  if (c.destination)
    rewrite_dst_mac(pkt, fresh.data());
  else
    rewrite_src_mac(pkt, fresh.data());
  EXPECT_EQ(macAt(pkt, c.destination ? 0 : 6), fresh);
  // The opposite Ethernet address must survive, which catches a write at the wrong offset.
  EXPECT_EQ(macAt(pkt, c.destination ? 6 : 0), kHostTapDelivery);
  // The ARP address follows only if it equalled the old Ethernet one and the frame has at most one
  // tag. In the NotArp case makeFrame writes no ARP addresses, so the field holds filler that must
  // stay.
  EXPECT_EQ(macAt(pkt, arpField), c.arpRewritten ? fresh : arpBefore);
  std::free(pkt);
}

INSTANTIATE_TEST_SUITE_P(Cases, Rewrite,
                         ::testing::Values(RewriteCase{"ArpTarget", true, 0x0806, 0, true, true},
                                           RewriteCase{"ArpSender", false, 0x0806, 0, true, true},
                                           RewriteCase{"ArpTargetOneTag", true, 0x0806, 1, true, true},
                                           RewriteCase{"ArpSenderOneTag", false, 0x0806, 1, true, true},
                                           RewriteCase{"ArpTargetTwoTags", true, 0x0806, 2, true, false},
                                           RewriteCase{"ArpOtherTarget", true, 0x0806, 0, false, false},
                                           RewriteCase{"ArpOtherSender", false, 0x0806, 0, false, false},
                                           RewriteCase{"NotArp", true, 0x0800, 0, true, false}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST(RewriteShort, CutFramesAreNeverWrittenPast) {
  const Mac tap{0x4a, 0x06, 0x6a, 1, 2, 3};
  // The ARP addresses equal the Ethernet ones, so only the length check can keep them from being
  // rewritten.
  pkt_buf* pkt = makeFrame(kMacA, kMacA, 0x0806, 0, &kMacA, &kMacA);
  pkt->len = 14 + 20;  // the ARP addresses cut off
  // The target address takes bytes 32 to 37 but the frame now ends at 34. The buffer still holds
  // the old bytes, so a write past the end can be seen.
  const Mac tail = macAt(pkt, 14 + 18);
  rewrite_dst_mac(pkt, tap.data());
  EXPECT_EQ(macAt(pkt, 0), tap);
  EXPECT_EQ(macAt(pkt, 14 + 18), tail);
  // The source address takes bytes 6 to 11 and so needs a length of 12. With 10 it must be left
  // alone entirely, not written in part.
  pkt->len = 10;  // no whole source address
  rewrite_src_mac(pkt, tap.data());
  EXPECT_EQ(macAt(pkt, 6), kMacA);
  std::free(pkt);
}

}  // namespace
