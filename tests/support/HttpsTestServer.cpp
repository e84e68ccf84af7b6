/*
 * Runs a one-thread HTTP or HTTPS server whose answers the test scripts by path. The constructor
 * prepares the certificate and the listening socket, then starts the thread, which accepts
 * connections and serves them one after another. serve() and serveTls() wrap the connection in a
 * read and a write function, so that answer() can parse the request, record it and reply without
 * knowing the transport. Replies, recorded requests and the handler are shared with the test's
 * thread under mutex_. The stop pipe ends both the accept loop and a reply that is being held
 * silent.
 */
#include "HttpsTestServer.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "LoopbackTls.h"
#include "PrivateMounts.h"

namespace velomar::test {
namespace {

// Bounds the wait for the blank line that ends the headers. It is checked before each read, so the
// buffer can pass it by less than one 2048-byte read.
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

std::string lowered(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Expects the head already lowercased. The leading line end in the search keeps it from matching
// inside another header's name or value. A missing header or one without digits gives 0, so no
// body is awaited.
size_t contentLength(const std::string& lowerHead) {
  const std::string name = "\r\ncontent-length:";
  const size_t at = lowerHead.find(name);
  if (at == std::string::npos) return 0;
  return static_cast<size_t>(std::strtoull(lowerHead.c_str() + at + name.size(), nullptr, 10));
}

}  // namespace

HttpsTestServer::HttpsTestServer() : HttpsTestServer(Options{}) {}

HttpsTestServer::HttpsTestServer(const Options& options) : options_(options) {
  try {
    if (options_.tls) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      if (ctx_ == nullptr) throw std::runtime_error("https test server: no context");
      caPem_ = useIssuedCertificate(ctx_, {"Velomar test CA", "localhost", "DNS:localhost,IP:127.0.0.1"});
      if (!options_.clientCas.empty()) trustClientCas();
    }
    listen_ = options_.unixPath.empty() ? listenTcp("https test server", "127.0.0.1", 0, stop_, &port_)
                                        : listenUnix("http test server", options_.unixPath, stop_);
  } catch (...) {
    // The destructor does not run for a constructor that throws, so the context is freed here;
    // freeing null is harmless when TLS is off.
    SSL_CTX_free(ctx_);
    throw;
  }
  // Started last, because the thread uses the context, the socket and the stop pipe at once.
  thread_ = std::thread([this] { run(); });
}

// Adds each authority to the context's store and makes a client certificate mandatory: a client
// that sends none, or one from another issuer, fails the handshake. On a throw the constructor
// frees the context.
void HttpsTestServer::trustClientCas() {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx_);
  for (const std::string& pem : options_.clientCas) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (cert == nullptr || X509_STORE_add_cert(store, cert) != 1) {
      X509_free(cert);
      throw std::runtime_error("https test server: bad client CA");
    }
    // The store holds its own reference, so this one is released on success too.
    X509_free(cert);
  }
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
}

HttpsTestServer::~HttpsTestServer() {
  // The byte is never read, so the pipe stays readable: it first releases a silent reply waiting
  // in answer(), then the accept loop that called it. The descriptors may be closed only after the
  // join, while nothing polls them.
  if (::write(stop_[1], "x", 1) < 0) {
  }
  thread_.join();
  ::close(stop_[0]);
  ::close(stop_[1]);
  ::close(listen_);
  if (!options_.unixPath.empty()) ::unlink(options_.unixPath.c_str());
  SSL_CTX_free(ctx_);
}

void HttpsTestServer::setStatus(const std::string& path, int code) {
  setReply(path, code, "");
}

// The path is compared whole, query string included, so "/a?x=1" needs its own entry. A later call
// for the same path replaces the earlier reply of whatever kind.
void HttpsTestServer::setReply(const std::string& path, int code, const std::string& body,
                               const std::vector<std::string>& headers) {
  std::lock_guard<std::mutex> lock(mutex_);
  replies_[path] = Reply{code, body, headers, "", false};
}

void HttpsTestServer::setRawReply(const std::string& path, const std::string& bytes, bool thenSilent) {
  std::lock_guard<std::mutex> lock(mutex_);
  replies_[path] = Reply{0, "", {}, bytes, thenSilent};
}

void HttpsTestServer::setSilent(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  replies_[path] = Reply{0, "", {}, "", true};
}

// Reads caPem_ without the lock, as it is written only in the constructor. Truncating the bundle
// leaves this CA as its sole entry.
void HttpsTestServer::trustInPrivateMounts() const {
  const std::string certs = "/etc/ssl/certs";
  std::filesystem::create_directories(certs);
  writableOverlay(certs);
  // The bundle the tools read; the hashed folder holds nothing of ours.
  std::ofstream(certs + "/ca-certificates.crt", std::ios::trunc) << caPem_;
}

// The handler is called with mutex_ held, so it must not call requests() or a setter of this
// server.
void HttpsTestServer::setHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handler_ = std::move(handler);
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

// A null context means plain HTTP. The write function reports success only when one call took all
// the bytes.
void HttpsTestServer::serve(int fd) {
  if (ctx_ != nullptr) {
    serveTls(fd);
    return;
  }
  answer([fd](char* buf, int size) { return static_cast<int>(::read(fd, buf, static_cast<size_t>(size))); },
         [fd](const std::string& bytes) {
           return ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
         },
         Request{});
}

void HttpsTestServer::serveTls(int fd) {
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, fd);
  // A failed handshake, such as a client that rejects the certificate, ends here and leaves no
  // entry in requests().
  if (SSL_accept(ssl) != 1) {
    SSL_free(ssl);
    return;
  }
  Request request;
  // This call returns a reference of our own that must be freed. The subject comes in the one-line
  // form "/CN=name", cut to fit the buffer.
  if (X509* peer = SSL_get1_peer_certificate(ssl)) {
    char subject[512];
    X509_NAME_oneline(X509_get_subject_name(peer), subject, sizeof subject);
    request.clientSubject = subject;
    X509_free(peer);
  }
  answer([ssl](char* buf, int size) { return SSL_read(ssl, buf, size); },
         [ssl](const std::string& bytes) {
           return SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) ==
                  static_cast<int>(bytes.size());
         },
         std::move(request));
  SSL_shutdown(ssl);
  SSL_free(ssl);
}

void HttpsTestServer::answer(const std::function<int(char*, int)>& in,
                             const std::function<bool(const std::string&)>& out, Request request) {
  std::string head;
  char buf[2048];
  // The end mark is sought in everything read so far, since it may be split between two reads. A
  // closed or timed-out connection ends the loop, and whatever arrived is still recorded and
  // answered.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxHead) {
    const int n = in(buf, sizeof buf);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  const size_t end = head.find("\r\n\r\n");
  request.head = head.substr(0, end);
  // The last read may have brought the start of the body along with the headers.
  if (end != std::string::npos) request.body = head.substr(end + 4);
  // For "GET /x HTTP/1.1" the spaces are at 3 and 6, so the method is the first 3 characters and
  // the path the 2 from offset 4. Without two spaces both stay empty.
  const size_t sp1 = head.find(' ');
  const size_t sp2 = sp1 == std::string::npos ? sp1 : head.find(' ', sp1 + 1);
  if (sp2 != std::string::npos) {
    request.method = head.substr(0, sp1);
    request.path = head.substr(sp1 + 1, sp2 - sp1 - 1);
  }
  const std::string lower = lowered(request.head);
  const size_t length = contentLength(lower);
  // A client that asked for this holds its body back until told to go on, so it must be sent
  // before the loop below waits for the rest.
  if (request.body.size() < length && lower.find("\r\nexpect: 100-continue") != std::string::npos)
    out("HTTP/1.1 100 Continue\r\n\r\n");
  while (request.body.size() < length) {
    const int n = in(buf, sizeof buf);
    if (n <= 0) break;
    request.body.append(buf, static_cast<size_t>(n));
  }
  // Starts as the default 404. The choice is copied under the lock and sent after it is released,
  // so a slow or silent reply does not block the test's calls.
  Reply chosen;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = replies_.find(request.path);
    if (it != replies_.end()) chosen = it->second;
    requests_.push_back(request);
    if (handler_) {
      int code = 0;
      std::string body;
      handler_(request, code, body);
      if (code != 0) chosen = Reply{code, body, {}, "", false};
    }
  }
  if (chosen.silent) {
    if (!chosen.raw.empty() && !out(chosen.raw)) return;
    // Holds the connection open until the destructor writes to the pipe. Other clients are not
    // accepted meanwhile, as this is the server's only thread.
    pollfd stop{stop_[0], POLLIN, 0};
    ::poll(&stop, 1, -1);
    return;
  }
  if (!chosen.raw.empty()) {
    out(chosen.raw);
    return;
  }
  std::string reply = "HTTP/1.1 " + std::to_string(chosen.code) + " " + reason(chosen.code) + "\r\n";
  for (const auto& header : chosen.headers) reply += header + "\r\n";
  reply += "Content-Length: " + std::to_string(chosen.body.size()) + "\r\nConnection: close\r\n\r\n";
  // A HEAD answer carries the length the body would have, but not the body.
  if (request.method != "HEAD") reply += chosen.body;
  out(reply);
}

}  // namespace velomar::test
