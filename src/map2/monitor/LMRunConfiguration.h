// The run configurations of the link manager's monitors. Their outcome goes
// to the link manager instead of the manager: sendEvent hands the run to
// the link manager's callback, which asks the run to update each link.
#pragma once

#include <functional>
#include <string>

#include "map2/monitor/RunConfiguration.h"

class Monitorable;

class LMRunConfiguration : public RunConfiguration {
 public:
  using Callback = std::function<void(LMRunConfiguration*, Monitor*)>;

  LMRunConfiguration(std::string monitorId, Callback callback);
  ~LMRunConfiguration() override;

  // Always true: every run's findings reach the link manager.
  bool needPublish() const override { return true; }
  void sendEvent(Monitor* monitor) override;

  // The device name of the one link the run checks; empty for all links.
  virtual const std::string& getLinkId() const = 0;
  // Moves the run's findings into the link; true when the link changed.
  virtual bool updateMonitorResults(Monitorable* link, Monitor* monitor) = 0;
  // 0 for both families, else AF_INET or AF_INET6.
  virtual unsigned short getAddressFamily() = 0;

  bool isDebug() const { return debug_; }

 protected:
  Callback callback_;
  bool debug_ = false;
};
