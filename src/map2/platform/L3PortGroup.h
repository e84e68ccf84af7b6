// The routed port group: inside its namespace the TAP device and the local
// side are separate interfaces and the namespace routes between them. The
// local side (the overlay device) is the single member, or a bridge
// "hipbr" + index over the members when there are none or several.
#pragma once

#include "map2/platform/NamespacePortGroup.h"

class L3PortGroup : public NamespacePortGroup {
 public:
  L3PortGroup(const std::string& name, int id) : NamespacePortGroup(name, id) {}

  PortGroupType getType() const override { return L3; }
  bool isValidTag(const std::string&) const override { return true; }
  bool use_bridge() const { return interfaces.size() != 1; }
  std::string overlay_device() const override;
  std::string getBridgeInterfaceName() const override {
    return use_bridge() ? overlay_device() : std::string();
  }
  void addInterface(const std::string& ifname) override;
  bool hasInterface(const std::string& ifname) const override;
  void setStp(bool on) override { stp = on; }
  void setSNAT(bool on) override;
  void setHaMode(HAMode mode) override { changeHaMode(mode, false); }
  InterfaceInfo getPrimaryInterface() const override;
  void setArpIgnore(const std::string& ifname, int value);
  void inNsConfigure(Netlink& netlink) REQUIRES(mutex) override;
  void inNsTeardown(Netlink& netlink) override;
  void configureIPtablesRules(const std::string& overlayDevice);
  void serializeJson(int ovlId, std::ostream& out) const override;

  bool getStp() const { return stp; }
  MACAddress getTapMac() const { return tapMac; }
  MACAddress getOverlayMac() const { return overlayMac; }

 private:
  bool stp = false;
  MACAddress overlayMac;
  MACAddress tapMac;
};
