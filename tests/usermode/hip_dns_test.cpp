// DNS snooping datagrams to the agent's listener: header layout, the DNS
// message cut to what the frame holds, and nothing without a socket.
#include "usermode/hip_dns.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../dp/DpHarness.h"
#include "CaseName.h"
#include "DnsSnoop.h"
#include "vantor-common/qvl-basic/dns/DNSSnoopSender.h"

namespace velomar::test {
namespace {

using namespace velomar::test::dp;

// Each test gets a listener standing in for the agent and a snooper connected to it. snoop()
// pushes a built frame through the policy check and the sender, and received() returns the
// datagrams that reached the listener.
class DnsSnooper : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(connect_dnssnooper(&listener.address(), 1, 0), 0); }
  // Some tests close the snooper themselves, so closing it a second time has to be harmless.
  void TearDown() override { close_dnssnooper(); }
  std::vector<Bytes> received() { return listener.received(); }
  // Snoops the frame's UDP packet as the policy engine would.
  int snoop(const Bytes& frame, int pg) {
    pkt_buf* p = framePkt(frame, pg);
    int l3 = 0;
    const uint8_t* udpHeader = nullptr;
    // Stays -1 when the policy check declines the frame, so a test can tell that apart from
    // process_dns_pkt's own result.
    int result = -1;
    if (policy_dns_snooped(p, &l3, &udpHeader)) result = process_dns_pkt(nullptr, p, l3, udpHeader);
    std::free(p);
    return result;
  }
  SnoopListener listener;
};

TEST_F(DnsSnooper, Ipv4DatagramLayout) {
  const Bytes dns = dnsMessage(0x8180);
  ASSERT_EQ(snoop(udp4Frame(53, 4444, dns), 3), 1);
  const auto got = received();
  ASSERT_EQ(got.size(), 1u);
  const Bytes& d = got[0];
  // The 40 bytes in front of the message are 2 of address family, 2 of port, two 16-byte address
  // slots and 4 of port group, all in network order. Port 4444 is 0x115c.
  ASSERT_EQ(d.size(), 40 + dns.size());
  // The device's port: the response's destination.
  EXPECT_EQ(Bytes(d.begin(), d.begin() + 4), (Bytes{0, 2, 0x11, 0x5c}));
  EXPECT_EQ(Bytes(d.begin() + 4, d.begin() + 8), (Bytes{10, 0, 0, 1}));
  // An IPv4 address takes the first 4 bytes of its slot and the other 12 must be zero.
  EXPECT_EQ(Bytes(d.begin() + 8, d.begin() + 20), zeros(12));
  EXPECT_EQ(Bytes(d.begin() + 20, d.begin() + 24), (Bytes{10, 0, 0, 2}));
  EXPECT_EQ(Bytes(d.begin() + 24, d.begin() + 36), zeros(12));
  EXPECT_EQ(Bytes(d.begin() + 36, d.begin() + 40), (Bytes{0, 0, 0, 3}));
  EXPECT_EQ(Bytes(d.begin() + 40, d.end()), dns);
}

// A query leaving for a server is copied too, with the device's port (its
// source); the snooper takes only answers to queries it saw.
TEST_F(DnsSnooper, QueriesLeavingForAServerAreCopiedWithTheDevicesPort) {
  const Bytes query = dnsMessage(0x0100);
  ASSERT_EQ(snoop(udp4Frame(4444, 53, query), 3), 1);
  ASSERT_EQ(snoop(udp4Frame(4444, 80, query), 3), -1);
  ASSERT_EQ(snoop(udp4Frame(4444, 53, dnsMessage(0x0900)), 3), -1);  // not a standard query
  const auto got = received();
  // Only the first of the three frames may arrive.
  ASSERT_EQ(got.size(), 1u);
  const Bytes& d = got[0];
  EXPECT_EQ(Bytes(d.begin(), d.begin() + 4), (Bytes{0, 2, 0x11, 0x5c}));
  EXPECT_EQ(Bytes(d.begin() + 4, d.begin() + 8), (Bytes{10, 0, 0, 1}));
  EXPECT_EQ(Bytes(d.begin() + 40, d.end()), query);
}

// The agent's snooper takes datagrams only from this socket.
TEST_F(DnsSnooper, PublishesItsSocketAsTheOnlySender) {
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ASSERT_EQ(getsockname(g_dnssnooper_fd, reinterpret_cast<sockaddr*>(&bound), &len), 0);
  EXPECT_TRUE(DNSSnoopSender::matches(bound));
  sockaddr_in other = bound;
  // The addition is done in host order. Port 65535 would wrap to 0, which still differs from the
  // bound port.
  other.sin_port = htons(static_cast<uint16_t>(ntohs(bound.sin_port) + 1));
  EXPECT_FALSE(DNSSnoopSender::matches(other));
  // Closing must also withdraw the published address, or the old port would keep matching.
  close_dnssnooper();
  EXPECT_FALSE(DNSSnoopSender::matches(bound));
}

// Multicast DNS uses port 5353 (0x14e9) at both ends, so neither port is 53 here. IPv6 addresses
// fill their slots, bytes 4 to 19 and 20 to 35, and port group -1 travels as four 0xff bytes.
TEST_F(DnsSnooper, Ipv6DatagramFromATunnel) {
  const Bytes dns = dnsMessage(0x8400);
  ASSERT_EQ(snoop(udp6Frame(5353, 5353, dns), -1), 1);
  const auto got = received();
  ASSERT_EQ(got.size(), 1u);
  const Bytes& d = got[0];
  EXPECT_EQ(Bytes(d.begin(), d.begin() + 4), (Bytes{0, 10, 0x14, 0xe9}));
  EXPECT_EQ(d[4], 0xfd);
  EXPECT_EQ(d[19], 1);
  EXPECT_EQ(d[20], 0xfd);
  EXPECT_EQ(d[35], 2);
  EXPECT_EQ(Bytes(d.begin() + 36, d.begin() + 40), (Bytes{0xff, 0xff, 0xff, 0xff}));
  EXPECT_EQ(Bytes(d.begin() + 40, d.end()), dns);
}

// The copied size is the smaller of udp_length - 8 and present, and 0 when udp_length is below 8.
struct LengthCase {
  std::string what;
  uint16_t udp_length;
  size_t present;  // DNS bytes in the frame
  size_t copied;
};

class DnsSnooperLength : public DnsSnooper, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(DnsSnooperLength, CopiesNoMoreThanTheFrameHolds) {
  const LengthCase& c = GetParam();
  Bytes dns = dnsMessage(0x8180);
  dns.resize(c.present, 0x5a);
  Bytes frame = udp4Frame(53, 1, dns);
  // The UDP length sits 4 bytes into the UDP header, behind 14 bytes of Ethernet and 20 of IPv4,
  // high byte first: 1000 becomes 0x03 0xe8.
  frame[14 + 20 + 4] = static_cast<uint8_t>(c.udp_length >> 8);
  frame[14 + 20 + 5] = static_cast<uint8_t>(c.udp_length);
  // Even a UDP length of 3 yields a datagram, made of the 40 header bytes alone.
  ASSERT_EQ(snoop(frame, 0), 1);
  const auto got = received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size(), 40 + c.copied);
}

INSTANTIATE_TEST_SUITE_P(Lengths, DnsSnooperLength,
                         ::testing::Values(LengthCase{"as the header says", 8 + 21, 21, 21},
                                           LengthCase{"header larger than the frame", 1000, 21, 21},
                                           LengthCase{"header shorter than the frame", 8 + 12, 21, 12},
                                           LengthCase{"header below the UDP header", 3, 21, 0}),
                         [](const auto& info) { return testNameOf(info.param.what); });

TEST_F(DnsSnooper, NothingWithoutASocket) {
  close_dnssnooper();
  // The result is still 1 without a socket, so it does not prove that anything was sent.
  EXPECT_EQ(snoop(udp4Frame(53, 1, dnsMessage(0x8180)), 0), 1);
  EXPECT_TRUE(received().empty());
}

// The response bit must be set and both opcode and response code must be zero. Queries fail this
// check, although policy_dns_snooped accepts them by another route.
TEST(DnsFlags, OnlyAnswersToStandardQueriesWithoutError) {
  struct {
    uint16_t flags;
    bool snooped;
  } const cases[] = {
      {0x8000, true},  {0x8180, true},  {0x8780, true},  // AA, TC, RD, RA do not matter
      {0x8002, false}, {0x8003, false},                  // server failure, name error
      {0x0100, false},                                   // a query
      {0x8800, false}, {0xa000, false},                  // opcode 1, opcode 4
  };
  for (const auto& c : cases) EXPECT_EQ(dns_flags_snoopable(c.flags), c.snooped) << std::hex << c.flags;
}

TEST(DnsResponse, ShortOrOtherFramesAreNotResponses) {
  const Bytes whole = udp4Frame(53, 1, dnsMessage(0x8180));
  // The cuts end 3 bytes into the DNS message, before its flags are complete, then inside the UDP
  // header, then inside the IPv4 header.
  for (size_t cut : {size_t{14 + 20 + 8 + 3}, size_t{14 + 20 + 4}, size_t{20}}) {
    pkt_buf* p = framePkt(Bytes(whole.begin(), whole.begin() + static_cast<long>(cut)), 0);
    int l3;
    const uint8_t* udpHeader;
    EXPECT_FALSE(policy_dns_response(p, &l3, &udpHeader)) << cut;
    std::free(p);
  }
  // A later IPv4 fragment carries no UDP header.
  Bytes frag = whole;
  // Bytes 6 and 7 of the IPv4 header hold the fragment offset in units of 8 bytes, so 0x0010 means
  // 128 bytes into the datagram. What follows the IP header is then payload, even where it looks
  // like ports.
  frag[14 + 6] = 0x00;
  frag[14 + 7] = 0x10;
  pkt_buf* p = framePkt(frag, 0);
  int l3;
  const uint8_t* udpHeader;
  EXPECT_FALSE(policy_dns_response(p, &l3, &udpHeader));
  std::free(p);
}

}  // namespace
}  // namespace velomar::test
