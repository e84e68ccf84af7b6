/*
 * Checks how M2Channels derives related channel names from policy and device JSON, and how it
 * visits the members of an object. The collector tests parse literal JSON, pass the bare node with
 * a caller-owned set, and compare the whole set afterwards. Policy cases also capture the log,
 * because a rejected list element shows up there and not in a result.
 */
#include "map2/cache/M2Channels.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonScalar.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"

namespace {

using M2::M2Channels;
using Names = std::set<std::string>;

std::unique_ptr<JsonNode> parse(const std::string& text) {
  std::unique_ptr<JsonNode> node(JsonUtil::parseObject(text));
  EXPECT_NE(node, nullptr) << text;
  return node;
}

// An overlay that is 0, missing or the string "3" also suppresses the device groups, so those rows
// add no name. A bad list element is skipped on its own: [5,"6",null,{"x":1},9] still yields 5 and
// 9 and logs three errors.
TEST(M2ChannelsTest, PolicyRelations) {
  const struct {
    const char* policy;
    Names expected;
    int errors;
  } cases[] = {
      {R"({"overlay":3,"device_groups":[5,9]})",
       {"overlay:3:attributes", "device_group:5:attributes", "device_group:9:attributes"},
       0},
      {R"({"overlay":0,"device_groups":[5,9]})", {}, 0},
      {R"({"device_groups":[5,9]})", {}, 0},
      {R"({"overlay":"3","device_groups":[5,9]})", {}, 0},
      {R"({"overlay":3,"device_groups":[5,"6",null,{"x":1},9]})",
       {"overlay:3:attributes", "device_group:5:attributes", "device_group:9:attributes"},
       3},
      {R"({"overlay":3,"device_groups":{"a":5}})", {"overlay:3:attributes"}, 0},
      {R"({"overlay":3})", {"overlay:3:attributes"}, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.policy);
    GlobalCapture log;
    // Starts non-empty, so a collector that cleared the set instead of adding to it would fail.
    Names out = {"overlay:3:attributes"};
    Names expected = tc.expected;
    expected.insert("overlay:3:attributes");  // already there: stays once
    M2Channels::collectPolicyRelations("ignored", parse(tc.policy).get(), out);
    EXPECT_EQ(out, expected);
    int errors = 0;
    // find() == 0 accepts a line that starts with this text; the comparison adds 0 or 1.
    for (const auto& l : log.lines)
      errors += l.content.find("collectPolicyRelations() - unexpected value in policy tuple") == 0;
    EXPECT_EQ(errors, tc.errors);
  }
  Names out;
  const JsonNum notObject(3);
  M2Channels::collectPolicyRelations("", &notObject, out);
  M2Channels::collectPolicyRelations("", nullptr, out);
  EXPECT_TRUE(out.empty());
}

TEST(M2ChannelsTest, DeviceRelations) {
  const struct {
    const char* device;
    Names expected;
  } cases[] = {
      {R"({"peer_id":17})", {"peer:17:attributes"}},
      {R"({"peer_id":"17"})", {}},
      {R"({"peer_id":0})", {}},
      {R"({"peer_id":-4})", {}},
      {R"({"peer_id":null})", {}},
      {R"({})", {}},
  };
  // The peer id must be a positive number: "17" as a string, 0, -4 and null add nothing.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.device);
    Names out;
    M2Channels::collectDeviceRelations("", parse(tc.device).get(), out);
    EXPECT_EQ(out, tc.expected);
  }
  Names out;
  M2Channels::collectDeviceRelations("", nullptr, out);
  EXPECT_TRUE(out.empty());
}

TEST(M2ChannelsTest, EachMemberInKeyOrder) {
  std::unique_ptr<JsonNode> data = parse(R"({"b":2,"a":1,"c":{"x":1}})");
  std::vector<std::string> seen;
  M2Channels::channelForEachKey(data->asObject(), [&](const std::string& key, const JsonNode* value) {
    seen.push_back(key + "=" + value->toString());
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"a=1", "b=2", R"(c={"x":1})"}));
  // A null object makes no callback, since even one would reach ADD_FAILURE().
  M2Channels::channelForEachKey(nullptr, [&](const std::string&, const JsonNode*) { ADD_FAILURE(); });
}

}  // namespace
