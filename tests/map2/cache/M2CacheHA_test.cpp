// The HA view of the cache: the role from the "ha" channel, updates stored
// by the pair's rules, deltas for the features, the shared HIT and LSI, and
// the encapsulation ids of the peers' HITs.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include "map2/cache/CacheTestSupport.h"
#include "map2/cache/M2Cache.h"

namespace {

using cachetest::CacheFixture;
using cachetest::kUid;
using cachetest::obj;
using cachetest::own;
using M2::CacheInternals;
using M2::M2Cache;

// This uid is also spelled out as a literal in expected deltas and in the ha channels of later
// tests, so a change here has to be made there too.
const std::string kPrimary = "QTF@61937#prim";

// The pair role as the cache reports it. A secondary has the primary's uid and peer id set, a
// primary has only the secondary's peer id, and an unpaired device has three empty strings.
struct Role {
  std::string primaryUid;
  std::string primaryPeer;
  std::string secondaryPeer;
  // The comparison covers all three fields, so a value left over from an earlier role fails a test
  // as surely as a missing one.
  bool operator==(const Role&) const = default;
};

// GoogleTest finds this operator through the type's namespace and uses it to print both roles when
// a comparison fails.
std::ostream& operator<<(std::ostream& out, const Role& r) {
  return out << "{" << r.primaryUid << ", " << r.primaryPeer << ", " << r.secondaryPeer << "}";
}

Role roleOf(const M2Cache& c) {
  return {c.getPrimaryHAUID(), c.getPrimaryHAPeerId(), c.getSecondaryHAPeerId()};
}

// Takes both uids first and then both peer ids. The values go between the quotes unescaped, so
// they must hold no quote or backslash. The peer ids become JSON strings here, while the
// attributes channels carry them as integers.
std::string haChannel(const std::string& primary, const std::string& secondary,
                      const std::string& primaryPeer, const std::string& secondaryPeer) {
  return R"({"ha_uid":"pair-1","primary":")" + primary + R"(","secondary":")" + secondary +
         R"(","primary_peer_id":")" + primaryPeer + R"(","secondary_peer_id":")" + secondaryPeer + "\"}";
}

// Each helper stores the channels first and calls setHAVars last, because the role is worked out
// from what the "ha" channel says at that moment. Their ASSERT_EQ leaves only the helper: on a
// mismatch the failure is recorded, but the calling test runs on.
class HATest : public CacheFixture {
 protected:
  // This device (peer 9) as the secondary of the primary (peer 7).
  void makeSecondary(M2Cache& c) {
    c.initialize();
    // The own hit differs from the one in the primary's update, 2001:10::7, so the update test can
    // tell a kept key from an overwritten one.
    put(c, own("attributes"), R"({"managed":true,"peer_id":9,"hit":"2001:10::9"})");
    put(c, own("ha"), haChannel(kPrimary, kUid, "7", "9"));
    // Has to agree with the peer_id stored above and with the secondary's peer id in the "ha"
    // channel.
    c.setLocalPeerID(9);
    CacheInternals::setHAVars(c);
    ASSERT_EQ(roleOf(c), (Role{kPrimary, "7", ""}));
  }
  // This device (peer 7) as the primary of peer 9.
  void makePrimary(M2Cache& c) {
    c.initialize();
    put(c, own("attributes"), R"({"managed":true,"peer_id":7})");
    // The secondary's uid does not appear in the resulting role; a primary knows its partner only
    // by peer id 9.
    put(c, own("ha"), haChannel(kUid, "QTF@61937#sec", "7", "9"));
    c.setLocalPeerID(7);
    CacheInternals::setHAVars(c);
    ASSERT_EQ(roleOf(c), (Role{"", "", "9"}));
  }
};

// The steps run on one cache and build on each other, so their order matters. "N" can show that a
// role stays only because "P" came before it, and "P-" only because "S" did.
TEST_F(HATest, RoleFollowsTheHAChannel) {
  const struct {
    const char* what;
    // A short code picks the channel content in the loop below; a text that is no code, such as
    // "{}", is stored as it stands.
    const char* ha;  // null: the channel is deleted
    Role expected;
  } steps[] = {
      {"no channel: not paired", nullptr, {}},
      {"named secondary", "S", {kPrimary, "7", ""}},
      {"a new primary peer id", "S8", {kPrimary, "8", ""}},
      {"named primary", "P", {"", "", "9"}},
      {"named primary, the secondary's peer id unchanged", "P", {"", "", "9"}},
      {"named neither: the role stays", "N", {"", "", "9"}},
      {"an empty channel: not paired", "{}", {}},
      {"named secondary again", "S", {kPrimary, "7", ""}},
      {"named primary without the secondary's peer id: still the secondary", "P-", {kPrimary, "7", ""}},
      {"channel deleted", nullptr, {}},
  };
  M2Cache c(&tracker);
  c.initialize();
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    // The null case is mapped to an empty string first, since building a std::string from a null
    // pointer is undefined.
    const std::string which = step.ha == nullptr ? "" : step.ha;
    if (step.ha == nullptr) {
      CacheInternals::store(c).deleteChannel(own("ha"));
    } else if (which == "S") {
      put(c, own("ha"), haChannel(kPrimary, kUid, "7", "9"));
    } else if (which == "S8") {
      // Only the primary's peer id differs from "S", so the step passes only if a device that is
      // already secondary takes over the new id.
      put(c, own("ha"), haChannel(kPrimary, kUid, "8", "9"));
    } else if (which == "P") {
      put(c, own("ha"), haChannel(kUid, "QTF@61937#sec", "7", "9"));
    } else if (which == "P-") {
      // Without the secondary's peer id the change to primary is not made: the role from the step
      // before, {kPrimary, "7", ""}, has to survive whole.
      put(c, own("ha"), haChannel(kUid, "QTF@61937#sec", "7", ""));
    } else if (which == "N") {
      // Neither uid is this device's, and the ids 1 and 2 occur nowhere else, so a role wrongly
      // taken from this channel would show.
      put(c, own("ha"), haChannel("QTF@61937#x", "QTF@61937#y", "1", "2"));
    } else {
      put(c, own("ha"), which);
    }
    CacheInternals::setHAVars(c);
    EXPECT_EQ(roleOf(c), step.expected);
  }
}

// Each case gives a fresh secondary one update and checks the return value and the stored
// channels. The primary's channels are kept under their own name and also copied to the own one.
// For attributes the copy is selective: routes and "ha" come over, while the own hit and peer_id
// stay.
TEST_F(HATest, SecondaryStoresUpdatesByThePairsRules) {
  const std::string primaryAttrs = "vantor:" + kPrimary + ":attributes";
  const struct {
    const char* what;
    std::string channel;
    std::string data;
    // True means the update carries part of a channel. With false it replaces the content: the own
    // attributes case ends without the hit that makeSecondary had stored.
    bool partial;
    // The expected return value, which tells whether content changed. The own ha case expects
    // false because makeSecondary has already stored the same content.
    bool changed;
    std::vector<std::pair<std::string, std::string>> stored;  // channel, data afterwards
  } cases[] = {
      {"the primary's attributes: shared keys copied, own keys kept",
       primaryAttrs,
       R"({"routes":["10.0.0.0/8"],"hit":"2001:10::7","peer_id":7,"ha":{"hit":"2001:10::77"}})",
       false,
       true,
       {{own("attributes"),
         R"({"ha":{"hit":"2001:10::77"},"hit":"2001:10::9","managed":true,"peer_id":9,"routes":["10.0.0.0/8"]})"},
        {primaryAttrs,
         R"({"ha":{"hit":"2001:10::77"},"hit":"2001:10::7","peer_id":7,"routes":["10.0.0.0/8"]})"}}},
      {"the primary's policy: copied whole",
       "vantor:" + kPrimary + ":policy",
       R"({"p1":{"overlay":5}})",
       false,
       true,
       {{own("policy"), R"({"p1":{"overlay":5}})"},
        {"vantor:" + kPrimary + ":policy", R"({"p1":{"overlay":5}})"}}},
      {"the primary's peer channel: shared keys onto the own peer",
       "peer:7:attributes",
       R"({"lsi":"1.0.0.7","overlay_ip":"10.1.1.1"})",
       false,
       true,
       {{"peer:9:attributes", R"({"overlay_ip":"10.1.1.1"})"},
        {"peer:7:attributes", R"({"lsi":"1.0.0.7","overlay_ip":"10.1.1.1"})"}}},
      {"the own policy: ignored", own("policy"), R"({"p2":{}})", false, false, {{own("policy"), "<none>"}}},
      {"the own ha channel: stored",
       own("ha"),
       haChannel(kPrimary, kUid, "7", "9"),
       true,
       false,
       {{own("ha"), R"({"ha_uid":"pair-1","primary":"QTF@61937#prim","primary_peer_id":"7",)"
                    R"("secondary":"QTF@61937#dev-1","secondary_peer_id":"9"})"}}},
      {"the own attributes: only the device's own keys",
       own("attributes"),
       R"({"hostname":"b","routes":["x"],"managed":true,"peer_id":9})",
       false,
       true,
       {{own("attributes"), R"({"hostname":"b","managed":true,"peer_id":9})"}}},
      {"the own peer channel: only the device's own keys",
       "peer:9:attributes",
       R"({"hit":"2001:10::9","overlay_ip":"10.9.9.9"})",
       false,
       true,
       {{"peer:9:attributes", R"({"hit":"2001:10::9"})"}}},
      {"a device group: the primary's peer id becomes the own",
       "device_group:3:attributes",
       R"({"a":{"peer_id":7},"b":{"peer_id":8},"c":{"peer_id":7.0,"x":7},"d":5})",
       false,
       true,
       {{"device_group:3:attributes",
         R"({"a":{"peer_id":9},"b":{"peer_id":8},"c":{"peer_id":9,"x":7},"d":5})"}}},
      {"a relay: every 7 at any depth",
       "relay:4:attributes",
       R"({"group1":[7,8],"relays":[[7],{"n":7}],"other":7,"s":"7","f":7.5})",
       false,
       true,
       {{"relay:4:attributes", R"({"f":7.5,"group1":[9,8],"other":9,"relays":[[9],{"n":9}],"s":"7"})"}}},
      {"another channel: stored as it came",
       "peer:12:attributes",
       R"({"peer_id":7})",
       false,
       true,
       {{"peer:12:attributes", R"({"peer_id":7})"}}},
      {"an invalid name: nothing stored", "peer:12", R"({"a":1})", false, false, {{"peer:12", "<none>"}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    M2Cache c(&tracker);
    // A new cache for each case keeps one update from showing up in the expected content of the
    // next.
    makeSecondary(c);
    EXPECT_EQ(c.updateTransformHA(tc.channel, *obj(tc.data), "m1", tc.partial), tc.changed);
    // Where the primary's channel is copied, both the copy and the original are listed, so losing
    // either one fails the case.
    for (const auto& [channel, data] : tc.stored) EXPECT_EQ(stored(c, channel), data) << channel;
  }
}

// A copy is no update the manager marked: the own channel then carries no
// marker, so its next subscription asks for the whole content.
TEST_F(HATest, CopiesOntoTheOwnChannelsCarryNoMarker) {
  M2Cache c(&tracker);
  makeSecondary(c);
  const std::string primaryAttrs = "vantor:" + kPrimary + ":attributes";
  // The update must count as a change, or no copy would be made and the empty marker checked below
  // would prove nothing.
  ASSERT_TRUE(c.updateTransformHA(primaryAttrs, *obj(R"({"routes":[]})"), "m7", true));
  EXPECT_EQ(CacheInternals::store(c).getMarker(primaryAttrs), "m7");
  EXPECT_EQ(CacheInternals::store(c).getMarker(own("attributes")), "");
  // The marker is new but the content is the same, and the return value follows the content alone.
  EXPECT_FALSE(c.updateTransformHA(primaryAttrs, *obj(R"({"routes":[]})"), "m8", true)) << "nothing new";
}

// Peer ids that are no decimal integers leave nothing to rewrite with: the
// update is stored as it came, with a warning, and the cache goes on.
TEST_F(HATest, SecondaryStoresGroupsUnchangedWhenPeerIdsAreNoIntegers) {
  const struct {
    const char* what;
    // The secondary's peer id is left out in these channels; a device named secondary needs only
    // the primary's.
    const char* ha;
    // Each case spoils one side only: the first two pair a good own id with a bad primary id, the
    // last two do the reverse.
    const char* ownAttributes;
  } cases[] = {
      {"primary peer id not a number",
       R"({"primary":"QTF@61937#prim","secondary":"QTF@61937#dev-1",)"
       R"("primary_peer_id":"seven"})",
       R"({"peer_id":9})"},
      {"primary peer id with a tail",
       R"({"primary":"QTF@61937#prim","secondary":"QTF@61937#dev-1",)"
       R"("primary_peer_id":"7x"})",
       R"({"peer_id":9})"},
      {"own peer id not a number",
       R"({"primary":"QTF@61937#prim","secondary":"QTF@61937#dev-1",)"
       R"("primary_peer_id":"7"})",
       R"({"peer_id":"nine"})"},
      {"own peer id missing",
       R"({"primary":"QTF@61937#prim","secondary":"QTF@61937#dev-1",)"
       R"("primary_peer_id":"7"})",
       R"({"managed":true})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    M2Cache c(&tracker);
    c.initialize();
    put(c, own("attributes"), tc.ownAttributes);
    put(c, own("ha"), tc.ha);
    // Unlike makeSecondary, this set-up makes no setLocalPeerID call, so the attributes channel is
    // the only place the test gives an own peer id.
    CacheInternals::setHAVars(c);
    // Created after the set-up, so that the lines searched below come from the updates.
    GlobalCapture log;
    // Both kinds of channel are tried because each has its own rewriting rule: peer_id alone in a
    // device group, any matching number in a relay.
    for (const char* channel : {"device_group:3:attributes", "relay:4:attributes"}) {
      // Storing without rewriting is still a change of content, so the result is true.
      EXPECT_TRUE(c.updateTransformHA(channel, *obj(R"({"a":{"peer_id":7}})"), "m1", false));
      EXPECT_EQ(stored(c, channel), R"({"a":{"peer_id":7}})");
    }
    bool warned = false;
    // One matching line from either channel is enough.
    for (const auto& l : log.lines) warned |= l.content.find("stored unchanged") != std::string::npos;
    EXPECT_TRUE(warned);
  }
}

// transformHADeltaUpdate edits the delta in place and returns whether the features should see it.
// On a secondary, a delta for the primary's channel is renamed to the own one, and changes to the
// own devices or peer channel are dropped. A primary drops whatever comes for the secondary's
// peer.
TEST_F(HATest, DeltasForTheFeatures) {
  const struct {
    const char* what;
    const char* role;  // "secondary", "primary" or "unpaired"
    std::string channel;
    std::string data;
    // For a dropped delta the test checks only the return value; the content left behind is not
    // compared.
    bool deliver;
    // The two renamed cases differ in detail: the attributes delta loses its peer_id, while the
    // peer:7 delta becomes peer:9 with "peer_id":7 still inside. In both, the primary's hit or lsi
    // stays, although the stored copy leaves such keys out.
    std::string delta;  // afterwards
  } cases[] = {
      {"secondary: the primary's attributes become the own, without its peer id", "secondary",
       "vantor:" + kPrimary + ":attributes", R"({"peer_id":7,"hit":"2001:10::7","routes":[]})", true,
       R"({"vantor:QTF@61937#dev-1:attributes":{"hit":"2001:10::7","routes":[]}})"},
      {"secondary: the primary's peer channel becomes the own, unchanged", "secondary", "peer:7:attributes",
       R"({"peer_id":7,"lsi":"1.0.0.7"})", true, R"({"peer:9:attributes":{"lsi":"1.0.0.7","peer_id":7}})"},
      {"secondary: the own notify is delivered", "secondary", own("notify"), R"({"n":1})", true,
       R"({"vantor:QTF@61937#dev-1:notify":{"n":1}})"},
      {"secondary: the own ha is delivered", "secondary", own("ha"), R"({"n":1})", true,
       R"({"vantor:QTF@61937#dev-1:ha":{"n":1}})"},
      {"secondary: the own devices are dropped", "secondary", own("devices"), R"({"d":1})", false, ""},
      {"secondary: the own peer channel is dropped", "secondary", "peer:9:attributes", R"({"lsi":"x"})",
       false, ""},
      {"secondary: another peer is delivered", "secondary", "peer:12:attributes", R"({"lsi":"x"})", true,
       R"({"peer:12:attributes":{"lsi":"x"}})"},
      {"secondary: a name that does not split is delivered", "secondary", "peer:7", R"({"a":1})", true,
       R"({"peer:7":{"a":1}})"},
      {"primary: the secondary's peer channel is dropped", "primary", "peer:9:attributes", R"({"lsi":"x"})",
       false, ""},
      {"primary: any channel of the secondary's peer is dropped", "primary", "peer:9:keys", R"({"k":1})",
       false, ""},
      {"primary: the own devices are delivered", "primary", own("devices"), R"({"d":1})", true,
       R"({"vantor:QTF@61937#dev-1:devices":{"d":1}})"},
      {"primary: another peer is delivered", "primary", "peer:19:attributes", R"({"a":1})", true,
       R"({"peer:19:attributes":{"a":1}})"},
      {"unpaired: the primary's uid means nothing", "unpaired", "vantor:" + kPrimary + ":attributes",
       R"({"peer_id":7})", true, R"({"vantor:QTF@61937#prim:attributes":{"peer_id":7}})"},
      {"unpaired: the own devices are delivered", "unpaired", own("devices"), R"({"d":1})", true,
       R"({"vantor:QTF@61937#dev-1:devices":{"d":1}})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    M2Cache c(&tracker);
    const std::string role = tc.role;
    if (role == "secondary") {
      makeSecondary(c);
    } else if (role == "primary") {
      makePrimary(c);
    } else {
      // No "ha" channel is stored, so peer id 9 is known but there is no partner, and names of the
      // other device pass through unchanged.
      c.initialize();
      c.setLocalPeerID(9);
    }
    JsonHash delta;
    // release gives up the unique_ptr's ownership, so from here on the node belongs to the delta.
    delta.add(tc.channel, obj(tc.data).release());
    EXPECT_EQ(c.transformHADeltaUpdate(delta, tc.channel), tc.deliver);
    if (tc.deliver) {
      EXPECT_EQ(delta.toString(), tc.delta);
    }
  }
}

// replaceInt walks hashes and lists to any depth, changes the node itself and returns whether it
// replaced anything. It compares by numeric value: 7e0 matches and becomes 9, while the string
// "7", 7.25 and 70 stay.
TEST_F(HATest, ReplaceIntOnEveryKindOfNode) {
  M2Cache c(&tracker);
  const struct {
    const char* json;
    bool replaced;
    const char* after;
  } cases[] = {
      {R"({"a":[1,7,{"b":7}],"c":"7","d":true,"e":null})", true,
       R"({"a":[1,9,{"b":9}],"c":"7","d":true,"e":null})"},
      {R"({"a":[1,2],"b":7.25,"c":70})", false, R"({"a":[1,2],"b":7.25,"c":70})"},
      {R"({"a":7e0})", true, R"({"a":9})"},
      {"{}", false, "{}"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.json);
    std::unique_ptr<JsonHash> node = obj(tc.json);
    EXPECT_EQ(c.replaceInt(node.get(), 7, 9), tc.replaced);
    EXPECT_EQ(node->toString(), tc.after);
  }
  // A null node counts as having nothing to replace.
  EXPECT_FALSE(c.replaceInt(nullptr, 7, 9));
}

// A value under "ha" goes before the peer's own one, key by key: peer 7 shares only its HIT and so
// answers with its own LSI, and peer 8 is the other way round.
TEST_F(HATest, SharedHitAndLsiOfAPeer) {
  M2Cache c(&tracker);
  put(c, "peer:7:attributes", R"({"hit":"2001:10::7","lsi":"1.0.0.7","ha":{"hit":"2001:10::77"}})");
  put(c, "peer:8:attributes", R"({"hit":"2001:10::8","lsi":"1.0.0.8","ha":{"lsi":"1.0.0.88"}})");
  // Values of the wrong type. The shared hit is a number, and the result is empty instead of
  // falling back to the peer's own hit; the numeric lsi gives an empty result as well.
  put(c, "peer:9:attributes", R"({"hit":"2001:10::9","lsi":9,"ha":{"hit":5}})");
  // Here "ha" itself is no hash, so it is passed over and the own hit counts.
  put(c, "peer:10:attributes", R"({"hit":"2001:10::10","ha":"x"})");
  const struct {
    const char* channel;
    // AF_INET6 asks for the HIT and AF_INET for the LSI; 0 is answered like AF_INET.
    uint16_t family;
    const char* expected;
  } cases[] = {
      {"peer:7:attributes", AF_INET6, "2001:10::77"},
      {"peer:7:attributes", AF_INET, "1.0.0.7"},
      {"peer:8:attributes", AF_INET6, "2001:10::8"},
      {"peer:8:attributes", AF_INET, "1.0.0.88"},
      {"peer:8:attributes", 0, "1.0.0.88"},
      {"peer:9:attributes", AF_INET6, ""},
      {"peer:9:attributes", AF_INET, ""},
      {"peer:10:attributes", AF_INET6, "2001:10::10"},
      {"peer:11:attributes", AF_INET6, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.channel) + " " + std::to_string(tc.family));
    EXPECT_EQ(c.getHASafeHIT(tc.channel, tc.family), tc.expected);
  }
}

// Ids are process-wide, so the expectations are relative to the first id
// handed out in this test.
TEST_F(HATest, EncapsulationIdsOfPeerHits) {
  // The peers cover a plain HIT, a shared HIT that replaces the own one, and an IPv4 address,
  // which gets no id. None of the entries already in the stored map belongs to a peer here, and
  // none survives the first run.
  M2Cache c(&tracker);
  put(c, "peer:1:attributes", R"({"hit":"2001:10::a1"})");
  put(c, "peer:2:attributes", R"({"hit":"2001:10::a2","ha":{"hit":"2001:10::a22"}})");
  put(c, "peer:3:attributes", R"({"hit":"2001:10::a3"})");
  put(c, "peer:4:attributes", R"({"hit":"10.0.0.4"})");
  put(c, "local::attributes", R"({"peer_encap_map":{"2001:10::a9":0,"2001:10::a8":5000,"1.2.3.4":7}})");

  CacheInternals::updatePeerHitEncapIdMapping(c, true);
  // The hash from get is owned by this pointer, and map points into it, so map is valid only until
  // all is reset.
  std::unique_ptr<JsonHash> all(CacheInternals::store(c).get("local::attributes"));
  const JsonHash* map = all->getObjectValue("peer_encap_map");
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(map->size(), 3u) << map->toString();
  const int first = map->getIntValue("2001:10::a1");
  EXPECT_GE(first, 2);
  // Peer 2 is entered under its shared HIT a22, not a2, and the ids follow each other in the order
  // of the peers.
  EXPECT_EQ(map->getIntValue("2001:10::a22"), first + 1);
  EXPECT_EQ(map->getIntValue("2001:10::a3"), first + 2);

  // A peer gone and none new: released in memory, the stored map unchanged.
  const std::string before = stored(c, "local::attributes");
  CacheInternals::store(c).deleteChannel("peer:1:attributes");
  CacheInternals::updatePeerHitEncapIdMapping(c, true);
  EXPECT_EQ(stored(c, "local::attributes"), before);

  // A new peer: the lowest free id again marked from the stored map, and the
  // map written without the peer that went.
  put(c, "peer:5:attributes", R"({"hit":"2001:10::a5"})");
  CacheInternals::updatePeerHitEncapIdMapping(c, true);
  all.reset(CacheInternals::store(c).get("local::attributes"));
  map = all->getObjectValue("peer_encap_map");
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(map->size(), 3u) << map->toString();
  EXPECT_FALSE(map->contains("2001:10::a1"));
  // The stored map still listed a1 with the id first, so first to first + 2 all counted as taken
  // and the new peer got first + 3, not the id that peer 1 had given up.
  EXPECT_EQ(map->getIntValue("2001:10::a5"), first + 3);

  // Off a firmware build the stored map is neither read nor written.
  const std::string now = stored(c, "local::attributes");
  put(c, "peer:6:attributes", R"({"hit":"2001:10::a6"})");
  // Peer 6 is new and would change the map if it were written, so equal text shows that this call
  // left it alone.
  c.updatePeerHitEncapIdMapping();
  EXPECT_EQ(stored(c, "local::attributes"), now);
}

}  // namespace
