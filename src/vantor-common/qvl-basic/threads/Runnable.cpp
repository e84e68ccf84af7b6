#include "vantor-common/qvl-basic/threads/Runnable.h"

#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/threads/ThreadUtils.h"

namespace {
BasicLog::Source& runnableLog() {
  static auto source = BasicLog::make_logsource_instance("vncommon");
  return *source;
}
}  // namespace

Runnable::Runnable(const std::string& name, const Body& body) : body_(body), name_(name) {}

Runnable::~Runnable() {
  stop();
}

void Runnable::run() {
  qvl::ScopedLock lock(mutex_);
  if (running_ || started_) return;
  // Cleared here rather than on the new thread, so a stop() that comes
  // before the body starts is not lost.
  stop_ = 0;
  if (pthread_create(&thread_, nullptr, threadproc, this) != 0) {
    QVL_LOG(&runnableLog(), QVL_LOGLEVEL_ERROR, "Error starting Runnable ").add("thread", name_);
    return;
  }
  started_ = true;
  // Until loop() says otherwise, a started body counts as running, so a
  // second run() cannot start another thread.
  running_ = true;
  if (selfDestruct_) {
    pthread_detach(thread_);
    detached_ = true;
  }
  QVL_LOG(&runnableLog(), QVL_LOGLEVEL_DEBUG, "Runnable started").add("thread", name_);
}

void* Runnable::threadproc(void* arg) {
  auto* self = static_cast<Runnable*>(arg);
  thread_setname(self->name_.c_str());
  self->loop();
  bool destruct, detached;
  {
    qvl::ScopedLock lock(self->mutex_);
    destruct = self->selfDestruct_;
    detached = self->detached_;
  }
  if (destruct) {
    // Nobody joins a self-deleting thread: let the system reclaim it.
    if (!detached) pthread_detach(pthread_self());
    delete self;
  }
  return nullptr;
}

void Runnable::loop() {
  {
    qvl::ScopedLock lock(mutex_);
    running_ = true;
  }
  body_(this, &stop_, userData_);
  qvl::ScopedLock lock(mutex_);
  running_ = false;
}

void Runnable::stop() {
  pthread_t thread;
  {
    qvl::ScopedLock lock(mutex_);
    if (running_) stop_ = 1;
    if (!started_ || selfDestruct_) return;  // a self-destructing thread ends on its own
    started_ = false;
    thread = thread_;
  }
  if (pthread_equal(thread, pthread_self())) {
    pthread_detach(thread);
    return;
  }
  pthread_join(thread, nullptr);
}

void Runnable::stopNoWait() {
  qvl::ScopedLock lock(mutex_);
  if (running_) stop_ = 1;
}

bool Runnable::isRunning() const {
  qvl::ScopedLock lock(mutex_);
  return running_;
}

bool Runnable::isShutdown() const {
  qvl::ScopedLock lock(mutex_);
  return stop_ != 0;
}

Runnable* Runnable::setSelfDestruct() {
  qvl::ScopedLock lock(mutex_);
  selfDestruct_ = true;
  return this;
}

bool Runnable::isSelfDestruct() const {
  qvl::ScopedLock lock(mutex_);
  return selfDestruct_;
}
