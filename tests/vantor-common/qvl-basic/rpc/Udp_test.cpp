/*
 * Tests the datagram client and server over real loopback and AF_UNIX sockets. Client tests send
 * to a socket the test binds and read back the bytes. In server tests a thread runs the receive
 * loop and passes datagrams and idle calls to handlers, which mostly feed a Received object that
 * the test waits on. Where idle timing matters, a manual clock is installed before the server
 * starts, so time passes for the loop only when the test advances it.
 */
#include <gtest/gtest.h>
#include <functional>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Background.h"
#include "UdpTestSupport.h"
#include "support/ManualClock.h"
#include "support/TempDir.h"
#include "vantor-common/qvl-basic/device/DeviceTestSupport.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"
#include "vantor-common/qvl-basic/log/LogCount.h"
#include "vantor-common/qvl-basic/rpc/UdpBase.h"
#include "vantor-common/qvl-basic/rpc/UdpServer.h"

namespace {

using namespace std::chrono_literals;
using udptest::TestSocket;
using velomar::test::ManualClock;
using velomar::test::ScopedClock;

// Waits in real time, bounded with room for a loaded machine, for `done`.
bool eventuallyUdp(const std::function<bool()>& done) {
  return velomar::test::waitFor(done, std::chrono::seconds(30));
}

// Collects what the server's thread delivers. The two vectors grow together under m, so from[i] is
// the sender of data[i]; idles is atomic because tests poll it without the lock. Tests read the
// vectors unlocked only after stop(), or after waitFor() when no further datagram is on its way.
struct Received {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> data;
  std::vector<SockAddr> from;
  std::atomic<int> idles{0};

  bool waitFor(size_t n) {
    std::unique_lock<std::mutex> guard(m);
    // The condition is on the total received, so datagrams that came before the call count too.
    // False after three seconds.
    return cv.wait_for(guard, 3s, [&] { return data.size() >= n; });
  }
  // The handlers keep a pointer to this object, and tests attach them before starting the server.
  void attach(UdpServer& server) {
    server.setDataHandler([this](const char* d, unsigned int len, const SockAddr& f) {
      std::lock_guard<std::mutex> guard(m);
      // Copied by length, so NUL bytes inside a datagram are kept.
      data.emplace_back(d, len);
      from.push_back(f);
      cv.notify_all();
    });
    server.setIdleHandler([this] { ++idles; });
  }
};

TEST(UdpClient, SendsTextWithItsNul) {
  const char* addrs[] = {"127.0.0.1:0", "[::1]:0"};
  for (const char* a : addrs) {
    TestSocket peer{SockAddr(std::string(a))};
    ASSERT_TRUE(peer.ok()) << a;
    UdpClient client(peer.address());
    // Sending a string includes its terminating NUL, so "abc" makes 4 bytes; the overload with a
    // length sends exactly that many.
    EXPECT_EQ(client.send(std::string("abc")), 4) << a;
    std::string got;
    ASSERT_TRUE(peer.receive(got)) << a;
    EXPECT_EQ(got, std::string("abc\0", 4));
    EXPECT_EQ(client.send("xyz", 2), 2);
    ASSERT_TRUE(peer.receive(got));
    EXPECT_EQ(got, "xy");
  }
}

TEST(UdpClient, SetAddrKeepsTheSocket) {
  TestSocket a{SockAddr(std::string("127.0.0.1:0"))};
  TestSocket b{SockAddr(std::string("127.0.0.1:0"))};
  UdpClient client(a.address());
  const int fd = client.getSocket();
  // Only the destination changes: the descriptor stays the same and the next datagram reaches b.
  client.setAddr(b.address());
  EXPECT_EQ(client.getSocket(), fd);
  EXPECT_EQ(client.send(std::string("to b")), 5);
  std::string got;
  EXPECT_TRUE(b.receive(got));
  // A short wait instead of the default two seconds, since nothing is expected to arrive.
  EXPECT_FALSE(a.receive(got, 100));
}

TEST(UdpClient, FailedSendsAreLoggedOncePerPeriod) {
  velomar::test::TempDir dir("udp");
  GlobalCapture capture;
  device_test::traceVncommon();
  // Nobody listens at this path: every send fails.
  UdpClient client{SockAddr(std::string("unix://" + dir.file("nobody")))};
  ASSERT_NE(client.getSocket(), -1);
  // Each of the five sends reports -1 to the caller, but only the first is logged.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(client.send(std::string("x")), -1);
  EXPECT_EQ(countPrefix(capture.lines, "UdpBase::send failed"), 1);
  EXPECT_EQ(capture.lines.size(), 1u) << "an AF_UNIX socket is made without complaint";
  const CapturedLine* line = device_test::findLine(capture.lines, "UdpBase::send failed");
  ASSERT_NE(line, nullptr);
  EXPECT_NE(line->content.find("nobody"), std::string::npos) << line->content;
}

TEST(UdpServer, HandsDatagramsToTheHandler) {
  // Made before the server, so it outlives the server's thread.
  Received got;
  // The second argument is the receive buffer size; 8 is chosen against the longer datagram below.
  UdpServer server(SockAddr(std::string("127.0.0.1:0")), 8);
  ASSERT_NE(server.getSocket(), -1);
  SockAddr local;
  // getsockname reads this as the room available and needs it set first. The call finds the port
  // the kernel picked for port 0.
  socklen_t len = sizeof(sockaddr_storage);
  ASSERT_EQ(::getsockname(server.getSocket(), local.getSA(), &len), 0);
  got.attach(server);
  server.start("udptest");
  TestSocket peer{SockAddr(std::string("127.0.0.1:0"))};
  ASSERT_TRUE(peer.sendTo(local, "hello"));
  ASSERT_TRUE(peer.sendTo(local, "longer than eight"));
  ASSERT_TRUE(got.waitFor(2));
  server.stop();
  EXPECT_FALSE(server.isRunning());
  // "longer than eight" has 17 bytes: the first 8 arrive, and the rest is dropped instead of
  // coming as a third entry.
  EXPECT_EQ(got.data, (std::vector<std::string>{"hello", "longer t"})) << "cut to the buffer size";
  EXPECT_EQ(got.from[0].toString(), peer.address().toString());
}

TEST(UdpServer, UnixDatagrams) {
  // Made before the server, so it outlives the server's thread.
  Received got;
  velomar::test::TempDir dir("udp");
  const SockAddr at(std::string("unix://" + dir.file("srv")));
  UdpServer server(at, 1024);
  ASSERT_NE(server.getSocket(), -1);
  got.attach(server);
  server.start("udptest");
  // The client sends to the very path the server bound.
  UdpClient client(at);
  EXPECT_EQ(client.send(std::string("ping")), 5);
  ASSERT_TRUE(got.waitFor(1));
  EXPECT_EQ(got.data[0], std::string("ping\0", 5));
}

TEST(UdpServer, FailedBindStillIdles) {
  // Made before the server, so it outlives the server's thread.
  Received got;
  GlobalCapture capture;
  device_test::traceVncommon();
  // Not an address of this host.
  UdpServer server(SockAddr(std::string("192.0.2.1:9")), 64);
  // A failed bind leaves no socket, but the server can still be started and its loop then does
  // only the idle work.
  EXPECT_EQ(server.getSocket(), -1);
  EXPECT_EQ(countPrefix(capture.lines, "UdpServer failed to bind socket"), 1);
  got.attach(server);
  ManualClock clock;
  ScopedClock installed(clock);
  server.start("udptest");
  ASSERT_TRUE(eventuallyUdp([&] { return clock.waits() >= 1; }));  // the loop keeps time
  // Each second is reached in steps of 999999 and 1 microseconds, and the idle count must equal
  // the seconds passed.
  for (int second = 1; second <= 2; ++second) {
    clock.advance(999999);
    clock.advance(1);
    EXPECT_TRUE(eventuallyUdp([&] { return got.idles.load() == second; })) << second;
  }
  // Half a second more must not bring a third idle call, which the count after the stop confirms.
  clock.advance(500000);
  EXPECT_TRUE(server.isRunning());
  server.stop();
  EXPECT_EQ(got.idles.load(), 2);
}

TEST(UdpServer, IdleKeepsItsPaceUnderSteadyData) {
  // Made before the server, so it outlives the server's thread.
  Received got;
  UdpServer server(SockAddr(std::string("127.0.0.1:0")), 64);
  SockAddr local;
  socklen_t len = sizeof(sockaddr_storage);
  ASSERT_EQ(::getsockname(server.getSocket(), local.getSA(), &len), 0);
  got.attach(server);
  ManualClock clock;
  ScopedClock installed(clock);
  server.start("udptest");
  ASSERT_TRUE(eventuallyUdp([&] { return clock.waits() >= 1; }));
  TestSocket peer{SockAddr(std::string("127.0.0.1:0"))};
  // A datagram every 50 ms for 2.3 s: the idle work still comes each second.
  for (size_t n = 1; n <= 46; ++n) {
    ASSERT_TRUE(peer.sendTo(local, "d"));
    // Waiting for each datagram before moving the clock keeps the loop in step with it.
    ASSERT_TRUE(got.waitFor(n));
    clock.advance(50000);
  }
  server.stop();
  // 46 steps of 50000 microseconds make 2.3 seconds, so two idle calls. If each datagram restarted
  // the wait, the count would be 0.
  EXPECT_EQ(got.idles.load(), 2);
}

TEST(UdpServer, StartTwiceAndMissingHandlers) {
  GlobalCapture capture;
  device_test::traceVncommon();
  UdpServer server(SockAddr(std::string("127.0.0.1:0")), 64);
  SockAddr local;
  socklen_t len = sizeof(sockaddr_storage);
  ASSERT_EQ(::getsockname(server.getSocket(), local.getSA(), &len), 0);
  ManualClock clock;
  ScopedClock installed(clock);
  server.start("udptest");
  // The second start only logs that the server is running; the single exit line checked at the end
  // shows that no second thread was made.
  server.start("udptest");
  // The count of waits on the clock tells how far the loop has come: one when it first waits, two
  // after the datagram, three after the idle work.
  ASSERT_TRUE(eventuallyUdp([&] { return clock.waits() >= 1; }));
  TestSocket peer{SockAddr(std::string("127.0.0.1:0"))};
  ASSERT_TRUE(peer.sendTo(local, "x"));
  // The datagram is taken before the second passes: a stop could otherwise
  // end the loop before it reads it.
  ASSERT_TRUE(eventuallyUdp([&] { return clock.waits() >= 2; }));
  clock.advance(1000000);  // the idle work
  ASSERT_TRUE(eventuallyUdp([&] { return clock.waits() >= 3; }));
  server.stop();
  // The lines are read only once the server's thread, which logs too, is gone.
  EXPECT_EQ(countPrefix(capture.lines, "UDP server already running"), 1);
  EXPECT_EQ(countPrefix(capture.lines, "UdpServer: Must override handleData or set data handler"), 1);
  EXPECT_GE(countPrefix(capture.lines, "UdpServer: Must override idle or set idle handler"), 1);
  EXPECT_EQ(countPrefix(capture.lines, "UDP Server thread is exiting"), 1);
}

TEST(UdpServer, StopRightAfterStartAndRestart) {
  // Made before the server, so it outlives the server's thread.
  Received got;
  UdpServer server(SockAddr(std::string("127.0.0.1:0")), 64);
  got.attach(server);
  // A stop may come before the new thread has reached its loop; it must still end it and leave the
  // server able to start again.
  for (int i = 0; i < 3; ++i) {
    server.start("udptest");
    server.stop();
    EXPECT_FALSE(server.isRunning());
  }
  // runBlocking() runs the loop on the calling thread, so it gets a thread of its own here; the
  // join returns only if stop() ended that loop.
  std::thread blocking([&] { server.runBlocking(); });
  ASSERT_TRUE(eventuallyUdp([&] { return server.isRunning(); }));
  server.stop();
  blocking.join();
  EXPECT_FALSE(server.isRunning());
}

}  // namespace
