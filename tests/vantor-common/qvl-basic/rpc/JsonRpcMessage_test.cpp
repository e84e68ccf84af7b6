#include "vantor-common/qvl-basic/rpc/JsonRpcMessage.h"

#include <gtest/gtest.h>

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
  EXPECT_EQ(m.getReturnFd(), 3);
}

INSTANTIATE_TEST_SUITE_P(Cases, RpcMessageIds,
                         ::testing::Values(IdCase{"{\"method\":\"x\",\"id\":7}", 7, "x"},
                                           IdCase{"{\"method\":\"x\"}", -1, "x"},  // a notification
                                           IdCase{"{\"method\":1,\"id\":\"7\"}", -1, ""},
                                           IdCase{"{\"id\":99999999999}", -1, ""},  // beyond an int
                                           IdCase{"{\"id\":-4}", -4, ""}, IdCase{"not json", -1, ""}));

TEST(JsonRpcMessage, ToStringIsTheTextAsReceivedUntilReEncoded) {
  const std::string text = "{ \"method\" : \"x\",  \"id\":2, \"a\":1 }";
  JsonRpcMessage m(text, -1);
  EXPECT_EQ(m.toString(), text);
  m.serializeMessage();
  EXPECT_EQ(m.toString(), "{\"a\":1,\"id\":2,\"method\":\"x\"}");
  JsonRpcMessage same("{\"id\":2,\"a\":1,\"method\":\"x\"}", 5);
  EXPECT_TRUE(static_cast<const JsonNode&>(m) == same);
}

TEST(JsonRpcMessage, LongUnparsableTextIsLoggedByItsLast2048Characters) {
  std::string text(3000, 'a');
  for (size_t i = 0; i < text.size(); ++i) text[i] = char('a' + i % 26);
  GlobalCapture capture;
  JsonRpcMessage m(text, -1);
  EXPECT_FALSE(m.parse());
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
