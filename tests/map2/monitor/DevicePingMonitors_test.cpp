// The device ping monitors, registered here under test type names (no
// feature registers them): real pings from port-group namespaces to hosts
// behind a veth, the per-device health across runs, and their events.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "map2/cache/M2Cache.h"
#include "map2/client/M2Client.h"
#include "map2/feature/interfaces/PlatformFeature.h"
#include "map2/monitor/DevicePingMonitorConfig.h"
#include "map2/monitor/MultiDevicePingConfiguration.h"
#include "map2/platform/PortGroup.h"
#include "map2/platform/StubPortGroup.h"
#include "support/Background.h"
#include "support/ManualClock.h"
#include "support/Netns.h"
#include "support/RegisteredFeature.h"
#include "support/Root.h"
#include "vantor-common/conn/M2Utils.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/linux/LinuxNamespaces.h"

namespace {

using velomar::test::TestNetns;

// A port group that is its namespace and the interface inside it.
class NamespaceGroup : public StubPortGroup {
 public:
  // The base class keeps the namespace and interface names; the overrides below read them back
  // through getNamespace() and getTapInterfaceName().
  NamespaceGroup(int id, const std::string& ns, const std::string& ifname) : StubPortGroup(id, ns, ifname) {}
  InterfaceInfo getPrimaryInterface() const override {
    return InterfaceInfo(getTapInterfaceName(), MACAddress());
  }
  // The guard enters the namespace for the length of the call and leaves it when it goes out of
  // scope, also if fn throws. A socket opened inside fn stays in this namespace after the return,
  // since Linux ties a socket to the namespace it was created in.
  void inNamespace(const std::function<void()>& fn) override {
    LXNS::ScopedNamespace in(getNamespace(), "test");
    fn();
  }
  void inNamespace(const std::function<void(const InterfaceInfo&)>& fn) override {
    LXNS::ScopedNamespace in(getNamespace(), "test");
    fn(getPrimaryInterface());
  }
};

// Port groups by the prefixes they route; records the prefixes asked for.
class Groups : public PlatformFeaturePluggable {
 public:
  std::vector<int> getOverlayPortGroupsForDevice(IPCidr device) override {
    std::lock_guard<std::mutex> lock(m);
    asked.push_back(device.toString());
    std::vector<int> ids;
    for (const auto& [id, routed] : routes)
      for (const IPCidr& prefix : routed)
        if (prefix.includes(device)) ids.push_back(id);
    return ids;
  }
  // Listed from groups and not from routes, so group 3, which has only a route, does not appear
  // here.
  std::vector<int> getAllOverlayPortGroups(bool) override {
    std::vector<int> ids;
    for (const auto& [id, group] : groups) ids.push_back(id);
    return ids;
  }
  // On an unknown id, out is left untouched and the caller has only the return value to go by.
  // Group 3 takes this path: it is offered as a route but cannot be fetched.
  bool getPortGroup(int id, std::shared_ptr<PortGroup>& out) override {
    auto it = groups.find(id);
    if (it == groups.end()) return false;
    out = it->second;
    return true;
  }
  // Guards asked only. The two maps are filled in SetUp before any monitor runs and are only read
  // afterwards.
  std::mutex m;
  std::vector<std::string> asked;
  std::map<int, std::vector<IPCidr>> routes;
  std::map<int, std::shared_ptr<PortGroup>> groups;
};

// The monotonic clock moves only when the test moves it, so event delays
// are the test's; the wall clock is the real one (round trips are measured
// against the kernel's receive stamps). A wait for replies takes its real
// length.
class SteppedClock final : public qvl::Clock {
 public:
  // Time stands still between calls of advance(), so two runs without a step in between see the
  // same monotonic time, however long their pings took.
  int64_t monotonicTicks() const override { return mono_.load(); }
  int64_t wallTicks() const override { return qvl::systemClock().wallTicks(); }
  // Returns at once and does not move mono_ either; a test that needs time to pass has to call
  // advance().
  void sleepMicros(int64_t) const override {}
  void advance(int64_t micros) { mono_ += micros; }

 private:
  // Counted in microseconds, as advance() adds its argument unscaled. Atomic, so that a reader on
  // another thread does not race with the test moving the time.
  std::atomic<int64_t> mono_{1'000'000'000};
};

// The caller owns the tree. run() hands back an empty text when nothing was published, so tests
// check the parsed result before they read from it.
std::unique_ptr<JsonNode> parse(const std::string& text) {
  return std::unique_ptr<JsonNode>(JsonUtil::parse(text));
}

// Port group 1 reaches the hosts' namespace over a veth; port group 2 is a
// namespace without any route; group 3 routes a prefix but does not exist.
// The hosts answer on 10.72.0.2 and fd00:72::2.
class DevicePing : public ::testing::Test {
 protected:
  void SetUp() override {
    // Creating namespaces and veth pairs needs privileges, so this stands before anything is
    // built.
    VELOMAR_REQUIRE_ROOT();
    pg1 = std::make_unique<TestNetns>("pg1");
    pg2 = std::make_unique<TestNetns>("pg2");
    hosts = std::make_unique<TestNetns>("hst");
    // The peer end is created directly in the hosts' namespace, which therefore has to exist
    // already; h0 is configured from that side below.
    pg1->ip({"link", "add", "tap1", "type", "veth", "peer", "name", "h0", "netns", hosts->name()});
    pg1->ip({"addr", "add", "10.72.0.1/24", "dev", "tap1"});
    // With "nodad" the kernel skips duplicate address detection, so the address is usable at once
    // instead of staying tentative for a while.
    pg1->ip({"-6", "addr", "add", "fd00:72::1/64", "dev", "tap1", "nodad"});
    pg1->ip({"link", "set", "tap1", "up"});
    // Both ends stay in this namespace and neither gets an address, so there is an interface to
    // ping from but no way to the hosts.
    pg2->ip({"link", "add", "tap2", "type", "veth", "peer", "name", "tap2p"});
    pg2->ip({"link", "set", "tap2", "up"});
    hosts->ip({"addr", "add", "10.72.0.2/24", "dev", "h0"});
    hosts->ip({"-6", "addr", "add", "fd00:72::2/64", "dev", "h0", "nodad"});
    hosts->ip({"link", "set", "h0", "up"});
    // Carrier and neighbour discovery take a moment after "up".
    ASSERT_TRUE(velomar::test::eventually([&] {
      // Both address families have to answer before a test starts; otherwise a first ping lost to
      // link setup would look like a device that is down.
      return pg1->exec({"ping", "-c", "1", "-W", "1", "10.72.0.2"}).exitCode == 0 &&
             pg1->exec({"ping", "-6", "-c", "1", "-W", "1", "fd00:72::2"}).exitCode == 0;
    }));
    platform.groups[1] = std::make_shared<NamespaceGroup>(1, pg1->name(), "tap1");
    platform.groups[2] = std::make_shared<NamespaceGroup>(2, pg2->name(), "tap2");
    platform.routes[1] = {IPCidr("10.72.0.0/24"), IPCidr("fd00:72::/64")};
    platform.routes[2] = {IPCidr("10.72.0.0/24")};
    platform.routes[3] = {IPCidr("10.73.0.0/24")};
    platform.setRegistred();
    // Each entry stands for one case: d1 and d5 answer, d2 lies in a routed subnet but no host has
    // its address, d3 is outside all routes, d4 is a whole subnet, d6 is routed to the absent
    // group 3 and d7 is a number instead of a string. The tests refer to these ids.
    devices(
        R"({"d1":{"ip_priv":"10.72.0.2/32"},"d2":{"ip_priv":"10.72.0.9"},"d3":{"ip_priv":"10.99.0.1/32"},)"
        R"("d4":{"ip_priv":"10.72.0.0/24"},"d5":{"ip_priv":"fd00:72::2/128"},"d6":{"ip_priv":"10.73.0.5/32"},)"
        R"("d7":{"ip_priv":7}})");
    // A type is registered with two factories: one makes the configuration of a single run from a
    // monitor, the other makes the monitor from its id and definition. The multi-device type needs
    // its own monitor class, while the single-device type below makes do with the plain Monitor.
    Monitor::registerType(
        "test_multi_device_ping",
        [](Monitor* const& m) -> RunConfiguration* { return new MultiDevicePingConfiguration(m); },
        [](const std::string& id, const JsonNode* def) -> Monitor* {
          return new MultiDevicePingMonitor(id, def);
        });
    Monitor::registerType(
        "test_device_ping",
        [](Monitor* const& m) -> RunConfiguration* { return new DevicePingMonitorConfig(m); },
        [](const std::string& id, const JsonNode* def) -> Monitor* { return new Monitor(id, def); });
  }

  // The device table; `more` adds to it.
  // The hosts answer on one more address, once the port group's neighbour
  // entry for it has come back from its failed state.
  void answerOn(const std::string& address) {
    hosts->ip({"addr", "add", address + "/24", "dev", "h0"});
    ASSERT_TRUE(velomar::test::eventually([&] {
      return pg1->exec({"ping", "-c", "1", "-W", "1", address}).exitCode == 0;
    }));
  }
  // The cast is unchecked, so the text has to be a JSON object. The parsed tree lives only until
  // the end of the statement.
  void devices(const std::string& json, bool more = false) {
    M2Client::getInstance()->getCache()->update(M2Utils::makeVantorChannel("devices"),
                                                *static_cast<JsonHash*>(parse(json).get()), "m1", more);
  }
  // The type name goes into the definition as "ident" and also picks the factory. The definition
  // is destroyed on return, after the monitor has been built from it.
  std::unique_ptr<Monitor> make(const std::string& type, const std::string& definition) {
    std::unique_ptr<JsonNode> def = parse(definition);
    def->asObject()->add("ident", type);
    return std::unique_ptr<Monitor>(Monitor::monitorFactory(type)("mon1", def.get()));
  }
  // One run as the monitor feature makes it: the event built, or "".
  std::string run(Monitor& m) {
    std::unique_ptr<RunConfiguration> config(m.getRunConfiguration());
    // An invalid configuration is not executed, yet it still goes through update(), so the monitor
    // hears of such a run too.
    if (config->isValid()) config->exec();
    config->update(&m);
    // The text is taken before sendEvent() and while the configuration that holds the event is
    // still alive. An event that is built but not due for publishing counts as none.
    const std::string event =
        config->needPublish() && config->getEvent() ? config->getEvent()->toString() : "";
    if (config->needPublish()) config->sendEvent(&m);
    // Kept for tests that need to tell a run that was refused from one that merely had nothing to
    // report; both return an empty text.
    lastValid = config->isValid();
    return event;
  }

  SteppedClock clock;
  // Declared after the clock it refers to: members are destroyed in reverse order, so the override
  // ends before the clock does. The platform and its registration below depend on the same order.
  velomar::test::ScopedClock scoped{clock};
  std::unique_ptr<TestNetns> pg1, pg2, hosts;
  Groups platform;
  velomar::test::RegisteredFeature platformEntry{"Platform", &platform};
  bool lastValid = false;
};

TEST(DevicePingTimes, RoundTripTimesRoundToWholeMilliseconds) {
  // The values around 50 ms show rounding to the nearest: 50.4 ms gives 50, 50.6 ms gives 51, and
  // 49.6 ms gives 50 where cutting off would give 49.
  const std::pair<double, int32_t> cases[] = {
      {0.020, 20}, {0.0496, 50}, {0.0504, 50}, {0.0506, 51}, {0.0, 0}};
  for (const auto& [seconds, ms] : cases) EXPECT_EQ(device_ping::roundedMillis(seconds), ms) << seconds;
}

TEST(DevicePingTimes, RoundTripLimitIsTheNumbersValueWithinAnInt) {
  // A fraction is cut off here, not rounded, so 250.9 gives 250. Zero is a real limit and differs
  // from an absent one. 4294967796 is 2^32 + 500, which a plain conversion to 32 bits would turn
  // into an acceptable 500.
  const std::pair<const char*, std::optional<int32_t>> cases[] = {
      {R"({"params":{"max_rtt_ms":500}})", 500},
      {R"({"params":{"max_rtt_ms":0}})", 0},
      {R"({"params":{"max_rtt_ms":1e3}})", 1000},
      {R"({"params":{"max_rtt_ms":250.9}})", 250},
      {R"({"params":{"max_rtt_ms":2147483647}})", 2147483647},
      // A wait of weeks, a wrap onto 500, a limit past any integer.
      {R"({"params":{"max_rtt_ms":-5}})", std::nullopt},
      {R"({"params":{"max_rtt_ms":4294967796}})", std::nullopt},
      {R"({"params":{"max_rtt_ms":99999999999999999999}})", std::nullopt},
      {R"({"params":{"max_rtt_ms":"500"}})", std::nullopt},
      {R"({"params":{}})", std::nullopt},
  };
  for (const auto& [definition, limit] : cases)
    EXPECT_EQ(device_ping::maxRttMillis(*parse(definition)), limit) << definition;
}

TEST_F(DevicePing, EveryListedDeviceEndsWithItsBestStatusAndIPv6DevicesFindTheirPortGroup) {
  auto m = make("test_multi_device_ping",
                R"({"params":{"max_rtt_ms":500,"freq_s":30,"event_s":0},"monitorable_type":"DeviceGroup",)"
                R"("monitorable_ids":["d1","d2","d3","d4","d5","d6","d7"]})");
  std::unique_ptr<RunConfiguration> config(m->getRunConfiguration());
  ASSERT_TRUE(config->isValid());
  config->exec();
  // The cast relies on the factory registered for this type in SetUp. The results belong to the
  // configuration, so the reference is good only as long as config is.
  const DeviceResults& results = *static_cast<MultiDevicePingConfiguration*>(config.get())->devices();
  std::map<std::string, std::string> statuses;
  // Devices left out of the results do not show up in this map, so comparing the whole map also
  // proves that d4 and d7 were skipped and not reported with some status.
  for (const auto& [id, d] : results) statuses[id] = d.status;
  // d1 answers in group 1 though not in group 2; d2 answers nowhere; d3
  // has no group; d4 is a subnet and d7 no address: left out; d5 is
  // reached as a /128; d6's group does not exist.
  EXPECT_EQ(
      statuses,
      (std::map<std::string, std::string>{
          {"d1", "rtt_ok"}, {"d2", "timed_out"}, {"d3", "no_route"}, {"d5", "rtt_ok"}, {"d6", "timed_out"}}));
  EXPECT_GE(results.at("d1").rtt, 0);
  EXPECT_LE(results.at("d1").rtt, 500);
  {
    std::lock_guard<std::mutex> lock(platform.m);
    // The IPv6 device has to be looked up with its full /128 length; a shorter prefix would ask
    // for a whole network, which the /64 of group 1 might not include.
    EXPECT_NE(std::find(platform.asked.begin(), platform.asked.end(), "fd00:72::2/128"),
              platform.asked.end());
  }
  config->update(m.get());
}

// Follows one monitor through four stages: problems opened silently, then published together, one
// of them repaired, and finally all healthy. The steps build on each other's state, so their order
// matters.
TEST_F(DevicePing, ProblemsAreReportedAfterTheEventDelayThenRepairedOnce) {
  auto m = make("test_multi_device_ping",
                R"({"params":{"max_rtt_ms":300,"freq_s":30,"event_s":0},"monitorable_type":"OverlayNetwork",)"
                R"("monitorable_ids":["d1","d2","d3","d9"]})");
  // Added after the monitor was made: the device table is consulted when a run is set up, not only
  // when the monitor is created.
  devices(R"({"d9":{"ip_priv":"10.72.0.10/32"}})", true);
  // The first failing run opens the events without publishing.
  EXPECT_EQ(run(*m), "");
  // Even with an event delay of 0 the run that finds a problem does not publish it; a later run
  // does, here one second on.
  clock.advance(1'000'000);
  std::unique_ptr<JsonNode> e = parse(run(*m));
  ASSERT_TRUE(e && e->asObject()) << "one message for the three failing devices";
  const JsonHash& first = *e->asObject();
  EXPECT_EQ(first.getStringValue("device_id"), "d2");
  EXPECT_EQ(first.getStringValue("status"), "timed_out");
  // A comparison of texts, which matches the order in time because the stamps run from the largest
  // unit to the smallest.
  EXPECT_LT(first.getStringValue("initial_time"), first.getStringValue("event_time"));
  // Several failing devices share one message: the first is the message itself and the others hang
  // below it. d1 is healthy and appears in neither place.
  const JsonArray* more = first.getArrayValue("more_events");
  ASSERT_NE(more, nullptr);
  ASSERT_EQ(more->size(), 2u);
  EXPECT_EQ((*more)[0]->getStringValue("device_id"), "d3");
  EXPECT_EQ((*more)[0]->getStringValue("status"), "no_route");
  EXPECT_EQ((*more)[1]->getStringValue("device_id"), "d9");
  const std::string uid = first.getStringValue("event_uid");

  // d2 answers again: "repaired" once with the same uid, then nothing.
  answerOn("10.72.0.9");
  clock.advance(1'000'000);
  e = parse(run(*m));
  ASSERT_TRUE(e && e->asObject());
  // Gathered into a map because only which device has which status matters here, not which of them
  // leads the message.
  std::map<std::string, std::string> seen{
      {e->asObject()->getStringValue("device_id"), e->asObject()->getStringValue("status")}};
  for (const JsonNode* n : *e->asObject()->getArrayValue("more_events"))
    seen[n->getStringValue("device_id")] = n->getStringValue("status");
  // Problems that persist are reported again on each publishing run, so d3 and d9 come along with
  // the repair of d2.
  EXPECT_EQ(seen, (std::map<std::string, std::string>{
                      {"d2", "repaired"}, {"d3", "no_route"}, {"d9", "timed_out"}}));
  // The uid carries over from the previous run, which lets a receiver match the repair to the
  // problem it ends.
  EXPECT_EQ(e->asObject()->getStringValue("event_uid"), uid);
  // d3 is no longer listed and loses its state; d9 moved to an address
  // that answers: repaired too, once.
  devices(R"({"d9":{"ip_priv":"10.72.0.2/32"}})", true);
  // The monitor object stays the same and keeps its state for the devices still listed; only its
  // definition changes.
  m->updateConfig(parse(R"({"ident":"test_multi_device_ping","params":{"max_rtt_ms":300,"event_s":0},)"
                        R"("monitorable_type":"OverlayNetwork","monitorable_ids":["d1","d2","d9"]})")
                      .get());
  // The clock has not moved since the last run: a repair is published without waiting for time to
  // pass.
  e = parse(run(*m));
  ASSERT_TRUE(e && e->asObject());
  EXPECT_EQ(e->asObject()->getStringValue("device_id"), "d9");
  EXPECT_EQ(e->asObject()->getStringValue("status"), "repaired");
  // d2 was already reported as repaired and d3 vanished with its listing, so neither adds an entry
  // to this message.
  EXPECT_EQ(e->asObject()->getArrayValue("more_events"), nullptr);
  EXPECT_EQ(run(*m), "") << "every device healthy";
}

// Two levels of refusal are told apart. A missing or unusable max_rtt_ms makes the monitor itself
// invalid; an unsupported type or a list without a pingable device leaves the monitor valid and
// only refuses the run.
TEST_F(DevicePing, InvalidMultiDeviceDefinitions) {
  struct Case {
    const char* name;
    const char* definition;
    bool monitorValid;
  };
  const Case cases[] = {
      {"no max_rtt_ms", R"({"monitorable_type":"DeviceGroup","monitorable_ids":["d1"]})", false},
      {"max_rtt_ms a string",
       R"({"params":{"max_rtt_ms":"5"},"monitorable_type":"DeviceGroup","monitorable_ids":["d1"]})", false},
      {"max_rtt_ms negative",
       R"({"params":{"max_rtt_ms":-5},"monitorable_type":"DeviceGroup","monitorable_ids":["d1"]})", false},
      {"max_rtt_ms past any integer",
       R"({"params":{"max_rtt_ms":99999999999999999999},"monitorable_type":"DeviceGroup",)"
       R"("monitorable_ids":["d1"]})",
       false},
      {"unsupported type",
       R"({"params":{"max_rtt_ms":5},"monitorable_type":"Device","monitorable_ids":["d1"]})", true},
      {"no usable device",
       R"({"params":{"max_rtt_ms":5},"monitorable_type":"DeviceGroup","monitorable_ids":["d4"]})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = make("test_multi_device_ping", c.definition);
    // run() does not execute a refused configuration, so no ping is sent and no event may come
    // out, whichever level refused it.
    EXPECT_EQ(run(*m), "");
    EXPECT_FALSE(lastValid);
    EXPECT_EQ(m->isValid(), c.monitorValid);
  }
}

TEST_F(DevicePing, OneDeviceFromEveryPortGroupOfItsAddress) {
  struct Case {
    const char* name;
    const char* definition;
    bool valid;
    // An empty status stands for success in the valid cases; in the invalid ones it is not looked
    // at.
    std::string status;
  };
  const Case cases[] = {
      {"a host prefix, answering in one of its two groups",
       R"({"monitorable_type":"Device","monitorable_id":"d1","params":{"max_rtt_ms":500}})", true, ""},
      {"a subnet cannot be pinged",
       R"({"monitorable_type":"Device","monitorable_id":"d4","params":{"max_rtt_ms":500}})", false, ""},
      {"an address in no group",
       R"({"monitorable_type":"Device","monitorable_id":"d3","params":{"max_rtt_ms":500}})", true,
       "no_route"},
      {"silent", R"({"monitorable_type":"Device","monitorable_id":"d2","params":{"max_rtt_ms":300}})", true,
       "timed_out"},
      {"an address from the overlay groups",
       R"({"params":{"ping_ip":"10.72.0.2","interface":"overlay","max_rtt_ms":500}})", true, ""},
      {"no underlay link selected",
       R"({"params":{"ping_ip":"10.72.0.2","interface":"underlay","max_rtt_ms":500}})", false, ""},
      {"another interface kind", R"({"params":{"ping_ip":"10.72.0.2","interface":"lan","max_rtt_ms":500}})",
       false, ""},
      {"a negative round-trip limit",
       R"({"monitorable_type":"Device","monitorable_id":"d1","params":{"max_rtt_ms":-5}})", false, ""},
      {"a round-trip limit past any integer",
       R"({"monitorable_type":"Device","monitorable_id":"d1","params":{"max_rtt_ms":99999999999999999999}})",
       false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = make("test_device_ping", c.definition);
    std::unique_ptr<RunConfiguration> config(m->getRunConfiguration());
    EXPECT_EQ(config->isValid(), c.valid);
    // A refused configuration has nothing to execute, so its status column is skipped.
    if (!c.valid) continue;
    config->exec();
    EXPECT_EQ(config->getStatus(), c.status);
  }
  auto m = make("test_device_ping", cases[0].definition);
  std::unique_ptr<RunConfiguration> config(m->getRunConfiguration());
  auto* ping = static_cast<DevicePingMonitorConfig*>(config.get());
  EXPECT_EQ(ping->getPingAddress(), "10.72.0.2");
  EXPECT_EQ(ping->getPingSources().size(), 2u);
  EXPECT_EQ(ping->doPing(), 1) << "answered in one of the two groups";
}

// The single-device counterpart of the sequence above, with the state between runs held by a plain
// Monitor.
TEST_F(DevicePing, AReportedProblemThatClearsIsRepaired) {
  auto m =
      make("test_device_ping",
           R"({"monitorable_type":"Device","monitorable_id":"d2","params":{"max_rtt_ms":300,"event_s":0}})");
  // This run only opens the problem; the next one, two seconds later, publishes it.
  EXPECT_EQ(run(*m), "");
  clock.advance(2'000'000);
  EXPECT_NE(run(*m).find(R"("status":"timed_out")"), std::string::npos);
  // The monitor has to remember that the problem was sent, as the repair below answers a reported
  // problem.
  EXPECT_TRUE(m->getMessageSent());
  answerOn("10.72.0.9");
  clock.advance(1'000'000);
  std::unique_ptr<JsonNode> e = parse(run(*m));
  ASSERT_TRUE(e && e->asObject());
  EXPECT_EQ(e->asObject()->getStringValue("status"), "repaired");
  // The repair closes the event, so a further healthy run stays silent.
  EXPECT_EQ(run(*m), "");
}

}  // namespace
