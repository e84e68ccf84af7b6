/*
 * Feeds JSON configurations to PlatformConfig and compares the error reports, the schema and the
 * normalized form with expected JSON. In most validation tests a row goes through expectReports,
 * which loads it, validates it and compares the report. Validation runs in two passes: the schema
 * pass files its messages under "config", and the semantic pass, which checks port numbering, adds
 * its own under a top-level "base" and runs only while the report is still empty. A row meant for
 * the second pass must therefore get through the first without an error.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "vantor-common/platform/PlatformConfig.h"
#include "vantor-common/platform/PlatformConfigTest.h"

namespace {

using namespace platform_test;

// Four schema-valid ports: two wired, one cellular, one Wi-Fi.
const char* const kPorts = R"([
  {"label": "port1", "type": "wired", "num": 1, "interfaces": [{"ifname": "eth0"}]},
  {"label": "port2", "type": "wired", "num": 2, "interfaces": [{"ifname": "eth1"}]},
  {"label": "cell", "type": "cell", "num": 3, "interfaces": [{"ifname": "wwan0"}]},
  {"label": "wifi", "type": "wifi", "num": 4, "interfaces": [{"ifname": "wlan0"}]}])";

// A report of "{}" means that the configuration must pass; expectReports derives the expected
// return value from it.
struct ReportCase {
  const char* what;
  std::string config;
  std::string report;
};

// Takes the JSON text of a list of links and puts it next to the fixed ports, so link rules can
// refer to eth0, eth1, wwan0 and wlan0 as known interfaces.
std::string withLinks(const std::string& links) {
  return std::string("{\"ports\": ") + kPorts + ", \"links\": " + links + "}";
}

// The argument is an object keyed by the position of the link, written as a string: "1" is the
// second link. Links without errors do not appear in it.
std::string linkReport(const std::string& links) {
  return "{\"config\": {\"links\": " + links + "}}";
}

// Runs each row on a fresh configuration, so no report carries over from one row to the next.
void expectReports(const std::vector<ReportCase>& cases) {
  for (const ReportCase& c : cases) {
    PlatformConfig cfg = loaded(c.config);
    // Taken after loading, so changes made by load itself do not count, only those made by
    // validate.
    const std::string before = cfg.toString();
    // validate has to come first, since isValid and getErrors are read here for the result it
    // leaves behind; all three must tell the same story.
    EXPECT_EQ(cfg.validate(), c.report == "{}") << c.what;
    EXPECT_EQ(cfg.isValid(), c.report == "{}") << c.what;
    // Compared as JSON and not as text because the expected reports contain line breaks and
    // indentation.
    EXPECT_TRUE(sameJson(c.report, cfg.getErrors())) << c.what;
    EXPECT_EQ(cfg.toString(), before) << c.what << ": validation changed the configuration";
  }
}

// Adds nothing of its own; it gives these tests a name and takes the folder dir_ and the path()
// helper from ConfigFolderTest.
class PlatformValidation : public ConfigFolderTest {};

// An empty configuration passes here because the product type in force does not call for an
// underlay port group. EndpointsNeedAnUnderlay shows the same "{}" failing under another type.
TEST_F(PlatformValidation, SampleAndEmptyConfigurationsPass) {
  expectReports({{"sample", kSample, "{}"}, {"empty", "{}", "{}"}, {"ports only", withLinks("[]"), "{}"}});
}

// In these rows role "shared" is an underlay and "device" an overlay. A link without an id or
// without a list of interfaces is not checked against the field schema: the first row lacks name
// and role too, yet only the id is reported. The two early checks do not hide each other, though,
// as the link with id 0 in ValidateFromPath shows by getting both messages.
TEST_F(PlatformValidation, LinkRules) {
  // Messages for one field gather in a list, in the order in which the rules run, so source NAT on
  // a plain underlay yields two entries under "snat". Of two links with the same name only the
  // later one is reported. In the cellular row the static address draws an error and the dhcp
  // entry beside it does not.
  expectReports({
      {"no id: no further link checks", withLinks(R"([{"interfaces": ["eth0"]}])"),
       linkReport(R"({"0": {"id": ["ID must be greater than zero"]}})")},
      {"interfaces not a list", withLinks(R"([{"id": 1, "interfaces": "eth0"}])"),
       linkReport(R"({"0": {"interfaces": ["Missing interfaces"]}})")},
      {"second of two names", withLinks(R"([{"id": 1, "name": "a", "role": "device", "interfaces": ["eth0"]},
                     {"id": 2, "name": "a", "role": "device", "interfaces": ["eth1"]}])"),
       linkReport(R"({"1": {"name": ["Name must be unique"]}})")},
      {"bypass with two interfaces",
       withLinks(
           R"([{"id": 1, "name": "b", "role": "shared", "prio": 0, "bypass": true, "interfaces": ["eth0", "eth1"]}])"),
       linkReport(R"({"0": {"interfaces": ["Bypass port groups must have exactly one interface"]}})")},
      {"span without interface", withLinks(R"([{"id": 1, "name": "s", "role": "span", "interfaces": []}])"),
       linkReport(R"({"0": {"interfaces": ["Span port groups must have exactly one interface"]}})")},
      {"wireless overlay",
       withLinks(R"([{"id": 1, "name": "w", "role": "device", "interfaces": ["wlan0", "eth0"]}])"),
       linkReport(R"({"0": {"role": ["Wireless interfaces can only be in Underlay Groups"],
                           "interfaces": ["Wireless interfaces can't be grouped with other interfaces"]}})")},
      {"unknown interface",
       withLinks(R"([{"id": 1, "name": "x", "role": "device", "interfaces": ["eth9"]}])"),
       linkReport(R"({"0": {"interfaces": ["Invalid interface: eth9"]}})")},
      {"cellular bypass",
       withLinks(
           R"([{"id": 1, "name": "c", "role": "shared", "prio": 0, "bypass": true, "interfaces": ["wwan0"],
                      "ip_configs": [{"proto": "static", "ipaddr": "10.0.0.2/24"}, {"proto": "dhcp"}]}])"),
       linkReport(
           R"({"0": {"l3_only": ["Routed-only mode is required on cellular and WiFi bypass port groups"],
                           "snat": ["Source NAT is required on cellular and WiFi bypass port groups"],
                           "ip_configs": {"0": {"proto": ["Cellular port groups cannot be assigned IP addresses"]}}}})")},
      {"source NAT on an underlay without address or bypass",
       withLinks(
           R"([{"id": 1, "name": "s", "role": "shared", "prio": 0, "snat": true, "interfaces": ["eth0"]}])"),
       linkReport(R"({"0": {"snat": ["Source NAT requires at least one IP address",
                                    "Enabling source NAT mode is only supported on bypass-enabled underlay port groups"]}})")},
      {"source NAT on the HA link",
       withLinks(R"([{"id": 1, "name": "h", "role": "ha", "snat": true, "interfaces": ["eth0"],
                      "ip_configs": [{"proto": "dhcp"}]}])"),
       linkReport(R"({"0": {"snat": ["Source NAT is not allowed on this port group"]}})")},
      {"routed-only on the HA link",
       withLinks(R"([{"id": 1, "name": "h", "role": "ha", "l3_only": true, "interfaces": ["eth0"]}])"),
       linkReport(R"({"0": {"l3_only": ["Routed-only mode requires at least one IP address",
                                       "Routed-only mode is not allowed on this port group"]}})")},
      {"routed-only on an underlay without bypass",
       withLinks(
           R"([{"id": 1, "name": "u", "role": "shared", "prio": 0, "l3_only": true, "interfaces": ["eth0"],
                      "ip_configs": [{"proto": "dhcp"}]}])"),
       linkReport(
           R"({"0": {"l3_only": ["Enabling routed-only mode is only allowed on bypass-enabled underlay port groups"]}})")},
      {"routed-only and source NAT on an overlay pass",
       withLinks(
           R"([{"id": 1, "name": "d", "role": "device", "l3_only": true, "snat": true, "interfaces": ["eth0"],
                      "ip_configs": [{"proto": "dhcp"}]}])"),
       "{}"},
      {"bypass on an overlay",
       withLinks(R"([{"id": 1, "name": "d", "role": "device", "bypass": true, "interfaces": ["eth0"]}])"),
       linkReport(R"({"0": {"bypass": ["Bypass can only be set for underlay port groups"]}})")},
      {"schema of a link",
       withLinks(R"([{"id": 1, "role": "uplink", "interfaces": ["eth0"], "stp": "yes", "ip_nat": "x"}])"),
       linkReport(R"({"0": {"name": ["can't be blank"], "role": ["invalid option uplink"],
                           "stp": ["must be a boolean"], "ip_nat": ["must be a valid IP address"]}})")},
      {"underlay without priority",
       withLinks(R"([{"id": 1, "name": "u", "role": "shared", "interfaces": ["eth0"]}])"),
       linkReport(R"({"0": {"prio": ["can't be blank"]}})")},
  });
}

TEST_F(PlatformValidation, AddressDnsAndRouteRules) {
  // Left open after the comma: each row appends one more member and the closing brace. The last
  // row cuts the text at its first "[" instead, to put another list of interfaces in place of
  // ["eth0"].
  const std::string link = R"({"id": 1, "name": "d", "role": "device", "interfaces": ["eth0"], )";
  // Entries that are no objects are treated differently by list. Among the ip_configs they are
  // dropped before numbering, so the entry without an address, seventh in the text, is reported as
  // "5". Among the routes they keep their place and appear as an empty object, here "1". Bad name
  // servers are joined into one message, with values that are no strings written as JSON and valid
  // addresses left out.
  expectReports({
      {"addresses", withLinks("[" + link + R"("ip_configs": [
          {"proto": "static", "ipaddr": "192.168.1.0/24"},
          {"proto": "static", "ipaddr": "192.168.1.255/24"},
          {"proto": "static", "ipaddr": "192.168.1.7/24", "gateway": "10.0.0.1"},
          {"proto": "static", "ipaddr": "10.0.0.5/32"},
          {"proto": "static", "ipaddr": "fd00::/64", "gateway": "fd00::1"},
          "not an object",
          {"proto": "static"},
          {"proto": "static", "ipaddr": "10.0.0.1/x"},
          {"proto": "static", "ipaddr": "10.0.0.2/31"}]}])"),
       linkReport(R"({"0": {"ip_configs": {
          "0": {"ipaddr": ["Invalid IP address. IP cannot be the broadcast or network address."]},
          "1": {"ipaddr": ["Invalid IP address. IP cannot be the broadcast or network address."]},
          "2": {"gateway": ["Invalid Gateway. Gateway must be in network range."]},
          "5": {"ipaddr": ["can't be blank"]},
          "6": {"ipaddr": ["must be a valid CIDR"]},
          "7": {"ipaddr": ["Invalid IP address. IP cannot be the broadcast or network address."]}}}})")},
      {"name servers", withLinks("[" + link + R"("ip_configs": [
          {"proto": "dhcp", "dns": ["8.8.8.8", "dns1", "x"]},
          {"proto": "dhcp", "dns": "8.8.8.8"},
          {"proto": "dhcp", "dns": [5, {"a": 1}, "1.1.1.1", null]},
          {"proto": "dhcp", "dns": ["2001:db8::53"]}]}])"),
       linkReport(R"({"0": {"ip_configs": {
          "0": {"dns": ["invalid IP addresses 'dns1, x'"]},
          "1": {"dns": ["Not a valid array"]},
          "2": {"dns": ["invalid IP addresses '5, {\"a\":1}, null'"]}}}})")},
      {"routes", withLinks("[" + link + R"("routes": [
          {"target": "10.0.0.0/8", "metric": 5},
          "not an object",
          {"next_hop": "x"},
          {"target": "10.0.0.0/x", "metric": -1}]}])"),
       linkReport(R"({"0": {"routes": {
          "1": {},
          "2": {"target": ["can't be blank"], "next_hop": ["must be a valid IP address"]},
          "3": {"target": ["must be a valid CIDR"], "metric": ["can't be less than 0"]}}}})")},
      {"a member name that is no string",
       withLinks("[" + link.substr(0, link.find("[")) + R"(["eth0", 5, ["x"]]}])"),
       linkReport(R"({"0": {"interfaces": ["Invalid interface: 5", "Invalid interface: [\"x\"]"]}})")},
  });
}

// A VLAN interface must be named after its parent and tag, so eth0.10 with tag 20 is refused. An
// interface marked as VLAN but lacking the tag gets two messages, one for the name and one for the
// blank tag. The MTU may run from 1280 to 9001, and both ends are tested just outside the range.
TEST_F(PlatformValidation, PortAndInterfaceRules) {
  // The number 3 in a list of interfaces or ports is dropped before numbering, so the entry after
  // it takes its index. In the last row two ports share number 1, but no duplicate is reported
  // because the schema errors keep the numbering check from running. That row also shows that "2"
  // is not converted to an integer and that an empty bus_type is an invalid option as long as
  // nothing has normalized it away.
  expectReports({
      {"VLAN names",
       R"({"ports": [{"label": "p", "type": "wired", "num": 1, "interfaces": [
          {"ifname": "eth0.10", "vlan": true, "vlan_tag": 20, "vlan_parent": "eth0"},
          {"ifname": "eth0"},
          {"ifname": "eth0.10", "vlan": true, "vlan_tag": 10, "vlan_parent": "eth0"},
          {"ifname": "eth0.30", "vlan": true, "vlan_tag": 30, "vlan_parent": "eth0"}]}]})",
       // Numbered with the parent first.
       R"({"config": {"ports": {"0": {"interfaces": {
          "1": {"ifname": ["ifname doesn't match vlan_parent and vlan_tag"]},
          "2": {"vlan_tag": ["VLAN tag must be unique"]}}}}}})"},
      {"VLAN on a wireless port",
       R"({"ports": [{"label": "w", "type": "wifi", "num": 1, "interfaces": [
          {"ifname": "wlan0.3", "vlan": true, "vlan_tag": 3, "vlan_parent": "wlan0"}]}]})",
       R"({"config": {"ports": {"0": {"interfaces": {"0": {"vlan_tag": ["VLANs are not supported on wireless ports"]}}}}}})"},
      {"interface schema",
       R"({"ports": [{"label": "p", "type": "wired", "num": 1, "interfaces": [
          {"ifname": "eth5", "mtu": 100, "vlan": true}, 3, {"mtu": 9002}]}]})",
       R"({"config": {"ports": {"0": {"interfaces": {
          "0": {"ifname": ["ifname doesn't match vlan_parent and vlan_tag"], "vlan_tag": ["can't be blank"],
                "mtu": ["can't be less than 1280"]},
          "1": {"ifname": ["can't be blank"], "mtu": ["can't be greater than 9001"]}}}}}})"},
      {"port schema hides the numbering",
       R"({"ports": [3, {"label": "a", "type": "fiber", "num": 1}, {"label": "b", "type": "wired", "num": 1, "bus_type": ""},
                     {"type": "wired", "num": "2", "enabled": 1}]})",
       R"({"config": {"ports": {"0": {"type": ["invalid option fiber"]},
                                "1": {"bus_type": ["invalid option "]},
                                "2": {"label": ["can't be blank"], "num": ["must be an integer"],
                                      "enabled": ["must be a boolean"]}}}})"},
  });
}

// Numbers are counted per slot: port 1 in slot 2 and port 1 without a slot do not clash with port
// 1 in slot 1. Root interfaces are compared across ports, and the later port is the one named in
// the message.
TEST_F(PlatformValidation, PortNumbering) {
  expectReports({
      {"duplicates and gaps",
       R"({"ports": [
          {"label": "a", "type": "wired", "slot": 1, "num": 1, "interfaces": [{"ifname": "eth0"}]},
          {"label": "b", "type": "wired", "slot": 1, "num": 1, "interfaces": [{"ifname": "eth0"}]},
          {"label": "c", "type": "wired", "slot": 2, "num": 4},
          {"label": "d", "type": "wired", "slot": 2, "num": 1},
          {"label": "e", "type": "wired", "slot": 2, "num": 3},
          {"label": "f", "type": "wired", "num": 1},
          {"label": "g", "type": "wired", "num": 2}]})",
       R"({"base": ["Duplicate root interface in b: eth0", "Duplicate port number in b: 1",
                    "Missing port number 2 in slot 2", "Missing port number 3 in slot 2"]})"},
  });
  // A lone port numbered 2 leaves number 1 unused. Because of the && the semantic pass runs only
  // if the schema pass succeeds, which is the order it needs.
  PlatformConfig cfg = loaded(R"({"ports": [{"label": "a", "type": "wired", "num": 2}]})");
  EXPECT_FALSE(cfg.validateSchema() && cfg.validateSemantics());
  // The semantic pass does not run over a report that holds anything.
  PlatformConfig bad =
      loaded(R"({"links": [{"id": 0}], "ports": [{"label": "a", "type": "wired", "num": 2}]})");
  // This configuration has an error for either pass: the link id 0 and the gap in the numbering.
  EXPECT_FALSE(bad.validateSchema());
  EXPECT_FALSE(bad.validateSemantics());
  // The gap would have been filed under "base", so a missing key proves that the numbering was not
  // looked at.
  EXPECT_EQ(bad.errorReport().get("base"), nullptr);
}

// Only the product type "vantor" must have an underlay, so the type is set before the rows are
// validated. A disabled underlay does not count. One that fails its own checks does: the row
// without an id reports the id and nothing about a lacking underlay.
TEST_F(PlatformValidation, EndpointsNeedAnUnderlay) {
  ProductProbe::setProductType("vantor");
  // This message sits in "base" below "config", unlike the numbering messages, whose "base" is at
  // the top level.
  const std::string wanting =
      R"({"config": {"base": ["Velomars must have at least one underlay port group"]}})";
  expectReports({
      {"nothing", "{}", wanting},
      {"disabled underlay",
       withLinks(
           R"([{"id": 1, "name": "u", "role": "shared", "prio": 0, "disabled": true, "interfaces": ["eth0"]}])"),
       wanting},
      {"underlay without id still counts",
       withLinks(R"([{"name": "u", "role": "shared", "interfaces": ["eth0"]}])"),
       R"({"config": {"links": {"0": {"id": ["ID must be greater than zero"]}}}})"},
      {"sample", kSample, "{}"},
  });
  // The same empty configuration that failed above passes for this type.
  ProductProbe::setProductType("yrd");
  expectReports({{"appliance", "{}", "{}"}});
}

// Uses one object for both configurations on purpose: an error left over from the first validation
// would make the second one fail.
TEST_F(PlatformValidation, ReportIsRebuiltOnEachValidation) {
  PlatformConfig cfg = loaded(withLinks(R"([{"id": 0}])"));
  EXPECT_FALSE(cfg.validate());
  ASSERT_TRUE(cfg.load(kSample));
  EXPECT_TRUE(cfg.validate());
  EXPECT_EQ(cfg.getErrors(), "{}");
}

// Walks through the four outcomes: no file, text that does not parse, a configuration with errors
// and a valid one. What is wrong comes back through the string, while the return value is empty
// for a missing file and for a bad configuration, and "{}" for text that does not parse.
TEST_F(PlatformValidation, ValidateFromPath) {
  // The marker tells a string that was never written from one that was emptied. It is set again
  // before each call, and after the valid file it must still be there.
  std::string errors = "untouched";
  EXPECT_EQ(PlatformConfig::validateFromPath(path("none.json"), errors, true), "");
  EXPECT_EQ(errors, "File not found. " + path("none.json"));

  errors = "untouched";
  dir_.write("broken.json", "{\"ports\": [");
  EXPECT_EQ(PlatformConfig::validateFromPath(path("broken.json"), errors, true), "{}");
  EXPECT_EQ(errors, "Could not parse Json");

  errors = "untouched";
  dir_.write("bad.json", withLinks(R"([{"id": 0}])"));
  EXPECT_EQ(PlatformConfig::validateFromPath(path("bad.json"), errors, false), "");
  EXPECT_TRUE(sameJson(
      linkReport(R"({"0": {"id": ["ID must be greater than zero"], "interfaces": ["Missing interfaces"]}})"),
      errors));

  errors = "untouched";
  dir_.write("good.json", kSample);
  // The text returned is the configuration as the loaded object prints it, not the bytes of the
  // file.
  EXPECT_EQ(PlatformConfig::validateFromPath(path("good.json"), errors, true), loaded(kSample).toString());
  EXPECT_EQ(errors, "untouched");
}

// Pins the schema down to order, types and defaults by flattening each section into one line. A
// field with key "enabled", type "bool" and default true becomes "enabled:bool=true". A change to
// the schema therefore has to be made here as well.
TEST(PlatformSchema, SectionsFieldsAndDefaults) {
  std::unique_ptr<JsonNode> schema = PlatformConfig::getValidations();
  ASSERT_NE(schema, nullptr);
  struct Section {
    const char* name;
    const char* fields;  // key:type[=default], in order
  };
  const Section sections[] = {
      {"port_config",
       "label:string type:string slot:int num:int enabled:bool=true dev_id:int=\"\" bus_type:string=\"\" "
       "hwid:string=\"\" failed:bool=false mac:string=\"\" media:string=\"\" apn:string=\"\""},
      {"link_config",
       "id:int disabled:bool=false name:string role:string prio:int stp:bool interfaces:array ip_nat:ip=\"\" "
       "ip6_nat:ip=\"\" snat:bool=false publish_ip:bool=true l3_only:bool=false primary:bool=false "
       "bypass:bool=false"},
      {"if_config", "ifname:string mtu:int vlan:bool vlan_tag:int vlan_parent:string=\"\""},
      {"ip_config", "proto:string addrfam:string ipaddr:cidr=\"\" gateway:ip=\"\""},
      {"route_config", "target:cidr next_hop:ip=\"\" src:ip=\"\" metric:int proto:string=\"\""},
  };
  // Without the count an added section would go unnoticed, as the loop below looks up only the
  // names it knows.
  ASSERT_EQ(schema->asObject()->size(), 5u);
  for (const Section& s : sections) {
    // Points into the tree owned by schema, so it must not be used after that is gone.
    const JsonArray* fields = schema->getArrayValue(s.name);
    ASSERT_NE(fields, nullptr) << s.name;
    std::string described;
    for (const JsonNode* f : *fields) {
      if (!described.empty()) described += ' ';
      described += f->getStringValue("key") + ":" + f->getStringValue("type");
      // The default is printed as JSON, so an empty string shows as a pair of quotes and stays
      // distinct from a field that has no default and gets no "=" at all.
      if (const JsonNode* def = f->get("default")) described += "=" + def->toString();
    }
    EXPECT_EQ(described, s.fields) << s.name;
  }
}

// A default is added only where the key is missing. Null and values of the wrong type count as
// present, so "mac": null and "enabled": "no" stay. Empty strings are removed at every level
// shown, and fields whose default is an empty string, such as bus_type, are not added. Fields
// without a default, such as the name of the link, stay missing.
TEST(PlatformNormalize, DefaultsAddedAndEmptyStringsDropped) {
  PlatformConfig cfg = loaded(R"({
    "ports": [{"label": "a", "type": "wired", "num": 1, "mac": "", "interfaces": [{"ifname": "eth0", "vlan_parent": ""}]},
              {"label": "b", "type": "wired", "num": 2, "mac": null, "dev_id": "", "enabled": "no"}],
    "links": [{"id": 1, "ip_nat": "", "ip_configs": [{"ipaddr": "", "gateway": "10.0.0.1"}],
               "routes": [{"target": "10.0.0.0/8", "proto": ""}]}]})");
  EXPECT_TRUE(cfg.normalize());
  EXPECT_TRUE(sameJson(R"({
    "ports": [{"label": "a", "type": "wired", "num": 1, "enabled": true, "failed": false,
               "interfaces": [{"ifname": "eth0"}]},
              {"label": "b", "type": "wired", "num": 2, "mac": null, "enabled": "no", "failed": false}],
    "links": [{"id": 1, "disabled": false, "snat": false, "publish_ip": true, "l3_only": false, "primary": false,
               "bypass": false, "ip_configs": [{"gateway": "10.0.0.1"}], "routes": [{"target": "10.0.0.0/8"}]}]})",
                       cfg.toString()));
  const std::string once = cfg.toString();
  // The return value tells whether anything changed. A second run finds nothing to do, which holds
  // only because empty defaults are not written back after being dropped.
  EXPECT_FALSE(cfg.normalize());
  EXPECT_EQ(cfg.toString(), once);
}

TEST(PlatformNormalize, EntriesThatAreNoObjectsAreLogged) {
  PlatformConfig cfg = loaded(R"({"ports": [7, {"label": "a", "interfaces": "x"}], "links": "none"})");
  // Created after loading, so the captured lines come from normalize alone.
  GlobalCapture capture;
  // True although one entry is unusable: the 7 is logged and passed over, and the port "a" beside
  // it still gets its defaults.
  EXPECT_TRUE(cfg.normalize());
  const CapturedLine* line = findLine(capture.lines, "normalize() called with null");
  // Has to stop the test here, since the pointer is used in the next lines.
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->level, QVL_LOGLEVEL_ERROR);
  EXPECT_NE(line->content.find("param=hash"), std::string::npos);

  // Cleared so that the count below covers just the direct call.
  capture.lines.clear();
  JsonHash h;
  // With a null schema the call changes nothing, returns false and logs a single line, whose param
  // names the argument that was null.
  EXPECT_FALSE(PlatformConfig::normalize(&h, nullptr));
  ASSERT_EQ(capture.lines.size(), 1u);
  EXPECT_NE(capture.lines[0].content.find("param=schema"), std::string::npos);
}

}  // namespace
