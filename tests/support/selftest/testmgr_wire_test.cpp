// The test manager's own framing: cutting the stream and writing messages.
#include <gtest/gtest.h>

#include "proto/m2_message_pb.pb.h"
#include "testmgr/Wire.h"

using namespace velomar::testmgr;

namespace {

// The protobuf carries its own id 77 apart from the header's id 19, and a raw newline in the
// timestamp, so a reader that looked for line ends inside the payload would cut this message
// short.
std::string protoPublish(bool silent) {
  M2MessagePB pb;
  pb.set_id(77);
  pb.set_silent_publish(silent);
  pb.mutable_vantor_data()->add_stats()->set_timestamp("line\nfeed inside");
  return wireProto("publish", "19", "5f2a", pb);
}

// What one cut message must show; an empty fault means it was accepted, and an empty session means
// the header had none.
struct Expect {
  std::string verb, id, session, fault;
  bool proto = false;
};

}  // namespace

// Each case feeds its whole input at once. The array cases differ because of the brace: "[1,2]"
// has none and loses verb and id, while "[{" leaves "[" as the session and the rest as bad JSON.
TEST(TestMgrWire, CutsMessagesFromOneChunk) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<Expect> want;
  } cases[] = {
      {"status without session", "status 5 {}\n", {{"status", "5", "", ""}}},
      {"session of two words", "publish 7 ab cd {\"x\":1}\n", {{"publish", "7", "ab cd", ""}}},
      {"no space before the payload", "publish 7{\"x\":1}\n", {{"publish", "7", "", ""}}},
      {"verb alone", "status {}\n", {{"", "", "", "bad_head"}}},
      {"bad JSON keeps the id", "subscribe 3 s1 {\"a\":\n", {{"subscribe", "3", "s1", "bad_json"}}},
      {"array payload", "status 4 [1,2]\n", {{"", "", "", "invalid_line"}}},
      {"object inside an array", "status 4 [{\"a\":1}]\n", {{"status", "4", "[", "bad_json"}}},
      {"size zero", "publish 1 @0\n", {{"publish", "1", "", "bad_size"}}},
      {"size not a number", "publish 1 @x\n", {{"publish", "1", "", "bad_size"}}},
      {"bad protobuf", "publish 2 @3\n\xff\xff\xff", {{"publish", "2", "", "bad_proto", true}}},
      {"line without payload, then a message",
       "garbage line\nstatus 6 {}\n",
       {{"", "", "", "invalid_line"}, {"status", "6", "", ""}}},
      {"JSON then protobuf ending the chunk",
       "update 8 s {\"channel\":\"c\"}\n" + protoPublish(true),
       {{"update", "8", "s", ""}, {"publish", "19", "5f2a", "", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WireReader reader;
    const auto got = reader.feed(c.input);
    // A fatal check, since the loop below indexes both lists by the size of got.
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].verb, c.want[i].verb);
      EXPECT_EQ(got[i].id, c.want[i].id);
      EXPECT_EQ(got[i].sessionId, c.want[i].session);
      EXPECT_EQ(got[i].fault, c.want[i].fault);
      EXPECT_EQ(got[i].isProto, c.want[i].proto);
    }
    // Faulty input must be used up too, with no bytes left to spoil the next message.
    EXPECT_EQ(reader.pending(), 0u);
  }
}

// The stream fed whole gives the reference; then it is fed in two parts at each inner position,
// header, payload size and payload included.
TEST(TestMgrWire, SplitAnywhereGivesTheSameMessages) {
  const std::string stream = "status 5 {\"status\":\"success\"}\n" + protoPublish(false) + "update 9 {}\n";
  WireReader whole;
  const auto want = whole.feed(stream);
  ASSERT_EQ(want.size(), 3u);
  // Fatal because the next lines go through this pointer.
  ASSERT_TRUE(want[1].proto);
  EXPECT_EQ(want[1].proto->vantor_data().stats(0).timestamp(), "line\nfeed inside");
  EXPECT_FALSE(want[1].proto->silent_publish());
  for (size_t cut = 1; cut < stream.size(); ++cut) {
    WireReader reader;
    auto got = reader.feed(stream.substr(0, cut));
    auto rest = reader.feed(stream.substr(cut));
    got.insert(got.end(), rest.begin(), rest.end());
    ASSERT_EQ(got.size(), want.size()) << "cut at " << cut;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].raw, want[i].raw) << "cut at " << cut;
      EXPECT_EQ(got[i].protoBytes, want[i].protoBytes) << "cut at " << cut;
    }
  }
}

TEST(TestMgrWire, WritesOneSortedCompactLineAndFlagsOtherForms) {
  // Keys out of order, a newline and a null test the sorting and escaping at both levels.
  const Json payload{{"zeta", 1}, {"alpha", "two\nlines"}, {"mid", {{"b", true}, {"a", nullptr}}}};
  const std::string line = wireJson("status", "17", "", payload);
  EXPECT_EQ(line, "status 17 {\"alpha\":\"two\\nlines\",\"mid\":{\"a\":null,\"b\":true},\"zeta\":1}\n");
  // A null Json is written as an empty object, not as "null".
  EXPECT_EQ(wireJson("publish", "3", "s9", Json()), "publish 3 s9 {}\n");
  EXPECT_EQ(statusBody("success").dump(), "{\"status\":\"success\"}");
  EXPECT_EQ(statusBody("rate_limited").dump(), "{\"error_code\":\"rate_limited\",\"status\":\"error\"}");

  WireReader reader;
  auto got = reader.feed(line + "status 1 {\"b\":1,\"a\":2}\nstatus 2 { \"a\": 2 }\n");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(got[0].canonical);
  EXPECT_EQ(got[0].json["alpha"], "two\nlines");
  // Message 1 has b before a, and message 2 has spaces; both parse but are not in the written
  // form.
  EXPECT_FALSE(got[1].canonical);
  EXPECT_FALSE(got[2].canonical);
}
