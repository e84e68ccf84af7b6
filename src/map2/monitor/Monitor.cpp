/*
 * Keeps one check's schedule and problem state, and the process-wide tables that turn a type name
 * into code. The constructor and later updateConfig calls read the JSON definition; the scheduler
 * then compares getNextRun with the clock and asks getRunConfiguration for the object that does
 * one run. Only the factory tables carry a mutex of their own; the members of a Monitor have none,
 * so callers must serialise access to them.
 */
#include "map2/monitor/Monitor.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

#include "map2/monitor/MonitorLog.h"
#include "vantor-common/qvl-basic/core/Mutex.h"
#include "vantor-common/qvl-basic/crypto/CryptoUtils.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/time/Clock.h"

namespace {

struct Factories {
  qvl::Mutex mutex;
  std::map<std::string, Monitor::RunConfigurationFactory> runs GUARDED_BY(mutex);
  std::map<std::string, Monitor::MonitorFactory> monitors GUARDED_BY(mutex);
};

// Built on first use, so a type may be registered from a static initialiser in any source file,
// whatever order those run in.
Factories& factories() {
  static Factories* f = new Factories;  // outlives every static feature
  return *f;
}

// A JSON number member, as an integer; empty for anything else.
std::optional<long> numberMember(const JsonNode* params, const char* name) {
  if (params == nullptr) return std::nullopt;
  const JsonNode* value = params->get(name);
  if (value == nullptr || value->getType() != 4) return std::nullopt;
  return params->getLongValue(name);
}

}  // namespace

Monitor::Monitor(const std::string& id, const JsonNode* definition) : id_(id), config_(new JsonHash) {
  if (definition != nullptr) {
    ident_ = definition->getStringValue("ident");
    internal_ = definition->getBoolValue("internal");
  }
  // Inside a constructor this runs Monitor's own updateConfig even when a derived class overrides
  // it, so a derived constructor has to read its extra settings itself.
  updateConfig(definition);
  const TimePoint now = qvl::currentClock().monotonicTicks();
  if (repeatSecs_ == 0) {
    lastRun_ = now;
  } else {
    // With a period of 60 the last run is set 0 to 59 seconds back, which puts the first run 1 to
    // 60 seconds ahead. The zero case is kept apart because the modulo would divide by zero.
    lastRun_ = now - static_cast<TimePoint>(std::rand() % repeatSecs_) * 1'000'000;
  }
}

Monitor::~Monitor() = default;

void Monitor::updateConfig(const JsonNode* definition) {
  valid_ = true;
  resetErrors();
  if (definition != nullptr) {
    const std::string& ident = definition->getStringValue("ident");
    if (!ident.empty()) ident_ = ident;
    // A definition without the member switches the monitor on again, even after setEnabled(false).
    enabled_ = definition->get("enabled") != nullptr ? definition->getBoolValue("enabled") : true;
    const JsonNode* params = definition->get("params");
    if (std::optional<long> freq = numberMember(params, "freq_s")) {
      if (*freq > 4) {
        repeatSecs_ = static_cast<uint32_t>(std::min<long>(*freq, UINT32_MAX));
      } else {
        QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_DEBUG,
                "disabling monitor, monitor frequency below threshold")
            .addInt("val", *freq);
        enabled_ = false;
      }
    }
    if (std::optional<long> event = numberMember(params, "event_s"))
      eventSecs_ = static_cast<uint32_t>(*event);
    config_.reset(definition->clone());
  } else {
    enabled_ = true;
    config_.reset(new JsonHash);
  }
}

Monitor::TimePoint Monitor::getNextRun() const {
  // The last run lies in the past, so a pending run-now is due at the next check whatever the
  // period.
  if (runNow_) return lastRun_;
  return lastRun_ + static_cast<TimePoint>(repeatSecs_) * 1'000'000;
}

void Monitor::resetErrors() {
  messageSent_ = false;
  eventUid_.clear();
}

void Monitor::setEvent() {
  if (!eventUid_.empty()) return;
  eventUid_ = genEventUID();
  // Set once per problem: further failures return above and keep the first time and uid until
  // resetErrors.
  errorTime_ = qvl::currentClock().monotonicTicks();
  QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_TRACE, "Monitor::setEvent created new event for monitor")
      .add("id", eventUid_);
}

std::string Monitor::genEventUID() {
  return CryptoUtils::random_hex(16);
}

RunConfiguration* Monitor::getRunConfiguration() {
  RunConfigurationFactory factory = runConfigurationFactory(ident_);
  if (!factory) {
    QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_WARN, "unsupported monitor type").add("ident", ident_);
    return nullptr;
  }
  return factory(this);
}

void Monitor::registerType(const std::string& type, const RunConfigurationFactory& runFactory,
                           const MonitorFactory& monitorFactory) {
  Factories& f = factories();
  qvl::ScopedLock lock(f.mutex);
  f.runs[type] = runFactory;
  f.monitors[type] = monitorFactory;
}

// Returns a copy, so the caller runs the factory after the table's mutex is released and the
// factory may itself register types.
Monitor::MonitorFactory Monitor::monitorFactory(const std::string& type) {
  Factories& f = factories();
  qvl::ScopedLock lock(f.mutex);
  auto it = f.monitors.find(type);
  return it == f.monitors.end() ? MonitorFactory() : it->second;
}

Monitor::RunConfigurationFactory Monitor::runConfigurationFactory(const std::string& type) {
  Factories& f = factories();
  qvl::ScopedLock lock(f.mutex);
  auto it = f.runs.find(type);
  return it == f.runs.end() ? RunConfigurationFactory() : it->second;
}
