/*
 * Cuts a TCP super-frame into frames of its segment size, completes checksums left undone, and
 * joins consecutive TCP segments into one super-frame. For cutting, offload_frame_parse does the
 * bounds checks once, and offload_frame_segment then builds frame after frame relying on them. For
 * joining, tcp_segment_parse describes a candidate, tcp_segment_follows decides whether it extends
 * the run, and tcp_super_frame_headers writes the headers for the joined payload. Nothing is kept
 * between calls, but an offload_frame points into the caller's bytes, which must stay unchanged
 * until its last segment is written.
 */
#include "io/sockets-select/tap_offload.h"

#include <endian.h>

#include <algorithm>
#include <cstring>

#include "pkt_wire.h"
#include "usermode/hip_icmp.h"

namespace {

constexpr uint16_t kTapOffloadEthVlan = 0x8100;
constexpr uint8_t kTcp = 6;
constexpr uint8_t kTcpFin = 0x01, kTcpPsh = 0x08, kTcpAck = 0x10, kTcpCwr = 0x80;

uint32_t rd32(const uint8_t* p) {
  // The casts come before the shifts: a byte of 0x80 or more, promoted to int and shifted by 24,
  // would not fit a signed int.
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void wr16_tap_offload(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void wr32(uint8_t* p, uint32_t v) {
  wr16_tap_offload(p, v >> 16);
  wr16_tap_offload(p + 2, v);
}

// The sum of the TCP pseudo-header of a segment `tcp_len` bytes long.
uint32_t pseudo_sum(const uint8_t* ip, bool v6, uint32_t tcp_len) {
  // Source and destination lie side by side, so one range covers both addresses: 32 bytes from
  // offset 8 in IPv6, 8 bytes from offset 12 in IPv4.
  uint32_t sum = v6 ? csum_add(0, ip + 8, 32) : csum_add(0, ip + 12, 8);
  return sum + kTcp + (tcp_len >> 16) + (tcp_len & 0xFFFF);
}

void ip4_header_checksum(uint8_t* ip) {
  // The field lies inside the summed header and has to count as zero while the sum is taken.
  ip[10] = ip[11] = 0;
  const uint16_t c = ip_fast_csum(ip, 5);
  std::memcpy(ip + 10, &c, 2);
}

}  // namespace

vnet_hdr vnet_hdr_read(const uint8_t* b) {
  vnet_hdr h;
  std::memcpy(&h, b, sizeof h);
  h.hdr_len = le16toh(h.hdr_len);
  h.gso_size = le16toh(h.gso_size);
  h.csum_start = le16toh(h.csum_start);
  h.csum_offset = le16toh(h.csum_offset);
  return h;
}

void vnet_hdr_write(const vnet_hdr& h, uint8_t* b) {
  vnet_hdr le = h;
  le.hdr_len = htole16(h.hdr_len);
  le.gso_size = htole16(h.gso_size);
  le.csum_start = htole16(h.csum_start);
  le.csum_offset = htole16(h.csum_offset);
  std::memcpy(b, &le, sizeof le);
}

uint32_t csum_add(uint32_t sum, const uint8_t* p, size_t n) {
  // Native 32-bit words into a wide sum; the ones' complement sum of
  // swapped words is the swapped sum, so one swap at the end suffices.
  uint64_t acc = 0;
  // Summed in pieces, every range but the last must have an even length, because an odd tail is
  // padded with a zero byte. On a little-endian host the bytes 01 02 03 give 0x0201 + 0x0003 =
  // 0x0204, swapped to 0x0402, which is 0x0102 + 0x0300.
  for (; n >= 16; p += 16, n -= 16) {
    uint32_t w[4];
    std::memcpy(w, p, 16);
    acc += static_cast<uint64_t>(w[0]) + w[1] + w[2] + w[3];
  }
  for (; n >= 4; p += 4, n -= 4) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    acc += w;
  }
  if (n >= 2) {
    uint16_t w;
    std::memcpy(&w, p, 2);
    acc += w;
    p += 2;
    n -= 2;
  }
  if (n == 1) {
    const uint8_t tail[2] = {p[0], 0};
    uint16_t w;
    std::memcpy(&w, tail, 2);
    acc += w;
  }
  while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
  return sum + be16toh(static_cast<uint16_t>(acc));
}

uint16_t csum_fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  // One fold may carry again, hence the loop: 0x1FFFF becomes 0x10000, then 1.
  return static_cast<uint16_t>(sum);
}

bool offload_frame_parse(const uint8_t* hdr, const uint8_t* frame, uint32_t len, uint32_t max_out,
                         offload_frame* f) {
  *f = offload_frame{};
  f->data = frame;
  f->len = len;
  f->hdr = vnet_hdr_read(hdr);
  f->segments = 1;
  // The ECN bit does not change how a frame is cut; offload_frame_segment deals with CWR itself.
  const uint8_t type = f->hdr.gso_type & static_cast<uint8_t>(~VNET_GSO_ECN);
  if (type == VNET_GSO_NONE) {
    if (len == 0 || len > max_out) return false;
    if ((f->hdr.flags & VNET_F_NEEDS_CSUM) == 0) return true;
    const uint32_t at = static_cast<uint32_t>(f->hdr.csum_start) + f->hdr.csum_offset;
    return f->hdr.csum_start < len && at + 2 <= len;
  }
  // A zero gso_size is refused here because the segment size is a divisor below.
  if ((type != VNET_GSO_TCPV4 && type != VNET_GSO_TCPV6) || len < 14 || f->hdr.gso_size == 0) return false;
  f->v6 = type == VNET_GSO_TCPV6;
  uint32_t l3 = 14;
  uint16_t eth = pkt_rd16(frame + 12);
  if (eth == kTapOffloadEthVlan) {
    if (len < 18) return false;
    eth = pkt_rd16(frame + 16);
    l3 = 18;
  }
  uint32_t ip_end;
  uint32_t l4;
  if (!f->v6) {
    if (eth != kEthIPv4 || len < l3 + 20 || (frame[l3] >> 4) != 4 || frame[l3 + 9] != kTcp) return false;
    const uint32_t ihl = (frame[l3] & 0x0Fu) * 4;
    // The mask covers the more-fragments bit and the fragment offset; a set don't-fragment bit
    // passes.
    if (ihl < 20 || (pkt_rd16(frame + l3 + 6) & 0x3FFF) != 0) return false;
    ip_end = l3 + pkt_rd16(frame + l3 + 2);
    l4 = l3 + ihl;
  } else {
    if (eth != kEthIPv6 || len < l3 + 40 || (frame[l3] >> 4) != 6 || frame[l3 + 6] != kTcp) return false;
    ip_end = l3 + 40 + pkt_rd16(frame + l3 + 4);
    l4 = l3 + 40;
  }
  // The end comes from the IP length, not the frame's, so trailing Ethernet padding is never cut
  // into a segment as payload.
  if (ip_end > len || l4 + 20 > ip_end) return false;
  const uint32_t headers = l4 + (frame[l4 + 12] >> 4) * 4u;
  // A super-frame without payload is refused, which keeps `seg` at 1 or more.
  if (headers < l4 + 20 || headers >= ip_end) return false;
  const uint32_t payload = ip_end - headers;
  const uint32_t seg = std::min<uint32_t>(f->hdr.gso_size, payload);
  if (headers + seg > max_out) return false;
  f->len = ip_end;
  f->l3 = l3;
  f->l4 = l4;
  f->headers = headers;
  f->seg_size = seg;
  // Rounded up: 3000 payload bytes at a gso_size of 1400 give 4399 / 1400 = 3 frames, carrying
  // 1400, 1400 and 200 bytes.
  f->segments = (payload + seg - 1) / seg;
  return true;
}

uint32_t offload_frame_segment(const offload_frame& f, uint32_t index, uint8_t* out) {
  // The parse leaves `headers` at 0 for a frame without GSO, which is copied whole.
  if (f.headers == 0) {
    std::memcpy(out, f.data, f.len);
    if ((f.hdr.flags & VNET_F_NEEDS_CSUM) != 0) {
      // The field holds the pseudo-header's sum already.
      const uint32_t at = static_cast<uint32_t>(f.hdr.csum_start) + f.hdr.csum_offset;
      const uint16_t c =
          static_cast<uint16_t>(~csum_fold(csum_add(0, out + f.hdr.csum_start, f.len - f.hdr.csum_start)));
      // Zero and 0xFFFF are equal in ones' complement, but UDP reads a zero field as "no
      // checksum".
      wr16_tap_offload(out + at, c == 0 ? 0xFFFF : c);
    }
    return f.len;
  }
  // `index` must be below f.segments, or the subtraction for `n` wraps. In the 3000-byte example,
  // index 2 gives offset 2800 and the remaining 200 bytes.
  const uint32_t off = index * f.seg_size;
  const uint32_t n = std::min(f.seg_size, f.len - f.headers - off);
  const bool last = index + 1 == f.segments;
  std::memcpy(out, f.data, f.headers);
  std::memcpy(out + f.headers, f.data + f.headers + off, n);
  uint8_t* ip = out + f.l3;
  if (!f.v6) {
    wr16_tap_offload(ip + 2, f.headers - f.l3 + n);
    wr16_tap_offload(ip + 4, pkt_rd16(ip + 4) + index);
    ip4_header_checksum(ip);
  } else {
    wr16_tap_offload(ip + 4, f.headers - f.l3 - 40 + n);
  }
  uint8_t* tcp = out + f.l4;
  wr32(tcp + 4, rd32(tcp + 4) + off);
  // FIN and PSH belong to the end of the data, so only the last frame keeps them; CWR stays on the
  // first alone.
  if (!last) tcp[13] &= static_cast<uint8_t>(~(kTcpFin | kTcpPsh));
  if (index > 0) tcp[13] &= static_cast<uint8_t>(~kTcpCwr);
  const uint32_t tcp_len = f.headers - f.l4 + n;
  tcp[16] = tcp[17] = 0;
  wr16_tap_offload(tcp + 16,
                   static_cast<uint16_t>(~csum_fold(csum_add(pseudo_sum(ip, f.v6, tcp_len), tcp, tcp_len))));
  return f.headers + n;
}

bool tcp_segment_parse(const uint8_t* frame, uint32_t len, tcp_segment* s) {
  if (len < 14 + 40) return false;
  const uint16_t eth = pkt_rd16(frame + 12);
  const uint8_t* ip = frame + 14;
  *s = tcp_segment{};
  s->l3 = 14;
  if (eth == kEthIPv4) {
    // No options and no fragments: the kernel's own joining takes no more.
    if (ip[0] != 0x45 || ip[9] != kTcp || (pkt_rd16(ip + 6) & 0x3FFF) != 0 || 14u + pkt_rd16(ip + 2) != len)
      return false;
    s->l4 = 14 + 20;
  } else if (eth == kEthIPv6) {
    if ((ip[0] >> 4) != 6 || ip[6] != kTcp || 14u + 40 + pkt_rd16(ip + 4) != len) return false;
    s->l4 = 14 + 40;
    s->v6 = true;
  } else {
    return false;
  }
  if (s->l4 + 20 > len) return false;
  const uint8_t* tcp = frame + s->l4;
  s->headers = s->l4 + (tcp[12] >> 4) * 4u;
  // A bare ACK has no payload to join and is refused.
  if (s->headers < s->l4 + 20 || s->headers >= len) return false;
  if ((tcp[13] & ~kTcpPsh) != kTcpAck) return false;
  // A damaged segment is not vouched for by a joined frame's checksum.
  const uint32_t tcp_len = len - s->l4;
  // Summed with its checksum in place, an intact segment folds to 0xFFFF.
  if (csum_fold(csum_add(pseudo_sum(ip, s->v6, tcp_len), tcp, tcp_len)) != 0xFFFF) return false;
  s->payload = len - s->headers;
  s->seq = rd32(tcp + 4);
  s->psh = (tcp[13] & kTcpPsh) != 0;
  return true;
}

bool tcp_segment_follows(const uint8_t* first, const tcp_segment& fs, const tcp_segment& ps,
                         const uint8_t* next, const tcp_segment& ns) {
  // The kernel cuts at one fixed size, so a segment shorter than the first can only end a run, as
  // can one with PSH.
  if (fs.v6 != ns.v6 || fs.headers != ns.headers || ps.psh || ps.payload != fs.payload ||
      ns.payload > fs.payload || ns.seq != ps.seq + ps.payload)
    return false;
  auto same = [&](uint32_t from, uint32_t to) {
    return std::memcmp(first + from, next + from, to - from) == 0;
  };
  const uint32_t ip = fs.l3, tcp = fs.l4;
  // The gaps are the fields allowed to differ: lengths, IPv4 id and checksum, then TCP sequence
  // number, flags and checksum.
  const bool ip_same = fs.v6 ? same(ip, ip + 4) && same(ip + 6, ip + 40)
                             : same(ip, ip + 2) && same(ip + 6, ip + 10) && same(ip + 12, ip + 20);
  return same(0, 14) && ip_same && same(tcp, tcp + 4) && same(tcp + 8, tcp + 13) &&
         same(tcp + 14, tcp + 16) && same(tcp + 18, fs.headers);
}

void tcp_super_frame_headers(const uint8_t* first, const tcp_segment& fs, uint32_t payload_total, bool psh,
                             uint8_t* vhdr, uint8_t* headers) {
  std::memcpy(headers, first, fs.headers);
  uint8_t* ip = headers + fs.l3;
  if (!fs.v6) {
    // The length field has 16 bits, so the caller must bound `payload_total`.
    wr16_tap_offload(ip + 2, fs.headers - fs.l3 + payload_total);
    ip4_header_checksum(ip);
  } else {
    wr16_tap_offload(ip + 4, fs.headers - fs.l3 - 40 + payload_total);
  }
  uint8_t* tcp = headers + fs.l4;
  if (psh) tcp[13] |= kTcpPsh;
  // Left to the kernel: the field carries the pseudo-header's sum.
  wr16_tap_offload(tcp + 16, csum_fold(pseudo_sum(ip, fs.v6, fs.headers - fs.l4 + payload_total)));
  vnet_hdr h{};
  h.flags = VNET_F_NEEDS_CSUM;
  h.gso_type = fs.v6 ? VNET_GSO_TCPV6 : VNET_GSO_TCPV4;
  h.hdr_len = static_cast<uint16_t>(fs.headers);
  h.gso_size = static_cast<uint16_t>(fs.payload);
  h.csum_start = static_cast<uint16_t>(fs.l4);
  h.csum_offset = 16;
  vnet_hdr_write(h, vhdr);
}
