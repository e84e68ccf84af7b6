// Validation of a platform configuration: the schema pass (schema checks and
// the rules that span members or objects) and the semantic pass (port
// numbering). Every finding goes into the error report; nothing is changed.
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "vantor-common/platform/PlatformConfig.h"
#include "vantor-common/platform/PlatformConfigLog.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/validation/JsonValidator.h"

using platform_config_detail::forEachObject;

namespace {

// A null schema or an absent section both give null, which is passed on to the validator as it is.
const JsonArray* section(const JsonNode* schema, const char* name) {
  return schema == nullptr ? nullptr : schema->getArrayValue(name);
}

void addError(JsonHash* errors, const std::string& key, const std::string& message) {
  JsonValidator::addError(errors, key, message);
}

// One schema section checked against `data`. Messages are appended to what
// the rules of this file already recorded under a key; the validator's
// per-element detail of an array (an object, not a message list) only goes
// where nothing was recorded, so the report keeps lists of messages.
bool schemaCheck(const JsonHash* data, const JsonArray* fields, JsonHash* errors) {
  // The validator writes into a report of its own, so that its entries can be merged one by one
  // with those already in `errors`.
  JsonHash found;
  bool ok = JsonValidator::validate(data, fields, &found);
  for (const auto& [key, node] : found.getMap()) {
    const JsonArray* messages = dynamic_cast<const JsonArray*>(node);
    if (messages != nullptr) {
      for (const JsonNode* m : *messages) addError(errors, key, m->getValue());
    } else if (!errors->contains(key)) {
      // Cloned because `found` and its nodes are gone when this function returns.
      errors->add(key, node->clone());
    }
  }
  // Reflects the validator's verdict alone. Messages that a caller recorded earlier do not make it
  // false, so callers also look at whether their report is empty.
  return ok;
}

// An entry of a list of names or addresses in the report: a string as it
// stands, anything else as its JSON text.
std::string entryText(const JsonNode* entry) {
  const JsonString* s = entry->asStringValue();
  return s != nullptr ? s->getStr() : entry->toString();
}

// Drops empty reports, so an empty parent means that nothing was found below it. The object may be
// handed over to the parent; callers finish reading it before this call.
void putIfAny(JsonHash* into, const std::string& key, std::unique_ptr<JsonHash>& object) {
  if (!object->isEmpty()) into->add(key, object);
}

// A disabled link does not count as underlay, whatever its role.
bool isUnderlay(const JsonHash* link) {
  return link->getStringValue("role") == "shared" && !link->getBoolValue("disabled");
}

}  // namespace

void IfConfig::validate(JsonHash* errors, const JsonNode* schema) {
  valid = json != nullptr && schemaCheck(json, section(schema, "if_config"), errors);
}

// Records the range rules first and the schema's findings after them. `valid` covers the schema
// part only; the range errors are visible to the caller through `errors`.
void IPConfig::validate(JsonHash* errors, const JsonNode* schema) {
  if (json == nullptr) {
    valid = false;
    return;
  }
  const IPCidr prefix = platform_config_detail::readCidr(getIPAddr());
  const IPAddress gateway(getGateway());
  // Without a readable address there is no network to compare with, and the schema check below is
  // left to judge the text.
  if (prefix.isValid()) {
    if (gateway.isValid() && !prefix.includes(gateway))
      addError(errors, "gateway", "Invalid Gateway. Gateway must be in network range.");
    if (prefix.addressFamily() == AF_INET && prefix.prefix_length() != 32 &&
        (prefix.address() == prefix.networkAddress() || prefix.address() == prefix.broadcastAddress()))
      addError(errors, "ipaddr", "Invalid IP address. IP cannot be the broadcast or network address.");
  }
  valid = schemaCheck(json, section(schema, "ip_config"), errors);
}

// Checks each interface into a small report of its own, files it under the interface's index, then
// checks the port itself. The port is valid only if its schema check and all of its interfaces
// pass.
void PortConfig::validate(JsonHash* errors, const JsonNode* schema) {
  if (json == nullptr) {
    valid = false;
    return;
  }
  std::vector<IfConfig> ifs;
  getInterfaces(ifs);
  auto ifErrors = std::make_unique<JsonHash>();
  std::set<std::string> vlanNames;
  bool allPassed = true;
  for (size_t i = 0; i < ifs.size(); ++i) {
    IfConfig& ifc = ifs[i];
    auto own = std::make_unique<JsonHash>();
    if (ifc.isVlan()) {
      if (isWireless()) addError(own.get(), "vlan_tag", "VLANs are not supported on wireless ports");
      const std::string& name = ifc.getIfName();
      if (!name.empty()) {
        // A VLAN on "eth0" with tag 100 has to be called "eth0.100".
        if (name != ifc.getVlanParent() + "." + std::to_string(ifc.getVlanTag()))
          addError(own.get(), "ifname", "ifname doesn't match vlan_parent and vlan_tag");
        // Uniqueness is tested on the full name and within this port only, so "eth0.100" and
        // "eth1.100" can stand side by side.
        if (!vlanNames.insert(name).second) addError(own.get(), "vlan_tag", "VLAN tag must be unique");
      }
    }
    ifc.validate(own.get(), schema);
    // Both tests are needed: isValid() knows only the schema result, while the VLAN rules above
    // leave their trace in `own`. It has to be read before putIfAny() may take it.
    allPassed = allPassed && ifc.isValid() && own->isEmpty();
    putIfAny(ifErrors.get(), std::to_string(i), own);
  }
  putIfAny(errors, "interfaces", ifErrors);
  // The schema check stands first in the condition so that it runs, and records its messages, even
  // when an interface has already failed.
  valid = schemaCheck(json, section(schema, "port_config"), errors) && allPassed;
}

void LinkConfig::validateDNSAddrs(JsonHash* errors, const JsonArray* dns) {
  if (dns == nullptr) {
    addError(errors, "dns", "Not a valid array");
    return;
  }
  std::string bad;
  for (const JsonNode* entry : *dns) {
    // Only a string can hold an address.
    if (entry->asStringValue() != nullptr && IPAddress(entry->asStringValue()->getStr()).isValid()) continue;
    if (!bad.empty()) bad += ", ";
    bad += entryText(entry);
  }
  if (!bad.empty()) addError(errors, "dns", "invalid IP addresses '" + bad + "'");
}

// Checks the rules between role, bypass, source NAT and routed-only mode, then the addresses and
// routes, and the schema last. `cellular` and `wifi` come from the caller, which knows the ports
// behind the link. An ID below 1 ends the check without a message, because validateSchema() has
// already recorded one.
void LinkConfig::validate(JsonHash* errors, const JsonNode* schema, bool cellular, bool wifi) {
  if (json == nullptr || getID() < 1) {
    valid = false;
    return;
  }
  std::vector<IPConfig> ipConfigs;
  getIPConfigs(ipConfigs);
  const std::string& role = getRole();
  const bool partnerTool = DeviceUtils::havePelorinNetconfig();
  const bool bypass = getBypass();
  const bool l3Only = json->getBoolValue("l3_only");

  // Role "device" may use source NAT, "shared" needs bypass or the tool tested above, and other
  // roles are refused. Cellular links need no address entry, since they cannot be given a static
  // one.
  if (getSNAT()) {
    if (ipConfigs.empty() && !cellular && !partnerTool)
      addError(errors, "snat", "Source NAT requires at least one IP address");
    if (role == "shared") {
      if (!bypass && !partnerTool)
        addError(errors, "snat",
                 "Enabling source NAT mode is only supported on bypass-enabled underlay port groups");
    } else if (role != "device") {
      addError(errors, "snat", "Source NAT is not allowed on this port group");
    }
  }
  // Differs from the source NAT rules in two ways: role "disabled" is accepted too, and the tool
  // makes no exception.
  if (l3Only) {
    if (ipConfigs.empty() && !cellular)
      addError(errors, "l3_only", "Routed-only mode requires at least one IP address");
    if (role == "shared") {
      if (!bypass)
        addError(errors, "l3_only",
                 "Enabling routed-only mode is only allowed on bypass-enabled underlay port groups");
    } else if (role != "device" && role != "disabled") {
      addError(errors, "l3_only", "Routed-only mode is not allowed on this port group");
    }
  }
  if (bypass && role != "shared")
    addError(errors, "bypass", "Bypass can only be set for underlay port groups");
  // Each missing setting gets its own message, so a Wi-Fi bypass group with neither is told of
  // both at once.
  if (bypass && (cellular || wifi)) {
    if (!l3Only)
      addError(errors, "l3_only", "Routed-only mode is required on cellular and WiFi bypass port groups");
    if (!getSNAT())
      addError(errors, "snat", "Source NAT is required on cellular and WiFi bypass port groups");
  }

  bool allPassed = true;
  auto ipErrors = std::make_unique<JsonHash>();
  for (size_t i = 0; i < ipConfigs.size(); ++i) {
    IPConfig& ip = ipConfigs[i];
    auto own = std::make_unique<JsonHash>();
    if (cellular && ip.getProto() != "dhcp")
      addError(own.get(), "proto", "Cellular port groups cannot be assigned IP addresses");
    // The schema section has no rule for "dns", so the list is checked by hand, and only when the
    // member exists.
    if (const JsonNode* dns = ip.json->get("dns")) validateDNSAddrs(own.get(), dns->asArray());
    ip.validate(own.get(), schema);
    allPassed = allPassed && ip.isValid() && own->isEmpty();
    putIfAny(ipErrors.get(), std::to_string(i), own);
  }

  auto routeErrors = std::make_unique<JsonHash>();
  if (const JsonArray* routes = getRoutes()) {
    size_t index = 0;
    for (const JsonNode* route : *routes) {
      auto own = std::make_unique<JsonHash>();
      // A route that is no object fails without a message of its own and
      // leaves its (empty) entry in the report.
      if (!schemaCheck(route->asObject(), section(schema, "route_config"), own.get())) {
        allPassed = false;
        // Uses add() rather than putIfAny() because even an empty entry must count:
        // validateSchema() judges by the report alone, and a dropped entry would let the bad route
        // pass.
        routeErrors->add(std::to_string(index), own);
      }
      // Counts passing routes as well, so a key in the report is the route's position in the
      // array.
      ++index;
    }
  }
  putIfAny(errors, "ip_configs", ipErrors);
  putIfAny(errors, "routes", routeErrors);
  valid = schemaCheck(json, section(schema, "link_config"), errors) && allPassed;
}

// Builds the report from the inside out: one object per port and link, collected under "ports" and
// "links", and those under "config". A fault in the first port thus ends up at config, ports, "0",
// then the member's name. Empty levels are left out, so success is simply an empty report.
bool PlatformConfig::validateSchema() {
  std::unique_ptr<JsonNode> schema = getValidations();
  if (schema == nullptr) {
    QVL_LOG(platform_config_detail::logsrc(), QVL_LOGLEVEL_ERROR, "Failed to open platform validations file");
    return false;
  }
  // The result is read from `errors`, so findings left from an earlier run would make this one
  // fail.
  errors.clear(true);

  auto ports = std::make_unique<JsonHash>();
  size_t index = 0;
  forEachObject(getPorts(), [&](const JsonHash* port) {
    auto own = std::make_unique<JsonHash>();
    PortConfig::wrap(port).validate(own.get(), schema.get());
    // The index advances for ports without findings too, so the keys keep to the position among
    // the visited objects.
    putIfAny(ports.get(), std::to_string(index++), own);
  });

  auto links = std::make_unique<JsonHash>();
  std::set<std::string> names;
  bool haveUnderlay = false;
  index = 0;
  forEachObject(getLinks(), [&](const JsonHash* link) {
    auto own = std::make_unique<JsonHash>();
    const std::string key = std::to_string(index++);
    LinkConfig view = LinkConfig::wrap(link);
    if (view.getID() < 1) addError(own.get(), "id", "ID must be greater than zero");
    const std::string& name = view.getName();
    // The first link with a name is accepted; each later one with the same name gets the message.
    if (!name.empty() && !names.insert(name).second) addError(own.get(), "name", "Name must be unique");
    // Done before the early return below, so a link without an interface list still counts as the
    // underlay.
    if (isUnderlay(link)) haveUnderlay = true;
    const JsonArray* ifnames = view.getIfNames();
    if (ifnames == nullptr) {
      addError(own.get(), "interfaces", "Missing interfaces");
      // The checks that follow read the list, so the link ends here. Its report has to be stored
      // first, or the messages so far would be lost.
      putIfAny(links.get(), key, own);
      return;
    }
    if (view.isWireless(*this)) {
      const std::string& role = view.getRole();
      if (role != "shared" && role != "disabled")
        addError(own.get(), "role", "Wireless interfaces can only be in Underlay Groups");
      if (ifnames->size() > 1)
        addError(own.get(), "interfaces", "Wireless interfaces can't be grouped with other interfaces");
    }
    for (const JsonNode* entry : *ifnames) {
      // An entry that is no string names no interface.
      const JsonString* s = entry->asStringValue();
      // Names are looked up in this same configuration, so a link can refer only to interfaces
      // found there.
      if (s == nullptr || findInterfaceByName(s->getStr()) == nullptr)
        addError(own.get(), "interfaces", "Invalid interface: " + entryText(entry));
    }
    const std::string type = view.getType(*this);
    view.validate(own.get(), schema.get(), type == "cell", type == "wifi");
    // An empty list is refused here as well, unlike in the wireless rule above, which objects only
    // to more than one.
    if (view.getBypass() && ifnames->size() != 1)
      addError(own.get(), "interfaces", "Bypass port groups must have exactly one interface");
    if (view.getRole() == "span" && ifnames->size() != 1)
      addError(own.get(), "interfaces", "Span port groups must have exactly one interface");
    putIfAny(links.get(), key, own);
  });

  auto top = std::make_unique<JsonHash>();
  // Required for this product type only; others may do without an underlay.
  if (DeviceUtils::getProductType() == "vantor" && !haveUnderlay)
    addError(top.get(), "base", "Velomars must have at least one underlay port group");
  putIfAny(top.get(), "ports", ports);
  putIfAny(top.get(), "links", links);
  putIfAny(&errors, "config", top);
  return errors.isEmpty();
}

// Checks port numbering across the whole configuration and relies on validateSchema() having run
// just before: whatever that left in `errors` ends the check at once.
bool PlatformConfig::validateSemantics() {
  if (!errors.isEmpty()) return false;
  std::set<std::string> roots;
  // Slot to port numbers. Both containers are sorted, which the gap check below depends on.
  std::map<int, std::set<int>> numbers;
  forEachObject(getPorts(), [&](const JsonHash* port) {
    PortConfig view = PortConfig::wrap(port);
    const std::string root = view.getRootInterfaceName();
    if (!root.empty() && !roots.insert(root).second)
      addError(&errors, "base", "Duplicate root interface in " + view.getLabel() + ": " + root);
    const int num = view.getPortNum();
    // Numbers are compared within a slot, so port 1 may exist in slot 0 and again in slot 1.
    if (!numbers[view.getSlotNum()].insert(num).second)
      addError(&errors, "base", "Duplicate port number in " + view.getLabel() + ": " + std::to_string(num));
  });
  for (const auto& [slot, nums] : numbers) {
    // A slot passes only when its numbers run from 1 without a gap: {1, 2, 3} is accepted and {1,
    // 2, 4} is not.
    long expected = 1;
    for (int num : nums) {
      if (num != expected)
        addError(&errors, "base",
                 "Missing port number " + std::to_string(expected) + " in slot " + std::to_string(slot));
      ++expected;
    }
  }
  return errors.isEmpty();
}

// The numbering rules run only on a configuration that passed the schema. The result is also kept
// in `valid` for isValid().
bool PlatformConfig::validate() {
  bool ok = validateSchema();
  if (ok) ok = validateSemantics();
  valid = ok;
  return ok;
}

// Loads and validates a file, reporting through `errorText`. That text is written only on failure,
// so the caller should pass it in empty. With `wantText` the configuration is returned even when
// validation failed; a missing file gives an empty text.
std::string PlatformConfig::validateFromPath(const std::string& path, std::string& errorText, bool wantText) {
  if (!FileUtils::fileExists(path)) {
    errorText = "File not found. " + path;
    return std::string();
  }
  std::string text;
  DeviceUtils::readFile1(path, text);
  PlatformConfig cfg;
  if (!cfg.load(text)) {
    errorText = "Could not parse Json";
  } else {
    cfg.validate();
    if (!cfg.isValid()) errorText = cfg.getErrors();
  }
  return wantText ? cfg.toString() : std::string();
}
