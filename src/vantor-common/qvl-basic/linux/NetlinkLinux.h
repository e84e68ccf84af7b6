// Reading and changing the kernel's links, addresses, routes and neighbours
// over routing netlink. Each object has its own socket, interface cache and
// lock, and acts in the network namespace that was current for the thread
// that made it. Every operation returns true when the kernel acknowledged
// the request or ended the dump; on failure errno holds the cause.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vantor-common/qvl-basic/net/IPTrie.h"
#include "vantor-common/qvl-basic/net/Neighbor.h"
#include "vantor-common/qvl-basic/net/Route.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"

class JsonArray;
class JsonHash;

class Netlink {
 public:
  using Route = ::Route;

  // One link as the kernel reports it.
  struct LinkInfo {
    LinkInfo() = default;
    explicit LinkInfo(uint32_t index) : ifindex(index) {}

    uint32_t ifindex = 0;
    std::string ifname;
    MACAddress mac;
    uint32_t mtu = 0;
    bool up = false;
    bool running = false;
    uint32_t master_ifindex = 0;
    std::string master_ifname;
    uint64_t rx_bytes = 0;
    uint64_t tx_bytes = 0;
    uint64_t rx_packets = 0;
    uint64_t tx_packets = 0;
    uint64_t rx_dropped = 0;
    uint64_t tx_dropped = 0;
  };

  class Implementation;
  // Follows link, address, route and neighbour events of namespaces.
  class Monitor;

  // Throws std::system_error when the interface cache's socket cannot be made.
  Netlink();
  ~Netlink();
  Netlink(const Netlink&) = delete;
  Netlink& operator=(const Netlink&) = delete;

  // Routes of one table (empty: main; "unspec" or 0: all), family (0: all),
  // interface (empty: all) and protocol (0: all).
  bool readRoutes(const std::function<void(const Route&)>& handler, int family, const std::string& ifname,
                  const std::string& table, uint16_t proto);
  // Keyed by target text; the first route of a target stays.
  bool readRoutes(std::map<std::string, Route>& routes, int family, const std::string& ifname,
                  const std::string& table, uint16_t proto);
  // The last route of a target wins; targets that are no IP prefix are skipped.
  bool readRoutes(IPTrie<Route>& routes, int family, const std::string& ifname, const std::string& table,
                  uint16_t proto);
  bool readDefaultRoutes(std::string& ifname, std::string& target, std::string& gateway, int family);
  bool getRoute(int unused, const std::string& dest, std::string& ifname, std::string& target,
                std::string& gateway, const std::string& table);

  bool readAddrs(const std::string& ifname, const std::function<void(const IPCidr&)>& handler,
                 uint16_t family);
  bool readAddrs(const std::string& ifname, std::vector<IPCidr>& addrs, uint16_t family);

  bool readLinks(const std::function<void(const LinkInfo&)>& handler);
  bool readLinks(std::vector<LinkInfo>& links);
  bool getLinkInfo(const std::string& name, LinkInfo& info);

  // state and flag do not filter; callers filter the results themselves.
  bool readNeighbors(const std::function<void(const Neighbor&)>& handler, Neighbor::NeighborFamily family,
                     Neighbor::NeighborState state, const std::string& ifname, bool flag);
  bool readNeighbors(std::vector<Neighbor>& neighbors, Neighbor::NeighborFamily family,
                     Neighbor::NeighborState state, const std::string& ifname, bool flag);

  bool addRoute(const Route& route, const std::string& ifname, bool replace);
  bool delRoute(const Route& route, const std::string& ifname);
  bool addAddr(const std::string& ifname, const IPCidr& addr);
  bool delAddr(const std::string& ifname, const IPCidr& addr);
  bool addBridge(const std::string& name, bool stp, bool nf);
  bool addVlan(const std::string& name, const std::string& parent, uint16_t vlanId);
  bool addDummy(const std::string& name);
  bool setLinkUpDown(const std::string& name, bool up);
  bool setLinkNS(const std::string& name, const std::string& ns);
  bool setLinkMAC(const std::string& name, const MACAddress& mac);
  // An empty master name releases the link from its master.
  bool setLinkMaster(const std::string& name, const std::string& master);
  bool setLinkMTU(const std::string& name, uint32_t mtu);
  bool delLink(const std::string& name);
  bool addNeighbor(const Neighbor& neighbor, const std::string& ifname, bool replace);
  bool delNeighbor(const Neighbor& neighbor, const std::string& ifname);

  // Removes the routes of protocol 139 from the main table.
  static void destroy();

  // Wi-Fi over generic netlink "nl80211", each call on a socket of its own
  // in the calling thread's namespace. Every object the kernel reports for
  // the interface replaces info (the last one wins).
  static bool getWirelessInterfaceInfo(const std::string& ifname, std::unique_ptr<JsonHash>& info);
  static bool getWirelessInterfaceInfo(std::unique_ptr<JsonArray>& infos);
  static bool getCurrentWirelessInterfaceName(std::string& ifname);
  // Blocks until the kernel reports the end of a scan, or a time limit.
  static bool scanWireless(const std::string& ifname, std::unique_ptr<JsonArray>& bsses);
  // station must hold an object; the station's keys are added to it.
  static bool getWirelessStationInfo(const std::string& ifname, const std::string& bssid,
                                     std::unique_ptr<JsonHash>& station);

 private:
  std::unique_ptr<Implementation> impl;
};

extern "C" void rtnl_routes_finalize();
