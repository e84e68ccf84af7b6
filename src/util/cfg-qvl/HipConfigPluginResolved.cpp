// Addresses that the agent's DNS snooping learned, or saw expire, for the
// overlay's bypass host names.
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "util/cfg-qvl/HipConfigPlugin.h"
#include "util/cfg-qvl/HipEventBuilder.h"
#include "util/cfg-qvl/PluginLog.h"
#include "vantor-common/overlay/M2OverlayConfig.h"
#include "vantor-common/qvl-basic/time/timeutils.h"

namespace {

using plugin_detail::logsrc;

// The first three addresses, then how many more there are.
std::string listAddresses(const std::set<IPAddress>& addresses) {
  std::ostringstream out;
  size_t shown = 0;
  for (const IPAddress& a : addresses) {
    if (shown == 3) {
      out << ", ... (" << addresses.size() - shown << " items)";
      break;
    }
    out << (shown ? ", " : "") << a;
    ++shown;
  }
  return out.str();
}

}  // namespace

void HipConfigPlugin::addRemoveResolvedIP(const std::string& name, const std::vector<IPAddress>& addresses,
                                          bool add) {
  if (!addresses.empty()) {
    const IPAddress* invalid = name.empty() ? &addresses.front() : nullptr;
    for (size_t i = 0; invalid == nullptr && i < addresses.size(); ++i)
      if (addresses[i].addressFamily() == 0) invalid = &addresses[i];
    if (invalid != nullptr) {
      QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "HipConfigPlugin::nameResolved - Invalid address")
          .add("name", name)
          .add("ip", *invalid);
      return;
    }
  }

  qvl::ScopedLock guard(hipcfgmap_rwlock);
  if (!overlay_config) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "HipConfigPlugin::nameResolved - Policy config unavailable")
        .add("name", name);
    return;
  }
  std::set<IPAddress> added;
  for (const IPAddress& address : addresses) {
    if (!overlay_config->addRemoveResolvedIP(name, address, add)) continue;
    // The notification bounds its own waits, so it may go out under the lock.
    HipEventBuilder(VelomarEvent_Type_policy, add ? "policy_injected" : "policy_expired",
                    VelomarEvent_Severity_info, current_time_usec1970())
        .set(VLEvent::hostname, name)
        .set(VLEvent::src_ip, address);
    // On the bypass gateway the port-group code treats -1 as "bypass
    // destination".
    if (overlay_config->localPeer && overlay_config->lookupBypassPeer() == overlay_config->localPeer) {
      const IPCidr host(address);
      if (add) {
        auto [entry, created] = local_device_map.insert({host, std::set<int>{-1}});
        if (!created) entry->second.insert(-1);
      } else if (auto entry = local_device_map.find_exact(host); entry != local_device_map.end()) {
        if (entry->second == std::set<int>{-1}) {
          local_device_map.erase(entry);
        } else {
          entry->second.erase(-1);
        }
      }
    }
    if (add) added.insert(address);
  }
  if (added.empty()) return;
  // Flows decided before the address was known as a bypass destination.
  const int evicted = policy_cache.remove_if([&](const PolicyCache::Element& e) {
    return added.count(e.first.ip_src) != 0 || added.count(e.first.ip_dst) != 0;
  });
  QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "HipConfigPlugin::addRemoveResolvedIP")
      .add("name", name)
      .add("ips_added", listAddresses(added))
      .addInt("flows_evicted", evicted);
}
