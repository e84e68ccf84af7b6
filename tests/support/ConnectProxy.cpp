/*
 * Accepts connections on one thread and serves each on a thread of its own, which reads the
 * request head, connects to the named target and relays bytes. The mutex guards the targets and
 * the lists of descriptors and threads. Descriptors are only shut down while threads run; the
 * destructor closes them after every join, so no number is reused under a running thread.
 */
#include "ConnectProxy.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "LoopbackTls.h"

namespace velomar::test {

namespace {

constexpr size_t kMaxHead = 8192;

// Copies both ways until either side ends.
void relay(int a, int b) {
  // A hangup or error also sets revents, so recv then reports it and ends the relay in both
  // directions.
  char buffer[16384];
  for (;;) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) return;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::recv(fds[i].fd, buffer, sizeof(buffer), 0);
      if (n <= 0 || !sendAll(fds[1 - i].fd, buffer, static_cast<size_t>(n))) return;
    }
  }
}

}  // namespace

ConnectProxy::ConnectProxy(const std::string& address) {
  listen_ = listenTcp("connect proxy", address, 0, stop_, &port_);
  acceptor_ = std::thread([this] {
    acceptUntilStopped(listen_, stop_[0], [this](int fd) {
      std::lock_guard<std::mutex> lock(mutex_);
      open_.push_back(fd);
      threads_.emplace_back([this, fd] { serve(fd); });
    });
  });
}

ConnectProxy::~ConnectProxy() {
  if (::write(stop_[1], "x", 1) < 0) {
  }
  // The acceptor goes first, so threads_ can no longer grow. Shutting the sockets down then wakes
  // threads blocked on them, and the joins run without the mutex, which serve also takes.
  acceptor_.join();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  for (int fd : open_) ::close(fd);
  ::close(stop_[0]);
  ::close(stop_[1]);
  ::close(listen_);
}

std::vector<std::string> ConnectProxy::targets() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return targets_;
}

void ConnectProxy::serve(int client) {
  std::string head;
  char ch;
  // One byte at a time, so nothing sent after the blank line is taken from the tunnel.
  while (head.size() < kMaxHead && head.find("\r\n\r\n") == std::string::npos) {
    if (::recv(client, &ch, 1, 0) != 1) return;
    head.push_back(ch);
  }
  const size_t space = head.find(' ', 8);
  const size_t colon = head.rfind(':', space);
  if (head.rfind("CONNECT ", 0) != 0 || space == std::string::npos || colon == std::string::npos ||
      colon < 8) {
    const char refusal[] = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n";
    sendAll(client, refusal, sizeof(refusal) - 1);
    ::shutdown(client, SHUT_RDWR);
    return;
  }
  const std::string target = head.substr(8, space - 8);
  {
    // Recorded before connecting, so unreachable targets are listed too.
    std::lock_guard<std::mutex> lock(mutex_);
    targets_.push_back(target);
  }
  const int upstream = connectTcp(head.substr(8, colon - 8), std::atoi(head.c_str() + colon + 1));
  if (upstream < 0) {
    const char failure[] = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
    sendAll(client, failure, sizeof(failure) - 1);
    ::shutdown(client, SHUT_RDWR);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    open_.push_back(upstream);
  }
  const char established[] = "HTTP/1.1 200 Connection established\r\n\r\n";
  if (sendAll(client, established, sizeof(established) - 1)) relay(client, upstream);
  ::shutdown(client, SHUT_RDWR);
  ::shutdown(upstream, SHUT_RDWR);
}

}  // namespace velomar::test
