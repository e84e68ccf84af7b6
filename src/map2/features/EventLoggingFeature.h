// The event-logging feature: moves each raised event record onto the
// dispatch thread "m2mh" and hands it there to the protobuf telemetry
// feature, so raisers never wait for it and events reach it in order.
#pragma once

#include "map2/feature/interfaces/EventLoggingFeature.h"

class EventLoggingFeaturePluggableImpl : public EventLoggingFeaturePluggable {
 public:
  // Takes ownership; a record nobody enabled takes is freed.
  void addEvent(VLEvent::Event* event) override;
};

// The feature object, registered under "EventLogging" before main.
extern EventLoggingFeaturePluggableImpl EventLoggingFeaturePluggableImpl_ementation;
