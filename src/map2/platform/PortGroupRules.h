// The rule texts of the namespace port groups, as fed to "iptables-restore",
// "ip6tables-restore" and "ebtables-restore". Pure text building from a
// snapshot of a group (RuleContext), so the texts can be checked without a
// kernel. Every line written is one line of the restore format: a table
// header, a chain declaration, a rule or "COMMIT"; a stored text that would
// break a line is left out.
#pragma once

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "map2/platform/DeviceMappingInfo.h"
#include "map2/platform/PortForwardSource.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"

namespace pgrules {

// What the rule texts of one group depend on, copied under the group's lock.
struct RuleContext {
  std::string nsName;
  std::string tapName;
  bool standby = false;  // HA standby: the fencing chains drop
  bool ipv4Transparent = false;
  bool ipv6Transparent = false;
  bool ipv6Nat = false;
  bool trace = false;            // TRACE enabled: the LOG lines for dropped traffic
  bool firewallTest = false;     // "/etc/firewall.test" exists
  bool overlayFwExists = false;  // "/etc/firewall.overlay" exists
  bool overlayFwRead = false;    // ... and could be read as text lines
  std::vector<std::string> overlayFwLines;
  bool docker = false;
  std::vector<SockAddr> managers;  // manager addresses reached over the overlay
  std::map<std::string, std::vector<IPCidr>> ipSets;
  std::map<std::string, std::vector<DeviceMappingInfo>> mappings;
  std::map<PortForwardSource, SockAddr> forwards;
  std::map<std::string, std::vector<std::string>> rules4, rules6;
  std::map<std::string, std::vector<std::string>> snatExclude4, snatExclude6;
  std::vector<IPCidr> snatSources4, snatSources6;
};

// A stored rule text that fits on one line of a restore file.
bool isOneLine(const std::string& text);

// The rules of "/etc/firewall.overlay" that are used: lines beginning with
// "iptables " whose rest is one rule of the chain "overlay_inbound"
// ("-A overlay_inbound " or "-I overlay_inbound "), without that prefix.
// Any other "iptables " line is handed to `skipped`.
std::vector<std::string> overlayFirewallRules(const std::vector<std::string>& lines,
                                              const std::function<void(const std::string&)>& skipped);

// A filter table that holds the group's chains and `rules` in
// "overlay_inbound": what `iptables-restore` loads in a scratch namespace to check the
// manager's rules before they are stored.
std::string overlayFirewallCheck(const std::vector<std::string>& rules);

void commonFilterRules(std::ostream& out, const RuleContext& c, int family);
void commonMangleTable(std::ostream& out, const RuleContext& c, int family);
void commonNatRules(std::ostream& out, const RuleContext& c, int family);

// The whole iptables or ip6tables text of a bridged group on `bridge`.
std::string hybridIptables(const RuleContext& c, const std::string& bridge, int family);
// The ebtables text of a bridged group.
std::string hybridEbtables(const RuleContext& c);
// The whole iptables or ip6tables text of a routed group whose local side is
// `overlayDev` (a bridge when `useBridge`).
std::string l3Iptables(const RuleContext& c, const std::string& overlayDev, bool useBridge, int family);
// The fencing file of a routed group with a bridge.
std::string l3Ebtables(const RuleContext& c);

// Empty ACCEPT tables: what teardown leaves behind.
extern const char* const kResetIptables;
extern const char* const kResetEbtables;

}  // namespace pgrules
