// The network monitor against the kernel: link, address, route and
// neighbour changes made for real in namespaces of the test's own, the
// bursts its subscribers get, and the peers its neighbour watch names.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "map2/client/M2Client.h"
#include "map2/feature/DelayedFunction.h"
#include "map2/feature/FeatureBase.h"
#include "map2/feature/PluggablePeriodical.h"
#include "map2/feature/UnderlayAddressInfo.h"
#include "map2/feature/interfaces/LinkManagerFeature.h"
#include "map2/feature/interfaces/MonitorFeature.h"
#include "map2/features/LinkManagerFeatureLinux.h"
#include "map2/features/NetworkMonitorFeatureLinux.h"
#include "map2/monitor/Monitor.h"
#include "support/Background.h"
#include "support/ManualClock.h"
#include "support/Netns.h"
#include "support/PrivateMounts.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "vantor-common/platform/PlatformConfig.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/linux/LinuxNamespaces.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"

namespace {

using velomar::test::eventually;
using velomar::test::ManualClock;
using velomar::test::ScopedClock;
using velomar::test::ScopedEnv;
using velomar::test::TempDir;
using velomar::test::TestNetns;

constexpr int64_t kSecondNetworkMonitorEvents = 1'000'000;
constexpr unsigned kAll = 0xffffffff;

NetworkMonitorFeaturePluggableImpl& featureNetworkMonitorEvents() {
  return NetworkMonitorFeaturePluggableImpl_ementation;
}

std::unique_ptr<JsonHash> objectNetworkMonitorEvents(const std::string& text) {
  std::unique_ptr<JsonNode> node(JsonUtil::parse(text));
  if (node == nullptr || node->asObject() == nullptr) return std::make_unique<JsonHash>();
  return std::unique_ptr<JsonHash>(static_cast<JsonHash*>(node.release()));
}

// The agent's log lines of the source "map2", down to TRACE.
class Log {
 public:
  Log() : source(BasicLog::make_logsource_instance("map2")) { source->set_log_level(QVL_LOGLEVEL_TRACE); }
  ~Log() { source->set_log_level(QVL_LOGLEVEL_DEFAULT); }

  // Lines that begin with `text` and hold every one of `parts`.
  std::vector<std::string> lines(const std::string& text, const std::vector<std::string>& parts = {}) {
    std::vector<std::string> found;
    for (const auto& l : capture.snapshot()) {
      if (l.content.rfind(text, 0) != 0) continue;
      bool all = true;
      for (const auto& p : parts) all = all && l.content.find(p) != std::string::npos;
      if (all) found.push_back(l.content);
    }
    return found;
  }
  size_t count(const std::string& text, const std::vector<std::string>& parts = {}) {
    return lines(text, parts).size();
  }

  std::shared_ptr<BasicLog::Source> source;
  GlobalCapture capture;
};

struct Call {
  std::string ifname;
  unsigned events;
  std::string ns;
};

// Calls of one subscriber, from the namespaces a test cares about.
class Recorder {
 public:
  explicit Recorder(std::vector<std::string> namespaces) : namespaces(std::move(namespaces)) {}
  NetworkMonitorFeaturePluggableImpl::Callback callback() {
    return [this](const std::string& ifname, int, unsigned events, const std::string& ns) {
      for (const auto& n : namespaces)
        if (n == ns) calls.push_back({ifname, events, ns});
    };
  }
  // The masks given for a link of a namespace.
  std::vector<unsigned> masks(const std::string& ifname, const std::string& ns) const {
    std::vector<unsigned> out;
    for (const auto& c : calls)
      if (c.ifname == ifname && c.ns == ns) out.push_back(c.events);
    return out;
  }
  std::vector<std::string> namespaces;
  std::vector<Call> calls;
};

// The link manager's selected addresses, as a test sets them.
class TestLinkManager : public LinkManagerFeaturePluggable {
 public:
  void getSelectedAddresses(std::vector<UnderlayAddressInfo>& out, LMTrafficClass, unsigned short) override {
    out = selected;
  }
  std::vector<UnderlayAddressInfo> selected;
};

class TestMonitorNetEvents : public MonitorFeaturePluggable {
 public:
  void runNow(const std::string& id) override {
    std::lock_guard lock(mutex);
    runs.push_back(id);
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return runs;
  }
  std::mutex mutex;
  std::vector<std::string> runs;
};

// A registered namespace the test runs commands in.
class Ns {
 public:
  // Made under the name (inside private mounts only).
  explicit Ns(const std::string& name) : name(name) {
    velomar::test::ip({"netns", "add", name});
    ip({"link", "set", "lo", "up"});
    noIPv6();
  }
  // One made by the test support, unique per run.
  explicit Ns(const TestNetns& made) : name(made.name()) { noIPv6(); }

  std::string ip(std::vector<std::string> words) const {
    words.insert(words.begin(), {"-n", name});
    return velomar::test::ip(words);
  }
  // No IPv6, so a change brings no link-local extras.
  void noIPv6() const {
    for (const char* key : {"net.ipv6.conf.all.disable_ipv6=1", "net.ipv6.conf.default.disable_ipv6=1"})
      velomar::test::run({"ip", "netns", "exec", name, "sysctl", "-qw", key});
  }

  std::string name;
};

// Inside private mounts: a namespace registered as "default" stands for the
// host (this thread enters it, so the host's watch runs there), and one for
// a port group.
class WorldNetworkMonitorEvents {
 public:
  WorldNetworkMonitorEvents() : host("default"), pgMade("nmpg"), pg(pgMade) {
    in = std::make_unique<LXNS::ScopedNamespace>("default", "test");
    M2Client::setInstance(client.get());
  }
  ~WorldNetworkMonitorEvents() {
    // The watch's thread waits on this world's clock: it ends before the
    // clock goes.
    featureNetworkMonitorEvents().destroy();
    PluggablePeriodical::remove(&featureNetworkMonitorEvents());
    M2Client::setInstance(nullptr);
  }

  // The watches start on a thread of their own: a change made before they
  // are up would go unseen, so the start waits until both namespaces' are.
  void start() {
    featureNetworkMonitorEvents().initialize({{"nm.debug", "true"}}, nullptr);
    settle(host);
    settle(pg);
  }

  // Changes "lo" of the namespace until the monitor has seen it: all that
  // was done there before has then been recorded.
  void settle(const Ns& ns) {
    const std::vector<std::string> parts{"ns=" + ns.name + " ", "iface=lo"};
    const size_t before = log.count("NetworkMonitorFeatureLinux linkCallback", parts);
    const bool seen = eventually([&] {
      ns.ip({"link", "set", "lo", "mtu", std::to_string(60000 + ++pokes)});
      return log.count("NetworkMonitorFeatureLinux linkCallback", parts) > before;
    });
    EXPECT_TRUE(seen) << "no event from " << ns.name;
  }

  // Runs the dispatch once the burst is due.
  void dispatch() {
    clock.advance(2 * kSecondNetworkMonitorEvents);
    featureNetworkMonitorEvents().doPeriodic("");
  }

  TempDir dir{"netmon"};
  ScopedEnv config{"QVL_CONFIG_DIR", dir.path().c_str()};
  ScopedEnv state{"QVL_STATE_DIR", dir.path().c_str()};
  ManualClock clock;
  ScopedClock scoped{clock};
  Log log;
  Ns host;
  TestNetns pgMade;
  Ns pg;
  std::unique_ptr<LXNS::ScopedNamespace> in;
  std::unique_ptr<M2Client> client = std::make_unique<M2Client>(M2Client::ConnectionFactory());
  int pokes = 0;
};

void inWorld(const std::function<void(WorldNetworkMonitorEvents&)>& body) {
  velomar::test::runInPrivateMounts([&] {
    DeviceUtils::resetPaths();
    WorldNetworkMonitorEvents world;
    body(world);
  });
}

TEST(NetworkMonitorEvents, BurstsFoldedPerNamespaceAndLinkAfterTwoSeconds) {
  inWorld([](WorldNetworkMonitorEvents& w) {
    w.start();
    Recorder rec({"default", w.pg.name});
    featureNetworkMonitorEvents().subscribe("rec", rec.callback(), kAll);

    for (const Ns* ns : {&w.host, &w.pg}) {
      ns->ip({"link", "add", "nmd0", "type", "bridge"});
      ns->ip({"addr", "add", ns == &w.host ? "10.9.0.1/24" : "10.8.0.1/24", "dev", "nmd0"});
      ns->ip({"link", "set", "nmd0", "up"});
    }
    w.settle(w.host);
    w.settle(w.pg);

    featureNetworkMonitorEvents().doPeriodic("");
    w.clock.advance(2 * kSecondNetworkMonitorEvents - 1);
    featureNetworkMonitorEvents().doPeriodic("");
    EXPECT_TRUE(rec.calls.empty()) << "delivered before 2 s";

    w.clock.advance(1);
    featureNetworkMonitorEvents().doPeriodic("");
    // Created down (2), address (16) with its routes (64), then up (1).
    const unsigned folded = 2 | 16 | 64 | 1;
    EXPECT_EQ(rec.masks("nmd0", "default"), std::vector<unsigned>{folded});
    EXPECT_EQ(rec.masks("nmd0", w.pg.name), std::vector<unsigned>{folded});
    ASSERT_FALSE(rec.calls.empty());
    EXPECT_EQ(rec.calls.front().ns, "default") << "namespaces in name order";

    // Delivered once: the next ticks bring nothing new for the bridge (a
    // late echo of the settling pokes on "lo" may still come).
    rec.calls.clear();
    w.dispatch();
    EXPECT_TRUE(rec.masks("nmd0", "default").empty());
    EXPECT_TRUE(rec.masks("nmd0", w.pg.name).empty());

    // Removals fold the same way.
    w.pg.ip({"addr", "del", "10.8.0.1/24", "dev", "nmd0"});
    w.settle(w.pg);
    w.dispatch();
    EXPECT_EQ(rec.masks("nmd0", w.pg.name), std::vector<unsigned>{32 | 128});
  });
}

TEST(NetworkMonitorEvents, WaitRestartsWhenTheClockGoesBack) {
  inWorld([](WorldNetworkMonitorEvents& w) {
    w.start();
    Recorder rec({w.pg.name});
    featureNetworkMonitorEvents().subscribe("rec", rec.callback(), kAll);
    w.pg.ip({"link", "add", "nmd0", "type", "bridge"});
    w.settle(w.pg);

    w.clock.advance(-10 * kSecondNetworkMonitorEvents);
    featureNetworkMonitorEvents().doPeriodic("");
    w.clock.advance(2 * kSecondNetworkMonitorEvents - 1);
    featureNetworkMonitorEvents().doPeriodic("");
    EXPECT_TRUE(rec.calls.empty());
    w.clock.advance(1);
    featureNetworkMonitorEvents().doPeriodic("");
    EXPECT_EQ(rec.masks("nmd0", w.pg.name), std::vector<unsigned>{2});
  });
}

TEST(NetworkMonitorEvents, SubscriptionsByNameAndMask) {
  inWorld([](WorldNetworkMonitorEvents& w) {
    w.host.ip({"link", "add", "nmd0", "type", "bridge"});
    w.host.ip({"link", "set", "nmd0", "up"});
    w.start();
    Recorder platform({"default", w.pg.name});
    Recorder first({"default", w.pg.name});
    Recorder everything({"default", w.pg.name});
    featureNetworkMonitorEvents().subscribe("platform", first.callback(), 5);
    featureNetworkMonitorEvents().subscribe("platform", platform.callback(), 5);  // replaces the first
    featureNetworkMonitorEvents().subscribe("link_manager", everything.callback(), 1023);

    // An overlay TAP coming up in the port group, an address alone on the host.
    w.pg.ip({"tuntap", "add", "dev", "nmtap0", "mode", "tap"});
    w.pg.ip({"link", "set", "nmtap0", "up"});
    w.host.ip({"addr", "add", "10.9.0.1/24", "dev", "nmd0"});
    w.settle(w.host);
    w.settle(w.pg);
    w.dispatch();

    EXPECT_TRUE(first.calls.empty());
    ASSERT_EQ(platform.masks("nmtap0", w.pg.name).size(), 1u);
    EXPECT_NE(platform.masks("nmtap0", w.pg.name)[0] & 1, 0u);
    EXPECT_TRUE(platform.masks("nmd0", "default").empty()) << "address events alone";
    EXPECT_EQ(everything.masks("nmd0", "default"), std::vector<unsigned>{16 | 64});

    // Mask 0 removes; unsubscribe removes.
    featureNetworkMonitorEvents().subscribe("platform", platform.callback(), 0);
    featureNetworkMonitorEvents().unsubscribe("link_manager");
    platform.calls.clear();
    everything.calls.clear();
    w.pg.ip({"link", "set", "nmtap0", "down"});
    w.pg.ip({"link", "set", "nmtap0", "up"});
    w.settle(w.pg);
    w.dispatch();
    EXPECT_TRUE(platform.calls.empty());
    EXPECT_TRUE(everything.calls.empty());
  });
}

TEST(NetworkMonitorEvents, NamespaceAddedLaterIsWatchedAfterReload) {
  inWorld([](WorldNetworkMonitorEvents& w) {
    w.start();
    TestNetns made("nmlate");
    Ns late(made);
    Recorder rec({late.name});
    featureNetworkMonitorEvents().subscribe("platform", rec.callback(), 5);

    featureNetworkMonitorEvents().reloadMonitors();
    w.settle(late);
    late.ip({"tuntap", "add", "dev", "nmtap0", "mode", "tap"});
    late.ip({"link", "set", "nmtap0", "up"});
    w.settle(late);
    w.dispatch();
    ASSERT_EQ(rec.masks("nmtap0", late.name).size(), 1u);
    EXPECT_NE(rec.masks("nmtap0", late.name)[0] & 1, 0u);

    // A second reload subscribes nothing twice: one call per burst still.
    rec.calls.clear();
    featureNetworkMonitorEvents().reloadMonitors();
    late.ip({"link", "set", "nmtap0", "down"});
    late.ip({"link", "set", "nmtap0", "up"});
    w.settle(late);
    w.dispatch();
    EXPECT_EQ(rec.masks("nmtap0", late.name).size(), 1u);
  });
}

size_t threadsOfThisProcess() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The process exits right after the feature is destroyed, and its exit
// handlers free tables the watch reads: the watch's thread has ended by then.
TEST(NetworkMonitorEvents, DestroyEndsTheWatchAndItsThread) {
  inWorld([](WorldNetworkMonitorEvents& w) {
    w.start();
    w.settle(w.pg);
    const size_t watching = threadsOfThisProcess();

    featureNetworkMonitorEvents().destroy();
    EXPECT_EQ(threadsOfThisProcess(), watching - 1);
    // A late reload starts no watch of its own.
    featureNetworkMonitorEvents().reloadMonitors();
    EXPECT_EQ(threadsOfThisProcess(), watching - 1);

    // Initialised again, it watches again.
    w.start();
    w.settle(w.pg);
    EXPECT_EQ(threadsOfThisProcess(), watching);
  });
}

TEST(NetworkMonitorEvents, NamespaceMadeAgainUnderItsNameIsWatchedAgain) {
  inWorld([](WorldNetworkMonitorEvents& w) {
    w.start();
    Recorder rec({"nmagain"});
    featureNetworkMonitorEvents().subscribe("rec", rec.callback(), kAll);
    {
      Ns first("nmagain");
      featureNetworkMonitorEvents().reloadMonitors();
      w.settle(first);
      velomar::test::ip({"netns", "delete", "nmagain"});
    }
    featureNetworkMonitorEvents().reloadMonitors();  // gone: forgotten
    Ns again("nmagain");
    featureNetworkMonitorEvents().reloadMonitors();
    w.settle(again);
    again.ip({"link", "add", "nmd0", "type", "bridge"});
    w.settle(again);
    w.dispatch();
    EXPECT_EQ(rec.masks("nmd0", "nmagain"), std::vector<unsigned>{2});
  });
}

TEST(NetworkMonitorEvents, RemovedSelectedUnderlayAddressRunsLinkStatusOnce) {
  inWorld([](WorldNetworkMonitorEvents& w) {
    TestLinkManager linkManager;
    linkManager.setRegistred();
    TestMonitorNetEvents monitor;
    monitor.setRegistred();
    // The agent's own Monitor feature holds the name in this program.
    FeatureBase::getFeatureList()["Monitor"] = &monitor;
    FeatureBase::getFeatureList()["LinkManager"] = &linkManager;

    w.host.ip({"link", "add", "nmd0", "type", "bridge"});
    w.host.ip({"link", "add", "nmd1", "type", "bridge"});
    w.host.ip({"addr", "add", "10.9.0.1/24", "dev", "nmd0"});
    w.host.ip({"addr", "add", "10.9.0.2/24", "dev", "nmd0"});
    w.host.ip({"addr", "add", "10.7.0.1/24", "dev", "nmd1"});
    UnderlayAddressInfo info;
    info.trafficClass = static_cast<LMTrafficClass>(1);
    info.linkName = "nmd0";
    info.address = IPCidr(IPAddress("10.9.0.1"), 24);
    UnderlayAddressInfo other = info;
    other.linkName = "nmd1";
    other.address = IPCidr(IPAddress("10.7.0.1"), 24);
    linkManager.selected = {other, info, info};  // twice: still one run
    w.start();

    // Not selected, or selected on another link: no run.
    w.host.ip({"addr", "del", "10.9.0.2/24", "dev", "nmd0"});
    w.host.ip({"addr", "add", "10.7.0.1/24", "dev", "nmd0"});
    w.host.ip({"addr", "del", "10.7.0.1/24", "dev", "nmd0"});
    w.settle(w.host);
    EXPECT_TRUE(monitor.taken().empty());

    w.host.ip({"addr", "del", "10.9.0.1/24", "dev", "nmd0"});
    w.settle(w.host);
    EXPECT_EQ(monitor.taken(), std::vector<std::string>{"lm_linkstat"});
    EXPECT_EQ(w.log.count("NetworkMonitorFeatureLinux addressCallback: selected underlay address deleted",
                          {"iface=nmd0", "addr=10.9.0.1/24"}),
              1u);
  });
}

// The link manager with one underlay link on "nmd0".
class UnderlayLinks : public LinkManagerFeaturePluggableImpl {
 public:
  UnderlayLinks() {
    auto made = std::make_shared<PlatformConfig>();
    made->load(R"({"ports":[{"type":"wired","slot":1,"num":1,"interfaces":[{"ifname":"nmd0"}]}],)"
               R"("links":[{"id":1,"role":"shared","interfaces":["nmd0"]}]})");
    config = made;
  }
  std::shared_ptr<const PlatformConfig> currentPlatformConfig() override { return config; }
  std::shared_ptr<const PlatformConfig> config;
};

TEST(NetworkMonitorEvents, BurstOfAnUnderlayLinkReachesTheLinkManager) {
  inWorld([](WorldNetworkMonitorEvents& w) {
    TestMonitorNetEvents monitor;
    monitor.setRegistred();
    FeatureBase::getFeatureList()["Monitor"] = &monitor;
    featureNetworkMonitorEvents().setRegistred();
    w.start();
    UnderlayLinks linkManager;
    linkManager.loadPorts();
    linkManager.runPassiveMonitors();

    // The link in the host, a bridge that is no link, and the link's name
    // inside a port group's namespace.
    w.host.ip({"link", "add", "nmd0", "type", "bridge"});
    w.host.ip({"link", "add", "nmd9", "type", "bridge"});
    w.pg.ip({"link", "add", "nmd0", "type", "bridge"});
    w.settle(w.host);
    w.settle(w.pg);
    const size_t delayed = DelayedFunction::pendingCount();
    w.dispatch();
    EXPECT_EQ(monitor.taken(), std::vector<std::string>{"lm_linkstat"});
    EXPECT_EQ(DelayedFunction::pendingCount(), delayed + 1) << "the repair run waits";

    // The link going down is a burst of its own.
    w.host.ip({"link", "set", "nmd0", "down"});
    w.host.ip({"link", "del", "nmd0"});
    w.settle(w.host);
    w.dispatch();
    EXPECT_EQ(monitor.taken(), (std::vector<std::string>{"lm_linkstat", "lm_linkstat"}));
  });
}

// ---- the neighbour watch ----

// The host with a next hop 192.0.2.254 on "nmv0" and the port group table
// 203 ("pg3") routing 198.51.100.0/24 through it.
class Underlay {
 public:
  explicit Underlay(WorldNetworkMonitorEvents& w) : w(w), gwMade("nmgw"), gw(gwMade) {
    std::ofstream("/etc/iproute2/rt_tables", std::ios::app) << "# pgid=3\n203\tpg3\n";
    w.host.ip({"link", "add", "nmv0", "type", "veth", "peer", "name", "nmv1", "netns", gw.name});
    w.host.ip({"link", "set", "nmv0", "up"});
    gw.ip({"link", "set", "nmv1", "up"});
    w.host.ip({"addr", "add", "192.0.2.1/24", "dev", "nmv0"});
    route("add");
  }

  void route(const std::string& verb) {
    w.host.ip({"route", verb, "198.51.100.0/24", "via", "192.0.2.254", "dev", "nmv0", "table", "203"});
  }
  void peer(int n, const std::vector<std::string>& ips) {
    std::string list;
    for (const auto& ip : ips)
      list += (list.empty() ? "" : ",") + std::string(R"({"ip_role":"underlay_ip","ip":")") + ip + "\"}";
    const std::string channel = "peer:" + std::to_string(n) + ":attributes";
    w.client->getCache()->update(
        channel, *objectNetworkMonitorEvents(R"({"hit":"2001:10::)" + std::to_string(n) + "\"}"), "", false);
    featureNetworkMonitorEvents().m2Updated(
        channel, objectNetworkMonitorEvents(R"({"underlay_ips":[)" + list + "]}").get());
  }
  void neighbor(const std::string& mac, const std::string& nud) {
    w.host.ip({"neigh", "replace", "192.0.2.254", "lladdr", mac, "dev", "nmv0", "nud", nud});
  }
  std::vector<std::string> changed() { return w.log.lines("NetworkMonitor: neighbor MAC address changed"); }

  WorldNetworkMonitorEvents& w;
  TestNetns gwMade;
  Ns gw;
};

TEST(NetworkMonitorNeighbors, MacChangeAndFailureNameThePeersBehindTheNextHop) {
  inWorld([](WorldNetworkMonitorEvents& w) {
    Underlay u(w);
    w.start();
    u.peer(1, {"198.51.100.7"});
    u.peer(2, {"198.51.100.7"});  // two peers behind one NAT
    u.peer(9, {"203.0.113.9"});   // reached some other way

    u.neighbor("02:00:00:00:00:01", "reachable");
    u.neighbor("02:00:00:00:00:02", "reachable");
    ASSERT_TRUE(eventually([&] { return !u.changed().empty(); }));
    std::string line = u.changed()[0];
    EXPECT_NE(line.find("interface=nmv0 ip=192.0.2.254 old_mac=02:00:00:00:00:01 new_mac=02:00:00:00:00:02 "
                        "potentially_affected_peers=2001:10::1, 2001:10::2"),
              std::string::npos)
        << line;
    EXPECT_EQ(line.find("2001:10::9"), std::string::npos) << line;

    u.neighbor("02:00:00:00:00:02", "failed");
    ASSERT_TRUE(eventually([&] { return w.log.count("NetworkMonitor: neighbor no longer reachable") > 0; }));
    line = w.log.lines("NetworkMonitor: neighbor no longer reachable")[0];
    EXPECT_NE(line.find("interface=nmv0 ip=192.0.2.254 old_mac=02:00:00:00:00:02 "
                        "potentially_affected_peers=2001:10::1, 2001:10::2"),
              std::string::npos)
        << line;
    EXPECT_EQ(line.find("new_mac"), std::string::npos) << line;

    // More than three: three shown and the count of the rest.
    u.peer(3, {"198.51.100.8"});
    u.peer(4, {"198.51.100.9", "198.51.100.10"});
    u.neighbor("02:00:00:00:00:03", "reachable");
    ASSERT_TRUE(eventually([&] { return u.changed().size() > 1; }));
    line = u.changed().back();
    EXPECT_NE(line.find("new_mac=02:00:00:00:00:03 "
                        "potentially_affected_peers=2001:10::1, 2001:10::2, 2001:10::3, ... (1 peers)"),
              std::string::npos)
        << line;
  });
}

TEST(NetworkMonitorNeighbors, RemovalFindsARouteLoadedAtStart) {
  inWorld([](WorldNetworkMonitorEvents& w) {
    Underlay u(w);
    u.neighbor("02:00:00:00:00:01", "reachable");
    w.start();
    u.peer(1, {"198.51.100.7"});

    // The route came with the start-up load: the peer is found through it.
    u.neighbor("02:00:00:00:00:02", "reachable");
    ASSERT_TRUE(eventually([&] { return u.changed().size() == 1; }));

    // Its removal takes it out, so the next change concerns no peer; back
    // through an event, the change after names the peer again. The kernel
    // reports in order: the change in between has logged nothing by then.
    u.route("del");
    u.neighbor("02:00:00:00:00:03", "reachable");
    u.route("add");
    u.neighbor("02:00:00:00:00:04", "reachable");
    ASSERT_TRUE(eventually([&] { return u.changed().size() >= 2; }));
    w.settle(w.host);
    const auto lines = u.changed();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("old_mac=02:00:00:00:00:03 new_mac=02:00:00:00:00:04"), std::string::npos)
        << lines[1];
  });
}

TEST(NetworkMonitorNeighbors, PeerUnderlayAddressesFollowTheirChannel) {
  inWorld([](WorldNetworkMonitorEvents& w) {
    w.client->getCache()->update("peer:1:attributes", *objectNetworkMonitorEvents(R"({"hit":"2001:10::1"})"),
                                 "", false);
    const auto update = [](const std::string& json) {
      featureNetworkMonitorEvents().m2Updated("peer:1:attributes", objectNetworkMonitorEvents(json).get());
    };
    const auto added = [&w](const std::string& ip) {
      return w.log.count("NetworkMonitor::m2Updated adding peer underlay IP",
                         {"peer_hit=2001:10::1 ip=" + ip});
    };
    const auto removed = [&w](const std::string& ip) {
      return w.log.count("NetworkMonitor::m2Updated removing peer underlay IP",
                         {"peer_hit=2001:10::1 ip=" + ip});
    };

    update(
        R"({"underlay_ips":[{"ip_role":"underlay_ip","ip":"192.0.2.1"},{"ip_role":"underlay_ip","ip":"192.0.2.2"},
               {"ip_role":"overlay_ip","ip":"192.0.2.3"},{"ip_role":"underlay_ip","ip":"not an address"},
               {"ip_role":"underlay_ip"},7]})");
    EXPECT_EQ(added("192.0.2.1"), 1u);
    EXPECT_EQ(added("192.0.2.2"), 1u);
    EXPECT_EQ(w.log.count("NetworkMonitor::m2Updated adding"), 2u);

    update(
        R"({"underlay_ips":[{"ip_role":"underlay_ip","ip":"192.0.2.2"},{"ip_role":"underlay_ip","ip":"192.0.2.4"}]})");
    EXPECT_EQ(removed("192.0.2.1"), 1u);
    EXPECT_EQ(added("192.0.2.2"), 1u) << "kept, not added again";
    EXPECT_EQ(added("192.0.2.4"), 1u);

    // Without the key nothing changes; an empty list removes all.
    update(R"({"relay_wss":"x"})");
    EXPECT_EQ(w.log.count("NetworkMonitor::m2Updated removing"), 1u);
    update(R"({"underlay_ips":[]})");
    EXPECT_EQ(removed("192.0.2.2"), 1u);
    EXPECT_EQ(removed("192.0.2.4"), 1u);

    // A long list of numbers holds no entry, and is read without making its
    // nodes.
    std::string numbers = "1";
    for (int i = 2; i <= 40; ++i) numbers += "," + std::to_string(i);
    const auto numbersTree = objectNetworkMonitorEvents(R"({"underlay_ips":[)" + numbers + "]}");
    featureNetworkMonitorEvents().m2Updated("peer:1:attributes", numbersTree.get());
    ASSERT_TRUE(numbersTree->getArrayValue("underlay_ips")->isPacked());
    EXPECT_FALSE(numbersTree->getArrayValue("underlay_ips")->nodesMade());
    EXPECT_EQ(w.log.count("NetworkMonitor::m2Updated adding"), 3u);

    // A peer without a usable HIT changes nothing.
    featureNetworkMonitorEvents().m2Updated(
        "peer:5:attributes",
        objectNetworkMonitorEvents(R"({"underlay_ips":[{"ip_role":"underlay_ip","ip":"192.0.2.9"}]})").get());
    EXPECT_EQ(w.log.count("NetworkMonitor::m2Updated: unknown or invalid HIT for peer",
                          {"channel=peer:5:attributes"}),
              1u);
    EXPECT_EQ(w.log.count("NetworkMonitor::m2Updated adding", {"ip=192.0.2.9"}), 0u);
    featureNetworkMonitorEvents().m2Updated("peer:1:attributes", nullptr);
  });
}

// ---- port-group routing tables ----

TEST(NetworkMonitorTables, PortGroupMarkersOfTheRoutingTableFile) {
  TempDir dir("rt");
  const std::string saved = NetworkMonitorFeaturePluggableImpl::rtTablesPath;
  Log log;
  NetworkMonitorFeaturePluggableImpl::rtTablesPath = dir.write("rt_tables",
                                                               "255\tlocal\n"
                                                               "#\n"
                                                               "# pgid=3\n"
                                                               "203\tpg3\n"
                                                               "# pgid=lan\n"
                                                               "204\tnot_numbered\n"
                                                               "\n"
                                                               "#  pgid= 5 \n"
                                                               "# comment=yes\n"
                                                               "205 \t pg5 \n"
                                                               "# pgid=3\n"
                                                               "206\tsecond_for_3\n"
                                                               "# pgid=12abc\n"
                                                               "212\tpg12\n"
                                                               "# pgid=7\n"
                                                               "207\n"
                                                               "208\tunmarked\n");
  std::map<int, std::string> tables{{7, "kept"}};
  featureNetworkMonitorEvents().makePGmap(tables);
  const std::map<int, std::string> expected{{3, "pg3"}, {5, "pg5"}, {7, "kept"}, {12, "pg12"}};
  EXPECT_EQ(tables, expected);
  EXPECT_EQ(log.count("NetworkMonitor::makePGmap: port group id is not a number", {"pgid=lan"}), 1u);

  // An unreadable file leaves the map as it was.
  NetworkMonitorFeaturePluggableImpl::rtTablesPath = dir.file("missing");
  featureNetworkMonitorEvents().makePGmap(tables);
  EXPECT_EQ(tables, expected);
  NetworkMonitorFeaturePluggableImpl::rtTablesPath = saved;
}

}  // namespace
