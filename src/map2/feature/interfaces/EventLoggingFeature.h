// Operations of the EventLogging feature and the defaults of its pluggable class.
#pragma once

#include "map2/feature/FeatureTypes.h"
#include "map2/feature/PluggableFeature.h"

// Accepts event records and a logging configuration, and drops both unless a derived class
// overrides the methods.
class EventLoggingFeatureInterface {
 public:
  static const char* getName() { return "EventLogging"; }

  virtual void addEvent(VLEvent::Event* event) = 0;
  virtual void configure(const JsonHash* config) = 0;
};

class EventLoggingFeaturePluggable : public EventLoggingFeatureInterface,
                                     public PluggableFeature<EventLoggingFeaturePluggable> {
 public:
  // The pointer is neither stored nor deleted here, so the record is left exactly as the caller
  // passed it.
  void addEvent(VLEvent::Event*) override {}
  void configure(const JsonHash*) override {}

 protected:
  EventLoggingFeaturePluggable() = default;
};
