/*
 * Keeps a sent request together with its callback and expiry, and passes the outcome on to whoever
 * waits for it. The base handler calls back on a reply alone; the fetch variant also does so, with
 * a null reply, on time-out and cancellation. The blocking variant turns each ending into a result
 * in M2Sync, which wakes the sender. The renewal variant uses its own method as the callback.
 */
#include "map2/conn/M2StatusHandler.h"

#include "map2/conn/M2Connection.h"
#include "map2/conn/M2Message.h"
#include "map2/feature/interfaces/SystemFeature.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/time/Clock.h"

namespace {
int64_t monotonicSeconds() {
  return qvl::currentClock().monotonicTicks() / 1'000'000;
}
}  // namespace

M2StatusHandler::M2StatusHandler(M2Message* request, const Callback& callback, int timeoutSecs,
                                 bool timeoutIsError)
    : request(request), timeoutSecs(timeoutSecs), callback(callback), timeoutIsError(timeoutIsError) {
  resetTimeStamps();
  if (request != nullptr) msgId = request->getId();
}

M2StatusHandler::~M2StatusHandler() {
  delete request;
}

void M2StatusHandler::status(const M2Message* reply) {
  if (callback) callback(reply, request);
}

void M2FetchStatusHandler::timedOut() {
  if (callback) callback(nullptr, request);
}

void M2FetchStatusHandler::cancelled() {
  if (callback) callback(nullptr, request);
}

void M2StatusHandler::setRequest(M2Message* newRequest) {
  // Without this check, passing the current request would delete it and then read its id.
  if (newRequest == request) return;
  delete request;
  request = newRequest;
  msgId = request != nullptr ? request->getId() : std::string();
}

void M2StatusHandler::setTimeoutSecs(int seconds) {
  timeoutSecs = seconds;
  resetTimeStamps();
}

void M2StatusHandler::resetTimeStamps() {
  expiresAt = monotonicSeconds() + timeoutSecs;
}

// Both sides are whole seconds and the comparison is strict, so a handler does not expire early.
// With a time-out of 30 set at 100.9, expiresAt is 130 and expiry shows at 131.
bool M2StatusHandler::isExpired() const {
  return monotonicSeconds() > expiresAt;
}

// The loop absorbs spurious wake-ups. A result of 0 means no outcome yet, so signalling 0 would
// leave the waiter blocked.
int M2Sync::wait() {
  qvl::ScopedLock lock(mutex_);
  while (result_ == 0) cond_.wait(lock);
  return result_;
}

void M2Sync::signal(int result) {
  qvl::ScopedLock lock(mutex_);
  result_ = result;
  cond_.notify_all();
}

M2BlockingStatusHandler::M2BlockingStatusHandler(M2Message* request, const Callback& callback, M2Sync* sync,
                                                 int timeoutSecs, bool timeoutIsError)
    : M2StatusHandler(request, callback, timeoutSecs, timeoutIsError), sync(sync) {}

// The callback runs before the signal, so its effects are in place when the sender wakes.
// Signalling comes last because the sender may then destroy sync.
void M2BlockingStatusHandler::status(const M2Message* reply) {
  M2StatusHandler::status(reply);
  if (sync != nullptr) sync->signal(reply != nullptr && reply->getStatus() == M2_SUCCESS ? 1 : -1);
}

// The base version does nothing, so the callback is not run here, but the signal is still needed:
// wait has no time limit of its own.
void M2BlockingStatusHandler::timedOut() {
  M2StatusHandler::timedOut();
  if (sync != nullptr) sync->signal(-1);
}

void M2BlockingStatusHandler::cancelled() {
  M2StatusHandler::cancelled();
  if (sync != nullptr) sync->signal(-1);
}

// Capturing this is sound because handlers cannot be copied and the callback is stored in the same
// object. renewalSentAt is taken at construction, so the handler should be created right before
// sending.
M2SessionRenewalStatusHandler::M2SessionRenewalStatusHandler(M2Message* request, int timeoutSecs)
    : M2StatusHandler(
          request, [this](const M2Message* reply, const M2Message* sent) { updateTime(reply, sent); },
          timeoutSecs, true),
      renewalSentAt(qvl::currentClock().wallTicks()) {}

void M2SessionRenewalStatusHandler::updateTime(const M2Message* reply, const M2Message*) {
  if (reply == nullptr || reply->getJson() == nullptr) return;
  const auto syncTime =
      PluggableFeature<SystemFeatureInterface>::getWrapper(&SystemFeatureInterface::syncTime);
  syncTime(reply->getJson()->getStringValue("time"), renewalSentAt);
  M2Connection::externalizeActivity(M2Connection::SESSION_RENEWED, reply->getId());
}
