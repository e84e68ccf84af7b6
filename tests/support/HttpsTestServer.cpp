#include "HttpsTestServer.h"

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "LoopbackTls.h"
#include "PrivateMounts.h"

namespace velomar::test {
namespace {

constexpr size_t kMaxHead = 16384;

const char* reason(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 302:
      return "Found";
    case 404:
      return "Not Found";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

}  // namespace

HttpsTestServer::HttpsTestServer() {
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (ctx_ == nullptr) throw std::runtime_error("https test server: no context");
  try {
    caPem_ = useIssuedCertificate(ctx_, {"Velomar test CA", "localhost", "DNS:localhost,IP:127.0.0.1"});
    listen_ = listenTcp("https test server", "127.0.0.1", 0, stop_, &port_);
  } catch (...) {
    SSL_CTX_free(ctx_);
    throw;
  }
  thread_ = std::thread([this] { run(); });
}

HttpsTestServer::~HttpsTestServer() {
  if (::write(stop_[1], "x", 1) < 0) {
  }
  thread_.join();
  ::close(stop_[0]);
  ::close(stop_[1]);
  ::close(listen_);
  SSL_CTX_free(ctx_);
}

void HttpsTestServer::setStatus(const std::string& path, int code) {
  setReply(path, code, "");
}

void HttpsTestServer::setReply(const std::string& path, int code, const std::string& body,
                               const std::vector<std::string>& headers) {
  std::lock_guard<std::mutex> lock(mutex_);
  replies_[path] = Reply{code, body, headers};
}

void HttpsTestServer::trustInPrivateMounts() const {
  const std::string certs = "/etc/ssl/certs";
  std::filesystem::create_directories(certs);
  writableOverlay(certs);
  // The bundle the tools read; the hashed folder holds nothing of ours.
  std::ofstream(certs + "/ca-certificates.crt", std::ios::trunc) << caPem_;
}

std::vector<HttpsTestServer::Request> HttpsTestServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void HttpsTestServer::run() {
  acceptUntilStopped(listen_, stop_[0], [this](int fd) {
    // A client that stops talking cannot hold the server for long.
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    serve(fd);
    ::close(fd);
  });
}

void HttpsTestServer::serve(int fd) {
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) != 1) {
    SSL_free(ssl);
    return;
  }
  std::string head;
  char buf[2048];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxHead) {
    const int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  Request request;
  request.head = head.substr(0, head.find("\r\n\r\n"));
  const size_t sp1 = head.find(' ');
  const size_t sp2 = sp1 == std::string::npos ? sp1 : head.find(' ', sp1 + 1);
  if (sp2 != std::string::npos) {
    request.method = head.substr(0, sp1);
    request.path = head.substr(sp1 + 1, sp2 - sp1 - 1);
  }
  Reply chosen;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = replies_.find(request.path);
    if (it != replies_.end()) chosen = it->second;
    requests_.push_back(request);
  }
  std::string reply = "HTTP/1.1 " + std::to_string(chosen.code) + " " + reason(chosen.code) + "\r\n";
  for (const auto& header : chosen.headers) reply += header + "\r\n";
  reply += "Content-Length: " + std::to_string(chosen.body.size()) + "\r\nConnection: close\r\n\r\n";
  if (request.method != "HEAD") reply += chosen.body;
  SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
  SSL_shutdown(ssl);
  SSL_free(ssl);
}

}  // namespace velomar::test
