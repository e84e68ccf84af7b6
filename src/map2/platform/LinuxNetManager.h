// The network manager: turns the links of "platform.json" into the device's
// port groups, keeps them by link id, tears them down again, answers the
// platform feature's questions about them, and publishes what it built (the
// statistics tables ".overlay" and "device_map", the state file "ul_info").
//
// Lock order: the platform feature's lock, then `mutex`, then a group's own.
// The static naming functions reach the groups through the platform feature,
// which takes `mutex`: never call them while holding it. Nothing holding
// `mutex` asks the platform feature for its configuration either: the caller
// passes it in (generatePortGroupMapping). The features hear "bridge up"
// after `mutex` is let go: theirs come before it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "map2/platform/DHCPClient.h"
#include "map2/platform/DeviceMappingInfo.h"
#include "map2/platform/NetManagerLinks.h"
#include "map2/platform/PortGroup.h"
#include "vantor-common/overlay/M2OverlayConfig.h"
#include "vantor-common/platform/PlatformConfig.h"
#include "vantor-common/qvl-basic/core/Mutex.h"
#include "vantor-common/qvl-basic/net/IPTrie.h"
#include "vantor-common/qvl-basic/tmstat/tmcol.h"
#include "vantor-common/qvl-basic/tmstat/tmstat_classes.h"

// One row of getPortGroupInterfaces.
struct PortGroupInterfaceInfo {
  PortGroupInterfaceInfo(const std::string& ifname, const std::string& role, int portGroupId,
                         const std::string& ns)
      : ifname(ifname), role(role), portGroupId(portGroupId), ns(ns) {}

  std::string ifname;
  std::string role;  // the link's role, or "disabled"
  int portGroupId;   // the link's id, or -1
  std::string ns;
};

// The device's own LSI and HIT as host prefixes: from the configuration
// cache, or from the device identity when the cache lacks either.
std::vector<IPCidr> localLsiPrefixes();

class LinuxNetManager {
 public:
  // A row of ".overlay": one per port group.
  struct ovl_stat {
    ovl_stat() = default;
    ovl_stat(const std::shared_ptr<PortGroup>& group, const LinkConfig& link);
    static const tmcol* cols();

    uint32_t id;
    uint32_t index;
    char ns[48];
    char role[12];
    char interfaces[64];
  };

  // A row of "device_map": one per device the overlay knows.
  struct device_map_stat {
    device_map_stat() = default;
    explicit device_map_stat(const DeviceMappingInfo& info);
    static const tmcol* cols();

    int64_t id;
    char public_ip[50];
    char private_ip[50];
    char ident[256];
    char port_groups[64];
    uint8_t nat_bcast;
    uint8_t bypass;
    uint8_t mac_lockdown;
    uint8_t mac[6];
    char port_forwards[256];
  };

  LinuxNetManager();
  virtual ~LinuxNetManager();
  LinuxNetManager(const LinuxNetManager&) = delete;
  LinuxNetManager& operator=(const LinuxNetManager&) = delete;

  void initialize(const PlatformConfig* config);
  bool isConfigured() const;

  // Rebuilds every port group from the configuration; the previous groups
  // are released, not torn down. True when it ran to its end.
  bool setupPortGroups(const PlatformConfig& config, bool publish) EXCLUDES(mutex);
  // Feeds one new group from its link and configures it.
  void setupPortGroup(const PlatformConfig& config, const LinkConfig& link,
                      const std::shared_ptr<PortGroup>& group) REQUIRES(mutex);
  // Creates the missing VLAN interfaces and sets the interfaces' MTUs in the
  // calling thread's namespace; failures are logged and skipped.
  static bool createVlans(const PlatformConfig& config);
  // Null `config`: "platform.json" of the configuration folder. `links`
  // (may be null) names links to delete afterwards.
  void tearDownPortGroups(const PlatformConfig* config, const std::vector<std::string>* links)
      EXCLUDES(mutex);
  // The same with `mutex` held by the caller.
  void tearDownPortGroups(const PlatformConfig& config, const std::vector<std::string>* links)
      REQUIRES(mutex);

  static std::string bridgeInterfaceName(const PlatformConfig& config, const LinkConfig& link);
  static std::string underlayBridgeInterfaceName(const PlatformConfig& config, const LinkConfig& link);
  static std::string overlayNamespace(const PlatformConfig& config, const LinkConfig& link, int unused);
  static std::string tapDeviceName(const PlatformConfig& config, const LinkConfig& link, int unused);
  // Null `config`: "platform.json" of the configuration folder.
  static void getPortGroupInterfaces(const PlatformConfig* config, std::vector<PortGroupInterfaceInfo>& out);

  // The overlay configuration of the groups. configurePortGroups computes
  // every group's addresses, routes, local devices and port forwards, hands
  // them over and marks every group dirty; applyPortGroupSettings then
  // configures the dirty ones (true when none failed, a retry is asked for
  // otherwise); reloadOverlayFirewall configures every group again and
  // empties the connection tracking of those with a namespace of their own.
  void configurePortGroups(const PlatformConfig& config, const M2OverlayConfig& overlay) EXCLUDES(mutex);
  bool applyPortGroupSettings() EXCLUDES(mutex);
  void reloadOverlayFirewall() EXCLUDES(mutex);
  // Tells the features the bridges are up.
  void notifyOverlayConfig() EXCLUDES(mutex);
  // Tells the daemon which devices sit behind which group; `platform` gives
  // the default bypass link (null: none). The caller reads it before, since
  // the platform feature's lock comes first.
  void generatePortGroupMapping(const PlatformConfig* platform) EXCLUDES(mutex);

  // Publishing.
  void publishDeviceMap() REQUIRES(mutex);
  void externalize(const PlatformConfig& config) REQUIRES(mutex);

  // Queries.
  std::string getNamespace(const std::string& ifname) EXCLUDES(mutex);
  std::vector<int> getAllOverlayPortGroups(bool includeBypass) EXCLUDES(mutex);
  std::vector<int> getPortGroupsForDevice(const IPCidr& prefix) EXCLUDES(mutex);
  std::vector<int> getPortGroupsForCIDR(const IPCidr& prefix) EXCLUDES(mutex);
  int getPortGroupByInterface(const std::string& ifname, std::string& role) EXCLUDES(mutex);
  std::shared_ptr<PortGroup> getPortGroupByNetNS(const std::string& ns) EXCLUDES(mutex);
  bool getLanProcNetNS(std::string& ns) EXCLUDES(mutex);
  bool getPortGroupRole(int id, std::string& role) EXCLUDES(mutex);
  bool getPortGroups(std::vector<std::shared_ptr<PortGroup>>& groups) EXCLUDES(mutex);
  bool getPortGroup(int id, std::shared_ptr<PortGroup>& group) EXCLUDES(mutex);
  bool getDHCPBinding(int id, DHCPClient::Binding& binding) EXCLUDES(mutex);

  // Events from other components; each holds `mutex` for its whole run.
  // A device seen on the group of that index: a discovery event for the
  // manager when device auto-detection asks for it.
  void publishDeviceDiscovery(int index, const std::string& iface, const std::string& physdev,
                              const std::string& mac, const std::string& ip) EXCLUDES(mutex);
  // A device of the device map showed another MAC than its locked one.
  void publishMaclockdownViolation(long id, const std::string& ip, const std::string& mac) EXCLUDES(mutex);
  // An extra address of a port group under `tag`, or none.
  void addMiscIP(const std::string& tag, IPCidr address, int id) EXCLUDES(mutex);
  void removeMiscIP(const std::string& tag, int id) EXCLUDES(mutex);
  // The addresses of a bypass destination: local routes towards the bypass
  // path in every other port group, and "device_map" entries.
  void resolvedIP(const std::set<IPAddress>& addresses, const std::string& name, bool add) EXCLUDES(mutex);
  // An overlay group's address was (re)bound by its DHCP client: the groups
  // are configured again, and the device-agility feature hears of the first
  // binding of a burst 2 s after the burst's last one.
  void handleDHCPEvent(const DHCPClient::Binding& binding) EXCLUDES(mutex);

 protected:
  using DHCPClientFactory = std::function<DHCPClient*(DHCPClient::Callback)>;

  // With the DHCP client of the caller's choosing (null for none), which
  // the manager does not own.
  explicit LinuxNetManager(DHCPClient* client);
  // With the client that `makeClient` makes, handed handleDHCPEvent as its
  // callback.
  explicit LinuxNetManager(const DHCPClientFactory& makeClient);

  mutable qvl::Mutex mutex;
  // Written under `mutex`; read without it, so asking never waits for a
  // set-up (nor deadlocks a feature that asks from inside one).
  std::atomic<bool> configured{false};
  IPTrie<DeviceMappingInfo> deviceMap GUARDED_BY(mutex);
  std::map<int, std::shared_ptr<PortGroup>> portGroups GUARDED_BY(mutex);
  std::map<int, IPTrie<IPCidr>> deviceAddrIndex GUARDED_BY(mutex);
  std::map<std::string, long> bypassHostIds GUARDED_BY(mutex);
  std::map<int, std::map<std::string, IPCidr>> miscAddrs GUARDED_BY(mutex);
  DHCPClient* dhcpClient = nullptr;
  tmstat::table<ovl_stat>* ovlTable GUARDED_BY(mutex) = nullptr;
  std::vector<tmstat::row<ovl_stat>> ovlRows GUARDED_BY(mutex);
  tmstat::table<device_map_stat>* deviceMapTable GUARDED_BY(mutex) = nullptr;
  std::vector<tmstat::row<device_map_stat>> deviceMapRows GUARDED_BY(mutex);

 private:
  // Builds, feeds and configures the group of one link.
  void setupLink(const PlatformConfig& config, const LinkConfig& link) REQUIRES(mutex);
  void setMiscIPs(const char* operation, const std::string& tag, const std::vector<IPCidr>& addrs, int id)
      EXCLUDES(mutex);
};

static_assert(sizeof(LinuxNetManager::ovl_stat) == 132);
static_assert(sizeof(LinuxNetManager::device_map_stat) == 696);
