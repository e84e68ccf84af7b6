/*
 * Keeps one process-wide map from timer name to feature and timer, guarded by a single mutex.
 * Adding and removing only queue jobs that change the map, while the static tick walks it under
 * the same mutex and lets each timer decide whether it is due. Feature pointers are stored raw, so
 * a feature must outlive its entry, which stays until the queued removal has run.
 */
#include "map2/feature/PluggablePeriodical.h"

#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>
#include <utility>

#include "map2/client/M2MsgHandler.h"
#include "vantor-common/qvl-basic/core/Mutex.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/time/Clock.h"

namespace {

// The static shared pointer keeps the source alive for the raw pointer handed out.
BasicLog::Source* periodicalLog() {
  static const std::shared_ptr<BasicLog::Source> src = BasicLog::make_logsource_instance("map2");
  return src.get();
}

struct TimerEntry {
  TimedFeatureInterface* feature;
  std::unique_ptr<PluggablePeriodical> timer;
};

// Built on first use: features may add timers from their static initialisers.
qvl::Mutex& registryMutex() {
  static qvl::Mutex mutex;
  return mutex;
}
std::map<std::string, TimerEntry>& registry() REQUIRES(registryMutex()) {
  static std::map<std::string, TimerEntry> timers;
  return timers;
}

int64_t periodicalNow() {
  return qvl::currentClock().monotonicTicks();
}

}  // namespace

// Backdates the last firing by 0 to interval - 1 whole seconds: with interval 10 and a rand() of
// 37 it lies 7 s back, so the first firing is due in 3 s. The zero test keeps the modulo from
// dividing by zero.
PluggablePeriodical::PluggablePeriodical(unsigned intervalSeconds, unsigned)
    : interval(intervalSeconds),
      lastFired(periodicalNow() -
                (intervalSeconds == 0 ? 0 : int64_t{static_cast<unsigned>(std::rand()) % intervalSeconds}) *
                    1'000'000) {}

// Objects of one class share this name, so a second unnamed add replaces the first one's timer.
std::string PluggablePeriodical::defaultName(TimedFeatureInterface* feature) {
  return typeid(*feature).name();
}

void PluggablePeriodical::add(TimedFeatureInterface* feature, unsigned interval, const std::string& name,
                              unsigned unused) {
  if (feature == nullptr) return;
  const std::string timerName = name.empty() ? defaultName(feature) : name;
  // The tick divides by nothing, but a zero period would fire on every tick
  // and the random phase would divide by it.
  if (interval == 0) {
    QVL_LOG(periodicalLog(), QVL_LOGLEVEL_ERROR, "PluggablePeriodical::add: interval 0 refused")
        .add("name", timerName);
    return;
  }
  M2MsgHandler::getInstance()->runAsync(
      "PluggablePeriodical::add: " + timerName, [feature, interval, timerName, unused](const JsonHash*) {
        qvl::ScopedLock lock(registryMutex());
        // The timer is built inside the job, so its phase counts from here; replacing an entry
        // discards the old timer's elapsed time.
        registry()[timerName] = TimerEntry{feature, std::make_unique<PluggablePeriodical>(interval, unused)};
      });
}

void PluggablePeriodical::remove(TimedFeatureInterface* feature, const std::string& name) {
  // A null feature is fine with a name, since removal goes by name alone.
  if (feature == nullptr && name.empty()) return;
  const std::string timerName = name.empty() ? defaultName(feature) : name;
  M2MsgHandler::getInstance()->runAsync("PluggablePeriodical::remove: " + timerName,
                                        [timerName](const JsonHash*) {
                                          qvl::ScopedLock lock(registryMutex());
                                          registry().erase(timerName);
                                        });
}

void PluggablePeriodical::periodic() {
  qvl::ScopedLock lock(registryMutex());
  for (auto& [name, entry] : registry()) {
    // One timer's failure must not stop the others, nor the dispatch thread.
    try {
      entry.timer->periodic(entry.feature, name);
    } catch (const std::exception& e) {
      QVL_LOG(periodicalLog(), QVL_LOGLEVEL_ERROR, "PluggablePeriodical: timer failed")
          .add("name", name)
          .add("error", e.what());
    } catch (...) {
      QVL_LOG(periodicalLog(), QVL_LOGLEVEL_ERROR, "PluggablePeriodical: timer failed")
          .add("name", name)
          .add("error", "unknown exception");
    }
  }
}

void PluggablePeriodical::periodic(TimedFeatureInterface* feature, const std::string& name) {
  // A firing that ends at 12 s with interval 10 is next due at 22 s. Widening first matters: as a
  // 32-bit unsigned product, intervals from 4295 s up would wrap.
  if (periodicalNow() < lastFired + int64_t{interval} * 1'000'000) return;
  // Counted from the end of the firing, also when it throws: a failing
  // timer is retried a period later, not on every tick.
  struct Stamp {
    PluggablePeriodical* self;
    ~Stamp() { self->lastFired = periodicalNow(); }
  } stamp{this};
  feature->doPeriodic(name);
}

// Returns a copy, so callers can walk it without holding the mutex.
std::map<std::string, TimedFeatureInterface*> PluggablePeriodical::registered() {
  qvl::ScopedLock lock(registryMutex());
  std::map<std::string, TimedFeatureInterface*> out;
  for (const auto& [name, entry] : registry()) out.emplace(name, entry.feature);
  return out;
}
