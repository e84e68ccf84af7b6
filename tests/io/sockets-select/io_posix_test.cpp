// Batch I/O on real channels inside a namespace the test makes: TAP queues
// read and written, UDP datagrams received and sent with their packet-info
// and TOS control messages, reports from the socket's error queue, and the
// "io_channel" counters of each.
#include "io/sockets-select/io_posix.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "../../support/Netns.h"
#include "../../support/Root.h"
#include "ChannelRecords.h"
#include "ManualClock.h"
#include "io/sockets-select/pkt_path.h"
#include "usermode/hip_umh_main.h"
#include "util/hip_rx_log.h"
#include "util/tmstat.h"
#include "vantor-common/qvl-basic/linux/LinuxNamespaces.h"
#include "vantor-common/qvl-basic/log/AssertHook.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"

namespace {

using velomar::test::ManualClock;
using velomar::test::ScopedClock;
using velomar::test::TestNetns;
using velomar::test::io::frameChannel;
using velomar::test::io::Mac;

constexpr int kWaitMillis = 20000;  // a loaded machine; ends as soon as data is there

const Mac kTapDevMac{0x02, 0x42, 0, 0, 0, 0x07};
const Mac kHost{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

std::vector<std::string> g_asserts;
void recordAssert(const char*, unsigned, const char* text) {
  g_asserts.emplace_back(text);
}

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, kWaitMillis) == 1;
}

std::vector<uint8_t> ethFrame(const Mac& dst, const Mac& src, uint16_t type, size_t payload, uint8_t fill) {
  std::vector<uint8_t> f(14 + payload, fill);
  std::memcpy(f.data(), dst.data(), 6);
  std::memcpy(f.data() + 6, src.data(), 6);
  f[12] = static_cast<uint8_t>(type >> 8);
  f[13] = static_cast<uint8_t>(type);
  return f;
}

struct IoPosixTest : ::testing::Test {
  std::unique_ptr<TestNetns> ns;
  std::unique_ptr<LXNS::ScopedNamespace> inside;
  pktbuf_ring in{};
  pktbuf_ring out{};
  std::deque<io_chan> copies;  // channels with their rows and names, freed at the end
  std::vector<int> fds;

  void SetUp() override {
    VELOMAR_REQUIRE_ROOT();
    if (io_channel_decl.ctx == nullptr) {
      ASSERT_EQ(hip_tmctx_init(&hip_tmctx_singleton), 0);
    }
    BasicLog::LoggerGlobals::getInstance().input_side().setLogLevel(QVL_LOGLEVEL_TRACE);
    in_addr lsi{};
    inet_pton(AF_INET, "1.2.3.4", &lsi);
    in6_addr hit{};
    inet_pton(AF_INET6, "2001:1a::1", &hit);
    set_lsi_globals(&lsi, &hit);
    ns = std::make_unique<TestNetns>("bio");
    // No router solicitations or MLD reports on the test's TAPs.
    ns->exec({"sysctl", "-qw", "net.ipv6.conf.default.disable_ipv6=1"});
    inside = std::make_unique<LXNS::ScopedNamespace>(ns->name(), "io_posix_test");
  }
  void TearDown() override {
    setAssertFailure(defaultAssertFailure);
    pktbuf_ring_free_all(&in);
    pktbuf_ring_free_all(&out);
    for (io_chan& c : copies) {
      io_chan_release_state(&c);
      std::free(c.name);
      hip_tmdecl_drop(&io_channel_decl, static_cast<tmrow*>(c.stats));
    }
    for (int fd : fds) ::close(fd);
    inside.reset();
    ns.reset();
  }

  // The channel as the thread holds it: its copy with a fresh row.
  io_chan* own(const io_chan& chan) {
    int n = 0;
    io_chan* copy = filter_channels_by_id(&chan, 1, chan.queue_index, &n);
    EXPECT_EQ(n, 1);
    copies.push_back(*copy);
    std::free(copy);
    return &copies.back();
  }
  static io_chan named(io_chan c, const std::string& name) {
    c.name = ::strdup(name.c_str());
    return c;
  }
  static io_channel_row& row(const io_chan* c) { return *io_chan_row(c); }

  void freeBuffers(pktbuf_ring* ring, int n) {
    for (int i = 0; i < n; ++i) pktbuf_ring_put(ring, pkt_alloc());
  }

  // A packet socket bound to a device, for the test's view of its wire.
  int packetSocket(const char* ifname, uint16_t protocol) {
    const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(protocol));
    EXPECT_GE(fd, 0);
    fds.push_back(fd);
    sockaddr_ll ll{};
    ll.sll_family = AF_PACKET;
    ll.sll_protocol = htons(protocol);
    ll.sll_ifindex = static_cast<int>(if_nametoindex(ifname));
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&ll), sizeof ll), 0) << ifname;
    return fd;
  }

  // A TAP device with its queue descriptor, up, with a MAC of its own, and
  // a packet socket on it for the test's side of the wire.
  int openTap(const std::string& name, int* wire) {
    int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    EXPECT_EQ(::ioctl(fd, TUNSETIFF, &ifr), 0) << std::strerror(errno);
    fds.push_back(fd);
    ns->ip({"link", "set", name, "address", "02:42:00:00:00:07", "up"});
    *wire = packetSocket(name.c_str(), ETH_P_ALL);
    // Straight to the device, so a frame sent is waiting on the queue at once.
    const int one = 1;
    EXPECT_EQ(::setsockopt(*wire, SOL_PACKET, PACKET_QDISC_BYPASS, &one, sizeof one), 0);
    return fd;
  }

  // The next frame the device's kernel side received (what was written to
  // the queue); empty when none came.
  static std::vector<uint8_t> received(int wire) {
    for (;;) {
      if (!readable(wire)) return {};
      std::vector<uint8_t> buf(65536);
      sockaddr_ll from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(wire, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) return {};
      if (from.sll_pkttype == PACKET_OUTGOING) continue;
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
  }
};

// ---- TAP channels ----------------------------------------------------------

TEST_F(IoPosixTest, TapReceiveTakesWaitingFramesAndRewritesTheChannelMac) {
  int wire = -1;
  const std::string dev = velomar::test::uniqueIfName("tr");
  const int fd = openTap(dev, &wire);
  io_chan* chan = own(named(frameChannel(IO_CHAN_TAP, 7, kTapDevMac, fd), dev));
  // One frame from a host behind the port group, then an ARP request and an
  // IPv4 frame sent under the device's own MAC (the kernel's side of it).
  std::vector<std::vector<uint8_t>> frames = {
      ethFrame(kTapDevMac, kHost, 0x0800, 46, 0x11),
      ethFrame({0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, kTapDevMac, 0x0806, 28, 0x22),
      ethFrame(kHost, kTapDevMac, 0x0800, 1400, 0x33)};
  std::memcpy(frames[1].data() + 14, "\x00\x01\x08\x00\x06\x04\x00\x01", 8);
  std::memcpy(frames[1].data() + 14 + 8, kTapDevMac.data(), 6);
  for (const auto& f : frames) ASSERT_EQ(::send(wire, f.data(), f.size(), 0), static_cast<ssize_t>(f.size()));
  freeBuffers(&in, 40);

  GlobalCapture capture;
  ASSERT_EQ(recv_tap_batch(chan, &in, &out), 3);

  EXPECT_TRUE(capture.lines.empty()) << capture.lines[0].content;  // the closing EAGAIN is silent
  EXPECT_EQ(PKTBUF_RING_LEN(&in), 37u);
  ASSERT_EQ(PKTBUF_RING_LEN(&out), 3u);
  Mac tap;
  std::memcpy(tap.data(), g_lsi.tap_mac, 6);
  uint32_t bytes = 0;
  for (uint32_t i = 0; i < 3; ++i) {
    const pkt_buf* p = out.pkts[(out.head + i) & PKTBUF_RING_MASK];
    std::vector<uint8_t> want = frames[i];
    if (i > 0) std::memcpy(want.data() + 6, tap.data(), 6);
    if (i == 1) std::memcpy(want.data() + 14 + 8, tap.data(), 6);  // the ARP sender too
    ASSERT_EQ(p->len, static_cast<int>(want.size()));
    EXPECT_EQ(std::vector<uint8_t>(pkt_cdata(p, 0), pkt_cdata(p, 0) + p->len), want) << "frame " << i;
    EXPECT_EQ(p->offset, 66);
    EXPECT_EQ(p->flags, PKT_FLAG_DECRYPTED);
    EXPECT_EQ(p->in.port_group_id, 7);
    bytes += static_cast<uint32_t>(p->len);
  }
  EXPECT_EQ(row(chan).rx_packets, 3u);
  EXPECT_EQ(row(chan).rx_bytes, bytes);
  EXPECT_EQ(row(chan).rx_hist[3], 1u);

  // Nothing waiting: nothing moves, and the empty call is counted.
  EXPECT_EQ(recv_tap_batch(chan, &in, &out), 0);
  EXPECT_EQ(PKTBUF_RING_LEN(&in), 37u);
  EXPECT_EQ(row(chan).rx_hist[0], 1u);
  EXPECT_EQ(row(chan).rx_packets, 3u);
}

// A limit of one reads one frame and leaves the others on the queue for the
// next call, which takes them all.
TEST_F(IoPosixTest, TapReceiveStopsAtItsLimitAndKeepsTheRestQueued) {
  int wire = -1;
  const std::string dev = velomar::test::uniqueIfName("tl");
  const int fd = openTap(dev, &wire);
  io_chan* chan = own(named(frameChannel(IO_CHAN_TAP, 7, kTapDevMac, fd), dev));
  std::vector<std::vector<uint8_t>> frames;
  for (uint8_t tag : {0x11, 0x22, 0x33}) frames.push_back(ethFrame(kTapDevMac, kHost, 0x0800, 46, tag));
  for (const auto& f : frames) ASSERT_EQ(::send(wire, f.data(), f.size(), 0), static_cast<ssize_t>(f.size()));
  freeBuffers(&in, 40);

  ASSERT_EQ(recv_tap_batch(chan, &in, &out, 1), 1);
  ASSERT_EQ(recv_tap_batch(chan, &in, &out), 2);
  ASSERT_EQ(PKTBUF_RING_LEN(&out), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    const pkt_buf* p = out.pkts[(out.head + i) & PKTBUF_RING_MASK];
    EXPECT_EQ(std::vector<uint8_t>(pkt_cdata(p, 0), pkt_cdata(p, 0) + p->len), frames[i]) << "frame " << i;
  }
  EXPECT_EQ(row(chan).rx_hist[1], 1u);
  EXPECT_EQ(row(chan).rx_hist[2], 1u);
}

TEST_F(IoPosixTest, TapSendWritesAtMost32AndKeepsTheRest) {
  int wire = -1;
  const std::string dev = velomar::test::uniqueIfName("ts");
  const int fd = openTap(dev, &wire);
  // The plain TAP channel, and a frame channel writing through its own
  // transmit descriptor (here the same queue).
  struct Sender {
    io_chan chan;
    int (*send)(io_chan*, pktbuf_ring*, pktbuf_ring*);
  };
  const Sender senders[] = {{frameChannel(IO_CHAN_TAP, 1, kTapDevMac, fd), send_tap_batch},
                            {frameChannel(IO_CHAN_FETH, 1, kTapDevMac, -1, fd), send_feth_batch}};
  for (const Sender& s : senders) {
    SCOPED_TRACE(s.chan.kind);
    io_chan* chan = own(named(s.chan, dev));
    for (int i = 0; i < 40; ++i) {
      pkt_buf* p = pkt_alloc();
      const auto f = ethFrame(kTapDevMac, kHost, 0x88b5, 50, static_cast<uint8_t>(i));
      std::memcpy(pkt_data(p, 0), f.data(), f.size());
      p->len = static_cast<int>(f.size());
      pktbuf_ring_put(&in, p);
    }
    ASSERT_EQ(s.send(chan, &in, &out), 32);
    EXPECT_EQ(PKTBUF_RING_LEN(&in), 8u);
    EXPECT_EQ(PKTBUF_RING_LEN(&out), 32u);
    EXPECT_EQ(row(chan).tx_packets, 32u);
    EXPECT_EQ(row(chan).tx_bytes, 32u * 64u);
    EXPECT_EQ(row(chan).tx_hist[15], 1u);
    for (int i = 0; i < 32; ++i) {
      const auto got = received(wire);
      ASSERT_EQ(got.size(), 64u) << "frame " << i;
      EXPECT_EQ(got[20], static_cast<uint8_t>(i));
    }
    pktbuf_ring_free_all(&in);
    pktbuf_ring_free_all(&out);
  }
}

TEST_F(IoPosixTest, TapThatRefusesTheFirstFrameDropsItsBacklog) {
  int wire = -1;
  const std::string dev = velomar::test::uniqueIfName("td");
  const int fd = openTap(dev, &wire);
  io_chan* chan = own(named(frameChannel(IO_CHAN_TAP, 1, kTapDevMac, fd), dev));
  // Shorter than an Ethernet header: the device refuses each write.
  for (int i = 0; i < 40; ++i) {
    pkt_buf* p = pkt_alloc();
    p->len = 10;
    pktbuf_ring_put(&in, p);
  }
  freeBuffers(&out, 10);
  GlobalCapture capture;
  EXPECT_EQ(send_tap_batch(chan, &in, &out), 0);
  EXPECT_EQ(PKTBUF_RING_LEN(&in), 0u);
  EXPECT_EQ(PKTBUF_RING_LEN(&out), 50u);
  EXPECT_EQ(row(chan).tx_hist[0], 1u);
  EXPECT_EQ(row(chan).tx_packets, 0u);
  EXPECT_EQ(row(chan).tx_drops, 40u);  // the backlog is lost, and shows
  ASSERT_EQ(capture.lines.size(), 1u);
  EXPECT_NE(capture.lines[0].content.find("send_tap_batch write returned 22 (Invalid argument)"),
            std::string::npos)
      << capture.lines[0].content;
}

// ---- UDP channels ----------------------------------------------------------

struct Family {
  const char* what;
  int family;
  const char* local;   // the channel's side, also the loopback peer
  const char* source;  // a second local address to send from
};

const Family kFamilies[] = {{"IPv4", AF_INET, "127.0.0.1", "127.0.0.2"},
                            {"IPv6", AF_INET6, "::1", "fd00:b10::2"}};

sockaddr_in6 address(int family, const char* text, uint16_t port) {
  sockaddr_in6 a{};
  if (family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    inet_pton(AF_INET, text, &v4->sin_addr);
  } else {
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    inet_pton(AF_INET6, text, &a.sin6_addr);
  }
  return a;
}

socklen_t addressLength(int family) {
  return family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

uint16_t portOf(const sockaddr_in6& a) {
  return ntohs(a.sin6_port);
}

std::string text(const sockaddr_in6& a) {
  char buf[INET6_ADDRSTRLEN] = "";
  if (a.sin6_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&a)->sin_addr, buf, sizeof buf);
  else
    inet_ntop(AF_INET6, &a.sin6_addr, buf, sizeof buf);
  return buf;
}

class UdpIo : public IoPosixTest, public ::testing::WithParamInterface<Family> {
 protected:
  void SetUp() override {
    IoPosixTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ns->ip({"-6", "addr", "add", "fd00:b10::1/128", "dev", "lo", "nodad"});
    ns->ip({"-6", "addr", "add", "fd00:b10::2/128", "dev", "lo", "nodad"});
  }
  // A daemon channel on the port, as start-up opens it.
  io_chan* channel(uint16_t port) {
    io_chan c = init_udp_bound_socket(GetParam().family, port, GetParam().what);
    EXPECT_GE(c.fd, 0);
    fds.push_back(c.fd);
    return own(c);
  }
  // The test's own socket on the port, reporting what a datagram carried.
  int peer(uint16_t port) {
    const int family = GetParam().family;
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    fds.push_back(fd);
    const int one = 1;
    if (family == AF_INET) {
      ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
      ::setsockopt(fd, IPPROTO_IP, IP_RECVTOS, &one, sizeof one);
    } else {
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVTCLASS, &one, sizeof one);
    }
    const sockaddr_in6 a = address(family, family == AF_INET ? "0.0.0.0" : "::", port);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&a), addressLength(family)), 0)
        << std::strerror(errno);
    return fd;
  }
  struct Seen {
    std::string payload;
    std::string source;
    int tos = -1;
  };
  static Seen seen(int fd) {
    Seen s;
    if (!readable(fd)) return s;
    char data[2048];
    sockaddr_in6 from{};
    alignas(cmsghdr) char ctrl[256];
    iovec iov{data, sizeof data};
    msghdr m{};
    m.msg_name = &from;
    m.msg_namelen = sizeof from;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctrl;
    m.msg_controllen = sizeof ctrl;
    const ssize_t n = ::recvmsg(fd, &m, MSG_DONTWAIT);
    if (n < 0) return s;
    s.payload.assign(data, static_cast<size_t>(n));
    s.source = text(from);
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS) s.tos = *CMSG_DATA(c);
      if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_TCLASS) {
        int v;
        std::memcpy(&v, CMSG_DATA(c), sizeof v);
        s.tos = v;
      }
    }
    return s;
  }
  pkt_buf* datagram(const std::string& payload, const char* to, uint16_t port, const char* from,
                    uint8_t tos) {
    const int family = GetParam().family;
    pkt_buf* p = pkt_alloc();
    std::memcpy(pkt_data(p, 0), payload.data(), payload.size());
    p->len = static_cast<int>(payload.size());
    p->dst_addr = address(family, to, port);
    if (from != nullptr) p->src_addr = address(family, from, 0);
    p->tos = tos;
    return p;
  }
};

TEST_P(UdpIo, ReceiveTakesTheBatchWithItsDestination) {
  const Family& f = GetParam();
  io_chan* chan = channel(21000);
  const int sender = peer(21001);
  const sockaddr_in6 to = address(f.family, f.local, 21000);
  const std::string payloads[] = {std::string(4, '\0') + "hip", "esp-one", std::string(1200, 'x')};
  for (const auto& p : payloads)
    ASSERT_EQ(::sendto(sender, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                       addressLength(f.family)),
              static_cast<ssize_t>(p.size()));
  ASSERT_TRUE(readable(chan->fd));
  freeBuffers(&in, 40);

  ASSERT_EQ(recv_udp_batch(chan, &in, &out), 3);
  uint32_t bytes = 0;
  for (uint32_t i = 0; i < 3; ++i) {
    const pkt_buf* p = out.pkts[(out.head + i) & PKTBUF_RING_MASK];
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(pkt_cdata(p, 0)), static_cast<size_t>(p->len)),
              payloads[i]);
    EXPECT_EQ(p->offset, 64);
    EXPECT_EQ(p->src_addr.sin6_family, f.family);
    EXPECT_EQ(text(p->src_addr), f.local);
    EXPECT_EQ(portOf(p->src_addr), 21001);
    EXPECT_EQ(p->dst_addr.sin6_family, f.family);
    EXPECT_EQ(text(p->dst_addr), f.local);
    EXPECT_EQ(portOf(p->dst_addr), 21000);
    EXPECT_EQ(p->in.ifindex, static_cast<int>(if_nametoindex("lo")));
    EXPECT_EQ(p->in.port_group_id, -1);
    EXPECT_EQ(p->flags, 0u);
    bytes += static_cast<uint32_t>(p->len);
  }
  EXPECT_EQ(row(chan).rx_packets, 3u);
  EXPECT_EQ(row(chan).rx_bytes, bytes);
  EXPECT_EQ(row(chan).rx_hist[3], 1u);
}

TEST_P(UdpIo, DatagramLongerThanABufferIsDroppedNotCut) {
  const Family& f = GetParam();
  io_chan* chan = channel(21050);
  const int sender = peer(21051);
  const sockaddr_in6 to = address(f.family, f.local, 21050);
  const std::string payloads[] = {"before", std::string(9100, 'L'), "after"};
  for (const auto& p : payloads)
    ASSERT_EQ(::sendto(sender, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                       addressLength(f.family)),
              static_cast<ssize_t>(p.size()));
  ASSERT_TRUE(readable(chan->fd));
  freeBuffers(&in, 8);

  GlobalCapture capture;
  int got = 0;
  for (int calls = 0; got < 2 && calls < 10; ++calls) got += recv_udp_batch(chan, &in, &out);
  ASSERT_EQ(got, 2);
  ASSERT_EQ(PKTBUF_RING_LEN(&out), 2u);
  for (uint32_t i = 0; i < 2; ++i) {
    const pkt_buf* p = out.pkts[(out.head + i) & PKTBUF_RING_MASK];
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(pkt_cdata(p, 0)), static_cast<size_t>(p->len)),
              i == 0 ? "before" : "after");
  }
  // The long one's buffer is back for reuse; nothing of it was counted in.
  EXPECT_EQ(PKTBUF_RING_LEN(&in), 6u);
  EXPECT_EQ(row(chan).rx_packets, 2u);
  EXPECT_EQ(row(chan).rx_bytes, 11u);
  EXPECT_TRUE(std::any_of(capture.lines.begin(), capture.lines.end(), [](const CapturedLine& l) {
    return l.content.find("datagram longer than 9064 bytes dropped") != std::string::npos;
  }));
}

// A stranger's flood of oversized datagrams costs a few log lines, not one
// a datagram, once the daemon limits the notices about what arrives.
TEST_P(UdpIo, FloodOfLongDatagramsCostsAFewLogLines) {
  const Family& f = GetParam();
  io_chan* chan = channel(21060);
  const int sender = peer(21061);
  const sockaddr_in6 to = address(f.family, f.local, 21060);
  const std::string longOne(9100, 'L');
  freeBuffers(&in, 8);
  // The limits' clock stands still: no credit comes back during the flood.
  ManualClock clock;
  ScopedClock still(clock);
  GlobalCapture capture;
  int sent = 0;
  // The limits belong to the receiving thread: a fresh one.
  std::thread([&] {
    hip_rx_log_limit_enable(true);
    // Rounds small enough for the socket's buffer to keep every datagram.
    for (int round = 0; round < 25; ++round) {
      for (int i = 0; i < 8; ++i)
        if (::sendto(sender, longOne.data(), longOne.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                     addressLength(f.family)) == static_cast<ssize_t>(longOne.size()))
          ++sent;
      pollfd p{chan->fd, POLLIN, 0};
      while (::poll(&p, 1, 0) == 1) recv_udp_batch(chan, &in, &out);
    }
  }).join();
  hip_rx_log_limit_enable(false);
  EXPECT_EQ(sent, 200);
  EXPECT_EQ(PKTBUF_RING_LEN(&out), 0u);
  EXPECT_EQ(PKTBUF_RING_LEN(&in), 8u);
  const auto lines = std::count_if(capture.lines.begin(), capture.lines.end(), [](const CapturedLine& l) {
    return l.content.find("datagram longer than 9064 bytes dropped") != std::string::npos;
  });
  EXPECT_EQ(lines, 5);
}

TEST_P(UdpIo, SendCarriesSourceAndTosOnlyWhenSet) {
  const Family& f = GetParam();
  io_chan* chan = channel(21010);
  const int receiver = peer(21011);
  struct Case {
    const char* from;
    uint8_t tos;
    std::string source;  // as the receiver sees it
  };
  const Case cases[] = {{nullptr, 0, f.local},
                        {f.family == AF_INET ? "0.0.0.0" : "::", 0, f.local},
                        {f.source, 0x2e, f.source},
                        {f.source, 0, f.source},
                        {nullptr, 0xb8, f.local}};
  for (const Case& c : cases) {
    pktbuf_ring_put(&in, datagram("payload", f.local, 21011, c.from, c.tos));
  }
  const uint32_t n = sizeof cases / sizeof cases[0];
  ASSERT_EQ(send_udp_batch(chan, &in, &out), static_cast<int>(n));
  EXPECT_EQ(PKTBUF_RING_LEN(&out), n);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from ? c.from : "no source") + " tos " + std::to_string(c.tos));
    const Seen s = seen(receiver);
    EXPECT_EQ(s.payload, "payload");
    EXPECT_EQ(s.source, c.source);
    EXPECT_EQ(s.tos, c.tos);
  }
  EXPECT_EQ(row(chan).tx_packets, n);
  EXPECT_EQ(row(chan).tx_bytes, n * 7);
  EXPECT_EQ(row(chan).tx_drops, 0u);
  EXPECT_EQ(row(chan).tx_hist[n], 1u);
}

TEST_P(UdpIo, BatchOfTenWithSevenSentCountsThreeDrops) {
  const Family& f = GetParam();
  io_chan* chan = channel(21020);
  const int receiver = peer(21021);
  // No route leads to these: their sends fail while the rest go out.
  const char* nowhere = f.family == AF_INET ? "10.99.0.1" : "2001:db8:99::1";
  const std::vector<int> failing = {2, 5, 9};
  for (int i = 0; i < 10; ++i) {
    const bool fails = std::count(failing.begin(), failing.end(), i) > 0;
    pktbuf_ring_put(&in, datagram("pkt" + std::to_string(i), fails ? nowhere : f.local, 21021, nullptr, 0));
  }
  GlobalCapture capture;
  ASSERT_EQ(send_udp_batch(chan, &in, &out), 7);
  EXPECT_EQ(PKTBUF_RING_LEN(&in), 0u);
  EXPECT_EQ(PKTBUF_RING_LEN(&out), 10u);
  EXPECT_EQ(row(chan).tx_packets, 7u);
  EXPECT_EQ(row(chan).tx_drops, 3u);
  EXPECT_EQ(row(chan).tx_hist[7], 1u);
  EXPECT_EQ(row(chan).tx_bytes, 7u * 4u);
  std::vector<std::string> got;
  for (int i = 0; i < 7; ++i) got.push_back(seen(receiver).payload);
  EXPECT_EQ(got, (std::vector<std::string>{"pkt0", "pkt1", "pkt3", "pkt4", "pkt6", "pkt7", "pkt8"}));
  for (int i : failing) {
    const std::string head = "send_udp_batch sendmsg failed on pkt " + std::to_string(i + 1) + "/10 ";
    const std::string dst = std::string("dst=") + nowhere;
    EXPECT_TRUE(std::any_of(capture.lines.begin(), capture.lines.end(), [&](const CapturedLine& l) {
      return l.content.find(head) != std::string::npos && l.content.find(dst) != std::string::npos &&
             l.content.find("Network is unreachable") != std::string::npos;
    })) << head;
  }
}

// With no route to a peer every datagram fails; the per-datagram notices
// sit below INFO's sight, so a warning a minute per peer says why no
// tunnel forms, and a spread of such peers costs only a few lines.
TEST_P(UdpIo, APeerNoDatagramReachesIsWarnedOnceAMinute) {
  const Family& f = GetParam();
  io_chan* chan = channel(21070);
  const bool v4 = f.family == AF_INET;
  auto nowhere = [v4](int i) {
    return v4 ? "10.97." + std::to_string(i) + ".1" : "2001:db8:97:" + std::to_string(i) + "::1";
  };
  ManualClock clock;
  ScopedClock still(clock);
  GlobalCapture capture;
  auto warnings = [&](const std::string& peer) {
    return std::count_if(capture.lines.begin(), capture.lines.end(), [&](const CapturedLine& l) {
      return l.level == QVL_LOGLEVEL_WARN && l.content.find("datagrams to peer ") != std::string::npos &&
             l.content.find(peer + (v4 ? ":" : "]:")) != std::string::npos;
    });
  };
  auto sendTo = [&](const std::string& peer, int count) {
    for (int i = 0; i < count; ++i) pktbuf_ring_put(&in, datagram("x", peer.c_str(), 21071, nullptr, 0));
    EXPECT_EQ(send_udp_batch(chan, &in, &out), 0);
    pktbuf_ring_free_all(&out);
  };
  sendTo(nowhere(1), 5);
  ASSERT_EQ(warnings(nowhere(1)), 1);
  const auto line = std::find_if(capture.lines.begin(), capture.lines.end(),
                                 [&](const CapturedLine& l) { return l.level == QVL_LOGLEVEL_WARN; });
  EXPECT_NE(line->content.find("Network is unreachable"), std::string::npos) << line->content;
  EXPECT_NE(line->content.find("21070"), std::string::npos) << "names the socket: " << line->content;
  EXPECT_NE(line->content.find(f.what), std::string::npos) << line->content;
  clock.advance(59'000'000);
  sendTo(nowhere(1), 3);
  EXPECT_EQ(warnings(nowhere(1)), 1) << "not again within the minute";
  sendTo(nowhere(2), 1);
  EXPECT_EQ(warnings(nowhere(2)), 1) << "another peer has its own minute";
  clock.advance(1'000'000);
  sendTo(nowhere(1), 1);
  EXPECT_EQ(warnings(nowhere(1)), 2) << "again once the minute is over";
  // Many such peers in one minute: a few lines in all.
  clock.advance(60'000'000);
  for (int i = 10; i < 40; ++i) sendTo(nowhere(i), 1);
  long total = 0;
  for (int i = 10; i < 40; ++i) total += warnings(nowhere(i));
  EXPECT_EQ(total, 10);
}

// A firewall's DROP rule (EPERM) and a prohibit route (EACCES) refuse
// every datagram to a peer as surely as a missing route (ENETUNREACH):
// each is warned about, once, with the kernel's reason.
TEST_P(UdpIo, EachWayThePathRefusesAPeerIsWarned) {
  const Family& f = GetParam();
  const bool v4 = f.family == AF_INET;
  const std::string tables = v4 ? "iptables" : "ip6tables";
  const std::string family = v4 ? "-4" : "-6";
  struct Cause {
    const char* what;
    std::string peer;
    std::vector<std::string> setUp;  // run in the test's namespace
    int err;
  };
  const Cause causes[] = {
      {"no route", v4 ? "10.96.1.1" : "2001:db8:96:1::1", {}, ENETUNREACH},
      {"an OUTPUT DROP rule",
       v4 ? "127.0.0.96" : "fd00:b10::96",
       {tables, "-w", "-A", "OUTPUT", "-d", v4 ? "127.0.0.96" : "fd00:b10::96", "-j", "DROP"},
       EPERM},
      {"a prohibit route",
       v4 ? "10.96.2.1" : "2001:db8:96:2::1",
       {"ip", family, "route", "add", "prohibit", v4 ? "10.96.2.0/24" : "2001:db8:96:2::/64"},
       EACCES},
  };
  // The DROP rule's peer is a local address: only the rule stops it.
  if (!v4) ns->ip({"-6", "addr", "add", "fd00:b10::96/128", "dev", "lo", "nodad"});
  io_chan* chan = channel(21080);
  ManualClock clock;
  ScopedClock still(clock);
  // Past the minutes earlier cases of this process may have used.
  clock.advance(3'600'000'000);
  for (const Cause& c : causes) {
    SCOPED_TRACE(c.what);
    if (!c.setUp.empty()) {
      const velomar::test::RunResult r = ns->exec(c.setUp);
      ASSERT_TRUE(r.ok()) << r.err;
    }
    GlobalCapture capture;
    for (int i = 0; i < 3; ++i) pktbuf_ring_put(&in, datagram("x", c.peer.c_str(), 21081, nullptr, 0));
    EXPECT_EQ(send_udp_batch(chan, &in, &out), 0);
    pktbuf_ring_free_all(&out);
    EXPECT_EQ(row(chan).tx_packets, 0u);
    const std::string reason = "err=" + std::to_string(c.err) + " (" + std::strerror(c.err) + ")";
    std::vector<std::string> warned;
    for (const CapturedLine& l : capture.lines)
      if (l.level == QVL_LOGLEVEL_WARN && l.content.find("datagrams to peer ") != std::string::npos)
        warned.push_back(l.content);
    ASSERT_EQ(warned.size(), 1u) << "one line for the three datagrams";
    EXPECT_NE(warned[0].find(c.peer + (v4 ? ":21081" : "]:21081")), std::string::npos) << warned[0];
    EXPECT_NE(warned[0].find(reason), std::string::npos) << warned[0];
  }
}

TEST_P(UdpIo, PortUnreachableArrivesAsErrorReport) {
  const Family& f = GetParam();
  io_chan* chan = channel(21030);
  // Nothing listens on 21031: the kernel answers with a port unreachable.
  pktbuf_ring_put(&in, datagram(std::string(4, '\0') + "quoted i1", f.local, 21031, nullptr, 0));
  ASSERT_EQ(send_udp_batch(chan, &in, &out), 1);
  pktbuf_ring_free_all(&out);
  pollfd p{chan->fd, 0, 0};  // the error queue shows as POLLERR
  ASSERT_EQ(::poll(&p, 1, kWaitMillis), 1);
  freeBuffers(&in, 4);

  GlobalCapture capture;
  ASSERT_EQ(recv_udp_batch(chan, &in, &out), 1);
  ASSERT_EQ(PKTBUF_RING_LEN(&out), 1u);
  const pkt_buf* r = out.pkts[out.head];
  const std::string quoted = std::string(4, '\0') + "quoted i1";
  EXPECT_EQ(r->flags, PKT_FLAG_UDP_ERR);
  ASSERT_EQ(r->len, static_cast<int>(quoted.size()));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(pkt_cdata(r, 0)), quoted.size()), quoted);
  EXPECT_EQ(text(r->src_addr), f.local);  // where the datagram was going
  EXPECT_EQ(portOf(r->src_addr), 21031);
  EXPECT_EQ(portOf(r->dst_addr), 21030);
  EXPECT_EQ(r->in.port_group_id, -1);

  // The record behind the datagram, at the next multiple of 8.
  const int at = (r->offset + r->len + 7) & ~7;
  sock_extended_err ee;
  std::memcpy(&ee, r->data + at, sizeof ee);
  sockaddr_in6 offender{};
  std::memcpy(&offender, r->data + at + sizeof ee,
              f.family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
  EXPECT_EQ(ee.ee_errno, static_cast<uint32_t>(ECONNREFUSED));
  EXPECT_EQ(ee.ee_origin, f.family == AF_INET ? SO_EE_ORIGIN_ICMP : SO_EE_ORIGIN_ICMP6);
  EXPECT_EQ(ee.ee_type, f.family == AF_INET ? 3 : 1);
  EXPECT_EQ(ee.ee_code, f.family == AF_INET ? 3 : 4);
  EXPECT_EQ(offender.sin6_family, f.family);
  EXPECT_EQ(text(offender), f.local);

  // Counted nowhere: it is no received datagram.
  EXPECT_EQ(row(chan).rx_packets, 0u);
  const std::string origin = f.family == AF_INET ? "ee_origin=IPv4 ICMP" : "ee_origin=IPv6 ICMP";
  EXPECT_TRUE(std::any_of(capture.lines.begin(), capture.lines.end(), [&](const CapturedLine& l) {
    return l.content.find("recv_udp_error: received network error: Connection refused") !=
               std::string::npos &&
           l.content.find(origin) != std::string::npos &&
           l.content.find("udp[0:4]=0x00000000") != std::string::npos;
  }));

  // With the queue empty again the next call finds nothing, quietly.
  capture.lines.clear();
  EXPECT_EQ(recv_udp_batch(chan, &in, &out), 0);
  EXPECT_TRUE(capture.lines.empty());
}

// A send after the error takes the socket's pending error (its sendmmsg
// fails on it, the message goes out alone), so no receive fails any more:
// the report that waits in the error queue must arrive all the same. Under
// steady traffic this is how a "fragmentation needed" from a router meets
// the daemon.
TEST_P(UdpIo, ErrorReportArrivesWhenASendTookThePendingError) {
  const Family& f = GetParam();
  io_chan* chan = channel(21040);
  const int receiver = peer(21042);
  pktbuf_ring_put(&in, datagram(std::string(4, '\0') + "quoted i1", f.local, 21041, nullptr, 0));
  ASSERT_EQ(send_udp_batch(chan, &in, &out), 1);
  pollfd p{chan->fd, 0, 0};
  ASSERT_EQ(::poll(&p, 1, kWaitMillis), 1);
  pktbuf_ring_put(&in, datagram("esp", f.local, 21042, nullptr, 0));
  ASSERT_EQ(send_udp_batch(chan, &in, &out), 1);
  EXPECT_EQ(seen(receiver).payload, "esp");
  pktbuf_ring_free_all(&out);
  freeBuffers(&in, 4);

  ASSERT_EQ(recv_udp_batch(chan, &in, &out), 1);
  ASSERT_EQ(PKTBUF_RING_LEN(&out), 1u);
  const pkt_buf* r = out.pkts[out.head];
  EXPECT_EQ(r->flags, PKT_FLAG_UDP_ERR);
  EXPECT_EQ(portOf(r->src_addr), 21041);
  const int at = (r->offset + r->len + 7) & ~7;
  sock_extended_err ee;
  std::memcpy(&ee, r->data + at, sizeof ee);
  EXPECT_EQ(ee.ee_errno, static_cast<uint32_t>(ECONNREFUSED));
  EXPECT_EQ(recv_udp_batch(chan, &in, &out), 0);
}

// What the data plane learns of a socket (the error mark of the case
// above, the Don't Fragment it was given, its receive offload) is kept for
// a socket at any descriptor: a daemon with many port groups and queues
// opens sockets far up.
TEST_P(UdpIo, ASocketAtAHighDescriptorKeepsWhatWasLearntOfIt) {
  const Family& f = GetParam();
  struct Restore {
    ~Restore() { udp_set_dont_fragment(false); }
  } restore;
  io_chan c = init_udp_bound_socket(f.family, 21150, f.what);
  ASSERT_GE(c.fd, 0);
  const int high = ::fcntl(c.fd, F_DUPFD_CLOEXEC, 5000);
  const int err = errno;
  ::close(c.fd);
  if (high < 0) GTEST_SKIP() << "no descriptor above 5000: " << std::strerror(err);
  c.fd = high;
  fds.push_back(high);
  io_chan* chan = own(c);
  const int receiver = peer(21152);
  udp_set_dont_fragment(true);

  pktbuf_ring_put(&in, datagram(std::string(4, '\0') + "quoted i1", f.local, 21151, nullptr, 0));
  ASSERT_EQ(send_udp_batch(chan, &in, &out), 1);
  pollfd p{chan->fd, 0, 0};
  ASSERT_EQ(::poll(&p, 1, kWaitMillis), 1);
  pktbuf_ring_put(&in, datagram("esp", f.local, 21152, nullptr, 0));
  ASSERT_EQ(send_udp_batch(chan, &in, &out), 1);
  EXPECT_EQ(seen(receiver).payload, "esp");
  if (f.family == AF_INET) {
    int mode = -1;
    socklen_t len = sizeof mode;
    ASSERT_EQ(::getsockopt(chan->fd, IPPROTO_IP, IP_MTU_DISCOVER, &mode, &len), 0);
    EXPECT_EQ(mode, IP_PMTUDISC_DO);
  }
  pktbuf_ring_free_all(&out);
  freeBuffers(&in, 4);

  ASSERT_EQ(recv_udp_batch(chan, &in, &out), 1);
  ASSERT_EQ(PKTBUF_RING_LEN(&out), 1u);
  EXPECT_EQ(out.pkts[out.head]->flags, PKT_FLAG_UDP_ERR);
  EXPECT_EQ(portOf(out.pkts[out.head]->src_addr), 21151);
  int gro = 0;
  socklen_t len = sizeof gro;
  ASSERT_EQ(::getsockopt(chan->fd, SOL_UDP, UDP_GRO, &gro, &len), 0);
  EXPECT_EQ(gro, 1) << "receive offload on";
}

TEST_F(IoPosixTest, SendThatWouldBlockKeepsTheBatchForTheNextCall) {
  // A link that lets almost nothing out, so the socket's send buffer stays
  // full of datagrams waiting in its queue.
  const std::string a = velomar::test::uniqueIfName("wa"), b = velomar::test::uniqueIfName("wb");
  velomar::test::VethPair veth(ns.get(), a, ns.get(), b);
  ns->ip({"addr", "add", "10.77.0.1/24", "dev", a});
  ns->ip({"neigh", "add", "10.77.0.2", "lladdr", "02:00:00:00:77:02", "dev", a, "nud", "permanent"});
  ASSERT_EQ(ns->exec({"tc", "qdisc", "add", "dev", a, "root", "tbf", "rate", "8bit", "burst", "1600", "limit",
                      "1000000"})
                .exitCode,
            0);
  io_chan c = init_udp_bound_socket(AF_INET, 21040, "IPv4 UDP");
  ASSERT_GE(c.fd, 0);
  fds.push_back(c.fd);
  io_chan* chan = own(c);
  const int small = 4096;
  ASSERT_EQ(::setsockopt(chan->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  auto batch = [&] {
    for (int i = 0; i < 4; ++i) {
      pkt_buf* p = pkt_alloc();
      std::memset(pkt_data(p, 0), 0x42, 1200);
      p->len = 1200;
      p->dst_addr = address(AF_INET, "10.77.0.2", 21041);
      pktbuf_ring_put(&in, p);
    }
  };
  // Fill the send buffer; the first batch goes out in part at least.
  int rounds = 0;
  for (; rounds < 50; ++rounds) {
    batch();
    const uint32_t before = row(chan).tx_packets;
    const int sent = send_udp_batch(chan, &in, &out);
    if (sent == 0 && PKTBUF_RING_LEN(&in) == 4) break;
    EXPECT_EQ(row(chan).tx_packets, before + static_cast<uint32_t>(sent));
    pktbuf_ring_free_all(&in);
    pktbuf_ring_free_all(&out);
  }
  ASSERT_LT(rounds, 50) << "the send buffer never filled";
  // The blocked batch stayed where it was and nothing was counted for it.
  const io_channel_row counted = row(chan);
  EXPECT_EQ(send_udp_batch(chan, &in, &out), 0);
  EXPECT_EQ(PKTBUF_RING_LEN(&in), 4u);
  EXPECT_EQ(PKTBUF_RING_LEN(&out), 0u);
  EXPECT_EQ(std::memcmp(&row(chan), &counted, sizeof counted), 0);
}

TEST_F(IoPosixTest, SendCutShortByAFullBufferKeepsTheUntriedForTheNextCall) {
  // A link that lets almost nothing out: a batch larger than the send
  // buffer goes out in part, and the rest would block.
  const std::string a = velomar::test::uniqueIfName("pa"), b = velomar::test::uniqueIfName("pb");
  velomar::test::VethPair veth(ns.get(), a, ns.get(), b);
  ns->ip({"addr", "add", "10.78.0.1/24", "dev", a});
  ns->ip({"neigh", "add", "10.78.0.2", "lladdr", "02:00:00:00:78:02", "dev", a, "nud", "permanent"});
  ASSERT_EQ(ns->exec({"tc", "qdisc", "add", "dev", a, "root", "tbf", "rate", "8bit", "burst", "1600", "limit",
                      "1000000"})
                .exitCode,
            0);
  io_chan c = init_udp_bound_socket(AF_INET, 21060, "IPv4 UDP");
  ASSERT_GE(c.fd, 0);
  fds.push_back(c.fd);
  io_chan* chan = own(c);
  const int small = 4096;
  ASSERT_EQ(::setsockopt(chan->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  std::vector<pkt_buf*> order;
  for (int i = 0; i < 16; ++i) {
    pkt_buf* p = pkt_alloc();
    std::memset(pkt_data(p, 0), 0x42, 1200 + i);
    p->len = 1200 + i;  // no two alike: each its own message, none cut by the kernel
    p->dst_addr = address(AF_INET, "10.78.0.2", 21061);
    pktbuf_ring_put(&in, p);
    order.push_back(p);
  }
  const int sent = send_udp_batch(chan, &in, &out);
  ASSERT_GT(sent, 0);
  ASSERT_LT(sent, 16);
  const auto s = static_cast<uint32_t>(sent);
  EXPECT_EQ(PKTBUF_RING_LEN(&out), s);
  ASSERT_EQ(PKTBUF_RING_LEN(&in), 16u - s);
  EXPECT_EQ(in.pkts[in.head & PKTBUF_RING_MASK], order[s]);  // the first one not sent leads
  EXPECT_EQ(row(chan).tx_packets, s);
  EXPECT_EQ(row(chan).tx_drops, 0u);
}

TEST_P(UdpIo, EqualDatagramsInARowLeaveAsTheSameDatagrams) {
  // Runs of equal datagrams to one destination go as one segmented send:
  // the receiver must still see each datagram, whole and in order. A
  // shorter one ends a run, another destination or TOS starts a new one.
  const Family& f = GetParam();
  io_chan* chan = channel(21080);
  const int receiver = peer(21081);
  const int other = peer(21082);
  struct Sent {
    size_t len;
    uint16_t port;
    uint8_t tos;
  };
  std::vector<Sent> plan;
  for (int i = 0; i < 5; ++i) plan.push_back({1300, 21081, 0});
  plan.push_back({700, 21081, 0});
  for (int i = 0; i < 3; ++i) plan.push_back({1300, 21081, 0});
  plan.push_back({1300, 21082, 0});
  plan.push_back({1300, 21081, 0x2e});
  plan.push_back({1300, 21081, 0});
  plan.push_back({1400, 21081, 0});
  for (size_t i = 0; i < plan.size(); ++i)
    pktbuf_ring_put(&in, datagram(std::string(plan[i].len, static_cast<char>('a' + i)), f.local, plan[i].port,
                                  nullptr, plan[i].tos));
  ASSERT_EQ(send_udp_batch(chan, &in, &out), static_cast<int>(plan.size()));
  EXPECT_EQ(row(chan).tx_packets, plan.size());
  for (size_t i = 0; i < plan.size(); ++i) {
    const Seen s = seen(plan[i].port == 21081 ? receiver : other);
    EXPECT_EQ(s.payload, std::string(plan[i].len, static_cast<char>('a' + i))) << i;
    if (plan[i].port == 21081) EXPECT_EQ(s.tos, plan[i].tos) << i;
  }
  EXPECT_EQ(seen(receiver).payload, "") << "nothing more";
}

TEST_P(UdpIo, CoalescedRunsFromTwoPeersComeApartInOrder) {
  // Two daemons' sockets send runs of equal datagrams (segmented sends),
  // which the receiving socket takes coalesced, per sender; sizes differ
  // between the peers and within a run's end. Fewer buffers than
  // datagrams: the rest is handed over by the next calls.
  const Family& f = GetParam();
  io_chan* chan = channel(21090);
  freeBuffers(&in, 8);
  ASSERT_EQ(recv_udp_batch(chan, &in, &out), 0);  // nothing yet
  io_chan* peerA = channel(21091);
  io_chan* peerB = channel(21092);
  std::vector<std::string> fromA, fromB;
  pktbuf_ring txA{}, txB{}, done{};
  for (int i = 0; i < 20; ++i) {
    fromA.push_back(std::string(i == 19 ? 300 : 1200, static_cast<char>('A' + i)));
    pktbuf_ring_put(&txA, datagram(fromA.back(), f.local, 21090, nullptr, 0));
  }
  for (int i = 0; i < 7; ++i) {
    fromB.push_back(std::string(900, static_cast<char>('a' + i)));
    pktbuf_ring_put(&txB, datagram(fromB.back(), f.local, 21090, nullptr, 0));
  }
  ASSERT_EQ(send_udp_batch(peerB, &txB, &done), 7);
  ASSERT_EQ(send_udp_batch(peerA, &txA, &done), 20);
  pktbuf_ring_free_all(&done);
  std::vector<std::string> gotA, gotB;
  for (int calls = 0; gotA.size() + gotB.size() < 27 && calls < 50; ++calls) {
    if (!io_chan_rx_pending(chan)) ASSERT_TRUE(readable(chan->fd));
    recv_udp_batch(chan, &in, &out);
    while (PKTBUF_RING_LEN(&out) > 0) {
      pkt_buf* p = pktbuf_ring_get(&out);
      const std::string payload(reinterpret_cast<const char*>(pkt_cdata(p, 0)), static_cast<size_t>(p->len));
      EXPECT_EQ(text(p->dst_addr), f.local);
      EXPECT_EQ(portOf(p->dst_addr), 21090);
      (portOf(p->src_addr) == 21091 ? gotA : gotB).push_back(payload);
      pktbuf_ring_put(&in, p);
    }
  }
  EXPECT_EQ(gotA, fromA);
  EXPECT_EQ(gotB, fromB);
  EXPECT_FALSE(io_chan_rx_pending(chan));
  EXPECT_EQ(row(chan).rx_packets, 27u);
}

TEST_F(IoPosixTest, IPv4RunsCarryDontFragmentWhileAskedAndEachSocketFollowsAChange) {
  // A run of equal datagrams goes as one segmented send; without the
  // setting the kernel sends such a run without Don't Fragment even where a
  // single datagram has it, so a narrower link on the way fragments instead
  // of telling us. Captured on the loopback as the kernel hands it over.
  struct Restore {
    ~Restore() { udp_set_dont_fragment(false); }
  } restore;
  // The loopback at an Ethernet MTU: a run is then longer than the link.
  ns->ip({"link", "set", "lo", "mtu", "1500"});
  io_chan c = init_udp_bound_socket(AF_INET, 21100, "IPv4 UDP");
  ASSERT_GE(c.fd, 0);
  fds.push_back(c.fd);
  io_chan* chan = own(c);
  const int wire = packetSocket("lo", ETH_P_IP);
  ASSERT_GE(wire, 0);
  const int receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  fds.push_back(receiver);
  const sockaddr_in6 at = address(AF_INET, "127.0.0.1", 21101);
  ASSERT_EQ(::bind(receiver, reinterpret_cast<const sockaddr*>(&at), sizeof(sockaddr_in)), 0);

  auto mode = [&] {
    int v = -1;
    socklen_t len = sizeof v;
    ::getsockopt(chan->fd, IPPROTO_IP, IP_MTU_DISCOVER, &v, &len);
    return v;
  };
  // The IPv4 headers of the datagrams to the receiver on the wire: the
  // number seen and how many had Don't Fragment.
  auto sendRun = [&](int* seen, int* withDf) {
    for (int i = 0; i < 6; ++i)
      pktbuf_ring_put(&in, [&] {
        pkt_buf* p = pkt_alloc();
        std::memset(pkt_data(p, 0), 'r', 1300);
        p->len = 1300;
        p->dst_addr = at;
        return p;
      }());
    ASSERT_EQ(send_udp_batch(chan, &in, &out), 6);
    pktbuf_ring_free_all(&out);
    *seen = *withDf = 0;
    std::vector<uint8_t> buf(70000);
    size_t bytes = 0;  // UDP payload seen, until the whole run was
    while (bytes < 6 * 1300 && readable(wire)) {
      sockaddr_ll from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(wire, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      // The loopback's frames start with a zeroed Ethernet header.
      if (n < 14 + 28 || from.sll_pkttype == PACKET_OUTGOING) continue;
      const uint8_t* ip = buf.data() + 14;
      if ((ip[0] >> 4) != 4 || ip[9] != IPPROTO_UDP) continue;
      const size_t ihl = static_cast<size_t>(ip[0] & 0x0f) * 4;
      if ((ip[ihl + 2] << 8 | ip[ihl + 3]) != 21101) continue;
      ++*seen;
      if (ip[6] & 0x40) ++*withDf;
      bytes += static_cast<size_t>(ip[2] << 8 | ip[3]) - ihl - 8;
    }
    char drain[2048];
    while (::recv(receiver, drain, sizeof drain, MSG_DONTWAIT) > 0) {
    }
  };

  int seen = 0, withDf = 0;
  udp_set_dont_fragment(true);
  sendRun(&seen, &withDf);
  EXPECT_EQ(mode(), IP_PMTUDISC_DO);
  ASSERT_GT(seen, 0);
  EXPECT_EQ(withDf, seen) << "every datagram of the run carries Don't Fragment";

  udp_set_dont_fragment(false);
  sendRun(&seen, &withDf);
  EXPECT_EQ(mode(), IP_PMTUDISC_WANT) << "the kernel's default back at the next send";

  udp_set_dont_fragment(true);
  sendRun(&seen, &withDf);
  EXPECT_EQ(mode(), IP_PMTUDISC_DO);
  EXPECT_EQ(withDf, seen);
}

TEST_F(IoPosixTest, TwoSocketsFourThousandNinetySixDescriptorsApartKeepRecordsOfTheirOwn) {
  // The records are kept in blocks of 4,096 descriptors: two sockets at the
  // same place of two blocks must not share one. What each was given of
  // Don't Fragment shows it: a shared record would tell the second socket
  // it has the setting already, and it would go without.
  struct Restore {
    ~Restore() { udp_set_dont_fragment(false); }
  } restore;
  io_chan* chans[2] = {};
  int first = -1;
  for (int k = 0; k < 2; ++k) {
    io_chan c = init_udp_bound_socket(AF_INET, static_cast<uint16_t>(21160 + k), "IPv4 UDP");
    ASSERT_GE(c.fd, 0);
    int moved;
    if (k == 0) {
      moved = ::fcntl(c.fd, F_DUPFD_CLOEXEC, 5000);
    } else {
      errno = 0;
      // The place 4,096 further up, unless something holds it already.
      moved =
          ::fcntl(first + 4096, F_GETFD) < 0 && errno == EBADF ? ::dup3(c.fd, first + 4096, O_CLOEXEC) : -1;
    }
    const int err = errno;
    ::close(c.fd);
    if (moved < 0)
      GTEST_SKIP() << "no descriptor free at " << (k == 0 ? 5000 : first + 4096) << ": "
                   << std::strerror(err);
    if (k == 0) first = moved;
    c.fd = moved;
    fds.push_back(moved);
    chans[k] = own(c);
  }
  ASSERT_EQ(chans[1]->fd - chans[0]->fd, 4096);
  const int receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  fds.push_back(receiver);
  const sockaddr_in6 at = address(AF_INET, "127.0.0.1", 21162);
  ASSERT_EQ(::bind(receiver, reinterpret_cast<const sockaddr*>(&at), sizeof(sockaddr_in)), 0);
  auto send = [&](io_chan* chan) {
    pkt_buf* p = pkt_alloc();
    std::memset(pkt_data(p, 0), 'd', 100);
    p->len = 100;
    p->dst_addr = at;
    pktbuf_ring_put(&in, p);
    EXPECT_EQ(send_udp_batch(chan, &in, &out), 1);
    pktbuf_ring_free_all(&out);
  };
  auto mode = [](const io_chan* chan) {
    int v = -1;
    socklen_t len = sizeof v;
    ::getsockopt(chan->fd, IPPROTO_IP, IP_MTU_DISCOVER, &v, &len);
    return v;
  };
  // Each change reaches both, whichever sends first.
  udp_set_dont_fragment(true);
  send(chans[0]);
  send(chans[1]);
  EXPECT_EQ(mode(chans[0]), IP_PMTUDISC_DO);
  EXPECT_EQ(mode(chans[1]), IP_PMTUDISC_DO);
  udp_set_dont_fragment(false);
  send(chans[1]);
  send(chans[0]);
  EXPECT_EQ(mode(chans[1]), IP_PMTUDISC_WANT);
  EXPECT_EQ(mode(chans[0]), IP_PMTUDISC_WANT);
}

TEST_F(IoPosixTest, ADatagramWhoseFrameMayBeFragmentedLeavesWithoutDontFragmentAmongRunsThatCarryIt) {
  // While the socket sets Don't Fragment, a datagram marked as holding a
  // frame without it leaves alone, without it, and is fragmented by the
  // kernel where it is longer than the link; the runs around it keep it.
  // Only the mark keeps it out of a run: one of the run's length, or of a
  // length the run's last datagram may have, would pass the length check.
  struct Restore {
    ~Restore() { udp_set_dont_fragment(false); }
  } restore;
  ns->ip({"link", "set", "lo", "mtu", "1500"});
  io_chan c = init_udp_bound_socket(AF_INET, 21110, "IPv4 UDP");
  ASSERT_GE(c.fd, 0);
  fds.push_back(c.fd);
  io_chan* chan = own(c);
  const int wire = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_IP));
  ASSERT_GE(wire, 0);
  fds.push_back(wire);
  sockaddr_ll ll{};
  ll.sll_family = AF_PACKET;
  ll.sll_protocol = htons(ETH_P_IP);
  ll.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
  ASSERT_EQ(::bind(wire, reinterpret_cast<sockaddr*>(&ll), sizeof ll), 0);
  const int receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  fds.push_back(receiver);
  const sockaddr_in6 at = address(AF_INET, "127.0.0.1", 21111);
  ASSERT_EQ(::bind(receiver, reinterpret_cast<const sockaddr*>(&at), sizeof(sockaddr_in)), 0);

  struct Row {
    const char* what;
    std::vector<int> sizes;
    size_t marked;  // the datagram that may be fragmented
  };
  const Row rows[] = {
      {"longer than the link, between runs", {1300, 1300, 1300, 3000, 1300, 1300, 1300}, 3},
      {"of the run's length, inside it", {1300, 1300, 1300, 1300, 1300, 1300, 1300}, 3},
      {"shorter, where the run's last may be", {1300, 1300, 1300, 700, 1300, 1300, 1300}, 3},
      {"of the run's length, at its head", {1300, 1300, 1300, 1300}, 0},
  };
  udp_set_dont_fragment(true);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    size_t unmarked = 0;
    for (size_t i = 0; i < r.sizes.size(); ++i) {
      if (i != r.marked) unmarked += static_cast<size_t>(r.sizes[i]);
      pktbuf_ring_put(&in, [&] {
        pkt_buf* p = pkt_alloc();
        std::memset(pkt_data(p, 0), static_cast<int>('a' + i), static_cast<size_t>(r.sizes[i]));
        p->len = r.sizes[i];
        p->dst_addr = at;
        if (i == r.marked) p->flags |= PKT_FLAG_MAY_FRAGMENT;
        return p;
      }());
    }
    ASSERT_EQ(send_udp_batch(chan, &in, &out), static_cast<int>(r.sizes.size()));
    pktbuf_ring_free_all(&out);
    int v = -1;
    socklen_t vlen = sizeof v;
    ASSERT_EQ(::getsockopt(chan->fd, IPPROTO_IP, IP_MTU_DISCOVER, &v, &vlen), 0);
    EXPECT_EQ(v, IP_PMTUDISC_DO) << "the socket's setting is back after the send";

    // On the wire: the UDP payload bytes to the receiver, by whether their
    // packets carry Don't Fragment. A run may show as one segmented packet,
    // the marked datagram as fragments (the first one holds the UDP header).
    const size_t marked = static_cast<size_t>(r.sizes[r.marked]);
    size_t withDf = 0, withoutDf = 0;
    int fragments = 0;
    std::vector<uint8_t> buf(70000);
    while ((withDf < unmarked || withoutDf < marked) && readable(wire)) {
      sockaddr_ll from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(wire, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 14 + 20 || from.sll_pkttype == PACKET_OUTGOING) continue;
      const uint8_t* ip = buf.data() + 14;
      if ((ip[0] >> 4) != 4 || ip[9] != IPPROTO_UDP || std::memcmp(ip + 16, ip + 12, 4) != 0) continue;
      const bool first = (ip[6] & 0x1f) == 0 && ip[7] == 0;
      const bool fragment = !first || (ip[6] & 0x20) != 0;
      const size_t ihl = static_cast<size_t>(ip[0] & 0x0f) * 4;
      if (first && (ip[ihl + 2] << 8 | ip[ihl + 3]) != 21111) continue;
      const size_t payload = static_cast<size_t>(ip[2] << 8 | ip[3]) - ihl - (first ? 8 : 0);
      if (ip[6] & 0x40) {
        withDf += payload;
      } else {
        withoutDf += payload;
        if (fragment) ++fragments;
      }
    }
    EXPECT_EQ(withDf, unmarked) << "the runs keep Don't Fragment";
    EXPECT_EQ(withoutDf, marked) << "the marked datagram leaves without it";
    EXPECT_EQ(fragments > 0, r.sizes[r.marked] > 1500 - 28) << "fragmented only when longer than the link";
    // All arrive, whole and in order.
    std::vector<int> got;
    char data[4096];
    for (ssize_t n; got.size() < r.sizes.size() && readable(receiver) &&
                    (n = ::recv(receiver, data, sizeof data, MSG_DONTWAIT)) > 0;)
      got.push_back(static_cast<int>(n));
    EXPECT_EQ(got, r.sizes);
    char drain[70000];
    while (::recv(wire, drain, sizeof drain, MSG_DONTWAIT) > 0) {
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Families, UdpIo, ::testing::ValuesIn(kFamilies),
                         [](const auto& info) { return std::string(info.param.what); });

// ---- rings the threads must never hand over ---------------------------------

TEST_F(IoPosixTest, BrokenRingsAreLoggedOrAsserted) {
  io_chan chan = frameChannel(IO_CHAN_TAP, 1, kTapDevMac, -1);
  chan.name = const_cast<char*>("hip0");
  io_chan udp{};
  udp.kind = IO_CHAN_UDP4;
  udp.fd = -1;
  using Fn = int (*)(io_chan*, pktbuf_ring*, pktbuf_ring*);
  struct Case {
    const char* name;
    Fn fn;
    io_chan* chan;
    bool send;
  };
  const Case cases[] = {{"recv_tap_batch", recv_tap_batch, &chan, false},
                        {"recv_udp_batch", recv_udp_batch, &udp, false},
                        {"send_tap_batch", send_tap_batch, &chan, true},
                        {"send_udp_batch", send_udp_batch, &udp, true}};
  setAssertFailure(recordAssert);
  for (const Case& c : cases) {
    for (bool emptyIn : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (emptyIn ? " empty in" : " full out"));
      pktbuf_ring a{}, b{};
      if (!emptyIn) {
        freeBuffers(&a, 1);
        freeBuffers(&b, PKTBUF_RING_SIZE);
      }
      g_asserts.clear();
      GlobalCapture capture;
      EXPECT_EQ(c.fn(c.chan, &a, &b), 0);
      const std::string line =
          std::string(c.name) + (emptyIn ? " called with empty pkts_in" : " called with full pkts_out");
      ASSERT_FALSE(capture.lines.empty());
      EXPECT_NE(capture.lines[0].content.find(line), std::string::npos) << capture.lines[0].content;
      if (c.send)
        EXPECT_EQ(g_asserts, std::vector<std::string>{emptyIn ? "PKTBUF_RING_LEN(pkts_in) != 0"
                                                              : "PKTBUF_RING_ROOM(pkts_out) != 0"});
      else
        EXPECT_TRUE(g_asserts.empty());
      EXPECT_EQ(PKTBUF_RING_LEN(&a), emptyIn ? 0u : 1u);
      pktbuf_ring_free_all(&a);
      pktbuf_ring_free_all(&b);
    }
  }
}

// ---- the threads' channel copies ---------------------------------------------

TEST_F(IoPosixTest, CopiesOfOneQueueEachWithItsOwnRow) {
  std::vector<io_chan> all;
  const char* names[] = {"IPv4 UDP", "IPv6 UDP", "hip0",
                         "IPv4 UDP", "IPv6 UDP", "a-very-long-tap-device-name"};
  const int kinds[] = {IO_CHAN_UDP4, IO_CHAN_UDP6, IO_CHAN_TAP, IO_CHAN_UDP4, IO_CHAN_UDP6, IO_CHAN_TAP};
  for (int i = 0; i < 6; ++i) {
    io_chan c = kinds[i] == IO_CHAN_TAP ? frameChannel(IO_CHAN_TAP, 40 + i, kTapDevMac, 100 + i) : io_chan{};
    c.kind = kinds[i];
    c.fd = 100 + i;
    c.name = const_cast<char*>(names[i]);
    c.queue_index = i / 3;
    all.push_back(c);
  }
  int count = -1;
  io_chan* copies1 = filter_channels_by_id(all.data(), 6, 1, &count);
  ASSERT_NE(copies1, nullptr);
  ASSERT_EQ(count, 3);
  for (int i = 0; i < 3; ++i) {
    const io_chan& c = copies1[i];
    EXPECT_EQ(c.fd, 103 + i);
    EXPECT_EQ(c.name, all[3 + i].name);
    ASSERT_NE(io_chan_row(&c), nullptr);
    const io_channel_row& r = *io_chan_row(&c);
    EXPECT_EQ(r.pid, static_cast<uint32_t>(getpid()));
    EXPECT_EQ(r.id, 1u);
    EXPECT_EQ(std::string(r.name, strnlen(r.name, 16)), std::string(names[3 + i]).substr(0, 16));
    EXPECT_EQ(r.pg_id, c.kind == IO_CHAN_TAP ? 45 : 0);
    EXPECT_EQ(Mac(std::to_array(r.next_hop_mac)), c.kind == IO_CHAN_TAP ? kTapDevMac : Mac{});
    for (int j = 0; j < i; ++j) EXPECT_NE(io_chan_row(&copies1[j]), io_chan_row(&c));
  }
  // Each copy counts alone, though its channel is shared.
  int count0 = -1;
  io_chan* copies0 = filter_channels_by_id(all.data(), 6, 0, &count0);
  ASSERT_EQ(count0, 3);
  EXPECT_NE(io_chan_row(&copies0[0]), io_chan_row(&copies1[0]));
  int untouched = 77;
  EXPECT_EQ(filter_channels_by_id(all.data(), 6, 2, &untouched), nullptr);
  EXPECT_EQ(untouched, 77);
  free_channel_copies(copies0, count0);
  free_channel_copies(copies1, count);
}

}  // namespace
