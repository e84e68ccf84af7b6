// What the running kernel and its firewall tools support, found once by
// experiment inside throw-away network namespaces.
#pragma once

#include <iosfwd>

struct linux_net_capabilities {
  bool ipv4_transparent;
  bool ipv6_nat_masqurade;
  bool ipv6_route;
  bool ipv6_transparent;
};

extern "C" linux_net_capabilities detect_linux_net_capabilities();

std::ostream& operator<<(std::ostream& out, const linux_net_capabilities& caps);
