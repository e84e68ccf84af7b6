/*
 * Turns a received frame into a comparable flow key and derives the key's reverse, text, hash and
 * order. Building takes the MAC pair and the entry point first, then lets the packet parser locate
 * the inner headers; direct reads of frame bytes go through one bounds check. A field that cannot
 * be read keeps its default, so even a truncated frame yields a key. Equality and ordering walk
 * the same set of fields, and a field added to the key must join both or distinct flows would
 * share a cached decision.
 */
#include "util/cfg-qvl/PolicyKey.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>
#include <ios>
#include <ostream>
#include <string>
#include <utility>

#include "pkt_wire.h"
#include "pktbuf.h"
#include "util/cfg-qvl/PolicyEntry.h"

namespace {

constexpr uint16_t kEthARP = 0x0806;
constexpr uint8_t kICMPv6 = 58;
constexpr uint8_t kNeighborSolicitation = 135;

// `n` bytes at frame offset `at`, or null when they do not all lie inside
// the frame: the frame's length, not the buffer's size, is the limit.
const uint8_t* frameBytes(const pkt_buf* pkt, int at, int n) {
  // Subtracting from the length, instead of adding to `at`, cannot overflow. In a 60-byte frame,
  // 20 bytes at offset 40 fit (40 > 40 is false), while at offset 41 the result is null.
  if (at < 0 || n < 0 || pkt->len < 0 || at > pkt->len - n) return nullptr;
  return pkt_cdata(pkt, at);
}

// The mix depends on order: feeding the source before the destination generally gives another hash
// than the reverse, so the two directions of a flow do not collide as a matter of course.
uint64_t combine(uint64_t h, uint64_t v) {
  return h ^ (v + 0x9e3779b9ULL + (h << 6) + (h >> 2));
}

uint64_t hashIn6(const uint8_t* b) {
  uint64_t w[2];
  std::memcpy(w, b, sizeof w);
  return combine(combine(0, w[0]), w[1]);
}

// The six bytes are copied out as four and two, since a direct load through a cast pointer could
// be misaligned.
uint64_t hashMac(const MACAddress& m) {
  uint32_t head;
  uint16_t tail;
  std::memcpy(&head, m.bytes(), 4);
  std::memcpy(&tail, m.bytes() + 4, 2);
  return combine(combine(0, head), tail);
}

uint64_t hashIP(const IPAddress& a) {
  if (a.addressFamily() == AF_INET) {
    uint32_t w;
    std::memcpy(&w, a.bytes(), 4);
    return combine(0, w);
  }
  if (a.addressFamily() == AF_INET6) return hashIn6(a.bytes());
  return 0;
}

int compareBytes(const void* a, const void* b, size_t n) {
  return std::memcmp(a, b, n);
}

}  // namespace

PolicyKey PolicyKey::build_policy_key(const pkt_buf* pkt) {
  PolicyKey key;
  if (const uint8_t* dst = frameBytes(pkt, 0, 6)) key.mac_dst = MACAddress(dst);
  if (const uint8_t* src = frameBytes(pkt, 6, 6)) key.mac_src = MACAddress(src);
  // A group id of 0 or more means a local port, and `hit` then stays zero. Otherwise -1 marks the
  // frame as a peer's and `hit` tells which peer.
  if (pkt->in.port_group_id >= 0) {
    key.pg_id = pkt->in.port_group_id;
  } else {
    key.pg_id = -1;
    key.hit = pkt->peer_hit;
  }

  uint16_t ethertype = 0;
  int l3 = 0;
  uint8_t proto = 0;
  int l4 = 0;
  if (!pkt_parse(pkt, &ethertype, &l3, nullptr, &proto, &l4)) {
    key.ethertype = ethertype;  // as far as the parser got
    return key;
  }
  key.ethertype = ethertype;
  // An untagged Ethernet header is 14 bytes and one VLAN tag adds 4, so 18 means exactly one tag.
  // The low 12 bits are the VLAN id: a tag value of 0x6064 gives 0x064, VLAN 100.
  if (l3 == 18) {
    if (const uint8_t* tci = frameBytes(pkt, 14, 2))
      key.vlan_id = static_cast<uint16_t>(pkt_rd16(tci) & 0x0fff);
  }

  switch (ntohs(ethertype)) {
    case kEthIPv4:
      if (const uint8_t* ip = frameBytes(pkt, l3, 20)) {
        key.ip_src = IPAddress(AF_INET, ip + 12);
        key.ip_dst = IPAddress(AF_INET, ip + 16);
      }
      break;
    case kEthIPv6:
      if (const uint8_t* ip = frameBytes(pkt, l3, 40)) {
        key.ip_src = IPAddress(AF_INET6, ip + 8);
        key.ip_dst = IPAddress(AF_INET6, ip + 24);
        // Only a solicitation that cannot have been routed (hop limit 255)
        // resolves an address on this link.
        if (proto != kICMPv6 || ip[7] != 255) break;
        const uint8_t* icmp = frameBytes(pkt, l4, 2);
        if (icmp == nullptr || icmp[0] != kNeighborSolicitation || icmp[1] != 0) break;
        key.addr_resolution = 1;
        // The IPv6 destination of a solicitation is normally a multicast group, so the target, 8
        // bytes into the ICMPv6 message, replaces it. If the target is cut off, both addresses are
        // cleared and only the resolution mark remains.
        if (const uint8_t* target = frameBytes(pkt, l4 + 8, 16)) {
          key.ip_dst = IPAddress(AF_INET6, target);
        } else {
          key.ip_src = IPAddress();
          key.ip_dst = IPAddress();
        }
      }
      break;
    case kEthARP:
      key.addr_resolution = 1;
      // For IPv4 over Ethernet the sender's address lies at offset 14 and the target's at 24.
      if (const uint8_t* arp = frameBytes(pkt, l3, 28)) {
        key.ip_src = IPAddress(AF_INET, arp + 14);
        key.ip_dst = IPAddress(AF_INET, arp + 24);
      }
      break;
    default:
      break;
  }
  return key;
}

// Address resolution counts as unicast even though its frames are usually broadcast or multicast,
// because it asks about a single host.
bool PolicyKey::isUnicast() const {
  if (ip_dst.isUnicast() && mac_dst.isUnicast()) return true;
  return addr_resolution != 0;
}

// `ethertype` and `vlan_id` carry over unchanged. The resolution mark is dropped, so inverting
// twice does not restore a resolution key.
PolicyKey PolicyKey::invert(int pg) const {
  PolicyKey k = *this;
  k.pg_id = pg;
  k.hit = in6_addr{};
  std::swap(k.mac_src, k.mac_dst);
  std::swap(k.ip_src, k.ip_dst);
  k.addr_resolution = 0;
  return k;
}

PolicyKey PolicyKey::invert(const in6_addr& peer) const {
  PolicyKey k = invert(-1);
  k.hit = peer;
  return k;
}

// The caller's stream flags are put back at the end, because the EtherType is printed in hex. It
// is converted to host order first, so IPv4 reads 0x800.
void PolicyKey::log(std::ostream& out, bool quoted) const {
  const char* q = quoted ? "\"" : "";
  const std::ios_base::fmtflags flags = out.flags();
  if (!quoted) out << '[';
  out << std::dec << pg_id << ", " << q << policy_hit_text(hit) << q << ", " << q << mac_src << q << ", " << q
      << mac_dst << q << ", " << vlan_id << ", " << q << "0x" << std::hex << ntohs(ethertype) << std::dec << q
      << ", " << q << ip_src << q << ", " << q << ip_dst << q;
  if (!quoted) out << ']';
  out.flags(flags);
}

std::ostream& operator<<(std::ostream& out, const PolicyKey& key) {
  key.log(out, false);
  return out;
}

// `addr_resolution` is left out: equal keys still hash equally, and keys differing only there are
// told apart by operator==.
size_t PolicyKey::hash() const {
  uint64_t h = 0;
  h = combine(h, static_cast<uint64_t>(static_cast<int64_t>(pg_id)));
  h = combine(h, hashIn6(hit.s6_addr));
  h = combine(h, hashMac(mac_src));
  h = combine(h, hashMac(mac_dst));
  h = combine(h, ethertype);
  h = combine(h, vlan_id);
  h = combine(h, hashIP(ip_src));
  h = combine(h, hashIP(ip_dst));
  return static_cast<size_t>(h);
}

bool PolicyKey::operator==(const PolicyKey& o) const {
  return pg_id == o.pg_id && compareBytes(&hit, &o.hit, sizeof hit) == 0 && mac_src == o.mac_src &&
         mac_dst == o.mac_dst && ethertype == o.ethertype && vlan_id == o.vlan_id && ip_src == o.ip_src &&
         ip_dst == o.ip_dst && addr_resolution == o.addr_resolution;
}

// Compares field by field, the first difference deciding. `ethertype` is compared as stored, in
// network order, so the result is a consistent order for containers and not a numeric one.
bool PolicyKey::operator<(const PolicyKey& o) const {
  if (pg_id != o.pg_id) return pg_id < o.pg_id;
  if (int c = compareBytes(&hit, &o.hit, sizeof hit)) return c < 0;
  if (int c = compareBytes(mac_src.bytes(), o.mac_src.bytes(), 6)) return c < 0;
  if (int c = compareBytes(mac_dst.bytes(), o.mac_dst.bytes(), 6)) return c < 0;
  if (ethertype != o.ethertype) return ethertype < o.ethertype;
  if (vlan_id != o.vlan_id) return vlan_id < o.vlan_id;
  if (ip_src != o.ip_src) return ip_src < o.ip_src;
  if (ip_dst != o.ip_dst) return ip_dst < o.ip_dst;
  return addr_resolution < o.addr_resolution;
}
