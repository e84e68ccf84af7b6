/*
 * Keeps a process-wide list of functions with their delays, guarded by one mutex. schedule()
 * appends to it, and run() splits it into due and waiting entries under the lock and calls the due
 * ones after releasing it.
 */
#include "map2/feature/DelayedFunction.h"

#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "vantor-common/qvl-basic/core/Mutex.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/time/Clock.h"

namespace {

BasicLog::Source* delayedFunctionLog() {
  static const std::shared_ptr<BasicLog::Source> src = BasicLog::make_logsource_instance("map2");
  return src.get();
}

qvl::Mutex& listMutex() {
  static qvl::Mutex mutex;
  return mutex;
}
// The reference may be used only while listMutex() is held.
std::vector<DelayedFunction>& delayedFunctions() REQUIRES(listMutex()) {
  static std::vector<DelayedFunction> list;
  return list;
}

// Lets no exception out, so one failing function does not keep run() from calling the others.
void callDelayed(DelayedFunction& delayed) {
  try {
    delayed.function();
  } catch (const std::exception& e) {
    QVL_LOG(delayedFunctionLog(), QVL_LOGLEVEL_ERROR, "DelayedFunction: function failed")
        .addInt("delay", delayed.delay)
        .add("error", e.what());
  } catch (...) {
    QVL_LOG(delayedFunctionLog(), QVL_LOGLEVEL_ERROR, "DelayedFunction: function failed")
        .addInt("delay", delayed.delay)
        .add("error", "unknown exception");
  }
}

}  // namespace

DelayedFunction::DelayedFunction(std::function<void()> fn, unsigned delaySeconds)
    : delay(delaySeconds), createdAt(qvl::currentClock().monotonicTicks()), function(std::move(fn)) {}

void DelayedFunction::schedule(std::function<void()> fn, unsigned delaySeconds) {
  // An empty function is dropped here; calling it later would throw.
  if (!fn) return;
  qvl::ScopedLock lock(listMutex());
  delayedFunctions().emplace_back(std::move(fn), delaySeconds);
}

bool DelayedFunction::due() const {
  // Widened before multiplying: in 32 bits a delay above 4294 seconds would wrap. A delay of 10
  // created at 2,000,000 is due from 12,000,000.
  return qvl::currentClock().monotonicTicks() >= createdAt + int64_t{delay} * 1'000'000;
}

bool DelayedFunction::runFunc() {
  if (!due()) return false;
  callDelayed(*this);
  return true;
}

void DelayedFunction::run() {
  std::vector<DelayedFunction> dueNow;
  {
    qvl::ScopedLock lock(listMutex());
    auto& list = delayedFunctions();
    std::vector<DelayedFunction> later;
    for (auto& delayed : list) (delayed.due() ? dueNow : later).push_back(std::move(delayed));
    list = std::move(later);
  }
  // A function scheduled from here lands in the list and waits for the next run(), even with delay
  // 0.
  for (auto& delayed : dueNow) callDelayed(delayed);
}

size_t DelayedFunction::pendingCount() {
  qvl::ScopedLock lock(listMutex());
  return delayedFunctions().size();
}
