/*
 * Runs one round of pings for the devices a monitor lists and keeps a problem event per device
 * across rounds. The constructor takes the device results from the owning monitor and matches them
 * to the configured ids, exec() pings the devices port group by port group and sets each status,
 * and update() turns lasting problems into events and hands the results back. The steps must run
 * in that order, because exec() needs the results the constructor took, and the event ids and
 * start times live on only if update() returns them.
 */
#include "map2/monitor/MultiDevicePingConfiguration.h"

#include <sys/socket.h>

#include <set>
#include <vector>

#include "map2/client/M2Client.h"
#include "map2/feature/PluggableFeature.h"
#include "map2/feature/interfaces/PlatformFeature.h"
#include "map2/monitor/DevicePingMonitorConfig.h"
#include "map2/monitor/MonitorLog.h"
#include "map2/platform/PortGroup.h"
#include "vantor-common/conn/M2Utils.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonScalar.h"
#include "vantor-common/qvl-basic/time/Clock.h"

namespace {

bool problem(const std::string& status) {
  return status == "timed_out" || status == "rtt_exceeded" || status == "no_route";
}

}  // namespace

MultiDevicePingConfiguration::MultiDevicePingConfiguration(Monitor* monitor)
    : RunConfiguration(monitor != nullptr ? monitor->getId() : std::string()) {
  // The cast gives null both for a null monitor and for one of another type, so this one check
  // covers both.
  owner_ = dynamic_cast<MultiDevicePingMonitor*>(monitor);
  if (owner_ == nullptr) {
    valid_ = false;
    return;
  }
  const JsonNode& cfg = monitor->getConfig();
  const std::optional<int32_t> max = device_ping::maxRttMillis(cfg);
  if (!max) {
    QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_WARN, "missing params/max_rtt_ms value in monitor config")
        .add("cfg", cfg.toString());
    valid_ = false;
    // The monitor itself is marked invalid too, not just this run. Returning before the device
    // results are taken leaves them with the monitor.
    monitor->setValid(false);
    return;
  }
  maxRttMs_ = *max;
  // From here on the run holds the results, even if it turns out invalid below; update() gives
  // them back in either case.
  devices_ = owner_->giveDeviceResults();
  if (!devices_) devices_ = std::make_unique<DeviceResults>();
  const std::string type = cfg.getStringValue("monitorable_type");
  if (type != "DeviceGroup" && type != "OverlayNetwork") {
    QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_ERROR, "unsupported monitorable_type").add("type", type);
    valid_ = false;
  }

  std::map<std::string, std::string> listed;
  const JsonNode* ids = cfg.get("monitorable_ids");
  M2Client* client = M2Client::getInstance();
  if (ids != nullptr && ids->getType() == 2 && client != nullptr) {
    const auto* array = static_cast<const JsonArray*>(ids);
    for (unsigned i = 0; i < array->size(); i++) {
      if ((*array)[i] == nullptr) continue;
      const std::string id = (*array)[i]->getValue();
      std::unique_ptr<JsonNode> ip(
          client->getCache()->get(M2Utils::makeVantorChannel("devices"), id, "ip_priv"));
      IPCidr prefix;
      // A device whose address is absent from the cache or does not parse is left out of the list,
      // and so loses its stored results below.
      if (ip && ip->getType() == 1 && device_ping::hostPrefix(ip->getValue(), prefix))
        listed[id] = prefix.plain();
    }
  }
  // Dropping a device also drops its open event; no closing event is sent for it.
  for (auto it = devices_->begin(); it != devices_->end();) {
    if (listed.count(it->first) == 0)
      it = devices_->erase(it);
    else
      ++it;
  }
  for (const auto& [id, address] : listed) {
    // try_emplace leaves a known device's entry untouched, so its status and event carry over and
    // only the address is refreshed.
    auto [it, added] = devices_->try_emplace(id, address);
    if (!added) it->second.address = address;
  }
  if (devices_->empty()) {
    QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_DEBUG,
            "MultiDevicePingMonitor invalid: no device results");
    valid_ = false;
  }
}

MultiDevicePingConfiguration::~MultiDevicePingConfiguration() = default;

void MultiDevicePingConfiguration::exec() {
  std::map<int, std::vector<std::string>> byGroup;
  for (auto& [id, device] : *devices_) {
    // The previous status is saved before clearing, since pingNamespace() needs it to tell a
    // repair from a plain success.
    device.lastStatus = device.status;
    device.status.clear();
    const IPAddress address(device.address);
    // A host prefix of the device's own family: /128 for an IPv6 device.
    const IPCidr prefix(address, address.addressFamily() == AF_INET6 ? 128 : 32);
    const std::vector<int> groups = PluggableFeature<PlatformFeatureInterface>::getWrapper(
        &PlatformFeatureInterface::getOverlayPortGroupsForDevice)(prefix);
    // A device can be in several groups and is then pinged in each; the best outcome wins.
    for (int group : groups) byGroup[group].push_back(id);
    if (groups.empty()) {
      QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_TRACE, "ping no route")
          .add("ip", device.address)
          .add("lastStatus", device.lastStatus);
      device.status = "no_route";
    }
  }
  for (const auto& [group, ids] : byGroup) pingNamespace(group, ids);
}

void MultiDevicePingConfiguration::pingNamespace(int portGroupId, const std::vector<std::string>& deviceIds) {
  std::shared_ptr<PortGroup> group;
  if (!PluggableFeature<PlatformFeatureInterface>::getWrapper(&PlatformFeatureInterface::getPortGroup)(
          portGroupId, group) ||
      !group) {
    QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_INFO, "multi device ping: invalid port group")
        .add("portGroupID", portGroupId);
    return;
  }
  std::map<IPAddress, double> answered;
  group->inNamespace([&](const InterfaceInfo& info) {
    std::vector<IPAddress> targets;
    for (const std::string& id : deviceIds) targets.emplace_back(devices_->at(id).address);
    // pingTargets() gets the limit in seconds: 250 ms becomes 0.25. The floating point divisor
    // matters, as an integer one would cut that to 0.
    answered = device_ping::pingTargets(info.ifname, targets, maxRttMs_ / 1000.0);
  });
  // Goes over every device, not just this group's. One that belongs only to a later group is
  // marked "timed_out" for now, and an answer in its own group replaces that.
  for (auto& [id, device] : *devices_) {
    auto it = answered.find(IPAddress(device.address));
    if (it == answered.end()) {
      QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_TRACE, "ping RTT timed out")
          .add("ip", device.address)
          .add("lastStatus", device.lastStatus);
      // Only an empty status is filled, so silence here does not undo an answer from an earlier
      // group.
      if (device.status.empty()) device.status = "timed_out";
      continue;
    }
    device.rtt = device_ping::roundedMillis(it->second);
    // An RTT equal to the limit still passes.
    if (device.rtt > maxRttMs_) {
      QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_TRACE, "ping RTT exceeds threshold")
          .add("rtt", static_cast<long>(device.rtt))
          .add("max_rtt_ms", static_cast<long>(maxRttMs_))
          .add("ip", device.address)
          .add("lastStatus", device.lastStatus);
      // Replaces a timeout, but not an "rtt_ok" or "repaired" reached through another group.
      if (device.status.empty() || device.status == "timed_out") device.status = "rtt_exceeded";
    } else {
      QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_TRACE, "ping RTT OK")
          .add("rtt", static_cast<long>(device.rtt))
          .add("ip", device.address)
          .add("lastStatus", device.lastStatus);
      // "repaired" needs an event already raised and a problem in the previous run. A short outage
      // that never raised an event goes straight back to "rtt_ok".
      device.status = device.eventRaised && problem(device.lastStatus) ? "repaired" : "rtt_ok";
    }
  }
}

void MultiDevicePingConfiguration::update(Monitor* monitor) {
  // A run that never took the results, or has already returned them, stops here.
  if (owner_ == nullptr || monitor != owner_ || !devices_) return;
  if (valid_) {
    const Monitor::TimePoint now = qvl::currentClock().monotonicTicks();
    for (auto& [id, device] : *devices_) {
      // "repaired" enters this branch as well, which is how the closing event goes out under the
      // same uid as the problem.
      if (device.status != "rtt_ok") {
        if (device.eventUid.empty()) {
          device.eventUid = Monitor::genEventUID();
          device.eventStart = now;
          QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_TRACE, "created new device event for monitor")
              .add("uid", device.eventUid);
        }
        // Ticks are microseconds, and the division drops the fraction. With 60 event seconds, 60.9
        // s counts as 60 and raises nothing; 61 s does. Each later run that still finds the
        // problem adds an event again, with the same uid.
        const long elapsed = static_cast<long>((now - device.eventStart) / 1'000'000);
        if (elapsed > static_cast<long>(monitor->getEventSecs())) {
          QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_TRACE, "MultiDevicePingConfiguration update")
              .add("elapsed_secs", elapsed)
              .add("event_secs", static_cast<long>(monitor->getEventSecs()))
              .add("device", id);
          device.eventRaised = true;
          auto* event = new JsonHash;
          event->add("event_monitor_id", monitor->getId());
          event->add("device_id", id);
          event->add("initial_time", formatTime(elapsed));
          event->add("event_time", formatTime(0));
          event->add("event_uid", device.eventUid);
          event->add("status", device.status);
          event->add("rtt", static_cast<long>(device.rtt));
          // The first device's event becomes the root and the others go into its "more_events"
          // array, so three affected devices yield one event with two nested in it.
          if (!event_) {
            event_.reset(event);
          } else {
            JsonArray* more = event_->getArrayValue("more_events");
            if (more == nullptr) {
              more = new JsonArray;
              event_->add("more_events", more);
            }
            more->push_back(event);
          }
          needPublish_ = true;
        }
      }
      // Must come after the event is built, which still needs the uid. Clearing it makes the next
      // problem start with a new uid and a new start time.
      if (device.status == "rtt_ok" || device.status == "repaired") {
        device.eventRaised = false;
        device.eventUid.clear();
      }
    }
  }
  // Done for invalid runs as well. Without it the next run would start from empty results and
  // forget every open event.
  owner_->setDeviceResults(std::move(devices_));
}
