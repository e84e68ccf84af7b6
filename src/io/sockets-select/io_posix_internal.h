// Shared between the units behind io_posix.h: the batch I/O
// (io_posix_batch.cpp, io_posix_tap.cpp, io_posix_udp.cpp), what the
// reader, writer and I/O-worker threads have in common
// (io_posix_threads.cpp) and the threads themselves
// (io_posix_reader_writer.cpp, io_posix_io_worker.cpp); not for their users.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "hip/io_chan.h"
#include "io/sockets-select/io_common.h"
#include "io/sockets-select/io_posix.h"
#include "pktbuf.h"
#include "pktbuf_ring.h"
#include "util/hip_rx_log.h"
#include "util/tmstat.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/time/timeutils.h"
#include "vantor-common/qvl-basic/tmstat/tmformat.h"

// The units log under one name, the one the log settings know them by.
inline constexpr const char* kIoPosixFile = "io/sockets-select/io_posix";

// Ring invariants the calling threads keep; a failure is our bug.
#define IOP_ASSERT(cond) ((cond) ? (void)0 : invokeAssertFailure(kIoPosixFile, __LINE__, #cond))

// ---- What the reader, writer and I/O-worker threads share ------------------

inline constexpr long kThreadTick = 1'000'000;    // heartbeat and ticks
inline constexpr long kDrainAfterStop = 500'000;  // writers and I/O workers go on this long
inline constexpr int kStuckSendRounds = 1000;     // rounds without progress before a drain gives up

inline long now_us() {
  return get_monotonic_time();
}

template <class Row>
inline Row* new_row(hip_tmdecl* decl, tmrow** handle, uint32_t id) {
  if (decl->ctx == nullptr) return nullptr;
  Row initial{};
  initial.pid = static_cast<uint32_t>(::getpid());
  initial.id = id;
  return static_cast<Row*>(hip_tmdecl_new(decl, handle, &initial));
}

template <class Row>
inline void drop_row(hip_tmdecl* decl, tmrow* handle, Row* row) {
  if (handle == nullptr) return;
  tm_row_write(row, nullptr, sizeof(Row));
  hip_tmdecl_drop(decl, handle);
}

inline bool is_tap_kind(int kind) {
  return kind == IO_CHAN_TAP;
}
inline bool is_udp_kind(int kind) {
  return kind == IO_CHAN_UDP4 || kind == IO_CHAN_UDP6;
}

// Drops a packet into a sending thread's pool, emptying a full pool first.
inline void drop_into_pool(dp_pool* pool, pkt_buf* pkt) {
  if (PKTBUF_RING_ROOM(&pool->free_pkts) == 0) dp_pool_release(pool, &pool->free_pkts);
  pktbuf_ring_put(&pool->free_pkts, pkt);
}

inline void bump_io_posix(uint32_t* field, uint32_t n = 1) {
  tm_store(field, tm_load(field) + n);
}

bool rings_empty(const pktbuf_ring* rings, int count);
// Sends until every ring is empty; false as soon as a round had a send that
// moved nothing (the rest waits for the next pass).
bool send_rings(io_chan* chans, pktbuf_ring* rings, int count, dp_pool* pool);
uint32_t total_len(const pktbuf_ring* rings, int count);
// At shutdown: one round over every non-empty ring. A device or socket that
// takes nothing for many rounds in a row gets its packets dropped, so a
// stuck queue cannot hold the join of the thread forever.
void drain_round(io_chan* chans, pktbuf_ring* rings, int count, dp_pool* pool, int* stuck);
// Releases every ring of the array into the pool, then frees the array.
void free_ring_array(pktbuf_ring* rings, int count, dp_pool* pool);

// The descriptors of one wait (channels and queues), and which were ready.
// poll rather than select: a descriptor above FD_SETSIZE must not overrun
// an fd_set.
struct wait_set {
  pollfd fds[256 + 2];
  int n = 0;
  bool pending = false;  // a channel holds frames already read: no waiting
  void add(int fd) {
    if (fd < 0 || n >= static_cast<int>(sizeof fds / sizeof fds[0])) return;
    fds[n++] = pollfd{fd, POLLIN, 0};
  }
  void add(const io_chan* chan) {
    add(chan->fd);
    if (io_chan_rx_pending(chan)) pending = true;
  }
  // A socket whose buffer refused a send: the wait ends when it takes more.
  void add_writable(int fd) {
    if (fd < 0 || n >= static_cast<int>(sizeof fds / sizeof fds[0])) return;
    fds[n++] = pollfd{fd, POLLOUT, 0};
  }
  bool ready(int fd) const {
    for (int i = 0; i < n; ++i)
      if (fds[i].fd == fd) return (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
    return false;
  }
};

// Waits until a descriptor is ready or the deadline; -1 (logged unless an
// interruption) on an error.
int wait_until(wait_set* set, long deadline, const char* fn);

// Whether a UDP channel's transmit ring holds what its socket's full buffer
// refused; add_udp_backlog waits on each such socket for room.
bool udp_backlog(const io_chan* chans, const pktbuf_ring* rings, int count);
void add_udp_backlog(const io_chan* chans, const pktbuf_ring* rings, int count, wait_set* set);

// Receives from the ready channel copies. Before each channel the pool is
// topped up when low; an empty pool ends the pass's receiving, reported
// at most every 300 seconds per thread kind with a state-dump request.
// The packets received; *exhausted is set when the pool ran dry.
//
// With `tap_was_ready` (one flag per channel), a TAP queue that was not
// ready in the previous wait is read for one frame only: a lone frame (a
// ping, a request) then costs one read instead of one plus a read that
// finds the queue empty. A frame left behind keeps the queue ready, so the
// next wait returns at once and reads the rest as a batch.
uint32_t receive_from_channels(io_chan* chans, int count, const wait_set& set, dp_pool* pool,
                               pktbuf_ring* tap_ring, pktbuf_ring* udp_ring, std::atomic<long>* report_due,
                               const char* fn, bool* exhausted, uint8_t* tap_was_ready = nullptr);

// The thread's name: the format with its id.
void set_thread_name(const char* format, uint32_t id);
