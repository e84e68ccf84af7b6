// Relay rules and the management connection's relays on the three-site
// channels (local peer 12, a relay; peers 20 and 40 allowed, 30 blocked,
// 21 unflagged).
#include <gtest/gtest.h>

#include <functional>

#include "vantor-common/overlay/M2OverlayConfig.h"
#include "vantor-common/overlay/OverlayFixture.h"

namespace {

using overlay_test::ip;

using overlay_test::fixture;
using overlay_test::kLocalUid;
using overlay_test::OverlayTest;
using overlay_test::setChannel;

using OverlayRelaysTest = OverlayTest;

// Loads the fixture with its two relay rules replaced by `rules`.
std::unique_ptr<M2OverlayConfig> loadWithRules(const std::vector<std::string>& rules, bool relay = true,
                                               const char* system = nullptr) {
  auto channels = fixture("three-sites.json");
  // Both fixture rules go first because rules[i] is written to channel i + 1: with a single rule
  // or an empty list, the fixture's own would otherwise stay in force.
  channels->erase("relay:1:attributes");
  channels->erase("relay:2:attributes");
  for (size_t i = 0; i < rules.size(); ++i)
    setChannel(*channels, "relay:" + std::to_string(i + 1) + ":attributes", rules[i]);
  // The device's own channel is overwritten as a whole, so peer 12 loads as a device that is no
  // relay. The peer id has to stay, as a load without it ends invalid.
  if (!relay) setChannel(*channels, "vantor:QTF@61937#A1B2C3:attributes", R"({"peer_id": 12})");
  if (system != nullptr) setChannel(*channels, "system::attributes", system);
  auto cfg = std::make_unique<M2OverlayConfig>(kLocalUid);
  cfg->load(*channels);
  // Non-fatal, since gtest's ASSERT macros can't be used in a function that returns a value.
  EXPECT_TRUE(cfg->isValid());
  return cfg;
}

TEST_F(OverlayRelaysTest, Rules) {
  using Ids = std::set<int64_t>;
  struct Case {
    const char* what;
    std::vector<std::string> rules;
    bool relay;
    Ids local;                       // the local peer's allowed relays
    std::map<int64_t, Ids> allowed;  // other peers' allowed relays
    // Compared as a whole mask, so a surplus bit fails the case just as a missing one does. Peers
    // left out of the map aren't checked.
    std::map<int64_t, uint8_t> flags;
    // Counts distinct pairs of address sets: {20} and {40} given twice, over relays 21 and 30,
    // make one policy, while the local peer collects both relays.
    size_t policies;
    // Null skips the log check; it doesn't claim that nothing was logged.
    const char* log;
  };
  // With 12 and 20 in group1 facing 30, 40 and 21, the local peer gets relay 21, 20 gets none
  // because it is on the same side, and of the far peers only 40 does. With 12 on both sides, 20
  // and 40 are both far peers and both get 21. A rule that doesn't name 12 still gives its relays
  // to the local peer, but none to 20 or 40.
  const std::vector<Case> cases = {
      {"group2 that is an object",
       {R"({"group1": [12], "group2": {"20": 1}, "relays": [21]})"},
       true,
       {},
       {{20, {}}},
       {{20, M2Peer::kOverlayPolicy}, {21, 0}},
       0,
       "missing group data in relay rule"},
      {"no relays on a relay",
       {R"({"group1": [12, 30], "group2": [20]})"},
       true,
       {},
       {{20, {}}},
       {{20, M2Peer::kOverlayPolicy | M2Peer::kRelayClient},
        {30, M2Peer::kBlockingPolicy | M2Peer::kRelayClient}},
       0,
       "missing relay IDs in relay channel"},
      {"relays that name no peer",
       {R"({"group1": [12], "group2": [20], "relays": [88, "21"]})"},
       false,
       {},
       {{20, {}}},
       {{21, 0}},
       0,
       nullptr},
      // Only far peers with an allowing or bypass-gateway flag get the relays.
      {"local device in group1",
       {R"({"group1": [12, 20], "group2": [30, 40, 21], "relays": [21]})"},
       false,
       {21},
       {{20, {}}, {30, {}}, {40, {21}}, {21, {}}},
       {{21, M2Peer::kRelay}, {30, M2Peer::kBlockingPolicy}},
       0,
       nullptr},
      {"local device on both sides",
       {R"({"group1": [12, 20], "group2": [12, 40], "relays": [21]})"},
       false,
       {21},
       {{20, {21}}, {40, {21}}},
       {},
       0,
       nullptr},
      {"rule without the local device",
       {R"({"group1": [20], "group2": [40], "relays": [21, 30]})"},
       false,
       {21, 30},
       {{20, {}}, {40, {}}},
       {{30, M2Peer::kBlockingPolicy | M2Peer::kRelay}},
       0,
       nullptr},
      {"same sets twice on a relay",
       {R"({"group1": [20], "group2": [40], "relays": [21]})",
        R"({"group1": [20], "group2": [40], "relays": [30]})"},
       true,
       {21, 30},
       {},
       {{40, M2Peer::kBypassGateway | M2Peer::kOverlayPolicy | M2Peer::kRelayClient}},
       1,
       nullptr},
      {"manager relay without a manager",
       {R"({"group1": [20], "group2": [40], "relays": [], "dirigon_relay": true})"},
       false,
       {},
       {},
       {},
       0,
       "Relay rule with Dirigon relay found but no Dirigon peer info available"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this, a message logged by an earlier case could satisfy a later one.
    capture.lines.clear();
    auto cfg = loadWithRules(c.rules, c.relay);
    EXPECT_EQ(cfg->localPeer->allowedRelayIds, c.local);
    for (const auto& [id, ids] : c.allowed) EXPECT_EQ(cfg->lookupPeer(id)->allowedRelayIds, ids) << id;
    for (const auto& [id, flags] : c.flags) EXPECT_EQ(cfg->lookupPeer(id)->flags, flags) << id;
    EXPECT_EQ(cfg->relayPolicies.size(), c.policies);
    if (c.log != nullptr) {
      EXPECT_TRUE(logged(c.log)) << c.log;
    }
  }
}

// A policy matches two addresses from opposite groups, in either order: the first rule covers 30
// to 40 and 40 to 20, but not 20 to 30, which share group1. Being a relay client depends on one
// address alone, so all three are clients.
TEST_F(OverlayRelaysTest, PoliciesOfARelay) {
  auto cfg = loadWithRules({R"({"group1": [20, 30], "group2": [40], "relays": [21]})",
                            R"({"group1": [77, 21], "group2": [], "relays": [21]})"});
  ASSERT_EQ(cfg->relayPolicies.size(), 2u);
  const IPAddress hq = ip("2001:10::20");
  const IPAddress lab = ip("2001:10::30");
  const IPAddress cloud = ip("2001:10::40");
  EXPECT_TRUE(cfg->hasRelayPolicy(lab, cloud));
  EXPECT_TRUE(cfg->hasRelayPolicy(cloud, hq));
  EXPECT_FALSE(cfg->hasRelayPolicy(hq, lab));
  for (const IPAddress& a : {hq, lab, cloud}) EXPECT_TRUE(cfg->hasRelayClient(a));
  // The second rule's empty side matches nothing, its other side is a client.
  EXPECT_FALSE(cfg->hasRelayPolicy(ip("2001:10::21"), hq));
  EXPECT_TRUE(cfg->hasRelayClient(ip("2001:10::21")));
  EXPECT_EQ(cfg->relayPolicies.begin()->toString(),
            R"({"set1":["2001:10::20","2001:10::30"],"set2":["2001:10::40"]})");
}

// No relay rules are loaded, so the relays and policies seen here come from the system channel.
// Its m2_relays list counts only if it is an array and m2_over_hip is true.
TEST_F(OverlayRelaysTest, ManagementConnectionRelays) {
  struct Case {
    const char* what;
    const char* system;
    bool relay;
    bool wildcard;
    std::set<int64_t> managerRelays;
    const char* log;
  };
  // [21, 99, 21] gives {21}: the repeat collapses and the unknown 99 is logged and skipped. [21,
  // 12] on relay 12 gives no relay ids, not even 21, but a wildcard policy. On a device that is no
  // relay, 12 is taken as an ordinary relay id.
  const std::vector<Case> cases = {
      {"listed relays",
       R"({"m2_over_hip": true, "m2_relays": [21, 99, 21]})",
       false,
       false,
       {21},
       "M2 relay peer not found"},
      {"the local relay is listed",
       R"({"m2_over_hip": true, "m2_relays": [21, 12]})",
       true,
       true,
       {},
       "Adding wildcard relay policy for Dirigon"},
      {"listed but not a relay", R"({"m2_over_hip": true, "m2_relays": [12]})", false, false, {12}, nullptr},
      {"not over HIP", R"({"m2_relays": [21]})", true, false, {}, nullptr},
      {"no array", R"({"m2_over_hip": true, "m2_relays": 21})", true, false, {}, nullptr},
  };
  // Has to precede the loads: the manager peer is generated from the stored identity, and without
  // it the lookup below finds none.
  const IPAddress manager = storeManagerIdentity();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    capture.lines.clear();
    auto cfg = loadWithRules({}, c.relay, c.system);
    auto dirigon = cfg->lookupDirigon();
    ASSERT_NE(dirigon, nullptr);
    EXPECT_EQ(dirigon->allowedRelayIds, c.managerRelays);
    EXPECT_EQ(cfg->localPeer->allowedRelayIds, c.managerRelays);
    EXPECT_EQ(cfg->hasRelayPolicy(ip("192.0.2.1"), manager), c.wildcard);
    EXPECT_EQ(cfg->hasRelayPolicy(manager, ip("2001:db8::1")), c.wildcard);
    EXPECT_EQ(cfg->hasRelayClient(ip("192.0.2.77")), c.wildcard);
    if (c.log != nullptr) {
      EXPECT_TRUE(logged(c.log)) << c.log;
    }
    if (!c.managerRelays.empty()) {
      for (int64_t id : c.managerRelays) EXPECT_NE(cfg->lookupPeer(id)->flags & M2Peer::kRelay, 0);
    }
  }
}

// The rule's manager flag adds the generated manager's id, -1, to the listed relay 21. Local peer
// 12 and far peer 20 both end with {-1, 21}, and the manager itself gets the relay flag.
TEST_F(OverlayRelaysTest, ManagerAsRelay) {
  storeManagerIdentity();
  auto cfg =
      loadWithRules({R"({"group1": [12], "group2": [20], "relays": [21], "dirigon_relay": true})"}, false);
  auto dirigon = cfg->lookupDirigon();
  EXPECT_EQ(cfg->localPeer->allowedRelayIds, (std::set<int64_t>{-1, 21}));
  EXPECT_EQ(cfg->lookupPeer(int64_t{20})->allowedRelayIds, (std::set<int64_t>{-1, 21}));
  EXPECT_NE(dirigon->flags & M2Peer::kRelay, 0);
}

TEST_F(OverlayRelaysTest, MissingSystemChannelFailsTheStep) {
  auto channels = fixture("three-sites.json");
  // Only constructed, not loaded: the relay step is called directly, so its own result and its
  // single warning can be checked apart from the other steps.
  M2OverlayConfig cfg(kLocalUid);
  channels->erase("system::attributes");
  const M2JsonDataSource source(channels.get());
  EXPECT_FALSE(cfg.loadRelayPolicies(&source));
  EXPECT_EQ(cfg.warnings, std::list<std::string>{"No system::attributes channel found"});
  // Rules are applied before the system channel is looked at; null input is harmless.
  cfg.loadRelayRule(nullptr);
  cfg.loadM2Relays(nullptr);
  EXPECT_TRUE(logged("missing group data in relay rule"));
}

}  // namespace
