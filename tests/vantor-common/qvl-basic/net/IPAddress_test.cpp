/*
 * Checks the IPAddress value type from text to system structures: parsing and printing, byte order
 * and comparison, arithmetic with carry, netmasks, bit extraction, classification and conversion
 * between families. Most tests walk a table and compare toString() with expected text, so parsing
 * and printing must work for the other results to mean anything. An invalid address has family 0
 * and prints as "invalid"; since that word does not parse either, tables use it both as an input
 * and as the expected result of a failed operation.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "vantor-common/qvl-basic/net/SockAddr.h"

namespace {

struct ParseCaseIPAddress {
  const char* text;
  unsigned family;  // 0: invalid
  const char* printed;
};

class IPAddressParse : public ::testing::TestWithParam<ParseCaseIPAddress> {};

// toString() and the stream operator must agree. The way back through the parser is checked for
// valid addresses only.
TEST_P(IPAddressParse, ParsesAndPrints) {
  const ParseCaseIPAddress& c = GetParam();
  IPAddress a{std::string(c.text)};
  EXPECT_EQ(a.addressFamily(), c.family);
  EXPECT_EQ(a.isValid(), c.family != 0);
  EXPECT_EQ(a.toString(), c.printed);
  std::ostringstream os;
  os << a;
  EXPECT_EQ(os.str(), c.printed);
  if (a.isValid()) {
    EXPECT_EQ(IPAddress(a.toString()), a) << "printed text parses back";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, IPAddressParse,
    ::testing::Values(ParseCaseIPAddress{"10.1.2.3", AF_INET, "10.1.2.3"},
                      ParseCaseIPAddress{"0.0.0.0", AF_INET, "0.0.0.0"},
                      ParseCaseIPAddress{"255.255.255.255", AF_INET, "255.255.255.255"},
                      ParseCaseIPAddress{"::", AF_INET6, "::"}, ParseCaseIPAddress{"::1", AF_INET6, "::1"},
                      ParseCaseIPAddress{"2001:DB8:0:0:0:0:0:1", AF_INET6, "2001:db8::1"},
                      ParseCaseIPAddress{"::ffff:10.1.2.3", AF_INET6, "::ffff:10.1.2.3"},
                      ParseCaseIPAddress{"fe80::1%eth0", 0, "invalid"},
                      ParseCaseIPAddress{"[::1]", 0, "invalid"},
                      ParseCaseIPAddress{" 10.0.0.1", 0, "invalid"},
                      ParseCaseIPAddress{"10.0.0.256", 0, "invalid"},
                      ParseCaseIPAddress{"10.0.0.1:80", 0, "invalid"}, ParseCaseIPAddress{"", 0, "invalid"},
                      ParseCaseIPAddress{"1.2.3", 0, "invalid"}, ParseCaseIPAddress{"abc", 0, "invalid"}));

TEST(IPAddress, EmbeddedNulIsNoAddress) {
  // The explicit length of 13 covers 8 characters of address, the NUL and "junk". A parser that
  // went by the C string would stop at the NUL and accept 10.0.0.1.
  EXPECT_FALSE(IPAddress(std::string("10.0.0.1\0junk", 13)).isValid());
}

TEST(IPAddress, ConstantsAndConstruction) {
  EXPECT_EQ(IPAddress::zero4.toString(), "0.0.0.0");
  EXPECT_EQ(IPAddress::zero6.toString(), "::");
  EXPECT_EQ(IPAddress::loop4.toString(), "127.0.0.1");
  EXPECT_EQ(IPAddress::loop6.toString(), "::1");
  EXPECT_FALSE(IPAddress::INVALID_ADDRESS.isValid());
  // Without bytes a known family gives its all-zero address, while the unknown family 7 is invalid
  // even when bytes are supplied.
  EXPECT_EQ(IPAddress(AF_INET, nullptr), IPAddress::zero4);
  EXPECT_EQ(IPAddress(AF_INET6, nullptr), IPAddress::zero6);
  const uint8_t b[16] = {10, 0, 0, 1};
  EXPECT_FALSE(IPAddress(7, b).isValid());
  EXPECT_EQ(IPAddress(AF_INET, b).toString(), "10.0.0.1");
  // The length selects the family: 4 bytes are IPv4, 16 are IPv6, and 3 give an invalid address.
  // The length is passed explicitly because the literal contains NUL bytes that would end it
  // early.
  EXPECT_EQ(IPAddress::fromByteString(std::string("\x0a\x00\x00\x02", 4)).toString(), "10.0.0.2");
  EXPECT_EQ(IPAddress::fromByteString(std::string(16, '\0')), IPAddress::zero6);
  EXPECT_FALSE(IPAddress::fromByteString("abc").isValid());
  EXPECT_EQ(IPAddress("10.0.0.2").toByteString(), std::string("\x0a\x00\x00\x02", 4));
  EXPECT_TRUE(IPAddress().toByteString().empty());
  // Bytes beyond an IPv4 address stay zero, so equal addresses are byte-identical.
  IPAddress v4("10.0.0.1");
  const uint8_t* raw = v4.bytes();
  for (int i = 4; i < 16; ++i) EXPECT_EQ(raw[i], 0) << i;
  EXPECT_TRUE(IPAddress("10.0.0.1") == "10.0.0.1");
  // The accessor for the other family returns null, so callers can use it as a family test.
  EXPECT_NE(IPAddress("10.0.0.1").addr4(), nullptr);
  EXPECT_EQ(IPAddress("10.0.0.1").addr6(), nullptr);
}

TEST(IPAddress, OrdersByFamilyThenBytes) {
  std::vector<IPAddress> ordered = {
      IPAddress(),           IPAddress("0.0.0.0"),         IPAddress("9.255.255.255"),
      IPAddress("10.0.0.0"), IPAddress("255.255.255.255"), IPAddress("::"),
      IPAddress("::1"),      IPAddress("ff02::1")};
  for (size_t i = 0; i < ordered.size(); ++i) {
    for (size_t j = 0; j < ordered.size(); ++j) {
      EXPECT_EQ(ordered[i] < ordered[j], i < j) << ordered[i] << " vs " << ordered[j];
      EXPECT_EQ(ordered[i] == ordered[j], i == j);
    }
  }
  // The first byte must weigh most. Comparing the bytes as little-endian integers would let the
  // 0xff in byte 15 outweigh the 1 in byte 0.
  in6_addr lo{}, hi{};
  hi.s6_addr[0] = 1;
  lo.s6_addr[15] = 0xff;
  EXPECT_TRUE(lo < hi);
  EXPECT_FALSE(hi < lo);
  EXPECT_FALSE(lo == hi);
}

// `n` is signed, so one table covers steps in both directions.
struct AddCase {
  const char* from;
  long n;
  const char* expected;  // "invalid" for overflow
};

class IPAddressAdd : public ::testing::TestWithParam<AddCase> {};

TEST_P(IPAddressAdd, AddsWithCarry) {
  const AddCase& c = GetParam();
  EXPECT_EQ((IPAddress(std::string(c.from)) + c.n).toString(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IPAddressAdd,
    ::testing::Values(
        AddCase{"10.0.0.255", 1, "10.0.1.0"}, AddCase{"10.0.1.0", -1, "10.0.0.255"},
        AddCase{"10.0.0.0", -1, "9.255.255.255"}, AddCase{"10.0.0.0", 0, "10.0.0.0"},
        AddCase{"10.0.0.0", 65536, "10.1.0.0"}, AddCase{"255.255.255.255", 1, "invalid"},
        AddCase{"0.0.0.0", -1, "invalid"}, AddCase{"0.0.0.0", 0x100000000L, "invalid"},
        AddCase{"2001:db8::ffff", 1, "2001:db8::1:0"}, AddCase{"2001:db8::1:0", -1, "2001:db8::ffff"},
        AddCase{"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 1, "invalid"}, AddCase{"::", -1, "invalid"},
        AddCase{"::", 0x7fffffffffffffffL, "::7fff:ffff:ffff:ffff"},
        AddCase{"ffff:ffff:ffff:ffff::", -0x7fffffffffffffffL - 1, "ffff:ffff:ffff:fffe:8000::"},
        AddCase{"invalid", 1, "invalid"}));

// Both operators must return the object itself, and running off either end turns that same object
// invalid.
TEST(IPAddress, IncrementAndDecrementInPlace) {
  struct {
    const char* from;
    bool up;
    const char* expected;
  } cases[] = {
      {"10.0.0.255", true, "10.0.1.0"},  {"255.255.255.255", true, "invalid"}, {"0.0.0.0", false, "invalid"},
      {"10.0.1.0", false, "10.0.0.255"}, {"::ffff:ffff", true, "::1:0:0"},     {"::", false, "invalid"},
      {"nothing", true, "invalid"},
  };
  for (const auto& c : cases) {
    IPAddress a{std::string(c.from)};
    IPAddress& r = c.up ? ++a : --a;
    EXPECT_EQ(&r, &a);
    EXPECT_EQ(a.toString(), c.expected) << c.from;
  }
}

// A length of 65 fills the first four groups and sets the top bit of the fifth, hence 8000. A
// length one past the family's width is invalid, while 0 is a valid mask of zeros. Each valid mask
// must also give its length back.
TEST(IPAddress, NetmasksBothWays) {
  struct {
    unsigned family, len;
    const char* mask;
  } cases[] = {
      {AF_INET, 0, "0.0.0.0"},
      {AF_INET, 32, "255.255.255.255"},
      {AF_INET, 33, "invalid"},
      {AF_INET, 23, "255.255.254.0"},
      {AF_INET6, 65, "ffff:ffff:ffff:ffff:8000::"},
      {AF_INET6, 128, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {AF_INET6, 129, "invalid"},
      {0, 0, "invalid"},
  };
  for (const auto& c : cases) {
    IPAddress m = IPAddress::makeNetmask(c.family, c.len);
    EXPECT_EQ(m.toString(), c.mask) << c.family << "/" << c.len;
    if (m.isValid()) {
      EXPECT_EQ(m.netmaskPrefixLength(), c.len);
    }
  }
  struct {
    const char* mask;
    unsigned len;
  } lengths[] = {{"255.255.255.0", 24}, {"255.255.255.255", 32}, {"255.0.255.0", 0}, {"0.0.0.0", 0},
                 {"255.255.253.0", 0},  {"ffff:fe00::", 23},     {"ffff::1", 0},     {"invalid", 0}};
  for (const auto& c : lengths)
    EXPECT_EQ(IPAddress(std::string(c.mask)).netmaskPrefixLength(), c.len) << c.mask;

  IPAddress out("1.1.1.1");
  EXPECT_TRUE(IPUtils::makeNetmask(AF_INET, 8, out));
  EXPECT_EQ(out.toString(), "255.0.0.0");
  // A failed call leaves the output as it was, here still the /8 mask.
  EXPECT_FALSE(IPUtils::makeNetmask(AF_INET, 40, out));
  EXPECT_EQ(out.toString(), "255.0.0.0");
}

// A length above 32 or a mask of the other family is refused, and the address keeps the value from
// the last successful call.
TEST(IPAddress, ApplyNetmaskNeedsTheSameFamily) {
  IPAddress a("10.1.2.3");
  EXPECT_TRUE(a.applyNetmask(16u));
  EXPECT_EQ(a.toString(), "10.1.0.0");
  EXPECT_FALSE(a.applyNetmask(33u));
  EXPECT_FALSE(a.applyNetmask(IPAddress("ffff::")));
  EXPECT_EQ(a.toString(), "10.1.0.0");
  IPAddress b("2001:db8::ff");
  EXPECT_TRUE(b.applyNetmask(IPAddress("ffff:ffff::")));
  EXPECT_EQ(b.toString(), "2001:db8::");
}

// Complement covers the whole width of the family. An invalid operand makes the result invalid.
TEST(IPAddress, BitOperations) {
  EXPECT_EQ((~IPAddress("255.0.255.0")).toString(), "0.255.0.255");
  EXPECT_EQ((~IPAddress("ffff::")).toString(), "0:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
  EXPECT_FALSE((~IPAddress()).isValid());
  EXPECT_EQ((IPAddress("10.1.2.3") & IPAddress("255.255.0.0")).toString(), "10.1.0.0");
  EXPECT_EQ((IPAddress("10.1.2.3") | IPAddress("0.0.255.255")).toString(), "10.1.255.255");
  EXPECT_EQ((IPAddress("2001:db8::1") & IPAddress("ffff::")).toString(), "2001::");
  EXPECT_FALSE((IPAddress() | IPAddress("1.1.1.1")).isValid());
}

TEST(IPAddress, Bits) {
  struct {
    const char* addr;
    unsigned start, count;
    uint32_t value;
  } cases[] = {
      {"10.1.2.3", 0, 8, 10},         {"10.1.2.3", 6, 4, 8},  {"10.1.2.3", 31, 1, 1},
      {"10.1.2.3", 32, 1, 0},         {"10.1.2.3", 5, 0, 0},  {"10.1.2.3", 0, 32, 0x0a010203},
      {"10.1.2.3", 4, 20, 0xa0102},   {"10.1.2.3", 1, 32, 0}, {"10.1.2.3", 0xffffffffu, 2, 0},
      {"8000::1", 0, 1, 1},           {"8000::1", 127, 1, 1}, {"8000::1", 128, 1, 0},
      {"::ffff:0:0", 80, 16, 0xffff}, {"invalid", 0, 1, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IPAddress(std::string(c.addr)).bits(c.start, c.count), c.value)
        << c.addr << " " << c.start << "+" << c.count;
}

TEST(IPAddress, Classification) {
  struct {
    const char* addr;
    bool unspecified, loopback, linkLocal, multicast, broadcast, unicast, hit;
  } cases[] = {
      {"0.0.0.0", true, false, false, false, false, true, false},
      {"127.1.2.3", false, true, false, false, false, true, false},
      {"169.254.9.9", false, false, true, false, false, true, false},
      {"224.0.0.251", false, false, false, true, false, false, false},
      {"239.255.255.255", false, false, false, true, false, false, false},
      {"255.255.255.255", false, false, false, false, true, false, false},
      {"::", true, false, false, false, false, true, false},
      {"::1", false, true, false, false, false, true, false},
      {"::2", false, false, false, false, false, true, false},
      {"fe80::1", false, false, true, false, false, true, false},
      {"febf::1", false, false, true, false, false, true, false},
      {"fec0::1", false, false, false, false, false, true, false},
      {"ff02::1", false, false, false, true, false, false, false},
      {"2001:10::1", false, false, false, false, false, true, true},
      {"2001:1f::1", false, false, false, false, false, true, true},
      {"2001:20::1", false, false, false, false, false, true, false},
      {"32.1.0.16", false, false, false, false, false, true, false},
      {"invalid", false, false, false, false, false, true, false},
  };
  for (const auto& c : cases) {
    IPAddress a{std::string(c.addr)};
    EXPECT_EQ(a.isAddrUnspecified(), c.unspecified) << c.addr;
    EXPECT_EQ(a.isLoopBack(), c.loopback) << c.addr;
    EXPECT_EQ(a.isLinkLocal(), c.linkLocal) << c.addr;
    EXPECT_EQ(a.isMulticast(), c.multicast) << c.addr;
    EXPECT_EQ(a.isBroadcast(), c.broadcast) << c.addr;
    EXPECT_EQ(a.isUnicast(), c.unicast) << c.addr;
    EXPECT_EQ(a.isHIT(), c.hit) << c.addr;
  }
}

// Converting to the family an address already has succeeds and changes nothing. An IPv6 address
// that is not mapped cannot become IPv4.
TEST(IPAddress, FamilyChanges) {
  IPAddress m("::ffff:10.1.2.3");
  EXPECT_TRUE(m.isIPv4InIPv6());
  EXPECT_TRUE(m.toIPv4());
  EXPECT_EQ(m.toString(), "10.1.2.3");
  EXPECT_TRUE(m.toIPv4());
  EXPECT_EQ(IPAddress("10.1.2.3").v6mapped().toString(), "::ffff:10.1.2.3");
  IPAddress v6("2001:db8::1");
  EXPECT_FALSE(v6.isIPv4InIPv6());
  EXPECT_FALSE(v6.toIPv4());
  EXPECT_TRUE(v6.toIPv6());
  EXPECT_EQ(v6.toString(), "2001:db8::1");
  IPAddress none;
  EXPECT_FALSE(none.toIPv6());
  EXPECT_FALSE(none.toIPv4());
  // The last 24 bits are carried over: 2345:6789 contributes 45:6789 behind the fixed ff, giving
  // ff45:6789.
  EXPECT_EQ(IPAddress("2001:db8::1:2345:6789").v6SolicitedNodeMcastAddress().toString(), "ff02::1:ff45:6789");
  EXPECT_FALSE(IPAddress("10.0.0.1").v6SolicitedNodeMcastAddress().isValid());
}

TEST(IPAddress, CopyToSystemStructures) {
  IPAddress v4("10.0.0.1"), v6("fe80::1"), none;

  in_addr in4{};
  EXPECT_TRUE(v4.copyTo(in4));
  EXPECT_EQ(in4.s_addr, inet_addr("10.0.0.1"));
  EXPECT_FALSE(v6.copyTo(in4));

  in6_addr in6{};
  // An in6_addr has no family field, so an IPv4 address is stored in mapped form.
  EXPECT_TRUE(v4.copyTo(in6));
  EXPECT_EQ(IPAddress(in6).toString(), "::ffff:10.0.0.1");
  EXPECT_TRUE(v6.copyTo(in6));
  EXPECT_EQ(IPAddress(in6), v6);
  EXPECT_FALSE(none.copyTo(in6));

  sockaddr_in6 s6;
  // The 0xaa fill makes bytes that the copy does not write visible. An IPv4 address uses just the
  // sockaddr_in part at the front, and the rest must be zero.
  std::memset(&s6, 0xaa, sizeof s6);
  EXPECT_TRUE(v4.copyTo(s6));
  EXPECT_EQ(s6.sin6_family, AF_INET);
  EXPECT_EQ(IPAddress(reinterpret_cast<sockaddr*>(&s6)), v4);
  const unsigned char* tail = reinterpret_cast<unsigned char*>(&s6) + sizeof(sockaddr_in);
  for (size_t i = 0; i < sizeof s6 - sizeof(sockaddr_in); ++i) EXPECT_EQ(tail[i], 0);

  sockaddr_storage ss;
  std::memset(&ss, 0xaa, sizeof ss);
  // The copy reports failure for an invalid address, yet still clears the whole structure.
  EXPECT_FALSE(none.copyTo(ss));
  const unsigned char* raw = reinterpret_cast<unsigned char*>(&ss);
  for (size_t i = 0; i < sizeof ss; ++i) EXPECT_EQ(raw[i], 0);
  EXPECT_TRUE(v6.copyTo(ss));
  EXPECT_EQ(IPAddress(reinterpret_cast<sockaddr*>(&ss)), v6);

  // Only the address field is written through a sockaddr pointer.
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(53);
  EXPECT_TRUE(IPAddress("1.2.3.4").copyTo(reinterpret_cast<sockaddr*>(&sin)));
  EXPECT_EQ(ntohs(sin.sin_port), 53);
  EXPECT_EQ(IPAddress(sin.sin_addr).toString(), "1.2.3.4");
  EXPECT_FALSE(none.copyTo(reinterpret_cast<sockaddr*>(&sin)));
  // The cast picks the sockaddr pointer overload, since a bare nullptr names no type. Null is
  // refused when writing and gives an invalid address when reading.
  EXPECT_FALSE(v4.copyTo(static_cast<sockaddr*>(nullptr)));
  EXPECT_FALSE(IPAddress(static_cast<const sockaddr*>(nullptr)).isValid());
}

}  // namespace
