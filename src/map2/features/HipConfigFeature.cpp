/*
 * Passes HIP options on to the daemon's FIFO writer and manages the DNS servers of the overlay
 * interface. Most setters only forward their argument; the logic sits in configureDnsClient, which
 * merges a global and a per-client DNS configuration. Both are kept in GlobalState under "dns."
 * keys, so each call stores its own half, reads the two back and applies the winner. The static
 * hasSeenGlobal holds per-client servers back until a global configuration has arrived.
 */
#include "map2/features/HipConfigFeature.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "map2/client/ClientLog.h"
#include "map2/client/HipConfigFifoWriter.h"
#include "map2/client/M2MsgHandler.h"
#include "vantor-common/platform/NetInterface.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/os/InterfaceDNSSettings.h"
#include "vantor-common/qvl-basic/os/OSUtils.h"
#include "vantor-common/qvl-basic/state/GlobalState.h"
#include "vantor-common/qvl-basic/time/Clock.h"

HipConfigFeaturePluggableImpl HipConfigFeaturePluggableImpl_ementation;

namespace {

const char kPerClientMode[] = "dns.per_client_mode";
const char kFollowsTunnel[] = "dns.dns_follows_tunnel";
const char kDomain[] = "dns.data.domain";
const char kServerPrefix[] = "dns.data.server";
const char kAgentServerPrefix[] = "dns.data.agent_server";
// The count keys lie under the same prefixes as the numbered server keys, and "unset" relies on
// that: it calls clear_all on the prefixes and has no separate clear for the counts.
const char kServerCount[] = "dns.data.server.count";
const char kAgentServerCount[] = "dns.data.agent_server.count";

// A global configuration has been applied since start or the last unset:
// until then per-client servers are only recorded. Only "m2mh" touches it.
bool hasSeenGlobal = false;

GlobalState& state() {
  return *GlobalState::getInstance();
}

std::string serverKey(const char* prefix, int n) {
  // Sized for the longest case: 21 characters of "dns.data.agent_server", the dot, 11 for the
  // widest int and the terminating null make 34. A longer prefix needs a larger buffer, or
  // snprintf cuts the key short.
  char key[34];
  std::snprintf(key, sizeof key, "%s.%d", prefix, n);
  return key;
}

bool isIPv4Text(const std::string& text) {
  in_addr address{};
  return ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

// The usable servers of the "servers" array, in order. Anything else would
// sit in the global state for the plug-in and make systemd-resolved refuse
// the whole set, so it is dropped here with a warning.
std::vector<std::string> serversOf(const JsonHash& config) {
  std::vector<std::string> servers;
  const JsonArray* list = config.getArrayValue("servers");
  if (list == nullptr) return servers;
  for (unsigned i = 0; i < list->size(); ++i) {
    const JsonNode* node = (*list)[i];
    const std::string text = node != nullptr ? node->asString() : std::string();
    if (!isIPv4Text(text)) {
      QVL_LOG(m2client_detail::logsrc(), QVL_LOGLEVEL_WARN, "DNS server is not an IPv4 address, skipped")
          .add("server", node != nullptr ? node->toString() : std::string("null"));
      continue;
    }
    servers.push_back(text);
  }
  return servers;
}

void storeServers(const char* prefix, const char* countKey, const std::vector<std::string>& servers) {
  // Higher numbers from an earlier, longer list are not cleared. After three servers and then one,
  // the count is 1 and storedServers reads number 0 only, so the count must be stored with every
  // list, even an empty one.
  for (size_t n = 0; n < servers.size(); ++n)
    state().push(serverKey(prefix, static_cast<int>(n)), servers[n]);
  state().push(countKey, static_cast<int>(servers.size()));
}

int storedCount(const char* countKey) {
  std::string text;
  // A missing or empty count reads as 0, and so does text that is no number, which the caller
  // treats as no servers stored.
  if (!state().fetch(countKey, text) || text.empty()) return 0;
  return static_cast<int>(std::strtol(text.c_str(), nullptr, 10));
}

std::vector<std::string> storedServers(const char* prefix, int count) {
  std::vector<std::string> servers;
  for (int n = 0; n < count; ++n) {
    std::string server;
    // A number without a stored value is skipped, so the result can be shorter than the count.
    if (state().fetch(serverKey(prefix, n), server)) servers.push_back(server);
  }
  return servers;
}

void applyToOverlay(const InterfaceDNSSettings& settings) {
  // Blocks the calling thread for one second before the interface is looked up and set.
  qvl::currentClock().sleepMicros(1'000'000);
  // Failures are logged where they happen; the keys keep the new values.
  OSUtils::setInterfaceDNSSettings(OSUtils::determineCleartextInterface(), settings);
}

}  // namespace

void HipConfigFeaturePluggableImpl::configureHipPort(int port) {
  // Both ends of the range are accepted, so 0 is forwarded too.
  if (port < 0 || port > 65535) {
    QVL_LOG(m2client_detail::logsrc(), QVL_LOGLEVEL_ERROR,
            "Invalid port has been received from dirigon hip options. Will be ignored.")
        .add("interval", std::to_string(port));
    return;
  }
  HipConfigFifoWriter::getInstance()->sendHipPortChange(port);
}

void HipConfigFeaturePluggableImpl::configureLsiPrefix(const std::string& prefix) {
  HipConfigFifoWriter::getInstance()->configureLsiPrefix(prefix);
}

void HipConfigFeaturePluggableImpl::configureHipTransform(const std::string& transform) {
  HipConfigFifoWriter::getInstance()->setTransform(transform, true);
}

void HipConfigFeaturePluggableImpl::configureHipRelay(bool enabled) {
  HipConfigFifoWriter::getInstance()->setRelayEnabled(enabled);
}

void HipConfigFeaturePluggableImpl::configureDnsClient(const JsonHash* config, bool perClient) {
  const JsonHash empty;
  const JsonHash& cfg = config != nullptr ? *config : empty;

  // Handled before perClient is looked at: an unset from either source wipes the global and the
  // per-client keys alike, then applies empty settings to the interface.
  if (cfg.getStringValue("unset") == "dns") {
    state().clear(kPerClientMode);
    state().clear(kFollowsTunnel);
    state().clear(kDomain);
    state().clear_all(kServerPrefix);
    state().clear_all(kAgentServerPrefix);
    hasSeenGlobal = false;
    applyToOverlay(InterfaceDNSSettings{});
    return;
  }

  const std::vector<std::string> servers = serversOf(cfg);
  bool followsTunnel = false;
  std::string domain;
  if (!perClient) {
    // A global configuration ends per-client mode and tunnel following but leaves the stored agent
    // servers, which therefore still win in the choice below.
    state().clear(kPerClientMode);
    state().clear(kFollowsTunnel);
    domain = cfg.getStringValue("domain");
    state().push(kDomain, domain);
    storeServers(kServerPrefix, kServerCount, servers);
  } else {
    std::string unused;
    // Only the presence of the key matters; its value is fetched into a throwaway string.
    followsTunnel = state().fetch(kFollowsTunnel, unused);
    // The search domain comes from the last global configuration, as a "domain" in the per-client
    // one is not read.
    if (!state().fetch(kDomain, domain)) domain.clear();
    state().push_flag(kPerClientMode, true);
    storeServers(kAgentServerPrefix, kAgentServerCount, servers);
  }

  // Logged ahead of the early return, so calls that only record servers are traced as well;
  // has_seen_global shows the value before this call changes it.
  QVL_LOG(m2client_detail::logsrc(), QVL_LOGLEVEL_TRACE, "configureDnsClient")
      .add("cfg", cfg.toString())
      .add("per_client_mode", perClient)
      .add("follows_tunnel_mode", followsTunnel)
      .add("has_seen_global", hasSeenGlobal);

  if (perClient && !hasSeenGlobal) return;
  if (!perClient) hasSeenGlobal = true;

  if (followsTunnel) {
    // The plug-in applies the per-client servers when its tunnel is up.
    HipConfigFifoWriter::getInstance()->checkPerTunnelDNS();
    return;
  }

  // Per-client servers, once stored, win over the global ones.
  InterfaceDNSSettings settings;
  // Read back from the state because the other half may come from an earlier call. If two agent
  // servers were recorded first and a global configuration follows, agentCount is 2 and the
  // interface gets those two with the new global domain.
  const int agentCount = storedCount(kAgentServerCount);
  const int globalCount = storedCount(kServerCount);
  if (agentCount > 0) {
    settings.dnsServers = storedServers(kAgentServerPrefix, agentCount);
    settings.searchDomain = domain;
  } else if (globalCount > 0) {
    settings.dnsServers = storedServers(kServerPrefix, globalCount);
    settings.searchDomain = domain;
  }
  // With both counts at 0 the settings are still empty and are applied all the same, so an emptied
  // list takes effect.
  applyToOverlay(settings);
}

void HipConfigFeaturePluggableImpl::configureDirigonVersion(const std::string& version) {
  HipConfigFifoWriter::getInstance()->yrdVersion(version);
}

// Receives the pairs that the DHCP feature's sendPassthrough collects over all its stored groups,
// and forwards an empty list as well.
void HipConfigFeaturePluggableImpl::configureDhcpPassthrough(
    const std::vector<std::pair<int, int>>& allowedPairs) {
  HipConfigFifoWriter::getInstance()->dhcpPassthrough(allowedPairs);
}

void HipConfigFeaturePluggableImpl::configureDscpPassthrough(bool enabled) {
  HipConfigFifoWriter::getInstance()->dscpPassthrough(enabled);
}

void HipConfigFeaturePluggableImpl::restartHIP() {
  // A burst of requests only moves the deadline: one restart.
  M2MsgHandler::getInstance()->debounce(
      "debounce::restart_hip", [](const JsonHash*) { DeviceUtils::restartHip(); }, 2);
}

void HipConfigFeaturePluggableImpl::requestLandingPageURI() {
  HipConfigFifoWriter::getInstance()->requestLandingPageURI();
}
