#include "io/sockets-select/tap_handover.h"

#include <netinet/in.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "io/sockets-select/io_common.h"
#include "util/pkt_queue.h"

namespace {

constexpr uint32_t kFlowSlots = 1024;
constexpr uint32_t kFlowProbe = 8;
// A flow idle this long gives up its slot to a new flow. Until one takes
// it, the flow comes back to its owner: an owner starved of the processor
// may still hold its frames, and another owner would write ahead of them.
constexpr long kFlowIdleUs = 2000000;

}  // namespace

struct tap_handover {
  // One per owner, each on lines of its own: senders touch `asleep` and
  // read `gone` on every hand-over.
  struct alignas(64) owner {
    pkt_queue* inbox;
    std::atomic<uint32_t> asleep;
    std::atomic<uint32_t> gone;
  };
  // A sender's flows and their owners: a new flow goes to the next owner
  // in turn, so a few long flows spread evenly (a hash puts two of four on
  // one of three owners more often than not). Only the sender touches its
  // table.
  struct flow_slot {
    uint32_t hash;
    uint32_t owner;  // + 1; 0: free
    long last;       // us
  };
  struct alignas(64) flow_table {
    flow_slot slots[kFlowSlots];
    uint32_t next_owner;
  };
  uint32_t count;
  std::atomic<uint32_t> members;
  owner* owners;
  pktbuf_ring* stages;  // stages[sender * count + owner]; only the sender touches its row
  flow_table* flows;    // flows[sender]

  pktbuf_ring* stage(uint32_t sender, uint32_t to) const { return &stages[sender * count + to]; }
};

namespace {

// The producers' commit is loaded in full order, after the owner's mark
// (see tap_handover_sleep); the owner's own read index is its to read.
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
  if (h->stages != nullptr)
    for (uint32_t i = 0; i < h->count * h->count; ++i) pktbuf_ring_free_all(&h->stages[i]);
  if (h->owners != nullptr) {
    for (uint32_t i = 0; i < h->count; ++i) {
      if (h->owners[i].inbox != nullptr) drop_inbox(h->owners[i].inbox, nullptr);
      release_pkt_queue(h->owners[i].inbox);
      h->owners[i].~owner();
    }
  }
  std::free(h->owners);
  std::free(h->stages);
  std::free(h->flows);
  delete h;
}

// ICMP is never bulk traffic: a ping, or an error about another flow, is
// written by the worker that opened it, which spares its round trip another
// thread's wake-up. Its order against other flows does not matter.
bool is_icmp(const pkt_buf* pkt) {
  uint8_t proto = 0;
  return pkt_parse(pkt, nullptr, nullptr, nullptr, &proto, nullptr) &&
         (proto == IPPROTO_ICMP || proto == IPPROTO_ICMPV6);
}

// The owner of the flow by its hash alone, never `self`.
uint32_t hashed_owner(const tap_handover* h, uint32_t self, uint32_t hash) {
  const auto q = static_cast<uint32_t>((static_cast<uint64_t>(hash) * (h->count - 1)) >> 32);
  return q < self ? q : q + 1;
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
  h->flows = static_cast<tap_handover::flow_table*>(
      std::aligned_alloc(64, sizeof(tap_handover::flow_table) * workers));
  if (h->flows != nullptr)
    std::memset(static_cast<void*>(h->flows), 0, sizeof(tap_handover::flow_table) * workers);
  if (h->owners == nullptr || h->stages == nullptr || h->flows == nullptr) {
    std::free(h->owners);
    std::free(h->stages);
    std::free(h->flows);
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

uint32_t tap_handover_owner(tap_handover* h, uint32_t self, const pkt_buf* pkt, long now_us) {
  const uint32_t hash = flow_hash(pkt);
  tap_handover::flow_table& t = h->flows[self];
  tap_handover::flow_slot* free_slot = nullptr;
  for (uint32_t i = 0; i < kFlowProbe; ++i) {
    tap_handover::flow_slot& slot = t.slots[(hash + i) % kFlowSlots];
    if (slot.owner != 0 && slot.hash == hash) {
      slot.last = now_us;
      return slot.owner - 1;
    }
    const bool live = slot.owner != 0 && now_us - slot.last < kFlowIdleUs;
    if (!live && free_slot == nullptr) free_slot = &slot;
  }
  // More live flows than the probe reaches: the hash decides, as it did
  // before tables. Such a flow may move once, when a slot frees, but only
  // among a crowd of flows.
  if (free_slot == nullptr) return hashed_owner(h, self, hash);
  uint32_t to = t.next_owner++ % (h->count - 1);
  if (to >= self) to++;
  *free_slot = {hash, to + 1, now_us};
  return to;
}

uint32_t tap_handover_take(tap_handover* h, uint32_t self, pktbuf_ring* ring, overlay_tx_chans* local,
                           long now) {
  uint32_t removed = 0;
  while (PKTBUF_RING_LEN(ring) > 0) {
    pkt_buf* head = ring->pkts[ring->head & PKTBUF_RING_MASK];
    const bool handed = head->out.port_group_id > 0 && !is_icmp(head);
    const uint32_t to = handed ? tap_handover_owner(h, self, head, now) : self;
    if (!handed || h->owners[to].gone.load(std::memory_order_relaxed) != 0) {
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
    // The publish (a full-order exchange of the queue's commit) comes
    // before the mark is taken: the first sender to find it set wakes the
    // owner, the ones after it find the owner woken.
    if (pkt_queue_enqueue_ring(o.inbox, stage) && o.asleep.exchange(0) != 0) pkt_queue_notify(o.inbox);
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

bool tap_handover_sleep(tap_handover* h, uint32_t self) {
  tap_handover::owner& o = h->owners[self];
  o.asleep.store(1);
  if (inbox_length(o.inbox) == 0) return false;
  o.asleep.store(0);
  return true;
}

void tap_handover_awake(tap_handover* h, uint32_t self, bool woken) {
  tap_handover::owner& o = h->owners[self];
  o.asleep.store(0);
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
