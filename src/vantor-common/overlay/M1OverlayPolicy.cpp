/*
 * Orders a peer's overlay-policy entries and writes them as JSON. An entry is built from a prefix
 * or from a host name; the field not given stays at its default, and toJson leaves it out or
 * empty.
 */
#include "vantor-common/overlay/M1OverlayPolicy.h"

#include <tuple>
#include <utility>

#include "vantor-common/qvl-basic/json/JsonUtil.h"

M1OverlayPolicy::M1OverlayPolicy(int64_t overlayId, qvl::SharedText device, const IPCidr& prefix)
    : ovlId(overlayId), deviceName(std::move(device)), ip(prefix) {}

M1OverlayPolicy::M1OverlayPolicy(int64_t overlayId, qvl::SharedText device, const std::string& hostName)
    : ovlId(overlayId), deviceName(std::move(device)), name(hostName) {}

bool M1OverlayPolicy::operator<(const M1OverlayPolicy& other) const {
  return std::tie(ovlId, ip, name) < std::tie(other.ovlId, other.ip, other.name);
}

std::ostream& M1OverlayPolicy::toJson(std::ostream& out) const {
  out << "{\"ovl_id\":\"" << ovlId << '"';
  if (!name.empty()) {
    out << ",\"name\":";
    JsonUtil::encodeString(name, out, true);
  }
  if (!deviceName.empty()) {
    out << ",\"device_name\":";
    JsonUtil::encodeString(deviceName, out, true);
  }
  out << ",\"ln_ips\":[";
  // An entry made from a host name has no valid prefix and gets an empty list, "ln_ips":[].
  if (ip.isValid()) out << '"' << ip.toString() << '"';
  out << "]}";
  return out;
}
