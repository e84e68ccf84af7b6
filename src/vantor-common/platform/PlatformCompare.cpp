// Comparing two platform configurations, the lists derived from one, and the
// overlay-address edit.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "vantor-common/platform/PlatformConfig.h"
#include "vantor-common/platform/PlatformConfigLog.h"

using platform_config_detail::forEachObject;

namespace {

bool sameArrays(const JsonArray* a, const JsonArray* b) {
  // With a null on either side the pointers are equal only if both are null, so a missing list
  // differs from an empty one.
  if (a == nullptr || b == nullptr) return a == b;
  return *a == static_cast<const JsonNode&>(*b);
}

// Keyed by id, so the order of links in the document does not matter to a comparison. Of two links
// with one role and id the later replaces the earlier. Disabled links are included. The pointers
// belong to cfg and must not outlive its tree.
std::map<int, const JsonHash*> linksOfRole(const PlatformConfig& cfg, const std::string& role) {
  std::map<int, const JsonHash*> out;
  forEachObject(cfg.getLinks(), [&](const JsonHash* link) {
    if (link->getStringValue("role") == role) out[link->getIntValue("id")] = link;
  });
  return out;
}

// The walk shared by the cellular lists: a port whose slot is not above the
// previous cellular port's goes to the front.
template <class Entry>
void cellularWalk(const PlatformConfig& cfg, std::vector<std::string>& out, Entry entry) {
  // Starts below slot 0, so a first port in slot 0 is appended.
  int previous = -1;
  forEachObject(cfg.getPorts(), [&](const JsonHash* port) {
    PortConfig view = PortConfig::wrap(port);
    std::string value;
    // A port that is skipped here leaves `previous` as it was and so has no effect on where the
    // next one goes.
    if (!view.isCellular() || !entry(view, value)) return;
    const int slot = view.getSlotNum();
    // This compares with the previous port only and is no full sort: slots 2, 1 come out as 1, 2,
    // but slots 1, 3, 2 come out as 2, 1, 3. `out` is not cleared, so front entries also go ahead
    // of what the caller already had in it.
    if (slot > previous)
      out.push_back(value);
    else
      out.insert(out.begin(), value);
    previous = slot;
  });
}

}  // namespace

// Tells whether the port lists differ and appends to removedVlans the VLAN interfaces that a port
// of `first` loses in `second`. When the lists are equal removedVlans is left untouched.
bool PlatformConfig::portConfigChanged(const PlatformConfig& first, const PlatformConfig& second,
                                       std::vector<std::string>& removedVlans) {
  if (sameArrays(first.getPorts(), second.getPorts())) return false;
  std::map<std::string, const JsonHash*> byLabel;
  // emplace keeps the first port of a label, so a later port with the same label is ignored.
  forEachObject(second.getPorts(),
                [&](const JsonHash* port) { byLabel.emplace(PortConfig::wrap(port).getLabel(), port); });
  forEachObject(first.getPorts(), [&](const JsonHash* port) {
    PortConfig view = PortConfig::wrap(port);
    std::set<std::string> kept;
    auto same = byLabel.find(view.getLabel());
    // A port whose label is gone from `second` leaves `kept` empty, and each of its VLANs counts
    // as removed. The same goes for a VLAN that moved to a port with another label.
    if (same != byLabel.end()) PortConfig::wrap(same->second).getInterfaceNames(kept);
    std::vector<IfConfig> ifs;
    view.getInterfaces(ifs);
    for (const IfConfig& ifc : ifs) {
      if (ifc.isVlan() && kept.count(ifc.getIfName()) == 0) removedVlans.push_back(ifc.getIfName());
    }
  });
  return true;
}

bool PlatformConfig::linkConfigChanged(const PlatformConfig& first, const PlatformConfig& second,
                                       const std::string& role) {
  return linkConfigChanged(first, second, role,
                           [](const JsonNode* a, const JsonNode* b) { return *a == *b; });
}

// `unchanged` must return true for two links that count as equal; a caller can pass one that
// overlooks some differences.
bool PlatformConfig::linkConfigChanged(const PlatformConfig& first, const PlatformConfig& second,
                                       const std::string& role, const LinkComparison& unchanged) {
  const std::map<int, const JsonHash*> a = linksOfRole(first, role);
  const std::map<int, const JsonHash*> b = linksOfRole(second, role);
  if (a.size() != b.size()) return true;
  // Both maps run in id order and have the same size, so one end test serves both. Ids 1, 3
  // against 1, 4 differ at the second pair before its links are compared.
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    if (i->first != j->first || !unchanged(i->second, j->second)) return true;
  }
  return false;
}

// Compares the APNs in the order of cellularWalk, so swapped APNs count as a change, while a new
// slot number that keeps the order does not.
bool PlatformConfig::cellularConfigChanged(const PlatformConfig& first, const PlatformConfig& second) {
  std::vector<std::string> a;
  std::vector<std::string> b;
  first.getCellularAPNs(a);
  second.getCellularAPNs(b);
  return a != b;
}

void PlatformConfig::getCellularAPNs(std::vector<std::string>& out) const {
  cellularWalk(*this, out, [](const PortConfig& port, std::string& value) {
    value = port.getAPN();
    return true;
  });
}

void PlatformConfig::getCellularInterfaceNames(std::vector<std::string>& out) const {
  cellularWalk(*this, out, [](const PortConfig& port, std::string& value) {
    std::vector<IfConfig> ifs;
    port.getInterfaces(ifs);
    // A cellular port without interfaces is left out here but still has its entry in
    // getCellularAPNs, so the two lists need not match index by index.
    if (ifs.empty()) return false;
    value = ifs.front().getIfName();
    return true;
  });
}

PlatformConfig::VlanMap PlatformConfig::getVlanInterfaceMap() const {
  VlanMap out;
  forEachObject(getPorts(), [&](const JsonHash* port) {
    forEachObject(port->getArrayValue("interfaces"), [&](const JsonHash* ifc) {
      IfConfig view = IfConfig::wrap(ifc);
      if (view.isVlan())
        out.emplace(view.getIfName(),
                    std::make_pair(view.getVlanParent(), static_cast<uint32_t>(view.getVlanTag())));
    });
  });
  return out;
}

// findLinkBy passes over disabled links, so a disabled "ha" link gives an empty name too.
std::string PlatformConfig::haInterface() const {
  const JsonHash* link = findLinkBy("role", "ha");
  return link == nullptr ? std::string() : LinkConfig::wrap(link).getIfName();
}

// True only when the link was changed in memory; writing it to the file is left to save. False
// covers a bad address, an unknown interface and also an address that is already there, so it does
// not always mean an error.
bool PlatformConfig::setOverlayIP(const std::string& ifname, const std::string& address) {
  // A length that is no number reads as an invalid prefix rather than
  // throwing out of here.
  const IPCidr cidr = platform_config_detail::readCidr(address);
  if (!cidr.isValid()) {
    QVL_LOG(platform_config_detail::logsrc(), QVL_LOGLEVEL_ERROR, "Invalid overlay IP address CIDR")
        .add("ipaddr", address);
    return false;
  }
  const JsonHash* found = findLinkByIfName(ifname);
  JsonHash* link = nullptr;
  // The lookup gives a const link, so the one to change is found again by its id in the mutable
  // list. The loop runs to the end: if ids repeat, the last link with that id is taken.
  if (found != nullptr) {
    const int id = found->getIntValue("id");
    for (JsonNode* node : *getLinks()) {
      JsonHash* candidate = node->asObject();
      if (candidate != nullptr && candidate->getIntValue("id") == id) link = candidate;
    }
  }
  if (link == nullptr) {
    QVL_LOG(platform_config_detail::logsrc(), QVL_LOGLEVEL_ERROR, "Could not find link for interface")
        .add("ifname", ifname);
    return false;
  }
  bool present = false;
  forEachObject(link->getArrayValue("ip_configs"), [&](const JsonHash* ip) {
    // Compares parsed prefixes, not texts.
    if (!present && platform_config_detail::readCidr(ip->getStringValue("ipaddr")) == cidr) present = true;
  });
  if (present) return false;

  JsonArray* configs = link->getArrayValue("ip_configs");
  if (configs == nullptr) {
    configs = new JsonArray();
    link->add("ip_configs", configs);
  } else {
    // The new address replaces the whole list and is not added to it, so the link ends up with
    // exactly one entry.
    configs->clear(true);
  }
  JsonHash* entry = new JsonHash();
  entry->add("proto", "static");
  entry->add("addrfam", cidr.addressFamily() == AF_INET6 ? "ipv6" : "ipv4");
  entry->add("ipaddr", cidr.toString());
  configs->push_back(entry);
  return true;
}
