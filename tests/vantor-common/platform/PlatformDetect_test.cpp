/*
 * Checks which platform code detection returns when the system files and hardware listing programs
 * it consults are replaced by prepared ones. Each test needs root and works inside private mounts
 * with a FakeRoot, where it writes files such as os-release, cpuinfo or the device tree model,
 * calls PlatformUtils and compares the answer. The larger tests walk a table of cases through one
 * shared FakeRoot, so a case has to overwrite or remove whatever the case before it left behind.
 * An empty expected code means that detection finds no platform.
 */
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/personality.h>

#include <filesystem>

#include "support/ManualClock.h"
#include "support/PrivateMounts.h"
#include "support/Root.h"
#include "vantor-common/platform/FakeRoot.h"
#include "vantor-common/platform/PlatformUtils.h"

namespace {

namespace fs = std::filesystem;
using platform_test::FakeRoot;
using platform_test::ProductProbe;
using velomar::test::runInPrivateMounts;

// These go into the NAME line of os-release. The tables treat the first as a gateway host and the
// second as a device, and the same hardware gives different codes on the two.
const char* const kDebian = "Debian GNU/Linux";
const char* const kOpenWrt = "OpenWrt";

// What "/usr/sbin/dmidecode --type 1" and "--type 3" print; null leaves the
// program out.
void fakeDmidecode(const char* type1, const char* type3) {
  // Removed before the null check, so a case without DMI data does not run the program of an
  // earlier case. The /dmi files may stay, because only that program reads them.
  fs::remove("/usr/sbin/dmidecode");
  if (type1 == nullptr) return;
  FakeRoot::write("/dmi/1", type1);
  // A null type3 still produces an empty file, so the script's cat succeeds and prints nothing
  // instead of failing on a missing path.
  FakeRoot::write("/dmi/3", type3 != nullptr ? type3 : "");
  // The script is called as "dmidecode --type 1", so $2 is "1" and it prints /dmi/1; with "--type
  // 3" it prints /dmi/3. Mode 0755 makes it executable.
  FakeRoot::write("/usr/sbin/dmidecode", "#!/bin/sh\nexec cat \"/dmi/$2\"\n", fs::perms(0755));
}

// The manufacturer is followed by two blanks, so cases that expect a match also require trailing
// blanks to be tolerated. The serial number contains "VMware" whatever the manufacturer is: a
// search over the whole text would take the Lenovo case for a VMware guest, while the table
// expects no code there.
std::string systemInfo(const std::string& manufacturer, const std::string& product) {
  return "# dmidecode 3.4\nGetting SMBIOS data from sysfs.\nSMBIOS 2.7 present.\n\n"
         "Handle 0x0001, DMI type 1, 27 bytes\nSystem Information\n\tManufacturer: " +
         manufacturer + "  \n\tProduct Name: " + product +
         "\n\tVersion: None\n\tSerial Number: VMware-56 4d\n\tUUID: 564d\n\tWake-up Type: Power Switch\n"
         "\tSKU Number: Not Specified\n\tFamily: Not Specified\n\n";
}

// Differs from kCpuBare only by the word "hypervisor" among the flags, so a change of result
// between the two comes from that word.
const char* const kCpuHypervisor =
    "processor\t: 0\nvendor_id\t: GenuineIntel\nflags\t\t: fpu vme de hypervisor lahf_lm\n";
const char* const kCpuBare = "processor\t: 0\nvendor_id\t: GenuineIntel\nflags\t\t: fpu vme de lahf_lm\n";

// One x86 machine: the files and programs it shows and the code expected for it.
struct DmiCase {
  const char* name;
  const char* os;
  const char* productType;
  std::string type1;  // empty: no dmidecode
  // Output for "--type 3". Null means empty output, and the field has no effect when type1 is
  // empty, because then there is no program to print it.
  const char* type3;
  const char* cpuinfo;
  // Whether the directory /proc/xen exists.
  bool xen;
  const char* expected;
};

// Sets every input a DmiCase describes, including the absent ones, so the result of a case does
// not depend on its place in the table.
void arrange(const DmiCase& c) {
  FakeRoot::write("/etc/os-release", std::string("NAME=\"") + c.os + "\"\n");
  ProductProbe::set(c.productType, "x");
  fakeDmidecode(c.type1.empty() ? nullptr : c.type1.c_str(), c.type3);
  FakeRoot::write("/proc/cpuinfo", c.cpuinfo);
  // fs::remove accepts a missing path and an empty directory, which is all this can be. Removing
  // first clears the directory left by an earlier Xen case.
  fs::remove("/proc/xen");
  if (c.xen) fs::create_directories("/proc/xen");
  // Names neither docker nor containerd, so the container codes stay out of the way of the DMI
  // cases.
  FakeRoot::write("/proc/1/cgroup", "0::/init.scope\n");
}

TEST(PlatformDetect, X86RoadsByDmi) {
  VELOMAR_REQUIRE_ROOT();
  if (PlatformUtils::getArch() != "x86_64") GTEST_SKIP() << "the DMI road is taken on x86_64 hosts";
  const std::string vmware = systemInfo("VMware, Inc.", "VMware Virtual Platform");
  // The same VMware data gives 820v-101 on an OpenWrt device, 820s-401 on a Debian host and
  // 921v-101 for product type "yrd". The empty output case uses "\n" because an empty string would
  // remove dmidecode altogether. In the case about the first product line, the Lenovo line comes
  // after the product name and must not replace Dell, so 941-302 is expected.
  const DmiCase cases[] = {
      {"vmware guest", kOpenWrt, "vantor", vmware, nullptr, kCpuHypervisor, false, "820v-101"},
      {"vmware guest on a gateway host", kDebian, "vantor", vmware, nullptr, kCpuHypervisor, false,
       "820s-401"},
      {"amazon", kOpenWrt, "vantor", systemInfo("Amazon EC2", "m5.large"), nullptr, kCpuHypervisor, false,
       "820v-103"},
      {"xen pvops without dmi", kOpenWrt, "vantor", "", nullptr, kCpuHypervisor, true, "820v-104"},
      {"kvm without dmi", kOpenWrt, "vantor", "", nullptr, kCpuHypervisor, false, "820v-105"},
      {"empty dmi output on kvm", kOpenWrt, "vantor", "\n", nullptr, kCpuHypervisor, false, "820v-105"},
      {"product missing on a hypervisor", kOpenWrt, "vantor", "System Information\n\tManufacturer: Lenovo\n",
       nullptr, kCpuHypervisor, false, "820v-105"},
      {"openstack on qemu", kOpenWrt, "vantor", systemInfo("OpenStack Foundation", "OpenStack Nova"),
       "Chassis Information\n\tManufacturer: Bochs\n\tType: Other\n\tManufacturer: QEMU\n", kCpuHypervisor,
       false, "820v-105"},
      {"openstack without chassis maker", kOpenWrt, "vantor",
       systemInfo("OpenStack Foundation", "OpenStack Nova"), "Chassis Information\n\tType: Other\n",
       kCpuHypervisor, false, ""},
      {"unknown manufacturer", kOpenWrt, "vantor", systemInfo("Lenovo", "ThinkCentre"), nullptr, kCpuBare,
       false, ""},
      {"bare metal without dmi", kOpenWrt, "vantor", "", nullptr, kCpuBare, false, ""},
      {"known maker, unknown product", kOpenWrt, "vantor", systemInfo("Supermicro", "X11SSH-F"), nullptr,
       kCpuBare, false, ""},
      {"first product line ends the reading", kOpenWrt, "vantor",
       "\tManufacturer: Dell Inc.\n\tProduct Name: PowerEdge R240\n\tManufacturer: Lenovo\n", nullptr,
       kCpuBare, false, "941-302"},
      {"appliance vm", kOpenWrt, "yrd", vmware, nullptr, kCpuHypervisor, false, "921v-101"},
      {"appliance X10", kOpenWrt, "yrd", systemInfo("Supermicro", "X10SLL-F"), nullptr, kCpuBare, false,
       "921-102"},
      {"appliance X7", kOpenWrt, "yrd", systemInfo("Supermicro", "X7SPA-HF"), nullptr, kCpuBare, false,
       "921-102"},
      {"appliance 940", kOpenWrt, "yrd", systemInfo("Quarvel Systems", "Dirigon-940"), nullptr, kCpuBare,
       false, "941-201"},
      {"appliance 952", kOpenWrt, "yrd", systemInfo("Advantech", "FWA-3033"), nullptr, kCpuBare, false,
       "952-301"},
      {"appliance amazon", kOpenWrt, "yrd", systemInfo("Amazon EC2", "t3"), nullptr, kCpuHypervisor, false,
       "921v-103"},
      {"appliance unknown product", kOpenWrt, "yrd", systemInfo("Supermicro", "X11SSH-F"), nullptr, kCpuBare,
       false, ""},
      {"appliance other", kOpenWrt, "yrd", systemInfo("Advantech", "SPC-2845R"), nullptr, kCpuBare, false,
       "860-101"},
  };
  runInPrivateMounts([&] {
    FakeRoot root(kOpenWrt);
    for (const DmiCase& c : cases) {
      SCOPED_TRACE(c.name);
      arrange(c);
      // Capturing starts before the call because the message is printed during detection. The
      // check between capture and release must be an EXPECT: an ASSERT would return early with the
      // capture still active, and gtest allows only one capture of stdout at a time.
      testing::internal::CaptureStdout();
      EXPECT_EQ(PlatformUtils::detectPlatform(false), c.expected);
      const std::string out = testing::internal::GetCapturedStdout();
      // Appliance codes that have no appliance form are said so.
      const bool unmatched = std::string(c.productType) == "yrd" &&
                             (std::string(c.expected) == "860-101" || std::string(c.expected).empty());
      // Checked both ways: the message has to appear for unmatched appliances and be absent
      // otherwise. SPC-2845R under "yrd" returns 860-101 and still prints it, while X11SSH-F gives
      // an empty code with the message under "yrd" and without it under "vantor".
      EXPECT_EQ(out.find("did not match a Dirigon platform transformation") != std::string::npos, unmatched)
          << out;
    }
  });
}

TEST(PlatformDetect, ContainersAndArchitectures) {
  VELOMAR_REQUIRE_ROOT();
  struct Case {
    const char* name;
    const char* os;
    const char* productType;
    const char* cgroup;  // null: no file
    bool linux32;        // uname reports "i686"
    const char* expected;
  };
  // Decides which rows can run: the gateway row gets a null expectation on other architectures,
  // and the rows with linux32 are passed over there.
  const bool x86 = PlatformUtils::getArch() == "x86_64";
  const Case cases[] = {
      {"docker", kOpenWrt, "vantor", "0::/docker/4c1d\n", false, "820v-112"},
      {"containerd", kOpenWrt, "vantor", "12:pids:/system.slice/containerd.service\n", false, "820v-112"},
      {"docker on the appliance", kOpenWrt, "yrd", "0::/docker/4c1d\n", false, "921v-112"},
      {"docker on any architecture", kOpenWrt, "vantor", "0::/docker/4c1d\n", true, "820v-112"},
      {"gateway host in a container", kDebian, "vantor", "0::/docker/4c1d\n", false,
       x86 ? "820s-401" : nullptr},
      {"no container, other architecture", kOpenWrt, "vantor", "0::/init.scope\n", true, ""},
      {"no cgroup file, other architecture", kOpenWrt, "vantor", nullptr, true, ""},
  };
  runInPrivateMounts([&] {
    FakeRoot root(kOpenWrt);
    // With no dmidecode and a processor without the hypervisor flag, a container code such as
    // 820v-112 has to come from the cgroup file.
    fakeDmidecode(nullptr, nullptr);
    FakeRoot::write("/proc/cpuinfo", kCpuBare);
    for (const Case& c : cases) {
      // Has to come before the comparison, since comparing a std::string with a null pointer is
      // undefined.
      if (c.expected == nullptr) continue;
      SCOPED_TRACE(c.name);
      FakeRoot::write("/etc/os-release", std::string("NAME=\"") + c.os + "\"\n");
      ProductProbe::set(c.productType, "x");
      // Removed for each case, so that a null cgroup really means a missing file and not the text
      // of the previous row.
      fs::remove("/proc/1/cgroup");
      if (c.cgroup != nullptr) FakeRoot::write("/proc/1/cgroup", c.cgroup);
      if (c.linux32 && !x86) continue;
      // The argument 0xffffffff only reads the current personality. The value is put back after
      // the check, because a leftover PER_LINUX32 would make later rows see "i686" too. A failed
      // EXPECT does not return, so the restore is still reached.
      const int saved = personality(0xffffffff);
      if (c.linux32) personality(PER_LINUX32);
      EXPECT_EQ(PlatformUtils::detectPlatform(false), c.expected);
      personality(saved);
    }
  });
}

// Crosses each platform code with three operating systems. On Ubuntu and Debian both questions are
// answered yes for every code in the table, even "x" and the empty one; on OpenWrt the code
// decides.
TEST(PlatformDetect, CellularAndWirelessByHost) {
  VELOMAR_REQUIRE_ROOT();
  struct Case {
    const char* code;
    bool cellular, wireless;  // on a device that is no Ubuntu or Debian host
  };
  const Case cases[] = {
      {"750du-202", true, true},  {"750gd-202", true, false}, {"670g-104", true, false},
      {"670u-105", true, true},   {"64w-103", false, true},   {"632w-101", false, true},
      {"820v-101", false, false}, {"750e-202", false, false}, {"x", false, false},
      {"", false, false},
  };
  runInPrivateMounts([&] {
    FakeRoot root(kOpenWrt);
    for (const char* os : {kOpenWrt, "Ubuntu", kDebian}) {
      FakeRoot::write("/etc/os-release", std::string("NAME=\"") + os + "\"\n");
      // Comes after os-release is rewritten and before the first question, so that values kept
      // from the previous system do not answer for this one.
      DeviceUtils::resetCachedVars();
      const bool host = std::string(os) != kOpenWrt;
      for (const Case& c : cases) {
        // For example, 750gd-202 is cellular but not wireless on OpenWrt, yet on Ubuntu the "||
        // host" part makes both expectations true.
        EXPECT_EQ(PlatformUtils::isPlatformCellular(c.code), c.cellular || host) << os << " " << c.code;
        EXPECT_EQ(PlatformUtils::isPlatformWireless(c.code), c.wireless || host) << os << " " << c.code;
      }
    }
  });
}

TEST(PlatformDetect, CpuInfoRecordsEndAtNul) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    FakeRoot root(kOpenWrt);
    // The word "hypervisor" stands two lines below "flags" and is still expected to be found, so a
    // line break does not end a record. An empty key or an empty value finds nothing.
    FakeRoot::write("/proc/cpuinfo", "flags : fpu\nmodel name : x\nhypervisor\n");
    EXPECT_TRUE(PlatformUtils::detectPlatformCPUInfo("flags", "hypervisor"));
    EXPECT_FALSE(PlatformUtils::detectPlatformCPUInfo("flags", ""));
    EXPECT_FALSE(PlatformUtils::detectPlatformCPUInfo("", "hypervisor"));
    // The explicit length keeps the embedded NUL: 12 characters up to the first line break, 1 for
    // the NUL and 11 for the rest make 24. "hypervisor" now lies in a different record from
    // "flags", so it must not count.
    FakeRoot::write("/proc/cpuinfo", std::string("flags : fpu\n\0hypervisor\n", 24));
    EXPECT_FALSE(PlatformUtils::detectPlatformHasHypervisor());
    // A missing cpuinfo file means no hypervisor, not an error.
    fs::remove("/proc/cpuinfo");
    EXPECT_FALSE(PlatformUtils::detectPlatformHasHypervisor());
  });
}

// ARM boards: USB modems, PCI Wi-Fi cards, the part number and the device tree.
struct ArmCase {
  const char* name;
  const char* os;
  const char* lsusb;       // output of "/usr/bin/lsusb"; null: no program
  const char* lspciAt;     // "/usr/bin/lspci", "/usr/sbin/lspci" or null
  // Used only when lspciAt names a path.
  const char* lspci;       // its output
  const char* partnumber;  // null: no file
  // A std::string rather than a pointer, so that a model can carry a NUL at its end.
  std::string model;       // "/proc/device-tree/model"; "-" for no file
  // Passed on as the second argument of detectPlatformARM.
  bool skipScan;
  const char* expected;
  // Seconds the installed clock must advance during the call, exactly; 0 means that no waiting is
  // allowed.
  int waitSeconds;
};

const char* const kSierraMC = "Bus 001 Device 003: ID 1199:68c0 Sierra Wireless, Inc. MC7304\n";
// The number of lines with this ID matters. On "Kestrix 750 R2" the two here give 750gd-203, while
// the three of kSierraHL3 give 750e-203, the same code as with no modem at all.
const char* const kSierraHL2 =
    "Bus 001 Device 003: ID 1519:0443 Comneon\nBus 001 Device 004: ID 1519:0443 Comneon\n";
const char* const kSierraHL3 =
    "Bus 001 Device 003: ID 1519:0443 x\nBus 001 Device 004: ID 1519:0443 x\nBus 002 Device 002: ID "
    "1519:0443 x\n";
const char* const kQuectel = "Bus 001 Device 002: ID 2c7c:0125 Quectel Wireless Solutions Co., Ltd. EC25\n";
const char* const kNoUsb = "Bus 001 Device 001: ID 1d6b:0002 Linux Foundation 2.0 root hub\n";
// Its second line is what the table counts as a Wi-Fi card; kNoPci is the same listing without
// that line.
const char* const kWifi = "00:00.0 0604: 1b4b:0100\n01:00.0 0280: 168c:003c\n";
const char* const kNoPci = "00:00.0 0604: 1b4b:0100\n";
// The program may be in either directory, and the table has Wi-Fi cases for both.
const char* const kBin = "/usr/bin/lspci";
const char* const kSbin = "/usr/sbin/lspci";

TEST(PlatformDetect, ArmBoards) {
  VELOMAR_REQUIRE_ROOT();
  // 13 characters of text plus the NUL make 14. Without the length the string would stop before
  // the NUL, and the case would no longer test a model that ends in one.
  const std::string nul("Quarvel Vadro\0", 14);
  // The rows fix an order of precedence. Part number GKX-4420-01 gives 750g-202 on OpenWrt, but on
  // Debian the device tree decides and the same number yields 720-401 for the tervan board. A
  // number that is not known, GKX-9999, falls through to the device tree. Modem and card then pick
  // the variant: the Ultra board is 670-102 with neither, 670w-103 with Wi-Fi, 670g-104 with a
  // modem and 670u-105 with both.
  const ArmCase cases[] = {
      {"gateway host, tervan board", kDebian, kQuectel, kBin, kWifi, "GKX-4420-01", "tervan480 rev 2", false,
       "720-401", 0},
      {"gateway host, adlink module", kDebian, nullptr, nullptr, "", nullptr, "ADLINK LEC-iMX8M Board", false,
       "730-401", 0},
      {"gateway host, other board", kDebian, kQuectel, kBin, kWifi, "GKX-4420-01", "Raspberry Pi 3", false,
       "820s-401", 0},
      {"gateway host, no device tree", kDebian, nullptr, nullptr, "", nullptr, "-", false, "820s-401", 0},
      {"part number suffix outside the table", kOpenWrt, kNoUsb, kBin, kNoPci, "GKX-4470-77", "-", false,
       "650-202", 0},
      {"cellular part number waits when scans are skipped", kOpenWrt, kQuectel, kBin, kNoPci, "GKX-4420-01",
       "-", true, "750g-202", 20},
      {"cellular part number with its modem", kOpenWrt, kSierraMC, nullptr, "", "GKX-4420-01", "-", false,
       "750g-202", 0},
      {"wifi part number with its card", kOpenWrt, nullptr, kSbin, kWifi, "GKX-4460", "-", false, "64w-103",
       0},
      {"wifi part number without a card", kOpenWrt, nullptr, nullptr, "", "GKX-4460", "-", false, "64w-103",
       20},
      {"unknown part number goes on to the device tree", kOpenWrt, kNoUsb, kBin, kNoPci, "GKX-9999",
       "Raspberry Pi 3 Model B Rev 1.2", false, "620rpi3-101", 0},
      {"espressobin emmc v7", kOpenWrt, kNoUsb, kBin, kNoPci, nullptr,
       "Globalscale Marvell ESPRESSOBin Board V7 (eMMC)", false, "64-102", 0},
      {"espressobin emmc v7 with wifi", kOpenWrt, kNoUsb, kSbin, kWifi, nullptr,
       "Globalscale Marvell ESPRESSOBin Board V7 (eMMC)", false, "64w-103", 0},
      {"espressobin", kOpenWrt, kNoUsb, kBin, kNoPci, nullptr, "Globalscale Marvell ESPRESSOBin Board", false,
       "64-101", 0},
      {"ultra", kOpenWrt, kNoUsb, kBin, kNoPci, nullptr, "Globalscale Marvell ESPRESSOBin Ultra Board", false,
       "670-102", 0},
      {"ultra wifi", kOpenWrt, kNoUsb, kBin, kWifi, nullptr, "Globalscale Marvell ESPRESSOBin Ultra Board",
       false, "670w-103", 0},
      {"ultra cell", kOpenWrt, kQuectel, kBin, kNoPci, nullptr, "Globalscale Marvell ESPRESSOBin Ultra Board",
       false, "670g-104", 0},
      {"ultra cell and wifi", kOpenWrt, kQuectel, kBin, kWifi, nullptr,
       "Globalscale Marvell ESPRESSOBin Ultra Board", false, "670u-105", 0},
      {"kestrix 650", kOpenWrt, nullptr, nullptr, "", nullptr, "Quarvel Systems Kestrix 650", false,
       "650-201", 0},
      {"kestrix 650 r2", kOpenWrt, nullptr, nullptr, "", nullptr, "Quarvel Systems Kestrix 650 R2", false,
       "650-202", 0},
      {"kestrix 650 other text", kOpenWrt, nullptr, nullptr, "", nullptr, "Quarvel Systems Kestrix 650 R3",
       false, "", 0},
      {"vadro with modem", kOpenWrt, kQuectel, nullptr, "", nullptr, "Quarvel Vadro", false, "630g-101", 0},
      {"vadro, model ending in nul", kOpenWrt, kNoUsb, nullptr, "", nullptr, nul, false, "630e-101", 0},
      {"vadro, scan skipped", kOpenWrt, kQuectel, nullptr, "", nullptr, "Quarvel Vadro", true, "630e-101", 0},
      {"conel", kOpenWrt, kNoUsb, kBin, kNoPci, nullptr, "Conel RBv3", false, "632e-101", 0},
      {"conel cell", kOpenWrt, kQuectel, kBin, kNoPci, nullptr, "Conel RBv3", false, "632g-101", 0},
      {"conel wifi", kOpenWrt, kNoUsb, kBin, kWifi, nullptr, "Conel RBv3", false, "632w-101", 0},
      {"conel cell and wifi", kOpenWrt, kQuectel, kBin, kWifi, nullptr, "Conel RBv3", false, "632u-101", 0},
      {"750 r2 one modem and wifi", kOpenWrt, kSierraMC, kBin, kWifi, nullptr,
       "Quarvel Systems Kestrix 750 R2", false, "750u-203", 0},
      {"750 r2 two modems", kOpenWrt, kSierraHL2, kBin, kNoPci, nullptr, "Quarvel Systems Kestrix 750 R2",
       false, "750gd-203", 0},
      {"750 r2 three modems", kOpenWrt, kSierraHL3, kBin, kNoPci, nullptr, "Quarvel Systems Kestrix 750 R2",
       false, "750e-203", 0},
      {"750 r2 nothing", kOpenWrt, kNoUsb, kBin, kNoPci, nullptr, "Quarvel Systems Kestrix 750 R2", false,
       "750e-203", 0},
      {"750 two modems and wifi", kOpenWrt, kSierraHL2, kBin, kWifi, nullptr, "Quarvel Systems Kestrix 750",
       false, "750du-202", 0},
      {"750 wifi", kOpenWrt, kNoUsb, kBin, kWifi, nullptr, "Quarvel Systems Kestrix 750", false, "750w-202",
       0},
      {"750 one modem", kOpenWrt, kQuectel, kBin, kNoPci, nullptr, "Quarvel Systems Kestrix 750", false,
       "750g-202", 0},
      {"no device tree", kOpenWrt, kNoUsb, kBin, kNoPci, nullptr, "-", false, "", 0},
      {"other board", kOpenWrt, kNoUsb, kBin, kNoPci, nullptr, "Banana Pi", false, "", 0},
  };
  runInPrivateMounts([&] {
    FakeRoot root(kOpenWrt);
    // Waiting is measured on this clock. It is declared before the ScopedClock that refers to it,
    // so it is destroyed after it.
    velomar::test::ManualClock clock;
    velomar::test::ScopedClock installed(clock);
    for (const ArmCase& c : cases) {
      SCOPED_TRACE(c.name);
      FakeRoot::write("/etc/os-release", std::string("NAME=\"") + c.os + "\"\n");
      ProductProbe::set("vantor", "x");
      // Both lspci paths are cleared, because a program left in the other directory could still
      // report the previous case's card.
      for (const char* p :
           {"/usr/bin/lsusb", kBin, kSbin, "/opt/qvl/etc/partnumber", "/proc/device-tree/model"})
        fs::remove(p);
      if (c.lsusb != nullptr) FakeRoot::program("/usr/bin/lsusb", c.lsusb);
      if (c.lspciAt != nullptr) FakeRoot::program(c.lspciAt, c.lspci);
      if (c.partnumber != nullptr)
        FakeRoot::write("/opt/qvl/etc/partnumber", std::string(c.partnumber) + "\n");
      if (c.model != "-") FakeRoot::write("/proc/device-tree/model", c.model);
      // The clock keeps running on from case to case, so only the difference across this one call
      // is compared.
      const int64_t before = clock.monotonicTicks();
      EXPECT_EQ(PlatformUtils::detectPlatformARM("aarch64", c.skipScan), c.expected);
      // A tick is one microsecond here: a wait of 20 seconds has to show as 20,000,000 ticks. That
      // is expected when the part number calls for a modem or card that is not found, or when
      // scans are skipped; GKX-4420-01 with its modem present must not wait.
      EXPECT_EQ(clock.monotonicTicks() - before, int64_t{c.waitSeconds} * 1'000'000);
    }
  });
}

// With a working shell this board and modem would give 630g-101, as in the ArmBoards table. A scan
// that fails to start must yield no code at all, rather than 630e-101 as if no modem were there.
TEST(PlatformDetect, ArmScanThatCannotStartGivesNothing) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    FakeRoot root(kOpenWrt);
    ProductProbe::set("vantor", "x");
    FakeRoot::write("/proc/device-tree/model", "Quarvel Vadro");
    FakeRoot::program("/usr/bin/lsusb", kQuectel);
    // The lsusb file stays in place, so it is the start that fails and not the search for the
    // program.
    fs::remove("/usr/bin/sh");  // no shell: the program cannot be started
    testing::internal::CaptureStdout();
    EXPECT_EQ(PlatformUtils::detectPlatformARM("armv7l", false), "");
    // The whole output is compared, so the failure must be reported once, with nothing else
    // printed.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "error running /usr/bin/lsusb\n");
    // The scans skipped, the device tree decides.
    EXPECT_EQ(PlatformUtils::detectPlatformARM("armv7l", true), "630e-101");
  });
}

// A device tree that exists but cannot be opened, even by root: a
// write-only kernel setting lent by a procfs of this namespace.
TEST(PlatformDetect, ArmUnreadableDeviceTree) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    FakeRoot root(kOpenWrt);
    fs::create_directories("/hostproc");
    // A separate mount point is used because /proc in the fake root holds plain files. ASSERT
    // stops the lambda here, since the rest means nothing without this mount.
    ASSERT_EQ(::mount("proc", "/hostproc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr), 0);
    // A bind mount needs an existing target, so an empty file is created for it to cover.
    FakeRoot::write("/proc/device-tree/model", "");
    ASSERT_EQ(
        ::mount("/hostproc/sys/vm/compact_memory", "/proc/device-tree/model", nullptr, MS_BIND, nullptr), 0);
    // Confirms that the path still looks like an ordinary file, so that what is tested is a
    // failing open and not a missing device tree.
    ASSERT_TRUE(fs::is_regular_file("/proc/device-tree/model"));
    for (const char* os : {kOpenWrt, kDebian}) {
      FakeRoot::write("/etc/os-release", std::string("NAME=\"") + os + "\"\n");
      ProductProbe::set("vantor", "x");
      // On OpenWrt an unreadable model gives 750e-202, unlike a missing one, for which the
      // ArmBoards table expects an empty code. On Debian both end in 820s-401. Scans are skipped,
      // so no USB or PCI program is needed.
      EXPECT_EQ(PlatformUtils::detectPlatformARM("aarch64", true),
                std::string(os) == kDebian ? "820s-401" : "750e-202")
          << os;
    }
  });
}

}  // namespace
