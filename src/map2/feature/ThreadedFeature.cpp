#include "map2/feature/ThreadedFeature.h"

#include <cstring>
#include <memory>
#include <string>

#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/threads/ThreadUtils.h"
#include "vantor-common/qvl-basic/time/Clock.h"

namespace {

BasicLog::Source* threadedFeatureLog() {
  static const std::shared_ptr<BasicLog::Source> src = BasicLog::make_logsource_instance("map2");
  return src.get();
}

}  // namespace

ThreadedFeature::ThreadedFeature(unsigned period, const std::string& threadName)
    : name(threadName), periodMs(period) {}

ThreadedFeature::~ThreadedFeature() {
  stop(true);
}

void ThreadedFeature::run() {
  // Checked before the join lock too: a work() that calls run() while
  // another thread waits in stop(true) must not wait for that stop.
  if (isRunning()) return;
  qvl::ScopedLock join(joinMutex);
  {
    qvl::ScopedLock lock(mutex);
    if (running) return;
  }
  // A worker that ended its loop may still be leaving; its handle is
  // reaped before a new one replaces it.
  reap();
  qvl::ScopedLock lock(mutex);
  running = true;
  shutdown = false;
  const int rc = pthread_create(&thread, nullptr, &ThreadedFeature::threadHandler, this);
  if (rc != 0) {
    running = false;
    shutdown = true;
    QVL_LOG(threadedFeatureLog(), QVL_LOGLEVEL_ERROR, "Error starting ThreadedFeature")
        .add("name", name)
        .add("error", std::strerror(rc));
    return;
  }
  started = true;
  QVL_LOG(threadedFeatureLog(), QVL_LOGLEVEL_TRACE, "ThreadedFeature started").add("name", name);
}

void ThreadedFeature::stop(bool join) {
  {
    qvl::ScopedLock lock(mutex);
    if (running) shutdown = true;
    if (started && pthread_equal(thread, pthread_self())) {
      if (join)
        QVL_LOG(threadedFeatureLog(), QVL_LOGLEVEL_ERROR, "ThreadedFeature: stop(true) from its own thread")
            .add("name", name);
      return;
    }
  }
  if (!join) return;
  qvl::ScopedLock joinLock(joinMutex);
  reap();
}

void ThreadedFeature::reap() {
  pthread_t handle;
  {
    qvl::ScopedLock lock(mutex);
    if (!started) return;
    handle = thread;
  }
  pthread_join(handle, nullptr);
  qvl::ScopedLock lock(mutex);
  started = false;
}

bool ThreadedFeature::isRunning() const {
  qvl::ScopedLock lock(mutex);
  return running;
}

bool ThreadedFeature::isShutdown() const {
  qvl::ScopedLock lock(mutex);
  return shutdown;
}

void* ThreadedFeature::threadHandler(void* self) {
  auto* feature = static_cast<ThreadedFeature*>(self);
  // The kernel holds 15 bytes of a thread name and refuses a longer one,
  // which would leave the thread under its creator's name: cut it instead.
  std::string threadName = feature->name.empty() ? "UnnamedThreadedFeature" : feature->name;
  thread_setname(threadName.substr(0, 15).c_str());
  feature->loop();
  return nullptr;
}

void ThreadedFeature::loop() {
  while (!isShutdown()) {
    if (periodMs > 0) qvl::currentClock().sleepMicros(int64_t{periodMs} * 1000);
    if (!isShutdown()) work();
  }
  qvl::ScopedLock lock(mutex);
  running = false;
}
