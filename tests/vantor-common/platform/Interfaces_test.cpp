/*
 * Checks how PlatformUtils lists interfaces across the host and the registered namespaces, and how
 * it derives slot numbers and platform names from sysfs paths. The listing tests use real veth,
 * tap and bridge links; the slot tests need no links, just directory trees built by fakeSysfs that
 * imitate the device layout. The two meet in the modem test, where a real link is listed under the
 * name its fake sysfs entry announces. Product codes are set through ProductProbe before discovery
 * runs, and a manual clock takes the place of real waiting.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "support/ManualClock.h"
#include "support/Netns.h"
#include "support/PrivateMounts.h"
#include "support/Root.h"
#include "vantor-common/platform/FakeRoot.h"
#include "vantor-common/platform/PlatformUtils.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"

namespace {

namespace fs = std::filesystem;
using platform_test::ProductProbe;
using velomar::test::runInPrivateMounts;
using velomar::test::TestNetns;
using velomar::test::VethPair;

// A name alone is not enough, as separate namespaces may hold links of the same name; an empty ns
// means the host. The result points into the list, so it is valid only while the list is
// unchanged, and is null if nothing matches.
const NetInterface* find(const std::vector<NetInterface>& list, const std::string& name,
                         const std::string& ns) {
  for (const NetInterface& i : list)
    if (i.getName() == name && i.getNS() == ns) return &i;
  return nullptr;
}

// The sysfs view of a namespace's interface, as discovery reads it below the
// state folder: a link into the device tree of a USB slot.
void fakeSysfs(const std::string& ns, const std::string& ifname, const std::string& device) {
  // For ns "g" and wlan0 on "pci/wlan0", this makes .../ns/g/sys/class/net/wlan0 point to
  // /opt/qvl/devices/pci/wlan0. The target path matters because the slot is read from it.
  // create_symlink throws if the link exists, so a pair of ns and ifname can be used once per
  // tree.
  const std::string dir = DeviceUtils::getStatePath("ns") + "/" + ns + "/sys/class/net";
  fs::create_directories(dir);
  fs::create_directories("/opt/qvl/devices/" + device);
  fs::create_symlink("/opt/qvl/devices/" + device, dir + "/" + ifname);
}

TEST(Interfaces, HostAndNamespaces) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    setenv("QVL_STATE_DIR", "/opt/qvl/state/", 1);
    ProductProbe::set("vantor", "820v-101");
    TestNetns a("ifa");
    TestNetns b("ifb");
    VethPair veth(&a, "va0", &b, "vb0");
    a.ip({"tuntap", "add", "dev", "tp0", "mode", "tap"});
    a.ip({"link", "add", "link", "va0", "name", "mv0", "type", "macvlan"});
    a.ip({"addr", "add", "10.77.0.1/24", "dev", "va0"});
    b.ip({"link", "add", "vb1", "type", "veth", "peer", "name", "vb2"});
    velomar::test::makeBridge(b, "br0", {"vb1"});
    // Registered but no namespace: it cannot be entered.
    std::ofstream("/var/run/netns/broken").close();

    std::vector<NetInterface> host;
    PlatformUtils::getInterfaces(host, false);
    ASSERT_NE(find(host, "lo", ""), nullptr);
    for (const NetInterface& i : host) EXPECT_EQ(i.getNS(), "") << i.getName();

    velomar::test::ManualClock clock;
    velomar::test::ScopedClock installed(clock);
    std::vector<NetInterface> all;
    {
      GlobalCapture log;
      PlatformUtils::getInterfaces(all, true);
      // The broken entry must cost exactly one warning and must not keep the remaining namespaces
      // from being listed, which the lookups below confirm.
      int warned = 0;
      for (const CapturedLine& l : log.lines)
        if (l.content.find("PlatformUtils::getInterfaces unable to setns") != std::string::npos &&
            l.content.find("ns=broken") != std::string::npos && l.level == QVL_LOGLEVEL_WARN)
          ++warned;
      EXPECT_EQ(warned, 1);
    }
    EXPECT_EQ(clock.sleeps(), 0) << "no interface is renamed here";
    for (const auto& [name, ns] : std::vector<std::pair<const char*, std::string>>{{"va0", a.name()},
                                                                                   {"tp0", a.name()},
                                                                                   {"mv0", a.name()},
                                                                                   {"vb0", b.name()},
                                                                                   {"br0", b.name()},
                                                                                   {"vb1", b.name()},
                                                                                   {"vb2", b.name()}})
      EXPECT_NE(find(all, name, ns), nullptr) << name << " in " << ns;
    EXPECT_EQ(find(all, "va0", a.name())->getAddress().toString(), "10.77.0.1/24");
    EXPECT_EQ(find(all, "tp0", a.name())->getDriver(), "taptun");
    // Comparing the entries pairwise catches an interface listed twice, whether within a namespace
    // or once for the host and again for a namespace.
    for (size_t i = 0; i < all.size(); ++i)
      for (size_t j = i + 1; j < all.size(); ++j) EXPECT_FALSE(all[i] == all[j]) << all[i].getName();
    // The host's list comes first, whole.
    ASSERT_GE(all.size(), host.size());
    for (size_t i = 0; i < host.size(); ++i) EXPECT_TRUE(all[i] == host[i]);
  });
}

// A modem that the platform renames: its new name is awaited, 100 looks
// 100 ms apart, on the injected clock.
TEST(Interfaces, WaitsForTheRenamedModem) {
  VELOMAR_REQUIRE_ROOT();
  for (bool appears : {true, false}) {
    SCOPED_TRACE(appears ? "appears" : "never appears");
    runInPrivateMounts([appears] {
      setenv("QVL_STATE_DIR", "/opt/qvl/state/", 1);
      ProductProbe::set("vantor", "750e-202");
      TestNetns a("mdm");
      TestNetns b("peer");
      VethPair veth(&a, "wwan1", &b, "pe0");
      fakeSysfs(a.name(), "wwan1", "soc/f1058000.usb/usb1/1-1/1-1:1.6/net/wwan1");
      // Only the sysfs entry is added; the kernel link is still called wwan1. Discovery must
      // therefore take the new name from sysfs, on the same USB path as the old one.
      if (appears) fakeSysfs(a.name(), "cell0", "soc/f1058000.usb/usb1/1-1/1-1:1.6/net/cell0");

      velomar::test::ManualClock clock;
      velomar::test::ScopedClock installed(clock);
      std::vector<NetInterface> all;
      testing::internal::CaptureStdout();
      PlatformUtils::getInterfaces(all, true);
      testing::internal::GetCapturedStdout();
      const int64_t waited = clock.sleeps();
      // One sleep even though cell0 is there from the start, so the wait comes before the first
      // look. If it never appears, 100 sleeps of 100 ms add up to 10 s on the manual clock, and
      // the interface is then listed under its old name.
      EXPECT_EQ(waited, appears ? 1 : 100);
      EXPECT_EQ(find(all, "cell0", a.name()) != nullptr, appears);
      EXPECT_EQ(find(all, "wwan1", a.name()) != nullptr, !appears);
      EXPECT_NE(find(all, "pe0", b.name()), nullptr);
    });
  }
}

TEST(Interfaces, SlotsAndPlatformNames) {
  VELOMAR_REQUIRE_ROOT();
  struct Case {
    const char* code;
    const char* name;
    const char* device;  // null: no sysfs entry
    const char* vendor;  // "idVendor" of the USB device; null: none
    const char* product;
    const char* ifnum;  // "bInterfaceNumber"; null: none
    int slot;
    const char* newName;
  };
  // The slot follows from the model and the bus in the path: f10f8000.usb3 gives slot 3 through
  // usb4 on the 750e-202 but slot 2 through usb5 on the 650-202. The new name can also depend on
  // the USB ids and interface number: in the same slot 2, wwan0 with number 06 becomes cell0,
  // while 02 keeps its name. A path that matches nothing, such as "other", gives slot 1 and no
  // renaming.
  const Case cases[] = {
      {"750e-202", "wwan0", "f1058000.usb/usb1/1-1/1-1:1.6", "1519", "0443", "06", 2, "cell0"},
      {"750e-202", "wwan0", "f10f8000.usb3/usb4/4-1/4-1:1.6", "1519", "0443", "06", 3, "cell1"},
      {"750e-202", "wwan0", "pci0000:00/0000:00:04.0/x", "1519", "0443", "06", 4, "wwan0"},
      {"750e-202", "wwan0", "f1058000.usb/usb1/1-1/1-1:1.2", "1519", "0443", "02", 2, "wwan0"},
      {"750e-202", "usb0", "f1058000.usb/usb1/1-1/1-1:1.8", "2c7c", "0125", "04", 2, "cell0"},
      {"750e-202", "usb0", "f1058000.usb/usb1/1-1/1-1:1.8", "1199", "9071", "0a", 2, "cell0"},
      // A missing interface number reads as empty: no match.
      {"750e-202", "wwan2", "f1058000.usb/usb1/1-1/1-1:1.8", "1199", "9071", nullptr, 2, "wwan2"},
      {"750e-202", "usb0", "f1058000.usb/usb1/1-1/1-1:1.8", "1bc7", "1201", nullptr, 2, "cell0"},
      {"650-202", "wwan0", "f10f8000.usb3/usb5/5-1/5-1:1.6", "1bc7", "1201", nullptr, 2, "cell0"},
      {"650-202", "usb0", "f10f8000.usb3/usb5/5-1/5-1:1.6", "1bc7", "1201", nullptr, 2, "usb0"},
      {"650-202", "usb0", "pci0000:00/0000:00:02.0", "1bc7", "1201", nullptr, 1, "usb0"},
      {"64-101", "mlan0", "d0070000.pcie/pci0000:00/0000:00:00.0/net", nullptr, nullptr, nullptr, 2,
       "phy0-sta0"},
      {"670g-104", "wwan1", "d005e000.usb/usb1/1-1/net", nullptr, nullptr, nullptr, 3, "cell0"},
      {"64-101", "eth0", "d0058000.usb/usb3/3-1/net", nullptr, nullptr, nullptr, 4, "eth0"},
      {"630g-101", "wwan1", "2184200.usb/ci_hdrc.0/usb1/1-1/net", nullptr, nullptr, nullptr, 2, "cell0"},
      {"632g-101", "wwan1", "47400000.usb/47401c00.usb/musb-hdrc.1/usb2/2-1/x", nullptr, nullptr, nullptr, 2,
       "cell0"},
      {"632g-101", "wwan1", "other", nullptr, nullptr, nullptr, 1, "wwan1"},
      {"820v-101", "wwan1", "other", nullptr, nullptr, nullptr, 1, "wwan1"},
      {"750e-202", "wwan1", nullptr, nullptr, nullptr, nullptr, 1, "wwan1"},
  };
  runInPrivateMounts([&] {
    platform_test::FakeRoot root("OpenWrt");  // no gateway host: slots by name stay out
    // The calls below pass their model code themselves, so the probe holds one that no case uses.
    ProductProbe::set("vantor", "x");
    int n = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.code) + " " + c.name + " " + (c.device ? c.device : "-"));
      // Many cases reuse names like wwan0, so each gets its own namespace and device tree;
      // otherwise the links would collide and id files would leak into later cases. n is already
      // raised when dev is built, so the first case pairs case0 with usbdev1.
      const std::string ns = "case" + std::to_string(n++);
      NetInterface iface(c.name);
      iface.setNS(ns);
      if (c.device != nullptr) {
        const std::string dev = "usbdev" + std::to_string(n) + "/" + c.device;
        // Runs first because it creates the folders the files below go into. For the first case
        // the interface folder is .../1-1/1-1:1.6, which holds bInterfaceNumber, while its parent
        // .../1-1 stands for the USB device and holds idVendor and idProduct. The "device" link
        // leads from net/wwan0 back to the interface folder, as in real sysfs.
        fakeSysfs(ns, c.name, dev + "/net/" + c.name);
        const std::string usb = "/opt/qvl/devices/" + dev;
        if (c.vendor) std::ofstream(fs::path(usb).parent_path() / "idVendor") << c.vendor << "\n";
        if (c.product) std::ofstream(fs::path(usb).parent_path() / "idProduct") << c.product << "\n";
        if (c.ifnum) std::ofstream(usb + "/bInterfaceNumber") << c.ifnum << "\n";
        fs::create_symlink(usb, usb + "/net/" + c.name + "/device");
      }
      testing::internal::CaptureStdout();
      EXPECT_EQ(PlatformUtils::getInterfaceSlotNumber(c.code, &iface), c.slot);
      EXPECT_EQ(PlatformUtils::getNewInterfaceName(c.code, &iface), c.newName);
      const std::string out = testing::internal::GetCapturedStdout();
      // The message must appear exactly when the case has no sysfs entry; a path that resolves but
      // matches no slot stays quiet.
      EXPECT_EQ(out.find("Readlink failed") != std::string::npos, c.device == nullptr) << out;
    }
  });
}

TEST(Interfaces, GatewayHostSlotsByName) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    platform_test::FakeRoot root("Debian GNU/Linux");
    ProductProbe::set("vantor", "820s-401");
    // On a gateway host the name decides, as paths like "pci/wlan0" carry no slot. The match is on
    // the whole name: enovl3 is slot 4, but enovl3_x falls back to 1, just like eth0.
    const std::pair<const char*, int> cases[] = {
        {"wlan0", 2}, {"wwan0", 3}, {"enovl3", 4}, {"enovl3_x", 1}, {"eth0", 1}};
    for (const auto& [name, slot] : cases) {
      fakeSysfs("g", name, std::string("pci/") + name);
      NetInterface iface(name);
      iface.setNS("g");
      EXPECT_EQ(PlatformUtils::getInterfaceSlotNumber("820s-401", &iface), slot) << name;
    }
  });
}

}  // namespace
