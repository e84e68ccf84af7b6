// Operations of the WebsocketMapProxy feature and the defaults of its pluggable class.
#pragma once

#include "map2/feature/FeatureTypes.h"
#include "map2/feature/PluggableFeature.h"

class WebsocketMapProxyFeatureInterface {
 public:
  static const char* getName() { return "WebsocketMapProxy"; }

  virtual bool isRunning() = 0;
  virtual std::string getActiveProxy() = 0;
  virtual std::string getActiveProxyURI() = 0;
  virtual std::pair<std::string, IPAddress> getActiveProxySourceAddr() = 0;
  virtual void addProxyAddress(const std::string& address) = 0;
  virtual void selectUnderlay(const JsonArray& links) = 0;
  virtual void changeHTTPProxy() = 0;
};

// Reports a proxy that is not running and has no name or URI; proxy addresses and link selections
// passed in are dropped, not kept for later.
class WebsocketMapProxyFeaturePluggable : public WebsocketMapProxyFeatureInterface,
                                          public PluggableFeature<WebsocketMapProxyFeaturePluggable> {
 public:
  bool isRunning() override { return {}; }
  std::string getActiveProxy() override { return {}; }
  std::string getActiveProxyURI() override { return {}; }
  // Value-initialises both halves, giving an empty string and a default-constructed IPAddress.
  // Test the address with isValid() before using it, as the agile devices code does with its own
  // default-constructed addresses.
  std::pair<std::string, IPAddress> getActiveProxySourceAddr() override { return {}; }
  void addProxyAddress(const std::string&) override {}
  void selectUnderlay(const JsonArray&) override {}
  void changeHTTPProxy() override {}

 protected:
  WebsocketMapProxyFeaturePluggable() = default;
};
