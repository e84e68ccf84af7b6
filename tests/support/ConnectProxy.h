// An HTTP proxy for tests that takes CONNECT only: each request names its
// target ("address:port", an IPv4 address), which is recorded, reached over
// TCP and relayed byte for byte until either side closes.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velomar::test {

class ConnectProxy {
 public:
  explicit ConnectProxy(const std::string& address = "127.0.0.1");
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  int port() const { return port_; }
  // The targets of the CONNECT requests so far, in order.
  std::vector<std::string> targets() const;

 private:
  void serve(int client);

  int listen_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  mutable std::mutex mutex_;
  std::vector<std::string> targets_;
  std::vector<int> open_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace velomar::test
