// A port group that is only its names: id, namespace, TAP device and
// bridge. Every set operation takes anything and changes nothing, and work
// "inside" the group runs nowhere; tests override what they need.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "map2/platform/PortGroup.h"

// Gives code that needs a PortGroup one that works without a host. The constructor fixes the id,
// namespace and TAP name, and the getters hand them back; the bridge name can still be changed
// through its setter. Other setters drop their input, so nothing set on the group shows up in a
// later getter. No index slot is taken, so stubs need no process of their own for that.
class StubPortGroup : public PortGroup {
 public:
  StubPortGroup(int id, std::string ns, std::string tap, std::string bridge = "")
      : id_(id), ns_(std::move(ns)), tap_(std::move(tap)), bridge_(std::move(bridge)) {}
  PortGroupType getType() const override { return HYBRID; }
  // The index is just the id, so two stubs with the same id also share an index.
  int getPortGroupIndex() const override { return id_; }
  int getPortGroupID() const override { return id_; }
  bool isBypass() const override { return false; }
  void addInterface(const std::string&) override {}
  void delInterface(const std::string&) override {}
  bool hasInterface(const std::string&) const override { return false; }
  std::string getNamespace() const override { return ns_; }
  std::string getTapInterfaceName() const override { return tap_; }
  void setBridgeInterfaceName(const std::string& name) override { bridge_ = name; }
  std::string getBridgeInterfaceName() const override { return bridge_; }
  InterfaceInfo getPrimaryInterface() const override { return {}; }
  // True means changed, and it's given even for a repeated set, so a caller that acts on changes
  // acts each time.
  bool setIpSet(const std::vector<IPCidr>&, const std::string&) override { return true; }
  void setRouteSet(const std::vector<Route>&, const std::string&) override {}
  bool updateRouteSet(const Route&, const std::string&, bool) override { return true; }
  void setLocalDeviceFeaturesSet(const std::vector<DeviceMappingInfo>&, const std::string&) override {}
  void setPortForwards(const std::map<PortForwardSource, SockAddr>&) override {}
  bool setIptablesRuleSet(const std::vector<std::string>&, const std::string&, uint16_t) override {
    return true;
  }
  bool setIptablesSNATExclude(const std::vector<std::string>&, const std::string&, uint16_t) override {
    return true;
  }
  void setPrefixFilter(const std::vector<IPCidr>&) override {}
  void setStp(bool) override {}
  void setSNAT(bool) override {}
  void setIsBypassGateway(bool) override {}
  void setDockerContainer(const std::string&) override {}
  // The caller gets a reference to the member and can write through it, while setDockerContainer
  // leaves it alone.
  std::string& getDockerContainer() override { return container_; }
  void setHaMode(HAMode) override {}
  // The function passed in is never called, so a test that waits for its effects must override
  // this.
  void inNamespace(const std::function<void()>&) override {}
  void inNamespace(const std::function<void(const InterfaceInfo&)>&) override {}
  void configure() override {}
  void teardown() override {}
  void serializeJson(int, std::ostream&) const override {}
  bool isDirty() const override { return false; }
  void setDirty(bool) override {}

 private:
  int id_;
  std::string ns_, tap_, bridge_, container_;
};
