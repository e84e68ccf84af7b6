#include "io/sockets-select/tap_handover.h"

#include <atomic>
#include <cstdlib>
#include <new>

#include "io/sockets-select/io_common.h"
#include "util/pkt_queue.h"

struct tap_handover {
  // One per owner, each on lines of its own: senders read `asleep` and
  // `gone` on every hand-over.
  struct alignas(64) owner {
    pkt_queue* inbox;
    std::atomic<uint32_t> asleep;
    std::atomic<uint32_t> gone;
  };
  uint32_t count;
  std::atomic<uint32_t> members;
  owner* owners;
  pktbuf_ring* stages;  // stages[sender * count + owner]; only the sender touches its row

  pktbuf_ring* stage(uint32_t sender, uint32_t to) const { return &stages[sender * count + to]; }
};

namespace {

// Whether frames wait in the queue; the consumer's own read index is its to
// read plainly, the producers' commit is loaded in full order (see
// tap_handover_sleep).
bool inbox_waiting(const pkt_queue* q) {
  return q->commit.load() != q->read.load(std::memory_order_relaxed);
}

uint32_t inbox_length(const pkt_queue* q) {
  return (q->commit.load() - q->read.load(std::memory_order_relaxed)) & PKT_QUEUE_MASK;
}

void drop_inbox(pkt_queue* q, dp_pool* pool) {
  pktbuf_ring ring{};
  for (;;) {
    pkt_queue_dequeue_ring(q, &ring);
    if (PKTBUF_RING_LEN(&ring) == 0) return;
    if (pool != nullptr)
      dp_pool_release(pool, &ring);
    else
      pktbuf_ring_free_all(&ring);
  }
}

void free_tap_handover(tap_handover* h) {
  for (uint32_t i = 0; i < h->count * h->count; ++i) pktbuf_ring_free_all(&h->stages[i]);
  for (uint32_t i = 0; i < h->count; ++i) {
    if (h->owners[i].inbox != nullptr) drop_inbox(h->owners[i].inbox, nullptr);
    release_pkt_queue(h->owners[i].inbox);
    h->owners[i].~owner();
  }
  std::free(h->owners);
  std::free(h->stages);
  delete h;
}

}  // namespace

tap_handover* alloc_tap_handover(uint32_t workers) {
  if (workers < 2) return nullptr;
  auto* h = new (std::nothrow) tap_handover;
  if (h == nullptr) return nullptr;
  h->count = workers;
  h->members.store(workers);
  h->owners =
      static_cast<tap_handover::owner*>(std::aligned_alloc(64, sizeof(tap_handover::owner) * workers));
  h->stages =
      static_cast<pktbuf_ring*>(std::calloc(static_cast<size_t>(workers) * workers, sizeof(pktbuf_ring)));
  if (h->owners == nullptr || h->stages == nullptr) {
    std::free(h->owners);
    std::free(h->stages);
    delete h;
    return nullptr;
  }
  bool ok = true;
  for (uint32_t i = 0; i < workers; ++i) {
    auto* o = new (&h->owners[i]) tap_handover::owner;
    o->asleep.store(0);
    o->gone.store(0);
    o->inbox = alloc_pkt_queue("tap_handover", static_cast<int>(i), true);
    if (o->inbox == nullptr) ok = false;
  }
  if (!ok) {
    free_tap_handover(h);
    return nullptr;
  }
  return h;
}

uint32_t tap_handover_take(tap_handover* h, uint32_t self, pktbuf_ring* ring, overlay_tx_chans* local) {
  uint32_t removed = 0;
  while (PKTBUF_RING_LEN(ring) > 0) {
    pkt_buf* head = ring->pkts[ring->head & PKTBUF_RING_MASK];
    const uint32_t to = head->out.port_group_id > 0 ? queue_by_flow(head, h->count) : self;
    if (head->out.port_group_id <= 0 || h->owners[to].gone.load(std::memory_order_relaxed) != 0) {
      if (tx_overlay_pkt(local, head) == TX_OVERLAY_STOPPED) break;
    } else {
      pktbuf_ring* stage = h->stage(self, to);
      if (PKTBUF_RING_ROOM(stage) == 0) break;
      pktbuf_ring_put(stage, head);
    }
    pktbuf_ring_get(ring);
    removed++;
  }
  return removed;
}

bool tap_handover_flush(tap_handover* h, uint32_t self) {
  bool empty = true;
  for (uint32_t to = 0; to < h->count; ++to) {
    pktbuf_ring* stage = h->stage(self, to);
    if (PKTBUF_RING_LEN(stage) == 0) continue;
    tap_handover::owner& o = h->owners[to];
    if (pkt_queue_enqueue_ring(o.inbox, stage) && to != self && o.asleep.load() != 0)
      pkt_queue_notify(o.inbox);
    if (PKTBUF_RING_LEN(stage) != 0) empty = false;
  }
  return empty;
}

void tap_handover_receive(tap_handover* h, uint32_t self, pktbuf_ring* ring) {
  pkt_queue_dequeue_ring(h->owners[self].inbox, ring);
}

int tap_handover_wait_fd(const tap_handover* h, uint32_t self) {
  return pkt_queue_get_wait_fd(h->owners[self].inbox);
}

// The mark and the senders' publishing are both in full order: either the
// sender sees the mark and wakes the owner, or the owner sees the frames
// here and does not block.
bool tap_handover_sleep(tap_handover* h, uint32_t self) {
  tap_handover::owner& o = h->owners[self];
  o.asleep.store(1);
  if (!inbox_waiting(o.inbox)) return false;
  o.asleep.store(0);
  return true;
}

void tap_handover_awake(tap_handover* h, uint32_t self, bool woken) {
  tap_handover::owner& o = h->owners[self];
  o.asleep.store(0, std::memory_order_relaxed);
  if (woken) pkt_queue_poll(o.inbox);
}

uint32_t tap_handover_backlog(const tap_handover* h, uint32_t self) {
  uint32_t n = inbox_length(h->owners[self].inbox);
  for (uint32_t to = 0; to < h->count; ++to) n += PKTBUF_RING_LEN(h->stage(self, to));
  return n;
}

void tap_handover_leave(tap_handover* h, uint32_t self, dp_pool* pool) {
  if (h == nullptr) return;
  tap_handover::owner& o = h->owners[self];
  o.gone.store(1);
  drop_inbox(o.inbox, pool);
  for (uint32_t to = 0; to < h->count; ++to) dp_pool_release(pool, h->stage(self, to));
  if (h->members.fetch_sub(1) == 1) free_tap_handover(h);
}
