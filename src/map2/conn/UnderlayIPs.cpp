/*
 * Turns a JSON array of underlay addresses into a list of entries and back. Boolean members and
 * the port type become bits of one flags word on reading and are written out from those bits
 * again. Input that cannot be read marks the whole object invalid, after which the JSON output is
 * an empty array and the legacy address is empty, whatever the list holds.
 */
#include "map2/conn/UnderlayIPs.h"

#include <sys/socket.h>

#include <memory>

#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"

UnderlayIP::UnderlayIP(const std::string& address_, const std::string& port_, int priority_, uint16_t flags_)
    : address(address_), port(port_), priority(priority_), flags(flags_) {}

UnderlayIP::UnderlayIP(const IPAddress& address_, const std::string& port_, int priority_, uint16_t flags_)
    : address(address_), port(port_), priority(priority_), flags(flags_) {}

// Adds a bit and clears none; a type other than the two known ones leaves the flags as they are.
void UnderlayIP::setPortType(const std::string& type) {
  if (type == "cell")
    flags |= PORT_CELL;
  else if (type == "wifi")
    flags |= PORT_WIFI;
}

std::ostream& operator<<(std::ostream& out, const UnderlayIP& ip) {
  return out << ip.address.toString() << ':' << ip.port << '[' << ip.priority << ']';
}

UnderlayIPs::UnderlayIPs(const JsonArray* array) {
  parseConfig(array);
}

// Appends in the order of the array without sorting by priority. The first bad entry ends the
// reading: entries before it stay in the list, but the object counts as invalid from then on, and
// clear() does not lift that mark.
void UnderlayIPs::parseConfig(const JsonArray* array) {
  if (!array) {
    invalid_ = true;
    return;
  }
  for (const JsonNode* node : *array) {
    if (!node || node->getType() != 0) {
      invalid_ = true;
      return;
    }
    const auto* entry = static_cast<const JsonHash*>(node);
    const std::string& ip = entry->getStringValue("ip");
    if (ip.empty()) {
      invalid_ = true;
      return;
    }
    UnderlayIP u(ip, entry->getStringValue("port_number"), entry->getIntValue("priority"), 0);
    u.setPortType(entry->getStringValue("port_type"));
    if (entry->getBoolValue("map")) u.flags |= UnderlayIP::MAP;
    if (entry->getBoolValue("bypass")) u.flags |= UnderlayIP::BYPASS;
    if (entry->getBoolValue("ha")) u.flags |= UnderlayIP::HA;
    // A missing "publish" means published; only an explicit false sets the bit.
    if (entry->contains("publish") && !entry->getBoolValue("publish")) u.flags |= UnderlayIP::NO_PUBLISH;
    list_.push_back(u);
  }
}

void UnderlayIPs::addIP(const UnderlayIP& ip) {
  for (auto it = list_.begin(); it != list_.end(); ++it) {
    // The strict comparison puts a new entry behind its equals: adding 20 to 30, 20, 10 places it
    // just before the 10.
    if (it->priority < ip.priority) {
      list_.insert(it, ip);
      return;
    }
  }
  list_.push_back(ip);
}

void UnderlayIPs::addIP(const std::string& address, const std::string& port, int priority) {
  addIP(UnderlayIP(address, port, priority, 0));
}

// The caller owns the returned array, which is never null.
JsonArray* UnderlayIPs::toJson() const {
  auto* array = new JsonArray;
  if (invalid_) return array;
  for (const auto& u : list_) {
    auto* o = new JsonHash;
    o->add("ip", u.address.toString());
    if (!u.port.empty()) o->add("port_number", u.port);
    o->add("priority", u.priority);
    if (u.flags & UnderlayIP::PORT_CELL)
      o->add("port_type", "cell");
    else if (u.flags & UnderlayIP::PORT_WIFI)
      o->add("port_type", "wifi");
    if (u.flags & UnderlayIP::MAP) o->add("map", true);
    if (u.flags & UnderlayIP::BYPASS) o->add("bypass", true);
    if (u.flags & UnderlayIP::HA) o->add("ha", true);
    if (u.flags & UnderlayIP::NO_PUBLISH) o->add("publish", false);
    if (u.address.addressFamily() == AF_INET6) o->add("ipv6", true);
    o->add("active", true);
    array->push_back(o);
  }
  return array;
}

std::string UnderlayIPs::asJson() const {
  std::unique_ptr<JsonArray> array(toJson());
  return array->toString();
}

// Searches the whole list instead of taking its head, since parsed entries need not be sorted.
// Negative priorities are left out, and the first of several equal ones wins. With no match the
// result is empty.
std::string UnderlayIPs::getLegacyIpv4Addr() const {
  if (invalid_) return {};
  const UnderlayIP* best = nullptr;
  for (const auto& u : list_) {
    if (u.address.addressFamily() != AF_INET || u.priority < 0) continue;
    if (!best || u.priority > best->priority) best = &u;
  }
  return best ? best->address.toString() : std::string();
}
