// The network monitor's "platform_status" report: every interface that
// "platform.json" assigns, in full on a new session or on request, and one
// interface at a time after its events when its status changed.
#include <sys/socket.h>

#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "map2/client/M2Client.h"
#include "map2/conn/M2Connection.h"
#include "map2/conn/M2StatusHandler.h"
#include "map2/feature/PluggableFeature.h"
#include "map2/feature/interfaces/PlatformFeature.h"
#include "map2/feature/interfaces/SystemFeature.h"
#include "map2/features/NetworkMonitorFeatureLinux.h"
#include "map2/platform/LinuxNetManager.h"
#include "vantor-common/conn/M2Utils.h"
#include "vantor-common/platform/PlatformConfig.h"
#include "vantor-common/qvl-basic/core/Mutex.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/linux/LinuxNamespaces.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/os/OSUtils.h"

namespace {

// Builds JSON status entries for network interfaces through netlink, sends them over the manager
// connection and keeps the last entry per name in statusCache. The full path, publishStatus to
// publishPlatformStatus, walks the enabled links inside their namespaces, then the ports left
// over, and prunes the cache. The delta path rebuilds one interface and sends it only if
// updateStatusCache sees a difference. Both end in doPublishPlatformStatus, whose handler asks for
// a full report after a timeout or cancellation. eventMutex guards the shared state and is held
// for short copies and cache updates, not during netlink reads.
BasicLog::Source* networkMonitorPlatformStatusLog() {
  static const std::shared_ptr<BasicLog::Source> src = BasicLog::make_logsource_instance("map2");
  return src.get();
}

// Ends every platform status publish: a reply needs nothing, a publish
// the manager never acknowledged is made good by a full report.
class PlatformStatusHandler : public M2StatusHandler {
 public:
  PlatformStatusHandler()
      : M2StatusHandler(
            nullptr, [](const M2Message*, const M2Message*) {}, 0, true) {}

  // Asks for a full report instead of repeating the lost message: the cache was updated before
  // sending, so a lost delta would look unchanged next time.
  void timedOut() override {
    PluggableFeature<NetworkMonitorFeatureInterface>::getWrapper (
        &NetworkMonitorFeatureInterface::publishStatus)();
  }
  // If the session is gone by now, publishStatus sends nothing and just sets publishPending, which
  // connected() reads later.
  void cancelled() override {
    PluggableFeature<NetworkMonitorFeatureInterface>::getWrapper (
        &NetworkMonitorFeatureInterface::publishStatus)();
  }
};

bool connectedWithSession() {
  M2Connection* conn = M2Client::currentConnection();
  return conn != nullptr && conn->isConnectedWithSession();
}

// 127.1.1.1 stands in for a gateway the device does not really have.
bool reportableGateway(const IPAddress& gateway, int family) {
  // Filtered before the comparison, so a lookup that succeeds without a usable gateway adds
  // nothing to the report.
  if (!gateway.isValid()) return false;
  static const IPAddress placeholder4("127.1.1.1");
  static const IPAddress placeholder6("::ffff:127.1.1.1");
  return gateway != (family == AF_INET ? placeholder4 : placeholder6);
}

// Status of an interface no enabled link claims.
JsonHash* disabledPortStatus(NetworkMonitorFeaturePluggableImpl& self, const std::string& ifname,
                             Netlink& netlink) {
  // ifStatus supplies the common members, so a disabled port has the same basic layout as a link's
  // interface but no gateway or cellular part. Null is passed on when the link info could not be
  // read.
  JsonHash* status = self.ifStatus(ifname, netlink, std::string());
  if (status == nullptr) return nullptr;
  status->add("port_type", "disabled");
  status->add("pg_id", "");
  return status;
}

}  // namespace

// Sends at once when a session exists. Otherwise only the flag is set, so several requests made
// while offline collapse into one full report from connected().
void NetworkMonitorFeaturePluggableImpl::publishStatus() {
  if (connectedWithSession()) {
    publishPlatformStatus();
    publishPending = false;
  } else {
    publishPending = true;
  }
}

void NetworkMonitorFeaturePluggableImpl::connected() {
  if (publishPending) publishPlatformStatus();
  publishPending = false;
}

// Builds the part common to all interface kinds; callers add port_type and pg_id. netlink must
// have been opened in the namespace that holds ifname. addressKey names the member for ordinary
// addresses, for a link its role. The caller owns the returned hash.
JsonHash* NetworkMonitorFeaturePluggableImpl::ifStatus(const std::string& ifname, Netlink& netlink,
                                                       const std::string& addressKey) {
  Netlink::LinkInfo info;
  if (!netlink.getLinkInfo(ifname, info)) {
    QVL_LOG(networkMonitorPlatformStatusLog(), QVL_LOGLEVEL_WARN, "Could not get link info")
        .add("interface", ifname);
    return nullptr;
  }
  auto status = std::make_unique<JsonHash>();
  status->add("ifname", ifname);
  status->add("mac", info.mac.toString());
  // UP needs both flags: an interface that is administratively up but not running is reported as
  // DN.
  status->add("link_state", info.up && info.running ? "UP" : "DN");
  status->add("mtu", info.mtu);

  std::vector<IPCidr> addrs;
  // AF_UNSPEC reads IPv4 and IPv6 in one go. With no address the entry has no addrs member; if the
  // filter below removes all that were found, it has an empty array.
  netlink.readAddrs(ifname, addrs, AF_UNSPEC);
  if (!addrs.empty()) {
    IPCidr lsi;
    {
      qvl::ScopedLock lock(eventMutex);
      lsi = lsiPrefix;
    }
    auto list = std::make_unique<JsonArray>();
    for (const IPCidr& addr : addrs) {
      const IPAddress& ip = addr.address();
      // Since these are left out, a change in them alone does not make the status differ for a
      // delta.
      if (ip.isLoopBack() || ip.isLinkLocal()) continue;
      std::string key = addressKey;
      // Overlay addresses are recognised by value and override the caller's key: an IPv4 address
      // inside lsiPrefix becomes lsi, a HIT, which is an IPv6 address, becomes lsi6. On a device
      // link the remaining ones are listed as device.
      if (ip.isHIT() || lsi.includes(ip)) key = ip.addressFamily() == AF_INET ? "lsi" : "lsi6";
      auto element = std::make_unique<JsonHash>();
      element->add(key, addr.toString());
      list->push_back(element);
    }
    status->add("addrs", list);
  }
  return status.release();
}

// Extends ifStatus for an interface of an enabled link. Both callers enter the link's namespace
// and open netlink there first, then pass a copy of pgTables, so no lock is needed here.
JsonHash* NetworkMonitorFeaturePluggableImpl::linkCfgPlatformStatus(
    Netlink& netlink, const PlatformConfig& config, const LinkConfig& link, const std::string& ifname,
    const std::string& portType, const std::map<int, std::string>& tables) {
  std::unique_ptr<JsonHash> status(ifStatus(ifname, netlink, link.getRole()));
  if (status == nullptr) return nullptr;

  if (link.isCellular(config)) {
    JsonHash* cell = PluggableFeature<SystemFeatureInterface>::getWrapper(
        &SystemFeatureInterface::getCellConfig)(ifname, std::string());
    if (cell != nullptr) status->add("cell_cfg", cell);
  }
  status->add("port_type", portType);
  status->add("pg_id", link.getID());

  // An ID without a table of its own reads the main table.
  std::string table;
  if (auto it = tables.find(link.getID()); it != tables.end()) table = it->second;
  auto gateways = std::make_unique<JsonHash>();
  IPAddress gateway;
  if (OSUtils::getDefaultGateway(ifname, AF_INET, gateway, table) && reportableGateway(gateway, AF_INET))
    gateways->add("ipv4", gateway.toString());
  // Cleared so that the IPv4 result cannot carry over into the IPv6 lookup.
  gateway = IPAddress();
  if (OSUtils::getDefaultGateway(ifname, AF_INET6, gateway, table) && reportableGateway(gateway, AF_INET6))
    gateways->add("ipv6", gateway.toString());
  // Omitted when neither family has a gateway. The cache compares whole entries, so gaining or
  // losing a gateway counts as a change.
  if (!gateways->isEmpty()) status->add("default_gateway", gateways);
  return status.release();
}

void NetworkMonitorFeaturePluggableImpl::publishPlatformStatus() {
  // The shared pointer keeps this configuration alive for the whole pass, even if a new one is
  // installed meanwhile.
  const std::shared_ptr<const PlatformConfig> config =
      PluggableFeature<PlatformFeatureInterface>::getWrapper(&PlatformFeatureInterface::getPlatformConfig)();
  if (config == nullptr || !config->isValid()) {
    QVL_LOG(networkMonitorPlatformStatusLog(), QVL_LOGLEVEL_DEBUG, "invalid platform config");
    return;
  }
  std::map<int, std::string> tables;
  {
    // Copied so that the lock is free again before entries are built: ifStatus and
    // updateStatusCache take the same mutex.
    qvl::ScopedLock lock(eventMutex);
    tables = pgTables;
  }

  // attempted holds the names a link tried, reported those that gave an entry. If eth1 of an
  // enabled link cannot be read, it is in attempted, so the port pass does not call it disabled,
  // but not in reported, so its cache entry is erased at the end.
  std::set<std::string> attempted;
  std::set<std::string> reported;
  auto status = std::make_unique<JsonArray>();
  auto take = [&](const std::string& ifname, JsonHash* built) {
    attempted.insert(ifname);
    if (built == nullptr) {
      QVL_LOG(networkMonitorPlatformStatusLog(), QVL_LOGLEVEL_DEBUG,
              "publishPlatformStatus: no interface data available")
          .add("interface", ifname);
      return;
    }
    // The result is ignored because a full report sends entries whether or not they changed. A
    // later delta compares against what is stored here.
    updateStatusCache(ifname, *built);
    status->push_back(built);
    reported.insert(ifname);
  };

  std::vector<LinkConfig> links;
  config->getLinks(links);
  for (const LinkConfig& link : links) {
    // Interfaces of a disabled link do not enter attempted here, so the port pass below can report
    // them as disabled.
    if (link.isDisabled()) continue;
    std::string ns;
    try {
      ns = LinuxNetManager::overlayNamespace(*config, link, -1);
      // The namespace must be entered before Netlink is constructed, because a socket stays tied
      // to the namespace it was created in. An exception skips the rest of this link and the loop
      // goes on.
      LXNS::ScopedNamespace inNamespace(ns, "publishPlatformStatus");
      Netlink netlink;
      const std::string& role = link.getRole();

      const std::string bridge = LinuxNetManager::bridgeInterfaceName(*config, link);
      if (!bridge.empty())
        take(bridge, linkCfgPlatformStatus(netlink, *config, link, bridge, "br_" + role, tables));

      // Here hip1 is reported in place of the tap. It takes the role as its port type and gets no
      // gateway lookup, hence the direct call of ifStatus.
      if (role == "device" && link.json->getBoolValue("agent_tunnel")) {
        JsonHash* tunnel = ifStatus("hip1", netlink, role);
        if (tunnel != nullptr) {
          tunnel->add("port_type", role);
          tunnel->add("pg_id", link.getID());
        }
        take("hip1", tunnel);
      } else {
        const std::string tap = LinuxNetManager::tapDeviceName(*config, link, -1);
        if (!tap.empty()) take(tap, linkCfgPlatformStatus(netlink, *config, link, tap, "hip", tables));
      }

      std::vector<std::string> names;
      link.getIfNames(names);
      for (const std::string& name : names)
        take(name, linkCfgPlatformStatus(netlink, *config, link, name, role, tables));
    } catch (const std::exception& e) {
      QVL_LOG(networkMonitorPlatformStatusLog(), QVL_LOGLEVEL_WARN, "publishPlatformStatus unable to setns")
          .add("ns", ns)
          .add("e.what()", e.what());
    }
  }

  try {
    // Opened outside any ScopedNamespace, so the ports are read in the caller's namespace.
    Netlink netlink;
    std::vector<PortConfig> ports;
    config->getPorts(ports);
    for (const PortConfig& port : ports) {
      std::vector<IfConfig> ifs;
      port.getInterfaces(ifs);
      for (const IfConfig& ifc : ifs) {
        const std::string& name = ifc.getIfName();
        if (attempted.count(name) != 0) continue;
        JsonHash* built = disabledPortStatus(*this, name, netlink);
        if (built == nullptr) {
          QVL_LOG(networkMonitorPlatformStatusLog(), QVL_LOGLEVEL_DEBUG, "No interface data available")
              .add("interface", name);
          continue;
        }
        status->push_back(built);
        reported.insert(name);
        updateStatusCache(name, *built);
      }
    }
  } catch (const std::exception& e) {
    // No netlink socket: the links' part still goes out.
    QVL_LOG(networkMonitorPlatformStatusLog(), QVL_LOGLEVEL_WARN,
            "publishPlatformStatus unable to read the ports")
        .add("e.what()", e.what());
  }

  if (status->size() != 0) {
    doPublishPlatformStatus(status.release(), false);
  } else {
    QVL_LOG(networkMonitorPlatformStatusLog(), QVL_LOGLEVEL_DEBUG,
            "publishPlatformStatus: No interface status available");
  }

  qvl::ScopedLock lock(eventMutex);
  // Names missing from this report are forgotten, so when such an interface comes back its first
  // delta counts as new and is sent. With an empty report the whole cache is cleared.
  for (auto it = statusCache.begin(); it != statusCache.end();) {
    if (reported.count(it->first) == 0)
      it = statusCache.erase(it);
    else
      ++it;
  }
}

// Looks for an enabled link that lists ifname, then for one whose tap or bridge has that name, and
// last for a port. ns is used for a link's interface; the port branch reads in the caller's
// namespace.
void NetworkMonitorFeaturePluggableImpl::publishDeltaStatus(const std::string& ns, const std::string& ifname,
                                                            const PlatformConfig& config) {
  if (ifname.empty()) {
    QVL_LOG(networkMonitorPlatformStatusLog(), QVL_LOGLEVEL_ERROR,
            "NetworkMonitorFeatureLinux::publishDeltaStatus empty ifname")
        .add("ns", ns);
    return;
  }
  if (!config.isValid()) {
    QVL_LOG(networkMonitorPlatformStatusLog(), QVL_LOGLEVEL_DEBUG, "invalid platform config");
    return;
  }

  // A disabled link is reported as its ports in a full report: the delta
  // must say the same, or the two would keep overwriting each other.
  LinkConfig link;
  std::string portType;
  const LinkConfig listed = LinkConfig::wrap(config.findLinkByIfName(ifname));
  if (listed.isValid() && !listed.isDisabled()) {
    link = listed;
    portType = link.getRole();
  } else {
    std::vector<LinkConfig> links;
    config.getLinks(links);
    for (const LinkConfig& candidate : links) {
      if (candidate.isDisabled()) continue;
      // Tap and bridge names are derived from the link, not looked up in its interface list, so
      // each candidate is tried with the same helpers as in the full report. The first match wins.
      if (LinuxNetManager::tapDeviceName(config, candidate, -1) == ifname) {
        portType = "hip";
      } else if (LinuxNetManager::bridgeInterfaceName(config, candidate) == ifname) {
        portType = "br_device";
      } else {
        continue;
      }
      link = candidate;
      break;
    }
  }

  auto publishIfChanged = [&](JsonHash* built) {
    std::unique_ptr<JsonHash> status(built);
    // built must not be null; both callers test it first. The cache is updated before the send, so
    // a second event with the same status stops here.
    if (!updateStatusCache(ifname, *status)) {
      QVL_LOG(networkMonitorPlatformStatusLog(), QVL_LOGLEVEL_DEBUG,
              "publishDeltaStatus - status unchanged (not published)")
          .add("interface", ifname);
      return;
    }
    auto array = std::make_unique<JsonArray>();
    array->push_back(status);
    doPublishPlatformStatus(array.release(), true);
  };

  if (link.isValid()) {
    std::map<int, std::string> tables;
    {
      qvl::ScopedLock lock(eventMutex);
      tables = pgTables;
    }
    try {
      LXNS::ScopedNamespace inNamespace(ns, "publishDeltaStatus");
      Netlink netlink;
      JsonHash* built = linkCfgPlatformStatus(netlink, config, link, ifname, portType, tables);
      if (built == nullptr) {
        QVL_LOG(networkMonitorPlatformStatusLog(), QVL_LOGLEVEL_DEBUG,
                "NetworkMonitor::publishDeltaStatus: bridge_if:  no interface data available")
            .add("interface", ifname);
        return;
      }
      publishIfChanged(built);
    } catch (const std::exception& e) {
      QVL_LOG(networkMonitorPlatformStatusLog(), QVL_LOGLEVEL_WARN, "publishDeltaStatus unable to setns")
          .add("ns", ns)
          .add("e.what()", e.what());
    }
    return;
  }

  // An interface outside the platform configuration ends here without a log entry.
  if (config.findPortByIfName(ifname) == nullptr) return;
  try {
    Netlink netlink;
    JsonHash* built = disabledPortStatus(*this, ifname, netlink);
    if (built == nullptr) {
      QVL_LOG(networkMonitorPlatformStatusLog(), QVL_LOGLEVEL_DEBUG,
              "NetworkMonitor::publishDeltaStatus: ports list:  no interface data available")
          .add("interface", ifname);
      return;
    }
    publishIfChanged(built);
  } catch (const std::exception& e) {
    QVL_LOG(networkMonitorPlatformStatusLog(), QVL_LOGLEVEL_WARN,
            "publishDeltaStatus unable to read the port")
        .add("e.what()", e.what());
  }
}

// Takes ownership of status. delta is true for a single changed interface and false for a full
// report.
void NetworkMonitorFeaturePluggableImpl::doPublishPlatformStatus(JsonArray* status, bool delta) {
  auto message = std::make_unique<JsonHash>();
  {
    auto report = std::make_unique<JsonHash>();
    report->add("status", status);
    report->add("delta", delta);
    message->add("platform_status", report);
  }
  QVL_LOG(networkMonitorPlatformStatusLog(), QVL_LOGLEVEL_TRACE,
          "NetworkMonitor::doPublishPlatformStatus publish status ")
      .add("json", message->toString());

  M2Connection* conn = M2Client::currentConnection();
  // A report that never left is owed in full: the cache already holds it,
  // so no delta would repeat it.
  if (conn == nullptr || !conn->publish(M2Utils::makeVantorChannel("yrd_publish"), message.release(),
                                        new PlatformStatusHandler, 0))
    publishPending = true;
}

// Returns true when the name is new or the entry differs, and stores a clone in both cases, since
// the caller's entry goes into the message. Find, compare and store share one lock, so two threads
// with the same status cannot both see a change.
bool NetworkMonitorFeaturePluggableImpl::updateStatusCache(const std::string& ifname,
                                                           const JsonHash& status) {
  qvl::ScopedLock lock(eventMutex);
  auto it = statusCache.find(ifname);
  if (it == statusCache.end()) {
    statusCache.emplace(ifname, std::unique_ptr<JsonHash>(status.clone()));
    return true;
  }
  if (it->second->operator!=(status)) {
    it->second.reset(status.clone());
    return true;
  }
  return false;
}
