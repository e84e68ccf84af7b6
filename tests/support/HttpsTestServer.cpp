#include "HttpsTestServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "PrivateMounts.h"

namespace velomar::test {
namespace {

constexpr size_t kMaxHead = 16384;

struct Issued {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ~Issued() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  const bool ok = ext != nullptr && X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A P-256 key and a certificate valid a day, signed by the issuer (itself
// when none).
void issue(Issued& out, const char* cn, const Issued* issuer, long serial, bool ca) {
  out.key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (out.key == nullptr) throw std::runtime_error("https test server: no key");
  out.cert = X509_new();
  X509* cert = out.cert;
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, out.key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* issuerCert = issuer != nullptr ? issuer->cert : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(issuerCert));
  const bool ext = ca ? addExtension(cert, issuerCert, NID_basic_constraints, "critical,CA:TRUE") &&
                            addExtension(cert, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign")
                      : addExtension(cert, issuerCert, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1") &&
                            addExtension(cert, issuerCert, NID_ext_key_usage, "serverAuth");
  EVP_PKEY* signer = issuer != nullptr ? issuer->key : out.key;
  if (!ext || X509_sign(cert, signer, EVP_sha256()) <= 0)
    throw std::runtime_error("https test server: certificate not made");
}

// A CA of the server's own and the server's certificate from it; returns
// the CA's certificate as PEM.
std::string useIssuedCertificate(SSL_CTX* ctx) {
  Issued ca, server;
  issue(ca, "Velomar test CA", nullptr, 1, true);
  issue(server, "localhost", &ca, 2, false);
  if (SSL_CTX_use_certificate(ctx, server.cert) != 1 || SSL_CTX_use_PrivateKey(ctx, server.key) != 1)
    throw std::runtime_error("https test server: certificate not usable");
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, ca.cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  return pem;
}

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
  caPem_ = useIssuedCertificate(ctx_);
  listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_, 16) != 0 || ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(stop_, O_CLOEXEC) != 0) {
    if (listen_ >= 0) ::close(listen_);
    SSL_CTX_free(ctx_);
    throw std::runtime_error("https test server: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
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
  for (;;) {
    pollfd fds[2] = {{listen_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // A client that stops talking cannot hold the server for long.
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    serve(fd);
    ::close(fd);
  }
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
