/*
 * Lays out small sysfs trees for invented interfaces and checks which ports PlatformUtils makes of
 * them. A row of type Iface becomes files and links through makeSysfs, check wraps the names in
 * NetInterface objects and hands them to platformInterfaces, and the ports that come back are
 * compared with rows of type Expect. The trees lie in the directory of a network namespace, so the
 * real /sys is not consulted for them. Each test needs root and does its work inside
 * runInPrivateMounts, where FakeRoot has to be set up before anything is written.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "support/PrivateMounts.h"
#include "support/Root.h"
#include "vantor-common/platform/FakeRoot.h"
#include "vantor-common/platform/PlatformUtils.h"

namespace {

namespace fs = std::filesystem;
using platform_test::FakeRoot;
using platform_test::ProductProbe;
using velomar::test::runInPrivateMounts;

// Given to each interface with setNS, which steers the lookup to the tree that sysRoot names.
const char* const kNs = "fx";

// The pointers are not owned, so the strings behind them must outlive the row;
// ApplianceNumberingByMac has to take care of this.
struct Iface {
  const char* name;
  std::string hw;           // device path below "devices/"; empty: no sysfs entry
  const char* mac;          // null: no address file
  const char* assign;       // addr_assign_type
  const char* bus;          // "pci", "usb" or null
  unsigned vendor, device;  // ids of the bus device
};

// Must match the place where PlatformUtils::sysClassNet looks for an interface in a named
// namespace: <state>/ns/<name>/sys.
std::string sysRoot() {
  return DeviceUtils::getStatePath("ns") + "/" + kNs + "/sys";
}

// The sysfs of one interface as the kernel lays it out: the class link into
// the device tree, the address files and the bus device with its ids.
void makeSysfs(const Iface& i) {
  // The interface still reaches discovery through the list in check, which is how one without
  // sysfs is tested.
  if (i.hw.empty()) return;
  const std::string root = sysRoot();
  const std::string dev = root + "/devices/" + i.hw;
  const std::string net = dev + "/net/" + i.name;
  fs::create_directories(net);
  fs::create_directories(root + "/class/net");
  // The target is relative, as in the real sysfs: from class/net two steps up lead to the root of
  // the tree. The part between "devices/" and "/net/" is the hardware path.
  fs::create_symlink("../../devices/" + i.hw + "/net/" + i.name, root + "/class/net/" + i.name);
  FakeRoot::write(net + "/addr_assign_type", std::string(i.assign) + "\n");
  if (i.mac != nullptr) FakeRoot::write(net + "/address", std::string(i.mac) + "\n");
  // Without a bus there is no device link and there are no ids, as for virtual and platform
  // interfaces.
  if (i.bus == nullptr) return;
  fs::create_symlink(dev, net + "/device");
  // The directory this points to is not created, so the bus can be told only from the text of the
  // link, by its last part.
  fs::create_symlink(std::string("../../bus/") + i.bus, dev + "/subsystem");
  char v[16], d[16];
  std::snprintf(v, sizeof v, "0x%04x\n", i.vendor);
  std::snprintf(d, sizeof d, "0x%04x\n", i.device);
  // A USB interface such as 1-1:1.0 lies below its device 1-1, and the ids belong to the device,
  // one level up. A PCI device holds its ids in its own directory.
  const std::string idDir = std::string(i.bus) == "usb" ? fs::path(dev).parent_path().string() : dev;
  FakeRoot::write(idDir + (std::string(i.bus) == "usb" ? "/idVendor" : "/vendor"), v);
  FakeRoot::write(idDir + (std::string(i.bus) == "usb" ? "/idProduct" : "/device"), d);
}

// One port as it should come out. The name is the one after discovery, which may differ from that
// of the interface: wwan1 comes back as cell0 on 750g-202.
struct Expect {
  const char* name;
  int slot, port;
  PortType type;
  const char* mode;
  int prio;
};

// Discovers the interfaces on the code and compares the ports, in order.
// Ports that compare equal (slot 0, port 0) may come in any order: they are
// compared sorted by name.
void check(const std::string& code, const std::vector<Iface>& ifaces, const std::vector<Expect>& expected) {
  SCOPED_TRACE(code);
  // Clears the tree of the previous call. Otherwise its interfaces would still be there, and
  // creating a link that already exists would throw.
  fs::remove_all(DeviceUtils::getStatePath("ns"));
  std::vector<NetInterface> list;
  for (const Iface& i : ifaces) {
    makeSysfs(i);
    NetInterface n(i.name);
    n.setNS(kNs);
    list.push_back(n);
  }
  std::vector<Port> ports;
  PlatformUtils::platformInterfaces(code, list, ports);
  // Must end the function on a mismatch because the loop below indexes both lists with the same k.
  ASSERT_EQ(ports.size(), expected.size());
  // Finds the end of the leading run of ports at slot 0, port 0. The binary search is right only
  // if all of these come first, which follows when the ports are ordered by slot and port.
  auto unplaced = std::partition_point(
      ports.begin(), ports.end(), [](const Port& p) { return p.getSlotNum() == 0 && p.getPortNum() == 0; });
  // Sorts just that run. The placed ports after it keep the order discovery gave them, so a wrong
  // order there fails the test.
  std::sort(ports.begin(), unplaced, NetInterface::sortByName);
  for (size_t k = 0; k < ports.size(); ++k) {
    const Port& p = ports[k];
    const Expect& e = expected[k];
    EXPECT_EQ(p.getName(), e.name) << k;
    EXPECT_EQ(std::make_tuple(p.getSlotNum(), p.getPortNum(), p.getType(), p.getMode(), p.getPriority()),
              std::make_tuple(e.slot, e.port, e.type, std::string(e.mode), e.prio))
        << e.name;
  }
}

// Short forms to keep the rows narrow. Many layouts leave the type at NONE, so N is an expected
// result and not a gap in the table.
constexpr PortType W = PORT_TYPE_WIRED;
constexpr PortType N = PORT_TYPE_NONE;

// The leading numbers in the comments mark the numbering schemes. Several rows list the interfaces
// out of order, so that the place must come from the name, the MAC or the chip. On 860-101, for
// example, the wireless ports follow their MACs ending in 21, 22 and 23: they get slots 2, 3 and
// 4, ports 1, 2 and 3, and priorities 10, 20 and 30. On 820-102 the two chips 0x10D3 take ports 1
// and 2, while 0x150E starts at port 6 even with the ports between unused.
TEST(PortDiscovery, Layouts) {
  VELOMAR_REQUIRE_ROOT();
  // Keeps the mounts and files of the test away from the rest of the system.
  runInPrivateMounts([] {
    // Must stay alive to the end of the body, as each check relies on the root it sets up.
    FakeRoot root("OpenWrt");
    ProductProbe::set("vantor", "x");
    const char* pci = "pci";

    // 1: a virtual machine numbers by name; VLANs, non-Ethernet virtual
    // interfaces and interfaces without sysfs are no ports.
    check("820v-101",
          {{"eth1", "pci0000:00/0000:00:04.0", "02:00:00:00:00:02", "0", pci, 0x1af4, 0x1000},
           {"eth0", "virtual", "02:00:00:00:00:01", "3", nullptr, 0, 0},
           {"docker0", "virtual", "02:00:00:00:00:03", "3", nullptr, 0, 0},
           {"eth0.5", "virtual", "02:00:00:00:00:04", "3", nullptr, 0, 0},
           {"eth9", "", nullptr, "0", nullptr, 0, 0}},
          {{"eth0", 1, 1, N, "", 0}, {"eth1", 1, 2, N, "", 0}});

    // Azure: the accelerated-networking slave at 00:02.0 is dropped.
    check("820v-107",
          {{"eth0", "LNXSYSTM:00/LNXSYBUS:00/vmbus/abc", "02:00:00:00:00:01", "0", nullptr, 0, 0},
           {"eth1", "LNXSYSTM:00/vmbus/pci1234:00/1234:00:02.0", "02:00:00:00:00:01", "0", nullptr, 0, 0}},
          {{"eth0", 1, 1, N, "", 0}});

    // 9: any other machine by MAC; wireless ports share slots 2 on.
    check("860-101",
          {{"wlan1", "pci0000:00/0000:00:1d.0", "02:00:00:00:00:22", "0", pci, 0x168c, 0x3c},
           {"eth1", "pci0000:00/0000:00:1c.1", "02:00:00:00:00:12", "0", pci, 0x8086, 0x1533},
           {"wwan0", "pci0000:00/0000:00:1e.0", "02:00:00:00:00:23", "0", pci, 0x1199, 0x9071},
           {"wlan0", "pci0000:00/0000:00:1d.1", "02:00:00:00:00:21", "0", pci, 0x168c, 0x3c},
           {"eth0", "pci0000:00/0000:00:1c.0", "02:00:00:00:00:11", "0", pci, 0x8086, 0x1533}},
          {{"eth0", 1, 1, N, "shared", 0},
           {"eth1", 1, 2, N, "", 0},
           {"wlan0", 2, 1, PORT_TYPE_WIFI, "shared", 10},
           {"wlan1", 3, 2, PORT_TYPE_WIFI, "shared", 20},
           {"wwan0", 4, 3, PORT_TYPE_CELL, "shared", 30}});

    // 5: descending MAC order.
    check("631-102",
          {{"eth0", "pci0000:00/0000:01:00.0", "02:00:00:00:00:01", "0", pci, 0x8086, 0x1533},
           {"eth1", "pci0000:00/0000:02:00.0", "02:00:00:00:00:03", "0", pci, 0x8086, 0x1533},
           {"eth2", "pci0000:00/0000:03:00.0", "02:00:00:00:00:02", "0", pci, 0x8086, 0x1533}},
          {{"eth1", 1, 1, N, "", 0}, {"eth2", 1, 2, N, "", 0}, {"eth0", 1, 3, N, "", 0}});

    // 6: by network chip; an unknown chip stays at slot 0, port 0.
    check("820-102",
          {{"eth0", "pci0000:00/0000:01:00.0", "02:00:00:00:00:01", "0", pci, 0x8086, 0x10D3},
           {"eth1", "pci0000:00/0000:02:00.0", "02:00:00:00:00:02", "0", pci, 0x8086, 0x150E},
           {"eth2", "pci0000:00/0000:03:00.0", "02:00:00:00:00:03", "0", pci, 0x8086, 0x10D3},
           {"eth3", "pci0000:00/0000:04:00.0", "02:00:00:00:00:04", "0", pci, 0x8086, 0x1234}},
          {{"eth3", 0, 0, N, "", 0},
           {"eth0", 1, 1, N, "", 0},
           {"eth2", 1, 2, N, "", 0},
           {"eth1", 1, 6, N, "", 0}});

    // 8: onboard chips in slot 1, the card in slot 2, each by MAC.
    check("940-201",
          {{"eth2", "pci0000:00/0000:03:00.0", "02:00:00:00:00:31", "0", pci, 0x8086, 0x1521},
           {"eth0", "pci0000:00/0000:01:00.0", "02:00:00:00:00:11", "0", pci, 0x8086, 0x1533},
           {"eth3", "pci0000:00/0000:03:00.1", "02:00:00:00:00:30", "0", pci, 0x8086, 0x1521},
           {"eth1", "pci0000:00/0000:02:00.0", "02:00:00:00:00:12", "0", pci, 0x8086, 0x1536}},
          {{"eth0", 1, 1, N, "", 0},
           {"eth1", 1, 2, N, "", 0},
           {"eth3", 2, 1, N, "", 0},
           {"eth2", 2, 2, N, "", 0}});

    // 2: the family 750 by slot; the modem in slot 2 becomes cell0.
    check("750g-202",
          {{"eth1", "soc/f1030000.ethernet/net/eth1/x", "02:00:00:00:00:01", "0", nullptr, 0, 0},
           {"wwan1", "soc/f1058000.usb/usb1/1-1/1-1:1.6", "02:00:00:00:00:09", "1", "usb", 0x1bc7, 0x1201}},
          {{"eth1", 1, 1, W, "shared", 0}, {"cell0", 2, 1, PORT_TYPE_CELL, "shared", 10}});
  });
}

// Covers the layout that places ports by the distance of their MAC from a base address. The base
// is the address of eth0, ending in 40, although eth9 has the lower one ending in 3f. So eth9, at
// offset -1, is left unplaced just like eth8 at offset 8.
TEST(PortDiscovery, ApplianceNumberingByMac) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    FakeRoot root("OpenWrt");
    ProductProbe::set("vantor", "x");
    // Sixteen 0x1521 ports: offsets 0 to 7 from the first MAC take the
    // table's places, others go to slot 0.
    const int offsets[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, -1, 9, 10, 11, 12, 13, 14};
    std::vector<Iface> ifaces;
    // These own the strings that the rows only point to. They are filled completely before the
    // second loop takes pointers, because a growing vector moves its strings and would leave
    // earlier pointers dangling.
    std::vector<std::string> names, hws, macs;
    for (int i = 0; i < 16; ++i) {
      names.push_back("eth" + std::to_string(i));
      char hw[64], mac[32];
      std::snprintf(hw, sizeof hw, "pci0000:00/0000:%02x:00.0", i + 1);
      // Adds the offset to 0x40, so 0 gives 40, 7 gives 47 and -1 gives 3f.
      std::snprintf(mac, sizeof mac, "02:00:00:00:01:%02x", 0x40 + offsets[i]);
      hws.push_back(hw);
      macs.push_back(mac);
    }
    for (int i = 0; i < 16; ++i)
      ifaces.push_back({names[i].c_str(), hws[i], macs[i].c_str(), "0", "pci", 0x8086, 0x1521});
    std::vector<Expect> expected;
    // Unplaced ports are compared sorted by name, and as text "eth10" comes before "eth8".
    for (int i : {10, 11, 12, 13, 14, 15, 8, 9}) expected.push_back({names[i].c_str(), 0, 0, N, "", 0});
    // Entry k is the interface expected at port k + 1. Offsets 0 to 3 take the even ports 2, 4, 6
    // and 8, and offsets 4 to 7 the odd ones: offset 4 is port 1, offset 0 is port 2, offset 5 is
    // port 3.
    const int order[8] = {4, 0, 5, 1, 6, 2, 7, 3};  // ports 1 to 8
    for (int k = 0; k < 8; ++k) expected.push_back({names[order[k]].c_str(), 2, k + 1, N, "", 0});
    check("920-202", ifaces, expected);
  });
}

TEST(PortDiscovery, GatewayHostAndPartnerGateway) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    FakeRoot root("Debian GNU/Linux");
    ProductProbe::set("vantor", "x");
    // Needed for enovl3 to be accepted; WhichInterfacesAreLookedAt shows such a name being refused
    // before the capability is added. In the row below eth1 takes port 1 in spite of its higher
    // MAC because it is listed first.
    DeviceUtils::addCapability("veth", false);
    // 4: discovery order, every wired port shared; overlay ports by number.
    check("820s-401",
          {{"eth1", "pci0000:00/0000:00:1c.1", "02:00:00:00:00:12", "0", "pci", 0x8086, 0x1533},
           {"enovl3", "virtual", "02:00:00:00:00:99", "3", nullptr, 0, 0},
           {"eth0", "pci0000:00/0000:00:1c.0", "02:00:00:00:00:11", "0", "pci", 0x8086, 0x1533},
           {"wlan0", "pci0000:00/0000:00:1d.0", "02:00:00:00:00:21", "0", "pci", 0x168c, 0x3c}},
          {{"eth1", 1, 1, W, "shared", 0},
           {"eth0", 1, 2, W, "shared", 0},
           {"wlan0", 2, 1, PORT_TYPE_WIFI, "shared", 10},
           {"enovl3", 4, 3, W, "device", 0}});
  });
  // A second environment, since this platform is tested on another root system than the one above.
  runInPrivateMounts([] {
    FakeRoot root("OpenWrt");
    ProductProbe::set("vantor", "x");
    // 3: only eth0.2 and eth0.3 of the VLAN interfaces are looked at.
    check("720-401",
          {{"eth0.2", "platform/fe310000.dwmmc/x", "02:00:00:00:00:02", "0", nullptr, 0, 0},
           {"eth0.4", "platform/fe310000.dwmmc/y", "02:00:00:00:00:04", "0", nullptr, 0, 0},
           {"eth0.3", "platform/fe310000.dwmmc/z", "02:00:00:00:00:03", "0", nullptr, 0, 0}},
          {{"eth0.2", 1, 1, N, "shared", 0}, {"eth0.3", 1, 2, N, "", 0}});
  });
}

// Checks how a port gets its identity. The value of addr_assign_type decides: the kernel uses 0
// for a permanent address and 1 for a random one. A random address would change between boots, so
// eth1 is identified by its device path instead.
TEST(PortDiscovery, HardwareIdentity) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    FakeRoot root("OpenWrt");
    ProductProbe::set("vantor", "x");
    // Called as much for its side effect as for the comparison: it leaves the tree in place that
    // the second discovery below reads.
    check("820v-101",
          {{"eth0", "pci0000:00/0000:00:1c.0/0000:02:00.0", "00:1a:2b:3c:4d:5e", "0", "pci", 0x8086, 0x1533},
           {"eth1", "pci0000:00/0000:00:1c.0/0000:03:00.0", "00:1a:2b:3c:4d:5f", "1", "pci", 0x8086, 0x10d3},
           {"eth2", "pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0", "00:1a:2b:3c:4d:60", "3", "usb", 0x0b95,
            0x1790}},
          {{"eth0", 1, 1, N, "", 0}, {"eth1", 1, 2, N, "", 0}, {"eth2", 1, 3, N, "", 0}});
    // Discovery is repeated because check does not hand out its ports, and the fields tested here
    // are not among those it compares.
    std::vector<NetInterface> list;
    for (const char* n : {"eth0", "eth1", "eth2"}) {
      NetInterface i(n);
      i.setNS(kNs);
      list.push_back(i);
    }
    std::vector<Port> ports;
    PlatformUtils::platformInterfaces("820v-101", list, ports);
    ASSERT_EQ(ports.size(), 3u);
    // The MAC serves as identity with its colons turned into dashes.
    EXPECT_EQ(ports[0].getHwID(), "00-1a-2b-3c-4d-5e") << "a stable MAC names the port";
    EXPECT_EQ(ports[0].getBusType(), "pci");
    EXPECT_EQ(std::make_pair(ports[0].getVendorId(), ports[0].getDeviceId()),
              std::make_pair(0x8086u, 0x1533u));
    EXPECT_FALSE(ports[1].getMacAddress().isValid()) << "a random address is no MAC";
    // The device path gets the same treatment: 0000:03:00.0 becomes 0000-03-00.0, while the
    // slashes stay.
    EXPECT_EQ(ports[1].getHwID(), "pci0000-00/0000-00-1c.0/0000-03-00.0");
    EXPECT_EQ(ports[2].getBusType(), "usb");
    // These ids were written to the directory of the USB device, above the interface, so this also
    // covers the step up to the parent.
    EXPECT_EQ(std::make_pair(ports[2].getVendorId(), ports[2].getDeviceId()),
              std::make_pair(0x0b95u, 0x1790u));
  });
}

TEST(PortDiscovery, ReadBusID) {
  VELOMAR_REQUIRE_ROOT();
  struct Case {
    const char* link;
    bool ok;
    const char* bus;
    const char* hwid;
  };
  // The path is what remains between "../../devices/" and the last "/net/", so "a/net/b/net/eth0"
  // yields "a/net/b". USB goes before PCI when both occur in the path, a virtual interface has no
  // path, and whatever fits none of these counts as "soc". A link that lacks either marker is
  // refused.
  const Case cases[] = {
      {"../../devices/pci0000:00/0000:00:1c.0/0000:02:00.0/net/eth0", true, "pci",
       "pci0000:00/0000:00:1c.0/0000:02:00.0"},
      {"../../devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/net/eth0", true, "usb",
       "pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0"},
      {"../../devices/virtual/net/eth0", true, "virtual", ""},
      {"../../devices/platform/soc/f1030000.ethernet/net/eth0", true, "soc",
       "platform/soc/f1030000.ethernet"},
      {"../../devices/a/net/b/net/eth0", true, "soc", "a/net/b"},
      {"/sys/devices/virtual/net/eth0", false, "kept", "kept"},
      {"../../devices/virtual/eth0", false, "kept", "kept"},
      {"", false, "kept", "kept"},
  };
  runInPrivateMounts([&] {
    FakeRoot root("OpenWrt");
    for (const Case& c : cases) {
      // Both are preset so that a refused link can be seen to leave them as they were.
      std::string bus = "kept", hwid = "kept";
      // The directory passed here does not exist, so the answer has to come from the text of the
      // link.
      EXPECT_EQ(PlatformUtils::readBusID("eth0", c.link, "/nowhere/eth0", bus, hwid), c.ok) << c.link;
      EXPECT_EQ(bus, c.bus) << c.link;
      EXPECT_EQ(hwid, c.hwid) << c.link;
    }
    // An internal switch port names its device-tree node.
    fs::create_directories("/sysfs/eth0/device/net/lan1");
    fs::create_directories("/proc/device-tree/soc/switch@0/ports/port@1");
    // The of_node link below the parent device leads to the device-tree node; what follows
    // /proc/device-tree/ becomes the identity of the port.
    fs::create_symlink("/proc/device-tree/soc/switch@0/ports/port@1", "/sysfs/eth0/device/net/lan1/of_node");
    std::string bus, hwid;
    // The link text is unusable on purpose: the call can succeed only through of_node.
    EXPECT_TRUE(PlatformUtils::readBusID("lan1", "whatever", "/sysfs/eth0", bus, hwid));
    EXPECT_EQ(bus, "soc");
    EXPECT_EQ(hwid, "soc/switch@0/ports/port@1");
  });
}

TEST(PortDiscovery, WhichInterfacesAreLookedAt) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    FakeRoot root("OpenWrt");
    ProductProbe::set("vantor", "x");
    // Code, then whether PCI and whether USB interfaces are looked for. The answers are
    // independent: 632g-101 has USB without PCI, 750e-202 the reverse, and the empty code neither.
    const std::tuple<const char*, bool, bool> cases[] = {
        {"820v-101", true, false},  {"64-101", true, true},    {"650-201", true, true},
        {"750e-202", true, false},  {"750g-202", true, true},  {"631-102", true, false},
        {"ZVKns-001", true, false}, {"920-202", true, false},  {"952-301", true, false},
        {"620e-201", false, false}, {"720-401", false, false}, {"632g-101", false, true},
        {"", false, false},
    };
    for (const auto& [code, pci, usb] : cases) {
      EXPECT_EQ(PlatformUtils::platformHasPciInterfaces(code), pci) << code;
      EXPECT_EQ(PlatformUtils::platformHasUsbInterfaces(code), usb) << code;
    }
    // VLAN interfaces are admitted by platform and by name, so eth0.2 passes on 720-401 but not on
    // 750e-202.
    EXPECT_TRUE(PlatformUtils::allowedVlanPort("720-401", "eth0.2"));
    EXPECT_FALSE(PlatformUtils::allowedVlanPort("720-401", "eth0.4"));
    EXPECT_FALSE(PlatformUtils::allowedVlanPort("750e-202", "eth0.2"));
    EXPECT_TRUE(PlatformUtils::allowedVirtualInterface("621e-201", "br.5"));
    EXPECT_FALSE(PlatformUtils::allowedVirtualInterface("750e-202", "br.5"));
    EXPECT_TRUE(PlatformUtils::allowedVirtualInterface("750e-202", "p1"));
    EXPECT_FALSE(PlatformUtils::allowedVirtualInterface("750e-202", "eth9"));
    // Has to be checked before the capability is added below, after which the same call returns
    // true.
    EXPECT_FALSE(PlatformUtils::allowedVirtualInterface("860-101", "enovl1"));
    EXPECT_TRUE(PlatformUtils::allowedVirtualInterface("820v-101", "eth3"));
    EXPECT_FALSE(PlatformUtils::allowedVirtualInterface("820v-101", "veth3"));
    DeviceUtils::addCapability("veth", false);
    EXPECT_TRUE(PlatformUtils::allowedVirtualInterface("860-101", "enovl1"));
    std::vector<Port> typed{Port("p5"), Port("wwan0"), Port("phy0-sta0"), Port("enovl2"), Port("xyz")};
    // The name xyz matches no entry of the type table, so the type set here must survive
    // setPortTypes.
    typed[4].setType(PORT_TYPE_BOND);
    PlatformUtils::setPortTypes(typed);
    std::vector<PortType> types;
    for (const Port& p : typed) types.push_back(p.getType());
    // "p" comes before "phy0-sta" in the table.
    EXPECT_EQ(types, (std::vector<PortType>{W, PORT_TYPE_CELL, W, PORT_TYPE_VETH, PORT_TYPE_BOND}));
  });
}

}  // namespace
