// Pings a list of overlay devices (by their "ip_priv") from inside the port
// groups that reach them, keeps a health state per device across runs, and
// reports devices that stay unhealthy longer than the monitor's event
// seconds, then "repaired" once when they recover. No feature registers
// this type; one that wants it registers both factories under a type name
// of its own.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "map2/monitor/Monitor.h"
#include "map2/monitor/RunConfiguration.h"

struct DeviceInfo {
  explicit DeviceInfo(std::string address = {}) : address(std::move(address)) {}
  std::string address;
  // "no_route", "timed_out", "rtt_exceeded", "rtt_ok", "repaired"
  std::string status;
  std::string lastStatus;
  std::string eventUid;
  Monitor::TimePoint eventStart = 0;  // monotonic microseconds
  int32_t rtt = -1;
  bool eventRaised = false;
};

using DeviceResults = std::map<std::string, DeviceInfo>;

class MultiDevicePingMonitor : public Monitor {
 public:
  MultiDevicePingMonitor(const std::string& id, const JsonNode* definition)
      : Monitor(id, definition), devices_(std::make_unique<DeviceResults>()) {}

  std::unique_ptr<DeviceResults> giveDeviceResults() { return std::move(devices_); }
  void setDeviceResults(std::unique_ptr<DeviceResults> devices) { devices_ = std::move(devices); }

 private:
  std::unique_ptr<DeviceResults> devices_;
};

class MultiDevicePingConfiguration : public RunConfiguration {
 public:
  explicit MultiDevicePingConfiguration(Monitor* monitor);
  ~MultiDevicePingConfiguration() override;

  void exec() override;
  void update(Monitor* monitor) override;

  const DeviceResults* devices() const { return devices_.get(); }

 private:
  void pingNamespace(int portGroupId, const std::vector<std::string>& deviceIds);

  std::unique_ptr<DeviceResults> devices_;
  int32_t maxRttMs_ = 0;
  MultiDevicePingMonitor* owner_ = nullptr;
};
