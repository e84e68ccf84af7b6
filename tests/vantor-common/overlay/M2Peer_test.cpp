/*
 * Builds peers from small JSON texts and checks what they then report: fields, active addresses,
 * underlay order, flag queries and the JSON summary. Most tests go through peerOf, which parses a
 * text and constructs the peer, and summary, which captures what basicToJson writes. Malformed
 * input is expected to leave a field at its default rather than to fail the construction. The
 * tests share no state, so each can be changed on its own, but several compare exact output text,
 * including its spaces and key order.
 */
#include "vantor-common/overlay/M2Peer.h"

#include <gtest/gtest.h>

#include <sstream>

#include "vantor-common/overlay/M1OverlayPolicy.h"
#include "vantor-common/overlay/OverlayFixture.h"

namespace {

using overlay_test::ip;

using overlay_test::parseObject;

// The parsed object is destroyed when this returns, so the tests look at a peer whose channel is
// already gone. A field that merely pointed into the JSON would dangle here.
std::unique_ptr<M2Peer> peerOf(const std::string& json, int64_t id = 7) {
  auto h = parseObject(json);
  return std::make_unique<M2Peer>(id, h.get());
}

// With the default empty set the summary carries an empty "ol_policies" array, so a test passes
// policies just when that array matters.
std::string summary(const M2Peer& p, const std::set<M1OverlayPolicy>& policies = {}) {
  std::ostringstream out;
  p.basicToJson(out, policies);
  return out.str();
}

TEST(M2Peer, FromChannel) {
  auto p = peerOf(R"({"name": "cam-gw", "vantor_uid": "QTF@1#X", "hit": "2001:10::7", "lsi": "1.0.0.7",
                     "cert_digest": "ab", "relay_wss": "wss://r:443", "dirigon": true})");
  EXPECT_EQ(p->id, 7);
  EXPECT_EQ(p->name, "cam-gw");
  EXPECT_EQ(p->uid, "QTF@1#X");
  // No "enabled": a disabled peer.
  EXPECT_FALSE(p->enabled);
  EXPECT_EQ(p->getActiveHit(), ip("2001:10::7"));
  EXPECT_EQ(p->getActiveLsi(), ip("1.0.0.7"));
  EXPECT_EQ(p->certDigest, "ab");
  EXPECT_EQ(p->relayWss, "wss://r:443");
  EXPECT_TRUE(p->isDirigon());
  EXPECT_FALSE(p->isUAuthEnabled());
  EXPECT_EQ(p->ha, nullptr);

  // Values of the wrong JSON type read as absent.
  auto odd =
      peerOf(R"({"name": 5, "enabled": "true", "hit": 1, "dirigon": "yes", "ha": [], "user_auth": true})");
  // The number 5 is not turned into the text "5"; the name stays empty.
  EXPECT_TRUE(odd->name.empty());
  EXPECT_FALSE(odd->enabled);
  EXPECT_FALSE(odd->hit.isValid());
  // The string "yes" does not count as true, so "dirigon" sets no flag bit.
  EXPECT_EQ(odd->flags, 0);
  EXPECT_EQ(odd->ha, nullptr);
  // A bare true for "user_auth" is not an object, so no settings are created, unlike the empty
  // object in UserAuthentication, which the summary reports as "false".
  EXPECT_EQ(odd->userAuth, nullptr);

  // Made from identity texts the peer is enabled.
  M2Peer own("QTF@1#Y", "2001:10::8", "1.0.0.8");
  EXPECT_TRUE(own.enabled);
  EXPECT_EQ(own.id, 0);
  EXPECT_EQ(own.getActiveHit(), ip("2001:10::8"));
}

// Both a null pointer and a JSON value that is no object must take the same path: one logged line
// and a peer with an invalid HIT.
TEST(M2Peer, NullChannelIsLogged) {
  device_test::traceVncommon();
  GlobalCapture capture;
  M2Peer p(3, nullptr);
  // The parsed object is a temporary that lives until the end of this statement, which is long
  // enough for the constructor to read the array.
  M2Peer q(4, parseObject(R"({"a": [1]})")->getArrayValue("a"));
  EXPECT_FALSE(p.hit.isValid());
  EXPECT_FALSE(q.hit.isValid());
  int lines = 0;
  // Comparing the position with 0 counts lines that begin with the text, not lines that just
  // contain it. Two bad channels must give two lines.
  for (const auto& l : capture.lines)
    lines += l.content.find("NULL m2_json for peer attributes") == 0 ? 1 : 0;
  EXPECT_EQ(lines, 2);
}

TEST(M2Peer, UnderlayOrder) {
  // The expected text is the peer's addresses in their sorted order, joined by single spaces.
  struct Case {
    const char* name;
    const char* underlay;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"unsigned priority, none last",
       R"([{"ip": "10.0.0.5", "priority": 5}, {"ip": "10.0.0.6"}, {"ip": "10.0.0.1", "priority": 1}])",
       "10.0.0.1 10.0.0.5 10.0.0.6"},
      {"equal priority by text", R"([{"ip": "10.0.0.9", "priority": 1}, {"ip": "10.0.0.10", "priority": 1}])",
       "10.0.0.10 10.0.0.9"},
      {"host name keeps its text",
       R"([{"ip": "gw.example", "priority": 2}, {"ip": "2001:db8::1", "priority": 2}])",
       "2001:db8::1 gw.example"},
      // As the daemon reads a change: only objects are entries.
      {"element that is no object", R"([7, {"ip": "10.0.0.1", "priority": 0}])", "10.0.0.1"},
      {"a long list of numbers", "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20]", ""},
      {"empty array", "[]", ""},
      {"not an array", R"({"ip": "10.0.0.1"})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case text is pasted in as a raw JSON value, which lets a case supply an object where an
    // array is expected.
    auto p = peerOf(std::string(R"({"underlay_ips": )") + c.underlay + "}");
    EXPECT_EQ(p->underlayIPStr(), c.text);
  }
  auto p = peerOf(
      R"({"underlay_ips": [{"ip": "gw.example", "ip_role": "wan"}, {"ip": "10.0.0.1", "priority": 3}]})");
  ASSERT_EQ(p->underlayIPs.size(), 2u);
  EXPECT_EQ(p->underlayIPs[1].host, "gw.example");
  EXPECT_FALSE(p->underlayIPs[1].address.isValid());
  // A missing priority is stored as the largest unsigned value. Read as a signed number it would
  // be -1 and sort to the front.
  EXPECT_EQ(p->underlayIPs[1].priority, 0xffffffffu);
  EXPECT_EQ(p->underlayIPs[1].role, "wan");
  EXPECT_TRUE(p->underlayIPs[0].host.empty());

  // setUnderlayIPs keeps the order it is given.
  const std::vector<std::string> texts = {"10.0.0.9", "a.example", "10.0.0.1"};
  p->setUnderlayIPs(texts.begin(), texts.end());
  EXPECT_EQ(p->underlayIPStr(), "10.0.0.9 a.example 10.0.0.1");
  EXPECT_EQ(p->underlayIPs[0].role, "underlay_ip");
  EXPECT_EQ(p->underlayIPs[0].priority, 0u);
}

TEST(M2Peer, UserAuthentication) {
  auto on =
      peerOf(R"({"user_auth": {"enabled": true, "providers": ["okta", 3, "ldap", null], "storage": true}})");
  ASSERT_TRUE(on->isUAuthEnabled());
  // Elements that are not strings, here 3 and null, are dropped while the remaining providers keep
  // their order.
  EXPECT_EQ(on->userAuth->providers, (std::vector<std::string>{"okta", "ldap"}));
  EXPECT_TRUE(on->userAuth->storage);
  for (const char* off :
       {R"({"user_auth": {"enabled": false, "providers": ["okta"]}})", R"({"user_auth": {}})"}) {
    auto p = peerOf(off);
    EXPECT_FALSE(p->isUAuthEnabled()) << off;
    // The summary writes this state as the quoted text "false", not as a JSON boolean, and readers
    // of the summary depend on that form.
    EXPECT_NE(summary(*p).find(R"("uauth_enabled": "false")"), std::string::npos);
  }
  EXPECT_NE(summary(*on).find(R"("uauth_enabled": "true")"), std::string::npos);
}

TEST(M2Peer, HaPartner) {
  struct Case {
    const char* ha;
    const char* activeHit;
    const char* activeLsi;
  };
  // The partner's HIT and LSI replace the peer's own independently of each other. In the second
  // case the HIT comes from the partner, while "bad" does not parse and the LSI falls back to
  // 1.0.0.7.
  const std::vector<Case> cases = {
      {"{}", "2001:10::7", "1.0.0.7"},
      {R"({"hit": "2001:10::a", "lsi": "bad"})", "2001:10::a", "1.0.0.7"},
      {R"({"hit": "2001:10::a", "lsi": "1.0.0.10", "pubkey": "K"})", "2001:10::a", "1.0.0.10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ha);
    auto p = peerOf(std::string(R"({"hit": "2001:10::7", "lsi": "1.0.0.7", "ha": )") + c.ha + "}");
    ASSERT_NE(p->ha, nullptr);
    EXPECT_EQ(p->getActiveHit(), ip(c.activeHit));
    EXPECT_EQ(p->getActiveLsi(), ip(c.activeLsi));
    // This also holds for the empty object, where both sides are the invalid address: getHAHit
    // does not fall back to the peer's own HIT as getActiveHit does.
    EXPECT_EQ(p->getHAHit(), p->ha->hit);
  }
  auto p = peerOf(R"({"hit": "2001:10::7"})");
  EXPECT_EQ(p->getHAHit(), IPAddress::INVALID_ADDRESS);
  EXPECT_EQ(p->getHALsi(), IPAddress::INVALID_ADDRESS);
}

TEST(M2Peer, FlagQueries) {
  struct Case {
    uint8_t flags;
    bool overlay;
    bool overlayOrRelay;
    bool onlyBlocking;
  };
  // Bit 0x01 satisfies both overlay queries, while 0x04 satisfies just the wider one. The blocking
  // query needs 0x02 without other policy bits: 0x12 also has 0x10 set and therefore answers
  // false.
  for (const Case& c :
       {Case{0x00, false, false, false}, Case{0x01, true, true, false}, Case{0x04, false, true, false},
        Case{0x02, false, false, true}, Case{0x12, false, false, false}}) {
    M2Peer p("u", "", "");
    p.flags = c.flags;
    EXPECT_EQ(p.hasOverlayPolicy(), c.overlay) << int(c.flags);
    EXPECT_EQ(p.hasOverlayOrRelayPolicy(), c.overlayOrRelay) << int(c.flags);
    EXPECT_EQ(p.hasOnlyBlockingPolicy(), c.onlyBlocking) << int(c.flags);
  }
}

// A reset clears the descriptive and authentication data but keeps the peer's own addresses,
// underlay list, flags and encapsulation id. Code that reuses a peer after a reset must clear
// those itself if it wants them gone.
TEST(M2Peer, Reset) {
  auto p = peerOf(R"({"name": "n", "hit": "2001:10::7", "lsi": "1.0.0.7", "ha": {"hit": "2001:10::a"},
                     "user_auth": {"enabled": true}, "underlay_ips": [{"ip": "10.0.0.1"}]})");
  p->allowedRelayIds = {3};
  p->flags = 0x21;
  p->encapId = 4;
  p->reset();
  EXPECT_TRUE(p->name.empty());
  EXPECT_TRUE(p->enabled);
  EXPECT_EQ(p->ha, nullptr);
  EXPECT_EQ(p->userAuth, nullptr);
  EXPECT_TRUE(p->allowedRelayIds.empty());
  // Before the reset the active HIT was the partner's 2001:10::a. With the partner removed, the
  // peer's own HIT shows through again.
  EXPECT_EQ(p->getActiveHit(), ip("2001:10::7"));
  EXPECT_EQ(p->flags, 0x21);
  EXPECT_EQ(p->encapId, 4u);
  EXPECT_EQ(p->underlayIPStr(), "10.0.0.1");
}

TEST(M2Peer, SummaryJson) {
  auto p = peerOf(R"({"name": "cam", "vantor_uid": "QTF@1#X", "hit": "2001:10::7", "lsi": "1.0.0.7",
                     "underlay_ips": [{"ip": "10.0.0.2", "priority": 2}, {"ip": "10.0.0.1", "priority": 1}]})");
  // The whole text is compared, so a change of key order or spacing fails here. The underlay list
  // appears in priority order, not in the order of the channel.
  EXPECT_EQ(summary(*p),
            R"({ "qtf_uid": "QTF@1#X", "hit": "2001:10::7", "ul_ip": "10.0.0.1 10.0.0.2", "ip_nat": "", )"
            R"("lsi": "1.0.0.7", "uauth_enabled": "false", "velomar_name": "cam", "ul_policies": [], )"
            R"("ol_policies": [], "allowed_relays": [], "allowed_relay_ids": []})");

  // The ids are given as 40, 3 and must come out in ascending order as 3, 40.
  p->allowedRelayIds = {40, 3};
  const std::set<M1OverlayPolicy> policies = {
      M1OverlayPolicy(7, "cam1", IPCidr(std::string("10.0.0.5/32"))),
      M1OverlayPolicy(7, "", std::string("files.example")),
      // Equal to the first but for the device name: the set keeps the first.
      M1OverlayPolicy(7, "other", IPCidr(std::string("10.0.0.5/32"))),
  };
  const std::string s = summary(*p, policies);
  // The host policy is written first although it is listed second, because the set orders the
  // policies. It has no device name, so its entry has no "device_name" key.
  EXPECT_NE(s.find(R"("ol_policies": [{"ovl_id":"7","name":"files.example","ln_ips":[]},)"
                   R"({"ovl_id":"7","device_name":"cam1","ln_ips":["10.0.0.5/32"]}])"),
            std::string::npos)
      << s;
  EXPECT_NE(s.find(R"("allowed_relay_ids": [3,40]})"), std::string::npos) << s;
  EXPECT_EQ(s.back(), '}');
}

// The manager's texts may hold quotes and control bytes: every text is
// encoded, so the summary stays one valid JSON object.
TEST(M2Peer, SummaryJsonEscapesEveryText) {
  // The raw string holds JSON escapes, which the parser decodes. The peer therefore contains real
  // quotes, a backslash and a newline, and the summary has to escape them again.
  auto p = peerOf(R"({"name": "a \"b\"", "vantor_uid": "QTF\"1", "hit": "2001:10::7", "lsi": "1.0.0.7",
                     "underlay_ips": [{"ip": "gw\"x\\y\n"}]})");
  const std::string s = summary(*p);
  // Parsing the summary back proves the escaping as a round trip: the decoded values must equal
  // the peer's own texts.
  auto parsed = overlay_test::parseObject(s);
  EXPECT_EQ(parsed->getStringValue("qtf_uid"), "QTF\"1");
  EXPECT_EQ(parsed->getStringValue("velomar_name"), "a \"b\"");
  EXPECT_EQ(parsed->getStringValue("ul_ip"), "gw\"x\\y\n");
  EXPECT_EQ(parsed->getStringValue("hit"), "2001:10::7");
  EXPECT_EQ(parsed->getStringValue("ip_nat"), "");
  EXPECT_NE(s.find(R"("velomar_name": "a \"b\"")"), std::string::npos) << s;
}

}  // namespace
