// The thread watchdog: each watched thread beats its own record on every
// pass of its loop; the "watchdog" thread checks every record every 10 s
// (first check 20 s after it starts) and restarts the process when a record
// has shown no beat through 13 checks in a row. Checks count only while the
// daemon's run state is a running one.
//
//   1 created --startup--> 2 running --shutdown--> 3 stop requested --> 4 stopped
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "vantor-common/qvl-basic/core/Mutex.h"

struct singlemon {
  std::atomic<uint32_t> beats{0};  // written by the watched thread, reset by each check
  uint32_t misses = 0;             // consecutive empty checks; the watchdog's alone
  std::string name;
  pthread_t thread{};
  std::atomic<bool> active{true};
};

enum THREADMON_STATE {
  THREADMON_CREATED = 1,
  THREADMON_RUNNING = 2,
  THREADMON_STOP = 3,
  THREADMON_STOPPED = 4
};

class threadmon {
 public:
  static constexpr long kPeriod = 10'000'000;       // between checks
  static constexpr long kLongestSleep = 2'000'000;  // a stop request is seen within this
  static constexpr uint32_t kMaxMisses = 11;        // stuck when a check finds misses above this

  threadmon() = default;
  ~threadmon();
  threadmon(const threadmon&) = delete;
  threadmon& operator=(const threadmon&) = delete;

  singlemon* addthread(const char* name);
  void startup();
  void shutdown();
  void run();
  // One check; false when a stuck thread was found.
  bool verifythreads();
  THREADMON_STATE state() const { return state_.load(); }

 private:
  static void* threadproc(void* self);
  std::vector<singlemon*> records_ GUARDED_BY(mutex_);  // owned
  std::atomic<THREADMON_STATE> state_{THREADMON_CREATED};
  pthread_t thread_{};
  qvl::Mutex mutex_;
};

extern "C" {
threadmon* threadmon_create();
void threadmon_destroy(threadmon* tm);
singlemon* threadmon_addthread(threadmon* tm, const char* name);
void threadmon_startup(threadmon* tm);
void threadmon_shutdown(threadmon* tm);
void singlemon_heartbeat(singlemon* sm);
void singlemon_setpthread(singlemon* sm, pthread_t thread);
void singlemon_deactivate(singlemon* sm);
}
