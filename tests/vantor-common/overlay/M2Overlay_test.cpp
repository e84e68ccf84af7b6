/*
 * Checks how a VLAN policy is read from JSON, admits frames and is written as text, and how an
 * overlay that holds such a policy is built, updated and serialized. Most tests run a table of
 * small JSON objects through parseObject into a new object and compare its fields, answers or text
 * with the case. Two helpers turn a policy into strings that a case can spell out. The last test
 * covers the case-insensitive ordering by itself.
 */
#include "vantor-common/overlay/M2Overlay.h"

#include <gtest/gtest.h>

#include <sstream>

#include "vantor-common/overlay/M2VlanPolicy.h"
#include "vantor-common/overlay/OverlayFixture.h"

namespace {

using overlay_test::parseObject;

// Lists the set bits in ascending order, so input order is lost. It reads the bitset directly over
// all 4096 tag values and thus shows 4095, which the policy's own text forms leave out.
std::string tags(const M2VlanPolicy& p) {
  std::string out;
  for (size_t i = 0; i < 4096; ++i) {
    if (p.allowedTags.test(i)) out += (out.empty() ? "" : ",") + std::to_string(i);
  }
  return out;
}

std::string jsonM2Overlay(const M2VlanPolicy& p) {
  std::ostringstream out;
  p.toJson(out);
  return out.str();
}

TEST(M2VlanPolicy, FromJson) {
  struct Case {
    const char* object;
    // 0 when tagged frames are off, 1 when they are on but no usable tag is listed, 2 when at
    // least one tag is set.
    uint32_t mode;
    const char* tags;
    bool untagged;
  };
  // Numbers follow C prefixes: in "0x10, 010,5000,-3" the first is 16, the second octal 8, and the
  // other two are out of range and dropped, which leaves "8,16". Text that is no number reads as
  // 0, as does an empty item, except after a trailing comma. Values of the wrong JSON type are
  // ignored.
  const std::vector<Case> cases = {
      {R"({"allow_tagged": true, "allow_untagged": true, "allowed_tags": "10,20"})", 2, "10,20", true},
      {R"({"allow_tagged": true, "allowed_tags": ""})", 1, "", false},
      {R"({"allow_tagged": true, "allowed_tags": "foo"})", 2, "0", false},
      {R"({"allow_tagged": true, "allowed_tags": "0x10, 010,5000,-3"})", 2, "8,16", false},
      {R"({"allow_tagged": true, "allowed_tags": "5000,-3"})", 1, "", false},
      {R"({"allow_tagged": true, "allowed_tags": "1,,2"})", 2, "0,1,2", false},
      {R"({"allow_tagged": true, "allowed_tags": "1,2,"})", 2, "1,2", false},
      {R"({"allow_tagged": true, "allowed_tags": ",7"})", 2, "0,7", false},
      {R"({"allow_tagged": true, "allowed_tags": "99999999999999999999999"})", 1, "", false},
      {R"({"allow_tagged": false, "allow_untagged": true, "allowed_tags": "10"})", 0, "10", true},
      {R"({"allow_tagged": "true", "allowed_tags": 10})", 0, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.object);
    M2VlanPolicy p(parseObject(c.object).get());
    EXPECT_EQ(p.taggedMode, c.mode);
    EXPECT_EQ(tags(p), c.tags);
    EXPECT_EQ(p.allowUntagged, c.untagged);
  }
  // Built without an object, or by default: untagged frames only.
  for (const M2VlanPolicy& p : {M2VlanPolicy(nullptr), M2VlanPolicy()}) {
    EXPECT_TRUE(p.isVlanIdAllowed(nullptr));
    // The check takes a pointer, where null stands for an untagged frame, so the tag needs a
    // variable.
    const uint16_t tag = 10;
    EXPECT_FALSE(p.isVlanIdAllowed(&tag));
    EXPECT_EQ(p, M2VlanPolicy());
  }
}

TEST(M2VlanPolicy, Admission) {
  struct Case {
    const char* object;
    uint16_t tag;
    bool allowed;
  };
  // 0x200a has the low 12 bits 0x00a, which is tag 10 and so on the list.
  const std::vector<Case> cases = {
      {R"({"allow_tagged": true, "allowed_tags": "10,20"})", 10, true},
      {R"({"allow_tagged": true, "allowed_tags": "10,20"})", 11, false},
      // Only the tag's low 12 bits count (priority bits above them).
      {R"({"allow_tagged": true, "allowed_tags": "10,20"})", 0x200a, true},
      {R"({"allow_tagged": true, "allowed_tags": ""})", 4000, true},
      // Tags listed while tagged frames are off still admit.
      {R"({"allow_tagged": false, "allowed_tags": "10"})", 10, true},
      {R"({"allow_tagged": false, "allowed_tags": "10"})", 11, false},
      {R"({"allow_tagged": true, "allowed_tags": "4095"})", 4095, true},
  };
  for (const Case& c : cases) {
    M2VlanPolicy p(parseObject(c.object).get());
    EXPECT_EQ(p.isVlanIdAllowed(&c.tag), c.allowed) << c.object << " tag " << c.tag;
  }
  M2VlanPolicy noUntagged(parseObject(R"({"allow_tagged": true})").get());
  EXPECT_FALSE(noUntagged.isVlanIdAllowed(nullptr));
}

TEST(M2VlanPolicy, TextForms) {
  struct Case {
    const char* object;
    const char* json;
    const char* text;
  };
  // Tags come out sorted, and 4095 is left out although the policy admits it. With tagged frames
  // off, the JSON form still writes the list while toString() drops it.
  const std::vector<Case> cases = {
      {R"({"allow_tagged": true, "allow_untagged": true, "allowed_tags": "20,10,4095"})",
       R"({"config": {"allow_tagged": true, "allow_untagged": true, "allowed_tags": "10,20" }})",
       "{allow_tagged: true, allow_untagged: true, allowed_tags: 10,20}"},
      {R"({"allow_tagged": false, "allowed_tags": "10"})",
       R"({"config": {"allow_tagged": false, "allow_untagged": false, "allowed_tags": "10" }})",
       "{allow_tagged: false, allow_untagged: false}"},
      {R"({"allow_tagged": true})",
       R"({"config": {"allow_tagged": true, "allow_untagged": false, "allowed_tags": "" }})",
       "{allow_tagged: true, allow_untagged: false, allowed_tags: }"},
  };
  for (const Case& c : cases) {
    M2VlanPolicy p(parseObject(c.object).get());
    EXPECT_EQ(jsonM2Overlay(p), c.json);
    EXPECT_EQ(p.toString(), c.text);
  }
}

TEST(M2Overlay, FromChannel) {
  M2Overlay o(5, parseObject(R"({"name": "Cams", "enabled": true, "members": ["Cam", 7, "cam", "door"],
                                  "vlan_policy": {"allow_tagged": true, "allowed_tags": "3"}})")
                     .get());
  EXPECT_EQ(o.id, 5);
  EXPECT_EQ(o.name, "Cams");
  EXPECT_TRUE(o.enabled);
  // 7 is skipped because it is no string, and "cam" equals "Cam" when case is ignored, so the
  // first spelling stays.
  EXPECT_EQ(std::vector<std::string>(o.members.begin(), o.members.end()),
            (std::vector<std::string>{"Cam", "door"}));
  EXPECT_EQ(o.vlanPolicy.taggedMode, M2VlanPolicy::kTaggedList);

  M2Overlay bare(6, parseObject(R"({"members": "x"})").get());
  EXPECT_FALSE(bare.enabled);
  EXPECT_TRUE(bare.members.empty());
  EXPECT_EQ(bare.vlanPolicy, M2VlanPolicy());
  M2Overlay named(7, std::string("injected"));
  EXPECT_TRUE(named.enabled);
  EXPECT_EQ(named.name, "injected");
}

TEST(M2Overlay, UpdateAttributes) {
  struct Case {
    const char* update;
    bool changed;
  };
  // Absent keys, unknown keys and values of the wrong type change nothing. Member order doesn't
  // count, but spelling does: "CAM" for "Cam" is a change.
  const std::vector<Case> cases = {
      {R"({"members": ["CAM", "door"]})", true},
      {R"({"members": ["door", "Cam"]})", false},
      {R"({"enabled": "false"})", false},
      {R"({"enabled": true})", false},
      {R"({"enabled": false})", true},
      {R"({"vlan_policy": {"allow_tagged": true, "allowed_tags": "3"}})", false},
      {R"({"vlan_policy": {"allow_tagged": true, "allowed_tags": "4"}})", true},
      {R"({"vlan_policy": null, "name": 3, "members": {}})", false},
      {R"({"colour": "red", "id": 9})", false},
      {R"({"name": "Cams"})", false},
      {R"({"name": "Cameras", "enabled": true})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.update);
    M2Overlay o(5, parseObject(R"({"name": "Cams", "enabled": true, "members": ["Cam", "door"],
                                    "vlan_policy": {"allow_tagged": true, "allowed_tags": "3"}})")
                       .get());
    auto update = parseObject(c.update);
    EXPECT_EQ(o.updateAttributes(*update), c.changed);
    // The second run finds no difference only if the first one really stored the new values.
    EXPECT_FALSE(o.updateAttributes(*update)) << "applied twice";
  }
  M2Overlay o(5, parseObject(R"({"members": ["Cam"]})").get());
  o.updateAttributes(*parseObject(R"({"members": ["CAM"]})"));
  // The member set treats both spellings as equal, so inserting into the old set would keep "Cam";
  // the update has to replace the contents.
  EXPECT_EQ(*o.members.begin(), "CAM");
}

TEST(M2Overlay, Serialize) {
  M2Overlay o(5, parseObject(R"({"name": "Cam \"A\"", "enabled": true, "members": ["b\"", "a"],
                                  "vlan_policy": {"allow_tagged": true, "allow_untagged": true, "allowed_tags": "10"}})")
                     .get());
  std::ostringstream out;
  o.serialize(out);
  EXPECT_EQ(
      out.str(),
      R"({"type":"m2_overlay","id":"5","name":"Cam \"A\"","enabled":true,)"
      R"("vlan_policy":{"config": {"allow_tagged": true, "allow_untagged": true, "allowed_tags": "10" }},)"
      R"("members":["a","b\""]})");
  // Parsing the output again shows that the escaped quotes survive a round trip.
  auto parsed = parseObject(out.str());
  EXPECT_EQ(parsed->getStringValue("name"), "Cam \"A\"");
}

TEST(InsensitiveCompare, IgnoresCase) {
  InsensitiveCompare less;
  // Neither order being less is what makes two spellings one key in an ordered set.
  EXPECT_FALSE(less("Cam", "cam"));
  EXPECT_FALSE(less("cam", "Cam"));
  // A plain byte comparison would say the opposite, as 'B' (66) sorts before 'a' (97).
  EXPECT_TRUE(less("apple", "Banana"));
  EXPECT_FALSE(less("Banana", "apple"));
  EXPECT_TRUE(less("cam", "camera"));
}

}  // namespace
