/*
 * Applies platform and overlay settings to a Linux host's port groups and keeps them in place as
 * links come and go. A platform change runs as a queued job that validates, saves and diffs the
 * new configuration, then tears down and rebuilds what the diff flags name. Overlay policy takes a
 * second path, where debounced requests schedule a cache update and configurePortGroups pushes the
 * overlay configuration through netManager and subscribes to link events, which request the next
 * round. Both paths meet in netManager, whose configured state decides whether port groups must be
 * set up first. The remaining code answers a port group query, rearms a periodic timer from cached
 * attributes and stores the agent tunnel's address.
 */
#include "map2/features/PlatformFeatureLinuxAgent.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "map2/cache/M2Cache.h"
#include "map2/client/M2Client.h"
#include "map2/client/M2MsgHandler.h"
#include "map2/feature/PluggablePeriodical.h"
#include "map2/feature/interfaces/NetworkMonitorFeature.h"
#include "map2/features/ReversiblePlatformJob.h"
#include "map2/platform/PlatformUpdater.h"
#include "map2/service/AppMgrEvents.h"
#include "map2/service/HipService.h"
#include "vantor-common/conn/M2Utils.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/ConfigUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/linux/LinuxNamespaces.h"
#include "vantor-common/qvl-basic/linux/NetlinkLinux.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/log/Summarize.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcMessage.h"

// Constructed during static initialization, so the constructor does no more than set up the RPC
// binding. Work that needs configuration files or the M2 client waits for initialize().
PlatformFeaturePluggableImpl PlatformFeaturePluggableImpl_ementation;

namespace {

BasicLog::Source* platformFeatureLinuxAgentLog() {
  // A function-local static is created on first use, so logging does not depend on the order in
  // which globals of different source files are constructed.
  static const std::shared_ptr<BasicLog::Source> src = BasicLog::make_logsource_instance("map2");
  return src.get();
}

constexpr int kDefaultActivityInterval = 300;
// Link present and operationally up (1), and bit 4, as the network monitor
// defines its event bits.
constexpr unsigned kNetworkEvents = 5;
constexpr uint32_t kDebounceSeconds = 2;

template <class I, class M>
auto call(M method) {
  return PluggableFeature<I>::getWrapper(method);
}

bool hasPrefix(const std::string& text, const char* prefix) {
  // Searching backwards from position 0 can match only at the start, so the rest of a long name is
  // not scanned. "hipbr0" has the prefix "hip", "xhip" does not.
  return text.rfind(prefix, 0) == 0;
}

// The agent tunnel's prefix from an IPv4 address and a dotted netmask; an
// invalid prefix for anything else. A mask that is no netmask would read as
// length 0, so it is checked on its own.
IPCidr agentTunnelPrefix(const std::string& address, const std::string& mask) {
  const IPAddress ip(address);
  const IPAddress netmask(mask);
  if (!ip.isValid() || ip.addressFamily() != AF_INET) return IPCidr();
  if (!netmask.isValid() || netmask.addressFamily() != AF_INET) return IPCidr();
  if (netmask.netmaskPrefixLength() == 0 && !(netmask == IPAddress(std::string("0.0.0.0")))) return IPCidr();
  return IPCidr(ip, netmask.netmaskPrefixLength());
}

// Returns a newly allocated entry and keeps no pointer to it, so the caller has to pass it on or
// free it. The prefix must already be checked, as its text is written unexamined.
JsonHash* staticIPv4Entry(const IPCidr& prefix) {
  auto* entry = new JsonHash();
  entry->add("addrfam", "ipv4");
  entry->add("proto", "static");
  entry->add("dns", new JsonArray());
  entry->add("ipaddr", prefix.toString());
  return entry;
}

}  // namespace

PlatformFeaturePluggableImpl::PlatformFeaturePluggableImpl()
    : portGroupsBinding("get_port_groups", [this](JsonRpcMessage* m) { handleGetPortGroups(m); }) {}

void PlatformFeaturePluggableImpl::initialize() {
  qvl::ScopedLock lock(mutex);
  QVL_LOG(platformFeatureLinuxAgentLog(), QVL_LOGLEVEL_INFO, "PlatformFeatureLinuxAgent::initialize");
  // Comes before getConfig() so that a host without a platform.json has an initial one, built
  // around the master interface named in hip.conf, by the time the configuration is read.
  if (!DeviceUtils::havePlatformConfig()) {
    QVL_LOG(platformFeatureLinuxAgentLog(), QVL_LOGLEVEL_INFO,
            "PlatformFeatureLinuxAgent::initialize creating initial platform.json");
    const std::string master =
        ConfigUtils::getConfigValue(DeviceUtils::getConfigPath("hip.conf"), "master_interface");
    vn_platform_file(master.c_str());
  }
  const std::shared_ptr<PlatformConfig> cfg = getConfig();
  netManager.initialize(cfg.get());
  const int interval = getActivityReportingInterval();
  if (interval > 0) setPeriodicInterval(interval);
  // Only queues a debounced request; the port groups are not configured inside this call, which
  // still holds the mutex.
  reconfigurePortGroups(false, "initial startup");
}

// ---- platform changes ----

void PlatformFeaturePluggableImpl::configurePlatform(const std::string& key, const JsonHash* message) {
  // The change is carried out later by the job queue, so returning from here says nothing about
  // success. The outcome is recorded on the job, and the captured this must still exist when the
  // job runs.
  auto* job = new ReversiblePlatformJob(key, changeTimeout);
  // The job's own copy: the caller's message is gone before the job runs.
  std::shared_ptr<const JsonHash> copy(message != nullptr ? message->clone() : new JsonHash());
  job->setConfigAction([this, copy](AsyncJob* j) {
    auto* platformJob = static_cast<ReversiblePlatformJob*>(j);
    PlatformChange change;
    const bool applied = applyPlatformChange(*copy, change);
    // Recorded before the result is looked at, so the job holds the flags and the reconnect
    // request whichever way the change ends.
    platformJob->setChangeFlags(change.flags);
    platformJob->setReconnectNeeded(change.reconnect);
    if (applied) return true;
    platformJob->setStatus(change.error);
    QVL_LOG(platformFeatureLinuxAgentLog(), QVL_LOGLEVEL_WARN,
            "PlatformFeatureLinuxAgent::configurePlatform refused")
        .add("error", change.error);
    return false;
  });
  JobQueue::getInstance()->addJob(job);
}

// Compares one key of two nodes, with absence counting as a value of its own. Missing on both
// sides is equal, missing on one side is different, so "bypass": false against no "bypass" at all
// is reported as a change.
bool PlatformFeaturePluggableImpl::compareJsonNode(const JsonNode* a, const JsonNode* b,
                                                   const std::string& key) {
  if (a == nullptr || b == nullptr) return a == b;
  const JsonNode* x = a->get(key);
  const JsonNode* y = b->get(key);
  if (x == nullptr || y == nullptr) return x == y;
  return *x == *y;
}

// Turns the differences between two configurations into a bit set that applyPlatformChange uses to
// choose its steps. Several bits can be set at once, and removed receives the port result that the
// teardown needs later.
int PlatformFeaturePluggableImpl::diffConfigs(const PlatformConfig& old, const PlatformConfig& fresh,
                                              std::vector<std::string>& removed) const {
  int flags = 0;
  if (PlatformConfig::portConfigChanged(old, fresh, removed)) flags |= QVL_PLATFORM_PORTS_CHANGED;
  if (PlatformConfig::linkConfigChanged(old, fresh, "device")) flags |= QVL_PLATFORM_OVERLAY_PG_CHANGED;
  if (PlatformConfig::linkConfigChanged(old, fresh, "shared")) flags |= QVL_PLATFORM_UNDERLAY_PG_CHANGED;
  // Bypass and routed-only shared links have port groups of their own.
  if (PlatformConfig::linkConfigChanged(old, fresh, "shared", [](const JsonNode* a, const JsonNode* b) {
        // True means the two links are equal for this purpose. A shared link whose bypass goes
        // from false to true therefore raises the overlay flag, although its role is not "device".
        return compareJsonNode(a, b, "bypass") && compareJsonNode(a, b, "l3_only");
      }))
    flags |= QVL_PLATFORM_OVERLAY_PG_CHANGED;
  return flags;
}

// Runs inside the job. Every check that can refuse the change comes before the first teardown, so
// a false return leaves the running port groups as they were. The order after that matters: tear
// down with the old configuration, apply the platform, then set up with the new one.
bool PlatformFeaturePluggableImpl::applyPlatformChange(const JsonHash& message, PlatformChange& change) {
  // Fetched before the new configuration is saved, so the diff has the previous state to compare
  // with.
  const std::shared_ptr<const PlatformConfig> old = getPlatformConfig();
  auto fresh = std::make_shared<PlatformConfig>();
  if (!fresh->load(message.getStringValue("config"))) {
    change.error = R"({"base":"invalid_json"})";
    return false;
  }
  if (!fresh->validate()) {
    change.error = fresh->getErrors();
    return false;
  }
  // Done ahead of both the save and the diff, so the file and the comparison see the same
  // normalized, sorted form.
  fresh->normalize();
  fresh->sortPorts();
  if (!fresh->save()) {
    // Nothing changed yet: applying a configuration that is not on file
    // would be undone by the next reading of it.
    QVL_LOG(platformFeatureLinuxAgentLog(), QVL_LOGLEVEL_ERROR,
            "PlatformFeatureLinuxAgent::configurePlatform cannot save platform.json");
    return false;
  }

  std::vector<std::string> removed;
  const int flags = diffConfigs(*old, *fresh, removed);
  change.flags = flags;
  char hex[16];
  // "0x", eight digits and the terminator need 11 bytes, so 16 are enough. Flags of 5 would print
  // as 0x00000005.
  std::snprintf(hex, sizeof hex, "0x%08x", static_cast<unsigned>(flags));
  QVL_LOG(platformFeatureLinuxAgentLog(), QVL_LOGLEVEL_DEBUG, "PlatformFeatureLinuxAgent::configurePlatform")
      .add("change_flags", hex);

  if ((flags & (QVL_PLATFORM_PORTS_CHANGED | QVL_PLATFORM_OVERLAY_PG_CHANGED)) != 0) {
    QVL_LOG(
        platformFeatureLinuxAgentLog(), QVL_LOGLEVEL_DEBUG,
        "PlatformFeatureLinuxAgent::configurePlatform: destroy overlay config (QVL_PLATFORM_PORTS_CHANGED | "
        "QVL_PLATFORM_OVERLAY_PG_CHANGED)");
    // Needs the old configuration, since the new one may no longer mention the port groups that
    // have to go. It precedes applyPlatform() so that they are gone before the platform beneath
    // them changes.
    netManager.tearDownPortGroups(old.get(), &removed);
  }
  if ((flags &
       (QVL_PLATFORM_PORTS_CHANGED | QVL_PLATFORM_UNDERLAY_PG_CHANGED | QVL_PLATFORM_HA_PG_CHANGED)) != 0) {
    QVL_LOG(platformFeatureLinuxAgentLog(), QVL_LOGLEVEL_DEBUG,
            "PlatformFeatureLinuxAgent::configurePlatform: apply platform (QVL_PLATFORM_PORTS_CHANGED | "
            "QVL_PLATFORM_UNDERLAY_PG_CHANGED | QVL_PLATFORM_HA_PG_CHANGED)");
    PlatformUpdater::getInstance()->applyPlatform(false);
    // Set only when ports or the platform side were touched; a change limited to overlay port
    // groups does not ask for a reconnect.
    change.reconnect = true;
  }
  // The second condition covers a host whose port groups were never set up: even a configuration
  // with no differences then leads to a setup attempt.
  if ((flags & (QVL_PLATFORM_PORTS_CHANGED | QVL_PLATFORM_OVERLAY_PG_CHANGED)) != 0 ||
      !netManager.isConfigured()) {
    QVL_LOG(
        platformFeatureLinuxAgentLog(), QVL_LOGLEVEL_DEBUG,
        "PlatformFeatureLinuxAgent::configurePlatform: schedule config update (QVL_PLATFORM_PORTS_CHANGED | "
        "QVL_PLATFORM_OVERLAY_PG_CHANGED)");
    netManager.setupPortGroups(*fresh, false);
    M2Client::getInstance()->getCache()->scheduleConfigUpdate(8, true);
  }
  // The flags are captured by value because the handler runs this after the function's locals are
  // gone. The service is looked up at that time too, and may be absent.
  M2MsgHandler::getInstance()->runAsync("HipService::platformUpdated", [flags](const JsonHash*) {
    QVL_LOG(platformFeatureLinuxAgentLog(), QVL_LOGLEVEL_DEBUG,
            "PlatformFeatureLinuxAgent::configurePlatform: platformUpdated");
    if (HipService* service = HipService::getInstance()) service->platformUpdated(flags);
  });
  return true;
}

// ---- port groups from the overlay configuration ----

void PlatformFeaturePluggableImpl::configurePortGroups(const JsonNode* overlayConfig) {
  // Held for the whole pass, which keeps it from interleaving with initialize() and
  // setAgentTunnelOverlayIP(), the other methods here that take this mutex.
  qvl::ScopedLock lock(mutex);
  const std::shared_ptr<PlatformConfig> cfg = getConfig();
  if (!netManager.isConfigured()) {
    // Setting up port groups can itself cause link events, and networkChanged would answer those
    // with another reconfiguration. The subscription is made again at the end of a complete pass.
    call<NetworkMonitorFeatureInterface> (&NetworkMonitorFeatureInterface::unsubscribe)("platform");
    netManager.setupPortGroups(*cfg, true);
    if (!netManager.isConfigured()) {
      // A refused platform.json, or one without links, was said where it
      // was read.
      const bool said = !cfg->isValid() || cfg->getLinks() == nullptr;
      QVL_LOG(platformFeatureLinuxAgentLog(), said ? QVL_LOGLEVEL_DEBUG : QVL_LOGLEVEL_ERROR,
              "Aborting policy configuration (port group setup failed)");
      return;
    }
  }
  // A missing configuration counts as unmanaged. The port groups set up above stay in place in
  // that case; only the policy is left out.
  const bool managed = overlayConfig != nullptr &&
                       overlayConfig->digBoolValue(M2Utils::makeVantorChannel("attributes") + "/managed");
  if (!managed) {
    QVL_LOG(platformFeatureLinuxAgentLog(), QVL_LOGLEVEL_DEBUG,
            "Velomar is unmanaged - will not set up policy")
        .add("json", overlayConfig != nullptr ? overlayConfig->toString() : std::string());
    return;
  }
  const std::shared_ptr<M2OverlayConfig> overlay = M2Client::getInstance()->getCache()->getM2OverlayConfig();
  if (!overlay) {
    QVL_LOG(platformFeatureLinuxAgentLog(), QVL_LOGLEVEL_ERROR,
            "configurePortGroups: M2 configuration not set");
    return;
  }
  if (!cfg->isValid()) {
    QVL_LOG(platformFeatureLinuxAgentLog(), QVL_LOGLEVEL_ERROR,
            "configurePortGroups() aborted (invalid platform.json)");
    return;
  }
  // Warnings in the overlay configuration do not stop the pass, unlike an invalid platform.json:
  // what is usable is still applied, and the log summarizes the warnings.
  if (!overlay->isValid()) {
    const std::string noun = "items";
    QVL_LOG(platformFeatureLinuxAgentLog(), QVL_LOGLEVEL_WARN,
            "configurePortGroups: M2 configuration invalid or incomplete")
        .add("warnings", BasicLog::Summarize(overlay->warnings, noun, 3));
  }
  netManager.configurePortGroups(*cfg, *overlay);
  if (!netManager.applyPortGroupSettings())
    QVL_LOG(platformFeatureLinuxAgentLog(), QVL_LOGLEVEL_WARN,
            "Port group settings could not be aplied successfully - will retry again");
  // Reached even when applying the settings failed, so that a later link event can bring about
  // another attempt. The name "platform" is the key that the unsubscribe above uses.
  call<NetworkMonitorFeatureInterface> (&NetworkMonitorFeatureInterface::subscribe)(
      "platform",
      [this](const std::string& ifname, int ifindex, unsigned events, const std::string& ns) {
        networkChanged(ifname, ifindex, events, ns);
      },
      kNetworkEvents);
}

void PlatformFeaturePluggableImpl::reconfigurePortGroups(bool force, const std::string&) {
  // Forced and ordinary requests are debounced under separate tags, so an ordinary one arriving
  // shortly after a forced one cannot replace it and lose the overlay refresh.
  const std::string tag = force ? "debounce::reconfigure_policy+" : "debounce::reconfigure_policy";
  M2MsgHandler::getInstance()->debounce(
      tag,
      [force](const JsonHash*) {
        M2::M2Cache* cache = M2Client::getInstance()->getCache();
        // The refresh has to come before the scheduling, so that the scheduled update works from
        // the renewed overlay configuration.
        if (force) cache->updateM2OverlayConfig();
        cache->scheduleConfigUpdate(8, false);
      },
      kDebounceSeconds);
}

void PlatformFeaturePluggableImpl::networkChanged(const std::string& ifname, int, unsigned events,
                                                  const std::string& ns) {
  // Lets "hip0" through but not "hipbr0" or "eth0". An event carrying neither bit of the mask is
  // dropped as well: 2 & 5 is 0, while 4 & 5 is 4.
  if (!hasPrefix(ifname, "hip") || hasPrefix(ifname, "hipbr") || (events & kNetworkEvents) == 0) return;
  bool operUp = false;
  try {
    // An empty name is the namespace the agent runs in.
    std::unique_ptr<LXNS::ScopedNamespace> in;
    if (!ns.empty()) in = std::make_unique<LXNS::ScopedNamespace>(ns, "networkChanged");
    // Opened after the namespace is entered, because a netlink socket belongs to the network
    // namespace in which it is created. Being declared later, it is also destroyed before the
    // namespace guard.
    Netlink netlink;
    Netlink::LinkInfo info;
    operUp = netlink.getLinkInfo(ifname, info) && info.up && info.running;
  } catch (const std::exception& e) {
    QVL_LOG(platformFeatureLinuxAgentLog(), QVL_LOGLEVEL_WARN, "networkChanged: cannot read the link")
        .add("ns", ns)
        .add("ifname", ifname)
        .add("error", e.what());
    return;
  }
  // The state is read afresh instead of being taken from the event, so a link that has gone down
  // again in the meantime triggers nothing. It must be both up and running.
  if (!operUp) return;
  QVL_LOG(platformFeatureLinuxAgentLog(), QVL_LOGLEVEL_DEBUG,
          "re-applying overlay M2 config because of network event")
      .add("ns", ns)
      .add("ifname", ifname);
  reconfigurePortGroups(false, "network event");
  if (HipService* service = HipService::getInstance()) service->bridgeUp();
}

// Sends one reply for each non-null message: either not ready, with a marker if waiting is
// pointless, or the list of port groups.
void PlatformFeaturePluggableImpl::handleGetPortGroups(JsonRpcMessage* message) {
  if (message == nullptr) return;
  if (!isConfigured()) {
    // A platform.json that was refused (said once where it was read) builds
    // no port group however long the daemon waits: it is told so, and ends.
    const bool refused =
        FileUtils::pathExists(DeviceUtils::getConfigPath("platform.json")) && !getConfig()->isValid();
    message->replyResult(refused ? R"({"ready":false,"platform_unusable":true})" : R"({"ready":false})");
    return;
  }
  std::ostringstream out;
  out << R"({"ready":true,"port_groups":[)";
  bool first = true;
  for (int id : getAllOverlayPortGroups(true)) {
    std::shared_ptr<PortGroup> group;
    // A listed id may have no port group behind it and is skipped. That is why the comma hangs on
    // a flag and not on the position: with ids 1, 2, 3 and nothing for 1, the output still starts
    // without a comma.
    if (!getPortGroup(id, group) || !group) continue;
    if (!first) out << ',';
    first = false;
    group->serializeJson(id, out);
  }
  out << "]}";
  message->replyResult(out.str());
}

// ---- activity timer ----

int PlatformFeaturePluggableImpl::getActivityReportingInterval() {
  std::unique_ptr<JsonNode> node(M2Client::getInstance()->getCache()->get(
      M2Utils::makeVantorChannel("attributes"), "device_activity", ""));
  if (node != nullptr && node->getType() == 0)
    return node->getBoolValue("enabled") ? node->getIntValue("seconds") : 0;
  QVL_LOG(platformFeatureLinuxAgentLog(), QVL_LOGLEVEL_DEBUG,
          "PlatformFeaturePluggableImpl::getActivityReportingInterval:: No device_activity found in M2 data. "
          "Will "
          "use default interval = 300s");
  return kDefaultActivityInterval;
}

void PlatformFeaturePluggableImpl::setPeriodicInterval(int interval) {
  QVL_LOG(platformFeatureLinuxAgentLog(), QVL_LOGLEVEL_TRACE,
          "PlatformFeaturePluggableImpl::getActivityReportingInterval ")
      .addInt("activity_reporting_interval", interval);
  // Zero and negative values both remove the timer. The check also protects the cast below, where
  // -1 would become 4294967295 seconds.
  if (interval < 1)
    PluggablePeriodical::remove(this);
  else
    PluggablePeriodical::add(this, static_cast<unsigned>(interval), std::string(), 0);
}

void PlatformFeaturePluggableImpl::reportActivity() {
  QVL_LOG(platformFeatureLinuxAgentLog(), QVL_LOGLEVEL_TRACE,
          "PlatformFeaturePluggableImpl::reportActivityifNeeded");
  // Read again on each tick, so a new interval in the cached attributes takes effect without a
  // restart. If it has become 0, the timer is removed and no further tick will pick up a later
  // change by itself.
  const int interval = getActivityReportingInterval();
  QVL_LOG(platformFeatureLinuxAgentLog(), QVL_LOGLEVEL_TRACE,
          "PlatformFeaturePluggableImpl::reportActivityifNeeded ")
      .addInt("activity_reporting_interval", interval);
  setPeriodicInterval(interval);
}

void PlatformFeaturePluggableImpl::configureActivityReporting(const JsonHash* object) {
  QVL_LOG(platformFeatureLinuxAgentLog(), QVL_LOGLEVEL_TRACE,
          "PlatformFeaturePluggableImpl::configureActivityReporting reporting_config ");
  const bool enabled = object != nullptr && object->getBoolValue("enabled");
  // A null object or a disabled one gives 0, which removes the timer.
  const int interval = enabled ? object->getIntValue("seconds") : 0;
  QVL_LOG(platformFeatureLinuxAgentLog(), QVL_LOGLEVEL_TRACE,
          "PlatformFeaturePluggableImpl::configureActivityReporting ")
      .addInt("m_fReportingEnabled", enabled ? 1 : 0)
      .addInt("activity_reporting_interval", interval);
  setPeriodicInterval(interval);
  // Reads the interval from the cache and sets the timer again, so when reporting is enabled the
  // cached value has the last word over the one passed in.
  if (enabled) reportActivity();
}

void PlatformFeaturePluggableImpl::doPeriodic(const std::string&) {
  QVL_LOG(platformFeatureLinuxAgentLog(), QVL_LOGLEVEL_TRACE, "PlatformFeaturePluggableImpl::doPeriodic");
  reportActivity();
}

// ---- agent-tunnel address ----

bool PlatformFeaturePluggableImpl::setAgentTunnelOverlayIP(const std::string& address,
                                                           const std::string& mask) {
  qvl::ScopedLock lock(mutex);
  QVL_LOG(platformFeatureLinuxAgentLog(), QVL_LOGLEVEL_TRACE,
          "setAgentTunnelOverlayIP: Setting device IP and mask. ");
  IPCidr prefix;
  if (!address.empty()) {
    prefix = agentTunnelPrefix(address, mask);
    if (!prefix.isValid()) {
      QVL_LOG(platformFeatureLinuxAgentLog(), QVL_LOGLEVEL_ERROR,
              "setAgentTunnelOverlayIP:Invalid overlay IP and mask. ");
      return false;
    }
  }
  // Only a checked address with its mask, or nothing at all, reaches the
  // settings file the daemon reads: an empty address clears the mask too.
  const std::string mask_ = address.empty() ? std::string() : mask;
  const std::string settings = DeviceUtils::getDefaultConfigFullName();
  // Both values are compared first, so repeating the same address does not rewrite the settings
  // file. The notification below is sent either way.
  if (ConfigUtils::getConfigValue(settings, "device_ip") != address ||
      ConfigUtils::getConfigValue(settings, "device_mask") != mask_) {
    ConfigUtils::setConfigValue(settings, "device_ip", address);
    ConfigUtils::setConfigValue(settings, "device_mask", mask_);
  }
  if (AppMgrEventsInterface* sink = AppMgrEventsInterface::get()) sink->AgentOverlayIPChanged();

  // A separate copy loaded from file, so the edits below do not alter the shared configuration
  // that getConfig() hands out to others. The links belong to this object and are valid only while
  // it lives.
  PlatformConfig cfg;
  cfg.load();
  if (!cfg.isValid()) return false;
  JsonArray* links = cfg.getLinks();
  if (links == nullptr) return false;
  bool result = false;
  for (JsonNode* node : *links) {
    JsonHash* link = node == nullptr ? nullptr : node->asObject();
    if (link == nullptr || link->getStringValue("role") != "device" || !link->getBoolValue("agent_tunnel"))
      continue;
    const int id = link->getIntValue("id");
    auto* configs = new JsonArray();
    // Without an address the array stays empty, and that is how the static entry disappears from
    // the link.
    if (prefix.isValid()) configs->push_back(staticIPv4Entry(prefix));
    link->add("ip_configs", configs);
    // Saved before the port group is looked up, so the address is on file even when no group
    // exists yet.
    cfg.save();
    if (id < 1) return false;
    std::shared_ptr<PortGroup> group;
    if (getPortGroup(id, group) && group) {
      std::vector<IPCidr> addrs;
      // With an empty address the list stays empty, and passing it on to setIpSet() clears the
      // overlay addresses.
      if (!address.empty() && !mask_.empty()) addrs.push_back(prefix);
      call<PlatformFeatureInterface> (&PlatformFeatureInterface::publishConfig)();
      // A reconfiguration is requested only if setIpSet() returns true. It is not forced, so it
      // goes without a refresh of the overlay configuration.
      if (group->setIpSet(addrs, "overlay"))
        call<PlatformFeatureInterface> (&PlatformFeatureInterface::reconfigurePortGroups)(
            false, "agent overlay IP changed");
      result = true;
    }
    // Only the first device link marked as agent tunnel is handled; further ones keep their
    // ip_configs.
    break;
  }
  return result;
}
