/*
 * Checks the ICMP checksum, the matching of echo replies to targets, and whole ping runs over a
 * real network. The matching tests build messages by hand and pass them straight to the handlers,
 * so they need neither root nor a socket. The live tests need root: PingNet joins two network
 * namespaces with a veth pair, the test thread enters one of them, and either the kernel or a
 * raw-socket thread answers from the other. A run takes its targets and settings first, reports
 * answers through a callback, and afterwards splits the targets into successful and failed ones.
 */
#include "vantor-common/qvl-basic/linux/PingLinux.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/icmp6.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "support/Netns.h"
#include "support/Root.h"
#include "vantor-common/qvl-basic/linux/LinuxNamespaces.h"
#include "vantor-common/qvl-basic/linux/PingImpl.h"

using velomar::test::TestNetns;
using velomar::test::VethPair;
using Impl = Ping::Implementation;

namespace {

TEST(IPChecksum, VerifiesWhatItWroteAtAnyAlignment) {
  alignas(8) uint8_t buf[40] = {};
  // Bytes 2 and 3 are the checksum field and must be zero while the sum is formed. The length of
  // 13 is odd, so the last byte has no partner in a 16-bit word.
  const uint8_t msg[] = {0x08, 0x00, 0x00, 0x00, 0x12, 0x34, 0x00, 0x01, 'a', 'b', 'c', 'd', 'e'};
  unsigned short aligned = 0;
  for (size_t offset : {0, 1, 2, 3}) {
    uint8_t* p = buf + offset;
    std::memcpy(p, msg, sizeof msg);
    unsigned short sum = IPChecksum().sum(p, sizeof msg);
    if (offset == 0) aligned = sum;
    // The same bytes must give the same sum wherever they start, so odd offsets are compared with
    // the result for offset 0.
    EXPECT_EQ(sum, aligned) << "offset " << offset;
    // With its own checksum in place a message sums to the valid value. Flipping one bit of the
    // payload afterwards must show up as invalid.
    std::memcpy(p + 2, &sum, 2);
    EXPECT_FALSE(IPChecksum().sum(p, sizeof msg).invalid()) << "offset " << offset;
    p[9] ^= 0x40;
    EXPECT_TRUE(IPChecksum().sum(p, sizeof msg).invalid()) << "offset " << offset;
  }
  // RFC 1071's example: the words 0001 f203 f4f5 f6f7 sum to ddf2.
  const uint8_t rfc[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  unsigned short sum = IPChecksum().sum(rfc, sizeof rfc);
  // The function returns the complement of the sum: ffff - ddf2 = 220d. The result is in network
  // order, hence ntohs.
  EXPECT_EQ(ntohs(sum), 0x220d);
}

// An IPv4 echo reply as a raw socket delivers it: IP header, then ICMP.
std::vector<uint8_t> reply4(const Impl::Target& t, const std::vector<uint8_t>& data, uint16_t seq) {
  // 20 bytes of IP header, 8 of ICMP header, then the payload. The zero fill already gives ICMP
  // type 0, which is an echo reply, and a zero checksum field for the sum below.
  std::vector<uint8_t> m(20 + 8 + data.size(), 0);
  // Version 4 in the high half, and a header length of 5 words, 20 bytes, in the low half.
  m[0] = 0x45;
  uint8_t* icmp = &m[20];
  // The identifier is copied as stored, without a byte swap, while the sequence number goes out in
  // network order.
  std::memcpy(icmp + 4, &t.identifier, 2);
  uint16_t s = htons(seq);
  std::memcpy(icmp + 6, &s, 2);
  if (!data.empty()) std::memcpy(icmp + 8, data.data(), data.size());
  unsigned short sum = IPChecksum().sum(icmp, 8 + data.size());
  std::memcpy(icmp + 2, &sum, 2);
  return m;
}

TEST(Ping, MatchesOnlyTheCurrentSoundReply) {
  const IPAddress peer("10.7.0.2"), other("10.7.0.3");
  struct Case {
    const char* what;
    // Edits a sound 32-byte reply in place. The ICMP type is at byte 20, the checksum at 22, the
    // identifier at 24, the sequence at 26 and the payload at 28. In byte 0, 0x44 claims a 16-byte
    // IP header and 0x4f one of 60 bytes, which is more than the message holds.
    std::function<void(std::vector<uint8_t>&)> spoil;
    IPAddress from;
    bool matches;
  } cases[] = {
      {"sound", [](std::vector<uint8_t>&) {}, peer, true},
      {"not a target", [](std::vector<uint8_t>&) {}, IPAddress("10.7.0.9"), false},
      {"bad checksum", [](std::vector<uint8_t>& m) { m[22] ^= 1; }, peer, false},
      {"other payload",
       [](std::vector<uint8_t>& m) {
         m[28] ^= 1;
         m[29] ^= 1;
       },
       peer, false},
      {"longer",
       [](std::vector<uint8_t>& m) {
         // Zero bytes add nothing to the sum, so the checksum still holds and the reply has to be
         // refused for its length.
         m.insert(m.end(), {0, 0});
       },
       peer, false},
      {"echo request", [](std::vector<uint8_t>& m) { m[20] = 8; }, peer, false},
      {"older sequence", [](std::vector<uint8_t>& m) { m[27] -= 1; }, peer, false},
      {"other identifier", [](std::vector<uint8_t>& m) { m[24] ^= 0xff; }, peer, false},
      {"IPv6 version", [](std::vector<uint8_t>& m) { m[0] = 0x65; }, peer, false},
      {"header below 20", [](std::vector<uint8_t>& m) { m[0] = 0x44; }, peer, false},
      {"header past message", [](std::vector<uint8_t>& m) { m[0] = 0x4f; }, peer, false},
      {"header only", [](std::vector<uint8_t>& m) { m.resize(20); }, peer, false},
  };
  for (const auto& c : cases) {
    // A fresh object for each case, because an accepted reply marks its target as answered and
    // would affect the next case.
    Impl impl;
    impl.data = {'p', 'i', 'n', 'g'};
    impl.targets[peer].sequence = 2;
    impl.targets[other].sequence = 2;
    auto m = reply4(impl.targets[peer], impl.data, 2);
    c.spoil(m);
    int calls = 0;
    auto rx = impl.handle_icmp4(m.data(), m.size(), c.from, 0, [&](const IPAddress& a, double) {
      EXPECT_EQ(a, peer);
      return ++calls > 0;
    });
    EXPECT_EQ(rx == Impl::Rx::Matched, c.matches) << c.what;
    EXPECT_EQ(calls, c.matches ? 1 : 0) << c.what;
    // A refused reply must leave the target's state alone, so that a later sound one can still be
    // accepted.
    EXPECT_EQ(impl.targets[peer].answered_sequence, c.matches ? 2 : 0) << c.what;
    EXPECT_EQ(impl.targets[other].answered_at, 0) << c.what;
  }
}

TEST(Ping, DuplicateReplyIsReportedOnce) {
  Impl impl;
  const IPAddress peer("fd00:7::2");
  impl.targets[peer].sequence = 5;
  // No IP header comes first here, unlike in the IPv4 case: the message starts with the ICMPv6
  // type. The checksum stays zero and the reply is still accepted, so this handler does not check
  // it.
  std::vector<uint8_t> m(8, 0);
  m[0] = ICMP6_ECHO_REPLY;
  std::memcpy(&m[4], &impl.targets[peer].identifier, 2);
  m[7] = 5;
  int calls = 0;
  auto count = [&](const IPAddress&, double) { return ++calls > 0; };
  EXPECT_EQ(impl.handle_icmp6(m.data(), m.size(), peer, 1000, count), Impl::Rx::Matched);
  EXPECT_EQ(impl.handle_icmp6(m.data(), m.size(), peer, 2000, count), Impl::Rx::Dropped);
  EXPECT_EQ(calls, 1);
  // The duplicate must not move the time of the first answer from 1000 to 2000.
  EXPECT_EQ(impl.targets[peer].answered_at, 1000);
  // One byte short of the 8-byte echo header.
  EXPECT_EQ(impl.handle_icmp6(m.data(), 7, peer, 0, count), Impl::Rx::Dropped);

  // A reply to an earlier attempt is not this attempt's answer.
  Impl old;
  old.targets[peer].sequence = 5;
  std::memcpy(&m[4], &old.targets[peer].identifier, 2);
  m[7] = 4;
  EXPECT_EQ(old.handle_icmp6(m.data(), m.size(), peer, 1000, count), Impl::Rx::Dropped);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(old.targets[peer].answered_at, 0);
}

TEST(Ping, SettersBuildTheAttemptList) {
  Ping p;
  // Zero retries leave an empty list of attempts, so run() returns without sending.
  p.setTimeout(0.2).setRetries(0);
  EXPECT_TRUE(p.addTarget(IPAddress("10.7.0.2")));
  EXPECT_FALSE(p.addTarget(IPAddress("10.7.0.2")));
  EXPECT_FALSE(p.addTarget(IPAddress()));
  p.run();  // no attempt: nothing sent, no socket needed
  auto failed = p.getFailed();
  ASSERT_EQ(failed.size(), 1u);
  // A target that was never tried still counts as failed, with an empty text for the reason.
  EXPECT_EQ(failed.begin()->second, "");
  EXPECT_TRUE(p.getSuccessful().empty());
}

// Two namespaces on a veth: "a" pings from 10.7.0.1, fd00:7::1, fe80::7:1;
// "b" answers on .2/::2/fe80::7:2 and also holds .3/::3.
struct PingNet {
  PingNet() : a("pa"), b("pb"), veth(&a, "pva", &b, "pvb") {
    a.ip({"addr", "add", "10.7.0.1/24", "dev", "pva"});
    b.ip({"addr", "add", "10.7.0.2/24", "dev", "pvb"});
    b.ip({"addr", "add", "10.7.0.3/24", "dev", "pvb"});
    // nodad skips duplicate address detection, during which a new IPv6 address is tentative and
    // cannot be used as a source.
    a.ip({"-6", "addr", "add", "fd00:7::1/64", "dev", "pva", "nodad"});
    a.ip({"-6", "addr", "add", "fe80::7:1/64", "dev", "pva", "nodad"});
    b.ip({"-6", "addr", "add", "fd00:7::2/64", "dev", "pvb", "nodad"});
    b.ip({"-6", "addr", "add", "fd00:7::3/64", "dev", "pvb", "nodad"});
    b.ip({"-6", "addr", "add", "fe80::7:2/64", "dev", "pvb", "nodad"});
  }
  void sysctl(const std::string& setting) const {
    auto r = b.exec({"sysctl", "-w", setting});
    ASSERT_TRUE(r.ok()) << r.err;
  }
  // Declared before the veth, which is given pointers to both namespaces: members are built in
  // this order and destroyed in reverse.
  TestNetns a, b;
  VethPair veth;
};

TEST(PingLive, AnswersOverIPv4IPv6AndLinkLocal) {
  VELOMAR_REQUIRE_ROOT();
  PingNet net;
  LXNS::ScopedNamespace in(net.a.name(), "test");
  Ping p;
  // A run ends once every target answered: the long time-out only gives room
  // on a loaded machine.
  p.setInterface("pva", AF_INET6).setTimeout(10.0).setRetries(2).setDataDefault().setTTL(64);
  const std::vector<IPAddress> live{IPAddress("10.7.0.2"), IPAddress("fd00:7::2"), IPAddress("fe80::7:2")};
  for (const auto& t : live) ASSERT_TRUE(p.addTarget(t));
  std::vector<IPAddress> reported;
  p.run([&](const IPAddress& a, double rtt) {
    EXPECT_GE(rtt, 0.0);
    reported.push_back(a);
    return true;
  });
  // One report for each target, with no repeats.
  EXPECT_EQ(reported.size(), live.size());
  auto ok = p.getSuccessful();
  for (const auto& t : live) {
    ASSERT_EQ(ok.count(t), 1u) << t;
    EXPECT_EQ(ok[t].first, 1u) << t;
    EXPECT_GE(ok[t].second, 0.0);
    EXPECT_LT(ok[t].second, 10.0);
  }
  EXPECT_TRUE(p.getFailed().empty());
}

TEST(PingLive, SilentPeerFailsAfterEveryAttempt) {
  VELOMAR_REQUIRE_ROOT();
  PingNet net;
  net.sysctl("net.ipv4.icmp_echo_ignore_all=1");
  net.sysctl("net.ipv6.icmp.echo_ignore_all=1");
  LXNS::ScopedNamespace in(net.a.name(), "test");
  Ping p;
  // 300 does not fit the one-byte TTL field. The empty failure texts below show that this does not
  // turn into a send error.
  p.setTimeout(0.2).setRetries(3).setTTL(300);
  ASSERT_TRUE(p.addTarget(IPAddress("10.7.0.2")));
  ASSERT_TRUE(p.addTarget(IPAddress("fd00:7::2")));
  // No route: the source probe cannot connect, so this one is never sent.
  ASSERT_TRUE(p.addTarget(IPAddress("fd00:99::1")));
  std::vector<std::pair<unsigned, unsigned>> idle;
  p.setIdleCallback([&](unsigned answered, unsigned unanswered) {
    idle.emplace_back(answered, unanswered);
    // True after the first call and false after the second, so the run stops after two of its
    // three attempts. The target that could not be sent to is counted as unanswered too.
    return idle.size() < 2;
  });
  p.run();
  EXPECT_EQ(idle, (std::vector<std::pair<unsigned, unsigned>>{{0, 3}, {0, 3}})) << "false ends the run";
  auto failed = p.getFailed();
  // An empty reason means plain silence; only the target with no route carries an error text.
  EXPECT_EQ(failed[IPAddress("10.7.0.2")], "");
  EXPECT_EQ(failed[IPAddress("fd00:7::2")], "");
  EXPECT_EQ(failed[IPAddress("fd00:99::1")], std::strerror(ENETUNREACH));
}

// Answers echo requests for 10.7.0.2 in namespace b with a corrupt reply,
// then a sound one twice.
void rawResponder(const std::string& ns, std::atomic<bool>& ready, std::atomic<bool>& stop) {
  // A network namespace belongs to a thread, so this one can sit in b while the test thread pings
  // from a.
  LXNS::ScopedNamespace in(ns, "test");
  int fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  sockaddr_in self{};
  self.sin_family = AF_INET;
  inet_pton(AF_INET, "10.7.0.2", &self.sin_addr);
  bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self);
  // Set only after the bind, so the test does not send before the socket can receive.
  ready = true;
  uint8_t buf[2048];
  while (!stop) {
    pollfd pfd{fd, POLLIN, 0};
    // The 50 ms limit lets the loop notice stop even when no packet arrives.
    if (poll(&pfd, 1, 50) <= 0) continue;
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
    // 28 bytes are the smallest IPv4 header plus the ICMP echo header. The real header length is
    // then read from the low half of byte 0, in 4-byte words.
    if (n < 28) continue;
    size_t hl = (buf[0] & 0xf) * 4u;
    uint32_t dst;
    std::memcpy(&dst, buf + 16, 4);
    if (buf[hl] != ICMP_ECHO || dst != self.sin_addr.s_addr) continue;
    std::vector<uint8_t> reply(buf + hl, buf + n);
    reply[0] = ICMP_ECHOREPLY;
    // The old checksum must be cleared first, since the field is itself part of the sum.
    reply[2] = reply[3] = 0;
    unsigned short sum = IPChecksum().sum(reply.data(), reply.size());
    std::memcpy(&reply[2], &sum, 2);
    std::vector<uint8_t> corrupt(reply);
    corrupt[2] ^= 0x55;
    for (const auto* r : {&corrupt, &reply, &reply})
      sendto(fd, r->data(), r->size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
  }
  close(fd);
}

TEST(PingLive, CorruptAndDuplicateRepliesFromARawResponder) {
  VELOMAR_REQUIRE_ROOT();
  PingNet net;
  // Keeps b's kernel from answering, so every reply comes from the responder thread.
  net.sysctl("net.ipv4.icmp_echo_ignore_all=1");
  std::atomic<bool> ready{false}, stop{false};
  std::thread responder(rawResponder, net.b.name(), std::ref(ready), std::ref(stop));
  // Waits at most 6000 times 5 ms, 30 seconds.
  for (int i = 0; i < 6000 && !ready; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(ready.load());
  {
    LXNS::ScopedNamespace in(net.a.name(), "test");
    Ping p;
    // The silent target holds the run for the whole time-out: room for a
    // responder thread on a loaded machine.
    p.setTimeout(std::vector<double>{3.0}).setData("abcd", 4);
    ASSERT_TRUE(p.addTarget(IPAddress("10.7.0.2")));
    // Without an unanswered target the run would end at the first sound reply, before the
    // duplicate could be read.
    ASSERT_TRUE(p.addTarget(IPAddress("10.7.0.3")));  // silent
    std::vector<IPAddress> reported;
    p.run([&](const IPAddress& a, double) {
      reported.push_back(a);
      return true;
    });
    EXPECT_EQ(reported, std::vector<IPAddress>{IPAddress("10.7.0.2")});
    auto ok = p.getSuccessful();
    ASSERT_EQ(ok.size(), 1u);
    EXPECT_EQ(ok.begin()->second.first, 1u);
    EXPECT_EQ(p.getFailed().count(IPAddress("10.7.0.3")), 1u);
  }
  stop = true;
  responder.join();
}

}  // namespace
