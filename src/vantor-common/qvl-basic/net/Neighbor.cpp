/*
 * Builds neighbour entries from values, text or a JSON object and writes them out as JSON. The
 * constructors take the address family from the destination, so the two agree, and the setters
 * return the entry so that calls can be chained. serializeJson writes the object piece by piece
 * straight to the stream, and toJson collects the same output in a string.
 */
#include "vantor-common/qvl-basic/net/Neighbor.h"

#include <ostream>
#include <sstream>

#include "vantor-common/qvl-basic/json/JsonNode.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"

namespace {

// The first member opens the object and later ones start with a comma. Taking `value` as unsigned
// matters for the one-byte fields: streamed as uint8_t they would come out as characters instead
// of digits.
void writeNumber(std::ostream& out, const char* name, unsigned value, bool first) {
  out << (first ? "{\"" : ",\"") << name << "\":" << value;
}

void writeString(std::ostream& out, const char* name, const std::string& value) {
  out << ",\"" << name << "\":";
  // Interface names may hold quotes or backslashes; escaped, the object
  // still reads back.
  JsonUtil::encodeString(value, out, true);
}

}  // namespace

Neighbor::Neighbor(const MACAddress& lladdr, const IPAddress& destination, NeighborState state,
                   const std::string& ifname)
    : family_(static_cast<uint8_t>(destination.addressFamily())),
      state_(state),
      ifname_(ifname),
      destination_(destination),
      lladdr_(lladdr) {}

Neighbor::Neighbor(const std::string& lladdr, const std::string& destination, NeighborState state,
                   const std::string& ifname)
    : Neighbor(MACAddress(lladdr), IPAddress(destination), state, ifname) {}

Neighbor::Neighbor(const JsonNode* node) {
  // A null node leaves the defaults from the class, among them FLAG_USE in the flags.
  if (node == nullptr) return;
  lladdr_ = MACAddress(node->getStringValue("lladdr"));
  ifname_ = node->getStringValue("ifname");
  destination_ = IPAddress(node->getStringValue("destination"));
  family_ = static_cast<uint8_t>(destination_.addressFamily());
  // A member that is not a number reads as -1, so all bits end up set.
  if (node->get("state") != nullptr) state_ = static_cast<uint16_t>(node->getIntValue("state"));
  // An absent member keeps its default, so missing flags mean FLAG_USE and not 0. Present numbers
  // are cut to the field's width: 257 is stored as 1.
  if (node->get("flags") != nullptr) flags_ = static_cast<uint8_t>(node->getIntValue("flags"));
  if (node->get("type") != nullptr) type_ = static_cast<uint8_t>(node->getIntValue("type"));
}

Neighbor& Neighbor::setIfindex(unsigned ifindex) {
  ifindex_ = ifindex;
  return *this;
}

Neighbor& Neighbor::setBridgeIfname(const std::string& name) {
  bridge_ifname_ = name;
  return *this;
}

Neighbor& Neighbor::setState(NeighborState state) {
  state_ = state;
  return *this;
}

Neighbor& Neighbor::setFlags(NeighborFlag flags) {
  flags_ = flags;
  return *this;
}

bool Neighbor::operator==(const Neighbor& o) const {
  // The interface name and the state count, so the same address seen on two interfaces, or before
  // and after a state change, compares unequal.
  return family_ == o.family_ && state_ == o.state_ && lladdr_ == o.lladdr_ &&
         destination_ == o.destination_ && ifname_ == o.ifname_;
}

void Neighbor::serializeJson(std::ostream& out) const {
  // The family has to stay first, as this call alone writes the opening brace. The optional
  // strings below can rely on a member standing before their comma.
  writeNumber(out, "family", family_, true);
  writeNumber(out, "state", state_, false);
  writeNumber(out, "flags", flags_, false);
  writeNumber(out, "type", type_, false);
  if (destination_.isValid()) writeString(out, "destination", destination_.toString());
  if (lladdr_.isValid()) writeString(out, "lladdr", lladdr_.toString());
  if (!ifname_.empty()) writeString(out, "ifname", ifname_);
  if (!bridge_ifname_.empty()) writeString(out, "bridge_ifname", bridge_ifname_);
  out << '}';
}

std::string Neighbor::toJson() const {
  std::ostringstream os;
  serializeJson(os);
  return os.str();
}
