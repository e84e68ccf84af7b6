/*
 * Checks how the manager's address is taken from mapconfig.static, shaped into API and base URLs,
 * and given a new port in place. The URL getters read the file anew at each call and also publish
 * their result in the global state, which is why many checks come in pairs: the returned value,
 * then the stored one. Two further tests cover the percent-encoding of text and the callback that
 * collects a curl response.
 */
#include <gtest/gtest.h>

#include <string>

#include "vantor-common/qvl-basic/device/DeviceFixture.h"
#include "vantor-common/qvl-basic/device/DeviceTestSupport.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"
#include "vantor-common/qvl-basic/state/GlobalState.h"

namespace {

using device_test::DeviceFolderTest;
using device_test::findLine;

// A key for which the fetch writes nothing comes back as "", which differs from the text "(empty)"
// that the URL getters store when there is no address.
std::string globalValue(const char* key) {
  std::string value;
  globalstate_fetch(value, key);
  return value;
}

using ManagerUrlTest = DeviceFolderTest;

TEST_F(ManagerUrlTest, ApiUrl) {
  struct Case {
    const char* mapUri;
    bool keepPort;
    const char* expected;
  };
  const Case cases[] = {
      {"https://h:8096", false, "https://h/api/v1"},
      {"https://h:8096", true, "https://h:8096/api/v1"},
      {"https://h", false, "https://h/api/v1"},
      {"h:8096", false, "h:8096/api/v1"},
      {"https://h:8096/base", false, "https://h/api/v1"},
      {"https://[2001:db8::5]:8096", false, "https://[2001:db8::5]/api/v1"},
      {"https://[2001:db8::5]:8096", true, "https://[2001:db8::5]:8096/api/v1"},
      {"https://[2001:db8::5]", false, "https://[2001:db8::5]/api/v1"},
      {"https://[2001:db8::5]/x:y", false, "https://[2001:db8::5]/x:y/api/v1"},
  };
  for (const Case& c : cases) {
    write("mapconfig.static", std::string("map_uri=") + c.mapUri + "\n");
    EXPECT_EQ(DeviceUtils::getDirigonApiURL(c.keepPort), c.expected) << c.mapUri;
    EXPECT_EQ(globalValue("dirigon.url"), c.expected);
  }
  // The version in the path comes from vantor.conf and is read at each call too: the rows above
  // ended in v1, and this one gives v2 without a reset.
  write("vantor.conf", "dirigon_api_version=2\n");
  write("mapconfig.static", "map_uri=https://h:8096\n");
  EXPECT_EQ(DeviceUtils::getDirigonApiURL(false), "https://h/api/v2");
}

TEST_F(ManagerUrlTest, NoAddress) {
  for (const char* content : {"", "other=x\n", "map_uri=\n"}) {
    write("mapconfig.static", content);
    EXPECT_EQ(DeviceUtils::getDirigonApiURL(true), "");
    EXPECT_EQ(globalValue("dirigon.url"), "(empty)");
    // Index 0 depends on the map_uri key: the file with only "other=x" has an entry, yet yields no
    // base URL.
    EXPECT_EQ(DeviceUtils::getDirigonBaseURL(true, 0), "");
    EXPECT_EQ(globalValue("dirigon.base.url"), "(empty)");
    EXPECT_FALSE(DeviceUtils::hasDirigonAddress());
  }
}

// Blank lines are not counted, and a line without "=" is taken whole. The index wraps around the
// three entries, so 3 gives entry 0 and 4000000000 gives entry 1; read as a signed 32-bit number,
// the latter would land on entry 0.
TEST_F(ManagerUrlTest, BaseUrlByIndex) {
  write("mapconfig.static", "map_uri=https://m:443\n\nb=https://[2001:db8::7]:8443\n  \nc\n");
  struct Case {
    bool keepPort;
    unsigned index;
    const char* expected;
  };
  const Case cases[] = {
      {true, 0, "https://m:443"},
      {false, 0, "https://m"},
      {true, 1, "https://[2001:db8::7]:8443"},
      {false, 1, "https://[2001:db8::7]"},
      {true, 2, "c"},
      {true, 3, "https://m:443"},
      {true, 4000000000u, "https://[2001:db8::7]:8443"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DeviceUtils::getDirigonBaseURL(c.keepPort, c.index), c.expected) << c.index;
    EXPECT_EQ(globalValue("dirigon.base.url"), c.expected);
  }
  // With two entries index 3 wraps to 1, and the key in front of the value plays no part.
  write("mapconfig.static", "a=x\n\nb=y\n");
  EXPECT_EQ(DeviceUtils::getDirigonBaseURL(true, 3), "y");
}

// A usable address needs both a host and an explicit port; blanks and slashes do not make a host.
TEST_F(ManagerUrlTest, UsableAddress) {
  struct Case {
    const char* mapUri;
    bool expected;
  };
  const Case cases[] = {{"https://h:443", true},
                        {"https://h", false},
                        {"hip://:443", false},
                        {"https:// \t/:443", false},
                        {"https://[2001:db8::5]:8096", true}};
  for (const Case& c : cases) {
    write("mapconfig.static", std::string("map_uri=") + c.mapUri + "\n");
    EXPECT_EQ(DeviceUtils::hasDirigonAddress(), c.expected) << c.mapUri;
  }
}

// Only https entries get the new port. The wss and hip entries, the comment and the plain text
// must come through unchanged, as must the path behind a replaced port.
TEST_F(ManagerUrlTest, NewPortRewritesTheFile) {
  write("mapconfig.static",
        "# "
        "manager\nmap_uri=https://h:8096\nrelay=wss://r:8096\nhip=hip://p:10500\nv6=https://"
        "[2001:db8::5]:8096/x\n"
        "plain=not a url\n");
  GlobalCapture capture;
  EXPECT_TRUE(DeviceUtils::configureMapPort(443));
  EXPECT_EQ(velomar::test::readFile(path("mapconfig.static")),
            "# manager\nmap_uri=https://h:443\nrelay=wss://r:8096\nhip=hip://p:10500\n"
            "v6=https://[2001:db8::5]:443/x\nplain=not a url\n");
  // The stored URL is that of the v6 entry and not map_uri, although both were rewritten.
  EXPECT_EQ(globalValue("dirigon.url"), "https://[2001:db8::5]:443/x");
  EXPECT_NE(findLine(capture.lines, "M2MsgHandler configuring map port"), nullptr);

  // The message about an unchanged file is a debug line, so the level is raised for this one call
  // and then put back.
  BasicLog::make_logsource_instance("vncommon")->set_log_level(QVL_LOGLEVEL_DEBUG);
  EXPECT_FALSE(DeviceUtils::configureMapPort(443));
  BasicLog::make_logsource_instance("vncommon")->set_log_level(QVL_LOGLEVEL_DEFAULT);
  EXPECT_NE(findLine(capture.lines, "No change to map config"), nullptr);
}

TEST_F(ManagerUrlTest, NewPortRefusals) {
  GlobalCapture capture;
  EXPECT_FALSE(DeviceUtils::configureMapPort(443));
  EXPECT_NE(findLine(capture.lines, "could not load config file"), nullptr);

  const std::string before = "map_uri=https://h:8096\n";
  write("mapconfig.static", before);
  // Clears the message of the missing file above, so that the check below sees only what the two
  // bad ports cause.
  capture.lines.clear();
  EXPECT_FALSE(DeviceUtils::configureMapPort(0));
  EXPECT_FALSE(DeviceUtils::configureMapPort(-1));
  EXPECT_EQ(findLine(capture.lines, "could not load config file"), nullptr);

  // Digits that follow the bracket without a colon are no port, so nothing is replaced and the
  // file keeps its exact bytes.
  const std::string glued = "map_uri=https://[2001:db8::5]896/x\n";
  write("mapconfig.static", glued);
  EXPECT_FALSE(DeviceUtils::configureMapPort(443));
  EXPECT_EQ(velomar::test::readFile(path("mapconfig.static")), glued);

  // The carriage return lies inside a value. The write is refused as a whole, so the file is not
  // left half rewritten.
  const std::string crlf = "map_uri=https://h:8096/a\rmap_uri=https://evil:1\n";
  write("mapconfig.static", crlf);
  EXPECT_FALSE(DeviceUtils::configureMapPort(443));
  EXPECT_EQ(velomar::test::readFile(path("mapconfig.static")), crlf);
  EXPECT_NE(findLine(capture.lines, "refusing configuration value with a line break"), nullptr);
}

TEST(UriEscaping, PercentEncodesAllButUnreserved) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"a b&c", "a%20b%26c"}, {"AZaz09-._~", "AZaz09-._~"}, {"", ""}, {"/?#\xff", "%2F%3F%23%FF"}};
  for (const Case& c : cases) {
    std::string text = c.in;
    EXPECT_TRUE(DeviceUtils::escapeStringForURI(text));
    EXPECT_EQ(text, c.out);
  }
  // The length is given because a plain literal would end at the zero byte; the escaping has to
  // follow the string's size and turn that byte into %00.
  std::string zero("a\0b", 3);
  EXPECT_TRUE(DeviceUtils::escapeStringForURI(zero));
  EXPECT_EQ(zero, "a%00b");
}

// Two times three bytes are appended behind the "x" already there. libcurl may deliver a body in
// pieces and takes any count other than the full one as an error.
TEST(UriEscaping, WriteCallbackAppends) {
  std::string target = "x";
  char data[] = "abcdef";
  EXPECT_EQ(DeviceUtils::curlWriteCallback(data, 2, 3, &target), 6u);
  EXPECT_EQ(target, "xabcdef");
}

}  // namespace
