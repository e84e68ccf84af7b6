// What every port group class shares: the index allocator, the tagged sets
// with their validation, the prefix filter and small host operations.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "map2/platform/AppTapPortGroup.h"
#include "map2/platform/BypassPortGroup.h"
#include "map2/platform/HybridPortGroup.h"
#include "map2/platform/InterfaceName.h"
#include "map2/platform/L3PortGroup.h"
#include "map2/platform/PortGroup.h"
#include "map2/platform/PortGroupLog.h"
#include "vantor-common/qvl-basic/core/Mutex.h"

namespace {

// Slot i is in use when bit i is set; slot 0 is reserved from the start.
struct IndexSlots {
  // Last in the lock order: a thread may hold a group's mutex when it takes this one, so no group
  // lock may be taken while this is held.
  qvl::Mutex mutex;
  // Starts with one element, slot 0, set to true, which makes 1 the first index handed out. The
  // vector grows when no slot is free and never shrinks.
  std::vector<bool> used GUARDED_BY(mutex){true};
};

// Never destroyed: port groups held by process-wide objects (the platform
// feature's) give their slots back during exit, after a function-local
// static made at the first group would already be gone.
IndexSlots& indicies() {
  // The language runs this initialiser once even when two threads make their first groups
  // together, so both see the same slots.
  static IndexSlots* const slots = new IndexSlots;
  return *slots;
}

// setIpSet derives the group's MAC from the set stored under this tag, and getLsi reads its
// addresses from the same set.
const char* kLsiTag = "_lsi";

}  // namespace

// Both neighbours are built from text at program start, so a static initialiser in another source
// file must not count on them. The IPv6 one is the IPv4-mapped form of the same address.
const IPAddress PortGroupImpl::LSI_NEIGHBOR4{std::string("127.1.1.1")};
const IPAddress PortGroupImpl::LSI_NEIGHBOR6{std::string("::ffff:127.1.1.1")};

std::unique_ptr<PortGroup> PortGroup::buildPortGroup(const std::string& name, int id, PortGroupType type) {
  switch (type) {
    case HYBRID:
      return std::make_unique<HybridPortGroup>(name, id);
    case L3:
      return std::make_unique<L3PortGroup>(name, id);
    case HYBRID_BYPASS:
      return std::make_unique<HybridBypassPortGroup>(name, id);
    case L3_BYPASS:
      return std::make_unique<L3BypassPortGroup>(name, id);
    case APP_TAP:
      return std::make_unique<AppTapPortGroup>(name, id);
    // The enum has int32_t as its fixed underlying type, so a number cast to it can hold a value
    // outside the enumerators; such a value ends here before a constructor has taken an index.
    default:
      return nullptr;
  }
}

// Search and claim happen under one lock, so two groups made at the same time cannot get the same
// slot. With slots 0, 1 and 3 in use the result is 2; with 0 to 3 all in use, slot 4 is appended
// and returned.
int PortGroupImpl::next_pg_index() {
  IndexSlots& slots = indicies();
  qvl::ScopedLock lock(slots.mutex);
  for (size_t i = 0; i < slots.used.size(); ++i) {
    if (!slots.used[i]) {
      slots.used[i] = true;
      QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_TRACE,
              "PortGroupImpl::next_pg_index reused previous released index")
          .addInt("index", static_cast<long>(i));
      return static_cast<int>(i);
    }
  }
  slots.used.push_back(true);
  return static_cast<int>(slots.used.size() - 1);
}

// The bound is tested before the slot is read. A negative int cast to uint64_t becomes a huge
// number and fails that test, and releasing a slot that is already free is logged and changes
// nothing.
void PortGroupImpl::release_pg_index(uint64_t i) {
  IndexSlots& slots = indicies();
  qvl::ScopedLock lock(slots.mutex);
  if (i < slots.used.size() && slots.used[i]) {
    slots.used[i] = false;
    return;
  }
  QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_ERROR, "PortGroupImpl::release_pg_index invalid index")
      .add("index", i);
}

// Members are initialised in the order the class declares them, and tapName is built from index,
// so index must stay declared before it. A group in slot 3 gets the device name "hip3".
PortGroupImpl::PortGroupImpl(const std::string& groupName, int groupId)
    : netCaps(detect_linux_net_capabilities()),
      id(groupId),
      index(next_pg_index()),
      name(groupName),
      tapName("hip" + std::to_string(index)),
      prefixFilter{IPCidr::zero4, IPCidr::zero6} {}

// Runs after the derived class's destructor, so the slot, and with it the "hip" name, stays taken
// until the derived part is gone.
PortGroupImpl::~PortGroupImpl() {
  release_pg_index(static_cast<uint64_t>(index));
}

// Relies on getType, which is still pure virtual in this class, so it must not be called from this
// class's constructor or destructor.
bool PortGroupImpl::isBypass() const {
  PortGroupType t = getType();
  return t == HYBRID_BYPASS || t == L3_BYPASS;
}

void PortGroupImpl::setHaMode(HAMode mode) {
  qvl::ScopedLock lock(mutex);
  haMode = mode;
}

// Returns true only when the stored set changed. False covers a rejected call as well as an
// unchanged set, so a caller cannot tell the two apart by the result.
bool PortGroupImpl::setIpSet(const std::vector<IPCidr>& addrs, const std::string& tag) {
  qvl::ScopedLock lock(mutex);
  if (!isValidTag(tag)) {
    QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_ERROR, "PortGroupImpl::setIpSet invalid tag")
        .add("pgid", id)
        .add("tag", tag);
    return false;
  }
  // The MAC is derived once, from the first IPv6 address given under this tag. When it is valid,
  // later calls leave it alone, so the group keeps its MAC even if the address changes.
  if (tag == kLsiTag && !mac.isValid()) {
    auto hit = std::find_if(addrs.begin(), addrs.end(),
                            [](const IPCidr& c) { return c.addressFamily() == AF_INET6; });
    if (hit != addrs.end()) {
      // The HIT's MAC, its last three bytes mixed with the group id so that
      // groups of one device differ.
      MACAddress derived = IPUtils::QVLMAC(hit->address());
      unsigned char* b = derived.bytes();
      // Only the low 24 bits of the id take part. Id 258 is 0x000102, so byte 3 stays, byte 4 is
      // XORed with 1 and byte 5 with 2; id 0 leaves the MAC as derived.
      b[3] ^= static_cast<unsigned char>((id >> 16) & 0xff);
      b[4] ^= static_cast<unsigned char>((id >> 8) & 0xff);
      b[5] ^= static_cast<unsigned char>(id & 0xff);
      mac = derived;
    }
  }
  for (const IPCidr& c : addrs) {
    if (!c.isValid()) {
      QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_ERROR, "PortGroupImpl::setIpSet invalid IP")
          .add("pgid", id)
          .add("tag", tag)
          .add("ip", c);
      return false;
    }
  }
  // Clearing a tag that was never set is no change, and returning here keeps operator[] below from
  // creating an empty entry for it.
  if (addrs.empty() && ipSets.find(tag) == ipSets.end()) return false;
  std::vector<IPCidr>& stored = ipSets[tag];
  // The comparison depends on order: the same addresses in another sequence count as a change. A
  // new tag starts as an empty vector, which differs from the non-empty list that got this far.
  if (stored == addrs) return false;
  stored = addrs;
  return true;
}

void PortGroupImpl::setRouteSet(const std::vector<Route>& routes, const std::string& tag) {
  qvl::ScopedLock lock(mutex);
  if (!isValidTag(tag)) {
    QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_ERROR, "PortGroupImpl::setRouteSet invalid tag")
        .add("pgid", id)
        .add("tag", tag);
    return;
  }
  // All routes are checked before anything is stored, so one invalid route rejects the whole call
  // and the tag keeps its earlier set.
  for (const Route& r : routes) {
    if (!r.isValid()) {
      QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_ERROR, "PortGroupImpl::setRouteSet invalid route")
          .add("pgid", id)
          .add("tag", tag)
          .add("route", r);
      return;
    }
  }
  std::vector<Route>& stored = routeSets[tag];
  stored = routes;
  // The stored copies, not the caller's routes, are put into the group's table. While the group
  // has no table name, they stay as they were given.
  if (!routeTable.empty()) {
    for (Route& r : stored) r.setTable(routeTable, 0);
  }
}

bool PortGroupImpl::updateRouteSet(const Route& route, const std::string& tag, bool add) {
  qvl::ScopedLock lock(mutex);
  if (!route.isValid()) {
    QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_ERROR, "PortGroupImpl::updateRouteSet invalid route")
        .add("pgid", id)
        .add("tag", tag)
        .add("route", route);
    return false;
  }
  // A wider installed route with the same next hop already carries it.
  for (auto it = effectiveRoutes.rbegin(); it != effectiveRoutes.rend(); ++it) {
    // On an add, a route with the same target counts as covering. On a removal it must not, or an
    // installed route would find itself here and could never be removed.
    bool covers =
        it->getTarget().includes(route.getTarget()) && (add || it->getTarget() != route.getTarget());
    if (!covers) continue;
    if (it->getNextHop() == route.getNextHop()) return false;
    break;
  }
  std::vector<Route>& stored = routeSets[tag];
  if (add) {
    if (std::find(stored.begin(), stored.end(), route) != stored.end()) return false;
    stored.push_back(route);
    return true;
  }
  // std::remove moves every equal entry out, so duplicates that came in through setRouteSet go
  // together.
  auto end = std::remove(stored.begin(), stored.end(), route);
  if (end == stored.end()) return false;
  stored.erase(end, stored.end());
  // This destroys the vector that `stored` refers to, so the reference must not be used after it.
  if (stored.empty()) routeSets.erase(tag);
  return true;
}

void PortGroupImpl::setLocalDeviceFeaturesSet(const std::vector<DeviceMappingInfo>& mappings,
                                              const std::string& tag) {
  qvl::ScopedLock lock(mutex);
  for (const DeviceMappingInfo& m : mappings) {
    // Both sides need the same family and prefix length, so that they hold equally many addresses:
    // a /29 pairs with a /29, not with a /28. One bad mapping rejects the whole list and the
    // earlier one stays.
    bool ok = m.public_ip.isValid() && m.private_ip.isValid() &&
              m.public_ip.addressFamily() == m.private_ip.addressFamily() &&
              m.public_ip.prefix_length() == m.private_ip.prefix_length();
    if (!ok) {
      QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_ERROR, "PortGroupImpl::set1to1NatSet invalid 1:1 NAT")
          .add("pgid", id)
          .add("tag", tag)
          .add("public ip", m.public_ip)
          .add("private ip", m.private_ip);
      return;
    }
  }
  localDeviceFeatures[tag] = mappings;
}

// Replaces the group's whole map, which has no tags, so an empty argument removes all forwards.
// Protocol names must match exactly in lower case; one other name leaves the old map in place.
void PortGroupImpl::setPortForwards(const std::map<PortForwardSource, SockAddr>& forwards) {
  qvl::ScopedLock lock(mutex);
  for (const auto& [src, dst] : forwards) {
    if (src.proto != "tcp" && src.proto != "udp") {
      QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_ERROR,
              "PortGroupImpl::setPortForwards invalid port forward")
          .add("pgid", id)
          .add("src", src)
          .add("dst", dst);
      return;
    }
  }
  portForwards = forwards;
}

bool PortGroupImpl::setRuleMaps(const char* whence, std::map<std::string, std::vector<std::string>>& rules4,
                                std::map<std::string, std::vector<std::string>>& rules6,
                                const std::vector<std::string>& rules, const std::string& tag,
                                uint16_t family) {
  // Family 0 stands for both families. Any other unknown value is turned away before a map is
  // touched.
  if (family != 0 && family != AF_INET && family != AF_INET6) return false;
  // Each text becomes one line of a restore file: a line break would smuggle
  // in lines (or a COMMIT) of its own.
  for (const std::string& rule : rules) {
    if (rule.find_first_of("\r\n") != std::string::npos) {
      QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_ERROR, whence)
          .add("pgid", id)
          .add("tag", tag)
          .add("rule", rule);
      return false;
    }
  }
  auto update = [&](std::map<std::string, std::vector<std::string>>& map) {
    // An empty list deletes the tag, and counts as a change only when the tag was there.
    if (rules.empty()) return map.erase(tag) > 0;
    std::vector<std::string>& stored = map[tag];
    if (stored == rules) return false;
    stored = rules;
    return true;
  };
  bool changed = false;
  // Each map is updated by its own statement, so a change in the first does not skip the second.
  // With family 0 and rules already present for IPv4 only, the results are false and true, and the
  // call returns true.
  if (family == 0 || family == AF_INET) changed |= update(rules4);
  if (family == 0 || family == AF_INET6) changed |= update(rules6);
  return changed;
}

bool PortGroupImpl::setIptablesRuleSet(const std::vector<std::string>& rules, const std::string& tag,
                                       uint16_t family) {
  qvl::ScopedLock lock(mutex);
  return setRuleMaps("PortGroupImpl::setIptablesRuleSet rule with a line break", iptablesRules4,
                     iptablesRules6, rules, tag, family);
}

bool PortGroupImpl::setIptablesSNATExclude(const std::vector<std::string>& rules, const std::string& tag,
                                           uint16_t family) {
  qvl::ScopedLock lock(mutex);
  return setRuleMaps("PortGroupImpl::setIptablesSNATExclude rule with a line break", snatExclude4,
                     snatExclude6, rules, tag, family);
}

void PortGroupImpl::setPrefixFilter(const std::vector<IPCidr>& prefixes) {
  // An empty filter would match nothing in prefixAllowed and so shut out every prefix; the
  // previous filter is kept instead.
  if (prefixes.empty()) {
    QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_WARN,
            "PortGroupImpl::setPrefixFilter empty prefix filter");
    return;
  }
  // Under the group lock, so a configure never reads a half-replaced filter.
  qvl::ScopedLock lock(mutex);
  prefixFilter = prefixes;
}

// One filter entry must hold the whole prefix; entries are not added together, so two /25 halves
// do not admit their /24.
bool PortGroupImpl::prefixAllowed(const IPCidr& prefix) const {
  return std::any_of(prefixFilter.begin(), prefixFilter.end(),
                     [&](const IPCidr& f) { return f.includes(prefix); });
}

bool PortGroupImpl::prefixAllowed(const IPAddress& address) const {
  return std::any_of(prefixFilter.begin(), prefixFilter.end(),
                     [&](const IPCidr& f) { return f.includes(address); });
}

// Only the target is judged; the next hop plays no part.
bool PortGroupImpl::prefixAllowed(const Route& route) const {
  return prefixAllowed(route.getTarget());
}

// The first pass finds the shortest length per address, the second drops the longer ones: an
// address listed as /24 and /16 keeps its /16. The first pass recorded every address, so the
// lookup in the second never inserts.
void PortGroupImpl::deduplicateIPs(std::vector<IPCidr>& addrs) {
  std::map<IPAddress, uint8_t> shortest;
  for (const IPCidr& c : addrs) {
    auto [it, fresh] = shortest.emplace(c.address(), c.prefix_length());
    if (!fresh && c.prefix_length() < it->second) it->second = c.prefix_length();
  }
  addrs.erase(std::remove_if(addrs.begin(), addrs.end(),
                             [&](const IPCidr& c) { return c.prefix_length() != shortest[c.address()]; }),
              addrs.end());
}

// The pointer leads into the stored set, which setIpSet may replace, so it may be used only while
// the mutex is held.
const IPAddress* PortGroupImpl::getLsi(uint16_t family) const {
  auto set = ipSets.find(kLsiTag);
  if (set == ipSets.end()) return nullptr;
  for (const IPCidr& c : set->second) {
    if (c.addressFamily() == family) return &c.address();
  }
  return nullptr;
}

int PortGroupImpl::getAddressAssignType(const std::string& ifname) const {
  return getAddressAssignType("", ifname);
}

int PortGroupImpl::getAddressAssignType(const std::string& prefix, const std::string& ifname) const {
  // The name becomes a component of the path below, so it is checked before the path is built.
  if (!isValidInterfaceName(ifname)) {
    QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_ERROR,
            "PortGroup::getAddressAssignType invalid interface name")
        .add("pgid", id)
        .add("ifname", ifname);
    return -1;
  }
  const std::string file = prefix + "/sys/class/net/" + ifname + "/addr_assign_type";
  std::ifstream in(file);
  if (!in) {
    QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_ERROR, "PortGroup::getAddressAssignType failed to open")
        .add("pgid", id)
        .add("file", file);
    return -1;
  }
  int type = -1;
  if (!(in >> type)) {
    QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_ERROR, "PortGroup::getAddressAssignType unreadable")
        .add("pgid", id)
        .add("file", file);
    // Returns -1 itself, not `type`, because a failed extraction can set the variable to 0, which
    // would read as a real type.
    return -1;
  }
  return type;
}

// Failure is only logged, so callers carry on without knowing of it.
void PortGroupImpl::setSysctl(const std::string& path, int value) const {
  const std::string text = std::to_string(value) + "\n";
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  bool ok = fd >= 0;
  int err = ok ? 0 : errno;
  if (ok) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n != static_cast<ssize_t>(text.size())) {
      ok = false;
      // A short write does not set errno, so EIO stands in for it.
      err = n < 0 ? errno : EIO;
    }
    // close comes first in the condition, so the descriptor is closed even after a failed write;
    // its error is recorded only when no earlier one would be lost.
    if (::close(fd) != 0 && ok) {
      ok = false;
      err = errno;
    }
  }
  if (!ok) {
    QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_WARN, "PortGroupImpl::setSysctl failed to write")
        .add("pgid", id)
        .add("path", path)
        .add("value", value)
        .addInt("errno", err)
        .add("errmsg", std::string(std::strerror(err)));
  }
}

// Writes the "all" entry, so the switch is not limited to this group's interfaces. Families other
// than the two tested do nothing.
void PortGroupImpl::setForwarding(int family, bool on) {
  if (family == AF_INET) setSysctl("/proc/sys/net/ipv4/conf/all/forwarding", on ? 1 : 0);
  if (family == AF_INET6) setSysctl("/proc/sys/net/ipv6/conf/all/forwarding", on ? 1 : 0);
}

std::string PortGroupImpl::getRouteTableId(int pgid) {
  std::ifstream in("/etc/iproute2/rt_tables");
  if (!in) return std::string();
  std::ostringstream text;
  text << in.rdbuf();
  return routeTableIdFromText(text.str(), pgid);
}

// A "# pgid=7" line names the line after it: if that reads "107 blue", the result for group 7 is
// "blue".
std::string PortGroupImpl::routeTableIdFromText(const std::string& text, int pgid) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  const std::string marker = "# pgid=";
  const std::string wanted = std::to_string(pgid);
  // Stops before the last line, since a marker there has no table line after it.
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i].compare(0, marker.size(), marker) != 0) continue;
    // The rest of the line must equal the id exactly, so group 7 does not match "# pgid=70".
    if (lines[i].substr(marker.size()) == wanted) {
      std::istringstream fields(lines[i + 1]);
      std::vector<std::string> words;
      for (std::string w; fields >> w;) words.push_back(w);
      // A table line that does not have exactly two words is passed over, and a later marker for
      // the same id can still match.
      if (words.size() == 2) return words[1];
    }
    ++i;  // the marker's table line is no marker of its own
  }
  return std::string();
}

// Takes no lock, so a caller that passes a guarded list must hold the mutex throughout.
void PortGroupImpl::logRouteList(const char* title, const std::vector<Route>& routes) const {
  QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_TRACE, title).add("pg_index", index);
  for (const Route& r : routes)
    QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_TRACE, "   ").add("route", r);
}
