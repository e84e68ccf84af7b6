// Wireless and cellular sections of the OpenWrt network package, set option
// by option after the endpoint layout has imported the package.
#include <set>

#include "vantor-common/platform/PlatformLog.h"
#include "vantor-common/platform/PlatformUtils.h"
#include "vantor-common/platform/UCI.h"
#include "vantor-common/qvl-basic/core/StringUtils.h"

namespace {

// "package.section[.option]" of plain names: the one argument of "uci set"
// must not carry a second "=" or anything uci would read otherwise.
bool isOptionPath(const std::string& path) {
  // Two parts name a section, as in "network.wwan", and three an option in it, as in
  // "network.wwan.proto".
  const std::vector<std::string> parts = split_string(path, '.');
  if (parts.size() < 2 || parts.size() > 3) return false;
  for (const std::string& part : parts)
    if (!UCI::isName(part)) return false;
  return true;
}

}  // namespace

// Only the path is checked; the value goes in as it is, after the "=". A refused path is logged
// and skipped, and callers aren't told. The change stays uncommitted until the caller commits the
// package.
void PlatformUtils::set_uci_opt(const std::string& path, const std::string& value) {
  if (!isOptionPath(path)) {
    QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_ERROR, "set_uci_opt: not a plain option path")
        .add("path", path);
    return;
  }
  UCI::run({"-q", "set", path + "=" + value}, nullptr, false);
}

void PlatformUtils::wirelessApplyPortsPostProcess(const std::map<std::string, Port>& ports) {
  std::set<std::string> configured;
  int cellular = 0;
  int wifi = 0;
  int variant = 0;
  for (const auto& [name, port] : ports) {
    if (!isWirelessDev(name)) continue;
    const std::string priority = std::to_string(port.getPriority());
    // A wwan or wlan port that isn't shared keeps its section, but with proto "none", so no
    // address is requested on it.
    const std::string dhcpWhenShared = port.getMode() == "shared" ? "dhcp" : "none";
    if (name.compare(0, 4, "cell") == 0) {
      const std::string section = "network." + name;
      configured.insert(name);
      // Setting the bare section path creates the section with this type; it has to exist before
      // options can be set in it.
      set_uci_opt(section, "interface");
      set_uci_opt(section + ".proto", "modemmanager");
      set_uci_opt(section + ".metric", priority);
      set_uci_opt(section + ".ifname", name);
      // The vendor and device ids choose the lowpower setting and the variant number used in the
      // capability name below. With several modems the last one in name order decides the variant.
      if (port.getVendorId() == 0x1519 && port.getDeviceId() == 0x0443) {
        set_uci_opt(section + ".lowpower", "1");
        variant = 1;
      } else if (port.getVendorId() == 0x1199 && port.getDeviceId() == 0x9071) {
        set_uci_opt(section + ".lowpower", "0");
        variant = 2;
      } else {
        set_uci_opt(section + ".lowpower", "0");
        variant = 1;
      }
      ++cellular;
    } else if (name == "wwan1") {
      // This device takes two sections, one for the network interface and one for the control
      // device that speaks QMI.
      configured.insert("wwan");
      set_uci_opt("network.wwan", "interface");
      set_uci_opt("network.wwan.ifname", name);
      set_uci_opt("network.wwan.proto", dhcpWhenShared);
      set_uci_opt("network.wwan.metric", priority);
      configured.insert("wdm1");
      set_uci_opt("network.wdm1", "interface");
      set_uci_opt("network.wdm1.device", "/dev/cdc-wdm1");
      set_uci_opt("network.wdm1.proto", "qmi");
      ++cellular;
      variant = 1;
    } else if (name == "wlan0" || name == "phy0-sta0") {
      configured.insert("wireless");
      set_uci_opt("network.wireless", "interface");
      set_uci_opt("network.wireless.ifname", name);
      set_uci_opt("network.wireless.proto", dhcpWhenShared);
      set_uci_opt("network.wireless.metric", priority);
      ++wifi;
    } else {
      QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_ERROR, "unexpected wireless device").add("dev", name);
    }
  }
  // Sections no port claimed in the loop above are disabled. Kept sections return with the
  // imported package, so without this a removed modem's old section would still be active.
  for (const char* section : {"wireless", "wwan", "wdm", "cell0", "cell1"})
    if (configured.count(section) == 0) set_uci_opt(std::string("network.") + section + ".proto", "disabled");
  // One commit covers all the options set above.
  UCI::run({"commit", "network"}, nullptr, false);

  if (!isPlatformExpandableUSBPCIe(DeviceUtils::getPlatform())) return;
  // The old "cell-" entry goes before the new one is added, since its name holds the count and
  // variant: going from one modem to two would otherwise leave "cell-1-1" beside "cell-2-1".
  bool changed = DeviceUtils::removeCapabilityPartial("cell-");
  if (cellular > 0) {
    // The call stands to the left of || on purpose. With changed first, a true value would
    // short-circuit and the capability would never be added.
    changed = DeviceUtils::addCapability("3g", false) || changed;
    changed = DeviceUtils::addCapability("cell-" + std::to_string(cellular) + "-" + std::to_string(variant),
                                         false) ||
              changed;
  } else {
    changed = DeviceUtils::removeCapability("3g") || changed;
  }
  if (wifi > 0)
    changed = DeviceUtils::addCapability("wifi", false) || changed;
  else
    changed = DeviceUtils::removeCapability("wifi") || changed;
  // The capabilities are stored once, after all the changes, and only if one of the calls reported
  // a change.
  if (changed) DeviceUtils::writeCapabilities();
}
