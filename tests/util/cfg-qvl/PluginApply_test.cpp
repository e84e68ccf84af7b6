// Applying the overlay configuration: full configurations replace the model
// with its VLAN tables and close the tunnels of peers that went away or
// changed their HIT; deltas change overlays and peers in place; a "close"
// the full queue refuses waits for the next save pass.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "PluginDeviceFixture.h"
#include "util/cfg-qvl/ConfigMsgHandler.h"
#include "vantor-common/overlay/M2OverlayConfig.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"

namespace {

using plugintest::countLogged;
using plugintest::json;
using plugintest::kOwnUid;

// A peer as channels() writes it out. An encap of 0 means no encapsulation id: the peer is then
// left out of "peer_encap_map" altogether, not listed there with a 0.
struct Peer {
  int id;
  std::string hit;
  int encap = 0;
  std::string extra = {};  // more members of the peer channel, with a leading comma
};

// A full configuration: the local peer 12 and `peers`, one overlay 5.
std::string channels(const std::vector<Peer>& peers, bool managed = true) {
  // Collected on the side while the peers are written, because "peer_encap_map" sits in the
  // "local::attributes" channel that closes the text.
  std::string encaps;
  std::string text =
      std::string("{\"vantor:") + kOwnUid +
      ":attributes\": {\"peer_id\": 12, \"managed\": " + (managed ? "true" : "false") +
      "}, \"system::attributes\": {}, \"overlay:5:attributes\": {\"name\": \"Cams\", \"enabled\": "
      "true}, \"peer:12:attributes\": {\"name\": \"me\", \"vantor_uid\": \"" +
      kOwnUid + "\", \"enabled\": true, \"hit\": \"2001:10::12\", \"lsi\": \"1.0.0.12\"}";
  for (const Peer& p : peers) {
    const std::string id = std::to_string(p.id);
    text += ", \"peer:" + id + ":attributes\": {\"name\": \"p" + id + "\", \"vantor_uid\": \"QTF@61937#P" +
            id + "\", \"enabled\": true, \"hit\": \"" + p.hit + "\", \"lsi\": \"1.0.0." + id + "\"" +
            p.extra + "}";
    // The map is keyed by HIT, not by peer id: a peer with HIT 2001:10::20 and encap 5 adds
    // "2001:10::20": 5. The comma goes before an entry, so the first one has none.
    if (p.encap != 0)
      encaps += std::string(encaps.empty() ? "" : ", ") + "\"" + p.hit + "\": " + std::to_string(p.encap);
  }
  return text + ", \"local::attributes\": {\"peer_encap_map\": {" + encaps + "}}}";
}

// Fixture that feeds JSON text to the fixture's plug-in along the two roads a configuration takes,
// and plants or looks up cached peer keys.
class Apply : public plugintest::PluginDeviceTest {
 protected:
  // Both steps get the same parsed object: updateM2Config swaps in the new model, then
  // handleDeltaConfig runs with its full flag set, which makes it leave the overlay and peer
  // channels alone.
  void full(const std::string& text) {
    std::unique_ptr<JsonHash> config = json(text);
    plugin().updateM2Config(config.get());
    plugin().handleDeltaConfig(config.get(), true);
  }
  // With the flag false the overlay and peer channels are applied to the model already in place,
  // so a full configuration has to come first.
  void delta(const std::string& text) {
    std::unique_ptr<JsonHash> config = json(text);
    plugin().handleDeltaConfig(config.get(), false);
  }
  // The key is an empty EVP_PKEY, since the tests look at its presence and not its content; the
  // shared pointer frees it with EVP_PKEY_free. Some callers already hold hipcfgmap_rwlock, so
  // this relies on the same thread being able to take it twice.
  void addKey(const std::string& hit) {
    qvl::ScopedLock pluginLock(plugin().hipcfgmap_rwlock);
    plugin().peer_keys[IPAddress(hit)] = std::shared_ptr<EVP_PKEY>(EVP_PKEY_new(), EVP_PKEY_free);
  }
  bool hasKey(const std::string& hit) {
    qvl::ScopedLock pluginLock(plugin().hipcfgmap_rwlock);
    return plugin().peer_keys.count(IPAddress(hit)) != 0;
  }
};

TEST_F(Apply, AnInvalidConfigurationChangesNothing) {
  qvl::ScopedLock pluginLock(plugin().hipcfgmap_rwlock);
  // Encapsulation id 5 gives the plug-in a filled VLAN table to lose, and the drain afterwards
  // makes sure that a request seen later comes from a rejected configuration.
  full(channels({{20, "2001:10::20", 5}}));
  plugin().drainRequests();
  // Copies of the plug-in's pointers: comparing them later also catches a model or table that was
  // rebuilt with the same content.
  const auto model = plugin().overlay_config;
  const auto vlans = plugin().vlan_to_hit;
  struct Case {
    const char* name;
    std::string text;
    bool logged;
  };
  std::string noSystem = channels({}, true);
  // The 26 characters are the whole "system::attributes" member with its comma and trailing space,
  // so the text stays valid JSON and is refused for the missing channel, not for its syntax.
  noSystem.replace(noSystem.find("\"system::attributes\": {}, "), 26, "");
  std::string unmanaged = channels({}, false);
  unmanaged.replace(unmanaged.find("\"system::attributes\": {}, "), 26, "");
  const Case cases[] = {
      {"managed device", noSystem, true},
      {"unmanaged device", unmanaged, false},
  };
  // Both texts lack the same channel and both are refused; the "managed" flag decides whether that
  // is logged.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GlobalCapture lines;
    std::unique_ptr<JsonHash> config = json(c.text);
    plugin().updateM2Config(config.get());
    EXPECT_EQ(countLogged(lines.lines, "Invalid M2 policy configuration"), c.logged ? 1 : 0);
    EXPECT_EQ(plugin().overlay_config, model);
    EXPECT_EQ(plugin().vlan_to_hit, vlans);
    EXPECT_TRUE(plugin().drainRequests().empty()) << "no peer closed";
  }
  // A null configuration is accepted as a call and leaves the model in place.
  plugin().updateM2Config(nullptr);
  EXPECT_EQ(plugin().overlay_config, model);
}

// Which tunnels a new full configuration closes, and which cached keys go.
TEST_F(Apply, RemovedPeersAndChangedHitsGiveOneCloseRequest) {
  struct Case {
    const char* name;
    std::vector<Peer> before;  // empty with first=false: no model yet
    // Tells "no model yet" from a model whose remote peers are none; an empty `before` alone could
    // mean either.
    bool haveOld;
    std::vector<Peer> after;
    // The exact request texts in queue order. All HITs to close go into a single request, so their
    // order within "hits" is checked too.
    std::vector<std::string> requests;
    std::map<std::string, bool> keys;  // HIT -> still cached
  };
  // A changed HIT and a removed peer both close the old tunnel but differ in the key cache: when
  // peer 20 moves from ::20 to ::2f, the key of ::20 stays, while removing peer 20 drops it. In
  // the HA row the plain HIT is ::20 before and after, yet ::2a is closed, because the partner's
  // HIT was the active one.
  const Case cases[] = {
      {"first configuration", {}, false, {{20, "2001:10::20"}}, {}, {}},
      {"nothing changed", {{20, "2001:10::20"}}, true, {{20, "2001:10::20"}}, {}, {{"2001:10::20", true}}},
      {"HIT changed: the old one closed, the peer stays",
       {{20, "2001:10::20"}},
       true,
       {{20, "2001:10::2f"}},
       {R"({"cmd":"close","hits":["2001:10::20"]})"},
       {{"2001:10::20", true}}},
      {"peer removed, whatever its id relative to the others",
       {{20, "2001:10::20"}, {30, "2001:10::30"}},
       true,
       {{30, "2001:10::30"}},
       {R"({"cmd":"close","hits":["2001:10::20"]})"},
       {{"2001:10::20", false}, {"2001:10::30", true}}},
      {"every remote peer removed, the local one kept",
       {{20, "2001:10::20"}, {40, "2001:10::40"}},
       true,
       {},
       {R"({"cmd":"close","hits":["2001:10::20","2001:10::40"]})"},
       {{"2001:10::12", true}, {"2001:10::40", false}}},
      {"changed HITs first, then removed peers",
       {{20, "2001:10::20"}, {30, "2001:10::30"}},
       true,
       {{30, "2001:10::3f"}},
       {R"({"cmd":"close","hits":["2001:10::30","2001:10::20"]})"},
       {}},
      {"HA partner's HIT is the one that counts",
       {{20, "2001:10::20", 0, R"(, "ha": {"hit": "2001:10::2a", "lsi": "", "pubkey": "K"})"}},
       true,
       {{20, "2001:10::20"}},
       {R"({"cmd":"close","hits":["2001:10::2a"]})"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh plug-in for each row, so that no model, key or queued request carries over from the
    // row before.
    plugintest::DevicePlugin p;
    qvl::ScopedLock pluginLock(p.hipcfgmap_rwlock);
    if (c.haveOld) {
      std::unique_ptr<JsonHash> old = json(channels(c.before));
      p.updateM2Config(old.get());
      ASSERT_NE(p.overlay_config, nullptr);
    }
    // Installing the first model closes nothing, even where it names several peers.
    EXPECT_TRUE(p.drainRequests().empty());
    // Planted after the old configuration is in, so a key that is missing at the end was dropped
    // by the second one.
    for (const auto& [hit, kept] : c.keys)
      p.peer_keys[IPAddress(hit)] = std::shared_ptr<EVP_PKEY>(EVP_PKEY_new(), EVP_PKEY_free);
    std::unique_ptr<JsonHash> next = json(channels(c.after));
    p.updateM2Config(next.get());
    ASSERT_NE(p.overlay_config, nullptr);
    EXPECT_EQ(p.drainRequests(), c.requests);
    for (const auto& [hit, kept] : c.keys) EXPECT_EQ(p.peer_keys.count(IPAddress(hit)) != 0, kept) << hit;
    EXPECT_TRUE(p.config_changed);
    EXPECT_NE(p.vlan_to_hit, nullptr) << "tables built";
    EXPECT_NE(p.overlay_config->lookupPeer(int64_t{12}), nullptr);
  }
}

// The table is indexed by encapsulation id and its size is the next multiple of 64 above the
// highest id: 63 still fits in 64 slots, 64 needs 128, and without ids the table exists but is
// empty.
TEST_F(Apply, VlanTablesGrowInStepsOf64AndShareIds) {
  struct Case {
    const char* name;
    std::vector<Peer> peers;
    size_t size;
    std::map<unsigned, std::string> slots;  // encapsulation id -> HIT
  };
  const Case cases[] = {
      {"no ids", {{20, "2001:10::20"}}, 0, {}},
      {"id 5", {{20, "2001:10::20", 5}}, 64, {{5, "2001:10::20"}}},
      {"id 63", {{20, "2001:10::20", 63}}, 64, {{63, "2001:10::20"}}},
      {"id 64", {{20, "2001:10::20", 64}}, 128, {{64, "2001:10::20"}}},
      {"shared id: the later peer holds the slot",
       {{20, "2001:10::20", 7}, {21, "2001:10::21", 7}},
       64,
       {{7, "2001:10::21"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plugintest::DevicePlugin p;
    qvl::ScopedLock pluginLock(p.hipcfgmap_rwlock);
    std::unique_ptr<JsonHash> config = json(channels(c.peers));
    p.updateM2Config(config.get());
    ASSERT_NE(p.vlan_to_hit, nullptr);
    EXPECT_EQ(p.vlan_to_hit->size(), c.size);
    // Walks the whole table, not just the expected slots, so a HIT written to a wrong index is
    // found. Unused slots hold the all-zero address.
    for (size_t i = 0; i < p.vlan_to_hit->size(); ++i) {
      const auto slot = c.slots.find(static_cast<unsigned>(i));
      const IPAddress held((*p.vlan_to_hit)[i]);
      if (slot == c.slots.end())
        EXPECT_EQ(held, IPAddress(in6_addr{})) << "slot " << i;
      else
        EXPECT_EQ(held.toString(), slot->second) << "slot " << i;
    }
    // Every peer's active HIT maps to its id, 0 for none.
    for (const Peer& peer : c.peers) {
      // This direction loses nothing when an id is shared: with id 7 on both peers, ::20 and ::21
      // both map to 7, although slot 7 holds ::21.
      in6_addr hit{};
      IPAddress(peer.hit).copyTo(hit);
      // Checked first because at() throws for a HIT that is not in the map.
      ASSERT_EQ(p.hit_to_vlan->count(hit), 1u) << peer.hit;
      EXPECT_EQ(p.hit_to_vlan->at(hit), static_cast<unsigned>(peer.encap)) << peer.hit;
    }
  }
}

// The flat getters hand out the tables a full configuration installed.
TEST_F(Apply, ReadersKeepTheTablesTheyTook) {
  // Id 3 fits in 64 slots and id 70 needs 128, so the two sizes tell the old table from the new
  // one. A reader that took the pointer earlier can go on using its table after the swap.
  qvl::ScopedLock pluginLock(plugin().hipcfgmap_rwlock);
  full(channels({{20, "2001:10::20", 3}}));
  const auto taken = plugin().vlan_to_hit;
  full(channels({{20, "2001:10::20", 70}}));
  EXPECT_EQ(taken->size(), 64u) << "the old table is not changed in place";
  EXPECT_EQ(plugin().vlan_to_hit->size(), 128u);
}

TEST_F(Apply, OverlayAndPeerChannelsApplyOnlyInDeltas) {
  qvl::ScopedLock pluginLock(plugin().hipcfgmap_rwlock);
  full(channels({{20, "2001:10::20"}}));
  // Cleared because installing a full configuration sets it, which would make the check at the end
  // pass by itself.
  plugin().config_changed = false;
  const std::string change =
      R"({"overlay:5:attributes": {"enabled": false}, "peer:20:attributes": {"enabled": false}})";
  std::unique_ptr<JsonHash> config = json(change);
  // Calls the second step of full() directly, since full() would first offer this partial text to
  // updateM2Config as a whole configuration.
  plugin().handleDeltaConfig(config.get(), true);
  EXPECT_TRUE(plugin().overlay_config->overlays.at(5)->enabled) << "a full configuration carries them itself";
  EXPECT_TRUE(plugin().overlay_config->lookupPeer(int64_t{20})->enabled);

  delta(change);
  EXPECT_FALSE(plugin().overlay_config->overlays.at(5)->enabled);
  EXPECT_FALSE(plugin().overlay_config->lookupPeer(int64_t{20})->enabled);
  EXPECT_TRUE(plugin().config_changed) << "an overlay change is saved";
}

// Peer ids are read up to the first non-digit; overlay ids must be whole.
TEST_F(Apply, ChannelIdsThatAreNotWholeNumbers) {
  qvl::ScopedLock pluginLock(plugin().hipcfgmap_rwlock);
  full(channels({{20, "2001:10::20"}}));
  GlobalCapture lines;
  // "5ab" fails as a whole number and becomes 0, an overlay the model lacks, which gives the one
  // logged line. Peer 21 is unknown and its value is a number instead of an object; it must be
  // passed over without harm to the rest.
  delta(R"({"peer:20ab:attributes": {"enabled": false}, "overlay:5ab:attributes": {"enabled": false}, )"
        R"("peer:x:attributes": {"enabled": false}, "peer:21:attributes": 7})");
  EXPECT_FALSE(plugin().overlay_config->lookupPeer(int64_t{20})->enabled) << "20ab is peer 20";
  EXPECT_TRUE(plugin().overlay_config->overlays.at(5)->enabled) << "5ab is overlay 0";
  EXPECT_EQ(countLogged(lines.lines, "dropping delta update for unknown overlay network"), 1);
  EXPECT_TRUE(plugin().overlay_config->localPeer->enabled) << "peer x reads as 0, nobody";
}

// A "close" the full queue refuses is kept and queued by the next save
// pass: a removed peer must not keep its tunnel.
TEST_F(Apply, RefusedCloseIsQueuedAgainAtTheNextSavePass) {
  full(channels({{20, "2001:10::20"}, {30, "2001:10::30"}}));
  plugin().drainRequests();
  int filled = 0;
  // Fills the queue until it refuses, which also shows its capacity: 255 requests.
  for (;; ++filled) {
    auto r = json(R"({"cmd": "probe"})");
    if (!plugin().hipd_queue->enqueue(r)) break;
  }
  ASSERT_EQ(filled, 255);
  GlobalCapture lines;
  full(channels({{30, "2001:10::30"}}));
  EXPECT_EQ(countLogged(lines.lines, "hipd request queue full, request refused"), 1);
  // The last probe of the filling loop was refused as well, but it went straight to the queue; the
  // plug-in counts the close it tried to send itself.
  EXPECT_EQ(plugin().refusedHipdRequests(), 1u);
  // Emptying the queue gives the retry room. The 255 entries are the probes, so the close is not
  // among them.
  EXPECT_EQ(plugin().drainRequests().size(), 255u);

  clock.advance(10'000'001);
  plugin().checkSaveConfig();
  EXPECT_EQ(plugin().drainRequests(), std::vector<std::string>{R"({"cmd":"close","hits":["2001:10::20"]})"});
  // A second pass finds nothing left, because queueing the close also takes it off the list of
  // those waiting.
  clock.advance(10'000'001);
  plugin().checkSaveConfig();
  EXPECT_TRUE(plugin().drainRequests().empty()) << "queued once";
}

// A peer that came back with its HIT before the retry keeps its tunnel.
TEST_F(Apply, RefusedCloseOfAPeerThatCameBackIsDropped) {
  full(channels({{20, "2001:10::20"}}));
  // Exactly the capacity, so each probe must be accepted and the next request is refused.
  for (int i = 0; i < 255; ++i) {
    auto r = json(R"({"cmd": "probe"})");
    ASSERT_TRUE(plugin().hipd_queue->enqueue(r));
  }
  // Peer 20 goes away while the queue is full, leaving its close waiting; the next line brings it
  // back with the same HIT before any save pass runs.
  full(channels({}));
  full(channels({{20, "2001:10::20"}}));
  // Makes room before the pass. With a queue still full, an empty result could not tell a dropped
  // close from one refused again.
  plugin().drainRequests();
  clock.advance(10'000'001);
  plugin().checkSaveConfig();
  EXPECT_TRUE(plugin().drainRequests().empty());
}

TEST_F(Apply, ResetKeepsOnlyTheLocalPeerAndForgetsKeys) {
  // Held for the direct reads of plug-in state below; addKey() and hasKey() take it again inside.
  qvl::ScopedLock pluginLock(plugin().hipcfgmap_rwlock);
  full(channels({{20, "2001:10::20", 9}}));
  addKey("2001:10::20");
  const auto vlans = plugin().vlan_to_hit;
  plugin().resetConfig();
  EXPECT_EQ(plugin().overlay_config->lookupPeer(int64_t{20}), nullptr);
  EXPECT_NE(plugin().overlay_config->localPeer, nullptr);
  EXPECT_FALSE(hasKey("2001:10::20"));
  EXPECT_EQ(plugin().vlan_to_hit, vlans) << "tables left alone";
}

// The handler's road: a "config" message of type "full" and of a delta.
TEST_F(Apply, ConfigMessagesReachTheModelThroughTheHandler) {
  qvl::ScopedLock pluginLock(plugin().hipcfgmap_rwlock);
  ConfigMsgHandler handler(plugin());
  // The text of channels() becomes the value of "config", so the handler gets the same
  // configuration that full() passes in by hand.
  JsonMessage fullMessage(R"({"msg": "config", "type": "full", "config": )" +
                          channels({{20, "2001:10::20"}}) + "}");
  handler.handle(&fullMessage);
  // Stops the test here if no model was installed, as the lines below dereference it.
  ASSERT_NE(plugin().overlay_config, nullptr);
  EXPECT_NE(plugin().overlay_config->lookupPeer(int64_t{20}), nullptr);
  JsonMessage deltaMessage(
      R"({"msg": "config", "type": "delta", "config": {"peer:20:attributes": {"enabled": false}}})");
  handler.handle(&deltaMessage);
  EXPECT_FALSE(plugin().overlay_config->lookupPeer(int64_t{20})->enabled);
  // A "full" message without a "config" member must not be read as a configuration without peers:
  // peer 20 is still in the model afterwards.
  JsonMessage noConfig(R"({"msg": "config", "type": "full"})");
  handler.handle(&noConfig);
  EXPECT_NE(plugin().overlay_config->lookupPeer(int64_t{20}), nullptr) << "nothing to apply";
}

}  // namespace
