// The websocket proxy under sessions that misbehave: a local client that
// stops reading while its relay streams, and relays that vanish while the
// manager sets and clears "relay_wss". The relay carries each session to a
// TCP server of the test's own that streams or echoes; all of it inside a
// namespace of the test's own.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "map2/features/WebsocketMapProxyFeature.h"
#include "map2/features/WsProxyTestSupport.h"
#include "support/Background.h"
#include "support/ManualClock.h"
#include "support/Netns.h"
#include "support/Root.h"
#include "support/WsRelayServer.h"
#include "vantor-common/conn/M2Utils.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/linux/LinuxNamespaces.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"

namespace {

using namespace std::chrono_literals;
using StallImpl = WebsocketMapProxyFeaturePluggableImpl;
using velomar::test::eventually;
using velomar::test::waitFor;

// A TCP server on 127.0.0.1: a connection whose first byte is 'S' gets an
// endless stream (byte i is i % 251), any other is echoed from its second
// byte on.
class StreamServerWsStall {
 public:
  StreamServerWsStall() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || ::listen(listen_, 16) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
      throw std::runtime_error("stream server");
    port_ = ntohs(sa.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~StreamServerWsStall() {
    stop_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
    }
    acceptor_.join();
    for (std::thread& t : threads_) t.join();
    for (int fd : conns_) ::close(fd);
    ::close(listen_);
  }
  int port() const { return port_; }
  // Bytes the streaming connections have handed to their sockets.
  size_t streamed() const { return streamed_.load(); }

 private:
  void acceptLoop() {
    while (!stop_) {
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) break;
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) {
        ::close(fd);
        break;
      }
      conns_.push_back(fd);
      threads_.emplace_back([this, fd] { serve(fd); });
    }
  }
  void serve(int fd) {
    char first = 0;
    if (::recv(fd, &first, 1, 0) != 1) return;
    if (first == 'S') {
      // Byte i of the stream is i % 251: a reader sees any loss or reordering.
      std::string chunk(251 * 256, '\0');
      for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i % 251);
      size_t at = 0;
      for (ssize_t n; !stop_ && (n = ::send(fd, chunk.data() + at, chunk.size() - at, MSG_NOSIGNAL)) > 0;) {
        streamed_ += static_cast<size_t>(n);
        at = (at + static_cast<size_t>(n)) % chunk.size();
      }
      return;
    }
    char buffer[4096];
    for (ssize_t n; !stop_ && (n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0;)
      if (::send(fd, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
  }

  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> streamed_{0};
  std::mutex mutex_;
  std::vector<int> conns_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// CPU seconds the proxy's service thread ("wsmapproxy") has used; 0 while
// there is none.
double serviceThreadCpuWsStall() {
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  double seconds = 0;
  for (dirent* e; (e = ::readdir(tasks)) != nullptr;) {
    const std::string dir = std::string("/proc/self/task/") + e->d_name;
    std::string comm;
    std::getline(std::ifstream(dir + "/comm"), comm);
    if (comm != "wsmapproxy") continue;
    std::string stat;
    std::getline(std::ifstream(dir + "/stat"), stat);
    // Fields after the name: state is the 3rd, utime and stime the 14th and 15th.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
      if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    seconds += static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  ::closedir(tasks);
  return seconds;
}

class WsProxyStall : public wsproxytest::ProxyInNamespace {
 protected:
  void SetUp() override {
    VELOMAR_REQUIRE_ROOT();
    enterNamespace("wss");
    // Small socket buffers: what the kernel holds between the server and
    // the client stays small beside what the proxy would take.
    ASSERT_TRUE(ns->exec({"sysctl", "-qw", "net.ipv4.tcp_rmem=4096 16384 65536",
                          "net.ipv4.tcp_wmem=4096 16384 65536"})
                    .ok());
    server = std::make_unique<StreamServerWsStall>();
    relay = makeRelay(server->port(), frameSize, shortFrameAfter, holdFirstFrameAfter);
    env.resolve = [](const std::string& name, std::vector<IPAddress>& out, unsigned short, const std::string&,
                     const IPAddress*) {
      out.clear();
      if (name != "relay.test") return false;
      out.emplace_back("127.0.0.1");
      return true;
    };
    env.setting = [](const char*) { return std::string(); };
    env.isRelay = [] { return false; };
    makeProxy(env);
  }
  // The stream server goes after the relay that forwards to it.
  void TearDown() override {
    stopProxyAndRelay();
    server.reset();
    leaveNamespace();
  }

  // Sends `text` after an 'E' and reads it back (10 s at most).
  static std::string echo(int fd, const std::string& text) {
    const std::string out = "E" + text;
    if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) return {};
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::string back;
    char buffer[256];
    while (back.size() < text.size()) {
      const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      back.append(buffer, static_cast<size_t>(n));
    }
    return back;
  }
  static void relayWss(StallImpl& to, const std::string& url) {
    JsonHash data;
    data.add("relay_wss", url);
    to.m2Updated(M2Utils::makePeerAttributesChannel(7), &data);
  }
  void relayWss(const std::string& url) { relayWss(*proxy, url); }

  StallImpl::Environment env;

  std::unique_ptr<StreamServerWsStall> server;
  // The relay's frames towards the proxy (0: as its reads bring them).
  size_t frameSize = 0;
  std::chrono::milliseconds shortFrameAfter{20};
  size_t holdFirstFrameAfter = 0;
};

// A client that sends one byte and never reads while its relay streams:
// its session pauses the relay and the service thread idles instead of
// taking the stream into the library's buffer; another client is served
// meanwhile, and the stop ends the thread.
TEST_F(WsProxyStall, AClientThatDoesNotReadPausesOnlyItsOwnSession) {
  proxy->addProxyAddress(relayUrl());
  ASSERT_TRUE(eventually([&] { return proxy->boundPort() != 0; }));
  const int slow = connectLocal();
  ASSERT_EQ(::send(slow, "S", 1, 0), 1);
  ASSERT_TRUE(eventually([&] { return proxy->queuePeaks().second >= StallImpl::Session::kQueueLimit; }))
      << "the stream fills the queue towards the client";

  // Paused, the whole path holds a few socket buffers and one queue. A
  // loop that keeps writing into the library's buffer takes the stream on
  // and a core with it; either ends the wait at once.
  constexpr size_t kHeld = 8 * 1024 * 1024;
  const size_t streamedBefore = server->streamed();
  const double cpuBefore = serviceThreadCpuWsStall();
  const bool runaway = waitFor(
      [&] {
        return server->streamed() > streamedBefore + kHeld || serviceThreadCpuWsStall() - cpuBefore > 1.5;
      },
      3s);
  EXPECT_FALSE(runaway) << "streamed " << server->streamed() - streamedBefore
                        << " bytes more, service thread used " << serviceThreadCpuWsStall() - cpuBefore
                        << " s of CPU";

  const int other = connectLocal();
  EXPECT_EQ(echo(other, "still served"), "still served");
  ::close(other);

  auto stopped = std::async(std::launch::async, [&] { proxy->stop(); });
  EXPECT_EQ(stopped.wait_for(30s), std::future_status::ready) << "the stop ends the service thread";
  stopped.wait();
  EXPECT_FALSE(proxy->isRunning());
  ::close(slow);
}

// The manager sets a peer's "relay_wss" and clears it again while the relay
// goes away under sessions in every stage; each clear stops the service.
TEST_F(WsProxyStall, RelayWssSetAndClearedWhileTheRelayVanishes) {
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    if (!relay) relay = makeRelay(server->port());
    relayWss(relayUrl());
    ASSERT_TRUE(eventually([&] { return proxy->boundPort() != 0; }));
    std::vector<int> clients;
    for (int i = 0; i < 3; ++i) clients.push_back(connectLocal());
    // Some rounds with sessions established, some while they connect.
    if (round % 2 == 1) EXPECT_EQ(echo(clients[0], "up"), "up");
    for (int fd : clients) (void)!::send(fd, "Ex", 2, MSG_NOSIGNAL);
    relay.reset();
    if (round % 3 == 0) std::this_thread::yield();
    relayWss("");
    EXPECT_FALSE(proxy->isRunning());
    EXPECT_EQ(proxy->boundPort(), 0);
    for (int fd : clients) ::close(fd);
  }
}

// Two devices' proxies (in one process here) through a few hundred
// rounds: the relay up, each peer's "relay_wss" set, a streaming client on
// each proxy, the relay killed, and "relay_wss" cleared at once, a moment
// later or once the sessions have seen the relay go.
TEST_F(WsProxyStall, TwoProxiesOutliveRoundsOfRelaysThatVanish) {
  auto other = std::make_unique<StallImpl>();
  other->setEnvironment(env);
  other->setListenPort(0);
  constexpr int kRounds = 300;
  const auto until = std::chrono::steady_clock::now() + 100s;
  int round = 0;
  for (; round < kRounds && std::chrono::steady_clock::now() < until; ++round) {
    SCOPED_TRACE(round);
    relay = makeRelay(server->port(), 4096);
    relayWss(relayUrl());
    relayWss(*other, relayUrl());
    ASSERT_TRUE(eventually([&] { return proxy->boundPort() != 0 && other->boundPort() != 0; }));
    const int clients[] = {connectLocal(), [&] {
                             const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                             sockaddr_in sa{};
                             sa.sin_family = AF_INET;
                             sa.sin_port = htons(static_cast<uint16_t>(other->boundPort()));
                             sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                             EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
                             return fd;
                           }()};
    for (int fd : clients) (void)!::send(fd, "S", 1, MSG_NOSIGNAL);
    // Most rounds with both sessions streaming, some while they connect.
    if (round % 4 != 3) waitFor([&] { return relay->forwarded() >= 2; }, 2s);
    relay.reset();
    const auto delay = round % 10 == 9 ? 1000ms : round % 3 == 1 ? 200ms : round % 3 == 2 ? 5ms : 0ms;
    std::this_thread::sleep_for(delay);
    relayWss("");
    relayWss(*other, "");
    EXPECT_FALSE(proxy->isRunning());
    EXPECT_FALSE(other->isRunning());
    // Left in the destroyed context's timer list, the next start would
    // unlink it from freed memory.
    EXPECT_TRUE(proxy->heartbeatDetached());
    EXPECT_TRUE(other->heartbeatDetached());
    for (int fd : clients) ::close(fd);
    if (HasFailure()) break;
  }
  EXPECT_GE(round, 100) << "rounds done in the time given";
  std::cout << "rounds: " << round << "\n";
  other.reset();
}

// The relay's stream in frames at, above and far above the library's
// receive buffer: a session paused part-way through a frame neither spins
// nor loses its place once its client reads again.
class WsProxyStallFrames : public WsProxyStall, public ::testing::WithParamInterface<size_t> {
 protected:
  void SetUp() override {
    frameSize = GetParam();
    WsProxyStall::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    proxy->addProxyAddress(relayUrl());
    ASSERT_TRUE(eventually([&] { return proxy->boundPort() != 0; }));
  }

  // Reads `want` bytes of a stream asked for on `fd`, `chunk` at a time with
  // `pause` after each read; the count read in order before a wrong byte,
  // the end or 60 s.
  static size_t readStream(int fd, size_t want, size_t chunk, std::chrono::milliseconds pause) {
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    const auto until = std::chrono::steady_clock::now() + 60s;
    std::vector<uint8_t> buffer(chunk);
    size_t got = 0;
    while (got < want && std::chrono::steady_clock::now() < until) {
      const ssize_t n = ::recv(fd, buffer.data(), std::min(chunk, want - got), 0);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i, ++got)
        if (buffer[static_cast<size_t>(i)] != got % 251) return got;
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
    return got;
  }

  // The stop ends the service thread, whatever its sessions are doing.
  void expectStopEnds() {
    auto stopped = std::async(std::launch::async, [&] { proxy->stop(); });
    EXPECT_EQ(stopped.wait_for(30s), std::future_status::ready) << "the stop ends the service thread";
    stopped.wait();
    EXPECT_FALSE(proxy->isRunning());
  }
};

TEST_P(WsProxyStallFrames, AReadingClientGetsTheWholeStream) {
  constexpr size_t kWant = 50u << 20;
  const int fd = connectLocal();
  ASSERT_EQ(::send(fd, "S", 1, 0), 1);
  EXPECT_EQ(readStream(fd, kWant, 256 * 1024, 0ms), kWant);
  // Inside a frame the queue grows by what comes faster than the client
  // takes it: a session writing all its socket takes stays well below the
  // frame (a half or less), one writing a piece a wake-up holds three
  // quarters of it. With 8 MiB frames a loaded machine (two cores under
  // ThreadSanitizer) brings the first to two thirds: only the largest
  // frames tell the two apart.
  if (frameSize >= (32u << 20))
    EXPECT_LE(proxy->queuePeaks().second, StallImpl::Session::kQueueLimit + frameSize * 5 / 8);
  ::close(fd);
  expectStopEnds();
}

TEST_P(WsProxyStallFrames, ASlowReaderGetsTheStreamInOrder) {
  constexpr size_t kWant = 6u << 20;
  const int fd = connectLocal();
  ASSERT_EQ(::send(fd, "S", 1, 0), 1);
  // A few KiB at a time: its session pauses and resumes the relay often.
  EXPECT_EQ(readStream(fd, kWant, 3000, 1ms), kWant);
  ::close(fd);
  expectStopEnds();
}

// A client that does not read beside frames small beside the queue: its
// session pauses between frames and holds it, the others go on.
class WsProxyStallPausedFrames : public WsProxyStallFrames {};

TEST_P(WsProxyStallPausedFrames, AClientThatDoesNotReadHoldsLittleAndLeavesTheRestServed) {
  const int slow = connectLocal();
  ASSERT_EQ(::send(slow, "S", 1, 0), 1);
  ASSERT_TRUE(eventually([&] { return proxy->queuePeaks().second >= StallImpl::Session::kQueueLimit; }))
      << "the stream fills the queue towards the client";
  std::this_thread::sleep_for(300ms);
  const size_t streamedBefore = server->streamed();
  const double cpuBefore = serviceThreadCpuWsStall();
  std::this_thread::sleep_for(2s);
  EXPECT_LT(serviceThreadCpuWsStall() - cpuBefore, 0.3) << "the service thread idles while paused";
  EXPECT_LT(server->streamed() - streamedBefore, 4u << 20)
      << "the paused session takes no more of the stream";
  // The queue goes past its limit by at most the rest of one frame.
  EXPECT_LE(proxy->queuePeaks().second, StallImpl::Session::kQueueLimit + std::max<size_t>(frameSize, 16384));

  const int other = connectLocal();
  EXPECT_EQ(echo(other, "still served"), "still served");
  ::close(other);

  // Read again, the stream goes on where it paused.
  EXPECT_EQ(readStream(slow, 4u << 20, 65536, 0ms), 4u << 20);
  // Gone without reading the rest: its session ends and the thread idles.
  ::close(slow);
  std::this_thread::sleep_for(500ms);
  const double cpuAfter = serviceThreadCpuWsStall();
  std::this_thread::sleep_for(1s);
  EXPECT_LT(serviceThreadCpuWsStall() - cpuAfter, 0.3) << "the service thread idles once the client is gone";
  expectStopEnds();
}

// A client that never reads beside frames of many MiB: its session takes
// a frame's rest past the limit only while the client takes bytes, then
// ends, saying why; the others go on.
class WsProxyStallLargeFrames : public WsProxyStallFrames {
 protected:
  // Only whole frames while the stream flows, also on a loaded machine: a
  // short one would end with the session paused, not ended.
  void SetUp() override {
    shortFrameAfter = 1s;
    WsProxyStallFrames::SetUp();
  }
};

TEST_P(WsProxyStallLargeFrames, AClientThatNeverReadsEndsHoldingLittle) {
  GlobalCapture log;
  const int slow = connectLocal();
  ASSERT_EQ(::send(slow, "S", 1, 0), 1);
  ASSERT_TRUE(eventually([&] {
    const auto rows = proxy->sessionRows();
    return !rows.empty() && rows.back().closed_at != 0;
  })) << "the session ends";
  EXPECT_STREQ(proxy->sessionRows().back().state, "CLIENT STOPPED READING");
  const auto lines = log.snapshot();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const CapturedLine& line) {
    return line.level == QVL_LOGLEVEL_WARN &&
           line.content.find("local client stopped reading") != std::string::npos;
  })) << "a WARNING names the client that stopped reading";
  // What it held: the limit and what came while it took nothing.
  EXPECT_LE(proxy->queuePeaks().second,
            StallImpl::Session::kQueueLimit + StallImpl::Session::kStalledBytes + 65536);
  // Its relay connection gone, the stream stops and the thread idles.
  std::this_thread::sleep_for(300ms);
  const size_t streamedBefore = server->streamed();
  const double cpuBefore = serviceThreadCpuWsStall();
  std::this_thread::sleep_for(1s);
  EXPECT_LT(serviceThreadCpuWsStall() - cpuBefore, 0.3) << "the service thread idles";
  EXPECT_LT(server->streamed() - streamedBefore, 1u << 20) << "the stream stops";
  const int other = connectLocal();
  EXPECT_EQ(echo(other, "still served"), "still served");
  ::close(other);
  ::close(slow);
  expectStopEnds();
}

INSTANTIATE_TEST_SUITE_P(FrameSizes, WsProxyStallLargeFrames, ::testing::Values(8u << 20, 32u << 20),
                         [](const auto& info) { return std::to_string(info.param); });

// Clients that read a little of frames of many MiB and then leave their
// sockets open unread: each has read past its session's limit when it
// stops, so its session takes the whole frame and pauses the relay after
// it. Nothing arrives from then on: the clock ends them, and while it
// stands still, the proxy's bound for all sessions together the one
// holding most.
struct ReadThenStopCase {
  int clients;
  size_t frame;
  // Whether their frames together pass the common bound.
  bool pastTheCommonBound;
};

class WsProxyStallReadThenStop : public WsProxyStall, public ::testing::WithParamInterface<ReadThenStopCase> {
 protected:
  static constexpr size_t kHeld = 2u << 20;
  static constexpr size_t kRead = 256 * 1024;

  void SetUp() override {
    frameSize = GetParam().frame;
    // Whole frames only, also on a loaded machine.
    shortFrameAfter = 1s;
    holdFirstFrameAfter = kHeld;
    WsProxyStall::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    proxy->addProxyAddress(relayUrl());
    ASSERT_TRUE(eventually([&] { return proxy->boundPort() != 0; }));
  }

  static uint16_t localPort(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof(sa);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
  }
  // The session of the client on `port`, if it has one.
  std::optional<StallImpl::SessionQueues> sessionOf(uint16_t port) {
    for (const auto& q : proxy->sessionQueues())
      if (q.clientPort == port) return q;
    return std::nullopt;
  }
  size_t queuedFor(uint16_t port) {
    const auto q = sessionOf(port);
    return q ? q->toLocal : 0;
  }

  // A client whose first frame the relay holds after kHeld bytes: its
  // session is past its limit, with less than the 4 MiB unread that would
  // end it. It reads kRead, more than the socket buffers held, and stops
  // once its session has written the client 128 KiB of it (it counts as
  // reading); then the relay sends the frame's rest.
  void readThenStop(int fd) {
    const uint16_t port = localPort(fd);
    ASSERT_TRUE(eventually([&] { return relay->holding() == 1; })) << "the relay holds the frame";
    size_t before = 0;
    ASSERT_TRUE(eventually([&] {
      before = queuedFor(port);
      return before >= StallImpl::Session::kQueueLimit + 1024 * 1024;
    })) << "the session past its limit";
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::vector<char> buffer(kRead);
    for (size_t got = 0; got < kRead;) {
      const ssize_t n = ::recv(fd, buffer.data(), kRead - got, 0);
      ASSERT_GT(n, 0);
      got += static_cast<size_t>(n);
    }
    ASSERT_TRUE(eventually([&] { return queuedFor(port) <= before - 128 * 1024; }))
        << "the session writes to the client";
    relay->release();
    // The frame whole and the relay paused (or the session ended), and the
    // socket buffers full again: nothing moves until the client reads.
    auto last = std::chrono::steady_clock::now();
    size_t seen = 0;
    ASSERT_TRUE(eventually([&] {
      const auto q = sessionOf(port);
      if (!q) return true;
      const auto now = std::chrono::steady_clock::now();
      if (!q->relayPaused || q->toLocal != seen) {
        seen = q->toLocal;
        last = now;
      }
      return q->relayPaused && now - last >= 200ms;
    })) << "the session holds still";
    // Past the common bound the sessions holding more end, not this one.
    EXPECT_TRUE(sessionOf(port)) << "its session is alive";
  }

  velomar::test::ManualClock clock;
  velomar::test::ScopedClock scoped{clock};
};

TEST_P(WsProxyStallReadThenStop, TheClockEndsEachAndTheirMemoryComesBack) {
  GlobalCapture log;
  std::vector<int> clients;
  // One after the other, each while the others hold still.
  for (int i = 0; i < GetParam().clients; ++i) {
    SCOPED_TRACE(i);
    const int fd = connectLocal();
    clients.push_back(fd);
    ASSERT_EQ(::send(fd, "S", 1, 0), 1);
    ASSERT_NO_FATAL_FAILURE(readThenStop(fd));
  }
  auto rowsIn = [&](const char* state) {
    const auto rows = proxy->sessionRows();
    return static_cast<size_t>(std::count_if(
        rows.begin(), rows.end(), [&](const auto& row) { return std::string(row.state) == state; }));
  };
  // With the clock still, only the common bound ends a session; the others
  // hold their frames.
  const auto held = proxy->sessionQueues();
  EXPECT_EQ(held.size() + rowsIn("PROXY QUEUES FULL"), clients.size());
  for (const auto& q : held) EXPECT_GT(q.toLocal, StallImpl::Session::kQueueLimit + 512 * 1024);
  const size_t endedByTheBound = rowsIn("PROXY QUEUES FULL");
  EXPECT_EQ(endedByTheBound > 0, GetParam().pastTheCommonBound) << endedByTheBound << " sessions";

  // 5 s on, every session left ends, stopped reading, and frees its queue.
  clock.advance(StallImpl::Session::kStallMicros);
  EXPECT_TRUE(eventually([&] { return proxy->sessionQueues().empty(); })) << "every session ends";
  EXPECT_EQ(proxy->queuedAll(), 0u);
  EXPECT_LE(proxy->queuedAllPeak(), StallImpl::Session::kAllSessionsQueued + 65536);
  EXPECT_EQ(rowsIn("CLIENT STOPPED READING") + endedByTheBound, clients.size());
  const auto lines = log.snapshot();
  auto warnings = [&](const char* text) {
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const CapturedLine& line) {
      return line.level == QVL_LOGLEVEL_WARN && line.content.find(text) != std::string::npos;
    }));
  };
  EXPECT_EQ(warnings("local client stopped reading"), rowsIn("CLIENT STOPPED READING"));
  EXPECT_EQ(warnings("sessions queue past their common bound"), endedByTheBound);
  // Another client is served as before.
  const int other = connectLocal();
  EXPECT_EQ(echo(other, "still served"), "still served");
  ::close(other);
  for (int fd : clients) ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(FrameSizes, WsProxyStallReadThenStop,
                         ::testing::Values(ReadThenStopCase{1, 8u << 20, false},
                                           ReadThenStopCase{1, 32u << 20, false},
                                           ReadThenStopCase{8, 8u << 20, false},
                                           ReadThenStopCase{8, 32u << 20, true}),
                         [](const auto& info) {
                           return std::to_string(info.param.clients) + "x" + std::to_string(info.param.frame);
                         });

// Frames of many MiB (legal, if rare) too: a session takes each frame's
// rest past its queue's limit while its client reads, however slowly.
INSTANTIATE_TEST_SUITE_P(FrameSizes, WsProxyStallFrames,
                         ::testing::Values(4096, 16384, 65536, 8u << 20, 32u << 20),
                         [](const auto& info) { return std::to_string(info.param); });
INSTANTIATE_TEST_SUITE_P(FrameSizes, WsProxyStallPausedFrames, ::testing::Values(4096, 16384, 65536),
                         [](const auto& info) { return std::to_string(info.param); });

}  // namespace
