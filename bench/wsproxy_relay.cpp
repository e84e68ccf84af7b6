// The websocket proxy's relayed sessions: round trips of one message through
// the loopback listener, a TLS websocket and an echoing test relay, beside
// the same round trips over a plain loopback TCP echo in the same run. Small
// messages show the added latency, large ones the throughput.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "map2/features/WebsocketMapProxyFeature.h"
#include "support/WsRelayServer.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"

namespace {

using Impl = WebsocketMapProxyFeaturePluggableImpl;

int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

bool roundTrip(int fd, const std::string& out, std::string& in) {
  if (::send(fd, out.data(), out.size(), 0) != static_cast<ssize_t>(out.size())) return false;
  in.resize(out.size());
  size_t got = 0;
  while (got < in.size()) {
    const ssize_t n = ::recv(fd, in.data() + got, in.size() - got, 0);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// A loopback TCP echo: the baseline.
class TcpEcho {
 public:
  TcpEcho() {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    ::listen(listen_, 4);
    socklen_t len = sizeof(sa);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] {
      const int fd = ::accept(listen_, nullptr, nullptr);
      if (fd < 0) return;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      char buffer[65536];
      for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0 || ::send(fd, buffer, static_cast<size_t>(n), 0) != n) break;
      }
      ::close(fd);
    });
  }
  ~TcpEcho() {
    ::shutdown(listen_, SHUT_RDWR);
    ::close(listen_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  int listen_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// The proxy on a port of the system's choosing, relaying to an echoing
// relay on the loopback.
struct Proxied {
  Proxied() {
    BasicLog::set_emitter(new bench_support::Quiet);
    velomar::test::WsRelayServer::Options options;
    options.protocol = "MAP2";
    options.echo = true;
    relay = std::make_unique<velomar::test::WsRelayServer>(options);
    Impl::Environment env;
    env.resolve = [](const std::string& name, std::vector<IPAddress>& out, unsigned short, const std::string&,
                     const IPAddress*) {
      out.assign(1, IPAddress(name));
      return out[0].isValid();
    };
    env.setting = [](const char*) { return std::string(); };
    env.isRelay = [] { return false; };
    proxy.setEnvironment(env);
    proxy.setListenPort(0);
    proxy.addProxyAddress("wss://127.0.0.1:" + std::to_string(relay->port()));
    for (int i = 0; i < 2000 && proxy.boundPort() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~Proxied() { proxy.stop(); }
  std::unique_ptr<velomar::test::WsRelayServer> relay;
  Impl proxy;
};

void run(benchmark::State& state, int port) {
  const std::string out(static_cast<size_t>(state.range(0)), 'x');
  std::string in;
  const int fd = connectTo(port);
  if (fd < 0) {
    state.SkipWithError("cannot connect");
    return;
  }
  // The first round trip waits for the relay connection.
  if (!roundTrip(fd, out, in)) {
    ::close(fd);
    state.SkipWithError("no echo");
    return;
  }
  for (auto _ : state) {
    if (!roundTrip(fd, out, in)) {
      state.SkipWithError("echo lost");
      break;
    }
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * 2);
}

void BM_DirectLoopbackEcho(benchmark::State& state) {
  TcpEcho echo;
  run(state, echo.port());
}

void BM_ThroughWebsocketProxy(benchmark::State& state) {
  Proxied proxied;
  if (proxied.proxy.boundPort() == 0) {
    state.SkipWithError("proxy not listening");
    return;
  }
  run(state, proxied.proxy.boundPort());
}

// 64 bytes: the latency; 16 KiB: the throughput (the relay's frames stay
// below its message limit).
BENCHMARK(BM_DirectLoopbackEcho)->Arg(64)->Arg(16384)->UseRealTime();
BENCHMARK(BM_ThroughWebsocketProxy)->Arg(64)->Arg(16384)->UseRealTime();

}  // namespace
