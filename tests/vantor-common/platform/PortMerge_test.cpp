/*
 * Exercises the code that carries saved port settings (mode, zone, priority, media) onto a list of
 * ports, matching either by place or by name, that adds saved VLAN and WiFi ports, and that hands
 * out default priorities. The helpers build ports in code, a PlatformUtils call changes the vector
 * in place, and the getters show what was merged. Capabilities live in process-wide state behind
 * DeviceUtils, so the copying test sets and clears them around each combination it tries.
 */
#include <gtest/gtest.h>

#include "vantor-common/platform/PlatformUtils.h"

namespace {

Port port(const std::string& name, int slot, int num, int vlan, PortType type, const std::string& mode) {
  Port p(name);
  p.setSlotNum(slot);
  p.setPortNum(num, vlan);
  p.setType(type);
  p.setMode(mode);
  return p;
}

// Takes the port by value and returns the changed copy, so calls can be nested inside an
// initializer list.
Port withSettings(Port p, const std::string& zone, int prio, const std::string& media) {
  p.setZone(zone);
  p.setPriority(prio);
  p.setMedia(media);
  return p;
}

// Capabilities of the device for one scope.
struct Capabilities {
  explicit Capabilities(std::initializer_list<const char*> names) {
    // Clears first so that nothing added earlier counts. The "test-loaded" entry goes in even when
    // names is empty, so the set holds one entry in that case too.
    DeviceUtils::resetCachedVars();
    DeviceUtils::addCapability("test-loaded", false);
    for (const char* n : names) DeviceUtils::addCapability(n, false);
  }
  ~Capabilities() { DeviceUtils::resetCachedVars(); }
};

TEST(PortMerge, ByPlace) {
  std::vector<Port> ports{withSettings(port("eth0", 1, 2, 0, PORT_TYPE_WIRED, ""), "old", 7, "m"),
                          withSettings(port("eth1", 1, 2, 10, PORT_TYPE_VLAN, "ha"), "old", 8, "m"),
                          port("eth2", 1, 3, 0, PORT_TYPE_WIRED, "")};
  // The saved name "x" equals no port's name, so the match must come from slot 1, port 2 and VLAN
  // id 10.
  const std::vector<Port> saved{
      withSettings(port("x", 1, 2, 10, PORT_TYPE_VLAN, "device"), "lan", 30, "fiber")};
  // The update prints one line for each port. The printed priorities 7, 8 and 0 are the ports'
  // own, not the saved 30.
  testing::internal::CaptureStdout();
  PlatformUtils::updatePortModesByPortNum(ports, saved, "shared");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Port type: wired Port Prio: 7\nPort type: vlan Port Prio: 8\nPort type: wired Port Prio: 0\n");
  // VLAN id 10 matches only the port with VLAN id 10.
  EXPECT_EQ(ports[0].getMode(), "shared");
  // Without a saved match, zone and media are cleared but the priority stays. A match by place
  // keeps the priority too: ports[1] still has 8 although 30 was saved.
  EXPECT_EQ(ports[0].getZone(), "");
  EXPECT_EQ(ports[0].getMedia(), "");
  EXPECT_EQ(ports[0].getPriority(), 7);
  EXPECT_EQ(ports[1].getMode(), "device");
  EXPECT_EQ(ports[1].getZone(), "lan");
  EXPECT_EQ(ports[1].getMedia(), "fiber");
  EXPECT_EQ(ports[1].getPriority(), 8);
  EXPECT_EQ(ports[2].getMode(), "shared");
}

TEST(PortMerge, ByName) {
  std::vector<Port> ports{withSettings(port("eth0", 1, 1, 0, PORT_TYPE_WIRED, "ha"), "old", 7, "m"),
                          withSettings(port("eth1", 1, 2, 0, PORT_TYPE_WIRED, ""), "old", 8, "m")};
  // Slots and port numbers differ from those of the ports above, so only the name can match. Of
  // two saved entries called "eth1" the first one counts, which gives "device" and 30 rather than
  // "ha" and 40.
  const std::vector<Port> saved{
      withSettings(port("eth1", 4, 4, 0, PORT_TYPE_WIRED, "device"), "lan", 30, "fiber"),
      withSettings(port("eth1", 4, 5, 0, PORT_TYPE_WIRED, "ha"), "dmz", 40, "x")};
  testing::internal::CaptureStdout();
  PlatformUtils::updatePortModesByName(ports, saved, "disabled");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // A port without a saved entry keeps a mode it already has, so the default "disabled" is not
  // applied to "ha". Unlike the merge by place, its priority is reset, here from 7 to 0.
  EXPECT_EQ(
      std::make_tuple(ports[0].getMode(), ports[0].getZone(), ports[0].getPriority(), ports[0].getMedia()),
      std::make_tuple(std::string("ha"), std::string(""), 0, std::string("")));
  EXPECT_EQ(
      std::make_tuple(ports[1].getMode(), ports[1].getZone(), ports[1].getPriority(), ports[1].getMedia()),
      std::make_tuple(std::string("device"), std::string("lan"), 30, std::string("fiber")));
  std::vector<Port> alone{port("eth5", 1, 1, 0, PORT_TYPE_WIRED, "")};
  PlatformUtils::updatePortModesByName(alone, {}, "disabled");
  EXPECT_EQ(alone[0].getMode(), "disabled");
}

TEST(PortMerge, CopyVlanAndWifiPortsByCapability) {
  Port vlan = withSettings(port("eth0.10", 1, 1, 10, PORT_TYPE_VLAN, "device"), "z", 5, "m");
  vlan.setBusType("pci");
  // Has the same slot, port and VLAN id as the port before it under another name, and is not added
  // as a second entry.
  Port vlanTwin = port("eth0.11", 1, 1, 10, PORT_TYPE_VLAN, "ha");
  Port present = port("eth1.20", 1, 2, 20, PORT_TYPE_VLAN, "ha");
  Port wifi = port("wlan0", 2, 1, 0, PORT_TYPE_WIFI, "shared");
  wifi.setHwID("soc-x");
  const Port wired = port("eth3", 1, 3, 0, PORT_TYPE_WIRED, "shared");
  const std::vector<Port> saved{vlan, vlanTwin, present, wifi, wired};
  const std::vector<Port> discovered{port("eth1.20", 1, 2, 20, PORT_TYPE_VLAN, "")};

  for (bool vlanCap : {false, true}) {
    for (bool wifiCap : {false, true}) {
      Capabilities caps(vlanCap && wifiCap ? std::initializer_list<const char*>{"port_vlan", "wifi"}
                        : vlanCap          ? std::initializer_list<const char*>{"port_vlan"}
                        : wifiCap          ? std::initializer_list<const char*>{"wifi"}
                                           : std::initializer_list<const char*>{});
      std::vector<Port> ports = discovered;
      // The order matters to the checks below: VLAN ports are appended first, so ports[1] is the
      // VLAN port and ports.back() the WiFi port when both capabilities are on.
      PlatformUtils::copyVlanPorts(ports, saved);
      PlatformUtils::copyWifiPorts(ports, saved);
      std::vector<std::string> names;
      for (const Port& p : ports) names.push_back(p.getName());
      std::vector<std::string> expected{"eth1.20"};
      if (vlanCap) expected.push_back("eth0.10");
      if (wifiCap) expected.push_back("wlan0");
      EXPECT_EQ(names, expected) << vlanCap << wifiCap;
      if (vlanCap) {
        const Port& added = ports[1];
        EXPECT_EQ(added.getType(), PORT_TYPE_VLAN);
        EXPECT_EQ(
            std::make_tuple(added.getSlotNum(), added.getPortNum(), added.getVlanID(), added.getPriority()),
            std::make_tuple(1, 1, 10, 5));
        EXPECT_EQ(added.getBusType(), "") << "only the settings are copied";
      }
      if (wifiCap) {
        EXPECT_EQ(ports.back().getHwID(), "soc-x") << "a whole copy";
      }
    }
  }
}

TEST(PortMerge, DefaultPriorities) {
  // Each port starts at 99 so that an untouched one shows. The first wired port in shared mode
  // gets 0, the other shared ports get 10, 20 and 30 in list order, and "d" in device mode keeps
  // 99.
  std::vector<Port> ports{withSettings(port("a", 1, 1, 0, PORT_TYPE_NONE, "shared"), "", 99, ""),
                          withSettings(port("b", 1, 2, 0, PORT_TYPE_WIRED, "shared"), "", 99, ""),
                          withSettings(port("c", 2, 1, 0, PORT_TYPE_WIFI, "shared"), "", 99, ""),
                          withSettings(port("d", 1, 3, 0, PORT_TYPE_WIRED, "device"), "", 99, ""),
                          withSettings(port("e", 1, 4, 0, PORT_TYPE_WIRED, "shared"), "", 99, "")};
  PlatformUtils::setDefaultPriorities(ports);
  std::vector<int> prios;
  for (const Port& p : ports) prios.push_back(p.getPriority());
  EXPECT_EQ(prios, (std::vector<int>{10, 0, 20, 99, 30}));
}

}  // namespace
