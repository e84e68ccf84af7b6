// Buffers the data plane queues to the protocol thread: HIP control packets
// are checked and dispatched to their handlers, the engines' messages start
// exchanges, rekey expired SAs, keep idle tunnels alive or close them, and
// UDP error reports become path errors and, for a packet too big, a lower
// path MTU.
#include "protocol/hip_main_engine.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dp/bex_requests.h"
#include "engine_msg.h"
#include "hip/hip_assoc.h"
#include "hip/hip_funcs.h"
#include "hip/udp_err_report.h"
#include "pktbuf.h"
#include "protocol/hip_addr_text.h"
#include "protocol/hip_engine_seams.h"
#include "protocol/hip_input_util.h"
#include "protocol/hip_main.h"
#include "protocol/hip_thread.h"
#include "usermode/hip_sadb.h"
#include "util/hip_conf.h"
#include "util/hip_rx_log.h"
#include "util/hip_util_log.h"
#include "util/tmstat.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"
#include "vantor-common/qvl-basic/time/timeutils.h"

namespace {

// Takes one queued buffer at a time, sorts it by its flags into an error report, an engine message
// or a HIP packet, and frees it afterwards unless the relay has taken it over. A HIP packet is
// aligned, parsed, matched to an association by its HIT pair and given to the handler of its type,
// whose result decides whether a refusal is counted and logged. An error report is matched by the
// SPI or HITs of the packet it quotes, or failing that by addresses. Engine messages are read at
// fixed offsets, so their length is checked before they are dispatched.
constexpr const char* kMainEngineSrc = "protocol/hip_main";

// Four zero bytes and a HIP header: the shortest HIP packet with anything
// to read.
constexpr int kMinHipLen = HIP_UDP_ZERO_BYTES + HIP_HDR_SIZE;

const char* idle_reason_text(uint8_t reason) {
  switch (reason) {
    case ENGINE_IDLE_NO_ICMP6:
      return "no ICMP6";
    case ENGINE_IDLE_LOST_ICMP6:
      return "lost ICMP6";
    case ENGINE_IDLE_UAL_EXCEEDED:
      return "UAL exceeded";
    case ENGINE_IDLE_UAL_RESUMED:
      return "UAL data resumed";
    default:
      return "unknown";
  }
}

// The buffer is gone after this, and with it whatever header pointers were taken from it.
void release(hip_proto_threadinfo* pt, pkt_buf* packet) {
  free(packet);
  // A separate load and store, not an atomic increment: the count is right as long as one thread
  // writes it.
  if (pt && pt->stats) tm_store(&pt->stats->pkts_released, tm_load(&pt->stats->pkts_released) + 1);
}

uint32_t thread_index(hip_proto_threadinfo* pt) {
  return protocol_thread_index(pt);
}

// ---- UDP error reports -----------------------------------------------------

void by_addresses(hip_proto_threadinfo* pt, pkt_buf* packet) {
  // The fallback when the quoted packet names no known association. The walk does not stop at the
  // first match, so several associations on the same address pair each get the report.
  for_each_hip_assoc(pt, handle_engine_pkt_callback, packet);
}

// Tells by the first four bytes what we had sent: zero bytes start a HIP packet, a non-zero word
// is the SPI of an ESP datagram.
void handle_error_packet(hip_proto_threadinfo* pt, pkt_buf* packet) {
  if (packet->len < 4) return by_addresses(pt, packet);
  const uint8_t* data = pkt_cdata(packet, 0);
  uint32_t word;
  // Copied rather than read through a cast, since the data need not be aligned. The word stays in
  // network order for the lookup and is swapped just for the log.
  std::memcpy(&word, data, sizeof word);
  if (word != 0) {
    // An ESP datagram: the word is our outbound SPI, as on the wire.
    if (word == 0xffffffff) return by_addresses(pt, packet);
    if (_hip_assoc* a = find_hip_association_by_spi(pt, word))
      return hip_handle_assoc_error_packet(pt, a, packet);
    // ICMP errors are anyone's to send.
    HIP_RX_LOGF(QVL_LOGLEVEL_INFO, kMainEngineSrc, "%s: unable to find HIP association for SPI 0x%08x",
                "hip_handle_error_packet", ntohl(word));
    return by_addresses(pt, packet);
  }
  // An ICMP error may quote just the start of a packet, and without the full header there are no
  // HITs to look up.
  if (packet->len < kMinHipLen) return by_addresses(pt, packet);
  // A HIP packet we sent: its sender is the local HIT.
  in6_addr sender, receiver;
  std::memcpy(&sender, data + HIP_UDP_ZERO_BYTES + offsetof(hiphdr, hit_sndr), sizeof sender);
  std::memcpy(&receiver, data + HIP_UDP_ZERO_BYTES + offsetof(hiphdr, hit_rcvr), sizeof receiver);
  _hip_assoc* a = find_hip_association_by_hit(pt, &sender, &receiver);
  // A relayed pair is kept under the smaller HIT as local.
  if (!a && compare_hits(&receiver, &sender) < 0) a = find_hip_association_by_hit(pt, &receiver, &sender);
  if (a) return hip_handle_assoc_error_packet(pt, a, packet);
  const hit_str s(sender), r(receiver);
  HIP_RX_LOGF(QVL_LOGLEVEL_INFO, kMainEngineSrc, "%s: unable to find HIP association for HITs <%s> <%s>",
              "hip_handle_error_packet", s.text, r.text);
  by_addresses(pt, packet);
}

// ---- engine messages -------------------------------------------------------

void cleanup_relayed(hip_proto_threadinfo* pt, _hip_assoc* a) {
  // The log line comes first because it reads the identities and SPIs; the association itself is
  // freed last, and the caller must not use `a` again.
  const hit_str local(a->hi->hit), peer(a->peer_hi->hit);
  QVL_LOGF(QVL_LOGLEVEL_INFO, kMainEngineSrc,
           "%s: cleaning up RELAYED connection <%s> <%s> for SPIs: 0x%08x, 0x%08x",
           "hip_handle_idle_sa_packet", local.text, peer.text, ntohl(a->spi_in), ntohl(a->spi_out));
  delete_associations(a, 0, 0);
  set_state(a, UNASSOCIATED);
  free_hip_assoc(pt, a);
}

void handle_idle_sa(hip_proto_threadinfo* pt, const pkt_buf* packet) {
  static tmrow* profile = nullptr;
  fnprofile_state prof;
  fnprofile_begin(&prof, "hip_handle_idle_sa_packet", &profile);
  // The caller has checked that the message reaches as far as its reason byte.
  const uint8_t* msg = pkt_cdata(packet, 0);
  uint32_t spi;
  in6_addr local, peer;
  std::memcpy(&spi, msg + ENGINE_MSG_SPI, sizeof spi);
  std::memcpy(&local, msg + ENGINE_MSG_LOCAL_HIT, sizeof local);
  std::memcpy(&peer, msg + ENGINE_MSG_PEER_HIT, sizeof peer);
  const uint8_t reason = msg[ENGINE_MSG_REASON];
  const hit_str l(local), p(peer);
  if (reason != ENGINE_IDLE_NO_ICMP6)
    QVL_LOGF(QVL_LOGLEVEL_TRACE, kMainEngineSrc, "%s idle SA (%s) for SPI 0x%08x HITs <%s> <%s>",
             "hip_handle_idle_sa_packet", idle_reason_text(reason), ntohl(spi), l.text, p.text);
  _hip_assoc* a = find_hip_association_by_hit(pt, &local, &peer);
  fnprofile_event(&prof, "find_hip_a");
  if (!a) {
    QVL_LOGF(QVL_LOGLEVEL_INFO, kMainEngineSrc, "%s: unable to find HIP association for HITs <%s> <%s>",
             "hip_handle_idle_sa_packet", l.text, p.text);
    return;
  }
  const uint64_t now = static_cast<uint64_t>(get_monotonic_time());
  switch (reason) {
    case ENGINE_IDLE_UAL_EXCEEDED: {
      // The engine reports one direction at a time, and the tunnel counts as idle when both have
      // been reported. A message for spi_out sets idle_out and stops here; a later one for spi_in
      // finds idle_out set and goes on. An SPI that is neither, such as that of a replaced SA,
      // changes nothing.
      bool both = false;
      if (spi == a->spi_out) {
        a->idle_out = 1;
        both = a->idle_in != 0;
      } else if (spi == a->spi_in) {
        a->idle_in = 1;
        both = a->idle_out != 0;
      }
      if (!both) break;
      // With automatic connections configured, an idle established tunnel is kept. A relayed
      // association has no such condition and is removed without a CLOSE.
      if (a->state == ESTABLISHED && HCNF.peer_autoconnect_interval == 0 && a->hi && a->peer_hi)
        close_association(pt, a, now, HIP_CLOSE_IDLE, "Close initiated (idle timeout)");
      else if (a->state == HIP_STATE_RELAYED && a->hi && a->peer_hi)
        cleanup_relayed(pt, a);
      break;
    }
    case ENGINE_IDLE_NO_ICMP6:
    case ENGINE_IDLE_LOST_ICMP6: {
      int retries = HCNF.max_retries;
      // Lost replies are a stronger sign than none so far, so one attempt fewer is made, but not
      // below one: 5 becomes 4, and 1 stays 1.
      if (reason == ENGINE_IDLE_LOST_ICMP6 && retries > 1) --retries;
      // Without a destination this is no handoff: it goes out just when the keep-alive interval
      // has run out or a token is held, and if it stays unacknowledged, handle_state_timeouts_cb
      // closes the association.
      hip_send_keepalive(pt, a, now, nullptr, nullptr, retries);
      break;
    }
    case ENGINE_IDLE_UAL_RESUMED:
      // Data in one direction clears that direction's mark, and the tunnel cannot be closed as
      // idle until the engine reports it again.
      if (a->state == ESTABLISHED) {
        if (spi == a->spi_out) a->idle_out = 0;
        if (spi == a->spi_in) a->idle_in = 0;
      } else if (a->state == R2_SENT) {
        // The first ESP data completes the exchange for the responder.
        log_state_transition_(QVL_LOGLEVEL_INFO, a, ESTABLISHED, "ESP data");
        set_state(a, ESTABLISHED);
        clear_retransmissions(pt, a);
      }
      break;
    default:
      break;
  }
  fnprofile_event(&prof, "done");
}

bool association_with(hip_proto_threadinfo* pt, const in6_addr& peer) {
  // Looks under the preferred local identity alone; without one the answer is false.
  const _hi_node* me = get_preferred_hi(my_hi_head);
  return me != nullptr && find_hip_association_by_hit(pt, &me->hit, &peer) != nullptr;
}

void handle_engine_msg(hip_proto_threadinfo* pt, const pkt_buf* packet) {
  const uint8_t* msg = pkt_cdata(packet, 0);
  uint32_t spi, type;
  in6_addr local, peer;
  // The caller has checked the length up to the type field. The fields are copied because the
  // message need not be aligned for them.
  std::memcpy(&spi, msg + ENGINE_MSG_SPI, sizeof spi);
  std::memcpy(&local, msg + ENGINE_MSG_LOCAL_HIT, sizeof local);
  std::memcpy(&peer, msg + ENGINE_MSG_PEER_HIT, sizeof peer);
  std::memcpy(&type, msg + ENGINE_MSG_TYPE, sizeof type);
  switch (type) {
    case ENGINE_MSG_START_BEX:
      // While an exchange runs the data plane asks no more (freeing an older
      // association on the way cleared the request). One that could not
      // start (no local address yet, a peer without addresses) left no
      // association: the next frame may ask again at once.
      if (start_base_exchange(pt, &peer, 2, "(data to send)") != nullptr || association_with(pt, peer))
        bex_request_claim(peer, get_monotonic_time());
      else
        bex_request_done(peer);
      return;
    case ENGINE_MSG_SA_EXPIRED:
      // The peer's HIT comes before the local one here, the reverse of the lookups.
      start_expire(pt, &peer, &local, spi);
      return;
    case ENGINE_MSG_IDLE_SA:
      // The reason byte lies beyond the minimum length checked for engine messages; a message
      // without it is dropped.
      if (packet->len >= ENGINE_MSG_LEN_WITH_REASON) handle_idle_sa(pt, packet);
      return;
    default: {
      const hit_str l(local), p(peer);
      QVL_LOGF(QVL_LOGLEVEL_WARN, kMainEngineSrc,
               "%s: received unknown packet flags=0x%x, msg=0x%x <%s> <%s>", "hip_handle_engine_pkt",
               static_cast<unsigned>(packet->flags) & 0xffffu, type, l.text, p.text);
    }
  }
}

// ---- HIP control packets ---------------------------------------------------

// The handlers read the header in place: it must sit on an 8-byte boundary
// as the readers place it. A buffer laid out otherwise is moved within
// itself; false when there is no room to do so.
bool align_hip_payload(pkt_buf* packet) {
  const auto at = reinterpret_cast<uintptr_t>(packet->data + packet->offset + HIP_UDP_ZERO_BYTES);
  // With the header 5 bytes past a boundary, an offset of 21 becomes 16. An offset of 3 would
  // become -2, so the data moves up to 6 instead, which is the same alignment.
  const int off = static_cast<int>(at % 8);
  if (off == 0) return true;
  int to = packet->offset - off;
  if (to < 0) to += 8;
  // Matters for the upward move, which can push the end of the packet past the buffer.
  if (to + packet->len > PKTBUF_DATA_SIZE) return false;
  // The old and new places overlap, which memcpy does not allow. Pointers into the payload taken
  // before this are stale.
  std::memmove(packet->data + to, packet->data + packet->offset, static_cast<size_t>(packet->len));
  packet->offset = to;
  return true;
}

bool is_local_hit(const in6_addr& hit) {
  return find_host_identity(my_hi_head, &hit) != nullptr;
}

// True when the relay took the packet over.
bool offer_to_relay(hip_proto_threadinfo* pt, pkt_buf* packet) {
  return hip_engine().hip_handle_relay(pt, packet) == 1;
}

// A control packet from the network that was refused, by why.
void count_rx_main_engine(hip_proto_threadinfo* pt, uint32_t hip_proto_stats::*column) {
  // The column is a pointer to member, so one function serves the different refusal counters. As
  // in release, it relies on a single writer.
  if (pt && pt->stats) tm_store(&(pt->stats->*column), tm_load(&(pt->stats->*column)) + 1);
}

// Returns true when the packet is no longer ours (the relay took it).
bool handle_hip_packet(hip_proto_threadinfo* pt, pkt_buf* packet) {
  static tmrow* profile = nullptr;
  fnprofile_state prof;
  fnprofile_begin(&prof, "hip_handle_hip_packet", &profile);
  const sockaddr* src = sa(packet->src_addr);
  const sockaddr* dst = sa(packet->dst_addr);
  const hiphdr* hdr = nullptr;
  // The order matters: the alignment may move the data, and the parser's address is worked out
  // after it. On success `hdr` points into the packet, which must therefore outlive the handlers.
  if (!align_hip_payload(packet) || hip_parse_hdr(pkt_cdata(packet, HIP_UDP_ZERO_BYTES),
                                                  packet->len - HIP_UDP_ZERO_BYTES, src, dst, &hdr) != 0) {
    count_rx_main_engine(pt, &hip_proto_stats::rx_hdr_errors);
    HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kMainEngineSrc,
                "Header error but not enough state for NOTIFY --dropping packet.");
    return false;
  }
  fnprofile_event(&prof, "parse");
  // A packet for another host's HIT goes to the relay first. If the relay declines, it continues
  // like one of ours and usually ends at the association lookup.
  if (!is_local_hit(hdr->hit_rcvr) && offer_to_relay(pt, packet)) return true;
  const uint8_t type = hdr->packet_type;
  // Probe I1 and R1 packets end in this block and do not reach the exchange handlers; other types
  // with the bit set go on as normal.
  if (ntohs(hdr->control) & HIP_CONTROL_PROBE) {
    if (type == HIP_I1) {
      // One offered to the relay above already had its answer.
      if (is_local_hit(hdr->hit_rcvr) && offer_to_relay(pt, packet)) return true;
      count_rx_main_engine(pt, &hip_proto_stats::rx_refused);
      return false;
    }
    if (type == HIP_R1) {
      if (hip_handle_probe_response(pt, hdr, src, dst) != 0)
        count_rx_main_engine(pt, &hip_proto_stats::rx_refused);
      return false;
    }
  }
  const char* type_name = hip_packet_type_name(type);
  const hit_str sender(hdr->hit_sndr);
  char from[INET6_ADDRSTRLEN], to[INET6_ADDRSTRLEN];
  addr_text(src, from);
  addr_text(dst, to);
  const int ifindex = packet->in.ifindex;
  // The receiver's HIT is our side and the sender's the peer's, the opposite of
  // handle_error_packet, which looks at packets we sent.
  _hip_assoc* a = find_hip_association_by_hit(pt, &hdr->hit_rcvr, &hdr->hit_sndr);
  fnprofile_event(&prof, "find_hip_a");
  // I1, I2 and UPDATE may arrive without an association, and their handlers must cope with null.
  // The remaining known types are dropped here, so their handlers get an association.
  if (!a && type != HIP_I1 && type != HIP_I2 && type != HIP_UPDATE) {
    HIP_RX_LOGF(
        QVL_LOGLEVEL_INFO, kMainEngineSrc,
        "Dropping packet type %s <%s> (%u bytes) %s -> %s(i=%d), no HIP association was found, need to "
        "receive an I1 first.",
        type_name, sender.text, static_cast<unsigned>(packet->len), from, to, ifindex);
    count_rx_main_engine(pt, &hip_proto_stats::rx_no_assoc);
    return false;
  }
  if (type != HIP_NOTIFY)
    HIP_RX_LOGF(a && a->probe ? QVL_LOGLEVEL_DEBUG : QVL_LOGLEVEL_INFO, kMainEngineSrc,
                "Rx %s <%s> (%u bytes) %s -> %s(i=%d)", type_name, sender.text,
                static_cast<unsigned>(packet->len), from, to, ifindex);

  // Filled by the I1 and UPDATE handlers; for the other types the length stays 0 and the error
  // code is logged instead.
  char reason[HIP_REASON_MAX] = {};
  int reason_len = 0;
  int rc = 0;
  switch (type) {
    case HIP_I1:
      rc = hip_handle_I1(pt, hdr, a, src, dst, ifindex, reason, &reason_len);
      break;
    case HIP_R1:
      rc = hip_handle_R1(pt, hdr, a, src, dst, ifindex);
      break;
    case HIP_I2:
      // Passed by address, so the handler can set or replace the association that the check after
      // the switch looks at.
      rc = hip_handle_I2(pt, hdr, &a, src, dst, ifindex);
      break;
    case HIP_R2:
      rc = hip_handle_R2(pt, hdr, a);
      break;
    case HIP_UPDATE:
      rc = hip_handle_update(pt, hdr, a, src, dst, reason, &reason_len);
      break;
    case HIP_NOTIFY:
      rc = hip_handle_notify(pt, hdr, a, src);
      break;
    case HIP_CLOSE:
    case HIP_CLOSE_ACK:
      // A completed CLOSE_ACK frees the association: it is not read again.
      rc = hip_handle_close(pt, hdr, a);
      break;
    default:
      count_rx_main_engine(pt, &hip_proto_stats::rx_refused);
      HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kMainEngineSrc, "Unknown HIP packet type(%d), dropping", type);
      return false;
  }
  // `a` cannot have been null on the way in, since an R1 without an association was dropped above.
  // This result gets its own log line, naming the address the existing association uses.
  if (type == HIP_R1 && rc == -2 && a->peer_hi) {
    char via[INET6_ADDRSTRLEN];
    addr_text(sa(a->peer_hi->addrs.addr), via);
    HIP_RX_LOGF(QVL_LOGLEVEL_INFO, kMainEngineSrc,
                "Dropping %s packet from <%s> %s (state already exists via %s)", type_name, sender.text, from,
                via);
    count_rx_main_engine(pt, &hip_proto_stats::rx_refused);
    return false;
  }
  // A handler that returns 0 but leaves no association still counts as a refusal. An I1 is exempt,
  // because its handler gets the pointer by value and cannot report a new association through it.
  // After a CLOSE_ACK the pointer is compared with null here, not followed.
  if (rc != 0 || (!a && type != HIP_I1)) {
    count_rx_main_engine(pt, &hip_proto_stats::rx_refused);
    // The length is used as a printf precision, so it is held between 0 and the buffer size less
    // one; a negative precision would mean no limit.
    reason_len = reason_len < 0 ? 0 : reason_len >= HIP_REASON_MAX ? HIP_REASON_MAX - 1 : reason_len;
    if (reason_len > 0)
      HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kMainEngineSrc, "Dropping %s from <%s> %s: %.*s", type_name, sender.text,
                  from, reason_len, reason);
    else
      HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kMainEngineSrc, "Error with %s packet from <%s> %s, error = %d",
                  type_name, sender.text, from, rc);
  }
  fnprofile_event(&prof, "handle_pkt");
  return false;
}

}  // namespace

bool parse_udp_err_report(const pkt_buf* packet, udp_err_report* out) {
  if (!packet || !out) return false;
  *out = udp_err_report{};
  return udp_err_record_read(packet, &out->ee, &out->offender);
}

int sock_ee_reason(const sock_extended_err* ee) {
  if (!ee) return HIP_PATH_ERR_OTHER;
  // Indexed by the ICMP code of a destination-unreachable message: code 3 gives 1026 and code 4
  // gives 1028. The ICMPv6 table has its own numbering, where code 4 gives 1026.
  static const int icmp_unreach[16] = {1024, 1025, 1026, 1026, 1028, 1029, 1024, 1025,
                                       1024, 1024, 1025, 1024, 1025, 1025, 1025, 1025};
  static const int icmp6_unreach[9] = {1024, 1027, 1025, 1025, 1026, 1027, 1027, 1029, 1029};
  switch (ee->ee_origin) {
    case SO_EE_ORIGIN_ICMP:
      // ee_code is unsigned, so the upper bound is enough to keep the index inside the table;
      // codes beyond it count as other.
      if (ee->ee_type == 3) return ee->ee_code < 16 ? icmp_unreach[ee->ee_code] : HIP_PATH_ERR_OTHER;
      if (ee->ee_type == 11) return HIP_PATH_ERR_HOST;
      return HIP_PATH_ERR_OTHER;
    case SO_EE_ORIGIN_ICMP6:
      if (ee->ee_type == 1) return ee->ee_code < 9 ? icmp6_unreach[ee->ee_code] : HIP_PATH_ERR_OTHER;
      if (ee->ee_type == 2) return HIP_PATH_ERR_TOO_BIG;
      if (ee->ee_type == 3) return HIP_PATH_ERR_HOST;
      return HIP_PATH_ERR_OTHER;
    default:
      // Without an ICMP origin there is no type or code to go by, so the errno decides.
      switch (ee->ee_errno) {
        case ENETUNREACH:
          return HIP_PATH_ERR_NET;
        case EHOSTUNREACH:
          return HIP_PATH_ERR_HOST;
        case ECONNREFUSED:
          return HIP_PATH_ERR_PORT;
        case EACCES:
          return HIP_PATH_ERR_PROHIBITED;
        case EMSGSIZE:
          return HIP_PATH_ERR_TOO_BIG;
        default:
          return HIP_PATH_ERR_OTHER;
      }
  }
}

// Takes ownership of the packet: each path frees it once, except when handle_hip_packet reports
// that the relay has it.
void hip_handle_engine_pkt(hip_proto_threadinfo* pt, pkt_buf* packet) {
  if (!packet) return;
  // A standby node drops the whole queue's traffic here, error reports and engine messages
  // included.
  if (hip_ha_standby()) return release(pt, packet);
  hip_engine().heartbeat(pt);
  const bool engine_msg = packet->flags & PKT_FLAG_ENGINE_MSG;
  // The engine flag wins when both are set. Error reports branch off before the length check
  // because even a very short quote can be matched by its addresses.
  if ((packet->flags & PKT_FLAG_UDP_ERR) && !engine_msg) {
    QVL_LOGF(QVL_LOGLEVEL_TRACE, kMainEngineSrc, "%s: received packet PKT_FLAG_UDP_ERR",
             "hip_handle_engine_pkt");
    handle_error_packet(pt, packet);
    return release(pt, packet);
  }
  // An engine message is read up to its type, a HIP packet up to its header.
  hip_rx_log_sender(engine_msg ? 0 : hip_rx_log_sender_of(sa(packet->src_addr)));
  if (packet->len < (engine_msg ? static_cast<int>(ENGINE_MSG_LEN) : kMinHipLen)) {
    if (!engine_msg) count_rx_main_engine(pt, &hip_proto_stats::rx_hdr_errors);
    HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kMainEngineSrc,
                "%s: received truncated packet (length %d) from encrypt/decrypt engine",
                "hip_handle_engine_pkt", packet->len);
    return release(pt, packet);
  }
  if (engine_msg) {
    handle_engine_msg(pt, packet);
    return release(pt, packet);
  }
  if (!handle_hip_packet(pt, packet)) release(pt, packet);
  // Reset so that later log lines are not put down to this sender.
  hip_rx_log_sender(0);
}

void hip_handle_assoc_error_packet(hip_proto_threadinfo* pt, _hip_assoc* a, const pkt_buf* packet) {
  if (!a || !packet) return;
  udp_err_report report;
  if (!parse_udp_err_report(packet, &report)) {
    QVL_LOGF(QVL_LOGLEVEL_TRACE, kMainEngineSrc,
             "%s: ignoring truncated MSG_TYPE_UDP_ERR packet. pkt->len=%d", "hip_handle_assoc_error_packet",
             packet->len);
    return;
  }
  const sock_extended_err& ee = report.ee;
  // Decides whether the event names the reporting host; a local socket error has none to name.
  const bool icmp = ee.ee_origin == SO_EE_ORIGIN_ICMP || ee.ee_origin == SO_EE_ORIGIN_ICMP6;
  {
    char offender[INET6_ADDRSTRLEN], local[INET6_ADDRSTRLEN], remote[INET6_ADDRSTRLEN];
    addr_text(sa(report.offender), offender);
    // In an error report dst_addr holds our end and src_addr the peer's, as the comparison in
    // handle_engine_pkt_callback also assumes.
    addr_text(sa(packet->dst_addr), local);
    addr_text(sa(packet->src_addr), remote);
    const hit_str lh(a->hi ? a->hi->hit : in6_addr{}), ph(a->peer_hi ? a->peer_hi->hit : in6_addr{});
    char error[128];
    // This form of strerror_r returns the text, which may lie outside `error`, so the return value
    // is what must be printed.
    const char* text = strerror_r(static_cast<int>(ee.ee_errno), error, sizeof error);
    // Anyone on the path can send these: limited as refusals are.
    hip_rx_log_sender(hip_rx_log_sender_of(sa(report.offender)));
    HIP_RX_LOGF(
        QVL_LOGLEVEL_NOTICE, kMainEngineSrc,
        "%s: received %s error from %s for existing HIP association %s -> %s, original src %s => dst %s: %s",
        "hip_handle_assoc_error_packet", sock_ee_origin_name(ee.ee_origin), offender, lh.text, ph.text, local,
        remote, text);
  }
  // A range test on the enumeration: inserting or reordering states changes which associations get
  // an event.
  if (a->state >= I2_SENT && a->state <= CLOSED) {
    // Built here rather than by record_hip_assoc_event because the addresses are those of the
    // failed packet, which may differ from the association's current ones.
    hip_assoc_event e{};
    e.id = thread_index(pt);
    if (a->hi) e.local_hit = a->hi->hit;
    if (a->peer_hi) e.peer_hit = a->peer_hi->hit;
    e.local_addr = packet->dst_addr;
    e.peer_addr = packet->src_addr;
    e.event = HIP_EVENT_PATH_ERROR;
    e.reason = static_cast<uint32_t>(sock_ee_reason(&ee));
    if (icmp) e.icmp_origin = report.offender;
    protocol_thread_add_hip_event(pt, e, static_cast<uint64_t>(get_monotonic_time()));
  }
  // The event above is enough for other errors; from here on it is about the path MTU.
  if (ee.ee_errno != EMSGSIZE) return;
  // The next hop's MTU.
  const uint32_t mtu = ee.ee_info;
  // The value is a full 32 bits taken from the report, so it is checked before the cast to 16 bits
  // below.
  if (mtu < HIP_PATH_MTU_MIN || mtu > HIP_PATH_MTU_MAX) {
    HIP_RX_LOGF(QVL_LOGLEVEL_NOTICE, kMainEngineSrc, "%s: rejecting MTU out of range %d",
                "hip_handle_assoc_error_packet", static_cast<int>(mtu));
    return;
  }
  // The MTU can just go down here, and 0 means none is set yet. After 1300 has been stored, a
  // report of 1400 is ignored, and so is a second 1300, which spares the peer a repeated UPDATE.
  if (a->path_mtu != 0 && mtu >= a->path_mtu) {
    HIP_RX_LOGF(QVL_LOGLEVEL_NOTICE, kMainEngineSrc, "%s: ignoring MTU same or larger than current",
                "hip_handle_assoc_error_packet");
    return;
  }
  a->path_mtu = static_cast<uint16_t>(mtu);
  // Without an outbound SA there is no entry to change, but the association keeps the value.
  if (a->spi_out != 0) {
    uint16_t path_mtu = a->path_mtu;
    modify_sadb_entry_safely(a->spi_out, update_sadb_entry_mtu, &path_mtu);
  }
  // Sent last, once the association and its SA hold the new value. The result is not looked at, so
  // a failed send does not undo the lower MTU.
  hip_send_update(pt, a, nullptr, nullptr, nullptr, true, "(path-mtu)", HCNF.max_retries);
}

int handle_engine_pkt_callback(hip_proto_threadinfo* pt, _hip_assoc* a, void* data) {
  const auto* packet = static_cast<const pkt_buf*>(data);
  // The identities must be tested before the next condition reads their addresses.
  if (!a || !packet || a->state == UNASSOCIATED || !a->hi || !a->peer_hi) return CB_CONTINUE;
  if (compare_sockaddr(sa(a->peer_hi->addrs.addr), sa(packet->src_addr)) != 0 ||
      compare_sockaddr(sa(a->hi->addrs.addr), sa(packet->dst_addr)) != 0)
    return CB_CONTINUE;
  hip_handle_assoc_error_packet(pt, a, packet);
  // Continues after a match too, since other associations may share the same pair of addresses.
  return CB_CONTINUE;
}
