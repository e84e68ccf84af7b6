// One underlay link of "platform.json" as the link manager monitors it: the
// device it is selected on (the port group's bridge for a bridged link), the
// type and short label of the port that carries it, its priority and id.
#pragma once

#include <cstdint>
#include <string>

#include "map2/monitor/LinkStatusMonitorConfig.h"
#include "map2/monitor/Monitorable.h"

class LinkConfig;
class PlatformConfig;

class MonitoredPlatformLink : public Monitorable, public InterfaceIndexed {
 public:
  MonitoredPlatformLink() = default;
  MonitoredPlatformLink(const MonitoredPlatformLink& other) = default;
  MonitoredPlatformLink& operator=(const MonitoredPlatformLink& other) = default;
  MonitoredPlatformLink(const LinkConfig& link, const PlatformConfig& platform);
  ~MonitoredPlatformLink() override = default;

  using Monitorable::operator=;
  Monitorable* clone() const override;
  // Identity, state bits, groups and failure times; no addresses or results.
  Monitorable* shallowClone() const override;
  const std::string& getDeviceName() const override { return deviceName; }
  int getPriority() const override { return priority; }
  bool isCellular() const override { return type == "cell"; }
  bool isWifi() const override { return type == "wifi"; }
  // "eth1 (wired1)"
  std::string toString() const override { return deviceName + " (" + label_ + ")"; }
  std::string label() const override { return label_; }
  // The base object with "pg_id" = the link's id.
  JsonHash* toJson() const override;

  int getIfIndex() const override { return ifIndex; }
  void setIfIndex(int index) override { ifIndex = index; }
  void setPriority(int prio) { priority = prio; }
  int getLinkId() const { return linkId; }
  const std::string& getType() const { return type; }

 private:
  std::string deviceName;
  std::string type;
  int32_t ifIndex = -1;
  std::string label_;
  int32_t priority = 0;
  int32_t linkId = 0;
};
