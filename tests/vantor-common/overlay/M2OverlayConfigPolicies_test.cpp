// Overlay and L4 policies, the policies the model adds itself and the change
// of bypass gateway, on the three-site channels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>

#include "vantor-common/overlay/M2OverlayConfig.h"
#include "vantor-common/overlay/OverlayFixture.h"

namespace {

using overlay_test::cidr;
using overlay_test::ip;

using overlay_test::fixture;
using overlay_test::kLocalUid;
using overlay_test::OverlayTest;
using overlay_test::setChannel;

// Key of the channel with the local site's policies; each member is one policy under its id.
const char* kPolicy = "vantor:QTF@61937#A1B2C3:policy";

// Keeps the order of the model and repeated names, so a caller can count how often a policy was
// made.
std::vector<std::string> policyNames(const M2OverlayConfig& cfg) {
  std::vector<std::string> out;
  for (const auto& p : cfg.policies) out.push_back(p->name);
  return out;
}

using OverlayPoliciesTest = OverlayTest;

// Each case loads a single policy, "p", in place of those of the channels. A bad policy is logged
// and left out, and the configuration stays valid.
TEST_F(OverlayPoliciesTest, PolicyChannelErrors) {
  struct Case {
    const char* what;
    const char* policy;
    std::vector<std::string> logs;  // expected lines, each "text|part"
    // Texts that must not be logged, to show at which check the policy was dropped.
    std::vector<std::string> absent;
    // Policies in the whole model after the load, not just those from this channel.
    size_t made;
  };
  // The checks run in order: overlay, form of the group list, known groups, local side. So [100,
  // 999] is reported for group 999 and again for having no local side, while [200, 400] passes the
  // known-groups check and fails the last one. The good case lists the local group second, so the
  // order of the two does not matter.
  const std::vector<Case> cases = {
      {"missing overlay",
       R"({"device_groups": [100, 200], "overlay": 9})",
       {"Missing overlay channel|ovl_id=9", "Missing overlay channel|pol_id=p"},
       {},
       0},
      // The overlay check comes first: a bad group list is not reported then.
      {"no overlay and bad groups",
       R"({"device_groups": ["100"]})",
       {"Missing overlay channel|ovl_id=0"},
       {"Bad JSON for policy"},
       0},
      {"group id as a string",
       R"({"device_groups": ["100", 200], "overlay": 6})",
       {"Bad JSON for policy|json="},
       {},
       0},
      {"one group only", R"({"device_groups": [100], "overlay": 6})", {"Bad JSON for policy"}, {}, 0},
      {"far group unknown",
       R"({"device_groups": [100, 999], "overlay": 6})",
       {"Missing DG channel|dg_id=999", "Policy has no local DG|pol_id=p"},
       {},
       0},
      {"no local group on either side",
       R"({"device_groups": [200, 400], "overlay": 6})",
       {"Policy has no local DG|pol_id=p"},
       {"Missing DG channel"},
       0},
      {"overlay that is no number",
       R"({"device_groups": [100, 200], "overlay": "6"})",
       {"Missing overlay channel|ovl_id=0"},
       {},
       0},
      {"policy that is no object", "[1]", {"Missing overlay channel|ovl_id=0"}, {}, 0},
      {"good",
       R"({"device_groups": [200, 100], "overlay": 6, "block": false})",
       {},
       {"Policy has no local DG"},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    capture.lines.clear();
    auto channels = fixture("three-sites.json");
    // The case's text is put in unchanged as the value of "p", which lets a case use a value that
    // is no object, such as [1].
    setChannel(*channels, kPolicy, std::string(R"({"p": )") + c.policy + "}");
    M2OverlayConfig cfg(kLocalUid);
    cfg.load(*channels);
    ASSERT_TRUE(cfg.isValid());
    EXPECT_EQ(cfg.policies.size(), c.made);
    for (const std::string& l : c.logs) {
      // "Missing overlay channel|ovl_id=9" asks for a line with that text and the part ovl_id=9.
      // Without a bar the text alone is looked for.
      const size_t bar = l.find('|');
      if (bar == std::string::npos) {
        EXPECT_TRUE(logged(l)) << l;
      } else {
        EXPECT_TRUE(logged(l.substr(0, bar), {l.substr(bar + 1)})) << l;
      }
    }
    // These are looked up whole, without splitting at a bar.
    for (const std::string& l : c.absent) EXPECT_FALSE(logged(l)) << l;
  }
}

TEST_F(OverlayPoliciesTest, AllowingAndBlockingTheSamePeer) {
  auto channels = fixture("three-sites.json");
  // Policy a blocks and policy b allows, and both have group 400, with devices of peer 30, as
  // their far side.
  setChannel(*channels, kPolicy, R"({"a": {"device_groups": [100, 400], "overlay": 5, "block": true},
                                     "b": {"device_groups": [400, 500], "overlay": 6}})");
  M2OverlayConfig cfg(kLocalUid);
  cfg.load(*channels);
  EXPECT_EQ(cfg.lookupPeer(int64_t{30})->flags, M2Peer::kOverlayPolicy | M2Peer::kBlockingPolicy);
  // The allowing policy is enough to admit the peer, although a blocking one also names it.
  EXPECT_TRUE(cfg.hitAllowed(ip("2001:10::30")));
  std::set<M1OverlayPolicy> lab;
  cfg.getOverlayPolicies(30, lab);
  // Policy a adds no entry: the single one has overlay 6 of policy b, not the 5 of the blocking
  // policy.
  ASSERT_EQ(lab.size(), 1u);
  EXPECT_EQ(lab.begin()->ovlId, 6);
  EXPECT_EQ(lab.begin()->deviceName, "lab");
  EXPECT_EQ(lab.begin()->ip, cidr("10.30.0.0/16"));
}

TEST_F(OverlayPoliciesTest, L4Rules) {
  auto channels = fixture("three-sites.json");
  // Of the four elements two are objects. The first mixes value types to show how each is turned
  // into text.
  setChannel(
      *channels, "l4_rules:100:attributes",
      R"({"rules": [{"port": 443, "allow": true, "opts": {"a": 1}, "list": [1], "none": null, "proto": "tcp"},
                           "text", 5, {}]})");
  // Wrong types on both members: "enabled" is a string and "rules" an object where a list is
  // expected.
  setChannel(*channels, "l4_rules:200:attributes", R"({"enabled": "yes", "rules": {}})");
  setChannel(*channels, "l4_rules:300:attributes", R"({"enabled": false})");
  // The id in the channel name must be a number and must belong to a known device group. This
  // channel fails the first test, the next one the second.
  setChannel(*channels, "l4_rules:x:attributes", R"({"rules": []})");
  setChannel(*channels, "l4_rules:999:attributes", R"({"rules": []})");
  M2OverlayConfig cfg(kLocalUid);
  cfg.load(*channels);
  ASSERT_TRUE(cfg.isValid());
  EXPECT_TRUE(logged("Invalid channel name", {"channel=l4_rules:x:attributes"}));
  EXPECT_TRUE(logged("Device group not found for L4 policy", {"id=999"}));
  // Sets for groups 100, 200 and 300, keyed by group id. A set is kept even when it is disabled or
  // has no rules.
  ASSERT_EQ(cfg.l4PolicySets.size(), 3u);
  const M2L4PolicySet& first = *cfg.l4PolicySets.at(100);
  EXPECT_TRUE(first.enabled);
  ASSERT_EQ(first.rules.size(), 2u);
  // Booleans, numbers and null become their JSON text and a string its content. An object or a
  // list keeps its key with an empty value.
  const std::map<std::string, std::string> fields = {{"allow", "true"}, {"list", ""},    {"none", "null"},
                                                     {"opts", ""},      {"port", "443"}, {"proto", "tcp"}};
  EXPECT_EQ(first.rules[0].fields, fields);
  // The empty object {} counts as a rule without fields; "text" and 5 made no rule.
  EXPECT_TRUE(first.rules[1].fields.empty());
  // "enabled" present but no boolean reads false; absent reads true.
  EXPECT_FALSE(cfg.l4PolicySets.at(200)->enabled);
  EXPECT_TRUE(cfg.l4PolicySets.at(200)->rules.empty());
  EXPECT_FALSE(cfg.l4PolicySets.at(300)->enabled);
  EXPECT_EQ(cfg.l4PolicySets.at(300)->group, cfg.deviceGroups.at(300).get());
}

// The channels as the bypass gateway 40 sees them, bypassing for peer 12.
std::unique_ptr<JsonHash> bypassGatewayChannels() {
  auto channels = fixture("three-sites.json");
  setChannel(*channels, "vantor:QTF@61937#A1B2C3:attributes",
             R"({"peer_id": 40, "is_bypass_gateway": true, "bypass_peers": [12]})");
  // With this channel gone, the gateway has no devices of its own.
  channels->erase("vantor:QTF@61937#A1B2C3:devices");
  return channels;
}

TEST_F(OverlayPoliciesTest, BackhaulBypassOnABypassGateway) {
  auto channels = bypassGatewayChannels();
  M2OverlayConfig cfg(kLocalUid);
  cfg.load(*channels);
  ASSERT_TRUE(cfg.isValid());
  // Manager ids are all positive: the first injected group is -1, the next -2.
  ASSERT_EQ(cfg.deviceGroups.count(-1), 1u);
  const M2DeviceGroup& everywhere = *cfg.deviceGroups.at(-1);
  const M2DeviceGroup& remotes = *cfg.deviceGroups.at(-2);
  // The group stands for destinations out on the internet, so it carries the bypass flag and
  // neither the local nor the remote one.
  EXPECT_EQ(everywhere.flags, M2DeviceGroup::kBypassIP);
  EXPECT_EQ(remotes.flags, M2DeviceGroup::kRemote);
  std::set<std::string> texts;
  for (const M2Device* d : everywhere.devices) {
    texts.insert(d->toString());
    // The set holds non-const pointers, so the cast is needed to look one up; nothing is changed
    // through it.
    EXPECT_EQ(d->groups.count(const_cast<M2DeviceGroup*>(&everywhere)), 1u);
  }
  EXPECT_EQ(texts, (std::set<std::string>{"0.0.0.0/0", "::/0"}));
  // The zero prefix resolves to the local peer, so addresses without a closer match end at this
  // gateway.
  EXPECT_EQ(cfg.lookupPeer(IPCidr::zero6), cfg.localPeer);
  // Every remote device, the peers' own addresses among them.
  size_t all = 0;
  for (const auto& [peerId, trie] : cfg.remoteDeviceTries) all += trie.size();
  // Equal sizes mean that no remote device was left out, whichever peer it belongs to.
  EXPECT_EQ(remotes.devices.size(), all);
  // The peer ids are not filled in for this group, so its peers have to be read from its devices.
  EXPECT_TRUE(remotes.peerIds.empty());

  // Overlays are numbered apart from groups, so -1 is in use in both maps at once.
  const auto& overlay = *cfg.overlays.at(-1);
  EXPECT_EQ(overlay.name, "auto-bypass-allow");
  EXPECT_TRUE(overlay.enabled);
  // The added policy comes after those from the channels.
  const M2Policy& last = *cfg.policies.back();
  EXPECT_EQ(last.name, "bh_bypass");
  EXPECT_EQ(last.localGroup, &everywhere);
  EXPECT_EQ(last.remoteGroup, &remotes);
  // The group points at the policy that cfg.policies owns and lists it once.
  EXPECT_EQ(everywhere.policies, std::vector<M2Policy*>{cfg.policies.back().get()});

  // Without any device group nothing is added.
  auto bare = bypassGatewayChannels();
  for (const char* g :
       {"device_group:100:attributes", "device_group:200:attributes", "device_group:300:attributes",
        "device_group:400:attributes", "device_group:600:attributes"})
    bare->erase(g);
  // With no groups there are no devices to serve, so the catch-all group, its policy and its
  // overlay are all left out.
  M2OverlayConfig none(kLocalUid);
  none.load(*bare);
  ASSERT_TRUE(none.isValid());
  EXPECT_TRUE(none.deviceGroups.empty());
  EXPECT_TRUE(none.policies.empty());
  EXPECT_EQ(none.overlays.count(-1), 0u);
}

// The groups and the overlay the model adds take ids no manager's group or
// overlay has, also when the manager uses the ends of the id range.
TEST_F(OverlayPoliciesTest, SyntheticIdsGoBelowTheSmallest) {
  constexpr int64_t kMin = INT64_MIN;
  struct Case {
    const char* what;
    std::vector<int64_t> groups;  // the manager's, each with one device
    // 0 means that the case adds no overlay of its own.
    int64_t overlay;              // the manager's
    // The ids the model should pick for its two groups and its overlay.
    int64_t everywhere, remotes, allow;
  };
  // One below the smallest id in use, and -1 at most: -5 gives -6 and then -7, and overlay -3
  // gives -4. If the smallest is already INT64_MIN, going lower would overflow, so the search
  // climbs from there to the first free ids: with kMin, kMin+1 and kMin+3 taken it finds kMin+2
  // and then kMin+4.
  const std::vector<Case> cases = {
      {"below negative ids", {-5}, -3, -6, -7, -4},
      {"the lowest id in use", {kMin, INT64_MAX}, kMin, kMin + 1, kMin + 2, kMin + 1},
      {"the lowest ids in use from the bottom up", {kMin, kMin + 1, kMin + 3}, 0, kMin + 2, kMin + 4, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto channels = bypassGatewayChannels();
    for (size_t i = 0; i < c.groups.size(); ++i) {
      const std::string dev = std::to_string(i + 1);
      // The running number is both the device key and the last part of the address, so the groups
      // do not share a device.
      setChannel(*channels, "device_group:" + std::to_string(c.groups[i]) + ":attributes",
                 "{\"" + dev + "\": {\"peer_id\": 12, \"ip\": \"10.12.7." + dev + "\"}}");
    }
    if (c.overlay != 0)
      setChannel(*channels, "overlay:" + std::to_string(c.overlay) + ":attributes",
                 R"({"name": "neg", "enabled": true})");
    M2OverlayConfig cfg(kLocalUid);
    cfg.load(*channels);
    ASSERT_TRUE(cfg.isValid());
    ASSERT_EQ(cfg.deviceGroups.count(c.everywhere), 1u);
    ASSERT_EQ(cfg.deviceGroups.count(c.remotes), 1u);
    EXPECT_EQ(cfg.deviceGroups.at(c.everywhere)->flags, M2DeviceGroup::kBypassIP);
    EXPECT_EQ(cfg.deviceGroups.at(c.remotes)->flags, M2DeviceGroup::kRemote);
    ASSERT_EQ(cfg.overlays.count(c.allow), 1u);
    EXPECT_EQ(cfg.overlays.at(c.allow)->name, "auto-bypass-allow");
    // The manager's overlay must still be there under its own id and not be replaced by the added
    // one.
    if (c.overlay != 0) EXPECT_EQ(cfg.overlays.at(c.overlay)->name, "neg");
    // Each of the manager's groups is still its own, with its one device.
    for (int64_t id : c.groups) {
      ASSERT_EQ(cfg.deviceGroups.count(id), 1u) << id;
      // The group's own id must agree with the key it is stored under.
      EXPECT_EQ(cfg.deviceGroups.at(id)->id, id);
      EXPECT_EQ(cfg.deviceGroups.at(id)->devices.size(), 1u) << id;
    }
  }
}

TEST_F(OverlayPoliciesTest, DnsServersThroughTheBypassGateway) {
  struct Case {
    const char* what;
    const char* local;    // local::attributes
    const char* servers;  // the servers of "bypass_dns"
    bool injected;
    // Also the peer that lookups of the server address should give; 0 where nothing is added.
    int64_t serversPeer;      // the DNS servers' peer
    bool serverDeviceGroups;  // the servers' devices record their group
    bool bypassDns;           // the "bypass_dns" policy is made
  };
  // With a gateway the servers belong to peer 40. With local bypass they belong to the local peer
  // 12, which also records the group on their devices and brings the extra "bypass_dns" policy.
  // Without servers, or without a bypass peer, nothing is added.
  const std::vector<Case> cases = {
      {"branch with a bypass gateway", R"({"bypass_gateway": 40})", "10.40.0.53", true, 40, false, false},
      {"branch with local bypass", R"({"bypass_gateway": 40, "local_bypass": true})",
       "10.40.0.53, 10.40.0.54", true, 12, true, true},
      {"no servers", R"({"bypass_gateway": 40})", "", false, 0, false, false},
      {"no bypass peer", R"({})", "10.40.0.53", false, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto channels = fixture("three-sites.json");
    setChannel(*channels, "local::attributes", c.local);
    // The servers come as one string, with commas between the addresses.
    setChannel(*channels, "system::attributes",
               std::string(R"({"bypass_dns": {"servers": ")") + c.servers + "\"}}");
    M2OverlayConfig cfg(kLocalUid);
    cfg.load(*channels);
    ASSERT_TRUE(cfg.isValid());
    // Taken after the load and before the injection, so that the difference is due to the call
    // below alone.
    const size_t policiesBefore = cfg.policies.size();
    const size_t groupsBefore = cfg.deviceGroups.size();
    // Called by the test itself, on a model that is already loaded.
    cfg.injectDNSServerPolicy();
    if (!c.injected) {
      EXPECT_EQ(cfg.policies.size(), policiesBefore);
      EXPECT_EQ(cfg.deviceGroups.size(), groupsBefore);
      continue;
    }
    // On a branch no catch-all overlay or group was added during the load, so -1 is still free for
    // both here.
    EXPECT_EQ(cfg.overlays.at(-1)->name, "auto-bypass-dns-servers");
    const M2DeviceGroup& servers = *cfg.deviceGroups.at(-1);
    EXPECT_EQ(servers.flags, M2DeviceGroup::kBypassIP);
    EXPECT_EQ(servers.peerIds, std::set<int64_t>{c.serversPeer});
    for (const M2Device* d : servers.devices) {
      EXPECT_EQ(d->peerId(), c.serversPeer);
      // Only with local bypass do the server devices point back to the group; through a remote
      // gateway the group lists them but they do not list it.
      EXPECT_EQ(d->groups.count(const_cast<M2DeviceGroup*>(&servers)), c.serverDeviceGroups ? 1u : 0u);
    }
    EXPECT_EQ(cfg.lookupPeer(ip("10.40.0.53")), cfg.lookupPeer(c.serversPeer));

    // The local devices that reach bypass host names ask the servers.
    const M2Policy& dns = *cfg.policies.back();
    EXPECT_EQ(dns.name, "dns_srv");
    EXPECT_EQ(dns.remoteGroup, &servers);
    std::set<std::string> askers;
    for (const M2Device* d : dns.localGroup->devices) askers.insert(d->name);
    // These are the local devices of the groups that have a policy towards a group with host
    // names; other local devices are not among the askers.
    EXPECT_EQ(askers, (std::set<std::string>{"cam-1", "nvr"}));
    EXPECT_EQ(dns.localGroup->flags, M2DeviceGroup::kLocal);
    EXPECT_EQ(dns.localGroup->peerIds, std::set<int64_t>{12});

    const std::vector<std::string> names = policyNames(cfg);
    // count() also catches a policy that was made twice.
    EXPECT_EQ(std::count(names.begin(), names.end(), "bypass_dns"), c.bypassDns ? 1 : 0);
    if (c.bypassDns) {
      // "internet" (group 300 with a host name) on the local side has group 100 far.
      const M2Policy& back = *cfg.policies[cfg.policies.size() - 2];
      // The reverse direction: here the servers are the local side and the devices that ask are
      // the far side.
      EXPECT_EQ(back.localGroup, &servers);
      // The far group carries both flags, unlike the group of askers in "dns_srv", which is local
      // only.
      EXPECT_EQ(back.remoteGroup->flags, M2DeviceGroup::kLocal | M2DeviceGroup::kRemote);
      EXPECT_EQ(back.remoteGroup->devices.size(), 2u);
    }
  }
}

TEST_F(OverlayPoliciesTest, ReplaceBypassGateway) {
  auto channels = fixture("three-sites.json");
  M2OverlayConfig cfg(kLocalUid);
  cfg.load(*channels);
  ASSERT_TRUE(cfg.isValid());
  // An unknown peer is refused before anything changes, so the old gateway 40 is still set
  // afterwards.
  EXPECT_FALSE(cfg.replaceBypassGateway(77));
  EXPECT_TRUE(logged("replaceBypassGateway() peer not found", {"peer_id=77"}));
  EXPECT_EQ(cfg.attrs.bypassGateway, 40);

  EXPECT_TRUE(cfg.replaceBypassGateway(21));
  EXPECT_EQ(cfg.attrs.bypassGateway, 21);
  // The lookup gives the new peer at once, without another load.
  EXPECT_EQ(cfg.lookupBypassPeer(), cfg.lookupPeer(int64_t{21}));
  // Bypass devices that already exist move to the new gateway, those found by host name as well as
  // those found by prefix.
  EXPECT_EQ(cfg.bypassHosts.at("updates.example.com")->peerId(), 21);
  EXPECT_EQ(cfg.bypassIPs.find_exact(cidr("203.0.113.0/24"))->second->peerId(), 21);
  // Groups and flags stay as they were.
  EXPECT_EQ(cfg.deviceGroups.at(300)->peerIds, std::set<int64_t>{40});
  // Peer 21 gains no policy flag by becoming the gateway; it keeps just the relay flag it had.
  EXPECT_EQ(cfg.lookupPeer(int64_t{21})->flags, M2Peer::kRelay);
}

}  // namespace
