// The link repair monitor "lm_linkrepair": repairs failed wireless links
// after an initial and then a recurring threshold (the repair order is only
// logged here), keeps the reboot record of a device whose managed links
// have all failed, and tells the HA feature when the underlay fails and
// when it comes back. The reboot itself happens outside the agent: the run
// writes the record and, when it decides to reboot, the copies the reboot
// leaves behind.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "map2/monitor/LMRunConfiguration.h"

class JsonHash;
class LinkManagerBase;
class Monitorable;

class LinkRepairMonitorConfig : public LMRunConfiguration {
 public:
  using Settings = std::map<std::string, std::string>;

  // What the run asks of the rest of the agent; tests replace it.
  struct Environment {
    // Posts a job to the dispatch thread.
    std::function<void(const std::string& tag, std::function<void()> job)> post;
    std::function<bool()> isDiagMode;
    std::function<bool()> isDeviceManaged;
    // Seconds since boot; false when unknown.
    std::function<bool(uint64_t& seconds)> uptime;
  };
  // An empty member keeps the agent's own.
  static void setEnvironment(const Environment& env);

  // Takes the failed links and the all-failed time from the link manager.
  LinkRepairMonitorConfig(Monitor* monitor, LinkManagerBase* linkManager);
  ~LinkRepairMonitorConfig() override;

  // The monitor definition; the caller owns it.
  static JsonHash* createConfig(const std::map<int, JsonHash*>& groupConfigs, const JsonHash* globalConfig,
                                const Settings& settings);

  void exec() override;
  const std::string& getLinkId() const override;
  bool updateMonitorResults(Monitorable* link, Monitor* monitor) override;
  unsigned short getAddressFamily() override { return 0; }

  virtual bool do_repair(Monitorable* link);
  bool isAutoRepairDisabled(const Monitorable* link) const;

  int32_t initialThreshold() const { return initialTh_; }
  int32_t recurringThreshold() const { return recurringTh_; }
  int32_t autoRepairMode() const { return autoRepair_; }
  const std::set<int32_t>& noRepairGroups() const { return noRepairGroups_; }
  bool rebootAllowed() const { return reboot_; }
  uint64_t rebootThreshold() const { return rebootTh_; }
  uint64_t rebootRecurringThreshold() const { return rebootRecurringTh_; }
  int64_t allFailedTime() const { return allFailed_; }
  // Whether the last exec() decided to reboot.
  bool rebootDecided() const { return rebootDecided_; }

 private:
  int32_t initialTh_ = 10;
  int32_t recurringTh_ = 300;
  std::map<std::string, Monitorable*> failedWireless_;
  int64_t allFailed_ = 0;
  int32_t autoRepair_ = 0;
  std::set<int32_t> noRepairGroups_;
  bool reboot_ = true;
  uint64_t rebootTh_ = 600;
  uint64_t rebootRecurringTh_ = 1800;
  bool rebootDecided_ = false;
};
