// The agent's "NetworkMonitor" feature: kernel link, address, route and
// neighbour events of every watched namespace, folded per link into bursts
// for its subscribers; the "platform_status" report to the manager; and the
// watch of the host's neighbours that carry peers' underlay traffic.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "map2/feature/M2Listener.h"
#include "map2/feature/interfaces/NetworkMonitorFeature.h"
#include "vantor-common/qvl-basic/core/Mutex.h"
#include "vantor-common/qvl-basic/linux/NetlinkLinux.h"
#include "vantor-common/qvl-basic/net/IPTrie.h"
#include "vantor-common/qvl-basic/net/Neighbor.h"
#include "vantor-common/qvl-basic/net/Route.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"

class JsonArray;
class JsonHash;
class LinkConfig;
class PlatformConfig;

class NetworkMonitorFeaturePluggableImpl : public NetworkMonitorFeaturePluggable, public M2ListenerInterface {
 public:
  // Event bits of one link, OR-ed over a burst.
  enum NetEventType : unsigned {
    LinkUp = 1,
    LinkDown = 2,
    AddressChanged = 16,
    AddressRemoved = 32,
    RouteChanged = 64,
    RouteRemoved = 128,
    NeighborChanged = 256,
    NeighborRemoved = 512,
  };

  using Callback =
      std::function<void(const std::string& ifname, int ifindex, unsigned events, const std::string& ns)>;

  // Pending events of one namespace.
  struct NSEvents {
    std::map<unsigned, std::string> ifNames;
    std::map<unsigned, unsigned> events;
  };

  struct Subscription {
    uint32_t events = 0;
    Callback callback;
  };

  NetworkMonitorFeaturePluggableImpl();
  ~NetworkMonitorFeaturePluggableImpl();

  // NetworkMonitorFeatureInterface
  void reloadMonitors() override;
  void clearMonitors() override;
  void subscribe(const std::string& name, const Callback& callback, unsigned events) override;
  void unsubscribe(const std::string& name) override;
  void publishStatus() override;

  // FeatureBase
  void initialize(const Settings& settings, const PlatformConfig* platform) override;
  void reload(const Settings& settings, const PlatformConfig* platform) override;
  void connected() override;
  void platformUpdated(int flags, const PlatformConfig* platform) override;
  void destroy() override;

  // TimedFeatureInterface: dispatches a burst 2 s after its first event.
  void doPeriodic(const std::string& name) override;

  // M2ListenerInterface: a peer channel's "underlay_ips" changed.
  void m2Updated(const std::string& channel, const JsonHash* data) override;

  // Netlink handlers, on the monitor's thread.
  void linkCallback(const std::string& ns, const Netlink::LinkInfo& link, bool present);
  void addressCallback(const std::string& ns, const Netlink::LinkInfo& link, const IPCidr& address,
                       bool added);
  void routeCallback(const std::string& ns, const Route& route, bool added);
  void neighborCallback(const std::string& ns, const Neighbor& neighbor, bool added);

  // Port-group id -> routing table name from the rt_tables file's
  // "# pgid=N" markers; entries are only added.
  void makePGmap(std::map<int, std::string>& tables);
  void invokeCallbacks(const std::string& ns, NSEvents& events);

  // The "platform_status" report.
  void publishPlatformStatus();
  void publishDeltaStatus(const std::string& ns, const std::string& ifname, const PlatformConfig& config);
  JsonHash* linkCfgPlatformStatus(Netlink& netlink, const PlatformConfig& config, const LinkConfig& link,
                                  const std::string& ifname, const std::string& portType,
                                  const std::map<int, std::string>& tables);
  JsonHash* ifStatus(const std::string& ifname, Netlink& netlink, const std::string& addressKey);
  void doPublishPlatformStatus(JsonArray* status, bool delta);
  bool updateStatusCache(const std::string& ifname, const JsonHash& status);

  // Logs the peers reached through a neighbour that moved or went away.
  void underlayNeighborChange(const std::string& ifname, const IPAddress& ip, const MACAddress& oldMac,
                              const MACAddress& newMac) REQUIRES(eventMutex);

  // Where the rt_tables file is read from; tests point it elsewhere.
  static std::string rtTablesPath;

 private:
  void recordEvent(const std::string& ns, unsigned ifindex, const std::string& ifname, unsigned event)
      REQUIRES(eventMutex);

  qvl::Mutex eventMutex;
  std::map<std::string, std::unique_ptr<JsonHash>> statusCache GUARDED_BY(eventMutex);
  std::unique_ptr<Netlink::Monitor> netlinkMonitor;
  IPCidr lsiPrefix GUARDED_BY(eventMutex);
  std::unique_ptr<std::map<std::string, NSEvents>> pendingEvents GUARDED_BY(eventMutex);
  uint64_t firstEventTime GUARDED_BY(eventMutex) = 0;
  std::map<int, std::string> pgTables GUARDED_BY(eventMutex);
  qvl::Mutex subscriptionMutex;
  std::map<std::string, Subscription> subscriptions GUARDED_BY(subscriptionMutex);
  std::atomic<bool> publishPending{true};
  std::atomic<bool> debug{false};

  struct UnderlayWatch {
    std::map<int, IPTrie<Route>> routesByTable;
    std::map<IPAddress, Neighbor> neighbors;
    std::multimap<IPAddress, IPAddress> peerUnderlayIps;
  } underlay GUARDED_BY(eventMutex);

  // netmon: the namespaces the monitor is subscribed to, so that
  // `reloadMonitors` adds only the new ones.
  void watchNamespaces();
  // Reads the rt_tables file outside the lock and adds what is new to
  // `pgTables` under `eventMutex`, where the status report reads it.
  void reloadPGTables();
  qvl::Mutex monitorMutex;
  std::set<std::string> watchedNamespaces GUARDED_BY(monitorMutex);

  // platstatus: the status report's tests set the LSI prefix and the
  // port groups' tables without the event half.
  friend struct NetworkMonitorStatusAccess;
};

// The feature object, registered under "NetworkMonitor" before main.
extern NetworkMonitorFeaturePluggableImpl NetworkMonitorFeaturePluggableImpl_ementation;
