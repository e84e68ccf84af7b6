// Operations of the Wifi feature and the defaults of its pluggable class.
#pragma once

#include "map2/feature/FeatureTypes.h"
#include "map2/feature/PluggableFeature.h"

class WifiFeatureInterface {
 public:
  static const char* getName() { return "Wifi"; }

  virtual void configureWifi(const std::string& ssid, const std::string& authType,
                             const std::string& key) = 0;
  virtual void deleteWifiSettings() = 0;
  virtual void getConfig(JsonArray* out) = 0;
  virtual void wifiScanAsync(const std::string& key, const std::string& interfaceName) = 0;
  virtual void handleConfig(const JsonNode* config) = 0;
};

// Settings and scan requests are dropped without a sign to the caller, because none of the
// operations returns a value.
class WifiFeaturePluggable : public WifiFeatureInterface, public PluggableFeature<WifiFeaturePluggable> {
 public:
  void configureWifi(const std::string&, const std::string&, const std::string&) override {}
  void deleteWifiSettings() override {}
  // Neither reads the pointer nor adds to the array, so the caller finds its array as it passed
  // it. An implementation receives the same raw pointer and has to decide for itself how to treat
  // null.
  void getConfig(JsonArray*) override {}
  void wifiScanAsync(const std::string&, const std::string&) override {}
  void handleConfig(const JsonNode*) override {}

 protected:
  WifiFeaturePluggable() = default;
};
