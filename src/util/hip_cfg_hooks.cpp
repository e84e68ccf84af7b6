/*
 * Fills the record of calls through which the daemon asks the configuration plug-in, and hands it
 * to hip_plugin_install. Plug-in functions are assigned directly where they fit; elsewhere a small
 * lambda stands in between, for example to turn a socket address or a report pointer into the type
 * the plug-in expects. No state is kept here: the lambdas capture nothing, and converted addresses
 * live on the stack for the length of one call.
 */
#include "util/hip_cfg_hooks.h"

#include <sys/socket.h>

#include <cstring>

#include "hip/hip_plugin_calls.h"
#include "util/cfg-qvl/hip_cfg.h"

namespace {

// The engine passes a sockaddr_in or a sockaddr_in6; the plug-in reads
// sockaddr_in6 storage.
sockaddr_in6 storage(const sockaddr* address) {
  // Starts all zero, so a null address or one of another family comes out with family 0
  // (AF_UNSPEC), port 0 and a zero address.
  sockaddr_in6 out{};
  if (address == nullptr) return out;
  // Copying only sizeof(sockaddr_in) keeps the read inside the caller's smaller IPv4 structure.
  // The family field lies at the same offset in both types, so sin6_family still tells which
  // layout the bytes have; an IPv4 address is not mapped to an IPv6 one.
  if (address->sa_family == AF_INET)
    std::memcpy(&out, address, sizeof(sockaddr_in));
  else if (address->sa_family == AF_INET6)
    std::memcpy(&out, address, sizeof(sockaddr_in6));
  return out;
}

}  // namespace

hip_plugin_calls hip_plugin_calls_of_plugin() {
  hip_plugin_calls out;
  out.get_llips = hipcfg_getLlipsByVantor;
  out.get_peer_node = hipcfg_getPeerNode;
  out.notify_probe_received = [](const in6_addr* hit, const sockaddr_in6* local, const sockaddr_in6* remote,
                                 const char* state, int client) {
    hipcfg_notifyProbeReceived(hit, local, remote, state, client);
  };
  out.probe_sent = [](const in6_addr* hit, const sockaddr* source, const sockaddr* destination,
                      uint64_t now) {
    const sockaddr_in6 local = storage(source);
    const sockaddr_in6 remote = storage(destination);
    hipcfg_probeSent(hit, &local, &remote, now);
  };
  out.probe_received = [](const in6_addr* hit, const sockaddr* local, const sockaddr* remote, uint64_t now) {
    const sockaddr_in6 to = storage(local);
    const sockaddr_in6 from = storage(remote);
    hipcfg_probeReceived(hit, &to, &from, now);
  };
  out.get_peer_relay_addrs = hipcfg_getPeerRelayAddrs;
  out.get_best_peer_relay_addrs = hipcfg_getBestPeerRelayAddrs;
  out.set_underlay_ip_address = [](const char* text) { hipcfg_setUnderlayIpAddress(text); };
  out.probe_history_reset = [] { hipcfg_probeHistoryReset(); };
  // The daemon holds the report as an opaque void*. Append and finalize below cast it back without
  // a check, so they must be given the pointer this call returned.
  out.hipcfg_saStatsNewReport = []() -> void* { return hipcfg_saStatsNewReport(); };
  out.hipcfg_saStatsAppend = [](void* report, const in6_addr* local_hit, const in6_addr* peer_hit,
                                int32_t state, uint32_t seconds_in_state, const _hip_bw_stats* in,
                                const _hip_bw_stats* sent) {
    return hipcfg_saStatsAppend(static_cast<SAStatsReport*>(report), local_hit, peer_hit, state,
                                seconds_in_state, in, sent);
  };
  out.hipcfg_saStatsFinalize = [](void* report) {
    return hipcfg_saStatsFinalize(static_cast<SAStatsReport*>(report));
  };
  out.allowed_peers = hipcfg_allowed_peers;
  out.verify_public_key = hipcfg_verifyPublicKey;
  out.validate_uauth_token = hipcfg_validateReceivedUauthToken;

  out.hipcfg_getHAState = hipcfg_getHAState;
  out.hipcfg_getMyRelays = hipcfg_getMyRelays;
  out.hipcfg_getAutoConnectPeers = hipcfg_getAutoConnectPeers;
  out.hipcfg_selectUnderlay = hipcfg_selectUnderlay;
  out.hipcfg_getUpdatedUauthToken = hipcfg_getUpdatedUauthToken;
  out.hipcfg_getFailoverHIT = hipcfg_getFailoverHIT;
  out.hipcfg_ping_per_tunnel_dns = [] { hipcfg_ping_per_tunnel_dns(); };

  out.hipcfg_isRelay = hipcfg_isRelay;
  out.hipcfg_relay_allowed = hipcfg_relay_allowed;
  out.hipcfg_relay_client_allowed = hipcfg_relay_client_allowed;
  out.hipcfg_peerHitToPubKey = hipcfg_peerHitToPubKey;
  out.hipcfg_checkPeerRelayChanges = hipcfg_checkPeerRelayChanges;
  return out;
}

bool hip_install_plugin_calls() {
  return hip_plugin_install(hip_plugin_calls_of_plugin());
}
