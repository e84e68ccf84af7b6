// The message lines between agent and daemon: every writer operation, in
// both directions, gives its message as the handler reads it back; text
// values reach the other side exactly, whatever they hold; the device map's
// layout with its default bypass link; and the daemon's "reconnect", which
// reconnects only a connected manager session.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "PluginTestSupport.h"
#include "map2/cache/M2ClientLink.h"
#include "map2/client/HipConfigFifoWriter.h"
#include "map2/client/M2MsgHandler.h"
#include "util/cfg-qvl/MapClientFifoWriter.h"
#include "util/cfg-qvl/MapClientMsgDirectWriter.h"
#include "vantor-common/msg/MessageLine.h"
#include "vantor-common/overlay/M2Peer.h"
#include "vantor-common/platform/PlatformConfig.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"

namespace {

using plugintest::canonical;
using plugintest::QueueTaker;

// Holds what the agent's writer queues for the plug-in. The plug-in's own
// handler, registered once when it is made, gets the lines back afterwards.
class Sink : public MessageHandler<JsonMessage> {
 public:
  // The handler is not started here, so what the writer queues stays put until QueueTaker::take()
  // fetches it.
  Sink() : MessageHandler<JsonMessage>("sink") { HipConfigMsgDirectWriter::setConfigMsgHandler(this); }
  ~Sink() override { HipConfigMsgDirectWriter::setConfigMsgHandler(previous_); }
  // Empty because the tests look at the queued lines themselves and not at the effect of handling
  // them.
  void handle(JsonMessage*) override {}

 private:
  // Member initializers run before the constructor's body, so this reads the old handler before
  // the body registers the sink. The destructor can therefore put back exactly what was there.
  MessageSink<JsonMessage>* const previous_ = HipConfigMsgDirectWriter::configMsgHandler();
};

// No plug-in handler while it lives, whatever the process made before.
class NoHandler {
 public:
  NoHandler() { HipConfigMsgDirectWriter::setConfigMsgHandler(nullptr); }
  ~NoHandler() { HipConfigMsgDirectWriter::setConfigMsgHandler(previous_); }

 private:
  // Read before the constructor's body sets null, for the same reason as in Sink. Guards of either
  // kind must end in the reverse order of their making, or an outdated handler is put back.
  MessageSink<JsonMessage>* const previous_ = HipConfigMsgDirectWriter::configMsgHandler();
};

// The links come as the text of a whole JSON array and are pasted into the configuration, with an
// empty port list beside them.
std::shared_ptr<const PlatformConfig> platformWithLinks(const std::string& links) {
  auto config = std::make_shared<PlatformConfig>();
  config->load(R"({"ports":[],"links":)" + links + "}");
  return config;
}

// One row of the tables for both directions: send makes a single writer call, and expected passes
// through canonical() so that it is compared in the same form as the queued text.
struct WriterCase {
  const char* name;
  std::function<void()> send;
  const char* expected;  // "" when nothing may be queued
};

TEST(AgentToDaemonLines, EveryOperationGivesItsMessage) {
  Sink sink;
  HipConfigFifoWriter* w = HipConfigFifoWriter::getInstance();
  JsonHash config;
  config.add("peers", 2);
  JsonArray selected;
  selected.push_back(new JsonMessage(R"({"iface":"eth0","pg_id":1,"traffic":3})"));
  JsonHash group;
  group.add("id", 3);
  const std::set<IPAddress> ips{IPAddress("fd00::2"), IPAddress("10.0.0.9"), IPAddress("10.0.0.1")};
  // The callbacks hold references to the objects above, which must outlive the loop. A null config
  // still gives an empty object. The token that is no object would, if pasted in, close the
  // message early and start a member "x", so nothing may be queued for it. The peer ID
  // 9007199254740993 is 2^53 + 1, which a double would round to 9007199254740992, so the test
  // fails if the number passes through floating point.
  const WriterCase cases[] = {
      {"sendConfig", [&] { w->sendConfig(&config, "delta"); },
       R"({"msg":"config","type":"delta","config":{"peers":2}})"},
      {"sendConfig null", [&] { w->sendConfig(nullptr, "initial"); },
       R"({"msg":"config","type":"initial","config":{}})"},
      {"getUnderlayIP", [&] { w->getUnderlayIP(); }, R"({"msg":"get underlay ip"})"},
      {"resetConfig", [&] { w->resetConfig(); }, R"({"msg":"reset config"})"},
      {"yrdVersion", [&] { w->yrdVersion("4.2.0"); }, R"({"msg":"yrd_version","version":"4.2.0"})"},
      {"setTransform", [&] { w->setTransform("AES-128-CBC", true); },
       R"({"msg":"esp_encryption","transform":"AES-128-CBC","reboot":true})"},
      {"setRelayEnabled", [&] { w->setRelayEnabled(false); },
       R"({"msg":"set_relay_enabled","enabled":false})"},
      {"setHAMode", [&] { w->setHAMode(true); }, R"({"msg":"ha_mode","active":true})"},
      {"deactivateHAConfig", [&] { w->deactivateHAConfig(); }, R"({"msg":"ha config","op":"deactivate"})"},
      {"setUAuthState", [&] { w->setUAuthState(true); }, R"({"msg":"user_auth","enabled":true})"},
      {"updateCurrentUAuthToken", [&] { w->updateCurrentUAuthToken(R"({"user":"a","exp":5})"); },
       R"({"msg":"user_auth_token","data":{"user":"a","exp":5}})"},
      {"updateCurrentUAuthToken not an object", [&] { w->updateCurrentUAuthToken(R"("a"},"x":{)"); }, ""},
      {"sendHipPortChange", [&] { w->sendHipPortChange(10600); },
       R"({"msg":"set_hip_port","portnum":10600})"},
      {"configureLsiPrefix", [&] { w->configureLsiPrefix("1.0.0.0"); },
       R"({"msg":"lsi_prefix","lsi_prefix":"1.0.0.0"})"},
      {"selectUnderlay", [&] { w->selectUnderlay(selected); },
       R"({"msg":"select_underlay","selected":[{"iface":"eth0","pg_id":1,"traffic":3}]})"},
      {"timeDrift", [&] { w->timeDrift(-30); }, R"({"msg":"time_drift","secs":-30})"},
      {"bridgeUp", [&] { w->bridgeUp(group); }, R"({"msg":"bridge_up","port_groups":[{"id":3}]})"},
      {"dumpPolicyCache", [&] { w->dumpPolicyCache(); }, R"({"msg":"dump_cache"})"},
      {"changeMasterInterface", [&] { w->changeMasterInterface("eth1"); },
       R"({"msg":"change_master_interface","interface":"eth1"})"},
      {"requestLandingPageURI", [&] { w->requestLandingPageURI(); }, R"({"msg":"request_landing_page_uri"})"},
      {"dhcpPassthrough",
       [&] {
         // Each pair becomes a two-element array, so the line carries [[1,2],[3,1]]; the numbers
         // within a pair keep their order.
         w->dhcpPassthrough({{1, 2}, {3, 1}});
       },
       R"({"msg":"dhcp_passthrough","allowed_pg_pairs":[[1,2],[3,1]]})"},
      {"dhcpPassthrough empty", [&] { w->dhcpPassthrough({}); },
       R"({"msg":"dhcp_passthrough","allowed_pg_pairs":[]})"},
      {"dscpPassthrough", [&] { w->dscpPassthrough(true); }, R"({"msg":"dscp_passthrough","enabled":true})"},
      {"resolvedIP", [&] { w->resolvedIP("db.example", ips, true); },
       R"({"msg":"resolved_ip","name":"db.example","add":true,"ips":["10.0.0.1","10.0.0.9","fd00::2"]})"},
      {"resolvedIP empty", [&] { w->resolvedIP("db.example", {}, false); },
       R"({"msg":"resolved_ip","name":"db.example","add":false,"ips":[]})"},
      {"checkPerTunnelDNS", [&] { w->checkPerTunnelDNS(); }, R"({"msg":"checkPerTunnelDNS"})"},
      {"reset_dns", [&] { w->reset_dns(); }, R"({"msg":"reset_dns"})"},
      {"reconnect_dirigon", [&] { w->reconnect_dirigon(); }, R"({"msg":"reconnect_dirigon"})"},
      {"activateBypassGateway", [&] { w->activateBypassGateway(9007199254740993); },
       R"({"msg":"bypass_gw","peer_id":9007199254740993})"},
      {"hello", [&] { w->hello("vnm2"); }, R"({"msg":"hello","source":"vnm2"})"},
  };
  for (const WriterCase& c : cases) {
    c.send();
    // Taking empties the queue, so a line counted for one case cannot be counted again for the
    // next.
    const std::vector<std::string> queued = QueueTaker::take(sink);
    // Tests the first character, so expected must point to a string, even an empty one, and never
    // be null.
    if (*c.expected == '\0') {
      EXPECT_TRUE(queued.empty()) << c.name;
      continue;
    }
    // Stops the test here, because the next check reads queued[0].
    ASSERT_EQ(queued.size(), 1u) << c.name;
    EXPECT_EQ(queued[0], canonical(c.expected)) << c.name;
  }
}

TEST(AgentToDaemonLines, NoHandlerNoLine) {
  {
    // The inner scope ends before the sink is made, so the two guards do not overlap and each
    // restores the handler it found.
    NoHandler none;
    HipConfigFifoWriter::getInstance()->resetConfig();  // nothing registered: lost, no crash
  }
  Sink sink;
  // The sink is registered only after the send; a line held back for a later handler would show up
  // here.
  EXPECT_TRUE(QueueTaker::take(sink).empty());
}

// The underlay selection's hand-over says what went and whether the
// daemon's side took it; a lost one is not reported as delivered.
TEST(AgentToDaemonLines, UnderlaySelectionLogsWhetherItWasTaken) {
  JsonArray selected;
  auto* link = new JsonHash();
  link->add("iface", "ul0");
  selected.push_back(link);
  // The log source is shared by the process, so the level set for this check is put back at the
  // end.
  BasicLog::make_logsource_instance("map2")->set_log_level(QVL_LOGLEVEL_DEBUG);
  for (const bool withHandler : {false, true}) {
    // Both guards are declared empty and one is filled, so that the chosen one lasts for the whole
    // pass and restores the handler at its end.
    std::unique_ptr<Sink> sink;
    std::unique_ptr<NoHandler> none;
    if (withHandler)
      sink = std::make_unique<Sink>();
    else
      none = std::make_unique<NoHandler>();
    // Begins after the handler is in place, so the single line expected below can come only from
    // the hand-over.
    GlobalCapture capture;
    HipConfigFifoWriter::getInstance()->selectUnderlay(selected);
    const auto lines = capture.snapshot();
    ASSERT_EQ(lines.size(), 1u) << withHandler;
    EXPECT_NE(lines[0].content.find("select_underlay to the daemon"), std::string::npos) << lines[0].content;
    EXPECT_NE(lines[0].content.find("ul0"), std::string::npos) << lines[0].content;
    EXPECT_NE(lines[0].content.find(withHandler ? "taken=true" : "taken=false"), std::string::npos)
        << lines[0].content;
    // Checks the log's claim against the queue: where it says taken=true, one line must really be
    // there.
    if (sink) EXPECT_EQ(QueueTaker::take(*sink).size(), 1u);
  }
  BasicLog::make_logsource_instance("map2")->set_log_level(QVL_LOGLEVEL_DEFAULT);
}

TEST(DaemonToAgentLines, EveryOperationGivesItsMessage) {
  MapClientFifoWriter* w = MapClientFifoWriter::getInstance();
  // The first field becomes "providers" and the second "storage". userAuth() gets a pointer to
  // these, and only a null pointer turns "enabled" off; an empty provider list leaves it on.
  M2UserAuth auth{{"okta", "azure"}, true};
  M2UserAuth none{{}, false};
  JsonHash options;
  options.add("verbose", true);
  // For the address list, the order of the input is not kept: fd00::5 comes first in the text but
  // last in the line, with priority 10 and an "ipv6" member, while the two IPv4 addresses keep
  // their relative order and get priority 20.
  const WriterCase cases[] = {
      {"hello", [&] { w->hello("hip"); }, R"({"msg":"hello","source":"hip"})"},
      {"reloadConfig", [&] { w->reloadConfig(); }, R"({"msg":"reload_config"})"},
      {"getUnderlayInfo", [&] { w->getUnderlayInfo(); }, R"({"msg":"get_underlay_info","client":"hip"})"},
      {"reconnectDirigon", [&] { w->reconnectDirigon(); }, R"({"msg":"reconnect_dirigon"})"},
      {"supportStatus", [&] { w->supportStatus("k1", options); },
       R"({"msg":"support","request":"status","key":"k1","options":{"verbose":true}})"},
      {"userAuth", [&] { w->userAuth(&auth); },
       R"({"msg":"user_auth","enabled":true,"providers":["okta","azure"],"storage":true})"},
      {"userAuth no providers", [&] { w->userAuth(&none); },
       R"({"msg":"user_auth","enabled":true,"providers":[],"storage":false})"},
      {"userAuth off", [&] { w->userAuth(nullptr); }, R"({"msg":"user_auth","enabled":false})"},
      {"sendStatus", [&] { w->sendStatus("OperationSuccess", "set", "hip"); },
       R"({"msg":"status","status":"OperationSuccess","op":"set","source":"hip"})"},
      {"publishUnderlayIpAddress", [&] { w->publishUnderlayIpAddress("fd00::5 192.0.2.7 10.1.1.1"); },
       R"({"msg":"underlay_ips","ips":[)"
       R"({"port_number":"1","ip":"192.0.2.7","active":true,"priority":20},)"
       R"({"port_number":"1","ip":"10.1.1.1","active":true,"priority":20},)"
       R"({"port_number":"1","ip":"fd00::5","ipv6":true,"active":true,"priority":10}]})"},
  };
  for (const WriterCase& c : cases) {
    c.send();
    // Lines in this direction land in the agent's process-wide handler, so no sink is needed, but
    // a test that leaves lines in it would upset the count here.
    const std::vector<std::string> queued = QueueTaker::take(*M2MsgHandler::getInstance());
    ASSERT_EQ(queued.size(), 1u) << c.name;
    EXPECT_EQ(queued[0], canonical(c.expected)) << c.name;
  }
}

// Texts that once broke the line or added members: each arrives whole as the
// one member it was written into.
TEST(MessageLineTexts, QuotesBackslashesAndBreaksArriveUnchanged) {
  // The first text holds the quotes and commas needed to end its own string and add two members if
  // it were written without escaping. The others cover backslashes, line breaks, control
  // characters, multi-byte characters and the empty string.
  const std::string nasty[] = {
      R"(eth0","reboot":true,"x":")", "back\\slash",      "two\nlines",
      "tab\tand\x01control",          "üñí \xe2\x82\xac", "",
  };
  Sink sink;
  HipConfigFifoWriter* agent = HipConfigFifoWriter::getInstance();
  MapClientFifoWriter* daemon = MapClientFifoWriter::getInstance();
  for (const std::string& text : nasty) {
    // Names the queue as well as the call, since the table mixes both directions: the agent's
    // lines go to the sink, the daemon's to M2MsgHandler.
    struct Case {
      std::function<void()> send;
      MessageHandler<JsonMessage>* queue;
      const char* member;
      size_t members;  // "msg" included
    };
    // Providers are elements of an array and not a member of their own, so this text is checked
    // separately after the table.
    M2UserAuth auth{{text}, false};
    // Built anew for each text, as the callbacks refer to the loop's variable. The counts include
    // fixed members: resolvedIP has "msg", "name", "add" and "ips", which makes 4.
    const Case cases[] = {
        {[&] { agent->changeMasterInterface(text); }, &sink, "interface", 2},
        {[&] { agent->setTransform(text, false); }, &sink, "transform", 3},
        {[&] { agent->configureLsiPrefix(text); }, &sink, "lsi_prefix", 2},
        {[&] { agent->yrdVersion(text); }, &sink, "version", 2},
        {[&] { agent->sendConfig(nullptr, text); }, &sink, "type", 3},
        {[&] { agent->resolvedIP(text, {}, true); }, &sink, "name", 4},
        {[&] { agent->hello(text); }, &sink, "source", 2},
        {[&] { daemon->sendStatus(text, text, text); }, M2MsgHandler::getInstance(), "status", 4},
        {[&] { daemon->supportStatus(text, JsonHash()); }, M2MsgHandler::getInstance(), "key", 4},
        {[&] { daemon->hello(text); }, M2MsgHandler::getInstance(), "source", 2},
    };
    for (const Case& c : cases) {
      c.send();
      const std::vector<std::string> queued = QueueTaker::take(*c.queue);
      ASSERT_EQ(queued.size(), 1u) << c.member;
      JsonHash parsed;
      ASSERT_TRUE(JsonUtil::parse(queued[0], parsed)) << queued[0];
      EXPECT_EQ(parsed.getStringValue(c.member), text) << queued[0];
      // Catches what the value alone may not. Unescaped, the first text would turn the interface
      // message into "msg", "interface", "reboot" and "x", 4 members instead of 2. For the empty
      // text the count shows that the member was written at all.
      EXPECT_EQ(parsed.size(), c.members) << queued[0];
    }
    daemon->userAuth(&auth);
    JsonHash parsed;
    const std::vector<std::string> queued = QueueTaker::take(*M2MsgHandler::getInstance());
    ASSERT_EQ(queued.size(), 1u);
    ASSERT_TRUE(JsonUtil::parse(queued[0], parsed));
    const JsonArray* providers = parsed.getArrayValue("providers");
    ASSERT_NE(providers, nullptr);
    // Still one provider: the quotes and commas in the text did not split it into several
    // elements.
    ASSERT_EQ(providers->size(), 1u);
    EXPECT_EQ((*providers)[0]->getValue(), text);
  }
}

TEST(MessageLineTexts, OneLineMsgFirstNewlineLast) {
  // Members appear in the order of the calls. The line break inside the text is written as an
  // escape, so the only real newline is the one that ends the message.
  const std::string line = MessageLine("esp_encryption")
                               .text("transform", "a\"b\nc")
                               .boolean("reboot", true)
                               .integer("n", -2)
                               .str();
  EXPECT_EQ(line, "{\"msg\":\"esp_encryption\",\"transform\":\"a\\\"b\\nc\",\"reboot\":true,\"n\":-2}\n");
}

// A tree written straight into the line, and the line moved out, give the
// same text as the tree's text and the copied line.
TEST(MessageLineTexts, TreesAndTakenLinesAreTheTextForm) {
  // "s" is added before "n", yet the expected text has "n" first: the order comes from the tree,
  // not from the calls.
  JsonHash tree;
  tree.add("s", "a\"b");
  tree.add("n", 2);
  MessageLine copied("config");
  copied.json("config", tree.toString());
  MessageLine written("config");
  // The cast selects the overload that takes a node; the line above passes the tree's finished
  // text instead.
  written.json("config", static_cast<const JsonNode&>(tree));
  const std::string expected = "{\"msg\":\"config\",\"config\":{\"n\":2,\"s\":\"a\\\"b\"}}\n";
  EXPECT_EQ(copied.str(), expected);
  EXPECT_EQ(written.str(), expected);
  // Has to come last, because the line's text is moved out and must not be read from this object
  // afterwards.
  EXPECT_EQ(written.take(), expected);
}

struct MappingCase {
  const char* name;
  const char* links;   // null: no platform configuration
  // Zero is a real ID and must be written, so absence needs a negative value.
  long defaultBypass;  // -1: member absent
};

TEST(PortGroupMappingLine, DeviceEntriesAndTheDefaultBypassLink) {
  IPTrie<DeviceMappingInfo> devices;
  DeviceMappingInfo lan(11, IPCidr("10.1.0.0/16"), IPCidr("192.168.1.0/24"), "", false);
  // Deliberately not in ascending order: the groups must be written as stored, [2,1].
  lan.port_groups = {2, 1};
  DeviceMappingInfo bypass(12, IPCidr("fd00:1::/64"), IPCidr("fd00:1::/64"), "", false);
  // Only a set flag is written, which is why the other device's entry has no "bypass" member.
  bypass.bypass = true;
  // Inserted before the IPv4 device but expected after it, so the order in the line is that of the
  // trie's walk.
  devices.insert(IPCidr("fd00:1::/64"), bypass);
  devices.insert(IPCidr("10.1.0.0/16"), lan);
  const std::string map =
      R"([{"ip":"10.1.0.0/16","groups":[2,1]},{"ip":"fd00:1::/64","bypass":true,"groups":[]}])";

  // A link counts if its role is "shared", bypass is on and it is not disabled; among those the
  // lowest priority number wins. In the skipping case 4 is disabled, 5 has another role and 6 has
  // no bypass, which leaves 9 although its priority number, 3, is higher than theirs. A chosen
  // link without an ID adds no member.
  const MappingCase cases[] = {
      {"no platform configuration", nullptr, -1},
      {"no links", "[]", -1},
      {"lowest priority wins",
       R"([{"id":4,"role":"shared","bypass":true,"priority":5},{"id":7,"role":"shared","bypass":true,"priority":2}])",
       7},
      {"equal priority: the first",
       R"([{"id":4,"role":"shared","bypass":true,"priority":2},{"id":7,"role":"shared","bypass":true,"priority":2}])",
       4},
      {"disabled and unshared links skipped",
       R"([{"id":4,"role":"shared","bypass":true,"priority":1,"disabled":true},)"
       R"({"id":5,"role":"lan","bypass":true,"priority":0},{"id":6,"role":"shared","bypass":false},)"
       R"({"id":9,"role":"shared","bypass":true,"priority":3}])",
       9},
      {"chosen link without an id", R"([{"role":"shared","bypass":true,"priority":1}])", -1},
      {"id zero is written", R"([{"id":0,"role":"shared","bypass":true}])", 0},
  };
  Sink sink;
  for (const MappingCase& c : cases) {
    // Without links this is an empty pointer, so get() passes null. The variable keeps the
    // configuration alive during the call.
    const auto platform = c.links == nullptr ? nullptr : platformWithLinks(c.links);
    HipConfigFifoWriter::getInstance()->portGroupMapping(devices, platform.get());
    const std::vector<std::string> queued = QueueTaker::take(sink);
    ASSERT_EQ(queued.size(), 1u) << c.name;
    // The object is left open here, since the bypass member may follow; the closing brace is added
    // in the comparison.
    std::string expected = R"({"msg":"port_group_mapping","map":)" + map;
    if (c.defaultBypass >= 0) expected += R"(,"default_bypass_id":)" + std::to_string(c.defaultBypass);
    EXPECT_EQ(queued[0], canonical(expected + "}")) << c.name;
  }
  // An empty map is an empty array.
  HipConfigFifoWriter::getInstance()->portGroupMapping(IPTrie<DeviceMappingInfo>(), nullptr);
  EXPECT_EQ(QueueTaker::take(sink),
            std::vector<std::string>{canonical(R"({"msg":"port_group_mapping","map":[]})")});
}

// The manager connection as the daemon's "reconnect" sees it.
class FakeLink : public M2::ClientLink {
 public:
  // Drives both hasSession() and isConnected(), so the test switches the whole connection with one
  // flag.
  bool connected = false;
  int reconnects = 0;
  bool isDeviceManaged() const override { return true; }
  bool isDynamicChannel(const std::string&, bool) const override { return false; }
  bool subscribe(const std::string&, const std::string&) override { return false; }
  bool hasSession() const override { return connected; }
  void setConnectionError() override {}
  bool isConnected() const override { return connected; }
  // Only counts the call, so the test can tell one reconnect from none or several.
  void reConnect() override { ++reconnects; }
};

TEST(DaemonToAgentLines, ReconnectOnlyWhileConnectedAndNeverQueued) {
  FakeLink link;
  // The link is a local object registered by address, so it is unregistered at the end, before it
  // goes out of scope.
  M2::setClientLink(&link);
  MapClientMsgDirectWriter* w = MapClientMsgDirectWriter::getInstance();
  BasicLog::make_logsource_instance("plugin")->set_log_level(QVL_LOGLEVEL_DEBUG);
  {
    // Limited to the refused request, so that nothing logged by the later sends is captured.
    GlobalCapture capture;
    w->sendMessage("{\"msg\":\"reconnect\"}\n", true);
    EXPECT_EQ(link.reconnects, 0);
    ASSERT_EQ(capture.lines.size(), 1u);
    EXPECT_NE(capture.lines[0].content.find("ignoring reconnect request because not connected to MAP"),
              std::string::npos);
  }
  link.connected = true;
  w->sendMessage("{\"msg\":\"reconnect\"}\n", true);
  EXPECT_EQ(link.reconnects, 1);
  // Nothing was taken between the two requests, so this covers the ignored one as well as the one
  // carried out.
  EXPECT_TRUE(QueueTaker::take(*M2MsgHandler::getInstance()).empty()) << "a reconnect is never queued";
  // Anything else is queued, unparsable lines too (the dispatcher reports them).
  w->sendMessage("not json\n", true);
  EXPECT_EQ(QueueTaker::take(*M2MsgHandler::getInstance()).size(), 1u);
  BasicLog::make_logsource_instance("plugin")->set_log_level(QVL_LOGLEVEL_DEFAULT);
  M2::setClientLink(nullptr);
}

}  // namespace
