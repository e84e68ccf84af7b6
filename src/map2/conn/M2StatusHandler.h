// Tracking of messages sent to the manager that want a status reply.
//
// The manager connection owns each handler from the moment it is handed
// over and ends it in exactly one of: status (the reply came), timedOut
// (expired with no resends left), cancelled (connection lost or queues
// cleared), or deletion without a call when the send failed. Handlers are
// called on the connection thread, never under its send mutex.
//
// Expiry is measured on the monotonic clock: a stepped wall clock must not
// hold a blocking sender for as long as the step.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <string>

#include "vantor-common/qvl-basic/core/Mutex.h"

class M2Message;

class M2StatusHandler {
 public:
  using Callback = std::function<void(const M2Message* reply, const M2Message* request)>;

  // Takes ownership of request (may be null).
  M2StatusHandler(M2Message* request, const Callback& callback, int timeoutSecs, bool timeoutIsError);
  virtual ~M2StatusHandler();
  M2StatusHandler(const M2StatusHandler&) = delete;
  M2StatusHandler& operator=(const M2StatusHandler&) = delete;

  // The manager's reply to the request.
  virtual void status(const M2Message* reply);
  virtual void timedOut() {}
  virtual void cancelled() {}

  // Replaces (and deletes) the request; the id follows it.
  void setRequest(M2Message* request);
  M2Message* getRequest() { return request; }
  const std::string& getMsgId() const { return msgId; }
  int getTimeoutSecs() const { return timeoutSecs; }
  // Also restarts the expiry from now.
  void setTimeoutSecs(int seconds);
  uint16_t getResendCount() const { return resendCount; }
  void setResendCount(uint16_t count) { resendCount = count; }
  bool errorWhenTimedOut() const { return timeoutIsError; }

  // Expiry = now + the time-out.
  void resetTimeStamps();
  // True once the clock, in whole seconds, is past the expiry.
  bool isExpired() const;
  // Monotonic seconds after which the handler counts as expired.
  int64_t getExpiresAt() const { return expiresAt; }

 protected:
  M2Message* request;
  int timeoutSecs;
  int64_t expiresAt = 0;
  std::string msgId;
  Callback callback;
  uint16_t resendCount = 0;
  bool timeoutIsError;
};

// A one-shot outcome a sender waits for: 1 success, -1 error status, time-out
// or cancellation, 0 none yet.
class M2Sync {
 public:
  explicit M2Sync(qvl::Mutex& mutex) : mutex_(mutex) {}
  M2Sync(const M2Sync&) = delete;
  M2Sync& operator=(const M2Sync&) = delete;

  // Waits (without a limit of its own) for the outcome; an outcome signalled
  // before the wait is returned at once.
  int wait();
  // Stored under the mutex: the waiter cannot miss it, nor return and
  // destroy this object while signal still uses it.
  void signal(int result);

 private:
  std::condition_variable_any cond_;
  qvl::Mutex& mutex_;
  int result_ GUARDED_BY(mutex_) = 0;
};

// Wakes a sender blocked on an M2Sync with the outcome.
class M2BlockingStatusHandler : public M2StatusHandler {
 public:
  // sync is the waiting sender's and outlives the handler's last call.
  M2BlockingStatusHandler(M2Message* request, const Callback& callback, M2Sync* sync, int timeoutSecs,
                          bool timeoutIsError);

  void status(const M2Message* reply) override;
  void timedOut() override;
  void cancelled() override;

 private:
  M2Sync* sync;
};

// Tracks a get: the callback hears every end of it, the reply, or a null
// reply when it timed out or was cancelled, so whoever waits for the value
// knows it will not come.
class M2FetchStatusHandler : public M2StatusHandler {
 public:
  using M2StatusHandler::M2StatusHandler;

  void timedOut() override;
  void cancelled() override;
};

// Tracks a renew_session request; the reply's "time" goes to the System
// feature with the moment the renewal was sent, for the clock's sync.
class M2SessionRenewalStatusHandler : public M2StatusHandler {
 public:
  M2SessionRenewalStatusHandler(M2Message* request, int timeoutSecs);

  void updateTime(const M2Message* reply, const M2Message* request);
  // Wall-clock microseconds at creation.
  int64_t getRenewalSentAt() const { return renewalSentAt; }

 private:
  int64_t renewalSentAt;
};
