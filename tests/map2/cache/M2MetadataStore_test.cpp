/*
 * Pins down how M2MetadataStore keeps named channels of JSON data with a marker in memory, mirrors
 * them as rows of the "m2_channels" statistics table, and saves them to a file with one JSON
 * object per line. The usual path is update(), a look at the stored text, flags and row, then
 * save() and sometimes load() into a second store. needSave() ties these together: an update that
 * alters data or marker sets it, a successful save() or load() clears it, and save() writes
 * nothing while it is clear. Each StoreTest gets its own clock, temporary folder and store.
 */
#include "map2/cache/M2MetadataStore.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/ManualClock.h"
#include "support/PrivateMounts.h"
#include "support/Root.h"
#include "support/TempDir.h"
#include "support/Unprivileged.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"
#include "vantor-common/qvl-basic/tmstat/tmstat_singleton.h"

namespace {

using M2::M2ChannelMetadata;
using M2::M2ChannelStats;
using M2::M2MetadataStore;
using velomar::test::ManualClock;
using velomar::test::readFile;
using velomar::test::TempDir;

// Callers mostly pass .get() of this temporary to update(). The hash dies at the end of that
// statement while the stored data is read later, so update() must not keep the pointer. Where a
// channel object takes the hash over, the tests call release() instead.
std::unique_ptr<JsonHash> objM2MetadataStore(const std::string& textM2MetadataStore) {
  std::unique_ptr<JsonHash> h(new JsonHash);
  EXPECT_TRUE(JsonUtil::parse(textM2MetadataStore, *h)) << textM2MetadataStore;
  return h;
}

std::string dataText(const M2MetadataStore& store, const std::string& channel) {
  const M2ChannelMetadata* c = store.findChannel(channel);
  if (c == nullptr) return "<none>";
  std::ostringstream out;
  // With true the text is the bare data object, without the channel name and marker around it.
  c->serializeChannel(out, true, nullptr);
  return out.str();
}

// Takes ownership of the node, so the result of a getAll() or get() that allocates can be passed
// straight in and is freed here.
std::string textM2MetadataStore(JsonNode* owned) {
  std::unique_ptr<JsonNode> n(owned);
  return n->toString();
}

// Rows of "m2_channels" as the statistics query reads them back, by name.
std::map<std::string, M2ChannelStats> publishedRows() {
  tmstat::SubscriptionSegment view = tmstat::Singleton::getSubscriptionSegment("public");
  std::map<std::string, M2ChannelStats> rows;
  EXPECT_TRUE(view.for_each_row<M2ChannelStats>("m2_channels", [&](const M2ChannelStats& r) {
    // A name that fills the field has no terminator, so the length is bounded by the field size.
    // Two channels whose names agree in the stored part would share one key in this map, and the
    // later row would win.
    rows[std::string(r.name, strnlen(r.name, sizeof r.name))] = r;
  }));
  return rows;
}

// The fixture installs its clock for the whole process in SetUp() and takes it out in TearDown().
// GoogleTest runs TearDown() before the members are destroyed, so the global pointer does not
// outlive the clock it points to.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { qvl::setClock(&clock); }
  void TearDown() override { qvl::setClock(nullptr); }
  // A channel name no other test of this process uses.
  std::string unique(const std::string& stem) {
    return stem + ":" + std::to_string(getpid()) + "-" + std::to_string(++serial) + ":attributes";
  }

  // The declaration order matters: path is built from dir and store from path. Destruction runs
  // the other way, so the store goes before the folder that holds its file.
  ManualClock clock;
  TempDir dir{"m2cache"};
  std::string path = dir.file("m2_cache");
  M2MetadataStore store{path};
  int serial = 0;
};

// One update against a stored channel {"a":1,"b":"x"} with marker "5-m",
// saved, so saveNeeded starts clear.
struct UpdateCase {
  const char* what;
  // Runs after the base channel was saved and just before the update under test; it receives the
  // store and the base channel's name.
  std::function<void(M2MetadataStore&, const std::string&)> prepare;
  // When true, the update goes to a fresh name, so the stored text shows that update alone and the
  // base channel plays no part.
  bool newChannel;
  const char* data;
  const char* marker;
  bool partial;
  // The value update() must return. It is separate from saveNeeded, because the two can differ in
  // either direction.
  bool changed;
  const char* stored;
  bool saveNeeded;
  // Counters expected in the row after the update under test. The update that creates a channel
  // counts in neither upd nor noop, which is why the new channel expects 0 and 0.
  uint32_t upd, noop, markerColumn;
};

// The return value follows the data, while needSave() follows what the file would lack. A new
// marker over equal data returns false but needs a save; a forced update with identical data
// returns true but needs none. A full update replaces the whole key set, a partial one merges:
// {"a":1} sent as partial keeps "b", and sent in full it would drop it.
TEST_F(StoreTest, UpdateDecidesWhatChanged) {
  auto none = [](M2MetadataStore&, const std::string&) {};
  const UpdateCase cases[] = {
      {"equal data, same marker", none, false, R"({"b":"x","a":1})", "5-m", false, false,
       R"({"a":1,"b":"x"})", false, 0, 1, 5},
      {"a new marker only", none, false, R"({"a":1,"b":"x"})", "6-m", false, false, R"({"a":1,"b":"x"})",
       true, 0, 1, 6},
      {"full update, one key fewer", none, false, R"({"b":"y"})", "5-m", false, true, R"({"b":"y"})", true, 1,
       0, 5},
      {"full update, other key set", none, false, R"({"a":1,"c":2})", "5-m", false, true, R"({"a":1,"c":2})",
       true, 1, 0, 5},
      {"full update, same keys, a new value", none, false, R"({"a":2,"b":"x"})", "5-m", false, true,
       R"({"a":2,"b":"x"})", true, 1, 0, 5},
      {"partial merge of a new key", none, false, R"({"c":[1,{"d":null}]})", "5-m", true, true,
       R"({"a":1,"b":"x","c":[1,{"d":null}]})", true, 1, 0, 5},
      {"partial, unchanged key", none, false, R"({"a":1})", "5-m", true, false, R"({"a":1,"b":"x"})", false,
       0, 1, 5},
      {"unset removes a member", none, false, R"({"a":{"unset":1}})", "5-m", true, true, R"({"b":"x"})", true,
       1, 0, 5},
      {"unset of an absent member still counts", none, false, R"({"z":{"unset":true}})", "5-m", true, true,
       R"({"a":1,"b":"x"})", true, 1, 0, 5},
      {"FORCE_UPDATE with identical data",
       [](M2MetadataStore& s, const std::string& c) { s.setForceUpdate(c); }, false, R"({"a":1,"b":"x"})",
       "5-m", false, true, R"({"a":1,"b":"x"})", false, 1, 0, 5},
      {"a stale channel confirmed", [](M2MetadataStore& s, const std::string& c) { s.setStale(c); }, false,
       R"({"a":1,"b":"x"})", "5-m", false, false, R"({"a":1,"b":"x"})", false, 0, 1, 5},
      {"a new channel leaves unset members out", none, true, R"({"k":{"unset":true},"v":"1"})", "12x", true,
       true, R"({"v":"1"})", true, 0, 0, 12},
  };
  for (const UpdateCase& tc : cases) {
    SCOPED_TRACE(tc.what);
    const std::string base = unique("peer");
    const std::string target = tc.newChannel ? unique("peer") : base;
    // The creating update returns true. Its marker "5-m" gives the row the number 5, which cases
    // with an unchanged marker expect to find again.
    ASSERT_TRUE(store.update(base, objM2MetadataStore(R"({"a":1,"b":"x"})").get(), "5-m", false));
    // Clears the flag raised by the setup, so that needSave() below reports the effect of the case
    // alone.
    store.save();
    ASSERT_FALSE(store.needSave());
    tc.prepare(store, base);
    // Read before the update because update() clears the flag; it serves the failure message
    // further down.
    const bool wasStale = store.isStale(target);
    EXPECT_EQ(store.update(target, objM2MetadataStore(tc.data).get(), tc.marker, tc.partial), tc.changed);
    EXPECT_EQ(dataText(store, target), tc.stored);
    EXPECT_EQ(store.needSave(), tc.saveNeeded);
    EXPECT_EQ(store.getMarker(target), tc.marker);
    EXPECT_FALSE(store.isStale(target)) << "stale before: " << wasStale;
    // The force flag lasts for one update: the forced case must come out with it cleared, or the
    // next equal update would count as a change again.
    EXPECT_FALSE(store.findChannel(target)->isForceUpdate());
    // operator->() gives the address of the row, so this reference reads the live counters and is
    // valid only while the channel keeps its row.
    const M2ChannelStats& row = *store.findChannel(target)->stats().operator->();
    EXPECT_EQ(row.upd, tc.upd);
    EXPECT_EQ(row.noop, tc.noop);
    EXPECT_EQ(row.marker, tc.markerColumn);
    // The keys column follows the members after the merge, not those sent: {"c":...} merged into a
    // and b gives 3.
    EXPECT_EQ(row.keys, store.findChannel(target)->size());
  }
}

// An empty name is refused without side effects: the result is false, no channel appears and no
// save becomes due.
TEST_F(StoreTest, UpdateNeverStoresANamelessChannel) {
  EXPECT_FALSE(store.update("", objM2MetadataStore(R"({"a":1})").get(), "1", false));
  EXPECT_EQ(store.size(), 0u);
  EXPECT_FALSE(store.needSave());
}

// The marker column takes the marker's leading decimal number.
TEST(MarkerNumberTest, LeadingDecimalDigits) {
  // Reading starts at the first character, so a leading space or minus sign gives 0. Values beyond
  // 32 bits are clamped: 4294967296 becomes 4294967295 and does not wrap to 0.
  const std::pair<const char*, uint32_t> cases[] = {
      {"", 0},
      {"abc", 0},
      {"123abc", 123},
      {"42", 42},
      {" 7", 0},
      {"-3", 0},
      {"007-x", 7},
      {"4294967295", 4294967295u},
      {"4294967296", 4294967295u},
      {"99999999999999999999999", 4294967295u},
  };
  for (const auto& [marker, number] : cases)
    EXPECT_EQ(M2::markerNumber(marker), number) << '"' << marker << '"';
}

TEST_F(StoreTest, RowsReadBackThroughTheStatisticsQuery) {
  tmstat::SubscriptionSegment view = tmstat::Singleton::getSubscriptionSegment("public");
  uint32_t rowSize = 0;
  tmstat_table_row_size(view.getSegment(), "m2_channels", &rowSize);
  // 64 bytes of name, four 4-byte numbers and two 8-byte times: 64 + 16 + 16 = 96, with no
  // padding. Changing a field of the row struct means changing the layout table below as well.
  EXPECT_EQ(rowSize, 96u);
  const tmcol* cols = nullptr;
  unsigned ncols = 0;
  tmstat_table_info(view.getSegment(), "m2_channels", &cols, &ncols);
  // Has to be fatal: the loop below uses the column index on layout, which has seven entries.
  ASSERT_EQ(ncols, 7u);
  const struct {
    const char* name;
    uint32_t size, offset, type;
  } layout[] = {{"name", 64, 0, TMCOL_TYPE_TEXT},     {"marker", 4, 64, TMCOL_TYPE_UNSIGNED},
                {"keys", 4, 68, TMCOL_TYPE_UNSIGNED}, {"upd", 4, 72, TMCOL_TYPE_UNSIGNED},
                {"noop", 4, 76, TMCOL_TYPE_UNSIGNED}, {"subscribed", 8, 80, TMCOL_TYPE_TIME},
                {"last_upd", 8, 88, TMCOL_TYPE_TIME}};
  for (unsigned i = 0; i < ncols; ++i) {
    EXPECT_STREQ(cols[i].name, layout[i].name);
    EXPECT_EQ(cols[i].size, layout[i].size) << layout[i].name;
    EXPECT_EQ(cols[i].offset, layout[i].offset) << layout[i].name;
    EXPECT_EQ(cols[i].type, layout[i].type) << layout[i].name;
    EXPECT_EQ(cols[i].rule, TMCOL_RULE_KEY) << layout[i].name;
  }

  // wallTicks() counts microseconds and the time columns hold seconds. The advance of 5'000'000
  // further down therefore shows up as built + 5.
  const int64_t built = clock.wallTicks() / 1000000;
  const std::string peer = unique("peer");
  // 64 bytes and more fill the field without a terminator.
  const std::string longName = unique(std::string(70, 'L'));
  ASSERT_TRUE(store.update(peer, objM2MetadataStore(R"({"a":1,"b":2})").get(), "81-x", false));
  ASSERT_TRUE(store.update(longName, objM2MetadataStore(R"({})").get(), "", false));
  clock.advance(5'000'000);
  // Traces the counters: merging c makes three keys and upd 1, repeating it makes noop 1, and the
  // same data with marker "83" makes noop 2 while still moving the marker column to 83. The
  // creation itself was not counted.
  EXPECT_TRUE(store.update(peer, objM2MetadataStore(R"({"c":3})").get(), "82", true));
  EXPECT_FALSE(store.update(peer, objM2MetadataStore(R"({"c":3})").get(), "82", true));
  EXPECT_FALSE(store.update(peer, objM2MetadataStore(R"({"c":3})").get(), "83", true));

  std::map<std::string, M2ChannelStats> rows = publishedRows();
  // Checked first because rows[peer] would insert a zeroed row for a missing name and hide the
  // real failure.
  ASSERT_EQ(rows.count(peer), 1u);
  const M2ChannelStats& p = rows[peer];
  EXPECT_EQ(p.marker, 83u);
  EXPECT_EQ(p.keys, 3u);
  EXPECT_EQ(p.upd, 1u);
  EXPECT_EQ(p.noop, 2u);
  EXPECT_EQ(p.subscribed, built);
  EXPECT_EQ(p.last_upd, built + 5);
  const std::string cut = longName.substr(0, 64);
  ASSERT_EQ(rows.count(cut), 1u);
  // This channel was not updated after the clock moved, so its last update is still the time it
  // was created.
  EXPECT_EQ(rows[cut].last_upd, built);
  EXPECT_EQ(rows[cut].keys, 0u);

  // A row goes with its channel: deleted, cleared, or lost in a failed load.
  store.deleteChannel(peer);
  EXPECT_EQ(publishedRows().count(peer), 0u);
  ASSERT_TRUE(store.update(peer, objM2MetadataStore(R"({"a":1})").get(), "1", false));
  store.clear();
  rows = publishedRows();
  EXPECT_EQ(rows.count(peer) + rows.count(cut), 0u);
  ASSERT_TRUE(store.update(peer, objM2MetadataStore(R"({"a":1})").get(), "1", false));
  dir.write("m2_cache", "[]\n");
  // "[]" is valid JSON but no object, so the load fails and also drops the channels held in
  // memory, with their rows.
  EXPECT_FALSE(store.load());
  EXPECT_EQ(publishedRows().count(peer), 0u);
}

// Operations that mark the store as differing from its file, and those that do not.
TEST_F(StoreTest, SaveNeededFollowsWhatTheFileLacks) {
  // Asking for a change that finds nothing to change leaves the flag clear: the same instance id,
  // an unknown channel or a missing member. Stale and force flags are not part of the file.
  // clear() and clearMarkers() do not raise the flag either.
  const struct {
    const char* what;
    std::function<void(M2MetadataStore&)> op;
    bool saveNeeded;
  } cases[] = {
      {"same instance id", [](M2MetadataStore& s) { s.setInstanceId("inst-1"); }, false},
      {"other instance id", [](M2MetadataStore& s) { s.setInstanceId("inst-2"); }, true},
      {"delete a channel", [](M2MetadataStore& s) { s.deleteChannel("c::attributes"); }, true},
      {"delete an unknown channel", [](M2MetadataStore& s) { s.deleteChannel("x::attributes"); }, false},
      {"erase a member", [](M2MetadataStore& s) { EXPECT_TRUE(s.erase("c::attributes", "a")); }, true},
      {"erase a missing member", [](M2MetadataStore& s) { EXPECT_FALSE(s.erase("c::attributes", "z")); },
       false},
      {"erase in an unknown channel", [](M2MetadataStore& s) { EXPECT_FALSE(s.erase("x::attributes", "a")); },
       false},
      {"clear", [](M2MetadataStore& s) { s.clear(); }, false},
      {"clear markers", [](M2MetadataStore& s) { s.clearMarkers(); }, false},
      {"set every channel stale", [](M2MetadataStore& s) { s.setStale(""); }, false},
      {"force an update", [](M2MetadataStore& s) { s.setForceUpdate("c::attributes"); }, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    // A new store for each case keeps one operation's effects out of the next. The file "ops" is
    // shared, but it is not loaded, so what an earlier case left there has no influence.
    M2MetadataStore s(dir.file("ops"));
    s.setInstanceId("inst-1");
    s.update("c::attributes", objM2MetadataStore(R"({"a":1,"b":2})").get(), "9", false);
    s.save();
    ASSERT_FALSE(s.needSave());
    tc.op(s);
    EXPECT_EQ(s.needSave(), tc.saveNeeded);
  }
}

TEST_F(StoreTest, FlagsMarkersAndClear) {
  store.update("a::attributes", objM2MetadataStore(R"({"k":1})").get(), "3", false);
  store.update("b::attributes", objM2MetadataStore(R"({"k":1})").get(), "4", false);
  store.setInstanceId("inst");
  // An empty name addresses every channel at once.
  store.setStale("");
  EXPECT_TRUE(store.isStale("a::attributes"));
  EXPECT_TRUE(store.isStale("b::attributes"));
  // Equal data with an equal marker changes nothing, yet it confirms the channel, and that clears
  // its stale flag.
  store.update("a::attributes", objM2MetadataStore(R"({"k":1})").get(), "3", false);
  EXPECT_FALSE(store.isStale("a::attributes"));
  store.setStale("b::attributes");
  store.setStale("nobody");
  EXPECT_TRUE(store.isStale("b::attributes"));

  // Empties the stored marker text but does not touch the statistics row: "3" reads back as an
  // empty string while the column still says 3.
  store.clearMarkers();
  EXPECT_EQ(store.getMarker("a::attributes"), "");
  EXPECT_EQ(store.findChannel("a::attributes")->stats()->marker, 3u) << "the column stays";

  store.clear();
  EXPECT_EQ(store.size(), 0u);
  // clear() drops the instance id together with the channels.
  EXPECT_EQ(store.getInstanceId(), "");
}

TEST_F(StoreTest, ReadersOfUnknownChannelsAndMembers) {
  store.update(
      "vantor:7:attributes",
      objM2MetadataStore(
          R"({"n":5,"s":"t","b":true,"f":false,"z":null,"o":{"in":{"x":[1]}},"arr":[2,3],"big":9000000000})")
          .get(),
      "1", false);
  const std::string own = "vantor:7:attributes";
  // An unknown channel gives 0 and a missing member gives -1. Both are ordinary ints, so a caller
  // that may meet such stored values needs keyExists() to tell them apart.
  EXPECT_EQ(store.getIntValue("nobody", "n"), 0);
  EXPECT_EQ(store.getIntValue(own, "missing"), -1);
  EXPECT_EQ(store.getIntValue(own, "n"), 5);
  // The long reader returns an optional, so absence is distinct from a stored number. 9000000000
  // exceeds 32 bits and shows that the value is not narrowed on the way.
  EXPECT_FALSE(store.getLongValue("nobody", "big").has_value());
  EXPECT_EQ(store.getLongValue(own, "big"), 9000000000L);
  EXPECT_TRUE(store.isEmpty("nobody"));
  EXPECT_FALSE(store.isEmpty(own));
  EXPECT_FALSE(store.isStale("nobody"));
  EXPECT_FALSE(store.keyExists("nobody", "n"));
  // A member whose value is null still exists.
  EXPECT_TRUE(store.keyExists(own, "z"));
  // Compares addresses: the result is a reference, and for an unknown channel it must refer to the
  // shared constant and not to a local that is gone after the call.
  EXPECT_EQ(&store.getStringValue("nobody", "s"), &JsonUtil::EMPTY_STRING);
  EXPECT_EQ(store.getStringValue(own, "s"), "t");
  EXPECT_FALSE(store.getBoolValue("nobody", "b"));
  EXPECT_TRUE(store.getBoolValue(own, "b"));
  EXPECT_EQ(store.getMarker("nobody"), "");

  // Scalars are rendered as text, null as "null". An object, an array and a missing member all
  // give an empty string, so the result alone does not tell these apart.
  const std::pair<const char*, const char*> values[] = {{"s", "t"},  {"b", "true"},  {"f", "false"},
                                                        {"n", "5"},  {"z", "null"},  {"o", ""},
                                                        {"arr", ""}, {"missing", ""}};
  for (const auto& [key, value] : values) EXPECT_EQ(store.getValue(own, key), value) << key;
  EXPECT_EQ(store.getValue("nobody", "s"), "");

  // The path steps down with slashes, "in/x" being member x of member in. An empty path stands for
  // the member itself, and a path that leads nowhere gives null.
  EXPECT_EQ(store.get(own, "o", "in/x"), store.findChannel(own)->get("o")->dig("in/x"));
  EXPECT_NE(store.get(own, "o", ""), nullptr);
  EXPECT_EQ(store.get(own, "o", "nope"), nullptr);
  EXPECT_EQ(store.get("nobody", "o", ""), nullptr);
  EXPECT_NE(store.getArrayValue(own, "o", "in/x"), nullptr);
  EXPECT_EQ(store.getArrayValue(own, "arr", "")->size(), 2u);
  // A member of another type gives null, just like a missing one, so callers have one check to
  // make.
  EXPECT_EQ(store.getArrayValue(own, "s", ""), nullptr);

  // Copies the caller keeps.
  EXPECT_EQ(textM2MetadataStore(store.get("nobody")), "{}");
  // An unknown channel yields an empty object and not null. Changing n to 6 in the copy leaves 5
  // in the store, so the copy shares nothing with it.
  std::unique_ptr<JsonHash> copy(store.get(own));
  copy->add("n", 6);
  EXPECT_EQ(store.getIntValue(own, "n"), 5);
}

TEST_F(StoreTest, CollectAndSelectByPrefixAndSuffix) {
  store.update("peer:1:attributes", objM2MetadataStore(R"({"name":"a","hit":"h1","x":1})").get(), "1", false);
  store.update("peer:2:attributes", objM2MetadataStore(R"({"name":"b"})").get(), "1", false);
  store.update("peer:3:attributes", objM2MetadataStore(R"({"name":"b","hit":"h3"})").get(), "1", false);
  store.update("peer:1:certificate", objM2MetadataStore(R"({"name":"c"})").get(), "1", false);
  store.update("device:1:attributes", objM2MetadataStore(R"({"name":"d"})").get(), "1", false);

  // Both ends must match: device:1:attributes fails on the prefix and peer:1:certificate on the
  // suffix. An empty prefix, as in the next call, restricts nothing.
  EXPECT_EQ(textM2MetadataStore(store.getAll("peer", "attributes")),
            R"({"peer:1:attributes":{"hit":"h1","name":"a","x":1},"peer:2:attributes":{"name":"b"},)"
            R"("peer:3:attributes":{"hit":"h3","name":"b"}})");
  EXPECT_EQ(textM2MetadataStore(store.getAll("", "certificate")), R"({"peer:1:certificate":{"name":"c"}})");

  std::map<std::string, JsonHash*> out;
  // The map holds bare pointers, so release() hands this hash over to it. The caller deletes what
  // the map holds after collect(), as the loop below does.
  out["peer:2:attributes"] = objM2MetadataStore(R"({"old":1})").release();
  // Copies just the listed keys. A matching channel with none of them still gets an entry: peer:2
  // has neither hit nor x and ends up as "{}".
  store.collect("peer", "attributes", {"hit", "x"}, out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out["peer:1:attributes"]->toString(), R"({"hit":"h1","x":1})");
  EXPECT_EQ(out["peer:2:attributes"]->toString(), "{}") << "an earlier entry is replaced";
  EXPECT_EQ(out["peer:3:attributes"]->toString(), R"({"hit":"h3"})");
  for (auto& [name, h] : out) delete h;

  std::set<std::string> hits{"kept"};
  store.collectValues("peer", "attributes", "hit", hits);
  // peer:2 matches but has no hit member and contributes the empty string. The entry "kept" shows
  // that the set is added to and not replaced.
  EXPECT_EQ(hits, (std::set<std::string>{"", "h1", "h3", "kept"}));
}

TEST_F(StoreTest, ExclusionPatterns) {
  const std::string own = "vantor:7:attributes";
  store.update(own, objM2MetadataStore(R"({"port_stats":[1],"name":"me"})").get(), "1", false);
  store.update("wireless:1:attributes", objM2MetadataStore(R"({"ssid":"w"})").get(), "1", false);
  store.update("wireless::attributes", objM2MetadataStore(R"({"ssid":"v"})").get(), "1", false);
  store.update("wireless:1:config", objM2MetadataStore(R"({"ssid":"c"})").get(), "1", false);
  store.update("peer:5:attributes", objM2MetadataStore(R"({"a":1,"b":2})").get(), "1", false);

  // Channels appear in byte order of their names, which puts "wireless:1:" before "wireless::"
  // because the digit 1 sorts below the colon.
  const std::string all =
      R"({"peer:5:attributes":{"a":1,"b":2},"vantor:7:attributes":{"name":"me","port_stats":[1]},)"
      R"("wireless:1:attributes":{"ssid":"w"},"wireless:1:config":{"ssid":"c"},"wireless::attributes":{"ssid":"v"}})";
  const struct {
    const char* what;
    std::vector<std::string> patterns;
    const char* getAll;
    const char* toString;  // null: the same as getAll
  } cases[] = {
      {"nothing excluded", {}, all.c_str(), nullptr},
      {"every wireless attributes channel",
       {"wireless::attributes/*"},
       R"({"peer:5:attributes":{"a":1,"b":2},"vantor:7:attributes":{"name":"me","port_stats":[1]},)"
       R"("wireless:1:config":{"ssid":"c"}})",
       nullptr},
      {"one member of the own channel",
       {own + "/port_stats"},
       R"({"peer:5:attributes":{"a":1,"b":2},"vantor:7:attributes":{"name":"me"},"wireless:1:attributes":{"ssid":"w"},)"
       R"("wireless:1:config":{"ssid":"c"},"wireless::attributes":{"ssid":"v"}})",
       nullptr},
      {"a middle part and two keys",
       {"peer:5:/a", "peer:5:/b", "::config/nothing"},
       R"({"peer:5:attributes":{},"vantor:7:attributes":{"name":"me","port_stats":[1]},"wireless:1:attributes":{"ssid":"w"},)"
       R"("wireless:1:config":{"ssid":"c"},"wireless::attributes":{"ssid":"v"}})",
       nullptr},
      {"a pattern without a key: dropped in getAll, skipped in toString",
       {"wireless:1:"},
       R"({"peer:5:attributes":{"a":1,"b":2},"vantor:7:attributes":{"name":"me","port_stats":[1]},)"
       R"("wireless::attributes":{"ssid":"v"}})",
       all.c_str()},
      {"a star that matches nothing", {"nothing::here/*"}, all.c_str(), nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    EXPECT_EQ(textM2MetadataStore(store.getAll(&tc.patterns)), tc.getAll);
    // Differs from getAll() just for the pattern without a key: toString() skips "wireless:1:" and
    // prints every channel, while getAll() and serialize() leave both wireless:1 channels out.
    EXPECT_EQ(store.toString(&tc.patterns), tc.toString ? tc.toString : tc.getAll);
    std::ostringstream written;
    store.serialize(written, &tc.patterns);
    EXPECT_EQ(written.str(), tc.getAll);
  }
  // A null pattern list acts like an empty one.
  EXPECT_EQ(textM2MetadataStore(store.getAll(nullptr)), all);
  EXPECT_EQ(store.toString(nullptr), all);
  std::ostringstream written;
  store.serialize(written, nullptr);
  EXPECT_EQ(written.str(), all);
}

TEST_F(StoreTest, CacheFileByteForByte) {
  store.setInstanceId("inst \"9\"\\");
  store.update("peer:2:attributes",
               objM2MetadataStore(R"({"z":{"y":1,"b":[true,null,"q"]},"a":"tab\there\u0001/é"})").get(),
               "17-abc", false);
  store.update("peer:10:attributes", objM2MetadataStore(R"({})").get(), "", false);
  // A line break in a name must be written as an escape, because the file holds one record per
  // line and load() would otherwise see two broken ones. The number -1.5e3 keeps its spelling.
  store.update("line\nname::x", objM2MetadataStore(R"({"k":-1.5e3})").get(), "m\"", false);
  ASSERT_TRUE(store.needSave());
  const std::string old = dir.write("m2_cache", "old\n");
  // A hard link names the same file contents, so it reveals whether save() overwrites the old file
  // in place.
  ASSERT_EQ(::link(old.c_str(), dir.file("old-link").c_str()), 0);

  store.save();
  EXPECT_FALSE(store.needSave());
  // The instance line comes first, then the channels in byte order, so peer:10 precedes peer:2.
  // Quotes, backslashes and control characters are escaped, while the slash stays plain and é goes
  // out as its two UTF-8 bytes. Object members are sorted too: z arrives first and is written
  // after a.
  EXPECT_EQ(readFile(path),
            "{\"instance_id\":\"inst \\\"9\\\"\\\\\"}\n"
            "{\"channel\":\"line\\nname::x\",\"marker\":\"m\\\"\",\"data\":{\"k\":-1.5e3}}\n"
            "{\"channel\":\"peer:10:attributes\",\"marker\":\"\",\"data\":{}}\n"
            "{\"channel\":\"peer:2:attributes\",\"marker\":\"17-abc\",\"data\":"
            "{\"a\":\"tab\\there\\u0001/\xc3\xa9\",\"z\":{\"b\":[true,null,\"q\"],\"y\":1}}}\n");
  // peer:2 is the last record, so the text from its start to the end of the file is one line with
  // its line break. A channel's toString() gives that line without the break.
  EXPECT_EQ(store.findChannel("peer:2:attributes")->toString() + "\n",
            readFile(path).substr(readFile(path).rfind("{\"channel\":\"peer:2")));
  // Written beside and moved over: the old file's other name keeps the old bytes.
  EXPECT_EQ(readFile(dir.file("old-link")), "old\n");
  EXPECT_NE(::access(dir.file("m2_cache.tmp").c_str(), F_OK), 0);

  M2MetadataStore again(path);
  ASSERT_TRUE(again.load());
  EXPECT_EQ(again.getInstanceId(), store.getInstanceId());
  EXPECT_EQ(again.toString(nullptr), store.toString(nullptr));
  EXPECT_EQ(again.getMarker("line\nname::x"), "m\"");
  EXPECT_TRUE(again.isStale("peer:2:attributes"));
  EXPECT_FALSE(again.needSave());
}

TEST_F(StoreTest, SaveWritesOnlyWhenNeeded) {
  store.save();
  // access() must fail here: a fresh store has nothing to save and does not even create the file.
  EXPECT_NE(::access(path.c_str(), F_OK), 0) << "nothing to save touches no file";
  store.setInstanceId("i");
  store.save();
  EXPECT_EQ(readFile(path), "{\"instance_id\":\"i\"}\n");
  // The edit makes a needless write visible: if save() ignored its clear flag, this text would be
  // gone.
  dir.write("m2_cache", "changed by hand\n");
  store.save();
  EXPECT_EQ(readFile(path), "changed by hand\n");
}

// The two cases fail at different steps. Without the parent folder the temporary file cannot be
// created; with a folder at the target the temporary file is written, but a file cannot be renamed
// over a directory. In both, needSave() stays set so that a later save() tries again.
TEST_F(StoreTest, SaveFailuresKeepSaveNeeded) {
  GlobalCapture log;
  const struct {
    const char* what;
    std::string path;
    const char* message;
  } cases[] = {
      {"no folder for the temporary file", dir.file("missing/m2_cache"), "cannot save m2_cache"},
      {"a folder where the file goes", dir.file("folder"), "cannot save m2_cache - move error"},
  };
  ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0755), 0);
  dir.write("folder/keep", "x");
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    // One capture serves both cases, so it is emptied to keep the first case's message from
    // satisfying the second.
    log.lines.clear();
    M2MetadataStore s(tc.path);
    s.setInstanceId("i");
    s.save();
    EXPECT_TRUE(s.needSave());
    bool seen = false;
    for (const auto& l : log.lines) seen = seen || l.content.rfind(tc.message, 0) == 0;
    EXPECT_TRUE(seen) << tc.message;
  }
}

// The cache carries the manager's shared key: only its owner may read it,
// also when an older file was readable by everyone.
TEST_F(StoreTest, TheSavedCacheIsReadableByItsOwnerOnly) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::openPathToOthers(path);
  // With the folder open to other users, a refusal has to come from the mode of the file itself.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  for (const bool olderFile : {false, true}) {
    SCOPED_TRACE(olderFile ? "over a file readable by all" : "new file");
    if (olderFile) {
      dir.write("m2_cache", "old\n");
      // The older file's 0644 must not carry over: the file that replaces it has to bring its own
      // mode.
      ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    }
    store.update(unique("vantor"), objM2MetadataStore(R"({"shared_vantor_key":"s3cret"})").get(),
                 std::to_string(serial), false);
    store.save();
    ASSERT_NE(readFile(path).find("s3cret"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask 07777 also covers the setuid, setgid and sticky bits, so exactly 0600 is accepted.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_FALSE(velomar::test::readableByNobody(path));
  }
}

// A full disk: the write fails after the temporary file was opened.
TEST(StoreFullDiskTest, AFullDiskKeepsTheSavedFile) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::runInPrivateMounts([] {
    TempDir dir("m2full");
    // The mount gives the folder a disk of 16 KiB. The first save fits in it; the blob of 64 *
    // 1024 bytes added later is four times the whole disk, so that save runs out of space.
    ASSERT_EQ(::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=16k"), 0);
    const std::string path = dir.file("m2_cache");
    M2MetadataStore store(path);
    store.setInstanceId("inst");
    store.update("peer:1:attributes", objM2MetadataStore(R"({"a":1})").get(), "1", false);
    store.save();
    const std::string saved = readFile(path);
    ASSERT_FALSE(saved.empty());

    // The hash is still owned here after update(), which receives a plain pointer.
    auto big = std::make_unique<JsonHash>();
    big->add("blob", std::string(64 * 1024, 'b'));
    store.update("peer:2:attributes", big.get(), "2", false);
    // Capturing starts after the successful save, so the count below covers the two failing ones.
    GlobalCapture log;
    store.save();
    EXPECT_TRUE(store.needSave());
    // The full content goes to the temporary file first, so a failed write leaves the previous
    // file as it was, byte for byte.
    EXPECT_EQ(readFile(path), saved);
    EXPECT_NE(::access((path + ".tmp").c_str(), F_OK), 0) << "the cut file is removed";
    // Tried again: the failure is not logged as an error each time.
    store.save();
    EXPECT_TRUE(store.needSave());
    int errors = 0;
    for (const auto& l : log.lines)
      errors += l.level == QVL_LOGLEVEL_ERROR && l.content.rfind("cannot save m2_cache", 0) == 0;
    // Two saves failed and one error was logged. The repeat must not raise another, or a disk that
    // stays full would flood the log.
    EXPECT_EQ(errors, 1);

    // Once there is room the next save goes through.
    store.deleteChannel("peer:2:attributes");
    store.save();
    EXPECT_FALSE(store.needSave());
    // Loading into a second store proves that the file on disk is complete, which needSave() alone
    // would not show.
    M2MetadataStore again(path);
    ASSERT_TRUE(again.load());
    EXPECT_EQ(again.toString(nullptr), store.toString(nullptr));
    ::umount(dir.path().c_str());
  });
}

// One file text and the state expected after loading it into a store that already has the id
// "before" and the channel pre::x.
struct LoadCase {
  const char* what;
  const char* file;
  bool ok;
  const char* instanceId;
  const char* channels;  // toString(nullptr) after the load
  const char* message;   // error logged, or null
};

// The first non-empty line is taken as the instance line whatever it holds, and later ones as
// channels. A channel already in the store wins over the file, and so does the first of two lines
// with one name. A failure empties the store altogether: with 42 on the third line, the good a::x
// before it, pre::x and the id are all gone.
TEST_F(StoreTest, LoadRules) {
  const char* corrupt = "M2MetadataStore::load(): metadata store is corrupt - cancelling load";
  const char* noName = "M2MetadataStore::load(): empty metadata channel name or data - cancelling load";
  const LoadCase cases[] = {
      {"channels added to what the store holds",
       "{\"instance_id\":\"i1\",\"other\":1}\n{\"channel\":\"a::x\",\"marker\":\"3\",\"data\":{\"k\":1},"
       "\"more\":2}\n",
       true, "i1", R"({"a::x":{"k":1},"pre::x":{"p":1}})", nullptr},
      {"empty lines anywhere", "\n\n{\"instance_id\":\"i2\"}\n\n{\"channel\":\"a::x\",\"data\":{}}\n\n", true,
       "i2", R"({"a::x":{},"pre::x":{"p":1}})", nullptr},
      {"only empty lines keep the instance id", "\n\n\n", true, "before", R"({"pre::x":{"p":1}})", nullptr},
      {"an empty file", "", true, "before", R"({"pre::x":{"p":1}})", nullptr},
      {"no instance id string", "{\"instance_id\":5}\n", true, "", R"({"pre::x":{"p":1}})", nullptr},
      {"two lines of one channel: the first stays",
       "{}\n{\"channel\":\"a::x\",\"data\":{\"v\":1}}\n{\"channel\":\"a::x\",\"data\":{\"v\":2}}\n", true, "",
       R"({"a::x":{"v":1},"pre::x":{"p":1}})", nullptr},
      {"a stored channel is kept", "{}\n{\"channel\":\"pre::x\",\"data\":{\"p\":2}}\n", true, "",
       R"({"pre::x":{"p":1}})", nullptr},
      {"a channel line first is read as the instance line",
       "{\"channel\":\"a::x\",\"marker\":\"1\",\"data\":{\"v\":1}}\n", true, "", R"({"pre::x":{"p":1}})",
       nullptr},
      {"unset values in the file are not stored",
       "{}\n{\"channel\":\"a::x\",\"data\":{\"u\":{\"unset\":1},\"v\":1}}\n", true, "",
       R"({"a::x":{"v":1},"pre::x":{"p":1}})", nullptr},
      {"first line an array", "[]\n", false, "", "{}", corrupt},
      {"first line cut", "{\n", false, "", "{}", corrupt},
      {"a line of spaces", "{}\n   \n", false, "", "{}", corrupt},
      {"a channel line that is no object", "{}\n{\"channel\":\"a::x\",\"data\":{}}\n42\n", false, "", "{}",
       corrupt},
      {"a channel without a name", "{}\n{\"channel\":\"\",\"data\":{}}\n", false, "", "{}", noName},
      {"a channel name that is no string", "{}\n{\"channel\":7,\"data\":{}}\n", false, "", "{}", noName},
      {"no data", "{}\n{\"channel\":\"a::x\",\"marker\":\"1\"}\n", false, "", "{}", noName},
      {"data that is no object", "{}\n{\"channel\":\"a::x\",\"data\":[1]}\n", false, "", "{}", noName},
  };
  GlobalCapture log;
  for (const LoadCase& tc : cases) {
    SCOPED_TRACE(tc.what);
    log.lines.clear();
    M2MetadataStore s(dir.file("load"));
    s.setInstanceId("before");
    s.update("pre::x", objM2MetadataStore(R"({"p":1})").get(), "", false);
    // The flag must be set before the load, otherwise a successful load clearing it could not be
    // told from one that ignores it.
    ASSERT_TRUE(s.needSave());
    dir.write("load", tc.file);
    EXPECT_EQ(s.load(), tc.ok);
    EXPECT_EQ(s.getInstanceId(), tc.instanceId);
    EXPECT_EQ(s.toString(nullptr), tc.channels);
    // A good load clears it; a failed one leaves it as it was.
    EXPECT_EQ(s.needSave(), !tc.ok);
    bool logged = false;
    // The null check comes first because rfind() needs a real string; cases without a message
    // leave logged false.
    for (const auto& l : log.lines) logged = logged || (tc.message && l.content.rfind(tc.message, 0) == 0);
    EXPECT_EQ(logged, tc.message != nullptr);
  }
  // What a load reads starts stale; a missing marker reads as empty.
  M2MetadataStore s(dir.file("load"));
  dir.write("load", "{}\n{\"channel\":\"a::x\",\"data\":{}}\n");
  ASSERT_TRUE(s.load());
  EXPECT_TRUE(s.isStale("a::x"));
  EXPECT_EQ(s.getMarker("a::x"), "");
}

TEST_F(StoreTest, LoadOfAMissingOrUnreadableFile) {
  GlobalCapture log;
  store.setInstanceId("kept");
  // A missing file returns false like a corrupt one, but it keeps what the store holds.
  EXPECT_FALSE(store.load());
  EXPECT_EQ(store.getInstanceId(), "kept");
  EXPECT_TRUE(log.lines.empty()) << "a missing file is no error";

  // A directory at the path exists but cannot be read as a file. This also works when the tests
  // run as root, who is not stopped by permission bits.
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  EXPECT_FALSE(store.load());
  // Has to be fatal, because back() on an empty list is undefined.
  ASSERT_FALSE(log.lines.empty());
  EXPECT_EQ(log.lines.back().content.rfind("cannot load metadata store", 0), 0u) << log.lines.back().content;
}

TEST_F(StoreTest, ChannelCopiesKeepTheirOwnFlagsAndRow) {
  // release() hands the hash to the channel object. The table argument decides about the row: with
  // stats_table the channel gets one, with null stats() tests false.
  M2ChannelMetadata a("a::x", "1", objM2MetadataStore(R"({"k":1})").release(), M2MetadataStore::stats_table);
  // The member j is dropped while the channel is built, leaving k alone. The value inside "unset"
  // does not matter, 0 works like 1 or true.
  M2ChannelMetadata b("b::x", "2", objM2MetadataStore(R"({"k":2,"j":{"unset":0}})").release(), nullptr);
  EXPECT_FALSE(b.stats());
  EXPECT_EQ(b.size(), 1u);
  b.setForceUpdate(true);
  b.setStale(false);
  // Assignment takes over data and marker, but the force flag, the stale flag and the row stay
  // those of the target. Copying a channel therefore does not change how its next update is
  // judged.
  b = a;
  EXPECT_TRUE(b == a);
  EXPECT_EQ(b.getMarker(), "1");
  EXPECT_TRUE(b.isForceUpdate());
  EXPECT_FALSE(b.isStale());
  EXPECT_FALSE(b.stats()) << "the row is not shared";
  // Even a null inside "unset" removes the member. The copy loses k while a still has it below, so
  // the two do not share their data.
  b.update("k", objM2MetadataStore(R"({"unset":null})").release());
  EXPECT_FALSE(b == a);
  // With false the data is wrapped together with the channel name and marker; with true the result
  // is the data alone.
  std::unique_ptr<JsonHash> wrapped(a.getAll(false, nullptr));
  EXPECT_EQ(wrapped->toString(), R"({"channel":"a::x","data":{"k":1},"marker":"1"})");
  // At channel level the list holds plain member keys, without the channel part that the store's
  // patterns carry.
  const std::vector<std::string> skip{"k"};
  EXPECT_EQ(textM2MetadataStore(a.getAll(true, &skip)), "{}");
}

}  // namespace
