// The flat peer, relay, probe, HA and SA-statistics functions of the
// protocol thread: each converts its C arguments and asks the plug-in.
#include <netinet/in.h>
#include <openssl/evp.h>

#include <list>
#include <memory>

#include "hip/hip_addr.h"
#include "usermode/hip_bw.h"
#include "util/cfg-qvl/HipConfigPlugin.h"
#include "util/cfg-qvl/PluginLog.h"
#include "util/cfg-qvl/SAStats.h"
#include "util/cfg-qvl/hip_cfg.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/time/timeutils.h"

namespace {

using plugin_detail::logsrc;

HipConfigPlugin* peersPlugin() {
  return HipConfigPlugin::getInstance();
}

// Null becomes a default-constructed IPAddress. The calls that take a pair of HITs and the probe
// calls rely on this, while most lookups of a single peer turn null away before they get here.
IPAddress hitOf(const in6_addr* hit) {
  return hit != nullptr ? IPAddress(*hit) : IPAddress();
}

SockAddr sockOf(const sockaddr_in6* a) {
  return a != nullptr ? SockAddr(*a) : SockAddr();
}

}  // namespace

int hipcfg_allowed_peers(const in6_addr* hit1, const in6_addr* hit2) {
  const IPAddress a = hitOf(hit1);
  const IPAddress b = hitOf(hit2);
  const bool allowed = peersPlugin()->hitPeerAllowed(a, b);
  // would_send() is asked first so that a refusal costs no formatting of the two addresses unless
  // trace logging is on.
  if (!allowed && logsrc()->would_send(QVL_LOGLEVEL_TRACE, __FILE__, __LINE__))
    QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "hipcfg_allowed_peers")
        .add("rc", "false")
        .add("hit1", a)
        .add("hit2", b);
  return allowed ? 1 : 0;
}

int hipcfg_getPeerNode(_hi_node* node, const in6_addr* hit) {
  // Null gets the same -1 as an unknown peer; the yes-or-no calls below answer null with 0
  // instead.
  if (hit == nullptr) return -1;
  return peersPlugin()->getPeerNode(node, hitOf(hit));
}

int hipcfg_verifyPublicKey(const in6_addr* hit, EVP_PKEY* key) {
  // Without a HIT there is nothing to check the key against, so the answer is no.
  if (hit == nullptr) return 0;
  return peersPlugin()->verifyPublicKey(hitOf(hit), key) ? 1 : 0;
}

// The result carries a reference of its own. The count is raised while the local shared_ptr still
// holds the key, so the key outlives both that pointer and a later change in the plug-in; the
// caller has to give the reference back with EVP_PKEY_free().
EVP_PKEY* hipcfg_peerHitToPubKey(const in6_addr* hit) {
  if (hit == nullptr) return nullptr;
  const std::shared_ptr<EVP_PKEY> key = peersPlugin()->peerHitToPubKey(hitOf(hit));
  if (!key) return nullptr;
  // The daemon keeps it with the peer's identity and releases it there.
  EVP_PKEY_up_ref(key.get());
  return key.get();
}

int hipcfg_relay_allowed(const in6_addr* hit1, const in6_addr* hit2) {
  return peersPlugin()->relay_allowed(hitOf(hit1), hitOf(hit2)) ? 1 : 0;
}

int hipcfg_relay_client_allowed(const in6_addr* hit) {
  return peersPlugin()->relay_allowed(hitOf(hit)) ? 1 : 0;
}

int hipcfg_isRelay() {
  return peersPlugin()->isRelay() ? 1 : 0;
}

int hipcfg_getMyRelays(in6_addr** hits, int* count) {
  return peersPlugin()->getMyRelays(hits, count);
}

int hipcfg_getAutoConnectPeers(in6_addr** hits, int* count) {
  return peersPlugin()->getAutoConnectPeers(hits, count);
}

int hipcfg_getBestPeerRelayAddrs(const in6_addr* hit, relay_sockaddr_pair* out, int max) {
  if (hit == nullptr) return -1;
  return peersPlugin()->getBestPeerRelayAddrs(hitOf(hit), out, max);
}

int hipcfg_getPeerRelayAddrs(const in6_addr* hit, relay_sockaddr_pair* out, int max) {
  if (hit == nullptr) return -1;
  return peersPlugin()->getPeerRelayAddrs(hitOf(hit), out, max);
}

int hipcfg_checkPeerRelayChanges(const in6_addr* hit, int consume) {
  if (hit == nullptr) return 0;
  return peersPlugin()->checkPeerRelayChanges(hitOf(hit), consume != 0);
}

// With lock false the caller must already hold the plug-in lock, as vantor2Llip() gets the flag
// unchanged. A null HIT yields 0 addresses, not -1.
int hipcfg_getLlipsByVantor(const in6_addr* hit, sockaddr_in6* out, int max, bool lock) {
  if (hit == nullptr) return 0;
  return peersPlugin()->vantor2Llip(hitOf(hit), out, max, lock);
}

int hipcfg_probeSent(const in6_addr* hit, const sockaddr_in6* local, const sockaddr_in6* remote,
                     uint64_t now) {
  // The plug-in keeps probe times as signed values, so the unsigned time is converted here and in
  // hipcfg_probeReceived; both must be fed from the same clock to be comparable.
  return peersPlugin()->probeSent(hitOf(hit), sockOf(local), sockOf(remote), static_cast<int64_t>(now));
}

int hipcfg_probeReceived(const in6_addr* hit, const sockaddr_in6* local, const sockaddr_in6* remote,
                         uint64_t now) {
  return peersPlugin()->probeReceived(hitOf(hit), sockOf(local), sockOf(remote), static_cast<int64_t>(now));
}

int hipcfg_probeHistoryReset() {
  peersPlugin()->probeHistoryReset();
  return 0;
}

int hipcfg_notifyProbeReceived(const in6_addr* hit, const sockaddr_in6* local, const sockaddr_in6* remote,
                               const char* state, int client) {
  return peersPlugin()->notifyProbeReceived(hitOf(hit), sockOf(local), sockOf(remote), state, client);
}

void hipcfg_resendProbes() {
  // Passed on as an lvalue, so whatever the queue does not take over is still owned here and freed
  // on return.
  auto request = std::make_unique<JsonHash>();
  request->add("cmd", "relay_re_probe");
  // A full queue drops it: the next periodic probe comes anyway.
  peersPlugin()->enqueueHipdRequest(request);
}

int hipcfg_getHAState(int* configured, int* active) {
  peersPlugin()->getHAState(configured, active);
  return 1;
}

int hipcfg_getFailoverHIT(in6_addr* hit) {
  // The plug-in fills a local copy, so *hit stays untouched when there is no failover HIT. A null
  // hit is allowed and makes this a plain yes-or-no question.
  in6_addr out{};
  if (!peersPlugin()->getFailoverHIT(out)) return 0;
  if (hit != nullptr) *hit = out;
  return 1;
}

// The caller owns the report: it adds to it with hipcfg_saStatsAppend and hands it to
// hipcfg_saStatsFinalize, which deletes it. The HIT to peer map is fetched once and moved in, so
// all entries of one report are resolved against the same map.
SAStatsReport* hipcfg_saStatsNewReport() {
  HitToPeerIdMap map = peersPlugin()->getHITtoPeerIdMap();
  // Whole seconds since 1970, the fraction cut off: 1700000000999999 microseconds give 1700000000.
  const auto seconds = static_cast<uint64_t>(current_time_usec1970() / 1000000);
  return new SAStatsReport(seconds, std::move(map));
}

int hipcfg_saStatsAppend(SAStatsReport* report, const in6_addr* local_hit, const in6_addr* peer_hit,
                         int32_t state, uint32_t seconds_in_state, const _hip_bw_stats* in,
                         const _hip_bw_stats* out) {
  // An incomplete call adds nothing and still returns 0, so the result does not tell whether an
  // entry was made.
  if (report == nullptr || local_hit == nullptr || peer_hit == nullptr) return 0;
  // Stands in for a missing direction: an SA with null counters is still reported, with zeros.
  const _hip_bw_stats zero{};
  report->appendSA(*local_hit, *peer_hit, state, seconds_in_state, in != nullptr ? *in : zero,
                   out != nullptr ? *out : zero);
  return 0;
}

int hipcfg_saStatsFinalize(SAStatsReport* report) {
  if (report == nullptr) return 0;
  report->finalize();
  // The report ends here, so the pointer must not be appended to or finalized again.
  delete report;
  return 0;
}
