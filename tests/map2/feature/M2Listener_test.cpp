// Channel listeners: matching, call order and the table's listing over the
// local JSON-RPC socket.
#include "map2/feature/M2Listener.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "support/Listening.h"
#include "support/PrivateMounts.h"
#include "support/Root.h"
#include "support/TempDir.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonScalar.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcClient.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcMessage.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcServer.h"

namespace {

// Every call of every recorder, in call order.
std::vector<std::string>& calls() {
  static std::vector<std::string> log;
  return log;
}

class Recorder : public M2ListenerInterface {
 public:
  explicit Recorder(std::string name) : name_(std::move(name)) {}
  void m2Updated(const std::string& channel, const JsonHash*) override {
    calls().push_back(name_ + "@" + channel);
  }

 private:
  std::string name_;
};

// The table is process-wide: each test takes its subscriptions back out.
class M2ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override { calls().clear(); }
  void TearDown() override {
    for (Recorder* r : {&a, &b, &c}) M2Listener::unsubscribe(r, "", "", "", "");
    for (const auto& [type, id, channelAttribute, attribute] : subscribed)
      for (Recorder* r : {&a, &b, &c}) M2Listener::unsubscribe(r, type, id, channelAttribute, attribute);
  }
  void subscribe(Recorder& r, const std::string& type, const std::string& id,
                 const std::string& channelAttribute, const std::string& attribute) {
    M2Listener::subscribe(&r, type, id, channelAttribute, attribute);
    subscribed.push_back({type, id, channelAttribute, attribute});
  }
  static std::unique_ptr<JsonHash> data(const char* json) {
    return std::unique_ptr<JsonHash>(dynamic_cast<JsonHash*>(JsonUtil::parse(json)));
  }

  Recorder a{"a"}, b{"b"}, c{"c"};
  struct Key {
    std::string type, id, channelAttribute, attribute;
  };
  std::vector<Key> subscribed;
};

TEST_F(M2ListenerTest, UpdatesReachTheMatchingSubscriptionsOnly) {
  subscribe(a, "peer", "", "attributes", "relay_wss");  // any peer, one member
  subscribe(b, "peer", "12", "attributes", "");         // one channel, any data
  subscribe(c, "", "", "", "");                         // everything with a valid name
  struct Case {
    const char* channel;
    const char* data;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      // Keys sort by type, channel attribute, attribute, id: b's empty
      // attribute comes before a's.
      {"peer:12:attributes",
       R"({"relay_wss":1})",
       {"c@peer:12:attributes", "b@peer:12:attributes", "a@peer:12:attributes"}},
      {"peer:12:attributes", R"({"underlay_ips":[]})", {"c@peer:12:attributes", "b@peer:12:attributes"}},
      {"peer:13:attributes", R"({"relay_wss":1})", {"c@peer:13:attributes", "a@peer:13:attributes"}},
      {"peer:13:attributes", R"({})", {"c@peer:13:attributes"}},
      // An empty part of the update matches every subscription's part.
      {"peer:12:", R"({})", {"c@peer:12:", "b@peer:12:"}},
      {"vantor:9:attributes", R"({"relay_wss":1})", {"c@vantor:9:attributes"}},
      // Names that do not split reach nobody.
      {"peer", R"({"relay_wss":1})", {}},
      {"peer:12", R"({"relay_wss":1})", {}},
      {"peer:", R"({"relay_wss":1})", {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.channel) + " " + k.data);
    calls().clear();
    M2Listener::m2Updated(k.channel, data(k.data).get());
    EXPECT_EQ(calls(), k.expected);
  }
}

TEST_F(M2ListenerTest, CallOrderIsKeyOrderThenSubscriptionOrder) {
  // Keys sort by type, channel attribute, attribute, id.
  subscribe(c, "peer", "12", "attributes", "");
  subscribe(b, "peer", "", "attributes", "");
  subscribe(a, "peer", "", "attributes", "");
  subscribe(a, "peer", "", "attributes", "");  // twice under one key: called twice
  subscribe(c, "peer", "", "", "");
  subscribe(b, "device", "", "", "");  // a type sorting before the update's
  subscribe(b, "vantor", "", "", "");  // and one after it
  M2Listener::m2Updated("peer:12:attributes", data("{}").get());
  EXPECT_EQ(calls(),
            (std::vector<std::string>{"c@peer:12:attributes", "b@peer:12:attributes", "a@peer:12:attributes",
                                      "a@peer:12:attributes", "c@peer:12:attributes"}));
}

TEST_F(M2ListenerTest, ChannelFormSplitsTheNameAndRefusesBadOnes) {
  M2Listener::subscribe(&a, "peer:12:attributes", "relay_wss");
  M2Listener::subscribe(&b, "peer12attributes", "");  // registers nothing
  subscribed.push_back({"peer", "12", "attributes", "relay_wss"});
  M2Listener::m2Updated("peer:12:attributes", data(R"({"relay_wss":1})").get());
  EXPECT_EQ(calls(), (std::vector<std::string>{"a@peer:12:attributes"}));

  M2Listener::unsubscribe(&a, "peer:12:attributes", "relay_wss");
  calls().clear();
  M2Listener::m2Updated("peer:12:attributes", data(R"({"relay_wss":1})").get());
  EXPECT_TRUE(calls().empty());
}

TEST_F(M2ListenerTest, UnsubscribingAlsoDropsTheCatchAll) {
  subscribe(a, "", "", "", "");
  subscribe(a, "peer", "1", "attributes", "");
  subscribe(a, "peer", "2", "attributes", "");
  subscribe(b, "", "", "", "");
  M2Listener::unsubscribe(&a, "peer", "1", "attributes", "");
  M2Listener::m2Updated("peer:2:attributes", data("{}").get());
  EXPECT_EQ(calls(), (std::vector<std::string>{"b@peer:2:attributes", "a@peer:2:attributes"}));
}

// The listing, asked over the agent's socket as the shell asks it; checked
// in the forked child that serves it.
void expectListing(const std::string& expected) {
  velomar::test::runInPrivateMounts([&expected] {
    velomar::test::TempDir dir("m2listener");
    const std::string path = dir.file("velomar.sock");
    JsonRpcServer server(path);
    ASSERT_TRUE(server.listen());
    JsonRpcClient client(path);
    ASSERT_TRUE(velomar::test::connectOnceListening(client));
    const int id = client.sendRequest("m2listener_subscriptions", "{\"ignored\":1}");
    ASSERT_GT(id, 0);
    // Bounded with a wide margin for a loaded machine; normally milliseconds.
    std::unique_ptr<JsonRpcMessage> reply(client.receiveResult(id, 30L * 1000 * 1000));
    ASSERT_NE(reply, nullptr);
    const JsonNode* result = reply->get("result");
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->toString(), expected);
    server.shutdown();
  });
}

TEST_F(M2ListenerTest, SubscriptionsAreListedOverTheLocalSocket) {
  VELOMAR_REQUIRE_ROOT();
  expectListing("[]");
  subscribe(a, "peer", "", "attributes", "relay_wss");
  subscribe(b, "peer", "", "attributes", "relay_wss");
  subscribe(c, "peer", "12", "attributes", "");
  subscribe(a, "vantor", "", "attributes", "websocket_relay");
  expectListing(R"([{"channel":"peer:12:attributes","listener_count":1},)"
                R"({"attribute":"relay_wss","channel":"peer::attributes","listener_count":2},)"
                R"({"attribute":"websocket_relay","channel":"vantor::attributes","listener_count":1}])");
}

}  // namespace
