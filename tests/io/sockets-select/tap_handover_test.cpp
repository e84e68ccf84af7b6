// TAP-bound frames handed between I/O workers: the worker that opened them
// writes none of their flows itself; each flow goes to one other worker, in
// the order it was handed over; floods, ICMP and frames for a worker that
// has left stay with the sender; an owner asleep is woken, one awake is not,
// and no owner sleeps on frames handed to it. On a real multi-queue TAP
// every flow's frames reach the device once and in order.
#include "io/sockets-select/tap_handover.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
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
// The clock the hand-over's flow table is given: within one idle period.
constexpr long kNow = 1000000;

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

uint32_t ownerOfHandover(tap_handover* h, uint32_t sender, uint16_t flow) {
  pkt_buf* p = flowFrameHandover(flow, 0);
  const uint32_t to = tap_handover_owner(h, sender, p, kNow);
  std::free(p);
  return to;
}

// `perOwner` flows for each worker other than `sender`, as the sender's
// frames pick their owners.
std::vector<uint16_t> flowsOwnedByOthers(tap_handover* h, uint32_t workers, uint32_t sender, int perOwner) {
  std::vector<uint16_t> flows;
  std::vector<int> owned(workers, 0);
  const size_t want = (workers - 1) * static_cast<size_t>(perOwner);
  for (uint16_t f = 1; f < 2000 && flows.size() < want; ++f) {
    const uint32_t to = ownerOfHandover(h, sender, f);
    if (owned[to] < perOwner) {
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

// The owner is never the sender, is the same for both directions of a
// flow, and the flows of one sender spread over all the others.
TEST(TapHandover, OwnersAreTheOtherWorkers) {
  constexpr uint32_t kWorkers = 4;
  tap_handover* h = alloc_tap_handover(kWorkers);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(alloc_tap_handover(1), nullptr) << "one worker writes its own frames";
  for (uint32_t sender = 0; sender < kWorkers; ++sender) {
    std::vector<int> owned(kWorkers, 0);
    for (uint16_t f = 1; f <= 64; ++f) {
      pkt_buf* there = flowFrameHandover(f, 0);
      pkt_buf* back = flowFrameHandover(f, 0);
      uint8_t* ip = pkt_data(back, 0) + 14;
      std::swap_ranges(ip + 12, ip + 16, ip + 16);
      std::swap_ranges(ip + 20, ip + 22, ip + 22);
      const uint32_t to = tap_handover_owner(h, sender, there, kNow);
      EXPECT_EQ(to, tap_handover_owner(h, sender, back, kNow)) << "flow " << f << " both ways";
      ASSERT_LT(to, kWorkers);
      owned[to]++;
      std::free(there);
      std::free(back);
    }
    EXPECT_EQ(owned[sender], 0) << "sender " << sender << " owns a flow it opened";
    for (uint32_t w = 0; w < kWorkers; ++w)
      if (w != sender) EXPECT_GT(owned[w], 4) << "sender " << sender << " leaves worker " << w << " idle";
  }
  SideHandover sides[kWorkers];
  for (uint32_t i = 0; i < kWorkers; ++i) tap_handover_leave(h, i, &sides[i].pool);
}

// A few long flows spread evenly: each new flow goes to the next owner in
// turn, and keeps it while it lasts, whatever its hash. Past the table's
// reach (a crowd of flows) the hash decides, still never the sender and
// still one owner per flow.
TEST(TapHandover, NewFlowsGoToTheOwnersInTurn) {
  constexpr uint32_t kWorkers = 4;
  tap_handover* h = alloc_tap_handover(kWorkers);
  ASSERT_NE(h, nullptr);
  for (uint32_t sender : {0u, 2u}) {
    SCOPED_TRACE("sender " + std::to_string(sender));
    // Four flows that a hash over the three owners puts on one.
    std::vector<uint16_t> flows;
    for (uint16_t f = static_cast<uint16_t>(1 + 100 * sender); flows.size() < 4; ++f) {
      pkt_buf* p = flowFrameHandover(f, 0);
      if (queue_by_flow(p, kWorkers - 1) == 0) flows.push_back(f);
      std::free(p);
    }
    std::vector<int> owned(kWorkers, 0);
    std::map<uint16_t, uint32_t> first;
    for (uint16_t f : flows) {
      first[f] = ownerOfHandover(h, sender, f);
      owned[first[f]]++;
    }
    EXPECT_EQ(owned[sender], 0);
    EXPECT_EQ(*std::max_element(owned.begin(), owned.end()), 2)
        << "four flows over three owners: two, one, one";
    for (uint32_t w = 0; w < kWorkers; ++w)
      if (w != sender) EXPECT_GE(owned[w], 1) << "worker " << w << " left idle";
    for (uint16_t f : flows) EXPECT_EQ(ownerOfHandover(h, sender, f), first[f]) << "flow " << f;
  }
  // A flow idle past the slot's time comes back to its owner (which may
  // still hold its frames) while no new flow took the slot; a new flow
  // then still goes to the next owner in turn.
  {
    constexpr long kLater = kNow + 3000000;
    auto ownerAt = [&](uint16_t f, long now) {
      pkt_buf* p = flowFrameHandover(f, 0);
      const uint32_t to = tap_handover_owner(h, 3, p, now);
      std::free(p);
      return to;
    };
    const uint32_t first = ownerAt(500, kNow);
    const uint32_t turn = ownerAt(501, kNow);
    EXPECT_EQ(ownerAt(500, kLater), first) << "an idle flow moved to another owner";
    EXPECT_NE(ownerAt(502, kLater), turn) << "a new flow after it takes the next turn";
  }
  // A crowd: every flow still has one owner, never the sender.
  std::map<uint16_t, uint32_t> crowd;
  for (int round = 0; round < 2; ++round)
    for (uint16_t f = 1000; f < 4000; ++f) {
      const uint32_t to = ownerOfHandover(h, 1, f);
      ASSERT_NE(to, 1u);
      ASSERT_LT(to, kWorkers);
      if (round == 0)
        crowd[f] = to;
      else
        ASSERT_EQ(to, crowd[f]) << "flow " << f << " moved";
    }
  SideHandover sides[kWorkers];
  for (uint32_t i = 0; i < kWorkers; ++i) tap_handover_leave(h, i, &sides[i].pool);
}

TEST(TapHandover, EachFlowGoesToItsOwnerInOrder) {
  tap_handover* h = alloc_tap_handover(3);
  ASSERT_NE(h, nullptr);
  SideHandover sides[3];
  const std::vector<uint16_t> flows = flowsOwnedByOthers(h, 3, 0, 1);
  ASSERT_EQ(flows.size(), 2u);
  const uint16_t toOne = ownerOfHandover(h, 0, flows[0]) == 1 ? flows[0] : flows[1];
  const uint16_t toTwo = toOne == flows[0] ? flows[1] : flows[0];

  // Worker 0 opened frames of both flows, one flood among them.
  pktbuf_ring opened{};
  for (uint32_t seq = 0; seq < 6; ++seq)
    pktbuf_ring_put(&opened, flowFrameHandover(seq % 2 ? toOne : toTwo, seq));
  pkt_buf* flood = flowFrameHandover(toTwo, 99);
  flood->out.port_group_id = 0;
  pktbuf_ring_put(&opened, flood);
  // A ping (ICMP) costs no other thread a wake-up: its opener writes it.
  pkt_buf* ping = flowFrameHandover(toOne, 98);
  pkt_data(ping, 0)[14 + 9] = IPPROTO_ICMP;
  pktbuf_ring_put(&opened, ping);
  EXPECT_EQ(tap_handover_take(h, 0, &opened, &sides[0].local, kNow), 8u);
  EXPECT_EQ(PKTBUF_RING_LEN(&opened), 0u);
  ASSERT_EQ(PKTBUF_RING_LEN(&sides[0].tx), 2u) << "a flood and a ping are written by whoever has them";
  EXPECT_EQ(ringContents(&sides[0].tx)[0].seq, 99u);
  EXPECT_EQ(ringContents(&sides[0].tx)[1].seq, 98u);
  EXPECT_EQ(tap_handover_backlog(h, 0), 6u);

  // Owner 1 sleeps: the hand-over wakes it. Owner 2 is awake: no wake-up.
  EXPECT_FALSE(tap_handover_sleep(h, 1));
  ASSERT_TRUE(tap_handover_flush(h, 0));
  EXPECT_EQ(tap_handover_backlog(h, 0), 0u);
  pollfd one{tap_handover_wait_fd(h, 1), POLLIN, 0};
  pollfd two{tap_handover_wait_fd(h, 2), POLLIN, 0};
  EXPECT_EQ(::poll(&one, 1, 0), 1) << "the sleeping owner is woken";
  EXPECT_EQ(::poll(&two, 1, 0), 0) << "an owner awake is not woken";
  tap_handover_awake(h, 1, true);
  EXPECT_EQ(::poll(&one, 1, 0), 0) << "the wake-up is cleared";
  EXPECT_TRUE(tap_handover_sleep(h, 2)) << "frames wait: no sleep";
  tap_handover_awake(h, 2, false);

  pktbuf_ring in[3]{};
  for (uint32_t w = 0; w < 3; ++w) tap_handover_receive(h, w, &in[w]);
  EXPECT_EQ(PKTBUF_RING_LEN(&in[0]), 0u) << "the sender writes none of what it opened";
  const std::vector<FlowSeq> got1 = ringContents(&in[1]), got2 = ringContents(&in[2]);
  ASSERT_EQ(got1.size(), 3u);
  ASSERT_EQ(got2.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got1[i].flow, toOne);
    EXPECT_EQ(got1[i].seq, 2 * i + 1);
    EXPECT_EQ(got2[i].flow, toTwo);
    EXPECT_EQ(got2[i].seq, 2 * i);
  }
  for (pktbuf_ring& r : in) pktbuf_ring_free_all(&r);

  // Two senders, one sleeping owner (worker 1, the one both hand to): the
  // first wakes it; what the second hands over is there when the owner
  // reads after that wake-up.
  uint16_t fromTwo = 0;
  for (uint16_t f = 1; f < 2000 && fromTwo == 0; ++f)
    if (ownerOfHandover(h, 2, f) == 1) fromTwo = f;
  ASSERT_NE(fromTwo, 0);
  EXPECT_FALSE(tap_handover_sleep(h, 1));
  for (uint32_t sender : {0u, 2u}) {
    pktbuf_ring more{};
    pktbuf_ring_put(&more, flowFrameHandover(sender == 0 ? toOne : fromTwo, 200 + sender));
    ASSERT_EQ(tap_handover_take(h, sender, &more, &sides[sender].local, kNow), 1u);
    ASSERT_TRUE(tap_handover_flush(h, sender));
  }
  ASSERT_EQ(::poll(&one, 1, 0), 1);
  tap_handover_awake(h, 1, true);
  pktbuf_ring both{};
  tap_handover_receive(h, 1, &both);
  EXPECT_EQ(PKTBUF_RING_LEN(&both), 2u);
  pktbuf_ring_free_all(&both);

  // Owner 1 leaves: a frame waiting for it is dropped, and frames for it
  // are written by the sender from then on.
  pktbuf_ring late{};
  pktbuf_ring_put(&late, flowFrameHandover(toOne, 7));
  tap_handover_take(h, 0, &late, &sides[0].local, kNow);
  ASSERT_TRUE(tap_handover_flush(h, 0));
  tap_handover_leave(h, 1, &sides[1].pool);
  pktbuf_ring_put(&late, flowFrameHandover(toOne, 8));
  EXPECT_EQ(tap_handover_take(h, 0, &late, &sides[0].local, kNow), 1u);
  ASSERT_EQ(PKTBUF_RING_LEN(&sides[0].tx), 3u);
  EXPECT_EQ(ringContents(&sides[0].tx)[2].seq, 8u);
  EXPECT_EQ(tap_handover_backlog(h, 0), 0u);
  tap_handover_leave(h, 0, &sides[0].pool);
  tap_handover_leave(h, 2, &sides[2].pool);
}

// A stage that its owner's inbox cannot take stays with the sender, and a
// full stage stops the take: nothing is lost or passed over.
TEST(TapHandover, FullInboxAndStageHoldFramesBack) {
  tap_handover* h = alloc_tap_handover(2);
  ASSERT_NE(h, nullptr);
  SideHandover sides[2];
  const uint16_t flow = flowsOwnedByOthers(h, 2, 0, 1)[0];
  uint32_t next = 0;
  uint32_t handed = 0;
  bool heldBack = false;
  // 255 fit the inbox; the stage keeps the rest until the owner reads.
  for (int round = 0; round < 8 && !heldBack; ++round) {
    pktbuf_ring batch{};
    while (PKTBUF_RING_ROOM(&batch) > 0) pktbuf_ring_put(&batch, flowFrameHandover(flow, next++));
    handed += tap_handover_take(h, 0, &batch, &sides[0].local, kNow);
    if (PKTBUF_RING_LEN(&batch) > 0) {
      heldBack = true;
      EXPECT_FALSE(tap_handover_flush(h, 0)) << "a full stage: the inbox is full too";
      pktbuf_ring_free_all(&batch);
    } else {
      tap_handover_flush(h, 0);
    }
  }
  ASSERT_TRUE(heldBack);
  EXPECT_EQ(PKTBUF_RING_LEN(&sides[0].tx), 0u) << "nothing written past its owner";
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

// Senders hand frames over while their owner goes to sleep, round after
// round: an owner's wait must always end by a wake-up, never with frames
// for it waiting. A lost wake-up shows as a wait that runs out (30 s, for
// a loaded machine; a wake-up normally comes within microseconds).
TEST(TapHandoverWake, NoFrameWaitsForASleepingOwner) {
  constexpr uint32_t kWorkers = 3;
  constexpr uint32_t kOwner = 2;
  constexpr uint32_t kRounds = 5000;
  tap_handover* h = alloc_tap_handover(kWorkers);
  ASSERT_NE(h, nullptr);
  uint16_t flowOf[2] = {0, 0};
  for (uint32_t sender = 0; sender < 2; ++sender)
    for (uint16_t f = 1; f < 2000 && flowOf[sender] == 0; ++f)
      if (ownerOfHandover(h, sender, f) == kOwner) flowOf[sender] = f;
  ASSERT_NE(flowOf[0], 0);
  ASSERT_NE(flowOf[1], 0);

  std::atomic<uint32_t> round{0};  // the round the senders may hand over
  std::atomic<bool> lost{false};
  auto sender = [&](uint32_t self) {
    SideHandover side;
    for (uint32_t r = 0; r < kRounds && !lost.load(); ++r) {
      round.wait(r);  // until round r + 1 opens
      if (lost.load()) break;
      pktbuf_ring batch{};
      const uint32_t n = 1 + (r + self) % 3;
      for (uint32_t i = 0; i < n; ++i) pktbuf_ring_put(&batch, flowFrameHandover(flowOf[self], r));
      while (PKTBUF_RING_LEN(&batch) > 0 || !tap_handover_flush(h, self))
        tap_handover_take(h, self, &batch, &side.local, kNow);
    }
    tap_handover_leave(h, self, &side.pool);
  };
  // Rounds count from 1; each lets every sender hand over once.
  std::vector<std::thread> senders;
  for (uint32_t s = 0; s < 2; ++s) senders.emplace_back(sender, s);

  SideHandover owner;
  pktbuf_ring in{};
  uint32_t failedRound = 0;
  for (uint32_t r = 1; r <= kRounds && !lost.load(); ++r) {
    const uint32_t want = (1 + (r - 1) % 3) + (1 + (r - 1 + 1) % 3);
    uint32_t got = 0;
    round.store(r);
    round.notify_all();
    while (got < want) {
      tap_handover_receive(h, kOwner, &in);
      got += PKTBUF_RING_LEN(&in);
      pktbuf_ring_free_all(&in);
      if (got >= want) break;
      if (tap_handover_sleep(h, kOwner)) {
        tap_handover_awake(h, kOwner, false);
        continue;
      }
      pollfd p{tap_handover_wait_fd(h, kOwner), POLLIN, 0};
      const int rc = ::poll(&p, 1, 30'000);
      tap_handover_awake(h, kOwner, rc > 0);
      if (rc == 0) {
        failedRound = r;
        lost.store(true);
        break;
      }
    }
  }
  // Let senders that wait for a round go.
  round.store(kRounds + 1);
  round.notify_all();
  for (std::thread& t : senders) t.join();
  EXPECT_FALSE(lost.load()) << "round " << failedRound << ": the owner slept while "
                            << tap_handover_backlog(h, kOwner) << " frames waited for it";
  tap_handover_leave(h, kOwner, &owner.pool);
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

// Worker 0 opens a mixed stream of 15 flows and hands it over in batches;
// workers 1 to 3 write what is handed to them on their own queues of the
// device, sleeping when they have nothing. Every frame arrives once, and
// each flow's in the order of the stream.
TEST(TapHandoverDevice, FlowsReachAMultiQueueTapInOrder) {
  VELOMAR_REQUIRE_ROOT();
  constexpr uint32_t kWorkers = 4;
  constexpr uint32_t kBatch = 24;
  constexpr uint32_t kFrames = 4800;
  MultiQueueTap tap(kWorkers);
  ASSERT_EQ(tap.fds.size(), kWorkers);
  tap_handover* h = alloc_tap_handover(kWorkers);
  ASSERT_NE(h, nullptr);
  const std::vector<uint16_t> flows = flowsOwnedByOthers(h, kWorkers, 0, 5);
  ASSERT_EQ(flows.size(), 15u);

  std::atomic<bool> stop{false};
  std::atomic<uint32_t> written{0};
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
    if (self == 0) {
      for (uint32_t n = 0; n < kFrames;) {
        for (uint32_t i = 0; i < kBatch; ++i, ++n)
          pktbuf_ring_put(&batch, flowFrameHandover(flows[(n * 7 + n / 5) % 15], n));
        // An inbox full: the sender tries again until its owner has read.
        while (PKTBUF_RING_LEN(&batch) > 0 || !tap_handover_flush(h, self))
          tap_handover_take(h, self, &batch, &local, kNow);
      }
    } else {
      while (!stop.load()) {
        tap_handover_receive(h, self, &in);
        tap_deliver_overlay_pkts(&local, &in);
        send_all();
        if (PKTBUF_RING_LEN(&in) > 0) continue;
        if (tap_handover_sleep(h, self)) {
          tap_handover_awake(h, self, false);
          continue;
        }
        // Asleep until frames come or the end.
        pollfd p{tap_handover_wait_fd(h, self), POLLIN, 0};
        const int rc = ::poll(&p, 1, -1);
        tap_handover_awake(h, self, rc > 0);
      }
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
  for (uint32_t i = 1; i < kWorkers; ++i) {
    const uint64_t one = 1;
    (void)!::write(tap_handover_wait_fd(h, i), &one, sizeof one);
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(got, kFrames) << "written " << written.load();
  EXPECT_EQ(twice, 0u);
  EXPECT_EQ(disorder, 0u) << "a flow's frames reached the device out of order";
  EXPECT_EQ(last.size(), 15u);
}

}  // namespace
