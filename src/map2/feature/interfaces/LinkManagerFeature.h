// Operations of the LinkManager feature and the defaults of its pluggable class.
#pragma once

#include "map2/feature/FeatureTypes.h"
#include "map2/feature/PluggableFeature.h"

// Gives callers the view of the managed uplinks: interface names, link objects, selected addresses
// and DNS servers, along with configuration updates and notices. List results come back through
// reference parameters, so those methods have no return value that could signal failure.
class LinkManagerFeatureInterface {
 public:
  static const char* getName() { return "LinkManager"; }

  virtual bool isEnabled() = 0;
  virtual void updateConfig(const std::string& key, const JsonNode* config) = 0;
  virtual void getInterfaceNames(std::vector<std::string>& names) = 0;
  virtual void getManagedLinks(std::vector<Monitorable*>& links) = 0;
  virtual void getSelectedAddresses(std::vector<UnderlayAddressInfo>& out, LMTrafficClass traffic,
                                    unsigned short family) = 0;
  virtual bool isFailed() = 0;
  virtual void getDNSServers(const std::string& interfaceName, unsigned short family,
                             std::vector<IPAddress>& servers) = 0;
  virtual void notify(const std::string& what) = 0;
  virtual void publishUnderlayIPs() = 0;
};

class LinkManagerFeaturePluggable : public LinkManagerFeatureInterface,
                                    public PluggableFeature<LinkManagerFeaturePluggable> {
 public:
  // False here and false from isFailed as well: a link manager that is absent counts as disabled,
  // not as failed.
  bool isEnabled() override { return {}; }
  void updateConfig(const std::string&, const JsonNode*) override {}
  void getInterfaceNames(std::vector<std::string>&) override {}
  void getManagedLinks(std::vector<Monitorable*>&) override {}
  // Leaves the output vector untouched, neither filled nor cleared. A caller that reuses a vector
  // with three entries from an earlier call still sees three, so it should start with an empty
  // one.
  void getSelectedAddresses(std::vector<UnderlayAddressInfo>&, LMTrafficClass, unsigned short) override {}
  bool isFailed() override { return {}; }
  void getDNSServers(const std::string&, unsigned short, std::vector<IPAddress>&) override {}
  void notify(const std::string&) override {}
  void publishUnderlayIPs() override {}

 protected:
  LinkManagerFeaturePluggable() = default;
};
