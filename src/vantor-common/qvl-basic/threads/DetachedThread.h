// A detached server thread that calls its server's work operation, one pass
// at a time, until the pass says stop or a shutdown is requested.
#pragma once

#include "vantor-common/qvl-basic/core/Mutex.h"

enum THREADSTATE {
  THREADSTATE_STARTING = 1,
  THREADSTATE_RUNNING = 2,
  THREADSTATE_STOP = 3,
  THREADSTATE_STOPPED = 4
};

class DetachedServer {
 public:
  virtual ~DetachedServer() = default;
  // One pass of work; true to go on.
  virtual bool work() = 0;
};

class DetachedThread {
 public:
  // The server must outlive the thread (see waitDone).
  explicit DetachedThread(DetachedServer* server) : server_(server) {}

  bool startup();
  void shutdown();
  // Polls every half second; true once the thread has stopped, false after `seconds`.
  bool waitDone(int seconds) const;
  THREADSTATE getState() const;
  void setState(THREADSTATE state);

 private:
  static void* server_threadproc(void* self);
  mutable qvl::Mutex mutex_;
  THREADSTATE state_ GUARDED_BY(mutex_) = THREADSTATE_STARTING;
  DetachedServer* server_;
};
