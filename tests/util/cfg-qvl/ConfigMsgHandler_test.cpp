// The configuration message handler: which plug-in operation each message
// asks for and with what (missing members read as the JSON model's
// defaults), the pass-through pairs, the hipd request, the messages it does
// not support, and that every message but a refused hipd request ends in
// the saving check.
#include "util/cfg-qvl/ConfigMsgHandler.h"

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include "PluginTestSupport.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"

namespace {

using plugintest::RecordingPlugin;

// One message and what handling it must lead to. The row test feeds `line` to a new handler over a
// recording plug-in, compares the recorded calls in order with `calls`, and looks for `log` if it
// is set. Rows are filled in by position, so one that sets `logCount` must spell out `level` and
// `noSave` before it.
struct Row {
  const char* line;
  std::vector<std::string> calls;  // checkSaveConfig() implied last unless `noSave`
  // Left empty, the log is not looked at; the message may still have logged something.
  const char* log = "";            // a line the message must log (its text and level)
  qvl_loglevel level = QVL_LOGLEVEL_ERROR;
  bool noSave = false;
  // An exact count, not a minimum.
  int logCount = 1;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Row.
// Without it a failure would print the bytes of the struct.
void PrintTo(const Row& row, std::ostream* out) {
  *out << row.line;
}

// Some rows hold more than one rule. The pairs [[4,1],[2,3],"x",[4,1,0]] must come out as
// (2,3)(4,1): sorted, with one warning for each of the two bad elements, while [1,2] given twice
// comes out once. The peer id 9007199254740993 is 2^53 + 1, which a double cannot hold, so that
// row fails if the id passes through one. The position of a row is part of its test's name, so a
// row put in the middle renames those after it.
const Row kRows[] = {
    {R"({"msg":"config","type":"initial","config":{"a":1}})",
     {R"(updateM2Config({"a":1}))", R"(handleDeltaConfig({"a":1},true))"}},
    {R"({"msg":"config","type":"full","config":{"b":2}})",
     {R"(updateM2Config({"b":2}))", R"(handleDeltaConfig({"b":2},true))"}},
    {R"({"msg":"config","type":"delta","config":{"c":3}})", {R"(handleDeltaConfig({"c":3},false))"}},
    {R"({"msg":"config","type":"other","config":{}})", {R"(handleDeltaConfig({},false))"}},
    {R"({"msg":"config","type":"full"})", {"updateM2Config(null)", "handleDeltaConfig(null,true)"}},
    {R"({"msg":"config","type":"full","config":[1]})",
     {"updateM2Config(null)", "handleDeltaConfig(null,true)"}},
    {R"({"msg":"get underlay ip"})", {}},
    {R"({"msg":"select_underlay","selected":[{"iface":"eth0"}]})", {R"(selectUnderlay([{"iface":"eth0"}]))"}},
    {R"({"msg":"select_underlay","selected":[]})", {}},
    {R"({"msg":"select_underlay"})", {}},
    {R"({"msg":"reset config"})", {"resetConfig()"}},
    {R"({"msg":"ha config","op":"deactivate"})", {"deactivateHAConfig()"}},
    {R"({"msg":"ha config","op":"deactivate","primary":"p1"})", {"deactivateHAConfig(p1)"}},
    {R"({"msg":"ha config","op":"activate"})", {}, "ConfigMsgHandler() received unsupported message"},
    {R"({"msg":"ha_mode","active":true})", {"setHAMode(true)"}},
    {R"({"msg":"ha_mode"})", {"setHAMode(false)"}},
    {R"({"msg":"hello","source":"vnm2"})", {}, "ConfigMsgHandler: received message", QVL_LOGLEVEL_TRACE},
    {R"({"msg":"user_auth_token","data":{"t":"x"}})", {R"(updateCurrentUAuthToken({"t":"x"}))"}},
    {R"({"msg":"user_auth_token","data":"x"})", {}, "No token data found in user_auth_token"},
    {R"({"msg":"set_relay_enabled","enabled":true})",
     {"setRelayEnabled(true)"},
     "relay enabled changed to",
     QVL_LOGLEVEL_DEBUG},
    {R"({"msg":"set_relay_enabled"})", {"setRelayEnabled(false)"}},
    {R"({"msg":"set_hip_port","portnum":10600})", {"setHIPPortConfig(10600)"}},
    {R"({"msg":"set_hip_port"})", {"setHIPPortConfig(-1)"}},
    {R"({"msg":"lsi_prefix","lsi_prefix":"1.0.0.0"})", {"setLSIPrefix(1.0.0.0)"}},
    {R"({"msg":"lsi_prefix"})", {"setLSIPrefix()"}},
    {R"({"msg":"bridge_up","port_groups":[]})",
     {},
     "deprecated bridge_up message received",
     QVL_LOGLEVEL_DEBUG},
    {R"({"msg":"port_group_mapping","map":[]})", {"portGroupMapping(port_group_mapping)"}},
    {R"({"msg":"yrd_version","version":"4.1"})", {"yrdVersion(4.1)"}},
    {R"({"msg":"bypass_gw"})", {"replaceBypassGateway(-1)"}},
    {R"({"msg":"bypass_gw","peer_id":0})", {"replaceBypassGateway(0)"}},
    {R"({"msg":"bypass_gw","peer_id":9007199254740993})", {"replaceBypassGateway(9007199254740993)"}},
    {R"({"msg":"esp_encryption","transform":"AES-256-CBC","reboot":true})", {"setTransform(AES-256-CBC)"}},
    {R"({"msg":"dhcp_passthrough","allowed_pg_pairs":[[1,2],[3],[1,2]]})",
     {"setDhcpPassthrough((1,2))"},
     "ConfigMsgHandler() received malformed dhcp_passthrough message",
     QVL_LOGLEVEL_WARN},
    {R"({"msg":"dhcp_passthrough","allowed_pg_pairs":[[4,1],[2,3],"x",[4,1,0]]})",
     {"setDhcpPassthrough((2,3)(4,1))"},
     "ConfigMsgHandler() received malformed dhcp_passthrough message",
     QVL_LOGLEVEL_WARN,
     false,
     2},
    {R"({"msg":"dhcp_passthrough","allowed_pg_pairs":[]})", {"setDhcpPassthrough()"}},
    {R"({"msg":"dhcp_passthrough"})",
     {},
     "ConfigMsgHandler() received malformed dhcp_passthrough message",
     QVL_LOGLEVEL_WARN},
    {R"({"msg":"dscp_passthrough","enabled":true})", {"setDscpPassthrough(true)"}},
    {R"({"msg":"clear_cache"})", {"clearPolicyCache(handle)"}},
    {R"({"msg":"dump_cache"})", {"dumpPolicyCache(true,)"}},
    {R"({"msg":"dump_cache","write_to_file":"pc.txt"})", {"dumpPolicyCache(true,pc.txt)"}},
    {R"({"msg":"resolved_ip","name":"a.example","add":true,"ips":["10.0.0.1","fd00::1","nope"]})",
     {"addRemoveResolvedIP(a.example,[10.0.0.1,fd00::1,invalid],true)"}},
    {R"({"msg":"resolved_ip","name":"a.example","add":false,"ips":[]})",
     {"addRemoveResolvedIP(a.example,[],false)"}},
    {R"({"msg":"resolved_ip","name":"a.example","add":true})", {}},
    {R"({"msg":"hipd_request","request":"rekey_tunnels"})", {R"(enqueueHipdRequest({"cmd":"rekey"}))"}},
    {R"({"msg":"hipd_request","request":"rekey"})",
     {},
     "ConfigMsgHandler() received unsupported hipd request",
     QVL_LOGLEVEL_ERROR,
     true},
    {R"({"msg":"hipd_request"})",
     {},
     "ConfigMsgHandler() received unsupported hipd request",
     QVL_LOGLEVEL_ERROR,
     true},
    {R"({"msg":"time_drift","secs":30})", {}},
    {R"({"msg":"rekey_tunnels"})", {"rekeyTunnels()"}},
    {R"({"msg":"check_policy"})", {}, "check_policy: not implemented"},
    {R"({"msg":"checkPerTunnelDNS"})", {"checkApplyPerTunnelDNS(false)"}},
    {R"({"msg":"reset_dns"})", {"resetCleartextDns()"}},
    {R"({"msg":"change_master_interface","interface":"eth1"})", {"changeMasterInterface(eth1)"}},
    {R"({"msg":"request_landing_page_uri"})", {"figureLandingPageURI()"}},
    // Built by the agent's writer, yet not handled.
    {R"({"msg":"user_auth","enabled":true})", {}, "ConfigMsgHandler() received unsupported message"},
    {R"({"msg":"reconnect_dirigon"})", {}, "ConfigMsgHandler() received unsupported message"},
    {R"({"type":"full"})", {}, "ConfigMsgHandler() received unsupported message"},
    {R"({"msg":""})", {}, "ConfigMsgHandler() received unsupported message"},
    {R"({"msg":7})", {}, "ConfigMsgHandler() received unsupported message"},
    {R"({"msg":"Config"})", {}, "ConfigMsgHandler() received unsupported message"},
    {"not json at all", {}, "ConfigMsgHandler() received unsupported message"},
};

// Holds no state: it gives the suite its parameter type, and each test builds its own plug-in and
// handler.
class HandlerRows : public testing::TestWithParam<Row> {};

TEST_P(HandlerRows, CallsThePluginAndEndsInTheSavingCheck) {
  const Row& row = GetParam();
  RecordingPlugin plugin;  // made before the capture: it sets the logger up
  ConfigMsgHandler handler(plugin);
  // Some rows look for TRACE and DEBUG lines, which must get past the source's level to reach the
  // capture.
  BasicLog::make_logsource_instance("plugin")->set_log_level(QVL_LOGLEVEL_TRACE);
  // Begun after the plug-in and the handler exist, so lines logged while building them do not
  // count.
  GlobalCapture capture;
  // The temporary owns the message until the end of this statement, so the pointer is good for the
  // length of the call and no longer.
  handler.handle(std::make_unique<JsonMessage>(row.line).get());
  // The log source is found by name and outlives this test, so the raised level would carry over
  // to the tests that follow.
  BasicLog::make_logsource_instance("plugin")->set_log_level(QVL_LOGLEVEL_DEFAULT);

  // A copy, because the row is const and the implied last call is added to it. "reset config" thus
  // expects resetConfig() and then checkSaveConfig(), while "get underlay ip" expects
  // checkSaveConfig() alone.
  std::vector<std::string> expected = row.calls;
  if (!row.noSave) expected.push_back("checkSaveConfig()");
  // Comparing the whole list catches an extra call or a changed order as well as a missing call.
  EXPECT_EQ(plugin.calls(), expected) << row.line;
  if (*row.log != '\0') {
    // A line counts if it contains the text and has the row's level and the plug-in's source.
    // Other lines are let through.
    int seen = 0;
    for (const CapturedLine& line : capture.lines)
      if (line.content.find(row.log) != std::string::npos && line.level == row.level &&
          line.source == "plugin")
        ++seen;
    EXPECT_EQ(seen, row.logCount) << "lines \"" << row.log << "\" for " << row.line;
  }
}

// Named after the message, e.g. "dhcp_passthrough_33".
std::string rowName(const testing::TestParamInfo<Row>& info) {
  const std::string line = info.param.line;
  // The pattern includes the quote that opens the value and is 7 characters long, hence `at + 7`
  // below. A message whose "msg" is the number 7 does not match and ends up as "nameless", as does
  // one with an empty "msg".
  const size_t at = line.find(R"("msg":")");
  std::string name;
  if (at != std::string::npos)
    for (size_t i = at + 7; i < line.size() && line[i] != '"'; ++i)
      name += std::isalnum(static_cast<unsigned char>(line[i])) ? line[i] : '_';
  // GoogleTest wants parameter names that are unique and made of letters, digits and underscores.
  // Several rows share a message, so the index tells them apart: the first "ha config" row becomes
  // "ha_config_11".
  return (name.empty() ? std::string("nameless") : name) + "_" + std::to_string(info.index);
}

// A single row can be picked with a filter such as
// Messages/HandlerRows.CallsThePluginAndEndsInTheSavingCheck/config_0.
INSTANTIATE_TEST_SUITE_P(Messages, HandlerRows, testing::ValuesIn(kRows), rowName);

// The log level is left alone here, unlike in the row test, because the check on the number of
// lines counts everything captured.
TEST(ConfigMsgHandlerRows, UnsupportedMessagesCarryTheirText) {
  RecordingPlugin plugin;
  ConfigMsgHandler handler(plugin);
  GlobalCapture capture;
  handler.handle(std::make_unique<JsonMessage>(R"({"msg":"nope","x":1})").get());
  // Must stop the test on failure, as the next line reads element 0.
  ASSERT_EQ(capture.lines.size(), 1u);
  EXPECT_NE(capture.lines[0].content.find(R"("msg":"nope")"), std::string::npos) << capture.lines[0].content;
}

TEST(ConfigMsgHandlerRows, ChangedHipPortRestartsTheDaemon) {
  RecordingPlugin plugin;
  // Makes the recording plug-in report a changed port. The row with the same message runs without
  // it and expects no restart.
  plugin.hipPortChanges = true;
  ConfigMsgHandler handler(plugin);
  handler.handle(std::make_unique<JsonMessage>(R"({"msg":"set_hip_port","portnum":10600})").get());
  // The port has to be set before the daemon restarts, and the saving check still comes last.
  EXPECT_EQ(plugin.calls(),
            (std::vector<std::string>{"setHIPPortConfig(10600)", "restartDaemon()", "checkSaveConfig()"}));
}

// With no message handled at all, idle() has to make this one call.
TEST(ConfigMsgHandlerRows, IdleRunsTheSavingCheck) {
  RecordingPlugin plugin;
  ConfigMsgHandler handler(plugin);
  handler.idle();
  EXPECT_EQ(plugin.calls(), std::vector<std::string>{"checkSaveConfig()"});
}

}  // namespace
