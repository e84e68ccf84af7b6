// Text and JSON forms of cached decisions and of the decision record.
#include "util/cfg-qvl/PolicyEntry.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "ManualClock.h"

using namespace velomar::test;

namespace {

// Checks how a cached decision and a bare decision record render as text and JSON, and that
// copying an entry keeps its counters. Table rows pair an action with the exact strings expected,
// and one loop fills an otherwise identical object per row, so the action alone decides whether a
// HIT, a port group number or nothing follows its name. The printed age is relative to the current
// time, so the first test installs a manual clock before it builds entries.
in6_addr hitOfPolicyEntry(const char* text) {
  in6_addr a{};
  inet_pton(AF_INET6, text, &a);
  return a;
}

TEST(PolicyEntry, TextAndJsonFormsByAction) {
  ManualClock clock;
  ScopedClock scoped(clock);
  struct Case {
    policy_check_result_action action;
    const char* text;
    const char* json;
  };
  // Value 8 lies just past the last named action, TX_FLOOD_LOCAL_AND_REMOTE at 7, and must print
  // as invalid with nothing after it.
  const Case cases[] = {
      {DROP, "{11, 22, 3, 4, 500, DROP}", "11, 22, 3, 4, 500, \"DROP\""},
      {DROP_AUTH_REQUIRED_HIT, "{11, 22, 3, 4, 500, DROP_AUTH_REQUIRED_HIT, 2001:10::7}",
       "11, 22, 3, 4, 500, \"DROP_AUTH_REQUIRED_HIT\", \"2001:10::7\""},
      {TX_HIT, "{11, 22, 3, 4, 500, TX_HIT, 2001:10::7}", "11, 22, 3, 4, 500, \"TX_HIT\", \"2001:10::7\""},
      {TX_HIT_ROUTED, "{11, 22, 3, 4, 500, TX_HIT_ROUTED, 2001:10::7}",
       "11, 22, 3, 4, 500, \"TX_HIT_ROUTED\", \"2001:10::7\""},
      {TX_PG, "{11, 22, 3, 4, 500, TX_PG, 9}", "11, 22, 3, 4, 500, \"TX_PG\", 9"},
      {TX_PG_ROUTED, "{11, 22, 3, 4, 500, TX_PG_ROUTED, 9}", "11, 22, 3, 4, 500, \"TX_PG_ROUTED\", 9"},
      {TX_FLOOD_LOCAL, "{11, 22, 3, 4, 500, TX_FLOOD_LOCAL}", "11, 22, 3, 4, 500, \"TX_FLOOD_LOCAL\""},
      {TX_FLOOD_LOCAL_AND_REMOTE, "{11, 22, 3, 4, 500, TX_FLOOD_LOCAL_AND_REMOTE}",
       "11, 22, 3, 4, 500, \"TX_FLOOD_LOCAL_AND_REMOTE\""},
      {static_cast<policy_check_result_action>(8), "{11, 22, 3, 4, 500, invalid}",
       "11, 22, 3, 4, 500, \"invalid\""},
  };
  for (const Case& c : cases) {
    PolicyEntry e;
    e.action = c.action;
    // Both pg_id and hit are set for every row, so a TX_PG row that ends in 9 also proves the
    // address was left out, and a TX_HIT row proves the same of the number.
    e.pg_id = 9;
    e.hit = hitOfPolicyEntry("2001:10::7");
    e.src_device_id = 11;
    e.dst_device_id = 22;
    e.last_seen = clock.monotonicTicks() - 3'999'999;  // 3.99 s: whole seconds, truncated
    e.pkts = 4;
    e.bytes = 500;
    std::ostringstream text, json;
    text << e;
    // The JSON form is a bare list of values without enclosing brackets, with the action and the
    // address quoted and the numbers not.
    e.log(json, true);
    EXPECT_EQ(text.str(), c.text);
    EXPECT_EQ(json.str(), c.json);
  }
}

TEST(PolicyEntry, CopiesCarryTheCounters) {
  PolicyEntry e;
  e.action = TX_PG;
  e.pg_id = 4;
  // The numbers from pg_id to bytes are all different and non-zero, so a copy that dropped or
  // swapped one of them would fail.
  e.flow_id = 17;
  e.export_count = 2;
  e.created_at = 5;
  e.last_seen = 6;
  e.pkts = 7;
  e.bytes = 8;
  PolicyEntry copy(e);
  EXPECT_EQ(copy.action, TX_PG);
  EXPECT_EQ(copy.pg_id, 4);
  EXPECT_EQ(copy.flow_id, 17);
  EXPECT_EQ(copy.export_count, 2);
  EXPECT_EQ(copy.created_at, 5);
  EXPECT_EQ(copy.last_seen.load(), 6);
  EXPECT_EQ(copy.pkts.load(), 7u);
  EXPECT_EQ(copy.bytes.load(), 8u);
}

TEST(PolicyCheckResult, TextForms) {
  struct Case {
    int action;
    const char* text;
  };
  const Case cases[] = {
      {0, "DROP"},
      {1, "DROP_AUTH_REQUIRED_HIT 2001:10::7"},
      {2, "TX_HIT 2001:10::7"},
      {3, "TX_HIT_ROUTED 2001:10::7"},
      {4, "TX_PG  3"},
      {5, "TX_PG_ROUTED 3"},
      {6, "TX_FLOOD_LOCAL"},
      {7, "TX_FLOOD_LOCAL_AND_REMOTE"},
      {8, "invalid"},
      {-1, "invalid"},
  };
  for (const Case& c : cases) {
    policy_check_result r{};
    r.action = static_cast<policy_check_result_action>(c.action);
    // Actions 1 to 3 carry a HIT. The rest get pg_id 3 even where it must not show: action 0 still
    // prints plain DROP.
    if (c.action >= 1 && c.action <= 3) {
      r.hit = hitOfPolicyEntry("2001:10::7");
    } else {
      r.pg_id = 3;
    }
    std::ostringstream out;
    out << r;
    EXPECT_EQ(out.str(), c.text) << c.action;
    // The bare name is the expected text up to its first space, so "TX_PG  3" gives TX_PG. Without
    // a space, find() returns npos and substr() keeps the whole text.
    EXPECT_EQ(PolicyEntry::result_action_str(r.action),
              c.action >= 0 && c.action <= 7 ? std::string(c.text).substr(0, std::string(c.text).find(' '))
                                             : "invalid");
  }
}

}  // namespace
