// Operations of the Support feature and the defaults of its pluggable class.
#pragma once

#include "map2/feature/FeatureTypes.h"
#include "map2/feature/PluggableFeature.h"

// Most requests carry a key and an options pointer and return nothing, so an outcome has to travel
// by some other way than the call. The exception is pingLSI, which answers its caller directly.
class SupportFeatureInterface {
 public:
  static const char* getName() { return "Support"; }

  virtual void handleDiagnosticInfoRequest(const std::string& type, const std::string& key) = 0;
  virtual void checkRelayProbes(const std::string& key, const JsonHash* options) = 0;
  virtual void pingOverlay(const std::string& key, const JsonHash* options) = 0;
  virtual void pingUnderlay(const std::string& key, const JsonHash* options) = 0;
  virtual void ifdumpToFile(const JsonMessage* request) = 0;
  virtual void checkSecurityAssociations(const std::string& key, const JsonHash* options) = 0;
  virtual void checkRelayConnections(const std::string& key, const JsonHash* options) = 0;
  virtual void runIperfSrv(const std::string& key, const JsonHash* options) = 0;
  virtual void runIperfCli(const std::string& key, const JsonHash* options) = 0;
  virtual void runTraceRoute(const std::string& key, const JsonHash* options) = 0;
  virtual void getSignalStrength(const std::string& key, const JsonHash* options) = 0;
  virtual void setUnderlayConfig(const std::string& key, const JsonHash* options) = 0;
  virtual void detectDevices(const JsonHash* options) = 0;
  virtual void changeMasterInterface(const char* interfaceName) = 0;
  virtual void tmstatQuery(const std::string& key, const JsonHash* options) = 0;
  virtual void wakeOnLAN(const std::string& key, const JsonHash* options) = 0;
  virtual void diagCurl(const std::string& key, const JsonHash* options) = 0;
  virtual void diagTCPConnect(const std::string& key, const JsonHash* options) = 0;
  // The targets are passed by non-const reference, so an implementation can set the bool beside
  // each address as well as return an overall result.
  virtual bool pingLSI(std::vector<std::pair<IPAddress, bool>>& targets, unsigned short count,
                       unsigned int timeout) = 0;
};

// Covers only part of the interface and therefore stays abstract. An implementation must itself
// define handleDiagnosticInfoRequest, pingOverlay, pingUnderlay, ifdumpToFile,
// checkSecurityAssociations, runTraceRoute, getSignalStrength, setUnderlayConfig and
// changeMasterInterface; leaving out any of them fails at compile time, where the object is
// created. The other operations may be left to the defaults below.
class SupportFeaturePluggable : public SupportFeatureInterface,
                                public PluggableFeature<SupportFeaturePluggable> {
 public:
  void checkRelayProbes(const std::string&, const JsonHash*) override {}
  void checkRelayConnections(const std::string&, const JsonHash*) override {}
  void runIperfSrv(const std::string&, const JsonHash*) override {}
  void runIperfCli(const std::string&, const JsonHash*) override {}
  void detectDevices(const JsonHash*) override {}
  void tmstatQuery(const std::string&, const JsonHash*) override {}
  void wakeOnLAN(const std::string&, const JsonHash*) override {}
  void diagCurl(const std::string&, const JsonHash*) override {}
  void diagTCPConnect(const std::string&, const JsonHash*) override {}
  // Returns false with the targets unchanged, so the bools still hold what the caller put there
  // and say nothing about reachability.
  bool pingLSI(std::vector<std::pair<IPAddress, bool>>&, unsigned short, unsigned int) override { return {}; }

 protected:
  SupportFeaturePluggable() = default;
};
