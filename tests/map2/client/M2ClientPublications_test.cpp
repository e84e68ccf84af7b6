// What the device publishes about itself, as the test manager records it
// over TLS: each publication's channel, payload and send flags, the
// refusals, what is kept for the next session and what is dropped, the
// blocking ones with their time-outs on the test clock, the device
// description, and device events with and without device agility.
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <future>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "map2/cache/M2Cache.h"
#include "map2/client/ClientTestSupport.h"
#include "map2/conn/UnderlayIPs.h"
#include "map2/feature/interfaces/Map2ProtoBufFeature.h"
#include "map2/feature/interfaces/SystemFeature.h"
#include "map2/feature/interfaces/WifiFeature.h"
#include "proto/m2_message_pb.pb.h"
#include "support/ManualClock.h"
#include "support/PrivateMounts.h"
#include "support/Root.h"
#include "testmgr/ManagedDevice.h"
#include "testmgr/TestManager.h"
#include "vantor-common/conn/MapServerInfo.h"
#include "vantor-common/overlay/HAConfig.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"

namespace {

using clienttest::Client;
using clienttest::eventually;
using clienttest::feature;
using clienttest::TestPlatform;
using clienttest::toDaemon;
using velomar::test::ManualClock;
using velomar::test::ScopedClock;
using velomar::testmgr::Fault;
using velomar::testmgr::Json;
using velomar::testmgr::ManagedDevice;
using velomar::testmgr::SessionPolicy;
using velomar::testmgr::TestManager;
using velomar::testmgr::TestPki;
using velomar::testmgr::WireMessage;
using namespace std::chrono_literals;

const char kPassPhrase[] = "publication test pass phrase";
constexpr int64_t kSecond = 1'000'000;

// The product facts a build or the host would fix, set as a test needs them.
struct Product : DeviceUtils {
  static void set(const std::string& type, const std::string& modelName) {
    getModel();  // reads the built-in definition first, which would replace these
    product_type = type;
    model = modelName;
  }
  static void serial(const std::string& text) { serial_number = text; }
  static void osName(const std::string& name) { os_release_name = name; }
  static void reloadCapabilities() { capabilities.clear(); }
};

class TestSystem : public SystemFeaturePluggable {
 public:
  std::string getHostName() override {
    std::lock_guard lock(mutex);
    return hostname;
  }
  void getPortConfiguration(JsonHash& out) override {
    auto* ports = new JsonHash;
    ports->add("lan", "eth1");
    out.add("platform_config", ports);
  }
  std::mutex mutex;
  std::string hostname;
};

class TestWifi : public WifiFeaturePluggable {
 public:
  void getConfig(JsonArray* out) override {
    auto* radio = new JsonHash;
    radio->add("ssid", "shop-floor");
    out->push_back(radio);
  }
};

// Keeps the discovery records handed to it.
class TestProtoBuf : public Map2ProtoBufFeaturePluggable {
 public:
  void handleDeviceDiscoveryInfos(DeviceDiscoveryInfos* infos) override {
    std::lock_guard lock(mutex);
    records.emplace_back(infos);
  }
  std::vector<std::unique_ptr<DeviceDiscoveryInfos>> taken() {
    std::lock_guard lock(mutex);
    return std::exchange(records, {});
  }
  std::mutex mutex;
  std::vector<std::unique_ptr<DeviceDiscoveryInfos>> records;
};

std::unique_ptr<JsonHash> objectM2ClientPublications(const std::string& text) {
  std::unique_ptr<JsonNode> node(JsonUtil::parse(text));
  if (node == nullptr || node->asObject() == nullptr) return nullptr;
  return std::unique_ptr<JsonHash>(static_cast<JsonHash*>(node.release()));
}

// "YYYY-MM-DD hh:mm:ss.uuuuuu" of a wall-clock tick count, in UTC.
std::string utcStamp(int64_t ticks) {
  const time_t seconds = static_cast<time_t>(ticks / kSecond);
  struct tm fields {};
  gmtime_r(&seconds, &fields);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%06lld", fields.tm_year + 1900,
                fields.tm_mon + 1, fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec,
                static_cast<long long>(ticks % kSecond));
  return text;
}

class PublicationsTest : public clienttest::ClientFixture {
 protected:
  void SetUp() override {
    startClient(kPassPhrase, [] {
      feature<TestSystem>();
      feature<TestWifi>();
      feature<conntest::TestWsProxy>();
    });
  }
  void TearDown() override {
    dropClient();
    // The features live on in the program: back to saying nothing.
    setFeatureAnswers("", "");
  }
  void setFeatureAnswers(const std::string& hostname, const std::string& relay) {
    {
      std::lock_guard lock(feature<TestSystem>().mutex);
      feature<TestSystem>().hostname = hostname;
    }
    auto& proxy = feature<conntest::TestWsProxy>();
    std::lock_guard lock(proxy.mutex);
    proxy.activeProxy = relay;
  }

  // Connects and waits for the session, a complete cache and the
  // description the session start publishes.
  void session() {
    const int before = client->sessions;
    const size_t described = described_();
    client->conn().connect();
    ASSERT_TRUE(client->waitSessions(before + 1));
    ASSERT_TRUE(eventually([&] { return client->getCache()->getState() == M2::Complete; }));
    ASSERT_TRUE(eventually([&] { return described_() > described; }));
  }
  size_t described_() { return recorded("yrd_publish", "vantor_info").size(); }

  // The publishes the manager received on the own channel `suffix` whose
  // data hold `member`.
  std::vector<WireMessage> recorded(const std::string& suffix, const std::string& member) {
    return mgr->received(
        {.verb = "publish", .channel = device.own(suffix), .pred = [member](const WireMessage& m) {
           return m.json.contains("data") && m.json["data"].is_object() && m.json["data"].contains(member);
         }});
  }
  // Waits until a tracked marker publish has been answered: everything
  // queued before it went out and was read by then.
  void flush() {
    const std::string mark = "mark" + std::to_string(++marks);
    ASSERT_TRUE(client->conn().publish("flush", record(mark), QVL_M2_TRACK_REPLY));
    ASSERT_TRUE(mgr->waitFor({.channel = "flush",
                              .pred = [mark](const WireMessage& m) { return m.json["data"].contains(mark); }})
                    .has_value());
  }
  static JsonHash* record(const std::string& name) {
    auto* data = new JsonHash;
    data->add(name, true);
    return data;
  }
  // The description the last session start or call published.
  Json lastDescription() {
    const auto all = recorded("yrd_publish", "vantor_info");
    return all.empty() ? Json() : all.back().json["data"]["vantor_info"];
  }
  Json describe() {
    const size_t before = described_();
    client->publishVantorInfo();
    EXPECT_TRUE(eventually([&] { return described_() > before; }));
    return lastDescription();
  }

  int marks = 0;
};

// Each publication on its channel with its payload; silent ones carry
// "silent_publish" in the envelope and get no answer.
TEST_F(PublicationsTest, EachPublicationHasItsChannelPayloadAndFlags) {
  session();
  // The own peer id, as the overlay model gives it to the cache.
  client->getCache()->setLocalPeerID(device.peerId);
  const std::string hit = TestPki::shared().device().hitText();
  const std::string uid = device.uid;
  struct Case {
    const char* name;
    std::function<std::optional<bool>(M2Client&)> publish;
    const char* suffix;
    const char* member;  // the data's member that finds the message
    Json data;
    bool silent;
  };
  UnderlayIPs ips;
  ips.addIP("198.51.100.4", "10500", 1);
  const Json ipsJson = Json::parse(std::unique_ptr<JsonArray>(ips.toJson())->toString());
  const std::string failoverStamp = utcStamp(clock.wallTicks());
  const Case cases[] = {
      {"alert",
       [](M2Client& c) {
         return c.publishVantorAlert(objectM2ClientPublications(R"({"level":"warn"})").release());
       },
       "yrd_publish",
       "vantor_alert",
       {{"vantor_alert", {{"level", "warn"}}}},
       false},
      {"capture status",
       [](M2Client& c) {
         c.publishPcapStatus("cap-1", "running", "");
         return std::nullopt;
       },
       "yrd_publish",
       "pcap_capture",
       {{"pcap_capture", {{"key", "cap-1"}, {"status", "running"}, {"vnuid", uid}}}},
       false},
      {"capture status with a message",
       [](M2Client& c) {
         c.publishPcapStatus("cap-2", "failed", "disk full");
         return std::nullopt;
       },
       "yrd_publish",
       "pcap_capture",
       {{"pcap_capture", {{"key", "cap-2"}, {"message", "disk full"}, {"status", "failed"}, {"vnuid", uid}}}},
       false},
      {"factory reset, not waiting",
       [](M2Client& c) { return c.publishFactoryReset(false); },
       "yrd_publish",
       "factory_reset",
       {{"factory_reset", Json::object()}},
       false},
      {"underlay addresses",
       [&ips](M2Client& c) { return c.publishUnderlayIPs(ips); },
       "yrd_publish",
       "underlay_ips",
       {{"underlay_ips", {{"ips", ipsJson}}}},
       false},
      {"link failover",
       [](M2Client& c) { return c.publishLinkFailover("eth0", "wwan0"); },
       "yrd_publish",
       "link_failover",
       {{"link_failover", {{"new_link", "wwan0"}, {"old_link", "eth0"}, {"ts", failoverStamp}}}},
       false},
      {"overlay address",
       [](M2Client& c) {
         c.publishQTFAddress("192.0.2.7", "unused");
         return std::nullopt;
       },
       "yrd_publish",
       "underlay_ip",
       {{"underlay_ip", "192.0.2.7"}},
       false},
      {"legacy node traffic",
       [](M2Client& c) {
         c.publishLegacyNodeTraffic("10.1.1.5", "aa:bb:cc:00:11:22", 3);
         return std::nullopt;
       },
       "yrd_fasttrack",
       "event",
       {{"event", "device_event"},
        {"json", R"({"ip":"10.1.1.5","mac":"aa:bb:cc:00:11:22","port_group_id":3})"},
        {"type", "send_data"}},
       true},
      {"legacy node traffic without a port group",
       [](M2Client& c) {
         c.publishLegacyNodeTraffic("10.1.1.8", "aa:bb:cc:00:11:23", 0);
         return std::nullopt;
       },
       "yrd_fasttrack",
       "event",
       {{"event", "device_event"},
        {"json", R"({"ip":"10.1.1.8","mac":"aa:bb:cc:00:11:23"})"},
        {"type", "send_data"}},
       true},
      {"locked-down port saw a new address",
       [](M2Client& c) {
         c.publishMaclockdownViolation(42, "10.1.1.6", "aa:bb:cc:00:11:24");
         return std::nullopt;
       },
       "yrd_fasttrack",
       "event",
       {{"event", "device_event"},
        {"json", R"({"id":42,"ip":"10.1.1.6","mac":"aa:bb:cc:00:11:24"})"},
        {"silent_publish", true},
        {"type", "mac_changed"}},
       false},
      {"device events",
       [](M2Client& c) {
         c.publishDeviceEvents(
             objectM2ClientPublications(R"({"event_type":"new_devices","devices":[{"ip":"10.1.1.9"}]})")
                 .get());
         return std::nullopt;
       },
       "yrd_fasttrack",
       "event",
       {{"event", "device_event"},
        {"json", R"({"devices":[{"ip":"10.1.1.9"}],"event_type":"new_devices"})"},
        {"type", "new_devices"}},
       true},
      {"login request",
       [](M2Client& c) {
         c.publishUserAuthLoginRequest(*objectM2ClientPublications(R"({"user":"ann","hit":"stale"})"),
                                       "uauth_login");
         return std::nullopt;
       },
       "yrd_notify",
       "uauth_login",
       {{"uauth_login", {{"hit", hit}, {"user", "ann"}}}},
       false},
      {"agent request, tracked",
       [](M2Client& c) { return c.publishYrdRequest(R"({"a":1})", "health", 1); },
       "yrd_fasttrack",
       "event",
       {{"event", "yrd_request"}, {"json", R"({"a":1})"}, {"type", "health"}},
       false},
      {"agent request, silent",
       [](M2Client& c) { return c.publishYrdRequest(R"({"b":2})", "health", 0); },
       "yrd_fasttrack",
       "event",
       {{"event", "yrd_request"}, {"json", R"({"b":2})"}, {"type", "health"}},
       true},
      {"request status",
       [](M2Client& c) {
         return c.publishRequestStatus("diag", "req-1",
                                       objectM2ClientPublications(R"({"state":"done"})").get(), 1);
       },
       "yrd_fasttrack",
       "event",
       {{"event", "yrd_request"},
        {"json", R"({"request":"status","key":"req-1","options":{"state":"done"}})"},
        {"type", "diag"}},
       false},
      {"support request status",
       [](M2Client& c) {
         return c.publishSupportRequestStatus("req-2", objectM2ClientPublications(R"({"step":2})").get(), 0);
       },
       "yrd_fasttrack",
       "event",
       {{"event", "yrd_request"},
        {"json", R"({"request":"status","key":"req-2","options":{"step":2}})"},
        {"type", "support"}},
       true},
      {"certificate over TLS",
       [](M2Client& c) {
         c.publishVantorClearCert();
         return std::nullopt;
       },
       "yrd_publish",
       "vantor_cert",
       {{"vantor_cert", Json::object()}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string channel = device.own(c.suffix);
    const size_t before = mgr->count({.verb = "publish", .channel = channel});
    const size_t answers = mgr->count({.verb = "status", .fromAgent = false});

    const std::optional<bool> result = c.publish(*client);

    if (result) EXPECT_TRUE(*result);
    const auto sent =
        mgr->waitFor({.verb = "publish", .channel = channel}, velomar::testmgr::kDefaultWait, before);
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->json["data"], c.data) << sent->json.dump();
    EXPECT_EQ(sent->json.contains("silent_publish"), c.silent) << sent->json.dump();
    EXPECT_EQ(sent->sessionId, mgr->sessions().back());
    flush();
    // Tracked ones were answered (and the marker); silent ones were not.
    EXPECT_EQ(mgr->count({.verb = "status", .fromAgent = false}), answers + (c.silent ? 1 : 2));
    EXPECT_TRUE(eventually([&] { return client->conn().handlerCount() == 0; }));
  }
}

// A key from the manager holding quotes stays one text member: the status
// text is still an object with exactly its three members.
TEST_F(PublicationsTest, RequestStatusEncodesTheKeyAsAJsonString) {
  session();
  const std::string key = R"(k","request":"evil","x":"\)";
  ASSERT_TRUE(
      client->publishRequestStatus("support", key, objectM2ClientPublications(R"({"n":1})").get(), 1));
  const auto sent = mgr->waitFor({.verb = "publish", .channel = device.own("yrd_fasttrack")});
  ASSERT_TRUE(sent.has_value());
  const Json status = Json::parse(sent->json["data"]["json"].get<std::string>());
  EXPECT_EQ(status, (Json{{"request", "status"}, {"key", key}, {"options", {{"n", 1}}}}));
}

TEST_F(PublicationsTest, RefusedPublicationsSendNothing) {
  session();
  JsonHash options;
  struct Case {
    const char* name;
    std::function<std::optional<bool>(M2Client&)> publish;
    const char* logged;  // a line the refusal logs, or null
  };
  const Case cases[] = {
      {"request status without options",
       [](M2Client& c) { return c.publishSupportRequestStatus("k", nullptr, 1); },
       "Invalid support request status data"},
      {"request status without a type",
       [&](M2Client& c) { return c.publishRequestStatus("", "k", &options, 1); },
       "Invalid support request status data"},
      {"request status without a key",
       [&](M2Client& c) { return c.publishRequestStatus("diag", "", &options, 1); },
       "Invalid support request status data"},
      {"legacy node traffic without an address",
       [](M2Client& c) {
         c.publishLegacyNodeTraffic("", "aa:bb:cc:00:11:22", 1);
         return std::nullopt;
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int logged = c.logged != nullptr ? log.count(c.logged) : 0;
    const std::optional<bool> result = c.publish(*client);
    if (result) EXPECT_FALSE(*result);
    if (c.logged != nullptr) EXPECT_EQ(log.count(c.logged), logged + 1);
  }
  EXPECT_NE(log.line("Invalid support request status data").find("options=nullptr"), std::string::npos);

  // Unmanaged, device events and node traffic are not the manager's business.
  client->setDeviceManaged(false);
  client->publishLegacyNodeTraffic("10.1.1.5", "aa:bb:cc:00:11:22", 1);
  client->publishDeviceEvents(
      objectM2ClientPublications(R"({"event_type":"new_devices","devices":[]})").get());
  flush();
  EXPECT_EQ(mgr->count({.verb = "publish", .channel = device.own("yrd_fasttrack")}), 0u);
}

// Without a session: what must not be lost goes out in the next session,
// the rest is dropped, and what checks the session first builds nothing.
TEST_F(PublicationsTest, WithoutASessionResentOnesWaitForTheNextAndTheRestAreDropped) {
  session();
  client->conn().disconnect(1);
  UnderlayIPs ips;
  ips.addIP("198.51.100.4", "10500", 1);
  EXPECT_FALSE(client->publishLinkFailover("eth0", "wwan0"));
  client->publishUserAuthLoginRequest(*objectM2ClientPublications(R"({"user":"bob"})"), "uauth_login");
  EXPECT_FALSE(client->publishVantorAlert(objectM2ClientPublications(R"({"level":"crit"})").release()));
  EXPECT_FALSE(client->publishUnderlayIPs(ips));
  client->publishMaclockdownViolation(7, "10.1.1.6", "aa:bb:cc:00:11:24");
  EXPECT_FALSE(client->publishFactoryReset(true));
  EXPECT_FALSE(client->publishYrdRequest("{}", "health", 1));
  EXPECT_EQ(client->conn().resendCount(), 2u);

  session();
  flush();
  EXPECT_EQ(recorded("yrd_publish", "link_failover").size(), 1u);
  EXPECT_EQ(recorded("yrd_notify", "uauth_login").size(), 1u);
  for (const char* member : {"vantor_alert", "underlay_ips", "factory_reset"})
    EXPECT_TRUE(recorded("yrd_publish", member).empty()) << member;
  EXPECT_EQ(mgr->count({.verb = "publish", .channel = device.own("yrd_fasttrack")}), 0u);
}

// The blocking ones wait for the manager's answer on the caller's thread:
// true for success, false for an error or when no answer comes within 3 s
// (factory reset) or 30 s (HA identity).
TEST_F(PublicationsTest, BlockingPublicationsReturnTheManagersAnswerWithinTheirTimeOut) {
  const HAConfig ha(*objectM2ClientPublications(R"({"ha_id":"ha-9","pubkey":"KEY"})"));
  struct Case {
    const char* name;
    std::function<bool(M2Client&)> publish;
    const char* member;
    Json data;
    int timeout;
  };
  const Case cases[] = {
      {"factory reset",
       [](M2Client& c) { return c.publishFactoryReset(true); },
       "factory_reset",
       {{"factory_reset", Json::object()}},
       3},
      {"HA identity",
       [&ha](M2Client& c) { return c.publishHAConfig(&ha, "s1", "s512"); },
       "ha_config",
       {{"ha_config",
         {{"ha_id", "ha-9"}, {"pubkey", "KEY"}, {"signature_sha1", "s1"}, {"signature_sha512", "s512"}}}},
       30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int timeout = c.timeout;
    for (const char* answer : {"success", "not_allowed", "none"}) {
      SCOPED_TRACE(answer);
      if (!client->conn().isConnectedWithSession()) session();
      const size_t before = recorded("yrd_publish", c.member).size();
      mgr->clearFaults();
      if (std::string(answer) == "none") {
        mgr->setFault("publish", {Fault::Withhold});
      } else {
        mgr->setPublishStatus(answer, device.own("yrd_publish"));
      }
      auto result = std::async(std::launch::async, [&] { return c.publish(*client); });
      ASSERT_TRUE(eventually([&] { return recorded("yrd_publish", c.member).size() > before; }));
      const WireMessage sent = recorded("yrd_publish", c.member).back();
      EXPECT_EQ(sent.json["data"], c.data);
      EXPECT_FALSE(sent.json.contains("silent_publish"));
      if (std::string(answer) != "none") {
        ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
        EXPECT_EQ(result.get(), std::string(answer) == "success");
        continue;
      }
      // Still waiting up to the time-out, given up after it.
      for (int s = 0; s < timeout; ++s) clock.advance(kSecond);
      EXPECT_EQ(result.wait_for(300ms), std::future_status::timeout);
      clock.advance(2 * kSecond);
      ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
      EXPECT_FALSE(result.get());
      mgr->clearFaults();
      mgr->releaseWithheld();
      // A missing answer starts the connection over; the next round begins afresh.
      client->conn().disconnect(0);
    }
  }
}

// The description for a device with every optional part: capabilities,
// settings and features as listed, "diag" never shown, then the request
// for the daemon's underlay address.
TEST_F(PublicationsTest, TheDescriptionFollowsCapabilitiesSettingsAndFeatures) {
  Product::set("vantor", "WKM-400");
  Product::serial("SN-0042");
  Product::osName("OpenWrt");
  folder.dir.write("capabilities",
                   "diag\ndevices_basic\nlog_level\nwifi\nbypass_gateway\ncell-modem\nports=4\n");
  Product::reloadCapabilities();
  FileUtils::writeFile(DeviceUtils::getDefaultConfigFullName(), "manufacturer=Acme Gear\nlog_level=DEBUG\n",
                       false);
  setFeatureAnswers("edge-7", "relay-3");
  session();
  toDaemon(plugin);

  const Json d = describe();
  EXPECT_EQ(d["mfg"], "Acme Gear");
  EXPECT_EQ(d["product_model"], "WKM-400");
  EXPECT_EQ(d["model"], DeviceUtils::getDisplayModel());
  EXPECT_EQ(d["product_type"], "vantor");
  EXPECT_EQ(d["hostname"], "edge-7");
  EXPECT_EQ(d["serial_number"], "SN-0042");
  // The manager is on the loopback, so the proxy's relay is named.
  EXPECT_EQ(d["connected_via"], "relay-3");
  EXPECT_EQ(d["cellfw_rev"], "");
  EXPECT_EQ(d["capabilities"],
            Json::array({"bypass_gateway", "cell-modem", "devices_basic", "log_level", "ports=4", "wifi"}));
  EXPECT_EQ(d["device_ip_list"], Json::array({DeviceUtils::getLSI()}));
  EXPECT_EQ(d["log_level"], Json::array({Json{{"level", "debug"}, {"log_name", "global"}}}));
  EXPECT_EQ(d["wifi"], Json::array({Json{{"ssid", "shop-floor"}}}));
  EXPECT_EQ(d["platform_config"], (Json{{"lan", "eth1"}}));
  for (const char* key :
       {"platform", "fw_rev", "version", "arch", "keystore", "fw_install_date", "hotfix_list"})
    EXPECT_TRUE(d.contains(key)) << key;
  EXPECT_FALSE(d.contains("cloud_attributes"));
  EXPECT_TRUE(eventually([&] {
    const auto daemon = toDaemon(plugin);
    return std::find(daemon.begin(), daemon.end(), "get underlay ip") != daemon.end();
  }));
}

// Optional parts left out, defaults filled in; on a gateway host
// "bypass_gateway" is not shown either; the capabilities as an object when
// the manager asks for it.
TEST_F(PublicationsTest, TheDescriptionLeavesOutWhatIsMissingAndUsesDefaults) {
  Product::set("vantor", "WKM-400");
  Product::osName("Debian GNU/Linux");
  folder.dir.write("capabilities", "diag\nbypass_gateway\ndevices_basic\nlog_level\nports=4\nmode=edge\n");
  Product::reloadCapabilities();
  SessionPolicy policy;
  policy.capabilities = Json{{"public_keys", true}, {"capabilities_hash", true}};
  mgr->setSessionPolicy(policy);
  struct Case {
    const char* name;
    std::string settings;
    std::string mfg;
    Json deviceIps;
    std::string level;
  };
  session();
  const Case cases[] = {
      {"nothing set", "", "Quarvel Systems", Json::array({DeviceUtils::getLSI()}), "info"},
      {"empty manufacturer", "manufacturer=\nlog_level=WARN\n", "Quarvel Systems",
       Json::array({DeviceUtils::getLSI()}), "warn"},
      {"device address", "device_ip=10.9.9.9\n", "Quarvel Systems", Json::array({"10.9.9.9"}), "info"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileUtils::writeFile(DeviceUtils::getDefaultConfigFullName(), c.settings, false);
    const int warned = log.count("no serial number found");
    const Json d = describe();
    EXPECT_EQ(d["mfg"], c.mfg);
    EXPECT_EQ(d["device_ip_list"], c.deviceIps);
    EXPECT_EQ(d["log_level"], Json::array({Json{{"level", c.level}, {"log_name", "global"}}}));
    EXPECT_EQ(d["capabilities"],
              (Json{{"devices_basic", true}, {"log_level", true}, {"mode", "edge"}, {"ports", 4}}));
    EXPECT_EQ(log.count("no serial number found"), warned + 1);
    for (const char* key :
         {"serial_number", "hostname", "connected_via", "cellfw_rev", "wifi", "cloud_attributes"})
      EXPECT_FALSE(d.contains(key)) << key;
  }
}

// The software agent's own capabilities (the built-in list) as the manager
// gets them: without "diag", and without the diagnostics the device
// refuses, whose requests would only fail there; those it carries out stay.
TEST_F(PublicationsTest, TheDescriptionOffersNoDiagnosticTheDeviceRefuses) {
  Product::set("vantor_app_corvane", "ZVKns");
  Product::reloadCapabilities();
  session();
  const Json d = describe();
  ASSERT_TRUE(d["capabilities"].is_array()) << d.dump();
  std::set<std::string> published = d["capabilities"].get<std::set<std::string>>();
  // Its model adds this one on a host with a wireless interface.
  published.erase("wifi_apps");
  for (const char* refused : {"diag", "diag_check_sas", "diag_http", "diag_pcap", "diag_tcp", "diag_tmstat",
                              "diag_tracert", "pcap_snaplen", "support_bundle"})
    EXPECT_EQ(published.count(refused), 0u) << refused;
  for (const char* kept : {"diag_ping", "diag_report", "zerocert", "disconnected_mode", "devices_basic",
                           "log_level", "overlay_flows"})
    EXPECT_EQ(published.count(kept), 1u) << kept;
  // The built-in list's 42 names, less the 9 left out.
  EXPECT_EQ(published.size(), 33u) << d["capabilities"].dump();
}

TEST(PublicationsCapabilities, RemoveCapabilityErasesTheMemberOrTheFirstMatchingText) {
  M2Client client(nullptr);
  struct Case {
    const char* before;
    const char* after;
  };
  const Case cases[] = {
      {R"({"diag":true,"wifi":true})", R"({"wifi":true})"},
      {R"(["diag","wifi","diag"])", R"(["wifi","diag"])"},
      {R"([1,"wifi"])", R"([1,"wifi"])"},
      {R"("diag")", R"("diag")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    std::unique_ptr<JsonNode> node(JsonUtil::parse(c.before));
    ASSERT_NE(node, nullptr);
    client.removeCapability("diag", node.get());
    EXPECT_EQ(node->toString(), c.after);
  }
  client.removeCapability("diag", nullptr);
}

// Cloud attributes are described when they parse; the platform is set up
// from them only once per process, however often the first-boot marker
// shows up. Runs where "/var/run" is the test's own.
TEST(PublicationsCloud, CloudAttributesAreDescribedAndApplyTheirPlatformOncePerProcess) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::runInPrivateMounts([] {
    struct Fixture : PublicationsTest {
      void TestBody() override {}
      void up() { SetUp(); }
      void down() { TearDown(); }
      using PublicationsTest::describe;
      using PublicationsTest::folder;
      using PublicationsTest::log;
      using PublicationsTest::session;
    } t;
    t.up();
    Product::set("vantor", "WKM-820v");
    Product::reloadCapabilities();
    const std::string marker = "/var/run/.cloud_firstboot";
    t.folder.dir.write("cloud_attributes", R"({"region":"eu-1","size":"m"})");
    t.session();
    feature<TestPlatform>().takenCloudAttributes();

    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      FileUtils::writeFile(marker, "", false);
      const Json d = t.describe();
      EXPECT_EQ(d["cloud_attributes"], (Json{{"region", "eu-1"}, {"size", "m"}}));
      EXPECT_EQ(d["product_type"], "vantor_cloud");
      EXPECT_FALSE(FileUtils::fileExists(marker));
      EXPECT_EQ(feature<TestPlatform>().takenCloudAttributes(),
                round == 0 ? std::vector<std::string>{R"({"region":"eu-1","size":"m"})"}
                           : std::vector<std::string>{});
    }

    // Text that does not parse: left out, the type stays, nothing applied.
    t.folder.dir.write("cloud_attributes", "{region: eu-1");
    FileUtils::writeFile(marker, "", false);
    const Json d = t.describe();
    EXPECT_FALSE(d.contains("cloud_attributes"));
    EXPECT_EQ(d["product_type"], "vantor");
    EXPECT_TRUE(t.log.has("Can't parse cloud attributes"));
    EXPECT_TRUE(FileUtils::fileExists(marker));
    EXPECT_TRUE(feature<TestPlatform>().takenCloudAttributes().empty());
    t.down();
  });
}

// A session start while not managed publishes the device certificate: in
// the clear only when the manager is reached over the overlay (a plain
// socket); over TLS the manager has it already and the record is empty.
TEST_F(PublicationsTest, AnUnmanagedSessionPublishesTheCertificateInTheClearOnlyOverThePlainSocket) {
  SessionPolicy unmanaged;
  unmanaged.managed = false;
  // The file's text as the device reads it: without the last line break.
  std::string pem = velomar::test::readFile(folder.dir.file("device.pem"));
  ASSERT_FALSE(pem.empty());
  if (pem.back() == '\n') pem.pop_back();
  for (const bool plain : {false, true}) {
    SCOPED_TRACE(plain ? "plain" : "TLS");
    dropClient();
    mgr = std::make_unique<TestManager>();
    mgr->setSessionPolicy(unmanaged);
    device.install(*mgr);
    velomar::testmgr::ListenerOptions options;
    options.transport = plain ? velomar::testmgr::Transport::Plain : velomar::testmgr::Transport::Tls;
    const auto& listener = mgr->listen(options);
    conntest::UriConnection* conn = nullptr;
    M2Client owner([&conn](M2Client* self) { return conn = new conntest::UriConnection(self); });
    conn->uri = std::string(plain ? "hip" : "https") + "://127.0.0.1:" + std::to_string(listener.port());
    conntest::ScopedClient installed(owner);

    conn->connect();
    ASSERT_TRUE(eventually([&] { return recorded("yrd_publish", "vantor_cert").size() == 1; }));
    EXPECT_EQ(conn->isHipConnection(), plain);
    const Json sent = recorded("yrd_publish", "vantor_cert")[0].json;
    const Json inner = plain ? Json{{"certificate", pem}} : Json::object();
    EXPECT_EQ(sent["data"], (Json{{"vantor_cert", inner}}));
    EXPECT_FALSE(sent.contains("silent_publish"));
    conn->disconnect(2);
  }
}

// Device events: with device agility a discovery record for the Map2ProtoBuf
// feature instead of a message; fields that are no valid address stay unset.
TEST_F(PublicationsTest, DeviceEventsWithAgilityBecomeADiscoveryRecord) {
  SessionPolicy policy;
  policy.capabilities = Json{{"public_keys", true}, {"device_agility", {{"enabled", true}}}};
  mgr->setSessionPolicy(policy);
  auto& protobuf = feature<TestProtoBuf>();
  session();
  protobuf.taken();
  const int64_t now = clock.wallTicks() / kSecond;

  client->publishDeviceEvents(
      objectM2ClientPublications(R"({"event_type":"new_devices","devices":[)"
                                 R"({"device_id":77,"ip":"10.1.1.9","mac":"aa:bb:cc:00:11:22",)"
                                 R"("port_group_id":2,"iface":"eth1","physdev":"lan3"},)"
                                 R"({"ip":"10.1.1.300","mac":"not-a-mac","iface":""},)"
                                 R"({"ip":"2001:db8::5","physdev":"lan4"}]})")
          .get());

  const auto records = protobuf.taken();
  ASSERT_EQ(records.size(), 1u);
  const DeviceDiscoveryInfos& r = *records[0];
  EXPECT_EQ(r.timestamp(), static_cast<uint64_t>(now));
  ASSERT_EQ(r.infos_size(), 3);
  const DeviceDiscoveryInfo& full = r.infos(0);
  EXPECT_EQ(full.device_id(), 77u);
  EXPECT_EQ(full.ip(), IPAddress("10.1.1.9").toByteString());
  EXPECT_EQ(full.mac(), MACAddress("aa:bb:cc:00:11:22").toByteString());
  EXPECT_EQ(full.port_group(), 2u);
  ASSERT_TRUE(full.has_local());
  EXPECT_EQ(full.local().iface(), "eth1");
  EXPECT_EQ(full.local().physdev(), "lan3");
  const DeviceDiscoveryInfo& invalid = r.infos(1);
  EXPECT_TRUE(invalid.ip().empty());
  EXPECT_TRUE(invalid.mac().empty());
  EXPECT_EQ(invalid.device_id(), 0u);
  EXPECT_FALSE(invalid.has_local());
  const DeviceDiscoveryInfo& v6 = r.infos(2);
  EXPECT_EQ(v6.ip(), IPAddress("2001:db8::5").toByteString());
  ASSERT_TRUE(v6.has_local());
  EXPECT_TRUE(v6.local().iface().empty());
  EXPECT_EQ(v6.local().physdev(), "lan4");
  flush();
  EXPECT_EQ(mgr->count({.verb = "publish", .channel = device.own("yrd_fasttrack")}), 0u);
}

}  // namespace
