// Operations of the System feature and the defaults of its pluggable class.
#pragma once

#include "map2/feature/FeatureTypes.h"
#include "map2/feature/PluggableFeature.h"

class SystemFeatureInterface {
 public:
  static const char* getName() { return "System"; }

  virtual std::string getHostName() = 0;
  virtual void getPortConfiguration(JsonHash& out) = 0;
  virtual JsonHash* getCellConfig(const std::string& device, const std::string& item) = 0;
  virtual void handlePoweroffRequest() = 0;
  virtual void syncTime(const std::string& server, long offset) = 0;
  virtual void reloadFirewall(bool force) = 0;
  virtual void getDNSServers(std::vector<IPAddress>& servers) = 0;
  virtual bool removeSystemUserPassword(const std::string& user, std::string& message) = 0;
  virtual void setLogLevel(const std::string& level, const JsonHash* options) = 0;
};

// Queries answer with empty values and actions do nothing, so a caller sees an empty host name
// rather than an error.
class SystemFeaturePluggable : public SystemFeatureInterface,
                               public PluggableFeature<SystemFeaturePluggable> {
 public:
  std::string getHostName() override { return {}; }
  void getPortConfiguration(JsonHash&) override {}
  // The empty braces give a null pointer here, so the result must be tested before it is read.
  JsonHash* getCellConfig(const std::string&, const std::string&) override { return {}; }
  void handlePoweroffRequest() override {}
  void syncTime(const std::string&, long) override {}
  void reloadFirewall(bool) override {}
  // Adds nothing and does not clear the vector; servers already in it remain.
  void getDNSServers(std::vector<IPAddress>&) override {}
  // Unlike the other defaults, this one fills its output as well as returning false, so that the
  // caller has a text to pass on with the refusal.
  bool removeSystemUserPassword(const std::string&, std::string& message) override {
    message = "not implemented";
    return false;
  }
  void setLogLevel(const std::string&, const JsonHash*) override {}

 protected:
  SystemFeaturePluggable() = default;
};
