/*
 * Creates platform.json from the interfaces found on the host, and later keeps its ports and links
 * in step with the ports file. On generation, each interface becomes a Port with a number,
 * priority and mode; doWritePorts turns that map into JSON ports and links, and the result is
 * validated, normalized, saved and applied. An update loads the saved file instead, drops ports
 * that have gone along with their link references, and adds new ones. The builder methods attach
 * each new JSON object to the configuration first and then fill it through a borrowed pointer.
 * configureIP edits the addressing of a single link, and nodeToPort reads a link back into a Port.
 */
#include "map2/platform/PlatformUpdater.h"

#include <algorithm>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "map2/cache/M2Cache.h"
#include "map2/client/M2Client.h"
#include "map2/feature/interfaces/PlatformFeature.h"
#include "vantor-common/conn/M2Utils.h"
#include "vantor-common/platform/NetWrangler.h"
#include "vantor-common/platform/PlatformConfigLog.h"
#include "vantor-common/platform/PlatformUtils.h"
#include "vantor-common/qvl-basic/core/StringUtils.h"
#include "vantor-common/qvl-basic/core/TextConversions.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/json/JsonScalar.h"
#include "vantor-common/qvl-basic/linux/NetlinkLinux.h"

namespace {

// Callers append through the returned pointer and do not release it, since the array belongs to
// the object it hangs in.
JsonArray* arrayMemberMade(JsonHash& object, const std::string& key) {
  JsonArray* array = object.getArrayValue(key);
  if (array == nullptr) {
    array = new JsonArray();
    object.add(key, array);
  }
  return array;
}

bool isWirelessKind(PortType type) {
  return type == PORT_TYPE_CELL || type == PORT_TYPE_WIFI;
}

// The text after the last dot as a VLAN tag; false when it is no number.
bool splitVlanName(const std::string& name, std::string& parent, int& tag) {
  // Splits at the last dot: "eth0.100" gives parent "eth0" and tag 100, and "eth0.1.20" gives
  // "eth0.1" and 20. A name without a dot becomes its own parent and returns false, because its
  // tag text is empty.
  const size_t dot = name.rfind('.');
  parent = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string text = dot == std::string::npos ? std::string() : name.substr(dot + 1);
  return !text.empty() && parse_decimal32(tag, text);
}

}  // namespace

// ---- the abstract updater ----

PlatformUpdater* PlatformUpdater::getInstance() {
  // Built on the first call; the language makes that initialization safe when several threads
  // arrive at once.
  static PlatformUpdater* instance = new PlatformUpdaterNS();  // lives to exit
  return instance;
}

PlatformUpdater::~PlatformUpdater() = default;
// The base versions do no work and return false, so an operation that a subclass does not override
// reads as failed to its caller.
bool PlatformUpdater::generatePlatformConfig() {
  return false;
}
bool PlatformUpdater::applyPlatform(bool) {
  return false;
}
bool PlatformUpdater::updatePlatform(bool) {
  return false;
}
bool PlatformUpdater::doWritePorts(std::map<std::string, Port>&, PlatformConfig&) {
  return false;
}
bool PlatformUpdater::configureIP(const JsonHash*, std::string& error) {
  error = "Not implemented";
  return false;
}
bool PlatformUpdater::nodeToPort(PlatformConfig&, const JsonNode*, Port&) {
  return false;
}

// ---- builders ----

bool PlatformUpdaterNS::looksLikeVLAN(const std::string& name) {
  return name.find('.') != std::string::npos;
}

// Appends a port with a single interface entry and returns it, so that doWritePorts can later hang
// VLAN interfaces under the same object.
JsonHash* PlatformUpdaterNS::addPort(PlatformConfig& config, const Port& port) {
  auto* object = new JsonHash();
  arrayMemberMade(config.asJson(), "ports")->push_back(object);
  object->add("label", port.getLabel());
  object->add("type", Port::portTypeStr(port.getType()));
  object->add("num", port.getPortNum());
  object->add("slot", static_cast<unsigned>(port.getSlotNum()));
  auto* iface = new JsonHash();
  iface->add("ifname", port.getName());
  iface->add("mtu", port.getMtu());
  auto* interfaces = new JsonArray();
  interfaces->push_back(iface);
  object->add("interfaces", interfaces);
  // Media, ids and bus type are written just when set; a missing member means unknown, not zero or
  // empty.
  if (!port.getMedia().empty()) object->add("media", port.getMedia());
  if (port.getDeviceId() != 0) object->add("dev_id", port.getDeviceId());
  if (port.getVendorId() != 0) object->add("vendor_id", port.getVendorId());
  if (!port.getBusType().empty()) object->add("bus_type", port.getBusType());
  return object;
}

// The link comes back with an empty interface list, which the caller must fill. groupId is written
// for shared links alone, as lm_config_id.
JsonHash* PlatformUpdaterNS::addLink(PlatformConfig& config, const Port& port, int groupId) {
  JsonArray* links = arrayMemberMade(config.asJson(), "links");
  auto* link = new JsonHash();
  // Taken before the link is pushed, so the first link gets id 1 and the fourth gets 4. These ids
  // stay unique because doWritePorts starts from an empty list and removes nothing.
  const int id = static_cast<int>(links->size()) + 1;
  links->push_back(link);
  const std::string& mode = port.getMode();
  link->add("role", mode);
  link->add("id", id);
  link->add("interfaces", new JsonArray());
  const bool shared = mode == "shared";
  // Any other mode, such as "device", ends here with just a role, an id and the interface list: no
  // name and no IP settings.
  if (!shared && mode != "disabled") return link;

  link->add("name", std::string(shared ? "Underlay Port Group " : "Disabled Port Group ") +
                        std::to_string(port.getPortNum()));
  if (shared) {
    link->add("prio", port.getPriority());
    link->add("lm_config_id", groupId);
    link->add("publish_ip", true);
    link->add("routes", new JsonArray());
    link->add("stp", true);
    link->add("snat", false);
  }
  auto* ip = new JsonHash();
  ip->add("addrfam", "ipv4");
  ip->add("proto", "dhcp");
  ip->add("dns", new JsonArray());
  // The protocol stays DHCP even when the port already has an address; the address is recorded
  // beside it.
  if (port.getAddress().isValid()) ip->add("ipaddr", port.getAddress().toString());
  auto* ipConfigs = new JsonArray();
  ipConfigs->push_back(ip);
  link->add("ip_configs", ipConfigs);
  return link;
}

// The link itself is added in every case. Its IP entry depends on the cached device attributes, so
// before those arrive ip_configs stays an empty array.
JsonHash* PlatformUpdaterNS::addLinkAgentTunnel(PlatformConfig& config) {
  JsonArray* links = arrayMemberMade(config.asJson(), "links");
  auto* link = new JsonHash();
  const int id = static_cast<int>(links->size()) + 1;
  links->push_back(link);
  link->add("role", "device");
  link->add("id", id);
  link->add("agent_tunnel", true);
  link->add("name", "Agent Tunnel " + std::to_string(id));
  link->add("interfaces", new JsonArray());
  auto* ipConfigs = new JsonArray();
  link->add("ip_configs", ipConfigs);

  // The node from the cache is owned here and freed on each return path, so its values are copied
  // into strings.
  std::unique_ptr<JsonNode> basic(M2Client::getInstance()->getCache()->get(
      M2Utils::makeVantorChannel("attributes"), "devices_basic", ""));
  if (basic == nullptr) return link;
  const std::string address = basic->getStringValue("device_ip");
  if (address.empty()) return link;
  const std::string netmask = basic->getStringValue("device_netmask");
  // A netmask that is no address would read as length 0, not as no prefix.
  const IPCidr cidr = IPAddress(netmask).isValid() ? IPCidr(address, netmask) : IPCidr();
  auto* ip = new JsonHash();
  ip->add("addrfam", "ipv4");
  ip->add("proto", "static");
  ip->add("dns", new JsonArray());
  ip->add("ipaddr", cidr.isValid() ? cidr.toString() : std::string());
  ipConfigs->push_back(ip);
  return link;
}

// Returns null and adds nothing unless the port is both wireless and in shared mode.
JsonHash* PlatformUpdaterNS::addWirelessLink(PlatformConfig& config, const Port& port) {
  if (port.getMode() != "shared" || !isWirelessKind(port.getType())) return nullptr;
  // Counting links, as addLink does, would not be enough here, because an update can have removed
  // some: with ids 1, 3 and 4 left, size plus one is 4, which is taken.
  const int id = config.getNextPortGroupID();
  JsonArray* links = arrayMemberMade(config.asJson(), "links");
  auto* link = new JsonHash();
  links->push_back(link);
  link->add("id", id);
  link->add("role", port.getMode());
  auto* interfaces = new JsonArray();
  interfaces->push_back(port.getName());
  link->add("interfaces", interfaces);
  link->add("prio", port.getPriority());
  link->add("lm_config_id", -1);

  std::set<std::string> names;
  for (const JsonNode* node : *links) {
    if (const JsonHash* other = node->asObject()) names.insert(other->getStringValue("name"));
  }
  // Computed after the link has joined the array and has its role, since the index is looked up in
  // the configuration. It is just a starting point: if it is 2 and groups 2 and 3 already have
  // their names, the loop below settles on 4.
  int k = LinkConfig::wrap(link).relIndex(config);
  std::string name = "Underlay Port Group " + std::to_string(k);
  while (names.count(name) != 0) name = "Underlay Port Group " + std::to_string(++k);
  link->add("name", name);
  return link;
}

// ---- ports and links from a port map ----

bool PlatformUpdaterNS::doWritePorts(std::map<std::string, Port>& ports, PlatformConfig& config) {
  JsonHash& json = config.asJson();
  // Both lists start empty, which the count-based ids of addLink and addLinkAgentTunnel depend on.
  json.add("ports", new JsonArray());
  json.add("links", new JsonArray());

  // Set by the first pass and read by the second, so a VLAN link sees whether any non-VLAN port is
  // wireless, a disabled one included.
  bool wireless = false;
  // Pointers into the configuration's own JSON, used by the second pass to find a VLAN's parent.
  std::map<std::string, JsonHash*> portObjects;  // by interface name
  // Links that a later VLAN of the same role may join instead of getting its own.
  std::vector<JsonHash*> shareable;
  auto isVlanPort = [this](const Port& port) {
    return port.getType() == PORT_TYPE_VLAN || looksLikeVLAN(port.getName());
  };
  auto appendName = [](JsonHash* link, const std::string& name) {
    arrayMemberMade(*link, "interfaces")->push_back(name);
  };

  // Non-VLAN ports go first so that each parent exists before its VLANs look for it. Map order
  // would not ensure that: labels sort as text, so "port10" comes before "port2".
  for (auto& [label, port] : ports) {
    if (isVlanPort(port)) continue;
    if (isWirelessKind(port.getType())) wireless = true;
    portObjects[port.getName()] = addPort(config, port);
    // A port in any mode other than shared or disabled keeps a port object but gets no link in
    // this pass.
    JsonHash* link = nullptr;
    if (port.getMode() == "shared" || port.getMode() == "disabled") {
      link = addLink(config, port, -1);
      appendName(link, port.getName());
    }
    // Of the non-VLAN ports, just bridges offer their link for sharing; a VLAN does not join the
    // link of a plain wired port.
    if (port.getType() == PORT_TYPE_BRIDGE && link != nullptr) shareable.push_back(link);
  }

  for (auto& [label, port] : ports) {
    if (!isVlanPort(port)) continue;
    std::string parent;
    int tag = 0;
    const bool numbered = splitVlanName(port.getName(), parent, tag);
    // A VLAN whose parent is known becomes a further interface of the parent's port object.
    // Without a parent it gets a port of its own, and its name then needs no numeric tag.
    auto parentPort = portObjects.find(parent);
    if (parentPort != portObjects.end()) {
      // Under its parent the tag is written: a name that carries none is left out.
      if (!numbered) {
        QVL_LOG(platform_config_detail::logsrc(), QVL_LOGLEVEL_WARN,
                "PlatformUpdaterNS::doWritePorts VLAN name without a numeric tag")
            .add("name", port.getName());
        continue;
      }
      auto* iface = new JsonHash();
      iface->add("ifname", port.getName());
      iface->add("vlan", true);
      iface->add("vlan_tag", tag);
      iface->add("vlan_parent", parent);
      arrayMemberMade(*parentPort->second, "interfaces")->push_back(iface);
    } else {
      portObjects[port.getName()] = addPort(config, port);
    }

    // The type counts for shared mode: a port typed as wired with a dotted name may share, while
    // one typed as VLAN gets a separate link.
    const bool canShare =
        port.getMode() == "device" || (port.getMode() == "shared" && port.getType() == PORT_TYPE_WIRED);
    JsonHash* link = nullptr;
    if (canShare) {
      // The first link with the same role is taken. If none fits, the link made below joins the
      // list, so the next VLAN of that role lands on it.
      for (JsonHash* candidate : shareable) {
        if (candidate->getStringValue("role") == port.getMode()) {
          link = candidate;
          break;
        }
      }
    }
    if (link == nullptr) {
      // The group id passed on is 1 if the first pass saw a wireless port and -1 otherwise.
      link = addLink(config, port, wireless ? 1 : -1);
      if (canShare) shareable.push_back(link);
    }
    appendName(link, port.getName());
  }

  // Added last, so its id follows those of all port links.
  addLinkAgentTunnel(config);

  if (config.validate()) return true;
  QVL_LOG(platform_config_detail::logsrc(), QVL_LOGLEVEL_ERROR,
          "PlatformUpdaterNS::doWritePorts invalid platform configuration")
      .add("platform.json", config.toString());
  return false;
}

// ---- applying ----

bool PlatformUpdaterNS::applyPlatform(bool) {
  // The host's network service is left as it is: the writer is made and
  // released without writing, as the rest of the system expects.
  std::unique_ptr<NetWranglerSystemd> wrangler = std::make_unique<NetWranglerSystemd>();
  wrangler.reset();
  return true;
}

// ---- generation ----

int doGeneratePlatformConfig(const char*) {
  // An existing file counts as success and is left alone, so repeated calls do not overwrite a
  // site's settings.
  if (DeviceUtils::havePlatformConfig()) return 1;

  std::vector<NetInterface> interfaces;
  PlatformUtils::getInterfaces(interfaces, true);
  // VLAN interfaces are numbered after the others: one that joins its
  // parent's port takes no port of its own, and numbered in between it
  // would leave a gap that fails validation.
  std::stable_partition(interfaces.begin(), interfaces.end(), [](const NetInterface& iface) {
    // Either sign marks a VLAN, the driver or a dot in the name. The partition is stable, so both
    // halves keep the order of discovery.
    return iface.getDriver() != "vlan" && iface.getName().find('.') == std::string::npos;
  });

  int n = 0;
  int priority = 10;
  std::map<std::string, Port> ports;
  for (const NetInterface& iface : interfaces) {
    QVL_LOG(platform_config_detail::logsrc(), QVL_LOGLEVEL_INFO, "platform - system interface")
        .add("interface", iface.toString());
    // Skipped before anything is counted, so loopback leaves no gap in the port numbers.
    if (iface.getName() == "lo") continue;

    Port port(iface);
    port.setSlotNum(1);
    // n is raised at the end of the loop, so n + 1 here equals the port number set below: the
    // first interface is "port1" with number 1.
    port.setLabel("port" + std::to_string(n + 1));
    port.setBusType("pci");
    port.setType(Port::str2Type(iface.getDriver()));
    port.setPriority(priority);
    port.setMode("shared");
    QVL_LOG(platform_config_detail::logsrc(), QVL_LOGLEVEL_INFO,
            "PlatformUpdater::doGeneratePlatformConfig : system interface")
        .add("PortName", port.getName())
        .add("PortType", Port::portTypeStr(port.getType()));

    auto wiredLine = [&port] {
      QVL_LOG(platform_config_detail::logsrc(), QVL_LOGLEVEL_INFO,
              "PlatformUpdater::doGeneratePlatformConfig : wired interface")
          .add("PortName", port.getName());
    };
    switch (port.getType()) {
      case PORT_TYPE_WIFI:
        QVL_LOG(platform_config_detail::logsrc(), QVL_LOGLEVEL_INFO,
                "PlatformUpdater::doGeneratePlatformConfig : wireless interface")
            .add("PortName", port.getName());
        // The label changes just when the system confirms a wireless device. The number continues
        // the common count, so a second interface becomes "WiFi2", not "WiFi1".
        if (PlatformUtils::isWirelessDev(port.getName())) port.setLabel("WiFi" + std::to_string(n + 1));
        wiredLine();
        break;
      case PORT_TYPE_CELL:
        QVL_LOG(platform_config_detail::logsrc(), QVL_LOGLEVEL_INFO,
                "PlatformUpdater::doGeneratePlatformConfig : unknown driver interface")
            .add("PortName", port.getName());
        // Cellular ports are written as disabled but keep their priority, unlike the bridge and
        // tunnel ports below, which drop to 0.
        port.setMode("disabled");
        break;
      case PORT_TYPE_BRIDGE:
      case PORT_TYPE_TAPTUN:
        port.setPriority(0);
        port.setMode("disabled");
        break;
      case PORT_TYPE_VETH:
        QVL_LOG(platform_config_detail::logsrc(), QVL_LOGLEVEL_INFO,
                "PlatformUpdater::doGeneratePlatformConfig : tap or bridge interface")
            .add("PortName", port.getName());
        // The name decides here, not the type: an interface of this type called "eth0" stays
        // shared with its priority, while "veth12ab" is disabled.
        if (port.getName().compare(0, 4, "veth") == 0) {
          port.setPriority(0);
          port.setMode("disabled");
        }
        break;
      default:  // wired, vlan, bond, team
        wiredLine();
        break;
    }

    ++n;
    port.setPortNum(n, 0);
    // Rises for each port, including those set to 0 above: a wired port, a bridge and another
    // wired port get 10, 0 and 30.
    priority += 10;
    ports[port.getLabel()] = port;
  }

  PlatformConfig config;
  // Validation happens inside this call, so a configuration that fails it is not saved.
  if (!PlatformUpdater::getInstance()->doWritePorts(ports, config)) {
    QVL_LOG(platform_config_detail::logsrc(), QVL_LOGLEVEL_ERROR,
            "PlatformUpdaterNS::doWritePorts doWritePorts failed");
    return 0;
  }
  // Normalizing and sorting come before the save so that the file holds the final form.
  config.normalize();
  config.sortPorts();
  config.save();
  // A site's static underlay would come back as whatever discovery made of
  // it: what was assumed for each link is said, so it can be put right.
  std::string assumed;
  std::vector<LinkConfig> links;
  config.getLinks(links);
  for (const LinkConfig& link : links) {
    std::vector<std::string> names;
    link.getIfNames(names);
    std::vector<IPConfig> ipConfigs;
    link.getIPConfigs(ipConfigs);
    // Each IP entry adds one item, such as "eth0 ipv4 dhcp", with the address at the end if there
    // is one. A link without IP entries adds nothing, and one without interfaces shows "(no
    // interface)". Just the first interface of a link is named.
    for (const IPConfig& ip : ipConfigs) {
      if (!assumed.empty()) assumed += ", ";
      assumed += names.empty() ? std::string("(no interface)") : names.front();
      assumed += ' ';
      assumed += ip.getAddrFam();
      assumed += ' ';
      assumed += ip.getProto();
      if (!ip.getIPAddr().empty()) {
        assumed += ' ';
        assumed += ip.getIPAddr();
      }
    }
  }
  QVL_LOG(platform_config_detail::logsrc(), QVL_LOGLEVEL_WARN,
          "platform.json was missing: written from the interfaces found, check each link's addressing")
      .add("file", DeviceUtils::getConfigPath("platform.json"))
      .add("links", assumed.empty() ? std::string("none") : assumed);

  if (!PlatformUpdater::getInstance()->applyPlatform(true)) {
    QVL_LOG(platform_config_detail::logsrc(), QVL_LOGLEVEL_ERROR,
            "PlatformUpdater::doGeneratePlatformConfig failed to apply the platform");
    return 0;
  }
  // The port groups are rebuilt and the configuration published after the file is saved and the
  // platform applied, so both steps follow a successful generation.
  PluggableFeature<PlatformFeatureInterface>::getWrapper (&PlatformFeatureInterface::reconfigurePortGroups)(
      false, "PlatformUpdater: doGeneratePlatformConfig");
  PluggableFeature<PlatformFeatureInterface>::getWrapper (&PlatformFeatureInterface::publishConfig)();
  return 1;
}

int vn_platform_file(const char* name) {
  return doGeneratePlatformConfig(name);
}

// Succeeds at once if the file exists. Otherwise an unreadable ports file stops the generation,
// while a failed read of the default routes is logged and does not.
bool PlatformUpdaterNS::generatePlatformConfig() {
  if (DeviceUtils::havePlatformConfig()) return true;
  std::string ifname;
  std::string target;
  std::string gateway;
  {
    Netlink netlink;
    if (!netlink.readDefaultRoutes(ifname, target, gateway, AF_INET))
      QVL_LOG(platform_config_detail::logsrc(), QVL_LOGLEVEL_WARN,
              "PlatformUpdaterNS::generatePlatformConfig failed to readDefaultRoutes ");
  }
  std::map<std::string, Port> ports;
  if (!PlatformUtils::readPortMap(ports, DeviceUtils::getConfigPath("ports"))) {
    QVL_LOG(platform_config_detail::logsrc(), QVL_LOGLEVEL_ERROR, "Error loading ports file");
    return false;
  }
  if (doGeneratePlatformConfig(ifname.c_str()) == 1) return true;
  QVL_LOG(platform_config_detail::logsrc(), QVL_LOGLEVEL_ERROR,
          "PlatformUpdaterNS::generatePlatformConfig failed PlatformUpdaterNS::convertfromLegacy");
  return false;
}

// ---- updating ----

bool PlatformUpdaterNS::updatePlatform(bool) {
  // Updating needs a file to start from; creating one is left to generatePlatformConfig.
  if (!DeviceUtils::havePlatformConfig()) return false;
  PlatformConfig config;
  if (!config.load()) {
    QVL_LOG(platform_config_detail::logsrc(), QVL_LOGLEVEL_ERROR, "problem loading platform configuration");
    return false;
  }

  const std::string portsPath = DeviceUtils::getConfigPath("ports");
  std::map<std::string, Port> known;
  // A missing file means no ports; one that is there but cannot be read
  // says nothing about them, and must not make every port count as gone.
  if (FileUtils::pathExists(portsPath) &&
      (!FileUtils::fileExists(portsPath) || !PlatformUtils::readPortMap(known, portsPath))) {
    QVL_LOG(platform_config_detail::logsrc(), QVL_LOGLEVEL_ERROR,
            "updatePlatform: cannot read the ports file")
        .add("path", portsPath);
    return false;
  }
  QVL_LOG(platform_config_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "updatePlatform")
      .addInt("ports_count", static_cast<int64_t>(known.size()));

  const bool virtualPlatform = PlatformUtils::isPlatformVirtual(DeviceUtils::getPlatform());
  // Labels are gathered first and the removal runs afterwards, so no JSON is erased while the port
  // views still point into it.
  std::vector<std::string> removals;
  std::vector<PortConfig> portViews;
  config.getPorts(portViews);
  for (const PortConfig& port : portViews) {
    std::vector<IfConfig> interfaces;
    port.getInterfaces(interfaces);
    if (interfaces.empty()) {
      QVL_LOG(platform_config_detail::logsrc(), QVL_LOGLEVEL_ERROR, "invalid port config")
          .add("cfg", port.json->toString());
      continue;
    }
    // The first interface identifies the port. VLAN interfaces listed after it are not compared,
    // so a missing VLAN does not make its parent count as gone.
    const std::string& name = interfaces.front().getIfName();
    auto found = known.find(name);
    if (found != known.end()) {
      // Matched ports leave the map, so what remains after the loop is the set of new ports.
      known.erase(found);
      continue;
    }
    QVL_LOG(platform_config_detail::logsrc(), QVL_LOGLEVEL_WARN, "Missing port")
        .add("port", port.getLabel())
        .add("interface", name);
    // A missing port is dropped if its slot is above 1, or on a virtual platform if no link uses
    // it. A missing port in slot 1 of a physical platform therefore stays configured and is just
    // reported.
    if (port.getSlotNum() > 1 || (virtualPlatform && !port.isAssigned(config))) {
      QVL_LOG(platform_config_detail::logsrc(), QVL_LOGLEVEL_WARN, "removing port from platform config")
          .add("port", port.getLabel())
          .add("interface", name);
      removals.push_back(port.getLabel());
    }
  }

  bool changed = false;
  JsonArray* portsArray = config.getPorts();
  JsonArray* linksArray = config.getLinks();
  for (const std::string& label : removals) {
    if (portsArray == nullptr) break;
    // Erasing yields the iterator to the next element, so the loop steps forward by hand; the link
    // and name loops below work the same way.
    for (auto it = portsArray->begin(); it != portsArray->end();) {
      JsonHash* portObject = (*it)->asObject();
      if (portObject == nullptr || portObject->getStringValue("label") != label) {
        ++it;
        continue;
      }
      // Link references are cleared before the port is erased, because these interface names live
      // inside the port object.
      const JsonArray* ifaces = portObject->getArrayValue("interfaces");
      if (ifaces != nullptr && linksArray != nullptr) {
        // Covers every interface of the port, so links that use its VLANs lose those names as
        // well.
        for (const JsonNode* ifNode : *ifaces) {
          const JsonHash* ifObject = ifNode->asObject();
          if (ifObject == nullptr) continue;
          const std::string ifname = ifObject->getStringValue("ifname");
          QVL_LOG(platform_config_detail::logsrc(), QVL_LOGLEVEL_DEBUG,
                  "Removing references to linux interface: ")
              .add("ifname", ifname);
          for (auto link = linksArray->begin(); link != linksArray->end();) {
            JsonHash* linkObject = (*link)->asObject();
            JsonArray* names = linkObject == nullptr ? nullptr : linkObject->getArrayValue("interfaces");
            if (names == nullptr) {
              ++link;
              continue;
            }
            bool erased = false;
            for (auto n = names->begin(); n != names->end();) {
              // Entries that are not strings are passed over and kept, and they still count when
              // the list is tested for being empty.
              const JsonString* text = (*n)->asStringValue();
              if (text != nullptr && text->getValue() == ifname) {
                QVL_LOG(platform_config_detail::logsrc(), QVL_LOGLEVEL_DEBUG,
                        "Erasing interface from port group: ")
                    .add("ifname", ifname)
                    .add("Port Group", linkObject->getStringValue("name"));
                n = names->erase(n, true);
                erased = true;
                changed = true;
              } else {
                ++n;
              }
            }
            // Only a group this removal emptied goes; one that never had
            // interfaces (the agent tunnel) stays.
            if (erased && names->size() == 0) {
              QVL_LOG(platform_config_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "Removing empty port group")
                  .add("Port Group", linkObject->getStringValue("name"));
              link = linksArray->erase(link, true);
            } else {
              ++link;
            }
          }
        }
      }
      QVL_LOG(platform_config_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "Removing port").add("label", label);
      it = portsArray->erase(it, true);
      changed = true;
    }
  }

  for (const auto& [name, port] : known) {
    // New VLANs are not added by an update: a discovered "eth0.100" is logged and passed over.
    if (port.getType() == PORT_TYPE_VLAN || looksLikeVLAN(name)) {
      QVL_LOG(platform_config_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "ignoring discovered VLAN port")
          .add("port", name);
      continue;
    }
    QVL_LOG(platform_config_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "adding port")
        .add("label", port.getLabel())
        .add("name", name);
    addPort(config, port);
    // A new wired port gets a port object but no link, so it stays unassigned; a wireless one in
    // shared mode also gets its link at once.
    if (isWirelessKind(port.getType())) addWirelessLink(config, port);
    changed = true;
  }

  // Called on its own line so that it runs on every update; placed after changed in the condition,
  // it would be skipped by short-circuiting.
  const bool normalized = config.normalize();
  if (normalized || changed) {
    config.sortPorts();
    config.save();
  }
  // Reports port and link changes alone. An update that just normalized the file saves it and
  // still returns false.
  return changed;
}

// ---- IP settings of one port group ----

bool PlatformUpdaterNS::configureIP(const JsonHash* request, std::string& error) {
  // Stores the text for the caller, logs it and returns false, so each check can leave in one
  // statement.
  auto fail = [&error](const std::string& text) {
    error = text;
    QVL_LOG(platform_config_detail::logsrc(), QVL_LOGLEVEL_ERROR, text.c_str());
    return false;
  };
  if (request == nullptr) return fail("Missing request");
  PlatformConfig config;
  if (!DeviceUtils::havePlatformConfig() || !config.load()) return fail("Error loading platform.json");

  const int pgId = request->getIntValue("pg_id");
  if (pgId < 0) return fail("Missing pg_id value");
  const std::string proto = request->getStringValue("proto");
  if (proto.empty()) return fail("Missing proto value");
  std::string family = request->getStringValue("addrfam");
  // A request without a family means IPv4, and the family decides which existing entry is replaced
  // below.
  if (family.empty()) family = "ipv4";

  JsonArray* links = config.getLinks();
  if (links == nullptr) return fail("No port groups found");
  JsonHash* link = nullptr;
  for (JsonNode* node : *links) {
    JsonHash* object = node->asObject();
    if (object != nullptr && object->getIntValue("id") == pgId) link = object;
  }
  if (link == nullptr) {
    error = "Port group not found";
    QVL_LOG(platform_config_detail::logsrc(), QVL_LOGLEVEL_ERROR, "Port group not found")
        .addInt("pg_id", pgId);
    return false;
  }
  // Created if missing, so a link that had no IP settings can receive its first entry.
  JsonArray* ipConfigs = arrayMemberMade(*link, "ip_configs");

  // Held by a unique_ptr until it is placed in the array, so an early exit in between does not
  // leak it.
  auto entry = std::make_unique<JsonHash>();
  entry->add("addrfam", family);
  entry->add("proto", proto);
  // For any other protocol, the entry carries just family and protocol. As it replaces the old one
  // whole, a change from static to DHCP drops the old address, gateway and DNS servers.
  if (proto == "static") {
    const std::string address = request->getStringValue("ipaddr");
    const std::string netmask = request->getStringValue("netmask");
    entry->add("ipaddr", netmask.empty() ? address : IPCidr(address, netmask).toString());
    const std::string gateway = request->getStringValue("gateway");
    if (!gateway.empty()) entry->add("gateway", gateway);
    const std::string dns = request->getStringValue("dns");
    if (!dns.empty()) {
      auto* servers = new JsonArray();
      // The servers arrive as one comma-separated string and are stored as an array, one element
      // each.
      for (const std::string& server : split_string(dns, ',')) servers->push_back(server);
      entry->add("dns", servers);
    }
  }

  bool replaced = false;
  for (unsigned i = 0; i < ipConfigs->size(); ++i) {
    const JsonHash* existing = (*ipConfigs)[i]->asObject();
    if (existing != nullptr && existing->getStringValue("addrfam") == family) {
      // Replaces the first entry of this family and leaves the other family's settings alone.
      // release() empties the pointer, so the break is needed: a second match would store null.
      ipConfigs->assign(i, entry.release());
      replaced = true;
      break;
    }
  }
  if (!replaced) ipConfigs->push_back(entry.release());

  // Checked before the save, so a rejected request leaves the file on disk as it was; the edit
  // exists just in this local copy.
  if (!config.validate()) {
    error = "Invalid platform configuration";
    QVL_LOG(platform_config_detail::logsrc(), QVL_LOGLEVEL_ERROR, "Invalid platform configuration")
        .add("platform.json", config.toString());
    return false;
  }
  config.save();
  return true;
}

// ---- a port group back into a port ----

bool PlatformUpdaterNS::nodeToPort(PlatformConfig& config, const JsonNode* node, Port& port) {
  const LinkConfig link = LinkConfig::wrap(node == nullptr ? nullptr : node->asObject());
  // A null node, or one that is not an object, returns true and leaves the port untouched.
  if (!link.isValid()) return true;
  if (link.getID() < 0) {
    QVL_LOG(platform_config_detail::logsrc(), QVL_LOGLEVEL_ERROR, "Missing pg_id value");
    return false;
  }
  std::vector<std::string> names;
  link.getIfNames(names);
  std::vector<IPConfig> ipConfigs;
  link.getIPConfigs(ipConfigs);
  // Interfaces and IP entries are paired by position. With two interfaces and one entry, the first
  // gets that entry and the second gets null.
  for (size_t i = 0; i < names.size(); ++i) {
    const PortConfig portCfg = PortConfig::wrap(config.findPortByIfName(names[i]));
    const IfConfig iface = IfConfig::wrap(config.findInterfaceByName(names[i]));
    // A name needs both a port and an interface entry in the configuration; one without them is
    // skipped and does not fail the call.
    if (!portCfg.isValid() || !iface.isValid()) continue;
    NetWranglerSystemd::portFromLink(link, portCfg, iface, i < ipConfigs.size() ? &ipConfigs[i] : nullptr,
                                     port);
  }
  return true;
}
