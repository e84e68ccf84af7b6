// The "Dhcp" feature: the DHCP settings of every overlay port group, one
// DhcpConfig per port group id, applied as the manager changes them, and
// the pass-through pairs told to the daemon. An HA standby serves nothing.
//
// Calls come from "m2mh" and from the threads that raise the service's
// events; `mutex` keeps them one at a time on the map.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "map2/feature/interfaces/DhcpFeature.h"
#include "map2/features/DhcpConfig.h"
#include "vantor-common/qvl-basic/core/Mutex.h"

class DhcpFeaturePluggableImpl : public DhcpFeaturePluggable {
 public:
  void configureDhcp(const JsonNode* settings) override;
  void clearDhcpConfig() override;
  void bridgeUp() override;
  void platformUpdated(int flags, const PlatformConfig* platform) override;
  void factoryReset() override;
  void reload(const Settings& settings, const PlatformConfig* platform) override;
  void runModeChanged(unsigned oldMode, unsigned newMode) override;

  // Clears everything, then applies the settings the configuration cache holds.
  void reload();
  // One port group's settings; refused whole when a field is not of its kind.
  void updateConfig(const JsonHash* entry);

  // A copy of the stored settings, by port group id.
  std::map<int, DhcpConfig> configs() const;

 protected:
  // An HA member that is not the active one.
  virtual bool standby() const;

 private:
  void sendPassthrough() const REQUIRES(mutex);

  mutable qvl::RecursiveMutex mutex;
  std::map<int, DhcpConfig> dhcpConfigs GUARDED_BY(mutex);
};

// The feature object, registered under "Dhcp" before main.
extern DhcpFeaturePluggableImpl DhcpFeaturePluggableImpl_ementation;
