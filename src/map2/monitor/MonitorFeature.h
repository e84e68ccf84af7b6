// The monitor feature: a table of monitors by id, the scheduler thread
// "monman" that looks once a second for monitors that are due, and a pool
// of workers "monitor-<n>" that execute the runs. A run's result is applied
// to its monitor on the worker with the feature mutex held; when the run
// asks for it, an event goes to the manager.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "map2/feature/interfaces/MonitorFeature.h"
#include "map2/monitor/Monitor.h"
#include "vantor-common/qvl-basic/core/Mutex.h"

class MonitorFeaturePluggableImpl;

// One worker of the pool. It takes one run configuration at a time, runs
// it with no lock held, hands the result to the feature and reports itself
// idle.
class MonitorThread {
 public:
  MonitorThread(std::string name, MonitorFeaturePluggableImpl* feature);
  // Stops the thread and frees a run configuration still pending.
  ~MonitorThread();
  MonitorThread(const MonitorThread&) = delete;
  MonitorThread& operator=(const MonitorThread&) = delete;

  // Starts the thread; false when it could not be started or already runs.
  bool run();
  // Sets the stop flag, wakes the thread and waits for it. A run under way
  // finishes and is applied first.
  void stop();
  // Gives the worker its next run (ownership passes).
  void runMonitor(RunConfiguration* run);
  const std::string& getName() const { return name_; }

 private:
  void work();

  std::string name_;
  MonitorFeaturePluggableImpl* feature_;
  qvl::Mutex mutex_;
  std::condition_variable_any wake_;
  std::unique_ptr<RunConfiguration> pending_ GUARDED_BY(mutex_);
  bool stop_ GUARDED_BY(mutex_) = false;
  std::thread thread_ GUARDED_BY(mutex_);
};

class MonitorFeaturePluggableImpl : public MonitorFeaturePluggable {
 public:
  static constexpr uint32_t kDefaultMaxThreads = 16;

  MonitorFeaturePluggableImpl() = default;
  // A process that ends without destroy() still stops the threads rather
  // than ending in std::terminate.
  ~MonitorFeaturePluggableImpl();

  // MonitorFeatureInterface
  void updateMonitor(const std::string& id, const JsonNode* definition) override;
  void updateAndRunMonitor(const std::string& id, const JsonNode* definition) override;
  // Keeps the listed monitors and every internal one; a null list changes
  // nothing.
  void monitorIds(const JsonArray* ids) override;
  void registerMonitor(const std::string& type, const Monitor::RunConfigurationFactory& runFactory,
                       const Monitor::MonitorFactory& monitorFactory) override;
  void enableMonitor(const std::string& id, bool enable) override;
  void runNow(const std::string& id) override;
  void clearAll(const std::string& prefix) override;

  // Feature lifecycle: "max_monitor_threads" and "mm.debug", standby, then
  // the scheduler.
  void initialize(const Settings& settings, const PlatformConfig* platform) override;
  // Stops every thread, then frees the workers and the monitors.
  void destroy() override;
  void runModeChanged(unsigned oldMode, unsigned newMode) override;
  // Removes every monitor that is not internal.
  void factoryReset() override;

  // Starts "monman"; false when it runs already or could not start.
  bool run();
  // Ends "monman" and every worker. Workers that are finishing a run apply
  // it first; no thread is waited for with the feature mutex held.
  void stop();
  void suspend();
  void activate();
  bool isShutdown();

  // A finished run of the monitor `id` (called by the workers).
  void updateMonitor(const std::string& id, RunConfiguration* run);
  // A worker is done with its run.
  void setIdle(MonitorThread* worker);
  // Writes the "mm" state file.
  void externalize();

  // Read-only views for status and tests, each under the mutex.
  struct MonitorView {
    std::string id;
    std::string type;
    bool enabled = false;
    bool running = false;
    bool internal = false;
    uint32_t repeatSecs = 0;
    uint32_t eventSecs = 0;
    Monitor::TimePoint lastRun = 0;
    Monitor::TimePoint nextRun = 0;
    std::string lastStatus;
    std::string eventUid;
  };
  std::vector<MonitorView> monitors();
  std::optional<Monitor::TimePoint> nextEvent();
  std::vector<std::string> busyWorkers();
  std::vector<std::string> idleWorkers();
  uint32_t maxThreads();

  // Creates or updates a monitor; with runNow an enabled monitor that is not
  // running is due at once.
  void configureMonitor(const std::string& id, const JsonNode* definition, bool runNow);

 private:
  void removeUnlisted(const std::set<std::string>& keep) REQUIRES(mutex_);
  void nextScheduleEvent() REQUIRES(mutex_);
  MonitorThread* nextAvailableThread() REQUIRES(mutex_);
  void dispatchDue(Monitor::TimePoint now) REQUIRES(mutex_);
  void externalizeLocked() REQUIRES(mutex_);
  bool skipped(const Monitor& m) const REQUIRES(mutex_) { return suspended_ && !m.isInternal(); }

  void work();

  qvl::Mutex mutex_;
  std::optional<Monitor::TimePoint> nextEvent_ GUARDED_BY(mutex_);
  bool shutdown_ GUARDED_BY(mutex_) = false;
  bool suspended_ GUARDED_BY(mutex_) = false;
  bool debug_ GUARDED_BY(mutex_) = false;
  uint32_t maxThreads_ GUARDED_BY(mutex_) = kDefaultMaxThreads;
  std::unique_ptr<std::thread> scheduler_ GUARDED_BY(mutex_);
  std::map<std::string, std::unique_ptr<Monitor>> monitors_ GUARDED_BY(mutex_);
  std::map<std::string, std::unique_ptr<MonitorThread>> busy_ GUARDED_BY(mutex_);
  std::map<std::string, std::unique_ptr<MonitorThread>> idle_ GUARDED_BY(mutex_);
};
