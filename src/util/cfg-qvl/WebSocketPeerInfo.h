// How to reach a peer through its websocket relay: the relay's host name and
// port, the candidate addresses and the local links that may carry the
// connection, with a cursor that hands out one (link, address) candidate
// per connection attempt. Header only: the daemon's transport uses it
// without linking the plug-in.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "util/cfg-qvl/LinkManagerStatus.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"

class WebSocketPeerInfo {
 public:
  WebSocketPeerInfo() = default;
  WebSocketPeerInfo(std::string host_name, int relay_port, std::vector<IPAddress> candidates,
                    std::vector<LinkInfo> local_links)
      : host(std::move(host_name)),
        port(relay_port == 0 ? 443 : relay_port),
        addresses(std::move(candidates)),
        links(std::move(local_links)) {}

  // A moved-to object starts again at the first candidate, whatever the
  // source's cursors were.
  WebSocketPeerInfo(WebSocketPeerInfo&& o) noexcept
      : host(std::move(o.host)), port(o.port), addresses(std::move(o.addresses)), links(std::move(o.links)) {}
  WebSocketPeerInfo& operator=(WebSocketPeerInfo&& o) noexcept {
    host = std::move(o.host);
    port = o.port;
    addresses = std::move(o.addresses);
    links = std::move(o.links);
    address_cursor = 0;
    link_cursor = 0;
    return *this;
  }
  WebSocketPeerInfo(const WebSocketPeerInfo&) = delete;
  WebSocketPeerInfo& operator=(const WebSocketPeerInfo&) = delete;

  // The next (interface name, address) to try. Without links every address
  // in turn with an empty name; with links, link by link, each address of
  // the link's family. Exhausted: (empty, invalid address) from then on.
  std::pair<std::string, IPAddress> next() {
    if (links.empty()) {
      if (address_cursor < addresses.size()) return {std::string(), addresses[address_cursor++]};
      return {std::string(), IPAddress::INVALID_ADDRESS};
    }
    while (link_cursor < links.size()) {
      const LinkInfo& link = links[link_cursor];
      while (address_cursor < addresses.size()) {
        const IPAddress& a = addresses[address_cursor++];
        if (a.addressFamily() == link.ip.addressFamily()) return {link.iface, a};
      }
      address_cursor = 0;
      ++link_cursor;
    }
    return {std::string(), IPAddress::INVALID_ADDRESS};
  }

  std::string host;
  int port = 0;
  std::vector<IPAddress> addresses;
  std::vector<LinkInfo> links;
  size_t address_cursor = 0;
  size_t link_cursor = 0;
};

inline std::ostream& operator<<(std::ostream& os, const WebSocketPeerInfo& info) {
  os << info.host << ':' << info.port;
  for (const IPAddress& a : info.addresses) os << ' ' << a;
  for (const LinkInfo& l : info.links) os << ' ' << l.iface;
  return os;
}
