// Named periodic timers of the features. Registration and removal are jobs
// on the dispatch thread "m2mh", and the service's tick fires the due timers
// there, so timer changes and firings never overlap.
//
//   PluggablePeriodical::add(this, 10);            // timer named after the class
//   void doPeriodic(const std::string& name) override { ... }
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "map2/feature/TimedFeatureInterface.h"

class PluggablePeriodical {
 public:
  // The first firing falls at random within the first `interval` seconds,
  // so the features' timers spread over their periods. The second argument
  // has no effect.
  PluggablePeriodical(unsigned interval, unsigned);

  // Replaces any timer of the name; an empty name is the run-time type name
  // of the object behind `feature`. An interval of 0 is refused. Returns at
  // once: the change is a job on "m2mh".
  static void add(TimedFeatureInterface* feature, unsigned interval, const std::string& name = std::string(),
                  unsigned unused = 0);
  // Removes the timer of the name (empty: the feature's default); a name
  // not registered is left alone. A job on "m2mh" too.
  static void remove(TimedFeatureInterface* feature, const std::string& name = std::string());
  // The tick: every due timer, in name order, at most once each. Holds the
  // registry for the whole walk: doPeriodic may call add and remove, never
  // this.
  static void periodic();
  // Fires this timer when its interval has passed since the end of its
  // last firing.
  void periodic(TimedFeatureInterface* feature, const std::string& name);

  // The registered timers' names and features.
  static std::map<std::string, TimedFeatureInterface*> registered();
  static std::string defaultName(TimedFeatureInterface* feature);

  const unsigned interval;
  int64_t lastFired;  // monotonic microseconds
};
