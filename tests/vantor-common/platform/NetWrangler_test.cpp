// The systemd-networkd writer: file names and contents per kind, parent
// lines, the [Network] section with routes and rules, whole passes over
// "platform.json", and the service commands.
#include "vantor-common/platform/NetWrangler.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/PrivateMounts.h"
#include "support/Root.h"
#include "support/Subprocess.h"
#include "support/TempDir.h"
#include "vantor-common/platform/PlatformConfigTest.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"

namespace {

namespace fs = std::filesystem;
using platform_test::ConfigFolderTest;
using velomar::test::readFile;

// A port record with the kind set directly, as the host would report it.
class KindPort : public Port {
 public:
  // An empty mac leaves the address unset. The VLAN tag travels as the second argument of
  // setPortNum(), with the port number fixed at 1.
  KindPort(const std::string& name, const std::string& driver, const std::string& mac = "", int vlan = 0)
      : Port(name) {
    driver_ = driver;
    if (!mac.empty()) setMacAddress(mac);
    setPortNum(1, vlan);
  }
};

// Reaches the writer's settings that only a subclass may change.
class TestWrangler : public NetWranglerSystemd {
 public:
  using NetWranglerSystemd::dhcpParams;
};

// Directory order is unspecified, so the names go into a sorted set that can be compared as a
// whole. Subfolders are listed by name but not entered.
std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename());
  return names;
}

int countLinesNetWrangler(const std::vector<CapturedLine>& lines, const std::string& start) {
  int n = 0;
  // rfind() with position 0 can match only at the start of the text, which makes this a prefix
  // test. Lines that merely contain the text are not counted.
  for (const CapturedLine& l : lines) n += l.content.rfind(start, 0) == 0 ? 1 : 0;
  return n;
}

// Keeps input and output apart: platform() writes "platform.json" into the configuration folder of
// the base fixture, while the writer puts its files into out_, so a listing of out_ shows nothing
// but the writer's work.
class WriterTest : public ConfigFolderTest {
 protected:
  WriterTest() : out_("nwout") { writer.setNetworkDir(out_.path()); }
  std::string file(const std::string& name) const { return readFile(out_.file(name)); }
  void platform(const std::string& json) { std::ofstream(path("platform.json")) << json; }

  velomar::test::TempDir out_;
  TestWrangler writer;
};

TEST(NetWranglerPaths, NumberNameAndKind) {
  NetWranglerSystemd writer;
  EXPECT_EQ(writer.getNetworkDir(), "/etc/systemd/network/");
  // The number is padded to at least two digits, so 5 becomes "05" while 123 stays as it is. That
  // keeps names in numeric order below 100, and systemd-networkd reads its files in name order.
  EXPECT_EQ(writer.pathFor(60, "x", "network"), "/etc/systemd/network/60-x.network");
  EXPECT_EQ(writer.pathFor(5, "lan1", "link"), "/etc/systemd/network/05-lan1.link");
  writer.setNetworkDir("/tmp/n");
  // A folder given without a trailing slash gets one before the file name is joined on.
  EXPECT_EQ(writer.pathFor(123, "br0", "netdev"), "/tmp/n/123-br0.netdev");
  NetWrangler base;
  EXPECT_EQ(base.pathFor(60, "x", "network"), "");
}

TEST(NetWranglerPaths, PlainFileNames) {
  // Spaces, single dots and a leading dot are allowed, so names meant for people can serve as file
  // names unchanged.
  for (const char* good : {"lan1", "Underlay Port Group 1", "a.b", ".hidden"})
    EXPECT_TRUE(NetWranglerSystemd::isPlainFileName(good)) << good;
  // Two dots in a row are refused even inside a name, and so are control characters: the name is
  // also written into the file as Name=, where a line break would begin a new line. The explicit
  // length 3 keeps the NUL byte, at which a plain literal would end.
  for (const std::string& bad : {std::string(), std::string("../x"), std::string("a/b"), std::string(".."),
                                 std::string("x..y"), std::string("/etc/passwd"), std::string("a\0b", 3),
                                 std::string("wan\n[Network]\nDNS=192.0.2.66"), std::string("tab\t")})
    EXPECT_FALSE(NetWranglerSystemd::isPlainFileName(bad)) << bad;
}

// One port written out: the device file by kind and the .network file beside
// it. Without "platform.json" no parent is found and [Network] stays empty.
TEST_F(WriterTest, FilesPerKind) {
  // Both wired cases expect this same text, because BindMacs() changes only how the .network file
  // matches the port. The .link file matches by MAC either way.
  const std::string kLink =
      "[Match]\nMACAddress=00:11:22:aa:bb:cc\n\n[Link]\nMACAddressPolicy=persistent\nWakeOnLan=magic\n";
  struct Case {
    const char* what;
    const char* name;
    const char* driver;
    const char* mac;
    int vlan;
    bool bindMacs;
    const char* deviceFile;
    std::string device;
    std::string network;
  };
  // Wired ports get a .link file and the other kinds a .netdev file. BindMacs() has no effect on
  // the VLAN case, which still matches by name. The bond parameters come out sorted by key.
  const Case cases[] = {
      {"wired by name", "lan1", "wired", "00:11:22:aa:bb:cc", 0, false, "60-lan1.link", kLink,
       "[Match]\nName=lan1\n\n[Link]\nMACAddress=00:11:22:aa:bb:cc\n\n[Network]\n"},
      {"wired by MAC", "lan1", "wired", "00:11:22:aa:bb:cc", 0, true, "60-lan1.link", kLink,
       "[Match]\nMACAddress=00:11:22:aa:bb:cc\n\n[Link]\nMACAddress=00:11:22:aa:bb:cc\n\n[Network]\n"},
      {"VLAN still by name, zero MAC without [Link]", "v10", "vlan", "", 10, true, "60-v10.netdev",
       "[NetDev]\nName=v10\nKind=vlan\n\n[VLAN]\nId=10\n", "[Match]\nName=v10\n\n[Network]\n"},
      {"bridge has no parameters", "br0", "bridge", "", 0, false, "60-br0.netdev",
       "[NetDev]\nName=br0\nKind=bridge\n\n[Bridge]\n", "[Match]\nName=br0\n\n[Network]\n"},
      {"bond has three, by key", "bond0", "bond", "", 0, false, "60-bond0.netdev",
       "[NetDev]\nName=bond0\nKind=bond\n\n[Bond]\nlacp-rate=slow\nmode=balance-rr\ntransmit-hash-policy="
       "layer2\n",
       "[Match]\nName=bond0\n\n[Network]\n"},
      {"unknown kind: empty device file", "t0", "team", "", 0, false, "60-t0.netdev", "",
       "[Match]\nName=t0\n\n[Network]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new writer for each case keeps BindMacs() from carrying over into the next one.
    TestWrangler w;
    w.setNetworkDir(out_.path());
    if (c.bindMacs) w.BindMacs();
    KindPort port(c.name, c.driver, c.mac, c.vlan);
    GlobalCapture log;
    w.writeOut(port);
    EXPECT_EQ(file(c.deviceFile), c.device);
    // Existence is checked apart from the content, since the unknown kind expects an empty file
    // rather than none.
    EXPECT_TRUE(fs::exists(out_.file(c.deviceFile)));
    EXPECT_EQ(file(std::string("60-") + c.name + ".network"), c.network);
    // The missing parent is logged for every kind but does not stop the .network file from being
    // written. Only the unknown kind adds a second message, about its device file.
    EXPECT_EQ(countLinesNetWrangler(log.lines, "Can't find parent reference for "), 1);
    EXPECT_EQ(countLinesNetWrangler(log.lines, "NetWranglerSystemd::writeOut: Cannot write interface "),
              std::string(c.driver) == "team" ? 1 : 0);
    // Clears the folder so that the next case starts empty. entries() has returned a finished set,
    // so removing files does not disturb the loop.
    for (const std::string& f : entries(out_.path())) fs::remove(out_.file(f));
  }
}

TEST_F(WriterTest, UnwritableFolderWritesNothing) {
  // This folder is never created. The writer has to report that once and must not create the
  // folder itself, which the empty listing of its parent confirms.
  writer.setNetworkDir(out_.file("missing"));
  KindPort port("lan1", "wired");
  GlobalCapture log;
  writer.writeOut(port);
  EXPECT_EQ(countLinesNetWrangler(log.lines, "NetWranglerSystemd::writeOut: File write interface "), 1);
  EXPECT_TRUE(entries(out_.path()).empty());
}

// A name the manager sent that is no plain file name never becomes a path.
TEST_F(WriterTest, NameOutsideTheFolderIsRefused) {
  // The writer's folder sits one level below out_, so the test can look for stray files both in it
  // and beside it.
  const std::string inner = out_.file("net");
  fs::create_directories(inner);
  writer.setNetworkDir(inner);
  for (const char* name : {"../escaped", "a/b", ".."}) {
    KindPort port(name, "wired");
    GlobalCapture log;
    writer.writeOut(port);
    // One message per port, although a port normally yields two files: the name is refused for the
    // pair as a whole.
    EXPECT_EQ(countLinesNetWrangler(log.lines, "NetWranglerSystemd::writeOut: name is not a plain file name"),
              1)
        << name;
  }
  EXPECT_EQ(entries(out_.path()), std::set<std::string>{"net"});
  EXPECT_TRUE(entries(inner).empty());
}

TEST_F(WriterTest, ParentLines) {
  // The parent comes from the port that holds the interface: eth1 shares a port with the bridge
  // br0, eth2 with the bond bond0. For eth0 the direction is reversed, and it lists the VLANs that
  // name it as vlan_parent. The one with a line break in its name is left out, as it would add a
  // line of its own.
  platform(R"({"ports":[
    {"label":"port1","type":"bridge","slot":1,"num":1,"interfaces":[{"ifname":"br0"},{"ifname":"eth1"}]},
    {"label":"port2","type":"bond","slot":1,"num":2,"interfaces":[{"ifname":"bond0"},{"ifname":"eth2"}]},
    {"label":"port3","type":"wired","slot":1,"num":3,"interfaces":[{"ifname":"eth0"},
      {"ifname":"eth0.100","vlan":true,"vlan_tag":100,"vlan_parent":"eth0"},
      {"ifname":"eth0.200","vlan":true,"vlan_tag":200,"vlan_parent":"eth0"},
      {"ifname":"eth0.300\nDNS=192.0.2.66","vlan":true,"vlan_tag":300,"vlan_parent":"eth0"}]}],
    "links":[]})");
  struct Case {
    const char* name;
    std::string lines;
  };
  const Case cases[] = {
      {"eth1", "Bridge=br0\n"},
      {"eth2", "Bond=bond0\nPrimarySlave=eth2\n"},
      {"eth0", "VLAN=eth0.100\nVLAN=eth0.200\n"},
  };
  for (const Case& c : cases) {
    // The port itself says only "wired", so the expected lines can come from nowhere but the
    // platform file.
    KindPort port(c.name, "wired");
    std::ostringstream out;
    EXPECT_TRUE(writer.writeParents(port, out)) << c.name;
    EXPECT_EQ(out.str(), c.lines) << c.name;
  }
  // br0 is the bridge itself and belongs to no other device, so nothing is written, the result is
  // false and the miss is logged once.
  KindPort lone("br0", "bridge");
  std::ostringstream out;
  GlobalCapture log;
  EXPECT_FALSE(writer.writeParents(lone, out));
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(countLinesNetWrangler(log.lines, "Can't find parent reference for "), 1);
}

TEST(NetWranglerNetwork, DefaultsAndDhcpChoice) {
  TestWrangler w;
  std::ostringstream defaults;
  w.writeNetwork(defaults);
  // With both DHCP flags at their defaults there is no DHCP= line, yet the [DHCP] heading is
  // written. Two route sections and two rule sections appear even though no route was set.
  EXPECT_EQ(defaults.str(),
            "[Network]\nIPv6AcceptRA=false\n\n[DHCP]\n"
            "\n[Route]\nType=0\n\n[Route]\nType=0\n"
            "\n[RoutingPolicyRule]\n\n[RoutingPolicyRule]\n");

  struct Case {
    bool dhcp4;
    bool dhcp6;
    const char* line;
  };
  for (const Case& c :
       {Case{true, true, "DHCP=yes\n"}, Case{false, true, "DHCP=ipv6\n"}, Case{true, false, "DHCP=ipv4\n"}}) {
    w.dhcpParams.dhcp4 = c.dhcp4;
    w.dhcpParams.dhcp6 = c.dhcp6;
    std::ostringstream out;
    w.writeNetwork(out);
    // "[Network]\n" is 10 characters long, so the comparison covers the heading and the line right
    // after it. For "DHCP=yes\n" that makes 10 + 9 = 19 characters.
    EXPECT_EQ(out.str().substr(0, 10 + std::string(c.line).size()), std::string("[Network]\n") + c.line);
  }
  // The DHCP flags still hold the last case of the loop, IPv4 on and IPv6 off, which is why the
  // text below expects "DHCP=ipv4".
  w.dhcpParams.ipv6AcceptRA = 1;
  w.dhcpParams.gateway4 = "192.0.2.1";
  w.dhcpParams.gateway6 = "2001:db8::1";
  w.dhcpParams.clientIdentifier = "mac";
  std::ostringstream full;
  w.writeNetwork(full);
  // Cuts the text before the blank line that precedes the first route, so the ClientIdentifier
  // line keeps its own line end and the route sections stay out of the comparison.
  EXPECT_EQ(full.str().substr(0, full.str().find("\n[Route]")),
            "[Network]\nDHCP=ipv4\nIPv6AcceptRA=true\nGateway4=192.0.2.1\nGateway6=2001:db8::1\n\n[DHCP]\n"
            "ClientIdentifier=mac\n");
}

TEST(NetWranglerNetwork, RouteAndRule) {
  NetWranglerSystemd w;
  std::unique_ptr<JsonHash> json = platform_test::object(
      R"({"target":"10.1.0.0/16","next_hop":"192.168.1.254","src":"192.168.1.2","rt_table":"100"})");
  // Route gets a plain pointer; json keeps ownership and lives until the end of the test.
  Route route(json.get());
  std::ostringstream out;
  w.writeRoute(route, out);
  w.writeRoutePolicy(route, out);
  // One Route feeds both sections under different keys: the source is Source= in the route and
  // From= in the rule, the target is Destination= and To=. The next hop appears only in the route,
  // the table in both.
  EXPECT_EQ(out.str(),
            "\n[Route]\nSource=192.168.1.2\nDestination=10.1.0.0\nGateway=192.168.1.254\nTable=100\n"
            "\n[RoutingPolicyRule]\nFrom=192.168.1.2\nTo=10.1.0.0\nTable=100\n");
}

TEST(NetWranglerNetwork, ParamsSkipEmptyValues) {
  NetWranglerSystemd w;
  std::ostringstream out;
  // An empty value drops the whole line, so no bare "a=" is left behind.
  w.writeParams(out, nullptr, {{"b", "2"}, {"a", ""}, {"c", "3"}});
  EXPECT_EQ(out.str(), "b=2\nc=3\n");
}

// systemd is not PID 1 here: the runner records the lines.
TEST(NetWranglerService, EnableAndDisableCommands) {
  std::vector<std::string> ran;
  // The runner is static and serves both writers below. It records a command before answering, so
  // the first call sees a size of 1 and returns false. All twelve commands are still expected,
  // which shows that one failure does not cut the sequence short.
  NetWrangler::setCommandRunner([&ran](const std::string& command) {
    ran.push_back(command);
    return ran.size() != 1;  // the first one fails
  });
  NetWranglerSystemd systemd;
  NetWrangler manager;
  // Unmasking has to come first, because systemd will neither enable nor start a masked unit.
  systemd.enable();
  systemd.disable();
  manager.enable();
  manager.disable();
  // Takes the lambda out again before ran goes out of scope, since it holds a reference to that
  // local vector and the static runner would outlive it.
  NetWrangler::setCommandRunner(nullptr);
  EXPECT_EQ(ran, (std::vector<std::string>{
                     "systemctl unmask systemd-networkd.service", "systemctl enable systemd-networkd.service",
                     "systemctl start systemd-networkd.service", "systemctl disable systemd-networkd.service",
                     "systemctl mask systemd-networkd.service", "systemctl stop systemd-networkd.service",
                     "systemctl unmask NetworkManager", "systemctl enable NetworkManager",
                     "systemctl start NetworkManager", "systemctl stop NetworkManager",
                     "systemctl disable NetworkManager", "systemctl mask NetworkManager"}));
}

TEST_F(WriterTest, NoPlatformFileAnswersFalseQuietly) {
  GlobalCapture log;
  EXPECT_FALSE(writer.getPlatformConfig());
  PlatformConfig cfg = platform_test::loaded(platform_test::kSample);
  // Handing over a loaded configuration does not stand in for the missing file: the answer stays
  // false, and Write() gives up without a message or an output file.
  writer.initialize(&cfg);
  EXPECT_FALSE(writer.getPlatformConfig());
  EXPECT_FALSE(writer.Write());
  EXPECT_TRUE(log.lines.empty());
  EXPECT_TRUE(entries(out_.path()).empty());
}

// Unlike a missing file, one that is present but cannot be parsed is reported, and only once.
TEST_F(WriterTest, BrokenPlatformFile) {
  platform("{not json");
  GlobalCapture log;
  EXPECT_FALSE(writer.Write());
  EXPECT_EQ(countLinesNetWrangler(log.lines, "problem loading platform configuration"), 1);
}

// Whole passes run inside a network namespace of the test's own, where the
// interfaces are known: macvlan and veth report their kinds through ethtool
// ("wired" and "veth"), and names the host lacks report "unknown".
class WritePassTest : public ::testing::Test {
 protected:
  static void inOwnNetns(const std::function<void()>& body) {
    velomar::test::runInPrivateMounts([&body] {
      // The namespace has to change before the links are made, or they would appear among the
      // host's own interfaces.
      ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
      // The veth pair comes first because each macvlan needs an existing link, here up0, to sit
      // on.
      velomar::test::ip({"link", "add", "up0", "type", "veth", "peer", "name", "up1"});
      velomar::test::ip({"link", "add", "link", "up0", "name", "mv0", "type", "macvlan"});
      velomar::test::ip({"link", "add", "link", "up0", "name", "mv1", "type", "macvlan"});
      fs::create_directories("/opt/qvl/etc");
      ::setenv("QVL_CONFIG_DIR", "/opt/qvl/etc/", 1);
      // Runs after the variable is set, so that a configuration folder cached earlier is not used
      // in place of the new one.
      DeviceUtils::resetCachedVars();
      body();
    });
  }
  static void platform(const std::string& json) {
    // The stream is a temporary and closes at the end of the statement, so the file is complete
    // before a writer loads it.
    std::ofstream("/opt/qvl/etc/platform.json", std::ios::trunc) << json;
  }
};

// Four links, of which two produce files: "lan" has the role device and "off" is disabled. up1 is
// listed in three links but is written only through "veth". No port holds "ghost", and only mv0
// has a MAC.
const char* const kTwoLinks = R"({"ports":[
  {"label":"port1","type":"wired","slot":1,"num":1,"interfaces":[{"ifname":"mv0","macaddr":"02:00:00:00:00:01"}]},
  {"label":"port2","type":"wired","slot":1,"num":2,"interfaces":[{"ifname":"mv1"}]},
  {"label":"port3","type":"veth","slot":1,"num":3,"interfaces":[{"ifname":"up1"}]}],
 "links":[
  {"id":1,"name":"wan","role":"shared","prio":10,"interfaces":["mv0","ghost","mv1"],
   "ip_configs":[{"proto":"static","addrfam":"ipv4","ipaddr":"192.0.2.2/24"}]},
  {"id":2,"name":"lan","role":"device","interfaces":["up1"]},
  {"id":3,"name":"off","role":"shared","disabled":true,"interfaces":["up1"]},
  {"id":4,"name":"veth","role":"shared","prio":5,"interfaces":["up1"]}]})";

TEST_F(WritePassTest, SharedLinksIntoOneFilePairEach) {
  VELOMAR_REQUIRE_ROOT();
  inOwnNetns([] {
    velomar::test::TempDir out("nwpass");
    platform(kTwoLinks);
    NetWranglerSystemd writer;
    writer.setNetworkDir(out.path());
    GlobalCapture log;
    ASSERT_TRUE(writer.Write());
    // Only the enabled shared links; the interface no port holds is skipped.
    EXPECT_EQ(entries(out.path()),
              (std::set<std::string>{"60-wan.link", "60-wan.network", "60-veth.netdev", "60-veth.network"}));
    // The link's second interface follows the first in the same files.
    EXPECT_EQ(readFile(out.file("60-wan.network")),
              "[Match]\nName=wan\n\n[Link]\nMACAddress=02:00:00:00:00:01\n\n[Network]\n"
              "[Match]\nName=wan\n\n[Network]\n");
    // Both interfaces report the kind "wired", so their blocks share one .link file in the order
    // of the link's interface list.
    EXPECT_EQ(
        readFile(out.file("60-wan.link")),
        "[Match]\nMACAddress=02:00:00:00:00:01\n\n[Link]\nMACAddressPolicy=persistent\nWakeOnLan=magic\n"
        "[Match]\nMACAddress=00:00:00:00:00:00\n\n[Link]\nMACAddressPolicy=persistent\nWakeOnLan=magic\n");
    // up1 reports the kind "veth", for which the writer has no device section. Its .netdev file
    // stays empty and the failure is logged, yet the pass as a whole still returns true.
    EXPECT_EQ(readFile(out.file("60-veth.netdev")), "");
    EXPECT_EQ(countLinesNetWrangler(log.lines, "NetWranglerSystemd::writeOut: Cannot write interface "), 1);
  });
}

// A second pass replaces what the first wrote; files of a link that is gone
// are removed; files the writer did not write stay.
TEST_F(WritePassTest, PassesReplaceTheirOwnFilesOnly) {
  VELOMAR_REQUIRE_ROOT();
  inOwnNetns([] {
    velomar::test::TempDir out("nwrepl");
    // Stands for a file put there by someone else; it must survive every pass below.
    std::ofstream(out.file("10-admin.network")) << "[Match]\nName=admin\n";
    platform(kTwoLinks);
    NetWranglerSystemd writer;
    writer.setNetworkDir(out.path());
    ASSERT_TRUE(writer.Write());
    const std::string first = readFile(out.file("60-wan.network"));
    ASSERT_TRUE(writer.Write());
    // Within a pass the second interface is appended to the files of the first, so a new pass has
    // to start each file afresh. Otherwise the text would double here.
    EXPECT_EQ(readFile(out.file("60-wan.network")), first);
    EXPECT_EQ(readFile(out.file("60-veth.network")), "[Match]\nName=veth\n\n[Network]\n");

    NetWranglerSystemd later;  // a fresh writer loads the changed file
    later.setNetworkDir(out.path());
    platform(R"({"ports":[{"label":"port1","type":"wired","slot":1,"num":1,"interfaces":[{"ifname":"mv0"}]}],
                 "links":[{"id":1,"name":"wan","role":"shared","prio":1,"interfaces":["mv0"]}]})");
    ASSERT_TRUE(later.Write());
    // The old file held two blocks and was written by another writer. A single block now shows
    // that the fresh writer replaces such a file instead of appending to it.
    EXPECT_EQ(readFile(out.file("60-wan.network")), "[Match]\nName=wan\n\n[Network]\n");
    EXPECT_TRUE(fs::exists(out.file("10-admin.network")));
    // The first writer still knows its files: its next pass drops the ones
    // whose link is gone.
    PlatformConfig cfg;
    ASSERT_TRUE(cfg.load());
    // The changed configuration reaches the first writer through initialize(), and cfg stays alive
    // during the Write() that follows.
    writer.initialize(&cfg);
    ASSERT_TRUE(writer.Write());
    // The "veth" link is gone from the configuration and so are its two files, while the "wan"
    // pair and the foreign file remain.
    EXPECT_EQ(entries(out.path()),
              (std::set<std::string>{"10-admin.network", "60-wan.link", "60-wan.network"}));
  });
}

TEST_F(WritePassTest, LinksThatCannotBeWritten) {
  VELOMAR_REQUIRE_ROOT();
  inOwnNetns([] {
    velomar::test::TempDir out("nwbad");
    // A subfolder serves as the target, so a file written one level up would show in the listing
    // of out.
    const std::string net = out.file("network");
    fs::create_directories(net);
    struct Case {
      const char* what;
      const char* links;
      bool result;
      const char* message;
    };
    // The result tells two situations apart. With no usable shared link the pass returns false,
    // whereas a link with a refused name is logged and skipped and the pass still returns true.
    const Case cases[] = {
        {"no shared link", R"([{"id":1,"name":"lan","role":"device","interfaces":["mv0"]}])", false,
         "NetWranglerSystemd::Write: no underlay port groups found"},
        {"only a disabled one",
         R"([{"id":1,"name":"wan","role":"shared","disabled":true,"interfaces":["mv0"]}])", false,
         "NetWranglerSystemd::Write: no underlay port groups found"},
        {"a name leaving the folder",
         R"([{"id":1,"name":"../../escaped","role":"shared","interfaces":["mv0"]}])", true,
         "NetWranglerSystemd::Write: port group name is not a plain file name"},
        {"a name with a folder", R"([{"id":1,"name":"x/y","role":"shared","interfaces":["mv0"]}])", true,
         "NetWranglerSystemd::Write: port group name is not a plain file name"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      // The ports part is the same each time and holds the existing interface mv0, so only the
      // links decide the outcome.
      platform(std::string(R"({"ports":[{"label":"port1","type":"wired","slot":1,"num":1,)"
                           R"("interfaces":[{"ifname":"mv0"}]}],"links":)") +
               c.links + "}");
      NetWranglerSystemd writer;
      writer.setNetworkDir(net);
      GlobalCapture log;
      EXPECT_EQ(writer.Write(), c.result);
      EXPECT_EQ(countLinesNetWrangler(log.lines, c.message), 1);
      EXPECT_TRUE(entries(net).empty());
      EXPECT_EQ(entries(out.path()), std::set<std::string>{"network"});
    }
  });
}

}  // namespace
