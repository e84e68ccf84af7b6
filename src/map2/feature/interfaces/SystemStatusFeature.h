// Operations of the SystemStatus feature and the defaults of its pluggable class.
// Nothing implements it: every call through a wrapper yields the default.
#pragma once

#include "map2/feature/FeatureTypes.h"
#include "map2/feature/PluggableFeature.h"
#include "map2/feature/TimedFeatureInterface.h"

class SystemStatusFeatureInterface {
 public:
  static const char* getName() { return "SystemStatus"; }

  // Takes a value of the AnManager enum, while updateStatus and updateErrorStatus name their
  // subject by string; the bool in each of the three tells whether it is switched on or off.
  virtual void setStatus(AnManager::SystemStatus status, bool on) = 0;
  virtual void updateStatus(const std::string& status, bool set) = 0;
  virtual void underlayUp() = 0;
  virtual void underlayDown() = 0;
  virtual void updateErrorStatus(const std::string& source, bool set) = 0;
  virtual void unmanaged() = 0;
  virtual void blinkPattern(const std::string& pattern, short count) = 0;
  virtual void blink(bool on, long seconds) = 0;
};

// None of the operations returns a value, so with these defaults a caller can report status
// changes freely but cannot learn whether anything was shown. TimedFeatureInterface is a base too,
// and an implementation also has to meet whatever it declares pure.
class SystemStatusFeaturePluggable : public SystemStatusFeatureInterface,
                                     public TimedFeatureInterface,
                                     public PluggableFeature<SystemStatusFeaturePluggable> {
 public:
  void setStatus(AnManager::SystemStatus, bool) override {}
  void updateStatus(const std::string&, bool) override {}
  void underlayUp() override {}
  void underlayDown() override {}
  void updateErrorStatus(const std::string&, bool) override {}
  void unmanaged() override {}
  void blinkPattern(const std::string&, short) override {}
  void blink(bool, long) override {}

 protected:
  SystemStatusFeaturePluggable() = default;
};
