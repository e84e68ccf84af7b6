#include "io/sockets-select/io_posix.h"

#include <arpa/inet.h>
#include <netinet/udp.h>
#include <poll.h>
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
#include <span>

#include "hip/hip_outside.h"
#include "hip/udp_err_report.h"
#include "io/sockets-select/pkt_path.h"
#include "io/sockets-select/tap_delivery.h"
#include "io/sockets-select/tap_offload.h"
#include "usermode/hip_sadb.h"
#include "usermode/hip_umh_main.h"
#include "util/hip_rx_log.h"
#include "util/hip_signals.h"
#include "util/hip_util_log.h"
#include "util/pkt_queue.h"
#include "util/tmstat.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"
#include "vantor-common/qvl-basic/threads/ThreadUtils.h"
#include "vantor-common/qvl-basic/threads/threadmon.h"
#include "vantor-common/qvl-basic/time/Clock.h"
#include "vantor-common/qvl-basic/time/timeutils.h"
#include "vantor-common/qvl-basic/tmstat/tmformat.h"

namespace {

constexpr const char* kIoPosixFile = "io/sockets-select/io_posix";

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

#define IOP_LOG_AS(level, name, ...)                                                                         \
  do {                                                                                                       \
    if (logger_wouldSend(level, kIoPosixFile, __LINE__)) logger_log(level, kIoPosixFile, name, __VA_ARGS__); \
  } while (0)

// Notices about what arrives: anyone on the underlay can cause them, so
// they are limited as the other refusals are (per sender, per thread).
#define IOP_RX_LOG_AS(level, name, ...)                                 \
  do {                                                                  \
    if (hip_rx_log_would_send(level, kIoPosixFile, __FILE__, __LINE__)) \
      logger_log(level, kIoPosixFile, name, __VA_ARGS__);               \
  } while (0)

// Ring invariants the calling threads keep; a failure is our bug.
#define IOP_ASSERT(cond) ((cond) ? (void)0 : invokeAssertFailure(kIoPosixFile, __LINE__, #cond))

#define IOC_COL(cname, member)                                                                    \
  {                                                                                               \
    cname, sizeof(io_channel_row::member), offsetof(io_channel_row, member), TMCOL_TYPE_UNSIGNED, \
        TMCOL_RULE_KEY                                                                            \
  }
#define IOC_HIST(dir, n, member) \
  { #dir "_" #n "_pkts", 4, offsetof(io_channel_row, member) + 4 * (n), TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY }
#define IOC_HISTS(dir, member)                                                                            \
  IOC_HIST(dir, 0, member), IOC_HIST(dir, 1, member), IOC_HIST(dir, 2, member), IOC_HIST(dir, 3, member), \
      IOC_HIST(dir, 4, member), IOC_HIST(dir, 5, member), IOC_HIST(dir, 6, member),                       \
      IOC_HIST(dir, 7, member), IOC_HIST(dir, 8, member), IOC_HIST(dir, 9, member),                       \
      IOC_HIST(dir, 10, member), IOC_HIST(dir, 11, member), IOC_HIST(dir, 12, member),                    \
      IOC_HIST(dir, 13, member), IOC_HIST(dir, 14, member), {                                             \
#dir "_more_pkts", 4, offsetof(io_channel_row, member) + 60, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY      \
  }

const tmcol kIoPosixCols[] = {
    IOC_COL("pid", pid),
    {"name", 16, offsetof(io_channel_row, name), TMCOL_TYPE_TEXT, TMCOL_RULE_KEY},
    IOC_COL("id", id),
    {"pg_id", 4, offsetof(io_channel_row, pg_id), TMCOL_TYPE_SIGNED, TMCOL_RULE_KEY},
    {"next_hop_mac", 6, offsetof(io_channel_row, next_hop_mac), TMCOL_TYPE_HEX, TMCOL_RULE_KEY},
    IOC_COL("rx_bytes", rx_bytes),
    IOC_COL("tx_bytes", tx_bytes),
    IOC_COL("rx_packets", rx_packets),
    IOC_COL("tx_packets", tx_packets),
    IOC_COL("tx_drops", tx_drops),
    IOC_HISTS(rx, rx_hist),
    IOC_HISTS(tx, tx_hist),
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
    IOP_LOG_AS(QVL_LOGLEVEL_NOTICE, fn, "%s called with empty pkts_in", fn);
    return false;
  }
  if (PKTBUF_RING_ROOM(out) == 0) {
    IOP_LOG_AS(QVL_LOGLEVEL_NOTICE, fn, "%s called with full pkts_out", fn);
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
      IOP_LOG_AS(QVL_LOGLEVEL_NOTICE, fn, "%s write returned %d (%s)", fn, errno, std::strerror(errno));
    return false;
  }
  if (static_cast<size_t>(w) < want) {
    IOP_LOG_AS(QVL_LOGLEVEL_NOTICE, fn, "%s incomplete write", fn);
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
      IOP_RX_LOG_AS(QVL_LOGLEVEL_ERROR, fn, "%s: recvmsg %s MSG_ERRQUEUE failed: %d (%s)", fn, chan->name,
                    errno, std::strerror(errno));
    return 0;
  }
  finish_rx(pkt, &msg, static_cast<unsigned>(r), bound_port(chan));
  pkt->flags = PKT_FLAG_UDP_ERR;
  udp_error_info info;
  if (udp_error_record(pkt, &msg, &info)) {
    if (logger_wouldSend(QVL_LOGLEVEL_TRACE, kIoPosixFile, __LINE__)) {
      char src[64], dst[64];
      std::snprintf(src, sizeof src, "%s", logaddr(reinterpret_cast<const sockaddr*>(&pkt->src_addr)));
      std::snprintf(dst, sizeof dst, "%s", logaddr(reinterpret_cast<const sockaddr*>(&pkt->dst_addr)));
      uint32_t first = 0;
      if (pkt->len > 4) {
        std::memcpy(&first, pkt_cdata(pkt, 0), 4);
        first = ntohl(first);
      }
      logger_log(QVL_LOGLEVEL_TRACE, kIoPosixFile, fn,
                 "%s: received network error: %s, src=%s, dst=%s, ee_origin=%s, ee_type=%u, ee_code=%u, "
                 "ee_info=%u, ee_data=%u, ee_offender=%s, pkt->len=%d, udp[0:4]=0x%08x",
                 fn, std::strerror(static_cast<int>(info.ee.ee_errno)), src, dst,
                 sock_ee_origin_name(info.ee.ee_origin), info.ee.ee_type, info.ee.ee_code, info.ee.ee_info,
                 info.ee.ee_data, logaddr(reinterpret_cast<const sockaddr*>(&info.offender)), pkt->len,
                 first);
    }
  } else {
    hip_rx_log_sender(hip_rx_log_sender_of(reinterpret_cast<const sockaddr*>(&pkt->src_addr)));
    IOP_RX_LOG_AS(QVL_LOGLEVEL_NOTICE, fn, "%s: recvmsg %s MSG_ERRQUEUE didn't return error info", fn,
                  chan->name);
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

void apply_dont_fragment(const io_chan* chan) {
  if (chan->kind != IO_CHAN_UDP4 || chan->fd < 0 || chan->fd >= kErrorMarkFds) return;
  const uint8_t wanted = udp_df_wanted.load(std::memory_order_relaxed);
  std::atomic<uint8_t>& applied = udp_df_applied[chan->fd];
  if (applied.load(std::memory_order_relaxed) == wanted) return;
  const int mode = wanted;
  if (::setsockopt(chan->fd, IPPROTO_IP, IP_MTU_DISCOVER, &mode, sizeof mode) != 0) {
    IOP_LOG_AS(QVL_LOGLEVEL_WARN, "send_udp_batch", "%s %s: setsockopt(IP_MTU_DISCOVER %d) failed: %s",
               "send_udp_batch", chan->name, mode, std::strerror(errno));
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
      IOP_LOG_AS(QVL_LOGLEVEL_INFO, "send_udp_batch",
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
        IOP_LOG_AS(QVL_LOGLEVEL_NOTICE, fn, "%s read returned %d (%s)", fn, errno, std::strerror(errno));
      break;
    }
    if (r == 0) break;
    if (r < static_cast<ssize_t>(VNET_HDR_LEN) ||
        !offload_frame_parse(st->hdr, st->data, static_cast<uint32_t>(r) - VNET_HDR_LEN, TAP_RX_MAX_LEN,
                             &st->frame)) {
      st->frame.segments = 0;
      hip_rx_log_sender(0);
      IOP_RX_LOG_AS(QVL_LOGLEVEL_NOTICE, fn, "%s %s: frame of %d bytes not taken as its offload header says",
                    fn, chan->name, static_cast<int>(r));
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
    IOP_LOG_AS(QVL_LOGLEVEL_INFO, "recv_udp_batch",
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
      IOP_RX_LOG_AS(QVL_LOGLEVEL_NOTICE, fn, "%s %s: datagram longer than %d bytes dropped", fn, chan->name,
                    static_cast<int>(UDP_RX_MAX_LEN));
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
    IOP_LOG_AS(QVL_LOGLEVEL_ERROR, "filter_channels_by_id", "%s: calloc() error: %s", "filter_channels_by_id",
               std::strerror(errno));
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
    if (copy->name != nullptr) std::strncpy(initial.name, copy->name, sizeof initial.name);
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
      IOP_RX_LOG_AS(QVL_LOGLEVEL_NOTICE, fn, "%s %s: frame longer than %d bytes dropped", fn, chan->name,
                    TAP_RX_MAX_LEN);
      continue;
    }
    if (r < 0) {
      if (errno != EINTR && errno != EAGAIN)
        IOP_LOG_AS(QVL_LOGLEVEL_NOTICE, fn, "%s read returned %d (%s)", fn, errno, std::strerror(errno));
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
      IOP_RX_LOG_AS(QVL_LOGLEVEL_NOTICE, fn, "%s %s: datagram longer than %d bytes dropped", fn, chan->name,
                    static_cast<int>(UDP_RX_MAX_LEN));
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
  apply_dont_fragment(chan);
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
    while (i + run < n && run < OFFLOAD_MAX_SEGMENTS && static_cast<uint32_t>(pkt->len) < gso_refused) {
      const pkt_buf* next = ring_at(tx_pkts, i + run);
      if (next->len > pkt->len || !same_udp_route(pkt, next) ||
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
  const int r = ::sendmmsg(chan->fd, msgs, m, 0);
  if (r < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
  // Cut short, by a full buffer or by the socket's pending error.
  if (r < static_cast<int>(m)) mark_udp_error(chan->fd);
  uint32_t sent = 0;
  uint32_t tried = 0;
  uint64_t bytes = 0;
  bool stop = false;
  for (uint32_t k = 0; k < m && !stop; ++k) {
    const uint32_t first = run_first[k];
    const uint32_t count = run_first[k + 1] - first;
    if (r > 0 && k < static_cast<uint32_t>(r) && msgs[k].msg_len == run_bytes[k]) {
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
      if (err == EINTR || err == EAGAIN) break;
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
      IOP_RX_LOG_AS(
          QVL_LOGLEVEL_NOTICE, fn, "%s sendmsg failed on pkt %d/%d src=%s, dst=%s, len=%d, err=%d (%s)", fn,
          static_cast<int>(j + 1), static_cast<int>(n), src_text,
          logaddr(reinterpret_cast<const sockaddr*>(&pkt->dst_addr)), pkt->len, err, std::strerror(err));
      hip_rx_log_sender(0);
    }
  }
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

// ---- Reader, writer and I/O-worker threads ---------------------------------

namespace {

constexpr long kThreadTick = 1'000'000;            // heartbeat and ticks
constexpr long kDrainAfterStop = 500'000;          // writers and I/O workers go on this long
constexpr long kOutOfBuffersReport = 300'000'000;  // one report per thread kind in this time
constexpr uint32_t kPoolLow = 32;                  // below this, top the pool up before receiving
constexpr int kStuckSendRounds = 1000;             // rounds without progress before a drain gives up
constexpr const char* kStateFile = "/var/state/io_worker.%d.state";

#define THR_COL(type, name, member) \
  { name, 4, offsetof(type, member), TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM }
#define THR_KEY(type, name, member) \
  { name, 4, offsetof(type, member), TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY }
#define THR_HIST(type, n) \
  { "rx_" #n "_pkts", 4, offsetof(type, rx_hist) + 4 * (n), TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM }

const tmcol kReaderCols[] = {
    THR_KEY(reader_row, "pid", pid),
    THR_KEY(reader_row, "id", id),
    THR_COL(reader_row, "rx_pkts", rx_pkts),
    THR_COL(reader_row, "ticks", ticks),
    THR_COL(reader_row, "enqueue_failures", enqueue_failures),
    THR_COL(reader_row, "pkts_allocated", pkts_allocated),
    THR_COL(reader_row, "pkts_released", pkts_released),
    THR_COL(reader_row, "alloc_failures", alloc_failures),
    THR_COL(reader_row, "pkts_exhausted", pkts_exhausted),
};

const tmcol kWriterCols[] = {
    THR_KEY(writer_row, "pid", pid),
    THR_KEY(writer_row, "id", id),
    THR_COL(writer_row, "rx_pkts", rx_pkts),
    THR_COL(writer_row, "ticks", ticks),
    THR_COL(writer_row, "pkts_allocated", pool.pkts_allocated),
    THR_COL(writer_row, "pkts_released", pool.pkts_released),
    THR_COL(writer_row, "pkts_replicated", pool.pkts_replicated),
    THR_COL(writer_row, "alloc_failures", pool.alloc_failures),
    THR_HIST(writer_row, 0),
    THR_HIST(writer_row, 1),
    THR_HIST(writer_row, 2),
    THR_HIST(writer_row, 3),
    THR_HIST(writer_row, 4),
    THR_HIST(writer_row, 5),
    THR_HIST(writer_row, 6),
    THR_HIST(writer_row, 7),
    THR_HIST(writer_row, 8),
    THR_HIST(writer_row, 9),
    THR_HIST(writer_row, 10),
    THR_HIST(writer_row, 11),
    THR_HIST(writer_row, 12),
    THR_HIST(writer_row, 13),
    THR_HIST(writer_row, 14),
    {"rx_more_pkts", 4, offsetof(writer_row, rx_hist) + 60, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM},
};

const tmcol kIoWorkerCols[] = {
    THR_KEY(io_worker_row, "pid", pid),
    THR_KEY(io_worker_row, "id", id),
    THR_COL(io_worker_row, "ticks", ticks),
    THR_COL(io_worker_row, "pkts_allocated", pool.pkts_allocated),
    THR_COL(io_worker_row, "pkts_released", pool.pkts_released),
    THR_COL(io_worker_row, "pkts_replicated", pool.pkts_replicated),
    THR_COL(io_worker_row, "alloc_failures", pool.alloc_failures),
    THR_COL(io_worker_row, "pkts_exhausted", pkts_exhausted),
};

// When the next out-of-buffers report of each thread kind may come; plain
// words, a late or repeated report is harmless.
std::atomic<long> g_reader_report_due{0};
std::atomic<long> g_io_worker_report_due{0};

long now_us() {
  return get_monotonic_time();
}

template <class Row>
Row* new_row(hip_tmdecl* decl, tmrow** handle, uint32_t id) {
  if (decl->ctx == nullptr) return nullptr;
  Row initial{};
  initial.pid = static_cast<uint32_t>(::getpid());
  initial.id = id;
  return static_cast<Row*>(hip_tmdecl_new(decl, handle, &initial));
}

template <class Row>
void drop_row(hip_tmdecl* decl, tmrow* handle, Row* row) {
  if (handle == nullptr) return;
  tm_row_write(row, nullptr, sizeof(Row));
  hip_tmdecl_drop(decl, handle);
}

bool is_tap_kind(int kind) {
  return kind == IO_CHAN_TAP;
}
bool is_udp_kind(int kind) {
  return kind == IO_CHAN_UDP4 || kind == IO_CHAN_UDP6;
}

// Drops a packet into a sending thread's pool, emptying a full pool first.
void drop_into_pool(dp_pool* pool, pkt_buf* pkt) {
  if (PKTBUF_RING_ROOM(&pool->free_pkts) == 0) dp_pool_release(pool, &pool->free_pkts);
  pktbuf_ring_put(&pool->free_pkts, pkt);
}

// One send of a channel's transmit ring; its sent and dropped buffers come
// back into the pool.
int send_ring(io_chan* chan, pktbuf_ring* ring, dp_pool* pool) {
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
      return static_cast<int>(n);
    }
  }
}

bool rings_empty(const pktbuf_ring* rings, int count) {
  for (int i = 0; i < count; ++i)
    if (PKTBUF_RING_LEN(&rings[i]) > 0) return false;
  return true;
}

// Sends until every ring is empty; false as soon as a round had a send that
// moved nothing (the rest waits for the next pass).
bool send_rings(io_chan* chans, pktbuf_ring* rings, int count, dp_pool* pool) {
  while (!rings_empty(rings, count)) {
    bool stalled = false;
    for (int i = 0; i < count; ++i)
      if (PKTBUF_RING_LEN(&rings[i]) > 0 && send_ring(&chans[i], &rings[i], pool) == 0) stalled = true;
    if (stalled) return false;
  }
  return true;
}

uint32_t total_len(const pktbuf_ring* rings, int count) {
  uint32_t n = 0;
  for (int i = 0; i < count; ++i) n += PKTBUF_RING_LEN(&rings[i]);
  return n;
}

// At shutdown: one round over every non-empty ring. A device or socket that
// takes nothing for many rounds in a row gets its packets dropped, so a
// stuck queue cannot hold the join of the thread forever.
void drain_round(io_chan* chans, pktbuf_ring* rings, int count, dp_pool* pool, int* stuck) {
  const uint32_t before = total_len(rings, count);
  for (int i = 0; i < count; ++i)
    if (PKTBUF_RING_LEN(&rings[i]) > 0) send_ring(&chans[i], &rings[i], pool);
  if (total_len(rings, count) < before) {
    *stuck = 0;
    return;
  }
  if (++*stuck < kStuckSendRounds) {
    ::usleep(100);
    return;
  }
  IOP_LOG_AS(QVL_LOGLEVEL_NOTICE, "drain_round", "%s: %u packets could not be sent at shutdown, dropped",
             "drain_round", total_len(rings, count));
  for (int i = 0; i < count; ++i) dp_pool_release(pool, &rings[i]);
  *stuck = 0;
}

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
  bool ready(int fd) const {
    for (int i = 0; i < n; ++i)
      if (fds[i].fd == fd) return (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
    return false;
  }
};

// Waits until a descriptor is ready or the deadline; -1 (logged unless an
// interruption) on an error.
int wait_until(wait_set* set, long deadline, const char* fn) {
  int rc = qvl::waitReadable(std::span<pollfd>(set->fds, static_cast<size_t>(set->n)),
                             set->pending ? 0 : deadline);
  if (set->pending && rc == 0) rc = 1;
  if (rc < 0) {
    const int err = errno;
    if (err != EINTR && err != EAGAIN) IOP_LOG_AS(QVL_LOGLEVEL_INFO, fn, "%s: select()", fn);
  }
  return rc;
}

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
                               const char* fn, bool* exhausted, uint8_t* tap_was_ready = nullptr) {
  uint32_t got = 0;
  *exhausted = false;
  for (int i = 0; i < count; ++i) {
    io_chan* chan = &chans[i];
    const bool ready = set.ready(chan->fd) || io_chan_rx_pending(chan);
    const bool was_ready = tap_was_ready == nullptr || tap_was_ready[i] != 0;
    if (tap_was_ready != nullptr) tap_was_ready[i] = ready ? 1 : 0;
    if (PKTBUF_RING_LEN(&pool->free_pkts) < kPoolLow) dp_pool_alloc(pool, &pool->free_pkts, PKTBUF_RING_SIZE);
    if (PKTBUF_RING_LEN(&pool->free_pkts) == 0) {
      const long now = now_us();
      long due = report_due->load(std::memory_order_relaxed);
      if (now >= due && report_due->compare_exchange_strong(due, now + kOutOfBuffersReport)) {
        IOP_LOG_AS(QVL_LOGLEVEL_ERROR, fn, "%s: out of pkt_bufs, dumping hip state to file", fn);
        state_dump_requested.store(static_cast<uint64_t>(now));
      }
      *exhausted = true;
      return got;
    }
    if (!ready) continue;
    if (is_tap_kind(chan->kind)) {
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

void bump_io_posix(uint32_t* field, uint32_t n = 1) {
  tm_store(field, tm_load(field) + n);
}

// The pool counters a reader keeps in its record, into its row.
void publish_reader_counters(reader_rec* r) {
  if (r->row == nullptr) return;
  tm_store(&r->row->pkts_allocated, r->counters.pkts_allocated);
  tm_store(&r->row->pkts_released, r->counters.pkts_released);
  tm_store(&r->row->alloc_failures, r->counters.alloc_failures);
}

void set_thread_name(const char* format, uint32_t id) {
  char name[16];
  std::snprintf(name, sizeof name, format, id);
  thread_setname(name);
}

// Packets an I/O worker's path and transmit rings still hold.
uint32_t path_backlog(const io_worker_rec* w) {
  const pkt_path* p = w->path;
  return PKTBUF_RING_LEN(&p->underlay_rx_pkts) + PKTBUF_RING_LEN(&p->underlay_tx_pkts) +
         PKTBUF_RING_LEN(&p->overlay_rx_pkts) + PKTBUF_RING_LEN(&p->overlay_tx_pkts) +
         total_len(w->tx_rings, w->chan_count);
}

void free_ring_array(pktbuf_ring* rings, int count, dp_pool* pool) {
  if (rings == nullptr) return;
  for (int i = 0; i < count; ++i) dp_pool_release(pool, &rings[i]);
  std::free(rings);
}

}  // namespace

HIP_TMDECL(reader_decl, "reader", kReaderCols, static_cast<int>(sizeof kReaderCols / sizeof kReaderCols[0]),
           sizeof(reader_row));
HIP_TMDECL(writer_decl, "writer", kWriterCols, static_cast<int>(sizeof kWriterCols / sizeof kWriterCols[0]),
           sizeof(writer_row));
HIP_TMDECL(io_worker_decl, "io_worker", kIoWorkerCols,
           static_cast<int>(sizeof kIoWorkerCols / sizeof kIoWorkerCols[0]), sizeof(io_worker_row));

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
  IOP_LOG_AS(QVL_LOGLEVEL_INFO, fn, "reader thread %u entering main loop", r->id);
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
  IOP_LOG_AS(QVL_LOGLEVEL_INFO, fn, "reader thread %u shutting down", r->id);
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
  IOP_LOG_AS(QVL_LOGLEVEL_INFO, fn, "writer thread %u entering main loop", w->id);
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
    const long timeout = deadline > now ? deadline - now : 0;
    const uint32_t k = room > 0 ? pkt_queue_dequeue_batch_timeout(w->input, batch, room, timeout) : 0;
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

  IOP_LOG_AS(QVL_LOGLEVEL_INFO, fn, "writer thread %u shutting down", w->id);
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

// ---- I/O worker ----------------------------------------------------------------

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
        if (w->ws_tx == nullptr && !w->ws_tried && w->ws_rx != nullptr) {
          w->ws_tried = true;
          if (hip_outside().start_wsclient != nullptr)
            w->ws_tx = hip_outside().start_wsclient(w->ws_rx, false);
        }
        // No transport at all is for good: waiting would stall every packet
        // behind this one, so it is dropped. A full queue is waited out.
        if (w->ws_tx == nullptr) {
          drop_into_pool(&w->pool, pktbuf_ring_get(ring));
          continue;
        }
        if (pkt_queue_enqueue_batch(w->ws_tx, &pkt, 1) != 1) break;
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
    uint8_t lead[4] = {};
    if (pkt->len > 0) std::memcpy(lead, pkt_cdata(pkt, 0), static_cast<size_t>(std::min(pkt->len, 4)));
    const uint32_t spi = static_cast<uint32_t>(lead[0]) << 24 | static_cast<uint32_t>(lead[1]) << 16 |
                         static_cast<uint32_t>(lead[2]) << 8 | lead[3];
    QVL_LOGF(
        QVL_LOGLEVEL_WARN, kIoPosixFile,
        "%s: received packet without valid destination address: flags=0x%x, len=%d, dst.af=%d, spi=0x%08x",
        "io_worker_tx_underlay_pkts", static_cast<unsigned>(pkt->flags) & 0xffffffu, pkt->len, family, spi);
    drop_into_pool(&w->pool, pktbuf_ring_get(ring));
  }
  if (to_transport) pkt_queue_notify(w->ws_tx);
  return placed;
}

int io_worker_tx_overlay_pkts(void* io_worker, pktbuf_ring* ring) {
  auto* w = static_cast<io_worker_rec*>(io_worker);
  overlay_tx_chans tap_side{w->chans, w->tx_rings, w->chan_count, &w->pool};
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
  IOP_LOG_AS(QVL_LOGLEVEL_INFO, fn, "io_worker thread %u entering main loop", w->id);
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
    const int rc = wait_until(&set, deadline, fn);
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
    if (PKTBUF_RING_LEN(&w->underlay_rx) > 0) underlay_rx_pkts(w->path, w, &w->underlay_rx);
    if (PKTBUF_RING_LEN(&w->overlay_rx) > 0) overlay_rx_pkts(w->path, w, &w->overlay_rx);
    for (;;) {
      const int more = pkt_path_process(w->path, w);
      if (!send_rings(w->chans, w->tx_rings, w->chan_count, &w->pool) || more == 0) break;
    }
    now = now_us();
    if (running) end = now + kDrainAfterStop;
  } while (now < end);

  IOP_LOG_AS(QVL_LOGLEVEL_INFO, fn, "io_worker thread %u shutting down.", w->id);
  int stuck = 0;
  // A path that cannot empty (a transport queue nobody reads any more) is
  // given up after as many rounds as a stuck send; shutting it down frees
  // what it still holds.
  int idle = 0;
  for (uint32_t before = path_backlog(w); !flush_pkt_path(w->path, w) && idle < kStuckSendRounds;) {
    drain_round(w->chans, w->tx_rings, w->chan_count, &w->pool, &stuck);
    const uint32_t after = path_backlog(w);
    idle = after < before ? 0 : idle + 1;
    before = after;
  }
  while (!rings_empty(w->tx_rings, w->chan_count))
    drain_round(w->chans, w->tx_rings, w->chan_count, &w->pool, &stuck);
  shutdown_pkt_path(w->path, w);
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

#undef IOP_LOG_AS
#undef IOP_RX_LOG_AS
#undef IOP_ASSERT
#undef IOC_COL
#undef IOC_HIST
#undef IOC_HISTS
#undef THR_COL
#undef THR_KEY
#undef THR_HIST
