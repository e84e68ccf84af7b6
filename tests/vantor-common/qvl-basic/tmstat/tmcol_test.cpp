// Column text forms and parsing, type by type and size by size.
#include "vantor-common/qvl-basic/tmstat/tmcol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ManualClock.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Gives a value's bytes in the order the machine stores them; on a little-endian host uint32_t 42
// becomes 2a 00 00 00. The casts at the calls matter, because the width of T becomes the size of
// the column under test.
template <typename T>
Bytes le(T v) {
  Bytes b(sizeof v);
  memcpy(b.data(), &v, sizeof v);
  return b;
}

// Joins byte runs of different origin, so that fields in machine order and in network order can
// stand side by side in one column value.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Writes each group high byte first, as addresses are stored: 0xfe80 becomes fe 80. Eight groups
// make the 16 bytes of an address; the count is not checked here.
Bytes ipv6(std::initializer_list<uint16_t> groups) {
  Bytes b;
  for (uint16_t g : groups) {
    b.push_back(uint8_t(g >> 8));
    b.push_back(uint8_t(g));
  }
  return b;
}

// Builds the 16 bytes of an IPv4 socket address: 2 of family, 2 of port, 4 of address and 8 zeros.
// The port is in network order, so 443 becomes 01 bb, while the family is in machine order. On a
// little-endian host family 0x0200 therefore becomes 00 02, and 0x0210 becomes 10 02, the BSD form
// with a length byte of 16 before the family.
Bytes sockaddr4(uint16_t family, uint16_t port, Bytes addr) {
  return cat({le(family), {uint8_t(port >> 8), uint8_t(port)}, addr, Bytes(8, 0)});
}

// Builds the 28 bytes of an IPv6 socket address: 2 of family, 2 of port, 4 of flow information, 16
// of address and 4 of scope. Family 10 is AF_INET6 on Linux.
Bytes sockaddr6(uint16_t port, Bytes addr) {
  return cat({le(uint16_t(10)), {uint8_t(port >> 8), uint8_t(port)}, Bytes(4, 0), addr, Bytes(4, 0)});
}

// The offset is 0, so a pointer to the field's bytes can be passed where a row is expected.
tmcol column(uint32_t type, uint32_t size) {
  return tmcol{"c", size, 0, type, TMCOL_RULE_KEY};
}

// Renders into a window of exactly the column's declared width, so each text case also checks that
// tmcol_size leaves enough room.
std::string render(const tmcol& col, const Bytes& bytes) {
  // One byte more than the window, because a text that is cut returns a position past the end.
  std::string buf(tmcol_size(&col) + 1, '\0');
  char* end = tmcol_text(&col, buf.data(), buf.data() + tmcol_size(&col), bytes.data());
  EXPECT_LE(end, buf.data() + tmcol_size(&col)) << "text wider than the column's width";
  // The returned position can lie beyond the buffer when the text is too wide. Clamping it keeps
  // the string's length inside the buffer, so that case fails the check above without reading
  // foreign memory.
  return std::string(buf.data(), size_t(std::min(end, buf.data() + buf.size()) - buf.data()));
}

// Counted in microseconds, so this is 1000 seconds. Time differences are shown against it: a field
// of 998500000 is 1500000 before it and reads "-1.500000".
constexpr int64_t kNow = 1'000'000'000;  // the manual clock's monotonic reading

// One field and the text it must give. There is no size member, since the number of bytes is the
// column's size.
struct TextCaseTmcol {
  const char* name;
  uint32_t type;
  Bytes bytes;
  std::string text;
};

// Lets gtest print a parameter by its case name in place of a dump of its bytes.
std::ostream& operator<<(std::ostream& os, const TextCaseTmcol& c) {
  return os << c.name;
}

class TextForm : public ::testing::TestWithParam<TextCaseTmcol> {};

TEST_P(TextForm, Renders) {
  // The clock is declared before the scope that installs it, so it is destroyed after it and stays
  // valid as long as it is in use. With a fixed reading the results do not depend on when the test
  // runs.
  velomar::test::ManualClock clock(kNow);
  velomar::test::ScopedClock scoped(clock);
  const TextCaseTmcol& c = GetParam();
  EXPECT_EQ(render(column(c.type, uint32_t(c.bytes.size())), c.bytes), c.text);
}

// Sizes a type does not support give a neutral text: "0", "-", zeros or nothing. In an IPv6
// address the first run of zero groups is shortened, not the longest, so 1:0:2:0:0:3:0:0 becomes
// 1::2:0:0:3:0:0; a lone zero is shortened too, except in the last group. The 4-byte usec field 1
// lies 999999999 before the clock and reads "-999.999999". Second 253402300800 starts the year
// 10000, which no longer fits the date form. An unknown type is named by its low byte, so 0x1ff
// reads as 255.
INSTANTIATE_TEST_SUITE_P(
    Types, TextForm,
    ::testing::Values(
        TextCaseTmcol{"hidden", TMCOL_TYPE_HIDDEN, {1, 2}, ""},
        TextCaseTmcol{"bin", TMCOL_TYPE_BIN, {0xa5, 0x0f}, "1010:0101 0000:1111"},
        TextCaseTmcol{"dec", TMCOL_TYPE_DEC, {10, 0, 0, 1}, "10.0.0.1"},
        TextCaseTmcol{"hex", TMCOL_TYPE_HEX, {0x00, 0x1a, 0x2b}, "00:1a:2b"},
        TextCaseTmcol{"text_full", TMCOL_TYPE_TEXT, {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}, "abcdefgh"},
        TextCaseTmcol{"text_nul", TMCOL_TYPE_TEXT, {'a', 'b', 0, 'd'}, "ab"},
        TextCaseTmcol{"host_4", TMCOL_TYPE_HOST, le(uint32_t(42)), "0000002a"},
        TextCaseTmcol{"host_1", TMCOL_TYPE_HOST, {0xab}, "ab"},
        TextCaseTmcol{"host_8", TMCOL_TYPE_HOST, le(uint64_t(0x0123456789abcdef)), "0123456789abcdef"},
        TextCaseTmcol{"host_3", TMCOL_TYPE_HOST, {1, 2, 3}, "000000"},
        TextCaseTmcol{"host_20", TMCOL_TYPE_HOST, Bytes(20, 1), std::string(40, '0')},
        TextCaseTmcol{"signed_1", TMCOL_TYPE_SIGNED, {0xff}, "-1"},
        TextCaseTmcol{"signed_2", TMCOL_TYPE_SIGNED, le(int16_t(-300)), "-300"},
        TextCaseTmcol{"signed_4", TMCOL_TYPE_SIGNED, le(int32_t(2147483647)), "2147483647"},
        TextCaseTmcol{"signed_8_min", TMCOL_TYPE_SIGNED, le(INT64_MIN), "-9223372036854775808"},
        TextCaseTmcol{"signed_3", TMCOL_TYPE_SIGNED, {1, 2, 3}, "0"},
        TextCaseTmcol{"unsigned_1", TMCOL_TYPE_UNSIGNED, {0xff}, "255"},
        TextCaseTmcol{"unsigned_2", TMCOL_TYPE_UNSIGNED, le(uint16_t(65535)), "65535"},
        TextCaseTmcol{"unsigned_4", TMCOL_TYPE_UNSIGNED, le(uint32_t(0)), "0"},
        TextCaseTmcol{"unsigned_8", TMCOL_TYPE_UNSIGNED, le(UINT64_MAX), "18446744073709551615"},
        TextCaseTmcol{"time", TMCOL_TYPE_TIME, le(int64_t(1797064866)), "2026-12-12T08:41:06Z"},
        TextCaseTmcol{"time_zero", TMCOL_TYPE_TIME, le(int64_t(0)), "-"},
        TextCaseTmcol{"time_size_4", TMCOL_TYPE_TIME, le(int32_t(1797064866)), "-"},
        TextCaseTmcol{"time_year_10000", TMCOL_TYPE_TIME, le(int64_t(253402300800)), ""},
        TextCaseTmcol{"usec_zero", TMCOL_TYPE_USEC, le(int64_t(0)), "-"},
        TextCaseTmcol{"usec_past", TMCOL_TYPE_USEC, le(int64_t(kNow - 1'500'000)), "-1.500000"},
        TextCaseTmcol{"usec_future", TMCOL_TYPE_USEC, le(int64_t(kNow + 2'000'000)), "2.000000"},
        TextCaseTmcol{"usec_4", TMCOL_TYPE_USEC, le(int32_t(1)), "-999.999999"},
        TextCaseTmcol{"float_4", TMCOL_TYPE_FLOAT, le(0.5f), "0.5"},
        TextCaseTmcol{"float_8", TMCOL_TYPE_FLOAT, le(1e-300), "1e-300"},
        TextCaseTmcol{"float_2", TMCOL_TYPE_FLOAT, {1, 2}, ""},
        TextCaseTmcol{"addr_4", TMCOL_TYPE_ADDR, {10, 0, 0, 1}, "10.0.0.1"},
        TextCaseTmcol{"addr_6", TMCOL_TYPE_ADDR, {0, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}, "00:1a:2b:3c:4d:5e"},
        TextCaseTmcol{"addr_mapped", TMCOL_TYPE_ADDR, cat({Bytes(10, 0), {0xff, 0xff, 10, 0, 0, 1}}),
                      "::ffff:10.0.0.1"},
        TextCaseTmcol{"addr_zero", TMCOL_TYPE_ADDR, Bytes(16, 0), "::"},
        TextCaseTmcol{"addr_loopback", TMCOL_TYPE_ADDR, ipv6({0, 0, 0, 0, 0, 0, 0, 1}), "::1"},
        TextCaseTmcol{"addr_first_run", TMCOL_TYPE_ADDR, ipv6({1, 0, 2, 0, 0, 3, 0, 0}), "1::2:0:0:3:0:0"},
        TextCaseTmcol{"addr_single_zero", TMCOL_TYPE_ADDR, ipv6({1, 2, 3, 4, 5, 6, 0, 8}), "1:2:3:4:5:6::8"},
        TextCaseTmcol{"addr_last_zero", TMCOL_TYPE_ADDR, ipv6({1, 2, 3, 4, 5, 6, 7, 0}), "1:2:3:4:5:6:7:0"},
        TextCaseTmcol{"addr_tail_run", TMCOL_TYPE_ADDR, ipv6({1, 2, 3, 4, 5, 6, 0, 0}), "1:2:3:4:5:6::"},
        TextCaseTmcol{"addr_groups", TMCOL_TYPE_ADDR, ipv6({0xfe80, 0, 0, 0, 0xabc, 0, 0, 0x1}),
                      "fe80::abc:0:0:1"},
        TextCaseTmcol{"addr_other_size", TMCOL_TYPE_ADDR, {'a', 'b', 0}, "ab"},
        TextCaseTmcol{"words", TMCOL_TYPE_WORDS,
                      cat({le(uint16_t(0xfe80)), le(uint16_t(0)), le(uint16_t(1))}), "fe80:0000:0001"},
        TextCaseTmcol{"sockaddr_4", TMCOL_TYPE_SOCKADDR, sockaddr4(2, 443, {10, 0, 0, 1}), "10.0.0.1:443"},
        TextCaseTmcol{"sockaddr_4_swapped", TMCOL_TYPE_SOCKADDR, sockaddr4(0x0200, 80, {1, 2, 3, 4}),
                      "1.2.3.4:80"},
        TextCaseTmcol{"sockaddr_4_bsd", TMCOL_TYPE_SOCKADDR, sockaddr4(0x0210, 1, {1, 2, 3, 4}), "1.2.3.4:1"},
        TextCaseTmcol{"sockaddr_6", TMCOL_TYPE_SOCKADDR,
                      sockaddr6(443, ipv6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1})), "[2001:db8::1]:443"},
        TextCaseTmcol{"sockaddr_zero", TMCOL_TYPE_SOCKADDR, Bytes(16, 0), "-"},
        // An IPv6 family in a 16-byte column: its address would lie past the column.
        TextCaseTmcol{"sockaddr_6_in_16", TMCOL_TYPE_SOCKADDR, sockaddr4(10, 443, {1, 2, 3, 4}), "-"},
        TextCaseTmcol{"sockaddr_4_in_6", TMCOL_TYPE_SOCKADDR, {2, 0, 1, 1, 9, 9}, "-"},
        TextCaseTmcol{"unknown", 200, {1}, "<unknown type 200>"},
        TextCaseTmcol{"unknown_low_byte", 0x1ff, {1}, "<unknown type 255>"}));

// One text and the field it must give. The size is explicit here, because a refused text has no
// expected bytes to take it from.
struct ParseCaseTmcol {
  const char* name;
  uint32_t type;
  uint32_t size;
  const char* text;
  bool ok;
  Bytes bytes;  // expected field when ok
};

// As for the text cases, a failure names the case and not its raw content.
std::ostream& operator<<(std::ostream& os, const ParseCaseTmcol& c) {
  return os << c.name;
}

class ParseForm : public ::testing::TestWithParam<ParseCaseTmcol> {};

TEST_P(ParseForm, Parses) {
  const ParseCaseTmcol& c = GetParam();
  const tmcol col = column(c.type, c.size);
  // The filler makes untouched bytes visible: a short text must be padded with real zeros, and the
  // 2-byte float case must leave both bytes at 0x77.
  Bytes field(c.size, 0x77);
  ASSERT_EQ(tmcol_value(&col, field.data(), c.text), c.ok ? 0 : -1);
  // After a refusal the content of the field is left open, so it is not compared.
  if (c.ok) {
    EXPECT_EQ(field, c.bytes);
  }
}

// Numbers too large for the field are cut to its low bits: 257 in one byte gives 1, hex 1ff gives
// ff and port 65537 gives 1. Decimal parts are stricter: 256 is refused, while an empty part
// counts as 0. Microsecond texts are plain amounts, not relative to the clock as in the text form,
// so "1.5" gives 1500000, and a seventh fraction digit is refused. In an address "::" may stand
// for a single zero group, as in 1:2:3:4:5:6::7, but not for the eighth group. Type and size must
// fit each other, or the text is refused, though a 2-byte float is accepted and stores nothing.
INSTANTIATE_TEST_SUITE_P(
    Types, ParseForm,
    ::testing::Values(
        ParseCaseTmcol{"hidden", TMCOL_TYPE_HIDDEN, 2, "x", true, {0, 0}},
        ParseCaseTmcol{"bin", TMCOL_TYPE_BIN, 2, "1010:0101 0000:1111", true, {0xa5, 0x0f}},
        ParseCaseTmcol{"bin_one", TMCOL_TYPE_BIN, 1, "10100101", true, {0xa5}},
        ParseCaseTmcol{"bin_short", TMCOL_TYPE_BIN, 1, "1", false, {}},
        ParseCaseTmcol{"bin_leftover", TMCOL_TYPE_BIN, 1, "101001011", false, {}},
        ParseCaseTmcol{"bin_too_long", TMCOL_TYPE_BIN, 1, "1010010110100101", false, {}},
        ParseCaseTmcol{"dec", TMCOL_TYPE_DEC, 4, "10.0.0.1", true, {10, 0, 0, 1}},
        ParseCaseTmcol{"dec_empty_part", TMCOL_TYPE_DEC, 4, "10..0.1", true, {10, 0, 0, 1}},
        ParseCaseTmcol{"dec_three", TMCOL_TYPE_DEC, 4, "10.0.0", false, {}},
        ParseCaseTmcol{"dec_five", TMCOL_TYPE_DEC, 4, "10.0.0.1.2", false, {}},
        ParseCaseTmcol{"dec_256", TMCOL_TYPE_DEC, 4, "256.0.0.1", false, {}},
        ParseCaseTmcol{"dec_letter", TMCOL_TYPE_DEC, 4, "10.0.0.x", false, {}},
        ParseCaseTmcol{"hex", TMCOL_TYPE_HEX, 3, "00:1A:2b", true, {0, 0x1a, 0x2b}},
        ParseCaseTmcol{"hex_odd", TMCOL_TYPE_HEX, 2, "abc", false, {}},
        ParseCaseTmcol{"hex_long", TMCOL_TYPE_HEX, 2, "abcdef", false, {}},
        ParseCaseTmcol{"text_pads", TMCOL_TYPE_TEXT, 8, "abc", true, {'a', 'b', 'c', 0, 0, 0, 0, 0}},
        ParseCaseTmcol{"text_cuts", TMCOL_TYPE_TEXT, 2, "abcdef", true, {'a', 'b'}},
        ParseCaseTmcol{"host", TMCOL_TYPE_HOST, 4, "2A", true, {0x2a, 0, 0, 0}},
        ParseCaseTmcol{"host_cut", TMCOL_TYPE_HOST, 1, "1ff", true, {0xff}},
        ParseCaseTmcol{"host_empty", TMCOL_TYPE_HOST, 2, "", true, {0, 0}},
        ParseCaseTmcol{"host_bad", TMCOL_TYPE_HOST, 4, "xyz", false, {}},
        ParseCaseTmcol{"host_size_3", TMCOL_TYPE_HOST, 3, "1", false, {}},
        ParseCaseTmcol{"signed", TMCOL_TYPE_SIGNED, 2, "-2", true, {0xfe, 0xff}},
        ParseCaseTmcol{"signed_lone_minus", TMCOL_TYPE_SIGNED, 4, "-", true, {0, 0, 0, 0}},
        ParseCaseTmcol{"signed_bad", TMCOL_TYPE_SIGNED, 4, "1-", false, {}},
        ParseCaseTmcol{"signed_wraps", TMCOL_TYPE_SIGNED, 1, "257", true, {1}},
        ParseCaseTmcol{"unsigned_max", TMCOL_TYPE_UNSIGNED, 8, "18446744073709551615", true, Bytes(8, 0xff)},
        ParseCaseTmcol{"unsigned_sign", TMCOL_TYPE_UNSIGNED, 4, "-1", false, {}},
        ParseCaseTmcol{"time", TMCOL_TYPE_TIME, 8, "-5", true, le(int64_t(-5))},
        ParseCaseTmcol{"time_size_4", TMCOL_TYPE_TIME, 4, "5", false, {}},
        ParseCaseTmcol{"usec", TMCOL_TYPE_USEC, 8, "1.5", true, le(int64_t(1500000))},
        ParseCaseTmcol{"usec_negative", TMCOL_TYPE_USEC, 8, "-0.5", true, le(int64_t(-500000))},
        ParseCaseTmcol{"usec_one", TMCOL_TYPE_USEC, 8, "-0.000001", true, le(int64_t(-1))},
        ParseCaseTmcol{"usec_whole", TMCOL_TYPE_USEC, 4, "3", true, le(int32_t(3000000))},
        ParseCaseTmcol{"usec_seven_digits", TMCOL_TYPE_USEC, 8, "1.1234567", false, {}},
        ParseCaseTmcol{"usec_letter", TMCOL_TYPE_USEC, 8, "1x", false, {}},
        ParseCaseTmcol{"float_4", TMCOL_TYPE_FLOAT, 4, "0.5", true, le(0.5f)},
        ParseCaseTmcol{"float_8", TMCOL_TYPE_FLOAT, 8, "2.25", true, le(2.25)},
        ParseCaseTmcol{"float_2_stores_nothing", TMCOL_TYPE_FLOAT, 2, "abc", true, {0x77, 0x77}},
        ParseCaseTmcol{"addr_4", TMCOL_TYPE_ADDR, 4, "192.168.1.2", true, {192, 168, 1, 2}},
        ParseCaseTmcol{
            "addr_6", TMCOL_TYPE_ADDR, 6, "00:1a:2b:3c:4d:5e", true, {0, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}},
        ParseCaseTmcol{"addr_16", TMCOL_TYPE_ADDR, 16, "fe80::1", true, ipv6({0xfe80, 0, 0, 0, 0, 0, 0, 1})},
        ParseCaseTmcol{"addr_all_zero", TMCOL_TYPE_ADDR, 16, "::", true, Bytes(16, 0)},
        ParseCaseTmcol{"addr_gap", TMCOL_TYPE_ADDR, 16, "1::2", true, ipv6({1, 0, 0, 0, 0, 0, 0, 2})},
        ParseCaseTmcol{"addr_one_zero", TMCOL_TYPE_ADDR, 16, "1:2:3:4:5:6::7", true,
                       ipv6({1, 2, 3, 4, 5, 6, 0, 7})},
        ParseCaseTmcol{"addr_eight", TMCOL_TYPE_ADDR, 16, "1:2:3:4:5:6:7:8", true,
                       ipv6({1, 2, 3, 4, 5, 6, 7, 8})},
        ParseCaseTmcol{"addr_trailing_gap", TMCOL_TYPE_ADDR, 16, "1::", true, ipv6({1, 0, 0, 0, 0, 0, 0, 0})},
        ParseCaseTmcol{"addr_gap_in_eighth", TMCOL_TYPE_ADDR, 16, "1:2:3:4:5:6:7::", false, {}},
        ParseCaseTmcol{"addr_mapped", TMCOL_TYPE_ADDR, 16, "::ffff:10.0.0.1", false, {}},
        ParseCaseTmcol{"addr_nine", TMCOL_TYPE_ADDR, 16, "1:2:3:4:5:6:7:8:9", false, {}},
        ParseCaseTmcol{"addr_seven", TMCOL_TYPE_ADDR, 16, "1:2:3:4:5:6:7", false, {}},
        ParseCaseTmcol{"addr_long_group", TMCOL_TYPE_ADDR, 16, "12345::", false, {}},
        ParseCaseTmcol{"addr_single_colon", TMCOL_TYPE_ADDR, 16, ":1::", false, {}},
        ParseCaseTmcol{"addr_two_gaps", TMCOL_TYPE_ADDR, 16, "1::2::3", false, {}},
        ParseCaseTmcol{"addr_gap_full", TMCOL_TYPE_ADDR, 16, "::1:2:3:4:5:6:7:8", false, {}},
        ParseCaseTmcol{"addr_trailing_char", TMCOL_TYPE_ADDR, 16, "1::2x", false, {}},
        ParseCaseTmcol{"addr_trailing_colon", TMCOL_TYPE_ADDR, 16, "1:2:3:4:5:6:7:8:", false, {}},
        ParseCaseTmcol{"addr_size_5", TMCOL_TYPE_ADDR, 5, "1.2.3.4.5", false, {}},
        ParseCaseTmcol{"words", TMCOL_TYPE_WORDS, 4, "fe80:0001", true, {0x80, 0xfe, 0x01, 0x00}},
        ParseCaseTmcol{"words_odd_size", TMCOL_TYPE_WORDS, 3, "fe80", false, {}},
        ParseCaseTmcol{"words_leftover", TMCOL_TYPE_WORDS, 4, "fe80:001", false, {}},
        ParseCaseTmcol{"sockaddr_4", TMCOL_TYPE_SOCKADDR, 16, "10.0.0.1:443", true,
                       sockaddr4(2, 443, {10, 0, 0, 1})},
        ParseCaseTmcol{"sockaddr_port_cut", TMCOL_TYPE_SOCKADDR, 16, "1.2.3.4:65537", true,
                       sockaddr4(2, 1, {1, 2, 3, 4})},
        ParseCaseTmcol{"sockaddr_6", TMCOL_TYPE_SOCKADDR, 28, "[2001:db8::1]:443", true,
                       sockaddr6(443, ipv6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}))},
        ParseCaseTmcol{"sockaddr_dash", TMCOL_TYPE_SOCKADDR, 16, "-", true, Bytes(16, 0)},
        ParseCaseTmcol{"sockaddr_no_port", TMCOL_TYPE_SOCKADDR, 16, "10.0.0.1", false, {}},
        ParseCaseTmcol{"sockaddr_long_addr", TMCOL_TYPE_SOCKADDR, 16, "10.0.0.1000000000:1", false, {}},
        ParseCaseTmcol{"sockaddr_no_bracket", TMCOL_TYPE_SOCKADDR, 28, "2001::1]:1", false, {}},
        ParseCaseTmcol{"sockaddr_no_close", TMCOL_TYPE_SOCKADDR, 28, "[2001::1:1", false, {}},
        ParseCaseTmcol{"sockaddr_size_20", TMCOL_TYPE_SOCKADDR, 20, "1.2.3.4:5", false, {}},
        ParseCaseTmcol{"unknown", 200, 4, "1", false, {}}));

// Text and parser are not full inverses. An ordinary address survives the trip, but an IPv4-mapped
// one is rendered with a dotted tail that the parser does not accept.
TEST(ColumnText, RoundTripsIpv6AndRefusesTheMappedForm) {
  const tmcol col = column(TMCOL_TYPE_ADDR, 16);
  Bytes field(16);
  ASSERT_EQ(tmcol_value(&col, field.data(), "fe80::1"), 0);
  EXPECT_EQ(render(col, field), "fe80::1");
  const std::string mapped = render(col, cat({Bytes(10, 0), {0xff, 0xff, 10, 0, 0, 1}}));
  EXPECT_EQ(tmcol_value(&col, field.data(), mapped.c_str()), -1);
}

TEST(ColumnText, CutShortTextReturnsEndPlusOneAndWritesNothingBeyond) {
  const tmcol col = column(TMCOL_TYPE_DEC, 4);
  const uint8_t bytes[] = {10, 0, 0, 1};
  char buf[16];
  // The filler shows any write past the window.
  memset(buf, '#', sizeof buf);
  // The text has 8 characters, so this window of 7 is one too short.
  char* end = buf + strlen("10.0.0.1") - 1;
  // A result greater than end is how a caller learns that the text was cut; here it is buf + 8,
  // the full length.
  EXPECT_EQ(tmcol_text(&col, buf, end, bytes), end + 1);
  EXPECT_EQ(std::string(buf, 7), "10.0.0.");
  EXPECT_EQ(buf[7], '#');
  // An empty window still counts the whole text.
  EXPECT_EQ(tmcol_text(&col, buf, buf, bytes), buf + 8);
  // The '1' is still the one from the call before, since an empty window takes no character.
  EXPECT_EQ(buf[0], '1');
}

TEST(ColumnText, NamesTypesAndRules) {
  EXPECT_STREQ(tmcol_typename(TMCOL_TYPE_SOCKADDR), "sockaddr");
  EXPECT_STREQ(tmcol_typename(TMCOL_TYPE_USEC), "usec");
  // Values without a name give a fixed placeholder and not null, so the result can be printed
  // unchecked.
  EXPECT_STREQ(tmcol_typename(1), "???");
  EXPECT_STREQ(tmcol_rulename(TMCOL_RULE_MAX), "max");
  EXPECT_STREQ(tmcol_rulename(TMCOL_RULE_KEY), "key");
  EXPECT_STREQ(tmcol_rulename(5), "???");
  // The digits are lower case, which the hex, host and address texts above rely on in their
  // expected forms.
  EXPECT_STREQ(tm_digit, "0123456789abcdef");
}

// The width is an upper bound on the text, with room for separators. Binary takes 10 characters a
// byte, so 2 bytes need 20; decimal takes 4, so 4 bytes need 16; hex takes 3, so 3 bytes need 9.
// Text takes its size plus one, as does an address of 5 bytes, which is shown as text. Width 20
// for the unknown type 77 holds "<unknown type 255>", which has 18 characters.
TEST(ColumnText, WidthsFollowTypeAndSize) {
  struct {
    uint32_t type, size, width;
  } cases[] = {
      {TMCOL_TYPE_HIDDEN, 9, 1},     {TMCOL_TYPE_BIN, 2, 20},
      {TMCOL_TYPE_DEC, 4, 16},       {TMCOL_TYPE_HEX, 3, 9},
      {TMCOL_TYPE_TEXT, 8, 9},       {TMCOL_TYPE_HOST, 4, 9},
      {TMCOL_TYPE_SIGNED, 8, 24},    {TMCOL_TYPE_TIME, 8, 21},
      {TMCOL_TYPE_UNSIGNED, 8, 23},  {TMCOL_TYPE_USEC, 8, 31},
      {TMCOL_TYPE_FLOAT, 4, 32},     {TMCOL_TYPE_ADDR, 4, 16},
      {TMCOL_TYPE_ADDR, 6, 18},      {TMCOL_TYPE_ADDR, 16, 42},
      {TMCOL_TYPE_ADDR, 5, 6},       {TMCOL_TYPE_WORDS, 7, 15},
      {TMCOL_TYPE_SOCKADDR, 16, 27}, {TMCOL_TYPE_SOCKADDR, 28, 53},
      {TMCOL_TYPE_SOCKADDR, 20, 31}, {77, 4, 20},
  };
  for (const auto& c : cases) {
    const tmcol col = column(c.type, c.size);
    // The type and size go into the message, because the loop has no case names to tell the rows
    // apart.
    EXPECT_EQ(tmcol_size(&col), c.width) << tmcol_typename(c.type) << " size " << c.size;
  }
}

TEST(ColumnValue, NumbersByTypeAndSize) {
  // The value is -(2^60 + 5), which needs more bits than the 53 a double keeps exactly.
  const Bytes neg = le(int64_t(-((int64_t(1) << 60) + 5)));
  const tmcol s8 = column(TMCOL_TYPE_SIGNED, 8);
  // tmcol_number keeps the sign and the low 53 bits of the magnitude: 2^60 falls away and 5
  // remains, giving -5. The integer reader on the next line returns the value whole.
  EXPECT_EQ(tmcol_number(&s8, neg.data()), -5.0);
  EXPECT_EQ(tmcol_signed(&s8, neg.data()), -((int64_t(1) << 60) + 5));
  const Bytes m1 = {0xff, 0xff};
  const tmcol s2 = column(TMCOL_TYPE_SIGNED, 2);
  const tmcol u2 = column(TMCOL_TYPE_UNSIGNED, 2);
  // The same two bytes ff ff are read as -1 or 65535 depending on the column's type.
  EXPECT_EQ(tmcol_signed(&s2, m1.data()), -1);
  EXPECT_EQ(tmcol_unsigned(&u2, m1.data()), 65535u);
  // Each integer reader answers only for its own type; asked about the other one it gives 0 and
  // does not convert.
  EXPECT_EQ(tmcol_unsigned(&s2, m1.data()), 0u);
  EXPECT_EQ(tmcol_signed(&u2, m1.data()), 0);
  const Bytes big = le(UINT64_MAX);
  const tmcol u8 = column(TMCOL_TYPE_UNSIGNED, 8);
  // With all 64 bits set, the low 53 remain, which is 2^53 - 1.
  EXPECT_EQ(tmcol_number(&u8, big.data()), double(0x1fffffffffffffULL));
  const Bytes f = le(0.25f);
  const tmcol f4 = column(TMCOL_TYPE_FLOAT, 4);
  // 0.25 is exact in binary, so comparing without a tolerance is sound, also after widening from
  // float to double.
  EXPECT_EQ(tmcol_float(&f4, f.data()), 0.25);
  EXPECT_EQ(tmcol_number(&f4, f.data()), 0.25);
  const tmcol t8 = column(TMCOL_TYPE_TIME, 8);
  // A time column has no numeric value here, so even a field with every bit set counts as 0.
  EXPECT_EQ(tmcol_number(&t8, big.data()), 0.0);
  const tmcol u3 = column(TMCOL_TYPE_UNSIGNED, 3);
  // Three bytes is no supported integer size, and the reader gives 0 without an error.
  EXPECT_EQ(tmcol_unsigned(&u3, big.data()), 0u);
}

}  // namespace
