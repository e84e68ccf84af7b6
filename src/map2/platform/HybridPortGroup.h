// The bridged port group: inside its namespace a bridge "hipbr" + index
// joins the data plane's TAP device and the member interfaces into one
// layer-2 segment; the bridge port a packet enters by tells the firewall
// whether it comes from the overlay.
#pragma once

#include "map2/platform/NamespacePortGroup.h"

class HybridPortGroup : public NamespacePortGroup {
 public:
  HybridPortGroup(const std::string& name, int id);

  PortGroupType getType() const override { return HYBRID; }
  std::string getBridgeInterfaceName() const override { return bridgeName; }
  std::string overlay_device() const override { return bridgeName; }
  bool isValidTag(const std::string&) const override { return true; }
  // Spanning tree goes on with the second member.
  void addInterface(const std::string& ifname) override;
  bool hasInterface(const std::string& ifname) const override;
  // Only a group with more than one member runs spanning tree.
  void setStp(bool on) override;
  void setSNAT(bool on) override;
  void setHaMode(HAMode mode) override { changeHaMode(mode, true); }
  InterfaceInfo getPrimaryInterface() const override;
  void inNsConfigure(Netlink& netlink) REQUIRES(mutex) override;
  void inNsTeardown(Netlink& netlink) override;
  void configureIPtablesRules();
  void configureBridgeRules() const;
  void serializeJson(int ovlId, std::ostream& out) const override;

  bool getStp() const { return stp; }
  MACAddress getBridgeMac() const { return bridgeMac; }

 private:
  std::string bridgeName;
  MACAddress bridgeMac;
  bool stp = false;
};
