/*
 * Writes an interface as JSON, converts its MAC to a number and keeps its address and netmask
 * together in one IPCidr.
 */
#include "vantor-common/platform/NetInterface.h"

#include <netinet/ether.h>

#include <sstream>
#include <stdexcept>

#include "vantor-common/platform/PortJson.h"

void NetInterface::toJson(std::ostream& out) const {
  out << '{';
  port_json::member(out, "name", name_, true);
  if (address_.isValid()) port_json::member(out, "ip", address_.toString(), false);
  if (mac_.isValid()) port_json::member(out, "mac", mac_.toString(), false);
  out << '}';
}

std::string NetInterface::toString() const {
  std::ostringstream os;
  toJson(os);
  return os.str();
}

long NetInterface::getMacAddressVal() const {
  const ether_addr* e = ::ether_aton(mac_.toString().c_str());
  if (e == nullptr) return 0;
  // Octets are joined high byte first: 00:00:00:00:01:02 gives 1 * 256 + 2 = 258.
  long value = 0;
  for (unsigned char byte : e->ether_addr_octet) value = (value << 8) | byte;
  return value;
}

void NetInterface::setIpAddress(const std::string& text) {
  // The prefix parser throws on a malformed length; this setter takes outside text.
  try {
    address_ = IPCidr(text);
  } catch (const std::invalid_argument&) {
    address_ = IPCidr();
  } catch (const std::out_of_range&) {
    address_ = IPCidr();
  }
}

// Keeps the address and replaces only the prefix length, so setIpAddress has to be called before
// it.
void NetInterface::setNetmask(const IPAddress& netmask) {
  address_ = IPCidr(address_.address(), netmask.netmaskPrefixLength());
}

// The kind and MTU found by setDriver take no part in equality.
bool NetInterface::operator==(const NetInterface& o) const {
  return name_ == o.name_ && address_ == o.address_ && index_ == o.index_ && mac_ == o.mac_;
}
