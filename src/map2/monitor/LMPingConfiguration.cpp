/*
 * Checks a link by pinging targets through it and folds the outcome into the link's results.
 * createConfig writes the definition that the constructor later reads back from the monitor,
 * turning its "ips" text into a target list with parseIPs. exec then resolves and pings those
 * targets and leaves its verdict in status, and updateMonitorResults, called by the link manager
 * under its mutex, merges that verdict into a sliding window of earlier runs. exec must therefore
 * run first, or the starting neutral status is what gets recorded.
 */
#include "map2/monitor/LMPingConfiguration.h"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <list>
#include <memory>
#include <set>
#include <sstream>

#include "map2/client/M2Client.h"
#include "map2/conn/M2Connection.h"
#include "map2/feature/PluggableFeature.h"
#include "map2/feature/interfaces/DNSCacheFeature.h"
#include "map2/monitor/LinkManagerBase.h"
#include "map2/monitor/Monitor.h"
#include "map2/monitor/MonitorLog.h"
#include "vantor-common/conn/M2Utils.h"
#include "vantor-common/conn/MapServerInfo.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonScalar.h"
#include "vantor-common/qvl-basic/linux/PingLinux.h"

namespace {

const char kPingIdent[] = "lm_ping";
constexpr int kJsonString = 1;
constexpr int kJsonBool = 3;
constexpr int kJsonNumber = 4;

// Cuts white space at both ends and lowers the case, so " DNS " becomes "dns"; blank text ends
// with b == e and gives an empty string. The casts to unsigned char matter because isspace and
// tolower are undefined for negative char values.
std::string trimLower(const std::string& text) {
  size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) b++;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) e--;
  std::string out = text.substr(b, e - b);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : ",") + p;
  return out;
}

// A numeric run parameter: absent keeps the default, a number replaces it,
// anything else makes the run invalid.
bool numberParam(const JsonNode* params, const char* key, int& value, const char* error) {
  const JsonNode* node = params != nullptr ? params->get(key) : nullptr;
  if (node == nullptr) return true;
  if (node->getType() != kJsonNumber) {
    QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_ERROR, error).add("cfg", node->toString());
    return false;
  }
  value = static_cast<int>(params->getLongValue(key).value_or(value));
  return true;
}

}  // namespace

// The callback keeps the raw linkManager pointer, so the link manager has to outlive this run. A
// port that is not found does not make the run invalid: targets stays empty, exec returns at once
// and status stays neutral.
LMPingConfiguration::LMPingConfiguration(Monitor* monitor, LinkManagerBase* linkManager)
    : LMRunConfiguration(monitor != nullptr ? monitor->getId() : std::string(),
                         [linkManager](LMRunConfiguration* config, Monitor* m) {
                           if (linkManager != nullptr) linkManager->singlePortMonitorCallback(config, m);
                         }) {
  if (monitor == nullptr) {
    valid_ = false;
    return;
  }
  const JsonNode& cfg = monitor->getConfig();
  debug_ = cfg.getBoolValue("debug");
  const JsonNode* params = cfg.get("params");
  // An absent "params" object ends up here as an empty iface and returns below, so later code may
  // use params without a null test.
  iface = params != nullptr ? params->getStringValue("iface") : std::string();
  if (iface.empty()) {
    QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_ERROR, "LMPingConfiguration: missing iface");
    valid_ = false;
    return;
  }
  // Must be settled before the target list is read, because parseIPs and getDnsServers both pick
  // addresses by addressFamily.
  if (cfg.getStringValue("addrfam") == "ipv6") addressFamily = AF_INET6;
  // getPort returns a clone made under the link manager's mutex. It is owned here and freed when
  // the constructor ends; only the target and DNS lists outlive it.
  std::unique_ptr<Monitorable> link(linkManager != nullptr ? linkManager->getPort(iface, false) : nullptr);
  if (!link) {
    if (debug_)
      QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "LMPingConfiguration: port not found")
          .add("interface", iface);
  } else {
    const std::string ips = params->getStringValue("ips");
    if (!ips.empty()) parseIPs(ips, link.get(), targets);
    if (targets.empty() && debug_)
      QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "LMPingConfiguration: no IP addresses to ping!");
    dnsServers = link->getDnsServers(addressFamily);
  }
  if (!numberParam(params, "count", count, "LMPingConfiguration: invalid ping count value") ||
      !numberParam(params, "timeout", timeout, "LMPingConfiguration: invalid ping timeout value") ||
      !numberParam(params, "ttl", ttl, "LMPingConfiguration: invalid ping ttl value")) {
    valid_ = false;
    return;
  }
  if (const JsonNode* all = params->get("require_all"); all != nullptr && all->getType() == kJsonBool)
    requireAll = params->getBoolValue("require_all");
}

JsonHash* LMPingConfiguration::createConfig(const Monitorable* link, const JsonNode* section,
                                            const Settings& settings) {
  auto* cfg = new JsonHash;
  cfg->add("ident", kPingIdent);
  if (link != nullptr && !link->isAvailable()) cfg->add("enabled", false);
  cfg->add("internal", true);
  const auto* object =
      section != nullptr && section->getType() == 0 ? static_cast<const JsonHash*>(section) : nullptr;
  auto* params = new JsonHash;
  const std::pair<const char*, int> numbers[] = {
      {"freq_s", 30}, {"count", 3}, {"timeout", 10}, {"min_fail", 2}, {"ttl", 255}};
  for (const auto& [key, def] : numbers) {
    params->add(key, LinkManagerBase::getCfg(kPingIdent, key, def, object, settings));
    // ttl stands in the table, so require_all is added exactly once; dropping or renaming that row
    // would drop this parameter too.
    if (std::string(key) == "ttl")
      params->add("require_all", LinkManagerBase::getCfg(kPingIdent, "require_all", false, object, settings));
  }
  params->add("iface", link != nullptr ? link->getDeviceName() : std::string());
  std::string ips;
  // A section that has "ips" wins even when the value is not a string: ips then stays empty and
  // the local "lm_ping.ips" is not consulted.
  if (object != nullptr && object->get("ips") != nullptr) {
    const JsonNode* node = object->get("ips");
    if (node->getType() == kJsonString) ips = node->getValue();
  } else if (auto it = settings.find("lm_ping.ips"); it != settings.end()) {
    ips = it->second;
  }
  params->add("ips", ips);
  if (auto it = settings.find("lm_ping.required_ips"); it != settings.end())
    params->add("required_ips", it->second);
  cfg->add("params", params);
  if (auto it = settings.find("debug"); it != settings.end() && it->second == "true") cfg->add("debug", true);
  return cfg;
}

// The group id keeps apart the monitors of a link that sits in two groups: "lm_ping-eth0-1-v4" and
// "lm_ping-eth0-2-v4". A family other than AF_INET is written as v6, and link must not be null.
std::string LMPingConfiguration::monitorID(const Monitorable* link, int32_t groupId, unsigned short family) {
  return std::string(kPingIdent) + "-" + link->getDeviceName() + "-" + std::to_string(groupId) +
         (family == AF_INET ? "-v4" : "-v6");
}

// Splits at commas and drops blank pieces, so "gateway,, dns" gives two. Duplicates between pieces
// are kept. When called from the constructor, the virtual lookups used below resolve to this
// class's own versions, not to overrides in a derived class.
void LMPingConfiguration::parseIPs(const std::string& text, const Monitorable* link,
                                   std::vector<std::string>& out) {
  std::stringstream in(text);
  std::string piece;
  while (std::getline(in, piece, ',')) {
    const std::string target = trimLower(piece);
    if (target.empty()) continue;
    if (target == "dirigon") {
      // The set sorts the names and removes duplicates, so the target order does not depend on
      // discovery.
      std::vector<std::string> names = managerServers();
      std::set<std::string> sorted(names.begin(), names.end());
      out.insert(out.end(), sorted.begin(), sorted.end());
    } else if (target == "dns") {
      for (const IPAddress& server : link->getDnsServers(addressFamily)) out.push_back(server.toString());
    } else if (target == "gateway") {
      const IPAddress& gateway = link->getGateway(addressFamily);
      if (gateway.isValid()) out.push_back(gateway.toString());
    } else if (target.rfind("peer:", 0) == 0) {
      // "peer:a" is looked up as channel "peer:a:attributes". A missing or non-array answer adds
      // no target, and of the entries only those whose "ipv6" flag agrees with the run's family
      // are taken.
      std::unique_ptr<JsonNode> ips(cachedUnderlayIPs(target + ":attributes"));
      if (!ips || ips->getType() != 2) continue;
      const auto* array = static_cast<const JsonArray*>(ips.get());
      for (unsigned i = 0; i < array->size(); i++) {
        const JsonNode* entry = (*array)[i];
        if (entry == nullptr || entry->getType() != 0) continue;
        const bool v6 = entry->getBoolValue("ipv6");
        if (v6 != (addressFamily == AF_INET6)) continue;
        const std::string ip = entry->getStringValue("ip");
        if (!ip.empty()) out.push_back(ip);
      }
    } else {
      // Passed on in lower case and resolved only in exec, so a wrong name fails there and not
      // while the list is read.
      out.push_back(target);
    }
  }
}

// Raises status to passed or leaves it as it was, neutral at first; failure is not written as a
// value of its own. Without require_all one reply is enough; with it each target must resolve, be
// added and answer.
void LMPingConfiguration::exec() {
  if (targets.empty()) return;
  Ping ping;
  ping.setTimeout(static_cast<double>(timeout))
      .setTTL(static_cast<unsigned>(ttl))
      .setInterface(iface, addressFamily);
  if (debug_)
    QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "LMPingConfiguration::exec")
        .add("monitorID", monitorId_)
        .add("target", joined(targets))
        .add("iface", iface)
        .add("timeout", timeout)
        .add("ttl", ttl)
        .add("require_all", requireAll);
  bool setupFailed = false;
  unsigned added = 0;
  for (const std::string& target : targets) {
    std::vector<IPAddress> found;
    // Only the first resolved address of a target is pinged. A target lost here or below sets
    // setupFailed, which fails the run under require_all and is otherwise tolerated.
    if (!resolve(target, found) || found.empty()) {
      if (debug_)
        QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_DEBUG,
                "LMPingConfiguration skipping target (failed to resolve)")
            .add("monitorID", monitorId_)
            .add("host", target)
            .add("#dns_srv", static_cast<long>(dnsServers.size()))
            .add("addrfam", static_cast<long>(addressFamily));
      setupFailed = true;
      continue;
    }
    if (!found.front().isValid() || !ping.addTarget(found.front())) {
      if (debug_)
        QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_DEBUG,
                "LMPingConfiguration skipping target (error adding ping target)")
            .add("monitorID", monitorId_)
            .add("host", target)
            .add("addr", found.front().toString());
      setupFailed = true;
      continue;
    }
    added++;
  }
  if (requireAll && setupFailed) {
    if (debug_)
      QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_DEBUG,
              "LMPingConfiguration: Ping monitor failed because of setup error")
          .add("require_all", requireAll);
  } else if (added > 0) {
    unsigned replied = 0;
    ping.run([&](const IPAddress&, double) {
      replied++;
      if (!requireAll) {
        status = LM_MONITOR_PASSED;
        return false;
      }
      return true;
    });
    if (requireAll) {
      // added counts the targets really handed to ping. With three added and two replies, 2 >= 3
      // is false and status stays neutral.
      if (replied >= added) {
        status = LM_MONITOR_PASSED;
      } else if (debug_) {
        QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_DEBUG,
                "LMPingConfiguration: Ping monitor failed because some ping targets failed to respond")
            .add("require_all", requireAll)
            .add("didnt_respond", static_cast<long>(added - replied));
      }
    }
    if (debug_)
      QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "LMPingConfiguration: oping.run")
          .add("monitorID", monitorId_)
          .add("ip_count", static_cast<long>(targets.size()));
  }
  if (debug_)
    QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "LMPingConfiguration: lm_ping")
        .add("monitorID", monitorId_)
        .add("status", static_cast<long>(status))
        .add("interface", iface);
}

// Merges the run's status into a set that must already exist under this monitor's id. Returns true
// when the caller should select again, which covers a set still filling as well as one whose
// results differ.
bool LMPingConfiguration::updateMonitorResults(Monitorable* link, Monitor* monitor) {
  if (link == nullptr) return false;
  Monitorable::ResultMap& results = link->getResults(addressFamily);
  auto it = results.find(monitorId_);
  if (it == results.end()) {
    QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "MonitorResultSet not found")
        .add("id", monitorId_)
        .add("results", link->log_results(addressFamily));
    return false;
  }
  MonitorResultSet& set = it->second;
  long window = 2;
  if (monitor != nullptr) {
    const JsonNode* params = monitor->getConfig().get("params");
    const JsonNode* node = params != nullptr ? params->get("min_fail") : nullptr;
    if (node != nullptr && node->getType() == kJsonNumber)
      window = params->getLongValue("min_fail").value_or(2);
  }
  // window - 1 old results are kept below, so window must be at least 1; at 0 the trimming loop's
  // test would hold even for an empty set.
  if (window < 1) window = 1;
  if (debug_)
    QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "LMPingConfiguration::updateMonitorResults")
        .add("monitorID", monitorId_)
        .add("results", set.toString())
        .add("min_fail_count", window);
  bool changed = false;
  LMMonitorStatus best = status;
  // While fewer than window results exist, best stays the current status and earlier runs do not
  // count yet.
  if (static_cast<long>(set.size()) < window) {
    changed = true;
  } else {
    long visited = 0;
    // Walks from the newest result. The window-th one takes part in changed but not in best, since
    // the trimming below drops it. With min_fail 3, old results neutral, neutral, passed and a
    // neutral run, changed becomes true and best is neutral, so the link loses its pass on the
    // third miss in a row.
    for (const MonitorResult& r : set) {
      if (r.getStatus() != status) changed = true;
      if (++visited >= window) break;
      if (r.getStatus() > best) best = r.getStatus();
    }
  }
  while (static_cast<long>(set.size()) > window - 1) set.pop_back();
  if (debug_)
    QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "LMPingConfiguration monitorResults")
        .add("monitorID", monitorId_)
        .add("changed", changed)
        .add("max_score", static_cast<long>(best));
  set.push_front(MonitorResult(status));
  set.setMonStat(best);
  if (debug_)
    QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "LMPingConfiguration monitorResults")
        .add("monitorID", monitorId_)
        .add("results", set.toString());
  // Done on each miss, even while the window still passes, so a renewal can come before the link
  // is given up. Interface and family must both match the session's local end.
  if (status != LM_MONITOR_PASSED) {
    IPAddress local;
    std::string localInterface;
    if (managerSession(local, localInterface) && iface == localInterface &&
        local.addressFamily() == addressFamily) {
      if (debug_)
        QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_DEBUG,
                "Sending out-of-bound session renewal because ping on selected link failed");
      renewManagerSession();
    }
  }
  return changed;
}

bool LMPingConfiguration::managerSession(IPAddress& localAddress, std::string& localInterface) {
  return LinkManagerBase::currentManagerSession(localAddress, localInterface);
}

void LMPingConfiguration::renewManagerSession() {
  M2Connection* conn = M2Client::currentConnection();
  if (conn != nullptr) conn->renewSession();
}

std::vector<std::string> LMPingConfiguration::managerServers() {
  std::list<MapServerInfo> servers;
  M2Utils::lookupMapServers(servers, true);
  std::vector<std::string> names;
  for (const MapServerInfo& s : servers) names.push_back(s.getName());
  return names;
}

JsonNode* LMPingConfiguration::cachedUnderlayIPs(const std::string& channel) {
  M2Client* client = M2Client::getInstance();
  if (client == nullptr) return nullptr;
  return client->getCache()->get(channel, "underlay_ips", "");
}

// Passes along the DNS servers and interface of the checked link; exec treats a false return and
// an empty list alike.
bool LMPingConfiguration::resolve(const std::string& target, std::vector<IPAddress>& out) {
  return PluggableFeature<DNSCacheFeatureInterface>::getWrapper(&DNSCacheFeatureInterface::query)(
      target, out, true, addressFamily, &dnsServers, iface, nullptr);
}
