// The reader, writer and I/O-worker threads on real sockets and TAP queues
// in a namespace of the test's own, on a clock the test moves: a reader
// meeting a full worker queue, the writer's dequeue bound and its half
// second of sending after shutdown began, out-of-buffers reports, and
// where an I/O worker's underlay packets go. Thread tests run in a child
// with private mounts, so a thread left behind by a failure ends with it.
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

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../dp/DpHarness.h"
#include "../../support/Netns.h"
#include "Background.h"
#include "CaseName.h"
#include "ChannelRecords.h"
#include "FakeTransport.h"
#include "ManualClock.h"
#include "PrivateMounts.h"
#include "Root.h"
#include "TempDir.h"
#include "io/sockets-select/io_posix.h"
#include "io/sockets-select/wsclient.h"
#include "usermode/hip_umh_main.h"
#include "util/hip_signals.h"
#include "util/pkt_queue.h"
#include "vantor-common/qvl-basic/linux/LinuxNamespaces.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"

namespace velomar::test {
namespace {

using namespace std::chrono_literals;
using velomar::test::io::frameChannel;
using velomar::test::io::Mac;
using velomar::test::io::socketChannel;

constexpr uint16_t kHipPort = 10500;
constexpr uint16_t kPeerPort = 20500;

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A datagram whose first four bytes are `first` (an SPI), to the peer port
// on loopback.
pkt_buf* datagram(uint32_t first, size_t len = 64) {
  pkt_buf* p = pkt_alloc();
  pkt_reset(p);
  p->len = static_cast<int32_t>(len);
  std::memset(pkt_data(p, 0), 0x5a, len);
  const uint32_t be = htonl(first);
  std::memcpy(pkt_data(p, 0), &be, 4);
  const sockaddr_in to = loopback(kPeerPort);
  std::memcpy(&p->dst_addr, &to, sizeof to);
  return p;
}

uint32_t firstWord(const uint8_t* data) {
  uint32_t be;
  std::memcpy(&be, data, 4);
  return ntohl(be);
}

// Everything a thread test needs: a namespace with loopback up, the
// daemon's tables, the local identity, a clock the test moves, the HIP
// port's sockets for queue 0 and a peer socket that receives what is sent.
class ThreadWorld {
 public:
  ThreadWorld() {
    dp::ensureDaemonTables();
    hip_conf_set_defaults();
    dp::useLocalIdentity();
    // Where the host has no "/var/state", the private "/var" lacks the link
    // to "/run" that names the namespaces.
    std::error_code ec;
    if (!std::filesystem::exists("/var/run", ec))
      std::filesystem::create_directory_symlink("/run", "/var/run", ec);
    ns_ = std::make_unique<TestNetns>("thr");
    ns_->ip({"link", "set", "lo", "up"});
    inside_ = std::make_unique<LXNS::ScopedNamespace>(ns_->name(), "io_posix_threads_test");
    chans.push_back(init_udp_bound_socket(AF_INET, kHipPort, "IPv4 UDP"));
    chans.push_back(init_udp_bound_socket(AF_INET6, kHipPort, "IPv6 UDP"));
    for (io_chan& c : chans) EXPECT_NE(c.kind, IO_CHAN_NONE);
    peer = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const sockaddr_in at = loopback(kPeerPort);
    EXPECT_EQ(::bind(peer, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
  }
  ~ThreadWorld() {
    for (io_chan& c : chans) {
      ::close(c.fd);
      std::free(c.name);
    }
    for (int fd : fds) ::close(fd);
    ::close(peer);
    inside_.reset();
    ns_.reset();
  }

  // 10.77.0.2 behind a link that sends `rate` (1 kbit/s), and an IPv4
  // socket whose send buffer holds a few datagrams only: sends to it soon
  // take nothing.
  void slowRoute(const std::string& rate = "1kbit") {
    ns_->ip({"link", "add", "slow0", "type", "veth", "peer", "name", "slow1"});
    ns_->ip({"addr", "add", "10.77.0.1/24", "dev", "slow0"});
    ns_->ip({"link", "set", "slow1", "up"});
    ns_->ip({"link", "set", "slow0", "up"});
    ns_->ip({"neigh", "add", "10.77.0.2", "lladdr", "02:00:00:00:77:02", "dev", "slow0"});
    const RunResult tc = ns_->exec({"tc", "qdisc", "add", "dev", "slow0", "root", "tbf", "rate", rate,
                                    "burst", "1600", "latency", "100s"});
    ASSERT_EQ(tc.exitCode, 0) << tc.err;
    const int smallest = 1;
    ASSERT_EQ(::setsockopt(chans[0].fd, SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest), 0);
  }

  // A TAP device of port group `group` as one more channel of queue 0.
  void addTap(int32_t group) {
    const std::string name = uniqueIfName("wt");
    const int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    ASSERT_EQ(::ioctl(fd, TUNSETIFF, &ifr), 0) << std::strerror(errno);
    // No IPv6 chatter of the kernel's own (router solicitations, MLD): the
    // queue holds only what a test sends.
    const RunResult quiet = ns_->exec({"sysctl", "-qw", "net.ipv6.conf." + name + ".disable_ipv6=1"});
    ASSERT_EQ(quiet.exitCode, 0) << quiet.err;
    ns_->ip({"link", "set", name, "up"});
    io_chan c = frameChannel(IO_CHAN_TAP, group, Mac{0x02, 0x42, 0, 0, 0, 0x07}, fd);
    c.name = ::strdup(name.c_str());
    chans.push_back(c);
  }

  // A raw socket on the TAP device of channel `index`: what it sends is
  // waiting on the device's queue at once.
  int tapWire(size_t index) {
    const int wire = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    EXPECT_GE(wire, 0);
    fds.push_back(wire);
    sockaddr_ll ll{};
    ll.sll_family = AF_PACKET;
    ll.sll_protocol = htons(ETH_P_ALL);
    ll.sll_ifindex = static_cast<int>(if_nametoindex(chans[index].name));
    EXPECT_EQ(::bind(wire, reinterpret_cast<sockaddr*>(&ll), sizeof ll), 0);
    const int one = 1;
    EXPECT_EQ(::setsockopt(wire, SOL_PACKET, PACKET_QDISC_BYPASS, &one, sizeof one), 0);
    return wire;
  }

  // Sends a datagram to the HIP port as a peer would.
  void sendToHipPort(uint32_t first) {
    std::vector<uint8_t> bytes(64, 0x33);
    const uint32_t be = htonl(first);
    std::memcpy(bytes.data(), &be, 4);
    const sockaddr_in to = loopback(kHipPort);
    ASSERT_EQ(
        ::sendto(peer, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
        static_cast<ssize_t>(bytes.size()));
  }

  // The first words of the datagrams the peer received so far.
  std::vector<uint32_t> received() {
    std::vector<uint32_t> words;
    uint8_t buf[2048];
    for (;;) {
      const ssize_t n = ::recv(peer, buf, sizeof buf, 0);
      if (n < 4) return words;
      words.push_back(firstWord(buf));
    }
  }

  std::vector<io_chan> chans;
  int peer = -1;
  ManualClock clock;

 private:
  ScopedClock installed_{clock};
  std::unique_ptr<TestNetns> ns_;
  std::unique_ptr<LXNS::ScopedNamespace> inside_;
  std::vector<int> fds;
};

// A thread entry run on a std::thread, with a flag for its end.
template <class Rec>
class Running {
 public:
  Running(int (*entry)(Rec*), Rec* rec) {
    thread_ = std::thread([this, entry, rec] {
      entry(rec);
      done = true;
    });
  }
  // Stops the run state and moves the clock on until the thread has ended.
  void stop(ManualClock& clock, pkt_queue* wake = nullptr) {
    set_g_state(HIP_STATE_STOPPING);
    for (int i = 0; i < 2000 && !done; ++i) {
      clock.advance(100'000);
      if (wake != nullptr) pkt_queue_notify(wake);
      std::this_thread::sleep_for(5ms);
    }
    thread_.join();
  }
  std::atomic<bool> done{false};

 private:
  std::thread thread_;
};

std::vector<pkt_buf*> drain(pkt_queue* q) {
  std::vector<pkt_buf*> out;
  pkt_buf* p = nullptr;
  while (pkt_queue_dequeue_batch(q, &p, 1) == 1) out.push_back(p);
  return out;
}

void freeAll(const std::vector<pkt_buf*>& pkts) {
  for (pkt_buf* p : pkts) std::free(p);
}

// ---- reader ---------------------------------------------------------------

// Room for one in the worker's queue and three datagrams waiting: the first
// is queued, the second dropped and counted, the third waits in the ring
// and goes out in the next pass.
TEST(ReaderThread, FullWorkerQueueDropsOneAndKeepsTheRestForTheNextPass) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    ThreadWorld world;
    pkt_queue* queue = alloc_pkt_queue("worker", 0, true);
    std::vector<pkt_buf*> filler;
    for (int i = 0; i < 254; ++i) filler.push_back(datagram(0xf0f0f0f0));
    ASSERT_EQ(pkt_queue_enqueue_batch(queue, filler.data(), 254), 254u);
    reader_rec* reader =
        init_reader(0, nullptr, 1, &queue, static_cast<int>(world.chans.size()), world.chans.data());
    ASSERT_NE(reader, nullptr);
    reader_row* row = reader->row;
    ASSERT_NE(row, nullptr);
    for (uint32_t spi : {0x101u, 0x102u, 0x103u}) world.sendToHipPort(spi);

    set_g_state(HIP_STATE_RUNNING);
    Running<reader_rec> thread(reader_thread, reader);
    ASSERT_TRUE(
        waitFor([&] { return tm_load(&row->rx_pkts) == 3 && tm_load(&row->enqueue_failures) == 1; }, 20s));
    // Woken for what it got: the counters go up before the wake-up.
    EXPECT_TRUE(waitFor([&] { return pkt_queue_poll(queue); }, 20s));
    std::vector<pkt_buf*> got = drain(queue);
    ASSERT_EQ(got.size(), 255u);
    EXPECT_EQ(firstWord(pkt_cdata(got.back(), 0)), 0x101u);
    freeAll(got);

    // The third goes out in the next pass, which the tick brings.
    world.clock.advance(1'000'000);
    ASSERT_TRUE(waitFor([&] { return tm_load(&row->ticks) >= 1; }, 20s));
    ASSERT_TRUE(waitFor([&] { return pkt_queue_poll(queue); }, 20s));
    got = drain(queue);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(firstWord(pkt_cdata(got[0], 0)), 0x103u);
    EXPECT_EQ(got[0]->dst_addr.sin6_family, AF_INET);
    freeAll(got);
    EXPECT_EQ(tm_load(&row->enqueue_failures), 1u);

    thread.stop(world.clock);
    release_pkt_queue(queue);
  });
}

// ---- writer ---------------------------------------------------------------

// A TAP ring still holding 10 frames leaves room for 54: the first dequeue
// takes 54 of the 64 datagrams waiting, the next the other 10, and all of
// them reach the peer.
TEST(WriterThread, DequeuesNoMoreThanEveryTransmitRingCanTake) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    ThreadWorld world;
    world.addTap(1);
    pkt_queue* queue = alloc_pkt_queue("writer", 0, true);
    writer_rec* writer =
        init_writer(0, nullptr, queue, static_cast<int>(world.chans.size()), world.chans.data());
    ASSERT_NE(writer, nullptr);
    writer_row* row = writer->row;
    ASSERT_NE(row, nullptr);
    ASSERT_EQ(writer->chan_count, 3);
    ASSERT_EQ(writer->chans[2].kind, IO_CHAN_TAP);
    for (int i = 0; i < 10; ++i) {
      pkt_buf* frame = pkt_alloc();
      pkt_reset(frame);
      frame->len = 60;
      std::memset(pkt_data(frame, 0), 0xee, 60);
      pktbuf_ring_put(&writer->tx_rings[2], frame);
    }
    std::vector<pkt_buf*> batch;
    for (uint32_t i = 0; i < 64; ++i) batch.push_back(datagram(0x1000 + i));
    ASSERT_EQ(pkt_queue_enqueue_batch(queue, batch.data(), 64), 64u);

    set_g_state(HIP_STATE_RUNNING);
    Running<writer_rec> thread(writer_thread, writer);
    ASSERT_TRUE(waitFor([&] { return tm_load(&row->rx_pkts) == 64; }, 20s));
    EXPECT_EQ(tm_load(&row->rx_hist[15]), 1u);  // the 54
    EXPECT_EQ(tm_load(&row->rx_hist[10]), 1u);  // the rest
    std::vector<uint32_t> words;
    ASSERT_TRUE(waitFor(
        [&] {
          for (uint32_t w : world.received()) words.push_back(w);
          return words.size() >= 64;
        },
        20s));
    ASSERT_EQ(words.size(), 64u);
    for (uint32_t i = 0; i < 64; ++i) EXPECT_EQ(words[i], 0x1000 + i);

    thread.stop(world.clock, queue);
    release_pkt_queue(queue);
  });
}

// After the run state leaves the running states the writer goes on sending
// for half a second on its clock, and then ends.
TEST(WriterThread, SendsForHalfASecondAfterShutdownBegan) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    ThreadWorld world;
    pkt_queue* queue = alloc_pkt_queue("writer", 0, true);
    writer_rec* writer =
        init_writer(0, nullptr, queue, static_cast<int>(world.chans.size()), world.chans.data());
    ASSERT_NE(writer, nullptr);
    writer_row* row = writer->row;
    set_g_state(HIP_STATE_RUNNING);
    Running<writer_rec> thread(writer_thread, writer);
    auto sendOne = [&](uint32_t spi) {
      pkt_buf* p = datagram(spi);
      ASSERT_EQ(pkt_queue_enqueue_batch(queue, &p, 1), 1u);
      pkt_queue_notify(queue);
      std::vector<uint32_t> words;
      ASSERT_TRUE(waitFor(
          [&] {
            for (uint32_t w : world.received()) words.push_back(w);
            return !words.empty();
          },
          20s))
          << "0x" << std::hex << spi;
      EXPECT_EQ(words, std::vector<uint32_t>{spi});
    };
    sendOne(0x201);
    ASSERT_TRUE(waitFor([&] { return tm_load(&row->ticks) == 1; }, 20s));

    set_g_state(HIP_STATE_STOPPING);
    sendOne(0x202);
    // The pass that took 0x202 may have begun before the stop and sets the
    // drain's end when it finishes, after the peer has the datagram. A second
    // datagram leaves in a later pass: the end is then fixed on the clock as
    // it is now, before the test moves it.
    sendOne(0x212);
    world.clock.advance(499'999);
    sendOne(0x203);
    EXPECT_FALSE(thread.done);

    world.clock.advance(1);
    pkt_queue_notify(queue);
    EXPECT_TRUE(waitFor([&] { return thread.done.load(); }, 20s));
    thread.stop(world.clock, queue);
    release_pkt_queue(queue);
  });
}

// Addresses `p` to the host behind ThreadWorld::slowRoute.
pkt_buf* toSlowRoute(pkt_buf* p) {
  inet_pton(AF_INET, "10.77.0.2", &reinterpret_cast<sockaddr_in*>(&p->dst_addr)->sin_addr);
  return p;
}

// The statistics row of the IPv4 socket among a thread's channels.
const io_channel_row* udp4Row(const io_chan* chans, int count) {
  for (int i = 0; i < count; ++i)
    if (chans[i].kind == IO_CHAN_UDP4) return io_chan_row(&chans[i]);
  return nullptr;
}

// Packets a socket will not take when shutdown drains the rings are given
// up after a while, so the thread still ends and can be joined.
TEST(WriterThread, GivesUpOnPacketsThatCannotLeaveAtShutdown) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    ThreadWorld world;
    world.slowRoute();
    pkt_queue* queue = alloc_pkt_queue("writer", 0, true);
    writer_rec* writer =
        init_writer(0, nullptr, queue, static_cast<int>(world.chans.size()), world.chans.data());
    ASSERT_NE(writer, nullptr);
    writer_row* row = writer->row;
    std::vector<pkt_buf*> batch;
    for (uint32_t i = 0; i < 64; ++i) batch.push_back(toSlowRoute(datagram(0x700 + i)));
    ASSERT_EQ(pkt_queue_enqueue_batch(queue, batch.data(), 64), 64u);
    GlobalCapture capture;
    set_g_state(HIP_STATE_RUNNING);
    Running<writer_rec> thread(writer_thread, writer);
    ASSERT_TRUE(waitFor([&] { return tm_load(&row->rx_pkts) == 64; }, 20s));

    thread.stop(world.clock, queue);
    int given_up = 0;
    for (const auto& l : capture.snapshot())
      given_up += l.content.rfind("drain_round: ", 0) == 0 &&
                  l.content.find(" packets could not be sent at shutdown, dropped") != std::string::npos;
    EXPECT_EQ(given_up, 1);
    release_pkt_queue(queue);
  });
}

TEST(WriterThread, RefusesChannelsWithoutBothSockets) {
  pkt_queue* queue = alloc_pkt_queue("writer", 0, true);
  io_chan only4[2] = {socketChannel(IO_CHAN_UDP4), socketChannel(IO_CHAN_UDP4)};
  io_chan both[2] = {socketChannel(IO_CHAN_UDP4), socketChannel(IO_CHAN_UDP6)};
  both[1].queue_index = 1;  // the IPv6 socket belongs to another queue
  EXPECT_EQ(init_writer(0, nullptr, queue, 2, only4), nullptr);
  EXPECT_EQ(init_writer(0, nullptr, queue, 2, both), nullptr);
  both[1].queue_index = 0;
  EXPECT_EQ(init_writer(0, nullptr, nullptr, 2, both), nullptr);
  writer_rec* writer = init_writer(0, nullptr, queue, 2, both);
  ASSERT_NE(writer, nullptr);
  // Outside the running state the thread only drains and frees.
  EXPECT_EQ(writer_thread(writer), 0);
  release_pkt_queue(queue);
}

// ---- out of buffers -------------------------------------------------------

pkt_buf* noBuffers() {
  return nullptr;
}

struct ExhaustCase {
  std::string what;
  bool ioWorker;
  const char* line;
};

std::ostream& operator<<(std::ostream& os, const ExhaustCase& c) {
  return os << c.what;
}

class OutOfBuffers : public ::testing::TestWithParam<ExhaustCase> {};

// With no buffer to be had, a datagram waiting makes every pass give up
// its receiving: counted each time, reported once in 300 seconds with a
// state-dump request, which an I/O worker answers with its state file.
TEST_P(OutOfBuffers, ReportedOnceIn300SecondsAndCountedEveryPass) {
  VELOMAR_REQUIRE_ROOT();
  const ExhaustCase c = GetParam();
  PrivateMountOptions mounts;
  mounts.extraTmpfs = {"/var/state"};
  runInPrivateMounts(
      [&c] {
        ThreadWorld world;
        pkt_queue* protocol = alloc_pkt_queue("protocol", 0, true);
        pkt_queue* worker = alloc_pkt_queue("worker", 0, true);
        const int n = static_cast<int>(world.chans.size());
        reader_rec* reader = nullptr;
        io_worker_rec* ioWorker = nullptr;
        uint32_t* exhausted = nullptr;
        if (c.ioWorker) {
          ioWorker = init_io_worker(0, nullptr, protocol, nullptr, n, world.chans.data(), 1);
          ASSERT_NE(ioWorker, nullptr);
          exhausted = &ioWorker->row->pkts_exhausted;
        } else {
          reader = init_reader(0, nullptr, 1, &worker, n, world.chans.data());
          ASSERT_NE(reader, nullptr);
          exhausted = &reader->row->pkts_exhausted;
        }
        world.sendToHipPort(0x301);
        set_dp_pkt_allocator(noBuffers);
        GlobalCapture capture;
        auto reports = [&] {
          int count = 0;
          for (const auto& l : capture.snapshot())
            count += l.level == QVL_LOGLEVEL_ERROR && l.content == c.line;
          return count;
        };

        set_g_state(HIP_STATE_RUNNING);
        std::unique_ptr<Running<reader_rec>> readerThread;
        std::unique_ptr<Running<io_worker_rec>> ioWorkerThread;
        if (c.ioWorker)
          ioWorkerThread = std::make_unique<Running<io_worker_rec>>(io_worker_thread, ioWorker);
        else
          readerThread = std::make_unique<Running<reader_rec>>(reader_thread, reader);

        // The datagram keeps its socket ready: pass after pass gives up.
        ASSERT_TRUE(waitFor([&] { return tm_load(exhausted) >= 5; }, 20s));
        EXPECT_EQ(reports(), 1);
        EXPECT_EQ(state_dump_requested.load(), static_cast<uint64_t>(world.clock.monotonicTicks()));
        if (c.ioWorker) {
          EXPECT_TRUE(waitFor([] { return ::access("/var/state/io_worker.0.state", F_OK) == 0; }, 20s));
        }
        world.clock.advance(299'000'000);
        const uint32_t before = tm_load(exhausted);
        ASSERT_TRUE(waitFor([&] { return tm_load(exhausted) > before + 5; }, 20s));
        EXPECT_EQ(reports(), 1);
        world.clock.advance(1'000'000);
        EXPECT_TRUE(waitFor([&] { return reports() == 2; }, 20s));

        // Buffers again: the datagram is taken and the passes stop giving up.
        set_dp_pkt_allocator(nullptr);
        if (c.ioWorker) {
          ioWorkerThread->stop(world.clock);
        } else {
          ASSERT_TRUE(waitFor([&] { return tm_load(&reader->row->rx_pkts) == 1; }, 20s));
          readerThread->stop(world.clock);
          freeAll(drain(worker));
        }
        release_pkt_queue(worker);
      },
      mounts);
}

INSTANTIATE_TEST_SUITE_P(
    Threads, OutOfBuffers,
    ::testing::Values(
        ExhaustCase{"reader", false, "reader_thread: out of pkt_bufs, dumping hip state to file"},
        ExhaustCase{"io_worker", true, "io_worker_thread: out of pkt_bufs, dumping hip state to file"}),
    caseName<ExhaustCase>);

// ---- I/O worker's receiving ---------------------------------------------------

// An IPv4 frame from a host behind the port group, as the TAP device hands
// it over.
std::vector<uint8_t> hostFrame(uint8_t tag) {
  std::vector<uint8_t> f(60, tag);
  const uint8_t head[14] = {0x02, 0x42, 0, 0, 0, 0x08, 0x02, 0x42, 0, 0, 0, 0x09, 0x08, 0x00};
  std::memcpy(f.data(), head, sizeof head);
  return f;
}

// Frames waiting on a TAP queue are all read, whether they were there when
// the worker started, came alone or came together, on a clock that never
// reaches the first tick: none stays in the queue while the worker sleeps.
TEST(IoWorkerThread, ReadsEveryWaitingTapFrameWithoutATick) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    ThreadWorld world;
    world.addTap(1);
    const int wire = world.tapWire(world.chans.size() - 1);
    auto send = [&](int count, uint8_t tag) {
      for (int i = 0; i < count; ++i) {
        const std::vector<uint8_t> f = hostFrame(tag);
        ASSERT_EQ(::send(wire, f.data(), f.size(), 0), static_cast<ssize_t>(f.size()));
      }
    };
    pkt_queue* protocol = alloc_pkt_queue("protocol", 0, true);
    io_worker_rec* worker = init_io_worker(0, nullptr, protocol, nullptr,
                                           static_cast<int>(world.chans.size()), world.chans.data(), 1);
    ASSERT_NE(worker, nullptr);
    const io_worker_row* row = worker->row;
    ASSERT_NE(row, nullptr);
    const io_channel_row* tap = nullptr;
    for (int i = 0; i < worker->chan_count; ++i)
      if (worker->chans[i].kind == IO_CHAN_TAP) tap = io_chan_row(&worker->chans[i]);
    ASSERT_NE(tap, nullptr);
    auto read = [&](uint32_t n) { return waitFor([&] { return tm_load(&tap->rx_packets) == n; }, 20s); };

    send(3, 0x11);  // waiting before the first wait
    set_g_state(HIP_STATE_RUNNING);
    Running<io_worker_rec> thread(io_worker_thread, worker);
    EXPECT_TRUE(read(3));
    send(1, 0x22);
    EXPECT_TRUE(read(4));
    send(5, 0x33);
    EXPECT_TRUE(read(9));
    send(1, 0x44);
    EXPECT_TRUE(read(10));
    EXPECT_EQ(tm_load(&row->ticks), 0u);

    thread.stop(world.clock);
    freeAll(drain(protocol));
    release_pkt_queue(protocol);
  });
}

// A socket whose send buffer is full keeps the rest of a batch on the
// transmit ring. The worker then waits for the socket to take more, not for
// another packet or its tick (the test's clock never reaches one): every
// datagram leaves.
TEST(IoWorkerThread, SendsWhatAFullSocketBufferLeftWithoutATick) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    ThreadWorld world;
    world.slowRoute("2mbit");
    pkt_queue* protocol = alloc_pkt_queue("protocol", 0, true);
    pkt_queue* hip = alloc_pkt_queue("hip", 0, true);
    io_worker_rec* worker = init_io_worker(0, nullptr, protocol, hip, static_cast<int>(world.chans.size()),
                                           world.chans.data(), 1);
    ASSERT_NE(worker, nullptr);
    const io_channel_row* udp4 = udp4Row(worker->chans, worker->chan_count);
    ASSERT_NE(udp4, nullptr);
    // HIP packets as the protocol thread hands them over, of about 1,000
    // bytes, each longer than the one before (no segmented send joins
    // them): the link's queue holds them, and the socket's small buffer
    // takes a few at a time.
    constexpr uint32_t kSent = 16;
    for (uint32_t i = 0; i < kSent; ++i) {
      pkt_buf* p = datagram(0, 1000 + i);
      uint8_t* h = pkt_data(p, 4);
      h[3] = 0x11;  // version 1
      for (uint8_t* hit : {h + 8, h + 24}) {
        hit[0] = 0x20;
        hit[1] = 0x01;
        hit[2] = 0x00;
        hit[3] = 0x10;
      }
      toSlowRoute(p);
      ASSERT_EQ(pkt_queue_enqueue_batch(hip, &p, 1), 1u);
    }
    set_g_state(HIP_STATE_RUNNING);
    Running<io_worker_rec> thread(io_worker_thread, worker);
    pkt_queue_notify(hip);
    EXPECT_TRUE(waitFor([&] { return tm_load(&udp4->tx_packets) == kSent; }, 30s))
        << tm_load(&udp4->tx_packets) << " of " << kSent << " sent";
    EXPECT_EQ(tm_load(&worker->row->ticks), 0u);

    thread.stop(world.clock, hip);
    freeAll(drain(protocol));
    release_pkt_queue(protocol);
    release_pkt_queue(hip);
  });
}

// The writer likewise: what the full buffer left goes out as the socket
// takes more, with no further input and no tick on the test's clock.
TEST(WriterThread, SendsWhatAFullSocketBufferLeftWithoutATick) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    ThreadWorld world;
    world.slowRoute("2mbit");
    pkt_queue* queue = alloc_pkt_queue("writer", 0, true);
    writer_rec* writer =
        init_writer(0, nullptr, queue, static_cast<int>(world.chans.size()), world.chans.data());
    ASSERT_NE(writer, nullptr);
    const io_channel_row* udp4 = udp4Row(writer->chans, writer->chan_count);
    ASSERT_NE(udp4, nullptr);
    // Each longer than the one before: no segmented send joins them.
    constexpr uint32_t kSent = 16;
    for (uint32_t i = 0; i < kSent; ++i) {
      pkt_buf* p = toSlowRoute(datagram(i, 1000 + i));
      ASSERT_EQ(pkt_queue_enqueue_batch(queue, &p, 1), 1u);
    }
    set_g_state(HIP_STATE_RUNNING);
    Running<writer_rec> thread(writer_thread, writer);
    pkt_queue_notify(queue);
    EXPECT_TRUE(waitFor([&] { return tm_load(&udp4->tx_packets) == kSent; }, 30s))
        << tm_load(&udp4->tx_packets) << " of " << kSent << " sent";
    thread.stop(world.clock, queue);
    release_pkt_queue(queue);
  });
}

// ---- I/O worker's underlay transmit ---------------------------------------

// An I/O worker made from channel records alone: what its transmit
// operation does needs no thread and no socket behind them.
class IoWorkerTx : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dp::ensureDaemonTables(); }
  void SetUp() override {
    // No transport unless a test installs one; the real one comes back after.
    savedStart = wsclient_start_for_workers();
    wsclient_start_for_workers() = velomar::test::io::FakeTransport::none;
    hip_conf_set_defaults();
    dp::useLocalIdentity();
    protocol = alloc_pkt_queue("protocol", 0, true);
  }
  pkt_queue* (*savedStart)(pkt_queue*, bool) = nullptr;
  void TearDown() override {
    wsclient_start_for_workers() = savedStart;
    if (worker != nullptr) {
      pkt_queue* rx = worker->ws_rx;
      worker->dump_handled = UINT64_MAX;  // no state file on the host's /var/state
      io_worker_thread(worker);           // outside the running state it only flushes and frees
      release_pkt_queue(rx);
    }
    freeAll(drain(protocol));
    release_pkt_queue(protocol);
  }
  void make(std::vector<io_chan> chans) {
    worker = init_io_worker(0, nullptr, protocol, nullptr, static_cast<int>(chans.size()), chans.data(), 1);
    ASSERT_NE(worker, nullptr);
  }
  int ringOf(int kind) const {
    for (int i = 0; i < worker->chan_count; ++i)
      if (worker->chans[i].kind == kind) return i;
    return -1;
  }

  pkt_queue* protocol = nullptr;
  io_worker_rec* worker = nullptr;
};

pkt_buf* toHitIoPosixThreads(const in6_addr& hit) {
  pkt_buf* p = datagram(0x401);
  p->dst_addr = sockaddr_in6{};
  p->dst_addr.sin6_family = AF_INET6;
  p->dst_addr.sin6_addr = hit;
  return p;
}

pkt_buf* toV6() {
  pkt_buf* p = datagram(0x402);
  p->dst_addr = sockaddr_in6{};
  p->dst_addr.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "2001:db8::2", &p->dst_addr.sin6_addr);
  p->dst_addr.sin6_port = htons(kHipPort);
  return p;
}

struct TxCase {
  std::string what;
  std::vector<int> kinds;  // the worker's channels
  int family;              // 2, 10, 0, or -1: a HIT
  bool fillRing;           // the destination's transmit ring is full
  int placed;              // the call's result
  int onRing;              // kind whose ring got it, 0 none
  bool left;               // still in the ring afterwards
  bool warned;
};

std::ostream& operator<<(std::ostream& os, const TxCase& c) {
  return os << c.what;
}

class IoWorkerTxCases : public IoWorkerTx, public ::testing::WithParamInterface<TxCase> {};

TEST_P(IoWorkerTxCases, PlacesWaitsOrDrops) {
  const TxCase& c = GetParam();
  std::vector<io_chan> chans;
  for (int kind : c.kinds) chans.push_back(socketChannel(kind));
  make(chans);
  pkt_buf* pkt = c.family == -1         ? toHitIoPosixThreads(dp::kPeerHit)
                 : c.family == AF_INET6 ? toV6()
                                        : datagram(0xdeadbeef);
  if (c.family == 0) pkt->dst_addr.sin6_family = 0;
  const int target = c.onRing != 0 ? ringOf(c.onRing) : -1;
  if (c.fillRing) {
    ASSERT_GE(target, 0);
    while (PKTBUF_RING_ROOM(&worker->tx_rings[target]) > 0)
      pktbuf_ring_put(&worker->tx_rings[target], datagram(0x600));
  }
  pktbuf_ring ring{};
  pktbuf_ring_put(&ring, pkt);
  const uint32_t poolBefore = PKTBUF_RING_LEN(&worker->pool.free_pkts);

  GlobalCapture capture;
  EXPECT_EQ(io_worker_tx_underlay_pkts(worker, &ring), c.placed);
  EXPECT_EQ(PKTBUF_RING_LEN(&ring), c.left ? 1u : 0u);
  if (c.placed == 1) {
    ASSERT_GE(target, 0);
    const pktbuf_ring& r = worker->tx_rings[target];
    EXPECT_EQ(r.pkts[(r.head + r.count - 1) & PKTBUF_RING_MASK], pkt);
  }
  // Neither placed nor waiting: it is in the pool, not lost.
  if (c.placed == 0 && !c.left) EXPECT_EQ(PKTBUF_RING_LEN(&worker->pool.free_pkts), poolBefore + 1);
  int warnings = 0;
  for (const auto& l : capture.lines)
    warnings +=
        l.level == QVL_LOGLEVEL_WARN &&
        l.content ==
            "io_worker_tx_underlay_pkts: received packet without valid destination address: flags=0x0, "
            "len=64, dst.af=0, spi=0xdeadbeef";
  EXPECT_EQ(warnings, c.warned ? 1 : 0);
  if (c.left) pktbuf_ring_free_all(&ring);
}

INSTANTIATE_TEST_SUITE_P(
    Destinations, IoWorkerTxCases,
    ::testing::Values(
        TxCase{"ipv4 to the ipv4 socket",
               {IO_CHAN_UDP4, IO_CHAN_UDP6},
               AF_INET,
               false,
               1,
               IO_CHAN_UDP4,
               false,
               false},
        TxCase{"ipv6 to the ipv6 socket",
               {IO_CHAN_UDP4, IO_CHAN_UDP6},
               AF_INET6,
               false,
               1,
               IO_CHAN_UDP6,
               false,
               false},
        TxCase{"full ring waits", {IO_CHAN_UDP4, IO_CHAN_UDP6}, AF_INET, true, 0, IO_CHAN_UDP4, true, false},
        TxCase{"no family is warned and dropped", {IO_CHAN_UDP4, IO_CHAN_UDP6}, 0, false, 0, 0, false, true},
        TxCase{"no ipv4 socket drops", {IO_CHAN_UDP6}, AF_INET, false, 0, 0, false, false},
        TxCase{"hit without transport drops", {IO_CHAN_UDP4, IO_CHAN_UDP6}, -1, false, 0, 0, false, false}),
    caseName<TxCase>);

using io::FakeTransport;

// Datagrams to a HIT go to the transport, which is started, and its
// receive queue made, on the first of them only.
TEST_F(IoWorkerTx, HitDestinationsGoToTheTransportStartedOnce) {
  make({socketChannel(IO_CHAN_UDP4), socketChannel(IO_CHAN_UDP6)});
  FakeTransport transport;
  transport.queue = alloc_pkt_queue("wsclient_tx", 0, true);
  FakeTransport::current() = &transport;
  wsclient_start_for_workers() = FakeTransport::start;

  pkt_queue* made = nullptr;
  for (int round = 0; round < 2; ++round) {
    pktbuf_ring ring{};
    pktbuf_ring_put(&ring, toHitIoPosixThreads(dp::kPeerHit));
    pktbuf_ring_put(&ring, datagram(0x501));
    // Only what went onto a socket's ring counts.
    EXPECT_EQ(io_worker_tx_underlay_pkts(worker, &ring), 1);
    EXPECT_EQ(PKTBUF_RING_LEN(&ring), 0u);
    EXPECT_TRUE(pkt_queue_poll(transport.queue));
    if (round == 0) made = worker->ws_rx;
    EXPECT_EQ(worker->ws_rx, made);
  }
  EXPECT_EQ(transport.starts, 1);
  ASSERT_NE(made, nullptr);
  EXPECT_STREQ(made->name, "wsclient_rx0");
  EXPECT_EQ(transport.reply, made);  // its packets come back to this worker
  EXPECT_FALSE(transport.protocol_thread);
  const auto carried = drain(transport.queue);
  EXPECT_EQ(carried.size(), 2u);
  freeAll(carried);
  const std::string state = dp::written_text([&](FILE* f) { io_worker_externalize(worker, f); });
  EXPECT_NE(state.find("  wsclient rx queue enabled\n  wsclient tx queue enabled\n"), std::string::npos)
      << state;
  release_pkt_queue(transport.queue);
}

}  // namespace
}  // namespace velomar::test
