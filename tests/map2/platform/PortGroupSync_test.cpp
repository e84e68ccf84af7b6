// Bringing an interface's addresses, routes and permanent neighbours into line
// with a group's wanted state, against the kernel in a test namespace.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "PortGroupTestSupport.h"
#include "support/ManualClock.h"
#include "support/Netns.h"
#include "vantor-common/qvl-basic/linux/LinuxNamespaces.h"
#include "vantor-common/qvl-basic/linux/NetlinkLinux.h"

using pgtest::cidrs;
using pgtest::isolated;
using pgtest::ProbeGroup;
using pgtest::route;
using pgtest::TraceCapture;
using velomar::test::TestNetns;

namespace {

// Its last three bytes, 33:44:55, are also the last three of kLsiMac below.
const char* kHitPortGroupSync = "2001:17::11:2233:4455";
const char* kLsiMac = "4a:06:6a:33:44:55";  // of kHit, not mixed with any id

bool containsPortGroupSync(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A namespace with the veth pair "va"/"vb" (both up, "va" holding
// 10.5.0.1/24 and fd00:5::1/64); the thread is inside it for the body.
void inTestNamespace(const std::function<void(TestNetns& ns, ProbeGroup& g, Netlink& nl)>& body) {
  isolated([&] {
    TestNetns ns("pgs");
    ns.ip({"link", "add", "va", "type", "veth", "peer", "name", "vb"});
    ns.ip({"link", "set", "va", "up"});
    ns.ip({"link", "set", "vb", "up"});
    ns.ip({"addr", "add", "10.5.0.1/24", "dev", "va"});
    ns.ip({"addr", "add", "fd00:5::1/64", "dev", "va", "nodad"});
    // Entered before the group and the Netlink object are made, because a netlink socket belongs
    // to the namespace its thread is in when the socket is opened. On the way out the locals go in
    // reverse order, so both are gone before the thread leaves the namespace.
    LXNS::ScopedNamespace in(ns.name(), "test");
    // The id 9 is what the log checks look for as "pgid=9".
    ProbeGroup g("pg", 9);
    Netlink nl;
    body(ns, g, nl);
  });
}

std::set<std::string> addressesOf(Netlink& nl, const std::string& iface) {
  std::vector<IPCidr> addrs;
  nl.readAddrs(iface, addrs, 0);
  std::set<std::string> out;
  for (const auto& a : addrs) out.insert(a.toString());
  return out;
}

TEST(PortGroupSync, InterfaceAddresses) {
  VELOMAR_REQUIRE_ROOT();
  struct Case {
    const char* name;
    std::vector<std::string> before;  // added to "vb"
    std::vector<std::string> wanted;
    std::vector<std::string> present;
    std::vector<std::string> absent;
    // Counts removals made because a wanted address is there only with another length. With /16
    // and /24 both present and /24 wanted, the /16 goes without such a record; with /16 alone it
    // gives one.
    int netmaskRecords;
    int failures;  // "unable to add IP addresses"
  };
  const Case cases[] = {
      {"an equal entry stays, another length of it goes as a plain removal",
       {"10.1.1.5/16", "10.1.1.5/24"},
       {"10.1.1.5/24"},
       {"10.1.1.5/24"},
       {"10.1.1.5/16"},
       0,
       0},
      {"another length is removed before the wanted one is added",
       {"10.1.1.5/16"},
       {"10.1.1.5/24"},
       {"10.1.1.5/24"},
       {"10.1.1.5/16"},
       1,
       0},
      {"IPv6 link-local stays, IPv4 link-local goes",
       {"fe80::1/64", "169.254.1.1/16"},
       {},
       {"fe80::1/64"},
       {"169.254.1.1/16"},
       0,
       0},
      {"both families in one pass",
       {"10.2.0.1/24", "fd00:2::1/64"},
       {"fd00:2::1/64", "10.3.0.1/24", "fd00:3::1/64"},
       {"fd00:2::1/64", "10.3.0.1/24", "fd00:3::1/64"},
       {"10.2.0.1/24"},
       0,
       0},
      {"a refused address is logged and the rest goes on",
       {"10.4.0.9/24"},
       {"ff02::5/128", "10.14.0.1/24"},
       {"10.14.0.1/24"},
       {"ff02::5/128", "10.4.0.9/24"},
       0,
       1},
      {"a new address in the subnet of a removed one survives its removal",
       {"10.6.0.9/24", "10.6.0.10/24"},
       {"10.6.0.1/24"},
       {"10.6.0.1/24"},
       {"10.6.0.9/24", "10.6.0.10/24"},
       0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    inTestNamespace([&](TestNetns& ns, ProbeGroup& g, Netlink& nl) {
      for (const auto& a : c.before) ns.ip({"addr", "add", a, "dev", "vb", "nodad"});
      // Created after the setup commands, so the counts below cover just the sync call. It lowers
      // the level to TRACE, without which the quieter records could be missing.
      TraceCapture log;
      g.syncInterfaceIPs("vb", cidrs(c.wanted), nl);
      auto now = addressesOf(nl, "vb");
      for (const auto& a : c.present) EXPECT_EQ(now.count(a), 1u) << a;
      for (const auto& a : c.absent) EXPECT_EQ(now.count(a), 0u) << a;
      EXPECT_EQ(log.count("PortGroupImpl::syncInterfaceIPs removing IP address different netmask"),
                c.netmaskRecords);
      EXPECT_EQ(log.count("PortGroupImpl::syncInterfaceIPs unable to add IP addresses"), c.failures);
      if (c.failures) {
        std::string line = log.line("PortGroupImpl::syncInterfaceIPs unable to add IP addresses");
        // The namespace key reads "default" even though the thread is inside a test namespace: it
        // comes from the group, not from where the thread runs.
        EXPECT_TRUE(containsPortGroupSync(line, "pgid=9") &&
                    containsPortGroupSync(line, "namespace=default") &&
                    containsPortGroupSync(line, "iface=vb") && containsPortGroupSync(line, "errno="))
            << line;
      }
      EXPECT_TRUE(addressesOf(nl, "va").count("10.5.0.1/24")) << "other interfaces untouched";
    });
  }
}

TEST(PortGroupSync, AddressesOfAnUnknownInterfaceAreLeftAlone) {
  VELOMAR_REQUIRE_ROOT();
  inTestNamespace([](TestNetns&, ProbeGroup& g, Netlink& nl) {
    TraceCapture log;
    // The empty wanted list makes this the harshest input: if the failed lookup were taken as "all
    // interfaces", each address read would count as unwanted and be removed, those of "va"
    // included.
    g.syncInterfaceIPs("nosuch0", {}, nl);
    EXPECT_TRUE(log.has("PortGroupImpl::syncInterfaceIPs unknown interface"));
    EXPECT_TRUE(addressesOf(nl, "va").count("10.5.0.1/24"))
        << "no other interface's addresses were read as its own";
  });
}

TEST(PortGroupSync, InterfaceRoutes) {
  VELOMAR_REQUIRE_ROOT();
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> before;  // `ip route` / `ip -6 route` commands
    std::vector<Route> wanted;
    int proto;
    std::vector<std::string> present;  // parts of `ip route show` lines
    std::vector<std::string> absent;
    std::vector<std::string> records;  // log lines that must appear
    std::vector<std::string> noRecords;
  };
  const Case cases[] = {
      {"a target held by another interface is skipped",
       {{"route", "add", "10.20.0.0/16", "dev", "vb"}},
       {route("10.20.0.0/16", "", "va")},
       139,
       {"10.20.0.0/16 dev vb"},
       {"10.20.0.0/16 dev va"},
       {"Route conflicts with existing route on another interface, skipping"},
       {"PortGroupImpl::syncInterfaceRoutes adding route"}},
      {"an equal route, or one differing in metric only, is left alone",
       {{"route", "add", "10.21.0.0/16", "via", "10.5.0.2", "dev", "va", "proto", "139", "metric", "50"}},
       {route("10.21.0.0/16", "10.5.0.2", "va")},
       139,
       {"10.21.0.0/16 via 10.5.0.2 dev va proto 139 metric 50"},
       {},
       {},
       {"PortGroupImpl::syncInterfaceRoutes replacing route",
        "PortGroupImpl::syncInterfaceRoutes adding route",
        "PortGroupImpl::syncInterfaceRoutes deleting route"}},
      {"another next hop replaces the route",
       {{"route", "add", "10.22.0.0/16", "via", "10.5.0.2", "dev", "va", "proto", "139"}},
       {route("10.22.0.0/16", "10.5.0.3", "va")},
       139,
       {"10.22.0.0/16 via 10.5.0.3 dev va"},
       {"10.22.0.0/16 via 10.5.0.2"},
       {"PortGroupImpl::syncInterfaceRoutes replacing route"},
       {}},
      {"unwanted routes go, connected and IPv6 link-local ones stay",
       {{"route", "add", "10.23.0.0/24", "dev", "va", "proto", "139"},
        {"route", "add", "10.24.0.0/24", "dev", "va", "proto", "static"},
        {"-6", "route", "add", "fd00:23::/48", "dev", "va", "proto", "139"}},
       {},
       0,
       {"10.5.0.0/24 dev va", "fd00:5::/64 dev va", "fe80::/64 dev va"},
       {"10.23.0.0/24", "10.24.0.0/24", "fd00:23::/48"},
       {"PortGroupImpl::syncInterfaceRoutes leaving connected route"},
       {}},
      {"with protocol 139, routes of other protocols stay but still conflict",
       {{"route", "add", "10.25.0.0/16", "dev", "va", "proto", "static"},
        {"route", "add", "10.26.0.0/16", "dev", "va", "proto", "139"}},
       {route("10.25.0.0/16", "", "va")},
       139,
       {"10.25.0.0/16 dev va proto static"},
       {"10.26.0.0/16"},
       {"Route conflicts with existing route on another interface, skipping",
        "PortGroupImpl::syncInterfaceRoutes deleting route"},
       {}},
      {"new routes of both families; routes of other interfaces in the list are passed over",
       {},
       {route("10.27.0.0/16", "10.5.0.2", "va"), route("fd00:27::/48", "fd00:5::2", "va"),
        route("10.28.0.0/16", "", "vb")},
       139,
       {"10.27.0.0/16 via 10.5.0.2 dev va proto 139", "fd00:27::/48 via fd00:5::2 dev va proto 139"},
       {"10.28.0.0/16"},
       {"PortGroupImpl::syncInterfaceRoutes adding route"},
       {}},
      {"a refused route is logged and the rest goes on",
       {},
       {route("10.29.0.0/16", "10.99.0.1", "va"), route("10.30.0.0/16", "", "va")},
       139,
       {"10.30.0.0/16 dev va"},
       {"10.29.0.0/16"},
       {"PortGroupImpl::syncInterfaceRoutes unable to add route"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    inTestNamespace([&](TestNetns& ns, ProbeGroup& g, Netlink& nl) {
      for (const auto& cmd : c.before) ns.ip(cmd);
      TraceCapture log;
      g.syncInterfaceRoutes("va", c.wanted, nl, c.proto);
      // "ip route show" lists IPv4 only, so the IPv6 table is read separately and appended; one
      // search then covers both families.
      const std::string table = ns.ip({"route", "show"}) + ns.ip({"-6", "route", "show"});
      for (const auto& p : c.present) EXPECT_TRUE(containsPortGroupSync(table, p)) << p << "\n" << table;
      for (const auto& a : c.absent) EXPECT_FALSE(containsPortGroupSync(table, a)) << a << "\n" << table;
      for (const auto& r : c.records) EXPECT_TRUE(log.has(r)) << r;
      // These show that nothing was attempted, which the table alone can't: a route deleted and
      // added again would look the same there.
      for (const auto& r : c.noRecords) EXPECT_FALSE(log.has(r)) << r;
    });
  }
}

// The whole record of a route left out or refused: its level, its keys in
// their order and their values, errno and errmsg last when the kernel
// refused the request.
TEST(PortGroupSync, RouteFailureRecords) {
  VELOMAR_REQUIRE_ROOT();
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> before;  // `ip` commands
    std::vector<Route> wanted;
    qvl_loglevel level;
    std::string record;  // without errno and errmsg
    int err;             // the kernel's refusal; 0 for none
  };
  const Case cases[] = {
      {"a target held by another interface",
       {{"-6", "route", "add", "fd00:40::/48", "dev", "vb"}},
       {route("fd00:40::/48", "", "va")},
       QVL_LOGLEVEL_INFO,
       "Route conflicts with existing route on another interface, skipping: pgid=9 namespace=default "
       "iface=va route=fd00:40::/48 dev va existing_route=fd00:40::/48 dev vb table main",
       0},
      {"a replacement through a gateway off every link",
       {{"route", "add", "10.41.0.0/16", "via", "10.5.0.2", "dev", "va", "proto", "139"}},
       {route("10.41.0.0/16", "10.99.0.1", "va")},
       QVL_LOGLEVEL_WARN,
       "PortGroupImpl::syncInterfaceRoutes unable to replace route: pgid=9 namespace=default iface=va "
       "route=10.41.0.0/16 via 10.99.0.1 dev va existing_route=10.41.0.0/16 via 10.5.0.2 dev va table main "
       "proto hip",
       ENETUNREACH},
      {"an IPv4 addition through a gateway off every link",
       {},
       {route("10.42.0.0/16", "10.99.0.1", "va")},
       QVL_LOGLEVEL_WARN,
       "PortGroupImpl::syncInterfaceRoutes unable to add route: pgid=9 namespace=default iface=va "
       "route=10.42.0.0/16 via 10.99.0.1 dev va",
       ENETUNREACH},
      {"an IPv6 addition through a gateway off every link",
       {},
       {route("fd00:42::/48", "fd00:99::1", "va")},
       QVL_LOGLEVEL_WARN,
       "PortGroupImpl::syncInterfaceRoutes unable to add route: pgid=9 namespace=default iface=va "
       "route=fd00:42::/48 via fd00:99::1 dev va",
       EHOSTUNREACH},
      // The kernel matches an IPv4 route through a nexthop object only by
      // the object: a deletion that names the device finds no such route.
      {"a deletion of a route through a nexthop object",
       {{"nexthop", "add", "id", "7", "via", "10.5.0.2", "dev", "va"},
        {"route", "add", "10.43.0.0/16", "nhid", "7", "proto", "139"}},
       {},
       QVL_LOGLEVEL_WARN,
       "PortGroupImpl::syncInterfaceRoutes unable to delete route: pgid=9 namespace=default iface=va "
       "route=10.43.0.0/16 via 10.5.0.2 dev va table main proto hip",
       ESRCH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    inTestNamespace([&](TestNetns& ns, ProbeGroup& g, Netlink& nl) {
      for (const auto& cmd : c.before) ns.ip(cmd);
      TraceCapture log;
      // Protocol 139 makes the sync treat the routes set up with "proto 139" as its own; without
      // that the replacement and deletion cases would never send a request to be refused.
      g.syncInterfaceRoutes("va", c.wanted, nl, 139);
      std::string expected = c.record;
      // The number and text are built from the errno constant, so the expected line follows the
      // platform's own values and wording.
      if (c.err != 0) expected += " errno=" + std::to_string(c.err) + " errmsg=" + std::strerror(c.err);
      const std::string text = c.record.substr(0, c.record.find(':'));
      std::vector<CapturedLine> records;
      for (const auto& l : log.capture.lines)
        if (l.content.rfind(text, 0) == 0) records.push_back(l);
      ASSERT_EQ(records.size(), 1u) << text;
      EXPECT_EQ(records[0].content, expected);
      EXPECT_EQ(records[0].level, c.level);
    });
  }
}

// The route failures share one helper, yet each statement keeps its own
// rate limit: a refused replacement must not hold back a refused addition.
TEST(PortGroupSync, RouteFailuresAreLimitedPerStatement) {
  VELOMAR_REQUIRE_ROOT();
  inTestNamespace([](TestNetns& ns, ProbeGroup& g, Netlink& nl) {
    // This existing route turns the first of the three wanted ones into a replacement; the other
    // two targets are absent and become additions.
    ns.ip({"route", "add", "10.44.0.0/16", "via", "10.5.0.2", "dev", "va", "proto", "139"});
    velomar::test::ManualClock clock;
    velomar::test::ScopedClock installed(clock);
    TraceCapture log;
    // One record per statement while the clock stands still.
    log.source->setRatelimit({12, 1'000'000, 2, 2});
    g.syncInterfaceRoutes("va",
                          {route("10.44.0.0/16", "10.99.0.1", "va"), route("10.45.0.0/16", "10.99.0.1", "va"),
                           route("10.46.0.0/16", "10.99.0.1", "va")},
                          nl, 139);
    EXPECT_EQ(log.count("PortGroupImpl::syncInterfaceRoutes unable to replace route"), 1);
    EXPECT_EQ(log.count("PortGroupImpl::syncInterfaceRoutes unable to add route"), 1)
        << "the second refused addition is held back by its statement's limit";
  });
}

TEST(PortGroupSync, ClearingRoutesKeepsOtherProtocols) {
  VELOMAR_REQUIRE_ROOT();
  inTestNamespace([](TestNetns& ns, ProbeGroup& g, Netlink& nl) {
    // Three routes that differ in one respect each: the first has the right interface and
    // protocol, the second the wrong protocol, the third the wrong interface. Only the first may
    // go.
    ns.ip({"route", "add", "10.31.0.0/16", "dev", "va", "proto", "139"});
    ns.ip({"route", "add", "10.32.0.0/16", "dev", "va", "proto", "static"});
    ns.ip({"route", "add", "10.33.0.0/16", "dev", "vb", "proto", "139"});
    g.clearInterfaceRoutes("va", nl, 139);
    const std::string table = ns.ip({"route", "show"});
    EXPECT_FALSE(containsPortGroupSync(table, "10.31.0.0/16"));
    EXPECT_TRUE(containsPortGroupSync(table, "10.32.0.0/16"));
    EXPECT_TRUE(containsPortGroupSync(table, "10.33.0.0/16")) << "another interface's route";
    // The kernel made this route itself when "va" got its address and marked it with its own
    // protocol, so a filter on 139 passes it over.
    EXPECT_TRUE(containsPortGroupSync(table, "10.5.0.0/24 dev va"));
  });
}

TEST(PortGroupSync, HostRoutesOfTheGroupsTable) {
  VELOMAR_REQUIRE_ROOT();
  inTestNamespace([](TestNetns& ns, ProbeGroup& g, Netlink& nl) {
    ns.ip({"route", "add", "10.34.0.0/16", "dev", "va", "proto", "139"});
    ns.ip({"route", "add", "10.35.0.0/16", "dev", "vb", "proto", "static"});
    ns.ip({"route", "add", "10.36.0.0/16", "dev", "vb", "table", "100"});
    auto targets = [](const std::vector<Route>& routes) {
      std::set<std::string> out;
      for (const auto& r : routes) out.insert(r.getTargetStr());
      return out;
    };
    // A route already in the list, which exists nowhere in the kernel, shows whether
    // collectHostRoutes appends or starts afresh.
    std::vector<Route> out{route("192.0.2.0/24")};
    // The protocol works the other way round here than in syncInterfaceRoutes: 139 names the
    // routes to leave out, not the ones to act on. No interface is given, so routes of both "va"
    // and "vb" are collected.
    g.collectHostRoutes(nl, out, 139);
    auto got = targets(out);
    EXPECT_TRUE(got.count("192.0.2.0/24")) << "the list is not cleared";
    EXPECT_TRUE(got.count("10.35.0.0/16"));
    EXPECT_TRUE(got.count("10.5.0.0/24")) << "the kernel's connected route";
    EXPECT_FALSE(got.count("10.34.0.0/16")) << "the system's own routes are left out";
    EXPECT_FALSE(got.count("10.36.0.0/16")) << "another table";

    out.clear();
    g.collectHostRoutes(nl, out, 0);
    EXPECT_TRUE(targets(out).count("10.34.0.0/16")) << "protocol 0 takes every route";
  });
}

TEST(PortGroupSync, ConflictingRoutesAreDropped) {
  VELOMAR_REQUIRE_ROOT();
  // No test namespace is needed, since only lists in memory are compared; the isolation is there
  // because making a ProbeGroup probes the kernel.
  isolated([] {
    struct Case {
      const char* name;
      std::vector<Route> context;
      std::vector<Route> routes;
      std::vector<Route> result;
      int records;
    };
    const Route a8 = route("10.0.0.0/8", "10.255.0.1");
    const Route a16 = route("10.1.0.0/16", "10.255.0.1");
    const Case cases[] = {
        {"a context target removes every copy of it", {a8}, {a8, a16, a8}, {a16}, 1},
        {"the next hop does not matter", {route("10.0.0.0/8", "10.255.0.9")}, {a8}, {}, 1},
        {"result sorted and without duplicates",
         {},
         {route("fd00::/16"), a16, route("10.2.0.0/16"), a16},
         {a16, route("10.2.0.0/16"), route("fd00::/16")},
         0},
        {"IPv6 and IPv4 targets",
         {route("fd00:1::/32"), route("192.168.0.0/16")},
         {route("fd00:1::/32", "fd00::1"), route("fd00:2::/32"), route("192.168.0.0/24")},
         {route("192.168.0.0/24"), route("fd00:2::/32")},
         1},
        {"empty context", {}, {a8}, {a8}, 0},
    };
    ProbeGroup g("g", 1);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      TraceCapture log;
      // Copies, because the case table is const and removeConflictingRoutes rewrites the route
      // list in place.
      std::vector<Route> context = c.context;
      std::vector<Route> routes = c.routes;
      g.removeConflictingRoutes(context, routes);
      // Passing the expected routes through a set puts them in Route's own order without
      // duplicates. The comparison therefore demands a sorted, unique result, whatever order the
      // table above lists them in.
      std::set<Route> expected(c.result.begin(), c.result.end());
      EXPECT_EQ(routes, std::vector<Route>(expected.begin(), expected.end()));
      EXPECT_EQ(log.count("Eliminating conflicting route"), c.records);
    }
  });
}

// The "nud permanent" filter hides learned entries, so a reachable neighbour never shows up in
// this text and has to be looked up with a separate command.
std::string neighbours(TestNetns& ns, const std::string& iface) {
  return ns.ip({"neigh", "show", "dev", iface, "nud", "permanent"}) +
         ns.ip({"-6", "neigh", "show", "dev", iface, "nud", "permanent"});
}

TEST(PortGroupSync, LsiNeighboursNeedTheHit) {
  VELOMAR_REQUIRE_ROOT();
  inTestNamespace([](TestNetns& ns, ProbeGroup& g, Netlink& nl) {
    // Held for the whole body, as in the other tests that call ensureLsiNeighbor or
    // getLsiNeighbors; ProbeGroup opens the mutex for this.
    qvl::ScopedLock lock(g.mutex);
    // Not onboarded: no feature at all, then one that says no.
    for (bool registered : {false, true}) {
      // The first call of provisioning() registers the feature, and it stays registered until
      // exit. The pass without a feature must therefore come first and must not touch
      // provisioning().
      if (registered) pgtest::provisioning().onboarded = false;
      try {
        g.ensureLsiNeighbor(nl, "va", "");
        ADD_FAILURE() << "no exception";
      } catch (const unprovisioned_exception& e) {
        EXPECT_STREQ(e.what(), "Velomar is unprovisioned");
      }
      EXPECT_THROW(g.getLsiNeighbors(), unprovisioned_exception);
    }
    // From here on a missing HIT is no longer explained by the device being unprovisioned, so the
    // same call has to fail with a plain runtime_error and leave a log record.
    pgtest::provisioning().onboarded = true;
    TraceCapture log;
    // The unprovisioned_exception handler stands first so that this type is reported as a failure
    // even if it can also be caught as a runtime_error.
    try {
      g.ensureLsiNeighbor(nl, "va", "");
      ADD_FAILURE() << "no exception";
    } catch (const unprovisioned_exception&) {
      ADD_FAILURE() << "an onboarded device is not unprovisioned";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "PortGroupImpl::ensureLsiNeighbor missing HIT");
    }
    EXPECT_TRUE(log.has("PortGroupImpl::ensureLsiNeighbor missing HIT"));
    EXPECT_THROW(g.getLsiNeighbors(), std::runtime_error);
    // The feature is shared by the whole process, so the flag is put back for whatever test runs
    // next.
    pgtest::provisioning().onboarded = false;
    // Each of the failed calls gave up before writing to the neighbour table.
    EXPECT_EQ(neighbours(ns, "va"), "");
  });
}

TEST(PortGroupSync, LsiNeighboursAreMadeAndMended) {
  VELOMAR_REQUIRE_ROOT();
  inTestNamespace([](TestNetns& ns, ProbeGroup& g, Netlink& nl) {
    qvl::ScopedLock lock(g.mutex);
    // The HIT is found among the addresses of the "_lsi" set, and the IPv4 address next to it does
    // no harm. With a HIT there, the test needs no onboarding.
    g.setIpSet(cidrs({"1.2.3.4/32", std::string(kHitPortGroupSync) + "/128"}), "_lsi");
    auto wanted = g.getLsiNeighbors();
    ASSERT_EQ(wanted.size(), 2u);
    EXPECT_EQ(wanted.at(IPAddress(std::string("127.1.1.1"))).toString(), kLsiMac);
    EXPECT_EQ(wanted.at(IPAddress(std::string("::ffff:127.1.1.1"))).toString(), kLsiMac);

    // One entry there with a wrong MAC; the other missing.
    ns.ip({"neigh", "add", "127.1.1.1", "lladdr", "02:00:00:00:00:01", "dev", "va", "nud", "permanent"});
    TraceCapture log;
    g.ensureLsiNeighbor(nl, "va", "");
    std::string table = neighbours(ns, "va");
    EXPECT_TRUE(containsPortGroupSync(table, std::string("127.1.1.1 lladdr ") + kLsiMac + " PERMANENT"))
        << table;
    EXPECT_TRUE(
        containsPortGroupSync(table, std::string("::ffff:127.1.1.1 lladdr ") + kLsiMac + " PERMANENT"))
        << table;
    // The wrong MAC must be overwritten; the entry added by hand may not survive beside the right
    // one.
    EXPECT_FALSE(containsPortGroupSync(table, "02:00:00:00:00:01"));
    EXPECT_FALSE(log.has("PortGroupImpl::ensureLsiNeighbor unable to add neighbor cache entry"));

    // Failures are logged per address and do not throw.
    g.ensureLsiNeighbor(nl, "nosuch0", "");
    EXPECT_EQ(log.count("PortGroupImpl::ensureLsiNeighbor unable to add neighbor cache entry"), 2);
    // line() returns the first matching record, so this also checks that the IPv4 address is tried
    // before its mapped form.
    EXPECT_TRUE(
        containsPortGroupSync(log.line("PortGroupImpl::ensureLsiNeighbor unable to add neighbor cache entry"),
                              "\"destination\":\"127.1.1.1\""));
  });
}

TEST(PortGroupSync, PermanentNeighbours) {
  VELOMAR_REQUIRE_ROOT();
  struct Case {
    const char* name;
    std::map<std::string, std::string> wanted;
    bool withLsi;  // the LSI entries added to wanted
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"kept, replaced, added and deleted",
       {{"10.5.0.7", "02:00:00:00:00:07"},
        {"10.5.0.8", "02:00:00:00:00:0c"},
        {"fd00:5::9", "02:00:00:00:00:09"}},
       false,
       {"10.5.0.7 lladdr 02:00:00:00:00:07", "10.5.0.8 lladdr 02:00:00:00:00:0c",
        "fd00:5::9 lladdr 02:00:00:00:00:09"},
       {"02:00:00:00:00:08", "10.5.0.6", "127.1.1.1"}},
      {"the LSI entries stay when wanted",
       {{"10.5.0.7", "02:00:00:00:00:07"}},
       true,
       {"10.5.0.7 lladdr 02:00:00:00:00:07", std::string("127.1.1.1 lladdr ") + kLsiMac},
       {"10.5.0.6", "10.5.0.8"}},
      {"an empty list deletes every permanent entry", {}, false, {}, {"10.5.0.", "127.1.1.1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    inTestNamespace([&](TestNetns& ns, ProbeGroup& g, Netlink& nl) {
      qvl::ScopedLock lock(g.mutex);
      g.setIpSet(cidrs({std::string(kHitPortGroupSync) + "/128"}), "_lsi");
      // Makes the LSI entries through the group itself, so the sync below meets them just as the
      // group leaves them.
      g.ensureLsiNeighbor(nl, "va", "");
      ns.ip({"neigh", "add", "10.5.0.6", "lladdr", "02:00:00:00:00:06", "dev", "va", "nud", "permanent"});
      ns.ip({"neigh", "add", "10.5.0.7", "lladdr", "02:00:00:00:00:07", "dev", "va", "nud", "permanent"});
      ns.ip({"neigh", "add", "10.5.0.8", "lladdr", "02:00:00:00:00:08", "dev", "va", "nud", "permanent"});
      // Learned rather than permanent: the sync must pass it over even when the wanted list is
      // empty.
      ns.ip({"neigh", "add", "10.5.0.99", "lladdr", "02:00:00:00:00:99", "dev", "va", "nud", "reachable"});
      std::map<IPAddress, MACAddress> wanted;
      for (const auto& [ip, mac] : c.wanted) wanted[IPAddress(ip)] = MACAddress(mac);
      if (c.withLsi) {
        // insert() keeps an entry already in the map, so an address the case lists itself would
        // win over the LSI one.
        for (const auto& e : g.getLsiNeighbors()) wanted.insert(e);
      }
      TraceCapture log;
      g.syncPermanentNeighbors(nl, "va", wanted);
      const std::string table = neighbours(ns, "va");
      for (const auto& p : c.present) EXPECT_TRUE(containsPortGroupSync(table, p)) << p << "\n" << table;
      for (const auto& a : c.absent) EXPECT_FALSE(containsPortGroupSync(table, a)) << a << "\n" << table;
      // Asks ip without the state filter, since neighbours() would never show this entry.
      EXPECT_TRUE(containsPortGroupSync(ns.ip({"neigh", "show", "dev", "va"}), "10.5.0.99"))
          << "not permanent: not ours";
      EXPECT_FALSE(log.has("PortGroupImpl::syncPermanentNeighbors unable to add neighbor cache entry"));
      EXPECT_FALSE(log.has("PortGroupImpl::syncPermanastNeighbors unable to remove neighbor cache entry"));
      // line() returns the method's first record, so the listing of neighbours has to come before
      // any record of a single change.
      EXPECT_TRUE(containsPortGroupSync(log.line("PortGroupImpl::syncPermanentNeighbors"), "neighbors["));
    });
  }
}

TEST(PortGroupSync, PermanentNeighbourFailuresAreLoggedAndTheRestGoesOn) {
  VELOMAR_REQUIRE_ROOT();
  inTestNamespace([](TestNetns& ns, ProbeGroup& g, Netlink& nl) {
    ns.ip({"neigh", "add", "10.5.0.6", "lladdr", "02:00:00:00:00:06", "dev", "va", "nud", "permanent"});
    TraceCapture log;
    std::map<IPAddress, MACAddress> wanted{
        {IPAddress(std::string("10.5.0.7")), MACAddress("02:00:00:00:00:07")},
        {IPAddress(std::string("fd00:5::7")), MACAddress("02:00:00:00:00:07")}};
    // One address per family, both refused because the interface doesn't exist; two records mean
    // the second was still tried after the first had failed.
    g.syncPermanentNeighbors(nl, "nosuch0", wanted);
    EXPECT_EQ(log.count("PortGroupImpl::syncPermanentNeighbors unable to add neighbor cache entry"), 2);
    const std::string warn =
        log.line("PortGroupImpl::syncPermanentNeighbors unable to add neighbor cache entry");
    EXPECT_TRUE(containsPortGroupSync(warn, "pgid=9") && containsPortGroupSync(warn, "iface=nosuch0") &&
                containsPortGroupSync(warn, "errno="))
        << warn;
    EXPECT_FALSE(log.has("PortGroupImpl::syncPermanentNeighbors deleting neighbor"))
        << "another interface's entries are not read as its own";
    EXPECT_TRUE(containsPortGroupSync(neighbours(ns, "va"), "10.5.0.6 lladdr 02:00:00:00:00:06"));
  });
}

}  // namespace
