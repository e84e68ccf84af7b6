/*
 * Finds the network interfaces that count as ports on a platform and gives them slots, numbers
 * and, in some layouts, modes, types and priorities. platformInterfaces drives the work: it
 * filters interfaces by their sysfs symlink, reads bus, MAC and chip IDs for those it keeps, picks
 * one numbering layout from the platform code, then appends the result to the caller's list and
 * sorts that list. Running numbers follow the order in which ports reach a layout, so the sort
 * done just before it affects them.
 */
#include <algorithm>
#include <regex>

#include "vantor-common/platform/PlatformLog.h"
#include "vantor-common/platform/PlatformUtils.h"
#include "vantor-common/qvl-basic/core/StringUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"

const std::vector<std::pair<const char*, PortType>> PlatformUtils::ifNameMap = {
    {"eth", PORT_TYPE_WIRED}, {"p", PORT_TYPE_WIRED},    {"wwan", PORT_TYPE_CELL},
    {"cell", PORT_TYPE_CELL}, {"wlan", PORT_TYPE_WIFI},  {"phy0-sta", PORT_TYPE_WIFI},
    {"mlan", PORT_TYPE_WIFI}, {"enovl", PORT_TYPE_VETH},
};

namespace {

bool discoveryContains(const std::string& text, const char* what) {
  return text.find(what) != std::string::npos;
}

// Takes the leading digits: 920-202 gives 920, 620rpi3 gives 620, and a code that starts with a
// letter gives an empty string.
std::string family(const std::string& code) {
  size_t n = 0;
  while (n < code.size() && code[n] >= '0' && code[n] <= '9') ++n;
  return code.substr(0, n);
}

// Where the priorities of the shared wireless ports start and how they grow.
struct Priorities {
  // Yields 10, 20, 30 and so on. The layouts that use it reserve 0 for wired ports.
  int next = 10;
  int take() {
    const int p = next;
    next += 10;
    return p;
  }
};

// Wi-Fi and cellular ports are numbered separately, through counters the caller keeps across its
// loop, but share one priority sequence. With both counters at 1, a wlan, a wwan and a second wlan
// port get numbers 1, 1, 2 and priorities 10, 20, 30. The slot is left to the caller.
void wirelessPort(Port& port, Priorities& prio, int& wifi, int& cell) {
  port.setPriority(prio.take());
  port.setMode("shared");
  if (PlatformUtils::isWifiDev(port.getName())) {
    port.setPortNum(wifi++, 0);
    port.setType(PORT_TYPE_WIFI);
  } else {
    port.setPortNum(cell++, 0);
    port.setType(PORT_TYPE_CELL);
  }
}

// Layout 2: the product's own boards, by slot.
void numberBySlot(const std::string& code, std::vector<Port>& ports) {
  // Next number for each slot: slot 0 starts at 0, slots 1 to 4 start at 1.
  int counters[5] = {0, 1, 1, 1, 1};
  Priorities prio;
  for (Port& port : ports) {
    int slot = PlatformUtils::getInterfaceSlotNumber(code, &port);
    // The slot indexes the five counters, so a value outside 0 to 4 must be folded into slot 0
    // before it is used.
    if (slot < 0 || slot > 4) slot = 0;
    port.setSlotNum(slot);
    port.setPortNum(counters[slot], 0);
    // Slot and number are already set when the port is handed over for its new name, and the
    // wireless checks below look at that new name, not the kernel's.
    port.setName(PlatformUtils::getNewInterfaceName(code, &port));
    ++counters[slot];
    if (PlatformUtils::isWirelessDev(port.getName())) {
      port.setPriority(prio.take());
      port.setMode("shared");
      if (PlatformUtils::isWifiDev(port.getName())) {
        port.setType(PORT_TYPE_WIFI);
        PlatformUtils::setQuarvelWifiMac(port);
      } else {
        port.setType(PORT_TYPE_CELL);
      }
    } else if (port.getSlotNum() == 1 && port.getPortNum() == 1) {
      // Among the ports that are not wireless, the first one in slot 1 is shared with priority 0;
      // the others become device ports.
      port.setMode("shared");
      port.setPriority(0);
    } else {
      port.setMode("device");
    }
  }
}

// Layout 3: the partner gateway.
void numberPartnerGateway(const std::string& code, std::vector<Port>& ports) {
  int wired = 1, wifi = 1, cell = 1;
  Priorities prio;
  for (Port& port : ports) {
    const int slot = PlatformUtils::getInterfaceSlotNumber(code, &port);
    port.setSlotNum(slot);
    int n = 0;
    if (PlatformUtils::isWirelessDev(port.getName())) {
      wirelessPort(port, prio, wifi, cell);
    } else if (slot == 1) {
      // Ports arrive in sortByMac order, so the first non-wireless one in slot 1 becomes the
      // shared port with priority 0. Later ones keep the mode they came with.
      if (wired == 1) {
        port.setMode("shared");
        port.setPriority(0);
      }
      port.setPortNum(wired++, 0);
    } else if (slot == 4 && PlatformUtils::overlayVethPortNum(port.getName(), n)) {
      // The number comes from the name, not from a counter: enovl3 becomes port 3 wherever it
      // stands in the list.
      port.setPortNum(n, 0);
      port.setType(PORT_TYPE_WIRED);
    }
  }
}

// Layout 4: a gateway host.
void numberGatewayHost(const std::string& code, std::vector<Port>& ports) {
  int wired = 1, wifi = 1, cell = 1;
  Priorities prio;
  for (Port& port : ports) {
    port.setSlotNum(PlatformUtils::getInterfaceSlotNumber(code, &port));
    int n = 0;
    if (PlatformUtils::isWirelessDev(port.getName())) {
      wirelessPort(port, prio, wifi, cell);
    } else if (PlatformUtils::isOverlayVeth(port.getName())) {
      // An overlay port whose name holds no number gets nothing but its slot in this layout.
      if (PlatformUtils::overlayVethPortNum(port.getName(), n)) {
        port.setPortNum(n, 0);
        port.setType(PORT_TYPE_WIRED);
        port.setMode("device");
      }
    } else {
      // Every remaining port is shared with priority 0, not just the first. This layout is not
      // sorted beforehand, so the numbers follow the order of the caller's interfaces.
      port.setMode("shared");
      port.setPriority(0);
      port.setType(PORT_TYPE_WIRED);
      port.setPortNum(wired++, 0);
    }
  }
}

// Layout 6: the 820-102 and 920-102 appliances, by network chip.
void numberByChip(std::vector<Port>& ports) {
  // One chip counts up from 1 and another down from 6: four ports with 0x150E get 6, 5, 4 and 3 in
  // the order they arrive.
  int up = 1, down = 6;
  for (Port& port : ports) {
    int num = 0;
    switch (port.getDeviceId()) {
      case 0x10D3:
        num = up++;
        break;
      case 0x150E:
        num = down--;
        break;
      case 0x1533:
        num = 1;
        break;
      case 0x153A:
        num = 2;
        break;
      default:
        // This continues the loop, not the switch, so a port with a different chip keeps the slot
        // and number it had.
        continue;
    }
    port.setSlotNum(1);
    port.setPortNum(num, 0);
  }
}

// Layout 7: the 920-202 appliance; a 16-port card numbers by MAC offset.
void numberAppliance920(std::vector<Port>& ports) {
  // Maps a MAC offset to a port number: offsets 0 to 3 give 2, 4, 6, 8 and offsets 4 to 7 give 1,
  // 3, 5, 7.
  static const int table[8] = {2, 4, 6, 8, 1, 3, 5, 7};
  const size_t n = ports.size();
  // a counts slot 1 upward and k gives the 0x1528 ports 2, then 1. j has two users: byMac counts
  // card ports with it, and second takes it as the next number in slot 2. After eight card ports,
  // second therefore goes on at 9.
  int a = 1, j = 1, k = 2;
  uint64_t base = 0;
  auto byMac = [&](Port& port) {
    ++j;
    port.setSlotNum(2);
    const uint64_t mac = static_cast<uint64_t>(port.getMacAddressVal());
    // Zero stands for no base yet. The first card port supplies it and gets number 2; the later
    // ones are placed by their distance from that MAC.
    if (base == 0) {
      base = mac;
      port.setPortNum(table[0], 0);
      return;
    }
    // The subtraction is unsigned, so a MAC below the base wraps to a huge value. Like a MAC more
    // than 7 above the base, it then lands in slot 0 with its number unchanged.
    const uint64_t d = mac - base;
    if (d <= 7)
      port.setPortNum(table[d], 0);
    else
      port.setSlotNum(0);
  };
  auto second = [&](Port& port) {
    port.setSlotNum(2);
    port.setPortNum(j++, 0);
  };
  for (Port& port : ports) {
    switch (port.getDeviceId()) {
      case 0x1521:
        if (n == 16)
          byMac(port);
        else
          second(port);
        break;
      case 0x1522:
      case 0x10FB:
        second(port);
        break;
      case 0x1528:
        port.setSlotNum(2);
        port.setPortNum(k--, 0);
        break;
      case 0x1533:
        // With 16 or more ports, these count as card ports until eight card ports have been seen
        // and j has reached 9; after that they go to slot 1. On a smaller machine they go straight
        // to slot 1.
        if (n <= 15 || j > 8) {
          port.setSlotNum(1);
          port.setPortNum(a++, 0);
        } else {
          byMac(port);
        }
        break;
      case 0x153A:
        port.setSlotNum(1);
        port.setPortNum(8, 0);
        break;
      default:
        break;
    }
  }
}

// Layout 9: any other machine, by MAC.
void numberDefault(std::vector<Port>& ports) {
  // Each wireless port gets a slot of its own, with both counters moving together: the first is
  // slot 2 port 1, the second slot 3 port 2. Wired ports all share slot 1.
  int wired = 1, wireless = 1, wirelessSlot = 2;
  Priorities prio;
  for (Port& port : ports) {
    if (PlatformUtils::isWirelessDev(port.getName())) {
      port.setPortNum(wireless++, 0);
      port.setSlotNum(wirelessSlot++);
      port.setPriority(prio.take());
      port.setMode("shared");
      port.setType(PlatformUtils::isWifiDev(port.getName()) ? PORT_TYPE_WIFI : PORT_TYPE_CELL);
    } else {
      if (wired == 1) {
        port.setMode("shared");
        port.setPriority(0);
      }
      port.setPortNum(wired++, 0);
      port.setSlotNum(1);
    }
  }
}

bool keepInterface(const std::string& code, const NetInterface& iface, const std::string& link, bool wantPci,
                   bool wantUsb) {
  const std::string& name = iface.getName();
  // The tests run in order and the first that applies decides. A USB adapter behind a PCI
  // controller has pci0000 in its link, so where PCI is wanted it is kept here without asking
  // allowedUsbInterface.
  if (wantPci && discoveryContains(link, "pci0000")) return true;
  if (wantPci && discoveryContains(link, "LNXSYSTM:00")) {
    if (!PlatformUtils::isPlatformCloudAzure(code)) return true;
    QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_INFO, "look for azure slave match").add("symlink", link);
    // regex_match must cover the whole link, hence the open groups at both ends. A link that holds
    // pci and later 00:02.0 is turned down. Being static, the pattern is compiled once.
    static const std::regex slave("(.*)(pci)(.*)(00:02.0)(.*)", std::regex::ECMAScript);
    if (std::regex_match(link, slave)) {
      QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_INFO, "symlink azure slave matched")
          .add("symlink", link);
      return false;
    }
    return true;
  }
  if (wantUsb && discoveryContains(link, "usb")) return PlatformUtils::allowedUsbInterface(code, &iface);
  if (discoveryContains(link, "/virtual/") || discoveryContains(link, ".virtio_mmio/"))
    return PlatformUtils::allowedVirtualInterface(code, name);
  if (discoveryContains(link, "vif")) {
    QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_TRACE, "vif match")
        .add("interface", name)
        .add("symlink", link);
    return true;
  }
  return false;
}

}  // namespace

void PlatformUtils::platformInterfaces(const std::string& code, std::vector<NetInterface>& interfaces,
                                       std::vector<Port>& ports) {
  const bool wantPci = platformHasPciInterfaces(code);
  const bool wantUsb = platformHasUsbInterfaces(code);
  QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_INFO, "platformInterfaces")
      .add("platform", code)
      .add("want_pci", wantPci)
      .add("want_usb", wantUsb);
  const std::vector<std::string> fragments = platformGetInterfaceArch(code);

  std::vector<Port> found;
  for (const NetInterface& iface : interfaces) {
    const std::string& name = iface.getName();
    if (name.find('.') != std::string::npos && !allowedVlanPort(code, name)) {
      QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_TRACE, "ignoring VLAN interface")
          .add("interface", name);
      continue;
    }
    const std::string sysPath = sysClassNet(name, iface.getNS());
    std::string link;
    if (!DeviceUtils::readLink(sysPath, link)) continue;
    bool keep = keepInterface(code, iface, link, wantPci, wantUsb);
    if (!keep) {
      // The fragments can only rescue an interface that keepInterface turned down; they do not
      // reject one.
      for (const std::string& f : fragments) keep = keep || link.find(f) != std::string::npos;
    }
    if (!keep) {
      QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_TRACE, "ignoring interface")
          .add("interface", name)
          .add("symlink", link);
      continue;
    }
    QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_INFO, "keeping interface")
        .add("interface", name)
        .add("symlink", link);
    Port port(iface);
    std::string busType;
    std::string hwId;
    // On a malformed link both strings stay empty, and the port keeps the bus type and hardware ID
    // it already had. A virtual interface gets a bus type but no new hardware ID.
    readBusID(name, link, sysPath, busType, hwId);
    if (!busType.empty()) port.setBusType(busType);
    if (!hwId.empty()) port.setHwID(hwId);
    MACAddress mac;
    // A stable MAC replaces the bus path as the hardware ID, except on wireless ports, which keep
    // the path. Without one the address is cleared, so that a changeable MAC does not steer the
    // MAC-based layouts.
    if (readStableMAC(name, sysPath, mac)) {
      port.setMacAddress(mac);
      if (!isWirelessDev(name)) port.setHwID(mac.toString());
    } else {
      port.setMacAddress(MACAddress());
    }
    found.push_back(port);
  }
  // Must run before the layouts: several choose by device ID, and numberBySlot renames ports while
  // this step builds its sysfs paths from the name.
  readInterfaceDeviceVendorNumbers(found);

  // The conditions can overlap and the first match wins, so moving a branch can renumber machines.
  // A QXG200 platform, for example, gets its own layout even when the gateway service check would
  // also hold.
  if (isPlatformVirtual(code) || isPlatformUnknown(code)) {
    std::sort(found.begin(), found.end(), NetInterface::sortByName);
    int next = 1;
    for (Port& port : found) {
      port.setPortNum(next++, port.getVlanID());
      port.setSlotNum(1);
    }
  } else if (isPlatform650(code) || isPlatform750(code) || isPlatformEspressobin(code, true) ||
             isPlatform630(code) || isPlatform632(code)) {
    std::sort(found.begin(), found.end(), NetInterface::sortByName);
    setPortTypes(found);
    numberBySlot(code, found);
  } else if (isPlatformQXG200(code)) {
    std::sort(found.begin(), found.end(), NetInterface::sortByMac);
    numberPartnerGateway(code, found);
  } else if (DeviceUtils::isGatewayService()) {
    QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_TRACE, "Software Gateway port numbering");
    numberGatewayHost(code, found);
  } else if (code.rfind("631-", 0) == 0 || code.rfind("831-", 0) == 0) {
    std::sort(found.begin(), found.end(), NetInterface::rSortByMac);
    int next = 1;
    for (Port& port : found) {
      port.setPortNum(next++, port.getVlanID());
      port.setSlotNum(1);
    }
  } else if (code == "820-102" || code == "920-102") {
    numberByChip(found);
  } else if (code == "920-202") {
    numberAppliance920(found);
  } else if (code == "940-201" || code == "941-201" || code == "952-301") {
    std::sort(found.begin(), found.end(), NetInterface::sortByMac);
    // Each slot has its own counter. Ports with chips 0x1533, another and 0x1536 become slot 1
    // port 1, slot 2 port 1 and slot 1 port 2.
    int first = 1, second = 1;
    for (Port& port : found) {
      const bool onboard = port.getDeviceId() == 0x1533 || port.getDeviceId() == 0x1536;
      port.setSlotNum(onboard ? 1 : 2);
      port.setPortNum(onboard ? first++ : second++, 0);
    }
  } else {
    std::sort(found.begin(), found.end(), NetInterface::sortByMac);
    QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_TRACE, "default port numbering");
    numberDefault(found);
  }
  // Ports the caller passed in stay and are sorted together with the new ones. std::sort is not
  // stable, so ports equal in slot, number and VLAN may come out in either order.
  ports.insert(ports.end(), found.begin(), found.end());
  std::sort(ports.begin(), ports.end(), Port::sortByPort);
}

bool PlatformUtils::platformHasPciInterfaces(const std::string& code) {
  if (isPlatformExpandableUSBPCIe(code) || isPlatformEspressobin(code, true) ||
      DeviceUtils::isGatewayService() || isPlatform750(code) || isPlatformVirtual(code))
    return true;
  if (code.rfind("631-", 0) == 0) return true;
  if (!code.empty() && ((code[0] >= 'a' && code[0] <= 'z') || (code[0] >= 'A' && code[0] <= 'Z')))
    return true;
  static const char* const families[] = {"64",  "820", "830", "831", "860", "861",
                                         "920", "921", "922", "940", "941", "952"};
  // The whole run of digits is compared, so a code that starts with 640 does not match 64.
  const std::string f = family(code);
  return std::any_of(std::begin(families), std::end(families), [&](const char* x) { return f == x; });
}

bool PlatformUtils::platformHasUsbInterfaces(const std::string& code) {
  return isPlatformCellular(code) || isPlatformEspressobin(code, true) || DeviceUtils::isGatewayService() ||
         isPlatformExpandableUSBPCIe(code);
}

bool PlatformUtils::allowedVlanPort(const std::string& code, const std::string& name) {
  return isPlatformQXG200(code) && (name == "eth0.2" || name == "eth0.3");
}

bool PlatformUtils::allowedVirtualInterface(const std::string& code, const std::string& name) {
  QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_TRACE, "allowedVirtualInterface").add("dev", name);
  if (name.find('.') != std::string::npos)
    return code.compare(0, 3, "621") == 0 || DeviceUtils::haveCapability("port_vlan");
  // On these boards the p prefix alone decides; the overlay and ppp0 rules below are not reached.
  if (isPlatform750(code) || isPlatform650(code) || isPlatformEspressobin(code, true))
    return string_starts_with(name, "p");
  if (DeviceUtils::haveCapability("veth") && isOverlayVeth(name)) return true;
  if (name == "ppp0" && DeviceUtils::isGatewayService()) return true;
  if (!isPlatformVirtual(code)) return false;
  return string_starts_with(name, "eth");
}

// platformInterfaces looks for each entry anywhere in an interface's symlink. An empty list means
// that keepInterface decides alone.
std::vector<std::string> PlatformUtils::platformGetInterfaceArch(const std::string& code) {
  if (isPlatform750(code))
    return {".ethernet/net/eth1", ".ethernet/net/eth2", ".mdio/mdio_bus/f1072004.mdio-mii/", "/dsa"};
  if (isPlatform650(code)) return {".ethernet/net/p5", ".mdio/mdio_bus/f1072004.mdio-mii/"};
  if (isPlatform630(code)) return {"2188000.ethernet", "20b4000.ethernet"};
  if (isPlatform632(code)) return {"4a100000.ethernet"};
  if (code.compare(0, 7, "620rpi3") == 0) return {".usb/usb1/1-1", ".mmc/mmc_host/mmc1"};
  if (isPlatformEspressobin(code, true)) return {".mdio/mdio_bus/d0032004.mdio-mii", ".usb/usb1/1-1"};
  if (isPlatformQXG200(code)) return {"fe310000.dwmmc"};
  if (isPlatformXJQ(code)) return {"30800000.bus"};
  return {};
}

bool PlatformUtils::readBusID(const std::string& name, const std::string& link, const std::string& sysPath,
                              std::string& busType, std::string& hwId) {
  const std::string ofNode = sysPath + "/device/net/" + name + "/of_node";
  if (FileUtils::pathExists(ofNode)) {
    const std::string target = FileUtils::readLink(ofNode);
    const auto soc = target.find("/soc/");
    if (soc != std::string::npos) {
      QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_INFO, "Internal switch port")
          .add("ifname", name)
          .add("of_node_path", ofNode);
      // Skips the leading slash, so the ID begins with soc/ and runs to the end of the target.
      hwId = target.substr(soc + 1);
      busType = "soc";
      return true;
    }
  }
  static const std::string prefix = "../../devices/";
  const auto net = link.rfind("/net/");
  // The last comparison keeps the length below from wrapping: in ../../devices/net/x the match
  // starts at 13, one before the end of the 14-character prefix.
  if (link.compare(0, prefix.size(), prefix) != 0 || net == std::string::npos || net < prefix.size()) {
    QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_ERROR, "readBusID invalid symlink").add("symlink", link);
    return false;
  }
  // Takes what lies between the prefix and the last /net/:
  // ../../devices/pci0000:00/0000:00:1f.6/net/eth0 gives pci0000:00/0000:00:1f.6 and ends as bus
  // type pci.
  hwId = link.substr(prefix.size(), net - prefix.size());
  if (hwId == "virtual") {
    busType = "virtual";
    hwId.clear();
  } else if (discoveryContains(hwId, "usb")) {
    // Tested before pci because the path of a USB device behind a PCI controller contains both
    // words.
    busType = "usb";
  } else if (!discoveryContains(hwId, "pci")) {
    busType = "soc";
  } else {
    busType = "pci";
  }
  return true;
}

bool PlatformUtils::readStableMAC(const std::string& /*name*/, const std::string& sysPath, MACAddress& mac) {
  std::string type;
  if (!FileUtils::readOneLine(type, sysPath + "/addr_assign_type").is_success()) return false;
  // The kernel reports 0 for a permanent address and 3 for one set from user space. Random (1) and
  // stolen (2) addresses may differ after a restart and are refused.
  if (type != "0" && type != "3") return false;
  std::string text;
  FileUtils::readOneLine(text, sysPath + "/address");
  mac = text;
  return mac.isValid();
}

void PlatformUtils::readInterfaceDeviceVendorNumbers(std::vector<Port>& ports) {
  for (Port& port : ports) {
    const std::string p = sysClassNet(port.getName(), port.getNS());
    if (!FileUtils::pathExists(p + "/device")) continue;
    const std::string subsystem = FileUtils::readLink(p + "/device/subsystem");
    if (subsystem.empty()) continue;
    // Keeps the last path component: a target ending in /bus/pci gives pci. Without a slash, npos
    // + 1 is 0 and the whole string is kept.
    const std::string bus = subsystem.substr(subsystem.rfind('/') + 1);
    std::string deviceFile;
    std::string vendorFile;
    if (bus == "usb") {
      // For USB, device points at the interface directory, and the product and vendor IDs are
      // files of the USB device one level up.
      deviceFile = p + "/device/../idProduct";
      vendorFile = p + "/device/../idVendor";
      port.setBusType("usb");
    } else if (bus == "pci") {
      deviceFile = p + "/device/device";
      vendorFile = p + "/device/vendor";
      port.setBusType("pci");
    }
    // Ports on any other bus get 0 for both IDs and keep their bus type. Ports skipped above keep
    // their old IDs.
    port.setDeviceId(deviceFile.empty() ? 0 : readHexStringFile(deviceFile));
    port.setVendorId(vendorFile.empty() ? 0 : readHexStringFile(vendorFile));
  }
}

void PlatformUtils::setPortTypes(std::vector<Port>& ports) {
  for (Port& port : ports) {
    // Fills in missing types only. It runs before numberBySlot, so it sees the names before they
    // are changed.
    if (port.getType() != PORT_TYPE_NONE) continue;
    for (const auto& [prefix, type] : ifNameMap) {
      if (!string_starts_with(port.getName(), prefix)) continue;
      port.setType(type);
      break;
    }
  }
}

bool PlatformUtils::setQuarvelWifiMac(Port& /*port*/) {
  return false;
}
