// The daemon's questions to the configuration plug-in, as one record of
// calls. The plug-in's library sits beside the daemon's, and the engine's
// units must also run without it in tests, so they ask through this record:
//   - start-up installs the plug-in's answers once (util/hip_cfg_hooks.cpp);
//     a call left out of that record stops the start with one log line;
//   - until then every call answers "nothing known" (hip_plugin_nothing_known());
//   - tests replace single answers through hip_plugin_for_tests().
// A new question: one line in HIP_PLUGIN_CALL_LIST, its "nothing known"
// answer in util/hip_plugin_calls.cpp, the plug-in's in util/hip_cfg_hooks.cpp.
#pragma once

#include <netinet/in.h>
#include <openssl/types.h>
#include <sys/socket.h>

#include <cstdint>

struct _hip_assoc;
struct _hi_node;
struct _hip_bw_stats;
struct lm_addr_info;
struct qvl_uauth_token;
struct relay_sockaddr_pair;

// X(name, result, (parameters)). Arrays handed out are for free().
#define HIP_PLUGIN_CALL_LIST(X)                                                                     \
  /* The peer's locators: how many written, negative when unknown. */                               \
  X(get_llips, int, (const in6_addr* hit, sockaddr_in6* out, int max, bool lock))                   \
  /* Fills a new peer identity node for the HIT: 0, or negative when unknown. */                    \
  X(get_peer_node, int, (_hi_node * node, const in6_addr* hit))                                     \
  /* An administrator's probe answered: status text and -1 for the client. */                       \
  X(notify_probe_received, void,                                                                    \
    (const in6_addr* hit, const sockaddr_in6* local, const sockaddr_in6* remote, const char* state, \
     int client))                                                                                   \
  /* A probe sent (or that would have been sent) to a peer's HIT. */                                \
  X(probe_sent, void,                                                                               \
    (const in6_addr* hit, const sockaddr* source, const sockaddr* destination, uint64_t now))       \
  /* A genuine answer to a probe from the peer's HIT, to the local address. */                      \
  X(probe_received, void,                                                                           \
    (const in6_addr* hit, const sockaddr* local, const sockaddr* remote, uint64_t now))             \
  X(get_peer_relay_addrs, int, (const in6_addr* hit, relay_sockaddr_pair* out, int max))            \
  X(get_best_peer_relay_addrs, int, (const in6_addr* hit, relay_sockaddr_pair* out, int max))       \
  X(set_underlay_ip_address, void, (const char* text))                                              \
  X(probe_history_reset, void, ())                                                                  \
  /* The SA statistics report of a bandwidth dump: a new report (null:                              \
     none), one association's figures, the finished report handed on. */                            \
  X(hipcfg_saStatsNewReport, void*, ())                                                             \
  X(hipcfg_saStatsAppend, int,                                                                      \
    (void* report, const in6_addr* local_hit, const in6_addr* peer_hit, int32_t state,              \
     uint32_t seconds_in_state, const _hip_bw_stats* in, const _hip_bw_stats* out))                 \
  X(hipcfg_saStatsFinalize, int, (void* report))                                                    \
  /* Whether the pair may talk, whether the peer's key is the configured                            \
     one, whether the association keeps the peer's user token (non-zero: yes). */                   \
  X(allowed_peers, int, (const in6_addr* hit1, const in6_addr* hit2))                               \
  X(verify_public_key, int, (const in6_addr* hit, EVP_PKEY* key))                                   \
  X(validate_uauth_token, int, (_hip_assoc * association, const qvl_uauth_token* token))            \
  /* The periodic work's answers: the HA pair, this device's relays, the                            \
     peers to connect, a new underlay selection. */                                                 \
  X(hipcfg_getHAState, int, (int* configured, int* active))                                         \
  X(hipcfg_getMyRelays, int, (in6_addr * *hits, int* count))                                        \
  X(hipcfg_getAutoConnectPeers, int, (in6_addr * *hits, int* count))                                \
  X(hipcfg_selectUnderlay, int, (lm_addr_info * *records, int* count, int initial))                 \
  /* Non-zero when the token changed; it is written into `token`. */                                \
  X(hipcfg_getUpdatedUauthToken, int, (qvl_uauth_token * token))                                    \
  /* Non-zero with the peer's HIT (all zero: every peer) on a failover. */                          \
  X(hipcfg_getFailoverHIT, int, (in6_addr * hit))                                                   \
  X(hipcfg_ping_per_tunnel_dns, void, ())                                                           \
  /* The relay's questions: whether this device is a relay, whether packets                         \
     between two HITs may be relayed, whether a HIT may use this relay, the                         \
     configured key of a peer (a reference for the caller; null: unknown),                          \
     and whether the peer's relays changed since the last call that consumed                        \
     the mark (1 changed, 0 not, negative on error). */                                             \
  X(hipcfg_isRelay, int, ())                                                                        \
  X(hipcfg_relay_allowed, int, (const in6_addr* hit1, const in6_addr* hit2))                        \
  X(hipcfg_relay_client_allowed, int, (const in6_addr* hit))                                        \
  X(hipcfg_peerHitToPubKey, EVP_PKEY*, (const in6_addr* hit))                                       \
  X(hipcfg_checkPeerRelayChanges, int, (const in6_addr* hit, int consume))

struct hip_plugin_calls {
#define HIP_PLUGIN_CALL_FIELD(name, result, parameters) result(*name) parameters = nullptr;
  HIP_PLUGIN_CALL_LIST(HIP_PLUGIN_CALL_FIELD)
#undef HIP_PLUGIN_CALL_FIELD
};

// The record every call site asks.
const hip_plugin_calls& hip_plugin();

// Every answer "nothing known": no locators, no peer, no relays, nothing
// allowed, no key, no report, no change; notices are dropped.
hip_plugin_calls hip_plugin_nothing_known();

// Installs a whole record. Each call must be there: the first one missing is
// named in one error line and nothing is installed (false).
bool hip_plugin_install(const hip_plugin_calls& calls);

// Tests replace single answers here (and copy the record to put it back).
hip_plugin_calls& hip_plugin_for_tests();
