/*
 * Checks IPCidr, an address with a prefix length, and the text helpers in IPUtils. The tests build
 * prefixes from text through P() and compare printed results, covering parsing, order, inclusion,
 * merging, stepping, address ranges and iteration. Host bits survive parsing and printing, and
 * operations that work on the network ignore or clear them. A length too large for the family
 * makes the prefix invalid, and invalid input gives an invalid, empty or false result, apart from
 * unreadable length text, which throws.
 */
#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "vantor-common/qvl-basic/net/SockAddr.h"

namespace {

// Goes through the std::string constructor, so its exceptions for a non-numeric length reach the
// caller.
IPCidr P(const char* text) {
  return IPCidr(std::string(text));
}

// `length` is what prefix_length() reports, which can be nonzero for an invalid prefix.
struct CidrParseCase {
  const char* text;
  unsigned family;
  unsigned length;
  bool valid;
  const char* printed;
};

class IPCidrParse : public ::testing::TestWithParam<CidrParseCase> {};

TEST_P(IPCidrParse, ParsesAndPrints) {
  const CidrParseCase& c = GetParam();
  IPCidr p = P(c.text);
  EXPECT_EQ(p.addressFamily(), c.family);
  EXPECT_EQ(p.prefix_length(), c.length);
  EXPECT_EQ(p.isValid(), c.valid);
  EXPECT_EQ(p.toString(), c.printed);
  if (p.isValid()) {
    EXPECT_EQ(P(p.toString().c_str()), p) << "printed text parses back";
  }
}

// Text without a slash gets the full length of its family. Blanks before the number and letters
// after it are tolerated. A length of 33 or 129 is kept but invalid, while one that does not fit
// is reported as 255. Cut to a byte, 264 would turn into 8, -224 into 32, 4294967328 into 32 and
// 384 into 128, each of them a plausible length.
INSTANTIATE_TEST_SUITE_P(
    Texts, IPCidrParse,
    ::testing::Values(CidrParseCase{"10.1.2.3/24", AF_INET, 24, true, "10.1.2.3/24"},
                      CidrParseCase{"10.0.0.0", AF_INET, 32, true, "10.0.0.0/32"},
                      CidrParseCase{"0.0.0.0/0", AF_INET, 0, true, "0.0.0.0/0"},
                      CidrParseCase{"2001:db8::", AF_INET6, 128, true, "2001:db8::/128"},
                      CidrParseCase{"2001:DB8::/32", AF_INET6, 32, true, "2001:db8::/32"},
                      CidrParseCase{"::/0", AF_INET6, 0, true, "::/0"},
                      CidrParseCase{"10.0.0.0/33", AF_INET, 33, false, "invalid"},
                      CidrParseCase{"::/129", AF_INET6, 129, false, "invalid"},
                      CidrParseCase{"abc/24", 0, 0, false, "invalid"},
                      CidrParseCase{"10.0.0.0/ 8", AF_INET, 8, true, "10.0.0.0/8"},
                      CidrParseCase{"10.0.0.0/8abc", AF_INET, 8, true, "10.0.0.0/8"},
                      // A length that fits no prefix is invalid, never its low bits.
                      CidrParseCase{"10.0.0.0/264", AF_INET, 255, false, "invalid"},
                      CidrParseCase{"10.0.0.0/-224", AF_INET, 255, false, "invalid"},
                      CidrParseCase{"10.0.0.0/4294967328", AF_INET, 255, false, "invalid"},
                      CidrParseCase{"::/384", AF_INET6, 255, false, "invalid"}));

// A length without digits and one too large for the number conversion raise different exceptions.
// The family is determined first, so "abcdef/x" is simply invalid and its length is not looked at.
TEST(IPCidr, NonNumericLengthThrows) {
  EXPECT_THROW(P("10.0.0.0/x"), std::invalid_argument);
  EXPECT_THROW(P("::/"), std::invalid_argument);
  EXPECT_THROW(P("10.0.0.0/99999999999999999999"), std::out_of_range);
  EXPECT_THROW(IPUtils::prefixLengthFromCidr("10.0.0.0/x"), std::invalid_argument);
  // Text that names no family is not read any further.
  EXPECT_NO_THROW(P("abcdef/x"));
}

// 264 is 256 + 8, so storing it in a byte without a check would give a valid /8.
// prefixLengthFromCidr itself hands 264 back unchanged; negative values and those beyond 32 bits
// become UINT32_MAX.
TEST(IPCidr, LengthsBeyondAByteAreInvalid) {
  EXPECT_FALSE(IPCidr(IPAddress("10.0.0.0"), 264u).isValid());
  EXPECT_FALSE(IPCidr("10.0.0.0", 264u).isValid());
  EXPECT_TRUE(IPCidr(IPAddress("10.0.0.0"), 8u).isValid());
  EXPECT_EQ(IPUtils::prefixLengthFromCidr("10.0.0.0/264"), 264u);
  EXPECT_EQ(IPUtils::prefixLengthFromCidr("10.0.0.0/-1"), UINT32_MAX);
  EXPECT_EQ(IPUtils::prefixLengthFromCidr("10.0.0.0/4294967328"), UINT32_MAX);
}

// A family alone means its /0, an address alone means a prefix of full length, and a netmask is
// turned into its length.
TEST(IPCidr, OtherConstructors) {
  EXPECT_EQ(IPCidr(AF_INET).toString(), "0.0.0.0/0");
  EXPECT_EQ(IPCidr(AF_INET6).toString(), "::/0");
  EXPECT_FALSE(IPCidr(3).isValid());
  EXPECT_EQ(IPCidr(IPAddress("fe80::1")).prefix_length(), 128);
  EXPECT_EQ(IPCidr(IPAddress()).prefix_length(), 0);
  EXPECT_EQ(IPCidr(IPAddress("10.1.0.0"), IPAddress("255.255.0.0")).toString(), "10.1.0.0/16");
  EXPECT_EQ(IPCidr("10.1.0.0", "255.255.255.0").toString(), "10.1.0.0/24");
  EXPECT_EQ(IPCidr("10.1.0.0", 12u).toString(), "10.1.0.0/12");
  EXPECT_EQ(IPCidr(), IPCidr::invalid);
  EXPECT_TRUE(P("10.0.0.0/8") == "10.0.0.0/8");
  // Equality includes the host bits, so these differ although they describe the same network.
  EXPECT_NE(P("10.0.0.1/24"), P("10.0.0.0/24"));
  EXPECT_EQ(P("10.0.0.1/24").plain(), "10.0.0.1");
  EXPECT_EQ(IPCidr::zero4.toString(), "0.0.0.0/0");
  EXPECT_EQ(IPCidr::zero6.toString(), "::/0");
  EXPECT_EQ(IPCidr::cidr128_1.toString(), "128.0.0.0/1");
  EXPECT_EQ(IPCidr::hit_net.toString(), "2001:10::/28");
}

TEST(IPCidr, OrdersByLengthFirst) {
  std::set<IPCidr> s = {P("10.0.0.0/24"), P("192.168.0.0/16"), P("::/0"), P("128.0.0.0/1"), P("0.0.0.0/0")};
  std::vector<std::string> got;
  for (const IPCidr& c : s) got.push_back(c.toString());
  EXPECT_EQ(got,
            (std::vector<std::string>{"0.0.0.0/0", "::/0", "128.0.0.0/1", "192.168.0.0/16", "10.0.0.0/24"}));
}

struct IncludesCase {
  const char* prefix;
  const char* other;  // an address, or a prefix when it holds '/'
  bool included;
};

class IPCidrIncludes : public ::testing::TestWithParam<IncludesCase> {};

// The slash selects the overload, since address and prefix are separate parameter types.
TEST_P(IPCidrIncludes, Includes) {
  const IncludesCase& c = GetParam();
  std::string other = c.other;
  if (other.find('/') == std::string::npos) {
    EXPECT_EQ(P(c.prefix).includes(IPAddress(other)), c.included);
  } else {
    EXPECT_EQ(P(c.prefix).includes(IPCidr(other)), c.included);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IPCidrIncludes,
    ::testing::Values(
        IncludesCase{"0.0.0.0/0", "255.1.2.3", true}, IncludesCase{"0.0.0.0/0", "::1", false},
        IncludesCase{"::/0", "10.0.0.1", false}, IncludesCase{"::/0", "ff02::1", true},
        IncludesCase{"10.0.0.0/8", "10.255.255.255", true}, IncludesCase{"10.0.0.0/8", "11.0.0.0", false},
        IncludesCase{"10.0.0.0/8", "10.1.0.0/16", true}, IncludesCase{"10.1.0.0/16", "10.0.0.0/8", false},
        IncludesCase{"10.0.0.0/7", "11.0.0.1", true}, IncludesCase{"10.0.0.0/7", "12.0.0.1", false},
        IncludesCase{"10.1.2.3/32", "10.1.2.3", true}, IncludesCase{"10.1.2.3/32", "10.1.2.2", false},
        IncludesCase{"10.1.2.99/24", "10.1.2.3", true}, IncludesCase{"2001:10::/28", "2001:1f::1", true},
        IncludesCase{"2001:10::/28", "2001:20::1", false},
        IncludesCase{"2001:db8::1/128", "2001:db8::1", true},
        IncludesCase{"2001:db8::/33", "2001:db8:8000::", false},
        // An invalid prefix includes nothing.
        IncludesCase{"10.0.0.0/200", "10.0.0.0", false}, IncludesCase{"::/200", "::", false}));

struct PairCase {
  const char* a;
  const char* b;
  const char* expected;
};

class IPCidrSuperSet : public ::testing::TestWithParam<PairCase> {};

// The result must not depend on the order of the arguments.
TEST_P(IPCidrSuperSet, LongestCommonPrefix) {
  const PairCase& c = GetParam();
  EXPECT_EQ(IPCidr::superSet(P(c.a), P(c.b)).toString(), c.expected);
  EXPECT_EQ(IPCidr::superSet(P(c.b), P(c.a)).toString(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, IPCidrSuperSet,
                         ::testing::Values(PairCase{"10.0.0.0/24", "10.0.1.0/24", "10.0.0.0/23"},
                                           PairCase{"10.0.0.0/8", "10.128.0.0/9", "10.0.0.0/8"},
                                           PairCase{"10.0.0.0/8", "192.168.0.0/16", "0.0.0.0/0"},
                                           PairCase{"10.1.2.3/32", "10.1.2.3/32", "10.1.2.3/32"},
                                           PairCase{"10.1.2.3/32", "10.1.2.2/32", "10.1.2.2/31"},
                                           PairCase{"10.1.2.99/24", "10.1.3.0/24", "10.1.2.0/23"},
                                           PairCase{"2001:db8::/32", "2001:db9::/32", "2001:db8::/31"},
                                           PairCase{"2001:db8::1/128", "2001:db8::/64", "2001:db8::/64"},
                                           PairCase{"2001:db8::/32", "10.0.0.0/8", "invalid"},
                                           PairCase{"10.0.0.0/33", "10.0.0.0/8", "invalid"}));

class IPCidrSum : public ::testing::TestWithParam<PairCase> {};

TEST_P(IPCidrSum, MergesSiblings) {
  const PairCase& c = GetParam();
  EXPECT_EQ(IPCidr::sum(P(c.a), P(c.b)).toString(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, IPCidrSum,
                         ::testing::Values(PairCase{"10.0.0.0/25", "10.0.0.128/25", "10.0.0.0/24"},
                                           PairCase{"10.0.0.128/25", "10.0.0.0/25", "10.0.0.0/24"},
                                           PairCase{"10.0.0.128/25", "10.0.1.0/25", "invalid"},
                                           PairCase{"10.0.0.5/24", "10.0.0.9/24", "10.0.0.0/24"},
                                           PairCase{"10.0.0.0/24", "10.0.0.0/25", "invalid"},
                                           PairCase{"0.0.0.0/0", "0.0.0.0/0", "invalid"},
                                           PairCase{"0.0.0.0/1", "128.0.0.0/1", "0.0.0.0/0"},
                                           PairCase{"2001:db8::/33", "2001:db8:8000::/33", "2001:db8::/32"},
                                           PairCase{"2001:db8::/33", "10.0.0.0/33", "invalid"}));

struct PlusCase {
  const char* prefix;
  long n;
  const char* expected;
};

class IPCidrPlus : public ::testing::TestWithParam<PlusCase> {};

TEST_P(IPCidrPlus, StepsAmongPrefixesOfItsLength) {
  const PlusCase& c = GetParam();
  EXPECT_EQ((P(c.prefix) + c.n).toString(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IPCidrPlus,
    ::testing::Values(PlusCase{"10.0.0.0/24", 1, "10.0.1.0/24"},
                      PlusCase{"10.0.0.0/24", -1, "9.255.255.0/24"},
                      PlusCase{"255.255.255.0/24", 1, "invalid"}, PlusCase{"10.0.0.0/25", 1, "10.0.0.128/25"},
                      PlusCase{"10.0.0.128/25", 1, "10.0.1.0/25"},
                      PlusCase{"10.0.0.5/25", 3, "10.0.1.133/25"}, PlusCase{"0.0.0.0/1", 1, "128.0.0.0/1"},
                      PlusCase{"128.0.0.0/1", 1, "invalid"}, PlusCase{"0.0.0.0/0", 0, "0.0.0.0/0"},
                      PlusCase{"0.0.0.0/0", 1, "invalid"}, PlusCase{"10.0.0.0/32", 256, "10.0.1.0/32"},
                      PlusCase{"0.0.0.0/7", LONG_MAX, "invalid"}, PlusCase{"0.0.0.0/7", LONG_MIN, "invalid"},
                      PlusCase{"2001:db8::/32", 1, "2001:db9::/32"},
                      PlusCase{"2001:db8::/33", -1, "2001:db7:8000::/33"}, PlusCase{"::/1", 1, "8000::/1"},
                      PlusCase{"10.0.0.0/33", 1, "invalid"}));

TEST(IPCidr, AddressesOfAPrefix) {
  IPCidr p = P("10.1.2.3/24");
  EXPECT_EQ(p.normalized().toString(), "10.1.2.0/24");
  EXPECT_EQ(p.networkAddress().toString(), "10.1.2.0");
  EXPECT_EQ(p.broadcastAddress().toString(), "10.1.2.255");
  EXPECT_EQ(p.netmask().toString(), "255.255.255.0");
  EXPECT_EQ(p.host_bits(), 8);
  IPAddress first, last;
  // The range leaves out the network and broadcast addresses, so a /24 gives 256 - 2 = 254. The
  // same subtraction gives 0 for /31 and -1 for /32. For /0 the count 2^32 - 2 does not fit an
  // int32_t and is capped at INT32_MAX.
  EXPECT_EQ(p.Range(first, last), 254);
  EXPECT_EQ(first.toString(), "10.1.2.1");
  EXPECT_EQ(last.toString(), "10.1.2.254");
  EXPECT_EQ(P("10.0.0.0/31").Range(first, last), 0);
  EXPECT_EQ(P("10.0.0.0/32").Range(first, last), -1);
  EXPECT_EQ(P("10.0.0.0/1").Range(first, last), 0x7ffffffe);
  EXPECT_EQ(P("0.0.0.0/0").Range(first, last), INT32_MAX);
  EXPECT_EQ(P("2001:db8::/64").broadcastAddress().toString(), "2001:db8::ffff:ffff:ffff:ffff");
  EXPECT_EQ(P("2001:db8::/64").host_bits(), 64);
  EXPECT_EQ(IPCidr().host_bits(), 0);
  // An invalid length reports 0 host bits, the same as a full-length prefix, so callers need
  // isValid() to tell them apart.
  EXPECT_EQ(P("10.0.0.0/40").host_bits(), 0);
  EXPECT_FALSE(P("10.0.0.0/40").networkAddress().isValid());
  EXPECT_FALSE(P("10.0.0.0/40").broadcastAddress().isValid());

  IPCidr q = P("10.1.2.3/16");
  EXPECT_TRUE(q.normalize());
  EXPECT_EQ(q.toString(), "10.1.0.0/16");
  // A prefix that is already invalid cannot be normalized, and the call says so.
  IPCidr bad = P("10.1.2.3/33");
  EXPECT_FALSE(bad.normalize());
}

// Iteration starts at the network address even when host bits are set, so 2001:db8::ffff/127
// begins at fffe. Unlike Range, it includes the first and last address of the block. Invalid
// prefixes yield nothing.
TEST(IPCidr, Iteration) {
  struct {
    const char* prefix;
    std::vector<std::string> addresses;
  } cases[] = {
      {"10.0.0.0/30", {"10.0.0.0", "10.0.0.1", "10.0.0.2", "10.0.0.3"}},
      {"10.0.0.2/31", {"10.0.0.2", "10.0.0.3"}},
      {"255.255.255.252/30", {"255.255.255.252", "255.255.255.253", "255.255.255.254", "255.255.255.255"}},
      {"2001:db8::ffff/127", {"2001:db8::fffe", "2001:db8::ffff"}},
      {"invalid", {}},
      {"10.0.0.0/40", {}},
  };
  for (const auto& c : cases) {
    IPCidr p = P(c.prefix);
    std::vector<std::string> got;
    for (const IPAddress& a : p) got.push_back(a.toString());
    EXPECT_EQ(got, c.addresses) << c.prefix;
  }
  EXPECT_FALSE((*P("255.255.255.252/30").end()).isValid());
}

TEST(IPCidr, DefaultRoutes) {
  struct {
    const char* prefix;
    bool isDefault;
  } cases[] = {{"0.0.0.0/0", true}, {"0.0.0.0/1", true},   {"128.0.0.0/1", true},
               {"::/0", true},      {"::/64", true},       {"128.0.0.0/2", false},
               {"8000::/1", false}, {"10.0.0.0/8", false}, {"invalid", false}};
  for (const auto& c : cases) EXPECT_EQ(P(c.prefix).isDefaultRouteCIDR(), c.isDefault) << c.prefix;
}

// A /28 fixes the upper three hex digits of the second group, 001, and leaves the last one free,
// so it spans 2001:10 to 2001:1f. 2001::/16 contains the network but is not contained in it.
TEST(IPCidr, HitPrefix) {
  EXPECT_TRUE(IPCidr::hit_net.includes(IPAddress("2001:10::1")));
  EXPECT_TRUE(IPCidr::hit_net.includes(IPAddress("2001:1f:ffff::1")));
  EXPECT_FALSE(IPCidr::hit_net.includes(IPAddress("2001:20::")));
  EXPECT_FALSE(IPCidr::hit_net.includes(IPAddress("2001:f::")));
  EXPECT_TRUE(IPCidr::hit_net.includes(P("2001:18::/29")));
  EXPECT_FALSE(IPCidr::hit_net.includes(P("2001::/16")));
}

TEST(IPUtils, TextFunctions) {
  struct {
    const char* text;
    unsigned family;
    bool cidr;
    const char* plain;
  } cases[] = {
      {"10.0.0.1", AF_INET, false, "10.0.0.1"},
      {"fe80::1", AF_INET6, false, "fe80::1"},
      {"::", AF_INET6, false, "::"},
      {"", 0, false, ""},
      {"abcdef.1", 0, false, "abcdef.1"},
      {"10.0.0.0/8", AF_INET, true, "10.0.0.0"},
      {"::/0", AF_INET6, true, "::"},
      {"a/bcde", 0, false, "a"},
      {"1.2.3.4/5/6", AF_INET, true, "1.2.3.4/5"},
      {"abcd:1::/64", AF_INET6, true, "abcd:1::"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IPUtils::addressFamily(c.text), c.family) << c.text;
    EXPECT_EQ(IPUtils::isCidr(c.text), c.cidr) << c.text;
    EXPECT_EQ(IPUtils::plainAddr(c.text), c.plain) << c.text;
  }
  EXPECT_EQ(IPUtils::prefixLengthFromCidr("10.0.0.0"), 32u);
  EXPECT_EQ(IPUtils::prefixLengthFromCidr("::1"), 128u);
  EXPECT_EQ(IPUtils::prefixLengthFromCidr("nothing/8"), 0u);
  EXPECT_EQ(IPUtils::prefixLengthFromNetmask("255.255.192.0"), 18u);
  EXPECT_EQ(IPUtils::prefixLengthFromNetmask("mask"), 0u);
}

}  // namespace
