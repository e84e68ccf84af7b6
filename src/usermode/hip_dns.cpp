/*
 * Copies DNS packets out of the data path to a local listener. A UDP socket is opened and
 * connected once at start, and its descriptor is kept in a global that the per-packet code reads;
 * while that is negative, packets pass uncopied. For each packet the code fills a small header
 * from the IP and UDP headers and sends it with the DNS bytes as one datagram. Failing to connect
 * at start ends the process, whereas a failed send is ignored.
 */
#include "usermode/hip_dns.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pkt_wire.h"
#include "pktbuf.h"
#include "vantor-common/qvl-basic/dns/DNSSnoopHeader.h"
#include "vantor-common/qvl-basic/dns/DNSSnoopSender.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/threads/ThreadUtils.h"

namespace {

constexpr const char* kDnsFile = "usermode/hip_dns";

}  // namespace

int g_dnssnooper_fd = -1;

int connect_dnssnooper(const sockaddr_in* listener, int attempts, unsigned pause_us) {
  char where[INET_ADDRSTRLEN + 8];
  char address[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &listener->sin_addr, address, sizeof address);
  std::snprintf(where, sizeof where, "%s:%u", address, ntohs(listener->sin_port));
  for (int left = attempts; left > 0; --left) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      QVL_LOGF(QVL_LOGLEVEL_ERROR, kDnsFile, "%s failed to open socket: %s", __func__, std::strerror(errno));
    } else if (connect(fd, reinterpret_cast<const sockaddr*>(listener), sizeof *listener) == 0) {
      g_dnssnooper_fd = fd;
      // The snooper accepts datagrams from this socket only.
      DNSSnoopSender::publish(fd);
      return 0;
    } else {
      // Saved first, since logging and close may overwrite errno.
      const int err = errno;
      QVL_LOGF(QVL_LOGLEVEL_WARN, kDnsFile, "%s failed to connect to %s, reretries remaining %d: %s",
               __func__, where, left, std::strerror(err));
      close(fd);
    }
    if (left > 1) usleep(pause_us);
  }
  return -1;
}

void init_dnssnooper() {
  sockaddr_in listener{};
  listener.sin_family = AF_INET;
  listener.sin_port = htons(DNSSnoop::kPort);
  listener.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Ten attempts have nine pauses between them, so a lasting failure takes about nine seconds to
  // end the process.
  if (connect_dnssnooper(&listener, 10, 1000000) == 0) return;
  QVL_LOGF(QVL_LOGLEVEL_FATAL, kDnsFile, "%s unable to connect to vnm2 for DNS snooping.", __func__);
  exit_process(EXIT_PROCESS_INIT);
}

void close_dnssnooper() {
  // Withdrawn before the close, as the kernel may give the same descriptor number to another file.
  DNSSnoopSender::clear();
  if (g_dnssnooper_fd >= 0) close(g_dnssnooper_fd);
  g_dnssnooper_fd = -1;
}

int process_dns_pkt(void*, const pkt_buf* pkt, int l3_offset, const uint8_t* udp) {
  const int fd = g_dnssnooper_fd;
  if (fd < 0 || l3_offset < 0 || pkt->len < l3_offset + 1) return 1;
  const uint8_t* frame = pkt_cdata(pkt, 0);
  const uint8_t* ip = frame + l3_offset;
  const uint8_t* end = frame + pkt->len;
  // The UDP header must lie whole inside the frame, behind the IP header.
  if (udp < ip || udp + 8 > end) return 1;

  DNSSnoop::Header header{};
  const int version = ip[0] >> 4;
  // Requiring the fixed IP header to end at or before the UDP header also keeps the address reads
  // below inside the frame.
  if (version == 4 && ip + 20 <= udp) {
    header.family[1] = AF_INET;
    std::memcpy(header.source, ip + 12, 4);
    std::memcpy(header.destination, ip + 16, 4);
  } else if (version == 6 && ip + 40 <= udp) {
    header.family[1] = AF_INET6;
    std::memcpy(header.source, ip + 8, 16);
    std::memcpy(header.destination, ip + 24, 16);
  } else {
    // Only IPv4 and IPv6 come here; anything else is not copied.
    return 1;
  }
  // The device's end: a query's source port, a response's destination port.
  const bool query = udp + 8 + 3 <= end && (udp[8 + 2] & 0x80) == 0;
  // With fewer than three DNS bytes the response bit cannot be read, and the packet counts as a
  // response.
  std::memcpy(header.devicePort, udp + (query ? 0 : 2), 2);
  const uint32_t pg = htonl(static_cast<uint32_t>(pkt->in.port_group_id));
  std::memcpy(header.portGroup, &pg, 4);

  const uint8_t* dns = udp + 8;
  int length = static_cast<int>(pkt_rd16(udp + 4)) - 8;
  // The UDP length field is the sender's claim, so the frame's end limits it: a field of 60 gives
  // 52, but with 40 bytes left 40 are sent. A field below 8 sends the header alone.
  if (length > end - dns) length = static_cast<int>(end - dns);
  if (length < 0) length = 0;

  iovec pieces[2] = {{&header, sizeof header}, {const_cast<uint8_t*>(dns), static_cast<size_t>(length)}};
  msghdr message{};
  message.msg_iov = pieces;
  message.msg_iovlen = 2;
  // A listener that is gone or full never holds traffic up.
  (void)sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  return 1;
}
