/*
 * Turns lookups in the JSON tree into typed answers, with small file-local helpers that also
 * absorb a null object pointer so that the accessors need no check of their own. The list getters
 * empty their output, keep just the entries of the expected JSON type and, for interfaces, move
 * VLAN parents to the front. A link does not store what kind of port it uses: its first interface
 * name is looked up among the ports of the PlatformConfig passed in, and the port found there
 * answers for it.
 */
#include <algorithm>
#include <string>
#include <vector>

#include "vantor-common/platform/PlatformConfig.h"
#include "vantor-common/platform/PlatformConfigLog.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"

using platform_config_detail::forEachObject;

namespace {

// Hands out a reference, so both branches must yield a string that outlives the call; a literal ""
// here would bind to a temporary.
const std::string& text(const JsonHash* h, const char* key) {
  return h == nullptr ? JsonUtil::EMPTY_STRING : h->getStringValue(key);
}

// A stored -1 and a missing key look the same to the caller.
int integer(const JsonHash* h, const char* key) {
  return h == nullptr ? -1 : h->getIntValue(key);
}

bool flag(const JsonHash* h, const char* key) {
  return h != nullptr && h->getBoolValue(key);
}

// Absent reads true; present, only a boolean true does.
bool flagDefaultTrue(const JsonHash* h, const char* key) {
  // A null object counts as absent too, so an invalid link view reports publishing and STP as on.
  if (h == nullptr || h->get(key) == nullptr) return true;
  return h->getBoolValue(key);
}

const JsonArray* array(const JsonHash* h, const char* key) {
  return h == nullptr ? nullptr : h->getArrayValue(key);
}

// Moves each entry to just before the leftmost earlier entry it must precede
// (a VLAN parent before its VLANs); other entries keep their order.
template <class T, class Before>
void parentsFirst(std::vector<T>& list, Before goesBefore) {
  // Bounded loops end even if two entries each claim to precede the other. Example: [eth0.5, eth1,
  // eth0] is unchanged at i=1; at i=2 eth0 must precede the entry at j=0, which gives [eth0,
  // eth0.5, eth1].
  for (size_t i = 1; i < list.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (goesBefore(list[i], list[j])) {
        // Rotates the range j..i right by one place: the entry lands at j and those between move
        // up one. The break is needed because list[i] now holds a different entry, one already
        // examined.
        std::rotate(list.begin() + static_cast<long>(j), list.begin() + static_cast<long>(i),
                    list.begin() + static_cast<long>(i) + 1);
        break;
      }
    }
  }
}

}  // namespace

// IfConfig

const std::string& IfConfig::getIfName() const {
  return text(json, "ifname");
}
bool IfConfig::isVlan() const {
  return flag(json, "vlan");
}
int IfConfig::getVlanTag() const {
  return integer(json, "vlan_tag");
}
const std::string& IfConfig::getVlanParent() const {
  return text(json, "vlan_parent");
}
int IfConfig::getMTU() const {
  return integer(json, "mtu");
}
const std::string& IfConfig::getMacAddr() const {
  return text(json, "macaddr");
}

// IPConfig

const std::string& IPConfig::getProto() const {
  return text(json, "proto");
}
const std::string& IPConfig::getAddrFam() const {
  return text(json, "addrfam");
}
const std::string& IPConfig::getIPAddr() const {
  return text(json, "ipaddr");
}
const std::string& IPConfig::getGateway() const {
  return text(json, "gateway");
}
const JsonArray* IPConfig::getDNS() const {
  return array(json, "dns");
}

// The comma depends on the text gathered so far, not on the position, so skipped entries leave no
// doubled comma: ["a", 5, "b"] gives "a,b".
std::string IPConfig::getDNSStr() const {
  std::string out;
  const JsonArray* dns = getDNS();
  if (dns == nullptr) return out;
  for (const JsonNode* entry : *dns) {
    const JsonString* s = entry->asStringValue();
    if (s == nullptr) continue;
    if (!out.empty()) out += ',';
    out += s->getStr();
  }
  return out;
}

// PortConfig

const std::string& PortConfig::getType() const {
  return text(json, "type");
}
const std::string& PortConfig::getLabel() const {
  return text(json, "label");
}
const std::string& PortConfig::getAPN() const {
  return text(json, "apn");
}
int PortConfig::getPortNum() const {
  return integer(json, "num");
}
int PortConfig::getSlotNum() const {
  return integer(json, "slot");
}
// Covers both radio kinds, so a port for which isCellular() holds is wireless as well.
bool PortConfig::isWireless() const {
  return getType() == "wifi" || getType() == "cell";
}
bool PortConfig::isCellular() const {
  return getType() == "cell";
}

// The views point into the document and wrap() drops the const, so a write through one of them
// changes the configuration even though this method is const.
void PortConfig::getInterfaces(std::vector<IfConfig>& out) const {
  out.clear();
  const JsonArray* ifs = array(json, "interfaces");
  if (ifs == nullptr) return;
  out.reserve(ifs->size());
  forEachObject(ifs, [&](const JsonHash* ifc) { out.push_back(IfConfig::wrap(ifc)); });
  // A nameless interface is nobody's parent, though it matches an absent "vlan_parent".
  parentsFirst(out, [](const IfConfig& a, const IfConfig& b) {
    return !a.getIfName().empty() && a.getIfName() == b.getVlanParent();
  });
}

// forEachObject cannot stop early, so the null test on match is what keeps the first of several
// equal names. An empty name finds an interface without "ifname", since that reads as "".
const JsonHash* PortConfig::getInterface(const std::string& name) const {
  const JsonHash* match = nullptr;
  forEachObject(array(json, "interfaces"), [&](const JsonHash* ifc) {
    if (match == nullptr && ifc->getStringValue("ifname") == name) match = ifc;
  });
  return match;
}

// Takes the first entry in document order, not in the order getInterfaces() produces. If that
// entry is not an object the result is "", even when objects follow it.
std::string PortConfig::getRootInterfaceName() const {
  const JsonArray* ifs = array(json, "interfaces");
  const JsonNode* first = ifs == nullptr ? nullptr : (*ifs)[0];
  const JsonHash* h = first == nullptr ? nullptr : first->asObject();
  return text(h, "ifname");
}

// Reads the same first entry as getRootInterfaceName(); the "mtu" of later interfaces plays no
// part.
int PortConfig::getMTU() const {
  const JsonArray* ifs = array(json, "interfaces");
  const JsonNode* first = ifs == nullptr ? nullptr : (*ifs)[0];
  const JsonHash* h = first == nullptr ? nullptr : first->asObject();
  return integer(h, "mtu");
}

// Compares with the first interface alone and does not look for VLANs that name it as parent, so a
// port without VLANs also answers true for its root name.
bool PortConfig::isVLANParent(const std::string& name) const {
  const JsonArray* ifs = array(json, "interfaces");
  const JsonNode* first = ifs == nullptr ? nullptr : (*ifs)[0];
  const JsonHash* h = first == nullptr ? nullptr : first->asObject();
  return h != nullptr && h->getStringValue("ifname") == name;
}

bool PortConfig::isVLAN(const std::string& name) const {
  const JsonHash* ifc = getInterface(name);
  return ifc != nullptr && ifc->getBoolValue("vlan");
}

// An interface without a name contributes "" to the set.
void PortConfig::getInterfaceNames(std::set<std::string>& names) const {
  forEachObject(array(json, "interfaces"),
                [&](const JsonHash* ifc) { names.insert(ifc->getStringValue("ifname")); });
}

// Collects the port's names once, then tests each link's list against them. The return inside the
// lambda leaves just that link, so the assigned flag makes the remaining links fall through
// quickly.
bool PortConfig::isAssigned(const PlatformConfig& cfg) const {
  std::set<std::string> mine;
  getInterfaceNames(mine);
  bool assigned = false;
  forEachObject(cfg.getLinks(), [&](const JsonHash* link) {
    const JsonArray* names = link->getArrayValue("interfaces");
    if (assigned || names == nullptr) return;
    for (const JsonNode* n : *names) {
      const JsonString* s = n->asStringValue();
      if (s != nullptr && mine.count(s->getStr()) != 0) {
        assigned = true;
        return;
      }
    }
  });
  return assigned;
}

// LinkConfig

int LinkConfig::getID() const {
  return integer(json, "id");
}
const std::string& LinkConfig::getName() const {
  return text(json, "name");
}
const std::string& LinkConfig::getRole() const {
  return text(json, "role");
}
int LinkConfig::getPriority() const {
  // Absent (-1) and negative both mean the lowest priority.
  return std::max(0, integer(json, "prio"));
}
int LinkConfig::getLMGroupID() const {
  return integer(json, "lm_config_id");
}
const std::string& LinkConfig::getPublicIP() const {
  return text(json, "ip_nat");
}
bool LinkConfig::getBypass() const {
  return flag(json, "bypass");
}
bool LinkConfig::getSNAT() const {
  return flag(json, "snat");
}
bool LinkConfig::getPublish() const {
  return flagDefaultTrue(json, "publish_ip");
}
bool LinkConfig::getSTP() const {
  return flagDefaultTrue(json, "stp");
}
// A link can be switched off by the flag or by its role. findLinkBy() skips links by the boolean
// alone, so one disabled through its role can still be found there.
bool LinkConfig::isDisabled() const {
  return flag(json, "disabled") || getRole() == "disabled";
}

const JsonArray* LinkConfig::getIfNames() const {
  return array(json, "interfaces");
}

// With "eth0" and "eth0.5" the first goes ahead; "eth01.5" is unrelated to "eth0" because its
// fifth character is '1', not '.'. The size test comes first, so the index b[a.size()] stays
// inside the string.
void LinkConfig::getIfNames(std::vector<std::string>& out) const {
  out.clear();
  const JsonArray* names = getIfNames();
  if (names == nullptr) return;
  out.reserve(names->size());
  for (const JsonNode* n : *names) {
    if (const JsonString* s = n->asStringValue()) out.push_back(s->getStr());
  }
  parentsFirst(out, [](const std::string& a, const std::string& b) {
    return b.size() > a.size() && b.compare(0, a.size(), a) == 0 && b[a.size()] == '.';
  });
}

// Uses document order, before any reordering: for ["eth0.5", "eth0"] this gives "eth0.5", while
// the list from getIfNames() starts with "eth0".
std::string LinkConfig::getIfName() const {
  const JsonArray* names = getIfNames();
  const JsonNode* first = names == nullptr ? nullptr : (*names)[0];
  const JsonString* s = first == nullptr ? nullptr : first->asStringValue();
  return s == nullptr ? std::string() : s->getStr();
}

// Entries that are not objects are dropped, so a position in `out` need not match the position in
// "ip_configs".
void LinkConfig::getIPConfigs(std::vector<IPConfig>& out) const {
  out.clear();
  const JsonArray* configs = array(json, "ip_configs");
  if (configs == nullptr) return;
  out.reserve(configs->size());
  forEachObject(configs, [&](const JsonHash* c) { out.emplace_back(const_cast<JsonHash*>(c)); });
}

const JsonArray* LinkConfig::getRoutes() const {
  return array(json, "routes");
}

// Builds a Route from each object entry; as with the IP configurations, positions can differ from
// those in the array.
void LinkConfig::getRoutes(std::vector<Route>& out) const {
  out.clear();
  const JsonArray* routes = getRoutes();
  if (routes == nullptr) return;
  out.reserve(routes->size());
  forEachObject(routes, [&](const JsonHash* r) { out.emplace_back(r); });
}

// Only the first listed interface decides the port; further interfaces of the link are not
// consulted.
std::string LinkConfig::getType(const PlatformConfig& cfg) const {
  const JsonHash* port = cfg.findPortByIfName(getIfName());
  return port == nullptr ? std::string() : PortConfig::wrap(port).getType();
}

bool LinkConfig::isWireless(const PlatformConfig& cfg) const {
  const JsonHash* port = cfg.findPortByIfName(getIfName());
  return port != nullptr && PortConfig::wrap(port).isWireless();
}

bool LinkConfig::isCellular(const PlatformConfig& cfg) const {
  const JsonHash* port = cfg.findPortByIfName(getIfName());
  return port != nullptr && PortConfig::wrap(port).isCellular();
}

// Counts the earlier links that share role and port type. With links wan/ethernet, wan/cell,
// wan/ethernet, the third one counts the first, skips the second and gets 2.
int LinkConfig::relIndex(const PlatformConfig& cfg) const {
  const std::string& role = getRole();
  const std::string type = getType(cfg);
  int count = 0;
  const JsonArray* links = cfg.getLinks();
  if (links == nullptr) return 0;
  for (const JsonNode* node : *links) {
    // The link is recognised by address, so this view must point into `cfg` itself. A copy of the
    // link never matches, and the result is then the number of matching links without the extra
    // one.
    if (node == json) return count + 1;
    const JsonHash* link = node->asObject();
    if (link != nullptr && link->getStringValue("role") == role &&
        LinkConfig::wrap(link).getType(cfg) == type)
      ++count;
  }
  return count;
}

// The caller owns the object, and a LinkConfig over it must not outlive it. Keys left out read as
// their defaults: priority 0, publish and STP true.
std::unique_ptr<JsonHash> LinkConfig::buildDummyDeviceLink() {
  auto link = std::make_unique<JsonHash>();
  link->add("id", 1);
  link->add("role", "device");
  link->add("interfaces", new JsonArray());
  link->add("name", "dummy overlay");
  return link;
}
