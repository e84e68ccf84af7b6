// The port group of an agent tunnel: the host's own applications reach the
// overlay through the group's TAP device in the default namespace, which
// carries the group's addresses and routes itself. No bridge, no members.
#pragma once

#include "map2/platform/PortGroup.h"

class AppTapPortGroup : public PortGroupImpl {
 public:
  AppTapPortGroup(const std::string& name, int id) : PortGroupImpl(name, id) {}

  PortGroupType getType() const override { return APP_TAP; }
  void addInterface(const std::string& ifname) override;
  void delInterface(const std::string&) override {}
  bool hasInterface(const std::string& ifname) const override { return ifname == tapName; }
  InterfaceInfo getPrimaryInterface() const override { return InterfaceInfo(tapName, tapMac); }
  void setStp(bool) override {}
  void setSNAT(bool) override {}
  bool isValidTag(const std::string&) const override { return true; }
  // Missing TAP device: nothing to do until the next run.
  void configure() override;
  void teardown() override;
  void serializeJson(int ovlId, std::ostream& out) const override;

 private:
  MACAddress tapMac;  // as the last configure left it
};
