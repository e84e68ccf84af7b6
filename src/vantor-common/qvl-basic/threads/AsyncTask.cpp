/*
 * Drives a task through its states under one mutex and leaves the real work to the derived class's
 * hooks. Startup and shutdown each call a hook only from the state that allows it.
 */
#include "vantor-common/qvl-basic/threads/AsyncTask.h"

#include "vantor-common/qvl-basic/log/BasicLog.h"

namespace {
BasicLog::Source& asyncTaskLog() {
  static auto source = BasicLog::make_logsource_instance("basiclib");
  return *source;
}
}  // namespace

bool AsyncTask::asyncStartup() {
  QVL_LOG(&asyncTaskLog(), QVL_LOGLEVEL_INFO, "AsyncTask starting up").add("task", name_);
  qvl::ScopedLock held(mutex_);
  if (state_ == READY && asyncDoStartup(held)) {
    state_ = RUNNING;
    return true;
  }
  state_ = FAILED;
  return false;
}

void AsyncTask::asyncShutdown() {
  QVL_LOG(&asyncTaskLog(), QVL_LOGLEVEL_INFO, "AsyncTask beginning shutdown").add("task", name_);
  qvl::ScopedLock held(mutex_);
  if (state_ == READY) {
    state_ = STOPPED;
  } else if (state_ == RUNNING) {
    // Set before the hook runs, so a hook that finishes at once can set STOPPED without being
    // overwritten.
    state_ = STOPPING;
    asyncDoShutdown(held);
  }
}

bool AsyncTask::asyncIsComplete() {
  qvl::ScopedLock held(mutex_);
  // The polling itself moves a stop forward.
  if (state_ == STOPPING) asyncCheckComplete(held);
  return state_ == STOPPED || state_ == FAILED;
}

int AsyncTask::asyncState() {
  qvl::ScopedLock held(mutex_);
  return state_;
}
