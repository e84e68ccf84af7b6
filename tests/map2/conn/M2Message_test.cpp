/*
 * Checks how M2Message is written to the wire and to the log, copied, turned into status codes and
 * numbered. Messages built without an id take the next one from the static counter idgen, which
 * all tests in the process share. Expected texts are therefore built from getId() or from a
 * counter value loaded beforehand, except in the last test, which sets the counter itself.
 */
#include "map2/conn/M2Message.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "proto/m2_message_pb.pb.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"

namespace {

// Returns a heap object that the tests pass straight to an M2Message and never delete themselves.
M2MessagePB* samplePB() {
  auto* pb = new M2MessagePB;
  pb->set_id(42);
  pb->set_silent_publish(true);
  return pb;
}

TEST(M2Message, WireForms) {
  // The keys are added as z, a but written as a, z, so the text does not depend on insertion
  // order. The newline inside the value must come out escaped, because a raw one would end the
  // line early.
  auto* body = new JsonHash;
  body->add("z", "line\nfeed");
  body->add("a", 1);
  M2Message json(M2_PUBLISH, "5f2a", body, M2_SUCCESS);
  EXPECT_EQ(json.toString(""), "publish " + json.getId() + " 5f2a {\"a\":1,\"z\":\"line\\nfeed\"}\n");

  // The cast selects the JSON constructor; a bare nullptr would fit the protobuf one equally well.
  // A missing body is still written as {}.
  M2Message empty(M2_GET, "", static_cast<JsonHash*>(nullptr), M2_SUCCESS);
  EXPECT_EQ(empty.toString(""), "get " + empty.getId() + " {}\n");
  // The default session id only fills a missing one.
  EXPECT_EQ(empty.toString("s1"), "get " + empty.getId() + " s1 {}\n");
  EXPECT_EQ(json.toString("s1"), json.toString(""));

  // With no body, a code other than success supplies one holding error_code.
  M2Message refused(M2_STATUS, "", static_cast<JsonHash*>(nullptr), M2_NOT_ALLOWED);
  EXPECT_EQ(refused.toString(""), "status " + refused.getId() + " {\"error_code\":\"not_allowed\"}\n");

  M2Message pb(M2_PUBLISH, "5f2a", samplePB(), M2_SUCCESS);
  const std::string bytes = pb.getProto()->SerializeAsString();
  const std::string wire = pb.toString("");
  EXPECT_EQ(wire, "publish " + pb.getId() + " 5f2a @" + std::to_string(bytes.size()) + "\n" + bytes);
  // The last byte sent is the last payload byte, with no newline added that a reader would take
  // for the start of the next head.
  EXPECT_EQ(wire.back(), bytes.back());

  const std::string log = pb.log(true);
  EXPECT_NE(log.find("publish " + pb.getId() + " 5f2a {"), std::string::npos) << log;
  EXPECT_NE(log.back(), '\n');
  EXPECT_EQ(pb.log(false), "publish " + pb.getId() + " 5f2a");

  // This constructor takes the id and a detail text. The detail stays local and does not appear on
  // the wire.
  M2Message err(M2_BAD_JSON, "9", "", "[1]");
  EXPECT_EQ(err.toString(""), "error 9 {\"error_code\":\"bad_json\"}\n");
  EXPECT_EQ(err.getDetail(), "[1]");
}

TEST(M2Message, CopyIsDeep) {
  auto* body = new JsonHash;
  body->add("k", "v");
  M2Message a(M2_UPDATE, "3", "s", body);
  M2Message b(a);
  // Different pointers prove that each message has its own body; a shared one would tie the copy
  // to the original's lifetime.
  ASSERT_NE(b.getJson(), a.getJson());
  EXPECT_EQ(b.getJson()->toString(), "{\"k\":\"v\"}");
  M2Message p(M2_PUBLISH, "4", "", samplePB());
  M2Message q(p);
  ASSERT_NE(q.getProto(), p.getProto());
  EXPECT_EQ(q.getProto()->id(), 42u);
  // The wire text contains the id, so equality also shows that the copy kept it and drew no new
  // one.
  EXPECT_EQ(q.toString(""), p.toString(""));
}

TEST(M2Message, StatusAndErrorCodes) {
  // A null code leaves error_code out of the body, which must read as unknown_error, not as
  // success.
  struct Case {
    const char* status;
    const char* code;
    M2ErrorCode expect;
  } cases[] = {{"success", nullptr, M2_SUCCESS},
               {"error", "rate_limited", M2_UNKNOWN_ERROR},
               {"error", "not_allowed", M2_NOT_ALLOWED},
               {"error", "auth_required", M2_AUTH_REQUIRED},
               {"error", nullptr, M2_UNKNOWN_ERROR}};
  for (const auto& c : cases) {
    auto* body = new JsonHash;
    body->add("status", c.status);
    if (c.code) body->add("error_code", c.code);
    M2Message m(M2_STATUS, "1", "", body);
    EXPECT_EQ(m.getStatus(), c.expect) << c.status << " " << (c.code ? c.code : "");
  }
  M2Message notStatus(M2_UPDATE, "1", "", new JsonHash);
  EXPECT_EQ(notStatus.getStatus(), M2_BAD_REQUEST);
  M2Message noBody(M2_STATUS, "1", "", static_cast<JsonHash*>(nullptr));
  EXPECT_EQ(noBody.getStatus(), M2_BAD_REQUEST);

  for (int code = 0; code <= 10; ++code) {
    const std::string text = M2Message::errorCodeToStr(static_cast<M2ErrorCode>(code));
    const M2ErrorCode back = M2Message::errorStrToCode(text);
    // These two do not survive the round trip as themselves: the text of either one reads back as
    // M2_UNKNOWN_ERROR.
    if (code == M2_UNKNOWN_ERROR || code == M2_RATE_LIMITED)
      EXPECT_EQ(back, M2_UNKNOWN_ERROR) << text;
    else
      EXPECT_EQ(back, code) << text;
  }
  EXPECT_EQ(M2Message::errorCodeToStr(M2_UNKNOWN_ERROR), "unknown_error");
  EXPECT_EQ(M2Message::errorCodeToStr(static_cast<M2ErrorCode>(77)), "unknown_error");

  M2Message reply(M2_STATUS, "", static_cast<JsonHash*>(nullptr), M2_SUCCESS);
  // The message was built without a body, so setStatus() has to create one before it can store the
  // status.
  reply.setStatus(M2_NOT_SUBSCRIBED);
  EXPECT_EQ(reply.getJson()->toString(), "{\"error_code\":\"not_subscribed\",\"status\":\"error\"}");
  EXPECT_EQ(reply.getStatus(), M2_NOT_SUBSCRIBED);
  M2Message ok(M2_STATUS, "", static_cast<JsonHash*>(nullptr), M2_SUCCESS);
  ok.setStatus(M2_SUCCESS);
  EXPECT_EQ(ok.getStatus(), M2_SUCCESS);
}

// Ids are unique and consecutive when messages are built on several threads.
TEST(M2Message, IdsFromSharedCounter) {
  // Loaded rather than assumed to be 0, because earlier tests in the same process may have used up
  // ids.
  const uint64_t start = M2Message::idgen.load();
  std::vector<std::vector<std::string>> ids(4);
  std::vector<std::thread> threads;
  for (auto& v : ids)
    threads.emplace_back([&v] {
      for (int i = 0; i < 500; ++i)
        v.push_back(M2Message(M2_GET, "", static_cast<JsonHash*>(nullptr), M2_SUCCESS).getId());
    });
  // Joining first makes it valid to read the vectors, each of which was filled by one thread.
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (auto& v : ids) all.insert(v.begin(), v.end());
  // The set drops duplicates: 4 threads times 500 messages leave 2000 entries only if no id was
  // given twice.
  EXPECT_EQ(all.size(), 2000u);
  EXPECT_EQ(M2Message::idgen.load(), start + 2000);
}

TEST(M2Message, FreshCounterStartsAtZero) {
  // Resets the shared counter, so ids used earlier in the process can occur again from here on.
  // JSON and protobuf messages draw from the same sequence.
  M2Message::idgen = 0;
  M2Message a(M2_GET, "", static_cast<JsonHash*>(nullptr), M2_SUCCESS);
  M2Message b(M2_GET, "", samplePB(), M2_SUCCESS);
  EXPECT_EQ(a.getId(), "0");
  EXPECT_EQ(b.getId(), "1");
}

}  // namespace
