// The HIP relay and the client side's relay handoff check.
#include "usermode/hip_relay.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hip/hip_addr.h"
#include "hip/hip_assoc.h"
#include "hip/hip_funcs.h"
#include "hip/hip_identity.h"
#include "hip/hip_packet.h"
#include "hip/hip_plugin_calls.h"
#include "pktbuf.h"
#include "protocol/hip_addr_text.h"
#include "protocol/hip_main.h"
#include "protocol/hip_thread.h"
#include "usermode/hip_bw.h"
#include "usermode/hip_sadb.h"
#include "util/hip_conf.h"
#include "util/hip_rx_log.h"
#include "util/hip_util_log.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/log/ratelimit.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"
#include "vantor-common/qvl-basic/time/timeutils.h"

namespace {

constexpr const char* kRelaySrc = "usermode/hip_relay";
constexpr const char* kHandle = "hip_handle_relay";
constexpr const char* kLearn = "relay_client_address_learning";
constexpr const char* kCheck = "check_for_relay_updates";
// Clock values here count microseconds, so each interval the configuration gives in seconds is
// multiplied by this before it is compared or added.
constexpr int64_t kRelaySecond = 1'000'000;

// These seven columns follow the fields of relay_peer_row; the count given to HIP_TMDECL below
// must change together with this list.
const tmcol kRelayPeerCols[] = {
    TMCOL_MEMBER(relay_peer_row, "pid", pid, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY),
    TMCOL_MEMBER(relay_peer_row, "hit", hit, TMCOL_TYPE_ADDR, TMCOL_RULE_KEY),
    TMCOL_MEMBER(relay_peer_row, "peer", peer, TMCOL_TYPE_SOCKADDR, TMCOL_RULE_KEY),
    TMCOL_MEMBER(relay_peer_row, "local", local, TMCOL_TYPE_SOCKADDR, TMCOL_RULE_KEY),
    TMCOL_MEMBER(relay_peer_row, "ifindex", ifindex, TMCOL_TYPE_SIGNED, TMCOL_RULE_KEY),
    TMCOL_MEMBER(relay_peer_row, "last_rx", last_rx, TMCOL_TYPE_USEC, TMCOL_RULE_KEY),
    TMCOL_MEMBER(relay_peer_row, "last_changed", last_changed, TMCOL_TYPE_USEC, TMCOL_RULE_KEY),
};

// A sockaddr_in6 serves as storage for both families here, and the family field tells which one it
// holds. Family 0 marks an entry that has no address yet.
bool is_ip_relay(const sockaddr_in6& a) {
  return a.sin6_family == AF_INET || a.sin6_family == AF_INET6;
}

// A null address equals an unset one. When either side is not IPv4 or IPv6, only the families are
// compared, so two unset addresses match and an unset one does not match a real one.
bool same_sockaddr(const sockaddr_in6& a, const sockaddr* b) {
  if (!b) return a.sin6_family == 0;
  if (!is_ip_relay(a) || (b->sa_family != AF_INET && b->sa_family != AF_INET6))
    return a.sin6_family == b->sa_family;
  return compare_sockaddr(sa(a), b) == 0;
}

// Row bytes that readers of the statistics may copy while they change.
void row_bytes_relay(void* dst, const void* src, size_t n) {
  // Each byte is stored atomically by itself, which avoids a data race, but a reader that copies
  // during the loop can still see a mix of old and new bytes.
  auto* d = static_cast<uint8_t*>(dst);
  const auto* s = static_cast<const uint8_t*>(src);
  for (size_t i = 0; i < n; ++i) __atomic_store_n(d + i, s[i], __ATOMIC_RELAXED);
}

void row_sockaddr(uint8_t (&field)[28], const sockaddr_in6& a) {
  row_bytes_relay(field, &a, sizeof field);
}

// The result is null for an entry that has no statistics row, so callers test it before they store
// anything.
relay_peer_row* row_of(hip_addr_entry* e) {
  return static_cast<relay_peer_row*>(e->relay_stats);
}

// "Rate-limited": logged when the protocol thread has no limiter, or when
// its limiter lets the event for that HIT pass.
bool rate_passes(hip_proto_threadinfo* pt, const in6_addr& hit) {
  if (!pt || !pt->relay_limit) return true;
  return check_ratelimit(pt->relay_limit, get_monotonic_time(), hash_hit_u64(&hit));
}

// The peer identity of the HIT, made from the configuration when unknown.
_hi_node* peer_node(const in6_addr& hit) {
  if (_hi_node* known = find_host_identity(peer_hi_head, &hit)) return known;
  _hi_node* node = create_new_hi_node();
  if (!node) return nullptr;
  // The filled-in node must carry the very HIT that was asked for, otherwise later lookups by that
  // HIT would miss it. It is not in the list yet, so it can be freed here directly.
  if (hip_plugin().get_peer_node(node, &hit) < 0 || std::memcmp(&node->hit, &hit, sizeof hit) != 0) {
    free_hi_node(node);
    return nullptr;
  }
  // From here on the list holds the node, and the next call for the same HIT finds it above
  // without asking the plugin again.
  append_hi_node(&peer_hi_head, node);
  return node;
}

bool is_relay() {
  return hip_plugin().hipcfg_isRelay() != 0;
}

// The destination client's address among its learned entries.
const hip_addr_entry* choose_destination(const _hi_node* node, const sockaddr* arrival) {
  // Oldest learning time that still counts as fresh. With a window of 75 s and the clock at 100 s
  // the limit is 25 s: an entry from 30 s is fresh, one from exactly 25 s is not.
  const int64_t limit = get_monotonic_time() - static_cast<int64_t>(relay_freshness_seconds()) * kRelaySecond;
  const int kind = relay_address_kind(arrival);
  // Three candidates are gathered in one walk: a was learned on the very local address this packet
  // arrived on, b on a local address of the same kind, and c is the newest entry with a usable
  // address.
  const hip_addr_entry *a = nullptr, *b = nullptr, *c = nullptr;
  auto newer = [](const hip_addr_entry* best, const hip_addr_entry* e) {
    // The comparison is strict, so of two entries with the same time the one earlier in the list
    // stays.
    return !best || e->creation_time > best->creation_time;
  };
  for (const hip_addr_entry* e = &node->addrs; e; e = e->next) {
    if (same_sockaddr(e->local_addr, arrival) && is_ip_relay(e->local_addr) && newer(a, e)) a = e;
    if (kind != 0 && relay_address_kind(sa(e->local_addr)) == kind && newer(b, e)) b = e;
    if (is_ip_relay(e->addr) && newer(c, e)) c = e;
  }
  // The time is compared as a signed value because the limit is negative while the clock still
  // reads less than the window.
  auto fresh = [&](const hip_addr_entry* e) { return e && static_cast<int64_t>(e->creation_time) > limit; };
  if (fresh(a)) return a;
  if (fresh(b)) return b;
  // The last resort is not tested for age: an old address is still tried when nothing fresher is
  // known. The result is null only when no entry qualified as c.
  return c;
}

// A client that moved takes the forwarding entry towards it along,
// when that entry still names where the client was.
void follow_moved_client(const pkt_buf* packet, const in6_addr& receiver, const in6_addr& sender,
                         const hip_addr_entry& previous) {
  constexpr const char* kUpdate = "hip_sadb_update_hitpair_addrs";
  in6_addr key;
  // The entry that carries ESP towards the sender is keyed receiver first, then sender, the same
  // order in which hip_handle_relay installs it.
  sadb_entry* e = hip_sadb_lookup_addr(hip_sadb_make_hitpair(&key, &receiver, &sender));
  if (!e) return;
  if (qvl_pthread_wr_lock(&e->lock, kUpdate) != 0) {
    QVL_LOGF_AS(QVL_LOGLEVEL_ERROR, kRelaySrc, kUpdate, "%s: failed to update SADB entry %p address", kUpdate,
                static_cast<void*>(e));
    return;
  }
  // All three parts must match the place the client has left. An entry that already names another
  // path was set by something else and is left alone.
  if (same_sockaddr(previous.addr, &e->dst.sa) && same_sockaddr(previous.local_addr, &e->src.sa) &&
      static_cast<int32_t>(e->ifindex) == previous.if_index) {
    char ol[ADDR_PORT_TEXT_LEN], oc[ADDR_PORT_TEXT_LEN], nl[ADDR_PORT_TEXT_LEN], nc[ADDR_PORT_TEXT_LEN];
    QVL_LOGF_AS(QVL_LOGLEVEL_INFO, kRelaySrc, kUpdate,
                "updating SADB entry SPI 0x%08x from (%s -> %s)(i=%d) to (%s -> %s)(i=%d)", ntohl(e->spi),
                addr_port_text(sa(previous.local_addr), ol), addr_port_text(sa(previous.addr), oc),
                previous.if_index, addr_port_text(sa(packet->dst_addr), nl),
                addr_port_text(sa(packet->src_addr), nc), packet->in.ifindex);
    std::memset(&e->dst, 0, sizeof e->dst);
    std::memset(&e->src, 0, sizeof e->src);
    // The directions cross over: the packet's source is where the client now lives, so it becomes
    // the entry's destination, and the local address it arrived on becomes the source.
    std::memcpy(&e->dst, &packet->src_addr, sizeof e->dst);
    std::memcpy(&e->src, &packet->dst_addr, sizeof e->src);
    e->ifindex = static_cast<uint32_t>(packet->in.ifindex);
    // The statistics row keeps its own copy of the addresses, so it has to be refreshed while the
    // entry is still locked.
    hip_sadb_update_dst_stats(e);
  }
  qvl_pthread_wr_unlock(&e->lock, kUpdate);
}

// The forwarding entries of a pair that may no longer be relayed.
void delete_disallowed(const in6_addr& sender, const in6_addr& receiver) {
  constexpr const char* kDelete = "sadb_delete_disallowed_relay";
  in6_addr key;
  // Relayed traffic has one entry per direction, so the pair is looked up in both orders. Either
  // one may be missing, and its SPI then stays 0.
  const sadb_entry* one = hip_sadb_lookup_addr(hip_sadb_make_hitpair(&key, &sender, &receiver));
  const sadb_entry* two = hip_sadb_lookup_addr(hip_sadb_make_hitpair(&key, &receiver, &sender));
  const uint32_t spi1 = one ? one->spi : 0;
  const uint32_t spi2 = two ? two->spi : 0;
  if (spi1 == 0 && spi2 == 0) {
    HIP_RX_LOGF_AS(QVL_LOGLEVEL_INFO, kRelaySrc, kDelete,
                   "no SADB forwarding entries found for this HIP packet");
    return;
  }
  QVL_LOGF_AS(QVL_LOGLEVEL_INFO, kRelaySrc, kDelete, "removing stale SADB entry for SPI(s) [0x%08x, 0x%08x ]",
              ntohl(spi1), ntohl(spi2));
  // A grace period of 0 marks the entry as deleted at once, so lookups stop returning it although
  // the sweep removes it later.
  for (uint32_t spi : {spi1, spi2})
    if (spi != 0) hip_sadb_mark_for_deletion(spi, 0, nullptr, nullptr, nullptr);
}

// A PROBE I1 addressed to this device. Always 0.
int answer_probe(hip_proto_threadinfo* pt, const pkt_buf* packet, const hiphdr* hdr, const char* type_name) {
  char sender[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, &hdr->hit_sndr, sender, sizeof sender);
  // The receiver is searched among this device's own identities; a probe that names another HIT is
  // logged and dropped, not forwarded.
  _hi_node* mine = find_host_identity(my_hi_head, &hdr->hit_rcvr);
  if (!mine) {
    char receiver[INET6_ADDRSTRLEN], from[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &hdr->hit_rcvr, receiver, sizeof receiver);
    HIP_RX_LOGF_AS(QVL_LOGLEVEL_NOTICE, kRelaySrc, kHandle, "Rx %s <%s> %s, receiver HIT <%s> is not mine",
                   type_name, sender, addr_text(sa(packet->src_addr), from), receiver);
    return 0;
  }
  if (hip_plugin().hipcfg_relay_client_allowed(&hdr->hit_sndr) == 0) return 0;
  // Cleared first, so that the failure text below cannot report an error left over from an earlier
  // call.
  errno = 0;
  const int sent =
      hip_send_R1(pt, sa(packet->dst_addr), sa(packet->src_addr), &hdr->hit_sndr, mine, HIP_CONTROL_PROBE);
  if (sent <= 0) {
    QVL_LOGF_AS(QVL_LOGLEVEL_INFO, kRelaySrc, kHandle, "Rx %s(PROBE) <%s>, Tx R1 failed: %s", type_name,
                sender, std::strerror(errno));
    return 0;
  }
  QVL_LOGF_AS(QVL_LOGLEVEL_TRACE, kRelaySrc, kHandle, "Rx %s(PROBE) <%s>, Tx R1 (%d bytes)", type_name,
              sender, sent);
  _hi_node* client = peer_node(hdr->hit_sndr);
  if (!client) return 0;
  // A probe is unsigned, so its address is learned only while no live SA names the sender. With an
  // SA in place the address known so far is kept.
  if (hip_sadb_have_hit(&hdr->hit_sndr) == 0) {
    char label[18];
    std::snprintf(label, sizeof label, "%s(PROBE)", type_name);
    relay_client_address_learning(client, sa(packet->src_addr), sa(packet->dst_addr), packet->in.ifindex,
                                  label, nullptr, RELAY_LEARN_UNSIGNED);
  }
  return 0;
}

}  // namespace

HIP_TMDECL(relay_peers_decl, "relay_peers", kRelayPeerCols, 7, sizeof(relay_peer_row));

// The loopback has a kind of its own, so an address learned over ::1 is not taken for one learned
// over ordinary IPv6, nor replaced by it.
int relay_address_kind(const sockaddr* address) {
  if (!address) return 0;
  if (address->sa_family == AF_INET) return 1;
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    return IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr) ? 3 : 2;
  }
  return 0;
}

int relay_freshness_seconds() {
  // The product is cut to whole seconds: an interval of 10 gives 25, and 5 gives 12. An interval
  // of 0 gives 0, which is replaced by the default on the next line.
  const int w = static_cast<int>(static_cast<double>(HCNF.relay_probe_interval) * 2.5);
  return w == 0 ? 75 : w;
}

int relay_client_address_learning(_hi_node* node, const sockaddr* client, const sockaddr* local, int if_index,
                                  const char* label, hip_addr_entry* previous, relay_learning_trust trust) {
  if (!node || !client) return 0;
  if (!label) label = "";
  const int64_t now = get_monotonic_time();
  const int kind = relay_address_kind(client);
  hip_addr_entry* same_kind = nullptr;
  // The walk looks for an exact match of client, local address and interface, which ends the call
  // early. On the way it remembers the last entry of the same address kind, which is the one to
  // overwrite if the client has moved.
  for (hip_addr_entry* e = &node->addrs; e; e = e->next) {
    if (same_sockaddr(e->addr, client) && same_sockaddr(e->local_addr, local) && e->if_index == if_index) {
      // An unsigned packet from a known address is no proof that the client
      // is still there: only signed ones refresh it.
      if (trust == RELAY_LEARN_UNSIGNED) return 0;
      // Nothing moved, so the row's last_changed stays and 0 is returned: the caller has no
      // forwarding entry to adjust.
      e->creation_time = static_cast<uint64_t>(now);
      if (relay_peer_row* r = row_of(e)) tm_store(&r->last_rx, now);
      return 0;
    }
    if (is_ip_relay(e->addr) && relay_address_kind(sa(e->addr)) == kind) same_kind = e;
  }
  char hit[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, &node->hit, hit, sizeof hit);
  hip_addr_entry* e = same_kind;
  int result = 0;
  bool fresh_entry = false;
  if (e) {
    if (trust == RELAY_LEARN_UNSIGNED) {
      char from[ADDR_PORT_TEXT_LEN];
      HIP_RX_LOGF_AS(QVL_LOGLEVEL_NOTICE, kRelaySrc, kLearn,
                     "Rx %s <%s> from %s: unsigned, learned address kept", label, hit,
                     addr_port_text(client, from));
      return 0;
    }
    // The former contents are saved before the entry is overwritten; follow_moved_client compares
    // them with the forwarding entry. The link is cleared so that the copy cannot be used to walk
    // the node's list.
    if (previous) {
      *previous = *e;
      previous->next = nullptr;
    }
    // Only this branch yields 1. The two branches that add a first address of its kind leave the
    // result at 0.
    result = 1;
  } else if (!is_ip_relay(node->addrs.addr) && node->addrs.next == nullptr && !node->addrs.relay_row) {
    e = &node->addrs;  // the node's own first entry is still empty
    fresh_entry = true;
  } else {
    e = static_cast<hip_addr_entry*>(std::calloc(1, sizeof(hip_addr_entry)));
    if (!e) {
      QVL_LOGF_AS(QVL_LOGLEVEL_WARN, kRelaySrc, kLearn, "%s calloc error", kLearn);
      return 0;
    }
    // The first entry is embedded in the node and cannot be displaced, so a new one is linked in
    // directly behind it.
    e->next = node->addrs.next;
    node->addrs.next = e;
    fresh_entry = true;
  }
  // A change over the same interface keeps the group the entry had.
  int group = -1;
  if (fresh_entry || if_index != e->if_index)
    interface_index_to_lm_group(if_index, &group);
  else
    group = e->lm_grp;
  // The row is made once and reused for later moves. Without a statistics table the entry works as
  // usual and row_of returns null.
  if (!e->relay_row && relay_peers_decl.ctx) {
    relay_peer_row initial{};
    initial.pid = static_cast<uint32_t>(getpid());
    std::memcpy(initial.hit, &node->hit, sizeof initial.hit);
    e->relay_stats = hip_tmdecl_new(&relay_peers_decl, &e->relay_row, &initial);
  }
  char nl[ADDR_PORT_TEXT_LEN], nc[ADDR_PORT_TEXT_LEN];
  addr_port_text(local, nl);
  addr_port_text(client, nc);
  // The old values are logged here, before the assignments below replace them; moving the log
  // after them would show the new address twice.
  if (!fresh_entry && is_ip_relay(e->addr)) {
    char ol[ADDR_PORT_TEXT_LEN], oc[ADDR_PORT_TEXT_LEN];
    relay_peer_row* r = row_of(e);
    const int64_t last = r ? tm_load(&r->last_rx) : static_cast<int64_t>(e->creation_time);
    // An entry with no local address yet was never learned from a packet
    // (its "(unknown AF=0)" and age say nothing): only a move is news.
    const bool learned = sa(e->local_addr)->sa_family == AF_INET || sa(e->local_addr)->sa_family == AF_INET6;
    QVL_LOGF_AS(
        learned ? QVL_LOGLEVEL_INFO : QVL_LOGLEVEL_DEBUG, kRelaySrc, kLearn,
        "Rx %s <%s> updating peer address:port (%s -> %s)(i=%d,g=%d,age=%lis) to (%s -> %s)(i=%d,g=%d)",
        label, hit, addr_port_text(sa(e->local_addr), ol), addr_port_text(sa(e->addr), oc), e->if_index,
        e->lm_grp, static_cast<long>((now - last) / kRelaySecond), nl, nc, if_index, group);
  } else {
    QVL_LOGF_AS(QVL_LOGLEVEL_INFO, kRelaySrc, kLearn,
                "Rx %s <%s> inserting peer address:port (%s -> %s)(i=%d,g=%d)", label, hit, nl, nc, if_index,
                group);
  }
  copy_sockaddr(e->addr, client);
  copy_sockaddr(e->local_addr, local);
  e->if_index = if_index;
  e->lm_grp = group;
  e->creation_time = static_cast<uint64_t>(now);
  // An address change counts as reception too, so both times are set. A mere refresh further up
  // touches last_rx alone.
  if (relay_peer_row* r = row_of(e)) {
    row_sockaddr(r->peer, e->addr);
    row_sockaddr(r->local, e->local_addr);
    tm_store(&r->ifindex, if_index);
    tm_store(&r->last_rx, now);
    tm_store(&r->last_changed, now);
  }
  return result;
}

void relay_free_peer_stats(hip_addr_entry* entry) {
  if (!entry) return;
  // The pointer to the row's contents is cleared along with the handle, so row_of cannot return a
  // row that has been dropped.
  entry->relay_stats = nullptr;
  if (entry->relay_row && relay_peers_decl.ctx)
    entry->relay_row = hip_tmdecl_drop(&relay_peers_decl, entry->relay_row);
  entry->relay_row = nullptr;
}

int hip_handle_relay(hip_proto_threadinfo* pt, pkt_buf* packet) {
  static tmrow* profile = nullptr;
  fnprofile_state prof;
  fnprofile_begin(&prof, kHandle, &profile);
  if (!is_relay()) return 0;
  // The length is checked before the header is touched: the zero bytes in front of it and the
  // fixed header must both be there.
  if (!packet || packet->len < HIP_UDP_ZERO_BYTES + HIP_HDR_SIZE) return 0;
  const uint8_t* start = pkt_cdata(packet, HIP_UDP_ZERO_BYTES);
  // The dispatcher checked and aligned the header; the walk reads it in place.
  if (reinterpret_cast<uintptr_t>(start) % 8 != 0) return 0;
  const auto* hdr = reinterpret_cast<const hiphdr*>(start);
  // The length the header claims may not exceed what was received, since the parser walks the
  // parameters by that length.
  if (hip_packet_length(hdr) > packet->len - HIP_UDP_ZERO_BYTES) return 0;
  const uint8_t type = hdr->packet_type;
  const char* type_name = hip_packet_type_name(type);
  const in6_addr sender = hdr->hit_sndr;
  const in6_addr receiver = hdr->hit_rcvr;
  char sender_text[INET6_ADDRSTRLEN], receiver_text[INET6_ADDRSTRLEN], from[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, &sender, sender_text, sizeof sender_text);
  inet_ntop(AF_INET6, &receiver, receiver_text, sizeof receiver_text);

  // Probes are answered before the relay policy is asked, because they are addressed to this
  // device and need no pair of clients.
  if (type == HIP_I1 && (ntohs(hdr->control) & HIP_CONTROL_PROBE) != 0)
    return answer_probe(pt, packet, hdr, type_name);

  if (hip_plugin().hipcfg_relay_allowed(&sender, &receiver) == 0) {
    if (rate_passes(pt, sender))
      QVL_LOGF_AS(QVL_LOGLEVEL_WARN, kRelaySrc, kHandle,
                  "Rx %s <%s> from %s not permitted by relay policy, destination HIT <%s>", type_name,
                  sender_text, addr_text(sa(packet->src_addr), from), receiver_text);
    // These two types belong to an association that already exists, so a refusal here also takes
    // away the forwarding entries left from the time the pair was allowed.
    if (type == HIP_UPDATE || type == HIP_NOTIFY) delete_disallowed(sender, receiver);
    return 0;
  }
  fnprofile_event(&prof, "is_allowed");

  // The destination is settled before the sender's signature is checked, so a packet that cannot
  // be delivered costs no verification.
  _hi_node* destination = peer_node(receiver);
  if (!destination) {
    HIP_RX_LOGF_AS(QVL_LOGLEVEL_WARN, kRelaySrc, kHandle, "Rx [%s] relay destination HI unknown", type_name);
    return 0;
  }
  fnprofile_event(&prof, "find_dst_id");
  const hip_addr_entry* chosen = choose_destination(destination, sa(packet->dst_addr));
  if (!chosen) {
    if (rate_passes(pt, receiver))
      QVL_LOGF_AS(QVL_LOGLEVEL_NOTICE, kRelaySrc, kHandle, "Rx %s <%s> Relay missing client address for <%s>",
                  type_name, sender_text, receiver_text);
    return 0;
  }
  // Copied by value before the sender's address is learned: learning rewrites entries in place,
  // and the packet must go to the address chosen above.
  const sockaddr_in6 to_addr = chosen->addr;
  const sockaddr_in6 to_local = chosen->local_addr;
  const int to_ifindex = chosen->if_index;

  _hi_node* source = peer_node(sender);
  if (!source) {
    HIP_RX_LOGF_AS(QVL_LOGLEVEL_WARN, kRelaySrc, kHandle, "Rx %s <%s> relay source HI unknown", type_name,
                   sender_text);
    return 0;
  }
  fnprofile_event(&prof, "find_src_id");

  uint32_t spi = 0;
  relay_learning_trust trust = RELAY_LEARN_UNSIGNED;
  // An I1 skips this block: it is forwarded without a signature check and stays marked as unsigned
  // for the learning step.
  if (type != HIP_I1) {
    // The public key is fetched once and stays with the node for later packets. DSA is told apart;
    // every other key type is recorded as RSA.
    if (!source->key) {
      if (EVP_PKEY* k = hip_plugin().hipcfg_peerHitToPubKey(&sender)) {
        source->key = k;
        source->algorithm = EVP_PKEY_get_base_id(k) == EVP_PKEY_DSA ? HI_ALG_DSA : HI_ALG_RSA;
      } else {
        HIP_RX_LOGF_AS(QVL_LOGLEVEL_WARN, kRelaySrc, kHandle, "Rx %s <%s> Relay client public key is unknown",
                       type_name, sender_text);
      }
    }
    // A negative result drops the packet silently, and 1 means that it carried no signature. Only
    // what passes both tests may change a learned address, and spi is nonzero when the packet
    // announced one.
    const int parsed = hip_parse_for_relay(hdr, source, &spi);
    if (parsed < 0) return 0;
    if (parsed == 1) {
      HIP_RX_LOGF_AS(QVL_LOGLEVEL_WARN, kRelaySrc, kHandle, "Rx %s <%s> without a signature", type_name,
                     sender_text);
      return 0;
    }
    trust = RELAY_LEARN_SIGNED;
  }

  hip_addr_entry previous{};
  // Learning comes after verification, so a forged packet cannot redirect a client. A result of 1
  // means the address moved, and the forwarding entry towards this client has to follow.
  if (relay_client_address_learning(source, sa(packet->src_addr), sa(packet->dst_addr), packet->in.ifindex,
                                    type_name, &previous, trust) == 1)
    follow_moved_client(packet, receiver, sender, previous);
  fnprofile_event(&prof, "addr_learn");

  // The chosen entry may match by its local address alone and still lack a client address. The
  // sender has been learned by now even if its packet ends here.
  if (!is_ip_relay(to_addr)) {
    if (rate_passes(pt, receiver))
      QVL_LOGF_AS(QVL_LOGLEVEL_NOTICE, kRelaySrc, kHandle, "Rx %s <%s> Relay missing client address for <%s>",
                  type_name, sender_text, receiver_text);
    return 0;
  }

  // The two HITs are put in ascending order so that packets from either side find the same
  // association.
  const bool sender_first = compare_hits(&sender, &receiver) < 1;
  const in6_addr& first = sender_first ? sender : receiver;
  const in6_addr& second = sender_first ? receiver : sender;
  {
    char to[INET6_ADDRSTRLEN], via[INET6_ADDRSTRLEN];
    QVL_LOGF_AS(QVL_LOGLEVEL_INFO, kRelaySrc, kHandle, "Relay [%s] %s %s %s (via %s)", type_name,
                addr_text(sa(packet->src_addr), from), sender_first ? "<=" : "=>", addr_text(sa(to_addr), to),
                addr_text(sa(to_local), via));
  }

  // Packets that announce no SPI skip this block and are just passed on.
  if (spi != 0) {
    _hip_assoc* a = find_or_init_hip_association(pt, &first, &second);
    if (!a) return 0;
    const uint64_t now = static_cast<uint64_t>(get_monotonic_time());
    // A fresh association becomes a relayed one and a relayed one is refreshed. Any other state is
    // logged and kept, with use_time unchanged, yet the SPI is still recorded.
    if (a->state == UNASSOCIATED) {
      set_state(a, HIP_STATE_RELAYED);
      a->use_time = now;
    } else if (a->state == HIP_STATE_RELAYED) {
      a->use_time = now;
    } else {
      QVL_LOGF_AS(QVL_LOGLEVEL_INFO, kRelaySrc, kHandle,
                  "%s: HIP association state is %s, but expected it to UNASSOCIATED or HIP_STATE_RELAYED",
                  kHandle, hip_state_name(a->state));
    }
    // The lower HIT owns the "in" side. With A below B, an SPI announced by A goes to spi_in and
    // bw_in, and one announced by B to spi_out and bw_out.
    hip_bw_ref* history = sender_first ? &a->bw_in : &a->bw_out;
    if (sender_first)
      a->spi_in = spi;
    else
      a->spi_out = spi;
    hip_bw_history_allocate(history);
    hip_sadb_add_args args{};
    args.state = ACTIVE;
    args.mode = SADB_MODE_RELAY;
    args.direction = SADB_DIRECTION_IN;
    // The announced SPI is the one the sender wants to receive on, so the entry describes traffic
    // from the receiver's HIT to the sender's, and its destination is the address the sender was
    // just heard from.
    args.src_hit = &receiver;
    args.dst_hit = &sender;
    args.src = sa(packet->dst_addr);
    args.dst = sa(packet->src_addr);
    args.spi = spi;
    // Three keep-alive intervals: with an interval of 20 s the entry gets 60 s before jitter. A
    // later packet that announces the same SPI for the same pair extends it.
    args.lifetime = 3 * static_cast<int64_t>(HCNF.relay_keep_alive_interval) * kRelaySecond;
    args.keepalive_interval = 0;
    args.ifindex = static_cast<uint32_t>(packet->in.ifindex);
    args.bw = history;
    // A refreshed relay entry needs no message of its own and falls through to forwarding. A
    // duplicate means the SPI is in use by something else, and then the packet is dropped.
    const int added = hip_sadb_add("handle", args);
    if (added == SADB_ADD_OK) {
      char local[INET6_ADDRSTRLEN], peer[INET6_ADDRSTRLEN];
      QVL_LOGF_AS(QVL_LOGLEVEL_INFO, kRelaySrc, kHandle,
                  "Relay added forwarding state for SPI 0x%08x %s -> %s, underlay forwarding: %s %s",
                  ntohl(spi), sender_text, receiver_text, addr_text(sa(packet->dst_addr), local),
                  addr_text(sa(packet->src_addr), peer));
    } else if (added == SADB_ADD_ERROR_DUPLICATE) {
      QVL_LOGF_AS(QVL_LOGLEVEL_WARN, kRelaySrc, kHandle, "Relay dropping [%s] duplicate SPI 0x%08x",
                  type_name, ntohl(spi));
      return 0;
    }
    update_hip_assoc_stats(a, now);
  }

  // The addresses are rewritten only now, because the arguments for the SA database and the log
  // lines above still point at the original ones.
  packet->src_addr = to_local;
  packet->dst_addr = to_addr;
  packet->out.ifindex = to_ifindex;
  protocol_thread_send_pkt(pt, packet);
  fnprofile_event(&prof, "relay_pkt");
  return 1;
}

int check_for_relay_updates(hip_proto_threadinfo* pt, _hip_assoc* a, uint64_t now) {
  // Only a peer whose first address carries the relay interface marker runs through a relay; for
  // others there is nothing to check.
  if (!a || !a->peer_hi || a->peer_hi->addrs.if_index != RELAY_IF_INDEX) return 0;
  const int changed = hip_plugin().hipcfg_checkPeerRelayChanges(&a->peer_hi->hit, 1);
  if (changed < 0) return 0;
  const hip_addr_entry& current = a->peer_hi->addrs;
  char text[INET6_ADDRSTRLEN];
  // A change in the configuration does not by itself end the association; it ends only when the
  // address in use is no longer one of the peer's relays.
  if (changed > 0 && !is_address_relayed(&a->peer_hi->hit, sa(current.addr))) {
    QVL_LOGF_AS(QVL_LOGLEVEL_INFO, kRelaySrc, kCheck, "relay address %s is no longer valid",
                addr_text(sa(current.addr), text));
    return 1;
  }
  if (HCNF.relay_probe_interval == 0 || HCNF.relay_handoff_interval == 0) return 0;
  // A check time of 0 means that no check is scheduled for this association, and this function
  // does not start one. With an interval of 60 and a last check at 100 s, the next one runs from
  // 160 s on.
  if (a->relay_check_time == 0 ||
      now < a->relay_check_time + static_cast<uint64_t>(HCNF.relay_handoff_interval) * kRelaySecond)
    return 0;
  // Set before the outcome is known, so a check that finds no better address also waits a full
  // interval before the next.
  a->relay_check_time = now;
  relay_sockaddr_pair pair{};
  if (hip_plugin().get_best_peer_relay_addrs(&a->peer_hi->hit, &pair, 1) != 1) return 0;
  if (pair.relay.sin6_family == current.addr.sin6_family &&
      compare_sockaddr_ip(sa(pair.relay), sa(current.addr)) == 0) {
    QVL_LOGF_AS(QVL_LOGLEVEL_INFO, kRelaySrc, kCheck, "relay handoff check address %s unchanged",
                addr_text(sa(current.addr), text));
    return 0;
  }
  {
    char l1[INET6_ADDRSTRLEN], p1[INET6_ADDRSTRLEN], l2[INET6_ADDRSTRLEN], p2[INET6_ADDRSTRLEN];
    QVL_LOGF_AS(QVL_LOGLEVEL_INFO, kRelaySrc, kCheck, "relay handoff check address (%s,%s) --> (%s,%s)",
                a->hi ? addr_text(sa(a->hi->addrs.addr), l1) : "", addr_text(sa(current.addr), p1),
                addr_text(sa(pair.local), l2), addr_text(sa(pair.relay), p2));
  }
  hip_addr_entry* head = &a->peer_hi->addrs;
  // The new relay address joins the peer's list and the current one stays in front, so this
  // function alone does not switch the association over.
  hip_addr_entry* added = add_address_to_list(&head, sa(pair.relay), RELAY_IF_INDEX);
  if (!added)
    QVL_LOGF_AS(QVL_LOGLEVEL_WARN, kRelaySrc, kCheck, "Failed to add peer address: %s",
                addr_text(sa(pair.relay), text));
  // The UPDATE to a new address checks it with an echo of this nonce; an
  // UPDATE aimed at an address without one is never sent.
  if (added && added->nonce == 0) added->nonce = hip_address_nonce();
  // The message goes out between the newly chosen pair of addresses, not the current one, and so
  // tests the new path.
  hip_send_keepalive(pt, a, now, sa(pair.local), sa(pair.relay), static_cast<int>(HCNF.max_retries));
  return 2;
}

#undef RELAY_LOG
#undef RELAY_RX_LOG
