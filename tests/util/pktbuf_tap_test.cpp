// Real frames from a TAP device in a test namespace: what the kernel sends
// parses as it should, and a reader never hands on a frame cut short.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "PacketFrames.h"
#include "Root.h"
#include "TapDevice.h"
#include "pktbuf.h"

using namespace velomar::test;

namespace {

void sendUdp(const TestTap& tap, int family, size_t bytes, uint16_t port) {
  const int s = tap.socketIn(family, SOCK_DGRAM);
  ASSERT_GE(s, 0);
  std::vector<uint8_t> payload(bytes, 0x5a);
  sockaddr_storage to{};
  socklen_t len;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&to);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, "10.77.0.2", &a->sin_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&to);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, "fd77::2", &a->sin6_addr);
    len = sizeof *a;
  }
  EXPECT_EQ(sendto(s, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), len),
            static_cast<ssize_t>(bytes));
  close(s);
}

void connectTcpPktbufTap(const TestTap& tap) {
  const int s = tap.socketIn(AF_INET, SOCK_STREAM | SOCK_NONBLOCK);
  ASSERT_GE(s, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(80);
  inet_pton(AF_INET, "10.77.0.2", &a.sin_addr);
  connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);  // EINPROGRESS: the SYN is out
  close(s);
}

// Frames to the peer (10.77.0.2 or fd77::2); the stack's own chatter
// (router solicitations, listener reports) comes at its own times.
bool toPeer(const Bytes& f) {
  static const uint8_t v4[] = {10, 77, 0, 2};
  static const uint8_t v6[] = {0xfd, 0x77, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  if (f.size() >= 34 && f[12] == 0x08 && f[13] == 0x00) return std::memcmp(&f[30], v4, 4) == 0;
  if (f.size() >= 54 && f[12] == 0x86 && f[13] == 0xdd) return std::memcmp(&f[38], v6, 16) == 0;
  return false;
}

// Every frame to the peer that arrives within `ms` of the last frame, at
// most 5 s in all.
std::vector<Bytes> readFrames(const TestTap& tap, int ms = 300) {
  std::vector<Bytes> frames;
  PktPtr pkt = newPkt();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline && tap.waitReadable(ms)) {
    pkt_reset(pkt.get());
    const int n = pkt_read_frame(tap.fd(), pkt.get());
    if (n > 0 && toPeer(contents(pkt.get()))) frames.push_back(contents(pkt.get()));
  }
  return frames;
}

// The next read that is a frame to the peer or a dropped long frame; -1
// when none comes within 5 s.
int readNext(const TestTap& tap, pkt_buf* pkt) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline && tap.waitReadable(1000)) {
    const int n = pkt_read_frame(tap.fd(), pkt);
    if (n == PKT_READ_TOO_LONG || (n > 0 && toPeer(contents(pkt)))) return n;
  }
  return -1;
}

struct Parsed {
  bool ok = false;
  uint16_t ethertype = 0;
  int l3 = -1, l4 = -1;
  bool fragment = false;
  uint8_t proto = 0;
};

Parsed parse(const Bytes& frame) {
  PktPtr pkt = newPkt();
  load(pkt.get(), frame);
  Parsed p;
  p.ok = pkt_parse(pkt.get(), &p.ethertype, &p.l3, &p.fragment, &p.proto, &p.l4);
  p.ethertype = ntohs(p.ethertype);
  return p;
}

uint16_t at16(const Bytes& b, size_t i) {
  return static_cast<uint16_t>(b[i] << 8 | b[i + 1]);
}

// With VELOMAR_TAP_FIXTURES set to a folder, the frames are also written
// there (how tests/util/TapFrames.h was made).
void keep(const std::vector<Bytes>& frames, const std::string& tag) {
  const char* dir = std::getenv("VELOMAR_TAP_FIXTURES");
  if (!dir) return;
  for (size_t i = 0; i < frames.size(); ++i) {
    std::ofstream out(std::string(dir) + "/" + tag + "_" + std::to_string(i) + ".bin", std::ios::binary);
    out.write(reinterpret_cast<const char*>(frames[i].data()),
              static_cast<std::streamsize>(frames[i].size()));
  }
}

TEST(PktBufTap, KernelFramesParse) {
  VELOMAR_REQUIRE_ROOT();
  TestTap tap;
  readFrames(tap, 100);  // router solicitations, reports: whatever came first

  sendUdp(tap, AF_INET, 100, 5000);
  auto udp4 = readFrames(tap);
  keep(udp4, "udp4");
  ASSERT_EQ(udp4.size(), 1u);
  Parsed p = parse(udp4[0]);
  EXPECT_TRUE(p.ok);
  EXPECT_EQ(p.ethertype, 0x0800);
  EXPECT_EQ(p.l3, 14);
  EXPECT_EQ(p.proto, 17);
  EXPECT_EQ(p.l4, 34);
  EXPECT_FALSE(p.fragment);
  EXPECT_EQ(at16(udp4[0], 36), 5000);

  // 3,000 bytes over an MTU of 1,500: IPv4 fragments.
  sendUdp(tap, AF_INET, 3000, 5001);
  auto frag4 = readFrames(tap);
  keep(frag4, "frag4");
  ASSERT_EQ(frag4.size(), 3u);
  int later = 0;
  for (const Bytes& f : frag4) {
    p = parse(f);
    EXPECT_TRUE(p.ok);
    EXPECT_EQ(p.proto, 17);
    later += p.fragment ? 1 : 0;
    if (!p.fragment) {
      EXPECT_EQ(at16(f, 36), 5001);  // the first carries the UDP header
    }
  }
  EXPECT_EQ(later, 2);

  sendUdp(tap, AF_INET6, 100, 5002);
  auto udp6 = readFrames(tap);
  keep(udp6, "udp6");
  ASSERT_EQ(udp6.size(), 1u);
  p = parse(udp6[0]);
  EXPECT_TRUE(p.ok);
  EXPECT_EQ(p.ethertype, 0x86dd);
  EXPECT_EQ(p.proto, 17);
  EXPECT_EQ(p.l4, 54);

  // IPv6 fragments: the first is stepped over to UDP, later ones stop at
  // the fragment header.
  sendUdp(tap, AF_INET6, 3000, 5003);
  auto frag6 = readFrames(tap);
  keep(frag6, "frag6");
  ASSERT_EQ(frag6.size(), 3u);
  later = 0;
  for (const Bytes& f : frag6) {
    p = parse(f);
    EXPECT_TRUE(p.ok);
    if (p.fragment) {
      ++later;
      EXPECT_EQ(p.proto, 44);
      EXPECT_EQ(p.l4, 54);
    } else {
      EXPECT_EQ(p.proto, 17);
      EXPECT_EQ(p.l4, 62);
    }
    PktPtr pkt = newPkt();
    load(pkt.get(), f);
    int l4 = 0;
    EXPECT_TRUE(is_ip_proto(pkt.get(), 17, nullptr, &l4));
  }
  EXPECT_EQ(later, 2);

  connectTcpPktbufTap(tap);
  auto syn = readFrames(tap);
  keep(syn, "tcp4");
  ASSERT_GE(syn.size(), 1u);
  PktPtr pkt = newPkt();
  load(pkt.get(), syn[0]);
  int l4 = 0;
  EXPECT_TRUE(is_ip_proto(pkt.get(), 6, nullptr, &l4));
  EXPECT_EQ(l4, 34);
  EXPECT_EQ(std::string(pkt_decode(pkt.get()))
                .find("02:00:00:00:00:01->02:00:00:00:00:02 IPv4 10.77.0.1->10.77.0.2 TCP "),
            0u);

  // A real frame tagged and untagged again is the same frame.
  ASSERT_EQ(pkt_push_vlan(pkt.get(), 300), 0);
  EXPECT_TRUE(is_ip_proto(pkt.get(), 6, nullptr, &l4));
  EXPECT_EQ(l4, 38);
  EXPECT_EQ(pkt_pop_vlan(pkt.get()), 300);
  EXPECT_EQ(contents(pkt.get()), syn[0]);
}

// A device whose MTU allows frames longer than a buffer's room: a long
// frame is dropped and reported, never read cut short, and the largest
// frame that fits is read whole and copies.
TEST(PktBufTap, LongFramesAreDroppedNotCut) {
  VELOMAR_REQUIRE_ROOT();
  TestTap tap(9500);
  readFrames(tap, 100);
  PktPtr pkt = newPkt(), copy = newPkt();

  sendUdp(tap, AF_INET, 9400, 6000);
  EXPECT_EQ(readNext(tap, pkt.get()), PKT_READ_TOO_LONG);
  EXPECT_EQ(pkt->len, 0);

  // 9,022 bytes of UDP payload: a frame of exactly 9,064 bytes.
  pkt_reset(pkt.get());
  sendUdp(tap, AF_INET, PKTBUF_MAX_PKT_LEN - 14 - 28, 6001);
  ASSERT_EQ(readNext(tap, pkt.get()), PKTBUF_MAX_PKT_LEN);
  EXPECT_EQ(pkt->offset + pkt->len, PKTBUF_DATA_SIZE);
  pkt_copy(pkt.get(), copy.get());
  EXPECT_EQ(contents(copy.get()), contents(pkt.get()));
  EXPECT_TRUE(is_ip_proto(copy.get(), 17, nullptr, nullptr));

  // With less headroom the same frame still fits; with more it does not.
  for (int offset : {0, 64, 65}) {
    pkt_reset(pkt.get());
    pkt->offset = offset;
    sendUdp(tap, AF_INET, PKTBUF_MAX_PKT_LEN - 14 - 28, 6002);
    const int n = readNext(tap, pkt.get());
    if (offset <= PKTBUF_DEFAULT_HEADROOM) {
      EXPECT_EQ(n, PKTBUF_MAX_PKT_LEN) << offset;
    } else {
      EXPECT_EQ(n, PKT_READ_TOO_LONG) << offset;
    }
  }
  // Nothing waiting: 0.
  pkt_reset(pkt.get());
  while (tap.waitReadable(50)) pkt_read_frame(tap.fd(), pkt.get());
  EXPECT_EQ(pkt_read_frame(tap.fd(), pkt.get()), 0);
}

}  // namespace
