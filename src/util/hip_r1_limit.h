// How many R1s the responder sends. An I1 costs the sender 44 bytes and
// may name any source address; its R1 goes there. R1s to addresses that
// never answer ARP wait in the HIP socket's send queue, which the tunnel's
// ESP shares, so a flood of spoofed I1s could starve the tunnel. Each
// source gets a few R1s and then one a second; sources the initiator's
// identity does not list share a small budget besides, so a flood from ever
// new addresses is answered at that rate whatever its size, while a peer
// from one of its own addresses is answered as before.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>

#include "vantor-common/qvl-basic/core/Mutex.h"

class hip_r1_limiter {
 public:
  // Per source: a burst, then one R1 per interval.
  static constexpr long kSourceBurst = 4;
  static constexpr long kSourceInterval = 1000000;
  // All unlisted sources together: a burst, then one R1 per interval (10/s).
  // An R1 to an address that never answers ARP holds about 2.3 KB of the
  // send queue for the neighbour table's 3 s wait: these hold about 90 KB
  // of the socket's default 208 KiB, leaving the tunnel room for its
  // segmented sends. (At 20/s a flood kept it 170-180 KB full.)
  static constexpr long kStrangerBurst = 10;
  static constexpr long kStrangerInterval = 100000;
  static constexpr unsigned kSlots = 4096;

  // True when an R1 may go to `destination` now (monotonic microseconds);
  // `listed`: the address is one the initiator's identity lists. A refusal
  // spends nothing.
  // Always true until enabled: tools and tests that drive the handlers
  // directly answer every I1.
  bool allow(const sockaddr* destination, bool listed, long now) EXCLUDES(mutex_);
  void enable(bool on) { enabled_.store(on, std::memory_order_relaxed); }
  uint64_t refused() const { return refused_.load(std::memory_order_relaxed); }
  void reset() EXCLUDES(mutex_);

 private:
  // The generic cell rate: the earliest time of the next R1 beyond the burst.
  struct slot {
    uint64_t key = 0;
    long next = 0;
  };
  qvl::Mutex mutex_;
  slot slots_[kSlots] GUARDED_BY(mutex_) = {};
  long strangers_next_ GUARDED_BY(mutex_) = 0;
  std::atomic<uint64_t> refused_{0};
  std::atomic<bool> enabled_{false};
};

// The responder's limiter (the protocol thread's); the daemon enables it
// with the receive path's line limits (`hip_rx_log_limit_enable`).
hip_r1_limiter& hip_r1_limit();
