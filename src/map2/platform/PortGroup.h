// Port groups: one attachment of the device to the overlay each (a TAP
// device, its namespace, addresses, routes, neighbour entries and rule sets).
// Callers hold them as std::shared_ptr<PortGroup> and reach them through this
// interface; PortGroupImpl is what every group class shares.
//
// Lock order: a group's recursive `mutex`, then the process-wide index mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "map2/platform/DeviceMappingInfo.h"
#include "map2/platform/PortForwardSource.h"
#include "vantor-common/qvl-basic/core/Mutex.h"
#include "vantor-common/qvl-basic/linux/LinuxNetCapabilities.h"
#include "vantor-common/qvl-basic/net/Route.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"

class Netlink;

// Work that needs the device's overlay identity (its HIT) before the device
// has been onboarded; the network manager retries later.
class unprovisioned_exception : public std::runtime_error {
 public:
  unprovisioned_exception() : std::runtime_error("Velomar is unprovisioned") {}
};

// The interface of a group that faces the overlay, as inNamespace's callers see it.
struct InterfaceInfo {
  InterfaceInfo() = default;
  InterfaceInfo(const std::string& name, const MACAddress& mac) : ifname(name), hwaddr(mac) {}
  std::string ifname;
  MACAddress hwaddr;
  IPCidr addr4;  // first IPv4 overlay address; invalid when none
  IPCidr addr6;  // first IPv6 overlay address; invalid when none
};

class PortGroup {
 public:
  enum PortGroupType : int32_t {
    HYBRID = 0,
    L3 = 1,
    HYBRID_BYPASS = 2,
    L3_BYPASS = 3,
    APP_TAP = 4,
  };
  // The device's role in a high-availability pair.
  enum HAMode : int32_t {
    HA_NONE = 0,
    HA_ACTIVE = 1,
    HA_STANDBY = 2,
  };

  // Null, taking no index, for a type this build does not make.
  static std::unique_ptr<PortGroup> buildPortGroup(const std::string& name, int id, PortGroupType type);

  virtual ~PortGroup() = default;

  virtual PortGroupType getType() const = 0;
  virtual int getPortGroupIndex() const = 0;
  virtual int getPortGroupID() const = 0;
  virtual bool isBypass() const = 0;
  virtual void addInterface(const std::string& ifname) = 0;
  virtual void delInterface(const std::string& ifname) = 0;
  virtual bool hasInterface(const std::string& ifname) const = 0;
  virtual std::string getNamespace() const = 0;
  virtual std::string getTapInterfaceName() const = 0;
  virtual void setBridgeInterfaceName(const std::string& name) = 0;
  virtual std::string getBridgeInterfaceName() const = 0;
  virtual InterfaceInfo getPrimaryInterface() const = 0;
  virtual bool setIpSet(const std::vector<IPCidr>& addrs, const std::string& tag) = 0;
  virtual void setRouteSet(const std::vector<Route>& routes, const std::string& tag) = 0;
  virtual bool updateRouteSet(const Route& route, const std::string& tag, bool add) = 0;
  virtual void setLocalDeviceFeaturesSet(const std::vector<DeviceMappingInfo>& mappings,
                                         const std::string& tag) = 0;
  virtual void setPortForwards(const std::map<PortForwardSource, SockAddr>& forwards) = 0;
  virtual bool setIptablesRuleSet(const std::vector<std::string>& rules, const std::string& tag,
                                  uint16_t family) = 0;
  virtual bool setIptablesSNATExclude(const std::vector<std::string>& rules, const std::string& tag,
                                      uint16_t family) = 0;
  virtual void setPrefixFilter(const std::vector<IPCidr>& prefixes) = 0;
  virtual void setStp(bool on) = 0;
  virtual void setSNAT(bool on) = 0;
  virtual void setIsBypassGateway(bool on) = 0;
  virtual void setDockerContainer(const std::string& name) = 0;
  virtual std::string& getDockerContainer() = 0;
  virtual void setHaMode(HAMode mode) = 0;
  virtual void inNamespace(const std::function<void()>& fn) = 0;
  virtual void inNamespace(const std::function<void(const InterfaceInfo&)>& fn) = 0;
  virtual void configure() = 0;
  virtual void teardown() = 0;
  // The group's object for "get_port_groups", beginning with "ovl_id" and "index".
  virtual void serializeJson(int ovlId, std::ostream& out) const = 0;
  virtual bool isDirty() const = 0;
  virtual void setDirty(bool dirty) = 0;
};

class PortGroupImpl : public PortGroup {
 public:
  ~PortGroupImpl() override;
  PortGroupImpl(const PortGroupImpl&) = delete;
  PortGroupImpl& operator=(const PortGroupImpl&) = delete;

  int getPortGroupIndex() const override { return index; }
  int getPortGroupID() const override { return id; }
  bool isBypass() const override;
  std::string getNamespace() const override { return "default"; }
  std::string getTapInterfaceName() const override { return tapName; }
  void setBridgeInterfaceName(const std::string&) override {}
  std::string getBridgeInterfaceName() const override { return std::string(); }
  bool setIpSet(const std::vector<IPCidr>& addrs, const std::string& tag) override;
  void setRouteSet(const std::vector<Route>& routes, const std::string& tag) override;
  bool updateRouteSet(const Route& route, const std::string& tag, bool add) override;
  void setLocalDeviceFeaturesSet(const std::vector<DeviceMappingInfo>& mappings,
                                 const std::string& tag) override;
  void setPortForwards(const std::map<PortForwardSource, SockAddr>& forwards) override;
  bool setIptablesRuleSet(const std::vector<std::string>& rules, const std::string& tag,
                          uint16_t family) override;
  bool setIptablesSNATExclude(const std::vector<std::string>& rules, const std::string& tag,
                              uint16_t family) override;
  void setPrefixFilter(const std::vector<IPCidr>& prefixes) override;
  void setIsBypassGateway(bool on) override { isBypassGateway = on; }
  void setDockerContainer(const std::string& name) override { dockerContainer = name; }
  std::string& getDockerContainer() override { return dockerContainer; }
  void setHaMode(HAMode mode) override;
  void inNamespace(const std::function<void()>& fn) override { fn(); }
  void inNamespace(const std::function<void(const InterfaceInfo&)>& fn) override {
    fn(getPrimaryInterface());
  }
  bool isDirty() const override { return dirty; }
  void setDirty(bool d) override { dirty = d; }

  virtual bool isValidTag(const std::string& tag) const = 0;
  // The kernel's address-assign type of a host interface; -1 when unknown.
  virtual int getAddressAssignType(const std::string& ifname) const;

  // Process-wide slots: lowest free first; 0 is never handed out.
  static int next_pg_index();
  static void release_pg_index(uint64_t index);

  bool prefixAllowed(const IPCidr& prefix) const REQUIRES(mutex);
  bool prefixAllowed(const IPAddress& address) const REQUIRES(mutex);
  bool prefixAllowed(const Route& route) const REQUIRES(mutex);
  // `prefix` leads to the sysfs view of the group's namespace.
  int getAddressAssignType(const std::string& prefix, const std::string& ifname) const;
  // Keeps, per address, only the entries of its shortest prefix length.
  static void deduplicateIPs(std::vector<IPCidr>& addrs);
  // The address part of the first "_lsi" entry of that family, or null.
  const IPAddress* getLsi(uint16_t family) const REQUIRES(mutex);
  void setForwarding(int family, bool on);
  void setSysctl(const std::string& path, int value) const;
  // The routing table named for the group in "/etc/iproute2/rt_tables";
  // empty when there is none.
  static std::string getRouteTableId(int pgid);
  // The same over a text of that file's form.
  static std::string routeTableIdFromText(const std::string& text, int pgid);

  // Bringing one interface into line with the wanted state; each failed
  // kernel change is logged and the rest goes on.
  void syncInterfaceIPs(const std::string& iface, const std::vector<IPCidr>& wanted, Netlink& netlink) const;
  void syncInterfaceRoutes(const std::string& iface, const std::vector<Route>& wanted, Netlink& netlink,
                           int proto) const;
  void clearInterfaceRoutes(const std::string& iface, Netlink& netlink, int proto) const;
  // Appends the routes of the group's table whose protocol is not `proto`
  // (all of them for 0).
  void collectHostRoutes(Netlink& netlink, std::vector<Route>& out, int proto);
  // Drops from `routes` every route whose target a `context` route holds;
  // leaves `routes` sorted and without duplicates.
  void removeConflictingRoutes(std::vector<Route>& context, std::vector<Route>& routes);
  // Throws unprovisioned_exception before onboarding, std::runtime_error
  // when an onboarded device has no HIT.
  void ensureLsiNeighbor(Netlink& netlink, const std::string& iface, const std::string& physdev) const
      REQUIRES(mutex);
  std::map<IPAddress, MACAddress> getLsiNeighbors() const REQUIRES(mutex);
  void syncPermanentNeighbors(Netlink& netlink, const std::string& iface,
                              std::map<IPAddress, MACAddress> wanted) const;

  // The next hop through which a group reaches the data plane.
  static const IPAddress LSI_NEIGHBOR4;
  static const IPAddress LSI_NEIGHBOR6;

 protected:
  PortGroupImpl(const std::string& name, int id);

  // The HIT, or the right exception when there is none.
  const IPAddress& requireHit(const char* whence) const REQUIRES(mutex);
  void logRouteList(const char* title, const std::vector<Route>& routes) const;

  linux_net_capabilities netCaps;
  int32_t id;
  int32_t index;
  std::string name;
  std::string tapName;
  MACAddress mac;
  std::string routeTable;
  mutable qvl::RecursiveMutex mutex;
  std::map<std::string, std::vector<IPCidr>> ipSets GUARDED_BY(mutex);
  std::map<std::string, std::vector<Route>> routeSets GUARDED_BY(mutex);
  std::map<std::string, std::vector<DeviceMappingInfo>> localDeviceFeatures GUARDED_BY(mutex);
  std::map<PortForwardSource, SockAddr> portForwards GUARDED_BY(mutex);
  std::map<std::string, std::vector<std::string>> iptablesRules4 GUARDED_BY(mutex);
  std::map<std::string, std::vector<std::string>> iptablesRules6 GUARDED_BY(mutex);
  std::map<std::string, std::vector<std::string>> snatExclude4 GUARDED_BY(mutex);
  std::map<std::string, std::vector<std::string>> snatExclude6 GUARDED_BY(mutex);
  std::vector<IPCidr> prefixFilter GUARDED_BY(mutex);
  std::vector<Route> effectiveRoutes GUARDED_BY(mutex);
  HAMode haMode GUARDED_BY(mutex) = HA_NONE;
  bool isBypassGateway = false;
  bool dirty = true;
  std::string dockerContainer;

 private:
  bool setRuleMaps(const char* whence, std::map<std::string, std::vector<std::string>>& rules4,
                   std::map<std::string, std::vector<std::string>>& rules6,
                   const std::vector<std::string>& rules, const std::string& tag, uint16_t family)
      REQUIRES(mutex);
};
