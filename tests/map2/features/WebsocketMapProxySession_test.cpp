// Relayed sessions of the websocket proxy: a TCP client on the loopback
// listener, a test relay speaking "MAP2", both inside a namespace of the
// test's own (so the listener keeps its product port without clashing).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PrivateProfile.h"
#include "map2/client/M2Client.h"
#include "map2/features/WebsocketMapProxyFeature.h"
#include "map2/features/WsProxyTestSupport.h"
#include "support/Background.h"
#include "support/ConnectProxy.h"
#include "support/Netns.h"
#include "support/Root.h"
#include "support/WsRelayServer.h"
#include "vantor-common/conn/M2Utils.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/linux/LinuxNamespaces.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"

namespace {

using Impl = WebsocketMapProxyFeaturePluggableImpl;
using velomar::test::eventually;
using namespace std::chrono_literals;

class WsProxySession : public wsproxytest::ProxyInNamespace {
 protected:
  void SetUp() override {
    VELOMAR_REQUIRE_ROOT();
    enterNamespace("wsp");
    relay = makeRelay();
    Impl::Environment env;
    env.resolve = [this](const std::string& name, std::vector<IPAddress>& out, unsigned short,
                         const std::string&, const IPAddress*) {
      if (resolving) resolving(name);
      out.clear();
      if (name == "relay.test") {
        for (const std::string& a : relayAddresses) out.emplace_back(a);
        return true;
      }
      if (name == "proxy.test") {
        out.emplace_back("127.0.0.1");
        return true;
      }
      const IPAddress literal(name);
      if (literal.isValid()) out.push_back(literal);
      return literal.isValid();
    };
    env.setting = [this](const char* key) {
      std::lock_guard<std::mutex> lock(settingsMutex);
      return settings[key];
    };
    env.isRelay = [this] { return isRelay.load(); };
    makeProxy(env);
  }

  void startWith(const std::string& url) {
    proxy->addProxyAddress(url);
    ASSERT_TRUE(eventually([&] { return proxy->boundPort() != 0; }));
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

  std::vector<std::string> states() {
    std::vector<std::string> out;
    for (const auto& row : proxy->sessionRows())
      out.emplace_back(row.state, strnlen(row.state, sizeof(row.state)));
    return out;
  }

  void set(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> lock(settingsMutex);
    settings[key] = value;
  }

  // One local connection's bytes reach the relay.
  void relayOneSession(const std::string& bytes) {
    const size_t before = relay->received().size();
    const int fd = connectLocal();
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    ASSERT_TRUE(eventually([&] { return relay->received().size() > before; }));
    EXPECT_EQ(relay->received().back().bytes, bytes);
    ::close(fd);
  }

  std::vector<std::string> relayAddresses{"127.0.0.1"};
  // Called on the service thread before each resolution; set before start.
  std::function<void(const std::string&)> resolving;
  std::mutex settingsMutex;
  std::map<std::string, std::string> settings;
  std::atomic<bool> isRelay{false};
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

// A session's source address: one the host lacks (an underlay address
// gone) fails that session's bind only, and the next choice carries it;
// an underlay known by its interface alone reaches an IPv4 relay.
struct SourceCase {
  const char* name;
  const char* underlays;
  size_t rows;  // the session's rows: one per choice tried
};
class WsProxySessionSource : public WsProxySession, public ::testing::WithParamInterface<SourceCase> {};

TEST_P(WsProxySessionSource, TheSessionIsCarriedAndTheProxyStaysUp) {
  GlobalCapture log;
  // What the proxy said, when the case fails.
  struct DumpOnFailure {
    GlobalCapture& log;
    ~DumpOnFailure() {
      if (!::testing::Test::HasFailure()) return;
      for (const CapturedLine& line : log.snapshot()) std::cout << line.content << "\n";
    }
  } dump{log};
  std::unique_ptr<JsonNode> node(JsonUtil::parse(GetParam().underlays));
  ASSERT_NE(node, nullptr);
  proxy->selectUnderlay(*node->cast<JsonArray>());
  startWith(relayUrl());
  const int fd = connectLocal();
  ASSERT_EQ(::send(fd, "ping", 4, 0), 4);
  ASSERT_TRUE(eventually([&] { return !relay->received().empty(); }));
  EXPECT_EQ(relay->received()[0].bytes, "ping");
  EXPECT_TRUE(proxy->isRunning());
  EXPECT_NE(proxy->boundPort(), 0);
  const auto rows = proxy->sessionRows();
  ASSERT_EQ(rows.size(), GetParam().rows);
  EXPECT_STREQ(rows.back().state, "ESTABLISHED");
  ::close(fd);
  // Still serving: the next session is carried too.
  relayOneSession("again");
  EXPECT_TRUE(proxy->isRunning());
  for (const CapturedLine& line : log.snapshot()) {
    EXPECT_EQ(line.content.find("Shutting down WebsocketMapProxy"), std::string::npos) << line.content;
    EXPECT_EQ(line.content.find("lsof"), std::string::npos) << line.content;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WsProxySessionSource,
    ::testing::Values(SourceCase{"AnAddressTheHostLacksThenLoopback",
                                 R"([{"iface":"lo","ip":"192.0.2.77/24"},{"iface":"lo","ip":"127.0.0.1/8"}])",
                                 2},
                      SourceCase{"AnInterfaceWithoutAnAddress", R"([{"iface":"lo","ip":""}])", 1},
                      SourceCase{"NoUnderlayKnown", R"([])", 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WsProxySession, OutOfChoicesClosesTheLocalConnection) {
  relayAddresses = {"127.0.0.2"};
  startWith(relayUrl());
  const int fd = connectLocal();
  // The only address is refused: the local connection is closed in order
  // (a read of 0), long before the receive time-out (-1, EAGAIN).
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  char byte = 0;
  EXPECT_EQ(::recv(fd, &byte, 1, 0), 0) << std::strerror(errno);
  ASSERT_TRUE(eventually([&] {
    const auto rows = proxy->sessionRows();
    return !rows.empty() && rows.front().closed_at != 0;
  }));
  ::close(fd);
}

// A local client that only writes, through a relay that echoes: both
// queues reach their limit and reading from the other side pauses, so the
// writer is held back instead of the proxy holding everything; read back
// afterwards, every byte arrives in order.
TEST_F(WsProxySession, QueuesPauseTheOtherSideAboveTheirLimit) {
  // Small socket buffers in the namespace, so the queues fill first.
  ASSERT_TRUE(
      ns->exec({"sysctl", "-qw", "net.ipv4.tcp_rmem=4096 16384 65536", "net.ipv4.tcp_wmem=4096 16384 65536"})
          .ok());
  velomar::test::WsRelayServer::Options options;
  options.protocol = "MAP2";
  options.echo = true;
  relay = std::make_unique<velomar::test::WsRelayServer>(options);
  startWith(relayUrl());
  const int fd = connectLocal();
  constexpr size_t kTotal = 16 * Impl::Session::kQueueLimit;
  std::string sent(kTotal, '\0');
  for (size_t i = 0; i < kTotal; ++i) sent[i] = static_cast<char>((i * 7 + i / 4093) & 0xFF);
  std::atomic<bool> written{false};
  std::thread writer([&] {
    for (size_t at = 0; at < kTotal;) {
      const ssize_t n = ::send(fd, sent.data() + at, std::min<size_t>(16384, kTotal - at), MSG_NOSIGNAL);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    written = true;
  });
  // Held back: both queues reach the limit while the writer is not done.
  // Without the pause the proxy takes everything and the writer finishes.
  const bool bothFull = eventually([&] {
    const auto [toRelay, toLocal] = proxy->queuePeaks();
    return written || (toRelay >= Impl::Session::kQueueLimit && toLocal >= Impl::Session::kQueueLimit);
  });
  const std::string back = readSome(fd, kTotal);
  writer.join();
  ::close(fd);
  ASSERT_TRUE(bothFull);
  EXPECT_TRUE(back == sent) << back.size() << " of " << kTotal << " bytes came back in order";
  // At most one read or one message beyond the limit.
  const auto [toRelay, toLocal] = proxy->queuePeaks();
  EXPECT_LE(toRelay, Impl::Session::kQueueLimit + 65536);
  EXPECT_LE(toLocal, Impl::Session::kQueueLimit + 65536);
}

// "http_proxy" with an address is the client side's setting, taken when the
// service starts: a change applies once changeHTTPProxy restarts it, which
// it does only while running and not a relay itself.
TEST_F(WsProxySession, ChangedHttpProxyIsTakenByTheRestart) {
  velomar::test::ConnectProxy http;
  proxy->changeHTTPProxy();
  EXPECT_FALSE(proxy->isRunning()) << "not started by a change";
  startWith(relayUrl());
  relayOneSession("direct");
  EXPECT_TRUE(http.targets().empty());

  set("http_proxy", "http://127.0.0.1:" + std::to_string(http.port()));
  isRelay = true;
  proxy->changeHTTPProxy();
  relayOneSession("still direct");
  EXPECT_TRUE(http.targets().empty()) << "a relay keeps its service as it is";

  isRelay = false;
  proxy->changeHTTPProxy();
  ASSERT_TRUE(eventually([&] { return proxy->boundPort() != 0; }));
  relayOneSession("through the proxy");
  EXPECT_EQ(http.targets(), std::vector<std::string>{"127.0.0.1:" + std::to_string(relay->port())});
}

// A named "http_proxy" is resolved with the relay's addresses, on the same
// underlay, and set for each connection.
TEST_F(WsProxySession, NamedHttpProxyIsResolvedForTheConnection) {
  velomar::test::ConnectProxy http;
  set("http_proxy", "http://proxy.test:" + std::to_string(http.port()));
  startWith(relayUrl());
  relayOneSession("through the proxy");
  EXPECT_EQ(http.targets(), std::vector<std::string>{"127.0.0.1:" + std::to_string(relay->port())});
}

// A factory reset stops the listener and forgets every relay, also those
// added without a peer, which nothing else removes.
TEST_F(WsProxySession, FactoryResetStopsAndForgetsEveryRelay) {
  startWith(relayUrl());
  proxy->addProxyAddress(relayUrl());
  relayOneSession("before");
  proxy->factoryReset();
  EXPECT_FALSE(proxy->isRunning());
  EXPECT_EQ(proxy->boundPort(), 0);
  EXPECT_TRUE(proxy->proxiesSnapshot().empty());
  EXPECT_EQ(proxy->getActiveProxy(), "");
  // A relay learnt afterwards starts it again.
  startWith(relayUrl());
  ASSERT_EQ(proxy->proxiesSnapshot().size(), 1u);
  EXPECT_EQ(proxy->proxiesSnapshot()[0].anonymous_refs, 1);
  relayOneSession("after");
}

// Another user of the websocket library in the process, made as the HIP
// relay client makes its own (neither does the library's global TLS set-up,
// which, done again while another context lives, leaves client TLS
// contexts unfreed): sessions still relay across a restart, and both free
// what they made (LeakSanitizer checks it when the program ends).
TEST_F(WsProxySession, RestartsBesideAnotherWebsocketClientFreeTheirTls) {
  static lws_protocols protocols[] = {
      {"other", [](lws*, lws_callback_reasons, void*, void*, size_t) { return 0; }, 0, 4096, 0, nullptr, 0},
      {nullptr, nullptr, 0, 0, 0, nullptr, 0}};
  lws_context_creation_info info{};
  info.options = LWS_SERVER_OPTION_SKIP_SERVER_CANONICAL_NAME | LWS_SERVER_OPTION_EXPLICIT_VHOSTS;
  info.port = CONTEXT_PORT_NO_LISTEN;
  lws_context* other = lws_create_context(&info);
  ASSERT_NE(other, nullptr);
  lws_context_creation_info client{};
  client.options = LWS_SERVER_OPTION_SKIP_SERVER_CANONICAL_NAME | LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT;
  client.vhost_name = "client";
  client.port = CONTEXT_PORT_NO_LISTEN;
  client.protocols = protocols;
  EXPECT_NE(lws_create_vhost(other, &client), nullptr);
  startWith(relayUrl());
  relayOneSession("first run");
  proxy->stop();
  proxy->start();
  ASSERT_TRUE(eventually([&] { return proxy->boundPort() != 0; }));
  relayOneSession("second run");
  proxy->stop();
  lws_context_destroy(other);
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

// Sessions that meet their stopping loop: a client the last service call
// accepts gets no relay connection (the context it would be made on is
// about to go), and the attempt that the context's end fails moves no
// session on to another choice.
TEST_F(WsProxySession, AClientAcceptedWhileTheLoopStopsGetsNoRelayConnection) {
  GlobalCapture log;
  // The first session's resolution holds the service thread until the stop
  // has begun (30 s at most, however the test ends); the second client waits
  // in the listener's backlog meanwhile and is accepted in the same service
  // call.
  struct Hold {
    std::mutex mutex;
    std::condition_variable changed;
    int resolutions = 0;
    bool held = false;
    bool released = false;
    void release() {
      std::lock_guard<std::mutex> lock(mutex);
      released = true;
      changed.notify_all();
    }
  };
  const auto hold = std::make_shared<Hold>();
  resolving = [hold](const std::string& name) {
    std::unique_lock<std::mutex> lock(hold->mutex);
    if (name != "relay.test" || hold->resolutions++ != 0) return;
    hold->held = true;
    hold->changed.notify_all();
    hold->changed.wait_for(lock, 30s, [&] { return hold->released; });
  };
  struct ReleaseAtEnd {
    std::shared_ptr<Hold> hold;
    ~ReleaseAtEnd() { hold->release(); }
  } const letGo{hold};
  startWith(relayUrl());
  const int first = connectLocal();
  {
    std::unique_lock<std::mutex> lock(hold->mutex);
    ASSERT_TRUE(hold->changed.wait_for(lock, 30s, [&] { return hold->held; }));
  }
  const int second = connectLocal();
  auto stopped = std::async(std::launch::async, [&] { proxy->stop(); });
  const bool stopping = eventually([&] { return !proxy->isRunning(); });
  hold->release();
  ASSERT_TRUE(stopping);
  ASSERT_EQ(stopped.wait_for(30s), std::future_status::ready) << "the stop ends the service thread";
  stopped.wait();
  const auto lines = log.snapshot();
  const auto connecting = std::count_if(lines.begin(), lines.end(), [](const CapturedLine& line) {
    return line.content.find("connect_ws connecting to WSS relay") != std::string::npos;
  });
  EXPECT_EQ(connecting, 1) << "only the session that began before the stop connects";
  // The second client's row (known by its port): accepted, no relay chosen.
  sockaddr_in own{};
  socklen_t len = sizeof(own);
  ASSERT_EQ(::getsockname(second, reinterpret_cast<sockaddr*>(&own), &len), 0);
  const auto rows = proxy->sessionRows();
  const auto row = std::find_if(rows.begin(), rows.end(), [&](const Impl::Session::Stats& r) {
    sockaddr_in client{};
    std::memcpy(&client, r.client_addr, sizeof(client));
    return client.sin_port == own.sin_port;
  });
  ASSERT_NE(row, rows.end()) << "the second client was accepted";
  EXPECT_EQ(strnlen(row->relay_name, sizeof(row->relay_name)), 0u) << "no relay chosen for the second client";
  // The first session's attempt fails as the context goes, which moves it
  // on to no other choice: the relay's address stays the current one.
  const auto proxies = proxy->proxiesSnapshot();
  ASSERT_EQ(proxies.size(), 1u);
  EXPECT_EQ(proxies[0].ips.size(), 1u);
  EXPECT_EQ(proxies[0].ip_it, 0u) << "the stop kept the relay address chosen";
  EXPECT_EQ(hold->resolutions, 1);
  ::close(first);
  ::close(second);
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

// A device that is itself a websocket relay never listens, whichever way a
// relay reaches its table.
TEST_F(WsProxySession, ARelayDeviceOpensNoListenerForARelayAddressOrAPeersRelay) {
  isRelay = true;
  proxy->addProxyAddress(relayUrl());
  EXPECT_FALSE(proxy->isRunning()) << "relay address";
  JsonHash data;
  data.add("relay_wss", "wss://relay.test:443");
  proxy->m2Updated(M2Utils::makePeerAttributesChannel(7), &data);
  EXPECT_FALSE(proxy->isRunning()) << "peer's relay";
  EXPECT_EQ(proxy->proxiesSnapshot().size(), 2u);
  EXPECT_EQ(proxy->boundPort(), 0);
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
