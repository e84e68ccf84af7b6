// The I/O worker: one thread that receives from its I/O queue's channels,
// runs its own packet path and sends on the same channels.
#include "io/sockets-select/io_posix.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "dp/decrypt_engine.h"
#include "dp/open_crew.h"
#include "io/sockets-select/io_posix_internal.h"
#include "io/sockets-select/pkt_path.h"
#include "io/sockets-select/tap_delivery.h"
#include "io/sockets-select/tap_handover.h"
#include "usermode/hip_sadb.h"
#include "usermode/hip_umh_main.h"
#include "util/hip_signals.h"
#include "util/pkt_queue.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"
#include "vantor-common/qvl-basic/threads/threadmon.h"

namespace {

constexpr const char* kStateFile = "/var/state/io_worker.%d.state";
// How long a worker that helped open another's batch looks for the next
// one before it waits (us).
constexpr long kCrewLinger = 100;

// When the next out-of-buffers report of the I/O workers may come; a plain
// word, a late or repeated report is harmless.
std::atomic<long> g_io_worker_report_due{0};

// Packets an I/O worker's path, hand-over and transmit rings still hold.
uint32_t path_backlog(const io_worker_rec* w) {
  const pkt_path* p = w->path;
  return PKTBUF_RING_LEN(&p->underlay_rx_pkts) + PKTBUF_RING_LEN(&p->underlay_tx_pkts) +
         PKTBUF_RING_LEN(&p->overlay_rx_pkts) + PKTBUF_RING_LEN(&p->overlay_tx_pkts) + pkt_path_held(p) +
         total_len(w->tx_rings, w->chan_count) + PKTBUF_RING_LEN(&w->handover_in) +
         (w->handover != nullptr ? tap_handover_backlog(w->handover, w->id) : 0);
}

// Hands this pass's staged frames to their owners and puts what was handed
// to this worker on its transmit rings. False when a stage stays (an
// owner's inbox is full).
bool hand_over_frames(io_worker_rec* w) {
  if (w->handover == nullptr) return true;
  const bool handed = tap_handover_flush(w->handover, w->id);
  tap_handover_receive(w->handover, w->id, &w->handover_in);
  if (PKTBUF_RING_LEN(&w->handover_in) > 0) {
    overlay_tx_chans tap_side{w->chans, w->tx_rings, w->chan_count, &w->pool};
    tap_deliver_overlay_pkts(&tap_side, &w->handover_in);
  }
  return handed;
}

// Frames of the hand-over this worker holds: it must not sleep on them.
bool handover_pending(const io_worker_rec* w) {
  return w->handover != nullptr &&
         (PKTBUF_RING_LEN(&w->handover_in) > 0 || tap_handover_backlog(w->handover, w->id) > 0);
}

// Where a worker's packets are, ring by ring, in one word: equal before
// and after a round when the round moved nothing.
uint64_t where_packets_are(const io_worker_rec* w) {
  const pkt_path* p = w->path;
  uint64_t h = 0;
  for (uint32_t n :
       {PKTBUF_RING_LEN(&w->underlay_rx), PKTBUF_RING_LEN(&w->overlay_rx),
        PKTBUF_RING_LEN(&p->underlay_rx_pkts), PKTBUF_RING_LEN(&p->underlay_tx_pkts),
        PKTBUF_RING_LEN(&p->overlay_rx_pkts), PKTBUF_RING_LEN(&p->overlay_tx_pkts), pkt_path_held(p),
        total_len(w->tx_rings, w->chan_count), PKTBUF_RING_LEN(&w->handover_in),
        w->handover != nullptr ? tap_handover_backlog(w->handover, w->id) : 0u})
    h = h * 1021 + n;
  return h;
}

}  // namespace

io_worker_rec* init_io_worker(uint32_t id, singlemon* monitor, pkt_queue* protocol_queue,
                              pkt_queue* hip_queue, int chan_count, const io_chan* chans,
                              uint32_t io_worker_count) {
  auto* w = static_cast<io_worker_rec*>(std::calloc(1, sizeof(io_worker_rec)));
  if (w == nullptr) return nullptr;
  w->id = id;
  w->monitor = monitor;
  w->hip_queue = hip_queue;
  w->chans = filter_channels_by_id(chans, chan_count, static_cast<int>(id), &w->chan_count);
  if (w->chans != nullptr) {
    w->tx_rings =
        static_cast<pktbuf_ring*>(std::calloc(static_cast<size_t>(w->chan_count), sizeof(pktbuf_ring)));
    w->tap_was_ready = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(w->chan_count), 1));
  }
  if (w->tx_rings == nullptr || w->tap_was_ready == nullptr) {
    free_channel_copies(w->chans, w->chan_count);
    std::free(w->tx_rings);
    std::free(w->tap_was_ready);
    std::free(w);
    return nullptr;
  }
  w->row = new_row<io_worker_row>(&io_worker_decl, &w->row_id, id);
  if (w->row != nullptr) w->pool.counters = &w->row->pool;
  w->path = init_pkt_path(io_worker_alloc_pkts, io_worker_release_pkts, io_worker_replicate_pkt,
                          io_worker_tx_underlay_pkts, io_worker_tx_overlay_pkts, static_cast<int>(id),
                          static_cast<int>(io_worker_count), protocol_queue, hip_queue);
  if (w->path == nullptr) {
    drop_row(&io_worker_decl, w->row_id, w->row);
    free_channel_copies(w->chans, w->chan_count);
    std::free(w->tx_rings);
    std::free(w->tap_was_ready);
    std::free(w);
    return nullptr;
  }
  return w;
}

void io_worker_join_crew(io_worker_rec* w, open_crew* crew) {
  w->crew = crew;
  decrypt_engine_join_crew(w->path->decrypt, crew, static_cast<int>(w->id));
}

int io_worker_tx_underlay_pkts(void* io_worker, pktbuf_ring* ring) {
  auto* w = static_cast<io_worker_rec*>(io_worker);
  int placed = 0;
  bool to_transport = false;
  while (PKTBUF_RING_LEN(ring) > 0) {
    pkt_buf* pkt = ring->pkts[ring->head & PKTBUF_RING_MASK];
    const int family = pkt->dst_addr.sin6_family;
    if (family == AF_INET || family == AF_INET6) {
      if (family == AF_INET6 && is_sockaddr_hit(reinterpret_cast<const sockaddr*>(&pkt->dst_addr))) {
        // A peer reached through a relay: its packets go over the websocket
        // transport, whose replies come back through our own queue.
        if (w->ws_rx == nullptr) w->ws_rx = alloc_pkt_queue("wsclient_rx", 0, true);
        pkt_queue* transport = relay_transport(&w->ws_tx, &w->ws_tried, w->ws_rx);
        // No transport at all is for good: waiting would stall every packet
        // behind this one, so it is dropped. A full queue is waited out.
        if (transport == nullptr) {
          drop_into_pool(&w->pool, pktbuf_ring_get(ring));
          continue;
        }
        if (pkt_queue_enqueue_batch(transport, &pkt, 1) != 1) break;
        pktbuf_ring_get(ring);
        to_transport = true;
        continue;
      }
      const int kind = family == AF_INET ? IO_CHAN_UDP4 : IO_CHAN_UDP6;
      int i = 0;
      while (i < w->chan_count && w->chans[i].kind != kind) ++i;
      if (i == w->chan_count) {
        // No socket of that family on this queue: likewise for good.
        drop_into_pool(&w->pool, pktbuf_ring_get(ring));
        continue;
      }
      if (PKTBUF_RING_ROOM(&w->tx_rings[i]) == 0) break;
      pktbuf_ring_put(&w->tx_rings[i], pktbuf_ring_get(ring));
      placed++;
      continue;
    }
    warn_no_destination(kIoPosixFile, "io_worker_tx_underlay_pkts", pkt);
    drop_into_pool(&w->pool, pktbuf_ring_get(ring));
  }
  if (to_transport) pkt_queue_notify(w->ws_tx);
  return placed;
}

int io_worker_tx_overlay_pkts(void* io_worker, pktbuf_ring* ring) {
  auto* w = static_cast<io_worker_rec*>(io_worker);
  overlay_tx_chans tap_side{w->chans, w->tx_rings, w->chan_count, &w->pool};
  if (w->handover != nullptr)
    return static_cast<int>(tap_handover_take(w->handover, w->id, ring, &tap_side, now_us()));
  return static_cast<int>(tap_deliver_overlay_pkts(&tap_side, ring));
}

void io_worker_externalize(const io_worker_rec* w, FILE* f) {
  std::fprintf(f, "io_worker %p\n", static_cast<const void*>(w));
  if (w->path != nullptr) pkt_path_externalize(w->path, f);
  std::fprintf(f, "  wsclient rx queue %s\n", w->ws_rx ? "enabled" : "disabled");
  std::fprintf(f, "  wsclient tx queue %s\n", w->ws_tx ? "enabled" : "disabled");
  std::fprintf(f, "  free_pkts %u/%u\n", PKTBUF_RING_LEN(&w->pool.free_pkts), PKTBUF_RING_SIZE);
  std::fprintf(f, "  underlay_rx %u/%u\n", PKTBUF_RING_LEN(&w->underlay_rx), PKTBUF_RING_SIZE);
  std::fprintf(f, "  overlay_rx %u/%u\n", PKTBUF_RING_LEN(&w->overlay_rx), PKTBUF_RING_SIZE);
  if (w->handover != nullptr)
    std::fprintf(f, "  handover_in %u/%u, %u staged or waiting\n", PKTBUF_RING_LEN(&w->handover_in),
                 PKTBUF_RING_SIZE, tap_handover_backlog(w->handover, w->id));
  std::fprintf(f, "  io_channels %d \n", w->chan_count);
  for (int i = 0; i < w->chan_count; ++i)
    std::fprintf(f, "  io_channel #%d %s %u/%u\n", i, w->chans[i].name ? w->chans[i].name : "",
                 PKTBUF_RING_LEN(&w->tx_rings[i]), PKTBUF_RING_SIZE);
}

void io_worker_write_state(io_worker_rec* w) {
  char path[64];
  std::snprintf(path, sizeof path, kStateFile, static_cast<int>(w->id));
  FILE* f = std::fopen(path, "w");
  if (f == nullptr) return;
  io_worker_externalize(w, f);
  std::fclose(f);
}

int io_worker_thread(io_worker_rec* w) {
  static const char* const fn = "io_worker_thread";
  set_thread_name("io_worker%u", w->id);
  QVL_LOGF_AS(QVL_LOGLEVEL_INFO, kIoPosixFile, fn, "io_worker thread %u entering main loop", w->id);
  // The engines keep SA pointers for a batch: without this another thread's
  // sweep frees an SA, and drops its statistics row, under their hands.
  hip_sadb_reader_online();
  long deadline = now_us() + 1;
  long end = deadline;
  long now = 0;
  do {
    // Read before this pass takes its input (see writer_thread).
    const bool running = dataplane_keeps_running();
    hip_sadb_reader_quiescent();
    wait_set set;
    if (w->hip_queue != nullptr) set.add(pkt_queue_get_wait_fd(w->hip_queue));
    const uint64_t dump = state_dump_requested.load();
    if (dump > w->dump_handled) {
      io_worker_write_state(w);
      w->dump_handled = dump;
    }
    if (is_g_state_running()) {
      const bool overlay_room = PKTBUF_RING_ROOM(&w->overlay_rx) > 0;
      const bool underlay_room = PKTBUF_RING_ROOM(&w->underlay_rx) > 0;
      for (int i = 0; i < w->chan_count; ++i) {
        const int kind = w->chans[i].kind;
        if ((overlay_room && (is_tap_kind(kind) || kind == IO_CHAN_FETH)) ||
            (underlay_room && is_udp_kind(kind)))
          set.add(&w->chans[i]);
      }
      if (w->ws_rx != nullptr) set.add(pkt_queue_get_wait_fd(w->ws_rx));
    }
    // What a full socket buffer left on a transmit ring goes out as soon as
    // there is room, not at the next packet or tick: after a burst there
    // may be neither for a second.
    add_udp_backlog(w->chans, w->tx_rings, w->chan_count, &set);
    // Frames handed over are written also while the data plane drains. The
    // mark goes up only for a wait that may block: a sender that finds it
    // set writes the descriptor.
    if (w->crew != nullptr) {
      const long since = now_us() - w->crew_helped_at;
      if (!set.pending && since < kCrewLinger &&
          open_crew_linger(w->crew, static_cast<int>(w->id), kCrewLinger - since) > 0) {
        w->crew_helped_at = now_us();
        set.pending = true;
      }
    }
    const int handover_fd = w->handover != nullptr ? tap_handover_wait_fd(w->handover, w->id) : -1;
    if (w->handover != nullptr) {
      set.add(handover_fd);
      if (set.pending || handover_pending(w) || tap_handover_sleep(w->handover, w->id)) set.pending = true;
    }
    if (w->crew != nullptr) {
      set.add(open_crew_wake_fd(w->crew, static_cast<int>(w->id)));
      // Idle first, then one more look: a batch posted in between either
      // is seen here or wakes the wait.
      open_crew_idle(w->crew, static_cast<int>(w->id));
      if (open_crew_help(w->crew, static_cast<int>(w->id)) > 0) set.pending = true;
    }
    const int rc = wait_until(&set, deadline, fn);
    if (w->crew != nullptr)
      open_crew_awake(w->crew, static_cast<int>(w->id),
                      rc > 0 && set.ready(open_crew_wake_fd(w->crew, static_cast<int>(w->id))));
    if (w->handover != nullptr) tap_handover_awake(w->handover, w->id, rc > 0 && set.ready(handover_fd));
    now = now_us();
    if (rc < 0) {
      // A wait cut short by a signal took nothing: never the last pass. A
      // wait that fails for good does not hold the thread past its end.
      if (errno == EINTR) end = std::max(end, running ? now + kDrainAfterStop : now + 1);
      continue;
    }
    if (rc > 0) {
      if (w->hip_queue != nullptr && set.ready(pkt_queue_get_wait_fd(w->hip_queue))) {
        pkt_queue_poll(w->hip_queue);
        pkt_path_tick(w->path, w);
        // The path takes only what its transmit ring holds: the rest is
        // read in the next pass, not at the next tick.
        if (PKTBUF_RING_ROOM(&w->path->underlay_tx_pkts) == 0) pkt_queue_notify(w->hip_queue);
      }
      bool exhausted = false;
      receive_from_channels(w->chans, w->chan_count, set, &w->pool, &w->overlay_rx, &w->underlay_rx,
                            &g_io_worker_report_due, fn, &exhausted, w->tap_was_ready);
      if (exhausted && w->row != nullptr) bump_io_posix(&w->row->pkts_exhausted);
      if (w->ws_rx != nullptr && set.ready(pkt_queue_get_wait_fd(w->ws_rx))) {
        pkt_queue_poll(w->ws_rx);
        pkt_queue_dequeue_ring(w->ws_rx, &w->underlay_rx);
        // A full ring left some behind: come back for them next pass.
        if (PKTBUF_RING_ROOM(&w->underlay_rx) == 0) pkt_queue_notify(w->ws_rx);
      }
    }
    now = now_us();
    if (now >= deadline) {
      pkt_path_tick(w->path, w);
      if (w->monitor != nullptr) singlemon_heartbeat(w->monitor);
      if (w->row != nullptr) bump_io_posix(&w->row->ticks);
      deadline = now + kThreadTick;
    }
    // Rounds until one moves nothing. A full neighbour leaves input on the
    // receive rings and frames in the engines; once the sends make room,
    // the next round takes them. Stopping earlier would leave them, with a
    // full receive ring that the wait no longer watches, to the next tick.
    for (;;) {
      const uint64_t before = where_packets_are(w);
      if (w->crew != nullptr && open_crew_help(w->crew, static_cast<int>(w->id)) > 0)
        w->crew_helped_at = now_us();
      if (PKTBUF_RING_LEN(&w->underlay_rx) > 0) underlay_rx_pkts(w->path, w, &w->underlay_rx);
      if (PKTBUF_RING_LEN(&w->overlay_rx) > 0) overlay_rx_pkts(w->path, w, &w->overlay_rx);
      pkt_path_process(w->path, w);
      const bool handed = hand_over_frames(w);
      if (!send_rings(w->chans, w->tx_rings, w->chan_count, &w->pool) || !handed) break;
      // Helping is no progress of its own: a busy poster would keep the
      // worker from its own sockets.
      if (where_packets_are(w) == before) break;
    }
    now = now_us();
    if (running) end = now + kDrainAfterStop;
  } while (now < end);

  QVL_LOGF_AS(QVL_LOGLEVEL_INFO, kIoPosixFile, fn, "io_worker thread %u shutting down.", w->id);
  int stuck = 0;
  // A path that cannot empty (a transport queue nobody reads any more) is
  // given up after as many rounds as a stuck send; shutting it down frees
  // what it still holds.
  int idle = 0;
  for (uint32_t before = path_backlog(w);
       !(flush_pkt_path(w->path, w) && hand_over_frames(w) && !handover_pending(w)) &&
       idle < kStuckSendRounds;) {
    hand_over_frames(w);
    drain_round(w->chans, w->tx_rings, w->chan_count, &w->pool, &stuck);
    const uint32_t after = path_backlog(w);
    idle = after < before ? 0 : idle + 1;
    before = after;
  }
  while (!rings_empty(w->tx_rings, w->chan_count))
    drain_round(w->chans, w->tx_rings, w->chan_count, &w->pool, &stuck);
  shutdown_pkt_path(w->path, w);
  tap_handover_leave(w->handover, w->id, &w->pool);
  dp_pool_release(&w->pool, &w->handover_in);
  dp_pool_release(&w->pool, &w->underlay_rx);
  dp_pool_release(&w->pool, &w->overlay_rx);
  free_ring_array(w->tx_rings, w->chan_count, &w->pool);
  dp_pool_release(&w->pool, &w->pool.free_pkts);
  hip_sadb_reader_offline();
  drop_row(&io_worker_decl, w->row_id, w->row);
  free_channel_copies(w->chans, w->chan_count);
  std::free(w->tap_was_ready);
  std::free(w);
  return 0;
}
