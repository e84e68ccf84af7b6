// One receiving worker's datagrams opened (decrypted) on any worker and
// released in the order they arrived. The receiving worker queues each
// received batch under the next ticket; any worker claims the oldest
// queued batch and opens it without the SA's lock; whoever finishes
// releases, under a try-lock, the opened batches from the oldest on,
// stopping at the first one still being opened. The release runs what
// must stay in arrival order: the anti-replay window's check and update,
// and the hand-over of the frames.
#pragma once

#include <atomic>
#include <cstdint>

#include "pktbuf.h"

struct sadb_entry;

enum : uint32_t {
  ORDERED_OPEN_SLOTS = 16,  // batches in flight per receiving worker
  ORDERED_OPEN_BATCH = 32,  // datagrams per batch, as one receive returns
};

// One batch: the datagrams as received, and what the opener made of each.
struct ordered_batch {
  uint32_t count;
  pkt_buf* pkts[ORDERED_OPEN_BATCH];    // as received, in arrival order
  pkt_buf* opened[ORDERED_OPEN_BATCH];  // the opener's result (null: refused)
  uint32_t seq[ORDERED_OPEN_BATCH];     // the sequence number the opener read
  // Each datagram's SA, looked up by the receiving worker: it stays until
  // that worker's next quiescent point, which waits for the batch's release.
  sadb_entry* sa[ORDERED_OPEN_BATCH];
};

class ordered_open {
 public:
  ordered_open() = default;
  ordered_open(const ordered_open&) = delete;
  ordered_open& operator=(const ordered_open&) = delete;

  // The receiving worker (one thread): the batch to fill under the next
  // ticket, null while every slot is in flight (help open and release,
  // then ask again); queue() publishes it.
  ordered_batch* reserve();
  void queue();

  // Any worker: the oldest queued batch, claimed, with its ticket; null
  // when none waits. opened() marks it ready for release.
  ordered_batch* claim(uint64_t* ticket);
  void opened(uint64_t ticket);

  // Any worker: releases the opened batches in ticket order, calling
  // release(batch) for each, while no other worker does; the number
  // released. A release that returns false keeps its batch (nothing of it
  // taken) and ends the call. A batch marked opened while another worker
  // released is never left behind: that worker looks again after its
  // try-lock.
  template <typename Release>
  uint32_t release(Release&& release_batch);

  // Batches queued but not yet released.
  uint32_t in_flight() const { return static_cast<uint32_t>(tail_.load() - released_.load()); }
  // A queued batch waits for an opener.
  bool claimable() const { return next_open_.load() < tail_.load(); }
  // The oldest batch is opened: a release would take it.
  bool releasable() const {
    const uint64_t r = released_.load();
    return r != tail_.load() && slots_[r % ORDERED_OPEN_SLOTS].state.load() == kOpened;
  }

 private:
  enum : uint32_t { kEmpty = 0, kQueued = 1, kOpening = 2, kOpened = 3 };
  struct alignas(64) slot {
    std::atomic<uint32_t> state{kEmpty};
    ordered_batch batch{};
  };
  slot& at(uint64_t ticket) { return slots_[ticket % ORDERED_OPEN_SLOTS]; }

  alignas(64) std::atomic<uint64_t> tail_{0};  // next ticket to queue
  alignas(64) std::atomic<uint64_t> next_open_{0};
  alignas(64) std::atomic<uint64_t> released_{0};  // next ticket to release
  std::atomic<bool> releasing_{false};
  slot slots_[ORDERED_OPEN_SLOTS];
};

template <typename Release>
uint32_t ordered_open::release(Release&& release_batch) {
  uint32_t n = 0;
  // Every step in full order: a worker whose try-lock fails has marked its
  // batch before, and the holder looks at the oldest slot again after it
  // lets go, so one of the two releases it.
  for (;;) {
    if (releasing_.exchange(true)) return n;
    for (;;) {
      const uint64_t r = released_.load();
      if (r == tail_.load() || at(r).state.load() != kOpened) break;
      if (!release_batch(&at(r).batch)) {
        releasing_.store(false);
        return n;
      }
      at(r).batch.count = 0;
      at(r).state.store(kEmpty);
      released_.store(r + 1);
      n++;
    }
    releasing_.store(false);
    const uint64_t r = released_.load();
    if (r == tail_.load() || at(r).state.load() != kOpened) return n;
  }
}
