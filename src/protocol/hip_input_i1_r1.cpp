// The first half of the base exchange as received: an I1, answered
// statelessly from the R1 cache, and an R1, verified and answered with an
// I2 once the puzzle is solved and the keys are computed.
#include <arpa/inet.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hip/hip_addr.h"
#include "hip/hip_assoc.h"
#include "hip/hip_cache.h"
#include "hip/hip_funcs.h"
#include "hip/hip_keymat.h"
#include "hip/hip_plugin_calls.h"
#include "protocol/hip_addr_text.h"
#include "protocol/hip_input_util.h"
#include "usermode/hip_relay.h"
#include "usermode/hip_sadb.h"
#include "util/hip_conf.h"
#include "util/hip_r1_limit.h"
#include "util/hip_rx_log.h"
#include "util/hip_util_log.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/time/timeutils.h"

namespace {
constexpr const char* kInputI1R1Src = "protocol/hip_input";

unsigned long long puzzle_i(const uint8_t i[8]) {
  return static_cast<unsigned long long>(be64(i));
}

// What an R1 may change in the peer identity before it is accepted.
struct peer_snapshot {
  // No reference is taken on the key, so a snapshot is good only within the handler that made it,
  // while the old key is still alive.
  EVP_PKEY* key;
  uint8_t algorithm;
  int32_t name_len;
  char name[HI_NAME_MAX + 1];
  uint64_t r1_gen_count;

  explicit peer_snapshot(const _hi_node* p)
      : key(p->key), algorithm(p->algorithm), name_len(p->name_len), r1_gen_count(p->r1_gen_count) {
    memcpy(name, p->name, sizeof name);
  }
  // A key loaded from the rejected R1 is freed.
  void restore(_hi_node* p) const {
    // Equal pointers mean that the R1 loaded no new key; freeing then would destroy the key the
    // peer was already known by.
    if (p->key != key) {
      EVP_PKEY_free(p->key);
      p->key = key;
    }
    p->algorithm = algorithm;
    p->name_len = name_len;
    memcpy(p->name, name, sizeof name);
    p->r1_gen_count = r1_gen_count;
  }
};

// R1_SAME_GENERATION marks an R1 with the counter already recorded while in I2_SENT. hip_handle_R1
// undoes the identity changes for it as for a rejection, but passes the distinct value on to its
// caller.
enum r1_parse_result { R1_OK = 0, R1_REJECTED = -1, R1_SAME_GENERATION = -2 };

long now_usec_i1_r1() {
  return get_monotonic_time();
}

// Whether `source`'s address (any port: a NAT may change it) is one the
// peer's identity lists.
bool source_listed(const _hi_node* peer, const sockaddr* source) {
  if (!peer || !source) return false;
  // The first entry is part of the node itself and further ones hang off next, so the walk starts
  // at the address of a member.
  for (const hip_addr_entry* e = &peer->addrs; e; e = e->next) {
    const sockaddr* listed = reinterpret_cast<const sockaddr*>(&e->addr);
    if (listed->sa_family != source->sa_family) continue;
    if (source->sa_family == AF_INET && reinterpret_cast<const sockaddr_in*>(listed)->sin_addr.s_addr ==
                                            reinterpret_cast<const sockaddr_in*>(source)->sin_addr.s_addr)
      return true;
    // For IPv6 the address bytes alone are compared, leaving out port, flow and scope. A family
    // other than these two matches nothing.
    if (source->sa_family == AF_INET6 &&
        memcmp(&reinterpret_cast<const sockaddr_in6*>(listed)->sin6_addr,
               &reinterpret_cast<const sockaddr_in6*>(source)->sin6_addr, sizeof(in6_addr)) == 0)
      return true;
  }
  return false;
}

void notify(hip_proto_threadinfo* pt, _hip_assoc* a, int code) {
  hip_send_notify(pt, a, code, nullptr, 0);
}

}  // namespace

// Two passes: identity and signature first, then the rest of the packet.
int hip_parse_R1(hip_proto_threadinfo* pt, const hiphdr* hdr, _hip_assoc* a) {
  // R1_REJECTED may leave the peer identity partly rewritten, so the caller takes a peer_snapshot
  // first and restores it on any result other than R1_OK.
  if (!hdr || !a || !a->peer_hi) return R1_REJECTED;
  const hit_str sender(hdr->hit_sndr);
  const tlv_head* t = nullptr;
  bool verified = false;
  // This pass acts on HOST_ID and the signature alone and stops at the signature. Puzzle, DH and
  // transforms wait for the second pass because nothing vouches for them yet.
  while (!verified && hip_next_tlv(hdr, &t, "hip_parse_R1")) {
    const uint16_t type = tlv_type(t);
    if (type == PARAM_HOST_ID) {
      // A decoding error leaves the key unset; the signature check fails.
      handle_hi(&a->peer_hi, reinterpret_cast<const tlv_host_id*>(t));
      char name[HI_NAME_MAX + 1];
      get_hi_name_str(name, sizeof name, a->peer_hi);
      // Ties the key to the sender: the signature below proves only that its maker holds this key,
      // and the HIT check proves that the key belongs to the HIT in the header.
      if (!a->peer_hi->key || validate_hit(&hdr->hit_sndr, a->peer_hi) != 1) {
        const hit_str id(a->peer_hi->hit);
        HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputI1R1Src,
                    "Rx R1 <%s> HI name(%d)=%s HI mismatch with sender's HIT <%s>", sender.text,
                    a->peer_hi->name_len, name, id.text);
        notify(pt, a, NOTIFY_INVALID_HIT);
        return R1_REJECTED;
      }
      HIP_RX_LOGF(a->probe ? QVL_LOGLEVEL_DEBUG : QVL_LOGLEVEL_INFO, kInputI1R1Src,
                  "Rx R1 <%s> HI name(%d)=%s", sender.text, a->peer_hi->name_len, name);
    } else if (type == PARAM_HIP_SIGNATURE_2) {
      // A missing key fails as a bad signature.
      if (!peer_auth(pt, a, false).signature_ok(hdr, t, a->hip_transform, a->peer_hi)) return R1_REJECTED;
      verified = true;
    }
  }
  if (!verified) return R1_REJECTED;

  // Back to null, so that hip_next_tlv starts again from the first parameter.
  t = nullptr;
  while (hip_next_tlv(hdr, &t, "hip_parse_R1")) {
    const uint16_t type = tlv_type(t);
    const uint16_t length = tlv_len(t);
    const uint8_t* v = tlv_value(t);
    switch (type) {
      case PARAM_R1_COUNTER: {
        const uint64_t counter = be64(reinterpret_cast<const tlv_r1_counter*>(t)->r1_gen_counter);
        if (a->state == I2_SENT) {
          const uint64_t recorded = a->peer_hi->r1_gen_count;
          if (recorded == 0 || counter < recorded) {
            HIP_RX_LOGF(QVL_LOGLEVEL_INFO, kInputI1R1Src,
                        "R1 generation counter accepted, removing old state.");
            // What was derived from the earlier R1 is dropped and wiped, so that the DH value and
            // transforms further on in this packet build a new secret and new keys from index 0.
            EVP_PKEY_free(a->peer_dh);
            a->peer_dh = nullptr;
            if (a->dh_secret) OPENSSL_clear_free(a->dh_secret, a->dh_secret_len);
            a->dh_secret = nullptr;
            a->dh_secret_len = 0;
            OPENSSL_cleanse(a->keymat, sizeof a->keymat);
            OPENSSL_cleanse(a->keys, sizeof a->keys);
            a->keymat_index = 0;
            a->peer_hi->r1_gen_count = counter;
          } else {
            // An equal counter, say 7 received with 7 recorded, is another copy of the R1 already
            // answered. Since the state is I2_SENT, hip_handle_R1 leaves the running exchange
            // alone.
            return counter == recorded ? R1_SAME_GENERATION : R1_REJECTED;
          }
        } else {
          // In the other states the counter is taken without comparison; if a later parameter
          // fails, the caller's snapshot brings the old one back.
          a->peer_hi->r1_gen_count = counter;
        }
        break;
      }
      case PARAM_PUZZLE: {
        const auto* p = reinterpret_cast<const tlv_puzzle*>(t);
        // The puzzle is only stored here. hip_handle_R1 solves it after the whole packet has been
        // accepted.
        a->puzzle.k = p->k;
        a->puzzle.lifetime = p->lifetime;
        a->puzzle.opaque = p->opaque;
        memcpy(a->puzzle.i, p->i, sizeof a->puzzle.i);
        // The bound on the lifetime serves the log line: 5 prints as 32 seconds, while shifting a
        // 32-bit 1 by 32 or more is undefined, so such values print as 0.
        HIP_RX_LOGF(QVL_LOGLEVEL_DEBUG, kInputI1R1Src,
                    "Got the R1 cookie (k=%u lifetime=%d (%u seconds) opaque=%d I=0x%llx)", p->k, p->lifetime,
                    p->lifetime < 32 ? 1u << p->lifetime : 0u, ntohs(p->opaque), puzzle_i(p->i));
        break;
      }
      case PARAM_DIFFIE_HELLMAN: {
        uint8_t group = 0;
        if (handle_dh(reinterpret_cast<const tlv_diffie_hellman*>(t), &group, &a->peer_dh) != 0) {
          notify(pt, a, NOTIFY_NO_DH_PROPOSAL_CHOSEN);
          return R1_REJECTED;
        }
        // The responder's group wins, so hosts whose dh_group settings
        // differ still connect; only the MODP groups are acceptable.
        EVP_PKEY* mine =
            group >= DH_GROUP_MODP_1536 && group <= DH_GROUP_MODP_8192 ? new_dh_parameters(group) : nullptr;
        // Covers a group outside the MODP range as well as a failure to create our own key in an
        // acceptable group.
        if (!mine) {
          HIP_RX_LOGF(QVL_LOGLEVEL_ERROR, kInputI1R1Src, "%s: peer %s proposed invalid DH group %u",
                      "hip_parse_R1", sender.text, group);
          notify(pt, a, NOTIFY_INVALID_DH_CHOSEN);
          return R1_REJECTED;
        }
        // The old key is released only now that its replacement exists, so a refused group leaves
        // a->dh as it was.
        EVP_PKEY_free(a->dh);
        a->dh = mine;
        a->dh_group_id = group;
        // Needs both the peer's value and our new key in the same group, hence last. Its success
        // is not tested here; hip_handle_R1 looks at a->dh_secret before it computes any keys.
        derive_hip_secret(a, "hip_parse_R1");
        break;
      }
      case PARAM_HIP_TRANSFORM:
        if (handle_transforms(a, reinterpret_cast<const uint16_t*>(v), length, false) != 0) {
          notify(pt, a, NOTIFY_NO_HIP_PROPOSAL_CHOSEN);
          return R1_REJECTED;
        }
        break;
      case PARAM_ECHO_REQUEST:
      case PARAM_ECHO_REQUEST_NOSIG: {
        // sizeof does not evaluate its operand, so this line is valid while a->echo is still null.
        if (length > sizeof a->echo->data) {
          HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputI1R1Src, "ECHO_REQUEST in R1 is too large.");
          return R1_REJECTED;
        }
        // An existing buffer is reused. If an R1 carries both kinds of request, the one later in
        // the packet is what remains, together with its nosig flag.
        if (!a->echo) a->echo = static_cast<hip_echo*>(calloc(1, sizeof(hip_echo)));
        if (!a->echo) {
          HIP_RX_LOGF(QVL_LOGLEVEL_INFO, kInputI1R1Src, "Malloc err: ECHO_REQUEST");
          return R1_REJECTED;
        }
        a->echo->length = length;
        memcpy(a->echo->data, v, length);
        a->echo->nosig = type == PARAM_ECHO_REQUEST_NOSIG;
        break;
      }
      case PARAM_ESP_TRANSFORM:
        if (handle_transforms(a, reinterpret_cast<const uint16_t*>(v + 2), length - 2, true) != 0) {
          notify(pt, a, NOTIFY_NO_ESP_PROPOSAL_CHOSEN);
          return R1_REJECTED;
        }
        break;
      // Dealt with in the first pass. They are listed so that they do not reach the check for
      // unknown parameters.
      case PARAM_HOST_ID:
      case PARAM_HIP_SIGNATURE_2:
        break;
      default:
        if (check_tlv_unknown_critical(type, length)) return R1_REJECTED;
        break;
    }
  }
  return R1_OK;
}

// Answers an I1 with an R1 and leaves the association's state alone. The result is 0 for an R1
// sent and also for an I1 dropped on purpose (out of order, or lost the tie-break). The refusals
// made through refuse also hand the caller a text; other failures give -1 without one.
int hip_handle_I1(hip_proto_threadinfo* pt, const hiphdr* hdr, _hip_assoc* a, const sockaddr* source,
                  const sockaddr* destination, int ifindex, char* reason, int* reason_len) {
  // Writes only if the caller gave both a buffer and a place for its length. That length is
  // snprintf's result, which leaves out the terminator.
  auto refuse = [&](const char* text) {
    if (reason && reason_len) {
      *reason_len = snprintf(reason, HIP_REASON_MAX, "%s", text);
    }
    return -1;
  };
  if (!hdr) return -1;
  // Relies on the numeric order of the state constants: whatever is numbered above CLOSED is out
  // of order here.
  if (a && a->state > CLOSED) {
    HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputI1R1Src, "Out of order HIP_I1 packet, state %s",
                hip_assoc_state_name(a));
    return 0;
  }
  if (hit_is_zero(hdr->hit_sndr)) {
    HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputI1R1Src, "Error while processing I1, dropping.");
    return -1;
  }
  const tlv_head* t = nullptr;
  // Nothing in the parameters is used; the walk exists to drop an I1 with a critical parameter
  // that is not understood.
  while (hip_next_tlv(hdr, &t, "hip_parse_I1")) {
    if (check_tlv_unknown_critical(tlv_type(t), tlv_len(t))) {
      HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputI1R1Src, "Error while processing I1, dropping.");
      return -1;
    }
  }
  _hi_node* mine = find_host_identity(my_hi_head, &hdr->hit_rcvr);
  if (!mine) return refuse("unknown receiver HIT");
  if (hip_plugin().allowed_peers(&hdr->hit_rcvr, &hdr->hit_sndr) == 0) return refuse("no policy with peer");
  const _hi_node* peer = find_host_identity(peer_hi_head, &hdr->hit_sndr);
  // Read before a new peer takes this source as its address.
  const bool listed = source_listed(peer, source);
  if (!peer) add_peer_hit(&hdr->hit_sndr, source, ifindex);
  // Both hosts have sent an I1, and one exchange has to give way. If our HIT is 1 and the peer's
  // is 2, we drop this I1 and wait for the peer's R1; the peer sees the comparison the other way
  // round and answers ours.
  if (a && a->state == I1_SENT && compare_hits(&hdr->hit_sndr, &hdr->hit_rcvr) > 0) {
    HIP_RX_LOGF(QVL_LOGLEVEL_INFO, kInputI1R1Src,
                "Dropping I1 in state I1_SENT because local HIT is smaller than peer HIT.");
    return 0;
  }
  // Uses the listed value from before add_peer_hit, since afterwards a new peer's source would
  // count as listed at its very first I1. Coming after the tie-break, the limiter is not asked
  // about an I1 that gets no R1 anyway.
  if (!hip_r1_limit().allow(source, listed, now_usec_i1_r1())) return refuse("R1s to this source limited");
  errno = 0;
  // The addresses trade places: the R1 leaves from where the I1 arrived.
  if (hip_send_R1(pt, destination, source, &hdr->hit_sndr, mine, 0) <= 0) {
    HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputI1R1Src, "Failed to send R1: %s.", strerror(errno));
    return -1;
  }
  return 0;
}

// Verifies the R1, then takes the addresses, settles the path MTU, solves the puzzle, computes
// keys and installs the inbound SA before the I2 goes out. Each step uses results of those before
// it, so the order matters. I2_SENT is set only after a successful send.
int hip_handle_R1(hip_proto_threadinfo* pt, const hiphdr* hdr, _hip_assoc* a, const sockaddr* source,
                  const sockaddr* destination, int ifindex) {
  if (!hdr || !a) return -1;
  if (a->state != I1_SENT && a->state != I2_SENT && a->state != CLOSING && a->state != CLOSED) {
    HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputI1R1Src, "HIP_R1 packet not accepted in state=%s.",
                hip_assoc_state_name(a));
    return -1;
  }
  if (!a->peer_hi) {
    HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputI1R1Src, "hip_handle_R1 missing peer_hi.");
    return -1;
  }
  // Must be taken before parsing, which writes key, name and counter into the peer identity in
  // place, the key even before the signature is checked.
  const peer_snapshot saved(a->peer_hi);
  const int parsed = hip_parse_R1(pt, hdr, a);
  if (parsed != R1_OK) {
    saved.restore(a->peer_hi);
    // In I1_SENT a bad R1 ends the exchange. In I2_SENT the state and the resends are kept, so the
    // R2 to the I2 already sent can still complete it.
    if (a->state == I1_SENT) {
      clear_retransmissions(pt, a);
      set_state(a, FAILED);
    }
    return parsed;
  }
  const hit_str peer(a->peer_hi->hit);

  // A probe only asks whether the peer answers, and a verified R1 settles that. The association is
  // reported on and freed without an I2, so the caller must not use it after this return.
  if (a->probe) {
    HIP_RX_LOGF(QVL_LOGLEVEL_DEBUG, kInputI1R1Src, "Received probe response from %s at %s", peer.text,
                logaddr(source));
    sockaddr_in6 local, remote;
    copy_sockaddr(local, destination);
    copy_sockaddr(remote, source);
    hip_plugin().notify_probe_received(&a->peer_hi->hit, &local, &remote, "AVAILABLE", -1);
    free_hip_assoc(pt, a);
    return 0;
  }

  // Keys are never computed without a shared secret: such an R1 ends the
  // exchange.
  if (!a->dh || !a->dh_secret) {
    HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputI1R1Src, "Error: after parsing R1, DH is null.");
    saved.restore(a->peer_hi);
    if (a->state == I1_SENT) {
      clear_retransmissions(pt, a);
      set_state(a, FAILED);
    }
    return -1;
  }

  // The signature proved that the peer holds the key; here the plugin decides whether that key is
  // acceptable, with 0 as refusal.
  if (hip_plugin().verify_public_key(&a->peer_hi->hit, a->peer_hi->key) == 0) {
    HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputI1R1Src, "hip_handle_R1 unable to verify peer public key. hit=%s",
                peer.text);
    return -1;
  }

  update_peer_list(a);
  // The exchange goes on over the path the R1 took: its destination and interface become ours, and
  // its source becomes the peer's address.
  copy_sockaddr(a->hi->addrs.addr, destination);
  a->hi->addrs.if_index = ifindex;
  make_address_active(&a->hi->addrs);
  set_peer_address(a, source);
  // RELAY_IF_INDEX marks a relayed peer and must not be overwritten. complete_base_exchange picks
  // the keepalive interval by it, and hip_handle_R2 starts the relay timer by it.
  if (a->peer_hi->addrs.if_index != RELAY_IF_INDEX) a->peer_hi->addrs.if_index = ifindex;
  // The exchange learns from an R1 whose signature it checked.
  relay_client_address_learning(find_host_identity(peer_hi_head, &a->peer_hi->hit), source, destination,
                                ifindex, "HIP_R1", nullptr, RELAY_LEARN_SIGNED);

  // Starting value, which the configured overlay MTU can only lower: a computed 1400 is taken,
  // 1600 is not. It waits for the parsed R1 because the calculation depends on the chosen ESP
  // transform.
  a->path_mtu = 1500;
  if (overlay_mtu_configured()) {
    const int mtu = calculate_path_mtu(HCNF.overlay_mtu, source ? source->sa_family : AF_INET,
                                       static_cast<uint32_t>(transform_to_ealg(a->esp_transform)),
                                       static_cast<uint32_t>(transform_to_aalg(a->esp_transform)));
    if (mtu > 0 && mtu < a->path_mtu) {
      a->path_mtu = static_cast<uint16_t>(mtu);
      HIP_RX_LOGF(QVL_LOGLEVEL_DEBUG, kInputI1R1Src,
                  "hip_handle_R1 <%s> using path_mtu=%u based on configured overlay_mtu=%d", peer.text,
                  a->path_mtu, HCNF.overlay_mtu);
    }
  }

  // The work grows with k, which the peer chooses, so it is done only for an R1 that has passed
  // the signature and key checks.
  const int solved = solve_puzzle(&a->puzzle, &a->solution_j, &a->hi->hit, &a->peer_hi->hit);
  if (solved != 0) {
    HIP_RX_LOGF(QVL_LOGLEVEL_ERROR, kInputI1R1Src,
                "%s: failed to produce puzzle solution peer_hit=%s err=%d\n:", "hip_handle_R1", peer.text,
                solved);
    return -1;
  }

  if (compute_keys(a) != 0) {
    HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputI1R1Src, "hip_handle_R1 <%s> failed to compute keys", peer.text);
    return -1;
  }
  // An SA that cannot be installed ends the exchange here: nothing would
  // carry the peer's traffic.
  const uint32_t spi = create_inbound_sa(a, "hip_handle_R1");
  if (spi == 0) {
    HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputI1R1Src, "hip_handle_R1 <%s> failed to install the inbound SA",
                peer.text);
    clear_retransmissions(pt, a);
    set_state(a, FAILED);
    return -1;
  }
  // Stored before the I2 is built, as the I2 tells the peer which SPI to send to.
  a->spi_in = spi;
  errno = 0;
  if (hip_send_I2(pt, a) <= 0) {
    HIP_RX_LOGF(QVL_LOGLEVEL_WARN, kInputI1R1Src, "Failed to send I2: %s.", strerror(errno));
    return -1;
  }
  set_state(a, I2_SENT);
  return 0;
}
