// The protocol thread's periodic work on the associations (retransmissions,
// state time-outs, relay probes, automatic connections, the underlay
// selection), keep-alive and user token UPDATEs, closing on request, and
// the rows of "hip_assoc_events".
#include "protocol/hip_main.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "hip/hip_addr.h"
#include "hip/hip_assoc.h"
#include "hip/hip_funcs.h"
#include "hip/hip_identity.h"
#include "hip/hip_plugin_calls.h"
#include "pktbuf.h"
#include "protocol/hip_addr_text.h"
#include "protocol/hip_engine_seams.h"
#include "protocol/hip_thread.h"
#include "usermode/hip_sadb.h"
#include "util/hip_assoc_stats.h"
#include "util/hip_conf.h"
#include "util/hip_util_log.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"
#include "vantor-common/qvl-basic/time/timeutils.h"

namespace {

// Works on the association table in walks: a callback compares `now` with times kept in the
// association and returns CB_CONTINUE to keep it or CB_DELETE to have the walk remove it. The
// passes meet in three shared things: the state, the stored packet awaiting an answer, and the
// rekey record. A keep-alive or token UPDATE attaches such a record, which holds back further ones
// until the UPDATE is settled or times out. Closing either goes through CLOSING, which a later
// state pass ends, or removes the association at once.
constexpr const char* kMainSrc = "protocol/hip_main";
constexpr int64_t kMainSecond = 1'000'000;

// Microseconds from `since` to `now`; 0 when `now` lies before it.
int64_t elapsed(uint64_t now, uint64_t since) {
  // The test guards the unsigned subtraction: with `now` 5 and `since` 8 it would wrap to a huge
  // age, and a deadline would seem long past.
  return now > since ? static_cast<int64_t>(now - since) : 0;
}

// The failure time-out with its jitter of up to a second either way, so
// that associations that failed together do not all go in one pass.
int64_t failure_deadline() {
  // The jitter is drawn anew on each call, so the limit moves from pass to pass: a failure_timeout
  // of 30 gives something between 29 and 31 seconds.
  return static_cast<int64_t>(HCNF.failure_timeout) * kMainSecond + random_int(-kMainSecond, kMainSecond);
}

// The packet type is the third byte of the HIP header, which follows the zero bytes. A missing or
// too short copy gives 0, which the retransmission treats as not an I1.
uint8_t stored_type(const pkt_buf* p) {
  return p && p->len > HIP_UDP_ZERO_BYTES + 2 ? pkt_cdata(p, HIP_UDP_ZERO_BYTES + 2)[0] : 0;
}

int relay_check(hip_proto_threadinfo* pt, _hip_assoc* a, uint64_t now) {
  return hip_engine().check_for_relay_updates(pt, a, now);
}

// The close of a time-out (R2 time-out, relay revoked): the association
// stays in CLOSING until its own time-out ends it.
void close_on_timeout(hip_proto_threadinfo* pt, _hip_assoc* a, uint64_t now, int reason, const char* format) {
  // `format` must take exactly one %d, the reason; a text over 63 characters is cut.
  char text[64];
  snprintf(text, sizeof text, format, reason);
  close_association(pt, a, now, reason, text);
}

// The keep-alive UPDATE itself: its rekey record names the current inbound
// SPI, so no new SA is made. `handoff` marks a record whose time-out keeps
// the association.
int send_keepalive_update(hip_proto_threadinfo* pt, _hip_assoc* a, uint64_t now, const sockaddr* source,
                          const sockaddr* destination, bool handoff, int retransmissions) {
  // The idle time restarts before the send, so a failed attempt also puts off the next timed
  // keep-alive by a full interval.
  a->use_time = now;
  auto* r = static_cast<hip_rekey*>(calloc(1, sizeof(hip_rekey)));
  if (!r) {
    QVL_LOGF(QVL_LOGLEVEL_WARN, kMainSrc, "%s:%d malloc error", "hip_send_keepalive", 1511);
    return -1;
  }
  // The record takes the current id and the identity's counter moves on: from 7, the record holds
  // 7 while the counter and the statistics show 8.
  r->update_id = a->hi->update_id++;
  edit_hip_assoc_stats(a, [id = a->hi->update_id](hip_assoc_stats& s) { s.update_id = id; });
  r->need_ack = 1;
  // established_timeouts reads this when the UPDATE stays unanswered: 1 keeps the association, 0
  // closes it.
  r->acked = handoff ? 1 : 0;
  r->time = now;
  r->new_spi = a->spi_in;
  // While this pointer is set, the keep-alive and token functions return early, so one UPDATE of
  // theirs is outstanding at a time.
  a->rekey = r;
  const bool token = pt && pt->uauth.data && pt->uauth.length > 0;
  const int sent = hip_send_update(pt, a, nullptr, source, destination, false,
                                   token ? "(uauth-token)" : "(keepalive)", retransmissions);
  // A result of 0 counts as a failure too, and the record is taken back.
  if (sent > 0) return 1;
  // Nothing went out, so nothing can be acknowledged: a record left waiting
  // would close the association for an UPDATE the peer never saw.
  free_hipa_rekey(a, true);
  return -1;
}

bool keepalive_state(const _hip_assoc* a) {
  return a->state == R2_SENT || a->state == ESTABLISHED;
}

// Set once a selection has been handed to handle_LM_address_change. It is one flag for the
// process, not one per thread info.
bool underlay_applied = false;

}  // namespace

void record_hip_assoc_event(hip_proto_threadinfo* pt, _hip_assoc* a, uint64_t now, int event, int reason) {
  if (!a || !pt || !pt->thread) return;
  // Value-initialised, so an association without one of its identities gives a row with zero HIT
  // and address on that side.
  hip_assoc_event e{};
  e.id = protocol_thread_index(pt);
  if (a->hi) {
    e.local_hit = a->hi->hit;
    e.local_addr = a->hi->addrs.addr;
  }
  if (a->peer_hi) {
    e.peer_hit = a->peer_hi->hit;
    e.peer_addr = a->peer_hi->addrs.addr;
  }
  e.event = static_cast<uint32_t>(event);
  e.reason = static_cast<uint32_t>(reason);
  protocol_thread_add_hip_event(pt, e, now);
}

// ---------------------------------------------------------------------------
// Retransmission.

int retransmit_waiting_packets_cb(hip_proto_threadinfo* pt, _hip_assoc* a, void* data) {
  const uint64_t now = *static_cast<const uint64_t*>(data);
  if (!a->rexmt_pkt) return CB_CONTINUE;
  const int max = static_cast<int>(HCNF.max_retries);
  // The wait grows with the attempts. With max_retries 5 and packet_timeout 2, a count of 5 is
  // attempt 1, due 2 seconds after rexmt_time; a count of 4 is attempt 2, due after 4; a count of
  // 0 waits 12 and then gives up.
  const int attempt = max - a->rexmt_count + 1;
  if (elapsed(now, a->rexmt_time) < static_cast<int64_t>(attempt) * HCNF.packet_timeout * kMainSecond)
    return CB_CONTINUE;

  // Giving up depends on the state: an unanswered I1 removes the association, while an unanswered
  // I2 leaves it in FAILED for the state pass to remove. Elsewhere just the stored copy goes; an
  // unanswered UPDATE is judged through its rekey record in established_timeouts.
  if (a->rexmt_count <= 0 || OPT.no_retransmit) {
    if (a->state == I1_SENT) {
      log_state_transition_(QVL_LOGLEVEL_INFO, a, UNASSOCIATED, "timeout");
      set_state(a, UNASSOCIATED);
      return CB_DELETE;
    }
    if (a->state == I2_SENT) {
      log_state_transition_(QVL_LOGLEVEL_INFO, a, FAILED, "timeout");
      set_state(a, FAILED);
    }
    // An R2_SENT association answers repeated I2s from its R2 copy.
    if (a->state != R2_SENT) clear_retransmissions(pt, a);
    return CB_CONTINUE;
  }
  // R2 is not resent by timer. Returning here also leaves the count untouched.
  if (a->state == R2_SENT) return CB_CONTINUE;

  // An I1 is sent anew rather than repeated from its copy, so that a retry can use refreshed peer
  // addresses and move on to another relay.
  if (stored_type(a->rexmt_pkt) == HIP_I1) {
    const hit_str peer(a->peer_hi->hit);
    QVL_LOGF(QVL_LOGLEVEL_DEBUG, kMainSrc, "ReTx HIP_I1 <%s> (attempt %d of %d)...", peer.text, attempt, max);
    update_peer_addrs(a->peer_hi);
    if (HCNF.relay_probe_interval != 0) advance_relay_cursor(a);
    // This one result gives the association up; other results, failures included, go on to use up
    // an attempt.
    if (hip_send_I1(pt, a, true) == -42) return CB_DELETE;
  } else {
    const sockaddr_in6 destination = a->rexmt_pkt->dst_addr;
    sockaddr_in6 source = a->hi->addrs.addr;
    char from[ADDR_PORT_TEXT_LEN], to[ADDR_PORT_TEXT_LEN];
    // The stored destination may be of the other address family than our current address, and a
    // datagram needs both ends in one family.
    if (source.sin6_family != destination.sin6_family) {
      sockaddr_in6 found{};
      hip_addr_entry* cursor = nullptr;
      if (get_addr_from_my_addr_head(destination.sin6_family, reinterpret_cast<sockaddr*>(&found), &cursor) >=
          0)
        source = found;
      else
        QVL_LOGF(QVL_LOGLEVEL_WARN, kMainSrc, "Cannot determine source address for retransmission to %s.",
                 addr_port_text(sa(destination), to));
    }
    QVL_LOGF(QVL_LOGLEVEL_DEBUG, kMainSrc, "Retransmitting %s packet from %s to %s (attempt %d of %d)...",
             hip_packet_type_name(stored_type(a->rexmt_pkt)), addr_port_text(sa(source), from),
             addr_port_text(sa(destination), to), attempt, max);
    hip_retransmit(pt, a, sa(source), sa(destination));
  }
  // Counts both kinds of retry, whether or not the send succeeded, so an unreachable peer still
  // runs out of attempts.
  --a->rexmt_count;
  return CB_CONTINUE;
}

void hip_retransmit_waiting_packets(hip_proto_threadinfo* pt, uint64_t now) {
  for_each_hip_assoc(pt, retransmit_waiting_packets_cb, &now);
}

// ---------------------------------------------------------------------------
// State time-outs.

namespace {

// Without a rekey record just the relay is checked. With one, the rekey is either finished, still
// waited for, or timed out, and the relay check rests until it is finished.
int established_timeouts(hip_proto_threadinfo* pt, _hip_assoc* a, uint64_t now) {
  hip_rekey* r = a->rekey;
  if (!r) {
    if (relay_check(pt, a, now) == 1)
      close_on_timeout(pt, a, now, HIP_CLOSE_RELAY_REVOKED, "Close initiated (%d - relay revoked)");
    return CB_CONTINUE;
  }
  // Both halves are needed: our UPDATE no longer waits for its acknowledgement, and the peer has
  // named its new SPI. With one missing, the time-out below keeps running.
  if (!r->need_ack && a->peer_rekey && a->peer_rekey->new_spi != 0) {
    hip_finish_rekey(a, "handle_state_timeouts_cb");
    if (relay_check(pt, a, now) == 1)
      close_on_timeout(pt, a, now, HIP_CLOSE_RELAY_REVOKED, "Close initiated (%d - relay revoked)");
    // The rekey's UPDATE is done with; after a revoked relay so is the
    // CLOSE, which no longer has a way to the peer.
    clear_retransmissions(pt, a);
    return CB_CONTINUE;
  }
  const int64_t waited = elapsed(now, r->time);
  if (waited <= failure_deadline()) return CB_CONTINUE;
  log_hipa_fromto_(QVL_LOGLEVEL_NOTICE, "UPDATE not acknowledged (timeout)", a, true, true);
  if (r->acked) {
    char via[ADDR_PORT_TEXT_LEN];
    QVL_LOGF(QVL_LOGLEVEL_INFO, kMainSrc, "Relay handoff failed - keeping current association (via %s)",
             addr_port_text(sa(a->peer_hi->addrs.addr), via));
    // The association goes on as it was: the record and the UPDATE's copy
    // go, so the time-out is not met again in every pass. A keep-alive's
    // record names the current inbound SA; any other SA it proposed has no
    // owner once the record is gone.
    if (r->new_spi != 0 && r->new_spi != a->spi_in)
      hip_sadb_mark_for_deletion(r->new_spi, 0, nullptr, nullptr, nullptr);
    free_hipa_rekey(a, true);
    clear_retransmissions(pt, a);
    return CB_CONTINUE;
  }
  log_state_transition_(QVL_LOGLEVEL_WARN, a, UNASSOCIATED, "UPDATE not acknowledged timeout (%ld ms)",
                        static_cast<long>(waited / 1000));
  // Unlike close_association, this does not wait in CLOSING: the CLOSE goes out first, and the
  // association leaves the table in the same pass. The event must be written before that, as it
  // reads the identities.
  hip_send_close(pt, a, false, HIP_CLOSE_UPDATE_NOT_ACKED);
  set_state(a, UNASSOCIATED);
  record_hip_assoc_event(pt, a, now, HIP_EVENT_CLOSED, HIP_CLOSE_UPDATE_NOT_ACKED);
  delete_associations(a, 0, 0);
  return CB_DELETE;
}

}  // namespace

int handle_state_timeouts_cb(hip_proto_threadinfo* pt, _hip_assoc* a, void* data) {
  const uint64_t now = *static_cast<const uint64_t*>(data);
  const int64_t since = elapsed(now, a->state_time);
  // Whole seconds, rounded down: 9.9 seconds count as 9, so a limit of 10 is not yet met.
  const int64_t t = since / kMainSecond;
  int result = CB_CONTINUE;
  switch (a->state) {
    case R2_SENT:
      // The shorter of the two limits decides. With failure_timeout 30 and ual 900 the association
      // becomes ESTABLISHED after 60 seconds; with ual 45 it is closed at 45, before the first
      // test can hold.
      if (t >= 2 * static_cast<int64_t>(HCNF.failure_timeout)) {
        log_state_transition_(QVL_LOGLEVEL_INFO, a, ESTABLISHED, "exchange completion timeout (%d)",
                              static_cast<int>(2 * HCNF.failure_timeout));
        set_state(a, ESTABLISHED);
        clear_retransmissions(pt, a);
      } else if (t >= static_cast<int64_t>(HCNF.ual)) {
        close_on_timeout(pt, a, now, HIP_CLOSE_R2_TIMEOUT, "Close initiated (%d - R2 timeout)");
      }
      break;
    case ESTABLISHED:
      result = established_timeouts(pt, a, now);
      break;
    case CLOSING:
    case CLOSED: {
      // With msl 5 and ual 600, CLOSING ends after 605 seconds and CLOSED after 610.
      const int64_t limit = (a->state == CLOSING ? 1 : 2) * static_cast<int64_t>(HCNF.msl) + HCNF.ual;
      if (t >= limit) {
        log_state_transition_(QVL_LOGLEVEL_DEBUG, a, UNASSOCIATED, "closing timeout");
        set_state(a, UNASSOCIATED);
        result = CB_DELETE;
      }
      break;
    }
    case FAILED:
      // Compared in microseconds, not in `t`, because the jitter is finer than a second.
      if (since >= failure_deadline()) {
        log_state_transition_(QVL_LOGLEVEL_DEBUG, a, UNASSOCIATED, "failure timeout (%ld ms)",
                              static_cast<long>(since / 1000));
        set_state(a, UNASSOCIATED);
        result = CB_DELETE;
      }
      break;
    default:
      break;
  }
  // Skipped for an association the walk is about to remove.
  if (result == CB_CONTINUE) update_hip_assoc_stats(a, now);
  return result;
}

void hip_handle_state_timeouts(hip_proto_threadinfo* pt, uint64_t now) {
  for_each_hip_assoc(pt, handle_state_timeouts_cb, &now);
}

// ---------------------------------------------------------------------------
// Closing on request.

int close_all_associations_callback(hip_proto_threadinfo* pt, _hip_assoc* a, void* data) {
  const auto* peer_hit = static_cast<const in6_addr*>(data);
  if (a->state == UNASSOCIATED) return CB_CONTINUE;
  if (peer_hit && (!a->peer_hi || memcmp(&a->peer_hi->hit, peer_hit, sizeof *peer_hit) != 0))
    return CB_CONTINUE;
  // The filter also decides the reason: a named peer means its identity was updated, none means
  // the whole instance is being deactivated.
  const int reason = peer_hit ? HIP_CLOSE_HA_IDENTITY_UPDATED : HIP_CLOSE_DEACTIVATED;
  // The state must be read before it is overwritten below. An association already closing gets no
  // second CLOSE, but still its event and its removal.
  if (a->state != CLOSING && a->state != CLOSED) hip_send_close(pt, a, false, static_cast<uint32_t>(reason));
  record_hip_assoc_event(pt, a, static_cast<uint64_t>(get_monotonic_time()), HIP_EVENT_CLOSED, reason);
  log_hipa_fromto_(
      QVL_LOGLEVEL_NOTICE,
      peer_hit ? "Close initiated (HA identity updated)" : "Close initiated (HIP instance deactivated)", a,
      true, true);
  delete_associations(a, 0, 0);
  set_state(a, UNASSOCIATED);
  return CB_DELETE;
}

void close_association(hip_proto_threadinfo* pt, _hip_assoc* a, uint64_t now, int reason,
                       const char* log_text) {
  // The association stays in the table and `a` remains usable after this function;
  // handle_state_timeouts_cb removes it once its time in CLOSING is over. established_timeouts
  // relies on this when it clears the retransmissions afterwards.
  record_hip_assoc_event(pt, a, now, HIP_EVENT_CLOSED, reason);
  log_hipa_fromto_(QVL_LOGLEVEL_NOTICE, log_text, a, true, true);
  delete_associations(a, 0, 0);
  hip_send_close(pt, a, false, static_cast<uint32_t>(reason));
  set_state(a, CLOSING);
}

bool hip_ha_standby() {
  // Both start at 0, so a plug-in that fills in nothing means no HA pair, and the node works as
  // usual.
  int configured = 0, active = 0;
  hip_plugin().hipcfg_getHAState(&configured, &active);
  return configured && !active;
}

void hip_close_all_associations(hip_proto_threadinfo* pt, const in6_addr* peer_hit) {
  // The cast just fits the walk's untyped argument; the callback reads the HIT and does not write
  // to it.
  for_each_hip_assoc(pt, close_all_associations_callback, const_cast<in6_addr*>(peer_hit));
}

void hip_close_tunnel(hip_proto_threadinfo* pt, const in6_addr* local_hit, const in6_addr* peer_hit) {
  if (!local_hit || !peer_hit) return;
  _hip_assoc* a = find_hip_association_by_hit(pt, local_hit, peer_hit);
  if (!a) {
    const hit_str local(*local_hit), peer(*peer_hit);
    QVL_LOGF(QVL_LOGLEVEL_INFO, kMainSrc, "%s: unable to find HIP association for HITs <%s> <%s>",
             "hip_close_tunnel", local.text, peer.text);
    return;
  }
  // An association still in its exchange or already closing is left alone without a log line.
  if (a->state != ESTABLISHED) return;
  close_association(pt, a, static_cast<uint64_t>(get_monotonic_time()), HIP_CLOSE_CONFIG_REQUEST,
                    "Close initiated (config request)");
}

// ---------------------------------------------------------------------------
// Relay probes, automatic connections and the underlay.

void hip_do_relay_probes(hip_proto_threadinfo* pt, bool record_only) {
  if (hip_ha_standby()) return;
  in6_addr* hits = nullptr;
  int count = 0;
  hip_plugin().hipcfg_getMyRelays(&hits, &count);
  for (int i = 0; hits && i < count; ++i) hip_send_probe(pt, &hits[i], record_only);
  // The plug-in's list belongs to this function. It is freed even when nothing was probed, and
  // free accepts null.
  free(hits);
}

void hip_do_peer_autoconnects(hip_proto_threadinfo* pt) {
  if (hip_ha_standby()) return;
  in6_addr* hits = nullptr;
  int count = 0;
  hip_plugin().hipcfg_getAutoConnectPeers(&hits, &count);
  for (int i = 0; hits && i < count; ++i) {
    // Each exchange may take a while: the watchdog must not take it for a hang.
    hip_engine().heartbeat(pt);
    // The result is not looked at, so a peer that cannot be reached does not keep the rest of the
    // list from being tried.
    start_base_exchange(pt, &hits[i], 3, "(autoconnect)");
  }
  free(hits);
}

int hip_handle_underlay_select(hip_proto_threadinfo* pt, uint64_t) {
  lm_addr_info* records = nullptr;
  int count = 0;
  // The last argument is 1 until a selection has been applied. A change reported without records
  // leaves the flag unset, so the next call passes 1 again.
  const int changed = hip_plugin().hipcfg_selectUnderlay(&records, &count, underlay_applied ? 0 : 1);
  if (changed != 0 && records) {
    handle_LM_address_change(pt, records, count);
    underlay_applied = true;
  }
  free(records);
  return changed;
}

// ---------------------------------------------------------------------------
// Keep-alives and the user token.

int hip_send_keepalive(hip_proto_threadinfo* pt, _hip_assoc* a, uint64_t now, const sockaddr* source,
                       const sockaddr* destination, int retransmissions) {
  // A pending rekey record also ends it here, with 0: a second record would overwrite the pointer
  // to the first.
  if (!a || a->rekey || !a->hi || !a->peer_hi || !keepalive_state(a)) return 0;
  const uint32_t interval = a->peer_hi->addrs.if_index == RELAY_IF_INDEX ? HCNF.relay_keep_alive_interval
                                                                         : HCNF.keep_alive_interval;
  const bool token = pt && pt->uauth.data && pt->uauth.length > 0;
  // A named destination is due at once, whatever the interval. Otherwise an interval of 0 turns
  // keep-alives off, even with a token; with 20, one is due from 21 whole seconds of idleness, or
  // immediately when a token is held.
  bool due = destination != nullptr;
  if (!due && interval != 0)
    due = elapsed(now, a->use_time) / kMainSecond > static_cast<int64_t>(interval) || token;
  if (!due) return 0;
  // A named destination marks the record as a handoff, so an unanswered UPDATE to a new path does
  // not cost the working association.
  return send_keepalive_update(pt, a, now, source, destination, destination != nullptr, retransmissions);
}

void hip_send_uauth_token_hip_assoc(hip_proto_threadinfo* pt, _hip_assoc* a, uint64_t now) {
  if (!a || a->rekey || !a->hi || !a->peer_hi || !keepalive_state(a)) return;
  // Aimed at the peer's first address, which hip_send_update takes anyway;
  // naming it would demand an address-check nonce that an address learnt
  // in the base exchange does not have, and the token would never go.
  send_keepalive_update(pt, a, now, nullptr, nullptr, true, static_cast<int>(HCNF.max_retries));
}

int token_all_associations_callback(hip_proto_threadinfo* pt, _hip_assoc* a, void* data) {
  const uint64_t now = *static_cast<const uint64_t*>(data);
  if (a->state == UNASSOCIATED) return CB_CONTINUE;
  const char* peer_hit = "-";
  // Declared outside the block because peer_hit points into its text until the last log line.
  hit_str peer(in6_addr{});
  if (a->peer_hi) {
    peer = hit_str(a->peer_hi->hit);
    peer_hit = peer.text;
  }
  sockaddr_in6 none{};
  char to[ADDR_PORT_TEXT_LEN];
  addr_port_text(sa(a->peer_hi ? a->peer_hi->addrs.addr : none), to);
  if (!keepalive_state(a)) {
    QVL_LOGF_AS(QVL_LOGLEVEL_TRACE, kMainSrc, "send_uauth_token_all_associations_cb",
                "skipped Tx UPDATE(uauth-token) <%s> to %s due to state: %s", peer_hit, to,
                hip_assoc_state_name(a));
    return CB_CONTINUE;
  }
  QVL_LOGF_AS(QVL_LOGLEVEL_TRACE, kMainSrc, "send_uauth_token_all_associations_cb",
              "Will send Tx UPDATE(uauth-token) <%s> to %s, state: %s", peer_hit, to,
              hip_assoc_state_name(a));
  // May still send nothing, despite the line logged above, when a rekey is pending.
  hip_send_uauth_token_hip_assoc(pt, a, now);
  return CB_CONTINUE;
}

void hip_send_uauth_token_all_associations(hip_proto_threadinfo* pt, uint64_t now) {
  // Checked once for the whole walk, as the callback sends without looking at the token itself.
  if (!pt || !pt->uauth.data || pt->uauth.length == 0) {
    QVL_LOGF(QVL_LOGLEVEL_ERROR, kMainSrc, "%s: NULL or zero-length uauth token provided.",
             "hip_send_uauth_token_all_associations");
    return;
  }
  for_each_hip_assoc(pt, token_all_associations_callback, &now);
}
