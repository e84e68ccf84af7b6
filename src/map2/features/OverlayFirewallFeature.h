// The "OverlayFirewall" feature: the manager's rules for traffic arriving
// from the overlay, kept one per line in the rule file that the port groups
// build their "overlay_inbound" chain from. A change of the file is
// reported as an event and put in force by the port groups' reload.
#pragma once

#include <string>
#include <utility>

#include "map2/feature/interfaces/OverlayFirewallFeature.h"

class OverlayFirewallFeaturePluggableImpl : public OverlayFirewallFeaturePluggable {
 public:
  static constexpr const char* filepath = "/etc/firewall.overlay";

  // Another rule file for a program of its own (fuzzing); the product's
  // object keeps `filepath`.
  explicit OverlayFirewallFeaturePluggableImpl(std::string rulesFile = filepath)
      : path(std::move(rulesFile)) {}

  void updateFirewallConfig(const JsonHash* config) override;

 private:
  // Reports the change, then has the port groups read the file again.
  static void changed(bool enabled);

  const std::string path;
};

// The feature object, registered under "OverlayFirewall" before main.
extern OverlayFirewallFeaturePluggableImpl OverlayFirewallFeaturePluggableImpl_ementation;
