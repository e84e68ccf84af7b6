/*
 * Checks the conversion between port names such as "vlan2.100" and their slot, port, VLAN id and
 * type, in both directions, along with the smaller helpers that classify interface names, read ids
 * and network names from files, and turn ports back into interfaces. Most tests loop over a table
 * and stream the row's name into the failure message. Name parsing reports failure in two ways, a
 * false result or an exception, and separate tests cover them. The test that needs configuration
 * files redirects the configuration folder through the environment and resets the cached paths
 * around its work.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "vantor-common/platform/PlatformUtils.h"

namespace {

struct Parsed {
  const char* name;
  bool ok;
  int slot, port, vlan;
  PortType type;
};

TEST(PortNames, Parse) {
  // One number is a port in slot 1 and two are slot and port, so "port2.3" is slot 2, port 3, and
  // a third number is ignored. For "vlan" the last number is the VLAN id: "vlan2.100" is port 2 in
  // slot 1, "vlan3.2.100" is port 2 in slot 3. "Cellular" and "WiFi" may stand without a number
  // and mean slot 2, port 1, whereas a bare "port" fails. Prefixes are case-sensitive.
  const Parsed cases[] = {
      {"Cellular", true, 2, 1, 0, PORT_TYPE_CELL},
      {"WiFi", true, 2, 1, 0, PORT_TYPE_WIFI},
      {"port5", true, 1, 5, 0, PORT_TYPE_WIRED},
      {"port2.3", true, 2, 3, 0, PORT_TYPE_WIRED},
      {"port2.3.9", true, 2, 3, 0, PORT_TYPE_WIRED},
      {"vlan2.100", true, 1, 2, 100, PORT_TYPE_VLAN},
      {"vlan3.2.100", true, 3, 2, 100, PORT_TYPE_VLAN},
      {"vlan1.3.2.100", true, 1, 2, 100, PORT_TYPE_VLAN},
      {"WiFi2.1", true, 2, 1, 0, PORT_TYPE_WIFI},
      {"Cellular1", true, 1, 1, 0, PORT_TYPE_CELL},
      {"port7x", true, 1, 7, 0, PORT_TYPE_WIRED},
      {"portx", true, 1, 0, 0, PORT_TYPE_WIRED},
      {"port3.", true, 1, 3, 0, PORT_TYPE_WIRED},
      {"port", false, 1, 0, 0, PORT_TYPE_WIRED},
      {"eth0", false, 1, 0, 0, PORT_TYPE_NONE},
      {"Port1", false, 1, 0, 0, PORT_TYPE_NONE},
      {"", false, 1, 0, 0, PORT_TYPE_NONE},
  };
  for (const Parsed& c : cases) {
    // The odd start value shows that all three numbers are written even when parsing fails: "eth0"
    // returns false and still leaves 1, 0 and 0.
    int slot = -7, port = -7, vlan = -7;
    PortType type = PORT_TYPE_NONE;
    EXPECT_EQ(PlatformUtils::platformParsePortName(c.name, slot, port, vlan, type), c.ok) << c.name;
    EXPECT_EQ(slot, c.slot) << c.name;
    EXPECT_EQ(port, c.port) << c.name;
    EXPECT_EQ(vlan, c.vlan) << c.name;
    // A failed parse can still set the type, as "port" does with wired. Where a failing row
    // expects no type, the type is not compared.
    if (c.ok || c.type != PORT_TYPE_NONE) {
      EXPECT_EQ(type, c.type) << c.name;
    }
  }
}

TEST(PortNames, PiecesWithoutNumbersThrowToTheReaders) {
  // Once a name has two or more pieces, one that does not start with a number throws instead of
  // returning false. A single piece is more lenient: "portx" in the test above reads as port 0.
  for (const char* name : {"port2.x", "vlan3.x.100", "WiFi.1", "vlan2."}) {
    int slot, port, vlan;
    PortType type;
    if (std::string(name) == "vlan2.") {
      // A trailing "." adds no piece: one piece, no exception.
      EXPECT_TRUE(PlatformUtils::platformParsePortName(name, slot, port, vlan, type));
      continue;
    }
    EXPECT_THROW(PlatformUtils::platformParsePortName(name, slot, port, vlan, type), std::invalid_argument)
        << name;
  }
  int slot, port, vlan;
  PortType type;
  // Too many digits raise a different exception type, so a caller has to handle both.
  EXPECT_THROW(PlatformUtils::platformParsePortName("port2.99999999999999999999", slot, port, vlan, type),
               std::out_of_range);
}

TEST(PortNames, Build) {
  struct Case {
    int slot, port, vlan;
    PortType type;
    const char* iface;
    const char* name;
  };
  // Slot 1 is left out of the name, and so are slot 0 and VLAN id -1 in the last row. With
  // PORT_TYPE_NONE the interface name decides the prefix: "wwan0" gives "Cellular1", "wlp3s0"
  // gives "WiFi1" and "enp1s0" gives "port6". A bond gets no prefix at all.
  const Case cases[] = {
      {1, 3, 0, PORT_TYPE_WIRED, "eth2", "port3"},      {2, 1, 0, PORT_TYPE_WIRED, "eth2", "port2.1"},
      {1, 2, 100, PORT_TYPE_VLAN, "eth1", "vlan2.100"}, {2, 2, 100, PORT_TYPE_VLAN, "eth1", "vlan2.2.100"},
      {2, 1, 0, PORT_TYPE_WIFI, "wlan0", "WiFi2.1"},    {1, 4, 0, PORT_TYPE_VETH, "ve0", "port4"},
      {2, 1, 0, PORT_TYPE_BOND, "bond0", "2.1"},        {1, 1, 0, PORT_TYPE_NONE, "wwan0", "Cellular1"},
      {1, 1, 0, PORT_TYPE_NONE, "wlp3s0", "WiFi1"},     {1, 6, 0, PORT_TYPE_NONE, "enp1s0", "port6"},
      {0, 1, -1, PORT_TYPE_CELL, "wwan0", "Cellular1"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PlatformUtils::platformPortName(c.slot, c.port, c.vlan, c.type, c.iface), c.name) << c.name;
}

// Untagged ports and VLAN ports come back as they were written; a tagged
// port of another type does not.
TEST(PortNames, RoundTrip) {
  for (PortType type : {PORT_TYPE_WIRED, PORT_TYPE_CELL, PORT_TYPE_WIFI, PORT_TYPE_VLAN}) {
    for (int slot = 1; slot <= 3; ++slot) {
      for (int port = 0; port <= 4; ++port) {
        for (int vlan : {0, 7, 4094}) {
          if (type == PORT_TYPE_VLAN && vlan == 0) continue;  // a VLAN port has its id
          const std::string name = PlatformUtils::platformPortName(slot, port, vlan, type, "eth0");
          int s, p, v;
          PortType t;
          ASSERT_TRUE(PlatformUtils::platformParsePortName(name, s, p, v, t)) << name;
          EXPECT_EQ(t, type) << name;
          if (vlan == 0 || type == PORT_TYPE_VLAN) {
            EXPECT_EQ(std::make_tuple(s, p, v), std::make_tuple(slot, port, vlan)) << name;
          } else {
            // The VLAN id is lost; in slot 1 it is read as the port number.
            EXPECT_EQ(v, 0) << name;
            // For example, wired slot 1, port 2, VLAN id 7 comes back as slot 2, port 7. For slots
            // 2 and 3 only the type and the zero VLAN id are checked.
            if (slot == 1) {
              EXPECT_EQ(std::make_tuple(s, p), std::make_tuple(port, vlan)) << name;
            }
          }
        }
      }
    }
  }
  // A virtual Ethernet pair's name reads back as wired.
  int s, p, v;
  PortType t;
  ASSERT_TRUE(PlatformUtils::platformParsePortName(
      PlatformUtils::platformPortName(1, 2, 0, PORT_TYPE_VETH, "ve"), s, p, v, t));
  EXPECT_EQ(t, PORT_TYPE_WIRED);
}

TEST(PortNames, InterfaceNameTests) {
  struct Case {
    const char* name;
    bool wifi, cell, overlay;
  };
  // Matching is case-sensitive, and "wl" alone is not enough for WiFi while "wlp3s0" is. An
  // overlay name may lack its number, but "enovl1_a" with its suffix does not count.
  const Case cases[] = {
      {"wlan0", true, false, false},     {"wifi1", true, false, false},  {"mlan0", true, false, false},
      {"phy0-sta0", true, false, false}, {"wlp3s0", true, false, false}, {"wl0", false, false, false},
      {"Wlan0", false, false, false},    {"cell0", false, true, false},  {"wwan1", false, true, false},
      {"ppp0", false, true, false},      {"enovl1", false, false, true}, {"enovl1_a", false, false, false},
      {"enovl", false, false, true},     {"eth0", false, false, false},  {"", false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PlatformUtils::isWifiDev(c.name), c.wifi) << c.name;
    EXPECT_EQ(PlatformUtils::isCellularDev(c.name), c.cell) << c.name;
    EXPECT_EQ(PlatformUtils::isWirelessDev(c.name), c.wifi || c.cell) << c.name;
    EXPECT_EQ(PlatformUtils::isOverlayVeth(c.name), c.overlay) << c.name;
  }
}

TEST(PortNames, OverlayVethNumbers) {
  // Blanks and a minus sign before the number are accepted and letters after it are ignored. On
  // failure the number is set to 0, not left at -1; that includes 99999999999, which does not fit
  // an int.
  const std::tuple<const char*, bool, int> cases[] = {
      {"enovl", false, 0},  {"enovl12", true, 12}, {"enovl 7", true, 7},           {"enovl-3", true, -3},
      {"enovl4x", true, 4}, {"enovlx", false, 0},  {"enovl99999999999", false, 0}, {"eno", false, 0},
  };
  for (const auto& [name, ok, number] : cases) {
    int n = -1;
    EXPECT_EQ(PlatformUtils::overlayVethPortNum(name, n), ok) << name;
    EXPECT_EQ(n, number) << name;
  }
}

TEST(PortNames, HexFilesAndOverlayNetworks) {
  velomar::test::TempDir dir("ports");
  velomar::test::ScopedEnv config("QVL_CONFIG_DIR", (dir.path() + "/").c_str());
  // Must follow the change of QVL_CONFIG_DIR, so that paths cached earlier are dropped and the new
  // folder is picked up.
  DeviceUtils::resetPaths();
  // Only the first line with text counts, with blanks trimmed, and the "0x" prefix is optional.
  // Text that is not hex, an empty file, a value too large for 32 bits and a missing file all give
  // 0.
  const std::pair<const char*, uint32_t> hex[] = {
      {"0x8086\n", 0x8086}, {"8086", 0x8086}, {"  1bc7  \nffff\n", 0x1bc7},
      {"zz\n", 0},          {"", 0},          {"ffffffffffffffffffffffff\n", 0},
      {"\n\nabc", 0xabc},
  };
  for (const auto& [text, value] : hex) {
    const std::string path = dir.write("id", text);
    EXPECT_EQ(PlatformUtils::readHexStringFile(path), value) << text;
  }
  EXPECT_EQ(PlatformUtils::readHexStringFile(dir.path() + "/missing"), 0u);

  std::string network = "unchanged";
  // The constants file is not written yet, so the lookup fails and leaves the output string alone.
  EXPECT_FALSE(PlatformUtils::overlayVethNetworkName("enovl1", network));
  // The lookup goes from value to key to name: "enovl1" is the value of OVL_A_veth_peer, so
  // OVL_A_name supplies "blue net" without its quotes. "enovl2" belongs to OVL_B, which has no
  // name entry, so that lookup fails.
  dir.write("velomar-constants.sh",
            "OVL_B_veth=enovl2\nOVL_A_veth_peer=enovl1\nOVL_A_name=\"blue net\"\nOVL_B_veth2=enovl3\n"
            "OTHER=enovl1\nOVL_C_veth=enovl4\n");
  EXPECT_TRUE(PlatformUtils::overlayVethNetworkName("enovl1", network));
  EXPECT_EQ(network, "blue net");
  network = "unchanged";
  EXPECT_FALSE(PlatformUtils::overlayVethNetworkName("enovl2", network)) << "no OVL_B_name";
  EXPECT_FALSE(PlatformUtils::overlayVethNetworkName("enovl9", network));
  EXPECT_EQ(network, "unchanged");
  DeviceUtils::resetPaths();
}

TEST(PortNames, SerialPorts) {
  // The result for some codes depends on whether the host has this device, so the expected text is
  // worked out at run time. Two devices are returned in one string, separated by a space.
  const std::string fallback = std::filesystem::exists("/dev/ttyS1") ? "/dev/ttyS1" : "";
  const std::pair<const char*, std::string> cases[] = {
      {"621e-201", "/dev/ttyXRUSB0"},        {"620e-201", fallback},
      {"720-401", "/dev/ttyO2 /dev/ttyO3"},  {"750gd-203", "/dev/ttyS1 /dev/ttyS2"},
      {"650-202", "/dev/ttyFTDI1-1-1.0"},    {"630e-101", "/dev/ttymxc1 /dev/ttymxc2"},
      {"632u-101", "/dev/ttyS0 /dev/ttyS1"}, {"820v-101", fallback},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(PlatformUtils::platformSerialPortName(code), text) << code;
}

TEST(PortNames, PortsBackToInterfaces) {
  Port lo("lo");
  lo.setIpAddress("127.0.0.1");
  lo.setNetmask(IPAddress("255.0.0.0"));
  lo.setFlags(0x49);
  lo.setMtu(1234);
  lo.setNS("blue");
  lo.setIndex(1);
  lo.setVlanId(5);
  // No interface of this name should exist, so the values that are looked up on the system take
  // their defaults: driver "unknown" and MTU 1500, not the port's 9000. The MAC address set on the
  // port is still carried over.
  Port gone("velomar-no-such-if");
  gone.setMtu(9000);
  gone.setMacAddress("02:00:00:00:00:01");
  std::vector<NetInterface> list{NetInterface("kept")};
  PlatformUtils::copyDerivedToBaseClass(list, {lo, gone});
  // Converted ports are appended after the existing entry. The assertion stops the test here
  // because the checks below index up to list[2].
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].getName(), "kept");
  EXPECT_EQ(list[1].getName(), "lo");
  EXPECT_EQ(list[1].getAddress().toString(), "127.0.0.1/8");
  EXPECT_EQ(list[1].getFlags(), 0x49u);
  EXPECT_EQ(list[1].getNS(), "blue");
  EXPECT_EQ(list[1].getIndex(), 1);
  EXPECT_EQ(list[1].getVlanId(), 5);
  EXPECT_EQ(list[2].getDriver(), "unknown");
  EXPECT_EQ(list[2].getMtu(), 1500);
  EXPECT_EQ(list[2].getMacAddress().toString(), "02:00:00:00:00:01");
}

}  // namespace
