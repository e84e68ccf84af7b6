/*
 * Exercises the HTTP head parser on text held in memory: complete requests and responses, invalid
 * heads, heads cut short and heads around the size bound. Most cases query a new parser at once,
 * without calling a parse step first, so the accessors have to drive the parsing themselves.
 * headersLength() is the common verdict: the size of the head with its blank line when it is
 * complete and valid, and 0 otherwise. serialized() turns the result back into text, which shows
 * the order and spelling of the stored headers.
 */
#include "vantor-common/qvl-basic/net/http/HTTPParser.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

// Hands back the written text, and through ok the result of serialize() itself, so a test can tell
// a refused write from its empty output.
std::string serialized(HTTPParser& p, bool* ok = nullptr) {
  std::ostringstream os;
  bool done = p.serialize(os);
  if (ok != nullptr) *ok = done;
  return os.str();
}

TEST(HTTPParser, RequestHead) {
  const std::string text = "GET /a HTTP/1.1\r\nhost: x\r\nAccept:  */*\r\n\r\nbody";
  HTTPParser p(text);
  EXPECT_FALSE(p.isIncomplete());
  EXPECT_TRUE(p.isRequest());
  EXPECT_FALSE(p.isResponse());
  EXPECT_EQ(p.getMethod(), "GET");
  EXPECT_EQ(p.getURI(), "/a");
  EXPECT_EQ(p.getStatusCode(), 0);
  EXPECT_EQ(p.getHeader("Host"), "x");
  // The 4 bytes of "body" lie past the blank line and are not counted.
  EXPECT_EQ(p.headersLength(), text.size() - 4);
  EXPECT_EQ(p.getHeader("accept"), "*/*");
  EXPECT_EQ(p.getHeader("Missing"), "");
  // Headers come out sorted by their upper-case names, so ACCEPT precedes HOST although host
  // arrived first, and the two spaces before the value shrink to one.
  EXPECT_EQ(serialized(p), "GET /a HTTP/1.1\r\nACCEPT: */*\r\nHOST: x\r\n\r\n");
}

TEST(HTTPParser, ResponseHead) {
  // A space has to follow the status, but a reason does not: "200 " parses here while "200"
  // directly before the line end is invalid in the next test. The number ends at the first
  // character that is not a digit, so "200x" gives 200, and a minus sign is taken as part of it.
  struct {
    const char* text;
    int status;
  } cases[] = {
      {"HTTP/1.0 404 Not Found\r\n\r\n", 404},
      {"HTTP/1.1 200 \r\n\r\n", 200},
      {"HTTP/1.1 200x OK\r\n\r\n", 200},
      {"HTTP/1.1 -7 Odd\r\n\r\n", -7},
  };
  for (const auto& c : cases) {
    HTTPParser p(c.text);
    EXPECT_TRUE(p.isResponse()) << c.text;
    EXPECT_EQ(p.getStatusCode(), c.status) << c.text;
    EXPECT_EQ(p.getMethod(), "") << c.text;
    EXPECT_EQ(p.headersLength(), std::string(c.text).size()) << c.text;
    // The start line is written back as received, not rebuilt from the parsed number, so "200x"
    // survives the round trip.
    EXPECT_EQ(serialized(p), c.text);
  }
}

TEST(HTTPParser, InvalidHeadsAnswerAsInvalid) {
  const char* cases[] = {
      "GET /a HTTP/2\r\n\r\n",
      "GET /a HTTP/1.1 \r\n\r\n",
      "GET /a\r\n\r\n",
      "GET\r\n\r\n",
      "HTTP/1.1 abc OK\r\n\r\n",
      "HTTP/1.1 200\r\n\r\n",
      // A status code beyond an int does not convert.
      "HTTP/1.1 99999999999999999999 Big\r\n\r\n",
      "GET /a HTTP/1.1\r\nno colon here\r\n\r\n",
      // A repeated header, in any case, makes the message invalid.
      "GET /a HTTP/1.1\r\nA: 1\r\na: 2\r\n\r\n",
      "HTTP/1.1 200 OK\r\nX: 1\r\nY: 2\r\nx:3\r\n\r\n",
  };
  for (const char* text : cases) {
    HTTPParser p(text);
    EXPECT_EQ(p.headersLength(), 0u) << text;
    // Invalid differs from incomplete: more bytes cannot repair such a head, so a caller that
    // waits on isIncomplete() stops reading.
    EXPECT_FALSE(p.isIncomplete()) << text;
    EXPECT_FALSE(p.isRequest()) << text;
    EXPECT_FALSE(p.isResponse()) << text;
    EXPECT_EQ(p.getMethod(), "") << text;
    EXPECT_EQ(p.getURI(), "") << text;
    EXPECT_EQ(p.getStatusCode(), 0) << text;
    // In the repeated header case "A: 1" was well formed and came before the fault, yet it is not
    // answered either: one bad line hides the whole head.
    EXPECT_EQ(p.getHeader("A"), "") << text;
    EXPECT_EQ(p.getHeader("X"), "") << text;
    // Starts as true so that the false below can only come from serialize().
    bool ok = true;
    EXPECT_EQ(serialized(p, &ok), "") << text;
    EXPECT_FALSE(ok) << text;
  }
}

TEST(HTTPParser, CutShortHeadsWaitForMoreBytes) {
  // The flag follows the start line alone. It is true until a "\r\n" has ended that line, and a
  // bare "\n\n" or a lone "\r" does not end it. Once the line is there, a missing blank line gives
  // false although headersLength() is still 0, so false does not mean that the head is whole.
  struct {
    const char* text;
    bool incomplete;
  } cases[] = {
      {"", true},
      {"GET /a HTTP/1.1", true},
      {"GET /a HTTP/1.1\n\n", true},
      {"GET /a HTTP/1.1\r", true},
      {"GET /a HTTP/1.1\r\nHost: x\r\n", false},
      {"GET /a HTTP/1.1\r\nHost: x\r\n\r", false},
      {"GET /a HTTP/1.1\r\nHost: x", false},
  };
  for (const auto& c : cases) {
    HTTPParser p(c.text);
    EXPECT_EQ(p.isIncomplete(), c.incomplete) << c.text;
    EXPECT_EQ(p.headersLength(), 0u) << c.text;
    EXPECT_EQ(p.getHeader("User-Agent"), "") << c.text;
    bool ok = true;
    EXPECT_EQ(serialized(p, &ok), "") << c.text;
    EXPECT_FALSE(ok) << c.text;
  }
}

TEST(HTTPParser, LongerBufferGivesTheAnswer) {
  const std::string full = "GET /x HTTP/1.0\r\nHost: a\r\nUser-Agent: t\r\n\r\n";
  for (size_t n = 0; n < full.size(); ++n) {
    // A view into full rather than a temporary string, so the bytes outlive the parser. The last
    // round lacks just the final "\n" and must still give 0.
    HTTPParser partial(std::string_view(full).substr(0, n));
    EXPECT_EQ(partial.headersLength(), 0u) << n;
  }
  HTTPParser whole(full);
  EXPECT_EQ(whole.getHeader("user-agent"), "t");
  EXPECT_EQ(whole.headersLength(), full.size());
}

TEST(HTTPParser, HeaderNamesAndValuesKeepTheirBytes) {
  const std::string text =
      "POST /p HTTP/1.1\r\nX-Name:value\r\nX-Name :v\r\nTabbed:\t \tv v  \r\nEmpty:   \r\nLf: a\nb\r\n\r\n";
  HTTPParser p(text);
  EXPECT_EQ(p.getHeader("x-name"), "value");
  // The space before the colon belongs to the name. "X-Name" and "X-Name " are therefore two
  // headers and do not count as a repeat, which would make the message invalid.
  EXPECT_EQ(p.getHeader("X-NAME "), "v");
  // Spaces and tabs are dropped before a value but kept after it.
  EXPECT_EQ(p.getHeader("tabbed"), "v v  ");
  EXPECT_EQ(p.getHeader("EMPTY"), "");
  EXPECT_EQ(p.getHeader("lf"), "a\nb");
  EXPECT_EQ(p.headersLength(), text.size());
  EXPECT_EQ(
      serialized(p),
      "POST /p HTTP/1.1\r\nEMPTY: \r\nLF: a\nb\r\nTABBED: v v  \r\nX-NAME: value\r\nX-NAME : v\r\n\r\n");
}

TEST(HTTPParser, EmptyHeaderNameDoesNotStopTheScan) {
  // parseHeaderLine() also returns an empty name at the end of the headers, so a loop that stopped
  // on the name alone would never reach B.
  const std::string text = "GET / HTTP/1.1\r\n: anonymous\r\nB: 2\r\n\r\n";
  HTTPParser p(text);
  EXPECT_EQ(p.headersLength(), text.size());
  EXPECT_EQ(p.getHeader("B"), "2");
}

TEST(HTTPParser, StepByStep) {
  const std::string text = "GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\n\r\n";
  HTTPParser p(text);
  // No parseRequestLine() came first, so this call has to get past the start line by itself.
  EXPECT_EQ(p.parseHeaderLine(), "A");
  EXPECT_EQ(p.parseHeaderLine(), "B");
  EXPECT_EQ(p.parseHeaderLine(), "");
  // Calling again past the end is allowed and keeps giving the empty name.
  EXPECT_EQ(p.parseHeaderLine(), "");
  EXPECT_TRUE(p.parseRequestLine());
  EXPECT_EQ(p.headersLength(), text.size());
}

TEST(HTTPParser, SetHeaderAddsOrReplacesAsGiven) {
  const std::string text = "HTTP/1.1 101 Switching\r\nUpgrade: websocket\r\n\r\n";
  const std::string value = "keep";
  HTTPParser p(text);
  ASSERT_EQ(p.headersLength(), text.size());
  p.setHeader("UPGRADE", "h2c");
  p.setHeader("Connection", value);
  EXPECT_EQ(p.getHeader("upgrade"), "h2c");
  // setHeader() stores the name as spelled, while getHeader() looks up the upper-case form.
  // "UPGRADE" thus replaces the parsed header, but "Connection" can be serialized and not looked
  // up.
  EXPECT_EQ(p.getHeader("Connection"), "");
  EXPECT_EQ(serialized(p), "HTTP/1.1 101 Switching\r\nConnection: keep\r\nUPGRADE: h2c\r\n\r\n");
}

TEST(HTTPParser, OversizedHeadsAreRefused) {
  // Leaves out the closing blank line, so callers choose between a complete head and one that
  // never ends.
  auto headOf = [](size_t headers) {
    std::string text = "GET / HTTP/1.1\r\n";
    for (size_t i = 0; i < headers; ++i)
      text += "H" + std::to_string(i) + ": " + std::string(100, 'v') + "\r\n";
    return text;
  };
  // Just under the bound: a complete head parses.
  std::string fits = headOf(500) + "\r\n";
  // The size is 16 for the start line, 500 x 105 for the headers without their numbers, 1390
  // digits and 2 for the blank line: 53908 bytes.
  ASSERT_LE(fits.size(), HTTPParser::kMaxHeadBytes);
  HTTPParser ok(fits);
  EXPECT_EQ(ok.headersLength(), fits.size());
  EXPECT_EQ(ok.getHeader("h499"), std::string(100, 'v'));

  // Exactly the bound, blank line included, parses; one byte more does not.
  auto padded = [&](size_t total) {
    std::string text = headOf(1);
    // The fixed part of the X header and the blank line take 7 bytes. The total must be at least
    // headOf(1).size() + 7, or this unsigned subtraction wraps.
    const size_t pad = total - text.size() - std::string("X: \r\n\r\n").size();
    return text + "X: " + std::string(pad, 'p') + "\r\n\r\n";
  };
  const std::string exact = padded(HTTPParser::kMaxHeadBytes);
  ASSERT_EQ(exact.size(), HTTPParser::kMaxHeadBytes);
  HTTPParser atBound(exact);
  EXPECT_EQ(atBound.headersLength(), exact.size());
  EXPECT_EQ(atBound.getHeader("x").size(), exact.size() - headOf(1).size() - 7);
  const std::string over = padded(HTTPParser::kMaxHeadBytes + 1);
  HTTPParser pastBound(over);
  EXPECT_EQ(pastBound.headersLength(), 0u);
  EXPECT_FALSE(pastBound.isIncomplete());

  const struct {
    const char* name;
    std::string text;
  } refused[] = {
      {"complete but too long", headOf(2000) + "\r\n"},
      {"never ending headers", headOf(2000)},
      {"endless start line", "GET /" + std::string(HTTPParser::kMaxHeadBytes, 'a')},
      {"long start line", "GET /" + std::string(HTTPParser::kMaxHeadBytes, 'a') + " HTTP/1.1\r\n\r\n"},
  };
  for (const auto& c : refused) {
    HTTPParser p(c.text);
    EXPECT_EQ(p.headersLength(), 0u) << c.name;
    // Two of these heads never end, yet they are not incomplete: past the bound the parser gives
    // up instead of asking for more bytes.
    EXPECT_FALSE(p.isIncomplete()) << c.name;
    // In the first two cases h1 stands near the front, well within the bound, and is still not
    // answered.
    EXPECT_EQ(p.getHeader("h1"), "") << c.name;
    std::ostringstream out;
    EXPECT_FALSE(p.serialize(out)) << c.name;
  }
}

}  // namespace
