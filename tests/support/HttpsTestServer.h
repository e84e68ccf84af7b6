// A small HTTPS server for tests: 127.0.0.1 on a free port, in the network
// namespace of the thread that makes it, with a self-signed certificate made
// when it starts. Each connection gets one answer: the status chosen for the
// request's path (404 for others), no body, then the connection closes.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

namespace velomar::test {

class HttpsTestServer {
 public:
  struct Request {
    std::string method;
    std::string path;
    std::string head;  // the request line and headers as received
  };

  HttpsTestServer();
  ~HttpsTestServer();
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  int port() const { return port_; }
  void setStatus(const std::string& path, int code);
  std::vector<Request> requests() const;

 private:
  void run();
  void serve(int fd);

  SSL_CTX* ctx_ = nullptr;
  int listen_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  mutable std::mutex mutex_;
  std::map<std::string, int> status_;
  std::vector<Request> requests_;
  std::thread thread_;
};

}  // namespace velomar::test
