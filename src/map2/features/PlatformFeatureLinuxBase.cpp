/*
 * Loads "platform.json", keeps the parsed result and answers port-group questions, largely by
 * passing them to the network manager. getConfig does the loading here, and tear-down, publication
 * and the fallback lookups go through it, so a changed file is picked up at the next call. Those
 * paths take `mutex` first and `configMutex` inside getConfig. reload runs tear-down, the derived
 * class's initialize and a rebuild request, in that order. The publications build a JSON tree and
 * give it to the current manager connection, or drop it when there is none.
 */
#include "map2/features/PlatformFeatureLinuxBase.h"

#include <sys/sysinfo.h>

#include <memory>
#include <string>
#include <vector>

#include "map2/client/M2Client.h"
#include "map2/conn/M2Connection.h"
#include "map2/feature/PBEventBuilder.h"
#include "map2/feature/interfaces/HipConfigFeature.h"
#include "map2/features/ReversiblePlatformJob.h"
#include "vantor-common/conn/M2Utils.h"
#include "vantor-common/qvl-basic/core/TextConversions.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/RawJson.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/rpc/JsonMessage.h"
#include "vantor-common/qvl-basic/time/Clock.h"
#include "vantor-common/qvl-basic/time/timeutils.h"

namespace {

// The static shared pointer is filled on the first call and keeps the source alive, so the raw
// pointer stays usable between calls.
BasicLog::Source* platformFeatureLinuxBaseLog() {
  static const std::shared_ptr<BasicLog::Source> src = BasicLog::make_logsource_instance("map2");
  return src.get();
}

// Takes `data`, also when there is no connection to take it.
void publishOnDeviceChannel(JsonHash* data, int flags) {
  M2Connection* conn = M2Client::currentConnection();
  if (conn == nullptr) {
    delete data;
    return;
  }
  conn->publish(M2Utils::makeVantorChannel("yrd_publish"), data, flags);
}

}  // namespace

std::shared_ptr<PlatformConfig> PlatformFeatureLinuxBase::getConfig() {
  const std::string path = DeviceUtils::getConfigPath("platform.json");
  // Held over the check, the load and the swap, so `config` and `configTime` change together and
  // two callers cannot load the same change twice.
  qvl::ScopedLock lock(configMutex);
  if (!FileUtils::pathExists(path)) {
    config = std::make_shared<PlatformConfig>();
    // Time 0 stands for no file, so a file that appears later differs from it and is loaded.
    configTime = 0;
    return config;
  }
  const uint64_t modified = static_cast<uint64_t>(FileUtils::getFileModifiedDate(path));
  // The test is for a different time, not a later one: with 2000 cached, a file put back with time
  // 1000 is loaded too.
  if (modified != configTime) {
    auto fresh = std::make_shared<PlatformConfig>();
    // A file that does not parse, or whose types cannot be read, leaves an
    // empty, invalid configuration: no port group is built from it. One that
    // only breaks the schema is said and used.
    fresh->loadChecked();
    // The pointer is swapped and the old object left alone, so a caller still holding it keeps a
    // consistent snapshot. The time is stored whatever loadChecked made of the file, so a bad file
    // is not parsed again until its time changes.
    config = std::move(fresh);
    configTime = modified;
  }
  return config;
}

// Hands out the cached object itself, as const: readers share it and must not edit it.
std::shared_ptr<const PlatformConfig> PlatformFeatureLinuxBase::getPlatformConfig() {
  return getConfig();
}

RawJson* PlatformFeatureLinuxBase::getPlatformConfigJson() {
  return new RawJson(getConfig()->toString());
}

bool PlatformFeatureLinuxBase::isConfigured() const {
  return netManager.isConfigured();
}

bool PlatformFeatureLinuxBase::applyPortGroupSettings() {
  return netManager.applyPortGroupSettings();
}

void PlatformFeatureLinuxBase::tearDownPortGroups() {
  // The mutex is recursive, so a pass that already holds it may call this. The local shared
  // pointer keeps the configuration alive during the call even if another thread's getConfig
  // replaces the cached one.
  qvl::ScopedLock lock(mutex);
  const std::shared_ptr<PlatformConfig> cfg = getConfig();
  netManager.tearDownPortGroups(cfg.get(), nullptr);
}

void PlatformFeatureLinuxBase::connected() {
  ReversiblePlatformJob::reportRollBack();
}

void PlatformFeatureLinuxBase::reloadOverlayFirewall() {
  netManager.reloadOverlayFirewall();
}

void PlatformFeatureLinuxBase::initialize(const std::map<std::string, std::string>& settings,
                                          const PlatformConfig*) {
  int seconds = 0;
  // The sign is checked because `changeTimeout` is unsigned: -1 would turn into 4294967295
  // seconds. "45" gives 45 and "0" gives 0, while "-5" or text that is no number leaves the value
  // as it was, 180 at first. It is set before the derived class's start-up runs.
  if (const auto it = settings.find("platform_config_timeout");
      it != settings.end() && parse_decimal32(seconds, it->second) && seconds >= 0)
    changeTimeout = static_cast<unsigned>(seconds);
  initialize();
}

void PlatformFeatureLinuxBase::reload(const std::map<std::string, std::string>&, const PlatformConfig*) {
  reload();
}

void PlatformFeatureLinuxBase::factoryReset() {
  reload();
}

// The old port groups go first, so that start-up does not begin on top of them. The rebuild is
// only requested here and runs later, after the settling delay; `force` is false, so the overlay
// model is not rebuilt before it.
void PlatformFeatureLinuxBase::reload() {
  tearDownPortGroups();
  initialize();
  reconfigurePortGroups(false, "reload");
  // The daemon has taken the old port groups ("ovl_info"): it must start
  // again to take the new ones.
  if (FileUtils::pathExists(DeviceUtils::getStatePath("ovl_info")))
    PluggableFeature<HipConfigFeatureInterface>::getWrapper (&HipConfigFeatureInterface::restartHIP)();
}

void PlatformFeatureLinuxBase::notify(const std::string&) {
  // A notification that comes before the network manager is configured is dropped, not kept for
  // later. The name is ignored, so each notification takes the same two steps.
  if (!netManager.isConfigured()) return;
  netManager.notifyOverlayConfig();
  const std::shared_ptr<const PlatformConfig> platform = getPlatformConfig();
  netManager.generatePortGroupMapping(platform.get());
}

void PlatformFeatureLinuxBase::publishConfig() {
  if (DeviceUtils::isDirigon()) return;
  qvl::ScopedLock lock(mutex);
  const std::shared_ptr<PlatformConfig> cfg = getConfig();
  if (!cfg->isValid()) {
    QVL_LOG(platformFeatureLinuxBaseLog(), QVL_LOGLEVEL_WARN, "Invalid or non-existent PlatformConfig");
    return;
  }
  auto* data = new JsonHash();
  // A clone goes into the message because publishOnDeviceChannel gives the tree away or deletes
  // it, while the original still belongs to the shared cached configuration.
  data->add("platform_config", cfg->asJson().clone());
  publishOnDeviceChannel(data, QVL_M2_TRACK_REPLY);
}

void PlatformFeatureLinuxBase::publishLastboot(const JsonMessage& message) {
  const std::string reason = message.getStringValue("reason");
  auto* record = new JsonHash();
  record->add("reason", reason);
  const long now = static_cast<long>(qvl::currentClock().wallTicks());
  struct sysinfo info {};
  if (::sysinfo(&info) == 0) {
    std::string booted;
    // `now` is in microseconds and the uptime in seconds, hence the factor: an uptime of 3600 s
    // takes 3,600,000,000 off `now`. When sysinfo fails, "initial_time" is left out and the reason
    // is still published.
    standard_timestamp(booted, now - static_cast<long>(info.uptime) * 1'000'000L, true, ' ');
    record->add("initial_time", booted);
  }
  auto* data = new JsonHash();
  data->add("vantor_lastboot", record);
  publishOnDeviceChannel(data, QVL_M2_TRACK_REPLY | QVL_M2_RESEND);
  // The event is raised whether or not the message above found a connection, and carries the same
  // `now` that the boot time was worked out from.
  PBEventBuilder(VelomarEvent_Type_system, "boot", VelomarEvent_Severity_info, now)
      .set(VLEvent::misc, "reason=" + reason);
}

std::string PlatformFeatureLinuxBase::getFirstInterfaceName(int portGroup) {
  qvl::ScopedLock lock(mutex);
  std::shared_ptr<PortGroup> group;
  // A port group that already exists answers first; the configuration is consulted only when there
  // is none, for instance before the first set-up.
  if (netManager.getPortGroup(portGroup, group) && group) return group->getPrimaryInterface().ifname;
  const std::shared_ptr<PlatformConfig> cfg = getConfig();
  if (!cfg->isValid()) {
    QVL_LOG(platformFeatureLinuxBaseLog(), QVL_LOGLEVEL_ERROR,
            "getFirstInterfaceName: invalid platform.json");
    return std::string();
  }
  std::vector<LinkConfig> links;
  cfg->getLinks(links);
  for (const LinkConfig& link : links) {
    if (link.getID() != portGroup) continue;
    // The first link with this number decides, and later ones with the same number are not looked
    // at. Its bridge name is preferred, and the link's own interface name serves when it has no
    // bridge name.
    std::string name = LinuxNetManager::bridgeInterfaceName(*cfg, link);
    return name.empty() ? link.getIfName() : name;
  }
  return std::string();
}

int PlatformFeatureLinuxBase::getDefaultOverlayPortGroup() {
  qvl::ScopedLock lock(mutex);
  const std::shared_ptr<PlatformConfig> cfg = getConfig();
  std::vector<const JsonNode*> links;
  cfg->asJson().digAll("links[role=device]", links);
  // -1 means that no candidate was found yet, and it is also the result when the list is empty.
  // With links 1 (disabled), 2 and 3, the answer is 2; if link 3 has "agent_tunnel", the loop
  // still reaches it and returns 3. The nodes point into `cfg`, which has to outlive the loop.
  int candidate = -1;
  for (const JsonNode* node : links) {
    const JsonHash* link = node == nullptr ? nullptr : node->asObject();
    if (link == nullptr) continue;
    if (link->getBoolValue("agent_tunnel")) return link->getIntValue("id");
    if (candidate < 0 && !link->getBoolValue("disabled")) candidate = link->getIntValue("id");
  }
  return candidate;
}

// Taking `mutex` in this forward or those below would make a query wait for a running
// configuration pass, which can deadlock when the asking thread holds the cache's lock.
std::string PlatformFeatureLinuxBase::getNamespace(const std::string& interfaceName) {
  return netManager.getNamespace(interfaceName);
}

std::vector<int> PlatformFeatureLinuxBase::getAllOverlayPortGroups(bool all) {
  return netManager.getAllOverlayPortGroups(all);
}

std::vector<int> PlatformFeatureLinuxBase::getOverlayPortGroupsForDevice(IPCidr device) {
  return netManager.getPortGroupsForDevice(device);
}

std::vector<int> PlatformFeatureLinuxBase::getOverlayPortGroupsForCIDR(IPCidr cidr) {
  return netManager.getPortGroupsForCIDR(cidr);
}

int PlatformFeatureLinuxBase::getPortGroupByInterface(const std::string& interfaceName, std::string& role) {
  return netManager.getPortGroupByInterface(interfaceName, role);
}

std::shared_ptr<PortGroup> PlatformFeatureLinuxBase::getPortGroupByNetNS(const std::string& netns) {
  return netManager.getPortGroupByNetNS(netns);
}

bool PlatformFeatureLinuxBase::getLanProcNetNS(std::string& netns) {
  return netManager.getLanProcNetNS(netns);
}

bool PlatformFeatureLinuxBase::getPortGroupRole(int portGroup, std::string& role) {
  return netManager.getPortGroupRole(portGroup, role);
}

// getFirstInterfaceName tests both the result and the pointer before it uses the group. The
// pointer shares ownership, so a group obtained here stays alive in the caller's hands after the
// network manager lets go of it.
bool PlatformFeatureLinuxBase::getPortGroup(int portGroup, std::shared_ptr<PortGroup>& out) {
  return netManager.getPortGroup(portGroup, out);
}

bool PlatformFeatureLinuxBase::getPortGroups(std::vector<std::shared_ptr<PortGroup>>& out) {
  return netManager.getPortGroups(out);
}

bool PlatformFeatureLinuxBase::getDHCPBinding(int portGroup, DHCPClient::Binding& binding) {
  return netManager.getDHCPBinding(portGroup, binding);
}
