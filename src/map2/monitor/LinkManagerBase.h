// The platform-independent core of the link manager: the underlay links,
// sorted into link groups, the choice per group and family of the link that
// carries the group's traffic, the notices that follow a choice, the
// settings, the control of the links' monitors and the "lm" state file.
// The link-manager feature derives from it, builds the links and groups and
// registers the monitors.
//
// Lock order: the monitor feature's lock before `mutex`, never after it.
// So nothing here calls into the monitor feature while `mutex` is held:
// enables and disables are posted to "m2mh", and the monitor definitions
// that updateMonitors() queues are handed over after `mutex` is released.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "map2/feature/FeatureTypes.h"
#include "vantor-common/qvl-basic/core/Mutex.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"

class IPCidr;
class JsonArray;
class JsonHash;
class JsonNode;
class LMRunConfiguration;
class Monitor;
class Monitorable;
class UnderlayAddressInfo;
class UnderlayIPs;

class LinkGroup {
 public:
  explicit LinkGroup(int id) : id(id) {}
  ~LinkGroup() { clear(); }
  LinkGroup(const LinkGroup&) = default;
  LinkGroup& operator=(const LinkGroup&) = default;

  // The link's position in `links` (lower wins); -1 when not a member.
  int getPriority(const Monitorable* link) const;
  bool isManaged() const { return id > 0; }
  void clearSelected() {
    selectedV4 = nullptr;
    selectedV6 = nullptr;
  }
  void clear() { links.clear(); }
  std::string trafficTypesStr() const;
  static std::string TC2String(LMTrafficClass tc);

  Monitorable*& selected(unsigned short family) { return family == 10 ? selectedV6 : selectedV4; }

  int32_t id;
  std::vector<Monitorable*> links;  // not owned
  Monitorable* selectedV4 = nullptr;
  Monitorable* selectedV6 = nullptr;
  uint32_t trafficClasses = LM_TRAFFIC_HIP | LM_TRAFFIC_MAP;
};

class LinkManagerBase {
 public:
  LinkManagerBase();
  virtual ~LinkManagerBase();
  LinkManagerBase(const LinkManagerBase&) = delete;
  LinkManagerBase& operator=(const LinkManagerBase&) = delete;

  // Registers or updates the monitors of all links and groups: queue the
  // definitions with queueMonitor().
  virtual void updateMonitors() REQUIRES(mutex) = 0;
  virtual void loadPorts() = 0;
  virtual void registerMonitors(const std::map<std::string, std::string>* settings) = 0;
  virtual void runPassiveMonitors() = 0;
  // Keeps only the first address.
  virtual void filterAddrs(std::vector<IPCidr>& addrs, Monitorable* link, int trafficClasses);
  virtual void runActiveMonitors();
  virtual void updateDirigonConnectionStatus(bool connected);
  virtual bool manageActiveMonitors(LinkGroup& group, unsigned short family, IPAddress& localAddress,
                                    const std::string& localInterface) REQUIRES(mutex);
  virtual void publishUnderlayIPs(bool alreadyLocked);

  // Selection.
  void selectLink(bool alreadyLocked);
  void selectLinkLocked() REQUIRES(mutex);
  void do_select(Monitorable* link, LinkGroup& group, unsigned short family) REQUIRES(mutex);
  void clearSelected() REQUIRES(mutex);
  // maps[0] IPv4, maps[1] IPv6.
  void collectSelectedLinks(unsigned int trafficMask, std::map<Monitorable*, unsigned int>* maps)
      REQUIRES(mutex);
  void getSelectedAddresses(std::vector<UnderlayAddressInfo>& out, LMTrafficClass traffic,
                            unsigned short family);

  // Notices.
  void notify(const std::string& target) { notify(target, false); }
  void notify(const std::string& target, bool alreadyLocked);
  void notifyLocked(const std::string& target) REQUIRES(mutex);
  void publishUnderlayIPs() { publishUnderlayIPs(false); }

  // Settings and lifecycle.
  void do_initialize(const std::map<std::string, std::string>* settings);
  void setM2Config(const std::string& key, const JsonNode* value) REQUIRES(mutex);
  void updateConfig(const std::string& key, const JsonNode* value);
  void runModeChanged(unsigned int oldMode, unsigned int newMode);
  std::string getConfig(int groupId, const std::string& section, const std::string& key, bool alreadyLocked);
  std::string getConfigLocked(int groupId, const std::string& section, const std::string& key) const
      REQUIRES(mutex);
  JsonHash* m2Config(int groupId, const std::string& section) const REQUIRES(mutex);
  // The caller owns the result.
  static JsonNode* getCfg(const std::string& section, const std::string& key, int defaultValue,
                          const JsonHash* config, const std::map<std::string, std::string>& local);
  static JsonNode* getCfg(const std::string& section, const std::string& key, bool defaultValue,
                          const JsonHash* config, const std::map<std::string, std::string>& local);
  void clearGroups() REQUIRES(mutex);
  // The manager session's local address and interface; false without a
  // session.
  static bool currentManagerSession(IPAddress& localAddress, std::string& localInterface);

  // Links; copies are owned by the caller.
  Monitorable* getPort(const std::string& name, bool shallow);
  void getManagedLinks(std::vector<Monitorable*>& out);
  void getInterfaceNames(std::vector<std::string>& out);
  Monitorable* lookupLink(const std::string& name) REQUIRES(mutex);
  bool hasWirelessLinks() REQUIRES(mutex);

  // Monitor control and failure tracking.
  void suspendAllMonitors() REQUIRES(mutex);
  void enableMonitors(Monitorable* link, bool enable, unsigned short family) REQUIRES(mutex);
  void enableMonitor(const std::string& monitorId, Monitorable* link, unsigned short family, bool enable)
      REQUIRES(mutex);
  void singlePortMonitorCallback(LMRunConfiguration* config, Monitor* monitor);
  void multiPortMonitorCallback(LMRunConfiguration* config, Monitor* monitor);
  void getFailedPorts(std::vector<Monitorable*>& failed, long& since);
  int64_t isFailed();
  void externalize() REQUIRES(mutex);

 protected:
  // For updateMonitors(): the definition (owned from here on) reaches the
  // monitor feature once `mutex` is released.
  void queueMonitor(const std::string& id, JsonNode* definition, bool runNow) REQUIRES(mutex);
  void publishUnderlayIPsLocked(const IPAddress& local) REQUIRES(mutex);

  // Where the notices leave the process; tests record them here.
  // The manager session's local address and interface; false without a session.
  virtual bool managerConnection(IPAddress& localAddress, std::string& localInterface);
  virtual void sendSelectUnderlayToManager(const JsonArray& selected);
  virtual void sendSelectUnderlayToDaemon(const JsonArray& selected);
  virtual void sendUnderlayIPs(const UnderlayIPs& ips);
  virtual void sendLinkFailover(const std::string& oldLink, const std::string& newLink);
  virtual void postToDispatch(const std::string& tag, std::function<void()> job);
  virtual std::string statePath() const;

  qvl::Mutex mutex;
  std::map<std::string, Monitorable*> links GUARDED_BY(mutex);
  std::list<LinkGroup> groups GUARDED_BY(mutex);
  std::map<int32_t, JsonHash*> groupConfigs GUARDED_BY(mutex);
  JsonHash* globalConfig GUARDED_BY(mutex) = nullptr;
  std::map<std::string, std::string> localSettings GUARDED_BY(mutex);
  int64_t allFailedSince GUARDED_BY(mutex) = 0;
  bool enabled GUARDED_BY(mutex) = true;
  // Read by the monitor callbacks before they take `mutex`.
  std::atomic<bool> debug{false};

 private:
  struct PendingMonitor {
    std::string id;
    JsonNode* definition;
    bool runNow;
  };
  std::vector<PendingMonitor> pendingMonitors_ GUARDED_BY(mutex);
};
