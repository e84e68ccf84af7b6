// The source side of a port forward: address (unspecified for any), protocol
// name and port. Stands in for the overlay model's key of port-forward maps
// until that model is in this tree; the two have the same fields, order and
// text form.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <tuple>

#include "vantor-common/qvl-basic/net/SockAddr.h"

struct PortForwardSource {
  PortForwardSource() = default;
  PortForwardSource(const IPAddress& address, const std::string& protocol, uint16_t p)
      : ip(address), proto(protocol), port(p) {}

  IPAddress ip;
  std::string proto;
  uint16_t port = 0;

  bool operator<(const PortForwardSource& o) const {
    return std::tie(ip, proto, port) < std::tie(o.ip, o.proto, o.port);
  }
  bool operator==(const PortForwardSource& o) const {
    return ip == o.ip && proto == o.proto && port == o.port;
  }
};

// "10.1.2.3 tcp/53"
inline std::ostream& operator<<(std::ostream& out, const PortForwardSource& s) {
  return out << s.ip << ' ' << s.proto << '/' << s.port;
}
