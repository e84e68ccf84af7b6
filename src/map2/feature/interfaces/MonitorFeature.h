// Operations of the Monitor feature and the defaults of its pluggable class.
#pragma once

#include "map2/feature/FeatureTypes.h"
#include "map2/feature/PluggableFeature.h"

// Manages monitors by string id: define, define and run, enable, run now, or clear by prefix.
// Kinds of monitor are added from outside through registerMonitor, so the feature needs no
// knowledge of the concrete classes.
class MonitorFeatureInterface {
 public:
  static const char* getName() { return "Monitor"; }

  virtual void updateMonitor(const std::string& id, const JsonNode* definition) = 0;
  virtual void updateAndRunMonitor(const std::string& id, const JsonNode* definition) = 0;
  virtual void monitorIds(const JsonArray* ids) = 0;
  // One type name ties two factories together: the second builds a Monitor from a string and its
  // JSON definition, the first builds a RunConfiguration from a Monitor. An implementation must
  // copy both to use them after the call returns.
  virtual void registerMonitor(
      const std::string& type,
      const std::function<RunConfiguration*(Monitor* const&)>& runConfigurationFactory,
      const std::function<Monitor*(const std::string&, const JsonNode*)>& monitorFactory) = 0;
  virtual void enableMonitor(const std::string& id, bool enabled) = 0;
  virtual void runNow(const std::string& id) = 0;
  virtual void clearAll(const std::string& prefix) = 0;
};

class MonitorFeaturePluggable : public MonitorFeatureInterface,
                                public PluggableFeature<MonitorFeaturePluggable> {
 public:
  void updateMonitor(const std::string&, const JsonNode*) override {}
  void updateAndRunMonitor(const std::string&, const JsonNode*) override {}
  void monitorIds(const JsonArray*) override {}
  // Both factories are dropped uncalled, so registering a type here has no effect.
  void registerMonitor(const std::string&, const std::function<RunConfiguration*(Monitor* const&)>&,
                       const std::function<Monitor*(const std::string&, const JsonNode*)>&) override {}
  void enableMonitor(const std::string&, bool) override {}
  void runNow(const std::string&) override {}
  void clearAll(const std::string&) override {}

 protected:
  MonitorFeaturePluggable() = default;
};
