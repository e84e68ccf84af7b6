// The device's port and port-group layout ("platform.json"): the document in
// memory with its validation report, and small non-owning views that read one
// port, link (port group), interface or IP configuration inside it.
//
// Every accessor reads a missing or wrongly typed key as its type's default:
// "" for a string, false for a boolean, -1 for an integer, null for an array
// (the link's "publish_ip" and "stp" read true when absent). A view is a
// pointer and a flag; it stays usable only while the object it points into
// lives. The model has no lock: one thread at a time changes it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/RawJson.h"
#include "vantor-common/qvl-basic/net/Route.h"

class PlatformConfig;

class IfConfig {
 public:
  explicit IfConfig(JsonHash* hash = nullptr) : json(hash), valid(hash != nullptr) {}
  static IfConfig wrap(const JsonHash* hash) { return IfConfig(const_cast<JsonHash*>(hash)); }
  bool isValid() const { return valid; }

  const std::string& getIfName() const;
  bool isVlan() const;
  int getVlanTag() const;
  const std::string& getVlanParent() const;
  int getMTU() const;
  const std::string& getMacAddr() const;

  // The "if_config" schema check into `errors`.
  void validate(JsonHash* errors, const JsonNode* schema);

  JsonHash* json;
  bool valid;
};

class IPConfig {
 public:
  explicit IPConfig(JsonHash* hash = nullptr) : json(hash), valid(hash != nullptr) {}
  bool isValid() const { return valid; }

  const std::string& getProto() const;
  const std::string& getAddrFam() const;
  const std::string& getIPAddr() const;
  const std::string& getGateway() const;
  const JsonArray* getDNS() const;
  // The string entries of "dns" joined by ",".
  std::string getDNSStr() const;

  // Gateway and address-range checks, then the "ip_config" schema check.
  void validate(JsonHash* errors, const JsonNode* schema);

  JsonHash* json;
  bool valid;
};

class PortConfig {
 public:
  explicit PortConfig(JsonHash* hash = nullptr) : json(hash), valid(hash != nullptr) {}
  static PortConfig wrap(const JsonHash* hash) { return PortConfig(const_cast<JsonHash*>(hash)); }
  bool isValid() const { return valid; }

  const std::string& getType() const;
  const std::string& getLabel() const;
  const std::string& getAPN() const;
  int getPortNum() const;
  int getSlotNum() const;
  bool isWireless() const;
  bool isCellular() const;

  // The interface objects, each VLAN parent moved before its VLANs.
  void getInterfaces(std::vector<IfConfig>& out) const;
  const JsonHash* getInterface(const std::string& name) const;
  std::string getRootInterfaceName() const;
  int getMTU() const;
  bool isVLANParent(const std::string& name) const;
  bool isVLAN(const std::string& name) const;
  // Adds to `names`, which is not emptied first.
  void getInterfaceNames(std::set<std::string>& names) const;
  // Some link of `cfg`, disabled ones too, lists one of this port's interfaces.
  bool isAssigned(const PlatformConfig& cfg) const;

  // Interface and "port_config" checks into `errors` (the port's own object).
  void validate(JsonHash* errors, const JsonNode* schema);

  JsonHash* json;
  bool valid;
};

class LinkConfig {
 public:
  explicit LinkConfig(JsonHash* hash = nullptr) : json(hash), valid(hash != nullptr) {}
  static LinkConfig wrap(const JsonHash* hash) { return LinkConfig(const_cast<JsonHash*>(hash)); }
  bool isValid() const { return valid; }

  int getID() const;
  const std::string& getName() const;
  const std::string& getRole() const;
  // Never negative.
  int getPriority() const;
  int getLMGroupID() const;
  const std::string& getPublicIP() const;
  bool getBypass() const;
  bool getSNAT() const;
  bool getPublish() const;
  bool getSTP() const;
  bool isDisabled() const;

  const JsonArray* getIfNames() const;
  // The string entries of "interfaces", each name moved before its dotted VLAN names.
  void getIfNames(std::vector<std::string>& out) const;
  // The first entry of "interfaces" when it is a string.
  std::string getIfName() const;
  void getIPConfigs(std::vector<IPConfig>& out) const;
  const JsonArray* getRoutes() const;
  void getRoutes(std::vector<Route>& out) const;

  // Read from the port that carries getIfName(); "" and false without one.
  std::string getType(const PlatformConfig& cfg) const;
  bool isWireless(const PlatformConfig& cfg) const;
  bool isCellular(const PlatformConfig& cfg) const;
  // 1 for the first link of its role and port type in `cfg`.
  int relIndex(const PlatformConfig& cfg) const;

  // {"id":1,"role":"device","interfaces":[],"name":"dummy overlay"}
  static std::unique_ptr<JsonHash> buildDummyDeviceLink();

  // The link rules that need only the link, and the schema checks of its IP
  // configurations, routes and itself, into `errors` (the link's object).
  void validate(JsonHash* errors, const JsonNode* schema, bool cellular, bool wifi);
  // `dns` null: not an array.
  static void validateDNSAddrs(JsonHash* errors, const JsonArray* dns);

  JsonHash* json;
  bool valid;
};

class PlatformConfig {
 public:
  using LinkComparison = std::function<bool(const JsonNode*, const JsonNode*)>;
  // Interface name to (VLAN parent, VLAN tag).
  using VlanMap = std::map<std::string, std::pair<std::string, uint32_t>>;

  static const char* const PLATFORM_SCHEMA;

  PlatformConfig() = default;
  PlatformConfig(const PlatformConfig& other) = default;
  PlatformConfig& operator=(const PlatformConfig& other);
  virtual ~PlatformConfig() = default;

  // Reads "platform.json" of the configuration folder, or the text. Neither
  // validates; a failure leaves the document empty.
  bool load();
  bool load(const std::string& text);
  // load() and the schema pass. A file whose shape is not a configuration's
  // (types that cannot be read) is said once with its place and left empty,
  // as one that does not parse; a file without links is read. A file that
  // breaks the schema is read as it stands: its first violation is said
  // once with its place, every further one at most once per start.
  bool loadChecked();
  // Why "platform.json" was refused (not used) the last time it was read,
  // as its log line says; empty when that read used it.
  static std::string lastRefusal();
  // Writes through a temporary file beside the target, renamed over it. An
  // empty path means "platform.json" in the configuration folder.
  bool save(const std::string& path = std::string());

  // Set by validate(); before any validation a non-empty document without
  // errors counts as valid.
  bool isValid() const;
  void clearErrors() { errors.clear(true); }
  std::string getErrors() const { return errors.toString(); }
  const JsonHash& errorReport() const { return errors; }
  JsonHash& asJson() { return config; }
  const JsonHash& asJson() const { return config; }
  std::string toString() const { return config.toString(); }

  // The unparsed text of "platform.json"; null when missing or empty.
  static std::unique_ptr<RawJson> getConfig();
  // PLATFORM_SCHEMA parsed; null when it does not parse.
  static std::unique_ptr<JsonNode> getValidations();

  JsonArray* getPorts() { return config.getArrayValue("ports"); }
  const JsonArray* getPorts() const { return config.getArrayValue("ports"); }
  JsonArray* getLinks() { return config.getArrayValue("links"); }
  const JsonArray* getLinks() const { return config.getArrayValue("links"); }
  void getPorts(std::vector<PortConfig>& out) const;
  void getLinks(std::vector<LinkConfig>& out) const;
  // Ascending by (slot, num); only on a valid model.
  void sortPorts();

  // First matches in array order.
  JsonHash* findPortByIfName(const std::string& name);
  const JsonHash* findPortByIfName(const std::string& name) const;
  JsonHash* findInterfaceByName(const std::string& name);
  const JsonHash* findInterfaceByName(const std::string& name) const;
  // Disabled links count.
  const JsonHash* findLinkByIfName(const std::string& name) const;
  // Links whose boolean "disabled" is true are skipped.
  const JsonHash* findLinkBy(const std::string& key, const std::string& value) const;
  void findAllLinksBy(const std::string& key, const std::string& value,
                      std::vector<const JsonNode*>& out) const;
  int getNextPortGroupID() const;

  // Validation: the schema pass, then (when it found nothing) the semantic
  // pass; the report is errorReport().
  bool validate();
  bool validateSchema();
  bool validateSemantics();
  // Checks a file; `errorText` gets the report (left alone when valid).
  static std::string validateFromPath(const std::string& path, std::string& errorText, bool wantText);
  // Adds the schema's defaults and drops empty-string defaults; true when
  // anything changed.
  bool normalize();
  static bool normalize(JsonHash* hash, const JsonArray* fields);

  // Comparisons of two configurations and lists derived from one.
  static bool portConfigChanged(const PlatformConfig& first, const PlatformConfig& second,
                                std::vector<std::string>& removedVlans);
  static bool linkConfigChanged(const PlatformConfig& first, const PlatformConfig& second,
                                const std::string& role);
  static bool linkConfigChanged(const PlatformConfig& first, const PlatformConfig& second,
                                const std::string& role, const LinkComparison& unchanged);
  static bool cellularConfigChanged(const PlatformConfig& first, const PlatformConfig& second);
  void getCellularAPNs(std::vector<std::string>& out) const;
  void getCellularInterfaceNames(std::vector<std::string>& out) const;
  VlanMap getVlanInterfaceMap() const;
  std::string haInterface() const;
  // Gives the link of `ifname` the one static address `address`.
  bool setOverlayIP(const std::string& ifname, const std::string& address);

 private:
  bool readFile(bool checked);

  bool valid = false;
  JsonHash config;
  JsonHash errors;
};
