/*
 * Binds test handlers to method names, sends requests through a client to a server on a local
 * socket, and compares the reply frames as exact text. A handler is registered for as long as its
 * Binding object lives, in a dispatcher shared by the whole process. Request ids count up from 1
 * for each client, so an expected id also tells how many requests that client has made, statistics
 * queries included.
 */
#include "vantor-common/qvl-basic/rpc/JsonRpcDispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "RpcTestSupport.h"
#include "support/Subprocess.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcMessage.h"

namespace {

using rpctest::logged;

using rpctest::call;
using rpctest::kSecond;
using rpctest::ServerHarness;
using velomar::test::runInPrivateMounts;

// The counter is held by reference and must outlive each binding that uses it; the result text is
// copied.
JsonRpcDispatcher::Binding::Handler answer(std::atomic<int>& calls, const std::string& result = "true") {
  return [&calls, result](JsonRpcMessage* m) {
    ++calls;
    m->replyResult(result);
  };
}

TEST(JsonRpcDispatcher, FirstBindingWinsAndEachCallIsCountedOnce) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    std::atomic<int> first{0}, second{0};
    GlobalCapture capture;
    JsonRpcDispatcher::Binding a("t.dup", answer(first));
    // A second binding of a taken name is not an error for the caller: it is logged, and calls
    // keep going to the first.
    JsonRpcDispatcher::Binding b("t.dup", answer(second));
    EXPECT_TRUE(logged(capture.lines, "JsonRpcDispatcher: method already bound"));
    ServerHarness h;
    auto c = h.client();
    EXPECT_EQ(call(*c, "t.dup", ""), R"({"jsonrpc":"2.0","result":true,"id":1})");
    EXPECT_EQ(first.load(), 1);
    EXPECT_EQ(second.load(), 0);
  });
}

TEST(JsonRpcDispatcher, UnknownMethodsAreAnsweredMethodNotFound) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    ServerHarness h;
    auto c = h.client();
    GlobalCapture capture;
    EXPECT_EQ(call(*c, "t.nobody", "{}"),
              R"({"jsonrpc":"2.0","error": {"code":-32601,"message": "method not found"},"id":1})");
    // These replies carry no id, so the loop below fetches them with receiveNotification instead
    // of waiting for an id.
    const std::string noId = R"({"jsonrpc":"2.0","error": {"code":-32601,"message": "method not found"}})";
    // A notification, a message without a method and one that does not parse.
    ASSERT_TRUE(c->sendNotification("t.nobody", ""));
    ASSERT_TRUE(c->send(0, "\"params\":{}"));
    const int fd = rpctest::rawConnect(h.path);
    ASSERT_GE(fd, 0);
    // The 10 bytes are the cut-off JSON without its NUL. They go over a separate raw connection,
    // so the reply arrives on fd and not at the client.
    ASSERT_EQ(::send(fd, "{\"method\":", 10, 0), 10);
    for (int i = 0; i < 2; ++i) {
      std::unique_ptr<JsonRpcMessage> m(c->receiveNotification("", 5 * kSecond));
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(m->toString(), noId);
    }
    char buf[256] = {};
    const ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
    // A failed receive gives -1, which must not be turned into a size; it becomes an empty string
    // and the comparison fails.
    EXPECT_EQ(std::string(buf, n > 0 ? size_t(n) : 0), noId);
    ::close(fd);
    // Ends the server before the captured lines are searched, so it is no longer adding to them.
    h.server.reset();
    EXPECT_TRUE(logged(capture.lines, "JsonRpcDispatcher: received unknown method: method=t.nobody"));
  });
}

TEST(JsonRpcDispatcher, AThrowingHandlerIsAnsweredAndTheServerGoesOn) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    JsonRpcDispatcher::Binding fails("t.throws", [](JsonRpcMessage*) { throw std::runtime_error("boom"); });
    // An int is not a std::exception, so a handler for that type alone would miss it.
    JsonRpcDispatcher::Binding odd("t.throws_int", [](JsonRpcMessage*) { throw 5; });
    std::atomic<int> calls{0};
    JsonRpcDispatcher::Binding ok("t.ok", answer(calls));
    ServerHarness h;
    auto c = h.client();
    EXPECT_EQ(call(*c, "t.throws", ""),
              R"({"jsonrpc":"2.0","error": {"code":-32603,"message": "internal error"},"id":1})");
    EXPECT_EQ(call(*c, "t.throws_int", ""),
              R"({"jsonrpc":"2.0","error": {"code":-32603,"message": "internal error"},"id":2})");
    // Id 3 on the same client shows that neither throw cost it the connection.
    EXPECT_EQ(call(*c, "t.ok", ""), R"({"jsonrpc":"2.0","result":true,"id":3})");
  });
}

TEST(JsonRpcDispatcher, ABindingLeavesTheDispatcherWhenDestroyed) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    std::atomic<int> first{0}, second{0};
    ServerHarness h;
    auto c = h.client();
    {
      // Bound and destroyed while the server is running; the call after this scope must no longer
      // find the handler.
      JsonRpcDispatcher::Binding gone("t.owner", answer(first));
      EXPECT_EQ(call(*c, "t.owner", ""), R"({"jsonrpc":"2.0","result":true,"id":1})");
    }
    EXPECT_NE(call(*c, "t.owner", "").find("-32601"), std::string::npos);
    JsonRpcDispatcher::Binding again("t.owner", answer(second));
    // The unanswered name used up id 2, so this call is 3. The old binding is gone, so the new one
    // counts as the first.
    EXPECT_EQ(call(*c, "t.owner", ""), R"({"jsonrpc":"2.0","result":true,"id":3})");
    EXPECT_EQ(first.load(), 1);
    EXPECT_EQ(second.load(), 1);
  });
}

// name -> tot_calls of every row of "jsonrpc_handler", asked over the socket.
std::map<std::string, long> handlerRows(JsonRpcClient& c) {
  // The query is itself a dispatched method: it uses up one of the client's ids and raises its own
  // tot_calls.
  const std::string text =
      call(c, "tmstat_query", R"({"table":"jsonrpc_handler","select":["name","tot_calls"]})");
  std::unique_ptr<JsonNode> reply(JsonUtil::parse(text));
  std::map<std::string, long> rows;
  const JsonHash* result = reply ? reply->getObjectValue("result") : nullptr;
  const JsonArray* list = result ? result->getArrayValue("rows") : nullptr;
  EXPECT_NE(list, nullptr) << text;
  // Without a list the failure is already recorded and the map comes back empty. Each row holds
  // its cells in the order of "select".
  for (unsigned i = 0; list && i < list->size(); ++i) {
    const JsonArray* row = (*list)[i]->asArray();
    rows[(*row)[0]->getValue()] = std::stol((*row)[1]->getValue());
  }
  return rows;
}

// The dispatcher and its table are process-wide: the first dispatch is only
// first in a fresh process, so the checks run in a new copy of this program.
TEST(JsonRpcDispatcher, RowsArePublishedAtTheFirstDispatchAndLateOnesWarn) {
  VELOMAR_REQUIRE_ROOT();
  // The variable marks the fresh copy. The outer run only starts that copy, limited to this one
  // test, and judges its output, so it returns before binding anything.
  if (std::getenv("VELOMAR_RPC_FRESH") == nullptr) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    velomar::test::RunOptions opts;
    opts.env.push_back("VELOMAR_RPC_FRESH=1");
    const auto r = velomar::test::run(
        {"/proc/self/exe", std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()},
        opts);
    EXPECT_TRUE(r.ok()) << r.out << r.err;
    // The exit status is not enough, as a filter that matches no test also ends in success.
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
    return;
  }
  runInPrivateMounts([] {
    std::atomic<int> calls{0};
    // Longer than a row's name can hold: of the 60 characters the table shows the first 48.
    const std::string longName(60, 'n');
    JsonRpcDispatcher::Binding a("t.rows_a", answer(calls)), b("t.rows_b", answer(calls)),
        named(longName, answer(calls));
    ServerHarness h;
    auto c = h.client();
    GlobalCapture capture;
    EXPECT_EQ(call(*c, "t.rows_a", ""), R"({"jsonrpc":"2.0","result":true,"id":1})");
    // Methods not yet called have rows with 0, so rows do not wait for their own first call. The
    // query already counts itself, hence 1.
    const std::map<std::string, long> expected{
        {"t.rows_a", 1}, {"t.rows_b", 0}, {"tmstat_query", 1}, {"logging", 0}, {longName.substr(0, 48), 0}};
    EXPECT_EQ(handlerRows(*c), expected);

    // Bound after the first dispatch, so its row has to be added later, which is logged as a
    // warning.
    JsonRpcDispatcher::Binding late("t.rows_late", answer(calls));
    EXPECT_EQ(call(*c, "t.rows_late", ""), R"({"jsonrpc":"2.0","result":true,"id":3})");
    EXPECT_EQ(handlerRows(*c)["t.rows_late"], 1);
    // Third query: one for the full comparison, one for the late row, and this one, which is
    // included in its own count.
    EXPECT_EQ(handlerRows(*c)["tmstat_query"], 3);
    h.server.reset();
    EXPECT_TRUE(logged(capture.lines, "JsonRpcDispatcher::publishBindings late method binding published"));
  });
}

TEST(JsonRpcDispatcher, StatisticsQueryErrorsComeBackAsErrorFrames) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    ServerHarness h;
    auto c = h.client();
    // Empty params are refused with an error frame that still carries the request's id.
    EXPECT_EQ(call(*c, "tmstat_query", ""),
              R"({"jsonrpc":"2.0","error": {"code":-32602,"message": "missing params"},"id":1})");
    // The name ".table" asks for the tables themselves. The refused call before it was already a
    // dispatch, so jsonrpc_handler is published by now.
    const std::string tables = call(*c, "tmstat_query", R"({"table":".table"})");
    EXPECT_NE(tables.find("\"result\":{"), std::string::npos) << tables;
    EXPECT_NE(tables.find("jsonrpc_handler"), std::string::npos) << tables;
  });
}

}  // namespace
