// The ports file applied to an OpenWrt network package: the stand-in uci
// over "/etc/config" of a file tree standing for "/", with the ports file,
// "vantor.conf" and "hip.conf" in its configuration folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "support/PrivateMounts.h"
#include "support/Root.h"
#include "vantor-common/platform/FakeRoot.h"
#include "vantor-common/platform/FakeUci.h"
#include "vantor-common/platform/PlatformUtils.h"
#include "vantor-common/platform/UCI.h"
#include "vantor-common/qvl-basic/files/ConfigUtils.h"

namespace {

namespace fs = std::filesystem;
using platform_test::FakeRoot;
using platform_test::ProductProbe;
using velomar::test::runInPrivateMounts;

const std::string kConfig = "/opt/qvl/etc/";

// An OpenWrt device of the product type with the stand-in uci.
void openWrt(const std::string& program, const char* product = "vantor", const char* platform = "820v-101") {
  // The object ends with this function, while the tests go on through the static read and write of
  // FakeRoot, so the tree it set up has to outlast it.
  FakeRoot root("OpenWrt");
  (void)root;
  ProductProbe::set(product, platform);
  platform_test::installFakeUci(program);
}

// A line reads name=interface,mode, with extras such as prio:10 or zone:wan after the mode. The
// mode may be missing: port8=eth7 ends up in a disabled section.
void ports(const std::string& text) {
  FakeRoot::write(kConfig + "ports", text);
}

void network(const std::string& text) {
  FakeRoot::write("/etc/config/network", text);
}

// The text last handed to uci for import. Comparing it as text also checks order, quoting and
// blank lines, which the parsed package from current() does not show.
std::string imported() {
  return FakeRoot::read("/etc/config/.last-import");
}

std::string calls() {
  return FakeRoot::read("/etc/config/.calls");
}

// A missing key gives "" because operator[] inserts an empty string, and the result of getConfig
// is not looked at. An expected "" therefore covers an absent key and an empty value alike.
std::string configValue(const char* file, const char* key) {
  std::map<std::string, std::string> values;
  ConfigUtils::getConfig(kConfig + file, values, '=');
  return values[key];
}

UCI current() {
  UCI uci("network");
  uci.load();
  return uci;
}

// Null if no section has the name. The result points into uci, which must outlive it; the
// non-const reference keeps a caller from passing the temporary that current() returns.
const UCISection* section(UCI& uci, const std::string& name) {
  return uci.findSectionByName(name);
}

// The text of the package after the sections it keeps.
std::string written() {
  const std::string text = imported();
  // The newline in front ties the match to the start of a line. The underlay section is the first
  // one a run writes, so the cut leaves the kept sections out; without that section the whole text
  // comes back.
  const size_t at = text.find("\nconfig interface 'underlay'\n");
  return at == std::string::npos ? text : text.substr(at);
}

// Written in exactly the form the run gives back, so the first test can expect it unchanged at the
// head of the import. It holds shapes that are easily lost: an anonymous section, a list of two
// values, a value with '=' and a value with a quote inside.
const char* const kForeign =
    "package network\n"
    "\n"
    "config interface 'loopback'\n"
    "\toption ifname 'lo'\n"
    "\toption proto 'static'\n"
    "\n"
    "config globals 'globals'\n"
    "\toption ula_prefix 'fd00::/48'\n"
    "\n"
    "config switch\n"
    "\toption name 'switch0'\n"
    "\n"
    "config interface 'lan'\n"
    "\tlist dns '1.1.1.1'\n"
    "\tlist dns '8.8.8.8'\n"
    "\toption key 'a=b'\n"
    "\toption note 'it'\\''s'\n";

// Two shared ports make underlay a bridge over eth0 and eth1, and the underlay file and
// master_interface then name the bridge instead of its ports. The device port eth2 shows up twice,
// as a member of hipbr beside hip0 and in an overlay section of its own.
TEST(OpenWrtPorts, BridgedUnderlayKeepsForeignSectionsWhole) {
  VELOMAR_REQUIRE_ROOT();
  const std::string program = platform_test::fakeUciProgram();
  runInPrivateMounts([&] {
    openWrt(program);
    ports("port1=eth0,shared\nport2=eth1,shared\nport3=eth2,device\n");
    network(kForeign);
    UCI before = current();
    ASSERT_TRUE(before.isValid());

    EXPECT_TRUE(PlatformUtils::applyPortsVantor(false));
    EXPECT_EQ(FakeRoot::read(kConfig + "underlay"), "underlay\n");
    EXPECT_EQ(configValue("hip.conf", "master_interface"), "underlay");
    EXPECT_EQ(configValue("vantor.conf", "ha_broadcast_interface"), "");
    EXPECT_EQ(imported(), std::string(kForeign) +
                              "\n"
                              "config interface 'underlay'\n"
                              "\toption type 'bridge'\n"
                              "\tlist ifname 'eth0'\n"
                              "\tlist ifname 'eth1'\n"
                              "\n"
                              "config interface 'hipbr'\n"
                              "\toption type 'bridge'\n"
                              "\toption proto 'static'\n"
                              "\toption mtu '1500'\n"
                              "\tlist ifname 'hip0'\n"
                              "\tlist ifname 'eth2'\n"
                              "\n"
                              "config interface 'overlay'\n"
                              "\toption ifname 'eth2'\n"
                              "\toption proto 'static'\n"
                              "\n");
    // What uci holds now: the foreign sections with their types, names,
    // options and lists, the anonymous switch still anonymous.
    UCI after = current();
    for (const UCISection& s : before.getSections()) {
      SCOPED_TRACE(s.getType() + " " + s.getName());
      // An anonymous section cannot be found by name, so the switch is found through its option
      // name 'switch0' within the type switch.
      const UCISection* back = s.getName().empty() ? after.findSectionByKey("name", "switch0", "switch")
                                                   : section(after, s.getName());
      ASSERT_NE(back, nullptr);
      EXPECT_EQ(back->getType(), s.getType());
      EXPECT_EQ(back->getName(), s.getName());
      EXPECT_EQ(back->getOptions(), s.getOptions());
    }
    // The old package was kept, and the firewall no longer names hipbr.
    EXPECT_EQ(FakeRoot::read("/tmp/network.old").substr(0, 26), "network.loopback=interface");
    // The two log lines are searched as one string, so the commit must follow the del_list
    // directly, with no other uci call between them.
    EXPECT_NE(calls().find("-q del_list firewall.shared_network.network=hipbr\ncommit firewall\n"),
              std::string::npos);
    // The package text goes to uci by way of a file in /tmp whose name starts with "ports", and
    // the run has to remove it. Names shorter than five letters are fine for substr(0, 5).
    for (const auto& entry : fs::directory_iterator("/tmp"))
      EXPECT_NE(entry.path().filename().string().substr(0, 5), "ports") << entry.path();
  });
}

struct Layout {
  const char* name;
  const char* ports;
  const char* network;  // the package before, after "package network"
  // The whole file, newline included, with the names parted by spaces. A VLAN's parent is not
  // listed: eth0 with eth0.100 gives just eth0.100.
  const char* underlayFile;
  const char* master;
  const char* ha;
  std::vector<const char*> fragments;  // in the written text, in this order
  // Looked for in the text from written(), so the same words among the kept sections ahead of it
  // do not count.
  std::vector<const char*> absent;
};

// Sections of one kind are numbered from the second on: device ports eth1, eth2 and eth3 give
// overlay, overlay2 and overlay3, and a port without a mode joins the disabled ones as disabled2.
// The prio value becomes the metric, 10 for eth0 in the first row and 0 where none is given. An
// old MAC address follows its ifname and not its section, so the one from the old ha section with
// eth6 moves to the new disabled section.
TEST(OpenWrtPorts, EndpointLayouts) {
  VELOMAR_REQUIRE_ROOT();
  // The last rows carry old settings over. If the old underlay has IP options of its own they
  // stay, and those of hip1 go to hipbr without proto; if not, ipaddr and proto of hip1 move to
  // the underlay and its option other is dropped. Routes are paired by number and renumbered
  // without gaps: underlay_route_0 and hipbr_route_0 merge into underlay_route_0, whose interface
  // changes from wan to underlay, while hipbr_route_7 becomes underlay_route_1.
  const Layout cases[] = {
      {"one wired underlay port and Wi-Fi",
       "port1=eth0,shared,prio:10\nWiFi1=wlan0,shared,prio:30\n",
       "config interface 'disabled'\n\toption ifname 'eth0'\n\toption macaddr '02:00:00:00:00:01'\n",
       "eth0 wlan0\n",
       "eth0",
       "",
       {"config interface 'underlay'\n\toption ifname 'eth0'\n\toption force_link 0\n\toption metric 10\n"
        "\toption macaddr '02:00:00:00:00:01'\n\n"},
       {"config interface 'disabled'"}},
      {"only wireless underlay ports",
       "WiFi1=wlan0,shared\nCellular1=wwan1,shared\n",
       "",
       "wlan0 wwan1\n",
       "",
       "",
       {"config interface 'underlay'\n\toption ifname ''\n\toption force_link 0\n\toption metric 0\n"},
       {}},
      {"a VLAN's parent is switched off",
       "port1=eth0,shared\nvlan1.100=eth0.100,shared\n",
       "",
       "eth0.100\n",
       "eth0.100",
       "",
       {"\toption ifname 'eth0.100'\n",
        "config interface 'disabled'\n\toption ifname 'eth0'\n\toption enabled '0'\n\toption proto "
        "'static'\n\n"},
       {"list ifname 'eth0'"}},
      {"numbered overlay, HA and disabled sections",
       "port1=eth0,shared\nport2=eth1,device\nport3=eth2,device\nport4=eth3,device\nport5=eth4,ha\nport6="
       "eth5,ha\n"
       "port7=eth6,disabled\nport8=eth7\n",
       // MAC addresses follow their interfaces into the new sections.
       "config interface 'overlay'\n\toption ifname 'eth1'\n\toption macaddr '02:00:00:00:00:0a'\n"
       "config interface 'ha'\n\toption ifname 'eth6'\n\toption macaddr '02:00:00:00:00:0b'\n",
       "eth0\n",
       "eth0",
       "eth4",
       {"list ifname 'hip0'\n\tlist ifname 'eth1'\n\tlist ifname 'eth2'\n\tlist ifname 'eth3'\n",
        "config interface 'overlay'\n\toption ifname 'eth1'\n\toption proto 'static'\n"
        "\toption macaddr '02:00:00:00:00:0a'\n\n",
        "config interface 'overlay2'\n\toption ifname 'eth2'\n",
        "config interface 'overlay3'\n\toption ifname 'eth3'\n",
        "config interface 'ha'\n\toption ifname 'eth4'\n", "config interface 'ha2'\n\toption ifname 'eth5'\n",
        "config interface 'disabled'\n\toption ifname 'eth6'\n\toption enabled '0'\n\toption proto "
        "'static'\n\n"
        "\toption macaddr '02:00:00:00:00:0b'\n\n",
        "config interface 'disabled2'\n\toption ifname 'eth7'\n"},
       {}},
      {"the underlay's IP options stay, hip1's but proto go to hipbr",
       "port1=eth0,shared\nport2=eth1,device\n",
       "config interface 'underlay'\n\toption proto 'dhcp'\n\toption ifname 'eth9'\n\toption type 'x'\n"
       "config interface 'hip1'\n\toption proto 'static'\n\toption ipaddr '10.1.1.1'\n\tlist dns '9.9.9.9'\n"
       "\tlist dns '8.8.4.4'\n",
       "eth0\n",
       "eth0",
       "",
       {"\toption metric 0\n\toption proto 'dhcp'\n\nconfig interface 'hipbr'\n",
        "\tlist ifname 'eth1'\n\tlist dns '9.9.9.9'\n\tlist dns '8.8.4.4'\n\toption ipaddr '10.1.1.1'\n\n"},
       {"option type 'x'", "option proto 'static'\n\tlist", "eth9"}},
      {"without underlay options hip1's move to the underlay",
       "port1=eth0,shared\n",
       "config interface 'hip1'\n\toption proto 'static'\n\toption ipaddr '10.1.1.1'\n\toption other "
       "'kept'\n",
       "eth0\n",
       "eth0",
       "",
       {"\toption metric 0\n\toption ipaddr '10.1.1.1'\n\toption proto 'static'\n\nconfig interface "
        "'hipbr'\n",
        "\tlist ifname 'hip0'\n"},
       {"other"}},
      {"routes share slots; a route name without a number is skipped",
       "port1=eth0,shared\n",
       "config route 'underlay_route_0'\n\toption target '10.0.0.0/8'\n\toption interface 'wan'\n"
       "config route 'hipbr_route_0'\n\toption gateway '192.0.2.1'\n"
       "config route 'underlay_route_x'\n\toption target '172.16.0.0/12'\n"
       "config route 'hipbr_route_7'\n\toption target '192.168.0.0/16'\n\toption gateway '192.0.2.9'\n",
       "eth0\n",
       "eth0",
       "",
       {"config route 'underlay_route_0'\n\toption gateway '192.0.2.1'\n\toption interface 'underlay'\n"
        "\toption target '10.0.0.0/8'\n\n",
        "config route 'underlay_route_1'\n\toption gateway '192.0.2.9'\n\toption target "
        "'192.168.0.0/16'\n\n"},
       {"172.16.0.0", "hipbr_route", "underlay_route_2"}},
  };
  const std::string program = platform_test::fakeUciProgram();
  for (const Layout& c : cases) {
    SCOPED_TRACE(c.name);
    runInPrivateMounts([&] {
      openWrt(program);
      ports(c.ports);
      network(std::string("package network\n\n") + c.network);
      EXPECT_TRUE(PlatformUtils::applyPortsVantor(false));
      EXPECT_EQ(FakeRoot::read(kConfig + "underlay"), c.underlayFile);
      EXPECT_EQ(configValue("hip.conf", "master_interface"), c.master);
      EXPECT_EQ(configValue("vantor.conf", "ha_broadcast_interface"), c.ha);
      const std::string text = written();
      size_t at = 0;
      for (const char* fragment : c.fragments) {
        const size_t found = text.find(fragment, at);
        EXPECT_NE(found, std::string::npos) << "missing in order: " << fragment << "\nin:\n" << text;
        // The next search starts at the beginning of this match, so neighbouring fragments may
        // overlap. A miss leaves the position alone, and the remaining fragments are still looked
        // for and reported one by one.
        if (found != std::string::npos) at = found;
      }
      for (const char* fragment : c.absent) EXPECT_EQ(text.find(fragment), std::string::npos) << fragment;
    });
  }
}

// Two runs are needed because ha2 first appears in the output of the first one; the second run is
// the first to find it in the package it reads.
TEST(OpenWrtPorts, SecondRunKeepsSectionsItDoesNotManage) {
  VELOMAR_REQUIRE_ROOT();
  const std::string program = platform_test::fakeUciProgram();
  runInPrivateMounts([&] {
    openWrt(program);
    ports("port1=eth0,shared\nport2=eth1,ha\nport3=eth2,ha\nport4=eth3,device\nport5=eth4,device\n");
    network("package network\n\nconfig interface 'hipbr'\n\toption foreign 'yes'\n");
    ASSERT_TRUE(PlatformUtils::applyPortsVantor(false));
    ASSERT_TRUE(PlatformUtils::applyPortsVantor(false));
    const std::string text = imported();
    // Only "ha" is managed: ha2 comes back among the kept sections, ahead
    // of the one written anew; overlay2 is managed and written once.
    const size_t kept =
        text.find("config interface 'ha2'\n\toption ifname 'eth2'\n\toption proto 'static'\n");
    ASSERT_NE(kept, std::string::npos) << text;
    EXPECT_LT(kept, text.find("config interface 'underlay'"));
    EXPECT_NE(text.find("config interface 'ha2'", kept + 1), std::string::npos);
    EXPECT_EQ(text.find("config interface 'overlay2'"), text.rfind("config interface 'overlay2'"));
    // This hipbr comes from the network text and holds an option the run does not write. It
    // survives both runs and stands ahead of the bridge written under the same name.
    const size_t foreign = text.find("config interface 'hipbr'\n\toption foreign 'yes'\n");
    ASSERT_NE(foreign, std::string::npos) << text;
    EXPECT_LT(foreign, text.find("config interface 'hipbr'\n\toption type 'bridge'"));
  });
}

// Two shared ports are needed for underlay to become a bridge, the section type that takes the stp
// options; hipbr is a bridge even with one device port.
TEST(OpenWrtPorts, SpanningTreeFromTheStpFile) {
  VELOMAR_REQUIRE_ROOT();
  const std::string program = platform_test::fakeUciProgram();
  runInPrivateMounts([&] {
    openWrt(program);
    ports("port1=eth0,shared\nport2=eth1,shared\nport3=eth2,device\nport4=eth3,device\n");
    FakeRoot::write("/stp", "  on \n");
    ASSERT_TRUE(PlatformUtils::applyPortsVantor(false));
    const std::string stp = "\toption stp '1'\n\toption priority '61440'\n";
    // The surrounding lines fix the place of the two options: after type in underlay, after mtu in
    // hipbr, and before the first member in both.
    EXPECT_NE(written().find("\toption type 'bridge'\n" + stp + "\tlist ifname 'eth0'"), std::string::npos);
    EXPECT_NE(written().find("\toption mtu '1500'\n" + stp + "\tlist ifname 'hip0'"), std::string::npos);
    FakeRoot::write("/stp", "off\n");
    ASSERT_TRUE(PlatformUtils::applyPortsVantor(false));
    EXPECT_EQ(written().find("option stp"), std::string::npos);
  });
}

// The old package goes to a fixed path in /tmp. Writing through a link there would overwrite the
// file it leads to, so the run must put a new file in the link's place: the target keeps its text
// and network.old is no link afterwards.
TEST(OpenWrtPorts, OldPackageReplacesALinkPlantedAtItsPath) {
  VELOMAR_REQUIRE_ROOT();
  const std::string program = platform_test::fakeUciProgram();
  runInPrivateMounts([&] {
    openWrt(program);
    ports("port1=eth0,shared\n");
    network(kForeign);
    FakeRoot::write("/etc/victim", "precious\n");
    fs::create_symlink("/etc/victim", "/tmp/network.old");
    ASSERT_TRUE(PlatformUtils::applyPortsVantor(false));
    EXPECT_EQ(FakeRoot::read("/etc/victim"), "precious\n");
    EXPECT_FALSE(fs::is_symlink("/tmp/network.old"));
    // 26 is the length of the expected text: 8 for "network.", 8 for "loopback", 1 for "=" and 9
    // for "interface". It names the first section of kForeign.
    EXPECT_EQ(FakeRoot::read("/tmp/network.old").substr(0, 26), "network.loopback=interface");
  });
}

TEST(OpenWrtPorts, Failures) {
  VELOMAR_REQUIRE_ROOT();
  const std::string program = platform_test::fakeUciProgram();
  runInPrivateMounts([&] {
    openWrt(program);
    // No ports file, then an empty one: nothing is touched.
    EXPECT_FALSE(PlatformUtils::applyPortsVantor(false));
    EXPECT_FALSE(PlatformUtils::applyPortsDirigon(false));
    ports("# none\n");
    EXPECT_FALSE(PlatformUtils::applyPortsVantor(false));
    EXPECT_FALSE(PlatformUtils::applyPortsDirigon(false));
    EXPECT_EQ(calls(), "");

    // The import fails: false, the package as it was, the wireless
    // sections still set, no package file left behind.
    ports("port1=eth0,shared\n");
    network(kForeign);
    {
      velomar::test::ScopedEnv fail("FAKE_UCI_FAIL", "import");
      EXPECT_FALSE(PlatformUtils::applyPortsVantor(false));
      EXPECT_FALSE(PlatformUtils::applyPortsDirigon(false));
    }
    EXPECT_EQ(FakeRoot::read("/etc/config/network"), kForeign);
    EXPECT_NE(calls().find("-q set network.wwan.proto=disabled"), std::string::npos);
    for (const auto& entry : fs::directory_iterator("/tmp"))
      EXPECT_NE(entry.path().filename().string().substr(0, 5), "ports") << entry.path();

    // A package uci cannot show whole is not rewritten from a part of it.
    FakeRoot::write("/opt/fakeuci/uci",
                    "#!/bin/sh\necho \"$*\" >> /etc/config/.calls\n"
                    "[ \"$1\" = show ] && printf \"network.lan=interface\\nnetwork.lan='x'\\n\"\nexit 0\n",
                    fs::perms(0755));
    // The log is emptied so that the exact comparison below sees this run alone. The uci put in
    // place just above succeeds, but its second line of output, network.lan='x', names no option,
    // so the package cannot be read whole.
    FakeRoot::write("/etc/config/.calls", "");
    EXPECT_FALSE(PlatformUtils::applyPortsVantor(false));
    // One call and no more: the run stops after show, with no import, no firewall change and no
    // wireless settings.
    EXPECT_EQ(calls(), "show network\n");
  });
}

// Here ports are grouped by zone. Two wan ports become a bridge with stp and dhcp, while the
// single lan port eth2 gets a plain section that takes ipaddr and netmask from the old lan section
// but replaces its ifname 'old'. The device port eth4 appears in no section.
TEST(OpenWrtPorts, ApplianceLayout) {
  VELOMAR_REQUIRE_ROOT();
  const std::string program = platform_test::fakeUciProgram();
  runInPrivateMounts([&] {
    openWrt(program, "yrd", "921v-101");
    ports(
        "port1=eth0,shared,zone:wan\nport2=eth1,shared,zone:wan\nport3=eth2,shared,zone:lan\n"
        "port4=eth3,disabled\nport5=eth4,device\n");
    // The old disabled3 must vanish, since disabled sections are numbered anew, and the anonymous
    // switch must stay. The blank after '1' in its list is not part of the value and does not come
    // back.
    network(
        "package network\n\nconfig interface 'loopback'\n\toption ifname 'lo'\n\n"
        "config interface 'lan'\n\toption ipaddr '192.168.1.1'\n\toption netmask '255.255.255.0'\n"
        "\toption ifname 'old'\n\n"
        "config interface 'disabled3'\n\toption ifname 'eth9'\n\nconfig switch\n\tlist ports '1' \n\tlist "
        "ports '2'\n");
    EXPECT_TRUE(PlatformUtils::applyPortsDirigon(false));
    EXPECT_EQ(imported(),
              "package network\n"
              "\nconfig interface 'loopback'\n\toption ifname 'lo'\n"
              "\nconfig switch\n\tlist ports '1'\n\tlist ports '2'\n"
              "\nconfig interface 'lan'\n\toption ifname 'eth2'\n\toption ipaddr '192.168.1.1'\n"
              "\toption netmask '255.255.255.0'\n"
              "\nconfig interface 'wan'\n\toption type 'bridge'\n\toption stp '1'\n\tlist ifname 'eth0'\n"
              "\tlist ifname 'eth1'\n\toption proto 'dhcp'\n"
              "\nconfig interface 'disabled'\n\toption ifname 'eth3'\n\toption proto 'static'\n");
    EXPECT_NE(calls().find(" import\ncommit network\n"), std::string::npos) << calls();
    EXPECT_FALSE(fs::exists(kConfig + "underlay"));
  });
}

TEST(OpenWrtPorts, UnderlayFileReadsBack) {
  VELOMAR_REQUIRE_ROOT();
  const std::string program = platform_test::fakeUciProgram();
  runInPrivateMounts([&] {
    openWrt(program);
    std::vector<Port> found;
    EXPECT_FALSE(PlatformUtils::readUnderlayInterfaces(found));

    FakeRoot::write(kConfig + "underlay", "underlay  wlan0\n");
    EXPECT_TRUE(PlatformUtils::readUnderlayInterfaces(found));
    ASSERT_EQ(found.size(), 1U);  // no OpenWrt network package: the bridge adds nothing
    EXPECT_EQ(found[0].getName(), "wlan0");

    for (const char* members :
         {"\tlist ifname 'eth0'\n\tlist ifname 'eth1'\n", "\toption ifname 'eth0 eth1'\n"}) {
      SCOPED_TRACE(members);
      network(std::string("package network\n\nconfig interface 'underlay'\n") + members);
      found.clear();
      EXPECT_TRUE(PlatformUtils::readUnderlayInterfaces(found));
      std::vector<std::string> names;
      for (const Port& p : found) {
        names.push_back(p.getName());
        EXPECT_EQ(p.getMode(), "shared");
      }
      // The bridge name is replaced by its members at the place where it stood, so eth0 and eth1
      // come before wlan0.
      EXPECT_EQ(names, (std::vector<std::string>{"eth0", "eth1", "wlan0"}));
    }
  });
}

Port wireless(const char* name, const char* mode, int priority, unsigned vendor = 0, unsigned device = 0) {
  Port p(name);
  p.setMode(mode);
  p.setPriority(priority);
  p.setVendorId(vendor);
  p.setDeviceId(device);
  return p;
}

// One tree and one set of capabilities serve the whole test, so the order of calls counts: later
// calls are checked against what earlier ones left behind.
TEST(OpenWrtPorts, WirelessSectionsAndCapabilities) {
  VELOMAR_REQUIRE_ROOT();
  const std::string program = platform_test::fakeUciProgram();
  runInPrivateMounts([&] {
    openWrt(program, "vantor", "650-101");
    network("package network\n\nconfig interface 'wdm'\n\toption proto 'qmi'\n");
    // Never empty, so the set is not loaded again from the product.
    DeviceUtils::addCapability("keep", false);
    DeviceUtils::addCapability("cell-3-2", false);
    PlatformUtils::wirelessApplyPortsPostProcess({{"eth0", wireless("eth0", "shared", 1)},
                                                  {"wlan0", wireless("wlan0", "device", 30)},
                                                  {"wlan1", wireless("wlan1", "shared", 40)},
                                                  {"wwan1", wireless("wwan1", "shared", 20)}});
    UCI uci = current();
    ASSERT_NE(section(uci, "wwan"), nullptr);
    EXPECT_EQ(section(uci, "wwan")->getOptions(),
              (UCISection::Options{{"ifname", {"wwan1"}}, {"metric", {"20"}}, {"proto", {"dhcp"}}}));
    ASSERT_NE(section(uci, "wdm1"), nullptr);
    EXPECT_EQ(section(uci, "wdm1")->getOptions(),
              (UCISection::Options{{"device", {"/dev/cdc-wdm1"}}, {"proto", {"qmi"}}}));
    ASSERT_NE(section(uci, "wireless"), nullptr);
    EXPECT_EQ(section(uci, "wireless")->getOptions(),
              (UCISection::Options{{"ifname", {"wlan0"}}, {"metric", {"30"}}, {"proto", {"none"}}}));
    EXPECT_EQ(section(uci, "wdm")->getOption("proto"), "disabled");
    EXPECT_EQ(section(uci, "wlan1"), nullptr);
    // wdm, cell0 and cell1 have no port in this call, so their proto is set to disabled; wwan is
    // in use through wwan1 and must not be.
    for (const char* off : {"wdm", "cell0", "cell1"})
      EXPECT_NE(calls().find(std::string("-q set network.") + off + ".proto=disabled\n"), std::string::npos);
    EXPECT_EQ(calls().find("network.wwan.proto=disabled"), std::string::npos);
    EXPECT_TRUE(DeviceUtils::haveCapability("3g"));
    EXPECT_TRUE(DeviceUtils::haveCapability("cell-1-1"));
    EXPECT_FALSE(DeviceUtils::haveCapability("cell-3-2"));
    EXPECT_TRUE(DeviceUtils::haveCapability("wifi"));

    struct Modem {
      unsigned vendor, device;
      const char* lowpower;
      const char* capability;
    };
    // The pair of ids picks both results: 4505 with 36977 gives lowpower 0 and cell-1-2, 5401 with
    // 1091 gives lowpower 1 and cell-1-1, and 1 with 2 gives lowpower 0 and cell-1-1.
    for (const Modem& m : {Modem{4505, 36977, "0", "cell-1-2"}, Modem{5401, 1091, "1", "cell-1-1"},
                           Modem{1, 2, "0", "cell-1-1"}}) {
      SCOPED_TRACE(m.capability);
      PlatformUtils::wirelessApplyPortsPostProcess(
          {{"cell0", wireless("cell0", "shared", 5, m.vendor, m.device)}});
      UCI after = current();
      ASSERT_NE(section(after, "cell0"), nullptr);
      EXPECT_EQ(section(after, "cell0")->getOptions(), (UCISection::Options{{"ifname", {"cell0"}},
                                                                            {"lowpower", {m.lowpower}},
                                                                            {"metric", {"5"}},
                                                                            {"proto", {"modemmanager"}}}));
      EXPECT_TRUE(DeviceUtils::haveCapability(m.capability));
      EXPECT_FALSE(DeviceUtils::haveCapability("wifi"));
    }

    PlatformUtils::wirelessApplyPortsPostProcess({});
    EXPECT_FALSE(DeviceUtils::haveCapabilityPartial("cell-"));
    EXPECT_FALSE(DeviceUtils::haveCapability("3g"));

    // Elsewhere the capabilities are left alone.
    ProductProbe::set("vantor", "820v-101");
    DeviceUtils::addCapability("keep", false);
    // On 650-101 the empty call would drop this one, as it did with the cell- capabilities above;
    // on 820v-101 it has to stay.
    DeviceUtils::addCapability("cell-9-9", false);
    PlatformUtils::wirelessApplyPortsPostProcess({});
    EXPECT_TRUE(DeviceUtils::haveCapability("cell-9-9"));
  });
}

TEST(OpenWrtPorts, OptionValuesReachUciAsTheyAre) {
  VELOMAR_REQUIRE_ROOT();
  const std::string program = platform_test::fakeUciProgram();
  runInPrivateMounts([&] {
    openWrt(program);
    network("package network\n\nconfig interface 'lan'\n");
    // If the value went through a shell in double quotes, its own quote would end the string and
    // touch /pwned would run. The rest checks that nothing is expanded, stripped or split at the
    // '='.
    const std::string value = "a\"; touch /pwned; echo \"$(id) 'q' =x";
    PlatformUtils::set_uci_opt("network.lan.note", value);
    UCI uci = current();
    EXPECT_EQ(section(uci, "lan")->getOption("note"), value);
    EXPECT_FALSE(fs::exists("/pwned"));
    // A path that is not plain names never reaches uci.
    const std::string before = calls();
    // In turn: an '=' inside a name, one part where three are needed, four parts, a first part
    // that looks like a command line option, and a blank inside a name. The log stays the same, so
    // none of them started uci.
    for (const char* path : {"network.lan.x=y", "network", "network.lan.a.b", "-q.lan.x", "network.l an.x"}) {
      PlatformUtils::set_uci_opt(path, "v");
      EXPECT_EQ(calls(), before) << path;
    }
  });
}

}  // namespace
