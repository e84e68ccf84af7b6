// The built-in platform schema and normalisation by its defaults.
#include <memory>

#include "vantor-common/platform/PlatformConfig.h"
#include "vantor-common/platform/PlatformConfigLog.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"

// Five named sections, each a list of rules with the member's name under "key". normalize() uses
// "key" and "default", while validation hands whole sections to JsonValidator. The text must stay
// valid JSON and keep its section names, because both passes look the sections up by name.
// Changing a "default" changes what normalize() writes into a configuration.
const char* const PlatformConfig::PLATFORM_SCHEMA = R"({
"port_config": [
  {"key": "label", "type": "string", "required": true},
  {"key": "type", "type": "string", "required": true,
   "one_of": ["wired", "cell", "wifi", "bridge", "bond", "taptun", "team", "veth"]},
  {"key": "slot", "type": "int", "required": false},
  {"key": "num", "type": "int", "required": true},
  {"key": "enabled", "type": "bool", "required": false, "default": true},
  {"key": "dev_id", "type": "int", "required": false, "default": ""},
  {"key": "bus_type", "type": "string", "required": false, "one_of": ["pci", "usb", "soc", "virtual"], "default": ""},
  {"key": "hwid", "type": "string", "required": false, "default": ""},
  {"key": "failed", "type": "bool", "required": false, "default": false},
  {"key": "mac", "type": "string", "required": false, "default": ""},
  {"key": "media", "type": "string", "required": false, "default": ""},
  {"key": "apn", "type": "string", "required": false, "default": ""}
],
"link_config": [
  {"key": "id", "type": "int", "required": true},
  {"key": "disabled", "type": "bool", "required": false, "default": false},
  {"key": "name", "type": "string", "required": true, "max": 128},
  {"key": "role", "type": "string", "required": true, "one_of": ["shared", "device", "ha", "span", "disabled"]},
  {"key": "prio", "type": "int", "required": {"role": "shared"}, "min": 0},
  {"key": "stp", "type": "bool", "required": false},
  {"key": "interfaces", "type": "array", "required": true, "subtype": "string", "min": 0,
   "element_validation": {"type": "string"}},
  {"key": "ip_nat", "type": "ip", "required": false, "default": ""},
  {"key": "ip6_nat", "type": "ip", "required": false, "default": ""},
  {"key": "snat", "type": "bool", "required": false, "default": false},
  {"key": "publish_ip", "type": "bool", "required": false, "default": true},
  {"key": "l3_only", "type": "bool", "required": false, "default": false},
  {"key": "primary", "type": "bool", "required": false, "default": false},
  {"key": "bypass", "type": "bool", "required": false, "default": false}
],
"if_config": [
  {"key": "ifname", "type": "string", "required": true},
  {"key": "mtu", "type": "int", "required": false, "min": 1280, "max": 9001},
  {"key": "vlan", "type": "bool", "required": false},
  {"key": "vlan_tag", "type": "int", "required": {"vlan": true}, "min": 1, "max": 4094},
  {"key": "vlan_parent", "type": "string", "required": false, "default": ""}
],
"ip_config": [
  {"key": "proto", "type": "string", "required": false, "one_of": ["static", "dhcp"]},
  {"key": "addrfam", "type": "string", "required": false, "one_of": ["ipv4", "ipv6"]},
  {"key": "ipaddr", "type": "cidr", "required": {"proto": "static"}, "default": ""},
  {"key": "gateway", "type": "ip", "required": false, "default": ""}
],
"route_config": [
  {"key": "target", "type": "cidr", "required": true},
  {"key": "next_hop", "type": "ip", "required": false, "default": ""},
  {"key": "src", "type": "ip", "required": false, "default": ""},
  {"key": "metric", "type": "int", "required": false, "min": 0},
  {"key": "proto", "type": "string", "required": false, "default": ""}
]
})";

// Parses the text anew on each call and gives the tree to the caller. Section and field pointers
// taken from it die with the returned pointer, so a caller holds it until its work is done, and
// tests it for null first.
std::unique_ptr<JsonNode> PlatformConfig::getValidations() {
  return std::unique_ptr<JsonNode>(JsonUtil::parse(PLATFORM_SCHEMA));
}

// Applies one section to one object and tells whether anything changed. A default of empty text
// removes a member equal to it; other defaults fill in a missing member, and a value already
// present is not overwritten. A link without "publish_ip" gains true and the result is true; a
// second run finds the member and has nothing left to do.
bool PlatformConfig::normalize(JsonHash* hash, const JsonArray* fields) {
  if (hash == nullptr || fields == nullptr) {
    QVL_LOG(platform_config_detail::logsrc(), QVL_LOGLEVEL_ERROR, "normalize() called with null")
        .add("param", hash == nullptr ? "hash" : "schema");
    return false;
  }
  bool changed = false;
  for (const JsonNode* field : *fields) {
    const JsonNode* def = field->get("default");
    // Fields without a default, such as "mtu", stay as they are, present or not.
    if (def == nullptr) continue;
    const std::string& key = field->getStringValue("key");
    const JsonString* defText = def->asStringValue();
    // The default's own type decides here, not the field's "type". A false default is no string,
    // so "failed" takes the other branch and is filled in.
    if (defText != nullptr && defText->getStr().empty()) {
      const JsonNode* member = hash->get(key);
      if (member != nullptr && *member == *def) {
        // The key refers to a string in the schema tree, so it outlives the erased member.
        hash->erase(key);
        changed = true;
      }
    } else if (!hash->contains(key)) {
      // The hash needs a node of its own: the schema keeps this one and is destroyed when the
      // calling normalize() ends.
      hash->add(key, def->clone());
      changed = true;
    }
  }
  return changed;
}

// Runs the defaults over ports, links and the lists nested in them. False means that nothing
// changed or that the schema could not be had; the log tells the two apart.
bool PlatformConfig::normalize() {
  std::unique_ptr<JsonNode> schema = getValidations();
  if (schema == nullptr) {
    QVL_LOG(platform_config_detail::logsrc(), QVL_LOGLEVEL_ERROR, "Failed to open platform schema file");
    return false;
  }
  // These point into the schema tree, which has to live until the last list is done.
  const JsonArray* portFields = schema->getArrayValue("port_config");
  const JsonArray* ifFields = schema->getArrayValue("if_config");
  const JsonArray* linkFields = schema->getArrayValue("link_config");
  const JsonArray* ipFields = schema->getArrayValue("ip_config");
  const JsonArray* routeFields = schema->getArrayValue("route_config");

  bool changed = false;
  // Every entry is passed, objects or not: a stray entry is logged.
  auto each = [&](JsonArray* list, const JsonArray* fields, auto&& inner) {
    // A configuration may lack a list; that is no change and no error.
    if (list == nullptr) return;
    for (JsonNode* entry : *list) {
      JsonHash* object = entry->asObject();
      // The flag is only ever set, so an unchanged entry cannot hide an earlier change.
      if (normalize(object, fields)) changed = true;
      // Nested lists are visited even when the object itself needed no default.
      if (object != nullptr) inner(*object);
    }
  };
  auto none = [](JsonHash&) {};
  // A port's interfaces hold no further lists to fill, hence the empty inner step; links have two
  // nested lists, each with its own section.
  each(getPorts(), portFields,
       [&](JsonHash& port) { each(port.getArrayValue("interfaces"), ifFields, none); });
  each(getLinks(), linkFields, [&](JsonHash& link) {
    each(link.getArrayValue("ip_configs"), ipFields, none);
    each(link.getArrayValue("routes"), routeFields, none);
  });
  return changed;
}
