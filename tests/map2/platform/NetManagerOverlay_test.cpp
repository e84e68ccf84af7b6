// The network manager's overlay configuration of its port groups: what each
// group is handed, the dirty-group application with its retries, the
// firewall reload, the device map for the daemon, and one configuration
// applied to real port groups in namespaces the test makes.
#include <gtest/gtest.h>

#include <filesystem>
#include <list>
#include <stdexcept>

#include "NetManagerTestSupport.h"
#include "NsGroupTestSupport.h"
#include "OverlayModelSupport.h"
#include "map2/client/MessageHandler.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "vantor-common/msg/HipConfigMsgDirectWriter.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/rpc/JsonMessage.h"

using nmtest::FakeGroup;
using nmtest::loaded;
using nmtest::TestCache;
using nmtest::TestManager;
using ovltest::cidr;
using ovltest::Model;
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

const char* kHitNetManagerOverlay = "2001:17::11:2233:4455";

// Holds what the agent writes for the daemon's plug-in.
class Sink : public MessageHandler<JsonMessage> {
 public:
  // From here on the messages of HipConfigMsgDirectWriter come to this queue, so a Sink has to
  // exist before the manager call whose messages are counted.
  Sink() : MessageHandler<JsonMessage>("sink") { HipConfigMsgDirectWriter::setConfigMsgHandler(this); }
  ~Sink() override { HipConfigMsgDirectWriter::setConfigMsgHandler(nullptr); }
  void handle(JsonMessage*) override {}
  // Reads the queue without emptying it, so the counts in a test add up from call to call.
  std::vector<std::string> names() {
    qvl::ScopedLock lock(queueMutex);
    std::vector<std::string> out;
    for (JsonMessage* m : queue) out.push_back(m->getStringValue("msg"));
    return out;
  }
};

struct FoldersNetManagerOverlay {
  // Members are built before this body runs, so the paths are reset with both variables already
  // pointing at dir.
  FoldersNetManagerOverlay() { DeviceUtils::resetPaths(); }
  ~FoldersNetManagerOverlay() { DeviceUtils::resetPaths(); }
  // Declared first because both variables take its path; being destroyed last, the folder outlives
  // them.
  TempDir dir{"ovlip"};
  ScopedEnv state{"QVL_STATE_DIR", dir.path().c_str()};
  ScopedEnv config{"QVL_CONFIG_DIR", dir.path().c_str()};
};

std::vector<int64_t> idsOf(const std::vector<DeviceMappingInfo>& devices) {
  std::vector<int64_t> out;
  for (const auto& d : devices) out.push_back(d.id);
  return out;
}

std::vector<std::string> texts(const std::vector<IPCidr>& prefixes) {
  std::vector<std::string> out;
  for (const auto& p : prefixes) out.push_back(p.toString());
  return out;
}

// Routes are compared as text, in the form "target via next hop src source" and in the order of
// the set, so an expected list checks the order as well.
std::vector<std::string> texts(const std::vector<Route>& routes) {
  std::vector<std::string> out;
  for (const auto& r : routes) out.push_back(ovltest::show(r));
  return out;
}

// Takes the group's mutex itself, so it is called outside the blocks that hold it.
std::map<std::string, std::string> forwardsOf(const FakeGroup& g) {
  qvl::ScopedLock lock(g.mutex);
  std::map<std::string, std::string> out;
  for (const auto& [src, dst] : g.portForwards) {
    std::ostringstream s, d;
    s << src;
    d << dst;
    out[s.str()] = d.str();
  }
  return out;
}

// No address is set here, and such a source prints as "invalid", which is why the expected keys
// read "invalid tcp/8080".
const PortForward::Source any(const char* proto, uint16_t port) {
  return PortForward::Source(IPAddress(), proto, port);
}

// The ids match the fake groups 2 and 3. Neither link has a gateway, which is why group 3 is later
// expected to reach the overlay through default routes.
PlatformConfig twoDeviceLinks() {
  return loaded(R"({"ports":[],"links":[
      {"id":2,"role":"device","ip_configs":[{"proto":"static","addrfam":"ipv4","ipaddr":"10.2.0.1/24"}]},
      {"id":3,"role":"device","ip_configs":[{"proto":"static","addrfam":"ipv4","ipaddr":"10.3.0.1/24"}]}]})");
}

// Three passes run on one manager: a full model on two groups, a second model with one group left,
// and an invalid model. The groups are fakes, so the test reads the sets they were handed instead
// of kernel state.
TEST(NetManagerOverlay, ConfigurePortGroupsHandsEachGroupItsSets) {
  VELOMAR_REQUIRE_ROOT();
  isolated([] {
    FoldersNetManagerOverlay folders;
    nmtest::platform();
    TraceCapture log;
    Sink sink;
    TestManager mgr;
    auto g2 = std::make_shared<FakeGroup>(2, PortGroup::HYBRID, "ovlA");
    auto g3 = std::make_shared<FakeGroup>(3, PortGroup::APP_TAP, "default");
    {
      qvl::ScopedLock lock(mgr.mutex);
      mgr.portGroups = {{2, g2}, {3, g3}};
      mgr.miscAddrs[2]["vip"] = cidr("10.2.0.99/32");
    }

    // Group 2 is to list the devices with a translated address, 1, 10 and 11; group 3 lists 2 for
    // its broadcast flag and 3 for its MAC lock. Device 4 has a lock without a MAC and device 5 no
    // such setting, so neither is listed.
    Model model;
    model.cfg.attrs.isBypassGateway = true;
    model.device(1, "100.64.0.1/32", "192.168.0.1/32", 2);  // translated
    model.device(2, "100.64.0.2/32", "", 3).natBcast = true;
    M2LocalDevice& locked = model.device(3, "100.64.0.3/32", "", 3);
    locked.macLockdown = true;
    locked.mac = MACAddress(std::string("02:00:00:00:00:03"));
    model.device(4, "100.64.0.4/32", "", 2).macLockdown = true;  // no MAC to lock to
    model.device(5, "100.64.0.5/32");                            // on both groups, nothing to do
    // Devices 10 and 11 both ask for tcp/8080: the first keeps it, leading to its port 80, and the
    // second is refused. Nobody else claims udp/53.
    model.agile(10, "cam", "100.64.0.10/32", "192.168.9.10/32", 2).portForwards = {{any("tcp", 8080), 80},
                                                                                   {any("udp", 53), 53}};
    model.agile(11, "nvr", "100.64.0.11/32", "192.168.9.11/32", 2).portForwards = {{any("tcp", 8080), 8000}};
    model.bypassHost(40, "updates.example");
    {
      qvl::ScopedLock lock(mgr.mutex);
      // Must be gone after the pass, which shows that the map is replaced and not merged.
      mgr.bypassHostIds["stale.example"] = 9;
    }

    const PlatformConfig cfg = twoDeviceLinks();
    mgr.configurePortGroups(cfg, model.cfg);

    {
      qvl::ScopedLock lock(g2->mutex);
      EXPECT_EQ(texts(g2->ipSets["_lsi"]), (std::vector<std::string>{"1.0.0.1/32", "2001:10::1/128"}));
      // The link's own address comes first, then the one added through miscAddrs.
      EXPECT_EQ(texts(g2->ipSets["overlay"]), (std::vector<std::string>{"10.2.0.1/24", "10.2.0.99/32"}));
      EXPECT_EQ(texts(g2->routeSets["_lsi"]),
                (std::vector<std::string>{"127.1.1.1/32", "::ffff:127.1.1.1/128",
                                          "2001:10::/28 via ::ffff:127.1.1.1"}));
      EXPECT_EQ(texts(g2->routeSets["overlay"]), std::vector<std::string>{"10.2.0.0/24 src 10.2.0.1"});
      EXPECT_EQ(idsOf(g2->localDeviceFeatures["device"]), (std::vector<int64_t>{1, 10, 11}));
      // Forwards go to the group in front of the device, first device first.
      EXPECT_TRUE(g2->portForwards.empty());
    }
    {
      qvl::ScopedLock lock(g3->mutex);
      EXPECT_EQ(texts(g3->ipSets["overlay"]), std::vector<std::string>{"10.3.0.1/24"});
      // Device 5 names no group and is the sole local route here; 2 and 3, which sit on this
      // group, add none.
      EXPECT_EQ(texts(g3->routeSets["local"]), std::vector<std::string>{"100.64.0.5/32"});
      // One default route per family leads into the overlay. The IPv4 one has the link's address
      // as source; link 3 has no IPv6 address, so the other has no source.
      EXPECT_EQ(
          texts(g3->routeSets["remote"]),
          (std::vector<std::string>{"0.0.0.0/0 via 127.1.1.1 src 10.3.0.1", "::/0 via ::ffff:127.1.1.1"}));
      EXPECT_EQ(idsOf(g3->localDeviceFeatures["device"]), (std::vector<int64_t>{2, 3}));
    }
    EXPECT_EQ(forwardsOf(*g3), (std::map<std::string, std::string>{{"invalid tcp/8080", "100.64.0.10:80"},
                                                                   {"invalid udp/53", "100.64.0.10:53"}}));
    const std::string clash =
        log.line("LinuxNetManager::configurePortGroups conflicting port forwards, ignoring");
    EXPECT_TRUE(contains(clash, "100.64.0.11") && contains(clash, "port=8000") &&
                contains(clash, "100.64.0.10:80"))
        << clash;
    // configurePortGroups only stores the sets and marks the groups; running configure is left to
    // applyPortGroupSettings.
    for (const auto& g : {g2, g3}) {
      EXPECT_TRUE(g->isBypassGateway);
      EXPECT_TRUE(g->isDirty());
      EXPECT_EQ(g->configured, 0) << "nothing is applied yet";
    }
    {
      qvl::ScopedLock lock(mgr.mutex);
      EXPECT_EQ(mgr.bypassHostIds, (std::map<std::string, long>{{"updates.example", 40}}));
    }
    EXPECT_EQ(sink.names(), std::vector<std::string>{"port_group_mapping"});
    EXPECT_TRUE(std::filesystem::exists(folders.dir.file("ul_info")));
    mgr.generatePortGroupMapping(&cfg);
    EXPECT_EQ(sink.names().size(), 2u);

    // One group alone: nobody to forward to. Without a local LSI the group
    // keeps the one it has; its overlay addresses follow the pass.
    Model bare("", "");
    // The device sits on group 3, which the manager no longer holds, and still its forward does
    // not go to group 2.
    bare.agile(11, "nvr", "100.64.0.11/32", "192.168.9.11/32", 3).portForwards = {{any("tcp", 8080), 8000}};
    {
      qvl::ScopedLock lock(mgr.mutex);
      mgr.portGroups = {{2, g2}};
      mgr.miscAddrs.clear();
    }
    g2->setIpSet({cidr("1.0.0.9/32")}, "_lsi");
    mgr.configurePortGroups(cfg, bare.cfg);
    {
      qvl::ScopedLock lock(g2->mutex);
      EXPECT_TRUE(g2->portForwards.empty());
      EXPECT_EQ(texts(g2->ipSets["_lsi"]), std::vector<std::string>{"1.0.0.9/32"});
      EXPECT_EQ(texts(g2->ipSets["overlay"]), std::vector<std::string>{"10.2.0.1/24"});
    }

    // An invalid model changes no group; the state file is still written.
    std::filesystem::remove(folders.dir.file("ul_info"));
    // Cleared here, as ul_info is removed above, so that a dirty mark or a new file can come only
    // from the pass with the invalid model.
    g2->setDirty(false);
    Model broken;
    broken.cfg.invalid = true;
    broken.device(12, "100.64.0.12/32");
    mgr.configurePortGroups(cfg, broken.cfg);
    EXPECT_FALSE(g2->isDirty());
    {
      qvl::ScopedLock lock(g2->mutex);
      EXPECT_EQ(texts(g2->ipSets["overlay"]), std::vector<std::string>{"10.2.0.1/24"});
    }
    // Three is the first pass, the direct call and the pass with one group.
    EXPECT_EQ(sink.names().size(), 3u) << "no mapping for an invalid model";
    EXPECT_TRUE(std::filesystem::exists(folders.dir.file("ul_info")));
  });
}

TEST(NetManagerOverlay, ApplyConfiguresDirtyGroupsAndRetriesFailures) {
  VELOMAR_REQUIRE_ROOT();
  isolated([] {
    auto& platform = nmtest::platform();
    TraceCapture log;
    TestManager mgr;
    auto g2 = std::make_shared<FakeGroup>(2, PortGroup::HYBRID, "ovlA");
    auto g3 = std::make_shared<FakeGroup>(3, PortGroup::L3, "ovlB");
    {
      qvl::ScopedLock lock(mgr.mutex);
      mgr.portGroups = {{2, g2}, {3, g3}};
    }

    // Both groups are dirty, but while configured is false the call returns without touching them.
    EXPECT_FALSE(mgr.applyPortGroupSettings());
    EXPECT_TRUE(log.has("applyPortGroupSettings: port groups not set up"));
    EXPECT_EQ(g2->configured + g3->configured, 0);
    mgr.configured = true;

    // The counts are running totals. Group 2 succeeds at the first step and stays at 1; group 3 is
    // tried in steps 1, 2 and 3 and ends at 3. In the last step its fail function is set but not
    // run, since no group is dirty.
    const struct {
      const char* name;
      std::function<void()> g3fails;
      bool result;
      int g2configured, g3configured;  // in all, after this step
      const qvl_loglevel* level;       // of the failure's line; null for none
      bool retried;
    } steps[] = {
        {"both dirty, one fails", [] { throw std::runtime_error("no bridge"); }, false, 1, 1,
         &QVL_LOGLEVEL_ERROR, true},
        {"only the failed one again, not provisioned", [] { throw unprovisioned_exception(); }, false, 1, 2,
         &QVL_LOGLEVEL_DEBUG, true},
        {"it succeeds", nullptr, true, 1, 3, nullptr, false},
        {"nothing dirty", [] { throw std::runtime_error("not reached"); }, true, 1, 3, nullptr, false},
    };
    for (const auto& s : steps) {
      SCOPED_TRACE(s.name);
      log.clear();
      g3->fail = s.g3fails;
      // The platform object and its counter live for the whole process, so only the difference
      // counts.
      const int before = platform.reapplied;
      EXPECT_EQ(mgr.applyPortGroupSettings(), s.result);
      EXPECT_EQ(g2->configured, s.g2configured);
      EXPECT_EQ(g3->configured, s.g3configured);
      EXPECT_FALSE(g2->isDirty());
      // A group loses its mark only when configure has returned normally, so group 3 stays dirty
      // exactly when the call reports failure.
      EXPECT_EQ(g3->isDirty(), !s.result);
      EXPECT_EQ(platform.reapplied > before, s.retried);
      if (s.level != nullptr) {
        // The level depends on the cause: a runtime_error is logged as an error, an
        // unprovisioned_exception only at debug level.
        bool found = false;
        for (const auto& l : log.capture.lines)
          found =
              found || (l.level == *s.level && contains(l.content, "Failed to apply port group settings") &&
                        contains(l.content, "link_id=3") && contains(l.content, "error="));
        EXPECT_TRUE(found);
      }
    }
  });
}

TEST(NetManagerOverlay, FirewallReloadFlushesOnlyGroupsWithTheirOwnNamespace) {
  VELOMAR_REQUIRE_ROOT();
  // The flush runs in the namespace the test made, never the host's.
  inWorld([](NsWorld&) {
    auto& platform = nmtest::platform();
    TraceCapture log;
    TestManager mgr;
    auto own = std::make_shared<FakeGroup>(2, PortGroup::HYBRID, "ovlA");
    auto shared = std::make_shared<FakeGroup>(3, PortGroup::HYBRID_BYPASS, "default");
    auto failing = std::make_shared<FakeGroup>(4, PortGroup::L3, "ovlB");
    auto early = std::make_shared<FakeGroup>(5, PortGroup::L3, "ovlC");
    failing->fail = [] { throw std::runtime_error("rules refused"); };
    early->fail = [] { throw unprovisioned_exception(); };
    {
      qvl::ScopedLock lock(mgr.mutex);
      mgr.portGroups = {{2, own}, {3, shared}, {4, failing}, {5, early}};
      // Only group 5 starts dirty, yet all four are configured below: the reload does not go by
      // the mark.
      for (const auto& [id, g] : mgr.portGroups) g->setDirty(id == 5);
    }
    const int before = platform.reapplied;

    mgr.reloadOverlayFirewall();
    for (const auto& g : {own, shared, failing, early}) EXPECT_EQ(g->configured, 1);
    // The flush runs inside the group's namespace, so one entry stands for one flush.
    EXPECT_EQ(own->enteredNamespace, 1);
    EXPECT_EQ(shared->enteredNamespace, 0) << "the host's table is not the group's";
    // Its configure threw, and the flush comes only after a successful one.
    EXPECT_EQ(failing->enteredNamespace, 0);
    EXPECT_EQ(log.count("reloadOverlayFirewall flushing conntrack states"), 1);
    EXPECT_FALSE(own->isDirty());
    EXPECT_FALSE(shared->isDirty());
    // The failure marked a clean group dirty, so that the next application tries it again.
    EXPECT_TRUE(failing->isDirty());
    EXPECT_TRUE(early->isDirty()) << "left as it was";
    EXPECT_TRUE(contains(log.line("Error setting up namespace for device port group"), "link_id=4"));
    EXPECT_TRUE(contains(log.line("Failed setting up namespace for device port group"), "link_id=5"));
    // One request comes from group 4 and one from group 5: both kinds of failure ask for another
    // application.
    EXPECT_EQ(platform.reapplied - before, 2);
  });
}

// Two real groups get one configuration: each namespace holds the routes of
// its own group. Both links have a gateway, so the routes toward the overlay
// are not folded into an overlay default route.
TEST(NetManagerOverlay, TwoGroupsInTheirNamespaces) {
  VELOMAR_REQUIRE_ROOT();
  inWorld([](NsWorld& w) {
    FoldersNetManagerOverlay folders;
    nmtest::platform();
    nmtest::networkMonitor();
    TestCache cache("1.0.0.1", kHitNetManagerOverlay);
    TestNetns peer("ovlpeer");
    const std::string m0 = uniqueIfName("m"), s0 = uniqueIfName("s");
    // The ends m0 and s0 are the interfaces named in the configuration; p0 and p1 go to the peer
    // namespace.
    VethPair a(nullptr, m0, &peer, "p0"), b(nullptr, s0, &peer, "p1");
    const PlatformConfig cfg = loaded(R"({
      "ports":[{"label":"p1","type":"wired","num":1,"interfaces":[{"ifname":")" +
                                      m0 + R"("}]},
               {"label":"p2","type":"wired","num":2,"interfaces":[{"ifname":")" +
                                      s0 + R"("}]}],
      "links":[
        {"id":2,"name":"lan","role":"device","interfaces":[")" +
                                      m0 + R"("],
         "ip_configs":[{"proto":"static","addrfam":"ipv4","ipaddr":"10.2.0.1/24","gateway":"10.2.0.254"}]},
        {"id":3,"name":"apps","role":"device","interfaces":[")" +
                                      s0 + R"("],
         "ip_configs":[{"proto":"static","addrfam":"ipv4","ipaddr":"10.3.0.1/24","gateway":"10.3.0.254"}],
         "routes":[{"target":"172.16.0.0/12","next_hop":"10.3.0.253"}]}]})");
    TestManager mgr;
    ASSERT_TRUE(mgr.setupPortGroups(cfg, false));
    std::shared_ptr<PortGroup> lan, apps;
    ASSERT_TRUE(mgr.getPortGroup(2, lan) && mgr.getPortGroup(3, apps));

    Model model("1.0.0.1", kHitNetManagerOverlay);
    M2Device* onLan = &model.device(11, "10.2.0.10/32", "", 2);
    M2Device* onApps = &model.device(12, "10.3.0.10/32", "", 3);
    model.peer(7, "1.0.0.7");
    M2Device* far = model.remote(7, 70, "10.70.0.0/24");
    M2DeviceGroup* lanGroup = model.group(1, {onLan});
    model.policy(lanGroup, model.group(2, {far}));
    model.policy(model.group(3, {onApps}), lanGroup);
    mgr.configurePortGroups(cfg, model.cfg);
    EXPECT_TRUE(mgr.applyPortGroupSettings());
    EXPECT_FALSE(lan->isDirty() || apps->isDirty());

    const std::string lanRoutes = w.out(lan->getNamespace(), {"ip", "route", "show"});
    for (const char* r : {"default via 10.2.0.254", "10.70.0.0/24 via 127.1.1.1", "1.0.0.7 via 127.1.1.1"})
      EXPECT_TRUE(contains(lanRoutes, r)) << r << "\n" << lanRoutes;
    EXPECT_FALSE(contains(lanRoutes, "10.2.0.10")) << lanRoutes;
    const std::string appsRoutes = w.out(apps->getNamespace(), {"ip", "route", "show"});
    for (const char* r :
         {"default via 10.3.0.254", "10.2.0.10 via 127.1.1.1", "172.16.0.0/12 via 10.3.0.253"})
      EXPECT_TRUE(contains(appsRoutes, r)) << r << "\n" << appsRoutes;
    EXPECT_FALSE(contains(appsRoutes, "10.70.0.0")) << appsRoutes;
    // Run while the veth pairs and the peer namespace still exist, since the locals are destroyed
    // only at the end of the scope.
    mgr.tearDownPortGroups(&cfg, nullptr);
  });
}

}  // namespace
