/*
 * Holds the one installed debouncer behind a mutex and forwards each job to it.
 */
#include "map2/feature/FeatureDispatch.h"

#include "vantor-common/qvl-basic/core/Mutex.h"

namespace {

qvl::Mutex& debouncerMutex() {
  static qvl::Mutex mutex;
  return mutex;
}

FeatureDispatch::Debouncer& installedDebouncer() REQUIRES(debouncerMutex()) {
  static FeatureDispatch::Debouncer debouncer;
  return debouncer;
}

}  // namespace

void FeatureDispatch::debounce(const std::string& key, int delaySeconds, Job job) {
  Debouncer debouncer;
  {
    qvl::ScopedLock lock(debouncerMutex());
    // Copied so that the call happens outside the lock; the debouncer may then call debounce() or
    // setDebouncer() itself without blocking on this mutex.
    debouncer = installedDebouncer();
  }
  if (debouncer) debouncer(key, delaySeconds, std::move(job));
}

void FeatureDispatch::setDebouncer(Debouncer debouncer) {
  qvl::ScopedLock lock(debouncerMutex());
  installedDebouncer() = std::move(debouncer);
}
