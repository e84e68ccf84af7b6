#include "vantor-common/qvl-basic/rpc/JsonRpcServer.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "RpcTestSupport.h"
#include "support/Background.h"
#include "support/ManualClock.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcDispatcher.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcMessage.h"

namespace {

using rpctest::logged;

using rpctest::call;
using rpctest::kSecond;
using rpctest::ServerHarness;
using velomar::test::readFile;
using velomar::test::runInPrivateMounts;

// Echoes the parameters as the result.
JsonRpcDispatcher::Binding::Handler echo() {
  return [](JsonRpcMessage* m) {
    const JsonNode* p = m->get("params");
    m->replyResult(p ? p->toString() : "null");
  };
}

// The descriptor of the last request's client, for notifications later.
struct FdRecorder {
  std::atomic<int> fd{-1};
  JsonRpcDispatcher::Binding binding{"t.remember", [this](JsonRpcMessage* m) {
                                       fd = m->getReturnFd();
                                       m->replyResult("true");
                                     }};
};

TEST(JsonRpcServer, AStaleSocketFileIsReplacedARegularFileNever) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    velomar::test::TempDir dir("rpc");
    const std::string stale = dir.file("stale.sock");
    const int old = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    stale.copy(addr.sun_path, sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(old, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(old);  // the file stays behind, as after a crash
    JsonRpcDispatcher::Binding b("t.echo", echo());
    {
      JsonRpcServer server(stale);
      ASSERT_TRUE(server.listen());
      JsonRpcClient c(stale);
      ASSERT_TRUE(rpctest::connectOnceListening(c));
      EXPECT_EQ(call(c, "t.echo", "[1]"), R"({"jsonrpc":"2.0","result":[1],"id":1})");
    }
    EXPECT_NE(::access(stale.c_str(), F_OK), 0);  // removed when the server went

    const std::string plain = dir.write("plain.sock", "keep me");
    GlobalCapture capture;
    {
      JsonRpcServer server(plain);
      ASSERT_TRUE(server.listen());
      // The listener's thread declines the file.
      EXPECT_TRUE(velomar::test::eventually(
          [&] {
            return logged(capture.snapshot(), "declining to remove socket because file is not a socket");
          },
          velomar::test::kListenGiveUp));
      JsonRpcClient c(plain);
      EXPECT_FALSE(c.connect());
    }
    EXPECT_EQ(readFile(plain), "keep me");
  });
}

TEST(JsonRpcServer, ClientsThatWentAwayAreDroppedAndRefused) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    FdRecorder recorder;
    ServerHarness h;
    EXPECT_FALSE(h.server->sendNotification("t.note", "{}", -1));  // nobody to tell
    auto stays = h.client();
    EXPECT_NE(call(*stays, "t.remember", ""), "");
    recorder.fd = -1;
    int fd;
    {
      // A message sent just before leaving is still dispatched.
      auto c = h.client();
      ASSERT_TRUE(c->sendRequest(1, "t.remember", ""));
    }
    ASSERT_TRUE(
        velomar::test::eventually([&] { return recorder.fd.load() >= 0; }, velomar::test::kListenGiveUp));
    fd = recorder.fd.load();
    GlobalCapture capture;
    // Refused once the listener has seen the client go.
    EXPECT_TRUE(velomar::test::eventually(
        [&] {
          return !h.server->sendNotification("t.note", "{}", fd) &&
                 logged(capture.snapshot(), "unknown JSON RPC return socket");
        },
        velomar::test::kListenGiveUp));
  });
}

TEST(JsonRpcServer, NotificationsGoToOneClientOrToAll) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    FdRecorder recorder;
    ServerHarness h;
    auto c1 = h.client();
    auto c2 = h.client();
    EXPECT_NE(call(*c2, "t.remember", ""), "");
    const int fd2 = recorder.fd.load();
    EXPECT_NE(call(*c1, "t.remember", ""), "");
    EXPECT_TRUE(h.server->sendNotification("t.one", "{\"n\":1}", fd2));
    std::unique_ptr<JsonRpcMessage> m(c2->receiveNotification("t.one", 5 * kSecond));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->toString(), R"({"jsonrpc":"2.0","method":"t.one","params":{"n":1}})");

    c2.reset();  // gone: writing to it fails and drops it
    EXPECT_TRUE(h.server->sendNotification("t.all", "", -1));
    m.reset(c1->receiveNotification("t.all", 5 * kSecond));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->toString(), R"({"jsonrpc":"2.0","method":"t.all"})");
    EXPECT_FALSE(h.server->sendNotification("t.one", "", fd2));
    // The wrong method is read and thrown away.
    EXPECT_TRUE(h.server->sendNotification("t.other", "", -1));
    EXPECT_EQ(c1->receiveNotification("t.all", 5 * kSecond), nullptr);
  });
}

// The listener is woken by the shut-down itself: on a clock that never moves
// it still ends.
TEST(JsonRpcServer, ShutdownEndsTheListenerAtOnce) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    velomar::test::ManualClock clock;
    velomar::test::ScopedClock installed(clock);
    std::atomic<int> calls{0};
    JsonRpcDispatcher::Binding b("t.count", [&](JsonRpcMessage* m) {
      ++calls;
      m->replyResult("true");
    });
    ServerHarness h;
    auto c = h.client();
    EXPECT_NE(call(*c, "t.count", ""), "");
    GlobalCapture capture;
    h.server->shutdown();
    EXPECT_TRUE(h.server->isShutdown());
    EXPECT_FALSE(h.server->listen());
    EXPECT_TRUE(logged(capture.lines, "JsonRpcServer attempt to listen after shutdown"));
    auto joined = std::async(std::launch::async, [&] { h.server.reset(); });  // joins the listener
    if (joined.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "the listener did not end";
      std::abort();
    }
    c->sendRequest("t.count", "");  // nobody serves it any more
    EXPECT_EQ(calls.load(), 1);
  });
}

TEST(JsonRpcServer, ListenTwiceIsRefusedAndTheFirstInstanceStays) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    velomar::test::TempDir dir("rpc");
    JsonRpcServer::initialize(dir.file("a.sock"), false);
    JsonRpcServer* first = JsonRpcServer::get_instance();
    ASSERT_NE(first, nullptr);
    JsonRpcServer::initialize(dir.file("b.sock"), true);
    EXPECT_EQ(JsonRpcServer::get_instance(), first);
    GlobalCapture capture;
    EXPECT_TRUE(first->listen());
    EXPECT_FALSE(first->listen());
    EXPECT_TRUE(logged(capture.lines, "JsonRpcServer attempt to listen twice"));
    EXPECT_TRUE(rpctest::waitForPath(dir.file("a.sock")));
    EXPECT_NE(::access(dir.file("b.sock").c_str(), F_OK), 0);
    first->shutdownAndWait();
    EXPECT_TRUE(first->isShutdown());
    first->shutdownAndWait();  // a second wait returns at once
  });
}

// A client that sends requests and never reads its replies is dropped once
// its socket stays full; the others are served meanwhile.
TEST(JsonRpcServer, AClientThatStopsReadingDoesNotHoldTheServer) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    JsonRpcDispatcher::Binding big(
        "t.big", [](JsonRpcMessage* m) { m->replyResult("\"" + std::string(200000, 'b') + "\""); });
    JsonRpcDispatcher::Binding b("t.echo", echo());
    ServerHarness h;
    const int stuck = rpctest::rawConnect(h.path);
    ASSERT_GE(stuck, 0);
    for (int i = 1; i <= 40; ++i) {
      const std::string req = R"({"jsonrpc":"2.0","method":"t.big","id":)" + std::to_string(i) + "}";
      ASSERT_EQ(::send(stuck, req.data(), req.size(), 0), ssize_t(req.size()));
    }
    auto c = h.client();
    EXPECT_EQ(call(*c, "t.echo", "{}", 30 * kSecond), R"({"jsonrpc":"2.0","result":{},"id":1})");
    ::close(stuck);
  });
}

// One full packet and then nothing: the server gives up on that client
// instead of waiting for the rest of its frame.
TEST(JsonRpcServer, AClientStoppingInsideAFrameDoesNotHoldTheServer) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    JsonRpcDispatcher::Binding b("t.echo", echo());
    ServerHarness h;
    auto c = h.client();
    EXPECT_NE(call(*c, "t.echo", "1"), "");
    const int stuck = rpctest::rawConnect(h.path);
    ASSERT_GE(stuck, 0);
    const std::string full(JsonRpcCommon::kPacketSize, ' ');
    ASSERT_EQ(::send(stuck, full.data(), full.size(), 0), ssize_t(full.size()));
    ::usleep(100000);
    EXPECT_EQ(call(*c, "t.echo", "2", 10 * kSecond), R"({"jsonrpc":"2.0","result":2,"id":2})");
    char byte;
    EXPECT_EQ(::recv(stuck, &byte, 1, 0), 0);  // dropped
    ::close(stuck);
  });
}

// Whether the server dropped the raw connection fd: its end reads as closed
// (or reset) within a bounded real wait.
bool droppedWithin(int fd, int millis) {
  pollfd entry{fd, POLLIN, 0};
  if (::poll(&entry, 1, millis) <= 0) return false;
  char byte;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

// A client that trickles full packets is read between the others' frames;
// its frame is refused once it is not whole in time, and nothing else is lost.
TEST(JsonRpcServer, ATricklingClientDoesNotStallOthersAndIsRefusedInTime) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    velomar::test::ManualClock clock;
    velomar::test::ScopedClock installed(clock);
    JsonRpcDispatcher::Binding b("t.echo", echo());
    ServerHarness h;
    // Connected first, so its packets are read before the other's requests.
    const int slow = rpctest::rawConnect(h.path);
    ASSERT_GE(slow, 0);
    auto c = h.client();
    const std::string full(JsonRpcCommon::kPacketSize, ' ');
    // A packet every 0.9 s: each within the packet wait, the frame not.
    constexpr long kStep = 900000;
    for (long k = 1; k * kStep <= JsonRpcServer::kFrameWaitMicros + 2 * kStep; ++k) {
      ::send(slow, full.data(), full.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      const std::string n = std::to_string(k);
      EXPECT_EQ(call(*c, "t.echo", n, 30 * kSecond),
                R"({"jsonrpc":"2.0","result":)" + n + ",\"id\":" + n + "}");
      if (k * kStep < JsonRpcServer::kFrameWaitMicros) {
        EXPECT_EQ(h.server->framesRefused(), 0u) << k;
      }
      clock.advance(kStep);
    }
    EXPECT_TRUE(droppedWithin(slow, 20000));
    EXPECT_EQ(h.server->framesRefused(), 1u);
    EXPECT_NE(call(*c, "t.echo", "0", 30 * kSecond), "");
    ::close(slow);
  });
}

// A client that stops inside a frame is dropped once the packet wait passes
// on the clock; until then it is kept.
TEST(JsonRpcServer, AStalledFrameIsRefusedAfterThePacketWait) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    velomar::test::ManualClock clock;
    velomar::test::ScopedClock installed(clock);
    JsonRpcDispatcher::Binding b("t.echo", echo());
    ServerHarness h;
    // Connected first, so its packet is read before the other's request.
    const int stuck = rpctest::rawConnect(h.path);
    ASSERT_GE(stuck, 0);
    auto c = h.client();
    EXPECT_NE(call(*c, "t.echo", "1", 30 * kSecond), "");
    const std::string full(JsonRpcCommon::kPacketSize, ' ');
    ASSERT_EQ(::send(stuck, full.data(), full.size(), 0), ssize_t(full.size()));
    EXPECT_NE(call(*c, "t.echo", "2", 30 * kSecond), "");  // the packet has been read
    clock.advance(JsonRpcCommon::kPacketWaitMicros - 1000);
    EXPECT_FALSE(droppedWithin(stuck, 200));
    clock.advance(1000);
    EXPECT_TRUE(droppedWithin(stuck, 20000));
    EXPECT_EQ(h.server->framesRefused(), 1u);
    ::close(stuck);
  });
}

// A frame longer than the bound is refused with its connection; a request
// another client sent before it is still answered.
TEST(JsonRpcServer, AnOversizedFrameIsRefusedAndNothingElseIsLost) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    // On a clock that stands still, so only the size can refuse the frame,
    // however slowly a loaded machine moves the 16 MiB.
    velomar::test::ManualClock clock;
    velomar::test::ScopedClock installed(clock);
    JsonRpcDispatcher::Binding b("t.echo", echo());
    ServerHarness h;
    auto c = h.client();
    const int id = c->sendRequest("t.echo", "\"before\"");
    ASSERT_GT(id, 0);
    const int big = rpctest::rawConnect(h.path);
    ASSERT_GE(big, 0);
    const std::string full(JsonRpcCommon::kPacketSize, 'x');
    size_t sent = 0;
    while (sent <= JsonRpcCommon::kMaxFrameBytes &&
           ::send(big, full.data(), full.size(), MSG_NOSIGNAL) == ssize_t(full.size()))
      sent += full.size();
    EXPECT_GT(sent, JsonRpcCommon::kMaxFrameBytes - full.size());
    EXPECT_TRUE(droppedWithin(big, 20000));
    std::unique_ptr<JsonRpcMessage> reply(c->receiveResult(id, 30 * kSecond));
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->toString(), R"({"jsonrpc":"2.0","result":"before","id":1})");
    EXPECT_EQ(call(*c, "t.echo", "2", 30 * kSecond), R"({"jsonrpc":"2.0","result":2,"id":2})");
    EXPECT_EQ(h.server->framesRefused(), 1u);
    ::close(big);
  });
}

// ThreadSanitizer slows this code several times over, on a loaded machine
// past the frame time bound: there the large frames stay several packets
// long but shorter.
#ifdef VELOMAR_TSAN_BUILD
constexpr size_t kLargeFrame = 3 * size_t(JsonRpcCommon::kPacketSize);
#else
constexpr size_t kLargeFrame = size_t(1) << 20;
#endif

// Clients in other processes, all at once, with megabyte requests and
// replies; the children start first and wait for the socket.
TEST(JsonRpcServer, ManyClientProcessesAreServedAtOnce) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    velomar::test::TempDir dir("rpc");
    const std::string path = dir.file("s.sock");
    constexpr int kClients = 8;
    constexpr int kCalls = 25;
    std::vector<pid_t> children;
    for (int n = 0; n < kClients; ++n) {
      children.push_back(rpctest::forkChild([&path, n] {
        if (!rpctest::waitForPath(path)) return 10;
        JsonRpcClient c(path);
        if (!rpctest::connectOnceListening(c)) return 11;
        for (int i = 0; i < kCalls; ++i) {
          const std::string params = "[" + std::to_string(n) + "," + std::to_string(i) + "]";
          const std::string want =
              R"({"jsonrpc":"2.0","result":)" + params + ",\"id\":" + std::to_string(i + 1) + "}";
          if (call(c, "t.echo", params, 20 * kSecond) != want) return 12;
        }
        const std::string mega = "\"" + std::string(kLargeFrame, char('a' + n)) + "\"";
        const std::string reply = call(c, "t.echo", mega, 30 * kSecond);
        if (reply != R"({"jsonrpc":"2.0","result":)" + mega + ",\"id\":" + std::to_string(kCalls + 1) + "}")
          return 13;
        return 0;
      }));
    }
    JsonRpcDispatcher::Binding b("t.echo", echo());
    JsonRpcServer server(path);
    ASSERT_TRUE(server.listen());
    for (pid_t pid : children) EXPECT_EQ(rpctest::reap(pid), 0);
  });
}

TEST(JsonRpcServer, CommandOutputIsSentAsAResult) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    JsonRpcServer* server = nullptr;
    JsonRpcDispatcher::Binding b("t.cmd", [&](JsonRpcMessage* m) {
      server->sendCommandOutput(m->getMessageId(), "echo  hi ", m->getReturnFd());
    });
    ServerHarness h;
    server = h.server.get();
    auto c = h.client();
    EXPECT_EQ(call(*c, "t.cmd", ""),
              R"({"jsonrpc":"2.0","result":{"cmd":"echo  hi ","stdout":"hi"},"id":1})");
  });
}

TEST(JsonRpcServer, ASingleNotificationIsAwaitedWithoutTheListener) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    velomar::test::TempDir dir("rpc");
    const std::string path = dir.file("s.sock");
    const pid_t child = rpctest::forkChild([&path] {
      if (!rpctest::waitForPath(path)) return 10;
      JsonRpcClient c(path);
      if (!rpctest::connectOnceListening(c)) return 11;
      c.sendNotification("t.other", "");
      c.sendNotification("t.wanted", "{\"ok\":true}");
      ::usleep(500000);
      return 0;
    });
    JsonRpcServer server(path);
    std::unique_ptr<JsonRpcMessage> m(server.receiveSingleNotify("t.wanted", 120 * kSecond));
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(m->getObjectValue("params")->getBoolValue("ok"));
    EXPECT_EQ(server.receiveSingleNotify("t.wanted", 999999), nullptr);
    server.receiveSingleNotifyCleanup();
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
    EXPECT_EQ(rpctest::reap(child), 0);
  });
}

}  // namespace
