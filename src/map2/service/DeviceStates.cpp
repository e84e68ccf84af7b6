/*
 * Keeps the named states of the device and a list of error records, and publishes both in one
 * report. sendVantorStates() turns a message into calls of addStates(), addErrorState() and
 * removeState() and then always asks sendStates() for a report. The two containers share
 * statesMutex, which each helper takes for itself, so a message is applied in separate steps and
 * another thread may see the state between them.
 */
#include <utility>

#include "map2/cache/M2ClientLink.h"
#include "map2/service/HipService.h"
#include "vantor-common/conn/M2Utils.h"
#include "vantor-common/qvl-basic/core/Mutex.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/rpc/JsonMessage.h"
#include "vantor-common/qvl-basic/time/timeutils.h"

std::string HipService::timeText() {
  std::string text;
  standard_timestamp(text, current_time_usec1970(), true, ' ');
  return text;
}

// Takes ownership of `substates`; null counts as an empty object. Merging needs an existing state:
// without one the new object is added even when `merge` is set. A merge with null changes only the
// time stamp.
void HipService::addStates(const std::string& name, JsonHash* substates, bool merge) {
  std::unique_ptr<JsonHash> added(substates != nullptr ? substates : new JsonHash());
  qvl::ScopedLock lock(statesMutex);
  JsonHash* state = states->getObjectValue(name);
  const std::string now = timeText();
  if (state != nullptr && merge) {
    state->merge(*added, true);
  } else {
    // The plain pointer is taken before release() hands the object to `states`, because the time
    // stamp is still to be written through it.
    state = added.get();
    states->add(name, added.release());
  }
  state->add("timestamp", now);
}

void HipService::addErrorState(const std::string& state, const std::string& msg, const std::string& timestamp,
                               const std::string& errorLevel, const std::string& errorText) {
  auto record = std::make_unique<JsonHash>();
  record->add("error_level", errorLevel);
  record->add("msg", msg);
  if (!errorText.empty()) record->add("error_text", errorText);
  record->add("timestamp", timestamp);
  record->add("state", state);
  qvl::ScopedLock lock(statesMutex);
  errorStates->push_back(record.release());
}

void HipService::removeState(const std::string& name) {
  qvl::ScopedLock lock(statesMutex);
  states->erase(name);
}

void HipService::sendVantorStates(JsonMessage* message) {
  if (DeviceUtils::isDirigon() || message == nullptr) return;
  const std::string name = message->getStringValue("state_name");
  const std::string removed = message->getStringValue("remove_state_name");
  const bool merge = message->getBoolValue("merge");
  const std::string errorMsg = message->getStringValue("error_msg");
  if (!name.empty()) {
    // An error text turns the message into an error record; its "add_substates" are then not
    // applied.
    if (errorMsg.empty()) {
      addStates(name, message->takeHash("add_substates"), merge);
    } else {
      addErrorState(name, errorMsg, timeText(), message->getStringValue("error_level"),
                    message->getStringValue("error_text"));
    }
  }
  // Removal comes after adding, so a message that gives the same name for both ends with that
  // state removed.
  if (!removed.empty()) removeState(removed);
  sendStates();
}

void HipService::sendStates() {
  if (DeviceUtils::isDirigon()) return;
  // Held until the records are cleared: a record added between the clone and clear() would
  // otherwise be dropped without having been sent.
  qvl::ScopedLock lock(statesMutex);
  auto status = std::make_unique<JsonHash>();
  // The report takes ownership of what is added to it, so it gets clones and the service keeps its
  // own objects.
  status->add("states", states->clone());
  status->add("error_msg", errorStates->clone());
  auto report = std::make_unique<JsonHash>();
  report->add("vantor_status", status.release());
  // Error records are reported once: dropped only when the report went out,
  // so a report made without a session keeps them for the next one.
  if (M2::clientLink().publish(M2Utils::makeVantorChannel("yrd_publish"), std::move(report)))
    errorStates->clear(true);
}

// The caller owns the copy and can read it without the lock.
std::unique_ptr<JsonHash> HipService::copyStates() const {
  qvl::ScopedLock lock(statesMutex);
  return std::unique_ptr<JsonHash>(states->clone());
}

size_t HipService::pendingErrorStates() const {
  qvl::ScopedLock lock(statesMutex);
  return errorStates->size();
}
