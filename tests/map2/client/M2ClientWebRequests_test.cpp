// Requests to the manager's web interface built from the live connection,
// run with Curler against the test manager's web interface on the session's
// own address and port; and health log lines sent as manager requests.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "map2/Curler.h"
#include "map2/client/ClientTestSupport.h"
#include "map2/platform/L3PortGroup.h"
#include "map2/platform/PortGroup.h"
#include "support/Netns.h"
#include "support/Root.h"
#include "testmgr/TestManager.h"
#include "vantor-common/qvl-basic/crypto/CryptoUtils.h"
#include "vantor-common/qvl-basic/crypto/Keystore.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"

namespace {

using clienttest::eventually;
using clienttest::feature;
using clienttest::TestPlatform;
using conntest::UriConnection;
using velomar::testmgr::ClientAuth;
using velomar::testmgr::Json;
using velomar::testmgr::ListenerOptions;
using velomar::testmgr::SessionPolicy;
using velomar::testmgr::TestManager;
using velomar::testmgr::Transport;
using velomar::testmgr::WireMessage;

const char kPassPhraseM2ClientWebRequests[] = "web request pass phrase";

// A keystore whose keys live in an OpenSSL engine.
class EngineKeystore : public Keystore {
 public:
  EngineKeystore() { engineName = "test-engine"; }
  std::string getOpensslKeyURI(const std::string& name) override { return "engine:key=" + name; }
  bool generateKey(const std::string&) override { return false; }
  EVP_PKEY* getOpensslEvpPkey(const std::string&) override { return nullptr; }
  bool isAvailable() override { return true; }
};
KeystoreFactory::Registration engineRegistration("curl-test-engine", 100000,
                                                 [] { return new EngineKeystore; });

std::vector<std::string> headers(const JsonHash& request) {
  std::vector<std::string> out;
  if (const JsonArray* list = request.getArrayValue("headers"))
    for (const JsonNode* h : *list) out.push_back(h->getValue());
  return out;
}

std::string deviceHit() {
  IPAddress hit;
  CryptoUtils::qvl_getHITFromPrivkey(hit);
  return hit.toString();
}

class WebRequestsTest : public clienttest::ClientFixture {
 protected:
  void SetUp() override {
    startClient(kPassPhraseM2ClientWebRequests);
    dropClient();
  }
  void TearDown() override {
    down();
    feature<TestPlatform>().setOverlayGroup(0, nullptr);
  }
  void down() {
    if (conn != nullptr) conn->disconnect(2);
    installed.reset();
    owner.reset();
    conn = nullptr;
  }
  // A manager listening as `options` says, reached at scheme://host:port
  // (or the unix socket), and a session with it.
  void connect(const SessionPolicy& policy, const ListenerOptions& options, const std::string& scheme,
               const std::string& host = "127.0.0.1") {
    down();
    mgr = std::make_unique<TestManager>();
    mgr->setSessionPolicy(policy);
    device.install(*mgr);
    const auto& listener = mgr->listen(options);
    owner = std::make_unique<M2Client>([this](M2Client* self) { return conn = new UriConnection(self); });
    conn->uri = options.transport == Transport::Unix
                    ? "unix://" + options.address
                    : scheme + "://" + host + ":" + std::to_string(listener.port());
    installed = std::make_unique<conntest::ScopedClient>(*owner);
    conn->configure({{"m2_message_timeout", "3600"}, {"m2_connect_timeout", "10"}});
    conn->connect();
    ASSERT_TRUE(eventually([&] { return conn->isConnectedWithSession(); }));
  }
  static ListenerOptions optionalCertificate(const std::string& address = "127.0.0.1") {
    ListenerOptions o;
    o.clientAuth = ClientAuth::Optional;
    o.address = address;
    return o;
  }
  std::unique_ptr<JsonHash> describe(const std::string& path) {
    return std::unique_ptr<JsonHash>(owner->makeAuthenticatedCurlConfig(path));
  }
  // Runs the description, with the web reply set for its path.
  void run(const JsonHash& request, Curler& curler) {
    curler.configure(&request);
    curler.doRequest();
  }
  UriConnection* conn = nullptr;
  std::unique_ptr<M2Client> owner;
  std::unique_ptr<conntest::ScopedClient> installed;
};

// With the session's cookie: the cookie and the device's HIT go as headers,
// no client certificate; the manager's web interface grants exactly that.
TEST_F(WebRequestsTest, WithASessionCookieTheHeadersCarryItAndTheManagerGrantsIt) {
  SessionPolicy policy;
  policy.mode = SessionPolicy::AuthRequired;
  connect(policy, optionalCertificate(), "https");
  const std::string cookie = conn->getSessionCookie();
  ASSERT_FALSE(cookie.empty());
  const auto request = describe("/version");
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(headers(*request),
            (std::vector<std::string>{"X-QVL-Proxy: 1", "X-QVL-Cookie: " + cookie, "x-hit: " + deviceHit()}));
  const std::string port = std::to_string(conn->getConnectedAddress().getPort());
  EXPECT_EQ(request->getStringValue("url"), "https://127.0.0.1:" + port + "/version");
  EXPECT_TRUE(request->getBoolValue("ssl_verifypeer"));
  EXPECT_FALSE(request->getBoolValue("ssl_verifyhost"));
  EXPECT_TRUE(request->contains("ssl_verifyhost"));
  EXPECT_EQ(request->getStringValue("ssl_ciphers"), "TLSv1.2@SECLEVEL=0");
  EXPECT_EQ(request->getStringValue("ca_path"), folder.dir.file("ca-certs"));
  // The connection is bound to no interface here.
  EXPECT_FALSE(request->contains("interface"));
  EXPECT_TRUE(log.has("No active Dirigon connection interface set"));
  for (const char* absent : {"sslcert", "sslkey", "keypasswd", "sslengine", "netns"})
    EXPECT_FALSE(request->contains(absent)) << absent;

  mgr->setWebReply("/version", 200, "{\"version\":\"9.9.9\"}");
  Curler curler;
  run(*request, curler);
  EXPECT_EQ(curler.getStatus(), "") << curler.getError();
  EXPECT_EQ(curler.getHttpStatus(), 200);
  EXPECT_EQ(curler.getContent(), "{\"version\":\"9.9.9\"}");
  ASSERT_EQ(mgr->webRequests().size(), 1u);
  EXPECT_TRUE(mgr->webRequests()[0].byCookie);
  EXPECT_FALSE(mgr->webRequests()[0].byCertificate);
  EXPECT_NE(mgr->webRequests()[0].head.find("X-QVL-Proxy: 1"), std::string::npos);
  EXPECT_FALSE(log.shows(cookie));

  // Another HIT, or a cookie that opened no session, is refused.
  for (const std::string& wrong : {"x-hit: 2001:db8::1", "X-QVL-Cookie: bm90IGEgY29va2ll"}) {
    SCOPED_TRACE(wrong);
    auto altered = std::unique_ptr<JsonHash>(request->clone());
    auto* list = new JsonArray;
    for (const auto& h : headers(*request))
      list->push_back(h.substr(0, h.find(':')) == wrong.substr(0, wrong.find(':')) ? wrong : h);
    altered->add("headers", list);
    run(*altered, curler);
    EXPECT_EQ(curler.getHttpStatus(), 401);
  }
  // Bound to an interface, the request binds to it by name.
  conn->setLocalInterface("lo");
  const auto bound = describe("/version");
  ASSERT_NE(bound, nullptr);
  EXPECT_EQ(bound->getStringValue("interface"), "if!lo");
  run(*bound, curler);
  EXPECT_EQ(curler.getHttpStatus(), 200);

  // A session that ended takes its cookie with it.
  const auto managerSide = mgr->latestConnection();
  conn->disconnect(1);
  ASSERT_TRUE(managerSide->waitClosed());
  run(*request, curler);
  EXPECT_EQ(curler.getHttpStatus(), 401);
}

// Without a cookie: the device's client certificate, with the key under the
// keystore's own pass phrase (not the device ID).
TEST_F(WebRequestsTest, WithoutACookieTheClientCertificateIsUsedAndGranted) {
  connect({}, optionalCertificate(), "https");
  ASSERT_TRUE(conn->getSessionCookie().empty());
  const auto request = describe("/support/upload/");
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(headers(*request), std::vector<std::string>{"X-QVL-Proxy: 1"});
  EXPECT_EQ(request->getStringValue("sslcert"), folder.dir.file("device.pem"));
  EXPECT_EQ(request->getStringValue("sslkey"), folder.dir.file("device.key"));
  EXPECT_EQ(request->getStringValue("keypasswd"), kPassPhraseM2ClientWebRequests);
  EXPECT_FALSE(request->contains("sslengine"));

  mgr->setWebReply("/support/upload/", 200, "stored");
  Curler curler;
  run(*request, curler);
  EXPECT_EQ(curler.getStatus(), "") << curler.getError();
  EXPECT_EQ(curler.getContent(), "stored");
  EXPECT_FALSE(log.shows(kPassPhraseM2ClientWebRequests));
  ASSERT_EQ(mgr->webRequests().size(), 1u);
  EXPECT_TRUE(mgr->webRequests()[0].byCertificate);

  // Neither certificate nor cookie: refused.
  auto bare = std::unique_ptr<JsonHash>(request->clone());
  bare->erase("sslcert");
  run(*bare, curler);
  EXPECT_EQ(curler.getHttpStatus(), 401);

  // A keystore with an engine names the engine and its key URI instead.
  KeystoreFactory::setActiveKeystoreType("curl-test-engine");
  const auto engine = describe("/x");
  KeystoreFactory::setActiveKeystoreType("file");
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->getStringValue("sslengine"), "test-engine");
  EXPECT_EQ(engine->getStringValue("sslkey"), "engine:key=device.key");
  EXPECT_FALSE(engine->contains("keypasswd"));

  // Without the certificate file the cookie header goes out empty.
  std::remove(folder.dir.file("device.pem").c_str());
  const auto noCert = describe("/x");
  ASSERT_NE(noCert, nullptr);
  EXPECT_EQ(headers(*noCert),
            (std::vector<std::string>{"X-QVL-Proxy: 1", "X-QVL-Cookie: ", "x-hit: " + deviceHit()}));
  EXPECT_FALSE(noCert->contains("sslcert"));
}

// An IPv6 manager address is written in brackets before the port.
TEST_F(WebRequestsTest, AnIpv6PeerIsBracketed) {
  connect({}, optionalCertificate("::1"), "https", "[::1]");
  const auto request = describe("/version");
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->getStringValue("url"),
            "https://[::1]:" + std::to_string(conn->getConnectedAddress().getPort()) + "/version");
  mgr->setWebReply("/version", 204, "");
  Curler curler;
  run(*request, curler);
  EXPECT_EQ(curler.getHttpStatus(), 204);
}

// Over the overlay (a plain socket) the request goes out from inside the
// overlay port group's namespace, or is not made without that group.
TEST_F(WebRequestsTest, OverTheOverlayTheRequestUsesThePortGroupsNamespace) {
  ListenerOptions plain;
  plain.transport = Transport::Plain;
  connect({}, plain, "hip");
  ASSERT_TRUE(conn->isHipConnection());
  EXPECT_EQ(describe("/version"), nullptr);
  EXPECT_TRUE(log.has("Could not determine overlay PG for Curl connection over HIP"));

  std::shared_ptr<PortGroup> group(PortGroup::buildPortGroup("overlay", 3, PortGroup::L3));
  ASSERT_NE(group, nullptr);
  feature<TestPlatform>().setOverlayGroup(3, group);
  const auto request = describe("/version");
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->getStringValue("url"),
            "http://127.0.0.1:" + std::to_string(conn->getConnectedAddress().getPort()) + "/version");
  EXPECT_EQ(request->getStringValue("netns"), group->getNamespace());
  for (const char* absent : {"ssl_verifypeer", "ssl_ciphers", "ca_path", "sslcert"})
    EXPECT_FALSE(request->contains(absent)) << absent;
}

// An L3 port group living in a namespace the test made.
class GroupInNamespace : public L3PortGroup {
 public:
  GroupInNamespace(const std::string& ns) : L3PortGroup("overlay", 4), ns_(ns) {}
  std::string getNamespace() const override { return ns_; }

 private:
  std::string ns_;
};

// End to end over the overlay: the manager's address and port answer only
// inside the overlay group's namespace, and the session's cookie with the
// device's HIT is granted there.
TEST_F(WebRequestsTest, OverTheOverlayTheRequestReachesTheManagerFromInsideTheNamespace) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::TestNetns ns("ovlweb");
  ns.ip({"link", "set", "lo", "up"});
  SessionPolicy policy;
  policy.mode = SessionPolicy::AuthRequired;
  ListenerOptions plain;
  plain.transport = Transport::Plain;
  connect(policy, plain, "hip");
  ASSERT_TRUE(conn->isHipConnection());
  // The same port inside the namespace: where the overlay takes requests.
  ListenerOptions inside = plain;
  inside.netns = ns.name();
  inside.port = conn->getConnectedAddress().getPort();
  mgr->listen(inside);
  mgr->setWebReply("/version", 200, "over the overlay");
  feature<TestPlatform>().setOverlayGroup(4, std::make_shared<GroupInNamespace>(ns.name()));

  const auto request = describe("/version");
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->getStringValue("netns"), ns.name());
  Curler curler;
  run(*request, curler);
  EXPECT_EQ(curler.getStatus(), "") << curler.getError();
  EXPECT_EQ(curler.getContent(), "over the overlay");
  ASSERT_EQ(mgr->webRequests().size(), 1u);
  EXPECT_TRUE(mgr->webRequests()[0].byCookie);
  EXPECT_EQ(mgr->webRequests()[0].netns, ns.name());
}

TEST_F(WebRequestsTest, NoDescriptionWithoutASessionOrOverAUnixSocket) {
  connect({}, optionalCertificate(), "https");
  conn->disconnect(1);
  EXPECT_EQ(describe("/version"), nullptr);
  EXPECT_TRUE(log.has("M2Client::makeAuthenticatedCurlConfig() - not connected to Dirigon"));

  ListenerOptions local;
  local.transport = Transport::Unix;
  local.address = folder.dir.file("mgr.sock");
  connect({}, local, "");
  EXPECT_EQ(describe("/version"), nullptr);
  EXPECT_TRUE(log.has("Curl Dirigon connection via local unix socket not supported") ||
              log.has("No active Dirigon connection info available"));
}

// A health line: "ts" with the nanoseconds as a plain number, "info" for an
// empty level, sent tracked and kept for the next session when offline.
TEST_F(WebRequestsTest, HealthLinesCarryTheirStampAndWaitForTheNextSession) {
  connect({}, optionalCertificate(), "https");
  clock.stepWall(1'700'000'000'000'005 - clock.wallTicks());
  owner->sendHealthLogMessage("upgrade started", "fwupdate", "");
  const velomar::testmgr::Match health{
      .verb = "publish", .channel = device.own("yrd_fasttrack"), .pred = [](const WireMessage& m) {
        return m.json["data"].value("type", "") == "health_data";
      }};
  const auto sent = mgr->waitFor(health);
  ASSERT_TRUE(sent.has_value());
  const Json& data = sent->json["data"];
  EXPECT_EQ(data["event"], "yrd_request");
  EXPECT_EQ(data["type"], "health_data");
  EXPECT_EQ(data["json"].get<std::string>(),
            R"([{"fwupdate":"upgrade started","level":"info","ts":"2023-11-14 22:13:20.5000"}])");

  conn->disconnect(1);
  const size_t queued = conn->resendCount();
  owner->sendHealthLogMessage("upgrade failed", "fwupdate", "error");
  EXPECT_EQ(conn->resendCount(), queued + 1);
  conn->connect();
  const auto later = mgr->waitFor(health, velomar::testmgr::kDefaultWait, 1);
  ASSERT_TRUE(later.has_value());
  EXPECT_NE(later->json["data"]["json"].get<std::string>().find(R"("level":"error")"), std::string::npos);
}

}  // namespace
