/*
 * Exercises a channel cache from construction to the configure request it sends to the virtual
 * switch: loading, resetting, judging completeness, value lookups and update classification. The
 * fixture points the configuration, state and run folders at temporary ones and owns the
 * subscription tracker, so both outlive a cache made inside a test body. Channel data go straight
 * into the store through put, while the state, the managed flag and the instance id are set by
 * separate calls. In the socket tests the test itself plays the switch by listening in the run
 * folder.
 */
#include "map2/cache/M2Cache.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "map2/cache/CacheTestSupport.h"
#include "map2/cache/M2SubscriptionTracker.h"
#include "support/ManualClock.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "support/TestDaemon.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcClient.h"

namespace {

using M2::CacheInternals;
using M2::M2Cache;
using M2::M2SubscriptionTracker;
using velomar::test::ManualClock;
using velomar::test::readFile;
using velomar::test::ScopedEnv;
using velomar::test::TempDir;

// The part after '#' has to equal the device_id the fixture writes, because the cache builds its
// own channel names from the device's identity. With "dev-9" in that file the same channels become
// "vantor:QTF@61937#dev-9:...".
constexpr char kUidM2Cache[] = "QTF@61937#dev-1";
const std::string kOwnAttributes = std::string("vantor:") + kUidM2Cache + ":attributes";

// A parse failure is reported but does not end the test, since EXPECT continues; the caller still
// gets a hash, so a typing error in a table row shows up with its text.
std::unique_ptr<JsonHash> objM2Cache(const std::string& textM2Cache) {
  std::unique_ptr<JsonHash> h(new JsonHash);
  EXPECT_TRUE(JsonUtil::parse(textM2Cache, *h)) << textM2Cache;
  return h;
}

// Takes ownership and frees the node, which lets a test compare a returned pointer in one
// expression. A null pointer gives "<null>", which cannot be mistaken for a JSON null printed as
// "null".
std::string textM2Cache(const JsonNode* owned) {
  std::unique_ptr<const JsonNode> n(owned);
  return n ? n->toString() : "<null>";
}

// Matches a fragment anywhere in a line, so callers can name the stable part of a message and
// leave out what surrounds it.
bool logged(const std::vector<CapturedLine>& lines, const std::string& part) {
  for (const auto& l : lines) {
    if (l.content.find(part) != std::string::npos) return true;
  }
  return false;
}

// A device of its own: configuration, state and run folders, device id
// "dev-1", the built-in capabilities.
class CacheTest : public ::testing::Test {
 protected:
  // The members are built before this body runs, so the environment already points at the
  // temporary folders when the cached values are dropped and device_id is written. A value cached
  // by an earlier test would otherwise hide the new id.
  CacheTest() {
    DeviceUtils::resetCachedVars();
    config.write("device_id", "dev-1\n");
  }
  ~CacheTest() override { DeviceUtils::resetCachedVars(); }

  // Stores one channel as a full update would.
  void put(M2Cache& c, const std::string& channel, const std::string& data, const std::string& marker = "1") {
    // The parsed object is a temporary that dies at the end of this statement. The default marker
    // "1" is what the reset test later looks for.
    CacheInternals::store(c).update(channel, objM2Cache(data).get(), marker, false);
  }
  // A managed device with peer id 17 and its complete peer channel.
  void makeComplete(M2Cache& c) {
    // put fills the store, so the managed flag and the state are set separately. The channel data
    // satisfy the completeness check as well: own attributes name peer 17, and that peer's channel
    // has a non-empty vantor_uid, with lsi and hit present so that no warning is logged for it.
    c.setManaged(true);
    put(c, kOwnAttributes, R"({"managed":true,"peer_id":17})");
    put(c, "peer:17:attributes", R"({"vantor_uid":"QTF@61937#dev-1","lsi":"1.0.0.17","hit":"2001:10::17"})");
    c.setState(M2::Complete);
  }

  // The folders must be declared before the environment guards that use their paths. Destruction
  // runs in reverse, so the variables are restored before the folders go away.
  TempDir config{"m2cfg"};
  TempDir state{"m2state"};
  TempDir run{"m2run"};
  ScopedEnv configEnv{"QVL_CONFIG_DIR", config.path().c_str()};
  ScopedEnv stateEnv{"QVL_STATE_DIR", state.path().c_str()};
  ScopedEnv runEnv{"QVL_RUN_DIR", run.path().c_str()};
  M2SubscriptionTracker tracker;
};

TEST_F(CacheTest, ConstructionStartsEmptyAndUnmanaged) {
  M2Cache c(&tracker);
  EXPECT_EQ(c.getState(), M2::Initial);
  EXPECT_FALSE(c.isManaged());
  EXPECT_EQ(c.getLocalPeerID(), 0);
  EXPECT_FALSE(c.isForceReload());
  EXPECT_FALSE(c.needRecalcSubscriptions());
  EXPECT_FALSE(c.isDirty());
  EXPECT_EQ(c.getInstanceId(), "");
  EXPECT_TRUE(c.isComplete()) << "an unmanaged device needs nothing from the manager";
  EXPECT_EQ(c.logCacheState(), "initial, subscribed=0, err_count=0");
  // The transient channel names checked below are known without initialize, while the update
  // mappings are not.
  EXPECT_TRUE(c.getUpdateMappings().empty()) << "the lists come with initialize";
  EXPECT_EQ(c.getTransientChannels(),
            (std::set<std::string>{std::string("vantor:") + kUidM2Cache + ":notify",
                                   std::string("vantor:") + kUidM2Cache + ":publish"}));
}

// Each near miss differs from a transient name in one way: another suffix, another device, one
// extra character at the end or at the front. A prefix or substring comparison would accept
// "notify2" or "xvantor".
TEST_F(CacheTest, TransientChannelsAreWholeNames) {
  M2Cache c(&tracker);
  const struct {
    std::string channel;
    bool transient;
  } cases[] = {
      {std::string("vantor:") + kUidM2Cache + ":notify", true},
      {std::string("vantor:") + kUidM2Cache + ":publish", true},
      {std::string("vantor:") + kUidM2Cache + ":attributes", false},
      {"vantor:QTF@61937#other:notify", false},
      {std::string("vantor:") + kUidM2Cache + ":notify2", false},
      {std::string("xvantor:") + kUidM2Cache + ":publish", false},
      {"", false},
  };
  for (const auto& tc : cases) EXPECT_EQ(c.isTransient(tc.channel), tc.transient) << tc.channel;
}

TEST_F(CacheTest, InitializeConsumesTheReloadRequest) {
  M2Cache c(&tracker);
  // A stored channel and a Complete state are set up first, so that the checks after initialize
  // show both being dropped and not merely being absent from the start.
  put(c, "peer:1:attributes", R"({"a":1})");
  c.setState(M2::Complete);
  // The presence of the file is the request; it is empty on purpose.
  state.write("reload_m2_cache", "");

  c.initialize();
  EXPECT_TRUE(c.isForceReload());
  EXPECT_NE(::access(state.file("reload_m2_cache").c_str(), F_OK), 0) << "the request is consumed";
  EXPECT_EQ(c.getState(), M2::Initial);
  EXPECT_EQ(CacheInternals::store(c).size(), 0u);
  EXPECT_EQ(c.getUpdateMappings().size(), 56u);

  // Without a new request a second initialize leaves the flag as it was.
  c.initialize();
  EXPECT_TRUE(c.isForceReload());
  c.setForceReload(false);
  c.initialize();
  EXPECT_FALSE(c.isForceReload());

  // A completed cache no longer needs the forced reload.
  c.setForceReload(true);
  c.setState(M2::Complete);
  EXPECT_FALSE(c.isForceReload());
}

// The saved form is a header line with the instance id, followed by one JSON object per line for
// each channel with its marker and data. The rows vary that text and give the state expected after
// load.
TEST_F(CacheTest, LoadTable) {
  const std::string own = kOwnAttributes;
  const std::string header = "{\"instance_id\":\"inst-1\"}\n";
  auto line = [](const std::string& channel, const std::string& data) {
    return "{\"channel\":\"" + channel + "\",\"marker\":\"3\",\"data\":" + data + "}\n";
  };
  const std::string complete =
      header + line(own, R"({"managed":true,"peer_id":17})") +
      line("peer:17:attributes", R"({"vantor_uid":"u17","lsi":"1.0.0.1","hit":"h"})");
  const struct {
    const char* what;
    std::string file;  // "" for no file
    bool loads;
    M2::M2CacheState state;
    bool managed;
    int64_t peerId;
    bool forceReload;
  } cases[] = {
      {"a complete managed device", complete, true, M2::Complete, true, 17, false},
      {"an unmanaged device", header + line(own, R"({"peer_id":4})"), true, M2::Complete, false, 4, false},
      {"managed without its peer channel", header + line(own, R"({"managed":true,"peer_id":17})"), true,
       M2::Updating, true, 17, false},
      {"no file", "", false, M2::Updating, true, 99, true},
      {"a corrupt file", header + "{not json\n", false, M2::Updating, true, 99, true},
      {"a channel line without data", header + "{\"channel\":\"peer:1:attributes\"}\n", false, M2::Updating,
       true, 99, true},
  };
  // The configuration folder is shared by all rows, so the previous row's file is removed first.
  // The row with an empty text then really runs without a file.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    ::unlink(config.file("m2_cache").c_str());
    if (!tc.file.empty()) config.write("m2_cache", tc.file);
    M2Cache c(&tracker);
    c.initialize();
    // Values that no row's file contains are put in place before load. After a failed load 99,
    // true and Updating must survive, whereas a successful one replaces them, for example with
    // peer id 4 and an unmanaged device.
    put(c, "peer:55:attributes", R"({"left":"over"})");
    c.setState(M2::Updating);
    c.setManaged(true);
    c.setLocalPeerID(99);
    c.setForceReload(true);

    c.load();
    EXPECT_EQ(c.getState(), tc.state);
    EXPECT_EQ(c.isManaged(), tc.managed);
    EXPECT_EQ(c.getLocalPeerID(), tc.peerId);
    // A successful load drops the forced reload even if the cache is still incomplete: the row
    // without its peer channel ends in Updating with the flag false.
    EXPECT_EQ(c.isForceReload(), tc.forceReload);
    EXPECT_FALSE(c.keyExists("peer:55:attributes", "left")) << "what was collected is dropped";
    // The header of the corrupt file is valid and names inst-1, yet the id stays empty, so a load
    // that fails halfway must not keep what it had read until then.
    EXPECT_EQ(c.getInstanceId(), tc.loads ? "inst-1" : "");
    if (tc.loads) {
      EXPECT_EQ(c.getMarker(own, "inst-1"), "3");
    }
  }
}

TEST_F(CacheTest, ReloadReturnsToTheSavedFile) {
  M2Cache c(&tracker);
  c.initialize();
  makeComplete(c);
  c.setInstanceId("inst-1");
  c.save(true);
  ASSERT_FALSE(c.isDirty());

  // One saved channel is altered and one is added after the save. Reloading has to undo both,
  // which a merge of the file into the store would not do for peer 30.
  put(c, "peer:17:attributes", R"({"vantor_uid":"changed"})");
  put(c, "peer:30:attributes", R"({"lsi":"1.0.0.30"})");
  c.reset("inst-1");
  c.reload();
  EXPECT_EQ(c.getState(), M2::Complete);
  EXPECT_EQ(c.getStringValue("peer:17:attributes", "vantor_uid"), "QTF@61937#dev-1");
  EXPECT_FALSE(c.keyExists("peer:30:attributes", "lsi"));
}

TEST_F(CacheTest, ClearForgetsEverything) {
  M2Cache c(&tracker);
  makeComplete(c);
  c.setInstanceId("inst-1");
  c.setRecalcSubscriptions(true);
  c.clear();
  EXPECT_EQ(c.getState(), M2::Initial);
  EXPECT_FALSE(c.isManaged());
  EXPECT_EQ(c.getLocalPeerID(), 0);
  EXPECT_EQ(c.getInstanceId(), "");
  EXPECT_FALSE(c.needRecalcSubscriptions());
  EXPECT_EQ(CacheInternals::store(c).size(), 0u);
}

// A marker says how far a channel has been received from one instance, so it survives a reset to
// the same instance and is emptied for another. An HA secondary loses its markers even for the
// same instance, while the instance id itself is kept. In all cases the channels become stale but
// their values remain readable.
TEST_F(CacheTest, ResetKeepsMarkersOfTheSameInstance) {
  const struct {
    const char* what;
    const char* instance;
    bool secondary;
    const char* marker;  // of peer:17 afterwards
    const char* instanceAfter;
  } cases[] = {
      {"the same instance", "inst-1", false, "1", "inst-1"},
      {"another instance", "inst-2", false, "", "inst-2"},
      {"the same instance on an HA secondary", "inst-1", true, "", "inst-1"},
      {"no instance", "", false, "", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    M2Cache c(&tracker);
    makeComplete(c);
    c.setInstanceId("inst-1");
    c.setRecalcSubscriptions(true);
    // Must come before reset, because the role changes what reset does with the markers.
    if (tc.secondary) CacheInternals::makeHASecondary(c);

    c.reset(tc.instance);
    EXPECT_EQ(c.getInstanceId(), tc.instanceAfter);
    EXPECT_EQ(CacheInternals::store(c).getMarker("peer:17:attributes"), tc.marker);
    EXPECT_TRUE(c.isStale("peer:17:attributes"));
    EXPECT_TRUE(c.isStale(kOwnAttributes));
    EXPECT_EQ(c.getState(), M2::Initial);
    EXPECT_FALSE(c.needRecalcSubscriptions());
    EXPECT_EQ(c.getStringValue("peer:17:attributes", "lsi"), "1.0.0.17")
        << "the data stay while resubscribing";
  }
}

// A marker is handed out when the instance asked for equals the cache's own and is not empty. The
// marker is stored before the instance id is set here, and setting the id leaves it in place.
TEST_F(CacheTest, MarkersBelongToTheirInstance) {
  M2Cache c(&tracker);
  put(c, "peer:3:attributes", R"({"a":1})", "12-x");
  c.setInstanceId("inst-1");
  EXPECT_EQ(c.getMarker("peer:3:attributes", "inst-1"), "12-x");
  EXPECT_EQ(c.getMarker("peer:3:attributes", "inst-2"), "");
  EXPECT_EQ(c.getMarker("peer:3:attributes", ""), "");
  EXPECT_EQ(c.getMarker("peer:4:attributes", "inst-1"), "");
  EXPECT_FALSE(c.isStale("peer:3:attributes"));
  EXPECT_FALSE(c.isStale("peer:4:attributes")) << "a channel not held is not stale";
  c.setStale();
  EXPECT_TRUE(c.isStale("peer:3:attributes"));
}

// Completeness matters for a managed device: it needs its own peer_id, as a number or as numeric
// text, and the channel of that peer with a non-empty vantor_uid. A missing lsi or hit is worth a
// warning but does not make the cache incomplete. The managed flag comes from the row's bool, not
// from the "managed" key in the stored data.
TEST_F(CacheTest, CheckCompleteTable) {
  const std::string own = kOwnAttributes;
  const struct {
    const char* what;
    bool managed;
    std::vector<std::pair<std::string, std::string>> channels;
    bool complete;
    const char* reason;   // the end of logCacheState, "" for none
    const char* warning;  // a warning that must be logged, or null
  } cases[] = {
      {"unmanaged, empty store", false, {}, true, "", nullptr},
      {"unmanaged, incomplete data", false, {{own, R"({"name":"x"})"}}, true, "", nullptr},
      {"managed without peer_id",
       true,
       {{own, R"({"managed":true})"}},
       false,
       ", Missing Local peer_id in vantor::attributes",
       "M2 cache incomplete (missing local peer_id)"},
      {"peer 17 without its channel",
       true,
       {{own, R"({"peer_id":17})"}},
       false,
       ", Missing channel: peer:17:attributes",
       "M2 cache incomplete (missing local peer attributes channel data)"},
      {"peer 17 with an empty vantor_uid",
       true,
       {{own, R"({"peer_id":17})"}, {"peer:17:attributes", R"({"vantor_uid":""})"}},
       false,
       ", Missing channel: peer:17:attributes",
       nullptr},
      {"peer_id as text",
       true,
       {{own, R"({"peer_id":"17"})"}, {"peer:17:attributes", R"({"vantor_uid":"u"})"}},
       true,
       "",
       nullptr},
      {"a peer channel without lsi",
       true,
       {{own, R"({"peer_id":17})"},
        {"peer:17:attributes", R"({"vantor_uid":"u","lsi":"1.0.0.1","hit":"h"})"},
        {"peer:3:attributes", R"({"vantor_uid":"u3","hit":"h3"})"}},
       true,
       "",
       "No LSI found in cache: channel=peer:3:attributes"},
      {"the local peer without hit",
       true,
       {{own, R"({"peer_id":17})"}, {"peer:17:attributes", R"({"vantor_uid":"u","lsi":"1.0.0.1"})"}},
       true,
       "",
       "No HIT found in cache: channel=peer:17:attributes"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    M2Cache c(&tracker);
    c.setManaged(tc.managed);
    for (const auto& [channel, data] : tc.channels) put(c, channel, data);
    // The capture starts after the channels are stored, so the lines come from the completeness
    // check and the state text.
    GlobalCapture log;
    // This call has to precede logCacheState, whose text ends with the reason found by the check.
    EXPECT_EQ(c.isComplete(), tc.complete);
    EXPECT_EQ(c.logCacheState(), std::string("initial, subscribed=0, err_count=0") + tc.reason);
    if (tc.warning != nullptr) {
      std::string all;
      for (const auto& l : log.lines) all += l.content + "\n";
      EXPECT_TRUE(logged(log.lines, tc.warning)) << tc.warning << "\n" << all;
    }
  }
}

// The number in brackets counts failures of one channel, while err_count counts failed channels.
// Peer 9 fails twice and the device group once, giving err_count=2 and not 3. The channels are
// listed in name order, not in the order they failed.
TEST_F(CacheTest, LogCacheStateNamesFailedChannels) {
  tracker.setSubscriptionStatus("system::attributes", M2::Subscribed);
  tracker.setSubscriptionStatus(kOwnAttributes, M2::Subscribed);
  tracker.setSubscriptionStatus("peer:9:attributes", M2::NotAllowed);
  tracker.setSubscriptionStatus("peer:9:attributes", M2::Resend);
  tracker.setSubscriptionStatus("device_group:4:attributes", M2::Resend);
  M2Cache c(&tracker);
  c.setManaged(true);
  // The result is not needed; the call makes the cache work out the reason that the state text
  // then shows. After the device becomes unmanaged a second call clears that reason.
  c.isComplete();
  c.setState(M2::Updating);
  EXPECT_EQ(
      c.logCacheState(),
      "updating, subscribed=2, err_count=2, channels=device_group:4:attributes[1],peer:9:attributes[2], "
      "Missing Local peer_id in vantor::attributes");
  c.setManaged(false);
  c.isComplete();
  c.setState(M2::Complete);
  EXPECT_EQ(
      c.logCacheState(),
      "complete, subscribed=2, err_count=2, channels=device_group:4:attributes[1],peer:9:attributes[2]");
}

// The accessors differ in how they report a failed lookup, and callers depend on the difference.
// getIntValue gives -1 for a missing key or a wrong type but 0 for a channel that is not held;
// getLongValue gives no value in both cases; the string and bool forms give "" and false.
TEST_F(CacheTest, ValueAccessors) {
  M2Cache c(&tracker);
  // The value of "big" is 2^32, one more than 32 unsigned bits can hold, so a read through a
  // narrower type would lose it.
  put(c, "peer:1:attributes",
      R"({"n":7,"big":4294967296,"s":"text","b":true,"o":{"k":"v","in":{"x":1}},"a":[1,"two"],"z":null})");
  const std::string p = "peer:1:attributes";
  const std::string none = "peer:2:attributes";

  EXPECT_EQ(c.getIntValue(p, "n"), 7);
  EXPECT_EQ(c.getIntValue(p, "missing"), -1);
  EXPECT_EQ(c.getIntValue(p, "s"), -1);
  EXPECT_EQ(c.getIntValue(none, "n"), 0);
  EXPECT_EQ(c.getLongValue(p, "big"), 4294967296L);
  EXPECT_FALSE(c.getLongValue(p, "s").has_value());
  EXPECT_FALSE(c.getLongValue(none, "big").has_value());
  EXPECT_EQ(c.getStringValue(p, "s"), "text");
  EXPECT_EQ(c.getStringValue(p, "n"), "");
  EXPECT_EQ(c.getStringValue(none, "s"), "");
  EXPECT_TRUE(c.getBoolValue(p, "b"));
  EXPECT_FALSE(c.getBoolValue(p, "s"));
  EXPECT_FALSE(c.getBoolValue(none, "b"));
  EXPECT_EQ(c.getValue(p, "n"), "7");
  EXPECT_EQ(c.getValue(p, "b"), "true");
  // A JSON null counts as a present value: it is printed as "null" and keyExists is true for it.
  // Objects have no scalar text and give "".
  EXPECT_EQ(c.getValue(p, "z"), "null");
  EXPECT_EQ(c.getValue(p, "o"), "");
  EXPECT_EQ(c.getValue(none, "n"), "");
  EXPECT_TRUE(c.keyExists(p, "z"));
  EXPECT_FALSE(c.keyExists(p, "y"));
  EXPECT_FALSE(c.keyExists(none, "n"));

  EXPECT_EQ(textM2Cache(c.get(p, "o", "k")), "\"v\"");
  EXPECT_EQ(textM2Cache(c.get(p, "o", "in")), "{\"x\":1}");
  // An empty third argument asks for the whole value under the key, whatever its type; further
  // below the same form returns an array.
  EXPECT_EQ(textM2Cache(c.get(p, "o", "")), R"({"in":{"x":1},"k":"v"})");
  EXPECT_EQ(textM2Cache(c.get(p, "o", "nope")), "<null>");
  EXPECT_EQ(textM2Cache(c.get(none, "o", "")), "<null>");
  EXPECT_EQ(textM2Cache(c.getObjectValue(p, "o")), R"({"in":{"x":1},"k":"v"})");
  EXPECT_EQ(textM2Cache(c.getObjectValue(p, "a")), "<null>");
  EXPECT_EQ(textM2Cache(c.getArrayValue(p, "a")), "[1,\"two\"]");
  EXPECT_EQ(textM2Cache(c.getArrayValue(p, "o")), "<null>");
  // Asking for a whole channel that is not held yields an empty object and not a null pointer,
  // unlike the lookups of a key above.
  EXPECT_EQ(textM2Cache(c.get(none)), "{}");

  // Every node handed out is the caller's: changing or freeing it leaves the cache alone.
  std::unique_ptr<JsonHash> whole(c.get(p));
  whole->add("n", 8);
  whole->erase("s");
  std::unique_ptr<JsonHash> inner(c.getObjectValue(p, "o"));
  inner->add("k", "changed");
  std::unique_ptr<JsonArray> list(c.getArrayValue(p, "a"));
  list->clear(true);
  std::unique_ptr<JsonNode> node(c.get(p, "o", "in"));
  node->asObject()->add("x", 2);
  EXPECT_EQ(c.getIntValue(p, "n"), 7);
  EXPECT_EQ(c.getStringValue(p, "s"), "text");
  EXPECT_EQ(textM2Cache(c.get(p, "o", "")), R"({"in":{"x":1},"k":"v"})");
  EXPECT_EQ(textM2Cache(c.get(p, "a", "")), "[1,\"two\"]");

  put(c, "peer:9:attributes", R"({"lsi":"1.0.0.9"})");
  put(c, "peer:10:attributes", R"({"hit":"h"})");
  put(c, "overlay:1:attributes", R"({"lsi":"x"})");
  std::set<std::string> lsis;
  // Prefix and suffix select peers 1, 9 and 10. Peers 1 and 10 have no lsi and each contribute "",
  // which the set merges into one entry; the overlay's "x" is left out by the prefix.
  c.collectValues("peer:", ":attributes", "lsi", lsis);
  EXPECT_EQ(lsis, (std::set<std::string>{"", "1.0.0.9"}));
}

// Classification: the rows and their order decide the mask; the mask is
// what later decides storing, deltas, rebuilds and resubscription.
TEST_F(CacheTest, ClassifyUpdateTable) {
  const std::string own = kOwnAttributes;
  const std::string other = "vantor:QTF@61937#dev-2:attributes";
  const struct {
    const char* what;
    std::string channel;
    const char* data;
    bool stale;
    int result;
  } cases[] = {
      // The worked results.
      {"own attributes: managed and routes", own, R"({"managed":true,"routes":[]})", false, 0x240009},
      {"peer: hit and name", "peer:17:attributes", R"({"hit":"h","name":"n"})", false, 0x26000D},
      {"system: keys no row names", "system::attributes", R"({"colour":1,"shape":2})", false, 0x40001},
      {"certificates", "certificates::attributes", R"({"ca":"x","crl":"y"})", false, 0x10000},
      {"stale peer", "peer:17:attributes", R"({"name":"n"})", true, 0x26000D},
      {"stale own attributes", own, R"({"name":"n"})", true, 0x2A6001D},
      {"stale system", "system::attributes", R"({})", true, 0x2AE000D},
      // First match per key, OR across keys.
      {"peer: a listed key takes its own row", "peer:17:attributes", R"({"hit":"h"})", false, 0x26000C},
      {"peer: another key takes the catch-all", "peer:17:attributes", R"({"name":"n"})", false, 0x20001},
      {"peer: lsi and ip_nat", "peer:4:attributes", R"({"lsi":"l","ip_nat":true})", false, 0x6000D},
      {"own attributes: a key no row lists", own, R"({"name":"n"})", false, 0x40001},
      {"another device's attributes like the own", other, R"({"managed":true,"routes":[]})", false, 0x240009},
      {"own attributes: logging", own, R"({"logging":{}})", false, 0x2060001},
      {"own attributes: peer_autoconnect_interval", own, R"({"peer_autoconnect_interval":5})", false,
       0x820001},
      {"own ha", std::string("vantor:") + kUidM2Cache + ":ha", R"({"primary":"p"})", false, 0x240008},
      {"own notify", std::string("vantor:") + kUidM2Cache + ":notify", R"({"m":1})", false, 0x50001},
      {"own publish", std::string("vantor:") + kUidM2Cache + ":publish", R"({"m":1})", false, 0x150001},
      {"system: dirigon_urls always delivered", "system::attributes", R"({"dirigon_urls":[]})", false,
       0xC0001},
      {"a device group", "device_group:7:attributes", R"({"members":[]})", false, 0x26000C},
      {"a relay", "relay:3:attributes", R"({"x":1})", false, 0x220004},
      {"wifi", "wifi:2:attributes", R"({"ssid":"s"})", false, 0x400010},
      {"a channel no row matches", "gadget:1:attributes", R"({"x":1})", false, 0x40001},
      // Empty data.
      {"empty data, fresh", "peer:17:attributes", R"({})", false, 0},
      {"empty data, unknown channel", "gadget:1:things", R"({})", false, 0},
      {"empty data, stale", "peer:17:attributes", R"({})", true, 0x26000D},
      {"stale, no row matches", "gadget:1:attributes", R"({})", true, 0x40001},
  };
  M2Cache c(&tracker);
  c.initialize();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    // The channel must be held before it can be marked stale, and an unmarked row needs a held but
    // fresh channel.
    put(c, tc.channel, R"({"held":1})");
    if (tc.stale) CacheInternals::store(c).setStale(tc.channel);
    EXPECT_EQ(c.classifyUpdate(tc.channel, *objM2Cache(tc.data)), tc.result);
    // Several rows use the same channel, so it is removed to keep a stale mark from reaching the
    // next row.
    CacheInternals::store(c).deleteChannel(tc.channel);
  }
  // A channel the cache does not hold is not stale.
  EXPECT_EQ(c.classifyUpdate("peer:99:attributes", *objM2Cache("{}")), 0);
}

// Guards the table against edits that break first-match order. If the peer catch-all stood before
// the "hit" row, "hit" would give 0x20001 and lose the bits of 0x26000C.
TEST_F(CacheTest, ClassificationTableShape) {
  M2Cache c(&tracker);
  c.initialize();
  const std::vector<M2::UpdateMapping> rows = c.getUpdateMappings();
  ASSERT_EQ(rows.size(), 56u);
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].channelType + "|" + rows[i].attribute + "|" + rows[i].key);
    EXPECT_NE(rows[i].updateType, 0);
    EXPECT_EQ(rows[i].updateType & ~M2::kAllUpdateTypes, 0) << "only named bits";
    EXPECT_EQ(rows[i].updateType & M2::UPDATE_ELIMINATE_KEYS, 0) << "no row eliminates keys";
    // Every row can win for some key: no earlier row of the same channel
    // takes the same key or every key.
    for (size_t j = 0; j < i; ++j) {
      // An empty key is the catch-all of its channel, so both an identical key and an empty one
      // further up would make this row unreachable.
      const bool sameChannel =
          rows[j].channelType == rows[i].channelType && rows[j].attribute == rows[i].attribute;
      EXPECT_FALSE(sameChannel && (rows[j].key.empty() || rows[j].key == rows[i].key))
          << "shadowed by row " << j;
    }
  }
}

TEST_F(CacheTest, ConfigureReplacesTheLists) {
  M2Cache c(&tracker);
  c.initialize();
  const auto mappings = c.getUpdateMappings();
  const auto policy = c.getPolicyExclusions();
  const auto overlay = c.getOverlayExclusions();
  const auto dynamic = c.getDynamicChannelTypes();
  const auto base = c.getBaseChannels();
  const auto haKeys = c.getHALocalKeys();
  // Rebuilding twice more must give the same lists. If the rows were appended instead of replaced,
  // the 56 mappings would grow with each call.
  c.reloadConfig();
  c.configure();
  EXPECT_EQ(c.getUpdateMappings(), mappings);
  EXPECT_EQ(c.getPolicyExclusions(), policy);
  EXPECT_EQ(c.getOverlayExclusions(), overlay);
  EXPECT_EQ(c.getDynamicChannelTypes(), dynamic);
  EXPECT_EQ(c.getBaseChannels(), base);
  EXPECT_EQ(c.getHALocalKeys(), haKeys);

  ASSERT_EQ(policy.size(), 12u);
  // Positions are checked as well as sizes, because the exclusions contain the device's own name
  // and their order is part of the result.
  EXPECT_EQ(policy[3], kOwnAttributes + "/port_stats");
  EXPECT_EQ(policy[9], kOwnAttributes + "/esp_encryption");
  EXPECT_EQ(overlay.size(), 3u);
  EXPECT_EQ(dynamic.size(), 7u);
  EXPECT_EQ(haKeys.size(), 13u);

  // Own names follow the uid at the time of the call.
  config.write("device_id", "dev-9\n");
  // The identity is cached, so writing the file is not enough: it has to be reread before the
  // lists are rebuilt. The update mappings stay equal after the change of id, which shows that
  // their rows do not contain the device's own name.
  DeviceUtils::reloadIdentity();
  c.reloadConfig();
  EXPECT_EQ(c.getPolicyExclusions()[3], "vantor:QTF@61937#dev-9:attributes/port_stats");
  EXPECT_EQ(c.getBaseChannels().count("vantor:QTF@61937#dev-9:policy"), 1u);
  EXPECT_EQ(c.getUpdateMappings(), mappings);
}

// Three channels are expected for any device, and each tested capability adds exactly one more to
// them.
TEST_F(CacheTest, BaseChannelsFollowTheCapabilities) {
  const std::string own = std::string("vantor:") + kUidM2Cache;
  const std::set<std::string> always = {own + ":devices", own + ":policy", "system::attributes"};
  const struct {
    const char* capability;  // null: the built-in set alone
    const char* added;
  } cases[] = {
      {nullptr, nullptr},
      {"ha2.0", "vantor:QTF@61937#dev-1:ha"},
      {"wifi", "wireless::attributes"},
      {"user_auth_url", "auth_providers::attributes"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.capability ? tc.capability : "built-in");
    // Capabilities live outside the cache, so the one added by the previous row must be dropped
    // first. The new one has to be in place before initialize builds the list.
    DeviceUtils::resetCachedVars();
    if (tc.capability != nullptr) DeviceUtils::addCapability(tc.capability, false);
    M2Cache c(&tracker);
    c.initialize();
    std::set<std::string> expected = always;
    if (tc.added != nullptr) expected.insert(tc.added);
    EXPECT_EQ(c.getBaseChannels(), expected);
  }
}

// configure replaces the table while another thread classifies: the lock
// keeps each classification on one whole table.
TEST_F(CacheTest, ClassifyWhileTheListsAreReplaced) {
  M2Cache c(&tracker);
  c.initialize();
  put(c, "peer:17:attributes", R"({"held":1})");
  // The three keys use several rows. A table seen while empty or half filled would miss some of
  // their bits and give something other than 0x26000D.
  const auto data = objM2Cache(R"({"hit":"h","name":"n","lsi":"l"})");
  std::atomic<bool> done{false};
  std::thread reloader([&] {
    while (!done) {
      c.reloadConfig();
      (void)c.isTransient(kOwnAttributes);
    }
  });
  int wrong = 0;
  // The comparison yields 0 or 1, so the sum is the number of wrong masks. The counter belongs to
  // this thread alone; the atomic flag is what the two threads share.
  for (int i = 0; i < 2000; ++i) wrong += c.classifyUpdate("peer:17:attributes", *data) != 0x26000D;
  done = true;
  reloader.join();
  EXPECT_EQ(wrong, 0);
}

// The agent's own JSON-RPC socket, where the virtual switch announces itself.
class VswitchdTest : public CacheTest {
 protected:
  // A notification has no reply, so returning from here does not mean that the daemon has handled
  // it. The tests therefore wait for a log line or for a connection.
  void announce() {
    JsonRpcClient client(daemon.path());
    ASSERT_TRUE(client.connect());
    ASSERT_TRUE(client.sendNotification("vswitchd_starting", ""));
  }
  // Bounded for a loaded machine; ends as soon as the line is there.
  bool waitLogged(GlobalCapture& log, const std::string& part) {
    // 3000 rounds of 10 ms give about 30 seconds. A snapshot is taken each time because the
    // daemon's thread may be adding lines meanwhile.
    for (int i = 0; i < 3000; ++i) {
      if (logged(log.snapshot(), part)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Two sockets share the name velomar.sock: this folder holds the agent's own, to which the
  // announcement is sent, and the run folder holds the switch's. Keeping them in separate folders
  // prevents one from taking the other's place.
  TempDir agent{"m2agent"};
  velomar::test::TestDaemon daemon{agent.file("velomar.sock")};
};

TEST_F(VswitchdTest, AnIncompleteCacheSendsNothing) {
  tracker.setSubscriptionStatus("peer:9:attributes", M2::NotAllowed);
  M2Cache c(&tracker);
  c.initialize();
  c.setManaged(true);
  // Records the missing peer_id, which the expected log line below has to mention.
  c.isComplete();
  // A listener is there, so only the cache's state can keep the request back.
  const int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // string::copy adds no terminator. The structure is zeroed and one byte is held back, so the
  // path still ends in a null byte.
  run.file("velomar.sock").copy(addr.sun_path, sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);

  // Installed before the announcement so that a fast reply from the daemon's thread cannot slip
  // past it.
  GlobalCapture log;
  announce();
  ASSERT_TRUE(
      waitLogged(log, "notify_vswitchd() dropping overlay and policy config update (cache incomplete)"));
  EXPECT_TRUE(
      logged(log.snapshot(),
             "state=initial, subscribed=0, err_count=1, channels=peer:9:attributes[1], Missing Local peer_id "
             "in vantor::attributes"));
  // The daemon has to be stopped before the socket is examined, otherwise a connection could still
  // arrive after the check. The listener does not block, so accept fails at once when nobody is
  // waiting.
  daemon.stop();
  const int accepted = ::accept(listener, nullptr, nullptr);
  EXPECT_LT(accepted, 0) << "nobody connected to the switch";
  ::close(listener);
}

TEST_F(VswitchdTest, NoListenerCannotBeReached) {
  M2Cache c(&tracker);
  c.initialize();
  // The cache is complete here, so the state cannot be what holds the request back; no socket
  // exists in the run folder and the connection itself fails.
  makeComplete(c);
  GlobalCapture log;
  announce();
  ASSERT_TRUE(waitLogged(
      log, "notify_vswitchd() dropping policy and overlay config update (unable to reach vswitchd)"));
  // The daemon is a fixture member and would outlive the cache and the capture, which are locals
  // of this body. Stopping it here ends its use of both before they are destroyed.
  daemon.stop();
}

TEST_F(VswitchdTest, AnnouncementSendsOneConfigureWithThePolicyView) {
  M2Cache c(&tracker);
  c.initialize();
  makeComplete(c);
  // Replaces the own attributes from makeComplete, keeping peer_id so that the cache remains
  // complete. The additions are chosen around the policy view: routes and the wireless channel
  // must be filtered out, the relay channel must pass.
  put(c, kOwnAttributes, R"({"managed":true,"peer_id":17,"routes":["10.1.0.0/16"],"name":"gw"})");
  put(c, "wireless:4:attributes", R"({"band":"5g"})");
  put(c, "relay:3:attributes", R"({"type":"relay"})");
  // A SEQPACKET socket keeps packet boundaries, so one recv returns one packet and its length can
  // be compared with the full packet size.
  const int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  run.file("velomar.sock").copy(addr.sun_path, sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);

  announce();
  // Real-time waits, bounded for a loaded machine.
  pollfd waiting{listener, POLLIN, 0};
  ASSERT_EQ(::poll(&waiting, 1, 30000), 1) << "the switch was not reached";
  // An accepted socket does not inherit the listener's non-blocking mode on Linux, so it is
  // requested again. Without it the later recv that expects nothing more could hang.
  const int conn = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
  ASSERT_GE(conn, 0);
  waiting = {conn, POLLIN, 0};
  ASSERT_EQ(::poll(&waiting, 1, 30000), 1);
  // Whatever else the notification would send is out once the server stopped.
  daemon.stop();
  std::vector<char> packet(JsonRpcCommon::kPacketSize);
  const ssize_t n = ::recv(conn, packet.data(), packet.size(), 0);
  ASSERT_GT(n, 0);
  // A packet shorter than the full size ends the frame, which makes any further data a second
  // request and not the rest of this one.
  ASSERT_LT(n, JsonRpcCommon::kPacketSize) << "one packet holds this view";
  // The sender has closed (0) or has nothing more (EAGAIN).
  EXPECT_LE(::recv(conn, packet.data(), packet.size(), 0), 0) << "one request only";
  EXPECT_LT(::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK), 0) << "one connection only";

  std::unique_ptr<JsonNode> request(JsonUtil::parse(std::string(packet.data(), static_cast<size_t>(n))));
  ASSERT_NE(request, nullptr);
  const JsonHash* r = request->asObject();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->getStringValue("method"), "configure");
  const JsonHash* params = r->getObjectValue("params");
  ASSERT_NE(params, nullptr);
  // The request must carry the same view as getPolicyConfig, compared as text; the checks after it
  // pin down single entries.
  EXPECT_EQ(params->toString(), textM2Cache(c.getPolicyConfig()));
  EXPECT_EQ(params->getObjectValue(kOwnAttributes)->getIntValue("peer_id"), 17);
  EXPECT_FALSE(params->getObjectValue(kOwnAttributes)->contains("routes"));
  EXPECT_FALSE(params->contains("wireless:4:attributes"));
  EXPECT_TRUE(params->contains("relay:3:attributes"));
  ::close(conn);
  ::close(listener);
}

// A switch that accepts and stops reading holds the sender; the cache stays
// usable meanwhile, and the request arrives whole once the switch reads.
TEST_F(CacheTest, ASwitchThatDoesNotReadStallsNoCacheUser) {
  // The sender's waiting goes through this clock, whose count of waits tells the test when the
  // sender has come to a stop. It is installed before the cache is created and therefore removed
  // after it.
  ManualClock clock;
  velomar::test::ScopedClock installed(clock);
  M2Cache c(&tracker);
  c.initialize();
  makeComplete(c);
  // More than the socket takes before its reader reads.
  put(c, "system::attributes", "{\"blob\":\"" + std::string(4 << 20, 'b') + "\"}");

  const int listener = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  run.file("velomar.sock").copy(addr.sun_path, sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);

  std::thread sender([&] { c.notify_vswitchd(); });
  // This listener blocks, so accept returns once the sender thread has connected.
  const int conn = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(conn, 0);
  // The probe must not start before the sender is really held up, or it could succeed without
  // meeting the situation under test. The loop gives up after about 30 seconds.
  for (int i = 0; i < 3000 && clock.waits() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GT(clock.waits(), 0) << "the sender waits for the switch to read";

  // Runs on a thread of its own, so a cache lock held during the send shows as a timeout here and
  // does not freeze the test.
  auto probe = std::async(std::launch::async, [&] {
    return c.getValue(kOwnAttributes, "peer_id") + "|" + std::to_string(c.isComplete());
  });
  const bool answered = probe.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // A failure is noted without leaving the test, because the sender and perhaps the probe can
  // finish only after the packets below have been read.
  EXPECT_TRUE(answered) << "the cache lock is held while sending";

  // The switch reads now: the request arrives whole.
  // A frame ends with its first packet shorter than a full one.
  std::string frame;
  std::vector<char> packet(JsonRpcCommon::kPacketSize);
  for (;;) {
    const ssize_t n = ::recv(conn, packet.data(), packet.size(), 0);
    ASSERT_GT(n, 0);
    frame.append(packet.data(), static_cast<size_t>(n));
    if (n < JsonRpcCommon::kPacketSize) break;
  }
  // Joining has to wait until the frame is read, since the sender cannot finish before that. The
  // probe's text is the peer id, a bar and "1" for a complete cache.
  sender.join();
  EXPECT_EQ(probe.get(), "17|1");
  std::unique_ptr<JsonNode> request(JsonUtil::parse(frame));
  ASSERT_NE(request, nullptr);
  const JsonHash* r = request->asObject();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->getStringValue("method"), "configure");
  EXPECT_EQ(r->getIntValue("id"), 1);
  const JsonHash* params = r->getObjectValue("params");
  ASSERT_NE(params, nullptr);
  EXPECT_EQ(params->getObjectValue("peer:17:attributes")->getStringValue("lsi"), "1.0.0.17");
  // The blob's full length shows that no packet was lost or cut while the sender was held up.
  EXPECT_EQ(params->getObjectValue("system::attributes")->getStringValue("blob").size(), size_t(4 << 20));
  ::close(conn);
  ::close(listener);
}

}  // namespace
