/*
 * Decides what happens to each frame from a local port group or a tunnel: drop, send to a peer,
 * deliver locally or flood. policy_engine_rx_pkts drives the work: process_frame answers some
 * tunnel frames itself and asks the check_policy callback about the rest, and act carries out the
 * verdict. Results gather in the engine's rings, which hand_on_policy_engine offers to the output
 * callbacks. A flood is copied tunnel by tunnel and may pause on a full ring until the next call
 * or policy_engine_tick. The engine's state has no lock, so one thread at a time may run it.
 */
#include "dp/policy_engine.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "dp/bex_requests.h"
#include "dp/engine_support.h"
#include "dp/engine_util.h"
#include "hip/hip_identity.h"
#include "pkt_wire.h"
#include "pktbuf.h"
#include "usermode/hip_dns.h"
#include "usermode/hip_icmp.h"
#include "usermode/hip_l3_domain.h"
#include "usermode/hip_lsi.h"
#include "usermode/hip_sadb.h"
#include "util/hip_conf.h"
#include "util/tmstat.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/time/Clock.h"
#include "vantor-common/qvl-basic/time/timeutils.h"
#include "vantor-common/qvl-basic/tmstat/tmformat.h"

namespace {

constexpr const char* kPolicyEngineFile = "dp/policy_engine";

// In host order, to be compared with pkt_rd16; the type that pkt_parse returns is in network order
// and is compared through htons.
constexpr uint16_t kPolicyEngineEthArp = 0x0806;

const tmcol kEngineCols[] = {
    TMCOL_MEMBER(policy_engine_row, "pid", pid, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY),
    TMCOL_MEMBER(policy_engine_row, "id", id, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY),
    TMCOL_MEMBER(policy_engine_row, "underlay_rx_pkts", underlay_rx_pkts, TMCOL_TYPE_UNSIGNED,
                 TMCOL_RULE_SUM),
    TMCOL_MEMBER(policy_engine_row, "overlay_rx_pkts", overlay_rx_pkts, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM),
    TMCOL_MEMBER(policy_engine_row, "lsi_neigh_pkts", lsi_neigh_pkts, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM),
    TMCOL_MEMBER(policy_engine_row, "policy_cache_hit", policy_cache_hit, TMCOL_TYPE_UNSIGNED,
                 TMCOL_RULE_SUM),
    TMCOL_MEMBER(policy_engine_row, "policy_cache_miss", policy_cache_miss, TMCOL_TYPE_UNSIGNED,
                 TMCOL_RULE_SUM),
    TMCOL_MEMBER(policy_engine_row, "auth_req_pkts", auth_req_pkts, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM),
    TMCOL_MEMBER(policy_engine_row, "drop_pkts", drop_pkts, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM),
    TMCOL_MEMBER(policy_engine_row, "encrypt_engine_pkts", encrypt_engine_pkts, TMCOL_TYPE_UNSIGNED,
                 TMCOL_RULE_SUM),
    TMCOL_MEMBER(policy_engine_row, "overlay_pkts", overlay_pkts, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM),
    TMCOL_MEMBER(policy_engine_row, "underlay_flood_pkts", underlay_flood_pkts, TMCOL_TYPE_UNSIGNED,
                 TMCOL_RULE_SUM),
    TMCOL_MEMBER(policy_engine_row, "overlay_flood_pkts", overlay_flood_pkts, TMCOL_TYPE_UNSIGNED,
                 TMCOL_RULE_SUM),
    TMCOL_MEMBER(policy_engine_row, "unfragmented_pkts", unfragmented_pkts, TMCOL_TYPE_UNSIGNED,
                 TMCOL_RULE_SUM),
    TMCOL_MEMBER(policy_engine_row, "fragmented_pkts", fragmented_pkts, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM),
    TMCOL_MEMBER(policy_engine_row, "more_fragments", more_fragments, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM),
    TMCOL_MEMBER(policy_engine_row, "backpressure", backpressure, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM),
    TMCOL_BATCH_HIST(policy_engine_row, rx, rx_hist),
};

// A row is taken over when another flow hashes to it: `cleared` counts the takeovers, while
// pkt_count and pkt_bytes start again and cover the present key alone.
const tmcol kDropCols[] = {
    TMCOL_MEMBER(policy_drop_row, "pid", pid, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY),
    TMCOL_MEMBER(policy_drop_row, "id", id, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY),
    TMCOL_MEMBER(policy_drop_row, "pg_id", pg_id, TMCOL_TYPE_SIGNED, TMCOL_RULE_KEY),
    TMCOL_MEMBER(policy_drop_row, "peer_hit", peer_hit, TMCOL_TYPE_ADDR, TMCOL_RULE_KEY),
    TMCOL_MEMBER(policy_drop_row, "vlan", vlan, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY),
    TMCOL_MEMBER(policy_drop_row, "ethtype", ethtype, TMCOL_TYPE_HEX, TMCOL_RULE_KEY),
    TMCOL_MEMBER(policy_drop_row, "src_mac", src_mac, TMCOL_TYPE_HEX, TMCOL_RULE_KEY),
    TMCOL_MEMBER(policy_drop_row, "dst_mac", dst_mac, TMCOL_TYPE_HEX, TMCOL_RULE_KEY),
    TMCOL_MEMBER(policy_drop_row, "ip_proto", ip_proto, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY),
    TMCOL_MEMBER(policy_drop_row, "src_addr", src_addr, TMCOL_TYPE_SOCKADDR, TMCOL_RULE_KEY),
    TMCOL_MEMBER(policy_drop_row, "dst_addr", dst_addr, TMCOL_TYPE_SOCKADDR, TMCOL_RULE_KEY),
    TMCOL_MEMBER(policy_drop_row, "cleared", cleared, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM),
    TMCOL_MEMBER(policy_drop_row, "pkt_count", pkt_count, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM),
    TMCOL_MEMBER(policy_drop_row, "pkt_bytes", pkt_bytes, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM),
    TMCOL_MEMBER(policy_drop_row, "last", last, TMCOL_TYPE_TIME, TMCOL_RULE_MAX),
};

// A load and a store instead of an atomic add, which is right only while a single thread updates
// the row. Without a row nothing is counted.
void inc_policy_engine(policy_engine* e, uint32_t policy_engine_row::*field) {
  if (e->row == nullptr) return;
  uint32_t* p = &(e->row->*field);
  tm_store(p, tm_load(p) + 1);
}

void count_batch(policy_engine* e, uint32_t n) {
  if (e->row == nullptr) return;
  // Batches of 0 to 14 frames have a bucket each and larger ones share the last: 3 frames count in
  // bucket 3, 40 in bucket 15.
  uint32_t* p = &e->row->rx_hist[n < 15 ? n : 15];
  tm_store(p, tm_load(p) + 1);
}

// A negative port group stands for the tunnel side; on the way out, -1 is used in the same way.
bool from_tunnel(const pkt_buf* pkt) {
  return pkt->in.port_group_id < 0;
}

// A frame that is done with: into the free ring, or to the thread's pool
// when that ring is full; freed outright when neither takes it.
void discard_policy_engine(policy_engine* e, const dp_context* ctx, pkt_buf* pkt) {
  if (PKTBUF_RING_ROOM(&e->free_pkts) == 0 && e->release) e->release(ctx, &e->free_pkts);
  if (PKTBUF_RING_ROOM(&e->free_pkts) > 0)
    pktbuf_ring_put(&e->free_pkts, pkt);
  else
    std::free(pkt);
}

// Onto one of the output rings; a full one drops the frame.
void queue(policy_engine* e, const dp_context* ctx, pktbuf_ring* ring, pkt_buf* pkt) {
  if (PKTBUF_RING_ROOM(ring) > 0)
    pktbuf_ring_put(ring, pkt);
  else
    discard_policy_engine(e, ctx, pkt);
}

// Back to the peer the frame came from.
void to_peer(policy_engine* e, const dp_context* ctx, pkt_buf* pkt) {
  pkt->out.port_group_id = -1;
  queue(e, ctx, &e->encrypt_engine_pkts, pkt);
}

// A copy of the frame for the encryption engine; skipped when no buffer or
// no room is there.
void copy_to_encrypt(policy_engine* e, const dp_context* ctx, const pkt_buf* pkt) {
  if (PKTBUF_RING_ROOM(&e->encrypt_engine_pkts) == 0 || e->copy == nullptr) return;
  pkt_buf* copy = e->copy(ctx, pkt, 1);
  if (copy == nullptr) return;
  copy->out.port_group_id = -1;
  pktbuf_ring_put(&e->encrypt_engine_pkts, copy);
}

// The eight fixed bytes say Ethernet, IPv4, address lengths 6 and 4, and operation 1 (request).
// The sender MAC in the ARP body must equal the frame's source MAC. The offsets fit an untagged
// frame, whose 14 + 28 bytes end at index 41, hence the length test.
bool is_arp_request(const uint8_t* p, int len) {
  static const uint8_t kRequest[8] = {0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x01};
  return len > 41 && pkt_rd16(p + 12) == kPolicyEngineEthArp && std::memcmp(p + 14, kRequest, 8) == 0 &&
         std::memcmp(p + 22, p + 6, 6) == 0;
}

// The offsets assume no VLAN tag and no extension header: next header at 20, destination at 38,
// ICMPv6 type at 54. The 78 bytes are 14 of Ethernet, 40 of IPv6 and 24 of a Neighbor Solicitation
// without options. A solicitation sent to a unicast address does not match.
bool is_solicitation(const uint8_t* p, int len) {
  static const uint8_t kSolicitedNode[13] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xff};
  return len >= 78 && p[0] == 0x33 && p[1] == 0x33 && pkt_rd16(p + 12) == kEthIPv6 && p[20] == 58 &&
         std::memcmp(p + 38, kSolicitedNode, 13) == 0 && p[54] == 135;
}

// The ARP operation is not compared, so requests and replies both match. The target address must
// be g_lsi.lsi in full, while the sender's needs to share just its first byte.
bool is_next_hop_arp(const uint8_t* p, int len) {
  const auto* lsi = reinterpret_cast<const uint8_t*>(&g_lsi.lsi);
  return len > 41 && std::memcmp(p, g_lsi.tap_mac, 6) == 0 && pkt_rd16(p + 12) == kPolicyEngineEthArp &&
         pkt_rd16(p + 14) == 1 && pkt_rd16(p + 16) == kEthIPv4 && p[18] == 6 && p[19] == 4 &&
         p[28] == lsi[0] && std::memcmp(p + 38, lsi, 4) == 0;
}

bool is_next_hop_advert(const uint8_t* p, int len) {
  // The source in 2001:10::/28.
  return len > 77 && std::memcmp(p, g_lsi.tap_mac, 6) == 0 && pkt_rd16(p + 12) == kEthIPv6 && p[20] == 58 &&
         p[54] == 136 && hit_in_prefix(p + 22) && std::memcmp(p + 38, &g_lsi.hit, 16) == 0;
}

// Swaps the IP addresses and the MAC addresses of a unicast IP frame.
bool reflect(pkt_buf* pkt) {
  uint16_t et = 0;
  int l3 = 0;
  if (!pkt_parse(pkt, &et, &l3, nullptr, nullptr, nullptr)) return false;
  uint8_t* p = pkt_data(pkt, 0);
  // The low bit of the first byte marks a group address, which must not end up as a source MAC.
  if ((p[0] & 1) != 0) return false;
  int at, size;
  if (et == htons(kEthIPv4)) {
    at = l3 + 12;
    size = 4;
  } else if (et == htons(kEthIPv6)) {
    at = l3 + 8;
    size = 16;
  } else {
    return false;
  }
  uint8_t tmp[16];
  // Exchanging the two addresses leaves the IP, TCP and UDP checksums valid, because a ones'
  // complement sum does not depend on the order of its words; so none is recomputed.
  std::memcpy(tmp, p + at, size);
  std::memmove(p + at, p + at + size, size);
  std::memcpy(p + at + size, tmp, size);
  std::memcpy(tmp, p, 6);
  std::memmove(p, p + 6, 6);
  std::memcpy(p + 6, tmp, 6);
  return true;
}

void count_fragments(policy_engine* e, const pkt_buf* pkt) {
  switch (pkt_fragment_kind(pkt)) {
    case PKT_UNFRAGMENTED:
      inc_policy_engine(e, &policy_engine_row::unfragmented_pkts);
      break;
    case PKT_FIRST_FRAGMENT:
      inc_policy_engine(e, &policy_engine_row::fragmented_pkts);
      break;
    case PKT_LATER_FRAGMENT:
      inc_policy_engine(e, &policy_engine_row::more_fragments);
      break;
    // Other kinds count nowhere, so the three counters need not add up to the number of frames.
    default:
      break;
  }
}

// A flow has exactly one possible row, and there is no search for another on a collision. Two
// flows that share a row and alternate reset each other's counts at each drop, which shows as a
// fast-growing `cleared`. Frames that policy_drop_key cannot describe, such as ARP, are left out.
void record_drop(policy_engine* e, const pkt_buf* pkt) {
  if (e->drops == nullptr) return;
  policy_drop_row key;
  if (!policy_drop_key(pkt, &key)) return;
  policy_drop_row* row = e->drops[policy_drop_slot(reinterpret_cast<const uint8_t*>(&key), e->drop_bits)];
  uint8_t current[POLICY_DROP_KEY_LEN];
  tm_row_read(current, row, POLICY_DROP_KEY_LEN);
  if (std::memcmp(current, &key, POLICY_DROP_KEY_LEN) != 0) {
    tm_row_write(row, &key, POLICY_DROP_KEY_LEN);
    // A fresh row differs from a real key too, so `cleared` stands at 1 after the row's first
    // flow.
    tm_store(&row->cleared, tm_load(&row->cleared) + 1);
    tm_store(&row->pkt_count, uint64_t{1});
    tm_store(&row->pkt_bytes, static_cast<uint64_t>(pkt->len));
  } else {
    tm_store(&row->pkt_count, tm_load(&row->pkt_count) + 1);
    tm_store(&row->pkt_bytes, tm_load(&row->pkt_bytes) + static_cast<uint64_t>(pkt->len));
  }
  tm_store(&row->last, static_cast<uint64_t>(qvl::currentClock().wallTicks() / 1000000));
}

void snoop(const pkt_buf* pkt) {
  int l3 = 0;
  const uint8_t* udp = nullptr;
  // Every forwarded frame passes here: its headers are parsed once.
  if (policy_dns_snooped(pkt, &l3, &udp)) process_dns_pkt(nullptr, pkt, l3, udp);
}

// The request travels in the encryption ring among the frames. Buffer and room are checked before
// bex_request_claim, so a request that could not be queued does not use up the claim; after a
// granted claim no step can fail. A refused claim sends nothing.
void start_base_exchange_policy_engine(policy_engine* e, const dp_context* ctx, const in6_addr* peer) {
  if (PKTBUF_RING_LEN(&e->free_pkts) == 0 && e->allocate) e->allocate(ctx, &e->free_pkts, 1);
  if (PKTBUF_RING_LEN(&e->free_pkts) == 0 || PKTBUF_RING_ROOM(&e->encrypt_engine_pkts) == 0) {
    QVL_LOGF(QVL_LOGLEVEL_WARN, kPolicyEngineFile, "auth required - failed to start base exchange");
    return;
  }
  if (!bex_request_claim(*peer, get_monotonic_time())) return;
  pkt_buf* msg = pktbuf_ring_get(&e->free_pkts);
  build_engine_msg(msg, ENGINE_MSG_START_BEX, 0, &g_lsi.hit, peer, -1);
  pktbuf_ring_put(&e->encrypt_engine_pkts, msg);
}

// The table slot for probes to `dst`: its own, or a free or outdated one of
// the four from its home on. False while `dst` was probed within the
// interval, or while those four were all taken by others within it (the
// destination is then probed once one of them is older).
bool claim_probe(policy_engine* e, const in6_addr& dst, int64_t now) {
  uint32_t h = 0;
  for (int i = 0; i < 4; ++i) {
    uint32_t word;
    std::memcpy(&word, dst.s6_addr + 4 * i, 4);
    h ^= word;
  }
  // The top 6 bits of the 32-bit product give a slot from 0 to 63, which is why the table size is
  // asserted below. From home 62 the slots tried are 62, 63, 0 and 1.
  const uint32_t home = (h * 0x9E3779B1u) >> 26;
  static_assert(POLICY_PROBE_SLOTS == 64);
  policy_probe_slot* spare = nullptr;
  for (uint32_t k = 0; k < 4; ++k) {
    policy_probe_slot* s = &e->probes[(home + k) % POLICY_PROBE_SLOTS];
    const bool outdated = !s->used || now - s->sent >= POLICY_PROBE_INTERVAL_USEC;
    if (s->used && std::memcmp(&s->dst, &dst, sizeof dst) == 0) {
      if (!outdated) return false;
      s->sent = now;
      return true;
    }
    // The scan goes on after a spare is found: the destination's own entry may sit further along,
    // and taking the spare at once would give it a second entry and an early probe.
    if (spare == nullptr && outdated) spare = s;
  }
  if (spare == nullptr) return false;
  spare->dst = dst;
  spare->sent = now;
  spare->used = true;
  return true;
}

// The text lives inside the object, so a temporary can be passed to a log call and stays valid
// until that full expression ends.
struct probe_text {
  char text[INET6_ADDRSTRLEN];
  explicit probe_text(const in6_addr& a) {
    if (IN6_IS_ADDR_V4MAPPED(&a))
      inet_ntop(AF_INET, a.s6_addr + 12, text, sizeof text);
    else
      inet_ntop(AF_INET6, &a, text, sizeof text);
  }
};

// Sent beside a routed frame whose destination MAC is not known where it
// goes (after a start the tables are empty, and a host with a neighbour
// entry never broadcasts): the ARP request or Neighbor Solicitation the
// host would have sent with an empty cache, from the frame's own source
// MAC, address and VLAN tags. From a port group it goes to the peer, which
// floods it into its port groups; from a peer (one that knew the MAC) into
// the verdict's port group. The answer teaches both devices the MAC.
void probe_routed_destination(policy_engine* e, const dp_context* ctx, const pkt_buf* pkt,
                              const policy_check_result& verdict) {
  const uint8_t* p = pkt_cdata(pkt, 0);
  if ((p[0] & 1) != 0 || std::memcmp(p, g_lsi.tap_mac, 6) == 0) return;
  static const uint8_t kNoMac[6] = {};
  // A peer that routed the frame cleared its MAC and probed itself: what
  // comes through here is traffic to a router's far side, not a lost host.
  if (std::memcmp(p, kNoMac, 6) == 0) return;
  // The source MAC becomes the probe's sender, so it has to be a usable unicast address.
  if ((p[6] & 1) != 0 || std::memcmp(p + 6, kNoMac, 6) == 0) return;
  uint16_t et = 0;
  int l3 = 0;
  if (!pkt_parse(pkt, &et, &l3, nullptr, nullptr, nullptr)) return;
  in6_addr src{}, dst{};
  uint32_t src4 = 0, dst4 = 0;
  const bool v4 = et == htons(kEthIPv4);
  if (v4) {
    std::memcpy(&src4, p + l3 + 12, 4);
    std::memcpy(&dst4, p + l3 + 16, 4);
    const uint32_t to = ntohl(dst4);
    if (src4 == 0 || to == 0 || to == 0xffffffffu || (to >> 28) == 0xe) return;
    // Kept in the IPv4-mapped form ::ffff:a.b.c.d, so that both families share one probe table.
    dst.s6_addr[10] = dst.s6_addr[11] = 0xff;
    std::memcpy(dst.s6_addr + 12, &dst4, 4);
  } else if (et == htons(kEthIPv6)) {
    std::memcpy(&src, p + l3 + 8, 16);
    std::memcpy(&dst, p + l3 + 24, 16);
    if (IN6_IS_ADDR_UNSPECIFIED(&src) || IN6_IS_ADDR_MULTICAST(&src) || IN6_IS_ADDR_UNSPECIFIED(&dst) ||
        IN6_IS_ADDR_MULTICAST(&dst))
      return;
  } else {
    return;
  }
  // The tags go into the probe's headroom.
  const int tags = l3 - 14;
  // The IP header starts at 14 without tags, at 18 with one VLAN tag and at 22 with two, so `tags`
  // is 0, 4 or 8.
  if (tags > PKTBUF_DEFAULT_HEADROOM) return;
  const bool to_peer = verdict.action == TX_HIT_ROUTED;
  pktbuf_ring* ring = to_peer ? &e->encrypt_engine_pkts : &e->overlay_pkts;
  if (PKTBUF_RING_LEN(&e->free_pkts) == 0 && e->allocate) e->allocate(ctx, &e->free_pkts, 1);
  // The frame itself still goes behind the probe.
  if (PKTBUF_RING_LEN(&e->free_pkts) == 0 || PKTBUF_RING_ROOM(ring) < 2) return;
  // Claimed once buffer and room are certain, so that a shortage does not silence the destination
  // for a whole interval. If building the probe then fails, the claim stays.
  if (!claim_probe(e, dst, qvl::currentClock().monotonicTicks())) return;
  pkt_buf* probe = pktbuf_ring_get(&e->free_pkts);
  pkt_reset(probe);
  const int built = v4 ? l3_domain_make_arp_request(probe, dst4, p + 6, src4)
                       : l3_domain_make_ndp_request(probe, &dst, p + 6, &src);
  if (!built) {
    pktbuf_ring_put(&e->free_pkts, probe);
    return;
  }
  if (tags > 0) {
    // The same VLAN as the frame: its tags go between the MACs and the type.
    probe->offset -= tags;
    probe->len += tags;
    uint8_t* q = pkt_data(probe, 0);
    // With one tag, the MACs move from bytes 4-15 to 0-11, the tag fills bytes 12-15 and the type
    // stays at 16. The ranges overlap, hence memmove.
    std::memmove(q, q + tags, 12);
    std::memcpy(q + 12, p + 12, static_cast<size_t>(tags));
  }
  probe->in.port_group_id = pkt->in.port_group_id;
  if (to_peer) {
    probe->out.port_group_id = -1;
    probe->peer_hit = verdict.hit;
    QVL_LOGF(QVL_LOGLEVEL_DEBUG, kPolicyEngineFile, "neighbour probe for %s to <%s>", probe_text(dst).text,
             hit_str(verdict.hit).text);
  } else {
    probe->out.port_group_id = verdict.pg_id;
    QVL_LOGF(QVL_LOGLEVEL_DEBUG, kPolicyEngineFile, "neighbour probe for %s into port group %d",
             probe_text(dst).text, verdict.pg_id);
  }
  pktbuf_ring_put(ring, probe);
}

// Each branch gives the frame away, to a ring or to discard_policy_engine, so it must not be
// touched afterwards. The routed verdicts send a probe if one is due, rewrite MACs and then fall
// into the plain case.
void act(policy_engine* e, const dp_context* ctx, pkt_buf* pkt, const policy_check_result& verdict) {
  uint8_t* p = pkt_data(pkt, 0);
  switch (verdict.action) {
    case DROP_AUTH_REQUIRED_HIT:
      // The frame is not held back for the exchange: it counts as auth_req_pkts and as drop_pkts,
      // and the sender has to send again.
      start_base_exchange_policy_engine(e, ctx, &verdict.hit);
      inc_policy_engine(e, &policy_engine_row::auth_req_pkts);
      [[fallthrough]];
    case DROP:
      inc_policy_engine(e, &policy_engine_row::drop_pkts);
      record_drop(e, pkt);
      discard_policy_engine(e, ctx, pkt);
      return;
    case TX_HIT_ROUTED:
      if (!from_tunnel(pkt)) probe_routed_destination(e, ctx, pkt, verdict);
      // Only after the probe, which needs the frame's original destination MAC to decide whether
      // to ask at all.
      std::memset(p, 0, 6);
      [[fallthrough]];
    case TX_HIT:
      pkt->out.port_group_id = -1;
      pkt->peer_hit = verdict.hit;
      // Before queue(), which may discard the frame when the ring is full.
      snoop(pkt);
      inc_policy_engine(e, &policy_engine_row::encrypt_engine_pkts);
      queue(e, ctx, &e->encrypt_engine_pkts, pkt);
      return;
    case TX_PG_ROUTED:
      if (from_tunnel(pkt)) probe_routed_destination(e, ctx, pkt, verdict);
      std::memcpy(p, g_lsi.tap_mac, 6);
      std::memcpy(p + 6, g_lsi.tap_mac, 6);
      [[fallthrough]];
    case TX_PG:
      pkt->out.port_group_id = verdict.pg_id;
      snoop(pkt);
      inc_policy_engine(e, &policy_engine_row::overlay_pkts);
      queue(e, ctx, &e->overlay_pkts, pkt);
      return;
    case TX_FLOOD_LOCAL_AND_REMOTE:
      // What came out of a tunnel never goes back into tunnels.
      if (!from_tunnel(pkt)) {
        // Already set for the local delivery: after the tunnel copies are made,
        // flood_policy_engine moves this same frame to overlay_pkts, while each copy gets -1.
        pkt->out.port_group_id = 0;
        snoop(pkt);
        inc_policy_engine(e, &policy_engine_row::underlay_flood_pkts);
        queue(e, ctx, &e->flood_pkts, pkt);
        return;
      }
      [[fallthrough]];
    case TX_FLOOD_LOCAL:
      pkt->out.port_group_id = 0;
      snoop(pkt);
      inc_policy_engine(e, &policy_engine_row::overlay_flood_pkts);
      queue(e, ctx, &e->overlay_pkts, pkt);
      return;
  }
  // A verdict this engine does not know forwards nothing.
  inc_policy_engine(e, &policy_engine_row::drop_pkts);
  discard_policy_engine(e, ctx, pkt);
}

// A tunnel frame passes the special cases in a fixed order: neighbour request, keep-alive, test
// reflector. Each of them can end its path before the policy check. A local frame is at most
// marked as a keep-alive and then goes on to the check.
void process_frame(policy_engine* e, const dp_context* ctx, pkt_buf* pkt) {
  const bool tunnel = from_tunnel(pkt);
  inc_policy_engine(e, tunnel ? &policy_engine_row::underlay_rx_pkts : &policy_engine_row::overlay_rx_pkts);
  if (tunnel) {
    const uint8_t* p = pkt_cdata(pkt, 0);
    // The byte tests come first, so the domain is asked about neighbour requests alone. When it
    // handles one, the same buffer travels back to the peer.
    if ((is_arp_request(p, pkt->len) || is_solicitation(p, pkt->len)) &&
        l3_domain_handle_neigh_request(e->domain, pkt)) {
      inc_policy_engine(e, &policy_engine_row::lsi_neigh_pkts);
      to_peer(e, ctx, pkt);
      return;
    }
    if (pkt->flags & PKT_FLAG_KEEPALIVE) {
      const int type = get_icmp6_type(pkt);
      // 128 is an ICMPv6 echo request and 129 an echo reply. A request whose reply cannot be built
      // falls into the next branch and is dropped like an unknown type; a negative type is logged
      // as 0.
      if (type == 128 && construct_icmp6_echo_reply(pkt)) {
        QVL_LOGF(QVL_LOGLEVEL_TRACE, kPolicyEngineFile, "Rx ICMP6 keep-alive <%s>, Tx reply",
                 hit_str(pkt->peer_hit).text);
        to_peer(e, ctx, pkt);
        return;
      }
      if (type != 129) {
        QVL_LOGF(QVL_LOGLEVEL_NOTICE, kPolicyEngineFile,
                 "%s: dropped unknown ICMP6 keep-alive from <%s> icmp_type=%u", __func__,
                 hit_str(pkt->peer_hit).text, static_cast<unsigned>(type < 0 ? 0 : type));
        discard_policy_engine(e, ctx, pkt);
        return;
      }
      // Replies measure the round trip on the encryption side.
      copy_to_encrypt(e, ctx, pkt);
    }
    if (HCNF.enable_test_reflector && reflect(pkt)) {
      to_peer(e, ctx, pkt);
      return;
    }
    // Copied and not diverted: the frame itself still goes through the policy check.
    if (is_next_hop_arp(p, pkt->len) || is_next_hop_advert(p, pkt->len)) copy_to_encrypt(e, ctx, pkt);
  } else if (is_icmp6_keepalive(pkt, g_lsi.tap_mac, &g_lsi.hit)) {
    pkt->flags |= PKT_FLAG_KEEPALIVE;
  }
  // Frames answered, reflected or dropped above do not get here, so the fragment and cache
  // counters cover policy-checked frames alone.
  count_fragments(e, pkt);
  const policy_check_result verdict =
      e->check_policy(e->plugin, pkt, static_cast<uint64_t>(qvl::currentClock().monotonicTicks()));
  inc_policy_engine(
      e, verdict.cached ? &policy_engine_row::policy_cache_hit : &policy_engine_row::policy_cache_miss);
  act(e, ctx, pkt, verdict);
}

// Finishes one frame before it starts the next: a copy for each active peer, then the original for
// the local side. flood_pkt and flood_next keep the position when a ring is full or no copy can be
// had. With 3 peers and room for 2 copies, two go out, flood_next stays at 2, and a later call
// sends the third and then the original.
void flood_policy_engine(policy_engine* e, const dp_context* ctx) {
  while (e->flood_pkt != nullptr || PKTBUF_RING_LEN(&e->flood_pkts) > 0) {
    if (PKTBUF_RING_ROOM(&e->encrypt_engine_pkts) == 0 || PKTBUF_RING_ROOM(&e->overlay_pkts) == 0) return;
    if (e->flood_pkt == nullptr) {
      e->flood_pkt = pktbuf_ring_get(&e->flood_pkts);
      e->flood_next = 0;
      const int64_t now = qvl::currentClock().monotonicTicks() / 1000000;
      // The peer list is reused within one clock second and replaced only between frames: a new
      // list in the middle of a flood would make flood_next point at a different peer.
      if (e->flood_hits == nullptr || now != e->flood_time) {
        std::free(e->flood_hits);
        e->flood_hits = nullptr;
        const int n = e->active_hits(&e->flood_hits);
        e->flood_hit_count = n > 0 && e->flood_hits != nullptr ? n : 0;
        e->flood_time = now;
      }
    }
    while (e->flood_next < e->flood_hit_count) {
      if (PKTBUF_RING_ROOM(&e->encrypt_engine_pkts) == 0 || e->copy == nullptr) return;
      // The last argument counts the copies still wanted, this one included: 3, 2, 1 for three
      // peers.
      pkt_buf* copy = e->copy(ctx, e->flood_pkt, static_cast<uint32_t>(e->flood_hit_count - e->flood_next));
      if (copy == nullptr) return;
      copy->peer_hit = e->flood_hits[e->flood_next];
      copy->out.port_group_id = -1;
      pktbuf_ring_put(&e->encrypt_engine_pkts, copy);
      e->flood_next++;
    }
    // There is still room: the outer loop checked it and nothing since has added to overlay_pkts.
    // With no active peers the frame comes straight here.
    pktbuf_ring_put(&e->overlay_pkts, e->flood_pkt);
    e->flood_pkt = nullptr;
  }
}

// An empty ring or an unset callback is skipped. Frames that a callback leaves in its ring wait
// there for the next call.
void hand_on_policy_engine(policy_engine* e, const dp_context* ctx) {
  if (PKTBUF_RING_LEN(&e->overlay_pkts) > 0 && e->send_overlay) e->send_overlay(ctx, &e->overlay_pkts);
  if (PKTBUF_RING_LEN(&e->encrypt_engine_pkts) > 0 && e->to_encrypt)
    e->to_encrypt(ctx, &e->encrypt_engine_pkts);
}

}  // namespace

HIP_TMDECL(policy_engine_decl, "policy_engine", kEngineCols, static_cast<int>(std::size(kEngineCols)),
           sizeof(policy_engine_row));
HIP_TMDECL(policy_drops_decl, ".policy_drops", kDropCols, static_cast<int>(std::size(kDropCols)),
           sizeof(policy_drop_row));

// The order decides when two tests match: an ARP request for g_lsi.lsi sent to the tap MAC can
// pass both ARP tests and is reported as POLICY_FRAME_ARP_REQUEST.
policy_frame_kind policy_classify_frame(const pkt_buf* pkt) {
  if (pkt->len <= 0) return POLICY_FRAME_OTHER;
  const uint8_t* p = pkt_cdata(pkt, 0);
  if (is_arp_request(p, pkt->len)) return POLICY_FRAME_ARP_REQUEST;
  if (is_solicitation(p, pkt->len)) return POLICY_FRAME_NDP_SOLICIT;
  if (is_next_hop_arp(p, pkt->len)) return POLICY_FRAME_NEXT_HOP_ARP;
  if (is_next_hop_advert(p, pkt->len)) return POLICY_FRAME_NEXT_HOP_ADVERT;
  return POLICY_FRAME_OTHER;
}

namespace {

// The UDP header of an unfragmented IPv4 or IPv6 datagram holding at least
// the DNS header's first two words, or null.
const uint8_t* dns_udp_header(const pkt_buf* pkt, int* l3_offset) {
  uint16_t et = 0;
  int l3 = 0, l4 = 0;
  bool fragment = false;
  uint8_t proto = 0;
  if (!pkt_parse(pkt, &et, &l3, &fragment, &proto, &l4)) return nullptr;
  if ((et != htons(kEthIPv4) && et != htons(kEthIPv6)) || fragment || proto != 17) return nullptr;
  // Eight bytes of UDP header and four of DNS, the ID and the flags. With l4 = 34 (untagged IPv4
  // without options) the frame needs 46 bytes. The callers rely on this when they read the flags
  // at offset 10.
  if (l4 + 8 + 4 > pkt->len) return nullptr;
  *l3_offset = l3;
  return pkt_cdata(pkt, 0) + l4;
}

}  // namespace

// A query is known by its destination port, a response by its source port: 53 for DNS, 5353 for
// multicast DNS. The outputs are written only on success.
bool policy_dns_query(const pkt_buf* pkt, int* l3_offset, const uint8_t** udp) {
  int l3 = 0;
  const uint8_t* u = dns_udp_header(pkt, &l3);
  if (u == nullptr) return false;
  const uint16_t destination_port = pkt_rd16(u + 2);
  if (destination_port != 53 && destination_port != 5353) return false;
  if (!dns_flags_query(pkt_rd16(u + 8 + 2))) return false;
  *l3_offset = l3;
  *udp = u;
  return true;
}

bool policy_dns_response(const pkt_buf* pkt, int* l3_offset, const uint8_t** udp) {
  int l3 = 0;
  const uint8_t* u = dns_udp_header(pkt, &l3);
  if (u == nullptr) return false;
  const uint16_t source_port = pkt_rd16(u);
  if (source_port != 53 && source_port != 5353) return false;
  if (!dns_flags_snoopable(pkt_rd16(u + 8 + 2))) return false;
  *l3_offset = l3;
  *udp = u;
  return true;
}

// Tests both directions after a single parse. Multicast DNS uses 5353 at both ends, so the ports
// alone cannot tell a query from a response and the flags have to agree.
bool policy_dns_snooped(const pkt_buf* pkt, int* l3_offset, const uint8_t** udp) {
  int l3 = 0;
  const uint8_t* u = dns_udp_header(pkt, &l3);
  if (u == nullptr) return false;
  const uint16_t source_port = pkt_rd16(u), destination_port = pkt_rd16(u + 2);
  const uint16_t flags = pkt_rd16(u + 8 + 2);
  const bool response = (source_port == 53 || source_port == 5353) && dns_flags_snoopable(flags);
  const bool query = (destination_port == 53 || destination_port == 5353) && dns_flags_query(flags);
  if (!response && !query) return false;
  *l3_offset = l3;
  *udp = u;
  return true;
}

// Folds the key's 32-bit words into one and takes the top `bits` bits of a 64-bit product: with
// bits = 10 the shift is 54 and the slot lies in 0 to 1023. Zero bits return early, because
// shifting a 64-bit value by 64 is undefined.
uint32_t policy_drop_slot(const uint8_t key[POLICY_DROP_KEY_LEN], uint32_t bits) {
  if (bits == 0) return 0;
  uint32_t h = 0xA5A5A5A5u;
  for (int i = 0; i < POLICY_DROP_KEY_LEN / 4; ++i) {
    uint32_t word;
    std::memcpy(&word, key + 4 * i, 4);
    h = h * 0x7FFFFu + word;
  }
  const uint64_t mixed = static_cast<uint64_t>(h) * 0x9E3779B97F4A7C13ull;
  return static_cast<uint32_t>(mixed >> (64 - bits));
}

// The whole row is zeroed first because its key is hashed and compared as raw bytes: leftover
// bytes in unused fields or padding would spread one flow over several rows. Frames that do not
// parse or are not IP give false.
bool policy_drop_key(const pkt_buf* pkt, policy_drop_row* key) {
  std::memset(key, 0, sizeof *key);
  uint16_t et = 0;
  int l3 = 0, l4 = 0;
  bool fragment = false;
  uint8_t proto = 0;
  if (!pkt_parse(pkt, &et, &l3, &fragment, &proto, &l4)) return false;
  if (et != htons(kEthIPv4) && et != htons(kEthIPv6)) return false;
  const uint8_t* p = pkt_cdata(pkt, 0);
  key->pg_id = pkt->in.port_group_id;
  // Set for tunnel frames alone, so a value left in a local frame's buffer cannot split its flow.
  if (from_tunnel(pkt)) key->peer_hit = pkt->peer_hit;
  std::memcpy(key->dst_mac, p, 6);
  std::memcpy(key->src_mac, p + 6, 6);
  std::memcpy(key->ethtype, &et, 2);
  // The low 12 bits of a tag are the VLAN id; with two tags this is the outer one.
  if (l3 > 14) key->vlan = pkt_rd16(p + 14) & 0x0fff;
  key->ip_proto = proto;
  // For a fragment the ports stay 0, since later fragments carry no port fields. Otherwise they
  // are copied in network order, as the socket addresses below expect.
  const bool ports = !fragment && (proto == 6 || proto == 17) && l4 + 4 <= pkt->len;
  uint16_t sport = 0, dport = 0;
  if (ports) {
    std::memcpy(&sport, p + l4, 2);
    std::memcpy(&dport, p + l4 + 2, 2);
  }
  if (et == htons(kEthIPv4)) {
    sockaddr_in src{}, dst{};
    src.sin_family = dst.sin_family = AF_INET;
    std::memcpy(&src.sin_addr, p + l3 + 12, 4);
    std::memcpy(&dst.sin_addr, p + l3 + 16, 4);
    src.sin_port = sport;
    dst.sin_port = dport;
    std::memcpy(key->src_addr, &src, sizeof src);
    std::memcpy(key->dst_addr, &dst, sizeof dst);
  } else {
    sockaddr_in6 src{}, dst{};
    src.sin6_family = dst.sin6_family = AF_INET6;
    std::memcpy(&src.sin6_addr, p + l3 + 8, 16);
    std::memcpy(&dst.sin6_addr, p + l3 + 24, 16);
    src.sin6_port = sport;
    dst.sin6_port = dport;
    std::memcpy(key->src_addr, &src, sizeof src);
    std::memcpy(key->dst_addr, &dst, sizeof dst);
  }
  return true;
}

// Returns null without memory or without an L3 domain. The statistics rows are optional: the
// engine also runs when they cannot be made. The zeroed allocation leaves no flood in progress and
// the probe slots unused.
policy_engine* init_policy_engine(dp_alloc_op allocate, dp_release_op release, dp_copy_op copy,
                                  dp_ring_op send_overlay, dp_ring_op to_encrypt,
                                  policy_check_fn check_policy, void* plugin, int worker_index) {
  auto* e = static_cast<policy_engine*>(std::calloc(1, sizeof(policy_engine)));
  if (e == nullptr) return nullptr;
  e->allocate = allocate;
  e->release = release;
  e->copy = copy;
  e->send_overlay = send_overlay;
  e->to_encrypt = to_encrypt;
  e->check_policy = check_policy;
  e->plugin = plugin;
  e->active_hits = hip_sadb_get_active_hits;
  e->worker_index = static_cast<uint32_t>(worker_index);
  e->domain = setup_lsi_l3_domain();
  if (e->domain == nullptr) {
    QVL_LOGF(QVL_LOGLEVEL_ERROR, kPolicyEngineFile, "cannot construct pkt_path l3 domain");
    std::free(e);
    return nullptr;
  }
  if (policy_engine_decl.ctx != nullptr) {
    policy_engine_row initial{};
    initial.pid = static_cast<uint32_t>(getpid());
    initial.id = e->worker_index;
    e->row = static_cast<policy_engine_row*>(hip_tmdecl_new(&policy_engine_decl, &e->row_id, &initial));
  }
  const uint32_t bits = HCNF.policy_drops_hashsz;
  // With bits = 10 the engine gets 1024 rows, made up front so that recording a drop creates none.
  // Zero, or 32 and more, leaves the table off.
  if (bits != 0 && bits < 32 && policy_drops_decl.ctx != nullptr) {
    const size_t n = size_t{1} << bits;
    e->drop_row_ids = static_cast<tmrow**>(std::calloc(n, sizeof(tmrow*)));
    e->drops = static_cast<policy_drop_row**>(std::calloc(n, sizeof(policy_drop_row*)));
    bool made = e->drop_row_ids != nullptr && e->drops != nullptr;
    for (size_t i = 0; made && i < n; ++i) {
      policy_drop_row initial{};
      initial.pid = static_cast<uint32_t>(getpid());
      initial.id = e->worker_index;
      e->drops[i] =
          static_cast<policy_drop_row*>(hip_tmdecl_new(&policy_drops_decl, &e->drop_row_ids[i], &initial));
      made = e->drops[i] != nullptr;
    }
    e->drop_bits = bits;
    if (!made) {
      // Without every row there is no recording at all.
      for (size_t i = 0; e->drop_row_ids && i < n; ++i)
        if (e->drop_row_ids[i]) hip_tmdecl_drop(&policy_drops_decl, e->drop_row_ids[i]);
      std::free(e->drop_row_ids);
      std::free(e->drops);
      e->drop_row_ids = nullptr;
      // record_drop tests this pointer, so null turns recording off.
      e->drops = nullptr;
      e->drop_bits = 0;
    }
  }
  return e;
}

// Takes frames until `ring` is empty or one of the engine's rings is full. Frames not taken stay
// in `ring` for the caller, and the result is 0 either way, so the caller has to look at the
// ring's length.
int policy_engine_rx_pkts(policy_engine* e, const dp_context* ctx, pktbuf_ring* ring) {
  count_batch(e, PKTBUF_RING_LEN(ring));
  if (PKTBUF_RING_ROOM(&e->free_pkts) < PKTBUF_RING_LEN(ring) && e->release) e->release(ctx, &e->free_pkts);
  // Earlier batches' leftovers first (see decrypt_engine_rx_pkts).
  hand_on_policy_engine(e, ctx);
  while (PKTBUF_RING_LEN(ring) > 0) {
    // Tested before the frame is taken, while its verdict is still unknown: it may end in any of
    // these four rings.
    if (PKTBUF_RING_ROOM(&e->free_pkts) == 0 || PKTBUF_RING_ROOM(&e->flood_pkts) == 0 ||
        PKTBUF_RING_ROOM(&e->overlay_pkts) == 0 || PKTBUF_RING_ROOM(&e->encrypt_engine_pkts) == 0) {
      inc_policy_engine(e, &policy_engine_row::backpressure);
      break;
    }
    process_frame(e, ctx, pktbuf_ring_get(ring));
  }
  flood_policy_engine(e, ctx);
  hand_on_policy_engine(e, ctx);
  return 0;
}

void policy_engine_hand_on(policy_engine* e, const dp_context* ctx) {
  hand_on_policy_engine(e, ctx);
}

// Carries a paused flood on when no new frames arrive to do it; without one it returns at once.
int policy_engine_tick(policy_engine* e, const dp_context* ctx) {
  if (e->flood_pkt == nullptr && PKTBUF_RING_LEN(&e->flood_pkts) == 0) return 0;
  // Rings a busy neighbour left full are offered again before the flood goes on.
  hand_on_policy_engine(e, ctx);
  flood_policy_engine(e, ctx);
  hand_on_policy_engine(e, ctx);
  return 0;
}

void policy_engine_externalize(const policy_engine* e, FILE* file) {
  std::fprintf(file, "Policy engine %p\n", static_cast<const void*>(e));
  std::fprintf(file, "  free_pkts %u/%u\n", PKTBUF_RING_LEN(&e->free_pkts), PKTBUF_RING_SIZE);
  std::fprintf(file, "  flood_pkts %u/%u\n", PKTBUF_RING_LEN(&e->flood_pkts), PKTBUF_RING_SIZE);
  std::fprintf(file, "  overlay_pkts %u/%u\n", PKTBUF_RING_LEN(&e->overlay_pkts), PKTBUF_RING_SIZE);
  std::fprintf(file, "  encrypt_engine_pkts %u/%u\n", PKTBUF_RING_LEN(&e->encrypt_engine_pkts),
               PKTBUF_RING_SIZE);
  if (e->flood_pkt != nullptr)
    std::fprintf(file, "  flood in progress to %d/%d tunnels\n", e->flood_next, e->flood_hit_count);
  std::fprintf(file, "End Policy engine\n");
}

// Offers the output rings a last time, then gives back the remaining frames and frees the engine's
// memory. Null is accepted.
void shutdown_policy_engine(policy_engine* e, const dp_context* ctx) {
  if (e == nullptr) return;
  hand_on_policy_engine(e, ctx);
  // The frame of a paused flood sits in no ring, so the releases below would miss it.
  if (e->flood_pkt != nullptr) pktbuf_ring_put(&e->free_pkts, e->flood_pkt);
  e->flood_pkt = nullptr;
  // Frames nobody took are given back, or freed without a thread.
  pktbuf_ring_move(&e->flood_pkts, &e->free_pkts, 0);
  if (e->release) {
    e->release(ctx, &e->free_pkts);
    e->release(ctx, &e->flood_pkts);
    e->release(ctx, &e->overlay_pkts);
    e->release(ctx, &e->encrypt_engine_pkts);
  }
  // Frees what the release callback left behind, or everything when there is none.
  pktbuf_ring_free_all(&e->free_pkts);
  pktbuf_ring_free_all(&e->flood_pkts);
  pktbuf_ring_free_all(&e->overlay_pkts);
  pktbuf_ring_free_all(&e->encrypt_engine_pkts);
  shutdown_l3_domain(e->domain);
  if (e->row_id) {
    tm_row_write(e->row, nullptr, sizeof(policy_engine_row));
    hip_tmdecl_drop(&policy_engine_decl, e->row_id);
  }
  if (e->drops != nullptr) {
    // A non-null `drops` means that all 2^drop_bits rows were made, so the entries need no test.
    for (size_t i = 0; i < (size_t{1} << e->drop_bits); ++i) {
      tm_row_write(e->drops[i], nullptr, sizeof(policy_drop_row));
      hip_tmdecl_drop(&policy_drops_decl, e->drop_row_ids[i]);
    }
  }
  std::free(e->drop_row_ids);
  std::free(e->drops);
  std::free(e->flood_hits);
  std::free(e);
}
