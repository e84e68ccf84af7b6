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

const Mac kMacA{0x02, 0, 0, 0, 0, 0x0a};
const Mac kMacB{0x02, 0, 0, 0, 0, 0x0b};
const Mac kMacC{0x02, 0, 0, 0, 0, 0x0c};
const Mac kMacE{0x02, 0, 0, 0, 0, 0x0e};
const Mac kMacF{0x02, 0, 0, 0, 0, 0x0f};
const Mac kMacK{0x02, 0, 0, 0, 0, 0x1b};
const Mac kHostTapDelivery{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const Mac kNoMac{};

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
  for (int i = 0; i < vlans; ++i, at += 4) {
    f[at] = 0x81;
    f[at + 1] = 0x00;
    f[at + 2] = 0;
    f[at + 3] = static_cast<uint8_t>(10 + i);
  }
  f[at] = static_cast<uint8_t>(type >> 8);
  f[at + 1] = static_cast<uint8_t>(type);
  at += 2;
  std::memset(f + at, 0x5a, 46);
  if (type == 0x0806) {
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
  pktbuf_ring rings[8]{};
  dp_pool_counters counters{};
  dp_pool pool{};
  overlay_tx_chans thread{};

  void SetUp() override {
    in_addr lsi{};
    inet_pton(AF_INET, "1.2.3.4", &lsi);
    in6_addr hit{};
    inet_pton(AF_INET6, "2001:1a::1", &hit);
    set_lsi_globals(&lsi, &hit);
    BasicLog::LoggerGlobals::getInstance().input_side().setLogLevel(QVL_LOGLEVEL_TRACE);
    pool.counters = &counters;
    // Kind 1 comes before kind 5 for one port group, wherever it stands;
    // other kinds (2 here) and sockets are never destinations.
    use({frameChannel(IO_CHAN_TAP, 1, kMacA), frameChannel(IO_CHAN_TAP, 2, kMacB), frameChannel(2, 4, kMacK),
         socketChannel(IO_CHAN_UDP4), frameChannel(IO_CHAN_FETH, 3, kMacF),
         frameChannel(IO_CHAN_TAP, 3, kMacC), frameChannel(IO_CHAN_FETH, 5, kMacE)});
  }
  void TearDown() override {
    set_dp_pkt_allocator(nullptr);
    for (pktbuf_ring& r : rings) pktbuf_ring_free_all(&r);
    dp_pool_release(&pool, &pool.free_pkts);
  }
  void use(std::vector<io_chan> c) {
    chans = std::move(c);
    thread = overlay_tx_chans{chans.data(), rings, static_cast<int>(chans.size()), &pool};
  }
  void fill(int ring) {
    while (PKTBUF_RING_ROOM(&rings[ring]) > 0) pktbuf_ring_put(&rings[ring], pkt_alloc());
  }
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

struct PlacementCase {
  const char* what;
  int out;
  int in;
  int fullRing;  // -1: none
  tx_overlay_result result;
  std::vector<int> rings;  // channels that get the frame; the last gets the frame itself
};

class Placement : public DeliveryTest, public ::testing::WithParamInterface<PlacementCase> {};

TEST_P(Placement, FrameReachesTheRingsOfItsPortGroups) {
  const PlacementCase& c = GetParam();
  if (c.fullRing >= 0) fill(c.fullRing);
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
    const pkt_buf* got = rings[i].pkts[(rings[i].head + before[i]) & PKTBUF_RING_MASK];
    EXPECT_EQ(got == pkt, i == c.rings.back()) << "channel " << i;
    EXPECT_EQ(got->len, pkt->len);
    EXPECT_EQ(std::memcmp(pkt_cdata(got, 0), pkt_cdata(pkt, 0), static_cast<size_t>(pkt->len)), 0);
    EXPECT_EQ(got->in.port_group_id, c.in);
  }
  const uint32_t copies = c.rings.empty() ? 0 : static_cast<uint32_t>(c.rings.size() - 1);
  EXPECT_EQ(counters.pkts_replicated, c.result == TX_OVERLAY_PLACED ? copies : 0u);
  // A dropped frame is kept for reuse; a stopped one stays the caller's.
  const bool pooled =
      PKTBUF_RING_LEN(&pool.free_pkts) > 0 &&
      pool.free_pkts.pkts[(pool.free_pkts.head + PKTBUF_RING_LEN(&pool.free_pkts) - 1) & PKTBUF_RING_MASK] ==
          pkt;
  EXPECT_EQ(pooled, c.result == TX_OVERLAY_DROPPED);
  EXPECT_EQ(macAt(pkt, 0), original);  // not addressed to the TAP MAC: never translated
  if (c.result == TX_OVERLAY_STOPPED) std::free(pkt);
}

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
  pkt_buf* reply = makeFrame(tap, kHostTapDelivery, 0x0806, 0, &kHostTapDelivery, &tap);
  reply->in.port_group_id = -1;
  reply->out.port_group_id = 3;
  ASSERT_EQ(tx_overlay_pkt(&thread, reply), TX_OVERLAY_PLACED);
  ASSERT_EQ(PKTBUF_RING_LEN(&rings[5]), 1u);
  EXPECT_EQ(macAt(reply, 0), kMacC);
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
  EXPECT_EQ(rings[2].pkts[rings[2].head], pkt);
}

TEST_F(DeliveryTest, FloodWithoutBuffersPlacesNothingAndLosesNothing) {
  set_dp_pkt_allocator([]() -> pkt_buf* { return nullptr; });
  pktbuf_ring_put(&pool.free_pkts, pkt_alloc());  // one of the four copies needed
  pkt_buf* pkt = frame(0, 0);
  EXPECT_EQ(tx_overlay_pkt(&thread, pkt), TX_OVERLAY_STOPPED);
  for (const pktbuf_ring& r : rings) EXPECT_EQ(PKTBUF_RING_LEN(&r), 0u);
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
  EXPECT_EQ(tx_overlay_pkt(&thread, pkt), TX_OVERLAY_DROPPED);
  ASSERT_EQ(PKTBUF_RING_LEN(&pool.free_pkts), 1u);
  EXPECT_EQ(pool.free_pkts.pkts[pool.free_pkts.head], pkt);
}

TEST_F(DeliveryTest, DropIntoFullPoolFreesOnlyThatFrame) {
  while (PKTBUF_RING_ROOM(&pool.free_pkts) > 0) pktbuf_ring_put(&pool.free_pkts, pkt_alloc());
  EXPECT_EQ(tx_overlay_pkt(&thread, frame(3, 3)), TX_OVERLAY_DROPPED);
  // The spare buffers stay for the next frames.
  EXPECT_EQ(PKTBUF_RING_LEN(&pool.free_pkts), PKTBUF_RING_SIZE);
  EXPECT_EQ(counters.pkts_released, 1u);
}

TEST_F(DeliveryTest, UnknownGroupIsLoggedEachTime) {
  GlobalCapture capture;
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
  const Mac stale{0x4a, 0x06, 0x6a, 0x00, 0x00, 0x01};
  ASSERT_NE(stale, tapMac());
  const std::string line = "tx_overlay_pkt: unexepected QVL synthetic destination MAC 4a:06:6a:00:00:01";
  auto send = [&] {
    GlobalCapture capture;
    pkt_buf* pkt = frame(-1, 3, stale);
    EXPECT_EQ(tx_overlay_pkt(&thread, pkt), TX_OVERLAY_PLACED);
    EXPECT_EQ(macAt(pkt, 0), stale);  // delivered unchanged
    return logged(capture, line);
  };
  EXPECT_TRUE(send());
  clock.advance(299'000'000);
  EXPECT_FALSE(send());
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
  EXPECT_EQ(tap_deliver_overlay_pkts(&thread, &in), 1u);
  ASSERT_EQ(PKTBUF_RING_LEN(&in), 2u);
  EXPECT_EQ(in.pkts[in.head], waits);
  pktbuf_ring_free_all(&rings[0]);
  EXPECT_EQ(tap_deliver_overlay_pkts(&thread, &in), 2u);
  EXPECT_EQ(PKTBUF_RING_LEN(&in), 0u);
  EXPECT_EQ(rings[6].pkts[rings[6].head], after);
}

// ---- Writing each flow to one queue of the device -------------------------

// A frame of a flow: IPv4 or IPv6 from ...1 to ...<host>, or, with `arp`,
// an ARP frame. `fragment`: 0 whole, 1 the first fragment (its ports still
// there), 2 a later one (only payload where the ports were). Every byte not
// set otherwise is `fill`, the last one included.
struct FlowSpec {
  bool v6 = false;
  bool arp = false;
  uint8_t proto = 6;
  uint16_t sport = 40000;
  uint16_t dport = 5201;
  uint8_t host = 2;
  int vlans = 0;
  int fragment = 0;
  bool hopByHop = false;  // IPv6: an extension header before the rest
  uint8_t ttl = 64;
  uint8_t fill = 0x5a;
  Mac dst = kMacA;
  Mac src = kMacB;
};

pkt_buf* flowFrame(const FlowSpec& s) {
  pkt_buf* pkt = pkt_alloc();
  uint8_t* f = pkt_data(pkt, 0);
  std::memset(f, s.fill, 200);
  std::memcpy(f, s.dst.data(), 6);
  std::memcpy(f + 6, s.src.data(), 6);
  int at = 12;
  for (int i = 0; i < s.vlans; ++i, at += 4) {
    const uint8_t tag[4] = {0x81, 0x00, 0, static_cast<uint8_t>(20 + i)};
    std::memcpy(f + at, tag, 4);
  }
  const uint16_t type = s.arp ? 0x0806 : s.v6 ? 0x86dd : 0x0800;
  f[at] = static_cast<uint8_t>(type >> 8);
  f[at + 1] = static_cast<uint8_t>(type);
  uint8_t* ip = f + at + 2;
  if (s.arp) {
    pkt->len = at + 2 + 46;
    return pkt;
  }
  int l4;
  if (!s.v6) {
    const uint8_t head[20] = {0x45, 0, 0,  100, 0x12, 0x34, 0,  0, s.ttl, s.proto,
                              0,    0, 10, 0,   0,    1,    10, 0, 0,     s.host};
    std::memcpy(ip, head, 20);
    if (s.fragment == 1) ip[6] = 0x20;  // more fragments, offset 0
    if (s.fragment == 2) ip[7] = 0xb9;  // offset 185 (1,480 bytes), the last
    l4 = 20;
  } else {
    uint8_t head[40] = {0x60, 0, 0, 0, 0, 60, s.proto, s.ttl};
    const uint8_t prefix[4] = {0x20, 0x01, 0x0d, 0xb8};
    std::memcpy(head + 8, prefix, 4);
    std::memcpy(head + 24, prefix, 4);
    head[23] = 1;
    head[39] = s.host;
    std::memcpy(ip, head, 40);
    l4 = 40;
    uint8_t* next = ip + 6;
    if (s.hopByHop) {
      const uint8_t hop[8] = {*next, 0, 1, 4, 0, 0, 0, 0};  // PadN to 8 bytes
      std::memcpy(ip + l4, hop, 8);
      *next = 0;
      next = ip + l4;
      l4 += 8;
    }
    if (s.fragment != 0) {
      // Offset 0 with more to come, or offset 1,448 bytes and the last.
      uint8_t frag[8] = {*next, 0, 0x00, 0x01, 0, 0, 0, 7};
      if (s.fragment == 2) frag[2] = 0x05, frag[3] = 0xa8;
      std::memcpy(ip + l4, frag, 8);
      *next = 44;
      l4 += 8;
    }
  }
  if (s.fragment != 2) {
    ip[l4] = static_cast<uint8_t>(s.sport >> 8);
    ip[l4 + 1] = static_cast<uint8_t>(s.sport);
    ip[l4 + 2] = static_cast<uint8_t>(s.dport >> 8);
    ip[l4 + 3] = static_cast<uint8_t>(s.dport);
  }
  pkt->len = at + 2 + l4 + 40;
  return pkt;
}

uint32_t queueOf(const FlowSpec& s, uint32_t queues) {
  pkt_buf* pkt = flowFrame(s);
  const uint32_t q = tap_flow_queue(pkt, queues);
  std::free(pkt);
  return q;
}

FlowSpec with(void (*change)(FlowSpec&)) {
  FlowSpec s;
  change(s);
  return s;
}

struct SameQueueCase {
  const char* what;
  FlowSpec a;
  FlowSpec b;
};

class FlowQueueSame : public ::testing::TestWithParam<SameQueueCase> {};

// Two frames of one flow take one queue, whatever else differs; checked
// over many flows, since one agreeing pair may be luck.
TEST_P(FlowQueueSame, ForEveryQueueCount) {
  const SameQueueCase& c = GetParam();
  for (uint32_t queues : {2u, 3u, 4u, 8u}) {
    for (int n = 0; n < 64; ++n) {
      FlowSpec a = c.a, b = c.b;
      a.sport = b.sport = static_cast<uint16_t>(1000 + n);
      a.host = b.host = static_cast<uint8_t>(2 + n);
      a.src[5] = b.src[5] = static_cast<uint8_t>(n);
      EXPECT_EQ(queueOf(a, queues), queueOf(b, queues)) << queues << " queues, flow " << n;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FlowQueueSame,
    ::testing::Values(
        SameQueueCase{"PayloadTtlAndDestinationMacDoNotCount", FlowSpec{}, with([](FlowSpec& s) {
                        s.ttl = 3;
                        s.fill = 0x11;
                        s.dst = kMacC;
                      })},
        SameQueueCase{"VlanTagsSteppedOver", FlowSpec{}, with([](FlowSpec& s) { s.vlans = 2; })},
        SameQueueCase{"Ipv4FragmentsOfOneDatagram", with([](FlowSpec& s) {
                        s.proto = 17;
                        s.fragment = 1;
                      }),
                      with([](FlowSpec& s) {
                        s.proto = 17;
                        s.fragment = 2;
                        s.fill = 0x77;
                      })},
        SameQueueCase{"Ipv6FragmentsOfOneDatagram", with([](FlowSpec& s) {
                        s.v6 = true;
                        s.proto = 17;
                        s.fragment = 1;
                      }),
                      with([](FlowSpec& s) {
                        s.v6 = true;
                        s.proto = 17;
                        s.fragment = 2;
                        s.fill = 0x77;
                      })},
        SameQueueCase{"Ipv6ExtensionHeaderSteppedOver", with([](FlowSpec& s) { s.v6 = true; }),
                      with([](FlowSpec& s) {
                        s.v6 = true;
                        s.hopByHop = true;
                      })},
        SameQueueCase{"NonIpByItsMacPair", with([](FlowSpec& s) { s.arp = true; }), with([](FlowSpec& s) {
                        s.arp = true;
                        s.fill = 0x33;
                      })}),
    [](const auto& info) { return std::string(info.param.what); });

// What must spread: flows that differ only in a port, or frames that are
// not IP and differ only in their MAC pair.
TEST(FlowQueue, FlowsSpreadOverEveryQueue) {
  struct Family {
    const char* what;
    FlowSpec base;
    bool byMac;
  };
  const Family families[] = {
      {"ipv4 tcp", FlowSpec{}, false},
      {"ipv6 udp", with([](FlowSpec& s) {
         s.v6 = true;
         s.proto = 17;
       }),
       false},
      {"ipv4 tcp, tagged", with([](FlowSpec& s) { s.vlans = 1; }), false},
      {"ipv6 sctp behind an extension header", with([](FlowSpec& s) {
         s.v6 = true;
         s.proto = 132;
         s.hopByHop = true;
       }),
       false},
      {"arp", with([](FlowSpec& s) { s.arp = true; }), true},
  };
  for (const Family& fam : families) {
    for (uint32_t queues : {2u, 4u}) {
      std::vector<int> count(queues);
      for (int n = 0; n < 64; ++n) {
        FlowSpec s = fam.base;
        if (fam.byMac)
          s.src[5] = static_cast<uint8_t>(n);
        else
          s.dport = static_cast<uint16_t>(8000 + n);
        ++count[queueOf(s, queues)];
      }
      // At least a quarter of its fair share: a hash that ignored the ports
      // (or the MACs) would leave all but one queue empty.
      for (uint32_t q = 0; q < queues; ++q)
        EXPECT_GE(count[q], static_cast<int>(64 / queues / 4))
            << fam.what << ", queue " << q << " of " << queues;
    }
  }
}

// Cut frames still get a queue in range, read within their length.
TEST(FlowQueue, ShortFramesStayInRange) {
  for (const FlowSpec& s : {FlowSpec{}, with([](FlowSpec& f) { f.v6 = true; })}) {
    pkt_buf* pkt = flowFrame(s);
    const int full = pkt->len;
    // Ethernet cut, IP header cut, ports cut.
    for (int len : {0, 5, 13, 14, 33, full - 40 - 1, full - 40 + 3}) {
      pkt->len = len;
      for (uint32_t queues : {1u, 3u, 4u}) {
        const uint32_t q = tap_flow_queue(pkt, queues);
        EXPECT_LT(q, queues) << "length " << len;
      }
    }
    std::free(pkt);
  }
}

// A thread of a device with four queues whose own is queue 1: channel 0 is
// the device's, channel 1 a socket, channel 2 a frame channel (no queues);
// rings 3, 4 and 5 are those of the device's queues 0, 2 and 3.
struct QueuedDelivery : DeliveryTest {
  static constexpr int kQueues = 4;
  const int map[3 * kQueues] = {3, 0, 4, 5, -1, -1, -1, -1, -1, -1, -1, -1};
  void SetUp() override {
    DeliveryTest::SetUp();
    use({frameChannel(IO_CHAN_TAP, 1, kMacA), socketChannel(IO_CHAN_UDP4),
         frameChannel(IO_CHAN_FETH, 3, kMacF)});
    thread.queues = kQueues;
    thread.queue_rings = map;
  }
  int ringOfQueue(uint32_t q) const { return map[q]; }
  static pkt_buf* flowPkt(uint16_t port, int out, uint8_t seq) {
    FlowSpec s;
    s.sport = port;
    s.fill = seq;
    pkt_buf* pkt = flowFrame(s);
    pkt->in.port_group_id = -1;
    pkt->out.port_group_id = out;
    return pkt;
  }
};

// Frames of several flows in one batch: each flow's frames land on the ring
// of its queue in the order they came, also when a full ring stops the
// batch half-way; a flood's copy takes the same queue of the device, and a
// channel without queues keeps its own ring.
TEST_F(QueuedDelivery, EachFlowOnItsQueueInOrder) {
  std::vector<uint16_t> ports;
  for (uint16_t p = 100; p < 108; ++p) ports.push_back(p);
  std::vector<uint32_t> queueOfPort(200);
  std::set<uint32_t> used;
  for (uint16_t p : ports) {
    FlowSpec s;
    s.sport = p;
    used.insert(queueOfPort[p] = queueOf(s, kQueues));
  }
  ASSERT_GE(used.size(), 2u) << "the flows must reach more than one queue";
  const uint32_t blocked = queueOfPort[ports[3]];
  fill(ringOfQueue(blocked));
  uint32_t before = 0;
  while (queueOfPort[ports[before]] != blocked) ++before;

  // Each frame carries its place in its flow in its fill byte.
  pktbuf_ring in{};
  for (uint8_t seq = 0; seq < 6; ++seq)
    for (uint16_t p : ports) pktbuf_ring_put(&in, flowPkt(p, 1, seq));
  pkt_buf* toFrameChannel = flowPkt(ports[0], 3, 99);
  pktbuf_ring_put(&in, toFrameChannel);
  const uint32_t total = PKTBUF_RING_LEN(&in);

  EXPECT_EQ(tap_deliver_overlay_pkts(&thread, &in), before);  // up to the frame for the full ring
  pktbuf_ring_free_all(&rings[ringOfQueue(blocked)]);
  EXPECT_EQ(tap_deliver_overlay_pkts(&thread, &in), total - before);
  ASSERT_EQ(PKTBUF_RING_LEN(&in), 0u);

  std::vector<int> next(200, 0);
  for (uint32_t q = 0; q < kQueues; ++q) {
    pktbuf_ring& r = rings[ringOfQueue(q)];
    while (PKTBUF_RING_LEN(&r) > 0) {
      pkt_buf* pkt = pktbuf_ring_get(&r);
      const uint8_t* f = pkt_cdata(pkt, 0);
      const uint16_t port = static_cast<uint16_t>(f[34] << 8 | f[35]);
      EXPECT_EQ(queueOfPort[port], q) << "port " << port;
      EXPECT_EQ(f[pkt->len - 1], next[port]++) << "port " << port;
      std::free(pkt);
    }
  }
  for (uint16_t p : ports) EXPECT_EQ(next[p], 6) << "port " << p;
  ASSERT_EQ(PKTBUF_RING_LEN(&rings[2]), 1u);
  EXPECT_EQ(rings[2].pkts[rings[2].head], toFrameChannel);

  pkt_buf* flood = flowPkt(ports[5], 0, 7);
  ASSERT_EQ(tx_overlay_pkt(&thread, flood), TX_OVERLAY_PLACED);
  EXPECT_EQ(PKTBUF_RING_LEN(&rings[ringOfQueue(queueOfPort[ports[5]])]), 1u);
  ASSERT_EQ(PKTBUF_RING_LEN(&rings[2]), 2u);
  EXPECT_EQ(rings[2].pkts[(rings[2].head + 1) & PKTBUF_RING_MASK], flood);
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
  pkt_buf* pkt = makeFrame(dst, src, c.type, c.vlans, c.destination ? &kHostTapDelivery : &arpAddr,
                           c.destination ? &arpAddr : &kHostTapDelivery);
  const int arp = 14 + 4 * c.vlans;
  const int arpField = arp + (c.destination ? 18 : 8);
  const Mac arpBefore = macAt(pkt, arpField);
  if (c.destination)
    rewrite_dst_mac(pkt, fresh.data());
  else
    rewrite_src_mac(pkt, fresh.data());
  EXPECT_EQ(macAt(pkt, c.destination ? 0 : 6), fresh);
  EXPECT_EQ(macAt(pkt, c.destination ? 6 : 0), kHostTapDelivery);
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
  pkt_buf* pkt = makeFrame(kMacA, kMacA, 0x0806, 0, &kMacA, &kMacA);
  pkt->len = 14 + 20;  // the ARP addresses cut off
  const Mac tail = macAt(pkt, 14 + 18);
  rewrite_dst_mac(pkt, tap.data());
  EXPECT_EQ(macAt(pkt, 0), tap);
  EXPECT_EQ(macAt(pkt, 14 + 18), tail);
  pkt->len = 10;  // no whole source address
  rewrite_src_mac(pkt, tap.data());
  EXPECT_EQ(macAt(pkt, 6), kMacA);
  std::free(pkt);
}

}  // namespace
