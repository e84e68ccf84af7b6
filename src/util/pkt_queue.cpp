// Producers claim slots with a compare-and-swap and publish in claim order,
// so the consumer only ever sees fully written slots; the consumer hands
// slots back through the release index once it has copied them out.
#include "util/pkt_queue.h"

#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/time/timeutils.h"
#include "vantor-common/qvl-basic/tmstat/tmstat_singleton.h"

namespace {

// Created on first use and kept by the static, so the raw pointer stays valid between calls.
BasicLog::Source* pktQueueLog() {
  static auto src = BasicLog::make_logsource_instance("plugin");
  return src.get();
}

// Unsigned subtraction survives the wrap of the indices: commit 3 and read 0xfffffffe give 5. A
// difference of 256 would look like 0, which is why one slot stays free.
uint32_t queued(const pkt_queue* q, uint32_t read) {
  return (q->commit.load() - read) & PKT_QUEUE_MASK;
}

// Takes up to `max` packets; only the single consumer may call it. That thread alone writes
// `read`, so a relaxed load is enough, while the load of `commit` in queued() makes the producers'
// slot writes visible.
uint32_t dequeueInto(pkt_queue* q, pkt_buf** out, uint32_t max) {
  const uint32_t r = q->read.load(std::memory_order_relaxed);
  uint32_t n = queued(q, r);
  if (n == 0 || max == 0) return 0;
  if (n > max) n = max;
  q->read.exchange(r + n);
  // The mask wraps each index by itself: r = 254 and n = 4 read slots 254, 255, 0 and 1.
  for (uint32_t k = 0; k < n; ++k) out[k] = q->slots[(r + k) & PKT_QUEUE_MASK];
  // Must follow the copy: once `release` moves, producers may overwrite these slots.
  q->release.exchange(r + n);
  return n;
}

// One pass of the ring form: packets from the ring's head up to the end of
// its slot array.
uint32_t enqueueRingPass(pkt_queue* q, pktbuf_ring* ring) {
  const uint32_t head = ring->head & PKTBUF_RING_MASK;
  uint32_t n = PKTBUF_RING_LEN(ring);
  // pkt_queue_fill reads a flat array, so a pass stops where the ring wraps.
  if (n > PKTBUF_RING_SIZE - head) n = PKTBUF_RING_SIZE - head;
  if (n == 0) return 0;
  uint32_t start;
  n = pkt_queue_claim(q, n, &start);
  if (n == 0) return 0;
  pkt_queue_fill(q, start, ring->pkts + head, n);
  pkt_queue_publish(q, start, n);
  // The queue owns these packets now and the consumer may already be using them, so the ring drops
  // its pointers without touching the packets.
  for (uint32_t k = 0; k < n; ++k) ring->pkts[head + k] = nullptr;
  ring->head = (head + n) & PKTBUF_RING_MASK;
  ring->count -= n;
  return n;
}

}  // namespace

pkt_queue* alloc_pkt_queue(const char* name, int index, bool notify) {
  auto* q = new pkt_queue{};
  // Set before anything can fail, so that release_pkt_queue does not take the zeroed field for
  // descriptor 0 and close it.
  q->wait_fd = -1;
  const std::string full = std::string(name) + std::to_string(index);
  q->name = strdup(full.c_str());
  if (notify) {
    // Nonblocking, so that pkt_queue_poll returns at once when no notification is pending.
    q->wait_fd = eventfd(0, EFD_NONBLOCK);
    if (q->wait_fd < 0) {
      // Saved first, as building the log entry may change errno.
      const int err = errno;
      QVL_LOG(pktQueueLog(), QVL_LOGLEVEL_ERROR, "alloc_pkt_queue eventfd failed")
          .add("name", name)
          .addInt("errno", err)
          .add("errmsg", std::strerror(err));
      release_pkt_queue(q);
      return nullptr;
    }
    const std::string description = "pkt_queue notify " + std::string(name).substr(0, 31);
    tmstat_record_fd(q->wait_fd, description.c_str());
  }
  if (q->wait_fd >= 0) {
    QVL_LOG(pktQueueLog(), QVL_LOGLEVEL_TRACE, "pkt_queue allocated")
        .add("name", q->name)
        .addInt("fd", q->wait_fd);
  } else {
    QVL_LOG(pktQueueLog(), QVL_LOGLEVEL_TRACE, "pkt_queue allocated").add("name", q->name);
  }
  return q;
}

// Packets still queued are not freed, so the consumer should drain the queue first, and no thread
// may still be using it.
void release_pkt_queue(pkt_queue* queue) {
  if (!queue) return;
  if (queue->wait_fd >= 0) {
    // Recorded before the close, because another thread may get the same descriptor number right
    // after it.
    tmstat_record_fd_close(queue->wait_fd);
    close(queue->wait_fd);
  }
  free(queue->name);
  delete queue;
}

// Reserves up to n consecutive slots for this producer alone. A nonzero result must be followed by
// filling and publishing exactly that many, or later producers wait forever. When 0 is returned
// *start is not set and nothing may be published.
uint32_t pkt_queue_claim(pkt_queue* q, uint32_t n, uint32_t* start) {
  uint32_t c = q->claim.load();
  for (;;) {
    // The -1 keeps one slot free. An empty queue has (0 - 0 - 1) & 255 = 255 free; with release 4
    // and claim 10, six slots are taken and 249 remain.
    const uint32_t room = (q->release.load() - c - 1) & PKT_QUEUE_MASK;
    if (room == 0 || n == 0) return 0;
    const uint32_t take = n < room ? n : room;
    // On failure `c` holds the winner's claim: start over from there.
    if (q->claim.compare_exchange_weak(c, c + take)) {
      *start = c;
      return take;
    }
    n = take;
  }
}

// Plain writes are enough: the claim makes these slots exclusive, and the later store to `commit`
// makes them visible to the consumer.
void pkt_queue_fill(pkt_queue* q, uint32_t start, pkt_buf* const* packets, uint32_t n) {
  for (uint32_t k = 0; k < n; ++k) q->slots[(start + k) & PKT_QUEUE_MASK] = packets[k];
}

// If one producer claims 10 to 12 and another 13 to 14, the second waits until `commit` is 13.
// Without that wait the consumer could read slots that are not yet written.
void pkt_queue_publish(pkt_queue* q, uint32_t start, uint32_t n) {
  // Earlier claims publish first: spin briefly, then yield on every check.
  for (int checks = 0; q->commit.load() != start; ++checks) {
    if (checks >= 3) sched_yield();
  }
  q->commit.exchange(start + n);
}

// Packets past the returned count stay with the caller. The consumer is not woken here; that takes
// a separate pkt_queue_notify after publishing.
uint32_t pkt_queue_enqueue_batch(pkt_queue* q, pkt_buf* const* packets, uint32_t n) {
  uint32_t start;
  n = pkt_queue_claim(q, n, &start);
  if (n == 0) return 0;
  pkt_queue_fill(q, start, packets, n);
  pkt_queue_publish(q, start, n);
  return n;
}

bool pkt_queue_enqueue_ring(pkt_queue* q, pktbuf_ring* ring) {
  const uint32_t first = enqueueRingPass(q, ring);
  uint32_t second = 0;
  // A head of 0 after a nonzero pass means the ring's array end was reached, so the rest starts at
  // its front. If the queue took less, the head is elsewhere and no second pass is made.
  if (first != 0 && ring->head == 0 && PKTBUF_RING_LEN(ring) != 0) second = enqueueRingPass(q, ring);
  return first + second != 0;
}

uint32_t pkt_queue_dequeue_batch(pkt_queue* q, pkt_buf** packets, uint32_t max) {
  return dequeueInto(q, packets, max);
}

void pkt_queue_dequeue_ring(pkt_queue* q, pktbuf_ring* ring) {
  // An empty ring can restart at 0, which gives the longest unbroken run to fill.
  if (PKTBUF_RING_LEN(ring) == 0) ring->head = 0;
  for (int pass = 0; pass < 2; ++pass) {
    const uint32_t tail = (ring->head + ring->count) & PKTBUF_RING_MASK;
    uint32_t n = PKTBUF_RING_ROOM(ring);
    if (n > PKTBUF_RING_SIZE - tail) n = PKTBUF_RING_SIZE - tail;
    const uint32_t got = dequeueInto(q, ring->pkts + tail, n);
    ring->count += got;
    // A second batch only when this one ended at the end of the ring's array.
    if (got == 0 || tail + got != PKTBUF_RING_SIZE || PKTBUF_RING_ROOM(ring) == 0) break;
  }
}

uint32_t pkt_queue_dequeue_batch_timeout(pkt_queue* q, pkt_buf** packets, uint32_t max, long timeout) {
  uint32_t n = dequeueInto(q, packets, max);
  if (n != 0) return n;
  if (q->wait_fd < 0) {
    QVL_LOG(pktQueueLog(), QVL_LOGLEVEL_WARN,
            "pkt_queue_dequeue_batch_timeout called on pkt_queue allocated without notify enabled")
        .add("name", q->name);
    return 0;
  }
  timeval tv;
  ticks_to_timeval(&tv, timeout);
  // poll rather than select: a descriptor above FD_SETSIZE must not
  // overrun an fd_set.
  pollfd pfd{q->wait_fd, POLLIN, 0};
  // Rounded up to whole milliseconds, so 1500 microseconds wait 2 ms and a short timeout does not
  // become a zero one that only polls.
  const long ms = tv.tv_sec * 1000L + (tv.tv_usec + 999) / 1000;
  const int rc = poll(&pfd, 1, ms > 0x7fffffffL ? 0x7fffffff : static_cast<int>(ms));
  if (rc < 0) {
    const int err = errno;
    // An interrupted wait is normal and stays out of the log; the caller just sees 0 packets
    // before the timeout is over.
    if (err != EINTR && err != EAGAIN) {
      QVL_LOG(pktQueueLog(), QVL_LOGLEVEL_INFO, "pkt_queue_dequeue_batch_timeout select()")
          .add("name", q->name)
          .addInt("errno", err)
          .add("errmsg", std::strerror(err));
    }
    return 0;
  }
  if (rc == 0) return 0;
  // The counter is cleared before the queue is read. In the other order, a packet queued and
  // notified between the two steps would lose its wake-up. A leftover notification can still make
  // this return 0 early.
  pkt_queue_poll(q);
  return dequeueInto(q, packets, max);
}

// Call after publishing, so that the woken consumer finds the packets. Several notifications
// before a read merge into one wake-up.
void pkt_queue_notify(pkt_queue* q) {
  if (q->wait_fd < 0) return;
  const uint64_t one = 1;
  // A full counter already means "wake up": nothing is lost.
  ssize_t rc = write(q->wait_fd, &one, sizeof one);
  (void)rc;
}

bool pkt_queue_poll(pkt_queue* q) {
  if (q->wait_fd < 0) return false;
  uint64_t value;
  // A read returns the whole 8-byte counter and resets it to zero; with a zero counter it fails at
  // once and the result is false.
  return read(q->wait_fd, &value, sizeof value) == static_cast<ssize_t>(sizeof value);
}

// -1 for a queue made without `notify`.
int pkt_queue_get_wait_fd(const pkt_queue* q) {
  return q->wait_fd;
}
