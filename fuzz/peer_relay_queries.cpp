// Builds the overlay model from an arbitrary full configuration, then asks
// every peer and relay query of the protocol thread about every peer of it
// and about HITs nobody configured, records relay probes on addresses the
// input picks, and fills an SA statistics report: whatever the manager
// sent, the answers stay within the arrays the daemon passes and every
// array handed out is one block for free(). Host names are resolved by a
// stand-in; "relays" lives in a folder of the target's own.
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "PluginFuzzSupport.h"
#include "hip/hip_addr.h"
#include "hip/hip_identity.h"
#include "usermode/hip_bw.h"
#include "util/cfg-qvl/SAStats.h"
#include "util/hip_conf.h"
#include "vantor-common/overlay/M2OverlayConfig.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"

namespace {

class QueryPlugin : public FuzzPlugin {
 public:
  void resolveHostname(const std::string& name, std::list<IPAddress>& out) override {
    // A name resolves to as many addresses as it is long, some of them not
    // addresses at all.
    for (size_t i = 0; i < name.size() % 40; ++i)
      out.emplace_back(i % 3 == 0 ? "x" : "192.0.2." + std::to_string(i));
  }
};

QueryPlugin* setUp() {
  static hip_conf conf{};
  conf.relay_probe_interval = 30;
  conf.policy_cache_sweep_interval = 300;
  return makeFuzzPlugin<QueryPlugin>("peer_relay_queries", &conf);
}

void check(bool ok) {
  if (!ok) std::abort();
}

void ask(FuzzPlugin& p, const IPAddress& hit, const IPAddress& other, int capacity) {
  p.hitPeerAllowed(hit, other);
  p.relay_allowed(hit, other);
  p.relay_allowed(hit);
  auto* node = static_cast<_hi_node*>(std::calloc(1, sizeof(_hi_node)));
  if (p.getPeerNode(node, hit) == 0) check(node->name_len >= 0 && node->name_len < HI_NAME_MAX);
  std::free(node);
  // Guard entries behind the capacity catch writes past it.
  std::vector<relay_sockaddr_pair> pairs(static_cast<size_t>(capacity) + 1);
  std::memset(&pairs[static_cast<size_t>(capacity)], 0x5a, sizeof(relay_sockaddr_pair));
  const int best = p.getBestPeerRelayAddrs(hit, pairs.data(), capacity);
  const int listed = p.getPeerRelayAddrs(hit, pairs.data(), capacity);
  check(best <= capacity && listed <= capacity);
  std::vector<sockaddr_in6> locators(static_cast<size_t>(capacity) + 1);
  const int n = p.vantor2Llip(hit, locators.data(), capacity, true);
  check(n >= 0 && n <= capacity);
  const auto* guard = reinterpret_cast<const unsigned char*>(&pairs[static_cast<size_t>(capacity)]);
  for (size_t i = 0; i < sizeof(relay_sockaddr_pair); ++i) check(guard[i] == 0x5a);
  p.checkPeerRelayChanges(hit, true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static QueryPlugin* plugin = setUp();
  if (size < 2) return 0;
  const int capacity = data[0] % 5;
  const uint8_t seed = data[1];
  JsonHash config;
  if (!JsonUtil::parse(std::string(reinterpret_cast<const char*>(data + 2), size - 2), config)) return 0;
  plugin->updateM2Config(&config);

  std::vector<IPAddress> hits;
  {
    qvl::ScopedLock guard(plugin->hipcfgmap_rwlock);
    if (plugin->overlay_config)
      for (const auto& [id, peer] : plugin->overlay_config->peersById) hits.push_back(peer->getActiveHit());
  }
  hits.emplace_back("2001:10::dead");
  // Probes on each peer's paths, some answered, some late.
  int64_t now = 1;
  for (size_t i = 0; i < hits.size(); ++i) {
    const SockAddr relay(IPAddress("192.0.2." + std::to_string((seed + i) % 4)), 10500);
    const SockAddr local = (seed >> i) & 1 ? SockAddr(IPAddress("10.0.0.1"), 0) : SockAddr();
    for (int k = 0; k < 5; ++k) {
      plugin->probeSent(hits[i], local, relay, now);
      now += (seed & 4) ? 31'000'000 : 20'000;
      if ((seed >> k) & 1) plugin->probeReceived(hits[i], local, relay, now);
    }
  }
  for (size_t i = 0; i < hits.size(); ++i) ask(*plugin, hits[i], hits[(i + 1) % hits.size()], capacity);

  in6_addr* array = nullptr;
  int count = 0;
  check(plugin->getAutoConnectPeers(&array, &count) == 0 && count >= 0);
  std::free(array);
  check(plugin->getMyRelays(&array, &count) == 0 && count >= 0);
  std::free(array);

  SAStatsReport report(1, plugin->getHITtoPeerIdMap());
  const _hip_bw_stats bw{1, 2, 3};
  for (const IPAddress& a : hits) {
    in6_addr h{};
    a.copyTo(h);
    report.appendSA(h, h, seed, 1, bw, bw);
  }
  std::string bytes;
  check(report.message().SerializeToString(&bytes));

  plugin->probeHistoryReset();
  plugin->resetConfig();
  return 0;
}
