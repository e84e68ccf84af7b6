/*
 * Feeds one worker thread from two places: the message queue, and a table of delayed jobs keyed by
 * tag. Posting methods build a JSON message, with a callable where there is one, and queue it;
 * debounce parks it in the table until an idle pass finds it due. The queue and the table share
 * queueMutex, while settings that could not be written wait under a mutex of their own. The idle
 * pass drives all the delayed work, so jobs and retries run no sooner than the next pass.
 */
#include "map2/client/M2MsgHandler.h"

#include <exception>
#include <mutex>

#include "map2/client/ClientLog.h"
#include "map2/feature/DelayedFunction.h"
#include "map2/feature/FeatureDispatch.h"
#include "map2/feature/PluggablePeriodical.h"
#include "map2/service/HipService.h"
#include "map2/service/ServiceTimers.h"
#include "vantor-common/qvl-basic/core/Mutex.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/ConfigUtils.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/os/HeapTrim.h"

namespace {

JsonMessage* makeJob(const std::string& text, const std::string& tag, M2MsgHandler::Job fn) {
  auto* message = new JsonMessage(text, std::move(fn));
  message->add("tag", tag);
  return message;
}

}  // namespace

M2MsgHandler* M2MsgHandler::getInstance() {
  // The static's initialiser runs once even when several threads make the first call together, so
  // the debouncer and the timer runners are installed a single time.
  static M2MsgHandler* const instance = [] {
    auto* handler = new M2MsgHandler();
    FeatureDispatch::setDebouncer(
        [handler](const std::string& key, int delaySeconds, FeatureDispatch::Job job) {
          // The framework's job takes no argument, so it is wrapped to fit Job. A negative delay
          // becomes 0 and runs at once; cast directly, -1 would turn into 4294967295 seconds.
          handler->debounce(
              key, [job = std::move(job)](const JsonHash*) { job(); },
              delaySeconds < 0 ? 0u : static_cast<uint32_t>(delaySeconds));
        });
    ServiceTimers::install([] { PluggablePeriodical::periodic(); }, [] { DelayedFunction::run(); });
    return handler;
  }();
  return instance;
}

M2MsgHandler::M2MsgHandler() : MessageHandler<JsonMessage>("m2mh") {}

M2MsgHandler::~M2MsgHandler() {
  // The thread is stopped first so that no idle pass can move a job into the queue while the
  // table's messages are deleted.
  stop();
  qvl::ScopedLock lock(queueMutex);
  for (auto& [tag, message] : pending) delete message;
  pending.clear();
}

void M2MsgHandler::idle() {
  const int64_t now = qvl::currentClock().monotonicTicks();
  {
    qvl::ScopedLock lock(queueMutex);
    // Due jobs are queued in the order of their tags, not of their deadlines. Ownership moves with
    // the pointer, so the entry is erased without deleting the message.
    for (auto it = pending.begin(); it != pending.end();) {
      if (it->second->getDeadline() < now) {
        queue.push_back(it->second);
        it = pending.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Runs after queueMutex is released, so a slow disk does not hold up threads that debounce or
  // count jobs.
  retryUnsaved();
  // The configurations just handled are freed by now.
  qvl::giveBackFreeHeap();
  // Without an agent service (tests, tools) the tick is the same pair of runners.
  if (HipService* service = HipService::getInstance()) {
    service->periodic();
  } else {
    ServiceTimers::tick();
  }
}

// The lock is held across the write, so a retry of an older value cannot slip in after a newer
// one. A successful write also drops any older value of the key still waiting.
void M2MsgHandler::saveSetting(const std::string& key, const std::string& value) {
  const std::string file = DeviceUtils::getDefaultConfigFullName();
  qvl::ScopedLock lock(unsavedMutex);
  if (ConfigUtils::setConfigValue(file, key, value)) {
    unsavedSettings.erase(key);
    return;
  }
  // The flag is true only when the key was not waiting yet, which keeps repeated failures of one
  // key to a single error line.
  if (unsavedSettings.insert_or_assign(key, value).second)
    QVL_LOG(m2client_detail::logsrc(), QVL_LOGLEVEL_ERROR, "Cannot write setting - will retry")
        .add("file", file)
        .add("key", key);
}

void M2MsgHandler::retryUnsaved() {
  qvl::ScopedLock lock(unsavedMutex);
  if (unsavedSettings.empty()) return;
  const std::string file = DeviceUtils::getDefaultConfigFullName();
  for (auto it = unsavedSettings.begin(); it != unsavedSettings.end();) {
    // A key that fails again stays in the map, and the remaining keys are still tried in this
    // pass.
    if (!ConfigUtils::setConfigValue(file, it->first, it->second)) {
      ++it;
      continue;
    }
    QVL_LOG(m2client_detail::logsrc(), QVL_LOGLEVEL_NOTICE, "Setting written")
        .add("file", file)
        .add("key", it->first);
    it = unsavedSettings.erase(it);
  }
}

void M2MsgHandler::runAsync(const std::string& tag, Job fn) {
  addMessage(makeJob("{}", tag, std::move(fn)));
}

void M2MsgHandler::runAsync(const std::string& tag, Job fn, const std::string& text) {
  addMessage(makeJob(text, tag, std::move(fn)));
}

// A zero delay does not touch a job already waiting under the same tag: that one still runs later.
// Once a waiting job has moved to the queue its tag is free, and the next call starts a new wait
// with its own callable.
void M2MsgHandler::debounce(const std::string& tag, Job fn, uint32_t delaySeconds) {
  if (delaySeconds == 0) {
    runAsync(tag, std::move(fn));
    return;
  }
  qvl::ScopedLock lock(queueMutex);
  // Ticks are microseconds, so 5 seconds add 5'000'000; the 64-bit factor keeps long delays from
  // overflowing. Calls at seconds 0 and 2 with delay 5 move the deadline from 5 to 7, and one at
  // second 3 with delay 1 asks for 4 and leaves it at 7.
  const int64_t deadline = qvl::currentClock().monotonicTicks() + int64_t{delaySeconds} * 1'000'000;
  // The reference points into the table: a new tag starts as null and the message made next is
  // stored through it. For a known tag the new callable is dropped.
  JsonMessage*& message = pending[tag];
  if (message == nullptr) message = makeJob("{}", tag, std::move(fn));
  if (message->getDeadline() < deadline) message->setDeadline(deadline);
}

// Sends a copy, so the caller keeps its configuration. A null pointer is passed on as null and
// goes out as an empty object.
void M2MsgHandler::sendConfig(const JsonNode* config, const std::string& type) {
  sendConfig(std::unique_ptr<JsonNode>(config == nullptr ? nullptr : config->clone()), type);
}

// The configuration goes over as it is, not through its text: a large
// update would otherwise be held three times more while it is posted.
void M2MsgHandler::sendConfig(std::unique_ptr<JsonNode> config, const std::string& type) {
  auto* message = new JsonMessage(R"({"msg":"config"})");
  message->add("type", type);
  if (config)
    message->add("config", config.release());
  else
    message->add("config", new JsonHash);
  addMessage(message);
}

void M2MsgHandler::reload(const std::string& feature) {
  auto* message = new JsonMessage(R"({"msg":"reload_config"})");
  if (!feature.empty()) message->add("feature", feature);
  addMessage(message);
}

void M2MsgHandler::handleSignal(int signum) {
  addMessage(new JsonMessage(R"({"msg":"posix_signal","signum":)" + std::to_string(signum) + "}"));
}

size_t M2MsgHandler::pendingCount() {
  qvl::ScopedLock lock(queueMutex);
  return pending.size();
}
