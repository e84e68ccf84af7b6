// The "Wifi" feature: the manager's Wi-Fi client settings applied through
// the platform script "wireless-config.sh" (found on PATH, run with its
// values as separate arguments, never through a shell), and site surveys
// over nl80211 published to the manager.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "map2/feature/interfaces/WifiFeature.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"

class JsonArray;
class JsonHash;

class WifiFeaturePluggableImpl : public WifiFeaturePluggable {
 public:
  // The radio queries of a survey; the defaults ask the kernel.
  struct Radio {
    std::function<bool(const std::string& ifname, std::unique_ptr<JsonArray>& bsses)> scan;
    std::function<bool(const std::string& ifname, std::unique_ptr<JsonHash>& info)> interfaceInfo;
    std::function<bool(const std::string& ifname, const std::string& bssid,
                       std::unique_ptr<JsonHash>& station)>
        stationInfo;
    std::function<std::vector<IPCidr>(const std::string& ifname)> ipv4Addresses;
  };

  WifiFeaturePluggableImpl();

  void configureWifi(const std::string& ssid, const std::string& auth, const std::string& key) override;
  void deleteWifiSettings() override;
  void wifiScanAsync(const std::string& key, const std::string& interfaceName) override;
  void handleConfig(const JsonNode* config) override;

  // "psk", "wpa-psk", "psk2" and "wpa2-psk" are "psk2", "open" is "none";
  // anything else lower-cased.
  static std::string openWrtAuthValueForString(const std::string& auth);
  // The SSID to certificate fingerprint table of EAP-TLS networks.
  void setWifiCertConfig(const JsonHash* certs);
  // One survey as the job runs it: {"wireless_site_survey":{"key","scan"}}.
  JsonHash* siteSurvey(const std::string& key, const std::string& interfaceName);
  // An empty member puts back the kernel's query.
  void setRadio(Radio radio);

 private:
  std::map<std::string, std::string> certFingerprints;
  Radio radio;
};

extern WifiFeaturePluggableImpl WifiFeaturePluggableImpl_ementation;
