// What the reader, writer and I/O-worker threads share: their statistics
// tables, sending a thread's transmit rings, draining them at shutdown and
// the wait and receive of one pass.
#include "io/sockets-select/io_posix_internal.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "util/hip_signals.h"
#include "util/tmstat.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/threads/ThreadUtils.h"
#include "vantor-common/qvl-basic/time/Clock.h"
#include "vantor-common/qvl-basic/tmstat/tmformat.h"

namespace {

// Added to now_us() values, so it counts microseconds: 300,000,000 is five minutes.
constexpr long kOutOfBuffersReport = 300'000'000;  // one report per thread kind in this time
constexpr uint32_t kPoolLow = 32;                  // below this, top the pool up before receiving

// The pid and id columns form the key and the rest are summed. The pool counters are plain fields
// of the row here because a reader counts in its own record and copies the values over, while the
// writer's pool counts straight into its row.
const tmcol kReaderCols[] = {
    TMCOL_MEMBER(reader_row, "pid", pid, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY),
    TMCOL_MEMBER(reader_row, "id", id, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY),
    TMCOL_MEMBER(reader_row, "rx_pkts", rx_pkts, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM),
    TMCOL_MEMBER(reader_row, "ticks", ticks, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM),
    TMCOL_MEMBER(reader_row, "enqueue_failures", enqueue_failures, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM),
    TMCOL_MEMBER(reader_row, "pkts_allocated", pkts_allocated, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM),
    TMCOL_MEMBER(reader_row, "pkts_released", pkts_released, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM),
    TMCOL_MEMBER(reader_row, "alloc_failures", alloc_failures, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM),
    TMCOL_MEMBER(reader_row, "pkts_exhausted", pkts_exhausted, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM),
};

const tmcol kWriterCols[] = {
    TMCOL_MEMBER(writer_row, "pid", pid, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY),
    TMCOL_MEMBER(writer_row, "id", id, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY),
    TMCOL_MEMBER(writer_row, "rx_pkts", rx_pkts, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM),
    TMCOL_MEMBER(writer_row, "ticks", ticks, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM),
    TMCOL_MEMBER(writer_row, "pkts_allocated", pool.pkts_allocated, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM),
    TMCOL_MEMBER(writer_row, "pkts_released", pool.pkts_released, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM),
    TMCOL_MEMBER(writer_row, "pkts_replicated", pool.pkts_replicated, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM),
    TMCOL_MEMBER(writer_row, "alloc_failures", pool.alloc_failures, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM),
    TMCOL_BATCH_HIST(writer_row, rx, rx_hist),
};

const tmcol kIoWorkerCols[] = {
    TMCOL_MEMBER(io_worker_row, "pid", pid, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY),
    TMCOL_MEMBER(io_worker_row, "id", id, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY),
    TMCOL_MEMBER(io_worker_row, "ticks", ticks, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM),
    TMCOL_MEMBER(io_worker_row, "pkts_allocated", pool.pkts_allocated, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM),
    TMCOL_MEMBER(io_worker_row, "pkts_released", pool.pkts_released, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM),
    TMCOL_MEMBER(io_worker_row, "pkts_replicated", pool.pkts_replicated, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM),
    TMCOL_MEMBER(io_worker_row, "alloc_failures", pool.alloc_failures, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM),
    TMCOL_MEMBER(io_worker_row, "pkts_exhausted", pkts_exhausted, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM),
};

// One send of a channel's transmit ring; its sent and dropped buffers come
// back into the pool.
int send_ring(io_chan* chan, pktbuf_ring* ring, dp_pool* pool) {
  // A send may hand back the ring's whole backlog, not just one batch, so the free ring needs room
  // for all of it. With room for 10 and 12 packets queued, the free ring is emptied first.
  if (PKTBUF_RING_LEN(&pool->free_pkts) > 0 && PKTBUF_RING_ROOM(&pool->free_pkts) < PKTBUF_RING_LEN(ring))
    dp_pool_release(pool, &pool->free_pkts);
  switch (chan->kind) {
    case IO_CHAN_TAP:
      return send_tap_batch(chan, ring, &pool->free_pkts);
    case IO_CHAN_UDP4:
    case IO_CHAN_UDP6:
      return send_udp_batch(chan, ring, &pool->free_pkts);
    case IO_CHAN_FETH:
      return send_feth_batch(chan, ring, &pool->free_pkts);
    default: {
      // No send function: nothing can leave, and nothing may pile up.
      const uint32_t n = PKTBUF_RING_LEN(ring);
      dp_pool_release(pool, ring);
      // Counted as sent although dropped: a 0 here would make send_rings report a stall.
      return static_cast<int>(n);
    }
  }
}

}  // namespace

HIP_TMDECL(reader_decl, "reader", kReaderCols, static_cast<int>(sizeof kReaderCols / sizeof kReaderCols[0]),
           sizeof(reader_row));
HIP_TMDECL(writer_decl, "writer", kWriterCols, static_cast<int>(sizeof kWriterCols / sizeof kWriterCols[0]),
           sizeof(writer_row));
HIP_TMDECL(io_worker_decl, "io_worker", kIoWorkerCols,
           static_cast<int>(sizeof kIoWorkerCols / sizeof kIoWorkerCols[0]), sizeof(io_worker_row));

bool rings_empty(const pktbuf_ring* rings, int count) {
  for (int i = 0; i < count; ++i)
    if (PKTBUF_RING_LEN(&rings[i]) > 0) return false;
  return true;
}

// rings[i] belongs to chans[i]. Frames queued for a TAP do not count, since write_batch drops a
// backlog whose first frame the device refuses instead of waiting for room.
bool udp_backlog(const io_chan* chans, const pktbuf_ring* rings, int count) {
  for (int i = 0; i < count; ++i)
    if (is_udp_kind(chans[i].kind) && PKTBUF_RING_LEN(&rings[i]) > 0) return true;
  return false;
}

// Must pick the same channels as udp_backlog: a writer with a full ring waits on these descriptors
// alone, and one left out would hold it until its deadline.
void add_udp_backlog(const io_chan* chans, const pktbuf_ring* rings, int count, wait_set* set) {
  for (int i = 0; i < count; ++i)
    if (is_udp_kind(chans[i].kind) && PKTBUF_RING_LEN(&rings[i]) > 0) set->add_writable(chans[i].fd);
}

// Works in rounds because one send moves at most a batch: 70 frames for a TAP that takes them all
// leave as 32, 32 and 6. False means that some send returned 0, not that packets are surely left,
// as a TAP send also returns 0 after dropping its backlog.
bool send_rings(io_chan* chans, pktbuf_ring* rings, int count, dp_pool* pool) {
  while (!rings_empty(rings, count)) {
    bool stalled = false;
    for (int i = 0; i < count; ++i)
      if (PKTBUF_RING_LEN(&rings[i]) > 0 && send_ring(&chans[i], &rings[i], pool) == 0) stalled = true;
    // Checked after the round, so a stalled channel does not cost the others their turn.
    if (stalled) return false;
  }
  return true;
}

uint32_t total_len(const pktbuf_ring* rings, int count) {
  uint32_t n = 0;
  for (int i = 0; i < count; ++i) n += PKTBUF_RING_LEN(&rings[i]);
  return n;
}

// One shutdown round; the caller repeats it until the rings are empty. The caller's stuck counts
// successive rounds without progress, and reaching kStuckSendRounds drops everything, which is
// what bounds the caller's loop.
void drain_round(io_chan* chans, pktbuf_ring* rings, int count, dp_pool* pool, int* stuck) {
  const uint32_t before = total_len(rings, count);
  for (int i = 0; i < count; ++i)
    if (PKTBUF_RING_LEN(&rings[i]) > 0) send_ring(&chans[i], &rings[i], pool);
  // Progress is judged by queue length, not by what the sends return: a TAP that refuses 5 frames
  // returns 0, yet its ring went from 5 to 0.
  if (total_len(rings, count) < before) {
    *stuck = 0;
    return;
  }
  if (++*stuck < kStuckSendRounds) {
    ::usleep(100);
    return;
  }
  // Logged before the release, which would bring the count to 0.
  QVL_LOGF_AS(QVL_LOGLEVEL_NOTICE, kIoPosixFile, "drain_round",
              "%s: %u packets could not be sent at shutdown, dropped", "drain_round",
              total_len(rings, count));
  for (int i = 0; i < count; ++i) dp_pool_release(pool, &rings[i]);
  *stuck = 0;
}

// The deadline is a point in time, not a duration. With set->pending the poll gets 0 instead, yet
// still collects the readiness of the other descriptors.
int wait_until(wait_set* set, long deadline, const char* fn) {
  int rc = qvl::waitReadable(std::span<pollfd>(set->fds, static_cast<size_t>(set->n)),
                             set->pending ? 0 : deadline);
  // Callers receive only on a positive result, so pending data must count even when no descriptor
  // is ready.
  if (set->pending && rc == 0) rc = 1;
  if (rc < 0) {
    const int err = errno;
    if (err != EINTR && err != EAGAIN) QVL_LOGF_AS(QVL_LOGLEVEL_INFO, kIoPosixFile, fn, "%s: select()", fn);
  }
  return rc;
}

// Makes at most one receive call per channel and returns the packets received. Both rings may be
// the same one, as in reader_thread; tap_was_ready may be null.
uint32_t receive_from_channels(io_chan* chans, int count, const wait_set& set, dp_pool* pool,
                               pktbuf_ring* tap_ring, pktbuf_ring* udp_ring, std::atomic<long>* report_due,
                               const char* fn, bool* exhausted, uint8_t* tap_was_ready) {
  uint32_t got = 0;
  *exhausted = false;
  for (int i = 0; i < count; ++i) {
    io_chan* chan = &chans[i];
    // Data already read from the kernel no longer makes the descriptor readable: of a super-frame
    // cut into 40 frames, 32 may fit now and 8 wait in the channel's state.
    const bool ready = set.ready(chan->fd) || io_chan_rx_pending(chan);
    // Taken before the next line overwrites it. A TAP that was idle last pass gets a single read,
    // one ready twice running gets a full batch; without the array it is always a full batch.
    const bool was_ready = tap_was_ready == nullptr || tap_was_ready[i] != 0;
    if (tap_was_ready != nullptr) tap_was_ready[i] = ready ? 1 : 0;
    // Repeated for each channel, since every receive takes buffers out of the free ring. A partly
    // filled ring is enough to go on, with a smaller batch.
    if (PKTBUF_RING_LEN(&pool->free_pkts) < kPoolLow) dp_pool_alloc(pool, &pool->free_pkts, PKTBUF_RING_SIZE);
    if (PKTBUF_RING_LEN(&pool->free_pkts) == 0) {
      const long now = now_us();
      long due = report_due->load(std::memory_order_relaxed);
      // Threads share report_due, and the exchange lets just one of those arriving together
      // report; the others find the value changed.
      if (now >= due && report_due->compare_exchange_strong(due, now + kOutOfBuffersReport)) {
        QVL_LOGF_AS(QVL_LOGLEVEL_ERROR, kIoPosixFile, fn, "%s: out of pkt_bufs, dumping hip state to file",
                    fn);
        state_dump_requested.store(static_cast<uint64_t>(now));
      }
      *exhausted = true;
      // Packets from earlier channels still count; the remaining channels wait for another pass.
      return got;
    }
    if (!ready) continue;
    if (is_tap_kind(chan->kind)) {
      // With a full ring nothing is read, and the input stays where it is for a later pass.
      if (PKTBUF_RING_ROOM(tap_ring) > 0)
        got += static_cast<uint32_t>(
            recv_tap_batch(chan, &pool->free_pkts, tap_ring, was_ready ? IO_BATCH_MAX : 1));
    } else if (is_udp_kind(chan->kind)) {
      if (PKTBUF_RING_ROOM(udp_ring) > 0)
        got += static_cast<uint32_t>(recv_udp_batch(chan, &pool->free_pkts, udp_ring));
    }
  }
  return got;
}

void set_thread_name(const char* format, uint32_t id) {
  // Linux allows 15 characters and the terminator, so longer names are cut: "reader" with a
  // ten-digit id loses its last digit.
  char name[16];
  std::snprintf(name, sizeof name, format, id);
  thread_setname(name);
}

void free_ring_array(pktbuf_ring* rings, int count, dp_pool* pool) {
  if (rings == nullptr) return;
  // The rings hold only pointers, so their packets must go back before the array is freed.
  for (int i = 0; i < count; ++i) dp_pool_release(pool, &rings[i]);
  std::free(rings);
}
