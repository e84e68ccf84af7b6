#include "map2/feature/FeatureDispatch.h"

#include <mutex>

namespace {

std::mutex& debouncerMutex() {
  static std::mutex mutex;
  return mutex;
}

FeatureDispatch::Debouncer& installedDebouncer() {
  static FeatureDispatch::Debouncer debouncer;
  return debouncer;
}

}  // namespace

void FeatureDispatch::debounce(const std::string& key, int delaySeconds, Job job) {
  Debouncer debouncer;
  {
    std::lock_guard<std::mutex> lock(debouncerMutex());
    debouncer = installedDebouncer();
  }
  if (debouncer) debouncer(key, delaySeconds, std::move(job));
}

void FeatureDispatch::setDebouncer(Debouncer debouncer) {
  std::lock_guard<std::mutex> lock(debouncerMutex());
  installedDebouncer() = std::move(debouncer);
}
