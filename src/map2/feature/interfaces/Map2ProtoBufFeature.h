// Operations of the Map2ProtoBuf feature and the defaults of its pluggable class.
#pragma once

#include "map2/feature/FeatureTypes.h"
#include "map2/feature/PluggableFeature.h"

// Collects telemetry from several producers, such as flows, association statistics, traffic,
// health, discovery and events, behind one handler for each kind. Two configuration calls cover
// activity logging and reporting, and doPublishOverlayFlows asks for publication separately from
// handing flows in. The pluggable class discards all of it.
class Map2ProtoBufFeatureInterface {
 public:
  static const char* getName() { return "Map2ProtoBuf"; }

  virtual void initialize(const std::map<std::string, std::string>& settings,
                          const PlatformConfig* platform) = 0;
  // JSON input comes as a const reference, so it cannot be changed through it, whereas the message
  // handlers below take non-const pointers and may alter the object.
  virtual void handleOverlayFlows(const JsonHash& flows) = 0;
  virtual void handleSAStatsReport(const JsonHash& report) = 0;
  virtual void handleTrafficStats(TStats* stats) = 0;
  virtual void handleVantorData(VantorData* data) = 0;
  virtual void handleHealthMessages(HealthMessages* messages) = 0;
  virtual void handleDeviceDiscoveryInfos(DeviceDiscoveryInfos* infos) = 0;
  virtual void handleVelomarEvent(VLEvent::Event* event) = 0;
  virtual void handleVelomarEventJson(const JsonHash& event) = 0;
  virtual void configureOverlayActivityLogging(const JsonHash& config) = 0;
  virtual void configureActivityReporting(const JsonHash& config) = 0;
  virtual void doPublishOverlayFlows() = 0;
};

class Map2ProtoBufFeaturePluggable : public Map2ProtoBufFeatureInterface,
                                     public PluggableFeature<Map2ProtoBufFeaturePluggable> {
 public:
  void initialize(const std::map<std::string, std::string>&, const PlatformConfig*) override {}
  void handleOverlayFlows(const JsonHash&) override {}
  void handleSAStatsReport(const JsonHash&) override {}
  void handleTrafficStats(TStats*) override {}
  void handleVantorData(VantorData*) override {}
  void handleHealthMessages(HealthMessages*) override {}
  void handleDeviceDiscoveryInfos(DeviceDiscoveryInfos*) override {}
  // Neither releases the message inside the record nor deletes the record. An override that takes
  // the message must release it from the unique_ptr before deleting the record, or the message is
  // destroyed with it.
  void handleVelomarEvent(VLEvent::Event*) override {}
  void handleVelomarEventJson(const JsonHash&) override {}
  void configureOverlayActivityLogging(const JsonHash&) override {}
  void configureActivityReporting(const JsonHash&) override {}
  void doPublishOverlayFlows() override {}

 protected:
  Map2ProtoBufFeaturePluggable() = default;
};
