/*
 * Gives ports their text forms and their sort order. The table that reads type words knows more
 * types than the writer can express, so a type does not always survive a trip through text.
 * platformInterfaces sorts its result with the comparator, and the JSON writer prints one flat
 * object from the fields as they stand.
 */
#include <algorithm>
#include <cstdint>
#include <tuple>

#include "vantor-common/platform/NetInterface.h"
#include "vantor-common/platform/PortJson.h"

namespace {

struct TypeWord {
  const char* word;
  PortType type;
};

const TypeWord kTypeWords[] = {
    {"wired", PORT_TYPE_WIRED},   {"vlan", PORT_TYPE_VLAN},     {"cell", PORT_TYPE_CELL},
    {"wifi", PORT_TYPE_WIFI},     {"bridge", PORT_TYPE_BRIDGE}, {"bond", PORT_TYPE_BOND},
    {"taptun", PORT_TYPE_TAPTUN}, {"tap", PORT_TYPE_TAPTUN},    {"tun", PORT_TYPE_TAPTUN},
    {"team", PORT_TYPE_TEAM},     {"veth", PORT_TYPE_VETH},
};

}  // namespace

void Port::setHwID(const std::string& id) {
  hwId_ = id;
  // A MAC of 00:11:22:33:44:55 is stored as 00-11-22-33-44-55, and colons in a bus path change the
  // same way, so compare against the dashed form.
  std::replace(hwId_.begin(), hwId_.end(), ':', '-');
}

const char* Port::portTypeStr(PortType type) {
  switch (type) {
    case PORT_TYPE_VLAN:
      return "vlan";
    case PORT_TYPE_CELL:
      return "cell";
    case PORT_TYPE_WIFI:
      return "wifi";
    default:
      // Bridge, bond, taptun, team and veth ports also come out as wired, and str2Type cannot
      // recover their type from that word.
      return "wired";
  }
}

PortType Port::str2Type(const std::string& word) {
  for (const TypeWord& t : kTypeWords) {
    if (word == t.word) return t.type;
  }
  // Matching is exact and case-sensitive; an empty or unmatched word ends up here.
  return PORT_TYPE_WIRED;
}

bool Port::sortByPort(const Port& a, const Port& b) {
  // Unsigned on purpose: a negative (unplaced) number sorts after every real one.
  auto key = [](const Port& p) {
    return std::make_tuple(static_cast<uint32_t>(p.slotNum_), static_cast<uint32_t>(p.portNum_),
                           static_cast<uint32_t>(p.portVlanId_));
  };
  return key(a) < key(b);
}

void Port::toJson(std::ostream& out) const {
  out << '{';
  // The name has to stay first, because it is the one member written without a leading comma.
  port_json::member(out, "name", name_, true);
  port_json::member(out, "type", portTypeStr(type_), false);
  port_json::member(out, "mode", mode_, false);
  if (address_.isValid()) port_json::member(out, "ip", getIpAddress(), false);
  if (mac_.isValid()) port_json::member(out, "mac", mac_.toString(), false);
  port_json::number(out, "ifi", index_);
  port_json::number(out, "dev_id", deviceId_);
  port_json::number(out, "vendor_id", vendorId_);
  port_json::member(out, "bus_type", busType_, false);
  port_json::number(out, "slot", static_cast<uint32_t>(slotNum_));
  port_json::number(out, "port", static_cast<uint32_t>(portNum_));
  out << '}';
}
