// The protocol engine's security associations: installing an association's
// inbound SA under a fresh SPI, giving a rekey's proposed SA its keys,
// deleting SAs, and starting base exchanges as initiator. Protocol thread
// only; the database's own locks guard the SAs.
#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include "hip/hip_addr.h"
#include "hip/hip_assoc.h"
#include "hip/hip_funcs.h"
#include "hip/hip_identity.h"
#include "hip/hip_keymat.h"
#include "hip/hip_plugin_calls.h"
#include "pktbuf.h"
#include "usermode/hip_bw.h"
#include "usermode/hip_sadb.h"
#include "util/hip_assoc_stats.h"
#include "util/hip_conf.h"
#include "util/hip_util_log.h"
#include "util/tmstat.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"

namespace {
// Installs, rekeys, expires and tears down the SAs behind a HIP association, and opens base
// exchanges towards a peer. create_inbound_sa adds a PROPOSED inbound entry and returns its SPI;
// once the ESP key slots are filled, rekey_inbound_sa copies them into the entry named by the
// rekey record and makes it ACTIVE. An expired outbound SA leads from start_expire through
// hip_init_rekey to an UPDATE. These steps share the _hip_assoc, above all its spi_in, spi_out,
// rekey and peer_rekey fields. SPIs stay in network byte order and pass through ntohl only for
// logging.
constexpr const char* kIpsecSrc = "protocol/hip_ipsec";
constexpr int64_t kUsec = 1'000'000;
// Duplicate SPIs are rare; a database that keeps refusing is broken, and
// the caller must hear so rather than wait on it.
constexpr int kSpiDraws = 16;
// The reason probe_peer passes; it silences the "Initiate BEX" notices, while warnings and errors
// are still logged.
constexpr int kReasonProbe = 5;
// The close reason "HIP instance deactivated".
constexpr uint32_t kCloseReasonDeactivated = 9;
// The largest ESP key of any suite.
constexpr int kEspKeyMax = 32;

// Returns `text` itself, so a call can stand directly among log arguments. The buffer must hold
// INET6_ADDRSTRLEN bytes and outlive the use of the result.
const char* hit_text_ipsec(const in6_addr& hit, char* text) {
  return inet_ntop(AF_INET6, &hit, text, INET6_ADDRSTRLEN);
}

sockaddr* sa_ipsec(sockaddr_in6& a) {
  return reinterpret_cast<sockaddr*>(&a);
}

// The settings are in seconds and the database takes microseconds, so 20 becomes 20,000,000. The
// cast comes before the multiplication to keep it in 64 bits.
int64_t keepalive_usec(const _hip_assoc* a) {
  const bool relayed = a->peer_hi->addrs.if_index == RELAY_IF_INDEX;
  return static_cast<int64_t>(relayed ? HCNF.relay_keep_alive_interval : HCNF.keep_alive_interval) * kUsec;
}

// The states in which start_base_exchange may go ahead. In any other state an exchange is running
// or finished and must not be disturbed.
bool replaceable(int32_t state) {
  return state == UNASSOCIATED || state == CLOSING || state == CLOSED;
}

// Marks one SA DELETED: false when the database no longer had it.
bool delete_sa(uint32_t spi) {
  return hip_sadb_mark_for_deletion(spi, 0, nullptr, nullptr, nullptr) == 0;
}

// A throw from init_hip_assoc leaves `a` null, so an exception and a plain null result end in the
// same warning and a null return.
_hip_assoc* new_association(hip_proto_threadinfo* pt, const _hi_node* me, const in6_addr* hit, int reason,
                            const char* reason_text) {
  _hip_assoc* a = nullptr;
  try {
    a = init_hip_assoc(pt, me, hit);
  } catch (const std::exception& e) {
    QVL_LOGF(QVL_LOGLEVEL_ERROR, kIpsecSrc, "init_hip_assoc: %s", e.what());
  }
  if (a) return a;
  char text[INET6_ADDRSTRLEN];
  hit_text_ipsec(*hit, text);
  if (reason != kReasonProbe)
    QVL_LOGF(QVL_LOGLEVEL_NOTICE, kIpsecSrc, "Initiate BEX %s for HIT <%s>", reason_text, text);
  QVL_LOGF(QVL_LOGLEVEL_WARN, kIpsecSrc, "Unable to create new association for HIT %s", text);
  return nullptr;
}

// The peer identity of the HIT: from the list, else a new node the plug-in
// fills (appended to the list); null when the plug-in does not know it.
_hi_node* peer_identity(const in6_addr* hit) {
  if (_hi_node* known = find_host_identity(peer_hi_head, hit)) return known;
  _hi_node* node = create_new_hi_node();
  if (!node) return nullptr;
  // Until append_hi_node the node belongs to this function, so a refusal by the plug-in must free
  // it here. Once appended it stays on peer_hi_head, and later calls for the same HIT find it
  // there.
  if (hip_plugin().get_peer_node(node, hit) < 0) {
    free_hi_node(node);
    char text[INET6_ADDRSTRLEN];
    QVL_LOGF(QVL_LOGLEVEL_WARN, kIpsecSrc, "Initiate BEX <%s>: peer not found, unable to send I1",
             hit_text_ipsec(*hit, text));
    return nullptr;
  }
  append_hi_node(&peer_hi_head, node);
  return node;
}

// The packet type is the third byte of the HIP header, which follows the UDP zero bytes. The
// length test comes first so that a short buffer is never read past its end.
bool retransmitting_i1(const _hip_assoc* a) {
  const pkt_buf* p = a->rexmt_pkt;
  return p && p->len > HIP_UDP_ZERO_BYTES + 2 && pkt_cdata(p, HIP_UDP_ZERO_BYTES + 2)[0] == HIP_I1;
}

}  // namespace

// Returns an SPI in network byte order, or 0 when the generator fails. Zero cannot be mistaken for
// a result because it lies in the reserved range. Bytes 00 00 00 2a (42) are drawn again, while 00
// 00 01 00 (256) is accepted.
uint32_t draw_inbound_spi(int (*random_bytes)(unsigned char* out, int length)) {
  uint8_t b[4];
  for (;;) {
    if (!random_bytes || random_bytes(b, sizeof b) != 1) return 0;
    // Below 256 is reserved, and 0xffffffff is no SPI either.
    const bool low = b[0] == 0 && b[1] == 0 && b[2] == 0;
    const bool all_ones = b[0] == 0xff && b[1] == 0xff && b[2] == 0xff && b[3] == 0xff;
    if (!low && !all_ones) break;
  }
  uint32_t spi;
  // The bytes are copied without a swap: b[0] is the most significant byte on the wire, which is
  // why the test above looks at b[0] to b[2].
  memcpy(&spi, b, sizeof spi);
  return spi;
}

// Returns the new SPI, or 0 on any failure. The association's spi_in and keymat_index are left
// alone, so recording the SPI is up to the caller. The keys come from one of three places: random
// placeholders, the KEYMAT position in the rekey record, or the association's own position when no
// rekey is running.
uint32_t create_inbound_sa(_hip_assoc* a, const char* caller) {
  if (!caller) caller = "create_inbound_sa";
  if (!a || !a->hi || !a->peer_hi) {
    QVL_LOGF(QVL_LOGLEVEL_ERROR, kIpsecSrc, "%s: create_inbound_sa without an association", caller);
    return 0;
  }
  hip_bw_history_allocate(&a->bw_in);
  char hit[INET6_ADDRSTRLEN];
  hit_text_ipsec(a->peer_hi->hit, hit);

  const int suite = a->esp_transform;
  const int e_len = enc_key_len(suite), a_len = auth_key_len(suite);
  // Each placeholder key gets kEspKeyMax bytes of random_keys, so a longer length would make the
  // database read beyond its half of the buffer. An encryption length of 0 is valid: the null
  // cipher has no key.
  if (e_len < 0 || a_len < 0 || e_len > kEspKeyMax || a_len > kEspKeyMax) {
    QVL_LOGF(QVL_LOGLEVEL_ERROR, kIpsecSrc, "%s %s <%s>: no ESP keys for transform %d", "create_inbound_sa",
             caller, hit, suite);
    return 0;
  }
  const hip_rekey* r = a->rekey;
  uint16_t keymat_index = a->keymat_index;
  bool placeholder = false;
  const uint8_t* e_key = nullptr;
  const uint8_t* auth_key = nullptr;
  uint8_t random_keys[2 * kEspKeyMax];
  if (r && r->keymat_gen != a->keymat_gen) {
    // KEYMAT of the new Diffie-Hellman generation is not known yet.
    placeholder = true;
    // From here on the index is only logged; placeholder keys have no position in KEYMAT.
    keymat_index = 0;
    if (RAND_bytes(random_keys, sizeof random_keys) != 1) {
      QVL_LOGF(QVL_LOGLEVEL_ERROR, kIpsecSrc, "%s %s <%s>: no random bytes for placeholder keys",
               "create_inbound_sa", caller, hit);
      return 0;
    }
    e_key = random_keys;
    auth_key = random_keys + kEspKeyMax;
  } else {
    if (r) keymat_index = r->keymat_index;
    // Peeking neither fills the key slots nor moves a->keymat_index, so a later draw_keys from the
    // same index yields these same bytes.
    e_key = peek_esp_key(a, keymat_index, ESP_KEY_ENCRYPTION, true);
    auth_key = peek_esp_key(a, keymat_index, ESP_KEY_AUTHENTICATION, true);
    if (!e_key || !auth_key) {
      QVL_LOGF(QVL_LOGLEVEL_ERROR, kIpsecSrc, "%s %s <%s>: KEYMAT index %u leaves no room for the ESP keys",
               "create_inbound_sa", caller, hit, keymat_index);
      return 0;
    }
  }

  hip_sadb_add_args args{};
  args.state = PROPOSED;
  args.mode = SADB_MODE_HIP;
  args.direction = SADB_DIRECTION_IN;
  // For an inbound SA the peer is the source and this host the destination, for the HITs as well
  // as for the addresses below.
  args.src_hit = &a->peer_hi->hit;
  args.dst_hit = &a->hi->hit;
  args.src = sa_ipsec(a->peer_hi->addrs.addr);
  args.dst = sa_ipsec(a->hi->addrs.addr);
  args.e_key = e_key;
  args.e_type = static_cast<uint32_t>(transform_to_ealg(suite));
  args.e_len = static_cast<uint32_t>(e_len);
  args.a_key = auth_key;
  args.a_type = static_cast<uint32_t>(transform_to_aalg(suite));
  args.a_len = static_cast<uint32_t>(a_len);
  args.lifetime = static_cast<int64_t>(HCNF.sa_lifetime) * kUsec;
  args.keepalive_interval = keepalive_usec(a);
  // The field is unsigned: a negative index such as -1 would turn into a huge interface number, so
  // anything not above zero is passed as 0.
  args.ifindex = a->hi->addrs.if_index > 0 ? static_cast<uint32_t>(a->hi->addrs.if_index) : 0;
  args.bw = &a->bw_in;
  args.path_mtu = a->path_mtu == 1500 ? 0 : a->path_mtu;

  uint32_t spi = 0;
  // Starting with the duplicate result lets the loop run its first draw. Only a duplicate leads to
  // another draw; success or any other error ends the loop at once, and 16 duplicates in a row
  // leave the duplicate error for the check below.
  int result = SADB_ADD_ERROR_DUPLICATE;
  for (int draw = 0; draw < kSpiDraws && result == SADB_ADD_ERROR_DUPLICATE; ++draw) {
    spi = draw_inbound_spi(RAND_bytes);
    if (spi == 0) break;
    args.spi = spi;
    result = hip_sadb_add(caller, args);
  }
  // This has to wait until the last attempt, because args.e_key and args.a_key may point into this
  // buffer during every retry.
  OPENSSL_cleanse(random_keys, sizeof random_keys);
  if (spi == 0 || result != SADB_ADD_OK) {
    QVL_LOGF(QVL_LOGLEVEL_ERROR, kIpsecSrc, "%s %s <%s>: inbound SA not installed: %s", "create_inbound_sa",
             caller, hit, spi == 0 ? "no random bytes for an SPI" : hip_sadb_add_result_str(result));
    return 0;
  }
  QVL_LOGF(QVL_LOGLEVEL_TRACE, kIpsecSrc, "%s %s <%s> SPI 0x%08x e_type=%d a_type=%d keymat_index=%u%s",
           "create_inbound_sa", caller, hit, ntohl(spi), static_cast<int>(args.e_type),
           static_cast<int>(args.a_type), keymat_index, placeholder ? " using placeholder keys" : "");
  return spi;
}

// Runs under the entry's lock. get_key reads the association's ESP slots, so draw_keys must have
// filled them for the new keys before this is called. It returns 0 on every path; a failure shows
// only in the log and in the unchanged state.
int rekey_sadb_entry_cb(sadb_entry* entry, void* association) REQUIRES(entry->lock) {
  const auto* a = static_cast<const _hip_assoc*>(association);
  if (!entry || !a) return 0;
  const uint8_t* auth_key = get_key(a, ESP_KEY_AUTHENTICATION, true);
  const uint8_t* e_key = get_key(a, ESP_KEY_ENCRYPTION, true);
  // Key slots hold 36 bytes; an entry never asks for more.
  if (entry->a_len > sizeof a->keys[0].key) auth_key = nullptr;
  // The replacement copies as many bytes as the entry's own lengths say, so a length beyond the
  // slot must not be paired with a slot pointer.
  if (entry->e_len > sizeof a->keys[0].key) e_key = nullptr;
  char hit[INET6_ADDRSTRLEN] = "-";
  if (a->peer_hi) hit_text_ipsec(a->peer_hi->hit, hit);
  // Workers may be opening packets under the old keys right now: new
  // buffers, never the old ones overwritten.
  if (hip_sadb_replace_keys(entry, auth_key, e_key) != 0) {
    QVL_LOGF(QVL_LOGLEVEL_ERROR, kIpsecSrc, "Inbound SA <%s> SPI 0x%08x not rekeyed: no memory for its keys",
             hit, ntohl(entry->spi));
    return 0;
  }
  // The state changes only after the keys are in place, so an entry with placeholder keys never
  // becomes ACTIVE through this function.
  entry->state = ACTIVE;
  QVL_LOGF(QVL_LOGLEVEL_INFO, kIpsecSrc, "Rekeyed inbound SA <%s> SPI 0x%08x", hit, ntohl(entry->spi));
  return 0;
}

// A result of 0 means only that a rekey record was present. The outcome of the lookup by new_spi
// and of the callback is not passed on.
int rekey_inbound_sa(_hip_assoc* a) {
  if (!a || !a->rekey) {
    QVL_LOGF(QVL_LOGLEVEL_ERROR, kIpsecSrc,
             "rekey_inbound_sa expected to be called with hip association in rekey state");
    return -1;
  }
  modify_sadb_entry_safely(a->rekey->new_spi, rekey_sadb_entry_cb, a);
  return 0;
}

// A zero SPI argument stands for the association's own SPI in that direction. A missing SA does
// not stop the work: the remaining ones are still marked, and -1 at the end says that at least one
// was already gone. The SPI fields of the association are not reset.
int delete_associations(_hip_assoc* a, uint32_t spi_in, uint32_t spi_out) {
  if (!a) {
    QVL_LOGF(QVL_LOGLEVEL_WARN, kIpsecSrc, "delete_associations called with a null hip_assoc");
    return -1;
  }
  bool missing = false;
  const uint32_t out = spi_out ? spi_out : a->spi_out;
  if (out != 0 && !delete_sa(out)) {
    missing = true;
    if (a->state != HIP_STATE_RELAYED)
      QVL_LOGF(QVL_LOGLEVEL_INFO, kIpsecSrc, "Outgoing SA with SPI 0x%08x already removed.", ntohl(out));
  }
  const uint32_t in = spi_in ? spi_in : a->spi_in;
  if (in != 0 && !delete_sa(in)) {
    missing = true;
    QVL_LOGF(QVL_LOGLEVEL_INFO, kIpsecSrc, "Incoming SA with SPI 0x%08x already removed.", ntohl(in));
  }
  // A caller that names an inbound SPI wants just that SA and the outbound one removed, so the
  // proposed SA of a rekey survives. Only a call with spi_in 0 goes on to it.
  if (spi_in != 0) return missing ? -1 : 0;
  // A keep-alive's record names the current inbound SA, which is gone now.
  const hip_rekey* r = a->rekey;
  if (r && r->new_spi != 0 && r->new_spi != in && !delete_sa(r->new_spi)) {
    QVL_LOGF(QVL_LOGLEVEL_INFO, kIpsecSrc, "Proposed incoming SA with SPI 0x%08x already removed.",
             ntohl(r->new_spi));
    return -1;
  }
  return missing ? -1 : 0;
}

// Returns the association after handing an I1 to hip_send_I1, or null when no exchange was
// started. The peer's identity is resolved first, so an unknown HIT never gets an association.
_hip_assoc* start_base_exchange(hip_proto_threadinfo* pt, const in6_addr* peer_hit, int reason,
                                const char* reason_text) {
  static tmrow* profile = nullptr;
  fnprofile_state prof;
  fnprofile_begin(&prof, "start_base_exchange", &profile);
  if (!reason_text) reason_text = "";
  _hi_node* me = get_preferred_hi(my_hi_head);
  if (!me || !peer_hit) return nullptr;
  const bool quiet = reason == kReasonProbe;
  char hit[INET6_ADDRSTRLEN];
  hit_text_ipsec(*peer_hit, hit);

  _hi_node* peer = peer_identity(peer_hit);
  if (!peer) return nullptr;
  fnprofile_event(&prof, "init_peer_hi");

  _hip_assoc* a = new_association(pt, me, peer_hit, reason, reason_text);
  if (!a) return nullptr;
  // The association handed back may be one already in use. It is left untouched, and null tells
  // the caller that no new exchange began.
  if (!replaceable(a->state)) return nullptr;
  if (!quiet) QVL_LOGF(QVL_LOGLEVEL_NOTICE, kIpsecSrc, "Initiate BEX %s for HIT <%s>", reason_text, hit);

  int32_t kept_state = UNASSOCIATED;
  if (a->state == CLOSING || a->state == CLOSED) {
    // With relay probing a new exchange may already be under way.
    if (HCNF.relay_probe_interval != 0 && retransmitting_i1(a)) return nullptr;
    QVL_LOGF(QVL_LOGLEVEL_INFO, kIpsecSrc, "Initiate BEX: closed(ing) association exists, creating another.");
    // The state has to be saved before free_hip_assoc, since the old association must not be read
    // afterwards. It is put on the new association at the end.
    kept_state = a->state;
    free_hip_assoc(pt, a);
    a = new_association(pt, me, peer_hit, reason, reason_text);
    if (!a) return nullptr;
  }
  fnprofile_event(&prof, "init_hip_a");

  update_peer_addrs(a->peer_hi);
  if (address_list_size(&a->peer_hi->addrs) == 0) {
    QVL_LOGF(QVL_LOGLEVEL_NOTICE, kIpsecSrc,
             "BEX %s requested for %s, but peer has no known underlay addresses, ignoring", reason_text, hit);
    // Without an underlay address there is nowhere to send an I1, so the association just obtained
    // is given up rather than left behind.
    free_hip_assoc(pt, a);
    return nullptr;
  }
  fnprofile_event(&prof, "peer_addrs");

  a->peer_hi->hit = peer->hit;
  edit_hip_assoc_stats(a, [peer](hip_assoc_stats& s) { s.peer_hit = peer->hit; });
  // The port has to be set before the log line and the I1 below, as both work from this address.
  set_udp_port_if_zero(sa_ipsec(a->peer_hi->addrs.addr), HCNF.udp_port);
  a->bex_reason = reason;
  if (!quiet) log_hipa_fromto_(QVL_LOGLEVEL_NOTICE, "Base exchange initiated", a, true, false);

  // Only -42 gives up the association; every other result goes on to the state change below.
  if (hip_send_I1(pt, a, false) == -42) {
    free_hip_assoc(pt, a);
    return nullptr;
  }
  // A new incarnation keeps the closed state until its exchange completes.
  set_state(a, kept_state != UNASSOCIATED ? kept_state : I1_SENT);
  fnprofile_event(&prof, "send_I1");
  return a;
}

// Answers from an existing association where it can. A live one is reported to the plug-in with
// its state name and no packet is sent; one left by an earlier probe is freed so that the peer is
// really tried again; a closing or closed one is left for start_base_exchange to replace.
void probe_peer(hip_proto_threadinfo* pt, const in6_addr* peer_hit) {
  _hi_node* me = get_preferred_hi(my_hi_head);
  if (!me || !peer_hit) return;
  if (_hip_assoc* a = find_hip_association_by_hit(pt, &me->hit, peer_hit)) {
    if (a->probe) {
      free_hip_assoc(pt, a);
    } else if (!replaceable(a->state)) {
      hip_plugin().notify_probe_received(peer_hit, &a->hi->addrs.addr, &a->peer_hi->addrs.addr,
                                         hip_assoc_state_name(a), -1);
      return;
    }
  }
  // The mark is what lets the next probe recognise this association as disposable.
  if (_hip_assoc* a = start_base_exchange(pt, peer_hit, kReasonProbe, "(admin probe request)")) a->probe = 1;
}

void hip_init_rekey(hip_proto_threadinfo* pt, _hip_assoc* a, const char* caller) {
  if (!a || !a->peer_hi) return;
  if (!caller) caller = "";
  char hit[INET6_ADDRSTRLEN];
  hit_text_ipsec(a->peer_hi->hit, hit);
  // A record whose new_spi equals spi_in comes from a keep-alive and may be dropped. With spi_in
  // 0x1000, a new_spi of 0x2000 is a real rekey and ends the call here, while 0x1000 goes on to be
  // freed and rebuilt.
  if (a->rekey && a->rekey->new_spi != a->spi_in) {
    QVL_LOGF(QVL_LOGLEVEL_DEBUG, kIpsecSrc,
             "hip_init_rekey <%s> rekey already in progress SPI in 0x%08x -> 0x%08x whence=%s", hit,
             ntohl(a->spi_in), ntohl(a->rekey->new_spi), caller);
    return;
  }
  if (a->rekey) {
    // Left from a keep-alive.
    QVL_LOGF(QVL_LOGLEVEL_INFO, kIpsecSrc,
             "Dropping existing UPDATE info with SPI 0x%08x to perform rekeying.", ntohl(a->spi_in));
    free_hipa_rekey(a, true);
  }
  QVL_LOGF(QVL_LOGLEVEL_INFO, kIpsecSrc,
           "Initiating rekey for association with <%s> SPI 0x%08x from %s hip_assoc state %s.", hit,
           ntohl(a->spi_in), caller, hip_assoc_state_name(a));
  if (build_rekey(a) != 0) {
    QVL_LOGF(QVL_LOGLEVEL_WARN, kIpsecSrc, "%s: had problem building rekey structure for rekey initiation.",
             caller);
    return;
  }
  // Cleared so that the warning below cannot print an error left over from some earlier call.
  errno = 0;
  if (hip_send_update(pt, a, nullptr, nullptr, nullptr, false, "(rekey-init)",
                      static_cast<int>(HCNF.max_retries)) <= 0)
    QVL_LOGF(QVL_LOGLEVEL_WARN, kIpsecSrc, "Failed to send UPDATE: %s.", strerror(errno));
}

// Looks up the association by HITs when both are given and lie in the HIT prefix, otherwise by
// SPI. A failed lookup by HITs does not fall back to the SPI.
void start_expire(hip_proto_threadinfo* pt, const in6_addr* peer_hit, const in6_addr* local_hit,
                  uint32_t spi) {
  char peer[INET6_ADDRSTRLEN] = "", local[INET6_ADDRSTRLEN] = "";
  if (peer_hit) hit_text_ipsec(*peer_hit, peer);
  if (local_hit) hit_text_ipsec(*local_hit, local);
  _hip_assoc* a = nullptr;
  const bool by_hits = peer_hit && local_hit && hit_in_prefix(*peer_hit) && hit_in_prefix(*local_hit);
  if (by_hits) {
    a = find_hip_association_by_hit(pt, local_hit, peer_hit);
    if (!a)
      QVL_LOGF(QVL_LOGLEVEL_INFO, kIpsecSrc,
               "%s: unable to find HIP association by HITs <%s> <%s> to expire SPI 0x%08x, ignoring.",
               "start_expire", peer, local, ntohl(spi));
  } else {
    a = find_hip_association_by_spi(pt, spi);
    if (!a)
      QVL_LOGF(QVL_LOGLEVEL_INFO, kIpsecSrc, "%s: unable to find HIP association by SPI 0x%08x, ignoring.",
               "start_expire", ntohl(spi));
  }
  if (!a || !a->peer_hi) return;
  // A lookup by SPI may have come without a peer HIT, so the text is taken again from the
  // association found.
  hit_text_ipsec(a->peer_hi->hit, peer);
  QVL_LOGF_SCOPE(line, QVL_LOGLEVEL_DEBUG, kIpsecSrc) {
    char text[200];
    int n = snprintf(text, sizeof text, "%s spi_in=0x%08x", hip_assoc_state_name(a), ntohl(a->spi_in));
    auto more = [&](const char* format, uint32_t value) {
      // snprintf returns the length it wanted, which can exceed the buffer. If n goes from 190 to
      // 210 in a 200-byte buffer, the next call is skipped; otherwise sizeof text - n would wrap
      // to a huge size.
      if (n >= 0 && static_cast<size_t>(n) < sizeof text)
        n += snprintf(text + n, sizeof text - n, format, value);
    };
    if (a->rekey) more(" -> 0x%08x", ntohl(a->rekey->new_spi));
    more(" spi_out=0x%08x", ntohl(a->spi_out));
    if (a->peer_rekey) more(" -> 0x%08x", ntohl(a->peer_rekey->new_spi));
    line("start_expire SA 0x%08x <%s> %s", ntohl(spi), peer, text);
  }
  // Only the current outbound SA starts a rekey, and only once the exchange has reached R2_SENT or
  // ESTABLISHED. Expiry of an inbound SA ends here.
  if (spi != a->spi_out || (a->state != ESTABLISHED && a->state != R2_SENT)) return;
  // The peer has already proposed another outbound SPI, so the expiring SA is about to be replaced
  // and a second rekey would collide with that one.
  if (a->state == ESTABLISHED && a->peer_rekey && a->peer_rekey->new_spi != spi) {
    QVL_LOGF(QVL_LOGLEVEL_INFO, kIpsecSrc,
             "start_expire SA 0x%08x <%s> rekey in progress, ignoring expire message.", ntohl(spi), peer);
    return;
  }
  QVL_LOGF(QVL_LOGLEVEL_INFO, kIpsecSrc, "start_expire SA 0x%08x <%s> %s %s, initiating rekey of association",
           ntohl(spi), peer, spi == a->spi_in ? "inbound" : "outbound", "lifetime expired");
  hip_init_rekey(pt, a, "start_expire");
}

// The CLOSE is sent before the state changes and the SAs are marked. CB_DELETE is returned for
// associations in every state, but only those sent a CLOSE are counted.
int flush_hip_associations_callback(hip_proto_threadinfo* pt, _hip_assoc* a, void* data) {
  if (a->state == I2_SENT || a->state == R2_SENT || a->state == ESTABLISHED) {
    ++*static_cast<int*>(data);
    log_hipa_fromto_(QVL_LOGLEVEL_NOTICE, "Close initiated (flush)", a, true, false);
    hip_send_close(pt, a, false, kCloseReasonDeactivated);
    set_state(a, CLOSED);
    delete_associations(a, 0, 0);
  }
  return CB_DELETE;
}

// The result is the number of associations closed towards their peers, which can be smaller than
// the number visited.
int flush_hip_associations(hip_proto_threadinfo* pt) {
  QVL_LOGF(QVL_LOGLEVEL_INFO, kIpsecSrc, "flush_hip_associations in progress");
  int closed = 0;
  for_each_hip_assoc(pt, flush_hip_associations_callback, &closed);
  return closed;
}
