// Waits for a local server that was told to listen. Its listener thread binds
// and listens a moment after listen() returns, longer on a loaded machine, so
// a refused connection is tried again; the give-up limit only ends a wait
// for a server that will never listen.
#pragma once

#include <chrono>
#include <thread>

namespace velomar::test {

inline constexpr std::chrono::seconds kListenGiveUp{120};

// `client` has a `bool connect()` that fails while nothing listens.
template <class Client>
bool connectOnceListening(Client& client, std::chrono::milliseconds giveUp = kListenGiveUp) {
  const auto until = std::chrono::steady_clock::now() + giveUp;
  while (!client.connect()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace velomar::test
