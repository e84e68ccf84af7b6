// Cloud auto-configuration of "platform.json" from the cloud provider's
// attributes of the instance's network interfaces.
#include <memory>
#include <string>
#include <vector>

#include "map2/features/PlatformFeatureLinuxBase.h"
#include "map2/platform/PlatformUpdater.h"
#include "map2/service/HipService.h"
#include "vantor-common/platform/PlatformUtils.h"
#include "vantor-common/qvl-basic/core/StringUtils.h"
#include "vantor-common/qvl-basic/core/TextConversions.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/ConfigUtils.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonScalar.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/linux/NetlinkLinux.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"

namespace {

// Rewrites the platform configuration from a JSON description of a cloud instance's interfaces.
// setPlatformFromCloudAttributes first has setPortPerOverlay split device links to one interface
// each, then matches the network entries to local interfaces by MAC. An entry with eip edits a
// shared link, another one a device link; these edits go through editCloudLink, which loads,
// changes, validates and saves the file under the mutex. At the end the default-route interface is
// marked primary and the result is applied. The switches are loaded on demand and shared by these
// steps.
BasicLog::Source* platformFeatureCloudLog() {
  static const std::shared_ptr<BasicLog::Source> src = BasicLog::make_logsource_instance("map2");
  return src.get();
}

// The Google cloud's virtual model.
const char* const kGooglePlatform = "820v-108";

// Common base of an address entry, with an empty DNS list. The caller owns it until it is added to
// a JSON parent.
JsonHash* ipEntry(const char* family, const char* proto) {
  auto* entry = new JsonHash();
  entry->add("addrfam", family);
  entry->add("proto", proto);
  entry->add("dns", new JsonArray());
  return entry;
}

// The address is stored as given, with or without a prefix length; checking it is left to the
// validation in saveCloudEdit.
JsonHash* staticEntry(const char* family, const std::string& address) {
  JsonHash* entry = ipEntry(family, "static");
  entry->add("ipaddr", address);
  return entry;
}

// "address/prefix" when the prefix is given, else the address alone.
std::string withPrefix(const std::string& address, const std::string& prefix) {
  return prefix.empty() ? address : address + "/" + prefix;
}

// An invalid prefix for text that names none.
IPCidr parsePrefix(const std::string& text) {
  // Bad text makes the constructor throw. Turning that into an invalid value lets the caller test
  // isValid and keeps the exception from breaking off a link edit halfway.
  try {
    return IPCidr(text);
  } catch (const std::exception&) {
    return IPCidr();
  }
}

// A missing list counts as not containing the name, and elements that are null or no strings are
// passed over.
bool contains(const JsonArray* names, const std::string& name) {
  if (names == nullptr) return false;
  for (const JsonNode* node : *names)
    if (node != nullptr && node->asStringValue() != nullptr && node->asString() == name) return true;
  return false;
}

// An edit needs the interface and the address it sets.
bool haveCloudArguments(const std::string& what, const std::string& ifname, const std::string& address) {
  // The interface is checked first, so if both are empty only that is logged. Stopping on an empty
  // address keeps an edit from replacing a link's present settings with nothing.
  const char* missing = ifname.empty()    ? ": no link to match"
                        : address.empty() ? ": no address to set"
                                          : nullptr;
  if (missing == nullptr) return true;
  const std::string message = what + missing;
  QVL_LOG(platformFeatureCloudLog(), QVL_LOGLEVEL_ERROR, message.c_str());
  return false;
}

}  // namespace

// ---- switches ----

bool PlatformFeatureLinuxBase::readVantorCloudAutoConfig() {
  // Loads the three switches together and sets cloudAutoConfigLoaded last. If the file cannot be
  // read, the members and the flag stay as they are, so the next reader tries again.
  const std::string path = DeviceUtils::getConfigPath("vantor.conf");
  std::map<std::string, std::string> settings;
  if (!ConfigUtils::getConfig(path, settings, '=')) {
    QVL_LOG(platformFeatureCloudLog(), QVL_LOGLEVEL_ERROR, "Error reading config file: ")
        .add("vncfg_filename", path);
    return false;
  }
  const auto read = [&settings](const char* key, bool fallback) {
    // A value that does not parse keeps the default.
    bool value = fallback;
    // The fallback is assigned again after a failed parse because parse_bool writes through its
    // first argument. A missing key skips the parse and gives the fallback as well.
    if (const auto it = settings.find(key); it != settings.end() && !parse_bool(value, it->second))
      value = fallback;
    return value;
  };
  cloudAutoConfig = read("cloud_auto_config", true);
  cloudAutoConfigIPv6 = read("cloud_auto_config_ipv6", true);
  cloudAutoConfigStaticUnderlay6 = read("cloud_auto_config_static_underlay_ipv6", false);
  cloudAutoConfigLoaded = true;
  return true;
}

// cloudSwitch is a reference to a member, so it is read after the load: passed by value, the first
// caller would get the value from before the file was read. On failure value is left untouched,
// which is why callers preset it with the default they want.
bool PlatformFeatureLinuxBase::readCloudSwitch(const bool& cloudSwitch, bool& value) {
  if (!cloudAutoConfigLoaded && !readVantorCloudAutoConfig()) return false;
  value = cloudSwitch;
  return true;
}

// The return value tells whether the settings could be read, not whether the switch is on; that is
// in value.
bool PlatformFeatureLinuxBase::readCloudAutoConfig(bool& value) {
  return readCloudSwitch(cloudAutoConfig, value);
}

bool PlatformFeatureLinuxBase::readCloudAutoConfig6(bool& value) {
  return readCloudSwitch(cloudAutoConfigIPv6, value);
}

bool PlatformFeatureLinuxBase::readCloudAutoConfigStaticUnderlay6(bool& value) {
  return readCloudSwitch(cloudAutoConfigStaticUnderlay6, value);
}

// ---- the whole pass ----

bool PlatformFeatureLinuxBase::setPlatformFromCloudAttributes(const std::string& attributes) {
  // Without a readable settings file the switches keep their defaults: on,
  // IPv6 on, static IPv6 underlay off.
  bool enabled = true;
  // Only an explicit off from a readable settings file stops the pass. It counts as success and
  // leaves platform.json untouched.
  if (readCloudAutoConfig(enabled) && !enabled) {
    QVL_LOG(platformFeatureCloudLog(), QVL_LOGLEVEL_INFO, "setFromCloudAttributes: don't auto config")
        .addBool("cloud_auto_config", enabled);
    return true;
  }
  QVL_LOG(platformFeatureCloudLog(), QVL_LOGLEVEL_TRACE, "setFromCloudAttributes: ")
      .addBool("vn_cloud_auto_config", cloudAutoConfig);
  QVL_LOG(platformFeatureCloudLog(), QVL_LOGLEVEL_TRACE, "setFromCloudAttributes: ")
      .addBool("vn_cloud_auto_config_ipv6", cloudAutoConfigIPv6);
  QVL_LOG(platformFeatureCloudLog(), QVL_LOGLEVEL_TRACE, "setFromCloudAttributes: ")
      .addBool("vn_cloud_auto_config_static_underlay_ipv6", cloudAutoConfigStaticUnderlay6);
  QVL_LOG(platformFeatureCloudLog(), QVL_LOGLEVEL_INFO, "setFromCloudAttributes: auto config")
      .addBool("cloud_auto_config", enabled);

  (void)setPortPerOverlay();

  std::vector<NetInterface> interfaces;
  PlatformUtils::getInterfaces(interfaces, true);
  // A cloudPlatform that is set takes precedence over the detected platform.
  const std::string platform = cloudPlatform.empty() ? DeviceUtils::getPlatform() : cloudPlatform;
  // On Azure the ports that platformInterfaces derives replace the raw interfaces, so the MAC
  // match below works on that selection. They are copied back to the base type because
  // findInSysifs takes a list of that type.
  if (PlatformUtils::isPlatformCloudAzure(platform)) {
    std::vector<Port> ports;
    PlatformUtils::platformInterfaces(platform, interfaces, ports);
    interfaces.clear();
    PlatformUtils::copyDerivedToBaseClass(interfaces, ports);
  }

  // Parsed after setPortPerOverlay, so links it has split stay split even if the attributes turn
  // out unusable and this returns false.
  std::unique_ptr<JsonNode> document(JsonUtil::parse(attributes));
  const JsonHash* root = document != nullptr ? document->asObject() : nullptr;
  if (root == nullptr) {
    QVL_LOG(platformFeatureCloudLog(), QVL_LOGLEVEL_ERROR, "setFromCloudAttributes: JsonUtil::parse failed");
    return false;
  }
  // Without a "networks" array, or for entries that are not objects, there
  // is nothing to configure.
  if (const JsonArray* networks = root->getArrayValue("networks")) {
    for (const JsonNode* node : *networks) {
      const JsonHash* entry = node != nullptr ? node->asObject() : nullptr;
      if (entry == nullptr) continue;
      std::string mac = entry->getStringValue("macaddress");
      string_tolower(mac);
      QVL_LOG(platformFeatureCloudLog(), QVL_LOGLEVEL_TRACE, "setFromCloudAttributes").add("mac", mac);
      Port port;
      // An entry whose interface is not present, or is one that findInSysifs excludes, is passed
      // over and the remaining entries are still handled.
      if (!findInSysifs(interfaces, mac, port)) continue;
      printInterfaceCloudAttributes(entry);
      const std::string ifname = port.getName();
      QVL_LOG(platformFeatureCloudLog(), QVL_LOGLEVEL_TRACE, "setFromCloudAttributes").add("ifn", ifname);

      // Prepared for both branches: next to an eip it is the underlay address, without one it is
      // the second overlay address. It stays empty without localip6.
      const std::string localip6 = entry->getStringValue("localip6");
      const std::string cidr6 =
          localip6.empty() ? std::string() : withPrefix(localip6, entry->getStringValue("subnetcidr6"));
      const std::string eip = entry->getStringValue("eip");
      // eip decides which role is edited. With it the interface is looked up in a shared link and
      // gets ip_nat and, if given, IPv6; the continue then keeps it from the overlay edit, which
      // searches device links.
      if (!eip.empty()) {
        QVL_LOG(platformFeatureCloudLog(), QVL_LOGLEVEL_TRACE, "setFromCloudAttributes")
            .add("setNatIpFromCloudAttributes nat_ip", eip);
        // A failed edit is logged and the pass goes on. Each edit saves the file by itself, so
        // those that succeeded are kept.
        if (!setNatIpFromCloudAttributes(ifname, eip))
          QVL_LOG(platformFeatureCloudLog(), QVL_LOGLEVEL_ERROR,
                  "setFromCloudAttributes: setNatIpFromCloudAttributes failed");
        if (!cidr6.empty()) {
          QVL_LOG(platformFeatureCloudLog(), QVL_LOGLEVEL_TRACE, "setFromCloudAttributes")
              .add("setUnderlay6FromCloudAttributes", cidr6);
          if (!setUnderlay6FromCloudAttributes(ifname, cidr6))
            QVL_LOG(platformFeatureCloudLog(), QVL_LOGLEVEL_ERROR,
                    "setFromCloudAttributes: setUnderlay6FromCloudAttributes failed");
        }
        continue;
      }
      const std::string localip = entry->getStringValue("localip");
      // With neither address there is nothing to set, and the link keeps its settings.
      if (localip.empty() && localip6.empty()) continue;
      const std::string cidr =
          localip.empty() ? std::string() : localip + "/" + entry->getStringValue("subnetcidr");
      QVL_LOG(platformFeatureCloudLog(), QVL_LOGLEVEL_TRACE, "setFromCloudAttributes")
          .add("set overlay_ip", cidr);
      if (!setOverlayIpFromCloudAttributes(ifname, cidr, cidr6))
        QVL_LOG(platformFeatureCloudLog(), QVL_LOGLEVEL_ERROR, "setFromCloudAttributes: failed");
    }
  }

  (void)setGatewayFromDefaultRoute();

  // The edits above changed only the file; applying it puts them in force. The port groups and the
  // HIP service are told afterwards, and not at all if applying failed.
  PlatformUpdater* updater = PlatformUpdater::getInstance();
  if (updater == nullptr || !updater->applyPlatform(true)) {
    QVL_LOG(platformFeatureCloudLog(), QVL_LOGLEVEL_ERROR,
            "setFromCloudAttributes: PlatformUpdater::applyPlatform failed");
    return false;
  }
  reconfigurePortGroups(false, "cloud init");
  if (HipService* service = HipService::getInstance())
    service->platformUpdated(QVL_PLATFORM_UNDERLAY_PG_CHANGED);
  return true;
}

// ---- one port group per interface ----

JsonHash* PlatformFeatureLinuxBase::addLinkDevice(PlatformConfig& config, const std::string& ifname,
                                                  int portGroup) {
  // Builds a device link with one interface and IPv4 by DHCP and appends it. The returned pointer
  // belongs to the links array inside config, so it must not be deleted or used after config is
  // gone.
  auto* link = new JsonHash();
  link->add("role", "device");
  // The ID comes from config. portGroup is just the number shown in the name, and the two can
  // differ.
  link->add("id", config.getNextPortGroupID());
  auto* names = new JsonArray();
  names->push_back(new JsonString(ifname));
  link->add("interfaces", names);
  link->add("name", "Overlay Port Group " + std::to_string(portGroup));
  auto* configs = new JsonArray();
  configs->push_back(ipEntry("ipv4", "dhcp"));
  link->add("ip_configs", configs);
  JsonArray* links = config.getLinks();
  if (links == nullptr) {
    links = new JsonArray();
    config.asJson().add("links", links);
  }
  links->push_back(link);
  return link;
}

bool PlatformFeatureLinuxBase::setPortPerOverlay() {
  // Leaves a device link its first interface and moves each further named one to a new link. The
  // file is saved and applied only if something moved or normalize returns true, so a
  // configuration that is already split is normally left alone.
  QVL_LOG(platformFeatureCloudLog(), QVL_LOGLEVEL_INFO, "setPortPerOverlay: ");
  if (!DeviceUtils::havePlatformConfig()) return false;
  PlatformConfig config;
  if (!config.load()) {
    QVL_LOG(platformFeatureCloudLog(), QVL_LOGLEVEL_ERROR,
            "setPortPerOverlay: problem loading platform configuration");
    return false;
  }
  // Numbers the names of new links. A device link with interfaces uses up one number itself, then
  // each moved interface takes one. With links eth1, eth2, eth3 and eth4, eth5, eth2 goes to
  // Overlay Port Group 2 and eth3 to 3; the second link counts as 4, so eth5 goes to 5.
  int counter = 1;
  bool changed = false;
  std::vector<std::string> allNames;
  JsonArray* links = config.getLinks();
  // Links appended during the pass are not visited.
  const size_t count = links != nullptr ? links->size() : 0;
  for (size_t i = 0; i < count; ++i) {
    JsonHash* link = (*links)[i] != nullptr ? (*links)[i]->asObject() : nullptr;
    if (link == nullptr || link->getStringValue("role") != "device") continue;
    QVL_LOG(platformFeatureCloudLog(), QVL_LOGLEVEL_DEBUG, "setPortPerOverlay: collecting device interfaces");
    JsonArray* names = link->getArrayValue("interfaces");
    if (names == nullptr || names->size() == 0) continue;
    QVL_LOG(platformFeatureCloudLog(), QVL_LOGLEVEL_DEBUG, "setPortPerOverlay: Portgroup ")
        .addInt("pg ", link->getIntValue("id"))
        .add("name", link->getStringValue("name"))
        .addInt("interfaces  size = ", static_cast<long>(names->size()));
    for (size_t n = 1; n < names->size(); ++n) {
      const JsonNode* name = (*names)[n];
      if (name != nullptr && name->asStringValue() != nullptr) allNames.push_back(name->asString());
    }
    QVL_LOG(platformFeatureCloudLog(), QVL_LOGLEVEL_TRACE, "setPortPerOverlay: all_ifnames ")
        .addInt("size", static_cast<long>(allNames.size()));
    ++counter;
    // Index 0 is never visited, so the first interface stays in its link.
    size_t at = 1;
    while (at < names->size()) {
      const JsonNode* element = (*names)[at];
      // Only names move; anything else stays where it is, like an empty name.
      const std::string name =
          element != nullptr && element->asStringValue() != nullptr ? element->asString() : std::string();
      if (name.empty()) {
        QVL_LOG(platformFeatureCloudLog(), QVL_LOGLEVEL_ERROR, "setPortPerOverlay:  match empty ");
        ++at;
        continue;
      }
      QVL_LOG(platformFeatureCloudLog(), QVL_LOGLEVEL_DEBUG,
              "setPortPerOverlay: Erasing interface from port group: ")
          .add("match", name);
      const JsonHash* added = addLinkDevice(config, name, counter);
      ++counter;
      QVL_LOG(platformFeatureCloudLog(), QVL_LOGLEVEL_TRACE, "setPortPerOverlay: Adding port groups : ")
          .addInt("id ", added->getIntValue("id"))
          .add("portgroup ", added->getStringValue("name"));
      // Erased only after addLinkDevice has put the name into its new link. The next element
      // slides into this place, so the index advances only past elements that stay.
      names->erase(names->begin() + static_cast<std::ptrdiff_t>(at), true);
      changed = true;
    }
  }
  // Called on its own line so that it runs whether or not an interface moved.
  const bool normalized = config.normalize();
  if (!normalized && !changed) return true;
  config.save();
  PlatformUpdater* updater = PlatformUpdater::getInstance();
  if (updater == nullptr || !updater->applyPlatform(true)) {
    QVL_LOG(platformFeatureCloudLog(), QVL_LOGLEVEL_ERROR,
            "setPortPerOverlay: PlatformUpdater::applyPlatform failed");
    return false;
  }
  // Moving an interface changes the port assignment and adds overlay groups, so both changes are
  // announced together.
  if (HipService* service = HipService::getInstance())
    service->platformUpdated(QVL_PLATFORM_PORTS_CHANGED | QVL_PLATFORM_OVERLAY_PG_CHANGED);
  return true;
}

// ---- looking up and logging an entry ----

bool PlatformFeatureLinuxBase::findInSysifs(std::vector<NetInterface> interfaces, const std::string& mac,
                                            Port& result) {
  // Parsed addresses are compared, not text, so the match does not hinge on letter case.
  const MACAddress wanted(mac);
  for (const NetInterface& iface : interfaces) {
    QVL_LOG(platformFeatureCloudLog(), QVL_LOGLEVEL_TRACE, "findInSysifs")
        .add("ifc.getMacAddress()", iface.getMacAddress().toString())
        .add("macaddress", mac);
    const std::string& name = iface.getName();
    // Loopback and names that begin with hip are excluded even if the MAC matches. Searching
    // backwards from position 0 tests just the start: hip1 is skipped, a name with hip further
    // along is not. The first match wins.
    if (!(iface.getMacAddress() == wanted) || name.empty() || name == "lo" || name.rfind("hip", 0) == 0)
      continue;
    result = Port(iface);
    return true;
  }
  return false;
}

void PlatformFeatureLinuxBase::printInterfaceCloudAttributes(const JsonHash* entry) {
  if (entry == nullptr) return;
  // Only this fixed set is logged, including attributes such as routetableid that the
  // configuration pass does not use.
  for (const char* member : {"networkid", "subnetid", "subnetcidr", "devicenumber", "interfaceid",
                             "macaddress", "eip", "localip", "eip6", "localip6", "routetableid"})
    QVL_LOG(platformFeatureCloudLog(), QVL_LOGLEVEL_DEBUG, "printInterfaceCloudAttributes")
        .add(member, entry->getStringValue(member));
}

// ---- the edits ----

bool PlatformFeatureLinuxBase::saveCloudEdit(const std::string& invalid, PlatformConfig& cfg) {
  // A file that fails validation would stop every port-group query: the
  // edit is dropped and the file stays as it was.
  if (!cfg.validate()) {
    QVL_LOG(platformFeatureCloudLog(), QVL_LOGLEVEL_ERROR, invalid.c_str())
        .add("errors", cfg.getErrors())
        .add("platform_config", cfg.toString());
    cfg.clearErrors();
    return false;
  }
  // True therefore means that the edit passed validation and was also written.
  return cfg.save();
}

bool PlatformFeatureLinuxBase::editCloudLink(const std::string& what, const char* noLinks,
                                             const std::string& role, const std::string& ifname,
                                             const std::function<void(JsonHash&)>& edit) {
  // The lock spans load, edit and save, so two edits cannot overwrite each other's changes. edit
  // runs with it held and must not call a method that takes mutex again, such as editCloudLink or
  // setGatewayFromDefaultRoute.
  qvl::ScopedLock lock(mutex);
  PlatformConfig cfg;
  cfg.load();
  if (!cfg.isValid()) {
    const std::string message = what + ": invalid platform.json";
    QVL_LOG(platformFeatureCloudLog(), QVL_LOGLEVEL_ERROR, message.c_str());
    return false;
  }
  JsonArray* links = cfg.getLinks();
  if (links == nullptr || links->size() == 0) {
    QVL_LOG(platformFeatureCloudLog(), QVL_LOGLEVEL_ERROR, noLinks);
    return false;
  }
  for (JsonNode* node : *links) {
    JsonHash* link = node != nullptr ? node->asObject() : nullptr;
    // Role and interface must both match: the same interface in a link of another role is left
    // alone.
    if (link == nullptr || link->getStringValue("role") != role ||
        !contains(link->getArrayValue("interfaces"), ifname))
      continue;
    // Only the first matching link is edited. edit returns nothing, so whatever it changed is
    // validated and saved, even when it stopped early.
    edit(*link);
    return saveCloudEdit(what + ": Invalid platform config", cfg);
  }
  // No link matched, so the file is not written. The reason is not logged here; the caller reports
  // the failure.
  return false;
}

bool PlatformFeatureLinuxBase::setOverlayIpFromCloudAttributes(const std::string& ifname,
                                                               const std::string& cidr,
                                                               const std::string& cidr6) {
  const std::string what = "setOverlayIpFromCloudAttributes";
  if (!haveCloudArguments(what, ifname, cidr)) return false;
  const std::string platform = cloudPlatform.empty() ? DeviceUtils::getPlatform() : cloudPlatform;
  const bool google = platform == kGooglePlatform;
  return editCloudLink(what, "no links defined in platform config", "device", ifname, [&](JsonHash& link) {
    QVL_LOG(platformFeatureCloudLog(), QVL_LOGLEVEL_TRACE, "setOverlayIpFromCloudAttributes")
        .add("ifname", ifname)
        .add("cidr", cidr)
        .add("cidr6", cidr6);
    // On Google the interface gets a host address and reaches its subnet through the routes below,
    // so a /20 becomes /32. If there is no slash, substr keeps the whole text and /32 is appended.
    const std::string address = google ? cidr.substr(0, cidr.find('/')) + "/32" : cidr;
    JsonHash* v4 = staticEntry("ipv4", address);
    // A gateway set for this very address stays.
    std::vector<IPConfig> existing;
    // Read before the list is replaced further down. The stored text is compared with the address
    // in the form written now, so a gateway that belongs to another address or prefix length is
    // not carried over.
    LinkConfig::wrap(&link).getIPConfigs(existing);
    for (const IPConfig& ip : existing) {
      if (ip.getIPAddr() == address && !ip.getGateway().empty()) {
        v4->add("gateway", ip.getGateway());
        break;
      }
    }
    auto* configs = new JsonArray();
    configs->push_back(v4);
    if (!cidr6.empty()) {
      // Preset to on, because readCloudAutoConfig6 leaves it alone when the settings cannot be
      // read.
      bool ipv6 = true;
      readCloudAutoConfig6(ipv6);
      QVL_LOG(platformFeatureCloudLog(), QVL_LOGLEVEL_TRACE, "setOverlayIpFromCloudAttributes: ")
          .addBool("cloud_auto_config_ipv6", ipv6);
      if (ipv6) configs->push_back(staticEntry("ipv6", cidr6));
    }
    // The new list replaces the old one whole, so an earlier IPv6 entry disappears when no IPv6
    // address is given or the switch is off.
    link.add("ip_configs", configs);
    if (!google) {
      QVL_LOG(platformFeatureCloudLog(), QVL_LOGLEVEL_TRACE,
              "setOverlayIpFromCloudAttributes: setting not Google")
          .add("platform", platform);
      return;
    }
    QVL_LOG(platformFeatureCloudLog(), QVL_LOGLEVEL_TRACE,
            "setOverlayIpFromCloudAttributes: setting static routes for Google")
        .add("ifname", ifname)
        .add("cidr", cidr);
    const IPCidr prefix = parsePrefix(cidr);
    IPAddress first, last;
    // A /31 or /32 (or no prefix at all) has no host to route through.
    if (!prefix.isValid() || prefix.addressFamily() != AF_INET || prefix.Range(first, last) <= 0) {
      QVL_LOG(platformFeatureCloudLog(), QVL_LOGLEVEL_ERROR,
              "setOverlayIpFromCloudAttributes: No adddresses in range")
          .add("cidr", cidr);
      // The addresses set above are kept: editCloudLink still validates and saves them, with the
      // link's routes as they were.
      return;
    }
    // Two routes make up for the /32. For host .5 in a /24, the first sends the .0/24 network to
    // the address that Range put in first. The second is a /32 to that address with no next hop,
    // which makes it reachable directly on the interface; without it the next hop would lie
    // outside any connected subnet.
    auto* subnet = new JsonHash();
    subnet->add("target", IPCidr(prefix.networkAddress(), prefix.prefix_length()).toString());
    subnet->add("next_hop", first.toString());
    auto* gateway = new JsonHash();
    gateway->add("target", IPCidr(first, 32).toString());
    auto* routes = new JsonArray();
    routes->push_back(subnet);
    routes->push_back(gateway);
    link.add("routes", routes);
  });
}

bool PlatformFeatureLinuxBase::setUnderlay6FromCloudAttributes(const std::string& ifname,
                                                               const std::string& cidr6) {
  const std::string what = "setUnderlay6FromCloudAttributes";
  if (!haveCloudArguments(what, ifname, cidr6)) return false;
  return editCloudLink(
      what, "setUnderlay6FromCloudAttributes: no links defined in platform config", "shared", ifname,
      [&](JsonHash& link) {
        // The list is built anew, so IPv4 by DHCP has to be entered again although the edit is
        // about IPv6.
        auto* configs = new JsonArray();
        configs->push_back(ipEntry("ipv4", "dhcp"));
        bool ipv6 = true;
        readCloudAutoConfig6(ipv6);
        QVL_LOG(platformFeatureCloudLog(), QVL_LOGLEVEL_TRACE, "setUnderlay6FromCloudAttributes: ")
            .addBool("cloud_auto_config_ipv6", ipv6);
        // With IPv6 off the link ends up with IPv4 alone. With it on, cidr6 is written only if the
        // static switch is on; otherwise the entry says DHCP, and the address has merely shown
        // that the interface has IPv6.
        if (ipv6) {
          bool staticUnderlay = false;
          readCloudAutoConfigStaticUnderlay6(staticUnderlay);
          QVL_LOG(platformFeatureCloudLog(), QVL_LOGLEVEL_TRACE,
                  staticUnderlay ? "setUnderlay6FromCloudAttributes: static underlay"
                                 : "setUnderlay6FromCloudAttributes: dhcp underlay")
              .addBool("cloud_auto_config_static_underlay_ipv6", staticUnderlay);
          configs->push_back(staticUnderlay ? staticEntry("ipv6", cidr6) : ipEntry("ipv6", "dhcp"));
        }
        link.add("ip_configs", configs);
      });
}

bool PlatformFeatureLinuxBase::setNatIpFromCloudAttributes(const std::string& ifname,
                                                           const std::string& natIp) {
  const std::string what = "setNatIpFromCloudAttributes";
  if (!haveCloudArguments(what, ifname, natIp)) return false;
  // Sets ip_nat and nothing else. The link's address entries stay, so this and the IPv6 underlay
  // edit can follow each other in either order.
  return editCloudLink(what, "no links defined in platform config", "shared", ifname,
                       [&](JsonHash& link) { link.add("ip_nat", natIp); });
}

bool PlatformFeatureLinuxBase::setGatewayFromDefaultRoute() {
  // Marks the interface that carries the default route as primary; the target and gateway read
  // below are logged but not stored. The lock is taken here because this method loads and saves
  // the file itself, without editCloudLink.
  qvl::ScopedLock lock(mutex);
  PlatformConfig cfg;
  cfg.load();
  if (!cfg.isValid()) {
    QVL_LOG(platformFeatureCloudLog(), QVL_LOGLEVEL_ERROR,
            "setGatewayFromDefaultRoute: invalid platform.json");
    return false;
  }
  std::string ifname, target, gateway;
  Netlink netlink;
  // If no default route can be read, the file stays as it is and no interface is marked.
  if (!netlink.readDefaultRoutes(ifname, target, gateway, 0)) return false;
  QVL_LOG(platformFeatureCloudLog(), QVL_LOGLEVEL_TRACE,
          "setGatewayFromDefaultRoute: readDefaultRoutes returns ")
      .add("addr", target)
      .add("gateway", gateway)
      .add("interface", ifname);
  // The default route may run over an interface that the configuration does not name; then nothing
  // is marked.
  JsonHash* iface = cfg.findInterfaceByName(ifname);
  if (iface == nullptr) {
    QVL_LOG(platformFeatureCloudLog(), QVL_LOGLEVEL_ERROR,
            "setGatewayFromDefaultRoute: no if_cfg defined in platform config")
        .add("interface", ifname);
    return false;
  }
  QVL_LOG(platformFeatureCloudLog(), QVL_LOGLEVEL_TRACE, "setGatewayFromDefaultRoute: setting ip_config ")
      .add("gateway", gateway)
      .add("interface", ifname);
  // iface points into cfg, so this changes the very document that saveCloudEdit validates and
  // writes next.
  iface->add("primary", true);
  return saveCloudEdit("setGatewayFromDefaultRoute: : Invalid platform config", cfg);
}
