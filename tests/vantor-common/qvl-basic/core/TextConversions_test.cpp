// Number and boolean text, hex rendering, the manager URL helpers, percent
// coding and wide characters.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "vantor-common/qvl-basic/core/TextConversions.h"

namespace {

// The expected value is a long so that one type serves both widths. It is compared for refused
// text too, where the output must be 0.
struct DecimalCase {
  const char* text;
  bool ok;
  long value;
};

// Blanks are accepted before the number but not after it. A number too large for 64 bits still
// succeeds and is held at the nearest limit, so true does not mean the value is exactly what the
// text said.
TEST(TextConversionsTest, Decimal64) {
  const DecimalCase cases[] = {
      {"42", true, 42},
      {" 42", true, 42},
      {"-7", true, -7},
      {"+7", true, 7},
      {"42 ", false, 0},
      {"", false, 0},
      {"x", false, 0},
      {"-", false, 0},
      {"99999999999999999999", true, LONG_MAX},
      {"-99999999999999999999", true, LONG_MIN},
  };
  for (const auto& c : cases) {
    // Starting from 123 shows that a refusal sets the output to 0 and does not leave it alone.
    long out = 123;
    EXPECT_EQ(parse_decimal64(out, c.text), c.ok) << c.text;
    EXPECT_EQ(out, c.value) << c.text;
  }
}

// Unlike the 64-bit form, this one refuses what does not fit: 2147483647 is the largest int, and
// one more gives false and 0.
TEST(TextConversionsTest, Decimal32) {
  const DecimalCase cases[] = {
      {"2147483647", true, 2147483647},
      {"-2147483648", true, -2147483648L},
      {"2147483648", false, 0},
      {"42 ", false, 0},
  };
  for (const auto& c : cases) {
    int out = 123;
    EXPECT_EQ(parse_decimal32(out, c.text), c.ok) << c.text;
    EXPECT_EQ(out, c.value) << c.text;
  }
}

// The "0x" prefix is optional and either case of digit is read. Nine digits, "100000000", are 2 to
// the power of 32, one more than 32 bits can hold.
TEST(TextConversionsTest, Hex) {
  unsigned int v32 = 7;
  EXPECT_TRUE(parse_hex32(v32, "ff"));
  EXPECT_EQ(v32, 255u);
  EXPECT_TRUE(parse_hex32(v32, "0x1F"));
  EXPECT_EQ(v32, 31u);
  EXPECT_FALSE(parse_hex32(v32, "-1"));
  EXPECT_EQ(v32, 0u);
  EXPECT_FALSE(parse_hex32(v32, "100000000"));
  EXPECT_FALSE(parse_hex32(v32, "fg"));
  unsigned long v64 = 0;
  // The two widths differ on a minus sign: the 32-bit form refuses "-1", while this one accepts it
  // and wraps it round to all bits set.
  EXPECT_TRUE(parse_hex64(v64, "-1"));
  EXPECT_EQ(v64, 0xffffffffffffffffUL);
  EXPECT_FALSE(parse_hex64(v64, ""));
}

// The fixed-width hex forms pad with zeros to two digits per byte, and their flag chooses lower
// case when true. These calls replace the output string.
TEST(TextConversionsTest, Renderers) {
  std::string out;
  EXPECT_EQ(render_decimal32(out, -5), "-5");
  EXPECT_EQ(render_decimal64(out, 1L << 40), "1099511627776");
  EXPECT_EQ(render_hex8(out, 0x0f, true), "0f");
  EXPECT_EQ(render_hex16(out, 0x0a, false), "000A");
  EXPECT_EQ(render_hex32(out, 0xdeadbeef, true), "deadbeef");
  EXPECT_EQ(render_hex64(out, 1, false), "0000000000000001");
  EXPECT_EQ(hex_to_decimal('b'), 11);
  EXPECT_EQ(hex_to_decimal('G'), -1);
  EXPECT_EQ(decimal_to_hex(12, false), 'C');
  // 16 is past the last hex digit, so a question mark comes back.
  EXPECT_EQ(decimal_to_hex(16, true), '?');

  // The casts are needed where char is signed: 0xab and 0xff do not fit it, and the braces forbid
  // a narrowing conversion.
  const char bytes[] = {0x01, static_cast<char>(0xab), static_cast<char>(0xff)};
  std::string appended = ">";
  // This one adds to the string, as the kept ">" shows, so the text must be cleared by a caller
  // who wants only the bytes. A NUL separator, used below, means none at all.
  render_bytes(appended, bytes, 3, true, ':');
  EXPECT_EQ(appended, ">01:ab:ff");
  appended.clear();
  render_bytes(appended, bytes, 3, false, '\0');
  EXPECT_EQ(appended, "01ABFF");
}

// Words are matched without regard to case but must be exact; a leading blank, which the decimal
// parsers skip, is refused here.
TEST(TextConversionsTest, Booleans) {
  struct {
    const char* text;
    bool ok;
    bool value;
  } cases[] = {{"ON", true, true},     {"yes", true, true},  {"1", true, true},
               {"False", true, false}, {"off", true, false}, {"enabled", false, false},
               {" true", false, false}};
  for (const auto& c : cases) {
    // Starting from the opposite value proves that the output is written in each case, on refusal
    // too, where it becomes false.
    bool out = !c.value;
    EXPECT_EQ(parse_bool(out, c.text), c.ok) << c.text;
    EXPECT_EQ(out, c.value) << c.text;
  }
  std::string out;
  EXPECT_EQ(render_bool(out, true), "true");
}

// The scheme keeps its "://", the host loses its brackets and the path keeps its leading slash.
struct UrlCase {
  const char* url;
  bool ok;
  const char* scheme;
  const char* host;
  const char* port;
  const char* path;
};

TEST(TextConversionsTest, ParseUrl) {
  const UrlCase cases[] = {
      {"https://host", true, "https://", "host", "", ""},
      {"https://host:8443/a/b", true, "https://", "host", "8443", "/a/b"},
      {"https://[::1]:9000/x", true, "https://", "::1", "9000", "/x"},
      {"https://[fd00::1]", true, "https://", "fd00::1", "", ""},
      {"https://host/a:b", true, "https://", "host", "", "/a:b"},
      {"https://h:44a/x", true, "https://", "h", "44", "a/x"},
      {"https://h:1234567", true, "https://", "h", "1234567", ""},
      // An unbracketed IPv6 address is the whole host, never host and port.
      {"https://fe80::1", true, "https://", "fe80::1", "", ""},
      {"wss://fe80::1:8443", true, "wss://", "fe80::1:8443", "", ""},
      {"https://fe80::1/api", true, "https://", "fe80::1", "", "/api"},
      {"https://1:2:3:4:5:6:7:8:443", false, "https://", "", "", ""},
      {"https://fe80:::1", false, "https://", "", "", ""},
      {"host:80", false, "", "", "", ""},
      {"https://", false, "https://", "", "", ""},
      {"https://ho_st", false, "https://", "", "", ""},
      {"https://[::1", false, "https://", "", "", ""},
      {"https://[zz]:1", false, "https://", "zz", "", ""},
      {"https://:80", false, "https://", "", "", ""},
  };
  for (const auto& c : cases) {
    std::string scheme = "s", host = "h", port = "p", path = "x";
    EXPECT_EQ(parse_url(scheme, host, port, path, c.url), c.ok) << c.url;
    // On refusal only the result is checked, so the parts listed in those rows are not compared,
    // and callers should not use them.
    if (!c.ok) continue;
    EXPECT_EQ(scheme, c.scheme) << c.url;
    EXPECT_EQ(host, c.host) << c.url;
    EXPECT_EQ(port, c.port) << c.url;
    EXPECT_EQ(path, c.path) << c.url;
  }
}

// The reverse of parse_url(). Without a scheme or a host it returns false and leaves the output as
// it was.
TEST(TextConversionsTest, MakeUrl) {
  std::string url = "unchanged";
  EXPECT_FALSE(make_url("", "h", "1", "", url));
  EXPECT_FALSE(make_url("https://", "", "1", "", url));
  EXPECT_EQ(url, "unchanged");
  // A host with colons gets its brackets back, since otherwise the port could not be told from the
  // address.
  EXPECT_TRUE(make_url("https://", "fd00::1", "443", "/p", url));
  EXPECT_EQ(url, "https://[fd00::1]:443/p");
  EXPECT_TRUE(make_url("wss://", "h", "", "", url));
  EXPECT_EQ(url, "wss://h");
}

TEST(TextConversionsTest, DirigonUrl) {
  const struct {
    const char* address;
    const char* url;  // null: refused
  } cases[] = {
      {"mgr", "https://mgr:8096"},
      {"https://mgr", "https://mgr:8096"},
      {"wss://10.0.0.1", "wss://10.0.0.1:443"},
      {"WSS://10.0.0.1", "WSS://10.0.0.1:8096"},
      {"https://[fd00::1]:1234/path", "https://[fd00::1]:1234"},
      {"https://fe80::1", "https://[fe80::1]:8096"},
      {"fe80::1", "https://[fe80::1]:8096"},
      {"https://bad_host", nullptr},
  };
  for (const auto& c : cases) {
    std::string url = "stale";
    EXPECT_EQ(make_dirigon_url(c.address, url), c.url != nullptr) << c.address;
    // A refused address empties the output, unlike make_url(), which leaves the old text in place.
    EXPECT_EQ(url, c.url == nullptr ? "" : c.url) << c.address;
  }
}

// Encoding leaves letters and digits plain and writes the rest as upper-case hex, even "-", ".",
// "_" and "~". Decoding leaves "+" as it is and does not turn it into a space.
TEST(TextConversionsTest, PercentCoding) {
  std::string out = "stale";
  EXPECT_EQ(percent_encode(out, "a b/c"), "a%20b%2Fc");
  EXPECT_EQ(percent_encode(out, "-._~\xC3\xA9"), "%2D%2E%5F%7E%C3%A9");
  const struct {
    std::string in;
    std::string out;
  } decodes[] = {
      {"%41%42", "AB"}, {"a%2", "a"}, {"a%", "a"},       {"%zz", std::string(1, '\0')},
      {"a+b", "a+b"},   {"%4", ""},   {"%e9x", "\xE9x"}, {"%2%41", std::string("\x20") + "41"},
  };
  for (const auto& d : decodes) {
    EXPECT_EQ(percent_decode(out, d.in), d.out) << d.in;
  }
  // The whole view is decoded, inner NULs included.
  std::string withNul("a\0b", 3);
  // The length of the view decides where decoding ends, so the three bytes come out whole.
  EXPECT_EQ(percent_decode(out, withNul), withNul);
}

TEST(TextConversionsTest, WideCharacters) {
  std::wstring wide;
  ascii_to_widechar(wide, "A\xE9");
  ASSERT_EQ(wide.size(), 2u);
  EXPECT_EQ(wide[0], L'A');
  // The byte is widened as a signed char: 0xE9 is 233, and 233 - 256 = -23. It does not become the
  // character U+00E9.
  EXPECT_EQ(wide[1], static_cast<wchar_t>(-23));
  ascii_to_widechar(wide, nullptr);
  EXPECT_TRUE(wide.empty());

  std::string narrow;
  const wchar_t odd[] = {L'\t', static_cast<wchar_t>(0x263A), 0};
  // Returns the number of characters written. The tab and U+263A are outside printable ASCII, so
  // each becomes one question mark and the count still matches the input.
  EXPECT_EQ(widechar_to_ascii(narrow, odd), 2);
  EXPECT_EQ(narrow, "??");
  EXPECT_EQ(widechar_to_ascii(narrow, L"ok"), 2);
  EXPECT_EQ(narrow, "ok");
  EXPECT_EQ(widechar_to_ascii(narrow, nullptr), 0);
}

}  // namespace
