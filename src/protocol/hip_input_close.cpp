// CLOSE and CLOSE_ACK as received, which end an association, and NOTIFY,
// which is verified and logged. Nothing a packet carries is taken into the
// association before its signature has verified.
#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "hip/hip_assoc.h"
#include "hip/hip_funcs.h"
#include "protocol/hip_input_util.h"
#include "util/hip_rx_log.h"
#include "util/hip_util_log.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"

namespace {
constexpr const char* kInputCloseSrc = "protocol/hip_input";
// A close without a reason of its own: the peer closed.
constexpr uint32_t kCloseReasonPeer = 6;
constexpr int kNonceLength = 4;

// A CLOSE_ACK answers a CLOSE of ours, so R2_SENT and ESTABLISHED refuse it. CLOSED still takes a
// CLOSE, so that a peer which missed our CLOSE_ACK can ask for it again.
bool close_accepted_in(bool ack, int32_t state) {
  if (ack) return state == CLOSING || state == CLOSED;
  return state == R2_SENT || state == ESTABLISHED || state == CLOSING || state == CLOSED;
}

// What a CLOSE or CLOSE_ACK carries, held aside until its signature
// verifies: an unverified packet must not replace the nonce of our own
// CLOSE.
struct close_params {
  // Stays at 6 when a CLOSE has no usable QVL_REASON. A peer that sends 0 replaces it, and
  // close_received then records no event.
  uint32_t reason = kCloseReasonPeer;
  bool has_request = false;
  uint16_t request_length = 0;
  // Sized like hip_echo::data, so the length check in parse_close also covers the later copy into
  // the hip_echo of the reply.
  uint8_t request[sizeof(hip_echo::data)] = {};
  bool has_response = false;
  uint8_t response[kNonceLength] = {};
};

// The walk of a CLOSE or CLOSE_ACK: true once the signature has verified.
bool parse_close(hip_proto_threadinfo* pt, const hiphdr* hdr, _hip_assoc* a, bool ack, close_params& out) {
  const peer_auth auth(pt, a);
  const tlv_head* t = nullptr;
  // The walk returns at the signature, so parameters behind it are not read. What was stored in
  // out before that counts only if the result is true.
  while (hip_next_tlv(hdr, &t, "hip_parse_close")) {
    const uint16_t type = tlv_type(t);
    const uint16_t length = tlv_len(t);
    const uint8_t* v = tlv_value(t);
    switch (type) {
      case PARAM_ECHO_REQUEST:
        if (ack) {
          HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputCloseSrc, "Found ECHO_REQUEST in CLOSE_ACK packet, dropping.");
          return false;
        }
        if (length > sizeof out.request) {
          HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputCloseSrc, "ECHO_REQUEST in CLOSE too large.");
          return false;
        }
        memcpy(out.request, v, length);
        out.request_length = length;
        out.has_request = true;
        break;
      case PARAM_ECHO_RESPONSE:
        if (!ack) {
          HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputCloseSrc, "Found ECHO_RESPONSE in CLOSE packet, dropping.");
          return false;
        }
        // The copy takes exactly kNonceLength bytes, so a shorter value would be read past its
        // end.
        if (length != kNonceLength) {
          HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputCloseSrc, "ECHO_RESPONSE has wrong length.");
          return false;
        }
        memcpy(out.response, v, kNonceLength);
        out.has_response = true;
        break;
      // The reason is optional: one in a CLOSE_ACK, or of the wrong length, is logged and passed
      // over without failing the packet.
      case PARAM_QVL_REASON:
        if (ack) {
          HIP_RX_LOGF(QVL_LOGLEVEL_INFO, kInputCloseSrc, "Found QVL_REASON in CLOSE_ACK packet, ignoring.");
        } else if (length != 4) {
          HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputCloseSrc, "QVL_REASON has wrong length.");
        } else {
          out.reason = be32(v);
        }
        break;
      case PARAM_HMAC:
        if (!auth.hmac_ok(hdr, t, a)) return false;
        break;
      case PARAM_HIP_SIGNATURE:
        return auth.signature_ok(hdr, t, a->hip_transform, a->peer_hi);
      default:
        if (check_tlv_unknown_critical(type, length)) return false;
        break;
    }
  }
  // The parameters ran out before a signature was met, so the packet counts as unverified.
  return false;
}

// Finishes a close that this host began, by comparing the echoed nonce with the one kept in
// a->echo. After a result of 0 the association has been freed and the caller must not use it
// again.
int close_ack_received(hip_proto_threadinfo* pt, _hip_assoc* a, const close_params& p) {
  // This happens when the peer's CLOSE came first: close_received frees the nonce and sets CLOSED,
  // a state that still lets a CLOSE_ACK through.
  if (!a->echo) {
    HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputCloseSrc,
                "CLOSE_ACK received but nonce has already been freed, dropping.");
    return -1;
  }
  // Without has_response the response bytes are just the zeros they started as, and a stored echo
  // under four bytes has too little to compare, so both are ruled out before memcmp.
  if (!p.has_response || a->echo->length < kNonceLength ||
      memcmp(a->echo->data, p.response, kNonceLength) != 0) {
    HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputCloseSrc, "CLOSE_ACK echo response did not match echo request.");
    return -1;
  }
  log_hipa_fromto_(QVL_LOGLEVEL_NOTICE, "Close completed (received ack)", a, true, true);
  set_state(a, UNASSOCIATED);
  free_hip_assoc(pt, a);
  return 0;
}

int close_received(hip_proto_threadinfo* pt, _hip_assoc* a, const close_params& p) {
  // The peer's nonce is echoed straight back: a->echo may hold the nonce of
  // our own CLOSE (both sides closing at once), whose ack is still to come.
  hip_echo request{};
  // A CLOSE without ECHO_REQUEST leaves the reply's echo zeroed, with length 0.
  if (p.has_request) {
    request.length = p.request_length;
    memcpy(request.data, p.request, p.request_length);
  }
  // Outside these two states no CLOSE of ours is pending, so a->echo can only be a leftover, such
  // as the echo taken from an R1. In CLOSING it must survive for close_ack_received.
  if (a->state != CLOSING && a->state != CLOSED) {
    free(a->echo);
    a->echo = nullptr;
  }
  // Cleared so that a send which fails without setting errno does not log an older error.
  errno = 0;
  const int sent = hip_send_close_ack(pt, a, &request);
  if (sent > 0)
    HIP_RX_LOGF(QVL_LOGLEVEL_INFO, kInputCloseSrc, "Sent CLOSE_ACK (%d bytes)", sent);
  else
    HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputCloseSrc, "Failed to send CLOSE_ACK: %s.", strerror(errno));
  // Set even if the send failed: the peer's next CLOSE is accepted in CLOSED and is answered
  // afresh.
  set_state(a, CLOSED);
  log_hipa_fromto_(QVL_LOGLEVEL_NOTICE, "Close completed (sent ack)", a, true, true);
  // Must come before delete_associations, which takes the association down.
  if (p.reason != 0) record_event(pt, a, 2, static_cast<int>(p.reason));
  return delete_associations(a, 0, 0);
}

}  // namespace

int hip_handle_close(hip_proto_threadinfo* pt, const hiphdr* hdr, _hip_assoc* a) {
  if (!hdr || !a || (hdr->packet_type != HIP_CLOSE && hdr->packet_type != HIP_CLOSE_ACK)) return -1;
  const bool ack = hdr->packet_type == HIP_CLOSE_ACK;
  // Checked before parsing, so a packet in the wrong state costs no signature check.
  if (!close_accepted_in(ack, a->state)) {
    HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputCloseSrc, "%s packet not accepted in state=%s.",
                ack ? "CLOSE_ACK" : "CLOSE", hip_assoc_state_name(a));
    return -1;
  }
  close_params p;
  if (!parse_close(pt, hdr, a, ack, p)) {
    HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputCloseSrc, "Error while processing CLOSE%s, dropping.",
                ack ? "_ACK" : "");
    return -1;
  }
  // Reached only by a verified packet, so an unverified one cannot stop our resends. It has to
  // precede the handlers, since close_ack_received frees the association.
  clear_retransmissions(pt, a);
  return ack ? close_ack_received(pt, a, p) : close_received(pt, a, p);
}

// Collects the notification code and logs it once the signature verifies; the association is left
// as it was. Every other way out of the walk ends in the one warning at the bottom and -1.
int hip_handle_notify(hip_proto_threadinfo*, const hiphdr* hdr, _hip_assoc* a, const sockaddr* source) {
  if (!hdr) return -1;
  if (!a) {
    HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputCloseSrc, "Received NOTIFY from %s with no association.",
                logaddr(source));
    return -1;
  }
  // Logged as 0 if no NOTIFY parameter precedes the signature.
  int code = 0;
  const tlv_head* t = nullptr;
  bool dropped = false;
  while (!dropped && hip_next_tlv(hdr, &t, "hip_parse_notify")) {
    const uint16_t type = tlv_type(t);
    const uint16_t length = tlv_len(t);
    switch (type) {
      case PARAM_NOTIFY:
        // The message type sits behind two reserved bytes.
        if (length < 4) {
          HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputCloseSrc, "Bad notification TLV data length:%d", length);
          dropped = true;
        } else {
          code = ntohs(reinterpret_cast<const tlv_notify*>(t)->notify_type);
        }
        break;
      case PARAM_HIP_SIGNATURE: {
        // A NOTIFY that fails its check is not answered with another.
        if (!peer_auth(nullptr, nullptr).signature_ok(hdr, t, a->hip_transform, a->peer_hi)) {
          dropped = true;
          break;
        }
        const hit_str peer(a->peer_hi->hit);
        char name[64];
        HIP_RX_LOGF(QVL_LOGLEVEL_INFO, kInputCloseSrc, "Rx NOTIFY <%s> [%d: %s] from %s.", peer.text, code,
                    notify_code_to_str(code, name, sizeof name), logaddr(source));
        return 0;
      }
      default:
        dropped = check_tlv_unknown_critical(type, length);
        break;
    }
  }
  HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputCloseSrc, "Error while processing NOTIFY, dropping.");
  return -1;
}
