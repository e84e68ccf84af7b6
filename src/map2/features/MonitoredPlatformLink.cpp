/*
 * Turns one underlay link of the platform configuration into an object that the link monitor can
 * hold, copy and print. The constructor settles device, type and label once, from the link's
 * interface names and the matching port entry, and the clones copy the finished values. A link
 * without interfaces, or without a port entry, is logged and still yields an object, with its
 * label left empty.
 */
#include "map2/features/MonitoredPlatformLink.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "map2/platform/LinuxNetManager.h"
#include "vantor-common/platform/PlatformConfig.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonScalar.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"

namespace {

BasicLog::Source* monitoredPlatformLinkLog() {
  static const std::shared_ptr<BasicLog::Source> src = BasicLog::make_logsource_instance("map2");
  return src.get();
}

}  // namespace

MonitoredPlatformLink::MonitoredPlatformLink(const LinkConfig& link, const PlatformConfig& platform) {
  std::vector<std::string> names;
  link.getIfNames(names);
  if (names.empty()) {
    QVL_LOG(monitoredPlatformLinkLog(), QVL_LOGLEVEL_ERROR, "No interface found in underlay port group")
        .add("json", link.json != nullptr ? link.json->toString() : std::string());
  } else {
    const bool l3Only = link.json != nullptr && link.json->getBoolValue("l3_only");
    // Several interfaces mean a bridge; a single one is bridged only for a bypass link without
    // l3_only.
    const bool bridged = names.size() > 1 || (link.getBypass() && !l3Only);
    if (bridged) {
      deviceName = LinuxNetManager::bridgeInterfaceName(platform, link);
      type = "wired";
      label_ = "bridged" + std::to_string(link.getID());
    } else {
      deviceName = names.front();
      const JsonHash* portJson = platform.findPortByIfName(deviceName);
      if (portJson == nullptr) {
        QVL_LOG(monitoredPlatformLinkLog(), QVL_LOGLEVEL_ERROR, "No port config found")
            .add("interface", deviceName);
      } else {
        const PortConfig port = PortConfig::wrap(portJson);
        type = port.getType();
        const int slot = port.getSlotNum();
        // Slots up to 2 give number 1 here, and slot 3 gives wifi2. Other types show the slot only
        // above 1: for type wired, slot 1 port 3 is wired3 and slot 2 port 3 is wired2.3.
        if (type == "wifi" || type == "cell") {
          label_ = type + std::to_string(std::max(slot, 2) - 1);
        } else {
          label_ = type;
          if (slot > 1) label_ += std::to_string(slot) + ".";
          label_ += std::to_string(port.getPortNum());
        }
      }
    }
  }
  ifIndex = -1;
  priority = link.getPriority();
  linkId = link.getID();
  setPublish(link.getPublish());
}

Monitorable* MonitoredPlatformLink::clone() const {
  return new MonitoredPlatformLink(*this);
}

Monitorable* MonitoredPlatformLink::shallowClone() const {
  auto* copy = new MonitoredPlatformLink(*this);
  // Families 2 and 10 are AF_INET and AF_INET6 on Linux; the copy is emptied for both, and what
  // else was copied stays.
  for (unsigned short family : {static_cast<unsigned short>(2), static_cast<unsigned short>(10)}) {
    copy->getResults(family).clear();
    copy->getAddrs(family).clear();
    copy->getDnsServers(family).clear();
    copy->setGateway(IPAddress(), family);
  }
  return copy;
}

JsonHash* MonitoredPlatformLink::toJson() const {
  JsonHash* out = Monitorable::toJson();
  out->add("pg_id", linkId);
  return out;
}
