// A bounded ring of N slots for many producers and one consumer, without
// locks. Producers reserve slots with a compare-and-swap on the reservation
// index and publish them in reservation order through the commit index; the
// consumer takes committed items and hands their slots back through the
// release index. Indices only grow (wrapping at 2^32, a multiple of N), so
// at most N - 1 items wait at a time.
#pragma once

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <utility>

template <class T, unsigned N>
class LocklessQueue {
  static_assert(N >= 2 && (N & (N - 1)) == 0, "a power of two, so indices wrap cleanly");

 public:
  LocklessQueue() = default;
  LocklessQueue(const LocklessQueue&) = delete;
  LocklessQueue& operator=(const LocklessQueue&) = delete;

  // Moves `item` in and returns true; false when the queue is full (the
  // caller keeps the item).
  bool enqueue(T& item) { return enqueue(&item, 1) == 1; }

  // Moves as many of the `count` items as there is room for, from the
  // front; the number taken.
  unsigned enqueue(T* items, unsigned count) {
    if (count == 0) return 0;
    uint32_t r = reserve_.load(std::memory_order_relaxed);
    unsigned take;
    do {
      const uint32_t room = (release_.load(std::memory_order_acquire) - r - 1) % N;
      if (room == 0) return 0;
      take = std::min(count, room);
    } while (
        !reserve_.compare_exchange_weak(r, r + take, std::memory_order_acquire, std::memory_order_relaxed));
    // The consumer released these slots before the reservation could cover
    // them; whatever a slot still holds is dropped.
    for (unsigned i = 0; i < take; ++i) slots_[(r + i) % N] = std::move(items[i]);
    // Earlier reservations publish first.
    for (int spins = 0; commit_.load(std::memory_order_acquire) != r; ++spins)
      if (spins >= 5) sched_yield();
    commit_.exchange(r + take, std::memory_order_acq_rel);
    return take;
  }

  // Consumer only: moves up to `max` of the oldest committed items into
  // `out`, empties their slots and hands them back; the number taken.
  unsigned dequeue(T* out, unsigned max) {
    const uint32_t committed = commit_.load(std::memory_order_acquire);
    const unsigned n = std::min<uint32_t>(committed - read_, max);
    for (unsigned i = 0; i < n; ++i) out[i] = std::move(slots_[(read_ + i) % N]);
    read_ += n;
    release_.store(read_, std::memory_order_release);
    return n;
  }

  // Consumer only: items committed and not yet taken.
  unsigned size() const { return commit_.load(std::memory_order_acquire) - read_; }

 private:
  alignas(64) std::atomic<uint32_t> reserve_{0};
  std::atomic<uint32_t> commit_{0};
  alignas(64) uint32_t read_ = 0;
  std::atomic<uint32_t> release_{0};
  alignas(64) T slots_[N]{};
};
