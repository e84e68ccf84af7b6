// Configuration by channel key: which operation each key calls with which
// arguments, keys of another kind calling nothing, the order of the calls,
// the keys that consult the cache or write the main configuration file, the
// wireless and monitor steps, and whole configurations.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "map2/cache/M2Cache.h"
#include "map2/client/DispatchTestSupport.h"
#include "map2/service/AppMgrEvents.h"
#include "support/PrivateMounts.h"
#include "support/Root.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "vantor-common/qvl-basic/files/ConfigUtils.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"

namespace {

using dispatchtest::Calls;
using dispatchtest::DispatchTest;
using dispatchtest::Product;
using Lines = std::vector<std::string>;

// "@A", "@P" and "@N" stand for the device's attributes, publish and
// notify channels, "@S" for "system::attributes".
std::string expand(std::string text) {
  // The uid is known at run time, so the literals carry marks and not full channel names.
  const std::string uid = DeviceUtils::getQTF_UID();
  const std::pair<const char*, std::string> names[] = {{"@A", "vantor:" + uid + ":attributes"},
                                                       {"@P", "vantor:" + uid + ":publish"},
                                                       {"@N", "vantor:" + uid + ":notify"},
                                                       {"@S", "system::attributes"}};
  // Each search starts again at the beginning of the text, so a mark may occur several times, but
  // a name must not contain its own mark or the loop would not end. The 2 is the length of every
  // mark: with uid U1, {"@A":1} becomes {"vantor:U1:attributes":1}.
  for (const auto& [mark, name] : names)
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark))
      text.replace(at, 2, name);
  return text;
}

// One row of the key table. The name becomes the suffix of the generated test's name, so it must
// be unique and made of letters, digits and underscores. The config still holds its marks. An
// empty list of calls states that the key must call nothing.
struct KeyCase {
  const char* name;
  const char* config;
  Lines calls;
};

// Googletest builds a new fixture for each row, so no row sees the client, cache or handler state
// of another. SetUp leaves "none" as the device's capability, which is what the blink row relies
// on to expect no call.
class ChannelKeyTest : public DispatchTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(ChannelKeyTest, CallsItsOperationsWithTheirArguments) {
  // The marks are replaced here and not in the table, so the uid is read after SetUp has run.
  delta(expand(GetParam().config));
  // The whole list is compared, so a missing, extra or misplaced call fails the row. Nothing older
  // can be in it, because SetUp empties the record.
  EXPECT_EQ(Calls::take(), GetParam().calls) << GetParam().config;
}

// Arguments are joined by "|" in the expected lines. The same "dns" key gives true from the
// device's channel and false from the system one. The syslog rows show two keys working together:
// RemoteLogging.configure receives the syslog object and the logging settings, and overlay logging
// is then configured once more. With both keys present {"l":2} therefore reaches overlay logging
// twice, while a bare true gives {} for both arguments. Rows ending in {} pin the kinds a key
// ignores, such as relay given as text.
INSTANTIATE_TEST_SUITE_P(
    Keys, ChannelKeyTest,
    ::testing::Values(
        KeyCase{"devices_basic",
                R"({"@A":{"devices_basic":{"device_ip":"10.1.2.3","device_netmask":"255.0.0.0"}}})",
                {"Platform.setAgentTunnelOverlayIP 10.1.2.3|255.0.0.0"}},
        KeyCase{"devices_basic_no_mask",
                R"({"@A":{"devices_basic":{"device_ip":"10.1.2.3"}}})",
                {"Platform.setAgentTunnelOverlayIP 10.1.2.3|"}},
        KeyCase{
            "dns_per_client", R"({"@A":{"dns":{"s":1}}})", {R"(HipConfig.configureDnsClient {"s":1}|true)"}},
        KeyCase{"soip", R"({"@A":{"soip":[1]}})", {"SerialOverIp.configureSerialOverIp [1]"}},
        KeyCase{"port_mirror", R"({"@A":{"port_mirror":[2]}})", {"PortMirroring.configurePortMirroring [2]"}},
        KeyCase{"device_activity",
                R"({"@A":{"device_activity":{"r":5}}})",
                {R"(HealthReporting.configureHealthReporting {"r":5})",
                 R"(Platform.configureActivityReporting {"r":5})",
                 R"(Map2ProtoBuf.configureActivityReporting {"r":5})"}},
        KeyCase{"health_reporting",
                R"({"@A":{"health_reporting":{"h":1}}})",
                {R"(HealthReporting.configureHealthReporting {"h":1})"}},
        KeyCase{"port_stats",
                R"({"@A":{"port_stats":{"p":1}}})",
                {R"(StatsReporting.configureStatsReporting {"p":1})"}},
        KeyCase{"firewall",
                R"({"@A":{"firewall":{"f":1}}})",
                {R"(OverlayFirewall.updateFirewallConfig {"f":1})",
                 R"(UnderlayFirewall.updateFirewallConfig {"f":1})"}},
        KeyCase{"dhcp_settings_null", R"({"@A":{"dhcp_settings":null}})", {"Dhcp.configureDhcp null"}},
        KeyCase{"logging",
                R"({"@A":{"logging":{"l":1}}})",
                {R"(Map2ProtoBuf.configureOverlayActivityLogging {"l":1})"}},
        KeyCase{
            "advanced_networking",
            R"({"@A":{"advanced_networking":{"stp":true,"path_mtu":false}}})",
            {"AdvancedNetworking.configureSpanningTree true", "AdvancedNetworking.configurePathMtu false"}},
        KeyCase{"esp_encryption",
                R"({"@A":{"esp_encryption":"aes256"}})",
                {"HipConfig.configureHipTransform aes256"}},
        KeyCase{"relay_false", R"({"@A":{"relay":false}})", {"HipConfig.configureHipRelay false"}},
        KeyCase{"relay_as_text", R"({"@A":{"relay":"true"}})", {}},
        KeyCase{"monitors", R"({"@A":{"monitors":["a"]}})", {R"(Monitor.monitorIds ["a"])"}},
        KeyCase{"lm_configs", R"({"@A":{"lm_configs":[3]}})", {"LinkManager.updateConfig lm_configs|[3]"}},
        KeyCase{"lm_global",
                R"({"@A":{"lm_global":{"g":1}}})",
                {R"(LinkManager.updateConfig lm_global|{"g":1})"}},
        KeyCase{"lm_global_as_array", R"({"@A":{"lm_global":[1]}})", {}},
        KeyCase{"websocket_relay", R"({"@A":{"websocket_relay":true}})", {"WebsocketProxy.enableRelay true"}},
        KeyCase{"fwupgrade",
                R"({"@P":{"fwupgrade":{"v":"2"}}})",
                {R"(Firmware.handleFirmwareUpdate {"v":"2"}|false)"}},
        KeyCase{
            "ccert_dn_array", R"({"@P":{"ccert_dn":["cn"]}})", {R"(WebsocketProxy.setClientCertDN ["cn"])"}},
        KeyCase{"ccert_dn_object",
                R"({"@P":{"ccert_dn":{"cn":"x"}}})",
                {R"(WebsocketProxy.setClientCertDN {"cn":"x"})"}},
        KeyCase{"ccert_dn_text", R"({"@P":{"ccert_dn":"cn"}})", {}},
        KeyCase{"migrate_dirigon",
                R"({"@P":{"migrate_dirigon":{"map_urls":["u"],"activation_code":"AC"}}})",
                {R"(Provisioning.migrateDirigon ["u"]|AC)"}},
        KeyCase{"migrate_dirigon_bare",
                R"({"@P":{"migrate_dirigon":{}}})",
                {"Provisioning.migrateDirigon null|"}},
        KeyCase{"ccert", R"({"@P":{"ccert":"PEM"}})", {"WebsocketProxy.setClientCert PEM"}},
        KeyCase{"ccert_clear",
                R"({"@P":{"ccert_clear":{"c":1}}})",
                {R"(WebsocketProxy.clearClientCert {"c":1})"}},
        KeyCase{"user_auth_terminate", R"({"@P":{"user_auth_terminate":0}})", {"UAuth.terminateSession"}},
        KeyCase{"blink_without_capability", R"({"@N":{"blink":1}})", {}},
        KeyCase{"wifi_scan",
                R"({"@N":{"wifi_scan":{"key":"k1","interface":"wlan0"}}})",
                {"Wifi.wifiScanAsync k1|wlan0"}},
        KeyCase{"wifi_scan_no_interface", R"({"@N":{"wifi_scan":{"key":"k1"}}})", {}},
        KeyCase{"pcap_start",
                R"({"@N":{"pcap_capture":{"control":"start","key":"k","options":{"o":1}}}})",
                {R"(PacketCapture.startPacketCapture k|{"o":1})"}},
        KeyCase{"pcap_stop",
                R"({"@N":{"pcap_capture":{"control":"stop","key":"k"}}})",
                {"PacketCapture.stopPacketCapture k"}},
        KeyCase{"pcap_other", R"({"@N":{"pcap_capture":{"control":"pause","key":"k"}}})", {}},
        KeyCase{"diag_info",
                R"({"@N":{"diag_info":{"type":"T","key":"K"}}})",
                {"Support.handleDiagnosticInfoRequest T|K"}},
        KeyCase{"device_discovery",
                R"({"@N":{"device_discovery":{"d":1}}})",
                {R"(Support.detectDevices {"d":1})"}},
        KeyCase{"support",
                R"({"@N":{"support":{"request":"ping_ovl","key":"k9","options":{"n":1}}}})",
                {"Event support_request request=ping_ovl key=k9", R"(Support.pingOverlay k9|{"n":1})"}},
        KeyCase{"check_online", R"({"@N":{"check_online":true}})", {"LinkManager.publishUnderlayIPs"}},
        KeyCase{"user_auth_response",
                R"({"@N":{"user_auth_response":{"success":true,"usid":"u1"}}})",
                {R"(UAuth.userAuthResponse true|u1|Login successful!|{"success":true,"usid":"u1"})"}},
        KeyCase{"user_auth_url",
                R"({"@N":{"user_auth_url":{"usid":"u1","url":"https://x"}}})",
                {"UAuth.userAuthUrlResponse https://x|u1"}},
        KeyCase{"hip_port", R"({"@S":{"hip_port":10600}})", {"HipConfig.configureHipPort 10600"}},
        KeyCase{"dns_global", R"({"@S":{"dns":{"g":1}}})", {R"(HipConfig.configureDnsClient {"g":1}|false)"}},
        KeyCase{"feature_flags", R"({"@S":{"feature_flags":["f1"]}})", {R"(Service.featureFlags ["f1"])"}},
        KeyCase{"lsi_prefix", R"({"@S":{"lsi_prefix":"1.0.0.0"}})", {"HipConfig.configureLsiPrefix 1.0.0.0"}},
        KeyCase{"enable_dscp", R"({"@S":{"enable_dscp":true}})", {"HipConfig.configureDscpPassthrough true"}},
        KeyCase{"enable_dscp_as_number", R"({"@S":{"enable_dscp":1}})", {}},
        KeyCase{"bypass_dns", R"({"@S":{"bypass_dns":{"b":1}}})", {R"(DNSCache.configure {"b":1})"}},
        KeyCase{"syslog_object_with_logging",
                R"({"@S":{"syslog":{"host":"h"}},"@A":{"logging":{"l":2}}})",
                {R"(Map2ProtoBuf.configureOverlayActivityLogging {"l":2})",
                 R"(RemoteLogging.configure {"host":"h"}|{"l":2})",
                 R"(Map2ProtoBuf.configureOverlayActivityLogging {"l":2})"}},
        KeyCase{"syslog_true",
                R"({"@S":{"syslog":true}})",
                {"RemoteLogging.configure {}|{}", "Map2ProtoBuf.configureOverlayActivityLogging {}"}},
        KeyCase{
            "unknown_keys_and_channels", R"({"@A":{"nothing":1},"other::attributes":{"relay":true}})", {}},
        KeyCase{"attributes_not_an_object", R"({"@A":[{"relay":true}]})", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DispatchTest, KeysActInTableOrderAndTablesInTheirOrder) {
  // Member names sort "system::attributes" first and "relay" before "dns":
  // the order of the calls is the tables', not the input's.
  delta(expand(
      R"({"@S":{"lsi_prefix":"p"},"@N":{"device_discovery":{}},"@A":{"relay":true,"esp_encryption":"e","dns":{}}})"));
  // The device's attributes come first (dns, esp_encryption, relay), then its notify channel, then
  // the system attributes, although the input lists the system channel first and relay ahead of
  // dns.
  EXPECT_EQ(Calls::take(), (Lines{"HipConfig.configureDnsClient {}|true", "HipConfig.configureHipTransform e",
                                  "HipConfig.configureHipRelay true", "Support.detectDevices {}",
                                  "HipConfig.configureLsiPrefix p"}));
}

TEST_F(DispatchTest, PeerIdIsStoredThenKeptThenAChangeResubscribes) {
  M2::M2Cache* cache = client.getCache();
  // The steps below depend on this start: 0 stands for no peer id yet, so the first number stored
  // is not a change.
  ASSERT_EQ(cache->getLocalPeerID(), 0);
  delta(expand(R"({"@A":{"peer_id":41}})"));
  EXPECT_EQ(cache->getLocalPeerID(), 41);
  // Going from 0 to 41 stores the id without the reset that a change brings.
  EXPECT_FALSE(log.has("local peer_id change detected"));
  delta(expand(R"({"@A":{"peer_id":41}})"));
  // The same id again is no change either, so a repeated configuration does not cost a reconnect.
  EXPECT_FALSE(log.has("local peer_id change detected"));
  delta(expand(R"({"@A":{"peer_id":42}})"));
  EXPECT_TRUE(log.has("local peer_id change detected - will reset cache and reconnect"));
  delta(expand(R"({"@A":{"peer_id":"43"}})"));
  // The log keeps its earlier lines, so has() would still be true from the step to 42. The count
  // staying at 1 is what shows that "43" caused no second change.
  EXPECT_EQ(log.count("local peer_id change detected"), 1) << "a text is not a number";
}

// The true comes first so that the false after it is a real transition and not the starting value.
// Text is not skipped here as it is for relay: the string "true" turns the managed state off.
TEST_F(DispatchTest, ManagedTakesOnlyTheBooleanTrue) {
  delta(expand(R"({"@A":{"managed":true}})"));
  EXPECT_TRUE(client.isDeviceManaged());
  delta(expand(R"({"@A":{"managed":"true"}})"));
  EXPECT_FALSE(client.isDeviceManaged());
}

// The first half shows that the key does rewrite the file. Without it, the unchanged file in the
// second half would prove nothing.
TEST_F(DispatchTest, MapUrlsIsIgnoredWhileTheCacheHoldsDirigonUrls) {
  const std::string file = folder.dir.write("mapconfig.static", "map_uri=https://old.example:443\n");
  delta(expand(R"({"@S":{"map_urls":["https://new.example:443"]}})"));
  // The new address is stored under m2_uri_1, not under the map_uri key the file began with.
  EXPECT_NE(velomar::test::readFile(file).find("m2_uri_1=https://new.example:443"), std::string::npos);

  // The first delta changed the file, so the old content is put back before the second attempt.
  folder.dir.write("mapconfig.static", "map_uri=https://old.example:443\n");
  JsonHash held;
  // An empty object is enough: the presence of dirigon_urls in the cached system attributes holds
  // the key back, not any address in it.
  held.add("dirigon_urls", new JsonHash);
  client.getCache()->update("system::attributes", held, "m1", false);
  delta(expand(R"({"@S":{"map_urls":["https://new.example:443"]}})"));
  // The whole file is compared, so neither an added line nor a changed one would pass.
  EXPECT_EQ(velomar::test::readFile(file), "map_uri=https://old.example:443\n");
}

// Records what a host application would be told.
class Sink : public AppMgrEventsInterface {
 public:
  // The sink registers its own address and must withdraw it when it goes. It is a local of the
  // test body, so it is destroyed before TearDown and before the fixture's client and handler,
  // which would otherwise be left with a dangling pointer.
  Sink() { registerSink(this); }
  ~Sink() override { registerSink(nullptr); }
  bool onUserRequest(int, const std::map<std::string, std::string>&, bool) override { return false; }
  void onStatus(int, int, const std::string&) override {}
  void SupportInfoChanged() override { heard.push_back("support"); }
  void AgentAccessPortalChanged(bool enabled) override {
    heard.push_back(enabled ? "portal on" : "portal off");
  }
  // Notifications in the order they arrived, so tests can check both their number and their
  // sequence.
  std::vector<std::string> heard;
};

TEST_F(DispatchTest, AgentAccessPortalWritesTrueOnlyForTheBooleanTrue) {
  Sink sink;
  const std::string file = DeviceUtils::getDefaultConfigFullName();
  // The first text is pasted unquoted into the JSON, so "\"true\"" arrives as a string and null as
  // a JSON null. The second is what the file must then hold. The true comes first, so the next row
  // has to overwrite it with false and cannot pass on a missing key.
  const std::pair<const char*, const char*> cases[] = {
      {"true", "true"}, {"\"true\"", "false"}, {"null", "false"}, {"1", "false"}, {"false", "false"}};
  for (const auto& [value, written] : cases) {
    delta(expand(std::string(R"({"@S":{"agent_access_portal":)") + value + "}}"));
    EXPECT_EQ(ConfigUtils::getConfigValue(file, "agent_access_portal"), written) << value;
  }
  // One notification for each of the five deltas: the last four write the same false and are still
  // announced.
  EXPECT_EQ(sink.heard, (Lines{"portal on", "portal off", "portal off", "portal off", "portal off"}));
}

TEST_F(DispatchTest, SupportSettingsWriteBothKeysAndNotifyOnce) {
  Sink sink;
  const std::string file = DeviceUtils::getDefaultConfigFullName();
  delta(expand(R"({"@S":{"support_email":"help@example.com","support_url":"https://help.example"}})"));
  EXPECT_EQ(ConfigUtils::getConfigValue(file, "support_email"), "help@example.com");
  EXPECT_EQ(ConfigUtils::getConfigValue(file, "support_url"), "https://help.example");
  // Two keys arrived in one delta, yet the host hears of them once.
  EXPECT_EQ(sink.heard, Lines{"support"});
  // The same values again change nothing in the file, and still notify.
  delta(expand(R"({"@S":{"support_email":"help@example.com"}})"));
  EXPECT_EQ(sink.heard, (Lines{"support", "support"}));
}

// A full disk: the settings file is not cut, the failure is logged once,
// and the newest value of each key is written once there is room.
TEST_F(DispatchTest, SettingsThatFindNoRoomAreWrittenLater) {
  // Mounting the small file system below needs root.
  VELOMAR_REQUIRE_ROOT();
  velomar::test::runInPrivateMounts([this] {
    // Declared before the environment override, so it is destroyed after it: the variable stops
    // naming this directory before the directory goes away.
    velomar::test::SmallTmpfs small;
    velomar::test::ScopedEnv config("QVL_CONFIG_DIR", small.path().c_str());
    // The configuration path is cached, so it has to be dropped after the variable is set, or the
    // old directory would stay in use.
    DeviceUtils::resetCachedVars();
    const std::string file = DeviceUtils::getDefaultConfigFullName();
    // An assertion and not an expectation: with any other path, the next lines would overwrite a
    // settings file outside the small file system.
    ASSERT_EQ(file, small.file("vantor.conf"));
    // One line that the update must replace and one, other=1, that must survive the rewrite.
    const std::string before = "support_email=old@example.com\nother=1\n";
    // The temporary stream closes at the end of this statement, so the content is in the file
    // before fill() takes the remaining space.
    std::ofstream(file) << before;
    small.fill();

    delta(expand(R"({"@S":{"support_email":"first@example.com","agent_access_portal":true}})"));
    delta(expand(R"({"@S":{"support_email":"help@example.com"}})"));
    // Retries happen in idle(). This one still finds no room, so it must leave both the file and
    // the count of failure lines as they are.
    handler.idle();
    EXPECT_EQ(velomar::test::readFile(file), before);
    // One line for each of the two keys, not for each attempt: support_email failed twice and the
    // idle retry failed as well.
    EXPECT_EQ(log.count("Cannot write setting - will retry"), 2);

    small.makeRoom();
    handler.idle();
    EXPECT_EQ(ConfigUtils::getConfigValue(file, "support_email"), "help@example.com");
    EXPECT_EQ(ConfigUtils::getConfigValue(file, "agent_access_portal"), "true");
    EXPECT_EQ(ConfigUtils::getConfigValue(file, "other"), "1");
    EXPECT_EQ(log.count("Setting written"), 2);
    DeviceUtils::resetCachedVars();
  });
}

TEST_F(DispatchTest, SupportSettingsWithControlCharactersAreRefused) {
  Sink sink;
  const std::string file = folder.dir.write("vantor.conf", "support_email=old@example.com\n");
  // Makes sure the file just written is the one the handler uses; otherwise its unchanged content
  // would say nothing.
  ASSERT_EQ(file, DeviceUtils::getDefaultConfigFullName());
  const uint64_t before = handler.refusedValues();
  delta(expand(R"({"@S":{"support_email":"x@example.com\nmanaged=false","support_url":"https://a\u0007"}})"));
  EXPECT_EQ(velomar::test::readFile(file), "support_email=old@example.com\n");
  // Both values count, one each. Comparing with the earlier reading makes the counter's starting
  // point irrelevant.
  EXPECT_EQ(handler.refusedValues(), before + 2);
  EXPECT_EQ(log.count("refusing support setting with a control character"), 2);
  // Nothing was accepted, so there is no change to announce, unlike a repeated valid value, which
  // does notify.
  EXPECT_TRUE(sink.heard.empty());
}

TEST_F(DispatchTest, WirelessStepTakesTheFirstMemberOnlyOnWifiDevices) {
  // The text puts "b" first, but members are visited in name order, so "a" is the first member and
  // its ssid is the one expected.
  const std::string config =
      R"({"wireless::attributes":{"b":{"ssid":"second"},"a":{"ssid":"first","wireless_auth_type":"wpa2","key":"k"}}})";
  delta(config);
  EXPECT_EQ(Calls::take(), Lines{}) << "no Wi-Fi capability";
  // Replaces the whole set that SetUp installed. The same configuration that was just ignored must
  // now take effect.
  Product::setCapabilities({"wifi"});
  delta(config);
  EXPECT_EQ(Calls::take(), Lines{"Wifi.configureWifi first|wpa2|k"});
  delta(R"({"wireless::attributes":{}})");
  delta(R"({"wireless::attributes":{"a":"text"}})");
  // One check covers both deltas above. The capability is still set, so the silence comes from
  // their content.
  EXPECT_EQ(Calls::take(), Lines{}) << "an empty channel or a member that is no object configures nothing";
}

TEST_F(DispatchTest, MonitorStepRunsLastInChannelNameOrder) {
  delta(expand(
      R"({"monitor:3:attributes":{"m":3},"monitor:12:attributes":{"m":12},"@A":{"relay":true},"monitor:x":{}})"));
  // Names are compared as text, so monitor:12 comes before monitor:3. The relay call leads
  // although "vantor:" sorts after "monitor:", which shows that the monitor step waits for the key
  // tables. "monitor:x" lacks the attributes suffix and calls nothing.
  EXPECT_EQ(Calls::take(), (Lines{"HipConfig.configureHipRelay true", R"(Monitor.updateMonitor 12|{"m":12})",
                                  R"(Monitor.updateMonitor 3|{"m":3})"}));
}

// The type goes both into the message and into the test's name. The calls are operation names
// without arguments.
struct ConfigCase {
  const char* type;
  Lines calls;
};

class ConfigMessageTest : public DispatchTest, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(ConfigMessageTest, TypeDecidesWholeAndChangedHandling) {
  // Each type carries the same configuration, so any difference in the calls comes from the type.
  message(expand(std::string(R"({"msg":"config","type":")") + GetParam().type +
                 R"(","config":{"@A":{"relay":true}}})"));
  std::vector<std::string> calls = Calls::take();
  // Cuts each line at its first space: "HipConfig.configureHipRelay true" becomes
  // "HipConfig.configureHipRelay". A line without a space stays whole, since substr accepts npos
  // as its length.
  for (std::string& c : calls) c = c.substr(0, c.find(' '));
  EXPECT_EQ(calls, GetParam().calls) << GetParam().type;
}

// An initial configuration runs the whole-configuration handlers and then the keys, so relay acts.
// A full one adds the HA handler but leaves the keys alone, a delta runs just the keys, and wifi
// has a handler of its own. A type outside these, such as partial, calls nothing.
INSTANTIATE_TEST_SUITE_P(
    Types, ConfigMessageTest,
    ::testing::Values(ConfigCase{"initial",
                                 {"DevicesBasic.handleConfig", "Platform.configurePortGroups",
                                  "FullTunnel.handleConfig", "HipConfig.configureHipRelay"}},
                      ConfigCase{"full",
                                 {"DevicesBasic.handleConfig", "Platform.configurePortGroups",
                                  "HA.handleConfig", "FullTunnel.handleConfig"}},
                      ConfigCase{"delta", {"HipConfig.configureHipRelay"}},
                      ConfigCase{"wifi", {"Wifi.handleConfig"}}, ConfigCase{"partial", {}}),
    [](const auto& info) { return std::string(info.param.type); });

// Compared with the initial row above, only the relay call is gone: the whole handlers run even
// with nothing to configure, and receive {}.
TEST_F(DispatchTest, EmptyConfigurationOnlyReachesTheWholeHandlers) {
  message(R"({"msg":"config","type":"initial","config":{}})");
  EXPECT_EQ(Calls::take(), (Lines{"DevicesBasic.handleConfig {}", "Platform.configurePortGroups {}",
                                  "FullTunnel.handleConfig {}"}));
}

}  // namespace
