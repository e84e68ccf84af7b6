// Operations of the HA feature and the defaults of its pluggable class.
// Nothing implements it: every call through a wrapper yields the default.
#pragma once

#include "map2/feature/FeatureTypes.h"
#include "map2/feature/PluggableFeature.h"
#include "map2/feature/TimedFeatureInterface.h"

// Answers whether high availability is enabled and which role the device holds, and takes notice
// of underlay failure and recovery. The defaults describe a device without the feature: every
// state query is false and notices are ignored.
class HAFeatureInterface {
 public:
  static const char* getName() { return "HA"; }

  virtual void handleConfig(const JsonNode* config) = 0;
  virtual bool isEnabled() = 0;
  virtual bool isPrimary() = 0;
  virtual bool isSecondary() = 0;
  virtual bool isActive() = 0;
  virtual void getLinkAddresses(int link, std::set<IPAddress>& addresses) = 0;
  virtual void underlayFailed() = 0;
  virtual void underlayRestored() = 0;
};

class HAFeaturePluggable : public HAFeatureInterface,
                           public TimedFeatureInterface,
                           public PluggableFeature<HAFeaturePluggable> {
 public:
  void handleConfig(const JsonNode*) override {}
  bool isEnabled() override { return {}; }
  bool isPrimary() override { return {}; }
  bool isSecondary() override { return {}; }
  // False like the two role queries, so a caller must not read "not primary" as "secondary": both
  // can be false at once.
  bool isActive() override { return {}; }
  // Adds nothing and clears nothing, so addresses already in the set remain.
  void getLinkAddresses(int, std::set<IPAddress>&) override {}
  void underlayFailed() override {}
  void underlayRestored() override {}

 protected:
  HAFeaturePluggable() = default;
};
