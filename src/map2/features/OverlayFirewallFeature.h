// The "OverlayFirewall" feature: the manager's rules for traffic arriving
// from the overlay, kept one per line in the rule file that the port groups
// build their "overlay_inbound" chain from. A change of the file is
// reported as an event and put in force by the port groups' reload.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "map2/feature/interfaces/OverlayFirewallFeature.h"

class OverlayFirewallFeaturePluggableImpl : public OverlayFirewallFeaturePluggable {
 public:
  static constexpr const char* filepath = "/etc/firewall.overlay";

  // Whether iptables takes a filter text; `why` gets its complaint.
  using RuleCheck = std::function<bool(const std::string& text, std::string& why)>;

  // Another rule file and check for a program of its own (fuzzing); the
  // product's object keeps `filepath` and `iptablesTakes`.
  explicit OverlayFirewallFeaturePluggableImpl(std::string rulesFile = filepath,
                                               RuleCheck check = iptablesTakes)
      : path(std::move(rulesFile)), takes(std::move(check)) {}

  void updateFirewallConfig(const JsonHash* config) override;

  // `iptables-restore` in a scratch network namespace: parsed and checked
  // by the kernel, loaded nowhere else.
  static bool iptablesTakes(const std::string& text, std::string& why);

 private:
  // Reports the change, then has the port groups read the file again.
  static void changed(bool enabled);

  const std::string path;
  const RuleCheck takes;
};

// The feature object, registered under "OverlayFirewall" before main.
extern OverlayFirewallFeaturePluggableImpl OverlayFirewallFeaturePluggableImpl_ementation;
