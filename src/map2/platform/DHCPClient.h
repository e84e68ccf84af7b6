// The overlay DHCP client's lease record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "map2/feature/FeatureTypes.h"
#include "vantor-common/qvl-basic/net/Route.h"

struct DHCPClient::Binding {
  int64_t portGroupId = 0;
  std::string ifname;
  std::string ns;
  IPCidr address;  // the leased prefix; invalid when there is no lease
  IPAddress server;
  std::vector<Route> routes;
  int64_t expires = 0;  // monotonic clock, microseconds
  uint16_t family = 0;
};

// For log lines: group, interface, namespace, lease and server.
std::ostream& operator<<(std::ostream& out, const DHCPClient::Binding& binding);
