// Container and pod discovery: scans of the stand-in Docker engine and of
// the stub k3s with their change detection, the matching to the device
// port groups, and the report's entries with what is reported again.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "map2/cache/QueuedMessages.h"
#include "map2/client/ClientTestSupport.h"
#include "map2/client/M2Client.h"
#include "map2/client/M2MsgHandler.h"
#include "map2/conn/ConnTestSupport.h"
#include "map2/feature/PluggablePeriodical.h"
#include "map2/feature/interfaces/PlatformFeature.h"
#include "map2/features/AgileDevicesTestSupport.h"
#include "proto/m2_message_pb.pb.h"
#include "support/FakeDockerEngine.h"
#include "support/ManualClock.h"
#include "support/PrivateMounts.h"
#include "support/RegisteredFeature.h"
#include "support/Root.h"
#include "support/StubK3s.h"
#include "testmgr/ManagedDevice.h"
#include "testmgr/TestManager.h"
#include "testmgr/TestPki.h"
#include "vantor-common/conn/M2Utils.h"
#include "vantor-common/platform/PlatformConfig.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"

namespace {

using velomar::test::FakeDockerEngine;
using velomar::test::RegisteredFeature;
using velomar::test::runInPrivateMounts;
using velomar::test::StubK3s;

using agiletest::feature;
using agiletest::TestPlatform;

// Device port groups 3 (10.2.0.0/16) and 7 (10.1.0.0/16, fd00:7::/64), and
// a LAN group 9 that never matches.
const char* const kPlatformAgileDevicesDiscovery = R"({"links":[
  {"id":7,"role":"device","ip_configs":[{"proto":"static","ipaddr":"10.1.0.1/16"},{"proto":"static","ipaddr":"fd00:7::1/64"}]},
  {"id":3,"role":"device","ip_configs":[{"proto":"static","ipaddr":"10.2.0.1/16"},{"proto":"dhcp"}]},
  {"id":9,"role":"lan","ip_configs":[{"proto":"static","ipaddr":"10.9.0.1/16"}]}]})";

// Shorthand for building one container entry of the engine's list from an id, a name and the JSON
// of its networks.
const auto container = &FakeDockerEngine::listed;

// The configuration is filled while still mutable and then handed out as const, as TestPlatform's
// config expects.
std::shared_ptr<const PlatformConfig> configOf(const std::string& json) {
  auto config = std::make_shared<PlatformConfig>();
  config->load(json);
  return config;
}

void withDeviceAgileDevicesDiscovery(const std::function<void(TestPlatform&)>& body) {
  agiletest::withDevice(kPlatformAgileDevicesDiscovery, body);
}

// The feature's matching and report steps under its lock, as it runs them.
template <class T>
int matchPortGroup(const T& what, int hint) {
  // matchPortGroup() expects the caller to hold the feature's mutex. The template lets the tests
  // pass a container, a pod or a bare address; a hint of -1 means no preferred group.
  qvl::ScopedLock lock(feature().mutex);
  return feature().matchPortGroup(what, hint);
}

// Adds the entries to infos and, when addresses is not null, collects their addresses there. An
// unforced call also marks what it reported, so repeated calls in a test depend on each other.
void buildDiscoveryInfos(bool force, bool autoDetect, std::set<IPAddress>* addresses,
                         DeviceDiscoveryInfos& infos) {
  qvl::ScopedLock lock(feature().mutex);
  feature().buildDiscoveryInfos(force, autoDetect, addresses, infos);
}

TEST(AgileDevicesDiscovery, DockerScansReplaceTheContainersOnlyWhenTheyChanged) {
  VELOMAR_REQUIRE_ROOT();
  withDeviceAgileDevicesDiscovery([](TestPlatform& platform) {
    EXPECT_FALSE(feature().scanContainers());  // no socket yet
    FakeDockerEngine engine("/var/run/docker.sock");
    engine.setList(200, "[" + container("c1", "web", R"({"n":{"IPAddress":"10.1.0.5"}})") + "]");
    EXPECT_TRUE(feature().scanContainers());
    EXPECT_EQ(feature().getContainers().count("c1"), 1U);
    // One reason per real change: the vector grows with the first scan and then serves as a change
    // counter.
    EXPECT_EQ(platform.reasons, std::vector<std::string>{"containers changed (forced)"});

    // Only the creation time differs: no change.
    engine.setList(200, "[" + container("c1", "web", R"({"n":{"IPAddress":"10.1.0.5"}})") + "]");
    // True means that the scan worked, not that something changed; the change shows in the
    // reasons.
    EXPECT_TRUE(feature().scanContainers());
    EXPECT_EQ(platform.reasons.size(), 1U);

    // An error status and a body that is no array both fail the scan. The containers known before
    // stay in place, so a passing engine fault does not look like all of them stopping.
    engine.setList(500, "[]");
    EXPECT_FALSE(feature().scanContainers());
    engine.setList(200, R"({"not":"a list"})");
    EXPECT_FALSE(feature().scanContainers());
    EXPECT_EQ(feature().getContainers().count("c1"), 1U);
    EXPECT_EQ(platform.reasons.size(), 1U);
  });
}

TEST(AgileDevicesDiscovery, PodsComeFromKubectlByArguments) {
  VELOMAR_REQUIRE_ROOT();
  withDeviceAgileDevicesDiscovery([](TestPlatform& platform) {
    StubK3s stub;
    // The stub replies to this exact argument list. The field selector limits the pods to those on
    // this host's node.
    std::vector<std::string> list{"kubectl",
                                  "get",
                                  "pods",
                                  "-n",
                                  "duskbell",
                                  "-o",
                                  "json",
                                  "--request-timeout=15s",
                                  "--field-selector=spec.nodeName=" + DeviceUtils::getHostName()};
    // The Service entry must be skipped. The pod takes its name from the "app" label and is
    // accepted although its phase is "Pending".
    stub.reply(list, R"({"items":[{"kind":"Pod","metadata":{"labels":{"app":"web"}},
        "status":{"phase":"Pending","containerStatuses":[{"containerID":"p1","image":"nginx"}]}},
      {"kind":"Service"}]})");
    std::map<std::string, DockerContainer> containers;
    std::map<std::string, Pod> pods;
    // This overload fills the maps given to it. The feature's own state changes with the member
    // call further down, which is why a single reason is recorded.
    ASSERT_TRUE(AgileDevicesFeaturePluggableImpl::scanContainers(containers, pods));
    ASSERT_EQ(pods.size(), 1U);
    EXPECT_EQ(pods.begin()->second.name, "web");
    // Checked before the second scan, so it shows one kubectl call with precisely these arguments.
    EXPECT_EQ(stub.calls(), std::vector<std::vector<std::string>>{list});
    EXPECT_TRUE(feature().scanContainers());
    EXPECT_EQ(platform.reasons, std::vector<std::string>{"pods changed (forced)"});
  });
}

TEST(AgileDevicesDiscovery, ContainersAndPodsMatchTheDevicePortGroups) {
  VELOMAR_REQUIRE_ROOT();
  withDeviceAgileDevicesDiscovery([](TestPlatform&) {
    struct Case {
      std::string networks;
      int hint;
      int group;
    };
    const Case cases[] = {
        {R"({"a":{"IPAddress":"10.1.0.5"},"b":{"IPAddress":"10.2.0.5"}})", -1, 7},
        {R"({"a":{"IPAddress":"10.1.0.5"},"b":{"IPAddress":"10.2.0.5"}})", 3, 3},
        {R"({"a":{"IPAddress":"fd00:7::5"}})", -1, 7},
        {R"({"a":{"IPAddress":"10.9.0.5"}})", -1, -1},
        {R"({"a":{"IPAddress":""}})", -1, -1},
        {R"({"a":{"IPAddress":"10.1.0.5"}})", 5, -1},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.networks);
      JsonHash json;
      ASSERT_TRUE(JsonUtil::parse(container("c", "n", c.networks), json));
      EXPECT_EQ(matchPortGroup(DockerContainer(&json), c.hint), c.group);
    }
    // A pod takes the lowest IPv4 device group, whatever its addresses.
    EXPECT_EQ(matchPortGroup(Pod(), -1), 3);
    // A hint is taken if it names a device group. 9 is the LAN group, so the result is -1 and not
    // the fallback to 3.
    EXPECT_EQ(matchPortGroup(Pod(), 7), 7);
    EXPECT_EQ(matchPortGroup(Pod(), 9), -1);
  });
}

TEST(AgileDevicesDiscovery, TheReportTakesWhatQualifiesAndNotTwice) {
  VELOMAR_REQUIRE_ROOT();
  withDeviceAgileDevicesDiscovery([](TestPlatform&) {
    FakeDockerEngine engine("/var/run/docker.sock");
    // One container for each outcome: "web" fits group 7 and "db" group 3. "vl820vc" is left out
    // although its address fits group 7, "lan" sits in the LAN group, and c5 has no name.
    engine.setList(
        200,
        "[" + container("c1", "web", R"({"n":{"IPAddress":"10.1.0.5","MacAddress":"02:00:00:00:00:05"}})") +
            "," + container("c2", "vl820vc", R"({"n":{"IPAddress":"10.1.0.6"}})") + "," +
            container("c3", "db", R"({"n":{"IPAddress":"10.2.0.7"}})") + "," +
            container("c4", "lan", R"({"n":{"IPAddress":"10.9.0.7"}})") + "," +
            R"({"Id":"c5","Names":[],"NetworkSettings":{"Networks":{"n":{"IPAddress":"10.1.0.8"}}}})" + "]");
    ASSERT_TRUE(feature().scanContainers());
    // Makes "db" a known agile device with id 42; the others stay unknown and depend on
    // auto-detection.
    feature().setAgileDeviceIds({{"db", 42}});

    // Keeps the report's order, so the comparisons below check order as well as content.
    auto idents = [](const DeviceDiscoveryInfos& infos) {
      std::vector<std::string> out;
      for (const auto& info : infos.infos()) out.push_back(info.ident());
      return out;
    };
    // Auto-detection off: only known agile devices.
    DeviceDiscoveryInfos known;
    buildDiscoveryInfos(false, false, nullptr, known);
    ASSERT_EQ(idents(known), std::vector<std::string>{"db"});
    EXPECT_EQ(known.infos(0).device_id(), 42U);
    EXPECT_EQ(known.infos(0).port_group(), 3U);
    EXPECT_EQ(known.infos(0).docker().id(), "c3");
    EXPECT_EQ(known.infos(0).ip(), IPAddress("10.2.0.7").toByteString());

    // Auto-detection on: the rest that matches, but not "db" a second time.
    DeviceDiscoveryInfos detected;
    // "web" is reported with device id 0, as no id is known for it. "db" was marked by the
    // previous call and does not come again.
    buildDiscoveryInfos(false, true, nullptr, detected);
    ASSERT_EQ(idents(detected), std::vector<std::string>{"web"});
    EXPECT_EQ(detected.infos(0).device_id(), 0U);
    EXPECT_EQ(detected.infos(0).mac(), std::string("\x02\x00\x00\x00\x00\x05", 6));
    DeviceDiscoveryInfos again;
    // Both containers are marked by now, so the same call yields nothing.
    buildDiscoveryInfos(false, true, nullptr, again);
    EXPECT_EQ(again.infos_size(), 0);

    // Forced: everything that qualifies, with the addresses.
    std::set<IPAddress> addresses;
    DeviceDiscoveryInfos forced;
    // Force ignores the marks and also takes "web" with auto-detection off. The set receives the
    // address of each reported container.
    buildDiscoveryInfos(true, false, &addresses, forced);
    EXPECT_EQ(idents(forced), (std::vector<std::string>{"web", "db"}));
    EXPECT_EQ(addresses, (std::set<IPAddress>{IPAddress("10.1.0.5"), IPAddress("10.2.0.7")}));

    // Without a manager session nothing counts as reported.
    feature().resetDeviceDiscovery();
    feature().containerDiscovery(false, nullptr);
    DeviceDiscoveryInfos afterRollBack;
    buildDiscoveryInfos(false, true, nullptr, afterRollBack);
    EXPECT_EQ(idents(afterRollBack), (std::vector<std::string>{"web", "db"}));
  });
}

// Start-up: with a Docker socket or k3s the port-group prefixes are loaded,
// the 10-second timer armed and "device_agility" declared; without either
// nothing of that. The cache's pre-update hook is registered in every case.
TEST(AgileDevicesLifecycle, InitializeScansOnlyWithAContainerRuntime) {
  VELOMAR_REQUIRE_ROOT();
  const struct {
    const char* what;
    bool docker, k3s;
  } cases[] = {{"neither", false, false}, {"docker", true, false}, {"k3s", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Private mounts for each case, so the Docker socket or k3s stub of one case is not found by
    // the next.
    runInPrivateMounts([&] {
      conntest::DeviceFolder folder;
      folder.dir.write("platform.json", kPlatformAgileDevicesDiscovery);
      TestPlatform platform;  // no device links yet
      RegisteredFeature registered("Platform", &platform);
      // The feature object is shared between tests. Loading while the platform has no links
      // empties the prefixes, and the configuration set afterwards can take effect only if
      // initialize() loads it.
      feature().loadPortGroupMap();
      platform.config = configOf(kPlatformAgileDevicesDiscovery);
      // Removed beforehand, so that finding the capability later proves that initialize() declared
      // it.
      DeviceUtils::removeCapability("device_agility");
      M2Client client{M2Client::ConnectionFactory()};
      M2Client::setInstance(&client);
      std::unique_ptr<FakeDockerEngine> engine;
      if (c.docker) engine = std::make_unique<FakeDockerEngine>("/var/run/docker.sock");
      std::unique_ptr<StubK3s> k3s;
      if (c.k3s) k3s = std::make_unique<StubK3s>();

      M2MsgHandler& handler = *M2MsgHandler::getInstance();
      // Empties the queue, so the jobs read after initialize() are its own.
      cacheupdatetest::QueuedMessages::take(handler);
      feature().initialize({}, nullptr);
      const bool scans = c.docker || c.k3s;
      EXPECT_EQ(matchPortGroup(IPCidr("10.1.0.5/32"), -1), scans ? 7 : -1);
      // The timer is a job for the dispatch thread, which does not run here.
      std::vector<std::string> jobs;
      // Each queued job carries a tag that names its origin, which is enough to recognise the
      // timer.
      for (const auto& m : cacheupdatetest::QueuedMessages::take(handler))
        jobs.push_back(m->getStringValue("tag"));
      const std::string timer = "PluggablePeriodical::add: " + PluggablePeriodical::defaultName(&feature());
      EXPECT_EQ(jobs, scans ? std::vector<std::string>{timer} : std::vector<std::string>{});
      std::unique_ptr<JsonHash> capabilities(DeviceUtils::getCapabilitiesHash());
      EXPECT_EQ(capabilities->getBoolValue("device_agility"), scans);

      JsonHash devices;
      ASSERT_TRUE(JsonUtil::parse(R"({"1":{"ident":"pg_ip:lan","port_group":7}})", devices));
      client.getCache()->update(M2Utils::makeVantorChannel("devices"), devices, "m1", false);
      // Runs the hooks by hand. "pg_ips" can appear only if initialize() registered the hook, and
      // it is expected even where no runtime was found.
      client.getCache()->runPreUpdateHooks(M2::UPDATE_POLICY);
      std::unique_ptr<JsonHash> local(client.getCache()->get("local::attributes"));
      const JsonNode* pgIps = local == nullptr ? nullptr : local->get("pg_ips");
      EXPECT_EQ(pgIps == nullptr ? "" : pgIps->toString(), R"({"pg_ip:lan":{"ip_priv":"10.1.0.1","pg":7}})");

      M2Client::setInstance(nullptr);
    });
  }
}

// A changed platform configuration reloads the prefixes; without
// platform.json they stay as they were.
TEST(AgileDevicesLifecycle, PlatformUpdatesReloadThePrefixes) {
  VELOMAR_REQUIRE_ROOT();
  withDeviceAgileDevicesDiscovery([](TestPlatform& platform) {
    const std::string moved =
        R"({"links":[{"id":7,"role":"device","ip_configs":[{"proto":"static","ipaddr":"10.5.0.1/16"}]}]})";
    platform.config = configOf(moved);
    // Changing the platform's configuration is not enough; the old prefix stays in force until
    // platformUpdated() is called.
    EXPECT_EQ(matchPortGroup(IPCidr("10.1.0.5/32"), -1), 7);
    feature().platformUpdated(0, nullptr);
    EXPECT_EQ(matchPortGroup(IPCidr("10.1.0.5/32"), -1), -1);
    EXPECT_EQ(matchPortGroup(IPCidr("10.5.0.5/32"), -1), 7);

    ASSERT_EQ(std::remove(DeviceUtils::getConfigPath("platform.json").c_str()), 0);
    platform.config = configOf("{}");
    feature().platformUpdated(0, nullptr);
    EXPECT_EQ(matchPortGroup(IPCidr("10.5.0.5/32"), -1), 7);
  });
}

}  // namespace

namespace {

using velomar::test::ManualClock;
using velomar::test::ScopedClock;
using velomar::testmgr::Fault;

// proto is null for messages that carry no protobuf, so it is tested before use.
bool isReport(const velomar::testmgr::WireMessage& m) {
  return m.proto != nullptr && m.proto->has_device_infos();
}

// The real client with a session to a test manager that manages the device.
class ManagedClient {
 public:
  // The order matters: the certificates, the device known to the manager and the file with the
  // listener's port must all be in place before connect(), which comes last.
  ManagedClient() {
    velomar::testmgr::TestPki::shared().installDevice(std::getenv("QVL_CONFIG_DIR"), "agile pass");
    device.uid = DeviceUtils::getQTF_UID();
    device.install(mgr);
    const auto& listener = mgr.listen({});
    std::ofstream(DeviceUtils::getConfigPath("mapconfig.static"))
        << "map_uri=https://127.0.0.1:" << listener.port() << "\n";
    M2Client::setInstance(client.get());
    client->conn().configure({{"m2_message_timeout", "3600"}, {"m2_connect_timeout", "10"}});
    client->conn().connect();
  }
  // Disconnects while the client is still the global instance and clears the pointer afterwards.
  // The members then go in reverse order, so the client is destroyed before the manager it talked
  // to.
  ~ManagedClient() {
    client->conn().disconnect(2);
    M2Client::setInstance(nullptr);
  }
  bool managed() {
    // A session alone is not enough: the managed state arrives after it, so it is waited for
    // separately.
    return client->waitSessions(1) && velomar::test::eventually([&] { return client->isDeviceManaged(); });
  }

  velomar::testmgr::TestManager mgr;
  velomar::testmgr::ManagedDevice device;
  std::unique_ptr<clienttest::Client> client = std::make_unique<clienttest::Client>();
};

// A forced report reaches the manager as one protobuf publish with the
// containers' infos.
TEST(AgileDevicesReport, AForcedReportReachesTheManager) {
  VELOMAR_REQUIRE_ROOT();
  withDeviceAgileDevicesDiscovery([](TestPlatform&) {
    ManagedClient managed;
    ASSERT_TRUE(managed.managed());
    FakeDockerEngine engine("/var/run/docker.sock");
    engine.setList(200, "[" + container("c1", "web", R"({"n":{"IPAddress":"10.1.0.5"}})") + "," +
                            container("c2", "lan", R"({"n":{"IPAddress":"10.9.0.7"}})") + "]");
    feature().setAgileDeviceIds({{"web", 42}});
    // No scan precedes this call, so it must scan the engine itself. It returns the addresses of
    // what was reported; "lan" in group 9 is missing from them.
    EXPECT_EQ(feature().discoverAgileDevices(), std::set<IPAddress>{IPAddress("10.1.0.5")});
    const auto sent = managed.mgr.waitFor({.verb = "publish", .pred = isReport});
    ASSERT_TRUE(sent.has_value());
    const DeviceDiscoveryInfos& infos = sent->proto->device_infos();
    ASSERT_EQ(infos.infos_size(), 1);
    EXPECT_EQ(infos.infos(0).ident(), "web");
    EXPECT_EQ(infos.infos(0).device_id(), 42U);
    EXPECT_EQ(infos.infos(0).port_group(), 7U);
    EXPECT_EQ(infos.infos(0).docker().id(), "c1");
    // The message id is the peer id of this client, by which the report can be tied to its sender.
    EXPECT_EQ(sent->proto->id(), static_cast<uint64_t>(managed.client->getCache()->getLocalPeerID()));
  });
}

// A report the connection refused, or whose status never came (no reply in
// time, the connection lost meanwhile), is sent again in full by the next
// unforced run; one that is still awaiting its status counts as sent.
TEST(AgileDevicesReport, AnUnconfirmedReportIsSentAgain) {
  VELOMAR_REQUIRE_ROOT();
  withDeviceAgileDevicesDiscovery([](TestPlatform&) {
    // The status handler finds the feature through the registry.
    feature().setRegistred();
    RegisteredFeature registered("AgileDevices", &feature());
    ManualClock clock;
    // Installed before the client is made, so that its timeouts and reconnection follow the manual
    // clock.
    ScopedClock scoped(clock);
    ManagedClient managed;
    ASSERT_TRUE(managed.managed());
    auto& mgr = managed.mgr;
    auto& conn = managed.client->conn();
    // Drives the clock on for what waits on it (the reconnection).
    auto driveUntil = [&](const std::function<bool()>& done) {
      for (int i = 0; i < 400; ++i) {
        if (velomar::test::eventually(done, std::chrono::milliseconds(30))) return true;
        clock.advance(1'000'000);
      }
      return done();
    };
    FakeDockerEngine engine("/var/run/docker.sock");
    engine.setList(200, "[" + container("c1", "web", R"({"n":{"IPAddress":"10.1.0.5"}})") + "]");
    ASSERT_TRUE(feature().scanContainers());
    feature().setAgileDeviceIds({{"web", 42}});

    // lose is empty where the report never left the client; then there is no reply to lose and no
    // new session to wait for.
    struct Case {
      const char* what;
      std::function<void()> before;  // before the report
      std::function<void()> lose;    // after the manager got it, unanswered
    };
    // The last two cases both let the manager receive the report and keep its reply back. They
    // differ in how the wait ends: the clock passes the timeout, or the manager closes the
    // connection.
    const Case cases[] = {
        {"send buffer full", [&] { conn.bufferFull = true; }, nullptr},
        {"no reply in time", [&] { mgr.setFault("publish", {Fault::Withhold}); },
         [&] { clock.advance(11'000'000); }},
        {"connection lost", [&] { mgr.setFault("publish", {Fault::Withhold}); },
         [&] { mgr.latestConnection()->close(true); }},
    };
    int sessions = 1;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      // Clears the marks of the previous case, so "web" is due for a report again.
      feature().resetDeviceDiscovery();
      // The manager's count grows over all cases, so each case measures from its own start.
      const size_t before = mgr.count({.verb = "publish", .pred = isReport});
      c.before();
      feature().containerDiscovery(false, nullptr);
      size_t seen = before;
      if (c.lose) {
        // Waits for the report past those already counted, then steps seen beyond it. In the
        // second case, with 1 report before, it waits with 1 and leaves seen at 2.
        ASSERT_TRUE(
            mgr.waitFor({.verb = "publish", .pred = isReport}, velomar::testmgr::kDefaultWait, seen++));
        // Awaiting its status it counts as sent: this run sends nothing.
        feature().containerDiscovery(false, nullptr);
        c.lose();
        // A lost report costs the session, so one more is expected per loss. The counter is shared
        // with the client's threads and is read under its mutex.
        ++sessions;
        ASSERT_TRUE(driveUntil([&] {
          std::lock_guard lock(managed.client->mutex);
          return managed.client->sessions >= sessions;
        }));
      }
      // The faults end before the next run, or its report would be lost in the same way.
      mgr.clearFaults();
      conn.bufferFull = false;
      feature().containerDiscovery(false, nullptr);
      const auto again =
          mgr.waitFor({.verb = "publish", .pred = isReport}, velomar::testmgr::kDefaultWait, seen);
      ASSERT_TRUE(again.has_value());
      // Exactly one more report than seen. This also proves that the run made while the status was
      // pending sent nothing.
      EXPECT_EQ(mgr.count({.verb = "publish", .pred = isReport}), seen + 1);
      ASSERT_EQ(again->proto->device_infos().infos_size(), 1);
      EXPECT_EQ(again->proto->device_infos().infos(0).ident(), "web");
    }
  });
}

}  // namespace
