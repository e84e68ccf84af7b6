// A feature's own worker thread: sleep for the period, call work(), repeat
// until stopped.
//
//   class Session : public ThreadedFeature {
//     Session() : ThreadedFeature(0, "remote_velsh") {}
//     void work() override { ... return now and then ... }
//   };
//   session.run(); ... session.stop(true);
#pragma once

#include <pthread.h>

#include <string>

#include "vantor-common/qvl-basic/core/Mutex.h"

class ThreadedFeature {
 public:
  ThreadedFeature(unsigned periodMs, const std::string& name);
  // The subclass stops the thread first; this only reaps one left over.
  virtual ~ThreadedFeature();
  ThreadedFeature(const ThreadedFeature&) = delete;
  ThreadedFeature& operator=(const ThreadedFeature&) = delete;

  // Starts the worker unless one is running; it counts as running from here
  // on, so a second run() does not start a second thread and a stop() that
  // follows at once is not lost.
  void run();
  // Asks the worker to stop after its current sleep or work(); with `join`,
  // waits for the thread to end (not from the worker itself).
  void stop(bool join);
  bool isRunning() const;
  bool isShutdown() const;

 protected:
  // One pass of the subclass's work; one that blocks returns now and then.
  virtual void work() = 0;

 private:
  static void* threadHandler(void* self);
  void loop();
  // Joins the ended or ending worker, if any; under joinMutex.
  void reap() REQUIRES(joinMutex);

  // One joiner at a time; taken before `mutex`.
  qvl::Mutex joinMutex ACQUIRED_BEFORE(mutex);
  mutable qvl::Mutex mutex;
  pthread_t thread GUARDED_BY(mutex){};
  bool started GUARDED_BY(mutex) = false;  // thread holds a handle not yet joined
  const std::string name;
  const unsigned periodMs;
  bool running GUARDED_BY(mutex) = false;
  bool shutdown GUARDED_BY(mutex) = true;
};
