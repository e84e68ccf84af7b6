/*
 * Exercises a socket address that can be IPv4, IPv6 or a Unix path: parsing, printing, lengths,
 * ordering, conversion and copying into system structures. Constructor text that does not read as
 * a numeric address with an optional port becomes a Unix path, so odd input changes the family
 * instead of failing. Expected sizes and family numbers are those of Linux, and one test confirms
 * the lengths by binding real sockets. The last test covers the C-style functions on bare sockaddr
 * pointers, using SockAddr objects both as input and to check the results.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>
#include <cstring>
#include <string>
#include <vector>

#include "support/TempDir.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"

namespace {

struct SockTextCase {
  std::string text;
  unsigned family;
  unsigned port;
  std::string printed;
};

class SockAddrParse : public ::testing::TestWithParam<SockTextCase> {};

TEST_P(SockAddrParse, ParsesAndPrints) {
  const SockTextCase& c = GetParam();
  SockAddr s(c.text);
  EXPECT_TRUE(s.isValid());
  EXPECT_EQ(s.addressFamily(), c.family);
  EXPECT_EQ(s.getPort(), c.port);
  EXPECT_EQ(s.toString(), c.printed);
  if (c.family != AF_UNIX) {
    SockAddr again(s.toString());
    // Neither side being less than the other means equivalent, which tests the round trip with
    // operator< alone.
    EXPECT_FALSE(s < again || again < s) << "printed text parses back";
  }
}

// A numeric port above 65535 keeps the address and falls back to 0, but "-5" or "5x" makes the
// whole text a path. So does "[::1]", as brackets need a port after them. The 200-character path
// is cut to 107 because sun_path has 108 bytes and one is kept for the terminator.
INSTANTIATE_TEST_SUITE_P(
    Texts, SockAddrParse,
    ::testing::Values(SockTextCase{"10.0.0.1:500", AF_INET, 500, "10.0.0.1:500"},
                      SockTextCase{"[::1]:53", AF_INET6, 53, "[::1]:53"},
                      SockTextCase{"::1", AF_INET6, 0, "[::1]:0"},
                      SockTextCase{"10.0.0.1", AF_INET, 0, "10.0.0.1:0"},
                      SockTextCase{"10.0.0.1/24", AF_INET, 0, "10.0.0.1:0"},
                      SockTextCase{"::ffff:10.0.0.1", AF_INET6, 0, "[::ffff:10.0.0.1]:0"},
                      SockTextCase{"[fe80::1]:500", AF_INET6, 500, "[fe80::1]:500"},
                      SockTextCase{"10.0.0.1:", AF_INET, 0, "10.0.0.1:0"},
                      SockTextCase{"10.0.0.1: 7", AF_INET, 7, "10.0.0.1:7"},
                      SockTextCase{"10.0.0.1:99999", AF_INET, 0, "10.0.0.1:0"},
                      SockTextCase{"10.0.0.1:99999999999999999999999", AF_INET, 0, "10.0.0.1:0"},
                      SockTextCase{"[::1]", AF_UNIX, 0, "unix://[::1]"},
                      SockTextCase{"[10.0.0.1]:5", AF_UNIX, 0, "unix://[10.0.0.1]:5"},
                      SockTextCase{"10.0.0.1:-5", AF_UNIX, 0, "unix://10.0.0.1:-5"},
                      SockTextCase{"10.0.0.1:5x", AF_UNIX, 0, "unix://10.0.0.1:5x"},
                      SockTextCase{"host:80", AF_UNIX, 0, "unix://host:80"},
                      SockTextCase{"unix:///run/x.sock", AF_UNIX, 0, "unix:///run/x.sock"},
                      SockTextCase{"/run/x.sock", AF_UNIX, 0, "unix:///run/x.sock"},
                      SockTextCase{"", AF_UNIX, 0, "unix://unnamed"},
                      SockTextCase{std::string(200, 'a'), AF_UNIX, 0, "unix://" + std::string(107, 'a')}));

TEST(SockAddr, Lengths) {
  sockaddr_un abstract{};
  abstract.sun_family = AF_UNIX;
  // Writing from index 1 leaves byte 0 zero, which is how Linux marks an abstract name.
  abstract.sun_path[1] = 'a';
  abstract.sun_path[2] = 'b';
  sockaddr_un full{};
  full.sun_family = AF_UNIX;
  std::memset(full.sun_path, 'p', sizeof full.sun_path);
  struct {
    SockAddr addr;
    uint32_t len;
  } cases[] = {
      {SockAddr(std::string("/a")), 5},
      {SockAddr(abstract), 5},
      {SockAddr(std::string("")), 2},
      {SockAddr(std::string("10.0.0.1:1")), 16},
      {SockAddr(std::string("[::1]:1")), 28},
      {SockAddr(), 128},
      // A path filling the whole field has no terminator and no more than the structure.
      {SockAddr(full), static_cast<uint32_t>(sizeof(sockaddr_un))},
  };
  for (const auto& c : cases) EXPECT_EQ(c.addr.getSAlen(), c.len) << c.addr;
  // By family alone the length is that of the full structure, 2 + 108 = 110 for Unix; an
  // unsupported family gives 0.
  EXPECT_EQ(SockAddr::getSAlen(AF_UNIX), 110u);
  EXPECT_EQ(SockAddr::getSAlen(AF_INET), 16u);
  EXPECT_EQ(SockAddr::getSAlen(AF_INET6), 28u);
  EXPECT_EQ(SockAddr::getSAlen(17), 0u);
  // The text cannot tell an abstract name from an empty path.
  EXPECT_EQ(SockAddr(abstract).toString(), "unix://unnamed");
}

TEST(SockAddr, StorageStaysZeroBeyondTheFamily) {
  sockaddr_storage dirty;
  // The nonzero fill makes leftover bytes visible: if the constructor took more than the 16 bytes
  // of a sockaddr_in, 0x5a would show up in the loop below.
  std::memset(&dirty, 0x5a, sizeof dirty);
  reinterpret_cast<sockaddr_in*>(&dirty)->sin_family = AF_INET;
  SockAddr s(dirty);
  sockaddr_storage out;
  // The output buffer starts uninitialized, so copyTo has to write the zeros beyond the address as
  // well.
  EXPECT_TRUE(s.copyTo(out));
  const unsigned char* raw = reinterpret_cast<unsigned char*>(&out);
  for (size_t i = sizeof(sockaddr_in); i < sizeof out; ++i) EXPECT_EQ(raw[i], 0) << i;

  // A sockaddr_in6 that claims to hold a path cannot: it gives the empty address.
  sockaddr_in6 in6;
  std::memset(&in6, 0x5a, sizeof in6);
  in6.sin6_family = AF_UNIX;
  EXPECT_FALSE(SockAddr(in6).isValid());
  in6.sin6_family = 99;
  EXPECT_FALSE(SockAddr(in6).isValid());
}

TEST(SockAddr, LengthsWorkWithTheKernel) {
  // An abstract name and a file-system path bind with the lengths getSAlen gives.
  velomar::test::TempDir dir;
  // Abstract names live outside the file system, where the temporary directory cannot separate
  // them; the process id keeps parallel runs from colliding.
  std::string name = "velomar-test-" + std::to_string(getpid());
  sockaddr_un abstract{};
  abstract.sun_family = AF_UNIX;
  std::memcpy(abstract.sun_path + 1, name.data(), name.size());
  for (const SockAddr& addr : {SockAddr(abstract), SockAddr(dir.file("s"))}) {
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    // For abstract names the kernel treats the whole given length as the name, so a length that is
    // too long would bind a different name with trailing zeros.
    EXPECT_EQ(bind(fd, addr.getSA(), addr.getSAlen()), 0) << addr;
    sockaddr_un bound{};
    socklen_t len = sizeof bound;
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len), 0);
    // The kernel reports the length it stored, which must match for the abstract name and for the
    // path with its terminator.
    EXPECT_EQ(len, addr.getSAlen()) << addr;
    EXPECT_TRUE(addr == reinterpret_cast<sockaddr*>(&bound)) << addr;
    close(fd);
  }
}

TEST(SockAddr, PortsAndScope) {
  SockAddr s(std::string("[fe80::1]:53"));
  s.setScopeId(3);
  EXPECT_EQ(s.getScopeId(), 3u);
  // Assigning an IP address keeps port 53 but resets the scope id.
  s = IPAddress("fe80::2");
  EXPECT_EQ(s.toString(), "[fe80::2]:53");
  EXPECT_EQ(s.getScopeId(), 0u);
  // Values outside 0 to 65535 are ignored, not clamped or wrapped, and the earlier port stays.
  s.setPort(70000).setPort(-1);
  EXPECT_EQ(s.getPort(), 53);
  s.setPort(0);
  EXPECT_EQ(s.getPort(), 0);
  // Assigning text replaces the port too, here with 0 because the text has none.
  s = std::string("10.0.0.9");
  EXPECT_EQ(s.toString(), "10.0.0.9:0");
  // Assignment differs from construction: text that is no address gives an invalid object, not a
  // Unix path.
  s = std::string("not an address");
  EXPECT_FALSE(s.isValid());

  SockAddr path(std::string("/tmp/x"));
  // Port and scope have no place in a Unix address, so both setters leave it as it was.
  path.setPort(80).setScopeId(4);
  EXPECT_EQ(path.getPort(), 0);
  EXPECT_EQ(path.getScopeId(), 0u);

  EXPECT_EQ(SockAddr(AF_INET, 80).toString(), "0.0.0.0:80");
  EXPECT_EQ(SockAddr(IPAddress("1.2.3.4"), 8).toString(), "1.2.3.4:8");
  EXPECT_FALSE(SockAddr(IPAddress(), 8).isValid());
  EXPECT_EQ(SockAddr(IPAddress("1.2.3.4"), 8).getIP(), IPAddress("1.2.3.4"));
  EXPECT_EQ(IPAddress(SockAddr(std::string("[::2]:1"))), IPAddress("::2"));
  EXPECT_FALSE(path.getIP().isValid());
}

TEST(SockAddr, ConvertBetweenFamilies) {
  SockAddr s(std::string("10.0.0.1:500"));
  EXPECT_TRUE(s.convertIPv4InIPv6(AF_INET6));
  EXPECT_EQ(s.toString(), "[::ffff:10.0.0.1]:500");
  EXPECT_TRUE(s.convertIPv4InIPv6(AF_INET));
  EXPECT_EQ(s.toString(), "10.0.0.1:500");
  SockAddr v6(std::string("[fe80::1]:500"));
  // fe80::1 holds no embedded IPv4 address, so the call fails and leaves the object unchanged. An
  // address already in the requested family also returns false.
  EXPECT_FALSE(v6.convertIPv4InIPv6(AF_INET));
  EXPECT_FALSE(s.convertIPv4InIPv6(AF_INET));
  EXPECT_EQ(v6.toString(), "[fe80::1]:500");
}

TEST(SockAddr, Ordering) {
  std::vector<SockAddr> ordered = {SockAddr(), SockAddr(std::string("/b")),
                                   SockAddr(std::string("10.0.0.2:1")), SockAddr(std::string("10.0.0.1:2")),
                                   SockAddr(std::string("[::1]:1"))};
  for (size_t i = 0; i < ordered.size(); ++i)
    for (size_t j = 0; j < ordered.size(); ++j)
      EXPECT_EQ(ordered[i] < ordered[j], i < j) << ordered[i] << " vs " << ordered[j];
}

TEST(SockAddr, CopyToChecksTheTargetSize) {
  SockAddr v4(std::string("10.0.0.1:1")), v6(std::string("[::1]:2")), path(std::string("/p")), empty;
  sockaddr_in in{};
  sockaddr_in6 in6{};
  sockaddr_un un{};
  EXPECT_TRUE(v4.copyTo(in));
  EXPECT_TRUE(v4 == reinterpret_cast<sockaddr*>(&in));
  // A larger target is accepted and keeps the IPv4 family, so callers must look at the family
  // field and not trust the structure's type.
  EXPECT_TRUE(v4.copyTo(in6));
  EXPECT_EQ(in6.sin6_family, AF_INET);
  EXPECT_FALSE(v6.copyTo(in));
  EXPECT_TRUE(v6.copyTo(in6));
  EXPECT_TRUE(v6 == reinterpret_cast<sockaddr*>(&in6));
  // "/p" would need just 5 bytes, yet a 28-byte target is refused.
  EXPECT_FALSE(path.copyTo(in6));
  EXPECT_TRUE(path.copyTo(un));
  EXPECT_EQ(std::string(un.sun_path), "/p");
  EXPECT_FALSE(empty.copyTo(un));
  EXPECT_FALSE(v4 == static_cast<const sockaddr*>(nullptr));
  // Ports are stored in network byte order, hence htons; a different port is enough to break
  // equality.
  in.sin_port = htons(9);
  EXPECT_FALSE(v4 == reinterpret_cast<sockaddr*>(&in));
}

TEST(SockAddr, FlatFunctions) {
  SockAddr v4(std::string("10.0.0.1:500")), v6(std::string("[2001:10::1]:7")), path(std::string("/p"));
  char buf[64];
  EXPECT_STREQ(sockaddr_to_str(v4.getSA(), buf, sizeof buf), "10.0.0.1:500");
  EXPECT_STREQ(sockaddr_to_str(v6.getSA(), buf, sizeof buf), "[2001:10::1]:7");
  EXPECT_STREQ(sockaddr_to_str(path.getSA(), buf, sizeof buf), "(unknown AF=1)");
  EXPECT_STREQ(sockaddr_to_str(nullptr, buf, sizeof buf), "(null)");
  // The size counts the terminator, so 5 bytes hold the four characters "10.0".
  EXPECT_STREQ(sockaddr_to_str(v4.getSA(), buf, 5), "10.0");
  EXPECT_EQ(sockaddr_to_str(v4.getSA(), nullptr, 5), nullptr);

  sockaddr_storage ss;
  EXPECT_EQ(str_to_sockaddr_storage("10.0.0.1:500", &ss), 1);
  EXPECT_TRUE(v4 == reinterpret_cast<sockaddr*>(&ss));
  EXPECT_EQ(str_to_sockaddr_storage("10.0.0.1:500", nullptr), 0);
  EXPECT_EQ(str_to_sockaddr_storage(nullptr, &ss), 0);
  sockaddr_in6 in6;
  EXPECT_EQ(str_to_sockaddr_in6("[2001:10::1]:7", &in6), 1);
  EXPECT_TRUE(v6 == reinterpret_cast<sockaddr*>(&in6));
  EXPECT_EQ(str_to_sockaddr_in6("/p", &in6), 0);

  EXPECT_EQ(compare_sockaddr(v4.getSA(), v6.getSA()), -1);
  EXPECT_EQ(compare_sockaddr(v6.getSA(), v4.getSA()), 1);
  EXPECT_EQ(compare_sockaddr(v4.getSA(), v4.getSA()), 0);
  EXPECT_EQ(compare_sockaddr(nullptr, v4.getSA()), -1);
  SockAddr otherPort(std::string("10.0.0.1:1"));
  // This variant ignores ports: 500 and 1 compare equal for the same address.
  EXPECT_EQ(compare_sockaddr_ip(v4.getSA(), otherPort.getSA()), 0);
  EXPECT_EQ(compare_sockaddr_ip(v4.getSA(), v6.getSA()), -1);

  EXPECT_EQ(sockaddr_len(nullptr), 0);
  EXPECT_EQ(sockaddr_len(v4.getSA()), 16);
  EXPECT_EQ(sockaddr_len(v6.getSA()), 28);
  // This is the full structure size, whereas getSAlen() on the object counts the bytes the path
  // uses.
  EXPECT_EQ(sockaddr_len(path.getSA()), 110);
  EXPECT_EQ(is_sockaddr_hit(v6.getSA()), 1);
  EXPECT_EQ(is_sockaddr_hit(v4.getSA()), 0);
  EXPECT_EQ(is_sockaddr_hit(nullptr), 0);
  EXPECT_EQ(get_sockaddr_port(v4.getSA()), 500);
  EXPECT_EQ(get_sockaddr_port(nullptr), 0);

  // getSA() exposes the object's own storage, so a successful call changes v4 itself. Port 0 is
  // refused here, although SockAddr::setPort accepts it.
  EXPECT_EQ(set_sockaddr_port(v4.getSA(), 0), 0);
  EXPECT_EQ(v4.getPort(), 500);
  EXPECT_EQ(set_sockaddr_port(v4.getSA(), 65536), 0);
  EXPECT_EQ(set_sockaddr_port(v4.getSA(), 65535), 1);
  EXPECT_EQ(v4.getPort(), 65535);
  EXPECT_EQ(set_sockaddr_port(v6.getSA(), 8), 1);
  EXPECT_EQ(v6.getPort(), 8);
  EXPECT_EQ(set_sockaddr_port(path.getSA(), 8), 0);
  EXPECT_EQ(set_sockaddr_port(nullptr, 8), 0);

  EXPECT_STREQ(addrFamStr(0), "AF_UNSPEC");
  EXPECT_STREQ(addrFamStr(1), "AF_UNIX");
  EXPECT_STREQ(addrFamStr(2), "AF_INET");
  EXPECT_STREQ(addrFamStr(10), "AF_INET6");
  // For an unsupported family the free function answers AF_UNSPEC, while the IPUtils one below
  // says AF_OTHER and keeps AF_UNSPEC for 0.
  EXPECT_STREQ(addrFamStr(17), "AF_UNSPEC");
  EXPECT_STREQ(IPUtils::addrFamStr(0), "AF_UNSPEC");
  EXPECT_STREQ(IPUtils::addrFamStr(17), "AF_OTHER");
  EXPECT_STREQ(IPUtils::addrFamStr(10), "AF_INET6");
}

}  // namespace
