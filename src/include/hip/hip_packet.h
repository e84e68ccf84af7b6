// HIP control packets as they travel: the fixed header, the packet types,
// the parameter (TLV) types with their value layouts, and the notify codes.
// Every multi-byte field is in network byte order.
//
// The structures are laid over received bytes: a header must start on a
// 4-byte boundary (packet buffers give that: the four zero bytes in front
// of the header keep the UDP payload's alignment), and parameters then lie
// on 8-byte boundaries from the header's start.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

// The UDP payload of a control packet starts with this many zero bytes.
constexpr int HIP_UDP_ZERO_BYTES = 4;
constexpr uint8_t HIP_NXT_HDR_NONE = 59;
constexpr uint8_t HIP_VERSION = 1;
constexpr uint8_t HIP_VER_RES = 0x11;  // version 1, reserved 1
constexpr uint16_t HIP_CONTROL_PROBE = 0x0002;
// The fixed header; the smallest header length (a packet without parameters).
constexpr int HIP_HDR_SIZE = 40;
constexpr uint8_t HIP_HDR_LEN_MIN = 4;

enum : uint8_t {
  HIP_I1 = 1,
  HIP_R1 = 2,
  HIP_I2 = 3,
  HIP_R2 = 4,
  HIP_UPDATE = 16,
  HIP_NOTIFY = 17,
  HIP_CLOSE = 18,
  HIP_CLOSE_ACK = 19,
  HIP_TYPE_MAX = 19,
};

struct hiphdr {
  uint8_t nxt_hdr;
  uint8_t hdr_len;  // (packet length / 8) - 1
  uint8_t packet_type;
  uint8_t ver_res;  // version in the high nibble, reserved in the low one
  uint16_t checksum;
  uint16_t control;
  in6_addr hit_sndr;
  in6_addr hit_rcvr;
};
static_assert(sizeof(hiphdr) == HIP_HDR_SIZE);

// Bytes of the HIP packet that the header declares.
inline int hip_packet_length(const hiphdr* hdr) {
  return (hdr->hdr_len + 1) * 8;
}

enum : uint16_t {
  PARAM_ESP_INFO = 65,
  PARAM_R1_COUNTER = 128,
  PARAM_LOCATOR = 193,
  PARAM_PUZZLE = 257,
  PARAM_SOLUTION = 321,
  PARAM_SEQ = 385,
  PARAM_ACK = 449,
  PARAM_DIFFIE_HELLMAN = 513,
  PARAM_HIP_TRANSFORM = 577,
  PARAM_ENCRYPTED = 641,
  PARAM_HOST_ID = 705,
  PARAM_NOTIFY = 832,
  PARAM_ECHO_REQUEST = 897,
  PARAM_ECHO_RESPONSE = 961,
  PARAM_ESP_TRANSFORM = 4095,
  PARAM_QVL_UAUTH_TOKEN = 4096,
  PARAM_PATH_MTU = 4098,
  PARAM_QVL_REASON = 5000,
  PARAM_HMAC = 61505,
  PARAM_HMAC_2 = 61569,
  PARAM_HIP_SIGNATURE_2 = 61633,
  PARAM_HIP_SIGNATURE = 61697,
  PARAM_ESP_INFO_NOSIG = 62565,
  PARAM_ECHO_RESPONSE_NOSIG = 63425,
  PARAM_ECHO_REQUEST_NOSIG = 63661,
};

// Receivers check the ascending order only for types in this range.
constexpr uint16_t PARAM_ORDERED_MIN = 2048;
constexpr uint16_t PARAM_ORDERED_MAX = 4095;

// The head every parameter starts with; `length` counts the value only.
struct tlv_head {
  uint16_t type;
  uint16_t length;
};

struct tlv_esp_info {
  tlv_head head;
  uint16_t reserved;
  uint16_t keymat_index;
  uint32_t old_spi;
  uint32_t new_spi;
};

struct tlv_r1_counter {
  tlv_head head;
  uint32_t reserved;
  uint8_t r1_gen_counter[8];
};

// One locator of type 1 (SPI and address); type 0 carries the address alone.
struct locator {
  uint8_t traffic_type;
  uint8_t locator_type;
  uint8_t locator_length;  // in 4-byte words
  uint8_t flags;           // bit 0: preferred
  uint32_t locator_lifetime;
  uint8_t locator_body[20];
};
constexpr uint8_t LOCATOR_PREFERRED = 0x01;

struct tlv_locator {
  tlv_head head;
  locator locator1[1];
};

struct tlv_puzzle {
  tlv_head head;
  uint8_t k;
  uint8_t lifetime;
  uint16_t opaque;
  uint8_t i[8];
};

struct tlv_solution {
  tlv_head head;
  uint8_t k;
  uint8_t reserved;  // carries the puzzle's lifetime exponent
  uint16_t opaque;
  uint8_t i[8];
  uint8_t j[8];
};

struct tlv_seq {
  tlv_head head;
  uint32_t update_id;
};

struct tlv_ack {
  tlv_head head;
  uint32_t peer_update_id;  // the first of one or more
};

struct tlv_diffie_hellman {
  tlv_head head;
  uint8_t group_id;
  uint8_t pub_len[2];  // unaligned in the value
  uint8_t pub[1];
};

struct tlv_hip_transform {
  tlv_head head;
  uint16_t transform_id;  // the first of one or more
};

struct tlv_encrypted {
  tlv_head head;
  uint32_t reserved;
  uint8_t iv_and_data[1];
};

struct tlv_host_id {
  tlv_head head;
  uint16_t hi_length;
  uint16_t di_type_length;  // type in the high 4 bits, length in the low 12
  // The HI in DNS KEY RDATA form.
  uint16_t flags;    // 0x0202
  uint8_t protocol;  // 255
  uint8_t algorithm;
};
constexpr uint16_t HOST_ID_FLAGS = 0x0202;
constexpr uint8_t HOST_ID_PROTOCOL = 255;

struct tlv_notify {
  tlv_head head;
  uint16_t reserved;
  uint16_t notify_type;
};

struct tlv_echo {
  tlv_head head;
  uint8_t opaque_data[1];
};

struct tlv_esp_transform {
  tlv_head head;
  uint16_t reserved;
  uint16_t suite_id;  // the first of one or more
};

struct tlv_path_mtu {
  tlv_head head;
  uint16_t mtu;
  uint16_t reserved;
};

struct tlv_qvl_reason {
  tlv_head head;
  uint32_t reason;
};

struct tlv_hmac {
  tlv_head head;
  uint8_t hmac[1];  // 20 or 32 bytes
};

struct tlv_hip_sig {
  tlv_head head;
  uint8_t algorithm;
  uint8_t signature[1];
};

static_assert(sizeof(tlv_puzzle) == 16);
static_assert(sizeof(tlv_solution) == 24);
static_assert(sizeof(tlv_esp_info) == 16);
static_assert(sizeof(tlv_r1_counter) == 16);
static_assert(sizeof(tlv_host_id) == 12);
static_assert(sizeof(locator) == 28);

// The value of a parameter and the 16-bit type and length in host order.
inline const uint8_t* tlv_value(const tlv_head* tlv) {
  return reinterpret_cast<const uint8_t*>(tlv) + sizeof(tlv_head);
}
inline uint16_t tlv_type(const tlv_head* tlv) {
  return ntohs(tlv->type);
}
inline uint16_t tlv_len(const tlv_head* tlv) {
  return ntohs(tlv->length);
}

enum : uint16_t {
  NOTIFY_UNSUPPORTED_CRITICAL_PARAMETER_TYPE = 1,
  NOTIFY_INVALID_SYNTAX = 7,
  NOTIFY_NO_DH_PROPOSAL_CHOSEN = 14,
  NOTIFY_INVALID_DH_CHOSEN = 15,
  NOTIFY_NO_HIP_PROPOSAL_CHOSEN = 16,
  NOTIFY_INVALID_HIP_TRANSFORM_CHOSEN = 17,
  NOTIFY_NO_ESP_PROPOSAL_CHOSEN = 18,
  NOTIFY_INVALID_ESP_TRANSFORM_CHOSEN = 19,
  NOTIFY_AUTHENTICATION_FAILED = 24,
  NOTIFY_CHECKSUM_FAILED = 26,
  NOTIFY_HMAC_FAILED = 28,
  NOTIFY_ENCRYPTION_FAILED = 32,
  NOTIFY_INVALID_HIT = 40,
  NOTIFY_BLOCKED_BY_POLICY = 42,
  NOTIFY_SERVER_BUSY_PLEASE_RETRY = 44,
  NOTIFY_LOCATOR_TYPE_UNSUPPORTED = 46,
  NOTIFY_I2_ACKNOWLEDGEMENT = 16384,
  NOTIFY_KEEPALIVE = 16386,
};
