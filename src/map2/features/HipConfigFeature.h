// The HIP options the manager owns and the daemon applies: each operation
// becomes one message to the daemon's plug-in, a debounced restart of the
// process, or (DNS) global-state entries and the overlay link's DNS
// settings in systemd-resolved.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "map2/feature/interfaces/HipConfigFeature.h"

class HipConfigFeaturePluggableImpl : public HipConfigFeaturePluggable {
 public:
  // Ports outside 0..65535 are logged and not sent.
  void configureHipPort(int port) override;
  void configureLsiPrefix(const std::string& prefix) override;
  void configureHipTransform(const std::string& transform) override;
  void configureHipRelay(bool enabled) override;
  // `config`: the "dns" object of the device's own attributes (perClient)
  // or of "system::attributes". Runs on "m2mh" only; sleeps a second
  // before it changes the host's settings.
  void configureDnsClient(const JsonHash* config, bool perClient) override;
  void configureDirigonVersion(const std::string& version) override;
  void configureDhcpPassthrough(const std::vector<std::pair<int, int>>& allowedPairs) override;
  void configureDscpPassthrough(bool enabled) override;
  // The process ends 2 s after the latest of a burst of calls, once.
  void restartHIP() override;
  void requestLandingPageURI() override;
};

// The feature object, registered under "HipConfig" before main.
extern HipConfigFeaturePluggableImpl HipConfigFeaturePluggableImpl_ementation;
