#include "vantor-common/qvl-basic/rpc/UdpServer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "vantor-common/qvl-basic/os/OSUtils.h"
#include "vantor-common/qvl-basic/rpc/RpcLog.h"
#include "vantor-common/qvl-basic/threads/ThreadUtils.h"
#include "vantor-common/qvl-basic/time/Clock.h"
#include "vantor-common/qvl-basic/time/timeutils.h"

namespace {
constexpr int64_t kIdleInterval = 1000000;  // microseconds
}  // namespace

UdpServer::UdpServer(const SockAddr& address, unsigned int size) : UdpBase(address), bufferSize(size) {
  if (fd != -1 && ::bind(fd, addr.getSA(), addr.getSAlen()) != 0) {
    QVL_LOG(qvl_rpc::logSource(), QVL_LOGLEVEL_ERROR, "UdpServer failed to bind socket").addSocketErrno();
    OSUtils::closesocket(fd);
    fd = -1;
  }
}

UdpServer::~UdpServer() {
  stop();
}

bool UdpServer::isRunning() {
  qvl::ScopedLock guard(lock);
  return running;
}

void UdpServer::start(const std::string& name) {
  qvl::ScopedLock guard(lock);
  threadName = name;
  if (running) {
    QVL_LOG(qvl_rpc::logSource(), QVL_LOGLEVEL_WARN, "UDP server already running");
    return;
  }
  if (thread.joinable()) return;
  // Claimed here, so a stop() right after start() cannot miss the loop.
  running = true;
  thread = std::thread(&UdpServer::receiveLoop, this, true);
}

void UdpServer::stop() {
  std::thread joining;
  {
    qvl::ScopedLock guard(lock);
    running = false;
    wake.notify();
    // A handler stopping its own server cannot join itself.
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) joining = std::move(thread);
  }
  if (joining.joinable()) joining.join();
}

void UdpServer::runBlocking() {
  receiveLoop(false);
}

void UdpServer::handleData(const char* data, unsigned int length, const SockAddr& from) {
  if (dataHandler) {
    dataHandler(data, length, from);
  } else {
    QVL_LOG(qvl_rpc::logSource(), QVL_LOGLEVEL_ERROR,
            "UdpServer: Must override handleData or set data handler");
  }
}

void UdpServer::idle() {
  if (idleHandler) {
    idleHandler();
  } else {
    QVL_LOG(qvl_rpc::logSource(), QVL_LOGLEVEL_ERROR, "UdpServer: Must override idle or set idle handler");
  }
}

void UdpServer::receiveLoop(bool claimed) {
  {
    qvl::ScopedLock guard(lock);
    if (!claimed) {
      if (running) return;
      running = true;
    }
    if (thread.get_id() == std::this_thread::get_id()) thread_setname(threadName.c_str());
  }
  std::vector<char> buffer(bufferSize);
  // A wake-up left from an earlier stop() is spent; the running flag,
  // read after this, decides.
  wake.drain();
  int64_t lastIdle = get_monotonic_time();
  while (isRunning()) {
    const int64_t left = lastIdle + kIdleInterval - get_monotonic_time();
    // A negative descriptor is ignored by poll: without a socket the loop
    // only keeps time.
    pollfd p[2] = {{fd, POLLIN, 0}, {wake.fd(), POLLIN, 0}};
    const int ready = qvl::waitReadable(p, lastIdle + kIdleInterval);
    if (ready < 0) {
      if (errno != EINTR) {
        QVL_LOG(qvl_rpc::logSource(), QVL_LOGLEVEL_ERROR, "UdpServer select() returned error")
            .addInt("sock_fd", fd)
            .addInt("timeout.tv_sec", left / 1000000)
            .addInt("timeout.tv_usec", left % 1000000)
            .addSocketErrno();
      }
      continue;
    }
    // Any event is read: a pending socket error is cleared by the read.
    const bool gotData = p[0].revents != 0;
    if (gotData) {
      SockAddr from;
      socklen_t fromLen = sizeof(sockaddr_storage);
      const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), 0, from.getSA(), &fromLen);
      if (n > 0) handleData(buffer.data(), static_cast<unsigned int>(n), from);
    }
    const int64_t now = get_monotonic_time();
    // Data or a wake-up before the second is up: no idle work yet.
    if (now - lastIdle < kIdleInterval) continue;
    lastIdle = now;
    idle();
  }
  {
    qvl::ScopedLock guard(lock);
    running = false;
  }
  QVL_LOG(qvl_rpc::logSource(), QVL_LOGLEVEL_DEBUG, "UDP Server thread is exiting");
}
