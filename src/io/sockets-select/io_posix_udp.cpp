// Batch I/O on UDP sockets: datagrams received with one recvmmsg and sent
// with one sendmmsg per call, runs of equal datagrams to one destination
// sent as one message the kernel cuts (segmentation offload), coalesced
// runs received as one message and cut here (receive offload), Don't
// Fragment on IPv4, and the reports of the socket's error queue.
#include <arpa/inet.h>
#include <netinet/udp.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "hip/udp_err_report.h"
#include "io/sockets-select/io_posix_batch.h"
#include "io/sockets-select/tap_offload.h"
#include "util/hip_rx_log.h"
#include "util/hip_util_log.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"
#include "vantor-common/qvl-basic/time/Clock.h"

namespace {

struct udp_rx_state;

// What the data plane learns of one UDP socket, shared by every thread's
// copy of its channel: the sending copy marks it and the reading copy
// takes the mark.
struct udp_socket {
  // A send that fails on the socket's pending error takes that error away
  // (the message then goes out alone), while the error's report stays in
  // the socket's error queue: no receive fails for it any more. Under
  // steady traffic that is how an ICMP "fragmentation needed" meets the
  // socket, so the sender marks the socket and its next receive reads the
  // queue.
  std::atomic<uint8_t> error_mark;
  // Don't Fragment on IPv4: the IP_MTU_DISCOVER mode the socket was last
  // given (0: nothing yet).
  std::atomic<uint8_t> df_applied;
  // The socket refused receive offload: one datagram per buffer.
  std::atomic<uint8_t> gro_refused;
  // Segmentation offload: the size from which the kernel refused to cut
  // datagrams (a path MTU below it), 1 when it refuses all (a device
  // without checksum offload), 0 before any refusal.
  std::atomic<uint32_t> gso_refused;
  // The reading copy's messages of its last receive, with receive offload.
  std::atomic<udp_rx_state*> rx_state;
};

// The records by descriptor, in blocks made when a descriptor of the block
// is first used: a lookup is two loads, without a lock, on every call. A
// block stays until the process ends (its descriptors come back with new
// sockets). A descriptor beyond the last block (16 Mi of them) has no
// record: no offloads, no Don't Fragment, no marks.
constexpr int kSocketBlockBits = 12;
constexpr int kSocketBlock = 1 << kSocketBlockBits;
constexpr int kSocketBlocks = 4096;
std::atomic<udp_socket*> udp_socket_blocks[kSocketBlocks];

// The socket's record, null before its block is made.
udp_socket* find_udp_socket(int fd) {
  if (fd < 0 || fd >= kSocketBlocks * kSocketBlock) return nullptr;
  udp_socket* block = udp_socket_blocks[fd >> kSocketBlockBits].load(std::memory_order_acquire);
  return block != nullptr ? &block[fd & (kSocketBlock - 1)] : nullptr;
}

// The same, making its block; null only beyond the last one or when memory
// runs out.
udp_socket* udp_socket_of(int fd) {
  if (udp_socket* sock = find_udp_socket(fd)) return sock;
  if (fd < 0 || fd >= kSocketBlocks * kSocketBlock) return nullptr;
  auto* made = new (std::nothrow) udp_socket[kSocketBlock]();
  if (made == nullptr) return nullptr;
  std::atomic<udp_socket*>& slot = udp_socket_blocks[fd >> kSocketBlockBits];
  udp_socket* block = nullptr;
  // Two threads may make the block at once: the first one published stays.
  if (slot.compare_exchange_strong(block, made, std::memory_order_acq_rel)) {
    block = made;
  } else {
    delete[] made;
  }
  return &block[fd & (kSocketBlock - 1)];
}

// The port the UDP channel is bound to, network byte order.
uint16_t bound_port(const io_chan* chan) {
  return chan->kind == IO_CHAN_UDP4 ? chan->u.sin.sin_port : chan->u.sin6.sin6_port;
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
  pkt_buf* pkt = io_ring_at(free_pkts, 0);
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

// Errors that refuse a whole path rather than one datagram (no route, a
// firewall): the notices about each datagram are held back below WARNING,
// so an operator at INFO would not learn why no tunnel forms. One warning
// a minute per peer, and a few a minute in all, whatever the number of
// peers a flood of answers aims at.
constexpr int64_t kUnsendableEvery = 60'000'000;
constexpr int kUnsendableLinesPerMinute = 10;

bool refuses_path(int err) {
  return err == ENETUNREACH || err == EPERM || err == EACCES;
}

struct unsendable_peer {
  uint64_t peer = 0;
  int64_t warned = 0;
};

std::mutex unsendable_lock;
// Bounded: the oldest peer's entry is reused.
std::array<unsendable_peer, 64> unsendable_peers;
int64_t unsendable_minute = 0;
int unsendable_lines = 0;

bool unsendable_warning_due(uint64_t peer, int64_t now) {
  std::lock_guard<std::mutex> lock(unsendable_lock);
  unsendable_peer* slot = &unsendable_peers[0];
  for (auto& p : unsendable_peers) {
    if (p.peer == peer && p.warned != 0) {
      slot = &p;
      break;
    }
    if (p.warned < slot->warned) slot = &p;
  }
  // A clock that went back counts as the minute being over.
  const auto within = [now](int64_t since) {
    return since != 0 && now >= since && now - since < kUnsendableEvery;
  };
  if (slot->peer == peer && within(slot->warned)) return false;
  if (!within(unsendable_minute)) {
    unsendable_minute = now;
    unsendable_lines = 0;
  }
  if (unsendable_lines >= kUnsendableLinesPerMinute) return false;
  ++unsendable_lines;
  slot->peer = peer;
  slot->warned = now;
  return true;
}

void warn_unsendable(const io_chan* chan, const char* fn, const char* src_text, const sockaddr* dst,
                     int err) {
  const int64_t now = qvl::currentClock().monotonicTicks();
  if (!unsendable_warning_due(hip_rx_log_sender_of(dst), now | 1)) return;
  sockaddr_in6 bound{};
  socklen_t len = sizeof bound;
  char bound_text[64] = "?";
  if (::getsockname(chan->fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0)
    std::snprintf(bound_text, sizeof bound_text, "%s", logaddrp(reinterpret_cast<const sockaddr*>(&bound)));
  QVL_LOGF_AS(QVL_LOGLEVEL_WARN, kIoPosixFile, fn,
              "%s: datagrams to peer %s cannot leave socket %s (%s, src=%s): err=%d (%s)", fn, logaddrp(dst),
              bound_text, chan->name, src_text, err, std::strerror(err));
}

void mark_udp_error(udp_socket* sock) {
  if (sock != nullptr) sock->error_mark.store(1, std::memory_order_relaxed);
}

// Read before it is taken: every receive asks, and an exchange would write
// the mark's cache line, which the sending thread shares, each time.
bool take_udp_error_mark(udp_socket* sock) {
  if (sock == nullptr || sock->error_mark.load(std::memory_order_relaxed) == 0) return false;
  return sock->error_mark.exchange(0, std::memory_order_relaxed) != 0;
}

constexpr uint32_t kGsoMaxBytes = 65507;  // an IPv4 datagram's largest payload

// Don't Fragment on IPv4: what is wanted (an IP_MTU_DISCOVER mode), for
// every socket.
std::atomic<uint8_t> udp_df_wanted{IP_PMTUDISC_WANT};

void apply_dont_fragment(const io_chan* chan, udp_socket* sock, uint8_t wanted) {
  if (chan->kind != IO_CHAN_UDP4 || sock == nullptr) return;
  std::atomic<uint8_t>& applied = sock->df_applied;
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

uint32_t udp_gso_refused_from(const udp_socket* sock) {
  if (sock == nullptr) return 1;
  const uint32_t v = sock->gso_refused.load(std::memory_order_relaxed);
  return v == 0 ? UINT32_MAX : v;
}

void note_gso_refusal(const io_chan* chan, udp_socket* sock, int err, uint32_t size) {
  if (sock == nullptr) return;
  std::atomic<uint32_t>& v = sock->gso_refused;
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

udp_rx_state* udp_gro_state(const io_chan* chan, udp_socket* sock) {
  if (sock == nullptr || sock->gro_refused.load(std::memory_order_relaxed) != 0) return nullptr;
  if (udp_rx_state* st = sock->rx_state.load(std::memory_order_acquire)) return st;
  const int fd = chan->fd;
  const int on = 1;
  if (::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) != 0) {
    const int err = errno;
    sock->gro_refused.store(1, std::memory_order_relaxed);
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
  sock->rx_state.store(st, std::memory_order_release);
  return st;
}

// Datagrams from a socket with receive offload: the messages of one
// recvmmsg, each cut into its datagrams, as far as the rings take them;
// what is left is handed over by the next calls before anything more is
// received.
int recv_coalesced(io_chan* chan, udp_socket* sock, udp_rx_state* st, pktbuf_ring* free_pkts,
                   pktbuf_ring* rx_pkts) {
  static const char* const fn = "recv_udp_batch";
  const uint32_t n = io_batch_size(free_pkts, rx_pkts);
  const uint16_t port = bound_port(chan);
  if (st->msg >= st->count) {
    if (take_udp_error_mark(sock) && recv_udp_error(chan, free_pkts, rx_pkts) == 1) {
      mark_udp_error(sock);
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
  io_count_rx(chan, got, bytes);
  return static_cast<int>(got);
}

}  // namespace

bool udp_rx_pending(const io_chan* chan) {
  const udp_socket* sock = find_udp_socket(chan->fd);
  const udp_rx_state* st = sock != nullptr ? sock->rx_state.load(std::memory_order_acquire) : nullptr;
  return st != nullptr && st->owner == chan && st->msg < st->count;
}

void udp_release_state(io_chan* chan) {
  udp_socket* sock = find_udp_socket(chan->fd);
  if (sock == nullptr) return;
  udp_rx_state* st = sock->rx_state.load(std::memory_order_acquire);
  // Only the copy that reads frees: the writer's copy shares the socket.
  if (st != nullptr && st->owner == chan && sock->rx_state.compare_exchange_strong(st, nullptr)) delete st;
}

void udp_socket_restart(int fd) {
  udp_socket* sock = find_udp_socket(fd);
  if (sock == nullptr) return;
  sock->gso_refused.store(0);
  sock->gro_refused.store(0);
  sock->df_applied.store(0);
}

int recv_udp_batch(io_chan* chan, pktbuf_ring* free_pkts, pktbuf_ring* rx_pkts) {
  static const char* const fn = "recv_udp_batch";
  if (!io_rings_usable(fn, free_pkts, rx_pkts)) return 0;
  udp_socket* sock = udp_socket_of(chan->fd);
  if (udp_rx_state* st = udp_gro_state(chan, sock)) return recv_coalesced(chan, sock, st, free_pkts, rx_pkts);
  const uint32_t n = io_batch_size(free_pkts, rx_pkts);
  mmsghdr msgs[IO_BATCH_MAX];
  iovec iovs[IO_BATCH_MAX];
  alignas(cmsghdr) uint8_t ctrl[IO_BATCH_MAX][UDP_CTRL_SIZE];
  for (uint32_t i = 0; i < n; ++i) {
    prepare_rx(io_ring_at(free_pkts, i), &msgs[i].msg_hdr, &iovs[i], ctrl[i]);
    msgs[i].msg_len = 0;
  }
  if (take_udp_error_mark(sock) && recv_udp_error(chan, free_pkts, rx_pkts) == 1) {
    // More reports may wait behind this one.
    mark_udp_error(sock);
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
  io_count_rx(chan, got, bytes);
  return static_cast<int>(got);
}

int send_udp_batch(io_chan* chan, pktbuf_ring* tx_pkts, pktbuf_ring* free_pkts) {
  static const char* const fn = "send_udp_batch";
  io_check_send_rings(fn, tx_pkts, free_pkts);
  const uint8_t df_wanted = udp_df_wanted.load(std::memory_order_relaxed);
  udp_socket* sock = udp_socket_of(chan->fd);
  apply_dont_fragment(chan, sock, df_wanted);
  // While the socket sets Don't Fragment on everything, a datagram whose
  // frame did not ask for it goes out without it (the kernel and the path
  // fragment it, as they would the frame), alone and never in a run.
  const bool df_split = df_wanted == IP_PMTUDISC_DO && chan->kind == IO_CHAN_UDP4;
  const auto fragmentable = [df_split](const pkt_buf* pkt) {
    return df_split && (pkt->flags & PKT_FLAG_MAY_FRAGMENT) != 0;
  };
  const uint32_t n = io_batch_size(tx_pkts, free_pkts);
  mmsghdr msgs[IO_BATCH_MAX];
  iovec iovs[IO_BATCH_MAX];
  alignas(cmsghdr) uint8_t ctrl[IO_BATCH_MAX][UDP_CTRL_SIZE];
  size_t plain_ctrl[IO_BATCH_MAX];       // control bytes without the segment size
  uint32_t run_first[IO_BATCH_MAX + 1];  // message k carries packets run_first[k] .. run_first[k + 1] - 1
  uint32_t run_bytes[IO_BATCH_MAX];
  for (uint32_t i = 0; i < n; ++i) {
    pkt_buf* pkt = io_ring_at(tx_pkts, i);
    IOP_ASSERT(pkt != NULL);
    IOP_ASSERT(pkt->len > 0 && pkt->len < PKTBUF_DATA_SIZE);
    IOP_ASSERT(pkt->dst_addr.sin6_family == AF_INET || pkt->dst_addr.sin6_family == AF_INET6);
    iovs[i].iov_base = pkt_data(pkt, 0);
    iovs[i].iov_len = static_cast<size_t>(pkt->len);
  }
  // Equal datagrams to one destination in a row go as one message that the
  // kernel cuts (UDP GSO): the same datagrams leave, for one send's cost.
  const uint32_t gso_refused = udp_gso_refused_from(sock);
  uint32_t m = 0;
  for (uint32_t i = 0; i < n; ++m) {
    const pkt_buf* pkt = io_ring_at(tx_pkts, i);
    uint32_t run = 1;
    uint32_t bytes = static_cast<uint32_t>(pkt->len);
    while (i + run < n && run < OFFLOAD_MAX_SEGMENTS && static_cast<uint32_t>(pkt->len) < gso_refused &&
           !fragmentable(pkt)) {
      const pkt_buf* next = io_ring_at(tx_pkts, i + run);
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
    const bool frag = fragmentable(io_ring_at(tx_pkts, run_first[from]));
    uint32_t to = from + 1;
    while (to < m && fragmentable(io_ring_at(tx_pkts, run_first[to])) == frag) ++to;
    if (df_split) apply_dont_fragment(chan, sock, frag ? IP_PMTUDISC_DONT : IP_PMTUDISC_DO);
    const int r = ::sendmmsg(chan->fd, msgs + from, to - from, 0);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) break;
    // Cut short, by a full buffer or by the socket's pending error.
    if (r < static_cast<int>(to - from)) mark_udp_error(sock);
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
        note_gso_refusal(chan, sock, err, static_cast<uint32_t>(iovs[first].iov_len));
      }
      // Each datagram of the message on its own.
      for (uint32_t j = first; j < first + count; ++j) {
        const pkt_buf* pkt = io_ring_at(tx_pkts, j);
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
        mark_udp_error(sock);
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
        if (refuses_path(err))
          warn_unsendable(chan, fn, src_text, reinterpret_cast<const sockaddr*>(&pkt->dst_addr), err);
      }
    }
    from = to;
  }
  // Between sends the socket keeps the setting wanted for everything.
  if (df_split) apply_dont_fragment(chan, sock, df_wanted);
  if (tried == 0) return 0;
  io_move_pkts(tx_pkts, free_pkts, tried);
  io_count_tx(chan, sent, bytes, tried - sent);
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
