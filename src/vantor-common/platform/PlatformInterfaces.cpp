/*
 * Lists network interfaces across namespaces and derives the slot and expected name of a device on
 * each hardware platform. For every interface found in a namespace, the USB ids decide whether it
 * may be renamed, its sysfs link gives the slot, and platform and slot give the new name. Nothing
 * is renamed here: the code waits until the new name shows up in sysfs and then adopts it in its
 * own record. Separate helpers give the serial device names and convert Port records to
 * NetInterface.
 */
#include <iostream>
#include <stdexcept>

#include "vantor-common/platform/PlatformLog.h"
#include "vantor-common/platform/PlatformUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/linux/LinuxNamespaces.h"
#include "vantor-common/qvl-basic/time/Clock.h"

namespace {

// A renamed interface gets this many looks, this far apart, to show up
// under its new name.
constexpr int kRenameTests = 100;
// 100 looks at 100,000 microseconds each make a wait of about 10 seconds at most for one
// interface.
constexpr int64_t kRenameTestMicros = 100'000;

bool interfaceContains(const std::string& text, const char* what) {
  return text.find(what) != std::string::npos;
}

// The first of the fragments found in the link gives its slot.
int slotByFragment(const std::string& link, std::initializer_list<std::pair<const char*, int>> fragments) {
  // Order in the list decides when several fragments match. No match means slot 1, the same value
  // used when the link cannot be read.
  for (const auto& [fragment, slot] : fragments)
    if (interfaceContains(link, fragment)) return slot;
  return 1;
}

// The first platform that fits settles the answer, even when none of its fragments match. The
// tables cannot be shared: a link containing "f10f8000.usb3/usb4/4-1/" is slot 2 on the 650 but
// slot 3 on the 750.
int slotOf(const std::string& code, const std::string& name, const std::string& link) {
  if (PlatformUtils::isPlatform650(code))
    return slotByFragment(link, {{"f10f8000.usb3/usb4/4-1/", 2},
                                 {"f10f8000.usb3/usb5/5-1", 2},
                                 {"pci0000:00/0000:00:01.0/0000:01:00.0", 2}});
  if (PlatformUtils::isPlatform750(code))
    return slotByFragment(
        link, {{"f1058000.usb/usb1/1-1", 2}, {"f10f8000.usb3/usb4/4-1", 3}, {"pci0000:00/0000:00:04.0", 4}});
  if (PlatformUtils::isPlatformEspressobin(code, true))
    return slotByFragment(link, {{"d0070000.pcie/pci0000:00/0000:00:00.0", 2},
                                 {"d005e000.usb/usb1/1-1", 3},
                                 {"d0058000.usb/usb2/2-1", 4},
                                 {"d0058000.usb/usb3/3-1", 4}});
  if (PlatformUtils::isPlatform630(code))
    return slotByFragment(link, {{"2184200.usb/ci_hdrc.0/usb1/1-1", 2}});
  if (PlatformUtils::isPlatform632(code))
    return slotByFragment(link, {{"47400000.usb/47401c00.usb/musb-hdrc.1/usb2/2-1", 2}});
  // The gateway service is judged by interface name, not by the link.
  if (DeviceUtils::isGatewayService()) {
    if (PlatformUtils::isWifiDev(name)) return 2;
    if (PlatformUtils::isCellularDev(name)) return 3;
    if (PlatformUtils::isOverlayVeth(name)) return 4;
  }
  return 1;
}

// The interface's own namespace becomes current for the time it is entered.
void addNamespaceInterfaces(const std::string& ns, const std::string& code, std::vector<NetInterface>& list) {
  // Lives until the function returns, so the listing, the sysfs lookups and the rename wait all
  // run inside the namespace.
  LXNS::ScopedNamespace entered(ns, "getInterfaces");
  std::vector<NetInterface> found;
  DeviceUtils::getInterfaces(found, false);
  for (NetInterface& iface : found) {
    // Must come before the name lookup, which builds its sysfs paths from the namespace stored in
    // the interface.
    iface.setNS(ns);
    const std::string newName = PlatformUtils::getNewInterfaceName(code, &iface);
    if (newName != iface.getName()) {
      QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_TRACE, "Waiting for Interface rename")
          .add("from", iface.getName())
          .add("to", newName);
      for (int i = 0; i < kRenameTests; ++i) {
        // The look is taken before the pause but acted on after it, so even a name that is already
        // there costs one pause. If it never appears, the interface is still added under its old
        // name.
        const bool present = FileUtils::pathExists(PlatformUtils::sysClassNet(newName, ns));
        qvl::currentClock().sleepMicros(kRenameTestMicros);
        if (present) {
          iface.setName(newName);
          break;
        }
      }
    }
    // Compared after the rename and with the namespace set, against everything gathered so far;
    // the entry already in the list stays.
    bool duplicate = false;
    for (const NetInterface& have : list) duplicate = duplicate || have == iface;
    if (!duplicate) list.push_back(iface);
  }
}

}  // namespace

void PlatformUtils::getInterfaces(std::vector<NetInterface>& list, bool withNamespaces) {
  DeviceUtils::getInterfaces(list, false);
  const std::string code = DeviceUtils::getPlatform();
  if (!withNamespaces) return;
  std::vector<std::string> namespaces;
  LXNS::getNamespaces(namespaces);
  for (const std::string& ns : namespaces) {
    // A failure is confined to its namespace: the loop goes on with the next one, and interfaces
    // appended before the exception remain in the list.
    try {
      addNamespaceInterfaces(ns, code, list);
    } catch (const std::exception& e) {
      QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_WARN, "PlatformUtils::getInterfaces unable to setns")
          .add("ns", ns)
          .add("e.what()", e.what());
    }
  }
}

// Returns the current name when no rename applies, which is how the caller knows there is nothing
// to wait for. On the 650, slot 2 must also have a cellular name; on the 750 the slot alone
// decides.
std::string PlatformUtils::getNewInterfaceName(const std::string& code, const NetInterface* iface) {
  const std::string& name = iface->getName();
  if (!allowedUsbInterface(code, iface)) return name;
  const int slot = getInterfaceSlotNumber(code, iface);
  if (isPlatform650(code)) return (slot == 2 && isCellularDev(name)) ? "cell0" : name;
  if (isPlatform750(code)) {
    if (slot == 2) return "cell0";
    if (slot == 3) return "cell1";
    return name;
  }
  if (isPlatformEspressobin(code, true)) {
    if (isCellularDev(name)) return "cell0";
    if (name == "mlan0") return "phy0-sta0";
    return name;
  }
  if (isPlatform630(code) || isPlatform632(code)) return slot == 2 ? "cell0" : name;
  return name;
}

// If the link cannot be read the slot stays 1, for which the platforms that go by slot keep the
// old name. On the 630, a link with "2184200.usb/ci_hdrc.0/usb1/1-1" gives 2, and so "cell0".
int PlatformUtils::getInterfaceSlotNumber(const std::string& code, const NetInterface* iface) {
  const std::string path = sysClassNet(iface->getName(), iface->getNS());
  const std::string link = FileUtils::readLink(path);
  int slot = 1;
  if (link.empty()) {
    std::cout << "getInterfaceSlotNumber: Readlink failed for interface: " << iface->getName()
              << "sysentry: " << path << std::endl;
  } else {
    slot = slotOf(code, iface->getName(), link);
  }
  QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_TRACE, "getInterfaceSlotNumber")
      .add("dev", iface->getName())
      .add("platform", code)
      .add("symlink", link)
      .addInt("slot", slot);
  return slot;
}

bool PlatformUtils::allowedUsbInterface(const std::string& code, const NetInterface* iface) {
  (void)code;
  const std::string path = sysClassNet(iface->getName(), iface->getNS());
  // The network device's "device" entry is the USB interface; the ids belong to the USB device one
  // directory above it, while bInterfaceNumber is read from the interface itself.
  const uint32_t vendor = readHexStringFile(path + "/device/../idVendor");
  const uint32_t product = readHexStringFile(path + "/device/../idProduct");
  const std::string& name = iface->getName();
  // A modem can expose several USB interfaces, and for three id pairs just one number is accepted:
  // with 0x1199 and 0x9071, "0a" passes and "08" does not. Devices without readable ids have 0 for
  // both and are judged by name.
  const char* wanted = nullptr;
  if (vendor == 0x1519 && product == 0x0443)
    wanted = "06";
  else if (vendor == 0x1199 && product == 0x9071)
    wanted = "0a";
  else if (vendor == 0x2C7C && product == 0x0125)
    wanted = "04";
  else if (vendor == 0x1BC7)
    return true;
  else
    return name == "wwan1" || isWifiDev(name);
  std::string number;
  // Without a readable interface number a cellular name is enough.
  if (!FileUtils::readOneLine(number, path + "/device/bInterfaceNumber").is_success())
    return isCellularDev(name);
  return interfaceContains(number, wanted);
}

// Zero stands for a missing file, a failed read and text that is not hexadecimal alike, so callers
// must not treat it as a real id. "1bc7" gives 0x1BC7.
uint32_t PlatformUtils::readHexStringFile(const std::string& path) {
  if (!FileUtils::pathExists(path)) return 0;
  std::string line;
  if (!FileUtils::readOneLine(line, path).is_success()) return 0;
  try {
    return static_cast<uint32_t>(std::stoul(line, nullptr, 16));
  } catch (const std::exception& e) {
    QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_WARN,
            "PlatformUtils::readHexStringFile Invalid Argument exception: ")
        .add("ex", e.what());
    return 0;
  }
}

// Two ports come back as one string separated by a space, which the caller has to split. Unlisted
// platforms get /dev/ttyS1 if it exists, otherwise "".
std::string PlatformUtils::platformSerialPortName(const std::string& code) {
  if (isPlatform620(code)) return "/dev/ttyXRUSB0";
  if (isPlatformQXG200(code)) return "/dev/ttyO2 /dev/ttyO3";
  if (isPlatform750(code)) return "/dev/ttyS1 /dev/ttyS2";
  if (isPlatform650(code)) return "/dev/ttyFTDI1-1-1.0";
  if (isPlatform630(code)) return "/dev/ttymxc1 /dev/ttymxc2";
  if (isPlatform632(code)) return "/dev/ttyS0 /dev/ttyS1";
  return FileUtils::pathExists("/dev/ttyS1") ? "/dev/ttyS1" : "";
}

// Appends without emptying the list or looking for duplicates. Fields are copied one by one, so a
// new NetInterface field reaches the result only if it is added here.
void PlatformUtils::copyDerivedToBaseClass(std::vector<NetInterface>& list, const std::vector<Port>& ports) {
  for (const Port& port : ports) {
    NetInterface iface(port.getName());
    iface.setIpAddress(port.getIpAddress());
    iface.setNetmask(port.getNetmask());
    iface.setFlags(port.getFlags());
    iface.setMacAddress(port.getMacAddress());
    iface.setMtu(port.getMtu());
    iface.setDriver(port.getName());
    iface.setVlanId(port.getVlanId());
    iface.setNS(port.getNS());
    iface.setIndex(port.getIndex());
    list.push_back(iface);
  }
}
