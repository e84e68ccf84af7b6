// What one run of a monitor does: made for the run by the factory of the
// monitor's type, checked in exec(). The base behaviour of update and
// sendEvent (events for the manager) comes with the monitor feature.
#pragma once

#include <string>

class Monitor;

class RunConfiguration {
 public:
  explicit RunConfiguration(std::string monitorId) : monitorId_(std::move(monitorId)) {}
  virtual ~RunConfiguration() = default;
  RunConfiguration(const RunConfiguration&) = delete;
  RunConfiguration& operator=(const RunConfiguration&) = delete;

  virtual void exec() = 0;
  virtual void update(Monitor*) {}
  virtual bool needPublish() const { return needPublish_; }
  virtual void sendEvent(Monitor*) {}

  bool isValid() const { return valid_; }
  const std::string& getMonitorId() const { return monitorId_; }

 protected:
  bool valid_ = true;
  std::string monitorId_;
  std::string status_;
  bool needPublish_ = false;
};
