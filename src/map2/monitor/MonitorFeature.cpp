/*
 * Runs the configured monitors on time, with one scheduler thread and a pool of workers that grows
 * on demand. The scheduler wakes about once a second, and once nextEvent_ has passed it gives due
 * monitors a worker and a fresh RunConfiguration. The worker executes the run without holding a
 * lock, hands it to updateMonitor, which applies the result and reschedules, and then reports
 * itself idle. The feature mutex guards the monitors, both worker maps and the schedule, and is
 * taken before a worker's own mutex. Changes to a monitor must refresh nextEvent_, since
 * dispatching looks at that value first.
 */
#include "map2/monitor/MonitorFeature.h"

#include <exception>
#include <fstream>
#include <utility>

#include "map2/monitor/MonitorLog.h"
#include "map2/monitor/RunConfiguration.h"
#include "map2/service/HipService.h"
#include "vantor-common/qvl-basic/core/Mutex.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/threads/ThreadUtils.h"
#include "vantor-common/qvl-basic/time/Clock.h"

namespace {

Monitor::TimePoint monitorNow() {
  return qvl::currentClock().monotonicTicks();
}

// Whole seconds, truncated toward zero, with the unit.
std::string seconds(Monitor::TimePoint micros) {
  // A time 2.5 seconds overdue, -2500000, prints as "-2s"; less than a second either way prints as
  // "0s".
  return std::to_string(micros / 1'000'000) + "s";
}

const char* boolText(bool b) {
  return b ? "true" : "false";
}

// "max_monitor_threads": decimal digits only, at most 2^32 - 1.
std::optional<uint32_t> parseThreadCount(const std::string& text) {
  // Ten digits reach at most 9999999999, which cannot overflow the 64-bit sum, so the range check
  // can wait until the end: 4294967295 passes, 4294967296 is refused.
  if (text.empty() || text.size() > 10) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(value);
}

}  // namespace

// ---------------------------------------------------------------- workers

MonitorThread::MonitorThread(std::string name, MonitorFeaturePluggableImpl* feature)
    : name_(std::move(name)), feature_(feature) {}

MonitorThread::~MonitorThread() {
  stop();
}

// Starts the worker's thread; false if it has one already or none could be made. The new thread's
// first look at stop_ needs mutex_, so it waits until this call has stored thread_ and returned.
bool MonitorThread::run() {
  qvl::ScopedLock lock(mutex_);
  if (thread_.joinable()) {
    QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_ERROR,
            "run() called on MonitorThread that is already running")
        .add("name", name_);
    return false;
  }
  stop_ = false;
  try {
    thread_ = std::thread([this] { work(); });
  } catch (const std::exception& e) {
    QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_ERROR, "Exception starting MonitorThread")
        .add("name", name_)
        .add("what", e.what());
    return false;
  }
  return true;
}

void MonitorThread::stop() {
  std::thread thread;
  {
    qvl::ScopedLock lock(mutex_);
    stop_ = true;
    wake_.notify_all();
    // Moved out so that the join happens without mutex_, which work() needs in order to see stop_.
    // A second call finds no joinable thread and returns, which lets the destructor follow an
    // explicit stop().
    thread = std::move(thread_);
  }
  if (thread.joinable()) thread.join();
}

// Takes ownership of the run and wakes the worker. There is one slot, not a queue: a run still
// waiting there would be freed and replaced, so only a worker just obtained from
// nextAvailableThread may be given one.
void MonitorThread::runMonitor(RunConfiguration* run) {
  qvl::ScopedLock lock(mutex_);
  pending_.reset(run);
  wake_.notify_all();
}

void MonitorThread::work() {
  thread_setname(name_.c_str());
  for (;;) {
    std::unique_ptr<RunConfiguration> run;
    {
      qvl::ScopedLock lock(mutex_);
      while (!stop_ && pending_ == nullptr) wake_.wait(lock);
      if (stop_) return;
      run = std::move(pending_);
    }
    // An invalid run skips exec() but still goes through updateMonitor, which is what clears the
    // monitor's running flag.
    if (run->isValid()) {
      // A run that throws still ends: its result is applied and the worker
      // goes back to the pool.
      try {
        run->exec();
      } catch (const std::exception& e) {
        QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_ERROR, "monitor run failed")
            .add("id", run->getMonitorId())
            .add("what", e.what());
      } catch (...) {
        QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_ERROR, "monitor run failed")
            .add("id", run->getMonitorId());
      }
    }
    // Called without mutex_: dispatchDue holds the feature mutex when it takes this one, so the
    // opposite order here could deadlock.
    feature_->updateMonitor(run->getMonitorId(), run.get());
    run.reset();
    feature_->setIdle(this);
  }
}

// ---------------------------------------------------------------- interface

MonitorFeaturePluggableImpl::~MonitorFeaturePluggableImpl() {
  destroy();
}

void MonitorFeaturePluggableImpl::updateMonitor(const std::string& id, const JsonNode* definition) {
  configureMonitor(id, definition, false);
}

void MonitorFeaturePluggableImpl::updateAndRunMonitor(const std::string& id, const JsonNode* definition) {
  configureMonitor(id, definition, true);
}

void MonitorFeaturePluggableImpl::monitorIds(const JsonArray* ids) {
  // No list means no change, whereas an empty list removes every monitor that is not internal.
  if (ids == nullptr) return;
  std::set<std::string> keep;
  for (const JsonNode* node : *ids) {
    if (node != nullptr) keep.insert(node->getValue());
  }
  qvl::ScopedLock lock(mutex_);
  removeUnlisted(keep);
  nextScheduleEvent();
}

void MonitorFeaturePluggableImpl::registerMonitor(const std::string& type,
                                                  const Monitor::RunConfigurationFactory& runFactory,
                                                  const Monitor::MonitorFactory& monitorFactory) {
  Monitor::registerType(type, runFactory, monitorFactory);
}

void MonitorFeaturePluggableImpl::enableMonitor(const std::string& id, bool enable) {
  qvl::ScopedLock lock(mutex_);
  auto it = monitors_.find(id);
  if (it == monitors_.end()) return;
  Monitor& m = *it->second;
  if (enable && !m.isEnabled()) {
    m.setEnabled(true);
    if (!m.isRunning()) {
      // Makes the monitor due at the next tick instead of after the rest of its period. One that
      // is still running needs no such push, as its completion reschedules it.
      m.runNow();
      nextEvent_ = monitorNow();
    }
    nextScheduleEvent();
  } else if (!enable && m.isEnabled()) {
    m.setEnabled(false);
    nextScheduleEvent();
  }
}

void MonitorFeaturePluggableImpl::runNow(const std::string& id) {
  qvl::ScopedLock lock(mutex_);
  auto it = monitors_.find(id);
  if (it == monitors_.end()) return;
  QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "MonitorFeature::runNow").add("monitorID", id);
  Monitor& m = *it->second;
  // A request for a disabled or running monitor is dropped, not queued. If dispatching skips the
  // monitor because of a suspension, the flag stays set and the run follows once that ends.
  if (m.isEnabled() && !m.isRunning()) {
    m.runNow();
    nextEvent_ = monitorNow();
  }
}

void MonitorFeaturePluggableImpl::clearAll(const std::string& prefix) {
  qvl::ScopedLock lock(mutex_);
  for (auto it = monitors_.begin(); it != monitors_.end();) {
    // Internal monitors go too, unlike in removeUnlisted. An empty prefix matches every id, and an
    // id shorter than the prefix does not match. A run under way is not stopped; updateMonitor
    // drops its result when it no longer finds the id.
    if (it->first.compare(0, prefix.size(), prefix) == 0) {
      it = monitors_.erase(it);
    } else {
      ++it;
    }
  }
  nextScheduleEvent();
}

// ---------------------------------------------------------------- lifecycle

void MonitorFeaturePluggableImpl::initialize(const Settings& settings, const PlatformConfig*) {
  uint32_t maxThreads = kDefaultMaxThreads;
  if (auto it = settings.find("max_monitor_threads"); it != settings.end()) {
    if (std::optional<uint32_t> parsed = parseThreadCount(it->second)) {
      maxThreads = *parsed;
    } else {
      // A typo must not leave the feature without workers.
      QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_WARN,
              "invalid max_monitor_threads - keeping the default")
          .add("value", it->second)
          .addInt("max_threads", kDefaultMaxThreads);
    }
  }
  bool debug = false;
  if (auto it = settings.find("mm.debug"); it != settings.end())
    debug = it->second == "true" || it->second == "1";
  {
    qvl::ScopedLock lock(mutex_);
    maxThreads_ = maxThreads;
    debug_ = debug;
  }
  QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_INFO, "limiting monitor feature thread count")
      .addInt("max_threads", maxThreads);
  HipService* service = HipService::getInstance();
  if (service != nullptr && service->isStandby()) {
    QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_INFO,
            "This Velomar is in standby-mode - suspending all non-internal monitors");
    // Done before run(), so the scheduler starts with the suspension in force, and outside the
    // locked block above, as suspend() takes the mutex itself.
    suspend();
  }
  run();
}

void MonitorFeaturePluggableImpl::destroy() {
  stop();
  std::map<std::string, std::unique_ptr<Monitor>> monitors;
  std::map<std::string, std::unique_ptr<MonitorThread>> busy;
  std::map<std::string, std::unique_ptr<MonitorThread>> idle;
  {
    qvl::ScopedLock lock(mutex_);
    // Swapped into locals so that the destructors run after the mutex is released, when the locals
    // go out of scope.
    monitors.swap(monitors_);
    busy.swap(busy_);
    idle.swap(idle_);
    nextEvent_.reset();
    suspended_ = false;
  }
  // Workers are stopped already; freeing them waits for nothing.
}

void MonitorFeaturePluggableImpl::runModeChanged(unsigned, unsigned newMode) {
  const bool ha = (newMode & (RUN_MODE_HA_PRIMARY | RUN_MODE_HA_SECONDARY)) != 0;
  // A mode without either HA role changes nothing: a suspension in force stays in force.
  if (!ha) return;
  if ((newMode & RUN_MODE_HA_ACTIVE) != 0) {
    QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_INFO,
            "transitioning to HA active mode - activating all non-internal monitors");
    activate();
  } else {
    QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_INFO,
            "transitioning to HA standby-mode - suspending all non-internal monitors");
    suspend();
  }
}

void MonitorFeaturePluggableImpl::factoryReset() {
  qvl::ScopedLock lock(mutex_);
  removeUnlisted({});
  nextScheduleEvent();
}

bool MonitorFeaturePluggableImpl::run() {
  qvl::ScopedLock lock(mutex_);
  if (scheduler_) {
    QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_WARN, "run() called on MonitorFeature (already running)");
    return false;
  }
  // Cleared before the thread starts, since work() checks it first and would exit.
  shutdown_ = false;
  try {
    scheduler_ = std::make_unique<std::thread>([this] { work(); });
  } catch (const std::exception& e) {
    QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_ERROR, "Exception starting MonitorFeature main thread")
        .add("what", e.what());
    return false;
  }
  return true;
}

void MonitorFeaturePluggableImpl::stop() {
  std::unique_ptr<std::thread> scheduler;
  {
    qvl::ScopedLock lock(mutex_);
    if (!scheduler_) return;
    shutdown_ = true;
    scheduler = std::move(scheduler_);
  }
  // Nothing is dispatched once "monman" is gone; the workers are then
  // stopped without the feature mutex, since a worker finishing a run needs
  // it to apply the result and report idle.
  scheduler->join();
  std::vector<MonitorThread*> workers;
  {
    qvl::ScopedLock lock(mutex_);
    for (auto& [name, worker] : busy_) workers.push_back(worker.get());
    for (auto& [name, worker] : idle_) workers.push_back(worker.get());
  }
  // Workers are freed only by destroy(), on this thread, so the pointers hold.
  for (MonitorThread* worker : workers) worker->stop();
}

void MonitorFeaturePluggableImpl::suspend() {
  qvl::ScopedLock lock(mutex_);
  suspended_ = true;
  nextScheduleEvent();
}

void MonitorFeaturePluggableImpl::activate() {
  qvl::ScopedLock lock(mutex_);
  suspended_ = false;
  nextScheduleEvent();
}

bool MonitorFeaturePluggableImpl::isShutdown() {
  qvl::ScopedLock lock(mutex_);
  return shutdown_;
}

// ---------------------------------------------------------------- scheduling

void MonitorFeaturePluggableImpl::configureMonitor(const std::string& id, const JsonNode* definition,
                                                   bool runNow) {
  qvl::ScopedLock lock(mutex_);
  Monitor* monitor = nullptr;
  if (auto it = monitors_.find(id); it != monitors_.end()) {
    // The object is kept, and with it the last run and the running flag, so a run under way can
    // still deliver its result.
    it->second->updateConfig(definition);
    if (it->second->isValid()) {
      monitor = it->second.get();
    } else {
      QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_ERROR, "invalid monitor configuration")
          .add("cfg", definition != nullptr ? definition->toString() : std::string("null"));
      monitors_.erase(it);
    }
  } else {
    const std::string ident = definition != nullptr ? definition->getStringValue("ident") : std::string();
    Monitor::MonitorFactory factory = Monitor::monitorFactory(ident);
    if (!factory) {
      QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_WARN, "unsupported monitor type").add("ident", ident);
    } else {
      std::unique_ptr<Monitor> made(factory(id, definition));
      if (made && made->isValid()) {
        monitor = made.get();
        monitors_[id] = std::move(made);
      } else {
        QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_ERROR, "invalid monitor configuration")
            .add("cfg", definition != nullptr ? definition->toString() : std::string("null"));
      }
    }
  }
  if (monitor != nullptr && runNow && monitor->isEnabled() && !monitor->isRunning()) {
    monitor->runNow();
    nextEvent_ = monitorNow();
  } else {
    nextScheduleEvent();
  }
}

void MonitorFeaturePluggableImpl::removeUnlisted(const std::set<std::string>& keep) {
  for (auto it = monitors_.begin(); it != monitors_.end();) {
    if (!it->second->isInternal() && keep.count(it->first) == 0) {
      QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_TRACE, "removing monitor").add("mon", it->first);
      it = monitors_.erase(it);
    } else {
      ++it;
    }
  }
}

// Recomputes the earliest due time from scratch over the monitors that may run; the caller holds
// mutex_. Running ones are left out and come back through updateMonitor. Without a candidate
// nextEvent_ stays empty, which makes dispatchDue return at once. A time in the past is kept and
// means overdue.
void MonitorFeaturePluggableImpl::nextScheduleEvent() {
  nextEvent_.reset();
  for (auto& [id, m] : monitors_) {
    if (skipped(*m) || !m->isEnabled() || m->isRunning()) continue;
    const Monitor::TimePoint next = m->getNextRun();
    if (!nextEvent_ || next < *nextEvent_) nextEvent_ = next;
  }
  if (debug_) externalizeLocked();
}

MonitorThread* MonitorFeaturePluggableImpl::nextAvailableThread() {
  if (!idle_.empty()) {
    // Moving the map node keeps the worker object where it is, so pointers to it stay valid.
    auto node = idle_.extract(idle_.begin());
    MonitorThread* worker = node.mapped().get();
    busy_.insert(std::move(node));
    return worker;
  }
  // idle_ is empty here, so busy_ holds the whole pool: its size is both the count to limit and
  // the base of an unused name. With two busy workers the next is "monitor-3".
  if (busy_.size() >= maxThreads_) return nullptr;
  const std::string name = "monitor-" + std::to_string(busy_.size() + 1);
  QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_TRACE, "MonitorFeature: creating new thread")
      .add("name", name);
  auto worker = std::make_unique<MonitorThread>(name, this);
  // A worker without a thread would never finish a run.
  if (!worker->run()) return nullptr;
  MonitorThread* raw = worker.get();
  busy_[name] = std::move(worker);
  return raw;
}

// Starts the due monitors for which a worker can be had. The caller holds the feature mutex
// throughout, so no result is applied between the checks and the hand-over.
void MonitorFeaturePluggableImpl::dispatchDue(Monitor::TimePoint t) {
  if (!nextEvent_ || *nextEvent_ > t) return;
  for (auto& [id, m] : monitors_) {
    if (skipped(*m) || !m->isEnabled() || m->isRunning() || m->getNextRun() > t) continue;
    MonitorThread* worker = nextAvailableThread();
    if (worker == nullptr) {
      QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_WARN,
              "max number of threads exhausted for running monitors - will skip monitor")
          .add("id", id);
      // The last run is left alone, so the monitor remains due and nextScheduleEvent below yields
      // a time not after t: the next tick tries again. With a limit of 2 and three monitors due,
      // the third waits until a worker is idle.
      continue;
    }
    std::unique_ptr<RunConfiguration> run;
    try {
      run.reset(m->getRunConfiguration());
    } catch (const std::exception& e) {
      QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_ERROR, "cannot make the monitor's run configuration")
          .add("id", id)
          .add("what", e.what());
    } catch (...) {
      QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_ERROR, "cannot make the monitor's run configuration")
          .add("id", id);
    }
    if (!run) {
      // Not left running and the worker goes back to the pool; the monitor
      // is tried again one period later rather than at every tick.
      m->clearRunNow();
      m->setLastRun(t);
      auto node = busy_.extract(worker->getName());
      if (!node.empty()) idle_.insert(std::move(node));
      continue;
    }
    m->clearRunNow();
    // Keeps this Monitor from being dispatched again until updateMonitor clears the flag, so it
    // has at most one run at a time.
    m->setRunning(true);
    QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_TRACE, "MonitorFeature running monitor").add("id", id);
    worker->runMonitor(run.release());
  }
  nextScheduleEvent();
}

void MonitorFeaturePluggableImpl::work() {
  thread_setname("monman");
  for (;;) {
    if (isShutdown()) {
      QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_TRACE, "MonitorFeature exiting");
      return;
    }
    // The tick sets how late a due monitor may be noticed, about a second, and how long stop() may
    // wait in its join.
    qvl::currentClock().sleepMicros(1'000'000);
    qvl::ScopedLock lock(mutex_);
    // stop() may have come during the sleep; going round once more leads to the check at the top,
    // which ends the thread without dispatching.
    if (shutdown_) continue;
    dispatchDue(monitorNow());
  }
}

// Applies a finished run on the worker's thread but under the feature mutex, so update() and
// sendEvent() hold up scheduling and configuration calls for as long as they take.
void MonitorFeaturePluggableImpl::updateMonitor(const std::string& id, RunConfiguration* run) {
  qvl::ScopedLock lock(mutex_);
  auto it = monitors_.find(id);
  if (it == monitors_.end()) {
    QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_WARN, "monitor not found - dropping result").add("id", id);
    return;
  }
  Monitor* m = it->second.get();
  if (run != nullptr) {
    try {
      run->update(m);
      if (run->needPublish()) run->sendEvent(m);
    } catch (const std::exception& e) {
      QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_ERROR, "cannot apply the monitor's result")
          .add("id", id)
          .add("what", e.what());
    } catch (...) {
      QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_ERROR, "cannot apply the monitor's result")
          .add("id", id);
    }
  }
  // The period counts from the end of a run: with 60 seconds and a run of 5, starts are at least
  // 65 seconds apart unless a run-now comes in between. Reached after an exception as well,
  // otherwise the monitor would stay marked running and not be scheduled again.
  m->setLastRun(monitorNow());
  m->setRunning(false);
  nextScheduleEvent();
}

void MonitorFeaturePluggableImpl::setIdle(MonitorThread* worker) {
  qvl::ScopedLock lock(mutex_);
  auto node = busy_.extract(worker->getName());
  if (!node.empty()) idle_.insert(std::move(node));
}

// ---------------------------------------------------------------- views

void MonitorFeaturePluggableImpl::externalize() {
  qvl::ScopedLock lock(mutex_);
  externalizeLocked();
}

// Rewrites the whole state file; the caller holds mutex_. With debug_ set this happens at every
// rescheduling. The file is only a view, so failing to open it is ignored.
void MonitorFeaturePluggableImpl::externalizeLocked() {
  std::ofstream out(DeviceUtils::getStatePath("mm"), std::ios::out | std::ios::trunc);
  if (!out) return;
  const Monitor::TimePoint t = monitorNow();
  out << "running=" << boolText(scheduler_ != nullptr) << "\n";
  out << "suspended=" << boolText(suspended_) << "\n";
  if (nextEvent_) {
    out << "next_pending=" << seconds(*nextEvent_ - t) << "\n";
  } else {
    out << "next_pending=invalid\n";
  }
  out << "num_monitors=" << monitors_.size() << "\n";
  out << "threads_active=" << busy_.size() << "\n";
  out << "threads_idle=" << idle_.size() << "\n";
  out << "max_threads=" << maxThreads_ << "\n";
  for (auto& [id, m] : monitors_) {
    out << "\n";
    out << id << ".valid=" << boolText(m->isValid()) << "\n";
    out << id << ".enabled=" << boolText(m->isEnabled()) << "\n";
    out << id << ".running=" << boolText(m->isRunning()) << "\n";
    out << id << ".internal=" << boolText(m->isInternal()) << "\n";
    out << id << ".freq=" << m->getRepeatSecs() << "s\n";
    out << id << ".last_run=" << seconds(t - m->getLastRun()) << "\n";
    // Computed for disabled, suspended and running monitors too, so a time here does not mean that
    // a run is planned; next_pending does leave those out.
    out << id << ".next_run=" << seconds(m->getNextRun() - t) << "\n";
  }
}

// Copies the values, so the caller can read them without the mutex while monitors change or
// disappear.
std::vector<MonitorFeaturePluggableImpl::MonitorView> MonitorFeaturePluggableImpl::monitors() {
  qvl::ScopedLock lock(mutex_);
  std::vector<MonitorView> out;
  for (auto& [id, m] : monitors_) {
    out.push_back({id, m->getType(), m->isEnabled(), m->isRunning(), m->isInternal(), m->getRepeatSecs(),
                   m->getEventSecs(), m->getLastRun(), m->getNextRun(), m->getLastStatus(),
                   m->getEventUid()});
  }
  return out;
}

std::optional<Monitor::TimePoint> MonitorFeaturePluggableImpl::nextEvent() {
  qvl::ScopedLock lock(mutex_);
  return nextEvent_;
}

std::vector<std::string> MonitorFeaturePluggableImpl::busyWorkers() {
  qvl::ScopedLock lock(mutex_);
  std::vector<std::string> out;
  for (auto& [name, w] : busy_) out.push_back(name);
  return out;
}

std::vector<std::string> MonitorFeaturePluggableImpl::idleWorkers() {
  qvl::ScopedLock lock(mutex_);
  std::vector<std::string> out;
  for (auto& [name, w] : idle_) out.push_back(name);
  return out;
}

uint32_t MonitorFeaturePluggableImpl::maxThreads() {
  qvl::ScopedLock lock(mutex_);
  return maxThreads_;
}
