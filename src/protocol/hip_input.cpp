// Received HIP packets: the fixed header check, the rules of the parameter
// walk that every handler follows, and the verification of single
// parameters (signatures, HMACs, ENCRYPTED, HOST_ID, Diffie-Hellman values,
// transform lists) with the peer list's completion.
#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/dh.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hip/hip_assoc.h"
#include "hip/hip_cache.h"
#include "hip/hip_funcs.h"
#include "hip/hip_keymat.h"
#include "protocol/hip_input_util.h"
#include "util/hip_conf.h"
#include "util/hip_rx_log.h"
#include "util/hip_util_log.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"

namespace {
constexpr const char* kInputSrc = "protocol/hip_input";

// Covers only the types whose value has a fixed size. Any other type passes here whatever its
// length, so its handler has to check the length before it reads the value.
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

// Returns 0 and a pointer into data, so the buffer must outlive *hdr. Too few bytes or a source
// that is neither IPv4 nor IPv6 gives -1, a bad header field -2 and a non-zero checksum -4; *hdr
// is then null. The HITs are not looked at.
int hip_parse_hdr(const uint8_t* data, int length, const sockaddr* src, const sockaddr*, const hiphdr** hdr) {
  if (hdr) *hdr = nullptr;
  if (!data || length < HIP_HDR_SIZE) {
    HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputSrc,
                "Packet warning: packet length %d not large enough for HIP header", length);
    return -1;
  }
  if (!src || (src->sa_family != AF_INET && src->sa_family != AF_INET6)) return -1;
  const auto* h = reinterpret_cast<const hiphdr*>(data);
  if (h->nxt_hdr != 0 && h->nxt_hdr != HIP_NXT_HDR_NONE)
    HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputSrc, "Packet warning: nxt_hdr %u, trailing data will be ignored!",
                h->nxt_hdr);
  // The walk over the parameters takes its end from hdr_len, so the length it announces must lie
  // within the bytes received. hdr_len counts 8-byte units without the first one: 4 means 40
  // bytes. A datagram longer than that is accepted.
  if (h->hdr_len < HIP_HDR_LEN_MIN || hip_packet_length(h) > length) {
    HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputSrc, "Packet error: hdr_len %u", h->hdr_len);
    return -2;
  }
  if (h->packet_type < HIP_I1 || h->packet_type > HIP_TYPE_MAX) {
    HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputSrc, "Packet error: type %u", h->packet_type);
    return -2;
  }
  // The version is in the high four bits: 0x11 splits into version 1 and reserved 1. Only the
  // version can reject the packet; an unexpected reserved value is logged and let through.
  const unsigned version = h->ver_res >> 4, reserved = h->ver_res & 0x0f;
  if (version != HIP_VERSION) {
    HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputSrc, "Packet error: version %u res %u", version, reserved);
    return -2;
  }
  if (reserved != 1)
    HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputSrc,
                "Packet warning: version %u res %u, unknown reserved bits set in HIP header!", version,
                reserved);
  const uint16_t control = ntohs(h->control);
  if (control != 0 && control != HIP_CONTROL_PROBE)
    HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputSrc, "Ignoring control bits 0x%x in the HIP header.", control);
  if (h->checksum != 0) {
    HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputSrc,
                "HIP header encapsulated in UDP contains a non-zero checksum 0x%x", ntohs(h->checksum));
    return -4;
  }
  if (hdr) *hdr = h;
  return 0;
}

// The order rule binds only types within the ordered range; types outside it may come anywhere.
// Equal neighbours pass, so a handler that cannot take a parameter twice must notice that itself.
// A last_type of 0 stands for the first parameter, and an empty value is refused for every type.
bool check_tlv_type_length(uint16_t type, uint16_t length, uint16_t last_type, const char* packet_name) {
  if (last_type != 0 && type >= PARAM_ORDERED_MIN && type <= PARAM_ORDERED_MAX && type < last_type) {
    HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputSrc, "Out of order TLV parameter, (%d > %d) malformed %s packet.",
                last_type, type, packet_name);
    return false;
  }
  if (length == 0 || !exact_length_ok(type, length)) {
    HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputSrc, "TLV parameter %d has invalid length %d malformed %s packet.",
                type, length, packet_name);
    return false;
  }
  return true;
}

// The lowest bit of the type is the critical bit: an unknown type 129 returns true and the caller
// must drop the packet, while 128 returns false and may be skipped.
bool check_tlv_unknown_critical(uint16_t type, uint16_t length) {
  HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputSrc, "Unknown TLV type %d, length %d.", type, length);
  if ((type & 1) == 0) return false;
  HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputSrc, "Unknown TLV has critical bit set, dropping packet.");
  return true;
}

// Start with *tlv null and pass the same pointer back to advance. False means either the end of
// the packet or a broken parameter, and only *malformed tells them apart, so a caller that passes
// no flag cannot see the difference. On false *tlv keeps its old value.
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
      HIP_RX_LOGF_AS(
          QVL_LOGLEVEL_WARN, kInputSrc, caller,
          "%s: previous TLV tells us to read past the end of the data, (%zd > %zd) malformed packet.", caller,
          reach, end);
      if (malformed) *malformed = true;
      return false;
    }
    // The order check needs the type before this one. Reading it from the current parameter means
    // the walk keeps no state besides the caller's pointer.
    last_type = tlv_type(*tlv);
    next = at + tlv_length_to_parameter_length(tlv_len(*tlv));
  }
  // The regular end of the packet: false, with *malformed still false.
  if (next >= end) return false;
  const auto* cand = reinterpret_cast<const tlv_head*>(start + next);
  // The length field may be read only if the head itself fits; otherwise the end of the head
  // serves as the reach. A parameter of 16 bytes at offset 40 of a 48-byte packet reaches 56 and
  // is refused.
  const ptrdiff_t reach = next + static_cast<ptrdiff_t>(sizeof(tlv_head)) > end
                              ? next + static_cast<ptrdiff_t>(sizeof(tlv_head))
                              : next + tlv_length_to_parameter_length(tlv_len(cand));
  if (reach > end) {
    HIP_RX_LOGF_AS(QVL_LOGLEVEL_WARN, kInputSrc, caller,
                   "%s: TLV tells us to read past the end of the data, (%zd > %zd) malformed packet.", caller,
                   reach, end);
    if (malformed) *malformed = true;
    return false;
  }
  if (!check_tlv_type_length(tlv_type(cand), tlv_len(cand), last_type,
                             hip_packet_type_name(hdr->packet_type))) {
    if (malformed) *malformed = true;
    return false;
  }
  *tlv = cand;
  return true;
}

// ---------------------------------------------------------------------------
// Verification of single parameters and the negotiations that follow them.

namespace {

// Reports the oldest queued OpenSSL error and drops the rest, so that a later failure is not
// logged with a stale reason. The text is valid until the next call on the same thread.
const char* ssl_error_text_input() {
  static thread_local char text[256];
  const unsigned long e = ERR_get_error();
  ERR_error_string_n(e, text, sizeof(text));
  ERR_clear_error();
  return text;
}

const char* sig_alg_name(uint8_t algorithm) {
  return algorithm == HI_ALG_DSA ? "DSA" : algorithm == HI_ALG_RSA ? "RSA" : "UNKNOWN";
}

// s_addr is in network order, so its first byte in memory is the leading octet on any host: 10 for
// 10.0.0.0.
uint8_t lsi_prefix_octet() {
  return reinterpret_cast<const uint8_t*>(&HCNF.lsi_prefix.s_addr)[0];
}

// A zero LSI means none is assigned, and it fails even if the configured prefix octet is 0.
bool lsi_in_prefix(in_addr lsi) {
  return lsi.s_addr != 0 && reinterpret_cast<const uint8_t*>(&lsi.s_addr)[0] == lsi_prefix_octet();
}

}  // namespace

// The digest follows the negotiated transform. With 0, when none has been chosen, the first
// configured one decides.
const EVP_MD* hip_signature_md(uint16_t hip_transform) {
  return get_transform_md(hip_transform ? hip_transform : HCNF.hip_transforms[0]);
}

// Rebuilds in out the bytes the signature was made over: the header as it stood before the
// signature was added, then the parameters in front of it. Returns their length, or -1 on unusable
// arguments. sig must point into the packet of hdr. The packet itself is not changed, since the
// fields are reset in the copy.
int hip_signature_data(const hiphdr* hdr, const tlv_head* sig, uint8_t* out, int capacity,
                       const char* caller) {
  if (!hdr || !sig || !out || capacity < HIP_HDR_SIZE) return -1;
  const ptrdiff_t sig_at = bytes(sig) - bytes(hdr);
  // hdr_len can only express multiples of 8, and the signature cannot start inside the fixed
  // header.
  if (sig_at < HIP_HDR_SIZE || sig_at % 8 != 0) return -1;
  const bool sig2 = tlv_type(sig) == PARAM_HIP_SIGNATURE_2;
  auto* copy = reinterpret_cast<hiphdr*>(out);
  memcpy(copy, hdr, HIP_HDR_SIZE);
  copy->checksum = 0;
  // The signed header ends where the signature starts: at offset 120 the length becomes 120 / 8 -
  // 1 = 14.
  copy->hdr_len = static_cast<uint8_t>(sig_at / 8 - 1);
  if (sig2) {
    copy->control = htons(ntohs(copy->control) & ~HIP_CONTROL_PROBE);
    copy->hit_rcvr = in6_addr{};
  }
  int len = HIP_HDR_SIZE;
  const tlv_head* tlv = nullptr;
  // A malformed parameter also ends the loop, with no error of its own: the data is then shorter
  // than what was signed.
  while (hip_next_tlv(hdr, &tlv, caller)) {
    const ptrdiff_t at = bytes(tlv) - bytes(hdr);
    if (at >= sig_at) break;
    const int size = tlv_length_to_parameter_length(tlv_len(tlv));
    // A parameter that reaches into the signature is not covered whole:
    // the data stays short and the verification fails.
    if (at + size > sig_at || len + size > capacity) break;
    memcpy(out + len, tlv, static_cast<size_t>(size));
    if (sig2 && tlv_type(tlv) == PARAM_PUZZLE) {
      auto* puzzle = reinterpret_cast<tlv_puzzle*>(out + len);
      puzzle->opaque = 0;
      memset(puzzle->i, 0, sizeof puzzle->i);
    }
    len += size;
  }
  return len;
}

// Returns 0 only for a signature that verifies, -1 for everything else. The key decides which
// algorithm is used; the algorithm byte of the packet only goes into the log lines.
int validate_signature(uint16_t hip_transform, const hiphdr* hdr, const tlv_hip_sig* sig, EVP_PKEY* key) {
  if (!hdr || !sig || !key) return -1;
  const uint16_t length = tlv_len(&sig->head);
  const char* type_name = hip_packet_type_name(hdr->packet_type);
  char param_name[64];
  snprintf(param_name, sizeof param_name, "%s", tlv_type_name(sig->head.type));
  const char* alg = sig_alg_name(sig->algorithm);
  // The value is one algorithm byte followed by the signature, so fewer than 2 bytes leave nothing
  // to verify.
  if (length < 2) return -1;
  uint8_t data[HIP_SIGNED_DATA_MAX];
  const int covered = hip_signature_data(hdr, &sig->head, data, sizeof data, __func__);
  if (covered < 0) return -1;
  const EVP_MD* md = hip_signature_md(hip_transform);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx || EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key) != 1 ||
      EVP_DigestVerifyUpdate(ctx, data, HIP_HDR_SIZE) != 1) {
    HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputSrc, "%s %s error with verifying %s signature: %s", type_name,
                param_name, alg, ssl_error_text_input());
    EVP_MD_CTX_free(ctx);
    return -1;
  }
  if (covered > HIP_HDR_SIZE &&
      EVP_DigestVerifyUpdate(ctx, data + HIP_HDR_SIZE, covered - HIP_HDR_SIZE) != 1) {
    HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputSrc, "Error signing signature TLV: %s", ssl_error_text_input());
    EVP_MD_CTX_free(ctx);
    return -1;
  }
  // Without the algorithm byte: a length of 129 holds a 128-byte signature.
  const int sig_len = length - 1;
  // 1 is a match, 0 a signature that does not fit the data, and anything else a failure inside
  // OpenSSL. The last two differ only in what is logged.
  const int rc = EVP_DigestVerifyFinal(ctx, sig->signature, static_cast<size_t>(sig_len));
  EVP_MD_CTX_free(ctx);
  if (rc == 1) return 0;
  char hit[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, &hdr->hit_sndr, hit, sizeof hit);
  if (rc == 0)
    HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputSrc,
                "%s <%s> %s incorrect %s signature. key=%s hip_transform=%u len=%d, err=%s", type_name, hit,
                param_name, alg, evp_pkey_type(key), hip_transform, sig_len, ssl_error_text_input());
  else
    HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputSrc, "%s <%s> %s error with verifying %s signature: %s", type_name,
                hit, param_name, alg, ssl_error_text_input());
  return -1;
}

// Computes the HMAC over the packet up to the parameter and compares it with the received one; 0
// means they match. HMAC_2 also brings in the peer's host identity, so a->peer_hi has to be set by
// then. The association's keys must already exist.
int validate_hmac(const hiphdr* hdr, const tlv_hmac* hmac, _hip_assoc* a) {
  if (!hdr || !hmac || !a) return -1;
  const bool hmac2 = tlv_type(&hmac->head) == PARAM_HMAC_2;
  const uint8_t* key = get_key(a, HIP_KEY_INTEGRITY, true);
  const int key_len = auth_key_len(a->hip_transform);
  uint8_t computed[EVP_MAX_MD_SIZE];
  unsigned computed_len = sizeof computed;
  // A suite without a hash has no HMAC: nothing of the packet would be
  // compared, so the check fails instead of passing on zero bytes.
  if (!build_hmac(a->hip_transform, hmac2 ? a->peer_hi : nullptr, bytes(hdr), bytes(hmac), key, key_len,
                  computed, &computed_len) ||
      computed_len == 0)
    return -1;
  const int length = tlv_len(&hmac->head);
  // The length check of the walk accepts 20 or 32 whatever the suite. A 20-byte value for a suite
  // with a 32-byte digest is stopped here, before the pointer below would land in front of the
  // value.
  if (length < static_cast<int>(computed_len)) {
    HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputSrc, "%s: hmac_len - hmac_md_len < 0: (%d - %d) ", __func__, length,
                static_cast<int>(computed_len));
    return -1;
  }
  // The digest sits at the end of the value: with a length of 32 and a 20-byte digest the
  // comparison starts at byte 12.
  const uint8_t* received = hmac->hmac + length - computed_len;
  if (hip_secret_equal(computed, received, computed_len)) return 0;
  HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputSrc, "computed hmac: (%d) ", static_cast<int>(computed_len));
  if (HIP_RX_LOGF_ON(QVL_LOGLEVEL_TRACE, kInputSrc)) print_hex(computed, computed_len);
  HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputSrc, "\n    received hmac: (%d) ", length);
  if (HIP_RX_LOGF_ON(QVL_LOGLEVEL_TRACE, kInputSrc)) print_hex(hmac->hmac, static_cast<size_t>(length));
  return -1;
}

// With keyed false the check fails without touching keys, which may then be null. A failure is
// logged and, if notify_to is set, answered with a NOTIFY. The caller must have established that
// the parameter is an HMAC, as it is cast without a look at its type.
bool peer_auth::hmac_ok(const hiphdr* hdr, const tlv_head* hmac, _hip_assoc* keys, bool keyed) const {
  if (keyed && validate_hmac(hdr, reinterpret_cast<const tlv_hmac*>(hmac), keys) == 0) return true;
  HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputSrc, "%s", hmac_failed_line);
  if (notify_to) hip_send_notify(pt, notify_to, NOTIFY_HMAC_FAILED, nullptr, 0);
  return false;
}

// A missing key fails in two ways. With log_missing_key set it is logged and no NOTIFY goes out;
// otherwise validate_signature refuses the null key and the peer is notified like for a wrong
// signature, provided notify_to is set.
bool peer_auth::signature_ok(const hiphdr* hdr, const tlv_head* sig, uint16_t transform,
                             const _hi_node* peer) const {
  EVP_PKEY* key = peer ? peer->key : nullptr;
  if (!key && log_missing_key) {
    HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputSrc,
                "Received signature parameter without any Host Identity context for verification.");
    return false;
  }
  if (validate_signature(transform, hdr, reinterpret_cast<const tlv_hip_sig*>(sig), key) == 0) return true;
  if (notify_to) hip_send_notify(pt, notify_to, NOTIFY_AUTHENTICATION_FAILED, nullptr, 0);
  return false;
}

// Returns a malloc'ed buffer that the caller must free, or null with *plain_len at 0. Cipher
// padding is off, so any padding the sender added is still in the result and counted in
// *plain_len.
uint8_t* decrypt_encrypted_tlv(_hip_assoc* a, const tlv_encrypted* enc, int* plain_len) {
  if (plain_len) *plain_len = 0;
  if (!a || !enc || !plain_len) return nullptr;
  const EVP_CIPHER* cipher = get_hip_cipher_type(a);
  const int iv_len = enc_iv_len(a->hip_transform);
  const int length = tlv_len(&enc->head);
  // The value holds 4 reserved bytes, the IV and at least 8 bytes of data: with a 16-byte IV the
  // minimum is 28. This also keeps data_len positive below.
  if (!cipher || iv_len < 0 || length < iv_len + 12) return nullptr;
  const uint8_t* iv = enc->iv_and_data;
  const uint8_t* data = iv + iv_len;
  // A length of 52 with a 16-byte IV leaves 52 - 4 - 16 = 32 bytes of ciphertext.
  const int data_len = length - 4 - iv_len;
  const uint8_t* key = get_key(a, HIP_KEY_ENCRYPTION, true);
  auto* plain = static_cast<uint8_t*>(malloc(static_cast<size_t>(data_len) + EVP_MAX_BLOCK_LENGTH));
  EVP_CIPHER_CTX* ctx = plain ? EVP_CIPHER_CTX_new() : nullptr;
  int n = 0;
  int tail = 0;
  const char* error = !plain ? "malloc" : !ctx ? "cipher context" : nullptr;
  // With padding off, ciphertext that is not a whole number of blocks makes the final step fail. A
  // suite without an IV passes null instead of a pointer to the data.
  if (!error &&
      (EVP_DecryptInit_ex(ctx, cipher, nullptr, key, iv_len ? iv : nullptr) != 1 ||
       EVP_CIPHER_CTX_set_padding(ctx, 0) != 1 || EVP_DecryptUpdate(ctx, plain, &n, data, data_len) != 1 ||
       EVP_DecryptFinal_ex(ctx, plain + n, &tail) != 1))
    error = "decryption";
  EVP_CIPHER_CTX_free(ctx);
  if (error) {
    HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputSrc, "decrypt_encrypt_tlv failed: %s (%s)", error,
                ssl_error_text_input());
    free(plain);
    return nullptr;
  }
  *plain_len = n + tail;
  return plain;
}

int handle_hi(_hi_node** node, const tlv_host_id* host_id) {
  if (!node || !host_id) return -1;
  const unsigned length = tlv_len(&host_id->head);
  // Must come before the fields of host_id are read, as they might lie beyond the parameter.
  if (length < sizeof(tlv_host_id)) {
    HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputSrc,
                "can't cast data to tlv_host_id (size %zu) because we only have %u bytes",
                sizeof(tlv_host_id), length);
    return -1;
  }
  // The top 4 bits are the type of the domain identifier, the low 12 its length: 0x1010 is type 1
  // with 16 bytes.
  const uint16_t di = ntohs(host_id->di_type_length);
  // hi_length includes the 4 bytes of flags, protocol and algorithm in front of the key, so 136
  // means 132 key bytes. The last argument is what the parameter really has left after its 8 fixed
  // bytes, against which the two claimed lengths can be held.
  const int rc =
      key_data_to_hi(bytes(host_id) + sizeof(tlv_host_id), host_id->algorithm,
                     static_cast<int>(ntohs(host_id->hi_length)) - 4, static_cast<uint8_t>(di >> 12),
                     di & 0x0fff, node, static_cast<int>(length) - 8);
  return rc < 0 ? rc : 0;
}

// Loads the peer's public value; when the parameter offers two, the higher supported group wins.
// Each value is a group byte, a 2-byte length and the number itself. *key_out must be null or a
// key the caller owns, because it is freed and replaced on success; on failure both outputs stay
// as they were.
int handle_dh(const tlv_diffie_hellman* dh, uint8_t* group_out, EVP_PKEY** key_out) {
  if (!dh || !group_out || !key_out) return -1;
  const int length = tlv_len(&dh->head);
  const uint8_t* v = tlv_value(&dh->head);
  // An empty value names no group: nothing past it is read.
  uint8_t group = length >= 1 ? v[0] : 0;
  if (group < 1 || group > 6) {
    HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputSrc, "DH group unsupported %d", group);
    return -1;
  }
  // Below 3 bytes the length field is not complete, so it is not read and the check that follows
  // refuses the parameter.
  int pub_len = length >= 3 ? pkt_rd16(v + 1) : 0;
  if (length < 3 || 3 + pub_len > length) {
    HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputSrc,
                "Error: public key length specified (%d) was longer than TLV length!", pub_len);
    return -1;
  }
  const uint8_t* pub = v + 3;
  const int second = 3 + pub_len;
  // Bytes after the first value are taken as a second one. With 192 bytes in the first, it starts
  // at offset 195. An unsupported group there is only logged, and one that is not higher than the
  // first is passed over without checking its length.
  if (length > second) {
    const uint8_t group2 = v[second];
    if (group2 == 0 || group2 > 6) {
      HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputSrc, "Warning: DH group of second DH value is unsupported %d",
                  group2);
    } else if (group2 > group) {
      const int len2 = length >= second + 3 ? pkt_rd16(v + second + 1) : 0;
      if (length < second + 3 || second + 3 + len2 > length) {
        HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputSrc,
                    "Error: second public key length specified (%d) was longer than TLV length!", len2);
        return -1;
      }
      group = group2;
      pub = v + second + 3;
      pub_len = len2;
    }
  }
  const char* name = get_dh_group_name(group);
  EVP_PKEY* key = nullptr;
  BIGNUM* y = BN_bin2bn(pub, pub_len, nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* ctx = nullptr;
  // The steps stop at the first failure, leaving later pointers null; the free calls below accept
  // null, so one cleanup serves every outcome.
  bool ok =
      name && y && bld && OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, name, 0) == 1 &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PUB_KEY, y) == 1 &&
      (params = OSSL_PARAM_BLD_to_param(bld)) && (ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr)) &&
      EVP_PKEY_fromdata_init(ctx) == 1 && EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
  EVP_PKEY_CTX_free(ctx);
  // The context is freed once more further down; without the reset a failed load would free it
  // twice.
  ctx = nullptr;
  // The check for these safe-prime groups: a value outside 2..p-2 (0, 1,
  // p-1 or beyond the prime) gives a secret an attacker can predict. Any
  // other value has order q or 2q (p = 2q + 1), so at most the private
  // exponent's lowest bit could leak; the full subgroup test (y^q mod p,
  // an exponentiation with the prime's length) would cost nine times the
  // derivation and guard nothing more. derive_hip_secret relies on it.
  if (ok) {
    ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    ok = ctx && EVP_PKEY_public_check_quick(ctx) == 1;
  }
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(y);
  if (!ok) {
    HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputSrc, "%s: failed to load peer DH public key: %s", "handle_dh",
                ssl_error_text_input());
    EVP_PKEY_free(key);
    return -1;
  }
  // The old key goes only now that the new one has passed its check.
  EVP_PKEY_free(*key_out);
  *key_out = key;
  *group_out = group;
  return 0;
}

// Needs a->dh and a->peer_dh. There is no result to test: on failure the line is logged and
// a->dh_secret keeps what it held before, possibly from an earlier exchange.
void derive_hip_secret(_hip_assoc* a, const char* caller) {
  if (!a) return;
  if (!caller) caller = __func__;
  EVP_PKEY_CTX* ctx = a->dh ? EVP_PKEY_CTX_new_from_pkey(nullptr, a->dh, nullptr) : nullptr;
  // The first derive call only asks for the size, the second fills the buffer. Padding keeps
  // leading zero bytes, so both sides feed the same number of bytes into the keys: a 1536-bit
  // group gives 192 bytes even if the first is zero.
  size_t len = 0;
  uint8_t* secret = nullptr;
  // The peer's value was held to 2..p-2 when handle_dh loaded it: no second,
  // full-length check here.
  bool ok = ctx && a->peer_dh && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_CTX_set_dh_pad(ctx, 1) == 1 &&
            EVP_PKEY_derive_set_peer_ex(ctx, a->peer_dh, 0) == 1 &&
            EVP_PKEY_derive(ctx, nullptr, &len) == 1 && len > 0 &&
            (secret = static_cast<uint8_t*>(malloc(len))) && EVP_PKEY_derive(ctx, secret, &len) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) {
    HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputSrc, "%s failed to derive DH secret: %s", caller,
                ssl_error_text_input());
    free(secret);
    return;
  }
  // Clears the old secret before releasing it, so dh_secret_len must still be the old length at
  // this point.
  if (a->dh_secret) OPENSSL_clear_free(a->dh_secret, a->dh_secret_len);
  a->dh_secret = secret;
  a->dh_secret_len = static_cast<uint32_t>(len);
}

// Chooses the first entry of the peer's list that is available locally, so the peer's order
// decides. length is in bytes, and an odd last byte is ignored. Returns 0 with the choice stored
// in the association, or -1 with it left at 0.
int handle_transforms(_hip_assoc* a, const uint16_t* list, int length, bool esp) {
  if (!a) return -1;
  const int count = list && length > 0 ? length / 2 : 0;
  // Too many entries bring only a warning; the loop still goes through all of them.
  if (count > HIP_TRANSFORMS_MAX - 1)
    HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputSrc,
                "Warning: There are %d transforms present but the maximum number is %d.", count,
                HIP_TRANSFORMS_MAX - 1);
  uint16_t& chosen = esp ? a->esp_transform : a->hip_transform;
  chosen = 0;
  for (int i = 0; i < count; ++i) {
    // Copied out because the list may lie unaligned in the packet.
    uint16_t id;
    memcpy(&id, list + i, sizeof id);
    id = ntohs(id);
    // HIP and ESP suites share one bit mask, with the ESP ones shifted up by ESP_TRANSFORM_BIT.
    // Without this limit a large HIP number would test an ESP bit, or shift past the mask.
    if (id == 0 || id >= ESP_TRANSFORM_BIT) {
      HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputSrc, "Ignoring invalid transform (%d).", id);
      continue;
    }
    const unsigned bit = esp ? ESP_TRANSFORM_BIT + id : id;
    if (a->available_transforms & (1u << bit)) {
      chosen = id;
      return 0;
    }
  }
  HIP_RX_LOGF(
      QVL_LOGLEVEL_WARN, kInputSrc,
      "Couldn't find a suitable %s transform.  This error could indicate that hip.conf was not successfully "
      "loaded.",
      esp ? "ESP" : "HIP");
  return -1;
}

// Exchanges what the association's peer and its list entry know of each other, then makes sure the
// peer has an LSI: its own or the entry's, else one from an entry of the same name, else one
// derived from the HIT. It may free a list entry, so callers must not keep pointers to entries
// with a zero HIT across the call.
void update_peer_list(_hip_assoc* a) {
  if (!a || !a->peer_hi) return;
  _hi_node* peer = a->peer_hi;
  _hi_node* entry = find_host_identity(peer_hi_head, &peer->hit);
  if (entry) {
    if (lsi_in_prefix(entry->lsi) && !lsi_in_prefix(peer->lsi)) peer->lsi = entry->lsi;
    if (entry->algorithm == HI_ALG_UNKNOWN) entry->algorithm = peer->algorithm;
    // A name the entry already has is kept; a longer one from the peer is cut to HI_NAME_MAX.
    if (entry->name_len <= 0 && peer->name_len > 0) {
      const int n = peer->name_len > HI_NAME_MAX ? HI_NAME_MAX : peer->name_len;
      memset(entry->name, 0, sizeof entry->name);
      memcpy(entry->name, peer->name, static_cast<size_t>(n));
      entry->name_len = n;
    }
  } else {
    // The I1 handler adds every peer it talks to; without an entry the
    // association still gets an LSI, and the list is left alone.
    HIP_RX_LOGF(QVL_LOGLEVEL_DEBUG, kInputSrc, "%s: peer is not in the peer list", __func__);
  }
  if (lsi_in_prefix(peer->lsi)) return;
  if (peer->name_len > 0) {
    // link addresses the pointer that leads to n, so the head of the list and a later entry are
    // unlinked in the same way.
    _hi_node** link = &peer_hi_head;
    for (_hi_node* n = peer_hi_head; n; link = &n->next, n = n->next) {
      if (n == entry || n->name_len != peer->name_len || memcmp(n->name, peer->name, n->name_len) != 0 ||
          !lsi_in_prefix(n->lsi))
        continue;
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &n->lsi, text, sizeof text);
      HIP_RX_LOGF(QVL_LOGLEVEL_INFO, kInputSrc, "Found LSI %s for this association.", text);
      peer->lsi = n->lsi;
      if (entry) entry->lsi = n->lsi;
      // An entry with a zero HIT holds a name and LSI but no identity. Its LSI now belongs to the
      // peer, so it is removed; the return right after keeps the loop from stepping on from the
      // freed node.
      if (hit_is_zero(n->hit)) {
        *link = n->next;
        n->next = nullptr;
        free_hi_node(n);
      }
      return;
    }
  }
  // The prefix octet followed by the last three bytes of the HIT: prefix 10 and a HIT ending in 01
  // 02 03 give 10.1.2.3. The same HIT yields the same LSI again as long as the prefix stays.
  auto* b = reinterpret_cast<uint8_t*>(&peer->lsi.s_addr);
  b[0] = lsi_prefix_octet();
  memcpy(b + 1, &peer->hit.s6_addr[13], 3);
  if (entry) entry->lsi = peer->lsi;
}
