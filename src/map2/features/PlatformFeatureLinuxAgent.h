// The agent's "Platform" feature: start-up (a first "platform.json" when
// there is none, the port groups, the activity timer), platform changes
// from the manager, the port groups' overlay configuration and its
// re-application after network events, the daemon's "get_port_groups", the
// activity timer from "device_activity" and the agent tunnel's overlay
// address from "devices_basic".
#pragma once

#include <map>
#include <string>
#include <vector>

#include "map2/feature/TimedFeatureInterface.h"
#include "map2/features/PlatformFeatureLinuxBase.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcDispatcher.h"

class PlatformFeaturePluggableImpl : public PlatformFeatureLinuxBase, public TimedFeatureInterface {
 public:
  // What one platform change found and did.
  struct PlatformChange {
    int flags = 0;           // QVL_PLATFORM_* bits
    bool reconnect = false;  // the host's network configuration was applied
    std::string error;       // why the change was refused
  };

  PlatformFeaturePluggableImpl();

  void initialize() override;
  // Queues the change on "jobq"; nothing else happens on the caller's thread.
  void configurePlatform(const std::string& key, const JsonHash* message) override;
  void configurePortGroups(const JsonNode* config) override;
  // Both settle a burst of requests under their tag into one run, 2 s after
  // the last; `force` also rebuilds the overlay model first.
  void reconfigurePortGroups(bool force, const std::string& reason) override;
  bool setAgentTunnelOverlayIP(const std::string& address, const std::string& mask) override;
  void configureActivityReporting(const JsonHash* config) override;
  void doPeriodic(const std::string& name) override;

  // The configuration action of a platform change: the new configuration
  // from the message's "config" text is checked, saved and compared with
  // the old one, and the port groups and the host follow what changed.
  // False, with `change.error`, when the new configuration is refused.
  bool applyPlatformChange(const JsonHash& message, PlatformChange& change);
  // The change flags between two configurations; `removed` gets the VLAN
  // interfaces the new ports no longer have.
  int diffConfigs(const PlatformConfig& old, const PlatformConfig& fresh,
                  std::vector<std::string>& removed) const;
  // Both nodes absent, or both with `key` absent, or equal `key` members.
  static bool compareJsonNode(const JsonNode* a, const JsonNode* b, const std::string& key);

  // The network monitor's callback: a "hip" link that is operationally up
  // has the overlay configuration applied again.
  void networkChanged(const std::string& ifname, int ifindex, unsigned events, const std::string& ns);
  // "get_port_groups": {"ready":false} until the port groups exist, with
  // "platform_unusable" when platform.json was refused.
  void handleGetPortGroups(JsonRpcMessage* message);

  // Seconds, from the "device_activity" attribute; 300 without one.
  int getActivityReportingInterval();
  // Below 1 removes the timer, else (re)registers it with that interval.
  void setPeriodicInterval(int interval);
  // Re-arms the timer from the current attributes.
  void reportActivity();

 private:
  JsonRpcDispatcher::Binding portGroupsBinding;
};

// The feature object, registered under "Platform" before main.
extern PlatformFeaturePluggableImpl PlatformFeaturePluggableImpl_ementation;
