// What identities, associations and address lists need from units that are
// built elsewhere: the configuration plug-in, the protocol engine and the
// relay. Each call is a function pointer that its unit
// installs; an empty one is skipped (or answers "nothing known"), so these
// units run on their own. The R1 cache's two calls and the bandwidth dump
// start as the real functions; tests may replace them.
#pragma once

#include <netinet/in.h>
#include <openssl/types.h>
#include <sys/socket.h>

#include <cstdint>

#include "hip/hip_cache.h"
#include "hip/hip_funcs.h"

struct _hip_assoc;
struct _hi_node;
struct _hip_bw_stats;
struct hip_addr_entry;
struct hip_proto_threadinfo;
struct lm_addr_info;
struct pkt_buf;
struct pkt_queue;
struct qvl_uauth_token;
struct relay_sockaddr_pair;

// The bandwidth dump's default (usermode/hip_bw.h).
void dump_bandwidth_stats(hip_proto_threadinfo* pt, uint64_t now);

struct hip_outside_calls {
  // Configuration plug-in; start-up installs these (util/hip_cfg_hooks).
  int (*get_llips)(const in6_addr* hit, sockaddr_in6* out, int max, bool lock) = nullptr;
  // Fills a new peer identity node for the HIT: 0, or negative when unknown.
  int (*get_peer_node)(_hi_node* node, const in6_addr* hit) = nullptr;
  // An administrator's probe answered: status text and -1 for the client.
  void (*notify_probe_received)(const in6_addr* hit, const sockaddr_in6* local, const sockaddr_in6* remote,
                                const char* state, int client) = nullptr;
  // Records a probe sent (or that would have been sent) to a peer's HIT.
  void (*probe_sent)(const in6_addr* hit, const sockaddr* source, const sockaddr* destination,
                     uint64_t now) = nullptr;
  // A genuine answer to a probe from the peer's HIT, to the local address.
  void (*probe_received)(const in6_addr* hit, const sockaddr* local, const sockaddr* remote,
                         uint64_t now) = nullptr;
  int (*get_peer_relay_addrs)(const in6_addr* hit, relay_sockaddr_pair* out, int max) = nullptr;
  int (*get_best_peer_relay_addrs)(const in6_addr* hit, relay_sockaddr_pair* out, int max) = nullptr;
  void (*set_underlay_ip_address)(const char* text) = nullptr;
  void (*probe_history_reset)() = nullptr;
  // The SA statistics report of a bandwidth dump: a new report (null: none),
  // one association's figures, and the finished report handed on.
  void* (*hipcfg_saStatsNewReport)() = nullptr;
  int (*hipcfg_saStatsAppend)(void* report, const in6_addr* local_hit, const in6_addr* peer_hit,
                              int32_t state, uint32_t seconds_in_state, const _hip_bw_stats* in,
                              const _hip_bw_stats* out) = nullptr;
  int (*hipcfg_saStatsFinalize)(void* report) = nullptr;
  // The base exchange's questions to the plug-in: whether the pair may talk
  // and whether the peer's key is the configured one (non-zero: yes; empty:
  // no).
  int (*allowed_peers)(const in6_addr* hit1, const in6_addr* hit2) = nullptr;
  int (*verify_public_key)(const in6_addr* hit, EVP_PKEY* key) = nullptr;
  // A row of "hip_assoc_events" for the association (kind, reason).
  void (*record_hip_assoc_event)(hip_proto_threadinfo* pt, _hip_assoc* association, int event,
                                 int reason) = nullptr;
  // Sends the device's user token to the peer in an UPDATE.
  void (*hip_send_uauth_token_hip_assoc)(hip_proto_threadinfo* pt, _hip_assoc* association) = nullptr;
  // Whether the association keeps the peer's user token (non-zero: yes;
  // empty: no). The plug-in's hipcfg_validateReceivedUauthToken.
  int (*validate_uauth_token)(_hip_assoc* association, const qvl_uauth_token* token) = nullptr;
  // The relay learns where a peer's control packets come from.
  void (*relay_client_address_learning)(_hi_node* peer, const sockaddr* source, const sockaddr* destination,
                                        int ifindex, const char* packet) = nullptr;
  // Protocol engine.
  void (*delete_associations)(hip_proto_threadinfo* pt, _hip_assoc* association) = nullptr;
  int (*rebuild_sa)(hip_proto_threadinfo* pt, _hip_assoc* association, const sockaddr* address) = nullptr;
  int (*rebuild_sa_x2)(hip_proto_threadinfo* pt, _hip_assoc* association, const sockaddr* local_address,
                       const sockaddr* peer_address) = nullptr;
  int (*build_rekey)(_hip_assoc* association) = nullptr;
  int (*send_update)(hip_proto_threadinfo* pt, _hip_assoc* association, const sockaddr* source,
                     bool mtu_changed, const char* text, int retries) = nullptr;
  int (*interface_mtu)(int if_index) = nullptr;
  void (*heartbeat)(hip_proto_threadinfo* pt) = nullptr;
  // The relay.
  void (*relay_free_peer_stats)(hip_addr_entry* entry) = nullptr;
  // 1 when the association's relay was revoked (the caller closes it), 2
  // when a handoff started, 0 otherwise; empty: 0.
  int (*check_for_relay_updates)(hip_proto_threadinfo* pt, _hip_assoc* association, uint64_t now) = nullptr;

  // The plug-in's answers for the periodic work. Empty: no HA pair, no
  // relays, no peers to connect, no new underlay selection. Arrays handed
  // out are for free().
  int (*hipcfg_getHAState)(int* configured, int* active) = nullptr;
  int (*hipcfg_getMyRelays)(in6_addr** hits, int* count) = nullptr;
  int (*hipcfg_getAutoConnectPeers)(in6_addr** hits, int* count) = nullptr;
  int (*hipcfg_selectUnderlay)(lm_addr_info** records, int* count, int initial) = nullptr;

  // The protocol thread's work. Times are monotonic microseconds.
  void (*init_all_R1_caches)() = ::init_all_R1_caches;
  int (*vantor_init)() = nullptr;  // empty: ready
  // Takes the packet; empty: the packet is freed.
  void (*hip_handle_engine_pkt)(hip_proto_threadinfo* pt, pkt_buf* packet) = nullptr;
  // The relay's part of a received control packet: 1 when it forwarded the
  // packet (which is then the send path's), 0 otherwise; empty: 0.
  int (*hip_handle_relay)(hip_proto_threadinfo* pt, pkt_buf* packet) = nullptr;
  void (*hip_retransmit_waiting_packets)(hip_proto_threadinfo* pt, uint64_t now) = nullptr;
  void (*hip_handle_state_timeouts)(hip_proto_threadinfo* pt, uint64_t now) = nullptr;
  void (*hip_handle_cfg_requests)(hip_proto_threadinfo* pt, uint64_t now) = nullptr;
  // Non-zero when the underlay changed.
  int (*hip_handle_underlay_select)(hip_proto_threadinfo* pt, uint64_t now) = nullptr;
  // Non-zero when the token changed; it is written into `token`.
  int (*hipcfg_getUpdatedUauthToken)(qvl_uauth_token* token) = nullptr;
  void (*hip_send_uauth_token_all_associations)(hip_proto_threadinfo* pt, uint64_t now) = nullptr;
  // Non-zero with the peer's HIT (all zero: every peer) on a failover.
  int (*hipcfg_getFailoverHIT)(in6_addr* hit) = nullptr;
  // `hit` null: every association.
  void (*hip_close_all_associations)(hip_proto_threadinfo* pt, const in6_addr* hit) = nullptr;
  void (*dump_bandwidth_stats)(hip_proto_threadinfo* pt, uint64_t now) = ::dump_bandwidth_stats;
  void (*hip_do_relay_probes)(hip_proto_threadinfo* pt, int first) = nullptr;
  void (*hip_do_peer_autoconnects)(hip_proto_threadinfo* pt) = nullptr;
  void (*hipcfg_ping_per_tunnel_dns)() = nullptr;
  void (*replace_next_R1)() = ::replace_next_R1;
  void (*flush_hip_associations)(hip_proto_threadinfo* pt) = nullptr;
  // Packet construction: builds the R1 of a cache slot into `buffer` (sized
  // by r1_buffer_size) and gives its length; the output unit's builder
  // unless a test replaces it. Empty: slots keep no packet.
  int (*hip_generate_R1)(uint8_t* buffer, const _hi_node* identity, const hip_puzzle* puzzle,
                         uint8_t group_id, EVP_PKEY* dh) = ::hip_generate_R1;
  // Starts the websocket client that reaches peers through a relay and
  // registers the caller's receive queue (the protocol thread's when
  // `protocol_thread` is set: control packets go there); the queue the
  // client reads, or null when it cannot start.
  pkt_queue* (*start_wsclient)(pkt_queue* reply_queue, bool protocol_thread) = nullptr;

  // The relay's questions to the plug-in. Empty: this device is no relay,
  // nothing is allowed, no key is known, and the relays never change.
  int (*hipcfg_isRelay)() = nullptr;
  // Non-zero when packets between the two HITs may be relayed.
  int (*hipcfg_relay_allowed)(const in6_addr* hit1, const in6_addr* hit2) = nullptr;
  // Non-zero when the HIT may use this device as its relay.
  int (*hipcfg_relay_client_allowed)(const in6_addr* hit) = nullptr;
  // The configured public key of a peer, a reference for the caller; null
  // when unknown.
  EVP_PKEY* (*hipcfg_peerHitToPubKey)(const in6_addr* hit) = nullptr;
  // 1 when the peer's relays changed since the last call that consumed the
  // mark, 0 when not, negative on error.
  int (*hipcfg_checkPeerRelayChanges)(const in6_addr* hit, int consume) = nullptr;
};

hip_outside_calls& hip_outside();
