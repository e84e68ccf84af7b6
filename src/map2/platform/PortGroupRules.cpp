/*
 * Builds the restore texts of a port group from a RuleContext, without touching the kernel or a
 * file. hybridIptables and l3Iptables write the jumps out of the built-in chains, then call
 * commonFilterRules and commonNatRules to fill the chains jumped to. Those two need an open table
 * and leave its COMMIT to the caller, while commonMangleTable writes a whole table. hybridEbtables
 * and l3Ebtables add rules on frames, such as the fencing of bridge ports. Rule order is
 * behaviour: the first rule that accepts or drops a packet ends its way through the table.
 */
#include "map2/platform/PortGroupRules.h"

#include <sys/socket.h>

#include <sstream>

namespace pgrules {

// iptables-restore empties a table it is given before filling it, so headers without rules remove
// the group's rules and chains and also set the DROP policies of kFilterHeader back to ACCEPT.
const char* const kResetIptables =
    "*filter\n:INPUT ACCEPT [0:0]\n:FORWARD ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\nCOMMIT\n"
    "*nat\n:PREROUTING ACCEPT [0:0]\n:INPUT ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\n:POSTROUTING ACCEPT "
    "[0:0]\nCOMMIT\n"
    "*mangle\n:PREROUTING ACCEPT [0:0]\n:INPUT ACCEPT [0:0]\n:FORWARD ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\n"
    ":POSTROUTING ACCEPT [0:0]\nCOMMIT\n";

// The chain ha_fencing stays declared but empty, and its RETURN policy sends each frame back to
// the calling chain.
const char* const kResetEbtables =
    "*filter\n:INPUT ACCEPT\n:FORWARD ACCEPT\n:OUTPUT ACCEPT\n:ha_fencing RETURN\n"
    "*nat\n:PREROUTING ACCEPT\n:OUTPUT ACCEPT\n:POSTROUTING ACCEPT\n";

namespace {

// Unmatched packets are dropped by policy, so what a group lets through needs an ACCEPT rule. The
// group's own chains are declared here because a jump to an undeclared chain makes the restore
// fail; they carry "-" since only built-in chains have a policy.
const char* kFilterHeader =
    "*filter\n:INPUT DROP [0:0]\n:FORWARD DROP [0:0]\n:OUTPUT DROP [0:0]\n:device_discovery - [0:0]\n"
    ":ha_fencing - [0:0]\n:mac_lockdown - [0:0]\n:overlay_inbound - [0:0]\n:overlay_outbound - [0:0]\n"
    ":overlay_services - [0:0]\n:syn_flood - [0:0]\n";

// Policies stay ACCEPT because this table only rewrites addresses; dropping is left to the filter
// table.
const char* kNatHeader =
    "*nat\n:PREROUTING ACCEPT [0:0]\n:INPUT ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\n:POSTROUTING ACCEPT [0:0]\n"
    ":bcast_dnat - [0:0]\n:overlay_dnat - [0:0]\n:overlay_snat - [0:0]\n:port_forwards - [0:0]\n"
    ":source_nat - [0:0]\n";

// IPv4 texts get a nat table in any case, IPv6 texts only when the context says so. Both iptables
// builders ask here before they write kNatHeader.
bool natTable(const RuleContext& c, int family) {
  return family == AF_INET || c.ipv6Nat;
}

// With start position 0, rfind can match only at the beginning, so a long text is not searched to
// its end.
bool startsWith(const std::string& text, const char* prefix) {
  return text.rfind(prefix, 0) == 0;
}

// The IPv4 LSI's network with its length, when the group has one.
const IPCidr* lsi4(const RuleContext& c) {
  // The result points into c.ipSets, so it is valid only while the context lives and stays
  // unchanged. Entries of other families are passed over, and null means no IPv4 entry or no set
  // at all.
  auto set = c.ipSets.find("_lsi");
  if (set == c.ipSets.end()) return nullptr;
  for (const IPCidr& e : set->second)
    if (e.addressFamily() == AF_INET) return &e;
  return nullptr;
}

}  // namespace

// The length 3 is given because the literal holds a NUL, at which a plain C string would end after
// two characters. An empty text passes.
bool isOneLine(const std::string& text) {
  return text.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

std::vector<std::string> overlayFirewallRules(const std::vector<std::string>& lines,
                                              const std::function<void(const std::string&)>& skipped) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    // Lines without the prefix, such as blank lines or remarks, are dropped without a report; only
    // refused "iptables " lines reach `skipped`.
    if (!startsWith(line, "iptables ")) continue;
    // The prefix is 9 characters long with its blank: "iptables -A overlay_inbound -j DROP"
    // becomes "-A overlay_inbound -j DROP". A line "iptables -F" leaves "-F", matches neither
    // allowed start and is reported.
    std::string rule = line.substr(9);
    // Anything else could open another table or chain, or end this table early.
    bool ok = isOneLine(rule) &&
              (startsWith(rule, "-A overlay_inbound ") || startsWith(rule, "-I overlay_inbound "));
    if (ok) {
      out.push_back(rule);
    } else {
      skipped(line);
    }
  }
  return out;
}

// Uses the same header as the real texts, so a rule that jumps to another chain of the group
// resolves here too. The closing DROP matches what commonFilterRules puts after these rules.
std::string overlayFirewallCheck(const std::vector<std::string>& rules) {
  std::string text = kFilterHeader;
  for (const std::string& rule : rules) text += rule + '\n';
  text += "-A overlay_inbound -j DROP\nCOMMIT\n";
  return text;
}

// Appends to a filter table whose header and jumps the caller has written, and leaves COMMIT to
// the caller. The rules added to OUTPUT here therefore come after those the caller put there.
void commonFilterRules(std::ostream& out, const RuleContext& c, int family) {
  const bool v4 = family == AF_INET;
  out << "-A OUTPUT -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT\n";
  if (v4) {
    out << "-A OUTPUT -p icmp --icmp-type 8 -j ACCEPT\n"
           "-A OUTPUT -p udp -d 255.255.255.255 --dport 9 -j ACCEPT\n"
           "-A OUTPUT -p udp --sport 67 --dport 67 -j ACCEPT\n"
           "-A OUTPUT -p udp --sport 67 --dport 68 -j ACCEPT\n"
           "-A OUTPUT -p udp --sport 68 --dport 67 -j ACCEPT\n";
  } else {
    out << "-A OUTPUT -p icmpv6 -j ACCEPT\n";
    // An IPv4 manager in this file would make ip6tables-restore refuse all of it.
    for (const SockAddr& m : c.managers) {
      if (m.addressFamily() != AF_INET6) continue;
      out << "-A OUTPUT -p tcp -d " << m.getIP().toString() << " --dport " << m.getPort() << " -j ACCEPT\n";
    }
    out << "-A OUTPUT -p udp --sport 547 --dport 546 -j ACCEPT\n";
  }
  out << "-A OUTPUT -p udp --dport 33434:33534 -j ACCEPT\n"
         "-A OUTPUT -p gre -j ACCEPT\n";
  // In active state the chain stays empty and a jump to it simply returns, so the callers can
  // write their jumps without looking at the state.
  if (c.standby) out << "-A ha_fencing -j DROP\n";
  // The limit is kept per source address, so each source is logged at most about once an hour. LOG
  // does not end the traversal, and the packet goes on to the rule after the jump.
  out << "-A device_discovery -m hashlimit --hashlimit-upto 1/hour --hashlimit-burst 1 --hashlimit-mode "
         "srcip "
         "--hashlimit-name device_discovery -j LOG --log-prefix \""
      << c.nsName << "-traffic: \"\n";
  out << "-A syn_flood -p tcp -m tcp --tcp-flags FIN,SYN,RST,ACK SYN -m limit --limit 25/sec --limit-burst "
         "50 -j "
         "RETURN\n"
         "-A syn_flood -j DROP\n";
  // The lines are written as they stand, so they must already be in the form overlayFirewallRules
  // returns: no "iptables " prefix and one line each. The DROP behind them takes what none of them
  // decided; without it such packets would return to the calling chain and meet its later rules.
  if (v4 && c.overlayFwRead) {
    for (const std::string& rule : c.overlayFwLines) out << rule << '\n';
    out << "-A overlay_inbound -j DROP\n";
  } else {
    out << "-A overlay_inbound -j ACCEPT\n";
  }
  for (const auto& [tag, mappings] : c.mappings) {
    for (const DeviceMappingInfo& m : mappings) {
      // A mapping without a MAC is left out: "not from the zero address" would match real senders
      // and cut the device off.
      if (m.private_ip.addressFamily() != family || !m.mac_lockdown || m.mac == MACAddress::ZERO) continue;
      const std::string mac = m.mac.toString();
      // The LOG rule stands before the DROP because a dropped packet meets no further rule. The
      // limit belongs to the LOG rule alone.
      out << "-A mac_lockdown -s " << m.private_ip.plain() << " -m mac ! --mac-source " << mac
          << " -m limit --limit 1/hour --limit-burst 1 -j LOG --log-prefix \"lock-" << m.id << ": \"\n";
      out << "-A mac_lockdown -s " << m.private_ip.toString() << " -m mac ! --mac-source " << mac
          << " -j DROP\n";
    }
  }
  out << "-A overlay_outbound -j ACCEPT\n";
  out << (v4 ? "-A overlay_services -p icmp --icmp-type 8 -j ACCEPT\n"
             : "-A overlay_services -p icmpv6 -j ACCEPT\n");
  out << "-A overlay_services -p gre -j ACCEPT\n";
  if (c.firewallTest) out << "-A overlay_services -m tcp -p tcp --dport 22 -j ACCEPT\n";
  // Both branches of the conditional are members of the same type, so the loop runs over the map
  // itself and copies nothing. A stored rule holds the matches and the target; the chain is put in
  // front here.
  for (const auto& [tag, rules] : v4 ? c.rules4 : c.rules6) {
    for (const std::string& rule : rules)
      if (isOneLine(rule)) out << "-A overlay_services " << rule << '\n';
  }
  // Placed after the specific rules, this accepts whatever they left undecided in the two chains.
  if (c.docker) out << "-A OUTPUT -j ACCEPT\n-A overlay_services -j ACCEPT\n";
  // This has to stay the last step: at the end of a built-in chain only packets that no rule
  // decided are left, and these fall to the DROP policy. For a namespace "pg1" the prefix reads
  // "pg1-INPUT-dropped: ".
  if (c.trace) {
    for (const char* chain : {"INPUT", "OUTPUT", "FORWARD"})
      out << "-A " << chain << " -m limit --limit 15/min -j LOG --log-prefix \"" << c.nsName << '-' << chain
          << "-dropped: \"\n";
  }
}

// Writes its own header and COMMIT, so it must not be called while another table is open. TCP
// packets that belong to a local transparent socket get packet mark 1 and are accepted. That mark
// is separate from the connection marks 1 and 2 of hybridIptables.
void commonMangleTable(std::ostream& out, const RuleContext& c, int family) {
  if (!(family == AF_INET ? c.ipv4Transparent : c.ipv6Transparent)) return;
  out << "*mangle\n:PREROUTING ACCEPT [0:0]\n:INPUT ACCEPT [0:0]\n:FORWARD ACCEPT [0:0]\n:OUTPUT ACCEPT "
         "[0:0]\n"
         ":POSTROUTING ACCEPT [0:0]\n:DIVERT - [0:0]\n-A PREROUTING -p tcp -m socket --transparent -j "
         "DIVERT\n"
         "-A DIVERT -j MARK --set-mark 1\n-A DIVERT -j ACCEPT\nCOMMIT\n";
}

// Fills the chains declared in kNatHeader; the caller must have that table open and writes the
// jumps and COMMIT itself.
void commonNatRules(std::ostream& out, const RuleContext& c, int family) {
  for (const auto& [tag, mappings] : c.mappings) {
    for (const DeviceMappingInfo& m : mappings) {
      // Equal private and public networks need no translation and get no rules.
      if (m.public_ip.addressFamily() != family || m.public_ip == m.private_ip) continue;
      out << "-A overlay_snat -s " << m.private_ip.toString() << " -j NETMAP --to " << m.public_ip.toString()
          << '\n';
      out << "-A overlay_dnat -d " << m.public_ip.toString() << " -j NETMAP --to " << m.private_ip.toString()
          << '\n';
      if (m.nat_bcast)
        out << "-A bcast_dnat -d " << m.private_ip.broadcastAddress().toString() << " -j NETMAP --to "
            << m.public_ip.broadcastAddress().toString() << '\n';
    }
  }
  for (const auto& [src, dst] : c.forwards) {
    // Source and target must both be of this family, since one rule cannot translate between IPv4
    // and IPv6.
    if (src.ip.addressFamily() != family || dst.addressFamily() != family) continue;
    if (src.proto != "tcp" && src.proto != "udp") continue;
    // ip6tables reads "fd00::5:80" as an address without a port: the
    // brackets keep the port apart.
    std::string to = dst.getIP().toString();
    if (family == AF_INET6) {
      to.insert(to.begin(), '[');
      to += ']';
    }
    out << "-A port_forwards";
    // An unspecified address leaves out the destination match. The jumps to port_forwards already
    // limit the packets to the group's overlay addresses.
    if (!src.ip.isAddrUnspecified()) out << " -d " << src.ip.toString();
    out << " -p " << src.proto << " -m " << src.proto << " --dport " << src.port
        << " -j DNAT --to-destination " << to << ':' << dst.getPort() << '\n';
  }
  // Exclusions come before the MASQUERADE rules so that RETURN takes a packet out of the chain
  // first. The stored text holds matches only, as the target is added here.
  for (const auto& [tag, rules] : family == AF_INET ? c.snatExclude4 : c.snatExclude6) {
    for (const std::string& rule : rules)
      if (isOneLine(rule)) out << "-A source_nat " << rule << " -j RETURN\n";
  }
  for (const IPCidr& p : family == AF_INET ? c.snatSources4 : c.snatSources6)
    out << "-A source_nat -s " << p.toString() << " -j MASQUERADE\n";
}

// Overlay and local traffic share one bridge, so the interface name alone cannot tell them apart;
// physdev matches on the bridge port do, with the TAP as the overlay side.
std::string hybridIptables(const RuleContext& c, const std::string& b, int family) {
  const std::string& t = c.tapName;
  std::ostringstream out;
  out << kFilterHeader;
  out << "-A INPUT -i lo -j ACCEPT\n";
  // The MAC check stands before the conntrack rules, or packets of an established connection would
  // be accepted without it.
  out << "-A INPUT -i " << b << " -m physdev ! --physdev-in " << t << " -j mac_lockdown\n";
  out << "-A INPUT -m conntrack --ctstate INVALID -j DROP\n";
  out << "-A INPUT -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT\n";
  // Behind the ESTABLISHED rule, so packets of known connections are not looked at for discovery.
  out << "-A INPUT -i " << b << " -m physdev ! --physdev-in " << t << " -j device_discovery\n";
  if (c.overlayFwExists) out << "-A INPUT -i " << b << " -j overlay_inbound\n";
  out << "-A INPUT -i " << b << " -j overlay_services\n";
  out << "-A FORWARD -i " << b << " -m physdev ! --physdev-in " << t << " -j mac_lockdown\n";
  out << "-A FORWARD -m conntrack --ctstate INVALID -j DROP\n";
  out << "-A FORWARD -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT\n";
  out << "-A FORWARD -i " << b << " -m physdev ! --physdev-in " << t << " -j device_discovery\n";
  // Traffic between two local ports of the bridge is accepted here and does not reach the overlay
  // chains below.
  out << "-A FORWARD -i " << b << " -o " << b << " -m physdev --physdev-is-bridged ! --physdev-in " << t
      << " ! --physdev-out " << t << " -j ACCEPT\n";
  out << "-A FORWARD -i " << b << " -m physdev --physdev-in " << t << " -j overlay_inbound\n";
  out << "-A FORWARD -i " << b << " -m physdev ! --physdev-in " << t << " -j overlay_outbound\n";
  // CONNMARK does not end the traversal. It gives the host's own connections the mark of local
  // traffic, which the POSTROUTING rules below look for.
  out << "-A OUTPUT -j CONNMARK --set-mark 2\n";
  commonFilterRules(out, c, family);
  out << "COMMIT\n";
  if (natTable(c, family)) {
    out << kNatHeader;
    // Mark 1 stands for connections that came in from the TAP, mark 2 for those from other ports.
    // The marks are set before the jumps because a DNAT or NETMAP rule that matches ends the
    // chain.
    out << "-A PREROUTING -i " << b << " -m physdev --physdev-in " << t << " -j CONNMARK --set-mark 1\n";
    out << "-A PREROUTING -i " << b << " -m physdev ! --physdev-in " << t << " -j CONNMARK --set-mark 2\n";
    auto overlay = c.ipSets.find("overlay");
    if (overlay != c.ipSets.end()) {
      for (const IPCidr& e : overlay->second) {
        if (e.addressFamily() != family) continue;
        out << "-A PREROUTING -d " << e.plain() << " -i " << b << " -m physdev ! --physdev-in " << t
            << " -m comment --comment \"Port forward Chain\" -j port_forwards\n";
      }
    }
    out << "-A PREROUTING -i " << b << " -m physdev --physdev-in " << t
        << " -m comment --comment \"Overlay DNAT Chain\" -j overlay_dnat\n";
    out << "-A PREROUTING -i " << b << " -m physdev ! --physdev-in " << t
        << " -m comment --comment \"Broadcast DNAT to TAP\" -j bcast_dnat\n";
    // Only connections from the overlay are masqueraded. Those with mark 2 are split next: bridged
    // to a port other than the TAP they return untranslated, otherwise they go to overlay_snat.
    // The RETURN must come before that jump.
    out << "-A POSTROUTING -o " << b
        << " -m connmark --mark 1 -m comment --comment \"Source NAT Chain\" -j source_nat\n";
    out << "-A POSTROUTING -o " << b
        << " -m connmark --mark 2 -m physdev --physdev-is-bridged ! --physdev-out " << t << " -j RETURN\n";
    out << "-A POSTROUTING -o " << b
        << " -m connmark --mark 2 -m comment --comment \"Overlay SNAT Chain\" -j overlay_snat\n";
    commonNatRules(out, c, family);
    out << "COMMIT\n";
  }
  commonMangleTable(out, c, family);
  return out.str();
}

std::string hybridEbtables(const RuleContext& c) {
  const std::string& t = c.tapName;
  std::ostringstream out;
  // An ebtables chain made by the user accepts by default; the RETURN policies send undecided
  // frames back to the caller instead.
  out << "*filter\n:INPUT ACCEPT\n:FORWARD ACCEPT\n:OUTPUT ACCEPT\n:ha_fencing RETURN\n:lsi_arp_filter "
         "RETURN\n"
         ":mac_lockdown RETURN\n";
  // The fencing jumps come first and cover frames that enter or leave by a port other than the
  // TAP, so a standby drops them before a later rule can accept them.
  out << "-A INPUT -i ! " << t << " -j ha_fencing\n-A FORWARD -i ! " << t
      << " -j ha_fencing\n-A FORWARD -o ! " << t << " -j ha_fencing\n-A OUTPUT -o ! " << t
      << " -j ha_fencing\n";
  if (c.standby) out << "-A ha_fencing -j DROP\n";
  out << "-A INPUT -p ARP ! -i " << t << " -j mac_lockdown\n";
  out << "-A FORWARD -p IPv4 -i " << t
      << " --pkttype-type broadcast --ip-src 0.0.0.0/32 --ip-dst 255.255.255.255/32 -j ACCEPT\n";
  // Records whether an IPv4 network was seen. Without one, the closing broadcast DROP is not
  // written and broadcasts from the TAP stay under the ACCEPT policy.
  bool pairs = false;
  for (const auto& [tag, set] : c.ipSets) {
    for (const IPCidr& e : set) {
      if (e.addressFamily() != AF_INET) continue;
      pairs = true;
      out << "-A FORWARD -p IPv4 -i " << t << " --pkttype-type broadcast --ip-src "
          << e.normalized().toString() << " --ip-dst 255.255.255.255/32 -j ACCEPT\n";
      out << "-A FORWARD -p IPv4 -i " << t << " --pkttype-type broadcast --ip-dst "
          << e.broadcastAddress().toString() << "/32 -j ACCEPT\n";
    }
  }
  out << "-A FORWARD -p ARP ! -i " << t << " -j mac_lockdown\n";
  for (const auto& [tag, mappings] : c.mappings) {
    for (const DeviceMappingInfo& m : mappings) {
      if (m.mac_lockdown && m.mac != MACAddress::ZERO && m.private_ip.addressFamily() == AF_INET) {
        const std::string ip = m.private_ip.plain(), mac = m.mac.toString();
        for (auto [op, word] : {std::pair<int, const char*>{1, "src"}, {2, "dst"}})
          out << "-A mac_lockdown -p ARP --arp-opcode " << op << " --arp-ip-" << word << ' ' << ip
              << " ! --arp-mac-" << word << ' ' << mac
              << " --limit 1/hour --limit-burst 1 --log-prefix \"lock-" << m.id << ": \" --log-ip -j DROP\n";
      }
      // ebtables matches IPv4 only: an IPv6 prefix would fail the whole file.
      if (m.nat_bcast && m.public_ip.addressFamily() == AF_INET)
        out << "-A FORWARD -p IPv4 -i " << t << " --pkttype-type broadcast --ip-dst "
            << m.public_ip.broadcastAddress().toString() << "/32 -j ACCEPT\n";
    }
  }
  if (pairs) {
    out << "-A FORWARD -p IPv4 -i " << t
        << " --pkttype-type broadcast --ip-dst 255.255.255.255/32 -j ACCEPT\n";
    if (c.trace)
      out << "-A FORWARD -p IPv4 -i " << t << " --pkttype-type broadcast --limit 15/min --log-prefix \""
          << c.nsName << "-FORWARD-dropped: \" --log-ip -j CONTINUE\n";
    // Ends the list of accepted broadcasts, so it has to follow all of them, including those of
    // the mappings above. The trace rule before it logs and continues.
    out << "-A FORWARD -p IPv4 -i " << t << " --pkttype-type broadcast -j DROP\n";
  }
  out << "-A INPUT -p ARP -i ! " << t << " -j lsi_arp_filter\n-A OUTPUT -p ARP -o ! " << t
      << " -j lsi_arp_filter\n-A FORWARD -p ARP -i " << t << " -j lsi_arp_filter\n-A FORWARD -p ARP -o " << t
      << " -j lsi_arp_filter\n";
  // Requests (opcode 1) for the LSI network and replies (opcode 2) from it are dropped. With trace
  // on, each DROP has a logging twin in front that ends in CONTINUE, so the frame still reaches
  // the DROP. Without an IPv4 LSI the chain stays empty and returns.
  if (const IPCidr* lsi = lsi4(c)) {
    const std::string l = lsi->normalized().toString();
    if (c.trace)
      out << "-A lsi_arp_filter -p ARP --arp-opcode 1 --arp-ip-dst " << l << " --limit 15/min --log-prefix \""
          << c.nsName << "-lsi_arp_filter-dropped: \" --log-arp -j CONTINUE\n";
    out << "-A lsi_arp_filter -p ARP --arp-opcode 1 --arp-ip-dst " << l << " -j DROP\n";
    if (c.trace)
      out << "-A lsi_arp_filter -p ARP --arp-opcode 2 --arp-ip-src " << l << " --limit 15/min --log-prefix \""
          << c.nsName << "-lsi_arp_filter-dropped: \" --log-arp -j CONTINUE\n";
    out << "-A lsi_arp_filter -p ARP --arp-opcode 2 --arp-ip-src " << l << " -j DROP\n";
  }
  out << "*nat\n:POSTROUTING ACCEPT\n";
  return out.str();
}

// TAP and local device are separate interfaces here, so plain -i and -o matches tell the two sides
// apart and no connection marks are needed.
std::string l3Iptables(const RuleContext& c, const std::string& o, bool useBridge, int family) {
  const std::string& t = c.tapName;
  std::ostringstream out;
  commonMangleTable(out, c, family);
  if (natTable(c, family)) {
    out << kNatHeader;
    auto overlay = c.ipSets.find("overlay");
    if (overlay != c.ipSets.end()) {
      for (const IPCidr& e : overlay->second) {
        if (e.addressFamily() != family) continue;
        // Only traffic that did not come from the TAP can use a port forward; what comes from the
        // TAP goes to overlay_dnat.
        out << "-A PREROUTING ! -i " << t << " -d " << e.plain()
            << " -m comment --comment \"Port forward Chain\" -j port_forwards\n";
      }
    }
    out << "-A PREROUTING -i " << t << " -m comment --comment \"Overlay DNAT Chain\" -j overlay_dnat\n";
    out << "-A POSTROUTING -o " << t << " -m comment --comment \"Overlay SNAT Chain\" -j overlay_snat\n";
    out << "-A POSTROUTING -o " << o << " -m comment --comment \"Source NAT Chain\" -j source_nat\n";
    commonNatRules(out, c, family);
    out << "COMMIT\n";
  }
  out << kFilterHeader;
  // With a bridge, fencing is left to l3Ebtables. Without one it is done here, ahead of the
  // loopback and ESTABLISHED rules, so that a standby also drops packets of connections already
  // open.
  if (!useBridge) {
    out << "-A INPUT -i " << o << " -j ha_fencing\n-A FORWARD -i " << o << " -j ha_fencing\n-A FORWARD -o "
        << o << " -j ha_fencing\n-A OUTPUT -o " << o << " -j ha_fencing\n";
  }
  out << "-A INPUT -i lo -j ACCEPT\n";
  // As in the bridged text, the MAC check precedes the conntrack rules and discovery follows them.
  out << "-A INPUT -i " << o << " -j mac_lockdown\n";
  out << "-A INPUT -m conntrack --ctstate INVALID -j DROP\n";
  out << "-A INPUT -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT\n";
  out << "-A INPUT -i " << o << " -j device_discovery\n";
  if (c.overlayFwExists) out << "-A INPUT -j overlay_inbound\n";
  out << "-A INPUT -i " << o << " -j overlay_services\n";
  out << "-A INPUT -i " << t << " -j overlay_services\n";
  out << "-A FORWARD -i " << o << " -j mac_lockdown\n";
  out << "-A FORWARD -m conntrack --ctstate INVALID -j DROP\n";
  out << "-A FORWARD -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT\n";
  out << "-A FORWARD -i " << o << " -j device_discovery\n";
  out << "-A FORWARD -i " << t << " -j overlay_inbound\n";
  out << "-A FORWARD -i " << o << " -j overlay_outbound\n";
  commonFilterRules(out, c, family);
  out << "COMMIT\n";
  return out.str();
}

// Holds the fencing rules alone; the remaining filtering of a routed group is in l3Iptables.
std::string l3Ebtables(const RuleContext& c) {
  const std::string& t = c.tapName;
  std::ostringstream out;
  out << "*filter\n:INPUT ACCEPT\n:FORWARD ACCEPT\n:OUTPUT ACCEPT\n:ha_fencing RETURN\n";
  out << "-A INPUT -i ! " << t << " -j ha_fencing\n-A FORWARD -i ! " << t
      << " -j ha_fencing\n-A FORWARD -o ! " << t << " -j ha_fencing\n-A OUTPUT -o ! " << t
      << " -j ha_fencing\n";
  if (c.standby) out << "-A ha_fencing -j DROP\n";
  return out.str();
}

}  // namespace pgrules
