// Operations of the PacketCapture feature and the defaults of its pluggable class.
#pragma once

#include "map2/feature/FeatureTypes.h"
#include "map2/feature/PluggableFeature.h"
#include "map2/feature/TimedFeatureInterface.h"

class PacketCaptureFeatureInterface {
 public:
  static const char* getName() { return "PacketCapture"; }

  virtual void startPacketCapture(const std::string& key, const JsonHash* options) = 0;
  virtual void stopPacketCapture(const std::string& key) = 0;
  virtual void clear() = 0;
};

// Supplies empty bodies for the three operations, so an implementation overrides just those it
// supports. TimedFeatureInterface is a second base, so whatever that interface declares pure still
// has to be defined by the implementation.
class PacketCaptureFeaturePluggable : public PacketCaptureFeatureInterface,
                                      public TimedFeatureInterface,
                                      public PluggableFeature<PacketCaptureFeaturePluggable> {
 public:
  void startPacketCapture(const std::string&, const JsonHash*) override {}
  void stopPacketCapture(const std::string&) override {}
  void clear() override {}

 protected:
  // Protected, so the class can be constructed only as the base of an implementation.
  PacketCaptureFeaturePluggable() = default;
};
