// A TAP device with offloads and a plain one, each in a namespace of its
// own, joined by the batch I/O functions the data plane uses: TCP streams
// in both directions arrive whole, the offloaded side's kernel hands over
// and takes super-frames (fewer frames on its side than on the wire), and a
// UDP datagram whose checksum the kernel left to us arrives with a correct
// one.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../support/Netns.h"
#include "../../support/Root.h"
#include "io/sockets-select/io_posix.h"
#include "io/sockets-select/tap_offload.h"
#include "linux/hip_linux_utils.h"
#include "vantor-common/qvl-basic/linux/LinuxNamespaces.h"

namespace {

using velomar::test::TestNetns;

constexpr size_t kStreamBytes = 3 * 1024 * 1024;

struct Side {
  std::unique_ptr<TestNetns> ns;
  std::string ifname;
  io_chan chan{};
  std::string addr;
};

// Frames moved each way between the two queues, on a thread of its own.
struct Relay {
  Side* a;
  Side* b;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> a_frames{0}, b_frames{0}, a_max{0};
  std::thread thread;

  void run() {
    pktbuf_ring free{}, ab{}, ba{};
    while (!stop.load()) {
      pollfd p[2] = {{a->chan.fd, POLLIN, 0}, {b->chan.fd, POLLIN, 0}};
      const bool pending = io_chan_rx_pending(&a->chan);
      if (!pending && ::poll(p, 2, 50) <= 0) continue;
      while (PKTBUF_RING_ROOM(&free) > 0) pktbuf_ring_put(&free, pkt_alloc());
      if (pending || (p[0].revents & POLLIN) != 0) {
        recv_tap_batch(&a->chan, &free, &ab);
        for (uint32_t i = 0; i < PKTBUF_RING_LEN(&ab); ++i) {
          const pkt_buf* pkt = ab.pkts[(ab.head + i) & PKTBUF_RING_MASK];
          a_max = std::max<uint64_t>(a_max.load(), static_cast<uint64_t>(pkt->len));
        }
        a_frames += PKTBUF_RING_LEN(&ab);
        while (PKTBUF_RING_LEN(&ab) > 0) send_tap_batch(&b->chan, &ab, &free);
      }
      if ((p[1].revents & POLLIN) != 0) {
        recv_tap_batch(&b->chan, &free, &ba);
        b_frames += PKTBUF_RING_LEN(&ba);
        while (PKTBUF_RING_LEN(&ba) > 0) send_tap_batch(&a->chan, &ba, &free);
      }
    }
    pktbuf_ring_free_all(&free);
    pktbuf_ring_free_all(&ab);
    pktbuf_ring_free_all(&ba);
  }
};

// The kernel's packet counters of a device: what it handed to us (tx) and
// what it took from us (rx).
std::pair<uint64_t, uint64_t> kernelCounts(const Side& s) {
  auto counter = [&](const char* name) {
    const auto r = s.ns->exec({"cat", "/sys/class/net/" + s.ifname + "/statistics/" + name});
    return std::stoull(r.out);
  };
  return {counter("tx_packets"), counter("rx_packets")};
}

// The socket address of `addr` and `port` in the family's form, its length.
sockaddr_in6 addressOf(int family, const std::string& addr, uint16_t port, socklen_t* len) {
  sockaddr_in6 a{};
  a.sin6_family = static_cast<sa_family_t>(family);
  a.sin6_port = htons(port);  // same place in the IPv4 form
  if (family == AF_INET)
    inet_pton(AF_INET, addr.c_str(), &reinterpret_cast<sockaddr_in*>(&a)->sin_addr);
  else
    inet_pton(AF_INET6, addr.c_str(), &a.sin6_addr);
  *len = family == AF_INET ? sizeof(sockaddr_in) : sizeof a;
  return a;
}

// Sends `bytes` of a pattern from `from` to a listener in `to`; true when
// they all arrived in order.
bool stream(const Side& from, const Side& to, int family, uint16_t port) {
  std::atomic<bool> listening{false};
  bool intact = false;
  std::thread server([&] {
    LXNS::ScopedNamespace in(to.ns->name(), "tap_offload_io_test");
    const int l = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in6 any{};
    any.sin6_family = static_cast<sa_family_t>(family);
    any.sin6_port = htons(port);  // same place in the IPv4 form
    ::bind(l, reinterpret_cast<sockaddr*>(&any), family == AF_INET ? sizeof(sockaddr_in) : sizeof any);
    ::listen(l, 1);
    listening = true;
    pollfd p{l, POLLIN, 0};
    if (::poll(&p, 1, 20000) == 1) {
      const int c = ::accept(l, nullptr, nullptr);
      std::vector<uint8_t> buf(65536);
      size_t got = 0;
      bool ok = true;
      for (;;) {
        const ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i)
          if (buf[static_cast<size_t>(i)] != static_cast<uint8_t>((got + static_cast<size_t>(i)) * 31 / 7))
            ok = false;
        got += static_cast<size_t>(n);
      }
      intact = ok && got == kStreamBytes;
      ::close(c);
    }
    ::close(l);
  });
  while (!listening) std::this_thread::yield();
  {
    LXNS::ScopedNamespace in(from.ns->name(), "tap_offload_io_test");
    const int s = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t len = 0;
    const sockaddr_in6 dst = addressOf(family, to.addr, port, &len);
    const timeval tv{20, 0};
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&dst), len) == 0) {
      std::vector<uint8_t> data(kStreamBytes);
      for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 / 7);
      size_t sent = 0;
      while (sent < data.size()) {
        const ssize_t n = ::send(s, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
    }
    ::close(s);
  }
  server.join();
  return intact;
}

class TapOffloadIo : public ::testing::TestWithParam<int> {
 protected:
  Side off, plain;
  Relay relay;

  void open(Side& s, const char* tag, bool offloads, const std::string& mac, const std::string& cidr) {
    s.ns = std::make_unique<TestNetns>(tag);
    s.ifname = velomar::test::uniqueIfName(tag);
    LXNS::ScopedNamespace in(s.ns->name(), "tap_offload_io_test");
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, s.ifname.c_str(), IFNAMSIZ - 1);
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    s.chan.kind = IO_CHAN_TAP;
    s.chan.fd = tap_open_queue(ifr, offloads);
    ASSERT_GE(s.chan.fd, 0) << std::strerror(errno);
    s.chan.u.tap.vnet = offloads ? 1 : 0;
    s.chan.name = s.ifname.data();
    s.ns->ip({"link", "set", s.ifname, "address", mac, "mtu", "1400", "up"});
    s.ns->ip({"addr", "add", cidr, "dev", s.ifname, "nodad"});
  }

  void SetUp() override {
    VELOMAR_REQUIRE_ROOT();
    const bool v6 = GetParam() == AF_INET6;
    ASSERT_NO_FATAL_FAILURE(open(off, "tof", true, "02:0f:00:00:00:01", v6 ? "fd77::1/64" : "10.77.0.1/24"));
    ASSERT_NO_FATAL_FAILURE(
        open(plain, "tpl", false, "02:0f:00:00:00:02", v6 ? "fd77::2/64" : "10.77.0.2/24"));
    off.addr = v6 ? "fd77::1" : "10.77.0.1";
    plain.addr = v6 ? "fd77::2" : "10.77.0.2";
    relay.a = &off;
    relay.b = &plain;
    relay.thread = std::thread([this] { relay.run(); });
  }
  void TearDown() override {
    relay.stop = true;
    if (relay.thread.joinable()) relay.thread.join();
    for (Side* s : {&off, &plain}) {
      io_chan_release_state(&s->chan);
      if (s->chan.fd >= 0) ::close(s->chan.fd);
      s->ns.reset();
    }
  }
};

TEST_P(TapOffloadIo, StreamsBothWaysArriveWholeAndTheOffloadedSideMovesSuperFrames) {
  const int family = GetParam();
  const auto before = kernelCounts(off);
  ASSERT_TRUE(stream(off, plain, family, 5201)) << "offloaded to plain";
  ASSERT_TRUE(stream(plain, off, family, 5202)) << "plain to offloaded";
  const auto after = kernelCounts(off);
  // Every frame on the wire fits the device's MTU.
  EXPECT_LE(relay.a_max.load(), 1400u + 14);
  // The kernel handed over fewer frames than went on the wire, and took
  // fewer than came from the plain side: super-frames both ways.
  EXPECT_LT((after.first - before.first) * 2, relay.a_frames.load());
  EXPECT_LT((after.second - before.second) * 2, relay.b_frames.load());
}

TEST_P(TapOffloadIo, DatagramWhoseChecksumWasLeftToUsArrivesChecked) {
  const int family = GetParam();
  // The receiver's kernel drops a datagram with a wrong checksum: one that
  // arrives was completed on the way.
  LXNS::ScopedNamespace inPlain(plain.ns->name(), "tap_offload_io_test");
  const int r = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 any{};
  any.sin6_family = static_cast<sa_family_t>(family);
  any.sin6_port = htons(7000);
  ASSERT_EQ(
      ::bind(r, reinterpret_cast<sockaddr*>(&any), family == AF_INET ? sizeof(sockaddr_in) : sizeof any), 0);
  std::thread sender([&] {
    LXNS::ScopedNamespace inOff(off.ns->name(), "tap_offload_io_test");
    const int s = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    socklen_t len = 0;
    const sockaddr_in6 dst = addressOf(family, plain.addr, 7000, &len);
    const std::string msg(777, 'q');
    // The first may wait on neighbour discovery; a few cover it.
    for (int i = 0; i < 20; ++i) {
      ::sendto(s, msg.data(), msg.size(), 0, reinterpret_cast<const sockaddr*>(&dst), len);
      ::usleep(20000);
    }
    ::close(s);
  });
  pollfd p{r, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 20000), 1);
  char buf[2000];
  EXPECT_EQ(::recv(r, buf, sizeof buf, 0), 777);
  sender.join();
  ::close(r);
}

INSTANTIATE_TEST_SUITE_P(Families, TapOffloadIo, ::testing::Values(AF_INET, AF_INET6),
                         [](const auto& info) { return info.param == AF_INET ? "IPv4" : "IPv6"; });

}  // namespace
