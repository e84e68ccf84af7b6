// The shared three-site channels (fixtures/three-sites.json) seen from the
// branch gateway, peer 12: every device, group, policy and relay lookup
// answers from one load.
#include <gtest/gtest.h>

#include <sstream>

#include "vantor-common/overlay/M2OverlayConfig.h"
#include "vantor-common/overlay/OverlayFixture.h"

namespace {

using overlay_test::cidr;
using overlay_test::ip;

using overlay_test::fixture;
using overlay_test::kLocalUid;
using overlay_test::OverlayTest;

// Keeps the parsed channels next to the configuration built from them. Loading is an explicit call
// in each test rather than a SetUp step, so that a test can prepare stored state first, as the
// stored-manager test does, and so that the same channels can be loaded again into a second
// configuration.
class ThreeSitesTest : public OverlayTest {
 protected:
  // Returns void because the ASSERT_ macros leave the function with a plain return. The streamed
  // warnings.front() is evaluated just when its assertion fails, and the list then has an element
  // to show.
  void load() {
    channels = fixture("three-sites.json");
    cfg.load(*channels);
    ASSERT_TRUE(cfg.isValid());
    ASSERT_TRUE(cfg.warnings.empty()) << cfg.warnings.front();
  }
  std::shared_ptr<M2Peer> peer(int64_t id) { return cfg.lookupPeer(id); }
  // at() throws for an id that has no group, so a wrong id fails the test instead of dereferencing
  // a null pointer.
  const M2DeviceGroup& group(int64_t id) { return *cfg.deviceGroups.at(id); }
  // Collecting into a set frees the expected names from any member order. A device without a name
  // shows up as an empty string.
  std::set<std::string> names(const M2DeviceGroup& g) {
    std::set<std::string> out;
    for (const M2Device* d : g.devices) out.insert(d->name);
    return out;
  }

  std::unique_ptr<JsonHash> channels;
  // GoogleTest builds a new fixture object for each test, so disabling a peer or resetting the
  // configuration in one test does not reach the next.
  M2OverlayConfig cfg{kLocalUid};
};

TEST_F(ThreeSitesTest, LocalAndAgileDevices) {
  load();
  ASSERT_EQ(cfg.localDevicesByKey.size(), 4u);
  const M2LocalDevice& cam = *cfg.localDevicesByKey.at(1);
  EXPECT_EQ(cam.getType(), M2LocalDevice::kType);
  EXPECT_EQ(cam.toString(), "10.12.1.10/32");
  EXPECT_TRUE(cam.macLockdown);
  EXPECT_EQ(cam.portGroup, 2);
  EXPECT_EQ(cfg.localDevicesByKey.at(2)->toString(), "10.12.1.20/32/192.168.1.20/32");

  // Agile devices take their addresses from the local attributes.
  const auto& laptop = static_cast<const M2AgileDevice&>(*cfg.localDevicesByKey.at(3));
  // The static_cast above checks nothing, so this has to stop the test before ip and portForwards
  // are read from a record of another type.
  ASSERT_EQ(laptop.getType(), M2AgileDevice::kType);
  EXPECT_EQ(laptop.ip, cidr("10.12.9.7/32"));
  // The text starts with laptop-7, although the device's own name, which the group test reads, is
  // plain laptop.
  EXPECT_EQ(laptop.toString(), "laptop-7: 10.12.9.7/32");
  EXPECT_EQ(laptop.portGroup, -1);
  // The repeated source keeps its first destination.
  const std::map<PortForward::Source, uint16_t> forwards = {
      {PortForward::Source(ip("10.12.9.7"), "tcp", 8443), 443},
      {PortForward::Source(ip("10.12.9.7"), "udp", 53), 5353},
  };
  // Comparing whole maps also catches surplus entries. The source is address, protocol and port
  // together, so tcp 8443 to 443 and udp 53 to 5353 are separate forwards of one address.
  EXPECT_EQ(laptop.portForwards, forwards);
  const auto& printer = static_cast<const M2AgileDevice&>(*cfg.localDevicesByKey.at(4));
  EXPECT_EQ(printer.ip, cidr("10.12.2.50/32"));
  EXPECT_EQ(printer.portGroup, 3);
  EXPECT_TRUE(
      logged("M2OverlayConfig::loadLocalDevices - Load agile device", {"ident=pg_ip:lan1", "port_group=3"}));

  EXPECT_EQ(cfg.localDeviceTrie.size(), 4u);
  // Compares object addresses: the trie has to hold the very record that localDevicesByKey holds,
  // not an equal copy.
  EXPECT_EQ(cfg.localDeviceTrie.find(ip("10.12.9.7"))->second.get(), &laptop);
  EXPECT_EQ(cfg.lookupPeer(ip("10.12.1.10")), cfg.localPeer);
  EXPECT_EQ(cfg.lookupPeer(ip("10.12.2.50")), cfg.localPeer);
}

TEST_F(ThreeSitesTest, GroupsAndTheAddressMap) {
  load();
  EXPECT_EQ(names(group(100)), (std::set<std::string>{"cam-1", "nvr", "laptop"}));
  EXPECT_EQ(group(100).flags, M2DeviceGroup::kLocal);
  EXPECT_EQ(group(100).peerIds, std::set<int64_t>{12});
  // Made by the devices' "dg" alone: no peer ids.
  EXPECT_EQ(names(group(500)), (std::set<std::string>{"nvr", "printer"}));
  EXPECT_TRUE(group(500).peerIds.empty());
  // Links run both ways. The nvr is listed by groups 100 and 500, so its record must point back at
  // exactly those two group objects.
  EXPECT_EQ(cfg.localDevicesByKey.at(2)->groups,
            (std::set<M2DeviceGroup*>{cfg.deviceGroups.at(100).get(), cfg.deviceGroups.at(500).get()}));

  // The HQ member at the peer's own LSI is the peer's own device, with the
  // member's id; remote devices record no groups.
  EXPECT_EQ(names(group(200)), (std::set<std::string>{"servers", "db", ""}));
  EXPECT_EQ(group(200).flags, M2DeviceGroup::kRemote);
  EXPECT_EQ(group(200).peerIds, std::set<int64_t>{20});
  const auto& own = cfg.remoteDeviceTries.at(20).find_exact(cidr("1.0.0.20/32"))->second;
  EXPECT_EQ(own->id, 23);
  EXPECT_TRUE(own->groups.empty());
  EXPECT_EQ(cfg.remoteDeviceTries.at(20).size(), 5u);
  EXPECT_EQ(cfg.lookupPeer(ip("10.20.5.5")), peer(20));
  EXPECT_EQ(cfg.lookupPeer(cidr("10.20.0.0/24")), peer(20));
  EXPECT_EQ(cfg.lookupPeer(ip("10.20.0.9")), nullptr);
  EXPECT_EQ(cfg.lookupPeer(cidr("10.30.0.0/16")), peer(30));

  // Bypass members go to the bypass gateway 40, the host name lower-cased.
  EXPECT_EQ(group(300).flags, M2DeviceGroup::kBypassIP | M2DeviceGroup::kBypassHost);
  EXPECT_EQ(group(300).peerIds, std::set<int64_t>{40});
  EXPECT_EQ(cfg.lookupBypassPeer(), peer(40));
  ASSERT_EQ(cfg.bypassHosts.count("updates.example.com"), 1u);
  EXPECT_EQ(cfg.bypassHosts.at("updates.example.com")->peerId(), 40);
  EXPECT_EQ(cfg.bypassIPs.find_exact(cidr("203.0.113.0/24"))->second->name, "saas");
  EXPECT_EQ(cfg.lookupPeer(cidr("203.0.113.0/24")), peer(40));
  EXPECT_TRUE(cfg.isLocalDeviceGroup(&group(100)));
  EXPECT_FALSE(cfg.isLocalDeviceGroup(&group(300)));

  // A resolved name enters the map and the policy lists; a second report changes nothing.
  EXPECT_EQ(cfg.lookupPeer(ip("198.51.100.80")), nullptr);
  // The return value tells whether something changed, so the first report gives true and the
  // repeated one false. The lookup just before shows that the address had no peer until now.
  EXPECT_TRUE(cfg.addRemoveResolvedIP("updates.example.com", ip("198.51.100.80"), true));
  EXPECT_FALSE(cfg.addRemoveResolvedIP("updates.example.com", ip("198.51.100.80"), true));
  EXPECT_EQ(cfg.lookupPeer(ip("198.51.100.80")), peer(40));
  EXPECT_TRUE(logged("M2OverlayConfig::addRemoveResolvedIP", {"name=updates.example.com", "ips=1"}));
}

TEST_F(ThreeSitesTest, PoliciesFlagsAndLists) {
  load();
  // archive-old, branch-lan twice (both groups local), cams-to-hq, internet, no-lab.
  std::vector<std::string> made;
  for (const auto& p : cfg.policies) made.push_back(p->name);
  EXPECT_EQ(made, (std::vector<std::string>{"archive-old", "branch-lan", "branch-lan", "cams-to-hq",
                                            "internet", "no-lab"}));
  // These index checks lean on the order verified above. With both branch-lan groups local, one
  // policy is made per direction, and each of the two groups is the local side once.
  EXPECT_EQ(cfg.policies[1]->localGroup, &group(500));
  EXPECT_EQ(cfg.policies[2]->localGroup, &group(100));
  EXPECT_EQ(cfg.policies[4]->localGroup, &group(100));
  EXPECT_EQ(cfg.policies[4]->remoteGroup, &group(300));
  // All but the branch-lan direction whose local side is 500.
  EXPECT_EQ(group(100).policies.size(), 5u);

  // The flags are compared for equality, so an extra flag fails too. Peer 30 has just the blocking
  // flag, which is why it is refused below and gets no policy entries.
  EXPECT_EQ(peer(20)->flags, M2Peer::kOverlayPolicy | M2Peer::kRelayClient);
  EXPECT_EQ(peer(30)->flags, M2Peer::kBlockingPolicy);
  EXPECT_EQ(peer(40)->flags, M2Peer::kBypassGateway | M2Peer::kOverlayPolicy | M2Peer::kRelayClient);
  EXPECT_TRUE(cfg.hitAllowed(ip("2001:10::20")));
  EXPECT_TRUE(cfg.hitAllowed(ip("1.0.0.40")));
  EXPECT_FALSE(cfg.hitAllowed(ip("2001:10::30")));
  EXPECT_FALSE(cfg.hitAllowed(ip("2001:10::99")));

  // The disabled overlay 7 and the blocking policy give no entries.
  std::map<long, std::set<M1OverlayPolicy>> lists;
  cfg.getOverlayPolicies(lists);
  EXPECT_EQ(lists.size(), 3u);
  EXPECT_EQ(lists.count(30), 0u);
  const std::set<M1OverlayPolicy> hq = {M1OverlayPolicy(6, "servers", cidr("10.20.0.0/24")),
                                        M1OverlayPolicy(6, "db", cidr("10.20.5.5/32")),
                                        M1OverlayPolicy(6, "", cidr("1.0.0.20/32"))};
  // The size check and the three lookups together prove the sets equal: three entries, and each
  // expected one among them.
  EXPECT_EQ(lists.at(20).size(), 3u);
  for (const M1OverlayPolicy& e : hq) EXPECT_EQ(lists.at(20).count(e), 1u);
  EXPECT_EQ(lists.at(12).size(), 4u);

  std::set<M1OverlayPolicy> bypass;
  cfg.getOverlayPolicies(40, bypass);
  std::ostringstream json;
  for (const M1OverlayPolicy& e : bypass) e.toJson(json) << ';';
  // The host entry carries a name and an empty ln_ips, because nothing has been resolved yet in
  // this test. The prefix entry has no name field at all.
  EXPECT_EQ(json.str(), R"({"ovl_id":"6","name":"updates.example.com","device_name":"updates","ln_ips":[]};)"
                        R"({"ovl_id":"6","device_name":"saas","ln_ips":["203.0.113.0/24"]};)");

  std::set<IPCidr> prefixes;
  EXPECT_TRUE(cfg.getIPsWithPolicy(20, prefixes));
  EXPECT_EQ(prefixes, (std::set<IPCidr>{cidr("10.20.0.0/24"), cidr("10.20.5.5/32"), cidr("1.0.0.20/32")}));
  cfg.addRemoveResolvedIP("updates.example.com", ip("198.51.100.80"), true);
  prefixes.clear();
  EXPECT_TRUE(cfg.getIPsWithPolicy(40, prefixes));
  EXPECT_EQ(prefixes, (std::set<IPCidr>{cidr("203.0.113.0/24"), cidr("198.51.100.80/32")}));
  prefixes.clear();
  // True with an empty set means that the peer is known and enabled but no policy gives it
  // prefixes. False is the answer for the unknown peer 99 and, below, for peer 20 once it is
  // disabled.
  EXPECT_TRUE(cfg.getIPsWithPolicy(30, prefixes));
  EXPECT_TRUE(prefixes.empty());
  EXPECT_FALSE(cfg.getIPsWithPolicy(99, prefixes));
  peer(20)->enabled = false;
  EXPECT_FALSE(cfg.getIPsWithPolicy(20, prefixes));

  ASSERT_EQ(cfg.l4PolicySets.size(), 1u);
  const M2L4PolicySet& l4 = *cfg.l4PolicySets.at(100);
  EXPECT_EQ(l4.group, &group(100));
  EXPECT_TRUE(l4.enabled);
  ASSERT_EQ(l4.rules.size(), 1u);
  EXPECT_EQ(l4.rules[0].fields,
            (std::map<std::string, std::string>{{"allow", "true"}, {"port", "443"}, {"proto", "tcp"}}));
}

TEST_F(ThreeSitesTest, Relays) {
  load();
  EXPECT_EQ(peer(21)->flags, M2Peer::kRelay);
  EXPECT_EQ(cfg.localPeer->allowedRelayIds, std::set<int64_t>{21});
  EXPECT_EQ(peer(20)->allowedRelayIds, std::set<int64_t>{21});
  EXPECT_TRUE(peer(40)->allowedRelayIds.empty());
  // The relay policy between 20 and 40 holds in both directions, even though peer 40 has no
  // allowed relay ids of its own.
  EXPECT_TRUE(cfg.hasRelayPolicy(ip("2001:10::20"), ip("2001:10::40")));
  EXPECT_TRUE(cfg.hasRelayPolicy(ip("2001:10::40"), ip("2001:10::20")));
  EXPECT_FALSE(cfg.hasRelayPolicy(ip("2001:10::20"), ip("2001:10::30")));
  EXPECT_TRUE(cfg.hasRelayClient(ip("2001:10::40")));
  // Peer 21 is the relay itself, not a client of one; its flags hold kRelay alone.
  EXPECT_FALSE(cfg.hasRelayClient(ip("2001:10::21")));
  // No stored manager identity: the management relays are left alone.
  EXPECT_TRUE(logged("loadM2Relays() - No Dirigon peer info available"));

  std::ostringstream summary;
  peer(20)->basicToJson(summary, {});
  EXPECT_NE(summary.str().find(R"("allowed_relay_ids": [21])"), std::string::npos) << summary.str();
}

TEST_F(ThreeSitesTest, ManagementRelaysWithAStoredManager) {
  // Has to come before load(), which looks for the manager's identity while it sets up the relays.
  // Without it the load logs that no peer info is available, as the test above shows.
  storeManagerIdentity();
  load();
  auto dirigon = cfg.lookupDirigon();
  ASSERT_NE(dirigon, nullptr);
  EXPECT_EQ(dirigon->allowedRelayIds, std::set<int64_t>{21});
  EXPECT_EQ(cfg.localPeer->allowedRelayIds, std::set<int64_t>{21});
  EXPECT_EQ(peer(21)->flags, M2Peer::kRelay);
}

TEST_F(ThreeSitesTest, NewConfigurationKeepsResolvedNames) {
  load();
  ASSERT_TRUE(cfg.addRemoveResolvedIP("updates.example.com", ip("198.51.100.80"), true));
  ASSERT_TRUE(cfg.addRemoveResolvedIP("updates.example.com", ip("2001:db8::80"), true));
  M2OverlayConfig next(kLocalUid);
  next.load(*channels);
  ASSERT_TRUE(next.isValid());
  // Runs after next has loaded, since the addresses attach to the bypass host records that the
  // load creates. Loading the channels alone brings no resolved addresses.
  next.loadBypassNameMappings(cfg);
  EXPECT_EQ(next.bypassHosts.at("updates.example.com")->resolvedIPs.size(), 2u);
  // int64_t{40} selects the overload that takes a peer id. Both lookups ask next, so the carried
  // address must lead to its own peer 40 and not to the one in cfg.
  EXPECT_EQ(next.lookupPeer(ip("2001:db8::80")), next.lookupPeer(int64_t{40}));
  EXPECT_TRUE(
      logged("M2OverlayConfig::loadBypassNameMappings loaded mappings", {"name_count=1", "address_count=2"}));

  // Removing drops the map entry with it; an address never held changes nothing.
  EXPECT_TRUE(next.addRemoveResolvedIP("updates.example.com", ip("198.51.100.80"), false));
  EXPECT_EQ(next.lookupPeer(ip("198.51.100.80")), nullptr);
  EXPECT_FALSE(next.addRemoveResolvedIP("updates.example.com", ip("198.51.100.80"), false));
  // The load lower-cases host names, but this call does not fold case, so the mixed-case spelling
  // finds no host and the address is dropped with a log line.
  EXPECT_FALSE(next.addRemoveResolvedIP("Updates.Example.COM", ip("198.51.100.81"), true));
  EXPECT_TRUE(logged("Dropping resolved hostname (not found)", {"name=Updates.Example.COM"}));
}

TEST_F(ThreeSitesTest, ResetLeavesNothingPointingAtFreedRecords) {
  load();
  cfg.resetConfig();
  EXPECT_TRUE(cfg.deviceGroups.empty());
  EXPECT_TRUE(cfg.policies.empty());
  EXPECT_TRUE(cfg.bypassHosts.empty());
  // What the reset leaves in place still reaches live groups, devices,
  // policies and overlays (a freed one would fail under ASan here).
  for (const auto& [key, device] : cfg.localDevicesByKey) {
    // These loops demand no particular content; they follow whatever links remain, from device to
    // group, to members and policies, and on to the overlay.
    for (const M2DeviceGroup* g : device->groups) {
      for (const M2Device* member : g->devices) EXPECT_FALSE(member->toString().empty());
      for (const M2Policy* p : g->policies) EXPECT_FALSE(p->overlay->name.empty());
    }
  }
  for (const auto& [id, set] : cfg.l4PolicySets) EXPECT_EQ(set->group->id, id);
  // at(20) throws if the trie is gone, so the remote devices and the peer they point to must
  // outlive the reset.
  EXPECT_EQ(cfg.remoteDeviceTries.at(20).find_exact(cidr("10.20.5.5/32"))->second->peer->name, "hq-gw");
}

}  // namespace
