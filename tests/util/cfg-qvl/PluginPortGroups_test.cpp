// Overlay port groups fetched from the agent over the real local socket,
// the device-to-port-group map the policy asks, and the DHCP pass-through
// pairs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Background.h"
#include "PluginDeviceFixture.h"
#include "PrivateMounts.h"
#include "Root.h"
#include "TestDaemon.h"
#include "util/cfg-qvl/overlay_port_info.h"
#include "vantor-common/overlay/M2Device.h"
#include "vantor-common/overlay/M2OverlayConfig.h"

namespace {

using namespace std::chrono_literals;
using plugintest::countLogged;
using plugintest::json;
using velomar::test::runInPrivateMounts;
using velomar::test::TestDaemon;
using velomar::test::waitFor;

std::string ids(const std::vector<PortGroupID>& pgs) {
  return portGroupListText(pgs);
}

// Keys differ only in port group and destination address. The destination MAC is broadcast in all
// of them, so a test that expects only some flows to be cleared proves that the IP address was
// looked at, not the MAC.
PolicyKey keyFrom(int pg, const char* dst) {
  PolicyKey k;
  k.pg_id = pg;
  k.mac_src = MACAddress(std::string("02:00:00:00:00:01"));
  k.mac_dst = MACAddress(std::string("ff:ff:ff:ff:ff:ff"));
  k.ethertype = htons(0x0800);
  k.ip_src = IPAddress(std::string("10.0.0.1"));
  k.ip_dst = IPAddress(std::string(dst));
  return k;
}

// Puts one flow into the cache. The ASSERT inside ends only this helper, so callers that depend on
// the entry check the cache size themselves.
void cacheFlow(HipConfigPlugin& p, int pg, const char* dst) {
  PolicyEntry e;
  e.action = TX_PG;
  e.pg_id = pg;
  // A plug-in that never loaded its settings has room for nothing yet.
  if (p.policy_cache.maxEntries() == 0) p.policy_cache.initialize(64);
  ASSERT_TRUE(p.policy_cache.update(keyFrom(pg, dst), e, true));
}

// Fixture for asking the agent through the plugin's C-style interface, which hands out an array
// and a count.
class PortGroupFetch : public plugintest::PluginDeviceTest {
 protected:
  // rc starts at -1, so a result of 0 can only come from the call.
  struct Fetched {
    int rc = -1;
    std::vector<overlay_port_info> groups;
  };
  Fetched fetch() {
    Fetched f;
    // Both outputs start with values that would be wrong in any result. The call has to overwrite
    // them even when it has nothing to return: the pointer with null and the count with 0.
    overlay_port_info* array = reinterpret_cast<overlay_port_info*>(this);  // must be replaced
    unsigned count = 99;
    f.rc = plugin().getOverlayPortInfo(&array, &count);
    if (count == 0) {
      EXPECT_EQ(array, nullptr);
      return f;
    }
    // The groups are copied out first, because the array belongs to the caller and is released
    // with free() right after.
    f.groups.assign(array, array + count);
    std::free(array);
    return f;
  }
};

TEST_F(PortGroupFetch, NoSocketGivesNothingAndAsksAgainLater) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([&] {
    velomar::test::useProfile();
    // No agent is running yet, so the socket's path does not exist. The call returns an empty list
    // instead of waiting for it to appear.
    EXPECT_TRUE(fetch().groups.empty());
    EXPECT_EQ(countLogged(capture.lines, "Can't connect to vnm2 JSON RPC socket (path does not exist)"), 1);

    TestDaemon agent;
    agent.answer("get_port_groups", R"({"ready": true, "port_groups": [{"ovl_id": 2, "index": 1}]})");
    const Fetched later = fetch();
    // The failed first attempt was not remembered as an answer: the same plugin asks again and
    // gets the group.
    ASSERT_EQ(later.groups.size(), 1u);
    EXPECT_EQ(later.groups[0].link_id, 2u);
  });
}

// Start-up asks ten times a second: "not ready" is warned once, the later
// answers only at DEBUG.
TEST_F(PortGroupFetch, NotReadyIsWarnedOnceAndTheNextCallAsksAgain) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([&] {
    velomar::test::useProfile();
    TestDaemon agent;
    // All four count as "not ready": the flag is false, the list is missing, the list is an object
    // instead of an array, and the reply is no object at all.
    const char* replies[] = {R"({"ready": false, "port_groups": []})", R"({"ready": true})",
                             R"({"ready": true, "port_groups": {}})", R"("ready")"};
    // Counts by level, because the repeated messages at DEBUG would be matched by their text as
    // well.
    auto warned = [&] {
      int n = 0;
      for (const auto& l : capture.lines)
        if (l.level == QVL_LOGLEVEL_WARN && l.content.find("not ready") != std::string::npos) ++n;
      return n;
    };
    for (const char* reply : replies) {
      SCOPED_TRACE(reply);
      agent.answer("get_port_groups", reply);
      const Fetched f = fetch();
      // Not being ready is no error to the caller: the call succeeds with an empty list.
      EXPECT_EQ(f.rc, 0);
      EXPECT_TRUE(f.groups.empty());
      // Stays at 1 through all four replies, even though the reason differs from one to the next.
      EXPECT_EQ(warned(), 1);
    }
    // One request for each call: an unusable reply is not kept in place of an answer.
    EXPECT_EQ(agent.requests("get_port_groups").size(), 4u);
    EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/state/ovl_info"));
  });
}

TEST_F(PortGroupFetch, PortGroupsInIdOrderWrittenToTheStateFileAndKeptForGood) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([&] {
    velomar::test::useProfile();
    TestDaemon agent;
    // The reply is out of order and has two entries to leave out: id 0, which is not valid, and a
    // second entry for id 5. It also has a name too long for its field and a MAC that cannot be
    // parsed.
    agent.answer("get_port_groups", R"({"ready": true, "port_groups": [
        {"ovl_id": 5, "index": 2, "ovl_ns": "ns-abcdefghijklmnopq", "bridge_device": "br5",
         "bridge_device_mac": "02:AB:00:00:00:05", "tap_device": "tap5", "device_ifs": ["eth1", "eth2"],
         "snat": true, "bypass": true},
        {"ovl_id": 0, "index": 9, "ovl_ns": "zero"},
        {"ovl_id": 3, "index": 1, "ovl_ns": "ns3", "tap_device": "tap3", "l3_only": true,
         "bridge_device_mac": "not a mac"},
        {"ovl_id": 5, "index": 7, "ovl_ns": "second five"}]})");
    const Fetched f = fetch();
    EXPECT_EQ(f.rc, 0);
    // Four entries come down to two. Of the two with id 5 the first one stays, as the bridge br5
    // below shows.
    ASSERT_EQ(f.groups.size(), 2u);
    // Logged once, for id 0. The repeated id 5 does not count as an invalid one.
    EXPECT_EQ(countLogged(capture.lines,
                          "HipConfigPlugin::getOverlayPortInfo invalid PortGroup ID, ignoring Port Group"),
              1);

    // Id 3 comes first although the agent sent it after 5.
    const overlay_port_info& a = f.groups[0];
    EXPECT_EQ(a.link_id, 3u);
    EXPECT_STREQ(a.netns, "ns3");
    EXPECT_STREQ(a.bridge, "");
    EXPECT_STREQ(a.tap, "tap3");
    EXPECT_EQ(a.l3_only, 1);
    EXPECT_EQ(a.bypass, 0);
    const overlay_port_info& b = f.groups[1];
    EXPECT_EQ(b.link_id, 5u);
    // Cut to 15 characters, the field NUL-filled behind them.
    EXPECT_EQ(std::string(b.netns, sizeof b.netns), std::string("ns-abcdefghijkl") + '\0');
    EXPECT_STREQ(b.bridge, "br5");
    EXPECT_EQ(b.l3_only, 0);
    EXPECT_EQ(b.bypass, 1);

    // The file keeps what the array cannot: the namespace name in full, where the array has 15
    // characters of it. MACs are written in lower case, and the one that could not be parsed as
    // all zeros. The numbers in front count the groups from 1 and are not the agent's "index".
    EXPECT_EQ(
        state("ovl_info"),
        "1.link_id=3\n1.ns=ns3\n1.bridge_device=\n1.tap_device=tap3\n1.mac=00:00:00:00:00:00\n"
        "1.interfaces=\n1.snat=false\n1.bypass=false\n1.l3_only=true\n"
        "2.link_id=5\n2.ns=ns-abcdefghijklmnopq\n2.bridge_device=br5\n2.tap_device=tap5\n"
        "2.mac=02:ab:00:00:00:05\n2.interfaces=eth1,eth2\n2.snat=true\n2.bypass=true\n2.l3_only=false\n");
    struct stat st {};
    ASSERT_EQ(::stat((dir_.path() + "/state/ovl_info").c_str(), &st), 0);
    // The mask leaves just the permission bits, without the file type.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // Through a temporary file beside it, moved over: nothing else is left.
    size_t files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_.path() + "/state"))
      ++files;
    EXPECT_EQ(files, 1u);

    // Once answered, the agent is not asked again.
    agent.answer("get_port_groups", R"({"ready": true, "port_groups": [{"ovl_id": 9, "index": 1}]})");
    // The agent would now answer with group 9. Getting group 3 again, with the request count still
    // at 1, shows that the first answer is used.
    const Fetched again = fetch();
    ASSERT_EQ(again.groups.size(), 2u);
    EXPECT_EQ(again.groups[0].link_id, 3u);
    EXPECT_EQ(agent.requests("get_port_groups").size(), 1u);
  });
}

// The agent takes the request and never answers: the wait ends after 10 s
// of the (injected) clock, not before.
TEST_F(PortGroupFetch, NoReplyWithinTenSecondsIsNotReady) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([&] {
    velomar::test::useProfile();
    TestDaemon agent;
    agent.silent("get_port_groups");
    // Written by the calling thread and read by the test while that thread is still running, hence
    // atomic.
    std::atomic<bool> returned{false};
    // The call blocks until the clock has moved on, so it needs a thread of its own; the test
    // thread does the moving.
    std::thread caller([&] {
      EXPECT_TRUE(fetch().groups.empty());
      returned = true;
    });
    // The clock may be moved only after the request has reached the agent. Moved earlier, the step
    // would not count towards the wait.
    ASSERT_TRUE(waitFor([&] { return agent.requests("get_port_groups").size() == 1; }, 30s));
    clock.advance(9'900'000);
    // Real time, for a caller that gives up too early to be noticed. The injected clock stands at
    // 9.9 s meanwhile.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(returned.load()) << "gave up before 10 s";
    // The caller counts from when it began to wait, which on a loaded
    // machine may come after the first step: step on until it gives up.
    for (int i = 0; i < 3000 && !returned.load(); ++i) {
      // At most 3000 steps of 0.1 s, which is 300 s of the injected clock and at least 15 s of
      // real time. A wait that never ends leaves the loop by this bound.
      clock.advance(100'000);
      std::this_thread::sleep_for(5ms);
    }
    // Joined before the log is counted, so that the caller has written all its lines.
    caller.join();
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(countLogged(capture.lines, "not ready"), 1);
  });
}

// Fixture for the map from device addresses to port groups: mapping() feeds it a message as the
// agent would send it, lookup() asks it as the policy does.
class DeviceMap : public plugintest::PluginDeviceTest {
 protected:
  void mapping(const std::string& text) { plugin().portGroupMapping(*json(text)); }
  // The lookup is made with the plugin's lock held by the caller. The result is compared as text,
  // in which " (B)" marks a bypass port group.
  std::string lookup(const char* ip, int opts) {
    std::vector<PortGroupID> out;
    qvl::ScopedLock guard(plugin().hipcfgmap_rwlock);
    plugin().lookupPortGroupIDs(IPAddress(std::string(ip)), out, opts);
    return ids(out);
  }
};

TEST_F(DeviceMap, LongestPrefixThatYieldsAnythingDecides) {
  const std::string nested = R"({"msg":"port_group_mapping","map":[
      {"ip":"10.1.0.0/16","groups":[2]},{"ip":"10.1.2.0/24","groups":[3]},
      {"ip":"10.3.0.0/16","groups":[5,2]},{"ip":"2001:db8::/32","groups":[6]}]})";
  // The group 3 listed with the bypass /24 is never returned: a bypass entry stands for the
  // current bypass port group, not for its own list.
  const std::string bypass24 = R"({"msg":"port_group_mapping","map":[
      {"ip":"10.1.0.0/16","groups":[2]},{"ip":"10.1.2.0/24","groups":[3],"bypass":true}]})";
  // Here the bypass entry is the wider prefix and the message names a default bypass port group. A
  // port group chosen by the link manager goes before that default: with 6 chosen the answer is 6,
  // not 4.
  const std::string bypass16 = R"({"msg":"port_group_mapping","default_bypass_id":4,"map":[
      {"ip":"10.9.0.0/16","groups":[11],"bypass":true},{"ip":"10.9.1.0/24","groups":[7]}]})";
  struct Case {
    const std::string* map;
    int selectionBypass;  // the link manager's bypass port group, -1 none
    const char* ip;
    int opts;
    const char* expected;
    // How many "no bypass port group" lines this lookup adds to the log.
    int errors;
  } const cases[] = {
      {&nested, -1, "10.1.2.5", 0xC0, "3", 0},
      {&nested, -1, "10.1.9.9", 0xC0, "2", 0},
      {&nested, -1, "10.3.0.1", 0x40, "2, 5", 0},
      {&nested, -1, "10.3.0.1", 0x02, "2, 5", 0},
      {&nested, -1, "10.3.0.1", 0x80, "", 0},
      {&nested, -1, "10.3.0.1", 0x00, "", 0},
      {&nested, -1, "10.2.0.1", 0xC0, "", 0},
      {&nested, -1, "2001:db8::7", 0xC0, "6", 0},
      {&nested, -1, "2001:db9::7", 0xC0, "", 0},
      // No bypass port group: the bypass /24 yields nothing and the /16 fills in.
      {&bypass24, -1, "10.1.2.5", 0xC0, "2", 1},
      {&bypass24, 8, "10.1.2.5", 0xC0, "8 (B)", 0},
      {&bypass16, -1, "10.9.200.1", 0xC0, "4 (B)", 0},
      {&bypass16, -1, "10.9.200.1", 0x80, "4 (B)", 0},
      {&bypass16, -1, "10.9.200.1", 0x40, "", 0},
      {&bypass16, 6, "10.9.200.1", 0xC0, "6 (B)", 0},
      {&bypass16, -1, "10.9.1.1", 0x80, "4 (B)", 0},
      {&bypass16, -1, "10.9.1.1", 0xC0, "7", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ip) + " opts " + std::to_string(c.opts) + " selection " +
                 std::to_string(c.selectionBypass));
    mapping(*c.map);
    // Set for each case, since the plugin lives through all of them and would keep the choice of
    // the case before.
    plugin().lm_status.bypass_pg = c.selectionBypass;
    const int before = countLogged(capture.lines, "no bypass port group found for bypass destination");
    EXPECT_EQ(lookup(c.ip, c.opts), c.expected);
    EXPECT_EQ(countLogged(capture.lines, "no bypass port group found for bypass destination") - before,
              c.errors);
  }
}

TEST_F(DeviceMap, MalformedEntriesAreSkipped) {
  // lookup() takes this lock again on the same thread, so the test depends on the lock being
  // recursive.
  qvl::ScopedLock pluginLock(plugin().hipcfgmap_rwlock);
  // In order: a bad address, a prefix longer than 32 bits, one that is no number, one that
  // overflows, and an entry without groups. The sixth is valid, but only the number 8 in its list
  // counts. The last two are no objects.
  mapping(R"({"msg":"port_group_mapping","map":[
      {"ip":"bogus","groups":[1]},{"ip":"10.0.0.0/40","groups":[1]},{"ip":"10.0.0.0/x","groups":[1]},
      {"ip":"10.0.0.0/99999999999999999999","groups":[1]},{"ip":"10.0.0.0/8"},
      {"ip":"10.0.0.0/8","groups":["1",null,{},8]}, 17, null]})");
  EXPECT_EQ(lookup("10.1.1.1", 0xC0), "8");
  // One prefix is left in the map: the skipped entries leave no empty ones behind.
  EXPECT_EQ(plugin().local_device_map.size(), 1u);
  // No "map": nothing happens.
  mapping(R"({"msg":"port_group_mapping","default_bypass_id":3})");
  EXPECT_EQ(lookup("10.1.1.1", 0xC0), "8");
  // Without "map" the whole message is ignored, its default bypass port group included, so the
  // value stays at -1, meaning none.
  EXPECT_EQ(plugin().lm_status.default_bypass_pg, -1);
}

TEST_F(DeviceMap, ResolvedBypassHostsCountOnlyOnTheirGateway) {
  qvl::ScopedLock pluginLock(plugin().hipcfgmap_rwlock);
  for (const bool gateway : {true, false}) {
    SCOPED_TRACE(gateway ? "this device is the bypass gateway" : "another peer is");
    auto model = std::make_shared<M2OverlayConfig>(plugintest::kOwnUid, "2001:10::12", "1.0.0.12");
    model->attrs.localBypass = gateway;
    auto host = std::make_shared<M2BypassHost>(1, model->localPeer, "db.example", "db");
    // The IPv4 address also lies in the mapped /24 and the IPv6 address in no mapping. So the
    // host's address has to win over a prefix in one case and stand alone in the other.
    host->resolvedIPs = {IPAddress(std::string("192.0.2.10")), IPAddress(std::string("2001:db8::10"))};
    model->bypassHosts["db.example"] = host;
    plugin().overlay_config = model;
    mapping(
        R"({"msg":"port_group_mapping","default_bypass_id":4,"map":[{"ip":"192.0.2.0/24","groups":[2]}]})");
    // On the bypass gateway the single address goes before the /24 around it. On another peer the
    // host is ignored and the /24 gives 2.
    EXPECT_EQ(lookup("192.0.2.10", 0xC0), gateway ? "4 (B)" : "2");
    EXPECT_EQ(lookup("2001:db8::10", 0xC0), gateway ? "4 (B)" : "");
    // The neighbouring address is none of the host's, so its prefix decides in both rounds.
    EXPECT_EQ(lookup("192.0.2.11", 0xC0), "2");
  }
}

TEST_F(DeviceMap, OnlyAChangedMappingClearsThePolicyCache) {
  const std::string text =
      R"({"msg":"port_group_mapping","default_bypass_id":4,"map":[{"ip":"10.1.0.0/16","groups":[2]}]})";
  struct Step {
    // Each step is compared with the mapping that the steps before it left in force, so their
    // order matters. The third shows that the content is compared, not the text of the message.
    const char* name;
    std::string message;
    bool cleared;
  } const steps[] = {
      {"first mapping", text, true},
      {"the same again", text, false},
      {"the same, members in another order",
       R"({"map":[{"groups":[2],"ip":"10.1.0.0/16"}],"default_bypass_id":4,"msg":"port_group_mapping"})",
       false},
      {"another default bypass port group",
       R"({"msg":"port_group_mapping","default_bypass_id":5,"map":[{"ip":"10.1.0.0/16","groups":[2]}]})",
       true},
      {"another group",
       R"({"msg":"port_group_mapping","default_bypass_id":5,"map":[{"ip":"10.1.0.0/16","groups":[2,3]}]})",
       true},
      {"another prefix",
       R"({"msg":"port_group_mapping","default_bypass_id":5,"map":[{"ip":"10.2.0.0/16","groups":[2,3]}]})",
       true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    // Puts the flow back if the last step cleared it. After a step that did not, the same key is
    // stored again and the size stays at 1.
    cacheFlow(plugin(), 1, "10.1.0.9");
    ASSERT_EQ(plugin().policy_cache.size(), 1u);
    mapping(s.message);
    EXPECT_EQ(plugin().policy_cache.size(), s.cleared ? 0u : 1u);
  }
  // The later steps repeat the default of 5, so only the step that changed it cleared the cache on
  // its account.
  EXPECT_EQ(plugin().lm_status.default_bypass_pg, 5);
}

TEST(PortGroupIDText, SingleAndListForms) {
  std::ostringstream one;
  one << PortGroupID{4, true} << '|' << PortGroupID{12, false};
  EXPECT_EQ(one.str(), "4 (B)|12");
  std::vector<PortGroupID> many;
  EXPECT_EQ(portGroupListText(many), "");
  // Only the first id is marked as bypass, so the mark has to follow the single entry and not the
  // whole list.
  for (int i = 1; i <= 10; ++i) many.push_back({i, i == 1});
  EXPECT_EQ(portGroupListText(many), "1 (B), 2, 3, 4, 5, 6, 7, 8, 9, 10");
  many.push_back({11, false});
  many.push_back({12, false});
  // Ten ids are written out at most. Of twelve, the last two appear only as a number; the number
  // is that of the omitted groups, not the total.
  EXPECT_EQ(portGroupListText(many), "1 (B), 2, 3, 4, 5, 6, 7, 8, 9, 10... (2 port groups)");
}

TEST_F(DeviceMap, PolicyDebugLogsTheLookup) {
  mapping(R"({"msg":"port_group_mapping","map":[{"ip":"10.1.0.0/16","groups":[2]}]})");
  lookup("10.1.0.1", 0xC0);
  EXPECT_EQ(countLogged(capture.lines, "lookupPortGroupIDs"), 0);
  // Read at each lookup, so switching it on takes effect without a new mapping.
  plugin().policy_debug = true;
  lookup("10.1.0.1", 0xC0);
  ASSERT_EQ(countLogged(capture.lines, "lookupPortGroupIDs"), 1);
  for (const CapturedLine& l : capture.lines) {
    if (l.content.find("lookupPortGroupIDs") == std::string::npos) continue;
    // The option bits are logged as eight hex digits, so 0xC0 reads 0x000000c0.
    EXPECT_NE(l.content.find("0x000000c0"), std::string::npos) << l.content;
    EXPECT_NE(l.content.find("10.1.0.1"), std::string::npos) << l.content;
  }
}

class DhcpPairs : public plugintest::PluginDeviceTest {
 protected:
  // Replaces the known port groups with the given ids, each flagged as layer-3-only or not. The
  // set in force is checked against this table.
  void groups(const std::vector<std::pair<int, bool>>& idsAndL3) {
    qvl::ScopedLock pluginLock(plugin().hipcfgmap_rwlock);
    plugin().overlay_port_groups.clear();
    for (const auto& [id, l3] : idsAndL3) {
      OverlayPortGroupInfo g;
      g.ovl_id = id;
      g.index = id;
      g.ovl_ns = "ns" + std::to_string(id);
      g.l3_only = l3;
      plugin().overlay_port_groups[id] = g;
    }
  }
};

TEST_F(DhcpPairs, AcceptedAndRefusedPairs) {
  qvl::ScopedLock pluginLock(plugin().hipcfgmap_rwlock);
  write("platform.json", "{}");
  struct Case {
    const char* name;
    std::vector<std::pair<int, bool>> groups;
    // Whether platform.json exists. Without it the plugin refuses a non-empty set just as it does
    // with a single port group.
    bool platform;
    std::set<std::pair<int, int>> pairs;
    bool accepted;
    const char* error;
    const char* detail;  // in the ERROR line
  } const cases[] = {
      {"known ordinary port groups", {{1, false}, {2, false}}, true, {{1, 2}}, true, nullptr, nullptr},
      {"an unknown server",
       {{1, false}, {2, false}},
       true,
       {{1, 7}},
       false,
       "setDhcpPassthrough() invalid port groups specified",
       "unknown port group id 7"},
      {"an unknown client",
       {{1, false}, {2, false}},
       true,
       {{9, 1}},
       false,
       "setDhcpPassthrough() invalid port groups specified",
       "unknown port group id 9"},
      {"a layer-3-only server",
       {{1, false}, {2, true}},
       true,
       {{1, 2}},
       false,
       "setDhcpPassthrough() invalid port groups specified",
       R"("ovl_id":2,"index":2,"ovl_ns":"ns2")"},
      {"one good pair, one bad",
       {{1, false}, {2, false}},
       true,
       {{1, 2}, {2, 3}},
       false,
       "setDhcpPassthrough() invalid port groups specified",
       "unknown port group id 3"},
      {"a single port group",
       {{1, false}},
       true,
       {{1, 1}},
       false,
       "Multiple port groups required for DHCP passthrough",
       nullptr},
      {"no platform configuration",
       {{1, false}, {2, false}},
       false,
       {{1, 2}},
       false,
       "Multiple port groups required for DHCP passthrough",
       nullptr},
      {"an empty set, always", {}, false, {}, true, nullptr, nullptr},
  };
  // A set that no case asks for, so it can be seen whether a call replaced it or left it alone.
  const std::set<std::pair<int, int>> inForce = {{5, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.platform) std::filesystem::remove(path("platform.json"));
    groups(c.groups);
    plugin().dhcp_allowed_pg_pairs = inForce;
    // Two flows that differ only in destination address: one to the broadcast address, which an
    // accepted set has to drop, and one that has to stay.
    cacheFlow(plugin(), 1, "255.255.255.255");
    cacheFlow(plugin(), 1, "10.0.0.9");
    // Accepts a null text as "nothing to look for" and counts 0, so cases without an error need no
    // branch of their own.
    auto logged = [&](const char* text) { return text == nullptr ? 0 : countLogged(capture.lines, text); };
    // The log is shared by all cases and the same texts come back, so each case compares counts
    // from before and after.
    const int errorsBefore = logged(c.error);
    const int detailBefore = logged(c.detail);
    const int anyBefore = logged("invalid port groups") + logged("Multiple port groups");
    EXPECT_EQ(plugin().setDhcpPassthrough(c.pairs), c.accepted);
    // All or nothing: with {1, 2} and {2, 3} the first pair is good, but the unknown 3 refuses
    // both and the old set stays in force.
    EXPECT_EQ(plugin().dhcp_allowed_pg_pairs, c.accepted ? c.pairs : inForce);
    // An accepted non-empty set drops the cached broadcast flows only.
    EXPECT_EQ(plugin().policy_cache.size(), c.accepted && !c.pairs.empty() ? 1u : 2u);
    if (c.error != nullptr) {
      EXPECT_EQ(logged(c.error) - errorsBefore, 1);
      if (c.detail != nullptr) EXPECT_EQ(logged(c.detail) - detailBefore, 1);
    } else {
      // An accepted set must log neither of the two errors.
      EXPECT_EQ(logged("invalid port groups") + logged("Multiple port groups"), anyBefore);
    }
    // Puts back what the next case expects: an empty cache, or the sizes above would be off, and
    // the platform file that this case may have removed.
    plugin().policy_cache.clear();
    write("platform.json", "{}");
  }
}

TEST(OverlayPortGroupJson, WrittenInItsFixedOrderWithoutSpaces) {
  auto parsed = json(R"({"ovl_id":3,"index":1,"ovl_ns":"ns3","bridge_device":"br3",
      "bridge_device_mac":"02:00:00:00:00:03","tap_device":"tap3","device_ifs":["eth1","eth2"],
      "stp":true,"snat":true,"bypass":false,"l3_only":true})");
  // The members come out in a fixed order that differs from the input's: "snat" and the interfaces
  // are last. "stp", "bypass" and "l3_only" are written as 0 or 1, while "snat" is written as
  // true.
  EXPECT_EQ(
      OverlayPortGroupInfo(*parsed).toJson(),
      R"({"ovl_id":3,"index":1,"ovl_ns":"ns3","bridge_device":"br3","bridge_device_mac":"02:00:00:00:00:03",)"
      R"("tap_device":"tap3","stp":1,"bypass":0,"l3_only":1,"snat":true,"device_ifs":["eth1","eth2"]})");
  // Spanning tree needs two member interfaces; "snat" is left out when off.
  auto single = json(R"({"ovl_id":4,"device_ifs":["eth1"],"stp":true})");
  // Also shows the defaults for members the agent left out: index -1, empty names and a MAC of
  // zeros. "stp" was asked for, but with a single interface it is written as 0.
  EXPECT_EQ(
      OverlayPortGroupInfo(*single).toJson(),
      R"({"ovl_id":4,"index":-1,"ovl_ns":"","bridge_device":"","bridge_device_mac":"00:00:00:00:00:00",)"
      R"("tap_device":"","stp":0,"bypass":0,"l3_only":0,"device_ifs":["eth1"]})");
}

}  // namespace
