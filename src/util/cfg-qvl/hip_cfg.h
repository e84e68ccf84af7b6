// The plug-in's flat interface for the HIP daemon. Every function but the
// three typed ones at the end is exported under its plain name. Results: 0
// or a count for success, -1 for an unknown peer or a failure, 1 or 0 for
// yes or no. Arrays handed out are single heap blocks for free().
//
// All but hipcfg_start, hipcfg_staticallyInitialized, the calls that do
// nothing, the two token getters and the SA statistics append and finalize
// go through HipConfigPlugin::getInstance(), so whichever comes first
// creates the plug-in.
#pragma once

#include <netinet/in.h>
#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "util/cfg-qvl/HipConfigPlugin.h"
#include "util/cfg-qvl/WebSocketPeerInfo.h"
#include "util/cfg-qvl/policy_check_result.h"

struct hip_conf;
struct _hi_node;
struct _hip_assoc;
struct _hip_bw_stats;
struct pkt_buf;
struct qvl_uauth_token;
struct relay_sockaddr_pair;
struct lm_addr_info;
struct overlay_port_info;
class SAStatsReport;

extern "C" {

// Start and stop, on the daemon's main thread.
int hipcfg_init(hip_conf* conf, void* callbacks);
void hipcfg_start();
int hipcfg_close();
void* hipcfg_get_instance();
int hipcfg_staticallyInitialized();
_hi_node* hipcfg_getMyHostId();
int hipcfg_reconnect_dirigon();

// Peers and relays, on the protocol thread.
int hipcfg_allowed_peers(const in6_addr* hit1, const in6_addr* hit2);
int hipcfg_getPeerNode(_hi_node* node, const in6_addr* hit);
int hipcfg_verifyPublicKey(const in6_addr* hit, EVP_PKEY* key);
EVP_PKEY* hipcfg_peerHitToPubKey(const in6_addr* hit);
int hipcfg_relay_allowed(const in6_addr* hit1, const in6_addr* hit2);
int hipcfg_relay_client_allowed(const in6_addr* hit);
int hipcfg_isRelay();
int hipcfg_getMyRelays(in6_addr** hits, int* count);
int hipcfg_getAutoConnectPeers(in6_addr** hits, int* count);
int hipcfg_getBestPeerRelayAddrs(const in6_addr* hit, relay_sockaddr_pair* out, int max);
int hipcfg_getPeerRelayAddrs(const in6_addr* hit, relay_sockaddr_pair* out, int max);
int hipcfg_checkPeerRelayChanges(const in6_addr* hit, int consume);
// `lock` false: the caller holds the plug-in lock.
int hipcfg_getLlipsByVantor(const in6_addr* hit, sockaddr_in6* out, int max, bool lock);

// Relay probes; times are monotonic microseconds.
int hipcfg_probeSent(const in6_addr* hit, const sockaddr_in6* local, const sockaddr_in6* remote,
                     uint64_t now);
int hipcfg_probeReceived(const in6_addr* hit, const sockaddr_in6* local, const sockaddr_in6* remote,
                         uint64_t now);
int hipcfg_probeHistoryReset();
int hipcfg_notifyProbeReceived(const in6_addr* hit, const sockaddr_in6* local, const sockaddr_in6* remote,
                               const char* state, int client);
void hipcfg_resendProbes();

// HA, user tokens and the underlay.
int hipcfg_getHAState(int* configured, int* active);
int hipcfg_getFailoverHIT(in6_addr* hit);
int hipcfg_getUpdatedUauthToken(qvl_uauth_token* token);
int hipcfg_getCurrentUauthToken(qvl_uauth_token* token);
int hipcfg_validateReceivedUauthToken(_hip_assoc* association, const qvl_uauth_token* token);
int hipcfg_setUnderlayIpAddress(const char* address);
int hipcfg_selectUnderlay(lm_addr_info** out, int* count, int request);

// SA statistics reports.
SAStatsReport* hipcfg_saStatsNewReport();
int hipcfg_saStatsAppend(SAStatsReport* report, const in6_addr* local_hit, const in6_addr* peer_hit,
                         int32_t state, uint32_t seconds_in_state, const _hip_bw_stats* in,
                         const _hip_bw_stats* out);
int hipcfg_saStatsFinalize(SAStatsReport* report);

// The packet policy, on the data-plane workers.
policy_check_result hipcfg_checkPacketPolicy2(void* plugin, pkt_buf* frame, uint64_t now);
policy_check_result hipcfg_checkPacketPolicy(pkt_buf* frame, uint64_t now);

// 0, or HIPCFG_PLATFORM_UNUSABLE when the agent refused platform.json
// and so builds no port group.
#define HIPCFG_PLATFORM_UNUSABLE 2
int hipcfg_getOverlayPortInfo(overlay_port_info** out, int* count);
int hipcfg_getUdpPort();
int hipcfg_ping_per_tunnel_dns();
int hipcfg_dns_up_down_update();

}  // extern "C"

// The websocket transport's question: how to reach a peer through the
// relay its "relay_wss" names.
WebSocketPeerInfo hipcfg_getPeerWebSocketAddress(const in6_addr& hit);

std::shared_ptr<std::vector<in6_addr>> hipcfg_get_vlan_to_hit_map();
std::shared_ptr<std::unordered_map<in6_addr, unsigned, In6AddrHash, In6AddrEqual>>
hipcfg_get_hit_to_vlan_map();
