/*
 * Turns the status left by a monitor's run into an error state on the monitor and, while a problem
 * lasts, into a JSON event. update() builds the event and decides whether it is due; sendEvent()
 * wraps it and hands it to a replaceable publisher or, without one, to the current manager
 * connection. The publisher slot is shared by all runs and guarded by its own mutex.
 */
#include "map2/monitor/RunConfiguration.h"

#include <time.h>

#include <mutex>

#include "map2/client/M2Client.h"
#include "map2/conn/M2Connection.h"
#include "map2/monitor/Monitor.h"
#include "map2/monitor/MonitorLog.h"
#include "vantor-common/conn/M2Utils.h"
#include "vantor-common/qvl-basic/core/Mutex.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/os/OSUtils.h"
#include "vantor-common/qvl-basic/time/Clock.h"

namespace {

qvl::Mutex publisherMutex;
RunConfiguration::Publisher& publisher() REQUIRES(publisherMutex) {
  static RunConfiguration::Publisher* p = new RunConfiguration::Publisher;
  return *p;
}

// Owns the message from here on: without a connection it is deleted, so the event is dropped and
// not queued.
void publishToManager(const std::string& channel, JsonNode* message, int flags) {
  M2Connection* connection = M2Client::currentConnection();
  if (connection == nullptr) {
    delete message;
    return;
  }
  connection->publish(channel, message, flags);
}

}  // namespace

RunConfiguration::RunConfiguration(std::string monitorId) : monitorId_(std::move(monitorId)) {}

RunConfiguration::~RunConfiguration() = default;

void RunConfiguration::update(Monitor* monitor) {
  if (monitor == nullptr) return;
  if (status_.empty()) {
    monitor->resetErrors();
  } else {
    monitor->setEvent();
    // Ticks are microseconds, so 90,500,000 ticks since the error point give 90 whole seconds.
    // With event seconds of 90 the event is built but not yet due; at 91 it is.
    const long elapsed =
        static_cast<long>((qvl::currentClock().monotonicTicks() - monitor->getErrorTimePoint()) / 1'000'000);
    event_ = std::make_unique<JsonHash>();
    event_->add("event_monitor_id", monitor->getId());
    event_->add("initial_time", formatTime(elapsed));
    event_->add("event_time", formatTime(0));
    event_->add("event_uid", monitor->getEventUid());
    event_->add("status", status_);
    const auto eventSecs = static_cast<int32_t>(monitor->getEventSecs());
    if (eventSecs < elapsed) {
      QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_TRACE, "RunConfiguration::update")
          .addInt("elapsed_seconds", elapsed)
          .addInt("event_secs", eventSecs);
      needPublish_ = true;
    }
    // The reset has to wait until here, because the event above takes its start time and uid from
    // the monitor.
    if (status_ == "repaired") monitor->resetErrors();
  }
  monitor->setLastStatus(status_);
}

void RunConfiguration::sendEvent(Monitor* monitor) {
  // The release() below empties event_, so a second call ends here instead of sending twice.
  if (!event_) return;
  auto* message = new JsonHash;
  message->add("monitored_event", static_cast<JsonNode*>(event_.release()));
  Publisher custom;
  {
    // The publisher is copied under the lock and called after it is freed, so a publisher may
    // itself call setPublisher() without deadlock.
    qvl::ScopedLock lock(publisherMutex);
    custom = publisher();
  }
  // Flag 1: the manager's reply is tracked.
  const std::string channel = M2Utils::makeVantorChannel("yrd_publish");
  if (custom) {
    custom(channel, message, 1);
  } else {
    publishToManager(channel, message, 1);
  }
  if (monitor != nullptr) monitor->setMessageSent(true);
}

std::string RunConfiguration::formatTime(long secondsAgo) {
  const time_t t = static_cast<time_t>(qvl::currentClock().wallTicks() / 1'000'000 - secondsAgo);
  struct tm parts {};
  char buf[32] = {0};
  if (OSUtils::qvlGmtime_r(&t, &parts) == nullptr) return {};
  strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &parts);
  return buf;
}

void RunConfiguration::setPublisher(Publisher p) {
  qvl::ScopedLock lock(publisherMutex);
  publisher() = std::move(p);
}
