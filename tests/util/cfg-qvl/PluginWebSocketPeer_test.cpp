// How the websocket transport reaches a peer: the relay of the peer's
// "relay_wss", its name resolved by a test agent on the real local socket
// of the current profile, the peer's underlay addresses after the resolved
// ones, and the local links that carry HIP.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "PluginPeersFixture.h"
#include "PrivateMounts.h"
#include "Root.h"
#include "TestDaemon.h"
#include "util/cfg-qvl/WebSocketPeerInfo.h"
#include "vantor-common/qvl-basic/json/JsonNode.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"

namespace {

using plugintest::peerChannels;
using velomar::test::runInPrivateMounts;
using velomar::test::TestDaemon;

in6_addr hitOfPluginWebSocketPeer(const char* text) {
  in6_addr a{};
  IPAddress(std::string(text)).copyTo(a);
  return a;
}

LinkInfo linkPluginWebSocketPeer(const std::string& iface, const std::string& ip, int traffic) {
  std::unique_ptr<JsonNode> node(JsonUtil::parse("{\"iface\":\"" + iface + "\",\"ip\":\"" + ip +
                                                 "\",\"traffic\":" + std::to_string(traffic) + "}"));
  return LinkInfo(*node);
}

std::vector<std::string> texts(const std::vector<IPAddress>& addresses) {
  std::vector<std::string> out;
  for (const IPAddress& a : addresses) out.push_back(a.toString());
  return out;
}

std::vector<std::string> ifaces(const std::vector<LinkInfo>& links) {
  std::vector<std::string> out;
  for (const LinkInfo& l : links) out.push_back(l.iface);
  return out;
}

// The relay's name resolves to one IPv4 and one IPv6 address.
const char kResolved[] = R"({"ips": ["192.0.2.10", "2001:db8::10"]})";

class WebSocketPeers : public plugintest::PeersTest {
 protected:
  // Peer 40: the relay on port 8443 with a path; its underlay entries
  // repeat a resolved address, name a host and add one more address.
  // Peer 41: the relay without a port, no underlay entries. Peer 42: an
  // empty "relay_wss".
  void configure() {
    const std::string underlay =
        R"(, "underlay_ips": [{"ip": "192.0.2.10"}, {"ip": "peer.example"}, {"ip": "198.51.100.7"}])";
    full(peerChannels({{40, "2001:10::40", underlay + R"(, "relay_wss": "wss://relay.example:8443/hip/ws")"},
                       {41, "2001:10::41", R"(, "relay_wss": "wss://relay.example")"},
                       {42, "2001:10::42", underlay + R"(, "relay_wss": "")"}}));
  }
  void select(std::vector<LinkInfo> links) {
    qvl::ScopedLock guard(plugin().hipcfgmap_rwlock);
    plugin().lm_status.links = std::move(links);
  }
  WebSocketPeerInfo ask(const char* hit) {
    return plugin().getPeerWebSocketAddress(hitOfPluginWebSocketPeer(hit));
  }
};

TEST_F(WebSocketPeers, RelayAddressesFirstThenTheUnderlayOnesNotYetListed) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([&] {
    velomar::test::useProfile();
    TestDaemon agent;
    agent.answer("resolve_hostname", kResolved);
    configure();
    select({linkPluginWebSocketPeer("wan1", "203.0.113.1", 8), linkPluginWebSocketPeer("eth0", "10.0.0.1", 1),
            linkPluginWebSocketPeer("wwan0", "2001:db8:1::1", 9)});

    struct Case {
      const char* name;
      const char* hit;
      std::string host;
      int port;
      std::vector<std::string> addresses;
      std::vector<std::string> links;
    } cases[] = {
        // The host entry carries no address: an invalid candidate would end
        // the transport's attempts before the address after it.
        {"port and path",
         "2001:10::40",
         "relay.example",
         8443,
         {"192.0.2.10", "2001:db8::10", "198.51.100.7"},
         {"eth0", "wwan0"}},
        {"no port", "2001:10::41", "relay.example", 443, {"192.0.2.10", "2001:db8::10"}, {"eth0", "wwan0"}},
        {"empty relay_wss", "2001:10::42", "", 0, {}, {}},
        {"unknown HIT", "2001:10::99", "", 0, {}, {}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const WebSocketPeerInfo info = ask(c.hit);
      EXPECT_EQ(info.host, c.host);
      EXPECT_EQ(info.port, c.port);
      EXPECT_EQ(texts(info.addresses), c.addresses);
      EXPECT_EQ(ifaces(info.links), c.links);
    }
    const std::vector<TestDaemon::Request> asked = agent.requests("resolve_hostname");
    ASSERT_EQ(asked.size(), 2u) << "only the peers with a relay ask the agent";
    EXPECT_EQ(plugintest::canonical(asked[0].params), plugintest::canonical(R"({"name": "relay.example"})"));

    // A selection without a HIP link offers none, and the candidates then
    // come without an interface.
    select({linkPluginWebSocketPeer("wan1", "203.0.113.1", 8)});
    WebSocketPeerInfo info = ask("2001:10::41");
    EXPECT_TRUE(info.links.empty());
    EXPECT_EQ(info.next(), std::make_pair(std::string(), IPAddress(std::string("192.0.2.10"))));
  });
}

// Whatever keeps the relay's name from resolving, the peer is still offered
// through its underlay addresses.
TEST_F(WebSocketPeers, UnresolvedRelayLeavesTheUnderlayAddresses) {
  VELOMAR_REQUIRE_ROOT();
  struct Case {
    const char* name;
    void (*agent)(TestDaemon&);  // null: no agent socket at all
    qvl_loglevel level;
    const char* logged;
  } cases[] = {
      {"no agent socket", nullptr, QVL_LOGLEVEL_INFO,
       "Can't connect to vnm2 JSON RPC socket (path does not exist)"},
      {"error reply", [](TestDaemon& a) { a.fail("resolve_hostname", -32000, "no such name"); },
       QVL_LOGLEVEL_ERROR, "resolve_hostname received error response"},
      {"reply without ips",
       [](TestDaemon& a) { a.answer("resolve_hostname", R"({"name": "relay.example"})"); },
       QVL_LOGLEVEL_ERROR, "missing ips result in resolve_hostname response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runInPrivateMounts([&] {
      velomar::test::useProfile();
      std::unique_ptr<TestDaemon> agent;
      if (c.agent != nullptr) {
        agent = std::make_unique<TestDaemon>();
        c.agent(*agent);
      }
      configure();
      const size_t before = capture.snapshot().size();
      const WebSocketPeerInfo info = ask("2001:10::40");
      EXPECT_EQ(info.host, "relay.example");
      EXPECT_EQ(texts(info.addresses), (std::vector<std::string>{"192.0.2.10", "198.51.100.7"}));
      const std::vector<CapturedLine> lines = capture.snapshot();
      int matching = 0;
      for (size_t i = before; i < lines.size(); ++i)
        if (lines[i].content.find(c.logged) != std::string::npos) {
          ++matching;
          EXPECT_EQ(lines[i].level, c.level);
        }
      EXPECT_EQ(matching, 1);
      if (agent) EXPECT_EQ(agent->requests("resolve_hostname").size(), 1u);
    });
  }
}

// While the agent is asked, another thread can take the plug-in lock: a
// slow agent does not hold up every packet decision.
TEST_F(WebSocketPeers, TheLockIsFreeWhileTheAgentIsAsked) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([&] {
    velomar::test::useProfile();
    configure();
    std::atomic<int> lockFree{0}, lockHeld{0};
    TestDaemon agent;
    // The handler runs on the server's thread.
    agent.on("resolve_hostname", [&](TestDaemon::Exchange& x) {
      if (plugin().hipcfgmap_rwlock.try_lock()) {
        ++lockFree;
        plugin().hipcfgmap_rwlock.unlock();
      } else {
        ++lockHeld;
      }
      x.reply(kResolved);
    });
    const WebSocketPeerInfo info = ask("2001:10::41");
    EXPECT_EQ(texts(info.addresses), (std::vector<std::string>{"192.0.2.10", "2001:db8::10"}));
    EXPECT_EQ(lockFree.load(), 1);
    EXPECT_EQ(lockHeld.load(), 0);
  });
}

}  // namespace
