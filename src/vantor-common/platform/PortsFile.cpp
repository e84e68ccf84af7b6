/*
 * Converts between a ports file and Port objects, where a line reads LABEL=INTERFACE,MODE and then
 * attributes as key:value fields. The reading functions get the raw lines from ConfigUtils and
 * pass them through eachPort to parsePortLine, so they share one rule for which lines count. They
 * differ in what they keep: a sorted list, a map by interface name, or the one port asked for.
 * Writing goes the other way and first checks the texts of all ports, so a refusal comes before
 * any output.
 */
#include <algorithm>
#include <fstream>
#include <istream>
#include <ostream>
#include <stdexcept>

#include "vantor-common/platform/PlatformLog.h"
#include "vantor-common/platform/PlatformUtils.h"
#include "vantor-common/qvl-basic/core/StringUtils.h"
#include "vantor-common/qvl-basic/core/TextConversions.h"
#include "vantor-common/qvl-basic/files/ConfigUtils.h"

namespace {

// A dev_id or vendor_id: digits as std::stoul reads them, low 32 bits kept.
// False for a value out of range, which is skipped.
bool readId(const std::string& value, uint32_t& id) {
  try {
    // Reading stops at the first character that is not a digit, so "12ab" gives 12.
    id = static_cast<uint32_t>(std::stoul(value, nullptr, 10));
  } catch (const std::invalid_argument& e) {
    QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_WARN,
            "Error reading device ID from ports file. Invalid Argument exception")
        .add("ex", e.what());
    // Text without leading digits still counts as read and gives id 0, a value writePorts leaves
    // out.
    id = 0;
  } catch (const std::out_of_range& e) {
    QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_ERROR, "ports file id out of range").add("value", value);
    return false;
  }
  return true;
}

std::string replaced(std::string text, char from, char to) {
  std::replace(text.begin(), text.end(), from, to);
  return text;
}

// Texts that would end a field, a line or the value early.
bool writable(const std::string& text) {
  return text.find_first_of(",#\r\n") == std::string::npos;
}

// Texts holding ",", "#" or a line end would read back as other fields,
// a comment or another port: such ports are refused, nothing is written.
bool allWritable(const std::vector<Port>& ports) {
  for (const Port& p : ports) {
    // The label is not among these texts because writePorts does not write it; it builds the part
    // before "=" from slot, number, VLAN, type and name.
    for (const std::string* text :
         {&p.getName(), &p.getMode(), &p.getZone(), &p.getMedia(), &p.getBusType(), &p.getHwID()}) {
      if (writable(*text)) continue;
      QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_ERROR,
              "port text would not read back from the ports file")
          .add("port", p.getName())
          .add("text", *text);
      return false;
    }
  }
  return true;
}

// Every line as a fresh port, in port-name order; unreadable lines skipped.
template <typename Fn>
void eachPort(const ConfigUtils::Values& lines, Fn&& fn) {
  for (const auto& [name, value] : lines) {
    // Made anew for each line, so attributes absent from one line are not inherited from the line
    // before.
    Port port;
    if (PlatformUtils::parsePortLine(name, value, port)) fn(port);
  }
}

bool parseNumber(const std::string& text, int& out) {
  try {
    // Trailing text is ignored, so "3x" gives 3. On failure out keeps its earlier value.
    out = std::stoi(text);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

}  // namespace

// For port1=eth0,lan,prio:5 the label is "port1", the name "eth0", the mode "lan" and the priority
// 5. On false the port may already be partly filled, so the caller has to discard it.
bool PlatformUtils::parsePortLine(const std::string& portName, const std::string& value, Port& port) {
  const std::vector<std::string> fields = split_string(value, ',');
  if (fields.empty() || fields[0].empty()) {
    QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_ERROR, "ports file line without interface")
        .add("port", portName);
    return false;
  }
  port.setLabel(portName);
  port.setName(fields[0]);
  port.setMode(fields.size() > 1 ? fields[1] : std::string());
  // Slot 1 stands when platformParsePortName returns false; type and number then stay as they were
  // in the port passed in.
  port.setSlotNum(1);
  int slot = 1, num = 0, vlan = 0;
  PortType type = PORT_TYPE_NONE;
  try {
    if (platformParsePortName(portName, slot, num, vlan, type)) {
      port.setType(type);
      port.setSlotNum(slot);
      port.setPortNum(num, vlan);
    }
  } catch (const std::exception&) {
    QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_ERROR, "ports file port name holds no number")
        .add("port", portName);
    return false;
  }
  // Fields 0 and 1 go by position, the rest by key in any order. A bad attribute is skipped on its
  // own and the port is kept.
  for (size_t i = 2; i < fields.size(); ++i) {
    std::string key;
    std::string val;
    if (!split_string(fields[i], key, val, ":")) {
      QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_ERROR, "error parsing port attribute")
          .add("elem", fields[i]);
      continue;
    }
    if (key == "zone") {
      port.setZone(val);
    } else if (key == "prio") {
      int prio = 0;
      if (parse_decimal32(prio, val)) port.setPriority(prio);
    } else if (key == "media") {
      port.setMedia(val);
    } else if (key == "mac") {
      // The file holds the address with dashes because ":" already separates key from value;
      // writePorts makes the opposite change.
      port.setMacAddress(replaced(val, '-', ':'));
    } else if (key == "bus_type") {
      port.setBusType(val);
    } else if (key == "hwid") {
      port.setHwID(val);
    } else if (key == "vendor_id" || key == "dev_id") {
      uint32_t id = 0;
      if (!readId(val, id)) continue;
      if (key == "vendor_id")
        port.setVendorId(id);
      else
        port.setDeviceId(id);
    } else {
      QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_WARN, "unsupported port attribute").add("key", key);
    }
  }
  return true;
}

bool PlatformUtils::readPorts(std::vector<Port>& ports, const std::string& path) {
  ConfigUtils::Values lines;
  if (!ConfigUtils::getConfig(path, lines, '=')) return false;
  eachPort(lines, [&](Port& port) { ports.push_back(port); });
  // Entries the caller already had in the vector are kept and sorted together with the new ones.
  std::sort(ports.begin(), ports.end(), Port::sortByPort);
  return true;
}

bool PlatformUtils::readPortMap(std::map<std::string, Port>& ports, const std::string& path) {
  std::ifstream in(path);
  if (!in.is_open()) return false;
  return readPortMap(ports, in);
}

bool PlatformUtils::readPortMap(std::map<std::string, Port>& ports, std::istream& in) {
  ConfigUtils::Values lines;
  if (!ConfigUtils::getConfig(in, lines, '=')) return false;
  // The key is the interface name, not the label. emplace keeps an existing entry, so when two
  // lines name eth0 the first one visited wins, as does an entry that was in the map before the
  // call.
  eachPort(lines, [&](Port& port) { ports.emplace(port.getName(), port); });
  return true;
}

bool PlatformUtils::writePorts(const std::vector<Port>& ports, const std::string& path) {
  // Must come before the file is opened: trunc empties it at once, and a refused port would
  // otherwise cost the old contents.
  if (!allWritable(ports)) return false;
  std::ofstream out(path, std::ios::out | std::ios::trunc);
  if (!out.good()) return false;
  return writePorts(ports, out);
}

bool PlatformUtils::writePorts(const std::vector<Port>& ports, std::ostream& out) {
  if (!out.good()) return false;
  // Checked here too, since callers can reach this overload directly with their own stream.
  if (!allWritable(ports)) return false;
  for (const Port& p : ports) {
    out << platformPortName(p.getSlotNum(), p.getPortNum(), p.getVlanID(), p.getType(), p.getName()) << "="
        << p.getName() << "," << (p.getMode().empty() ? std::string("disabled") : p.getMode());
    if (!p.getZone().empty()) out << ",zone:" << p.getZone();
    if (p.getPriority() > 0) out << ",prio:" << p.getPriority();
    if (!p.getMedia().empty()) out << ",media:" << p.getMedia();
    if (p.getMacAddress().isValid()) out << ",mac:" << replaced(p.getMacAddress().toString(), ':', '-');
    if (!p.getBusType().empty()) out << ",bus_type:" << p.getBusType();
    if (!p.getHwID().empty()) out << ",hwid:" << p.getHwID();
    if (p.getVendorId() != 0) out << ",vendor_id:" << p.getVendorId();
    if (p.getDeviceId() != 0) out << ",dev_id:" << p.getDeviceId();
    out << std::endl;
  }
  out.flush();
  return true;
}

bool PlatformUtils::loadPort(const std::string& portName, Port& port, const std::string& path) {
  // These prefixes mark a label, compared as a whole with the stored one. Other names are read as
  // numbers: "2" is port 2 in slot 1, "2.3" is slot 2 port 3, and "2.3.10" adds VLAN 10.
  const bool labelled = portName.compare(0, 4, "port") == 0 || portName.compare(0, 4, "WiFi") == 0 ||
                        portName.compare(0, 4, "vlan") == 0 || portName.compare(0, 8, "Cellular") == 0;
  int slot = 1, num = 1, vlan = 0;
  if (!labelled) {
    const auto dot = portName.find('.');
    bool ok = true;
    if (dot == std::string::npos) {
      ok = parseNumber(portName, num);
    } else {
      const auto dot2 = portName.find('.', dot + 1);
      ok = parseNumber(portName.substr(0, dot), slot) &&
           parseNumber(
               portName.substr(dot + 1, dot2 == std::string::npos ? std::string::npos : dot2 - dot - 1),
               num) &&
           (dot2 == std::string::npos || parseNumber(portName.substr(dot2 + 1), vlan));
    }
    if (!ok) {
      QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_ERROR, "port name holds no number")
          .add("port", portName);
      return false;
    }
  }
  ConfigUtils::Values lines;
  if (!ConfigUtils::getConfig(path, lines, '=')) return false;
  bool found = false;
  eachPort(lines, [&](Port& candidate) {
    // eachPort has no early stop, so this flag makes the first match win. Without a match the
    // caller's port stays untouched.
    if (found) return;
    const bool match = labelled ? candidate.getLabel() == portName
                                : (candidate.getSlotNum() == slot && candidate.getPortNum() == num &&
                                   candidate.getVlanID() == vlan);
    if (!match) return;
    port = candidate;
    found = true;
  });
  return found;
}
