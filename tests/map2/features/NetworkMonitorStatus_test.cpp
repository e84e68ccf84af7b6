// The network monitor's "platform_status" report against the test manager
// over TLS: the full report on a session and on request, deltas only on a
// change, port types, addresses, default gateways, the cache and the full
// resend after a publish that was never acknowledged. Every interface lives
// in namespaces made per test; one of them stands for the host's own, and
// the port groups are small stand-ins that name a namespace, a tap and a
// bridge.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <memory>
#include <string>
#include <vector>

#include "map2/cache/QueuedMessages.h"
#include "map2/client/ClientTestSupport.h"
#include "map2/client/M2Client.h"
#include "map2/client/M2MsgHandler.h"
#include "map2/conn/ConnTestSupport.h"
#include "map2/feature/interfaces/SystemFeature.h"
#include "map2/features/NetworkMonitorFeatureLinux.h"
#include "map2/features/PlatformFeatureLinuxAgent.h"
#include "map2/platform/LinuxNetManager.h"
#include "map2/platform/PortGroup.h"
#include "map2/platform/StubPortGroup.h"
#include "support/Background.h"
#include "support/LiveFeature.h"
#include "support/ManualClock.h"
#include "support/Netns.h"
#include "support/RegisteredFeature.h"
#include "testmgr/ManagedDevice.h"
#include "testmgr/TestManager.h"
#include "vantor-common/platform/PlatformConfig.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/linux/LinuxNamespaces.h"
#include "vantor-common/qvl-basic/linux/NetlinkLinux.h"

// The feature's state the event half would set: the LSI prefix, the port
// groups' routing tables, and a clean slate between tests.
struct NetworkMonitorStatusAccess {
  static void reset(NetworkMonitorFeaturePluggableImpl& f) {
    qvl::ScopedLock lock(f.eventMutex);
    f.statusCache.clear();
    f.pgTables.clear();
    f.lsiPrefix = IPCidr("1.0.0.0", 8);
    f.publishPending = true;
  }
  static void setTables(NetworkMonitorFeaturePluggableImpl& f, const std::map<int, std::string>& tables) {
    qvl::ScopedLock lock(f.eventMutex);
    f.pgTables = tables;
  }
};

namespace {

using velomar::test::eventually;
using velomar::test::TestNetns;
using velomar::testmgr::Fault;
using velomar::testmgr::Json;
using velomar::testmgr::WireMessage;
using Access = NetworkMonitorStatusAccess;

constexpr int64_t kSecond = 1'000'000;
const char kPassPhrase[] = "status report test pass phrase";

NetworkMonitorFeaturePluggableImpl& monitor() {
  return NetworkMonitorFeaturePluggableImpl_ementation;
}

PlatformFeaturePluggableImpl& platform() {
  return PlatformFeaturePluggableImpl_ementation;
}

// The platform feature's port groups, which only its set-up fills otherwise.
struct GroupsOf : LinuxNetManager {
  static std::map<int, std::shared_ptr<PortGroup>>& of(LinuxNetManager& m) {
    return m.*(&GroupsOf::portGroups);
  }
};
struct ManagerOf : PlatformFeatureLinuxBase {
  static LinuxNetManager& of(PlatformFeatureLinuxBase& f) { return f.*(&ManagerOf::netManager); }
};
std::map<int, std::shared_ptr<PortGroup>>& portGroups() {
  return GroupsOf::of(ManagerOf::of(platform()));
}

using NamedGroup = StubPortGroup;

// Ports p1..p4 (eth0, eth1, eth3, eth4); link 1 shared on eth0, link 2 the
// overlay on eth3, link 3 disabled on eth4; eth1 belongs to no link.
const char kPlatform[] = R"({"ports":[
    {"label":"p1","type":"wired","num":1,"interfaces":[{"ifname":"eth0"}]},
    {"label":"p2","type":"wired","num":2,"interfaces":[{"ifname":"eth1"}]},
    {"label":"p3","type":"wired","num":3,"interfaces":[{"ifname":"eth3"}]},
    {"label":"p4","type":"wired","num":4,"interfaces":[{"ifname":"eth4"}]}],
  "links":[{"id":1,"name":"wan","role":"shared","prio":1,"interfaces":["eth0"]},
           {"id":2,"name":"lan","role":"device","interfaces":["eth3"]},
           {"id":3,"name":"old","role":"shared","prio":2,"disabled":true,"interfaces":["eth4"]}]})";

// kPlatform without p2.
const char kPlatformWithoutP2[] = R"({"ports":[
    {"label":"p1","type":"wired","num":1,"interfaces":[{"ifname":"eth0"}]},
    {"label":"p3","type":"wired","num":3,"interfaces":[{"ifname":"eth3"}]},
    {"label":"p4","type":"wired","num":4,"interfaces":[{"ifname":"eth4"}]}],
  "links":[{"id":1,"name":"wan","role":"shared","prio":1,"interfaces":["eth0"]},
           {"id":2,"name":"lan","role":"device","interfaces":["eth3"]},
           {"id":3,"name":"old","role":"shared","prio":2,"disabled":true,"interfaces":["eth4"]}]})";

// What the full report of kPlatform holds, in order.
Json fullStatus() {
  return Json::parse(R"([
    {"ifname":"brwan","mac":"02:00:00:00:00:11","link_state":"DN","mtu":1500,"port_type":"br_shared","pg_id":1},
    {"ifname":"eth0","mac":"02:00:00:00:00:10","link_state":"UP","mtu":1500,"addrs":[{"shared":"192.0.2.10/24"}],
     "port_type":"shared","pg_id":1,"default_gateway":{"ipv4":"192.0.2.1"}},
    {"ifname":"br2","mac":"02:00:00:00:00:20","link_state":"DN","mtu":1500,
     "addrs":[{"lsi":"1.2.3.4/8"},{"device":"10.9.0.1/24"},{"lsi6":"2001:10::5/28"}],
     "port_type":"br_device","pg_id":2},
    {"ifname":"tap2","mac":"02:00:00:00:00:21","link_state":"DN","mtu":1500,"addrs":[],"port_type":"hip","pg_id":2},
    {"ifname":"eth3","mac":"02:00:00:00:00:22","link_state":"UP","mtu":1400,"addrs":[{"device":"10.7.0.1/24"}],
     "port_type":"device","pg_id":2,"default_gateway":{"ipv4":"10.7.0.254"}},
    {"ifname":"eth1","mac":"02:00:00:00:00:12","link_state":"DN","mtu":1500,"addrs":[{"":"198.51.100.5/24"}],
     "port_type":"disabled","pg_id":""},
    {"ifname":"eth4","mac":"02:00:00:00:00:13","link_state":"DN","mtu":1500,"port_type":"disabled","pg_id":""}
  ])");
}

// Gives a cellular interface's settings, or none, and records what it was asked.
class TestSystem : public SystemFeaturePluggable {
 public:
  JsonHash* getCellConfig(const std::string& device, const std::string& item) override {
    asked.push_back(device + "|" + item);
    if (!answer) return nullptr;
    auto* cfg = new JsonHash;
    cfg->add("apn", "internet");
    return cfg;
  }
  bool answer = true;
  std::vector<std::string> asked;
};

class PlatformStatusReport : public ::testing::Test {
 protected:
  void SetUp() override {
    // The manager, the client's thread and every handle made here live in
    // the namespace that stands for the host.
    host = std::make_unique<TestNetns>("sth");
    pg = std::make_unique<TestNetns>("stp");
    in = std::make_unique<LXNS::ScopedNamespace>(host->name(), "test");
    buildHost();
    buildPortGroup();

    velomar::testmgr::TestPki::shared().installDevice(folder.dir.path(), kPassPhrase);
    device.uid = DeviceUtils::getQTF_UID();
    mgr = std::make_unique<velomar::testmgr::TestManager>();
    device.install(*mgr);
    const auto& listener = mgr->listen({});
    folder.dir.write("mapconfig.static",
                     "map_uri=https://127.0.0.1:" + std::to_string(listener.port()) + "\n");
    writePlatform(kPlatform);

    platform().setRegistred();
    monitor().setRegistred();
    Access::reset(monitor());
    Access::setTables(monitor(), {{2, "202"}});
    portGroups()[1] = std::make_shared<NamedGroup>(1, "", "", "brwan");
    portGroups()[2] = std::make_shared<NamedGroup>(2, pg->name(), "tap2", "br2");
  }
  void TearDown() override {
    dropClient();
    portGroups().erase(1);
    portGroups().erase(2);
    cacheupdatetest::QueuedMessages::take(*M2MsgHandler::getInstance());
    in.reset();
  }

  // eth0 (up, an address, a default route), brwan (down, nothing), eth1
  // and eth4 (down), each veth with its peer beside it.
  void buildHost() {
    host->ip({"link", "add", "eth0", "type", "veth", "peer", "name", "eth0p"});
    host->ip({"link", "set", "eth0", "address", "02:00:00:00:00:10"});
    host->ip({"addr", "add", "192.0.2.10/24", "dev", "eth0"});
    host->ip({"link", "set", "eth0p", "up"});
    host->ip({"link", "set", "eth0", "up"});
    waitRunning(*host, "eth0");
    host->ip({"route", "add", "default", "via", "192.0.2.1", "dev", "eth0"});
    host->ip({"link", "add", "brwan", "type", "bridge"});
    host->ip({"link", "set", "brwan", "address", "02:00:00:00:00:11"});
    host->ip({"link", "add", "eth1", "type", "veth", "peer", "name", "eth1p"});
    host->ip({"link", "set", "eth1", "address", "02:00:00:00:00:12"});
    host->ip({"addr", "add", "198.51.100.5/24", "dev", "eth1"});
    host->ip({"link", "add", "eth4", "type", "veth", "peer", "name", "eth4p"});
    host->ip({"link", "set", "eth4", "address", "02:00:00:00:00:13"});
  }
  // The overlay namespace: br2 (an LSI, an address of the link, a HIT),
  // tap2 (link-local only), eth3 (up, with the group's own default route
  // and placeholders elsewhere). Without loopback's addresses, 127.1.1.1
  // is a gateway the kernel takes.
  void buildPortGroup() {
    pg->ip({"link", "set", "lo", "down"});
    pg->ip({"addr", "flush", "dev", "lo"});
    pg->ip({"link", "add", "br2", "type", "bridge"});
    pg->ip({"link", "set", "br2", "address", "02:00:00:00:00:20"});
    pg->ip({"addr", "add", "1.2.3.4/8", "dev", "br2"});
    pg->ip({"addr", "add", "10.9.0.1/24", "dev", "br2"});
    pg->ip({"addr", "add", "2001:10::5/28", "dev", "br2", "nodad"});
    pg->ip({"tuntap", "add", "dev", "tap2", "mode", "tap"});
    pg->ip({"link", "set", "tap2", "address", "02:00:00:00:00:21"});
    pg->ip({"addr", "add", "169.254.3.3/16", "dev", "tap2"});
    pg->ip({"link", "add", "eth3", "type", "veth", "peer", "name", "eth3p"});
    pg->ip({"link", "set", "eth3", "address", "02:00:00:00:00:22"});
    pg->ip({"link", "set", "eth3", "mtu", "1400"});
    pg->ip({"addr", "add", "10.7.0.1/24", "dev", "eth3"});
    pg->ip({"link", "set", "eth3p", "up"});
    pg->ip({"link", "set", "eth3", "up"});
    waitRunning(*pg, "eth3");
    pg->ip({"route", "add", "default", "via", "10.7.0.254", "dev", "eth3", "table", "202"});
    pg->ip({"route", "add", "default", "via", "127.1.1.1", "dev", "eth3", "onlink"});
    pg->ip({"-6", "route", "add", "default", "via", "::ffff:127.1.1.1", "dev", "eth3", "onlink", "table",
            "202"});
  }

  // The kernel reports the carrier a moment after both ends are up.
  static void waitRunning(const TestNetns& ns, const std::string& ifname) {
    ASSERT_TRUE(eventually([&] {
      return ns.ip({"-o", "link", "show", "dev", ifname}).find("LOWER_UP") != std::string::npos;
    }));
  }

  // Each file its own time, so the platform feature reads it again.
  void writePlatform(const std::string& text) {
    folder.dir.write("platform.json", text);
    const std::string path = DeviceUtils::getConfigPath("platform.json");
    const timeval t[2] = {{++mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimes(path.c_str(), t), 0);
  }
  static PlatformConfig config(const std::string& text) {
    PlatformConfig cfg;
    EXPECT_TRUE(cfg.load(text));
    return cfg;
  }

  void makeClient() {
    client = std::make_unique<clienttest::Client>();
    M2Client::setInstance(client.get());
    client->conn().configure({{"m2_message_timeout", "30"}, {"m2_connect_timeout", "10"}});
  }
  void dropClient() {
    if (!client) return;
    client->conn().disconnect(2);
    M2Client::setInstance(nullptr);
    client.reset();
  }
  // A new client with a session.
  void session() {
    dropClient();
    makeClient();
    client->conn().connect();
    ASSERT_TRUE(client->waitSessions(1));
  }
  // Moves the clock a second at a time until pred holds.
  bool driveUntil(const std::function<bool()>& pred, int maxSeconds = 400) {
    for (int i = 0; i < maxSeconds; ++i) {
      if (eventually(pred, std::chrono::milliseconds(30))) return true;
      clock.advance(kSecond);
    }
    return eventually(pred);
  }

  // The "platform_status" objects the manager received, oldest first, of
  // the connection numbered `conn` (0: any).
  std::vector<Json> reports(int conn = 0) {
    std::vector<Json> out;
    for (const auto& r : mgr->records()) {
      if (!r.fromAgent || r.msg.verb != "publish" || (conn != 0 && r.conn != conn)) continue;
      const Json& j = r.msg.json;
      if (!j.contains("channel") || j["channel"] != device.own("yrd_publish")) continue;
      if (j.contains("data") && j["data"].is_object() && j["data"].contains("platform_status"))
        out.push_back(j["data"]["platform_status"]);
    }
    return out;
  }
  // The number of the connection that asked for the newest session.
  int latestConnection() {
    int conn = 0;
    for (const auto& r : mgr->records())
      if (r.fromAgent && r.msg.verb == "new_session") conn = r.conn;
    return conn;
  }
  std::vector<Json> reportsOfKind(bool delta) {
    std::vector<Json> out;
    for (const Json& r : reports())
      if (r["delta"] == delta) out.push_back(r);
    return out;
  }
  // Waits until everything sent before has reached the manager.
  void flush() {
    ASSERT_TRUE(client->conn().publish("flush", new JsonHash, 0));
    ASSERT_TRUE(
        mgr->waitFor({.verb = "publish", .channel = "flush"}, velomar::testmgr::kDefaultWait, flushes++));
  }

  conntest::DeviceFolder folder;
  velomar::test::ManualClock clock;
  velomar::test::ScopedClock scopedClock{clock};
  cacheupdatetest::PluginQueue plugin;
  conntest::LogLines log;
  velomar::testmgr::ManagedDevice device;
  std::unique_ptr<TestNetns> host, pg;
  std::unique_ptr<LXNS::ScopedNamespace> in;
  std::unique_ptr<velomar::testmgr::TestManager> mgr;
  std::unique_ptr<clienttest::Client> client;
  time_t mtime = 1'000'000;
  size_t flushes = 0;
};

// The first session gets every interface the file assigns: the links'
// bridges, taps and members in their namespaces, then the ports no enabled
// link claims; a second connected() owes nothing.
TEST_F(PlatformStatusReport, TheFirstSessionGetsOneFullReportOfEveryInterface) {
  session();
  monitor().connected();
  flush();

  const auto sent = reports();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["delta"], false);
  EXPECT_EQ(sent[0]["status"], fullStatus()) << sent[0]["status"].dump(1);

  monitor().connected();
  flush();
  EXPECT_EQ(reports().size(), 1u);
}

// publishStatus reports in full at once with a session, and without one
// leaves a full report owed to the next session; so does a delta that
// could not be sent.
TEST_F(PlatformStatusReport, AReportThatCannotGoOutIsOwedInFullToTheNextSession) {
  session();
  monitor().connected();
  monitor().publishStatus();
  flush();
  ASSERT_EQ(reportsOfKind(false).size(), 2u);

  struct Case {
    const char* name;
    std::function<void()> offline;
  };
  const Case cases[] = {
      {"publishStatus", [] { monitor().publishStatus(); }},
      {"a delta",
       [this] {
         pg->ip({"link", "set", "eth3", "mtu", "1300"});
         monitor().publishDeltaStatus(pg->name(), "eth3", config(kPlatform));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dropClient();
    c.offline();
    session();
    const size_t before = reports().size();
    monitor().connected();
    monitor().connected();
    flush();
    const auto sent = reports();
    ASSERT_EQ(sent.size(), before + 1) << "one full report, not one per call";
    EXPECT_EQ(sent.back()["delta"], false);
  }
}

// Deltas name one interface with the port type it has in a delta; names
// that no link or port lists, and empty names, publish nothing.
TEST_F(PlatformStatusReport, ADeltaReportsOneChangedInterfaceWithItsPortType) {
  session();
  monitor().connected();
  flush();
  struct Case {
    const char* name;
    const TestNetns* ns;  // where the event happened
    const char* ifname;
    const char* portType;  // null: nothing published
    Json pgId;
  };
  const Case cases[] = {
      {"a link's own interface", pg.get(), "eth3", "device", 2},
      {"the overlay bridge", pg.get(), "br2", "br_device", 2},
      {"a shared link's bridge", host.get(), "brwan", "br_device", 1},
      {"the tap", pg.get(), "tap2", "hip", 2},
      {"a port no link claims", host.get(), "eth1", "disabled", ""},
      {"the port of a disabled link", host.get(), "eth4", "disabled", ""},
      {"listed nowhere", host.get(), "eth0p", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = reportsOfKind(true).size();
    c.ns->ip({"link", "set", c.ifname, "mtu", "1280"});

    monitor().publishDeltaStatus(c.ns == host.get() ? std::string() : c.ns->name(), c.ifname,
                                 config(kPlatform));
    flush();

    const auto deltas = reportsOfKind(true);
    if (c.portType == nullptr) {
      EXPECT_EQ(deltas.size(), before);
      continue;
    }
    ASSERT_EQ(deltas.size(), before + 1);
    const Json& status = deltas.back()["status"];
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0]["ifname"], c.ifname);
    EXPECT_EQ(status[0]["port_type"], c.portType);
    EXPECT_EQ(status[0]["pg_id"], c.pgId);
    EXPECT_EQ(status[0]["mtu"], 1280);
  }

  monitor().publishDeltaStatus("ns1", "", config(kPlatform));
  EXPECT_TRUE(log.has("NetworkMonitorFeatureLinux::publishDeltaStatus empty ifname"));
  monitor().publishDeltaStatus("", "eth3", config("{}"));
  EXPECT_TRUE(log.has("invalid platform config"));
  flush();
  EXPECT_EQ(reports().size(), 1u + 6u);
}

// Bursts that leave a status as it was publish nothing: not after the full
// report, and not after the delta of the change itself.
TEST_F(PlatformStatusReport, AnUnchangedStatusIsNotPublishedAgain) {
  session();
  monitor().connected();
  const PlatformConfig cfg = config(kPlatform);

  monitor().publishDeltaStatus(pg->name(), "eth3", cfg);
  flush();
  EXPECT_TRUE(reportsOfKind(true).empty()) << "the full report holds it already";
  EXPECT_TRUE(log.has("publishDeltaStatus - status unchanged (not published)"));

  pg->ip({"addr", "add", "10.7.1.1/24", "dev", "eth3"});
  monitor().publishDeltaStatus(pg->name(), "eth3", cfg);
  monitor().publishDeltaStatus(pg->name(), "eth3", cfg);
  flush();
  const auto deltas = reportsOfKind(true);
  ASSERT_EQ(deltas.size(), 1u);
  EXPECT_EQ(deltas[0]["status"][0]["addrs"],
            Json::parse(R"([{"device":"10.7.0.1/24"},{"device":"10.7.1.1/24"}])"));
}

// A full report drops from the cache what it no longer holds: an interface
// that comes back is news again. A file that is not valid changes nothing.
TEST_F(PlatformStatusReport, AFullReportForgetsTheInterfacesItLeftOut) {
  session();
  monitor().connected();

  writePlatform("{ not json");
  monitor().publishStatus();
  EXPECT_TRUE(log.has("invalid platform config"));
  monitor().publishDeltaStatus("", "eth1", config(kPlatform));
  flush();
  ASSERT_EQ(reports().size(), 1u) << "nothing published, eth1 still cached";

  writePlatform(kPlatformWithoutP2);
  monitor().publishStatus();
  flush();
  const auto full = reportsOfKind(false);
  ASSERT_EQ(full.size(), 2u);
  for (const Json& status : full.back()["status"]) EXPECT_NE(status["ifname"], "eth1");

  monitor().publishDeltaStatus("", "eth1", config(kPlatform));
  flush();
  const auto deltas = reportsOfKind(true);
  ASSERT_EQ(deltas.size(), 1u);
  EXPECT_EQ(deltas[0]["status"][0]["ifname"], "eth1");
}

// A publish the manager never acknowledges, by time-out or because the
// connection went, is made good by a full report on the next session.
TEST_F(PlatformStatusReport, AnUnacknowledgedReportIsSentAgainInFull) {
  struct Case {
    const char* name;
    std::function<void()> lose;
  };
  const Case cases[] = {
      {"timed out", [this] { clock.advance(31 * kSecond); }},
      {"cancelled", [this] { mgr->latestConnection()->close(true); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    session();
    Access::reset(monitor());
    Access::setTables(monitor(), {{2, "202"}});
    const size_t sessions = mgr->sessions().size();
    mgr->setFault("publish", {Fault::Withhold});
    const size_t published = mgr->count({.verb = "publish"});
    monitor().connected();
    ASSERT_TRUE(mgr->waitFor({.verb = "publish"}, velomar::testmgr::kDefaultWait, published).has_value());

    // Publishes stay unanswered: a resend on the old connection must not
    // count as acknowledged.
    c.lose();
    ASSERT_TRUE(driveUntil([&] {
      std::lock_guard lock(client->mutex);
      return client->sessions == 2;
    }));
    ASSERT_EQ(mgr->sessions().size(), sessions + 1);

    monitor().connected();
    flush();
    const auto sent = reports(latestConnection());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["delta"], false);
    EXPECT_EQ(sent[0]["status"], fullStatus());
    mgr->clearFaults();
  }
}

// The default gateway of a link's interface: from its port group's table,
// else from the main table, without the 127.1.1.1 placeholder of either
// family, and no key at all without one.
TEST_F(PlatformStatusReport, DefaultGatewaysComeFromTheGroupsTableWithoutThePlaceholder) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> routes;
    std::map<int, std::string> tables;
    Json gateway;  // null: no "default_gateway"
  };
  const Case cases[] = {
      {"none", {}, {{2, "202"}}, nullptr},
      {"placeholders only",
       {{"route", "add", "default", "via", "127.1.1.1", "dev", "eth3", "onlink"},
        {"-6", "route", "add", "default", "via", "::ffff:127.1.1.1", "dev", "eth3", "onlink"}},
       {},
       nullptr},
      {"the group's table",
       {{"route", "add", "default", "via", "10.7.0.253", "dev", "eth3"},
        {"route", "add", "default", "via", "10.7.0.254", "dev", "eth3", "table", "202"}},
       {{2, "202"}},
       {{"ipv4", "10.7.0.254"}}},
      {"the main table for a group without one",
       {{"route", "add", "default", "via", "10.7.0.253", "dev", "eth3"},
        {"route", "add", "default", "via", "10.7.0.254", "dev", "eth3", "table", "202"}},
       {{5, "202"}},
       {{"ipv4", "10.7.0.253"}}},
      {"both families",
       {{"route", "add", "default", "via", "10.7.0.253", "dev", "eth3"},
        {"-6", "route", "add", "default", "via", "fe80::1", "dev", "eth3"}},
       {},
       {{"ipv4", "10.7.0.253"}, {"ipv6", "fe80::1"}}},
  };
  const PlatformConfig cfg = config(kPlatform);
  std::vector<LinkConfig> links;
  cfg.getLinks(links);
  ASSERT_EQ(links.at(1).getID(), 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestNetns ns("stg");
    ns.ip({"link", "set", "lo", "down"});
    ns.ip({"addr", "flush", "dev", "lo"});
    ns.ip({"link", "add", "eth3", "type", "veth", "peer", "name", "eth3p"});
    ns.ip({"addr", "add", "10.7.0.1/24", "dev", "eth3"});
    ns.ip({"link", "set", "eth3p", "up"});
    ns.ip({"link", "set", "eth3", "up"});
    for (const auto& route : c.routes) ns.ip(route);

    std::unique_ptr<JsonHash> status;
    {
      LXNS::ScopedNamespace inside(ns.name(), "test");
      Netlink netlink;
      status.reset(monitor().linkCfgPlatformStatus(netlink, cfg, links.at(1), "eth3", "device", c.tables));
    }
    ASSERT_NE(status, nullptr);
    const Json got = Json::parse(status->toString());
    if (c.gateway.is_null()) {
      EXPECT_FALSE(got.contains("default_gateway")) << got.dump();
    } else {
      EXPECT_EQ(got["default_gateway"], c.gateway);
    }
  }
}

// A cellular link's interface carries what the System feature says of it;
// other links, and a cellular one the feature knows nothing of, carry none.
TEST_F(PlatformStatusReport, ACellularLinkCarriesItsCellSettings) {
  const PlatformConfig cfg = config(R"({"ports":[
      {"label":"c1","type":"cell","num":1,"interfaces":[{"ifname":"eth0"}]},
      {"label":"p2","type":"wired","num":2,"interfaces":[{"ifname":"eth1"}]}],
    "links":[{"id":4,"name":"lte","role":"shared","interfaces":["eth0"]},
             {"id":5,"name":"wan","role":"shared","interfaces":["eth1"]}]})");
  std::vector<LinkConfig> links;
  cfg.getLinks(links);
  TestSystem& system = velomar::test::feature<TestSystem>();
  // The agent's own System feature holds the name: the stand-in takes it here.
  velomar::test::RegisteredFeature asSystem{"System", &system};
  struct Case {
    const char* name;
    size_t link;
    const char* ifname;
    bool answer;
    Json cell;  // null: no "cell_cfg"
  };
  const Case cases[] = {
      {"cellular", 0, "eth0", true, {{"apn", "internet"}}},
      {"cellular, nothing known", 0, "eth0", false, nullptr},
      {"wired", 1, "eth1", true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    system.answer = c.answer;
    system.asked.clear();
    Netlink netlink;
    std::unique_ptr<JsonHash> status(
        monitor().linkCfgPlatformStatus(netlink, cfg, links.at(c.link), c.ifname, "shared", {}));
    ASSERT_NE(status, nullptr);
    const Json got = Json::parse(status->toString());
    if (c.cell.is_null()) {
      EXPECT_FALSE(got.contains("cell_cfg")) << got.dump();
    } else {
      EXPECT_EQ(got["cell_cfg"], c.cell);
      EXPECT_EQ(system.asked, std::vector<std::string>{"eth0|"});
    }
  }
}

// The agent tunnel's link is reported by "hip1" with the link's role in
// place of its tap, and only in full: a delta has no type for it.
TEST_F(PlatformStatusReport, TheAgentTunnelIsReportedByHip1InsteadOfItsTap) {
  const char tunnel[] = R"({"ports":[],"links":[
      {"id":6,"name":"agent","role":"device","agent_tunnel":true,"interfaces":[]}]})";
  writePlatform(tunnel);
  portGroups()[6] = std::make_shared<NamedGroup>(6, pg->name(), "tap2", "");
  pg->ip({"tuntap", "add", "dev", "hip1", "mode", "tap"});
  pg->ip({"link", "set", "hip1", "address", "02:00:00:00:00:30"});
  pg->ip({"addr", "add", "1.0.0.6/8", "dev", "hip1"});
  session();

  monitor().publishStatus();
  pg->ip({"link", "set", "hip1", "mtu", "1280"});
  monitor().publishDeltaStatus(pg->name(), "hip1", config(tunnel));
  flush();
  portGroups().erase(6);

  const auto sent = reports();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["status"], Json::parse(R"([{"ifname":"hip1","mac":"02:00:00:00:00:30","link_state":"DN",
      "mtu":1500,"addrs":[{"lsi":"1.0.0.6/8"}],"port_type":"device","pg_id":6}])"));
}

}  // namespace
