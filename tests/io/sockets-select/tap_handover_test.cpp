// TAP-bound frames handed between I/O workers: each flow's frames go to the
// worker its flow hashes to, in the order they were handed over; floods
// and frames for a worker that has left stay with the sender; an owner
// asleep is woken, one awake is not. On a real multi-queue TAP, workers
// that release a mixed stream in turn (as an ordered release does) get
// every flow's frames to the device in order.
#include "io/sockets-select/tap_handover.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../support/Netns.h"
#include "../../support/Root.h"
#include "ChannelRecords.h"
#include "io/sockets-select/io_common.h"
#include "io/sockets-select/io_posix.h"
#include "vantor-common/qvl-basic/linux/LinuxNamespaces.h"

namespace {

using velomar::test::TestNetns;
using velomar::test::uniqueIfName;
using velomar::test::io::frameChannel;
using velomar::test::io::Mac;

const Mac kTapMacHandover{0x02, 0x42, 0, 0, 0, 0x31};

// An IPv4 UDP frame of flow `flow` carrying (flow, seq), for port group 1.
// Its destination MAC is not the device's: the kernel's IP layer drops it.
pkt_buf* flowFrameHandover(uint16_t flow, uint32_t seq) {
  pkt_buf* p = pkt_alloc();
  pkt_reset(p);
  uint8_t* f = pkt_data(p, 0);
  const uint8_t dst[6] = {0x02, 0x77, 0, 0, 0, 0x01};
  const uint8_t src[6] = {0x02, 0x77, 0, 0, 0, 0x02};
  std::memcpy(f, dst, 6);
  std::memcpy(f + 6, src, 6);
  f[12] = 0x08;
  f[13] = 0x00;
  uint8_t* ip = f + 14;
  std::memset(ip, 0, 20);
  ip[0] = 0x45;
  ip[2] = 0;
  ip[3] = 20 + 8 + 8;
  ip[8] = 64;
  ip[9] = 17;
  const uint8_t s[4] = {10, 9, 0, 1}, d[4] = {10, 9, 0, 2};
  std::memcpy(ip + 12, s, 4);
  std::memcpy(ip + 16, d, 4);
  uint8_t* udp = ip + 20;
  const uint16_t sp = htons(static_cast<uint16_t>(40000 + flow)), dp = htons(5001);
  std::memcpy(udp, &sp, 2);
  std::memcpy(udp + 2, &dp, 2);
  udp[4] = 0;
  udp[5] = 16;
  udp[6] = udp[7] = 0;
  const uint16_t fl = htons(flow);
  const uint32_t sq = htonl(seq);
  std::memcpy(udp + 8, &fl, 2);
  std::memcpy(udp + 10, &sq, 4);
  p->len = 14 + 20 + 8 + 8;
  p->in.port_group_id = -1;
  p->out.port_group_id = 1;
  return p;
}

struct FlowSeq {
  uint16_t flow;
  uint32_t seq;
};

FlowSeq flowSeqOf(const uint8_t* frame) {
  uint16_t fl;
  uint32_t sq;
  std::memcpy(&fl, frame + 14 + 20 + 8, 2);
  std::memcpy(&sq, frame + 14 + 20 + 10, 4);
  return {ntohs(fl), ntohl(sq)};
}

uint32_t ownerOfHandover(uint16_t flow, uint32_t workers) {
  pkt_buf* p = flowFrameHandover(flow, 0);
  const uint32_t to = queue_by_flow(p, workers);
  std::free(p);
  return to;
}

// Flows of which each worker of `workers` owns at least one, by the hash.
std::vector<uint16_t> flowsOwnedByEach(uint32_t workers, int perWorker) {
  std::vector<uint16_t> flows;
  std::vector<int> owned(workers, 0);
  for (uint16_t f = 1; f < 2000 && flows.size() < workers * static_cast<size_t>(perWorker); ++f) {
    const uint32_t to = ownerOfHandover(f, workers);
    if (owned[to] < perWorker) {
      owned[to]++;
      flows.push_back(f);
    }
  }
  return flows;
}

// One worker's side without threads or devices: its channel record and
// transmit ring (nothing is written), and its pool.
struct SideHandover {
  std::vector<io_chan> chans{frameChannel(IO_CHAN_TAP, 1, kTapMacHandover)};
  pktbuf_ring tx{};
  dp_pool pool{};
  overlay_tx_chans local{chans.data(), &tx, 1, &pool};
  ~SideHandover() {
    pktbuf_ring_free_all(&tx);
    dp_pool_release(&pool, &pool.free_pkts);
  }
};

std::vector<FlowSeq> ringContents(pktbuf_ring* ring) {
  std::vector<FlowSeq> out;
  for (uint32_t i = 0; i < PKTBUF_RING_LEN(ring); ++i)
    out.push_back(flowSeqOf(pkt_cdata(ring->pkts[(ring->head + i) & PKTBUF_RING_MASK], 0)));
  return out;
}

TEST(TapHandover, EachFlowGoesToItsOwnerInOrder) {
  tap_handover* h = alloc_tap_handover(2);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(alloc_tap_handover(1), nullptr) << "one worker writes its own frames";
  SideHandover sides[2];
  const std::vector<uint16_t> flows = flowsOwnedByEach(2, 1);
  ASSERT_EQ(flows.size(), 2u);
  const uint16_t mine = ownerOfHandover(flows[0], 2) == 0 ? flows[0] : flows[1];
  const uint16_t theirs = mine == flows[0] ? flows[1] : flows[0];

  // Worker 0 opened frames of both flows, one flood among them.
  pktbuf_ring opened{};
  for (uint32_t seq = 0; seq < 6; ++seq)
    pktbuf_ring_put(&opened, flowFrameHandover(seq % 2 ? mine : theirs, seq));
  pkt_buf* flood = flowFrameHandover(theirs, 99);
  flood->out.port_group_id = 0;
  pktbuf_ring_put(&opened, flood);
  EXPECT_EQ(tap_handover_take(h, 0, &opened, &sides[0].local), 7u);
  EXPECT_EQ(PKTBUF_RING_LEN(&opened), 0u);
  ASSERT_EQ(PKTBUF_RING_LEN(&sides[0].tx), 1u) << "a flood is written by whoever has it";
  EXPECT_EQ(ringContents(&sides[0].tx)[0].seq, 99u);
  EXPECT_EQ(tap_handover_backlog(h, 0), 6u);

  // Owner 1 sleeps: the hand-over wakes it. Owner 0 is the sender itself.
  EXPECT_FALSE(tap_handover_sleep(h, 1));
  ASSERT_TRUE(tap_handover_flush(h, 0));
  pollfd p{tap_handover_wait_fd(h, 1), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 1) << "the sleeping owner is woken";
  tap_handover_awake(h, 1, true);
  EXPECT_EQ(::poll(&p, 1, 0), 0);

  pktbuf_ring in0{}, in1{};
  tap_handover_receive(h, 0, &in0);
  tap_handover_receive(h, 1, &in1);
  std::vector<FlowSeq> got0 = ringContents(&in0), got1 = ringContents(&in1);
  ASSERT_EQ(got0.size(), 3u);
  ASSERT_EQ(got1.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got0[i].flow, mine);
    EXPECT_EQ(got0[i].seq, 2 * i + 1);
    EXPECT_EQ(got1[i].flow, theirs);
    EXPECT_EQ(got1[i].seq, 2 * i);
  }
  pktbuf_ring_free_all(&in0);
  pktbuf_ring_free_all(&in1);

  // An owner awake is not woken; one that finds frames waiting does not
  // sleep.
  pktbuf_ring more{};
  pktbuf_ring_put(&more, flowFrameHandover(theirs, 7));
  tap_handover_take(h, 0, &more, &sides[0].local);
  ASSERT_TRUE(tap_handover_flush(h, 0));
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "an owner awake is not woken";
  EXPECT_TRUE(tap_handover_sleep(h, 1)) << "frames wait: no sleep";

  // Owner 1 leaves: its waiting frame is dropped, and frames for it are
  // written by the sender from then on.
  tap_handover_leave(h, 1, &sides[1].pool);
  pktbuf_ring_put(&more, flowFrameHandover(theirs, 8));
  EXPECT_EQ(tap_handover_take(h, 0, &more, &sides[0].local), 1u);
  EXPECT_EQ(PKTBUF_RING_LEN(&sides[0].tx), 2u);
  tap_handover_leave(h, 0, &sides[0].pool);
}

// A stage that its owner's inbox cannot take stays with the sender, and a
// full stage stops the take: nothing is lost or passed over.
TEST(TapHandover, FullInboxAndStageHoldFramesBack) {
  tap_handover* h = alloc_tap_handover(2);
  ASSERT_NE(h, nullptr);
  SideHandover sides[2];
  const std::vector<uint16_t> flows = flowsOwnedByEach(2, 1);
  ASSERT_EQ(flows.size(), 2u);
  const uint16_t theirs = ownerOfHandover(flows[0], 2) == 1 ? flows[0] : flows[1];
  uint32_t next = 0;
  uint32_t handed = 0;
  // 255 fit the inbox; the stage keeps the rest until the owner reads.
  for (int round = 0; round < 5; ++round) {
    pktbuf_ring batch{};
    while (PKTBUF_RING_ROOM(&batch) > 0) pktbuf_ring_put(&batch, flowFrameHandover(theirs, next++));
    handed += tap_handover_take(h, 0, &batch, &sides[0].local);
    if (PKTBUF_RING_LEN(&batch) > 0) {
      EXPECT_FALSE(tap_handover_flush(h, 0));
      pktbuf_ring_free_all(&batch);
      break;
    }
    tap_handover_flush(h, 0);
  }
  EXPECT_LT(handed, 5u * 64u);
  uint32_t expect = 0;
  pktbuf_ring in{};
  for (int i = 0; i < 20 && expect < handed; ++i) {
    tap_handover_receive(h, 1, &in);
    for (const FlowSeq& fs : ringContents(&in)) EXPECT_EQ(fs.seq, expect++);
    pktbuf_ring_free_all(&in);
    tap_handover_flush(h, 0);
  }
  EXPECT_EQ(expect, handed);
  EXPECT_EQ(tap_handover_backlog(h, 0), 0u);
  tap_handover_leave(h, 0, &sides[0].pool);
  tap_handover_leave(h, 1, &sides[1].pool);
}

// ---- on a real multi-queue TAP ------------------------------------------------

// Opens queue after queue of one multi-queue TAP in a namespace of the
// test's own, and a packet socket that sees what the device received.
class MultiQueueTap {
 public:
  explicit MultiQueueTap(int queues) : ns_(std::make_unique<TestNetns>("mqt")) {
    inside_ = std::make_unique<LXNS::ScopedNamespace>(ns_->name(), "tap_handover_test");
    name_ = uniqueIfName("mq");
    for (int i = 0; i < queues; ++i) {
      const int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
      EXPECT_GE(fd, 0);
      ifreq ifr{};
      std::strncpy(ifr.ifr_name, name_.c_str(), IFNAMSIZ - 1);
      ifr.ifr_flags = IFF_TAP | IFF_NO_PI | IFF_MULTI_QUEUE;
      EXPECT_EQ(::ioctl(fd, TUNSETIFF, &ifr), 0) << std::strerror(errno);
      fds.push_back(fd);
    }
    const auto quiet = ns_->exec({"sysctl", "-qw", "net.ipv6.conf." + name_ + ".disable_ipv6=1"});
    EXPECT_EQ(quiet.exitCode, 0) << quiet.err;
    ns_->ip({"link", "set", name_, "up"});
    capture = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_IP));
    EXPECT_GE(capture, 0);
    const int big = 16 << 20;
    ::setsockopt(capture, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    sockaddr_ll ll{};
    ll.sll_family = AF_PACKET;
    ll.sll_protocol = htons(ETH_P_IP);
    ll.sll_ifindex = static_cast<int>(if_nametoindex(name_.c_str()));
    EXPECT_EQ(::bind(capture, reinterpret_cast<sockaddr*>(&ll), sizeof ll), 0);
  }
  ~MultiQueueTap() {
    ::close(capture);
    for (int fd : fds) ::close(fd);
    inside_.reset();
    ns_.reset();
  }

  std::vector<int> fds;
  int capture = -1;

 private:
  std::unique_ptr<TestNetns> ns_;
  std::unique_ptr<LXNS::ScopedNamespace> inside_;
  std::string name_;
};

// Four workers release a stream of 16 flows in turn, a batch each (the
// order an ordered release keeps), and write what is handed to them on
// their own queue of the device. Every frame arrives once, and each flow's
// in the order of the stream.
TEST(TapHandoverDevice, FlowsReachAMultiQueueTapInOrder) {
  VELOMAR_REQUIRE_ROOT();
  constexpr uint32_t kWorkers = 4;
  constexpr uint32_t kBatch = 24;
  constexpr uint32_t kFrames = 4800;
  MultiQueueTap tap(kWorkers);
  ASSERT_EQ(tap.fds.size(), kWorkers);
  tap_handover* h = alloc_tap_handover(kWorkers);
  ASSERT_NE(h, nullptr);
  const std::vector<uint16_t> flows = flowsOwnedByEach(kWorkers, 4);
  ASSERT_EQ(flows.size(), 16u);

  std::atomic<uint32_t> turn{0};  // the next batch to release
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> written{0};
  auto nudge = [&](uint32_t worker) {
    const uint64_t one = 1;
    (void)!::write(tap_handover_wait_fd(h, worker), &one, sizeof one);
  };
  auto work = [&](uint32_t self) {
    io_chan chan = frameChannel(IO_CHAN_TAP, 1, kTapMacHandover, tap.fds[self]);
    chan.name = const_cast<char*>("mq");
    pktbuf_ring tx{}, in{}, batch{};
    dp_pool pool{};
    overlay_tx_chans local{&chan, &tx, 1, &pool};
    // Sent buffers go back to the pool, emptied first when it is full.
    auto send_all = [&] {
      while (PKTBUF_RING_LEN(&tx) > 0) {
        if (PKTBUF_RING_ROOM(&pool.free_pkts) < PKTBUF_RING_LEN(&tx)) dp_pool_release(&pool, &pool.free_pkts);
        written += static_cast<uint32_t>(send_tap_batch(&chan, &tx, &pool.free_pkts));
      }
    };
    while (!stop.load()) {
      const uint32_t t = turn.load();
      const uint32_t batches = kFrames / kBatch;
      if (t < batches && t % kWorkers == self) {
        // This worker's turn: the batch is taken and handed over whole
        // before the next worker's turn.
        for (uint32_t i = 0; i < kBatch; ++i) {
          const uint32_t n = t * kBatch + i;
          const uint32_t f = (n * 7 + n / 5) % 16;
          pktbuf_ring_put(&batch, flowFrameHandover(flows[f], n));
        }
        for (;;) {
          tap_handover_take(h, self, &batch, &local);
          if (tap_handover_flush(h, self) && PKTBUF_RING_LEN(&batch) == 0) break;
          // An inbox or a ring is full: this worker's own empties meanwhile.
          tap_handover_receive(h, self, &in);
          tap_deliver_overlay_pkts(&local, &in);
          send_all();
        }
        turn.store(t + 1);
        nudge((self + 1) % kWorkers);
        // What stays with this worker is written after its turn, while the
        // next worker releases: as a worker goes on with its pass.
        send_all();
      }
      tap_handover_receive(h, self, &in);
      tap_deliver_overlay_pkts(&local, &in);
      send_all();
      if (PKTBUF_RING_LEN(&in) > 0) continue;
      const uint32_t now = turn.load();
      if (now < batches && now % kWorkers == self) continue;
      if (tap_handover_sleep(h, self)) {
        tap_handover_awake(h, self, false);
        continue;
      }
      // Asleep until frames come, the turn passes here, or the end.
      pollfd p{tap_handover_wait_fd(h, self), POLLIN, 0};
      const int rc = ::poll(&p, 1, -1);
      tap_handover_awake(h, self, rc > 0);
    }
    dp_pool_release(&pool, &in);
    dp_pool_release(&pool, &tx);
    tap_handover_leave(h, self, &pool);
    dp_pool_release(&pool, &pool.free_pkts);
  };
  std::vector<std::thread> threads;
  for (uint32_t i = 0; i < kWorkers; ++i) threads.emplace_back(work, i);

  std::map<uint16_t, uint32_t> last;
  std::vector<uint8_t> seen(kFrames, 0);
  uint32_t got = 0, disorder = 0, twice = 0;
  uint8_t buf[2048];
  // A generous bound for a loaded machine; the frames normally arrive in
  // well under a second.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (got < kFrames && std::chrono::steady_clock::now() < give_up) {
    pollfd p{tap.capture, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    for (;;) {
      sockaddr_ll from{};
      socklen_t fl = sizeof from;
      const ssize_t n = ::recvfrom(tap.capture, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n < 0) break;
      if (n < 14 + 20 + 8 + 8 || from.sll_pkttype == PACKET_OUTGOING) continue;
      const FlowSeq fs = flowSeqOf(buf);
      if (fs.seq >= kFrames) continue;
      if (seen[fs.seq]++ != 0) twice++;
      auto it = last.find(fs.flow);
      if (it != last.end() && fs.seq < it->second) disorder++;
      last[fs.flow] = fs.seq;
      got++;
    }
  }
  stop.store(true);
  for (uint32_t i = 0; i < kWorkers; ++i) nudge(i);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(got, kFrames) << "written " << written.load();
  EXPECT_EQ(twice, 0u);
  EXPECT_EQ(disorder, 0u) << "a flow's frames reached the device out of order";
}

}  // namespace
