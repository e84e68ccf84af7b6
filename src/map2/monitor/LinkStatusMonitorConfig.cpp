/*
 * Collects the network state of the managed links and merges it into the link objects. The derived
 * class's exec() fills tables keyed by device name with link state, interface index, addresses,
 * gateways and DNS servers; updateMonitorResults() then compares one link with them, writes the
 * differences, sets change flags and returns whether something changed. exec() must therefore run
 * before the merge: a device missing from the tables counts as down, with no addresses, gateways
 * or servers, and the link is cleared accordingly.
 */
#include "map2/monitor/LinkStatusMonitorConfig.h"

#include <sys/socket.h>

#include <memory>
#include <optional>

#include "map2/feature/interfaces/LinkManagerFeature.h"
#include "map2/monitor/Monitor.h"
#include "map2/monitor/MonitorLog.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonScalar.h"
#include "vantor-common/qvl-basic/linux/NetlinkLinux.h"
#include "vantor-common/qvl-basic/log/Summarize.h"
#include "vantor-common/qvl-basic/os/OSUtils.h"

namespace {

// Serves as the monitor's ident, as the prefix of its setting and as the key of its result set, so
// a change here affects all three.
const char kLinkStatusIdent[] = "lm_linkstat";

const char* familyName(unsigned short family) {
  return family == AF_INET ? "IPv4" : "IPv6";
}

// A decimal integer setting; empty for anything else.
std::optional<long> decimal(const std::string& text) {
  if (text.empty()) return std::nullopt;
  size_t i = text[0] == '-' ? 1 : 0;
  // A lone minus sign is refused. The limit of 18 characters keeps the value within a 64-bit long,
  // so the loop needs no overflow check. "-45" starts at index 1, builds 4 and then 45, and is
  // negated at the end; "45s" gives no value.
  if (i == text.size() || text.size() > 18) return std::nullopt;
  long value = 0;
  for (; i < text.size(); i++) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return text[0] == '-' ? -value : value;
}

}  // namespace

LinkStatusMonitorConfig::LinkStatusMonitorConfig(Monitor* monitor, Callback callback)
    : LMRunConfiguration(monitor != nullptr ? monitor->getId() : std::string(), std::move(callback)) {
  if (monitor != nullptr) debug_ = monitor->getConfig().getBoolValue("debug");
}

// The frequency comes from the section if it has one, then from the "lm_linkstat.freq_s" setting,
// then from the default of 60. A setting of "30" gives 30, while "30s" is not a number and leaves
// 60.
JsonHash* LinkStatusMonitorConfig::createConfig(const JsonNode* section, const Settings& settings) {
  auto* cfg = new JsonHash;
  cfg->add("ident", kLinkStatusIdent);
  cfg->add("internal", true);
  auto* params = new JsonHash;
  const JsonNode* given = section != nullptr ? section->get("freq_s") : nullptr;
  if (given != nullptr) {
    // Cloned because the section keeps its own node; the value is passed on without a type check.
    params->add("freq_s", given->clone());
  } else {
    long freq = 60;
    if (auto it = settings.find(std::string(kLinkStatusIdent) + ".freq_s"); it != settings.end()) {
      if (std::optional<long> v = decimal(it->second)) freq = *v;
    }
    params->add("freq_s", freq);
  }
  cfg->add("params", params);
  const bool debug = settings.count("debug") != 0 && settings.at("debug") == "true";
  if (debug) {
    cfg->add("debug", true);
    QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "LinkStatusMonitorConfig::createConfig")
        .add("cfg", cfg->toString());
  }
  return cfg;
}

void LinkStatusMonitorConfig::exec() {
  QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_ERROR, "LinkStatusMonitorConfig::exec unimplemented");
}

const std::string& LinkStatusMonitorConfig::getLinkId() const {
  static const std::string none;
  return none;
}

void LinkStatusMonitorConfig::getDnsServers(Monitorable*, std::vector<IPAddress>&, std::vector<IPAddress>&) {
  QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_WARN, "Not implemented!").add("func", "getDnsServers");
}

// The up state and the addresses are merged before the results are computed, because the results
// read isAvailable() again and must reflect this run.
bool LinkStatusMonitorConfig::updateMonitorResults(Monitorable* link, Monitor*) {
  if (link == nullptr) return false;
  bool changed = false;
  const std::string& name = link->getDeviceName();
  // Looked up with find, since operator[] would add an entry for an unknown device. A device
  // without an entry counts as down.
  auto up_it = linkUp.find(name);
  const bool up = up_it != linkUp.end() && up_it->second;
  if (debug_) {
    QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "lm_linkstat")
        .add("port_available", link->isAvailable())
        .add("new_link", up);
  }
  if (up != link->isAvailable()) {
    if (debug_) {
      QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "lm_linkstat: link change detected")
          .add("device", name)
          .add("direction", up ? " (down -> up)" : " (up -> down)");
    }
    if (up) {
      link->setState(Monitorable::UP);
    } else {
      link->unsetState(Monitorable::UP);
    }
    link->setState(Monitorable::LINK_CHANGED);
    changed = true;
  }
  // Separate statements rather than one || chain: a chain would stop at the first change and leave
  // the remaining parts of the link stale.
  if (updateAddrs(link, AF_INET)) changed = true;
  if (updateAddrs(link, AF_INET6)) changed = true;
  for (unsigned short family :
       {static_cast<unsigned short>(AF_INET), static_cast<unsigned short>(AF_INET6)}) {
    Monitorable::ResultMap& results = link->getResults(family);
    auto set = results.find(kLinkStatusIdent);
    if (set == results.end()) {
      QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "MonitorResultSet not found")
          .add("mon_id", kLinkStatusIdent)
          .add("fam", family == AF_INET ? "AF_INET" : "AF_INET6");
      continue;
    }
    const auto& table = family == AF_INET ? addrs4 : addrs6;
    auto entry = table.find(name);
    const bool hasAddr = entry != table.end() && !entry->second.empty();
    // Each family is judged on its own: an available link with only an IPv4 address gets NEUTRAL
    // for IPv4 and FAILED for IPv6. The outcome does not feed into `changed`, so a new result
    // alone does not make the method return true.
    set->second.update(
        MonitorResult(link->isAvailable() && hasAddr ? LM_MONITOR_NEUTRAL : LM_MONITOR_FAILED));
  }
  if (updateGateway(link, AF_INET)) changed = true;
  if (updateGateway(link, AF_INET6)) changed = true;
  if (updateDNS(link, AF_INET)) changed = true;
  if (updateDNS(link, AF_INET6)) changed = true;
  if (debug_) {
    QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "LinkStatusMonitorConfig::updateMonitorResults")
        .add("updated", changed);
  }
  return changed;
}

// `current` refers to the link's own list, so assigning to it updates the link. The comparison
// respects order, so the same addresses in a different order count as a change. When the last IPv4
// address goes, HAS_IPV4 is cleared and IPV4_CHANGED set; a run without a difference touches no
// flag.
bool LinkStatusMonitorConfig::updateAddrs(Monitorable* link, unsigned short family) {
  const auto& table = family == AF_INET ? addrs4 : addrs6;
  std::vector<IPCidr>& current = link->getAddrs(family);
  bool changed = false;
  auto entry = table.find(link->getDeviceName());
  if (entry != table.end()) {
    if (current != entry->second) {
      current = entry->second;
      changed = true;
    }
  } else if (!current.empty()) {
    current.clear();
    changed = true;
  }
  if (changed) {
    const uint32_t has = family == AF_INET ? Monitorable::HAS_IPV4 : Monitorable::HAS_IPV6;
    if (current.empty()) {
      link->unsetState(has);
    } else {
      link->setState(has);
    }
    link->setState(family == AF_INET ? Monitorable::IPV4_CHANGED : Monitorable::IPV6_CHANGED);
    if (debug_) {
      QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "lm_linkstat: Address change")
          .add("family", familyName(family))
          .add("device", link->getDeviceName());
    }
  }
  return changed;
}

// A missing table entry means no gateway. The link is reset only if its gateway was still valid,
// so later runs without one report no further change. No state flag is set here; the return value
// is the only sign of the change.
bool LinkStatusMonitorConfig::updateGateway(Monitorable* link, unsigned short family) {
  const auto& table = family == AF_INET ? gateway4 : gateway6;
  bool changed = false;
  auto entry = table.find(link->getDeviceName());
  if (entry != table.end()) {
    if (entry->second != link->getGateway(family)) {
      link->setGateway(entry->second, family);
      changed = true;
    }
  } else if (link->getGateway(family).isValid()) {
    link->setGateway(IPAddress::INVALID_ADDRESS, family);
    changed = true;
  }
  if (changed && debug_) {
    QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "lm_linkstat: Gateway change")
        .add("family", familyName(family))
        .add("device", link->getDeviceName());
  }
  return changed;
}

// Works like updateAddrs() on the link's own list, with order counting as well, but sets no state
// flag.
bool LinkStatusMonitorConfig::updateDNS(Monitorable* link, unsigned short family) {
  const auto& table = family == AF_INET ? dns4 : dns6;
  std::vector<IPAddress>& current = link->getDnsServers(family);
  bool changed = false;
  auto entry = table.find(link->getDeviceName());
  if (entry != table.end()) {
    if (entry->second != current) {
      current = entry->second;
      changed = true;
    }
  } else if (!current.empty()) {
    current.clear();
    changed = true;
  }
  if (changed && debug_) {
    QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "lm_linkstat: DNS change")
        .add("family", familyName(family))
        .add("device", link->getDeviceName())
        .add("dns_servers", BasicLog::Summarize(current, "items", 3));
  }
  return changed;
}

// ---------------------------------------------------------------- Linux

LinkStatusMonitorConfigOwrt::LinkStatusMonitorConfigOwrt(Monitor* monitor, Callback callback)
    : LinkStatusMonitorConfig(monitor, std::move(callback)) {}

void LinkStatusMonitorConfigOwrt::exec() {
  // The tables are emptied first so that a device that is no longer managed, or has lost its
  // gateway, leaves no value from an earlier run.
  linkUp.clear();
  ifIndex.clear();
  addrs4.clear();
  addrs6.clear();
  dns4.clear();
  dns6.clear();
  gateway4.clear();
  gateway6.clear();
  std::vector<Monitorable*> copies;
  PluggableFeature<LinkManagerFeatureInterface>::getWrapper (&LinkManagerFeatureInterface::getManagedLinks)(
      copies);
  // Takes ownership of the copies, so they are freed on each way out of the method.
  std::vector<std::unique_ptr<Monitorable>> owned(copies.begin(), copies.end());
  Netlink netlink;
  for (const auto& link : owned) {
    if (!link) continue;
    const std::string name = link->getDeviceName();
    Netlink::LinkInfo info;
    const bool known = netlink.getLinkInfo(name, info);
    // An interface that is up but not running counts as down, and so does one that netlink does
    // not know.
    linkUp[name] = known && info.up && info.running;
    ifIndex[name] = known ? static_cast<int>(info.ifindex) : -1;
    getDnsServers(link.get(), dns4[name], dns6[name]);
    // These lookups create empty entries even for an unknown interface, so the merge finds an
    // empty list and clears the link's addresses.
    std::vector<IPCidr>& v4 = addrs4[name];
    std::vector<IPCidr>& v6 = addrs6[name];
    // The address and route queries take an unknown name for no filter at
    // all: a missing interface must not get the host's addresses.
    if (!known) continue;
    IPAddress gateway;
    // An entry is made only when a gateway is found, because updateGateway() reads a missing entry
    // as no gateway. The variable is reset before the IPv6 query so that it does not start with
    // the IPv4 address.
    if (OSUtils::getDefaultGateway(name, AF_INET, gateway, "")) gateway4[name] = gateway;
    gateway = IPAddress();
    if (OSUtils::getDefaultGateway(name, AF_INET6, gateway, "")) gateway6[name] = gateway;
    std::vector<IPCidr> all;
    OSUtils::getAddrs(name, all, 0);
    // IPv6 link-local addresses are left out, so an interface that has nothing else ends up with
    // an empty IPv6 list and a FAILED result for that family.
    for (const IPCidr& a : all) {
      if (a.addressFamily() == AF_INET) {
        v4.push_back(a);
      } else if (a.addressFamily() == AF_INET6 && !a.address().isLinkLocal6()) {
        v6.push_back(a);
      }
    }
  }
}

bool LinkStatusMonitorConfigOwrt::updateMonitorResults(Monitorable* link, Monitor* monitor) {
  bool result = LinkStatusMonitorConfig::updateMonitorResults(link, monitor);
  // Also covers a null link, for which the cast gives null, so the name lookup below is not
  // reached. Links that carry no interface index keep the base result.
  auto* indexed = dynamic_cast<InterfaceIndexed*>(link);
  if (indexed == nullptr) return result;
  auto entry = ifIndex.find(link->getDeviceName());
  // -1 stands for an unknown index, both here and in exec().
  const int newIndex = entry != ifIndex.end() ? entry->second : -1;
  if (indexed->getIfIndex() != newIndex) {
    if (debug_) {
      QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "lm_linkstat")
          .add("ifname", link->getDeviceName())
          .addInt("if_index", indexed->getIfIndex())
          .addInt("new_if_index", newIndex);
    }
    // An interface that was recreated can keep its name and addresses but move from index 7 to 9.
    // The base merge sees no difference then, so the notice is forced and the result set to true
    // here.
    link->setState(Monitorable::FORCE_NOTIFY);
    indexed->setIfIndex(newIndex);
    result = true;
  }
  if (debug_) {
    QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "LinkStatusMonitorConfig::updateMonitorResults")
        .add("updated", result);
  }
  return result;
}

// The link plays no part: the servers come from one file for the whole host, so each link gets the
// same lists.
void LinkStatusMonitorConfigOwrt::getDnsServers(Monitorable*, std::vector<IPAddress>& servers4,
                                                std::vector<IPAddress>& servers6) {
  readResolvConfLinux(servers4, servers6);
}

// Appends to the lists without clearing them, so the caller passes empty ones. A line counts only
// if it starts with the exact prefix including its space; compare() is fine with shorter lines and
// finds them unequal.
void LinkStatusMonitorConfigOwrt::readResolvConfLinux(std::vector<IPAddress>& servers4,
                                                      std::vector<IPAddress>& servers6,
                                                      const std::string& path) {
  static const std::string kPrefix = "nameserver ";
  std::vector<std::string> lines;
  FileUtils::readTextFile(lines, path);
  for (const std::string& line : lines) {
    if (line.compare(0, kPrefix.size(), kPrefix) != 0) continue;
    const std::string text = line.substr(kPrefix.size());
    const IPAddress address(text);
    // A loopback entry names a resolver on the host itself, not a server reached over a link.
    if (address.isLoopBack()) continue;
    // Text that yields neither family is logged and skipped, and the remaining lines are still
    // read.
    if (address.addressFamily() == AF_INET) {
      servers4.push_back(address);
    } else if (address.addressFamily() == AF_INET6) {
      servers6.push_back(address);
    } else {
      QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_ERROR, "illegal nameserver IP").add("ip", text);
    }
  }
}
