// Outbound HIP control packets: the parameter builders, the base-exchange
// packets (I1, PROBE I1, R1, I2, R2), UPDATE, NOTIFY, CLOSE and CLOSE_ACK
// with the local rekey record, the common sending step through the
// protocol thread and the retransmission copy of an association.
#include <arpa/inet.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hip/hip_assoc.h"
#include "hip/hip_cache.h"
#include "hip/hip_funcs.h"
#include "hip/hip_keymat.h"
#include "hip/hip_plugin_calls.h"
#include "pktbuf.h"
#include "protocol/hip_main.h"
#include "protocol/hip_thread.h"
#include "util/hip_assoc_stats.h"
#include "util/hip_conf.h"
#include "util/hip_rx_log.h"
#include "util/hip_signals.h"
#include "util/hip_util_log.h"
#include "vantor-common/qvl-basic/crypto/CryptoUtils.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"
#include "vantor-common/qvl-basic/threads/ThreadUtils.h"
#include "vantor-common/qvl-basic/time/timeutils.h"
#include "vantor-common/qvl-basic/tmstat/tmformat.h"

namespace {
constexpr const char* kOutputSrc = "protocol/hip_output";
// Size of the address array in hip_send_probe and the limit passed to the plugin call that fills
// it.
constexpr int kProbeAddrsMax = 32;
// Every buffer passed to addr_text_output must have at least this size, because the helper hands
// this limit on without knowing the real one.
constexpr int kSockTextMax = 54;
constexpr int kI1Len = HIP_HDR_SIZE;
// A parameter that may follow anything else: its largest size.
constexpr int kTransformTlvMax = 4 + 2 + 2 * HIP_TRANSFORMS_MAX + 6;
constexpr int kHmacTlvMax = 4 + EVP_MAX_MD_SIZE;
// Head, algorithm byte, largest signature accepted by build_tlv_signature, and up to 7 bytes of
// padding to the next multiple of 8.
constexpr int kSignatureTlvMax = 4 + 1 + HIP_SIGNATURE_MAX + 7;

// Returns the oldest queued OpenSSL error of this thread and drops the rest, so that a later
// failure is not reported with a stale reason. The text lives in a per-thread buffer and is valid
// until the next call on the same thread, so use it at most once in a log line.
const char* ssl_error_text_output() {
  static thread_local char text[256];
  ERR_error_string_n(ERR_get_error(), text, sizeof(text));
  ERR_clear_error();
  return text;
}

// Addresses of both families are kept in a sockaddr_in6, which is large enough for a sockaddr_in
// too. The family field decides how the bytes are read.
const sockaddr* sa_output(const sockaddr_in6& a) {
  return reinterpret_cast<const sockaddr*>(&a);
}
sockaddr* sa_output(sockaddr_in6& a) {
  return reinterpret_cast<sockaddr*>(&a);
}

const char* addr_text_output(const sockaddr* a, char* text) {
  return sockaddr_to_str(a, text, kSockTextMax);
}

// The text buffer must hold INET6_ADDRSTRLEN bytes. The returned pointer is that same buffer, so
// the call can stand directly in a log argument.
const char* hit_text_output(const in6_addr& hit, char* text) {
  return inet_ntop(AF_INET6, &hit, text, INET6_ADDRSTRLEN);
}

// Also serves to skip unset list entries, whose family is 0.
bool is_ip_output(int family) {
  return family == AF_INET || family == AF_INET6;
}

// Writes in network order byte by byte, so it works at odd offsets such as the length field at + 5
// in build_tlv_dh.
void put16(uint8_t* at, uint16_t v) {
  at[0] = static_cast<uint8_t>(v >> 8);
  at[1] = static_cast<uint8_t>(v);
}

// Writes a parameter's head and zeroes its padding: the parameter's size.
int finish_tlv(uint8_t* at, uint16_t type, int length) {
  // The length counts the contents alone, without the 4-byte head and the padding. The returned
  // size includes both and is what composer::add expects.
  put16(at, type);
  put16(at + 2, static_cast<uint16_t>(length));
  // The caller must have left room for the padding as well, which is why the bounds given to
  // composer::room include up to 7 extra bytes.
  const int size = tlv_length_to_parameter_length(length);
  memset(at + 4 + length, 0, static_cast<size_t>(size - 4 - length));
  return size;
}

// Monotonic microseconds: good for intervals such as retransmission and rekey times, but not
// comparable with wall-clock time.
uint64_t now_usec_output() {
  return static_cast<uint64_t>(get_monotonic_time());
}

// Ends the process, so callers of take_buffer need no path for a missing buffer. The failure
// counter is skipped when there is no thread info or statistics block.
[[noreturn]] void out_of_buffers(hip_proto_threadinfo* pt, const char* sender) {
  if (pt && pt->stats) tm_store(&pt->stats->alloc_failures, tm_load(&pt->stats->alloc_failures) + 1);
  QVL_LOGF(QVL_LOGLEVEL_ERROR, kOutputSrc, "%s: failed to allocate packet buffer.", sender);
  state_dump_requested = now_usec_output();
  // A running daemon's failure: the status the service restarts (1 is kept
  // for a start that cannot succeed, which it does not).
  _exit(101);
}

// The result is not null: running out ends the process. The caller owns the buffer until it passes
// it to protocol_thread_send_pkt or stores it in the association.
pkt_buf* take_buffer(hip_proto_threadinfo* pt, const char* sender) {
  pkt_buf* p = pkt_alloc();
  if (!p) out_of_buffers(pt, sender);
  if (pt && pt->stats) tm_store(&pt->stats->pkts_allocated, tm_load(&pt->stats->pkts_allocated) + 1);
  return p;
}

// A packet being composed in a fixed buffer; parameters that would not fit
// are left out, and the header always tells where the packet ends so far.
struct composer {
  // Borrowed, not owned. The stack buffers used here are aligned to 8 because the header is
  // accessed through a struct pointer.
  uint8_t* buf;
  int cap;
  // Offset of the next parameter. It starts right behind the header and stays a multiple of 8,
  // since each added size is already padded.
  int len = HIP_HDR_SIZE;

  // Only the header is zeroed. The rest of a stack buffer holds leftover bytes, so each builder
  // must write every byte of its parameter, reserved fields included. Checksum and controls start
  // at 0.
  composer(uint8_t* b, int capacity, uint8_t type, const in6_addr& sender, const in6_addr& receiver)
      : buf(b), cap(capacity) {
    memset(buf, 0, HIP_HDR_SIZE);
    auto* h = hdr();
    h->nxt_hdr = HIP_NXT_HDR_NONE;
    h->packet_type = type;
    h->ver_res = HIP_VER_RES;
    h->hit_sndr = sender;
    h->hit_rcvr = receiver;
    fit();
  }
  hiphdr* hdr() { return reinterpret_cast<hiphdr*>(buf); }
  uint8_t* at() { return buf + len; }
  // The field counts 8-byte units without the first one: a packet of 40 bytes gives 4, one of 56
  // bytes gives 6.
  void fit() { hdr()->hdr_len = static_cast<uint8_t>(len / 8 - 1); }
  // Takes the worst-case size before anything is written, because the builders themselves do not
  // know the capacity. With 800 bytes used and a capacity of 868, a bound of 68 still fits and 69
  // does not.
  bool room(int bound, const char* what) {
    if (len + bound <= cap) return true;
    QVL_LOGF(QVL_LOGLEVEL_ERROR, kOutputSrc, "%s: no room for %s in %s (%d + %d > %d)", __func__, what,
             hip_packet_type_name(hdr()->packet_type), len, bound, cap);
    return false;
  }
  // A size of 0 or less means that the builder failed or had nothing to write. The packet then
  // still ends where it did, and the next parameter overwrites what was left behind.
  void add(int size) {
    if (size > 0) {
      len += size;
      fit();
    }
  }
};

// The first configured suite stands in where no suite has been negotiated yet, as for the
// signature of an R1.
uint16_t first_hip_transform() {
  return HCNF.hip_transforms[0];
}

// HMAC or HMAC_2 at the composer's end, with the outbound integrity key.
void add_hmac(composer& c, _hip_assoc* a, bool hmac2) {
  if (!c.room(kHmacTlvMax, "HMAC")) return;
  uint8_t* at = c.at();
  // In and out: the room at at + 4 going in, the length of the digest coming out.
  unsigned n = EVP_MAX_MD_SIZE;
  // The HMAC covers the packet from its start up to this parameter, so everything it must protect
  // has to be added before. HMAC_2 also covers the sender's host identity, which the packet itself
  // does not carry. On failure the parameter is left out.
  if (!build_hmac(a->hip_transform, hmac2 ? a->hi : nullptr, c.buf, at, get_key(a, HIP_KEY_INTEGRITY, false),
                  auth_key_len(a->hip_transform), at + 4, &n))
    return;
  c.add(finish_tlv(at, hmac2 ? PARAM_HMAC_2 : PARAM_HMAC, static_cast<int>(n)));
}

// Signs what has been composed so far, so it goes behind the HMAC and the other protected
// parameters. If signing fails, the packet is left without a signature and the composer does not
// move.
void add_signature(composer& c, const _hi_node* identity, uint16_t transform) {
  if (!c.room(kSignatureTlvMax, "HIP_SIGNATURE")) return;
  const int size = build_tlv_signature(c.at(), identity, transform, c.buf);
  if (size > 0) c.add(size);
}

// The form for I2 and R2: there is no earlier SA to replace, so the old SPI is 0 and the new one
// is the inbound SPI of the association.
void add_esp_info(composer& c, const _hip_assoc* a) {
  uint8_t* at = c.at();
  auto* info = reinterpret_cast<tlv_esp_info*>(at);
  info->reserved = 0;
  info->keymat_index = htons(a->keymat_index);
  info->old_spi = 0;
  info->new_spi = a->spi_in;  // kept in network order
  c.add(finish_tlv(at, PARAM_ESP_INFO, 12));
}

// The contents are 4 reserved bytes and the 64-bit counter in network order, 12 bytes in all. The
// loop shifts by 56 for the first byte and by 0 for the last.
void add_r1_counter(composer& c, uint64_t counter) {
  uint8_t* at = c.at();
  memset(at + 4, 0, 4);
  for (int i = 0; i < 8; ++i) at[8 + i] = static_cast<uint8_t>(counter >> (56 - 8 * i));
  c.add(finish_tlv(at, PARAM_R1_COUNTER, 12));
}

void add_path_mtu(composer& c, uint16_t mtu) {
  uint8_t* at = c.at();
  put16(at + 4, mtu);
  c.add(finish_tlv(at, PARAM_PATH_MTU, 2));
}

// Does nothing for a missing or empty echo. The echo stays with the caller, who frees it after the
// call.
void add_echo(composer& c, hip_echo* echo, uint16_t type) {
  if (!echo || echo->length == 0 || !c.room(4 + echo->length + 7, "echo data")) return;
  uint8_t* at = c.at();
  memcpy(at + 4, echo->data, echo->length);
  c.add(finish_tlv(at, type, echo->length));
}

// Clearing the pointer matters: the packet builders test a->echo to decide whether an answer is
// still owed.
void free_echo(_hip_assoc* a) {
  free(a->echo);
  a->echo = nullptr;
}

// The same limits as HIP_PATH_MTU_MIN and HIP_PATH_MTU_MAX. A value outside them, including an
// unset 0, is not announced.
bool mtu_in_range_output(uint16_t mtu) {
  return mtu >= 1280 && mtu <= 9064;
}

// Marks a walk of find_next_source_address_for_destination that is over.
hip_addr_entry walk_done_marker{};

}  // namespace

// ---------------------------------------------------------------------------
// Parameter builders.

int build_tlv_transform(uint8_t* at, uint16_t type, const uint16_t* list, uint16_t single) {
  // The only failure reported as -1. composer::add treats it like 0, so a wrong type adds nothing.
  if (!at || (type != PARAM_HIP_TRANSFORM && type != PARAM_ESP_TRANSFORM)) return -1;
  int length = 0;
  // ESP_TRANSFORM has a 2-byte reserved field ahead of its suite list, HIP_TRANSFORM has none.
  // Three ESP suites therefore give a length of 2 + 6 = 8.
  if (type == PARAM_ESP_TRANSFORM) {
    put16(at + 4, 0);
    length = 2;
  }
  // A nonzero single suite is the choice made from an offer, as I2 sends it. With 0 the whole list
  // is written as the offer, as R1 does.
  if (single != 0) {
    put16(at + 4 + length, single);
    length += 2;
  } else {
    // The list ends at the first 0 or after HIP_TRANSFORMS_MAX entries, so a full list needs no
    // terminator. A null list gives a parameter without suites.
    for (int i = 0; list && i < HIP_TRANSFORMS_MAX && list[i] != 0; ++i) {
      put16(at + 4 + length, list[i]);
      length += 2;
    }
  }
  return finish_tlv(at, type, length);
}

// Returns the padded size, or 0 when there is no key or its public value cannot be read. The
// caller checks the room beforehand, since the size depends on the key.
int build_tlv_dh(uint8_t* at, uint8_t group_id, EVP_PKEY* dh) {
  if (!dh) {
    QVL_LOGF(QVL_LOGLEVEL_ERROR, kOutputSrc, "No Diffie Hellman context for DH tlv.");
    return 0;
  }
  // Bits rounded up to whole bytes: a 1536-bit group gives 192.
  const int size = (EVP_PKEY_get_bits(dh) + 7) / 8;
  BIGNUM* pub = nullptr;
  // OpenSSL allocates the number, so both paths free it; BN_free accepts null. The padded
  // conversion keeps leading zero bytes, so the value has the full group size even when the number
  // happens to be short.
  if (!at || size <= 0 || EVP_PKEY_get_bn_param(dh, OSSL_PKEY_PARAM_PUB_KEY, &pub) != 1 ||
      BN_bn2binpad(pub, at + 7, size) != size) {
    QVL_LOGF(QVL_LOGLEVEL_ERROR, kOutputSrc, "%s: no public value: %s", __func__, ssl_error_text_output());
    BN_free(pub);
    return 0;
  }
  BN_free(pub);
  at[4] = group_id;
  // The value's length sits at an odd offset behind the group byte. The 3 added to the parameter
  // length below are the group byte and these two bytes.
  put16(at + 5, static_cast<uint16_t>(size));
  return finish_tlv(at, PARAM_DIFFIE_HELLMAN, 3 + size);
}

namespace {
// Works out the key and name lengths and returns the unpadded size with the 4-byte head, or 0 when
// there is no usable key. Both host identity functions go through it, so the predicted and the
// written size agree.
int hostid_parts(const _hi_node* identity, bool with_name, int* key_len, int* name_len) {
  if (!identity || !identity->key) return 0;
  *key_len = khi_hi_input(identity->key, nullptr);
  if (*key_len <= 0) return 0;
  *name_len = with_name && identity->name_len > 0 ? std::min(identity->name_len, HI_NAME_MAX) : 0;
  // 12 is the head plus 8 bytes of fixed fields. A key of 260 bytes and a name of 20 give 292, of
  // which the parameter length covers 288.
  return 12 + *key_len + *name_len;
}

// An identity without a recorded algorithm is judged by its key type: DSA if the key is one,
// otherwise RSA.
uint8_t identity_algorithm(const _hi_node* identity) {
  if (identity->algorithm) return identity->algorithm;
  return EVP_PKEY_get_base_id(identity->key) == EVP_PKEY_DSA ? HI_ALG_DSA : HI_ALG_RSA;
}
}  // namespace

// Lets callers reserve room before writing. hip_send_I2 sizes its plaintext with it, and
// build_hmac checks its scratch space with it. The result includes the padding, and 0 means no
// usable key.
int build_tlv_hostid_len(const _hi_node* identity, bool with_name) {
  int key_len = 0, name_len = 0;
  const int length = hostid_parts(identity, with_name, &key_len, &name_len);
  return length ? tlv_length_to_parameter_length(length - 4) : 0;
}

int build_tlv_hostid(uint8_t* at, const _hi_node* identity, bool with_name) {
  int key_len = 0, name_len = 0;
  if (!at || !hostid_parts(identity, with_name, &key_len, &name_len)) return 0;
  // The key is written straight into place, and its length must match the measured one, because
  // the length fields and the position of the name depend on it.
  if (khi_hi_input(identity->key, at + 12) != key_len) return 0;
  // This length covers the flags, the protocol and the algorithm byte, 4 bytes together, as well
  // as the key itself.
  put16(at + 4, static_cast<uint16_t>(4 + key_len));
  // One 16-bit field holds two values: the kind of name in the top 4 bits and its length in the
  // lower 12. Without a name the whole field is 0.
  put16(at + 6, static_cast<uint16_t>((name_len ? HI_DI_FQDN << 12 : 0) | name_len));
  put16(at + 8, HOST_ID_FLAGS);
  at[10] = HOST_ID_PROTOCOL;
  at[11] = identity_algorithm(identity);
  memcpy(at + 12 + key_len, identity->name, static_cast<size_t>(name_len));
  return finish_tlv(at, PARAM_HOST_ID, 8 + key_len + name_len);
}

// Writes reserved bytes, IV and ciphertext with the outbound encryption key. Returns the padded
// size, or 0 on failure, when the bytes at `at` may be partly written and must not be sent. The
// caller checks the room, including one extra cipher block.
int build_tlv_encrypted(uint8_t* at, _hip_assoc* a, const uint8_t* plain, int plain_len) {
  if (!at || !a || !plain || plain_len <= 0) return 0;
  const uint16_t t = a->hip_transform;
  const bool null_cipher = t == SUITE_NULL_SHA1;
  // Accepts the null suite, the AES-128 suite and the contiguous range of AES-256 suites. A suite
  // added outside that range needs its own condition here.
  if (t != SUITE_AES128_CBC_SHA1 && !null_cipher &&
      (t < SUITE_AES256_CBC_SHA1 || t > SUITE_AES256_CBC_SHA256_DEFLATE)) {
    QVL_LOGF(QVL_LOGLEVEL_ERROR, kOutputSrc, "%s: invalid HIP transform", "build_tlv_encrypted");
    return 0;
  }
  const int iv_len = enc_iv_len(t);
  // The IV length doubles as the block size. With 16, a plaintext of 100 bytes grows to 112;
  // without an IV the length stays as it is.
  const int padded = iv_len > 0 ? (plain_len + iv_len - 1) / iv_len * iv_len : plain_len;
  // The padding has to follow the plaintext directly, and the caller's buffer is const and may end
  // there, so the work is done on a copy.
  auto* copy = static_cast<uint8_t*>(malloc(static_cast<size_t>(padded)));
  if (!copy) {
    QVL_LOGF(QVL_LOGLEVEL_WARN, kOutputSrc, "%s: malloc error building encrypted TLV", "build_tlv_encrypted");
    return 0;
  }
  memcpy(copy, plain, static_cast<size_t>(plain_len));
  // Each padding byte holds the number of padding bytes: 12 bytes of value 12 for the 100-byte
  // example. An exact multiple gets none.
  memset(copy + plain_len, padded - plain_len, static_cast<size_t>(padded - plain_len));
  memset(at + 4, 0, 4);
  uint8_t* iv = at + 8;
  uint8_t* data = iv + iv_len;
  bool ok = true;
  if (null_cipher) {
    memcpy(data, copy, static_cast<size_t>(padded));
  } else {
    const EVP_CIPHER* cipher = get_hip_cipher_type(a);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0, tail = 0;
    // CBC needs a new unpredictable IV for each message. OpenSSL's own padding is switched off
    // because the data is already padded; otherwise it would add another block and the total would
    // no longer equal `padded`.
    ok = cipher && ctx && RAND_bytes(iv, iv_len) == 1 &&
         EVP_EncryptInit_ex(ctx, cipher, nullptr, get_key(a, HIP_KEY_ENCRYPTION, false), iv) == 1 &&
         EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_EncryptUpdate(ctx, data, &n, copy, padded) == 1 &&
         EVP_EncryptFinal_ex(ctx, data + n, &tail) == 1 && n + tail == padded;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok)
      QVL_LOGF(QVL_LOGLEVEL_WARN, kOutputSrc, "%s Failed to encrypt: %s", "build_tlv_encrypted",
               ssl_error_text_output());
  }
  // Wipes the plaintext before freeing it, since this function also carries the user
  // authentication token.
  OPENSSL_clear_free(copy, static_cast<size_t>(padded));
  if (!ok) return 0;
  QVL_LOGF(QVL_LOGLEVEL_INFO, kOutputSrc, "Encrypted %d bytes using AES.", plain_len);
  return finish_tlv(at, PARAM_ENCRYPTED, 4 + iv_len + padded);
}

// Computes the HMAC over a private copy of the packet, so the header fields can be changed without
// touching the original. `out_len` holds the capacity of `out` on entry and the digest length on
// success. Any failure returns false.
bool build_hmac(uint16_t hip_transform, const _hi_node* identity, const uint8_t* packet,
                const uint8_t* hmac_at, const uint8_t* key, int key_len, uint8_t* out, unsigned* out_len) {
  if (!packet || !hmac_at || !out || !out_len || hmac_at < packet + HIP_HDR_SIZE) return false;
  // A suite without a hash would give an empty HMAC that any packet matches.
  const EVP_MD* md = get_hmac_md(hip_transform);
  if (!md || !key || key_len <= 0 || *out_len < static_cast<unsigned>(EVP_MD_get_size(md))) {
    QVL_LOGF(QVL_LOGLEVEL_WARN, kOutputSrc, "HMAC error: %s", "no HMAC hash or key for the HIP transform");
    return false;
  }
  // Everything in front of the HMAC parameter, which is itself left out of the input.
  const size_t copied = static_cast<size_t>(hmac_at - packet);
  if (copied > HIP_HMAC_INPUT_MAX) {
    QVL_LOGF(QVL_LOGLEVEL_ERROR, kOutputSrc, "build_hmac HIP packet too large len=%zu", copied);
    return false;
  }
  alignas(8) uint8_t scratch[HIP_HMAC_INPUT_MAX + 8];
  memcpy(scratch, packet, copied);
  auto* h = reinterpret_cast<hiphdr*>(scratch);
  // Both ends must hash the same header: the checksum counts as 0 and the length as if the packet
  // ended before the HMAC. With the HMAC at offset 56 the length field becomes 6.
  h->checksum = 0;
  h->hdr_len = static_cast<uint8_t>(copied / 8 - 1);
  size_t total = copied;
  // The HMAC_2 case: the host identity is appended to the hashed copy as though it were the next
  // parameter, although the packet does not contain it.
  if (identity) {
    const bool name = identity->name_len > 0;
    const int size = build_tlv_hostid_len(identity, name);
    if (size <= 0 || copied + static_cast<size_t>(size) > HIP_HMAC_INPUT_MAX) {
      QVL_LOGF(QVL_LOGLEVEL_ERROR, kOutputSrc, "build_hmac HIP packet too large including host_id len=%zu",
               copied + static_cast<size_t>(size > 0 ? size : 0));
      return false;
    }
    if (build_tlv_hostid(scratch + copied, identity, name) != size) return false;
    total += static_cast<size_t>(size);
    // The header length must also count the appended identity: 296 bytes add 37 units of 8.
    h->hdr_len = static_cast<uint8_t>(h->hdr_len + size / 8);
  }
  if (!HMAC(md, key, key_len, scratch, total, out, out_len)) {
    QVL_LOGF(QVL_LOGLEVEL_WARN, kOutputSrc, "HMAC error: %s", ssl_error_text_output());
    return false;
  }
  return true;
}

// Returns the padded size, or 0 or less on failure, which add_signature treats as nothing written.
// `packet` must be the start of the packet that contains `at`.
int build_tlv_signature(uint8_t* at, const _hi_node* identity, uint16_t hip_transform, uint8_t* packet) {
  if (!at || !packet) return 0;
  if (!identity || !identity->key) {
    QVL_LOGF(QVL_LOGLEVEL_WARN, kOutputSrc, "No key for building signature TLV.");
    return 0;
  }
  const auto* hdr = reinterpret_cast<const hiphdr*>(packet);
  if (hip_transform == 0) {
    QVL_LOGF(QVL_LOGLEVEL_INFO, kOutputSrc, "%s %s transform not set, using default.", "build_tlv_signature",
             hip_packet_type_name(hdr->packet_type));
    hip_transform = first_hip_transform();
  }
  // The largest signature this key can produce. It is checked before signing because the room
  // reserved by add_signature ends at HIP_SIGNATURE_MAX.
  const size_t max = static_cast<size_t>(EVP_PKEY_get_size(identity->key));
  if (max == 0 || max > HIP_SIGNATURE_MAX) {
    QVL_LOGF(QVL_LOGLEVEL_WARN, kOutputSrc, "Error signing signature TLV: %s",
             "signature larger than 512 bytes");
    return 0;
  }
  // The type has to be in place before the signed data is collected, because hip_signature_data is
  // given this head. R1 takes the second kind, which leaves the receiver's HIT out, so that one
  // signed packet can serve many initiators.
  put16(at, hdr->packet_type == HIP_R1 ? PARAM_HIP_SIGNATURE_2 : PARAM_HIP_SIGNATURE);
  put16(at + 2, 0);
  // Kept per thread rather than on the stack because of its size. Its contents mean nothing
  // between calls.
  static thread_local uint8_t covered[HIP_SIGNED_DATA_MAX];
  const int n = hip_signature_data(hdr, reinterpret_cast<const tlv_head*>(at), covered, sizeof covered,
                                   "build_tlv_signature");
  if (n < 0) return 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx ||
      EVP_DigestSignInit(ctx, nullptr, hip_signature_md(hip_transform), nullptr, identity->key) != 1) {
    QVL_LOGF(QVL_LOGLEVEL_WARN, kOutputSrc, "Error signing signature TLV: %s", ssl_error_text_output());
    EVP_MD_CTX_free(ctx);
    return 0;
  }
  if (EVP_DigestSignUpdate(ctx, covered, static_cast<size_t>(n)) != 1) {
    QVL_LOGF(QVL_LOGLEVEL_WARN, kOutputSrc, "Error signing signature TLV: %s", ssl_error_text_output());
    EVP_MD_CTX_free(ctx);
    return -1;
  }
  // In and out again: DSA signatures vary in length and may come out shorter than the maximum, so
  // the parameter length is taken from the value returned.
  size_t sig_len = max;
  const int rc = EVP_DigestSignFinal(ctx, at + 5, &sig_len);
  EVP_MD_CTX_free(ctx);
  if (rc != 1 || sig_len == 0 || sig_len > max) {
    QVL_LOGF(QVL_LOGLEVEL_WARN, kOutputSrc, "Error signing signature TLV: %s", ssl_error_text_output());
    return 0;
  }
  at[4] = identity_algorithm(identity);
  // The length is the algorithm byte plus the signature. The type is read back from the head
  // because finish_tlv writes the whole head again.
  return finish_tlv(at, tlv_type(reinterpret_cast<const tlv_head*>(at)), 1 + static_cast<int>(sig_len));
}

// ---------------------------------------------------------------------------
// Sending.

int hip_send(hip_proto_threadinfo* pt, const uint8_t* packet, int length, const sockaddr* source,
             const sockaddr* destination, _hip_assoc* a, int retransmissions) {
  const auto* hdr = reinterpret_cast<const hiphdr*>(packet);
  // The zero bytes that precede each HIP packet in UDP take up part of the packet buffer, so they
  // count against its limit.
  const bool fits = packet && length >= HIP_HDR_SIZE && length + HIP_UDP_ZERO_BYTES <= PKTBUF_MAX_PKT_LEN;
  // The last check before the wire: length, destination family, protocol version and both HITs.
  // The header is read only once `fits` has held, because the conditions are evaluated in order.
  if (!fits || !destination || !is_ip_output(destination->sa_family) || (hdr->ver_res >> 4) != HIP_VERSION ||
      !hit_in_prefix(hdr->hit_sndr) || !hit_in_prefix(hdr->hit_rcvr)) {
    char s[kSockTextMax], d[kSockTextMax], hs[INET6_ADDRSTRLEN] = "-", hr[INET6_ADDRSTRLEN] = "-";
    if (packet && length >= HIP_HDR_SIZE) {
      hit_text_output(hdr->hit_sndr, hs);
      hit_text_output(hdr->hit_rcvr, hr);
    }
    QVL_LOGF(QVL_LOGLEVEL_ERROR, kOutputSrc,
             "%s: composed malformed HIP packet: len=%d, src=%s, dst=%s, hip_version=%u, packet_type=%u, "
             "src_hit=%s, dst_hit=%s",
             "hip_send", length, addr_text_output(source, s), addr_text_output(destination, d),
             packet && length >= HIP_HDR_SIZE ? static_cast<unsigned>(hdr->ver_res >> 4) : 0u,
             packet && length >= HIP_HDR_SIZE ? static_cast<unsigned>(hdr->packet_type) : 0u, hs, hr);
    return -1;
  }
  // From here on a buffer is held, and it is handed to the protocol thread at the end. The
  // association and its stored copy are still untouched if a check above failed.
  pkt_buf* p = take_buffer(pt, "hip_send");
  if (source && is_ip_output(source->sa_family))
    memcpy(&p->src_addr, source, source->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
  memcpy(&p->dst_addr, destination,
         destination->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
  uint8_t* data = pkt_data(p, 0);
  // Zero bytes ahead of the HIP header mark the datagram as control traffic on a port shared with
  // ESP, where a nonzero SPI would stand.
  memset(data, 0, HIP_UDP_ZERO_BYTES);
  memcpy(data + HIP_UDP_ZERO_BYTES, packet, static_cast<size_t>(length));
  p->len = length + HIP_UDP_ZERO_BYTES;
  if (source) {
    // Ties the packet to the interface that owns the source address. The address list is shared,
    // so the lookup holds its mutex. An address that is not found leaves the index at 0.
    int index = 0;
    {
      qvl::ScopedLock lock(my_addr_head_mutex);
      index = get_ifindex_for_addr(my_addr_head, source);
    }
    p->out.ifindex = index > 0 ? index : 0;
  }
  // A HIT as destination goes out through the WebSocket, where a zero source port is normal. For
  // other destinations it is logged, and the packet is sent all the same.
  const bool hit_dst = is_sockaddr_hit(destination);
  const uint16_t sport = !source ? 0
                         : source->sa_family == AF_INET
                             ? reinterpret_cast<const sockaddr_in*>(source)->sin_port
                             : reinterpret_cast<const sockaddr_in6*>(source)->sin6_port;
  if (sport == 0 && !hit_dst) {
    char s[kSockTextMax];
    QVL_LOGF(QVL_LOGLEVEL_ERROR, kOutputSrc, "src port is 0. %s", addr_text_output(source, s));
  }
  // Keeps a copy for hip_retransmit when the caller asks for retries on an association. It
  // replaces the copy of any earlier packet, so an association waits for one packet at a time.
  // Sending with 0 retries leaves the stored copy alone.
  if (a && retransmissions > 0 && !OPT.no_retransmit) {
    pkt_buf* copy = take_buffer(pt, "hip_send");
    // The copy must be made before the send below, which takes the buffer over.
    pkt_copy(p, copy);
    clear_retransmissions(pt, a);
    a->rexmt_pkt = copy;
    a->rexmt_time = now_usec_output();
    a->rexmt_count = retransmissions;
  }
  // Read before the send for the same reason. The returned length includes the leading zero bytes
  // and means that the packet was handed over, not that it was delivered.
  const int sent = p->len;
  protocol_thread_send_pkt(pt, p);
  return sent;
}

// Yields the local addresses that can serve as source, one per call: start with a null cursor and
// call until the result is negative. Without a cursor each call returns the first match. `out`
// must have room for a sockaddr_in6, whatever the destination's family.
int find_next_source_address_for_destination(hip_proto_threadinfo* pt, sockaddr* out,
                                             const sockaddr* destination, hip_addr_entry** cursor) {
  if (!out || !destination) return -1;
  const bool first = !cursor || !*cursor;
  if (cursor && *cursor == &walk_done_marker) return -1;
  // A HIT needs no real source address, so the walk yields one empty IPv6 address and is then
  // over.
  if (is_sockaddr_hit(destination)) {
    if (!first) return -1;
    sockaddr_in6 zero{};
    zero.sin6_family = AF_INET6;
    memcpy(out, &zero, sizeof zero);
    if (cursor) *cursor = &walk_done_marker;
    return 0;
  }
  hip_addr_entry* local_cursor = cursor ? *cursor : nullptr;
  int rc = get_addr_from_my_addr_head(destination->sa_family, out, &local_cursor);
  // If the very first lookup finds nothing, an underlay is selected and the lookup is repeated
  // once. On later calls a failure just means that the list is exhausted.
  if (rc < 0 && first && hip_handle_underlay_select(pt, now_usec_output()) != 0) {
    local_cursor = nullptr;
    rc = get_addr_from_my_addr_head(destination->sa_family, out, &local_cursor);
  }
  if (rc >= 0) {
    // The list's own cursor starts over after its last entry; a walk ends.
    if (cursor) *cursor = local_cursor ? local_cursor : &walk_done_marker;
    return rc;
  }
  // Logged only when there was no address at all, not at the normal end of a walk.
  if (first) {
    char d[kSockTextMax];
    qvl::ScopedLock lock(my_addr_head_mutex);
    log_addrlist_(QVL_LOGLEVEL_DEBUG, my_addr_head,
                  "%s(): No source address of matching address family found for (%s), my addresses",
                  "find_next_source_address_for_destination", addr_text_output(destination, d));
  }
  if (cursor) *cursor = &walk_done_marker;
  return rc;
}

// Sends the same I1 over each usable pair of local and peer address, since it is not yet known
// which path works. Returns the length of the first successful send, or -42 if none went out.
int hip_send_I1(hip_proto_threadinfo* pt, _hip_assoc* a, bool resend) {
  if (!a || !a->hi || !a->peer_hi) return -42;
  const char* label = resend ? "ReTx" : "Tx";
  alignas(8) uint8_t buf[kI1Len];
  composer c(buf, sizeof buf, HIP_I1, a->hi->hit, a->peer_hi->hit);
  char hit[INET6_ADDRSTRLEN], s[kSockTextMax], d[kSockTextMax];
  hit_text_output(a->peer_hi->hit, hit);
  if (a->bex_reason != 5)
    log_addrlist_(QVL_LOGLEVEL_DEBUG, &a->peer_hi->addrs, "Tx HIP_I1 peer <%s> addresses", hit);
  // A resend passes 0 so that hip_send neither replaces the stored copy nor restarts its retry
  // count and time.
  const int retries = resend ? 0 : static_cast<int>(HCNF.max_retries);
  int result = -42;
  // Keeps the first success as the result and carries on after failures. On a first send each
  // further success replaces the stored copy, so the last pair sent is the one kept for
  // retransmission.
  auto send = [&](const sockaddr* src, const sockaddr* dst) {
    const int rc = hip_send(pt, buf, c.len, src, dst, a, retries);
    if (rc > 0 && result < 0) result = rc;
  };
  for (hip_addr_entry* e = &a->peer_hi->addrs; e; e = e->next) {
    if (e->addr.sin6_family == 0) continue;
    // Works on a copy: the default port filled in below must not end up in the peer's address
    // list.
    sockaddr_in6 dst = e->addr;
    set_udp_port_if_zero(sa_output(dst), HCNF.udp_port);
    // With relay probing on, entries of the relay interface take the other branch. All other
    // entries are tried directly: two peer addresses and three local ones of the same family make
    // six packets.
    if (HCNF.relay_probe_interval == 0 || e->if_index != RELAY_IF_INDEX) {
      if (is_sockaddr_hit(sa_output(dst))) {
        QVL_LOGF(QVL_LOGLEVEL_DEBUG, kOutputSrc, "%s HIP_I1 <%s> (%d bytes) via WebSocket", label, hit,
                 kI1Len);
        sockaddr_in6 zero{};
        zero.sin6_family = AF_INET6;
        send(sa_output(zero), sa_output(dst));
        continue;
      }
      hip_addr_entry* cursor = nullptr;
      sockaddr_in6 src{};
      while (find_next_source_address_for_destination(pt, sa_output(src), sa_output(dst), &cursor) >= 0) {
        set_udp_port_if_zero(sa_output(src), HCNF.udp_port);
        QVL_LOGF(QVL_LOGLEVEL_DEBUG, kOutputSrc, "%s HIP_I1 <%s> (%d bytes) %s -> %s", label, hit, kI1Len,
                 addr_text_output(sa_output(src), s), addr_text_output(sa_output(dst), d));
        send(sa_output(src), sa_output(dst));
      }
    } else if (e->status == ADDR_ACTIVE) {
      sockaddr_in6 src{};
      if (is_ip_output(e->local_addr.sin6_family)) src = e->local_addr;
      set_udp_port_if_zero(sa_output(src), HCNF.udp_port);
      QVL_LOGF(QVL_LOGLEVEL_DEBUG, kOutputSrc, "%s HIP_I1(RELAYED) <%s> (%d bytes) %s -> %s", label, hit,
               kI1Len, addr_text_output(sa_output(src), s), addr_text_output(sa_output(dst), d));
      send(sa_output(src), sa_output(dst));
    }
  }
  return result;
}

// Sends an I1 with the probe control bit over each address pair, outside any association and
// without retransmission. With `record_only` it walks the same pairs and reports them to the
// plugin without sending. Returns the number of pairs recorded, or -1 if there were none.
int hip_send_probe(hip_proto_threadinfo* pt, const in6_addr* hit, bool record_only) {
  _hi_node* me = get_preferred_hi(my_hi_head);
  if (!me) {
    QVL_LOGF(QVL_LOGLEVEL_WARN, kOutputSrc, "%s: no local identity", "hip_send_probe");
    return -1;
  }
  if (!hit) return -1;
  alignas(8) uint8_t buf[kI1Len];
  composer c(buf, sizeof buf, HIP_I1, me->hit, *hit);
  c.hdr()->control = htons(HIP_CONTROL_PROBE);
  char text[INET6_ADDRSTRLEN], s[kSockTextMax], d[kSockTextMax];
  hit_text_output(*hit, text);
  sockaddr_in6 addrs[kProbeAddrsMax] = {};
  const int n = hip_plugin().get_llips(hit, addrs, kProbeAddrsMax, true);
  if (n < 0) {
    if (!record_only)
      QVL_LOGF(QVL_LOGLEVEL_WARN, kOutputSrc, "%s: No IP addresses for HIT %s", "hip_send_probe", text);
    return -1;
  }
  int recorded = 0;
  for (int i = 0; i < n && i < kProbeAddrsMax; ++i) {
    // The plugin fills the array from the front, and the first entry without an IP family ends it.
    if (!is_ip_output(addrs[i].sin6_family)) break;
    hip_addr_entry* cursor = nullptr;
    sockaddr_in6 src{};
    while (find_next_source_address_for_destination(pt, sa_output(src), sa_output(addrs[i]), &cursor) >= 0) {
      // A new copy for each source, so the port set for one pair does not carry over into the
      // plugin's array.
      sockaddr_in6 dst = addrs[i];
      if (!is_sockaddr_hit(sa_output(dst))) {
        set_udp_port_if_zero(sa_output(src), HCNF.udp_port);
        set_udp_port_if_zero(sa_output(dst), HCNF.udp_port);
      }
      if (!record_only) {
        QVL_LOGF(QVL_LOGLEVEL_DEBUG, kOutputSrc, "Tx HIP_I1(PROBE) <%s> (%d bytes) %s -> %s", text, kI1Len,
                 addr_text_output(sa_output(src), s), addr_text_output(sa_output(dst), d));
        // A pair whose packet could not be sent is not reported, so no answer is expected on it.
        if (hip_send(pt, buf, c.len, sa_output(src), sa_output(dst), nullptr, 0) < 0) continue;
      }
      hip_plugin().probe_sent(hit, sa_output(src), sa_output(dst), now_usec_output());
      ++recorded;
    }
  }
  return recorded > 0 ? recorded : -1;
}

// Composes a signed R1 without a receiver: that HIT stays zero until hip_send_R1 fills it in for
// one initiator. Returns the packet length, or 0 when an argument is missing.
int hip_generate_R1(uint8_t* buffer, const _hi_node* identity, const hip_puzzle* puzzle, uint8_t dh_group_id,
                    EVP_PKEY* dh) {
  if (!buffer || !identity || !puzzle) return 0;
  // The cache sizes the buffer for everything below (its own bound).
  composer c(buffer, HIP_SIGNED_DATA_MAX, HIP_R1, identity->hit, in6_addr{});
  if (identity->r1_gen_count != 0) add_r1_counter(c, identity->r1_gen_count);
  uint8_t* at = c.at();
  // The puzzle structure already has the wire layout, so it is copied whole. Its contents must
  // remain the 12 bytes given to finish_tlv below.
  memcpy(at + 4, puzzle, sizeof *puzzle);
  QVL_LOGF(QVL_LOGLEVEL_DEBUG, kOutputSrc,
           "Cookie used in R1 (k=%u lifetime=%d (%u seconds) opaque=%d I=0x%llx)", puzzle->k,
           puzzle->lifetime, puzzle->lifetime < 32 ? 1u << puzzle->lifetime : 0u, ntohs(puzzle->opaque), [&] {
             unsigned long long i = 0;
             for (uint8_t b : puzzle->i) i = i << 8 | b;
             return i;
           }());
  c.add(finish_tlv(at, PARAM_PUZZLE, 12));
  c.add(build_tlv_dh(c.at(), dh_group_id, dh));
  // HIP expects parameters in ascending order of their type numbers, so the sequence of these
  // calls is part of the format.
  c.add(build_tlv_transform(c.at(), PARAM_HIP_TRANSFORM, HCNF.hip_transforms, 0));
  c.add(build_tlv_hostid(c.at(), identity, HCNF.send_hi_name != 0));
  c.add(build_tlv_transform(c.at(), PARAM_ESP_TRANSFORM, HCNF.esp_transforms, 0));
  // Comes last because the signature covers everything added before it.
  add_signature(c, identity, first_hip_transform());
  return c.len;
}

// Answers an I1 from the premade packets, so the costly signing is not done per request. Returns 0
// without sending when the slot is empty.
int hip_send_R1(hip_proto_threadinfo* pt, const sockaddr* source, const sockaddr* destination,
                const in6_addr* initiator_hit, _hi_node* identity, uint16_t controls) {
  if (!initiator_hit || !identity) return -1;
  // The slot depends on the initiator's HIT. The mask keeps the index inside the array and relies
  // on the number of slots being a power of two.
  const int index = compute_R1_cache_index(initiator_hit, true);
  const hip_r1_cache_slot& slot = identity->r1_cache[index & (R1_CACHE_SLOTS - 1)];
  // Rounded up to a multiple of 8, with the added tail zeroed by calloc: 1001 bytes become 1008.
  const int size = (slot.length + 7) / 8 * 8;
  char name[HI_NAME_MAX + 1];
  if (controls != HIP_CONTROL_PROBE)
    QVL_LOGF(QVL_LOGLEVEL_DEBUG, kOutputSrc, "Using premade R1 from %s cache slot %d.",
             get_hi_name_str(name, sizeof name, identity), index);
  if (slot.length <= 0 || !slot.packet) return 0;
  // The slot serves other initiators too, so the changes below go into a copy that is freed after
  // sending.
  auto* copy = static_cast<uint8_t*>(calloc(1, static_cast<size_t>(size)));
  if (!copy) return -1;
  memcpy(copy, slot.packet, static_cast<size_t>(slot.length));
  auto* hdr = reinterpret_cast<hiphdr*>(copy);
  // Can be set after signing because an R1's signature does not cover the receiver's HIT.
  hdr->hit_rcvr = *initiator_hit;
  if (controls) hdr->control = htons(controls);
  char hit[INET6_ADDRSTRLEN], s[kSockTextMax], d[kSockTextMax];
  hit_text_output(*initiator_hit, hit);
  if (controls == HIP_CONTROL_PROBE)
    QVL_LOGF(QVL_LOGLEVEL_TRACE, kOutputSrc, "Tx HIP_R1%s <%s> (%d bytes) %s -> %s", "(PROBE)", hit, size,
             addr_text_output(source, s), addr_text_output(destination, d));
  else
    // Any I1 naming a HIT with a policy is answered (HITs travel in clear):
    // limited per sender as the receive path's lines are.
    HIP_RX_LOGF(QVL_LOGLEVEL_INFO, kOutputSrc, "Tx HIP_R1%s <%s> (%d bytes) %s -> %s", "", hit, size,
                addr_text_output(source, s), addr_text_output(destination, d));
  // No association and no retries: the responder keeps no state for an initiator that has not yet
  // solved the puzzle. A lost R1 is recovered when the initiator repeats its I1.
  const int rc = hip_send(pt, copy, size, source, destination, nullptr, 0);
  free(copy);
  return rc;
}

// Answers an R1: returns the solved puzzle, the chosen suites, this side's DH value and its
// encrypted identity. Needs a->puzzle, a->solution_j, the suites and the keys to be set already.
// The packet is kept for retransmission.
int hip_send_I2(hip_proto_threadinfo* pt, _hip_assoc* a) {
  if (!a || !a->hi || !a->peer_hi) return -1;
  alignas(8) uint8_t buf[HIP_I2_BUF_SIZE];
  composer c(buf, sizeof buf, HIP_I2, a->hi->hit, a->peer_hi->hit);
  add_esp_info(c, a);
  // Returns the counter received from the peer, so the responder can tell which generation of its
  // puzzles was solved.
  if (a->peer_hi->r1_gen_count != 0) add_r1_counter(c, a->peer_hi->r1_gen_count);

  uint8_t* at = c.at();
  auto* sol = reinterpret_cast<tlv_solution*>(at);
  sol->k = a->puzzle.k;
  sol->reserved = a->puzzle.lifetime;
  sol->opaque = a->puzzle.opaque;
  memcpy(sol->i, a->puzzle.i, sizeof sol->i);
  // The solution is copied byte for byte as it is held in memory, without any change of byte
  // order.
  memcpy(sol->j, &a->solution_j, sizeof sol->j);
  QVL_LOGF_SCOPE_AS(line, QVL_LOGLEVEL_DEBUG, kOutputSrc, "build_tlv_solution") {
    unsigned long long i = 0;
    for (uint8_t b : a->puzzle.i) i = i << 8 | b;
    line("Sending I2 cookie (k=%u lifetime=%d (%u seconds) opaque=%d I=0x%llx) solution 0x%llx", a->puzzle.k,
         a->puzzle.lifetime, a->puzzle.lifetime < 32 ? 1u << a->puzzle.lifetime : 0u, ntohs(a->puzzle.opaque),
         i, static_cast<unsigned long long>(a->solution_j));
  }
  c.add(finish_tlv(at, PARAM_SOLUTION, 20));

  // Head, group byte and length, value and padding: 4 + 3 + 192 + 7 = 206 for a 1536-bit key.
  // Without a key the bound is 0 and build_tlv_dh adds nothing.
  const int dh_bound = a->dh ? 4 + 3 + (EVP_PKEY_get_bits(a->dh) + 7) / 8 + 7 : 0;
  if (c.room(dh_bound, "DIFFIE_HELLMAN")) c.add(build_tlv_dh(c.at(), a->dh_group_id, a->dh));
  if (c.room(kTransformTlvMax, "HIP_TRANSFORM"))
    c.add(build_tlv_transform(c.at(), PARAM_HIP_TRANSFORM, nullptr, a->hip_transform));

  const bool name = HCNF.send_hi_name != 0;
  // The identity is built as a complete HOST_ID parameter first, because it travels only inside
  // the ENCRYPTED one. Without it the I2 is given up.
  const int h = build_tlv_hostid_len(a->hi, name);
  if (h <= 0 || h >= 65529) {
    QVL_LOGF(QVL_LOGLEVEL_WARN, kOutputSrc, "hip_send_I2: Failed parsing length from TLV");
    return -1;
  }
  const int padded = (h + 7) / 8 * 8;
  auto* plain = static_cast<uint8_t*>(calloc(1, static_cast<size_t>(padded)));
  if (!plain) {
    QVL_LOGF(QVL_LOGLEVEL_WARN, kOutputSrc, "hip_send_I2: malloc error building encrypted TLV");
    return -1;
  }
  build_tlv_hostid(plain, a->hi, name);
  const int iv = enc_iv_len(a->hip_transform);
  // The second IV length stands for the cipher padding, at most one block. An identity of 296
  // bytes with a 16-byte IV is bounded by 343, while the real size is 4 + 4 + 16 + 304 = 328.
  if (c.room(4 + 4 + iv + padded + iv + 7, "ENCRYPTED")) c.add(build_tlv_encrypted(c.at(), a, plain, padded));
  free(plain);

  // An echo that the peer wants protected must go in ahead of the HMAC and the signature. Once
  // answered it is freed so that the next packet does not repeat it; retransmissions use the
  // stored packet.
  if (a->echo && !a->echo->nosig) {
    add_echo(c, a->echo, PARAM_ECHO_RESPONSE);
    free_echo(a);
  }
  if (c.room(kTransformTlvMax, "ESP_TRANSFORM"))
    c.add(build_tlv_transform(c.at(), PARAM_ESP_TRANSFORM, nullptr, a->esp_transform));
  // 1500 is the value that needs no mention, so only a differing path MTU within range is
  // announced.
  if (a->path_mtu != 1500 && mtu_in_range_output(a->path_mtu)) add_path_mtu(c, a->path_mtu);
  // The HMAC comes first and the signature second, so the signature covers the HMAC as well.
  add_hmac(c, a, false);
  add_signature(c, a->hi, a->hip_transform);
  // The unsigned echo goes behind the signature, where neither check covers it.
  if (a->echo && a->echo->nosig) {
    add_echo(c, a->echo, PARAM_ECHO_RESPONSE_NOSIG);
    free_echo(a);
  }

  char hit[INET6_ADDRSTRLEN], s[kSockTextMax], d[kSockTextMax];
  QVL_LOGF(QVL_LOGLEVEL_INFO, kOutputSrc, "Tx HIP_I2 <%s> (%d bytes) %s -> %s",
           hit_text_output(a->peer_hi->hit, hit), c.len, addr_text_output(sa_output(a->hi->addrs.addr), s),
           addr_text_output(sa_output(a->peer_hi->addrs.addr), d));
  return hip_send(pt, buf, c.len, sa_output(a->hi->addrs.addr), sa_output(a->peer_hi->addrs.addr), a,
                  static_cast<int>(HCNF.max_retries));
}

// Completes the base exchange for the responder. Kept for retransmission like an I2.
int hip_send_R2(hip_proto_threadinfo* pt, _hip_assoc* a, bool offer_path_mtu) {
  if (!a || !a->hi || !a->peer_hi) return -1;
  alignas(8) uint8_t buf[HIP_R2_BUF_SIZE];
  composer c(buf, sizeof buf, HIP_R2, a->hi->hit, a->peer_hi->hit);
  add_esp_info(c, a);
  // Unlike I2 this also announces 1500, because here the caller decides whether an offer is made.
  if (offer_path_mtu && mtu_in_range_output(a->path_mtu)) add_path_mtu(c, a->path_mtu);
  // Uses HMAC_2, which binds this side's host identity to the packet although R2 does not carry
  // it.
  add_hmac(c, a, true);
  add_signature(c, a->hi, a->hip_transform);
  char hit[INET6_ADDRSTRLEN], s[kSockTextMax], d[kSockTextMax];
  QVL_LOGF(QVL_LOGLEVEL_INFO, kOutputSrc, "Tx HIP_R2 <%s> (%d bytes) %s -> %s",
           hit_text_output(a->peer_hi->hit, hit), c.len, addr_text_output(sa_output(a->hi->addrs.addr), s),
           addr_text_output(sa_output(a->peer_hi->addrs.addr), d));
  return hip_send(pt, buf, c.len, sa_output(a->hi->addrs.addr), sa_output(a->peer_hi->addrs.addr), a,
                  static_cast<int>(HCNF.max_retries));
}

// Sends the stored packet again, optionally over other addresses. It changes neither the retry
// count nor the time; those are left to the caller. Returns -1 when nothing is stored.
int hip_retransmit(hip_proto_threadinfo* pt, _hip_assoc* a, const sockaddr* source,
                   const sockaddr* destination) {
  if (!a || !a->rexmt_pkt) return -1;
  pkt_buf* copy = take_buffer(pt, "hip_retransmit");
  const pkt_buf* stored = a->rexmt_pkt;
  QVL_LOGF_SCOPE(line, QVL_LOGLEVEL_TRACE, kOutputSrc) {
    // The packet type is the third byte of the HIP header, which follows the leading zero bytes.
    const uint8_t type =
        stored->len > HIP_UDP_ZERO_BYTES + 2 ? pkt_cdata(stored, HIP_UDP_ZERO_BYTES + 2)[0] : 0;
    char hit[INET6_ADDRSTRLEN] = "-", s[kSockTextMax], d[kSockTextMax];
    if (a->peer_hi) hit_text_output(a->peer_hi->hit, hit);
    line("ReTx %s <%s> (%d bytes) %s -> %s", hip_packet_type_name(type), hit, stored->len,
         addr_text_output(sa_output(stored->src_addr), s), addr_text_output(sa_output(stored->dst_addr), d));
  }
  // A copy is sent because the protocol thread takes over what it is given, and the stored packet
  // must survive for further retries.
  pkt_copy(stored, copy);
  // Replaces the source if none was stored or its IP differs. With an equal IP the stored address
  // stays, including its port.
  if (source && is_ip_output(source->sa_family) &&
      (copy->src_addr.sin6_family == 0 || compare_sockaddr_ip(sa_output(copy->src_addr), source) != 0)) {
    // Cleared first because an IPv4 address is shorter and would leave bytes of a former IPv6
    // address behind it.
    copy->src_addr = sockaddr_in6{};
    memcpy(&copy->src_addr, source,
           source->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    set_udp_port_if_zero(sa_output(copy->src_addr), HCNF.udp_port);
  }
  if (destination && is_ip_output(destination->sa_family) &&
      compare_sockaddr_ip(sa_output(copy->dst_addr), destination) != 0) {
    copy->dst_addr = sockaddr_in6{};
    memcpy(&copy->dst_addr, destination,
           destination->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    set_udp_port_if_zero(sa_output(copy->dst_addr), HCNF.udp_port);
  }
  protocol_thread_send_pkt(pt, copy);
  return 0;
}

// ---------------------------------------------------------------------------
// UPDATE, NOTIFY, CLOSE and CLOSE_ACK of an association.

namespace {
constexpr int kUpdateBufSize = 2192;
constexpr int kNotifyBufSize = 1624;
constexpr int kCloseBufSize = 868;
constexpr int kOutputLocatorsMax = 9;
// Past this KEYMAT index a rekey brings a new Diffie-Hellman key.
constexpr int kKeymatIndexRenewDh = 1008;

void put32(uint8_t* at, uint32_t v) {
  at[0] = static_cast<uint8_t>(v >> 24);
  at[1] = static_cast<uint8_t>(v >> 16);
  at[2] = static_cast<uint8_t>(v >> 8);
  at[3] = static_cast<uint8_t>(v);
}

// The input must be IPv4 or IPv6. Clearing first leaves no old bytes behind the shorter IPv4 form.
void copy_address(sockaddr_in6& out, const sockaddr* in) {
  out = sockaddr_in6{};
  memcpy(&out, in, in->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
}

// An IPv4 address as ::ffff:a.b.c.d, an IPv6 one as it is.
void address_as_ipv6(const sockaddr_in6& a, uint8_t out[16]) {
  if (a.sin6_family == AF_INET) {
    memset(out, 0, 10);
    out[10] = out[11] = 0xff;
    memcpy(out + 12, &reinterpret_cast<const sockaddr_in*>(&a)->sin_addr, 4);
  } else {
    memcpy(out, &a.sin6_addr, 16);
  }
}

// SPIs are held in network order and written as held.
void add_esp_info(composer& c, uint16_t keymat_index, uint32_t old_spi, uint32_t new_spi) {
  // The form for UPDATE. Equal old and new SPIs announce that the SA stays; different ones replace
  // the old SA by the new.
  uint8_t* at = c.at();
  auto* info = reinterpret_cast<tlv_esp_info*>(at);
  info->reserved = 0;
  info->keymat_index = htons(keymat_index);
  info->old_spi = old_spi;
  info->new_spi = new_spi;
  c.add(finish_tlv(at, PARAM_ESP_INFO, 12));
}

// Announces up to nine local addresses under the given SPI. Entries without an IP family are
// skipped and do not count, and without any entry no parameter is written.
void add_locators(composer& c, hip_addr_entry* list, uint32_t spi) {
  uint8_t* at = c.at();
  int n = 0;
  for (hip_addr_entry* e = list; e && n < kOutputLocatorsMax; e = e->next) {
    if (!is_ip_output(e->addr.sin6_family)) continue;
    auto* l = reinterpret_cast<locator*>(at + 4 + n * static_cast<int>(sizeof(locator)));
    l->traffic_type = 0;
    l->locator_type = 1;
    // Counted in units of 4 bytes: the 4-byte SPI and the 16-byte address make 20 bytes, so 5.
    l->locator_length = 5;
    // Only the head of the list is marked as preferred, so the order of the local list matters to
    // the peer.
    l->flags = e == list ? LOCATOR_PREFERRED : 0;
    l->locator_lifetime = htonl(HCNF.loc_lifetime);
    memcpy(l->locator_body, &spi, 4);
    address_as_ipv6(e->addr, l->locator_body + 4);
    // A side effect on the list: an announced address no longer counts as unverified, so the next
    // UPDATE does not repeat it for that reason.
    e->status = ADDR_ACTIVE;
    ++n;
  }
  if (n > 0) c.add(finish_tlv(at, PARAM_LOCATOR, n * static_cast<int>(sizeof(locator))));
}

int unverified_count(const hip_addr_entry* list) {
  int n = 0;
  for (; list; list = list->next)
    n += is_ip_output(list->addr.sin6_family) && list->status == ADDR_UNVERIFIED ? 1 : 0;
  return n;
}

// SEQ, ACK and the close reason share this form: one 32-bit value in network order.
void add_u32_tlv(composer& c, uint16_t type, uint32_t value) {
  uint8_t* at = c.at();
  put32(at + 4, value);
  c.add(finish_tlv(at, type, 4));
}

// The user authentication token, encrypted, inside QVL_UAUTH_TOKEN; left
// out when it cannot be written or would not fit.
void add_uauth_token(composer& c, _hip_assoc* a, const qvl_uauth_token& token) {
  // The token is a credential: its size goes into the log, never its bytes.
  QVL_LOGF(QVL_LOGLEVEL_TRACE, kOutputSrc, "Preparing UPDATE using uauth data (size: %d)",
           static_cast<int>(token.length));
  const int iv = enc_iv_len(a->hip_transform);
  // The same rounding as in build_tlv_encrypted, needed beforehand for the room check.
  const int padded =
      iv > 0 ? (static_cast<int>(token.length) + iv - 1) / iv * iv : static_cast<int>(token.length);
  if (token.length > static_cast<uint32_t>(c.cap) || !c.room(4 + 4 + 4 + iv + padded + 7, "QVL_UAUTH_TOKEN"))
    return;
  uint8_t* at = c.at();
  // A whole ENCRYPTED parameter, head included, becomes the contents of the outer one. A token of
  // 100 bytes with a 16-byte IV gives 4 + 4 + 16 + 112 = 136 bytes inside.
  const int inner = build_tlv_encrypted(at + 4, a, token.data, static_cast<int>(token.length));
  if (inner <= 0) {
    QVL_LOGF_AS(QVL_LOGLEVEL_ERROR, kOutputSrc, "build_tlv_uauth", "%s: failed to write ENCRYPTED TLV.",
                "build_tlv_uauth");
    return;
  }
  c.add(finish_tlv(at, PARAM_QVL_UAUTH_TOKEN, inner));
  char d[kSockTextMax];
  QVL_LOGF(QVL_LOGLEVEL_TRACE, kOutputSrc, "Transmit UPDATE(uauth-token) to %s",
           addr_text_output(sa_output(a->peer_hi->addrs.addr), d));
}

// The nonce of the peer's address entry for `destination` (the last such
// entry), or 0 when there is none.
uint32_t destination_nonce(const hip_addr_entry* list, const sockaddr* destination) {
  // 0 doubles as the sign for no nonce, so an entry whose nonce is 0 counts as not found.
  uint32_t nonce = 0;
  for (; list; list = list->next)
    if (is_ip_output(list->addr.sin6_family) && compare_sockaddr_ip(sa_output(list->addr), destination) == 0)
      nonce = list->nonce;
  return nonce;
}

// The source towards a destination of another family: the local copy's
// preferred address of that family, else its first of that family.
void match_source_family(const hip_addr_entry* list, sockaddr_in6& source, int family) {
  // If no entry has the wanted family, the source stays unchanged.
  const hip_addr_entry* first = nullptr;
  for (; list; list = list->next) {
    if (list->addr.sin6_family != family) continue;
    if (list->preferred) {
      source = list->addr;
      return;
    }
    if (!first) first = list;
  }
  if (first) source = first->addr;
}
}  // namespace

// Builds an UPDATE from whatever is pending: a move to new addresses, a rekey, an owed ACK or
// echo, a token or a path MTU. Composing changes the association, since owed answers are cleared
// as they are written, so calling it twice does not give the same packet twice.
int hip_send_update(hip_proto_threadinfo* pt, _hip_assoc* a, const sockaddr* readdress,
                    const sockaddr* source, const sockaddr* destination, bool force_path_mtu,
                    const char* label, int retransmissions) {
  if (!a || !a->hi || !a->peer_hi) return -1;
  if (!label) label = "";
  // The first address of each side is the default; an explicit source or destination replaces it.
  sockaddr_in6 src = a->hi->addrs.addr, dst = a->peer_hi->addrs.addr;
  if (source && is_ip_output(source->sa_family)) copy_address(src, source);
  if (destination && is_ip_output(destination->sa_family)) copy_address(dst, destination);
  // A packet cannot mix address families. The destination decides, and the source follows it.
  if (src.sin6_family != dst.sin6_family) match_source_family(&a->hi->addrs, src, dst.sin6_family);
  set_udp_port_if_zero(sa_output(src), HCNF.udp_port);
  set_udp_port_if_zero(sa_output(dst), HCNF.udp_port);

  uint32_t nonce = 0;
  // An explicit destination means that this peer address is being checked, so its nonce must go
  // along. The test stands before the composing, so a failure leaves the rekey record, the ACK and
  // the echo untouched.
  if (destination) {
    nonce = destination_nonce(&a->peer_hi->addrs, destination);
    if (nonce == 0) {
      char d[kSockTextMax];
      QVL_LOGF(QVL_LOGLEVEL_WARN, kOutputSrc, "Could not find nonce for address %s.",
               addr_text_output(destination, d));
      return -1;
    }
  }

  alignas(8) uint8_t buf[kUpdateBufSize];
  composer c(buf, sizeof buf, HIP_UPDATE, a->hi->hit, a->peer_hi->hit);
  hip_rekey* r = a->rekey;
  if (readdress && !r) {
    // A move without a rekey: old and new SPI are equal, so the peer keeps the SA and only learns
    // the new addresses.
    add_esp_info(c, a->keymat_index, a->spi_in, a->spi_in);
  } else if (r && (readdress || (r->new_spi != 0 && r->need_ack))) {
    // A rekey is under way: the peer learns the replacement SPI and the KEYMAT index from which
    // its keys are drawn.
    add_esp_info(c, r->keymat_index, a->spi_in, r->new_spi);
  } else if (r && !r->need_ack && r->new_spi == a->spi_in) {
    // The answer to the peer's keep-alive: its record ends here.
    add_esp_info(c, a->keymat_index, a->spi_in, a->spi_in);
    // The record is gone after this call, so the local pointer is cleared too; the lines below
    // test it for SEQ and DH.
    free_hipa_rekey(a, true);
    r = nullptr;
  }
  // Locators must name the SPI that will be in use after this UPDATE, which during a rekey is the
  // new one.
  const uint32_t announced = r ? r->new_spi : a->spi_in;
  // Also announces the addresses without a move when more than one has not yet been announced.
  if (readdress || unverified_count(&a->hi->addrs) > 1) add_locators(c, &a->hi->addrs, announced);

  char seq_text[24] = "";
  // Only an UPDATE that expects an acknowledgement carries a sequence number.
  if (r && r->need_ack) {
    add_u32_tlv(c, PARAM_SEQ, r->update_id);
    snprintf(seq_text, sizeof seq_text, "(SEQ=%u)", r->update_id);
  }
  // The peer's update is acknowledged once; clearing the flag keeps later packets from repeating
  // it.
  if (a->peer_rekey && a->peer_rekey->need_ack) {
    add_u32_tlv(c, PARAM_ACK, a->peer_rekey->update_id);
    a->peer_rekey->need_ack = 0;
  }
  // Present only if build_rekey found the keying material nearly used up and made a new key.
  if (r && r->dh) {
    const int bound = 4 + 3 + (EVP_PKEY_get_bits(r->dh) + 7) / 8 + 7;
    if (c.room(bound, "DIFFIE_HELLMAN")) c.add(build_tlv_dh(c.at(), a->dh_group_id, r->dh));
  }
  if (a->echo && !a->echo->nosig) {
    add_echo(c, a->echo, PARAM_ECHO_RESPONSE);
    free_echo(a);
  }
  if (pt && pt->uauth.data && pt->uauth.length > 0) add_uauth_token(c, a, pt->uauth);
  // 1500 is normally left unsaid, but a caller can force it, for instance to take back a smaller
  // value announced earlier.
  if (mtu_in_range_output(a->path_mtu) && (force_path_mtu || a->path_mtu != 1500))
    add_path_mtu(c, a->path_mtu);
  add_hmac(c, a, false);
  add_signature(c, a->hi, a->hip_transform);
  if (destination) {
    // The nonce goes back as it was handed out.
    uint8_t* at = c.at();
    // Stands behind the signature, so it is not covered by it. The bytes are copied as held,
    // without conversion, so they can be compared directly when they come back.
    memcpy(at + 4, &nonce, 4);
    c.add(finish_tlv(at, PARAM_ECHO_REQUEST_NOSIG, 4));
  }
  if (a->echo && a->echo->nosig) {
    add_echo(c, a->echo, PARAM_ECHO_RESPONSE_NOSIG);
    free_echo(a);
  }

  char hit[INET6_ADDRSTRLEN], s[kSockTextMax], d[kSockTextMax];
  QVL_LOGF(QVL_LOGLEVEL_INFO, kOutputSrc, "Tx UPDATE%s%s <%s> (%d bytes): %s -> %s", label, seq_text,
           hit_text_output(a->peer_hi->hit, hit), c.len, addr_text_output(sa_output(src), s),
           addr_text_output(sa_output(dst), d));
  return hip_send(pt, buf, c.len, sa_output(src), sa_output(dst), a, retransmissions);
}

// Creates the local rekey record with a new inbound SA and the next update id; hip_send_update
// then announces it. Returns -1 without leaving a record behind if the DH key or the SA cannot be
// made.
int build_rekey(_hip_assoc* a) {
  if (!a) return -1;
  // One local rekey at a time: replacing the record would lose the SPI and the update id that the
  // peer may still acknowledge.
  if (a->rekey) {
    QVL_LOGF(QVL_LOGLEVEL_WARN, kOutputSrc, "build_rekey called with existing rekey structure");
    return -1;
  }
  auto* r = static_cast<hip_rekey*>(calloc(1, sizeof(hip_rekey)));
  if (!r) {
    QVL_LOGF(QVL_LOGLEVEL_WARN, kOutputSrc, "build_rekey malloc() error");
    return -1;
  }
  const hip_rekey* p = a->peer_rekey;
  // The peer brought a new DH value, so new keying material is derived: the index starts again at
  // 0 in the next generation.
  if (p && p->peer_dh) {
    r->keymat_index = 0;
    r->keymat_gen = static_cast<uint16_t>(a->keymat_gen + 1);
  } else {
    // Otherwise the keys come from the existing material, starting at the peer's index if it has a
    // record, else at the association's.
    r->keymat_index = p ? p->keymat_index : a->keymat_index;
    r->keymat_gen = a->keymat_gen;
    // Index 1008 still goes on with the old material; 1009 starts over with a new DH key of our
    // own.
    if (r->keymat_index > kKeymatIndexRenewDh) {
      QVL_LOGF(QVL_LOGLEVEL_INFO, kOutputSrc, "Including a new DH key in UPDATE.");
      r->keymat_index = 0;
      r->keymat_gen = static_cast<uint16_t>(a->keymat_gen + 1);
      r->dh = new_dh_parameters(a->dh_group_id);
      if (!r->dh) {
        // The record is not attached to the association yet, so a plain free is enough here.
        free(r);
        return -1;
      }
    }
  }
  r->time = now_usec_output();
  // The new inbound SA takes its keys as the record says.
  a->rekey = r;
  r->new_spi = create_inbound_sa(a, "build_rekey");
  if (r->new_spi == 0) {
    // By now the record is attached, so it has to be removed through the association.
    free_hipa_rekey(a, true);
    return -1;
  }
  r->need_ack = 1;
  // Taken only after the SA exists, so a failed attempt uses up no id. With a counter of 7 this
  // record gets 7, and the statistics below show 8, the next one.
  r->update_id = a->hi->update_id++;
  edit_hip_assoc_stats(a, [id = a->hi->update_id](hip_assoc_stats& s) { s.update_id = id; });
  return 0;
}

// Sends a signed notification without an HMAC. Returns 0 when notifications are switched off,
// which is not an error. `data` may be null if the length is 0.
int hip_send_notify(hip_proto_threadinfo* pt, _hip_assoc* a, uint16_t type, const uint8_t* data, int length) {
  if (HCNF.disable_notify) return 0;
  if (!a || !a->hi || !a->peer_hi || length < 0 || (length > 0 && !data)) return -1;
  alignas(8) uint8_t buf[kNotifyBufSize];
  composer c(buf, sizeof buf, HIP_NOTIFY, a->hi->hit, a->peer_hi->hit);
  // The signature must still fit behind the data.
  if (!c.room(4 + 4 + length + 7 + kSignatureTlvMax, "NOTIFY")) return -1;
  uint8_t* at = c.at();
  // The contents start with 2 reserved bytes and the 2-byte notify type, which are the 4 added to
  // the data length below.
  put16(at + 4, 0);
  put16(at + 6, type);
  if (length > 0) memcpy(at + 8, data, static_cast<size_t>(length));
  c.add(finish_tlv(at, PARAM_NOTIFY, 4 + length));
  add_signature(c, a->hi, a->hip_transform);
  char hit[INET6_ADDRSTRLEN], name[64], s[kSockTextMax], d[kSockTextMax];
  // Notifications answer refused packets.
  HIP_RX_LOGF(QVL_LOGLEVEL_INFO, kOutputSrc, "Tx NOTIFY <%s> [%d: %s] %s -> %s.",
              hit_text_output(a->peer_hi->hit, hit), type, notify_code_to_str(type, name, sizeof name),
              addr_text_output(sa_output(a->hi->addrs.addr), s),
              addr_text_output(sa_output(a->peer_hi->addrs.addr), d));
  // Sent without the association, so a notification is not retransmitted and does not push out the
  // stored copy of a packet still waiting for its answer.
  return hip_send(pt, buf, c.len, sa_output(a->hi->addrs.addr), sa_output(a->peer_hi->addrs.addr), nullptr,
                  0);
}

namespace {

// A CLOSE carrying `echo` as its request, or a CLOSE_ACK echoing it back.
int send_close_packet(hip_proto_threadinfo* pt, _hip_assoc* a, bool ack, hip_echo* echo, uint32_t reason) {
  alignas(8) uint8_t buf[kCloseBufSize];
  composer c(buf, sizeof buf, ack ? HIP_CLOSE_ACK : HIP_CLOSE, a->hi->hit, a->peer_hi->hit);
  add_echo(c, echo, ack ? PARAM_ECHO_RESPONSE : PARAM_ECHO_REQUEST);
  // A reason of 0 means none, and the parameter is left out.
  if (reason != 0) add_u32_tlv(c, PARAM_QVL_REASON, reason);
  add_hmac(c, a, false);
  add_signature(c, a->hi, a->hip_transform);
  char s[kSockTextMax], d[kSockTextMax];
  QVL_LOGF(QVL_LOGLEVEL_INFO, kOutputSrc, "sending CLOSE%s packet src: %s, dst: %s (%d bytes)...",
           ack ? "_ACK" : "", addr_text_output(sa_output(a->hi->addrs.addr), s),
           addr_text_output(sa_output(a->peer_hi->addrs.addr), d), c.len);
  // A CLOSE is stored for one retransmission. A CLOSE_ACK is not stored, as nothing answers it.
  return hip_send(pt, buf, c.len, sa_output(a->hi->addrs.addr), sa_output(a->peer_hi->addrs.addr), a,
                  ack ? 0 : 1);
}

}  // namespace

// The acknowledgement must return the opaque data of the CLOSE, because that is how the peer
// matches it to its request. Without such data none is sent.
int hip_send_close_ack(hip_proto_threadinfo* pt, _hip_assoc* a, const hip_echo* request) {
  if (!a || !a->hi || !a->peer_hi) return -1;
  if (!request || request->length == 0) {
    QVL_LOGF(QVL_LOGLEVEL_WARN, kOutputSrc, "CLOSE_ACK requested with no opaque data!");
    return -1;
  }
  // add_echo takes a non-const echo, so it gets a local copy; the request stays with the caller.
  hip_echo copy = *request;
  return send_close_packet(pt, a, true, &copy, 0);
}

// With `ack` it answers the CLOSE whose echo is held in the association and then drops that echo;
// `reason` is not used. Otherwise it starts a close with a new request.
int hip_send_close(hip_proto_threadinfo* pt, _hip_assoc* a, bool ack, uint32_t reason) {
  if (!a || !a->hi || !a->peer_hi) return -1;
  if (ack) {
    const int sent = hip_send_close_ack(pt, a, a->echo);
    free_echo(a);
    return sent;
  }
  // Drops an earlier echo before the pointer is overwritten below, which would otherwise leak it.
  free_echo(a);
  auto* echo = static_cast<hip_echo*>(calloc(1, sizeof(hip_echo)));
  // Four random bytes serve as the request, so an answer cannot be made up without having seen the
  // CLOSE. If the allocation failed, RAND_bytes is not reached.
  if (!echo || RAND_bytes(echo->data, 4) != 1) {
    free(echo);
    QVL_LOGF(QVL_LOGLEVEL_WARN, kOutputSrc, "Malloc err: ECHO_REQUEST");
    return -1;
  }
  echo->length = 4;
  // The association owns the echo from here on and keeps it after sending, since the
  // acknowledgement has to return the same bytes.
  a->echo = echo;
  return send_close_packet(pt, a, false, a->echo, reason);
}
