// The dispatch thread's names: each reaches its operation with the member
// defaults, "hello" only from the daemon, unknown names are logged, secrets
// stay out of the log, the Wi-Fi command runs without a shell, and the
// reboot requests end the process (in a child) or run the stubbed command.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "map2/cache/M2Cache.h"
#include "map2/client/DispatchTestSupport.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"

namespace {

using dispatchtest::Calls;
using dispatchtest::DispatchTest;
using dispatchtest::feature;
using dispatchtest::Product;
using dispatchtest::RecFactoryReset;
using dispatchtest::ScriptStubs;
using Lines = std::vector<std::string>;

// Feeds single messages and channel updates to a handler on the test thread and compares what they
// set off. Features are replaced by recorders and commands by stubs, so most tests read the
// recorded calls, the log, the stub's arguments or the cache directly after the call, with no
// waiting. Reading the calls also empties the record, which keeps one check from seeing the lines
// of another. Requests that end the process run in a child instead, where only the exit status and
// files on disk reach the test.
struct NameCase {
  const char* name;
  const char* message;
  // Expected calls in order, each a feature and method followed by its arguments joined with "|";
  // absent text shows as nothing between the bars, as in "false||false".
  Lines calls;
};

// The rows named "_bare" send the name without members, which pins the defaults: user_auth gives
// false, null and false, and posix_signal gives -1. The "unknown" row differs from restart_hip
// only in its capital letter, so names are matched by case.
class MessageNameTest : public DispatchTest, public ::testing::WithParamInterface<NameCase> {};

// Compares the complete list, so an extra call fails as surely as a missing one, and a row with an
// empty list proves that the message set off no recorded call.
TEST_P(MessageNameTest, ReachesItsOperation) {
  message(GetParam().message);
  EXPECT_EQ(Calls::take(), GetParam().calls) << GetParam().message;
}

// Some rows pin details that are easy to break. "force" counts only as the text "true"; the
// boolean true is passed on as false. "forever" becomes a count of -99, the same value that "diag
// mode" uses. The factory reset is recorded as identity, keystore, networking, which is not the
// order of the message: true, "tpm" and false become "true|tpm|false". An unknown feature name in
// reload_config reloads nothing, while a known one and none at all both record a reload.
INSTANTIATE_TEST_SUITE_P(
    Names, MessageNameTest,
    ::testing::Values(
        NameCase{
            "get_underlay_info", R"({"msg":"get_underlay_info","client":"lm"})", {"LinkManager.notify lm"}},
        NameCase{"get_underlay_info_bare", R"({"msg":"get_underlay_info"})", {"LinkManager.notify "}},
        NameCase{"select_underlay",
                 R"({"msg":"select_underlay","selected":[{"ifname":"eth0"}]})",
                 {R"(WebsocketMapProxy.selectUnderlay [{"ifname":"eth0"}])"}},
        NameCase{"select_underlay_bare", R"({"msg":"select_underlay"})", {}},
        NameCase{"user_auth",
                 R"({"msg":"user_auth","enabled":true,"providers":["p"],"storage":true})",
                 {R"(UAuth.configureUserAuth true|["p"]|true)"}},
        NameCase{"user_auth_bare", R"({"msg":"user_auth"})", {"UAuth.configureUserAuth false|null|false"}},
        NameCase{"health_data_forced",
                 R"({"msg":"health_data","data":{"h":1},"force":"true"})",
                 {R"(HealthReporting.reportHealthData {"h":1}|true)"}},
        NameCase{"health_data_force_bool",
                 R"({"msg":"health_data","data":{"h":1},"force":true})",
                 {R"(HealthReporting.reportHealthData {"h":1}|false)"}},
        NameCase{"health_data_no_data", R"({"msg":"health_data","force":"true"})", {}},
        NameCase{"traffic_stats", R"({"msg":"traffic_stats"})", {"StatsReporting.runNow"}},
        NameCase{"fwinstall", R"({"msg":"fwinstall"})", {"SystemStatus.setStatus 10|true"}},
        NameCase{"diag_mode",
                 R"({"msg":"diag mode"})",
                 {"SystemStatus.blinkPattern green|-99", "DiagnosticMode.diagnosticMode"}},
        NameCase{"update_run_mode", R"({"msg":"update_run_mode"})", {"DevicesBasic.routesUp"}},
        NameCase{
            "flush_caches",
            R"({"msg":"flush_caches"})",
            {"Dhcp.clearDhcpConfig", "DiagnosticMode.clearCaches", "FactoryReset.flushDirigonSourcedConfig"}},
        NameCase{"blink_forever",
                 R"({"msg":"blink request","color":"green","times":"forever"})",
                 {"SystemStatus.blinkPattern green|-99"}},
        NameCase{"blink_times",
                 R"({"msg":"blink request","duration":"9","color":"red","times":"2"})",
                 {"SystemStatus.blinkPattern red|2"}},
        NameCase{"blink_no_capability", R"({"msg":"blink request","duration":"9"})", {}},
        NameCase{"lastboot", R"({"msg":"lastboot"})", {"Platform.publishLastboot lastboot"}},
        NameCase{"status_error",
                 R"({"msg":"status","op":"set","status":"error","source":"lm"})",
                 {"SystemStatus.updateErrorStatus lm|true"}},
        NameCase{"status_other",
                 R"({"msg":"status","op":"clear","status":"online"})",
                 {"SystemStatus.updateStatus online|false"}},
        NameCase{"restart_hip", R"({"msg":"restart_hip"})", {"HipConfig.restartHIP"}},
        NameCase{"bridge_up", R"({"msg":"bridge_up"})", {"Service.bridgeUp"}},
        NameCase{"shutdown", R"({"msg":"shutdown"})", {"System.handlePoweroffRequest"}},
        NameCase{"managed", R"({"msg":"managed"})", {}},
        NameCase{"unmanaged", R"({"msg":"unmanaged"})", {"SystemStatus.unmanaged"}},
        NameCase{"hello_hip",
                 R"({"msg":"hello","source":"hip"})",
                 {"LinkManager.notify hip", "Platform.notify hip", "HipDirigon.hipStarted"}},
        NameCase{"hello_other", R"({"msg":"hello","source":"velsh"})", {}},
        NameCase{"hello_no_source", R"({"msg":"hello"})", {}},
        NameCase{"cloud_attributes_other_model", R"({"msg":"cloud_attributes"})", {}},
        NameCase{"wifi_scan",
                 R"({"msg":"wifi_scan","key":"k","interface":"wlan1"})",
                 {"Wifi.wifiScanAsync k|wlan1"}},
        NameCase{"underlay_configure",
                 R"({"msg":"underlay_configure"})",
                 {"Platform.updateUnderlayIP underlay_configure"}},
        NameCase{"reload_all", R"({"msg":"reload_config"})", {"Service.reload"}},
        NameCase{"reload_one", R"({"msg":"reload_config","feature":"HipConfig"})", {"Service.reload"}},
        NameCase{"reload_unknown", R"({"msg":"reload_config","feature":"Nope"})", {}},
        NameCase{"posix_signal", R"({"msg":"posix_signal","signum":10})", {"Service.handleSignal 10"}},
        NameCase{"posix_signal_bare", R"({"msg":"posix_signal"})", {"Service.handleSignal -1"}},
        NameCase{"ifdump", R"({"msg":"ifdump"})", {"Support.ifdumpToFile ifdump"}},
        NameCase{"time_drift", R"({"msg":"time_drift","secs":4})", {}},
        NameCase{"platform_teardown", R"({"msg":"platform_teardown"})", {"Platform.tearDownPortGroups"}},
        NameCase{"velomar_event",
                 R"({"msg":"velomar_event"})",
                 {"Map2ProtoBuf.handleVelomarEventJson velomar_event"}},
        NameCase{"factory_reset",
                 R"({"msg":"factory_reset","clear_identity":true,"clear_networking":false,"keystore":"tpm"})",
                 {"FactoryReset.doFactoryReset true|tpm|false"}},
        NameCase{
            "factory_reset_bare", R"({"msg":"factory_reset"})", {"FactoryReset.doFactoryReset false||false"}},
        NameCase{"reconnect_dirigon", R"({"msg":"reconnect_dirigon"})", {"M2Client.connect"}},
        NameCase{"test", R"({"msg":"test"})", {"Event ssh "}},
        NameCase{"reconnect_not_connected", R"({"msg":"reconnect"})", {}},
        NameCase{"unknown", R"({"msg":"Restart_hip"})", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DispatchTest, FlushCachesRestartsHipWhenManagerSourcedConfigurationWasFlushed) {
  // Makes the recorder report that something was flushed, which is what adds the HIP restart as a
  // fourth call; the "flush_caches" row covers the other answer. It is set back before the checks,
  // so a failing check can't leave it on for later tests.
  feature<RecFactoryReset>().flushAnswer = true;
  message(R"({"msg":"flush_caches"})");
  feature<RecFactoryReset>().flushAnswer = false;
  EXPECT_EQ(Calls::take(), (Lines{"Dhcp.clearDhcpConfig", "DiagnosticMode.clearCaches",
                                  "FactoryReset.flushDirigonSourcedConfig", "HipConfig.restartHIP"}));
  EXPECT_TRUE(log.has("Flushing caches. HIP will be restarted"));
}

TEST_F(DispatchTest, BlinkWithoutPatternBlinksOnDevicesThatCan) {
  // The same kind of request makes no call in the "blink_no_capability" row; this capability is
  // what lets a request without a pattern blink.
  Product::setCapabilities({"blink"});
  message(R"({"msg":"blink request"})");
  message(R"({"msg":"blink request","duration":"45","color":"green"})");
  message(R"({"msg":"blink request","duration":"soon"})");
  // No duration gives 300, "45" gives 45, and "soon", which is not a number, falls back to 300.
  // The second message has a color but no "times", so it is a plain blink and the color plays no
  // part.
  EXPECT_EQ(Calls::take(), (Lines{"SystemStatus.blink true|300", "SystemStatus.blink true|45",
                                  "SystemStatus.blink true|300"}));
}

TEST_F(DispatchTest, UnknownNamesAreLoggedWithSecretsMasked) {
  message(R"({"msg":"nope","shared_vantor_key":"sk-123"})");
  // A message without "msg" is reported in the same way as one with an unknown name, hence the
  // count of two below.
  message(R"({"unnamed":1})");
  const std::string line = log.line("M2MsgHandler() received unsupported message");
  // The name has to stay readable, since it is what the log line is for; only the key's value is
  // hidden.
  EXPECT_NE(line.find("nope"), std::string::npos) << line;
  EXPECT_EQ(line.find("sk-123"), std::string::npos) << line;
  EXPECT_EQ(log.count("M2MsgHandler() received unsupported message"), 2);
}

TEST_F(DispatchTest, TraceLineMasksKeysChallengesAndSignatures) {
  // Covers each masked member at the top level and one inside a nested object, so masking that
  // looked only at the outer members would let "psk-1" through.
  message(R"({"msg":"managed","key":"wifi-pass","challenge":"chal-1","signature":"sig-1",)"
          R"("shared_vantor_key":"sk-1","nested":{"psk":"psk-1"},"ssid":"visible"})");
  const std::string line = log.line("M2MsgHandler received message");
  // Needed before the loop: a search in an empty line finds no secret either, so the checks would
  // pass without any trace line having been written.
  ASSERT_FALSE(line.empty());
  for (const char* secret : {"wifi-pass", "chal-1", "sig-1", "sk-1", "psk-1"})
    EXPECT_EQ(line.find(secret), std::string::npos) << secret << " in " << line;
  // Shows that the other members are still logged, so dropping the whole message would not pass as
  // masking.
  EXPECT_NE(line.find("visible"), std::string::npos) << line;
}

TEST_F(DispatchTest, WifiConfigurePassesTheValuesAsArgumentsAndRecordsTheChange) {
  ScriptStubs stubs;
  stubs.install("/usr/bin/wifi.sh", 0);
  // Both values hold spaces, quotes and shell syntax. Put into a command line for a shell, they
  // would be split up or executed; passed as arguments, each arrives unchanged.
  const std::string ssid = "my \"net\" $(touch /tmp/x)";
  const std::string key = "p;ss `id` 'q'";
  JsonMessage m(R"({"msg":"wifi_configure"})");
  // Added as members rather than written into the JSON text, so the quotes need no escaping by
  // hand.
  m.add("ssid", ssid);
  m.add("encryption", "psk2");
  m.add("key", key);
  handler.handle(&m);
  // The stub notes one argument per line, so this checks the order (ssid, encryption, key) and
  // that no value was split in two.
  EXPECT_EQ(stubs.args("/usr/bin/wifi.sh"), ssid + "\npsk2\n" + key + "\n");
  EXPECT_TRUE(client.getCache()->keyExists(attributes(), "wifi_configs"));
  EXPECT_FALSE(log.has("/usr/bin/wifi.sh failed to run"));
  // Looks for pieces of the key rather than all of it, so that a copy logged with different
  // quoting is found too.
  for (const char* part : {"p;ss", "`id`"}) {
    EXPECT_FALSE(log.has(part));
    EXPECT_EQ(log.line("M2MsgHandler received message").find(part), std::string::npos);
  }
}

TEST_F(DispatchTest, WifiConfigureThatFailsLeavesTheCache) {
  ScriptStubs stubs;
  stubs.install("/usr/bin/wifi.sh", 3);
  message(R"({"msg":"wifi_configure","ssid":"n","encryption":"none","key":""})");
  // Proves that the script was started, so the failure comes from its exit status of 3 and not
  // from a missing file, which the next test covers.
  EXPECT_TRUE(stubs.ran("/usr/bin/wifi.sh"));
  EXPECT_TRUE(log.has("/usr/bin/wifi.sh failed to run "));
  EXPECT_FALSE(client.getCache()->keyExists(attributes(), "wifi_configs"));
}

TEST_F(DispatchTest, WifiConfigureWithoutTheScriptFails) {
  ScriptStubs stubs;  // nothing installed
  message(R"({"msg":"wifi_configure","ssid":"n"})");
  // A script that can't be started is reported with the same text as one that exits with an error,
  // and the cache is left alone in both cases.
  EXPECT_TRUE(log.has("/usr/bin/wifi.sh failed to run "));
  EXPECT_FALSE(client.getCache()->keyExists(attributes(), "wifi_configs"));
}

// The reboot requests end the process: each runs in a child, whose exit
// status tells that it got that far.
class RebootTest : public DispatchTest {
 protected:
  void SetUp() override {
    // In this style the child starts the test program anew and runs only this test, instead of
    // going on from a fork of a process that may have other threads. GoogleTest restores its flags
    // after each test, so it is set every time.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    DispatchTest::SetUp();
  }
};

// A request with a reason and one without must both exit with status 0. The empty pattern accepts
// whatever the child prints. Calls recorded in the child stay there, so nothing is compared
// afterwards.
TEST_F(RebootTest, VantorRebootEndsTheProcess) {
  EXPECT_EXIT(message(R"({"msg":"vantor_reboot","reason":"maintenance"})"), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(message(R"({"msg":"vantor_reboot"})"), ::testing::ExitedWithCode(0), "");
}

TEST_F(RebootTest, RebootKeyEndsTheProcess) {
  // Builds the update around the channel's name: for a channel X the text becomes
  // {"X":{"reboot":true}}.
  EXPECT_EXIT(delta(channel("notify").insert(0, "{\"") + R"(":{"reboot":true}})"),
              ::testing::ExitedWithCode(0), "");
  Product::setCapabilities({"ubuntu"});
  // With the "ubuntu" capability set, and with the number 1 in place of true, the key must still
  // end the process.
  EXPECT_EXIT(delta(channel("notify").insert(0, "{\"") + R"(":{"reboot":1}})"), ::testing::ExitedWithCode(0),
              "");
}

TEST_F(RebootTest, RestartControlProcessEndsTheProcessAndMarksTheCache) {
  // Created before the fork, so that the child finds the directory in place for its marker file.
  ASSERT_EQ(::mkdir(DeviceUtils::getStatePath("").c_str(), 0755), 0);
  // A forked child without exec: it writes into this test's folder.
  GTEST_FLAG_SET(death_test_style, "fast");
  // The value is null, so it is the presence of the key that counts, not what it holds.
  EXPECT_EXIT(delta(channel("publish").insert(0, "{\"") + R"(":{"restart_vnm2":null}})"),
              ::testing::ExitedWithCode(0), "");
  // Checked in the parent: the file is the one trace, besides the exit status, that the child
  // leaves behind.
  EXPECT_TRUE(FileUtils::fileExists(DeviceUtils::getStatePath("reload_m2_cache")));
}

TEST_F(DispatchTest, RebootHostRunsTheRebootCommand) {
  ScriptStubs stubs;
  stubs.install("/usr/sbin/reboot", 0);
  // This key runs a command instead of ending the process, so with the command stubbed no child is
  // needed and the recorded calls can be read here.
  delta(channel("notify").insert(0, "{\"") + R"(":{"reboot_host":{}}})");
  EXPECT_TRUE(stubs.ran("/usr/sbin/reboot"));
  // The cause is written to disk, where it can still be read after a real reboot.
  EXPECT_EQ(velomar::test::readFile(DeviceUtils::getConfigPath("lastboot")), "reboot=reboot_host\n");
  EXPECT_EQ(Calls::take(), Lines{"SystemStatus.setStatus 11|true"});
}

}  // namespace
