/*
 * Keeps two callbacks under a mutex and runs them on each tick, timers first.
 */
#include "map2/service/ServiceTimers.h"
#include "vantor-common/qvl-basic/core/Mutex.h"

#include <mutex>

namespace ServiceTimers {
namespace {
qvl::Mutex mutex;
Runner timersRunner GUARDED_BY(mutex);
Runner delayedRunner GUARDED_BY(mutex);
}  // namespace

void install(Runner timers, Runner delayedFunctions) {
  qvl::ScopedLock lock(mutex);
  timersRunner = std::move(timers);
  delayedRunner = std::move(delayedFunctions);
}

void tick() {
  Runner timers;
  Runner delayed;
  {
    // Copied here and called after the lock is released, so a slow runner does not hold up
    // install().
    qvl::ScopedLock lock(mutex);
    timers = timersRunner;
    delayed = delayedRunner;
  }
  if (timers) timers();
  if (delayed) delayed();
}

}  // namespace ServiceTimers
