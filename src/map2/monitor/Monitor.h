// One configured periodic check of the monitor feature: its id, its type
// ("ident"), its schedule and the bookkeeping of its current problem.
// Monitor types are registered process-wide as two factories: one makes the
// Monitor from its JSON definition, the other a fresh RunConfiguration for
// every run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class JsonNode;
class RunConfiguration;

class Monitor {
 public:
  // Monotonic microseconds of qvl::currentClock().
  using TimePoint = int64_t;
  using RunConfigurationFactory = std::function<RunConfiguration*(Monitor* const&)>;
  using MonitorFactory = std::function<Monitor*(const std::string&, const JsonNode*)>;

  // The definition's "ident", "internal", "enabled" (true when absent) and
  // "params" with "freq_s" and "event_s". The first run falls at a random
  // point within the first period, so monitors made together spread out.
  Monitor(const std::string& id, const JsonNode* definition);
  virtual ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Takes a new definition; a period of 4 seconds or less disables the
  // monitor, missing or non-number values keep what was there.
  virtual void updateConfig(const JsonNode* definition);

  const std::string& getId() const { return id_; }
  const std::string& getType() const { return ident_; }
  // The last definition (an empty object when none was given).
  const JsonNode& getConfig() const { return *config_; }

  bool isValid() const { return valid_; }
  void setValid(bool valid) { valid_ = valid; }
  bool isEnabled() const { return enabled_; }
  void setEnabled(bool enabled) { enabled_ = enabled; }
  bool isRunning() const { return running_; }
  void setRunning(bool running) { running_ = running; }
  bool isInternal() const { return internal_; }
  uint32_t getRepeatSecs() const { return repeatSecs_; }
  uint32_t getEventSecs() const { return eventSecs_; }

  TimePoint getLastRun() const { return lastRun_; }
  void setLastRun(TimePoint t) { lastRun_ = t; }
  // The last run while a run-now is pending, else one period after it.
  TimePoint getNextRun() const;
  void runNow() { runNow_ = true; }
  void clearRunNow() { runNow_ = false; }
  bool isRunNow() const { return runNow_; }

  TimePoint getErrorTimePoint() const { return errorTime_; }
  const std::string& getEventUid() const { return eventUid_; }
  const std::string& getLastStatus() const { return lastStatus_; }
  void setLastStatus(const std::string& status) { lastStatus_ = status; }
  bool getMessageSent() const { return messageSent_; }
  void setMessageSent(bool sent) { messageSent_ = sent; }
  // Ends the current problem: the next one gets a new uid.
  void resetErrors();
  // Starts a problem unless one is under way: a new uid, seen from now.
  void setEvent();
  static std::string genEventUID();

  // A new run configuration from the factory of this monitor's type, owned
  // by the caller; null when the type has none. What the factory throws
  // reaches the caller.
  RunConfiguration* getRunConfiguration();

  // The process-wide factory tables. Registering a type again replaces both.
  static void registerType(const std::string& type, const RunConfigurationFactory& runFactory,
                           const MonitorFactory& monitorFactory);
  // The monitor factory of a type; an empty function when there is none.
  static MonitorFactory monitorFactory(const std::string& type);
  static RunConfigurationFactory runConfigurationFactory(const std::string& type);

 protected:
  void setRepeatSecs(uint32_t secs) { repeatSecs_ = secs; }
  void setEventSecs(uint32_t secs) { eventSecs_ = secs; }

  bool valid_ = true;

 private:
  std::string id_;
  std::string ident_;
  std::unique_ptr<JsonNode> config_;
  bool enabled_ = true;
  bool running_ = false;
  uint32_t repeatSecs_ = 0;
  uint32_t eventSecs_ = 0;
  TimePoint lastRun_ = 0;
  TimePoint errorTime_ = 0;
  std::string lastStatus_;
  std::string eventUid_;
  bool internal_ = false;
  bool runNow_ = false;
  bool messageSent_ = false;
};
