// The dynamic channels: the set the stored configuration calls for, which
// stored channels count as dynamic, and the purge.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "map2/cache/CacheTestSupport.h"
#include "map2/cache/M2Cache.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/RawJson.h"

namespace {

using cachetest::CacheFixture;
using cachetest::kUid;
using cachetest::own;
using M2::CacheInternals;
using M2::M2Cache;
using Channels = std::vector<std::pair<std::string, std::string>>;
using Names = std::set<std::string>;

// Own attributes of a managed device with peer id 17, plus `more` members.
std::string attrs(const std::string& more = "") {
  // `more` is spliced in after a comma and the closing brace is added here, so it must be bare
  // members without braces or a leading comma. For example `"monitors":[3,"4"]` gives
  // `{"managed":true,"peer_id":17,"monitors":[3,"4"]}`, and an empty `more` gives just the two
  // fixed members.
  return R"({"managed":true,"peer_id":17)" + (more.empty() ? "" : "," + more) + "}";
}

// A device record in group 7 and a policy pairing groups 7 and 9 in
// overlay 5; group 9 as given.
Channels policy79(const std::string& group9) {
  // The own attributes are not among these channels, so a caller has to add them through with(),
  // or nothing would be calculated. Group 7 is local because device d1 lists it under "dg". Its
  // member with peer id 40 is a probe: peer:40 must not turn up in a result where group 7 is the
  // local side and group 9 the remote one.
  return {{own("devices"), R"({"d1":{"dg":[7]}})"},
          {own("policy"), R"({"p1":{"overlay":5,"device_groups":[7,9]}})"},
          {"device_group:9:attributes", group9},
          {"device_group:7:attributes", R"({"m7":{"peer_id":40}})"}};
}

// Works on its own copy of `base` and keeps the order, `more` last. The channels are stored in
// this order, so an entry in `more` for a channel that `base` also names is stored after it. The
// row with two policies relies on this to put its p1 and p2 in place of the policy from policy79.
Channels with(Channels base, const Channels& more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

// A suite name of its own on top of CacheFixture, whose constructor and destructor reset the
// cached device variables. A capability added by the last row of the table below therefore does
// not reach the next test.
class DynamicChannelsTest : public CacheFixture {};

// One row of the table: the channels to store, and the names the calculation must then give. Rows
// are filled by position, so the order of the fields matters, and a row that sets `stale` has to
// spell out `none` and `capability` before it.
struct CalcCase {
  const char* what;
  Channels channels;
  Names expected;     // besides the own peer channel and the base channels
  bool none = false;  // nothing at all is calculated
  // Added to the device before the row's cache is made; null leaves the device as it is after the
  // reset.
  const char* capability = nullptr;
  // Channels marked stale once all of the row's data is stored. The default lets most rows leave
  // the field out.
  std::vector<std::string> stale = {};
};

// Each row fills a fresh cache and compares the whole calculated set, so a channel too many fails
// as much as a missing one. Take the row with local group 7 against group 9: policy p1 gives
// overlay:5, the remote group gives device_group:9, and its members give peer:30 and peer:31.
// Neither device_group:7 nor its member's peer:40 may appear, since the local side of the pair is
// not subscribed.
TEST_F(DynamicChannelsTest, CalculationFollowsTheStoredConfiguration) {
  // The HA rows compare this name and the own one with the "primary" and "secondary" of the own ha
  // channel. A secondary wants four channels of the primary and the primary's peer, here peer:5.
  // If the primary's peer id is missing, none of the five is expected.
  const std::string primary = "QTF@61937#prim";
  // In the first relay row the own id is 17 and the own relays are 3 and 4. Relay 3 lists 17 among
  // its relays, so groups [17,20] and [21] and relays [17,22] give peers 20, 21 and 22. Relay 4
  // lists only 25, so its 23, 24 and 25 stay out. Relay 5 does list 17 but is not one of the own
  // relays, so 26 and 27 stay out too. Number types differ by list: the monitor "4" counts as a
  // string, while the manager relay "26" is skipped.
  const std::vector<CalcCase> cases = {
      {"peer id 17 alone", {{own("attributes"), attrs()}}, {}},
      {"monitors as a number and a string",
       {{own("attributes"), attrs(R"("monitors":[3,"4"])")}},
       {"monitor:3:attributes", "monitor:4:attributes"}},
      {"wifi and relay lists",
       {{own("attributes"), attrs(R"("wifi_configs":[8],"relays":["r1"],"monitors":"x")")}},
       {"wifi:8:attributes", "relay:r1:attributes"}},
      {"local group 7 against group 9: group 9's channel and members only",
       with(policy79(R"({"m1":{"peer_id":30},"m2":{"peer_id":31}})"), {{own("attributes"), attrs()}}),
       {"overlay:5:attributes", "device_group:9:attributes", "peer:30:attributes", "peer:31:attributes"}},
      {"no group lists and no group channels: both groups",
       {{own("attributes"), attrs()},
        {own("devices"), R"({"d1":{"l4_dg":[12]}})"},
        {own("policy"), R"({"p1":{"overlay":5,"device_groups":[7,9]}})"}},
       {"overlay:5:attributes", "device_group:7:attributes", "device_group:9:attributes",
        "l4_rules:12:attributes"}},
      {"no group lists: the stored group holding a local device is local",
       {{own("attributes"), attrs()},
        {own("devices"), R"({"d1":{}})"},
        {own("policy"), R"({"p1":{"overlay":5,"device_groups":[7,9]}})"},
        {"device_group:7:attributes", R"({"d1":{"peer_id":17}})"},
        {"device_group:9:attributes", R"({"m1":{"peer_id":30}})"}},
       {"overlay:5:attributes", "device_group:7:attributes", "device_group:9:attributes",
        "peer:30:attributes"}},
      {"both groups local: each side's members",
       {{own("attributes"), attrs()},
        {own("devices"), R"({"d1":{"dg":[7,9]}})"},
        {own("policy"), R"({"p1":{"overlay":5,"device_groups":[7,9]}})"},
        {"device_group:7:attributes", R"({"m7":{"peer_id":40}})"},
        {"device_group:9:attributes", R"({"m1":{"peer_id":30}})"}},
       {"overlay:5:attributes", "device_group:7:attributes", "device_group:9:attributes",
        "peer:30:attributes", "peer:40:attributes"}},
      {"two policies joining the same groups",
       with(policy79(R"({"m1":{"peer_id":30}})"),
            {{own("attributes"), attrs()},
             {own("policy"),
              R"({"p1":{"overlay":5,"device_groups":[7,9]},"p2":{"overlay":6,"device_groups":[9,7]}})"}}),
       {"overlay:5:attributes", "overlay:6:attributes", "device_group:9:attributes", "peer:30:attributes"}},
      {"a member without peer id runs the bypass step",
       with(policy79(R"({"m1":{"peer_id":30},"host":{"peer_id":null,"hostname":"a.example"}})"),
            {{own("attributes"), attrs(R"("bypass_gateway":50)")}}),
       {"overlay:5:attributes", "device_group:9:attributes", "peer:30:attributes", "peer:50:attributes"}},
      {"bypass gateway: its group of bypass devices is local, and the peers it serves are subscribed",
       {{own("attributes"), attrs(R"("is_bypass_gateway":true,"bypass_peers":[30])")},
        {own("devices"), R"({"d1":{"dg":[1],"ip":"10.99.0.3/32"}})"},
        {own("policy"), R"({"p1":{"overlay":5,"device_groups":[3,2]}})"},
        {"device_group:3:attributes", R"({"b1":{"peer_id":0,"ip":"198.51.100.0/24"}})"},
        {"device_group:2:attributes", R"({"m1":{"peer_id":30,"ip":"10.99.0.1/32"}})"}},
       {"overlay:5:attributes", "device_group:2:attributes", "device_group:3:attributes",
        "peer:30:attributes"}},
      {"members with peer ids only: no bypass step",
       with(policy79(R"({"m1":{"peer_id":30}})"), {{own("attributes"), attrs(R"("bypass_gateway":50)")}}),
       {"overlay:5:attributes", "device_group:9:attributes", "peer:30:attributes"}},
      {"a policy with fewer than two groups names no group",
       {{own("attributes"), attrs()},
        {own("devices"), R"({"d1":{"dg":[7]}})"},
        {own("policy"),
         R"({"p1":{"overlay":5,"device_groups":[7]},"p2":{"overlay":6,"device_groups":[]},)"
         R"("p3":{"overlay":8,"device_groups":["7","9"]},"p4":{"overlay":11,"device_groups":{}}})"}},
       {"overlay:5:attributes", "overlay:6:attributes", "overlay:8:attributes", "overlay:11:attributes"}},
      {"a member whose peer id is not a number names nothing",
       with(policy79(R"({"m1":{"peer_id":"30"},"m2":{"peer_id":[31]},"m3":7,"m4":{"peer_id":32}})"),
            {{own("attributes"), attrs(R"("bypass_gateway":50)")}}),
       {"overlay:5:attributes", "device_group:9:attributes", "peer:32:attributes"}},
      {"relay device: the peers of both groups and of the other relays",
       {{own("attributes"), attrs(R"("relay":true,"relays":[3,4])")},
        {"relay:3:attributes", R"({"group1":[17,20],"group2":[21],"relays":[17,22]})"},
        {"relay:4:attributes", R"({"group1":[23],"group2":[24],"relays":[25]})"},
        {"relay:5:attributes", R"({"group1":[26],"group2":[27],"relays":[17]})"}},
       {"relay:3:attributes", "relay:4:attributes", "peer:20:attributes", "peer:21:attributes",
        "peer:22:attributes"}},
      {"relay device with a used relay lacking a group: the step ends there",
       {{own("attributes"), attrs(R"("relay":true,"relays":[3,4])")},
        {"relay:3:attributes", R"({"group1":[20],"relays":[17]})"},
        {"relay:4:attributes", R"({"group1":[23],"group2":[24],"relays":[17]})"},
        {"system::attributes", R"({"dirigon_hip":true})"}},
       {"relay:3:attributes", "relay:4:attributes"}},
      {"non-relay device: every relay of the used relay channels",
       {{own("attributes"), attrs(R"("relay":false,"relays":[3,4])")},
        {"relay:3:attributes", R"({"group1":[17],"group2":[21],"relays":[22,"23"]})"},
        {"relay:4:attributes", R"({"group1":[17],"group2":[21]})"}},
       {"relay:3:attributes", "relay:4:attributes", "peer:22:attributes", "peer:23:attributes"}},
      {"relay flag not a bool: no relay peers",
       {{own("attributes"), attrs(R"("relay":"false","relays":[3])")},
        {"relay:3:attributes", R"({"relays":[22]})"},
        {"system::attributes", R"({"dirigon_hip":true})"}},
       {"relay:3:attributes"}},
      {"manager relays",
       {{own("attributes"), attrs(R"("relay":false)")},
        {"system::attributes", R"({"dirigon_hip":true,"m2_relays":[25,"26",27]})"}},
       {"peer:-1:attributes", "peer:25:attributes", "peer:27:attributes"}},
      {"manager relays holding the own id",
       {{own("attributes"), attrs(R"("relay":false)")},
        {"system::attributes", R"({"dirigon_hip":true,"m2_relays":[25,17]})"}},
       {"peer:-1:attributes", "instance:clients"}},
      {"manager not over HIP",
       {{own("attributes"), attrs(R"("relay":false)")},
        {"system::attributes", R"({"dirigon_hip":false,"m2_relays":[25]})"}},
       {}},
      {"bypass gateway with regions",
       {{own("attributes"),
         attrs(R"("is_bypass_gateway":true,"bypass_mode":"bypass_gw","regions":[2,1,"x",2])")},
        {"system::attributes", "{}"}},
       {"region:1:attributes", "region:2:attributes"}},
      {"bypass gateway without regions",
       {{own("attributes"), attrs(R"("is_bypass_gateway":true,"bypass_mode":"bypass_gw","regions":[])")}},
       {}},
      {"bypass through one gateway",
       {{own("attributes"),
         attrs(R"("is_bypass_gateway":true,"bypass_mode":"bypass_use","bypass_gateway":44)")}},
       {"peer:44:attributes"}},
      {"bypass through a gateway that is no number",
       {{own("attributes"),
         attrs(R"("is_bypass_gateway":true,"bypass_mode":"bypass_use","bypass_gateway":"44")")}},
       {}},
      {"bypass by region",
       {{own("attributes"),
         attrs(R"("is_bypass_gateway":true,"bypass_mode":"bypass_region","regions":[1,2])")},
        {"system::attributes", R"({"regions":[{"id":2,"bypass_gateway_ids":[31,30]},{"id":3,)"
                               R"("bypass_gateway_ids":[40]},{"id":1,"name":"none"},"x"]})"}},
       {"peer:30:attributes", "peer:31:attributes"}},
      {"bypass by region with an own region that is no number",
       {{own("attributes"),
         attrs(R"("is_bypass_gateway":true,"bypass_mode":"bypass_region","regions":[2,"1"])")},
        {"system::attributes", R"({"regions":[{"id":2,"bypass_gateway_ids":[30]}]})"}},
       {}},
      {"bypass mode of another kind",
       {{own("attributes"), attrs(R"("is_bypass_gateway":true,"bypass_mode":"other","bypass_gateway":44)")}},
       {}},
      {"a bypass gateway without a mode uses no gateway",
       {{own("attributes"), attrs(R"("is_bypass_gateway":true,"bypass_gateway":44)")}},
       {}},
      {"own bypass gateway null: the system's",
       with(policy79(R"({"host":{"peer_id":0}})"), {{own("attributes"), attrs(R"("bypass_gateway":null)")},
                                                    {"system::attributes", R"({"bypass_gateway":60})"}}),
       {"overlay:5:attributes", "device_group:9:attributes", "peer:60:attributes"}},
      {"own bypass gateway wins over the system's",
       with(policy79(R"({"host":{}})"), {{own("attributes"), attrs(R"("bypass_gateway":61)")},
                                         {"system::attributes", R"({"bypass_gateway":60})"}}),
       {"overlay:5:attributes", "device_group:9:attributes", "peer:61:attributes"}},
      {"HA secondary: the primary's channels",
       {{own("attributes"), attrs()},
        {own("ha"),
         R"({"primary":")" + primary +
             R"(","secondary":"QTF@61937#dev-1","primary_peer_id":"5","secondary_peer_id":"17"})"}},
       {"vantor:" + primary + ":attributes", "vantor:" + primary + ":devices",
        "vantor:" + primary + ":policy", "vantor:" + primary + ":monitors", "peer:5:attributes"},
       false,
       "ha2.0"},
      {"HA primary: the secondary's peer",
       {{own("attributes"), attrs()},
        {own("ha"), R"({"primary":"QTF@61937#dev-1","secondary":"QTF@61937#sec","secondary_peer_id":"18"})"}},
       {"peer:18:attributes"},
       false,
       "ha2.0"},
      {"HA secondary without the primary's peer id",
       {{own("attributes"), attrs()},
        {own("ha"), R"({"primary":")" + primary + R"(","secondary":")" + kUid + "\"}"}},
       {},
       false,
       "ha2.0"},
      {"HA channel without the capability",
       {{own("attributes"), attrs()},
        {own("ha"), R"({"primary":"QTF@61937#dev-1","secondary":"QTF@61937#sec","secondary_peer_id":"18"})"}},
       {}},
      {"port mirror source and sink",
       {{own("attributes"), attrs(R"("port_mirror":[{"mode":"source","enabled":true,"src_dg_id":11},)"
                                  R"({"mode":"source","enabled":false,"src_dg_id":12},{"mode":"sink"},)"
                                  R"({"mode":"other","src_dg_id":14},"x"])")},
        {"peer:17:attributes", R"({"port_mirror":{"dest_dg_id":13,"enabled":true}})"}},
       {"device_group:11:attributes", "device_group:13:attributes"}},
      {"port mirror sink named null",
       {{own("attributes"), attrs(R"("port_mirror":[{"mode":"sink","enabled":true}])")},
        {"peer:17:attributes", R"({"port_mirror":{"dest_dg_id":"null","enabled":true}})"}},
       {}},
      {"port mirror sink not enabled",
       {{own("attributes"), attrs(R"("port_mirror":[{"mode":"sink"}])")},
        {"peer:17:attributes", R"({"port_mirror":{"dest_dg_id":13,"enabled":false}})"}},
       {}},
      {"a stale own attributes channel",
       {{own("attributes"), attrs(R"("monitors":[3])")}},
       {},
       true,
       nullptr,
       {own("attributes")}},
      {"no peer id", {{own("attributes"), R"({"managed":true,"monitors":[3]})"}}, {}, true},
      {"not managed", {{own("attributes"), R"({"managed":false,"peer_id":17,"monitors":[3]})"}}, {}, true},
      {"stale policy channel: no policy channels",
       with(policy79(R"({"m1":{"peer_id":30}})"), {{own("attributes"), attrs()}}),
       {},
       false,
       nullptr,
       {own("policy")}},
      {"stale remote group: none of its members",
       with(policy79(R"({"m1":{"peer_id":30}})"), {{own("attributes"), attrs()}}),
       {"overlay:5:attributes", "device_group:9:attributes"},
       false,
       nullptr,
       {"device_group:9:attributes"}},
  };
  for (const CalcCase& tc : cases) {
    SCOPED_TRACE(tc.what);
    // Drops the capability a previous row added. The row with an ha channel but no capability
    // follows rows that add "ha2.0" and expects no HA channels, so it would fail without this. The
    // reset has to come before the row's own capability is added.
    DeviceUtils::resetCachedVars();
    if (tc.capability != nullptr) DeviceUtils::addCapability(tc.capability, false);
    // A new cache for each row, so no channel or stale mark carries over; the fixture's tracker is
    // shared by them all.
    M2Cache c(&tracker);
    c.initialize();
    // The same id as in attrs(). The row without "peer_id" also gets it here and still expects
    // nothing, so an id known to the cache does not stand in for the one missing from the own
    // attributes.
    c.setLocalPeerID(17);
    // In the order of the row, which matters where with() has put a second version of a channel
    // behind the first.
    for (const auto& [channel, data] : tc.channels) put(c, channel, data);
    // The data stays stored and is only marked. The row with stale own attributes has a valid peer
    // id and monitor 3 and yet expects an empty result, and a stale group 9 is still subscribed
    // itself while its member's peer:30 is not.
    for (const std::string& channel : tc.stale) CacheInternals::store(c).setStale(channel);

    Names expected;
    // A row with `none` leaves the set empty: without usable own attributes not even the base
    // channels are calculated.
    if (!tc.none) {
      expected = c.getBaseChannels();
      // The own peer channel follows from the peer id 17 in attrs(), so the rows do not repeat it
      // in `expected`. A row that names peers besides it lists only those.
      expected.insert("peer:17:attributes");
      expected.insert(tc.expected.begin(), tc.expected.end());
    }
    Names subs;
    c.calculateDynamicChannels(subs);
    // Both sides are sets, so neither order nor a channel reached by two routes matters here.
    // Repeated work would go unnoticed, which is why the next test counts log lines instead.
    EXPECT_EQ(subs, expected);
  }
}

// The result is a set and would look the same if group 9 were gone through three times. The test
// makes the work visible through its log line: the group's channel is not stored, so a pass over
// its members reports it as missing.
TEST_F(DynamicChannelsTest, RemoteGroupIsCollectedOncePerCalculation) {
  M2Cache c(&tracker);
  c.initialize();
  put(c, own("attributes"), attrs());
  // Both 7 and 8 are local, which makes 9 the remote side in all three policies, whichever place
  // it has in the pair.
  put(c, own("devices"), R"({"d1":{"dg":[7,8]}})");
  // Group 9 joins both local groups, in three policies; its channel is missing.
  put(c, own("policy"),
      R"({"p1":{"overlay":5,"device_groups":[7,9]},"p2":{"overlay":5,"device_groups":[8,9]},)"
      R"("p3":{"overlay":5,"device_groups":[9,7]}})");
  // Made after the channels are stored, so that the lines counted come from the calculation, and
  // before the call, because it lowers the "map2" source to TRACE for its lifetime.
  cachetest::TraceCapture log;
  Names subs;
  c.calculateDynamicChannels(subs);
  EXPECT_EQ(log.count("missing device group"), 1);
  // A group whose data is missing is still asked for; only its members cannot be named yet.
  EXPECT_EQ(subs.count("device_group:9:attributes"), 1u);
}

// The lists are stored in a packed form, and the calculation should read the numbers from it
// directly. The test first checks that the results are right and then that no list has had its
// nodes made.
TEST_F(DynamicChannelsTest, LongListsOfNumbersAreReadWithoutMakingTheirNodes) {
  M2Cache c(&tracker);
  c.initialize();
  std::string extra;
  // Gives ",100,101,102,100," and so on for 500 numbers. The leading comma lets the text follow a
  // first element, so "dg" becomes [7,100,101,...] and "device_groups" becomes [7,9,100,...].
  for (int i = 0; i < 500; ++i) extra += "," + std::to_string(100 + i % 3);
  put(c, own("attributes"), attrs());
  put(c, own("devices"), R"({"d1":{"dg":[7)" + extra + R"(],"l4_dg":[12)" + extra + "]}}");
  put(c, own("policy"), R"({"p1":{"overlay":5,"device_groups":[7,9)" + extra + "]}}");
  put(c, "device_group:9:attributes", R"({"m1":{"peer_id":30}})");
  Names subs;
  c.calculateDynamicChannels(subs);
  // l4_rules:101 comes from the long tail of "l4_dg", where 101 occurs many times, so it shows
  // that reading goes on past the first element.
  for (const char* want : {"overlay:5:attributes", "device_group:9:attributes", "peer:30:attributes",
                           "l4_rules:12:attributes", "l4_rules:101:attributes"})
    EXPECT_EQ(subs.count(want), 1u) << want;
  EXPECT_EQ(subs.count("device_group:7:attributes"), 0u) << "the local group, joined to a remote one";
  EXPECT_EQ(subs.count("device_group:100:attributes"), 0u) << "only the first two of a policy's groups";
  // Looked at after the calculation on purpose: the nodes would have been made by then if reading
  // needed them.
  const M2::M2MetadataStore& store = CacheInternals::store(c);
  for (const JsonNode* list :
       {store.get(own("devices"), "d1", "dg"), store.get(own("devices"), "d1", "l4_dg"),
        store.get(own("policy"), "p1", "device_groups")}) {
    // An assertion rather than an expectation, because the next lines go through the pointer.
    ASSERT_NE(list, nullptr);
    // A list that was never packed would tell nothing about the reading, so this has to hold
    // before the check on the nodes means anything.
    ASSERT_TRUE(list->asArray()->isPacked());
    EXPECT_FALSE(list->asArray()->nodesMade());
  }
}

// The answer depends on the name and on the `managed` argument. The own policy and the system
// channel are base channels while managed and dynamic otherwise; the own attributes are never
// dynamic, and another device's "vantor" channel is in both states. The calculation can ask for
// l4_rules channels, yet they do not count as dynamic, which is why the purge below leaves one in
// place.
TEST_F(DynamicChannelsTest, WhatCountsAsDynamic) {
  M2Cache c(&tracker);
  c.initialize();
  const struct {
    std::string channel;
    bool managed;
    bool dynamic;
  } cases[] = {
      {"vantor:QTF@61937#other:attributes", true, true},
      {"vantor:QTF@61937#other:attributes", false, true},
      {own("attributes"), true, false},
      {own("attributes"), false, false},
      {own("policy"), true, false},
      {own("policy"), false, true},
      {"system::attributes", true, false},
      {"system::attributes", false, true},
      {"peer:5:attributes", true, true},
      {"device_group:9:attributes", true, true},
      {"overlay:5:attributes", true, true},
      {"monitor:3:attributes", true, true},
      {"region:1:attributes", true, true},
      {"relay:3:attributes", true, true},
      {"wifi:8:attributes", true, true},
      {"peer:5", true, true},
      {"l4_rules:5:attributes", false, false},
      {"instance:clients", false, false},
      {"local::attributes", false, false},
      {"wireless::attributes", false, false},
      {"vantor", false, false},
      {"", false, false},
  };
  for (const auto& tc : cases) {
    // Some names stand in the table twice, once for each state, so the trace has to tell the two
    // apart.
    SCOPED_TRACE(tc.channel + (tc.managed ? " managed" : " unmanaged"));
    EXPECT_EQ(c.isDynamicChannel(tc.channel, tc.managed), tc.dynamic);
  }
}

// The cache is never set to managed here, so the own policy, the own devices and the system
// channel count as dynamic and go. The two sets agree with the unmanaged answers of the table
// above.
TEST_F(DynamicChannelsTest, PurgeOnAnUnmanagedDeviceKeepsOnlyTheOwnChannels) {
  M2Cache c(&tracker);
  c.initialize();
  const Names kept = {own("attributes"), "local::attributes", "l4_rules:5:attributes", "instance:clients"};
  const Names purged = {"peer:5:attributes",    "device_group:9:attributes",
                        "overlay:5:attributes", "monitor:3:attributes",
                        "region:1:attributes",  "relay:3:attributes",
                        "wifi:8:attributes",    "vantor:QTF@61937#other:attributes",
                        own("devices"),         own("policy"),
                        "system::attributes"};
  for (const std::string& name : kept) put(c, name, R"({"k":1})");
  for (const std::string& name : purged) put(c, name, R"({"k":1})");
  // Storing the channels may leave the cache dirty. Saving first and asserting that it is clean
  // means that the flag seen at the end can only come from the purge.
  c.save(true);
  ASSERT_FALSE(c.isDirty());

  // With an empty set of wanted channels, being dynamic is enough for a channel to be removed.
  c.purgeDynamicChannels({});
  Names left;
  for (const auto& [name, channel] : CacheInternals::store(c)) left.insert(name);
  EXPECT_EQ(left, kept);
  EXPECT_TRUE(c.isDirty()) << "a purge is saved with the next update";
}

TEST_F(DynamicChannelsTest, PurgeKeepsWhatIsWantedAndTheBaseChannelsOfAManagedDevice) {
  M2Cache c(&tracker);
  c.initialize();
  // This is what turns the own policy and the system channel into base channels, which stay
  // although the purge below is not told to keep them.
  c.setManaged(true);
  // The names are wrapped in std::string because a braced list in a range-for needs elements of
  // one type, and own() returns a std::string.
  for (const std::string& name :
       {own("attributes"), own("policy"), std::string("system::attributes"), std::string("peer:5:attributes"),
        std::string("peer:6:attributes"), std::string("vantor:QTF@61937#other:policy")})
    put(c, name, "{}");
  // peer:6 is dynamic but wanted, so it stays, while peer:5 and the other device's policy go.
  // peer:7 is wanted but not stored: the purge only removes and must not create it.
  c.purgeDynamicChannels({"peer:6:attributes", "peer:7:attributes"});
  Names left;
  for (const auto& [name, channel] : CacheInternals::store(c)) left.insert(name);
  EXPECT_EQ(left, (Names{own("attributes"), own("policy"), "system::attributes", "peer:6:attributes"}));
}

// The subscription tracker asks without the cache's lock while a reload
// replaces the lists: the answer is always that of one whole list.
TEST_F(DynamicChannelsTest, IsDynamicChannelWhileTheListsAreReplaced) {
  M2Cache c(&tracker);
  c.initialize();
  // Atomic because the reloading thread sets it while this one reads it.
  std::atomic<bool> done{false};
  std::thread reloader([&] {
    for (int i = 0; i < 200; ++i) c.reloadConfig();
    done = true;
  });
  int checks = 0;
  // The reloads may all be over before the first look at `done`; the second condition still forces
  // one round of checks.
  while (!done || checks == 0) {
    // Expectations, not assertions: a failed assertion would return with the thread still
    // joinable, and destroying such a thread ends the program. The three questions cover both
    // states, so a list caught empty or half filled, or the list of the other state, would give a
    // wrong answer.
    EXPECT_TRUE(c.isDynamicChannel("peer:5:attributes", true));
    EXPECT_TRUE(c.isDynamicChannel("system::attributes", false));
    EXPECT_FALSE(c.isDynamicChannel("system::attributes", true));
    ++checks;
  }
  // The thread uses `c` and `done` by reference, so it has to end before they go out of scope.
  reloader.join();
}

// Covers reading by prefix and suffix, and the whole configuration with exclusions. Of the four
// stored channels, peer:6:keys has the right prefix but the wrong suffix, and device_group:9 the
// right suffix but the wrong prefix.
TEST_F(DynamicChannelsTest, QueriesOfTheStore) {
  M2Cache c(&tracker);
  put(c, "peer:5:attributes", R"({"hit":"2001:10::5"})");
  put(c, "peer:6:attributes", R"({"hit":"2001:10::6"})");
  put(c, "peer:6:keys", R"({"k":1})");
  put(c, "device_group:9:attributes", R"({"m":{}})");

  std::map<std::string, std::unique_ptr<JsonNode>> out;
  // An empty object under a name that the query also matches, so that an overwritten entry would
  // show the stored "hit".
  out.emplace("peer:6:attributes", std::make_unique<JsonHash>());
  c.getChannels("peer:", ":attributes", out);
  // Two entries: peer:5 added by the query and peer:6 from before. Asserted, since at() below
  // throws for a name that is not there.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out.at("peer:5:attributes")->toString(), R"({"hit":"2001:10::5"})");
  EXPECT_EQ(out.at("peer:6:attributes")->toString(), "{}") << "an entry already there stays";
  // A copy: changing it leaves the store alone.
  out.at("peer:5:attributes")->asObject()->add("hit", "x");
  EXPECT_EQ(c.getStringValue("peer:5:attributes", "hit"), "2001:10::5");

  std::map<std::string, std::unique_ptr<JsonNode>> all;
  // An empty prefix and suffix match any name, so all four channels come back, peer:6:keys among
  // them.
  c.getChannels("", "", all);
  EXPECT_EQ(all.size(), 4u);

  // The empty part between the colons matches any id, and the part after the slash names the
  // member to leave out, so "hit" goes from peer:5 as well as peer:6.
  const std::vector<std::string> exclusions = {"peer::attributes/hit"};
  const RawJson config = c.getConfig(&exclusions);
  ASSERT_TRUE(config.isValid());
  // The configuration handed out must have the same text as the store itself writes with the same
  // exclusions.
  EXPECT_EQ(config.toString(), CacheInternals::store(c).toString(&exclusions));
  // "hit" was the sole member. Excluding it empties the channel's object but keeps the channel.
  EXPECT_EQ(config.get("peer:5:attributes")->toString(), "{}");
  EXPECT_EQ(config.get("device_group:9:attributes")->toString(), R"({"m":{}})");
}

}  // namespace
