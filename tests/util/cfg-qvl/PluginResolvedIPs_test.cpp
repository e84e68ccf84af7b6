// Addresses learned or expired for a bypass host name: the overlay model,
// one policy event per address that changed it, the bypass marks (-1) in
// the device-to-port-group map on the bypass gateway, and the cached flows
// that an added address affects.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "EventListener.h"
#include "PluginDeviceFixture.h"
#include "PrivateMounts.h"
#include "Root.h"
#include "map2/feature/VLEvent.h"
#include "support/Paths.h"
#include "vantor-common/overlay/M2OverlayConfig.h"

namespace {

using namespace plugintest;
using velomar::test::runInPrivateMounts;

const char kHost[] = "updates.example.com";  // a bypass host of the three-site model
const IPAddress kV4(std::string("198.51.100.80"));
const IPAddress kV6(std::string("2001:db8::80"));
const IPAddress kLan(std::string("10.12.1.10"));

PolicyKey flow(int pg, const IPAddress& src, const IPAddress& dst) {
  PolicyKey k;
  k.pg_id = pg;
  k.ip_src = src;
  k.ip_dst = dst;
  return k;
}

// Two flows of the bypass addresses (one to the IPv4, one from the IPv6
// one) and two of others, a neighbour of the IPv4 address among them.
const PolicyKey kToV4 = flow(2, kLan, kV4);
const PolicyKey kFromV6 = flow(3, kV6, kLan);
const PolicyKey kOther = flow(2, kLan, IPAddress(std::string("203.0.113.9")));
const PolicyKey kNeighbour = flow(2, kLan, IPAddress(std::string("198.51.100.81")));

class ResolvedIPs : public PluginDeviceTest {
 protected:
  // The three-site model; with `gateway` this device is the bypass gateway.
  void load(bool gateway) {
    qvl::ScopedLock pluginLock(plugin().hipcfgmap_rwlock);
    std::string text = readText((std::filesystem::path(velomar::test::testsSourceDir()) /
                                 "vantor-common/overlay/fixtures/three-sites.json")
                                    .string());
    if (gateway) {
      const std::string own = "\"peer_id\": 12,";
      text.replace(text.find(own), own.size(), own + " \"is_bypass_gateway\": true,");
    }
    std::unique_ptr<JsonHash> channels = json(text);
    plugin().updateM2Config(channels.get());
    ASSERT_NE(plugin().overlay_config, nullptr);
  }

  void fillCache() {
    PolicyCache& cache = plugin().policy_cache;
    cache.initialize(100);
    qvl::ScopedLock guard(cache.lock);
    for (const PolicyKey& k : {kToV4, kFromV6, kOther, kNeighbour}) {
      PolicyEntry e;
      e.action = TX_PG;
      cache._add(k, e);
    }
  }
  bool cached(const PolicyKey& k) {
    policy_check_result r{};
    return plugin().policy_cache.lookup(k, clock.monotonicTicks(), 64, r) >= 0;
  }

  // The port-group ids at exactly the host prefix of `a`; "none" without
  // an entry.
  std::string mapped(const IPAddress& a) {
    qvl::ScopedLock pluginLock(plugin().hipcfgmap_rwlock);
    auto it = plugin().local_device_map.find_exact(IPCidr(a));
    if (it == plugin().local_device_map.end()) return "none";
    std::string out;
    for (int id : it->second) out += (out.empty() ? "" : ",") + std::to_string(id);
    return out;
  }

  std::set<IPAddress> resolved() {
    qvl::ScopedLock pluginLock(plugin().hipcfgmap_rwlock);
    return plugin().overlay_config->bypassHosts.at(kHost)->resolvedIPs;
  }

  // The events sent since the last call: one of our own is sent after them
  // and waited for, so none is still under way.
  std::vector<ReceivedEvent> eventsSoFar(EventListener& agent) {
    VLEvent::Event marker(VelomarEvent_Type_system, "marker", VelomarEvent_Severity_debug, 1);
    EXPECT_TRUE(plugin().logEvent(marker));
    ++markers_;
    auto isMarker = [](const ReceivedEvent& r) { return r.event.subtype() == "marker"; };
    const std::vector<ReceivedEvent> got = agent.waitUntil([&](const std::vector<ReceivedEvent>& all) {
      return std::count_if(all.begin(), all.end(), isMarker) == markers_;
    });
    if (got.empty() || !isMarker(got.back())) {
      ADD_FAILURE() << "our own event did not come last";
      return {};
    }
    // Back from the last marker to the one before it.
    auto from = std::find_if(got.rbegin() + 1, got.rend(), isMarker).base();
    return std::vector<ReceivedEvent>(from, got.end() - 1);
  }

  int logged(const std::string& text) { return countLogged(capture.lines, text); }

  // Runs `body` where the agent listens on the profile's socket.
  void withAgent(const std::function<void(EventListener&)>& body) {
    VELOMAR_REQUIRE_ROOT();
    runInPrivateMounts([&] {
      velomar::test::useProfile();
      EventListener agent;
      ASSERT_TRUE(agent.start());
      body(agent);
    });
  }

  long markers_ = 0;
};

void expectPolicyEvent(const ReceivedEvent& r, const std::string& subtype, const IPAddress& address,
                       int64_t when) {
  ASSERT_TRUE(r.decoded) << r.data;
  EXPECT_EQ(r.event.type(), VelomarEvent_Type_policy);
  EXPECT_EQ(r.event.subtype(), subtype);
  EXPECT_EQ(r.event.severity(), VelomarEvent_Severity_info);
  EXPECT_EQ(r.event.timestamp(), when);
  EXPECT_EQ(r.event.hostname(), kHost);
  EXPECT_EQ(ReceivedEvent::address(r.event.src_ip()), address);
}

TEST_F(ResolvedIPs, AddedThenRemovedOnTheBypassGateway) {
  load(true);
  withAgent([&](EventListener& agent) {
    qvl::ScopedLock pluginLock(plugin().hipcfgmap_rwlock);
    fillCache();
    // The IPv6 host is also a device of port group 3 here.
    plugin().local_device_map.insert(IPCidr(kV6), std::set<int>{3});

    plugin().addRemoveResolvedIP(kHost, {kV6, kV4}, true);
    std::vector<ReceivedEvent> got = eventsSoFar(agent);
    ASSERT_EQ(got.size(), 2u);
    expectPolicyEvent(got[0], "policy_injected", kV6, clock.wallTicks());
    expectPolicyEvent(got[1], "policy_injected", kV4, clock.wallTicks());
    EXPECT_EQ(resolved(), (std::set<IPAddress>{kV4, kV6}));
    EXPECT_EQ(mapped(kV4), "-1");
    EXPECT_EQ(mapped(kV6), "-1,3") << "the existing entry keeps its port group";
    EXPECT_FALSE(cached(kToV4));
    EXPECT_FALSE(cached(kFromV6));
    EXPECT_TRUE(cached(kOther));
    EXPECT_TRUE(cached(kNeighbour));
    EXPECT_EQ(logged("ips_added=198.51.100.80, 2001:db8::80"), 1) << "in address order";
    EXPECT_EQ(logged("flows_evicted=2"), 1);

    // Flows decided again meanwhile stay when the addresses expire.
    fillCache();
    capture.lines.clear();
    clock.advance(1'000'000);
    plugin().addRemoveResolvedIP(kHost, {kV4, kV6}, false);
    got = eventsSoFar(agent);
    ASSERT_EQ(got.size(), 2u);
    expectPolicyEvent(got[0], "policy_expired", kV4, clock.wallTicks());
    expectPolicyEvent(got[1], "policy_expired", kV6, clock.wallTicks());
    EXPECT_TRUE(resolved().empty());
    EXPECT_EQ(mapped(kV4), "none") << "an entry of the mark alone goes";
    EXPECT_EQ(mapped(kV6), "3");
    EXPECT_EQ(plugin().policy_cache.size(), 4u);
    EXPECT_EQ(logged("HipConfigPlugin::addRemoveResolvedIP"), 0);
  });
}

// Addresses that change nothing in the model (already held, never held,
// or one twice in a message) raise no event and evict nothing.
TEST_F(ResolvedIPs, AnAddressThatChangesNothing) {
  load(true);
  withAgent([&](EventListener& agent) {
    plugin().addRemoveResolvedIP(kHost, {kV4, kV4}, true);
    EXPECT_EQ(eventsSoFar(agent).size(), 1u) << "the repeat changed nothing";
    fillCache();
    capture.lines.clear();
    plugin().addRemoveResolvedIP(kHost, {kV4}, true);
    plugin().addRemoveResolvedIP(kHost, {kV6}, false);
    EXPECT_TRUE(eventsSoFar(agent).empty());
    EXPECT_EQ(plugin().policy_cache.size(), 4u);
    EXPECT_EQ(mapped(kV4), "-1");
    EXPECT_EQ(mapped(kV6), "none");
    EXPECT_EQ(logged("HipConfigPlugin::addRemoveResolvedIP"), 0);
  });
}

// Elsewhere the model and the cache change, the device map does not.
TEST_F(ResolvedIPs, NotTheBypassGatewayLeavesTheDeviceMap) {
  load(false);
  withAgent([&](EventListener& agent) {
    qvl::ScopedLock pluginLock(plugin().hipcfgmap_rwlock);
    fillCache();
    plugin().addRemoveResolvedIP(kHost, {kV4}, true);
    std::vector<ReceivedEvent> got = eventsSoFar(agent);
    ASSERT_EQ(got.size(), 1u);
    expectPolicyEvent(got[0], "policy_injected", kV4, clock.wallTicks());
    EXPECT_EQ(resolved(), std::set<IPAddress>{kV4});
    EXPECT_TRUE(plugin().local_device_map.empty());
    EXPECT_FALSE(cached(kToV4));
    EXPECT_EQ(plugin().policy_cache.size(), 3u);

    plugin().local_device_map.insert(IPCidr(kV4), std::set<int>{-1});
    plugin().addRemoveResolvedIP(kHost, {kV4}, false);
    EXPECT_EQ(eventsSoFar(agent).size(), 1u);
    EXPECT_EQ(mapped(kV4), "-1");
  });
}

TEST_F(ResolvedIPs, ListedAddressesShowTheFirstThree) {
  load(true);
  withAgent([&](EventListener& agent) {
    std::vector<IPAddress> five;
    for (const char* a : {"198.51.100.5", "198.51.100.3", "198.51.100.4", "198.51.100.1", "198.51.100.2"})
      five.emplace_back(std::string(a));
    plugin().addRemoveResolvedIP(kHost, five, true);
    EXPECT_EQ(eventsSoFar(agent).size(), 5u);
    EXPECT_EQ(logged("ips_added=198.51.100.1, 198.51.100.2, 198.51.100.3, ... (2 items)"), 1);
  });
}

// Messages refused as a whole, a host the model does not know, and an
// empty list: no event, and neither the model, the device map nor the
// cache changes.
TEST_F(ResolvedIPs, RefusedOrEmptyChangesNothing) {
  struct Case {
    const char* what;
    bool model;
    std::string name;
    std::vector<IPAddress> ips;
    std::string error;  // the plug-in's error line; empty: none
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"empty name with one address",
       true,
       "",
       {kV4},
       "HipConfigPlugin::nameResolved - Invalid address",
       "ip=198.51.100.80"},
      {"an invalid address among valid ones",
       true,
       kHost,
       {kV4, IPAddress(), kV6},
       "HipConfigPlugin::nameResolved - Invalid address",
       "name=updates.example.com"},
      {"no model",
       false,
       kHost,
       {kV4},
       "HipConfigPlugin::nameResolved - Policy config unavailable",
       "name=updates.example.com"},
      {"a host the model does not know", true, "nowhere.example.com", {kV4}, "", ""},
      {"empty list", true, kHost, {}, "", ""},
  };
  withAgent([&](EventListener& agent) {
    qvl::ScopedLock pluginLock(plugin().hipcfgmap_rwlock);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      if (c.model) {
        load(true);
      } else {
        plugin().overlay_config.reset();
      }
      plugin().local_device_map.clear();
      plugin().local_device_map.insert(IPCidr(kV6), std::set<int>{3});
      fillCache();
      capture.lines.clear();

      plugin().addRemoveResolvedIP(c.name, c.ips, true);
      EXPECT_TRUE(eventsSoFar(agent).empty());
      if (c.model) EXPECT_TRUE(resolved().empty());
      EXPECT_EQ(plugin().local_device_map.size(), 1u);
      EXPECT_EQ(mapped(kV6), "3");
      EXPECT_EQ(plugin().policy_cache.size(), 4u);
      int errors = 0;
      for (const CapturedLine& l : capture.lines)
        if (l.level == QVL_LOGLEVEL_ERROR && l.source == "plugin") ++errors;
      if (c.error.empty()) {
        EXPECT_EQ(errors, 0);
        EXPECT_EQ(logged("HipConfigPlugin::addRemoveResolvedIP"), 0);
      } else {
        EXPECT_EQ(errors, 1);
        EXPECT_EQ(logged(c.error), 1);
        EXPECT_EQ(logged(c.detail), 1);
      }
    }
  });
}

}  // namespace
