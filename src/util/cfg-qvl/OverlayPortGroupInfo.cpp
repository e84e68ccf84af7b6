/*
 * Converts port-group descriptions between the agent's JSON and plain fields, and formats
 * port-group ids for people to read. The constructor reads a parsed object once; serializeJson
 * writes the resulting fields, and toJson wraps it for callers that want a string. Since the
 * constructor adjusts what it reads, the output shows the adjusted values rather than the input.
 */
#include "util/cfg-qvl/OverlayPortGroupInfo.h"

#include <sstream>

#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonScalar.h"

OverlayPortGroupInfo::OverlayPortGroupInfo(const JsonNode& json) {
  const JsonHash* h = json.asObject();
  // JSON that is not an object leaves the member defaults in place.
  if (h == nullptr) return;
  ovl_id = h->getIntValue("ovl_id");
  index = h->getIntValue("index");
  ovl_ns = h->getStringValue("ovl_ns");
  bridge_device = h->getStringValue("bridge_device");
  bridge_device_mac = MACAddress(h->getStringValue("bridge_device_mac"));
  tap_device = h->getStringValue("tap_device");
  // Has to be read before stp, which depends on the number of names kept. Null and non-string
  // elements are skipped and do not count: "stp" true with one usable name gives false.
  if (const JsonArray* ifs = h->getArrayValue("device_ifs")) {
    for (const JsonNode* name : *ifs)
      if (name != nullptr && name->asStringValue() != nullptr) device_ifs.push_back(name->asString());
  }
  snat = h->getBoolValue("snat");
  // Spanning tree only matters with two or more member interfaces.
  stp = h->getBoolValue("stp") && device_ifs.size() >= 2;
  bypass = h->getBoolValue("bypass");
  l3_only = h->getBoolValue("l3_only");
}

void OverlayPortGroupInfo::serializeJson(std::ostream& out) const {
  out << "{\"ovl_id\":" << ovl_id << ",\"index\":" << index << ",\"ovl_ns\":\"" << ovl_ns
      << "\",\"bridge_device\":\"" << bridge_device << "\",\"bridge_device_mac\":\"" << bridge_device_mac
      << "\",\"tap_device\":\"" << tap_device << "\",\"stp\":" << (stp ? 1 : 0)
      << ",\"bypass\":" << (bypass ? 1 : 0) << ",\"l3_only\":" << (l3_only ? 1 : 0);
  // Unlike the other flags, written as 0 or 1, snat appears only when set, and as true.
  if (snat) out << ",\"snat\":true";
  out << ",\"device_ifs\":[";
  for (size_t i = 0; i < device_ifs.size(); ++i) out << (i ? ",\"" : "\"") << device_ifs[i] << '"';
  out << "]}";
}

std::string OverlayPortGroupInfo::toJson() const {
  std::ostringstream out;
  serializeJson(out);
  return out.str();
}

std::ostream& operator<<(std::ostream& out, const PortGroupID& pg) {
  out << pg.id;
  if (pg.bypass) out << " (B)";
  return out;
}

std::string portGroupListText(const std::vector<PortGroupID>& ids) {
  constexpr size_t kShown = 10;
  std::ostringstream out;
  // Twelve ids print the first ten, then "... (2 port groups)"; exactly ten print without the
  // suffix.
  for (size_t i = 0; i < ids.size() && i < kShown; ++i) out << (i ? ", " : "") << ids[i];
  if (ids.size() > kShown) out << "... (" << ids.size() - kShown << " port groups)";
  return out.str();
}
