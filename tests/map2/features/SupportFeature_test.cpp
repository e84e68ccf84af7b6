// The support feature the agent registers: "velsh_ping" on a local socket of
// the test's own (checked against the port groups of a stand-in platform,
// then run as a real ICMP ping in a port group's namespace or on the host),
// the ping of LSIs, the jobs table, and the manager's requests this build
// does not carry out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "map2/cache/QueuedMessages.h"
#include "map2/feature/interfaces/PlatformFeature.h"
#include "map2/features/LocalRpc.h"
#include "map2/features/SupportFeature.h"
#include "map2/platform/PortGroupTestSupport.h"
#include "support/Netns.h"
#include "support/PrivateMounts.h"
#include "support/RegisteredFeature.h"
#include "support/Root.h"
#include "support/ShellHarness.h"
#include "support/Subprocess.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/linux/LinuxNamespaces.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"
#include "vantor-common/qvl-basic/log/LogLevel.h"
#include "vantor-common/qvl-basic/rpc/JsonMessage.h"

namespace {

using featuretest::Rpc;
using namespace std::chrono_literals;

// All tests in this program share this one registered object, so a job added in one test is still
// in its table for the next unless stopJobs() has run in between.
SupportFeaturePluggableImpl& support() {
  return SupportFeaturePluggableImpl_ementation;
}

// A port group whose namespace is a test namespace.
class NsGroup : public pgtest::ProbeGroup {
 public:
  // The namespace is kept by name alone, so a group can be built with a name that no namespace
  // has, as long as nothing is run inside it.
  NsGroup(int id, std::string ns) : ProbeGroup("pg" + std::to_string(id), id), ns_(std::move(ns)) {}
  std::string getNamespace() const override { return ns_; }
  // The guard lives until fn has returned, so fn must finish its work before then and not leave
  // any of it for later.
  void inNamespace(const std::function<void()>& fn) override {
    LXNS::ScopedNamespace inside(ns_, "test");
    fn();
  }
  // getPrimaryInterface() is called within the lambda, so the interface too is looked up inside
  // the namespace and not in the caller's.
  void inNamespace(const std::function<void(const InterfaceInfo&)>& fn) override {
    inNamespace([&] { fn(getPrimaryInterface()); });
  }

 private:
  std::string ns_;
};

// The platform's port groups and interfaces, as a test sets them.
class TestPlatformSupportFeature : public PlatformFeaturePluggable {
 public:
  TestPlatformSupportFeature() { setRegistred(); }
  // An unknown id returns false and leaves out as it was, so the result has to be checked before
  // out is used.
  bool getPortGroup(int id, std::shared_ptr<PortGroup>& out) override {
    auto it = groups.find(id);
    if (it == groups.end()) return false;
    out = it->second;
    return true;
  }
  // An unknown interface gives 0 and leaves role untouched, so 0 must not be used as a group id in
  // a test. With "eth0" set to {7, "shared"} the call returns 7 and sets role to "shared".
  int getPortGroupByInterface(const std::string& name, std::string& role) override {
    auto it = interfaces.find(name);
    if (it == interfaces.end()) return 0;
    role = it->second.second;
    return it->second.first;
  }
  // The flag is ignored and every group in the map counts as an overlay group; the map's order
  // makes the ids ascend.
  std::vector<int> getAllOverlayPortGroups(bool) override {
    std::vector<int> ids;
    for (const auto& [id, group] : groups) ids.push_back(id);
    return ids;
  }
  // The lowest id serves as the default, and -1 stands for no group at all. With only groups[4]
  // set, the default is 4.
  int getDefaultOverlayPortGroup() override { return groups.empty() ? -1 : groups.begin()->first; }

  // getPortGroup() hands out a copy of the shared pointer, so a caller can keep a group after the
  // test has taken it out of the map.
  std::map<int, std::shared_ptr<PortGroup>> groups;
  // Nothing ties these ids to the groups map: an interface may belong to a group that
  // getPortGroup() does not find.
  std::map<std::string, std::pair<int, std::string>> interfaces;  // name: group, role
};

// The message handler and the support feature outlive a single test, while the platform is made
// anew for each. The fixture therefore empties the handler's queue before a test and ends the
// feature's jobs after it.
class SupportFeatureTest : public ::testing::Test {
 protected:
  // What is taken is dropped at once. Tests below count the queued messages, so one left by an
  // earlier test would make them fail.
  SupportFeatureTest() { cacheupdatetest::QueuedMessages::take(*M2MsgHandler::getInstance()); }
  // A destructor's body runs before the members are destroyed, so the jobs are ended while the
  // platform and its registration still exist.
  ~SupportFeatureTest() override { support().stopJobs(); }

  // "key" of a result, "" when it has none.
  static std::string keyOf(const std::string& result) {
    // The tree is freed on return and the key goes back as a string of its own. Text that gives no
    // node and a node that is not an object both end as "", which the pings' tests catch by
    // requiring a key that is not empty.
    std::unique_ptr<JsonNode> node(JsonUtil::parse(result));
    const JsonHash* hash = node ? node->asObject() : nullptr;
    return hash == nullptr ? "" : hash->getStringValue("key");
  }

  // Must stay declared before the registration, which holds its address: members are destroyed in
  // reverse order, so the registration goes first.
  TestPlatformSupportFeature platform;
  velomar::test::RegisteredFeature registered{"Platform", &platform};
};

TEST_F(SupportFeatureTest, VelshPingIsServedWithoutAnyConfiguration) {
  // Takes the place of the fixture's platform until the test body ends. Without a platform no
  // group can be looked up, so even the well-formed request for group 1 below is answered as an
  // invalid port group.
  velomar::test::RegisteredFeature none{"Platform", nullptr};
  Rpc rpc;
  EXPECT_EQ(rpc.call("velsh_ping", ""), R"(error {"code":-32602,"message":"missing params"})");
  EXPECT_EQ(rpc.call("velsh_ping", R"({"ip_address":"10.0.0.1","port_group":"1"})"),
            R"(error {"code":-32602,"message":"invalid port group ID"})");
}

TEST_F(SupportFeatureTest, VelshPingChecksItsParamsAgainstThePortGroups) {
  // No namespace called "unused" is made. The accepted cases end with "invalid ip_address" and
  // never report a started ping.
  platform.groups[1] = std::make_shared<NsGroup>(1, "unused");
  // "eth3" agrees with group 1, while "eth0" belongs to 7, which is not 1 and gives the mismatch.
  // Its role "shared" also keeps it out of an overlay request but not out of an underlay one. As
  // group 1 exists, "1a" would pass if only its leading digit were read.
  platform.interfaces = {{"eth3", {1, "device"}}, {"eth0", {7, "shared"}}};
  Rpc rpc;
  // Each accepted request names an address no ping can go to.
  struct Case {
    const char* params;
    std::string error;  // empty: scheduled
  } cases[] = {
      {R"([1])", "missing params"},
      {R"({"ip_address":"x","port_group":"9"})", "invalid port group ID"},
      {R"({"ip_address":"x","port_group":"1a"})", "invalid port group ID"},
      {R"({"ip_address":"x","source_ifc":"eth9"})", "interface not a member of a port group"},
      {R"({"ip_address":"x","port_group":"1","source_ifc":"eth0"})",
       "specified port group (1) mismatch with interface port group (7)"},
      {R"({"ip_address":"x","network":"overlay_network","source_ifc":"eth0"})",
       "interface not in an overlay port group"},
      {R"({"ip_address":"x","network":"underlay_network","source_ifc":"eth0"})", ""},
      {R"({"ip_address":"x","port_group":"1","source_ifc":"eth3"})", ""},
      {R"({"ip_address":"x"})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    const std::string reply = rpc.call("velsh_ping", c.params);
    if (!c.error.empty()) {
      // A refused request is answered in the reply alone, so no notification is read for it.
      EXPECT_EQ(reply, R"(error {"code":-32602,"message":")" + c.error + "\"}");
      continue;
    }
    // An accepted request is answered in two steps: the reply gives the key and "scheduled", and
    // the bad address is reported later under that key.
    const std::string key = keyOf(reply);
    // rfind() from position 0 can match only at the start, so this checks for a prefix.
    EXPECT_EQ(key.rfind("velsh-", 0), 0u) << reply;
    EXPECT_NE(reply.find(R"("status":"scheduled")"), std::string::npos) << reply;
    // Has to be read in each accepted case, or it would be taken for the next case's notification.
    EXPECT_EQ(rpc.notification("ping_ovl"),
              R"({"error":"invalid ip_address","key":")" + key + R"(","status":"error"})");
  }
}

// A port group namespace with a host on a veth behind it.
struct PingWorld {
  // The pair is built from the addresses of both namespaces, so they must be declared before it.
  // Destruction then runs the other way round, the pair first.
  PingWorld() : veth(&group, "v0", &host, "eth0") {
    group.ip({"addr", "add", "10.61.0.1/24", "dev", "v0"});
    host.ip({"addr", "add", "10.61.0.2/24", "dev", "eth0"});
  }
  velomar::test::TestNetns group{"pgping"};
  velomar::test::TestNetns host{"pghost"};
  velomar::test::VethPair veth;
};

TEST_F(SupportFeatureTest, OverlayPingRunsInThePortGroupsNamespaceAndReportsToTheRequesterOnly) {
  VELOMAR_REQUIRE_ROOT();
  PingWorld world;
  platform.groups[4] = std::make_shared<NsGroup>(4, world.group.name());
  Rpc rpc;
  // Connected before the pings start, so it would receive their notifications too if they went to
  // all connections.
  JsonRpcClient other(rpc.path());
  ASSERT_TRUE(other.connect());

  struct Case {
    const char* target;
    const char* replies;
  } cases[] = {{"10.61.0.2", R"(["10.61.0.2"])"}, {"10.61.0.9", "[]"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // The request names no port group. Group 4 is the only one in the platform, so its namespace
    // is the one expected in the result.
    const std::string key = keyOf(rpc.call(
        "velsh_ping", std::string(R"({"network":"overlay_network","ip_address":")") + c.target + "\"}"));
    ASSERT_FALSE(key.empty());
    EXPECT_EQ(rpc.notification("ping_ovl"), R"({"key":")" + key + R"(","status":"started"})");
    // The shell waits 2 s for each report: an echo without answer is
    // followed by one, before the result.
    const std::string progress = R"({"key":")" + key + R"(","status":"update"})";
    std::string next = rpc.notification("ping_ovl");
    int progressed = 0;
    // A report made of key and status alone is progress. The first one that differs ends the loop
    // and stays in next, to be checked as the result.
    for (; next == progress; next = rpc.notification("ping_ovl")) ++progressed;
    // The silent address gives three bare updates, one for each unanswered echo; the answering one
    // gives none. The std::string makes this a comparison of text and not of pointers.
    EXPECT_EQ(progressed, c.target == std::string("10.61.0.9") ? 3 : 0);
    std::unique_ptr<JsonNode> update(JsonUtil::parse(next));
    const JsonHash* params = update ? update->asObject() : nullptr;
    ASSERT_NE(params, nullptr);
    EXPECT_EQ(params->getStringValue("status"), "update");
    ASSERT_NE(params->get("replies"), nullptr);
    EXPECT_EQ(params->get("replies")->toString(), c.replies);
    // The two lists run in parallel, so a ping without replies must have no latencies either.
    EXPECT_EQ(params->getArrayValue("latencies")->size(), params->getArrayValue("replies")->size());
    EXPECT_NE(params->get("arps"), nullptr);
    const JsonHash* info = params->getObjectValue("port_group_info");
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->getStringValue("namespace"), world.group.name());
    EXPECT_EQ(rpc.notification("ping_ovl"), R"({"key":")" + key + R"(","status":"done"})");
  }

  // The other connection's next reply comes with nothing before it.
  const int id = other.sendRequest("velsh_ping", "");
  std::vector<JsonRpcMessage*> got;
  EXPECT_TRUE(other.receiveAllResults(id, 30L * 1000 * 1000, got));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->getMessageId(), id);
  // The messages arrive as raw pointers that the test has to free.
  for (JsonRpcMessage* m : got) delete m;
}

// The built shell's ping against this agent's "velsh_ping" on the profile's
// socket: an address in the port group that does not answer ends after the
// echoes with the shell's progress dots and "ping failed", never with a
// timeout, and the command's status is a failure's.
TEST_F(SupportFeatureTest, TheShellsPingOfASilentAddressEndsWithItsFailure) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::runInPrivateMounts([this] {
    PingWorld world;
    platform.groups[4] = std::make_shared<NsGroup>(4, world.group.name());
    const std::string profile = velomar::test::makeCurrentProfile();
    // The shell is not told the path and finds the socket through the current profile, so the
    // profile must be made and the server listening before the shell runs.
    JsonRpcServer server(profile + "/velomar.sock");
    ASSERT_TRUE(server.listen());
    const velomar::test::RunResult r = velomar::test::run(
        velomar::test::hipShellArgv({"-c", "--", "ping", "-o", "-pg", "4", "10.61.0.9"}), {.timeout = 30s});
    server.shutdown();
    // The job may still be ending after its last report; this process ends
    // with the mounts, so it joins the job here, not in the fixture.
    support().stopJobs();
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 255) << r.out << r.err;
    // "..." and "." of the start, ".." for "started", each unanswered echo
    // and the result.
    EXPECT_EQ(r.out, "pinging 10.61.0.9...." + std::string(2 * 5, '.') + "ping failed: 10.61.0.9\n\n")
        << r.err;
    EXPECT_EQ(r.err.find("timeout"), std::string::npos) << r.err;
  });
}

TEST_F(SupportFeatureTest, UnderlayPingRunsOnTheHostAndTheManagersPingReportsThroughItsKey) {
  VELOMAR_REQUIRE_ROOT();
  Rpc rpc;
  const std::string key =
      keyOf(rpc.call("velsh_ping", R"({"network":"underlay_network","ip_address":"127.0.0.1"})"));
  ASSERT_FALSE(key.empty());
  EXPECT_EQ(rpc.notification("ping_ovl"), R"({"key":")" + key + R"(","status":"started"})");
  // Loopback answers, so the report after "started" is already the result, with no bare update in
  // between.
  const std::string update = rpc.notification("ping_ovl");
  EXPECT_NE(update.find(R"("replies":["127.0.0.1"])"), std::string::npos) << update;
  EXPECT_EQ(rpc.notification("ping_ovl"), R"({"key":")" + key + R"(","status":"done"})");

  // The manager's request: its progress goes out as support statuses.
  JsonHash options;
  options.add("network", "underlay_network");
  options.add("ip_address", "127.0.0.1");
  // Despite the method's name, the options choose the underlay. The caller supplies the key here,
  // and with no local requester the reports land in the message handler's queue.
  support().pingOverlay("mgr-ping", &options);
  support().stopJobs();  // joins the ping, which ends on its own
  std::vector<std::string> statuses;
  // Taken only after the join, when the ping can add no further status, so the list is complete.
  for (const auto& m : cacheupdatetest::QueuedMessages::take(*M2MsgHandler::getInstance())) {
    EXPECT_EQ(m->getStringValue("msg"), "support");
    EXPECT_EQ(m->getStringValue("key"), "mgr-ping");
    const JsonHash* o = m->getObjectValue("options");
    // A status without options becomes "none", which fails the comparison below instead of reading
    // through a null pointer.
    statuses.push_back(o == nullptr ? "none" : o->getStringValue("status"));
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"started", "update", "done"}));
}

TEST_F(SupportFeatureTest, PingLsiAsksTheFirstOverlayGroupWithTtlOne) {
  VELOMAR_REQUIRE_ROOT();
  // The flags start as true so that the first call, made with no port group, can be seen to leave
  // them alone.
  std::vector<std::pair<IPAddress, bool>> targets{{IPAddress("10.61.0.2"), true},
                                                  {IPAddress("10.61.0.9"), true}};
  EXPECT_FALSE(support().pingLSI(targets, 1, 1));
  EXPECT_TRUE(targets[0].second && targets[1].second);

  PingWorld world;
  // One hop away: TTL 1 ends before it.
  velomar::test::TestNetns far{"pgfar"};
  velomar::test::VethPair hop(&world.host, "eth1", &far, "eth0");
  // The middle namespace has to forward between its two links, and the routes below are needed in
  // both directions, or no answer from the far side could come back.
  world.host.exec({"sysctl", "-qw", "net.ipv4.ip_forward=1"});
  world.host.ip({"addr", "add", "10.62.0.1/24", "dev", "eth1"});
  far.ip({"addr", "add", "10.62.0.2/24", "dev", "eth0"});
  far.ip({"route", "add", "default", "via", "10.62.0.1"});
  world.group.ip({"route", "add", "10.62.0.0/24", "via", "10.61.0.2"});
  // Proves that the far address answers a ping with the usual TTL. When it fails below, the TTL is
  // the reason and not a missing route.
  ASSERT_EQ(world.group.exec({"ping", "-c", "1", "-W", "5", "10.62.0.2"}).exitCode, 0);

  platform.groups[2] = std::make_shared<NsGroup>(2, world.group.name());
  // Each flag starts as the opposite of what is expected, so a target the call skipped would be
  // noticed.
  targets = {{IPAddress("10.61.0.2"), false}, {IPAddress("10.61.0.9"), true}, {IPAddress("10.62.0.2"), true}};
  // The call returns true although two of the three targets do not answer; what became of a target
  // is told by its flag alone.
  EXPECT_TRUE(support().pingLSI(targets, 1, 1));
  EXPECT_TRUE(targets[0].second);
  EXPECT_FALSE(targets[1].second);
  EXPECT_FALSE(targets[2].second);
}

TEST_F(SupportFeatureTest, TheTimerDeletesOnlyEndedJobsAndRunningOnesAreJoinedAtTheEnd) {
  std::atomic<bool> sawStop{false};
  // The job refers to sawStop on this test's stack, so it has to be joined before the test
  // returns. It ends only when its stop flag is set.
  const auto blocker = [&sawStop](Runnable*, std::atomic<int>* stop, void*) {
    while (stop->load() == 0) ::usleep(1000);
    sawStop = true;
  };
  auto ended = std::make_unique<Runnable>("ended", [](Runnable*, std::atomic<int>*, void*) {});
  // Ownership moves into the job table on the next line. The plain pointer is good only until a
  // timer tick deletes the job, so it is not used after the ticks.
  Runnable* endedJob = ended.get();
  ASSERT_TRUE(support().addJob("ended", std::move(ended)));
  ASSERT_TRUE(support().addJob("ifdump_file", std::make_unique<Runnable>("ifdump_file", blocker)));
  // The name given to addJob() is what must be unique, not the Runnable's own, which differs here.
  // The job already there stays.
  EXPECT_FALSE(support().addJob("ifdump_file", std::make_unique<Runnable>("again", blocker)));
  while (endedJob->isRunning()) ::usleep(1000);

  // Several ticks leave open which of them removes the ended job, and show that the running one
  // survives more than one.
  for (int tick = 0; tick < 3; ++tick) support().doPeriodic("");
  EXPECT_FALSE(support().hasJob("ended"));
  EXPECT_TRUE(support().hasJob("ifdump_file"));

  {
    GlobalCapture capture;
    // The level belongs to the whole process, so it is raised just for the call and put back
    // before anything is checked.
    const qvl_loglevel before = get_default_loglevel();
    set_default_loglevel(QVL_LOGLEVEL_TRACE);
    // The blocker stands in the table under the name of a real capture. In that state a null
    // request is enough: the call logs a line and queues no status.
    support().ifdumpToFile(nullptr);
    set_default_loglevel(before);
    bool said = false;
    for (const CapturedLine& line : capture.snapshot())
      said |= line.content.find("ifdump_file job already running") != std::string::npos;
    EXPECT_TRUE(said);
    EXPECT_EQ(cacheupdatetest::QueuedMessages::count(*M2MsgHandler::getInstance()), 0u)
        << "a capture already running is not refused";
  }

  support().stopJobs();
  // Needs no waiting, since stopJobs() returns only after the job has seen its flag and ended.
  EXPECT_TRUE(sawStop);
  EXPECT_FALSE(support().hasJob("ifdump_file"));
}

TEST_F(SupportFeatureTest, RequestsThisBuildDoesNotCarryOutGetOneErrorStatusForTheirKey) {
  using Op = void (SupportFeatureInterface::*)(const std::string&, const JsonHash*);
  // Pairs the request's name, as the error status must give it, with the method that serves it;
  // pingUnderlay, for example, has to answer as "ping_ul".
  const std::pair<const char*, Op> ops[] = {
      {"http_req", &SupportFeatureInterface::diagCurl},
      {"ping_ul", &SupportFeatureInterface::pingUnderlay},
      {"check_sas", &SupportFeatureInterface::checkSecurityAssociations},
      {"iperf_srv", &SupportFeatureInterface::runIperfSrv},
      {"iperf_cli", &SupportFeatureInterface::runIperfCli},
      {"trace_route", &SupportFeatureInterface::runTraceRoute},
      {"sig_strength", &SupportFeatureInterface::getSignalStrength},
      {"ifconfig_set", &SupportFeatureInterface::setUnderlayConfig},
      {"check_relay_connections", &SupportFeatureInterface::checkRelayConnections},
      {"check_relay_probes", &SupportFeatureInterface::checkRelayProbes},
      {"tcp_open", &SupportFeatureInterface::diagTCPConnect},
      {"tmstat_query", &SupportFeatureInterface::tmstatQuery},
  };
  JsonHash options;
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    (support().*op)(std::string("k-") + name, &options);
    // Taking empties the queue, so the count of one holds for this request alone and nothing
    // carries over to the next.
    const auto queued = cacheupdatetest::QueuedMessages::take(*M2MsgHandler::getInstance());
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0]->getStringValue("key"), std::string("k-") + name);
    // The whole text is compared, so an added or missing field fails as well as a wrong value.
    EXPECT_EQ(queued[0]->get("options")->toString(),
              std::string(R"({"error":"unsupported request","request":")") + name + R"(","status":"error"})");
  }
}

// Diagnostic information (its scripts) and capture to file come by other
// roads than the support requests, and are refused the same way.
TEST_F(SupportFeatureTest, DiagnosticInformationAndCaptureToFileGetOneErrorStatusForTheirKey) {
  const JsonMessage capture(R"({"msg":"ifdump","key":"k-ifdump","ifname":"ul0"})");
  // The two calls take different arguments, so each is wrapped to let one loop check both. No
  // "ifdump_file" job runs here, unlike in the timer's test, so the capture request does get a
  // status.
  const std::pair<const char*, std::function<void()>> requests[] = {
      {"diag_info", [] { support().handleDiagnosticInfoRequest("tech_support", "k-diag_info"); }},
      {"ifdump", [&capture] { support().ifdumpToFile(&capture); }},
  };
  for (const auto& [name, request] : requests) {
    SCOPED_TRACE(name);
    request();
    const auto queued = cacheupdatetest::QueuedMessages::take(*M2MsgHandler::getInstance());
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0]->getStringValue("msg"), "support");
    EXPECT_EQ(queued[0]->getStringValue("key"), std::string("k-") + name);
    EXPECT_EQ(queued[0]->get("options")->toString(),
              std::string(R"({"error":"unsupported request","request":")") + name + R"(","status":"error"})");
  }
}

// The manager's wake-on-LAN and device discovery requests are taken and
// left alone: no status, error or otherwise, goes back for them.
TEST_F(SupportFeatureTest, WakeOnLanAndDeviceDiscoveryAreTakenWithoutAnAnswer) {
  JsonHash options;
  options.add("mac", "02:00:00:00:00:01");
  support().wakeOnLAN("k-wake", &options);
  support().wakeOnLAN("k-wake", nullptr);
  support().detectDevices(&options);
  support().detectDevices(nullptr);
  // One count after all four calls is enough, because the fixture emptied the queue and nothing
  // here takes from it.
  EXPECT_EQ(cacheupdatetest::QueuedMessages::count(*M2MsgHandler::getInstance()), 0u);
}

}  // namespace
