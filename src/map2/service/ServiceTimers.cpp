#include "map2/service/ServiceTimers.h"

#include <mutex>

namespace ServiceTimers {
namespace {
std::mutex mutex;
Runner timersRunner;
Runner delayedRunner;
}  // namespace

void install(Runner timers, Runner delayedFunctions) {
  std::lock_guard<std::mutex> lock(mutex);
  timersRunner = std::move(timers);
  delayedRunner = std::move(delayedFunctions);
}

void tick() {
  Runner timers;
  Runner delayed;
  {
    std::lock_guard<std::mutex> lock(mutex);
    timers = timersRunner;
    delayed = delayedRunner;
  }
  if (timers) timers();
  if (delayed) delayed();
}

}  // namespace ServiceTimers
