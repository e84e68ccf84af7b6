/*
 * Follows a JSON-RPC frame from its text through a socket and back into a message. Frames are
 * first compared as plain strings; then sending and reading run over connected SOCK_SEQPACKET
 * pairs, which keep packet borders, so a test can count the packets that arrive or write its own
 * by hand. No server is involved: the transport calls are given the descriptor to use. Where a
 * frame takes several packets, a second thread works the other end while the call under test runs.
 * The last test looks at the setting that turns tracing on.
 */
#include "vantor-common/qvl-basic/rpc/JsonRpc.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "RpcTestSupport.h"
#include "support/ManualClock.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcMessage.h"

namespace {

using velomar::test::runInPrivateMounts;
// A packet of exactly this size tells the reader that more follows; a shorter one ends the frame.
// The 1 << 20 case below, eight full packets and a blank, puts it at 131072 bytes.
constexpr size_t PJsonRpc = JsonRpcCommon::kPacketSize;

struct FrameCase {
  // Zero or a negative id leaves the id member out of the frame.
  int id;
  std::string body;
  std::string frame;
};

TEST(JsonRpcFrames, BuiltExactlyAsOnTheWire) {
  const FrameCase cases[] = {
      {7, JsonRpcCommon::requestBody("x", ""), R"({"jsonrpc":"2.0","method":"x","id":7})"},
      {0, JsonRpcCommon::requestBody("x", "{}"), R"({"jsonrpc":"2.0","method":"x","params":{}})"},
      {-1, JsonRpcCommon::resultBody("true"), R"({"jsonrpc":"2.0","result":true})"},
      {7, JsonRpcCommon::errorBody(-32601, "method not found"),
       R"({"jsonrpc":"2.0","error": {"code":-32601,"message": "method not found"},"id":7})"},
      {0, JsonRpcCommon::errorBody(-32601, "method not found"),
       R"({"jsonrpc":"2.0","error": {"code":-32601,"message": "method not found"}})"},
      {3, JsonRpcCommon::errorBody(-32602, "bad \"x\"\n\\"),
       R"({"jsonrpc":"2.0","error": {"code":-32602,"message": "bad \"x\"\n\\"},"id":3})"},
      {2, JsonRpcCommon::requestBody("a\"b", "[1]"),
       R"({"jsonrpc":"2.0","method":"a\"b","params":[1],"id":2})"},
  };
  for (const auto& c : cases) {
    const std::string text = JsonRpcCommon::frame(c.id, c.body);
    EXPECT_EQ(text, c.frame);
    JsonRpcMessage parsed(text, -1);
    // Parsing the frame again shows that quotes, newlines and backslashes in a method or message
    // were escaped into valid JSON.
    EXPECT_TRUE(parsed.parse()) << text;
    EXPECT_EQ(parsed.getMessageId(), c.id > 0 ? c.id : -1);
  }
}

// Packet sizes as a reader on the other end sees them.
std::vector<size_t> packetsOf(JsonRpcCommon& end, int id, const std::string& body, std::string& text) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
  std::vector<size_t> sizes;
  // The reader runs beside send, which could otherwise block on a frame larger than the socket
  // buffer.
  std::thread reader([&] {
    // recv cuts a packet down to the buffer, so with an exact fit an overlong packet would pass
    // for a full one; the 16 spare bytes make it show in the sizes.
    std::vector<char> buf(PJsonRpc + 16);
    for (;;) {
      const ssize_t n = ::recv(fds[1], buf.data(), buf.size(), 0);
      if (n <= 0) break;
      sizes.push_back(size_t(n));
      text.append(buf.data(), size_t(n));
      if (size_t(n) < PJsonRpc) break;
    }
  });
  EXPECT_TRUE(end.send(id, body, fds[0]));
  // The reader ends at the end of the stream too: a frame that lacks its
  // short last packet shows in the sizes instead of hanging the reader.
  ::shutdown(fds[0], SHUT_WR);
  // The reader fills sizes and text without a lock, so they may be used only after this join.
  reader.join();
  ::close(fds[0]);
  ::close(fds[1]);
  return sizes;
}

struct PacketCase {
  size_t frameLength;
  std::vector<size_t> packets;
};

TEST(JsonRpcTransport, FramesTravelAsPacketsWithABlankAfterAWholeNumber) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    JsonRpcCommon end("");
    // The frame around an empty string result is 29 characters long, so a frame of 200000 needs
    // 199971 letters q.
    const size_t overhead = JsonRpcCommon::frame(0, JsonRpcCommon::resultBody("\"\"")).size();
    // A frame of 200000 goes out as 131072 + 68928, and the short second packet ends it. A frame
    // of exactly 131072 has no short packet of its own, so a one-byte packet must follow.
    const PacketCase cases[] = {
        {PJsonRpc - 1, {PJsonRpc - 1}},
        {PJsonRpc, {PJsonRpc, 1}},
        {2 * PJsonRpc, {PJsonRpc, PJsonRpc, 1}},
        {200000, {PJsonRpc, 200000 - PJsonRpc}},
        {1 << 20, {PJsonRpc, PJsonRpc, PJsonRpc, PJsonRpc, PJsonRpc, PJsonRpc, PJsonRpc, PJsonRpc, 1}}};
    for (const auto& c : cases) {
      const std::string body =
          JsonRpcCommon::resultBody("\"" + std::string(c.frameLength - overhead, 'q') + "\"");
      std::string text;
      EXPECT_EQ(packetsOf(end, 0, body, text), c.packets) << c.frameLength;
      const std::string frame = JsonRpcCommon::frame(0, body);
      // The blank is added on sending, not by frame(), and is harmless to the parser as trailing
      // white space.
      EXPECT_EQ(text, frame.size() % PJsonRpc == 0 ? frame + " " : frame);
    }
  });
}

// Writes packets to one end of a pair and reads them back as one message.
TEST(JsonRpcTransport, PacketsAreReassembledAndCutAtANul) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    JsonRpcCommon end("");
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
    // This frame is 200036 bytes long, so the writer's second packet holds 68964 and ends the
    // message.
    const std::string frame =
        JsonRpcCommon::frame(4, JsonRpcCommon::resultBody("\"" + std::string(200000, 'z') + "\""));
    std::thread writer([&] {
      ::send(fds[0], frame.data(), PJsonRpc, 0);
      ::send(fds[0], frame.data() + PJsonRpc, frame.size() - PJsonRpc, 0);
    });
    std::unique_ptr<JsonRpcMessage> m(end.readMessage(5 * rpctest::kSecond, fds[1]));
    writer.join();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->toString(), frame);
    EXPECT_EQ(m->getMessageId(), 4);

    // The length is given because a string built from the bare literal would stop at the NUL: 8
    // characters of JSON, the NUL and 7 of garbage make 16.
    const std::string withNul = std::string("{\"id\":1}\0garbage", 16);
    ::send(fds[0], withNul.data(), withNul.size(), 0);
    m.reset(end.readMessage(rpctest::kSecond, fds[1]));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->toString(), "{\"id\":1}");
    ::close(fds[0]);
    ::close(fds[1]);
  });
}

// A continuation packet that is late is waited for; one that never comes
// ends the read with an error instead of holding the reader.
TEST(JsonRpcTransport, LateContinuationIsWaitedForWithinABound) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    JsonRpcCommon end("");
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
    velomar::test::ManualClock clock;
    velomar::test::ScopedClock installed(clock);
    // Runs `then` once the reader waits for its continuation (its second
    // wait since `before`), the clock moved by `by`.
    auto onContinuationWait = [&](int64_t before, long by, std::function<void()> then) {
      // The polling is bounded to about 30 seconds of real time, after which the clock is moved
      // anyway, so a reader that does not reach its second wait cannot hang this thread.
      return std::thread([&clock, before, by, then] {
        for (int i = 0; i < 30000 && clock.waits() < before + 2; ++i) ::usleep(1000);
        clock.advance(by);
        then();
      });
    };
    const std::string full(PJsonRpc, ' ');
    ::send(fds[0], full.data(), PJsonRpc, 0);
    // The count of waits is taken here, before readMessage starts, or the reader's first wait
    // could be missed. The clock stops one microsecond short of the limit, so the read must still
    // accept the packet; the blanks before {"id":9} are plain white space to the parser.
    std::thread late = onContinuationWait(clock.waits(), JsonRpcCommon::kPacketWaitMicros - 1,
                                          [&] { ::send(fds[0], "{\"id\":9}", 8, 0); });
    std::unique_ptr<JsonRpcMessage> m(end.readMessage(rpctest::kSecond, fds[1]));
    late.join();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->getMessageId(), 9);

    GlobalCapture capture;
    ::send(fds[0], full.data(), PJsonRpc, 0);
    // Now the whole wait passes and nothing is sent. The other end stays open, so it is the time
    // limit that ends the read, not a closed peer.
    std::thread never = onContinuationWait(clock.waits(), JsonRpcCommon::kPacketWaitMicros, [] {});
    EXPECT_EQ(end.readMessage(rpctest::kSecond, fds[1]), nullptr);
    never.join();
    bool logged = false;
    for (const auto& l : capture.lines)
      logged |= l.content.find("JsonRpcCommon::recv() error") != std::string::npos;
    EXPECT_TRUE(logged);
    ::close(fds[0]);
    ::close(fds[1]);
  });
}

TEST(JsonRpcTransport, ReadingWithoutWaitOnAnEmptySocketFails) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    JsonRpcCommon end("");
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, fds), 0);
    EXPECT_FALSE(end.hasMessage(1000, fds[1]));
    EXPECT_EQ(end.readMessage(0, fds[1]), nullptr);
    ::close(fds[0]);
    EXPECT_EQ(end.readMessage(rpctest::kSecond, fds[1]), nullptr);  // the peer closed
    ::close(fds[1]);
  });
}

// Waiting uses no fixed-size descriptor set, so high descriptor numbers work.
TEST(JsonRpcTransport, DescriptorsAbove1024AreWaitedOn) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    // The soft limit cannot be raised above the hard one, and dup2 to 1500 below fails unless the
    // soft limit is higher than 1500.
    if (lim.rlim_max < 2048) GTEST_SKIP() << "descriptor limit too low";
    lim.rlim_cur = 2048;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
    JsonRpcCommon end("");
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
    // Both numbers now name the same socket, so what is sent to fds[0] can be read through 1500.
    ASSERT_EQ(::dup2(fds[1], 1500), 1500);
    ASSERT_TRUE(end.sendResult(3, "[]", fds[0]));
    std::unique_ptr<JsonRpcMessage> m(end.readMessage(rpctest::kSecond, 1500));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->toString(), R"({"jsonrpc":"2.0","result":[],"id":3})");
    // The read above took the whole message, so nothing is left to report.
    EXPECT_FALSE(end.hasMessage(1000, 1500));
    ::close(1500);
    ::close(fds[0]);
    ::close(fds[1]);
  });
}

TEST(JsonRpcTransport, AnyJrpcVerboseValueTurnsTracingOn) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    ::mkdir("/opt/qvl/profiles", 0755);
    ::mkdir("/opt/qvl/profiles/p1", 0755);
    FILE* f = std::fopen("/opt/qvl/profiles/.current", "w");
    std::fputs("p1\n", f);
    std::fclose(f);
    auto trace = BasicLog::make_logsource_instance("vncommon");
    // The log source lets trace lines through from the start, so whether one appears depends on
    // the profile's setting alone.
    trace->set_log_level(QVL_LOGLEVEL_TRACE);
    auto traced = [] {
      GlobalCapture capture;
      JsonRpcCommon end("");
      end.createSocket();
      end.closeSocket();
      for (const auto& l : capture.lines)
        if (l.content.find("JsonRpcCommon::createSocket()") != std::string::npos) return true;
      return false;
    };
    EXPECT_FALSE(traced());
    f = std::fopen("/opt/qvl/profiles/p1/vantor.conf", "w");
    // Even the value 0 turns tracing on: the presence of the key counts, not what it is set to.
    std::fputs("jrpc_verbose=0\n", f);
    std::fclose(f);
    EXPECT_TRUE(traced());
  });
}

}  // namespace
