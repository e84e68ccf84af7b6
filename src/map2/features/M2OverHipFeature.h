// The manager reached through the overlay: its HIT and the port it serves
// the agent on there, for the port groups' firewall rules.
#pragma once

#include <list>

#include "map2/feature/interfaces/M2OverHipFeature.h"

class M2OverHipFeaturePluggableImpl : public M2OverHipFeaturePluggable {
 public:
  // The manager's port on the overlay.
  static constexpr uint16_t kPort = 8097;

  // `servers` becomes the manager's HIT and port: the "hit" of
  // "peer:-1:attributes" in the cache, else the HIT of the manager's
  // certificate; empty and false when neither gives one.
  bool getDirigonInfo(std::list<SockAddr>& servers) override;
};

// The feature object, registered under "M2OverHip" before main.
extern M2OverHipFeaturePluggableImpl M2OverHipFeaturePluggableImpl_ementation;
