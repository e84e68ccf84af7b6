// The Linux side of the "Platform" feature: the cached "platform.json", the
// network manager that owns the port groups, the publications of the
// platform configuration and the last boot, and the port-group queries the
// rest of the agent asks through the feature's wrapper.
//
// Lock order: `mutex`, then the network manager's own, then `configMutex`.
// The query forwards rely on the network manager's lock only, and reading
// the configuration on `configMutex` only, so asking never waits for a
// configuration pass: a pass holds `mutex` while it reads the agent's
// cache, and the cache's delayed update asks for the configuration while it
// holds the cache's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "map2/feature/interfaces/PlatformFeature.h"
#include "map2/platform/LinuxNetManager.h"
#include "vantor-common/platform/NetInterface.h"
#include "vantor-common/platform/PlatformConfig.h"
#include "vantor-common/qvl-basic/core/Mutex.h"

class PlatformFeatureLinuxBase : public PlatformFeaturePluggable {
 public:
  std::shared_ptr<const PlatformConfig> getPlatformConfig() override;
  bool isConfigured() const override;
  bool applyPortGroupSettings() override;
  void tearDownPortGroups() override;
  void publishConfig() override;
  void notify(const std::string& name) override;
  void publishLastboot(const JsonMessage& message) override;
  void reloadOverlayFirewall() override;
  // The caller owns the result.
  RawJson* getPlatformConfigJson() override;
  std::string getFirstInterfaceName(int portGroup) override;
  std::string getNamespace(const std::string& interfaceName) override;
  std::vector<int> getAllOverlayPortGroups(bool all) override;
  std::vector<int> getOverlayPortGroupsForDevice(IPCidr device) override;
  std::vector<int> getOverlayPortGroupsForCIDR(IPCidr cidr) override;
  int getPortGroupByInterface(const std::string& interfaceName, std::string& role) override;
  std::shared_ptr<PortGroup> getPortGroupByNetNS(const std::string& netns) override;
  bool getLanProcNetNS(std::string& netns) override;
  bool getPortGroupRole(int portGroup, std::string& role) override;
  bool getPortGroup(int portGroup, std::shared_ptr<PortGroup>& out) override;
  bool getPortGroups(std::vector<std::shared_ptr<PortGroup>>& out) override;
  // The agent-tunnel link when there is one, else the first enabled device
  // link; -1 without either.
  int getDefaultOverlayPortGroup() override;
  bool getDHCPBinding(int portGroup, DHCPClient::Binding& binding) override;
  void addMiscIP(const std::string& key, IPCidr address, int portGroup) override {
    netManager.addMiscIP(key, address, portGroup);
  }
  void removeMiscIP(const std::string& key, int portGroup) override {
    netManager.removeMiscIP(key, portGroup);
  }
  void resolvedIP(const std::set<IPAddress>& addresses, const std::string& name, bool added) override {
    netManager.resolvedIP(addresses, name, added);
  }

  // The configuration of "platform.json", loaded again only when the file's
  // modification time changed; an invalid one when the file is missing.
  // Takes `configMutex` only: callable with or without `mutex`.
  std::shared_ptr<PlatformConfig> getConfig() EXCLUDES(configMutex);

  // Cloud auto-configuration: "platform.json" from the cloud provider's
  // description of the instance's interfaces (a JSON object whose
  // "networks" lists them). Each edit below loads the file afresh and saves
  // it only when it still validates.
  bool setPlatformFromCloudAttributes(const std::string& attributes) override;
  // One device link per interface: the further interfaces of a device link
  // move to new links.
  bool setPortPerOverlay();
  // Appends a device link for the interface; owned by the configuration.
  JsonHash* addLinkDevice(PlatformConfig& config, const std::string& ifname, int portGroup);
  // The first host interface, other than "lo" and "hip*", with that MAC.
  bool findInSysifs(std::vector<NetInterface> interfaces, const std::string& mac, Port& result);
  void printInterfaceCloudAttributes(const JsonHash* entry);
  bool setOverlayIpFromCloudAttributes(const std::string& ifname, const std::string& cidr,
                                       const std::string& cidr6);
  bool setUnderlay6FromCloudAttributes(const std::string& ifname, const std::string& cidr6);
  bool setNatIpFromCloudAttributes(const std::string& ifname, const std::string& natIp);
  // Marks the interface of the default route primary.
  bool setGatewayFromDefaultRoute();
  bool readVantorCloudAutoConfig();
  bool readCloudAutoConfig(bool& value);
  bool readCloudAutoConfig6(bool& value);
  bool readCloudAutoConfigStaticUnderlay6(bool& value);
  // The platform code the cloud edits follow; empty: the device's own.
  void setCloudPlatform(const std::string& code) { cloudPlatform = code; }

  void initialize(const std::map<std::string, std::string>& settings,
                  const PlatformConfig* platform) override;
  virtual void initialize() = 0;
  void reload(const std::map<std::string, std::string>& settings, const PlatformConfig* platform) override;
  void factoryReset() override;
  // Reports a platform change the last process rolled back.
  void connected() override;

 protected:
  PlatformFeatureLinuxBase() = default;
  // Tear-down, start-up again, a rebuild request, and a daemon restart when
  // the daemon has already taken the old port groups.
  virtual void reload();

  LinuxNetManager netManager;
  // Serialises configuration passes (set-up, tear-down, edits).
  qvl::RecursiveMutex mutex;
  // Guards `config` and `configTime`; taken last, held for no call out.
  qvl::Mutex configMutex ACQUIRED_AFTER(mutex);
  uint64_t configTime GUARDED_BY(configMutex) = 0;  // microseconds since 1970; 0: no file loaded
  std::shared_ptr<PlatformConfig> config GUARDED_BY(configMutex) = std::make_shared<PlatformConfig>();
  // Seconds a platform change waits for the manager session
  // ("platform_config_timeout" in the settings); set by initialize, before
  // any platform change is asked for.
  unsigned changeTimeout = 180;
  // The cloud auto-configuration's switches, from "vantor.conf" on first use.
  bool cloudAutoConfig = true;
  bool cloudAutoConfigIPv6 = true;
  bool cloudAutoConfigStaticUnderlay6 = false;
  bool cloudAutoConfigLoaded = false;
  std::string cloudPlatform;

 private:
  // The switch, once the switches are loaded; false when they cannot be.
  bool readCloudSwitch(const bool& cloudSwitch, bool& value);
  // Loads "platform.json", edits the first link of `role` listing `ifname`
  // and saves it when it still validates; `what` names the operation in
  // its log lines.
  bool editCloudLink(const std::string& what, const char* noLinks, const std::string& role,
                     const std::string& ifname, const std::function<void(JsonHash&)>& edit);
  // Saves an edited configuration when it validates; `invalid` is the
  // message otherwise.
  bool saveCloudEdit(const std::string& invalid, PlatformConfig& cfg);
};
