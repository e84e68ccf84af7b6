/*
 * Checks conversion between address text and socket addresses, name resolution, and the splitting
 * of a raw packet into pointers to its headers and payloads. The C++ calls and their C
 * counterparts are exercised side by side, with logged lines captured where failures must or must
 * not be reported. Tests that resolve real names run in a private /etc and need root, while the
 * numeric ones run anywhere. Packet cases come from a table of offsets, and bad buffers are told
 * apart by whether they reach the assertion hook.
 */
#include "vantor-common/qvl-basic/net/NetworkUtils.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "support/PrivateMounts.h"
#include "support/Root.h"
#include "vantor-common/qvl-basic/log/AssertHook.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"
#include "vantor-common/qvl-basic/threads/ThreadUtils.h"

namespace {

using NetworkUtils::PacketParts;

// A line counts once however often the text occurs in it.
int countLinesNetworkUtils(const std::vector<CapturedLine>& lines, const std::string& text) {
  int n = 0;
  for (const auto& l : lines) n += l.content.find(text) != std::string::npos ? 1 : 0;
  return n;
}

// Names are refused even when they could be resolved, as "localhost" shows, and so is an address
// with a port attached. An accepted address gets port 0.
TEST(NetworkUtils, StrToAddrIsNumericOnly) {
  struct {
    const char* text;
    bool ok;
    unsigned family;
    const char* printed;
  } cases[] = {
      {"10.0.0.1", true, AF_INET, "10.0.0.1:0"},
      {"fe80::1", true, AF_INET6, "[fe80::1]:0"},
      {"localhost", false, 0, nullptr},
      {"10.0.0.1:80", false, 0, nullptr},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps the line count below from including earlier failures.
    GlobalCapture capture;
    // Starting from zero lets the failure branch see that the family was not set.
    sockaddr_storage out{};
    int rc = NetworkUtils::StrToAddr(c.text, reinterpret_cast<sockaddr*>(&out));
    EXPECT_EQ(rc == 0, c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(out.ss_family, c.family) << c.text;
      EXPECT_EQ(SockAddr(out).toString(), c.printed) << c.text;
      EXPECT_TRUE(capture.lines.empty());
    } else {
      EXPECT_EQ(out.ss_family, 0) << c.text;
      // A refusal logs exactly one line, and that line must carry the query, the return code and
      // the resolver's message for that code. ASSERT guards the access to lines[0].
      ASSERT_EQ(capture.lines.size(), 1u) << c.text;
      const std::string& line = capture.lines[0].content;
      EXPECT_NE(line.find("NetworkUtils::StrToAddr failed"), std::string::npos) << line;
      EXPECT_NE(line.find(std::string("query=") + c.text), std::string::npos) << line;
      EXPECT_NE(line.find("rc=" + std::to_string(rc)), std::string::npos) << line;
      EXPECT_NE(line.find(std::string("msg=") + gai_strerror(rc)), std::string::npos) << line;
    }
  }
}

// Empty text returns 0, the same as success, but writes nothing: the marker family 99 is still
// there afterwards. A caller therefore cannot take 0 alone as proof that an address was stored.
// For dns_resolve the same input returns false, and none of these calls logs a line.
TEST(NetworkUtils, EmptyTextAndNameAreNoErrors) {
  GlobalCapture capture;
  sockaddr_storage out{};
  out.ss_family = 99;
  EXPECT_EQ(NetworkUtils::StrToAddr("", reinterpret_cast<sockaddr*>(&out)), 0);
  EXPECT_EQ(out.ss_family, 99);
  // The C function takes a null text in the same way as an empty one.
  EXPECT_EQ(network_utils_str_to_addr(nullptr, reinterpret_cast<sockaddr*>(&out)), 0);
  int calls = 0;
  EXPECT_EQ(NetworkUtils::LookupName("", [&](const sockaddr*) { ++calls; }), 0);
  EXPECT_EQ(calls, 0);
  std::vector<sockaddr_storage*> list;
  EXPECT_FALSE(NetworkUtils::dns_resolve(list, ""));
  EXPECT_TRUE(list.empty());
  EXPECT_TRUE(capture.lines.empty());
}

// The port 500 and the IPv6 brackets are dropped. An unknown family or a null address gives an
// empty string and not an error.
TEST(NetworkUtils, AddrToStrGivesTheHostOnly) {
  SockAddr v4(std::string("10.1.2.3:500"));
  SockAddr v6(std::string("[2001:db8::7]:500"));
  sockaddr_storage unknown{};
  unknown.ss_family = 99;
  EXPECT_EQ(NetworkUtils::AddrToStr(v4.getSA()), "10.1.2.3");
  EXPECT_EQ(NetworkUtils::AddrToStr(v6.getSA()), "2001:db8::7");
  EXPECT_EQ(NetworkUtils::AddrToStr(reinterpret_cast<sockaddr*>(&unknown)), "");
  EXPECT_EQ(NetworkUtils::AddrToStr(nullptr), "");

  char small[4];
  EXPECT_NE(network_utils_addr_to_str(v4.getSA(), small, sizeof small), 0);
  char buf[64];
  EXPECT_EQ(network_utils_addr_to_str(v6.getSA(), buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "2001:db8::7");
}

TEST(NetworkUtils, ResolvesNumericNames) {
  std::vector<sockaddr_storage*> list;
  ASSERT_TRUE(NetworkUtils::dns_resolve(list, "127.0.0.1"));
  // One address may come back in several entries, so the test asks for at least one and checks
  // them all.
  ASSERT_FALSE(list.empty());
  for (const sockaddr_storage* ss : list) EXPECT_EQ(SockAddr(*ss).toString(), "127.0.0.1:0");
  // The list is used again below, and leftover IPv4 entries would fail the check for ::1.
  clear_vector(list);

  ASSERT_TRUE(NetworkUtils::dns_resolve(list, "::1"));
  ASSERT_FALSE(list.empty());
  for (const sockaddr_storage* ss : list) EXPECT_EQ(SockAddr(*ss).toString(), "[::1]:0");
  clear_vector(list);

  sockaddr_storage first;
  // The 0xAA fill makes unwritten bytes visible. An IPv4 address takes up only sizeof(sockaddr_in)
  // bytes, so the zero tail checked below shows that the rest of the storage is cleared too.
  std::memset(&first, 0xAA, sizeof first);
  EXPECT_EQ(network_utils_dns_resolve(&first, "10.9.8.7"), 1);
  EXPECT_EQ(SockAddr(first).toString(), "10.9.8.7:0");
  const auto* tail = reinterpret_cast<const unsigned char*>(&first) + sizeof(sockaddr_in);
  for (size_t i = 0; i < sizeof first - sizeof(sockaddr_in); ++i) ASSERT_EQ(tail[i], 0) << i;

  std::vector<std::string> seen;
  EXPECT_EQ(NetworkUtils::LookupName("127.0.0.1",
                                     [&](const sockaddr* sa) { seen.push_back(SockAddr(sa).toString()); }),
            0);
  ASSERT_FALSE(seen.empty());
  for (const auto& s : seen) EXPECT_EQ(s, "127.0.0.1:0");
}

// Names resolve from a private /etc whose name service reads only the hosts
// file, so no query leaves the machine.
void withPrivateHosts(const std::function<void()>& body) {
  // The files are written inside the callback, when the private /etc is already in place; written
  // before it they would land in the machine's own /etc. The body runs last because it depends on
  // all three.
  velomar::test::runInPrivateMounts(
      [&] {
        std::ofstream("/etc/nsswitch.conf") << "hosts: files\n";
        std::ofstream("/etc/hosts") << "127.0.0.1 localhost\n192.0.2.7 velomar-peer.test\n";
        std::ofstream("/etc/resolv.conf") << "";
        body();
      },
      {.extraTmpfs = {"/etc"}});
}

TEST(NetworkUtils, NamesFromTheHostsFile) {
  VELOMAR_REQUIRE_ROOT();
  withPrivateHosts([] {
    std::vector<sockaddr_storage*> list;
    ASSERT_TRUE(NetworkUtils::dns_resolve(list, "velomar-peer.test"));
    ASSERT_FALSE(list.empty());
    for (const sockaddr_storage* ss : list) EXPECT_EQ(SockAddr(*ss).toString(), "192.0.2.7:0");
    clear_vector(list);

    // The C callback is a plain function pointer, so the lambda cannot capture anything; the
    // results travel through the user pointer instead. `seen` has to outlive the call.
    struct Seen {
      std::vector<std::string> texts;
    } seen;
    EXPECT_EQ(
        network_utils_lookup(
            "velomar-peer.test",
            [](const sockaddr* sa, void* user) {
              // AddrToStr takes a pointer to non-const, while the callback hands out a const one.
              static_cast<Seen*>(user)->texts.push_back(NetworkUtils::AddrToStr(const_cast<sockaddr*>(sa)));
            },
            &seen),
        0);
    ASSERT_FALSE(seen.texts.empty());
    for (const auto& t : seen.texts) EXPECT_EQ(t, "192.0.2.7");
  });
}

TEST(NetworkUtils, NamesThatDoNotResolve) {
  VELOMAR_REQUIRE_ROOT();
  withPrivateHosts([] {
    // Capturing starts inside the private mounts, right before the lookup whose single log line is
    // counted below.
    GlobalCapture capture;
    std::vector<sockaddr_storage*> list;
    EXPECT_FALSE(NetworkUtils::dns_resolve(list, "velomar-missing.test"));
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(countLinesNetworkUtils(capture.lines, "dns resolution failed"), 1);
    EXPECT_EQ(countLinesNetworkUtils(capture.lines, "query=velomar-missing.test"), 1);

    sockaddr_storage out;
    // A failed lookup clears the whole storage, not just the family: every 0xAA byte must have
    // become 0.
    std::memset(&out, 0xAA, sizeof out);
    EXPECT_EQ(network_utils_dns_resolve(&out, "velomar-missing.test"), 0);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&out);
    for (size_t i = 0; i < sizeof out; ++i) ASSERT_EQ(bytes[i], 0) << i;

    int calls = 0;
    // The callback form reports failure by a nonzero result and does not call back at all.
    EXPECT_NE(NetworkUtils::LookupName("velomar-missing.test", [&](const sockaddr*) { ++calls; }), 0);
    EXPECT_EQ(calls, 0);
  });
}

// An IPv4 packet of `len` bytes whose first byte is `first` and protocol `proto`.
std::vector<char> packet(int len, unsigned char first, unsigned char proto) {
  // Byte 0 of an IPv4 header holds the version in its high four bits and the header length in
  // 32-bit words in its low four: 0x45 is version 4 with 5 * 4 = 20 bytes. Byte 9 is the protocol.
  // The length checks allow packets too short to have these bytes, and everything else stays zero,
  // the total length field included.
  std::vector<char> p(static_cast<size_t>(len), 0);
  if (len > 0) p[0] = static_cast<char>(first);
  if (len > 9) p[9] = static_cast<char>(proto);
  return p;
}

struct PartsCase {
  const char* name;
  int len;
  unsigned char first;
  unsigned char proto;
  // Offsets of the parts, -1 for none: ipv4 header, ipv4 payload, ipv6
  // header, icmp header, icmp data, tcp header, tcp payload, udp header, udp
  // payload, raw payload.
  int at[10];
};

// Makes gtest print the case name instead of the raw bytes of the struct.
void PrintTo(const PartsCase& c, std::ostream* os) {
  *os << c.name;
}

class PacketPartsTable : public ::testing::TestWithParam<PartsCase> {};

TEST_P(PacketPartsTable, LocatesPartsInsideTheBuffer) {
  const PartsCase& c = GetParam();
  std::vector<char> bytes = packet(c.len, c.first, c.proto);
  PacketParts parts(bytes.data(), c.len);
  // The order must match the order of the offsets in PartsCase::at, since the two arrays are
  // compared by index.
  char* found[10] = {parts.ipv4Header, parts.ipv4Payload, parts.ipv6Header, parts.icmpHeader,
                     parts.icmpData,   parts.tcpHeader,   parts.tcpPayload, parts.udpHeader,
                     parts.udpPayload, parts.rawPayload};
  EXPECT_EQ(parts.packet, bytes.data());
  EXPECT_EQ(parts.length, c.len);
  for (int i = 0; i < 10; ++i) {
    if (c.at[i] < 0)
      EXPECT_EQ(found[i], nullptr) << "part " << i;
    else
      EXPECT_EQ(found[i], bytes.data() + c.at[i]) << "part " << i;
  }
}

// A part is present only if at least one byte of it lies in the buffer. UDP starts at 20 and its
// payload at 20 + 8 = 28, so 28 bytes give no payload and 29 do. 0x46 means a 24-byte IP header,
// and the TCP payload follows a fixed 20 bytes later at 44, whatever options there are. ICMP data
// starts at 20 + 28 = 48. 0x4F claims 60 bytes, more than the 40 given, so only the IPv4 header is
// set. For IPv6 only the header pointer is set.
INSTANTIATE_TEST_SUITE_P(
    Packets, PacketPartsTable,
    ::testing::Values(
        PartsCase{"udp_header_only", 20, 0x45, 17, {0, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
        PartsCase{"udp_no_payload", 28, 0x45, 17, {0, 20, -1, -1, -1, -1, -1, 20, -1, -1}},
        PartsCase{"udp_payload", 29, 0x45, 17, {0, 20, -1, -1, -1, -1, -1, 20, 28, -1}},
        PartsCase{"tcp", 41, 0x45, 6, {0, 20, -1, -1, -1, 20, 40, -1, -1, -1}},
        PartsCase{"tcp_options_not_skipped", 64, 0x46, 6, {0, 24, -1, -1, -1, 24, 44, -1, -1, -1}},
        PartsCase{"icmp", 49, 0x45, 1, {0, 20, -1, 20, 48, -1, -1, -1, -1, -1}},
        PartsCase{"icmp_short", 48, 0x45, 1, {0, 20, -1, 20, -1, -1, -1, -1, -1, -1}},
        PartsCase{"raw", 21, 0x45, 255, {0, 20, -1, -1, -1, -1, -1, -1, -1, 20}},
        PartsCase{"other_protocol", 60, 0x45, 47, {0, 20, -1, -1, -1, -1, -1, -1, -1, -1}},
        PartsCase{"shorter_than_header", 9, 0x45, 0, {0, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
        PartsCase{"header_longer_than_packet", 40, 0x4F, 17, {0, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
        PartsCase{"ipv6", 40, 0x60, 17, {-1, -1, 0, -1, -1, -1, -1, -1, -1, -1}},
        PartsCase{"one_byte_ipv6", 1, 0x60, 0, {-1, -1, 0, -1, -1, -1, -1, -1, -1, -1}},
        PartsCase{"other_version", 40, 0x50, 17, {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
        // A header length below 20 comes from the sender: refused, no part at all.
        PartsCase{"header_length_zero", 40, 0x40, 17, {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
        PartsCase{"header_length_16", 40, 0x44, 6, {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1}}),
    [](const ::testing::TestParamInfo<PartsCase>& info) { return std::string(info.param.name); });

// The assertion hook is a plain function without a user pointer, so what it records has to live in
// a global.
std::vector<std::string> g_asserts;

void recordAssertNetworkUtils(const char*, unsigned, const char* text) {
  g_asserts.emplace_back(text == nullptr ? "" : text);
}

TEST(PacketParts, EmptyAndMissingBuffers) {
  g_asserts.clear();
  // The recorder returns normally, which lets the constructor go on after the assertion so that
  // its result can be examined. The default handler is put back at the end; otherwise later tests
  // would have their assertions recorded here instead of handled.
  setAssertFailure(recordAssertNetworkUtils);
  char byte = 0x45;
  // A zero or negative length gives an empty object even though the pointer is valid, and the
  // negative length is stored as 0.
  for (int len : {0, -5}) {
    PacketParts parts(&byte, len);
    EXPECT_EQ(parts.packet, nullptr);
    EXPECT_EQ(parts.length, 0);
    EXPECT_EQ(parts.ipv4Header, nullptr);
  }
  // Malformed packets are refused quietly; only a missing buffer, a caller's
  // mistake, reaches the assertion hook.
  std::vector<char> bad = packet(40, 0x41, 17);
  // 0x41 claims a header of 1 * 4 = 4 bytes, below the minimum of 20. The check that follows also
  // covers the two empty lengths above.
  PacketParts refused(bad.data(), 40);
  EXPECT_TRUE(g_asserts.empty());

  PacketParts missing(nullptr, 20);
  EXPECT_EQ(missing.packet, nullptr);
  EXPECT_EQ(missing.ipv4Header, nullptr);
  EXPECT_EQ(g_asserts, std::vector<std::string>{"packet bytes missing"});
  setAssertFailure(defaultAssertFailure);
}

}  // namespace
