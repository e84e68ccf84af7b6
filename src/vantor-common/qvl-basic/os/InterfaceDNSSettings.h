// The DNS settings the manager gives one overlay interface.
#pragma once

#include <string>
#include <vector>

struct InterfaceDNSSettings {
  // Empty for none.
  std::string searchDomain;
  // Dotted IPv4 addresses, in order of preference.
  std::vector<std::string> dnsServers;
};
