// The overlay and policy views of the cache, the start-up sends and the
// device's own address as the features see it.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "map2/cache/CacheTestSupport.h"
#include "map2/cache/M2Cache.h"
#include "map2/client/M2MsgHandler.h"
#include "map2/client/MessageHandler.h"
#include "vantor-common/msg/HipConfigMsgDirectWriter.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/rpc/JsonMessage.h"

namespace {

using cachetest::CacheFixture;
using cachetest::kUid;
using cachetest::own;
using M2::CacheInternals;
using M2::M2Cache;

// Checks what the cache hands out from one known set of channels: the overlay view, the policy
// view, the device's own address, and the messages sent at start-up. The fixture fills a cache and
// can mark it complete; the tests then change the HA role, the completeness or single keys and
// compare the results. Policy messages are caught by a sink standing in for the plug-in, while
// overlay messages are read back from the dispatcher's trace. In both cases messages are queued
// before the receiving thread starts, and the start-up tests add an end marker that shows when all
// earlier ones are through.
const std::string kPrimaryM2CacheViews = "QTF@61937#primary";

// Takes ownership and frees the node, so callers pass a released pointer; null becomes "<null>".
std::string text(const JsonNode* owned) {
  std::unique_ptr<const JsonNode> n(owned);
  return n ? n->toString() : "<null>";
}

// Keeps every line the agent hands the daemon's plug-in.
class PluginSink : public MessageHandler<JsonMessage> {
 public:
  // Registers itself as the receiver for the direct writer, so a sink must exist before the
  // messages it is to catch are sent.
  PluginSink() : MessageHandler<JsonMessage>("plugin-sink") {
    HipConfigMsgDirectWriter::setConfigMsgHandler(this);
  }
  // Unregistering comes first so that no new message is directed here. stop() then has to run in
  // this destructor, because handle() uses the mutex and the lines, which are destroyed right
  // after it.
  ~PluginSink() override {
    HipConfigMsgDirectWriter::setConfigMsgHandler(nullptr);
    stop();
  }
  // Takes the lock because the test thread reads lines while messages are still being handled.
  void handle(JsonMessage* message) override {
    std::lock_guard<std::mutex> lock(mutex);
    lines.push_back(message->toString());
    changed.notify_all();
  }
  // Returns a copy made under the lock, as soon as at least count lines are there. After 30
  // seconds it returns whatever has come, so callers have to check the size.
  std::vector<std::string> waitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(30), [&] { return lines.size() >= count; });
    return lines;
  }

 private:
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> lines;
};

class ViewsTest : public CacheFixture {
 protected:
  // A managed device with peer id 17, its peer channel and one channel of
  // each family the views treat differently.
  void fill(M2Cache& c) {
    c.setManaged(true);
    // managed, peer_id and name appear in both views; the other keys here belong to the overlay
    // and are cut from the policy. peer_id 17 ties the device to the peer:17 channel.
    put(c, own("attributes"),
        R"({"managed":true,"peer_id":17,"routes":["10.1.0.0/16"],"port_stats":true,"firewall":{},)"
        R"("dhcp":{},"monitors":[3],"wifi_configs":{"ssid":"x"},"esp_encryption":"AES-128-CBC","name":"gw"})");
    put(c, "peer:17:attributes", R"({"vantor_uid":"QTF@61937#dev-1","lsi":"1.0.0.17","hit":"2001:10::17"})");
    put(c, "relay:3:attributes", R"({"type":"relay","hit":"2001:10::3"})");
    put(c, "certificates:3:attributes", R"({"pem":"c"})");
    put(c, "public_keys:3:attributes", R"({"key":"k"})");
    put(c, "wireless:4:attributes", R"({"band":"5g"})");
    put(c, "monitor:5:attributes", R"({"target":"10.0.0.1"})");
    put(c, "wifi:6:attributes", R"({"ssid":"y"})");
    put(c, "system::attributes", R"({"hip_port":10500})");
  }
  // fill() alone leaves the cache incomplete, which other tests rely on; the state is set only
  // after the data is in place.
  void makeComplete(M2Cache& c) {
    fill(c);
    c.setState(M2::Complete);
  }
};

TEST_F(ViewsTest, ContentsOfTheViews) {
  M2Cache c(&tracker);
  c.initialize();
  makeComplete(c);
  // The view is a new object that the caller has to free.
  std::unique_ptr<JsonHash> overlay(M2::CacheInternals::overlayView(c, false));
  std::unique_ptr<JsonHash> policy(c.getPolicyConfig());
  ASSERT_NE(overlay, nullptr);
  ASSERT_NE(policy, nullptr);

  struct Case {
    std::string channel;
    const char* key;  // null: the channel itself
    bool inOverlay;
    bool inPolicy;
  };
  // The table has all four outcomes: in both views, only in the overlay, only in the policy
  // (relay), and in neither (certificates and public keys). Rows with a key look inside the
  // device's own attributes, where single keys are cut while the channel stays.
  const Case cases[] = {
      {own("attributes"), nullptr, true, true},
      {own("attributes"), "peer_id", true, true},
      {own("attributes"), "name", true, true},
      {own("attributes"), "routes", true, false},
      {own("attributes"), "port_stats", true, false},
      {own("attributes"), "firewall", true, false},
      {own("attributes"), "dhcp", true, false},
      {own("attributes"), "monitors", true, false},
      {own("attributes"), "wifi_configs", true, false},
      {own("attributes"), "esp_encryption", true, false},
      {"peer:17:attributes", nullptr, true, true},
      {"relay:3:attributes", nullptr, false, true},
      {"certificates:3:attributes", nullptr, false, false},
      {"public_keys:3:attributes", nullptr, false, false},
      {"wireless:4:attributes", nullptr, true, false},
      {"monitor:5:attributes", nullptr, true, false},
      {"wifi:6:attributes", nullptr, true, false},
      {"system::attributes", nullptr, true, true},
  };
  // A missing channel counts as a missing key, so a row with a key cannot dereference null.
  auto has = [](const JsonHash& view, const Case& tc) {
    const JsonHash* channel = view.getObjectValue(tc.channel);
    if (tc.key == nullptr) return channel != nullptr;
    return channel != nullptr && channel->contains(tc.key);
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.channel + (tc.key ? std::string("/") + tc.key : std::string()));
    EXPECT_EQ(has(*overlay, tc), tc.inOverlay);
    EXPECT_EQ(has(*policy, tc), tc.inPolicy);
  }

  // A view is the caller's: changing it leaves the cache as it was.
  overlay->getObjectValue("peer:17:attributes")->add("lsi", "9.9.9.9");
  EXPECT_EQ(c.getStringValue("peer:17:attributes", "lsi"), "1.0.0.17");
}

TEST_F(ViewsTest, AnHASecondaryLeavesOutThePartnersChannels) {
  DeviceUtils::addCapability("ha2.0", false);
  M2Cache c(&tracker);
  c.initialize();
  makeComplete(c);
  // Channels named after the primary, and its peer channel: 5 is the primary_peer_id in the ha
  // data below.
  const std::vector<std::string> partner = {
      "vantor:" + kPrimaryM2CacheViews + ":attributes", "vantor:" + kPrimaryM2CacheViews + ":devices",
      "vantor:" + kPrimaryM2CacheViews + ":policy", "vantor:" + kPrimaryM2CacheViews + ":monitors",
      "peer:5:attributes"};
  for (const std::string& channel : partner) put(c, channel, R"({"x":1})");
  // Peer 15 ends in the partner's number 5. It must stay visible, so the exclusion has to compare
  // the whole id and not its tail.
  put(c, "peer:15:attributes", R"({"lsi":"1.0.0.15"})");

  struct Case {
    const char* what;
    bool secondary;
    bool haStale;
    bool hidden;
  };
  // The partner's channels are hidden only when the device is the secondary and its ha channel is
  // fresh. The cases share one cache, and each overwrites the ha channel left by the one before.
  const Case cases[] = {
      {"secondary with a fresh ha channel", true, false, true},
      {"secondary whose ha channel is stale", true, true, false},
      {"not a secondary", false, false, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    // As secondary the data names this device's uid with peer id 17, the same as in its
    // attributes; otherwise the device is named as the primary.
    put(c, own("ha"),
        tc.secondary ? R"({"primary":")" + kPrimaryM2CacheViews + R"(","secondary":")" + kUid +
                           R"(","primary_peer_id":"5","secondary_peer_id":"17"})"
                     : std::string(R"({"primary":")") + kUid +
                           R"(","secondary":"QTF@61937#sec","secondary_peer_id":"18"})");
    // The mark goes on after the channel is stored and before the HA variables are worked out from
    // it, so that setHAVars sees a stale channel.
    if (tc.haStale) CacheInternals::store(c).setStale(own("ha"));
    CacheInternals::setHAVars(c);
    std::unique_ptr<JsonHash> overlay(M2::CacheInternals::overlayView(c, false));
    std::unique_ptr<JsonHash> policy(c.getPolicyConfig());
    for (const std::string& channel : partner) {
      SCOPED_TRACE(channel);
      EXPECT_EQ(overlay->contains(channel), !tc.hidden);
      EXPECT_EQ(policy->contains(channel), !tc.hidden);
    }
    // The plug-in is sent that same view, written from the store: the
    // partner's names, patterns without a key, drop their channels there too.
    {
      // Registered before the send and started after it, so the message waits in the queue and is
      // then handled on the sink's own thread.
      PluginSink sink;
      c.sendPolicyConfig("full");
      sink.start();
      const std::vector<std::string> lines = sink.waitFor(1);
      ASSERT_EQ(lines.size(), 1u);
      std::unique_ptr<JsonNode> sent(JsonUtil::parse(lines[0]));
      ASSERT_NE(sent, nullptr);
      EXPECT_EQ(sent->asObject()->getStringValue("type"), "full");
      // The message is built by another route than getPolicyConfig(), so equal text shows that
      // both apply the same exclusions.
      EXPECT_EQ(sent->asObject()->get("config")->toString(), policy->toString());
    }
    // The rest of the view is as on any device.
    EXPECT_TRUE(overlay->contains("peer:15:attributes"));
    EXPECT_TRUE(overlay->contains("peer:17:attributes"));
    EXPECT_TRUE(overlay->contains("monitor:5:attributes"));
    EXPECT_TRUE(overlay->contains("wifi:6:attributes"));
    EXPECT_FALSE(overlay->contains("relay:3:attributes"));
    EXPECT_FALSE(overlay->contains("certificates:3:attributes"));
    EXPECT_FALSE(overlay->contains("public_keys:3:attributes"));
    EXPECT_FALSE(policy->getObjectValue(own("attributes"))->contains("routes"));
  }
}

TEST_F(ViewsTest, AnIncompleteCacheWithholdsTheOverlayUnlessForced) {
  for (const bool managed : {true, false}) {
    SCOPED_TRACE(managed ? "managed" : "unmanaged");
    M2Cache c(&tracker);
    c.initialize();
    fill(c);
    // Has to follow fill(), which always marks the device as managed.
    c.setManaged(managed);
    cachetest::TraceCapture log;
    EXPECT_EQ(M2::CacheInternals::overlayView(c, false), nullptr);
    // The overlay is withheld in both cases, but only a managed device logs it.
    EXPECT_EQ(log.count("cache is incomplete - overlay not sent"), managed ? 1 : 0);
    // Forcing skips the completeness check and gives the view of whatever is stored so far.
    std::unique_ptr<JsonHash> forced(M2::CacheInternals::overlayView(c, true));
    ASSERT_NE(forced, nullptr);
    EXPECT_EQ(forced->getObjectValue("peer:17:attributes")->getStringValue("lsi"), "1.0.0.17");
  }
}

TEST_F(ViewsTest, AnIncompleteCacheGivesThePolicyOfTheSavedFile) {
  M2Cache c(&tracker);
  c.initialize();
  makeComplete(c);
  CacheInternals::store(c).save();
  // Then a half-received update: the peer changed, the own attributes lost
  // their peer id; the cache is collecting again.
  put(c, "peer:17:attributes", R"({"vantor_uid":"QTF@61937#dev-1","lsi":"1.0.0.99"})");
  put(c, "peer:40:attributes", R"({"lsi":"1.0.0.40"})");
  c.setState(M2::Updating);

  cachetest::TraceCapture log;
  std::unique_ptr<JsonHash> policy(c.getPolicyConfig());
  ASSERT_NE(policy, nullptr);
  EXPECT_EQ(log.count("configuration is incomplete - loading saved policy config"), 1);
  EXPECT_EQ(policy->getObjectValue("peer:17:attributes")->getStringValue("lsi"), "1.0.0.17");
  // Peer 40 arrived after the save, so a mix of file and memory would show up here.
  EXPECT_FALSE(policy->contains("peer:40:attributes"));
  // The file's view has the same exclusions.
  EXPECT_FALSE(policy->getObjectValue(own("attributes"))->contains("routes"));
  EXPECT_FALSE(policy->contains("wireless:4:attributes"));
  // The cache's own store is untouched.
  EXPECT_EQ(c.getStringValue("peer:17:attributes", "lsi"), "1.0.0.99");
  EXPECT_EQ(c.getStringValue("peer:40:attributes", "lsi"), "1.0.0.40");
}

TEST_F(ViewsTest, AnIncompleteCacheWithoutAFileGivesNoPolicy) {
  M2Cache c(&tracker);
  c.initialize();
  fill(c);
  cachetest::TraceCapture log;
  // The cache is incomplete and nothing was saved, so there is no state to fall back on: the
  // result is null and the failure is logged.
  EXPECT_EQ(c.getPolicyConfig(), nullptr);
  EXPECT_EQ(log.count("M2Cache::initializePolicyConfig(): failed to load saved M2 cache"), 1);

  // A file that breaks its format is no saved state either.
  config.write("m2_cache", "{\"instance_id\":\"i\"}\nnot json\n");
  EXPECT_EQ(c.getPolicyConfig(), nullptr);
  // The capture covers both attempts, so 2 means one more failure than before. The valid first
  // line of the file is not enough to make it usable.
  EXPECT_EQ(log.count("M2Cache::initializePolicyConfig(): failed to load saved M2 cache"), 2);
}

TEST_F(ViewsTest, LocalLSI) {
  // The address is found in steps: peer_id from the own attributes, then that peer's channel, then
  // hit for AF_INET6 or lsi for other families. A step that fails gives an empty string.
  struct Case {
    const char* what;
    std::string ownAttributes;
    std::string peer;  // peer:17:attributes, "" for none
    bool secondary;
    uint16_t family;
    std::string expected;
  };
  const std::string attrs = R"({"managed":true,"peer_id":17})";
  const std::string plain = R"({"lsi":"1.0.0.17","hit":"2001:10::17"})";
  const std::string shared =
      R"({"lsi":"1.0.0.17","hit":"2001:10::17","ha":{"lsi":"1.0.0.77","hit":"2001:10::77"}})";
  const Case cases[] = {
      {"hit", attrs, plain, false, AF_INET6, "2001:10::17"},
      {"lsi", attrs, plain, false, AF_INET, "1.0.0.17"},
      {"no family is an lsi", attrs, plain, false, 0, "1.0.0.17"},
      {"the pair's hit first", attrs, shared, false, AF_INET6, "2001:10::77"},
      {"the pair's lsi first", attrs, shared, false, AF_INET, "1.0.0.77"},
      {"peer id as text", R"({"peer_id":"17"})", plain, false, AF_INET, "1.0.0.17"},
      {"no peer id", R"({"managed":true})", plain, false, AF_INET, ""},
      {"no peer channel", attrs, "", false, AF_INET, ""},
      {"no address", attrs, R"({"hit":"2001:10::17"})", false, AF_INET, ""},
      {"not a string", attrs, R"({"lsi":17})", false, AF_INET, ""},
      {"a secondary takes the primary's peer", attrs, plain, true, AF_INET6, "2001:10::5"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    M2Cache c(&tracker);
    c.initialize();
    put(c, own("attributes"), tc.ownAttributes);
    if (!tc.peer.empty()) put(c, "peer:17:attributes", tc.peer);
    // Stored in every case, so that only the role decides whether it is used: the secondary gets
    // 2001:10::5 although its own attributes still say peer 17.
    put(c, "peer:5:attributes", R"({"lsi":"1.0.0.5","hit":"2001:10::5"})");
    if (tc.secondary) CacheInternals::makeHASecondary(c);
    EXPECT_EQ(c.getLocalLSI(tc.family), tc.expected);
  }
}

class StartupSendTest : public ViewsTest {
 protected:
  // The dispatcher outlives the test, so its thread is stopped first and the messages left in it
  // are then removed.
  ~StartupSendTest() override {
    M2MsgHandler::getInstance()->stop();
    M2MsgHandler::getInstance()->clear();
  }
  // The "config" messages the dispatcher takes, as type and config text.
  static std::vector<std::string> dispatched(cachetest::TraceCapture& log) {
    std::vector<std::string> out;
    // Works on a snapshot, because the dispatcher's thread may still be adding lines.
    for (const auto& line : log.capture.snapshot()) {
      if (line.content.find("M2MsgHandler received message") == std::string::npos) continue;
      const size_t at = line.content.find("text=");
      // The message's JSON follows "text=", which is 5 characters long.
      std::unique_ptr<JsonNode> message(JsonUtil::parse(line.content.substr(at + 5)));
      const JsonHash* m = message ? message->asObject() : nullptr;
      if (m == nullptr || m->getStringValue("msg") != "config") continue;
      out.push_back(m->getStringValue("type") + " " + m->get("config")->toString());
    }
    return out;
  }
  // Polls up to 3000 times with 10 ms between, about 30 seconds. If the count is not reached it
  // returns what there is, and the caller's size check fails.
  static std::vector<std::string> waitDispatched(cachetest::TraceCapture& log, size_t count) {
    for (int i = 0; i < 3000; ++i) {
      std::vector<std::string> got = dispatched(log);
      if (got.size() >= count) return got;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return dispatched(log);
  }
};

TEST_F(StartupSendTest, OverlayStartupSends) {
  struct Case {
    const char* what;
    bool complete;
    bool wifiConfigs;
    std::vector<std::string> types;
  };
  const Case cases[] = {
      {"complete with Wi-Fi settings", true, true, {"initial", "wifi"}},
      {"complete without Wi-Fi settings", true, false, {"initial"}},
      {"incomplete: forced, no Wi-Fi", false, true, {"initial"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    // Also stops the thread started by the case before, so this case's messages are queued until
    // start() below and the capture is in place when they are handled.
    M2MsgHandler::getInstance()->stop();
    M2Cache c(&tracker);
    c.initialize();
    fill(c);
    // Removes only the key; the wifi:6 channel stays. The missing key alone is what suppresses the
    // Wi-Fi message.
    if (!tc.wifiConfigs) CacheInternals::store(c).erase(own("attributes"), "wifi_configs");
    if (tc.complete) c.setState(M2::Complete);
    cachetest::TraceCapture log;
    c.initializeOverlayConfig();
    // A marker after the sends: once it is through, everything before is.
    M2MsgHandler::getInstance()->sendConfig(nullptr, "end");
    M2MsgHandler::getInstance()->start();
    std::vector<std::string> got = waitDispatched(log, tc.types.size() + 1);
    // One more than the expected types, for the marker. A Wi-Fi message wrongly sent for the
    // incomplete cache would come before it and break the count.
    ASSERT_EQ(got.size(), tc.types.size() + 1);
    EXPECT_EQ(got.back(), "end {}");
    // Forced, so that the comparison also works for the incomplete case, where the start-up send
    // goes out as well.
    std::unique_ptr<JsonHash> view(M2::CacheInternals::overlayView(c, true));
    EXPECT_EQ(got[0], "initial " + view->toString());
    EXPECT_EQ(log.count("M2Cache::initializeOverlayConfig() sending config"), 1);
    if (tc.types.size() > 1) {
      // "wifi " is 5 characters long; the rest of the entry is the configuration.
      std::unique_ptr<JsonNode> wifi(JsonUtil::parse(got[1].substr(5)));
      EXPECT_EQ(got[1].substr(0, 5), "wifi ");
      EXPECT_EQ(text(wifi.release()), R"({"wifi:6:attributes":{"ssid":"y"},"wifi_configs":{"ssid":"x"}})");
    }
  }
}

TEST_F(StartupSendTest, PolicyStartupSendGoesToThePluginOfAManagedDevice) {
  for (const bool managed : {true, false}) {
    SCOPED_TRACE(managed ? "managed" : "unmanaged");
    PluginSink sink;
    M2Cache c(&tracker);
    c.initialize();
    makeComplete(c);
    // Set after makeComplete(), whose fill() marks the device as managed.
    c.setManaged(managed);
    c.initializePolicyConfig();
    // The marker is queued behind the start-up send. On an unmanaged device it must be the only
    // line, which shows that nothing was sent before it without waiting for a timeout.
    HipConfigMsgDirectWriter().sendMessage("{\"msg\":\"end\"}\n", false);
    sink.start();
    const std::vector<std::string> lines = sink.waitFor(managed ? 2 : 1);
    if (!managed) {
      EXPECT_EQ(lines, std::vector<std::string>{R"({"msg":"end"})"});
      continue;
    }
    ASSERT_EQ(lines.size(), 2u);
    std::unique_ptr<JsonNode> sent(JsonUtil::parse(lines[0]));
    ASSERT_NE(sent, nullptr);
    const JsonHash* m = sent->asObject();
    EXPECT_EQ(m->getStringValue("msg"), "config");
    EXPECT_EQ(m->getStringValue("type"), "initial");
    std::unique_ptr<JsonHash> view(c.getPolicyConfig());
    // The start-up message carries the same policy view that a caller gets, marked "initial" where
    // sendPolicyConfig("full") marks it "full".
    EXPECT_EQ(m->get("config")->toString(), view->toString());
  }
}

}  // namespace
