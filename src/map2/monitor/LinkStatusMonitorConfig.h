// The link status monitor "lm_linkstat": one monitor for every underlay
// link. A run collects, per device name, whether the link is up and running,
// its addresses, default gateways and name servers per family; when the run
// is handed back, updateMonitorResults moves those findings into each link
// of the link manager and says whether the link changed.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "map2/monitor/LMRunConfiguration.h"
#include "map2/monitor/Monitorable.h"

class JsonHash;
class JsonNode;

// A link that remembers the kernel's interface index between runs, so a
// re-created interface is noticed even when nothing else about it changed.
class InterfaceIndexed {
 public:
  virtual ~InterfaceIndexed() = default;
  // -1 until the first run saw the link.
  virtual int getIfIndex() const = 0;
  virtual void setIfIndex(int index) = 0;
};

class LinkStatusMonitorConfig : public LMRunConfiguration {
 public:
  using Settings = std::map<std::string, std::string>;

  // Takes the monitor's id and its definition's "debug".
  LinkStatusMonitorConfig(Monitor* monitor, Callback callback);

  // The monitor's definition: {"ident": "lm_linkstat", "internal": true,
  // "params": {"freq_s": n}} with "debug": true when the local setting
  // "debug" is "true". n comes from the section's "freq_s", else the local
  // setting "lm_linkstat.freq_s", else 60. The caller owns the result.
  static JsonHash* createConfig(const JsonNode* section, const Settings& settings);

  // Only logs: the platform variant collects the tables.
  void exec() override;
  const std::string& getLinkId() const override;
  bool updateMonitorResults(Monitorable* link, Monitor* monitor) override;
  unsigned short getAddressFamily() override { return 0; }
  // Only logs here: the platform variant reads the resolver configuration.
  virtual void getDnsServers(Monitorable* link, std::vector<IPAddress>& servers4,
                             std::vector<IPAddress>& servers6);

  // Per device name; rebuilt by every run.
  std::map<std::string, bool> linkUp;
  std::map<std::string, std::vector<IPCidr>> addrs4;
  std::map<std::string, std::vector<IPCidr>> addrs6;
  std::map<std::string, std::vector<IPAddress>> dns4;
  std::map<std::string, std::vector<IPAddress>> dns6;
  std::map<std::string, IPAddress> gateway4;
  std::map<std::string, IPAddress> gateway6;

 protected:
  bool updateAddrs(Monitorable* link, unsigned short family);
  bool updateGateway(Monitorable* link, unsigned short family);
  bool updateDNS(Monitorable* link, unsigned short family);
};

// The Linux run: the kernel's links, addresses and default routes through
// netlink, the name servers of "/etc/resolv.conf", and the interface index
// of every link.
class LinkStatusMonitorConfigOwrt : public LinkStatusMonitorConfig {
 public:
  LinkStatusMonitorConfigOwrt(Monitor* monitor, Callback callback);

  // Collects the tables for every link the link manager hands out.
  void exec() override;
  // The base comparison, then the interface index: a new index marks the
  // link force-notify and counts as a change.
  bool updateMonitorResults(Monitorable* link, Monitor* monitor) override;
  // The same servers for every link.
  void getDnsServers(Monitorable* link, std::vector<IPAddress>& servers4,
                     std::vector<IPAddress>& servers6) override;

  // Appends the "nameserver " lines of the resolver file, IPv4 and IPv6
  // apart, in file order; loopback servers are left out, other text is
  // logged. A file that cannot be read gives none.
  static void readResolvConfLinux(std::vector<IPAddress>& servers4, std::vector<IPAddress>& servers6,
                                  const std::string& path = "/etc/resolv.conf");

  // Interface index per device name, -1 for a device the kernel lacks.
  std::map<std::string, int> ifIndex;
};
