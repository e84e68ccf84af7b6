// Work that runs once, started and stopped by its owner. The three hooks run
// with the task's mutex held, so they must not call back into the task.
//
//   1 ready --asyncStartup--> 2 running --asyncShutdown--> 3 stopping --> 4 stopped
//   a refused or failed start: 5 failed; shutdown of a ready task: 4 at once
#pragma once

#include <string>

#include "vantor-common/qvl-basic/core/Mutex.h"

class AsyncTask {
 public:
  enum State { READY = 1, RUNNING = 2, STOPPING = 3, STOPPED = 4, FAILED = 5 };

  explicit AsyncTask(const std::string& name, int initialState = READY) : state_(initialState), name_(name) {}
  virtual ~AsyncTask() = default;

  bool asyncStartup() EXCLUDES(mutex_);
  void asyncShutdown() EXCLUDES(mutex_);
  bool asyncIsComplete() EXCLUDES(mutex_);
  const std::string& asyncName() const { return name_; }
  int asyncState() EXCLUDES(mutex_);

 protected:
  // The task's mutex, held through each hook.
  using Held = qvl::ScopedLock<qvl::Mutex>;

  virtual bool asyncDoStartup(Held& held) = 0;
  virtual void asyncDoShutdown(Held& held) = 0;
  // Polls a stop in progress; sets the state to STOPPED when it has finished.
  virtual void asyncCheckComplete(Held& held) = 0;
  // Only from the hooks, which run with the mutex held; a derived class
  // cannot name that mutex, so its hooks cannot say so to the analysis.
  void setState(int state) NO_THREAD_SAFETY_ANALYSIS { state_ = state; }

 private:
  qvl::Mutex mutex_;
  int state_ GUARDED_BY(mutex_);
  std::string name_;
};
