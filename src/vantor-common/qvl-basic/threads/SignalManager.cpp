/*
 * Bridges asynchronous signals to ordinary code through one word of bits per signal and a summary
 * flag. The static handler finds the object through a process-wide pointer and does atomic
 * operations only, since little else is allowed in signal context. The owner registers signals
 * with catchSignal, then polls checkSignals.
 */
#include "vantor-common/qvl-basic/threads/SignalManager.h"

#include <csignal>

namespace {
std::atomic<SignalManager*> current{nullptr};
}  // namespace

SignalManager::SignalManager() {
  for (auto& f : flags_) f.store(0);
  current.store(this);
}

SignalManager::~SignalManager() {
  SignalManager* self = this;
  // Clears the pointer only while it still names this object, so a manager created later stays
  // current.
  current.compare_exchange_strong(self, nullptr);
}

void SignalManager::catchSignal(int signal) {
  if (!is_signum(signal)) return;
  // fetch_or returns the old bits, so only the first call for a signal goes on to install the
  // handler.
  if (flags_[signal].fetch_or(kInstalled) & kInstalled) return;
  std::signal(signal, &SignalManager::handler);
}

void SignalManager::handler(int signal) {
  if (!is_signum(signal)) return;
  SignalManager* m = current.load();
  if (!m) return;
  m->flags_[signal].fetch_or(kPending);
  m->anyPending_.store(true);
}

void SignalManager::checkSignals() {
  if (!anyPending_.load()) return;
  for (int s = 0; s < 32; ++s) {
    if (!(flags_[s].load() & kPending)) continue;
    handleSignal(s);
    flags_[s].fetch_and(~kPending);
  }
  anyPending_.store(false);
}
