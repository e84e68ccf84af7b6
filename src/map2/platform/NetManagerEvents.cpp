// What other components tell the network manager: extra addresses of a port
// group, the resolved addresses of bypass destinations and DHCP bindings.
#include "map2/client/M2MsgHandler.h"
#include "map2/feature/PluggableFeature.h"
#include "map2/feature/interfaces/AgileDevicesFeature.h"
#include "map2/feature/interfaces/BypassFeature.h"
#include "map2/feature/interfaces/PlatformFeature.h"
#include "map2/platform/LinuxNetManager.h"
#include "map2/platform/NetManagerCache.h"
#include "map2/platform/PortGroupLog.h"
#include "vantor-common/conn/M2Utils.h"
#include "vantor-common/qvl-basic/core/Mutex.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/time/timeutils.h"

namespace {

// The retry path after a failed configure: callers leave the group marked dirty and then ask the
// platform feature to apply the port group settings again.
void reApplyLater() {
  PluggableFeature<PlatformFeatureInterface>::getWrapper (
      &PlatformFeatureInterface::reApplyPortGroupSettings)();
}

IPCidr hostPrefix(const IPAddress& a) {
  return IPCidr(a, a.addressFamily() == AF_INET ? 32 : 128);
}

}  // namespace

// Passes a sighting through a row of filters and publishes one "discovery" event if it survives
// them all. `index` is the group's port group index, not its key in `portGroups`, so it has to be
// translated first. The lock is held until the event has been handed over.
void LinuxNetManager::publishDeviceDiscovery(int index, const std::string& iface, const std::string& physdev,
                                             const std::string& mac, const std::string& ip) {
  const IPAddress address(ip);
  if (!address.isValid()) return;
  qvl::ScopedLock lock(mutex);
  std::string reportedMac = mac;
  if (index < 1) {
    QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_WARN, "No port group found for device activity")
        .add("device_ip", ip)
        .addInt("port_group_idx", index);
    return;
  }
  // Stays 0 when no group has this index; the sighting is then looked up under 0 and the event
  // carries no "port_group_id".
  int groupId = 0;
  for (const auto& [id, group] : portGroups) {
    if (group->getPortGroupIndex() != index) continue;
    groupId = id;
    // The group's own interface seen through a bridge port: no device MAC.
    if (!physdev.empty() && group->getPrimaryInterface().hwaddr == MACAddress(mac)) reportedMac.clear();
  }
  // Two lookups lead to the record: the group's own address tree turns the address into a
  // `deviceMap` key, and that key finds the entry. An id of 0 from here on means a device that is
  // not on record.
  long deviceId = 0;
  auto tree = deviceAddrIndex.find(groupId);
  if (tree != deviceAddrIndex.end()) {
    auto priv = tree->second.find(address);
    if (priv != tree->second.end()) {
      auto entry = deviceMap.find(priv->second);
      if (entry != deviceMap.end()) {
        // A device with a MAC on record is watched by the lock-down instead.
        if (entry->second.mac != MACAddress::ZERO) return;
        deviceId = entry->second.id;
      }
    }
  }
  if (address.isAddrUnspecified() || address.isLoopBack() || address.isLinkLocal() || !address.isUnicast())
    return;
  NetManagerCacheReader* cache = netManagerCache();
  if (cache == nullptr) return;
  const std::string channel = M2Utils::makeVantorChannel("attributes");
  if (!cache->getBoolValue(channel, "device_auto_detect")) return;
  // A known device is reported from whichever group it appears in. An unknown one needs its
  // group's id in the "device_auto_detect_pgs" list, so an empty list silences unknown devices
  // altogether.
  if (deviceId <= 0) {
    const std::vector<long> groups = cache->getNumberArray(channel, "device_auto_detect_pgs");
    if (std::find(groups.begin(), groups.end(), groupId) == groups.end()) return;
  }
  JsonHash event;
  event.add("event_type", "discovery");
  event.add("vnuid", DeviceUtils::getQTF_UID());
  std::string ts;
  standard_timestamp(ts, current_time_usec1970(), true, ' ');
  event.add("ts", ts);
  auto* device = new JsonHash;
  device->add("ip", address.toString());
  device->add("mac", reportedMac);
  device->add("iface", iface);
  // Fields without a value are left out instead of being sent as 0 or as empty text, so a receiver
  // must treat them as optional.
  if (deviceId > 0) device->add("device_id", deviceId);
  if (groupId != 0) device->add("port_group_id", groupId);
  if (!physdev.empty()) device->add("physdev", physdev);
  auto* devices = new JsonArray;
  devices->push_back(device);
  event.add("devices", devices);
  cache->publishDeviceEvents(event);
}

// Finds the address to report by walking `deviceMap` for the id; the first entry that matches is
// used and the rest are ignored. Id 0 is refused because entries without a device, such as those
// resolvedIP adds for unknown names, carry it too.
void LinuxNetManager::publishMaclockdownViolation(long id, const std::string&, const std::string& mac) {
  if (id == 0) return;
  qvl::ScopedLock lock(mutex);
  for (const auto& [prefix, info] : deviceMap) {
    if (info.id != id) continue;
    if (NetManagerCacheReader* cache = netManagerCache())
      cache->publishMaclockdownViolation(id, prefix.address().toString(), mac);
    return;
  }
}

// Shared body of addMiscIP and removeMiscIP: stores the addresses under `tag` and configures the
// group at once, under the lock. An id without a port group is ignored silently. An unprovisioned
// group is only logged at DEBUG: its dirty mark stays as it was and no retry is requested.
void LinuxNetManager::setMiscIPs(const char* operation, const std::string& tag,
                                 const std::vector<IPCidr>& addrs, int id) {
  qvl::ScopedLock lock(mutex);
  auto it = portGroups.find(id);
  if (it == portGroups.end()) return;
  PortGroup& group = *it->second;
  group.setIpSet(addrs, tag);
  try {
    group.configure();
    // Reached only when configure did not throw, so a failure can't clear the mark.
    group.setDirty(false);
  } catch (const unprovisioned_exception& e) {
    QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_DEBUG,
            "Failed setting up namespace for device port group")
        .add("function", operation)
        .add("link_id", id)
        .add("error", e.what());
  } catch (const std::runtime_error& e) {
    group.setDirty(true);
    QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_ERROR,
            "Error setting up namespace for device port group")
        .add("function", operation)
        .add("link_id", id)
        .add("error", e.what());
    reApplyLater();
  }
}

void LinuxNetManager::handleDHCPEvent(const DHCPClient::Binding& binding) {
  QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_TRACE, "LinuxNetManager::handleDHCPEvent")
      .add("binding", binding);
  PluggableFeature<PlatformFeatureInterface>::getWrapper (&PlatformFeatureInterface::reconfigurePortGroups)(
      false, "DHCP (re)bound");
  // A burst of events only moves the deadline: the first binding is the one
  // the feature hears of.
  M2MsgHandler::getInstance()->debounce(
      "debounce::AgileDevices::overlayDHCPEvent",
      [binding](const JsonHash*) {
        // The binding is captured by value because this runs after handleDHCPEvent has returned,
        // when the caller's reference may no longer be valid.
        PluggableFeature<AgileDevicesFeatureInterface>::getWrapper (
            &AgileDevicesFeatureInterface::overlayDHCPEvent)(binding);
      },
      2);
}

void LinuxNetManager::addMiscIP(const std::string& tag, IPCidr address, int id) {
  setMiscIPs("addMiscIP", tag, {address}, id);
}

// Removal takes the same path with an empty list under the tag, so the group is configured again
// here too.
void LinuxNetManager::removeMiscIP(const std::string& tag, int id) {
  setMiscIPs("removeMiscIP", tag, {}, id);
}

// Makes the addresses of a bypass destination take effect, or withdraws them, in two places: as
// routes in each group that is not a bypass group, and as entries in `deviceMap`. `name` tags
// both, so that a later call can find what belongs to it.
void LinuxNetManager::resolvedIP(const std::set<IPAddress>& addresses, const std::string& name, bool add) {
  qvl::ScopedLock lock(mutex);
  using Bypass = BypassFeaturePluggable;
  // Backhaul means that a gateway is active and there is no local bypass. The list of local bypass
  // groups then stays empty, and so does `port_groups` in the entries built below.
  const bool backhaul =
      PluggableFeature<Bypass>::getWrapper(static_cast<long (Bypass::*)()>(&Bypass::getActiveGateway))() >
          0 &&
      !PluggableFeature<Bypass>::getWrapper(static_cast<bool (Bypass::*)()>(&Bypass::haveLocalBypass))();
  std::vector<int> bypassGroups;
  if (!backhaul) {
    for (const auto& [id, group] : portGroups)
      if (group->isBypass()) bypassGroups.push_back(id);
    if (bypassGroups.empty()) {
      QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_NOTICE,
              "addResolvedIP: no bypass PG or backhaul bypass configured")
          .addInt("ip_count", static_cast<long>(addresses.size()))
          .add("name", name);
      return;
    }
  }
  auto known = bypassHostIds.find(name);
  // A name without a registered host id is still handled, with device id 0.
  const long deviceId = known == bypassHostIds.end() ? 0 : known->second;
  std::vector<DeviceMappingInfo> entries;
  for (const IPAddress& a : addresses) {
    if (!a.isValid()) continue;
    DeviceMappingInfo e(deviceId, hostPrefix(a), hostPrefix(a), name, false);
    e.bypass = true;
    e.port_groups = bypassGroups;
    entries.push_back(e);
  }

  // The next hop is a loopback address, not a real router. IPv6 destinations need a hop of their
  // own family, hence the v4-mapped form, which is the same neighbor lsiNeighborRoutes uses.
  static const IPAddress hop4("127.1.1.1");
  static const IPAddress hop6("::ffff:127.1.1.1");
  for (const auto& [id, group] : portGroups) {
    if (group->isBypass()) continue;
    const InterfaceInfo primary = group->getPrimaryInterface();
    // Collects the outcome over all entries, so a name that resolves to five addresses costs a
    // group one configure, and none when its routes were already as wanted.
    bool changed = false;
    for (const DeviceMappingInfo& e : entries) {
      const bool v4 = e.public_ip.addressFamily() == AF_INET;
      Route r(e.public_ip, v4 ? hop4 : hop6, IPAddress(), std::string());
      const IPCidr& src = v4 ? primary.addr4 : primary.addr6;
      // The group's own address is set as source only if it has one of the destination's family;
      // otherwise the route carries none.
      if (src.isValid()) r.setSrcIP(src.address());
      QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "Injecting local route for bypass destination")
          .add("name", name)
          .add("action", add ? "add" : "remove")
          .add("route", r.toString());
      if (group->updateRouteSet(r, name, add)) changed = true;
    }
    if (changed) {
      try {
        group->configure();
        group->setDirty(false);
      } catch (const std::runtime_error& ex) {
        group->setDirty(true);
        QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_ERROR, "Error setting bypass route")
            .add("ns", group->getNamespace())
            .add("error", ex.what());
      }
    }
    // Stands outside the `changed` block so that a group left dirty by an earlier failure is
    // retried as well, even if this call altered nothing in it.
    if (group->isDirty()) reApplyLater();
  }

  bool mapChanged = false;
  for (const DeviceMappingInfo& e : entries) {
    auto it = deviceMap.find_exact(e.public_ip);
    if (it != deviceMap.end()) {
      // An address held under another name is left alone, for adding and removing alike. When two
      // names resolve to one address, the first keeps the entry.
      if (it->second.ident != name) continue;
      if (add) {
        it->second = e;
      } else {
        deviceMap.erase(it);
      }
      mapChanged = true;
    } else if (add) {
      deviceMap.insert(e.public_ip, e);
      mapChanged = true;
    }
  }
  // Published once after the whole loop, still under the lock, so a batch of addresses goes out as
  // one update.
  if (mapChanged) publishDeviceMap();
}
