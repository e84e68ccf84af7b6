// A small HTTP(S) server for tests: 127.0.0.1 on a free port (or a unix
// socket), in the network namespace of the thread that makes it; with TLS
// it presents a certificate for "localhost" and 127.0.0.1 issued by a CA of
// its own, both made when it starts. Each connection gets one answer: the
// status, headers and body chosen for the request's path (404 without a
// body for others), raw bytes, or silence until the server stops; then the
// connection closes. A request body is read by its Content-Length, after a
// "100 Continue" when the client expects one.
#pragma once

#include <functional>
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
    std::string body;
    std::string clientSubject;  // of the client certificate, when one was sent
  };

  struct Options {
    bool tls = true;
    std::string unixPath;  // listen on this unix socket instead of TCP
    // PEM authorities that must have issued a client certificate; empty:
    // none is asked for.
    std::vector<std::string> clientCas{};
  };

  HttpsTestServer();
  explicit HttpsTestServer(const Options& options);
  ~HttpsTestServer();
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  int port() const { return port_; }
  void setStatus(const std::string& path, int code);
  // Headers are whole lines without their line end ("Location: ...").
  void setReply(const std::string& path, int code, const std::string& body,
                const std::vector<std::string>& headers = {});
  // Sends exactly these bytes as the answer; with `thenSilent` the
  // connection then stays open until the server stops.
  void setRawReply(const std::string& path, const std::string& bytes, bool thenSilent = false);
  // Never answers; the connection stays open until the server stops.
  void setSilent(const std::string& path);
  // The issuing CA's certificate (PEM).
  const std::string& caPem() const { return caPem_; }
  // Inside a private mount namespace only: makes the CA the one that
  // "/etc/ssl/certs" trusts, for the tools that verify the server.
  void trustInPrivateMounts() const;
  std::vector<Request> requests() const;
  // Answers requests before the fixed replies: a handler that sets `code`
  // (from 0) chooses the status and body; one that leaves it 0 passes.
  using Handler = std::function<void(const Request&, int& code, std::string& body)>;
  void setHandler(Handler handler);

 private:
  void run();
  void trustClientCas();
  void serve(int fd);
  void serveTls(int fd);
  void answer(const std::function<int(char*, int)>& in, const std::function<bool(const std::string&)>& out,
              Request request);

  struct Reply {
    int code = 404;
    std::string body;
    std::vector<std::string> headers;
    std::string raw;
    bool silent = false;
  };

  Options options_;
  SSL_CTX* ctx_ = nullptr;
  std::string caPem_;
  int listen_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  mutable std::mutex mutex_;
  std::map<std::string, Reply> replies_;
  std::vector<Request> requests_;
  Handler handler_;
  std::thread thread_;
};

}  // namespace velomar::test
