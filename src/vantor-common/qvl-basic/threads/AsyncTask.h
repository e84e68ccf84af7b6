// Work that runs once, started and stopped by its owner. The three hooks run
// with the task's mutex held, so they must not call back into the task.
//
//   1 ready --asyncStartup--> 2 running --asyncShutdown--> 3 stopping --> 4 stopped
//   a refused or failed start: 5 failed; shutdown of a ready task: 4 at once
#pragma once

#include <mutex>
#include <string>

class AsyncTask {
 public:
  enum State { READY = 1, RUNNING = 2, STOPPING = 3, STOPPED = 4, FAILED = 5 };

  explicit AsyncTask(const std::string& name, int initialState = READY) : state_(initialState), name_(name) {}
  virtual ~AsyncTask() = default;

  bool asyncStartup();
  void asyncShutdown();
  bool asyncIsComplete();
  const std::string& asyncName() const { return name_; }
  int asyncState();

 protected:
  virtual bool asyncDoStartup(std::unique_lock<std::mutex>& held) = 0;
  virtual void asyncDoShutdown(std::unique_lock<std::mutex>& held) = 0;
  // Polls a stop in progress; sets the state to STOPPED when it has finished.
  virtual void asyncCheckComplete(std::unique_lock<std::mutex>& held) = 0;
  void setState(int state) { state_ = state; }  // only from the hooks (mutex held)

 private:
  std::mutex mutex_;  // guards state_
  int state_;
  std::string name_;
};
