// The manager's request handlers that need no manager: manager URIs in
// "mapconfig.static" and the port, the manager's version, user
// authentication, advanced networking, support requests with their event,
// and the posted message texts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "map2/cache/QueuedMessages.h"
#include "map2/client/DispatchTestSupport.h"
#include "map2/conn/M2Connection.h"
#include "vantor-common/qvl-basic/files/ConfigUtils.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"

namespace {

using dispatchtest::Calls;
using dispatchtest::DispatchTest;
using dispatchtest::json;
using Lines = std::vector<std::string>;
using Values = std::map<std::string, std::string>;

// Plain character pointers, so a concatenation has to begin with a std::string, as the cases below
// do.
constexpr const char* kA = "https://a.example:443";
constexpr const char* kB = "https://b.example:8443/m2";

// The starting file for the URI tests. The number 7 leaves a gap after m2_uri_1, so a removal that
// counted up and stopped at the first missing key would be noticed. dns_srv stands for a key that
// the rewrite must leave alone.
const char kExisting[] =
    "map_uri=https://old.example:443\n"
    "map_uri_2=https://old2.example:443\n"
    "m2_uri_1=https://old.example:443\n"
    "m2_uri_7=https://seven.example:443\n"
    "map_master=https://master.example\n"
    "map_standby=https://standby.example\n"
    "dns_srv=_m2._tcp.example\n";

// One input with the expected return value and the expected complete contents of the file. An
// empty map is not an empty file: it asks for the file to be untouched.
struct UrlCase {
  const char* name;
  std::string input;
  bool changed;
  Values after;  // empty: the file as it was
};

// Joins the dispatch fixture with a parameter, so each case has its own fixture object with
// handler, folder and log.
class MapUrlsTest : public DispatchTest, public ::testing::WithParamInterface<UrlCase> {};

// Writes the starting file, hands the parsed input to the handler, then checks the return value
// and the file that results.
TEST_P(MapUrlsTest, RewritesTheManagerKeys) {
  const std::string file = folder.dir.write("mapconfig.static", kExisting);
  auto input = json(GetParam().input);
  EXPECT_EQ(handler.handleMapUrls(input.get()), GetParam().changed);
  // Untouched is checked on the raw text, since comparing parsed values would miss a rewrite that
  // only changed the order or spacing.
  if (GetParam().after.empty()) {
    EXPECT_EQ(velomar::test::readFile(file), kExisting);
    return;
  }
  Values values;
  // Stops the test if the file cannot be read, so that the comparison below does not run on an
  // empty map.
  ASSERT_TRUE(ConfigUtils::getConfig(file, values, '='));
  // Compares the whole map, so a leftover such as map_master or m2_uri_7 fails the case just as a
  // missing key does.
  EXPECT_EQ(values, GetParam().after);
}

// Expected in every case that changes the file.
const std::string kSrv = "_m2._tcp.example";

// A list of usable URIs also replaces map_uri with its first entry. An empty or non-text entry, or
// an object without "replace", keeps map_uri and map_uri_2. Empty entries take no number: kA, "",
// kB become m2_uri_1 and m2_uri_2. The old m2_uri keys, map_master and map_standby go in each
// changing case, even for an empty list. One unusable URI refuses the whole list, including a good
// first entry. The double backslashes leave the escape to the JSON parser, so the handler sees the
// real control character.
INSTANTIATE_TEST_SUITE_P(
    Forms, MapUrlsTest,
    ::testing::Values(
        UrlCase{"array_replaces",
                std::string("[\"") + kA + "\",\"" + kB + "\"]",
                true,
                {{"map_uri", kA}, {"m2_uri_1", kA}, {"m2_uri_2", kB}, {"dns_srv", kSrv}}},
        UrlCase{"array_with_empty_keeps_map_uri",
                std::string("[\"") + kA + "\",\"\",\"" + kB + "\"]",
                true,
                {{"map_uri", "https://old.example:443"},
                 {"map_uri_2", "https://old2.example:443"},
                 {"m2_uri_1", kA},
                 {"m2_uri_2", kB},
                 {"dns_srv", kSrv}}},
        UrlCase{"array_with_non_text_counts_as_empty",
                std::string("[\"") + kA + "\",5]",
                true,
                {{"map_uri", "https://old.example:443"},
                 {"map_uri_2", "https://old2.example:443"},
                 {"m2_uri_1", kA},
                 {"dns_srv", kSrv}}},
        UrlCase{"object_without_replace",
                std::string("{\"urls\":[\"") + kB + "\"]}",
                true,
                {{"map_uri", "https://old.example:443"},
                 {"map_uri_2", "https://old2.example:443"},
                 {"m2_uri_1", kB},
                 {"dns_srv", kSrv}}},
        UrlCase{"object_with_replace",
                std::string("{\"urls\":[\"") + kB + "\"],\"replace\":true}",
                true,
                {{"map_uri", kB}, {"m2_uri_1", kB}, {"dns_srv", kSrv}}},
        UrlCase{"empty_array_only_removes",
                "[]",
                true,
                {{"map_uri", "https://old.example:443"},
                 {"map_uri_2", "https://old2.example:443"},
                 {"dns_srv", kSrv}}},
        UrlCase{"text_is_no_form", "\"https://a.example\"", false, {}},
        UrlCase{"object_without_urls", "{\"replace\":true}", false, {}},
        UrlCase{"line_end_in_uri", "[\"https://a.example:443\\nmap_uri=https://evil.example\"]", false, {}},
        UrlCase{"control_character_in_uri", "[\"https://a.example:443/\\u0001\"]", false, {}},
        UrlCase{"uri_that_does_not_parse", "[\"https://a.example:443\",\"not a uri\"]", false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DispatchTest, RefusedManagerUrisAreCountedAndLogged) {
  folder.dir.write("mapconfig.static", kExisting);
  // The counter is compared with its earlier value, so the test does not depend on where it
  // starts.
  const uint64_t before = handler.refusedValues();
  auto input = json("[\"https://a.example:443\\r\\nx=y\"]");
  EXPECT_FALSE(handler.handleMapUrls(input.get()));
  EXPECT_EQ(handler.refusedValues(), before + 1);
  EXPECT_TRUE(log.has("refusing manager URI that does not parse or holds a control character"));
}

// The file already holds exactly what the list would produce. The return value false therefore
// means no change here, not a refusal, and no connection is started either.
TEST_F(DispatchTest, IdenticalManagerUrisWriteNothing) {
  const std::string text = std::string("map_uri=") + kA + "\nm2_uri_1=" + kA + "\n";
  const std::string file = folder.dir.write("mapconfig.static", text);
  auto input = json(std::string("[\"") + kA + "\"]");
  EXPECT_FALSE(handler.handleMapUrls(input.get()));
  EXPECT_EQ(velomar::test::readFile(file), text);
  EXPECT_TRUE(log.has("No change to map config"));
  EXPECT_EQ(client.getConnection()->getConnectionState(), M2Connection::DISCONNECTED);
}

// No file is written first. The handler creates it with only the two keys derived from the list,
// and reports a change.
TEST_F(DispatchTest, MissingMapConfigIsWritten) {
  auto input = json(std::string("[\"") + kA + "\"]");
  EXPECT_TRUE(handler.handleMapUrls(input.get()));
  Values values;
  ASSERT_TRUE(ConfigUtils::getConfig(DeviceUtils::getConfigPath("mapconfig.static"), values, '='));
  EXPECT_EQ(values, (Values{{"map_uri", kA}, {"m2_uri_1", kA}}));
}

// Port 1 is already in the URI, so the first call leaves the connection alone. Port 2 differs, so
// the URI is rewritten with its host kept and a connection is started.
TEST_F(DispatchTest, MapPortRewritesTheUrisAndReconnectsOnlyOnAChange) {
  const std::string file = folder.dir.write("mapconfig.static", "map_uri=https://127.0.0.1:1\n");
  handler.configureMapPort(1);
  EXPECT_EQ(client.getConnection()->getConnectionState(), M2Connection::DISCONNECTED);
  handler.configureMapPort(2);
  EXPECT_EQ(ConfigUtils::getConfigValue(file, "map_uri"), "https://127.0.0.1:2");
  // Any state but DISCONNECTED will do, as the test only needs to see that an attempt has begun,
  // not how far it got.
  EXPECT_NE(client.getConnection()->getConnectionState(), M2Connection::DISCONNECTED);
  // Ends the attempt started above, so it does not run on past the test.
  client.getConnection()->disconnect(2);
}

// Without a session, neither force set to false nor the text "true" has an effect. Only the JSON
// boolean true makes the reconnect go ahead.
TEST_F(DispatchTest, ReconnectAndDisconnectNeedASessionOrForce) {
  folder.dir.write("mapconfig.static", "map_uri=https://127.0.0.1:1\n");
  message(R"({"msg":"disconnect","force":false})");
  message(R"({"msg":"reconnect","force":"true"})");
  EXPECT_EQ(client.getConnection()->getConnectionState(), M2Connection::DISCONNECTED);
  message(R"({"msg":"reconnect","force":true})");
  EXPECT_NE(client.getConnection()->getConnectionState(), M2Connection::DISCONNECTED);
  client.getConnection()->disconnect(2);
}

// Follows two calls with the same version: the first writes the file, the second finds it current.
TEST_F(DispatchTest, ManagerVersionIsStoredWhenItChanges) {
  const std::string file = DeviceUtils::getConfigPath("rvmp_version");
  EXPECT_TRUE(handler.handleDirigonVersion("5.2.1"));
  // The stored text ends with a line feed that is not part of the version.
  EXPECT_EQ(velomar::test::readFile(file), "5.2.1\n");
  // Lines are joined before the comparison: this file already says 5.2.1.
  folder.dir.write("rvmp_version", "5.2\n.1\n");
  // The lines "5.2" and ".1" join to "5.2.1", so nothing is written. A rewrite would have left
  // "5.2.1" on one line, which the next check would notice.
  EXPECT_TRUE(handler.handleDirigonVersion("5.2.1"));
  EXPECT_EQ(velomar::test::readFile(file), "5.2\n.1\n");
  // The feature is told the version on both calls, also when the file stayed as it was.
  EXPECT_EQ(Calls::take(),
            (Lines{"HipConfig.configureDirigonVersion 5.2.1", "HipConfig.configureDirigonVersion 5.2.1"}));
}

// The failure shows only in the log; the call returns nothing that could be checked.
TEST_F(DispatchTest, ManagerCertificateWithoutAConnectionIsReported) {
  handler.handleDirigonCert("00ff");
  EXPECT_TRUE(log.has("Failed to load dirigon cert"));
}

// One response with the expected return value, recorded calls and log text. Empty calls mean that
// nothing may be forwarded; an empty log text means that the log is not checked.
struct AuthCase {
  const char* name;
  bool url;  // the URL response, else the login result
  const char* response;
  bool result;
  Lines calls;
  const char* logged;
};

class UserAuthTest : public DispatchTest, public ::testing::WithParamInterface<AuthCase> {};

// Runs either handler on the parsed response and checks that a refused one reaches no feature.
TEST_P(UserAuthTest, ValidatesAndForwards) {
  auto node = json(GetParam().response);
  // Points into the parsed node, which therefore has to stay alive until the handler has returned.
  const JsonHash* response = node->asObject();
  const bool result =
      GetParam().url ? handler.handleUserAuthUrlResponse(response) : handler.handleUserAuthResponse(response);
  EXPECT_EQ(result, GetParam().result);
  EXPECT_EQ(Calls::take(), GetParam().calls);
  if (*GetParam().logged != '\0') EXPECT_TRUE(log.has(GetParam().logged));
}

// The return value tells whether the response was usable, not whether the login succeeded: the
// denied login returns true. With success the message comes from "msg" and the whole response is
// passed on, printed with its keys in sorted order. In the failed case the message is the "status"
// text and the data is null. For the URL the feature receives the URL first and the usid second.
INSTANTIATE_TEST_SUITE_P(
    Responses, UserAuthTest,
    ::testing::Values(AuthCase{"url_ok",
                               true,
                               R"({"usid":"u7","url":"https://login"})",
                               true,
                               {"UAuth.userAuthUrlResponse https://login|u7"},
                               ""},
                      AuthCase{"url_no_usid",
                               true,
                               R"({"url":"https://login"})",
                               false,
                               {},
                               "No usid set in user authentication URL response"},
                      AuthCase{"url_empty_url",
                               true,
                               R"({"usid":"u7"})",
                               false,
                               {},
                               "Empty URL in Dirigon user authentication login response"},
                      AuthCase{
                          "login_ok_with_message",
                          false,
                          R"({"success":true,"usid":"u7","msg":"hi"})",
                          true,
                          {R"(UAuth.userAuthResponse true|u7|hi|{"msg":"hi","success":true,"usid":"u7"})"},
                          ""},
                      AuthCase{"login_failed_takes_status",
                               false,
                               R"({"success":false,"usid":"u7","status":"denied"})",
                               true,
                               {"UAuth.userAuthResponse false|u7|denied|null"},
                               ""},
                      AuthCase{"login_no_usid",
                               false,
                               R"({"success":true})",
                               false,
                               {},
                               "No usid set in user authentication response"}),
    [](const auto& info) { return std::string(info.param.name); });

// Handlers with a result answer false and the others simply return. The empty list at the end also
// shows that a null support request raises no event.
TEST_F(DispatchTest, NullRequestsAreRefused) {
  EXPECT_FALSE(handler.handleUserAuthUrlResponse(nullptr));
  EXPECT_FALSE(handler.handleUserAuthResponse(nullptr));
  EXPECT_FALSE(handler.handleAdvancedNetworking(nullptr));
  EXPECT_FALSE(handler.handleMapUrls(nullptr));
  handler.handleSupportRequest(nullptr);
  handler.handlePacketCaptureRequest(nullptr);
  handler.handleWirelessConfig(nullptr);
  handler.handleCloudAttributesRequest(nullptr, true);
  EXPECT_EQ(Calls::take(), Lines{});
}

// The members are judged one by one. The text "yes" is no boolean, so path_mtu is skipped without
// its log line, while the others still take effect and the result stays true.
TEST_F(DispatchTest, AdvancedNetworkingTakesEachMemberOfItsKind) {
  auto config = json(R"({"stp":false,"path_mtu":"yes","map_session_renew":600,"disconnected_timeout":15})");
  EXPECT_TRUE(handler.handleAdvancedNetworking(config.get()));
  EXPECT_EQ(Calls::take(),
            (Lines{"AdvancedNetworking.configureSpanningTree false", "M2Client.setDisconnectedMode 15"}));
  // The renewal interval goes to the client and not to a feature, so it has to be read back there.
  EXPECT_EQ(client.renewInterval(), 600);
  EXPECT_TRUE(log.has("Configuring spanning tree protocol"));
  EXPECT_FALSE(log.has("Configuring path MTU"));
}

// The request name and the feature call it should lead to; an empty call marks a name that is not
// supported.
struct SupportCase {
  const char* request;
  const char* call;
};

class SupportRequestTest : public DispatchTest, public ::testing::WithParamInterface<SupportCase> {};

// The event is expected first and for every request, including unsupported ones. The forwarded
// call, if there is one, follows with the key and the options object.
TEST_P(SupportRequestTest, RaisesTheEventThenForwards) {
  auto request =
      json(std::string(R"({"request":")") + GetParam().request + R"(","key":"k5","options":{"o":1}})");
  handler.handleSupportRequest(request->asObject());
  Lines expected{std::string("Event support_request request=") + GetParam().request + " key=k5"};
  if (*GetParam().call != '\0') expected.push_back(std::string(GetParam().call) + R"( k5|{"o":1})");
  EXPECT_EQ(Calls::take(), expected);
  // Compares two booleans, so the log line must appear exactly when no call is expected; a
  // supported request that logs it fails as well.
  EXPECT_EQ(log.has("unsupported support request"), *GetParam().call == '\0');
}

// Some names lead outside the support feature, such as log_level to System and create_csr to
// Provisioning. PING_OVL next to ping_ovl shows that case matters.
INSTANTIATE_TEST_SUITE_P(
    Requests, SupportRequestTest,
    ::testing::Values(
        SupportCase{"velsh", "RemoteVelsh.createInstance"}, SupportCase{"http_req", "Support.diagCurl"},
        SupportCase{"ping_ovl", "Support.pingOverlay"}, SupportCase{"ping_ul", "Support.pingUnderlay"},
        SupportCase{"check_sas", "Support.checkSecurityAssociations"},
        SupportCase{"iperf_srv", "Support.runIperfSrv"}, SupportCase{"iperf_cli", "Support.runIperfCli"},
        SupportCase{"trace_route", "Support.runTraceRoute"},
        SupportCase{"sig_strength", "Support.getSignalStrength"},
        SupportCase{"ifconfig_set", "Support.setUnderlayConfig"},
        SupportCase{"check_relay_connections", "Support.checkRelayConnections"},
        SupportCase{"check_relay_probes", "Support.checkRelayProbes"},
        SupportCase{"tcp_open", "Support.diagTCPConnect"}, SupportCase{"tmstat_query", "Support.tmstatQuery"},
        SupportCase{"wake_on_lan", "Support.wakeOnLAN"},
        SupportCase{"platform_config", "Platform.configurePlatform"},
        SupportCase{"log_level", "System.setLogLevel"},
        SupportCase{"create_csr", "Provisioning.generateLegacyCsr"},
        SupportCase{"install_cert", "Provisioning.installCertificate"}, SupportCase{"PING_OVL", ""},
        SupportCase{"", ""}),
    [](const auto& info) {
      // Test names may not be empty, so the empty request is called "empty_unsupported"; the
      // suffix goes to names without a call.
      return std::string(*info.param.request ? info.param.request : "empty") +
             (*info.param.call ? "" : "_unsupported");
    });

// Checks the messages as they were queued, then performs them by hand to see what each one causes.
TEST_F(DispatchTest, PostedTextsCarryTheirValues) {
  handler.timeDrift(-7);
  handler.devicesBasic(R"({"device_ip":"10.0.0.9"})");
  auto selected = json(R"([{"ifname":"eth1"}])");
  handler.selectUnderlay(selected->asArray());
  handler.selectUnderlay(nullptr);
  // Takes the messages out of the handler's queue; none of them is performed until the loop below.
  auto queued = cacheupdatetest::QueuedMessages::take(handler);
  // Stops here on a wrong count, because the lines below index the messages.
  ASSERT_EQ(queued.size(), 4u);
  EXPECT_EQ(queued[0]->getMessageName(), "time_drift");
  EXPECT_EQ(queued[0]->getIntValue("secs"), -7);
  EXPECT_EQ(queued[1]->getMessageName(), "devices_basic");
  // The text given to devicesBasic() is embedded as a JSON object under "data", not as a quoted
  // string.
  EXPECT_EQ(queued[1]->getObjectValue("data")->getStringValue("device_ip"), "10.0.0.9");
  EXPECT_EQ(queued[2]->getMessageName(), "select_underlay");
  EXPECT_EQ(queued[2]->getArrayValue("selected")->toString(), R"([{"ifname":"eth1"}])");
  // A null selection is still posted, but the message carries no array under "selected".
  EXPECT_EQ(queued[3]->getArrayValue("selected"), nullptr);
  // Each is then performed like any other message.
  for (auto& m : queued) handler.handle(m.get());
  // Four messages leave a single line: only the selection with an array reaches a recorder.
  EXPECT_EQ(Calls::take(), Lines{R"(WebsocketMapProxy.selectUnderlay [{"ifname":"eth1"}])"});
  // A count of one also shows that time_drift and the selection without an array are known
  // messages, although neither leaves a call.
  EXPECT_EQ(log.count("M2MsgHandler() received unsupported message"), 1)
      << "devices_basic is no name of the table";
}

}  // namespace
