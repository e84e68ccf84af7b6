/*
 * Checks whether one address answers pings from a set of sources, each a network namespace with an
 * interface, and within a time limit. The constructor turns the monitor's configuration into
 * target, sources and limit, and clears the valid flag where it cannot. Then exec pings from each
 * source in turn and sets the status, using the previous status copied at construction to
 * recognise a recovery. Finally, update lets the base class do its work and adds the measured time
 * to the event.
 */
#include "map2/monitor/DevicePingMonitorConfig.h"

#include <sys/socket.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <memory>

#include "map2/client/M2Client.h"
#include "map2/feature/PluggableFeature.h"
#include "map2/feature/UnderlayAddressInfo.h"
#include "map2/feature/interfaces/LinkManagerFeature.h"
#include "map2/feature/interfaces/PlatformFeature.h"
#include "map2/monitor/Monitor.h"
#include "map2/monitor/MonitorLog.h"
#include "map2/platform/PortGroup.h"
#include "vantor-common/conn/M2Utils.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonScalar.h"
#include "vantor-common/qvl-basic/linux/LinuxNamespaces.h"
#include "vantor-common/qvl-basic/linux/PingLinux.h"

namespace device_ping {

bool hostPrefix(const std::string& text, IPCidr& out) {
  try {
    IPCidr prefix(text);
    if (!prefix.isValid() || prefix.host_bits() != 0) return false;
    out = prefix;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::map<IPAddress, double> pingTargets(const std::string& iface, const std::vector<IPAddress>& targets,
                                        double timeoutSeconds) {
  std::map<IPAddress, double> answered;
  Ping ping;
  ping.setTimeout(timeoutSeconds).setInterface(iface, 0);
  bool any = false;
  // The |= does not short-circuit, so every target is added even after the first success. If none
  // could be added, the function returns without running the ping.
  for (const IPAddress& t : targets) any |= ping.addTarget(t);
  if (!any) return answered;
  ping.run([&](const IPAddress& from, double rtt) {
    // emplace keeps the first time for an address, so a second reply from it does not change the
    // result.
    answered.emplace(from, rtt);
    return true;
  });
  return answered;
}

int32_t roundedMillis(double seconds) {
  // For example, 0.0126 seconds is 12.6 milliseconds and gives 13.
  return static_cast<int32_t>(std::lround(seconds * 1000.0));
}

std::optional<int32_t> maxRttMillis(const JsonNode& definition) {
  const JsonNode* node = definition.dig("params/max_rtt_ms");
  if (node == nullptr || node->getType() != 4) return std::nullopt;
  // The number's value, so "1e3" is 1000. A negative limit or one past an
  // int is refused: the ping waits as long as the limit, which is kept as
  // an int.
  const std::string text = node->getValue();
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // Written as a negated range so that a NaN, for which both comparisons are false, is refused
  // too. "250.9" passes and becomes 250 in the cast below.
  if (end == text.c_str() || !(value >= 0 && value <= INT32_MAX)) return std::nullopt;
  return static_cast<int32_t>(value);
}

}  // namespace device_ping

namespace {

// A port group's namespace and primary interface.
bool sourceOf(int id, std::pair<std::string, std::string>& out) {
  std::shared_ptr<PortGroup> group;
  // Both are required: the call must report success and it must have delivered a group, because
  // the group is dereferenced next. On failure `out` keeps its old value.
  if (!PluggableFeature<PlatformFeatureInterface>::getWrapper(&PlatformFeatureInterface::getPortGroup)(
          id, group) ||
      !group)
    return false;
  out = {group->getNamespace(), group->getPrimaryInterface().ifname};
  return true;
}

}  // namespace

DevicePingMonitorConfig::DevicePingMonitorConfig(Monitor* monitor)
    : RunConfiguration(monitor != nullptr ? monitor->getId() : std::string()) {
  // Everything below uses the monitor, so a null one ends here with an invalid configuration that
  // has no sources.
  if (monitor == nullptr) {
    valid_ = false;
    return;
  }
  // Copied now because exec gets no monitor and needs both values to decide whether a good ping is
  // a recovery.
  lastStatus_ = monitor->getLastStatus();
  messageSent_ = monitor->getMessageSent();
  const JsonNode& cfg = monitor->getConfig();
  const std::string type = cfg.getStringValue("monitorable_type");
  if (type == "Device") {
    M2Client* client = M2Client::getInstance();
    const std::string deviceId =
        cfg.get("monitorable_id") != nullptr ? cfg.get("monitorable_id")->getValue() : "";
    std::unique_ptr<JsonNode> ip(
        client != nullptr
            ? client->getCache()->get(M2Utils::makeVantorChannel("devices"), deviceId, "ip_priv")
            : nullptr);
    // A missing client, a missing entry and an entry of another type all count as an unknown
    // address and make the configuration invalid.
    if (!ip || ip->getType() != 1) {
      QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_WARN, "IP address not found in cache")
          .add("device_id", deviceId);
      valid_ = false;
    } else {
      IPCidr prefix;
      if (!device_ping::hostPrefix(ip->getValue(), prefix)) {
        QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_ERROR, "device ping monitor: cannot ping device")
            .add("ip_priv", ip->getValue());
        valid_ = false;
      } else {
        pingAddress_ = prefix.plain();
        // A port group that cannot be resolved is logged and passed over, so the others are still
        // used. If none is left the configuration stays valid, and exec reports "no_route".
        for (int id : PluggableFeature<PlatformFeatureInterface>::getWrapper (
                 &PlatformFeatureInterface::getOverlayPortGroupsForDevice)(prefix)) {
          std::pair<std::string, std::string> source;
          if (sourceOf(id, source))
            sources_.insert(source);
          else
            QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_INFO, "device ping monitor: invalid port group")
                .add("portGroupID", id);
        }
      }
    }
  } else if (cfg.dig("params/ping_ip") != nullptr && cfg.dig("params/interface") != nullptr) {
    pingAddress_ = cfg.dig("params/ping_ip")->getValue();
    const std::string where = cfg.dig("params/interface")->getValue();
    if (where == "overlay") {
      for (int id : PluggableFeature<PlatformFeatureInterface>::getWrapper (
               &PlatformFeatureInterface::getAllOverlayPortGroups)(false)) {
        std::pair<std::string, std::string> source;
        if (sourceOf(id, source)) sources_.insert(source);
      }
    } else if (where == "underlay") {
      std::vector<UnderlayAddressInfo> selected;
      PluggableFeature<LinkManagerFeatureInterface>::getWrapper (
          &LinkManagerFeatureInterface::getSelectedAddresses)(selected, LM_TRAFFIC_ANY, AF_INET);
      // All underlay links are entered under the one namespace "default". This needs the multimap:
      // two selected links give two sources, where a plain map would keep only the first.
      for (const UnderlayAddressInfo& info : selected) sources_.emplace("default", info.linkName);
      if (selected.empty()) {
        QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_WARN,
                "ping_ip - No active underlay interface available")
            .add("family", IPUtils::addrFamStr(AF_INET));
        valid_ = false;
      }
    } else {
      QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_WARN, "ping_ip - unsupported interface type")
          .add("interface", where);
      valid_ = false;
    }
  } else {
    QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_ERROR, "unsupported monitorable_type").add("type", type);
    valid_ = false;
  }
  // Read for both kinds of target, and even when the address part has already failed. Without a
  // limit there is no time-out for the ping, so the monitor itself is marked invalid too, not just
  // this run.
  if (const std::optional<int32_t> max = device_ping::maxRttMillis(cfg)) {
    maxRtt_ = static_cast<uint32_t>(*max);
  } else {
    QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_WARN, "missing params/max_rtt_ms value in monitor config")
        .add("config", cfg.toString());
    valid_ = false;
    monitor->setValid(false);
  }
}

// Sources are pinged one after the other, each with the full limit as its time-out, so the waits
// can add up. The result counts the sources that answered, while the stored time is that of the
// last one: replies of 12 ms and then 30 ms give a count of 2 and a time of 30.
int DevicePingMonitorConfig::doPing() {
  int count = 0;
  const IPAddress target(pingAddress_);
  for (const auto& [ns, iface] : sources_) {
    // The try is inside the loop so that a namespace that cannot be entered costs only its own
    // source.
    try {
      // Must stay alive during the ping, which works in the calling thread's namespace.
      LXNS::ScopedNamespace inside(ns, "doPing");
      // The limit is in milliseconds and the ping wants seconds, so 250 becomes 0.25.
      const auto answered = device_ping::pingTargets(iface, {target}, maxRtt_ * 0.001);
      if (auto it = answered.find(target); it != answered.end()) {
        count++;
        rtt_ = static_cast<uint32_t>(device_ping::roundedMillis(it->second));
      }
    } catch (const std::exception& e) {
      QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_WARN, "DevicePingMonitorConfig unable to setns")
          .add("ns", ns)
          .add("e.what()", e.what());
    }
  }
  return count;
}

void DevicePingMonitorConfig::exec() {
  if (sources_.empty()) {
    QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_TRACE, "ping no valid route").add("ip", pingAddress_);
    status_ = "no_route";
  } else if (doPing() < 1) {
    QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_TRACE, "ping RTT timed out").add("ip", pingAddress_);
    // One answering source is enough to avoid this status.
    status_ = "timed_out";
  } else if (rtt_ > maxRtt_) {
    QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_TRACE, "ping RTT exceeded")
        .add("rtt", static_cast<long>(rtt_))
        .add("max_rtt_ms", static_cast<long>(maxRtt_))
        .add("ip", pingAddress_);
    status_ = "rtt_exceeded";
  } else {
    QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_TRACE, "ping RTT OK")
        .add("rtt", static_cast<long>(rtt_))
        .add("ip", pingAddress_);
    // A good ping sets a status only to end a reported problem: after a sent "timed_out" it gives
    // "repaired", while an empty last status or one already "repaired" leaves the status alone.
    if (messageSent_ && !lastStatus_.empty() && lastStatus_ != "repaired") status_ = "repaired";
  }
}

void DevicePingMonitorConfig::update(Monitor* monitor) {
  // The base call comes first because the event that gets the time is built there. A time of zero
  // is the initial value and is taken as nothing measured.
  RunConfiguration::update(monitor);
  if (event_ && rtt_ != 0) event_->add("rtt", static_cast<long>(rtt_));
}
