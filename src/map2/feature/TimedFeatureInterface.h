// Mix-in of a feature that owns named periodic timers.
#pragma once

#include <string>

class TimedFeatureInterface {
 public:
  // The feature's timer of that name is due.
  virtual void doPeriodic(const std::string& name) = 0;

 protected:
  ~TimedFeatureInterface() = default;
};
