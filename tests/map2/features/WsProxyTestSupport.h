// What the websocket proxy's fixtures share: a namespace of the test's own
// with its loopback up, entered for the test (so the proxy's listener keeps
// its product port without clashing), a test relay speaking "MAP2" and the
// proxy under test.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>

#include "map2/features/WebsocketMapProxyFeature.h"
#include "support/Netns.h"
#include "support/WsRelayServer.h"
#include "vantor-common/qvl-basic/linux/LinuxNamespaces.h"

namespace wsproxytest {

class ProxyInNamespace : public ::testing::Test {
 protected:
  using Proxy = WebsocketMapProxyFeaturePluggableImpl;

  // A fresh namespace named after `prefix`, its loopback up, entered.
  void enterNamespace(const std::string& prefix) {
    ns = std::make_unique<velomar::test::TestNetns>(prefix);
    ns->ip({"link", "set", "lo", "up"});
    inside = std::make_unique<LXNS::ScopedNamespace>(ns->name(), "test");
  }
  // A relay speaking "MAP2"; given a port, each of its sessions goes on to
  // that TCP port on 127.0.0.1, its bytes back in frames of `frameSize`
  // (0: as they come; a shorter frame once that port is quiet for
  // `shortFrameAfter`), each session's first held after `holdFirstFrameAfter`
  // bytes until the relay's release().
  static std::unique_ptr<velomar::test::WsRelayServer> makeRelay(
      int forwardPort = 0, size_t frameSize = 0,
      std::chrono::milliseconds shortFrameAfter = std::chrono::milliseconds(20),
      size_t holdFirstFrameAfter = 0) {
    velomar::test::WsRelayServer::Options options;
    options.protocol = "MAP2";
    options.forward_port = forwardPort;
    options.frame_size = frameSize;
    options.short_frame_after = shortFrameAfter;
    options.hold_first_frame_after = holdFirstFrameAfter;
    return std::make_unique<velomar::test::WsRelayServer>(options);
  }
  void makeProxy(const Proxy::Environment& env) {
    proxy = std::make_unique<Proxy>();
    proxy->setEnvironment(env);
  }
  std::string relayUrl() const { return "wss://relay.test:" + std::to_string(relay->port()); }

  // A TCP client of the proxy's local listener.
  int connectLocal() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(proxy->boundPort()));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    return fd;
  }

  // The proxy stops before its relay goes, and both before the namespace.
  void stopProxyAndRelay() {
    if (proxy) proxy->stop();
    proxy.reset();
    relay.reset();
  }
  void leaveNamespace() {
    inside.reset();
    ns.reset();
  }
  void TearDown() override {
    stopProxyAndRelay();
    leaveNamespace();
  }

  std::unique_ptr<velomar::test::TestNetns> ns;
  std::unique_ptr<LXNS::ScopedNamespace> inside;
  std::unique_ptr<velomar::test::WsRelayServer> relay;
  std::unique_ptr<Proxy> proxy;
};

}  // namespace wsproxytest
