/*
 * Checks how a DNS record stores, compares, ages, serializes and prints itself. Records are built
 * straight from a name, type, class, TTL, raw data bytes and a receive time, so expiry can be
 * tested with invented times; only the JSON cases read the real clock, because serializing works
 * out the remaining TTL from the current time. Small builders assemble record data in wire form,
 * which the text table and the typed getters then decode.
 */
#include "vantor-common/qvl-basic/dns/DNSRR.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <sstream>

#include "CaseName.h"
#include "support/DnsTestServer.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/time/timeutils.h"

using velomar::test::DnsBytes;
using velomar::test::dnsPut16;
using velomar::test::dnsPut32;
using velomar::test::dnsPutName;

using velomar::test::caseName;

namespace {

// Receive times are in microseconds, so this is one second.
constexpr long kSec = 1000000;

TEST(DNSRR, NamesAreStoredReversedAndLowerCase) {
  DNSRR rr("A.b.C", 1, 1, 60, {1, 2, 3, 4}, 0);
  EXPECT_EQ(rr.getNameReversed(), "c.b.a");
  EXPECT_EQ(rr.getName(), "a.b.c");
  EXPECT_EQ(DNSRR::reversed("Www.Example.COM"), "moc.elpmaxe.www");
  DNSRR key("c.b.a");
  EXPECT_EQ(key.getNameReversed(), "c.b.a");
  // A key made from an already reversed name sorts before the full record of that name, so it can
  // serve as the lower bound of a search in an ordered set.
  EXPECT_TRUE(key < rr);
}

TEST(DNSRR, OrderingIgnoresTtlAndTime) {
  DNSRR a("x.test", 1, 1, 10, {1, 2, 3, 4}, 0);
  DNSRR b("x.test", 1, 1, 99, {1, 2, 3, 4}, 5 * kSec);
  DNSRR c("x.test", 1, 1, 10, {1, 2, 3, 5}, 0);
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a < b || b < a);
  EXPECT_TRUE(a < c);
  // Neither a nor b is less than the other, so the set keeps one of them; c differs in its last
  // data byte and stays, which makes two.
  std::set<DNSRR> set{a, b, c};
  EXPECT_EQ(set.size(), 2u);
}

TEST(DNSRR, RefreshMovesOnlyTheSoonerExpiry) {
  DNSRR soon("x.test", 1, 1, 10, {1, 2, 3, 4}, 0);
  DNSRR later("x.test", 1, 1, 30, {1, 2, 3, 4}, 2 * kSec);
  DNSRR other("y.test", 1, 1, 300, {1, 2, 3, 4}, 0);
  // The expiry is receive time plus TTL: soon ends at 10 s and later at 0 + 2 + 30 = 32 s. So
  // later takes nothing from soon, while soon takes both the TTL and the receive time of later.
  // The record other lives longest, to 300 s, but has another name and is refused.
  EXPECT_FALSE(later.refresh_ttl(soon));
  EXPECT_EQ(later.getTTL(), 30u);
  EXPECT_FALSE(soon.refresh_ttl(other));
  EXPECT_TRUE(soon.refresh_ttl(later));
  EXPECT_EQ(soon.getTTL(), 30u);
  EXPECT_EQ(soon.getReceiveTime(), 2 * kSec);
}

TEST(DNSRR, ExpiryHonoursMinimumTtl) {
  DNSRR rr("x.test", 1, 1, 10, {1, 2, 3, 4}, 100 * kSec);
  // The minimum of 60 outweighs the TTL of 10, so a record received at 100 s lives until 160 s:
  // still live at 130, expired at 161.
  EXPECT_FALSE(rr.expired(130 * kSec, 60));
  EXPECT_TRUE(rr.expired(161 * kSec, 60));
  EXPECT_TRUE(rr.expired(111 * kSec, 0));
  // Without a minimum the record ends at 110 s, and that exact moment still counts as live.
  EXPECT_FALSE(rr.expired(110 * kSec, 0));
}

TEST(DNSRR, SerializeWritesRemainingTtl) {
  const long now = get_monotonic_time();
  DNSRR rr("a.b.c", IPAddress(std::string("10.0.0.1")), now - 1 * kSec);
  std::ostringstream os;
  ASSERT_TRUE(rr.serialize(os));
  // This constructor gives a TTL of 300, and one second of age leaves 299. The name is written in
  // its reversed form and the four data bytes as base64.
  EXPECT_EQ(os.str(), R"({"name":"c.b.a","type":1,"cls":1,"ttl":299,"rdata":"CgAAAQ=="})");

  DNSRR last("a.b.c", 1, 1, 5, {10, 0, 0, 1}, now - 4 * kSec);
  std::ostringstream one;
  ASSERT_TRUE(last.serialize(one));
  EXPECT_NE(one.str().find("\"ttl\":1,"), std::string::npos);

  // Five seconds of age on a TTL of 5 leaves 0, so nothing is written to the stream and toJson
  // gives null.
  DNSRR gone("a.b.c", 1, 1, 5, {10, 0, 0, 1}, now - 5 * kSec);
  std::ostringstream none;
  EXPECT_FALSE(gone.serialize(none));
  EXPECT_TRUE(none.str().empty());
  EXPECT_EQ(gone.toJson(), nullptr);
}

TEST(DNSRR, JsonRoundTrip) {
  const long now = get_monotonic_time();
  DNSRR rr("Host.Example", 28, 1, 300, DNSRR::Bytes(16, 0xfe), now);
  // The caller owns the object that toJson returns.
  std::unique_ptr<JsonHash> json(rr.toJson());
  ASSERT_NE(json, nullptr);
  EXPECT_EQ(json->getStringValue("name"), "elpmaxe.tsoh");
  DNSRR back(json.get(), 0);
  EXPECT_TRUE(back == rr);
  EXPECT_EQ(back.getName(), "host.example");
  EXPECT_EQ(back.getTTL(), 300u);

  // Fixes the stored TTL, so that the next check does not depend on the clock. With 400 as the
  // second argument, 300 comes back as 0 and does not wrap below zero.
  json->add("ttl", 300L);
  EXPECT_EQ(DNSRR(json.get(), 400).getTTL(), 0u);
  json->erase("type");
  // A record without a type can still be built; it gets type 65535.
  EXPECT_EQ(DNSRR(json.get(), 0).getType(), 65535);
}

struct TextCase {
  const char* what;
  uint16_t type;
  uint16_t cls;
  DnsBytes data;
  const char* text;
};

DnsBytes soa() {
  DnsBytes d;
  dnsPutName(d, "ns.x");
  dnsPutName(d, "root.x");
  for (uint32_t v : {1u, 2u, 3u, 4u, 5u}) dnsPut32(d, v);
  return d;
}

DnsBytes srv() {
  DnsBytes d;
  for (uint16_t v : {10, 20, 8443}) dnsPut16(d, v);
  dnsPutName(d, "mgr.x");
  return d;
}

DnsBytes mx() {
  DnsBytes d;
  dnsPut16(d, 5);
  dnsPutName(d, "mail.x");
  return d;
}

class DNSRRText : public ::testing::TestWithParam<TextCase> {};

TEST_P(DNSRRText, Forms) {
  const TextCase& c = GetParam();
  // The stream form leaves out the TTL, so the 60 appears in none of the expected texts.
  DNSRR rr("h.x", c.type, c.cls, 60, c.data, 0);
  std::ostringstream os;
  os << rr;
  EXPECT_EQ(os.str(), c.text) << c.what;
}

// Empty data marks a negative answer and prints as NXDOMAIN. A type without a text form, or data
// too short for its type, falls back to the byte count and hex: the two bytes of the short SRV
// print as "\# 2 ( 00 01 )".
INSTANTIATE_TEST_SUITE_P(
    Records, DNSRRText,
    ::testing::Values(TextCase{"A", 1, 1, {10, 0, 0, 1}, "h.x IN A 10.0.0.1"},
                      TextCase{"unknown type", 99, 1, {0x01, 0x0A}, "h.x IN TYPE99 \\# 2 ( 01 0a )"},
                      TextCase{"unknown class", 1, 2, {10, 0, 0, 1}, "h.x CLASS2 A 10.0.0.1"},
                      TextCase{"negative", 28, 1, {}, "h.x IN AAAA NXDOMAIN"},
                      TextCase{"SOA", 6, 1, soa(), "h.x IN SOA  ( ns.x root.x 1 2 3 4 5 )"},
                      TextCase{"SRV", 33, 1, srv(), "h.x IN SRV 10 20 8443 mgr.x"},
                      TextCase{"MX", 15, 1, mx(), "h.x IN MX 5 mail.x"},
                      // Its length byte, a control character, shown escaped.
                      TextCase{"TXT", 16, 1, {2, 'h', 'i'}, "h.x IN TXT \\x02hi"},
                      TextCase{"short SRV", 33, 1, {0, 1}, "h.x IN SRV \\# 2 ( 00 01 )"},
                      TextCase{"type 255", 255, 1, {7}, "h.x IN TYPE255 \\# 1 ( 07 )"}),
    caseName<TextCase>);

TEST(DNSRR, ToStringShowsSignedRemainingTtl) {
  DNSRR rr("h.x", 1, 1, 5, {10, 0, 0, 1}, 100 * kSec);
  // The record ends at 105 s, so at 110 s the text shows -5; unlike the serializer, this form
  // still prints an expired record.
  EXPECT_EQ(rr.toString(110 * kSec), "h.x -5 IN A 10.0.0.1");
  EXPECT_EQ(rr.toString(102 * kSec), "h.x 3 IN A 10.0.0.1");
}

TEST(DNSRR, TypedGetters) {
  // Address data of the wrong length gives the zero address of the family instead of throwing.
  EXPECT_EQ(DNSRR("h", 1, 1, 1, {1, 2, 3}, 0).getA(), IPAddress::zero4);
  EXPECT_EQ(DNSRR("h", 28, 1, 1, {1, 2, 3}, 0).getAAAA(), IPAddress::zero6);
  EXPECT_FALSE(DNSRR("h", 5, 1, 1, {1, 'a', 0}, 0).getAddress().isValid());
  EXPECT_EQ(DNSRR("h", 16, 1, 1, {2, 'h', 'i'}, 0).getTXT().size(), 3u);
  EXPECT_EQ(DNSRR("h", 6, 1, 1, soa(), 0).getSOA(),
            std::make_tuple(std::string("ns.x"), std::string("root.x"), 1u, 2u, 3u, 4u, 5u));
  EXPECT_EQ(DNSRR("h", 33, 1, 1, srv(), 0).getSRV(),
            std::make_tuple(uint16_t{10}, uint16_t{20}, uint16_t{8443}, std::string("mgr.x")));
  DnsBytes longSrv = srv();
  longSrv.push_back(1);
  // The SRV target must end where the data ends, so one byte more is an error.
  EXPECT_THROW(DNSRR("h", 33, 1, 1, longSrv, 0).getSRV(), std::runtime_error);
  EXPECT_EQ(DNSRR("h", 2, 1, 1, {0}, 0).getNS(), "");
}

TEST(DNSRR, StoredNameReaderFaults) {
  // A byte with both top bits set is a compression pointer, which has no meaning once the data is
  // cut out of its message. 0x40 is neither a pointer nor a label length, as lengths stop at 63.
  struct Case {
    DnsBytes data;
    const char* error;
  } cases[] = {{{0xC0, 0x0C}, "Encountered compressed RR"}, {{0x40, 'a'}, "Invalid RR"}};
  for (const auto& c : cases) {
    try {
      DNSRR("h", 5, 1, 1, c.data, 0).getCNAME();
      ADD_FAILURE() << c.error;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
  // A label cut short by the data's end stops there.
  EXPECT_EQ(DNSRR("h", 5, 1, 1, {5, 'a', 'b'}, 0).getCNAME(), "ab");
  // The two zero bytes are two empty names, which leaves 2 bytes where five 32-bit numbers need
  // 20.
  EXPECT_THROW(DNSRR("h", 6, 1, 1, {0, 0, 1, 2}, 0).getSOA(), std::out_of_range);
}

TEST(DNSRR, AddressConstructor) {
  DNSRR v6("h", IPAddress(std::string("2001:db8::1")), 7);
  EXPECT_EQ(v6.getType(), 28);
  EXPECT_EQ(v6.getTTL(), 300u);
  EXPECT_EQ(v6.getAddress().toString(), "2001:db8::1");
  // An invalid address still gives an object, with type 0, which isValid reports.
  DNSRR bad("h", IPAddress(), 7);
  EXPECT_EQ(bad.getType(), 0);
  EXPECT_FALSE(bad.isValid());
}

}  // namespace
