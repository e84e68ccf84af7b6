/*
 * Turns the "shared" links of the platform configuration into systemd-networkd files and switches
 * the host's network service through systemctl. Write walks the links; for each usable interface
 * portFromLink fills a Port record and writeOut writes a pair of files from it, asking
 * writeParents for the bridges, bonds and VLANs above it. The base class leaves the file steps
 * empty, and the systemd class overrides them. passFiles_ decides within a pass whether an open
 * truncates or appends, and writtenFiles_ carries the paths to the next pass so that leftovers can
 * be removed. The configuration must be loaded first, by initialize or on demand by
 * getPlatformConfig.
 */
#include "vantor-common/platform/NetWrangler.h"

#include <cstdio>
#include <iterator>
#include <utility>

#include "vantor-common/platform/PlatformConfigLog.h"
#include "vantor-common/platform/PlatformUtils.h"
#include "vantor-common/qvl-basic/core/Mutex.h"
#include "vantor-common/qvl-basic/core/StringUtils.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"

namespace {

// The static keeps the source alive, so the raw pointer handed out stays usable between calls.
BasicLog::Source* netWranglerLog() {
  static auto source = BasicLog::make_logsource_instance("basiclib");
  return source.get();
}

// Guards the installed runner, which is replaced and copied only while this is held.
qvl::Mutex runnerMutex;

bool shellRunner(const std::string& command) {
  return DeviceUtils::runCmd(command, true, nullptr);
}

// Returns a reference to the shared object itself, so a caller must hold runnerMutex for as long
// as it uses it. Being a local static, it is ready even if the first call comes during static
// initialization.
NetWrangler::CommandRunner& runner() {
  static NetWrangler::CommandRunner installed = shellRunner;
  return installed;
}

// Position matters: name i belongs to bridgeParams.values[i], so this table and that array must
// keep the same order and the same length, 6.
const char* const kBridgeNames[] = {"stp",           "max-age",     "hello-time",
                                    "forward-delay", "ageing-time", "priority"};
// Paired by position with bondParams.values, 19 entries in each. The defaults there fill the first
// three: "mode" gets "balance-rr", "transmit-hash-policy" gets "layer2" and "lacp-rate" gets
// "slow".
const char* const kBondNames[] = {"mode",
                                  "transmit-hash-policy",
                                  "lacp-rate",
                                  "mii-monitor-interval",
                                  "min-links",
                                  "ad-select",
                                  "all-slaves-active",
                                  "arp-interval",
                                  "arp-ip-targets",
                                  "arp-validate",
                                  "arp-all-targets",
                                  "up-delay",
                                  "down-delay",
                                  "fail-over-mac-policy",
                                  "gratuitous-arp",
                                  "packets-per-slave",
                                  "primary-reselect-policy",
                                  "resend-igmp",
                                  "learn-packet-interval"};

// The kind of an interface object of "platform.json": a VLAN by its flag, the
// first interface of a bridge or bond port by the port's type.
std::string interfaceKind(const PortConfig& port, const IfConfig& iface) {
  // The VLAN flag is tested before the port type, so a VLAN listed first in a bridge port is still
  // "vlan".
  if (iface.isVlan()) return "vlan";
  const std::string& type = port.getType();
  // Only the root interface takes the port's type; the other members of a bridge or bond come out
  // as "wired".
  if ((type == "bridge" || type == "bond") && port.getRootInterfaceName() == iface.getIfName()) return type;
  return "wired";
}

}  // namespace

// ---- NetWrangler: the NetworkManager defaults ----

NetWrangler* NetWrangler::getInstance() {
  static NetWrangler* instance = new NetWranglerSystemd();  // lives to exit
  return instance;
}

void NetWrangler::setCommandRunner(CommandRunner replacement) {
  qvl::ScopedLock lock(runnerMutex);
  // An empty std::function tests false, which is how the default gets restored.
  runner() = replacement ? std::move(replacement) : CommandRunner(shellRunner);
}

bool NetWrangler::runCommand(const std::string& command) {
  // The runner is copied under the lock and called after its release. A slow command therefore
  // does not hold up setCommandRunner, and a runner that installs another one does not meet a lock
  // its own thread already holds.
  CommandRunner run;
  {
    qvl::ScopedLock lock(runnerMutex);
    run = runner();
  }
  return run(command);
}

NetWrangler::~NetWrangler() = default;

void NetWrangler::initialize(PlatformConfig*) {}

// Each command runs whatever the one before it gave.
void NetWrangler::enable() {
  // Unmasking comes first because systemctl refuses to enable or start a masked unit.
  runCommand("systemctl unmask NetworkManager");
  runCommand("systemctl enable NetworkManager");
  runCommand("systemctl start NetworkManager");
}

void NetWrangler::disable() {
  runCommand("systemctl stop NetworkManager");
  runCommand("systemctl disable NetworkManager");
  runCommand("systemctl mask NetworkManager");
}

void NetWrangler::BindMacs() {}
std::string NetWrangler::pathFor(int, const std::string&, const std::string&) {
  return {};
}
void NetWrangler::create(Port&, std::ofstream&, std::ofstream&) {}
bool NetWrangler::writeParents(Port&, std::ostream&) {
  return false;
}
void NetWrangler::writePhy(Port&, std::ostream&) {}
void NetWrangler::writeVlan(Port&, std::ostream&) {}
void NetWrangler::writeBond(Port&, std::ostream&) {}
void NetWrangler::writeBridge(Port&, std::ostream&) {}
void NetWrangler::writeNetwork(std::ostream&) {}
void NetWrangler::writeOut(Port&) {}
void NetWrangler::writeParams(std::ostream&, const std::vector<std::string>*,
                              std::map<std::string, std::string>) {}
// False because the base writer produces no files.
bool NetWrangler::Write() {
  return false;
}
void NetWrangler::writeRoute(Route&, std::ostream&) {}
void NetWrangler::writeRoutePolicy(Route&, std::ostream&) {}

// ---- NetWranglerSystemd ----

void NetWranglerSystemd::portFromLink(const LinkConfig& link, const PortConfig& port, const IfConfig& iface,
                                      const IPConfig* ip, Port& out) {
  // Must run before str2Type, which reads the driver found here. The kind comes from the host's
  // interface, while the record is named after the link.
  out.setDriver(iface.getIfName());
  out.setName(link.getName());
  // A word outside str2Type's table counts as a wired port, but the driver text stays as it was
  // found, and writeOut goes by that text.
  out.setType(Port::str2Type(out.getDriver()));
  out.setPriority(link.getPriority());
  out.setMode("disabled");
  // Set after setDriver, which also stores an MTU taken from the kernel; in this order the
  // configured value wins.
  out.setMtu(iface.getMTU());
  out.setMacAddress(iface.getMacAddr());
  out.setSlotNum(port.getSlotNum());
  // A first value, the physical port number without a VLAN. The switch below replaces it for
  // Wi-Fi, wired and VLAN types; the others keep it.
  out.setPortNum(port.getPortNum(), 0);
  // The record is reused for the link's next interface, so a static setting left by the one before
  // is first put back to DHCP.
  out.setProto(PROTO_DHCP);
  if (ip == nullptr) {
    // No IP configuration at this interface's position: no address
    // settings, not those of the link's interface before it.
    out.setAddressFamily(ADDRESS_FAMILY_UNSPEC);
    out.setIpAddress(std::string());
    out.setGateway(std::string());
    out.setResolvers({});
  } else {
    if (ip->getAddrFam() == "ipv4")
      out.setAddressFamily(ADDRESS_FAMILY_IPV4);
    else if (ip->getAddrFam() == "ipv6")
      out.setAddressFamily(ADDRESS_FAMILY_IPV6);
    if (ip->getProto() == "static") {
      out.setProto(PROTO_STATIC);
      const IPCidr address = platform_config_detail::readCidr(ip->getIPAddr());
      if (address.isValid()) out.setIpAddress(address.toString());
      if (!ip->getGateway().empty()) out.setGateway(ip->getGateway());
      const std::string dns = ip->getDNSStr();
      if (!dns.empty()) out.setResolvers(split_string(dns, ','));
    }
  }
  switch (out.getType()) {
    case PORT_TYPE_WIFI:
      // Only a wireless device takes the port's label; the case then falls through, since Wi-Fi is
      // numbered like a wired port.
      if (PlatformUtils::isWirelessDev(out.getName())) out.setLabel(port.getLabel());
      [[fallthrough]];
    case PORT_TYPE_WIRED:
    case PORT_TYPE_VLAN:
      // The number becomes the link's ID rather than the physical port's. Link 7 with a VLAN
      // interface tagged 100 gives port 7, VLAN 100; without the VLAN flag it gives port 7, VLAN
      // 0.
      out.setPortNum(link.getID(), iface.isVlan() ? iface.getVlanTag() : 0);
      break;
    case PORT_TYPE_TAPTUN:
      // The interface named "hip1" keeps the link's priority and the mode "disabled"; other tap
      // and tun devices get priority 0 and the mode "device".
      if (out.getName() != "hip1") {
        out.setPriority(0);
        out.setMode("device");
      }
      break;
    default:
      break;
  }
}

NetWranglerSystemd::NetWranglerSystemd() {
  // The map receives copies of the values, so a change to bridgeParams after construction does not
  // show in bridgeParamMap, which is what writeBridge prints. The same holds for the bond loop
  // below.
  for (size_t i = 0; i < std::size(kBridgeNames); ++i) {
    bridgeParamNames.emplace_back(kBridgeNames[i]);
    bridgeParamMap[kBridgeNames[i]] = bridgeParams.values[i];
  }
  for (size_t i = 0; i < std::size(kBondNames); ++i) {
    bondParamNames.emplace_back(kBondNames[i]);
    bondParamMap[kBondNames[i]] = bondParams.values[i];
  }
}

NetWranglerSystemd::~NetWranglerSystemd() {
  if (networkFile.is_open()) networkFile.close();
  if (deviceFile.is_open()) deviceFile.close();
}

// Null is ignored and leaves the current configuration in place. Otherwise the member takes a copy
// and loadedConfig points at that member, so the caller's pointer is not kept and
// getPlatformConfig has no need to load the file.
void NetWranglerSystemd::initialize(PlatformConfig* config) {
  if (config == nullptr) return;
  platformConfig = *config;
  loadedConfig = &platformConfig;
}

void NetWranglerSystemd::enable() {
  runCommand("systemctl unmask systemd-networkd.service");
  runCommand("systemctl enable systemd-networkd.service");
  runCommand("systemctl start systemd-networkd.service");
}

// The unit is masked before it is stopped, so it cannot be started again between the two steps.
void NetWranglerSystemd::disable() {
  runCommand("systemctl disable systemd-networkd.service");
  runCommand("systemctl mask systemd-networkd.service");
  runCommand("systemctl stop systemd-networkd.service");
}

// From here on writeOut matches wired interfaces by MAC address instead of by name.
void NetWranglerSystemd::BindMacs() {
  bindMacs = 1;
}

void NetWranglerSystemd::setNetworkDir(const std::string& dir) {
  networkDir = dir;
  // pathFor joins the folder and the file name without a separator, so the slash has to be here.
  // "/tmp/net" becomes "/tmp/net/", and an empty text becomes "/".
  if (networkDir.empty() || networkDir.back() != '/') networkDir += '/';
}

bool NetWranglerSystemd::isPlainFileName(const std::string& name) {
  // The manager names the links: a separator or a parent reference would
  // put a file outside the folder, as root, and a line break would add
  // lines of its own to the files ("Name=" carries the name).
  if (name.empty() || name.find('/') != std::string::npos || name.find("..") != std::string::npos)
    return false;
  // Bytes are read as unsigned: where char is signed, the bytes of a UTF-8 name from 0x80 up would
  // be negative and be refused as control characters.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::string NetWranglerSystemd::pathFor(int number, const std::string& name, const std::string& kind) {
  char prefix[16];
  // Number 60, name "lan" and kind "network" give "60-lan.network" in networkDir; a number below
  // 10 is padded, as in "05-". The buffer holds the longest int, 11 characters, with the hyphen
  // and the terminator.
  std::snprintf(prefix, sizeof(prefix), "%02d-", number);
  return networkDir + prefix + name + "." + kind;
}

void NetWranglerSystemd::create(Port& port, std::ofstream& network, std::ofstream& device) {
  const std::string networkPath = pathFor(fileOrder, port.getName(), "network");
  // udev reads .link files for existing hardware, while networkd creates virtual devices from
  // .netdev files; hence the extension follows the driver.
  const std::string devicePath =
      pathFor(fileOrder, port.getName(), port.getDriver() == "wired" ? "link" : "netdev");
  // The first interface of a pass replaces what an earlier pass wrote; the
  // link's further interfaces add to it.
  auto open = [this](std::ofstream& stream, const std::string& path) {
    const bool again = passFiles_.count(path) != 0;
    stream.open(path, again ? std::ios::app : std::ios::trunc);
    // Only a path that really opened is recorded, because the set also tells Write which files
    // belong to this writer.
    if (stream.is_open()) passFiles_.insert(path);
  };
  open(network, networkPath);
  open(device, devicePath);
}

void NetWranglerSystemd::writePhy(Port& port, std::ostream& out) {
  out << "[Match]\n"
      << "MACAddress=" << port.getMacAddress() << "\n"
      << "\n"
      << "[Link]\n"
      << "MACAddressPolicy=persistent\n"
      << "WakeOnLan=magic\n";
}

// The Id is the port's VLAN id, which portFromLink sets from the interface's tag. The base class
// has a separate field behind the similarly spelled getVlanId, which portFromLink does not set.
void NetWranglerSystemd::writeVlan(Port& port, std::ostream& out) {
  out << "[NetDev]\n"
      << "Name=" << port.getName() << "\n"
      << "Kind=vlan\n"
      << "\n"
      << "[VLAN]\n"
      << "Id=" << port.getVlanID() << "\n";
}

void NetWranglerSystemd::writeBond(Port& port, std::ostream& out) {
  out << "[NetDev]\n"
      << "Name=" << port.getName() << "\n"
      << "Kind=bond\n"
      << "\n"
      << "[Bond]\n";
  writeParams(out, &bondParamNames, bondParamMap);
}

void NetWranglerSystemd::writeBridge(Port& port, std::ostream& out) {
  out << "[NetDev]\n"
      << "Name=" << port.getName() << "\n"
      << "Kind=bridge\n"
      << "\n"
      << "[Bridge]\n";
  writeParams(out, &bridgeParamNames, bridgeParamMap);
}

// The names argument is not used. Lines follow the map's alphabetical key order, not the order of
// the name tables, and an empty value gives no line, so the default bridge values print nothing.
void NetWranglerSystemd::writeParams(std::ostream& out, const std::vector<std::string>*,
                                     std::map<std::string, std::string> params) {
  for (const auto& [key, value] : params) {
    if (!value.empty()) out << key << "=" << value << "\n";
  }
}

void NetWranglerSystemd::writeNetwork(std::ostream& out) {
  // The route writers take a non-const Route, so they are given a copy and dhcpParams stays as it
  // is.
  NetDhcpParameters params = dhcpParams;
  out << "[Network]\n";
  if (params.dhcp4 && params.dhcp6)
    out << "DHCP=yes\n";
  else if (params.dhcp6)
    out << "DHCP=ipv6\n";
  else if (params.dhcp4)
    out << "DHCP=ipv4\n";
  out << "IPv6AcceptRA=" << (params.ipv6AcceptRA ? "true" : "false") << "\n";
  if (!params.gateway4.empty()) out << "Gateway4=" << params.gateway4 << "\n";
  if (!params.gateway6.empty()) out << "Gateway6=" << params.gateway6 << "\n";
  out << "\n[DHCP]\n";
  if (!params.clientIdentifier.empty()) out << "ClientIdentifier=" << params.clientIdentifier << "\n";
  writeRoute(params.staticRoutes[0], out);
  writeRoute(params.staticRoutes[1], out);
  writeRoutePolicy(params.staticRoutes[0], out);
  writeRoutePolicy(params.staticRoutes[1], out);
}

void NetWranglerSystemd::writeRoute(Route& route, std::ostream& out) {
  out << "\n[Route]\n";
  if (route.getSrcIP().isValid()) out << "Source=" << route.getSrcIPStr() << "\n";
  if (route.getTargetIP().isValid()) out << "Destination=" << route.getTargetIPStr() << "\n";
  if (route.getNextHop().isValid()) out << "Gateway=" << route.getNextHopStr() << "\n";
  if (route.addressFamily() == 0) out << "Type=" << route.addressFamily() << "\n";
  if (!route.getTable().empty()) out << "Table=" << route.getTable() << "\n";
}

// Uses the same Route as writeRoute, with the source as "From" and the target as "To"; the next
// hop is left out.
void NetWranglerSystemd::writeRoutePolicy(Route& route, std::ostream& out) {
  out << "\n[RoutingPolicyRule]\n";
  if (route.getSrcIP().isValid()) out << "From=" << route.getSrcIPStr() << "\n";
  if (route.getTargetIP().isValid()) out << "To=" << route.getTargetIPStr() << "\n";
  if (!route.getTable().empty()) out << "Table=" << route.getTable() << "\n";
}

void NetWranglerSystemd::writeOut(Port& port) {
  // Write has already tested the link's name, but writeOut can be called directly, so the test is
  // made again before a path is built.
  if (!isPlainFileName(port.getName())) {
    QVL_LOG(netWranglerLog(), QVL_LOGLEVEL_ERROR,
            "NetWranglerSystemd::writeOut: name is not a plain file name")
        .add("name", port.getName());
    return;
  }
  create(port, networkFile, deviceFile);
  // Both files are needed. If one fails to open, the other is closed so that the shared streams
  // are free for the next record.
  if (!networkFile.is_open() || !deviceFile.is_open()) {
    QVL_LOG(netWranglerLog(), QVL_LOGLEVEL_ERROR, "NetWranglerSystemd::writeOut: File write interface ");
    if (networkFile.is_open()) networkFile.close();
    if (deviceFile.is_open()) deviceFile.close();
    return;
  }
  const std::string& driver = port.getDriver();
  if (driver == "wired") {
    writePhy(port, deviceFile);
  } else if (driver == "bond") {
    writeBond(port, deviceFile);
  } else if (driver == "bridge") {
    writeBridge(port, deviceFile);
  } else if (driver == "vlan") {
    writeVlan(port, deviceFile);
  } else {
    // An unhandled kind is logged without returning, so the .network file below is still written.
    QVL_LOG(netWranglerLog(), QVL_LOGLEVEL_ERROR, "NetWranglerSystemd::writeOut: Cannot write interface ")
        .add("driver ", driver)
        .add("name ", port.getName());
  }

  networkFile << "[Match]\n";
  // Only wired interfaces are matched by MAC: a VLAN usually carries its parent's address, so a
  // MAC match could take in both.
  if (bindMacs == 1 && driver == "wired")
    networkFile << "MACAddress=" << port.getMacAddress() << "\n";
  else
    networkFile << "Name=" << port.getName() << "\n";
  if (port.getMacAddress().isValid()) networkFile << "\n[Link]\nMACAddress=" << port.getMacAddress() << "\n";
  networkFile << "\n[Network]\n";
  writeParents(port, networkFile);

  // Closing flushes the text and frees the two member streams; open fails on a stream that is
  // still open.
  networkFile.close();
  deviceFile.close();
}

bool NetWranglerSystemd::writeParents(Port& port, std::ostream& out) {
  const std::vector<NetInterface> parents = Child2Parent(port.getName());
  if (parents.empty()) {
    QVL_LOG(netWranglerLog(), QVL_LOGLEVEL_ERROR, "Can't find parent reference for ")
        .add("child type", port.getDriver())
        .add("child driver", port.getName());
    return false;
  }
  for (const NetInterface& parent : parents) {
    // A parent's name becomes a value in the file, so it passes the same test as a link's name. A
    // refused parent is skipped and the others still get their lines.
    if (!isPlainFileName(parent.getName())) {
      QVL_LOG(netWranglerLog(), QVL_LOGLEVEL_ERROR,
              "NetWranglerSystemd::writeParents: parent name is not usable")
          .add("name", parent.getName());
      continue;
    }
    Port record;
    getInterfaces(parent.getName(), record);
    const std::string& driver = parent.getDriver();
    // One interface may get several lines: "Bridge=br0" for the bridge it belongs to and a "VLAN="
    // line for each VLAN built on it.
    if (driver == "bridge") {
      out << "Bridge=" << parent.getName() << "\n";
    } else if (driver == "bond") {
      out << "Bond=" << parent.getName() << "\n"
          << "PrimarySlave=" << port.getName() << "\n";
    } else if (driver == "vlan") {
      out << "VLAN=" << parent.getName() << "\n";
    } else {
      QVL_LOG(netWranglerLog(), QVL_LOGLEVEL_ERROR, "No idea how to handle parent reference for ")
          .add("child type", record.getDriver())
          .add("child driver", record.getName())
          .add("parent type", driver)
          .add("parent driver", parent.getName());
    }
  }
  return true;
}

void NetWranglerSystemd::getInterfaceConfig(std::vector<NetInterface>& out) {
  PlatformUtils::getInterfaces(out, true);
}

bool NetWranglerSystemd::getPlatformConfig() {
  // The file's presence is checked on every call, even when a configuration is already held. A
  // failed load leaves loadedConfig null, so the next call tries again.
  if (!DeviceUtils::havePlatformConfig()) return false;
  if (loadedConfig != nullptr) return true;
  if (!platformConfig.load()) {
    QVL_LOG(netWranglerLog(), QVL_LOGLEVEL_ERROR, "problem loading platform configuration");
    return false;
  }
  loadedConfig = &platformConfig;
  return true;
}

bool NetWranglerSystemd::getPortConfig(std::vector<PortConfig>& out) {
  if (!getPlatformConfig()) return false;
  // This map serves only the count in the debug entry; the result comes from loadedConfig.
  std::map<std::string, Port> ports;
  PlatformUtils::readPortMap(ports, DeviceUtils::getConfigPath("ports"));
  QVL_LOG(netWranglerLog(), QVL_LOGLEVEL_DEBUG, "getPortConfig")
      .addInt("ports_count", static_cast<int64_t>(ports.size()));
  loadedConfig->getPorts(out);
  return true;
}

namespace {
// A Port whose kind comes from "platform.json" rather than from the host.
class KindPort : public Port {
 public:
  // Sets driver_ directly, as the public setDriver would ask the kernel about the host's interface
  // instead.
  KindPort(const std::string& name, const std::string& kind) : Port(name) { driver_ = kind; }
};
}  // namespace

// Each KindPort is cut down to a NetInterface when stored; name and driver survive because both
// are base fields. Take a bridge port with root br0 and member eth1, and a VLAN whose parent is
// eth1: asking for eth1 gives br0 as "bridge" and the VLAN as "vlan", while asking for br0 does
// not give br0 itself.
std::vector<NetInterface> NetWranglerSystemd::Child2Parent(const std::string& name) {
  std::vector<NetInterface> parents;
  std::vector<PortConfig> ports;
  if (!getPortConfig(ports)) return parents;
  for (const PortConfig& port : ports) {
    std::vector<IfConfig> interfaces;
    port.getInterfaces(interfaces);
    const std::string root = port.getRootInterfaceName();
    const std::string& type = port.getType();
    // A further interface of a bridge or bond port is one of its members.
    if ((type == "bridge" || type == "bond") && root != name) {
      for (const IfConfig& iface : interfaces) {
        if (iface.getIfName() == name && !iface.isVlan()) {
          parents.push_back(KindPort(root, type));
          break;
        }
      }
    }
    // Done for every port, whatever its type, since the VLAN may be listed under another port than
    // its parent.
    for (const IfConfig& iface : interfaces) {
      if (iface.isVlan() && iface.getVlanParent() == name)
        parents.push_back(KindPort(iface.getIfName(), "vlan"));
    }
  }
  return parents;
}

bool NetWranglerSystemd::getInterfaces(const std::string& name, Port& port) {
  std::vector<PortConfig> ports;
  if (!getPortConfig(ports)) return false;
  for (const PortConfig& cfg : ports) {
    std::vector<IfConfig> interfaces;
    cfg.getInterfaces(interfaces);
    for (const IfConfig& iface : interfaces) {
      if (iface.getIfName() != name) continue;
      // Replaces the whole record, so fields the caller had set go back to their defaults. The
      // first match in port order wins.
      port = KindPort(name, interfaceKind(cfg, iface));
      return true;
    }
  }
  // An unknown name is no failure: the record takes the name, keeps its other fields, and the
  // result is true. False means only that there is no configuration.
  port.setName(name);
  return true;
}

bool NetWranglerSystemd::Write() {
  if (!getPlatformConfig()) return false;
  int linkSeen = -1;
  passFiles_.clear();
  // The result is not checked; without the folder, the opens in writeOut fail and are logged
  // there.
  FileUtils::makeDir(networkDir, 0755);

  std::vector<const JsonNode*> links;
  loadedConfig->findAllLinksBy("role", "shared", links);
  for (const JsonNode* node : links) {
    LinkConfig link = LinkConfig::wrap(node->asObject());
    if (!link.isValid()) continue;
    // Set before the name test, so a link whose name is refused still counts as found. The check
    // after the loop fails the pass only if this is still negative.
    linkSeen = link.getID();
    std::vector<std::string> names;
    link.getIfNames(names);
    std::vector<IPConfig> ipConfigs;
    link.getIPConfigs(ipConfigs);
    if (!isPlainFileName(link.getName())) {
      QVL_LOG(netWranglerLog(), QVL_LOGLEVEL_ERROR,
              "NetWranglerSystemd::Write: port group name is not a plain file name")
          .add("name", link.getName());
      continue;
    }
    // One record serves all interfaces of the link, and a new one starts with each link, so
    // nothing passes from link to link.
    Port record;
    for (size_t i = 0; i < names.size(); ++i) {
      const std::string& ifname = names[i];
      PortConfig port = PortConfig::wrap(loadedConfig->findPortByIfName(ifname));
      IfConfig iface = IfConfig::wrap(loadedConfig->findInterfaceByName(ifname));
      // A name that lacks either its port or its interface entry is skipped without a log entry.
      if (!port.isValid() || !iface.isValid()) continue;
      // Fewer IP configurations than interfaces: the rest get no address.
      const IPConfig* ip = i < ipConfigs.size() ? &ipConfigs[i] : nullptr;

      portFromLink(link, port, iface, ip, record);
      writeOut(record);
    }
  }

  if (linkSeen < 0) {
    QVL_LOG(netWranglerLog(), QVL_LOGLEVEL_ERROR, "NetWranglerSystemd::Write: no underlay port groups found");
    // What was written stays, and stays this writer's to replace.
    writtenFiles_.insert(passFiles_.begin(), passFiles_.end());
    return false;
  }

  std::string tempDir;
  FileUtils::tempdir_path(tempDir);
  std::string tempPath;
  // Nothing is written to this file and it is removed at once. Its creation only decides whether
  // the pass goes on to the cleanup; by now the network files are already in place.
  FILE* temp = FileUtils::makeUniqueFile(tempDir + "netwrangler", tempPath, 0644);
  if (temp == nullptr) {
    QVL_LOG(netWranglerLog(), QVL_LOGLEVEL_ERROR, "makeUniqueFile error creating tmp file");
    writtenFiles_.insert(passFiles_.begin(), passFiles_.end());
    return false;
  }
  safe_fclose(temp);
  FileUtils::removeFile(tempPath);

  // Files an earlier pass wrote that this one did not: their links are gone.
  // Nothing else in the folder is touched.
  for (const std::string& old : writtenFiles_) {
    if (passFiles_.count(old) == 0) FileUtils::removeFile(old);
  }
  writtenFiles_ = passFiles_;
  // True means that links were found and the cleanup ran; a record that writeOut could not write
  // shows only in the log.
  return true;
}
