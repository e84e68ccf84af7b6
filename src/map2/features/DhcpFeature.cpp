/*
 * Keeps one DhcpConfig per overlay port group in a map and brings each group's dnsmasq into line
 * with it. Settings arrive as a JSON array through configureDhcp, or through reload, which empties
 * the map and reads them back from the configuration cache; updateConfig then checks and applies
 * them entry by entry. These methods call one another with the mutex held, which is why it has to
 * be recursive. An entry is disabled and configured before it is erased, because dropping it from
 * the map would not stop its process.
 */
#include "map2/features/DhcpFeature.h"

#include <memory>
#include <set>
#include <vector>

#include "map2/cache/M2Cache.h"
#include "map2/client/M2Client.h"
#include "map2/feature/interfaces/HipConfigFeature.h"
#include "map2/feature/interfaces/PlatformFeature.h"
#include "map2/service/HipService.h"
#include "vantor-common/conn/M2Utils.h"
#include "vantor-common/qvl-basic/core/Mutex.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"

DhcpFeaturePluggableImpl DhcpFeaturePluggableImpl_ementation;

namespace {

BasicLog::Source* dhcpFeatureLog() {
  static const std::shared_ptr<BasicLog::Source> src = BasicLog::make_logsource_instance("map2");
  return src.get();
}

constexpr unsigned kHaMember = RUN_MODE_HA_PRIMARY | RUN_MODE_HA_SECONDARY;

}  // namespace

bool DhcpFeaturePluggableImpl::standby() const {
  const HipService* service = HipService::getInstance();
  return service != nullptr && service->isStandby();
}

std::map<int, DhcpConfig> DhcpFeaturePluggableImpl::configs() const {
  qvl::ScopedLock lock(mutex);
  return dhcpConfigs;
}

void DhcpFeaturePluggableImpl::configureDhcp(const JsonNode* settings) {
  if (standby()) return;
  qvl::ScopedLock lock(mutex);
  std::set<int> listed;
  const bool objectForm = settings != nullptr && settings->getType() == 0;
  if (settings != nullptr && settings->getType() == 2) {
    const JsonArray* entries = settings->asArray();
    for (size_t i = 0; i < entries->size(); ++i) {
      const JsonNode* node = (*entries)[static_cast<unsigned>(i)];
      const JsonHash* entry = node != nullptr ? node->asObject() : nullptr;
      if (entry == nullptr) continue;
      // Recorded before updateConfig runs, so an entry refused for an invalid field still counts
      // as listed and the sweep below leaves its running instance alone.
      listed.insert(DhcpConfig::getPortGroupID(entry));
      updateConfig(entry);
    }
  } else if (objectForm) {
    QVL_LOG(dhcpFeatureLog(), QVL_LOGLEVEL_ERROR, "2.1 DHCP config is no longer supported");
  } else {
    clearDhcpConfig();
  }
  // Sweeps out groups the array no longer names: with 3, 5 and 7 stored and 3 and 7 listed, 5 is
  // stopped and erased.
  for (auto it = dhcpConfigs.begin(); it != dhcpConfigs.end();) {
    if (listed.count(it->first) != 0) {
      ++it;
      continue;
    }
    it->second.disable();
    it->second.configure();
    it = dhcpConfigs.erase(it);
  }
  if (!objectForm) sendPassthrough();
}

void DhcpFeaturePluggableImpl::updateConfig(const JsonHash* entry) {
  qvl::ScopedLock lock(mutex);
  const int id = DhcpConfig::getPortGroupID(entry);
  // For a new id this adds a disabled default entry, so the comparison and the isEnabled test
  // below need no first-time case.
  DhcpConfig& stored = dhcpConfigs[id];
  DhcpConfig wanted(entry);
  // dnsmasq reads its file as root: a field that is not of its kind could
  // add directives. The running instance stays as it was.
  const std::string invalid = wanted.invalidField();
  if (!invalid.empty()) {
    QVL_LOG(dhcpFeatureLog(), QVL_LOGLEVEL_ERROR, "Overlay DHCP config refused")
        .add("pg_id", id)
        .add("field", invalid);
    return;
  }
  // Sending the same settings again ends here and does not restart dnsmasq.
  if (wanted == stored) return;
  if (stored.isEnabled()) {
    stored.disable();
    stored.configure();
  }
  stored = wanted;
  stored.configure();
}

void DhcpFeaturePluggableImpl::clearDhcpConfig() {
  qvl::ScopedLock lock(mutex);
  for (auto& [id, config] : dhcpConfigs) {
    if (!config.isEnabled()) continue;
    config.disable();
    config.configure();
  }
  dhcpConfigs.clear();
}

void DhcpFeaturePluggableImpl::reload() {
  qvl::ScopedLock lock(mutex);
  // Clearing comes before the standby check, so a member that has just become standby stops its
  // instances and then applies nothing.
  clearDhcpConfig();
  if (standby()) return;
  M2Client* client = M2Client::getInstance();
  if (client == nullptr) return;
  const std::string channel = M2Utils::makeVantorChannel("attributes");
  std::unique_ptr<JsonNode> settings(client->getCache()->get(channel, "dhcp_settings", ""));
  // The second key is read only when the first lookup returns no node; a JSON null under the first
  // key ends in nothing being applied.
  if (settings == nullptr) settings.reset(client->getCache()->get(channel, "dhcp", ""));
  if (settings != nullptr && !settings->isNull()) configureDhcp(settings.get());
}

void DhcpFeaturePluggableImpl::reload(const Settings&, const PlatformConfig*) {
  reload();
}

void DhcpFeaturePluggableImpl::factoryReset() {
  clearDhcpConfig();
}

void DhcpFeaturePluggableImpl::platformUpdated(int flags, const PlatformConfig*) {
  if ((flags & QVL_PLATFORM_OVERLAY_PG_CHANGED) != 0) reload();
}

void DhcpFeaturePluggableImpl::runModeChanged(unsigned oldMode, unsigned newMode) {
  const bool wasMember = (oldMode & kHaMember) != 0;
  const bool isMember = (newMode & kHaMember) != 0;
  const bool wasActive = (oldMode & RUN_MODE_HA_ACTIVE) != 0;
  const bool isActive = (newMode & RUN_MODE_HA_ACTIVE) != 0;
  // The active bit counts only for an HA member: a primary that gains it reloads, while a node
  // outside HA whose active bit flips does not.
  if (wasMember == isMember && (!isMember || wasActive == isActive)) return;
  QVL_LOG(dhcpFeatureLog(), QVL_LOGLEVEL_INFO,
          "HA configuration added or removed - reloading overlay DHCP config");
  reload();
}

void DhcpFeaturePluggableImpl::bridgeUp() {
  qvl::ScopedLock lock(mutex);
  sendPassthrough();
}

void DhcpFeaturePluggableImpl::sendPassthrough() const {
  std::vector<std::pair<int, int>> pairs;
  // Rebuilt from the whole map on each call, so the full list is sent rather than a change; an
  // empty map sends an empty list.
  for (const auto& [id, config] : dhcpConfigs) config.collectPassthroughCfg(pairs);
  PluggableFeature<HipConfigFeatureInterface>::getWrapper (
      &HipConfigFeatureInterface::configureDhcpPassthrough)(pairs);
}
