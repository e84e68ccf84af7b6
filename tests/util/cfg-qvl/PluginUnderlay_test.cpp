// The link manager's underlay selection: what the protocol thread takes as
// its local addresses, the local peer's underlay addresses, the bypass port
// group and the flows it evicts, the requests to the agent while nothing
// was selected, and remote peers' underlay and NAT addresses from deltas.
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "PluginDeviceFixture.h"
#include "PluginTestSupport.h"
#include "hip/hip_addr.h"
#include "map2/client/M2MsgHandler.h"
#include "util/cfg-qvl/hip_cfg.h"
#include "vantor-common/overlay/M2OverlayConfig.h"
#include "vantor-common/overlay/M2Peer.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"

namespace {

using plugintest::countLogged;
using plugintest::json;
using plugintest::kOwnUid;

// A link of "selected"; members left empty are left out.
std::string link(const char* iface, const char* ip, int traffic, int priority, int pg,
                 const char* extra = "") {
  return std::string("{\"iface\":\"") + iface + "\",\"ip\":\"" + ip +
         "\",\"traffic\":" + std::to_string(traffic) + ",\"priority\":" + std::to_string(priority) +
         ",\"pg_id\":" + std::to_string(pg) + extra + "}";
}

// Parses the links inside a message and returns a clone of the array, because the array itself
// belongs to message, which is destroyed on return. The caller owns the clone.
std::unique_ptr<JsonArray> selected(const std::vector<std::string>& links) {
  std::string text = "{\"selected\":[";
  for (size_t i = 0; i < links.size(); ++i) text += (i ? "," : "") + links[i];
  auto message = json(text + "]}");
  return std::unique_ptr<JsonArray>(message->getArrayValue("selected")->clone());
}

// What one poll returned. The count starts at -1 to tell a call that never wrote it from one that
// reported 0 links; array records whether a pointer came back, which an empty records list can't
// show.
struct Handed {
  int rc = 0;
  int count = -1;
  bool array = false;
  std::vector<lm_addr_info> records;
};

// The record's field is laid out as an IPv6 socket address but may hold an IPv4 one, so it is
// passed as a plain sockaddr and the family in it decides how it is read.
std::string addressOf(const lm_addr_info& r) {
  return IPAddress(reinterpret_cast<const sockaddr*>(&r.addr)).toString();
}

class Underlay : public plugintest::PluginDeviceTest {
 protected:
  Underlay() {
    // A model whose local peer is 12; remote peer 20.
    model = std::make_shared<M2OverlayConfig>(kOwnUid, "2001:10::12", "1.0.0.12");
    model->attrs.peerId = 12;
    model->localPeer->id = 12;
    model->peersById[12] = model->localPeer;
    remote = std::make_shared<M2Peer>("QTF@61937#P20", "2001:10::20", "1.0.0.20");
    remote->id = 20;
    model->peersById[20] = remote;
    plugin().overlay_config = model;
    plugin().my_uid = kOwnUid;
  }
  void select(const std::vector<std::string>& links) { plugin().selectUnderlay(*selected(links)); }
  Handed take(int request = 0) {
    Handed h;
    lm_addr_info* out = nullptr;
    h.rc = plugin().selectUnderlay(&out, &h.count, request);
    h.array = out != nullptr;
    if (out != nullptr) {
      // Copies the records before the array is released with free. This relies on the call setting
      // count whenever it hands out an array; the initial -1 would make a bad range.
      h.records.assign(out, out + h.count);
      std::free(out);
    }
    return h;
  }
  std::vector<std::string> localUnderlay() {
    std::vector<std::string> out;
    for (const M2UnderlayIP& e : model->localPeer->underlayIPs)
      out.push_back(e.toString() + "/" + std::to_string(e.priority) + "/" + e.role);
    return out;
  }
  void cacheFlowsOf(std::initializer_list<int> pgs) {
    // A plug-in that never loaded its settings has room for nothing yet.
    if (plugin().policy_cache.maxEntries() == 0) plugin().policy_cache.initialize(64);
    int host = 1;
    for (int pg : pgs) {
      PolicyKey k;
      k.pg_id = pg;
      k.ethertype = htons(0x0800);
      k.ip_src = IPAddress(std::string("10.0.0.1"));
      k.ip_dst = IPAddress("10.0.1." + std::to_string(host++));
      PolicyEntry e;
      e.action = TX_PG;
      e.pg_id = 1;
      ASSERT_TRUE(plugin().policy_cache.update(k, e, true));
    }
  }

  std::shared_ptr<M2OverlayConfig> model;
  std::shared_ptr<M2Peer> remote;
};

// As the expectations in this file show, traffic 1 carries HIP, 8 bypass and 9 both. The HIP links
// are therefore the two on lo, which give two records and two addresses. The bypass links have
// priorities 20 and 10, so port group 5 of eth-none wins although that link is not handed to the
// daemon.
TEST_F(Underlay, HipLinksGoToTheDaemonAndTheLowestPriorityBypassLinkNamesThePortGroup) {
  const int lo = static_cast<int>(if_nametoindex("lo"));
  select({link("lo", "192.0.2.1", 9, 20, 3, R"(,"lm_groups":[4,2])"), link("eth-none", "192.0.2.2", 8, 10, 5),
          link("lo", "2001:db8::1", 1, 30, 6)});
  EXPECT_EQ(plugin().lm_status.bypass_pg, 5);
  EXPECT_EQ(localUnderlay(),
            (std::vector<std::string>{"192.0.2.1/0/underlay_ip", "2001:db8::1/0/underlay_ip"}));
  {
    qvl::ScopedLock pluginLock(plugin().hipcfgmap_rwlock);
    EXPECT_TRUE(plugin().config_changed);
  }

  const Handed h = take();
  EXPECT_EQ(h.rc, 1);
  ASSERT_EQ(h.count, 2);
  EXPECT_STREQ(h.records[0].if_name, "lo");
  EXPECT_EQ(h.records[0].if_index, lo);
  EXPECT_EQ(h.records[0].addr.sin6_family, AF_INET);
  EXPECT_EQ(addressOf(h.records[0]), "192.0.2.1");
  EXPECT_EQ(reinterpret_cast<const sockaddr_in&>(h.records[0].addr).sin_port, 0);
  // The first member of [4,2] is taken, not the lowest.
  EXPECT_EQ(h.records[0].lm_grp, 4);
  EXPECT_EQ(h.records[1].addr.sin6_family, AF_INET6);
  EXPECT_EQ(addressOf(h.records[1]), "2001:db8::1");
  EXPECT_EQ(h.records[1].addr.sin6_port, 0);
  EXPECT_EQ(h.records[1].lm_grp, -1) << "no lm_groups";
  // Handed over once.
  EXPECT_EQ(take().rc, 0);
}

TEST_F(Underlay, BypassPortGroupChoice) {
  struct Case {
    const char* name;
    std::vector<std::string> links;
    int bypass;
  } const cases[] = {
      {"a tie goes to the earlier link",
       {link("a", "192.0.2.1", 8, 10, 3), link("b", "192.0.2.2", 8, 10, 5)},
       3},
      {"lowest priority", {link("a", "192.0.2.1", 8, 10, 3), link("b", "192.0.2.2", 9, 2, 5)}, 5},
      {"no bypass link", {link("a", "192.0.2.1", 1, 10, 3)}, -1},
      {"no traffic member carries every class",
       {R"({"iface":"a","ip":"192.0.2.1","priority":4,"pg_id":7})"},
       7},
  };
  // The cases run on one plug-in without a reset, so each selection replaces the one before and
  // the bypass group goes 3, 5, -1, 7. The third step shows that a selection without a bypass link
  // also withdraws the earlier group.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    select(c.links);
    EXPECT_EQ(plugin().lm_status.bypass_pg, c.bypass);
  }
}

TEST_F(Underlay, AnUnchangedSelectionChangesNothing) {
  qvl::ScopedLock pluginLock(plugin().hipcfgmap_rwlock);
  const std::vector<std::string> links = {link("lo", "192.0.2.1", 9, 20, 3)};
  select(links);
  // Collects the first selection. Left pending, it would make the later take() return 1 and hide
  // whether the second selection was ignored.
  ASSERT_EQ(take().rc, 1);
  plugin().config_changed = false;
  model->localPeer->underlayIPs.clear();  // would be rewritten by any pass
  // A flow of port group 3, the bypass group in force: the one that an eviction would hit.
  cacheFlowsOf({3});

  select(links);
  EXPECT_EQ(take().rc, 0);
  EXPECT_TRUE(localUnderlay().empty());
  EXPECT_FALSE(plugin().config_changed);
  EXPECT_EQ(plugin().policy_cache.size(), 1u);
}

TEST_F(Underlay, APriorityChangeIsANewSelectionButRewritesNoAddresses) {
  qvl::ScopedLock pluginLock(plugin().hipcfgmap_rwlock);
  select({link("lo", "192.0.2.1", 9, 20, 3)});
  ASSERT_EQ(take().rc, 1);
  plugin().config_changed = false;
  // Only the priority differs, 20 to 30. That is enough for a new handover to the protocol thread,
  // but the peer's entry has priority 0 both times, so its addresses stay equal and the change
  // mark stays clear.
  select({link("lo", "192.0.2.1", 9, 30, 3)});
  EXPECT_EQ(take().rc, 1);
  EXPECT_EQ(localUnderlay(), std::vector<std::string>{"192.0.2.1/0/underlay_ip"});
  EXPECT_FALSE(plugin().config_changed);
}

TEST_F(Underlay, AChangedBypassPortGroupEvictsTheOldOnesFlows) {
  // The group given up is the one in force before, which is the default when no link named one.
  // The third case therefore evicts the flow of 3, though no selection named that group, and keeps
  // that of 7. In the last case neither flow belongs to port group 5, so both stay.
  struct Case {
    const char* name;
    int from;  // bypass port group of the first selection, -1 none
    int defaultBypass;
    int to;
    size_t left;  // of the flows of port groups 3 and 7
  } const cases[] = {
      {"3 to 5", 3, -1, 5, 1},
      {"none, no default, to 5", -1, -1, 5, 2},
      {"the default 3 in force, to 5", -1, 3, 5, 1},
      {"5 to none with the default 5", 5, 5, -1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case without links; otherwise the selection left by the case before would count
    // as the old one.
    plugin().lm_status = LinkManagerStatus();
    plugin().lm_status.default_bypass_pg = c.defaultBypass;
    if (c.from != -1) select({link("a", "192.0.2.1", 8, 1, c.from)});
    plugin().policy_cache.clear();
    cacheFlowsOf({3, 7});
    // Interface and address differ from the first link, so this is a new selection in every case.
    // For no bypass group the link gets traffic 1, which carries HIP only.
    select({link("b", "192.0.2.2", c.to == -1 ? 1 : 8, 1, c.to)});
    EXPECT_EQ(plugin().policy_cache.size(), c.left);
  }
}

TEST_F(Underlay, ASelectionWithoutHipLinksIsHandedOverEmpty) {
  model->localPeer->underlayIPs.emplace_back("192.0.2.9");
  select({link("a", "192.0.2.1", 8, 1, 3)});
  const Handed h = take();
  EXPECT_EQ(h.rc, 1);
  EXPECT_TRUE(h.array);
  EXPECT_EQ(h.count, 0);
  EXPECT_TRUE(localUnderlay().empty());
}

// The name field has 16 bytes. Twenty characters are cut to 16 with no terminating zero, so a
// reader must bound the length, as the strings built with 16 here do; 15 characters leave room for
// exactly one zero.
TEST_F(Underlay, ALongInterfaceNameFillsTheWholeField) {
  select({link("abcdefghijklmnopqrst", "192.0.2.1", 1, 1, 3), link("abcdefghijklmno", "192.0.2.2", 1, 1, 3)});
  const Handed h = take();
  ASSERT_EQ(h.count, 2);
  EXPECT_EQ(std::string(h.records[0].if_name, 16), "abcdefghijklmnop");
  EXPECT_EQ(h.records[0].if_index, 0) << "no such interface";
  EXPECT_EQ(std::string(h.records[1].if_name, 16), std::string("abcdefghijklmno") + '\0');
}

// A link whose "ip" is no address would end the daemon's address list at
// that element and announce "invalid" as an underlay address.
TEST_F(Underlay, ALinkWithoutAnAddressIsLeftOutWithAWarning) {
  select({link("a", "not-an-address", 9, 1, 3), link("b", "", 1, 1, 3), link("c", "192.0.2.3", 1, 1, 3)});
  EXPECT_EQ(localUnderlay(), std::vector<std::string>{"192.0.2.3/0/underlay_ip"});
  const Handed h = take();
  ASSERT_EQ(h.count, 1);
  EXPECT_EQ(addressOf(h.records[0]), "192.0.2.3");
  EXPECT_EQ(countLogged(capture.lines, "selectUnderlay skipping a link without a valid address"), 4);
  EXPECT_EQ(plugin().lm_status.bypass_pg, 3) << "the link itself stays in the selection";
}

// Another thread marks the model changed (the daemon's own addresses and a
// peer's token do, under the plug-in lock) while the agent's thread applies
// a delta, which reads the mark afterwards: under the lock too, or the
// ThreadSanitizer tree sees the two race.
TEST_F(Underlay, TheChangeMarkIsReadUnderTheLockWhileAnotherThreadSetsIt) {
  const std::unique_ptr<JsonHash> empty = json("{}");
  std::atomic<bool> done{false};
  std::thread marker([&] {
    // Alternates two addresses so that every call changes peer 20's list; repeating one address
    // would give the threads no further write to collide on.
    for (int n = 0; n < 200; ++n) plugin().setUnderlayIPs(20, {n % 2 ? "192.0.2.1" : "192.0.2.2"});
    done = true;
  });
  int deltas = 0;
  // The second condition forces at least one delta even if the marker thread has finished before
  // the loop is first tested.
  while (!done || deltas == 0) {
    plugin().handleDeltaConfig(empty.get(), false);
    ++deltas;
  }
  marker.join();
  qvl::ScopedLock pluginLock(plugin().hipcfgmap_rwlock);
  EXPECT_TRUE(plugin().config_changed);
}

TEST_F(Underlay, LocalAddressesFromTheDaemonInTextOrder) {
  qvl::ScopedLock pluginLock(plugin().hipcfgmap_rwlock);
  struct Case {
    const char* name;
    bool uidKnown;
    const char* text;
    std::vector<std::string> list;
    bool changed;
  } const cases[] = {
      {"UID unknown", false, "192.0.2.2 ", {}, false},
      {"descending with a trailing blank",
       true,
       "192.0.2.2 192.0.2.10 ",
       {"192.0.2.10/0/underlay_ip", "192.0.2.2/0/underlay_ip"},
       true},
      {"the same set in another order",
       true,
       "192.0.2.10 192.0.2.2",
       {"192.0.2.10/0/underlay_ip", "192.0.2.2/0/underlay_ip"},
       false},
      {"nothing", true, "", {}, true},
      {"one again", true, "192.0.2.10", {"192.0.2.10/0/underlay_ip"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plugin().my_uid = c.uidKnown ? kOwnUid : "";
    plugin().config_changed = false;
    EXPECT_EQ(plugin().setUnderlayIpAddress(c.text), 0);
    EXPECT_EQ(localUnderlay(), c.list);
    EXPECT_EQ(plugin().config_changed, c.changed);
  }
  EXPECT_EQ(plugin().getLocalUnderlayIP(), "192.0.2.10") << "only the last set stays";
}

TEST_F(Underlay, RemotePeersAddressesFromDeltas) {
  qvl::ScopedLock pluginLock(plugin().hipcfgmap_rwlock);
  // The argument continues the key after "peer:" and has to close the key's quote itself.
  auto delta = [&](const std::string& peerAttrs) {
    plugin().handleDeltaConfig(json("{\"peer:" + peerAttrs + "}").get(), false);
  };
  auto underlayOf = [](const M2Peer& p) {
    std::vector<std::string> out;
    for (const M2UnderlayIP& e : p.underlayIPs)
      out.push_back(e.toString() + "/" + std::to_string(e.priority) + "/" + e.role);
    return out;
  };
  // In the first case the received priority 5 and role x are not kept; both entries come out as
  // 0/underlay_ip, in text order. In the fourth only the first NAT entry changes, from .5 to .7,
  // and the second keeps .6.
  struct Case {
    const char* name;
    std::vector<std::string> before;  // entries of peer 20 as text/role
    std::string delta;
    std::vector<std::string> after;
    bool changed;
  } const cases[] = {
      {"underlay_ips replace everything, the NAT entry too",
       {"198.51.100.1/underlay_ip", "203.0.113.1/ip_nat"},
       R"(20:attributes": {"underlay_ips": [{"ip": "198.51.100.9", "priority": 5, "ip_role": "x"}, {"ip": "198.51.100.2"}]})",
       {"198.51.100.2/0/underlay_ip", "198.51.100.9/0/underlay_ip"},
       true},
      {"a first NAT address is appended",
       {"198.51.100.1/underlay_ip"},
       R"(20:attributes": {"ip_nat": "203.0.113.5"})",
       {"198.51.100.1/0/underlay_ip", "203.0.113.5/0/ip_nat"},
       true},
      {"the same NAT address changes nothing",
       {"198.51.100.1/underlay_ip", "203.0.113.5/ip_nat"},
       R"(20:attributes": {"ip_nat": "203.0.113.5"})",
       {"198.51.100.1/0/underlay_ip", "203.0.113.5/0/ip_nat"},
       false},
      {"another NAT address replaces the entry's",
       {"203.0.113.5/ip_nat", "203.0.113.6/ip_nat"},
       R"(20:attributes": {"ip_nat": "203.0.113.7"})",
       {"203.0.113.7/0/ip_nat", "203.0.113.6/0/ip_nat"},
       true},
      {"an unknown peer",
       {"198.51.100.1/underlay_ip"},
       R"(77:attributes": {"underlay_ips": [{"ip": "198.51.100.9"}], "ip_nat": "203.0.113.9"})",
       {"198.51.100.1/0/underlay_ip"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remote->underlayIPs.clear();
    for (const std::string& e : c.before)
      remote->underlayIPs.emplace_back(e.substr(0, e.find('/')), 0, e.substr(e.find('/') + 1));
    plugin().config_changed = false;
    delta(c.delta);
    EXPECT_EQ(underlayOf(*remote), c.after);
    EXPECT_EQ(plugin().config_changed, c.changed);
  }

  // A long list of numbers names no address, and is read without making
  // its nodes.
  std::string numbers = "1";
  for (int i = 2; i <= 40; ++i) numbers += "," + std::to_string(i);
  remote->underlayIPs.clear();
  remote->underlayIPs.emplace_back("198.51.100.1", 0, "underlay_ip");
  const auto numbersDelta = json(R"({"peer:20:attributes": {"underlay_ips": [)" + numbers + "]}}");
  plugin().handleDeltaConfig(numbersDelta.get(), false);
  EXPECT_TRUE(remote->underlayIPs.empty());
  const JsonArray* list = numbersDelta->dig("peer:20:attributes/underlay_ips")->asArray();
  ASSERT_TRUE(list->isPacked());
  EXPECT_FALSE(list->nodesMade());

  // This device's own addresses never come from a delta.
  model->localPeer->underlayIPs.clear();
  model->localPeer->underlayIPs.emplace_back("192.0.2.1");
  plugin().config_changed = false;
  delta(R"(12:attributes": {"underlay_ips": [{"ip": "198.51.100.9"}], "ip_nat": "203.0.113.9"})");
  EXPECT_EQ(underlayOf(*model->localPeer), std::vector<std::string>{"192.0.2.1/0/underlay_ip"});
  EXPECT_FALSE(plugin().config_changed);
  EXPECT_EQ(countLogged(capture.lines, "setUnderlayIPs - Peer not found"), 1);
}

// The protocol thread polls once a second: while nothing was ever selected,
// it has the agent asked for underlay information at most every 6 s.
TEST(UnderlayPoll, AgentAskedOnTheFirstSeventhAndThirteenthPoll) {
  velomar::test::ManualClock clock;
  qvl::setClock(&clock);
  // Takes the messages out of the queue, so each call counts only the requests since the one
  // before.
  auto asked = [] {
    int n = 0;
    for (const std::string& m : plugintest::QueueTaker::take(*M2MsgHandler::getInstance()))
      if (m.find("get_underlay_info") != std::string::npos) ++n;
    return n;
  };
  asked();
  std::vector<int> calls;
  // With one second per round the polls fall at 0 to 13 s. Requests go out at 0, 6 and 12 s, so a
  // gap of exactly 6 s is enough. The poll without the request argument must not restart the
  // interval, or the later requests would fail to appear.
  for (int call = 1; call <= 14; ++call) {
    lm_addr_info* out = nullptr;
    int count = -1;
    EXPECT_EQ(hipcfg_selectUnderlay(&out, &count, 1), 0);
    EXPECT_EQ(out, nullptr);
    if (asked() > 0) calls.push_back(call);
    // Without the request argument nothing ever goes out.
    EXPECT_EQ(hipcfg_selectUnderlay(&out, &count, 0), 0);
    EXPECT_EQ(asked(), 0);
    clock.advance(1'000'000);
  }
  EXPECT_EQ(calls, (std::vector<int>{1, 7, 13}));

  // A selection that arrives is handed over at the next poll.
  HipConfigPlugin::getInstance()->selectUnderlay(*selected({link("lo", "192.0.2.1", 1, 1, 3)}));
  lm_addr_info* out = nullptr;
  int count = -1;
  EXPECT_EQ(hipcfg_selectUnderlay(&out, &count, 1), 1);
  std::free(out);
  // The clock is a local of this test, so the global pointer must be taken back before it goes out
  // of scope. An ASSERT that returned early would skip this; the test uses only EXPECT.
  qvl::setClock(nullptr);
}

}  // namespace
