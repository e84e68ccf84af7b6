/*
 * Runs the worker threads of the layout with separate readers and writers, and holds the packet
 * pools of both kinds of worker and the hashes that choose a queue. worker_thread takes a batch
 * from its input queue, sorts it into two receive rings and hands them to the packet path, which
 * is given worker_tx_underlay_pkts and worker_tx_overlay_pkts as callbacks to queue its output for
 * the writers. These mark each writer used in notify_mask, and the loop wakes the marked ones once
 * per pass. init_worker builds the record that the thread runs on; worker_thread frees it at its
 * end.
 */
#include "io/sockets-select/io_common.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "io/sockets-select/pkt_path.h"
#include "io/sockets-select/wsclient.h"
#include "pkt_wire.h"
#include "usermode/hip_sadb.h"
#include "usermode/hip_umh_main.h"
#include "util/pkt_queue.h"
#include "util/tmstat.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"
#include "vantor-common/qvl-basic/threads/ThreadUtils.h"
#include "vantor-common/qvl-basic/threads/threadmon.h"
#include "vantor-common/qvl-basic/time/timeutils.h"
#include "vantor-common/qvl-basic/tmstat/tmformat.h"

namespace {

constexpr const char* kIoCommonFile = "io/sockets-select/io_common";
// 50 ms, in the unit of get_monotonic_time, to which it is added.
constexpr long kTickMicros = 50'000;
// Odd, so multiplying by it modulo 2^32 maps different inputs to different outputs.
constexpr uint32_t kQueueHashMultiplier = 0x7C21FE41;

// Swapped by tests while the I/O threads run.
std::atomic<dp_pkt_allocator> g_allocator{pkt_alloc};

const tmcol kWorkerCols[] = {
    TMCOL_MEMBER(worker_row, "pid", pid, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY),
    TMCOL_MEMBER(worker_row, "id", id, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY),
    TMCOL_MEMBER(worker_row, "rx_pkts", rx_pkts, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM),
    TMCOL_MEMBER(worker_row, "ticks", ticks, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM),
    TMCOL_MEMBER(worker_row, "enqueue_failures", enqueue_failures, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM),
    TMCOL_MEMBER(worker_row, "pkts_allocated", pool.pkts_allocated, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM),
    TMCOL_MEMBER(worker_row, "pkts_released", pool.pkts_released, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM),
    TMCOL_MEMBER(worker_row, "pkts_replicated", pool.pkts_replicated, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM),
    TMCOL_MEMBER(worker_row, "alloc_failures", pool.alloc_failures, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM),
    TMCOL_BATCH_HIST(worker_row, rx, rx_hist),
};

void bump_io_common(worker_rec* w, uint32_t* field, uint32_t n = 1) {
  // A load and a store, not an atomic increment: the count holds as long as one thread writes the
  // row, while others may read it.
  if (w->row != nullptr) tm_store(field, tm_load(field) + n);
}

// The writer for hash bucket `i`, marked to be woken after the batch.
pkt_queue* writerFor(worker_rec* w, uint32_t i) {
  // i has to be below 64 to have a bit here and below writer_count to have a queue. queue_range
  // ensures the second.
  w->notify_mask |= uint64_t{1} << i;
  return w->writers[i];
}

// Queues the packet on `q`; when it cannot (no queue, or a full one) the
// failure is counted, the packet given back and the answer is false.
bool enqueueOrDrop(worker_rec* w, pkt_queue* q, pkt_buf* pkt) {
  // Once the queue has accepted the packet it belongs to the queue, and the caller must not touch
  // it again.
  if (q != nullptr && pkt_queue_enqueue_batch(q, &pkt, 1) == 1) return true;
  bump_io_common(w, w->row ? &w->row->enqueue_failures : nullptr);
  dp_pool_put(&w->pool, pkt);
  return false;
}

void wakeWriters(worker_rec* w) {
  // mask &= mask - 1 clears the lowest set bit, so each marked writer is woken once however many
  // packets it got: a mask of 0b1010 wakes writers 1 and 3.
  for (uint64_t mask = w->notify_mask; mask != 0; mask &= mask - 1)
    pkt_queue_notify(w->writers[__builtin_ctzll(mask)]);
  w->notify_mask = 0;
}

uint32_t readLe24(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16;
}

// The first n bytes of the packet's data, zero past its end: a short packet
// is hashed, never read beyond.
void leadingBytes(const pkt_buf* pkt, uint8_t* out, int n) {
  std::memset(out, 0, static_cast<size_t>(n));
  const int have = pkt->len < n ? (pkt->len > 0 ? pkt->len : 0) : n;
  if (have > 0) std::memcpy(out, pkt_cdata(pkt, 0), static_cast<size_t>(have));
}

// Statistics rows are read in place by other threads.
void count_io_common(dp_pool* pool, uint32_t dp_pool_counters::*field, uint32_t n = 1) {
  // counters stays null when the worker has no statistics row; the pool then works uncounted.
  if (pool->counters == nullptr) return;
  uint32_t* p = &(pool->counters->*field);
  tm_store(p, tm_load(p) + n);
}

}  // namespace

void set_dp_pkt_allocator(dp_pkt_allocator allocator) {
  // Null restores pkt_alloc, so the pools find a callable function at any time. Relaxed order is
  // enough because nothing but the pointer itself is handed over.
  g_allocator.store(allocator != nullptr ? allocator : pkt_alloc, std::memory_order_relaxed);
}

// Fills ring from the free list first and then from the allocator until ring holds n packets; n of
// 0 or above the ring size means a full ring. With 3 free packets, an empty ring and n = 8, it
// moves 3, allocates 5 and returns 8. The result counts packets added, not the ring's length, and
// falls short when the allocator fails. Passing the pool's own free list skips the move and tops
// the list up.
uint32_t dp_pool_alloc(dp_pool* pool, pktbuf_ring* ring, uint32_t n) {
  if (n == 0 || n > PKTBUF_RING_SIZE) n = PKTBUF_RING_SIZE;
  uint32_t added = 0;
  if (ring != &pool->free_pkts && PKTBUF_RING_LEN(&pool->free_pkts) > 0)
    added = pktbuf_ring_move(&pool->free_pkts, ring, n);
  while (PKTBUF_RING_LEN(ring) < n && PKTBUF_RING_ROOM(ring) > 0) {
    pkt_buf* pkt = g_allocator.load(std::memory_order_relaxed)();
    if (pkt == nullptr) {
      count_io_common(pool, &dp_pool_counters::alloc_failures);
      break;
    }
    pkt_reset(pkt);
    pktbuf_ring_put(ring, pkt);
    count_io_common(pool, &dp_pool_counters::pkts_allocated);
    added++;
  }
  return added;
}

// Keeps what the free list has room for and frees the rest. Given the free list itself, it frees
// everything in it, which is how worker_thread empties the pool at its end.
uint32_t dp_pool_release(dp_pool* pool, pktbuf_ring* ring) {
  uint32_t taken = 0;
  if (ring != &pool->free_pkts) taken = pktbuf_ring_move(ring, &pool->free_pkts, 0);
  const uint32_t freed = pktbuf_ring_free_all(ring);
  if (freed != 0) count_io_common(pool, &dp_pool_counters::pkts_released, freed);
  return taken + freed;
}

void dp_pool_put(dp_pool* pool, pkt_buf* pkt) {
  if (PKTBUF_RING_ROOM(&pool->free_pkts) > 0) {
    pktbuf_ring_put(&pool->free_pkts, pkt);
    return;
  }
  // Plain free means that a replacement allocator must hand out memory from the malloc family.
  std::free(pkt);
  count_io_common(pool, &dp_pool_counters::pkts_released);
}

pkt_buf* dp_pool_replicate(dp_pool* pool, const pkt_buf* pkt, uint32_t n) {
  // n is the number of packets wanted on hand, not the number of copies made: the list is topped
  // up to n in one go and a single copy is returned. A partial refill still serves; null comes
  // back when the list is empty afterwards.
  if (PKTBUF_RING_LEN(&pool->free_pkts) < n) dp_pool_alloc(pool, &pool->free_pkts, n);
  if (PKTBUF_RING_LEN(&pool->free_pkts) == 0) return nullptr;
  pkt_buf* copy = pktbuf_ring_get(&pool->free_pkts);
  pkt_copy(pkt, copy);
  count_io_common(pool, &dp_pool_counters::pkts_replicated);
  return copy;
}

// These three adapt the pool to the callbacks that init_pkt_path takes. The void pointer must be a
// worker_rec; the io_worker versions below need an io_worker_rec, as the pool is reached through
// the record's type.
int worker_alloc_pkts(void* worker, pktbuf_ring* ring, uint32_t n) {
  return static_cast<int>(dp_pool_alloc(&static_cast<worker_rec*>(worker)->pool, ring, n));
}
int worker_release_pkts(void* worker, pktbuf_ring* ring) {
  return static_cast<int>(dp_pool_release(&static_cast<worker_rec*>(worker)->pool, ring));
}
pkt_buf* worker_replicate_pkt(void* worker, const pkt_buf* pkt, uint32_t n) {
  return dp_pool_replicate(&static_cast<worker_rec*>(worker)->pool, pkt, n);
}
int io_worker_alloc_pkts(void* io_worker, pktbuf_ring* ring, uint32_t n) {
  return static_cast<int>(dp_pool_alloc(&static_cast<io_worker_rec*>(io_worker)->pool, ring, n));
}
int io_worker_release_pkts(void* io_worker, pktbuf_ring* ring) {
  return static_cast<int>(dp_pool_release(&static_cast<io_worker_rec*>(io_worker)->pool, ring));
}
pkt_buf* io_worker_replicate_pkt(void* io_worker, const pkt_buf* pkt, uint32_t n) {
  return dp_pool_replicate(&static_cast<io_worker_rec*>(io_worker)->pool, pkt, n);
}

HIP_TMDECL(worker_decl, "worker", kWorkerCols, static_cast<int>(std::size(kWorkerCols)), sizeof(worker_row));

// Scales the high bits of x to 0..n-1 without a division. For n = 3, k is 2: x = 0x80000000 gives
// 0x20000000 * 3 = 0x60000000, and shifted right by 30 that is 1; x = 0xC0000000 gives 2. The low
// k bits of x are discarded, so a hash has to vary in its high bits to spread.
uint32_t queue_range(uint32_t x, uint32_t n) {
  if (n <= 1) return 0;
  const int k = 32 - __builtin_clz(n);  // significant bits of n
  // The product wraps at 2^32; k may be 32 for a huge n.
  const auto scaled = static_cast<uint32_t>((static_cast<uint64_t>(x) >> k) * n);
  return scaled >> (32 - k);
}

// Reads six bytes as two 24-bit halves. Frames begin with the destination MAC, so frames for one
// destination hash alike.
uint32_t frame_hash(const uint8_t* mac) {
  return (readLe24(mac) * kQueueHashMultiplier) ^ (readLe24(mac + 3) * kQueueHashMultiplier);
}

namespace {

uint32_t frame_hash_of(const pkt_buf* pkt) {
  uint8_t mac[6];
  leadingBytes(pkt, mac, 6);
  return frame_hash(mac);
}

}  // namespace

uint32_t queue_by_frame(const pkt_buf* pkt, uint32_t n) {
  if (n <= 1) return 0;
  return queue_range(frame_hash_of(pkt), n);
}

uint32_t flow_hash(const pkt_buf* pkt) {
  const uint8_t* f = pkt_cdata(pkt, 0);
  const uint32_t len = pkt->len > 0 ? static_cast<uint32_t>(pkt->len) : 0;
  if (len < 14) return frame_hash_of(pkt);
  uint32_t l3 = 14;
  uint16_t type = pkt_rd16(f + 12);
  // Steps over one VLAN tag. With a second tag the inner type matches neither IP version, and the
  // frame is hashed by MAC.
  if (type == 0x8100 && len >= 18) {
    type = pkt_rd16(f + 16);
    l3 = 18;
  }
  uint32_t h = 0;
  uint32_t proto = 0;
  uint32_t l4 = 0;
  bool ports = false;
  // Addresses are summed so that both directions hash alike.
  auto add_words = [&h](const uint8_t* a, const uint8_t* b, uint32_t bytes) {
    for (uint32_t i = 0; i < bytes; i += 4) {
      // The sum may wrap, which does no harm: addition modulo 2^32 still gives the same result in
      // either order. IPv4 takes one round of this loop, IPv6 four.
      const uint32_t x = static_cast<uint32_t>(pkt_rd16(a + i)) << 16 | pkt_rd16(a + i + 2);
      const uint32_t y = static_cast<uint32_t>(pkt_rd16(b + i)) << 16 | pkt_rd16(b + i + 2);
      h = (h ^ (x + y)) * kQueueHashMultiplier;
    }
  };
  if (type == kEthIPv4 && len >= l3 + 20 && (f[l3] >> 4) == 4) {
    const uint32_t ihl = (f[l3] & 0x0f) * 4u;
    proto = f[l3 + 9];
    add_words(f + l3 + 12, f + l3 + 16, 4);
    // The mask 0x3f leaves out the don't-fragment bit, so ordinary packets keep their ports.
    // Fragments go without, as later ones carry no port numbers: all pieces of a datagram then
    // hash alike.
    const bool fragment = ((f[l3 + 6] & 0x3f) | f[l3 + 7]) != 0;  // MF or an offset
    l4 = l3 + ihl;
    ports = !fragment && ihl >= 20;
  } else if (type == kEthIPv6 && len >= l3 + 40 && (f[l3] >> 4) == 6) {
    proto = f[l3 + 6];
    add_words(f + l3 + 8, f + l3 + 24, 16);
    l4 = l3 + 40;
    ports = true;  // a fragment header is another next header: no ports read
  } else {
    return frame_hash_of(pkt);
  }
  // TCP, UDP and SCTP keep both ports in their first four bytes. A packet cut off before them is
  // hashed by addresses and protocol.
  if (ports && (proto == 6 || proto == 17 || proto == 132) && len >= l4 + 4)
    h = (h ^ (static_cast<uint32_t>(pkt_rd16(f + l4)) + pkt_rd16(f + l4 + 2))) * kQueueHashMultiplier;
  h = (h ^ proto) * kQueueHashMultiplier;
  // Mixed into the high bits queue_range reads: flows a port apart spread.
  h ^= h >> 16;
  // The multipliers are odd and each xor-shift can be undone, so this mixing merges no two hashes.
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  h *= 0xc2b2ae35u;
  h ^= h >> 16;
  return h;
}

uint32_t queue_by_flow(const pkt_buf* pkt, uint32_t n) {
  if (n <= 1) return 0;
  return queue_range(flow_hash(pkt), n);
}

// Starts the transport at most once for a given pair of transport and tried. The flag is set
// before the start, so a failure is not repeated for each packet; the caller goes on getting null.
// With no replies queue nothing is started and the flag stays clear.
pkt_queue* relay_transport(pkt_queue** transport, bool* tried, pkt_queue* replies) {
  if (*transport == nullptr && !*tried && replies != nullptr) {
    *tried = true;
    *transport = wsclient_start_for_workers()(replies, false);
  }
  return *transport;
}

void warn_no_destination(const char* file, const char* function, const pkt_buf* pkt) {
  QVL_LOGF_SCOPE_AS(line, QVL_LOGLEVEL_WARN, file, function) {
    uint8_t b[4];
    leadingBytes(pkt, b, 4);
    // Read in network order: bytes 12 34 56 78 print as 0x12345678, and bytes past a short
    // packet's end print as zero.
    const uint32_t spi = static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
                         static_cast<uint32_t>(b[2]) << 8 | b[3];
    line("%s: received packet without valid destination address: flags=0x%x, len=%d, dst.af=%d, spi=0x%08x",
         function, static_cast<unsigned>(pkt->flags), pkt->len, pkt->dst_addr.sin6_family, spi);
  }
}

uint32_t queue_by_datagram(const pkt_buf* pkt, uint32_t n) {
  if (n <= 1) return 0;
  uint8_t b[4];
  leadingBytes(pkt, b, 4);
  // Assembled low byte first, which puts the fourth byte in the high bits that queue_range uses.
  // With n = 4 the top two bits of that byte choose the queue: 0x80 gives 2. Datagrams with the
  // same first four bytes share a writer.
  const uint32_t w = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                     static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
  return queue_range(w, n);
}

worker_rec* init_worker(uint32_t id, singlemon* monitor, pkt_queue* protocol_queue, pkt_queue* input_queue,
                        uint32_t writer_count, pkt_queue* const* writer_queues, uint32_t worker_count) {
  // The arguments are checked before anything is allocated, so a refusal leaves nothing to undo.
  // The queues stay the caller's; the record copies the pointers and not the array.
  if (input_queue == nullptr || writer_count > WORKER_MAX_WRITERS) return nullptr;
  for (uint32_t i = 0; i < writer_count; ++i)
    if (writer_queues == nullptr || writer_queues[i] == nullptr) return nullptr;

  auto* w = static_cast<worker_rec*>(std::calloc(1, sizeof(worker_rec)));
  if (w == nullptr) return nullptr;
  w->id = id;
  w->monitor = monitor;
  w->input = input_queue;
  w->writer_count = writer_count;
  // Asks for at least one entry, because calloc of zero elements may return null and would look
  // like a failure.
  w->writers = static_cast<pkt_queue**>(std::calloc(writer_count ? writer_count : 1, sizeof(pkt_queue*)));
  if (w->writers != nullptr) {
    for (uint32_t i = 0; i < writer_count; ++i) w->writers[i] = writer_queues[i];
    w->path = init_pkt_path(worker_alloc_pkts, worker_release_pkts, worker_replicate_pkt,
                            worker_tx_underlay_pkts, worker_tx_overlay_pkts, static_cast<int>(id),
                            static_cast<int>(worker_count), protocol_queue, nullptr);
  }
  // Also covers a failed writers array: the record is zeroed, path stays null when init_pkt_path
  // was skipped, and free accepts null.
  if (w->path == nullptr) {
    std::free(w->writers);
    std::free(w);
    return nullptr;
  }
  // Statistics are optional. Without a row, row and the pool's counters stay null, and the
  // counting helpers skip their work. pid and id are set in the first contents because they are
  // the row's key.
  if (worker_decl.ctx != nullptr) {
    worker_row initial{};
    initial.pid = static_cast<uint32_t>(::getpid());
    initial.id = id;
    w->row = static_cast<worker_row*>(hip_tmdecl_new(&worker_decl, &w->row_id, &initial));
    if (w->row != nullptr) w->pool.counters = &w->row->pool;
  }
  return w;
}

// Queues packets until the ring is empty or a queue refuses one. A packet without a usable address
// is dropped and the loop goes on; a refusal ends it with the rest still in the ring. With five
// packets and the third refused, the third goes back to the pool, two stay in the ring and the
// result is 2.
int worker_tx_underlay_pkts(void* worker, pktbuf_ring* ring) {
  auto* w = static_cast<worker_rec*>(worker);
  int queued = 0;
  bool toTransport = false;
  while (PKTBUF_RING_LEN(ring) > 0) {
    pkt_buf* pkt = pktbuf_ring_get(ring);
    const int family = pkt->dst_addr.sin6_family;
    if (family != AF_INET && family != AF_INET6) {
      warn_no_destination(kIoCommonFile, "worker_tx_underlay_pkts", pkt);
      dp_pool_put(&w->pool, pkt);
      continue;
    }
    pkt_queue* target = nullptr;
    if (is_sockaddr_hit(reinterpret_cast<const sockaddr*>(&pkt->dst_addr))) {
      // Packets the transport receives come back into this worker's queue.
      target = relay_transport(&w->ws_tx, &w->ws_tried, w->input);
      toTransport = true;
    } else if (w->writer_count > 0) {
      target = writerFor(w, queue_by_datagram(pkt, w->writer_count));
    }
    if (!enqueueOrDrop(w, target, pkt)) break;
    queued++;
  }
  // The transport is not among the writers and has no bit in notify_mask, so it is woken here,
  // once per call.
  if (toTransport && w->ws_tx != nullptr) pkt_queue_notify(w->ws_tx);
  return queued;
}

int worker_tx_overlay_pkts(void* worker, pktbuf_ring* ring) {
  auto* w = static_cast<worker_rec*>(worker);
  int queued = 0;
  while (PKTBUF_RING_LEN(ring) > 0) {
    pkt_buf* pkt = pktbuf_ring_get(ring);
    // Without writers the target is null, and enqueueOrDrop counts and drops the packet.
    pkt_queue* target = w->writer_count > 0 ? writerFor(w, queue_by_frame(pkt, w->writer_count)) : nullptr;
    if (!enqueueOrDrop(w, target, pkt)) break;
    queued++;
  }
  return queued;
}

int worker_thread(worker_rec* w) {
  char name[16];
  std::snprintf(name, sizeof name, "worker%u", w->id);
  thread_setname(name);
  QVL_LOGF(QVL_LOGLEVEL_INFO, kIoCommonFile, "worker thread %u entering main loop", w->id);
  // Makes the first tick due almost at once rather than after a full period.
  long deadline = get_monotonic_time() + 1;
  // SA pointers live for a batch (see io_worker_thread).
  hip_sadb_reader_online();

  pkt_buf* batch[PKTBUF_RING_SIZE];
  while (dataplane_keeps_running()) {
    // Placed between batches, where no SA pointer from the previous one is in use. It must not
    // move to a point where the packet path still holds one.
    hip_sadb_reader_quiescent();
    // The smaller room of the two rings limits the batch, because all of it may belong in one
    // ring: with 40 and 10 places left, at most 10 packets are taken. With no room the wait is
    // skipped and the rings are worked off first.
    uint32_t room = PKTBUF_RING_ROOM(&w->underlay_rx);
    if (PKTBUF_RING_ROOM(&w->overlay_rx) < room) room = PKTBUF_RING_ROOM(&w->overlay_rx);
    if (room > 0) {
      const long now = get_monotonic_time();
      // Waits no longer than the next tick, so an idle worker still ticks. Once the deadline has
      // passed the wait is zero.
      const long timeout = deadline > now ? deadline - now : 0;
      const uint32_t k = pkt_queue_dequeue_batch_timeout(w->input, batch, room, timeout);
      if (w->row != nullptr) {
        bump_io_common(w, &w->row->rx_pkts, k);
        // Bucket 0 counts waits that brought nothing; batches of 15 or more share the last bucket.
        bump_io_common(w, &w->row->rx_hist[k < 15 ? k : 15]);
      }
      for (uint32_t i = 0; i < k; ++i)
        pktbuf_ring_put((batch[i]->flags & PKT_FLAG_DECRYPTED) ? &w->overlay_rx : &w->underlay_rx, batch[i]);
    }
    if (PKTBUF_RING_LEN(&w->underlay_rx) > 0) underlay_rx_pkts(w->path, w, &w->underlay_rx);
    if (PKTBUF_RING_LEN(&w->overlay_rx) > 0) overlay_rx_pkts(w->path, w, &w->overlay_rx);
    const long now = get_monotonic_time();
    // The heartbeat goes with the tick, so a pass that hangs stops it. The next deadline counts
    // from now, not from the old one: a tick due at 100000 but run at 130000 is followed by one at
    // 180000, with no burst to catch up.
    if (now >= deadline) {
      pkt_path_tick(w->path, w);
      if (w->monitor != nullptr) singlemon_heartbeat(w->monitor);
      deadline = now + kTickMicros;
      if (w->row != nullptr) bump_io_common(w, &w->row->ticks);
    }
    // Comes after the tick so that packets the tick queued are announced in this pass too.
    wakeWriters(w);
  }

  QVL_LOGF(QVL_LOGLEVEL_INFO, kIoCommonFile, "worker thread %u shutting down.", w->id);
  while (!flush_pkt_path(w->path, w)) wakeWriters(w);
  // Covers what the last flush call queued: the loop above wakes writers after the unfinished
  // rounds.
  wakeWriters(w);
  shutdown_pkt_path(w->path, w);
  hip_sadb_reader_offline();
  // Whatever the path left in the receive rings is freed with the pool.
  dp_pool_release(&w->pool, &w->underlay_rx);
  dp_pool_release(&w->pool, &w->overlay_rx);
  // Has to follow the two releases above, which may move packets into the free list.
  dp_pool_release(&w->pool, &w->pool.free_pkts);
  // The row is dropped after the pool has been emptied, because the releases still count into it
  // through pool.counters.
  if (w->row_id != nullptr) {
    tm_row_write(w->row, nullptr, sizeof(worker_row));
    hip_tmdecl_drop(&worker_decl, w->row_id);
  }
  // Frees the array of pointers, not the queues they point to.
  std::free(w->writers);
  std::free(w);
  return 0;
}
