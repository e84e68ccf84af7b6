// What the bridged and the routed port group share: the group lives in a
// network namespace of its own ("ovl" + index) into which its member
// interfaces are moved; work for it runs on the calling thread inside that
// namespace; its firewall is whole rule texts fed to the restore tools.
#pragma once

#include <string>
#include <vector>

#include "map2/platform/PortGroup.h"
#include "map2/platform/PortGroupRules.h"

class NamespacePortGroup : public PortGroupImpl {
 public:
  ~NamespacePortGroup() override;

  void delInterface(const std::string& ifname) override;
  bool hasInterface(const std::string& ifname) const override;
  std::string getNamespace() const override { return nsName; }
  void inNamespace(const std::function<void()>& fn) override;
  void inNamespace(const std::function<void(const InterfaceInfo&)>& fn) override;
  // Creates or adopts the namespace, moves the members in, prepares it and
  // runs the type's configuration; every step can be repeated.
  void configure() override;
  // Undoes the type's configuration, returns the members to "default",
  // resets the firewall and signals the namespace's processes. The
  // namespace stays registered for the next configure.
  void teardown() override;
  int getAddressAssignType(const std::string& ifname) const override;

  virtual void inNsConfigure(Netlink& netlink) REQUIRES(mutex) = 0;
  virtual void inNsTeardown(Netlink& netlink) = 0;
  // The interface facing the local side inside the namespace.
  virtual std::string overlay_device() const = 0;

  // The sources the "source_nat" chain masquerades.
  std::vector<IPCidr> getSnatSourcePrefixes(uint16_t family) const REQUIRES(mutex);
  void sendOverlayGARPs() REQUIRES(mutex);
  // Inserts (or deletes) the DROP at the head of the three "ha_fencing" chains.
  void addRemoveHaFencingBridgeRules(bool add);

  const std::string& getNsRoot() const { return nsRoot; }
  std::vector<std::string> getInterfaces() const;

 protected:
  NamespacePortGroup(const std::string& name, int id);

  // Appends a member; false, logged, for a name that is no interface name.
  bool appendInterface(const std::string& ifname);
  // The HA mode change both types share; `warnMissing` logs a group whose
  // namespace does not exist yet.
  void changeHaMode(HAMode mode, bool warnMissing);
  // What the rule texts need, read under the group's lock.
  pgrules::RuleContext ruleContext() const;
  // Feeds `text` to `tool` ("iptables-restore", "ip6tables-restore" or
  // "ebtables-restore") on the calling thread, so in its namespace. Throws
  // when the tool cannot be started; a failure of the tool is logged with
  // `failMessage` and its status returned.
  int applyRuleFile(const char* tool, const std::string& text, const char* failMessage) const;
  // Loads the IPv4 filter text `build` makes of `c`. When the tool refuses
  // it while it holds the manager's overlay firewall rules, loads it again
  // without them, so "overlay_inbound" keeps only its final drop: a rule
  // iptables will not take must not leave the namespace with no filter at
  // all. Says so at ERROR and in an "overlay_firewall" event.
  int applyFilterRules(const pgrules::RuleContext& c,
                       const std::function<std::string(const pgrules::RuleContext&)>& build,
                       const char* failMessage) const;
  // Puts every member present under `bridge` and brings it up; `who` names
  // the caller in the log lines. True when a member was attached, which may
  // have changed the bridge's MAC.
  bool attachMembers(Netlink& netlink, const std::string& bridge, const std::string& who);
  // Takes the members down, off their bridge and back to "default".
  void detachMembers(Netlink& netlink);
  // The JSON members both types end with: "snat" and "device_ifs".
  void serializeMembers(std::ostream& out) const;

  std::string nsName;
  std::string nsRoot;
  std::vector<std::string> interfaces;
  bool snat = false;

 private:
  void prepareNamespace(Netlink& netlink);
  void cleanNamespace();
};

// Runs `argv` with `input` on its standard input; its output and errors
// (at most 4 KiB kept) go to `output`. Returns the wait status, or -1 with
// errno set when it cannot be started.
int runWithInput(const std::vector<std::string>& argv, const std::string& input, std::string& output);
