// The agent's "LinkManager" feature: the link manager's core fed with the
// underlay links of "platform.json", grouped as the manager's "lm_configs"
// say ("lm_multi") or as the links themselves say, with the link status,
// ping and repair monitors registered and defined, and the network
// monitor's bursts turned into immediate link status runs.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "map2/feature/interfaces/LinkManagerFeature.h"
#include "map2/monitor/LinkManagerBase.h"

class JsonArray;
class PlatformConfig;

class LinkManagerFeaturePluggableImpl : public LinkManagerFeaturePluggable, public LinkManagerBase {
 public:
  LinkManagerFeaturePluggableImpl() = default;
  ~LinkManagerFeaturePluggableImpl() override = default;

  // LinkManagerFeatureInterface
  bool isEnabled() override { return true; }
  void updateConfig(const std::string& key, const JsonNode* value) override;
  void getInterfaceNames(std::vector<std::string>& names) override;
  void getManagedLinks(std::vector<Monitorable*>& out) override;
  void getSelectedAddresses(std::vector<UnderlayAddressInfo>& out, LMTrafficClass traffic,
                            unsigned short family) override;
  bool isFailed() override;
  void getDNSServers(const std::string& name, unsigned short family,
                     std::vector<IPAddress>& servers) override;
  void notify(const std::string& target) override;
  void publishUnderlayIPs() override;

  // Feature hooks.
  void initialize(const Settings& settings, const PlatformConfig* platform) override;
  void reload(const Settings& settings, const PlatformConfig* platform) override;
  void connected() override;
  void disconnected() override;
  void runModeChanged(unsigned oldMode, unsigned newMode) override;
  void platformUpdated(int kind, const PlatformConfig* platform) override;

  // LinkManagerBase
  void registerMonitors(const std::map<std::string, std::string>* settings) override;
  void runPassiveMonitors() override;
  void updateMonitors() REQUIRES(mutex) override;
  void loadPorts() override;
  void filterAddrs(std::vector<IPCidr>& addrs, Monitorable* link, int flags) override;
  void publishUnderlayIPs(bool alreadyLocked) override;

  // The network monitor's burst for one interface.
  void netlinkEvent(const std::string& ifname, int ifIndex, unsigned events, const std::string& ns);

  // The traffic-class bits of an array of class names; null or empty gives 0.
  static uint32_t trafficClass(const JsonArray* names);

 protected:
  // The platform feature's current configuration.
  virtual std::shared_ptr<const PlatformConfig> currentPlatformConfig();

  void loadPortsMulti(const std::shared_ptr<const PlatformConfig>& config) REQUIRES(mutex);
  void loadPortsLegacy(const std::shared_ptr<const PlatformConfig>& config) REQUIRES(mutex);
  void configureStandAloneLinks(const std::shared_ptr<const PlatformConfig>& config,
                                const std::set<int>& usedIds) REQUIRES(mutex);
  void fixupTrafficTypes() REQUIRES(mutex);
  void setUCIIfNames() {}

 private:
  // Enters a new link under its device name; an existing link of that name
  // stays and the new one is dropped. Returns the link kept.
  Monitorable* enterLink(std::unique_ptr<Monitorable> link, bool& added) REQUIRES(mutex);
};

extern LinkManagerFeaturePluggableImpl LinkManagerFeaturePluggableImpl_ementation;
