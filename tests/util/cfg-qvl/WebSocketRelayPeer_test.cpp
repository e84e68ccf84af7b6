// The daemon's websocket transport asks the real plug-in how to reach a
// peer: the plug-in names the loopback test relay from the peer's
// "relay_wss", a test agent on the profile's local socket resolves the
// relay's name, and a packet crosses the relay to the peer on its far side.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Background.h"
#include "PrivateMounts.h"
#include "Root.h"
#include "ScopedEnv.h"
#include "TempDir.h"
#include "TestDaemon.h"
#include "WsRelayServer.h"
#include "io/sockets-select/wsclient.h"
#include "util/cfg-qvl/ConfigMsgHandler.h"
#include "util/cfg-qvl/HipConfigPlugin.h"
#include "util/pkt_queue.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/rpc/JsonMessage.h"

namespace velomar::test {
namespace {

using namespace std::chrono_literals;

const char kOwnUidWebSocketRelayPeer[] = "QTF@61937#A1B2C3";

in6_addr hitOf(const char* text) {
  in6_addr a{};
  IPAddress(std::string(text)).copyTo(a);
  return a;
}

pkt_buf* packetFor(const in6_addr& hit, const std::string& bytes) {
  pkt_buf* p = pkt_alloc();
  p->dst_addr.sin6_family = AF_INET6;
  p->dst_addr.sin6_addr = hit;
  std::memcpy(pkt_data(p, 0), bytes.data(), bytes.size());
  p->len = static_cast<int32_t>(bytes.size());
  return p;
}

// ESP as it travels: a non-zero SPI first.
std::string espMessage(char seed) {
  return std::string("\x11\x22\x33\x44", 4) + std::string(60, seed);
}

std::vector<std::string> drain(pkt_queue* q) {
  std::vector<std::string> out;
  pkt_buf* batch[16];
  while (uint32_t n = pkt_queue_dequeue_batch(q, batch, 16))
    for (uint32_t i = 0; i < n; ++i) {
      out.emplace_back(reinterpret_cast<const char*>(pkt_cdata(batch[i], 0)),
                       static_cast<size_t>(batch[i]->len));
      free(batch[i]);
    }
  return out;
}

// One end of the relay: a transport with its two receive queues.
struct End {
  explicit End(wsclient::Options options) : client(std::move(options)) {
    EXPECT_TRUE(client.connect_pkt_queue(protocol, true));
    EXPECT_TRUE(client.connect_pkt_queue(data, false));
    client.start_thread();
  }
  ~End() {
    client.stop_thread();
    drain(protocol);
    drain(data);
    release_pkt_queue(protocol);
    release_pkt_queue(data);
  }
  void send(const in6_addr& to, const std::string& bytes) {
    pkt_buf* p = packetFor(to, bytes);
    ASSERT_EQ(pkt_queue_enqueue_batch(client.input_queue(), &p, 1), 1u);
    pkt_queue_notify(client.input_queue());
  }
  pkt_queue* protocol = alloc_pkt_queue("ws_peer_proto", 0, true);
  pkt_queue* data = alloc_pkt_queue("ws_peer_dp", 0, true);
  wsclient client;
};

// Without an underlay selection the transport connects as routing goes;
// with one it connects over the selected link, IPv4 as much as IPv6.
struct LinkCase {
  const char* name;
  const char* selected;  // the link manager's "select_underlay" list, or none
};

class WebSocketRelayPeer : public ::testing::TestWithParam<LinkCase> {};

TEST_P(WebSocketRelayPeer, TheTransportReachesThePeerThroughTheRelayThePluginNames) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    useProfile();
    TempDir dir("dev");
    ScopedEnv config("QVL_CONFIG_DIR", dir.path().c_str());
    ScopedEnv state("QVL_STATE_DIR", dir.path().c_str());
    ScopedEnv run("QVL_RUN_DIR", dir.path().c_str());
    DeviceUtils::resetCachedVars();
    dir.write("device_id", "A1B2C3\n");

    const in6_addr localHit = hitOf("2001:10::12");
    const in6_addr peerHit = hitOf("2001:10::40");
    WsRelayServer relay;  // certificate for "relay.test", on 127.0.0.1
    TempDir trust("trust");
    relay.writeTrustStore(trust.path());
    TestDaemon agent;
    agent.answer("resolve_hostname", R"({"ips": ["127.0.0.1"]})");

    // The local peer 12 and the peer 40 behind the relay, as the agent
    // hands a full configuration to the plug-in's handler.
    const std::string channels =
        std::string("{\"vantor:") + kOwnUidWebSocketRelayPeer +
        ":attributes\": {\"peer_id\": 12, \"managed\": true}, \"system::attributes\": {}, "
        "\"peer:12:attributes\": {\"name\": \"me\", \"vantor_uid\": \"" +
        kOwnUidWebSocketRelayPeer +
        "\", \"enabled\": true, \"hit\": \"2001:10::12\", \"lsi\": \"1.0.0.12\"}, "
        "\"peer:40:attributes\": {\"name\": \"p40\", \"vantor_uid\": \"QTF@61937#P40\", \"enabled\": true, "
        "\"hit\": \"2001:10::40\", \"lsi\": \"1.0.0.40\", \"relay_wss\": \"wss://relay.test:" +
        std::to_string(relay.port()) + "/ws\"}}";
    ConfigMsgHandler handler(*HipConfigPlugin::getInstance());
    JsonMessage message(R"({"msg":"config","type":"full","config":)" + channels + "}");
    handler.handle(&message);
    if (GetParam().selected != nullptr) {
      JsonMessage select(std::string(R"({"msg":"select_underlay","selected":)") + GetParam().selected + "}");
      handler.handle(&select);
    }

    // The peer's side of the relay, told where the relay is.
    const int port = relay.port();
    wsclient::Options far;
    far.peer_info = [port](const in6_addr&) {
      return WebSocketPeerInfo("relay.test", port, {IPAddress(std::string("127.0.0.1"))}, {});
    };
    far.ca_path = trust.path();
    far.local_hit = &peerHit;
    End peer(far);
    peer.send(localHit, espMessage('p'));
    ASSERT_TRUE(relay.waitFor([&] { return relay.clients().size() == 1; }, 10s));

    // This side has no peer_info of its own: the plug-in answers.
    wsclient::Options near;
    near.ca_path = trust.path();
    near.local_hit = &localHit;
    End local(near);
    local.send(peerHit, espMessage('l'));

    std::vector<std::string> got;
    ASSERT_TRUE(eventually([&] {
      for (std::string& m : drain(peer.data)) got.push_back(std::move(m));
      return !got.empty();
    }));
    EXPECT_EQ(got, std::vector<std::string>{espMessage('l')});
    EXPECT_EQ(relay.clients().size(), 2u);
    const std::vector<TestDaemon::Request> asked = agent.requests("resolve_hostname");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_NE(asked[0].params.find("\"relay.test\""), std::string::npos) << asked[0].params;
  });
}

INSTANTIATE_TEST_SUITE_P(Links, WebSocketRelayPeer,
                         ::testing::Values(LinkCase{"NoSelection", nullptr},
                                           LinkCase{"LoopbackSelected",
                                                    R"([{"iface":"lo","ip":"127.0.0.1","traffic":1}])"}),
                         [](const ::testing::TestParamInfo<LinkCase>& info) { return info.param.name; });

}  // namespace
}  // namespace velomar::test
