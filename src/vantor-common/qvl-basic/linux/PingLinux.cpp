/*
 * Sends echo requests over raw ICMP and ICMPv6 sockets and matches the replies to a map of
 * targets. The Ping setters fill an Implementation, whose run opens a socket for each family in
 * use and then makes one attempt per entry in timeouts. An attempt sends to the targets still
 * unanswered and polls until its deadline, passing each message to the handler of its family,
 * which ends in record on a match. The results stay in the targets, where getSuccessful and
 * getFailed read them after the run, so options and targets must be set before it.
 */
#include "vantor-common/qvl-basic/linux/PingLinux.h"

#include <fcntl.h>
#include <net/if.h>
#include <netinet/icmp6.h>
#include <netinet/ip_icmp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vantor-common/qvl-basic/core/RAII.h"
#include "vantor-common/qvl-basic/linux/LinuxLog.h"
#include "vantor-common/qvl-basic/linux/PingImpl.h"
#include "vantor-common/qvl-basic/time/Clock.h"
#include "vantor-common/qvl-basic/time/timeutils.h"

using FD = RAII<int, -1, int(int), &close>;

namespace {

// The payload is 56 bytes without the terminating NUL, which makes a 64-byte ICMP message with the
// 8-byte echo header.
constexpr char kDefaultData[] = "Velomar echo: 0123456789abcdefghijklmnopqrstuvwxyzABCDEF";
static_assert(sizeof kDefaultData - 1 == 56);

constexpr size_t kEchoHeader = 8;
// From <linux/icmp.h>, which clashes with <net/if.h>.
constexpr int kIcmpFilter = 1;

// Reads two bytes at any alignment and leaves them in memory order; callers that need a number
// apply ntohs themselves.
uint16_t read16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Applies the interface and the source address, each only if it was set. The caller keeps
// ownership of fd, also on failure.
bool bind_sock(int fd, const std::string& iface, const SockAddr& source) {
  if (!iface.empty() &&
      setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, iface.data(), static_cast<socklen_t>(iface.size())) < 0) {
    QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_ERROR, "Ping failed to bind socket to interface")
        .add("iface", iface)
        .addSocketErrno();
    return false;
  }
  if (source.isValid() && bind(fd, source.getSA(), source.getSAlen()) < 0) {
    QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_ERROR, "Ping failed to bind ICMP socket")
        .add("src", source.toString())
        .addSocketErrno();
    return false;
  }
  return true;
}

// Finds the local address the kernel would use for dst and stores it in target.source. The ICMPv6
// checksum covers the source address, so it must be known before the request is built.
bool probe_src(const SockAddr& dst, Ping::Implementation::Target& target, const std::string& iface,
               const SockAddr& source) {
  FD fd(socket(dst.addressFamily(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd < 0) {
    QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_WARN, "Ping unable to open probe socket")
        .add("dst", dst.toString())
        .addErrno();
    return false;
  }
  if (!bind_sock(fd, iface, source)) return false;
  SockAddr to(dst);
  to.setPort(9);
  // Connecting a datagram socket sends no packet; it only makes the kernel choose a route and a
  // local address. A failure here is kept in target.error, where getFailed finds it.
  if (connect(fd, to.getSA(), to.getSAlen()) < 0) {
    target.error = errno;
    QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_INFO, "Ping unable to connect probe socket")
        .add("iface", iface)
        .add("src", source.toString())
        .add("dst", dst.toString())
        .addErrno();
    return false;
  }
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) < 0) {
    QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_WARN, "Ping unable to get local socket addrss")
        .add("dst", dst.toString())
        .addErrno();
    return false;
  }
  target.source = SockAddr(local);
  // The port belongs to the probe socket and has no meaning for ICMP.
  target.source.setPort(0);
  return true;
}

// One message; timestamp is set from SO_TIMESTAMP when the kernel gave one.
ssize_t do_recv(int fd, SockAddr& sender, std::vector<uint8_t>& buffer, int64_t& timestamp) {
  sockaddr_storage from{};
  alignas(cmsghdr) char control[32];
  iovec iov{buffer.data(), buffer.size()};
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = recvmsg(fd, &msg, 0);
  // On an error or an empty message, sender and timestamp keep the caller's values.
  if (n <= 0) return n;
  sender = SockAddr(from);
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    // The length test makes sure that a whole timeval is present before it is copied.
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMP &&
        c->cmsg_len >= CMSG_LEN(sizeof(timeval))) {
      timeval tv;
      std::memcpy(&tv, CMSG_DATA(c), sizeof tv);
      // Microseconds since 1970, so 5 s and 250 us become 5000250. This must stay the unit of
      // sent_at, as record subtracts the two.
      timestamp = static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
    }
  }
  return n;
}

// Returns a descriptor that the caller must close, or -1 after logging the reason.
int open_icmp(int family, int proto, const std::string& iface, const SockAddr& source, const char* failText) {
  int fd = socket(family, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, proto);
  if (fd < 0) {
    QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_ERROR, failText).addSocketErrno();
    return -1;
  }
  if (!bind_sock(fd, iface, source)) {
    // The descriptor is still a plain int here, so nothing else would close it.
    close(fd);
    return -1;
  }
  int on = 1;
  // Only a warning, because record falls back to the current time when a message carries no
  // timestamp.
  if (setsockopt(fd, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on) < 0)
    QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_WARN, "Ping failed enable SO_TIMESTAMP").addSocketErrno();
  return fd;
}

}  // namespace

// Adds a byte range to the running sum. Each call treats its range as starting at an even offset
// of the message, so only the last range may have an odd length.
IPChecksum& IPChecksum::sum(const void* begin, const void* end) {
  auto p = static_cast<const uint8_t*>(begin);
  auto e = static_cast<const uint8_t*>(end);
  if (p >= e) return *this;
  // Words are summed at their natural alignment; an odd start shifts every
  // byte by one, which the swap at the end undoes.
  const bool odd = reinterpret_cast<uintptr_t>(p) & 1;
  uint64_t acc = 0;
  if (odd) {
    // On a little-endian host, bytes 01 02 at an odd address give 0x0100 + 0x02 = 0x0102. The
    // final swap makes that 0x0201, the same as reading them from an even address.
    acc += static_cast<uint64_t>(*p) << 8;
    ++p;
  }
  // One 16-bit step brings the pointer to a multiple of four for the loop below.
  if ((reinterpret_cast<uintptr_t>(p) & 3) && e - p >= 2) {
    acc += read16(p);
    p += 2;
  }
  while (e - p >= 4) {
    uint32_t w;
    std::memcpy(&w, p, sizeof w);
    // Whole 32-bit words may be added because folding later adds the upper half to the lower one;
    // the 64-bit accumulator holds the carries meanwhile.
    acc += w;
    p += 4;
  }
  if (e - p >= 2) {
    acc += read16(p);
    p += 2;
  }
  if (e - p == 1) acc += *p;
  while (acc > 0xFFFF) acc = (acc >> 16) + (acc & 0xFFFF);
  if (odd) acc = ((acc & 0xFF) << 8) | (acc >> 8);
  acc_ += acc;
  return *this;
}

// Adds the carries back in until 16 bits remain: 0x1FFFE becomes 0x1 + 0xFFFE = 0xFFFF. Folding
// early does no harm, as more data can still be added afterwards.
void IPChecksum::fold() {
  while (acc_ > 0xFFFF) acc_ = (acc_ >> 16) + (acc_ & 0xFFFF);
}

// Gives the checksum to store in a packet. The data was summed as it lies in memory, so the result
// is copied in without htons. Zero is returned as 0xFFFF, the other form of zero in ones'
// complement.
IPChecksum::operator unsigned short() {
  fold();
  auto v = static_cast<unsigned short>(~acc_ & 0xFFFF);
  return v == 0 ? 0xFFFF : v;
}

// The sum must include the checksum field itself. A word 0x0800 with checksum 0xF7FF adds up to
// 0xFFFF and passes; a total of 0 arises only from all-zero data.
bool IPChecksum::invalid() {
  fold();
  return acc_ != 0 && acc_ != 0xFFFF;
}

// Draws the identifier once per target. It stays the same for all attempts while the sequence
// number changes, and a reply must match both. A non-blocking read can fail while the kernel's
// pool is not ready, and then OpenSSL supplies the value.
Ping::Implementation::Target::Target() {
  // From the kernel: OpenSSL would keep a random generator per pinging
  // thread, and monitor workers live on past OpenSSL's cleanup at exit.
  if (getrandom(&identifier, sizeof identifier, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof identifier))
    RAND_bytes(reinterpret_cast<unsigned char*>(&identifier), sizeof identifier);
}

// The packet starts zeroed, so the checksum field counts as zero while the sum is taken; it must
// be filled in last.
std::vector<uint8_t> Ping::Implementation::echo_request(unsigned family, const IPAddress& dst,
                                                        const Target& target) const {
  std::vector<uint8_t> pkt(kEchoHeader + data.size(), 0);
  pkt[0] = family == AF_INET ? ICMP_ECHO : ICMP6_ECHO_REQUEST;
  // Copied without a byte swap, and the reply handlers compare the raw bytes in the same way.
  std::memcpy(&pkt[4], &target.identifier, 2);
  uint16_t seq = htons(target.sequence);
  std::memcpy(&pkt[6], &seq, 2);
  if (!data.empty()) std::memcpy(&pkt[kEchoHeader], data.data(), data.size());
  IPChecksum ck;
  // ICMPv6 also sums a pseudo-header of source, destination, message length and next header, the
  // last two as 32-bit network-order values. ICMP over IPv4 has none.
  if (family == AF_INET6) {
    IPAddress src = target.source.getIP();
    if (src.addr6()) ck.sum(src.addr6(), 16);
    if (dst.addr6()) ck.sum(dst.addr6(), 16);
    uint32_t len = htonl(static_cast<uint32_t>(pkt.size()));
    uint32_t next = htonl(IPPROTO_ICMPV6);
    ck.sum(&len, 4).sum(&next, 4);
  }
  ck.sum(pkt.data(), pkt.size());
  unsigned short sum = ck;
  std::memcpy(&pkt[2], &sum, 2);
  return pkt;
}

// Sends one request to each unanswered IPv4 target and returns how many went out. run uses that
// count as the number of replies to wait for, so a failed send must not be included.
int Ping::Implementation::tx_icmp4(int fd) {
  int sent = 0;
  for (auto& [dst, t] : targets) {
    if (dst.addressFamily() != AF_INET || t.answered_at) continue;
    // Raised before the packet is built, so the first request carries 1 and later replies can be
    // told from those to earlier attempts.
    ++t.sequence;
    std::vector<uint8_t> pkt = echo_request(AF_INET, dst, t);
    SockAddr to(dst, 0);
    // Overwritten on each attempt; the round-trip time therefore runs from the latest request.
    t.sent_at = current_time_usec1970();
    if (sendto(fd, pkt.data(), pkt.size(), 0, to.getSA(), to.getSAlen()) < 0) {
      QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_WARN, "Ping::tx_icmp4 sent failed")
          .add("dst", dst.toString())
          .addSocketErrno();
      continue;
    }
    ++sent;
  }
  return sent;
}

int Ping::Implementation::tx_icmp6(int fd) {
  int sent = 0;
  for (auto& [dst, t] : targets) {
    if (dst.addressFamily() != AF_INET6 || t.answered_at) continue;
    const bool ll = dst.isLinkLocal6();
    // A link-local address is ambiguous without an interface index. The index is looked up once
    // and kept; a failed lookup gives 0, so it is tried again for the next such target.
    if (ll && ipv6_scope == 0 && !ipv6_iface.empty())
      ipv6_scope = static_cast<int>(if_nametoindex(ipv6_iface.c_str()));
    SockAddr to(dst, 0);
    if (ll && ipv6_scope) to.setScopeId(static_cast<unsigned>(ipv6_scope));
    // The source is probed on the first attempt and reused afterwards. A failed probe skips the
    // target for this attempt only.
    if (!t.source.isValid() && !probe_src(to, t, ipv6_iface, ipv6_src)) {
      // Covers probes that failed without recording an error, so that getFailed has a text to
      // show.
      if (!t.error) t.error = EINVAL;
      continue;
    }
    ++t.sequence;
    std::vector<uint8_t> pkt = echo_request(AF_INET6, dst, t);
    t.sent_at = current_time_usec1970();
    if (sendto(fd, pkt.data(), pkt.size(), 0, to.getSA(), to.getSAlen()) < 0) {
      QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_WARN, "Ping::tx_icmp6 sent failed")
          .add("dst", dst.toString())
          .addSocketErrno();
      continue;
    }
    ++sent;
  }
  return sent;
}

// Marks the target as answered and reports it. A nonzero answered_at also keeps the target out of
// later attempts and makes the handlers drop duplicates.
Ping::Implementation::Rx Ping::Implementation::record(const IPAddress& from, Target& target,
                                                      uint16_t sequence, int64_t timestamp,
                                                      const Callback& callback) {
  if (!timestamp) {
    QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_DEBUG,
            "Ping SO_TIMESTAMP didn't return timestamp, falling back to gettimeofday()");
    timestamp = current_time_usec1970();
  }
  target.answered_at = timestamp;
  target.answered_sequence = sequence;
  // With sent_at 1000000 and answered_at 1012500 the callback gets 0.0125 seconds. If it returns
  // false, the whole run ends, but this answer is already stored.
  if (callback && !callback(from, static_cast<double>(target.answered_at - target.sent_at) * 1e-6))
    return Rx::Stop;
  return Rx::Matched;
}

// Looks up the target by sender address and then checks the message from the outside in. Whatever
// fails a check is dropped without touching the target, so the wait goes on.
Ping::Implementation::Rx Ping::Implementation::handle_icmp4(const uint8_t* msg, size_t len,
                                                            const IPAddress& from, int64_t timestamp,
                                                            const Callback& callback) {
  auto it = targets.find(from);
  if (it == targets.end() || from.addressFamily() != AF_INET || len < 1) return Rx::Dropped;
  Target& t = it->second;
  // A target answers once; a duplicate must not count for another one.
  if (t.answered_at) return Rx::Dropped;
  if ((msg[0] >> 4) != 4) return Rx::Dropped;
  // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes. The checks below run in
  // this order so that len - hl cannot wrap around.
  const size_t hl = (msg[0] & 0x0F) * 4u;
  if (hl < 20 || len < hl || len - hl < kEchoHeader) return Rx::Dropped;
  const uint8_t* icmp = msg + hl;
  const size_t icmpLen = len - hl;
  if (icmp[0] != ICMP_ECHOREPLY || icmp[1] != 0) return Rx::Dropped;
  if (std::memcmp(icmp + 4, &t.identifier, 2) != 0) return Rx::Dropped;
  const uint16_t seq = ntohs(read16(icmp + 6));
  // A late reply to an earlier attempt is dropped, since sent_at now belongs to a newer request
  // and the time would come out too short.
  if (seq != t.sequence) return Rx::Dropped;
  if (IPChecksum().sum(icmp, icmpLen).invalid()) return Rx::Dropped;
  if (icmpLen != kEchoHeader + data.size()) return Rx::Dropped;
  if (!data.empty() && std::memcmp(icmp + kEchoHeader, data.data(), data.size()) != 0) return Rx::Dropped;
  return record(from, t, seq, timestamp, callback);
}

// Works like handle_icmp4, but a raw IPv6 socket delivers no IP header, so the offsets count from
// the ICMPv6 header.
Ping::Implementation::Rx Ping::Implementation::handle_icmp6(const uint8_t* msg, size_t len,
                                                            const IPAddress& from, int64_t timestamp,
                                                            const Callback& callback) {
  auto it = targets.find(from);
  if (it == targets.end() || from.addressFamily() != AF_INET6) return Rx::Dropped;
  Target& t = it->second;
  if (t.answered_at) return Rx::Dropped;
  // Guards all the reads below, including the payload comparison.
  if (len < kEchoHeader + data.size()) return Rx::Dropped;
  if (msg[0] != ICMP6_ECHO_REPLY || msg[1] != 0) return Rx::Dropped;
  if (std::memcmp(msg + 4, &t.identifier, 2) != 0) return Rx::Dropped;
  const uint16_t seq = ntohs(read16(msg + 6));
  if (seq != t.sequence) return Rx::Dropped;
  if (!data.empty() && std::memcmp(msg + kEchoHeader, data.data(), data.size()) != 0) return Rx::Dropped;
  return record(from, t, seq, timestamp, callback);
}

// Runs the attempts until all requests of one are answered, a callback returns false, the
// time-outs are used up or an error occurs. FD closes both sockets on every return.
void Ping::Implementation::run(const Callback& callback) {
  bool any4 = false, any6 = false;
  for (const auto& [a, t] : targets) {
    any4 |= a.addressFamily() == AF_INET;
    any6 |= a.addressFamily() == AF_INET6;
  }
  // The default of -1 fails this test and leaves the kernel's own hop limit in force.
  const bool ttlSet = ttl >= 0 && ttl <= 255;
  FD s4, s6;
  if (any4) {
    s4 = open_icmp(AF_INET, IPPROTO_ICMP, ipv4_iface, ipv4_src, "Ping failed open ICMP socket");
    if (s4 < 0) return;
    if (ttlSet && setsockopt(s4, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) < 0)
      QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_WARN, "Ping failed set TTL")
          .add("ipv4_iface", ipv4_iface)
          .add("ttl", ttl)
          .addErrno();
    // A set bit blocks that ICMP type. ICMP_ECHOREPLY is 0, so the mask is 0xFFFFFFFE and only
    // echo replies pass. The handler checks the type as well, which is why a failure here is only
    // logged.
    uint32_t filter = ~(1u << ICMP_ECHOREPLY);
    if (setsockopt(s4, SOL_RAW, kIcmpFilter, &filter, sizeof filter) < 0)
      QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_WARN, "Ping failed configure ICMP filter")
          .add("ipv4_iface", ipv4_iface)
          .addErrno();
  }
  if (any6) {
    s6 = open_icmp(AF_INET6, IPPROTO_ICMPV6, ipv6_iface, ipv6_src, "Ping failed open ICMPv6 socket");
    if (s6 < 0) return;
    if (ttlSet && setsockopt(s6, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &ttl, sizeof ttl) < 0)
      QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_WARN, "Ping failed set TTL")
          .add("ipv6_iface", ipv6_iface)
          .add("ttl", ttl)
          .addErrno();
    icmp6_filter filter;
    ICMP6_FILTER_SETBLOCKALL(&filter);
    ICMP6_FILTER_SETPASS(ICMP6_ECHO_REPLY, &filter);
    if (setsockopt(s6, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter) < 0)
      QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_WARN, "Ping failed configure ICMPv6 filter")
          .add("ipv6_iface", ipv6_iface)
          .addErrno();
  }
  // The extra 128 bytes leave room for the largest IPv4 header, 60 bytes, and the 8-byte echo
  // header.
  std::vector<uint8_t> buffer(data.size() + 128);
  for (double t : timeouts) {
    int outstanding = 0;
    if (s4 >= 0) outstanding += tx_icmp4(s4);
    if (s6 >= 0) outstanding += tx_icmp6(s6);
    // Nothing was sent, so no reply can come; later attempts are skipped too.
    if (outstanding == 0) return;
    // The deadline uses the monotonic clock, so setting the system time does not stretch or cut
    // the wait. 0.5 becomes 500000 us; zero or a negative value gives a deadline of now.
    const int64_t deadline = get_monotonic_time() + static_cast<int64_t>(t > 0 ? t * 1e6 : 0);
    for (;;) {
      // poll, not select: descriptors above FD_SETSIZE must not overrun a set.
      pollfd fds[2] = {{s4, POLLIN, 0}, {s6, POLLIN, 0}};
      const int64_t left = deadline - get_monotonic_time();
      // The deadline is fixed for the attempt, so neither interrupted waits nor unrelated packets
      // can prolong it.
      int rc = left <= 0 ? 0 : qvl::waitReadable(fds, deadline);
      if (rc < 0) {
        if (errno == EINTR) continue;
        QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_ERROR, "Ping select error").addErrno();
        return;
      }
      if (rc == 0) break;
      struct Side {
        int fd;
        short revents;
        bool v4;
      } sides[2] = {{s4, fds[0].revents, true}, {s6, fds[1].revents, false}};
      for (const Side& side : sides) {
        // A family without targets has descriptor -1 and is passed over here.
        if (side.fd < 0 || !(side.revents & POLLIN)) continue;
        SockAddr sender;
        int64_t ts = 0;
        ssize_t n = do_recv(side.fd, sender, buffer, ts);
        if (n < 0) {
          QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_ERROR,
                  side.v4 ? "Ping icmp4 recv error" : "Ping icmp6 recv error")
              .addErrno();
          return;
        }
        // Less than an echo header. The message is logged and ignored, and the attempt goes on.
        if (n <= 7) {
          QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_NOTICE,
                  side.v4 ? "Ping icmp4 short recv" : "Ping icmp6 short recv")
              .add("src", sender.toString())
              .add("len", static_cast<long>(n));
          continue;
        }
        const IPAddress from = sender.getIP();
        const size_t len = static_cast<size_t>(n);
        Rx rx = side.v4 ? handle_icmp4(buffer.data(), len, from, ts, callback)
                        : handle_icmp6(buffer.data(), len, from, ts, callback);
        if (rx == Rx::Stop) return;
        // Once every request sent in this attempt is answered, the run ends early, without calling
        // idle.
        if (rx == Rx::Matched && --outstanding == 0) return;
      }
    }
    // Reached only when an attempt timed out, the last one included. Returning false from the
    // callback cancels the attempts that remain.
    if (idle) {
      unsigned answered = 0, unanswered = 0;
      for (const auto& [a, tg] : targets) (tg.answered_at ? answered : unanswered)++;
      if (!idle(answered, unanswered)) return;
    }
  }
}

Ping::Ping() : impl(std::make_unique<Implementation>()) {}
// Defined here, where Implementation is a complete type, as unique_ptr needs in order to delete
// it.
Ping::~Ping() = default;

Ping& Ping::setInterface(const std::string& name, unsigned family) {
  if (family == 0 || family == AF_INET) impl->ipv4_iface = name;
  if (family == 0 || family == AF_INET6) impl->ipv6_iface = name;
  return *this;
}

// The family of the address decides which socket it applies to, so one source per family can be
// set with two calls.
Ping& Ping::setSource(const IPAddress& source) {
  if (source.addressFamily() == AF_INET) impl->ipv4_src = SockAddr(source, 0);
  if (source.addressFamily() == AF_INET6) impl->ipv6_src = SockAddr(source, 0);
  return *this;
}

// Combines with setRetries in either order: setRetries(3) and setTimeout(0.5) give three attempts
// of 0.5 s each.
Ping& Ping::setTimeout(double seconds) {
  impl->timeout = seconds;
  impl->timeouts.assign(impl->retries, seconds);
  return *this;
}

// Sets one attempt per entry. A later setRetries replaces this list with copies of the single
// time-out.
Ping& Ping::setTimeout(const std::vector<double>& attempts) {
  impl->timeouts = attempts;
  return *this;
}

// The count is the total number of attempts, not the repeats after a first one. With 0 the list is
// empty and run sends nothing.
Ping& Ping::setRetries(unsigned count) {
  impl->retries = count;
  impl->timeouts.assign(count, impl->timeout);
  return *this;
}

Ping& Ping::setData(const void* data, unsigned length) {
  auto p = static_cast<const uint8_t*>(data);
  // A null pointer gives an empty payload whatever the length says.
  impl->data.assign(p, p + (p ? length : 0));
  return *this;
}

Ping& Ping::setDataDefault() {
  return setData(kDefaultData, sizeof kDefaultData - 1);
}

Ping& Ping::setTTL(unsigned ttl) {
  // A value above 255 restores -1, the kernel's default.
  impl->ttl = ttl > 255 ? -1 : static_cast<int>(ttl);
  return *this;
}

Ping& Ping::setIdleCallback(IdleCallback callback) {
  impl->idle = std::move(callback);
  return *this;
}

bool Ping::addTarget(const IPAddress& target) {
  if (!target.isValid()) return false;
  // Returns false for a target already present, whose state is left as it was.
  return impl->targets.emplace(target, Implementation::Target()).second;
}

void Ping::run(const Callback& callback) {
  impl->run(callback);
}

void Ping::run() {
  impl->run([](const IPAddress&, double) { return true; });
}

std::map<IPAddress, std::pair<unsigned, double>> Ping::getSuccessful() const {
  std::map<IPAddress, std::pair<unsigned, double>> out;
  // The sequence number tells which request was answered: 2 means that the first got no accepted
  // reply.
  for (const auto& [a, t] : impl->targets)
    if (t.answered_at) out[a] = {t.answered_sequence, static_cast<double>(t.answered_at - t.sent_at) * 1e-6};
  return out;
}

// The text is empty when no error was recorded for the target, for example when it simply did not
// answer.
std::map<IPAddress, std::string> Ping::getFailed() const {
  std::map<IPAddress, std::string> out;
  for (const auto& [a, t] : impl->targets)
    if (!t.answered_at) out[a] = t.error ? std::strerror(t.error) : std::string();
  return out;
}
