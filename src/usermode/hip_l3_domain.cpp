// The L3 domain: local addresses, routes, lookups, its text form, and the
// ARP and neighbour discovery it answers and sends.
#include "usermode/hip_l3_domain.h"

#include <cstring>
#include <new>
#include <stdexcept>

#include "pkt_wire.h"
#include "pktbuf.h"
#include "usermode/hip_icmp.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"

namespace {

constexpr const char* kL3DomainFile = "usermode/hip_l3_domain";

// The static keeps ownership of the log source after its first use, so the raw pointer handed out
// stays valid for later calls.
BasicLog::Source* l3Log() {
  static auto src = BasicLog::make_logsource_instance("vncommon");
  return src.get();
}

// Ethernet 14 and ARP for IPv4 28 make 42.
constexpr int kL3DomainArpLen = 42;
// Ethernet 14, IPv6 40, solicitation 24 (8 of header, 16 of target), without options.
constexpr int kNsMinLen = 78;
// The 78 bytes of a solicitation without options plus one 8-byte link-layer address option.
constexpr int kNaLen = 86;
constexpr uint16_t kL3DomainEthArp = 0x0806;
// FF02::1:FF00:0/104, the solicited-node multicast prefix.
constexpr uint8_t kSolicitedPrefix[13] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xff};

// Stores the high byte first whatever the host's byte order or the alignment of `p`: 0x0806
// becomes 08 06.
void wr16_l3_domain(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Checks only that the frame lies inside the buffer, not that it is long enough for a protocol.
// Callers must compare `pkt->len` with their minimum before they read a header field.
uint8_t* frame_l3_domain(pkt_buf* pkt) {
  PKTBUF_ASSERT(kL3DomainFile,
                pkt->offset >= 0 && pkt->len >= 0 && pkt->offset + pkt->len <= PKTBUF_DATA_SIZE);
  return pkt->data + pkt->offset;
}

std::string mac_text(const uint8_t* p) {
  return MACAddress(p).toString();
}

std::string ip_text(unsigned family, const uint8_t* p) {
  return IPAddress(family, p).toString();
}

// The fields a request must have to be an ARP request at all.
bool arp_request_shape(const uint8_t* f) {
  // Reads up to byte 21, so the frame's length must have been checked before. In order: EtherType,
  // hardware type 1 (Ethernet), protocol type (which uses EtherType values), the two address
  // lengths, and operation 1 (request).
  return pkt_rd16(f + 12) == kL3DomainEthArp && pkt_rd16(f + 14) == 1 && pkt_rd16(f + 16) == kEthIPv4 &&
         f[18] == 6 && f[19] == 4 && pkt_rd16(f + 20) == 1;
}

bool zero_mac(const uint8_t* p) {
  static const uint8_t zero[6] = {};
  return std::memcmp(p, zero, 6) == 0;
}

}  // namespace

// The shifts of `h` make the second half of an IPv6 address depend on the first, so swapping the
// halves gives a different input to the mix. An address of neither family hashes to 0 and is told
// apart by comparison alone.
size_t l3_address_hash::operator()(const IPAddress& a) const {
  size_t h = 0;
  auto mix = [&h](uint64_t w) { h ^= static_cast<size_t>(w) + 0x9e3779b9 + (h << 6) + (h >> 2); };
  if (a.addressFamily() == AF_INET) {
    uint32_t w;
    std::memcpy(&w, a.bytes(), 4);
    mix(w);
  } else if (a.addressFamily() == AF_INET6) {
    uint64_t w[2];
    std::memcpy(w, a.bytes(), 16);
    mix(w[0]);
    mix(w[1]);
  }
  return h;
}

bool l3_domain::add_local_ip(const IPCidr& cidr) {
  if (!cidr.isValid()) return false;
  return local_.emplace(cidr.address(), cidr.prefix_length()).second;
}

bool l3_domain::remove_local_ip(const IPCidr& cidr) {
  auto it = local_.find(cidr.address());
  if (it == local_.end() || it->second != cidr.prefix_length()) return false;
  // Routes through this network stay in `routes_`; `resolve` has to cope with a next hop that is
  // no longer on any local network.
  local_.erase(it);
  return true;
}

bool l3_domain::add_route(const IPCidr& prefix, const IPAddress& next_hop) {
  if (!prefix.isValid() || !next_hop.isValid()) return false;
  for (const auto& [local, len] : local_) {
    if (local.addressFamily() != next_hop.addressFamily()) continue;
    IPAddress l = local;
    IPAddress n = next_hop;
    l.applyNetmask(len);
    n.applyNetmask(len);
    if (l == n) return routes_.insert({prefix, next_hop}).second;
  }
  return false;
}

bool l3_domain::remove_route(const IPCidr& prefix, const IPAddress& next_hop) {
  auto it = routes_.find_exact(prefix);
  // The next hop must match too, so a caller holding outdated data cannot remove a route that now
  // leads elsewhere.
  if (it == routes_.end() || it->second != next_hop) return false;
  routes_.erase(it);
  return true;
}

const std::pair<const IPAddress, uint16_t>* l3_domain::resolve(const IPAddress& address,
                                                               IPAddress* on_link) const {
  IPAddress a = address;
  // A resolution that does not loop takes each route at most once; after
  // that many steps the routes lead in a circle (a local address they relied
  // on was removed), and the address does not resolve.
  for (uint64_t steps = 0;; ++steps) {
    for (const auto& entry : local_)
      if (IPCidr(entry.first, entry.second).includes(a)) {
        if (on_link) *on_link = a;
        return &entry;
      }
    // Tested after the local scan, so the next hop of the last permitted route is still checked.
    // With one route, step 0 may take it and step 1 only looks at the local networks; with none,
    // the search ends after the first scan.
    if (steps >= routes_.size()) return nullptr;
    auto route = routes_.find(a);
    if (route == routes_.end()) return nullptr;
    a = route->second;
  }
}

// A destination on a local network comes back unchanged; otherwise the result is the last next hop
// of the chain, the one whose MAC has to be learned.
std::optional<IPAddress> l3_domain::next_hop_lookup(const IPAddress& address) const {
  IPAddress on_link;
  if (!resolve(address, &on_link)) return std::nullopt;
  return on_link;
}

const IPAddress* l3_domain::source_ip_lookup(const IPAddress& address) const {
  const auto* entry = resolve(address, nullptr);
  // Points at the map's key, so it must not be kept beyond the removal of that local address.
  return entry ? &entry->first : nullptr;
}

const MACAddress* l3_domain::neighbor_lookup(const IPAddress&, const IPAddress& target) const {
  return local_.count(target) ? &mac_ : nullptr;
}

std::string l3_domain::externalize() const {
  std::string text = "MAC Address:\n    " + mac_.toString() + "\n\nIP Addresses:\n";
  // A hash map's order is unspecified, so the addresses may not appear in the order they were
  // added.
  for (const auto& [address, len] : local_)
    text += "    " + address.toString() + "/" + std::to_string(len) + "\n";
  text += "\nRoutes:\n";
  for (const auto& [prefix, next_hop] : routes_)
    text += "    " + prefix.toString() + " via " + next_hop.toString() + "\n";
  return text;
}

// Tests just enough to pick a handler, lengths first so that no byte past the frame is read. Other
// traffic returns 0 without a log line, whereas the handlers log what they reject. They repeat
// these tests because they can also be called directly.
int l3_domain::handle_neigh_request(pkt_buf* pkt) const {
  const uint8_t* f = frame_l3_domain(pkt);
  if (pkt->len >= kL3DomainArpLen && arp_request_shape(f) && std::memcmp(f + 6, f + 22, 6) == 0)
    return handle_arp_request(pkt);
  // 33:33 starts an IPv6 multicast MAC. Next header 58 at byte 20 and type 135 at byte 54 mean
  // that ICMPv6 follows the IPv6 header directly, with no VLAN tag or extension header before it.
  if (pkt->len >= kNsMinLen && f[0] == 0x33 && f[1] == 0x33 && pkt_rd16(f + 12) == kEthIPv6 &&
      std::memcmp(f + 38, kSolicitedPrefix, sizeof kSolicitedPrefix) == 0 && f[20] == 58 && f[54] == 135)
    return handle_ndp_request(pkt);
  return 0;
}

int l3_domain::handle_arp_request(pkt_buf* pkt) const {
  uint8_t* f = frame_l3_domain(pkt);
  if (pkt->len < kL3DomainArpLen) {
    QVL_LOG(l3Log(), QVL_LOGLEVEL_WARN, "l3_domain::handle_arp_request received invalid ARP")
        .addInt("frame.len", pkt->len);
    return 0;
  }
  // The sender's MAC becomes the reply's destination, so a group address (lowest bit of the first
  // byte set) or an all-zero one is refused. The Ethernet source has to equal it, which covers
  // both fields.
  if (std::memcmp(f + 6, f + 22, 6) != 0 || !arp_request_shape(f) || (f[22] & 1) != 0 || zero_mac(f + 22)) {
    QVL_LOG(l3Log(), QVL_LOGLEVEL_WARN, "l3_domain::handle_arp_request received invalid ARP")
        .addInt("frame.len", pkt->len)
        .add("eh.dhost", mac_text(f))
        .add("eh.shost", mac_text(f + 6))
        .addHex("eh.type", pkt_rd16(f + 12))
        .addHex("arp.htype", pkt_rd16(f + 14))
        .addHex("arp.ptype", pkt_rd16(f + 16))
        .addInt("arp.hlen", f[18])
        .addInt("arp.plen", f[19])
        .addHex("arp.op", pkt_rd16(f + 20))
        .add("arp.sha", mac_text(f + 22));
    return 0;
  }
  // Requests for other hosts' addresses are ordinary broadcast traffic, hence no log line.
  if (!local_.count(IPAddress(AF_INET, f + 38))) return 0;
  const MACAddress destination(f);
  // Besides broadcasts, a request sent directly to our MAC is answered, as hosts send them to
  // confirm an entry they already have.
  if (destination != MACAddress::BROADCAST && destination != mac_) return 0;

  // The reply swaps sender and target within the same bytes, so the requester's addresses and the
  // requested one are saved before the writes below replace them.
  uint8_t requester_mac[6], requester_ip[4], requested[4];
  std::memcpy(requester_mac, f + 22, 6);
  std::memcpy(requester_ip, f + 28, 4);
  std::memcpy(requested, f + 38, 4);
  std::memcpy(f, requester_mac, 6);
  std::memcpy(f + 6, mac_.bytes(), 6);
  // Operation 2 is a reply. The EtherType and bytes 14 to 19 are the same in both directions and
  // were checked above, so they stay. `pkt->len` stays too, so a padded 60-byte request gives a
  // 60-byte reply.
  wr16_l3_domain(f + 20, 2);
  std::memcpy(f + 22, mac_.bytes(), 6);
  std::memcpy(f + 28, requested, 4);
  std::memcpy(f + 32, requester_mac, 6);
  std::memcpy(f + 38, requester_ip, 4);
  pkt->in.port_group_id = 0;
  return 1;
}

int l3_domain::handle_ndp_request(pkt_buf* pkt) const {
  uint8_t* f = frame_l3_domain(pkt);
  if (pkt->len < kNsMinLen) {
    QVL_LOG(l3Log(), QVL_LOGLEVEL_INFO, "Received invalid NDP soliciation").addInt("frame.len", pkt->len);
    return 0;
  }
  const int plen = pkt_rd16(f + 18);
  // Bytes 3 to 5 of the MAC must repeat the last three of the IPv6 destination (byte 51 on), as in
  // 33:33:ff:12:34:56 for ff02::1:ff12:3456. Routers lower the hop limit, so 255 shows that the
  // frame was sent on this link. The frame may be longer than its IPv6 payload but not shorter.
  const bool valid = f[0] == 0x33 && f[1] == 0x33 && std::memcmp(f + 3, f + 51, 3) == 0 && (f[6] & 1) == 0 &&
                     pkt_rd16(f + 12) == kEthIPv6 && pkt->len >= plen + 54 && f[20] == 58 && f[21] == 255 &&
                     std::memcmp(f + 38, kSolicitedPrefix, sizeof kSolicitedPrefix) == 0 && f[54] == 135 &&
                     f[55] == 0;
  if (!valid) {
    QVL_LOG(l3Log(), QVL_LOGLEVEL_INFO, "Received invalid NDP soliciation")
        .addInt("frame.len", pkt->len)
        .add("eh.dhost", mac_text(f))
        .add("eh.shost", mac_text(f + 6))
        .addHex("eh.type", pkt_rd16(f + 12))
        .add("ip6_src", ip_text(AF_INET6, f + 22))
        .add("ip6_dst", ip_text(AF_INET6, f + 38))
        .addInt("ip6_nxt", f[20])
        .addInt("ip6_plen", plen)
        .addInt("icmp6_type", f[54])
        .addInt("icmp6_code", f[55])
        .add("target", ip_text(AF_INET6, f + 62));
    return 0;
  }
  const IPAddress target(AF_INET6, f + 62);
  if (!local_.count(target)) return 0;
  // The solicited-node address carries the target's last 24 bits, so target 2001:db8::12:3456 must
  // be asked for at ff02::1:ff12:3456. Checked after the local lookup, so solicitations for other
  // hosts are not logged.
  if (IPAddress(AF_INET6, f + 38) != target.v6SolicitedNodeMcastAddress()) {
    QVL_LOG(l3Log(), QVL_LOGLEVEL_INFO, "Received NDP solicitiation with invalid destination")
        .add("eh.shost", mac_text(f + 6))
        .add("ip6_dst", ip_text(AF_INET6, f + 38))
        .add("target", target.toString());
    return 0;
  }
  // The advertisement may be longer than the solicitation.
  if (pkt->offset + kNaLen > PKTBUF_DATA_SIZE) {
    QVL_LOG(l3Log(), QVL_LOGLEVEL_NOTICE, "No room to answer NDP solicitation")
        .addInt("frame.len", pkt->len)
        .addInt("offset", pkt->offset);
    return 0;
  }

  // Saved because the Ethernet source and the IPv6 source are overwritten before or while they are
  // needed as destinations.
  uint8_t requester_mac[6], requester_ip[16];
  std::memcpy(requester_mac, f + 6, 6);
  std::memcpy(requester_ip, f + 22, 16);
  std::memcpy(f, requester_mac, 6);
  std::memcpy(f + 6, mac_.bytes(), 6);
  // Version 6 with traffic class and flow label cleared. Next header 58 and hop limit 255 stay
  // from the request; receivers require that 255 in an advertisement as well.
  f[14] = 0x60;
  f[15] = f[16] = f[17] = 0;
  // Advertisement 24 bytes plus option 8.
  wr16_l3_domain(f + 18, 32);
  // The target at byte 62 stays where it is: it serves as the advertisement's target field and
  // here as its source address.
  std::memcpy(f + 22, f + 62, 16);
  std::memcpy(f + 38, requester_ip, 16);
  f[54] = 136;
  f[55] = 0;
  f[56] = f[57] = 0;
  f[58] = 0x60;  // solicited, override
  f[59] = f[60] = f[61] = 0;
  f[78] = 2;  // target link-layer address, one 8-byte unit
  f[79] = 1;
  std::memcpy(f + 80, mac_.bytes(), 6);
  // Comes last, since the sum covers both addresses and all 32 bytes from byte 54, with the
  // checksum field cleared above. The result is in host order, so it is written through the
  // byte-order helper.
  wr16_l3_domain(f + 56, icmp6_checksum(f + 22, f + 38, f + 54, 32));
  // Set outright, because options in the request could have made the frame shorter or longer than
  // the answer: a 78-byte request grows by 8 bytes, and anything past byte 85 is dropped.
  pkt->len = kNaLen;
  pkt->in.port_group_id = 0;
  return 1;
}

// Writes at the buffer's current offset and ignores its previous length and contents. The
// arguments are checked first, so a refusal touches nothing.
int l3_domain::make_arp_request(pkt_buf* pkt, const IPAddress& target, const MACAddress& src_mac,
                                const IPAddress& src_ip) {
  if (target.addressFamily() != AF_INET || !src_mac.isValid() || src_ip.addressFamily() != AF_INET) {
    QVL_LOG(l3Log(), QVL_LOGLEVEL_WARN, "make_arp_request invalid arguments")
        .add("target", target.toString())
        .add("src_mac", src_mac.toString())
        .add("src_ip", src_ip.toString());
    return 0;
  }
  PKTBUF_ASSERT(kL3DomainFile, pkt->offset >= 0 && pkt->offset + kL3DomainArpLen <= PKTBUF_DATA_SIZE);
  QVL_LOG(l3Log(), QVL_LOGLEVEL_TRACE, "Sending ARP request").add("arp.tpa", target.toString());
  uint8_t* f = pkt->data + pkt->offset;
  std::memset(f, 0xff, 6);
  std::memcpy(f + 6, src_mac.bytes(), 6);
  wr16_l3_domain(f + 12, kL3DomainEthArp);
  wr16_l3_domain(f + 14, 1);
  wr16_l3_domain(f + 16, kEthIPv4);
  f[18] = 6;
  f[19] = 4;
  wr16_l3_domain(f + 20, 1);
  std::memcpy(f + 22, src_mac.bytes(), 6);
  std::memcpy(f + 28, src_ip.bytes(), 4);
  // The target's MAC is what the request asks for, so its field is zero.
  std::memset(f + 32, 0, 6);
  std::memcpy(f + 38, target.bytes(), 4);
  pkt->len = kL3DomainArpLen;
  return 1;
}

int l3_domain::make_ndp_request(pkt_buf* pkt, const IPAddress& target, const MACAddress& src_mac,
                                const IPAddress& src_ip) {
  // The target's family must be settled here, because `ndp_request_callback` treats a target that
  // is not IPv6 as a program error.
  if (target.addressFamily() != AF_INET6 || !src_mac.isValid() || src_ip.addressFamily() != AF_INET6) {
    QVL_LOG(l3Log(), QVL_LOGLEVEL_WARN, "make_ndp_request invalid arguments")
        .add("target", target.toString())
        .add("src_mac", src_mac.toString())
        .add("src_ip", src_ip.toString());
    return 0;
  }
  // Asking the solicited-node group instead of all nodes reaches only hosts whose address ends in
  // the same 24 bits. The Ethernet destination is derived from this group address, not from the
  // target.
  const IPAddress dest = target.v6SolicitedNodeMcastAddress();
  QVL_LOG(l3Log(), QVL_LOGLEVEL_TRACE, "Sending NDP request")
      .add("target", target.toString())
      .add("dest", dest.toString());
  const MACAddress dest_mac = dest.multicastMac();
  in6_addr source, destination;
  std::memcpy(&source, src_ip.bytes(), 16);
  std::memcpy(&destination, dest.bytes(), 16);
  const ndp_request_args args{src_mac, target};
  return construct_icmp6(pkt, src_mac.bytes(), dest_mac.bytes(), &source, &destination, ndp_request_callback,
                         &args);
}

// Only the target's family picks the protocol. A source address of the other family is refused by
// the function called; a target of neither family gives 0 without a log line.
int l3_domain::make_neigh_request(pkt_buf* pkt, const IPAddress& target, const MACAddress& src_mac,
                                  const IPAddress& src_ip) {
  if (target.addressFamily() == AF_INET) return make_arp_request(pkt, target, src_mac, src_ip);
  if (target.addressFamily() == AF_INET6) return make_ndp_request(pkt, target, src_mac, src_ip);
  return 0;
}

// The caller owns the result and releases it with `shutdown_l3_domain`. Null means that the domain
// could not be allocated.
l3_domain* init_l3_domain(const char* mac_text) {
  return new (std::nothrow) l3_domain(MACAddress(std::string(mac_text ? mac_text : "")));
}

void shutdown_l3_domain(l3_domain* domain) {
  delete domain;
}

int l3_domain_add_local_ip(l3_domain* domain, const char* cidr_text) {
  if (!domain || !cidr_text) return 0;
  try {
    return domain->add_local_ip(IPCidr(std::string(cidr_text))) ? 1 : 0;
  } catch (const std::logic_error&) {
    return 0;  // a length that is no number
  }
}

// The local address whose network holds the next hop must have been added before, otherwise the
// result is 0, just as for text that does not parse.
int l3_domain_add_route(l3_domain* domain, const char* prefix_text, const char* next_hop_text) {
  if (!domain || !prefix_text || !next_hop_text) return 0;
  // Standard number parsing reports bad text and out-of-range values by exceptions derived from
  // `std::logic_error`. They become 0 here; others, such as `std::bad_alloc`, still reach the
  // caller.
  try {
    const IPCidr prefix{std::string(prefix_text)};
    if (!prefix.isValid()) return 0;
    return domain->add_route(prefix, IPAddress(std::string(next_hop_text))) ? 1 : 0;
  } catch (const std::logic_error&) {
    return 0;
  }
}

int l3_domain_externalize(const l3_domain* domain, FILE* file) {
  if (!domain || !file) return 0;
  const std::string text = domain->externalize();
  // A short write counts as failure. The stream is neither flushed nor closed, so 1 means that
  // stdio took the text, not that it is on disk.
  return std::fwrite(text.data(), 1, text.size(), file) == text.size() ? 1 : 0;
}

int l3_domain_handle_arp_request(const l3_domain* domain, pkt_buf* pkt) {
  return domain ? domain->handle_arp_request(pkt) : 0;
}

int l3_domain_handle_ndp_request(const l3_domain* domain, pkt_buf* pkt) {
  return domain ? domain->handle_ndp_request(pkt) : 0;
}

int l3_domain_handle_neigh_request(const l3_domain* domain, pkt_buf* pkt) {
  return domain ? domain->handle_neigh_request(pkt) : 0;
}

// The integers are read as four bytes in memory, which is why they must be in network order. A
// null `src_mac` is replaced by a default `MACAddress`, leaving the decision to the validity test
// in `make_arp_request`.
int l3_domain_make_arp_request(pkt_buf* pkt, uint32_t target, const uint8_t* src_mac, uint32_t src_ip) {
  return l3_domain::make_arp_request(pkt, IPAddress(AF_INET, &target),
                                     src_mac ? MACAddress(src_mac) : MACAddress(),
                                     IPAddress(AF_INET, &src_ip));
}

// Null pointers become default-constructed values instead of being read, and the argument checks
// in `l3_domain::make_ndp_request` then judge them.
int l3_domain_make_ndp_request(pkt_buf* pkt, const in6_addr* target, const uint8_t* src_mac,
                               const in6_addr* src_ip) {
  return l3_domain::make_ndp_request(pkt, target ? IPAddress(*target) : IPAddress(),
                                     src_mac ? MACAddress(src_mac) : MACAddress(),
                                     src_ip ? IPAddress(*src_ip) : IPAddress());
}
