#include "vantor-common/qvl-basic/rpc/JsonRpcClient.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "RpcTestSupport.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcDispatcher.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcMessage.h"

namespace {

using rpctest::call;
using rpctest::kSecond;
using rpctest::logged;
using rpctest::ServerHarness;
using velomar::test::runInPrivateMounts;

// Before its own reply: a notification and a reply with a lower id; with
// "ahead", a reply with a higher id instead.
struct Noisy {
  JsonRpcServer* server = nullptr;
  JsonRpcDispatcher::Binding burst{"t.burst", [this](JsonRpcMessage* m) {
                                     const int fd = m->getReturnFd();
                                     server->sendNotification("t.note", "{}", fd);
                                     server->sendResult(m->getMessageId() - 1, "\"old\"", fd);
                                     m->replyResult("\"new\"");
                                   }};
  JsonRpcDispatcher::Binding ahead{"t.ahead", [this](JsonRpcMessage* m) {
                                     server->sendResult(m->getMessageId() + 1, "\"later\"", m->getReturnFd());
                                   }};
};

TEST(JsonRpcClient, IdsCountFromOneAndEarlierRepliesAreSkipped) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    Noisy noisy;
    ServerHarness h;
    noisy.server = h.server.get();
    auto c = h.client();
    EXPECT_TRUE(c->connect());  // already connected
    EXPECT_EQ(c->sendRequest("t.burst", ""), 1);
    EXPECT_EQ(c->sendRequest("t.burst", ""), 2);
    std::unique_ptr<JsonRpcMessage> m(c->receiveResult(2, 5 * kSecond));
    ASSERT_NE(m, nullptr);  // the notifications and replies 0 and 1 went by
    EXPECT_EQ(m->toString(), R"({"jsonrpc":"2.0","result":"new","id":2})");

    const int id = c->sendRequest("t.burst", "");
    std::vector<JsonRpcMessage*> all;
    EXPECT_TRUE(c->receiveAllResults(id, 5 * kSecond, all));
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0]->getMessageMethod(), "t.note");
    EXPECT_EQ(all[1]->getMessageId(), id - 1);
    EXPECT_EQ(all[2]->getMessageId(), id);
    for (auto* x : all) delete x;

    EXPECT_EQ(c->receiveResult(c->sendRequest("t.ahead", ""), 5 * kSecond), nullptr);
    EXPECT_EQ(c->receiveResult(99, 200000), nullptr);  // nothing comes
  });
}

// The server goes and another takes its place: the next request meets
// EPIPE, reconnects and goes out again under the same id.
TEST(JsonRpcClient, AResendAfterEpipeKeepsItsId) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    std::atomic<int> seenId{0};
    JsonRpcDispatcher::Binding b("t.id", [&](JsonRpcMessage* m) {
      seenId = m->getMessageId();
      m->replyResult(std::to_string(m->getMessageId()));
    });
    velomar::test::TempDir dir("rpc");
    const std::string path = dir.file("s.sock");
    auto first = std::make_unique<JsonRpcServer>(path);
    ASSERT_TRUE(first->listen());
    ASSERT_TRUE(rpctest::waitForPath(path));
    JsonRpcClient c(path);
    ASSERT_TRUE(rpctest::connectOnceListening(c));
    EXPECT_EQ(call(c, "t.id", ""), R"({"jsonrpc":"2.0","result":1,"id":1})");
    first.reset();
    JsonRpcServer second(path);
    ASSERT_TRUE(second.listen());
    // The resend reconnects once: the new server must be listening by then.
    JsonRpcClient probe(path);
    ASSERT_TRUE(rpctest::connectOnceListening(probe));
    EXPECT_EQ(call(c, "t.id", ""), R"({"jsonrpc":"2.0","result":2,"id":2})");
    EXPECT_EQ(seenId.load(), 2);
    c.disconnect();
    EXPECT_FALSE(c.isConnected());
    EXPECT_EQ(c.sendRequest("t.id", ""), -1);  // not EPIPE: no second try
  });
}

// The socket is looked for in the current profile's folder only. Without a
// current profile that is the root folder, which is the host's own here, so
// the case names a profile first. An attempt that fails leaves a trace line;
// a missing socket file leaves none, as no attempt is made.
TEST(JsonRpcClient, ConnectedInstancesComeFromTheCurrentProfile) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    ::mkdir("/opt/qvl/profiles", 0755);
    ::mkdir("/opt/qvl/profiles/p1", 0755);
    FILE* f = std::fopen("/opt/qvl/profiles/.current", "w");
    std::fputs("p1\n", f);
    std::fclose(f);
    auto trace = BasicLog::make_logsource_instance("vncommon");
    trace->set_log_level(QVL_LOGLEVEL_TRACE);
    const std::string path = "/opt/qvl/profiles/p1/velomar.sock";
    {
      GlobalCapture capture;
      EXPECT_EQ(JsonRpcClient::getConnectedHipInstance(3), nullptr);  // no socket file: no attempt
      EXPECT_FALSE(logged(capture.lines, "JsonRpcClient: Connection failed"));
    }

    JsonRpcDispatcher::Binding b("t.ping", [](JsonRpcMessage* m) { m->replyResult("\"pong\""); });
    {
      JsonRpcServer server(path);
      ASSERT_TRUE(server.listen());
      ASSERT_TRUE(rpctest::waitForPath(path));
      std::unique_ptr<JsonRpcClient> c(JsonRpcClient::getConnectedHipInstance(0));
      ASSERT_NE(c, nullptr);
      EXPECT_EQ(call(*c, "t.ping", ""), R"({"jsonrpc":"2.0","result":"pong","id":1})");
      std::unique_ptr<JsonRpcClient> v(JsonRpcClient::getConnectedVnm2Instance(0));
      EXPECT_NE(v, nullptr);
    }
    // A socket file nobody listens on: every attempt fails.
    const int fd = rpctest::rawConnect(path);
    EXPECT_LT(fd, 0);
    JsonRpcServer dead(path);
    ASSERT_TRUE(dead.createSocket());
    ASSERT_TRUE(dead.bindSocket());
    GlobalCapture capture;
    EXPECT_EQ(JsonRpcClient::getConnectedInstance("velomar.sock", 1), nullptr);
    EXPECT_TRUE(logged(capture.lines, "JsonRpcClient: Connection failed"));
  });
}

// A listener whose backlog is full refuses a non-blocking connect with
// EAGAIN; the socket is then writable but not connected, which must not
// count as a connection.
TEST(JsonRpcClient, AFullBacklogIsNotAConnection) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    velomar::test::TempDir dir("rpc");
    const std::string path = dir.file("busy.sock");
    const int listener = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    std::vector<int> queued;  // nobody accepts them
    for (int i = 0; i < 64; ++i) {
      const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ASSERT_EQ(errno, EAGAIN);
        ::close(fd);
        break;
      }
      queued.push_back(fd);
    }
    ASSERT_LT(queued.size(), 64u);
    JsonRpcClient c(path);
    EXPECT_FALSE(c.connect());
    EXPECT_FALSE(c.isConnected());
    for (int fd : queued) ::close(fd);
    ::close(listener);
  });
}

}  // namespace
