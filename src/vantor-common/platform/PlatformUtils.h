// The device's platform (model) code: the tables that map hardware and
// virtual-machine names to codes, detection on x86 hosts, in containers and
// on ARM boards, the tests other units branch on, product model names, and
// the persistent storage folder of the models that have one.
//
// A code is a family of digits, variant letters, "-" and a revision
// ("820v-101", "750gd-203"); "x" is an unknown platform and an empty text one
// that detection did not find.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vantor-common/platform/NetInterface.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"

class PlatformUtils {
 public:
  PlatformUtils();
  virtual ~PlatformUtils();

  // Name tables.
  static void loadPlatformsMap();
  static void loadModelNameTransformsMap();
  static std::string productToPlatform(const std::string& name);
  static bool knownManufacturer(const std::string& name);
  // "DEFAULT_PREFIX" stands for the product's own name.
  static std::string platformToProductModel(const std::string& platform, const std::string& prefix);

  // Detection. Every call probes again; nothing throws.
  static std::string getArch();
  static std::string detectPlatform(bool skipDeviceScan);
  static bool detectPlatformDocker();
  static std::string detectPlatformDMI();
  static void detectPlatformDetailsDMI(std::string& manufacturer, std::string& product);
  static void detectPlatformOpenStackHypervisor(std::string& manufacturer);
  // Reads the "Manufacturer" (and, unless withProduct is false, "Product
  // Name") fields of dmidecode's output; outputs missing there stay as given.
  static void parseDMIOutput(const std::string& output, bool withProduct, std::string& manufacturer,
                             std::string& product);
  static bool detectPlatformCPUInfo(const std::string& first, const std::string& second);
  static bool detectPlatformHasHypervisor();
  static bool detectPlatformIsXen();
  static bool detectPlatformIsXenPVOPS();
  static std::string detectPlatformARM(const std::string& arch, bool skipDeviceScan);

  // The sysfs folder of an interface, in a named network namespace or not.
  static std::string sysClassNet(const std::string& ifname, const std::string& ns);

  // Interface discovery: the host's interfaces and, with the flag, those of
  // every network namespace (the calling thread visits each in turn).
  static void getInterfaces(std::vector<NetInterface>& list, bool withNamespaces);
  static std::string getNewInterfaceName(const std::string& code, const NetInterface* iface);
  static int getInterfaceSlotNumber(const std::string& code, const NetInterface* iface);
  static bool allowedUsbInterface(const std::string& code, const NetInterface* iface);
  // The first line of a file as a hexadecimal number; 0 on any failure.
  static uint32_t readHexStringFile(const std::string& path);
  static std::string platformSerialPortName(const std::string& code);
  static void copyDerivedToBaseClass(std::vector<NetInterface>& list, const std::vector<Port>& ports);

  // Interface names.
  static bool isWifiDev(const std::string& name);
  static bool isCellularDev(const std::string& name);
  static bool isWirelessDev(const std::string& name) { return isWifiDev(name) || isCellularDev(name); }
  static bool isOverlayVeth(const std::string& name);
  static bool overlayVethPortNum(const std::string& name, int& number);
  static bool overlayVethNetworkName(const std::string& name, std::string& network);

  // Port names ("port3", "port2.1", "vlan2.100", "WiFi2.1", "Cellular").
  static std::string platformPortName(int slot, int port, int vlan, PortType type, const std::string& name);
  static std::string unknownPortTypeLabel(const std::string& name);
  // Throws std::invalid_argument (or std::out_of_range) for a piece of a
  // dotted name that holds no number; the readers of port names catch it.
  static bool platformParsePortName(const std::string& portName, int& slot, int& port, int& vlan,
                                    PortType& type);
  static const std::vector<std::pair<const char*, PortType>> portFileLabels;

  // The ports file: "name=interface,mode,key:value,...", one port a line.
  // A line whose name or numbers do not convert, or that names no
  // interface, is skipped with a log line.
  static bool parsePortLine(const std::string& portName, const std::string& value, Port& port);
  static bool readPorts(std::vector<Port>& ports, const std::string& path);
  static bool readPortMap(std::map<std::string, Port>& ports, const std::string& path);
  static bool readPortMap(std::map<std::string, Port>& ports, std::istream& in);
  // Refuses, writing nothing, ports whose texts would not read back.
  static bool writePorts(const std::vector<Port>& ports, const std::string& path);
  static bool writePorts(const std::vector<Port>& ports, std::ostream& out);
  static bool loadPort(const std::string& portName, Port& port, const std::string& path);

  // Port discovery and numbering: the ports of the platform among the
  // discovered interfaces, their hardware identity, numbered by the layout of
  // the model family.
  static void platformInterfaces(const std::string& code, std::vector<NetInterface>& interfaces,
                                 std::vector<Port>& ports);
  static bool platformHasPciInterfaces(const std::string& code);
  static bool platformHasUsbInterfaces(const std::string& code);
  static bool allowedVlanPort(const std::string& code, const std::string& name);
  static bool allowedVirtualInterface(const std::string& code, const std::string& name);
  static std::vector<std::string> platformGetInterfaceArch(const std::string& code);
  static bool readBusID(const std::string& name, const std::string& link, const std::string& sysPath,
                        std::string& busType, std::string& hwId);
  static bool readStableMAC(const std::string& name, const std::string& sysPath, MACAddress& mac);
  static void readInterfaceDeviceVendorNumbers(std::vector<Port>& ports);
  static void setPortTypes(std::vector<Port>& ports);
  static bool setQuarvelWifiMac(Port& port);
  static const std::vector<std::pair<const char*, PortType>> ifNameMap;

  // Merging a saved port list into a discovered one. Lookups return a
  // pointer into the list, valid until the list changes.
  static const Port* findInterfaceByPort(const std::vector<Port>& ports, unsigned slot, unsigned port,
                                         unsigned vlan);
  static const Port* findInterfaceByName(const std::vector<Port>& ports, const std::string& name);
  static void updatePortModesByPortNum(std::vector<Port>& ports, const std::vector<Port>& saved,
                                       const std::string& defaultMode);
  static void updatePortModesByName(std::vector<Port>& ports, const std::vector<Port>& saved,
                                    const std::string& defaultMode);
  static void copyVlanPorts(std::vector<Port>& ports, const std::vector<Port>& saved);
  static void copyWifiPorts(std::vector<Port>& ports, const std::vector<Port>& saved);
  static void setDefaultPriorities(std::vector<Port>& ports);

  // The OpenWrt network package from the ports file. applyPorts hands the
  // work to the platform updater unless `uci` is asked for, then writes the
  // endpoint ("vantor") or appliance ("yrd") layout. The `uci` tool runs with
  // argument lists, never through a shell.
  static bool applyPorts(bool first, bool useUci);
  static bool applyPortsVantor(bool unused);
  static bool applyPortsDirigon(bool unused);
  // Moves hip1's IP options into the underlay's (the underlay's own win).
  static void swapUnderlayOptions(std::map<std::string, std::vector<std::string>>& underlay,
                                  std::map<std::string, std::vector<std::string>>& hip1);
  // The ports of the underlay file, in mode "shared"; "underlay" stands for
  // the members of the UCI bridge.
  static bool readUnderlayInterfaces(std::vector<Port>& ports);
  // Wi-Fi client, QMI and ModemManager sections, and the capabilities of
  // expandable platforms, after the network package has been imported.
  static void wirelessApplyPortsPostProcess(const std::map<std::string, Port>& ports);
  static void set_uci_opt(const std::string& path, const std::string& value);
  static const std::set<std::string> network_config_options;

  // Persistent storage of the essential configuration.
  static bool getPersistentStoragePath(const std::string& platform, std::string& path);
  static bool setupPersistentStorage(std::string& message);

  // Tests on a code.
  static bool isPlatformVirtual(const std::string& p) { return at(p, 3) == 'v'; }
  static bool isPlatformUnknown(const std::string& p) { return p == "x"; }
  static bool isPlatformCellular(const std::string& p) {
    const char c = at(p, 3);
    return c == 'g' || c == 'u' || c == 'd' || DeviceUtils::isPlatformUbuntu() ||
           DeviceUtils::isPlatformDebian();
  }
  // Wi-Fi models carry "w" or "u" in their variant letters ("64w-103", "750du-202").
  static bool isPlatformWireless(const std::string& p) {
    if (DeviceUtils::isPlatformUbuntu() || DeviceUtils::isPlatformDebian()) return true;
    const std::string variant = p.substr(0, p.find('-'));
    for (size_t i = 0; i < variant.size(); ++i) {
      if (variant[i] >= '0' && variant[i] <= '9') continue;
      if (variant[i] == 'w' || variant[i] == 'u') return true;
    }
    return false;
  }
  static bool isPlatformExpandableUSBPCIe(const std::string& p) { return isPlatform650(p); }
  static bool isPlatformEspressobin(const std::string& p, bool includeUltra) {
    return p.compare(0, 2, "64") == 0 || (includeUltra && isPlatformEspressobinUltra(p));
  }
  static bool isPlatformEspressobinUltra(const std::string& p) { return family3(p, "670"); }
  // The family 621: the 620 boards themselves are not meant.
  static bool isPlatform620(const std::string& p) { return family3(p, "621"); }
  static bool isPlatform650(const std::string& p) { return family3(p, "650"); }
  static bool isPlatformQXG200(const std::string& p) { return family3(p, "720"); }
  static bool isPlatformXJQ(const std::string& p) { return family3(p, "730"); }
  static bool isPlatform750(const std::string& p) { return family3(p, "750"); }
  static bool isPlatform630(const std::string& p) { return family3(p, "630"); }
  static bool isPlatform632(const std::string& p) { return family3(p, "632"); }
  static bool isPlatformCloudAzure(const std::string& p) { return p == "820v-107" || p == "921v-107"; }

  static std::map<std::string, std::string> platforms;
  static std::map<std::string, std::string> modelNameTransforms;
  static std::map<std::string, std::string> displayModelNameTransforms;
  static const char* const manufacturers[23];
  static const std::map<std::string, std::string> partNumberPlatforms;
  static const std::map<std::string, std::string> persistentStoragePaths;

 private:
  static char at(const std::string& p, size_t i) { return i < p.size() ? p[i] : '\0'; }
  static bool family3(const std::string& p, const char* family) {
    return p.size() >= 3 && p.compare(0, 3, family) == 0;
  }
};
