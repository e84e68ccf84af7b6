// What the link manager's selections tell the manager, through the real
// management client over TLS to the test manager: the underlay IP list
// with its NAT, publish and carrying flags, the failover notice, the
// "link_selected" event and the "select_underlay" list for the manager
// connection; and what a selection made without a session leaves for the
// next one. The links are veth pairs in a namespace that stands for the
// host; the manager listens on the second link's address, so that link
// carries the connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "map2/cache/QueuedMessages.h"
#include "map2/client/ClientTestSupport.h"
#include "map2/client/M2Client.h"
#include "map2/client/M2MsgHandler.h"
#include "map2/conn/ConnTestSupport.h"
#include "map2/feature/FeatureBase.h"
#include "map2/feature/PluggableFeature.h"
#include "map2/feature/interfaces/MonitorFeature.h"
#include "map2/feature/interfaces/NetworkMonitorFeature.h"
#include "map2/features/LinkManagerFeatureLinux.h"
#include "map2/monitor/Monitor.h"
#include "map2/monitor/RunConfiguration.h"
#include "support/Background.h"
#include "support/ManualClock.h"
#include "support/Netns.h"
#include "support/RegisteredFeature.h"
#include "testmgr/ManagedDevice.h"
#include "testmgr/TestManager.h"
#include "vantor-common/platform/PlatformConfig.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/linux/LinuxNamespaces.h"

namespace {

using velomar::test::eventually;
using velomar::test::TestNetns;
using velomar::testmgr::Json;

const char kPassPhrase[] = "link manager notices pass phrase";

using Registered = velomar::test::RegisteredFeature;

// The monitor feature as the link manager meets it; a link status run is
// made as the feature would make it and run on the test's thread.
class FactoryMonitor : public MonitorFeaturePluggable {
 public:
  void registerMonitor(
      const std::string& ident, const std::function<RunConfiguration*(Monitor* const&)>& factory,
      const std::function<Monitor*(const std::string&, const JsonNode*)>& monitorFactory) override {
    factories[ident] = factory;
    monitorFactories[ident] = monitorFactory;
  }
  void updateAndRunMonitor(const std::string& id, const JsonNode* definition) override {
    definitions[id] = definition->toString();
  }
  void run(const std::string& ident) {
    std::unique_ptr<JsonNode> definition(JsonUtil::parse(definitions.at(ident)));
    std::unique_ptr<Monitor> monitor(monitorFactories.at(ident)(ident, definition.get()));
    std::unique_ptr<RunConfiguration> config(factories.at(ident)(monitor.get()));
    config->exec();
    config->sendEvent(monitor.get());
  }
  std::map<std::string, std::function<RunConfiguration*(Monitor* const&)>> factories;
  std::map<std::string, std::function<Monitor*(const std::string&, const JsonNode*)>> monitorFactories;
  std::map<std::string, std::string> definitions;
};

// One managed group: "lmu0" (priority 10, published unless its entry
// says otherwise) first, then "lmu1" (not published, behind the NAT
// address 198.51.100.7, priority 20).
class TwoLinks : public LinkManagerFeaturePluggableImpl {
 public:
  TwoLinks() { use(""); }
  // `extra` adds members to the first link's entry.
  void use(const std::string& extra) {
    auto made = std::make_shared<PlatformConfig>();
    made->load(R"({"ports":[{"type":"wired","slot":1,"num":1,"interfaces":[{"ifname":"lmu0"}]},)"
               R"({"type":"wired","slot":1,"num":2,"interfaces":[{"ifname":"lmu1"}]}],)"
               R"("links":[{"id":1,"role":"shared","interfaces":["lmu0"],"lm_config_id":5,"prio":10)" +
               (extra.empty() ? "" : "," + extra) +
               R"(},{"id":2,"role":"shared","interfaces":["lmu1"],"lm_config_id":5,"prio":20,)"
               R"("ip_nat":"198.51.100.7","publish_ip":false}]})");
    config = made;
  }
  std::shared_ptr<const PlatformConfig> currentPlatformConfig() override { return config; }
  std::shared_ptr<const PlatformConfig> config;
};

class LinkManagerNotices : public ::testing::Test {
 protected:
  void SetUp() override {
    // The manager's listener, the client's thread and the link status runs
    // all live in the namespace that stands for the host.
    in = std::make_unique<LXNS::ScopedNamespace>(host.name(), "test");
    int n = 0;
    for (const char* name : {"lmu0", "lmu1"}) {
      const std::string peerEnd = std::string(name) + "p";
      host.ip({"link", "add", name, "type", "veth", "peer", "name", peerEnd, "netns", peer.name()});
      host.ip({"addr", "add", "10.2" + std::to_string(++n) + ".0.1/24", "dev", name});
      host.ip({"link", "set", name, "up"});
      peer.ip({"link", "set", peerEnd, "up"});
    }
    // Both carry before the first run, so the first selection is the
    // group's first link.
    for (const char* name : {"lmu0", "lmu1"})
      ASSERT_TRUE(eventually([&] {
        return host.ip({"-o", "link", "show", "dev", name}).find("LOWER_UP") != std::string::npos;
      }));

    velomar::testmgr::TestPki::shared().installDevice(folder.dir.path(), kPassPhrase);
    device.uid = DeviceUtils::getQTF_UID();
    mgr = std::make_unique<velomar::testmgr::TestManager>();
    device.install(*mgr);
    const auto& listener = mgr->listen({.address = "10.22.0.1"});
    folder.dir.write("mapconfig.static",
                     "map_uri=https://10.22.0.1:" + std::to_string(listener.port()) + "\n");

    monitor.setRegistred();
    events.setRegistred();
    linkManager.setRegistred();
    makeClient();
  }
  void TearDown() override {
    if (client) {
      client->conn().disconnect(2);
      M2Client::setInstance(nullptr);
      client.reset();
    }
    PluggableFeature<NetworkMonitorFeatureInterface>::getWrapper (
        &NetworkMonitorFeatureInterface::unsubscribe)("link_manager");
    cacheupdatetest::QueuedMessages::take(*M2MsgHandler::getInstance());
    mgr.reset();
    in.reset();
  }

  void makeClient() {
    client = std::make_unique<clienttest::Client>();
    M2Client::setInstance(client.get());
    client->conn().configure({{"m2_message_timeout", "30"}, {"m2_connect_timeout", "10"}});
  }
  // The next session of the same client.
  void session(int n) {
    client->conn().connect();
    ASSERT_TRUE(client->waitSessions(n));
  }
  // The link manager as the agent starts it, and told of the session.
  void start() {
    linkManager.initialize({}, nullptr);
    linkManager.connected();
  }

  // Link status runs until the manager connection's list names `iface`
  // alone (carrier comes a moment after "up" on a veth pair).
  bool runUntilSelected(const std::string& iface) {
    return eventually([&] {
      monitor.run("lm_linkstat");
      collect();
      return !toConnection.empty() && toConnection.back().size() == 1 &&
             toConnection.back()[0]["iface"] == iface;
    });
  }
  // The "select_underlay" lists posted for the manager connection so far.
  void collect() {
    for (const auto& m : cacheupdatetest::QueuedMessages::take(*M2MsgHandler::getInstance())) {
      if (m->getStringValue("msg") != "select_underlay") continue;
      const JsonNode* selected = m->get("selected");
      toConnection.push_back(Json::parse(selected != nullptr ? selected->toString() : "null"));
    }
  }

  // Waits until everything sent before has reached the manager.
  void flush() {
    ASSERT_TRUE(client->conn().publish("flush", new JsonHash, 0));
    ASSERT_TRUE(
        mgr->waitFor({.verb = "publish", .channel = "flush"}, velomar::testmgr::kDefaultWait, flushes++));
  }
  // The `kind` members the manager received on the device's publish
  // channel, oldest first.
  std::vector<Json> published(const std::string& kind) {
    std::vector<Json> out;
    for (const auto& r : mgr->records()) {
      if (!r.fromAgent || r.msg.verb != "publish") continue;
      const Json& j = r.msg.json;
      if (!j.contains("channel") || j["channel"] != device.own("yrd_publish")) continue;
      if (j.contains("data") && j["data"].is_object() && j["data"].contains(kind))
        out.push_back(j["data"][kind]);
    }
    return out;
  }
  // The "link_selected" events raised since the last call (the client
  // raises its own).
  std::vector<std::string> selectedEvents() {
    std::vector<std::string> out;
    for (const std::string& e : events.taken())
      if (e.rfind("link_selected ", 0) == 0) out.push_back(e);
    return out;
  }
  // An underlay IP list with its entries in address order.
  static Json sorted(Json ips) {
    std::sort(ips.begin(), ips.end(), [](const Json& a, const Json& b) { return a["ip"] < b["ip"]; });
    return ips;
  }

  TestNetns host{"lnh"};
  TestNetns peer{"lnp"};
  std::unique_ptr<LXNS::ScopedNamespace> in;
  conntest::DeviceFolder folder;
  velomar::test::ManualClock clock;
  velomar::test::ScopedClock scopedClock{clock};
  cacheupdatetest::PluginQueue plugin;
  velomar::testmgr::ManagedDevice device;
  std::unique_ptr<velomar::testmgr::TestManager> mgr;
  std::unique_ptr<clienttest::Client> client;
  FactoryMonitor monitor;
  clienttest::TestEvents events;
  TwoLinks linkManager;
  Registered monitorEntry{"Monitor", &monitor};
  Registered eventsEntry{"EventLogging", &events};
  // The link status run asks the registered feature for its links.
  Registered linkManagerEntry{"LinkManager", &linkManager};
  std::vector<Json> toConnection;
  size_t flushes = 0;
};

// The first selection publishes the published link's address alone; the
// failover to the link that carries the connection publishes its local
// address (carrying, not for peers) and its NAT address (not for peers:
// the link is not published), the failover notice and the event, and
// hands the manager connection the new link's address; a run that changes
// nothing sends nothing.
TEST_F(LinkManagerNotices, AFailoverReachesTheManager) {
  session(1);
  start();
  ASSERT_TRUE(runUntilSelected("lmu0"));
  EXPECT_EQ(toConnection.back()[0]["ip"], "10.21.0.1/24");
  flush();
  ASSERT_FALSE(published("underlay_ips").empty());
  EXPECT_EQ(published("underlay_ips").back()["ips"], Json::parse(R"([
      {"ip":"10.21.0.1","port_number":"wired1","priority":10,"active":true}])"));
  EXPECT_TRUE(published("link_failover").empty()) << "the first selection replaces no link";
  EXPECT_TRUE(selectedEvents().empty());

  host.ip({"link", "set", "lmu0", "down"});
  monitor.run("lm_linkstat");
  collect();
  ASSERT_FALSE(toConnection.empty());
  EXPECT_EQ(toConnection.back(), Json::parse(R"([
      {"iface":"lmu1","priority":20,"lm_groups":[5],"pg_id":2,"ip":"10.22.0.1/24"}])"));
  flush();
  EXPECT_EQ(sorted(published("underlay_ips").back()["ips"]), Json::parse(R"([
      {"ip":"10.22.0.1","port_number":"wired2","priority":20,"map":true,"publish":false,"active":true},
      {"ip":"198.51.100.7","port_number":"wired2","priority":20,"publish":false,"active":true}])"));
  const auto failovers = published("link_failover");
  ASSERT_EQ(failovers.size(), 1u);
  EXPECT_EQ(failovers[0]["old_link"], "lmu0");
  EXPECT_EQ(failovers[0]["new_link"], "lmu1");
  EXPECT_EQ(selectedEvents(), std::vector<std::string>{"link_selected new=lmu1,old=lmu0"});

  const size_t lists = published("underlay_ips").size();
  const size_t selects = toConnection.size();
  monitor.run("lm_linkstat");
  collect();
  flush();
  EXPECT_EQ(published("underlay_ips").size(), lists);
  EXPECT_EQ(published("link_failover").size(), 1u);
  EXPECT_TRUE(selectedEvents().empty());
  EXPECT_EQ(toConnection.size(), selects);
}

// Without a session the underlay IP list is not published at all; the
// failover notice waits for the next session, which also gets the list of
// the selection made meanwhile.
TEST_F(LinkManagerNotices, ASelectionWithoutASessionIsPublishedOnTheNextOne) {
  session(1);
  start();
  ASSERT_TRUE(runUntilSelected("lmu0"));
  flush();
  const size_t lists = published("underlay_ips").size();

  client->conn().disconnect(1);
  ASSERT_TRUE(eventually([&] { return !client->conn().isConnectedWithSession(); }));
  linkManager.disconnected();
  host.ip({"link", "set", "lmu0", "down"});
  monitor.run("lm_linkstat");
  collect();
  ASSERT_EQ(toConnection.back()[0]["iface"], "lmu1") << "the selection moves offline too";
  EXPECT_EQ(selectedEvents(), std::vector<std::string>{"link_selected new=lmu1,old=lmu0"});
  EXPECT_EQ(published("underlay_ips").size(), lists);

  session(2);
  linkManager.connected();
  flush();
  const auto ips = published("underlay_ips");
  ASSERT_EQ(ips.size(), lists + 1) << "one list for the new session";
  EXPECT_EQ(sorted(ips.back()["ips"]), Json::parse(R"([
      {"ip":"10.22.0.1","port_number":"wired2","priority":20,"map":true,"publish":false,"active":true},
      {"ip":"198.51.100.7","port_number":"wired2","priority":20,"publish":false,"active":true}])"));
  const auto failovers = published("link_failover");
  ASSERT_EQ(failovers.size(), 1u) << "sent once the session is back";
  EXPECT_EQ(failovers[0]["old_link"], "lmu0");
  EXPECT_EQ(failovers[0]["new_link"], "lmu1");
}

// A selected link that does not carry the connection is listed only when
// it is published; behind NAT only its public address is; and a list with
// nothing to publish still goes out, empty.
TEST_F(LinkManagerNotices, WhatTheFirstSelectionPublishes) {
  struct Case {
    const char* name;
    std::string extra;  // of the first link's entry
    std::string ips;
  };
  const Case cases[] = {
      {"published", R"("publish_ip":true)",
       R"([{"ip":"10.21.0.1","port_number":"wired1","priority":10,"active":true}])"},
      {"not published", R"("publish_ip":false)", "[]"},
      {"published behind NAT", R"("ip_nat":"198.51.100.9")",
       R"([{"ip":"198.51.100.9","port_number":"wired1","priority":10,"active":true}])"},
      {"not published behind NAT", R"("ip_nat":"198.51.100.9","publish_ip":false)", "[]"},
  };
  session(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    linkManager.use(c.extra);
    toConnection.clear();
    const size_t before = published("underlay_ips").size();
    start();
    ASSERT_TRUE(runUntilSelected("lmu0"));
    flush();
    const auto lists = published("underlay_ips");
    ASSERT_EQ(lists.size(), before + 1);
    EXPECT_EQ(lists.back()["ips"], Json::parse(c.ips));
  }
  EXPECT_TRUE(published("link_failover").empty());
}

// Becoming the active HA partner re-makes every selection and announces
// it again, without a failover; in diagnostic mode a link going down moves
// nothing and tells the manager nothing.
TEST_F(LinkManagerNotices, RunModeChanges) {
  constexpr unsigned kPrimary = 0x80000, kActive = 0x200000, kDiag = 0x10000;
  session(1);
  start();
  ASSERT_TRUE(runUntilSelected("lmu0"));
  flush();
  const auto before = published("underlay_ips");
  const size_t selects = toConnection.size();

  linkManager.runModeChanged(kPrimary, kPrimary | kActive);
  collect();
  flush();
  const auto lists = published("underlay_ips");
  ASSERT_EQ(lists.size(), before.size() + 1);
  EXPECT_EQ(lists.back(), before.back());
  ASSERT_EQ(toConnection.size(), selects + 1);
  EXPECT_EQ(toConnection.back()[0]["iface"], "lmu0");
  EXPECT_TRUE(published("link_failover").empty());
  EXPECT_TRUE(selectedEvents().empty());

  linkManager.runModeChanged(kPrimary | kActive, kPrimary | kActive | kDiag);
  host.ip({"link", "set", "lmu0", "down"});
  monitor.run("lm_linkstat");
  collect();
  flush();
  EXPECT_EQ(published("underlay_ips").size(), lists.size());
  EXPECT_EQ(toConnection.size(), selects + 1);
  EXPECT_TRUE(published("link_failover").empty());
  EXPECT_TRUE(selectedEvents().empty());
}

// A request names who gets the current lists: the manager connection for
// "vnm2", it and the daemon's plug-in for "hip" (and for the empty
// target), nobody for any other name.
TEST_F(LinkManagerNotices, ARequestedNoticeGoesWhereItsTargetSays) {
  struct Case {
    const char* target;
    bool connection;
    bool daemon;
  };
  const Case cases[] = {
      {"vnm2", true, false}, {"hip", true, true}, {"", true, true}, {"shell", false, false}};
  session(1);
  start();
  ASSERT_TRUE(runUntilSelected("lmu0"));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("target \"") + c.target + "\"");
    toConnection.clear();
    cacheupdatetest::QueuedMessages::take(plugin);
    linkManager.notify(c.target);
    collect();
    std::vector<Json> daemon;
    for (const auto& m : cacheupdatetest::QueuedMessages::take(plugin)) {
      // The client sends the daemon its configuration meanwhile.
      if (m->getStringValue("msg") != "select_underlay") continue;
      const JsonNode* selected = m->get("selected");
      ASSERT_NE(selected, nullptr);
      daemon.push_back(Json::parse(selected->toString()));
    }
    EXPECT_EQ(toConnection.size(), c.connection ? 1u : 0u);
    ASSERT_EQ(daemon.size(), c.daemon ? 1u : 0u);
    if (c.daemon)
      EXPECT_EQ(daemon[0], Json::parse(R"([
          {"iface":"lmu0","priority":10,"lm_groups":[5],"pg_id":1,"ip":"10.21.0.1","traffic":1}])"));
  }
}

}  // namespace
