// Turns signals 0 to 31 into calls of handleSignal on an ordinary thread:
// the handler only sets bits; checkSignals delivers them on its caller's thread.
#pragma once

#include <atomic>
#include <cstdint>

class SignalManager {
 public:
  // Becomes the process's current signal manager.
  SignalManager();
  virtual ~SignalManager();
  SignalManager(const SignalManager&) = delete;
  SignalManager& operator=(const SignalManager&) = delete;

  virtual void handleSignal(int signal) = 0;

  // Installs the handler once per signal; numbers outside 0..31 are ignored.
  void catchSignal(int signal);
  void checkSignals();
  static void handler(int signal);
  static bool is_signum(int signal) { return signal >= 0 && signal <= 31; }

 private:
  static constexpr uint32_t kInstalled = 1;
  static constexpr uint32_t kPending = 2;
  std::atomic<uint32_t> flags_[32];
  std::atomic<bool> anyPending_{false};
};
