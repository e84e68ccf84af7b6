/*
 * Takes batches of UDP datagrams from the underlay and turns them into frames for the policy
 * engine, messages for the protocol thread, or datagrams that go back out. A first pass sorts a
 * batch and deals with everything but ESP; a second finds each ESP packet's SA by SPI and opens
 * it, relays it, or answers that the SPI is unknown. Results wait in the engine's rings until they
 * are handed on, and used input buffers return to the free ring to serve as outputs. A periodic
 * sweep over the SAs shares those rings: it reports expired and idle SAs, retires old ones and
 * sends keepalives.
 */
#include "dp/decrypt_engine.h"

#include <arpa/inet.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "dp/engine_life.h"
#include "dp/engine_support.h"
#include "dp/engine_util.h"
#include "dp/open_crew.h"
#include "dp/sa_lookup_cache.h"
#include "pktbuf.h"
#include "usermode/hip_esp.h"
#include "usermode/hip_icmp.h"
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

constexpr const char* kDecryptEngineFile = "dp/decrypt_engine";
// The SPI and the sequence number, four bytes each, which make_udp_icmp_parameter_problem quotes
// back to the sender.
constexpr int kMinPayload = 8;

// Rows are told apart by pid and id. The counters add up when rows are merged; last_complete_sweep
// is a point in time, so it has a rule other than the sum.
const tmcol kDecryptEngineCols[] = {
    TMCOL_MEMBER(decrypt_engine_row, "pid", pid, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY),
    TMCOL_MEMBER(decrypt_engine_row, "id", id, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY),
    TMCOL_MEMBER(decrypt_engine_row, "rx_pkts", rx_pkts, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM),
    TMCOL_MEMBER(decrypt_engine_row, "runt_pkts", runt_pkts, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM),
    TMCOL_MEMBER(decrypt_engine_row, "drop_pkts", drop_pkts, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM),
    TMCOL_MEMBER(decrypt_engine_row, "hip_proto_rx_pkts", hip_proto_rx_pkts, TMCOL_TYPE_UNSIGNED,
                 TMCOL_RULE_SUM),
    TMCOL_MEMBER(decrypt_engine_row, "icmp_rx_pkts", icmp_rx_pkts, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM),
    TMCOL_MEMBER(decrypt_engine_row, "rx_err_pkts", rx_err_pkts, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM),
    TMCOL_MEMBER(decrypt_engine_row, "sadb_cache_hit", sadb_cache_hit, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM),
    TMCOL_MEMBER(decrypt_engine_row, "sadb_cache_miss", sadb_cache_miss, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM),
    TMCOL_MEMBER(decrypt_engine_row, "dropped_pkts", dropped_pkts, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM),
    TMCOL_MEMBER(decrypt_engine_row, "decrypted_pkts", decrypted_pkts, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM),
    TMCOL_MEMBER(decrypt_engine_row, "relayed_pkts", relayed_pkts, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM),
    TMCOL_MEMBER(decrypt_engine_row, "last_complete_sweep", last_complete_sweep, TMCOL_TYPE_USEC,
                 TMCOL_RULE_OR),
    TMCOL_MEMBER(decrypt_engine_row, "entries_swept", entries_swept, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM),
    TMCOL_MEMBER(decrypt_engine_row, "partial_sweeps", partial_sweeps, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM),
    TMCOL_MEMBER(decrypt_engine_row, "backpressure", backpressure, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM),
    TMCOL_BATCH_HIST(decrypt_engine_row, rx, rx_hist),
};

void inc_decrypt_engine(decrypt_engine* e, uint32_t decrypt_engine_row::*field) {
  dp::bump(e->row, field);
}

// Done with a buffer: into the free ring, to the pool when that is full,
// freed outright when nothing takes it.
void discard_decrypt_engine(decrypt_engine* e, const dp_context* ctx, pkt_buf* pkt) {
  dp_discard(ctx, e->release, &e->free_pkts, pkt);
}

// Copied out because packet data need not be aligned for a 32-bit read. The value stays in network
// byte order, as the SADB lookup takes it; only log lines convert it. The packet must hold at
// least four bytes.
uint32_t first_word(const pkt_buf* pkt) {
  uint32_t w;
  std::memcpy(&w, pkt_cdata(pkt, 0), 4);
  return w;
}

// The peer's address of an SA: where its packets come from (inbound) or
// go to (outbound).
const sadb_sockaddr& peer_address(const sadb_entry* sa) {
  return sa->direction == SADB_DIRECTION_IN ? sa->src : sa->dst;
}

// A port of 0 in the SA's address matches any source port; otherwise address and port must both
// agree. For AF_INET the sockaddr_in6 storage really holds a sockaddr_in, hence the cast before
// the address is read.
bool same_peer(const sadb_sockaddr& peer, const sockaddr_in6& from) {
  if (peer.sa.sa_family != from.sin6_family) return false;
  if (from.sin6_family == AF_INET) {
    const auto& f = reinterpret_cast<const sockaddr_in&>(from);
    return peer.in4.sin_addr.s_addr == f.sin_addr.s_addr &&
           (peer.in4.sin_port == 0 || peer.in4.sin_port == f.sin_port);
  }
  return std::memcmp(&peer.in6.sin6_addr, &from.sin6_addr, 16) == 0 &&
         (peer.in6.sin6_port == 0 || peer.in6.sin6_port == from.sin6_port);
}

// A parameter problem only says "I do not know this SPI"; anyone can send
// one. It counts only from the peer of a live SA with that SPI, and then at
// most once per SPI per rate-limiter period.
bool peer_may_report(decrypt_engine* e, uint32_t spi, const pkt_buf* pkt, int64_t now) {
  sadb_entry* sa = hip_sadb_lookup_spi(spi);
  // Formatted only for a line that is written: anyone can send these.
  const auto from = [pkt] { return logaddr(reinterpret_cast<const sockaddr*>(&pkt->src_addr)); };
  if (sa == nullptr) {
    HIP_RX_LOGF(QVL_LOGLEVEL_INFO, kDecryptEngineFile,
                "%s: no SA with SPI 0x%08x for the parameter problem from %s", __func__, ntohl(spi), from());
    return false;
  }
  // Stays false when the lock cannot be taken, so a report that could not be compared with the
  // SA's peer is refused.
  bool same = false;
  if (qvl_pthread_rd_lock(&sa->lock, __func__) == 0) {
    same = sa->state != DELETED && same_peer(peer_address(sa), pkt->src_addr);
    qvl_pthread_rd_unlock(&sa->lock, __func__);
  }
  if (!same) {
    HIP_RX_LOGF(QVL_LOGLEVEL_NOTICE, kDecryptEngineFile,
                "%s: parameter problem for SPI 0x%08x from %s, not the SA's peer", __func__, ntohl(spi),
                from());
    return false;
  }
  // Asked last, so a report from a wrong address never reaches the limiter and cannot use up the
  // allowance that the real peer's report needs. The key is the SPI, not the sender.
  if (!check_ratelimit(e->peer_report_limit, now, spi)) {
    HIP_RX_LOGF(QVL_LOGLEVEL_INFO, kDecryptEngineFile,
                "%s: parameter problem for SPI 0x%08x from %s rate-limited", __func__, ntohl(spi), from());
    return false;
  }
  return true;
}

uint64_t sender_of(const pkt_buf* pkt) {
  return hip_rx_log_sender_of(reinterpret_cast<const sockaddr*>(&pkt->src_addr));
}

// Owns pkt from here on: it is either rewritten into the answer and queued for the underlay, or
// discarded. It counts as dropped in both cases, since its payload is never opened.
void answer_unknown_spi(decrypt_engine* e, const dp_context* ctx, pkt_buf* pkt, int64_t now) {
  inc_decrypt_engine(e, &decrypt_engine_row::drop_pkts);
  // An icmp_timeout of 0 turns the answers off, and is tested first so that the limiter is not
  // asked for nothing. The limiter is keyed by sender, so one noisy address does not silence the
  // answers to others.
  if (HCNF.icmp_timeout == 0 || !check_ratelimit(e->param_problem_limit, now, sender_of(pkt))) {
    discard_decrypt_engine(e, ctx, pkt);
    return;
  }
  const uint32_t spi = first_word(pkt);
  char from[64], to[64];
  // The answer travels against the datagram, so the datagram's destination is printed as the
  // sender. Both addresses are formatted before make_udp_icmp_parameter_problem swaps them in the
  // packet.
  std::snprintf(from, sizeof from, "%s", logaddr(reinterpret_cast<const sockaddr*>(&pkt->dst_addr)));
  std::snprintf(to, sizeof to, "%s", logaddr(reinterpret_cast<const sockaddr*>(&pkt->src_addr)));
  QVL_LOGF_AS(QVL_LOGLEVEL_INFO, kDecryptEngineFile, "icmp_invalid_spi", "Tracking *INVALID* SPI 0x%08x",
              ntohl(spi));
  QVL_LOGF_AS(QVL_LOGLEVEL_INFO, kDecryptEngineFile, "icmp_invalid_spi",
              "Tx UDP ICMP parameter problem from %s to %s for SPI 0x%08x", from, to, ntohl(spi));
  if (!make_udp_icmp_parameter_problem(pkt)) {
    discard_decrypt_engine(e, ctx, pkt);
    return;
  }
  pktbuf_ring_put(&e->underlay_pkts, pkt);
}

// Control packets wait for the protocol thread in a ring of their own. One
// more while it is full (a flood of I1s keeps the thread busy) is dropped,
// not held: holding it would stop the batch, and the tunnels' ESP behind it
// would wait in the socket until the kernel drops that instead.
void to_protocol_or_drop(decrypt_engine* e, const dp_context* ctx, pkt_buf* pkt) {
  if (PKTBUF_RING_ROOM(&e->protocol_engine_pkts) == 0) {
    inc_decrypt_engine(e, &decrypt_engine_row::drop_pkts);
    discard_decrypt_engine(e, ctx, pkt);
    return;
  }
  pktbuf_ring_put(&e->protocol_engine_pkts, pkt);
}

// Sorting pass: true when the packet is ESP and waits for the second pass.
bool sort_pkt(decrypt_engine* e, const dp_context* ctx, pkt_buf* pkt, int64_t now) {
  inc_decrypt_engine(e, &decrypt_engine_row::rx_pkts);
  // Tested before the payload's kind, so an error report reaches the protocol thread whatever its
  // bytes look like and is never taken for a runt or for ESP.
  if (pkt->flags & PKT_FLAG_UDP_ERR) {
    inc_decrypt_engine(e, &decrypt_engine_row::rx_err_pkts);
    to_protocol_or_drop(e, ctx, pkt);
    return false;
  }
  const esp_udp_kind kind = esp_udp_payload_kind(pkt_cdata(pkt, 0), pkt->len);
  if (kind == ESP_UDP_TOO_SHORT) {
    inc_decrypt_engine(e, &decrypt_engine_row::runt_pkts);
    discard_decrypt_engine(e, ctx, pkt);
    return false;
  }
  // The steps below compare, answer or log by the source address, so a packet without one stops
  // here. The log's sender is set to 0 because there is no address to derive it from.
  if (pkt->src_addr.sin6_family == 0) {
    hip_rx_log_sender(0);
    char src[64], dst[64];
    std::snprintf(src, sizeof src, "%s", logaddr(reinterpret_cast<const sockaddr*>(&pkt->src_addr)));
    std::snprintf(dst, sizeof dst, "%s", logaddr(reinterpret_cast<const sockaddr*>(&pkt->dst_addr)));
    HIP_RX_LOGF(QVL_LOGLEVEL_ERROR, kDecryptEngineFile,
                "%s: bad packet source address len=%d, src=%s, dst=%s, in_ifindex=%d, flags=0x%x", __func__,
                pkt->len, src, dst, pkt->in.ifindex, static_cast<unsigned>(pkt->flags));
    discard_decrypt_engine(e, ctx, pkt);
    return false;
  }
  if (kind == ESP_UDP_HIP) {
    inc_decrypt_engine(e, &decrypt_engine_row::hip_proto_rx_pkts);
    to_protocol_or_drop(e, ctx, pkt);
    return false;
  }
  if (kind == ESP_UDP_ICMP_ERR) {
    inc_decrypt_engine(e, &decrypt_engine_row::icmp_rx_pkts);
    // Set only where this pass logs: ESP sets it again in the second pass.
    hip_rx_log_sender(sender_of(pkt));
    uint32_t spi = 0;
    // The order matters: the first check fills in spi, and only then can the second look up the
    // SA. A malformed message never reaches the SADB.
    if (!check_udp_icmp_parameter_problem(pkt, &spi) || !peer_may_report(e, spi, pkt, now)) {
      inc_decrypt_engine(e, &decrypt_engine_row::drop_pkts);
      discard_decrypt_engine(e, ctx, pkt);
      return false;
    }
    // The datagram's own buffer becomes the message, so none is taken from the free ring. Whatever
    // is needed from the datagram, its source address included, has to be read before this.
    build_engine_msg(pkt, ENGINE_MSG_SA_EXPIRED, spi, nullptr, nullptr, -1);
    to_protocol_or_drop(e, ctx, pkt);
    return false;
  }
  return true;  // ESP
}

// A packet opened (rc 0) or refused: the frame on to the policy engine.
void finish_opened(decrypt_engine* e, const dp_context* ctx, pkt_buf* in, pkt_buf* out, int rc) {
  if (rc < 0) {
    inc_decrypt_engine(e, &decrypt_engine_row::dropped_pkts);
    discard_decrypt_engine(e, ctx, out);
  } else {
    inc_decrypt_engine(e, &decrypt_engine_row::decrypted_pkts);
    pktbuf_ring_put(&e->policy_engine_pkts, out);
  }
  discard_decrypt_engine(e, ctx, in);
}

// The acceptance of an opened packet, under the SA's write lock: the
// window checked again and moved. 0, or -1 when refused or not locked.
int accept_opened(const pkt_buf* out, sadb_entry* sa, const esp_open_ticket& ticket, int64_t now) {
  // The lock was free while the cipher ran, so the window may have moved since the first check. If
  // two workers open copies of the same packet side by side, both pass that first check, and only
  // this second one can tell that the number has been used.
  if (qvl_pthread_wr_lock(&sa->lock, __func__) != 0) return -1;
  const int rc = decrypt_accept_esp_udp_packet(out, sa, ticket, now);
  qvl_pthread_wr_unlock(&sa->lock, __func__);
  return rc;
}

// Consumes pkt on every path. rc is 0 for an opened packet, negative for a refused one and 2 for
// one to be relayed, which goes back to the underlay instead of the policy engine.
void decrypt_one(decrypt_engine* e, const dp_context* ctx, pkt_buf* pkt, sadb_entry* sa, int64_t now) {
  if (PKTBUF_RING_LEN(&e->free_pkts) == 0) {
    QVL_LOGF(QVL_LOGLEVEL_WARN, kDecryptEngineFile, "%s: failed to obtain free packet buffer", __func__);
    discard_decrypt_engine(e, ctx, pkt);
    return;
  }
  pkt_buf* out = pktbuf_ring_get(&e->free_pkts);
  pkt_reset(out);
  if (qvl_pthread_wr_lock(&sa->lock, __func__) != 0) {
    discard_decrypt_engine(e, ctx, out);
    discard_decrypt_engine(e, ctx, pkt);
    return;
  }
  hip_rx_log_sender(sender_of(pkt));
  int rc;
  // A relay SA is handled in one call under the lock; there is no ticket and no second look at the
  // window.
  if (sa->mode == SADB_MODE_RELAY) {
    rc = decrypt_ciphertext_esp_udp_packet(pkt, out, sa, now);
    qvl_pthread_wr_unlock(&sa->lock, __func__);
  } else {
    // Only the window's check and its move hold the lock: the cipher runs
    // between them, so the SA is not held while a packet is opened. The SA
    // stays until this thread's next quiescent point.
    esp_open_ticket ticket;
    rc = decrypt_check_esp_udp_packet(pkt, sa, &ticket);
    qvl_pthread_wr_unlock(&sa->lock, __func__);
    // Each step runs only if the one before it succeeded, so a packet that fails to open never
    // moves the window.
    if (rc == 0) rc = decrypt_open_esp_udp_packet(pkt, out, sa, ticket);
    if (rc == 0) rc = accept_opened(out, sa, ticket, now);
  }
  if (rc == 2) {
    inc_decrypt_engine(e, &decrypt_engine_row::relayed_pkts);
    pktbuf_ring_put(&e->underlay_pkts, out);
    discard_decrypt_engine(e, ctx, pkt);
    return;
  }
  finish_opened(e, ctx, pkt, out, rc);
}

// A batch of ESP packets of known, non-relay SAs, opened with the crew's
// help: each checked against its window here, opened by whichever member
// takes it, then accepted here in the order the packets came.
void decrypt_with_crew(decrypt_engine* e, const dp_context* ctx, pkt_buf** pkts, sadb_entry** sas, uint32_t n,
                       int64_t now) {
  // All outputs are in use before the first input is given back, so the batch needs n buffers at
  // once, where decrypt_one gets by with one.
  dp::top_up(ctx, e->allocate, &e->free_pkts, n, n);
  open_job* jobs = open_crew_jobs(e->crew, e->crew_member);
  uint32_t posted = 0;
  for (uint32_t i = 0; i < n; ++i) {
    pkt_buf* pkt = pkts[i];
    sadb_entry* sa = sas[i];
    if (PKTBUF_RING_LEN(&e->free_pkts) == 0) {
      QVL_LOGF(QVL_LOGLEVEL_WARN, kDecryptEngineFile, "%s: failed to obtain free packet buffer", __func__);
      discard_decrypt_engine(e, ctx, pkt);
      continue;
    }
    if (qvl_pthread_wr_lock(&sa->lock, __func__) != 0) {
      discard_decrypt_engine(e, ctx, pkt);
      continue;
    }
    hip_rx_log_sender(sender_of(pkt));
    esp_open_ticket ticket;
    const int rc = decrypt_check_esp_udp_packet(pkt, sa, &ticket);
    qvl_pthread_wr_unlock(&sa->lock, __func__);
    // Refused before an output buffer is taken, so a replayed packet costs neither a buffer nor a
    // job. Jobs stay without gaps: of 10 packets with 2 refused here, slots 0 to 7 are filled and
    // posted is 8.
    if (rc != 0) {
      inc_decrypt_engine(e, &decrypt_engine_row::dropped_pkts);
      discard_decrypt_engine(e, ctx, pkt);
      continue;
    }
    pkt_buf* out = pktbuf_ring_get(&e->free_pkts);
    pkt_reset(out);
    // The result starts at -1, so a job counts as refused unless opening it stores something else.
    // The sender is kept along with it because the log's sender must be set again before the
    // packet is accepted.
    jobs[posted++] = open_job{pkt, out, sa, ticket, sender_of(pkt), -1};
  }
  open_crew_post(e->crew, e->crew_member, posted);
  // No result or output buffer may be touched before the join returns, as other members may still
  // be writing them. No SA lock is held across it.
  open_crew_join(e->crew, e->crew_member);
  // Accepting in arrival order keeps the window fair whichever member finished first: a later
  // packet accepted early could push an earlier one out of the window.
  for (uint32_t i = 0; i < posted; ++i) {
    open_job& job = jobs[i];
    int rc = job.rc;
    if (rc == 0) {
      hip_rx_log_sender(job.sender);
      rc = accept_opened(job.out, job.sa, job.ticket, now);
    }
    finish_opened(e, ctx, job.in, job.out, rc);
  }
}

// ---- the sweep ---------------------------------------------------------------

using sweep_ctx_decrypt_engine = dp::sweep_pass<decrypt_engine>;

// On false the callers return SADB_SWEEP_KEEP_STOP before they change the SA, so the report is not
// lost: a later visit finds the same state and can make it.
bool report_decrypt_engine(decrypt_engine* e, uint32_t type, uint32_t spi, const in6_addr* a,
                           const in6_addr* b, int reason) {
  return dp::report_to_protocol(&e->free_pkts, &e->protocol_engine_pkts, type, spi, a, b, reason);
}

// An SA leaves the table in two steps: it is first marked DELETED with a new expire time, and only
// a visit after that time has passed returns SADB_SWEEP_DELETE. A REPLACED SA takes the first step
// without a report to the protocol thread.
int sweep_expired(sweep_ctx_decrypt_engine* c, sadb_entry* sa) REQUIRES(sa->lock) {
  decrypt_engine* e = c->e;
  if (sa->state == DELETED) return SADB_SWEEP_DELETE;
  if (sa->state == REPLACED) {
    sa->state = DELETED;
    sadb_store_relaxed(sa->expire, c->now + grace_after_expiry());
    return SADB_SWEEP_KEEP;
  }
  if (sa->mode == SADB_MODE_RELAY) {
    // Workers relaying on the SA store its times beside us.
    if (sadb_load_relaxed(sa->last_used) + sa->lifetime >= c->now) return SADB_SWEEP_KEEP;
    // The two addresses are reported in ascending byte order, so SAs for either direction between
    // the same two hosts name the same pair.
    const bool ascending = std::memcmp(&sa->src_hit, &sa->dst_hit, sizeof(in6_addr)) <= 0;
    const in6_addr* lo = ascending ? &sa->src_hit : &sa->dst_hit;
    const in6_addr* hi = ascending ? &sa->dst_hit : &sa->src_hit;
    if (!report_decrypt_engine(e, ENGINE_MSG_IDLE_SA, sa->spi, lo, hi, ENGINE_IDLE_UAL_EXCEEDED))
      return SADB_SWEEP_KEEP_STOP;
    sa->state = DELETED;
    sadb_store_relaxed(sa->expire, c->now + static_cast<int64_t>(HCNF.msl) * kSecond);
    return SADB_SWEEP_KEEP;
  }
  if (!report_decrypt_engine(e, ENGINE_MSG_SA_EXPIRED, sa->spi, &sa->dst_hit, &sa->src_hit, -1))
    return SADB_SWEEP_KEEP_STOP;
  // Measured from the current expire time, which each visit moves forward below. An SA with expire
  // at 1000 s visited at 1010 s is only reported and given more time; first visited at 1301 s, it
  // is marked DELETED as well.
  if (c->now - sa->expire > 300 * kSecond) {
    char hit[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &sa->src_hit, hit, sizeof hit);
    QVL_LOGF(QVL_LOGLEVEL_NOTICE, kDecryptEngineFile,
             "decrypt_sweep_visitor stale SA 0x%08x <%s>, marking for deletion", ntohl(sa->spi), hit);
    sa->state = DELETED;
  }
  // The new time spaces out the reports: an SA that is still here when it passes is reported
  // again, and one just marked DELETED is then removed.
  sadb_store_relaxed(sa->expire, c->now + grace_after_expiry());
  return SADB_SWEEP_KEEP;
}

// Called by hip_sadb_sweep with the entry write-locked.
int decrypt_sweep_visitor(sadb_entry* sa, void* arg) REQUIRES(sa->lock) {
  auto* c = static_cast<sweep_ctx_decrypt_engine*>(arg);
  decrypt_engine* e = c->e;
  c->visited++;
  // Expiry comes first, since that is where a DELETED SA is finally removed. One whose time has
  // not yet passed is left alone by the next line and gets no idle report or keepalive.
  if (sa->expire < c->now) return sweep_expired(c, sa);
  if (sa->state == DELETED) return SADB_SWEEP_KEEP;

  // These SAs are inbound, so the destination is this end and the source is the peer.
  const in6_addr* local = &sa->dst_hit;
  const in6_addr* peer = &sa->src_hit;
  // A worker counting on the SA stores its times beside us.
  const int64_t last_data = sadb_load_relaxed(sa->last_data);
  // Before any data has arrived last_data is 0, and the idle time counts from the SA's creation.
  // Created at 100 s with a ual of 900, an unused SA turns idle after 1000 s.
  const int64_t since = last_data ? last_data : sa->created;
  const bool idle = since + static_cast<int64_t>(HCNF.ual) * kSecond < c->now;
  // sa->idle remembers what was last reported, so the protocol thread hears of each change once
  // and not at every sweep. It is changed only after the report has gone through.
  if (idle && !sa->idle) {
    if (!report_decrypt_engine(e, ENGINE_MSG_IDLE_SA, sa->spi, local, peer, ENGINE_IDLE_UAL_EXCEEDED))
      return SADB_SWEEP_KEEP_STOP;
    sa->idle = 1;
    char hit[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, peer, hit, sizeof hit);
    QVL_LOGF(QVL_LOGLEVEL_INFO, kDecryptEngineFile, "Inbound SA 0x%x with %s exceeded idle timeout",
             ntohl(sa->spi), hit);
  } else if (!idle && sa->idle) {
    if (!report_decrypt_engine(e, ENGINE_MSG_IDLE_SA, sa->spi, local, peer, ENGINE_IDLE_UAL_RESUMED))
      return SADB_SWEEP_KEEP_STOP;
    sa->idle = 0;
  }

  if (sa->keepalive_interval == 0) return SADB_SWEEP_KEEP;
  // Both ends would otherwise send at the same moment. The end with the higher address waits two
  // msl longer: with an interval of 10 s and an msl of 5 s, the lower end is due after 10 s and
  // the higher after 20 s, and only if last_used is still that old.
  const bool above = std::memcmp(local, peer, sizeof(in6_addr)) > 0;
  const int64_t due = sadb_load_relaxed(sa->last_used) + sa->keepalive_interval +
                      (above ? 2 * static_cast<int64_t>(HCNF.msl) * kSecond : 0);
  if (c->now < due) return SADB_SWEEP_KEEP;
  // Both are made sure of before anything is taken, so a built keepalive always has a place to go.
  // The sweep stops here and is told that buffers were the reason.
  if (PKTBUF_RING_LEN(&e->free_pkts) == 0 || PKTBUF_RING_ROOM(&e->policy_engine_pkts) == 0) {
    c->short_of_buffers = true;
    return SADB_SWEEP_KEEP_STOP;
  }
  pkt_buf* ka = pktbuf_ring_get(&e->free_pkts);
  const icmp6_echo_request_args args{1, icmp6_keepalive_identifier(sa->spi), 0, ICMP6_KEEPALIVE_MARKER,
                                     sizeof ICMP6_KEEPALIVE_MARKER};
  if (!construct_icmp6(ka, g_lsi.tap_mac, nullptr, local, peer, construct_icmp6_echo_request_cb, &args)) {
    QVL_LOGF(QVL_LOGLEVEL_WARN, kDecryptEngineFile, "%s: construct icmp6 error", __func__);
    // The buffer goes straight back, or a failing build would drain the free ring one SA at a
    // time. The sweep itself carries on.
    pktbuf_ring_put(&e->free_pkts, ka);
    return SADB_SWEEP_KEEP;
  }
  // The request shares the policy ring with opened frames; the keepalive flags tell it apart from
  // them, and peer_hit names the SA's peer.
  ka->flags = PKT_FLAG_DECRYPTED | PKT_FLAG_KEEPALIVE | PKT_FLAG_KEEPALIVE_SEQ;
  ka->peer_hit = *peer;
  pktbuf_ring_put(&e->policy_engine_pkts, ka);
  return SADB_SWEEP_KEEP;
}

}  // namespace

HIP_TMDECL(decrypt_engine_decl, "decrypt_engine", kDecryptEngineCols,
           static_cast<int>(std::size(kDecryptEngineCols)), sizeof(decrypt_engine_row));

// Expects a 4-byte marker, an 8-byte ICMP header, an IP header and then the SPI. That puts the SPI
// at 4 + 8 + 20 = 32 for IPv4 and 4 + 8 + 40 = 52 for IPv6, so at least 36 or 56 bytes are needed.
// spi is written only when the result is true, in network byte order.
bool check_udp_icmp_parameter_problem(const pkt_buf* pkt, uint32_t* spi) {
  const bool v4 = pkt->src_addr.sin6_family == AF_INET;
  const int min_len = v4 ? 36 : 56;
  if (pkt->len < min_len) {
    HIP_RX_LOGF(QVL_LOGLEVEL_NOTICE, kDecryptEngineFile,
                v4 ? "malformed UDP ICMP message (len=%d, min len=%zu)"
                   : "malformed UDP ICMP6 message (len=%d, min len=%zu)",
                pkt->len, static_cast<size_t>(min_len));
    return false;
  }
  const uint8_t* p = pkt_cdata(pkt, 0);
  // The ICMP type is the first byte after the marker; parameter problem is 12 in ICMP and 4 in
  // ICMPv6.
  if (p[4] != (v4 ? 12 : 4)) {
    HIP_RX_LOGF(QVL_LOGLEVEL_INFO, kDecryptEngineFile,
                v4 ? "received ICMP type that is not param problem"
                   : "received ICMP6 type that is not param problem");
    return false;
  }
  std::memcpy(spi, p + (v4 ? 32 : 52), 4);
  HIP_RX_LOGF(QVL_LOGLEVEL_INFO, kDecryptEngineFile,
              "Rx UDP encapsulated ICMP Parameter Problem for SPI 0x%08x from %s", ntohl(*spi),
              logaddr(reinterpret_cast<const sockaddr*>(&pkt->src_addr)));
  return true;
}

// Rewrites the datagram in place into the message that check_udp_icmp_parameter_problem reads at
// the other end. On false the caller still owns the buffer and discards it.
bool make_udp_icmp_parameter_problem(pkt_buf* pkt) {
  if (pkt->len < kMinPayload) return false;
  uint8_t spi_seq[8];
  // Saved first, because the headers and the move below may overwrite the payload.
  std::memcpy(spi_seq, pkt_cdata(pkt, 0), 8);
  // The IP and UDP headers the datagram arrived with, in front of it.
  const int size = pkt_insert_fake_l34_headers(pkt);
  if (size == 0) return false;
  // The inserted size covers IP and UDP headers, and UDP takes 8: 28 gives 20 for IPv4, 48 gives
  // 40 for IPv6.
  const int ip_len = size - 8;
  // Marker and ICMP header go in front of the IP header; without room
  // for them the message starts at the buffer's start.
  if (pkt->offset < 12) {
    // Old and new place can overlap, hence memmove: with an offset of 5 the IP header moves from
    // byte 5 to byte 12. Only that header is moved, since what follows it is written anew below.
    std::memmove(pkt->data + 12, pkt->data + pkt->offset, static_cast<size_t>(ip_len));
    pkt->offset = 12;
  }
  pkt->offset -= 12;
  uint8_t* m = pkt->data + pkt->offset;
  std::memset(m, 0xff, 4);
  std::memset(m + 4, 0, 8);
  // The pointer field gives the SPI's place in the quoted packet, right behind the IP header. IPv4
  // keeps it in one byte at m[8]; ICMPv6 has a 32-bit field whose lowest byte is m[11].
  if (ip_len == 20) {
    m[4] = 12;
    m[8] = 20;
  } else {
    m[4] = 4;
    m[11] = 40;
  }
  // The SPI and sequence number take the place of the UDP header, so the quoted packet reads as
  // plain ESP over IP. The whole message is 40 bytes for IPv4 and 60 for IPv6.
  std::memcpy(m + 12 + ip_len, spi_seq, 8);
  pkt->len = 12 + ip_len + 8;
  const sockaddr_in6 from = pkt->src_addr;
  pkt->src_addr = pkt->dst_addr;
  pkt->dst_addr = from;
  pkt->out.ifindex = pkt->in.ifindex;
  return true;
}

decrypt_engine* init_decrypt_engine(dp_alloc_op allocate, dp_release_op release, dp_ring_op to_policy,
                                    dp_ring_op to_protocol, dp_ring_op send_underlay, int worker_index,
                                    int worker_value) {
  int64_t now = 0;
  auto* e = dp::new_engine<decrypt_engine>(allocate, release, worker_index, &now);
  if (e == nullptr) return nullptr;
  e->to_policy = to_policy;
  e->to_protocol = to_protocol;
  e->send_underlay = send_underlay;
  e->worker_value = worker_value;
  e->param_problem_limit = alloc_ratelimit(6, now, 15 * kSecond, 10, 3);
  // The first report of an SPI passes, then one per 30 s.
  e->peer_report_limit = alloc_ratelimit(6, now, 30 * kSecond, 2, 2);
  // The row is opened only after this last step that can fail, so a failed start has no row to
  // close.
  if (e->param_problem_limit == nullptr || e->peer_report_limit == nullptr) {
    dealloc_ratelimit(e->param_problem_limit);
    dealloc_ratelimit(e->peer_report_limit);
    std::free(e);
    return nullptr;
  }
  dp::open_row(e, &decrypt_engine_decl);
  return e;
}

// Takes packets out of ring, but may leave some there when the engine's own rings run short; those
// remain for a later call. One clock reading serves the whole batch.
int decrypt_engine_rx_pkts(decrypt_engine* e, const dp_context* ctx, pktbuf_ring* ring) {
  const int64_t now = get_monotonic_time();
  dp::begin_batch(e, ctx, PKTBUF_RING_LEN(ring), dp::batch_trim::all);
  // What a full neighbour left from earlier batches goes first: its room
  // now, not then, decides how much of this batch fits.
  dp::hand_on_all(e, ctx, &e->underlay_pkts);

  pkt_buf* esp[PKTBUF_RING_SIZE];
  uint32_t n_esp = 0;
  while (PKTBUF_RING_LEN(ring) > 0) {
    // Until an ESP packet is opened nobody knows whether it ends in the policy ring or, relayed or
    // answered, in the underlay ring, so the smaller room counts. With room for 20 and 12, sorting
    // stops once 12 ESP packets are waiting.
    const uint32_t room = PKTBUF_RING_ROOM(&e->policy_engine_pkts) < PKTBUF_RING_ROOM(&e->underlay_pkts)
                              ? PKTBUF_RING_ROOM(&e->policy_engine_pkts)
                              : PKTBUF_RING_ROOM(&e->underlay_pkts);
    if (n_esp >= room) {
      inc_decrypt_engine(e, &decrypt_engine_row::backpressure);
      break;
    }
    pkt_buf* pkt = pktbuf_ring_get(ring);
    if (sort_pkt(e, ctx, pkt, now)) esp[n_esp++] = pkt;
  }

  // One spare buffer carries the whole loop: decrypt_one takes one for its output and then gives
  // its input back.
  dp::top_up(ctx, e->allocate, &e->free_pkts, 1, 1);
  // Lives for this batch only, since the SA pointers it holds are good just until the thread's
  // next quiescent point.
  sa_lookup_cache<4> cache;
  pkt_buf* unknown[PKTBUF_RING_SIZE];
  uint32_t n_unknown = 0;
  pkt_buf* crew_pkts[PKTBUF_RING_SIZE];
  sadb_entry* crew_sas[PKTBUF_RING_SIZE];
  uint32_t n_crew = 0;
  for (uint32_t i = 0; i < n_esp; ++i) {
    pkt_buf* pkt = esp[i];
    bool hit = false;
    sadb_entry* sa = cache.find(
        pkt_cdata(pkt, 0),
        [](const uint8_t* key) {
          uint32_t spi;
          std::memcpy(&spi, key, 4);
          return hip_sadb_lookup_spi(spi);
        },
        &hit);
    inc_decrypt_engine(e, hit ? &decrypt_engine_row::sadb_cache_hit : &decrypt_engine_row::sadb_cache_miss);
    if (sa == nullptr) {
      // Answers wait until the known SAs' packets have been dealt with, so a flood of unknown SPIs
      // does not delay the tunnels in the same batch.
      unknown[n_unknown++] = pkt;
    } else if (e->crew != nullptr && sa->mode != SADB_MODE_RELAY) {
      crew_pkts[n_crew] = pkt;
      crew_sas[n_crew++] = sa;
    } else {
      decrypt_one(e, ctx, pkt, sa, now);
    }
  }
  // A small batch is opened by this thread alone, which avoids posting and joining for a few
  // packets.
  if (n_crew >= kOpenCrewMinBatch) {
    decrypt_with_crew(e, ctx, crew_pkts, crew_sas, n_crew, now);
  } else {
    for (uint32_t i = 0; i < n_crew; ++i) decrypt_one(e, ctx, crew_pkts[i], crew_sas[i], now);
  }
  for (uint32_t i = 0; i < n_unknown; ++i) answer_unknown_spi(e, ctx, unknown[i], now);
  // Sends off what this batch produced. What a full neighbour does not take stays in the rings and
  // is tried first in the next call.
  dp::hand_on_all(e, ctx, &e->underlay_pkts);
  return 0;
}

// Only the pointer is stored, so the crew must outlive its use here. member selects this engine's
// own job slots; a null crew makes the engine open every packet itself.
void decrypt_engine_join_crew(decrypt_engine* e, open_crew* crew, int member) {
  e->crew = crew;
  e->crew_member = member;
}

// Gives packets left in the rings another try without waiting for a new batch.
void decrypt_engine_hand_on(decrypt_engine* e, const dp_context* ctx) {
  dp::hand_on_all(e, ctx, &e->underlay_pkts);
}

// The sweep's keepalives land in the policy ring, which is why that ring and its hand-on operation
// are passed along with the visitor.
int decrypt_engine_tick(decrypt_engine* e, const dp_context* ctx) {
  return dp::sweep_tick(e, ctx, decrypt_sweep_visitor, 1, kDecryptEngineFile, "decrypt_engine_sadb_sweep",
                        e->to_policy, &e->policy_engine_pkts);
}

void decrypt_engine_externalize(const decrypt_engine* e, FILE* file) {
  dp::externalize_engine(e, file, "Decrypt engine", "underlay_pkts", &e->underlay_pkts);
}

void shutdown_decrypt_engine(decrypt_engine* e, const dp_context* ctx) {
  if (e == nullptr) return;
  // The limiters go first, as e is not to be used once dp::close_engine has run.
  dealloc_ratelimit(e->param_problem_limit);
  dealloc_ratelimit(e->peer_report_limit);
  dp::close_engine(e, ctx, &decrypt_engine_decl, &e->underlay_pkts);
}

#undef DE_LOG_AS
