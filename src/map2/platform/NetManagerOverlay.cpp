// The network manager's overlay configuration of its port groups: the
// addresses, routes, local devices and port forwards of each group from one
// overlay IP configuration pass, their application to the dirty groups,
// the firewall reload and the device-to-group map for the daemon.
#include <sstream>
#include <stdexcept>

#include "map2/client/HipConfigFifoWriter.h"
#include "map2/feature/interfaces/PlatformFeature.h"
#include "map2/platform/LinuxNetManager.h"
#include "map2/platform/OverlayIPConfig.h"
#include "map2/platform/PortGroupLog.h"
#include "map2/service/HipService.h"
#include "vantor-common/qvl-basic/core/Mutex.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"

namespace {

void requestReapply() {
  PluggableFeature<PlatformFeatureInterface>::getWrapper (
      &PlatformFeatureInterface::reApplyPortGroupSettings)();
}

std::vector<Route> listOf(const OverlayIPConfig::RouteSets& sets, int pg) {
  std::vector<Route> out;
  auto it = sets.find(pg);
  if (it == sets.end()) return out;
  for (const auto& entry : it->second) out.push_back(entry.second);
  return out;
}

std::string text(const SockAddr& a) {
  std::ostringstream out;
  out << a;
  return out.str();
}

}  // namespace

void LinuxNetManager::configurePortGroups(const PlatformConfig& config, const M2OverlayConfig& overlay) {
  qvl::ScopedLock lock(mutex);
  bypassHostIds.clear();
  for (const auto& [name, host] : overlay.bypassHosts) {
    if (host) bypassHostIds[name] = host->id;
  }
  try {
    OverlayIPConfig ip;
    ip.createConfig(config, dhcpClient, overlay, deviceMap, deviceAddrIndex);
    ip.addMiscAddrs(miscAddrs);
    if (ip.valid) {
      for (const auto& [pg, group] : portGroups) {
        std::vector<IPCidr> lsi, addrs;
        if (auto it = ip.ovl_addrs.find(pg); it != ip.ovl_addrs.end()) {
          for (const auto& [key, prefix] : it->second)
            (key == "_lsi" || key == "_lsi6" ? lsi : addrs).push_back(prefix);
        }
        if (!lsi.empty()) group->setIpSet(lsi, "_lsi");
        group->setIpSet(addrs, "overlay");
        group->setRouteSet(listOf(ip.lsi_routes, pg), "_lsi");
        group->setRouteSet(listOf(ip.custom_routes, pg), "overlay");
        group->setRouteSet(listOf(ip.local_routes, pg), "local");
        group->setRouteSet(listOf(ip.remote_routes, pg), "remote");

        std::vector<DeviceMappingInfo> selected;
        std::map<PortForwardSource, SockAddr> forwards;
        for (const auto& [key, device] : deviceMap) {
          const bool here = device.port_groups.empty() || device.matchesLink(pg);
          if (here && (device.public_ip != device.private_ip ||
                       (device.mac_lockdown && device.mac.isValid()) || device.nat_bcast))
            selected.push_back(device);
          // Forwards reach a device that sits behind another group.
          if (portGroups.size() < 2 || here) continue;
          for (const auto& [source, port] : device.port_forwards) {
            const SockAddr target(key.address(), port);
            auto [at, added] = forwards.emplace(source, target);
            if (!added)
              QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_WARN,
                      "LinuxNetManager::configurePortGroups conflicting port forwards, ignoring")
                  .add("src", source)
                  .add("ip", key.address())
                  .add("port", port)
                  .add("existing", text(at->second));
          }
        }
        group->setLocalDeviceFeaturesSet(selected, "device");
        group->setPortForwards(forwards);
        group->setIsBypassGateway(overlay.isBypassGateway());
        group->setDirty(true);
      }
      HipConfigFifoWriter::getInstance()->portGroupMapping(deviceMap, &config);
    }
    externalize(config);
  } catch (const std::exception& e) {
    QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_ERROR, "LinuxNetManager::configurePortGroups exception")
        .add("error", e.what());
  }
}

bool LinuxNetManager::applyPortGroupSettings() {
  qvl::ScopedLock lock(mutex);
  if (!configured) {
    QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_WARN, "applyPortGroupSettings: port groups not set up");
    return false;
  }
  bool failed = false;
  for (const auto& [pg, group] : portGroups) {
    if (!group->isDirty()) continue;
    try {
      group->configure();
      group->setDirty(false);
    } catch (const unprovisioned_exception& e) {
      failed = true;
      QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "Failed to apply port group settings")
          .add("link_id", pg)
          .add("error", e.what());
    } catch (const std::exception& e) {
      // A prefix tree's invalid_argument is as much this group's failure as
      // a failed command: it is retried, the others go on.
      failed = true;
      QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_ERROR, "Failed to apply port group settings")
          .add("link_id", pg)
          .add("error", e.what());
    }
  }
  if (failed) requestReapply();
  return !failed;
}

void LinuxNetManager::reloadOverlayFirewall() {
  qvl::ScopedLock lock(mutex);
  for (const auto& [pg, group] : portGroups) {
    try {
      group->configure();
      if (group->getNamespace() != "default") {
        QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_DEBUG,
                "reloadOverlayFirewall flushing conntrack states");
        // Writing to the table empties it; a failure is runCmd's to report.
        group->inNamespace([] { DeviceUtils::runCmd("echo > /proc/net/nf_conntrack", true, nullptr); });
      }
      group->setDirty(false);
    } catch (const unprovisioned_exception& e) {
      QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_DEBUG,
              "Failed setting up namespace for device port group")
          .add("link_id", pg)
          .add("error", e.what());
    } catch (const std::exception& e) {
      group->setDirty(true);
      QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_ERROR,
              "Error setting up namespace for device port group")
          .add("link_id", pg)
          .add("error", e.what());
    }
    if (group->isDirty()) requestReapply();
  }
}

// Without `mutex`: the features' answers ask about the groups.
void LinuxNetManager::notifyOverlayConfig() {
  if (HipService* service = HipService::getInstance()) service->bridgeUp();
}

void LinuxNetManager::generatePortGroupMapping(const PlatformConfig* platform) {
  qvl::ScopedLock lock(mutex);
  HipConfigFifoWriter::getInstance()->portGroupMapping(deviceMap, platform);
}
