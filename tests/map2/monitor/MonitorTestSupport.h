// Shared by the monitor tests: a clock whose one-second sleeps pass only
// when the test says so, run configurations the test steers, a stand-in for
// the manager that records published events, and the feature object.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "map2/monitor/MonitorFeature.h"
#include "map2/monitor/RunConfiguration.h"
#include "vantor-common/qvl-basic/time/Clock.h"

namespace montest {

// Sleeps block until the test lets one through with tick(), which moves
// the clocks by the sleep's length and returns once the sleeper has done
// its work and sleeps again. So each tick is exactly one pass of "monman".
// open() lets every sleep through at once without moving time (to stop).
class GatedClock final : public qvl::Clock {
 public:
  int64_t monotonicTicks() const override {
    std::lock_guard<std::mutex> lock(m_);
    return mono_;
  }
  int64_t wallTicks() const override {
    std::lock_guard<std::mutex> lock(m_);
    return wall_;
  }
  void sleepMicros(int64_t micros) const override {
    std::unique_lock<std::mutex> lock(m_);
    ++entered_;
    ++sleepers_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return permits_ > 0 || open_; });
    --sleepers_;
    if (permits_ > 0 && !open_) {
      --permits_;
      mono_ += micros;
      wall_ += micros;
    }
  }
  // False when no sleeper came or the pass did not end within 20 seconds.
  bool tick() {
    std::unique_lock<std::mutex> lock(m_);
    if (!cv_.wait_for(lock, std::chrono::seconds(20), [&] { return sleepers_ > 0; })) return false;
    const int64_t target = entered_ + 1;
    ++permits_;
    cv_.notify_all();
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return entered_ >= target; });
  }
  bool ticks(int n) {
    for (int i = 0; i < n; i++)
      if (!tick()) return false;
    return true;
  }
  void open() {
    std::lock_guard<std::mutex> lock(m_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  mutable int64_t mono_ = 5'000'000'000;
  mutable int64_t wall_ = 1'700'000'000'000'000;
  mutable int64_t entered_ = 0;
  mutable int sleepers_ = 0;
  mutable int permits_ = 0;
  bool open_ = false;
};

// What the probe runs of one monitor id do and what they did.
struct ProbeScript {
  std::string status;  // left for update()
  bool block = false;  // exec waits until released
  bool throwInExec = false;
  bool invalid = false;
};

// Steers and records the runs of the "probe" type.
class Probes {
 public:
  static Probes& get();

  void script(const std::string& id, const ProbeScript& s);
  // Lets every blocked run go on.
  void release();
  int runs(const std::string& id);
  int blocked();
  // The worker thread names of the runs, in order.
  std::vector<std::string> threads();
  void reset();

  // Called from the runs.
  ProbeScript enter(const std::string& id);
  void recordRun(const std::string& id, const std::string& thread);
  void waitWhileBlocked();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::map<std::string, ProbeScript> scripts_;
  std::map<std::string, int> runs_;
  std::vector<std::string> threads_;
  int blocked_ = 0;
  int generation_ = 0;
};

class ProbeRun : public RunConfiguration {
 public:
  explicit ProbeRun(Monitor* monitor);
  void exec() override;

 private:
  ProbeScript script_;
};

// Registers "probe" (ProbeRun) and the types that show the faults:
// "norun" (no run factory) and "throwing" (the run factory throws).
void registerTestTypes();

// Records the events handed to the manager.
class EventRecorder {
 public:
  EventRecorder();
  ~EventRecorder();
  struct Published {
    std::string channel;
    std::string message;  // JSON text
    int flags;
  };
  std::vector<Published> snapshot();

 private:
  std::mutex m_;
  std::vector<Published> published_;
};

// The feature under test, registered under "Monitor" for this program.
MonitorFeaturePluggableImpl& feature();

// The view of one monitor; throws when it is not in the table.
MonitorFeaturePluggableImpl::MonitorView view(const std::string& id);

}  // namespace montest
