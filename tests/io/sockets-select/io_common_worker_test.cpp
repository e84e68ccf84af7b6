// The worker thread: how readers and workers pick a queue, how a worker
// hands its path's output to writers and the websocket transport, and its
// loop on the process clock.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../../dp/DpHarness.h"
#include "Background.h"
#include "FakeTransport.h"
#include "ManualClock.h"
#include "Subprocess.h"
#include "io/sockets-select/io_common.h"
#include "io/sockets-select/wsclient.h"
#include "usermode/hip_umh_main.h"
#include "util/pkt_queue.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"
#include "vantor-common/qvl-basic/threads/threadmon.h"

namespace velomar::test {
namespace {

using namespace std::chrono_literals;
using namespace velomar::test::dp;

pkt_buf* withData(const std::vector<uint8_t>& bytes) {
  pkt_buf* p = pkt_alloc();
  pkt_reset(p);
  p->offset = 64;
  p->len = static_cast<int32_t>(bytes.size());
  std::memcpy(p->data + 64, bytes.data(), bytes.size());
  return p;
}

// A datagram to a peer on the underlay with `lead` as its first bytes.
pkt_buf* datagramTo(const char* v4, const std::vector<uint8_t>& lead) {
  std::vector<uint8_t> bytes = lead;
  bytes.resize(40, 0x5a);
  pkt_buf* p = withData(bytes);
  auto* dst = reinterpret_cast<sockaddr_in*>(&p->dst_addr);
  dst->sin_family = AF_INET;
  dst->sin_port = htons(10500);
  inet_pton(AF_INET, v4, &dst->sin_addr);
  return p;
}

pkt_buf* frameTo(const std::vector<uint8_t>& mac) {
  std::vector<uint8_t> bytes = mac;
  bytes.resize(60, 0);
  return withData(bytes);
}

const std::vector<uint8_t> kMac1{0x52, 0x54, 0x00, 0x12, 0x34, 0x01};
const std::vector<uint8_t> kMac2{0x52, 0x54, 0x00, 0x12, 0x34, 0x02};
const std::vector<uint8_t> kBroadcast{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

struct SelectCase {
  const char* name;
  bool frame;  // by frame (destination MAC) or by datagram (first word)
  std::vector<uint8_t> lead;
  uint32_t queues;
  uint32_t index;
};

std::ostream& operator<<(std::ostream& os, const SelectCase& c) {
  return os << c.name;
}

class QueueSelection : public ::testing::TestWithParam<SelectCase> {};

TEST_P(QueueSelection, PicksTheQueueOfItsFlow) {
  const SelectCase& c = GetParam();
  pkt_buf* p = c.frame ? frameTo(c.lead) : datagramTo("192.0.2.1", c.lead);
  EXPECT_EQ(c.frame ? queue_by_frame(p, c.queues) : queue_by_datagram(p, c.queues), c.index);
  std::free(p);
}

INSTANTIATE_TEST_SUITE_P(Vectors, QueueSelection,
                         ::testing::Values(SelectCase{"mac1_of_4", true, kMac1, 4, 1},
                                           SelectCase{"mac1_of_3", true, kMac1, 3, 0},
                                           SelectCase{"mac2_of_3", true, kMac2, 3, 1},
                                           SelectCase{"mac1_of_1", true, kMac1, 1, 0},
                                           SelectCase{"broadcast_of_4", true, kBroadcast, 4, 0},
                                           SelectCase{"broadcast_of_7", true, kBroadcast, 7, 0},
                                           SelectCase{"spi_of_4", false, {0x12, 0x34, 0x56, 0x78}, 4, 1},
                                           SelectCase{"spi_of_2", false, {0x12, 0x34, 0x56, 0x78}, 2, 0},
                                           SelectCase{"all_ones_of_3", false, {0xff, 0xff, 0xff, 0xff}, 3, 2},
                                           SelectCase{"hip_control_of_5", false, {0, 0, 0, 0}, 5, 0},
                                           SelectCase{"spi_of_1", false, {0xff, 0xff, 0xff, 0xff}, 1, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(QueueSelectionHash, MatchesTheKnownValues) {
  EXPECT_EQ(frame_hash(kMac1.data()), 0x4a1ad040u);
  EXPECT_EQ(frame_hash(kMac2.data()), 0x74dbd040u);
  EXPECT_EQ(frame_hash(kBroadcast.data()), 0u);
}

TEST(QueueSelectionHash, StaysInRangeForEveryQueueCount) {
  for (uint32_t n = 0; n <= 64; ++n)
    for (uint32_t x : {0u, 1u, 0x7fffffffu, 0x80000000u, 0xfffffff0u, 0xffffffffu, 0x4a1ad040u})
      EXPECT_LT(queue_range(x, n), n == 0 ? 1 : n) << "x=" << x << " n=" << n;
}

// A short packet is hashed over what it has, never past its end.
TEST(QueueSelectionHash, ShortPacketsHashAsZeroPadded) {
  pkt_buf* shortOne = datagramTo("192.0.2.1", {});
  shortOne->len = 2;
  shortOne->data[64] = 0xff;
  shortOne->data[65] = 0xff;
  shortOne->data[66] = 0x12;  // beyond len: must not count
  pkt_buf* padded = datagramTo("192.0.2.1", {0xff, 0xff, 0, 0});
  EXPECT_EQ(queue_by_datagram(shortOne, 7), queue_by_datagram(padded, 7));
  std::free(shortOne);
  std::free(padded);
}

// An Ethernet frame of an IPv4 or IPv6 packet of protocol `proto` between
// two addresses (the last byte given) and ports; `vlan` adds a tag,
// `fragment` sets an IPv4 fragment offset.
struct FlowFrameSpec {
  bool v6 = false;
  uint8_t proto = 6;
  uint8_t src = 1, dst = 2;
  uint16_t sport = 40000, dport = 5201;
  bool vlan = false;
  bool fragment = false;
};

pkt_buf* flowFrameWorker(const FlowFrameSpec& s) {
  std::vector<uint8_t> f = kMac1;
  f.insert(f.end(), kMac2.begin(), kMac2.end());
  if (s.vlan) f.insert(f.end(), {0x81, 0x00, 0x00, 0x07});
  if (!s.v6) {
    f.insert(f.end(),
             {0x08, 0x00, 0x45, 0, 0, 60, 0, 1, 0, 0, 64, s.proto, 0, 0, 10, 0, 0, s.src, 10, 0, 0, s.dst});
    if (s.fragment) f[f.size() - 14] = 0x01;  // offset 256 bytes
  } else {
    f.insert(f.end(), {0x86, 0xdd, 0x60, 0, 0, 0, 0, 20, s.proto, 64});
    for (uint8_t last : {s.src, s.dst}) {
      f.insert(f.end(), {0x20, 0x01, 0x0d, 0xb8});
      f.insert(f.end(), 11, 0);
      f.push_back(last);
    }
  }
  f.insert(f.end(), {static_cast<uint8_t>(s.sport >> 8), static_cast<uint8_t>(s.sport),
                     static_cast<uint8_t>(s.dport >> 8), static_cast<uint8_t>(s.dport)});
  f.resize(f.size() + 16, 0);
  return withData(f);
}

uint32_t flowQueue(const FlowFrameSpec& s, uint32_t n) {
  pkt_buf* p = flowFrameWorker(s);
  const uint32_t q = queue_by_flow(p, n);
  std::free(p);
  return q;
}

// A flow's frames share a queue whichever way they go and whatever their
// contents; TCP and UDP flows of one pair of hosts spread by their ports.
TEST(QueueByFlow, OneQueuePerFlowAndFlowsSpread) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    for (uint8_t proto : {uint8_t{6}, uint8_t{17}}) {
      FlowFrameSpec a;
      a.v6 = v6;
      a.proto = proto;
      FlowFrameSpec back = a;
      std::swap(back.src, back.dst);
      std::swap(back.sport, back.dport);
      EXPECT_EQ(flowQueue(a, 4), flowQueue(back, 4)) << "both directions of a flow";
      FlowFrameSpec tagged = a;
      tagged.vlan = true;
      EXPECT_EQ(flowQueue(a, 4), flowQueue(tagged, 4)) << "behind a VLAN tag";
      std::vector<int> used(4, 0);
      for (uint16_t port = 40000; port < 40064; ++port) {
        FlowFrameSpec f = a;
        f.sport = port;
        used[flowQueue(f, 4)]++;
      }
      for (uint32_t q = 0; q < 4; ++q)
        EXPECT_GT(used[q], 4) << "64 flows leave queue " << q << " nearly idle";
    }
  }
}

// Ports count only where they are read safely: not for another protocol,
// not in a fragment; a frame that is no IP packet goes by its MAC.
TEST(QueueByFlow, PortsOnlyWhereTheyAreThere) {
  auto spread = [](FlowFrameSpec base) {
    std::vector<int> used(4, 0);
    for (uint16_t port = 40000; port < 40064; ++port) {
      base.sport = port;
      used[flowQueue(base, 4)]++;
    }
    return static_cast<int>(std::count_if(used.begin(), used.end(), [](int n) { return n > 0; }));
  };
  FlowFrameSpec icmp;
  icmp.proto = 1;
  EXPECT_EQ(spread(icmp), 1) << "ICMP: the bytes behind the header are no ports";
  FlowFrameSpec fragment;
  fragment.fragment = true;
  EXPECT_EQ(spread(fragment), 1) << "a fragment carries no ports";
  pkt_buf* arp = frameTo(kMac1);
  arp->data[64 + 12] = 0x08;
  arp->data[64 + 13] = 0x06;
  EXPECT_EQ(queue_by_flow(arp, 4), queue_by_frame(arp, 4));
  arp->len = 10;
  EXPECT_EQ(queue_by_flow(arp, 4), queue_by_frame(arp, 4)) << "a cut frame";
  EXPECT_EQ(queue_by_flow(arp, 1), 0u);
  std::free(arp);
}

// A worker made by init_worker, with the test's writer queues and no thread
// until a test starts one.
class WorkerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ensureDaemonTables(); }
  void SetUp() override {
    // No transport unless a test installs one; the real one comes back after.
    savedStart = wsclient_start_for_workers();
    wsclient_start_for_workers() = io::FakeTransport::none;
    hip_conf_set_defaults();
    useLocalIdentity();
    protocol = alloc_pkt_queue("protocol", 0, true);
    input = alloc_pkt_queue("worker", 0, true);
    ASSERT_NE(protocol, nullptr);
    ASSERT_NE(input, nullptr);
  }
  pkt_queue* (*savedStart)(pkt_queue*, bool) = nullptr;
  void TearDown() override {
    wsclient_start_for_workers() = savedStart;
    // Outside the running state the thread only flushes and frees.
    if (worker != nullptr) worker_thread(worker);
    queues.push_back(protocol);
    queues.push_back(input);
    for (pkt_queue* q : queues) {
      pkt_buf* p = nullptr;
      while (pkt_queue_dequeue_batch(q, &p, 1) == 1) std::free(p);
      release_pkt_queue(q);
    }
  }
  void makeWorker(uint32_t writerCount) {
    for (uint32_t i = 0; i < writerCount; ++i)
      writers.push_back(alloc_pkt_queue("writer", static_cast<int>(i), true));
    queues.insert(queues.end(), writers.begin(), writers.end());
    worker = init_worker(0, nullptr, protocol, input, writerCount, writers.data(), 1);
    ASSERT_NE(worker, nullptr);
    ASSERT_NE(worker->row, nullptr);
  }
  std::vector<pkt_buf*> drain(pkt_queue* q) {
    std::vector<pkt_buf*> out;
    pkt_buf* p = nullptr;
    while (pkt_queue_dequeue_batch(q, &p, 1) == 1) out.push_back(p);
    return out;
  }
  void freeAll(const std::vector<pkt_buf*>& pkts) {
    for (pkt_buf* p : pkts) std::free(p);
  }

  pkt_queue* protocol = nullptr;
  pkt_queue* input = nullptr;
  std::vector<pkt_queue*> writers;
  std::vector<pkt_queue*> queues;  // released at the end
  worker_rec* worker = nullptr;
};

TEST_F(WorkerTest, RefusesMissingQueues) {
  pkt_queue* one = alloc_pkt_queue("writer", 0, true);
  queues.push_back(one);
  pkt_queue* withHole[2] = {one, nullptr};
  EXPECT_EQ(init_worker(0, nullptr, protocol, nullptr, 1, withHole, 1), nullptr);
  EXPECT_EQ(init_worker(0, nullptr, protocol, input, 2, withHole, 1), nullptr);
}

TEST_F(WorkerTest, UnderlayPacketsGoToTheirWriterInOrderAndMarkItForWakeUp) {
  makeWorker(4);
  pktbuf_ring ring{};
  pktbuf_ring_put(&ring, datagramTo("192.0.2.1", {0x12, 0x34, 0x56, 0x78}));
  pktbuf_ring_put(&ring, datagramTo("192.0.2.2", {0x12, 0x34, 0x56, 0x78}));
  pktbuf_ring_put(&ring, datagramTo("192.0.2.3", {0, 0, 0, 0}));  // a HIP control packet
  EXPECT_EQ(worker_tx_underlay_pkts(worker, &ring), 3);
  EXPECT_EQ(PKTBUF_RING_LEN(&ring), 0u);
  EXPECT_EQ(worker->notify_mask, 0b11u);

  const auto w1 = drain(writers[1]);
  ASSERT_EQ(w1.size(), 2u);
  EXPECT_EQ(reinterpret_cast<sockaddr_in*>(&w1[0]->dst_addr)->sin_addr.s_addr, inet_addr("192.0.2.1"));
  EXPECT_EQ(reinterpret_cast<sockaddr_in*>(&w1[1]->dst_addr)->sin_addr.s_addr, inet_addr("192.0.2.2"));
  const auto w0 = drain(writers[0]);
  EXPECT_EQ(w0.size(), 1u);
  freeAll(w1);
  freeAll(w0);
}

TEST_F(WorkerTest, OverlayFramesGoToTheWriterOfTheirDestinationMac) {
  makeWorker(4);
  pktbuf_ring ring{};
  pktbuf_ring_put(&ring, frameTo(kMac1));
  pktbuf_ring_put(&ring, frameTo(kBroadcast));
  EXPECT_EQ(worker_tx_overlay_pkts(worker, &ring), 2);
  EXPECT_EQ(worker->notify_mask, 0b11u);
  const auto w1 = drain(writers[1]);
  const auto w0 = drain(writers[0]);
  EXPECT_EQ(w1.size(), 1u);
  EXPECT_EQ(w0.size(), 1u);
  freeAll(w1);
  freeAll(w0);
}

struct FullCase {
  const char* name;
  bool overlay;
};

std::ostream& operator<<(std::ostream& os, const FullCase& c) {
  return os << c.name;
}

class WorkerFullQueue : public WorkerTest, public ::testing::WithParamInterface<FullCase> {};

// The writer queue has room for 5 of 8: the 6th is dropped and counted, the
// last two wait in the ring for the path's next call.
TEST_P(WorkerFullQueue, DropsOneAndKeepsTheRest) {
  makeWorker(1);
  std::vector<pkt_buf*> filler;
  for (int i = 0; i < 250; ++i) filler.push_back(datagramTo("192.0.2.9", {1, 2, 3, 4}));
  ASSERT_EQ(pkt_queue_enqueue_batch(writers[0], filler.data(), 250), 250u);

  pktbuf_ring ring{};
  std::vector<pkt_buf*> sent;
  for (int i = 0; i < 8; ++i) {
    sent.push_back(GetParam().overlay ? frameTo(kMac1) : datagramTo("192.0.2.1", {9, 9, 9, 9}));
    pktbuf_ring_put(&ring, sent.back());
  }
  const uint32_t poolBefore = PKTBUF_RING_LEN(&worker->pool.free_pkts);
  const int queued =
      GetParam().overlay ? worker_tx_overlay_pkts(worker, &ring) : worker_tx_underlay_pkts(worker, &ring);
  EXPECT_EQ(queued, 5);
  EXPECT_EQ(worker->row->enqueue_failures, 1u);
  ASSERT_EQ(PKTBUF_RING_LEN(&ring), 2u);
  EXPECT_EQ(pktbuf_ring_get(&ring), sent[6]);
  EXPECT_EQ(pktbuf_ring_get(&ring), sent[7]);
  EXPECT_EQ(PKTBUF_RING_LEN(&worker->pool.free_pkts), poolBefore + 1);
  std::free(sent[6]);
  std::free(sent[7]);
}

INSTANTIATE_TEST_SUITE_P(Sides, WorkerFullQueue,
                         ::testing::Values(FullCase{"underlay", false}, FullCase{"overlay", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WorkerTest, PacketWithoutDestinationIsWarnedAndDroppedUncounted) {
  makeWorker(2);
  pktbuf_ring ring{};
  pkt_buf* lost = datagramTo("192.0.2.1", {0xde, 0xad, 0xbe, 0xef});
  lost->dst_addr.sin6_family = 0;
  lost->flags = 0x10;
  pktbuf_ring_put(&ring, lost);
  pktbuf_ring_put(&ring, datagramTo("192.0.2.1", {0x12, 0x34, 0x56, 0x78}));

  GlobalCapture capture;
  EXPECT_EQ(worker_tx_underlay_pkts(worker, &ring), 1);
  EXPECT_EQ(worker->row->enqueue_failures, 0u);
  int warnings = 0;
  for (const auto& l : capture.lines)
    warnings += l.level == QVL_LOGLEVEL_WARN &&
                l.content.find(
                    "worker_tx_underlay_pkts: received packet without valid destination address: "
                    "flags=0x10, len=40, dst.af=0, spi=0xdeadbeef") != std::string::npos;
  EXPECT_EQ(warnings, 1);
  freeAll(drain(writers[0]));
  freeAll(drain(writers[1]));
}

using io::FakeTransport;

pkt_buf* toHit(const in6_addr& hit) {
  pkt_buf* p = datagramTo("192.0.2.1", {0x12, 0x34, 0x56, 0x78});
  p->dst_addr = sockaddr_in6{};
  p->dst_addr.sin6_family = AF_INET6;
  p->dst_addr.sin6_addr = hit;
  return p;
}

TEST_F(WorkerTest, HitDestinationsStartTheTransportOnceAndWakeIt) {
  makeWorker(1);
  FakeTransport transport;
  transport.queue = alloc_pkt_queue("wsclient_tx", 0, true);
  queues.push_back(transport.queue);
  FakeTransport::current() = &transport;
  wsclient_start_for_workers() = FakeTransport::start;

  for (int round = 0; round < 2; ++round) {
    pktbuf_ring ring{};
    pktbuf_ring_put(&ring, toHit(kPeerHit));
    pktbuf_ring_put(&ring, datagramTo("192.0.2.1", {1, 1, 1, 1}));
    EXPECT_EQ(worker_tx_underlay_pkts(worker, &ring), 2);
    EXPECT_TRUE(pkt_queue_poll(transport.queue));
  }
  EXPECT_EQ(transport.starts, 1);
  EXPECT_FALSE(transport.protocol_thread);
  EXPECT_EQ(transport.reply, input);  // its packets come back to this worker
  const auto carried = drain(transport.queue);
  EXPECT_EQ(carried.size(), 2u);
  freeAll(carried);
  freeAll(drain(writers[0]));
}

TEST_F(WorkerTest, HitDestinationWithoutTransportIsAnEnqueueFailure) {
  makeWorker(1);
  pktbuf_ring ring{};
  pktbuf_ring_put(&ring, toHit(kPeerHit));
  EXPECT_EQ(worker_tx_underlay_pkts(worker, &ring), 0);
  EXPECT_EQ(worker->row->enqueue_failures, 1u);
}

// Both layouts take the relay transport from relay_transport: asked for on
// the first packet to a relayed peer and never again, whatever the answer,
// so a failed start costs one attempt and not one per packet.
struct RelayStartCase {
  const char* name;
  bool installed;    // a start function exists
  bool startWorks;   // and hands out a queue
  bool withReplies;  // the caller has a queue for the replies
  int starts;        // after two packets
  bool transport;    // both packets get one
  bool tried;
};

std::ostream& operator<<(std::ostream& os, const RelayStartCase& c) {
  return os << c.name;
}

class RelayTransportStart : public ::testing::TestWithParam<RelayStartCase> {
 protected:
  void SetUp() override { savedStart = wsclient_start_for_workers(); }
  void TearDown() override {
    wsclient_start_for_workers() = savedStart;
    FakeTransport::current() = nullptr;
    release_pkt_queue(replies);
    release_pkt_queue(transportQueue);
  }
  pkt_queue* (*savedStart)(pkt_queue*, bool) = nullptr;
  pkt_queue* replies = alloc_pkt_queue("wsclient_rx", 0, true);
  pkt_queue* transportQueue = alloc_pkt_queue("wsclient_tx", 0, true);
};

TEST_P(RelayTransportStart, AsksOnceWhateverTheAnswer) {
  const RelayStartCase& c = GetParam();
  FakeTransport fake;
  fake.queue = c.startWorks ? transportQueue : nullptr;
  FakeTransport::current() = &fake;
  wsclient_start_for_workers() = c.installed ? FakeTransport::start : FakeTransport::none;

  pkt_queue* transport = nullptr;
  bool tried = false;
  pkt_queue* replyQueue = c.withReplies ? replies : nullptr;
  for (int packet = 0; packet < 2; ++packet)
    EXPECT_EQ(relay_transport(&transport, &tried, replyQueue), c.transport ? transportQueue : nullptr)
        << "packet " << packet;
  EXPECT_EQ(fake.starts, c.starts);
  EXPECT_EQ(tried, c.tried);
  if (c.starts > 0) {
    EXPECT_EQ(fake.reply, replies);
    EXPECT_FALSE(fake.protocol_thread);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, RelayTransportStart,
    ::testing::Values(RelayStartCase{"started", true, true, true, 1, true, true},
                      RelayStartCase{"start_fails", true, false, true, 1, false, true},
                      RelayStartCase{"no_transport_built_in", false, false, true, 0, false, true},
                      // Not asked yet: the caller may still make its queue.
                      RelayStartCase{"no_reply_queue", true, true, false, 0, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The loop on a clock the test moves: a batch is counted once, ticks and
// heartbeats come only when the clock passes the deadline, and a stop ends
// the thread.
TEST_F(WorkerTest, LoopCountsBatchesAndTicksOnTheClock) {
  makeWorker(1);
  const int rc = inChild([this] {
    ManualClock clock;
    ScopedClock installed(clock);
    GlobalCapture capture;
    std::vector<pkt_buf*> batch;
    for (int i = 0; i < 3; ++i) batch.push_back(datagramTo("192.0.2.1", {0, 0, 0, 0}));
    if (pkt_queue_enqueue_batch(input, batch.data(), 3) != 3) return 101;
    worker_row* row = worker->row;
    singlemon beat;
    worker->monitor = &beat;
    set_g_state(HIP_STATE_RUNNING);
    std::thread thread([w = worker] { worker_thread(w); });
    worker = nullptr;  // the thread frees it

    int result = 0;
    if (!waitFor([&] { return tm_load(&row->rx_pkts) == 3; }, 20s)) result = 102;
    if (result == 0 && tm_load(&row->rx_hist[3]) != 1) result = 103;
    if (result == 0 && tm_load(&row->ticks) != 0) result = 104;
    clock.advance(1);
    if (result == 0 && !waitFor([&] { return tm_load(&row->ticks) == 1; }, 20s)) result = 105;
    clock.advance(49'999);  // 1 µs short of the next deadline
    pkt_buf* more = datagramTo("192.0.2.1", {0, 0, 0, 0});
    if (pkt_queue_enqueue_batch(input, &more, 1) != 1) result = 106;
    pkt_queue_notify(input);
    // That packet taken means a pass ran at this time: no tick in it.
    if (result == 0 && !waitFor([&] { return tm_load(&row->rx_pkts) == 4; }, 20s)) result = 107;
    if (result == 0 && tm_load(&row->ticks) != 1) result = 108;
    clock.advance(1);
    if (result == 0 && !waitFor([&] { return tm_load(&row->ticks) == 2; }, 20s)) result = 109;
    // The watchdog hears from the worker on every tick, and only then.
    if (result == 0 && beat.beats.load() != 2) result = 111;

    set_g_state(HIP_STATE_STOPPING);
    thread.join();
    bool said = false;
    for (const auto& l : capture.lines)
      said = said || l.content.find("worker thread 0 shutting down.") != std::string::npos;
    if (result == 0 && !said) result = 110;
    return result;
  });
  EXPECT_EQ(rc, 0);
}

TEST_F(WorkerTest, BusyBatchLeavesTheSparePoolAlone) {
  makeWorker(1);
  // A full spare pool when a batch arrives: none of it may be freed for it.
  while (PKTBUF_RING_ROOM(&worker->pool.free_pkts) > 0) pktbuf_ring_put(&worker->pool.free_pkts, pkt_alloc());
  const int rc = inChild([this] {
    ManualClock clock;
    ScopedClock installed(clock);
    std::vector<pkt_buf*> batch;
    for (int i = 0; i < 3; ++i) batch.push_back(datagramTo("192.0.2.1", {0, 0, 0, 0}));
    if (pkt_queue_enqueue_batch(input, batch.data(), 3) != 3) return 101;
    worker_row* row = worker->row;
    set_g_state(HIP_STATE_RUNNING);
    std::thread thread([w = worker] { worker_thread(w); });
    worker = nullptr;  // the thread frees it

    int result = 0;
    if (!waitFor([&] { return tm_load(&row->rx_pkts) == 3; }, 20s)) result = 102;
    // The tick ends the pass that took the batch.
    clock.advance(1);
    if (result == 0 && !waitFor([&] { return tm_load(&row->ticks) == 1; }, 20s)) result = 103;
    // At most the batch's own packets could have been freed on the way.
    if (result == 0 && tm_load(&row->pool.pkts_released) > 3) result = 104;
    set_g_state(HIP_STATE_STOPPING);
    thread.join();
    return result;
  });
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace velomar::test
