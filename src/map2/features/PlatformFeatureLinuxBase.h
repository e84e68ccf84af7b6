// The Linux side of the "Platform" feature: the cached "platform.json", the
// network manager that owns the port groups, the publications of the
// platform configuration and the last boot, and the port-group queries the
// rest of the agent asks through the feature's wrapper.
//
// Lock order: `mutex`, then the network manager's own. The query forwards
// rely on the network manager's lock only, so asking never waits for a
// configuration pass.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "map2/feature/interfaces/PlatformFeature.h"
#include "map2/platform/LinuxNetManager.h"
#include "vantor-common/platform/PlatformConfig.h"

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

  // The configuration of "platform.json", loaded again only when the file's
  // modification time changed; an invalid one when the file is missing.
  // The caller holds `mutex`.
  std::shared_ptr<PlatformConfig> getConfig();

  void initialize(const std::map<std::string, std::string>& settings, const PlatformConfig* platform) override;
  virtual void initialize() = 0;
  void reload(const std::map<std::string, std::string>& settings, const PlatformConfig* platform) override;
  void factoryReset() override;

 protected:
  PlatformFeatureLinuxBase() = default;
  // Tear-down, start-up again, a rebuild request, and a daemon restart when
  // the daemon has already taken the old port groups.
  virtual void reload();

  LinuxNetManager netManager;
  uint64_t configTime = 0;  // microseconds since 1970; 0: no file loaded
  std::recursive_mutex mutex;
  std::shared_ptr<PlatformConfig> config = std::make_shared<PlatformConfig>();
  // The cloud auto-configuration's switches.
  bool cloudAutoConfig = true;
  bool cloudAutoConfigPlatform = true;
  bool cloudAutoConfigDone = false;
  bool cloudAutoConfigRunning = false;
};
