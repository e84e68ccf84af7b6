// Relayed sessions of the websocket proxy: a TCP client on the loopback
// listener, a test relay speaking "MAP2", both inside a namespace of the
// test's own (so the listener keeps its product port without clashing).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "PrivateProfile.h"
#include "map2/client/M2Client.h"
#include "map2/conn/M2Utils.h"
#include "map2/features/WebsocketMapProxyFeature.h"
#include "support/Background.h"
#include "support/Netns.h"
#include "support/Root.h"
#include "support/WsRelayServer.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/linux/LinuxNamespaces.h"

namespace {

using Impl = WebsocketMapProxyFeaturePluggableImpl;
using velomar::test::eventually;

class WsProxySession : public ::testing::Test {
 protected:
  void SetUp() override {
    VELOMAR_REQUIRE_ROOT();
    ns = std::make_unique<velomar::test::TestNetns>("wsp");
    ns->ip({"link", "set", "lo", "up"});
    inside = std::make_unique<LXNS::ScopedNamespace>(ns->name(), "test");
    velomar::test::WsRelayServer::Options options;
    options.protocol = "MAP2";
    relay = std::make_unique<velomar::test::WsRelayServer>(options);
    Impl::Environment env;
    env.resolve = [this](const std::string& name, std::vector<IPAddress>& out, unsigned short,
                         const std::string&, const IPAddress*) {
      out.clear();
      if (name == "relay.test") {
        for (const std::string& a : relayAddresses) out.emplace_back(a);
        return true;
      }
      const IPAddress literal(name);
      if (literal.isValid()) out.push_back(literal);
      return literal.isValid();
    };
    env.setting = [](const char*) { return std::string(); };
    env.isRelay = [] { return false; };
    proxy = std::make_unique<Impl>();
    proxy->setEnvironment(env);
  }

  void TearDown() override {
    if (proxy) proxy->stop();
    proxy.reset();
    relay.reset();
    inside.reset();
    ns.reset();
  }

  void startWith(const std::string& url) {
    proxy->addProxyAddress(url);
    ASSERT_TRUE(eventually([&] { return proxy->boundPort() != 0; }));
  }

  int connectLocal() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(proxy->boundPort()));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    return fd;
  }

  static std::string readSome(int fd, size_t want) {
    std::string out;
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char buffer[4096];
    while (out.size() < want) {
      const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      out.append(buffer, static_cast<size_t>(n));
    }
    return out;
  }

  std::string relayUrl() const { return "wss://relay.test:" + std::to_string(relay->port()); }

  std::vector<std::string> states() {
    std::vector<std::string> out;
    for (const auto& row : proxy->sessionRows())
      out.emplace_back(row.state, strnlen(row.state, sizeof(row.state)));
    return out;
  }

  std::vector<std::string> relayAddresses{"127.0.0.1"};
  std::unique_ptr<velomar::test::TestNetns> ns;
  std::unique_ptr<LXNS::ScopedNamespace> inside;
  std::unique_ptr<velomar::test::WsRelayServer> relay;
  std::unique_ptr<Impl> proxy;
};

TEST_F(WsProxySession, RelaysBytesBothWaysAndQueuesEarlyOnes) {
  startWith(relayUrl());
  EXPECT_EQ(proxy->boundPort(), Impl::kDefaultPort);
  const int fd = connectLocal();
  // Sent before the websocket can be up: queued, then one message per read.
  ASSERT_EQ(::send(fd, "hello", 5, 0), 5);
  ASSERT_TRUE(eventually([&] { return !relay->received().empty(); }));
  EXPECT_EQ(relay->received()[0].bytes, "hello");
  // Without a known HIT the handshake names none.
  EXPECT_EQ(relay->received()[0].from, "");
  ASSERT_TRUE(relay->sendTo("", std::string("world\0!", 7)));
  EXPECT_EQ(readSome(fd, 7), std::string("world\0!", 7));
  ASSERT_TRUE(eventually([&] {
    const auto rows = proxy->sessionRows();
    return !rows.empty() && rows.back().bytes_tx == 7 && rows.back().bytes_rx == 5;
  }));
  EXPECT_EQ(states(), (std::vector<std::string>{"ESTABLISHED"}));
  const auto row = proxy->sessionRows().back();
  EXPECT_EQ(std::string(row.relay_name), "relay.test");
  EXPECT_EQ(row.closed_at, 0);
  ::close(fd);
  ASSERT_TRUE(eventually([&] { return states() == std::vector<std::string>{"CLIENT CLOSED"}; }));
  // The websocket goes with the local connection.
  ASSERT_TRUE(eventually([&] { return relay->clients().empty(); }));
}

TEST_F(WsProxySession, RelayCloseDeliversQueuedBytesThenClosesTheClient) {
  startWith(relayUrl());
  const int fd = connectLocal();
  ASSERT_EQ(::send(fd, "x", 1, 0), 1);
  ASSERT_TRUE(eventually([&] { return !relay->received().empty(); }));
  ASSERT_TRUE(relay->sendTo("", "last words"));
  ASSERT_TRUE(relay->closeClient(""));
  EXPECT_EQ(readSome(fd, 100), "last words");
  ASSERT_TRUE(eventually([&] { return states() == std::vector<std::string>{"RELAY CLOSED"}; }));
  ::close(fd);
}

TEST_F(WsProxySession, RefusedAddressLeadsToTheNextInTheSameSession) {
  // Nothing listens on 127.0.0.2 inside the namespace.
  relayAddresses = {"127.0.0.2", "127.0.0.1"};
  startWith(relayUrl());
  const int fd = connectLocal();
  ASSERT_EQ(::send(fd, "ping", 4, 0), 4);
  ASSERT_TRUE(eventually([&] { return !relay->received().empty(); }));
  EXPECT_EQ(relay->received()[0].bytes, "ping");
  const auto rows = proxy->sessionRows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(std::string(rows[0].state).rfind("Connect error: ", 0), 0u) << rows[0].state;
  EXPECT_NE(rows[0].closed_at, 0);
  EXPECT_STREQ(rows[1].state, "ESTABLISHED");
  EXPECT_EQ(rows[1].seq, rows[0].seq + 1);
  ::close(fd);
}

TEST_F(WsProxySession, OutOfChoicesClosesTheLocalConnection) {
  relayAddresses = {"127.0.0.2"};
  startWith(relayUrl());
  const int fd = connectLocal();
  // The only address is refused: the local connection is closed.
  EXPECT_EQ(readSome(fd, 1), "");
  ASSERT_TRUE(eventually([&] {
    const auto rows = proxy->sessionRows();
    return !rows.empty() && rows.front().closed_at != 0;
  }));
  ::close(fd);
}

TEST_F(WsProxySession, FailedListenerClearsTheRunningFlag) {
  // The port is taken inside the namespace: the listener cannot be made.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(Impl::kDefaultPort);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  proxy->addProxyAddress(relayUrl());
  ASSERT_TRUE(eventually([&] { return !proxy->isRunning(); }));
  ::close(fd);
  // start() tries again, and now succeeds.
  proxy->start();
  ASSERT_TRUE(eventually([&] { return proxy->boundPort() != 0; }));
  EXPECT_TRUE(proxy->isRunning());
}

TEST_F(WsProxySession, HandshakeNamesTheDeviceHitOnceKnown) {
  M2Client client{[](M2Client*) -> M2Connection* { return nullptr; }};
  M2Client::setInstance(&client);
  JsonHash own;
  own.add("peer_id", "5");
  client.getCache()->update(M2Utils::makeVantorChannel("attributes"), own, "", false);
  JsonHash peer;
  peer.add("hit", "2001:10::1:2");
  client.getCache()->update(M2Utils::makePeerAttributesChannel(5), peer, "", false);
  startWith(relayUrl());
  const int fd = connectLocal();
  ASSERT_EQ(::send(fd, "a", 1, 0), 1);
  const bool got = eventually([&] { return !relay->received().empty(); });
  M2Client::setInstance(nullptr);
  ASSERT_TRUE(got);
  EXPECT_EQ(relay->received()[0].from, "2001:10::1:2");
  ::close(fd);
  proxy->stop();
}

TEST_F(WsProxySession, LastPeerRelayGoneStopsTheService) {
  JsonHash data;
  data.add("relay_wss", relayUrl());
  proxy->m2Updated(M2Utils::makePeerAttributesChannel(7), &data);
  ASSERT_TRUE(eventually([&] { return proxy->boundPort() != 0; }));
  JsonHash gone;
  gone.add("relay_wss", std::string());
  proxy->m2Updated(M2Utils::makePeerAttributesChannel(7), &gone);
  EXPECT_FALSE(proxy->isRunning());
  EXPECT_TRUE(proxy->proxiesSnapshot().empty());
}

// The device's own attributes channel, whose id is its UID: becoming a
// relay stops the listener, ceasing to be one starts it again.
TEST(WsProxyOwnRelayFlag, StopsAndStartsTheListener) {
  featuretest::inPrivateProfile([] {
    std::ofstream(DeviceUtils::getConfigPath("device_id")) << "dev-9\n";
    DeviceUtils::reloadIdentity();
    ASSERT_FALSE(DeviceUtils::getQTF_UID().empty());
    velomar::test::TestNetns ns("wspr");
    ns.ip({"link", "set", "lo", "up"});
    LXNS::ScopedNamespace inside(ns.name(), "test");
    Impl proxy;
    proxy.setEnvironment({[](const std::string& name, std::vector<IPAddress>& out, unsigned short,
                             const std::string&, const IPAddress*) {
                            out.assign(1, IPAddress(name));
                            return true;
                          },
                          [](const char*) { return std::string(); }, [] { return false; }});
    proxy.addProxyAddress("wss://192.0.2.1");
    ASSERT_TRUE(eventually([&] { return proxy.boundPort() != 0; }));
    const std::string own = M2Utils::makeVantorChannel("attributes");
    JsonHash relay;
    relay.add("websocket_relay", true);
    proxy.m2Updated(own, &relay);
    EXPECT_FALSE(proxy.isRunning());
    EXPECT_EQ(proxy.boundPort(), 0);
    JsonHash plain;
    plain.add("websocket_relay", false);
    proxy.m2Updated(own, &plain);
    EXPECT_TRUE(eventually([&] { return proxy.boundPort() != 0; }));
    proxy.stop();
  });
}

}  // namespace
