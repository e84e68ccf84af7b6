#include "map2/platform/DHCPClient.h"

#include <ostream>

DHCPClient* DHCPClient::makeInstance(Callback) {
  return nullptr;
}

std::ostream& operator<<(std::ostream& out, const DHCPClient::Binding&) {
  return out;
}
