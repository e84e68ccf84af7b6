// The Bypass feature's choice of the active gateway from the configuration
// cache, in every mode, and what each change tells the daemon, the manager,
// the event log, the gateway table, the cache and the Monitor feature.
// Each test runs in a child of its own, so the process's cache and the
// dispatcher's pending jobs stay as they were for the tests after it.
#include "map2/features/BypassFeature.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "map2/cache/UpdateType.h"
#include "map2/features/BypassTestSupport.h"
#include "support/PrivateMounts.h"
#include "support/Root.h"
#include "vantor-common/platform/PlatformConfig.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"

namespace {

using namespace bypasstest;

// Messages captured from the link read as channel, space, JSON body; this is the part in front of
// the body.
const std::string kPublish = M2Utils::makeVantorChannel("yrd_publish") + " ";

// The id goes in without quotes, so "12" becomes a JSON number and "null" becomes a JSON null,
// which is how having no gateway is published.
std::string published(const char* id) {
  return kPublish + R"({"bypass_status":{"gateway_id":)" + id + "}}";
}

// Only the link with role "shared" carries the bypass flag, and it alone decides local bypass.
// With true the second link reads {"role":"shared","bypass":true}; the overlay link is there to be
// passed over.
PlatformConfig platformBypassFeature(bool sharedBypass) {
  PlatformConfig config;
  std::unique_ptr<JsonNode> json(
      JsonUtil::parse(std::string(R"({"links":[{"role":"overlay"},{"role":"shared","bypass":)") +
                      (sharedBypass ? "true" : "false") + "}]}"));
  config.asJson() = *json->asObject();
  return config;
}

// Each case has a Device and feature of its own, so a gateway from before exists only where the
// case configures one first. That is how 13 survives a "bypass_use" that names no gateway, and 14
// survives a gateway given as the string "12".
TEST(BypassFeature, TheActiveGatewayInEveryMode) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::runInPrivateMounts([&] {
    struct Case {
      const char* name;
      const char* before;  // device attributes of a first configure, or null
      // Attributes are written as JSON members without the outer braces, unlike `system`, which is
      // a whole object.
      const char* device;
      const char* system;  // null: the fixture's regions
      bool local;
      // Zero stands for no gateway; 1 is the device itself.
      int64_t active;
      std::vector<std::string> rows;  // "peer_id preferred active local"
    } cases[] = {
        {"local bypass overrides the mode",
         nullptr,
         R"("bypass_mode":"bypass_use","bypass_gateway":12)",
         nullptr,
         true,
         1,
         {"1 1 1 1"}},
        {"use names the gateway",
         nullptr,
         R"("bypass_mode":"bypass_use","bypass_gateway":12)",
         nullptr,
         false,
         12,
         {"12 1 1 0"}},
        {"use without a gateway keeps the one before",
         R"("bypass_mode":"bypass_use","bypass_gateway":13)",
         R"("bypass_mode":"bypass_use")",
         nullptr,
         false,
         13,
         {"13 1 1 0"}},
        {"the device is the gateway",
         nullptr,
         R"("bypass_mode":"bypass_gw")",
         nullptr,
         false,
         1,
         {"1 1 1 0"}},
        {"an unknown mode selects none",
         R"("bypass_mode":"bypass_gw")",
         R"("bypass_mode":"bypass_other")",
         nullptr,
         false,
         0,
         {}},
        {"empty mode on a gateway",
         nullptr,
         R"("bypass_mode":"","is_bypass_gateway":true,"bypass_gateway":12)",
         nullptr,
         false,
         1,
         {"1 1 1 0"}},
        {"empty mode takes the device's gateway",
         nullptr,
         R"("bypass_mode":"","bypass_gateway":12)",
         R"({"bypass_gateway":13})",
         false,
         12,
         {"12 1 1 0"}},
        {"a null device gateway gives the system's",
         nullptr,
         R"("bypass_mode":"","bypass_gateway":null)",
         R"({"bypass_gateway":13})",
         false,
         13,
         {"13 1 1 0"}},
        {"a gateway that is no number changes nothing",
         R"("bypass_mode":"bypass_use","bypass_gateway":14)",
         R"("bypass_mode":"","bypass_gateway":"12")",
         R"({"bypass_gateway":13})",
         false,
         14,
         {"14 1 1 0"}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Device device;
      // System attributes have to be in place before the first configure, since the empty mode
      // falls back to them when the device's own gateway is null.
      if (c.system != nullptr) device.system(c.system);
      BypassFeaturePluggableImpl feature;
      const PlatformConfig config = platformBypassFeature(c.local);
      feature.initialize({}, &config);
      // This first configure only sets up the gateway in force; the second one, below, is the one
      // judged.
      if (c.before != nullptr) {
        device.attributes(c.before);
        feature.configure(true);
      }
      device.link.take();
      daemonMessages(device.plugin);
      device.events.take();
      device.attributes(c.device);
      feature.configure(true);
      EXPECT_EQ(feature.getActiveGateway(), c.active);
      // Candidates to probe exist only in region mode. Elsewhere the list is still handed out, but
      // empty, so callers can dereference it.
      EXPECT_TRUE(feature.getProbes()->empty());
      // The mirror reads as the local bypass flag, then the active gateway: "true 1" for the first
      // case, "false 12" for the second.
      EXPECT_EQ(device.mirror(), std::string(c.local ? "true " : "false ") + std::to_string(c.active));
      const auto jobs = device.monitor.runJobs();
      // The jobs of a first configure were not drained, so there may be more than one and only the
      // last is compared. The assertion guards back() on an empty list.
      ASSERT_FALSE(jobs.empty());
      EXPECT_EQ(jobs.back(), "clear bypass");
      EXPECT_EQ(gatewayRows(), c.rows);
    }
  });
}

TEST(BypassFeature, AChangeIsToldToTheDaemonTheManagerAndTheEventLog) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::runInPrivateMounts([&] {
    Device device;
    BypassFeaturePluggableImpl feature;
    TestMonitor& monitor = device.monitor;
    feature.initialize({}, nullptr);
    ASSERT_EQ(monitor.types.count("bypass"), 1u) << "the monitor type is registered";
    // Whatever initialize sent is dropped here, so the exact comparisons below see the configure
    // alone.
    device.link.take();
    device.events.take();
    daemonMessages(device.plugin);

    device.attributes(R"("bypass_mode":"bypass_use","bypass_gateway":12)");
    feature.configure(true);
    EXPECT_EQ(daemonMessages(device.plugin), std::vector<std::string>{"bypass_gw 12"});
    EXPECT_EQ(device.link.take(), std::vector<std::string>{published("12")});
    const auto events = device.events.take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_NE(events[0].find("bypass_gw_selected"), std::string::npos) << events[0];
    EXPECT_NE(events[0].find("12"), std::string::npos) << events[0];
    EXPECT_EQ(gatewayRows(), std::vector<std::string>{"12 1 1 0"});

    // The same gateway again: nothing is told.
    feature.configure(true);
    EXPECT_TRUE(daemonMessages(device.plugin).empty());
    EXPECT_TRUE(device.link.take().empty());
    EXPECT_TRUE(device.events.take().empty());

    // A policy update tells the daemon itself; an overlay-only one does not.
    ScopedFeature registered("Bypass", &feature);
    device.attributes(R"("bypass_mode":"bypass_use","bypass_gateway":13)");
    // The hooks apply the attributes without a call to configure. The gateway moving from 12 to 13
    // shows that they ran, which the empty daemon list after it could not show alone.
    cache().runPreUpdateHooks(M2::UPDATE_POLICY);
    EXPECT_EQ(feature.getActiveGateway(), 13);
    EXPECT_TRUE(daemonMessages(device.plugin).empty());
    device.attributes(R"("bypass_mode":"bypass_use","bypass_gateway":14)");
    cache().runPreUpdateHooks(M2::UPDATE_OVERLAY);
    EXPECT_EQ(daemonMessages(device.plugin), std::vector<std::string>{"bypass_gw 14"});

    // An unknown mode publishes null; without a session or unmanaged nothing
    // goes out, and a new connection publishes the gateway in force.
    device.link.take();
    device.attributes(R"("bypass_mode":"nonsense")");
    feature.configure(false);
    EXPECT_EQ(device.link.take(), std::vector<std::string>{published("null")});
    EXPECT_TRUE(gatewayRows().empty());
    // Session and management are switched off one at a time, so each is shown to hold back the
    // message without the other. The single take afterwards covers both calls.
    device.link.session = false;
    feature.publishBypassGateway();
    device.link.session = true;
    device.link.managed = false;
    feature.publishBypassGateway();
    EXPECT_TRUE(device.link.take().empty());
    device.link.managed = true;
    device.attributes(R"("bypass_mode":"bypass_gw")");
    feature.configure(false);
    // Changing to "bypass_gw" publishes by itself. Dropping that message leaves only what
    // connected() sends.
    device.link.take();
    feature.connected();
    EXPECT_EQ(device.link.take(), std::vector<std::string>{published("1")});
  });
}

// One feature goes through a chain of region sets, each step starting from the state the last one
// left: region 7 offers 11, 12 and 13, region 8 adds 14, and region 9 has none. Steps cannot be
// reordered or removed alone.
TEST(BypassFeature, RegionGatewaysAreRankedPerDeviceAndMonitoredWhenSeveral) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::runInPrivateMounts([&] {
    Device device;
    BypassFeaturePluggableImpl feature;
    feature.initialize({}, nullptr);
    device.monitor.runJobs();
    device.link.take();

    device.attributes(R"("bypass_mode":"bypass_region","regions":[7])");
    feature.configure(true);
    // The expected order comes from rankGateways itself, so the test fixes which candidates and
    // address go into the ranking, not a literal order. Later steps therefore speak of order[0] or
    // order[1] instead of ids.
    const std::vector<bypass::Candidate> expected =
        bypass::rankGateways({{11, IPAddress(std::string("2001:10::11"))},
                              {12, IPAddress(std::string("2001:10::12"))},
                              {13, IPAddress(std::string("2001:10::13"))}},
                             "2001:20::1");
    std::vector<int64_t> order;
    for (const auto& c : expected) order.push_back(c.peerId);
    EXPECT_EQ(feature.getRankedGateways(), order);
    EXPECT_EQ(feature.getActiveGateway(), order[0]) << "the top-ranked gateway";
    const auto probes = feature.getProbes();
    ASSERT_EQ(probes->size(), 3u);
    EXPECT_EQ((*probes)[2].peer_id, order[2]);
    // The fixture's addresses end in the id's decimal digits, so peer 12 is 2001:10::12.
    EXPECT_EQ((*probes)[2].hit.toString(), "2001:10::" + std::to_string(order[2]));
    std::vector<std::string> rows;
    for (int64_t id : order) rows.push_back(std::to_string(id) + (id == order[0] ? " 1 1 0" : " 0 0 0"));
    // The rows were built in rank order and are sorted to compare with the table's; the ids all
    // have two digits, so text order is also number order.
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(gatewayRows(), rows);
    EXPECT_EQ(device.mirror(), "false " + std::to_string(order[0]));
    EXPECT_EQ(device.monitor.runJobs(),
              std::vector<std::string>{
                  R"(run bypass-probes {"ident":"bypass","internal":true,"params":{"freq_s":30}})"});
    EXPECT_EQ(device.link.take(), std::vector<std::string>{published(std::to_string(order[0]).c_str())});

    // The same matched set: not even the rows or the cache mirror are renewed.
    device.events.take();
    JsonHash local;
    // 999 is no gateway of the fixture. Any renewal of the mirror would overwrite it, so finding
    // it again below proves that nothing was written.
    local.add("bypass_gateway", 999L);
    cache().updateLocalAttributes(local);
    feature.configure(true);
    // This compares the shared pointers, not the contents: an equal but rebuilt list would fail,
    // and would also make a running monitor's list stale.
    EXPECT_EQ(feature.getProbes(), probes) << "the list handed out stays";
    EXPECT_EQ(device.mirror(), "false 999");
    EXPECT_TRUE(device.events.take().empty());
    EXPECT_TRUE(device.monitor.runJobs().empty());

    // The active gateway stays while it is still matched, even below the top;
    // the list is new, the probe status carried over.
    (*probes)[1].status.store(bypass::gw_status::Failed);
    feature.activateGateway(order[1], probes.get(), "use_preferred");
    ASSERT_EQ(feature.getActiveGateway(), order[1]);
    device.attributes(R"("bypass_mode":"bypass_region","regions":[7,8])");
    // Region 8 brings in 14, so the matched set differs and the list is rebuilt, while order[1] is
    // still matched and stays active wherever 14 ranks.
    feature.configure(true);
    EXPECT_EQ(feature.getActiveGateway(), order[1]);
    const auto renewed = feature.getProbes();
    ASSERT_EQ(renewed->size(), 4u);
    EXPECT_NE(renewed, probes);
    // Only order[1] was marked Failed above; the others, and the newcomer 14, must be Unknown.
    for (const auto& e : *renewed)
      EXPECT_EQ(e.status.load(),
                e.peer_id == order[1] ? bypass::gw_status::Failed : bypass::gw_status::Unknown)
          << e.peer_id;

    // One gateway starts no monitor; a disabled one, or one the cache does
    // not have, is left out.
    gateway(11, false);
    // Gateway 11 drops out as disabled and 12 because its channel is gone from the cache, which
    // leaves 13 alone of region 7.
    cache().clearChannel(peerChannel(12));
    device.attributes(R"("bypass_mode":"bypass_region","regions":[7])");
    // Jobs left by the four-gateway step are run off first, so the empty list below speaks for the
    // single gateway only.
    device.monitor.runJobs();
    feature.configure(true);
    EXPECT_EQ(feature.getRankedGateways(), std::vector<int64_t>{13});
    EXPECT_EQ(feature.getActiveGateway(), 13);
    EXPECT_TRUE(device.monitor.runJobs().empty());

    // A region without gateways: none, published as null.
    device.attributes(R"("bypass_mode":"bypass_region","regions":[9])");
    device.link.take();
    feature.configure(true);
    EXPECT_EQ(feature.getActiveGateway(), 0);
    EXPECT_TRUE(feature.getRankedGateways().empty());
    EXPECT_EQ(device.link.take(), std::vector<std::string>{published("null")});

    // Leaving region mode drops the candidates and the monitor.
    device.attributes(R"("bypass_mode":"bypass_use","bypass_gateway":14)");
    feature.configure(true);
    EXPECT_TRUE(feature.getProbes()->empty());
    EXPECT_TRUE(feature.getRankedGateways().empty());
    // No jobs were taken since the one-gateway step, so this one clear is all that the empty
    // region and the change of mode queued together.
    EXPECT_EQ(device.monitor.runJobs(), std::vector<std::string>{"clear bypass"});
    EXPECT_EQ(gatewayRows(), std::vector<std::string>{"14 1 1 0"});
  });
}

TEST(BypassFeature, TheMonitorSwitchesOnlyOnTheCurrentList) {
  VELOMAR_REQUIRE_ROOT();
  inRegion([](Device& device, BypassFeaturePluggableImpl& feature) {
    // Holding the shared pointer keeps the old list alive after the feature replaces it, so its
    // address cannot be reused by the new list and mistaken for it.
    const auto list = feature.getProbes();
    const std::vector<int64_t> order = feature.getRankedGateways();
    ASSERT_EQ(order.size(), 3u);
    device.link.take();
    device.events.take();
    daemonMessages(device.plugin);

    feature.activateGateway(order[2], list.get(), "failover");
    EXPECT_EQ(feature.getActiveGateway(), order[2]);
    const std::string id = std::to_string(order[2]);
    EXPECT_EQ(daemonMessages(device.plugin), std::vector<std::string>{"bypass_gw " + id});
    EXPECT_EQ(device.platform.reconfigured, std::vector<std::string>{"bypass gateway changed"});
    EXPECT_EQ(device.mirror(), "false " + id);
    const auto events = device.events.take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_NE(events[0].find("reason=failover"), std::string::npos) << events[0];
    EXPECT_EQ(device.link.take(), std::vector<std::string>{published(id.c_str())});
    std::vector<std::string> rows;
    // Preferred stays with the top-ranked gateway while active moves: order[0] gets "1 0 0" after
    // its id and order[2] gets "0 1 0".
    for (int64_t g : order)
      rows.push_back(std::to_string(g) + (g == order[0] ? " 1 " : " 0 ") + (g == order[2] ? "1" : "0") +
                     " 0");
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(gatewayRows(), rows);

    // The same gateway, or a list the feature has replaced: nothing.
    feature.activateGateway(order[2], list.get(), "failover");
    device.attributes(R"("bypass_mode":"bypass_region","regions":[7,8])");
    // Ranking with region 8 added replaces the list, so `list` is stale from here on; order[2] is
    // still matched and stays active.
    feature.configure(false);
    device.link.take();
    // order[0] is also in the new list, so nothing but the stale list pointer can be the cause of
    // the refusal.
    feature.activateGateway(order[0], list.get(), "use_preferred");
    EXPECT_EQ(feature.getActiveGateway(), order[2]);
    EXPECT_TRUE(device.link.take().empty());
    // The one entry is from the first switch; neither the repeated call nor the stale one added
    // another.
    EXPECT_EQ(device.platform.reconfigured.size(), 1u);
  });
}

TEST(BypassFeature, AChangeOfLocalBypassAsksForAPolicyRebuild) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::runInPrivateMounts([&] {
    Device device;
    BypassFeaturePluggableImpl feature;
    const PlatformConfig off = platformBypassFeature(false);
    const PlatformConfig on = platformBypassFeature(true);
    feature.initialize({}, &off);
    EXPECT_FALSE(feature.haveLocalBypass());
    // The baseline is read after this call, so what it leaves pending is not taken for a request
    // by the feature.
    cache().scheduleConfigUpdate(0, false);
    const int before = cache().pendingUpdateTypes();
    feature.platformUpdated(0, &off);
    EXPECT_EQ(cache().pendingUpdateTypes(), before) << "unchanged: nothing asked";
    feature.platformUpdated(0, &on);
    EXPECT_TRUE(feature.haveLocalBypass());
    // Comparing with the mask itself demands all four bits (2, 3, 17 and 18), where a nonzero test
    // would accept one; other pending bits are ignored.
    EXPECT_EQ(cache().pendingUpdateTypes() & 0x6000c, 0x6000c);
  });
}

}  // namespace

namespace {

using namespace bypasstest;

// The monitor's worker takes lists, writes their status and asks for
// switches while the configuration thread ranks anew: a switch counts only
// on the list in force, and the gateway in force is always one the device's
// regions offer.
TEST(BypassProbeConcurrency, SwitchesWhileTheRegionsChange) {
  VELOMAR_REQUIRE_ROOT();
  inRegion([](Device& device, BypassFeaturePluggableImpl& feature) {
    std::atomic<bool> stop{false};
    std::thread worker([&] {
      while (!stop.load()) {
        // Each round takes its own reference, so the list outlives a replacement by the
        // configuration thread. Its status fields are atomic, as both threads may use them.
        const auto list = feature.getProbes();
        for (auto& e : *list) e.status.store(bypass::gw_status::Up);
        // The last entry is the lowest ranked, so with several candidates this pulls away from the
        // top choice. By the time of the call the list may already be replaced, and the switch is
        // then ignored.
        if (!list->empty()) feature.activateGateway(list->back().peer_id, list.get(), "failover");
      }
    });
    // Odd rounds offer 11 to 14 and even ones 11 to 13, so every round changes the matched set and
    // replaces the list.
    for (int i = 0; i < 200; ++i) {
      device.attributes(i % 2 ? R"("bypass_mode":"bypass_region","regions":[7,8])"
                              : R"("bypass_mode":"bypass_region","regions":[7])");
      feature.configure(false);
      // The worker may switch between configure and this read, so no exact gateway can be
      // expected, only one from the regions and never 0.
      const int64_t active = feature.getActiveGateway();
      // An ASSERT would return from the lambda with the worker still joinable, and destroying such
      // a thread ends the process.
      EXPECT_TRUE(active >= 11 && active <= 14) << active;
    }
    stop = true;
    // The worker uses `stop` and the feature by reference, so it must have ended before either
    // goes away.
    worker.join();
    device.monitor.runJobs();
  });
}

}  // namespace
