// The reader and writer threads of an I/O queue: the reader receives from
// the queue's channels and spreads the packets over the workers' queues;
// the writer sends what the workers (and the protocol thread) queue to it.
#include "io/sockets-select/io_posix.h"

#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "io/sockets-select/io_posix_internal.h"
#include "io/sockets-select/tap_delivery.h"
#include "usermode/hip_umh_main.h"
#include "util/pkt_queue.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/threads/threadmon.h"

namespace {

// When the next out-of-buffers report of the readers may come; a plain
// word, a late or repeated report is harmless.
std::atomic<long> g_reader_report_due{0};

// The pool counters a reader keeps in its record, into its row.
void publish_reader_counters(reader_rec* r) {
  if (r->row == nullptr) return;
  tm_store(&r->row->pkts_allocated, r->counters.pkts_allocated);
  tm_store(&r->row->pkts_released, r->counters.pkts_released);
  tm_store(&r->row->alloc_failures, r->counters.alloc_failures);
}

}  // namespace

// ---- reader ------------------------------------------------------------------

reader_rec* init_reader(uint32_t id, singlemon* monitor, uint32_t worker_count,
                        pkt_queue* const* worker_queues, int chan_count, const io_chan* chans) {
  if (worker_count == 0 || worker_queues == nullptr) return nullptr;
  for (uint32_t i = 0; i < worker_count; ++i)
    if (worker_queues[i] == nullptr) return nullptr;
  auto* r = static_cast<reader_rec*>(std::calloc(1, sizeof(reader_rec)));
  if (r == nullptr) return nullptr;
  r->workers = static_cast<pkt_queue**>(std::calloc(worker_count, sizeof(pkt_queue*)));
  r->notify = static_cast<uint8_t*>(std::calloc(worker_count, 1));
  if (r->workers != nullptr && r->notify != nullptr)
    r->chans = filter_channels_by_id(chans, chan_count, static_cast<int>(id), &r->chan_count);
  if (r->chans == nullptr) {
    std::free(r->workers);
    std::free(r->notify);
    std::free(r);
    return nullptr;
  }
  r->id = id;
  r->monitor = monitor;
  r->worker_count = worker_count;
  for (uint32_t i = 0; i < worker_count; ++i) r->workers[i] = worker_queues[i];
  r->pool.counters = &r->counters;
  r->row = new_row<reader_row>(&reader_decl, &r->row_id, id);
  return r;
}

int reader_thread(reader_rec* r) {
  static const char* const fn = "reader_thread";
  set_thread_name("reader%u", r->id);
  QVL_LOGF_AS(QVL_LOGLEVEL_INFO, kIoPosixFile, fn, "reader thread %u entering main loop", r->id);
  long deadline = now_us() + 1;
  while (is_g_state_running()) {
    wait_set set;
    if (PKTBUF_RING_ROOM(&r->rx) > 0)
      for (int i = 0; i < r->chan_count; ++i)
        if (r->chans[i].kind >= IO_CHAN_TAP && r->chans[i].kind <= IO_CHAN_FETH) set.add(&r->chans[i]);
    const int rc = wait_until(&set, deadline, fn);
    if (rc < 0) continue;
    if (rc > 0) {
      bool exhausted = false;
      const uint32_t got = receive_from_channels(r->chans, r->chan_count, set, &r->pool, &r->rx, &r->rx,
                                                 &g_reader_report_due, fn, &exhausted);
      if (r->row != nullptr) {
        if (got != 0) bump_io_posix(&r->row->rx_pkts, got);
        if (exhausted) bump_io_posix(&r->row->pkts_exhausted);
      }
    }
    // Dispatch: by frame for what came from a TAP, by datagram otherwise.
    while (PKTBUF_RING_LEN(&r->rx) > 0) {
      pkt_buf* pkt = r->rx.pkts[r->rx.head & PKTBUF_RING_MASK];
      const uint32_t i = (pkt->flags & PKT_FLAG_DECRYPTED) ? queue_by_frame(pkt, r->worker_count)
                                                           : queue_by_datagram(pkt, r->worker_count);
      r->notify[i] = 1;
      pktbuf_ring_get(&r->rx);
      if (pkt_queue_enqueue_batch(r->workers[i], &pkt, 1) != 1) {
        if (r->row != nullptr) bump_io_posix(&r->row->enqueue_failures);
        dp_pool_put(&r->pool, pkt);  // freed when the pool is full
        break;
      }
    }
    const long now = now_us();
    if (now >= deadline) {
      if (r->monitor != nullptr) singlemon_heartbeat(r->monitor);
      deadline = now + kThreadTick;
      if (r->row != nullptr) bump_io_posix(&r->row->ticks);
    }
    for (uint32_t i = 0; i < r->worker_count; ++i) {
      if (r->notify[i] == 0) continue;
      pkt_queue_notify(r->workers[i]);
      r->notify[i] = 0;
    }
    publish_reader_counters(r);
  }
  QVL_LOGF_AS(QVL_LOGLEVEL_INFO, kIoPosixFile, fn, "reader thread %u shutting down", r->id);
  dp_pool_release(&r->pool, &r->rx);
  dp_pool_release(&r->pool, &r->pool.free_pkts);
  publish_reader_counters(r);
  drop_row(&reader_decl, r->row_id, r->row);
  free_channel_copies(r->chans, r->chan_count);
  std::free(r->workers);
  std::free(r->notify);
  std::free(r);
  return 0;
}

// ---- writer ------------------------------------------------------------------

writer_rec* init_writer(uint32_t id, singlemon* monitor, pkt_queue* input_queue, int chan_count,
                        const io_chan* chans) {
  if (input_queue == nullptr) return nullptr;
  auto* w = static_cast<writer_rec*>(std::calloc(1, sizeof(writer_rec)));
  if (w == nullptr) return nullptr;
  w->chans = filter_channels_by_id(chans, chan_count, static_cast<int>(id), &w->chan_count);
  if (w->chans != nullptr)
    w->tx_rings =
        static_cast<pktbuf_ring*>(std::calloc(static_cast<size_t>(w->chan_count), sizeof(pktbuf_ring)));
  if (w->tx_rings != nullptr) {
    for (int i = 0; i < w->chan_count; ++i) {
      if (w->chans[i].kind == IO_CHAN_UDP4 && w->udp4_tx == nullptr) w->udp4_tx = &w->tx_rings[i];
      if (w->chans[i].kind == IO_CHAN_UDP6 && w->udp6_tx == nullptr) w->udp6_tx = &w->tx_rings[i];
    }
  }
  if (w->udp4_tx == nullptr || w->udp6_tx == nullptr) {
    free_channel_copies(w->chans, w->chan_count);
    std::free(w->tx_rings);
    std::free(w);
    return nullptr;
  }
  w->id = id;
  w->monitor = monitor;
  w->input = input_queue;
  w->row = new_row<writer_row>(&writer_decl, &w->row_id, id);
  if (w->row != nullptr) w->pool.counters = &w->row->pool;
  return w;
}

int writer_thread(writer_rec* w) {
  static const char* const fn = "writer_thread";
  set_thread_name("writer%u", w->id);
  QVL_LOGF_AS(QVL_LOGLEVEL_INFO, kIoPosixFile, fn, "writer thread %u entering main loop", w->id);
  overlay_tx_chans tap_side{w->chans, w->tx_rings, w->chan_count, &w->pool};
  long now = now_us();
  long deadline = now;
  long end = now;
  pkt_buf* batch[PKTBUF_RING_SIZE];
  do {
    // Read before this pass takes its input: a pass that began with the data
    // plane off has taken all the protocol thread handed on, since that
    // thread ends before the data plane goes off.
    const bool running = dataplane_keeps_running();
    // Never more than every transmit ring can take: one entry per packet.
    uint32_t room = PKTBUF_RING_SIZE;
    for (int i = 0; i < w->chan_count; ++i) room = std::min(room, PKTBUF_RING_ROOM(&w->tx_rings[i]));
    uint32_t k = room > 0 ? pkt_queue_dequeue_batch_timeout(w->input, batch, room, 0) : 0;
    // Nothing to take: wait for input or the tick, and for room in a socket
    // whose full buffer left packets on a ring, which then go out at once
    // rather than at the next packet or tick (a second away after a burst).
    // Only a ring full of frames for the TAP side is tried again unwaited.
    if (k == 0 && (room > 0 || udp_backlog(w->chans, w->tx_rings, w->chan_count))) {
      wait_set set;
      if (room > 0) set.add(pkt_queue_get_wait_fd(w->input));
      add_udp_backlog(w->chans, w->tx_rings, w->chan_count, &set);
      wait_until(&set, deadline, fn);
      if (room > 0) k = pkt_queue_dequeue_batch_timeout(w->input, batch, room, 0);
    }
    if (w->row != nullptr) {
      if (k != 0) bump_io_posix(&w->row->rx_pkts, k);
      bump_io_posix(&w->row->rx_hist[std::min<uint32_t>(k, 15)]);
    }
    for (uint32_t i = 0; i < k; ++i) {
      pkt_buf* pkt = batch[i];
      const int family = pkt->dst_addr.sin6_family;
      if (family == AF_INET)
        pktbuf_ring_put(w->udp4_tx, pkt);
      else if (family == AF_INET6)
        pktbuf_ring_put(w->udp6_tx, pkt);
      else if (tx_overlay_pkt(&tap_side, pkt) == TX_OVERLAY_STOPPED)
        // Only a flood without a buffer for its copies stops here: the frame
        // is dropped rather than kept past the batch.
        drop_into_pool(&w->pool, pkt);
    }
    send_rings(w->chans, w->tx_rings, w->chan_count, &w->pool);
    now = now_us();
    if (now >= deadline) {
      if (w->monitor != nullptr) singlemon_heartbeat(w->monitor);
      deadline = now + kThreadTick;
      if (w->row != nullptr) bump_io_posix(&w->row->ticks);
    }
    if (running) end = now + kDrainAfterStop;
  } while (now < end);

  QVL_LOGF_AS(QVL_LOGLEVEL_INFO, kIoPosixFile, fn, "writer thread %u shutting down", w->id);
  int stuck = 0;
  while (!rings_empty(w->tx_rings, w->chan_count))
    drain_round(w->chans, w->tx_rings, w->chan_count, &w->pool, &stuck);
  free_ring_array(w->tx_rings, w->chan_count, &w->pool);
  dp_pool_release(&w->pool, &w->pool.free_pkts);
  drop_row(&writer_decl, w->row_id, w->row);
  free_channel_copies(w->chans, w->chan_count);
  std::free(w);
  return 0;
}
