// Received HIP packets: the fixed header check and the rules of the
// parameter walk that every handler follows.
#include <arpa/inet.h>

#include <cstring>

#include "hip/hip_funcs.h"
#include "util/hip_util_log.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"

namespace {
constexpr const char* kSrc = "protocol/hip_input";

bool exact_length_ok(uint16_t type, uint16_t length) {
  switch (type) {
    case PARAM_SEQ:
      return length == 4;
    case PARAM_SOLUTION:
      return length == 20;
    case PARAM_R1_COUNTER:
    case PARAM_PUZZLE:
      return length == 12;
    case PARAM_HMAC:
    case PARAM_HMAC_2:
      return length == 20 || length == 32;
    default:
      return true;
  }
}

const uint8_t* bytes(const void* p) {
  return static_cast<const uint8_t*>(p);
}
}  // namespace

int hip_parse_hdr(const uint8_t* data, int length, const sockaddr* src, const sockaddr*, const hiphdr** hdr) {
  if (hdr) *hdr = nullptr;
  if (!data || length < HIP_HDR_SIZE) {
    QVL_LOGF(QVL_LOGLEVEL_WARN, kSrc, "Packet warning: packet length %d not large enough for HIP header", length);
    return -1;
  }
  if (!src || (src->sa_family != AF_INET && src->sa_family != AF_INET6)) return -1;
  const auto* h = reinterpret_cast<const hiphdr*>(data);
  if (h->nxt_hdr != 0 && h->nxt_hdr != HIP_NXT_HDR_NONE)
    QVL_LOGF(QVL_LOGLEVEL_WARN, kSrc, "Packet warning: nxt_hdr %u, trailing data will be ignored!", h->nxt_hdr);
  if (h->hdr_len < HIP_HDR_LEN_MIN || hip_packet_length(h) > length) {
    QVL_LOGF(QVL_LOGLEVEL_WARN, kSrc, "Packet error: hdr_len %u", h->hdr_len);
    return -2;
  }
  if (h->packet_type < HIP_I1 || h->packet_type > HIP_TYPE_MAX) {
    QVL_LOGF(QVL_LOGLEVEL_WARN, kSrc, "Packet error: type %u", h->packet_type);
    return -2;
  }
  const unsigned version = h->ver_res >> 4, reserved = h->ver_res & 0x0f;
  if (version != HIP_VERSION) {
    QVL_LOGF(QVL_LOGLEVEL_WARN, kSrc, "Packet error: version %u res %u", version, reserved);
    return -2;
  }
  if (reserved != 1)
    QVL_LOGF(QVL_LOGLEVEL_WARN, kSrc, "Packet warning: version %u res %u, unknown reserved bits set in HIP header!",
             version, reserved);
  const uint16_t control = ntohs(h->control);
  if (control != 0 && control != HIP_CONTROL_PROBE)
    QVL_LOGF(QVL_LOGLEVEL_WARN, kSrc, "Ignoring control bits 0x%x in the HIP header.", control);
  if (h->checksum != 0) {
    QVL_LOGF(QVL_LOGLEVEL_WARN, kSrc, "HIP header encapsulated in UDP contains a non-zero checksum 0x%x",
             ntohs(h->checksum));
    return -4;
  }
  if (hdr) *hdr = h;
  return 0;
}

bool check_tlv_type_length(uint16_t type, uint16_t length, uint16_t last_type, const char* packet_name) {
  if (last_type != 0 && type >= PARAM_ORDERED_MIN && type <= PARAM_ORDERED_MAX && type < last_type) {
    if (logger_wouldSend(QVL_LOGLEVEL_WARN, kSrc, __LINE__))
      logger_log(QVL_LOGLEVEL_WARN, kSrc, __func__, "Out of order TLV parameter, (%d > %d) malformed %s packet.",
               last_type, type, packet_name);
    return false;
  }
  if (length == 0 || !exact_length_ok(type, length)) {
    if (logger_wouldSend(QVL_LOGLEVEL_WARN, kSrc, __LINE__))
      logger_log(QVL_LOGLEVEL_WARN, kSrc, __func__, "TLV parameter %d has invalid length %d malformed %s packet.", type,
               length, packet_name);
    return false;
  }
  return true;
}

bool check_tlv_unknown_critical(uint16_t type, uint16_t length) {
  if (logger_wouldSend(QVL_LOGLEVEL_WARN, kSrc, __LINE__))
    logger_log(QVL_LOGLEVEL_WARN, kSrc, __func__, "Unknown TLV type %d, length %d.", type, length);
  if ((type & 1) == 0) return false;
  if (logger_wouldSend(QVL_LOGLEVEL_WARN, kSrc, __LINE__))
    logger_log(QVL_LOGLEVEL_WARN, kSrc, __func__, "Unknown TLV has critical bit set, dropping packet.");
  return true;
}

bool hip_next_tlv(const hiphdr* hdr, const tlv_head** tlv, const char* caller, bool* malformed) {
  if (malformed) *malformed = false;
  if (!hdr || !tlv) return false;
  if (!caller) caller = "hip_next_tlv";
  const uint8_t* start = bytes(hdr);
  const ptrdiff_t end = hip_packet_length(hdr);
  ptrdiff_t next = HIP_HDR_SIZE;
  uint16_t last_type = 0;
  if (*tlv) {
    const ptrdiff_t at = bytes(*tlv) - start;
    // The current parameter was checked when it was handed out; a caller's
    // pointer from elsewhere is held to the same bounds.
    if (at < HIP_HDR_SIZE || at + static_cast<ptrdiff_t>(sizeof(tlv_head)) > end ||
        at + tlv_length_to_parameter_length(tlv_len(*tlv)) > end) {
      const ptrdiff_t reach = at < 0 || at + static_cast<ptrdiff_t>(sizeof(tlv_head)) > end
                                  ? at + static_cast<ptrdiff_t>(sizeof(tlv_head))
                                  : at + tlv_length_to_parameter_length(tlv_len(*tlv));
      if (logger_wouldSend(QVL_LOGLEVEL_WARN, kSrc, __LINE__))
        logger_log(QVL_LOGLEVEL_WARN, kSrc, caller,
                 "%s: previous TLV tells us to read past the end of the data, (%zd > %zd) malformed packet.", caller,
                 reach, end);
      if (malformed) *malformed = true;
      return false;
    }
    last_type = tlv_type(*tlv);
    next = at + tlv_length_to_parameter_length(tlv_len(*tlv));
  }
  if (next >= end) return false;
  const auto* cand = reinterpret_cast<const tlv_head*>(start + next);
  const ptrdiff_t reach = next + static_cast<ptrdiff_t>(sizeof(tlv_head)) > end
                              ? next + static_cast<ptrdiff_t>(sizeof(tlv_head))
                              : next + tlv_length_to_parameter_length(tlv_len(cand));
  if (reach > end) {
    if (logger_wouldSend(QVL_LOGLEVEL_WARN, kSrc, __LINE__))
      logger_log(QVL_LOGLEVEL_WARN, kSrc, caller,
               "%s: TLV tells us to read past the end of the data, (%zd > %zd) malformed packet.", caller, reach, end);
    if (malformed) *malformed = true;
    return false;
  }
  if (!check_tlv_type_length(tlv_type(cand), tlv_len(cand), last_type, hip_packet_type_name(hdr->packet_type))) {
    if (malformed) *malformed = true;
    return false;
  }
  *tlv = cand;
  return true;
}
