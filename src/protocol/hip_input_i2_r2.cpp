// The second half of the base exchange as received: an I2, checked against
// the R1 cache and parsed into a scratch association before it may replace
// anything, answered with an R2; and the R2 that completes the initiator's
// side. Both ends then install their SAs.
#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <utility>

#include "hip/hip_addr.h"
#include "hip/hip_assoc.h"
#include "hip/hip_cache.h"
#include "hip/hip_funcs.h"
#include "hip/hip_keymat.h"
#include "hip/hip_plugin_calls.h"
#include "protocol/hip_addr_text.h"
#include "protocol/hip_input_util.h"
#include "protocol/hip_main.h"
#include "protocol/hip_thread.h"
#include "usermode/hip_bw.h"
#include "usermode/hip_relay.h"
#include "usermode/hip_sadb.h"
#include "util/hip_assoc_stats.h"
#include "util/hip_conf.h"
#include "util/hip_rx_log.h"
#include "util/hip_util_log.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"
#include "vantor-common/qvl-basic/time/timeutils.h"

namespace {
constexpr const char* kInputI2R2Src = "protocol/hip_input";
constexpr uint32_t kR1CounterRange = 2;

// Both bounds are included. Callers ignore a value outside them instead of failing the packet, and
// that also covers the 0 which stands for a missing or short parameter.
bool mtu_in_range_input_i2_r2(unsigned mtu) {
  return mtu >= 1280 && mtu <= 9064;
}

uint64_t now_usec_input_i2_r2() {
  return static_cast<uint64_t>(get_monotonic_time());
}

// The plugin's verdict on the peer's key: 0 refuses, and so does a missing peer identity.
bool peer_key_accepted(const _hip_assoc* a) {
  return a->peer_hi && hip_plugin().verify_public_key(&a->peer_hi->hit, a->peer_hi->key) != 0;
}

// Frees what an association owns besides its statistics row.
void release_contents(_hip_assoc* a) {
  free_hi_node(a->hi);
  free_hi_node(a->peer_hi);
  // Pointers are nulled as they are freed, because this may run again on the same association, for
  // example when the next I2 replaces it.
  a->hi = a->peer_hi = nullptr;
  free(a->rexmt_pkt);
  a->rexmt_pkt = nullptr;
  free(a->echo);
  a->echo = nullptr;
  free_hipa_rekey(a, true);
  free_hipa_rekey(a, false);
  EVP_PKEY_free(a->dh);
  EVP_PKEY_free(a->peer_dh);
  a->dh = a->peer_dh = nullptr;
  // The wipe needs the length, so the length is reset only after the secret has been freed.
  if (a->dh_secret) OPENSSL_clear_free(a->dh_secret, a->dh_secret_len);
  a->dh_secret = nullptr;
  a->dh_secret_len = 0;
  // These arrays live inside the association, which stays in use, so they are wiped in place.
  OPENSSL_cleanse(a->keymat, sizeof a->keymat);
  OPENSSL_cleanse(a->keys, sizeof a->keys);
  free(a->uauth.data);
  a->uauth = {};
}

// The local identity as an association holds it: no list link, no R1 cache,
// one more reference to the key.
_hi_node* local_identity_copy(const _hi_node* mine) {
  _hi_node* copy = create_new_hi_node();
  if (!copy) return nullptr;
  copy->hit = mine->hit;
  copy->lsi = mine->lsi;
  // The extra reference lets this copy and the listed identity each free their key on their own.
  // If it cannot be taken, the copy gets no key instead of one it does not own.
  if (mine->key && EVP_PKEY_up_ref(mine->key) == 1) copy->key = mine->key;
  copy->r1_gen_count = mine->r1_gen_count;
  copy->update_id = mine->update_id;
  copy->algorithm = mine->algorithm;
  // Clamped to 0..HI_NAME_MAX, since the result is the size of the memcpy below: -1 becomes 0, and
  // HI_NAME_MAX + 5 becomes HI_NAME_MAX.
  copy->name_len = mine->name_len < 0 ? 0 : mine->name_len > HI_NAME_MAX ? HI_NAME_MAX : mine->name_len;
  memcpy(copy->name, mine->name, static_cast<size_t>(copy->name_len));
  return copy;
}

// The I2's parameters, gathered into a scratch association.
class i2_parser {
 public:
  i2_parser(hip_proto_threadinfo* pt, const hiphdr* hdr, _hi_node* mine, const sockaddr* source,
            const sockaddr* destination, int ifindex)
      : pt_(pt),
        hdr_(hdr),
        mine_(mine),
        src_(source),
        dst_(destination),
        ifindex_(ifindex),
        sender_(hdr->hit_sndr) {
    // The scratch starts with the transforms this host is configured for, ahead of any transform
    // parameter in the packet.
    s_.available_transforms = conf_transforms_to_mask();
  }
  // Frees whatever was gathered before a failure. After a success hip_parse_I2 has already emptied
  // the scratch, so nothing the real association owns is touched.
  ~i2_parser() { release_contents(&s_); }
  // A copy would hold the same raw pointers, and both destructors would free them.
  i2_parser(const i2_parser&) = delete;
  i2_parser& operator=(const i2_parser&) = delete;

  // Feeds each parameter to param and gives up at the first refusal. Unlike the walk in
  // hip_handle_R2 it runs on past the signature to the end of the packet, and accepted_ then tells
  // whether a valid signature was met.
  bool parse() {
    const tlv_head* t = nullptr;
    while (hip_next_tlv(hdr_, &t, "hip_parse_I2")) {
      if (!param(t)) return false;
    }
    // A signed I2 can still lack ESP_INFO or carry 0 in it. complete_base_exchange would then have
    // no SPI for its outbound SA.
    if (accepted_ && s_.spi_out == 0) {
      HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputI2R2Src, "I2 without a new SPI, dropping.");
      return false;
    }
    return accepted_;
  }
  // Handed out by reference so that hip_parse_I2 can move the contents out and leave an empty
  // association behind for the destructor.
  _hip_assoc& scratch() { return s_; }

 private:
  void notify(int code, const uint8_t* data = nullptr, int length = 0) {
    hip_send_notify(pt_, &s_, code, data, length);
  }

  // Checks the solution against the R1 cache, takes over the DH key and group that belong to that
  // R1, and creates both identities with their addresses. The parameters behind it build on these,
  // which is why param insists on solved_.
  bool solution(const tlv_solution* sol) {
    const uint64_t j = be64(sol->j);
    HIP_RX_LOGF(QVL_LOGLEVEL_DEBUG, kInputI2R2Src,
                "Got the I2 cookie (k=%u lifetime=%d (%u seconds) opaque=%d I=0x%llx) solution 0x%llx",
                sol->k, sol->reserved, sol->reserved < 32 ? 1u << sol->reserved : 0u, ntohs(sol->opaque),
                static_cast<unsigned long long>(be64(sol->i)), static_cast<unsigned long long>(j));
    EVP_PKEY* dh = nullptr;
    uint8_t group = 0;
    // The cache's own check takes J as carried in the parameter.
    uint64_t wire_j;
    memcpy(&wire_j, sol->j, sizeof wire_j);
    // Comes before any DH computation, so a wrong solution costs neither a shared secret nor keys.
    if (find_r1_cache_solution(mine_, hdr_, sol, wire_j, &dh, &group) < 0) {
      HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputI2R2Src, "Invalid solution received in I2.");
      return false;
    }
    s_.puzzle.k = sol->k;
    s_.puzzle.lifetime = sol->reserved;
    s_.puzzle.opaque = sol->opaque;
    memcpy(s_.puzzle.i, sol->i, sizeof s_.puzzle.i);
    // Kept in the byte order of the packet, which is also how repeats_solution compares it with a
    // later I2.
    s_.solution_j = wire_j;
    EVP_PKEY_free(s_.dh);
    // The scratch owns this key from here on, and release_contents frees it if the I2 fails later.
    s_.dh = dh;
    s_.dh_group_id = group;
    s_.hi = local_identity_copy(mine_);
    s_.peer_hi = create_new_hi_node();
    if (!s_.hi || !s_.peer_hi) return false;
    // Taken from the packet header before any key is known; host_id later checks that the key it
    // decodes hashes to this same HIT.
    s_.peer_hi->hit = hdr_->hit_sndr;
    copy_sockaddr(s_.hi->addrs.addr, dst_);
    s_.hi->addrs.if_index = ifindex_;
    make_address_active(&s_.hi->addrs);
    set_peer_address(&s_, src_);
    solved_ = true;
    return true;
  }

  // 0 decoded, else the NOTIFY the failure calls for.
  bool host_id(const tlv_host_id* hi, bool encrypted) {
    // A result of -2 means that a key is already held for this HIT, which is how a second HOST_ID
    // shows up.
    const int rc = handle_hi(&s_.peer_hi, hi);
    if (rc != 0) {
      if (rc == -2)
        HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputI2R2Src,
                    "Error parsing %sHI from I2: key already exists for HIT <%s>",
                    encrypted ? "encrypted " : "", sender_.text);
      else
        HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputI2R2Src, "Error parsing %sHI from I2 from HIT <%s>",
                    encrypted ? "encrypted " : "", sender_.text);
      notify(encrypted ? NOTIFY_ENCRYPTION_FAILED : NOTIFY_INVALID_SYNTAX);
      return false;
    }
    if (encrypted) {
      char name[HI_NAME_MAX + 1];
      HIP_RX_LOGF(QVL_LOGLEVEL_INFO, kInputI2R2Src, "Rx I2 <%s> HI name(%d)=%s", sender_.text,
                  s_.peer_hi->name_len, get_hi_name_str(name, sizeof name, s_.peer_hi));
    }
    // Without this check a sender could sign with a key of its own under another host's HIT.
    if (validate_hit(&hdr_->hit_sndr, s_.peer_hi) != 1) {
      HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputI2R2Src, "HI in I2 does not match the sender's HIT");
      notify(NOTIFY_INVALID_HIT);
      return false;
    }
    HIP_RX_LOGF(QVL_LOGLEVEL_INFO, kInputI2R2Src, "HI in I2 validates the sender's HIT.");
    return true;
  }

  // Decrypts into a buffer of its own, checks that it holds one complete HOST_ID, and passes that
  // to host_id. All branches after the decryption run on to the common exit, so the plain text is
  // wiped on failure too.
  bool encrypted(const tlv_encrypted* enc) {
    // HIP_TRANSFORM computes the keys, so it has to come earlier in the packet than ENCRYPTED.
    if (!keyed_) {
      HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputI2R2Src, "Got ENCRYPTED TLV, but keys not computed yet.");
      notify(NOTIFY_ENCRYPTION_FAILED);
      return false;
    }
    int plain_len = 0;
    uint8_t* plain = decrypt_encrypted_tlv(&s_, enc, &plain_len);
    const auto* inner = reinterpret_cast<const tlv_host_id*>(plain);
    bool ok = false;
    // The tests build on each other: there must be a full header before its type is read, and the
    // type must fit before the length counts. With a 4-byte header and 100 bytes decrypted, a
    // declared length of 96 passes, while 97 is refused.
    if (!plain || plain_len < static_cast<int>(sizeof(tlv_head))) {
      notify(NOTIFY_ENCRYPTION_FAILED);
    } else if (tlv_type(&inner->head) != PARAM_HOST_ID) {
      HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputI2R2Src, "Invalid HI decrypted type: %d.", tlv_type(&inner->head));
      notify(NOTIFY_ENCRYPTION_FAILED);
    } else if (static_cast<int>(sizeof(tlv_head)) + tlv_len(&inner->head) > plain_len) {
      // The declared length must stay within what was decrypted.
      HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputI2R2Src, "Error parsing encrypted HI from I2 from HIT <%s>",
                  sender_.text);
      notify(NOTIFY_ENCRYPTION_FAILED);
    } else {
      ok = host_id(inner, true);
    }
    // The decrypted identity is overwritten before its memory is returned.
    if (plain) OPENSSL_clear_free(plain, static_cast<size_t>(plain_len));
    return ok;
  }

  // A parameter the I2 keeps state from counts once. A second SOLUTION
  // would build both identities again over the first ones, and all of this
  // runs before the sender is authenticated. A second HOST_ID is refused
  // by its decoding (the key is there already).
  bool first_of_its_kind(uint16_t type) {
    static constexpr uint16_t kOnce[] = {PARAM_ESP_INFO,       PARAM_R1_COUNTER,    PARAM_SOLUTION,
                                         PARAM_DIFFIE_HELLMAN, PARAM_HIP_TRANSFORM, PARAM_ESP_TRANSFORM,
                                         PARAM_PATH_MTU,       PARAM_HMAC,          PARAM_HIP_SIGNATURE};
    const auto* kind = std::find(std::begin(kOnce), std::end(kOnce), type);
    // Kinds outside the table may repeat as far as this check goes, among them ECHO_RESPONSE.
    if (kind == std::end(kOnce)) return true;
    // The bit is the position in kOnce. SOLUTION is at index 2 and gets 1 << 2 = 4: the first one
    // sets that bit in seen_, and a second one finds it set and drops the I2. An unsigned of 32
    // bits leaves room for 32 kinds.
    const unsigned bit = 1u << (kind - std::begin(kOnce));
    if (seen_ & bit) {
      HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputI2R2Src, "I2 carries parameter %d more than once, dropping.",
                  type);
      return false;
    }
    seen_ |= bit;
    return true;
  }

  // Handles one parameter; false drops the whole I2. The cases lean on each other in packet order:
  // SOLUTION supplies our DH key, DIFFIE_HELLMAN the secret, HIP_TRANSFORM the keys, HOST_ID the
  // peer's key, and only then can HMAC and signature be checked.
  bool param(const tlv_head* t) {
    const uint16_t type = tlv_type(t);
    const uint16_t length = tlv_len(t);
    const uint8_t* v = tlv_value(t);
    // HIP sorts parameters by type number, so meeting a higher type than SOLUTION first means that
    // the solution is absent. Types numbered below it pass without one.
    if (type > PARAM_SOLUTION && !solved_) {
      HIP_RX_LOGF(QVL_LOGLEVEL_INFO, kInputI2R2Src, "I2 packet does not contain puzzle solution.");
      return false;
    }
    if (!first_of_its_kind(type)) return false;
    switch (type) {
      case PARAM_ESP_INFO: {
        // Without a new SPI there is no SA to send on.
        if (length < 12) {
          notify(NOTIFY_INVALID_SYNTAX);
          return false;
        }
        const auto* info = reinterpret_cast<const tlv_esp_info*>(t);
        // The peer's view of the index. It is held against our own when HIP_TRANSFORM computes the
        // keys.
        s_.keymat_index = ntohs(info->keymat_index);
        // Stays in network byte order, as SPIs do throughout; ntohl appears only where they are
        // logged.
        s_.spi_out = info->new_spi;
        return true;
      }
      case PARAM_R1_COUNTER: {
        const uint64_t got = be64(reinterpret_cast<const tlv_r1_counter*>(t)->r1_gen_counter);
        const uint64_t mine = mine_->r1_gen_count;
        // One unsigned comparison covers both directions. With our counter at 10, a received 8
        // gives 2 and passes, 7 gives 3 and is refused, and 11 wraps round to a huge value and is
        // refused too.
        if (mine - got > kR1CounterRange) {
          HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputI2R2Src,
                      "Got R1 count of %lu, my R1 counter is %llu, outside range (%d), dropping.",
                      static_cast<unsigned long>(got), static_cast<unsigned long long>(mine),
                      kR1CounterRange);
          return false;
        }
        HIP_RX_LOGF(QVL_LOGLEVEL_INFO, kInputI2R2Src, "R1 counter %lu (%llu) acceptable.",
                    static_cast<unsigned long>(got), static_cast<unsigned long long>(mine));
        return true;
      }
      case PARAM_SOLUTION:
        return solution(reinterpret_cast<const tlv_solution*>(t));
      case PARAM_DIFFIE_HELLMAN: {
        uint8_t group = 0;
        if (handle_dh(reinterpret_cast<const tlv_diffie_hellman*>(t), &group, &s_.peer_dh) != 0) {
          notify(NOTIFY_INVALID_DH_CHOSEN);
          return false;
        }
        // A shared secret exists only within one group, so the peer must answer in the group of
        // the R1 whose puzzle it solved.
        if (group != s_.dh_group_id) {
          HIP_RX_LOGF(QVL_LOGLEVEL_NOTICE, kInputI2R2Src, "%s: peer %s proposed different DH group %u was %u",
                      "hip_parse_I2", sender_.text, group, s_.dh_group_id);
          notify(NOTIFY_INVALID_DH_CHOSEN);
          return false;
        }
        // Not tested here; a missing secret is caught when HIP_TRANSFORM is reached.
        derive_hip_secret(&s_, "hip_parse_I2");
        return true;
      }
      case PARAM_HIP_TRANSFORM: {
        if (handle_transforms(&s_, reinterpret_cast<const uint16_t*>(v), length, false) != 0) {
          notify(NOTIFY_INVALID_HIP_TRANSFORM_CHOSEN);
          return false;
        }
        // compute_keys works from the shared secret, so a transform that arrives without a usable
        // DH value before it ends the I2.
        if (!s_.dh_secret) {
          HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputI2R2Src,
                      "Couldn't do compute_keys() because DH is not set yet.");
          return false;
        }
        // compute_keys may change the index. A difference from the peer's value is logged but does
        // not fail the I2, and the value left by compute_keys is the one kept.
        const uint16_t before = s_.keymat_index;
        if (compute_keys(&s_) != 0) return false;
        if (s_.keymat_index != before)
          HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputI2R2Src, "%s peer does not agree on keymat_index %u != %u",
                      "hip_parse_I2", before, s_.keymat_index);
        keyed_ = true;
        return true;
      }
      case PARAM_ENCRYPTED:
        return encrypted(reinterpret_cast<const tlv_encrypted*>(t));
      case PARAM_HOST_ID:
        return host_id(reinterpret_cast<const tlv_host_id*>(t), false);
      // An echo response nobody asked for does no harm to the exchange, so it is logged and
      // skipped.
      case PARAM_ECHO_RESPONSE:
      case PARAM_ECHO_RESPONSE_NOSIG:
        HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputI2R2Src,
                    "Warning: received unrequested ECHO_RESPONSE from I2 packet.");
        return true;
      case PARAM_ESP_TRANSFORM:
        // The list of transforms begins after two bytes. The length test comes first because
        // length - 2 would otherwise go negative.
        if (length < 2 ||
            handle_transforms(&s_, reinterpret_cast<const uint16_t*>(v + 2), length - 2, true) != 0) {
          notify(NOTIFY_INVALID_ESP_TRANSFORM_CHOSEN);
          return false;
        }
        return true;
      case PARAM_PATH_MTU: {
        // A value too short to read counts as 0, which is out of range and leaves path_mtu as it
        // was.
        const unsigned mtu = length >= 2 ? pkt_rd16(v) : 0;
        if (mtu_in_range_input_i2_r2(mtu)) s_.path_mtu = static_cast<uint16_t>(mtu);
        return true;
      }
      case PARAM_HMAC:
        // No keys, no HMAC: the check would compare against nothing.
        return peer_auth(pt_, &s_).hmac_ok(hdr_, t, &s_, keyed_);
      case PARAM_HIP_SIGNATURE:
        // Checked with the key that HOST_ID supplied, so that parameter has to come earlier.
        // Success is noted in accepted_, and parse reports it at the end of the walk.
        if (!peer_auth(pt_, &s_).signature_ok(hdr_, t, s_.hip_transform, s_.peer_hi)) return false;
        accepted_ = true;
        return true;
      default:
        if (check_tlv_unknown_critical(type, length)) {
          // The scratch has a peer identity and address only once solution has run; before that
          // the packet is dropped without a NOTIFY.
          if (solved_) {
            // The NOTIFY carries the offending type, high byte first: type 1025 becomes the bytes
            // 4 and 1.
            const uint8_t data[2] = {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type)};
            notify(NOTIFY_UNSUPPORTED_CRITICAL_PARAMETER_TYPE, data, sizeof data);
          }
          return false;
        }
        return true;
    }
  }

  // These pointers are borrowed from the caller and must outlive the parser, which lives for one
  // call of hip_parse_I2. Only s_ is owned.
  hip_proto_threadinfo* pt_;
  const hiphdr* hdr_;
  _hi_node* mine_;
  const sockaddr* src_;
  const sockaddr* dst_;
  int ifindex_;
  hit_str sender_;
  _hip_assoc s_;
  bool solved_ = false;
  bool keyed_ = false;
  bool accepted_ = false;
  unsigned seen_ = 0;  // the kinds of first_of_its_kind met so far
};

}  // namespace

// Parses the I2 aside and moves the result into *place, creating an association if there is none.
// Up to a successful parse *place and its contents are untouched, so a bad I2 cannot damage an
// existing association.
int hip_parse_I2(hip_proto_threadinfo* pt, const hiphdr* hdr, _hip_assoc** place, _hi_node* mine,
                 const sockaddr* source, const sockaddr* destination, int ifindex) {
  if (!hdr || !place || !mine) return -1;
  i2_parser parser(pt, hdr, mine, source, destination, ifindex);
  if (!parser.parse()) return -1;
  _hip_assoc* a = *place;
  if (a) {
    HIP_RX_LOGF(QVL_LOGLEVEL_INFO, kInputI2R2Src, "Replacing old association.");
  } else {
    a = init_hip_assoc(pt, mine, &hdr->hit_sndr);
    if (!a) return -1;
  }
  // The statistics row belongs to the slot and not to one exchange. It is held here across the
  // move, which overwrites the pointer, and then put back.
  hip_assoc_stats* stats = a->stats;
  // The old contents must go before the move, which would otherwise overwrite their pointers and
  // leak them.
  release_contents(a);
  *a = std::move(parser.scratch());
  // The scratch now owns nothing: the parser's clean-up frees nothing twice.
  parser.scratch() = _hip_assoc{};
  a->stats = stats;
  // The row may still show the identities of the association that was replaced.
  edit_hip_assoc_stats(a, [a](hip_assoc_stats& s) {
    s.local_hit = a->hi->hit;
    s.peer_hit = a->peer_hi->hit;
  });
  update_hip_assoc_stats(a, 0);
  *place = a;
  return 0;
}

// Shared last step of both sides: draws the outbound keys, installs the outbound SA and activates
// the inbound one created earlier. On -1 no outbound SA of this call is left in use, and the
// caller removes the inbound one through fail_exchange.
int complete_base_exchange(hip_proto_threadinfo*, _hip_assoc* a) {
  if (!a || !a->hi || !a->peer_hi) return -1;
  const hit_str peer(a->peer_hi->hit);
  char local[INET6_ADDRSTRLEN + 16], remote[INET6_ADDRSTRLEN + 16];
  snprintf(local, sizeof local, "%s", logaddr(sa(a->hi->addrs.addr)));
  snprintf(remote, sizeof remote, "%s", logaddr(sa(a->peer_hi->addrs.addr)));
  HIP_RX_LOGF(QVL_LOGLEVEL_INFO, kInputI2R2Src, "---------- HIP exchange complete. ----------");
  HIP_RX_LOGF(QVL_LOGLEVEL_INFO, kInputI2R2Src,
              "Adding security association: src = %s, dst = %s, spi_in = 0x%08x, spi_out = 0x%08x", local,
              remote, ntohl(a->spi_in), ntohl(a->spi_out));
  hip_bw_history_allocate(&a->bw_out);
  // Must precede the get_key calls below, which pick up the keys drawn here. The index is where in
  // the key material the drawing starts.
  if (draw_keys(a, false, a->keymat_index) < 0) {
    HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputI2R2Src, "Error building outgoing SA: peer_hit=<%s>, result=%s.",
                peer.text, "no key material");
    return -1;
  }
  // A relayed peer has a keepalive interval of its own in the configuration.
  const bool relayed = a->peer_hi->addrs.if_index == RELAY_IF_INDEX;
  const int64_t keepalive = relayed ? HCNF.relay_keep_alive_interval : HCNF.keep_alive_interval;
  const bool hit_address = is_sockaddr_hit(sa(a->peer_hi->addrs.addr));
  hip_sadb_add_args args{};
  args.state = ACTIVE;
  args.mode = SADB_MODE_HIP;
  args.direction = SADB_DIRECTION_OUT;
  args.src_hit = &a->hi->hit;
  args.dst_hit = &a->peer_hi->hit;
  args.src = sa(a->hi->addrs.addr);
  args.dst = sa(a->peer_hi->addrs.addr);
  args.spi = a->spi_out;
  args.e_key = get_key(a, ESP_KEY_ENCRYPTION, false);
  args.e_type = static_cast<uint32_t>(transform_to_ealg(a->esp_transform));
  args.e_len = static_cast<uint32_t>(enc_key_len(a->esp_transform));
  args.a_key = get_key(a, ESP_KEY_AUTHENTICATION, false);
  args.a_type = static_cast<uint32_t>(transform_to_aalg(a->esp_transform));
  args.a_len = static_cast<uint32_t>(auth_key_len(a->esp_transform));
  // Widened before multiplying: 3600 times a million is 3,600,000,000, more than a signed 32-bit
  // int can hold.
  args.lifetime = static_cast<int64_t>(HCNF.sa_lifetime) * 1'000'000;
  args.keepalive_interval = keepalive * 1'000'000;
  // The field is unsigned, so a negative index is passed as 0; -1 would otherwise turn into
  // 4294967295.
  args.ifindex = static_cast<uint32_t>(a->hi->addrs.if_index > 0 ? a->hi->addrs.if_index : 0);
  // The SA gets a pointer into the association, so the association has to outlive the SA's use of
  // it.
  args.bw = &a->bw_out;
  // 1500 is the default and is passed as 0, as is any value when the peer's address is itself a
  // HIT. A lowered value such as 1400 goes through as it is.
  args.path_mtu = a->path_mtu == 1500 || hit_address ? 0 : a->path_mtu;
  const int added = hip_sadb_add("bex_out", args);
  if (added < 0) {
    HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputI2R2Src, "Error building outgoing SA: peer_hit=<%s>, result=%s.",
                peer.text, hip_sadb_add_result_str(added));
    return -1;
  }
  // Done last, so that the inbound SA becomes active only when the way back to the peer is in
  // place as well.
  if (hip_sadb_mark_active(a->spi_in) != 0) {
    HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputI2R2Src, "Error marking incoming SA active: peer_hit=<%s>",
                peer.text);
    // Takes back the outbound SA just added. It has to happen here, because fail_exchange deals
    // with the inbound SPI alone.
    hip_sadb_mark_for_deletion(a->spi_out, 0, nullptr, nullptr, nullptr);
    return -1;
  }
  HIP_RX_LOGF(QVL_LOGLEVEL_NOTICE, kInputI2R2Src, "Base exchange completed %s <-> %s", local, remote);
  a->use_time = now_usec_input_i2_r2();
  return 0;
}

namespace {

// After the SAs: a user token of this device goes to the peer.
void after_complete(hip_proto_threadinfo* pt, _hip_assoc* a) {
  if (!pt || !pt->uauth.data || pt->uauth.length == 0) return;
  // Only the initiator is in I2_SENT at this point. It becomes ESTABLISHED before the token is
  // sent, and hip_handle_R2 then finds the state already set. The responder stays in R2_SENT.
  if (a->state == I2_SENT) set_state(a, ESTABLISHED);
  hip_send_uauth_token_hip_assoc(pt, a, now_usec_input_i2_r2());
}

// The inbound SA of a failed completion goes, and the association fails.
// Only SPIs this association installed are touched: an outbound SPI that
// the database refused may belong to another SA.
void fail_exchange(hip_proto_threadinfo* pt, _hip_assoc* a) {
  if (a->spi_in) hip_sadb_mark_for_deletion(a->spi_in, 0, nullptr, nullptr, nullptr);
  clear_retransmissions(pt, a);
  set_state(a, FAILED);
}

// Reads the SPI before anything is verified, so the result serves only to recognise a repeated I2.
// It looks at the first parameter alone; if that is no ESP_INFO of full length the answer is 0,
// which hip_handle_I2 takes as not repeated.
uint32_t first_esp_info_spi(const hiphdr* hdr) {
  const tlv_head* t = nullptr;
  if (!hip_next_tlv(hdr, &t, "hip_handle_I2") || tlv_type(t) != PARAM_ESP_INFO || tlv_len(t) < 12) return 0;
  return reinterpret_cast<const tlv_esp_info*>(t)->new_spi;
}

// Whether the I2 carries the puzzle and solution of the I2 that made the
// association: a copy of that one, not a new exchange (a peer that starts
// over solves a new puzzle).
bool repeats_solution(const hiphdr* hdr, const _hip_assoc* a) {
  // No solution on record means there is nothing to compare with.
  if (a->solution_j == 0) return false;
  const tlv_head* t = nullptr;
  while (hip_next_tlv(hdr, &t, "hip_handle_I2")) {
    if (tlv_type(t) != PARAM_SOLUTION) continue;
    // tlv_len leaves out the header while the struct includes it, so the header is subtracted. A
    // shorter parameter would be read past its end below.
    if (tlv_len(t) < sizeof(tlv_solution) - sizeof(tlv_head)) return false;
    const auto* sol = reinterpret_cast<const tlv_solution*>(t);
    uint64_t j;
    memcpy(&j, sol->j, sizeof j);
    return j == a->solution_j && memcmp(sol->i, a->puzzle.i, sizeof a->puzzle.i) == 0;
  }
  return false;
}

}  // namespace

// Sorts the I2 by the state of any existing association, parses it into place, then installs the
// inbound SA, sends the R2, drops replaced SAs and completes the exchange. A result of 0 also
// covers an R2 sent again and an I2 that lost the tie-break. *place may be null on entry and hold
// a new association afterwards.
int hip_handle_I2(hip_proto_threadinfo* pt, const hiphdr* hdr, _hip_assoc** place, const sockaddr* source,
                  const sockaddr* destination, int ifindex) {
  if (!hdr || !place) return -1;
  _hip_assoc* a = *place;
  if (a && a->state == FAILED) {
    HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputI2R2Src, "HIP_I2 packet not accepted in state=%d.", a->state);
    return -1;
  }
  // Our identity comes from the list because its R1 cache is needed to check the solution; the
  // copy held by an association has none.
  _hi_node* mine = find_host_identity(my_hi_head, &hdr->hit_rcvr);
  if (!mine) {
    HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputI2R2Src, "%s: Received I2 with a recv. HIT that is not mine.",
                "hip_handle_I2");
    return -1;
  }
  bool was_established = false;
  uint32_t old_in = 0, old_out = 0;
  if (a) {
    // The R2_SENT case changes a->state and falls through. This keeps the state on arrival, so the
    // test for a repeated solution applies only to an association that was ESTABLISHED before this
    // packet.
    const int entry_state = a->state;
    switch (a->state) {
      case R2_SENT: {
        const uint32_t spi = first_esp_info_spi(hdr);
        // The same SPI as the one we already send to means that the peer is repeating its I2,
        // probably because our R2 was lost. The stored R2 goes out again, and each resend uses up
        // one of rexmt_count, so copies cannot draw R2s without end. A different SPI is a new
        // exchange.
        if (a->rexmt_pkt && a->rexmt_count != 0 && !OPT.no_retransmit && spi != 0 && spi == a->spi_out) {
          HIP_RX_LOGF(QVL_LOGLEVEL_INFO, kInputI2R2Src, "Received I2 in R2_SENT, retransmitting R2...");
          hip_retransmit(pt, a, destination, source);
          --a->rexmt_count;
          a->rexmt_time = now_usec_input_i2_r2();
          set_state(a, R2_SENT);
          return 0;
        }
        HIP_RX_LOGF(QVL_LOGLEVEL_INFO, kInputI2R2Src,
                    "Moving from state R2_SENT=>ESTABLISHED because a new HIP association requested.");
        set_state(a, ESTABLISHED);
        [[fallthrough]];
      }
      case ESTABLISHED:
        // Its puzzle is still valid for a while: a copy sent again, by
        // anyone, would otherwise replace the SAs that the peer uses.
        if (entry_state == ESTABLISHED && repeats_solution(hdr, a)) {
          HIP_RX_LOGF(QVL_LOGLEVEL_NOTICE, kInputI2R2Src,
                      "Dropping a copy of the I2 that made the association.");
          return -1;
        }
        // The SPIs are saved now because hip_parse_I2 overwrites the association, and the old SAs
        // could not be found afterwards.
        was_established = true;
        old_in = a->spi_in;
        old_out = a->spi_out;
        HIP_RX_LOGF(QVL_LOGLEVEL_INFO, kInputI2R2Src,
                    "Existing association already in ESTABLISHED, preparing to drop SAs.");
        break;
      case I2_SENT:
        // The same tie-break as for two crossing I1s: the host with the smaller HIT drops the I2
        // and waits for the R2 to its own. Exactly one of the two exchanges is carried on.
        if (compare_hits(&hdr->hit_sndr, &hdr->hit_rcvr) > 0) {
          HIP_RX_LOGF(QVL_LOGLEVEL_INFO, kInputI2R2Src,
                      "Dropping I2 in state I2_SENT because local HIT is smaller than peer HIT.");
          return 0;
        }
        break;
      default:
        break;
    }
  }
  if (hip_parse_I2(pt, hdr, place, mine, source, destination, ifindex) != 0) {
    HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputI2R2Src, "Error while processing I2, dropping.");
    return -1;
  }
  // Read again, since hip_parse_I2 may have created the association.
  a = *place;
  const hit_str peer(a->peer_hi->hit);
  if (!peer_key_accepted(a)) {
    HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputI2R2Src, "hip_handle_I2 unable to verify peer public key. hit=%s",
                peer.text);
    return -1;
  }
  clear_retransmissions(pt, a);
  make_address_active(&a->peer_hi->addrs);
  add_other_addresses_to_hi(a->hi, true);

  // Read before the clamp below, which would hide it. A peer announcing 9000 gets a path MTU of
  // 1500 and an MTU in the R2; 0 also becomes 1500 but without an offer; 1400 stays as it is,
  // without an offer.
  bool offer_mtu = a->path_mtu > 1500;
  if (a->path_mtu == 0 || a->path_mtu > 1500) a->path_mtu = 1500;
  if (overlay_mtu_configured()) {
    const int mtu = calculate_path_mtu(HCNF.overlay_mtu, source ? source->sa_family : AF_INET,
                                       static_cast<uint32_t>(transform_to_ealg(a->esp_transform)),
                                       static_cast<uint32_t>(transform_to_aalg(a->esp_transform)));
    // Equality counts here, unlike in hip_handle_R1: a computed MTU of exactly 1500 changes
    // nothing in path_mtu but still makes the R2 offer it.
    if (mtu > 0 && mtu <= a->path_mtu) {
      a->path_mtu = static_cast<uint16_t>(mtu);
      offer_mtu = true;
      HIP_RX_LOGF(QVL_LOGLEVEL_DEBUG, kInputI2R2Src,
                  "hip_handle_I2 <%s> using path_mtu=%u based on configured overlay_mtu=%d", peer.text,
                  a->path_mtu, HCNF.overlay_mtu);
    }
  }

  // Without an installed inbound SA no R2 goes out: the exchange would end
  // in an association that cannot receive.
  const uint32_t spi = create_inbound_sa(a, "hip_handle_I2");
  if (spi == 0) {
    HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputI2R2Src, "hip_handle_I2 <%s> failed to install the inbound SA",
                peer.text);
    return -1;
  }
  // Set before the R2 is built, which tells the peer where to send.
  a->spi_in = spi;
  errno = 0;
  const int sent = hip_send_R2(pt, a, offer_mtu);
  if (sent <= 0) {
    HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputI2R2Src, "Failed to send R2: %s.", strerror(errno));
    return -1;
  }
  set_state(a, R2_SENT);
  HIP_RX_LOGF(QVL_LOGLEVEL_INFO, kInputI2R2Src, "Sent R2 (%d bytes)", sent);
  update_peer_list(a);
  // The exchange learns from an I2 whose signature it checked.
  relay_client_address_learning(find_host_identity(peer_hi_head, &a->peer_hi->hit), source, destination,
                                ifindex, "HIP_I2", nullptr, RELAY_LEARN_SIGNED);
  // Left until the new inbound SA is installed and the R2 has gone out, so the failures above
  // return with the old SAs still in place.
  if (was_established) {
    HIP_RX_LOGF(QVL_LOGLEVEL_INFO, kInputI2R2Src, "Dropping old SAs with SPIs of 0x%08x and 0x%08x.",
                ntohl(old_out), ntohl(old_in));
    delete_associations(a, old_in, old_out);
  }
  record_event(pt, a, 1, 1);
  if (complete_base_exchange(pt, a) != 0) {
    fail_exchange(pt, a);
    return -1;
  }
  after_complete(pt, a);
  return 0;
}

// Completes the initiator's side. Values from the packet are held in locals and reach the
// association only after the signature has verified, so a rejected R2 leaves the SPI, index and
// MTU untouched.
int hip_handle_R2(hip_proto_threadinfo* pt, const hiphdr* hdr, _hip_assoc* a) {
  if (!hdr || !a) return -1;
  if (a->state != I2_SENT) {
    HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputI2R2Src, "HIP_R2 packet not accepted in state=%s.",
                hip_assoc_state_name(a));
    return -1;
  }
  uint16_t keymat_index = 0;
  uint32_t new_spi = 0;
  unsigned path_mtu = 0;
  bool accepted = false;
  const peer_auth auth(pt, a, true, "Invalid HMAC_2.");
  const tlv_head* t = nullptr;
  while (!accepted && hip_next_tlv(hdr, &t, "hip_parse_R2")) {
    const uint16_t type = tlv_type(t);
    const uint16_t length = tlv_len(t);
    const uint8_t* v = tlv_value(t);
    bool rejected = false;
    switch (type) {
      case PARAM_ESP_INFO:
        // A short ESP_INFO leaves new_spi at 0, and the check after the walk then ends the
        // exchange if the packet proves authentic.
        if (length >= 12) {
          const auto* info = reinterpret_cast<const tlv_esp_info*>(t);
          keymat_index = ntohs(info->keymat_index);
          new_spi = info->new_spi;
        }
        break;
      case PARAM_PATH_MTU:
        if (length >= 2) path_mtu = pkt_rd16(v);
        break;
      case PARAM_HMAC_2:
        rejected = !auth.hmac_ok(hdr, t, a);
        break;
      case PARAM_HIP_SIGNATURE:
        accepted = auth.signature_ok(hdr, t, a->hip_transform, a->peer_hi);
        rejected = !accepted;
        break;
      default:
        if (check_tlv_unknown_critical(type, length)) {
          const uint8_t data[2] = {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type)};
          hip_send_notify(pt, a, NOTIFY_UNSUPPORTED_CRITICAL_PARAMETER_TYPE, data, sizeof data);
          rejected = true;
        }
        break;
    }
    // A break inside the switch leaves only the switch, so the flag carries the decision out to
    // the loop.
    if (rejected) break;
  }
  // An R2 that fails its HMAC or signature proves nothing: it may answer an
  // earlier I2 of ours, or be forged. It is dropped and the exchange goes on,
  // so the R2 that matches the last I2 can still complete it.
  if (!accepted) {
    HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputI2R2Src, "Error while processing R2, dropping.");
    return -1;
  }
  // An authentic R2 without a new SPI names no SA to send on.
  if (new_spi == 0) {
    HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputI2R2Src, "Error while processing R2, dropping.");
    clear_retransmissions(pt, a);
    set_state(a, FAILED);
    return -1;
  }
  a->spi_out = new_spi;
  // The index only moves forward: with ours at 40 a received 60 is taken and 20 is ignored, so the
  // outbound keys are not drawn from material that lies before our own position.
  if (keymat_index > a->keymat_index) a->keymat_index = keymat_index;
  // The peer can lower the path MTU but not raise it: 1400 replaces 1500, while 9000 is in range
  // and is still ignored.
  if (mtu_in_range_input_i2_r2(path_mtu) && path_mtu < a->path_mtu)
    a->path_mtu = static_cast<uint16_t>(path_mtu);
  // The R2 has answered our I2, so its resends stop before the SAs are built.
  clear_retransmissions(pt, a);
  make_address_active(&a->peer_hi->addrs);
  record_event(pt, a, 1, a->bex_reason);
  if (complete_base_exchange(pt, a) != 0) {
    fail_exchange(pt, a);
    return -1;
  }
  after_complete(pt, a);
  // after_complete has set this already if there was a token to send; without one the state is
  // still I2_SENT.
  if (a->state != ESTABLISHED) set_state(a, ESTABLISHED);
  // Only a peer reached through a relay has a handoff to wait for, so the time is noted for that
  // case alone.
  if (a->peer_hi->addrs.if_index == RELAY_IF_INDEX) {
    HIP_RX_LOGF(QVL_LOGLEVEL_INFO, kInputI2R2Src, "Initialized relay handoff timer.");
    a->relay_check_time = now_usec_input_i2_r2();
  }
  return 0;
}
