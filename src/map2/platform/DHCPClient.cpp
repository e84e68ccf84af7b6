/*
 * Supplies a client factory that makes nothing, so users of the result must handle null, and
 * writes a lease record as one log line.
 */
#include "map2/platform/DHCPClient.h"

#include <ostream>

DHCPClient* DHCPClient::makeInstance(Callback) {
  return nullptr;
}

std::ostream& operator<<(std::ostream& out, const DHCPClient::Binding& binding) {
  return out << "pg=" << binding.portGroupId << " if=" << binding.ifname << " ns=" << binding.ns
             << " address=" << binding.address << " server=" << binding.server;
}
