/*
 * Joins an overlay's TAP device to the host's own network in the default namespace, either through
 * an existing bridge (hybrid) or by plain routing (L3). A configure() run places the group's
 * routes, generates firewall text, rewrites only rule files whose content changed and reloads the
 * firewall once if one did. The bypassrules text builders have no side effects; the shared files,
 * one per address family, declare the bypass chains that a group's own file jumps to. configure()
 * and teardown() hold the group's mutex to the end, and helpers such as syncRoutes() take no lock
 * themselves.
 */
#include "map2/platform/BypassPortGroup.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "map2/feature/PluggableFeature.h"
#include "map2/feature/interfaces/SystemFeature.h"
#include "map2/platform/InterfaceName.h"
#include "map2/platform/PortGroupLog.h"
#include "vantor-common/qvl-basic/core/Mutex.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/linux/NetlinkLinux.h"
#include "vantor-common/qvl-basic/time/Clock.h"

namespace bypassrules {

// Builds the text of one shared file in iptables-restore format. For a single prefix P without
// snatAll, P is masqueraded as a source, the north chain accepts packets from P, the south chain
// accepts packets to P, and both chains drop the rest.
std::string sharedRules(const std::vector<Route>& routes, int family, bool snatAll, bool trace) {
  const char* any = family == AF_INET ? "0.0.0.0/0" : "::/0";
  std::vector<std::string> prefixes;
  // Only routes with a valid next hop and of the wanted family count; a directly connected prefix
  // gets neither a masquerade nor an accept rule.
  for (const Route& r : routes)
    if (r.getNextHop().isValid() && r.addressFamily() == family) prefixes.push_back(r.getTarget().toString());

  std::ostringstream out;
  // The group files append to postrouting_rule, input_rule and forwarding_rule and jump to the
  // bypass chains without declaring them, so these declarations must be in force when the group
  // files are loaded.
  out << "*nat\n:postrouting_rule - [0:0]\n:postrouting_bypass_snat - [0:0]\n";
  if (snatAll) {
    out << "-A postrouting_bypass_snat -j MASQUERADE --random\n";
  } else {
    for (const auto& p : prefixes)
      out << "-A postrouting_bypass_snat -s " << p << " -j MASQUERADE --random\n";
  }
  out << "COMMIT\n*filter\n:input_rule - [0:0]\n:forwarding_rule - [0:0]\n";
  const char* dirs[] = {"north", "south"};
  for (const char* d : dirs)
    out << ":forwarding_bypass_" << d << " - [0:0]\n:forwarding_l2_bypass_" << d << " - [0:0]\n";
  for (const char* d : dirs) {
    // Replies to known connections are accepted ahead of the prefix rules, so they pass even in a
    // direction that has no accept rule for their prefix.
    out << "-A forwarding_bypass_" << d << " -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT\n";
    for (const char* pkt : {"multicast", "broadcast"})
      out << "-A forwarding_l2_bypass_" << d << " -m pkttype --pkt-type " << pkt << " -j ACCEPT\n";
    // DHCP over IPv4 uses UDP ports 67 and 68. A client without a lease has no address that a
    // prefix rule could match, so both directions are let through here.
    if (family == AF_INET) {
      out << "-A forwarding_l2_bypass_" << d << " -p udp -m udp --sport 67 --dport 68 -j ACCEPT\n";
      out << "-A forwarding_l2_bypass_" << d << " -p udp -m udp --sport 68 --dport 67 -j ACCEPT\n";
    }
    // The first match wins, so this jump comes after the link-level exceptions; what they did not
    // accept is then judged by the same prefix rules as routed traffic.
    out << "-A forwarding_l2_bypass_" << d << " -j forwarding_bypass_" << d << "\n";
  }
  // With snatAll the north chain accepts any source and the south chain gets no accept rule of its
  // own, so southbound only replies get through.
  if (snatAll) {
    out << "-A forwarding_bypass_north -s " << any << " -j ACCEPT\n";
  } else {
    for (const auto& p : prefixes)
      out << "-A forwarding_bypass_north -s " << p << " -j ACCEPT\n-A forwarding_bypass_south -d " << p
          << " -j ACCEPT\n";
  }
  // The drop has to close each chain, after all accepts. LOG does not end the evaluation, so a
  // logged packet still reaches the drop; the limit keeps the log to about 15 lines a minute after
  // an initial burst.
  for (const char* d : dirs) {
    if (trace)
      out << "-A forwarding_bypass_" << d
          << " -m limit --limit 15/min -j LOG --log-prefix \"bypass-FORWARD-dropped: \"\n";
    out << "-A forwarding_bypass_" << d << " -j DROP\n";
  }
  out << "COMMIT\n";
  return out.str();
}

// Rules for a group whose TAP device is a port of a bridge. Input and output device are the same
// bridge, so only the physdev match can tell the ports apart. With TAP "hip3" and member "eth1", a
// frame from "eth1" to another host port is accepted by the first rule, one from "hip3" goes to
// the north chain, and one from "eth1" to "hip3" goes to the south chain.
std::string hybridRules(const std::string& tap, const std::string& bridge, const std::string& member,
                        int index, bool snat) {
  std::ostringstream out;
  const std::string io = " -i " + bridge + " -o " + bridge;
  // Matches only packets that came in by the TAP device and were routed, not bridged; bridged
  // frames keep their source address.
  if (snat)
    out << "*nat\n-A postrouting_rule -o " << bridge << " -m physdev --physdev-in " << tap
        << " ! --physdev-is-bridged -j postrouting_bypass_snat\nCOMMIT\n";
  out << "*filter\n";
  // This has to come before the member rules below, which would otherwise send purely local
  // traffic of the member into the south chain and its final drop.
  out << "-A forwarding_rule" << io << " -m physdev ! --physdev-in " << tap << " ! --physdev-out " << tap
      << " --physdev-is-bridged -j ACCEPT\n";
  out << "-A forwarding_rule" << io << " -m physdev --physdev-in " << tap
      << " -j forwarding_l2_bypass_north\n";
  if (!member.empty()) {
    // Logs at most one packet per source address and hour, so that each device shows up without
    // flooding the log. LOG lets the packet go on to the jump below. Index 4 gives the prefix
    // "ovl4-traffic: ".
    out << "-A forwarding_rule" << io << " -m physdev --physdev-in " << member
        << " -m hashlimit --hashlimit-upto 1/hour --hashlimit-burst 1 --hashlimit-mode srcip "
           "--hashlimit-name "
           "device_discovery -j LOG --log-prefix \"ovl"
        << index << "-traffic: \"\n";
    out << "-A forwarding_rule" << io << " -m physdev --physdev-in " << member
        << " -j forwarding_l2_bypass_south\n";
  }
  out << "COMMIT\n";
  return out.str();
}

// Rules for a group that routes between the TAP device and its member. Without a member only the
// input rule is written, since there is no second device to forward to or masquerade on.
std::string l3Rules(const std::string& tap, const std::string& member, int index, bool snat) {
  std::ostringstream out;
  const bool m = !member.empty();
  if (snat && m) out << "*nat\n-A postrouting_rule -o " << member << " -j postrouting_bypass_snat\nCOMMIT\n";
  out << "*filter\n-A input_rule -i " << tap << " -j zone_underlay_input\n";
  if (m) {
    out << "-A forwarding_rule -i " << tap << " -o " << member << " -j forwarding_bypass_north\n";
    out << "-A forwarding_rule -i " << member << " -o " << tap
        << " -m hashlimit --hashlimit-upto 1/hour --hashlimit-burst 1 --hashlimit-mode srcip "
           "--hashlimit-name "
           "device_discovery -j LOG --log-prefix \"ovl"
        << index << "-traffic: \"\n";
    // With source NAT only replies may come back from the member, as hosts there see the
    // masquerading address and not the overlay's. Without it, the south chain decides by
    // destination prefix.
    if (snat)
      out << "-A forwarding_rule -i " << member << " -o " << tap
          << " -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT\n";
    else
      out << "-A forwarding_rule -i " << member << " -o " << tap << " -j forwarding_bypass_south\n";
  }
  out << "COMMIT\n";
  return out.str();
}

// Returns true only when new content is in place. Unchanged content and every failure both give
// false, so the caller does not reload the firewall for either. The text goes to a temporary file
// first, which leaves the target untouched when writing fails.
bool replaceRuleFile(const std::string& target, const std::string& text, const char* changedMessage) {
  std::string temp;
  FILE* file = FileUtils::makeUniqueFile(target, temp, 0644);
  if (file == nullptr) {
    QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_ERROR,
            "BypassPortGroup cannot create temporary rule file")
        .add("filepath", target);
    return false;
  }
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  // Buffered data may reach the disk only on closing, so a full disk can show up here first. The
  // close is a statement of its own so that it also happens after a short write.
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) {
    QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_ERROR,
            "BypassPortGroup cannot write temporary rule file")
        .add("filepath", target);
    FileUtils::removeFile(temp);
    return false;
  }
  // A missing target counts as a change; an equal one is left alone and the temporary file is
  // discarded.
  if (FileUtils::fileExists(target) && !FileUtils::diffFile(temp, target)) {
    FileUtils::removeFile(temp);
    return false;
  }
  QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_TRACE, changedMessage).add("filepath", target);
  if (!FileUtils::moveFile(temp, target, true).is_success()) {
    QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_ERROR, "BypassPortGroup cannot replace rule file")
        .add("filepath", target);
    FileUtils::removeFile(temp);
    return false;
  }
  return true;
}

}  // namespace bypassrules

BypassPortGroup::BypassPortGroup(const std::string& name, int id, bool snatOn)
    : PortGroupImpl(name, id), snat(snatOn) {
  routeTable = getRouteTableId(id);
}

// Keeps a single member. A second name is refused until delInterface() has cleared the first, and
// repeating the current name is refused in the same way.
void BypassPortGroup::addInterface(const std::string& ifname) {
  qvl::ScopedLock lock(mutex);
  // The name is later written unquoted into rule lines, so one with spaces or line breaks could
  // alter the generated rules.
  if (!isValidInterfaceName(ifname)) {
    QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_ERROR,
            "Invalid interface name refused by bypass port group")
        .add("pgid", id)
        .add("iface", ifname);
    return;
  }
  if (!memberIf.empty()) {
    QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_NOTICE,
            "Multiple interface are not supported on a bypass port group")
        .add("pgid", id)
        .add("iface", ifname);
    return;
  }
  memberIf = ifname;
}

void BypassPortGroup::delInterface(const std::string& ifname) {
  if (memberIf == ifname) {
    memberIf.clear();
    return;
  }
  QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_NOTICE,
          "Attemped to remove unknown interface from bypass port group")
      .add("iface", ifname);
}

// Only stores the choice; the next configure() writes it into the rule files.
void BypassPortGroup::setSNAT(bool on) {
  qvl::ScopedLock lock(mutex);
  snat = on;
}

std::string BypassPortGroup::groupRuleFile() const {
  return "/var/run/ipt-pg" + std::to_string(id) + ".bypass";
}

bool BypassPortGroup::configureSharedFirewallRules(bool snatAll) {
  std::vector<Route> routes;
  std::vector<std::string> tags = {"_lsi", "local"};
  // The same choice of tags as in the L3 configure(), so the prefixes routed for a gateway also
  // get their accept rules.
  if (isBypassGateway) tags.push_back("remote");
  for (const auto& tag : tags) {
    auto it = routeSets.find(tag);
    if (it != routeSets.end()) routes.insert(routes.end(), it->second.begin(), it->second.end());
  }
  // The log level is part of the generated text: switching trace on or off makes the files differ
  // and leads to one firewall reload.
  const bool trace = portgroup_detail::logsrc()->would_send(QVL_LOGLEVEL_TRACE, __FILE__, __LINE__);
  bool changed = false;
  // Both families are handled even when the first has already changed, since each has a file of
  // its own.
  for (const auto& [family, fname] : {std::pair<int, const char*>{AF_INET, "ipv4"}, {AF_INET6, "ipv6"}}) {
    const std::string target = std::string("/var/run/ipt-shared-") + fname + ".bypass";
    if (bypassrules::replaceRuleFile(target, bypassrules::sharedRules(routes, family, snatAll, trace),
                                     "BypassPortGroup::configure shared firewall rules differ, updating"))
      changed = true;
  }
  return changed;
}

// Rebuilds effectiveRoutes from the given tags and brings the routes on iface in line with it. A
// tag without a route set is skipped. kind only labels the log lines.
void BypassPortGroup::syncRoutes(Netlink& netlink, const std::vector<std::string>& tags,
                                 const std::string& iface, bool clearSource, const char* kind) {
  effectiveRoutes.clear();
  for (const auto& tag : tags) {
    auto it = routeSets.find(tag);
    if (it == routeSets.end()) continue;
    for (const Route& r : it->second) {
      QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_TRACE, "DEBUG BYPASS ROUTES")
          .add("pgid", id)
          .add("tag", tag)
          .add("route", r.toString());
      // The copy keeps routeSets free of the interface and source chosen here, so each run starts
      // from the original routes.
      Route placed = r;
      placed.setInterface(iface, 0);
      // Linux refuses a route whose preferred source is not a local address; with the source
      // cleared the kernel picks one itself.
      if (clearSource) placed.setSrcIP(IPAddress());
      effectiveRoutes.push_back(placed);
    }
  }
  std::vector<Route> hostRoutes;
  collectHostRoutes(netlink, hostRoutes, Route::PROTO_HIP);
  // Conflicting routes go first, so that the summary is made only from routes that will be
  // installed.
  removeConflictingRoutes(hostRoutes, effectiveRoutes);
  const std::string k(kind);
  logRouteList(("Host routes (" + k + ")").c_str(), hostRoutes);
  logRouteList(("PG routes before summarization (" + k + ")").c_str(), effectiveRoutes);
  Route::summarize(effectiveRoutes, hostRoutes, false, [] {});
  logRouteList(("PG routes after summarization (" + k + ")").c_str(), effectiveRoutes);
  // The protocol confines the sync to HIP routes, so routes that others placed on the interface
  // are left as they are.
  syncInterfaceRoutes(iface, effectiveRoutes, netlink, Route::PROTO_HIP);
}

void BypassPortGroup::reloadFirewall() {
  PluggableFeature<SystemFeaturePluggable>::getWrapper (&SystemFeaturePluggable::reloadFirewall)(false);
}

// Elapsed time is in microseconds and runs from before the lock was taken. 750,000 is over the
// half-second limit and is logged as a notice with 0.75.
void BypassPortGroup::logEnd(const char* text, int64_t start) const {
  const int64_t elapsed = qvl::currentClock().monotonicTicks() - start;
  QVL_LOG(portgroup_detail::logsrc(), elapsed > 500000 ? QVL_LOGLEVEL_NOTICE : QVL_LOGLEVEL_TRACE, text)
      .add("pgid", id)
      .add("elapsed_time", static_cast<double>(elapsed) / 1e6);
}

namespace {

// Ends the object that the caller opened. It starts with a comma, so the caller must have written
// at least one field. The member list holds one name or is empty.
void serializeTail(bool snat, const std::string& member, std::ostream& out) {
  out << ",\"bypass\":true";
  if (snat) out << ",\"snat\":true";
  out << ",\"device_ifs\":[";
  if (!member.empty()) JsonUtil::encodeString(member, out, true);
  out << "]}";
}

}  // namespace

void HybridBypassPortGroup::setStp(bool on) {
  qvl::ScopedLock lock(mutex);
  if (on)
    QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_NOTICE,
            "Spanning-tree is not supported on bypass port groups")
        .add("pgid", id);
}

// Throws when the bridge is unusable, which leaves the remaining steps undone. A missing TAP
// device is no error: attaching and the neighbor entry are skipped, while routes and rules are
// still written.
void HybridBypassPortGroup::configure() {
  const int64_t start = qvl::currentClock().monotonicTicks();
  QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_TRACE, "Begin HybridBypassPortGroup::configure")
      .add("pgid", id);
  qvl::ScopedLock lock(mutex);
  // The bridge's name comes from the platform file and ends up in sysfs
  // paths and rule lines.
  if (!isValidInterfaceName(bridgeName))
    throw std::runtime_error("HybridBypassPortGroup: invalid bridge name " + bridgeName);
  Netlink netlink;
  Netlink::LinkInfo bridge;
  if (!netlink.getLinkInfo(bridgeName, bridge)) {
    QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_ERROR, "HybridBypassPortGroup::configure missing bridge")
        .add("pgid", id)
        .add("bridge", bridgeName);
    throw std::runtime_error("HybridBypassPortGroup: bridge " + bridgeName +
                             " does not exist, please run platform --apply-ports");
  }
  // Without these switches the kernel passes bridged frames by iptables and ip6tables, and the
  // physdev rules of this group would not see them.
  setSysctl("/sys/devices/virtual/net/" + bridgeName + "/bridge/nf_call_iptables", 1);
  setSysctl("/sys/devices/virtual/net/" + bridgeName + "/bridge/nf_call_ip6tables", 1);
  if (getAddressAssignType(bridgeName) == 2) {
    // A Linux bridge derives its MAC from its ports until one is set explicitly. Setting the
    // current one again pins it, so that attaching the TAP device below does not change the
    // address neighbors have learned. It is read afresh to pin the latest value.
    if (!netlink.getLinkInfo(bridgeName, bridge))
      throw std::runtime_error("Interface " + bridgeName + " not found");
    if (!netlink.setLinkMAC(bridgeName, bridge.mac))
      throw std::runtime_error("Failed to set MAC address of " + bridgeName);
  }
  bridgeMac = bridge.mac;

  Netlink::LinkInfo tap;
  if (netlink.getLinkInfo(tapName, tap)) {
    // A TAP device already on this bridge is left alone, so repeated runs do not interrupt its
    // traffic.
    if (tap.master_ifname != bridgeName) {
      QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_INFO, "HybridBypassPortGroup::configure attaching")
          .add("iface", tapName)
          .add("bridge", bridgeName);
      if (!netlink.setLinkMaster(tapName, bridgeName)) {
        const int err = errno;
        QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_WARN,
                "HybridBypassPortGroup::configure failed to attach")
            .add("iface", tapName)
            .add("bridge", bridgeName)
            .addInt("errno", err);
        throw std::runtime_error("Failed to attach " + tapName + " to " + bridgeName);
      }
    }
    ensureLsiNeighbor(netlink, bridgeName, tapName);
  }

  syncRoutes(netlink, {"_lsi", "local"}, bridgeName, false, "Hybrid BP");
  // False even when snat is on: accepting and masquerading stay limited to the group's prefixes,
  // and snat only decides whether the group's own file jumps to the masquerade chain.
  bool changed = configureSharedFirewallRules(false);
  // Called whether or not the shared files changed; the flag gathers all results so that a single
  // reload covers them.
  if (bypassrules::replaceRuleFile(groupRuleFile(),
                                   bypassrules::hybridRules(tapName, bridgeName, memberIf, index, snat),
                                   "HybridBypassPortGroup::configure firewall rules differ, updating"))
    changed = true;
  if (changed) reloadFirewall();
  logEnd("End HybridBypassPortGroup::configure", start);
}

// The bridge existed before configure() and is not created here, so its link and addresses stay
// and only the HIP routes are withdrawn.
void HybridBypassPortGroup::teardown() {
  qvl::ScopedLock lock(mutex);
  Netlink netlink;
  clearInterfaceRoutes(bridgeName, netlink, Route::PROTO_HIP);
}

void HybridBypassPortGroup::serializeJson(int ovlId, std::ostream& out) const {
  out << "{\"ovl_id\":" << ovlId << ",\"index\":" << index << ",\"ovl_ns\":\"default\",\"bridge_device\":";
  JsonUtil::encodeString(bridgeName, out, true);
  out << ",\"bridge_device_mac\":";
  // bridgeMac is the address seen by the last configure() that got past the bridge checks.
  JsonUtil::encodeString(bridgeMac.toString(), out, true);
  out << ",\"tap_device\":";
  JsonUtil::encodeString(tapName, out, true);
  out << ",\"stp\":false";
  serializeTail(snat, memberIf, out);
}

void L3BypassPortGroup::setStp(bool on) {
  qvl::ScopedLock lock(mutex);
  if (on)
    QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_NOTICE,
            "Spanning-tree is not supported on L3 bypass port groups")
        .add("pgid", id);
}

void L3BypassPortGroup::configure() {
  const int64_t start = qvl::currentClock().monotonicTicks();
  QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_TRACE, "Begin L3BypassPortGroup::configure")
      .add("pgid", id);
  qvl::ScopedLock lock(mutex);
  Netlink netlink;
  Netlink::LinkInfo tap;
  // Unlike the hybrid group, everything here hangs on the TAP device, so without it neither routes
  // nor rule files are touched until a later run.
  if (!netlink.getLinkInfo(tapName, tap)) {
    QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_DEBUG,
            "L3BypassPortGroup::configure tap interface not yet available, skipping")
        .add("tap", tapName);
    return;
  }
  ensureLsiNeighbor(netlink, tapName, "");
  std::vector<std::string> tags = {"_lsi", "local"};
  if (isBypassGateway) tags.push_back("remote");
  syncRoutes(netlink, tags, tapName, true, "L3 BP");
  // Passes the group's own snat, so that with it on any source is masqueraded and accepted
  // northbound, not only the listed prefixes.
  bool changed = configureSharedFirewallRules(snat);
  if (bypassrules::replaceRuleFile(groupRuleFile(), bypassrules::l3Rules(tapName, memberIf, index, snat),
                                   "L3BypassPortGroup::configure firewall rules differ, updating"))
    changed = true;
  if (changed) reloadFirewall();
  logEnd("End L3BypassPortGroup::configure", start);
}

void L3BypassPortGroup::teardown() {
  qvl::ScopedLock lock(mutex);
  Netlink netlink;
  Netlink::LinkInfo tap;
  // The device may already be gone, and its routes and addresses with it; the rule file still has
  // to be removed.
  if (netlink.getLinkInfo(tapName, tap)) {
    clearInterfaceRoutes(tapName, netlink, Route::PROTO_HIP);
    syncInterfaceIPs(tapName, {}, netlink);
    netlink.setLinkUpDown(tapName, false);
  }
  // The file goes before the reload, so that the reload no longer finds the group's rules. The
  // reload is unconditional, as there is no comparison here to skip it.
  FileUtils::removeFile(groupRuleFile());
  reloadFirewall();
}

void L3BypassPortGroup::serializeJson(int ovlId, std::ostream& out) const {
  out << "{\"ovl_id\":" << ovlId << ",\"index\":" << index << ",\"ovl_ns\":\"default\",\"tap_device\":";
  JsonUtil::encodeString(tapName, out, true);
  out << ",\"l3_only\":true";
  serializeTail(snat, memberIf, out);
}
