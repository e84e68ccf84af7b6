// Operations of the HipConfig feature and the defaults of its pluggable class.
#pragma once

#include "map2/feature/FeatureTypes.h"
#include "map2/feature/PluggableFeature.h"

// Passes separate HIP settings, such as port, prefix, transform and DNS client, to whichever class
// applies them, and carries requests to restart HIP or fetch the landing page URI. Each setting
// has its own call, so one can change without resending the others.
class HipConfigFeatureInterface {
 public:
  static const char* getName() { return "HipConfig"; }

  virtual void configureHipPort(int port) = 0;
  virtual void configureLsiPrefix(const std::string& prefix) = 0;
  virtual void configureHipTransform(const std::string& transform) = 0;
  virtual void configureHipRelay(bool enabled) = 0;
  virtual void configureDnsClient(const JsonHash* config, bool perClient) = 0;
  virtual void configureDirigonVersion(const std::string& version) = 0;
  virtual void configureDhcpPassthrough(const std::vector<std::pair<int, int>>& ports) = 0;
  virtual void configureDscpPassthrough(bool enabled) = 0;
  virtual void restartHIP() = 0;
  virtual void requestLandingPageURI() = 0;
};

// Eight of the ten operations have empty defaults. configureHipRelay and restartHIP stay pure, so
// this class is abstract and a derived class must define both.
class HipConfigFeaturePluggable : public HipConfigFeatureInterface,
                                  public PluggableFeature<HipConfigFeaturePluggable> {
 public:
  void configureHipPort(int) override {}
  void configureLsiPrefix(const std::string&) override {}
  void configureHipTransform(const std::string&) override {}
  void configureDnsClient(const JsonHash*, bool) override {}
  void configureDirigonVersion(const std::string&) override {}
  void configureDhcpPassthrough(const std::vector<std::pair<int, int>>&) override {}
  void configureDscpPassthrough(bool) override {}
  void requestLandingPageURI() override {}

 protected:
  HipConfigFeaturePluggable() = default;
};
