/*
 * Holds the process's one table of calls into the configuration plug-in. It starts with the
 * default answers of hip_plugin_nothing_known, so hip_plugin() can be used before an install.
 * hip_plugin_install replaces the table as a whole, and only with a record in which first_missing
 * finds no null call. No lock is taken here, so an install must not overlap with calls made
 * through the table on other threads.
 */
#include "hip/hip_plugin_calls.h"

#include "vantor-common/qvl-basic/log/BasicLog.h"

namespace {

BasicLog::Source* pluginCallsLog() {
  static auto src = BasicLog::make_logsource_instance("hipd");
  return src.get();
}

hip_plugin_calls& installed() {
  static hip_plugin_calls calls = hip_plugin_nothing_known();
  return calls;
}

// The name of the first call the record lacks, or null.
const char* first_missing(const hip_plugin_calls& calls) {
// Expands to one null test per entry of HIP_PLUGIN_CALL_LIST, so a call added to the list is
// checked without a change here. The name returned is the first in list order.
#define HIP_PLUGIN_CALL_MISSING(name, result, parameters) \
  if (calls.name == nullptr) return #name;
  HIP_PLUGIN_CALL_LIST(HIP_PLUGIN_CALL_MISSING)
#undef HIP_PLUGIN_CALL_MISSING
  return nullptr;
}

}  // namespace

hip_plugin_calls hip_plugin_nothing_known() {
  hip_plugin_calls c;
  // The two lookups report failure with -1; the other calls that return a number answer 0.
  c.get_llips = [](const in6_addr*, sockaddr_in6*, int, bool) { return -1; };
  c.get_peer_node = [](_hi_node*, const in6_addr*) { return -1; };
  c.notify_probe_received = [](const in6_addr*, const sockaddr_in6*, const sockaddr_in6*, const char*, int) {
  };
  c.probe_sent = [](const in6_addr*, const sockaddr*, const sockaddr*, uint64_t) {};
  c.probe_received = [](const in6_addr*, const sockaddr*, const sockaddr*, uint64_t) {};
  c.get_peer_relay_addrs = [](const in6_addr*, relay_sockaddr_pair*, int) { return 0; };
  c.get_best_peer_relay_addrs = [](const in6_addr*, relay_sockaddr_pair*, int) { return 0; };
  c.set_underlay_ip_address = [](const char*) {};
  c.probe_history_reset = [] {};
  c.hipcfg_saStatsNewReport = []() -> void* { return nullptr; };
  c.hipcfg_saStatsAppend = [](void*, const in6_addr*, const in6_addr*, int32_t, uint32_t,
                              const _hip_bw_stats*, const _hip_bw_stats*) { return 0; };
  c.hipcfg_saStatsFinalize = [](void*) { return 0; };
  c.allowed_peers = [](const in6_addr*, const in6_addr*) { return 0; };
  c.verify_public_key = [](const in6_addr*, EVP_PKEY*) { return 0; };
  c.validate_uauth_token = [](_hip_assoc*, const qvl_uauth_token*) { return 0; };
  c.hipcfg_getHAState = [](int*, int*) { return 0; };
  // Both outputs are set as well as the result, so a caller that goes by the count finds an empty
  // list and not its own uninitialised variables.
  c.hipcfg_getMyRelays = [](in6_addr** hits, int* count) {
    *hits = nullptr;
    *count = 0;
    return 0;
  };
  c.hipcfg_getAutoConnectPeers = [](in6_addr** hits, int* count) {
    *hits = nullptr;
    *count = 0;
    return 0;
  };
  c.hipcfg_selectUnderlay = [](lm_addr_info** records, int* count, int) {
    *records = nullptr;
    *count = 0;
    return 0;
  };
  c.hipcfg_getUpdatedUauthToken = [](qvl_uauth_token*) { return 0; };
  c.hipcfg_getFailoverHIT = [](in6_addr*) { return 0; };
  c.hipcfg_ping_per_tunnel_dns = [] {};
  c.hipcfg_isRelay = [] { return 0; };
  c.hipcfg_relay_allowed = [](const in6_addr*, const in6_addr*) { return 0; };
  c.hipcfg_relay_client_allowed = [](const in6_addr*) { return 0; };
  c.hipcfg_peerHitToPubKey = [](const in6_addr*) -> EVP_PKEY* { return nullptr; };
  c.hipcfg_checkPeerRelayChanges = [](const in6_addr*, int) { return 0; };
  return c;
}

bool hip_plugin_install(const hip_plugin_calls& calls) {
  // Checked before the table is touched: a refused record leaves the earlier calls in place.
  if (const char* missing = first_missing(calls)) {
    QVL_LOG(pluginCallsLog(), QVL_LOGLEVEL_ERROR, "configuration plug-in call not wired")
        .add("call", missing);
    return false;
  }
  installed() = calls;
  return true;
}

const hip_plugin_calls& hip_plugin() {
  return installed();
}

// Writable, so a single call can be swapped without passing the null check of hip_plugin_install.
hip_plugin_calls& hip_plugin_for_tests() {
  return installed();
}
