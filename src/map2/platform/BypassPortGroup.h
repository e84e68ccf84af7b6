// The bypass port groups: the data plane's TAP device and one member
// interface of the host, both in the default namespace, with the host
// itself forwarding and source-NATing between them under rule files that
// the host firewall loads ("/var/run/ipt-shared-<family>.bypass" for all
// groups, "/var/run/ipt-pg<id>.bypass" for each).
#pragma once

#include <string>
#include <vector>

#include "map2/platform/PortGroup.h"

namespace bypassrules {

// The shared chains of one family (AF_INET or AF_INET6) over `routes` (only
// those with a next hop and of that family count).
std::string sharedRules(const std::vector<Route>& routes, int family, bool snatAll, bool trace);
// The group file of a bridged group; lines naming the member are left out
// while there is none.
std::string hybridRules(const std::string& tap, const std::string& bridge, const std::string& member,
                        int index, bool snat);
// The group file of a routed group.
std::string l3Rules(const std::string& tap, const std::string& member, int index, bool snat);

// Writes `text` through a temporary file beside `target` and moves it over
// the target only when the text differs. A temporary file that cannot be
// made or completely written leaves the target as it was. True when the
// target was replaced.
bool replaceRuleFile(const std::string& target, const std::string& text, const char* changedMessage);

}  // namespace bypassrules

class BypassPortGroup : public PortGroupImpl {
 public:
  bool isValidTag(const std::string&) const override { return true; }
  bool hasInterface(const std::string& ifname) const override { return memberIf == ifname; }
  // One member only; a name that is no valid interface name is refused, as
  // it ends up in rule lines and paths.
  void addInterface(const std::string& ifname) override;
  void delInterface(const std::string& ifname) override;
  void setSNAT(bool on) override;

  // The shared files from this group's routes; true when one was replaced.
  bool configureSharedFirewallRules(bool snatAll) REQUIRES(mutex);
  // "/var/run/ipt-pg" + id + ".bypass"
  std::string groupRuleFile() const;

  const std::string& getMember() const { return memberIf; }
  bool getSNAT() const { return snat; }

 protected:
  BypassPortGroup(const std::string& name, int id, bool snatOn);

  // The group's routes of `tags` placed on `iface` (with an empty source
  // when `clearSource`), summarized against the host's routes, then synced.
  void syncRoutes(Netlink& netlink, const std::vector<std::string>& tags, const std::string& iface,
                  bool clearSource, const char* kind) REQUIRES(mutex);
  static void reloadFirewall();
  void logEnd(const char* text, int64_t start) const;

  std::string memberIf;
  bool snat;
};

class HybridBypassPortGroup : public BypassPortGroup {
 public:
  HybridBypassPortGroup(const std::string& name, int id) : BypassPortGroup(name, id, false) {}

  PortGroupType getType() const override { return HYBRID_BYPASS; }
  InterfaceInfo getPrimaryInterface() const override { return InterfaceInfo(bridgeName, bridgeMac); }
  void setBridgeInterfaceName(const std::string& name) override { bridgeName = name; }
  std::string getBridgeInterfaceName() const override { return bridgeName; }
  void setStp(bool on) override;
  void configure() override;
  void teardown() override;
  void serializeJson(int ovlId, std::ostream& out) const override;

 private:
  std::string bridgeName = "bypass";
  MACAddress bridgeMac;
};

class L3BypassPortGroup : public BypassPortGroup {
 public:
  L3BypassPortGroup(const std::string& name, int id) : BypassPortGroup(name, id, true) {}

  PortGroupType getType() const override { return L3_BYPASS; }
  InterfaceInfo getPrimaryInterface() const override { return InterfaceInfo(memberIf, MACAddress::ZERO); }
  void setStp(bool on) override;
  void configure() override;
  // Also removes the group file, so the host firewall drops the group's
  // forwarding and NAT rules with it.
  void teardown() override;
  void serializeJson(int ovlId, std::ostream& out) const override;
};
