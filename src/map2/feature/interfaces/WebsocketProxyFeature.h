// Operations of the WebsocketProxy feature and the defaults of its pluggable class.
// Nothing implements it: every call through a wrapper yields the default.
#pragma once

#include "map2/feature/FeatureTypes.h"
#include "map2/feature/PluggableFeature.h"

class WebsocketProxyFeatureInterface {
 public:
  static const char* getName() { return "WebsocketProxy"; }

  virtual void enableRelay(bool enabled) = 0;
  virtual void setClientCertDN(const JsonNode* dn) = 0;
  virtual void setClientCert(const std::string& cert) = 0;
  virtual void clearClientCert(const JsonHash& request) = 0;
};

class WebsocketProxyFeaturePluggable : public WebsocketProxyFeatureInterface,
                                       public PluggableFeature<WebsocketProxyFeaturePluggable> {
 public:
  void enableRelay(bool) override {}
  void setClientCertDN(const JsonNode*) override {}
  void setClientCert(const std::string&) override {}
  void clearClientCert(const JsonHash&) override {}

 protected:
  WebsocketProxyFeaturePluggable() = default;
};
