// Keeps the device's system status as a set of flags, picks the one to
// announce by a fixed priority list and lets an annunciator show it. A thread
// of its own ("anmgr") ticks the annunciator and ends timed blinks; the state
// goes to "/var/state/annunciator" whenever the status changes.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "vantor-common/qvl-basic/core/Mutex.h"

class Annunciator;

class AnManager {
 public:
  enum SystemStatus : int32_t {
    fastblink_red = 0,
    fastblink_green = 1,
    blink = 2,
    noPKI = 3,
    noUnderlayNetwork = 4,
    noMapServer = 5,
    unspecifiedError = 6,
    noUnderlayConfig = 7,
    factoryReset = 8,
    downloadFirmwareUpdate = 9,
    updatingFirmware = 10,
    rebooting = 11,
    fault = 12,
    operational = 13,
  };
  static constexpr int kNumStatuses = 14;
  static constexpr int kNumPriorities = 12;

  AnManager();
  virtual ~AnManager();
  AnManager(const AnManager&) = delete;
  AnManager& operator=(const AnManager&) = delete;

  void run();
  void stop();
  bool isRunning() const;
  bool isShutdown() const;
  static void* threadHandler(void* manager);
  void work();

  // By name: only the statuses an outside caller may set.
  void setStatus(const std::string& name, bool on);
  void setStatus(SystemStatus status, bool on);
  void setStatusLocked(SystemStatus status, bool on);
  SystemStatus getActiveStatus() const;
  void setUnspecifiedError(const std::string& source, bool on);
  void setBlink(bool on, long seconds);
  // A count of -99 lasts until the status is cleared.
  void setFastBlink(const std::string& text, short count);
  bool checkStatusExpired(SystemStatus status, long expiry);

  static const char* toString(SystemStatus status);
  static const char* toUserString(SystemStatus status);
  static bool isValidStatus(SystemStatus status) { return status >= 0 && status < kNumStatuses; }

  void update();
  void update_with_lock();
  void externalizeAnState();
  static int numGen2Priorities() { return kNumPriorities; }
  // One turn of the work loop: a tick of the annunciator and the end of a
  // timed blink. The caller holds the mutex.
  void tickLocked();

  // For the annunciators, with the mutex held.
  SystemStatus getStatusLocked() const { return activeStatus_; }
  bool checkStatusLocked(SystemStatus status) const { return isValidStatus(status) && flags_[status]; }
  void setActiveStatusLocked(SystemStatus status) { activeStatus_ = status; }
  void setIntervalLocked(long micros) { intervalMicros_ = micros; }
  const SystemStatus* priorities() const { return priorities_; }

 private:
  void recomputeFaultLocked();

  SystemStatus priorities_[kNumPriorities];
  std::unique_ptr<Annunciator> annunciator_;
  bool running_ GUARDED_BY(mutex_) = false;
  bool shutdown_ GUARDED_BY(mutex_) = false;
  mutable qvl::Mutex mutex_;
  std::thread thread_;  // run() and stop() are the owner's, on one thread
  // The statuses below are under mutex_ too, but the annunciators and the
  // tests reach them through the ...Locked members, whose callers hold it
  // (or run on one thread) without being able to name it.
  SystemStatus activeStatus_ = unspecifiedError;
  bool flags_[kNumStatuses] = {};
  int64_t blinkExpiry_ = 0;
  int64_t intervalMicros_ = 300000;
  std::set<std::string> unspecSources_;
};
