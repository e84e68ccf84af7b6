// The network manager's set-up and tear-down of port groups, the VLANs of
// "platform.json" and the naming functions.
#include "map2/platform/LinuxNetManager.h"

#include <cerrno>
#include <set>
#include <stdexcept>

#include "map2/client/M2MsgHandler.h"
#include "map2/feature/interfaces/NetworkMonitorFeature.h"
#include "map2/feature/interfaces/PlatformFeature.h"
#include "map2/platform/NetManagerCache.h"
#include "map2/platform/PortGroupLog.h"
#include "map2/service/HipService.h"
#include "vantor-common/conn/M2Utils.h"
#include "vantor-common/qvl-basic/core/Mutex.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/linux/LinuxNamespaces.h"
#include "vantor-common/qvl-basic/linux/NetlinkLinux.h"
#include "vantor-common/qvl-basic/tmstat/tmstat_singleton.h"

namespace {

// Through the platform feature, which takes the manager's lock.
bool findPortGroup(int id, std::shared_ptr<PortGroup>& group) {
  // Callers test both the result and the pointer, so a false return and a null group alike count
  // as no group.
  return PluggableFeature<PlatformFeatureInterface>::getWrapper(&PlatformFeatureInterface::getPortGroup)(
      id, group);
}

// Every interface object of every port, in array order.
template <class Fn>
void forEachPortInterface(const PlatformConfig& config, Fn fn) {
  std::vector<PortConfig> ports;
  config.getPorts(ports);
  for (const PortConfig& port : ports) {
    const JsonArray* ifs = port.json->getArrayValue("interfaces");
    if (ifs == nullptr) continue;
    for (const JsonNode* node : *ifs) {
      // Array entries that are not objects are skipped, and a port without "interfaces" adds
      // nothing.
      if (const JsonHash* object = node->asObject()) fn(IfConfig::wrap(object));
    }
  }
}

// A port group's namespace ("ovl" and its index) and its members outlive a
// stop, for the next start to take over: the name of the one that holds
// the interface, empty when none does.
std::string portGroupNamespaceHolding(const std::string& ifname) {
  std::vector<std::string> names;
  LXNS::getNamespaces(names);
  for (const std::string& ns : names) {
    // The length test is needed because a bare "ovl" has no non-digit after its third character
    // and would pass the second test. "ovl12" is accepted, "ovl" and "ovlx" are not.
    if (ns.size() <= 3 || ns.compare(0, 3, "ovl") != 0 ||
        ns.find_first_not_of("0123456789", 3) != std::string::npos)
      continue;
    try {
      // The namespace is entered before the Netlink is made, since a netlink socket stays bound to
      // the namespace it was opened in. On return the socket is destroyed first, then the
      // namespace is left.
      LXNS::ScopedNamespace in(ns, "createVlans");
      Netlink there;
      Netlink::LinkInfo info;
      if (there.getLinkInfo(ifname, info)) return ns;
    } catch (const std::exception&) {
      // A namespace that cannot be entered holds nothing the host can set.
    }
  }
  return {};
}

PortGroup::HAMode currentHaMode() {
  const HipService* service = HipService::getInstance();
  // A missing service counts as mode 0, hence no HA. The active bit matters only together with the
  // primary or secondary bit; without either the answer is HA_NONE whatever else is set.
  const uint32_t mode = service == nullptr ? 0 : service->getRunMode();
  if ((mode & (RUN_MODE_HA_PRIMARY | RUN_MODE_HA_SECONDARY)) == 0) return PortGroup::HA_NONE;
  return (mode & RUN_MODE_HA_ACTIVE) != 0 ? PortGroup::HA_ACTIVE : PortGroup::HA_STANDBY;
}

}  // namespace

std::vector<IPCidr> localLsiPrefixes() {
  std::vector<IPCidr> out;
  NetManagerCacheReader* cache = netManagerCache();
  out.push_back(netmgr::parsePrefix(cache == nullptr ? std::string() : cache->getLocalLSI(AF_INET)));
  out.push_back(netmgr::parsePrefix(cache == nullptr ? std::string() : cache->getLocalLSI(AF_INET6)));
  // Both families must parse for the cached pair to be used. If only one does, it is dropped too
  // and the whole list comes from the device identity, of which only the addresses are taken.
  if (out[0].isValid() && out[1].isValid()) return out;
  out.clear();
  for (const IPCidr& id : DeviceUtils::loadIdentity()) out.emplace_back(id.address());
  return out;
}

// This build's factory makes no client: the callback is kept for one that
// does.
LinuxNetManager::LinuxNetManager() : LinuxNetManager(DHCPClientFactory(&DHCPClient::makeInstance)) {}

LinuxNetManager::LinuxNetManager(DHCPClient* client) : dhcpClient(client) {}

// The factory runs while this object is still being constructed, so it may store the callback but
// must not call it yet. The callback holds `this` and must not be called once the manager is gone.
LinuxNetManager::LinuxNetManager(const DHCPClientFactory& makeClient)
    : dhcpClient(makeClient([this](const DHCPClient::Binding& binding) { handleDHCPEvent(binding); })) {}

LinuxNetManager::~LinuxNetManager() = default;

void LinuxNetManager::initialize(const PlatformConfig* config) {
  if (config == nullptr) return;
  // On product type "yrd" the monitors are reloaded but no status is published.
  setupPortGroups(*config, DeviceUtils::getProductType() != "yrd");
}

bool LinuxNetManager::isConfigured() const {
  // Read without the mutex, so a caller need not wait for a set-up in progress; it sees false
  // until that has finished.
  return configured.load();
}

bool LinuxNetManager::setupPortGroups(const PlatformConfig& config, bool publish) {
  qvl::ScopedLock lock(mutex);
  // Cleared first, so each early return below leaves the manager unconfigured. Those returns come
  // before the group map is emptied, so groups from an earlier run are still held then.
  configured = false;
  // A refused platform.json was said where it was read.
  if (!config.isValid()) {
    QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_DEBUG,
            "LinuxNetManager::configure invalid platform config")
        .add("cfg", config.toString());
    return false;
  }
  if (config.getLinks() == nullptr) {
    QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_WARN,
            "LinuxNetManager::configure - no link configuration found");
    return false;
  }
  // Both tables are made at once on this thread's segment; rows may come
  // from other threads later.
  try {
    // Made once and kept for later runs. The unique_ptr owns the table until getTable has
    // succeeded; if that throws, the table is freed, the pointer stays null and the next run tries
    // again. Meanwhile set-up goes on without rows.
    if (ovlTable == nullptr) {
      auto table = std::make_unique<tmstat::table<ovl_stat>>(tmstat::Singleton::getSegment(), ".overlay",
                                                             ovl_stat::cols());
      table->getTable();
      ovlTable = table.release();
    }
  } catch (const std::exception& e) {
    QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_ERROR,
            "LinuxNetManager::setupPortGroups cannot make .overlay")
        .add("error", e.what());
  }
  // Drops the old group objects without calling teardown, so what they set up in the kernel is not
  // undone here.
  portGroups.clear();
  ovlRows.clear();
  try {
    if (deviceMapTable == nullptr) {
      auto table = std::make_unique<tmstat::table<device_map_stat>>(tmstat::Singleton::getSegment(),
                                                                    "device_map", device_map_stat::cols());
      table->getTable();
      deviceMapTable = table.release();
    }
  } catch (const std::exception& e) {
    QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_ERROR,
            "LinuxNetManager::setupPortGroups cannot make device_map")
        .add("error", e.what());
  }
  deviceMapRows.clear();

  // Comes before the links, because a port group may take one of these VLAN interfaces as a
  // member.
  createVlans(config);
  JsonHash placeholder;
  for (const LinkConfig& link : getLinkConfigs(config, placeholder)) setupLink(config, link);

  // `publish` is captured by value because the job may run after this function has returned. The
  // monitors are reloaded before the status is published.
  M2MsgHandler::getInstance()->runAsync("NetworkMonitor::reloadMonitors()", [publish](const JsonHash*) {
    PluggableFeature<NetworkMonitorFeatureInterface>::getWrapper (
        &NetworkMonitorFeatureInterface::reloadMonitors)();
    if (publish)
      PluggableFeature<NetworkMonitorFeatureInterface>::getWrapper (
          &NetworkMonitorFeatureInterface::publishStatus)();
  });
  externalize(config);
  // Means that the run completed, not that every group works: a group that failed was logged and
  // the others went on.
  configured = true;
  // Features answer under locks of their own and ask about the groups
  // (DHCP): never with `mutex` held.
  lock.unlock();
  if (HipService* service = HipService::getInstance()) service->bridgeUp();
  return true;
}

void LinuxNetManager::setupLink(const PlatformConfig& config, const LinkConfig& link) {
  const int type = netmgr::portGroupTypeFor(link);
  // A negative type means that the link gets no port group, which is not an error.
  if (type < 0) return;
  const int id = link.getID();
  // A second group under the id would be configured (members moved into its
  // namespace) and then dropped, out of reach of any tear-down.
  if (portGroups.count(id) != 0) {
    QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_ERROR,
            "LinuxNetManager::setupPortGroups link id already has a port group")
        .add("link_id", id)
        .add("name", link.getName());
    return;
  }
  std::shared_ptr<PortGroup> group;
  try {
    group = PortGroup::buildPortGroup(link.getName(), id, static_cast<PortGroup::PortGroupType>(type));
    if (!group) {
      QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_WARN,
              "LinuxNetManager::setupPortGroups port group type not built")
          .add("link_id", id)
          .add("type", type);
      return;
    }
    // The name is worked out from the configuration alone. bridgeInterfaceName would go through
    // the platform feature, which takes the lock that is held here.
    if (type == PortGroup::HYBRID_BYPASS)
      group->setBridgeInterfaceName(underlayBridgeInterfaceName(config, link));
    // Held before it is configured, so whatever it took stays in reach of
    // the tear-down even when its set-up fails half way.
    portGroups.emplace(id, group);
    setupPortGroup(config, link, group);
  } catch (const std::exception& e) {
    QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_ERROR,
            "LinuxNetManager::setupPortGroups error setting up port group")
        .add("link_id", id)
        .add("error", e.what());
  }
  // `group` is declared outside the try so that a group whose set-up threw still gets its row. If
  // building it threw, there is no group to show.
  if (!group || ovlTable == nullptr) return;
  try {
    const ovl_stat row(group, link);
    ovlRows.emplace_back(*ovlTable, &row);
  } catch (const std::exception& e) {
    QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_ERROR,
            "LinuxNetManager::setupPortGroups cannot add .overlay row")
        .add("link_id", id)
        .add("error", e.what());
  }
}

void LinuxNetManager::setupPortGroup(const PlatformConfig&, const LinkConfig& link,
                                     const std::shared_ptr<PortGroup>& group) {
  QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "setupPortGroup").add("cfg", link.json->toString());
  NetManagerCacheReader* cache = netManagerCache();
  // Without a cache the device is taken not to be a bypass gateway.
  const bool bypassGateway =
      cache != nullptr && cache->getBoolValue(M2Utils::makeVantorChannel("attributes"), "is_bypass_gateway");
  // The group must have its members, addresses and routes before configure applies them. The
  // result says whether the group is to get its IPv4 address by DHCP.
  const bool dhcp4 = netmgr::feedPortGroup(link, *group, localLsiPrefixes(), bypassGateway);
  try {
    group->configure();
    group->setHaMode(currentHaMode());
    if (dhcpClient != nullptr) {
      // Comes after configure, so the client is given the namespace and primary interface as they
      // were just set up. The stop ends a client left from a time when the link still used DHCP.
      if (dhcp4)
        dhcpClient->start(group->getPortGroupID(), group->getNamespace(), group->getPrimaryInterface());
      else
        dhcpClient->stop(group->getPortGroupID());
    }
    // Reached only when every step above succeeded. An unprovisioned group keeps whatever flag it
    // had, while any other failure sets it.
    group->setDirty(false);
  } catch (const unprovisioned_exception& e) {
    QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_DEBUG,
            "Failed setting up namespace for device port group")
        .add("link_id", group->getPortGroupID())
        .add("error", e.what());
  } catch (const std::exception& e) {
    // Any failure of one group (a prefix tree's invalid_argument as much as
    // a failed command) is that group's: it is retried, the others go on.
    QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_ERROR,
            "Error setting up namespace for device port group")
        .add("link_id", group->getPortGroupID())
        .add("error", e.what());
    group->setDirty(true);
  }
  // Asks the group itself instead of noting which handler ran, so an unprovisioned group that is
  // already dirty also requests the retry.
  if (group->isDirty())
    PluggableFeature<PlatformFeatureInterface>::getWrapper (
        &PlatformFeatureInterface::reApplyPortGroupSettings)();
}

// Returns true on every path, even without netlink; failures show only in the log, so the result
// cannot serve as a success check.
bool LinuxNetManager::createVlans(const PlatformConfig& config) {
  std::unique_ptr<Netlink> netlink;
  try {
    netlink = std::make_unique<Netlink>();
  } catch (const std::exception& e) {
    QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_ERROR, "LinuxNetManager::createVlans no netlink")
        .add("error", e.what());
    return true;
  }
  forEachPortInterface(config, [&](const IfConfig& ifc) {
    const std::string& name = ifc.getIfName();
    // An MTU of 0 or below counts as not set and becomes 1500, while 9000 is kept as it is.
    const int mtu = ifc.getMTU() >= 1 ? ifc.getMTU() : 1500;
    Netlink::LinkInfo info;
    // A name unknown to the host may still sit in a port group's namespace. Without this look, a
    // VLAN kept there would be created a second time on the host.
    if (!name.empty() && !netlink->getLinkInfo(name, info)) {
      // Kept in its port group's namespace by the last run: set there, and
      // not made again here.
      const std::string ns = portGroupNamespaceHolding(name);
      if (!ns.empty()) {
        bool set = false;
        int err = 0;
        try {
          LXNS::ScopedNamespace in(ns, "createVlans");
          // Needs a Netlink of its own, because the outer one remains bound to the host's
          // namespace.
          set = Netlink().setLinkMTU(name, static_cast<uint32_t>(mtu));
          err = errno;
        } catch (const std::exception&) {
          err = errno;
        }
        // Leaving the namespace may have changed it.
        errno = err;
        if (!set)
          QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_WARN, "could not set MTU")
              .add("ifname", name)
              .add("ovl_ns", ns)
              .add("mtu", mtu)
              .addErrno();
        // Leaves only the callback, so the next interface is still handled.
        return;
      }
    }
    if (ifc.isVlan() && !netlink->getLinkInfo(name, info)) {
      const std::string& parent = ifc.getVlanParent();
      const int tag = ifc.getVlanTag();
      // A failure here is only logged; whether the VLAN can be made is left to the attempt below.
      if (!netlink->setLinkUpDown(parent, true))
        QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_WARN, "could not ifup VLAN parent interface")
            .add("interface", parent)
            .addErrno();
      // A tag the 12-bit field cannot hold would be cut to another VLAN.
      bool created = tag >= 0 && tag <= 4095;
      // For example, 4097 cut to 12 bits would become VLAN 1. No system call fails on the refused
      // path, so errno is set by hand to give the log line a reason.
      if (created)
        created = netlink->addVlan(name, parent, static_cast<uint16_t>(tag));
      else
        errno = ERANGE;
      if (!created) {
        QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_WARN, "could not create VLAN interface")
            .add("interface", name)
            .add("parent", parent)
            .add("vlan", tag)
            .addErrno();
        return;
      }
    }
    // Covers plain interfaces as well as VLANs. The kernel refuses a VLAN an MTU above its
    // parent's, so with 9000 on both the parent has to be handled first, and the order is that of
    // the configuration arrays.
    if (!netlink->setLinkMTU(name, static_cast<uint32_t>(mtu)))
      QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_WARN, "could not set MTU")
          .add("ifname", name)
          .add("mtu", mtu)
          .addErrno();
  });
  return true;
}

void LinuxNetManager::tearDownPortGroups(const PlatformConfig* config,
                                         const std::vector<std::string>* links) {
  // Declared outside the branch because `config` may point to it until the end of the call. The
  // file is read before the mutex is taken, so others do not wait for the load.
  PlatformConfig loaded;
  if (config == nullptr) {
    if (!loaded.load()) {
      QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_ERROR, "platform.json invalid!");
      return;
    }
    config = &loaded;
  }
  if (!config->isValid()) {
    QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_ERROR, "platform.json invalid!");
    return;
  }
  qvl::ScopedLock lock(mutex);
  tearDownPortGroups(*config, links);
}

// Expects the mutex to be held, as the overload above takes it. Monitoring is ended first, so the
// interfaces that vanish below are no longer watched.
void LinuxNetManager::tearDownPortGroups(const PlatformConfig&, const std::vector<std::string>* links) {
  PluggableFeature<NetworkMonitorFeatureInterface>::getWrapper (&NetworkMonitorFeatureInterface::unsubscribe)(
      "platform");
  PluggableFeature<NetworkMonitorFeatureInterface>::getWrapper (
      &NetworkMonitorFeatureInterface::clearMonitors)();
  for (auto& [id, group] : portGroups) {
    // The client works inside the group's namespace, so it is stopped before the group is taken
    // down.
    if (dhcpClient != nullptr) dhcpClient->stop(id);
    try {
      group->teardown();
    } catch (const std::exception& e) {
      // One group that cannot be undone leaves the others to be undone.
      QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_ERROR,
              "Error tearing down namespace for device port group")
          .add("link_id", id)
          .add("error", e.what());
    }
  }
  // Deleted after the groups, as a tear-down can hand a member back to the default namespace,
  // where this Netlink can reach it. The results are ignored, so a name that does not exist does
  // no harm.
  if (links != nullptr) {
    try {
      Netlink netlink;
      for (const std::string& name : *links) netlink.delLink(name);
    } catch (const std::exception& e) {
      QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_ERROR,
              "LinuxNetManager::tearDownPortGroups no netlink")
          .add("error", e.what());
    }
  }
  // Groups whose tear-down threw are dropped as well, so a second call does not try them again.
  portGroups.clear();
  ovlRows.clear();
  configured = false;
}

std::string LinuxNetManager::underlayBridgeInterfaceName(const PlatformConfig& config,
                                                         const LinkConfig& link) {
  if (link.getRole() != "shared") return std::string();
  // A shared link has a bridge when it has several interfaces, or when it is a bypass link that is
  // not "l3_only". One interface without "bypass" gives an empty name, and so does one with both
  // flags.
  const bool bridged = netmgr::linkInterfaces(link).size() > 1 ||
                       (netmgr::flag(link, "bypass") && !netmgr::flag(link, "l3_only"));
  if (!bridged) return std::string();
  const int rel = link.relIndex(config);
  // Relative indexes below 2 share the plain name "underlay"; index 2 gives "underlay2".
  return rel < 2 ? std::string("underlay") : "underlay" + std::to_string(rel);
}

// The running group's own answer comes first. The name from the configuration is used when there
// is no group or when it reports no bridge, as a routed group with a single member does.
std::string LinuxNetManager::bridgeInterfaceName(const PlatformConfig& config, const LinkConfig& link) {
  std::shared_ptr<PortGroup> group;
  if (findPortGroup(link.getID(), group) && group) {
    std::string name = group->getBridgeInterfaceName();
    if (!name.empty()) return name;
  }
  return underlayBridgeInterfaceName(config, link);
}

std::string LinuxNetManager::overlayNamespace(const PlatformConfig&, const LinkConfig& link, int) {
  // Empty for links that are not device links, for disabled ones and for those without a built
  // group, so callers must not read an empty name as the default namespace.
  if (link.getRole() != "device" || link.isDisabled()) return std::string();
  std::shared_ptr<PortGroup> group;
  if (!findPortGroup(link.getID(), group) || !group) return std::string();
  return group->getNamespace();
}

std::string LinuxNetManager::tapDeviceName(const PlatformConfig&, const LinkConfig& link, int) {
  // Unlike overlayNamespace this does not look at the link's role; any link with a group gets an
  // answer.
  std::shared_ptr<PortGroup> group;
  if (!findPortGroup(link.getID(), group) || !group) return std::string();
  return group->getTapInterfaceName();
}

// Appends to `out` without clearing it. Each link yields its interfaces, then its bridge if it has
// one, and port interfaces that no link uses follow at the end.
void LinuxNetManager::getPortGroupInterfaces(const PlatformConfig* config,
                                             std::vector<PortGroupInterfaceInfo>& out) {
  PlatformConfig loaded;
  if (config == nullptr) {
    if (!loaded.load()) {
      QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_WARN, "Failed to load platform.json");
      return;
    }
    config = &loaded;
  }
  std::set<std::string> listed;
  JsonHash placeholder;
  for (const LinkConfig& link : getLinkConfigs(*config, placeholder)) {
    const std::string& role = link.getRole();
    const int id = link.getID();
    // A device link without a running group is listed with an empty namespace; links of other
    // roles are always in "default".
    const std::string ns = role == "device" ? overlayNamespace(*config, link, -1) : std::string("default");
    for (const std::string& name : netmgr::linkInterfaces(link)) {
      out.emplace_back(name, role, id, ns);
      listed.insert(name);
    }
    const std::string bridge = bridgeInterfaceName(*config, link);
    if (!bridge.empty()) out.emplace_back(bridge, role, id, ns);
    if (role == "device" && netmgr::flag(link, "agent_tunnel")) {
      out.emplace_back("hip1", role, id, ns);
      listed.insert("hip1");
    }
  }
  forEachPortInterface(*config, [&](const IfConfig& ifc) {
    // An interface that no link listed is reported with role "disabled" and link id -1, so the
    // caller still learns that it exists.
    if (listed.count(ifc.getIfName()) == 0) out.emplace_back(ifc.getIfName(), "disabled", -1, "default");
  });
}
