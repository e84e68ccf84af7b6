/*
 * Turns cleartext frames into ESP packets for the peer whose HIT travels with the buffer.
 * encrypt_engine_rx_pkts feeds a batch to encrypt_frame, which finds the peer's SA, takes its lock
 * and then learns from the frame, answers it, drops it, or numbers and seals it. Results gather on
 * three rings, toward the underlay, the policy engine and the protocol thread, and are handed on
 * around the batch. A separate tick sweeps the SAs to expire them, report idle ones and send
 * ICMPv6 keep-alives. Both paths share the next hop and keep-alive state in the SA, which they
 * change under its lock.
 */
#include "dp/encrypt_engine.h"

#include <arpa/inet.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "dp/bex_requests.h"
#include "dp/engine_life.h"
#include "dp/engine_support.h"
#include "dp/engine_util.h"
#include "dp/sa_lookup_cache.h"
#include "hip/hip_identity.h"
#include "pkt_wire.h"
#include "pktbuf.h"
#include "usermode/hip_esp.h"
#include "usermode/hip_icmp.h"
#include "usermode/hip_l3_domain.h"
#include "usermode/hip_lsi.h"
#include "usermode/hip_sadb.h"
#include "util/hip_conf.h"
#include "util/hip_rx_log.h"
#include "util/hip_util_log.h"
#include "util/tmstat.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/log/ratelimit.h"
#include "vantor-common/qvl-basic/time/timeutils.h"
#include "vantor-common/qvl-basic/tmstat/tmformat.h"

namespace {

using dp::grace_after_expiry;
using dp::kSecond;

constexpr const char* kEncryptEngineFile = "dp/encrypt_engine";
constexpr uint16_t kEncryptEngineEthArp = 0x0806;
// All zeroes stand for "not known": as an SA's next hop before the peer has advertised one, and as
// the destination of a frame that wants the next hop filled in.
constexpr uint8_t kZeroMac[6] = {};

// Rows merge by the rule in each column. Counters add up; the sweep time is ORed, which keeps it
// intact as long as at most one of the merged rows holds a nonzero value.
const tmcol kEncryptEngineCols[] = {
    TMCOL_MEMBER(encrypt_engine_row, "pid", pid, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY),
    TMCOL_MEMBER(encrypt_engine_row, "id", id, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY),
    TMCOL_MEMBER(encrypt_engine_row, "rx_pkts", rx_pkts, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM),
    TMCOL_MEMBER(encrypt_engine_row, "drop_pkts", drop_pkts, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM),
    TMCOL_MEMBER(encrypt_engine_row, "pmtu_pkts", pmtu_pkts, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM),
    TMCOL_MEMBER(encrypt_engine_row, "tcp_mss_clamped_pkts", tcp_mss_clamped_pkts, TMCOL_TYPE_UNSIGNED,
                 TMCOL_RULE_SUM),
    TMCOL_MEMBER(encrypt_engine_row, "sadb_cache_hit", sadb_cache_hit, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM),
    TMCOL_MEMBER(encrypt_engine_row, "sadb_cache_miss", sadb_cache_miss, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM),
    TMCOL_MEMBER(encrypt_engine_row, "last_complete_sweep", last_complete_sweep, TMCOL_TYPE_USEC,
                 TMCOL_RULE_OR),
    TMCOL_MEMBER(encrypt_engine_row, "entries_swept", entries_swept, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM),
    TMCOL_MEMBER(encrypt_engine_row, "partial_sweeps", partial_sweeps, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM),
    TMCOL_MEMBER(encrypt_engine_row, "backpressure", backpressure, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM),
    TMCOL_BATCH_HIST(encrypt_engine_row, rx, rx_hist),
};

void wr16_encrypt_engine(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// RFC 1624: the checksum at `sum` after a 16-bit word changed.
void csum_replace(uint8_t* sum, uint16_t from, uint16_t to) {
  // Computes ~(~sum + ~from + to) with the carries folded back in. The casts cut the results of ~
  // to 16 bits, since integer promotion would otherwise set the upper half. Example: sum 0x1234,
  // 0x05b4 becoming 0x0500: 0xedcb + 0xfa4b + 0x0500 = 0x1ed16, folded 0xed17, inverted 0x12e8.
  // The word fell by 0xb4 and the checksum rose by 0xb4.
  uint32_t s = static_cast<uint16_t>(~pkt_rd16(sum));
  s += static_cast<uint16_t>(~from);
  s += to;
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  wr16_encrypt_engine(sum, static_cast<uint16_t>(~s));
}

void inc_encrypt_engine(encrypt_engine* e, uint32_t encrypt_engine_row::*field) {
  dp::bump(e->row, field);
}

// The row is cast to the encrypt layout, so an SA of another direction must be turned away first.
// The count is a separate load and store; the callers hold the SA's lock, so two workers cannot
// lose an increment between them.
void inc_sa_row(sadb_entry* sa, uint32_t sadb_encrypt_row::*field) {
  if (sa->row == nullptr || sa->direction != SADB_DIRECTION_OUT) return;
  uint32_t* p = &(static_cast<sadb_encrypt_row*>(sa->row)->*field);
  tm_store(p, tm_load(p) + 1);
}

// Formats a MAC for a log argument. The temporary lives until the end of the full expression, so
// its text can be passed straight to the log call but must not be kept.
struct MacText {
  explicit MacText(const uint8_t* m) {
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
  }
  // Six pairs of digits and five colons make 17 characters, plus the terminating zero.
  char text[18];
};

bool next_hop_known(const sadb_entry* sa) {
  return std::memcmp(sa->next_hop, kZeroMac, 6) != 0;
}

void discard_encrypt_engine(encrypt_engine* e, const dp_context* ctx, pkt_buf* pkt) {
  dp_discard(ctx, e->release, &e->free_pkts, pkt);
}

// Queues a message for the protocol thread in a buffer from the free ring. False means nothing was
// queued; the sweep then stops before it changes the state the report was about, so a later pass
// tries again.
bool report_encrypt_engine(encrypt_engine* e, uint32_t type, uint32_t spi, const in6_addr* local,
                           const in6_addr* peer, int reason) {
  return dp::report_to_protocol(&e->free_pkts, &e->protocol_engine_pkts, type, spi, local, peer, reason);
}

// ---- hairpinned frames: next hops and keep-alive replies ----------------------

// The MAC an ARP reply or Neighbor Advertisement from the peer gives, or
// null; *ndp tells which of the two it was.
const uint8_t* advertised_mac(const pkt_buf* pkt, const sadb_entry* sa, bool* ndp) {
  // The caller must have made sure of 42 bytes, an Ethernet header and an ARP body. The longer
  // IPv6 case checks its own length.
  const uint8_t* p = pkt_cdata(pkt, 0);
  const uint8_t* peer = sa->dst_hit.s6_addr;
  *ndp = false;
  // An Ethernet/IPv4 ARP reply (opcode 2) whose sender MAC equals the frame's source MAC. Bytes 28
  // to 31 are the sender's IPv4 address; its last three bytes must equal the last three of the
  // peer's HIT, the same mapping probe_neighbor uses to build its target.
  if (pkt_rd16(p + 12) == kEncryptEngineEthArp && pkt_rd16(p + 14) == 1 && pkt_rd16(p + 16) == kEthIPv4 &&
      p[18] == 6 && p[19] == 4 && pkt_rd16(p + 20) == 2 && std::memcmp(p + 22, p + 6, 6) == 0 &&
      std::memcmp(p + 29, peer + 13, 3) == 0)
    return p + 22;
  // A Neighbor Advertisement (ICMPv6 type 136) from the peer's HIT to ours, with the peer as
  // target. 78 bytes are 14 of Ethernet, 40 of IPv6 and 24 of ICMPv6 up to the end of the target
  // address.
  if (pkt->len >= 78 && pkt_rd16(p + 12) == kEthIPv6 && p[20] == 58 && std::memcmp(p + 22, peer, 16) == 0 &&
      std::memcmp(p + 38, sa->src_hit.s6_addr, 16) == 0 && p[54] == 136 &&
      std::memcmp(p + 62, peer, 16) == 0) {
    *ndp = true;
    // The MAC comes from the Ethernet source; a link-layer option behind the target is not read.
    return p + 6;
  }
  return nullptr;
}

// Takes what a frame addressed to our own tap MAC tells about the peer: its next hop MAC, or that
// a keep-alive came back. The frame is only read here; the caller gives it back and never sends it
// on.
void handle_hairpin(const pkt_buf* pkt, sadb_entry* sa, int64_t now) REQUIRES(sa->lock) {
  bool ndp = false;
  if (const uint8_t* mac = advertised_mac(pkt, sa, &ndp)) {
    if (std::memcmp(mac, sa->next_hop, 6) != 0) {
      QVL_LOGF(QVL_LOGLEVEL_TRACE, kEncryptEngineFile, "%s: peer %s next_hop MAC changed %s -> %s (ndp=%d)",
               __func__, hit_str(sa->dst_hit).text, MacText(sa->next_hop).text, MacText(mac).text,
               ndp ? 1 : 0);
      std::memcpy(sa->next_hop, mac, 6);
    }
    // An NDP answer shows that the peer speaks IPv6. While this flag is clear the engine sends no
    // keep-alives on the SA and reports ENGINE_IDLE_NO_ICMP6 instead.
    if (ndp) sa->ipv6 = 1;
    return;
  }
  if ((pkt->flags & PKT_FLAG_KEEPALIVE) && get_icmp6_type(pkt) == 129) {
    const int seq = get_icmp6_echo_req_seqno(pkt);
    // The previous number is accepted too, for a reply that crosses with a newer request. The cast
    // makes this hold at the wrap: with icmp6_seqno at 0, the previous number is 65535.
    if (seq == sa->icmp6_seqno || seq == static_cast<uint16_t>(sa->icmp6_seqno - 1)) {
      // Times are in microseconds, so the division gives milliseconds. A reply with no request
      // outstanding is logged as 0 ms.
      const double ms = sa->keepalive_sent ? static_cast<double>(now - sa->keepalive_sent) / 1000.0 : 0.0;
      // Clearing this stops the loss timer in encrypt_sweep_visitor and lets the next keep-alive
      // go out.
      sa->keepalive_sent = 0;
      QVL_LOGF(QVL_LOGLEVEL_TRACE, kEncryptEngineFile,
               "Rx ICMP6 keep-alive reply from <%s> (seq %u, %.2f ms)", hit_str(sa->dst_hit).text,
               static_cast<unsigned>(seq), ms);
    } else {
      // A mismatch leaves keepalive_sent alone, so the outstanding request can still be declared
      // lost.
      QVL_LOGF(QVL_LOGLEVEL_NOTICE, kEncryptEngineFile,
               "%s Rx ICMP keep-alive sequence number mismatch from <%s> (expected %u, rx %u)", __func__,
               hit_str(sa->dst_hit).text, static_cast<unsigned>(sa->icmp6_seqno), static_cast<unsigned>(seq));
    }
    return;
  }
  QVL_LOGF(QVL_LOGLEVEL_WARN, kEncryptEngineFile, "%s: discarding unknown hairpinned packet %s", __func__,
           pkt_decode(pkt));
}

// ---- neighbour probes ------------------------------------------------------------

void probe_neighbor(encrypt_engine* e, const dp_context* ctx, sadb_entry* sa, int64_t now)
    REQUIRES(sa->lock) {
  // Probing goes on only while the next hop is unknown, and at most once per HCNF.msl seconds for
  // an SA, however many frames arrive for it.
  if (next_hop_known(sa) || now - sa->last_probe < static_cast<int64_t>(HCNF.msl) * kSecond) return;
  // The probe and its ESP packet; the frame's own ESP packet is taken.
  dp::top_up(ctx, e->allocate, &e->free_pkts, 2, 2);
  // Two slots are needed on the underlay ring, because encrypt_frame later puts the frame's own
  // ESP packet there without checking again.
  if (PKTBUF_RING_LEN(&e->free_pkts) < 2 || PKTBUF_RING_ROOM(&e->underlay_tx_pkts) < 2) return;
  pkt_buf* probe = pktbuf_ring_get(&e->free_pkts);
  pkt_reset(probe);
  int built;
  // The two kinds take turns, as some peers answer only one of them. From equal counts NDP goes
  // first: 0/0 sends NDP, which leaves ARP behind, so the next probe is ARP, and then NDP again.
  if (sa->arp_probes < sa->ndp_probes) {
    uint32_t target;
    auto* t = reinterpret_cast<uint8_t*>(&target);
    t[0] = reinterpret_cast<const uint8_t*>(&g_lsi.lsi)[0];
    std::memcpy(t + 1, sa->dst_hit.s6_addr + 13, 3);
    built = l3_domain_make_arp_request(probe, target, g_lsi.tap_mac, g_lsi.lsi.s_addr);
    sa->arp_probes++;
  } else {
    built = l3_domain_make_ndp_request(probe, &sa->dst_hit, g_lsi.tap_mac, &sa->src_hit);
    sa->ndp_probes++;
  }
  // Taken before the build result is looked at, so that the one failure branch below has both
  // buffers to give back.
  pkt_buf* esp = pktbuf_ring_get(&e->free_pkts);
  pkt_reset(esp);
  if (!built || encrypt_cleartext_packet(probe, esp, sa, now, nullptr) != 0) {
    QVL_LOGF(QVL_LOGLEVEL_WARN, kEncryptEngineFile, "%s: failed to encrypt neighbor soliciation", __func__);
    discard_encrypt_engine(e, ctx, esp);
    discard_encrypt_engine(e, ctx, probe);
    return;
  }
  pktbuf_ring_put(&e->underlay_tx_pkts, esp);
  discard_encrypt_engine(e, ctx, probe);
  // Set only once a probe is queued; after a failure the next frame may try again without waiting.
  sa->last_probe = now;
}

// ---- too big ---------------------------------------------------------------

// A frame that does not fit the tunnel and wants an answer rather than
// the tunnel: true when it was taken (answered or dropped). With a tunnel
// MTU, `may_fragment` tells an IPv4 frame without Don't Fragment, whatever
// its size: it is sent as it is, and its datagram may be fragmented too.
bool answer_too_big(encrypt_engine* e, const dp_context* ctx, pkt_buf* pkt, sadb_entry* sa, int64_t now,
                    bool* may_fragment) REQUIRES(sa->lock) {
  // An MTU of 0 means no limit is set for this SA, so no frame counts as too big.
  if (sa->mtu == 0) return false;
  uint16_t et = 0;
  int l3 = 0;
  if (!pkt_parse(pkt, &et, &l3, nullptr, nullptr, nullptr)) return false;
  const bool v4 = et == htons(kEthIPv4);
  if (!v4 && et != htons(kEthIPv6)) return false;
  const uint8_t* ip = pkt_cdata(pkt, l3);
  if (v4 && (ip[6] & 0x40) == 0) {
    *may_fragment = true;
    return false;
  }
  // The tunnel MTU covers the IP packet, not the link header. With an MTU of 1400 and l3 at 14, a
  // frame of 1414 bytes passes and one of 1415 is answered.
  if (pkt->len - l3 <= sa->mtu) return false;

  inc_encrypt_engine(e, &encrypt_engine_row::pmtu_pkts);
  inc_sa_row(sa, &sadb_encrypt_row::pmtu_pkts);
  // One bucket per pair of hosts.
  uint64_t key = 0;
  const int n = v4 ? 8 : 32;
  // Folds source and destination address into the key, 8 bytes at a time: one word for IPv4 (from
  // offset 12), four for IPv6 (from offset 8). The multiplication makes the order count, so the
  // two directions of a pair normally get different keys.
  for (int i = 0; i < n; i += 8) {
    uint64_t w = 0;
    std::memcpy(&w, ip + (v4 ? 12 : 8) + i, 8);
    key = key * 0x9E3779B97F4A7C15ull + w;
  }
  // Over the limit the frame is dropped without an answer. It still counts as taken, so the caller
  // must not encrypt it.
  if (!check_ratelimit(e->too_big_limit, now, static_cast<unsigned long>(key))) {
    discard_encrypt_engine(e, ctx, pkt);
    return true;
  }
  icmp_template t{};
  int ok;
  if (v4) {
    t.type = 3;
    t.code = 4;
    // The next-hop MTU sits in the lower half of the word after the ICMP checksum, in network
    // order; the upper half stays zero. For 1400 (0x0578) the bytes are 00 00 05 78. The IPv6
    // branch fills its 32-bit MTU field the same way.
    t.data[2] = static_cast<uint8_t>(sa->mtu >> 8);
    t.data[3] = static_cast<uint8_t>(sa->mtu);
    ok = construct_icmp_response(pkt, &t, nullptr);
  } else {
    t.type = 2;
    t.data[2] = static_cast<uint8_t>(sa->mtu >> 8);
    t.data[3] = static_cast<uint8_t>(sa->mtu);
    ok = construct_icmp6_response(pkt, &t, nullptr);
  }
  // The frame's own buffer now holds the answer, which goes to the policy engine and not into the
  // tunnel.
  if (ok)
    pktbuf_ring_put(&e->policy_engine_pkts, pkt);
  else
    discard_encrypt_engine(e, ctx, pkt);
  return true;
}

// ---- one frame -------------------------------------------------------------

struct batch {
  encrypt_engine* e;
  const dp_context* ctx;
  // Read once per batch, so all frames of a batch are judged and stamped with the same time.
  int64_t now;
  // Holds SA pointers without their locks. It lives no longer than the batch, so it cannot carry a
  // pointer past the thread's next quiescent point.
  sa_lookup_cache<16> cache;
};

// Copies the frame's DSCP to the outer header's TOS and masks off the two ECN bits. In IPv6 the
// traffic class straddles two bytes: 0x6b 0x80 gives 0x6b8, cut to 0xb8, which is DSCP 46.
void set_dscp(pkt_buf* esp, const pkt_buf* frame) {
  uint16_t et = 0;
  int l3 = 0;
  if (!pkt_parse(frame, &et, &l3, nullptr, nullptr, nullptr)) return;
  const uint8_t* ip = pkt_cdata(frame, l3);
  if (et == htons(kEthIPv4))
    esp->tos = ip[1] & 0xfc;
  else if (et == htons(kEthIPv6))
    esp->tos = static_cast<uint8_t>((ip[0] << 4 | ip[1] >> 4) & 0xfc);
}

// A frame the engine will not send: counted, and its buffers given back
// (`out` is null once it went elsewhere).
void drop_frame(encrypt_engine* e, const dp_context* ctx, pkt_buf* out, pkt_buf* pkt) {
  inc_encrypt_engine(e, &encrypt_engine_row::drop_pkts);
  if (out) discard_encrypt_engine(e, ctx, out);
  discard_encrypt_engine(e, ctx, pkt);
}

// Carries one frame to its end: whichever way it goes, both the frame and the spare buffer `out`
// must land on a ring or be discarded exactly once. The caller has checked that there is a free
// buffer and room on the output rings.
void encrypt_frame(batch* b, pkt_buf* pkt) {
  encrypt_engine* e = b->e;
  const dp_context* ctx = b->ctx;
  // Messages for the protocol thread share the input ring. They pass through untouched, before an
  // output buffer is taken for them.
  if (pkt->flags & PKT_FLAG_ENGINE_MSG) {
    pktbuf_ring_put(&e->protocol_engine_pkts, pkt);
    return;
  }
  pkt_buf* out = pktbuf_ring_get(&e->free_pkts);
  pkt_reset(out);
  if (!hit_in_prefix(pkt->peer_hit)) {
    hip_rx_log_sender(0);
    HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kEncryptEngineFile, "%s: received packet without HIT: %s", __func__,
                pkt_decode(pkt));
    drop_frame(e, ctx, out, pkt);
    return;
  }
  // The MAC addresses are read and written below, so a whole Ethernet header must be there.
  if (pkt->len < 14) {
    drop_frame(e, ctx, out, pkt);
    return;
  }
  bool hit = false;
  sadb_entry* sa = b->cache.find(
      pkt->peer_hit.s6_addr,
      [](const uint8_t* key) { return hip_sadb_lookup_addr(reinterpret_cast<const in6_addr*>(key)); }, &hit);
  inc_encrypt_engine(e, hit ? &encrypt_engine_row::sadb_cache_hit : &encrypt_engine_row::sadb_cache_miss);
  if (sa == nullptr) {
    // Without an SA the frame is lost, but ordinary traffic may ask the protocol thread for a base
    // exchange. Keep-alives never start one, and bex_request_claim decides whether this frame may
    // ask.
    if (!(pkt->flags & PKT_FLAG_KEEPALIVE) && bex_request_claim(pkt->peer_hit, b->now)) {
      build_engine_msg(out, ENGINE_MSG_START_BEX, 0, &g_lsi.hit, &pkt->peer_hit, -1);
      pktbuf_ring_put(&e->protocol_engine_pkts, out);
      // The buffer now belongs to the protocol ring; the null keeps drop_frame from giving it back
      // a second time.
      out = nullptr;
    }
    drop_frame(e, ctx, out, pkt);
    return;
  }
  if (qvl_pthread_wr_lock(&sa->lock, __func__) != 0) {
    drop_frame(e, ctx, out, pkt);
    return;
  }
  uint8_t* p = pkt_data(pkt, 0);
  // More than 41 bytes guarantees a full ARP frame, which advertised_mac relies on. A destination
  // equal to our tap MAC means the frame is meant for us, not for the peer.
  if (pkt->len > 41 && std::memcmp(p, g_lsi.tap_mac, 6) == 0) {
    handle_hairpin(pkt, sa, b->now);
    qvl_pthread_wr_unlock(&sa->lock, __func__);
    discard_encrypt_engine(e, ctx, out);
    discard_encrypt_engine(e, ctx, pkt);
    return;
  }
  // Done before the next hop is needed: the current frame may still be dropped for want of it, but
  // the probe lets later ones through.
  probe_neighbor(e, ctx, sa, b->now);

  bool drop = false;
  uint32_t idle_reason = 0;
  bool report_idle = false;
  // A keep-alive request is held back when the peer has not shown IPv6, which is reported, or when
  // an earlier one is still unanswered. One flagged PKT_FLAG_KEEPALIVE_SEQ gets its number here,
  // under the lock, so that numbers stay in step with those the sweep gives out.
  if ((pkt->flags & PKT_FLAG_KEEPALIVE) && get_icmp6_type(pkt) == 128) {
    if (!sa->ipv6) {
      report_idle = true;
      idle_reason = ENGINE_IDLE_NO_ICMP6;
      drop = true;
    } else if (sa->keepalive_sent != 0) {
      drop = true;
    } else if (pkt->flags & PKT_FLAG_KEEPALIVE_SEQ) {
      sa->icmp6_seqno++;
      finish_icmp6_echo_request(pkt, sa->icmp6_seqno);
      QVL_LOGF(QVL_LOGLEVEL_TRACE, kEncryptEngineFile, "Tx ICMP6 keep-alive(%u)(d) to <%s>",
               static_cast<unsigned>(sa->icmp6_seqno), hit_str(sa->dst_hit).text);
      sa->keepalive_sent = b->now;
    }
  }
  if (!drop && std::memcmp(p, kZeroMac, 6) == 0) {
    if (!next_hop_known(sa)) {
      QVL_LOGF(QVL_LOGLEVEL_WARN, kEncryptEngineFile, "%s: next hop unknown, dropping packet", __func__);
      // Counted here because the shared exit below does not count; keep-alives held back above
      // leave drop_pkts as it is.
      inc_encrypt_engine(e, &encrypt_engine_row::drop_pkts);
      drop = true;
    } else {
      std::memcpy(p, sa->next_hop, 6);
      std::memcpy(p + 6, g_lsi.tap_mac, 6);
    }
  }
  if (drop) {
    // Copied while the lock is held, since the message is built after it is released.
    const uint32_t spi = sa->spi;
    const in6_addr local = sa->src_hit, peer = sa->dst_hit;
    qvl_pthread_wr_unlock(&sa->lock, __func__);
    if (report_idle) {
      build_engine_msg(out, ENGINE_MSG_IDLE_SA, spi, &local, &peer, static_cast<int>(idle_reason));
      pktbuf_ring_put(&e->protocol_engine_pkts, out);
    } else {
      discard_encrypt_engine(e, ctx, out);
    }
    discard_encrypt_engine(e, ctx, pkt);
    return;
  }
  bool may_fragment = false;
  // When this returns true the frame is already gone, so only the spare buffer remains to be given
  // back.
  if (answer_too_big(e, ctx, pkt, sa, b->now, &may_fragment)) {
    qvl_pthread_wr_unlock(&sa->lock, __func__);
    discard_encrypt_engine(e, ctx, out);
    return;
  }
  if (sa->mtu != 0) {
    // Must come before numbering and sealing, because it edits the cleartext and may lengthen it
    // by 4 bytes. If the clamp finds no room, the frame is sent unchanged.
    const tcp_mss_clamp_result clamp = tcp_mss_clamp(pkt, sa->mtu);
    if (clamp == TCP_MSS_LOWERED || clamp == TCP_MSS_INSERTED) {
      inc_encrypt_engine(e, &encrypt_engine_row::tcp_mss_clamped_pkts);
      inc_sa_row(sa, &sadb_encrypt_row::tcp_mss_clamped_pkts);
    }
  }
  // Only the numbering holds the lock: the cipher runs after it, so the
  // workers seal one SA's packets side by side. The SA stays until this
  // thread's next quiescent point.
  bool wrap = false;
  esp_seal_ticket ticket;
  int rc = encrypt_number_cleartext_packet(pkt, out, sa, b->now, &wrap, &ticket);
  const uint32_t spi = sa->spi;
  const in6_addr local = sa->src_hit, peer = sa->dst_hit;
  qvl_pthread_wr_unlock(&sa->lock, __func__);
  if (rc == 0) rc = encrypt_seal_cleartext_packet(pkt, out, sa, ticket);
  if (rc != 0) {
    drop_frame(e, ctx, out, pkt);
    return;
  }
  if (HCNF.dscp_passthrough) set_dscp(out, pkt);
  if (may_fragment) out->flags |= PKT_FLAG_MAY_FRAGMENT;
  pktbuf_ring_put(&e->underlay_tx_pkts, out);
  discard_encrypt_engine(e, ctx, pkt);
  // Reported after the frame's buffer went back, so the free ring normally has one for the
  // message.
  if (wrap && !report_encrypt_engine(e, ENGINE_MSG_SA_EXPIRED, spi, &local, &peer, -1))
    QVL_LOGF(QVL_LOGLEVEL_WARN, kEncryptEngineFile, "%s: no buffer to report the sequence wrap of SPI 0x%08x",
             __func__, ntohl(spi));
}

// ---- the sweep -------------------------------------------------------------

using sweep_ctx_encrypt_engine = dp::sweep_pass<encrypt_engine>;

// Builds an echo request and its ESP packet and queues the latter. Without two free buffers and an
// underlay slot it stops the sweep and marks it short, and the SA is left unchanged.
int send_keepalive(sweep_ctx_encrypt_engine* c, sadb_entry* sa) REQUIRES(sa->lock) {
  encrypt_engine* e = c->e;
  if (PKTBUF_RING_LEN(&e->free_pkts) < 2 || PKTBUF_RING_ROOM(&e->underlay_tx_pkts) == 0) {
    c->short_of_buffers = true;
    return SADB_SWEEP_KEEP_STOP;
  }
  pkt_buf* ka = pktbuf_ring_get(&e->free_pkts);
  pkt_buf* esp = pktbuf_ring_get(&e->free_pkts);
  // Only a candidate: it is stored in the SA after encryption succeeded, so a failed attempt uses
  // up no number. The cast wraps 65535 to 0.
  const uint16_t seq = static_cast<uint16_t>(sa->icmp6_seqno + 1);
  const icmp6_echo_request_args args{1, icmp6_keepalive_identifier(sa->spi), seq, ICMP6_KEEPALIVE_MARKER,
                                     sizeof ICMP6_KEEPALIVE_MARKER};
  if (!construct_icmp6(ka, g_lsi.tap_mac, sa->next_hop, &sa->src_hit, &sa->dst_hit,
                       construct_icmp6_echo_request_cb, &args)) {
    QVL_LOGF(QVL_LOGLEVEL_WARN, kEncryptEngineFile, "%s: construct icmp6 error", __func__);
    pktbuf_ring_put(&e->free_pkts, ka);
    pktbuf_ring_put(&e->free_pkts, esp);
    return SADB_SWEEP_KEEP;
  }
  ka->flags = PKT_FLAG_KEEPALIVE;
  ka->peer_hit = sa->dst_hit;
  pkt_reset(esp);
  bool wrap = false;
  if (encrypt_cleartext_packet(ka, esp, sa, c->now, &wrap) != 0) {
    QVL_LOGF(QVL_LOGLEVEL_WARN, kEncryptEngineFile, "%s: failed to encrypt keep-alive", __func__);
    pktbuf_ring_put(&e->free_pkts, ka);
    pktbuf_ring_put(&e->free_pkts, esp);
    return SADB_SWEEP_KEEP;
  }
  sadb_store_relaxed(sa->icmp6_seqno, seq);
  pktbuf_ring_put(&e->underlay_tx_pkts, esp);
  pktbuf_ring_put(&e->free_pkts, ka);
  if (sa->keepalive_sent == 0) sa->keepalive_sent = c->now;
  QVL_LOGF(QVL_LOGLEVEL_TRACE, kEncryptEngineFile, "Tx ICMP6 keep-alive(%u)(e) to <%s>",
           static_cast<unsigned>(seq), hit_str(sa->dst_hit).text);
  if (wrap && !report_encrypt_engine(e, ENGINE_MSG_SA_EXPIRED, sa->spi, &sa->src_hit, &sa->dst_hit, -1))
    return SADB_SWEEP_KEEP_STOP;
  return SADB_SWEEP_KEEP;
}

// Called by hip_sadb_sweep with the entry write-locked.
int encrypt_sweep_visitor(sadb_entry* sa, void* arg) REQUIRES(sa->lock) {
  // Decides per SA in a fixed order: expiry, idle state, lost keep-alive, then a new keep-alive.
  // KEEP goes on to the next entry, KEEP_STOP ends the pass when a message or packet could not be
  // queued, and DELETE removes the entry.
  auto* c = static_cast<sweep_ctx_encrypt_engine*>(arg);
  encrypt_engine* e = c->e;
  c->visited++;
  const in6_addr* local = &sa->src_hit;
  const in6_addr* peer = &sa->dst_hit;
  if (sa->expire < c->now) {
    if (sa->state == DELETED) return SADB_SWEEP_DELETE;
    // A replaced SA leaves in two steps: at expiry it becomes DELETED with a fresh grace period,
    // and a pass after that period removes it. An SA in another state is reported as expired and,
    // as long as nothing changes it, reported again after each grace period.
    if (sa->state == REPLACED) {
      sa->state = DELETED;
    } else if (!report_encrypt_engine(e, ENGINE_MSG_SA_EXPIRED, sa->spi, local, peer, -1)) {
      return SADB_SWEEP_KEEP_STOP;
    }
    sadb_store_relaxed(sa->expire, c->now + grace_after_expiry());
    return SADB_SWEEP_KEEP;
  }
  if (sa->state == DELETED) return SADB_SWEEP_KEEP;

  // A worker counting on the SA stores its times beside us.
  const int64_t last_data = sadb_load_relaxed(sa->last_data);
  // An SA that never carried data is measured from its creation, so a new one is not idle at once.
  const int64_t since = last_data ? last_data : sa->created;
  const bool idle = since + static_cast<int64_t>(HCNF.ual) * kSecond < c->now;
  // Only a change of state is reported, once in each direction. The flag flips after the message
  // is queued; if queuing fails, the next pass sees the same change and tries again.
  if (idle && !sa->idle) {
    if (!report_encrypt_engine(e, ENGINE_MSG_IDLE_SA, sa->spi, local, peer, ENGINE_IDLE_UAL_EXCEEDED))
      return SADB_SWEEP_KEEP_STOP;
    sa->idle = 1;
    QVL_LOGF(QVL_LOGLEVEL_INFO, kEncryptEngineFile, "Outbound SA 0x%x with %s exceeded idle timeout",
             ntohl(sa->spi), hit_str(*peer).text);
  } else if (!idle && sa->idle) {
    if (!report_encrypt_engine(e, ENGINE_MSG_IDLE_SA, sa->spi, local, peer, ENGINE_IDLE_UAL_RESUMED))
      return SADB_SWEEP_KEEP_STOP;
    sa->idle = 0;
  }

  if (sa->keepalive_interval == 0) return SADB_SWEEP_KEEP;
  if (sa->keepalive_sent != 0 &&
      c->now - sa->keepalive_sent > static_cast<int64_t>(HCNF.packet_timeout) * kSecond) {
    if (!report_encrypt_engine(e, ENGINE_MSG_IDLE_SA, sa->spi, local, peer, ENGINE_IDLE_LOST_ICMP6))
      return SADB_SWEEP_KEEP_STOP;
    QVL_LOGF(QVL_LOGLEVEL_TRACE, kEncryptEngineFile, "ICMP6 keep-alive(%u) lost for %s",
             static_cast<unsigned>(sa->icmp6_seqno), hit_str(*peer).text);
    // Ends the wait and marks the peer as not answering ICMPv6. No further keep-alive is sent
    // until a Neighbor Advertisement sets ipv6 again in handle_hairpin.
    sa->keepalive_sent = 0;
    sadb_store_relaxed(sa->ipv6, 0);
    return SADB_SWEEP_KEEP;
  }
  // The two ends compare the same HITs the other way round, so only one adds the extra wait and
  // they do not both come due at the same moment. With an interval of 20 s and an msl of 2 s, the
  // lower HIT is due 20 s after last use and the higher one 24 s.
  const bool above = std::memcmp(local, peer, sizeof(in6_addr)) > 0;
  const int64_t due = sadb_load_relaxed(sa->last_used) + sa->keepalive_interval +
                      (above ? 2 * static_cast<int64_t>(HCNF.msl) * kSecond : 0);
  if (c->now < due) return SADB_SWEEP_KEEP;
  if (!sa->ipv6)
    return report_encrypt_engine(e, ENGINE_MSG_IDLE_SA, sa->spi, local, peer, ENGINE_IDLE_NO_ICMP6)
               ? SADB_SWEEP_KEEP
               : SADB_SWEEP_KEEP_STOP;
  // One request at a time: the next waits for a reply or for the loss timeout above.
  if (sa->keepalive_sent != 0) return SADB_SWEEP_KEEP;
  return send_keepalive(c, sa);
}

}  // namespace

HIP_TMDECL(encrypt_engine_decl, "encrypt_engine", kEncryptEngineCols,
           static_cast<int>(std::size(kEncryptEngineCols)), sizeof(encrypt_engine_row));

// Walks the options of a TCP SYN and lowers an MSS that is too large for the tunnel, or inserts an
// option if an IPv4 SYN has none. Anything that is not a whole, well-formed SYN is left alone. An
// insertion moves the start of the frame, so pointers into it taken earlier are stale afterwards.
tcp_mss_clamp_result tcp_mss_clamp(pkt_buf* pkt, uint16_t mtu) {
  uint16_t et = 0;
  int l3 = 0, l4 = 0;
  bool fragment = false;
  uint8_t proto = 0;
  if (!pkt_parse(pkt, &et, &l3, &fragment, &proto, &l4)) return TCP_MSS_UNCHANGED;
  const bool v4 = et == htons(kEthIPv4);
  if ((!v4 && et != htons(kEthIPv6)) || fragment || proto != 6 || l4 + 20 > pkt->len)
    return TCP_MSS_UNCHANGED;
  uint8_t* f = pkt_data(pkt, 0);
  uint8_t* tcp = f + l4;
  // The MSS is only announced in segments with SYN set, so others need no walk.
  if ((tcp[13] & 0x02) == 0) return TCP_MSS_UNCHANGED;
  const int doff = (tcp[12] >> 4) * 4;
  const int ip_hdr = l4 - l3;
  // The MTU test also keeps the subtraction below from going under zero.
  if (doff < 20 || l4 + doff > pkt->len || mtu <= ip_hdr + 20) return TCP_MSS_UNCHANGED;
  // What is left for data after the IP header, with its options or extension headers, and a plain
  // TCP header: an MTU of 1400 gives 1360 over a 20-byte IPv4 header and 1340 over 40 bytes of
  // IPv6.
  const auto limit = static_cast<uint16_t>(mtu - ip_hdr - 20);

  for (int i = 20; i < doff;) {
    const uint8_t kind = tcp[i];
    if (kind == 0) break;
    if (kind == 1) {
      ++i;
      continue;
    }
    // A length of 0 or 1 would never move the walk on: such options are
    // not read, and nothing is added to them.
    if (i + 1 >= doff || tcp[i + 1] < 2 || i + tcp[i + 1] > doff) return TCP_MSS_UNCHANGED;
    const int olen = tcp[i + 1];
    if (kind == 2 && olen == 4) {
      const uint16_t mss = pkt_rd16(tcp + i + 2);
      // The value is only ever lowered; a smaller MSS is the sender's own wish.
      if (mss <= limit) return TCP_MSS_UNCHANGED;
      wr16_encrypt_engine(tcp + i + 2, limit);
      csum_replace(tcp + 16, mss, limit);
      return TCP_MSS_LOWERED;
    }
    i += olen;
  }

  if (!v4) {
    QVL_LOGF(QVL_LOGLEVEL_INFO, kEncryptEngineFile,
             "%s: clamping TCP without MSS option over IPv6 is not implemented.", __func__);
    return TCP_MSS_NO_ROOM;
  }
  // The option needs 4 bytes of headroom, and the header length field ends at 15 words, or 60
  // bytes; one word more would overflow its four bits.
  if (pkt->offset < 4 || doff >= 60) {
    QVL_LOGF(QVL_LOGLEVEL_INFO, kEncryptEngineFile,
             "%s: unable to clamp TCP MSS pkt_headroom=%d, tcp_data_offset=%d", __func__, pkt->offset, doff);
    return TCP_MSS_NO_ROOM;
  }
  // The headers move 4 bytes into the headroom; the option goes behind the
  // fixed TCP header, in front of the existing options.
  std::memmove(f - 4, f, static_cast<size_t>(l4 + 20));
  pkt->offset -= 4;
  pkt->len += 4;
  f -= 4;
  tcp = f + l4;
  uint8_t* ip = f + l3;
  // Kind 2, length 4, value 0x0218, which is 536: what TCP over IPv4 assumes when the option is
  // absent.
  static const uint8_t kMss536[4] = {0x02, 0x04, 0x02, 0x18};
  std::memcpy(tcp + 20, kMss536, 4);
  const uint16_t old_word = pkt_rd16(tcp + 12);
  // The header length is the upper four bits, in 32-bit words, so 0x10 adds the 4 bytes: 0x50 (20
  // bytes) becomes 0x60 (24).
  tcp[12] = static_cast<uint8_t>(tcp[12] + 0x10);
  csum_replace(tcp + 16, old_word, pkt_rd16(tcp + 12));
  // New words enter the sum as if they had been zero before. The data behind them moved by 4
  // bytes, which leaves its 16-bit pairing, and so its part of the sum, unchanged.
  csum_replace(tcp + 16, 0, 0x0204);
  csum_replace(tcp + 16, 0, 0x0218);
  // The pseudo-header's TCP length, and the IPv4 total length.
  const uint16_t total = pkt_rd16(ip + 2);
  const auto tcp_len = static_cast<uint16_t>(total - ip_hdr);
  csum_replace(tcp + 16, tcp_len, static_cast<uint16_t>(tcp_len + 4));
  wr16_encrypt_engine(ip + 2, static_cast<uint16_t>(total + 4));
  // The checksum field must be zero while the header is summed. The result is already in network
  // order, hence the plain copy.
  wr16_encrypt_engine(ip + 10, 0);
  const uint16_t ip_sum = ip_fast_csum(ip, static_cast<unsigned>(ip_hdr / 4));
  std::memcpy(ip + 10, &ip_sum, 2);
  return TCP_MSS_INSERTED;
}

encrypt_engine* init_encrypt_engine(dp_alloc_op allocate, dp_release_op release, dp_copy_op,
                                    dp_ring_op send_underlay, dp_ring_op to_protocol, dp_ring_op to_policy,
                                    int worker_index, int) {
  int64_t now = 0;
  auto* e = dp::new_engine<encrypt_engine>(allocate, release, worker_index, &now);
  if (e == nullptr) return nullptr;
  e->send_underlay = send_underlay;
  e->to_protocol = to_protocol;
  e->to_policy = to_policy;
  e->too_big_limit = alloc_ratelimit(6, now, 30 * kSecond, 5, 3);
  // Nothing but the engine itself has to be undone yet, because the statistics row is opened only
  // after this.
  if (e->too_big_limit == nullptr) {
    std::free(e);
    return nullptr;
  }
  dp::open_row(e, &encrypt_engine_decl);
  return e;
}

// Frames that find no buffers or room stay on the caller's ring, and the return value is 0 all the
// same; the caller sees what is left by the ring's length.
int encrypt_engine_rx_pkts(encrypt_engine* e, const dp_context* ctx, pktbuf_ring* ring) {
  dp::begin_batch(e, ctx, PKTBUF_RING_LEN(ring), dp::batch_trim::keep_one);
  dp::top_up(ctx, e->allocate, &e->free_pkts, 2, 2);
  // Earlier batches' leftovers first (see decrypt_engine_rx_pkts).
  dp::hand_on_all(e, ctx, &e->underlay_tx_pkts);

  batch b{e, ctx, get_monotonic_time(), {}};
  while (PKTBUF_RING_LEN(ring) > 0) {
    // Checked before a frame is taken, because encrypt_frame puts onto these rings without asking.
    // One frame can need a free buffer, a slot to return one, and a slot on whichever output ring
    // it ends up on.
    if (PKTBUF_RING_LEN(&e->free_pkts) == 0 || PKTBUF_RING_ROOM(&e->free_pkts) == 0 ||
        PKTBUF_RING_ROOM(&e->underlay_tx_pkts) == 0 || PKTBUF_RING_ROOM(&e->policy_engine_pkts) == 0 ||
        PKTBUF_RING_ROOM(&e->protocol_engine_pkts) == 0) {
      inc_encrypt_engine(e, &encrypt_engine_row::backpressure);
      break;
    }
    inc_encrypt_engine(e, &encrypt_engine_row::rx_pkts);
    encrypt_frame(&b, pktbuf_ring_get(ring));
  }
  dp::hand_on_all(e, ctx, &e->underlay_tx_pkts);
  return 0;
}

void encrypt_engine_hand_on(encrypt_engine* e, const dp_context* ctx) {
  dp::hand_on_all(e, ctx, &e->underlay_tx_pkts);
}

// Runs the visitor over the SAs through sweep_tick, which is also given the underlay ring, where
// the sweep leaves its keep-alives.
int encrypt_engine_tick(encrypt_engine* e, const dp_context* ctx) {
  return dp::sweep_tick(e, ctx, encrypt_sweep_visitor, 0, kEncryptEngineFile, "encrypt_engine_sadb_sweep",
                        e->send_underlay, &e->underlay_tx_pkts);
}

void encrypt_engine_externalize(const encrypt_engine* e, FILE* file) {
  dp::externalize_engine(e, file, "Encrypt engine", "underlay_tx_pkts", &e->underlay_tx_pkts);
}

// Accepts null. The rate limiter goes first, since the engine must not be used after close_engine.
void shutdown_encrypt_engine(encrypt_engine* e, const dp_context* ctx) {
  if (e == nullptr) return;
  dealloc_ratelimit(e->too_big_limit);
  dp::close_engine(e, ctx, &encrypt_engine_decl, &e->underlay_tx_pkts);
}
