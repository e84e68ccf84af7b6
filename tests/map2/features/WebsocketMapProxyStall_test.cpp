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

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "map2/features/WebsocketMapProxyFeature.h"
#include "map2/features/WsProxyTestSupport.h"
#include "support/Background.h"
#include "support/Netns.h"
#include "support/Root.h"
#include "support/WsRelayServer.h"
#include "vantor-common/conn/M2Utils.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/linux/LinuxNamespaces.h"

namespace {

using namespace std::chrono_literals;
using StallImpl = WebsocketMapProxyFeaturePluggableImpl;
using velomar::test::eventually;
using velomar::test::waitFor;

// A TCP server on 127.0.0.1: a connection whose first byte is 'S' gets an
// endless stream, any other is echoed from its second byte on.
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
      const std::string chunk(65536, 's');
      for (ssize_t n; !stop_ && (n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL)) > 0;)
        streamed_ += static_cast<size_t>(n);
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
    relay = makeRelay(server->port());
    StallImpl::Environment env;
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
  void relayWss(const std::string& url) {
    JsonHash data;
    data.add("relay_wss", url);
    proxy->m2Updated(M2Utils::makePeerAttributesChannel(7), &data);
  }

  std::unique_ptr<StreamServerWsStall> server;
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

}  // namespace
