// Packet buffer operations: parse, tag, extend, copy and describe the frame
// a buffer holds. Every read of packet bytes stays within `len`.
#include "pktbuf.h"
#include "pkt_wire.h"

#include <arpa/inet.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vantor-common/qvl-basic/net/SockAddr.h"

namespace {

// Ethertypes in host order, to be compared with what pkt_rd16 returns.
constexpr uint16_t kEthARP = 0x0806;
constexpr uint16_t kEthVLAN = 0x8100;
constexpr uint16_t kEthQinQ = 0x88a8;

// Keeps the bytes in wire order, unlike pkt_rd16; memcpy because packet fields may be unaligned.
uint16_t raw16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// Stores high byte first, which is network order on any host.
void wr16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

bool isVlan(uint16_t ethertype) {
  return ethertype == kEthVLAN || ethertype == kEthQinQ;
}

// Hop-by-hop options, routing, fragment and destination options. Any other value ends the walk and
// is reported as the protocol.
bool isIPv6Extension(uint8_t next) {
  return next == 0 || next == 43 || next == 44 || next == 60;
}

// Steps over the VLAN tags: the L3 offset and the last ethertype (host
// order), or false when a tag runs past the packet.
bool walkTags(const uint8_t* p, int len, int* l3, uint16_t* ethertype) {
  // The caller has checked that the 14-byte Ethernet header is present. Each tag adds 4 bytes, so
  // two tags put the L3 header at 14 + 8 = 22.
  int n = 0;
  uint16_t et = pkt_rd16(p + 12);
  while (isVlan(et)) {
    ++n;
    // Checked before the read, since the next ethertype occupies the last two of these bytes.
    if (len < 14 + 4 * n) return false;
    et = pkt_rd16(p + 12 + 4 * n);
  }
  *l3 = 14 + 4 * n;
  *ethertype = et;
  return true;
}

bool parseIPv4(const uint8_t* p, int len, int l3, bool* fragment, uint8_t* proto, int* l4) {
  if (len < l3 + 20) return false;
  const uint8_t* ip = p + l3;
  const int ihl = ip[0] & 0x0f;
  // The header length counts 4-byte words and is at least 5. A first byte of 0x46 means 24 bytes,
  // which puts L4 at 38 in an untagged frame.
  if ((ip[0] >> 4) != 4 || ihl <= 4 || len < l3 + 4 * ihl) return false;
  // Only the offset bits count, so a first fragment, which still carries the transport header, is
  // not flagged.
  if (fragment) *fragment = (pkt_rd16(ip + 6) & 0x1fff) != 0;
  *proto = ip[9];
  *l4 = l3 + 4 * ihl;
  return true;
}

// `stop_at_fragment`: a fragment header with a non-zero offset ends the walk
// (and sets *fragment); otherwise it is stepped over like the others.
// `frag_word`, when given, receives the offset word of a fragment header
// met on the way, and `frag_seen` becomes true.
bool parseIPv6(const uint8_t* p, int len, int l3, bool* fragment, bool stop_at_fragment, uint8_t* proto,
               int* l4, uint16_t* frag_word = nullptr, bool* frag_seen = nullptr) {
  // The fixed header is 40 bytes with the next-header byte at 6. From there each extension names
  // its successor in its first byte, and every header is checked against `len` before it is read.
  if (len < l3 + 40) return false;
  uint8_t next = p[l3 + 6];
  int pos = l3 + 40;
  while (isIPv6Extension(next)) {
    if (len < pos + 2) return false;
    if (next == 44 && frag_word != nullptr) {
      if (len < pos + 4) return false;
      *frag_word = pkt_rd16(p + pos + 2);
      *frag_seen = true;
    }
    if (next == 44 && stop_at_fragment) {
      // The offset lies in the header's second word.
      if (len < pos + 4) return false;
      // The top 13 bits are the offset; the mask drops two reserved bits and the more-fragments
      // bit.
      const bool later = (pkt_rd16(p + pos + 2) & 0xfff8) != 0;
      *fragment = later;
      // What follows a later fragment's header is payload and not another header. Leaving here
      // reports protocol 44 with *l4 at the fragment header itself.
      if (later) break;
    }
    const uint8_t header = next;
    // The second byte of the other extensions counts 8-byte units beyond the first 8, so a value
    // of 1 means 16 bytes.
    next = p[pos];
    // A fragment header is always 8 bytes; its second byte is reserved, not a length.
    pos += header == 44 ? 8 : 8 + 8 * p[pos + 1];
  }
  // The last step may have jumped past the end. Landing exactly on it is accepted, so the caller
  // must check for room before reading L4 bytes.
  if (len < pos) return false;
  *proto = next;
  *l4 = pos;
  return true;
}

}  // namespace

// malloc runs no constructor, so the fields get their starting values from pkt_reset. Returns null
// when memory is short.
pkt_buf* pkt_alloc() {
  auto* pkt = static_cast<pkt_buf*>(std::malloc(sizeof(pkt_buf)));
  if (pkt) pkt_reset(pkt);
  return pkt;
}

// Copies the metadata and just the `len` bytes of the frame, at the same offset, so headroom and
// alignment carry over. The rest of the target's data area keeps its old content. Source and
// target must be different buffers.
void pkt_copy(const pkt_buf* src, pkt_buf* dst) {
  // A packet may end exactly at the end of the data area: a full-size read
  // (9,064 bytes at offset 64) is a valid packet.
  PKTBUF_ASSERT("util/pktbuf",
                src->len >= 0 && src->offset >= 0 && src->offset + src->len <= PKTBUF_DATA_SIZE);
  dst->src_addr = src->src_addr;
  dst->dst_addr = src->dst_addr;
  dst->in = src->in;
  dst->out = src->out;
  dst->peer_hit = src->peer_hit;
  dst->flags = src->flags;
  dst->tos = src->tos;
  dst->offset = src->offset;
  dst->len = src->len;
  std::memcpy(dst->data + src->offset, src->data + src->offset, static_cast<size_t>(src->len));
}

// Each output pointer may be null. The ethertype is handed out in network order, while the offsets
// count from the frame's start. A frame that is not IP returns true with only ethertype and L3
// offset set, so callers must check the ethertype before using the other outputs. On false, those
// first two may already be written.
bool pkt_parse(const pkt_buf* pkt, uint16_t* ethertype, int* l3_offset, bool* fragment, uint8_t* l4_proto,
               int* l4_offset) {
  // 14 bytes of Ethernet and 20 of the smallest IPv4 header.
  if (pkt->len < 34) return false;
  const uint8_t* p = pkt_cdata(pkt, 0);
  int l3;
  uint16_t et;
  if (!walkTags(p, pkt->len, &l3, &et)) return false;
  if (ethertype) *ethertype = raw16(p + l3 - 2);
  if (l3_offset) *l3_offset = l3;
  uint8_t proto = 0;
  int l4 = 0;
  bool frag = false;
  if (et == kEthIPv4) {
    if (!parseIPv4(p, pkt->len, l3, &frag, &proto, &l4)) return false;
  } else if (et == kEthIPv6) {
    // Asking for `fragment` also changes the IPv6 walk: it then stops at a later fragment. Without
    // it the walk steps over the fragment header and reports the protocol named there.
    if (!parseIPv6(p, pkt->len, l3, &frag, fragment != nullptr, &proto, &l4)) return false;
  } else {
    return true;
  }
  if (fragment) *fragment = frag;
  if (l4_proto) *l4_proto = proto;
  if (l4_offset) *l4_offset = l4;
  return true;
}

// True when the frame is IP and carries `proto`; 0 matches any IP packet. The offsets are also set
// when the protocol differs, so only the return value tells of a match.
bool is_ip_proto(const pkt_buf* pkt, uint8_t proto, int* l3_offset, int* l4_offset) {
  if (pkt->len < 34) return false;
  const uint8_t* p = pkt_cdata(pkt, 0);
  int l3;
  uint16_t et;
  if (!walkTags(p, pkt->len, &l3, &et)) return false;
  if (l3_offset) *l3_offset = l3;
  uint8_t found = 0;
  int l4 = 0;
  if (et == kEthIPv4) {
    if (!parseIPv4(p, pkt->len, l3, nullptr, &found, &l4)) return false;
  } else if (et == kEthIPv6) {
    if (!parseIPv6(p, pkt->len, l3, nullptr, false, &found, &l4)) return false;
  } else {
    return false;
  }
  if (l4_offset) *l4_offset = l4;
  return proto == 0 || proto == found;
}

// Separates whole packets, first fragments and later ones. Anything that cannot be parsed as IP
// counts as PKT_NOT_IP, truncated headers included.
int pkt_fragment_kind(const pkt_buf* pkt) {
  if (pkt->len < 34) return PKT_NOT_IP;
  const uint8_t* p = pkt_cdata(pkt, 0);
  int l3;
  uint16_t et;
  if (!walkTags(p, pkt->len, &l3, &et)) return PKT_NOT_IP;
  uint16_t word = 0;
  if (et == kEthIPv4) {
    bool frag;
    uint8_t proto;
    int l4;
    if (!parseIPv4(p, pkt->len, l3, &frag, &proto, &l4)) return PKT_NOT_IP;
    word = pkt_rd16(p + l3 + 6) & 0x3fff;  // MF and the offset; DF does not matter
    if (word == 0) return PKT_UNFRAGMENTED;
    // 0x2000 is more-fragments with offset 0. The last piece of a packet may read 0x00b9, offset
    // 185 * 8 = 1480, and counts as later although its flag is clear.
    return word == 0x2000 ? PKT_FIRST_FRAGMENT : PKT_LATER_FRAGMENT;
  }
  if (et != kEthIPv6) return PKT_NOT_IP;
  bool frag = false;
  uint8_t proto;
  int l4;
  bool seen = false;
  if (!parseIPv6(p, pkt->len, l3, &frag, false, &proto, &l4, &word, &seen)) return PKT_NOT_IP;
  // An atomic fragment (offset 0, no more fragments) is a whole packet.
  if (!seen || (word & 0xfff9) == 0) return PKT_UNFRAGMENTED;
  // Offset in the top 13 bits, M in the lowest.
  return (word & 0xfff9) == 0x0001 ? PKT_FIRST_FRAGMENT : PKT_LATER_FRAGMENT;
}

// Puts a new outermost tag on the frame and returns 0, or -1 with the packet unchanged when it is
// shorter than the two MAC addresses or has no room. At offset 64 and length 60 the result is
// offset 60 and length 64.
int pkt_push_vlan(pkt_buf* pkt, uint16_t vid) {
  if (pkt->len < 12) return -1;
  // The tag grows the frame towards the front. Without 4 bytes of headroom the whole frame first
  // moves up by 4, which needs that much space behind it.
  if (pkt->offset < 4) {
    if (pkt->offset + pkt->len + 4 > PKTBUF_DATA_SIZE) return -1;
    std::memmove(pkt->data + pkt->offset + 4, pkt->data + pkt->offset, static_cast<size_t>(pkt->len));
    pkt->offset += 4;
  }
  // Must be read before the frame grows, while byte 12 still holds the old ethertype.
  const bool tagged = pkt->len >= 14 && isVlan(pkt_rd16(pkt_cdata(pkt, 12)));
  pkt->offset -= 4;
  pkt->len += 4;
  uint8_t* p = pkt_data(pkt, 0);
  // Moves only the MAC addresses to the new start, which opens bytes 12 to 15 for the tag. The
  // ranges overlap, hence memmove.
  std::memmove(p, p + 4, 12);
  wr16(p + 12, tagged ? kEthQinQ : kEthVLAN);
  // Written as the whole control word, so priority bits set in `vid` end up in the tag.
  wr16(p + 14, vid);
  return 0;
}

// Removes the outermost tag by sliding the MAC addresses over it, and returns its VLAN ID.
uint16_t pkt_pop_vlan(pkt_buf* pkt) {
  // The tag's control word must be inside the packet.
  if (pkt->len < 16) return 0;
  uint8_t* p = pkt_data(pkt, 0);
  if (!isVlan(pkt_rd16(p + 12))) return 0;
  const uint16_t tci = pkt_rd16(p + 14);
  std::memmove(p + 4, p, 12);
  pkt->offset += 4;
  pkt->len -= 4;
  // Drops the priority bits: 0x6064 gives 0x064, which is 100. A tag with ID 0 is removed too, so
  // 0 alone does not show whether the frame had a tag.
  return tci & 0x0fff;
}

// Puts an IP and a UDP header in front of the payload, built from the buffer's stored addresses
// and ports. Returns the bytes added, 28 for IPv4 (20 + 8) or 48 for IPv6 (40 + 8), or 0 with the
// packet unchanged when the family is another one or the room is short.
int pkt_insert_fake_l34_headers(pkt_buf* pkt) {
  int size;
  if (pkt->src_addr.sin6_family == AF_INET) {
    size = 28;
  } else if (pkt->src_addr.sin6_family == AF_INET6) {
    size = 48;
  } else {
    return 0;
  }
  if (pkt->offset < size) {
    if (pkt->len + size + 14 > PKTBUF_DATA_SIZE) return 0;
    // The payload moves far enough back to leave 14 more bytes, the size of an Ethernet header,
    // before the new ones. For IPv4 it lands at 42 and the headers fill 14 to 41.
    std::memmove(pkt->data + size + 14, pkt->data + pkt->offset, static_cast<size_t>(pkt->len));
    pkt->offset = size + 14;
  }
  uint8_t* h = pkt->data + pkt->offset - size;
  // Fields not set below stay zero, the checksums among them.
  std::memset(h, 0, static_cast<size_t>(size));
  uint8_t* udp;
  if (size == 28) {
    const auto* src = reinterpret_cast<const sockaddr_in*>(&pkt->src_addr);
    const auto* dst = reinterpret_cast<const sockaddr_in*>(&pkt->dst_addr);
    h[0] = 0x45;
    // pkt->len is still the payload's length here, so the header sizes are added by hand. The IPv4
    // field counts its own header, while the IPv6 one below counts only what follows it.
    wr16(h + 2, static_cast<uint16_t>(pkt->len + 28));
    h[8] = 64;
    h[9] = 17;
    std::memcpy(h + 12, &src->sin_addr, 4);
    std::memcpy(h + 16, &dst->sin_addr, 4);
    udp = h + 20;
  } else {
    h[0] = 0x60;
    wr16(h + 4, static_cast<uint16_t>(pkt->len + 8));
    h[6] = 17;
    h[7] = 64;
    std::memcpy(h + 8, &pkt->src_addr.sin6_addr, 16);
    std::memcpy(h + 24, &pkt->dst_addr.sin6_addr, 16);
    udp = h + 40;
  }
  // Both ports are stored in network order already; the two families keep
  // the port at the same place.
  std::memcpy(udp, &pkt->src_addr.sin6_port, 2);
  std::memcpy(udp + 2, &pkt->dst_addr.sin6_port, 2);
  wr16(udp + 4, static_cast<uint16_t>(pkt->len + 8));
  // Done last, because the length fields and addresses above are worked out from the old offset
  // and length.
  pkt->offset -= size;
  pkt->len += size;
  return size;
}

namespace {

// Appends whole pieces; the first piece that does not fit ends the text.
class Text {
 public:
  Text(char* buf, size_t size) : buf_(buf), size_(size) {
    if (size_) buf_[0] = '\0';
  }
  // The format string is argument 2, since `this` counts as argument 1.
  __attribute__((format(printf, 2, 3))) void add(const char* fmt, ...) {
    if (full_ || size_ == 0) return;
    char piece[256];
    va_list args;
    va_start(args, fmt);
    const int n = std::vsnprintf(piece, sizeof piece, fmt, args);
    va_end(args);
    // The 1 is for the terminator. After one piece is refused, `full_` blocks later and shorter
    // ones too, so the text is cut at the end and never has a gap.
    if (n < 0 || used_ + static_cast<size_t>(n) + 1 > size_) {
      full_ = true;
      return;
    }
    // Copies the terminator along, so the buffer is a valid string after every add.
    std::memcpy(buf_ + used_, piece, static_cast<size_t>(n) + 1);
    used_ += static_cast<size_t>(n);
  }

 private:
  char* buf_;
  size_t size_;
  size_t used_ = 0;
  bool full_ = false;
};

const char* mac(const uint8_t* p, char* buf) {
  // 17 characters of address and the terminator; `buf` must have room for 18.
  return macaddr_to_str(p, buf, 18);
}

const char* ip4(const uint8_t* p, char* buf) {
  return inet_ntop(AF_INET, p, buf, INET_ADDRSTRLEN);
}

const char* ip6(const uint8_t* p, char* buf) {
  return inet_ntop(AF_INET6, p, buf, INET6_ADDRSTRLEN);
}

// `avail` counts the bytes from `l4` on and guards the reads of each protocol; `len` only goes
// into the messages. GRE needs no check, as none of its bytes are read.
void decodeTransport(Text& t, const uint8_t* l4, int avail, uint8_t proto, unsigned len) {
  switch (proto) {
    case 1:
      if (avail < 28) return t.add("ICMP header truncated, pkt->len=%u", len);
      return t.add("ICMP %u, %u", l4[0], l4[1]);
    case 6:
      if (avail < 20) return t.add("TCP header truncated, pkt->len=%u", len);
      return t.add("TCP %u->%u", pkt_rd16(l4), pkt_rd16(l4 + 2));
    case 17:
      if (avail < 8) return t.add("UDP header truncated, pkt->len=%u", len);
      return t.add("UDP %u->%u", pkt_rd16(l4), pkt_rd16(l4 + 2));
    case 47:
      return t.add("GRE");
    case 58:
      if (avail < 8) return t.add("ICMP6 header truncated, pkt->len=%u", len);
      t.add("ICMP6 %u, %u", l4[0], l4[1]);
      // Echo request and reply carry their sequence number at byte 6.
      if (l4[0] == 128 || l4[0] == 129) t.add(" seq=%u", pkt_rd16(l4 + 6));
      return;
    default:
      return t.add("Unhandled IP protocol %u", proto);
  }
}

}  // namespace

// Describes the frame layer by layer in one line, checking before each layer that its bytes are
// there. A short frame keeps the text decoded so far, followed by a note on what was truncated.
// The return value is the caller's own buffer.
char* pkt_decode_buf(const pkt_buf* pkt, char* text, size_t size) {
  Text t(text, size);
  const unsigned len = static_cast<unsigned>(pkt->len);
  if (pkt->offset & 1) {
    t.add("Packet not aligned");
    return text;
  }
  if (pkt->len < 14) {
    t.add("Ethernet header truncated, pkt->len=%u", len);
    return text;
  }
  const uint8_t* p = pkt_cdata(pkt, 0);
  // Each address within one add needs its own buffer, as all are formatted before the text is
  // copied. Later calls may reuse them.
  char a[INET6_ADDRSTRLEN], b[INET6_ADDRSTRLEN], c[INET6_ADDRSTRLEN], d[INET6_ADDRSTRLEN];
  t.add("%s->%s ", mac(p + 6, a), mac(p, b));
  int pos = 12;
  uint16_t et = pkt_rd16(p + pos);
  // At most three tags are printed; a fourth ends up as an unhandled ether_type.
  for (int tags = 0; tags < 3 && isVlan(et); ++tags) {
    // `pos` is at the tag's ethertype, so 6 bytes cover it, the control word and the next
    // ethertype.
    if (pkt->len < pos + 6) {
      t.add("VLAN tag truncated, pkt->len=%u", len);
      return text;
    }
    t.add(".%u ", pkt_rd16(p + pos + 2) & 0x0fffu);
    pos += 4;
    et = pkt_rd16(p + pos);
  }
  const int l3 = pos + 2;
  const int avail = pkt->len - l3;
  const uint8_t* h = p + l3;
  if (et == kEthARP) {
    // The size of ARP for Ethernet and IPv4; the addresses print as sender MAC and IP, then target
    // MAC and IP.
    if (avail < 28) {
      t.add("ARP header truncated, pkt->len=%u", len);
      return text;
    }
    const unsigned op = pkt_rd16(h + 6);
    char e[18], f[18];
    if (op == 1) {
      t.add("ARP REQ %s %s %s %s", mac(h + 8, e), ip4(h + 14, a), mac(h + 18, f), ip4(h + 24, b));
    } else if (op == 2) {
      t.add("ARP REPLY %s %s %s %s", mac(h + 8, e), ip4(h + 14, a), mac(h + 18, f), ip4(h + 24, b));
    } else {
      t.add("ARP op%u %s %s %s %s", op, mac(h + 8, e), ip4(h + 14, a), mac(h + 18, f), ip4(h + 24, b));
    }
  } else if (et == kEthIPv4) {
    if (avail < 20) {
      t.add("IPv4 header truncated, pkt->len=%u", len);
      return text;
    }
    t.add("IPv4 %s->%s ", ip4(h + 12, a), ip4(h + 16, b));
    decodeTransport(t, h + 20, avail - 20, h[9], len);
  } else if (et == kEthIPv6) {
    if (avail < 40) {
      t.add("IPv6 header truncated, pkt->len=%u", len);
      return text;
    }
    t.add("IPv6 %s->%s hl=%u ", ip6(h + 8, c), ip6(h + 24, d), h[7]);
    decodeTransport(t, h + 40, avail - 40, h[6], len);
  } else {
    t.add("Unhandled ether_type 0x%04x", et);
  }
  return text;
}

const char* pkt_decode(const pkt_buf* pkt) {
  // One buffer for the whole process, overwritten by the next call. Use pkt_decode_buf with an own
  // buffer to keep a result or to decode in several threads.
  static char text[200];
  return pkt_decode_buf(pkt, text, sizeof text);
}

void dump_pkt_wireshark_hex(const pkt_buf* pkt) {
  const uint8_t* p = pkt->len > 0 ? pkt_cdata(pkt, 0) : nullptr;
  for (int i = 0; i < pkt->len; ++i) {
    // Each row starts with its offset and holds 8 bytes, so a 10-byte packet gives rows 000000 and
    // 000008.
    if (i % 8 == 0) std::fprintf(stderr, "\n%06x", i);
    std::fprintf(stderr, " %02x", p[i]);
  }
  std::fprintf(stderr, "\n\n");
}

// Reads one frame to the buffer's current offset and returns its length. 0 means nothing was
// waiting, -1 is an error with errno left for the caller, and PKT_READ_TOO_LONG is a frame that
// did not fit.
int pkt_read_frame(int fd, pkt_buf* pkt) {
  // A frame longer than the room lands partly in the spill area (or is
  // reported with its whole length), so a cut frame is always seen.
  uint8_t spill[64];
  const int room = pkt_room(pkt);
  iovec iov[2] = {{pkt->data + pkt->offset, static_cast<size_t>(room)}, {spill, sizeof spill}};
  const ssize_t n = readv(fd, iov, 2);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
  // With room for 9064 bytes, a frame of 9100 spills 36 and n exceeds the room. One of exactly
  // 9064 is accepted. The length is set to 0 so that the cut frame is not processed as a packet.
  if (n > room) {
    pkt->len = 0;
    return PKT_READ_TOO_LONG;
  }
  pkt->len = static_cast<int>(n);
  return pkt->len;
}
