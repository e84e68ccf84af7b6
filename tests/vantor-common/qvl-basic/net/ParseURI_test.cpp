/*
 * Checks that URI text is split into scheme, authority, path, query and fragment and that
 * renderURI joins them again. The table runs each text through doParse, compares the parts,
 * renders them, and parses and renders the result a second time. Rendering may change the
 * spelling, through percent-encoding or a dropped port, but a second round must change nothing
 * more. The remaining tests cover the setters, lookups in the query, the length argument, and what
 * an object keeps when it is parsed into again.
 */
#include "vantor-common/qvl-basic/net/ParseURI.h"
#include "CaseName.h"

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// `rendered` is held apart from `text` because the two often differ. A port of 0 stands for none
// given as well as for one that could not be used.
struct UriCase {
  std::string text;
  std::string scheme;
  std::string host;
  int port;
  bool rooted;
  std::vector<std::string> segments;
  Pairs query;
  std::string fragment;
  std::string rendered;
};

void PrintTo(const UriCase& c, std::ostream* os) {
  *os << c.text;
}

std::vector<std::string> segmentsOf(const ParseURI& u) {
  std::vector<std::string> out;
  for (int i = 0; i < u.path().size(); ++i) out.push_back(u.path().fetch(i));
  return out;
}

// A list of pairs keeps order, repeated keys and empty keys, which a map would lose.
Pairs pairsOf(const ParseURI& u) {
  Pairs out;
  for (int i = 0; i < u.query().getQueryCount(); ++i)
    out.emplace_back(u.query().getQueryKey(i), u.query().getQueryValue(i));
  return out;
}

class ParseURITable : public ::testing::TestWithParam<UriCase> {};

TEST_P(ParseURITable, ParsesAndRendersAgain) {
  const UriCase& c = GetParam();
  ParseURI u;
  ASSERT_TRUE(u.doParse(c.text));
  EXPECT_EQ(u.getScheme(), c.scheme);
  EXPECT_EQ(u.authority().getHost(), c.host);
  EXPECT_EQ(u.authority().getPort(), c.port);
  EXPECT_EQ(u.path().isRooted(), c.rooted);
  EXPECT_EQ(segmentsOf(u), c.segments);
  EXPECT_EQ(pairsOf(u), c.query);
  EXPECT_EQ(u.getFragment(), c.fragment);
  std::string out;
  u.renderURI(out);
  EXPECT_EQ(out, c.rendered);

  // What is rendered reads back as the same URI.
  ParseURI again;
  ASSERT_TRUE(again.doParse(out));
  EXPECT_EQ(again.authority().getHost(), c.host);
  EXPECT_EQ(pairsOf(again), c.query);
  EXPECT_EQ(again.getFragment(), c.fragment);
  std::string twice;
  again.renderURI(twice);
  EXPECT_EQ(twice, out);
}

INSTANTIATE_TEST_SUITE_P(
    Examples, ParseURITable,
    ::testing::Values(
        UriCase{"hip://10.0.0.1?underlay_ip=192.0.2.1&relay_ip=192.0.2.2",
                "hip",
                "10.0.0.1",
                0,
                true,
                {},
                {{"underlay_ip", "192.0.2.1"}, {"relay_ip", "192.0.2.2"}},
                "",
                "hip://10.0.0.1/?underlay%5Fip=192%2E0%2E2%2E1&relay%5Fip=192%2E0%2E2%2E2"},
        UriCase{"HIP://x", "HIP", "x", 0, true, {}, {}, "", "HIP://x/"},
        UriCase{"wss://[2001:db8::1]:443/x",
                "wss",
                "2001:db8::1",
                443,
                false,
                {"x"},
                {},
                "",
                "wss://[2001:db8::1]:443/x"},
        UriCase{"wss://[::1]/", "wss", "::1", 0, false, {""}, {}, "", "wss://[::1]/"},
        UriCase{"s://h:99999/", "s", "h", 0, false, {""}, {}, "", "s://h/"},
        UriCase{"s://h:abc/", "s", "h", 0, false, {""}, {}, "", "s://h/"},
        UriCase{"s://u:pw@h:80/", "s", "u", 0, false, {""}, {}, "", "s://u/"},
        UriCase{"unix:///run/x.sock", "unix", "", 0, false, {"run", "x.sock"}, {}, "", "unix:run/x%2Esock"},
        UriCase{"unix:/run/x.sock", "unix", "", 0, true, {"run", "x.sock"}, {}, "", "unix:/run/x%2Esock"},
        UriCase{"s://h/a%20b/c", "s", "h", 0, false, {"a b", "c"}, {}, "", "s://h/a%20b/c"},
        UriCase{"s://h/a/?q=%41", "s", "h", 0, false, {"a", ""}, {{"q", "A"}}, "", "s://h/a/?q=A"},
        UriCase{"s://h#frag?x", "s", "h", 0, true, {}, {}, "frag?x", "s://h/#frag%3Fx"},
        UriCase{"s:a?a=1&b&=3&",
                "s",
                "",
                0,
                false,
                {"a"},
                {{"a", "1"}, {"b", ""}, {"", "3"}, {"", ""}},
                "",
                "s:a?a=1&b=&=3&="},
        UriCase{"s:a?", "s", "", 0, false, {"a"}, {{"", ""}}, "", "s:a?="},
        UriCase{"s:a?q#f?g", "s", "", 0, false, {"a"}, {{"q", ""}}, "f?g", "s:a?q=#f%3Fg"},
        UriCase{"s:a?q=%4", "s", "", 0, false, {"a"}, {{"q", ""}}, "", "s:a?q="},
        UriCase{"x:a.b", "x", "", 0, false, {"a.b"}, {}, "", "x:a%2Eb"},
        UriCase{"x:", "x", "", 0, false, {}, {}, "", "x:"},
        UriCase{":x", "", "", 0, false, {"x"}, {}, "", "unknown:x"}),
    [](const ::testing::TestParamInfo<UriCase>& info) {
      // Test names within a suite must be unique, and the index ensures this even if two texts
      // lead to the same name.
      return std::to_string(info.index) + "_" + velomar::test::testNameOf(info.param.text);
    });

TEST(ParseURI, PathIsNeverRenderedAsAHost) {
  // Without a host, a path beginning with "//" gets an empty authority in
  // front; otherwise "a" would read back as the host.
  ParseURI u;
  ASSERT_TRUE(u.doParse("s://///a"));
  EXPECT_EQ(segmentsOf(u), (std::vector<std::string>{"", "a"}));
  std::string out;
  u.renderURI(out);
  // The path alone is "//a"; the empty authority adds two more slashes, giving four. On reading
  // back, the empty first segment is gone, but "a" is still a path segment and not a host.
  EXPECT_EQ(out, "s:////a");
  ParseURI again;
  ASSERT_TRUE(again.doParse(out));
  EXPECT_FALSE(again.authority().hasHost());
  EXPECT_EQ(segmentsOf(again), std::vector<std::string>{"a"});
}

TEST(ParseURI, RefusesTextWithoutSchemeAndKeepsContents) {
  ParseURI u;
  ASSERT_TRUE(u.doParse("s://h:1/a?k=v#f"));
  for (const char* bad : {"noscheme", ""}) EXPECT_FALSE(u.doParse(bad)) << bad;
  // A length of -1 means up to the terminator, so a null text has no usable length here and is
  // refused.
  EXPECT_FALSE(u.doParse(nullptr, -1));
  // Only "abc" lies within the three characters, and without the colon there is no scheme.
  EXPECT_FALSE(u.doParse("abc:def", 3));
  std::string out;
  u.renderURI(out);
  EXPECT_EQ(out, "s://h:1/a?k=v#f");
}

TEST(ParseURI, LengthLimitsTheText) {
  ParseURI u;
  ASSERT_TRUE(u.doParse("s://h/abc", 6));
  EXPECT_EQ(segmentsOf(u), std::vector<std::string>{""});
  ASSERT_TRUE(u.doParse("s://h/abc", -1));
  EXPECT_EQ(segmentsOf(u), std::vector<std::string>{"abc"});
}

TEST(ParseURI, ChangedPartsRenderTogether) {
  ParseURI u;
  ASSERT_TRUE(u.doParse("wss://h:8443/ws/a?b=1"));
  u.setScheme("https");
  u.authority().setHost("localhost");
  u.authority().setPort(8096);
  std::string out;
  u.renderURI(out);
  EXPECT_EQ(out, "https://localhost:8096/ws/a?b=1");

  // A resolved IPv6 address set as the host is rendered in brackets.
  u.authority().setHost(std::string("fe80::1"));
  // The same string is used for each rendering: renderURI replaces its contents and does not
  // append.
  u.renderURI(out);
  EXPECT_EQ(out, "https://[fe80::1]:8096/ws/a?b=1");

  // The cast chooses the overload for C strings, where null means no host. With the authority
  // cleared, neither "//" nor the port is rendered, and the path, which is not rooted, follows the
  // colon directly.
  u.authority().clearAuthority().setHost(static_cast<const char*>(nullptr));
  u.query().clearQuery();
  u.query().addQueryPair("k y", "v&w");
  u.renderURI(out);
  EXPECT_EQ(out, "https:ws/a?k%20y=v%26w");
}

TEST(ParseURI, PortsOutsideTheRangeBecomeZero) {
  ParseURI::Authority a;
  for (int port : {-1, 65536, 1 << 30}) {
    a.setPort(port);
    EXPECT_EQ(a.getPort(), 0) << port;
  }
  a.setPort(65535);
  EXPECT_EQ(a.getPort(), 65535);
}

// setScheme lowers the case and puts '?' for a character a scheme may not hold, such as '_'.
// doParse does not do this: the table shows "HIP" being kept as written.
TEST(ParseURI, SchemesAreNormalisedWhenSet) {
  const std::pair<const char*, const char*> cases[] = {
      {"WSS", "wss"}, {"a_b", "a?b"}, {"svn+SSH", "svn+ssh"}, {"x-1.2", "x-1.2"}, {"", ""}};
  ParseURI u;
  for (const auto& [in, want] : cases) {
    u.setScheme(in);
    EXPECT_EQ(u.getScheme(), want) << in;
  }
}

// With encoding off the dot stays as it is. The slash after an empty authority is a separator and
// is not rendered, whereas the one in "unix:/run" makes the path rooted and is.
TEST(ParseURI, RenderPathWithAndWithoutEncoding) {
  ParseURI u;
  ASSERT_TRUE(u.doParse("unix:///run/x.sock"));
  std::string out;
  u.path().renderPath(out, false);
  EXPECT_EQ(out, "run/x.sock");
  ASSERT_TRUE(u.doParse("unix:/run/x.sock"));
  u.path().renderPath(out, false);
  EXPECT_EQ(out, "/run/x.sock");
}

TEST(ParseURI, QueryLookupIsCaseSensitive) {
  ParseURI u;
  ASSERT_TRUE(u.doParse("hip://h?relay_ip=192.0.2.2&relay_ip=192.0.2.3"));
  // The old value shows that a failed lookup empties the output string. With a repeated key the
  // first pair wins, and an index outside the list gives empty text.
  std::string value = "stale";
  EXPECT_EQ(u.query().findCasedKey("Relay_IP"), -1);
  EXPECT_FALSE(u.query().findCasedValue(value, "Relay_IP"));
  EXPECT_EQ(value, "");
  EXPECT_EQ(u.query().findCasedKey(std::string("relay_ip")), 0);
  EXPECT_TRUE(u.query().findCasedValue(value, std::string("relay_ip")));
  EXPECT_EQ(value, "192.0.2.2");
  EXPECT_EQ(u.query().findCasedKey(""), -1);
  EXPECT_EQ(u.query().getQueryKey(5), "");
  EXPECT_EQ(u.query().getQueryValue(-1), "");
}

TEST(ParseURI, NoHostKeepsThePreviousRootedFlag) {
  ParseURI u;
  ASSERT_TRUE(u.doParse("s:a"));
  EXPECT_FALSE(u.path().isRooted());
  // This text has a host but no path, so the flag from the earlier parse stays false. In a new
  // object the same text leaves it true, as the table shows.
  ASSERT_TRUE(u.doParse("s://h"));
  EXPECT_FALSE(u.path().isRooted());
}

}  // namespace
