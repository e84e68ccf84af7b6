// The network manager with real port groups in namespaces the tests make:
// set-up from platform.json, tear-down, the VLAN and MTU pass, the queries,
// the statistics tables and the state file "ul_info".
#include "map2/platform/LinuxNetManager.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>
#include <tuple>

#include "ManualClock.h"
#include "NetManagerTestSupport.h"
#include "NsGroupTestSupport.h"
#include "map2/cache/QueuedMessages.h"
#include "map2/client/M2MsgHandler.h"
#include "map2/feature/interfaces/AgileDevicesFeature.h"
#include "map2/feature/interfaces/BypassFeature.h"
#include "support/RegisteredFeature.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/tmstat/tmstat_singleton.h"

using nmtest::FakeGroup;
using nmtest::loaded;
using nmtest::TestCache;
using nmtest::TestDhcp;
using nmtest::TestManager;
using pgtest::contains;
using pgtest::inWorld;
using pgtest::isolated;
using pgtest::NsWorld;
using pgtest::TraceCapture;
using velomar::test::ScopedEnv;
using velomar::test::TempDir;
using velomar::test::TestNetns;
using velomar::test::uniqueIfName;
using velomar::test::VethPair;

namespace {

// These tests run the network manager in two ways: through setupPortGroups with a parsed
// configuration and real interfaces, or with FakeGroup objects put straight into its portGroups
// map. Results are read back from outside, by ip commands inside the namespaces, by rows of the
// statistics segment "public", by the file "ul_info" and by the log lines a TraceCapture holds.
// Where a test fills the manager's maps it takes mgr.mutex in a scope of its own and leaves that
// scope before it calls a public method. The constant is the IPv6 address the test caches give as
// the device's own, expected on groups as a /128.
const char* kHitLinuxNetManager = "2001:17::11:2233:4455";

// Bounded by the column's size because a value that fills its column has no terminating zero: a
// 48-character namespace in the 48-byte "ns" column would otherwise be read on into "role".
std::string textLinuxNetManager(const char* field, size_t size) {
  return std::string(field, strnlen(field, size));
}

// Rows of ".overlay" as the statistics query reads them back, by link id.
// Before any table was published there is no scope to read: no rows.
std::map<uint32_t, LinuxNetManager::ovl_stat> overlayRows() {
  tmstat::SubscriptionSegment view = tmstat::Singleton::getSubscriptionSegment("public");
  std::map<uint32_t, LinuxNetManager::ovl_stat> rows;
  // Keyed by link id, so the last row read for an id wins and the map's size counts distinct ids.
  view.for_each_row<LinuxNetManager::ovl_stat>(".overlay",
                                               [&](const LinuxNetManager::ovl_stat& r) { rows[r.id] = r; });
  return rows;
}

// The key is a signed 64-bit number here, as the "id" column of this table is 8 bytes wide and
// signed, while that of ".overlay" is 4 bytes and unsigned.
std::map<int64_t, LinuxNetManager::device_map_stat> deviceMapRows() {
  tmstat::SubscriptionSegment view = tmstat::Singleton::getSubscriptionSegment("public");
  std::map<int64_t, LinuxNetManager::device_map_stat> rows;
  view.for_each_row<LinuxNetManager::device_map_stat>(
      "device_map", [&](const LinuxNetManager::device_map_stat& r) { rows[r.id] = r; });
  return rows;
}

// A file that cannot be opened reads as the empty string, so a comparison with expected text also
// fails when the file is missing.
std::string slurpLinuxNetManager(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// State and configuration folders of the test's own.
struct Folders {
  // The body of a constructor runs after all members are built, so resetPaths is called when both
  // environment variables already name the temporary folder.
  Folders() { DeviceUtils::resetPaths(); }
  ~Folders() { DeviceUtils::resetPaths(); }
  // Has to stay the first member: the two variables below take its path in their initialisers.
  // Members are destroyed in reverse, so both variables are released before the folder object
  // goes.
  TempDir dir{"netmgr"};
  ScopedEnv state{"QVL_STATE_DIR", dir.path().c_str()};
  ScopedEnv config{"QVL_CONFIG_DIR", dir.path().c_str()};
};

// Waits in real time, bounded for a loaded machine, until `done` holds.
bool eventuallyLinuxNetManager(const std::function<bool()>& done) {
  // At most 3000 waits of 10 ms, about 30 s. The condition is asked once more for the result, so
  // one that turns true during the last wait still counts, and it must bear being called again
  // after it held.
  for (int i = 0; i < 3000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

// One configuration is taken through its whole life: loaded from disk, applied, inspected by every
// route the manager offers, then torn down. The order matters, as the later checks use the groups,
// names and monitor calls that the earlier steps left.
TEST(LinuxNetManager, SetsUpGroupsFromPlatformJsonAndTearsThemDown) {
  VELOMAR_REQUIRE_ROOT();
  inWorld([](NsWorld& w) {
    Folders folders;
    // Both addresses show up again below on the bridge of link 2, the first as a /32 and the
    // second as a /128, next to the addresses from its own ip_configs.
    TestCache cache("1.2.3.4", kHitLinuxNetManager);
    auto& monitor = nmtest::networkMonitor();
    nmtest::platform();
    TestNetns peer("nmpeer");
    // The names are generated, so they are spliced into the JSON text below and used as variables
    // in each later check.
    const std::string m0 = uniqueIfName("m"), s0 = uniqueIfName("s"), t0 = uniqueIfName("t");
    // Each pair has one end in the test's current namespace, which the manager may move, and the
    // other in the peer namespace, where it stays out of the way.
    VethPair a(nullptr, m0, &peer, "p0"), b(nullptr, s0, &peer, "p1"), c(nullptr, t0, &peer, "p2");
    // A platform.json as a device has it, read from the configuration folder.
    folders.dir.write("platform.json", R"({
      "ports":[{"label":"p1","type":"wired","num":1,"interfaces":[{"ifname":")" +
                                           m0 + R"(","mtu":1400}]},
               {"label":"p2","type":"wired","num":2,"interfaces":[{"ifname":")" +
                                           s0 + R"("}]},
               {"label":"p3","type":"wired","num":3,"interfaces":[{"ifname":")" +
                                           t0 + R"("}]},
               {"label":"p4","type":"wired","num":4,"interfaces":[{"ifname":"wan0"},{"ifname":"wan1"}]},
               {"label":"p5","type":"wired","num":5,"interfaces":[{"ifname":"old0"}]}],
      "links":[
        {"id":2,"name":"lan","role":"device","interfaces":[")" +
                                           m0 + R"("],"snat":true,
         "ip_configs":[{"proto":"static","addrfam":"ipv4","ipaddr":"10.9.0.1/24"},
                       {"proto":"static","addrfam":"ipv6","ipaddr":"fd00:9::1/64","gateway":"fd00:9::fe"}]},
        {"id":4,"name":"apps","role":"device","l3_only":true,"interfaces":[")" +
                                           s0 + R"("],
         "ip_configs":[{"proto":"static","addrfam":"ipv4","ipaddr":"10.20.0.1/24","gateway":"10.20.0.254"}]},
        {"id":5,"name":"tap","role":"span","docker_container":"web","interfaces":[")" +
                                           t0 + R"("]},
        {"id":6,"name":"wan","role":"shared","prio":1,"interfaces":["wan0"],
         "ip_configs":[{"proto":"dhcp","addrfam":"ipv4"}]},
        {"id":8,"name":"byp","role":"shared","prio":2,"bypass":true,"interfaces":["wan1"],
         "ip_configs":[{"proto":"dhcp","addrfam":"ipv4"}]},
        {"id":9,"name":"old","role":"device","disabled":true,"interfaces":["old0"]}]})");
    PlatformConfig cfg;
    ASSERT_TRUE(cfg.load());
    ASSERT_TRUE(cfg.validate()) << cfg.getErrors();
    TraceCapture log;
    TestManager mgr;
    ASSERT_TRUE(mgr.setupPortGroups(cfg, true));
    EXPECT_TRUE(mgr.isConfigured());
    // Passing true includes bypass groups, which is why 8 is listed. Link 6 has no group as it is
    // shared without bypass, and link 9 none as it is disabled.
    EXPECT_EQ(mgr.getAllOverlayPortGroups(true), (std::vector<int>{2, 4, 5, 8}));
    EXPECT_FALSE(log.has("LinuxNetManager::setupPortGroups port group type not built"));
    // The bypass link's group is built on its bridge, which is not there yet.
    std::shared_ptr<PortGroup> byp;
    ASSERT_TRUE(mgr.getPortGroup(8, byp));
    EXPECT_EQ(byp->getType(), PortGroup::HYBRID_BYPASS);
    EXPECT_EQ(byp->getBridgeInterfaceName(), "underlay2");
    EXPECT_TRUE(byp->isDirty());
    EXPECT_TRUE(log.has("HybridBypassPortGroup::configure missing bridge"));
    // Containers' namespaces come from the container feature, absent here:
    // that group fails alone, stays dirty and asks to be applied again.
    const std::string failed = log.line("Error setting up namespace for device port group");
    EXPECT_TRUE(contains(failed, "link_id=5") && contains(failed, "Docker")) << failed;
    EXPECT_GT(nmtest::platform().reapplied, 0);

    std::shared_ptr<PortGroup> lan, apps, tap;
    ASSERT_TRUE(mgr.getPortGroup(2, lan) && mgr.getPortGroup(4, apps) && mgr.getPortGroup(5, tap));
    // The type follows from the link: a device link is HYBRID unless it sets l3_only, which makes
    // link 4 L3, and the span link 5 is L3 without setting it.
    EXPECT_EQ(lan->getType(), PortGroup::HYBRID);
    EXPECT_EQ(apps->getType(), PortGroup::L3);
    EXPECT_EQ(tap->getType(), PortGroup::L3);
    // An interface is answered with the namespace of the group that has it as a member. A name no
    // group has gives "default", not an error or an empty string.
    EXPECT_EQ(mgr.getNamespace(m0), lan->getNamespace());
    EXPECT_EQ(mgr.getNamespace("nosuch0"), "default");
    EXPECT_TRUE(w.hasLink(lan->getNamespace(), m0));
    EXPECT_FALSE(lan->isDirty());
    EXPECT_FALSE(apps->isDirty());
    EXPECT_TRUE(tap->isDirty());
    // Read inside the group's namespace, where the member now lives. The 1400 comes from the port
    // entry in platform.json, so this shows the value is in force after the move.
    EXPECT_EQ(w.out(lan->getNamespace(), {"cat", "/sys/class/net/" + m0 + "/mtu"}), "1400\n");

    // Overlay and LSI addresses, the gateway routes, the LSI neighbour routes.
    const std::string br = lan->getBridgeInterfaceName();
    const std::string lanAddrs = w.out(lan->getNamespace(), {"ip", "addr", "show", "dev", br});
    // The first two are link 2's static overlay addresses, the last two the cache's own pair. All
    // four have to sit on the bridge, not on the member interface.
    for (const char* a : {"10.9.0.1/24", "fd00:9::1/64", "1.2.3.4/32", "2001:17::11:2233:4455/128"})
      EXPECT_TRUE(contains(lanAddrs, a)) << a << "\n" << lanAddrs;
    const std::string lanRoutes6 = w.out(lan->getNamespace(), {"ip", "-6", "route", "show"});
    EXPECT_TRUE(contains(lanRoutes6, "default via fd00:9::fe")) << lanRoutes6;
    EXPECT_TRUE(contains(lanRoutes6, "2001:10::/28 via ::ffff:127.1.1.1")) << lanRoutes6;
    // Link 2 names a gateway for IPv6 only, so a default route must appear in one family and not
    // leak into the other.
    EXPECT_FALSE(contains(w.out(lan->getNamespace(), {"ip", "route", "show"}), "default"))
        << "no IPv4 gateway";
    EXPECT_TRUE(contains(w.out(apps->getNamespace(), {"ip", "route", "show"}), "default via 10.20.0.254"));

    // Routes read inside the namespaces.
    const struct {
      const char* prefix;
      std::vector<int> ids;
    } cidrs[] = {
        {"10.9.0.0/25", {2, 4}},  // lan's own subnet; apps' default route
        {"192.0.2.0/24", {4}},   {"2001:db8::/64", {2}}, {"fd00:9::/80", {2}}, {"0.0.0.0/0", {4}},
    };
    // A group is listed when a route in its namespace covers the whole prefix. The /25 lies in
    // link 2's /24 and also under link 4's IPv4 default route, so both answer. Link 2 has no IPv4
    // default, which leaves 4 alone for the other IPv4 prefixes, and only link 2 has IPv6 routes
    // that cover the last two IPv6 cases.
    for (const auto& c : cidrs)
      EXPECT_EQ(mgr.getPortGroupsForCIDR(IPCidr(std::string(c.prefix))), c.ids) << c.prefix;

    std::string lanProc;
    // The group with a docker container is the one that answers here. It does so even though its
    // own set-up failed above: the group still knows its namespace name.
    EXPECT_TRUE(mgr.getLanProcNetNS(lanProc));
    EXPECT_EQ(lanProc, tap->getNamespace());
    EXPECT_EQ(mgr.getPortGroupByNetNS(apps->getNamespace()), apps);
    EXPECT_EQ(mgr.getPortGroupByNetNS("ovl999"), nullptr);

    // Names through the platform feature.
    std::vector<LinkConfig> links;
    // The links keep the order of the file, and the indexes below rely on it: 0 is link 2, 2 is
    // link 5, 3 is link 6 and 4 is link 8.
    cfg.getLinks(links);
    EXPECT_EQ(LinuxNetManager::overlayNamespace(cfg, links[0], -1), lan->getNamespace());
    EXPECT_EQ(LinuxNetManager::overlayNamespace(cfg, links[2], -1), "")
        << "span links have no overlay namespace";
    EXPECT_EQ(LinuxNetManager::tapDeviceName(cfg, links[2], -1), tap->getTapInterfaceName());
    EXPECT_EQ(LinuxNetManager::tapDeviceName(cfg, links[3], -1), "");
    // The static lookup works from the configuration and the link alone, so it has to agree with
    // the name the live group reports.
    EXPECT_EQ(LinuxNetManager::bridgeInterfaceName(cfg, links[0]), br);
    EXPECT_EQ(LinuxNetManager::bridgeInterfaceName(cfg, links[4]), "underlay2")
        << "the second shared wired link";
    std::vector<PortGroupInterfaceInfo> rows;
    LinuxNetManager::getPortGroupInterfaces(&cfg, rows);
    std::vector<std::string> listed;
    // Each row is flattened to name/role/group/namespace so that one comparison also checks the
    // order. A link's members come before its bridge, link 6 adds no bridge row as it has one
    // member and no bypass, and the member of disabled link 9 is listed with group id -1.
    for (const auto& r : rows)
      listed.push_back(r.ifname + "/" + r.role + "/" + std::to_string(r.portGroupId) + "/" + r.ns);
    EXPECT_EQ(listed, (std::vector<std::string>{
                          m0 + "/device/2/" + lan->getNamespace(),
                          br + "/device/2/" + lan->getNamespace(),
                          s0 + "/device/4/" + apps->getNamespace(),
                          t0 + "/span/5/default",
                          "wan0/shared/6/default",
                          "wan1/shared/8/default",
                          "underlay2/shared/8/default",
                          "old0/disabled/-1/default",
                      }));

    // One ".overlay" row per group.
    auto ovl = overlayRows();
    // The size is asserted before the rows are used, because operator[] on the map would quietly
    // add a zeroed row for an id that was not published.
    ASSERT_EQ(ovl.size(), 4u);
    EXPECT_EQ(ovl[2].index, static_cast<uint32_t>(lan->getPortGroupIndex()));
    EXPECT_EQ(textLinuxNetManager(ovl[2].ns, 48), lan->getNamespace());
    EXPECT_EQ(textLinuxNetManager(ovl[2].role, 12), "device");
    EXPECT_EQ(textLinuxNetManager(ovl[2].interfaces, 64), m0);
    EXPECT_EQ(textLinuxNetManager(ovl[5].role, 12), "span");

    // Only the shared links, 6 and 8, are written to this file. The entries of ip_configs are
    // numbered from 1 under each link id, names are quoted and bypass is written as 0 or 1.
    EXPECT_EQ(
        slurpLinuxNetManager(folders.dir.file("ul_info")),
        "6.type=wired\n6.name=\"wan\"\n6.ifnames=wan0\n6.bypass=0\n6.ip.1.addr_fam=ipv4\n6.ip.1.proto=dhcp\n"
        "8.type=wired\n8.name=\"byp\"\n8.ifnames=wan1\n8.bypass=1\n8.ip.1.addr_fam=ipv4\n8.ip.1.proto="
        "dhcp\n");

    // The monitor job runs later on the dispatch thread.
    M2MsgHandler::getInstance()->start();
    EXPECT_TRUE(eventuallyLinuxNetManager([&] { return monitor.calls().size() >= 2; }));
    // The thread is stopped before the list is compared, so no further call can be recorded while
    // it is read.
    M2MsgHandler::getInstance()->stop();
    EXPECT_EQ(monitor.calls(), (std::vector<std::string>{"reloadMonitors", "publishStatus"}));
    // Emptied so that the comparison after tear-down sees the calls of tear-down only.
    monitor.clear();

    // A bridge that belongs to no group. It is named in the second argument of tearDownPortGroups
    // to show that listed interfaces are deleted, whereas the groups' own members are handed back.
    const std::string extra = uniqueIfName("d");
    ASSERT_TRUE(velomar::test::run({"ip", "link", "add", extra, "type", "bridge"}).ok());
    const std::vector<std::string> doomed{extra};
    mgr.tearDownPortGroups(nullptr, &doomed);  // reads platform.json
    EXPECT_FALSE(mgr.isConfigured());
    EXPECT_TRUE(mgr.getAllOverlayPortGroups(true).empty());
    // Members have to return to the namespace they were taken from. If they stayed behind they
    // would disappear from view together with the group's namespace, and the next set-up could not
    // find them.
    EXPECT_TRUE(w.hereHasLink(m0) && w.hereHasLink(s0) && w.hereHasLink(t0)) << "members are back";
    EXPECT_FALSE(w.hereHasLink(extra));
    EXPECT_TRUE(overlayRows().empty());
    EXPECT_EQ(monitor.calls(), (std::vector<std::string>{"unsubscribe:platform", "clearMonitors"}));
  });
}

// Link 3 is shared and link 7 is disabled, so the configuration asks for no overlay group. The
// manager then builds one HYBRID group of its own, under id 8, which neither link uses.
TEST(LinuxNetManager, PlaceholderGroupWhenNoDeviceLinkIsEnabled) {
  VELOMAR_REQUIRE_ROOT();
  inWorld([](NsWorld& w) {
    Folders folders;
    nmtest::platform();
    PlatformConfig cfg = loaded(R"({"links":[{"id":3,"role":"shared","interfaces":["wan0"]},
                                             {"id":7,"role":"device","disabled":true}]})");
    TraceCapture log;
    TestManager mgr;
    ASSERT_TRUE(mgr.setupPortGroups(cfg, false));
    EXPECT_TRUE(contains(log.line("No overlay port groups enabled"), "link_id=8"));
    std::shared_ptr<PortGroup> group;
    ASSERT_TRUE(mgr.getPortGroup(8, group));
    EXPECT_EQ(group->getType(), PortGroup::HYBRID);
    EXPECT_TRUE(velomar::test::netnsExists(group->getNamespace()));
    auto ovl = overlayRows();
    // One row, for the placeholder: link 3 is shared without bypass and gets no group and no row.
    // The placeholder's role is "device" and its member list is empty.
    ASSERT_EQ(ovl.size(), 1u);
    EXPECT_EQ(textLinuxNetManager(ovl[8].role, 12), "device");
    EXPECT_EQ(textLinuxNetManager(ovl[8].interfaces, 64), "");
    // The configuration is handed over because no platform.json was written to the folder in this
    // test.
    mgr.tearDownPortGroups(&cfg, nullptr);
    (void)w;
  });
}

// A second link under a taken id would move its members into a namespace
// that nothing tears down.
TEST(LinuxNetManager, LinkIdAlreadyTakenGetsNoSecondGroup) {
  VELOMAR_REQUIRE_ROOT();
  inWorld([](NsWorld& w) {
    Folders folders;
    nmtest::platform();
    TestNetns peer("nmpeer");
    const std::string a0 = uniqueIfName("a"), b0 = uniqueIfName("b");
    VethPair a(nullptr, a0, &peer, "p0"), b(nullptr, b0, &peer, "p1");
    // The two links share id 5 but differ in l3_only, so the type of the group that results tells
    // which link it was built from.
    PlatformConfig cfg = loaded(R"({"links":[
        {"id":5,"name":"first","role":"device","interfaces":[")" +
                                a0 + R"("]},
        {"id":5,"name":"second","role":"device","l3_only":true,"interfaces":[")" +
                                b0 + R"("]}]})");
    TraceCapture log;
    TestManager mgr;
    // A duplicate id is not a failure of the whole set-up: the first link is applied, the second
    // is logged and passed over, and the result is still true.
    ASSERT_TRUE(mgr.setupPortGroups(cfg, false));
    const std::string dup = log.line("LinuxNetManager::setupPortGroups link id already has a port group");
    EXPECT_TRUE(contains(dup, "link_id=5") && contains(dup, "second")) << dup;
    std::shared_ptr<PortGroup> group;
    ASSERT_TRUE(mgr.getPortGroup(5, group));
    // HYBRID is the first link's type. The second, with l3_only, would have given L3.
    EXPECT_EQ(group->getType(), PortGroup::HYBRID);
    EXPECT_TRUE(w.hasLink(group->getNamespace(), a0));
    EXPECT_TRUE(w.hereHasLink(b0)) << "the second link's member was never moved";
    EXPECT_EQ(overlayRows().size(), 1u);
    mgr.tearDownPortGroups(&cfg, nullptr);
    EXPECT_TRUE(w.hereHasLink(a0));
  });
}

// One manager is used for both refusals, so the second also shows that a refused set-up leaves it
// able to take the next call and still not configured.
TEST(LinuxNetManager, RefusedConfigurationsChangeNothing) {
  VELOMAR_REQUIRE_ROOT();
  isolated([] {
    Folders folders;
    TestManager mgr;
    const struct {
      const char* config;
      const char* line;
    } cases[] = {
        {"", "LinuxNetManager::configure invalid platform config"},
        {R"({"ports":[]})", "LinuxNetManager::configure - no link configuration found"},
    };
    for (const auto& c : cases) {
      PlatformConfig cfg;
      // The empty text stands for a configuration that was never loaded. The other case is valid
      // JSON that has ports but no links, which is refused with a different line.
      if (*c.config) cfg.load(c.config);
      TraceCapture log;
      EXPECT_FALSE(mgr.setupPortGroups(cfg, true)) << c.config;
      EXPECT_TRUE(log.has(c.line)) << c.config;
      EXPECT_FALSE(mgr.isConfigured());
    }
    // The command "test -e" exits with an error when the path is missing, so a result that is not
    // ok means the file was not written.
    EXPECT_FALSE(velomar::test::run({"test", "-e", folders.dir.file("ul_info")}).ok()) << "nothing published";

    // Without a configuration, "platform.json" of the configuration folder.
    TraceCapture log;
    mgr.tearDownPortGroups(nullptr, nullptr);
    EXPECT_EQ(log.count("platform.json invalid!"), 1);
    // Seeded with one row so that a failed load can be told apart from a call that empties or
    // fills the list: the row has to be the only one afterwards.
    std::vector<PortGroupInterfaceInfo> rows{{"keep", "device", 1, "ns"}};
    LinuxNetManager::getPortGroupInterfaces(nullptr, rows);
    EXPECT_EQ(rows.size(), 1u);
    EXPECT_TRUE(log.has("Failed to load platform.json"));
  });
}

// The kernel here has no 8021q: creating a VLAN fails, is logged and skipped.
TEST(LinuxNetManager, VlansAndMtus) {
  VELOMAR_REQUIRE_ROOT();
  isolated([] {
    TestNetns ns("nmvlan");
    // From here on the test runs inside the namespace, so the plain ip commands and the manager's
    // own calls act there. Declared after the namespace object, it is left before that object is
    // destroyed.
    LXNS::ScopedNamespace in(ns.name(), "test");
    auto sh = [](std::vector<std::string> argv) { return velomar::test::run(argv); };
    ASSERT_TRUE(sh({"ip", "link", "add", "e0", "type", "veth", "peer", "name", "e0p"}).ok());
    ASSERT_TRUE(sh({"ip", "link", "add", "e1", "type", "veth", "peer", "name", "e1p"}).ok());
    // Stands for a VLAN already there.
    ASSERT_TRUE(sh({"ip", "link", "add", "e1.9", "type", "veth", "peer", "name", "e1p9"}).ok());
    // Port "a" has a parent without an MTU and a VLAN to be made, "b" a VLAN that exists, "c" a
    // VLAN whose parent is missing and a plain interface that is missing, and "d" a tag out of
    // range. Each must be dealt with without stopping the ones after it.
    PlatformConfig cfg = loaded(R"({"ports":[
      {"label":"a","interfaces":[{"ifname":"e0","mtu":0},{"ifname":"e0.7","vlan":true,"vlan_parent":"e0","vlan_tag":7,"mtu":1400}]},
      {"label":"b","interfaces":[{"ifname":"e1","mtu":9000},{"ifname":"e1.9","vlan":true,"vlan_parent":"e1","vlan_tag":9,"mtu":1300}]},
      {"label":"c","interfaces":[{"ifname":"gone0.3","vlan":true,"vlan_parent":"gone0","vlan_tag":3},{"ifname":"gone1"}]},
      {"label":"d","interfaces":[{"ifname":"e0.70000","vlan":true,"vlan_parent":"e0","vlan_tag":70000}]}]})");
    TraceCapture log;
    // The result is true although several entries cannot be applied: failures of single interfaces
    // are only logged.
    EXPECT_TRUE(LinuxNetManager::createVlans(cfg));
    // A missing link gives -1, which lets the checks below use the same helper to ask whether an
    // interface exists at all.
    auto mtu = [](const std::string& name) {
      Netlink nl;
      Netlink::LinkInfo info;
      return nl.getLinkInfo(name, info) ? static_cast<int>(info.mtu) : -1;
    };
    EXPECT_EQ(mtu("e0"), 1500) << "no mtu: 1500";
    EXPECT_EQ(mtu("e1"), 9000);
    EXPECT_EQ(mtu("e1.9"), 1300) << "an existing VLAN keeps its link and gets its MTU";
    if (mtu("e0.7") < 0) {
      const std::string failed = log.line("could not create VLAN interface");
      EXPECT_TRUE(contains(failed, "interface=e0.7") && contains(failed, "parent=e0") &&
                  contains(failed, "vlan=7") && contains(failed, "errno="))
          << failed;
    } else {
      EXPECT_EQ(mtu("e0.7"), 1400) << "a kernel with 8021q creates it";
    }
    EXPECT_FALSE(contains(log.line("could not set MTU"), "e0.7")) << "no MTU for a VLAN that was not made";
    // The parent is brought up before its VLAN is made, so a missing parent shows itself at this
    // step and under the parent's name.
    EXPECT_TRUE(contains(log.line("could not ifup VLAN parent interface"), "interface=gone0"));
    EXPECT_EQ(mtu("e0.70000"), -1);
    bool tooLarge = false, gone1 = false;
    // Several entries can log the same message, for instance the VLANs with tags 7 and 70000, so
    // every captured line is searched and not just one match.
    for (const auto& l : log.capture.lines) {
      tooLarge = tooLarge || (contains(l.content, "could not create VLAN interface") &&
                              contains(l.content, "vlan=70000"));
      gone1 = gone1 || (contains(l.content, "could not set MTU") && contains(l.content, "ifname=gone1"));
    }
    // Cut down to the 12 bits of a VLAN tag, 70000 would become 368 (70000 - 17 * 4096). The
    // number in the log shows the tag was refused as given.
    EXPECT_TRUE(tooLarge) << "a tag past 4095 is no VLAN of another number";
    EXPECT_TRUE(gone1);
  });
}

// A stop leaves the port groups' namespaces with their members inside: the
// next start sets each member's MTU in the namespace that holds it and
// makes no VLAN again. Another program's namespace is no port group's.
TEST(LinuxNetManager, MembersKeptInAPortGroupsNamespaceGetTheirMtuThere) {
  VELOMAR_REQUIRE_ROOT();
  isolated([] {
    TestNetns host("nmkept");
    LXNS::ScopedNamespace in(host.name(), "test");
    auto sh = [](std::vector<std::string> argv) { return velomar::test::run(argv); };
    // The two namespaces are made in the same way and no group is set up in this test, so only the
    // name can tell the manager that "ovl7" is a port group's and "ovlx" is not.
    for (const char* ns : {"ovl7", "ovlx"}) ASSERT_TRUE(sh({"ip", "netns", "add", ns}).ok());
    ASSERT_TRUE(sh({"ip", "link", "add", "m0", "type", "veth", "peer", "name", "m0p"}).ok());
    // Stands for a VLAN the last run made and moved.
    ASSERT_TRUE(sh({"ip", "link", "add", "e1.9", "type", "veth", "peer", "name", "e1p9"}).ok());
    ASSERT_TRUE(sh({"ip", "link", "add", "x0", "type", "veth", "peer", "name", "x0p"}).ok());
    for (const char* member : {"m0", "e1.9"})
      ASSERT_TRUE(sh({"ip", "link", "set", member, "netns", "ovl7"}).ok());
    ASSERT_TRUE(sh({"ip", "link", "set", "x0", "netns", "ovlx"}).ok());
    PlatformConfig cfg = loaded(R"({"ports":[
      {"label":"a","interfaces":[{"ifname":"m0","mtu":1400},{"ifname":"e1.9","vlan":true,"vlan_parent":"e1","vlan_tag":9,"mtu":1300}]},
      {"label":"b","interfaces":[{"ifname":"x0","mtu":1200}]}]})");
    TraceCapture log;
    EXPECT_TRUE(LinuxNetManager::createVlans(cfg));
    // The interfaces are not in the current namespace, so the MTU is taken from the output of ip.
    // The marker " mtu " is 5 characters long, the number starts right after it, and stoi stops at
    // the blank that follows. A missing interface or marker gives -1.
    auto mtu = [&](const std::string& ns, const std::string& name) {
      const auto r = sh({"ip", "-n", ns, "-o", "link", "show", "dev", name});
      const size_t at = r.out.find(" mtu ");
      return r.ok() && at != std::string::npos ? std::stoi(r.out.substr(at + 5)) : -1;
    };
    EXPECT_EQ(mtu("ovl7", "m0"), 1400);
    EXPECT_EQ(mtu("ovl7", "e1.9"), 1300);
    EXPECT_EQ(mtu("ovlx", "x0"), 1500) << "another program's namespace is left alone";
    // The parent e1 exists nowhere in this test, so an attempt to make e1.9 again would have to
    // log this line.
    EXPECT_FALSE(log.has("could not ifup VLAN parent interface")) << "no VLAN made again";
    EXPECT_FALSE(log.has("could not create VLAN interface"));
    // Only x0 fails. The manager looks for it in the current namespace and in port groups'
    // namespaces, finds it in neither, and reports it like any other missing interface.
    EXPECT_EQ(log.count("could not set MTU"), 1);
    EXPECT_TRUE(contains(log.line("could not set MTU"), "ifname=x0")) << log.line("could not set MTU");
    // These were made by the ip command and have no owning object in the test, so they are deleted
    // by hand.
    for (const char* ns : {"ovl7", "ovlx"}) sh({"ip", "netns", "del", ns});
  });
}

// What a group's configure throws stays with that group.
TEST(LinuxNetManager, FailureOfOneGroupStaysWithIt) {
  VELOMAR_REQUIRE_ROOT();
  isolated([] {
    auto& platform = nmtest::platform();
    TestCache cache("1.2.3.4", kHitLinuxNetManager);
    cache.bypassGateway = true;
    const struct {
      const char* name;
      std::function<void()> fail;
      const char* line;  // null: nothing logged
      const char* error;
      bool dirty;
    } cases[] = {
        {"none", nullptr, nullptr, nullptr, false},
        {"unprovisioned", [] { throw unprovisioned_exception(); },
         "Failed setting up namespace for device port group", "Velomar is unprovisioned", true},
        {"runtime", [] { throw std::runtime_error("ip failed"); },
         "Error setting up namespace for device port group", "ip failed", true},
        {"invalid_argument", [] { throw std::invalid_argument("IPTrie::insert requires a valid prefix"); },
         "Error setting up namespace for device port group", "IPTrie::insert requires a valid prefix", true},
    };
    // Link 3 has a DHCP entry next to a static address, link 4 has no ip_configs at all, so the
    // two show the started and the stopped DHCP client.
    PlatformConfig cfg =
        loaded(R"({"links":[{"id":3,"role":"device","interfaces":["x0"],"docker_container":"c1",
        "ip_configs":[{"proto":"dhcp","addrfam":"ipv4"},{"proto":"static","addrfam":"ipv4","ipaddr":"10.3.0.1/24"}]},
        {"id":4,"role":"span","interfaces":["y0"],"stp":false}]})");
    std::vector<LinkConfig> links;
    cfg.getLinks(links);
    for (const auto& c : cases) {
      // Declared before the manager that is given its address, so it outlives it. Both are made
      // anew for each case, which keeps the recorded calls apart.
      TestDhcp dhcp;
      TestManager mgr(&dhcp);
      std::vector<std::string> dhcpCalls;
      for (const LinkConfig& link : links) {
        // The group is ready-made but empty. Its members, address sets, route sets and container
        // are what setupPortGroup has to fill in from the link.
        auto group = std::make_shared<FakeGroup>(link.getID(), PortGroup::HYBRID,
                                                 "ovl" + std::to_string(link.getID()));
        group->fail = c.fail;
        // Set back for each link, so that the check below speaks for this group alone.
        platform.reapplied = 0;
        TraceCapture log;
        {
          // The manager's mutex is held around setupPortGroup, which works on state that the lock
          // guards. It is released before the group is examined.
          qvl::ScopedLock lock(mgr.mutex);
          ASSERT_NO_THROW(mgr.setupPortGroup(cfg, link, group)) << c.name;
        }
        EXPECT_EQ(group->configured, 1);
        EXPECT_EQ(group->isDirty(), c.dirty) << c.name;
        EXPECT_EQ(platform.reapplied > 0, c.dirty) << c.name << ": a dirty group asks to be applied again";
        if (c.line) {
          const std::string line = log.line(c.line);
          EXPECT_TRUE(contains(line, c.error) && contains(line, "link_id=" + std::to_string(link.getID())))
              << c.name << ": " << line;
        }
        // What the link gave the group.
        qvl::ScopedLock lock(group->mutex);
        // This holds for the failing cases too, so the sets have to be given to the group whether
        // or not its configure then throws. Otherwise a later attempt would have nothing to apply.
        EXPECT_EQ(group->ipSets["_lsi"],
                  pgtest::cidrs({"1.2.3.4/32", std::string(kHitLinuxNetManager) + "/128"}));
        if (link.getID() == 3) {
          EXPECT_EQ(group->members, std::vector<std::string>{"x0"});
          // Only the static entry gives an address. The DHCP entry of the same link adds none here
          // and shows up as a started client instead.
          EXPECT_EQ(group->ipSets["overlay"], pgtest::cidrs({"10.3.0.1/24"}));
          EXPECT_EQ(group->routeSets["_lsi"], netmgr::lsiNeighborRoutes());
          EXPECT_EQ(group->getDockerContainer(), "c1");
          EXPECT_TRUE(group->isBypassGateway) << "the cache's is_bypass_gateway";
          dhcpCalls.push_back("start 3 ovl3 " + group->getTapInterfaceName());
        } else {
          // Counted rather than read with operator[], which would create the very set whose
          // absence is being checked.
          EXPECT_EQ(group->ipSets.count("overlay"), 0u) << "only device links have overlay sets";
          EXPECT_EQ(group->routeSets.count("_lsi"), 0u);
          dhcpCalls.push_back("stop 4");
        }
      }
      // DHCP follows the IPv4 DHCP mark, for groups that configured.
      if (c.fail == nullptr)
        EXPECT_EQ(dhcp.calls, dhcpCalls);
      else
        EXPECT_TRUE(dhcp.calls.empty()) << c.name;
    }
  });
}

// The sources are tried in order: the cache's pair of addresses first, then the device's identity.
// The test goes through a good pair, three broken pairs, no cache and finally an empty cache with
// an identity on disk.
TEST(LinuxNetManager, LsiPrefixesFromCacheElseFromIdentity) {
  VELOMAR_REQUIRE_ROOT();
  isolated([] {
    Folders folders;
    {
      TestCache cache("5.6.7.8", "2001:17::1");
      EXPECT_EQ(localLsiPrefixes(), pgtest::cidrs({"5.6.7.8/32", "2001:17::1/128"}));
    }
    // Each pair has one value that does not parse. The good half must not be used alone: the whole
    // pair is dropped, and since no key file exists yet the result is empty.
    for (const auto& [lsi, hit] : std::vector<std::pair<std::string, std::string>>{
             {"", "2001:17::1"}, {"5.6.7.8", "not a hit"}, {"10.0.0.0/x", "2001:17::1"}}) {
      TestCache cache(lsi, hit);
      EXPECT_TRUE(localLsiPrefixes().empty()) << lsi << " " << hit << ": no identity either";
    }
    EXPECT_TRUE(localLsiPrefixes().empty());
    const std::string key = folders.dir.file("device.key");
    ASSERT_TRUE(velomar::test::run({"openssl", "genrsa", "-out", key, "2048"}).ok());
    auto pub = velomar::test::run({"openssl", "rsa", "-in", key, "-pubout"});
    ASSERT_TRUE(pub.ok());
    std::string escaped;
    // A PEM key has line breaks, which a JSON string cannot hold as they are, so each one becomes
    // a backslash and an n.
    for (char ch : pub.out) escaped += ch == '\n' ? std::string("\\n") : std::string(1, ch);
    folders.dir.write("ha.conf", "{\"pubkey\":\"" + escaped + "\"}");
    const std::vector<IPCidr> identity = DeviceUtils::loadIdentity();
    ASSERT_EQ(identity.size(), 2u);
    TestCache cache("", "");
    // The expected prefixes are rebuilt from the bare addresses, so a prefix length that
    // loadIdentity may carry has no part in the comparison.
    EXPECT_EQ(localLsiPrefixes(),
              (std::vector<IPCidr>{IPCidr(identity[0].address()), IPCidr(identity[1].address())}));
  });
}

// No set-up runs here. The maps are filled by hand so that ids, namespaces and members overlap on
// purpose, which makes the choice between several matching groups visible.
TEST(LinuxNetManager, QueriesOverTheGroups) {
  VELOMAR_REQUIRE_ROOT();
  isolated([] {
    TestDhcp dhcp;
    TestManager mgr(&dhcp);
    auto hybrid = std::make_shared<FakeGroup>(2, PortGroup::HYBRID, "ovl1");
    auto bypass = std::make_shared<FakeGroup>(3, PortGroup::HYBRID_BYPASS, "default");
    auto apps = std::make_shared<FakeGroup>(6, PortGroup::APP_TAP, "default");
    hybrid->addInterface("eth1");
    bypass->addInterface("eth1");
    bypass->addInterface("eth0");
    apps->setDockerContainer("web");
    {
      qvl::ScopedLock lock(mgr.mutex);
      // Inserted from the highest id down, while the lists and lookups below are expected from the
      // lowest id up.
      mgr.portGroups = {{6, apps}, {3, bypass}, {2, hybrid}};
      // The index is kept per group and leads from a device's private prefix to its public one.
      // Groups 2 and 6 share the same private /24, and group 3 has the /16 around it.
      mgr.deviceAddrIndex[2].insert(IPCidr(std::string("10.1.0.0/24")), IPCidr(std::string("172.16.0.0/24")));
      mgr.deviceAddrIndex[6].insert(IPCidr(std::string("10.1.0.0/24")), IPCidr(std::string("172.17.0.0/24")));
      mgr.deviceAddrIndex[3].insert(IPCidr(std::string("10.1.0.0/16")), IPCidr(std::string("172.18.0.0/16")));
    }

    EXPECT_EQ(mgr.getAllOverlayPortGroups(false), (std::vector<int>{2, 6}));
    EXPECT_EQ(mgr.getAllOverlayPortGroups(true), (std::vector<int>{2, 3, 6}));
    EXPECT_EQ(mgr.getNamespace("eth1"), "ovl1") << "lowest id first";
    EXPECT_EQ(mgr.getNamespace("eth0"), "default");
    // Groups 3 and 6 both use "default", and the lower id is returned.
    EXPECT_EQ(mgr.getPortGroupByNetNS("default"), bypass);
    EXPECT_EQ(mgr.getPortGroupByNetNS("ovl9"), nullptr);
    // Given a value beforehand because the call must overwrite it on success and empty it when no
    // group has a container, as the second call below checks.
    std::string ns = "stale";
    EXPECT_TRUE(mgr.getLanProcNetNS(ns));
    EXPECT_EQ(ns, "default");
    apps->setDockerContainer("");
    EXPECT_FALSE(mgr.getLanProcNetNS(ns));
    EXPECT_EQ(ns, "");
    // Group 3 is missing although its /16 contains this /24: the lookup asks for the same prefix
    // and does not search for a covering one.
    EXPECT_EQ(mgr.getPortGroupsForDevice(IPCidr(std::string("10.1.0.0/24"))), (std::vector<int>{2, 6}));
    EXPECT_EQ(mgr.getPortGroupsForDevice(IPCidr(std::string("10.1.0.0/25"))), std::vector<int>{})
        << "exact only";
    EXPECT_EQ(mgr.getPortGroupsForDevice(IPCidr()), std::vector<int>{});
    std::shared_ptr<PortGroup> out = apps;
    EXPECT_FALSE(mgr.getPortGroup(4, out));
    EXPECT_EQ(out, apps) << "left unchanged";
    EXPECT_TRUE(mgr.getPortGroup(3, out));
    EXPECT_EQ(out, bypass);
    std::vector<std::shared_ptr<PortGroup>> all{apps};
    EXPECT_TRUE(mgr.getPortGroups(all));
    // The list went in with one entry and the manager has three groups, so they are appended and
    // what was there is kept.
    EXPECT_EQ(all.size(), 4u);

    DHCPClient::Binding binding;
    EXPECT_FALSE(mgr.getDHCPBinding(2, binding)) << "no lease";
    dhcp.lease = IPCidr(std::string("10.1.0.9/24"));
    EXPECT_TRUE(mgr.getDHCPBinding(2, binding));
    EXPECT_EQ(binding.address, dhcp.lease);
    // This manager was made without a DHCP client, and the query has to answer false in that case
    // rather than use one.
    TestManager without;
    EXPECT_FALSE(without.getDHCPBinding(2, binding));

    // Tear-down stops each group's DHCP client and goes on past a group
    // that cannot be undone, whatever it throws.
    hybrid->failTeardown = [] { throw std::logic_error("stuck"); };
    bypass->failTeardown = [] { throw std::runtime_error("busy"); };
    TraceCapture log;
    PlatformConfig cfg = loaded(R"({"links":[]})");
    mgr.tearDownPortGroups(&cfg, nullptr);
    // The stop for group 3 comes after group 2 has thrown, and the stop for group 6 after both, so
    // a failure ends only the work on its own group.
    EXPECT_EQ(dhcp.calls, (std::vector<std::string>{"stop 2", "stop 3", "stop 6"}));
    EXPECT_EQ(hybrid->tornDown + bypass->tornDown + apps->tornDown, 3);
    EXPECT_EQ(log.count("Error tearing down namespace for device port group"), 2);
    EXPECT_TRUE(mgr.getAllOverlayPortGroups(true).empty());
  });
}

// With no groups in the manager, every answer has to come from platform.json in the configuration
// folder.
TEST(LinuxNetManager, InterfaceRolesFromPlatformJson) {
  VELOMAR_REQUIRE_ROOT();
  isolated([] {
    Folders folders;
    TestManager mgr;  // no groups: the platform feature finds none
    folders.dir.write("platform.json", R"({
      "ports":[{"label":"a","interfaces":[{"ifname":"eth0"},{"ifname":"eth1"},{"ifname":"hip1"},{"ifname":"eth9"}]}],
      "links":[{"id":2,"role":"device","agent_tunnel":true,"l3_only":true,"interfaces":["eth1"]},
               {"id":3,"role":"shared","interfaces":["eth0","eth5"]},
               {"id":4,"role":"disabled","interfaces":["eth9"]}]})");
    const struct {
      const char* ifname;
      int id;
      const char* role;
    } cases[] = {
        {"eth1", 2, "device"},     {"hip1", 2, "device"},    {"eth0", 3, "shared"},
        {"underlay", 3, "shared"}, {"eth9", -1, "disabled"}, {"eth7", 0, "unchanged"},
    };
    // The interface hip1 is in no link's list, yet it is answered with link 2, the one with
    // agent_tunnel. The name "underlay" belongs to link 3, which has two members. A disabled link
    // gives -1 with its role, and a name found nowhere gives 0 and leaves the caller's string
    // alone.
    for (const auto& c : cases) {
      std::string role = "unchanged";
      EXPECT_EQ(mgr.getPortGroupByInterface(c.ifname, role), c.id) << c.ifname;
      EXPECT_EQ(role, c.role) << c.ifname;
    }
    std::string role;
    EXPECT_TRUE(mgr.getPortGroupRole(3, role));
    EXPECT_EQ(role, "shared");
    // Link 4 is disabled by its role, not by a flag. The lookup fails and the string keeps the
    // value of the earlier call.
    EXPECT_FALSE(mgr.getPortGroupRole(4, role)) << "disabled links are no rows";
    EXPECT_EQ(role, "shared");
  });
}

TEST(LinuxNetManager, TablesReadBackThroughTheStatisticsStore) {
  VELOMAR_REQUIRE_ROOT();
  inWorld([](NsWorld&) {
    Folders folders;
    nmtest::platform();
    TestManager mgr;
    PlatformConfig cfg = loaded(R"({"links":[{"id":1,"role":"shared"}]})");
    {
      // Something to publish, so that the call below would have a row to write if it tried.
      qvl::ScopedLock lock(mgr.mutex);
      mgr.deviceMap.insert(IPCidr(std::string("10.70.0.0/24")), DeviceMappingInfo());
    }
    mgr.publish();  // no table before the first set-up: nothing to publish into
    {
      qvl::ScopedLock lock(mgr.mutex);
      // Emptied again, since the entry would otherwise be published as a third row next to the two
      // counted below.
      mgr.deviceMap.clear();
    }
    ASSERT_TRUE(mgr.setupPortGroups(cfg, false));

    tmstat::SubscriptionSegment view = tmstat::Singleton::getSubscriptionSegment("public");
    const struct {
      const char* table;
      // The columns of ".overlay" add up to exactly 132 bytes. Those of "device_map" end at 437 +
      // 256 = 693, and the row is padded to 696, the next multiple of 8, for its 8-byte id.
      uint32_t rowSize;
      std::vector<std::tuple<const char*, uint32_t, uint32_t, uint32_t>> cols;  // name, size, offset, type
    } layouts[] = {
        {".overlay",
         132,
         {{"id", 4, 0, TMCOL_TYPE_UNSIGNED},
          {"index", 4, 4, TMCOL_TYPE_UNSIGNED},
          {"ns", 48, 8, TMCOL_TYPE_TEXT},
          {"role", 12, 56, TMCOL_TYPE_TEXT},
          {"interfaces", 64, 68, TMCOL_TYPE_TEXT}}},
        {"device_map",
         696,
         {{"id", 8, 0, TMCOL_TYPE_SIGNED},
          {"public_ip", 50, 8, TMCOL_TYPE_TEXT},
          {"private_ip", 50, 58, TMCOL_TYPE_TEXT},
          {"ident", 256, 108, TMCOL_TYPE_TEXT},
          {"port_groups", 64, 364, TMCOL_TYPE_TEXT},
          {"nat_bcast", 1, 428, TMCOL_TYPE_UNSIGNED},
          {"bypass", 1, 429, TMCOL_TYPE_UNSIGNED},
          {"mac_lockdown", 1, 430, TMCOL_TYPE_UNSIGNED},
          {"mac", 6, 431, TMCOL_TYPE_HEX},
          {"port_forwards", 256, 437, TMCOL_TYPE_TEXT}}},
    };
    for (const auto& l : layouts) {
      // Starts at 0, so a table that cannot be found fails the comparison and does not pass with a
      // leftover size.
      uint32_t rowSize = 0;
      tmstat_table_row_size(view.getSegment(), l.table, &rowSize);
      EXPECT_EQ(rowSize, l.rowSize) << l.table;
      const tmcol* cols = nullptr;
      unsigned ncols = 0;
      tmstat_table_info(view.getSegment(), l.table, &cols, &ncols);
      // Asserted, not just expected, because the loop below indexes both lists by this count.
      ASSERT_EQ(ncols, l.cols.size()) << l.table;
      for (unsigned i = 0; i < ncols; ++i) {
        const auto& [name, size, offset, type] = l.cols[i];
        EXPECT_STREQ(cols[i].name, name);
        EXPECT_EQ(cols[i].size, size) << name;
        EXPECT_EQ(cols[i].offset, offset) << name;
        EXPECT_EQ(cols[i].type, type) << name;
        EXPECT_EQ(cols[i].rule, TMCOL_RULE_KEY) << name;
      }
    }

    // This device fills its row to the limit: the 256-character name takes the whole "ident"
    // column, all three flags are set, and there are several groups and port forwards.
    DeviceMappingInfo full(41, IPCidr(std::string("10.50.0.0/24")), IPCidr(std::string("192.168.7.0/24")),
                           std::string(256, 'i'), true);
    full.bypass = true;
    full.mac_lockdown = true;
    full.mac = MACAddress(std::string("02:00:00:aa:bb:cc"));
    full.port_groups = {2, 10};
    full.port_forwards[PortForwardSource(IPAddress(std::string("10.50.0.1")), "tcp", 8080)] = 80;
    full.port_forwards[PortForwardSource(IPAddress(std::string("10.50.0.1")), "udp", 53)] = 5353;
    DeviceMappingInfo odd(42, IPCidr(), IPCidr(std::string("fd00:7::5/128")), "dev42", false);
    // Each id takes 6 characters with its comma and blank. Eight take 48, and the 13 characters of
    // "... (22 more)" bring that to 61 of the 64 in the column. With a ninth the text would need
    // 67.
    for (int g = 0; g < 30; ++g) odd.port_groups.push_back(1000 + g);
    {
      qvl::ScopedLock lock(mgr.mutex);
      mgr.deviceMap.insert(full.public_ip, full);
      // The entry's own public prefix is invalid, so it is stored under a valid key. The row takes
      // its text from the entry, not from that key.
      mgr.deviceMap.insert(IPCidr(std::string("10.60.0.42/32")), odd);
    }
    mgr.publish();
    mgr.publish();  // republished, not doubled
    auto rows = deviceMapRows();
    ASSERT_EQ(rows.size(), 2u);
    const auto& r = rows[41];
    EXPECT_EQ(textLinuxNetManager(r.public_ip, 50), "10.50.0.0/24");
    EXPECT_EQ(textLinuxNetManager(r.private_ip, 50), "192.168.7.0/24");
    EXPECT_EQ(std::string(r.ident, 256), std::string(256, 'i')) << "a full column has no terminator";
    EXPECT_EQ(textLinuxNetManager(r.port_groups, 64), "2, 10");
    // Each flag is expected as 0 or 1, so a sum of 3 means all of them are set.
    EXPECT_EQ(r.nat_bcast + r.bypass + r.mac_lockdown, 3);
    EXPECT_EQ(MACAddress(r.mac).toString(), "02:00:00:aa:bb:cc");
    EXPECT_EQ(textLinuxNetManager(r.port_forwards, 256), "10.50.0.1 tcp/8080->80, 10.50.0.1 udp/53->5353");
    const auto& o = rows[42];
    EXPECT_EQ(textLinuxNetManager(o.public_ip, 50), "") << "an invalid prefix leaves the column empty";
    EXPECT_EQ(textLinuxNetManager(o.private_ip, 50), "fd00:7::5/128");
    EXPECT_EQ(textLinuxNetManager(o.ident, 256), "dev42");
    // 30 ids of 4 digits: 8 fit with the note of the 22 left out.
    EXPECT_EQ(textLinuxNetManager(o.port_groups, 64),
              "1000, 1001, 1002, 1003, 1004, 1005, 1006, 1007, ... (22 more)");

    // A 48-character namespace fills its column; 20 members of 5 characters
    // leave 13 out.
    const std::string ns48(48, 'n');
    auto fake = std::make_shared<FakeGroup>(1009, PortGroup::HYBRID, ns48);
    std::string members;
    // Quoted and separated by commas for the JSON list. In the column a member takes 7 characters
    // with its separator: seven take 49, the 13-character note makes 62, and an eighth would need
    // 69 of the 64.
    for (int i = 0; i < 20; ++i)
      members += std::string(i ? "," : "") + "\"m" + std::to_string(1000 + i) + "\"";
    JsonHash link;
    // The role has 15 characters and its column 12, so it is cut. Unlike a list of members or
    // groups, a cut text gets no note of what was left out.
    ASSERT_TRUE(JsonUtil::parse(R"({"role":"device-and-more","interfaces":[)" + members + "]}", link));
    // The row is added directly and the group is not put into the manager's map, so this covers
    // only how a group and a link become columns.
    mgr.addOverlayRow(LinuxNetManager::ovl_stat(fake, LinkConfig(&link)));
    auto ovl = overlayRows();
    ASSERT_EQ(ovl.count(1009), 1u);
    EXPECT_EQ(ovl[1009].index, static_cast<uint32_t>(fake->getPortGroupIndex()));
    EXPECT_EQ(std::string(ovl[1009].ns, 48), ns48);
    EXPECT_EQ(std::string(ovl[1009].role, 12), "device-and-m");
    EXPECT_EQ(textLinuxNetManager(ovl[1009].interfaces, 64),
              "m1000, m1001, m1002, m1003, m1004, m1005, m1006, ... (13 more)");

    // A set-up empties the table and publishes it again.
    ASSERT_TRUE(mgr.setupPortGroups(cfg, false));
    EXPECT_EQ(deviceMapRows().size(), 2u);
    mgr.tearDownPortGroups(&cfg, nullptr);
    EXPECT_EQ(deviceMapRows().size(), 2u) << "tear-down leaves the device map";
  });
}

// Needs neither root nor a namespace, as the names are worked out from the configuration alone.
TEST(LinuxNetManager, UnderlayBridgeNames) {
  PlatformConfig cfg = loaded(R"({
    "ports":[{"label":"a","type":"wired","interfaces":[{"ifname":"eth0"},{"ifname":"eth1"},{"ifname":"eth2"},
                                                      {"ifname":"eth3"},{"ifname":"eth4"}]},
             {"label":"c","type":"cell","interfaces":[{"ifname":"wwan0"}]}],
    "links":[{"id":1,"role":"shared","bypass":true,"interfaces":["eth0"]},
             {"id":2,"role":"shared","interfaces":["eth1","eth2"]},
             {"id":3,"role":"shared","interfaces":["eth3"]},
             {"id":4,"role":"shared","bypass":true,"interfaces":["wwan0"]},
             {"id":5,"role":"shared","bypass":true,"l3_only":true,"interfaces":["eth4"]},
             {"id":6,"role":"device","bypass":true,"interfaces":["eth5","eth6"]}]})");
  std::vector<LinkConfig> links;
  cfg.getLinks(links);
  // In link order: bypass gives a bridge even for one member, two members give one without bypass,
  // and a single member without bypass gives none. The cellular bypass link is again plain
  // "underlay" and does not continue the wired numbering. An l3_only link has no bridge, nor has a
  // device link, even with bypass and two members.
  const std::vector<std::string> names{"underlay", "underlay2", "", "underlay", "", ""};
  for (size_t i = 0; i < links.size(); ++i) {
    EXPECT_EQ(LinuxNetManager::underlayBridgeInterfaceName(cfg, links[i]), names[i]) << "link " << i + 1;
    // Without groups (no platform feature) the bridge is the underlay bridge.
    EXPECT_EQ(LinuxNetManager::bridgeInterfaceName(cfg, links[i]), names[i]) << "link " << i + 1;
    EXPECT_EQ(LinuxNetManager::tapDeviceName(cfg, links[i], -1), "");
    EXPECT_EQ(LinuxNetManager::overlayNamespace(cfg, links[i], -1), "");
  }
}

// A write of "ul_info" that fails keeps the previous file and leaves no
// temporary file behind.
TEST(LinuxNetManager, FailedUlInfoWritesKeepThePreviousFile) {
  VELOMAR_REQUIRE_ROOT();
  isolated([] {
    TempDir dir("ulinfo");
    // A folder below the temporary one, because a file system is mounted over it later and has to
    // be removed again without touching the rest.
    const std::string state = dir.file("state");
    ASSERT_EQ(::mkdir(state.c_str(), 0755), 0);
    ScopedEnv env("QVL_STATE_DIR", state.c_str());
    DeviceUtils::resetPaths();
    PlatformConfig cfg = loaded(R"({"links":[{"id":3,"name":"wan","role":"shared","interfaces":["eth0"]}]})");
    TestManager mgr;
    mgr.writeState(cfg);
    const std::string previous = slurpLinuxNetManager(state + "/ul_info");
    // The type is empty because the configuration has no ports, so nothing says what eth0 is.
    // Without ip_configs there are no address lines either.
    EXPECT_EQ(previous, "3.type=\n3.name=\"wan\"\n3.ifnames=eth0\n3.bypass=0\n");

    // A full file system: the temporary file is made but cannot be written.
    ASSERT_EQ(::mount("tmpfs", state.c_str(), "tmpfs", 0, "size=16k"), 0);
    std::ofstream(state + "/ul_info") << previous;
    {
      std::ofstream filler(state + "/filler");
      const std::string block(4096, 'x');
      // Up to 256 KiB are offered, far more than fits. The flush after each block makes the stream
      // fail as soon as the space is gone, which ends the loop.
      for (int i = 0; i < 64 && filler; ++i) filler << block << std::flush;
    }
    TraceCapture log;
    // The name alone is 20000 bytes, more than the whole file system holds, so the write cannot
    // succeed in whatever room is left.
    PlatformConfig bigger = loaded(R"({"links":[{"id":3,"name":")" + std::string(20000, 'w') +
                                   R"(","role":"shared","interfaces":["eth0"]}]})");
    mgr.writeState(bigger);
    EXPECT_TRUE(contains(log.line("Problem writing state file"), "ul_info"));
    EXPECT_EQ(slurpLinuxNetManager(state + "/ul_info"), previous);
    auto listing = velomar::test::run({"ls", "-A", state});
    // The option -A also lists names that begin with a dot, so a leftover temporary file would
    // show under any name.
    EXPECT_EQ(listing.out, "filler\nul_info\n") << "no temporary file left";
    // Unmounted before the temporary folder is removed, as a folder with a file system mounted on
    // it cannot be deleted.
    ASSERT_EQ(::umount(state.c_str()), 0);

    // No state folder: no temporary file can be made.
    ScopedEnv gone("QVL_STATE_DIR", dir.file("missing").c_str());
    DeviceUtils::resetPaths();
    // The earlier failure's lines are dropped, so the line looked for next can only come from the
    // write without a folder.
    log.clear();
    mgr.writeState(cfg);
    EXPECT_TRUE(contains(log.line("error creating temporary file"), "missing/ul_info"));
    DeviceUtils::resetPaths();
  });
}

}  // namespace

namespace {

// The Bypass feature as resolvedIP asks it.
class TestBypass : public BypassFeaturePluggable {
 public:
  // Both answers come from plain fields, so a test can change them between two calls of
  // resolvedIP.
  bool haveLocalBypass() override { return local; }
  long getActiveGateway() override { return gateway; }
  bool local = false;
  long gateway = 0;
};

// The feature is made and registered on the first call, and later calls return the same object.
// Its fields therefore keep their values from one user to the next, and a test has to set them
// before it starts and put them back afterwards.
TestBypass& bypassFeature() {
  static TestBypass* feature = [] {
    auto* f = new TestBypass;  // features live to exit
    f->setRegistred();
    return f;
  }();
  return *feature;
}

// An overlay group with addresses on its primary interface.
class OverlayGroup : public FakeGroup {
 public:
  using FakeGroup::FakeGroup;
  // Only the IPv4 address is filled in. This lets the tests tell a route that gets the group's
  // address as its source from an IPv6 route that has none to use.
  InterfaceInfo getPrimaryInterface() const override {
    InterfaceInfo i("ovl", MACAddress());
    i.addr4 = IPCidr(std::string("192.168.5.1/24"));
    return i;
  }
};

// The same name is resolved in turn with no way to bypass, with a bypass group, with a configure
// that fails and with a backhaul gateway. Routes go to the overlay group and device entries go to
// the device map, and both are checked after each step.
TEST(LinuxNetManagerEvents, ResolvedBypassAddressesRouteAndMap) {
  VELOMAR_REQUIRE_ROOT();
  inWorld([](NsWorld&) {
    Folders folders;
    nmtest::platform().reapplied = 0;
    TestBypass& bypass = bypassFeature();
    bypass.gateway = 0;
    bypass.local = false;
    TestManager mgr;
    // Only for the "device_map" table; the groups are the test's own.
    ASSERT_TRUE(mgr.setupPortGroups(loaded(R"({"links":[{"id":1,"role":"shared"}]})"), false));
    {
      qvl::ScopedLock lock(mgr.mutex);
      // The set-up made a placeholder group, since its only link is shared. It is removed so that
      // the routes reach no group other than the test's own.
      mgr.portGroups.clear();
    }
    auto overlay = std::make_shared<OverlayGroup>(2, PortGroup::HYBRID, "ovl2");
    TraceCapture log;
    const std::set<IPAddress> addrs = {IPAddress(std::string("198.51.100.7")),
                                       IPAddress(std::string("2001:db8::7"))};

    // No bypass group and no backhaul gateway: nothing to steer to.
    {
      qvl::ScopedLock lock(mgr.mutex);
      mgr.portGroups.emplace(2, overlay);
    }
    mgr.resolvedIP({}, "files.example", true);
    EXPECT_TRUE(log.has("addResolvedIP: no bypass PG or backhaul bypass configured"));
    EXPECT_EQ(overlay->configured, 0);

    auto bypassGroup = std::make_shared<FakeGroup>(5, PortGroup::L3_BYPASS, "default");
    // Someone else's entry at one of the addresses stays.
    DeviceMappingInfo other(12, IPCidr(std::string("2001:db8::7/128")),
                            IPCidr(std::string("2001:db8::7/128")), "other.example", false);
    {
      qvl::ScopedLock lock(mgr.mutex);
      mgr.portGroups.emplace(5, bypassGroup);
      // The id under which the name is listed in the device map. The rows below are looked up by
      // it.
      mgr.bypassHostIds["files.example"] = 77;
      mgr.deviceMap.insert(other.public_ip, other);
    }
    log.clear();
    mgr.resolvedIP(addrs, "files.example", true);

    std::vector<Route> routes;
    {
      qvl::ScopedLock lock(overlay->mutex);
      routes = overlay->routeSets["files.example"];
    }
    // One route for each address, including the IPv6 one: the foreign entry in the device map
    // holds back a second entry but not the route.
    ASSERT_EQ(routes.size(), 2u);
    bool saw4 = false, saw6 = false;
    for (const Route& r : routes) {
      if (r.addressFamily() == AF_INET) {
        saw4 = true;
        EXPECT_EQ(r.getTargetStr(), "198.51.100.7/32");
        EXPECT_EQ(r.getNextHopStr(), "127.1.1.1");
        // The /24 of the group's address is dropped, as a route's source is a single address.
        EXPECT_EQ(r.getSrcIPStr(), "192.168.5.1") << "the group's own address as source";
      } else {
        saw6 = true;
        EXPECT_EQ(r.getNextHop(), IPAddress(std::string("::ffff:127.1.1.1")));
        EXPECT_FALSE(r.getSrcIP().isValid()) << "no IPv6 address on the primary interface";
      }
    }
    EXPECT_TRUE(saw4 && saw6);
    EXPECT_EQ(overlay->configured, 1);
    EXPECT_EQ(bypassGroup->configured, 0) << "bypass groups get no local routes";
    {
      qvl::ScopedLock lock(bypassGroup->mutex);
      EXPECT_EQ(bypassGroup->routeSets.count("files.example"), 0u);
    }
    EXPECT_TRUE(log.has("Injecting local route for bypass destination"));

    auto rows = deviceMapRows();
    // The name gets a row for its IPv4 address only, because the IPv6 address is already taken by
    // entry 12. The port_groups column names 5, the bypass group the traffic leaves by, not the
    // overlay group that got the route.
    ASSERT_EQ(rows.count(77), 1u);
    EXPECT_EQ(textLinuxNetManager(rows[77].public_ip, 50), "198.51.100.7/32");
    EXPECT_EQ(textLinuxNetManager(rows[77].port_groups, 64), "5");
    EXPECT_EQ(rows[77].bypass, 1);
    ASSERT_EQ(rows.count(12), 1u);
    EXPECT_EQ(textLinuxNetManager(rows[12].ident, 256), "other.example");

    // Failing configure: dirty, and a later retry asked for.
    overlay->fail = [] { throw std::runtime_error("boom"); };
    mgr.resolvedIP(addrs, "files.example", false);
    EXPECT_TRUE(log.has("Error setting bypass route"));
    EXPECT_TRUE(overlay->isDirty());
    EXPECT_GE(nmtest::platform().reapplied, 1);
    {
      qvl::ScopedLock lock(overlay->mutex);
      EXPECT_TRUE(overlay->routeSets["files.example"].empty()) << "the set stays recorded";
    }
    rows = deviceMapRows();
    EXPECT_EQ(rows.count(77), 0u) << "removed with its name";
    EXPECT_EQ(rows.count(12), 1u);

    // Backhaul: entries name no port group.
    bypass.gateway = 3;
    overlay->fail = nullptr;
    mgr.resolvedIP({IPAddress(std::string("198.51.100.8"))}, "files.example", true);
    rows = deviceMapRows();
    ASSERT_EQ(rows.count(77), 1u);
    EXPECT_EQ(textLinuxNetManager(rows[77].port_groups, 64), "");
    // The feature object is shared by the whole process, so the gateway must not stay set.
    bypass.gateway = 0;
  });
}

// An address is kept under a name in one group's ipSets, and each change configures that group at
// once. The checks follow what remains in the set and how the group is marked when that configure
// fails.
TEST(LinuxNetManagerEvents, MiscAddresses) {
  VELOMAR_REQUIRE_ROOT();
  inWorld([](NsWorld&) {
    nmtest::platform().reapplied = 0;
    TestManager mgr;
    auto group = std::make_shared<FakeGroup>(3, PortGroup::HYBRID, "ovl3");
    {
      qvl::ScopedLock lock(mgr.mutex);
      mgr.portGroups.emplace(3, group);
    }
    TraceCapture log;
    mgr.addMiscIP("vip", IPCidr(std::string("10.9.9.9/32")), 4);
    EXPECT_TRUE(log.capture.lines.empty()) << "no such group: nothing, not even a line";

    mgr.addMiscIP("vip", IPCidr(std::string("10.9.9.9/32")), 3);
    {
      qvl::ScopedLock lock(group->mutex);
      ASSERT_EQ(group->ipSets["vip"].size(), 1u);
      EXPECT_EQ(group->ipSets["vip"][0].toString(), "10.9.9.9/32");
    }
    EXPECT_EQ(group->configured, 1);
    EXPECT_FALSE(group->isDirty());

    // Unlike setupPortGroup, which marks a group dirty for this exception, the misc calls only log
    // it. The flag stays false and no new attempt is asked for, whereas the runtime_error below
    // does both.
    group->fail = [] { throw unprovisioned_exception(); };
    group->setDirty(false);
    mgr.removeMiscIP("vip", 3);
    {
      qvl::ScopedLock lock(group->mutex);
      // The set is emptied even though the configure after it failed, so the next successful one
      // applies the removal.
      EXPECT_TRUE(group->ipSets["vip"].empty());
    }
    EXPECT_TRUE(log.has("Failed setting up namespace for device port group"));
    EXPECT_FALSE(group->isDirty()) << "left as it was";
    EXPECT_EQ(nmtest::platform().reapplied, 0);

    group->fail = [] { throw std::runtime_error("boom"); };
    mgr.addMiscIP("vip", IPCidr(std::string("10.9.9.9/32")), 3);
    EXPECT_TRUE(log.has("Error setting up namespace for device port group"));
    EXPECT_TRUE(group->isDirty());
    EXPECT_EQ(nmtest::platform().reapplied, 1);
  });
}

// The cache as the discovery reads it, and what reaches the manager.
class DiscoveryCache : public TestCache {
 public:
  DiscoveryCache() : TestCache("1.2.3.4", kHitLinuxNetManager) {}
  // True only for this one key and only on a channel whose name contains "attributes", so a lookup
  // in another place reads as switched off.
  bool getBoolValue(const std::string& channel, const std::string& key) override {
    return key == "device_auto_detect" && autoDetect && contains(channel, "attributes");
  }
  // The groups on which unknown devices may be reported. Any other key gives an empty list.
  std::vector<long> getNumberArray(const std::string&, const std::string& key) override {
    return key == "device_auto_detect_pgs" ? pgs : std::vector<long>{};
  }
  void publishDeviceEvents(const JsonHash& event) override { events.push_back(event.toString()); }
  void publishMaclockdownViolation(long id, const std::string& ip, const std::string& mac) override {
    violations.push_back(std::to_string(id) + " " + ip + " " + mac);
  }
  bool autoDetect = true;
  std::vector<long> pgs;
  std::vector<std::string> events, violations;
};

TEST(LinuxNetManagerEvents, DiscoveryAndLockDownReports) {
  VELOMAR_REQUIRE_ROOT();
  inWorld([](NsWorld&) {
    DiscoveryCache cache;
    TestManager mgr;
    // Its primary address is in the same /24 as the devices below, while the link-local case lies
    // outside it.
    auto group = std::make_shared<OverlayGroup>(4, PortGroup::HYBRID, "ovl4");
    {
      qvl::ScopedLock lock(mgr.mutex);
      mgr.portGroups.emplace(4, group);
    }
    // Discovery is given the group's index, not its id. The events carry the id, 4, so the manager
    // has to translate between them.
    const int index = group->getPortGroupIndex();
    // A known device without a MAC on record, and one with a locked MAC.
    DeviceMappingInfo known(31, IPCidr(std::string("10.40.0.31/32")), IPCidr(std::string("192.168.5.31/32")),
                            "cam", false);
    DeviceMappingInfo locked(32, IPCidr(std::string("10.40.0.32/32")), IPCidr(std::string("192.168.5.32/32")),
                             "door", false);
    locked.mac = MACAddress(std::string("02:00:00:00:00:32"));
    {
      qvl::ScopedLock lock(mgr.mutex);
      // Both maps are needed: the index leads from the private address seen on group 4 to the
      // public prefix, and that prefix is the key under which the device itself is stored.
      for (const auto* d : {&known, &locked}) {
        mgr.deviceMap.insert(d->public_ip, *d);
        mgr.deviceAddrIndex[4].insert(d->private_ip, d->public_ip);
      }
    }
    TraceCapture log;

    struct Case {
      const char* name;
      int index;
      const char* ip;
      bool autoDetect;
      std::vector<long> pgs;
      std::vector<std::string> expect;  // parts of the one event; empty: no event
    } cases[] = {
        {"invalid address", index, "not-an-ip", true, {4}, {}},
        {"index 0 only warns", 0, "192.168.5.77", true, {4}, {}},
        {"auto-detection off", index, "192.168.5.31", false, {4}, {}},
        {"a locked device is not discovered", index, "192.168.5.32", true, {4}, {}},
        {"link-local", index, "169.254.1.1", true, {4}, {}},
        {"known device on any group",
         index,
         "192.168.5.31",
         true,
         {},
         {"\"device_id\":31", "\"port_group_id\":4", "\"event_type\":\"discovery\""}},
        {"unknown device, group not listed", index, "192.168.5.77", true, {9}, {}},
        {"unknown device, group listed", index, "192.168.5.77", true, {4}, {"\"ip\":\"192.168.5.77\""}},
        {"no such index: group 0", 999, "192.168.5.77", true, {0}, {"\"iface\":\"eth9\""}},
    };
    // A known device is reported even when no group is listed, an unknown one only when its group
    // is. An index that matches no group counts as group 0, so the last case is reported because 0
    // is in its list.
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      cache.events.clear();
      cache.autoDetect = c.autoDetect;
      cache.pgs = c.pgs;
      mgr.publishDeviceDiscovery(c.index, "eth9", "", "02:00:00:00:00:77", c.ip);
      if (c.expect.empty()) {
        // The message reads the first event, which is fine for an empty list because the streamed
        // part is evaluated only when the expectation fails.
        EXPECT_TRUE(cache.events.empty()) << cache.events.front();
        continue;
      }
      ASSERT_EQ(cache.events.size(), 1u);
      for (const auto& part : c.expect) EXPECT_TRUE(contains(cache.events[0], part)) << cache.events[0];
      // With no matching group there is neither a group id nor an index in which to look for the
      // device, so both fields are left out and not sent as 0.
      if (c.index == 999) {
        EXPECT_FALSE(contains(cache.events[0], "port_group_id"));
        EXPECT_FALSE(contains(cache.events[0], "device_id"));
      }
    }
    EXPECT_TRUE(log.has("No port group found for device activity"));

    // Neither id 0 nor id 77 belongs to a device in the map, so nothing is published for either.
    mgr.publishMaclockdownViolation(0, "", "02:00:00:00:00:99");
    mgr.publishMaclockdownViolation(77, "", "02:00:00:00:00:99");
    EXPECT_TRUE(cache.violations.empty());
    mgr.publishMaclockdownViolation(32, "ignored", "02:00:00:00:00:99");
    // The address passed in is not used. The report carries the device's public address from the
    // map, without its prefix length.
    EXPECT_EQ(cache.violations, (std::vector<std::string>{"32 10.40.0.32 02:00:00:00:00:99"}));
  });
}

// The device-agility feature's view of DHCP bindings.
class DhcpAgile : public AgileDevicesFeaturePluggable {
 public:
  // Registers itself on construction, so the object is in that state before it is put in place
  // under its name.
  DhcpAgile() { setRegistred(); }
  void overlayDHCPEvent(const DHCPClient::Binding& binding) override {
    seen.push_back(std::to_string(binding.portGroupId) + " " + binding.address.toString());
  }
  std::vector<std::string> seen;
};

// The client the manager's constructor makes gets handleDHCPEvent as its
// callback. Each event reconfigures the groups at once; the agility feature
// hears of a burst once, 2 s after its last event, with the first binding.
TEST(LinuxNetManagerEvents, DhcpBindingsReconfigureTheGroupsAndReachDeviceAgilityOnce) {
  velomar::test::ManualClock clock;
  velomar::test::ScopedClock scoped(clock);
  M2MsgHandler& handler = *M2MsgHandler::getInstance();
  // Takes out whatever is already queued in the process-wide handler, so that the idle passes
  // below handle only this test's jobs.
  cacheupdatetest::QueuedMessages::take(handler);
  DhcpAgile agile;
  // Declared after the feature it points to, so the registration ends before the feature is
  // destroyed.
  velomar::test::RegisteredFeature registered{"AgileDevices", &agile};
  nmtest::platform().reconfigured.clear();

  TestDhcp client;
  DHCPClient::Callback callback;
  // The manager gets a factory here in place of a client. The test keeps a copy of the callback to
  // play the client's part later, and returns an object on its own stack, so the manager must not
  // delete it.
  TestManager mgr([&](DHCPClient::Callback cb) -> DHCPClient* {
    callback = std::move(cb);
    return &client;
  });
  ASSERT_TRUE(callback);
  TraceCapture log;

  const auto binding = [](int64_t id, const char* lease) {
    DHCPClient::Binding b;
    b.portGroupId = id;
    b.ifname = "hipbr" + std::to_string(id);
    b.address = IPCidr(std::string(lease));
    return b;
  };
  // Run what has come due on the dispatch thread's idle pass.
  const auto idle = [&handler] {
    // The idle pass moves due jobs to the queue, and they are then taken out and handled here. No
    // dispatch thread runs, so everything happens on the test's own thread in a fixed order.
    handler.idle();
    for (const auto& job : cacheupdatetest::QueuedMessages::take(handler)) handler.handle(job.get());
  };

  callback(binding(3, "10.30.0.5/24"));
  EXPECT_TRUE(contains(log.line("LinuxNetManager::handleDHCPEvent"), "10.30.0.5/24"))
      << log.line("LinuxNetManager::handleDHCPEvent");
  // The clock counts in microseconds, so this is 1.5 s, short of the 2 s wait of the first event.
  // The idle pass after it must find nothing due.
  clock.advance(1'500'000);
  idle();
  callback(binding(4, "10.40.0.6/24"));
  EXPECT_EQ(nmtest::platform().reconfigured, (std::vector<std::string>{"DHCP (re)bound", "DHCP (re)bound"}));
  // Two events have arrived but one job waits: the second event moved the time of the first job
  // and did not add another.
  EXPECT_EQ(handler.pendingCount(), 1u);

  // The clock is now at 3.5 s, exactly 2 s after the event at 1.5 s. A job is due only once its
  // time has passed, so it takes one more microsecond to run.
  clock.advance(2'000'000);  // 2 s after the second event: not yet
  idle();
  EXPECT_TRUE(agile.seen.empty());
  clock.advance(1);
  idle();
  // The second binding, for group 4, set the time of the call but is not in it. The feature sees
  // the one for group 3 that opened the burst.
  EXPECT_EQ(agile.seen, std::vector<std::string>{"3 10.30.0.5/24"});
  EXPECT_EQ(handler.pendingCount(), 0u);
}

}  // namespace
