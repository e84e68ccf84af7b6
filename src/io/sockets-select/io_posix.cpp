#include "io/sockets-select/io_posix.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hip/udp_err_report.h"
#include "io/sockets-select/pkt_path.h"
#include "io/sockets-select/tap_delivery.h"
#include "util/hip_util_log.h"
#include "util/tmstat.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/tmstat/tmformat.h"

namespace {

constexpr const char* kFile = "io/sockets-select/io_posix";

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

#define IOP_LOG_AS(level, name, ...)                                                           \
  do {                                                                                         \
    if (logger_wouldSend(level, kFile, __LINE__)) logger_log(level, kFile, name, __VA_ARGS__); \
  } while (0)

// Ring invariants the calling threads keep; a failure is our bug.
#define IOP_ASSERT(cond) ((cond) ? (void)0 : invokeAssertFailure(kFile, __LINE__, #cond))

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

const tmcol kCols[] = {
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
void add(uint32_t* field, uint32_t n) {
  tm_store(field, tm_load(field) + n);
}

void count_rx(io_chan* chan, uint32_t pkts, uint64_t bytes) {
  io_channel_row* row = io_chan_row(chan);
  if (row == nullptr) return;
  add(&row->rx_bytes, static_cast<uint32_t>(bytes));
  add(&row->rx_hist[std::min<uint32_t>(pkts, 15)], 1);
  add(&row->rx_packets, pkts);
}

void count_tx(io_chan* chan, uint32_t pkts, uint64_t bytes, uint32_t drops) {
  io_channel_row* row = io_chan_row(chan);
  if (row == nullptr) return;
  add(&row->tx_bytes, static_cast<uint32_t>(bytes));
  add(&row->tx_hist[std::min<uint32_t>(pkts, 15)], 1);
  add(&row->tx_packets, pkts);
  if (drops != 0) add(&row->tx_drops, drops);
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

int write_batch(io_chan* chan, int fd, const char* fn, pktbuf_ring* tx_pkts, pktbuf_ring* free_pkts) {
  check_send_rings(fn, tx_pkts, free_pkts);
  const uint32_t n = batch_size(tx_pkts, free_pkts);
  uint32_t k = 0;
  uint64_t bytes = 0;
  for (; k < n; ++k) {
    pkt_buf* pkt = ring_at(tx_pkts, k);
    const ssize_t w = ::write(fd, pkt_cdata(pkt, 0), static_cast<size_t>(pkt->len));
    if (w < 0) {
      if (errno != EINTR && errno != EAGAIN)
        IOP_LOG_AS(QVL_LOGLEVEL_NOTICE, fn, "%s write returned %d (%s)", fn, errno, std::strerror(errno));
      break;
    }
    if (w < pkt->len) {
      IOP_LOG_AS(QVL_LOGLEVEL_NOTICE, fn, "%s incomplete write", fn);
      break;
    }
    bytes += static_cast<uint64_t>(w);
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

const char* origin_name(uint8_t origin) {
  switch (origin) {
    case SO_EE_ORIGIN_NONE:
      return "SO_EE_ORIGIN_NONE";
    case SO_EE_ORIGIN_LOCAL:
      return "SO_EE_ORIGIN_LOCAL";
    case SO_EE_ORIGIN_ICMP:
      return "IPv4 ICMP";
    case SO_EE_ORIGIN_ICMP6:
      return "IPv6 ICMP";
    default:
      return "unknown";
  }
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
      IOP_LOG_AS(QVL_LOGLEVEL_ERROR, fn, "%s: recvmsg %s MSG_ERRQUEUE failed: %d (%s)", fn, chan->name, errno,
                 std::strerror(errno));
    return 0;
  }
  finish_rx(pkt, &msg, static_cast<unsigned>(r), bound_port(chan));
  pkt->flags = PKT_FLAG_UDP_ERR;
  udp_error_info info;
  if (udp_error_record(pkt, &msg, &info)) {
    if (logger_wouldSend(QVL_LOGLEVEL_TRACE, kFile, __LINE__)) {
      char src[64], dst[64];
      std::snprintf(src, sizeof src, "%s", logaddr(reinterpret_cast<const sockaddr*>(&pkt->src_addr)));
      std::snprintf(dst, sizeof dst, "%s", logaddr(reinterpret_cast<const sockaddr*>(&pkt->dst_addr)));
      uint32_t first = 0;
      if (pkt->len > 4) {
        std::memcpy(&first, pkt_cdata(pkt, 0), 4);
        first = ntohl(first);
      }
      logger_log(QVL_LOGLEVEL_TRACE, kFile, fn,
                 "%s: received network error: %s, src=%s, dst=%s, ee_origin=%s, ee_type=%u, ee_code=%u, "
                 "ee_info=%u, ee_data=%u, ee_offender=%s, pkt->len=%d, udp[0:4]=0x%08x",
                 fn, std::strerror(static_cast<int>(info.ee.ee_errno)), src, dst,
                 origin_name(info.ee.ee_origin), info.ee.ee_type, info.ee.ee_code, info.ee.ee_info,
                 info.ee.ee_data, logaddr(reinterpret_cast<const sockaddr*>(&info.offender)), pkt->len,
                 first);
    }
  } else {
    IOP_LOG_AS(QVL_LOGLEVEL_NOTICE, fn, "%s: recvmsg %s MSG_ERRQUEUE didn't return error info", fn,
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

}  // namespace

HIP_TMDECL(io_channel_decl, "io_channel", kCols, static_cast<int>(sizeof kCols / sizeof kCols[0]),
           sizeof(io_channel_row));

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
  for (int i = 0; i < count; ++i)
    if (copies[i].stats != nullptr) hip_tmdecl_drop(&io_channel_decl, static_cast<tmrow*>(copies[i].stats));
  std::free(copies);
}

int recv_tap_batch(io_chan* chan, pktbuf_ring* free_pkts, pktbuf_ring* rx_pkts) {
  static const char* const fn = "recv_tap_batch";
  if (!rings_usable(fn, free_pkts, rx_pkts)) return 0;
  const uint32_t n = batch_size(free_pkts, rx_pkts);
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
      IOP_LOG_AS(QVL_LOGLEVEL_NOTICE, fn, "%s %s: frame longer than %d bytes dropped", fn, chan->name,
                 TAP_RX_MAX_LEN);
      continue;
    }
    if (r < 0) {
      if (errno != EINTR && errno != EAGAIN)
        IOP_LOG_AS(QVL_LOGLEVEL_NOTICE, fn, "%s read returned %d (%s)", fn, errno, std::strerror(errno));
      break;
    }
    if (r == 0) break;
    pkt->flags = PKT_FLAG_DECRYPTED;
    pkt->in.port_group_id = group;
    if (chan_mac != nullptr && pkt->len >= 12 && std::memcmp(pkt_cdata(pkt, 6), chan_mac, 6) == 0)
      rewrite_src_mac(pkt, g_lsi.tap_mac);
    bytes += static_cast<uint64_t>(r);
    got++;
  }
  move_pkts(free_pkts, rx_pkts, got);
  count_rx(chan, got, bytes);
  return static_cast<int>(got);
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
  const uint32_t n = batch_size(free_pkts, rx_pkts);
  mmsghdr msgs[IO_BATCH_MAX];
  iovec iovs[IO_BATCH_MAX];
  alignas(cmsghdr) uint8_t ctrl[IO_BATCH_MAX][UDP_CTRL_SIZE];
  for (uint32_t i = 0; i < n; ++i) {
    prepare_rx(ring_at(free_pkts, i), &msgs[i].msg_hdr, &iovs[i], ctrl[i]);
    msgs[i].msg_len = 0;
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
      IOP_LOG_AS(QVL_LOGLEVEL_NOTICE, fn, "%s %s: datagram longer than %d bytes dropped", fn, chan->name,
                 static_cast<int>(UDP_RX_MAX_LEN));
      pktbuf_ring_put(free_pkts, pkt);
      continue;
    }
    finish_rx(pkt, &msgs[i].msg_hdr, msgs[i].msg_len, port);
    pktbuf_ring_put(rx_pkts, pkt);
    bytes += msgs[i].msg_len;
    got++;
  }
  count_rx(chan, got, bytes);
  return static_cast<int>(got);
}

int send_udp_batch(io_chan* chan, pktbuf_ring* tx_pkts, pktbuf_ring* free_pkts) {
  static const char* const fn = "send_udp_batch";
  check_send_rings(fn, tx_pkts, free_pkts);
  const uint32_t n = batch_size(tx_pkts, free_pkts);
  mmsghdr msgs[IO_BATCH_MAX];
  iovec iovs[IO_BATCH_MAX];
  alignas(cmsghdr) uint8_t ctrl[IO_BATCH_MAX][UDP_CTRL_SIZE];
  for (uint32_t i = 0; i < n; ++i) {
    pkt_buf* pkt = ring_at(tx_pkts, i);
    IOP_ASSERT(pkt != NULL);
    IOP_ASSERT(pkt->len > 0 && pkt->len < PKTBUF_DATA_SIZE);
    IOP_ASSERT(pkt->dst_addr.sin6_family == AF_INET || pkt->dst_addr.sin6_family == AF_INET6);
    iovs[i].iov_base = pkt_data(pkt, 0);
    iovs[i].iov_len = static_cast<size_t>(pkt->len);
    msghdr& m = msgs[i].msg_hdr;
    std::memset(&m, 0, sizeof m);
    m.msg_name = &pkt->dst_addr;
    m.msg_namelen = pkt->dst_addr.sin6_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    m.msg_iov = &iovs[i];
    m.msg_iovlen = 1;
    const size_t used = build_tx_control(pkt, ctrl[i]);
    m.msg_control = used != 0 ? ctrl[i] : nullptr;
    m.msg_controllen = used;
    msgs[i].msg_len = 0;
  }
  const int r = ::sendmmsg(chan->fd, msgs, n, 0);
  if (r < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
  uint32_t sent = 0;
  uint32_t tried = 0;
  uint64_t bytes = 0;
  for (; tried < n; ++tried) {
    const uint32_t i = tried;
    const pkt_buf* pkt = ring_at(tx_pkts, i);
    const bool batched =
        r > 0 && i < static_cast<uint32_t>(r) && msgs[i].msg_len == static_cast<unsigned>(pkt->len);
    if (!batched) {
      // sendmmsg keeps no error of a message it did not reach: each unsent
      // one is tried alone, which also tells its error.
      if (::sendmsg(chan->fd, &msgs[i].msg_hdr, 0) != static_cast<ssize_t>(pkt->len)) {
        const int err = errno;
        // Not sent and not lost: it and the rest wait for the next call.
        if (err == EINTR || err == EAGAIN) break;
        sockaddr_in6 src;
        pktinfo_source(&msgs[i].msg_hdr, pkt->dst_addr.sin6_family, &src);
        char src_text[64];
        std::snprintf(src_text, sizeof src_text, "%s", logaddr(reinterpret_cast<const sockaddr*>(&src)));
        IOP_LOG_AS(
            QVL_LOGLEVEL_NOTICE, fn, "%s sendmsg failed on pkt %d/%d src=%s, dst=%s, len=%d, err=%d (%s)", fn,
            static_cast<int>(i + 1), static_cast<int>(n), src_text,
            logaddr(reinterpret_cast<const sockaddr*>(&pkt->dst_addr)), pkt->len, err, std::strerror(err));
        continue;
      }
    }
    sent++;
    bytes += static_cast<uint64_t>(pkt->len);
  }
  if (tried == 0) return 0;
  move_pkts(tx_pkts, free_pkts, tried);
  count_tx(chan, sent, bytes, tried - sent);
  return static_cast<int>(sent);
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
