// Batch packet I/O on TAP, frame and UDP channels, the channels' per-thread
// copies and their "io_channel" table.
#include "io/sockets-select/io_posix.h"

#include <arpa/inet.h>
#include <netinet/udp.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "hip/udp_err_report.h"
#include "io/sockets-select/io_posix_internal.h"
#include "io/sockets-select/pkt_path.h"
#include "io/sockets-select/tap_delivery.h"
#include "io/sockets-select/tap_offload.h"
#include "util/hip_rx_log.h"
#include "util/hip_util_log.h"
#include "util/tmstat.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"
#include "vantor-common/qvl-basic/tmstat/tmformat.h"

namespace {

// A frame channel's area: its transmit descriptor ahead of the TAP layout.
struct feth_area {
  int32_t tx_fd;
  int32_t port_group;
  uint8_t mac[6];
};
static_assert(sizeof(feth_area) <= sizeof(io_chan{}.u), "frame channel area overflows");

feth_area feth(const io_chan* chan) {
  feth_area a;
  std::memcpy(&a, chan->u.bytes, sizeof a);
  return a;
}

const tmcol kIoPosixCols[] = {
    TMCOL_MEMBER(io_channel_row, "pid", pid, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY),
    {"name", 16, offsetof(io_channel_row, name), TMCOL_TYPE_TEXT, TMCOL_RULE_KEY},
    TMCOL_MEMBER(io_channel_row, "id", id, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY),
    {"pg_id", 4, offsetof(io_channel_row, pg_id), TMCOL_TYPE_SIGNED, TMCOL_RULE_KEY},
    {"next_hop_mac", 6, offsetof(io_channel_row, next_hop_mac), TMCOL_TYPE_HEX, TMCOL_RULE_KEY},
    TMCOL_MEMBER(io_channel_row, "rx_bytes", rx_bytes, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY),
    TMCOL_MEMBER(io_channel_row, "tx_bytes", tx_bytes, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY),
    TMCOL_MEMBER(io_channel_row, "rx_packets", rx_packets, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY),
    TMCOL_MEMBER(io_channel_row, "tx_packets", tx_packets, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY),
    TMCOL_MEMBER(io_channel_row, "tx_drops", tx_drops, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY),
    // Every column a key: a channel's row is its own, never combined.
    TMCOL_BATCH_HIST_RULE(io_channel_row, rx, rx_hist, TMCOL_RULE_KEY),
    TMCOL_BATCH_HIST_RULE(io_channel_row, tx, tx_hist, TMCOL_RULE_KEY),
};

// Counters of a row that other threads read in place.
void add_io_posix(uint32_t* field, uint32_t n) {
  tm_store(field, tm_load(field) + n);
}

void count_rx_io_posix(io_chan* chan, uint32_t pkts, uint64_t bytes) {
  io_channel_row* row = io_chan_row(chan);
  if (row == nullptr) return;
  add_io_posix(&row->rx_bytes, static_cast<uint32_t>(bytes));
  add_io_posix(&row->rx_hist[std::min<uint32_t>(pkts, 15)], 1);
  add_io_posix(&row->rx_packets, pkts);
}

void count_tx(io_chan* chan, uint32_t pkts, uint64_t bytes, uint32_t drops) {
  io_channel_row* row = io_chan_row(chan);
  if (row == nullptr) return;
  add_io_posix(&row->tx_bytes, static_cast<uint32_t>(bytes));
  add_io_posix(&row->tx_hist[std::min<uint32_t>(pkts, 15)], 1);
  add_io_posix(&row->tx_packets, pkts);
  if (drops != 0) add_io_posix(&row->tx_drops, drops);
}

uint32_t batch_size(const pktbuf_ring* in, const pktbuf_ring* out) {
  return std::min<uint32_t>({PKTBUF_RING_LEN(in), PKTBUF_RING_ROOM(out), IO_BATCH_MAX});
}

// Receive paths: a caller's broken ring is logged and nothing moves.
bool rings_usable(const char* fn, const pktbuf_ring* in, const pktbuf_ring* out) {
  if (PKTBUF_RING_LEN(in) == 0) {
    QVL_LOGF_AS(QVL_LOGLEVEL_NOTICE, kIoPosixFile, fn, "%s called with empty pkts_in", fn);
    return false;
  }
  if (PKTBUF_RING_ROOM(out) == 0) {
    QVL_LOGF_AS(QVL_LOGLEVEL_NOTICE, kIoPosixFile, fn, "%s called with full pkts_out", fn);
    return false;
  }
  return true;
}

// Send paths: the same, but a caller that breaks it is a bug.
void check_send_rings(const char* fn, const pktbuf_ring* pkts_in, const pktbuf_ring* pkts_out) {
  if (!rings_usable(fn, pkts_in, pkts_out)) {
    IOP_ASSERT(PKTBUF_RING_LEN(pkts_in) != 0);
    IOP_ASSERT(PKTBUF_RING_ROOM(pkts_out) != 0);
  }
}

// pktbuf_ring_move reads 0 as "all": a count of 0 must move nothing here.
void move_pkts(pktbuf_ring* from, pktbuf_ring* to, uint32_t n) {
  if (n > 0) pktbuf_ring_move(from, to, n);
}

pkt_buf* ring_at(const pktbuf_ring* ring, uint32_t i) {
  return ring->pkts[(ring->head + i) & PKTBUF_RING_MASK];
}

// The port the UDP channel is bound to, network byte order.
uint16_t bound_port(const io_chan* chan) {
  return chan->kind == IO_CHAN_UDP4 ? chan->u.sin.sin_port : chan->u.sin6.sin6_port;
}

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
    const pkt_buf* pkt = ring_at(tx_pkts, i);
    joinable[i] = tcp_segment_parse(pkt_cdata(pkt, 0), static_cast<uint32_t>(pkt->len), &segs[i]);
  }
  uint32_t k = 0;
  while (k < n) {
    const uint8_t* first = pkt_cdata(ring_at(tx_pkts, k), 0);
    uint32_t run = 1;
    uint32_t total = joinable[k] ? segs[k].payload : 0;
    while (joinable[k] && k + run < n && joinable[k + run] &&
           segs[k].headers - segs[k].l3 + total + segs[k + run].payload <= 0xFFFF &&
           tcp_segment_follows(first, segs[k], segs[k + run - 1], pkt_cdata(ring_at(tx_pkts, k + run), 0),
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
      const pkt_buf* pkt = ring_at(tx_pkts, k);
      iov[count++] = {const_cast<uint8_t*>(first), static_cast<size_t>(pkt->len)};
      want += static_cast<size_t>(pkt->len);
    } else {
      const tcp_segment& fs = segs[k];
      tcp_super_frame_headers(first, fs, total, segs[k + run - 1].psh, vhdr, headers);
      iov[count++] = {headers, fs.headers};
      for (uint32_t j = k; j < k + run; ++j)
        iov[count++] = {const_cast<uint8_t*>(pkt_cdata(ring_at(tx_pkts, j), 0)) + fs.headers,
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
  check_send_rings(fn, tx_pkts, free_pkts);
  const uint32_t n = batch_size(tx_pkts, free_pkts);
  uint32_t k = 0;
  uint64_t bytes = 0;
  if (chan->kind == IO_CHAN_TAP && chan->u.tap.vnet != 0) {
    k = write_offloaded(fd, fn, tx_pkts, n, &bytes);
  } else {
    for (; k < n; ++k) {
      pkt_buf* pkt = ring_at(tx_pkts, k);
      const iovec iov{pkt_data(pkt, 0), static_cast<size_t>(pkt->len)};
      if (!write_whole(fd, fn, &iov, 1, iov.iov_len)) break;
      bytes += iov.iov_len;
    }
  }
  // A device that takes not even the first frame drops its whole backlog,
  // so a stuck queue never holds the thread's buffers.
  uint32_t dropped = 0;
  if (k > 0)
    move_pkts(tx_pkts, free_pkts, k);
  else
    dropped = pktbuf_ring_move(tx_pkts, free_pkts, PKTBUF_RING_SIZE);
  count_tx(chan, k, bytes, dropped);
  return static_cast<int>(k);
}

void prepare_rx(pkt_buf* pkt, msghdr* msg, iovec* iov, uint8_t* ctrl) {
  pkt_reset(pkt);
  iov->iov_base = pkt->data + PKTBUF_DEFAULT_HEADROOM;
  iov->iov_len = UDP_RX_MAX_LEN;
  std::memset(msg, 0, sizeof *msg);
  msg->msg_name = &pkt->src_addr;
  msg->msg_namelen = sizeof pkt->src_addr;
  msg->msg_iov = iov;
  msg->msg_iovlen = 1;
  msg->msg_control = ctrl;
  msg->msg_controllen = UDP_CTRL_SIZE;
}

void finish_rx(pkt_buf* pkt, const msghdr* msg, unsigned len, uint16_t port) {
  pkt->len = static_cast<int32_t>(len);
  udp_apply_pktinfo(pkt, msg);
  pkt->dst_addr.sin6_port = port;  // same place in the IPv4 form
  pkt->in.port_group_id = -1;
}

// One report from the socket's error queue into the free ring's head
// buffer; 1 when it moved to the received ring.
int recv_udp_error(io_chan* chan, pktbuf_ring* free_pkts, pktbuf_ring* rx_pkts) {
  static const char* const fn = "recv_udp_error";
  pkt_buf* pkt = ring_at(free_pkts, 0);
  msghdr msg;
  iovec iov;
  alignas(cmsghdr) uint8_t ctrl[UDP_CTRL_SIZE];
  prepare_rx(pkt, &msg, &iov, ctrl);
  const ssize_t r = ::recvmsg(chan->fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT);
  if (r < 0) {
    if (errno != EINTR && errno != EAGAIN)
      HIP_RX_LOGF_AS(QVL_LOGLEVEL_ERROR, kIoPosixFile, fn, "%s: recvmsg %s MSG_ERRQUEUE failed: %d (%s)", fn,
                     chan->name, errno, std::strerror(errno));
    return 0;
  }
  finish_rx(pkt, &msg, static_cast<unsigned>(r), bound_port(chan));
  pkt->flags = PKT_FLAG_UDP_ERR;
  udp_error_info info;
  if (udp_error_record(pkt, &msg, &info)) {
    QVL_LOGF_SCOPE_AS(line, QVL_LOGLEVEL_TRACE, kIoPosixFile, fn) {
      char src[64], dst[64];
      std::snprintf(src, sizeof src, "%s", logaddr(reinterpret_cast<const sockaddr*>(&pkt->src_addr)));
      std::snprintf(dst, sizeof dst, "%s", logaddr(reinterpret_cast<const sockaddr*>(&pkt->dst_addr)));
      uint32_t first = 0;
      if (pkt->len > 4) {
        std::memcpy(&first, pkt_cdata(pkt, 0), 4);
        first = ntohl(first);
      }
      line(
          "%s: received network error: %s, src=%s, dst=%s, ee_origin=%s, ee_type=%u, ee_code=%u, "
          "ee_info=%u, ee_data=%u, ee_offender=%s, pkt->len=%d, udp[0:4]=0x%08x",
          fn, std::strerror(static_cast<int>(info.ee.ee_errno)), src, dst,
          sock_ee_origin_name(info.ee.ee_origin), info.ee.ee_type, info.ee.ee_code, info.ee.ee_info,
          info.ee.ee_data, logaddr(reinterpret_cast<const sockaddr*>(&info.offender)), pkt->len, first);
    }
  } else {
    hip_rx_log_sender(hip_rx_log_sender_of(reinterpret_cast<const sockaddr*>(&pkt->src_addr)));
    HIP_RX_LOGF_AS(QVL_LOGLEVEL_NOTICE, kIoPosixFile, fn,
                   "%s: recvmsg %s MSG_ERRQUEUE didn't return error info", fn, chan->name);
  }
  pkt->in.port_group_id = -1;
  pktbuf_ring_put(rx_pkts, pktbuf_ring_get(free_pkts));
  return 1;
}

// Control messages of one datagram to send: its source address and
// interface, and its TOS or traffic class. The length used.
size_t build_tx_control(const pkt_buf* pkt, uint8_t* ctrl) {
  msghdr m{};
  m.msg_control = ctrl;
  m.msg_controllen = UDP_CTRL_SIZE;
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  size_t used = 0;
  auto next = [&](int level, int type, const void* data, size_t size) {
    c->cmsg_level = level;
    c->cmsg_type = type;
    c->cmsg_len = CMSG_LEN(size);
    std::memcpy(CMSG_DATA(c), data, size);
    used += CMSG_SPACE(size);
    c = reinterpret_cast<cmsghdr*>(ctrl + used);
  };
  std::memset(ctrl, 0, UDP_CTRL_SIZE);
  if (pkt->dst_addr.sin6_family == AF_INET) {
    const auto* src = reinterpret_cast<const sockaddr_in*>(&pkt->src_addr);
    if (src->sin_family == AF_INET && src->sin_addr.s_addr != 0) {
      in_pktinfo info{};
      info.ipi_ifindex = pkt->out.ifindex;
      info.ipi_spec_dst = src->sin_addr;
      next(IPPROTO_IP, IP_PKTINFO, &info, sizeof info);
    }
    if (pkt->tos != 0) {
      const uint8_t tos = static_cast<uint8_t>(pkt->tos);
      next(IPPROTO_IP, IP_TOS, &tos, 1);
    }
  } else {
    if (pkt->src_addr.sin6_family == AF_INET6 && !IN6_IS_ADDR_UNSPECIFIED(&pkt->src_addr.sin6_addr)) {
      in6_pktinfo info{};
      info.ipi6_addr = pkt->src_addr.sin6_addr;
      info.ipi6_ifindex = static_cast<unsigned>(pkt->out.ifindex);
      next(IPPROTO_IPV6, IPV6_PKTINFO, &info, sizeof info);
    }
    if (pkt->tos != 0) {
      const int tclass = static_cast<int>(pkt->tos);
      next(IPPROTO_IPV6, IPV6_TCLASS, &tclass, sizeof tclass);
    }
  }
  return used;
}

// Payload bytes of a control message that really lie inside the control
// buffer: its length field alone is not trusted.
size_t cmsg_payload(const msghdr* msg, const cmsghdr* c) {
  const auto* end = static_cast<const uint8_t*>(msg->msg_control) + msg->msg_controllen;
  const auto* data = reinterpret_cast<const uint8_t*>(CMSG_DATA(const_cast<cmsghdr*>(c)));
  if (c->cmsg_len < CMSG_LEN(0) || data > end) return 0;
  return std::min(static_cast<size_t>(c->cmsg_len - CMSG_LEN(0)), static_cast<size_t>(end - data));
}

// The source address a message's packet-info names, for a log line.
void pktinfo_source(const msghdr* msg, int family, sockaddr_in6* out) {
  std::memset(out, 0, sizeof *out);
  out->sin6_family = static_cast<sa_family_t>(family);
  for (cmsghdr* c = CMSG_FIRSTHDR(msg); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(msg), c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      reinterpret_cast<sockaddr_in*>(out)->sin_addr = info.ipi_spec_dst;
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      out->sin6_addr = info.ipi6_addr;
    }
  }
}

// A send that fails on the socket's pending error takes that error away
// (the message then goes out alone), while the error's report stays in the
// socket's error queue: no receive fails for it any more. Under steady
// traffic that is how an ICMP "fragmentation needed" meets the socket, so
// the sender marks the socket and its next receive reads the queue.
constexpr int kErrorMarkFds = 4096;
std::atomic<uint8_t> udp_error_marks[kErrorMarkFds];

void mark_udp_error(int fd) {
  if (fd >= 0 && fd < kErrorMarkFds) udp_error_marks[fd].store(1, std::memory_order_relaxed);
}

// Read before it is taken: every receive asks, and an exchange would write
// the mark's cache line, which the sending thread shares, each time.
bool take_udp_error_mark(int fd) {
  if (fd < 0 || fd >= kErrorMarkFds || udp_error_marks[fd].load(std::memory_order_relaxed) == 0) return false;
  return udp_error_marks[fd].exchange(0, std::memory_order_relaxed) != 0;
}

// UDP GSO: the size from which the kernel refused to cut datagrams on a
// socket (a path MTU below it), 1 when it refuses all (a device without
// checksum offload), 0 before any refusal.
constexpr uint32_t kGsoMaxBytes = 65507;  // an IPv4 datagram's largest payload
std::atomic<uint32_t> udp_gso_refused[kErrorMarkFds];

// Don't Fragment on IPv4: what is wanted (an IP_MTU_DISCOVER mode) and
// what each socket was last given (0: nothing yet).
std::atomic<uint8_t> udp_df_wanted{IP_PMTUDISC_WANT};
std::atomic<uint8_t> udp_df_applied[kErrorMarkFds];

void apply_dont_fragment(const io_chan* chan, uint8_t wanted) {
  if (chan->kind != IO_CHAN_UDP4 || chan->fd < 0 || chan->fd >= kErrorMarkFds) return;
  std::atomic<uint8_t>& applied = udp_df_applied[chan->fd];
  if (applied.load(std::memory_order_relaxed) == wanted) return;
  const int mode = wanted;
  if (::setsockopt(chan->fd, IPPROTO_IP, IP_MTU_DISCOVER, &mode, sizeof mode) != 0) {
    QVL_LOGF_AS(QVL_LOGLEVEL_WARN, kIoPosixFile, "send_udp_batch",
                "%s %s: setsockopt(IP_MTU_DISCOVER %d) failed: %s", "send_udp_batch", chan->name, mode,
                std::strerror(errno));
  }
  // Tried once per change either way: a refusal is not asked again per send.
  applied.store(wanted, std::memory_order_relaxed);
}

uint32_t udp_gso_refused_from(int fd) {
  if (fd < 0 || fd >= kErrorMarkFds) return 1;
  const uint32_t v = udp_gso_refused[fd].load(std::memory_order_relaxed);
  return v == 0 ? UINT32_MAX : v;
}

void note_gso_refusal(const io_chan* chan, int err, uint32_t size) {
  if (chan->fd < 0 || chan->fd >= kErrorMarkFds) return;
  std::atomic<uint32_t>& v = udp_gso_refused[chan->fd];
  if (err == EIO) {
    if (v.exchange(1, std::memory_order_relaxed) != 1)
      QVL_LOGF_AS(QVL_LOGLEVEL_INFO, kIoPosixFile, "send_udp_batch",
                  "%s %s: UDP segmentation offload refused, sending datagrams one by one", "send_udp_batch",
                  chan->name);
  } else if (err == EINVAL || err == EMSGSIZE) {
    const uint32_t was = v.load(std::memory_order_relaxed);
    if (was == 0 || size < was) v.store(size, std::memory_order_relaxed);
  }
}

bool same_udp_route(const pkt_buf* a, const pkt_buf* b) {
  if (a->dst_addr.sin6_family != b->dst_addr.sin6_family ||
      a->src_addr.sin6_family != b->src_addr.sin6_family || a->tos != b->tos ||
      a->out.ifindex != b->out.ifindex)
    return false;
  if (a->dst_addr.sin6_family == AF_INET) {
    const auto* ad = reinterpret_cast<const sockaddr_in*>(&a->dst_addr);
    const auto* bd = reinterpret_cast<const sockaddr_in*>(&b->dst_addr);
    const auto* as = reinterpret_cast<const sockaddr_in*>(&a->src_addr);
    const auto* bs = reinterpret_cast<const sockaddr_in*>(&b->src_addr);
    return ad->sin_port == bd->sin_port && ad->sin_addr.s_addr == bd->sin_addr.s_addr &&
           (as->sin_family != AF_INET || as->sin_addr.s_addr == bs->sin_addr.s_addr);
  }
  return a->dst_addr.sin6_port == b->dst_addr.sin6_port &&
         IN6_ARE_ADDR_EQUAL(&a->dst_addr.sin6_addr, &b->dst_addr.sin6_addr) &&
         a->dst_addr.sin6_scope_id == b->dst_addr.sin6_scope_id &&
         (a->src_addr.sin6_family != AF_INET6 ||
          IN6_ARE_ADDR_EQUAL(&a->src_addr.sin6_addr, &b->src_addr.sin6_addr));
}

bool is_udp_chan(const io_chan* chan) {
  return chan->kind == IO_CHAN_UDP4 || chan->kind == IO_CHAN_UDP6;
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
  const uint32_t n = batch_size(free_pkts, rx_pkts);
  const uint32_t reads_max = std::min(n, std::max(max, 1u));
  const int32_t group = io_chan_port_group(chan);
  const uint8_t* chan_mac = io_chan_mac(chan);
  uint32_t got = 0;
  uint32_t reads = 0;
  uint64_t bytes = 0;
  while (got < n) {
    if (st->next < st->frame.segments) {
      pkt_buf* pkt = ring_at(free_pkts, got);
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
    if (r < 0) {
      if (errno != EINTR && errno != EAGAIN)
        QVL_LOGF_AS(QVL_LOGLEVEL_NOTICE, kIoPosixFile, fn, "%s read returned %d (%s)", fn, errno,
                    std::strerror(errno));
      break;
    }
    if (r == 0) break;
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
  move_pkts(free_pkts, rx_pkts, got);
  count_rx_io_posix(chan, got, bytes);
  return static_cast<int>(got);
}

// A UDP socket with receive offload (UDP_GRO) hands over runs of datagrams
// of one sender as one message, each run's datagrams of equal size but the
// last. The socket's reading copy keeps the messages of its last receive
// until the rings have taken every datagram in them.
struct udp_rx_msg {
  sockaddr_in6 src;
  alignas(cmsghdr) uint8_t ctrl[UDP_CTRL_SIZE];
  size_t ctrl_len;
  uint32_t len;
  uint32_t seg;  // datagram size, the whole message when not coalesced
  bool cut;
};
struct udp_rx_state {
  const io_chan* owner;
  uint32_t count;  // messages of the last receive
  uint32_t msg;    // the next one to hand over
  uint32_t off;    // and where in it
  udp_rx_msg msgs[IO_BATCH_MAX];
  uint8_t data[IO_BATCH_MAX][65536];
};
std::atomic<udp_rx_state*> udp_rx_states[kErrorMarkFds];
std::atomic<uint8_t> udp_gro_refused[kErrorMarkFds];

udp_rx_state* udp_gro_state(const io_chan* chan) {
  const int fd = chan->fd;
  if (fd < 0 || fd >= kErrorMarkFds || udp_gro_refused[fd].load(std::memory_order_relaxed) != 0)
    return nullptr;
  if (udp_rx_state* st = udp_rx_states[fd].load(std::memory_order_acquire)) return st;
  const int on = 1;
  if (::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) != 0) {
    const int err = errno;
    udp_gro_refused[fd].store(1, std::memory_order_relaxed);
    QVL_LOGF_AS(QVL_LOGLEVEL_INFO, kIoPosixFile, "recv_udp_batch",
                "%s %s: UDP receive offload refused (%s), one datagram per buffer", "recv_udp_batch",
                chan->name, std::strerror(err));
    return nullptr;
  }
  auto* st = new (std::nothrow) udp_rx_state;
  if (st == nullptr) {
    const int off = 0;
    ::setsockopt(fd, SOL_UDP, UDP_GRO, &off, sizeof off);
    return nullptr;
  }
  st->owner = chan;
  st->count = st->msg = st->off = 0;
  udp_rx_states[fd].store(st, std::memory_order_release);
  return st;
}

bool udp_pending(const io_chan* chan) {
  if (chan->fd < 0 || chan->fd >= kErrorMarkFds) return false;
  const udp_rx_state* st = udp_rx_states[chan->fd].load(std::memory_order_acquire);
  return st != nullptr && st->owner == chan && st->msg < st->count;
}

// Datagrams from a socket with receive offload: the messages of one
// recvmmsg, each cut into its datagrams, as far as the rings take them;
// what is left is handed over by the next calls before anything more is
// received.
int recv_coalesced(io_chan* chan, udp_rx_state* st, pktbuf_ring* free_pkts, pktbuf_ring* rx_pkts) {
  static const char* const fn = "recv_udp_batch";
  const uint32_t n = batch_size(free_pkts, rx_pkts);
  const uint16_t port = bound_port(chan);
  if (st->msg >= st->count) {
    if (take_udp_error_mark(chan->fd) && recv_udp_error(chan, free_pkts, rx_pkts) == 1) {
      mark_udp_error(chan->fd);
      return 1;
    }
    mmsghdr msgs[IO_BATCH_MAX];
    iovec iovs[IO_BATCH_MAX];
    for (uint32_t i = 0; i < IO_BATCH_MAX; ++i) {
      iovs[i] = {st->data[i], sizeof st->data[i]};
      msghdr& m = msgs[i].msg_hdr;
      std::memset(&m, 0, sizeof m);
      m.msg_name = &st->msgs[i].src;
      m.msg_namelen = sizeof st->msgs[i].src;
      m.msg_iov = &iovs[i];
      m.msg_iovlen = 1;
      m.msg_control = st->msgs[i].ctrl;
      m.msg_controllen = UDP_CTRL_SIZE;
      msgs[i].msg_len = 0;
    }
    const int r = ::recvmmsg(chan->fd, msgs, IO_BATCH_MAX, MSG_DONTWAIT, nullptr);
    if (r < 0) {
      if (errno == EAGAIN || errno == EINTR) return 0;
      return recv_udp_error(chan, free_pkts, rx_pkts);
    }
    for (int i = 0; i < r; ++i) {
      udp_rx_msg& m = st->msgs[i];
      const msghdr& h = msgs[i].msg_hdr;
      m.ctrl_len = h.msg_controllen;
      m.len = msgs[i].msg_len;
      m.seg = m.len;
      m.cut = (h.msg_flags & MSG_TRUNC) != 0;
      for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO && cmsg_payload(&h, c) >= sizeof(int)) {
          int size = 0;
          std::memcpy(&size, CMSG_DATA(c), sizeof size);
          if (size > 0) m.seg = std::min(m.len, static_cast<uint32_t>(size));
        }
      }
    }
    st->count = static_cast<uint32_t>(r);
    st->msg = st->off = 0;
  }
  uint64_t bytes = 0;
  uint32_t got = 0;
  while (got < n && st->msg < st->count) {
    udp_rx_msg& m = st->msgs[st->msg];
    if (m.cut || m.seg > UDP_RX_MAX_LEN) {
      hip_rx_log_sender(hip_rx_log_sender_of(reinterpret_cast<const sockaddr*>(&m.src)));
      HIP_RX_LOGF_AS(QVL_LOGLEVEL_NOTICE, kIoPosixFile, fn, "%s %s: datagram longer than %d bytes dropped",
                     fn, chan->name, static_cast<int>(UDP_RX_MAX_LEN));
      st->msg++;
      st->off = 0;
      continue;
    }
    const uint32_t len = std::min(m.seg, m.len - st->off);
    pkt_buf* pkt = pktbuf_ring_get(free_pkts);
    pkt_reset(pkt);
    std::memcpy(pkt->data + PKTBUF_DEFAULT_HEADROOM, st->data[st->msg] + st->off, len);
    pkt->src_addr = m.src;
    msghdr h{};
    h.msg_control = m.ctrl;
    h.msg_controllen = m.ctrl_len;
    finish_rx(pkt, &h, len, port);
    pktbuf_ring_put(rx_pkts, pkt);
    bytes += len;
    got++;
    st->off += len;
    if (st->off >= m.len) {
      st->msg++;
      st->off = 0;
    }
  }
  count_rx_io_posix(chan, got, bytes);
  return static_cast<int>(got);
}

}  // namespace

bool io_chan_rx_pending(const io_chan* chan) {
  if (chan->kind == IO_CHAN_UDP4 || chan->kind == IO_CHAN_UDP6) return udp_pending(chan);
  if (chan->kind != IO_CHAN_TAP || chan->u.tap.vnet == 0) return false;
  const tap_rx_state* st = rx_state(chan);
  return st != nullptr && st->next < st->frame.segments;
}

void io_chan_release_state(io_chan* chan) {
  if (chan->kind == IO_CHAN_UDP4 || chan->kind == IO_CHAN_UDP6) {
    if (chan->fd < 0 || chan->fd >= kErrorMarkFds) return;
    udp_rx_state* st = udp_rx_states[chan->fd].load(std::memory_order_acquire);
    // Only the copy that reads frees: the writer's copy shares the socket.
    if (st != nullptr && st->owner == chan && udp_rx_states[chan->fd].compare_exchange_strong(st, nullptr))
      delete st;
    return;
  }
  if (chan->kind != IO_CHAN_TAP) return;
  delete rx_state(chan);
  set_rx_state(chan, nullptr);
}

HIP_TMDECL(io_channel_decl, "io_channel", kIoPosixCols,
           static_cast<int>(sizeof kIoPosixCols / sizeof kIoPosixCols[0]), sizeof(io_channel_row));

int32_t io_chan_port_group(const io_chan* chan) {
  switch (chan->kind) {
    case IO_CHAN_TAP:
      return static_cast<int32_t>(chan->u.tap.link_id);
    case IO_CHAN_FETH:
      return feth(chan).port_group;
    default:
      return 0;
  }
}

const uint8_t* io_chan_mac(const io_chan* chan) {
  switch (chan->kind) {
    case IO_CHAN_TAP:
      return chan->u.tap.mac;
    case IO_CHAN_FETH:
      return chan->u.bytes + offsetof(feth_area, mac);
    default:
      return nullptr;
  }
}

io_channel_row* io_chan_row(const io_chan* chan) {
  return chan->stats != nullptr ? static_cast<io_channel_row*>(tmrow_data(static_cast<tmrow*>(chan->stats)))
                                : nullptr;
}

io_chan* filter_channels_by_id(const io_chan* chans, int count, int queue_index, int* count_out) {
  int matches = 0;
  for (int i = 0; i < count; ++i)
    if (chans[i].queue_index == queue_index) matches++;
  if (matches == 0) return nullptr;
  auto* copies = static_cast<io_chan*>(std::calloc(static_cast<size_t>(matches), sizeof(io_chan)));
  if (copies == nullptr) {
    QVL_LOGF_AS(QVL_LOGLEVEL_ERROR, kIoPosixFile, "filter_channels_by_id", "%s: calloc() error: %s",
                "filter_channels_by_id", std::strerror(errno));
    return nullptr;
  }
  int k = 0;
  for (int i = 0; i < count; ++i) {
    if (chans[i].queue_index != queue_index) continue;
    io_chan* copy = &copies[k++];
    *copy = chans[i];
    if (copy->kind == IO_CHAN_TAP) set_rx_state(copy, nullptr);  // each copy reads on its own
    if (is_udp_chan(copy) && copy->fd >= 0 && copy->fd < kErrorMarkFds) {
      udp_gso_refused[copy->fd].store(0);
      udp_gro_refused[copy->fd].store(0);
      udp_df_applied[copy->fd].store(0);
    }
    io_channel_row initial{};
    initial.pid = static_cast<uint32_t>(getpid());
    initial.id = static_cast<uint32_t>(queue_index);
    // A fixed-width column: a name of its full width has no terminator.
    if (copy->name != nullptr)
      std::memcpy(initial.name, copy->name, strnlen(copy->name, sizeof initial.name));
    if (copy->kind == IO_CHAN_TAP || copy->kind == IO_CHAN_FETH) {
      initial.pg_id = io_chan_port_group(copy);
      std::memcpy(initial.next_hop_mac, io_chan_mac(copy), 6);
    }
    tmrow* row = nullptr;
    copy->stats = nullptr;
    if (io_channel_decl.table != nullptr && hip_tmdecl_new(&io_channel_decl, &row, &initial) != nullptr)
      copy->stats = row;
  }
  *count_out = matches;
  return copies;
}

void free_channel_copies(io_chan* copies, int count) {
  if (copies == nullptr) return;
  for (int i = 0; i < count; ++i) {
    if (copies[i].stats != nullptr) hip_tmdecl_drop(&io_channel_decl, static_cast<tmrow*>(copies[i].stats));
    io_chan_release_state(&copies[i]);
  }
  std::free(copies);
}

int recv_tap_batch(io_chan* chan, pktbuf_ring* free_pkts, pktbuf_ring* rx_pkts, uint32_t max) {
  static const char* const fn = "recv_tap_batch";
  if (!rings_usable(fn, free_pkts, rx_pkts)) return 0;
  if (chan->kind == IO_CHAN_TAP && chan->u.tap.vnet != 0)
    return recv_offloaded(chan, free_pkts, rx_pkts, max);
  const uint32_t n = std::min(batch_size(free_pkts, rx_pkts), std::max(max, 1u));
  const int32_t group = io_chan_port_group(chan);
  const uint8_t* chan_mac = io_chan_mac(chan);
  uint32_t got = 0;
  uint64_t bytes = 0;
  for (uint32_t reads = 0; got < n && reads < n; ++reads) {
    pkt_buf* pkt = ring_at(free_pkts, got);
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
    if (r < 0) {
      if (errno != EINTR && errno != EAGAIN)
        QVL_LOGF_AS(QVL_LOGLEVEL_NOTICE, kIoPosixFile, fn, "%s read returned %d (%s)", fn, errno,
                    std::strerror(errno));
      break;
    }
    if (r == 0) break;
    take_tap_frame(pkt, group, chan_mac);
    bytes += static_cast<uint64_t>(r);
    got++;
  }
  move_pkts(free_pkts, rx_pkts, got);
  count_rx_io_posix(chan, got, bytes);
  return static_cast<int>(got);
}

int recv_tap_batch(io_chan* chan, pktbuf_ring* free_pkts, pktbuf_ring* rx_pkts) {
  return recv_tap_batch(chan, free_pkts, rx_pkts, IO_BATCH_MAX);
}

int send_tap_batch(io_chan* chan, pktbuf_ring* tx_pkts, pktbuf_ring* free_pkts) {
  return write_batch(chan, chan->fd, "send_tap_batch", tx_pkts, free_pkts);
}

int send_feth_batch(io_chan* chan, pktbuf_ring* tx_pkts, pktbuf_ring* free_pkts) {
  return write_batch(chan, feth(chan).tx_fd, "send_feth_batch", tx_pkts, free_pkts);
}

int recv_udp_batch(io_chan* chan, pktbuf_ring* free_pkts, pktbuf_ring* rx_pkts) {
  static const char* const fn = "recv_udp_batch";
  if (!rings_usable(fn, free_pkts, rx_pkts)) return 0;
  if (udp_rx_state* st = udp_gro_state(chan)) return recv_coalesced(chan, st, free_pkts, rx_pkts);
  const uint32_t n = batch_size(free_pkts, rx_pkts);
  mmsghdr msgs[IO_BATCH_MAX];
  iovec iovs[IO_BATCH_MAX];
  alignas(cmsghdr) uint8_t ctrl[IO_BATCH_MAX][UDP_CTRL_SIZE];
  for (uint32_t i = 0; i < n; ++i) {
    prepare_rx(ring_at(free_pkts, i), &msgs[i].msg_hdr, &iovs[i], ctrl[i]);
    msgs[i].msg_len = 0;
  }
  if (take_udp_error_mark(chan->fd) && recv_udp_error(chan, free_pkts, rx_pkts) == 1) {
    // More reports may wait behind this one.
    mark_udp_error(chan->fd);
    return 1;
  }
  const int r = ::recvmmsg(chan->fd, msgs, n, MSG_DONTWAIT, nullptr);
  if (r < 0) {
    // An empty socket is the common case: only a real failure (a pending
    // ICMP error among them) sends us to the error queue.
    if (errno == EAGAIN || errno == EINTR) return 0;
    return recv_udp_error(chan, free_pkts, rx_pkts);
  }
  const uint16_t port = bound_port(chan);
  uint64_t bytes = 0;
  uint32_t got = 0;
  // The buffers were filled from the ring's head in order; a cut datagram's
  // buffer goes back behind the others.
  for (int i = 0; i < r; ++i) {
    pkt_buf* pkt = pktbuf_ring_get(free_pkts);
    if ((msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0) {
      hip_rx_log_sender(hip_rx_log_sender_of(static_cast<const sockaddr*>(msgs[i].msg_hdr.msg_name)));
      HIP_RX_LOGF_AS(QVL_LOGLEVEL_NOTICE, kIoPosixFile, fn, "%s %s: datagram longer than %d bytes dropped",
                     fn, chan->name, static_cast<int>(UDP_RX_MAX_LEN));
      pktbuf_ring_put(free_pkts, pkt);
      continue;
    }
    finish_rx(pkt, &msgs[i].msg_hdr, msgs[i].msg_len, port);
    pktbuf_ring_put(rx_pkts, pkt);
    bytes += msgs[i].msg_len;
    got++;
  }
  count_rx_io_posix(chan, got, bytes);
  return static_cast<int>(got);
}

int send_udp_batch(io_chan* chan, pktbuf_ring* tx_pkts, pktbuf_ring* free_pkts) {
  static const char* const fn = "send_udp_batch";
  check_send_rings(fn, tx_pkts, free_pkts);
  const uint8_t df_wanted = udp_df_wanted.load(std::memory_order_relaxed);
  apply_dont_fragment(chan, df_wanted);
  // While the socket sets Don't Fragment on everything, a datagram whose
  // frame did not ask for it goes out without it (the kernel and the path
  // fragment it, as they would the frame), alone and never in a run.
  const bool df_split = df_wanted == IP_PMTUDISC_DO && chan->kind == IO_CHAN_UDP4;
  const auto fragmentable = [df_split](const pkt_buf* pkt) {
    return df_split && (pkt->flags & PKT_FLAG_MAY_FRAGMENT) != 0;
  };
  const uint32_t n = batch_size(tx_pkts, free_pkts);
  mmsghdr msgs[IO_BATCH_MAX];
  iovec iovs[IO_BATCH_MAX];
  alignas(cmsghdr) uint8_t ctrl[IO_BATCH_MAX][UDP_CTRL_SIZE];
  size_t plain_ctrl[IO_BATCH_MAX];       // control bytes without the segment size
  uint32_t run_first[IO_BATCH_MAX + 1];  // message k carries packets run_first[k] .. run_first[k + 1] - 1
  uint32_t run_bytes[IO_BATCH_MAX];
  for (uint32_t i = 0; i < n; ++i) {
    pkt_buf* pkt = ring_at(tx_pkts, i);
    IOP_ASSERT(pkt != NULL);
    IOP_ASSERT(pkt->len > 0 && pkt->len < PKTBUF_DATA_SIZE);
    IOP_ASSERT(pkt->dst_addr.sin6_family == AF_INET || pkt->dst_addr.sin6_family == AF_INET6);
    iovs[i].iov_base = pkt_data(pkt, 0);
    iovs[i].iov_len = static_cast<size_t>(pkt->len);
  }
  // Equal datagrams to one destination in a row go as one message that the
  // kernel cuts (UDP GSO): the same datagrams leave, for one send's cost.
  const uint32_t gso_refused = udp_gso_refused_from(chan->fd);
  uint32_t m = 0;
  for (uint32_t i = 0; i < n; ++m) {
    const pkt_buf* pkt = ring_at(tx_pkts, i);
    uint32_t run = 1;
    uint32_t bytes = static_cast<uint32_t>(pkt->len);
    while (i + run < n && run < OFFLOAD_MAX_SEGMENTS && static_cast<uint32_t>(pkt->len) < gso_refused &&
           !fragmentable(pkt)) {
      const pkt_buf* next = ring_at(tx_pkts, i + run);
      if (next->len > pkt->len || fragmentable(next) || !same_udp_route(pkt, next) ||
          bytes + static_cast<uint32_t>(next->len) > kGsoMaxBytes)
        break;
      bytes += static_cast<uint32_t>(next->len);
      run++;
      if (next->len < pkt->len) break;  // only the last may be shorter
    }
    msghdr& h = msgs[m].msg_hdr;
    std::memset(&h, 0, sizeof h);
    h.msg_name = const_cast<sockaddr_in6*>(&pkt->dst_addr);
    h.msg_namelen = pkt->dst_addr.sin6_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    h.msg_iov = &iovs[i];
    h.msg_iovlen = run;
    size_t used = build_tx_control(pkt, ctrl[m]);
    plain_ctrl[m] = used;
    if (run > 1) {
      cmsghdr* c = reinterpret_cast<cmsghdr*>(ctrl[m] + used);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      const uint16_t size = static_cast<uint16_t>(pkt->len);
      std::memcpy(CMSG_DATA(c), &size, sizeof size);
      used += CMSG_SPACE(sizeof(uint16_t));
    }
    h.msg_control = used != 0 ? ctrl[m] : nullptr;
    h.msg_controllen = used;
    msgs[m].msg_len = 0;
    run_first[m] = i;
    run_bytes[m] = bytes;
    i += run;
  }
  run_first[m] = n;
  uint32_t sent = 0;
  uint32_t tried = 0;
  uint64_t bytes = 0;
  bool stop = false;
  // Each stretch of messages of one kind goes as one sendmmsg under its own
  // setting; without such datagrams that is the whole batch at once.
  for (uint32_t from = 0; from < m && !stop;) {
    const bool frag = fragmentable(ring_at(tx_pkts, run_first[from]));
    uint32_t to = from + 1;
    while (to < m && fragmentable(ring_at(tx_pkts, run_first[to])) == frag) ++to;
    if (df_split) apply_dont_fragment(chan, frag ? IP_PMTUDISC_DONT : IP_PMTUDISC_DO);
    const int r = ::sendmmsg(chan->fd, msgs + from, to - from, 0);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) break;
    // Cut short, by a full buffer or by the socket's pending error.
    if (r < static_cast<int>(to - from)) mark_udp_error(chan->fd);
    for (uint32_t k = from; k < to && !stop; ++k) {
      const uint32_t first = run_first[k];
      const uint32_t count = run_first[k + 1] - first;
      if (r > 0 && k - from < static_cast<uint32_t>(r) && msgs[k].msg_len == run_bytes[k]) {
        sent += count;
        tried += count;
        bytes += run_bytes[k];
        continue;
      }
      // sendmmsg keeps no error of a message it did not reach: each unsent
      // one is tried alone, which also tells its error.
      if (count > 1) {
        if (::sendmsg(chan->fd, &msgs[k].msg_hdr, 0) == static_cast<ssize_t>(run_bytes[k])) {
          sent += count;
          tried += count;
          bytes += run_bytes[k];
          continue;
        }
        const int err = errno;
        if (err == EINTR || err == EAGAIN) {
          stop = true;
          break;
        }
        note_gso_refusal(chan, err, static_cast<uint32_t>(iovs[first].iov_len));
      }
      // Each datagram of the message on its own.
      for (uint32_t j = first; j < first + count; ++j) {
        const pkt_buf* pkt = ring_at(tx_pkts, j);
        msghdr one = msgs[k].msg_hdr;
        one.msg_iov = &iovs[j];
        one.msg_iovlen = 1;
        one.msg_controllen = plain_ctrl[k];
        if (plain_ctrl[k] == 0) one.msg_control = nullptr;
        if (::sendmsg(chan->fd, &one, 0) == static_cast<ssize_t>(pkt->len)) {
          sent++;
          tried++;
          bytes += static_cast<uint64_t>(pkt->len);
          continue;
        }
        const int err = errno;
        // Not sent and not lost: it and the rest wait for the next call.
        if (err == EINTR || err == EAGAIN) {
          stop = true;
          break;
        }
        tried++;
        mark_udp_error(chan->fd);
        sockaddr_in6 src;
        pktinfo_source(&one, pkt->dst_addr.sin6_family, &src);
        char src_text[64];
        std::snprintf(src_text, sizeof src_text, "%s", logaddr(reinterpret_cast<const sockaddr*>(&src)));
        // Limited per destination: a narrower path refuses every datagram
        // above it until the tunnel MTU follows.
        hip_rx_log_sender(hip_rx_log_sender_of(reinterpret_cast<const sockaddr*>(&pkt->dst_addr)));
        HIP_RX_LOGF_AS(QVL_LOGLEVEL_NOTICE, kIoPosixFile, fn,
                       "%s sendmsg failed on pkt %d/%d src=%s, dst=%s, len=%d, err=%d (%s)", fn,
                       static_cast<int>(j + 1), static_cast<int>(n), src_text,
                       logaddr(reinterpret_cast<const sockaddr*>(&pkt->dst_addr)), pkt->len, err,
                       std::strerror(err));
        hip_rx_log_sender(0);
      }
    }
    from = to;
  }
  // Between sends the socket keeps the setting wanted for everything.
  if (df_split) apply_dont_fragment(chan, df_wanted);
  if (tried == 0) return 0;
  move_pkts(tx_pkts, free_pkts, tried);
  count_tx(chan, sent, bytes, tried - sent);
  return static_cast<int>(sent);
}

void udp_set_dont_fragment(bool on) {
  udp_df_wanted.store(on ? IP_PMTUDISC_DO : IP_PMTUDISC_WANT, std::memory_order_relaxed);
}

void udp_apply_pktinfo(pkt_buf* pkt, const msghdr* msg) {
  std::memset(&pkt->dst_addr, 0, sizeof pkt->dst_addr);
  if (msg->msg_controllen == 0) return;
  for (cmsghdr* c = CMSG_FIRSTHDR(msg); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(msg), c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO &&
        cmsg_payload(msg, c) >= sizeof(in_pktinfo)) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      auto* dst = reinterpret_cast<sockaddr_in*>(&pkt->dst_addr);
      dst->sin_family = AF_INET;
      dst->sin_addr = info.ipi_addr;
      pkt->in.ifindex = info.ipi_ifindex;
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO &&
               cmsg_payload(msg, c) >= sizeof(in6_pktinfo)) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      pkt->dst_addr.sin6_family = AF_INET6;
      pkt->dst_addr.sin6_addr = info.ipi6_addr;
      pkt->in.ifindex = static_cast<int32_t>(info.ipi6_ifindex);
    }
  }
}

bool udp_error_record(pkt_buf* pkt, const msghdr* msg, udp_error_info* info) {
  if (msg->msg_controllen == 0) return false;
  for (cmsghdr* c = CMSG_FIRSTHDR(msg); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(msg), c)) {
    const bool v4 = c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR;
    const bool v6 = c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_RECVERR;
    const size_t payload = cmsg_payload(msg, c);
    if ((!v4 && !v6) || payload < sizeof(sock_extended_err)) continue;
    // The record and the offender that follows it, as far as the kernel
    // (or a damaged message) gave them; the rest stays zero.
    uint8_t record[sizeof(sock_extended_err) + sizeof(sockaddr_in6)] = {};
    std::memcpy(record, CMSG_DATA(c), std::min(sizeof record, payload));
    std::memcpy(&info->ee, record, sizeof info->ee);
    std::memset(&info->offender, 0, sizeof info->offender);
    sa_family_t family;
    std::memcpy(&family, record + sizeof(sock_extended_err), sizeof family);
    if (const int size = udp_err_offender_size(family); size > 0)
      std::memcpy(&info->offender, record + sizeof(sock_extended_err), static_cast<size_t>(size));
    udp_err_record_write(pkt, info->ee, info->offender);
    return true;
  }
  return false;
}
