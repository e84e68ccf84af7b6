// The plug-in towards the agent around the manager: the signed address of
// the manager's access portal handed to the application's event sink,
// whether the agent's manager connection is up ("map_connection_status" on
// the profile's socket), and the request to reconnect.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "AgentSocket.h"
#include "Background.h"
#include "PluginDeviceFixture.h"
#include "PluginTestSupport.h"
#include "PrivateMounts.h"
#include "Root.h"
#include "map2/client/M2MsgHandler.h"
#include "map2/service/AppMgrEvents.h"
#include "util/cfg-qvl/hip_cfg.h"
#include "vantor-common/qvl-basic/crypto/CryptoUtils.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcDispatcher.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcMessage.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcServer.h"

namespace {

using namespace plugintest;
using namespace std::chrono_literals;

// Keeps the addresses in order of arrival and ignores the other events. The registered pointer is
// process-wide, so the sink must be unregistered before it is destroyed.
class UriSink : public AppMgrEventsInterface {
 public:
  bool onUserRequest(int, const std::map<std::string, std::string>&, bool) override { return false; }
  void onStatus(int, int, const std::string&) override {}
  void onLandingPageURI(const std::string& uri) override { uris.push_back(uri); }
  std::vector<std::string> uris;
};

std::string base64Of(const std::string& text) {
  std::ostringstream out;
  CryptoUtils::qvl_base64Encode(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out);
  return out.str();
}

// Percent-escapes undone; false for a "%" not followed by two hex digits.
bool unescape(const std::string& text, std::string& out) {
  out.clear();
  // "a%2B" shows the steps: "a" is copied, "%" at index 1 has two characters after it, "2B" is
  // read as 0x2B and appended as "+", and i skips both digits. A "%" with fewer than two
  // characters left fails.
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return false;
    unsigned value = 0;
    if (std::sscanf(text.substr(i + 1, 2).c_str(), "%2x", &value) != 1) return false;
    out += static_cast<char>(value);
    i += 2;
  }
  return true;
}

// What the portal checks: +, / and = percent-escaped, nothing else.
std::string escapedBase64(const std::string& b64) {
  // These three are the characters of standard base64 that have a meaning of their own in a query
  // string; letters and digits pass unchanged.
  std::string out;
  for (char c : b64) {
    if (c == '+') {
      out += "%2B";
    } else if (c == '/') {
      out += "%2F";
    } else if (c == '=') {
      out += "%3D";
    } else {
      out += c;
    }
  }
  return out;
}

class LandingPageTest : public PluginDeviceTest {
 protected:
  LandingPageTest() {
    // Written in the constructor because the plug-in is made on the first plugin() call, by which
    // time its files have to exist.
    write("mapconfig.static", "map_uri=https://mgr.example.net:8443\n");
    AppMgrEventsInterface::registerSink(&sink);
  }
  // Runs before the member `sink` is destroyed and before the base class destroys the plug-in, so
  // no event can reach a dead sink.
  ~LandingPageTest() override { AppMgrEventsInterface::registerSink(nullptr); }
  UriSink sink;
};

// Host and scheme come from map_uri, while its port 8443 is not carried into the portal's address.
const char kPrefix[] = "https://mgr.example.net/access_portal?token=";

TEST_F(LandingPageTest, SignedTokenEscapedIntoThePortalAddress) {
  write("device.key", unencryptedPem(crypto_test::sharedKey(0)));
  plugin().figureLandingPageURI();
  ASSERT_EQ(sink.uris.size(), 1u);
  const std::string& uri = sink.uris[0];
  ASSERT_EQ(uri.rfind(kPrefix, 0), 0u) << uri;
  // Escaped base64 contains neither "&" nor "=", so the first "&sig=" is the real separator
  // between token and signature.
  const size_t sigAt = uri.find("&sig=");
  ASSERT_NE(sigAt, std::string::npos) << uri;
  // sizeof counts the terminating zero, hence the - 1; the + 5 below is the length of "&sig=".
  const std::string escapedToken = uri.substr(sizeof kPrefix - 1, sigAt - (sizeof kPrefix - 1));
  const std::string escapedSig = uri.substr(sigAt + 5);

  // The manual clock's wall time: 1'700'000'000 s after 1970.
  const std::string tokenText = R"({"uid":"QTF@61937#A1B2C3","ts":"2023-11-14T22:13:20Z"})";
  const std::string token = base64Of(tokenText);
  EXPECT_EQ(escapedToken, escapedBase64(token));
  std::string sig;
  ASSERT_TRUE(unescape(escapedSig, sig));
  // Undoing the escapes and applying them again must give the same text, which shows that no other
  // character was escaped and that hex digits are in upper case.
  EXPECT_EQ(escapedSig, escapedBase64(sig));
  // 256 is 85 * 3 + 1, so one byte is left over and the base64 text ends in "==".
  EXPECT_NE(escapedSig.find("%3D"), std::string::npos) << "a 256-byte signature ends in padding";
  EXPECT_EQ(escapedSig.find_first_of("+/="), std::string::npos);

  // The device's public key verifies the signature over the base64 token.
  const CryptoUtils::PkeyPtr pub =
      CryptoUtils::getPublicKeyFromPEM(crypto_test::publicPem(crypto_test::sharedKey(0)));
  ASSERT_TRUE(pub);
  EXPECT_TRUE(CryptoUtils::qvl_validateSignature(
      pub, reinterpret_cast<const unsigned char*>(token.data()), token.size(),
      reinterpret_cast<const unsigned char*>(sig.data()), sig.size(), true));
  // A second key has to be refused, or the check above would also pass with a validation that
  // accepts everything.
  const CryptoUtils::PkeyPtr other =
      CryptoUtils::getPublicKeyFromPEM(crypto_test::publicPem(crypto_test::sharedKey(1)));
  EXPECT_FALSE(CryptoUtils::qvl_validateSignature(
      other, reinterpret_cast<const unsigned char*>(token.data()), token.size(),
      reinterpret_cast<const unsigned char*>(sig.data()), sig.size(), true));
}

TEST_F(LandingPageTest, SameUriWithinOneSecondNewOneAfter) {
  write("device.key", unencryptedPem(crypto_test::sharedKey(0)));
  plugin().figureLandingPageURI();
  // The clock starts on a whole second and the token's time has no fraction: 999'999 microseconds
  // later it still reads 22:13:20, and one more makes it 22:13:21.
  clock.stepWall(999'999);
  plugin().figureLandingPageURI();
  clock.stepWall(1);
  plugin().figureLandingPageURI();
  ASSERT_EQ(sink.uris.size(), 3u);
  // The whole address is compared, so the signature has to be the same for the same token as well.
  EXPECT_EQ(sink.uris[1], sink.uris[0]);
  EXPECT_NE(sink.uris[2], sink.uris[0]);
  const std::string next =
      escapedBase64(base64Of(R"({"uid":"QTF@61937#A1B2C3","ts":"2023-11-14T22:13:21Z"})"));
  EXPECT_EQ(sink.uris[2].rfind(std::string(kPrefix) + next + "&sig=", 0), 0u) << sink.uris[2];
}

TEST_F(LandingPageTest, NoUriWhenTheDeviceKeyCannotSign) {
  // The file exists but holds no PEM key. An address without a valid signature must not reach the
  // sink: it stays empty and one line is logged.
  write("device.key", "not a key\n");
  plugin().figureLandingPageURI();
  EXPECT_TRUE(sink.uris.empty());
  EXPECT_EQ(countLogged(capture.lines, "figureLandingPageURI: the device key cannot sign"), 1);
}

TEST_F(LandingPageTest, ManagerConnectionAsTheAgentReportsIt) {
  VELOMAR_REQUIRE_ROOT();
  HipConfigPlugin& p = plugin();
  velomar::test::runInPrivateMounts([&] {
    velomar::test::useProfile();
    capture.lines.clear();
    // Nothing listens yet in the private mounts, so the missing socket has to read as "not
    // connected" and not as a failure of the call.
    EXPECT_FALSE(p.checkDirigonConnection()) << "no socket";
    EXPECT_EQ(countLogged(capture.snapshot(), "Can't connect to vnm2 JSON RPC socket (path does not exist)"),
              1);

    struct Case {
      const char* name;
      const char* result;  // null: the error below
      bool connected;
    };
    // Only the JSON value true counts as connected; a missing member, the string "true" and an
    // error reply all come out as false.
    const Case cases[] = {
        {"no member", "{}", false},
        {"connected", R"({"connected": true})", true},
        {"not connected", R"({"connected": false})", false},
        {"not a bool", R"({"connected": "true"})", false},
        {"error reply", nullptr, false},
    };
    // The handler reads the case through this pointer, captured by reference, so it has to be set
    // before each request is made.
    const Case* current = nullptr;
    JsonRpcDispatcher::Binding binding("map_connection_status", [&](JsonRpcMessage* m) {
      if (current->result == nullptr) {
        m->replyError(-32000, "not ready");
      } else {
        m->replyResult(current->result);
      }
    });
    JsonRpcServer server(plugintest::kAgentSocket);
    ASSERT_TRUE(server.listen());
    // Without the wait the first case could run before the socket accepts connections, and get its
    // false for the wrong reason.
    ASSERT_TRUE(velomar::test::waitFor(plugintest::agentSocketListening, 30s));
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      current = &c;
      capture.lines.clear();
      EXPECT_EQ(p.checkDirigonConnection(), c.connected);
      if (c.result == nullptr) EXPECT_EQ(countLogged(capture.snapshot(), "not ready (-32000)"), 1);
    }
    // Stopped while `current` and the binding still exist, since the handler uses both the pointer
    // and the case it points to.
    server.shutdownAndWait();
  });
}

TEST_F(LandingPageTest, ReconnectAsksTheAgentTheFlatFunctionNothing) {
  // The handler's queue belongs to the process, so messages of earlier tests are taken out before
  // anything is compared.
  QueueTaker::take(*M2MsgHandler::getInstance());
  // The flat function reports 1 without queueing a message; the plug-in's method returns the same
  // 1 but leaves exactly one request for the agent.
  EXPECT_EQ(hipcfg_reconnect_dirigon(), 1);
  EXPECT_TRUE(QueueTaker::take(*M2MsgHandler::getInstance()).empty());
  EXPECT_EQ(plugin().reconnectDirigon(), 1);
  EXPECT_EQ(QueueTaker::take(*M2MsgHandler::getInstance()),
            std::vector<std::string>{canonical(R"({"msg":"reconnect_dirigon"})")});
}

}  // namespace
