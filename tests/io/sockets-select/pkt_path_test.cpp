// The packet path: stages wired in order, the hand-over to the protocol
// thread, HIP packets from it, ticks, flushes and the state text.
#include "io/sockets-select/pkt_path.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../../dp/DpHarness.h"
#include "dp/bex_requests.h"
#include "usermode/hip_l3_domain.h"
#include "util/pkt_queue.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"

namespace velomar::test {
namespace {

using namespace velomar::test::dp;

// A worker whose transmit operations hand the rings to the test.
struct PathWorker {
  // The transmit operations are plain static functions that ignore their first argument, so they
  // find the test's worker through this slot. It holds one pointer, so only one PathWorker can be
  // in use at a time.
  static PathWorker*& current() {
    static PathWorker* w = nullptr;
    return w;
  }
  worker_rec rec{};
  dp_pool_counters counters{};
  std::vector<pkt_buf*> underlay;
  std::vector<pkt_buf*> overlay;
  bool overlayFull = false;  // the TAP writer takes nothing

  // The pool points into this object's own counters, so a PathWorker must stay where it was built
  // and not be copied or moved.
  PathWorker() {
    current() = this;
    rec.pool.counters = &counters;
  }
  // Packets taken by the transmit operations belong to the two vectors and are freed here. The
  // fixture's TearDown runs before this destructor, so buffers the path flushed into the worker's
  // pool are there to be released.
  ~PathWorker() {
    for (pkt_buf* p : underlay) std::free(p);
    for (pkt_buf* p : overlay) std::free(p);
    dp_pool_release(&rec.pool, &rec.pool.free_pkts);
    current() = nullptr;
  }
  // Empties the whole ring and takes ownership of each packet; the return value is the number
  // taken.
  static int txUnderlay(void*, pktbuf_ring* ring) {
    int n = 0;
    for (; PKTBUF_RING_LEN(ring) > 0; ++n) current()->underlay.push_back(pktbuf_ring_get(ring));
    return n;
  }
  // Returning 0 without touching the ring plays a writer with no room: the frames stay with the
  // caller, which must hold them for a later round.
  static int txOverlay(void*, pktbuf_ring* ring) {
    if (current()->overlayFull) return 0;
    int n = 0;
    for (; PKTBUF_RING_LEN(ring) > 0; ++n) current()->overlay.push_back(pktbuf_ring_get(ring));
    return n;
  }
};

class PktPathTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ensureDaemonTables(); }

  // Configuration, identity and base exchange requests are global and would carry over between
  // tests. The requests matter most, as two tests raise one for the same kPeerHit.
  void SetUp() override {
    hip_conf_set_defaults();
    useLocalIdentity();
    bex_requests_clear();
    // Only this queue is created with the last argument true, and it is the one whose wake-up a
    // test polls for.
    protocol = alloc_pkt_queue("protocol", 0, true);
    hipTx = alloc_pkt_queue("hip_tx", 0, false);
    ASSERT_NE(protocol, nullptr);
    ASSERT_NE(hipTx, nullptr);
  }
  // The order matters: the path is flushed and shut down while both queues and the worker still
  // exist, then the queues are emptied and released.
  void TearDown() override {
    if (path) {
      // A flush may need several calls; it returns zero while there is more to hand back.
      while (!flush_pkt_path(path, &worker.rec)) {
      }
      shutdown_pkt_path(path, &worker.rec);
    }
    // Tests may leave packets queued, such as the 255 filler packets, so they are freed before
    // their queue goes.
    for (pkt_queue* q : {protocol, hipTx}) {
      pkt_buf* p = nullptr;
      while (pkt_queue_dequeue_batch(q, &p, 1) == 1) std::free(p);
      release_pkt_queue(q);
    }
  }

  // The protocol queue is always wired in, the HIP send queue only on request; a null one shows up
  // as "disabled" in the state text. The ASSERT_NE below leaves only this helper, not the test
  // that called it.
  void makePath(bool withHipTx, int index = 0) {
    path = init_pkt_path(worker_alloc_pkts, worker_release_pkts, worker_replicate_pkt, PathWorker::txUnderlay,
                         PathWorker::txOverlay, index, 1, protocol, withHipTx ? hipTx : nullptr);
    ASSERT_NE(path, nullptr);
    // The plug-in is not linked here: the test decides the verdicts.
    path->policy->check_policy = DpHarness::check;
    // The path keeps a bare pointer to a fixture member. It stays valid because members are
    // destroyed only after TearDown has shut the path down.
    path->policy->plugin = &verdicts;
  }

  // Takes packets one at a time until the queue is empty. The caller owns them and must free them.
  std::vector<pkt_buf*> fromProtocolQueue() {
    std::vector<pkt_buf*> out;
    pkt_buf* p = nullptr;
    while (pkt_queue_dequeue_batch(protocol, &p, 1) == 1) out.push_back(p);
    return out;
  }

  std::string state() {
    return written_text([&](FILE* f) { pkt_path_externalize(path, f); });
  }

  PathWorker worker;
  DpHarness verdicts;  // only its verdict and check count are used
  pkt_queue* protocol = nullptr;
  pkt_queue* hipTx = nullptr;
  pkt_path* path = nullptr;
};

TEST_F(PktPathTest, FramesFromAPortGroupReachTheTapWriter) {
  makePath(false);
  verdicts.verdict.action = TX_PG;
  verdicts.verdict.pg_id = 9;
  // All three frames are queued before the first round, so they are met as one batch: slot 3 of
  // the histogram goes up once, while the packet count goes up by three.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(pkt_path_overlay_rx_pkt(path, framePkt(udp4Frame(1, 2), 1)), 1);
  while (pkt_path_process(path, &worker.rec)) {
  }
  ASSERT_EQ(worker.overlay.size(), 3u);
  EXPECT_EQ(worker.overlay[0]->out.port_group_id, 9);
  EXPECT_EQ(path->row->overlay_rx_hist[3], 1u);
  EXPECT_EQ(path->policy->row->overlay_rx_pkts, 3u);
}

// What a full TAP writer left in the engines goes out in the next round
// once the writer takes again, with no new input to carry it along.
TEST_F(PktPathTest, FramesAFullWriterLeftGoOutInTheNextRoundWithoutNewInput) {
  makePath(false);
  verdicts.verdict.action = TX_PG;
  verdicts.verdict.pg_id = 9;
  worker.overlayFull = true;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(pkt_path_overlay_rx_pkt(path, framePkt(udp4Frame(1, 2), 1)), 1);
  // The loop must end although three frames are still held: a round in which the writer takes
  // nothing may not report work done, or this would spin forever.
  while (pkt_path_process(path, &worker.rec)) {
  }
  EXPECT_TRUE(worker.overlay.empty());
  EXPECT_EQ(pkt_path_held(path), 3u);

  worker.overlayFull = false;
  // One call is enough, and nothing was received in between, so the held frames alone must make
  // the path call the writer again.
  pkt_path_process(path, &worker.rec);
  EXPECT_EQ(worker.overlay.size(), 3u);
  EXPECT_EQ(pkt_path_held(path), 0u);
}

TEST_F(PktPathTest, BaseExchangeRequestsReachTheProtocolThread) {
  makePath(false);
  verdicts.verdict.action = DROP_AUTH_REQUIRED_HIT;
  verdicts.verdict.hit = kPeerHit;
  ASSERT_EQ(pkt_path_overlay_rx_pkt(path, framePkt(udp4Frame(1, 2), 1)), 1);
  pkt_path_process(path, &worker.rec);
  const auto got = fromProtocolQueue();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->flags, PKT_FLAG_ENGINE_MSG);
  // The peer HIT starts at byte 28 of an engine message, after a 4 byte SPI, 8 zero bytes and the
  // 16 byte local HIT; the EngineMessage test checks the whole layout.
  EXPECT_EQ(std::memcmp(pkt_cdata(got[0], 28), &kPeerHit, 16), 0);
  EXPECT_EQ(path->row->hip_proto_tx_pkts, 1u);
  EXPECT_TRUE(pkt_queue_poll(protocol));  // it was woken
  for (pkt_buf* p : got) std::free(p);
}

TEST_F(PktPathTest, ControlPacketsFromTheUnderlayReachTheProtocolThread) {
  makePath(false);
  pkt_buf* hip = pkt_alloc();
  // Four zero bytes stand where ESP has its SPI and mark a control packet. The HIP length field of
  // 4 counts 8 byte units after the first, so (4 + 1) * 8 = 40 bytes: the 4 given here and 36
  // zeros.
  load(hip, cat({zeros(4), Bytes{59, 4, 2, 0x11}, zeros(36)}));
  hip->src_addr.sin6_family = AF_INET;
  pkt_buf* esp = pkt_alloc();
  // The SPI is 0x00000100, not zero, so this one is data for the decrypt stage and must not show
  // up in the protocol queue.
  load(esp, Bytes{0, 0, 1, 0, 0, 0, 0, 1, 9, 9, 9, 9});
  ASSERT_EQ(pkt_path_underlay_rx_pkt(path, hip), 1);
  ASSERT_EQ(pkt_path_underlay_rx_pkt(path, esp), 1);
  pkt_path_process(path, &worker.rec);
  const auto got = fromProtocolQueue();
  ASSERT_EQ(got.size(), 1u);
  // The received buffer itself is handed over, not a copy, so whoever dequeues it has to free it.
  EXPECT_EQ(got[0], hip);
  EXPECT_EQ(path->row->underlay_rx_hist[2], 1u);
  for (pkt_buf* p : got) std::free(p);
}

TEST_F(PktPathTest, FullProtocolQueueIsCountedAsAFailure) {
  makePath(false);
  // Fill the protocol queue to its 255 packets.
  std::vector<pkt_buf*> filler;
  for (int i = 0; i < 255; ++i) filler.push_back(pkt_alloc());
  ASSERT_EQ(pkt_queue_enqueue_batch(protocol, filler.data(), 255), 255u);
  verdicts.verdict.action = DROP_AUTH_REQUIRED_HIT;
  verdicts.verdict.hit = kPeerHit;
  ASSERT_EQ(pkt_path_overlay_rx_pkt(path, framePkt(udp4Frame(1, 2), 1)), 1);
  pkt_path_process(path, &worker.rec);
  // The message for the protocol thread finds no room as packet 256. It counts as a failure only,
  // not as sent too.
  EXPECT_EQ(path->row->hip_proto_enqueue_failures, 1u);
  EXPECT_EQ(path->row->hip_proto_tx_pkts, 0u);
}

// A HIP packet as the protocol thread queues it for sending.
pkt_buf* hipPacket(uint8_t versionByte, const in6_addr& src, const in6_addr& dst, int len = 44) {
  pkt_buf* p = pkt_alloc();
  // Marker and fixed header take 12 bytes and the two HITs 32, which gives the default length of
  // 44.
  Bytes b = cat({zeros(4), Bytes{59, 4, 1, versionByte, 0, 0, 0, 0}});
  b.insert(b.end(), src.s6_addr, src.s6_addr + 16);
  b.insert(b.end(), dst.s6_addr, dst.s6_addr + 16);
  // The resize comes last so that a length of 0 cuts the packet to nothing, whatever was built
  // before.
  b.resize(static_cast<size_t>(len), 0);
  load(p, b);
  // The address field is a sockaddr_in6, large enough to be filled in as an IPv4 address; the
  // family tells which it is.
  auto* d = reinterpret_cast<sockaddr_in*>(&p->dst_addr);
  d->sin_family = AF_INET;
  d->sin_port = htons(10500);
  inet_pton(AF_INET, "127.0.0.2", &d->sin_addr);
  return p;
}

TEST_F(PktPathTest, HipPacketsFromTheProtocolThreadAreSentOrDropped) {
  makePath(true);
  pkt_buf* good = hipPacket(0x11, kLocalHit, kPeerHit);
  // The high four bits of this byte are the HIP version, so 0x21 claims version 2 where 0x11 is
  // version 1.
  pkt_buf* v2 = hipPacket(0x21, kLocalHit, kPeerHit);
  pkt_buf* notHit = hipPacket(0x11, kLocalHit, in6addr_loopback);
  pkt_buf* empty = hipPacket(0x11, kLocalHit, kPeerHit, 0);
  pkt_buf* all[] = {good, v2, notHit, empty};
  ASSERT_EQ(pkt_queue_enqueue_batch(hipTx, all, 4), 4u);
  GlobalCapture capture;
  pkt_path_tick(path, &worker.rec);
  pkt_path_process(path, &worker.rec);
  ASSERT_EQ(worker.underlay.size(), 1u);
  EXPECT_EQ(worker.underlay[0], good);
  // All four packets taken from the queue are counted, including the three that are dropped
  // afterwards.
  EXPECT_EQ(path->row->hip_proto_tx_pkts, 4u);
  int malformed = 0, zero = 0;
  for (const auto& l : capture.snapshot()) {
    if (l.content.find("malformed HIP packet len=44") != std::string::npos) malformed++;
    if (l.content.find("hip_version=2") != std::string::npos) {
      EXPECT_NE(l.content.find("src_hit=2001:1a::1"), std::string::npos);
    }
    if (l.content.find("received zero length packet from hip_tx_reader") != std::string::npos) zero++;
  }
  // The wrong version and the address that is no HIT are both 44 bytes long and log the same text;
  // the empty packet has its own message.
  EXPECT_EQ(malformed, 2);
  EXPECT_EQ(zero, 1);
  // The dropped buffers wait for reuse in the path's free ring.
  EXPECT_GE(PKTBUF_RING_LEN(&path->free_pkts), 3u);
}

TEST_F(PktPathTest, FullFreeRingLeavesTheHipQueueUnread) {
  makePath(true);
  // The ring holds 64 buffers. The 65th is refused with 0 and stays with the caller.
  for (int i = 0; i < 64; ++i) ASSERT_EQ(pkt_path_discard_pkt(path, pkt_alloc()), 1);
  pkt_buf* extra = pkt_alloc();
  EXPECT_EQ(pkt_path_discard_pkt(path, extra), 0);  // stays with the caller
  std::free(extra);
  pkt_buf* good = hipPacket(0x11, kLocalHit, kPeerHit);
  ASSERT_EQ(pkt_queue_enqueue_batch(hipTx, &good, 1), 1u);
  // A HIP packet that fails its checks ends up in the free ring, so with no room there the tick
  // must not take one from the queue.
  pkt_path_tick(path, &worker.rec);
  EXPECT_EQ(PKTBUF_RING_LEN(&path->underlay_tx_pkts), 0u);
  pkt_buf* left = nullptr;
  ASSERT_EQ(pkt_queue_dequeue_batch(hipTx, &left, 1), 1u);
  EXPECT_EQ(left, good);
  std::free(left);
}

TEST_F(PktPathTest, TickKeepsSixteenFreeBuffers) {
  makePath(false);
  pkt_path_tick(path, &worker.rec);
  EXPECT_EQ(PKTBUF_RING_LEN(&path->free_pkts), 16u);
  // The worker's pool started empty, so each of the 16 buffers had to be allocated.
  EXPECT_EQ(worker.counters.pkts_allocated, 16u);
  // Flushing hands them back to the worker's pool.
  EXPECT_EQ(flush_pkt_path(path, &worker.rec), 1);
  EXPECT_EQ(PKTBUF_RING_LEN(&path->free_pkts), 0u);
  EXPECT_EQ(PKTBUF_RING_LEN(&worker.rec.pool.free_pkts), 16u);
}

TEST_F(PktPathTest, WithoutAThreadNothingIsCalled) {
  makePath(false);
  verdicts.verdict.action = TX_PG;
  ASSERT_EQ(pkt_path_overlay_rx_pkt(path, framePkt(udp4Frame(1, 2), 1)), 1);
  // With a worker this tick would bring the free ring to 16 buffers; without one it has no pool to
  // allocate from, so the ring stays empty.
  pkt_path_tick(path, nullptr);
  pkt_path_process(path, nullptr);
  EXPECT_TRUE(worker.overlay.empty());
  EXPECT_EQ(PKTBUF_RING_LEN(&path->free_pkts), 0u);
  // The frame waits in the policy engine's ring for a thread to take it.
  pkt_path_process(path, &worker.rec);
}

TEST_F(PktPathTest, StateTextNamesEveryRingAndEngine) {
  makePath(false);
  const std::string text = state();
  EXPECT_EQ(text.rfind("Packet path 0x", 0), 0u) << text;
  for (const char* line :
       {"  hipd thread queue disabled\n", "  free_pkts 0/64\n", "  underlay_rx_pkts 0/64\n",
        "  underlay_tx_pkts 0/64\n", "  overlay_rx_pkts 0/64\n", "  overlay_tx_pkts 0/64\n",
        "End Decrypt engine\n", "End Policy engine\n", "End Encrypt engine\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  // Each engine's block has to end before the next one begins, so the blocks are neither nested
  // nor out of order.
  EXPECT_LT(text.find("End Decrypt engine"), text.find("Policy engine 0x"));
  EXPECT_LT(text.find("End Policy engine"), text.find("Encrypt engine 0x"));
  EXPECT_EQ(text.substr(text.size() - 16), "End Packet path\n");
  // makePath overwrites the pointer, so the first path is shut down here; TearDown takes care of
  // the second.
  shutdown_pkt_path(path, &worker.rec);
  makePath(true);
  EXPECT_NE(state().find("  hipd thread queue enabled\n"), std::string::npos);
}

TEST(EngineMessage, LayoutWithAndWithoutReason) {
  pkt_buf* p = pkt_alloc();
  // The fill pattern exposes any byte the builder leaves unwritten, above all in the 8 bytes that
  // must be zero.
  std::memset(p->data, 0xee, sizeof p->data);
  const in6_addr local = hitOf(1), peer = hitOf(2);
  build_engine_msg(p, ENGINE_MSG_IDLE_SA, htonl(0x01020304), &local, &peer, ENGINE_IDLE_UAL_EXCEEDED);
  EXPECT_EQ(p->flags, PKT_FLAG_ENGINE_MSG);
  EXPECT_EQ(p->offset, 64);
  // 4 + 8 + 16 + 16 + 4 bytes up to and including the type make 48, and the reason adds one.
  EXPECT_EQ(p->len, 49);
  EXPECT_EQ(p->dst_addr.sin6_family, 0);
  const Bytes b = contents(p);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 4), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(Bytes(b.begin() + 4, b.begin() + 12), zeros(8));
  EXPECT_EQ(std::memcmp(b.data() + 12, &local, 16), 0);
  EXPECT_EQ(std::memcmp(b.data() + 28, &peer, 16), 0);
  uint32_t type;
  std::memcpy(&type, b.data() + 44, 4);
  EXPECT_EQ(type, ENGINE_MSG_IDLE_SA);
  EXPECT_EQ(b[48], ENGINE_IDLE_UAL_EXCEEDED);
  // A reason of -1 means no reason byte, so the length falls to 48, and null HITs are written as
  // zeros over the earlier ones. The type is in host byte order, so the expected 2, 0, 0, 0 is for
  // a little-endian machine.
  build_engine_msg(p, ENGINE_MSG_SA_EXPIRED, 0, nullptr, nullptr, -1);
  EXPECT_EQ(p->len, 48);
  EXPECT_EQ(contents(p), cat({zeros(44), Bytes{2, 0, 0, 0}}));
  std::free(p);
}

TEST(LsiGlobals, TapMacAndDomainFollowTheLsi) {
  useLocalIdentity();
  EXPECT_STREQ(g_lsi.tap_mac_text, "4a:06:6a:02:03:04");
  l3_domain* domain = setup_lsi_l3_domain();
  ASSERT_NE(domain, nullptr);
  const std::string out = written_text([&](FILE* f) { l3_domain_externalize(domain, f); });
  EXPECT_NE(out.find("1.2.3.4/8"), std::string::npos) << out;
  EXPECT_NE(out.find("2001:1a::1/28"), std::string::npos) << out;
  shutdown_l3_domain(domain);
}

}  // namespace
}  // namespace velomar::test
