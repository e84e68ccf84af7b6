/*
 * Classifies interfaces by name prefix and translates between port positions and label names such
 * as port2 or vlan3.100. Building and parsing share one label table, in which row order matters.
 * Overlay interfaces carry their number in the name itself, and their network name is looked up in
 * a configuration file.
 */
#include <cstdlib>
#include <stdexcept>

#include "vantor-common/platform/PlatformLog.h"
#include "vantor-common/platform/PlatformUtils.h"
#include "vantor-common/qvl-basic/core/StringUtils.h"
#include "vantor-common/qvl-basic/files/ConfigUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"

// Two rows share the label port, and parsing takes the first, so a veth name is read back as
// wired. The null label makes platformPortName derive the word from the interface name, and the
// parser skips it.
const std::vector<std::pair<const char*, PortType>> PlatformUtils::portFileLabels = {
    {"port", PORT_TYPE_WIRED}, {"Cellular", PORT_TYPE_CELL}, {"WiFi", PORT_TYPE_WIFI},
    {"vlan", PORT_TYPE_VLAN},  {"port", PORT_TYPE_VETH},     {nullptr, PORT_TYPE_NONE},
};

namespace {

bool startsWithAny(const std::string& name, std::initializer_list<const char*> prefixes) {
  for (const char* p : prefixes)
    if (string_starts_with(name, p)) return true;
  return false;
}

}  // namespace

bool PlatformUtils::isWifiDev(const std::string& name) {
  return startsWithAny(name, {"wlan", "wifi", "mlan", "phy0-sta", "wlp"});
}

bool PlatformUtils::isCellularDev(const std::string& name) {
  return startsWithAny(name, {"cell", "wwan", "ppp"});
}

bool PlatformUtils::isOverlayVeth(const std::string& name) {
  // A name with an underscore is not an overlay port: enovl3 passes, enovl_3 does not.
  return string_starts_with(name, "enovl") && name.find('_') == std::string::npos;
}

// Any failed conversion, an out-of-range one included, is no number.
bool PlatformUtils::overlayVethPortNum(const std::string& name, int& number) {
  number = 0;
  // Five is the length of enovl. The prefix itself is not checked here, so callers must know what
  // kind of name they pass. enovl12 gives 12.
  if (name.size() <= 5) return false;
  try {
    number = std::stoi(name.substr(5));
  } catch (const std::exception&) {
    number = 0;
    return false;
  }
  return true;
}

bool PlatformUtils::overlayVethNetworkName(const std::string& name, std::string& network) {
  const std::string file = DeviceUtils::getConfigPath("velomar-constants.sh");
  if (!FileUtils::fileExists(file)) return false;
  ConfigUtils::Values values;
  if (!ConfigUtils::getConfig(file, values, '=')) return false;
  for (const auto& [key, value] : values) {
    if (value != name) continue;
    // Finds the key by its value, then swaps the ending: with abc_veth=enovl3 and abc_name=office,
    // enovl3 gives office. If the matching _name key is absent, the search stops with false.
    const auto at = key.find("_veth");
    if (at == std::string::npos) continue;
    auto it = values.find(key.substr(0, at) + "_name");
    if (it == values.end()) return false;
    network = it->second;
    return true;
  }
  return false;
}

std::string PlatformUtils::unknownPortTypeLabel(const std::string& name) {
  QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_WARN, "PlatformUtils::unknownPortTypeLabel() called")
      .add("dev", name);
  if (isWifiDev(name)) return "WiFi";
  if (isCellularDev(name)) return "Cellular";
  return "port";
}

std::string PlatformUtils::platformPortName(int slot, int port, int vlan, PortType type,
                                            const std::string& name) {
  std::string out;
  for (const auto& [label, rowType] : portFileLabels) {
    if (rowType != type) continue;
    out = label != nullptr ? label : unknownPortTypeLabel(name);
    break;
  }
  // Slot 1 is implied and left out. Slot 1 port 2 of type wired gives port2, slot 2 port 1 of type
  // cell gives Cellular2.1, and VLAN 100 on slot 1 port 3 gives vlan3.100.
  if (slot > 1) out += std::to_string(slot) + ".";
  out += std::to_string(port);
  if (vlan > 0) out += "." + std::to_string(vlan);
  return out;
}

bool PlatformUtils::platformParsePortName(const std::string& portName, int& slot, int& port, int& vlan,
                                          PortType& type) {
  // These defaults stand for whatever the name leaves out, notably slot 1. The type is written
  // only once a label matches.
  slot = 1;
  port = 0;
  vlan = 0;
  const char* found = nullptr;
  for (const auto& [label, rowType] : portFileLabels) {
    if (label == nullptr || !string_starts_with(portName, label)) continue;
    found = label;
    type = rowType;
    break;
  }
  if (found == nullptr) return false;
  const std::vector<std::string> pieces = split_string(portName.substr(std::string(found).size()), '.');
  if (pieces.empty()) {
    // A bare Cellular or WiFi means slot 2, port 1; the other labels need a number.
    if (portName != "Cellular" && portName != "WiFi") return false;
    slot = 2;
    port = 1;
    return true;
  }
  if (pieces.size() == 1) {
    port = std::atoi(pieces[0].c_str());
    return true;
  }
  // VLAN names are read from the end, since the slot in front is optional: vlan3.100 is port 3 in
  // slot 1, vlan2.3.100 is port 3 in slot 2. For other labels two pieces mean slot and port, so
  // port2.5 is port 5 in slot 2.
  if (type == PORT_TYPE_VLAN) {
    vlan = static_cast<int>(std::stol(pieces.back()));
    port = static_cast<int>(std::stol(pieces[pieces.size() - 2]));
    if (pieces.size() == 3) slot = static_cast<int>(std::stol(pieces[0]));
    return true;
  }
  slot = static_cast<int>(std::stol(pieces[0]));
  port = static_cast<int>(std::stol(pieces[1]));
  return true;
}
