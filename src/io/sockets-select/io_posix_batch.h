// What the batch I/O's units share: the channel copies and their
// "io_channel" rows (io_posix_batch.cpp), TAP queues and frame channels
// (io_posix_tap.cpp) and UDP sockets (io_posix_udp.cpp). Not for the
// threads that call them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "hip/io_chan.h"
#include "io/sockets-select/io_posix.h"
#include "io/sockets-select/io_posix_internal.h"
#include "pktbuf.h"
#include "pktbuf_ring.h"

// A frame channel's area: its transmit descriptor ahead of the TAP layout.
struct io_feth_area {
  int32_t tx_fd;
  int32_t port_group;
  uint8_t mac[6];
};
static_assert(sizeof(io_feth_area) <= sizeof(io_chan{}.u), "frame channel area overflows");

inline io_feth_area io_chan_feth(const io_chan* chan) {
  io_feth_area a;
  std::memcpy(&a, chan->u.bytes, sizeof a);
  return a;
}

// The channel's counters; its row is read by other threads in place.
inline void io_count_rx(io_chan* chan, uint32_t pkts, uint64_t bytes) {
  io_channel_row* row = io_chan_row(chan);
  if (row == nullptr) return;
  bump_io_posix(&row->rx_bytes, static_cast<uint32_t>(bytes));
  bump_io_posix(&row->rx_hist[std::min<uint32_t>(pkts, 15)]);
  bump_io_posix(&row->rx_packets, pkts);
}

inline void io_count_tx(io_chan* chan, uint32_t pkts, uint64_t bytes, uint32_t drops) {
  io_channel_row* row = io_chan_row(chan);
  if (row == nullptr) return;
  bump_io_posix(&row->tx_bytes, static_cast<uint32_t>(bytes));
  bump_io_posix(&row->tx_hist[std::min<uint32_t>(pkts, 15)]);
  bump_io_posix(&row->tx_packets, pkts);
  if (drops != 0) bump_io_posix(&row->tx_drops, drops);
}

// How many packets one call moves: what the input holds, the output takes
// and a batch allows.
inline uint32_t io_batch_size(const pktbuf_ring* in, const pktbuf_ring* out) {
  return std::min<uint32_t>({PKTBUF_RING_LEN(in), PKTBUF_RING_ROOM(out), IO_BATCH_MAX});
}

// Receive paths: a caller's broken ring is logged and nothing moves.
bool io_rings_usable(const char* fn, const pktbuf_ring* in, const pktbuf_ring* out);
// Send paths: the same, but a caller that breaks it is a bug.
void io_check_send_rings(const char* fn, const pktbuf_ring* pkts_in, const pktbuf_ring* pkts_out);

// pktbuf_ring_move reads 0 as "all": a count of 0 must move nothing here.
inline void io_move_pkts(pktbuf_ring* from, pktbuf_ring* to, uint32_t n) {
  if (n > 0) pktbuf_ring_move(from, to, n);
}

inline pkt_buf* io_ring_at(const pktbuf_ring* ring, uint32_t i) {
  return ring->pkts[(ring->head + i) & PKTBUF_RING_MASK];
}

// ---- TAP queues (io_posix_tap.cpp) ------------------------------------------

// A queue with offloads keeps the rest of a super-frame between calls.
bool tap_rx_pending(const io_chan* chan);
// Frees a copy's reading state.
void tap_release_state(io_chan* chan);
// A new copy starts without one: each copy reads on its own.
void tap_clear_state(io_chan* chan);

// ---- UDP sockets (io_posix_udp.cpp) -----------------------------------------

// A socket with receive offload keeps the rest of its last receive.
bool udp_rx_pending(const io_chan* chan);
// Frees the socket's reading state if this copy is the one that reads.
void udp_release_state(io_chan* chan);
// A new copy of a UDP channel: what was learnt of the socket's offloads and
// the Don't Fragment it was given start over, as the descriptor may be a
// new socket's.
void udp_socket_restart(int fd);
