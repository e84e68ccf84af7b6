// DNS that follows the tunnel: the agent's DNS servers go to the cleartext
// link only while one of them lies in an overlay network behind a peer with
// an established tunnel (and, with user authentication, answers a ping).
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "util/cfg-qvl/HipConfigPlugin.h"
#include "util/cfg-qvl/PluginLog.h"
#include "util/cfg-qvl/SerializebleUAuthToken.h"
#include "vantor-common/overlay/M2OverlayConfig.h"
#include "vantor-common/overlay/M2Peer.h"
#include "vantor-common/platform/NetInterface.h"
#include "vantor-common/qvl-basic/linux/PingLinux.h"
#include "vantor-common/qvl-basic/os/InterfaceDNSSettings.h"
#include "vantor-common/qvl-basic/os/OSUtils.h"
#include "vantor-common/qvl-basic/state/GlobalState.h"

namespace {

using plugin_detail::logsrc;

// The echo the reachability check sends: two of ten data bytes within a
// second, done at the first answer. The system's own TTL: a server may sit
// some routed hops behind the peer.
constexpr unsigned kPingAttempts = 2;
constexpr double kPingAttemptSeconds = 0.5;
constexpr unsigned kPingDataBytes = 10;

// A server that needs an answer before its tunnel counts.
struct PingCandidate {
  std::string uid;
  IPAddress address;
};

// 0 when the address answered, 1 otherwise.
int pingServer(const IPAddress& address) {
  static const char kData[kPingDataBytes] = {'v', 'e', 'l', 'o', 'm', 'a', 'r', 'd', 'n', 's'};
  Ping ping;
  ping.setTimeout(std::vector<double>(kPingAttempts, kPingAttemptSeconds)).setData(kData, kPingDataBytes);
  if (!ping.addTarget(address)) return 1;
  ping.run();
  return ping.getSuccessful().count(address) != 0 ? 0 : 1;
}

// A count as the agent writes it; anything else is 0.
long countOf(GlobalState& state, const std::string& key) {
  std::string text;
  if (!state.fetch(key, text)) return 0;
  return std::strtol(text.c_str(), nullptr, 10);
}

void applyToCleartextLink(const InterfaceDNSSettings& settings) {
  OSUtils::setInterfaceDNSSettings(OSUtils::determineCleartextInterface(), settings);
}

}  // namespace

void HipConfigPlugin::checkApplyPerTunnelDNS(bool) {
  GlobalState& state = *GlobalState::getInstance();
  enum class Scan { Off, NoServers, Up, Pending };
  InterfaceDNSSettings settings;
  std::vector<PingCandidate> candidates;

  // Under the plug-in lock: the servers, and whether a tunnel carries one.
  const Scan scan = [&] {
    qvl::ScopedLock guard(hipcfgmap_rwlock);
    std::string value;
    if (!state.fetch("dns.dns_follows_tunnel", value)) return Scan::Off;
    QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "checking dns to see if tunnel up & authed")
        .add("per_client_mode", state.fetch("dns.per_client_mode", value));

    std::string prefix = "dns.data.agent_server.";
    long count = countOf(state, "dns.data.agent_server.count");
    if (count < 1) {
      prefix = "dns.data.server.";
      count = countOf(state, "dns.data.server.count");
    }
    if (count < 1) return Scan::NoServers;
    // Texts become the link's servers; their parsed form is what matches,
    // so a text that is no address never does.
    std::vector<IPAddress> addresses;
    for (long i = 0; i < count; ++i) {
      std::string server;
      if (!state.fetch(prefix + std::to_string(i), server)) continue;
      settings.dnsServers.push_back(server);
      addresses.emplace_back(server);
    }
    if (!state.fetch("dns.data.domain", settings.searchDomain)) settings.searchDomain.clear();
    QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "DNS CHECKING AUTH")
        .add("ownauth", SerializebleUAuthToken::isUAuthOkayForPeer(my_uid));

    const std::shared_ptr<M2OverlayConfig> config = overlay_config;
    if (!config) return Scan::Pending;
    const bool userAuth = config->localPeer && config->localPeer->isUAuthEnabled();
    const IPAddress anyV4(std::string("0.0.0.0"));
    std::set<IPAddress> queued;
    for (const auto& [id, peer] : config->peersById) {
      if (!peer || (peer->uid.empty() && !my_uid.empty())) continue;
      const IPAddress& hit = peer->getActiveHit();
      const std::string key = "est_peer_hit." + (hit.isValid() ? hit.toString() : std::string());
      std::set<IPCidr> networks;
      config->getIPsWithPolicy(id, networks);
      for (const IPCidr& network : networks) {
        QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "checking dns list").add("cidr", network.toString());
        // A default route holds every server without telling anything.
        if (network.includes(anyV4)) continue;
        for (const IPAddress& address : addresses) {
          if (!network.includes(address)) continue;
          QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "found ovl ip").add("cidr", network.toString());
          QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "checking for").add("peer hit", key);
          if (!state.fetch(key, value)) continue;
          QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "dns ovl_ip found with peer_hit up")
              .add("cidr", network.toString());
          if (!userAuth) {
            QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "dns - user auth not enabled");
            return Scan::Up;
          }
          QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "dns - checking for peer").add("vantor_uid", peer->uid);
          // One ping per address is enough, whichever peer it came by.
          if (queued.insert(address).second) candidates.push_back({peer->uid, address});
        }
      }
    }
    return Scan::Pending;
  }();

  if (scan == Scan::Off) return;
  if (scan == Scan::NoServers) {
    // Nothing to follow the tunnel with: the link goes back to its own.
    applyToCleartextLink(InterfaceDNSSettings{});
    return;
  }

  // The pings wait for answers: never under the plug-in lock.
  bool up = scan == Scan::Up;
  for (size_t i = 0; !up && i < candidates.size(); ++i) {
    const int result = pingServer(candidates[i].address);
    QVL_LOG(logsrc(), QVL_LOGLEVEL_DEBUG, "ping_dns ping")
        .addInt("result", result)
        .add("ip", candidates[i].address.toString());
    if (result == 0) {
      QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "dns - found auth token for peer")
          .add("vantor_uid", candidates[i].uid);
      up = true;
    }
  }

  if (up) {
    applyToCleartextLink(settings);
    QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "Dns Follows tunnel UP");
  } else {
    applyToCleartextLink(InterfaceDNSSettings{});
    QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "Dns Follows tunnel DOWN");
  }
}
