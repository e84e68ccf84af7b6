/*
 * Reads JSON texts into messages and checks what name, id, method and log lines come of them,
 * above all for text that is wrong. The messages are built straight from strings, with no socket
 * or server behind them. Parsing already happens while a message is constructed, so a test that
 * looks for a parse error starts its GlobalCapture first and builds the message after it.
 */
#include "vantor-common/qvl-basic/rpc/JsonRpcMessage.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "RpcTestSupport.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"
#include "vantor-common/qvl-basic/rpc/JsonMessage.h"

namespace {

using rpctest::logged;

TEST(JsonMessage, CallbackMakesRunAsyncUnlessNamed) {
  const JsonHash* seen = nullptr;
  JsonMessage work("{}", [&](const JsonHash* m) { seen = m; });
  EXPECT_EQ(work.getMessageName(), "run_async");
  work.run();
  // The callback is handed the message itself, not a copy, so the addresses match.
  EXPECT_EQ(seen, &work);

  JsonMessage named("{\"msg\":\"peer_up\",\"n\":1}", [](const JsonHash*) {});
  EXPECT_EQ(named.getMessageName(), "peer_up");

  JsonMessage plain("{\"n\":1}");
  EXPECT_EQ(plain.getMessageName(), "");
  EXPECT_EQ(plain.getDeadline(), 0);
  plain.setDeadline(42);
  EXPECT_EQ(plain.getDeadline(), 42);
  plain.run();  // no callback: nothing happens
}

TEST(JsonMessage, UnparsableTextIsLoggedWhole) {
  GlobalCapture capture;
  JsonMessage broken("{\"msg\":");
  ASSERT_TRUE(logged(capture.lines, "error parsing message"));
  EXPECT_TRUE(logged(capture.lines, "msg={\"msg\":"));
}

// An id of -1 and an empty method stand for a member that is missing, has the wrong type or sits
// in text that does not parse.
struct IdCase {
  const char* text;
  int id;
  const char* method;
};

class RpcMessageIds : public ::testing::TestWithParam<IdCase> {};

TEST_P(RpcMessageIds, IdAndMethodReadAsDefaultsWhenWrong) {
  JsonRpcMessage m(GetParam().text, 3);
  EXPECT_EQ(m.getMessageId(), GetParam().id);
  EXPECT_EQ(m.getMessageMethod(), GetParam().method);
  // The descriptor is kept as given even when the text is not JSON.
  EXPECT_EQ(m.getReturnFd(), 3);
}

INSTANTIATE_TEST_SUITE_P(Cases, RpcMessageIds,
                         ::testing::Values(IdCase{"{\"method\":\"x\",\"id\":7}", 7, "x"},
                                           IdCase{"{\"method\":\"x\"}", -1, "x"},  // a notification
                                           IdCase{"{\"method\":1,\"id\":\"7\"}", -1, ""},
                                           IdCase{"{\"id\":99999999999}", -1, ""},  // beyond an int
                                           IdCase{"{\"id\":-4}", -4, ""}, IdCase{"not json", -1, ""}));

// Ids, error codes and counts of requests and replies, as the daemon's
// server and client and the shell read them: a number's text read whole
// as a decimal int, anything else -1. A fraction read as its whole part
// would answer the request of that id.
TEST(JsonRpcMessage, IntegerMembersAreWholeDecimalIntsOrMinusOne) {
  struct {
    const char* what;
    const char* json;
    int value;
  } const cases[] = {
      {"plain", "7", 7},
      {"negative", "-4", -4},
      {"zero", "0", 0},
      {"plus sign", "+7", 7},
      {"leading zeros", "007", 7},
      {"largest int", "2147483647", INT_MAX},
      {"smallest int", "-2147483648", INT_MIN},
      {"above an int", "2147483648", -1},
      {"below an int", "-2147483649", -1},
      {"beyond any integer type", "99999999999999999999", -1},
      {"fraction", "1.5", -1},
      {"whole fraction", "1.0", -1},
      {"exponent", "1e3", -1},
      {"hexadecimal", "0x10", -1},
      {"infinity", "inf", -1},
      {"not a number", "nan", -1},
      {"string", "\"7\"", -1},
      {"boolean", "true", -1},
      {"null", "null", -1},
      {"array", "[7]", -1},
  };
  for (const auto& c : cases) {
    // The same text goes into both members, so getMessageId and intMember are held to one rule:
    // 1.5 gives {"id":1.5,"code":1.5}, and both must read -1, not 1.
    JsonRpcMessage m(std::string("{\"id\":") + c.json + ",\"code\":" + c.json + "}", -1);
    EXPECT_EQ(m.getMessageId(), c.value) << c.what;
    EXPECT_EQ(JsonRpcMessage::intMember(m, "code"), c.value) << c.what;
  }
  JsonRpcMessage none("{\"method\":\"x\"}", -1);
  EXPECT_EQ(JsonRpcMessage::intMember(none, "code"), -1);
}

TEST(JsonRpcMessage, ToStringIsTheTextAsReceivedUntilReEncoded) {
  // Blanks and member order differ from what the encoder writes, so the received text and the
  // re-encoded one cannot be mistaken for each other.
  const std::string text = "{ \"method\" : \"x\",  \"id\":2, \"a\":1 }";
  JsonRpcMessage m(text, -1);
  EXPECT_EQ(m.toString(), text);
  m.serializeMessage();
  EXPECT_EQ(m.toString(), "{\"a\":1,\"id\":2,\"method\":\"x\"}");
  JsonRpcMessage same("{\"id\":2,\"a\":1,\"method\":\"x\"}", 5);
  // Equality goes by the members: their order in the text and the return descriptors, -1 and 5, do
  // not count.
  EXPECT_TRUE(static_cast<const JsonNode&>(m) == same);
}

TEST(JsonRpcMessage, LongUnparsableTextIsLoggedByItsLast2048Characters) {
  std::string text(3000, 'a');
  // A repeating alphabet shows which end was kept: the last 2048 characters begin with q (952 % 26
  // is 16), the first 2048 with a.
  for (size_t i = 0; i < text.size(); ++i) text[i] = char('a' + i % 26);
  GlobalCapture capture;
  JsonRpcMessage m(text, -1);
  EXPECT_FALSE(m.parse());
  // The logged part starts at 3000 - 2048 = 952. A matching line holds the text from 952 on but
  // not from 951 on, so one character too many fails as well as one too few.
  const std::string tail = text.substr(952);
  bool found = false;
  for (const auto& l : capture.lines)
    if (l.content.find("msg(trunc)") != std::string::npos && l.content.find(tail) != std::string::npos &&
        l.content.find(text.substr(951)) == std::string::npos)
      found = true;
  EXPECT_TRUE(found);
}

TEST(JsonRpcMessage, ShortUnparsableTextIsLoggedWhole) {
  GlobalCapture capture;
  JsonRpcMessage m("{\"method\":", -1);
  EXPECT_TRUE(logged(capture.lines, "JsonRpcMessage::parse() error parsing message"));
  EXPECT_FALSE(logged(capture.lines, "msg(trunc)"));
}

TEST(JsonRpcMessage, RepliesWithoutAServerAreRefused) {
  JsonRpcMessage m("{\"method\":\"x\",\"id\":1}", 0);
  EXPECT_FALSE(m.replyResult("true"));
  EXPECT_FALSE(m.replyError(-32602, "missing params"));
}

}  // namespace
