// What every port group shares: the factory and index slots, the tagged sets
// and their validation, the prefix filter and the small host operations.
#include "map2/platform/PortGroup.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "PortGroupTestSupport.h"
#include "map2/platform/InterfaceName.h"
#include "support/Netns.h"
#include "support/Subprocess.h"
#include "support/TempDir.h"
#include "vantor-common/qvl-basic/linux/LinuxNamespaces.h"
#include "vantor-common/qvl-basic/log/Emitter.h"

using pgtest::cidrs;
using pgtest::isolated;
using pgtest::ProbeGroup;
using pgtest::route;
using pgtest::TraceCapture;

// A case that reads a group's sets holds the group's lock, as the group's
// own code does; the lock is recursive, so the setters take it again.
namespace {

// Cases drive port groups made by the factory or as a ProbeGroup, whose maps they read directly,
// and compare return values, stored state and log lines. Index slots and the log emitter are
// process-wide, so groups are made only inside isolated() or a child process, and an index depends
// just on groups made earlier in the same case. Rows of a Step table share one group and build on
// each other, so their order matters. Static helpers such as deduplicateIPs are called with no
// group at all.
const char* kHitPortGroup = "2001:17::11:2233:4455";

TEST(PortGroupFactory, IndexesLowestFreeFirstAndUnknownTypesTakeNone) {
  VELOMAR_REQUIRE_ROOT();
  isolated([] {
    TraceCapture log;
    // The casts carry values the factory has no type for, and it answers null. They run before any
    // real group, so the index check below also shows that a refused type uses up no slot.
    for (int type : {5, -1}) {
      EXPECT_EQ(PortGroup::buildPortGroup("x", 1, static_cast<PortGroup::PortGroupType>(type)), nullptr)
          << type;
    }
    std::vector<std::unique_ptr<PortGroup>> groups;
    // Ids 10, 11 and 12 get indexes 1, 2 and 3, so the checks can tell the two numbers apart. The
    // TAP name follows the index, not the id: id 10 has hip1.
    for (int id : {10, 11, 12}) groups.push_back(PortGroup::buildPortGroup("agent", id, PortGroup::APP_TAP));
    ASSERT_NE(groups[2], nullptr);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(groups[i]->getPortGroupIndex(), i + 1) << "0 is never handed out; unknown types took nothing";
      EXPECT_EQ(groups[i]->getTapInterfaceName(), "hip" + std::to_string(i + 1));
      EXPECT_EQ(groups[i]->getPortGroupID(), 10 + i);
      EXPECT_EQ(groups[i]->getType(), PortGroup::APP_TAP);
      EXPECT_FALSE(groups[i]->isBypass());
      // A new group starts out dirty, before any setter has run.
      EXPECT_TRUE(groups[i]->isDirty());
      EXPECT_EQ(groups[i]->getNamespace(), "default");
    }
    // No slot has been given back yet, so the reuse line must be absent here; only then does
    // finding it after the reset mean anything.
    EXPECT_FALSE(log.has("PortGroupImpl::next_pg_index reused previous released index"));

    // Destroying this group frees index 2 while 1 and 3 stay taken. The next group gets 2, the
    // lowest free index, and the one after it gets 4.
    groups[1].reset();
    auto reused = PortGroup::buildPortGroup("agent", 20, PortGroup::APP_TAP);
    EXPECT_EQ(reused->getPortGroupIndex(), 2);
    EXPECT_NE(log.line("PortGroupImpl::next_pg_index reused previous released index").find("index=2"),
              std::string::npos);
    auto grown = PortGroup::buildPortGroup("agent", 21, PortGroup::APP_TAP);
    EXPECT_EQ(grown->getPortGroupIndex(), 4);
    for (auto type : {PortGroup::HYBRID_BYPASS, PortGroup::L3_BYPASS}) {
      auto bypass = PortGroup::buildPortGroup("x", 22, type);
      ASSERT_NE(bypass, nullptr) << type;
      EXPECT_EQ(bypass->getType(), type);
      EXPECT_TRUE(bypass->isBypass());
      // Both passes expect 5: groups still holds 1 and 3, reused holds 2 and grown holds 4, and
      // the first bypass group gives 5 back when its pass ends.
      EXPECT_EQ(bypass->getPortGroupIndex(), 5);
    }
  });
}

// Writes every log line to a pipe; made once per child and never freed,
// so it outlives every other object at exit.
class PipeEmitter : public BasicLog::Emitter {
 public:
  explicit PipeEmitter(int fd) : fd_(fd) {}
  // The line break is joined to the text first, so a log line goes out in a single write call. A
  // failed write drops the line silently.
  void send_one_line(qvl_loglevel, const std::string&, const std::string& content) override {
    const std::string line = content + "\n";
    if (::write(fd_, line.data(), line.size()) < 0) return;
  }

 private:
  // Borrowed: this class neither opens nor closes the descriptor.
  int fd_;
};

// A process-wide holder made before any port group, as the agent's
// platform feature is: its groups give their slots back during exit.
std::unique_ptr<PortGroup> heldUntilExit;

// The group is released by static destruction, not by a scope. Static objects die in reverse order
// of construction, so one that the platform code first builds while making the group is destroyed
// before this older holder lets go. The release must still find its slot then. The result is read
// from the log, which reaches the parent through a pipe.
TEST(PortGroupFactory, AGroupHeldUntilExitGivesItsSlotBackCleanly) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int code = velomar::test::inChild([&]() -> int {
    ::close(fds[0]);
    // Level and emitter are set before the group is built, so that its whole life is logged, down
    // to the release during exit.
    BasicLog::make_logsource_instance("map2")->set_log_level(QVL_LOGLEVEL_TRACE);
    BasicLog::set_emitter(new PipeEmitter(fds[1]));
    heldUntilExit = PortGroup::buildPortGroup("agent", 1, PortGroup::APP_TAP);
    // std::exit runs the destructors of static objects, so heldUntilExit drops its group after
    // this call. Status 1 tells a factory that returned null from a good run.
    std::exit(heldUntilExit != nullptr ? 0 : 1);
  });
  ::close(fds[1]);
  std::string logged;
  char buffer[4096];
  // read returns 0 only once every write end of the pipe is closed, so the parent has to close its
  // own copy before this loop or it would wait forever.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
    logged.append(buffer, static_cast<size_t>(n));
  ::close(fds[0]);
  EXPECT_EQ(code, 0);
  // The exit status was picked before the destructors ran, so it can't show a refused release; the
  // log can.
  EXPECT_EQ(logged.find("release_pg_index invalid index"), std::string::npos) << logged;
}

TEST(PortGroupFactory, ReleasingAFreeOrUnknownIndexIsRefused) {
  VELOMAR_REQUIRE_ROOT();
  isolated([] {
    TraceCapture log;
    int index = 0;
    {
      // The inner scope ends the group's life and gives its index back, which makes the direct
      // call below a second release of the same slot.
      ProbeGroup g("g", 1);
      index = g.getPortGroupIndex();
    }
    EXPECT_FALSE(log.has("PortGroupImpl::release_pg_index invalid index"));
    PortGroupImpl::release_pg_index(static_cast<uint64_t>(index));
    EXPECT_EQ(log.count("PortGroupImpl::release_pg_index invalid index"), 1) << "released twice";
    PortGroupImpl::release_pg_index(1u << 20);
    EXPECT_EQ(log.count("PortGroupImpl::release_pg_index invalid index"), 2) << "beyond the slots";
    ProbeGroup again("g", 1);
    EXPECT_EQ(again.getPortGroupIndex(), index) << "the slots are unharmed";
  });
}

// Steps on one group in order: the result of each and the set it leaves.
TEST(PortGroupSets, IpSetReportsOnlyChangesAndStoresWholeInputOnly) {
  VELOMAR_REQUIRE_ROOT();
  isolated([] {
    struct Step {
      std::vector<std::string> addrs;
      const char* tag;
      bool changed;
      bool tagPresent;
      std::vector<std::string> stored;
      const char* log;
    };
    const Step steps[] = {
        {{}, "overlay", false, false, {}, nullptr},
        {{"10.0.0.1/24", "fd00::1/64"}, "overlay", true, true, {"10.0.0.1/24", "fd00::1/64"}, nullptr},
        {{"10.0.0.1/24", "fd00::1/64"}, "overlay", false, true, {"10.0.0.1/24", "fd00::1/64"}, nullptr},
        {{"fd00::1/64", "10.0.0.1/24"}, "overlay", true, true, {"fd00::1/64", "10.0.0.1/24"}, nullptr},
        {{"10.0.0.2/24", "10.0.0.1/99"},
         "overlay",
         false,
         true,
         {"fd00::1/64", "10.0.0.1/24"},
         "PortGroupImpl::setIpSet invalid IP"},
        {{"10.0.0.2/24"}, "bad", false, false, {}, "PortGroupImpl::setIpSet invalid tag"},
        {{}, "overlay", true, true, {}, nullptr},
        {{}, "overlay", false, true, {}, nullptr},
    };
    ProbeGroup g("g", 1);
    qvl::ScopedLock lock(g.mutex);
    TraceCapture log;
    for (size_t i = 0; i < std::size(steps); ++i) {
      const Step& s = steps[i];
      SCOPED_TRACE(i);
      // Clearing here means that a line found below was logged by this step and not by an earlier
      // one.
      log.clear();
      EXPECT_EQ(g.setIpSet(cidrs(s.addrs), s.tag), s.changed);
      ASSERT_EQ(g.ipSets.count(s.tag) == 1, s.tagPresent);
      // A refused tag has no entry, and at() would throw for it, so the stored set is compared
      // only where the tag is expected.
      if (s.tagPresent) {
        EXPECT_EQ(g.ipSets.at(s.tag), cidrs(s.stored));
      }
      if (s.log) {
        EXPECT_NE(log.line(s.log).find("pgid=1"), std::string::npos) << s.log;
      }
    }
  });
}

TEST(PortGroupSets, MacComesFromTheFirstLsiHitMixedWithTheId) {
  VELOMAR_REQUIRE_ROOT();
  isolated([] {
    struct Case {
      int id;
      std::vector<std::vector<std::string>> lsiSets;  // given in turn
      const char* mac;                                // "" for unset
    };
    // The MAC is 4a:06:6a followed by the last three bytes of the HIT, XORed with the low three
    // bytes of the id. For 33:44:55 and id 5 only the last byte moves, 55 ^ 05 = 50. Id 0x010203
    // touches all three: 33 ^ 01 = 32, 44 ^ 02 = 46, 55 ^ 03 = 56. Once set, the MAC stays when a
    // later set brings another HIT, while a set with only an IPv4 address leaves it open for a
    // later one.
    const Case cases[] = {
        {5, {{"1.2.3.4/32", std::string(kHitPortGroup) + "/128"}}, "4a:06:6a:33:44:50"},
        {0x010203, {{std::string(kHitPortGroup) + "/128"}}, "4a:06:6a:32:46:56"},
        {0, {{std::string(kHitPortGroup) + "/128"}}, "4a:06:6a:33:44:55"},
        {5, {{std::string(kHitPortGroup) + "/128"}, {"2001:17::aa:bbcc:ddee/128"}}, "4a:06:6a:33:44:50"},
        {5, {{"1.2.3.4/32"}}, ""},
        {5, {{"1.2.3.4/32"}, {std::string(kHitPortGroup) + "/128"}}, "4a:06:6a:33:44:50"},
        // The whole set is refused, but the HIT it carried names the MAC.
        {5, {{std::string(kHitPortGroup) + "/128", "1.2.3.4/40"}}, "4a:06:6a:33:44:50"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.id);
      ProbeGroup g("g", c.id);
      for (const auto& set : c.lsiSets) g.setIpSet(cidrs(set), "_lsi");
      // An invalid MAC is turned into an empty string, so unset and set results fit the same
      // comparison.
      EXPECT_EQ(g.mac.isValid() ? g.mac.toString() : "", c.mac);
    }
    ProbeGroup other("g", 5);
    other.setIpSet(cidrs({std::string(kHitPortGroup) + "/128"}), "overlay");
    EXPECT_FALSE(other.mac.isValid()) << "only the \"_lsi\" set names the MAC";
  });
}

TEST(PortGroupSets, LsiLookupByFamily) {
  VELOMAR_REQUIRE_ROOT();
  isolated([] {
    ProbeGroup g("g", 1);
    qvl::ScopedLock lock(g.mutex);
    // With no "_lsi" set stored, the lookup gives null, which callers must expect.
    EXPECT_EQ(g.getLsi(AF_INET6), nullptr);
    g.setIpSet(cidrs({"1.2.3.4/32", std::string(kHitPortGroup) + "/128", "5.6.7.8/32"}), "_lsi");
    ASSERT_NE(g.getLsi(AF_INET), nullptr);
    EXPECT_EQ(g.getLsi(AF_INET)->toString(), "1.2.3.4");
    ASSERT_NE(g.getLsi(AF_INET6), nullptr);
    // The expected text goes through IPAddress as well, so the check doesn't depend on how an IPv6
    // address is spelled.
    EXPECT_EQ(g.getLsi(AF_INET6)->toString(), IPAddress(std::string(kHitPortGroup)).toString());
  });
}

TEST(PortGroupSets, RouteSetStoresWholeInputInTheGroupsTable) {
  VELOMAR_REQUIRE_ROOT();
  isolated([] {
    ProbeGroup g("g", 1);
    qvl::ScopedLock lock(g.mutex);
    TraceCapture log;
    g.setRouteSet({route("10.1.0.0/16"), route("fd00:1::/48")}, "overlay");
    ASSERT_EQ(g.routeSets.at("overlay").size(), 2u);

    Route mixed("10.2.0.0/16", "fd00::1");  // next hop of another family
    // The first route is valid by itself, yet it must not be stored: one bad route refuses the
    // whole input and the earlier pair stays.
    g.setRouteSet({route("10.3.0.0/16"), mixed}, "overlay");
    EXPECT_TRUE(log.has("PortGroupImpl::setRouteSet invalid route"));
    EXPECT_EQ(g.routeSets.at("overlay"), (std::vector<Route>{route("10.1.0.0/16"), route("fd00:1::/48")}));

    g.setRouteSet({route("10.3.0.0/16")}, "bad");
    EXPECT_TRUE(log.has("PortGroupImpl::setRouteSet invalid tag"));
    EXPECT_EQ(g.routeSets.count("bad"), 0u);

    g.setRouteSet({}, "overlay");
    EXPECT_TRUE(g.routeSets.at("overlay").empty()) << "the tag stays";

    // The table is named before the next call because a route gets it when the set is stored; the
    // route passed in names no table itself.
    g.routeTable = "pg7";
    g.setRouteSet({route("10.4.0.0/16")}, "remote");
    EXPECT_EQ(g.routeSets.at("remote").at(0).getTable(), "pg7");
  });
}

TEST(PortGroupSets, UpdateRouteSetAgainstEffectiveRoutes) {
  VELOMAR_REQUIRE_ROOT();
  isolated([] {
    struct Case {
      const char* name;
      std::vector<Route> effective;
      std::vector<Route> stored;  // under "remote"; empty: no tag
      Route route;
      bool add;
      bool changed;
      std::vector<Route> after;  // empty: no tag
    };
    // The two /16 routes share a prefix and differ only in next hop, .1 against .2. The wide route
    // covers both prefixes but agrees with the next hop of the first one only.
    const Route wide = route("10.0.0.0/8", "10.255.0.1");
    const Route narrow = route("10.1.0.0/16", "10.255.0.1");
    const Route narrowOther = route("10.1.0.0/16", "10.255.0.2");
    const Case cases[] = {
        {"wider route with the same next hop carries it", {wide}, {}, narrow, true, false, {}},
        {"wider route with another next hop", {wide}, {}, narrowOther, true, true, {narrowOther}},
        {"the latest covering route decides",
         {route("10.0.0.0/8", "10.255.0.2"), wide},
         {},
         narrowOther,
         true,
         true,
         {narrowOther}},
        {"unrelated effective route",
         {route("192.168.0.0/16", "10.255.0.1")},
         {},
         narrow,
         true,
         true,
         {narrow}},
        {"already stored", {}, {narrow}, narrow, true, false, {narrow}},
        {"removing the last route erases the tag", {}, {narrow}, narrow, false, true, {}},
        {"removing one of two", {}, {narrow, wide}, narrow, false, true, {wide}},
        {"removing what is not there", {}, {wide}, narrow, false, false, {wide}},
        {"an equal effective route does not cover a removal", {narrow}, {narrow}, narrow, false, true, {}},
        {"removal under a wider route with the same next hop",
         {wide},
         {narrow},
         narrow,
         false,
         false,
         {narrow}},
        {"IPv6 wider route",
         {route("fd00::/16", "fd00::1")},
         {},
         route("fd00:1::/32", "fd00::1"),
         true,
         false,
         {}},
        {"invalid route", {}, {}, Route("10.9.0.0/16", "fd00::1"), true, false, {}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ProbeGroup g("g", 1);
      qvl::ScopedLock lock(g.mutex);
      g.effectiveRoutes = c.effective;
      // setRouteSet would keep the tag even for an empty list, so it's skipped here to start those
      // rows with no tag at all.
      if (!c.stored.empty()) g.setRouteSet(c.stored, "remote");
      EXPECT_EQ(g.updateRouteSet(c.route, "remote", c.add), c.changed);
      if (c.after.empty()) {
        // This accepts a missing tag as well as an empty one; the separate check after the loop
        // insists that removing the last route erases the tag.
        EXPECT_TRUE(g.routeSets.count("remote") == 0 || g.routeSets.at("remote").empty());
      } else {
        ASSERT_EQ(g.routeSets.count("remote"), 1u);
        EXPECT_EQ(g.routeSets.at("remote"), c.after);
      }
    }
    ProbeGroup g("g", 1);
    qvl::ScopedLock lock(g.mutex);
    g.setRouteSet({narrow}, "remote");
    ASSERT_TRUE(g.updateRouteSet(narrow, "remote", false));
    EXPECT_EQ(g.routeSets.count("remote"), 0u) << "the emptied tag is gone";
  });
}

TEST(PortGroupSets, OneToOneNatAndPortForwardsStoreWholeInputOnly) {
  VELOMAR_REQUIRE_ROOT();
  isolated([] {
    struct Case {
      const char* pub;
      const char* priv;
      bool valid;
    };
    // Both sides need the same family and the same prefix length, and each must be valid. A /24
    // against a /25 fails on length, IPv4 /24 against IPv6 /24 fails on family although the
    // lengths match, and /40 is too long for IPv4.
    const Case cases[] = {
        {"10.1.0.0/24", "192.168.1.0/24", true},  {"fd00:1::/64", "fd00:2::/64", true},
        {"10.1.0.0/24", "192.168.1.0/25", false}, {"10.1.0.0/24", "fd00:2::/24", false},
        {"10.1.0.0/40", "192.168.1.0/40", false},
    };
    // This mapping is valid and goes in front of each tested one, so a missing tag afterwards
    // shows that one bad entry refuses the entire input.
    const DeviceMappingInfo good(1, IPCidr("10.9.0.1/32"), IPCidr("192.168.9.1/32"), "", false);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.pub) + " " + c.priv);
      ProbeGroup g("g", 3);
      qvl::ScopedLock lock(g.mutex);
      TraceCapture log;
      DeviceMappingInfo m(2, IPCidr(c.pub), IPCidr(c.priv), "", false);
      g.setLocalDeviceFeaturesSet({good, m}, "device");
      EXPECT_EQ(g.localDeviceFeatures.count("device"), c.valid ? 1u : 0u);
      EXPECT_EQ(log.has("PortGroupImpl::set1to1NatSet invalid 1:1 NAT"), !c.valid);
    }
    ProbeGroup g("g", 3);
    qvl::ScopedLock lock(g.mutex);
    g.setLocalDeviceFeaturesSet({}, "device");
    EXPECT_EQ(g.localDeviceFeatures.count("device"), 1u) << "an empty set is stored too";

    TraceCapture log;
    std::map<PortForwardSource, SockAddr> forwards{
        {PortForwardSource(IPAddress("10.0.0.1"), "tcp", 80), SockAddr("192.168.1.5:8080")},
        {PortForwardSource(IPAddress("10.0.0.1"), "udp", 53), SockAddr("192.168.1.5:53")},
    };
    g.setPortForwards(forwards);
    EXPECT_EQ(g.portForwards.size(), 2u);
    auto withSctp = forwards;
    withSctp.emplace(PortForwardSource(IPAddress("10.0.0.1"), "sctp", 9), SockAddr("192.168.1.5:9"));
    // Dropping one entry and adding one keeps the refused map at two entries too. The size alone
    // therefore can't tell the old map from the new one, which is why the first key is compared as
    // well.
    withSctp.erase(PortForwardSource(IPAddress("10.0.0.1"), "tcp", 80));
    g.setPortForwards(withSctp);
    ASSERT_EQ(g.portForwards.size(), 2u) << "the whole map is refused";
    EXPECT_EQ(g.portForwards.begin()->first, forwards.begin()->first);
    EXPECT_NE(log.line("PortGroupImpl::setPortForwards invalid port forward").find("10.0.0.1 sctp/9"),
              std::string::npos);
  });
}

TEST(PortGroupSets, RuleSetsByFamilyAndWithoutLineBreaks) {
  VELOMAR_REQUIRE_ROOT();
  isolated([] {
    using Rules = std::vector<std::string>;
    struct Step {
      Rules rules;
      uint16_t family;
      bool changed;
      bool in4;
      bool in6;
    };
    const Rules a{"-A forwarding_rule -j ACCEPT"};
    const Rules b{"-A forwarding_rule -j DROP", "-A input_rule -j ACCEPT"};
    // Family 0 means both families and 7 means neither. The third step is a change because IPv6
    // lacks the rules, even though IPv4 already has them. An empty list erases the tag, unlike
    // setIpSet, which keeps it, and is a change only if some chosen family had it. The last two
    // steps hold a line feed and a carriage return, and both are refused.
    const Step steps[] = {
        {a, AF_INET, true, true, false},
        {a, AF_INET, false, true, false},
        {a, 0, true, true, true},
        {b, AF_INET6, true, true, true},
        {a, 7, false, true, true},
        {{}, AF_INET, true, false, true},
        {{}, 0, true, false, false},
        {{}, 0, false, false, false},
        // One rule line each: a text that would add lines of its own is refused whole.
        {{"-A x -j ACCEPT", "-A y\nCOMMIT\n*nat"}, 0, false, false, false},
        {{"-A y\r-j DROP"}, AF_INET, false, false, false},
    };
    // The forwarding rules and the SNAT exclusions must behave alike, so the same steps run for
    // each on a new group, with the maps and the setter picked by which.
    for (auto which : {0, 1}) {
      ProbeGroup g("g", 4);
      qvl::ScopedLock lock(g.mutex);
      TraceCapture log;
      auto& maps4 = which == 0 ? g.iptablesRules4 : g.snatExclude4;
      auto& maps6 = which == 0 ? g.iptablesRules6 : g.snatExclude6;
      for (size_t i = 0; i < std::size(steps); ++i) {
        const Step& s = steps[i];
        SCOPED_TRACE(std::to_string(which) + "/" + std::to_string(i));
        bool changed = which == 0 ? g.setIptablesRuleSet(s.rules, "t", s.family)
                                  : g.setIptablesSNATExclude(s.rules, "t", s.family);
        EXPECT_EQ(changed, s.changed);
        EXPECT_EQ(maps4.count("t") == 1, s.in4);
        EXPECT_EQ(maps6.count("t") == 1, s.in6);
      }
      // The log isn't cleared between steps, so this counts over the whole run: one line for each
      // of the two refused steps, and none for the rest.
      EXPECT_EQ(log.count(which == 0 ? "PortGroupImpl::setIptablesRuleSet rule with a line break"
                                     : "PortGroupImpl::setIptablesSNATExclude rule with a line break"),
                2);
    }
  });
}

TEST(PortGroupFilter, PrefixFilterAllowsWhatItIncludes) {
  VELOMAR_REQUIRE_ROOT();
  isolated([] {
    ProbeGroup g("g", 1);
    qvl::ScopedLock lock(g.mutex);
    // A group that was never given a filter lets prefixes of both families through.
    EXPECT_TRUE(g.prefixAllowed(IPCidr("172.16.0.0/12")));
    EXPECT_TRUE(g.prefixAllowed(IPAddress("fd00::1")));
    TraceCapture log;
    g.setPrefixFilter({});
    EXPECT_TRUE(log.has("PortGroupImpl::setPrefixFilter empty prefix filter"));
    // An empty filter doesn't mean that nothing is allowed: it's replaced by the two zero
    // prefixes, which include everything.
    EXPECT_EQ(g.prefixFilter, (std::vector<IPCidr>{IPCidr::zero4, IPCidr::zero6}));

    g.setPrefixFilter(cidrs({"10.0.0.0/8"}));
    struct Case {
      const char* text;
      bool allowed;
    };
    for (const Case& c : {Case{"10.1.0.0/16", true}, Case{"10.0.0.0/8", true}, Case{"10.0.0.0/7", false},
                          Case{"11.0.0.1/32", false}, Case{"::1/128", false}, Case{"::/0", false}}) {
      SCOPED_TRACE(c.text);
      EXPECT_EQ(g.prefixAllowed(IPCidr(c.text)), c.allowed);
      // The overload for routes must judge by the destination just as the one for prefixes does.
      EXPECT_EQ(g.prefixAllowed(route(c.text)), c.allowed);
    }
    EXPECT_TRUE(g.prefixAllowed(IPAddress("10.200.0.1")));
    EXPECT_FALSE(g.prefixAllowed(IPAddress("::1")));
  });
}

TEST(PortGroupFilter, DeduplicateKeepsTheShortestPrefixPerAddress) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> out;
  };
  // In the first row /24 goes because /16 is shorter for the same address. The shorter one may
  // come before or after the longer, and the survivors keep their order. Entries that are fully
  // equal both stay, so the result can still hold duplicates.
  const Case cases[] = {
      {{"10.0.0.1/24", "10.0.0.1/16", "10.0.0.2/32"}, {"10.0.0.1/16", "10.0.0.2/32"}},
      {{"10.0.0.1/16", "fd00::1/64", "10.0.0.1/24", "fd00::1/48"}, {"10.0.0.1/16", "fd00::1/48"}},
      {{"10.0.0.1/24", "10.0.0.1/24"}, {"10.0.0.1/24", "10.0.0.1/24"}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    std::vector<IPCidr> addrs = cidrs(c.in);
    PortGroupImpl::deduplicateIPs(addrs);
    EXPECT_EQ(addrs, cidrs(c.out));
  }
}

TEST(PortGroupHost, RouteTableIdFromMarkerLines) {
  struct Case {
    const char* text;
    int pgid;
    const char* table;
  };
  // The marker names the id, and the line right after it must hold exactly two fields, number and
  // name; the name is the result. The id is compared whole, so 17 doesn't match 7. The line after
  // a marker is used up even if it's a marker itself: after "# pgid=8" the line "# pgid=7" isn't
  // seen as one, so 7 finds nothing. A bad or blank entry doesn't end the search, and a later
  // marker can still match.
  const Case cases[] = {
      {"255\tlocal\n# pgid=7\n107\tpg7\n", 7, "pg7"},
      {"# pgid=7\n107   pg7  \n", 7, "pg7"},
      {"255\tlocal\n# pgid=7", 7, ""},
      {"# pgid=17\n117\tpg17\n", 7, ""},
      {"# pgid=7\n107\tpg7 extra\n# pgid=7\n108 second\n", 7, "second"},
      {"# pgid=8\n# pgid=7\n107 pg7\n", 7, ""},
      {"# pgid=7\n\n# pgid=7\n107 pg7\n", 7, "pg7"},
      {"#pgid=7\n107 pg7\n", 7, ""},
      {"# pgid=-3\n97 neg\n", -3, "neg"},
      {"", 7, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(PortGroupImpl::routeTableIdFromText(c.text, c.pgid), c.table);
  }
}

TEST(PortGroupHost, RouteTableIdReadsTheSystemFile) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::runInPrivateMounts([] {
    // The stream is a temporary, so the file is flushed and closed by the end of this statement,
    // before it's read. The path is a system one, hence the private mounts around the case.
    std::ofstream("/etc/iproute2/rt_tables") << "255\tlocal\n254\tmain\n# pgid=7\n107\tpg7\n";
    EXPECT_EQ(PortGroupImpl::getRouteTableId(7), "pg7");
    EXPECT_EQ(PortGroupImpl::getRouteTableId(8), "");
    ASSERT_EQ(::unlink("/etc/iproute2/rt_tables"), 0);
    EXPECT_EQ(PortGroupImpl::getRouteTableId(7), "") << "no file";
  });
}

TEST(PortGroupHost, InterfaceNames) {
  struct Case {
    // A std::string rather than a C string, as one row carries a zero byte inside the name and
    // gives its length explicitly.
    std::string name;
    bool valid;
  };
  // Fifteen characters is the longest valid name, since Linux keeps 16 bytes including the ending
  // zero. Slashes and the dot names are refused because names are put into file paths.
  const Case cases[] = {
      {"eth0", true},
      {"hip1", true},
      {"a", true},
      {"abcdefghijklmno", true},
      {"br-lan.5", true},
      {"abcdefghijklmnop", false},
      {"", false},
      {".", false},
      {"..", false},
      {"../eth0", false},
      {"a/b", false},
      {"eth 0", false},
      {"eth0\n", false},
      {"eth\t0", false},
      {std::string("e\0x", 3), false},
      {"eth\x7f", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isValidInterfaceName(c.name), c.valid) << c.name;
}

TEST(PortGroupHost, AddressAssignTypeReadsSysfsOfValidNamesOnly) {
  VELOMAR_REQUIRE_ROOT();
  isolated([] {
    // This directory takes the place of the file system root, so the value 3 can be set up without
    // a real device. The call without a root reads the system's own /sys.
    velomar::test::TempDir root("sysfs");
    ::mkdir((root.path() + "/sys").c_str(), 0755);
    ::mkdir((root.path() + "/sys/class").c_str(), 0755);
    ::mkdir((root.path() + "/sys/class/net").c_str(), 0755);
    ::mkdir((root.path() + "/sys/class/net/eth9").c_str(), 0755);
    root.write("sys/class/net/eth9/addr_assign_type", "3\n");
    root.write("sys/class/net/escape", "9\n");
    ProbeGroup g("g", 6);
    TraceCapture log;
    EXPECT_EQ(g.getAddressAssignType(root.path(), "eth9"), 3);
    EXPECT_EQ(g.getAddressAssignType("lo"), 0) << "the kernel's own file";

    EXPECT_EQ(g.getAddressAssignType("nosuch9"), -1);
    EXPECT_NE(log.line("PortGroup::getAddressAssignType failed to open")
                  .find("file=/sys/class/net/nosuch9/addr_assign_type"),
              std::string::npos);
    // A missing device gives -1 too, so the result can't show why a name failed. The two log lines
    // can: these names must be refused before a path is opened.
    for (const char* bad : {"..", "../net", "eth9/../../escape", "", "a b"}) {
      log.clear();
      EXPECT_EQ(g.getAddressAssignType(root.path(), bad), -1) << bad;
      EXPECT_TRUE(log.has("PortGroup::getAddressAssignType invalid interface name")) << bad;
      EXPECT_FALSE(log.has("PortGroup::getAddressAssignType failed to open")) << "no file was tried";
    }
  });
}

TEST(PortGroupHost, SysctlWritesAndReportsFailures) {
  VELOMAR_REQUIRE_ROOT();
  isolated([] {
    velomar::test::TempDir dir("sysctl");
    // The old text is longer than the new value, so reading back exactly "1" and a line break
    // shows that the file was replaced and not just overwritten at its start.
    const std::string path = dir.write("switch", "previous text\n");
    ProbeGroup g("g", 6);
    TraceCapture log;
    g.setSysctl(path, 1);
    EXPECT_EQ(velomar::test::readFile(path), "1\n");
    EXPECT_FALSE(log.has("PortGroupImpl::setSysctl failed to write"));

    g.setSysctl(dir.file("missing/switch"), 1);
    std::string line = log.line("PortGroupImpl::setSysctl failed to write");
    EXPECT_NE(line.find("path=" + dir.file("missing/switch")), std::string::npos) << line;
    // Error 2 is ENOENT: the parent directory is missing, so the open itself fails.
    EXPECT_NE(line.find("errno=2"), std::string::npos) << line;

    // Opened, but the write itself fails.
    log.clear();
    // On Linux /dev/full can be opened, but writes to it fail with ENOSPC, error 28. A check of
    // the open alone would miss this.
    g.setSysctl("/dev/full", 1);
    EXPECT_NE(log.line("PortGroupImpl::setSysctl failed to write").find("errno=28"), std::string::npos);

    velomar::test::TestNetns ns("pgsys");
    // The forwarding switches belong to a network namespace, so the writes and the reads below
    // must both happen inside this one.
    LXNS::ScopedNamespace in(ns.name(), "test");

    g.setForwarding(AF_INET, true);
    g.setForwarding(AF_INET6, true);
    EXPECT_EQ(velomar::test::readFile("/proc/sys/net/ipv4/conf/all/forwarding"), "1\n");
    EXPECT_EQ(velomar::test::readFile("/proc/sys/net/ipv6/conf/all/forwarding"), "1\n");
    // Switching off after on shows that the flag is written as given, not merely that the switch
    // already had the wanted value.
    g.setForwarding(AF_INET, false);
    EXPECT_EQ(velomar::test::readFile("/proc/sys/net/ipv4/conf/all/forwarding"), "0\n");
  });
}

}  // namespace
