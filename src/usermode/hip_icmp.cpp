// ICMP errors, keep-alive echoes and Neighbor Solicitations, built in place.
#include "usermode/hip_icmp.h"

#include <cstring>

#include "hip/hip_identity.h"
#include "pkt_wire.h"
#include "pktbuf.h"
#include "util/hip_rx_log.h"
#include "vantor-common/qvl-basic/log/AssertHook.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"

namespace {

// Turns a received frame, inside its own packet buffer, into an ICMP error or echo reply to its
// sender, or lays out a fresh ICMPv6 frame whose body a callback supplies. The reply builders
// share one course: find the IP header behind the layer-2 header, refuse what does not fit before
// a byte is changed, swap the addresses, then write the checksum last, since it covers the
// finished fields. The fresh builder instead resets the buffer's metadata first and leaves the
// length 0 if the callback fails. Builders return 1 for a finished frame and 0 otherwise; the
// remaining functions renumber a built echo request or read fields at fixed untagged offsets.
constexpr const char* kIcmpFile = "usermode/hip_icmp";

constexpr uint16_t kIcmpEthVlan = 0x8100;
constexpr int kEthLen = 14;
constexpr int kIp6Len = 40;
constexpr int kIcmpHdrLen = 8;
constexpr int kInvoking4 = 28;  // an IPv4 header and 8 bytes of its payload
constexpr uint8_t kIcmp6Proto = 58;

void wr16_icmp(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Adds big-endian 16-bit words to a running sum without folding. An odd last byte counts as the
// high half of a word padded with zero, so when a sum spans several calls only the last piece may
// have an odd length.
uint32_t sum16(uint32_t sum, const uint8_t* p, size_t n) {
  for (; n > 1; n -= 2, p += 2) sum += pkt_rd16(p);
  if (n) sum += static_cast<uint32_t>(p[0]) << 8;
  return sum;
}

// Ones' complement of the folded sum; a result of 0 goes out as 0xFFFF.
uint16_t fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  // In ones' complement 0 and 0xFFFF are both zero. A sum of 0x2FFFD, for example, folds to
  // 0xFFFF, whose complement 0 is replaced.
  const uint16_t c = static_cast<uint16_t>(~sum);
  return c == 0 ? 0xffff : c;
}

// The frame's first byte; the buffer's own bounds are ours to keep.
uint8_t* frame_icmp(pkt_buf* pkt) {
  // This covers the frame as it stands now; a builder that lengthens the frame has to check the
  // room itself.
  PKTBUF_ASSERT(kIcmpFile, pkt->offset >= 0 && pkt->len >= 0 && pkt->offset + pkt->len <= PKTBUF_DATA_SIZE);
  return pkt->data + pkt->offset;
}

const uint8_t* frame_icmp(const pkt_buf* pkt) {
  PKTBUF_ASSERT(kIcmpFile, pkt->offset >= 0 && pkt->len >= 0 && pkt->offset + pkt->len <= PKTBUF_DATA_SIZE);
  return pkt->data + pkt->offset;
}

// Layer-2 length (14, or 18 with one VLAN tag) and the ethertype behind
// it; ethertype 0 for a frame too short to hold them.
int l2_header(const uint8_t* f, int len, uint16_t* type) {
  *type = 0;
  // Type 0 makes the callers refuse the frame, so they must test the type before they use the
  // returned length.
  if (len < kEthLen) return kEthLen;
  const uint16_t t = pkt_rd16(f + 12);
  if (t != kIcmpEthVlan) {
    *type = t;
    return kEthLen;
  }
  // A tagged frame of 14 to 17 bytes returns 18, more than it holds, but with type 0. Only one tag
  // is skipped: behind a second one the type reads 0x8100 and matches no IP version.
  if (len >= kEthLen + 4) *type = pkt_rd16(f + 16);
  return kEthLen + 4;
}

void swap_macs(uint8_t* f) {
  uint8_t tmp[6];
  std::memcpy(tmp, f, 6);
  std::memcpy(f, f + 6, 6);
  std::memcpy(f + 6, tmp, 6);
}

// The answer goes back out of the port group the offending frame came from.
void send_back(pkt_buf* pkt) {
  pkt->out.port_group_id = pkt->in.port_group_id;
  pkt->in.port_group_id = -1;
}

}  // namespace

// The result already has network byte order in memory, so callers copy it with memcpy rather than
// wr16_icmp. The length counts 32-bit words, 5 for a 20-byte header, and the header's checksum
// field must be zero beforehand.
uint16_t ip_fast_csum(const void* header, unsigned words) {
  const uint16_t c = fold(sum16(0, static_cast<const uint8_t*>(header), 4u * words));
  uint16_t out;
  const uint8_t be[2] = {static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c)};
  std::memcpy(&out, be, 2);
  return out;
}

// Sums the IPv6 pseudo-header (both addresses, the 32-bit length, next header 58) and then the
// message, whose checksum field must be zero on entry.
uint16_t icmp6_checksum(const uint8_t* source, const uint8_t* destination, const uint8_t* message,
                        uint32_t len) {
  uint32_t sum = sum16(0, source, 16);
  sum = sum16(sum, destination, 16);
  sum += len >> 16;
  sum += len & 0xffff;
  sum += kIcmp6Proto;
  // Summed in chunks of 64 KiB at most, so the 32-bit sum cannot wrap.
  for (uint32_t done = 0; done < len;) {
    // The chunk size is even, so an odd byte can occur only at the end of the message. One full
    // chunk adds at most 32768 x 0xFFFF = 0x7FFF8000, and folding after each chunk keeps the carry
    // small.
    const uint32_t n = len - done > 0x10000 ? 0x10000 : len - done;
    sum = sum16(sum, message + done, n);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    done += n;
  }
  return fold(sum);
}

// The answer has a fixed size whatever the frame's length. A null source makes it come from the
// address the offending packet was sent to.
int construct_icmp_response(pkt_buf* pkt, const icmp_template* tmpl, const sockaddr* source) {
  uint8_t* f = frame_icmp(pkt);
  uint16_t type;
  const int l2 = l2_header(f, pkt->len, &type);
  if (type != kEthIPv4) {
    HIP_RX_LOGF(QVL_LOGLEVEL_INFO, kIcmpFile, "%s non-IPv4 packet (ethertype 0x%04x)", __func__, type);
    return 0;
  }
  if (source && source->sa_family != AF_INET) {
    QVL_LOGF(QVL_LOGLEVEL_ERROR, kIcmpFile,
             "%s called with non-IPv4 source address (sa_family=%d) and IPv4 packet", __func__,
             source->sa_family);
    return 0;
  }
  // These are the ICMPv4 error types: unreachable, redirect, time exceeded and parameter problem.
  if (tmpl->type != 3 && tmpl->type != 5 && tmpl->type != 11 && tmpl->type != 12) {
    QVL_LOGF(QVL_LOGLEVEL_ERROR, kIcmpFile, "%s called with non-response ICMP message type %d", __func__,
             tmpl->type);
    return 0;
  }
  // A short frame grows here, so the room is measured for the whole answer and not for the present
  // length.
  if (pkt->offset + l2 + ICMP_ERROR_LEN > PKTBUF_DATA_SIZE) {
    HIP_RX_LOGF(QVL_LOGLEVEL_NOTICE, kIcmpFile, "%s: no room for the answer (offset=%d)", __func__,
                pkt->offset);
    return 0;
  }
  uint8_t* ip = f + l2;
  // The invoking bytes move first: the new headers are written over them.
  const int present = pkt->len - l2;
  // An untagged frame of 34 bytes has 20 bytes behind layer 2: those are kept and the last 8 of
  // the quote are zeroed, so no stale buffer bytes go out.
  const int keep = present < kInvoking4 ? present : kInvoking4;
  uint8_t* invoking = ip + 20 + kIcmpHdrLen;
  std::memmove(invoking, ip, static_cast<size_t>(keep));
  std::memset(invoking + keep, 0, static_cast<size_t>(kInvoking4 - keep));

  swap_macs(f);
  // Clears the old header, including the checksum fields the sums below need at zero. From here on
  // the original addresses exist only in the quoted copy.
  std::memset(ip, 0, 20 + kIcmpHdrLen);
  ip[0] = 0x45;
  wr16_icmp(ip + 2, ICMP_ERROR_LEN);
  ip[8] = 64;
  ip[9] = 1;
  if (source)
    std::memcpy(ip + 12, &reinterpret_cast<const sockaddr_in*>(source)->sin_addr, 4);
  else
    std::memcpy(ip + 12, invoking + 16, 4);
  // The quoted packet's source, at byte 12 of its header, becomes the destination.
  std::memcpy(ip + 16, invoking + 12, 4);
  const uint16_t ip_sum = ip_fast_csum(ip, 5);
  std::memcpy(ip + 10, &ip_sum, 2);

  uint8_t* icmp = ip + 20;
  icmp[0] = tmpl->type;
  icmp[1] = tmpl->code;
  // Fragmentation needed carries the next-hop MTU in the low half of the second word; the high
  // half stays zero.
  if (tmpl->type == 3 && tmpl->code == 4) {
    icmp[6] = tmpl->data[2];
    icmp[7] = tmpl->data[3];
  } else if (tmpl->type == 5) {
    std::memcpy(icmp + 4, tmpl->data, 4);
  } else if (tmpl->type == 12) {
    // The ICMPv4 parameter pointer is a single byte, and the rest of the word stays zero.
    icmp[4] = tmpl->data[0];
  }
  wr16_icmp(icmp + 2, fold(sum16(0, icmp, kIcmpHdrLen + kInvoking4)));

  pkt->len = l2 + ICMP_ERROR_LEN;
  send_back(pkt);
  return 1;
}

// Quotes as much of the offending packet as the size limit allows, behind 48 new header bytes.
// With enough headroom the packet stays where it is and the frame starts earlier; otherwise the
// packet is shifted back.
int construct_icmp6_response(pkt_buf* pkt, const icmp_template* tmpl, const sockaddr* source) {
  uint8_t* f = frame_icmp(pkt);
  uint16_t type;
  const int l2 = l2_header(f, pkt->len, &type);
  if (type != kEthIPv6) {
    HIP_RX_LOGF(QVL_LOGLEVEL_INFO, kIcmpFile, "%s non-IPv6 packet (ethertype 0x%04x)", __func__, type);
    return 0;
  }
  if (source && source->sa_family != AF_INET6) {
    QVL_LOGF(QVL_LOGLEVEL_ERROR, kIcmpFile,
             "%s called with non-IPv6 source address (sa_family=%d) and IPv6 packet", __func__,
             source->sa_family);
    return 0;
  }
  if (tmpl->type < 1 || tmpl->type > 4) {
    QVL_LOGF(QVL_LOGLEVEL_ERROR, kIcmpFile, "%s called with non-response ICMP6 message type %d", __func__,
             tmpl->type);
    return 0;
  }
  const int present = pkt->len - l2 - kIp6Len;
  if (present < 0) {
    HIP_RX_LOGF(QVL_LOGLEVEL_NOTICE, kIcmpFile, "%s: truncated IPv6 packet (len=%d)", __func__, pkt->len);
    return 0;
  }
  const int plen = pkt_rd16(f + l2 + 4);
  // The ICMPv6 message is its own header, the quoted IPv6 header and the payload really present.
  // Taking the smaller length drops link padding and never quotes past a truncated frame. An
  // untagged 154-byte frame stating 100 payload bytes gives 148, and a final frame of 14 + 40 +
  // 148 = 202.
  int icmp6_len = kIp6Len + kIcmpHdrLen + (plen < present ? plen : present);
  if (icmp6_len > ICMP6_ERROR_MAX_LEN) icmp6_len = ICMP6_ERROR_MAX_LEN;
  const int invoking_len = icmp6_len - kIcmpHdrLen;
  constexpr int kGrow = kIp6Len + kIcmpHdrLen;

  if (pkt->offset >= kGrow) {
    // Room in front: only the layer-2 header moves.
    std::memmove(f - kGrow, f, static_cast<size_t>(l2));
    // Offset and pointer move together, so the old IPv6 header now lies exactly 48 bytes behind
    // the new one. No end check is needed, as the quote ends within the old frame.
    pkt->offset -= kGrow;
    f -= kGrow;
  } else {
    if (pkt->offset + l2 + kGrow + invoking_len > PKTBUF_DATA_SIZE) {
      HIP_RX_LOGF(QVL_LOGLEVEL_NOTICE, kIcmpFile, "%s: no room for the answer (offset=%d, len=%d)", __func__,
                  pkt->offset, pkt->len);
      return 0;
    }
    // The two ranges overlap once the quote exceeds 48 bytes, which memmove allows. The layer-2
    // header stays in place.
    std::memmove(f + l2 + kGrow, f + l2, static_cast<size_t>(invoking_len));
  }
  uint8_t* ip = f + l2;
  const uint8_t* invoking = ip + kGrow;

  swap_macs(f);
  // The gap holds old headroom or the old IPv6 header, so the addresses below are read from the
  // quote.
  std::memset(ip, 0, kGrow);
  ip[0] = 0x60;
  wr16_icmp(ip + 4, static_cast<uint16_t>(icmp6_len));
  ip[6] = kIcmp6Proto;
  ip[7] = 255;
  if (source)
    std::memcpy(ip + 8, &reinterpret_cast<const sockaddr_in6*>(source)->sin6_addr, 16);
  else
    std::memcpy(ip + 8, invoking + 24, 16);
  std::memcpy(ip + 24, invoking + 8, 16);

  uint8_t* icmp = ip + kIp6Len;
  icmp[0] = tmpl->type;
  icmp[1] = tmpl->code;
  // Packet too big carries a 32-bit MTU and parameter problem a 32-bit pointer, copied as they
  // are, so the template must hold them in network byte order.
  if (tmpl->type == 2 || tmpl->type == 4) std::memcpy(icmp + 4, tmpl->data, 4);
  wr16_icmp(icmp + 2, icmp6_checksum(ip + 8, ip + 24, icmp, static_cast<uint32_t>(icmp6_len)));

  pkt->len = l2 + kIp6Len + icmp6_len;
  send_back(pkt);
  return 1;
}

// The caller must already know this is an echo request: only the ethertype and the lengths are
// tested here. Identifier, sequence, payload and hop limit stay as received, so an answered
// keep-alive still passes is_icmp6_keepalive, now in the outgoing direction.
int construct_icmp6_echo_reply(pkt_buf* pkt) {
  uint8_t* f = frame_icmp(pkt);
  uint16_t type;
  const int l2 = l2_header(f, pkt->len, &type);
  if (type != kEthIPv6) {
    HIP_RX_LOGF(QVL_LOGLEVEL_INFO, kIcmpFile, "%s non-IPv6 packet (ethertype 0x%04x)", __func__, type);
    return 0;
  }
  const int present = pkt->len - l2 - kIp6Len;
  if (present < kIcmpHdrLen) {
    HIP_RX_LOGF(QVL_LOGLEVEL_NOTICE, kIcmpFile, "%s: truncated ICMP6 echo req (len=%d)", __func__, pkt->len);
    return 0;
  }
  uint8_t* ip = f + l2;
  const int plen = pkt_rd16(ip + 4);
  // An unusual length is only logged; the request is still answered if it fits.
  if (plen != ICMP6_KEEPALIVE_IP6_PLEN)
    HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kIcmpFile, "%s: unexpected ICMP6 echo req length=%d", __func__, plen);
  // The checksum covers the stated payload: it has to be in the frame.
  if (plen < kIcmpHdrLen || plen > present) {
    HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kIcmpFile, "%s: ICMP6 echo req length=%d does not fit the frame (len=%d)",
                __func__, plen, pkt->len);
    return 0;
  }
  swap_macs(f);
  uint8_t addr[16];
  std::memcpy(addr, ip + 8, 16);
  std::memcpy(ip + 8, ip + 24, 16);
  std::memcpy(ip + 24, addr, 16);
  uint8_t* icmp = ip + kIp6Len;
  icmp[0] = 129;
  wr16_icmp(icmp + 2, 0);
  wr16_icmp(icmp + 2, icmp6_checksum(ip + 8, ip + 24, icmp, static_cast<uint32_t>(plen)));

  pkt->out.ifindex = pkt->in.ifindex;
  pkt->out.port_group_id = pkt->in.port_group_id;
  // The error builders leave -1 here and do not set the outgoing interface index.
  pkt->in.port_group_id = 0;
  return 1;
}

// The callback gets the IPv6 and ICMPv6 headers and the room counted from the ICMPv6 header on. It
// returns the bytes written behind the 8-byte ICMPv6 header, or a negative value to give up. Null
// MACs or addresses leave zeros.
int construct_icmp6(pkt_buf* pkt, const uint8_t* source_mac, const uint8_t* destination_mac,
                    const in6_addr* source_address, const in6_addr* destination_address, icmp6_fill_fn fill,
                    const void* fill_argument) {
  // Offset and length must be set before frame_icmp, which asserts on both.
  pkt->offset = ICMP6_FRAME_OFFSET;
  pkt->len = 0;
  pkt->flags = 0;
  pkt->src_addr = sockaddr_in6{};
  pkt->dst_addr = sockaddr_in6{};
  pkt->in = {};
  pkt->out = {};
  pkt->peer_hit = in6_addr{};
  uint8_t* f = frame_icmp(pkt);
  constexpr int kHeaders = kEthLen + kIp6Len;
  // Only the 62 header bytes are cleared; the callback must write every body byte it counts.
  std::memset(f, 0, kHeaders + kIcmpHdrLen);
  if (destination_mac) std::memcpy(f, destination_mac, 6);
  if (source_mac) std::memcpy(f + 6, source_mac, 6);
  wr16_icmp(f + 12, kEthIPv6);
  uint8_t* ip = f + kEthLen;
  ip[0] = 0x60;
  ip[6] = kIcmp6Proto;
  // A default set before the callback runs, so the callback may override it. The echo request
  // does; the Neighbor Solicitation keeps 255, which its receivers require.
  ip[7] = 255;
  if (source_address) std::memcpy(ip + 8, source_address, 16);
  if (destination_address) std::memcpy(ip + 24, destination_address, 16);
  uint8_t* icmp = ip + kIp6Len;
  const size_t room = static_cast<size_t>(PKTBUF_DATA_SIZE - ICMP6_FRAME_OFFSET - kHeaders);
  const int body = fill(ip, icmp, room, fill_argument);
  if (body < 0 || static_cast<size_t>(body) + kIcmpHdrLen > room) return 0;
  const int plen = body + kIcmpHdrLen;
  // Length and checksum depend on the body and so follow the callback. A solicitation returning 24
  // gives a payload length of 32 and a frame of 86 bytes.
  wr16_icmp(ip + 4, static_cast<uint16_t>(plen));
  wr16_icmp(icmp + 2, 0);
  wr16_icmp(icmp + 2, icmp6_checksum(ip + 8, ip + 24, icmp, static_cast<uint32_t>(plen)));
  pkt->len = kHeaders + plen;
  return 1;
}

int construct_icmp6_echo_request_cb(uint8_t* ip6, uint8_t* icmp6, size_t room, const void* argument) {
  const auto* a = static_cast<const icmp6_echo_request_args*>(argument);
  // The second test keeps header plus payload within IPv6's 16-bit length field, so the payload
  // may be 65527 bytes at most.
  if (a->payload_len + kIcmpHdrLen > room || a->payload_len > 0xffff - kIcmpHdrLen) return -1;
  ip6[7] = a->hop_limit;
  icmp6[0] = 128;
  icmp6[1] = 0;
  wr16_icmp(icmp6 + 4, a->identifier);
  wr16_icmp(icmp6 + 6, a->sequence);
  if (a->payload_len) std::memcpy(icmp6 + kIcmpHdrLen, a->payload, a->payload_len);
  return static_cast<int>(a->payload_len);
}

int ndp_request_callback(uint8_t*, uint8_t* icmp6, size_t room, const void* argument) {
  const auto* a = static_cast<const ndp_request_args*>(argument);
  // Sixteen address bytes are copied below, so another address family must stop here.
  if (a->target.addressFamily() != AF_INET6)
    invokeAssertFailure(kIcmpFile, __LINE__, "NDP target is not IPv6");
  constexpr int kBody = 24;  // the target and one 8-byte option
  if (room < kIcmpHdrLen + kBody) return -1;
  icmp6[0] = 135;
  icmp6[1] = 0;
  // The reserved word of a Neighbor Solicitation, which has to be zero.
  std::memset(icmp6 + 4, 0, 4);
  std::memcpy(icmp6 + 8, a->target.bytes(), 16);
  icmp6[24] = 1;  // source link-layer address, one 8-byte unit
  icmp6[25] = 1;
  std::memcpy(icmp6 + 26, a->mac.bytes(), 6);
  return kBody;
}

// Gives an untagged frame that is already built a new sequence number and sums the whole message
// again; a refused frame is left unchanged.
int finish_icmp6_echo_request(pkt_buf* pkt, uint16_t sequence) {
  uint8_t* f = frame_icmp(pkt);
  if (pkt->len < kEthLen + kIp6Len + kIcmpHdrLen || pkt_rd16(f + 12) != kEthIPv6) return 0;
  uint8_t* ip = f + kEthLen;
  const int plen = pkt_rd16(ip + 4);
  // The checksum reads as many bytes as the header states, so they must lie inside the frame.
  if (plen < kIcmpHdrLen || kEthLen + kIp6Len + plen > pkt->len) return 0;
  uint8_t* icmp = ip + kIp6Len;
  wr16_icmp(icmp + 6, sequence);
  wr16_icmp(icmp + 2, 0);
  wr16_icmp(icmp + 2, icmp6_checksum(ip + 8, ip + 24, icmp, static_cast<uint32_t>(plen)));
  return 1;
}

// Byte 60 is 14 + 40 + 6, and the field ends at 62. Neither ethertype nor ICMPv6 type is examined,
// so the caller must know what the frame is; -1 means too short.
int get_icmp6_echo_req_seqno(const pkt_buf* pkt) {
  return pkt->len >= 62 ? pkt_rd16(frame_icmp(pkt) + 60) : -1;
}

int get_icmp6_type(const pkt_buf* pkt) {
  return pkt->len >= 55 ? frame_icmp(pkt)[54] : -1;
}

// Matches untagged frames in either direction. The ICMPv6 type at byte 54 is not compared, so
// requests and replies both pass and get_icmp6_type tells them apart.
bool is_icmp6_keepalive(const pkt_buf* pkt, const uint8_t* local_mac, const in6_addr* local_hit) {
  if (pkt->len < ICMP6_KEEPALIVE_FRAME_LEN) return false;
  const uint8_t* f = frame_icmp(pkt);
  const uint8_t* ip = f + kEthLen;
  if (pkt_rd16(f + 12) != kEthIPv6 || ip[6] != kIcmp6Proto || ip[7] != 1 ||
      pkt_rd16(ip + 4) != ICMP6_KEEPALIVE_IP6_PLEN || f[55] != 0 ||
      std::memcmp(f + 62, ICMP6_KEEPALIVE_MARKER, 4) != 0)
    return false;
  const uint8_t* src = ip + 8;
  const uint8_t* dst = ip + 24;
  const uint8_t* hit = local_hit->s6_addr;
  // Received: addressed to our MAC and HIT from a peer whose address has the HIT prefix. The last
  // test is the mirror image, for a frame we send.
  if (std::memcmp(f, local_mac, 6) == 0 && hit_in_prefix(src) && std::memcmp(dst, hit, 16) == 0) return true;
  return std::memcmp(f + 6, local_mac, 6) == 0 && std::memcmp(src, hit, 16) == 0 && hit_in_prefix(dst);
}

#undef ICMP_LOG
#undef ICMP_RX_LOG
