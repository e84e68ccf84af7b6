// Packets checked without an association: the R1 that answers a PROBE I1
// (the peer is reachable) and the signed packets a relay forwards, of which
// it needs the sender's new SPI.
#include <arpa/inet.h>

#include <cstring>

#include "hip/hip_assoc.h"
#include "hip/hip_funcs.h"
#include "hip/hip_plugin_calls.h"
#include "protocol/hip_input_util.h"
#include "util/hip_rx_log.h"
#include "util/hip_util_log.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/time/timeutils.h"

namespace {
constexpr const char* kInputProbeSrc = "protocol/hip_input";

// A scratch identity for the HOST_ID of a probe answer; its key goes with it.
struct scratch_identity {
  _hi_node* node = create_new_hi_node();
  ~scratch_identity() { free_hi_node(node); }
  scratch_identity() = default;
  scratch_identity(const scratch_identity&) = delete;
  scratch_identity& operator=(const scratch_identity&) = delete;
};

}  // namespace

int hip_parse_R1_probe(const hiphdr* hdr, in6_addr* sender_hit) {
  if (!hdr) return -1;
  if ((ntohs(hdr->control) & HIP_CONTROL_PROBE) == 0) {
    HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputProbeSrc, "%s() dropping packet - missing PROBE control flag",
                "hip_parse_R1_probe");
    return -1;
  }
  scratch_identity id;
  if (!id.node) return -1;
  // Only the transform choice is made on it: the configured suites decide.
  _hip_assoc choice;
  choice.available_transforms = conf_transforms_to_mask();
  const tlv_head* t = nullptr;
  while (hip_next_tlv(hdr, &t, "hip_parse_R1_probe")) {
    const uint16_t type = tlv_type(t);
    const uint16_t length = tlv_len(t);
    switch (type) {
      case PARAM_HOST_ID:
        if (handle_hi(&id.node, reinterpret_cast<const tlv_host_id*>(t)) != 0 ||
            validate_hit(&hdr->hit_sndr, id.node) != 1) {
          HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputProbeSrc, "HI in R1 PROBE does not match the sender's HIT");
          return -1;
        }
        if (sender_hit) *sender_hit = hdr->hit_sndr;
        break;
      case PARAM_HIP_TRANSFORM:
        if (handle_transforms(&choice, reinterpret_cast<const uint16_t*>(tlv_value(t)), length, false) != 0) {
          HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputProbeSrc, "%s()", "hip_parse_R1_probe");
          return -1;
        }
        break;
      case PARAM_HIP_SIGNATURE_2:
        // No association yet: nothing to send a NOTIFY to.
        return peer_auth(nullptr, nullptr).signature_ok(hdr, t, choice.hip_transform, id.node) ? 0 : -1;
      default:
        break;
    }
  }
  return -1;
}

int hip_handle_probe_response(hip_proto_threadinfo*, const hiphdr* hdr, const sockaddr* source,
                              const sockaddr* destination) {
  in6_addr hit{};
  if (hip_parse_R1_probe(hdr, &hit) != 0) return -1;
  hip_plugin().probe_received(&hit, destination, source, static_cast<uint64_t>(get_monotonic_time()));
  return 0;
}

int hip_parse_for_relay(const hiphdr* hdr, const _hi_node* sender, uint32_t* spi) {
  if (!hdr) return 1;
  uint16_t transform = 0;
  bool have_transform = false;
  bool verified = false;
  const tlv_esp_info* esp_info = nullptr;
  const tlv_head* t = nullptr;
  // One walk: an R1 ends at its signature; other packets are read on for
  // their last ESP_INFO, which counts only once the signature holds.
  while (hip_next_tlv(hdr, &t, "hip_parse_for_relay")) {
    const uint16_t type = tlv_type(t);
    if (type == PARAM_ESP_INFO) {
      if (tlv_len(t) >= 12) esp_info = reinterpret_cast<const tlv_esp_info*>(t);
    } else if (verified) {
      continue;
    } else if (type == PARAM_HIP_TRANSFORM && !have_transform) {
      have_transform = true;
      if (tlv_len(t) >= 2) {
        const uint8_t* v = tlv_value(t);
        transform = pkt_rd16(v);
      }
    } else if (type == PARAM_HIP_SIGNATURE || type == PARAM_HIP_SIGNATURE_2) {
      if (!peer_auth(nullptr, nullptr, false).signature_ok(hdr, t, transform, sender)) return -1;
      verified = true;
      if (hdr->packet_type == HIP_R1) return 0;
    }
  }
  if (!verified) return 1;
  if (esp_info && spi) *spi = esp_info->new_spi;
  return 0;
}
