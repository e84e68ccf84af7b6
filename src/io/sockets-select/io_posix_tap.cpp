// Batch I/O on TAP queues and frame channels: up to 32 frames read or
// written per call. A queue with offloads (virtio-net headers) reads
// super-frames, cut here into the frames the device's MTU allows, and
// writes consecutive segments of one TCP flow joined back into one.
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "io/sockets-select/io_posix_batch.h"
#include "io/sockets-select/pkt_path.h"
#include "io/sockets-select/tap_delivery.h"
#include "io/sockets-select/tap_offload.h"
#include "util/hip_rx_log.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"

namespace {

// One write of a frame, or of a run of frames joined into one; false (logged
// unless the device is only busy) when it did not go out whole.
bool write_whole(int fd, const char* fn, const iovec* iov, int count, size_t want) {
  const ssize_t w = count == 1 ? ::write(fd, iov[0].iov_base, iov[0].iov_len) : ::writev(fd, iov, count);
  if (w < 0) {
    if (errno != EINTR && errno != EAGAIN)
      QVL_LOGF_AS(QVL_LOGLEVEL_NOTICE, kIoPosixFile, fn, "%s write returned %d (%s)", fn, errno,
                  std::strerror(errno));
    return false;
  }
  if (static_cast<size_t>(w) < want) {
    QVL_LOGF_AS(QVL_LOGLEVEL_NOTICE, kIoPosixFile, fn, "%s incomplete write", fn);
    return false;
  }
  return true;
}

// Frames to a device with offloads, each behind its virtio-net header:
// consecutive segments of one TCP flow go as one super-frame, which the
// kernel takes whole instead of one write per segment. The frames written.
uint32_t write_offloaded(int fd, const char* fn, const pktbuf_ring* tx_pkts, uint32_t n, uint64_t* bytes) {
  tcp_segment segs[IO_BATCH_MAX];
  bool joinable[IO_BATCH_MAX];
  for (uint32_t i = 0; i < n; ++i) {
    const pkt_buf* pkt = io_ring_at(tx_pkts, i);
    joinable[i] = tcp_segment_parse(pkt_cdata(pkt, 0), static_cast<uint32_t>(pkt->len), &segs[i]);
  }
  uint32_t k = 0;
  while (k < n) {
    const uint8_t* first = pkt_cdata(io_ring_at(tx_pkts, k), 0);
    uint32_t run = 1;
    uint32_t total = joinable[k] ? segs[k].payload : 0;
    while (joinable[k] && k + run < n && joinable[k + run] &&
           segs[k].headers - segs[k].l3 + total + segs[k + run].payload <= 0xFFFF &&
           tcp_segment_follows(first, segs[k], segs[k + run - 1], pkt_cdata(io_ring_at(tx_pkts, k + run), 0),
                               segs[k + run])) {
      total += segs[k + run].payload;
      run++;
    }
    uint8_t vhdr[VNET_HDR_LEN] = {};
    uint8_t headers[14 + 60 + 60];
    iovec iov[IO_BATCH_MAX + 2];
    int count = 0;
    size_t want = VNET_HDR_LEN;
    iov[count++] = {vhdr, VNET_HDR_LEN};
    if (run == 1) {
      const pkt_buf* pkt = io_ring_at(tx_pkts, k);
      iov[count++] = {const_cast<uint8_t*>(first), static_cast<size_t>(pkt->len)};
      want += static_cast<size_t>(pkt->len);
    } else {
      const tcp_segment& fs = segs[k];
      tcp_super_frame_headers(first, fs, total, segs[k + run - 1].psh, vhdr, headers);
      iov[count++] = {headers, fs.headers};
      for (uint32_t j = k; j < k + run; ++j)
        iov[count++] = {const_cast<uint8_t*>(pkt_cdata(io_ring_at(tx_pkts, j), 0)) + fs.headers,
                        segs[j].payload};
      want += fs.headers + total;
    }
    if (!write_whole(fd, fn, iov, count, want)) break;
    *bytes += want - VNET_HDR_LEN;
    k += run;
  }
  return k;
}

int write_batch(io_chan* chan, int fd, const char* fn, pktbuf_ring* tx_pkts, pktbuf_ring* free_pkts) {
  io_check_send_rings(fn, tx_pkts, free_pkts);
  const uint32_t n = io_batch_size(tx_pkts, free_pkts);
  uint32_t k = 0;
  uint64_t bytes = 0;
  if (chan->kind == IO_CHAN_TAP && chan->u.tap.vnet != 0) {
    k = write_offloaded(fd, fn, tx_pkts, n, &bytes);
  } else {
    for (; k < n; ++k) {
      pkt_buf* pkt = io_ring_at(tx_pkts, k);
      const iovec iov{pkt_data(pkt, 0), static_cast<size_t>(pkt->len)};
      if (!write_whole(fd, fn, &iov, 1, iov.iov_len)) break;
      bytes += iov.iov_len;
    }
  }
  // A device that takes not even the first frame drops its whole backlog,
  // so a stuck queue never holds the thread's buffers.
  uint32_t dropped = 0;
  if (k > 0)
    io_move_pkts(tx_pkts, free_pkts, k);
  else
    dropped = pktbuf_ring_move(tx_pkts, free_pkts, PKTBUF_RING_SIZE);
  io_count_tx(chan, k, bytes, dropped);
  return static_cast<int>(k);
}

// True when a read from a TAP queue brought no frame: the queue is empty or
// gone, or the read failed (logged unless only interrupted or empty).
bool read_ended(ssize_t r, const char* fn) {
  if (r > 0) return false;
  if (r < 0 && errno != EINTR && errno != EAGAIN)
    QVL_LOGF_AS(QVL_LOGLEVEL_NOTICE, kIoPosixFile, fn, "%s read returned %d (%s)", fn, errno,
                std::strerror(errno));
  return true;
}

// A frame read from a TAP queue, as the rest of the path takes it.
void take_tap_frame(pkt_buf* pkt, int32_t group, const uint8_t* chan_mac) {
  pkt->flags = PKT_FLAG_DECRYPTED;
  pkt->in.port_group_id = group;
  if (chan_mac != nullptr && pkt->len >= 12 && std::memcmp(pkt_cdata(pkt, 6), chan_mac, 6) == 0)
    rewrite_src_mac(pkt, g_lsi.tap_mac);
}

// What a thread's copy of a TAP queue with offloads keeps between calls:
// the last frame read and how much of it was handed over. A super-frame
// may become more frames than the rings take at once.
struct tap_rx_state {
  uint8_t hdr[VNET_HDR_LEN];
  offload_frame frame;
  uint32_t next;
  uint8_t data[OFFLOAD_MAX_FRAME];
};

tap_rx_state* rx_state(const io_chan* chan) {
  tap_rx_state* st = nullptr;
  std::memcpy(&st, chan->u.tap.rx_state, sizeof st);
  return st;
}

void set_rx_state(io_chan* chan, tap_rx_state* st) {
  std::memcpy(chan->u.tap.rx_state, &st, sizeof st);
}

// Frames from a TAP queue with offloads: each read may bring a super-frame,
// cut here into the frames the device's MTU allows; at most `max` reads.
int recv_offloaded(io_chan* chan, pktbuf_ring* free_pkts, pktbuf_ring* rx_pkts, uint32_t max) {
  static const char* const fn = "recv_tap_batch";
  tap_rx_state* st = rx_state(chan);
  if (st == nullptr) {
    st = new (std::nothrow) tap_rx_state;
    if (st == nullptr) return 0;
    st->frame.segments = st->next = 0;
    set_rx_state(chan, st);
  }
  const uint32_t n = io_batch_size(free_pkts, rx_pkts);
  const uint32_t reads_max = std::min(n, std::max(max, 1u));
  const int32_t group = io_chan_port_group(chan);
  const uint8_t* chan_mac = io_chan_mac(chan);
  uint32_t got = 0;
  uint32_t reads = 0;
  uint64_t bytes = 0;
  while (got < n) {
    if (st->next < st->frame.segments) {
      pkt_buf* pkt = io_ring_at(free_pkts, got);
      pkt_reset(pkt);
      pkt->offset = TAP_RX_OFFSET;
      pkt->len = static_cast<int32_t>(offload_frame_segment(st->frame, st->next++, pkt_data(pkt, 0)));
      take_tap_frame(pkt, group, chan_mac);
      bytes += static_cast<uint64_t>(pkt->len);
      got++;
      continue;
    }
    if (reads++ == reads_max) break;
    iovec iov[2] = {{st->hdr, VNET_HDR_LEN}, {st->data, sizeof st->data}};
    const ssize_t r = ::readv(chan->fd, iov, 2);
    if (read_ended(r, fn)) break;
    if (r < static_cast<ssize_t>(VNET_HDR_LEN) ||
        !offload_frame_parse(st->hdr, st->data, static_cast<uint32_t>(r) - VNET_HDR_LEN, TAP_RX_MAX_LEN,
                             &st->frame)) {
      st->frame.segments = 0;
      hip_rx_log_sender(0);
      HIP_RX_LOGF_AS(QVL_LOGLEVEL_NOTICE, kIoPosixFile, fn,
                     "%s %s: frame of %d bytes not taken as its offload header says", fn, chan->name,
                     static_cast<int>(r));
      continue;
    }
    st->next = 0;
  }
  io_move_pkts(free_pkts, rx_pkts, got);
  io_count_rx(chan, got, bytes);
  return static_cast<int>(got);
}

}  // namespace

bool tap_rx_pending(const io_chan* chan) {
  const tap_rx_state* st = rx_state(chan);
  return st != nullptr && st->next < st->frame.segments;
}

void tap_release_state(io_chan* chan) {
  delete rx_state(chan);
  set_rx_state(chan, nullptr);
}

void tap_clear_state(io_chan* chan) {
  set_rx_state(chan, nullptr);
}

int recv_tap_batch(io_chan* chan, pktbuf_ring* free_pkts, pktbuf_ring* rx_pkts, uint32_t max) {
  static const char* const fn = "recv_tap_batch";
  if (!io_rings_usable(fn, free_pkts, rx_pkts)) return 0;
  if (chan->kind == IO_CHAN_TAP && chan->u.tap.vnet != 0)
    return recv_offloaded(chan, free_pkts, rx_pkts, max);
  const uint32_t n = std::min(io_batch_size(free_pkts, rx_pkts), std::max(max, 1u));
  const int32_t group = io_chan_port_group(chan);
  const uint8_t* chan_mac = io_chan_mac(chan);
  uint32_t got = 0;
  uint64_t bytes = 0;
  for (uint32_t reads = 0; got < n && reads < n; ++reads) {
    pkt_buf* pkt = io_ring_at(free_pkts, got);
    pkt_reset(pkt);
    pkt->offset = TAP_RX_OFFSET;
    const int r = pkt_read_frame(chan->fd, pkt);
    if (r == PKT_READ_TOO_LONG) {
      // Larger than any MTU the device was given: never passed on cut short.
      hip_rx_log_sender(0);
      HIP_RX_LOGF_AS(QVL_LOGLEVEL_NOTICE, kIoPosixFile, fn, "%s %s: frame longer than %d bytes dropped", fn,
                     chan->name, TAP_RX_MAX_LEN);
      continue;
    }
    if (read_ended(r, fn)) break;
    take_tap_frame(pkt, group, chan_mac);
    bytes += static_cast<uint64_t>(r);
    got++;
  }
  io_move_pkts(free_pkts, rx_pkts, got);
  io_count_rx(chan, got, bytes);
  return static_cast<int>(got);
}

int recv_tap_batch(io_chan* chan, pktbuf_ring* free_pkts, pktbuf_ring* rx_pkts) {
  return recv_tap_batch(chan, free_pkts, rx_pkts, IO_BATCH_MAX);
}

int send_tap_batch(io_chan* chan, pktbuf_ring* tx_pkts, pktbuf_ring* free_pkts) {
  return write_batch(chan, chan->fd, "send_tap_batch", tx_pkts, free_pkts);
}

int send_feth_batch(io_chan* chan, pktbuf_ring* tx_pkts, pktbuf_ring* free_pkts) {
  return write_batch(chan, io_chan_feth(chan).tx_fd, "send_feth_batch", tx_pkts, free_pkts);
}
