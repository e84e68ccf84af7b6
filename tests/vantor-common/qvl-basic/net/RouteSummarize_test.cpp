/*
 * Checks Route::summarize, which reduces a list of routes in place by dropping covered ones and
 * merging neighbours that lead the same way. Context routes influence the outcome but are not part
 * of the result. Most cases are written as `ip route` lines, parsed into routes, summarized and
 * compared as text in the exact order returned. Further tests cover the progress callback, the
 * attributes a merged route inherits, the exception for invalid targets, and the log lines that
 * explain each decision.
 */
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"
#include "vantor-common/qvl-basic/net/Route.h"

namespace {

// An `ip route` line; a trailing " noexpand" sets NO_EXPAND_SCOPE.
Route R(const std::string& line) {
  const std::string flag = " noexpand";
  // The size test has to come first: for a shorter line the subtraction would wrap around, and
  // compare would throw for a position past the end.
  bool noExpand =
      line.size() > flag.size() && line.compare(line.size() - flag.size(), flag.size(), flag) == 0;
  // The marker is this test's own notation, so it is cut off before parsing. AF_INET does not keep
  // IPv6 lines from being read, as the 2001:db8 cases show.
  Route r = Route::fromIproute2(noExpand ? line.substr(0, line.size() - flag.size()) : line, AF_INET);
  // The flag does not appear in the text form, so expected lines are written without the marker.
  if (noExpand) r.setFlag(Route::NO_EXPAND_SCOPE);
  return r;
}

std::vector<Route> routesOf(const std::vector<std::string>& lines) {
  std::vector<Route> out;
  for (const std::string& line : lines) out.push_back(R(line));
  return out;
}

// Comparing text makes a failure readable and covers target, gateway, device, source, table and
// protocol. Whatever the text leaves out, such as the flag set by R, needs a check of its own.
std::vector<std::string> texts(const std::vector<Route>& routes) {
  std::vector<std::string> out;
  for (const Route& r : routes) out.push_back(r.toString());
  return out;
}

struct SummarizeCase {
  const char* name;
  std::vector<std::string> routes;
  // Routes taken as already present: they can make a route redundant or claim its target, but they
  // do not show up in `expected`.
  std::vector<std::string> context;
  // Allows a merge into a wider prefix that also covers addresses none of the routes had.
  bool combineSupersets;
  // The order counts. Routes without a gateway come before those with one, and IPv4 comes before
  // IPv6 where both have no gateway, as OutputOrder shows.
  std::vector<std::string> expected;
};

void PrintTo(const SummarizeCase& c, std::ostream* os) {
  *os << c.name;
}

class RouteSummarize : public ::testing::TestWithParam<SummarizeCase> {};

TEST_P(RouteSummarize, Result) {
  const SummarizeCase& c = GetParam();
  std::vector<Route> routes = routesOf(c.routes);
  // The context is a temporary that lasts until the call returns, and the empty callback is not
  // under test here. `routes` is both input and output.
  Route::summarize(routes, routesOf(c.context), c.combineSupersets, [] {});
  EXPECT_EQ(texts(routes), c.expected);
}

const char* ARouteSummarize = "via 192.0.2.1";
const char* B = "via 192.0.2.2";

std::string via(const char* prefix, const char* gw) {
  return std::string(prefix) + " " + gw;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RouteSummarize,
    ::testing::Values(
        SummarizeCase{"Nothing", {}, {}, false, {}},
        SummarizeCase{"Siblings",
                      {via("10.0.0.0/25", ARouteSummarize), via("10.0.0.128/25", ARouteSummarize)},
                      {},
                      false,
                      {via("10.0.0.0/24", ARouteSummarize)}},
        SummarizeCase{"SiblingsOtherGateways",
                      {via("10.0.0.128/25", B), via("10.0.0.0/25", ARouteSummarize)},
                      {},
                      false,
                      {via("10.0.0.0/25", ARouteSummarize), via("10.0.0.128/25", B)}},
        SummarizeCase{"FourQuartersTwoLevels",
                      {via("10.0.0.192/26", ARouteSummarize), via("10.0.0.64/26", ARouteSummarize),
                       via("10.0.0.0/26", ARouteSummarize), via("10.0.0.128/26", ARouteSummarize)},
                      {},
                      false,
                      {via("10.0.0.0/24", ARouteSummarize)}},
        SummarizeCase{"IPv6Siblings",
                      {"2001:db8::/33 via fe80::1", "2001:db8:8000::/33 via fe80::1"},
                      {},
                      false,
                      {"2001:db8::/32 via fe80::1"}},
        SummarizeCase{"BothFamiliesMergeInOneCall",
                      {"2001:db8::/33 dev eth0", "2001:db8:8000::/33 dev eth0", "10.0.0.0/25 dev eth0",
                       "10.0.0.128/25 dev eth0", "10.0.1.0/24 dev eth0"},
                      {},
                      false,
                      {"10.0.0.0/23 dev eth0", "2001:db8::/32 dev eth0"}},
        SummarizeCase{"Subsumed",
                      {via("10.1.0.0/16", ARouteSummarize), via("10.0.0.0/8", ARouteSummarize)},
                      {},
                      false,
                      {via("10.0.0.0/8", ARouteSummarize)}},
        SummarizeCase{"NotSubsumedOtherGateway",
                      {via("10.0.0.0/8", ARouteSummarize), via("10.1.0.0/16", B)},
                      {},
                      false,
                      {via("10.0.0.0/8", ARouteSummarize), via("10.1.0.0/16", B)}},
        SummarizeCase{
            "ComparedWithNearestAbove",
            {via("10.0.0.0/8", ARouteSummarize), via("10.1.0.0/16", B), via("10.1.1.0/24", ARouteSummarize)},
            {},
            false,
            {via("10.0.0.0/8", ARouteSummarize), via("10.1.0.0/16", B), via("10.1.1.0/24", ARouteSummarize)}},
        SummarizeCase{"SiblingsOtherDevice",
                      {via("10.0.0.0/25", ARouteSummarize) + " dev eth0",
                       via("10.0.0.128/25", ARouteSummarize) + " dev eth1"},
                      {},
                      false,
                      {via("10.0.0.0/25", ARouteSummarize) + " dev eth0",
                       via("10.0.0.128/25", ARouteSummarize) + " dev eth1"}},
        SummarizeCase{"SiblingsOtherTable",
                      {via("10.0.0.0/25", ARouteSummarize) + " table guest",
                       via("10.0.0.128/25", ARouteSummarize) + " table main"},
                      {},
                      false,
                      {via("10.0.0.0/25", ARouteSummarize) + " table guest",
                       via("10.0.0.128/25", ARouteSummarize) + " table main"}},
        SummarizeCase{"SiblingsOtherSource",
                      {via("10.0.0.0/25", ARouteSummarize) + " src 10.9.0.1",
                       via("10.0.0.128/25", ARouteSummarize) + " src 10.9.0.2"},
                      {},
                      false,
                      {via("10.0.0.0/25", ARouteSummarize) + " src 10.9.0.1",
                       via("10.0.0.128/25", ARouteSummarize) + " src 10.9.0.2"}},
        SummarizeCase{"SiblingsSameTableAndSource",
                      {via("10.0.0.0/25", ARouteSummarize) + " src 10.9.0.1 table guest",
                       via("10.0.0.128/25", ARouteSummarize) + " src 10.9.0.1 table guest"},
                      {},
                      false,
                      {via("10.0.0.0/24", ARouteSummarize) + " src 10.9.0.1 table guest"}},
        SummarizeCase{
            "SiblingsOtherProtocol",
            {via("10.0.0.0/25", ARouteSummarize) + " proto hip", via("10.0.0.128/25", ARouteSummarize)},
            {},
            false,
            {via("10.0.0.0/25", ARouteSummarize) + " proto hip", via("10.0.0.128/25", ARouteSummarize)}},
        SummarizeCase{"SubsumedByContext",
                      {via("10.1.0.0/16", ARouteSummarize)},
                      {via("10.0.0.0/8", ARouteSummarize)},
                      false,
                      {}},
        SummarizeCase{
            "ContextWinsItsTarget", {via("10.0.0.0/8", B)}, {via("10.0.0.0/8", ARouteSummarize)}, false, {}},
        SummarizeCase{"FirstRouteForATargetWins",
                      {via("10.0.0.0/8", ARouteSummarize), via("10.0.0.0/8", B)},
                      {},
                      false,
                      {via("10.0.0.0/8", ARouteSummarize)}},
        SummarizeCase{"SiblingIsContext",
                      {via("10.0.0.0/25", ARouteSummarize)},
                      {via("10.0.0.128/25", ARouteSummarize)},
                      false,
                      {via("10.0.0.0/25", ARouteSummarize)}},
        SummarizeCase{"ParentIsContext",
                      {via("10.0.0.0/25", B), via("10.0.0.128/25", B), via("10.0.0.0/26", ARouteSummarize)},
                      {via("10.0.0.0/24", ARouteSummarize)},
                      false,
                      {via("10.0.0.0/25", B), via("10.0.0.0/26", ARouteSummarize), via("10.0.0.128/25", B)}},
        // The two halves hide the parent route; the merged route takes its place.
        SummarizeCase{"ParentReplaced",
                      {via("10.0.0.0/24", B), via("10.0.0.0/25", ARouteSummarize),
                       via("10.0.0.128/25", ARouteSummarize)},
                      {},
                      false,
                      {via("10.0.0.0/24", ARouteSummarize)}},
        SummarizeCase{"Supersets",
                      {via("10.0.0.0/8", ARouteSummarize), via("12.0.0.0/8", ARouteSummarize)},
                      {},
                      true,
                      {via("8.0.0.0/5", ARouteSummarize)}},
        SummarizeCase{"SupersetsNotAsked",
                      {via("10.0.0.0/8", ARouteSummarize), via("12.0.0.0/8", ARouteSummarize)},
                      {},
                      false,
                      {via("10.0.0.0/8", ARouteSummarize), via("12.0.0.0/8", ARouteSummarize)}},
        SummarizeCase{"SupersetsFirstNoExpand",
                      {via("10.0.0.0/8", ARouteSummarize) + " noexpand", via("12.0.0.0/8", ARouteSummarize)},
                      {},
                      true,
                      {via("10.0.0.0/8", ARouteSummarize), via("12.0.0.0/8", ARouteSummarize)}},
        SummarizeCase{"SupersetsSecondNoExpand",
                      {via("10.0.0.0/8", ARouteSummarize), via("12.0.0.0/8", ARouteSummarize) + " noexpand"},
                      {},
                      true,
                      {via("10.0.0.0/8", ARouteSummarize), via("12.0.0.0/8", ARouteSummarize)}},
        SummarizeCase{"SupersetsOtherGateway",
                      {via("10.0.0.0/8", ARouteSummarize), via("12.0.0.0/8", B)},
                      {},
                      true,
                      {via("10.0.0.0/8", ARouteSummarize), via("12.0.0.0/8", B)}},
        // A context route never widens: the real route would vanish into it.
        SummarizeCase{"SupersetsNeverFromContext",
                      {via("12.0.0.0/8", ARouteSummarize)},
                      {via("10.0.0.0/8", ARouteSummarize)},
                      true,
                      {via("12.0.0.0/8", ARouteSummarize)}},
        SummarizeCase{
            "OutputOrder",
            {via("10.0.0.0/8", ARouteSummarize), "192.168.1.0/24 dev eth0", "2001:db8::/32 dev eth0"},
            {},
            false,
            {"192.168.1.0/24 dev eth0", "2001:db8::/32 dev eth0", via("10.0.0.0/8", ARouteSummarize)}}),
    [](const ::testing::TestParamInfo<SummarizeCase>& info) { return std::string(info.param.name); });

// The callback runs once after loading, even with nothing to do, and once more for each entry
// kept: 1 call for the empty list, 1 + 2 = 3 for two routes that stay apart.
TEST(SummarizeRoutes, CallbackAfterLoadingAndPerKeptEntry) {
  int calls = 0;
  std::vector<Route> none;
  Route::summarize(none, {}, false, [&] { ++calls; });
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(none.empty());

  calls = 0;
  // Different gateways keep these adjacent /8 routes from merging, so both count as kept.
  std::vector<Route> two = routesOf({via("10.0.0.0/8", ARouteSummarize), via("11.0.0.0/8", B)});
  Route::summarize(two, {}, false, [&] { ++calls; });
  EXPECT_EQ(calls, 3);

  std::vector<Route> routes =
      routesOf({via("10.0.0.0/25", ARouteSummarize), via("10.0.0.128/25", ARouteSummarize)});
  // An empty callback is accepted and does not hinder the merge.
  Route::summarize(routes, {}, false, nullptr);
  EXPECT_EQ(texts(routes), std::vector<std::string>{via("10.0.0.0/24", ARouteSummarize)});
}

TEST(SummarizeRoutes, MergedRouteKeepsTheFirstRoutesAttributes) {
  std::vector<Route> routes;
  // The metrics differ on purpose: they do not prevent the merge, and the merged route takes the 5
  // of the first route. These routes are built from JSON because the metric can be given there.
  for (const char* json : {R"({"target":"10.0.0.0/25","next_hop":"192.0.2.1","metric":5})",
                           R"({"target":"10.0.0.128/25","next_hop":"192.0.2.1","metric":7})"}) {
    std::unique_ptr<JsonNode> node(JsonUtil::parse(json));
    routes.emplace_back(node.get());
    // Both routes get the same table, since routes from different tables are not merged.
    routes.back().setTable("", 42);
  }
  // The flag forbids widening beyond the given addresses, but a /24 made of its two halves covers
  // nothing new, so the merge still happens. The flag then passes to the merged route, which the
  // last check confirms.
  routes[0].setFlag(Route::NO_EXPAND_SCOPE);
  Route::summarize(routes, {}, false, [] {});
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes[0].getTargetStr(), "10.0.0.0/24");
  EXPECT_EQ(routes[0].getMetric(), 5);
  EXPECT_EQ(routes[0].getTableID(), 42);
  EXPECT_FALSE(routes[0].allowExpandScope());
}

TEST(SummarizeRoutes, InvalidTargetThrowsAndLeavesRoutes) {
  std::vector<Route> routes =
      routesOf({via("10.0.0.0/25", ARouteSummarize), via("10.0.0.128/25", ARouteSummarize)});
  // A default-constructed route has no valid target. It stands behind two routes that could be
  // merged, so the size of 3 checked below shows that the list was not reduced before the
  // exception.
  routes.push_back(Route());
  EXPECT_THROW(Route::summarize(routes, {}, false, [] {}), std::invalid_argument);
  EXPECT_EQ(routes.size(), 3u);

  std::vector<Route> fine = routesOf({via("10.0.0.0/8", ARouteSummarize)});
  // An invalid context route is refused in the same way, and again the caller's routes are left as
  // they were.
  EXPECT_THROW(Route::summarize(fine, {Route()}, false, [] {}), std::invalid_argument);
  EXPECT_EQ(texts(fine), std::vector<std::string>{via("10.0.0.0/8", ARouteSummarize)});
}

// Runs summarize with tracing turned on and hands back the text of what it logged, so that tests
// can compare the explanation for each step. The log level is raised before each test and reset
// after it, which keeps trace output from reaching other tests.
class SummarizeLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name has to be the one summarize logs under, or raising the level would have no effect;
    // summarizeAndLog checks it for each line.
    source_ = BasicLog::make_logsource_instance("vncommon");
    source_->set_log_level(QVL_LOGLEVEL_TRACE);
  }
  void TearDown() override { source_->set_log_level(QVL_LOGLEVEL_DEFAULT); }

  std::vector<std::string> summarizeAndLog(const std::vector<std::string>& lines,
                                           const std::vector<std::string>& context) {
    // The capture is set up before the routes are parsed and lives until the lines are copied, so
    // a line logged during parsing would show up in the result too.
    GlobalCapture capture;
    std::vector<Route> routes = routesOf(lines);
    // Superset merging is on, so both the sibling step and the widening step can leave lines.
    Route::summarize(routes, routesOf(context), true, [] {});
    std::vector<std::string> out;
    for (const CapturedLine& l : capture.lines) {
      EXPECT_EQ(l.source, "vncommon");
      out.push_back(l.content);
    }
    return out;
  }

  // Held from SetUp to TearDown so that the level is reset on the same source it was raised on.
  std::shared_ptr<BasicLog::Source> source_;
};

// The loser of a target is the route logged as ignored. Context routes take precedence over the
// list, and within one list the earlier route wins. The last field tells which of the two kinds
// the winner was; a clash among the context routes themselves has its own message without that
// field. An identical route is dropped without a line.
TEST_F(SummarizeLog, Conflicts) {
  EXPECT_EQ(
      summarizeAndLog({via("10.0.0.0/8", B)}, {via("10.0.0.0/8", ARouteSummarize)}),
      std::vector<std::string>{"Route::summarize conflict in routes, ignoring route: route=10.0.0.0/8 via "
                               "192.0.2.2 conflicts_with=10.0.0.0/8 via 192.0.2.1 "
                               "conflict_is_context_route=true"});
  EXPECT_EQ(
      summarizeAndLog({via("10.0.0.0/8", ARouteSummarize), via("10.0.0.0/8", B)}, {}),
      std::vector<std::string>{"Route::summarize conflict in routes, ignoring route: route=10.0.0.0/8 via "
                               "192.0.2.2 conflicts_with=10.0.0.0/8 via 192.0.2.1 "
                               "conflict_is_context_route=false"});
  EXPECT_EQ(summarizeAndLog({}, {via("10.0.0.0/8", ARouteSummarize), via("10.0.0.0/8", B)}),
            std::vector<std::string>{
                "Route::summarize conflict in context_routes, ignoring route: route=10.0.0.0/8 "
                "via 192.0.2.2 conflicts_with=10.0.0.0/8 via 192.0.2.1"});
  EXPECT_TRUE(
      summarizeAndLog({via("10.0.0.0/8", ARouteSummarize)}, {via("10.0.0.0/8", ARouteSummarize)}).empty())
      << "equal routes are no conflict";
}

TEST_F(SummarizeLog, TracesEachStep) {
  // The /8 leads through the same gateway and covers the /16, so the message names the removed
  // target and the full route that makes it redundant.
  EXPECT_EQ(summarizeAndLog({via("10.0.0.0/8", ARouteSummarize), via("10.1.0.0/16", ARouteSummarize)}, {}),
            std::vector<std::string>{"removing route: r1=10.1.0.0/16 subsumed_by=10.0.0.0/8 via 192.0.2.1"});
  EXPECT_EQ(summarizeAndLog({via("10.0.0.0/9", ARouteSummarize), via("10.128.0.0/9", ARouteSummarize),
                             via("12.0.0.0/8", ARouteSummarize)},
                            {}),
            (std::vector<std::string>{
                "combining routes (do_summarize): r1=10.0.0.0/9 r2=10.128.0.0/9 combined=10.0.0.0/8",
                "combining routes (combine_supersets): r1=10.0.0.0/8 r2=12.0.0.0/8 combined=8.0.0.0/5"}));
}

}  // namespace
