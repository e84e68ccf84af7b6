/*
 * Passes batches through a ring of slots by ticket number: the receiving worker fills and
 * publishes at the tail, and workers claim the tickets in the same order and mark each slot once
 * it is opened.
 */
#include "dp/ordered_open.h"

ordered_batch* ordered_open::reserve() {
  const uint64_t t = tail_.load(std::memory_order_relaxed);
  if (t - released_.load() >= ORDERED_OPEN_SLOTS || at(t).state.load() != kEmpty) return nullptr;
  return &at(t).batch;
}

void ordered_open::queue() {
  const uint64_t t = tail_.load(std::memory_order_relaxed);
  // Before the tail moves, since claim() looks at `tail_` and not at the state.
  at(t).state.store(kQueued);
  tail_.store(t + 1);
}

ordered_batch* ordered_open::claim(uint64_t* ticket) {
  uint64_t t = next_open_.load();
  for (;;) {
    if (t >= tail_.load()) return nullptr;
    // On failure `t` holds the ticket another worker left: look again.
    if (next_open_.compare_exchange_weak(t, t + 1)) break;
  }
  slot& s = at(t);
  s.state.store(kOpening);
  *ticket = t;
  return &s.batch;
}

void ordered_open::opened(uint64_t ticket) {
  at(ticket).state.store(kOpened);
}
