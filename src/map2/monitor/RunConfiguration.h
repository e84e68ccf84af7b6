// What one run of a monitor does. The factory of the monitor's type makes a
// run configuration when the monitor is dispatched; a worker calls exec()
// with no lock held; update(), needPublish() and sendEvent() then apply the
// outcome to the monitor under the monitor feature's mutex; the worker
// deletes it.
#pragma once

#include <functional>
#include <memory>
#include <string>

class JsonHash;
class JsonNode;
class Monitor;

class RunConfiguration {
 public:
  // Hands a finished "monitored_event" message to the manager: the channel,
  // the message (ownership passes) and the publish flags.
  using Publisher = std::function<void(const std::string& channel, JsonNode* message, int flags)>;

  explicit RunConfiguration(std::string monitorId);
  virtual ~RunConfiguration();
  RunConfiguration(const RunConfiguration&) = delete;
  RunConfiguration& operator=(const RunConfiguration&) = delete;

  virtual void exec() = 0;
  // An empty status ends the monitor's problem; any other starts or
  // continues it and builds the event, which is due once the problem has
  // lasted longer than the monitor's event seconds. "repaired" ends it after
  // the event is built.
  virtual void update(Monitor* monitor);
  virtual bool needPublish() const { return needPublish_; }
  // Publishes the event built by update() on the device's "yrd_publish"
  // channel, wrapped as {"monitored_event": ...}.
  virtual void sendEvent(Monitor* monitor);

  bool isValid() const { return valid_; }
  const std::string& getMonitorId() const { return monitorId_; }
  const std::string& getStatus() const { return status_; }
  // The event update() built, still owned here; null when none.
  const JsonHash* getEvent() const { return event_.get(); }

  // The wall-clock time secondsAgo seconds back, "%Y-%m-%dT%H:%M:%SZ" in UTC.
  static std::string formatTime(long secondsAgo);
  // Replaces the manager connection as the receiver of events; an empty
  // function restores it.
  static void setPublisher(Publisher publisher);

 protected:
  bool valid_ = true;
  std::string monitorId_;
  std::string status_;
  bool needPublish_ = false;
  std::unique_ptr<JsonHash> event_;
};
