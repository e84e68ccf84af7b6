// Received UPDATEs: keep-alives, rekeys, the peer's new addresses with
// their address checks, NAT port changes and the peer's user token; the end
// of a rekey once both sides have new SPIs, and the single-SA rebuilds that
// SPI and address changes need. Protocol thread only.
#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <tuple>
#include <utility>

#include "hip/hip_addr.h"
#include "hip/hip_assoc.h"
#include "hip/hip_funcs.h"
#include "hip/hip_keymat.h"
#include "hip/hip_plugin_calls.h"
#include "protocol/hip_addr_text.h"
#include "protocol/hip_input_util.h"
#include "protocol/hip_thread.h"
#include "usermode/hip_bw.h"
#include "usermode/hip_sadb.h"
#include "util/hip_assoc_stats.h"
#include "util/hip_conf.h"
#include "util/hip_rx_log.h"
#include "util/hip_util_log.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"
#include "vantor-common/qvl-basic/time/timeutils.h"

namespace {
constexpr const char* kInputUpdateSrc = "protocol/hip_input";
// Bounds the pointer array in update_scratch. Locators past the eighth are still checked for
// length by the parser, then counted and dropped.
constexpr int kInputUpdateLocatorsMax = 8;
// Bytes in a locator before its address words. The length field inside the locator counts the
// 4-byte words after this head, so a locator with length 4 takes 8 + 16 = 24 bytes and one with
// length 5 takes 28.
constexpr int kLocatorHead = 8;
// Upper bound in bytes for a decrypted user token. A longer one is wiped and skipped, and the rest
// of the UPDATE still counts.
constexpr int kUauthMax = 1024;
// Most bytes of an unsupported locator that are quoted back in the NOTIFY: five words, enough for
// a 4-byte SPI and a 16-byte address.
constexpr int kNotifyLocatorMax = 20;
constexpr int kInterfaceMtu = 1500;
constexpr const char* kErrorReason = "Error while processing UPDATE, dropping.";
constexpr const char* kRekeyReason = "Problem with UPDATE rekey processing.";
constexpr const char* kReaddressReason = "Problem with UPDATE readdress processing.";

// One reading of this clock is taken per UPDATE and passed around as `now`. handle_locators
// compares it for equality, so a second reading must not take its place there.
uint64_t now_usec_input_update() {
  return static_cast<uint64_t>(get_monotonic_time());
}

sockaddr* sa_mut(sockaddr_in6& s) {
  return reinterpret_cast<sockaddr*>(&s);
}

// Fills the caller's reason buffer, which must hold HIP_REASON_MAX bytes. With a null buffer
// nothing is written, and the length is left as it was.
void write_reason(char* reason, int* reason_len, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void write_reason(char* reason, int* reason_len, const char* format, ...) {
  if (!reason) return;
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(reason, HIP_REASON_MAX, format, args);
  va_end(args);
  // vsnprintf returns the length the whole text would have needed, not what was stored. A text
  // that is cut off is therefore reported as HIP_REASON_MAX - 1, and a format error as 0, so the
  // length never points past the buffer.
  if (reason_len) *reason_len = n < 0 ? 0 : n >= HIP_REASON_MAX ? HIP_REASON_MAX - 1 : n;
}

// The port stays in network byte order, so the result is good for comparing with another port_of()
// or with 0, and for set_port(), but not for printing.
uint16_t port_of(const sockaddr_in6& s) {
  return s.sin6_family == AF_INET ? reinterpret_cast<const sockaddr_in*>(&s)->sin_port : s.sin6_port;
}

// The family already stored in the address picks the field, so it must be set before the port is.
void set_port(sockaddr_in6& s, uint16_t port) {
  if (s.sin6_family == AF_INET)
    reinterpret_cast<sockaddr_in*>(&s)->sin_port = port;
  else
    s.sin6_port = port;
}

// A 16-byte locator address as a socket address: ::ffff:a.b.c.d is IPv4.
sockaddr_in6 locator_address(const uint8_t* bytes) {
  sockaddr_in6 out{};
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (memcmp(bytes, mapped, sizeof mapped) == 0) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
    v4->sin_family = AF_INET;
    memcpy(&v4->sin_addr, bytes + 12, 4);
  } else {
    out.sin6_family = AF_INET6;
    memcpy(&out.sin6_addr, bytes, 16);
  }
  return out;
}

// Addresses no peer can be reached at.
bool unusable_address(const sockaddr_in6& s) {
  if (s.sin6_family == AF_INET) {
    const auto* b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(&s)->sin_addr);
    const bool zero = b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0;
    const bool broadcast = b[0] == 0xff && b[1] == 0xff && b[2] == 0xff && b[3] == 0xff;
    // The mask keeps the top four bits, which catches IPv4 multicast: 224 (0xe0) up to 239 (0xef)
    // both give 0xe0, while 223 (0xdf) gives 0xd0 and passes.
    if ((b[0] & 0xf0) == 0xe0 || zero || broadcast) return true;
  } else {
    if (s.sin6_addr.s6_addr[0] == 0xff || IN6_IS_ADDR_UNSPECIFIED(&s.sin6_addr)) return true;
  }
  return is_loopback_local_lsi(sa(s));
}

// The record must start zeroed: new_spi 0, need_ack 0 and a null key are read elsewhere as no new
// SPI, no ACK awaited and no Diffie-Hellman key. Returns null when memory runs out, which the
// callers check.
hip_rekey* new_rekey() {
  return static_cast<hip_rekey*>(calloc(1, sizeof(hip_rekey)));
}

// What one UPDATE carries, gathered before anything is changed.
struct update_scratch {
  hip_rekey peer{};  // the peer rekey record to be (its key owned here)
  bool esp_info = false;
  bool seq = false;
  bool repeated = false;     // SEQ equal to the last one received
  bool acked = false;        // an ACK ended the wait of the local record
  bool ack_matched = false;  // an ACK named the local record's id
  bool echo_seen = false;
  hip_echo echo{};  // the peer's ECHO_REQUEST
  // These point into the received packet and are not copies, so the packet must outlive the
  // scratch.
  const locator* locators[kInputUpdateLocatorsMax] = {};
  int locator_count = 0;
  bool nonce_seen = false;
  uint32_t nonce = 0;
  bool path_mtu_seen = false;
  unsigned path_mtu = 0;
  uint8_t* uauth = nullptr;
  int uauth_len = 0;

  update_scratch() = default;
  update_scratch(const update_scratch&) = delete;
  update_scratch& operator=(const update_scratch&) = delete;
  // Frees what no one took over. take_peer_rekey and take_uauth set the pointers they move to
  // null, and without that the association would be left holding freed memory.
  ~update_scratch() {
    EVP_PKEY_free(peer.peer_dh);
    drop_uauth();
  }
  // Wipes the token before its memory is returned, then clears pointer and length so that a second
  // call does nothing.
  void drop_uauth() {
    if (uauth) {
      OPENSSL_cleanse(uauth, static_cast<size_t>(uauth_len));
      free(uauth);
    }
    uauth = nullptr;
    uauth_len = 0;
  }
};

// Walks the packet twice: verify() checks who sent it, then param() gathers the contents into the
// scratch. The association is changed in accept(), after both walks have passed.
class update_parser {
 public:
  update_parser(hip_proto_threadinfo* pt, const hiphdr* hdr, _hip_assoc* a, update_scratch& s)
      : pt_(pt), hdr_(hdr), a_(a), s_(s) {}

  bool parse() {
    if (!verify()) return false;
    const tlv_head* t = nullptr;
    bool malformed = false;
    while (hip_next_tlv(hdr_, &t, "hip_parse_update", &malformed))
      if (!param(t)) return false;
    // The walk ends the same way at the end of the packet and at a broken parameter; the flag
    // tells the two apart.
    if (malformed) return false;
    // A new Diffie-Hellman key yields new key material, which hip_finish_rekey draws from index 0.
    // A peer that sends a key with another index would draw different keys, so the packet is
    // refused.
    if (s_.peer.peer_dh && s_.peer.keymat_index != 0) {
      HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputUpdateSrc, "Diffie-Hellman found in UPDATE, but keymat_index=%d.",
                  s_.peer.keymat_index);
      return false;
    }
    return accept();
  }

 private:
  // Only the HMAC and the signature are looked at until the signature holds.
  bool verify() {
    const peer_auth auth(pt_, a_);
    const tlv_head* t = nullptr;
    bool malformed = false;
    while (hip_next_tlv(hdr_, &t, "hip_parse_update", &malformed)) {
      const uint16_t type = tlv_type(t);
      if (type == PARAM_HMAC) {
        if (!auth.hmac_ok(hdr_, t, a_)) return false;
      } else if (type == PARAM_HIP_SIGNATURE) {
        // The walk ends here with the signature's verdict. Parameters that follow the signature
        // are not looked at in this pass.
        return auth.signature_ok(hdr_, t, a_->hip_transform, a_->peer_hi);
      }
    }
    // Reached when the walk ends without a signature: an unsigned UPDATE is refused.
    return false;
  }

  // False refuses the whole UPDATE; true with nothing recorded means the parameter is ignored and
  // the others still count. Example with spi_out 0x1111, as old/new: 0x1111/0x2222 is a rekey,
  // 0x1111/0x1111 a keep-alive, 0x1111/0 is just logged, 0/0x2222 is just logged, and
  // 0x3333/0x4444 refuses the packet.
  bool esp_info(const tlv_head* t) {
    // The three values must be there before any is read.
    if (tlv_len(t) < 12) {
      HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputUpdateSrc, "ESP_INFO has wrong length %d.", tlv_len(t));
      HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputUpdateSrc, "Error with ESP_INFO.");
      return false;
    }
    const auto* info = reinterpret_cast<const tlv_esp_info*>(t);
    // Both stay in network byte order, as spi_out is held, so they can be compared directly. ntohl
    // is needed for the log lines alone.
    const uint32_t old_spi = info->old_spi, new_spi = info->new_spi;
    auto record = [&] {
      s_.peer.keymat_index = ntohs(info->keymat_index);
      s_.peer.new_spi = new_spi;
      s_.esp_info = true;
    };
    if (old_spi == 0 && new_spi != 0) {
      HIP_RX_LOGF(
          QVL_LOGLEVEL_WARN, kInputUpdateSrc,
          "New SA requested for SPI 0x%08x.Warning: creating additional new SAs is currently unsupported.",
          ntohl(new_spi));
    } else if (old_spi == new_spi) {
      // A keep-alive names the SA it keeps. One naming another SA is from
      // before a rekey: a late copy, or a replay (a keep-alive's answer has
      // no SEQ to refuse it by). Taken as the peer's new SPI it would start
      // a rekey; the rest of the packet still counts. Both SPIs 0 name no
      // SA and start nothing: recorded as ever.
      if (old_spi != 0 && old_spi != a_->spi_out) {
        HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputUpdateSrc,
                    "Keep-alive ESP_INFO names SPI 0x%08x, not the current 0x%08x: ignored.", ntohl(old_spi),
                    ntohl(a_->spi_out));
        return true;
      }
      record();
    } else if (old_spi != a_->spi_out) {
      HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputUpdateSrc, "Old SPI in ESP_INFO (0x%08x) is unknown.",
                  ntohl(old_spi));
      HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputUpdateSrc, "Error with ESP_INFO.");
      return false;
    } else if (new_spi != 0) {
      record();
      HIP_RX_LOGF(QVL_LOGLEVEL_INFO, kInputUpdateSrc, "Rekeying due to new SPI of 0x%08x.", ntohl(new_spi));
    } else {
      HIP_RX_LOGF(
          QVL_LOGLEVEL_WARN, kInputUpdateSrc,
          "Request to deprecate SA with SPI 0x%08x Warning: deprecating SAs is currently unsupported.",
          ntohl(a_->spi_out));
    }
    return true;
  }

  // Every locator, the first included, must be whole inside the parameter.
  bool locators(const tlv_head* t) {
    const uint8_t* v = tlv_value(t);
    const int length = tlv_len(t);
    int dropped = 0;
    for (int at = 0; at < length;) {
      // With fewer than 8 bytes left the length byte may lie outside the parameter, so it is not
      // read and 0 is used, which the next test refuses. Example with 24 bytes left: length 4
      // needs 8 + 16 = 24 and fits, length 5 needs 28 and refuses the packet. As 4 and 5 are the
      // only lengths let through, each round moves on by at least 24 bytes and the loop ends.
      const int words = length - at >= kLocatorHead ? v[at + 2] : 0;
      if ((words != 4 && words != 5) || at + kLocatorHead + 4 * words > length) {
        HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputUpdateSrc, "Invalid locator length of %d found.", words);
        return false;
      }
      if (s_.locator_count < kInputUpdateLocatorsMax)
        s_.locators[s_.locator_count++] = reinterpret_cast<const locator*>(v + at);
      else
        ++dropped;
      at += kLocatorHead + 4 * words;
    }
    if (dropped > 0)
      HIP_RX_LOGF(QVL_LOGLEVEL_INFO, kInputUpdateSrc, "Only handling first %d locators, dropping %d.",
                  kInputUpdateLocatorsMax, dropped);
    return true;
  }

  // What the packet says about the association is held in the scratch
  // while it is walked and applied here, once nothing can refuse it: a
  // refused UPDATE must not make its resend look like a repeat.
  bool accept() {
    // The peer's id is stored here and not in seq(), so a packet refused by a later parameter
    // leaves the old id in place. peer_update_seen tells a stored id that was really received from
    // the initial value, which a first SEQ might equal.
    if (s_.seq) {
      a_->peer_hi->update_id = s_.peer.update_id;
      a_->peer_update_seen = 1;
    }
    // acked is set just when the local record was still waiting. A second copy of the same ACK
    // still matches the id but finds need_ack at 0, so hip_handle_update does not count it as
    // fresh.
    if (s_.ack_matched) {
      if (a_->rekey->need_ack) s_.acked = true;
      a_->rekey->need_ack = 0;
    }
    if (s_.echo_seen) {
      // The buffer is allocated once and then reused: a later ECHO_REQUEST overwrites the earlier
      // one.
      if (!a_->echo) a_->echo = static_cast<hip_echo*>(calloc(1, sizeof(hip_echo)));
      if (!a_->echo) {
        HIP_RX_LOGF(QVL_LOGLEVEL_ERROR, kInputUpdateSrc, "Malloc err: ECHO_REQUEST");
        return false;
      }
      *a_->echo = s_.echo;
    }
    return true;
  }

  bool seq(const tlv_head* t) {
    const uint32_t id = ntohl(reinterpret_cast<const tlv_seq*>(t)->update_id);
    s_.peer.update_id = id;
    s_.peer.need_ack = 1;
    s_.seq = true;
    const _hi_node* peer = a_->peer_hi;
    // An equal id is let through, since the peer resends when our answer was lost and must be
    // answered again. Example with 7 stored: 6 is refused, 7 is accepted and marked as repeated, 8
    // is accepted as new.
    if (id < peer->update_id) {
      HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputUpdateSrc, "Received Update ID is smaller than stored Update ID.");
      return false;
    }
    s_.repeated = a_->peer_update_seen && id == peer->update_id;
    return true;
  }

  void ack(const tlv_head* t) {
    const uint8_t* v = tlv_value(t);
    bool matched = false;
    // One ACK may name several ids, 4 bytes each. A tail of fewer than 4 bytes is ignored.
    for (int at = 0; at + 4 <= tlv_len(t); at += 4) {
      uint32_t id;
      memcpy(&id, v + at, 4);
      id = ntohl(id);
      // hi->update_id is the next id to hand out, so update_id - 1 is the last one used. If the
      // record with id 12 was already freed and the counter stands at 13, a late ACK for 12 passes
      // without a warning, though it matches nothing.
      if (a_->rekey && a_->rekey->update_id == id) {
        HIP_RX_LOGF(QVL_LOGLEVEL_INFO, kInputUpdateSrc, "Update id %d has been acked.", static_cast<int>(id));
        matched = true;
      } else if (id != a_->hi->update_id - 1) {
        HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputUpdateSrc, "Ignoring unknown ID (%d) in ACK.",
                    static_cast<int>(id));
      }
    }
    if (matched) s_.ack_matched = true;
  }

  bool diffie_hellman(const tlv_head* t) {
    uint8_t group = 0;
    EVP_PKEY* key = nullptr;
    if (handle_dh(reinterpret_cast<const tlv_diffie_hellman*>(t), &group, &key) != 0) return false;
    // The group cannot change during a rekey: keys from two different groups give no shared
    // secret. The key just read belongs to this method and must be freed before the refusal.
    if (group != a_->dh_group_id) {
      const hit_str sender(hdr_->hit_sndr);
      HIP_RX_LOGF(QVL_LOGLEVEL_NOTICE, kInputUpdateSrc, "%s: peer %s proposed different DH group %u was %u",
                  "hip_parse_update", sender.text, group, a_->dh_group_id);
      EVP_PKEY_free(key);
      return false;
    }
    // If the parameter appears twice the later key wins, and the earlier one is freed here so that
    // it does not leak.
    EVP_PKEY_free(s_.peer.peer_dh);
    s_.peer.peer_dh = key;
    return true;
  }

  bool echo_request(const tlv_head* t, bool nosig) {
    const int length = tlv_len(t);
    // The length comes from the packet, so it is checked against the fixed buffer before the copy.
    // An oversized request refuses the whole UPDATE.
    if (length > static_cast<int>(sizeof(s_.echo.data))) {
      HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputUpdateSrc, "ECHO_REQUEST in UPDATE is too large.");
      return false;
    }
    memcpy(s_.echo.data, tlv_value(t), static_cast<size_t>(length));
    s_.echo.length = static_cast<uint16_t>(length);
    s_.echo.nosig = nosig ? 1 : 0;
    s_.echo_seen = true;
    return true;
  }

  // Trouble with the token never refuses the UPDATE: it is logged, the token is left out and the
  // other parameters still take effect.
  void uauth_token(const tlv_head* t) {
    const int length = tlv_len(t);
    const auto* inner = reinterpret_cast<const tlv_encrypted*>(tlv_value(t));
    // The inner parameter's own length must stay inside the outer one.
    int plain_len = 0;
    uint8_t* plain = nullptr;
    // The inner head must fit before its length may be read, and head plus inner length must fit
    // in the outer parameter. With a 4-byte head and an outer length of 40, the inner length may
    // be at most 36.
    if (length >= static_cast<int>(sizeof(tlv_head)) &&
        static_cast<int>(sizeof(tlv_head)) + tlv_len(&inner->head) <= length)
      plain = decrypt_encrypted_tlv(a_, inner, &plain_len);
    if (!plain) {
      HIP_RX_LOGF(QVL_LOGLEVEL_ERROR, kInputUpdateSrc, "%s: failed to decrypt uauth token.",
                  "hip_parse_update");
      return;
    }
    if (plain_len > kUauthMax) {
      HIP_RX_LOGF(QVL_LOGLEVEL_ERROR, kInputUpdateSrc,
                  "%s: authentication token received is too long (%u), skipping.", "hip_parse_update",
                  static_cast<unsigned>(plain_len));
      OPENSSL_cleanse(plain, static_cast<size_t>(plain_len));
      free(plain);
      return;
    }
    // A token from an earlier parameter of the same packet is wiped first, then the scratch takes
    // ownership of the new one.
    s_.drop_uauth();
    s_.uauth = plain;
    s_.uauth_len = plain_len;
    // A credential: its size is logged, never its bytes.
    HIP_RX_LOGF(QVL_LOGLEVEL_TRACE, kInputUpdateSrc, "Decoded uauth data from UPDATE (size: %d)", plain_len);
  }

  // Returning false stops the walk and refuses the UPDATE. Problems that are merely ignored, such
  // as a short PATH_MTU or a token that cannot be decrypted, return true.
  bool param(const tlv_head* t) {
    const uint16_t type = tlv_type(t);
    const uint16_t length = tlv_len(t);
    switch (type) {
      case PARAM_ESP_INFO:
        return esp_info(t);
      case PARAM_LOCATOR:
        return locators(t);
      case PARAM_SEQ:
        return seq(t);
      case PARAM_ACK:
        ack(t);
        return true;
      case PARAM_DIFFIE_HELLMAN:
        return diffie_hellman(t);
      case PARAM_ECHO_REQUEST:
      case PARAM_ECHO_REQUEST_NOSIG:
        return echo_request(t, type == PARAM_ECHO_REQUEST_NOSIG);
      case PARAM_ECHO_RESPONSE:
      case PARAM_ECHO_RESPONSE_NOSIG:
        if (length != 4) {
          HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputUpdateSrc, "ECHO_RESPONSE has wrong length.");
          return false;
        }
        // Copied byte for byte with no order conversion, because it is compared with the nonce
        // stored in the address entry in the same raw form.
        memcpy(&s_.nonce, tlv_value(t), 4);
        s_.nonce_seen = true;
        return true;
      case PARAM_QVL_UAUTH_TOKEN:
        uauth_token(t);
        return true;
      case PARAM_PATH_MTU:
        if (length < 2) {
          HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputUpdateSrc, "PATH_MTU has wrong length %d, ignored.", length);
          return true;
        }
        s_.path_mtu = pkt_rd16(tlv_value(t));
        s_.path_mtu_seen = true;
        return true;
      // verify() has already dealt with these; without this case they would be taken for unknown
      // parameters below.
      case PARAM_HMAC:
      case PARAM_HIP_SIGNATURE:
        return true;
      default:
        return !check_tlv_unknown_critical(type, length);
    }
  }

  hip_proto_threadinfo* pt_;
  const hiphdr* hdr_;
  _hip_assoc* a_;
  update_scratch& s_;
};

// The peer's addresses from the gathered locators; unlisted ones are
// deprecated.
void handle_locators(hip_proto_threadinfo* pt, _hip_assoc* a, const update_scratch& s, const sockaddr* source,
                     uint64_t now) {
  _hi_node* peer = a->peer_hi;
  // The first entry is embedded in the peer's identity and holds the current address, so `head`
  // stays valid for the whole walk.
  hip_addr_entry* head = &peer->addrs;
  bool first = true;
  for (int i = 0; i < s.locator_count; ++i) {
    const locator* l = s.locators[i];
    if (l->traffic_type == 1) {
      HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputUpdateSrc, "Warning: Ignoring signaling locator.");
      continue;
    }
    if (l->traffic_type != 0 && l->traffic_type != 2) {
      HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputUpdateSrc, "Warning Ignoring unknown locator traffic type: %d.",
                  l->traffic_type);
      continue;
    }
    const uint8_t* body = l->locator_body;
    const uint8_t* address = nullptr;
    uint32_t spi = s.peer.new_spi;
    if (l->locator_type == 0 && l->locator_length == 4) {
      address = body;
    } else if (l->locator_type == 1 && l->locator_length == 5) {
      memcpy(&spi, body, 4);
      // The SPI inside a type 1 locator is held against ESP_INFO when the packet carried a usable
      // one. On a mismatch just this locator is skipped.
      if (s.esp_info && spi != s.peer.new_spi) {
        HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputUpdateSrc,
                    "SPIs in ESP_INFO and LOCATOR parameters do not match (0x%08x, 0x%08x)",
                    ntohl(s.peer.new_spi), ntohl(spi));
        continue;
      }
      address = body + 4;
    } else {
      HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputUpdateSrc, "Locator type %d unsupported (length %d)",
                  l->locator_type, l->locator_length);
      // The parser lets through lengths 4 and 5 alone, so n is 16 or 20 and stays within the
      // locator.
      const int n = 4 * l->locator_length < kNotifyLocatorMax ? 4 * l->locator_length : kNotifyLocatorMax;
      hip_send_notify(pt, a, NOTIFY_LOCATOR_TYPE_UNSUPPORTED, body, n);
      continue;
    }
    sockaddr_in6 addr = locator_address(address);
    if (unusable_address(addr)) continue;
    uint32_t lifetime;
    memcpy(&lifetime, &l->locator_lifetime, sizeof lifetime);
    lifetime = ntohl(lifetime);
    int if_index = 0;
    // Preferred is open to the first usable locator alone. `first` is cleared after the checks
    // above, so a signaling, unsupported or unreachable locator ahead of it does not use up the
    // chance.
    const bool preferred = first && (l->flags & LOCATOR_PREFERRED) && source;
    first = false;
    char text[INET6_ADDRSTRLEN], text2[INET6_ADDRSTRLEN];
    if (preferred) {
      if (!hip_same_ip(addr, source)) {
        HIP_RX_LOGF(QVL_LOGLEVEL_INFO, kInputUpdateSrc,
                    "using source address %s in place of preferred %s (NAT)", addr_text(source, text),
                    addr_text(sa(addr), text2));
        copy_sockaddr(addr, source);
        if (is_address_relayed(&peer->hit, source)) if_index = RELAY_IF_INDEX;
      } else {
        // The listed address is the one the packet came from, but a locator has no port, so the
        // port is taken from the source.
        set_port(addr, port_of(*reinterpret_cast<const sockaddr_in6*>(source)));
      }
    } else {
      set_udp_port_if_zero(sa_mut(addr), HCNF.udp_port);
    }
    hip_addr_entry* e = add_address_to_list(&head, sa(addr), if_index);
    if (!e) {
      HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputUpdateSrc, "Unable to add new address (%s) to peer list.",
                  addr_text(sa(addr), text));
      continue;
    }
    if (e == head) {
      // The current address stays as it is; it is named, so not deprecated.
      HIP_RX_LOGF(QVL_LOGLEVEL_INFO, kInputUpdateSrc, "Preferred address %s for SPI=0x%08x remains the same.",
                  addr_text(sa(addr), text), ntohl(spi));
      // The current time also marks the entry as named by this packet, which spares it in the loop
      // at the end.
      e->creation_time = now;
      continue;
    }
    // An entry that was already active goes back to unverified when it is listed again, so
    // handle_update_readdress checks it anew unless checks are off for this peer.
    e->status = ADDR_UNVERIFIED;
    e->lifetime = lifetime;
    e->creation_time = now;
    e->preferred = preferred ? 1 : 0;
    HIP_RX_LOGF(QVL_LOGLEVEL_INFO, kInputUpdateSrc, "New %saddress %s for SPI=0x%08x",
                preferred ? "preferred " : "", addr_text(sa(addr), text), ntohl(spi));
  }
  // creation_time serves as the mark: entries named above carry exactly `now`, others an older
  // time. The walk starts at the head, so a current address the peer no longer lists is deprecated
  // too.
  for (hip_addr_entry* p = head; p; p = p->next)
    if (p->addr.sin6_family != 0 && p->creation_time != now) p->status = ADDR_DEPRECATED;
}

void log_parsed(const _hip_assoc* a, const update_scratch& s, const sockaddr* source) {
  HIP_RX_LOGF_SCOPE_AS(line, QVL_LOGLEVEL_TRACE, kInputUpdateSrc, "hip_handle_update") {
    char summary[256] = "";
    int n = 0;
    auto more = [&](const char* format, auto... values) {
      // snprintf returns the length wanted, so n can pass the size of the buffer. With n at 250, a
      // piece of 20 characters is cut and n becomes 270; later pieces then see n beyond 256 and
      // are skipped, which keeps the remaining size from wrapping around.
      if (n >= 0 && static_cast<size_t>(n) < sizeof summary)
        n += snprintf(summary + n, sizeof summary - static_cast<size_t>(n), format, values...);
    };
    if (s.seq) more(" update_id=%u", s.peer.update_id);
    if (s.esp_info) more(" rekey(keymat=%u new_spi=0x%08x)", s.peer.keymat_index, ntohl(s.peer.new_spi));
    if (s.peer.peer_dh) more("%s", " peer DH");
    if (s.path_mtu_seen) more(" path_MTU=%u", s.path_mtu);
    if (s.nonce_seen) more(" nonce=0x%08x", ntohl(s.nonce));
    if (s.uauth) more(" uauth_token %u bytes", static_cast<unsigned>(s.uauth_len));
    if (s.locator_count) more(" %d locators", s.locator_count);
    const hit_str peer(a->peer_hi->hit);
    char text[INET6_ADDRSTRLEN];
    line("hip_handle_update parsed UPDATE <%s> %s%s", peer.text, source ? addr_text(source, text) : "-",
         summary);
  }
}

void take_uauth(_hip_assoc* a, update_scratch& s) {
  if (!s.uauth) return;
  // The token borrows the scratch's buffer during validation. If it is valid, the association
  // takes the buffer and the scratch forgets it; if not, the association keeps its previous token
  // and the scratch wipes the new one.
  qvl_uauth_token token{s.uauth, static_cast<uint32_t>(s.uauth_len)};
  const bool valid = hip_plugin().validate_uauth_token(a, &token) != 0;
  if (valid) {
    if (a->uauth.data) {
      OPENSSL_cleanse(a->uauth.data, a->uauth.length);
      free(a->uauth.data);
    }
    a->uauth = token;
    s.uauth = nullptr;
    s.uauth_len = 0;
  }
  edit_hip_assoc_stats(a, [valid](hip_assoc_stats& s) { s.uauth_valid = valid ? 1 : 0; });
}

// The peer rekey record from the scratch; false when no memory.
bool take_peer_rekey(_hip_assoc* a, update_scratch& s) {
  // The stored record is replaced when there is none, or when the packet names a new SPI.
  // Otherwise a plain ACK that arrives during a rekey would wipe the SPI and key the peer sent
  // earlier.
  if (!a->peer_rekey || (s.esp_info && s.peer.new_spi != 0 && s.peer.new_spi != a->spi_out)) {
    hip_rekey* r = new_rekey();
    if (!r) return false;
    *r = s.peer;
    // The key now belongs to the new record, so the scratch must let go of it. The new record is
    // allocated before the old one is freed, which leaves the old one intact when memory runs out.
    s.peer.peer_dh = nullptr;
    free_hipa_rekey(a, false);
    a->peer_rekey = r;
  } else if (s.seq) {
    // The record stays, but the peer's SEQ is still acknowledged: an UPDATE
    // left without its ACK would close the association at the peer.
    a->peer_rekey->update_id = s.peer.update_id;
    a->peer_rekey->need_ack = 1;
  }
  return true;
}

// The entry is looked up by the address the answer came from, not by one named in the packet: the
// nonce proves that the peer receives at that very address.
void finish_address_check(hip_proto_threadinfo* pt, _hip_assoc* a, const update_scratch& s,
                          const sockaddr* source) {
  char text[INET6_ADDRSTRLEN];
  hip_addr_entry* found = nullptr;
  for (hip_addr_entry* p = &a->peer_hi->addrs; p && !found; p = p->next)
    if (p->addr.sin6_family != 0 && hip_same_ip(p->addr, source)) found = p;
  if (!found) {
    HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputUpdateSrc, "Could not find address check address %s.",
                addr_text(source, text));
  } else if (found->nonce != 0 && found->nonce == s.nonce) {
    // A nonce of 0 means no check was started: nothing can match it.
    HIP_RX_LOGF(QVL_LOGLEVEL_INFO, kInputUpdateSrc, "Address check succeeded for %s (preferred=%s).",
                addr_text(source, text), found->preferred ? "yes" : "no");
    make_address_active(found);
  } else {
    HIP_RX_LOGF(
        QVL_LOGLEVEL_INFO, kInputUpdateSrc,
        "Address check nonce mismatch for source %s nonce 0x%x (expected 0x%x), not setting address to "
        "active",
        addr_text(source, text), ntohl(s.nonce), ntohl(found->nonce));
  }
  // Records with no ACK awaited and no new SPI served just the address check and are finished. One
  // with an SPI is kept, because the SA change or keep-alive it belongs to is still open.
  if (a->rekey && !a->rekey->need_ack && a->rekey->new_spi == 0) free_hipa_rekey(a, true);
  if (a->peer_rekey && !a->peer_rekey->need_ack && a->peer_rekey->new_spi == 0) free_hipa_rekey(a, false);
  clear_retransmissions(pt, a);
}

void apply_path_mtu(_hip_assoc* a, const update_scratch& s, const sockaddr* source) {
  // The value can lower the path MTU but not raise it. With 1500 stored, 1400 is taken, while 1500
  // and 1200 are ignored. The upper bound of 9064 also makes the cast to 16 bits lossless.
  if (!s.path_mtu_seen || s.path_mtu < 1280 || s.path_mtu > 9064 || s.path_mtu >= a->path_mtu) return;
  a->path_mtu = static_cast<uint16_t>(s.path_mtu);
  if (a->spi_out != 0 && !(source && is_sockaddr_hit(source))) {
    uint16_t mtu = a->path_mtu;
    modify_sadb_entry_safely(a->spi_out, update_sadb_entry_mtu, &mtu);
  }
}

// The answer a peer's rekey or keep-alive calls for: 0, or -1 with the
// reason written.
int handle_update_rekey(_hip_assoc* a, bool* send, char* note, size_t note_size, char* reason,
                        int* reason_len) {
  // With a local record in place our side has already begun or answered a rekey, so no second one
  // is built; the ACK further down is still sent.
  if (a->rekey) {
    if (a->rekey->new_spi == 0)
      HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputUpdateSrc,
                  "handle_update_rekey(): unexpected rekey state reached!");
  } else if (a->state == ESTABLISHED && a->peer_rekey && a->peer_rekey->new_spi != 0) {
    // The peer's new SPI equals the one in use, so this is a keep-alive. It is answered with a
    // record that names our current inbound SPI and has no new keys, and finish_keepalives
    // recognises it by that SPI. A different SPI goes to build_rekey, for a real rekey.
    if (a->peer_rekey->new_spi == a->spi_out) {
      hip_rekey* r = new_rekey();
      if (!r) {
        HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputUpdateSrc, "%s:%d malloc() error", "handle_update_rekey",
                    __LINE__);
        write_reason(reason, reason_len, "%s", kRekeyReason);
        return -1;
      }
      r->new_spi = a->spi_in;
      r->time = now_usec_input_update();
      a->rekey = r;
    } else {
      if (build_rekey(a) != 0) {
        HIP_RX_LOGF(
            QVL_LOGLEVEL_WARN, kInputUpdateSrc,
            "handle_update_rekey() failed to build a new rekey structure for response to peer rekeying "
            "event.");
        write_reason(reason, reason_len, "%s", kRekeyReason);
        return -1;
      }
      strncat(note, "(rekey)", note_size - strlen(note) - 1);
      *send = true;
    }
  }
  if (a->peer_rekey && a->peer_rekey->need_ack) {
    HIP_RX_LOGF(QVL_LOGLEVEL_INFO, kInputUpdateSrc, "Send new UPDATE to ack update ID %d.",
                static_cast<int>(a->peer_rekey->update_id));
    // strncat adds its terminator beyond the count, hence the extra 1 taken off the space left.
    strncat(note, "(ack)", note_size - strlen(note) - 1);
    *send = true;
  }
  return 0;
}

// Makes `local` the local copy's current address: it trades place and
// lifetime with the old current one.
void make_local_current(_hip_assoc* a, hip_addr_entry* local) {
  hip_addr_entry* head = &a->hi->addrs;
  if (local != head) {
    hip_addr_entry* head_next = head->next;
    hip_addr_entry* local_next = local->next;
    // The head is embedded in the identity and cannot be relinked, so the contents are swapped and
    // the next pointers put back. Example: X, Y, Z with Z chosen becomes Z, Y, X. Afterwards
    // `local` holds the old current address, so the caller must go on with the head.
    std::swap(*head, *local);
    head->next = head_next;
    local->next = local_next;
  }
  make_address_active(head);
}

// Moves the SAs to the peer's preferred addresses once they are active, or
// starts their address checks. -1 with the reason written on failure.
int handle_update_readdress(_hip_assoc* a, sockaddr_in6* check, bool* checking, uint64_t now, char* reason,
                            int* reason_len) {
  // A copy of what identifies an entry. The loop below changes the list through set_peer_address,
  // so it works from these copies and looks each entry up again instead of keeping pointers.
  struct candidate {
    sockaddr_in6 addr;
    int32_t if_index;
  };
  candidate candidates[64];
  int count = 0;
  for (hip_addr_entry* p = &a->peer_hi->addrs; p && count < 64; p = p->next)
    if (p->preferred && p->addr.sin6_family != 0) candidates[count++] = {p->addr, p->if_index};

  const bool check_off = a->peer_hi->addr_check_off != 0;
  hip_addr_entry* local_taken = nullptr;
  char text[INET6_ADDRSTRLEN];
  for (int i = 0; i < count; ++i) {
    hip_addr_entry* e = nullptr;
    for (hip_addr_entry* p = &a->peer_hi->addrs; p && !e; p = p->next)
      if (p->if_index == candidates[i].if_index && compare_sockaddr(sa(p->addr), sa(candidates[i].addr)) == 0)
        e = p;
    if (!e) continue;
    if (e->status != ADDR_ACTIVE && !check_off) {
      // Without an active status or a waiver, just unverified entries get a check; deprecated ones
      // are passed over, as the peer no longer lists them.
      if (e->status != ADDR_UNVERIFIED) continue;
      HIP_RX_LOGF(QVL_LOGLEVEL_INFO, kInputUpdateSrc, "Performing address check for: %s",
                  addr_text(sa(e->addr), text));
      e->nonce = hip_address_nonce();
      *check = e->addr;
      *checking = true;
      // The check travels in an UPDATE that the peer must acknowledge, which needs a local record
      // with an id. An existing record is reused. update_id++ gives the record the current value
      // and leaves the counter at the next free id.
      if (!a->rekey) {
        hip_rekey* r = new_rekey();
        if (!r) {
          HIP_RX_LOGF(QVL_LOGLEVEL_ERROR, kInputUpdateSrc, "%s malloc() error", "handle_update_readdress");
          write_reason(reason, reason_len, "%s", kReaddressReason);
          return -1;
        }
        r->need_ack = 1;
        r->update_id = a->hi->update_id++;
        r->time = now;
        edit_hip_assoc_stats(a, [id = a->hi->update_id](hip_assoc_stats& s) { s.update_id = id; });
        a->rekey = r;
      }
      continue;
    }
    HIP_RX_LOGF(QVL_LOGLEVEL_INFO, kInputUpdateSrc, "Making new preferred address active: %s",
                addr_text(sa(e->addr), text));
    uint32_t new_in = 0, new_out = 0;
    // A rekey under way can finish now: our UPDATE has been acknowledged and the peer's new SPI is
    // known.
    if (a->rekey && !a->rekey->need_ack && a->peer_rekey && a->peer_rekey->new_spi != 0) {
      HIP_RX_LOGF(QVL_LOGLEVEL_INFO, kInputUpdateSrc, "Doing readdress rekey...");
      // Both SPIs are read first because hip_finish_rekey frees the two records. On success it
      // also makes them the association's current SPIs, so the rebuild calls below see an
      // unchanged SPI and just move the SA to the new address.
      new_in = a->rekey->new_spi;
      new_out = a->peer_rekey->new_spi;
      // A rekey that did not complete leaves the old SAs to be moved.
      if (hip_finish_rekey(a, "handle_update_readdress") != 0) new_in = new_out = 0;
    }
    // Copied out, since set_peer_address and the changes to the head further down may alter the
    // entry that `e` points to.
    const sockaddr_in6 peer_addr = e->addr;
    const uint32_t lifetime = e->lifetime;
    const int family = peer_addr.sin6_family;
    if (family == a->hi->addrs.addr.sin6_family && !local_taken) {
      const sockaddr_in6 local = a->hi->addrs.addr;
      if (new_in) rebuild_sa_x2(a, sa(peer_addr), sa(local), new_in, 1);
      if (new_out) rebuild_sa_x2(a, sa(local), sa(peer_addr), new_out, 0);
    } else {
      // The peer moved to an address family our current address does not have, so a local address
      // of that family is needed on the SAs. One picked for an earlier candidate is reused when
      // its family fits; with none at all the readdress fails.
      if (!local_taken || local_taken->addr.sin6_family != family) {
        local_taken = nullptr;
        for (hip_addr_entry* p = &a->hi->addrs; p && !local_taken; p = p->next)
          if (p->addr.sin6_family == family) local_taken = p;
        if (!local_taken) {
          HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputUpdateSrc, "Could not find an address of family %d", family);
          write_reason(reason, reason_len, "%s", kReaddressReason);
          return -1;
        }
        HIP_RX_LOGF(QVL_LOGLEVEL_INFO, kInputUpdateSrc, "Found new address family %s.",
                    addr_text(sa(local_taken->addr), text));
      }
      make_local_current(a, local_taken);
      local_taken = &a->hi->addrs;
      const sockaddr_in6 local = local_taken->addr;
      // Unlike the same-family branch this runs without a new SPI as well: rebuild_sa_x2 takes 0
      // to mean that the SPI stays and just the addresses change, which is needed because both
      // ends now have another family.
      rebuild_sa_x2(a, sa(peer_addr), sa(local), new_in, 1);
      rebuild_sa_x2(a, sa(local), sa(peer_addr), new_out, 0);
    }
    hip_addr_entry* head = &a->peer_hi->addrs;
    if (compare_sockaddr(sa(head->addr), sa(peer_addr)) != 0) {
      set_peer_address(a, sa(peer_addr));
      head->lifetime = lifetime;
      make_address_active(head);
    }
    log_hipa_fromto_(QVL_LOGLEVEL_NOTICE, "Update completed (readdress)", a, true, true);
    if (new_in && new_out) {
      a->spi_in = new_in;
      a->spi_out = new_out;
    }
  }
  return 0;
}

// The peer now sends from another address or port: both SAs follow it.
void update_peer_port_from_source(_hip_assoc* a, const sockaddr* source) {
  hip_addr_entry* current = &a->peer_hi->addrs;
  // A current address without a port has no port mapping to follow and is left alone.
  if (!source || port_of(current->addr) == 0) return;
  const auto* src = reinterpret_cast<const sockaddr_in6*>(source);
  if (hip_same_ip(current->addr, source) && port_of(current->addr) == port_of(*src)) return;
  char from[INET6_ADDRSTRLEN + 8], to[INET6_ADDRSTRLEN + 8];
  snprintf(from, sizeof from, "%s", logaddrp(sa(current->addr)));
  snprintf(to, sizeof to, "%s", logaddrp(source));
  HIP_RX_LOGF(QVL_LOGLEVEL_NOTICE, kInputUpdateSrc,
              "Address/port mapping change detected for peer (%s)->(%s)", from, to);
  const sockaddr* local = sa(a->hi->addrs.addr);
  // Each tuple is SPI, source, destination. On the inbound SA the peer is the source; on the
  // outbound SA it is the destination. An SPI of 0 means there is no such SA.
  for (const auto& [spi, s, d] :
       {std::tuple{a->spi_in, source, local}, std::tuple{a->spi_out, local, source}}) {
    if (spi != 0 && hip_sadb_update_spi_addrs(spi, s, d) != 0)
      HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputUpdateSrc, "%s: Error updating existing SA for SPI 0x%08x.",
                  "update_peer_port_from_source", ntohl(spi));
  }
  set_peer_address(a, source);
  // A signed, fresh UPDATE just came from there.
  make_address_active(current);
}

// Closes keep-alives and drops records that have nothing left to do. A keep-alive shows by its new
// SPI being the one already in use; that SPI is set to 0 first, and the last two lines then free
// the record. Records left over from a plain ACK go the same way, while a real rekey has another
// SPI and stays.
void finish_keepalives(hip_proto_threadinfo* pt, _hip_assoc* a, uint64_t now) {
  hip_rekey* r = a->rekey;
  if (r && !r->need_ack && r->new_spi != 0 && r->new_spi == a->spi_in) {
    HIP_RX_LOGF(QVL_LOGLEVEL_INFO, kInputUpdateSrc, "UPDATE (keep-alive) init id=%u SPI=0x%08x complete",
                r->update_id, ntohl(r->new_spi));
    clear_retransmissions(pt, a);
    r->new_spi = 0;
    a->use_time = now;
  }
  hip_rekey* p = a->peer_rekey;
  if (p && !p->need_ack && p->new_spi != 0 && p->new_spi == a->spi_out) {
    HIP_RX_LOGF(QVL_LOGLEVEL_INFO, kInputUpdateSrc, "UPDATE (keep-alive) resp id=%u SPI=0x%08x complete",
                p->update_id, ntohl(p->new_spi));
    p->new_spi = 0;
    a->use_time = now;
  }
  if (r && !r->need_ack && r->new_spi == 0 && !r->dh) free_hipa_rekey(a, true);
  if (p && !p->need_ack && p->new_spi == 0) free_hipa_rekey(a, false);
}

}  // namespace

// Draws again while the value is 0, because 0 in an address entry means that no check was started.
// If the random source fails the result is 0, and a check begun with it cannot succeed.
uint32_t hip_address_nonce() {
  uint32_t nonce = 0;
  while (nonce == 0)
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&nonce), sizeof nonce) != 1) return 0;
  return nonce;
}

// The interface index is ignored and the same constant is returned for any interface.
int hip_get_interface_mtu(int) {
  return kInterfaceMtu;
}

// The order matters. Parsing and authentication come first, then the address list, the token and
// the peer's record; the rekey and readdress steps read those results and decide what to send.
// Finished records are dropped last, after the send. A return of -1 carries a reason, except when
// the packet itself is null.
int hip_handle_update(hip_proto_threadinfo* pt, const hiphdr* hdr, _hip_assoc* a, const sockaddr* source,
                      const sockaddr* destination, char* reason, int* reason_len) {
  if (reason_len) *reason_len = 0;
  if (!hdr) return -1;
  if (!a || !a->hi || !a->peer_hi) {
    const hit_str sender(hdr->hit_sndr), receiver(hdr->hit_rcvr);
    write_reason(reason, reason_len, "no HIP association between <%s> and <%s>", sender.text, receiver.text);
    return -1;
  }
  // UPDATEs make sense only once keys are agreed. R2_SENT is included because the peer may already
  // send while we still wait for a sign that our R2 arrived.
  if (a->state != R2_SENT && a->state != ESTABLISHED) {
    write_reason(reason, reason_len, "UPDATE not accepted in state %s, dropping.", hip_assoc_state_name(a));
    return -1;
  }
  const uint64_t now = now_usec_input_update();
  update_scratch s;
  update_parser parser(pt, hdr, a, s);
  if (!parser.parse()) {
    write_reason(reason, reason_len, "%s", kErrorReason);
    return -1;
  }
  if (s.locator_count > 0) handle_locators(pt, a, s, source, now);
  log_parsed(a, s, source);
  // An authenticated UPDATE shows that the peer finished the exchange. This must come before
  // handle_update_rekey, which answers a rekey in ESTABLISHED alone.
  if (a->state == R2_SENT) set_state(a, ESTABLISHED);
  take_uauth(a, s);
  // Needed before the steps below: they all look at a->peer_rekey to see what the peer asked for
  // and whether it waits for an ACK.
  if (!take_peer_rekey(a, s)) {
    write_reason(reason, reason_len, "Malloc error");
    return -1;
  }
  if (s.nonce_seen && source) finish_address_check(pt, a, s, source);
  apply_path_mtu(a, s, source);

  bool send = false;
  char note[64] = "";
  if (handle_update_rekey(a, &send, note, sizeof note, reason, reason_len) != 0) return -1;

  sockaddr_in6 check{};
  bool checking = false;
  if (s.locator_count > 0 && handle_update_readdress(a, &check, &checking, now, reason, reason_len) != 0)
    return -1;
  if (checking) strncat(note, "(addr-check)", sizeof note - strlen(note) - 1);

  // A repeated UPDATE, or one that answers nothing pending, may be a replay
  // from elsewhere: only a fresh one moves the SAs.
  const bool fresh = s.seq ? !s.repeated : s.acked;
  if (!checking && fresh) update_peer_port_from_source(a, source);

  if (send || checking) {
    // A failed send is logged and does not fail the received UPDATE, whose contents have already
    // been applied.
    if (hip_send_update(pt, a, nullptr, destination, checking ? sa(check) : nullptr, false, note,
                        static_cast<int>(HCNF.max_retries)) <= 0)
      HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputUpdateSrc, "%s: Failed to send UPDATE.", "hip_handle_update");
  }
  finish_keepalives(pt, a, now);
  return 0;
}

// Switches the association to the new SPIs and keys. Both rekey records must exist; on success
// they are freed, so callers must not use pointers to them or read their SPIs afterwards. With -1
// from the early checks or the key steps, the old SPIs stay in use.
int hip_finish_rekey(_hip_assoc* a, const char* caller) {
  if (!a || !a->rekey || !a->peer_rekey || !a->hi || !a->peer_hi) return -1;
  if (!caller) caller = "";
  hip_rekey* r = a->rekey;
  hip_rekey* p = a->peer_rekey;
  // Noted now, because the keys are moved into the association below and the record pointers
  // become null.
  const bool new_local = r->dh != nullptr, new_peer = p->peer_dh != nullptr;
  // Both sides must draw from the same place, so the smaller of the two proposals is used: 200
  // from us and 120 from the peer gives 120 at both ends.
  int index = r->keymat_index < p->keymat_index ? r->keymat_index : p->keymat_index;
  if (new_local || new_peer) {
    HIP_RX_LOGF(QVL_LOGLEVEL_INFO, kInputUpdateSrc,
                "At least one DH found in UPDATE exchange, computing new secret key.");
    if (new_local) {
      EVP_PKEY_free(a->dh);
      a->dh = r->dh;
      r->dh = nullptr;
    }
    if (new_peer) {
      EVP_PKEY_free(a->peer_dh);
      a->peer_dh = p->peer_dh;
      p->peer_dh = nullptr;
    }
    const uint8_t* before = a->dh_secret;
    derive_hip_secret(a, "hip_finish_rekey");
    // Keys from the old secret would not match the peer's.
    if (a->dh_secret == before || compute_keymat(a) != 0) {
      HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputUpdateSrc, "Error drawing new keys, old SAs retained.");
      return -1;
    }
    // The key material was just computed afresh, so drawing starts at its beginning.
    index = 0;
  }
  HIP_RX_LOGF(QVL_LOGLEVEL_INFO, kInputUpdateSrc, "Using keymat index = %d for drawing new keys.", index);
  if (draw_keys(a, false, index) < 0) {
    HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputUpdateSrc, "Error drawing new keys, old SAs retained.");
    return -1;
  }
  // Says whether the keys differ from what our own record proposed. Without new Diffie-Hellman
  // keys, 200 from us and 120 from the peer gives index 120, so the inbound SA needs the new keys;
  // 120 from us and 200 from the peer gives 120 again, and it is left alone.
  const bool inbound_rekeyed = new_local || new_peer || r->keymat_index != index;
  if (inbound_rekeyed) rekey_inbound_sa(a);
  const hit_str peer(a->peer_hi->hit);
  HIP_RX_LOGF(QVL_LOGLEVEL_TRACE, kInputUpdateSrc,
              "%s %s rebuilding <%s> SAs spi_in=0x%08x -> 0x%08x spi_out=0x%08x -> 0x%08x...", caller,
              "hip_finish_rekey", peer.text, ntohl(a->spi_in), ntohl(r->new_spi), ntohl(a->spi_out),
              ntohl(p->new_spi));
  int result = 0;
  // The old inbound SA stays for HCNF.msl, so packets the peer sent before it switched can still
  // be received.
  if (hip_sadb_mark_for_deletion(a->spi_in, HCNF.msl, nullptr, nullptr, nullptr) != 0) {
    HIP_RX_LOGF(QVL_LOGLEVEL_ERROR, kInputUpdateSrc,
                "hip_finish_rekey <%s> failed to mark old SPI in 0x%08x for deletion", peer.text,
                ntohl(a->spi_in));
    result = -1;
  }
  const sockaddr* local = sa(a->hi->addrs.addr);
  const sockaddr* remote = sa(a->peer_hi->addrs.addr);
  // The new inbound SA is expected to exist already and is just marked active, while the outbound
  // one is built here by rebuild_sa_x2.
  if (hip_sadb_mark_active(r->new_spi) != 0) {
    HIP_RX_LOGF(QVL_LOGLEVEL_ERROR, kInputUpdateSrc,
                "hip_finish_rekey <%s> failed to mark new SPI in 0x%08x active", peer.text,
                ntohl(r->new_spi));
    result = p->new_spi == 0 ? -1 : -1 + rebuild_sa_x2(a, local, remote, p->new_spi, 0);
  } else if (p->new_spi != 0) {
    result += rebuild_sa_x2(a, local, remote, p->new_spi, 0);
  }
  // A failure returns before the SPIs are switched and the records freed.
  if (result != 0) return result;
  HIP_RX_LOGF_SCOPE(line, QVL_LOGLEVEL_NOTICE, kInputUpdateSrc) {
    char text[200] = "Update completed (rekey)";
    size_t n = strlen(text);
    if (new_local || new_peer)
      n += static_cast<size_t>(snprintf(text + n, sizeof text - n,
                                        " regenerated keymat new%s%s DH params, generation %u",
                                        new_local ? " local" : "", new_peer ? " peer" : "", a->keymat_gen));
    if (inbound_rekeyed && n < sizeof text)
      snprintf(text + n, sizeof text - n, " rekeyed inbound SA SPI 0x%08x", ntohl(r->new_spi));
    line("%s", text);
  }
  // Must follow the rebuild above: rebuild_sa_x2 finds the SA to replace through a->spi_out. Were
  // it set earlier, the new SPI would look like the current one and no new SA would be added.
  a->spi_in = r->new_spi;
  if (p->new_spi != 0) a->spi_out = p->new_spi;
  free_hipa_rekey(a, true);
  free_hipa_rekey(a, false);
  HIP_RX_LOGF(QVL_LOGLEVEL_NOTICE, kInputUpdateSrc, "\tSPIs in = 0x%08x out = 0x%08x", ntohl(a->spi_in),
              ntohl(a->spi_out));
  a->use_time = now_usec_input_update();
  if (a->stats) update_hip_assoc_stats(a, 0);
  return 0;
}

namespace {

// What a new SA takes over from the one it replaces.
struct sa_path {
  uint8_t ipv6;
  uint16_t mtu;
  uint8_t next_hop[6];
};

// Runs as a callback of modify_sadb_entry_safely with the entry's lock held. It changes nothing
// and copies the fields out, so they can be used after the lock is released.
int read_sa_path(sadb_entry* e, void* arg) REQUIRES(e->lock) {
  auto* p = static_cast<sa_path*>(arg);
  p->ipv6 = e->ipv6;
  p->mtu = e->mtu;
  std::memcpy(p->next_hop, e->next_hop, sizeof p->next_hop);
  return 0;
}

}  // namespace

// Direction 1 is inbound, any other value outbound. When the SA is replaced, the result is 0 if
// both steps worked, -1 if either adding the new SA or removing the old one failed, and -2 if both
// did. When just the addresses change, it is the result of that update.
int rebuild_sa_x2(_hip_assoc* a, const sockaddr* source, const sockaddr* destination, uint32_t new_spi,
                  int direction) {
  if (!a || !a->hi || !a->peer_hi || !source || !destination) return -1;
  const bool inbound = direction == 1;
  const char* dir = inbound ? "inbound" : "outbound";
  const uint32_t current = inbound ? a->spi_in : a->spi_out;
  const hit_str peer(a->peer_hi->hit);
  // No new SPI, or the one in use, means the SA is kept with its keys and just its addresses
  // change.
  if (new_spi == 0 || new_spi == current) {
    const int rc = hip_sadb_update_spi_addrs(current, source, destination);
    if (rc != 0)
      HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputUpdateSrc, "rebuild_sa: Error updating %s SA peer <%s> SPI 0x%08x",
                  dir, peer.text, ntohl(current));
    return rc;
  }
  HIP_RX_LOGF(QVL_LOGLEVEL_TRACE, kInputUpdateSrc, "rebuild_sa_x2 <%s> SPI %s 0x%08x -> 0x%08x", peer.text,
              inbound ? "in" : "out", ntohl(current), ntohl(new_spi));
  // The old inbound SA goes first and keeps taking the peer's packets for
  // MSL. The old outbound one goes only once its successor is in place: in
  // between, a frame to the peer would find no SA and be dropped.
  sa_path path{};
  bool removed =
      inbound ? hip_sadb_mark_for_deletion(current, HCNF.msl, &path.ipv6, &path.mtu, path.next_hop) == 0
              : modify_sadb_entry_safely(current, read_sa_path, &path) != nullptr;
  // An MTU of 0 means the old SA was not found or had none, so the configured overlay MTU is used.
  uint16_t mtu = path.mtu;
  if (mtu == 0) mtu = HCNF.overlay_mtu;
  std::shared_ptr<hip_bw_history>& bw = inbound ? a->bw_in : a->bw_out;
  hip_bw_history_allocate(&bw);
  // A peer reached through a relay has its own keep-alive interval.
  const bool relayed = a->peer_hi->addrs.if_index == RELAY_IF_INDEX;
  const int64_t keepalive = relayed ? HCNF.relay_keep_alive_interval : HCNF.keep_alive_interval;
  hip_sadb_add_args args{};
  args.state = ACTIVE;
  args.mode = SADB_MODE_HIP;
  args.direction = inbound ? SADB_DIRECTION_IN : SADB_DIRECTION_OUT;
  // The HITs follow the direction of the traffic: on an inbound SA the peer is the source and we
  // are the destination.
  args.src_hit = inbound ? &a->peer_hi->hit : &a->hi->hit;
  args.dst_hit = inbound ? &a->hi->hit : &a->peer_hi->hit;
  args.src = source;
  args.dst = destination;
  args.spi = new_spi;
  // The keys are read from the association as it stands, so a rekey must have called draw_keys
  // before coming here.
  args.e_key = get_key(a, ESP_KEY_ENCRYPTION, inbound);
  args.e_type = static_cast<uint32_t>(transform_to_ealg(a->esp_transform));
  args.e_len = static_cast<uint32_t>(enc_key_len(a->esp_transform));
  args.a_key = get_key(a, ESP_KEY_AUTHENTICATION, inbound);
  args.a_type = static_cast<uint32_t>(transform_to_aalg(a->esp_transform));
  args.a_len = static_cast<uint32_t>(auth_key_len(a->esp_transform));
  // Widened to 64 bits before the multiplication: 3600 times 1,000,000 is 3,600,000,000, more than
  // a signed 32-bit integer can hold.
  args.lifetime = static_cast<int64_t>(HCNF.sa_lifetime) * 1'000'000;
  args.keepalive_interval = keepalive * 1'000'000;
  // Turned to 0 when negative, since the cast to unsigned would make it a huge index.
  args.ifindex = static_cast<uint32_t>(a->hi->addrs.if_index > 0 ? a->hi->addrs.if_index : 0);
  args.bw = &bw;
  args.ipv6 = path.ipv6;
  args.mtu = mtu;
  args.next_hop = path.next_hop;
  if (!inbound && a->path_mtu != 1500 && !is_sockaddr_hit(destination)) args.path_mtu = a->path_mtu;
  const int added = hip_sadb_add("rebuild", args);
  // No waiting time is given, unlike the inbound case: nothing arrives on an outbound SA. If the
  // old entry was not found earlier, the deletion is not tried.
  if (!inbound) removed = removed && hip_sadb_mark_for_deletion(current, 0, nullptr, nullptr, nullptr) == 0;
  if (!removed)
    HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputUpdateSrc,
                "rebuild_sa: Error removing old %s SA peer <%s> SPI 0x%08x", dir, peer.text, ntohl(current));
  if (added < 0) {
    HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputUpdateSrc,
                "rebuild_sa: Error adding new %s SA peer <%s> SPI 0x%08x: %s", dir, peer.text, ntohl(new_spi),
                hip_sadb_add_result_str(added));
    return removed ? -1 : -2;
  }
  return removed ? 0 : -1;
}

// Fills in the association's current addresses for rebuild_sa_x2, with one side replaced by
// `address` if given. An SPI of 0 is a successful no-op here, while rebuild_sa_x2 would move the
// current SA.
int rebuild_sa(_hip_assoc* a, const sockaddr* address, uint32_t new_spi, int direction, int selector) {
  if (new_spi == 0) return 0;
  if (!a || !a->hi || !a->peer_hi) return -1;
  const bool inbound = direction == 1;
  // Copies, so that replacing one side does not change the association's own addresses.
  sockaddr_in6 src = inbound ? a->peer_hi->addrs.addr : a->hi->addrs.addr;
  sockaddr_in6 dst = inbound ? a->hi->addrs.addr : a->peer_hi->addrs.addr;
  if (address) {
    // Selector 1 stands for the peer's side and 0 for ours. Example: direction 1 with selector 1
    // picks src, and direction 0 with selector 1 picks dst, which is the peer's address both
    // times.
    sockaddr_in6& side = selector == direction ? src : dst;
    copy_sockaddr(side, address);
    set_udp_port_if_zero(sa_mut(side), HCNF.udp_port);
  }
  return rebuild_sa_x2(a, sa(src), sa(dst), new_spi, direction);
}
