// Operations of the OverlayFirewall feature and the defaults of its pluggable class.
#pragma once

#include "map2/feature/FeatureTypes.h"
#include "map2/feature/PluggableFeature.h"

// Takes a firewall configuration and lists of rules addressed by table and chain, with a separate
// call to emit a table's rules. By default nothing is kept or emitted.
class OverlayFirewallFeatureInterface {
 public:
  static const char* getName() { return "OverlayFirewall"; }

  virtual void updateFirewallConfig(const JsonHash* config) = 0;
  // The vector is a non-const reference, so an implementation may change or empty the caller's
  // list; the default leaves it alone.
  virtual void setRules(int table, const std::string& chain, std::vector<std::string>& rules) = 0;
  virtual void emitRules(int table) = 0;
};

class OverlayFirewallFeaturePluggable : public OverlayFirewallFeatureInterface,
                                        public PluggableFeature<OverlayFirewallFeaturePluggable> {
 public:
  void updateFirewallConfig(const JsonHash*) override {}
  void setRules(int, const std::string&, std::vector<std::string>&) override {}
  void emitRules(int) override {}

 protected:
  OverlayFirewallFeaturePluggable() = default;
};
