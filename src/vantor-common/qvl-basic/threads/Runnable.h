// A named thread around a function. The body gets the Runnable, its stop
// request (non-zero: stop; read it as often as it likes, it is atomic) and
// the user data. Marked
// self-destructing, it deletes itself when its thread ends:
//   (new Runnable("diag", body))->setSelfDestruct()->run();
#pragma once

#include <pthread.h>

#include <atomic>
#include <functional>
#include <string>

#include "vantor-common/qvl-basic/core/Mutex.h"

class Runnable {
 public:
  using Body = std::function<void(Runnable*, std::atomic<int>*, void*)>;

  Runnable(const std::string& name, const Body& body);
  virtual ~Runnable();
  Runnable(const Runnable&) = delete;
  Runnable& operator=(const Runnable&) = delete;

  void run();
  // Asks the body to stop and waits for the thread to end.
  void stop();
  void stopNoWait();
  bool isRunning() const;
  bool isShutdown() const;
  Runnable* setSelfDestruct();
  bool isSelfDestruct() const;
  void setUserData(void* data) { userData_ = data; }
  const std::string& name() const { return name_; }

 private:
  static void* threadproc(void* self);
  void loop();

  Body body_;
  std::string name_;
  mutable qvl::Mutex mutex_;
  pthread_t thread_ GUARDED_BY(mutex_){};
  bool started_ GUARDED_BY(mutex_) = false;
  bool running_ GUARDED_BY(mutex_) = false;
  std::atomic<int> stop_{0};
  void* userData_ = nullptr;  // set before run()
  bool selfDestruct_ GUARDED_BY(mutex_) = false;
  bool detached_ GUARDED_BY(mutex_) = false;
};
