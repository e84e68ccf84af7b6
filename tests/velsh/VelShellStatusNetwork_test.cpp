// "status network", "status macs" and "status routes" over real interfaces
// in namespaces of the test's own, a "platform.json" fixture, sysfs mounted
// for a namespace under "/var/state/ns", and a private "rt_tables" read with
// the real "ip".
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/mount.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "Netns.h"
#include "ProfileFixture.h"
#include "RpcShellSupport.h"
#include "vantor-common/platform/NetInterface.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/linux/LinuxNamespaces.h"
#include "velsh/VelShellStatusCommands.h"

namespace fs = std::filesystem;
using namespace rpcshell;
using profilefix::put;

namespace {

// The column widths here, 6, 5, 14, 21, 5, 17, 18 and 10, are the ones row() pads to. Change both
// together.
const char kHeader[] =
    "Port  |Index|Interface     |Role                 |MTU  |MAC Address      |IP Address        |Namespace "
    "\n"
    "------|-----|--------------|---------------------|-----|-----------------|------------------|----------"
    "\n";

// Pads with blanks on the right and never cuts, so a text wider than its column would push the
// rest of the row along.
std::string colVelShellStatusNetwork(const std::string& text, size_t width) {
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

// Builds the line expected for one interface. The index is looked up by name at the time of the
// call and in the caller's network namespace, so call it only after entering the test's namespace:
// elsewhere the name is unknown and the index would be 0.
std::string row(const std::string& label, const std::string& name, const std::string& role, int mtu,
                const std::string& mac, const std::string& ip) {
  return colVelShellStatusNetwork(label, 6) + "|" +
         colVelShellStatusNetwork(std::to_string(if_nametoindex(name.c_str())), 5) + "|" +
         colVelShellStatusNetwork(name, 14) + "|" + colVelShellStatusNetwork(role, 21) + "|" +
         colVelShellStatusNetwork(std::to_string(mtu), 5) + "|" + colVelShellStatusNetwork(mac, 17) + "|" +
         colVelShellStatusNetwork(ip, 18) + "|" + colVelShellStatusNetwork("default", 10) + "\n";
}

// A fragment without the outer braces, for platform() to complete. "svx9" is never created, so the
// port "GONE" stands for hardware the file names but the host lacks.
const char kPorts[] = R"("ports":[
  {"label":"LAN1","type":"eth","interfaces":[{"ifname":"sva0"}]},
  {"label":"LAN2","type":"eth","interfaces":[{"ifname":"svb0"}]},
  {"label":"OFF1","type":"eth","interfaces":[{"ifname":"svd0"}]},
  {"label":"OFF2","type":"eth","interfaces":[{"ifname":"svd1"}]},
  {"label":"GONE","type":"eth","interfaces":[{"ifname":"svx9"}]}])";

// Takes the links as text separated by commas. An empty text gives an empty list, which is a case
// of its own.
std::string platform(const std::string& links) {
  return std::string("{") + kPorts + ",\"links\":[" + links + "]}";
}

// Each link adds something that must not be shown: "svx9" does not exist, "svn0" has no port,
// "svd0" is off by its flag and "svd1" by its role. Only "sva0" and "svb0" remain. There is no
// comma at the end, so cases append further links with a leading one.
const char kLinks[] = R"(
  {"id":1,"role":"wan","interfaces":["sva0","svx9"]},
  {"id":2,"role":"lan","interfaces":["svb0","svn0"]},
  {"id":3,"role":"lan","disabled":true,"interfaces":["svd0"]},
  {"id":4,"role":"disabled","interfaces":["svd1"]})";

// Clears the output first, so that what it returns comes from this run alone. It also expects
// success, which makes an empty result for a broken file a valid outcome and not an error.
std::string network(World& w) {
  w.out.take();
  EXPECT_TRUE(w.shell.dispatchCommand("status network"));
  return w.out.take();
}

}  // namespace

TEST(VelShellStatusNetwork, PortTable) {
  VELOMAR_REQUIRE_ROOT();
  withShell([](World& w) {
    velomar::test::TestNetns ns("net");
    velomar::test::VethPair veth(&ns, "sva0", &ns, "svb0");
    // Fixed values make the row predictable. "svb0" keeps the usual MTU of 1500 and gets no
    // address, which covers the empty address column.
    ns.ip({"link", "set", "sva0", "mtu", "1400", "address", "02:00:00:00:0a:01"});
    ns.ip({"link", "set", "svb0", "address", "02:00:00:00:0b:01"});
    ns.ip({"addr", "add", "10.77.0.1/24", "dev", "sva0"});
    // Interfaces of disabled links, one without a port, and the agent's tunnel.
    for (const char* name : {"svd0", "svd1", "svn0", "hip1"})
      ns.ip({"tuntap", "add", "dev", name, "mode", "tap"});
    // An MTU and address unlike those of the ports, so that a tunnel row filled from the wrong
    // interface would show.
    ns.ip({"link", "set", "hip1", "mtu", "1300", "address", "02:00:00:00:00:99"});
    // From here to the end of the lambda the thread is inside the namespace. Both the view and the
    // index lookups in row() depend on it.
    LXNS::ScopedNamespace inside(ns.name(), "test");

    const std::string path = DeviceUtils::getConfigPath("platform.json");
    // The rows follow the order of the ports in the file. "svb0" has no address, so its column is
    // blank.
    const std::string ports = row("LAN1", "sva0", "wan", 1400, "02:00:00:00:0a:01", "10.77.0.1/24") +
                              row("LAN2", "svb0", "lan", 1500, "02:00:00:00:0b:01", "");
    // The link lists no interface, yet its row shows "hip1". Of the two address entries only the
    // first appears in the row.
    const std::string device =
        R"(,{"id":5,"role":"device","agent_tunnel":true,"interfaces":[],)"
        R"("ip_configs":[{"proto":"static","ipaddr":"100.64.1.1/10"},{"ipaddr":"x"}]})";
    struct Case {
      const char* name;
      std::string file;  // "-": none
      std::string shown;
    } cases[] = {
        {"no platform.json", "-", ""},
        {"not JSON", "{\"ports\":[", ""},
        {"no links", std::string("{") + kPorts + "}", ""},
        {"an empty list of links", platform(""), ""},
        {"ports of enabled links present on the host", platform(kLinks), kHeader + ports},
        {"the agent's tunnel", platform(kLinks + device),
         kHeader + ports +
             row("", "hip1", "device (agent tunnel)", 1300, "02:00:00:00:00:99", "100.64.1.1/10")},
        {"a device link without tunnel flag or address",
         platform(std::string(kLinks) + R"(,{"role":"device"})"),
         kHeader + ports + row("", "hip1", "device", 1300, "02:00:00:00:00:99", "")},
        {"a disabled device link", platform(std::string(kLinks) + R"(,{"role":"device","disabled":true})"),
         kHeader + ports},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // Every case writes the same path, so "no platform.json" needs the old file gone.
      fs::remove(path);
      if (c.file != "-") put(path, c.file);
      // A file that is missing, is not JSON or has no links prints nothing at all, not even the
      // header.
      EXPECT_EQ(network(w), c.shown);
    }

    // Without "hip1" on the host there is no tunnel row.
    ns.ip({"link", "del", "hip1"});
    put(path, platform(kLinks + device));
    EXPECT_EQ(network(w), kHeader + ports);

    // A row longer than its buffer is cut and still ends its line.
    const std::string label(300, 'L');
    put(path, R"({"ports":[{"label":")" + label +
                  R"(","interfaces":[{"ifname":"sva0"}]}],)"
                  R"("links":[{"role":"wan","interfaces":["sva0"]}]})");
    const std::string out = network(w);
    ASSERT_EQ(out.rfind(kHeader, 0), 0u) << out;
    // sizeof counts the closing zero byte of the literal, so one less is the length of the header.
    const std::string cut = out.substr(sizeof kHeader - 1);
    EXPECT_EQ(cut, label.substr(0, 254) + "\n");

    // Without a temporary folder to write in, the view does not run.
    ASSERT_EQ(::mount("tmpfs", "/tmp", "tmpfs", MS_RDONLY, nullptr), 0);
    EXPECT_FALSE(w.shell.dispatchCommand("status network"));
    EXPECT_EQ(w.out.take(), "error creating temporary file\n\n");
  });
}

TEST(VelShellStatusNetwork, FindHostInterface) {
  std::vector<NetInterface> list;
  // "eth0" is in the list twice, at positions 1 and 3, to show which one is taken.
  for (const char* name : {"lo", "eth0", "eth1", "eth0"}) list.emplace_back(name);
  // The first "eth0" gets 2 and the second 9, and the expected 2 means the first match wins.
  // "eth1" is never given an index and reports 0.
  list[1].setIndex(2);
  list[3].setIndex(9);
  struct Case {
    const char* name;
    bool found;
    int index;
  } cases[] = {{"eth0", true, 2}, {"eth1", true, 0}, {"lo", false, -7}, {"", false, -7}, {"eth2", false, -7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Port port("before");
    // A mark no interface has. A search that finds nothing must leave the port alone, so -7 and
    // the name "before" have to survive. "lo" counts as not found although it is in the list.
    port.setIndex(-7);
    EXPECT_EQ(findIfSysifs(list, c.name, port), c.found);
    EXPECT_EQ(port.getIndex(), c.index);
    EXPECT_EQ(port.getName(), c.found ? c.name : "before");
  }
}

// The host's interfaces (here: a namespace with its own sysfs on /sys), then
// those of each namespace whose sysfs is mounted under "/var/state/ns".
TEST(VelShellStatusNetwork, MacAddresses) {
  VELOMAR_REQUIRE_ROOT();
  withShell(
      [](World& w) {
        // Where the host has no "/var/state", the private "/var" lacks the
        // link to "/run" that names the namespaces.
        if (!fs::exists("/var/run")) fs::create_directory_symlink("/run", "/var/run");
        // Two namespaces: "mh" plays the host and "mo" the one seen through its mounted sysfs.
        // Each has interfaces the other lacks, so a mix-up would show.
        velomar::test::TestNetns host("mh");
        velomar::test::TestNetns overlay("mo");
        const std::pair<const velomar::test::TestNetns*, std::pair<const char*, const char*>> taps[] = {
            {&host, {"hd0", "02:00:00:00:01:01"}},
            {&overlay, {"od0", "02:00:00:00:02:01"}},
            {&overlay, {"od1", "02:00:00:00:02:02"}}};
        for (const auto& [ns, tap] : taps) {
          ns->ip({"tuntap", "add", "dev", tap.first, "mode", "tap"});
          ns->ip({"link", "set", tap.first, "address", tap.second});
        }
        {
          // sysfs shows the network devices of the namespace it is mounted from, so the mount has
          // to be made while inside the overlay. The block ends that stay before the host's
          // namespace is entered.
          LXNS::ScopedNamespace inside(overlay.name(), "test");
          fs::create_directories("/var/state/ns/ovl1/sys");
          ASSERT_EQ(::mount("sysfs", "/var/state/ns/ovl1/sys", "sysfs", 0, nullptr), 0);
        }
        // A namespace folder without sysfs lists nothing.
        fs::create_directories("/var/state/ns/ovl2");
        LXNS::ScopedNamespace inside(host.name(), "test");
        // Mounted from inside the host namespace for the same reason. The /sys that was there
        // before would still list the machine's own interfaces.
        ASSERT_EQ(::mount("sysfs", "/sys", "sysfs", 0, nullptr), 0);

        // The folders list their entries in an order of their own: the host's
        // come first, then the namespaces'.
        struct Case {
          const char* name;
          // Changes add up: what one case creates is still there for the next, so the case with
          // the extra folder has to come last.
          std::function<void()> arrange;
          std::vector<std::string> namespaces;
        } cases[] = {
            {"one namespace mounted", [] {}, {"od0 02:00:00:00:02:01", "od1 02:00:00:00:02:02"}},
            {"an address that cannot be read",
             [] { fs::create_directories("/var/state/ns/ovl2/sys/class/net/fake0"); },
             {"fake0 ", "od0 02:00:00:00:02:01", "od1 02:00:00:00:02:02"}},
        };
        for (const auto& c : cases) {
          SCOPED_TRACE(c.name);
          c.arrange();
          EXPECT_TRUE(w.shell.dispatchCommand("status macs"));
          std::vector<std::string> lines;
          std::istringstream in(w.out.take());
          for (std::string line; std::getline(in, line);) lines.push_back(line);
          // Fatal because the lines below take the first element and step past it, which an empty
          // list does not allow.
          ASSERT_FALSE(lines.empty());
          // The host has one interface besides its loopback, which is not listed, so its place is
          // fixed and can be checked before sorting.
          EXPECT_EQ(lines[0], "hd0 02:00:00:00:01:01");
          std::vector<std::string> rest(lines.begin() + 1, lines.end());
          // Only the part after the host is sorted, which removes the folder order but keeps the
          // rule that the host comes first. "fake0" has no address file and is listed with nothing
          // behind the blank.
          std::sort(rest.begin(), rest.end());
          EXPECT_EQ(rest, c.namespaces);
        }
      },
      {{"/var/state"}});
}

TEST(VelShellStatusNetwork, RoutingTables) {
  VELOMAR_REQUIRE_ROOT();
  withShell([](World& w) {
    velomar::test::TestNetns ns("rt");
    velomar::test::VethPair veth(&ns, "rt0", &ns, "rt1");
    ns.ip({"addr", "add", "10.66.0.1/24", "dev", "rt0"});
    ns.ip({"route", "add", "10.99.0.0/16", "via", "10.66.0.254", "table", "100"});
    // The priority is the number that starts the rule's line in the output, which is checked below
    // as "1000:".
    ns.ip({"rule", "add", "from", "10.66.0.0/24", "table", "100", "priority", "1000"});
    LXNS::ScopedNamespace inside(ns.name(), "test");
    // Covers the kinds of line the view must sort out: comments, the reserved tables, of which
    // only "main" is shown, a line with more than two fields, a blank or a tab as separator, and a
    // table without routes.
    put("/etc/iproute2/rt_tables",
        "#\n# reserved values\n#\n255\tlocal\n254\tmain\n253\tdefault\n0\tunspec\n"
        "100 custom\n101\tthree fields here\n# 102 commented\n103\tmissing\n");

    EXPECT_TRUE(w.shell.dispatchCommand("status routes"));
    const std::string out = w.out.take();
    // Each named table once, in file order, then the rules.
    const size_t main = out.find("\nTable main: ");
    const size_t custom = out.find("\nTable custom: ");
    const size_t missing = out.find("\nTable missing: ");
    const size_t rules = out.find("\nRouting rules:");
    // Fatal, since the positions are used below to cut the output into parts, and substr() throws
    // for a start past the end.
    ASSERT_NE(main, std::string::npos) << out;
    ASSERT_NE(custom, std::string::npos) << out;
    ASSERT_NE(missing, std::string::npos) << out;
    ASSERT_NE(rules, std::string::npos) << out;
    EXPECT_LT(main, custom);
    EXPECT_LT(custom, missing);
    EXPECT_LT(missing, rules);
    for (const char* absent :
         {"Table local", "Table default", "Table unspec", "Table three", "Table 102", "commented"})
      EXPECT_EQ(out.find(absent), std::string::npos) << absent;
    EXPECT_NE(out.find("10.66.0.0/24 dev rt0"), std::string::npos) << out;
    // Cut from one heading to the next, so that the route must stand under "custom" and not just
    // anywhere in the output.
    const std::string customPart = out.substr(custom, missing - custom);
    EXPECT_NE(customPart.find("10.99.0.0/16 via 10.66.0.254 dev rt0"), std::string::npos) << out;
    // The name "custom" shows that "ip" read the same file, as the rule itself was added with the
    // number 100.
    EXPECT_NE(out.substr(rules).find("1000:\tfrom 10.66.0.0/24 lookup custom"), std::string::npos) << out;
    // A table with no routes yet shows empty, without ip's error.
    const std::string missingPart = out.substr(missing, rules - missing);
    EXPECT_EQ(missingPart.find("FIB table does not exist"), std::string::npos) << out;
    EXPECT_EQ(missingPart.find("Dump terminated"), std::string::npos) << out;

    // A table name is one word for "ip", never shell syntax.
    put("/etc/iproute2/rt_tables", "104 x;touch${IFS}/tmp/lock/ran\n");
    EXPECT_TRUE(w.shell.dispatchCommand("status routes"));
    EXPECT_NE(w.out.take().find("\nTable x;touch${IFS}/tmp/lock/ran: "), std::string::npos);
    // The heading above shows the name was used, and the missing file shows it was not run.
    EXPECT_FALSE(fs::exists("/tmp/lock/ran"));

    // Without the file only the rules.
    fs::remove("/etc/iproute2/rt_tables");
    EXPECT_TRUE(w.shell.dispatchCommand("status routes"));
    const std::string rulesOnly = w.out.take();
    // No heading of any table, not even "main": the list of tables comes from the file alone.
    EXPECT_EQ(rulesOnly.find("Table"), std::string::npos) << rulesOnly;
    EXPECT_NE(rulesOnly.find("\nRouting rules:"), std::string::npos);
  });
}
