#include "vantor-common/overlay/M2OverlayConfig.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "vantor-common/overlay/OverlayFixture.h"

namespace {

using overlay_test::ip;

using overlay_test::fixture;
using overlay_test::kLocalUid;
using overlay_test::OverlayTest;
using overlay_test::setChannel;

using LoadTest = OverlayTest;

TEST_F(LoadTest, GatewayChannels) {
  auto channels = fixture("gateway.json");
  M2OverlayConfig cfg(kLocalUid);
  cfg.load(*channels);

  EXPECT_TRUE(cfg.isValid());
  EXPECT_TRUE(cfg.warnings.empty());
  EXPECT_EQ(cfg.getPeerID(), 12);
  ASSERT_NE(cfg.localPeer, nullptr);
  EXPECT_EQ(cfg.localPeer->name, "branch-gw");
  EXPECT_EQ(cfg.lookupPeer(kLocalUid), cfg.localPeer);

  // Channel "peer:x:..." and the peer without a HIT are skipped with their logs.
  EXPECT_TRUE(logged("Invalid channel name", {"channel=peer:x:attributes"}));
  EXPECT_TRUE(logged("Invalid peer", {"channel=peer:55:attributes", "json="}));
  EXPECT_EQ(cfg.lookupPeer(int64_t{55}), nullptr);
  EXPECT_EQ(cfg.lookupPeer("QTF@61937#NOHIT"), nullptr);
  EXPECT_EQ(cfg.lookupPeer(ip("1.0.0.55")), nullptr);

  // Peers by address, the HA partner's HIT standing in for peer 41's own.
  EXPECT_EQ(cfg.lookupPeer(ip("2001:10::40")), cfg.lookupPeer(int64_t{40}));
  EXPECT_EQ(cfg.lookupPeer(ip("1.0.0.40"))->uid, "QTF@61937#HQ40");
  EXPECT_EQ(cfg.lookupPeer(ip("2001:10::4a"))->id, 41);
  EXPECT_EQ(cfg.lookupPeer(ip("2001:10::41")), nullptr);
  EXPECT_EQ(cfg.remoteDeviceTries.at(41).size(), 2u);

  // 41 is a bypass gateway of the device's region 3 (42 has no channel);
  // 40 is named by "local::attributes"; 50 belongs to another region.
  EXPECT_EQ(cfg.attrs.bypassGatewayIds, (std::set<int64_t>{40, 41, 42}));
  EXPECT_EQ(cfg.lookupPeer(int64_t{40})->flags, M2Peer::kBypassGateway);
  EXPECT_EQ(cfg.lookupPeer(int64_t{41})->flags, M2Peer::kBypassGateway);
  EXPECT_EQ(cfg.localPeer->flags, 0);
  EXPECT_EQ(cfg.lookupPeer(int64_t{40})->encapId, 7u);
  EXPECT_EQ(cfg.lookupPeer(int64_t{41})->encapId, 0u);

  // Managed instance clients: 70 joins with its fingerprint, in the address
  // map but not among the remote devices; the pending one, the one whose id
  // is taken and the one without an id add nothing.
  auto client = cfg.lookupPeer(int64_t{70});
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->uid, "QTF@61937#C70");
  EXPECT_EQ(client->certDigest, "ab:70");
  EXPECT_EQ(cfg.lookupPeer(ip("2001:20::70")), client);
  EXPECT_EQ(cfg.lookupPeer(ip("1.0.0.70")), client);
  EXPECT_EQ(cfg.remoteDeviceTries.count(70), 0u);
  EXPECT_EQ(cfg.lookupPeer(int64_t{71}), nullptr);
  EXPECT_EQ(cfg.lookupPeer("QTF@61937#C72"), nullptr);
  EXPECT_EQ(cfg.lookupPeer(ip("2001:20::72")), nullptr);
  EXPECT_TRUE(logged("No valid peer_id found for instance client", {"vantor_uid=QTF@61937#C73"}));
  // A client HIT that is no address cannot key the address map: only its
  // LSI is mapped, and the load goes on.
  EXPECT_TRUE(logged("Invalid address, device not mapped", {"peer_id=74"}));
  EXPECT_EQ(cfg.lookupPeer(ip("1.0.0.74"))->uid, "QTF@61937#C74");

  ASSERT_EQ(cfg.overlays.size(), 2u);
  EXPECT_EQ(cfg.overlays.at(5)->name, "Cameras");
  EXPECT_FALSE(cfg.overlays.at(6)->enabled);

  // No stored manager identity: no manager peer.
  EXPECT_EQ(cfg.lookupDirigon(), nullptr);
  EXPECT_TRUE(logged("No dirigon identity available"));
}

TEST_F(LoadTest, FailingStepsStopTheLoad) {
  struct Case {
    const char* name;
    std::function<void(JsonHash&)> change;
    const char* warning;
    bool peersBuilt;
  };
  const std::vector<Case> cases = {
      {"own channel missing", [](JsonHash& c) { c.erase("vantor:QTF@61937#A1B2C3:attributes"); },
       "No local attributes channel found in M2OverlayConfig", false},
      {"system channel missing", [](JsonHash& c) { c.erase("system::attributes"); },
       "No system::attributes channel found in M2OverlayConfig", false},
      {"peer id 0",
       [](JsonHash& c) { setChannel(c, "vantor:QTF@61937#A1B2C3:attributes", R"({"peer_id": 0})"); },
       "No peer_id found in vantor::attributes", false},
      {"peer id absent", [](JsonHash& c) { setChannel(c, "vantor:QTF@61937#A1B2C3:attributes", "{}"); },
       "No peer_id found in vantor::attributes", false},
      {"no channel of the local peer", [](JsonHash& c) { c.erase("peer:12:attributes"); },
       "No local peer::attributes channel found in M2OverlayConfig", true},
      {"local peer channel without HIT",
       [](JsonHash& c) { setChannel(c, "peer:12:attributes", R"({"vantor_uid": "x", "lsi": "1.0.0.12"})"); },
       "No local peer::attributes channel found in M2OverlayConfig", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto channels = fixture("gateway.json");
    c.change(*channels);
    M2OverlayConfig cfg(kLocalUid);
    cfg.load(*channels);
    EXPECT_FALSE(cfg.isValid());
    EXPECT_EQ(cfg.warnings, std::list<std::string>{c.warning});
    EXPECT_EQ(cfg.lookupPeer(int64_t{40}) != nullptr, c.peersBuilt);
    EXPECT_TRUE(cfg.overlays.empty());
  }

  M2OverlayConfig none(kLocalUid);
  none.load(static_cast<const M2DataSource*>(nullptr));
  EXPECT_FALSE(none.isValid());
  EXPECT_EQ(none.warnings, std::list<std::string>{"null data source"});
  EXPECT_FALSE(logged("null data source"));
}

// A source whose system channel is gone after the local attributes step read
// it, as when the cache changes under a load.
class VanishingSystem : public M2DataSource {
 public:
  explicit VanishingSystem(const JsonHash& root) : inner_(&root) {}
  const JsonHash* getChannel(const std::string& name) const override {
    if (name == "system::attributes" && systemReads_++ > 0) return nullptr;
    return inner_.getChannel(name);
  }
  std::map<std::string, const JsonNode*> matchChannels(const std::string& t,
                                                       const std::string& a) const override {
    return inner_.matchChannels(t, a);
  }

 private:
  M2JsonDataSource inner_;
  mutable int systemReads_ = 0;
};

TEST_F(LoadTest, SystemChannelMissingAtTheSystemStep) {
  auto channels = fixture("gateway.json");
  VanishingSystem source(*channels);
  M2OverlayConfig cfg(kLocalUid);
  cfg.load(&source);
  EXPECT_FALSE(cfg.isValid());
  EXPECT_EQ(cfg.warnings, std::list<std::string>{"No system::attributes channel found"});
  // What the steps before built stays; the encapsulation ids come later.
  EXPECT_EQ(cfg.overlays.size(), 2u);
  EXPECT_EQ(cfg.lookupPeer(int64_t{40})->encapId, 0u);
}

TEST_F(LoadTest, PeersSharingIdOrUid) {
  auto channels = fixture("gateway.json");
  // Same UID as peer 40, channel name sorting after it: 40 keeps the UID.
  setChannel(*channels, "peer:45:attributes",
             R"({"vantor_uid": "QTF@61937#HQ40", "enabled": true, "hit": "2001:10::45", "lsi": "1.0.0.45"})");
  // Id parts 046 and 46 read as one id, with one UID: the second channel's
  // peer gets into neither map.
  setChannel(*channels, "peer:046:attributes",
             R"({"vantor_uid": "QTF@61937#D46", "name": "first", "hit": "2001:10::46", "lsi": "1.0.0.46"})");
  setChannel(*channels, "peer:46:attributes",
             R"({"vantor_uid": "QTF@61937#D46", "name": "twin", "hit": "2001:10::47", "lsi": "1.0.0.47"})");
  M2OverlayConfig cfg(kLocalUid);
  cfg.load(*channels);
  ASSERT_TRUE(cfg.isValid());
  EXPECT_EQ(cfg.lookupPeer("QTF@61937#HQ40")->id, 40);
  EXPECT_EQ(cfg.lookupPeer(int64_t{45})->uid, "QTF@61937#HQ40");
  EXPECT_EQ(cfg.lookupPeer(int64_t{40})->name, "hq-bypass");
  EXPECT_EQ(cfg.lookupPeer(int64_t{46})->name, "first");
  EXPECT_EQ(cfg.lookupPeer("QTF@61937#D46")->name, "first");
  // The twin's devices stay in the maps and their peer stays alive: reading
  // it is no use after free.
  auto it = cfg.deviceMap.find_exact(IPCidr(ip("2001:10::47")));
  ASSERT_NE(it, cfg.deviceMap.end());
  ASSERT_EQ(it->second.size(), 1u);
  EXPECT_EQ((*it->second.begin())->peer->name, "twin");
  EXPECT_EQ(cfg.lookupPeer(ip("2001:10::47"))->name, "first");
}

TEST_F(LoadTest, PrefixLookupIsExactAndPrefersTheBypassGateway) {
  auto channels = fixture("gateway.json");
  M2OverlayConfig cfg(kLocalUid);
  cfg.load(*channels);
  ASSERT_EQ(cfg.attrs.bypassGateway, 40);
  auto p40 = cfg.lookupPeer(int64_t{40});
  auto p41 = cfg.lookupPeer(int64_t{41});
  const IPCidr net(std::string("10.1.1.0/24"));
  // Several orders of entry: the set's order is that of the objects.
  for (int round = 0; round < 4; ++round) {
    cfg.deviceMap.clear();
    auto d41 = std::make_shared<M2RemoteDevice>(1, p41, net, "cam41");
    auto d40 = std::make_shared<M2RemoteDevice>(2, p40, net, "cam40");
    if (round % 2 == 0) {
      cfg.addDeviceMapping(net, d41);
      cfg.addDeviceMapping(net, d40);
    } else {
      cfg.addDeviceMapping(net, d40);
      cfg.addDeviceMapping(net, d41);
    }
    EXPECT_EQ(cfg.lookupPeer(net), p40);
  }
  EXPECT_TRUE(logged("*** IP device mapping conflict detected", {"ip=10.1.1.0/24"}));
  EXPECT_EQ(cfg.lookupPeer(IPCidr(ip("10.1.1.5"))), nullptr);
  EXPECT_EQ(cfg.lookupPeer(ip("10.1.1.5")), nullptr);
  EXPECT_EQ(cfg.lookupPeer(IPCidr()), nullptr);

  // Without the bypass gateway, the first device with a nonzero peer id.
  cfg.deviceMap.clear();
  cfg.addDeviceMapping(net, std::make_shared<M2RemoteDevice>(1, p41, net, "only"));
  EXPECT_EQ(cfg.lookupPeer(net), p41);
}

TEST_F(LoadTest, EncapsulationIds) {
  struct Case {
    const char* name;
    const char* map;
    uint32_t encap40;
    uint32_t encap41;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"both", R"({"2001:10::40": 7, "2001:10::4a": 9})", 7, 9, nullptr},
      // Members go in name order; the second one's string stops the rest.
      {"string value", R"({"2001:10::40": 7, "2001:10::4a": "9"})", 7, 0,
       "expected numeric peer_encap_mapping"},
      {"unknown HIT", R"({"2001:10::3": 1, "2001:10::40": 7})", 0, 0, "missing peer for encap mapping"},
      {"HIT that is no prefix", R"({"2001:10::40/x": 1})", 0, 0, "missing peer for encap mapping"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto channels = fixture("gateway.json");
    setChannel(*channels, "local::attributes",
               std::string(R"({"bypass_gateway": 40, "peer_encap_map": )") + c.map + "}");
    M2OverlayConfig cfg(kLocalUid);
    cfg.load(*channels);
    ASSERT_TRUE(cfg.isValid());
    EXPECT_EQ(cfg.lookupPeer(int64_t{40})->encapId, c.encap40);
    EXPECT_EQ(cfg.lookupPeer(int64_t{41})->encapId, c.encap41);
    const M2JsonDataSource source(channels.get());
    EXPECT_EQ(cfg.loadPeerEncapIds(&source), c.error == nullptr);
    if (c.error != nullptr) {
      EXPECT_TRUE(logged(c.error, {"peer_hit="}));
    }
  }
}

TEST_F(LoadTest, ResetKeepsTheLocalPeerAlone) {
  auto channels = fixture("gateway.json");
  M2OverlayConfig cfg(kLocalUid);
  cfg.load(*channels);
  ASSERT_TRUE(cfg.isValid());
  cfg.localPeer->ha = std::make_unique<M2PeerHA>();
  cfg.localPeer->ha->hit = ip("2001:10::99");
  cfg.relayPolicies.insert(M2RelayPolicy({IPAddress::zero6}, {ip("2001:10::40")}));
  cfg.resetConfig();

  ASSERT_EQ(cfg.peersById.size(), 1u);
  EXPECT_EQ(cfg.peersById.at(12), cfg.localPeer);
  EXPECT_EQ(cfg.peersByUid.size(), 1u);
  EXPECT_EQ(cfg.lookupPeer(kLocalUid), cfg.localPeer);
  EXPECT_TRUE(cfg.localPeer->name.empty());
  EXPECT_EQ(cfg.localPeer->ha, nullptr);
  // Only the local peer's own addresses are mapped again (its id 12 finds it).
  EXPECT_EQ(cfg.deviceMap.size(), 2u);
  EXPECT_EQ(cfg.lookupPeer(ip("2001:10::12")), cfg.localPeer);
  EXPECT_EQ(cfg.lookupPeer(ip("2001:10::40")), nullptr);
  EXPECT_TRUE(cfg.overlays.empty());
  EXPECT_TRUE(cfg.relayPolicies.empty());
  EXPECT_FALSE(cfg.hasRelayClient(ip("2001:10::40")));
  EXPECT_EQ(cfg.attrs.bypassGateway, 0);
  // Left as they were.
  EXPECT_TRUE(cfg.isValid());
  EXPECT_EQ(cfg.remoteDeviceTries.size(), 3u);
  // The remote devices left behind still point at live peers.
  for (const auto& entry : cfg.remoteDeviceTries.at(40)) EXPECT_EQ(entry.second->peer->uid, "QTF@61937#HQ40");
}

TEST_F(LoadTest, ResetWithoutLocalPeer) {
  auto channels = fixture("gateway.json");
  channels->erase("peer:12:attributes");
  M2OverlayConfig cfg(kLocalUid);
  cfg.load(*channels);
  ASSERT_FALSE(cfg.isValid());
  ASSERT_EQ(cfg.localPeer, nullptr);
  cfg.resetConfig();
  EXPECT_TRUE(cfg.peersById.empty());
  EXPECT_TRUE(cfg.peersByUid.empty());
  EXPECT_EQ(cfg.deviceMap.size(), 0u);
  EXPECT_TRUE(cfg.overlays.empty());
  EXPECT_EQ(cfg.warnings.size(), 1u);
}

using IdentityTest = OverlayTest;

TEST_F(IdentityTest, ManagementAppliance) {
  device_test::DeviceProbe::setProductType("yrd");
  storeManagerIdentity();
  M2OverlayConfig cfg(kLocalUid, "2001:10::1", "1.0.0.1");
  EXPECT_EQ(cfg.getPeerID(), 0);
  EXPECT_TRUE(cfg.attrs.relay);
  ASSERT_NE(cfg.localPeer, nullptr);
  EXPECT_EQ(cfg.localPeer->flags, M2Peer::kDirigon);
  EXPECT_EQ(cfg.lookupDirigon(), cfg.localPeer);
  EXPECT_EQ(cfg.peersById.size(), 1u);
  EXPECT_EQ(cfg.lookupPeer(kLocalUid), cfg.localPeer);
  EXPECT_EQ(cfg.deviceMap.size(), 2u);
  EXPECT_TRUE(cfg.loadDirigonPeerInfo(true));
  EXPECT_EQ(cfg.localPeer->flags, M2Peer::kDirigon);
}

TEST_F(IdentityTest, DeviceWithoutStoredManager) {
  M2OverlayConfig cfg("", "2001:10::1", "1.0.0.1");
  // An empty UID is the device's own.
  EXPECT_EQ(cfg.attrs.uid, kLocalUid);
  EXPECT_EQ(cfg.getPeerID(), -1);
  EXPECT_EQ(cfg.peersById.at(0), cfg.localPeer);
  EXPECT_TRUE(cfg.localPeer->enabled);
  EXPECT_EQ(cfg.lookupDirigon(), nullptr);
  EXPECT_FALSE(cfg.loadDirigonPeerInfo(false));
  EXPECT_TRUE(logged("No dirigon identity available"));
  EXPECT_EQ(cfg.deviceMap.size(), 2u);
  // The local peer's id is 0, which names no peer to an address lookup.
  EXPECT_EQ(cfg.lookupPeer(ip("2001:10::1")), nullptr);
}

TEST_F(IdentityTest, InvalidLocalLsiIsSkipped) {
  for (const char* lsi : {"", "1.0.0.1/x", "garbage"}) {
    SCOPED_TRACE(lsi);
    M2OverlayConfig cfg(kLocalUid, "2001:10::1", lsi);
    EXPECT_EQ(cfg.deviceMap.size(), 1u);
    EXPECT_NE(cfg.deviceMap.find_exact(IPCidr(ip("2001:10::1"))), cfg.deviceMap.end());
    cfg.resetConfig();
    EXPECT_EQ(cfg.deviceMap.size(), 1u);
  }
  EXPECT_TRUE(logged("Invalid address, device not mapped", {"peer_id=0"}));
  // Without a valid HIT nothing is mapped.
  M2OverlayConfig noHit(kLocalUid, "nohit", "1.0.0.1");
  EXPECT_EQ(noHit.deviceMap.size(), 0u);
}

TEST_F(IdentityTest, GeneratedManagerPeerWithServers) {
  const IPAddress hit = storeManagerIdentity();
  const std::string h = hit.toString();
  write("mapconfig.static",
        "map_uri=hip://[" + h +
            "]:8097?underlay_ip=198.51.100.2&underlay_ip=198.51.100.10&relay_ip=192.0.2.9\n"
            "map_uri2=https://mgr.example:8096\n"
            "map_uri3=hip://[2001:10::77]:8097?underlay_ip=203.0.113.77&relay_ip=192.0.2.77\n");
  for (bool overHip : {false, true}) {
    SCOPED_TRACE(overHip);
    auto channels = fixture("gateway.json");
    setChannel(*channels, "system::attributes", overHip ? R"({"m2_over_hip": true})" : "{}");
    M2OverlayConfig cfg(kLocalUid);
    cfg.load(*channels);
    ASSERT_TRUE(cfg.isValid());
    auto dirigon = cfg.lookupDirigon();
    ASSERT_NE(dirigon, nullptr);
    EXPECT_EQ(dirigon->id, -1);
    EXPECT_EQ(dirigon->uid, h);
    EXPECT_EQ(cfg.lookupPeer(h), dirigon);
    EXPECT_EQ(cfg.lookupPeer(hit), dirigon);
    EXPECT_EQ(dirigon->flags, overHip ? (M2Peer::kDirigon | M2Peer::kOverlayPolicy) : M2Peer::kDirigon);
    // Text order, not address order; the other manager's entry adds nothing.
    EXPECT_EQ(dirigon->underlayIPStr(), "198.51.100.10 198.51.100.2 mgr.example");
    EXPECT_EQ(cfg.attrs.dirigonRelayIPs, std::set<IPAddress>{ip("192.0.2.9")});
    // A second call keeps the peer and its addresses once each.
    EXPECT_TRUE(cfg.loadDirigonPeerInfo(false));
    EXPECT_EQ(cfg.lookupDirigon(), dirigon);
    EXPECT_EQ(dirigon->underlayIPs.size(), 3u);
  }
  EXPECT_TRUE(logged("Generating Dirigon peer config", {"uid=" + h}));
}

TEST_F(IdentityTest, ManagerPeerFromChannelIsKept) {
  storeManagerIdentity();
  auto channels = fixture("gateway.json");
  setChannel(*channels, "peer:90:attributes",
             R"({"vantor_uid": "QTF@61937#MGR", "dirigon": true, "hit": "2001:10::90", "lsi": "1.0.0.90"})");
  M2OverlayConfig cfg(kLocalUid);
  cfg.load(*channels);
  ASSERT_TRUE(cfg.isValid());
  EXPECT_EQ(cfg.lookupDirigon()->id, 90);
  EXPECT_EQ(cfg.lookupPeer(int64_t{-1}), nullptr);
  EXPECT_EQ(cfg.lookupDirigon()->flags, M2Peer::kDirigon | M2Peer::kOverlayPolicy);
}

TEST_F(IdentityTest, GeneratedManagerDisplacesAPeerFromBothMaps) {
  const IPAddress hit = storeManagerIdentity();
  auto channels = fixture("gateway.json");
  // A channel with id -1 and the manager's HIT text as UID.
  setChannel(*channels, "peer:-1:attributes",
             R"({"vantor_uid": ")" + hit.toString() +
                 R"(", "name": "impostor", "hit": "2001:10::91", "lsi": "1.0.0.91"})");
  M2OverlayConfig cfg(kLocalUid);
  cfg.load(*channels);
  ASSERT_TRUE(cfg.isValid());
  EXPECT_EQ(cfg.lookupDirigon()->name, "");
  EXPECT_EQ(cfg.lookupPeer(int64_t{-1}), cfg.lookupDirigon());
  // The displaced peer's devices still reach a live peer.
  for (const auto& entry : cfg.remoteDeviceTries.at(-1)) EXPECT_EQ(entry.second->peer->name, "impostor");
  EXPECT_EQ(cfg.lookupPeer(ip("2001:10::91")), cfg.lookupDirigon());
}

}  // namespace
