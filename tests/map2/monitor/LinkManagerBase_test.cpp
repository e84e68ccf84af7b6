// The link manager's core with links supplied as the feature supplies them:
// selection per group and family, the notices that leave the process (as
// they reach the manager connection, the daemon and the manager), the
// settings, monitor control, failure tracking, the "lm" file, and the lock
// order against the monitor feature.
#include "map2/monitor/LinkManagerBase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <list>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Background.h"
#include "ManualClock.h"
#include "TempDir.h"
#include "map2/conn/UnderlayIPs.h"
#include "map2/feature/PluggableFeature.h"
#include "map2/feature/UnderlayAddressInfo.h"
#include "map2/feature/VLEvent.h"
#include "map2/feature/interfaces/EventLoggingFeature.h"
#include "map2/feature/interfaces/MonitorFeature.h"
#include "map2/monitor/LMRunConfiguration.h"
#include "map2/monitor/Monitor.h"
#include "map2/monitor/MonitorTestSupport.h"
#include "map2/monitor/Monitorable.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonScalar.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/time/Clock.h"

namespace {

using namespace std::chrono_literals;
using montest::feature;

// A Monitorable whose name, priority and kind are fixed when it is built. An empty kind makes it
// neither cellular nor Wi-Fi.
class Link : public Monitorable {
 public:
  Link(std::string name, int prio, std::string kind = "")
      : name_(std::move(name)), prio_(prio), kind_(kind) {}
  Link(const Link&) = default;
  // Goes through the copy constructor, so what the base class copies comes along. The caller owns
  // the result.
  Monitorable* clone() const override { return new Link(*this); }
  // Builds a new link from the three fields and carries over only the state flags. Nothing is done
  // here for addresses and monitor results, unlike in clone().
  Monitorable* shallowClone() const override {
    auto* l = new Link(name_, prio_, kind_);
    l->setState(getState());
    return l;
  }
  const std::string& getDeviceName() const override { return name_; }
  int getPriority() const override { return prio_; }
  bool isCellular() const override { return kind_ == "cell"; }
  bool isWifi() const override { return kind_ == "wifi"; }
  std::string toString() const override { return name_; }
  // The "l_" prefix is how a link appears in the "lm" file and as the port of an UnderlayIP, so
  // checks there look for "l_a" and not "a".
  std::string label() const override { return "l_" + name_; }

 private:
  std::string name_;
  int prio_;
  std::string kind_;
};

// What the feature would load: links with their addresses, groups of them.
struct LinkSpec {
  LinkSpec(std::string n, int p, std::vector<std::string> a, std::string k = "")
      : name(std::move(n)), prio(p), addrs(std::move(a)), kind(std::move(k)) {}
  std::string name;
  int prio;
  std::vector<std::string> addrs;  // both families
  std::string kind;
};
// The order of the names in links is the order of the links within the group, which breaks ties
// between equal scores. Each name must also have a LinkSpec, because loadLocked() looks it up with
// at().
struct GroupSpec {
  int id;
  uint32_t traffic;
  std::vector<std::string> links;
};

// A LinkManagerBase whose links come from specs and whose outward calls end in vectors the tests
// read. The using declarations open up inherited members; those guarded by the mutex still have to
// be read under it. Specs go in through load(), or straight into linkSpecs and groupSpecs when
// do_initialize() is to do the loading.
class TestLinkManager : public LinkManagerBase {
 public:
  using LinkManagerBase::allFailedSince;
  using LinkManagerBase::debug;
  using LinkManagerBase::enabled;
  using LinkManagerBase::globalConfig;
  using LinkManagerBase::groupConfigs;
  using LinkManagerBase::groups;
  using LinkManagerBase::links;
  using LinkManagerBase::localSettings;
  using LinkManagerBase::mutex;

  explicit TestLinkManager(std::string path) : path_(std::move(path)) {}

  // Keeps copies of the specs, so a later loadPorts() rebuilds the same links. The groups are
  // cleared and filled under one hold of the mutex, so no other thread sees them half built.
  void load(const std::vector<LinkSpec>& l, const std::vector<GroupSpec>& g) {
    linkSpecs = l;
    groupSpecs = g;
    qvl::ScopedLock lock(mutex);
    clearGroups();
    loadLocked();
  }
  // A link or group looked up under the lock; the test's own thread alone
  // adds and removes them.
  Link& link(const std::string& name) EXCLUDES(mutex) {
    // The lock covers the lookup alone, and the reference outlives it. It must not be kept across
    // a load() or do_initialize(), which put new Link objects in the map.
    qvl::ScopedLock lock(mutex);
    return linkLocked(name);
  }
  // The cast holds because loadLocked() puts nothing but Link objects in the map. An unknown name
  // throws from at().
  Link& linkLocked(const std::string& name) REQUIRES(mutex) { return *static_cast<Link*>(links.at(name)); }
  LinkGroup& group(int id) EXCLUDES(mutex) {
    qvl::ScopedLock lock(mutex);
    return groupLocked(id);
  }
  // Searches by id, not by position. The reference points into groups, so it ends with the next
  // rebuild.
  LinkGroup& groupLocked(int id) REQUIRES(mutex) {
    for (auto& g : groups)
      if (g.id == id) return g;
    throw std::out_of_range("group");
  }
  // Empties the recorded notices only. The call counters, the session and the specs stay, so a
  // test can clear between two steps without losing its setup.
  void clearRecords() {
    toManager.clear();
    toDaemon.clear();
    underlayIPs.clear();
    failovers.clear();
    posted.clear();
  }

  // Called with the mutex held, and so is the hook. The lock-order test depends on this to stop
  // the manager at a point where it owns its mutex.
  void updateMonitors() override REQUIRES(mutex) {
    updateCalls++;
    if (onUpdateMonitors) onUpdateMonitors(*this);
  }
  // Appends groups without clearing the old ones, so whoever calls it must have cleared them
  // first, as load() does for itself. It takes the mutex, unlike updateMonitors(), which expects
  // it to be held.
  void loadPorts() override {
    qvl::ScopedLock lock(mutex);
    loadLocked();
  }
  void registerMonitors(const std::map<std::string, std::string>*) override { registerCalls++; }
  void runPassiveMonitors() override { passiveCalls++; }

  using LinkManagerBase::queueMonitor;

  // The manager session.
  bool session = false;
  // Read only while session is true. Setting it to a link's own address makes that link the one
  // carrying the manager connection.
  IPAddress sessionAddress;

  std::vector<std::string> toManager, toDaemon, posted;
  std::vector<std::list<UnderlayIP>> underlayIPs;
  std::vector<std::pair<std::string, std::string>> failovers;
  int updateCalls = 0, registerCalls = 0, passiveCalls = 0;
  std::function<void(TestLinkManager&)> onUpdateMonitors;
  std::vector<LinkSpec> linkSpecs;
  std::vector<GroupSpec> groupSpecs;

 protected:
  // Without a session the out parameters are left untouched. The interface name is "eth0" whatever
  // the links are called, and tests whose link is "a" still get it matched, through the address.
  bool managerConnection(IPAddress& address, std::string& interfaceName) override {
    if (!session) return false;
    address = sessionAddress;
    interfaceName = "eth0";
    return true;
  }
  // The array is kept as text, so nothing here depends on how long the caller keeps it. Tests
  // parse the text again when they need single fields.
  void sendSelectUnderlayToManager(const JsonArray& a) override { toManager.push_back(a.toString()); }
  void sendSelectUnderlayToDaemon(const JsonArray& a) override { toDaemon.push_back(a.toString()); }
  void sendUnderlayIPs(const UnderlayIPs& ips) override { underlayIPs.push_back(ips.list()); }
  void sendLinkFailover(const std::string& o, const std::string& n) override { failovers.emplace_back(o, n); }
  // Drops the function and keeps the tag. Work posted to the dispatcher therefore does not run in
  // these tests; they can only check that it was posted.
  void postToDispatch(const std::string& tag, std::function<void()>) override { posted.push_back(tag); }
  std::string statePath() const override { return path_; }

 private:
  // Builds the links first and the groups second, since the groups refer to links by name through
  // at(). The map and the groups hold the same raw pointers.
  void loadLocked() REQUIRES(mutex) {
    for (const auto& s : linkSpecs) {
      auto* l = new Link(s.name, s.prio, s.kind);
      l->setState(Monitorable::UP);
      for (const auto& a : s.addrs) {
        IPCidr c(a);
        l->getAddrs(c.addressFamily()).push_back(c);
        l->setState(c.addressFamily() == AF_INET6 ? Monitorable::HAS_IPV6 : Monitorable::HAS_IPV4);
      }
      links[s.name] = l;
    }
    for (const auto& g : groupSpecs) {
      groups.emplace_back(g.id);
      groups.back().trafficClasses = g.traffic;
      for (const auto& n : g.links) {
        groups.back().links.push_back(links.at(n));
        // Membership is recorded on both sides: the group lists the link, and the link knows the
        // group's id. A link listed in two groups gets both ids.
        links.at(n)->addLMGroup(g.id);
      }
    }
  }
  std::string path_;
};

// Gives a link a monitor verdict without running a monitor. trackMonitorResults() has to come
// first, because at() throws when the id has no entry yet. In flags, bit 0x1 means enabled; tests
// add 0x2 for passive monitors and 0x100 for pings that the "lm" file marks with "s".
void setStatus(Monitorable& link, const std::string& id, LMMonitorStatus status, int group = 1,
               unsigned short family = AF_INET, uint32_t flags = 1) {
  link.trackMonitorResults(id, family, group, flags);
  link.getResults(family).at(id).setMonStat(status);
}

// A missing file gives an empty vector, the same as an empty file. Tests that care about the
// difference open the file themselves.
std::vector<std::string> lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Compares whole lines, trailing spaces included, which matters because the mon_ids lines end in a
// space.
bool hasLineLinkManagerBase(const std::vector<std::string>& ls, const std::string& l) {
  return std::find(ls.begin(), ls.end(), l) != ls.end();
}

// The parser returns a raw pointer, so it is wrapped at once and freed when the test leaves its
// scope.
std::unique_ptr<JsonNode> parseLinkManagerBase(const std::string& text) {
  return std::unique_ptr<JsonNode>(JsonUtil::parse(text));
}

// Takes the events in place of the event-logging feature.
class RecordedEvents : public EventLoggingFeaturePluggable {
 public:
  // Takes ownership of the event and frees it when received is cleared.
  void addEvent(VLEvent::Event* event) override { received.emplace_back(event); }
  // Filters by subtype, so other kinds of event raised by the same steps do not disturb the count.
  // The events are rendered as CSV because that is where the old and new link names can be
  // searched.
  std::vector<std::string> selected() {
    std::vector<std::string> out;
    for (auto& e : received) {
      if (e->subtype() != "link_selected") continue;
      std::ostringstream csv;
      e->toCSV(0, csv);
      out.push_back(csv.str());
    }
    return out;
  }
  std::vector<std::unique_ptr<VLEvent::Event>> received;
};
// One recorder for the whole process, so events from an earlier test may still be in it. A test
// that counts events has to clear received first.
RecordedEvents events;

// Each test gets its own directory and manager, so a "lm" file left by one test cannot satisfy
// another. The directory is declared first because the manager's path comes from it, and it is
// removed after the manager is gone.
class LinkManagerBaseTest : public ::testing::Test {
 protected:
  velomar::test::TempDir dir{"lmbase"};
  TestLinkManager lm{dir.file("lm")};
};

// ---- selection ------------------------------------------------------------------

TEST_F(LinkManagerBaseTest, PicksTheBestScoreThenTheEarliestInTheGroup) {
  struct Case {
    const char* what;
    LMMonitorStatus a, b;
    bool aViable;
    const char* expected;  // "" none
  } cases[] = {
      {"equal scores: the first", LM_MONITOR_PASSED, LM_MONITOR_PASSED, true, "a"},
      {"a passed check beats position", LM_MONITOR_NEUTRAL, LM_MONITOR_PASSED, true, "b"},
      {"no verdict on both: the first", LM_MONITOR_NEUTRAL, LM_MONITOR_NEUTRAL, true, "a"},
      {"a failed check is never chosen", LM_MONITOR_FAILED, LM_MONITOR_NEUTRAL, true, "b"},
      {"all failed: none", LM_MONITOR_FAILED, LM_MONITOR_FAILED, true, ""},
      {"not viable is skipped", LM_MONITOR_PASSED, LM_MONITOR_NEUTRAL, false, "b"},
  };
  for (const auto& c : cases) {
    // The priorities run against the group order: a has 5 and b has 1. That a wins the first row
    // shows that position in the group settles a tie, not the link's own priority.
    lm.load({{"a", 5, {"192.0.2.1/24"}}, {"b", 1, {"198.51.100.1/24"}}}, {{1, 3, {"a", "b"}}});
    setStatus(lm.link("a"), "lm_ping", c.a);
    setStatus(lm.link("b"), "lm_ping", c.b);
    // Takes UP away after the verdict is set, so a still has a passed check and is left out for
    // its state alone.
    if (!c.aViable) lm.link("a").unsetState(Monitorable::UP);
    lm.selectLink(false);
    Monitorable* sel = lm.group(1).selectedV4;
    EXPECT_EQ(sel != nullptr ? sel->getDeviceName() : "", c.expected) << c.what;
    // Neither link has an IPv6 address, so that family stays without a selection in each row.
    EXPECT_EQ(lm.group(1).selectedV6, nullptr) << c.what;
  }
}

TEST_F(LinkManagerBaseTest, AFailoverIsPublishedOnlyWhenAnActiveLinkIsReplaced) {
  // Registers the recorder so that events reach it, then empties it, as it is shared by the whole
  // process.
  events.setRegistred();
  events.received.clear();
  lm.load({{"a", 0, {"192.0.2.1/24"}}, {"b", 1, {"198.51.100.1/24"}}}, {{1, 3, {"a", "b"}}});
  lm.selectLink(false);
  EXPECT_EQ(lm.group(1).selectedV4, &lm.link("a"));
  EXPECT_TRUE(lm.failovers.empty()) << "the first selection replaces nothing";
  ASSERT_EQ(lm.toManager.size(), 1u);
  EXPECT_EQ(lm.toDaemon.size(), 1u);
  EXPECT_EQ(lm.posted, std::vector<std::string>{"underlayPortSelected()"});

  lm.clearRecords();
  lm.selectLink(false);
  EXPECT_TRUE(lm.toManager.empty()) << "nothing changed: no notice";
  EXPECT_TRUE(lm.failovers.empty());

  setStatus(lm.link("a"), "lm_ping", LM_MONITOR_FAILED);
  lm.selectLink(false);
  EXPECT_EQ(lm.group(1).selectedV4, &lm.link("b"));
  EXPECT_EQ(lm.failovers, (std::vector<std::pair<std::string, std::string>>{{"a", "b"}}));
  EXPECT_EQ(lm.toManager.size(), 1u);
  // The recorder was not cleared between the steps, unlike the manager's own records. A single
  // event therefore also shows that the first selection of a raised none.
  const auto raised = events.selected();
  ASSERT_EQ(raised.size(), 1u) << "one event, for the failover only";
  EXPECT_NE(raised[0].find("new=b,old=a"), std::string::npos) << raised[0];

  lm.clearRecords();
  setStatus(lm.link("b"), "lm_ping", LM_MONITOR_FAILED);
  lm.selectLink(false);
  EXPECT_EQ(lm.group(1).selectedV4, nullptr);
  EXPECT_TRUE(lm.failovers.empty()) << "losing the last link is no failover";
  EXPECT_TRUE(lm.toManager.empty()) << "no list is sent empty";
  EXPECT_TRUE(lm.posted.empty());
}

TEST_F(LinkManagerBaseTest, AnAddressChangeOnTheActiveLinkReannouncesItOnceAcrossGroups) {
  // The link is in two groups and has both families, so it is selected four times. The checks
  // below still expect a single failover notice, not one per selection.
  lm.load({{"a", 0, {"192.0.2.1/24", "2001:db8::1/64"}}}, {{1, 3, {"a"}}, {2, 1, {"a"}}});
  lm.selectLink(false);
  lm.clearRecords();
  // An IPv6 change re-announces the IPv4 selection too, as a failover onto itself.
  lm.link("a").setState(Monitorable::IPV6_CHANGED);
  lm.selectLink(false);
  EXPECT_EQ(lm.failovers, (std::vector<std::pair<std::string, std::string>>{{"a", "a"}}));
  EXPECT_EQ(lm.link("a").getState() & Monitorable::kChangeFlags, 0u) << "reset after the first group";

  lm.clearRecords();
  lm.link("a").setState(Monitorable::FORCE_NOTIFY);
  lm.selectLink(false);
  EXPECT_EQ(lm.failovers.size(), 1u) << "force-notify re-announces too";
}

TEST_F(LinkManagerBaseTest, DisabledSelectsNothing) {
  lm.load({{"a", 0, {"192.0.2.1/24"}}}, {{1, 3, {"a"}}});
  {
    qvl::ScopedLock lock(lm.mutex);
    lm.enabled = false;
  }
  lm.selectLink(false);
  EXPECT_EQ(lm.group(1).selectedV4, nullptr);
  EXPECT_TRUE(lm.toManager.empty());
  EXPECT_TRUE(lm.toDaemon.empty());
}

TEST_F(LinkManagerBaseTest, SelectedAddressesPerGroupAndFamily) {
  // Group 1 carries map (2) and group 2 carries bypass (8). Link a has two IPv4 addresses, of
  // which the first is the one reported, and b serves IPv6 in both groups.
  lm.load({{"a", 0, {"192.0.2.1/24", "192.0.2.9/24"}}, {"b", 0, {"2001:db8::2/64"}}},
          {{1, 2, {"a", "b"}}, {2, 8, {"b"}}});
  lm.selectLink(false);
  // A selection whose link has no address of the family (its address went
  // after the choice) yields an entry with an empty address.
  {
    qvl::ScopedLock lock(lm.mutex);
    lm.groupLocked(2).selectedV4 = &lm.linkLocked("b");
  }
  std::vector<UnderlayAddressInfo> out;
  // A family of 0 asks for both. The entries come group by group, IPv4 before IPv6: a and b for
  // group 1, then b twice for group 2, the first of them from the selection forced above.
  lm.getSelectedAddresses(out, LM_TRAFFIC_ANY, 0);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].linkName, "a");
  EXPECT_EQ(out[0].address, IPCidr("192.0.2.1/24"));
  EXPECT_EQ(out[0].trafficClass, LM_TRAFFIC_MAP);
  EXPECT_EQ(out[1].linkName, "b");
  EXPECT_EQ(out[1].address, IPCidr("2001:db8::2/64"));
  EXPECT_EQ(out[2].linkName, "b");
  EXPECT_FALSE(out[2].address.isValid()) << "no address of the family: an empty one";
  EXPECT_EQ(out[2].trafficClass, LM_TRAFFIC_BYPASS);

  out.clear();
  // Both filters apply together: the class leaves group 2, and the family leaves only its IPv6
  // entry out of the four.
  lm.getSelectedAddresses(out, LM_TRAFFIC_BYPASS, AF_INET6);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].address, IPCidr("2001:db8::2/64"));
}

TEST(LinkGroup, TrafficTexts) {
  // The bits are 1 hip, 2 map, 4 relay and 8 bypass, so 13 = 1 + 4 + 8 reads "hip,relay,bypass". A
  // bit without a name is passed over: 18 = 16 + 2 gives "map", and 16 alone gives an empty text,
  // which is not the same as "none" for 0.
  const std::pair<uint32_t, const char*> cases[] = {
      {3, "hip,map"}, {255, "any"}, {0, "none"}, {16, ""}, {13, "hip,relay,bypass"}, {18, "map"}};
  for (auto [bits, text] : cases) {
    LinkGroup g(1);
    g.trafficClasses = bits;
    EXPECT_EQ(g.trafficTypesStr(), text) << bits;
  }
  EXPECT_EQ(LinkGroup::TC2String(static_cast<LMTrafficClass>(4)), "relay");
  // Three is hip and map together, not a single class, so there is no name for it.
  EXPECT_EQ(LinkGroup::TC2String(static_cast<LMTrafficClass>(3)), "");
  LinkGroup g(0);
  EXPECT_FALSE(g.isManaged());
  Link a("a", 0), b("b", 0);
  g.links = {&a};
  EXPECT_EQ(g.getPriority(&a), 0);
  // Both links have a priority of 0 themselves, so the -1 can only mean that b is not in the
  // group.
  EXPECT_EQ(g.getPriority(&b), -1);
}

// ---- notices ----------------------------------------------------------------------

TEST_F(LinkManagerBaseTest, SelectUnderlayListsGoWhereTheTargetSays) {
  lm.load({{"a", 0, {"192.0.2.1/24"}}}, {{1, 3, {"a"}}});
  lm.selectLink(false);
  // The counts are the lists sent to the manager, the lists sent to the daemon and the posted
  // callbacks. Of the targets that are known, only "vnm2" leaves the daemon out; a target that is
  // not known sends and posts nothing.
  struct Case {
    const char* target;
    size_t manager, daemon, posted;
  } cases[] = {{"", 1, 1, 1}, {"vnm2", 1, 0, 1}, {"hip", 1, 1, 1}, {"other", 0, 0, 0}};
  for (const auto& c : cases) {
    lm.clearRecords();
    // Announces the selection made before the loop again. No new selection is needed, so each row
    // starts from the same state.
    lm.notify(c.target);
    EXPECT_EQ(lm.toManager.size(), c.manager) << c.target;
    EXPECT_EQ(lm.toDaemon.size(), c.daemon) << c.target;
    EXPECT_EQ(lm.posted.size(), c.posted) << c.target;
  }
}

TEST_F(LinkManagerBaseTest, TheDaemonListIsMaskedAndSortedByPriority) {
  // The loading order, p20, p10, p30, m, differs from the priority order, so a list that was
  // merely copied out would fail the order checks. p20 is in two groups with traffic 5 and 8, and
  // p10 has two families.
  lm.load({{"p20", 20, {"192.0.2.20/24"}},
           {"p10", 10, {"192.0.2.10/24", "2001:db8::10/64"}},
           {"p30", 30, {"192.0.2.30/24"}},
           {"m", 5, {"203.0.113.5/24"}}},
          {{1, 5, {"p20"}}, {2, 8, {"p20"}}, {3, 0x1 | 0x80, {"p10"}}, {4, 1, {"p30"}}, {5, 2, {"m"}}});
  lm.notify("");  // nothing selected yet
  EXPECT_TRUE(lm.toDaemon.empty());
  lm.clearRecords();
  lm.selectLink(false);
  ASSERT_EQ(lm.toDaemon.size(), 1u);
  auto daemon = parseLinkManagerBase(lm.toDaemon[0]);
  ASSERT_TRUE(daemon);
  auto* arr = static_cast<JsonArray*>(daemon.get());
  // Four entries come from five groups: two for p10, one per family, one for p20 with its two
  // groups merged (5 | 8 = 13), and one for p30. Link m carries only map (2) and gets no entry.
  ASSERT_EQ(arr->size(), 4u) << lm.toDaemon[0];
  std::vector<std::string> order;
  for (unsigned i = 0; i < arr->size(); i++) order.push_back((*arr)[i]->getStringValue("iface"));
  EXPECT_EQ(order[0], "p10");
  EXPECT_EQ(order[1], "p10");
  EXPECT_EQ(order[2], "p20");
  EXPECT_EQ(order[3], "p30");
  EXPECT_EQ((*arr)[2]->getIntValue("traffic"), 13) << "5 and 8 together";
  EXPECT_EQ((*arr)[0]->getIntValue("traffic"), 1) << "0x80 is masked off";
  EXPECT_EQ((*arr)[3]->getStringValue("ip"), "192.0.2.30") << "no prefix for the daemon";

  ASSERT_EQ(lm.toManager.size(), 1u);
  auto manager = parseLinkManagerBase(lm.toManager[0]);
  auto* marr = static_cast<JsonArray*>(manager.get());
  // Of the five groups only the last has the map bit (2) set, so m is the one link listed. Its
  // address keeps the prefix here, unlike in the daemon's list.
  ASSERT_EQ(marr->size(), 1u) << "only groups carrying the manager connection";
  EXPECT_EQ((*marr)[0]->getStringValue("iface"), "m");
  EXPECT_EQ((*marr)[0]->getStringValue("ip"), "203.0.113.5/24");
  EXPECT_EQ((*marr)[0]->dig("traffic"), nullptr);
}

TEST_F(LinkManagerBaseTest, UnderlayIPFlags) {
  // The link's own address gets 0x9 in each row where it carries the connection, published or not.
  // The NAT address is a separate entry, with 0 when the link is published and 0x8 when it is not.
  struct Case {
    const char* what;
    bool publish;
    const char* nat;  // "" none
    bool carrying;
    uint32_t traffic;
    std::vector<std::pair<std::string, int>> expected;  // address, flags
  } cases[] = {
      {"published hip link", true, "", false, 3, {{"192.0.2.1", 0}}},
      {"carrying, not published", false, "", true, 3, {{"192.0.2.1", 0x9}}},
      {"neither: skipped, list still sent", false, "", false, 3, {}},
      {"map only, carrying", true, "", true, 2, {{"192.0.2.1", 0x9}}},
      {"NAT, carrying, published", true, "203.0.113.7", true, 3, {{"192.0.2.1", 0x9}, {"203.0.113.7", 0}}},
      {"NAT, carrying, not published",
       false,
       "203.0.113.7",
       true,
       3,
       {{"192.0.2.1", 0x9}, {"203.0.113.7", 0x8}}},
  };
  for (const auto& c : cases) {
    lm.load({{"a", 0, {"192.0.2.1/24"}, "wifi"}}, {{1, c.traffic, {"a"}}});
    lm.link("a").setPublish(c.publish);
    if (*c.nat) lm.link("a").setPublicIP(IPAddress(c.nat));
    lm.session = true;
    lm.sessionAddress = c.carrying ? IPAddress("192.0.2.1") : IPAddress("10.9.9.9");
    lm.selectLink(false);
    // Cleared after the selection, so that only the explicit publishUnderlayIPs() call below is
    // counted.
    lm.clearRecords();
    lm.publishUnderlayIPs();
    ASSERT_EQ(lm.underlayIPs.size(), 1u) << c.what;
    std::vector<std::pair<std::string, int>> got;
    for (const auto& ip : lm.underlayIPs[0]) {
      // The link is loaded as Wi-Fi, so that flag is expected on each entry. It is checked by
      // itself and masked out here, which lets the table list only the flags that vary.
      got.emplace_back(ip.address.toString(), ip.flags & ~UnderlayIP::PORT_WIFI);
      EXPECT_TRUE(ip.flags & UnderlayIP::PORT_WIFI) << c.what;
      EXPECT_EQ(ip.port, "l_a");
    }
    // Both lists are sorted because the order of the addresses is not part of what is checked.
    std::sort(got.begin(), got.end());
    auto expected = c.expected;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected) << c.what;
  }

  lm.session = false;
  lm.clearRecords();
  {
    // Without a session the lock is not even taken.
    qvl::ScopedLock lock(lm.mutex);
    lm.publishUnderlayIPs(false);
  }
  EXPECT_TRUE(lm.underlayIPs.empty());
}

// ---- settings -----------------------------------------------------------------------

TEST_F(LinkManagerBaseTest, SettingsComeFromTheGroupThenTheLocalSettings) {
  auto configs = parseLinkManagerBase(
      R"([{"id":1,"lm_m2status":{"disable_pings":"true"},"lm_ping":{"count":5,"empty":""}},
                           {"id":1,"lm_ping":{"count":9}}, "junk", {"noid":true},
                           {"id":3,"lm_ping":"notanobject"}])");
  {
    qvl::ScopedLock lock(lm.mutex);
    lm.setM2Config("lm_configs", configs.get());
    // The keys are "monitor.key", without the "lm." that do_initialize() strips from the settings
    // it is given.
    lm.localSettings = {
        {"lm_m2status.disable_pings", "local"}, {"lm_ping.count", "7"}, {"lm_ping.empty", "fb"}};
  }
  EXPECT_EQ(lm.getConfig(1, "lm_m2status", "disable_pings", false), "true");
  EXPECT_EQ(lm.getConfig(2, "lm_m2status", "disable_pings", false), "local");
  EXPECT_EQ(lm.getConfig(1, "lm_ping", "empty", false), "fb") << "an empty value falls back";
  EXPECT_EQ(lm.getConfig(2, "lm_ping", "none", false), "");
  qvl::ScopedLock lock(lm.mutex);
  // Two out of five entries count as groups: ids 1 and 3. The second entry for id 1, the plain
  // string and the object without an id are dropped.
  EXPECT_EQ(lm.groupConfigs.size(), 2u);

  // A lookup goes from the group's settings to the local ones to the default. Group 1 gives 5,
  // from its first entry and not the 9 of the repeated one; group 2 has no entry and gives the
  // local 7, or the default 3 without local settings; group 3 has no usable object and also gives
  // 7.
  struct Case {
    int group;
    bool local;
    const char* expected;
  } cases[] = {{1, true, "5"}, {2, true, "7"}, {2, false, "3"}, {3, true, "7"}};
  for (const auto& c : cases) {
    std::map<std::string, std::string> none;
    // The caller owns the node that getCfg() returns. The default value also sets the type, which
    // is how the text "7" becomes a number here and "TRUE" a boolean further down.
    std::unique_ptr<JsonNode> v(LinkManagerBase::getCfg(
        "lm_ping", "count", 3, lm.m2Config(c.group, "lm_ping"), c.local ? lm.localSettings : none));
    EXPECT_EQ(v->toString(), c.expected) << c.group << c.local;
  }
  EXPECT_EQ(lm.m2Config(3, "lm_ping"), nullptr) << "not an object";

  const std::pair<const char*, bool> bools[] = {{"TRUE", true}, {"1", true}, {"yes", false}, {"true", true}};
  for (auto [text, expected] : bools) {
    std::map<std::string, std::string> local{{"s.k", text}};
    // The default passed in is the opposite of the expected value, so a lookup that ignored the
    // text and returned the default would fail.
    std::unique_ptr<JsonNode> v(LinkManagerBase::getCfg("s", "k", !expected, nullptr, local));
    EXPECT_EQ(v->toString(), expected ? "true" : "false") << text;
  }
  // Text that is no number gives 0 and not the default of 4: the default stands in for a setting
  // that is absent, not for one that cannot be read.
  std::map<std::string, std::string> bad{{"s.k", "x12"}};
  std::unique_ptr<JsonNode> zero(LinkManagerBase::getCfg("s", "k", 4, nullptr, bad));
  EXPECT_EQ(zero->toString(), "0");

  auto notArray = parseLinkManagerBase(R"({"id":1})");
  // An object in place of the array is not ignored: it removes the group settings taken in before.
  lm.setM2Config("lm_configs", notArray.get());
  EXPECT_TRUE(lm.groupConfigs.empty());
}

TEST_F(LinkManagerBaseTest, GlobalAndLegacySettings) {
  qvl::ScopedLock lock(lm.mutex);
  auto global = parseLinkManagerBase(R"({"lm_linkrepair":{"enable":true}})");
  lm.setM2Config("lm_global", global.get());
  ASSERT_NE(lm.globalConfig, nullptr);
  auto legacy = parseLinkManagerBase(R"({"x":1})");
  lm.setM2Config("link_manager", legacy.get());
  EXPECT_NE(lm.globalConfig, nullptr) << "the legacy key changes nothing";
  // A value of the wrong type clears the global settings instead of leaving the earlier ones in
  // force, and so does a null.
  auto notObject = parseLinkManagerBase("[1]");
  lm.setM2Config("lm_global", notObject.get());
  EXPECT_EQ(lm.globalConfig, nullptr);
  lm.setM2Config("lm_global", nullptr);
  EXPECT_EQ(lm.globalConfig, nullptr);
}

TEST_F(LinkManagerBaseTest, InitializeTakesLocalSettingsRebuildsAndSelects) {
  // The specs are set directly, without load(), so there are no links until do_initialize() loads
  // them.
  lm.linkSpecs = {{"a", 0, {"192.0.2.1/24"}}};
  lm.groupSpecs = {{1, 3, {"a"}}};
  // Only keys starting with "lm." are taken, with that prefix removed; "x.y" belongs to something
  // else and is dropped.
  std::map<std::string, std::string> settings{
      {"lm.lm_ping.ips", "192.0.2.53"}, {"lm.debug", "TRUE"}, {"x.y", "z"}};
  lm.do_initialize(&settings);
  {
    qvl::ScopedLock lock(lm.mutex);
    EXPECT_EQ(lm.localSettings,
              (std::map<std::string, std::string>{{"lm_ping.ips", "192.0.2.53"}, {"debug", "TRUE"}}));
  }
  // The switch is compared differently from the settings read through getCfg(), which take "TRUE"
  // as true. The text itself is still kept in the local settings.
  EXPECT_FALSE(lm.debug) << "only the exact text true";
  EXPECT_EQ(lm.registerCalls, 1);
  EXPECT_EQ(lm.passiveCalls, 1);
  EXPECT_EQ(lm.updateCalls, 1);
  EXPECT_EQ(lm.group(1).selectedV4, &lm.link("a"));

  lm.do_initialize(nullptr);
  {
    qvl::ScopedLock lock(lm.mutex);
    EXPECT_EQ(lm.localSettings.size(), 2u) << "no map keeps the local settings";
    EXPECT_EQ(lm.links.size(), 1u) << "rebuilt, not added to";
  }
  std::vector<std::string> names;
  lm.getInterfaceNames(names);
  EXPECT_EQ(names, std::vector<std::string>{"a"});
  // With true, getPort() returns a copy that the caller must delete, hence the unique_ptr. The
  // address comparison below shows that it is not the manager's own link.
  std::unique_ptr<Monitorable> copy(lm.getPort("a", true));
  ASSERT_TRUE(copy);
  EXPECT_NE(copy.get(), &lm.link("a"));
  EXPECT_EQ(lm.getPort("nope", false), nullptr);
}

// The manager connection's notices and the monitors' results come on other
// threads while the settings are taken in again; the debug switch they read
// before taking the lock is not torn by it (the ThreadSanitizer tree fails
// such a race).
TEST_F(LinkManagerBaseTest, TheDebugSwitchIsReadWhileTheSettingsAreTakenAgain) {
  lm.linkSpecs = {{"a", 0, {"192.0.2.1/24"}}};
  lm.groupSpecs = {{1, 3, {"a"}}};
  const std::map<std::string, std::string> settings{{"lm.debug", "true"}};
  // Atomic so that the stop flag itself is no data race, which would hide the one this test is
  // about.
  std::atomic<bool> done{false};
  std::thread notices([&] {
    while (!done.load()) lm.updateDirigonConnectionStatus(true);
  });
  // Repeated so that the notices overlap with many rewrites of the switch. The setting is the
  // exact text "true" each time, so the final value is known.
  for (int i = 0; i < 50; ++i) lm.do_initialize(&settings);
  done = true;
  notices.join();
  EXPECT_TRUE(lm.debug);
}

TEST_F(LinkManagerBaseTest, RunModeChanges) {
  lm.linkSpecs = {{"a", 0, {"192.0.2.1/24"}}};
  lm.groupSpecs = {{1, 3, {"a"}}};
  lm.do_initialize(nullptr);
  setStatus(lm.link("a"), "lm_ping-a-1-v4", LM_MONITOR_PASSED);
  lm.clearRecords();

  // Standby to active: selections made anew and announced, same link or not.
  lm.runModeChanged(0x100000, 0x100000 | 0x200000);
  // A selection that had not changed would send nothing, so this one list shows that the selection
  // was dropped and made again, although it ends at the same link.
  EXPECT_EQ(lm.toManager.size(), 1u);
  EXPECT_EQ(lm.group(1).selectedV4, &lm.link("a"));

  {
    qvl::ScopedLock lock(lm.mutex);
    // Any value other than zero will do; it makes the reset by the mode change visible.
    lm.allFailedSince = 5;
  }
  // The new mode has the diagnostic bit, 0x10000, which turns the manager off: selection is
  // disabled, the failure time is cleared and the monitors lose their enabled bit.
  lm.runModeChanged(0, 0x10000);
  {
    qvl::ScopedLock lock(lm.mutex);
    EXPECT_FALSE(lm.enabled);
    EXPECT_EQ(lm.allFailedSince, 0);
  }
  EXPECT_EQ(lm.link("a").getResults(AF_INET).at("lm_ping-a-1-v4").getFlags() & 1, 0u);
  auto file = lines(dir.file("lm"));
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(file[0], "enabled=false");
  // When there is a failure time it is the second line of the file, so its absence there shows
  // that the reset was written out too.
  EXPECT_FALSE(file.size() > 1 && file[1].rfind("all_failed_since=", 0) == 0);

  lm.runModeChanged(0x10000, 0);
  qvl::ScopedLock lock(lm.mutex);
  EXPECT_TRUE(lm.enabled) << "leaving diagnostic mode starts over";
}

// ---- monitor control ------------------------------------------------------------------

TEST_F(LinkManagerBaseTest, TheLinkCarryingTheManagerConnection) {
  // In an unmanaged group the connection counts as a passed check and the pings stay on. In a
  // managed group it counts as neutral while pings run, and as passed when they are turned off,
  // since the connection is then what vouches for the link.
  struct Case {
    const char* what;
    int group;
    const char* disablePings;
    LMMonitorStatus status;
    bool pingEnabled;
  } cases[] = {
      {"unmanaged group", 0, nullptr, LM_MONITOR_PASSED, true},
      {"pings on", 1, nullptr, LM_MONITOR_NEUTRAL, true},
      {"pings off", 1, "true", LM_MONITOR_PASSED, false},
  };
  for (const auto& c : cases) {
    lm.load({{"eth0", 10, {"192.0.2.10/24"}}}, {{c.group, 3, {"eth0"}}});
    {
      qvl::ScopedLock lock(lm.mutex);
      lm.localSettings.clear();
      // A null leaves the setting out altogether, which is not the same as setting it to false.
      if (c.disablePings) lm.localSettings["lm_m2status.disable_pings"] = c.disablePings;
    }
    // The id is made of the monitor type, the link, the group and the family, so the row for group
    // 0 uses "lm_ping-eth0-0-v4".
    const std::string ping = "lm_ping-eth0-" + std::to_string(c.group) + "-v4";
    setStatus(lm.link("eth0"), "lm_linkstat", LM_MONITOR_NEUTRAL, c.group, AF_INET, 0x3);
    setStatus(lm.link("eth0"), ping, LM_MONITOR_PASSED, c.group, AF_INET, c.disablePings ? 0x101 : 0x1);
    // Puts one result in the history, so that its removal when the ping is disabled shows as a
    // size going from 1 to 0.
    lm.link("eth0").getResults(AF_INET).at(ping).push_front(MonitorResult(LM_MONITOR_PASSED));
    lm.session = true;
    lm.sessionAddress = IPAddress("192.0.2.10");
    lm.clearRecords();
    lm.selectLink(false);

    auto& results = lm.link("eth0").getResults(AF_INET);
    ASSERT_EQ(results.count("lm_m2status"), 1u) << c.what;
    EXPECT_EQ(results.at("lm_m2status").getMonStat(), c.status) << c.what;
    EXPECT_EQ((results.at(ping).getFlags() & 1) != 0, c.pingEnabled) << c.what;
    EXPECT_EQ(results.at(ping).size(), c.pingEnabled ? 1u : 0u) << "a disabled monitor's results go";
    EXPECT_EQ(results.at("lm_linkstat").getFlags(), 0x3u) << "passive monitors stay as they are";
    const std::string tag = (c.pingEnabled ? "enableMonitor: " : "disableMonitor: ") + ping;
    EXPECT_TRUE(std::count(lm.posted.begin(), lm.posted.end(), tag) > 0) << c.what;
    if (!c.pingEnabled) {
      auto file = lines(dir.file("lm"));
      // The 4 in brackets is the family. Each id is followed by its flags: e for enabled, d for
      // disabled, and s for the 0x100 bit that this ping was given above.
      EXPECT_TRUE(
          hasLineLinkManagerBase(file, "l_eth0.mon_ids[4]=lm_linkstat(e) lm_m2status(e) " + ping + "(d,s) "))
          << c.what;
      // The first 2 is the score and the one in parentheses is the single entry in the history; a
      // passed check counts as 2.
      EXPECT_TRUE(hasLineLinkManagerBase(file, "l_eth0.lm_m2status.score[4]=2 (2)"));
    }
  }

  // The connection goes down: the synthetic result goes, the monitors come back.
  lm.session = false;
  // The state is that of the last row, with pings off in group 1, which is why the id below is the
  // one for group 1 and starts out disabled.
  lm.updateDirigonConnectionStatus(false);
  EXPECT_EQ(lm.link("eth0").getResults(AF_INET).count("lm_m2status"), 0u);
  EXPECT_EQ(lm.link("eth0").getResults(AF_INET).at("lm_ping-eth0-1-v4").getFlags() & 1, 1u)
      << "the suspended pings run again";
}

TEST_F(LinkManagerBaseTest, ALinkThatIsNotActiveLosesTheConnectionResult) {
  lm.load({{"a", 0, {"192.0.2.1/24"}}, {"b", 1, {"198.51.100.1/24"}}}, {{1, 3, {"a", "b"}}});
  lm.session = true;
  lm.sessionAddress = IPAddress("192.0.2.1");
  lm.selectLink(false);
  ASSERT_EQ(lm.link("a").getResults(AF_INET).count("lm_m2status"), 1u);
  // At this point a still has its connection result. One failed check is enough to rule the link
  // out in spite of it.
  setStatus(lm.link("a"), "lm_ping", LM_MONITOR_FAILED);
  lm.selectLink(false);
  EXPECT_EQ(lm.group(1).selectedV4, &lm.link("b"));
  EXPECT_EQ(lm.link("a").getResults(AF_INET).count("lm_m2status"), 0u);
  EXPECT_EQ(lm.link("b").getResults(AF_INET).count("lm_m2status"), 0u) << "b does not carry it";
}

// A run that reports for one link, or for all, with a status the test sets.
class ScriptedRun : public LMRunConfiguration {
 public:
  // An empty link id is for runs that report on all links. The callback may be null when a test
  // hands the run to the manager itself.
  ScriptedRun(std::string linkId, unsigned short family, Callback cb, std::string monitorId = "scripted")
      : LMRunConfiguration(std::move(monitorId), std::move(cb)),
        linkId_(std::move(linkId)),
        family_(family) {}
  // Nothing is executed; the outcome is scripted in updateMonitorResults().
  void exec() override {}
  const std::string& getLinkId() const override { return linkId_; }
  // Plays a link that lost its carrier: UP is removed from the links named in changeLinks, and
  // true reports a change. For the others it returns false and leaves them alone.
  bool updateMonitorResults(Monitorable* link, Monitor*) override {
    if (!changeLinks.count(link->getDeviceName())) return false;
    link->unsetState(Monitorable::UP);
    return true;
  }
  unsigned short getAddressFamily() override { return family_; }
  // Filled in after construction, and held by name because the links may be rebuilt while the run
  // exists.
  std::set<std::string> changeLinks;

 private:
  std::string linkId_;
  unsigned short family_;
};

TEST_F(LinkManagerBaseTest, ALinkWithoutCarrierHasItsMonitorsTurnedOff) {
  lm.load({{"a", 0, {"192.0.2.1/24", "2001:db8::1/64"}}, {"b", 1, {"198.51.100.1/24"}}},
          {{1, 3, {"a", "b"}}});
  setStatus(lm.link("a"), "lm_ping-a-1-v4", LM_MONITOR_PASSED);
  setStatus(lm.link("a"), "lm_ping-a-1-v6", LM_MONITOR_PASSED, 1, AF_INET6);
  // Tracked under group -1 and with the passive bit 0x2 set. Turning this monitor off would leave
  // nothing to notice the carrier coming back.
  setStatus(lm.link("a"), "lm_linkstat", LM_MONITOR_NEUTRAL, -1, AF_INET, 0x3);
  lm.selectLink(false);
  lm.clearRecords();

  // The run is for IPv4, so only that family's monitors may be touched, although the lost carrier
  // affects both.
  ScriptedRun run("", AF_INET, nullptr);
  run.changeLinks = {"a"};
  lm.multiPortMonitorCallback(&run, nullptr);
  auto& v4 = lm.link("a").getResults(AF_INET);
  EXPECT_EQ(v4.at("lm_ping-a-1-v4").getFlags() & 1, 0u);
  EXPECT_EQ(v4.at("lm_linkstat").getFlags(), 0x3u) << "passive";
  EXPECT_EQ(lm.link("a").getResults(AF_INET6).at("lm_ping-a-1-v6").getFlags() & 1, 1u) << "other family";
  EXPECT_EQ(lm.group(1).selectedV4, &lm.link("b")) << "re-selected";
  // Only IPv4 has a link to move to. b has no IPv6 address, so on that side the selection is lost
  // and not replaced, which is no failover.
  EXPECT_EQ(lm.failovers.size(), 1u);
}

TEST_F(LinkManagerBaseTest, AResultForAnUnknownLinkChangesNothing) {
  lm.load({{"a", 0, {"192.0.2.1/24"}}}, {{1, 3, {"a"}}});
  ScriptedRun run("gone", AF_INET, nullptr);
  // a is listed as well, so if the result were applied to any link other than the missing one, a
  // would lose its state and the check below would fail.
  run.changeLinks = {"gone", "a"};
  lm.singlePortMonitorCallback(&run, nullptr);
  EXPECT_TRUE(lm.link("a").isAvailable());
  EXPECT_FALSE(std::ifstream(dir.file("lm")).good()) << "no file written";

  ScriptedRun known("a", AF_INET, nullptr);
  known.changeLinks = {"a"};
  lm.singlePortMonitorCallback(&known, nullptr);
  EXPECT_FALSE(lm.link("a").isAvailable());
  EXPECT_TRUE(std::ifstream(dir.file("lm")).good());
}

// ---- failure tracking ----------------------------------------------------------------

TEST_F(LinkManagerBaseTest, AllManagedLinksFailed) {
  lm.load({{"a", 0, {"192.0.2.1/24"}}, {"b", 1, {"198.51.100.1/24"}}, {"u", 2, {"203.0.113.1/24"}}},
          {{1, 3, {"a", "b"}}});
  std::vector<Monitorable*> failed;
  // Starts at -1 so that the 0 is seen to be written by the call and not left over.
  long since = -1;
  lm.getFailedPorts(failed, since);
  EXPECT_TRUE(failed.empty());
  EXPECT_EQ(since, 0);

  // Not viable is a failure; failure times come from the wall clock.
  velomar::test::ManualClock clock;
  velomar::test::ScopedClock installed(clock);
  // updateFailed() stamps the time at which the link is seen to be failed, so it has to follow the
  // change of state. The clock is moved on before b, to give the two links different times.
  lm.link("a").unsetState(Monitorable::UP);
  lm.link("a").updateFailed();
  clock.advance(10'000'000);
  lm.link("b").unsetState(Monitorable::UP);
  lm.link("b").updateFailed();
  const int64_t t2 = lm.link("b").getFailedTime();
  ASSERT_GT(t2, lm.link("a").getFailedTime());

  lm.getFailedPorts(failed, since);
  EXPECT_EQ(failed.size(), 2u);
  // getFailedPorts() hands out copies that the caller must delete, and the vector is emptied
  // before it is filled again.
  for (auto* f : failed) delete f;
  failed.clear();
  // The time reported is the later of the two: until b failed, not all managed links had. The
  // unmanaged link u does not prevent this as long as there is no manager session.
  EXPECT_EQ(since, t2);
  EXPECT_EQ(lm.isFailed(), t2);
  EXPECT_TRUE(hasLineLinkManagerBase(lines(dir.file("lm")), "l_a.score[4]=0"));

  // The file is removed so that a second write would show as the file coming back.
  std::remove(dir.file("lm").c_str());
  lm.getFailedPorts(failed, since);
  for (auto* f : failed) delete f;
  failed.clear();
  EXPECT_EQ(since, t2);
  EXPECT_FALSE(std::ifstream(dir.file("lm")).good()) << "unchanged: not rewritten";

  // An unmanaged link with a score and a manager session: not all failed.
  lm.session = true;
  lm.getFailedPorts(failed, since);
  for (auto* f : failed) delete f;
  EXPECT_EQ(since, 0);
  EXPECT_EQ(lm.isFailed(), 0);
}

TEST_F(LinkManagerBaseTest, NoManagedLinkNeverCountsAsFailed) {
  // The link is in no group and has no address. With no managed link, "all have failed" would hold
  // trivially, and the result has to be 0 all the same.
  lm.load({{"u", 0, {}}}, {});
  std::vector<Monitorable*> failed;
  long since = -1;
  lm.getFailedPorts(failed, since);
  EXPECT_TRUE(failed.empty());
  EXPECT_EQ(since, 0);
}

// ---- the "lm" file ------------------------------------------------------------------------

TEST_F(LinkManagerBaseTest, TheStateFile) {
  // The second group has no links, which shows what the file holds for an empty group: its header,
  // classes and selections only.
  lm.load({{"eth0", 10, {"192.0.2.10/24"}}}, {{1, 3, {"eth0"}}, {2, 8, {}}});
  lm.link("eth0").setPublicIP(IPAddress("203.0.113.9"));
  setStatus(lm.link("eth0"), "lm_linkstat", LM_MONITOR_PASSED);
  setStatus(lm.link("eth0"), "lm_ping-eth0-1-v4", LM_MONITOR_PASSED, 1, AF_INET, 0x101);
  auto& ping = lm.link("eth0").getResults(AF_INET).at("lm_ping-eth0-1-v4");
  // Pushed at the front, so the last one pushed is listed first: failed, passed, passed is written
  // as "(2,2,0)". The old failure does not lower the score, which follows the current status.
  ping.push_front(MonitorResult(LM_MONITOR_FAILED));
  ping.push_front(MonitorResult(LM_MONITOR_PASSED));
  ping.push_front(MonitorResult(LM_MONITOR_PASSED));
  {
    qvl::ScopedLock lock(lm.mutex);
    // Microseconds since 1970: 1,700,000,000 seconds is 2023-11-14 22:13:20 in UTC, the text
    // expected in the file.
    lm.allFailedSince = 1'700'000'000'000'000;
    lm.externalize();
  }
  // The whole file is compared, so the order of lines and the trailing spaces count. Nothing has
  // been selected, hence "none", and score[6] is 0 for want of an IPv6 address. lm_linkstat has no
  // history and so gets no parentheses.
  const std::vector<std::string> expected = {
      "enabled=true",
      "all_failed_since=2023-11-14T22:13:20",
      "",
      "link group: 1",
      "traffic_class=hip,map",
      "selected[4]=none",
      "selected[6]=none",
      "l_eth0=eth0/192.0.2.10/24 ",
      "l_eth0.state=" + lm.link("eth0").stateStr(),
      "l_eth0.score[4]=2",
      "l_eth0.score[6]=0",
      "l_eth0.ip_nat[4]=203.0.113.9",
      "l_eth0.mon_ids[4]=lm_linkstat(e) lm_ping-eth0-1-v4(e,s) ",
      "l_eth0.lm_linkstat.score[4]=2",
      "l_eth0.lm_ping-eth0-1-v4.score[4]=2 (2,2,0)",
      "l_eth0.mon_ids[6]=",
      "",
      "link group: 2",
      "traffic_class=bypass",
      "selected[4]=none",
      "selected[6]=none",
  };
  EXPECT_EQ(lines(dir.file("lm")), expected);
}

// ---- lock order --------------------------------------------------------------------------

// A monitor result is applied on a worker (the monitor feature's lock held,
// then the link manager's mutex) while the link manager updates its monitors
// (its mutex held, then the monitor feature). The definitions must reach the
// monitor feature only after the mutex is released, or the two wait forever.
class LinkManagerLockOrder : public ::testing::Test {
 protected:
  // The clock is installed before the feature is registered, so that the feature works on the
  // gated clock from the start.
  void SetUp() override {
    montest::registerTestTypes();
    installed = std::make_unique<velomar::test::ScopedClock>(clock);
    feature().setRegistred();
  }
  // The gate is opened first, then the feature is destroyed, and only then is the clock taken out,
  // so that the feature is gone before its clock is.
  void TearDown() override {
    clock.open();
    feature().destroy();
    installed.reset();
  }
  montest::GatedClock clock;
  std::unique_ptr<velomar::test::ScopedClock> installed;
};

TEST_F(LinkManagerLockOrder, AResultArrivesWhileTheMonitorsAreUpdated) {
  velomar::test::TempDir dir("lmlock");
  TestLinkManager lm(dir.file("lm"));
  lm.load({{"a", 0, {"192.0.2.1/24"}}}, {{1, 3, {"a"}}});

  // Guards the two flags only. It is separate from the manager's mutex and the feature's lock,
  // which are the two under test.
  std::mutex m;
  std::condition_variable cv;
  bool inCallback = false, inUpdate = false;
  // Atomic because the test thread polls it without taking m.
  std::atomic<int> applied{0};
  // Later runs of the monitor must not reach these locals once the test ends.
  struct Forget {
    // Declared after the locals that the callback captures, so it is destroyed before them. It
    // also runs when an ASSERT leaves the test early.
    ~Forget() { feature().clearAll("lm_"); }
  } forget;

  feature().registerMonitor(
      "lmtest",
      [&](Monitor* const& monitor) -> RunConfiguration* {
        auto* run = new ScriptedRun(
            "a", AF_INET,
            [&](LMRunConfiguration* r, Monitor* mon) {
              // Here the monitor feature's lock is held.
              std::unique_lock<std::mutex> lock(m);
              inCallback = true;
              cv.notify_all();
              // Each side announces itself and waits for the other, so neither goes on until both
              // hold their first lock. The time limit lets a side continue if the other does not
              // come, instead of hanging here.
              cv.wait_for(lock, 20s, [&] { return inUpdate; });
              // Must be released before entering the manager. The update hook needs m to return
              // from its own wait while it holds the manager's mutex, so keeping m here would make
              // a deadlock of the test's own.
              lock.unlock();
              lm.singlePortMonitorCallback(r, mon);
              applied++;
            },
            monitor->getId());
        run->changeLinks = {"a"};
        return run;
      },
      [](const std::string& id, const JsonNode* d) -> Monitor* { return new Monitor(id, d); });
  feature().initialize({}, nullptr);

  // Runs inside runActiveMonitors() with the manager's mutex held, the other half of the meeting.
  // The definition is queued and not handed over here, since the callback's thread holds the
  // monitor feature's lock at this moment.
  lm.onUpdateMonitors = [&](TestLinkManager& self) REQUIRES(self.mutex) {
    std::unique_lock<std::mutex> lock(m);
    inUpdate = true;
    cv.notify_all();
    cv.wait_for(lock, 20s, [&] { return inCallback; });
    self.queueMonitor("lm_defined", JsonUtil::parse(R"({"ident":"probe","enabled":true})"), false);
  };

  auto def = parseLinkManagerBase(R"({"ident":"lmtest","enabled":true})");
  feature().updateAndRunMonitor("lm_result", def.get());
  // On its own thread because it blocks in the hook until the callback arrives, and the callback
  // needs this thread to move the clock.
  auto update = std::async(std::launch::async, [&] { lm.runActiveMonitors(); });
  ASSERT_TRUE(clock.tick());
  // Longer than the 20 seconds each side waits for the other, so a meeting that merely timed out
  // is not taken for a deadlock.
  if (update.wait_for(30s) != std::future_status::ready) {
    // The threads wait on each other for good: nothing can end this test.
    std::fprintf(stderr, "lock-order deadlock: the link manager held its mutex into the monitor feature\n");
    // A normal return would not end the test: the future from std::async waits in its destructor
    // for a thread that does not finish. _Exit() skips destructors.
    std::_Exit(1);
  }
  // The count goes up only after the manager's callback has returned, so past this point the
  // result has been applied in full.
  ASSERT_TRUE(velomar::test::eventually([&] { return applied.load() == 1; }));
  bool defined = false;
  for (const auto& v : feature().monitors())
    if (v.id == "lm_defined") defined = true;
  EXPECT_TRUE(defined) << "the queued definition reached the monitor feature";
  qvl::ScopedLock lock(lm.mutex);
  EXPECT_FALSE(lm.linkLocked("a").isAvailable()) << "the result was applied";
}

}  // namespace
