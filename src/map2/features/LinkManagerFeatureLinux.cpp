/*
 * Feeds the link manager core with the underlay links of the platform configuration and sorts them
 * into groups that carry traffic classes. loadPorts picks one of two grouping schemes; both enter
 * links into the shared `links` map by device name and list them in `groups`. updateMonitors walks
 * those groups and queues the link status, ping and repair definitions, whose run configurations
 * come from the factories set up in registerMonitors. Network monitor events arrive through
 * runPassiveMonitors and netlinkEvent, which ask for early runs of two of those monitors. `mutex`
 * guards the links and groups, so the loading steps run with it held.
 */
#include "map2/features/LinkManagerFeatureLinux.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>

#include "map2/feature/DelayedFunction.h"
#include "map2/feature/PluggableFeature.h"
#include "map2/feature/UnderlayAddressInfo.h"
#include "map2/feature/interfaces/MonitorFeature.h"
#include "map2/feature/interfaces/NetworkMonitorFeature.h"
#include "map2/feature/interfaces/PlatformFeature.h"
#include "map2/features/MonitoredPlatformLink.h"
#include "map2/monitor/LMPingConfiguration.h"
#include "map2/monitor/LinkRepairMonitorConfig.h"
#include "map2/monitor/LinkStatusMonitorConfig.h"
#include "map2/monitor/Monitor.h"
#include "vantor-common/platform/PlatformConfig.h"
#include "vantor-common/qvl-basic/core/Mutex.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonScalar.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"

LinkManagerFeaturePluggableImpl LinkManagerFeaturePluggableImpl_ementation;

namespace {

// The function-local static keeps a shared_ptr for the life of the process, so the raw pointer
// handed out stays valid for each log call.
BasicLog::Source* linkManagerFeatureLinuxLog() {
  static const std::shared_ptr<BasicLog::Source> src = BasicLog::make_logsource_instance("map2");
  return src.get();
}

// Every event bit of the network monitor.
constexpr unsigned kAllNetEvents = 1023;
// The repair run trails the immediate link status run in netlinkEvent by this long.
constexpr unsigned kRepairDelaySeconds = 3;

// An empty public IP leaves the link's address as it was; it does not clear one set earlier.
void setNatAddress(Monitorable* link, const LinkConfig& cfg) {
  const std::string& text = cfg.getPublicIP();
  if (text.empty()) return;
  // The link's public address for IPv4; anything else would land in a slot
  // the publication does not expect.
  IPAddress address(text);
  // The family test matters as well as validity: a well-formed IPv6 text passes isValid() but is
  // still ignored.
  if (address.isValid() && address.addressFamily() == AF_INET) link->setPublicIP(address);
}

}  // namespace

// ---- interface operations -----------------------------------------------------

void LinkManagerFeaturePluggableImpl::updateConfig(const std::string& key, const JsonNode* value) {
  LinkManagerBase::updateConfig(key, value);
}

void LinkManagerFeaturePluggableImpl::getInterfaceNames(std::vector<std::string>& names) {
  LinkManagerBase::getInterfaceNames(names);
}

void LinkManagerFeaturePluggableImpl::getManagedLinks(std::vector<Monitorable*>& out) {
  LinkManagerBase::getManagedLinks(out);
}

void LinkManagerFeaturePluggableImpl::getSelectedAddresses(std::vector<UnderlayAddressInfo>& out,
                                                           LMTrafficClass traffic, unsigned short family) {
  LinkManagerBase::getSelectedAddresses(out, traffic, family);
}

// The core reports a number; any non-zero value counts as failed.
bool LinkManagerFeaturePluggableImpl::isFailed() {
  return LinkManagerBase::isFailed() != 0;
}

void LinkManagerFeaturePluggableImpl::getDNSServers(const std::string& name, unsigned short family,
                                                    std::vector<IPAddress>& servers) {
  // The lock covers both the lookup and the use of the link, because the pointer belongs to the
  // shared link table.
  qvl::ScopedLock lock(mutex);
  auto* link = dynamic_cast<MonitoredPlatformLink*>(lookupLink(name));
  // The name is compared again, so a link that lookupLink returns for some other device name is
  // not used. In that case, or when there is no such link, `servers` keeps what the caller put in
  // it.
  if (link != nullptr && link->getDeviceName() == name) servers = link->getDnsServers(family);
}

void LinkManagerFeaturePluggableImpl::notify(const std::string& target) {
  LinkManagerBase::notify(target, false);
}

void LinkManagerFeaturePluggableImpl::publishUnderlayIPs() {
  // The qualified call goes straight to the core, past the virtual override. The false says that
  // the caller does not hold `mutex`.
  LinkManagerBase::publishUnderlayIPs(false);
}

// ---- feature hooks ------------------------------------------------------------

void LinkManagerFeaturePluggableImpl::initialize(const Settings& settings, const PlatformConfig*) {
  do_initialize(&settings);
}

void LinkManagerFeaturePluggableImpl::reload(const Settings& settings, const PlatformConfig*) {
  do_initialize(&settings);
}

// The addresses are published first, then the connection status is switched to connected.
void LinkManagerFeaturePluggableImpl::connected() {
  publishUnderlayIPs();
  updateDirigonConnectionStatus(true);
}

void LinkManagerFeaturePluggableImpl::disconnected() {
  updateDirigonConnectionStatus(false);
}

void LinkManagerFeaturePluggableImpl::runModeChanged(unsigned oldMode, unsigned newMode) {
  LinkManagerBase::runModeChanged(oldMode, newMode);
}

void LinkManagerFeaturePluggableImpl::platformUpdated(int kind, const PlatformConfig*) {
  // `kind` is a bit mask, so the underlay bit is tested on its own and updates without it are
  // ignored. The null pointer tells do_initialize that no new settings came with this call.
  if ((kind & QVL_PLATFORM_UNDERLAY_PG_CHANGED) != 0) do_initialize(nullptr);
}

// ---- monitors -------------------------------------------------------------------

void LinkManagerFeaturePluggableImpl::registerMonitors(const std::map<std::string, std::string>*) {
  // Shared by the three types below: each monitor is allocated here and its pointer is returned to
  // the monitor feature that asked for it.
  auto makeMonitor = [](const std::string& id, const JsonNode* definition) {
    return new Monitor(id, definition);
  };
  auto registerType = [&](const char* ident, Monitor::RunConfigurationFactory runFactory) {
    PluggableFeature<MonitorFeatureInterface>::getWrapper (&MonitorFeatureInterface::registerMonitor)(
        ident, runFactory, makeMonitor);
  };
  // The factories capture `this` and are kept for later use. That works because the feature object
  // is a global, not something with a shorter life.
  registerType("lm_ping", [this](Monitor* const& monitor) -> RunConfiguration* {
    return new LMPingConfiguration(monitor, this);
  });
  registerType("lm_linkstat", [this](Monitor* const& monitor) -> RunConfiguration* {
    return new LinkStatusMonitorConfigOwrt(
        monitor, [this](LMRunConfiguration* config, Monitor* m) { multiPortMonitorCallback(config, m); });
  });
  registerType("lm_linkrepair", [this](Monitor* const& monitor) -> RunConfiguration* {
    return new LinkRepairMonitorConfig(monitor, this);
  });
}

// Subscribes to each event kind for any interface and leaves the selection to netlinkEvent, which
// can check a name against the links known at that moment.
void LinkManagerFeaturePluggableImpl::runPassiveMonitors() {
  PluggableFeature<NetworkMonitorFeatureInterface>::getWrapper (&NetworkMonitorFeatureInterface::subscribe)(
      "link_manager",
      [this](const std::string& ifname, int ifIndex, unsigned events, const std::string& ns) {
        netlinkEvent(ifname, ifIndex, events, ns);
      },
      kAllNetEvents);
}

void LinkManagerFeaturePluggableImpl::updateMonitors() {
  // Every definition is handed to the monitor feature once `mutex` is released.
  JsonHash* linkstat = LinkStatusMonitorConfig::createConfig(nullptr, localSettings);
  if (debug)
    QVL_LOG(linkManagerFeatureLinuxLog(), QVL_LOGLEVEL_DEBUG, "lm_linkstat: updating monitor")
        .add("cfg", linkstat->toString());
  queueMonitor("lm_linkstat", linkstat, true);

  JsonHash* repair = LinkRepairMonitorConfig::createConfig(groupConfigs, globalConfig, localSettings);
  if (debug) QVL_LOG(linkManagerFeatureLinuxLog(), QVL_LOGLEVEL_DEBUG, "lm_linkrepair: updating monitor");
  queueMonitor("lm_linkrepair", repair, false);

  IPAddress localAddress;
  std::string localInterface;
  // Looked up once before the loop, as each group's manageActiveMonitors call takes the same local
  // address and interface.
  managerConnection(localAddress, localInterface);
  for (LinkGroup& group : groups) {
    // Only the exact text "true" suspends the pings; a missing value or another spelling leaves
    // them running.
    const bool suspend = getConfigLocked(group.id, "lm_m2status", "disable_pings") == "true";
    for (Monitorable* link : group.links) {
      // One definition per link serves as the template for both address families. The unique_ptr
      // frees it at the end of the pass, so what is queued has to be a clone.
      std::unique_ptr<JsonHash> ping(
          LMPingConfiguration::createConfig(link, m2Config(group.id, "lm_ping"), localSettings));
      if (debug)
        QVL_LOG(linkManagerFeatureLinuxLog(), QVL_LOGLEVEL_DEBUG, "update lm_ping monitor")
            .add("cfg", ping->toString())
            .add("do_suspend", suspend);
      // IPv4 has to come first: "addrfam" is added to the shared template in the second pass, and
      // with the order turned round the IPv4 clone would carry "ipv6" too.
      for (unsigned short family :
           {static_cast<unsigned short>(AF_INET), static_cast<unsigned short>(AF_INET6)}) {
        if (group.isManaged()) {
          const std::string id = LMPingConfiguration::monitorID(link, group.id, family);
          if (family == AF_INET6) ping->add("addrfam", "ipv6");
          // A suspended group still has its ping defined and tracked; only the flag passed here
          // differs.
          link->trackMonitorResults(id, family, group.id, suspend ? 0x100 : 0);
          queueMonitor(id, ping->clone(), true);
        }
        // Outside the isManaged() test, so links of groups without pings still have their link
        // status results tracked for both families.
        link->trackMonitorResults("lm_linkstat", family, group.id, 3);
      }
    }
    manageActiveMonitors(group, 0, localAddress, localInterface);
  }
}

void LinkManagerFeaturePluggableImpl::netlinkEvent(const std::string& ifname, int ifIndex, unsigned events,
                                                   const std::string& ns) {
  // The decision is made under the lock and carried out of the block in this flag, so that the
  // monitor calls below run unlocked.
  bool underlay = false;
  {
    qvl::ScopedLock lock(mutex);
    if (debug)
      QVL_LOG(linkManagerFeatureLinuxLog(), QVL_LOGLEVEL_DEBUG, "netlinkEvent")
          .add("ifname", ifname)
          .add("ns", ns)
          .add("ifIndex", ifIndex)
          .add("events", static_cast<long>(events));
    // Only the default namespace counts, given as an empty name or as "default". An empty
    // interface name is taken to concern the underlay; a named interface must be a known link, so
    // events from unrelated devices start nothing.
    underlay = (ns.empty() || ns == "default") && (ifname.empty() || lookupLink(ifname) != nullptr);
  }
  if (!underlay) return;
  // Without `mutex`: the monitor feature's lock ranks before it.
  PluggableFeature<MonitorFeatureInterface>::getWrapper (&MonitorFeatureInterface::runNow)("lm_linkstat");
  DelayedFunction::schedule(
      [] {
        PluggableFeature<MonitorFeatureInterface>::getWrapper (&MonitorFeatureInterface::runNow)(
            "lm_linkrepair");
      },
      kRepairDelaySeconds);
}

// ---- addresses ------------------------------------------------------------------

void LinkManagerFeaturePluggableImpl::filterAddrs(std::vector<IPCidr>& addrs, Monitorable* link, int flags) {
  // No HA feature here to name one address per link: the first one serves.
  LinkManagerBase::filterAddrs(addrs, link, flags);
}

void LinkManagerFeaturePluggableImpl::publishUnderlayIPs(bool alreadyLocked) {
  LinkManagerBase::publishUnderlayIPs(alreadyLocked);
}

// ---- loading --------------------------------------------------------------------

std::shared_ptr<const PlatformConfig> LinkManagerFeaturePluggableImpl::currentPlatformConfig() {
  return PluggableFeature<PlatformFeatureInterface>::getWrapper(
      &PlatformFeatureInterface::getPlatformConfig)();
}

// Elements that are null or not strings, and names not listed here, add no bits. For example
// ["hip", "map", "foo"] gives LM_TRAFFIC_HIP | LM_TRAFFIC_MAP, and repeating a name changes
// nothing.
uint32_t LinkManagerFeaturePluggableImpl::trafficClass(const JsonArray* names) {
  uint32_t bits = 0;
  if (names == nullptr) return bits;
  for (unsigned i = 0; i < names->size(); i++) {
    const JsonNode* element = (*names)[i];
    if (element == nullptr || element->getType() != 1) continue;
    const std::string name = element->getValue();
    if (name == "hip")
      bits |= LM_TRAFFIC_HIP;
    else if (name == "map")
      bits |= LM_TRAFFIC_MAP;
    else if (name == "relay")
      bits |= LM_TRAFFIC_RELAY;
    else if (name == "bypass")
      bits |= LM_TRAFFIC_BYPASS;
    else if (name == "any")
      bits |= LM_TRAFFIC_ANY;
  }
  return bits;
}

void LinkManagerFeaturePluggableImpl::loadPorts() {
  // Fetched before `mutex` is taken, so the platform feature is not called with the lock held. The
  // shared_ptr keeps this configuration alive through the whole load even if a newer one replaces
  // it.
  std::shared_ptr<const PlatformConfig> config = currentPlatformConfig();
  // A refused platform.json was said where it was read.
  if (config == nullptr || !config->isValid()) {
    QVL_LOG(linkManagerFeatureLinuxLog(), QVL_LOGLEVEL_DEBUG, "LM: error loading platform.json!");
    return;
  }
  qvl::ScopedLock lock(mutex);
  // Without a global configuration the links' own group ids decide, as they do when "lm_multi" is
  // off.
  if (globalConfig != nullptr && globalConfig->getBoolValue("lm_multi"))
    loadPortsMulti(config);
  else
    loadPortsLegacy(config);
  setUCIIfNames();
}

// The map stores a raw pointer, so ownership passes only on a real insertion, through release().
// If the name is taken, `link` still owns the new object and destroys it on return; callers must
// go on with the returned pointer, not the one they passed in.
Monitorable* LinkManagerFeaturePluggableImpl::enterLink(std::unique_ptr<Monitorable> link, bool& added) {
  auto [it, inserted] = links.try_emplace(link->getDeviceName(), link.get());
  added = inserted;
  if (inserted) link.release();
  return it->second;
}

// Groups links by the id each one carries, with -1 meaning that it has none. Such a link gets a
// group of its own, numbered downwards: ids 5, -1, 5, -1 give group 5 with two links, then groups
// -1 and -2 with one each.
void LinkManagerFeaturePluggableImpl::loadPortsLegacy(const std::shared_ptr<const PlatformConfig>& config) {
  std::vector<LinkConfig> entries;
  config->getLinks(entries);
  groups.clear();
  std::map<int32_t, LinkGroup*> made;
  int32_t nextId = -1;
  for (const LinkConfig& entry : entries) {
    if (entry.getRole() != "shared" || entry.isDisabled()) continue;
    int32_t groupId = entry.getLMGroupID();
    if (groupId == -1) groupId = nextId--;
    // operator[] creates a null entry for an id seen for the first time, and the reference lets
    // the new group be stored in that same slot.
    LinkGroup*& group = made[groupId];
    if (group == nullptr) {
      group = &groups.emplace_back(groupId);
      auto cfg = groupConfigs.find(groupId);
      // A group with no entry in groupConfigs keeps the traffic classes its constructor gave it.
      if (cfg != groupConfigs.end())
        group->trafficClasses = trafficClass(cfg->second->getArrayValue("traffic_types"));
    }
    bool added = false;
    Monitorable* link = enterLink(std::make_unique<MonitoredPlatformLink>(entry, *config), added);
    setNatAddress(link, entry);
    link->addLMGroup(groupId);
    group->links.push_back(link);
    if (debug)
      QVL_LOG(linkManagerFeatureLinuxLog(), QVL_LOGLEVEL_DEBUG, "LM: set link_group")
          .add("group_id", groupId)
          .add("ifname", link->getDeviceName())
          .add("new", link->toString());
  }
}

// Builds one group for each configuration entry with a non-empty "links" array, resolving the
// listed ids against the platform's links. An id that cannot be resolved is logged and skipped, so
// a group can end up empty; fixupTrafficTypes does not count such a group as a carrier.
void LinkManagerFeaturePluggableImpl::loadPortsMulti(const std::shared_ptr<const PlatformConfig>& config) {
  std::vector<LinkConfig> entries;
  config->getLinks(entries);
  std::set<int> usedIds;
  for (auto& [groupId, entryConfig] : groupConfigs) {
    const JsonArray* listed = entryConfig->getArrayValue("links");
    if (listed == nullptr || listed->size() == 0) continue;
    LinkGroup& group = groups.emplace_back(groupId);
    group.trafficClasses = trafficClass(entryConfig->getArrayValue("traffic_types"));
    int position = 0;
    for (unsigned i = 0; i < listed->size(); i++) {
      const JsonNode* element = (*listed)[i];
      if (element == nullptr || element->getType() != 4) {
        QVL_LOG(linkManagerFeatureLinuxLog(), QVL_LOGLEVEL_ERROR, "Link not found")
            .add("link_id", element != nullptr ? element->toString() : std::string("null"));
        continue;
      }
      const std::string text = element->getValue();
      // strtoll sets errno on overflow but does not clear it on success, so a stale value would
      // reject a good id.
      errno = 0;
      const long long value = std::strtoll(text.c_str(), nullptr, 10);
      // The range check comes before the cast. An id of 3000000000 is above INT32_MAX (2147483647)
      // and is refused here instead of wrapping into a negative id that might match another link.
      if (errno != 0 || value < INT32_MIN || value > INT32_MAX) {
        QVL_LOG(linkManagerFeatureLinuxLog(), QVL_LOGLEVEL_ERROR, "Link not found").add("link_id", text);
        continue;
      }
      const int linkId = static_cast<int>(value);
      usedIds.insert(linkId);
      const LinkConfig* found = nullptr;
      for (const LinkConfig& entry : entries)
        if (entry.getID() == linkId) {
          found = &entry;
          break;
        }
      if (found == nullptr) {
        QVL_LOG(linkManagerFeatureLinuxLog(), QVL_LOGLEVEL_ERROR, "Link not found").add("link_id", linkId);
        continue;
      }
      bool added = false;
      Monitorable* link = enterLink(std::make_unique<MonitoredPlatformLink>(*found, *config), added);
      // A link listed in several groups is one shared object, so its address and priority are set
      // only when it is first entered. With new links in groups [1, 2] and [2, 3], link 2 gets
      // priority 1 from the first group and keeps it in the second. The cast is sound because
      // `added` means that the map holds the object just made.
      if (added) {
        setNatAddress(link, *found);
        static_cast<MonitoredPlatformLink*>(link)->setPriority(position++);
      }
      link->addLMGroup(groupId);
      group.links.push_back(link);
      if (debug)
        QVL_LOG(linkManagerFeatureLinuxLog(), QVL_LOGLEVEL_DEBUG, "LM: set link_group")
            .add("group_id", groupId)
            .add("ifname", link->getDeviceName())
            .add("new", link->toString());
    }
  }
  // Has to follow the loop, when `usedIds` holds the ids from all groups; otherwise a link listed
  // in a later group would also get a stand-alone one. The traffic fix-up comes last so that it
  // counts the stand-alone groups too.
  configureStandAloneLinks(config, usedIds);
  fixupTrafficTypes();
}

// Gives each enabled "shared" link that no group lists a group of its own, with ids -1, -2 and so
// on. These groups carry HIP and MAP, and bypass traffic only if the link allows it.
void LinkManagerFeaturePluggableImpl::configureStandAloneLinks(
    const std::shared_ptr<const PlatformConfig>& config, const std::set<int>& usedIds) {
  std::vector<LinkConfig> entries;
  config->getLinks(entries);
  int32_t nextId = -1;
  for (const LinkConfig& entry : entries) {
    if (entry.getRole() != "shared" || entry.isDisabled() || usedIds.count(entry.getID()) != 0) continue;
    LinkGroup& group = groups.emplace_back(nextId--);
    group.trafficClasses = LM_TRAFFIC_HIP | LM_TRAFFIC_MAP;
    if (entry.getBypass()) group.trafficClasses |= LM_TRAFFIC_BYPASS;
    bool added = false;
    Monitorable* link = enterLink(std::make_unique<MonitoredPlatformLink>(entry, *config), added);
    if (added) setNatAddress(link, entry);
    link->addLMGroup(group.id);
    group.links.push_back(link);
    if (debug)
      QVL_LOG(linkManagerFeatureLinuxLog(), QVL_LOGLEVEL_DEBUG, "LM: set stand-alone link group")
          .add("group_id", group.id)
          .add("ifname", link->getDeviceName())
          .add("new", link->toString());
  }
}

// Makes sure that HIP and MAP each have a group to use. If the groups with links carry only HIP,
// MAP is missing and is added to every group, including empty ones.
void LinkManagerFeaturePluggableImpl::fixupTrafficTypes() {
  uint32_t carried = 0;
  for (const LinkGroup& group : groups)
    if (!group.links.empty()) carried |= group.trafficClasses;
  uint32_t missing = 0;
  for (LMTrafficClass tc : {LM_TRAFFIC_HIP, LM_TRAFFIC_MAP}) {
    if ((carried & tc) != 0) continue;
    QVL_LOG(linkManagerFeatureLinuxLog(), QVL_LOGLEVEL_WARN,
            "LM: No failover group found for traffic type. Will enable type in all groups")
        .add("traffic_type", LinkGroup::TC2String(tc));
    missing |= tc;
  }
  if (missing == 0) return;
  for (LinkGroup& group : groups) group.trafficClasses |= missing;
}
